// Proxy/screens/xvisualquery.cpp - discovery of the VisualRecords of a real
// screen, with its RENDER picture formats, GLX configurations and GL
// capabilities.
//
// Discovery talks to the real server through Xlib, partly with raw GLX and
// RENDER requests in Xlib's own request buffer (no GL or RENDER client
// library is linked). Everything the server or another of its clients wrote
// (replies, root-window properties) is decoded by the parsers below, which
// check every count against the data that is really there.
#include "Proxy/screens/xvisual.h"

#include <X11/Xlibint.h>
// After Xlibint.h: the GLX layouts use the X protocol's CARD types.
#include <GL/glxproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdbe.h>
#include <X11/extensions/multibuf.h>
#include <X11/extensions/renderproto.h>
#include <cstdlib>
#include <cstring>

#include "Proxy/screens/xdisplay.h"
#include "Xext/glx/negotiate.h"
#include "Xext/glx/indirect/probe.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"
#include "xhelpers/misc.h"

// ---- RENDER picture formats ----

namespace {

uint8_t maskWidth(uint16_t mask)
{
    return uint8_t(__builtin_popcount(mask));
}

void takeFormat(DisplayPictFormat *format, const uint8_t *record)
{
    xPictFormInfo info;
    memcpy(&info, record, sizeof info);
    format->id = info.id;
    format->type = info.type;
    format->depth = info.depth;
    format->colormap = info.colormap;
    format->redShift = uint8_t(info.direct.red);
    format->greenShift = uint8_t(info.direct.green);
    format->blueShift = uint8_t(info.direct.blue);
    format->alphaShift = uint8_t(info.direct.alpha);
    format->redWidth = maskWidth(info.direct.redMask);
    format->greenWidth = maskWidth(info.direct.greenMask);
    format->blueWidth = maskWidth(info.direct.blueMask);
    format->alphaWidth = maskWidth(info.direct.alphaMask);
}

// Appends the visual to its format's list; ids past 999 are dropped.
void addPictVisual(DisplayPictFormat *formats, uint32_t count, const xPictVisual &visual,
                   uint32_t screen)
{
    for (uint32_t i = 0; i < count; i++) {
        if (formats[i].id != visual.format)
            continue;
        formats[i].screen = uint8_t(screen);
        uint32_t n = 0;
        while (formats[i].visuals[n])
            n++;
        if (n < 999 && visual.visual != 0)
            formats[i].visuals[n] = visual.visual;
        return;
    }
}

// Walks the screens' depth lists within size bytes from offset.
void readPictScreens(DisplayPictFormat *formats, uint32_t count, const uint8_t *data, size_t size,
                     size_t offset, uint32_t screenCount)
{
    for (uint32_t s = 0; s < screenCount && size - offset >= sz_xPictScreen; s++) {
        xPictScreen screen;
        memcpy(&screen, data + offset, sizeof screen);
        offset += sz_xPictScreen;
        for (uint32_t d = 0; d < screen.nDepth && size - offset >= sz_xPictDepth; d++) {
            xPictDepth depth;
            memcpy(&depth, data + offset, sizeof depth);
            offset += sz_xPictDepth;
            for (uint32_t v = 0; v < depth.nPictVisuals; v++) {
                if (size - offset < sz_xPictVisual)
                    return;
                xPictVisual visual;
                memcpy(&visual, data + offset, sizeof visual);
                offset += sz_xPictVisual;
                addPictVisual(formats, count, visual, s);
            }
        }
    }
}

} // namespace

DisplayPictFormat *visParsePictFormats(const uint8_t *data, size_t size, uint32_t formatCount,
                                       uint32_t screenCount, uint32_t *count)
{
    *count = 0;
    if (formatCount > size / sz_xPictFormInfo)
        formatCount = uint32_t(size / sz_xPictFormInfo);
    auto *formats = static_cast<DisplayPictFormat *>(
        memCalloc(formatCount ? formatCount : 1, sizeof(DisplayPictFormat)));
    if (!formats)
        return NULL;
    for (uint32_t i = 0; i < formatCount; i++)
        takeFormat(&formats[i], data + size_t(i) * sz_xPictFormInfo);
    readPictScreens(formats, formatCount, data, size, size_t(formatCount) * sz_xPictFormInfo,
                    screenCount);
    *count = formatCount;
    return formats;
}

