// Proxy/screens/displayadjust.cpp - deriving the proxy's screens from the real
// display before every run, and the proxy's root windows on it.
#include "Proxy/screens/displayadjust.h"

#include "Proxy/model/colormap.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"
#include "xhelpers/divede.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

const unsigned char mainCursorSource[32] = {
    0x00, 0x00, 0x0e, 0x70, 0x1e, 0x78, 0x3e, 0x7c, 0x7c, 0x3e, 0xf8, 0x1f, 0xf0, 0x0f,
    0xe0, 0x07, 0xe0, 0x07, 0xf0, 0x0f, 0xf8, 0x1f, 0x7c, 0x3e, 0x3e, 0x7c, 0x1e, 0x78,
    0x0e, 0x70, 0x00, 0x00,
};
const unsigned char mainCursorMask[32] = {
    0x0f, 0xf0, 0x1f, 0xf8, 0x3f, 0xfc, 0x7f, 0xfe, 0xfe, 0x7f, 0xfc, 0x3f, 0xf8, 0x1f,
    0xf0, 0x0f, 0xf0, 0x0f, 0xf8, 0x1f, 0xfc, 0x3f, 0xfe, 0x7f, 0x7f, 0xfe, 0x3f, 0xfc,
    0x1f, 0xf8, 0x0f, 0xf0,
};

namespace {

Display *firstDisplay()
{
    return realDisplayList ? realDisplayList->display : NULL;
}

// The root window's background: a 4 by 4 diagonal.
const unsigned char rootStipple[4] = {0x88, 0x22, 0x44, 0x11};

// The filter rule shared by pixmap formats and visuals: the last matching
// entry decides; with none matching, what the first entry drops stays.
template <typename Rule, typename Matches>
const Rule *decidingEntry(const Rule *rules, int count, Matches matches)
{
    for (int i = count; i-- > 0;)
        if (matches(rules[i]))
            return &rules[i];
    return NULL;
}

} // namespace

// ---- Filters ----

int mainPixmapFormatKept(const PixmapFormatSpec *rules, int count, const PixmapFormat *format)
{
    if (count <= 0)
        return 1;
    const PixmapFormatSpec *entry = decidingEntry(rules, count, [&](const PixmapFormatSpec &s) {
        return (!s.depthGiven || s.depth == format->depth) &&
               (!s.bitsPerPixelGiven || s.bitsPerPixel == format->bitsPerPixel) &&
               (!s.scanlinePadGiven || s.scanlinePad == format->scanlinePad);
    });
    return entry ? entry->enabled != 0 : rules[0].enabled == 0;
}

int mainVisualMatches(const VisualSpec *rule, const VisualRecord *visual)
{
    if ((rule->classGiven && rule->visualClass != visual->visualClass) ||
        (rule->depthGiven && rule->depth != visual->depth) ||
        (rule->bitsPerRgbGiven && rule->bitsPerRgb != visual->bitsPerRgb) ||
        (rule->layerGiven && int32_t(rule->layer) != visual->overlayLayer) ||
        (rule->transparentTypeGiven && rule->transparentType != visual->transparentType) ||
        (rule->transparentValueGiven && rule->transparentValue != visual->transparentValue))
        return 0;
    if (rule->bufferingGiven && rule->buffering == 1)
        return !visual->doubleBuffer;
    if (rule->bufferingGiven && rule->buffering == 2)
        return visual->doubleBuffer != 0;
    return 1;
}

int mainVisualKept(const VisualSpec *rules, int count, VisualRecord *visual)
{
    if (count <= 0)
        return 1;
    const VisualSpec *entry = decidingEntry(
        rules, count, [&](const VisualSpec &s) { return mainVisualMatches(&s, visual); });
    if (entry == NULL)
        return rules[0].enabled == 0;
    if (entry->enabled && entry->bufferingGiven && entry->buffering == 3 && visual->doubleBuffer) {
        logEmit(logXhintChannel, __FILE__, __LINE__, logFormat("Simulate singleOnDoubleBuffered"));
        visual->doubleBuffer = 0;
    }
    return entry->enabled != 0;
}

