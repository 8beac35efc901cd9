// Xext/glx/vendor.cpp - the vendor-private requests: the codes the proxy
// handles itself, and the generic path of every other code.
//
// On the generic path a command goes to the display unchanged but for its
// tag; where the proxy's own library renders the tag (a direct Head) the
// library executes it (Xext/glx/direct/directvendor.h) and the proxy answers. Either
// way the body is first checked against what its code reads (BadLength),
// so neither the library nor the display reads past the request. On a direct
// Head a code the library does not serve, or one sent under the request of
// the other answer form, gets GLXUnsupportedPrivateRequest: the client would
// otherwise wait for a reply that never comes. MakeCurrentReadSGI binds as
// GLXMakeCurrent does: on the library of a direct Head, elsewhere as the
// display's GLXMakeCurrent (its read drawable is never used there), whose
// reply the MakeCurrent reply handler answers with the proxy's tag.
//
// The texture-object codes 11 to 14 name texture names of the tag's share
// group: a display of GLX 1.2 or later gets them as the GL single requests
// of the same meaning, an older one as the vendor-private request it knows.
// DeleteTexturesEXT lets its names go from the share group; the names a
// forwarded GenTexturesEXT brings are not registered (no pending data goes
// with it, and the single's reply handler says so). GetFBConfigsSGIX is
// answered as GLXGetFBConfigs, the head list of a window from the model.
// The SGIX creators of a context and a GLX pixmap with an FBConfig reach
// each Head's display as the GLX 1.0 creators, with the display's visual;
// the SGIX pbuffers are records of the model as GLXCreatePbuffer's are.
//
// These codes are the proxy's own, outside the vendor-command layouts: the
// row converts their 12-byte head, their handlers the body. The FBConfig and
// pbuffer codes get the same checks under either request: a display serves
// them under both, and one that got such a code unchecked (a screen number
// it does not have) could crash.
#include "Xext/glx/vendor.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/byteswap.h"
#include "Xext/extblock.h"
#include "Xext/glx/config.h"
#include "Xext/glx/contexts.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/directvendor.h"
#include "Xext/glx/singles.h"
#include "Xext/glx/drawables.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/trell/trell.h"
#include "Xext/forwarded/xinerama.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <X11/X.h>
#include <X11/Xmd.h>
#include <GL/glxproto.h>

namespace {

constexpr uint32_t codeAreTexturesResident = 11, codeDeleteTextures = 12, codeGenTextures = 13,
                   codeIsTexture = 14, codeSwapInterval = 1416, codeHeadsOfWindow = 2053,
                   codeMakeCurrentRead = 65537, codeGetFBConfigs = 65540,
                   codeCreateContextWithConfig = 65541, codeCreatePixmapWithConfig = 65542,
                   codeCreatePbuffer = 65543, codeDestroyPbuffer = 65544, codeBindTexImage = 1330,
                   codeReleaseTexImage = 1331;
// The most Heads a head list names.
constexpr uint32_t headListMax = 16;
constexpr uint8_t minorVendorPrivate = 16, minorVendorPrivateWithReply = 17,
                  minorAreTexturesResident = 143, minorDeleteTextures = 144, minorGenTextures = 145,
                  minorIsTexture = 146;
// The first GLX version code (1.2) whose displays know the texture singles.
constexpr GlVersionCode glxVersionTextureSingles = unitVersionCode(1, 2);

// The byte swapper gives a request of the other byte order whose counts pass
// its end code 0 and leaves its body as it came; no code 0 is served, so the
// client learns what is wrong with it, as one of the proxy's order does.
bool refusedBySwapper(uint32_t code, uint8_t *request, uint32_t length)
{
    if (code != 0 || !currentClient->parser.swapped)
        return false;
    xcoreRefuseLength(request, length);
    return true;
}

// Codes whose word at 8 is no context tag.
bool namesNoTag(uint32_t code)
{
    return (code >= 65540 && code <= 65544) || code == 2053 || code == codeSwapInterval;
}

// The display's tag of a tag of the current client; 0 (the display's
// no-tag) for any other, so no client names another's binding there.
uint32_t ownDisplayTag(uint32_t tag)
{
    return glxTagOfClient(currentClient, tag) ? glxTagServerTag(tag) : 0;
}

// A code the proxy's library does not execute, or one under the other
// request than its answer needs.
void refuseOnLibrary(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t code = xcoreCard32(request + 4);
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: %s code %u not served on a direct Head for %s", row->name, code,
                      scrClientName(currentClient)));
    xprotoSendExtensionError(GLXUnsupportedPrivateRequest, code, request, length, NULL);
}