void visFreeRenderFormats(DisplayPictFormat *formats)
{
    free(formats);
}

// ---- Raw requests through Xlib (Xlib's request macros name the Display "dpy") ----

namespace {

// Reads the rest of a reply: words 32-bit units. NULL when there is
// nothing or it cannot be allocated; it is then skipped.
uint32_t *readReplyData(Display *dpy, uint32_t words)
{
    if (words == 0)
        return NULL;
    auto *data = static_cast<uint32_t *>(memAlloc(size_t(words) * 4));
    if (!data) {
        logOutOfMemory(__FILE__, __LINE__);
        _XEatDataWords(dpy, words);
        return NULL;
    }
    _XRead(dpy, reinterpret_cast<char *>(data), long(words) * 4);
    return data;
}

struct RenderVersionWait {
    unsigned long sequence;
    bool replied;
    bool failed;
    int major;
    int minor;
};

// Catches the QueryVersion reply that goes ahead of QueryPictFormats.
Bool catchRenderVersion(Display *dpy, xReply *rep, char *buf, int len, XPointer data)
{
    auto *wait = reinterpret_cast<RenderVersionWait *>(data);
    if (X_DPY_GET_LAST_REQUEST_READ(dpy) != wait->sequence)
        return False;
    if (rep->generic.type == X_Error) {
        wait->failed = true;
        return False;
    }
    xRenderQueryVersionReply replyBuffer;
    auto *reply = reinterpret_cast<xRenderQueryVersionReply *>(
        _XGetAsyncReply(dpy, reinterpret_cast<char *>(&replyBuffer), rep, buf, len,
                        (SIZEOF(xRenderQueryVersionReply) - SIZEOF(xReply)) >> 2, True));
    wait->major = int(reply->majorVersion);
    wait->minor = int(reply->minorVersion);
    wait->replied = true;
    return True;
}

void sendRenderQueryVersion(Display *dpy, int major, RenderVersionWait *wait)
{
    xRenderQueryVersionReq *req;
    GetReq(RenderQueryVersion, req);
    req->reqType = CARD8(major);
    req->renderReqType = X_RenderQueryVersion;
    req->majorVersion = 0;
    req->minorVersion = 11;
    wait->sequence = X_DPY_GET_REQUEST(dpy);
}

// QueryPictFormats' reply data; NULL without a reply.
uint32_t *queryPictFormats(Display *dpy, int major, xRenderQueryPictFormatsReply *rep)
{
    xRenderQueryPictFormatsReq *req;
    GetReq(RenderQueryPictFormats, req);
    req->reqType = CARD8(major);
    req->renderReqType = X_RenderQueryPictFormats;
    if (!_XReply(dpy, reinterpret_cast<xReply *>(rep), 0, False))
        return NULL;
    uint32_t *data = readReplyData(dpy, rep->length);
    return data ? data : static_cast<uint32_t *>(memAlloc(4));
}

} // namespace

DisplayPictFormat *visQueryRenderFormats(Display *dpy, int *major, int *minor, uint32_t *count)
{
    *count = 0;
    XExtCodes *codes = xmiscFindExtension(dpy, "RENDER");
    if (!codes)
        return NULL;
    RenderVersionWait wait{};
    _XAsyncHandler handler;
    xRenderQueryPictFormatsReply rep;
    LockDisplay(dpy);
    sendRenderQueryVersion(dpy, codes->major_opcode, &wait);
    handler.next = dpy->async_handlers;
    handler.handler = catchRenderVersion;
    handler.data = reinterpret_cast<XPointer>(&wait);
    dpy->async_handlers = &handler;
    uint32_t *data = queryPictFormats(dpy, codes->major_opcode, &rep);
    DeqAsyncHandler(dpy, &handler);
    UnlockDisplay(dpy);
    SyncHandle();
    DisplayPictFormat *formats = NULL;
    if (data && wait.replied && !wait.failed) {
        *major = wait.major;
        *minor = wait.minor;
        formats = visParsePictFormats(reinterpret_cast<uint8_t *>(data), size_t(rep.length) * 4,
                                      rep.numFormats, rep.numScreens, count);
    }
    free(data);
    return formats;
}

