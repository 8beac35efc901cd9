// Proxy/screens/xscreen.cpp - MetaScreens: records and look-ups, the placement of
// the screens against each other in millimetres, their size rules, black
// and white, and the texts that name screens and Heads in messages.
#include "Proxy/screens/xscreen.h"

#include <X11/Xlib.h>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/trell/trell.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"

namespace {

// A chain of this many references still resolves; one more is a failure,
// which also ends every cycle.
constexpr int placementDepth = 99;

// Change-mask bits that move or resize a screen in millimetres.
constexpr uint32_t geometryBits = 0xC7E;

} // namespace

// ---- Records and look-ups ----

MetaScreen *scrNew()
{
    MetaScreen *screen = (MetaScreen *)memCalloc(1, sizeof(MetaScreen));
    if (!screen)
        return NULL;
    screen->screenNumber = (int32_t)proxyState->metaScreenCount++;
    linkAppend(proxyState->metaScreens, screen);
    return screen;
}

MetaScreen *scrFirst()
{
    return proxyState->metaScreens;
}

MetaScreen *scrFindById(int32_t number)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        if (screen->screenNumber == number)
            return screen;
    return NULL;
}

MetaScreen *scrFromRootId(uint32_t rootId)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        if (screen->rootId == rootId)
            return screen;
    return NULL;
}

// ---- Millimetres ----

// pixels in millimetres at the ratio mm / size, truncated toward zero.
static int32_t pixelsToMm(int32_t pixels, int32_t mm, int32_t size)
{
    if (size == 0)
        return 0;
    return (int32_t)((int64_t)mm * pixels / size);
}

int32_t scrHeadXmm(const Head *head)
{
    return pixelsToMm(head->area.x, head->widthMM, head->width);
}

int32_t scrHeadYmm(const Head *head)
{
    return pixelsToMm(head->area.y, head->heightMM, head->height);
}

static const Head *firstOnlineHead(const MetaScreen *screen)
{
    for (const Head *head = screen->heads; head; head = head->next)
        if (head->display)
            return head;
    return NULL;
}

int32_t scrPixelsToMmX(const MetaScreen *screen, int32_t pixels)
{
    const Head *head = firstOnlineHead(screen);
    return head ? pixelsToMm(pixels, head->widthMM, head->width) : 0;
}

int32_t scrPixelsToMmY(const MetaScreen *screen, int32_t pixels)
{
    const Head *head = firstOnlineHead(screen);
    return head ? pixelsToMm(pixels, head->heightMM, head->height) : 0;
}

int32_t scrRotation(const MetaScreen *)
{
    return 1;
}

int32_t scrNotifyReserved(const MetaScreen *)
{
    return 0;
}

// ---- Placement ----

int scrSolvePlacement(const MetaScreen *screen, int depth, double *x, double *y, double *width,
                      double *height)
{
    if (depth <= 1)
        return 0;
    *width = screen->widthMM;
    *height = screen->heightMM;
    double ox = scrPixelsToMmX(screen, screen->offsetX);
    double oy = scrPixelsToMmY(screen, screen->offsetY);
    int kind = screen->placementKind;
    if (kind == 0) {
        *x = ox;
        *y = oy;
        return 1;
    }
    if (kind < 0 || kind > 5) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    const MetaScreen *reference = scrFindById(screen->referenceScreen);
    double rx, ry, rw, rh;
    if (!reference || !scrSolvePlacement(reference, depth - 1, &rx, &ry, &rw, &rh))
        return 0;
    *x = rx + ox;
    *y = ry + oy;
    if (kind == 2)
        *x = rx - *width + ox;
    else if (kind == 3)
        *x = rx + rw + ox;
    else if (kind == 4)
        *y = ry - *height + oy;
    else if (kind == 5)
        *y = ry + rh + oy;
    return 1;
}

void ptrSetHeadArea(HeadPointerArea *area, double x, double y, double width, double height)
{
    // A placement far out of range must not make the conversion undefined.
    auto tenThousandths = [](double mm) {
        double value = std::trunc(mm * 10000);
        if (!(value > INT32_MIN))
            return (int32_t)INT32_MIN;
        return value < INT32_MAX ? (int32_t)value : (int32_t)INT32_MAX;
    };
    area->x = tenThousandths(x);
    area->y = tenThousandths(y);
    area->width = tenThousandths(width);
    area->height = tenThousandths(height);
}

