// Xext/glx/singles.cpp - the GL single requests 104 to 202 on the forwarding
// path, with the members that do more than forward: GLXRenderMode's context,
// GLXGetString's own answers, the name lists, the location queries' names,
// buffer records and GLXGetError's log; and the singles 101 to 159 on a
// direct Head (the later ones are in singlesobjects.cpp).
#include "Xext/glx/singles.h"

#include <cstdlib>
#include <cstring>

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
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/directvendor.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "xhelpers/gldatatype.h"

#include <X11/X.h>
#include <X11/Xmd.h>
#include <GL/glxproto.h>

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
        xprotoSendExtensionError(GLXBadContextTag, tag, request, length, NULL);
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

// A value list of the scratch area as the protocol sends it: one value
// inside the header, more after it; BadAlloc when the area could not grow.
// The count by reference: the executor in the same call writes it, and the
// arguments of a call are evaluated in no fixed order.
void replyScratch(const uint8_t *values, const uint32_t &count, uint32_t elementSize,
                  const uint8_t *request, uint32_t length, ProxyClient *client, uint8_t minor)
{
    if (!values && count) {
        glxiSendError(BadAlloc, 0, request, length);
        return;
    }
    glxiReplyValues(values, count, elementSize, client, minor);
}

// The singles 101 to 159 on the library, on whichever thread holds it (the
// GL thread holds their answers, and names no client); false for one it
// does not serve.
bool runSingle(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t length)
{
    ProxyClient *client = dGLOnThread() ? NULL : currentClient;
    uint8_t minor = request[1];
    auto word = [&](uint32_t at) { return xcoreCard32(request + at); };
    auto real = [&](uint32_t at) {
        float value;
        uint32_t bits = word(at);
        memcpy(&value, &bits, 4);
        return value;
    };
    uint32_t count = 0;
    switch (minor) {
    case 101: // GLXNewList
        dGLNewList(instance, tag, word(8), word(12));
        break;
    case 102: // GLXEndList
        dGLEndList(instance, tag);
        break;
    case 103: // GLXDeleteLists
        dGLDeleteLists(instance, tag, word(8), (GLsizei)word(12));
        break;
    case 104: // GLXGenLists
        glxiReplyResult(dGLGenLists(instance, tag, (GLsizei)word(8)), client, minor);
        break;
    case 105: // GLXFeedbackBuffer
        dGLFeedbackBuffer(instance, tag, (GLsizei)word(8), word(12));
        break;
    case 106: // GLXSelectBuffer
        dGLSelectBuffer(instance, tag, (GLsizei)word(8));
        break;
    case 107: { // GLXRenderMode
        const uint8_t *buffer = NULL;
        GLint result = dGLRenderMode(instance, tag, word(8), &buffer, &count);
        GLint mode = 0;
        instance->entryPoints.glGetIntegerv(GL_RENDER_MODE, &mode);
        const uint32_t fields[] = {(uint32_t)result, count, (uint32_t)mode};
        glxiReplyFieldsAndWords(fields, 3, buffer, buffer ? count : 0, client, minor);
        break;
    }
    case 108: // GLXFinish
        dGLFinish(instance, tag);
        glxiReplyFields(NULL, 0, NULL, 0, client, minor);
        break;
    case 109: // GLXPixelStoref
        dGLPixelStoref(instance, tag, word(8), real(12));
        break;
    case 110: // GLXPixelStorei
        dGLPixelStorei(instance, tag, word(8), (GLint)word(12));
        break;
    case 111: { // GLXReadPixels
        uint32_t elementSize = 1;
        const uint8_t *image =
            dGLReadPixels(instance, tag, (GLint)word(8), (GLint)word(12), (GLsizei)word(16),
                          (GLsizei)word(20), word(24), word(28), request[32], request[33], &count,
                          &elementSize);
        if (!image && count) {
            glxiSendError(BadAlloc, 0, request, length);
            break;
        }
        glxiReplyFields(NULL, 0, image, uint64_t(count) * elementSize, client, minor);
        break;
    }
    case 112: // GLXGetBooleanv
        replyScratch(dGLGetBooleanv(instance, tag, word(8), &count), count, 1, request, length,
                     client, minor);
        break;
    case 113: // GLXGetClipPlane
        if (const uint8_t *plane = dGLGetClipPlane(instance, tag, word(8)))
            glxiReplyValuesWithResult(0, plane, 4, 8, client, minor);
        else
            glxiSendError(BadAlloc, 0, request, length);
        break;
    case 114: // GLXGetDoublev
        replyScratch(dGLGetDoublev(instance, tag, word(8), &count), count, 8, request, length,
                     client, minor);
        break;
    case 115: // GLXGetError
        glxiReplyResult(dGLGetError(instance, tag), client, minor);
        break;
    case 116: // GLXGetFloatv
        replyScratch(dGLGetFloatv(instance, tag, word(8), &count), count, 4, request, length,
                     client, minor);
        break;
    case 117: // GLXGetIntegerv
        replyScratch(dGLGetIntegerv(instance, tag, word(8), &count), count, 4, request, length,
                     client, minor);
        break;
    case 118: // GLXGetLightfv
        replyScratch(dGLGetLightfv(instance, tag, word(8), word(12), &count), count, 4, request,
                     length, client, minor);
        break;
    case 119: // GLXGetLightiv
        replyScratch(dGLGetLightiv(instance, tag, word(8), word(12), &count), count, 4, request,
                     length, client, minor);
        break;
    case 120: // GLXGetMapdv
        replyScratch(dGLGetMapdv(instance, tag, word(8), word(12), &count), count, 8, request,
                     length, client, minor);
        break;
    case 121: // GLXGetMapfv
        replyScratch(dGLGetMapfv(instance, tag, word(8), word(12), &count), count, 4, request,
                     length, client, minor);
        break;
    case 122: // GLXGetMapiv
        replyScratch(dGLGetMapiv(instance, tag, word(8), word(12), &count), count, 4, request,
                     length, client, minor);
        break;
    case 123: // GLXGetMaterialfv
        replyScratch(dGLGetMaterialfv(instance, tag, word(8), word(12), &count), count, 4, request,
                     length, client, minor);
        break;
    case 124: // GLXGetMaterialiv
        replyScratch(dGLGetMaterialiv(instance, tag, word(8), word(12), &count), count, 4, request,
                     length, client, minor);
        break;
    case 125: // GLXGetPixelMapfv
        replyScratch(dGLGetPixelMapfv(instance, tag, word(8), &count), count, 4, request, length,
                     client, minor);
        break;
    case 126: // GLXGetPixelMapuiv
        replyScratch(dGLGetPixelMapuiv(instance, tag, word(8), &count), count, 4, request, length,
                     client, minor);
        break;
    case 127: // GLXGetPixelMapusv
        replyScratch(dGLGetPixelMapusv(instance, tag, word(8), &count), count, 2, request, length,
                     client, minor);
        break;
    case 128: // GLXGetPolygonStipple
        if (const uint8_t *stipple = dGLGetPolygonStipple(instance, tag, request[8]))
            glxiReplyFields(NULL, 0, stipple, 128, client, minor);
        else
            glxiSendError(BadAlloc, 0, request, length);
        break;
    case 130: // GLXGetTexEnvfv
        replyScratch(dGLGetTexEnvfv(instance, tag, word(8), word(12), &count), count, 4, request,
                     length, client, minor);
        break;
    case 131: // GLXGetTexEnviv
        replyScratch(dGLGetTexEnviv(instance, tag, word(8), word(12), &count), count, 4, request,
                     length, client, minor);
        break;
    case 132: // GLXGetTexGendv
        replyScratch(dGLGetTexGendv(instance, tag, word(8), word(12), &count), count, 8, request,
                     length, client, minor);
        break;
    case 133: // GLXGetTexGenfv
        replyScratch(dGLGetTexGenfv(instance, tag, word(8), word(12), &count), count, 4, request,
                     length, client, minor);
        break;
    case 134: // GLXGetTexGeniv
        replyScratch(dGLGetTexGeniv(instance, tag, word(8), word(12), &count), count, 4, request,
                     length, client, minor);
        break;
    case 135: { // GLXGetTexImage
        GLint width = 0, height = 0, depth = 0, internalFormat = 0;
        uint32_t size = 0;
        const uint8_t *image =
            dGLGetTexImage(instance, tag, word(8), (GLint)word(12), word(16), word(20), request[24],
                           &width, &height, &depth, &internalFormat, &size);
        if (!image && size) {
            glxiSendError(BadAlloc, 0, request, length);
            break;
        }
        const uint32_t fields[] = {0, 0, (uint32_t)width, (uint32_t)height, (uint32_t)depth};
        glxiReplyFields(fields, 5, image, size, client, minor);
        break;
    }
    case 136: // GLXGetTexParameterfv
        replyScratch(dGLGetTexParameterfv(instance, tag, word(8), word(12), &count), count, 4,
                     request, length, client, minor);
        break;
    case 137: // GLXGetTexParameteriv
        replyScratch(dGLGetTexParameteriv(instance, tag, word(8), word(12), &count), count, 4,
                     request, length, client, minor);
        break;
    case 138: { // GLXGetTexLevelParameterfv
        float value =
            (float)dGLGetTexLevelParameteriv(instance, tag, word(8), (GLint)word(12), word(16));
        glxiReplyValues(&value, 1, 4, client, minor);
        break;
    }
    case 139: { // GLXGetTexLevelParameteriv
        GLint value = dGLGetTexLevelParameteriv(instance, tag, word(8), (GLint)word(12), word(16));
        glxiReplyValues(&value, 1, 4, client, minor);
        break;
    }
    case 140: // GLXIsEnabled
        glxiReplyResult(dGLIsEnabled(instance, tag, word(8)), client, minor);
        break;
    case 141: // GLXIsList
        glxiReplyResult(dGLIsList(instance, tag, word(8)), client, minor);
        break;
    case 142: // GLXFlush
        dGLFlush(instance, tag);
        break;
    case 143: { // GLXAreTexturesResident: the overall answer, a byte per name
        uint8_t result = 0;
        const uint8_t *residences =
            dGLAreTexturesResident(instance, tag, request + 12, word(8), &result);
        if (!residences)
            glxiSendError(BadAlloc, 0, request, length);
        else
            glxiReplyValuesWithResult(result, residences, word(8), 1, client, minor);
        break;
    }
    case 144: // GLXDeleteTextures
        dGLDeleteTextures(instance, tag, request + 12, (GLsizei)word(8));
        break;
    case 145: { // GLXGenTextures
        auto n = (GLsizei)word(8);
        if (n > 0 && uint32_t(n) > dglCountLimit) {
            glxiSendError(BadValue, uint32_t(n), request, length);
            break;
        }
        const uint8_t *names = n > 0 ? dGLGenTextures(instance, tag, n) : NULL;
        if (n > 0 && !names)
            glxiSendError(BadAlloc, 0, request, length);
        else
            glxiReplyValuesWithResult(0, names, n > 0 ? (uint32_t)n : 0, 4, client, minor);
        break;
    }
    case 146: // GLXIsTexture
        glxiReplyResult(dGLIsTexture(instance, tag, word(8)), client, minor);
        break;
    case 147: { // GLXGetColorTable
        GLint width = 0;
        uint32_t size = 0;
        const uint8_t *image = dGLGetColorTable(instance, tag, word(8), word(12), word(16),
                                                request[20], &width, &size);
        const uint32_t fields[] = {0, 0, (uint32_t)width};
        glxiReplyFields(fields, 3, image, image ? size : 0, client, minor);
        break;
    }
    case 150:   // GLXGetConvolutionFilter
    case 153: { // GLXGetSeparableFilter
        GLint width = 0, height = 0;
        uint32_t size = 0;
        const uint8_t *image =
            minor == 150 ? dGLGetConvolutionFilter(instance, tag, word(8), word(12), word(16),
                                                   request[20], &width, &height, &size)
                         : dGLGetSeparableFilter(instance, tag, word(8), word(12), word(16),
                                                 request[20], &width, &height, &size);
        const uint32_t fields[] = {0, 0, (uint32_t)width, (uint32_t)height};
        glxiReplyFields(fields, 4, image, image ? size : 0, client, minor);
        break;
    }
    case 154: { // GLXGetHistogram
        GLint width = 0;
        uint32_t size = 0;
        const uint8_t *image = dGLGetHistogram(instance, tag, word(8), request[21], word(12),
                                               word(16), request[20], &width, &size);
        const uint32_t fields[] = {0, 0, (uint32_t)width};
        glxiReplyFields(fields, 3, image, image ? size : 0, client, minor);
        break;
    }
    case 157: { // GLXGetMinmax
        uint32_t size = 0;
        const uint8_t *image = dGLGetMinmax(instance, tag, word(8), request[21], word(12), word(16),
                                            request[20], &size);
        glxiReplyFields(NULL, 0, image, image ? size : 0, client, minor);
        break;
    }
    case 148:   // GLXGetColorTableParameterfv
    case 149:   // GLXGetColorTableParameteriv
    case 151:   // GLXGetConvolutionParameterfv
    case 152:   // GLXGetConvolutionParameteriv
    case 155:   // GLXGetHistogramParameterfv
    case 156:   // GLXGetHistogramParameteriv
    case 158:   // GLXGetMinmaxParameterfv
    case 159: { // GLXGetMinmaxParameteriv
        using Query = const uint8_t *(*)(DglInstance *, uint32_t, GLenum, GLenum, uint32_t *);
        static const Query queries[] = {
            dGLGetColorTableParameterfv,
            dGLGetColorTableParameteriv,
            NULL,
            dGLGetConvolutionParameterfv,
            dGLGetConvolutionParameteriv,
            NULL,
            NULL,
            dGLGetHistogramParameterfv,
            dGLGetHistogramParameteriv,
            NULL,
            dGLGetMinmaxParameterfv,
            dGLGetMinmaxParameteriv,
        };
        replyScratch(queries[minor - 148](instance, tag, word(8), word(12), &count), count, 4,
                     request, length, client, minor);
        break;
    }
    default: return false;
    }
    return true;
}