void forwardWithDisplayTag(uint8_t *request, uint32_t length)
{
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 8, ownDisplayTag(xcoreCard32(request + 8)));
}

// The body of a client of the other byte order, converted as words.
void swapBody(uint8_t *request, uint32_t length)
{
    if (currentClient->parser.swapped)
        swapByLayout("I", request + 12, request + length);
}

void tapQuery(const uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordQueries))
        trellRecordQueryRequest(request, length);
}

// A texture-object command written for the display of the MetaScreen's
// first Head: as the single of minor where the display knows it, else as
// the vendor-private request of code; false when the writer had no room.
bool emitTextureCommand(const MetaScreen *screen, uint8_t minor, uint8_t vendorMinor, uint32_t code,
                        const uint8_t *request, const uint8_t *names)
{
    DisplayLink *link = currentClient->linkCount ? currentClient->links[0] : NULL;
    if (!link)
        return false;
    const Head *head = screen->heads;
    uint32_t displayTag = glxTagServerTag(xcoreCard32(request + 8));
    uint32_t n = xcoreCard32(request + 12);
    if (head && head->glxVersion >= glxVersionTextureSingles)
        return glxiWriteTextureRequest(&link->writer, minor, 0, displayTag, n, names);
    return glxiWriteTextureRequest(&link->writer, vendorMinor, code, displayTag, n, names);
}

// A command with a reply that could not be written: the client would wait
// for ever without the error.
void emitWithReply(const MetaScreen *screen, uint8_t minor, uint32_t code, uint8_t *request,
                   uint32_t length, const uint8_t *names)
{
    if (!emitTextureCommand(screen, minor, minorVendorPrivateWithReply, code, request, names))
        xprotoSendError(BadAlloc, 0, request, length, NULL);
}

// Codes 11 and 12: n at 12 and n names from 16, filling the request.
bool checkNameList(uint8_t *request, uint32_t length)
{
    if (length < 16) {
        xcoreRefuseLength(request, length);
        return false;
    }
    swapBody(request, length);
    return xcoreCheckLength(request, length, 16 + 4 * uint64_t(xcoreCard32(request + 12)));
}

// Codes 13 and 14: one word at 12.
bool checkOneWord(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 16))
        return false;
    swapBody(request, length);
    return true;
}

// The texture-object codes on the library, on whichever thread holds it;
// the GL thread holds their answers. Their requests wait in their client's
// input while the thread works, so that a GenTexturesEXT's names join the
// share group before a later request reads it.
void runTextureCode(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t length)
{
    ProxyClient *client = dGLOnThread() ? NULL : currentClient;
    uint32_t n = xcoreCard32(request + 12);
    switch (xcoreCard32(request + 4)) {
    case codeAreTexturesResident: {
        uint8_t result = 0;
        const uint8_t *residences = dGLAreTexturesResident(instance, tag, request + 16, n, &result);
        if (!residences)
            glxiSendError(BadAlloc, 0, request, length);
        else
            glxiReplyValuesWithResult(result, residences, n, 1, client,
                                      minorVendorPrivateWithReply);
        break;
    }
    case codeDeleteTextures: dGLDeleteTextures(instance, tag, request + 16, int32_t(n)); break;
    case codeGenTextures: {
        uint32_t count = int32_t(n) > 0 ? n : 0;
        const uint8_t *names = count ? dGLGenTextures(instance, tag, int32_t(count)) : NULL;
        if (count && !names) {
            glxiSendError(BadAlloc, 0, request, length);
            break;
        }
        // The library's names join the tag's share group, as
        // GLXGenTextures', when the job ends on the main thread: the scratch
        // area holding them may be the next job's by then.
        try {
            std::vector<uint32_t> made(count);
            if (count)
                memcpy(made.data(), names, 4 * size_t(count));
            dGLAtJobEnd([own = xcoreCard32(request + 8), made = std::move(made)] {
                if (GlxShareGroup *group = glxiTagShareGroup(own)) {
                    for (size_t i = made.size(); i-- > 0;)
                        glxShareGroupAddTexture(made[i], group);
                }
            });
        } catch (const std::bad_alloc &) {
            logOutOfMemory(__FILE__, __LINE__);
        }
        glxiReplyValuesWithResult(0, names, count, 4, client, minorVendorPrivateWithReply);
        break;
    }
    case codeIsTexture:
        glxiReplyResult(dGLIsTexture(instance, tag, n), client, minorVendorPrivateWithReply);
        break;
    }
}