void mainInitHeadPointerMap(Head *head)
{
    const MetaScreen *screen = head->metaScreen;
    double x = screen ? screen->positionX : 0;
    double y = screen ? screen->positionY : 0;
    ptrSetHeadArea(&head->pointerArea, x + scrHeadXmm(head), y + scrHeadYmm(head), head->widthMM,
                   head->heightMM);
}

// ---- Size rules ----

int scrCanResize()
{
    return clientCount == 0 || proxyState->extensions.randrRecord != NULL;
}

// Shifts every Head so that no online Head lies left of or above the
// screen's origin; offline Heads move along but do not count.
static void scrNormaliseHeads(MetaScreen *screen)
{
    int minX = 0, minY = 0;
    for (const Head *head = screen->heads; head; head = head->next) {
        if (!head->display)
            continue;
        minX = head->area.x < minX ? head->area.x : minX;
        minY = head->area.y < minY ? head->area.y : minY;
    }
    for (Head *head = screen->heads; head; head = head->next) {
        head->area.x -= minX;
        head->area.y -= minY;
    }
}

// Bounding box of the online Heads, in pixels or in millimetres.
static Rect headsBox(const MetaScreen *screen, bool millimetres)
{
    Rect box = {0, 0, 0, 0};
    for (const Head *head = screen->heads; head; head = head->next) {
        if (!head->display)
            continue;
        if (millimetres)
            rectExtend(&box, scrHeadXmm(head), scrHeadYmm(head), head->widthMM, head->heightMM);
        else
            rectExtend(&box, head->area.x, head->area.y, head->area.width, head->area.height);
    }
    return box;
}

static int32_t scrHeadsWidth(const MetaScreen *screen)
{
    return headsBox(screen, false).width;
}

static int32_t scrHeadsHeight(const MetaScreen *screen)
{
    return headsBox(screen, false).height;
}

static int32_t scrHeadsWidthMm(const MetaScreen *screen)
{
    return headsBox(screen, true).width;
}

static int32_t scrHeadsHeightMm(const MetaScreen *screen)
{
    return headsBox(screen, true).height;
}

// One axis of a size change: the value in pixels (0 from the Heads, -10
// twice that, -11 three times), its millimetres, and the Head that does not
// fit an explicit value.
struct AxisRule {
    bool horizontal;
    uint32_t sizeBit;
    uint32_t mmBit;
    const char *tooSmall;
};

static const AxisRule widthRule =
    {true, scrChangeWidth, scrChangeWidthMM,
     "Screen %s has more pixels in width than the specified meta screen width %d"};
static const AxisRule heightRule =
    {false, scrChangeHeight, scrChangeHeightMM,
     "Screen %s has more pixels in height than the specified meta screen height %d"};

static const Head *headBeyond(const MetaScreen *screen, const AxisRule &rule, int32_t size)
{
    for (const Head *head = screen->heads; head; head = head->next) {
        if (!head->display)
            continue;
        int64_t end = rule.horizontal ? (int64_t)head->area.x + head->area.width
                                      : (int64_t)head->area.y + head->area.height;
        if (end > size)
            return head;
    }
    return NULL;
}

static const char *applyAxis(MetaScreen *screen, const AxisRule &rule, int32_t value,
                             uint32_t *mask)
{
    int32_t pixels, mm;
    if (value == 0 || value == -10 || value == -11) {
        int32_t factor = value == 0 ? 1 : value == -10 ? 2 : 3;
        pixels = factor * (rule.horizontal ? scrHeadsWidth(screen) : scrHeadsHeight(screen));
        mm = factor * (rule.horizontal ? scrHeadsWidthMm(screen) : scrHeadsHeightMm(screen));
    } else {
        if (const Head *head = headBeyond(screen, rule, value))
            return msgFormat(rule.tooSmall, scrHeadName(head), value);
        pixels = value;
        mm = rule.horizontal ? scrPixelsToMmX(screen, value) : scrPixelsToMmY(screen, value);
    }
    int &size = rule.horizontal ? screen->rectangle.width : screen->rectangle.height;
    double &storedMm = rule.horizontal ? screen->widthMM : screen->heightMM;
    if (size != pixels) {
        size = pixels;
        *mask |= rule.sizeBit;
    }
    if (std::lround(storedMm) != mm) {
        storedMm = mm;
        *mask |= rule.mmBit;
    }
    return NULL;
}

static void applyPlacement(MetaScreen *screen, const MetaScreenChange *change, uint32_t *mask)
{
    struct Field {
        uint32_t bit;
        int32_t value;
        int32_t *stored;
    } fields[] = {
        {scrChangePlacement, change->placement, &screen->placementKind},
        {scrChangeReference, change->referenceIndex, &screen->referenceScreen},
        {scrChangeOffsetX, change->offsetX, &screen->offsetX},
        {scrChangeOffsetY, change->offsetY, &screen->offsetY},
    };
    for (const Field &field : fields) {
        if ((change->flags & field.bit) && *field.stored != field.value) {
            *field.stored = field.value;
            *mask |= field.bit;
        }
    }
}