void runSingleHeld(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t length)
{
    runSingle(instance, tag, request, length);
}

// GLXDeleteBuffers on the library; the shadows forget the names when the job
// ends on the main thread, read from the request, which lives until then.
void runDeleteBuffers(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t)
{
    uint32_t n = xcoreCard32(request + 8);
    dGLDeleteBuffers(instance, tag, (GLsizei)n, request + 12);
    dGLAtJobEnd([own = xcoreCard32(request + 4), n, names = request + 12] {
        glxShadowDeleteBuffers(own, n, names);
    });
}

} // namespace

bool glxSingleOnLibrary(const ExtRequestRow *row, uint8_t *request, uint32_t length,
                        MetaScreen *screen)
{
    Head *direct = dGLDirectHead(screen);
    if (!direct)
        return false;
    DglInstance *instance = direct->dglInstance;
    uint32_t tag = glxTagServerTag(xcoreCard32(request + 4));
    // The object singles after 159 hand themselves over.
    if (row->minor < 160 && dGLSingleDetachable(row->minor) &&
        dGLDetachRequest(instance, tag, request, length, runSingleHeld))
        return true;
    if (runSingle(instance, tag, request, length) ||
        glxSingleObjectsOnLibrary(row, request, length, direct))
        return true;
    // The library serves no other single: a client gets what a server
    // without the request answers.
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: %s not served on a direct Head for %s", row->name,
                      scrClientName(currentClient)));
    xprotoSendError(BadRequest, 0, request, length, NULL);
    return true;
}