// A texture-object code on the direct Head's library: a job on its GL
// thread where it may go.
void textureCodeOnLibrary(Head *direct, uint8_t *request, uint32_t length)
{
    DglInstance *instance = direct->dglInstance;
    uint32_t tag = glxTagServerTag(xcoreCard32(request + 8));
    if (!dGLDetachRequest(instance, tag, request, length, runTextureCode))
        runTextureCode(instance, tag, request, length);
}

// ---- GLXVendorPrivate codes ----

void deleteTextures(uint8_t *request, uint32_t length)
{
    if (!checkNameList(request, length))
        return;
    MetaScreen *screen = glxCheckTag(xcoreCard32(request + 8), request, length);
    if (!screen)
        return;
    glxTapDrawing(request, length, screen);
    if (Head *direct = dGLDirectHead(screen))
        textureCodeOnLibrary(direct, request, length);
    else
        emitTextureCommand(screen, minorDeleteTextures, minorVendorPrivate, codeDeleteTextures,
                           request, request + 16);
    GlxShareGroup *group = glxiTagShareGroup(xcoreCard32(request + 8));
    if (!group) {
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    for (uint32_t i = xcoreCard32(request + 12); i-- > 0;)
        glxShareGroupRemoveTexture(xcoreCard32(request + 16 + 4 * i), group);
}

void swapInterval(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 20))
        return;
    swapBody(request, length);
    uint32_t drawable = xcoreCard32(request + 12);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    currentClient->lookupScreen = screen;
    if (screen)
        glxTapDrawing(request, length, screen);
    if (Head *direct = dGLDirectHead(screen)) {
        const DglCreation asked = {request, length, 0};
        dGLSwapInterval(direct->dglInstance, glxiMapDrawableId(drawable, direct),
                        int(xcoreCard32(request + 16)), &asked);
        return;
    }
    uint8_t *copy = xcoreForward(request, length);
    // An unknown drawable goes on as the client named it: the display's
    // error tells the client.
    if (copy && screen && screen->heads)
        wirePut32(copy + 12, glxiMapDrawableId(drawable, screen->heads));
}

// The MetaScreen of the screen number at 12 or 20; NULL after BadValue.
MetaScreen *screenAt(uint8_t *request, uint32_t length, uint32_t at)
{
    uint32_t number = xcoreCard32(request + at);
    MetaScreen *screen = glxScreenByNumber(number);
    if (!screen)
        xprotoSendError(BadValue, number, request, length, "invalid screen");
    return screen;
}

// CreateContextWithConfigSGIX: each Head's display gets a GLXCreateContext
// of the context with the display's visual for the FBConfig; the proxy
// keeps no context of it, so the client cannot bind it through the proxy.
void createContextWithConfig(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 36))
        return;
    swapBody(request, length);
    MetaScreen *screen = screenAt(request, length, 20);
    if (!screen)
        return;
    glxTapDrawing(request, length, screen);
    DisplayLink *link = currentClient->linkCount ? currentClient->links[0] : NULL;
    for (Head *head = screen->heads; head && link; head = head->next)
        glxiWriteCreateContext(&link->writer, glxiMapContextId(xcoreCard32(request + 12), head),
                               xproxyVisualToDisplay(xcoreCard32(request + 16), head),
                               xcoreCard32(request + 20),
                               glxiMapContextId(xcoreCard32(request + 28), head));
}

// CreateGLXPixmapWithConfigSGIX: each Head's display gets a
// GLXCreateGLXPixmap with its FBConfig; the proxy records no GLX pixmap.
void createPixmapWithConfig(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 28))
        return;
    swapBody(request, length);
    MetaScreen *screen = screenAt(request, length, 12);
    if (!screen)
        return;
    glxTapDrawing(request, length, screen);
    DisplayLink *link = currentClient->linkCount ? currentClient->links[0] : NULL;
    for (Head *head = screen->heads; head && link; head = head->next) {
        if (!glxiWriteCreateGLXPixmap(&link->writer, xcoreCard32(request + 24),
                                      xcoreCard32(request + 12),
                                      glxiMapVisualId(xcoreCard32(request + 16), head),
                                      xcoreCard32(request + 20))) {
            xprotoSendError(BadAlloc, 0, request, length, NULL);
            return;
        }
    }
}

// ---- GLXVendorPrivateWithReply codes ----