static void applyPhysical(double *stored, uint32_t value, uint32_t bit, uint32_t *mask)
{
    if (*stored != (double)value) {
        *stored = value;
        *mask |= bit;
    }
}

const char *scrApplyChange(MetaScreen *screen, const MetaScreenChange *change)
{
    uint32_t mask = change->flags & 0x6000;
    if (change->flags & scrChangeName) {
        char *name = change->name ? memStrdup(change->name) : NULL;
        if (change->name && !name)
            return msgOutOfMemory(__FILE__, __LINE__);
        free(screen->name);
        screen->name = name;
        mask |= scrChangeName;
    }
    applyPlacement(screen, change, &mask);
    bool resize = (change->flags & (scrChangeWidth | scrChangeHeight)) && scrCanResize();
    if (resize)
        scrNormaliseHeads(screen);
    if (resize && (change->flags & scrChangeWidth))
        if (const char *message = applyAxis(screen, widthRule, change->width, &mask))
            return message;
    if (resize && (change->flags & scrChangeHeight))
        if (const char *message = applyAxis(screen, heightRule, change->height, &mask))
            return message;
    if (change->flags & scrChangeWidthMM)
        applyPhysical(&screen->widthMM, change->widthMM, scrChangeWidthMM, &mask);
    if (change->flags & scrChangeHeightMM)
        applyPhysical(&screen->heightMM, change->heightMM, scrChangeHeightMM, &mask);
    return mask ? scrNotifyChange(screen, mask) : NULL;
}

// ---- A display's screen that changed its size ----

// The size rules the configuration gave the screen (from the Heads when it
// gave none); nothing else of the configured change is applied again.
static MetaScreenChange configuredSize(const MetaScreen *screen)
{
    MetaScreenChange change = {};
    change.flags = scrChangeWidth | scrChangeHeight;
    for (const MetaScreenSpec *described = proxyConfig.metaScreens; described;
         described = described->next) {
        if (described->metaScreen != screen)
            continue;
        const MetaScreenChange &given = described->change;
        uint32_t sizeFlags =
            scrChangeWidth | scrChangeHeight | scrChangeWidthMM | scrChangeHeightMM;
        change.flags = given.flags & sizeFlags;
        change.width = given.width;
        change.height = given.height;
        change.widthMM = given.widthMM;
        change.heightMM = given.heightMM;
    }
    return change;
}

static void fitRootWindow(MetaScreen *screen)
{
    if (ProxyWindow *root = screen->rootWindow) {
        root->width = static_cast<uint16_t>(screen->rectangle.width);
        root->height = static_cast<uint16_t>(screen->rectangle.height);
    }
}

static void resizeRoots(MetaScreen *screen)
{
    uint32_t width = (uint32_t)screen->rectangle.width;
    uint32_t height = (uint32_t)screen->rectangle.height;
    fitRootWindow(screen);
    for (Head *head = screen->heads; head; head = head->next)
        if (head->display && head->rootWindow != head->realRoot && width && height)
            XResizeWindow(head->display, head->rootWindow, width, height);
}

const char *scrFollowHeadSize(Head *head, int32_t width, int32_t height, int32_t widthMM,
                              int32_t heightMM)
{
    if (head->width == width && head->height == height && head->widthMM == widthMM &&
        head->heightMM == heightMM)
        return NULL;
    head->width = width;
    head->height = height;
    head->widthMM = widthMM;
    head->heightMM = heightMM;
    // The border keeps its configured width; the Head keeps its place.
    Rect placed = head->area;
    mainSetHeadBorder(head, head->border);
    head->area.x = placed.x;
    head->area.y = placed.y;
    MetaScreen *screen = head->metaScreen;
    if (!screen)
        return NULL;
    MetaScreenChange change = configuredSize(screen);
    const char *message = scrApplyChange(screen, &change);
    resizeRoots(screen);
    return message;
}

// Solves every screen; the name of the first that fails, or NULL.
static const MetaScreen *placeAllScreens()
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        double x, y, width, height;
        if (!scrSolvePlacement(screen, placementDepth, &x, &y, &width, &height))
            return screen;
        screen->positionX = x;
        screen->positionY = y;
        screen->widthMM = width;
        screen->heightMM = height;
    }
    return NULL;
}