void glxSingle(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    tapBeforeTag(row, request, length);
    MetaScreen *screen = checkTag(row, request, length);
    if (screen && !glxSingleOnLibrary(row, request, length, screen))
        forward(request, length);
}

void glxSingleRenderMode(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    tapBeforeTag(row, request, length);
    if (!checkTag(row, request, length))
        return;
    uint32_t tag = xcoreCard32(request + 4);
    if (!glxTagContext(tag)) {
        xprotoSendExtensionError(GLXBadContextTag, tag, request, length, NULL);
        return;
    }
    if (!glxSingleOnLibrary(row, request, length, glxTagScreen(tag)))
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

void glxSingleNameList(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!checkNameList(request, length))
        return;
    glxSingle(row, request, length);
}

void glxSingleNamed(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    // The library reads the name up to its NUL, which must come before the
    // request ends.
    if (!memchr(request + 12, 0, length - 12)) {
        xcoreRefuseLength(request, length);
        return;
    }
    glxSingle(row, request, length);
}

void glxSingleDeleteTextures(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!checkNameList(request, length))
        return;
    tapBeforeTag(row, request, length);
    MetaScreen *screen = checkTag(row, request, length);
    if (!screen || glxSingleOnLibrary(row, request, length, screen) || !forward(request, length))
        return;
    GlxShareGroup *group = glxiTagShareGroup(xcoreCard32(request + 4));
    if (!group) {
        logProblem("UNE", __FILE__, __LINE__);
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
    MetaScreen *screen = checkTag(row, request, length);
    if (!screen || glxSingleOnLibrary(row, request, length, screen) || !forward(request, length))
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
    if (!checkNameList(request, length))
        return;
    tapBeforeTag(row, request, length);
    MetaScreen *screen = checkTag(row, request, length);
    if (!screen)
        return;
    uint32_t tag = xcoreCard32(request + 4);
    uint32_t n = xcoreCard32(request + 8);
    if (Head *direct = dGLDirectHead(screen)) {
        // A job on the GL thread where it may go: its request waits in its
        // client's input until the thread is idle, as the shadows' singles.
        DglInstance *instance = direct->dglInstance;
        if (!dGLDetachRequest(instance, glxTagServerTag(tag), request, length, runDeleteBuffers))
            runDeleteBuffers(instance, glxTagServerTag(tag), request, length);
        return;
    }
    if (!forward(request, length))
        return;
    glxShadowDeleteBuffers(tag, n, request + 12);
}

void glxGetErrorReply(uint8_t *reply, uint32_t)
{
    uint32_t error = wireGet32(reply + 8);
    if (!error)
        return;
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat("<= %s in GLXGetError #%u from display %s for %s", gltypeEnumName(error),
                      wireGet16(reply + 2),
                      currentLink && currentLink->realDisplay ? currentLink->realDisplay->name
                                                              : "(NULL)",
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
