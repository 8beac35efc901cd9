// Xext/glx/singles.cpp - the GL single requests 104 to 146 on the forwarding
// path, with the members that do more than forward: GLXRenderMode's context,
// GLXGetString's own answers, the texture-name lists and GLXGetError's log.
#include "Xext/glx/singles.h"

#include <cstdlib>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/glx/contexts.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/glxindirect.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "xhelpers/gldatatype.h"

namespace {

constexpr uint8_t minorGetString = 129;
constexpr uint8_t minorGenTextures = 145;

// What a forwarded GLXGenTextures leaves for its reply.
struct GenTexturesPending {
    uint32_t tag;
    uint32_t contextId; // 0: the tag had no context
};

void tapBeforeTag(const ExtRequestRow *row, const uint8_t *request, uint32_t length)
{
    if (row->tap != extTapGraphics)
        extBlockTap(row, request, length);
}

// The tag's MetaScreen, also as the client's current one; NULL after
// GLXBadContextTag. Drawing is recorded once the tag named a screen.
MetaScreen *checkTag(const ExtRequestRow *row, const uint8_t *request, uint32_t length)
{
    uint32_t tag = xcoreCard32(request + 4);
    auto *screen = glxTagScreen(tag);
    currentClient->lookupScreen = screen;
    if (!screen) {
        xprotoSendExtensionError(glxBadContextTag, tag, request, length, NULL);
        return NULL;
    }
    if (row->tap == extTapGraphics && xcoreRecords(recordDrawing))
        trellRecordScreenRequest(request, length, screen);
    return screen;
}

// The copy with the display's tag; NULL after BadAlloc.
uint8_t *forward(uint8_t *request, uint32_t length)
{
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, glxTagServerTag(xcoreCard32(request + 4)));
    return copy;
}

// A list of n names from offset 12 fills the request exactly.
bool checkNameList(const uint8_t *request, uint32_t length)
{
    return xcoreCheckLength(request, length, 12 + 4 * uint64_t(xcoreCard32(request + 8)));
}

const char *featureString(const MetaScreen *screen, uint32_t name)
{
    const GlFeatures &features = screen->gl.features;
    switch (name) {
    case 0x1F00: // GL_VENDOR
        return features.vendor;
    case 0x1F01: // GL_RENDERER
        return features.renderer;
    case 0x1F02: // GL_VERSION
        return features.version;
    case 0x1F03: // GL_EXTENSIONS
        return features.glExtensionList;
    case 0x8B8C: // GL_SHADING_LANGUAGE_VERSION
        return features.shadingLanguageVersion;
    }
    return NULL;
}

GlxShareGroup *groupOfPending(const GenTexturesPending *pending)
{
    if (GlxContext *context = glxTagContext(pending->tag))
        return context->shareGroup;
    if (!pending->contextId)
        return NULL;
    auto *context = static_cast<GlxContext *>(resLookup(pending->contextId, resKindGlxContext));
    return context ? context->shareGroup : NULL;
}

} // namespace

void glxSingle(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    tapBeforeTag(row, request, length);
    if (checkTag(row, request, length))
        forward(request, length);
}

void glxSingleRenderMode(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    tapBeforeTag(row, request, length);
    if (!checkTag(row, request, length))
        return;
    uint32_t tag = xcoreCard32(request + 4);
    if (!glxTagContext(tag)) {
        xprotoSendExtensionError(glxBadContextTag, tag, request, length, NULL);
        return;
    }
    forward(request, length);
}

void glxSingleGetString(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    tapBeforeTag(row, request, length);
    MetaScreen *screen = checkTag(row, request, length);
    if (!screen)
        return;
    uint32_t name = xcoreCard32(request + 8);
    if (const char *string = featureString(screen, name)) {
        glxiReplyString(string, currentClient, minorGetString);
        return;
    }
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat("GLXGetString(unknown name=%s)", gltypeEnumName(name)));
    forward(request, length);
}

void glxSingleTextureList(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!checkNameList(request, length))
        return;
    glxSingle(row, request, length);
}

void glxSingleDeleteTextures(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!checkNameList(request, length))
        return;
    tapBeforeTag(row, request, length);
    if (!checkTag(row, request, length) || !forward(request, length))
        return;
    GlxShareGroup *group = glxiTagShareGroup(xcoreCard32(request + 4));
    if (!group) {
        logProblem("UNE", "Xext/glx", __LINE__);
        return;
    }
    uint32_t n = xcoreCard32(request + 8);
    for (uint32_t i = n; i-- > 0;)
        glxShareGroupRemoveTexture(xcoreCard32(request + 12 + 4 * i), group);
}

// Any count goes to the display, which answers a negative one with a GL
// error and a huge one with the names or BadAlloc, as it can.
void glxSingleGenTextures(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    tapBeforeTag(row, request, length);
    if (!checkTag(row, request, length) || !forward(request, length))
        return;
    uint32_t tag = xcoreCard32(request + 4);
    auto *pending = static_cast<GenTexturesPending *>(malloc(sizeof(GenTexturesPending)));
    if (!pending) // the names then join no group; the reply still comes
        return;
    GlxContext *context = glxTagContext(tag);
    pending->tag = tag;
    pending->contextId = context ? context->contextId : 0;
    xcoreQueuePending(minorGenTextures, pending, free);
}

void glxSingleDeleteBuffers(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    tapBeforeTag(row, request, length);
    if (!checkTag(row, request, length) || !forward(request, length))
        return;
    if (length < 12)
        return;
    uint32_t inside = (length - 12) / 4;
    uint32_t n = xcoreCard32(request + 8);
    glxShadowDeleteBuffers(xcoreCard32(request + 4), n < inside ? n : inside, request + 12);
}

void glxGetErrorReply(uint8_t *reply, uint32_t)
{
    uint32_t error = wireGet32(reply + 8);
    if (!error)
        return;
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat("<= %s in GLXGetError #%u from display %s for %s", gltypeEnumName(error),
                      wireGet16(reply + 2), currentLink && currentLink->realDisplay ? currentLink->realDisplay->name : "(NULL)",
                      scrClientName(currentClient)));
    if (ExtensionRecord *record = proxyState->extensions.glx.record)
        record->errorsSent++;
}

void glxGenTexturesReply(uint8_t *reply, uint32_t length)
{
    auto *pending =
        static_cast<GenTexturesPending *>(xproxyTakePending(currentLink, minorGenTextures));
    if (!pending) {
        logStep("No data in GLXGenTextures reply for %s ...", scrClientName(currentClient));
        return;
    }
    // The table tracks the names below its limit; the others are told once
    // for the reply, however many a big count brought.
    uint32_t untracked = 0;
    if (GlxShareGroup *group = groupOfPending(pending)) {
        for (uint32_t at = length & ~3u; at > 32; at -= 4) {
            uint32_t name = wireGet32(reply + at - 4);
            if (name < glxTextureNameLimit)
                glxShareGroupAddTexture(name, group);
            else
                untracked++;
        }
    }
    if (untracked)
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("GLX: %u texture names beyond %u not tracked", untracked,
                          glxTextureNameLimit - 1));
    free(pending);
}
