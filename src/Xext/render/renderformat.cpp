// Xext/render/renderformat.cpp - RENDER's picture formats: the table the proxy
// offers, built from the first display at every init, the init and close
// hook of the extension, and the QueryVersion and QueryPictFormats replies.
#include "Xext/render/render.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/extblock.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"

#include <X11/extensions/render.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr uint8_t minorQueryPictFormats = 1;

// A limit of the environment, read at every comparison; 999 when unset.
long limitOf(const char *name)
{
    const char *text = getenv(name);
    return text ? strtol(text, NULL, 10) : 999;
}

// The proxy's visual of the Head's MetaScreen that reaches the display as
// displayId at that depth: the one of the same id first, since an emulated
// visual carried by the display's visual answers to its id too.
VisualRecord *proxyVisual(const Head *head, uint32_t displayId, uint32_t depth)
{
    VisualRecord *visual = scrFindVisual(head->metaScreen, displayId);
    if (visual && visual->depth == depth &&
        xproxyVisualToDisplay(visual->visualId, head) == displayId)
        return visual;
    visual = xproxyFindVisualByDisplayId(head, displayId);
    return visual && visual->depth == depth ? visual : NULL;
}

// ---- The table ----

void entryFromDisplay(RenderPictFormat *entry, const DisplayPictFormat *format)
{
    memset(entry, 0, sizeof *entry);
    entry->id = format->id;
    entry->type = format->type;
    entry->depth = format->depth;
    entry->colormap = format->colormap;
    if (format->type != 1)
        return;
    const uint8_t channels[8] = {format->redWidth,   format->greenWidth, format->blueWidth,
                                 format->alphaWidth, format->redShift,   format->greenShift,
                                 format->blueShift,  format->alphaShift};
    memcpy(entry->channels, channels, sizeof channels);
    entry->colormap = 0;
}

// The format's visuals as the Head's MetaScreen names them; 0 when it
// knows none of them.
uint32_t bindVisuals(RenderPictFormat *entry, const DisplayPictFormat *format, const Head *head)
{
    uint32_t n = 0;
    for (const uint32_t *id = format->visuals; *id && n + 1 < renderFormatVisuals; id++) {
        VisualRecord *visual = proxyVisual(head, *id, format->depth);
        if (visual)
            entry->visuals[n++] = visual->visualId;
    }
    entry->visuals[n] = 0;
    return n;
}

// An indexed format on a Head's default colormap names its MetaScreen's.
void translateColormap(RenderPictFormat *entry, const MetaScreen *screen)
{
    if (entry->type != 0)
        return;
    for (const Head *head = screen->heads; head; head = head->next)
        if (head->realDefaultColormap == entry->colormap) {
            entry->colormap = screen->defaultColormap;
            return;
        }
}

// One entry more; an allocation failure drops it quietly.
void appendEntry(const RenderPictFormat *entry)
{
    ExtensionSlots *slots = &proxyState->extensions;
    auto *grown = static_cast<RenderPictFormat *>(
        memRealloc(slots->renderPictFormats, (slots->renderPictFormatCount + 1) * sizeof *entry));
    if (!grown)
        return;
    slots->renderPictFormats = grown;
    grown[slots->renderPictFormatCount++] = *entry;
}

Head *firstHeadShowing(const MetaScreen *screen, const RealDisplay *display, int displayScreen)
{
    for (Head *head = screen->heads; head; head = head->next)
        if (head->realDisplay == display && head->screen == displayScreen)
            return head;
    return NULL;
}

void addFormat(RealDisplay *display, const DisplayPictFormat *format)
{
    if (format->depth > limitOf("maxPictureFormatDepth") ||
        format->redWidth > limitOf("maxPictureFormatBits"))
        return;
    RenderPictFormat entry;
    entryFromDisplay(&entry, format);
    if (!format->visuals[0]) {
        appendEntry(&entry);
        return;
    }
    Head *head = mainHeadOfScreen(display, format->screen);
    if (!head) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Display %s does not support picture format #%u (no head)", display->name,
                          format->id));
        return;
    }
    if (!bindVisuals(&entry, format, head)) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Display %s does not support picture format #%u (no visual)",
                          display->name, format->id));
        return;
    }
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        Head *showing = firstHeadShowing(screen, display, format->screen);
        if (!showing)
            continue;
        entryFromDisplay(&entry, format);
        entry.bound = 1;
        entry.screenNumber = (uint16_t)screen->screenNumber;
        bindVisuals(&entry, format, showing);
        translateColormap(&entry, screen);
        appendEntry(&entry);
    }
}