namespace {

uint16_t glxQueryVersion(Display *dpy, int major)
{
    xGLXQueryVersionReq *req;
    xGLXQueryVersionReply rep;
    LockDisplay(dpy);
    GetReq(GLXQueryVersion, req);
    req->reqType = CARD8(major);
    req->glxCode = X_GLXQueryVersion;
    req->majorVersion = 1;
    req->minorVersion = 4;
    Status ok = _XReply(dpy, reinterpret_cast<xReply *>(&rep), 0, False);
    UnlockDisplay(dpy);
    SyncHandle();
    return ok ? uint16_t(unitVersionCode(rep.majorVersion, rep.minorVersion)) : 0;
}

// A GetVisualConfigs or GetFBConfigs answer: rows of width items.
struct GlxTable {
    uint32_t *data;
    uint32_t rows;
    uint32_t width;
};

// Sends the config request (both have one layout, as do their replies)
// and reads the rows that the reply really holds. False without a reply or
// when the data could not be allocated.
bool glxConfigTable(Display *dpy, int major, int minor, int screen, GlxTable *table)
{
    xGLXGetVisualConfigsReq *req;
    xGLXGetVisualConfigsReply rep;
    *table = GlxTable{};
    LockDisplay(dpy);
    GetReq(GLXGetVisualConfigs, req);
    req->reqType = CARD8(major);
    req->glxCode = CARD8(minor);
    req->screen = CARD32(screen);
    bool ok = _XReply(dpy, reinterpret_cast<xReply *>(&rep), 0, False);
    if (ok) {
        table->data = readReplyData(dpy, rep.length);
        ok = table->data || rep.length == 0;
    }
    UnlockDisplay(dpy);
    SyncHandle();
    if (!ok)
        return false;
    // GetFBConfigs counts attribute pairs, GetVisualConfigs items.
    uint64_t width = minor == X_GLXGetFBConfigs ? uint64_t(rep.numProps) * 2 : rep.numProps;
    uint64_t fit = width ? rep.length / width : 0;
    table->width = uint32_t(width);
    table->rows = uint32_t(rep.numVisuals < fit ? rep.numVisuals : fit);
    return true;
}

void queryGlx(Display *dpy, int screen, VisualRecord *visuals, uint32_t count)
{
    XExtCodes *codes = xmiscFindExtension(dpy, "GLX");
    if (!codes)
        return;
    uint16_t version = glxQueryVersion(dpy, codes->major_opcode);
    GlxTable configs, fbConfigs{};
    if (!version ||
        !glxConfigTable(dpy, codes->major_opcode, X_GLXGetVisualConfigs, screen, &configs))
        return;
    // GLX 1.3 and later.
    if (version >= unitVersionCode(1, 3) &&
        !glxConfigTable(dpy, codes->major_opcode, X_GLXGetFBConfigs, screen, &fbConfigs)) {
        free(configs.data);
        return;
    }
    visApplyGlxReplies(visuals, count, version, configs.data, configs.rows, configs.width,
                       fbConfigs.data, fbConfigs.rows, fbConfigs.width / 2);
    free(configs.data);
    free(fbConfigs.data);
}

} // namespace

// ---- GL capability probe ----