int mainChooseDefaultVisual(const MetaScreen *screen)
{
    constexpr int never = 1000000;
    int chosen = -1, best = never;
    for (int i = int(screen->visualCount); i-- > 0;) {
        const VisualRecord *visual = &screen->visuals[i];
        int score = screen->visuals[i].isDefault ? 0 : i == 0 ? 2 : 3;
        if (screen->defaultVisualGiven && !mainVisualMatches(&screen->defaultVisualSpec, visual))
            score = never;
        if (score < best) {
            best = score;
            chosen = i;
        }
    }
    return chosen;
}

// ---- mainAdjustDisplays ----

namespace {

const char *adjustFontPaths()
{
    logStep("Adjusting font paths...");
    strArgvFree(defaultFontPath.count, defaultFontPath.strings);
    strArgvFree(currentFontPath.count, currentFontPath.strings);
    defaultFontPath = ArgVector{};
    currentFontPath = ArgVector{};
    for (RealDisplay *real = realDisplayList; real != NULL; real = real->next) {
        int count = 0;
        char **path = XGetFontPath(real->display, &count);
        int merged = path == NULL || strArgvMerge(&defaultFontPath.count, &defaultFontPath.strings,
                                                  count, path);
        if (path != NULL)
            XFreeFontPath(path);
        if (!merged)
            return msgOutOfMemory(__FILE__, __LINE__);
    }
    return NULL;
}

const char *adjustResourceRows(int afterReset)
{
    Display *display = firstDisplay();
    uint32_t mask = xmiscResourceMask(display);
    if (mask != 0) {
        proxyState->idMask = mask;
        proxyState->idShift = uint32_t(__builtin_popcount(mask) + __builtin_ctz(mask));
        proxyState->idMaskKnown = 1;
    }
    if ((afterReset && !resInitRow(0)) ||
        !resInitRow(proxyState->idShift < 32 ? xmiscResourceBase(display) >> proxyState->idShift
                                             : 0))
        return msgOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

const char *adjustPixmapFormats()
{
    logStep("Adjusting pixmap formats...");
    Display *display = firstDisplay();
    int count = 0;
    XPixmapFormatValues *formats = XListPixmapFormats(display, &count);
    if (formats == NULL)
        return msgFormat("XListPixmapFormats(%s) failed", xmiscShortDisplayName(display));
    proxyState->pixmapFormatCount = 0;
    for (int i = 0; i < count && i < 256; i++) {
        PixmapFormat format = {uint8_t(formats[i].depth), uint8_t(formats[i].bits_per_pixel),
                               uint8_t(formats[i].scanline_pad)};
        if (mainPixmapFormatKept(proxyConfig.pixmapFormats, proxyConfig.pixmapFormatCount, &format))
            proxyState->pixmapFormats[proxyState->pixmapFormatCount++] = format;
    }
    XFree(formats);
    if (proxyState->pixmapFormatCount == 0)
        return "No pixmap format left - Make sure at least one pixmap format is specified in "
               "your configuration";
    return NULL;
}

const char *queryMissingVisuals()
{
    const char *message = NULL;
    scrForEachHead([&](Head *head) {
        if (message != NULL || head->visualCount != 0 || head->display == NULL)
            return;
        message = mainQueryVisuals(head, head->display);
    });
    return message;
}

// Drops the visuals the configuration deselects, keeping the order.
void filterVisuals(MetaScreen *screen)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < screen->visualCount; i++) {
        VisualRecord *visual = &screen->visuals[i];
        if (mainVisualKept(screen->visualSpecs, screen->visualSpecCount, visual)) {
            if (kept != i)
                screen->visuals[kept] = *visual;
            kept++;
            continue;
        }
        logStep("Unselect visual #%u on screen #%u", visual->visualId,
                unsigned(screen->screenNumber));
        visClear(visual);
    }
    screen->visualCount = kept;
}