static void fitHeads(MetaScreen *screen)
{
    if (screen->rectangle.width == 0 || screen->rectangle.height == 0)
        return;
    for (Head *head = screen->heads; head; head = head->next)
        if (head->display && head->area.width != 0 && head->area.height != 0)
            rectFitInside(&head->area, &head->area, &screen->rectangle);
}

const char *scrNotifyChange(MetaScreen *screen, uint32_t mask)
{
    logEmit(logStepChannel, __FILE__, __LINE__,
            logFormat("%s changed by %s (mask 0x%x) ...", scrName(screen),
                      scrClientName(currentClient), mask));
    if (mask & geometryBits) {
        if (const MetaScreen *failed = placeAllScreens())
            return msgFormat("Cyclic relative positioning of %s", scrName(failed));
        for (MetaScreen *each = proxyState->metaScreens; each; each = each->next)
            for (Head *head = each->heads; head; head = head->next)
                mainInitHeadPointerMap(head);
    }
    // The recorder exposes the windows of a resized screen: the root's
    // Expose must cover the new size, not the old.
    if (mask & (scrChangeWidth | scrChangeHeight)) {
        fitHeads(screen);
        fitRootWindow(screen);
    }
    if (recordingCount != 0 && mask != 0)
        trellRecordScreenChange(screen, mask);
    return NULL;
}

// ---- Colours ----

static uint32_t defaultVisualId(const Head *head)
{
    for (uint32_t i = 0; i < head->visualCount; i++)
        if (head->visuals[i].isDefault)
            return head->visuals[i].visualId;
    return 0;
}

// The Head that chooses the screen's black and white: the first one, unless
// a later one shares the root visual as its default while the first does
// not. Offline Heads cannot allocate and are passed over.
static Head *colorHead(const MetaScreen *screen)
{
    Head *best = NULL;
    int bestScore = INT_MAX;
    for (Head *head = screen->heads; head; head = head->next) {
        if (!head->display)
            continue;
        int score = head == screen->heads ? 0 : 200;
        if (!screen->rootVisual || defaultVisualId(head) != screen->rootVisual->visualId)
            score += 50;
        if (score < bestScore) {
            best = head;
            bestScore = score;
        }
    }
    return best;
}

// Black and white of an emulated root visual are read-only cells of the
// default colormap's EmulatedColormap, their colours stored on the Head's
// carrier colormap; 0 and 1 while that colormap does not exist yet.
static void emulatedBlackWhite(MetaScreen *screen, Head *head)
{
    screen->blackPixel = 0;
    screen->whitePixel = 1;
    auto *colormap =
        static_cast<ProxyColormap *>(resLookup(screen->defaultColormap, resKindColormap));
    if (colormap == NULL || colormap->emulated.visual == NULL || head->display == NULL ||
        head->defaultColormap == 0)
        return;
    ColorItem black = {0, 0, 0, 0, 7};
    ColorItem white = {0, 0xFFFF, 0xFFFF, 0xFFFF, 7};
    if (!emuAllocColorChecked(&colormap->emulated, &black) ||
        !emuAllocColorChecked(&colormap->emulated, &white))
        return;
    screen->blackPixel = black.pixel;
    screen->whitePixel = white.pixel;
    XColor colors[2] = {};
    colors[1].red = colors[1].green = colors[1].blue = 0xFFFF;
    colors[0].pixel = pixToDisplay(black.pixel, screen->rootVisual, head);
    colors[1].pixel = pixToDisplay(white.pixel, screen->rootVisual, head);
    colors[0].flags = colors[1].flags = DoRed | DoGreen | DoBlue;
    XStoreColors(head->display, head->defaultColormap, colors, 2);
}

static void chooseBlackWhite(MetaScreen *screen, Head *head)
{
    if (pixEmulatedVisual(screen->rootVisual)) {
        emulatedBlackWhite(screen, head);
        return;
    }
    uint32_t black = head->blackPixel, white = head->whitePixel;
    uint32_t colormap = head->defaultColormap ? head->defaultColormap : head->realDefaultColormap;
    dispAllocBlackWhite(head->display, colormap, &black, &white);
    screen->blackPixel = pixFromDisplay(black, screen->rootVisual);
    screen->whitePixel = pixFromDisplay(white, screen->rootVisual);
}