void areTexturesResident(uint8_t *request, uint32_t length)
{
    if (!checkNameList(request, length))
        return;
    tapQuery(request, length);
    uint32_t tag = xcoreCard32(request + 8);
    MetaScreen *screen = glxCheckTag(tag, request, length);
    if (!screen)
        return;
    Head *direct = dGLDirectHead(screen);
    if (!direct) {
        emitWithReply(screen, minorAreTexturesResident, codeAreTexturesResident, request, length,
                      request + 16);
        return;
    }
    textureCodeOnLibrary(direct, request, length);
}

void genTextures(uint8_t *request, uint32_t length)
{
    if (!checkOneWord(request, length))
        return;
    MetaScreen *screen = glxCheckTag(xcoreCard32(request + 8), request, length);
    if (!screen)
        return;
    glxTapDrawing(request, length, screen);
    Head *direct = dGLDirectHead(screen);
    if (!direct) {
        emitWithReply(screen, minorGenTextures, codeGenTextures, request, length, NULL);
        return;
    }
    auto n = int32_t(xcoreCard32(request + 12));
    if (n > 0 && uint32_t(n) > dglCountLimit) {
        xprotoSendError(BadValue, uint32_t(n), request, length, NULL);
        return;
    }
    textureCodeOnLibrary(direct, request, length);
}

void isTexture(uint8_t *request, uint32_t length)
{
    if (!checkOneWord(request, length))
        return;
    tapQuery(request, length);
    uint32_t tag = xcoreCard32(request + 8);
    MetaScreen *screen = glxCheckTag(tag, request, length);
    if (!screen)
        return;
    if (Head *direct = dGLDirectHead(screen))
        textureCodeOnLibrary(direct, request, length);
    else
        emitWithReply(screen, minorIsTexture, codeIsTexture, request, length, NULL);
}

// The Heads that show a window: n (at most 16) copies of its id, in a
// reply of sixteen words. From here on the client's GLX screen numbers
// count Heads, whether the window is known or not.
void headsOfWindow(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 16))
        return;
    swapBody(request, length);
    if (xcoreRecords(recordDrawing))
        trellRecordGraphicsRequest(request, length);
    currentClient->glxHeadsAsScreens = 1;
    uint32_t id = xcoreCard32(request + 12);
    auto *window = static_cast<ProxyWindow *>(resLookupWindow(id));
    if (!window) {
        xprotoSendError(BadWindow, id, request, length, NULL);
        return;
    }
    constexpr uint32_t size = 12 + 4 * headListMax;
    auto *reply = static_cast<uint8_t *>(memScratchAlloc(size));
    if (!reply) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    memset(reply, 0, size);
    reply[0] = 1;
    wirePut16(reply + 2, currentClient->requestCount & 0xFFFF);
    wirePut32(reply + 4, (size - 32) / 4);
    uint32_t n = std::min<uint32_t>(xineramaHeadCount(window->screen), headListMax);
    wirePut32(reply + 8, n);
    for (uint32_t i = 0; i < n; i++)
        wirePut32(reply + 12 + 4 * i, id);
    seqSendClientReply(proxyState->extensions.glx.major, minorVendorPrivateWithReply, reply, size,
                       "bbsI", currentClient);
    memScratchFree(reply);
}

void getFBConfigs(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 16))
        return;
    swapBody(request, length);
    tapQuery(request, length);
    glxGetFBConfigsSGIX(request, length);
}

// ---- The generic path ----

// Codes whose command makes objects: a Recording of drawing gets them.
bool createsObjects(uint32_t code)
{
    return code == 1295 || code == 1423 || code == 1426 || code == 1427 || code == 90000 ||
           code == 90006 || code == 90059;
}

// A generic code on the library, on whichever thread holds it; its body was
// checked against the request before (a GL thread runs only codes the
// library knows, whose errors are X11's own).
void runOnLibrary(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t length)
{
    uint32_t code = xcoreCard32(request + 4);
    switch (dGLVendorPrivate(instance, tag, code, request + 12, request + length)) {
    case dglVendorDone: break;
    case dglVendorBadLength: glxiSendError(BadLength, length, request, length); break;
    case dglVendorBadValue: glxiSendError(BadValue, 0, request, length); break;
    case dglVendorNoMemory: glxiSendError(BadAlloc, 0, request, length); break;
    case dglVendorBadMatch: glxiSendError(BadMatch, 0, request, length); break;
    case dglVendorUnsupported:
        xprotoSendExtensionError(GLXUnsupportedPrivateRequest, code, request, length, NULL);
        break;
    }
}