const char *adjustScreenVisuals(MetaScreen *screen)
{
    visFreeList(screen->visuals, screen->visualCount);
    screen->visuals = NULL;
    screen->visualCount = 0;
    screen->rootVisual = NULL;
    const Head *first = screen->heads;
    if (first->visualCount > 0) {
        screen->visuals = visCopyList(first->visuals, first->visualCount);
        if (screen->visuals == NULL)
            return msgOutOfMemory(__FILE__, __LINE__);
        screen->visualCount = first->visualCount;
    }
    for (uint32_t i = 0; i < screen->visualCount; i++)
        screen->visuals[i].screen = uint8_t(screen->screenNumber);
    filterVisuals(screen);
    if (screen->visualCount == 0)
        return msgFormat("No visuals left for screen %d - Make sure at least one visual is "
                         "specified in your configuration",
                         screen->screenNumber);
    int chosen = mainChooseDefaultVisual(screen);
    if (chosen < 0)
        return "No default visual found";
    screen->rootVisual = &screen->visuals[chosen];
    if (first->realDisplay != NULL && first->realDisplay->emulateDoubleBuffer)
        for (uint32_t i = 0; i < screen->visualCount; i++) {
            VisualRecord *visual = &screen->visuals[i];
            visual->doubleBuffer = visual->mbufMonoBuffers >= 0;
            visual->doubleBufferLevel = visual->doubleBuffer ? 255 : 0;
        }
    return NULL;
}

const char *adjustVisuals()
{
    logStep("Adjusting visuals...");
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next)
        if (const char *message = adjustScreenVisuals(screen))
            return message;
    return NULL;
}

const char *renewHeadIds()
{
    const char *message = NULL;
    scrForEachHead([&](Head *head) {
        if (head->display != NULL) {
            head->realRoot = uint32_t(RootWindow(head->display, head->screen));
            head->realDefaultColormap = uint32_t(DefaultColormap(head->display, head->screen));
        }
        head->xid = ++serverXidCounter;
        if (message == NULL && !resAdd(head->xid, resKindHead, head))
            message = msgOutOfMemory(__FILE__, __LINE__);
    });
    return message;
}

const char *registerScreenRecords(MetaScreen *screen)
{
    for (uint32_t i = 0; i < screen->visualCount; i++)
        if (!resAdd(screen->visuals[i].visualId, resKindVisual, &screen->visuals[i]))
            return msgOutOfMemory(__FILE__, __LINE__);
    screen->visualIdsConsecutive = uint8_t(visIdsConsecutive(screen->visuals, screen->visualCount));
    screen->defaultColormap = screen->heads->realDefaultColormap;
    if (!resNewColormap(NULL, screen->defaultColormap, screen, screen->rootVisual, 0))
        return msgOutOfMemory(__FILE__, __LINE__);
    free(screen->installedColormaps);
    screen->installedColormaps = static_cast<uint32_t *>(memAlloc(sizeof(uint32_t)));
    if (screen->installedColormaps == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    screen->installedColormaps[0] = screen->defaultColormap;
    screen->installedColormapCount = 1;
    return NULL;
}

// Backing store and save-unders as the weakest Head offers them.
void adjustScreenServices(MetaScreen *screen)
{
    int backingStore = Always;
    int saveUnders = 1;
    for (Head *head = screen->heads; head != NULL; head = head->next) {
        if (head->display == NULL)
            continue;
        Screen *real = ScreenOfDisplay(head->display, head->screen);
        if (DoesBackingStore(real) < backingStore)
            backingStore = DoesBackingStore(real);
        if (!DoesSaveUnders(real))
            saveUnders = 0;
    }
    screen->backingStore = uint8_t(backingStore);
    screen->saveUnders = uint8_t(saveUnders);
    for (Head *head = screen->heads; head != NULL; head = head->next) {
        const VisualRecord *visual = screen->rootVisual;
        bool emulated = pixEmulatedVisual(visual) != NULL;
        head->displayVisual = emulated ? visual->carrierVisualId : visual->visualId;
        head->depth = emulated ? visual->carrierDepth : visual->depth;
    }
}

const char *adjustScreens(int afterReset)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next)
        scrAdjustColors(screen);
    Display *display = firstDisplay();
    proxyState->minKeycode = uint32_t(xrcMinKeycode(display, xrcCoreKeyboard));
    proxyState->maxKeycode = proxyState->minKeycode + proxyState->keycodeCount - 1;
    if (afterReset)
        if (const char *message = renewHeadIds())
            return message;
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next)
        if (const char *message = registerScreenRecords(screen))
            return message;
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next)
        adjustScreenServices(screen);
    return NULL;
}