namespace {

// What the proxy tells a display its GLX clients may use: the display
// answers GL_EXTENSIONS with the part of its own list that this names.
constexpr char proxyGlExtensions[] =
    "GL_ARB_depth_texture GL_ARB_fragment_program GL_ARB_imaging GL_ARB_multisample "
    "GL_ARB_multitexture GL_ARB_point_parameters GL_ARB_shadow GL_ARB_shader_objects "
    "GL_ARB_texture_border_clamp GL_ARB_texture_cube_map GL_ARB_texture_env_add "
    "GL_ARB_texture_env_combine GL_ARB_texture_env_dot3 GL_ARB_texture_mirrored_repeat "
    "GL_ARB_texture_non_power_of_two GL_ARB_texture_rectangle GL_ARB_transpose_matrix "
    "GL_ARB_vertex_program GL_ARB_window_pos GL_EXT_abgr GL_EXT_bgra GL_EXT_blend_color "
    "GL_EXT_blend_func_separate GL_EXT_blend_minmax GL_EXT_blend_subtract "
    "GL_EXT_draw_range_elements GL_EXT_fog_coord GL_EXT_framebuffer_object "
    "GL_EXT_multi_draw_arrays GL_EXT_packed_pixels GL_EXT_polygon_offset "
    "GL_EXT_rescale_normal GL_EXT_secondary_color GL_EXT_separate_specular_color "
    "GL_EXT_stencil_wrap GL_EXT_texture GL_EXT_texture3D GL_EXT_texture_cube_map "
    "GL_EXT_texture_edge_clamp GL_EXT_texture_env_add GL_EXT_texture_env_combine "
    "GL_EXT_texture_lod_bias GL_EXT_texture_object GL_EXT_vertex_array "
    "GL_NV_texture_rectangle GL_SGIS_generate_mipmap GL_SGIS_texture_edge_clamp "
    "GL_SGIS_texture_lod";

constexpr uint32_t glVersionName = 0x1F02, glExtensionsName = 0x1F03, glVendorName = 0x1F00,
                   glRendererName = 0x1F01, glShadingLanguageName = 0x8B8C;
constexpr uint32_t glMaxViewportDims = 0x0D3A, glMaxClipPlanes = 0x0D32, glMaxLights = 0x0D31,
                   glMaxTextureSize = 0x0D33, glMaxTextureUnits = 0x84E2, glMaxDrawBuffers = 0x8824,
                   glMaxColorAttachments = 0x8CDF;
constexpr uint8_t singleGetIntegerv = 117, singleGetString = 129;

// One reply of the probe: its 32 bytes and the data behind them.
struct ProbeReply {
    uint8_t header[32];
    uint32_t *data;
    uint32_t words;
};

// Waits for the reply of the request just queued and reads its data; false
// without a reply. Called with the display locked.
bool takeReply(Display *dpy, ProbeReply *reply)
{
    *reply = ProbeReply{};
    if (!_XReply(dpy, reinterpret_cast<xReply *>(reply->header), 0, False))
        return false;
    reply->words = reinterpret_cast<xGenericReply *>(reply->header)->length;
    reply->data = readReplyData(dpy, reply->words);
    if (!reply->data)
        reply->words = 0;
    return true;
}

// The whole reply as one run of bytes for the parsers.
const char *probeString(const ProbeReply &reply, char *out, size_t outSize)
{
    uint8_t buffer[32 + 4 * 2048];
    size_t bytes = 4 * size_t(reply.words);
    if (bytes > sizeof buffer - 32)
        bytes = sizeof buffer - 32;
    memcpy(buffer, reply.header, 32);
    if (bytes)
        memcpy(buffer + 32, reply.data, bytes);
    glxProbeReplyString(buffer, 32 + bytes, out, outSize);
    return out;
}

void freeReply(ProbeReply *reply)
{
    free(reply->data);
    reply->data = NULL;
}

// A GLX single request of one 32-bit argument on the tag; its reply.
bool single(Display *dpy, int major, uint8_t opcode, uint32_t tag, uint32_t argument,
            ProbeReply *reply)
{
    LockDisplay(dpy);
    // glxproto.h names no opcode for single requests, which GetReqExtra needs.
    auto *req = static_cast<xGLXSingleReq *>(_XGetRequest(dpy, CARD8(major), sz_xGLXSingleReq + 4));
    req->reqType = CARD8(major);
    req->glxCode = opcode;
    req->contextTag = tag;
    uint32_t *word = reinterpret_cast<uint32_t *>(req + 1);
    *word = argument;
    bool ok = takeReply(dpy, reply);
    UnlockDisplay(dpy);
    SyncHandle();
    return ok;
}

bool getString(Display *dpy, int major, uint32_t tag, uint32_t name, char *out, size_t size)
{
    ProbeReply reply;
    if (!single(dpy, major, singleGetString, tag, name, &reply))
        return false;
    probeString(reply, out, size);
    freeReply(&reply);
    return true;
}

// Up to count integers of GetIntegerv; the number the reply held, -1
// without a reply.
int getIntegers(Display *dpy, int major, uint32_t tag, uint32_t name, int32_t *out, uint32_t count)
{
    ProbeReply reply;
    if (!single(dpy, major, singleGetIntegerv, tag, name, &reply))
        return -1;
    uint8_t buffer[32 + 16];
    size_t bytes = 4 * size_t(reply.words) < 16 ? 4 * size_t(reply.words) : 16;
    memcpy(buffer, reply.header, 32);
    if (bytes)
        memcpy(buffer + 32, reply.data, bytes);
    freeReply(&reply);
    return int(glxProbeReplyIntegers(buffer, 32 + bytes, out, count));
}

void clientInfo(Display *dpy, int major)
{
    xGLXClientInfoReq *req;
    uint32_t size = sizeof proxyGlExtensions;
    LockDisplay(dpy);
    GetReq(GLXClientInfo, req);
    req->reqType = CARD8(major);
    req->glxCode = X_GLXClientInfo;
    req->major = 1;
    req->minor = 4;
    req->numbytes = size;
    req->length = CARD16(req->length + ((size + 3) >> 2));
    Data(dpy, proxyGlExtensions, long(size));
    UnlockDisplay(dpy);
    SyncHandle();
}

// GLX_EXTENSIONS by QueryServerString, else QueryExtensionsString.
void glxExtensions(Display *dpy, int major, int screen, GlFeatures *features)
{
    ProbeReply reply;
    char *list = features->glxExtensionList;
    LockDisplay(dpy);
    xGLXQueryServerStringReq *req;
    GetReq(GLXQueryServerString, req);
    req->reqType = CARD8(major);
    req->glxCode = X_GLXQueryServerString;
    req->screen = CARD32(screen);
    req->name = 3;
    if (takeReply(dpy, &reply)) {
        probeString(reply, list, glfeatGlxExtensionsSize);
        freeReply(&reply);
    }
    if (!*list) {
        xGLXQueryExtensionsStringReq *ext;
        GetReq(GLXQueryExtensionsString, ext);
        ext->reqType = CARD8(major);
        ext->glxCode = X_GLXQueryExtensionsString;
        ext->screen = CARD32(screen);
        if (takeReply(dpy, &reply)) {
            probeString(reply, list, glfeatGlxExtensionsSize);
            freeReply(&reply);
        }
    }
    UnlockDisplay(dpy);
    SyncHandle();
}

// MakeCurrent's context tag; 0 without a reply (a release answers 0 too,
// so the caller asks ok).
uint32_t makeCurrent(Display *dpy, int major, uint32_t drawable, uint32_t context, uint32_t oldTag,
                     bool *ok)
{
    xGLXMakeCurrentReq *req;
    xGLXMakeCurrentReply rep;
    LockDisplay(dpy);
    GetReq(GLXMakeCurrent, req);
    req->reqType = CARD8(major);
    req->glxCode = X_GLXMakeCurrent;
    req->drawable = drawable;
    req->context = context;
    req->oldContextTag = oldTag;
    *ok = _XReply(dpy, reinterpret_cast<xReply *>(&rep), 0, False);
    UnlockDisplay(dpy);
    SyncHandle();
    return *ok ? rep.contextTag : 0;
}

void contextRequest(Display *dpy, int major, uint8_t minor, uint32_t context,
                    const VisualRecord *visual, int screen)
{
    LockDisplay(dpy);
    if (minor == X_GLXCreateContext) {
        xGLXCreateContextReq *req;
        GetReq(GLXCreateContext, req);
        req->reqType = CARD8(major);
        req->glxCode = X_GLXCreateContext;
        req->context = context;
        req->visual = visual->visualId;
        req->screen = CARD32(screen);
        req->shareList = 0;
        req->isDirect = 0;
    } else {
        xGLXDestroyContextReq *req;
        GetReq(GLXDestroyContext, req);
        req->reqType = CARD8(major);
        req->glxCode = X_GLXDestroyContext;
        req->context = context;
    }
    UnlockDisplay(dpy);
    SyncHandle();
}

// The GL queries on the probe's tag; false when one that must answer did not.
bool queryGl(Display *dpy, int major, uint32_t tag, GlFeatures *f)
{
    // A reply of fewer values leaves the defaults.
    int32_t values[2] = {f->maxViewportWidth, f->maxViewportHeight};
    if (!getString(dpy, major, tag, glVersionName, f->version, sizeof f->version) ||
        !getString(dpy, major, tag, glExtensionsName, f->glExtensionList,
                   sizeof f->glExtensionList))
        return false;
    if (getIntegers(dpy, major, tag, glMaxViewportDims, values, 2) < 0)
        return false;
    f->maxViewportWidth = values[0];
    f->maxViewportHeight = values[1];
    if (getIntegers(dpy, major, tag, glMaxClipPlanes, &f->clipPlanes, 1) < 0 ||
        getIntegers(dpy, major, tag, glMaxLights, &f->lights, 1) < 0 ||
        getIntegers(dpy, major, tag, glMaxTextureSize, &f->maxTextureWidth, 1) < 0)
        return false;
    f->maxTextureHeight = f->maxTextureWidth;
    if (getIntegers(dpy, major, tag, glMaxTextureUnits, values, 1) > 0 && values[0] <= 127)
        f->textureUnits = values[0];
    if (!getString(dpy, major, tag, glVendorName, f->vendor, sizeof f->vendor) ||
        !getString(dpy, major, tag, glRendererName, f->renderer, sizeof f->renderer))
        return false;
    if (atof(f->version) < 2)
        return true;
    if (getIntegers(dpy, major, tag, glMaxDrawBuffers, &f->drawBuffers, 1) < 0)
        logProblem("UNE", __FILE__, __LINE__);
    if (getIntegers(dpy, major, tag, glMaxColorAttachments, &f->colorAttachments, 1) < 0)
        logProblem("UNE", __FILE__, __LINE__);
    return getString(dpy, major, tag, glShadingLanguageName, f->shadingLanguageVersion,
                     sizeof f->shadingLanguageVersion);
}

// The probe context, colormap and window of the visual; the GL queries
// through them; all three destroyed again, also when the probe fails.
int probeContext(Display *dpy, int major, int screen, const VisualRecord *visual,
                 GlFeatures *features)
{
    Window root = RootWindow(dpy, screen);
    uint32_t context = uint32_t(XAllocID(dpy));
    contextRequest(dpy, major, X_GLXCreateContext, context, visual, screen);
    Colormap colormap =
        XCreateColormap(dpy, root, visStaticVisualById(visual->visualId), AllocNone);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.colormap = colormap;
    Window window =
        XCreateWindow(dpy, root, 0, 0, 1, 1, 0, visual->depth, InputOutput,
                      visStaticVisualById(visual->visualId),
                      CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWColormap, &attributes);
    bool ok = false;
    uint32_t tag = makeCurrent(dpy, major, uint32_t(window), context, 0, &ok);
    int result = ok && queryGl(dpy, major, tag, features) ? 1 : 0;
    if (ok)
        makeCurrent(dpy, major, 0, 0, tag, &ok);
    result = result && ok;
    contextRequest(dpy, major, X_GLXDestroyContext, context, visual, screen);
    XDestroyWindow(dpy, window);
    XFreeColormap(dpy, colormap);
    XFlush(dpy);
    return result;
}

} // namespace