// On a direct Head the library executes the command, which must come under
// the minor its answer needs: a client that waits for a reply that never
// comes, or gets one it does not read, is out of step for good. Elsewhere
// the command goes to the display with its tag.
void genericPath(const ExtRequestRow *row, uint8_t *request, uint32_t length, MetaScreen *screen)
{
    Head *direct = dGLDirectHead(screen);
    if (!direct) {
        forwardWithDisplayTag(request, length);
        return;
    }
    uint32_t code = xcoreCard32(request + 4);
    int replies = dGLVendorReplies(code);
    if (replies >= 0 && replies != (row->minor == minorVendorPrivateWithReply)) {
        refuseOnLibrary(row, request, length);
        return;
    }
    uint32_t tag = ownDisplayTag(xcoreCard32(request + 8));
    DglInstance *instance = direct->dglInstance;
    // The library knows a GLX pixmap by the id it gave it.
    if (code == codeBindTexImage || code == codeReleaseTexImage) {
        uint32_t drawable = glxiMapDrawableId(xcoreCard32(request + 12), direct);
        memcpy(request + 12, &drawable, 4);
    }
    // A code that maps names comes here only while the GL thread is idle:
    // they map by what the jobs before it made.
    dGLVendorMapNames(instance, tag, code, request + 12, request + length);
    if (dGLVendorHandedOver(code) && dGLDetachRequest(instance, tag, request, length, runOnLibrary))
        return;
    runOnLibrary(instance, tag, request, length);
}

} // namespace

// ---- VendorPrivate (16) ----
// On the generic path a tag that is not the client's names the first
// MetaScreen and goes on as 0 (the display's no-tag); the display then
// reports what it finds.

void glxVendorPrivate(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t code = xcoreCard32(request + 4);
    if (refusedBySwapper(code, request, length))
        return;
    switch (code) {
    case codeDeleteTextures: deleteTextures(request, length); return;
    case codeSwapInterval: swapInterval(request, length); return;
    case codeCreateContextWithConfig: createContextWithConfig(request, length); return;
    case codeCreatePixmapWithConfig: createPixmapWithConfig(request, length); return;
    case codeCreatePbuffer: glxCreatePbufferSGIX(request, length); return;
    case codeDestroyPbuffer: glxDestroyPbufferSGIX(request, length); return;
    case codeGetFBConfigs: getFBConfigs(request, length); return;
    }
    if (namesNoTag(code)) {
        extBlockTap(row, request, length);
        xcoreForward(request, length);
        return;
    }
    uint32_t tag = xcoreCard32(request + 8);
    MetaScreen *screen = glxTagOfClient(currentClient, tag) ? glxTagScreen(tag) : scrFirst();
    currentClient->lookupScreen = screen;
    if (!dGLVendorBodyFits(code, request + 12, request + length)) {
        xcoreRefuseLength(request, length);
        return;
    }
    if (screen)
        glxTapDrawing(request, length, screen);
    genericPath(row, request, length, screen);
}

// ---- VendorPrivateWithReply (17) ----

void glxVendorPrivateWithReply(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t code = xcoreCard32(request + 4);
    if (refusedBySwapper(code, request, length))
        return;
    switch (code) {
    case codeMakeCurrentRead: glxMakeCurrentReadSGI(row, request, length); return;
    case codeAreTexturesResident: areTexturesResident(request, length); return;
    case codeGenTextures: genTextures(request, length); return;
    case codeIsTexture: isTexture(request, length); return;
    case codeHeadsOfWindow: headsOfWindow(request, length); return;
    case codeGetFBConfigs: getFBConfigs(request, length); return;
    case codeCreateContextWithConfig: createContextWithConfig(request, length); return;
    case codeCreatePixmapWithConfig: createPixmapWithConfig(request, length); return;
    case codeCreatePbuffer: glxCreatePbufferSGIX(request, length); return;
    case codeDestroyPbuffer: glxDestroyPbufferSGIX(request, length); return;
    }
    if (namesNoTag(code)) {
        extBlockTap(row, request, length);
        xcoreForward(request, length);
        return;
    }
    uint32_t tag = xcoreCard32(request + 8);
    MetaScreen *screen = glxTagScreen(tag);
    if (!screen) {
        xprotoSendExtensionError(GLXBadContextTag, tag, request, length, NULL);
        return;
    }
    currentClient->lookupScreen = screen;
    if (!dGLVendorBodyFits(code, request + 12, request + length)) {
        xcoreRefuseLength(request, length);
        return;
    }
    if (createsObjects(code))
        glxTapDrawing(request, length, screen);
    else
        tapQuery(request, length);
    genericPath(row, request, length, screen);
}