const char *adjustDefaultColormaps()
{
    logStep("Adjusting default colormaps...");
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next)
        for (Head *head = screen->heads; head != NULL; head = head->next)
            if (const char *message = mainAdjustDefaultColormap(head))
                return message;
    return NULL;
}

} // namespace

const char *mainAdjustDisplays(int afterReset)
{
    for (RealDisplay *real = realDisplayList; real != NULL; real = real->next)
        if (const char *message = mainConnectDisplay(real))
            return message;
    if (firstDisplay() == NULL)
        return "No X display connected";
    const char *message = adjustFontPaths();
    if (message == NULL)
        message = adjustResourceRows(afterReset);
    if (message == NULL)
        message = adjustPixmapFormats();
    if (message == NULL)
        message = queryMissingVisuals();
    if (message == NULL)
        message = adjustVisuals();
    if (message == NULL)
        message = adjustScreens(afterReset);
    if (message == NULL)
        message = adjustDefaultColormaps();
    return message;
}

// ---- Default colormaps ----

namespace {

// Why the Head cannot show the real default colormap; NULL when it can.
const char *sharingRefusal(const Head *head)
{
    const MetaScreen *screen = head->metaScreen;
    const VisualRecord *visual = screen->rootVisual;
    if (visual == NULL)
        return "sloppy visuals";
    if (pixEmulatedVisual(visual) != NULL)
        return "emulation";
    if (head->display == NULL ||
        visual->visualId != XVisualIDFromVisual(DefaultVisual(head->display, head->screen)))
        return "visual";
    if (pixToDisplay(screen->blackPixel, visual, head) != head->blackPixel)
        return "black pixel";
    if (pixToDisplay(screen->whitePixel, visual, head) != head->whitePixel)
        return "white pixel";
    return NULL;
}

void addBlackAndWhite(ProxyColormap *record, const MetaScreen *screen)
{
    ColorItem black = {screen->blackPixel, 0, 0, 0, 7};
    ColorItem white = {screen->whitePixel, 0xFFFF, 0xFFFF, 0xFFFF, 7};
    resAddSharedCell(NULL, record, &black);
    resAddSharedCell(NULL, record, &white);
}

// The emulated default visual's cells are the record's; its first Head's
// carrier colormap is the record's display colormap, a later Head's only
// its own default colormap.
const char *createCarrierColormap(Head *head, ProxyColormap *record)
{
    EmulatedColormap made;
    EmulatedColormap *target = record->emulated.visual ? &made : &record->emulated;
    if (const char *message =
            emuCreateColormap(head->display, head->realRoot, record->visual, target))
        return message;
    mainFillDefaultColormap(head, record->visual, target->displayColormap, record, 1);
    return NULL;
}

} // namespace

