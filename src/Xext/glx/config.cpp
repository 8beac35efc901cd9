// Xext/glx/config.cpp - GLX version, server and extension strings, visual
// and FBConfig lists and client information: what a client learns is its
// MetaScreen's negotiated GLX and the proxy's visual records, not one real
// screen's.
#include "Xext/glx/config.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/glx/negotiate.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"

#include <cstdlib>
#include <cstring>

#include <X11/X.h>

namespace {

constexpr uint32_t fixedVisualConfigItems = 18;

enum ServerStringName : uint32_t {
    glxVendor = 1,
    glxVersionName = 2,
    glxExtensions = 3,
    // The GL libraries that serve the screen, which a client's GL dispatch
    // asks of every server: only the display can tell.
    glxVendorNames = 0x20F6,
};

uint8_t glxMajor()
{
    return proxyState->extensions.glx.major;
}

// The screen named at byte 4, or NULL after BadValue.
MetaScreen *screenOf(const uint8_t *request, uint32_t length)
{
    uint32_t number = xcoreCard32(request + 4);
    MetaScreen *screen = glxScreenByNumber(number);
    if (!screen)
        xprotoSendError(BadValue, number, request, length, "invalid screen");
    return screen;
}

// A reply of 32 bytes and dataBytes more, zeroed, with the current
// client's sequence and the length field set; NULL when it cannot be had.
uint8_t *newReply(uint64_t dataBytes)
{
    if (dataBytes > UINT32_MAX - 32)
        return NULL;
    uint8_t *reply = static_cast<uint8_t *>(memScratchAlloc(32 + dataBytes));
    if (!reply)
        return NULL;
    memset(reply, 0, 32 + dataBytes);
    reply[0] = 1;
    wirePut16(reply + 2, currentClient->requestCount & 0xFFFF);
    wirePut32(reply + 4, (uint32_t)(dataBytes / 4));
    return reply;
}

bool anyGlCapable(const MetaScreen *screen)
{
    for (uint32_t i = 0; i < screen->visualCount; i++)
        if (screen->visuals[i].glxVersion)
            return true;
    return false;
}

// The configurations of the screen's GL-capable visuals in either form; the
// visual configurations with the number of items one takes at byte 12.
void replyConfigs(const uint8_t *request, uint32_t length, const MetaScreen *screen,
                  int forVisualConfigs)
{
    uint8_t minor = request[1];
    uint32_t configCount = 0, pairCount = 0;
    uint32_t *configs = visGlxConfigs(screen->visuals, screen->visualCount, forVisualConfigs,
                                      &configCount, &pairCount);
    if (!configs && anyGlCapable(screen)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    if (!forVisualConfigs) {
        glxiReplyFBConfigs(configs, configCount, pairCount, currentClient);
        visFreeGlxConfigs(configs);
        return;
    }
    uint32_t items = fixedVisualConfigItems + 2 * pairCount;
    uint64_t dataBytes = 4 * uint64_t(configCount) * items;
    uint8_t *reply = newReply(dataBytes);
    if (!reply) {
        xprotoSendError(BadAlloc, (uint32_t)(32 + dataBytes), request, length, NULL);
        visFreeGlxConfigs(configs);
        return;
    }
    wirePut32(reply + 8, configCount);
    wirePut32(reply + 12, items);
    if (dataBytes)
        // no configs means a count of 0, so no bytes are copied.
        // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
        memcpy(reply + 32, configs, dataBytes);
    seqSendClientReply(glxMajor(), minor, reply, (uint32_t)(32 + dataBytes), "bbsI", currentClient);
    memScratchFree(reply);
    visFreeGlxConfigs(configs);
}

const char *serverString(const MetaScreen *screen, uint32_t name)
{
    const GlFeatures *merged = &screen->gl.features;
    switch (name) {
    case glxVendor:
        return proxyConfig.glxVendorString ? proxyConfig.glxVendorString : merged->vendor;
    case glxVersionName: return unitVersionText(merged->glxVersion);
    case glxExtensions: return merged->glxExtensionList;
    }
    return NULL;
}

} // namespace

// ---- GLXQueryVersion (7) ----

void glxQueryVersion(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

void glxQueryVersionReply(uint8_t *reply, uint32_t)
{
    uint32_t version = proxyState->extensions.glx.record->version;
    wirePut32(reply + 8, unitVersionMajor(version));
    wirePut32(reply + 12, unitVersionMinor(version));
}

// ---- GLXGetVisualConfigs (14) ----

void glxGetVisualConfigs(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    if (const MetaScreen *screen = screenOf(request, length))
        replyConfigs(request, length, screen, 1);
}

// ---- GLXQueryExtensionsString (18) ----

void glxQueryExtensionsString(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    if (const MetaScreen *screen = screenOf(request, length))
        glxiReplyString(screen->gl.features.glxExtensionList, currentClient, request[1]);
}

// ---- GLXQueryServerString (19) ----

void glxQueryServerString(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    const MetaScreen *screen = screenOf(request, length);
    if (!screen)
        return;
    uint32_t name = xcoreCard32(request + 8);
    if (const char *text = serverString(screen, name)) {
        glxiReplyString(text, currentClient, request[1]);
        return;
    }
    // A name the proxy does not know: the display's text, as it is.
    if (name != glxVendorNames)
        logProblem("UNE", __FILE__, __LINE__);
    uint8_t *copy = xcoreForward(request, length);
    if (copy && screen->heads)
        wirePut32(copy + 4, (uint32_t)screen->heads->screen);
}

// ---- GLXClientInfo (20) ----

void glxClientInfo(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t size = xcoreCard32(request + 12);
    if (!xcoreCheckLength(request, length, 16 + xcorePad4(size)))
        return;
    ProxyClient *client = currentClient;
    // Some clients count the string without its terminator; the display
    // would read past it.
    if (size && request[16 + size - 1] != 0) {
        logStep("Workaround GLXClientInfo for %s ...", scrClientName(client));
        request[16 + size - 1] = 0;
    }
    extBlockTap(row, request, length);
    client->glxClientVersion = unitVersionCode(xcoreCard32(request + 4), xcoreCard32(request + 8));
    free(client->glxClientInfo);
    client->glxClientInfo = static_cast<char *>(size ? memDup(request + 16, size) : NULL);
    client->glxClientInfoLength = client->glxClientInfo ? size : 0;
    xcoreForward(request, length);
}

// ---- GLXGetFBConfigs (21) ----

void glxGetFBConfigs(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    // Only the screen counts; a longer request is recorded as the plain one.
    wirePut16(request + 2, 2);
    extBlockTap(row, request, 8);
    if (const MetaScreen *screen = screenOf(request, length))
        replyConfigs(request, length, screen, 0);
}

void glxGetFBConfigsSGIX(uint8_t *request, uint32_t length)
{
    uint32_t number = xcoreCard32(request + 12);
    const MetaScreen *screen = glxScreenByNumber(number);
    if (!screen) {
        xprotoSendError(BadValue, number, request, length, "invalid screen");
        return;
    }
    replyConfigs(request, length, screen, 0);
}

// ---- GLXSetClientInfoARB (33), GLXSetClientInfo2ARB (35) ----

void glxSetClientInfo(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
}