int visQueryGlx(Display *dpy, int screen, GlFeatures *features)
{
    glfeatSetDefaults(features);
    XExtCodes *codes = xmiscFindExtension(dpy, "GLX");
    if (!codes)
        return 0;
    int major = codes->major_opcode;
    uint16_t version = glxQueryVersion(dpy, major);
    if (!version)
        return 0;
    features->glxVersion = version;
    if (version < unitVersionCode(1, 1))
        return 1;
    clientInfo(dpy, major);
    glxExtensions(dpy, major, screen, features);
    VisualRecord *visuals = NULL;
    uint32_t count = 0;
    if (const char *message = visQueryScreen(dpy, screen, &visuals, &count)) {
        logProblem(message, __FILE__, __LINE__);
        return 1;
    }
    const VisualRecord *last = NULL;
    for (uint32_t i = 0; i < count; i++)
        if (visuals[i].glxVersion)
            last = &visuals[i];
    int result = last ? probeContext(dpy, major, screen, last, features) : 1;
    visFreeList(visuals, count);
    glfeatDeriveTextureLevels(features);
    return result;
}

// ---- Discovery ----

namespace {

void takeXlibVisual(VisualRecord *v, const XVisualInfo &info, VisualID defaultVisual)
{
    *v = VisualRecord{};
    v->visualId = uint32_t(info.visualid);
    v->depth = uint8_t(info.depth);
    v->visualClass = uint8_t(info.c_class);
    v->colormapSize = uint16_t(info.colormap_size);
    v->bitsPerRgb = uint8_t(info.bits_per_rgb);
    v->screen = uint8_t(info.screen);
    visSetChannelMasks(v, uint32_t(info.red_mask), uint32_t(info.green_mask),
                       uint32_t(info.blue_mask));
    v->isDefault = info.visualid == defaultVisual;
    v->mbufMonoBuffers = -1;
    v->mbufStereoBuffers = -1;
}

// The root property's items, each widened to 32 bits; NULL when it is
// absent or empty (and after a logged problem).
uint32_t *rootPropertyItems(Display *display, Window root, const char *name, uint32_t *count,
                            int *format)
{
    *count = 0;
    Atom atom = XInternAtom(display, name, True);
    unsigned char *data = NULL;
    unsigned long n = 0;
    uint32_t type = None;
    if (atom == None ||
        dispGetProperty(display, uint32_t(root), uint32_t(atom), &data, &n, &type, format) != NULL)
        return NULL;
    uint32_t *items = NULL;
    if (type != None && n > 0 && n <= UINT32_MAX) {
        items = static_cast<uint32_t *>(memAlloc(n * 4));
        if (!items)
            logOutOfMemory(__FILE__, __LINE__);
        for (unsigned long i = 0; items && i < n; i++)
            items[i] = *format == 8    ? data[i]
                       : *format == 16 ? reinterpret_cast<unsigned short *>(data)[i]
                                       : uint32_t(reinterpret_cast<unsigned long *>(data)[i]);
        *count = items ? uint32_t(n) : 0;
    }
    XFree(data);
    return items;
}

void readRootProperties(Display *display, Window root, VisualRecord *visuals, uint32_t count)
{
    uint32_t n;
    int format = 0;
    uint32_t *items = rootPropertyItems(display, root, "SERVER_OVERLAY_VISUALS", &n, &format);
    visParseOverlay(visuals, count, items, n, format);
    free(items);
    items = rootPropertyItems(display, root, "XDCCC_LINEAR_RGB_MATRICES", &n, &format);
    for (uint32_t i = 0; items && n == 18 && format == 32 && i < count; i++) {
        memcpy(visuals[i].colorMatrices, items, sizeof visuals[i].colorMatrices);
        visuals[i].colorMatricesPresent = 1;
    }
    free(items);
    items = rootPropertyItems(display, root, "XDCCC_LINEAR_RGB_CORRECTION", &n, &format);
    visParseCorrection(visuals, count, items, n, format);
    free(items);
}

void queryDoubleBuffer(Display *display, Window root, VisualRecord *visuals, uint32_t count)
{
    int major, minor, screens = 1;
    Drawable drawable = root;
    if (!dispQueryDbe(display, &major, &minor))
        return;
    XdbeScreenVisualInfo *info = XdbeGetVisualInfo(display, &drawable, &screens);
    if (!info)
        return;
    for (int i = 0; i < info->count; i++) {
        VisualRecord *v = visFindById(visuals, count, uint32_t(info->visinfo[i].visual));
        if (v) {
            v->doubleBuffer = 1;
            v->doubleBufferLevel = uint8_t(info->visinfo[i].perflevel);
        }
    }
    XdbeFreeVisualInfo(info);
}

void queryMultiBuffering(Display *display, Window root, VisualRecord *visuals, uint32_t count)
{
    int monoCount = 0, stereoCount = 0;
    XmbufBufferInfo *mono = NULL, *stereo = NULL;
    if (!xmiscFindExtension(display, "Multi-Buffering") ||
        !XmbufGetScreenInfo(display, root, &monoCount, &mono, &stereoCount, &stereo))
        return;
    for (int i = 0; mono && i < monoCount; i++) {
        VisualRecord *v = visFindById(visuals, count, uint32_t(mono[i].visualid));
        if (v)
            v->mbufMonoBuffers = mono[i].max_buffers;
    }
    for (int i = 0; stereo && i < stereoCount; i++) {
        VisualRecord *v = visFindById(visuals, count, uint32_t(stereo[i].visualid));
        if (v)
            v->mbufStereoBuffers = stereo[i].max_buffers;
    }
    if (mono)
        XFree(mono);
    if (stereo)
        XFree(stereo);
}

void bindRenderFormats(Display *display, VisualRecord *visuals, uint32_t count)
{
    int major = 0, minor = 0;
    uint32_t formatCount = 0;
    DisplayPictFormat *formats = visQueryRenderFormats(display, &major, &minor, &formatCount);
    for (uint32_t f = 0; f < formatCount; f++) {
        if (formats[f].type != 1)
            continue;
        for (const uint32_t *id = formats[f].visuals; *id; id++) {
            VisualRecord *v = visFindById(visuals, count, *id);
            if (v) {
                v->renderFormat = formats[f].id;
                v->renderAlphaBits = formats[f].alphaWidth;
            }
        }
    }
    visFreeRenderFormats(formats);
}

} // namespace