void mainFillDefaultColormap(Head *head, VisualRecord *visual, uint32_t colormap,
                             ProxyColormap *record, int created)
{
    head->defaultColormap = colormap;
    if (created) {
        scrAdjustColors(head->metaScreen);
        addBlackAndWhite(record, head->metaScreen);
        return;
    }
    const VisualRecord *displayVisual = visFindById(head->visuals, head->visualCount,
                                                    visual->visualId);
    resAdoptColormapCells(record, head, displayVisual ? displayVisual : visual, visual);
}

const char *mainAdjustDefaultColormap(Head *head)
{
    MetaScreen *screen = head->metaScreen;
    auto *record = static_cast<ProxyColormap *>(resLookup(screen->defaultColormap,
                                                          resKindColormap));
    if (record == NULL)
        return "Xid of default colormap not found";
    const char *reason = sharingRefusal(head);
    if (reason == NULL) {
        mainFillDefaultColormap(head, screen->rootVisual, head->realDefaultColormap, record, 0);
        logStep("%s uses default colormap 0x%x ...", head->name, head->defaultColormap);
        return NULL;
    }
    logStep("Creating default colormap on %s (%s)...", head->name, reason);
    if (head->display == NULL)
        return NULL;
    const VisualRecord *visual = screen->rootVisual;
    if (pixEmulatedVisual(visual) != NULL)
        return createCarrierColormap(head, record);
    Visual *xlibVisual = visual ? visToXlibVisual(visual) : DefaultVisual(head->display, head->screen);
    uint32_t colormap = uint32_t(XCreateColormap(head->display, head->realRoot, xlibVisual,
                                               xproxyColormapAlloc(AllocNone, visual, head)));
    mainFillDefaultColormap(head, screen->rootVisual, colormap, record, 1);
    return NULL;
}

// ---- Root windows ----

namespace {

Cursor builtInCursor(Head *head)
{
    Display *display = head->display;
    Window root = head->realRoot;
    Pixmap source = XCreateBitmapFromData(display, root, (const char *)mainCursorSource, 16, 16);
    Pixmap mask = XCreateBitmapFromData(display, root, (const char *)mainCursorMask, 16, 16);
    XColor black = {}, white = {};
    white.red = white.green = white.blue = 0xFFFF;
    Cursor cursor = XCreatePixmapCursor(display, source, mask, &black, &white, 7, 9);
    XFreePixmap(display, source);
    XFreePixmap(display, mask);
    return cursor;
}

// White or black of the root stipple on the display: an emulated root's
// are indexes of its carrier colormap, not the display's own pixels.
uint32_t stipplePixel(const Head *head, bool white)
{
    const MetaScreen *screen = head->metaScreen;
    const VisualRecord *visual = screen ? pixEmulatedVisual(screen->rootVisual) : NULL;
    if (!visual)
        return white ? head->whitePixel : head->blackPixel;
    return pixToDisplay(white ? screen->whitePixel : screen->blackPixel, visual, head);
}

// The proxy root window itself; 0 when the display refused it.
int createRootWindow(Head *head)
{
    Display *display = head->display;
    MetaScreen *screen = head->metaScreen;
    xtgtTrapErrors(display);
    head->cursor = uint32_t(builtInCursor(head));
    XSelectInput(display, head->realRoot, ColormapChangeMask);
    head->rootParent = head->realRoot;
    XSetWindowAttributes attributes = {};
    attributes.background_pixmap = head->backgroundPixmap;
    attributes.border_pixel = 0;
    attributes.bit_gravity = ForgetGravity;
    attributes.win_gravity = NorthWestGravity;
    attributes.colormap = head->defaultColormap;
    attributes.cursor = head->cursor;
    head->rootWindow = uint32_t(XCreateWindow(
        display, head->rootParent, -head->area.x, -head->area.y,
        unsigned(screen->rectangle.width), unsigned(screen->rectangle.height), 0, head->depth,
        InputOutput, visStaticVisualById(head->displayVisual),
        CWBackPixmap | CWBorderPixel | CWBitGravity | CWWinGravity | CWColormap | CWCursor,
        &attributes));
    XWindowAttributes created;
    Status read = XGetWindowAttributes(display, head->rootWindow, &created);
    return xtgtUntrapErrors() == 0 && read != 0;
}

} // namespace

