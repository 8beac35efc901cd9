// Xext/renderformat.cpp - RENDER's picture formats: the table the proxy
// offers, built from the first display at every init, the init and close
// hook of the extension, and the QueryVersion and QueryPictFormats replies.
#include "Xext/render.h"

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/realdisplay.h"
#include "Proxy/resource.h"
#include "Proxy/sequence.h"
#include "Proxy/wire.h"
#include "Proxy/xproxy.h"
#include "Proxy/xscreen.h"
#include "Proxy/xvisual.h"
#include "Xext/extblock.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"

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
    if (visual && visual->depth == depth && xproxyVisualToDisplay(visual->visualId, head) == displayId)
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
    const uint8_t channels[8] = {format->redWidth,  format->greenWidth, format->blueWidth,
                                 format->alphaWidth, format->redShift,  format->greenShift,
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
                logFormat("Display %s does not support picture format #%u (no head)",
                          display->name, format->id));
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

// The reply rewritten in place: it only shrinks, so what is kept moves
// toward the front over what was read already.
struct PictFormatsRewrite {
    uint8_t *in;
    uint8_t *out;
    const uint8_t *end;
    uint32_t screens, depths, visuals;
    bool keptScreen[256];
};

uint32_t keepFormats(PictFormatsRewrite *r, uint32_t count)
{
    uint32_t kept = 0;
    for (uint32_t f = 0; f < count && r->end - r->in >= 28; f++, r->in += 28) {
        if (!resLookup(wireGet32(r->in), resKindPictFormat))
            continue;
        memmove(r->out, r->in, 28);
        r->out += 28;
        kept++;
    }
    return kept;
}

// One depth of a screen: kept (head given) with the proxy's visual ids, and
// without the visuals the proxy does not offer.
void rewriteDepth(PictFormatsRewrite *r, const Head *head)
{
    uint8_t depth = r->in[0];
    uint32_t count = wireGet16(r->in + 2);
    uint8_t *depthOut = r->out;
    if (head) {
        memmove(r->out, r->in, 8);
        r->out += 8;
    }
    r->in += 8;
    uint32_t kept = 0;
    for (uint32_t v = 0; v < count && r->end - r->in >= 8; v++, r->in += 8) {
        if (!head)
            continue;
        uint32_t format = wireGet32(r->in + 4);
        VisualRecord *visual = proxyVisual(head, wireGet32(r->in), depth);
        if (!visual)
            continue;
        wirePut32(r->out, visual->visualId);
        wirePut32(r->out + 4, format);
        r->out += 8;
        kept++;
    }
    if (!head)
        return;
    wirePut16(depthOut + 2, kept);
    r->depths++;
    r->visuals += kept;
}

void rewriteScreens(PictFormatsRewrite *r, uint32_t count, RealDisplay *display)
{
    r->screens = 0;
    for (uint32_t s = 0; s < count && r->end - r->in >= 8; s++) {
        uint32_t depthCount = wireGet32(r->in);
        Head *head = display ? mainHeadOfScreen(display, (int)s) : NULL;
        uint8_t *screenOut = r->out;
        if (head) {
            memmove(r->out, r->in, 8);
            r->out += 8;
        }
        r->in += 8;
        uint32_t depthsBefore = r->depths;
        for (uint32_t d = 0; d < depthCount && r->end - r->in >= 8; d++)
            rewriteDepth(r, head);
        if (s < 256)
            r->keptScreen[s] = head != NULL;
        if (!head)
            continue;
        wirePut32(screenOut, r->depths - depthsBefore);
        r->screens++;
    }
}

// One subpixel order per screen: those of the screens kept.
uint32_t keepSubpixels(PictFormatsRewrite *r, uint32_t count, uint32_t screenCount)
{
    if (proxyState->extensions.renderRecord->version < 6)
        return 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count && r->end - r->in >= 4; i++, r->in += 4) {
        if (count == screenCount && i < 256 && !r->keptScreen[i])
            continue;
        memmove(r->out, r->in, 4);
        r->out += 4;
        kept++;
    }
    return kept;
}

int queryPictFormatsReply(uint8_t *reply, uint32_t length)
{
    xcoreReplySequence(reply);
    if (length >= 32) {
        PictFormatsRewrite r = {};
        r.in = r.out = reply + 32;
        r.end = reply + length;
        uint32_t screenCount = wireGet32(reply + 12);
        wirePut32(reply + 8, keepFormats(&r, wireGet32(reply + 8)));
        rewriteScreens(&r, screenCount, currentLink ? currentLink->realDisplay : NULL);
        uint32_t subpixels = keepSubpixels(&r, wireGet32(reply + 24), screenCount);
        wirePut32(reply + 12, r.screens);
        wirePut32(reply + 16, r.depths);
        wirePut32(reply + 20, r.visuals);
        wirePut32(reply + 24, subpixels);
        length = (uint32_t)(r.out - reply);
        wirePut32(reply + 4, (length - 32) / 4);
    }
    seqSendReply(reply, length, "H-30");
    return 0;
}

const ExtErrorRow renderErrors[] = {
    {"BadPictFormat", "BadPictFormat", extValueHex},
    {"BadPicture", "BadPicture", extValueHex},
    {"BadPictOp", "BadPictOp", extValueDecimal},
    {"BadGlyphSet", "BadGlyphSet", extValueHex},
    {"BadGlyph", "BadGlyph", extValueHex},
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
            display->renderFormats = visQueryRenderFormats(display->display, &major, &minor,
                                                           &count);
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
