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

#include "Proxy/model/resource.h"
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
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/lists.h"
#include "Xext/glx/negotiate.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/render.h"
#include "Xext/glx/singles.h"
#include "Xext/glx/vendor.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"
#include "xhelpers/misc.h"

#include <X11/Xproto.h>
#include <GL/glxproto.h>

#include <cstdlib>
#include <initializer_list>
#include <cstring>

GlxProbe *glxProbe = visQueryGlx;

namespace {

// The library handle of the client's context; 0 for none.
uint32_t directHandleOf(uint32_t contextId)
{
    const auto *context = static_cast<const GlxContext *>(resLookup(contextId, resKindGlxContext));
    return context ? context->directHandle : 0;
}

// The GLX versions that gate rows below.
constexpr GlVersionCode glx1_1 = unitVersionCode(1, 1);
constexpr GlVersionCode glx1_2 = unitVersionCode(1, 2);
constexpr GlVersionCode glx1_3 = unitVersionCode(1, 3);
constexpr GlVersionCode glx1_4 = unitVersionCode(1, 4);

// A request row and the lowest negotiated GLX version that registers it
// (0: every version).
struct GlxRow {
    uint16_t gate;
    ExtRequestRow row;
};

const GlxRow glxRows[] = {
    {0,
     {.minor = X_GLXRender,
      .name = "GLXRender",
      .layout = "bbsiH7",
      .length = atLeast(8),
      .tap = extTapGraphics,
      .handler = glxRender}},
    {0,
     {.minor = X_GLXRenderLarge,
      .name = "GLXRenderLarge",
      .layout = "bbsissi",
      .length = atLeast(16),
      .tap = extTapGraphics,
      .handler = glxRenderLarge}},
    {0,
     {.minor = X_GLXCreateContext,
      .name = "GLXCreateContext",
      .layout = "bbsiiiib",
      .length = exact(24),
      .tap = extTapGraphics,
      .handler = glxCreateContext}},
    {0,
     {.minor = X_GLXDestroyContext,
      .name = "GLXDestroyContext",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapGraphics,
      .handler = glxDestroyContext}},
    {0,
     {.minor = X_GLXMakeCurrent,
      .name = "GLXMakeCurrent",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapGraphics,
      .handler = glxMakeCurrent,
      .replyLayout = "bbsii"}},
    {0,
     {.minor = X_GLXIsDirect,
      .name = "GLXIsDirect",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapQuery,
      .handler = glxIsDirect,
      .replyLayout = "bbsib",
      .replyFix = glxIsDirectReply}},
    {0,
     {.minor = X_GLXQueryVersion,
      .name = "GLXQueryVersion",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxQueryVersion,
      .replyLayout = "bbsiii",
      .replyFix = glxQueryVersionReply}},
    {0,
     {.minor = X_GLXWaitGL,
      .name = "GLXWaitGL",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapGraphics,
      .handler = glxWaitGL}},
    {0,
     {.minor = X_GLXWaitX,
      .name = "GLXWaitX",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapGraphics,
      .handler = glxWaitX}},
    {0,
     {.minor = X_GLXCopyContext,
      .name = "GLXCopyContext",
      .layout = "bbsiiii",
      .length = exact(20),
      .tap = extTapGraphics,
      .handler = glxCopyContext}},
    {0,
     {.minor = X_GLXSwapBuffers,
      .name = "GLXSwapBuffers",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapGraphics,
      .handler = glxSwapBuffers}},
    {0,
     {.minor = X_GLXUseXFont,
      .name = "GLXUseXFont",
      .layout = "bbsiiiii",
      .length = exact(24),
      .tap = extTapGraphics,
      .handler = glxUseXFont}},
    {0,
     {.minor = X_GLXCreateGLXPixmap,
      .name = "GLXCreateGLXPixmap",
      .layout = "bbsiiii",
      .length = exact(20),
      .tap = extTapGraphics,
      .handler = glxCreateGLXPixmap}},
    {0,
     {.minor = X_GLXGetVisualConfigs,
      .name = "GLXGetVisualConfigs",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapQuery,
      .handler = glxGetVisualConfigs,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLXDestroyGLXPixmap,
      .name = "GLXDestroyGLXPixmap",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapGraphics,
      .handler = glxDestroyGLXPixmap}},
    {0,
     {.minor = X_GLXVendorPrivate,
      .name = "GLXVendorPrivate",
      .layout = "H32",
      .length = atLeast(12),
      .tap = extTapGraphics,
      .handler = glxVendorPrivate}},
    {0,
     {.minor = X_GLXVendorPrivateWithReply,
      .name = "GLXVendorPrivateWithReply",
      .layout = "H32",
      .length = atLeast(12),
      .tap = extTapQuery,
      .handler = glxVendorPrivateWithReply,
      .replyLayout = "bbsiii"}},
    {glx1_1,
     {.minor = X_GLXQueryExtensionsString,
      .name = "GLXQueryExtensionsString",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapQuery,
      .handler = glxQueryExtensionsString,
      .replyLayout = "bbsiii"}},
    {glx1_1,
     {.minor = X_GLXQueryServerString,
      .name = "GLXQueryServerString",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxQueryServerString,
      .replyLayout = "bbsiii"}},
    {glx1_1,
     {.minor = X_GLXClientInfo,
      .name = "GLXClientInfo",
      .layout = "bbsiii",
      .length = atLeast(16),
      .tap = extTapGraphics,
      .handler = glxClientInfo}},
    {0,
     {.minor = X_GLXGetFBConfigs,
      .name = "GLXGetFBConfigs",
      .layout = "bbsi",
      .length = atLeast(8),
      .tap = extTapQuery,
      .handler = glxGetFBConfigs,
      .replyLayout = "bbsI"}},
    {glx1_3,
     {.minor = X_GLXCreatePixmap,
      .name = "GLXCreatePixmap",
      .layout = "bbsiiiiiI",
      .length = atLeast(24),
      .tap = extTapGraphics,
      .handler = glxCreatePixmap}},
    // Three one-id requests come longer than 8 bytes from old client
    // libraries; their steps cut them to 8.
    {glx1_3,
     {.minor = X_GLXDestroyPixmap,
      .name = "GLXDestroyPixmap",
      .layout = "bbsi",
      .length = atLeast(8),
      .tap = extTapGraphics,
      .handler = glxDestroyPixmap}},
    {glx1_3,
     {.minor = X_GLXCreateNewContext,
      .name = "GLXCreateNewContext",
      .layout = "bbsiiiiib",
      .length = exact(28),
      .tap = extTapGraphics,
      .handler = glxCreateNewContext}},
    {glx1_3,
     {.minor = X_GLXQueryContext,
      .name = "GLXQueryContext",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapQuery,
      .handler = glxQueryContext,
      .replyLayout = "bbsI",
      .replyFix = glxQueryContextReply}},
    {glx1_3,
     {.minor = X_GLXMakeContextCurrent,
      .name = "GLXMakeContextCurrent",
      .layout = "bbsI",
      .length = atLeast(20),
      .tap = extTapGraphics,
      .handler = glxMakeContextCurrent,
      .replyLayout = "bbsii"}},
    {glx1_3,
     {.minor = X_GLXCreatePbuffer,
      .name = "GLXCreatePbuffer",
      .layout = "bbsiiiiI",
      .length = atLeast(20),
      .tap = extTapGraphics,
      .handler = glxCreatePbuffer}},
    {glx1_3,
     {.minor = X_GLXDestroyPbuffer,
      .name = "GLXDestroyPbuffer",
      .layout = "bbsi",
      .length = atLeast(8),
      .tap = extTapGraphics,
      .handler = glxDestroyPbuffer}},
    {glx1_3,
     {.minor = X_GLXGetDrawableAttributes,
      .name = "GLXGetDrawableAttributes",
      .layout = "bbsi",
      .length = atLeast(8),
      .tap = extTapQuery,
      .handler = glxGetDrawableAttributes,
      .replyLayout = "bbsI",
      .replyFix = glxGetDrawableAttributesReply}},
    {glx1_3,
     {.minor = X_GLXChangeDrawableAttributes,
      .name = "GLXChangeDrawableAttributes",
      .layout = "bbsiiI",
      .length = atLeast(12),
      .tap = extTapGraphics,
      .handler = glxChangeDrawableAttributes}},
    {glx1_3,
     {.minor = X_GLXCreateWindow,
      .name = "GLXCreateWindow",
      .layout = "bbsiiiiiI",
      .length = exact(24),
      .tap = extTapGraphics,
      .handler = glxCreateWindow}},
    {glx1_3,
     {.minor = X_GLXDestroyWindow,
      .name = "GLXDestroyWindow",
      .layout = "bbsi",
      .length = atLeast(8),
      .tap = extTapGraphics,
      .handler = glxDestroyWindow}},
    {0,
     {.minor = 33,
      .name = "GLXSetClientInfo",
      .layout = "!",
      .length = atLeast(24),
      .tap = extTapGraphics,
      .handler = glxSetClientInfo}},
    {0,
     {.minor = 34,
      .name = "GLXCreateContextAttribs",
      .layout = "bbsiiiibbsiI",
      .length = atLeast(28),
      .tap = extTapGraphics,
      .handler = glxCreateContextAttribs}},
    {0,
     {.minor = 35,
      .name = "GLXSetClientInfo2",
      .layout = "!",
      .length = atLeast(24),
      .tap = extTapGraphics,
      .handler = glxSetClientInfo}},
    // The display-list requests keep the proxy's copy of the lists.
    {0,
     {.minor = X_GLsop_NewList,
      .name = "GLXNewList",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapGraphics,
      .handler = glxNewList}},
    {0,
     {.minor = X_GLsop_EndList,
      .name = "GLXEndList",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapGraphics,
      .handler = glxEndList}},
    {0,
     {.minor = X_GLsop_DeleteLists,
      .name = "GLXDeleteLists",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapGraphics,
      .handler = glxDeleteLists}},
    // The GL single requests of GL 1.0 and 1.1.
    {0,
     {.minor = X_GLsop_GenLists,
      .name = "GLXGenLists",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapState,
      .handler = glxSingle,
      .replyLayout = "bbsiiii"}},
    {0,
     {.minor = X_GLsop_FeedbackBuffer,
      .name = "GLXFeedbackBuffer",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapGraphics,
      .handler = glxSingle}},
    {0,
     {.minor = X_GLsop_SelectBuffer,
      .name = "GLXSelectBuffer",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapGraphics,
      .handler = glxSingle}},
    {0,
     {.minor = X_GLsop_RenderMode,
      .name = "GLXRenderMode",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapGraphics,
      .handler = glxSingleRenderMode,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_Finish,
      .name = "GLXFinish",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapGraphics,
      .handler = glxSingle,
      .replyLayout = "bbsiiii"}},
    {0,
     {.minor = X_GLsop_PixelStoref,
      .name = "GLXPixelStoref",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapGraphics,
      .handler = glxSingle}},
    {0,
     {.minor = X_GLsop_PixelStorei,
      .name = "GLXPixelStorei",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapGraphics,
      .handler = glxSingle}},
    {0,
     {.minor = X_GLsop_ReadPixels,
      .name = "GLXReadPixels",
      .layout = "bbsiiiiiii",
      .length = exact(36),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsi"}},
    {0,
     {.minor = X_GLsop_GetBooleanv,
      .name = "GLXGetBooleanv",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiii"}},
    {0,
     {.minor = X_GLsop_GetClipPlane,
      .name = "GLXGetClipPlane",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiL"}},
    {0,
     {.minor = X_GLsop_GetDoublev,
      .name = "GLXGetDoublev",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiL"}},
    {0,
     {.minor = X_GLsop_GetError,
      .name = "GLXGetError",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsii",
      .replyFix = glxGetErrorReply}},
    {0,
     {.minor = X_GLsop_GetFloatv,
      .name = "GLXGetFloatv",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetIntegerv,
      .name = "GLXGetIntegerv",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetLightfv,
      .name = "GLXGetLightfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetLightiv,
      .name = "GLXGetLightiv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetMapdv,
      .name = "GLXGetMapdv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiL"}},
    {0,
     {.minor = X_GLsop_GetMapfv,
      .name = "GLXGetMapfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetMapiv,
      .name = "GLXGetMapiv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetMaterialfv,
      .name = "GLXGetMaterialfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetMaterialiv,
      .name = "GLXGetMaterialiv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetPixelMapfv,
      .name = "GLXGetPixelMapfv",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetPixelMapuiv,
      .name = "GLXGetPixelMapuiv",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetPixelMapusv,
      .name = "GLXGetPixelMapusv",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiS"}},
    {0,
     {.minor = X_GLsop_GetPolygonStipple,
      .name = "GLXGetPolygonStipple",
      .layout = "bbsi",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiii"}},
    {0,
     {.minor = X_GLsop_GetString,
      .name = "GLXGetString",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingleGetString,
      .replyLayout = "bbsiii"}},
    {0,
     {.minor = X_GLsop_GetTexEnvfv,
      .name = "GLXGetTexEnvfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetTexEnviv,
      .name = "GLXGetTexEnviv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetTexGendv,
      .name = "GLXGetTexGendv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiL"}},
    {0,
     {.minor = X_GLsop_GetTexGenfv,
      .name = "GLXGetTexGenfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetTexGeniv,
      .name = "GLXGetTexGeniv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetTexImage,
      .name = "GLXGetTexImage",
      .layout = "bbsiiiii",
      .length = exact(28),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiiii"}},
    {0,
     {.minor = X_GLsop_GetTexParameterfv,
      .name = "GLXGetTexParameterfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetTexParameteriv,
      .name = "GLXGetTexParameteriv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetTexLevelParameterfv,
      .name = "GLXGetTexLevelParameterfv",
      .layout = "bbsI",
      .length = exact(20),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_GetTexLevelParameteriv,
      .name = "GLXGetTexLevelParameteriv",
      .layout = "bbsI",
      .length = exact(20),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = X_GLsop_IsEnabled,
      .name = "GLXIsEnabled",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiii"}},
    {0,
     {.minor = X_GLsop_IsList,
      .name = "GLXIsList",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiii"}},
    {0,
     {.minor = X_GLsop_Flush,
      .name = "GLXFlush",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapGraphics,
      .handler = glxSingle}},
    {glx1_2,
     {.minor = X_GLsop_AreTexturesResident,
      .name = "GLXAreTexturesResident",
      .layout = "bbsI",
      .length = atLeast(12),
      .tap = extTapQuery,
      .handler = glxSingleNameList,
      .replyLayout = "bbsiii"}},
    {glx1_2,
     {.minor = X_GLsop_DeleteTextures,
      .name = "GLXDeleteTextures",
      .layout = "bbsI",
      .length = atLeast(12),
      .tap = extTapGraphics,
      .handler = glxSingleDeleteTextures}},
    {glx1_2,
     {.minor = X_GLsop_GenTextures,
      .name = "GLXGenTextures",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapGraphics,
      .handler = glxSingleGenTextures,
      .replyLayout = "bbsI",
      .replyFix = glxGenTexturesReply}},
    {glx1_2,
     {.minor = X_GLsop_IsTexture,
      .name = "GLXIsTexture",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiii"}},
    {glx1_3,
     {.minor = X_GLsop_GetColorTable,
      .name = "GLXGetColorTable",
      .layout = "bbsiiii",
      .length = exact(24),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiii"}},
    {glx1_3,
     {.minor = X_GLsop_GetColorTableParameterfv,
      .name = "GLXGetColorTableParameterfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {glx1_3,
     {.minor = X_GLsop_GetColorTableParameteriv,
      .name = "GLXGetColorTableParameteriv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {glx1_3,
     {.minor = X_GLsop_GetConvolutionFilter,
      .name = "GLXGetConvolutionFilter",
      .layout = "bbsiiii",
      .length = exact(24),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiii"}},
    {glx1_3,
     {.minor = X_GLsop_GetConvolutionParameterfv,
      .name = "GLXGetConvolutionParameterfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {glx1_3,
     {.minor = X_GLsop_GetConvolutionParameteriv,
      .name = "GLXGetConvolutionParameteriv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {glx1_3,
     {.minor = X_GLsop_GetSeparableFilter,
      .name = "GLXGetSeparableFilter",
      .layout = "bbsiiii",
      .length = exact(24),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiii"}},
    {glx1_3,
     {.minor = X_GLsop_GetHistogram,
      .name = "GLXGetHistogram",
      .layout = "bbsiiii",
      .length = exact(24),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiii"}},
    {glx1_3,
     {.minor = X_GLsop_GetHistogramParameterfv,
      .name = "GLXGetHistogramParameterfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {glx1_3,
     {.minor = X_GLsop_GetHistogramParameteriv,
      .name = "GLXGetHistogramParameteriv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {glx1_3,
     {.minor = X_GLsop_GetMinmax,
      .name = "GLXGetMinmax",
      .layout = "bbsiiii",
      .length = exact(24),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsi"}},
    {glx1_3,
     {.minor = X_GLsop_GetMinmaxParameterfv,
      .name = "GLXGetMinmaxParameterfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {glx1_3,
     {.minor = X_GLsop_GetMinmaxParameteriv,
      .name = "GLXGetMinmaxParameteriv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {glx1_4,
     {.minor = X_GLsop_GetCompressedTexImage,
      .name = "GLXGetCompressedTexImage",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiii"}},
    {0,
     {.minor = 161,
      .name = "GLXDeleteQueries",
      .layout = "bbsI",
      .length = atLeast(12),
      .tap = extTapQuery,
      .handler = glxSingleNameList}},
    {0,
     {.minor = 162,
      .name = "GLXGenQueries",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 163,
      .name = "GLXIsQuery",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 164,
      .name = "GLXGetQueryiv",
      .layout = "bbsI",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 165,
      .name = "GLXGetQueryObjectiv",
      .layout = "bbsI",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 166,
      .name = "GLXGetQueryObjectuiv",
      .layout = "bbsI",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 167,
      .name = "GLXGetHandle",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 168,
      .name = "GLXCreateShaderObject",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapGraphics,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 169,
      .name = "GLXCreateProgramObject",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapGraphics,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 170,
      .name = "GLXGetObjectParameterfv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 171,
      .name = "GLXGetObjectParameteriv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 172,
      .name = "GLXGetInfoLog",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiii"}},
    {0,
     {.minor = 173,
      .name = "GLXGetAttachedObjects",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 174,
      .name = "GLXGetUniformLocation",
      .layout = "bbsii",
      .length = atLeast(12),
      .tap = extTapQuery,
      .handler = glxSingleNamed,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 175,
      .name = "GLXGetActiveUniform",
      .layout = "bbsI",
      .length = exact(20),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiiiii"}},
    {0,
     {.minor = 178,
      .name = "GLXGetShaderSource",
      .layout = "bbsI",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiii"}},
    {0,
     {.minor = 179,
      .name = "GLXGetActiveAttrib",
      .layout = "bbsI",
      .length = exact(20),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiiiii"}},
    {0,
     {.minor = 180,
      .name = "GLXGetAttribLocation",
      .layout = "bbsii",
      .length = atLeast(12),
      .tap = extTapQuery,
      .handler = glxSingleNamed,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 186,
      .name = "GLXDeleteBuffers",
      .layout = "bbsI",
      .length = atLeast(12),
      .tap = extTapGraphics,
      .handler = glxSingleDeleteBuffers}},
    {0,
     {.minor = 187,
      .name = "GLXGenBuffers",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 188,
      .name = "GLXIsBuffer",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiii"}},
    {0,
     {.minor = 189,
      .name = "GLXGetBufferSubData",
      .layout = "bbsilli",
      .length = exact(28),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiii"}},
    {0,
     {.minor = 190,
      .name = "GLXGetBufferParameteriv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 191,
      .name = "GLXGetElementRange",
      .layout = "bbsilii",
      .length = exact(24),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiii"}},
    {0,
     {.minor = 192,
      .name = "GLXGetBufferPointerv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiiiL"}},
    {0,
     {.minor = 193,
      .name = "GLXMapBuffer",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapGraphics,
      .handler = glxSingle,
      .replyLayout = "bbsiiiL"}},
    {0,
     {.minor = 194,
      .name = "GLXUnmapBuffer",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapGraphics,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 195,
      .name = "GLXDeleteShader",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapGraphics,
      .handler = glxSingle}},
    {0,
     {.minor = 197,
      .name = "GLXIsProgram",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 198,
      .name = "GLXGetShaderiv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 199,
      .name = "GLXGetProgramiv",
      .layout = "bbsiii",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsI"}},
    {0,
     {.minor = 200,
      .name = "GLXGetShaderInfoLog",
      .layout = "bbsI",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiii"}},
    {0,
     {.minor = 201,
      .name = "GLXGetProgramInfoLog",
      .layout = "bbsI",
      .length = exact(16),
      .tap = extTapQuery,
      .handler = glxSingle,
      .replyLayout = "bbsiii"}},
    {0,
     {.minor = 202,
      .name = "GLXDeleteProgram",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapGraphics,
      .handler = glxSingle,
      .replyLayout = "bbsiii"}},
};

int glxEventUnsupported(uint8_t *)
{
    logProblem("WIP", __FILE__, __LINE__);
    return 0;
}

const ExtEventRow glxEvents[] = {
    {.name = "GLXPbufferClobber", .layout = "bbsssiissssss", .code = GLX_PbufferClobber},
    {.name = "GLXBufferSwapComplete",
     .layout = "!",
     .handler = glxEventUnsupported,
     .code = GLX_BufferSwapComplete},
};

const ExtErrorRow glxErrors[] = {
    {.name = "GLXBadContext",
     .logText = "GLXBadContext",
     .style = extValueHex,
     .code = GLXBadContext},
    {.name = "GLXBadContextState",
     .logText = "GLXBadContextState",
     .style = extValueHex,
     .code = GLXBadContextState},
    {.name = "GLXBadDrawable",
     .logText = "GLXBadDrawable",
     .style = extValueHex,
     .code = GLXBadDrawable},
    {.name = "GLXBadPixmap", .logText = "GLXBadPixmap", .style = extValueHex, .code = GLXBadPixmap},
    {.name = "GLXBadContextTag",
     .logText = "GLXBadContextTag",
     .style = extValueDecimal,
     .code = GLXBadContextTag},
    {.name = "GLXBadCurrentWindow",
     .logText = "GLXBadCurrentWindow",
     .style = extValueHex,
     .code = GLXBadCurrentWindow},
    {.name = "GLXBadRenderRequest",
     .logText = "GLXBadRenderRequest",
     .style = extValueDecimal,
     .code = GLXBadRenderRequest},
    {.name = "GLXBadLargeRequest",
     .logText = "GLXBadLargeRequest",
     .style = extValueDecimal,
     .code = GLXBadLargeRequest},
    {.name = "GLXUnsupportedPrivateRequest",
     .logText = "GLXUnsupportedPrivateRequest",
     .style = extValueDecimal,
     .code = GLXUnsupportedPrivateRequest},
    {.name = "GLXBadFBConfig",
     .logText = "GLXBadFBConfig",
     .style = extValueHex,
     .code = GLXBadFBConfig},
    {.name = "GLXBadPbuffer",
     .logText = "GLXBadPbuffer",
     .style = extValueHex,
     .code = GLXBadPbuffer},
    {.name = "GLXBadCurrentDrawable",
     .logText = "GLXBadCurrentDrawable",
     .style = extValueHex,
     .code = GLXBadCurrentDrawable},
    {.name = "GLXBadWindow", .logText = "GLXBadWindow", .style = extValueHex, .code = GLXBadWindow},
    {.name = "GLXBadProfileARB",
     .logText = "GLXBadProfileARB",
     .style = extValueHex,
     .code = GLXBadProfileARB},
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
    head->dglInstance->leftThreads = head->glLeftThreads;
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

// Whether a Head met before this one, on any MetaScreen, shares the
// instance: Heads of one display and library list are one instance.
bool headBefore(const DglInstance *instance, const Head *head)
{
    for (const MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        for (const Head *each = screen->heads; each; each = each->next) {
            if (each == head)
                return false;
            if (each->dglInstance == instance)
                return true;
        }
    return false;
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

// The user learns at the start who renders the GL of each display the
// program loaded a library for; a reset brings up the same again and stays
// quiet.
void announceInstances()
{
    if (resetCount > 0)
        return;
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        for (Head *head = screen->heads; head; head = head->next) {
            if (!head->dglInstance || headBefore(head->dglInstance, head))
                continue;
            dGLAnnounce(head->dglInstance, screen->gl.features.version);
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
    if (glxVersion >= unitVersionCode(1, 2)) {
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
    if (dGLHasInstances()) {
        glxAddGlxExtension("GLX_QVT_GLXvorn");
        dGLInstallRequestHooks(slot->major, directHandleOf);
    }
    announceInstances();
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
    dGLRemoveRequestHooks();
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
