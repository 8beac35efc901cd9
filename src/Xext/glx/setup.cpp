// Xext/glx/setup.cpp - GLX set-up: every Head's screen probed (through the
// proxy's own GL library where the Head renders directly, else through the
// display's indirect GLX) and negotiated into its MetaScreen, the extension registered
// with the request rows its negotiated version allows, the two events and
// fourteen errors, and the edits of the advertised extension lists.
//
// Rows of requests whose own handling is not built yet forward the request
// as it came, their fixed parts swapped by the row for a client of the other
// byte order; so does the display's reply. Those handlers replace the rows'
// NULL steps as they come.
#include "Xext/glx/setup.h"

#include "Proxy/screens/realdisplay.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/glx/config.h"
#include "Xext/glx/contexts.h"
#include "Xext/glx/drawables.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/lists.h"
#include "Xext/glx/negotiate.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/render.h"
#include "Xext/glx/singles.h"
#include "Xext/glx/vendor.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

GlxProbe *glxProbe = visQueryGlx;

namespace {

constexpr ExtLength exact(uint32_t bytes)
{
    return {extExact, bytes};
}

constexpr ExtLength atLeast(uint32_t bytes)
{
    return {extAtLeast, bytes};
}

// A request row and the lowest negotiated GLX version that registers it
// (0: every version).
struct GlxRow {
    uint16_t gate;
    ExtRequestRow row;
};

const GlxRow glxRows[] = {
    {0, {1, "GLXRender", "bbsiH7", atLeast(8), extTapGraphics, glxRender, NULL, NULL}},
    {0, {2, "GLXRenderLarge", "bbsissi", atLeast(16), extTapGraphics, glxRenderLarge, NULL,
         NULL}},
    {0, {3, "GLXCreateContext", "bbsiiiib", exact(24), extTapGraphics, glxCreateContext, NULL,
         NULL}},
    {0, {4, "GLXDestroyContext", "bbsi", exact(8), extTapGraphics, glxDestroyContext, NULL,
         NULL}},
    {0, {5, "GLXMakeCurrent", "bbsiii", exact(16), extTapGraphics, glxMakeCurrent, "bbsii",
         NULL}},
    {0, {6, "GLXIsDirect", "bbsi", exact(8), extTapQuery, glxIsDirect, "bbsib",
         glxIsDirectReply}},
    {0, {7, "GLXQueryVersion", "bbsii", exact(12), extTapQuery, glxQueryVersion, "bbsiii",
         glxQueryVersionReply}},
    {0, {8, "GLXWaitGL", "bbsi", exact(8), extTapGraphics, glxWaitGL, NULL, NULL}},
    {0, {9, "GLXWaitX", "bbsi", exact(8), extTapGraphics, glxWaitX, NULL, NULL}},
    {0, {10, "GLXCopyContext", "bbsiiii", exact(20), extTapGraphics, glxCopyContext, NULL,
          NULL}},
    {0, {11, "GLXSwapBuffers", "bbsii", exact(12), extTapGraphics, glxSwapBuffers, NULL,
          NULL}},
    {0, {12, "GLXUseXFont", "bbsiiiii", exact(24), extTapGraphics, glxUseXFont, NULL, NULL}},
    {0, {13, "GLXCreateGLXPixmap", "bbsiiii", exact(20), extTapGraphics, glxCreateGLXPixmap,
         NULL, NULL}},
    {0, {14, "GLXGetVisualConfigs", "bbsi", exact(8), extTapQuery, glxGetVisualConfigs, "bbsI",
         NULL}},
    {0, {15, "GLXDestroyGLXPixmap", "bbsi", exact(8), extTapGraphics, glxDestroyGLXPixmap,
         NULL, NULL}},
    {0, {16, "GLXVendorPrivate", "H32", atLeast(12), extTapGraphics, glxVendorPrivate, NULL,
         NULL}},
    {0, {17, "GLXVendorPrivateWithReply", "H32", atLeast(12), extTapQuery,
         glxVendorPrivateWithReply, "bbsiii", NULL}},
    {65, {18, "GLXQueryExtensionsString", "bbsi", exact(8), extTapQuery,
          glxQueryExtensionsString, "bbsiii", NULL}},
    {65, {19, "GLXQueryServerString", "bbsii", exact(12), extTapQuery, glxQueryServerString,
          "bbsiii", NULL}},
    {65, {20, "GLXClientInfo", "bbsiii", atLeast(16), extTapGraphics, glxClientInfo, NULL,
          NULL}},
    {0, {21, "GLXGetFBConfigs", "bbsi", atLeast(8), extTapQuery, glxGetFBConfigs, "bbsI",
         NULL}},
    {67, {22, "GLXCreatePixmap", "bbsiiiiiI", atLeast(24), extTapGraphics, glxCreatePixmap,
          NULL, NULL}},
    // Three one-id requests come longer than 8 bytes from old client
    // libraries; their steps cut them to 8.
    {67, {23, "GLXDestroyPixmap", "bbsi", atLeast(8), extTapGraphics, glxDestroyPixmap, NULL,
          NULL}},
    {67, {24, "GLXCreateNewContext", "bbsiiiiib", exact(28), extTapGraphics, glxCreateNewContext,
          NULL, NULL}},
    {67, {25, "GLXQueryContext", "bbsi", exact(8), extTapQuery, glxQueryContext, "bbsI",
          glxQueryContextReply}},
    {67, {26, "GLXMakeContextCurrent", "bbsI", atLeast(20), extTapGraphics, glxMakeContextCurrent,
          "bbsii", NULL}},
    {67, {27, "GLXCreatePbuffer", "bbsiiiiI", atLeast(20), extTapGraphics, glxCreatePbuffer,
          NULL, NULL}},
    {67, {28, "GLXDestroyPbuffer", "bbsi", atLeast(8), extTapGraphics, glxDestroyPbuffer, NULL,
          NULL}},
    {67, {29, "GLXGetDrawableAttributes", "bbsi", atLeast(8), extTapQuery,
          glxGetDrawableAttributes, "bbsI", glxGetDrawableAttributesReply}},
    {67, {30, "GLXChangeDrawableAttributes", "bbsiiI", atLeast(12), extTapGraphics,
          glxChangeDrawableAttributes, NULL, NULL}},
    {67, {31, "GLXCreateWindow", "bbsiiiiiI", exact(24), extTapGraphics, glxCreateWindow, NULL,
          NULL}},
    {67, {32, "GLXDestroyWindow", "bbsi", atLeast(8), extTapGraphics, glxDestroyWindow, NULL,
          NULL}},
    {0, {33, "GLXSetClientInfo", "!", atLeast(24), extTapGraphics, glxSetClientInfo, NULL,
         NULL}},
    {0, {34, "GLXCreateContextAttribs", "bbsiiiibbsiI", atLeast(28), extTapGraphics,
         glxCreateContextAttribs, NULL, NULL}},
    {0, {35, "GLXSetClientInfo2", "!", atLeast(24), extTapGraphics, glxSetClientInfo, NULL,
         NULL}},
    // The display-list requests keep the proxy's copy of the lists.
    {0, {101, "GLXNewList", "bbsiii", exact(16), extTapGraphics, glxNewList, NULL, NULL}},
    {0, {102, "GLXEndList", "bbsi", exact(8), extTapGraphics, glxEndList, NULL, NULL}},
    {0, {103, "GLXDeleteLists", "bbsiii", exact(16), extTapGraphics, glxDeleteLists, NULL, NULL}},
    // The GL single requests of GL 1.0 and 1.1.
    {0, {104, "GLXGenLists", "bbsii", exact(12), extTapState, glxSingle, "bbsiiii", NULL}},
    {0, {105, "GLXFeedbackBuffer", "bbsiii", exact(16), extTapGraphics, glxSingle, NULL, NULL}},
    {0, {106, "GLXSelectBuffer", "bbsii", exact(12), extTapGraphics, glxSingle, NULL, NULL}},
    {0, {107, "GLXRenderMode", "bbsii", exact(12), extTapGraphics, glxSingleRenderMode, "bbsI", NULL}},
    {0, {108, "GLXFinish", "bbsi", exact(8), extTapGraphics, glxSingle, "bbsiiii", NULL}},
    {0, {109, "GLXPixelStoref", "bbsiii", exact(16), extTapGraphics, glxSingle, NULL, NULL}},
    {0, {110, "GLXPixelStorei", "bbsiii", exact(16), extTapGraphics, glxSingle, NULL, NULL}},
    {0, {111, "GLXReadPixels", "bbsiiiiiii", exact(36), extTapQuery, glxSingle, "bbsi", NULL}},
    {0, {112, "GLXGetBooleanv", "bbsii", exact(12), extTapQuery, glxSingle, "bbsiii", NULL}},
    {0, {113, "GLXGetClipPlane", "bbsii", exact(12), extTapQuery, glxSingle, "bbsiiiL", NULL}},
    {0, {114, "GLXGetDoublev", "bbsii", exact(12), extTapQuery, glxSingle, "bbsiiiL", NULL}},
    {0, {115, "GLXGetError", "bbsi", exact(8), extTapQuery, glxSingle, "bbsii", glxGetErrorReply}},
    {0, {116, "GLXGetFloatv", "bbsii", exact(12), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {117, "GLXGetIntegerv", "bbsii", exact(12), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {118, "GLXGetLightfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {119, "GLXGetLightiv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {120, "GLXGetMapdv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsiiiL", NULL}},
    {0, {121, "GLXGetMapfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {122, "GLXGetMapiv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {123, "GLXGetMaterialfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {124, "GLXGetMaterialiv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {125, "GLXGetPixelMapfv", "bbsii", exact(12), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {126, "GLXGetPixelMapuiv", "bbsii", exact(12), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {127, "GLXGetPixelMapusv", "bbsii", exact(12), extTapQuery, glxSingle, "bbsiiiS", NULL}},
    {0, {128, "GLXGetPolygonStipple", "bbsi", exact(12), extTapQuery, glxSingle, "bbsiii", NULL}},
    {0, {129, "GLXGetString", "bbsii", exact(12), extTapQuery, glxSingleGetString, "bbsiii", NULL}},
    {0, {130, "GLXGetTexEnvfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {131, "GLXGetTexEnviv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {132, "GLXGetTexGendv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsiiiL", NULL}},
    {0, {133, "GLXGetTexGenfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {134, "GLXGetTexGeniv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {135, "GLXGetTexImage", "bbsiiiii", exact(28), extTapQuery, glxSingle, "bbsiiiiii", NULL}},
    {0, {136, "GLXGetTexParameterfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {137, "GLXGetTexParameteriv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {138, "GLXGetTexLevelParameterfv", "bbsI", exact(20), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {139, "GLXGetTexLevelParameteriv", "bbsI", exact(20), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {140, "GLXIsEnabled", "bbsii", exact(12), extTapQuery, glxSingle, "bbsiiii", NULL}},
    {0, {141, "GLXIsList", "bbsii", exact(12), extTapQuery, glxSingle, "bbsiiii", NULL}},
    {0, {142, "GLXFlush", "bbsi", exact(8), extTapGraphics, glxSingle, NULL, NULL}},
    {66, {143, "GLXAreTexturesResident", "bbsI", atLeast(12), extTapQuery, glxSingleNameList, "bbsiii", NULL}},
    {66, {144, "GLXDeleteTextures", "bbsI", atLeast(12), extTapGraphics, glxSingleDeleteTextures, NULL, NULL}},
    {66, {145, "GLXGenTextures", "bbsii", exact(12), extTapGraphics, glxSingleGenTextures, "bbsI", glxGenTexturesReply}},
    {66, {146, "GLXIsTexture", "bbsii", exact(12), extTapQuery, glxSingle, "bbsiiii", NULL}},
    {67, {147, "GLXGetColorTable", "bbsiiii", exact(24), extTapQuery, glxSingle, "bbsiiii", NULL}},
    {67, {148, "GLXGetColorTableParameterfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {67, {149, "GLXGetColorTableParameteriv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {67, {150, "GLXGetConvolutionFilter", "bbsiiii", exact(24), extTapQuery, glxSingle, "bbsiiiii", NULL}},
    {67, {151, "GLXGetConvolutionParameterfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {67, {152, "GLXGetConvolutionParameteriv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {67, {153, "GLXGetSeparableFilter", "bbsiiii", exact(24), extTapQuery, glxSingle, "bbsiiiii", NULL}},
    {67, {154, "GLXGetHistogram", "bbsiiii", exact(24), extTapQuery, glxSingle, "bbsiiii", NULL}},
    {67, {155, "GLXGetHistogramParameterfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {67, {156, "GLXGetHistogramParameteriv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {67, {157, "GLXGetMinmax", "bbsiiii", exact(24), extTapQuery, glxSingle, "bbsi", NULL}},
    {67, {158, "GLXGetMinmaxParameterfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {67, {159, "GLXGetMinmaxParameteriv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {68, {160, "GLXGetCompressedTexImage", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsiiii", NULL}},
    {0, {161, "GLXDeleteQueries", "bbsI", atLeast(12), extTapQuery, glxSingleNameList, NULL, NULL}},
    {0, {162, "GLXGenQueries", "bbsii", exact(12), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {163, "GLXIsQuery", "bbsii", exact(12), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {164, "GLXGetQueryiv", "bbsI", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {165, "GLXGetQueryObjectiv", "bbsI", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {166, "GLXGetQueryObjectuiv", "bbsI", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {167, "GLXGetHandle", "bbsii", exact(12), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {168, "GLXCreateShaderObject", "bbsii", exact(12), extTapGraphics, glxSingle, "bbsI", NULL}},
    {0, {169, "GLXCreateProgramObject", "bbsi", exact(8), extTapGraphics, glxSingle, "bbsI", NULL}},
    {0, {170, "GLXGetObjectParameterfv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {171, "GLXGetObjectParameteriv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {172, "GLXGetInfoLog", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsiii", NULL}},
    {0, {173, "GLXGetAttachedObjects", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {174, "GLXGetUniformLocation", "bbsii", atLeast(12), extTapQuery, glxSingleNamed, "bbsI", NULL}},
    {0, {175, "GLXGetActiveUniform", "bbsI", exact(20), extTapQuery, glxSingle, "bbsiiiiiii", NULL}},
    {0, {178, "GLXGetShaderSource", "bbsI", exact(16), extTapQuery, glxSingle, "bbsiii", NULL}},
    {0, {179, "GLXGetActiveAttrib", "bbsI", exact(20), extTapQuery, glxSingle, "bbsiiiiiii", NULL}},
    {0, {180, "GLXGetAttribLocation", "bbsii", atLeast(12), extTapQuery, glxSingleNamed, "bbsI", NULL}},
    {0, {186, "GLXDeleteBuffers", "bbsI", atLeast(12), extTapGraphics, glxSingleDeleteBuffers, NULL, NULL}},
    {0, {187, "GLXGenBuffers", "bbsii", exact(12), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {188, "GLXIsBuffer", "bbsii", exact(12), extTapQuery, glxSingle, "bbsiiii", NULL}},
    {0, {189, "GLXGetBufferSubData", "bbsilli", exact(28), extTapQuery, glxSingle, "bbsiii", NULL}},
    {0, {190, "GLXGetBufferParameteriv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {191, "GLXGetElementRange", "bbsilii", exact(24), extTapQuery, glxSingle, "bbsiiii", NULL}},
    {0, {192, "GLXGetBufferPointerv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsiiiL", NULL}},
    {0, {193, "GLXMapBuffer", "bbsiii", exact(16), extTapGraphics, glxSingle, "bbsiiiL", NULL}},
    {0, {194, "GLXUnmapBuffer", "bbsii", exact(12), extTapGraphics, glxSingle, "bbsI", NULL}},
    {0, {195, "GLXDeleteShader", "bbsii", exact(12), extTapGraphics, glxSingle, NULL, NULL}},
    {0, {197, "GLXIsProgram", "bbsii", exact(12), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {198, "GLXGetShaderiv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {199, "GLXGetProgramiv", "bbsiii", exact(16), extTapQuery, glxSingle, "bbsI", NULL}},
    {0, {200, "GLXGetShaderInfoLog", "bbsI", exact(16), extTapQuery, glxSingle, "bbsiii", NULL}},
    {0, {201, "GLXGetProgramInfoLog", "bbsI", exact(16), extTapQuery, glxSingle, "bbsiii", NULL}},
    {0, {202, "GLXDeleteProgram", "bbsii", exact(12), extTapGraphics, glxSingle, "bbsiii", NULL}},
};

int glxEventUnsupported(uint8_t *)
{
    logProblem("WIP", "Xext/glx", __LINE__);
    return 0;
}

const ExtEventRow glxEvents[] = {
    {"GLXPbufferClobber", "bbsssiissssss", 0, NULL},
    {"GLXBufferSwapComplete", "!", 0, glxEventUnsupported},
};

const ExtErrorRow glxErrors[] = {
    {"GLXBadContext", "GLXBadContext", extValueHex},
    {"GLXBadContextState", "GLXBadContextState", extValueHex},
    {"GLXBadDrawable", "GLXBadDrawable", extValueHex},
    {"GLXBadPixmap", "GLXBadPixmap", extValueHex},
    {"GLXBadContextTag", "GLXBadContextTag", extValueDecimal},
    {"GLXBadCurrentWindow", "GLXBadCurrentWindow", extValueHex},
    {"GLXBadRenderRequest", "GLXBadRenderRequest", extValueDecimal},
    {"GLXBadLargeRequest", "GLXBadLargeRequest", extValueDecimal},
    {"GLXUnsupportedPrivateRequest", "GLXUnsupportedPrivateRequest", extValueDecimal},
    {"GLXBadFBConfig", "GLXBadFBConfig", extValueHex},
    {"GLXBadPbuffer", "GLXBadPbuffer", extValueHex},
    {"GLXBadCurrentDrawable", "GLXBadCurrentDrawable", extValueHex},
    {"GLXBadWindow", "GLXBadWindow", extValueHex},
    {"GLXBadProfileARB", "GLXBadProfileARB", extValueHex},
};

bool gateMet(uint16_t gate, uint32_t glxVersion)
{
    return gate == 0 || glxVersion >= gate;
}

// Brings up the Head's direct-rendering instance and negotiates what it
// probed; 0 when its library crashed in the probe, so that the Head is
// served through the display's GLX instead. Any other failure ends the
// process: the configuration asks for what this machine cannot give.
int openDirectHead(ExtensionRecord *slot, Head *head)
{
    GlFeatures features;
    const char *message = dGLOpenInstance(head->glLibraries, slot->version, head->display,
                                          head->screen, &head->dglInstance, &features);
    if (message && strcmp(message, "GL lib has crashed") == 0) {
        logEmit(logErrorChannel, __FILE__, __LINE__,
                logFormat("No GLXvorn on display %s: %s; serving indirect GLX ...",
                          scrHeadName(head), message));
        return 0;
    }
    if (message)
        xproxyExit(msgFormat("No GLXvorn on display %s: %s", scrHeadName(head), message), 1);
    head->glxVersion = features.glxVersion;
    head->dglInstance->memoryLimit = head->glMemoryLimit;
    head->dglInstance->beginTimeout = uint32_t(head->glBeginTimeout);
    glxNegotiateScreenGl(slot, head, &features, 1);
    return 1;
}

// Every Head with a display, negotiated into its MetaScreen; NULL or the
// message of the first Head whose display does not serve GLX.
const char *probeHeads(ExtensionRecord *slot)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        for (Head *head = screen->heads; head; head = head->next) {
            if (!head->display)
                continue;
            if (head->glLibraries && openDirectHead(slot, head))
                continue;
            GlFeatures features;
            // The display lists GLX, so what fails is a context of its
            // own: a server without indirect GLX, the X.Org default.
            if (!glxProbe(head->display, head->screen, &features)) {
                const char *name = xmiscShortDisplayName(head->display);
                return msgFormat("Display %s does not support extension %s (no indirect GLX on "
                                 "%s; start it with +iglx)",
                                 name, "GLX", name);
            }
            head->glxVersion = features.glxVersion;
            glxNegotiateScreenGl(slot, head, &features, 0);
        }
    }
    return NULL;
}

// The instances of the last start go before the Heads are brought up again.
void closeInstances()
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        for (Head *head = screen->heads; head; head = head->next) {
            dGLCloseInstance(head->dglInstance);
            head->dglInstance = NULL;
        }
    }
}

// Buffer objects are served only where the proxy renders itself: a
// MetaScreen with any Head that does not (an offline one too) loses them.
void dropBufferObjects()
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        bool allDirect = screen->heads != NULL;
        for (Head *head = screen->heads; head; head = head->next)
            allDirect = allDirect && head->dglInstance;
        if (!screen->heads || allDirect)
            continue;
        logStep("GL_ARB_vertex_buffer_object at %s removed (no GLXvorn) ...", scrName(screen));
        glfeatRemoveExtension("GL_ARB_vertex_buffer_object", screen->gl.features.glExtensionList);
        glxRemoveGlxExtension("GLX_ARB_vertex_buffer_object", screen);
    }
}

void editExtensionLists(uint32_t glxVersion)
{
    glxAddGlExtension("GL_ARB_shader_objects");
    if (glxVersion > 65) {
        glxAddGlExtension("GL_EXT_texture_object");
        glxAddGlxExtension("GLX_SGI_make_current_read");
        glxAddGlxExtension("GLX_SGIX_fbconfig");
    }
    glxRemoveGlxExtension("GLX_ARB_create_context_profile", NULL);
    glxRemoveGlxExtension("GLX_ARB_create_context", NULL);
}

} // namespace

const char *glxInit(ExtensionRecord *slot)
{
    closeInstances();
    if (const char *message = probeHeads(slot))
        return message;
    if (const char *message = extRegister(slot, "GLX", 2, 14))
        return message;
    slot->closeHook = glxClose;
    for (const GlxRow &row : glxRows)
        if (gateMet(row.gate, slot->version))
            extBlockStoreRequests(slot, &row.row, 1);
    // Their replies carry the proxy's tag, which only their pending data knows.
    for (uint8_t minor : {5, 26})
        if (glxRequestRow(minor, slot->version))
            proxyState->replyHandlers[slot->major + 256 * minor] = glxMakeCurrentReply;
    dropBufferObjects();
    if (dGLHasInstances())
        glxAddGlxExtension("GLX_QVT_GLXvorn");
    extBlockStoreEvents(slot, glxEvents, 2);
    extBlockStoreErrors(slot, glxErrors, 14);
    GlxGlobals *glx = &proxyState->extensions.glx;
    glx->record = slot;
    glx->major = slot->major;
    editExtensionLists(slot->version);
    return NULL;
}

void glxClose()
{
    GlxGlobals *glx = &proxyState->extensions.glx;
    free(glx->tags);
    memset(glx, 0, sizeof *glx);
}

MetaScreen *glxScreenByNumber(uint32_t screen)
{
    // A client that asked for a window's head list numbers screens by Head.
    if (currentClient && currentClient->glxHeadsAsScreens) {
        for (MetaScreen *meta = proxyState->metaScreens; meta; meta = meta->next) {
            if (screen < meta->headCount)
                return meta;
            screen -= meta->headCount;
        }
    }
    if (screen > INT32_MAX)
        return NULL;
    return scrFindById((int32_t)screen);
}

uint32_t glxClientScreenNumber(const Head *head)
{
    const MetaScreen *own = head->metaScreen;
    if (!currentClient || !currentClient->glxHeadsAsScreens)
        return own ? (uint32_t)own->screenNumber : 0;
    uint32_t number = 0;
    for (MetaScreen *meta = proxyState->metaScreens; meta; meta = meta->next)
        for (const Head *each = meta->heads; each; each = each->next, number++)
            if (each == head)
                return number;
    return own ? (uint32_t)own->screenNumber : 0;
}

uint32_t glxClientFbConfigId(const MetaScreen *screen, uint32_t displayId)
{
    for (uint32_t i = screen->visualCount; displayId && i-- > 0;)
        if (screen->visuals[i].glFbConfigId == displayId)
            return screen->visuals[i].visualId;
    return displayId;
}

const ExtRequestRow *glxRequestRow(uint8_t minor, uint32_t glxVersion)
{
    for (const GlxRow &row : glxRows)
        if (row.row.minor == minor)
            return gateMet(row.gate, glxVersion) ? &row.row : NULL;
    return NULL;
}