const char *visQueryScreen(Display *display, int screen, VisualRecord **visuals, uint32_t *count)
{
    *visuals = NULL;
    *count = 0;
    XVisualInfo wanted{};
    wanted.screen = screen;
    int n = 0;
    XVisualInfo *infos = XGetVisualInfo(display, VisualScreenMask, &wanted, &n);
    if (!infos || n <= 0) {
        if (infos)
            XFree(infos);
        return msgFormat("No visuals found at %s, screen %d", xmiscShortDisplayName(display),
                         screen);
    }
    auto *list = static_cast<VisualRecord *>(memCalloc(size_t(n), sizeof(VisualRecord)));
    if (!list) {
        XFree(infos);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    VisualID defaultVisual = XVisualIDFromVisual(DefaultVisual(display, screen));
    for (int i = 0; i < n; i++)
        takeXlibVisual(&list[i], infos[i], defaultVisual);
    XFree(infos);
    Window root = RootWindow(display, screen);
    readRootProperties(display, root, list, uint32_t(n));
    queryDoubleBuffer(display, root, list, uint32_t(n));
    queryMultiBuffering(display, root, list, uint32_t(n));
    queryGlx(display, screen, list, uint32_t(n));
    bindRenderFormats(display, list, uint32_t(n));
    *visuals = list;
    *count = uint32_t(n);
    return NULL;
}