const char *mainCreateHeadRoot(Head *head, int raiseParent)
{
    Display *display = head->display;
    if (display == NULL)
        return NULL;
    head->backgroundPixmap = uint32_t(XCreatePixmapFromBitmapData(
        display, head->realRoot, (char *)rootStipple, 4, 4, stipplePixel(head, true),
        stipplePixel(head, false), unsigned(head->depth)));
    if (head->defaultColormap == head->realDefaultColormap) {
        head->rootWindow = head->realRoot;
        return NULL;
    }
    if (!createRootWindow(head))
        return msgFormat("Can't create root window on '%s' - Make sure the cursor font is "
                         "available in the font path",
                         head->name);
    dispCopyProperties(display, head->realRoot, display, head->rootWindow);
    XMapWindow(display, head->rootWindow);
    if (raiseParent)
        XMapRaised(display, head->rootParent);
    if (head->extraWindow != 0)
        XMapWindow(display, head->extraWindow);
    logStep("Installing default colormap 0x%x on %s...", head->defaultColormap, head->name);
    XInstallColormap(display, head->defaultColormap);
    return NULL;
}

namespace {

const char *applyScreenChanges()
{
    for (MetaScreenSpec *configured = proxyConfig.metaScreens; configured != NULL;
         configured = configured->next)
        if (configured->metaScreen != NULL)
            if (const char *message = scrApplyChange(configured->metaScreen, &configured->change))
                return message;
    return NULL;
}

const char *setFontPaths()
{
    scrForEachHead([](Head *head) {
        if (head->display != NULL)
            XSetFontPath(head->display, defaultFontPath.strings, defaultFontPath.count);
    });
    if (!strArgvReplace(&currentFontPath.count, &currentFontPath.strings, defaultFontPath.count,
                        defaultFontPath.strings))
        return msgOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

const char *createScreenRoots()
{
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next) {
        Head *first = screen->heads;
        if (!winCreateRoot(screen, first->realRoot, screen->rootVisual->visualId))
            return msgOutOfMemory(__FILE__, __LINE__);
        if (first->display == NULL)
            continue;
        if (const char *message = visSetRootProperties(
                first->display, resToDisplayId(screen->rootId, resKindWindow), screen->visuals,
                screen->visualCount))
            return message;
    }
    return NULL;
}

void placePointer()
{
    Display *display = firstDisplay();
    Window root = 0, child = 0;
    int rootX, rootY, x, y;
    unsigned mask;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y,
                       &mask))
        return;
    if (Head *head = mainHeadOfRoot(realDisplayList, uint32_t(root)))
        mainSetPointer(xrcCorePointer, head, 0, 0, 0);
}

} // namespace

const char *mainCreateRootWindows(int firstRun)
{
    const char *message = firstRun ? applyScreenChanges() : NULL;
    if (message == NULL)
        message = setFontPaths();
    scrForEachHead([&](Head *head) {
        if (message == NULL)
            message = mainCreateHeadRoot(head, 1);
    });
    if (message != NULL)
        return message;
    if (firstDisplay() != NULL)
        proxyState->serverTime = dispServerTime(firstDisplay());
    if ((message = createScreenRoots()) != NULL)
        return message;
    seqReleaseFreeList();
    if (firstDisplay() != NULL)
        placePointer();
    for (RealDisplay *real = realDisplayList; real != NULL; real = real->next)
        if (real->display != NULL)
            XFlush(real->display);
    snprintf(proxyDisplayText, sizeof proxyDisplayText, "%s:%u", hostName(),
             unsigned(proxyDisplayNumber));
    return NULL;
}