void freeTable()
{
    ExtensionSlots *slots = &proxyState->extensions;
    for (uint32_t i = 0; i < slots->renderPictFormatCount; i++)
        resRemoveKind(slots->renderPictFormats[i].id, resKindPictFormat);
    free(slots->renderPictFormats);
    slots->renderPictFormats = NULL;
    slots->renderPictFormatCount = 0;
}

void buildTable(RealDisplay *display)
{
    freeTable();
    for (uint32_t i = 0; display && i < display->renderFormatCount; i++)
        addFormat(display, &display->renderFormats[i]);
    // Entered once the table no longer moves.
    ExtensionSlots *slots = &proxyState->extensions;
    for (uint32_t i = 0; i < slots->renderPictFormatCount; i++)
        resAdd(slots->renderPictFormats[i].id, resKindPictFormat, &slots->renderPictFormats[i]);
}

void renderClose()
{
    for (RealDisplay *display = realDisplayList; display; display = display->next) {
        visFreeRenderFormats(display->renderFormats);
        display->renderFormats = NULL;
        display->renderFormatCount = 0;
    }
    freeTable();
    proxyState->extensions.renderRecord = NULL;
}

// ---- QueryPictFormats reply ----

bool formatOffered(void *, uint32_t format)
{
    return resLookup(format, resKindPictFormat) != NULL;
}

const void *screenShown(void *display, uint32_t screen)
{
    return display ? mainHeadOfScreen(static_cast<RealDisplay *>(display), (int)screen) : NULL;
}

uint32_t visualOf(void *, const void *head, uint32_t visual, uint8_t depth)
{
    VisualRecord *record = proxyVisual(static_cast<const Head *>(head), visual, depth);
    return record ? record->visualId : 0;
}

int queryPictFormatsReply(uint8_t *reply, uint32_t length)
{
    xcoreReplySequence(reply);
    PictFormatsFilter filter = {currentLink ? currentLink->realDisplay : NULL, formatOffered,
                                screenShown, visualOf,
                                proxyState->extensions.renderRecord->version >= 6};
    length = renderRewritePictFormats(reply, length, &filter);
    seqSendReply(reply, length, "H-30");
    return 0;
}

const ExtErrorRow renderErrors[] = {
    {.name = "BadPictFormat",
     .logText = "BadPictFormat",
     .style = extValueHex,
     .code = BadPictFormat},
    {.name = "BadPicture", .logText = "BadPicture", .style = extValueHex, .code = BadPicture},
    {.name = "BadPictOp", .logText = "BadPictOp", .style = extValueDecimal, .code = BadPictOp},
    {.name = "BadGlyphSet", .logText = "BadGlyphSet", .style = extValueHex, .code = BadGlyphSet},
    {.name = "BadGlyph", .logText = "BadGlyph", .style = extValueHex, .code = BadGlyph},
};

} // namespace

MetaScreen *renderFormatScreen(const RenderPictFormat *format)
{
    return format && format->bound ? scrFindById(format->screenNumber) : NULL;
}

const char *renderInit(ExtensionRecord *slot)
{
    for (RealDisplay *display = realDisplayList; display; display = display->next) {
        visFreeRenderFormats(display->renderFormats);
        display->renderFormats = NULL;
        display->renderFormatCount = 0;
        int major = 0, minor = 0;
        uint32_t count = 0;
        if (display->display)
            display->renderFormats =
                visQueryRenderFormats(display->display, &major, &minor, &count);
        if (!display->renderFormats)
            return msgFormat("Display %s does not support extension %s",
                             display->display ? xmiscShortDisplayName(display->display)
                                              : display->name,
                             "RENDER");
        display->renderFormatCount = count;
        uint32_t version = (uint32_t)(major * 64 + minor);
        if (version < slot->version)
            slot->version = (uint16_t)version;
    }
    return renderInstall(slot);
}

const char *renderInstall(ExtensionRecord *slot)
{
    buildTable(realDisplayList);
    if (const char *message = extRegister(slot, "RENDER", 0, std::size(renderErrors)))
        return message;
    slot->closeHook = renderClose;
    renderStoreRequests(slot);
    proxyState->replyHandlers[slot->major + 256 * minorQueryPictFormats] = queryPictFormatsReply;
    extBlockStoreErrors(slot, renderErrors, std::size(renderErrors));
    proxyState->extensions.renderRecord = slot;
    return NULL;
}