static void limitInstalledMaps(MetaScreen *screen)
{
    uint32_t minMaps = UINT32_MAX, maxMaps = UINT32_MAX;
    for (const Head *head = screen->heads; head; head = head->next) {
        if (!head->display)
            continue;
        const Screen *xscreen = ScreenOfDisplay(head->display, head->screen);
        minMaps =
            (uint32_t)MinCmapsOfScreen(xscreen) < minMaps ? MinCmapsOfScreen(xscreen) : minMaps;
        maxMaps =
            (uint32_t)MaxCmapsOfScreen(xscreen) < maxMaps ? MaxCmapsOfScreen(xscreen) : maxMaps;
    }
    if (minMaps == UINT32_MAX)
        return; // no online Head: the limits stay as they were
    screen->minInstalledMaps = minMaps;
    screen->maxInstalledMaps = maxMaps;
}

void scrAdjustColors(MetaScreen *screen)
{
    logEmit(logStepChannel, __FILE__, __LINE__,
            logFormat("Adjusting colors of %s ...", scrName(screen)));
    if (Head *head = colorHead(screen))
        chooseBlackWhite(screen, head);
    limitInstalledMaps(screen);
}

// ---- Pointer and clients ----

void ptrQueryControl(Display *display, PointerControl *control)
{
    int numerator = 0, denominator = 0, threshold = 0;
    XGetPointerControl(display, &numerator, &denominator, &threshold);
    control->accelNumerator = numerator;
    control->accelDenominator = denominator;
    control->threshold = threshold;
    unsigned char map[sizeof control->map] = {};
    int count = XGetPointerMapping(display, map, (int)sizeof map);
    control->mapLength = count < (int)sizeof map ? (count < 0 ? 0 : count) : (int)sizeof map;
    memcpy(control->map, map, sizeof map);
}

void scrResumeClient(ProxyClient *client)
{
    // The input stays buffered: the parser takes it up again from where it
    // paused when the timer fires.
    xprotoFailParse(&client->parser, NULL);
    loopCancel(client->readOrder);
    client->readOrder = NULL;
    if (client->transport)
        client->readOrder = loopAddTimer(8, xmainReparseClient, client);
}

// ---- Texts ----

const char *scrName(const MetaScreen *screen)
{
    if (!screen)
        return "no X screen";
    char *text = msgRingAlloc(80);
    const char *name = screen->name;
    if (!name || !name[0])
        snprintf(text, 80, "screen %u", (unsigned)screen->screenNumber);
    else if (name[0] == ':' || (name[0] >= '0' && name[0] <= '9'))
        snprintf(text, 80, "screen %s", name);
    else
        snprintf(text, 80, "%s", name);
    return text;
}

const char *scrHeadName(const Head *head)
{
    return head ? head->name : "no head";
}

// Dots per inch along one axis; 0 without a physical size.
static double dpi(int32_t pixels, double mm)
{
    return mm > 0 ? pixels / (mm / 25.4) : 0;
}

const char *scrDescribe(const MetaScreen *screen)
{
    char *text = msgRingAlloc(80);
    int used = snprintf(text, 80, "%ux%ux%u %ux%umm %.0fx%.0fdpi h%u vis%u",
                        (unsigned)screen->rectangle.width, (unsigned)screen->rectangle.height,
                        screen->rootVisual ? (unsigned)screen->rootVisual->depth : 0u,
                        (unsigned)screen->widthMM, (unsigned)screen->heightMM,
                        dpi(screen->rectangle.width, screen->widthMM),
                        dpi(screen->rectangle.height, screen->heightMM),
                        (unsigned)screen->headCount, (unsigned)screen->visualCount);
    auto append = [&](const char *format, int value) {
        if (used >= 0 && used < 80)
            used += snprintf(text + used, 80 - used, format, value);
    };
    if (scrRotation(screen) != 1)
        append(" rot%d", (scrRotation(screen) - 1) * 90);
    if (screen->backingStore)
        append(" bs%u", screen->backingStore);
    if (screen->saveUnders)
        append(" su%u", screen->saveUnders);
    return text;
}

const char *scrDescribeHead(const Head *head)
{
    char *text = msgRingAlloc(80);
    int used = snprintf(text, 80, "%s %ux%u+%d+%dmm vis%d", rectGeometry(&head->area),
                        (unsigned)head->widthMM, (unsigned)head->heightMM, scrHeadXmm(head),
                        scrHeadYmm(head), (int)head->visualCount);
    // A Head carries no direct-rendering instance or XVideo port count yet,
    // so " dGL" and " video%u" have nothing to report.
    if (!head->display && used >= 0 && used < 80)
        used += snprintf(text + used, 80 - used, " offline");
    if (head->border != 0 && used >= 0 && used < 80)
        snprintf(text + used, 80 - used, " bw%d", head->border);
    return text;
}
