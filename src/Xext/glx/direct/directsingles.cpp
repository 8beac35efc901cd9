// Xext/glx/direct/directsingles.cpp - GL single requests on the library of a direct
// Head, and the value counts of its state queries.
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directthread.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Proxy/xcore.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/direct/pixelstore.h"
#include "Xext/glx/shadows.h"
#include "Xext/plugin.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/gldatatype.h"
#include "xhelpers/misc.h"

namespace {

void warn(const char *format, GLenum value)
{
    logEmit(logWarningChannel, __FILE__, __LINE__, logFormat(format, gltypeEnumName(value)));
}

// The common first step of every executor with a tag.
DglEntryPoints &enter(DglInstance *instance, uint32_t tag)
{
    return dGLEnter(instance, tag);
}

uint32_t ownerOf(const DglInstance *instance)
{
    uint32_t tag = dGLLane(instance).currentTag;
    return tag && tag < dglTagSlots ? instance->tags[tag].owner : 0;
}

// count values of elementSize bytes, zeroed so that a pname the library
// refuses answers zeros rather than an earlier executor's bytes.
uint8_t *values(DglInstance *instance, uint32_t count, uint32_t elementSize)
{
    uint64_t bytes = uint64_t(count) * elementSize;
    if (bytes > UINT32_MAX)
        return NULL;
    uint8_t *scratch = dGLGetScratch(instance, uint32_t(bytes ? bytes : 1));
    if (scratch)
        memset(scratch, 0, bytes);
    return scratch;
}

// Components per control point of a map target (first: its COLOR_4); 0 for
// another target.
uint32_t mapComponents(GLenum target, GLenum first)
{
    static const uint8_t components[9] = {4, 1, 3, 1, 2, 3, 4, 3, 4};
    return target >= first && target < first + 9 ? components[target - first] : 0;
}

// The pack modes an image is read by: the client's, with the request's
// byte and bit order, no compressed block modes and no pack buffer (which
// would take the pointer for an offset). Readers size their area from it
// and call the library under a DglPixelStoreScope of it, so the size and
// the write follow one state.
DglPixelStore packStore(DglInstance *instance, uint8_t swapBytes, uint8_t lsbFirst)
{
    DglPixelStore store = dGLCurrentPixelStore(instance, dglPack);
    store.swapBytes = swapBytes;
    store.lsbFirst = lsbFirst;
    return store;
}

// Bytes the library writes for the image under the store, skipped pixels
// included; 0 for none.
uint32_t packedBytes(const DglPixelStore &store, GLenum format, GLenum type, GLenum target,
                     GLint width, GLint height, GLint depth)
{
    uint64_t bytes = 0;
    if (width <= 0 || height <= 0 || depth <= 0 ||
        !dGLPixelStoreBytes(store, format, type, target, width, height, depth, &bytes))
        return 0;
    return bytes > UINT32_MAX ? 0 : uint32_t(bytes);
}

} // namespace

// ---- Value counts ----

uint32_t dGLGetValueCount(DglInstance *instance, GLenum pname)
{
    switch (pname) {
    case GL_MODELVIEW_MATRIX:
    case GL_PROJECTION_MATRIX:
    case GL_TEXTURE_MATRIX:
    case GL_COLOR_MATRIX:
    case GL_TRANSPOSE_MODELVIEW_MATRIX:
    case GL_TRANSPOSE_PROJECTION_MATRIX:
    case GL_TRANSPOSE_TEXTURE_MATRIX:
    case GL_TRANSPOSE_COLOR_MATRIX: return 16;
    case GL_CURRENT_COLOR:
    case GL_CURRENT_TEXTURE_COORDS:
    case GL_CURRENT_RASTER_COLOR:
    case GL_CURRENT_RASTER_TEXTURE_COORDS:
    case GL_CURRENT_RASTER_POSITION:
    case GL_LIGHT_MODEL_AMBIENT:
    case GL_FOG_COLOR:
    case GL_ACCUM_CLEAR_VALUE:
    case GL_VIEWPORT:
    case GL_SCISSOR_BOX:
    case GL_COLOR_CLEAR_VALUE:
    case GL_COLOR_WRITEMASK:
    case GL_MAP2_GRID_DOMAIN:
    case GL_BLEND_COLOR:
    case GL_CURRENT_SECONDARY_COLOR:
    case 0x845F: // GL_CURRENT_RASTER_SECONDARY_COLOR
        return 4;
    case GL_CURRENT_NORMAL:
    case GL_POINT_DISTANCE_ATTENUATION: return 3;
    case GL_POINT_SIZE_RANGE:
    case GL_LINE_WIDTH_RANGE:
    case GL_POLYGON_MODE:
    case GL_DEPTH_RANGE:
    case GL_MAX_VIEWPORT_DIMS:
    case GL_MAP1_GRID_DOMAIN:
    case GL_MAP2_GRID_SEGMENTS:
    case GL_ALIASED_POINT_SIZE_RANGE:
    case GL_ALIASED_LINE_WIDTH_RANGE: return 2;
    case GL_COMPRESSED_TEXTURE_FORMATS: {
        int32_t formats = dGLQueryInteger(instance, GL_NUM_COMPRESSED_TEXTURE_FORMATS);
        return formats > 0 ? uint32_t(formats) : 0;
    }
    default: return 1;
    }
}

uint32_t dGLLightValueCount(GLenum pname)
{
    if (pname >= GL_AMBIENT && pname <= GL_POSITION)
        return 4;
    if (pname == GL_SPOT_DIRECTION)
        return 3;
    if (pname >= GL_SPOT_EXPONENT && pname <= GL_QUADRATIC_ATTENUATION)
        return 1;
    warn("GLXvorn: Unsupported light value %s", pname);
    return 1;
}

uint32_t dGLMaterialValueCount(GLenum pname)
{
    switch (pname) {
    case GL_AMBIENT:
    case GL_DIFFUSE:
    case GL_SPECULAR:
    case GL_EMISSION: return 4;
    case GL_SHININESS: return 1;
    case GL_COLOR_INDEXES: return 3;
    default: warn("GLXvorn: Unsupported material %s", pname); return 4;
    }
}

uint32_t dGLMapValueCount(DglInstance *instance, GLenum target, GLenum query)
{
    uint32_t dimension = 1, components = mapComponents(target, GL_MAP1_COLOR_4);
    if (!components) {
        components = mapComponents(target, GL_MAP2_COLOR_4);
        if (components)
            dimension = 2;
        else
            warn("GLXvorn: Unsupported map target %s", target);
    }
    switch (query) {
    case GL_COEFF: {
        GLint orders[10] = {};
        instance->entryPoints.glGetMapiv(target, GL_ORDER, orders);
        uint64_t points = orders[0] > 0 ? uint64_t(orders[0]) : 0;
        if (dimension == 2)
            points *= orders[1] > 0 ? uint64_t(orders[1]) : 0;
        // The library writes every component of every point.
        uint64_t count = points * components;
        return count > UINT32_MAX / 8 ? 0 : uint32_t(count);
    }
    case GL_ORDER: return dimension;
    case GL_DOMAIN: return 2 * dimension;
    default: warn("GLXvorn: Unsupported map query %s", query); return 0;
    }
}

uint32_t dGLPixelMapValueCount(DglInstance *instance, GLenum map)
{
    if (map >= GL_PIXEL_MAP_I_TO_I && map <= GL_PIXEL_MAP_A_TO_A) {
        int32_t size =
            dGLQueryInteger(instance, GL_PIXEL_MAP_I_TO_I_SIZE + (map - GL_PIXEL_MAP_I_TO_I));
        return size > 0 ? uint32_t(size) : 0;
    }
    warn("GLXvorn: Unsupported pixel map %s", map);
    return 0;
}

uint32_t dGLTexEnvValueCount(GLenum pname)
{
    return pname == GL_TEXTURE_ENV_COLOR ? 4 : 1;
}

uint32_t dGLTexGenValueCount(GLenum pname)
{
    if (pname == GL_TEXTURE_GEN_MODE)
        return 1;
    if (pname == GL_OBJECT_PLANE || pname == GL_EYE_PLANE)
        return 4;
    warn("GLXvorn: Unsupported tex gen %s", pname);
    return 0;
}

uint32_t dGLTexParameterValueCount(GLenum pname)
{
    return pname == GL_TEXTURE_BORDER_COLOR || pname == GL_TEXTURE_SWIZZLE_RGBA ? 4 : 1;
}

uint32_t dGLConvolutionValueCount(GLenum pname)
{
    return pname == GL_CONVOLUTION_BORDER_COLOR || pname == GL_CONVOLUTION_FILTER_SCALE ||
                   pname == GL_CONVOLUTION_FILTER_BIAS
               ? 4
               : 1;
}

uint32_t dGLColorTableValueCount(GLenum pname)
{
    return pname == GL_COLOR_TABLE_SCALE || pname == GL_COLOR_TABLE_BIAS ? 4 : 1;
}

uint32_t dGLAttribValueCountQuiet(GLenum pname)
{
    return pname == 0x8620 || (pname >= 0x8622 && pname <= 0x8626) ? 1 : 0;
}

uint32_t dGLAttribValueCount(GLenum pname)
{
    uint32_t count = dGLAttribValueCountQuiet(pname);
    if (!count)
        logProblem("UNE", __FILE__, __LINE__);
    return count;
}

// ---- Commands ----

void dGLFinish(DglInstance *instance, uint32_t tag)
{
    enter(instance, tag).glFinish();
    dGLQueuedDrawn(instance);
}

void dGLFlush(DglInstance *instance, uint32_t tag)
{
    enter(instance, tag).glFlush();
}

void dGLSwapBuffers(DglInstance *instance, uint32_t tag, uint32_t drawable)
{
    if (dGLDetachSwap(instance, tag, drawable))
        return;
    enter(instance, tag).glXSwapBuffers(dGLTagDisplay(instance, tag), drawable);
    // The swap shows the frame whole: the library drew what it was handed.
    dGLQueuedDrawn(instance);
}

void dGLWaitGL(DglInstance *instance, uint32_t tag)
{
    enter(instance, tag).glXWaitGL();
}

void dGLWaitX(DglInstance *instance, uint32_t tag)
{
    enter(instance, tag).glXWaitX();
}

namespace {

// Every thread that runs requests raises it.
void raiseHighestList(DglInstance *instance, uint32_t list)
{
    std::atomic_ref<uint32_t> highest(instance->highestList);
    uint32_t seen = highest.load();
    while (seen < list && !highest.compare_exchange_weak(seen, list)) {
    }
}

} // namespace

void dGLNewList(DglInstance *instance, uint32_t tag, GLuint list, GLenum mode)
{
    DglEntryPoints &gl = enter(instance, tag);
    if (!dGLChargeBoundName(instance, DglMemoryKind::list, list))
        return;
    gl.glNewList(list, mode);
    dGLWorkNewList(instance);
    raiseHighestList(instance, list);
}

void dGLEndList(DglInstance *instance, uint32_t tag)
{
    enter(instance, tag).glEndList();
    dGLWorkEndList(instance);
}

void dGLDeleteLists(DglInstance *instance, uint32_t tag, GLuint list, GLsizei range)
{
    DglEntryPoints &gl = enter(instance, tag);
    // The library visits every number of the range, list or not: names past
    // the highest list ever made hold none, and a range still longer is
    // refused rather than let one client stall all the others.
    if (range > 0) {
        uint32_t highest = std::atomic_ref<uint32_t>(instance->highestList).load();
        uint64_t held = highest >= list ? uint64_t(highest) - list + 1 : 0;
        range = GLsizei(std::min<uint64_t>(uint64_t(range), held));
        if (range == 0)
            return;
        if (uint32_t(range) > dglCountLimit) {
            dGLRaiseError(instance, GL_OUT_OF_MEMORY);
            return;
        }
    }
    gl.glDeleteLists(list, range);
    if (range > 0)
        dGLReleaseListNames(instance, list, uint32_t(range));
    dGLWorkDeleteLists(instance, list, uint32_t(std::max(range, 0)));
}

GLuint dGLGenLists(DglInstance *instance, uint32_t tag, GLsizei range)
{
    DglEntryPoints &gl = enter(instance, tag);
    // The library makes every list of the range at once.
    if (range > 0 && uint32_t(range) > dglCountLimit) {
        dGLRaiseError(instance, GL_OUT_OF_MEMORY);
        return 0;
    }
    if (range == 0 || (range > 0 && !dGLNamesFit(instance, DglMemoryKind::list, uint32_t(range))))
        return 0;
    GLuint first = gl.glGenLists(range);
    if (first && range > 0) {
        raiseHighestList(instance,
                         uint32_t(std::min<uint64_t>(uint64_t(first) + uint32_t(range) - 1,
                                                     UINT32_MAX)));
        dGLChargeNames(instance, DglMemoryKind::list, &first, uint32_t(range));
    }
    return first;
}

void dGLPixelStoref(DglInstance *instance, uint32_t tag, GLenum pname, GLfloat value)
{
    enter(instance, tag).glPixelStoref(pname, value);
}

void dGLPixelStorei(DglInstance *instance, uint32_t tag, GLenum pname, GLint value)
{
    enter(instance, tag).glPixelStorei(pname, value);
}

void dGLDeleteTextures(DglInstance *instance, uint32_t tag, const void *names, GLsizei count)
{
    DglEntryPoints &gl = enter(instance, tag);
    if (count <= 0) {
        gl.glDeleteTextures(count, NULL);
        return;
    }
    // The names may sit at any alignment inside a request.
    uint8_t *copy =
        uint64_t(count) * 4 <= UINT32_MAX ? dGLGetScratch(instance, 4 * uint32_t(count)) : NULL;
    if (!copy)
        return;
    memcpy(copy, names, 4 * size_t(count));
    gl.glDeleteTextures(count, reinterpret_cast<const GLuint *>(copy));
    dGLReleaseMemory(instance, DglMemoryKind::texture, copy, uint32_t(count));
}

const uint8_t *dGLGenTextures(DglInstance *instance, uint32_t tag, GLsizei count)
{
    DglEntryPoints &gl = enter(instance, tag);
    if (count > 0 && uint32_t(count) > dglCountLimit)
        return NULL;
    uint32_t n = count > 0 ? uint32_t(count) : 0;
    uint8_t *names = values(instance, n, 4);
    // Names the budget refuses are answered as zeros, with its GL error. None
    // asked makes the library walk its names all the same: it is not asked.
    if (names && count != 0 && dGLNamesFit(instance, DglMemoryKind::texture, n)) {
        gl.glGenTextures(count, reinterpret_cast<GLuint *>(names));
        dGLChargeNames(instance, DglMemoryKind::texture, names, n);
    }
    return names;
}

uint8_t dGLIsEnabled(DglInstance *instance, uint32_t tag, GLenum capability)
{
    return enter(instance, tag).glIsEnabled(capability) ? 1 : 0;
}

uint8_t dGLIsList(DglInstance *instance, uint32_t tag, GLuint list)
{
    return enter(instance, tag).glIsList(list) ? 1 : 0;
}

uint8_t dGLIsTexture(DglInstance *instance, uint32_t tag, GLuint texture)
{
    return enter(instance, tag).glIsTexture(texture) ? 1 : 0;
}

const GLubyte *dGLGetString(DglInstance *instance, uint32_t tag, GLenum name)
{
    return enter(instance, tag).glGetString(name);
}

GLenum dGLGetError(DglInstance *instance, uint32_t tag)
{
    DglEntryPoints &gl = enter(instance, tag);
    // An error the proxy raised in place of a call came first.
    GLenum error = dGLTakePendingError(instance);
    if (error == GL_NO_ERROR)
        error = gl.glGetError();
    if (error != GL_NO_ERROR)
        logEmit(logXerrorChannel, __FILE__, __LINE__,
                logFormat("<= GL error %s using tag %u from display %s for %s",
                          gltypeEnumName(error), tag, xmiscShortDisplayName(instance->display),
                          scrClientName(currentClient)));
    return error;
}

// ---- State queries ----

namespace {

// A state query of count values of Value: the float, integer and double
// forms of a getter differ only in the entry point and the element.
template <typename Value, typename Entry, typename... Args>
const uint8_t *counted(DglInstance *instance, uint32_t *count, uint32_t n, Entry entry,
                       Args... args)
{
    *count = n;
    uint8_t *scratch = values(instance, n, sizeof(Value));
    if (scratch)
        entry(args..., reinterpret_cast<Value *>(scratch));
    return scratch;
}

} // namespace

const uint8_t *dGLGetBooleanv(DglInstance *instance, uint32_t tag, GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLboolean>(instance, count, dGLGetValueCount(instance, pname), gl.glGetBooleanv,
                              pname);
}

const uint8_t *dGLGetIntegerv(DglInstance *instance, uint32_t tag, GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, dGLGetValueCount(instance, pname), gl.glGetIntegerv,
                          pname);
}

const uint8_t *dGLGetFloatv(DglInstance *instance, uint32_t tag, GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, dGLGetValueCount(instance, pname), gl.glGetFloatv,
                            pname);
}

const uint8_t *dGLGetDoublev(DglInstance *instance, uint32_t tag, GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLdouble>(instance, count, dGLGetValueCount(instance, pname), gl.glGetDoublev,
                             pname);
}

const uint8_t *dGLGetLightfv(DglInstance *instance, uint32_t tag, GLenum light, GLenum pname,
                             uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, dGLLightValueCount(pname), gl.glGetLightfv, light,
                            pname);
}

const uint8_t *dGLGetLightiv(DglInstance *instance, uint32_t tag, GLenum light, GLenum pname,
                             uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, dGLLightValueCount(pname), gl.glGetLightiv, light,
                          pname);
}

const uint8_t *dGLGetMaterialfv(DglInstance *instance, uint32_t tag, GLenum face, GLenum pname,
                                uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, dGLMaterialValueCount(pname), gl.glGetMaterialfv, face,
                            pname);
}

const uint8_t *dGLGetMaterialiv(DglInstance *instance, uint32_t tag, GLenum face, GLenum pname,
                                uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, dGLMaterialValueCount(pname), gl.glGetMaterialiv, face,
                          pname);
}

const uint8_t *dGLGetMapdv(DglInstance *instance, uint32_t tag, GLenum target, GLenum query,
                           uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLdouble>(instance, count, dGLMapValueCount(instance, target, query),
                             gl.glGetMapdv, target, query);
}

const uint8_t *dGLGetMapfv(DglInstance *instance, uint32_t tag, GLenum target, GLenum query,
                           uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, dGLMapValueCount(instance, target, query),
                            gl.glGetMapfv, target, query);
}

const uint8_t *dGLGetMapiv(DglInstance *instance, uint32_t tag, GLenum target, GLenum query,
                           uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, dGLMapValueCount(instance, target, query), gl.glGetMapiv,
                          target, query);
}

const uint8_t *dGLGetPixelMapfv(DglInstance *instance, uint32_t tag, GLenum map, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, dGLPixelMapValueCount(instance, map),
                            gl.glGetPixelMapfv, map);
}

const uint8_t *dGLGetPixelMapuiv(DglInstance *instance, uint32_t tag, GLenum map, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLuint>(instance, count, dGLPixelMapValueCount(instance, map),
                           gl.glGetPixelMapuiv, map);
}

const uint8_t *dGLGetPixelMapusv(DglInstance *instance, uint32_t tag, GLenum map, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLushort>(instance, count, dGLPixelMapValueCount(instance, map),
                             gl.glGetPixelMapusv, map);
}

const uint8_t *dGLGetTexEnvfv(DglInstance *instance, uint32_t tag, GLenum target, GLenum pname,
                              uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, dGLTexEnvValueCount(pname), gl.glGetTexEnvfv, target,
                            pname);
}

const uint8_t *dGLGetTexEnviv(DglInstance *instance, uint32_t tag, GLenum target, GLenum pname,
                              uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, dGLTexEnvValueCount(pname), gl.glGetTexEnviv, target,
                          pname);
}

const uint8_t *dGLGetTexGendv(DglInstance *instance, uint32_t tag, GLenum coord, GLenum pname,
                              uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLdouble>(instance, count, dGLTexGenValueCount(pname), gl.glGetTexGendv, coord,
                             pname);
}

const uint8_t *dGLGetTexGenfv(DglInstance *instance, uint32_t tag, GLenum coord, GLenum pname,
                              uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, dGLTexGenValueCount(pname), gl.glGetTexGenfv, coord,
                            pname);
}

const uint8_t *dGLGetTexGeniv(DglInstance *instance, uint32_t tag, GLenum coord, GLenum pname,
                              uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, dGLTexGenValueCount(pname), gl.glGetTexGeniv, coord,
                          pname);
}

const uint8_t *dGLGetTexParameterfv(DglInstance *instance, uint32_t tag, GLenum target,
                                    GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, dGLTexParameterValueCount(pname),
                            gl.glGetTexParameterfv, target, pname);
}

const uint8_t *dGLGetTexParameteriv(DglInstance *instance, uint32_t tag, GLenum target,
                                    GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, dGLTexParameterValueCount(pname), gl.glGetTexParameteriv,
                          target, pname);
}

const uint8_t *dGLGetColorTableParameterfv(DglInstance *instance, uint32_t tag, GLenum target,
                                           GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, dGLColorTableValueCount(pname),
                            gl.glGetColorTableParameterfv, target, pname);
}

const uint8_t *dGLGetColorTableParameteriv(DglInstance *instance, uint32_t tag, GLenum target,
                                           GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, dGLColorTableValueCount(pname),
                          gl.glGetColorTableParameteriv, target, pname);
}

const uint8_t *dGLGetConvolutionParameterfv(DglInstance *instance, uint32_t tag, GLenum target,
                                            GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, dGLConvolutionValueCount(pname),
                            gl.glGetConvolutionParameterfv, target, pname);
}

const uint8_t *dGLGetConvolutionParameteriv(DglInstance *instance, uint32_t tag, GLenum target,
                                            GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, dGLConvolutionValueCount(pname),
                          gl.glGetConvolutionParameteriv, target, pname);
}

const uint8_t *dGLGetHistogramParameterfv(DglInstance *instance, uint32_t tag, GLenum target,
                                          GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, 1, gl.glGetHistogramParameterfv, target, pname);
}

const uint8_t *dGLGetHistogramParameteriv(DglInstance *instance, uint32_t tag, GLenum target,
                                          GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, 1, gl.glGetHistogramParameteriv, target, pname);
}

const uint8_t *dGLGetMinmaxParameterfv(DglInstance *instance, uint32_t tag, GLenum target,
                                       GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLfloat>(instance, count, 1, gl.glGetMinmaxParameterfv, target, pname);
}

const uint8_t *dGLGetMinmaxParameteriv(DglInstance *instance, uint32_t tag, GLenum target,
                                       GLenum pname, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    return counted<GLint>(instance, count, 1, gl.glGetMinmaxParameteriv, target, pname);
}

GLint dGLGetTexLevelParameteriv(DglInstance *instance, uint32_t tag, GLenum target, GLint level,
                                GLenum pname)
{
    GLint value = 0;
    enter(instance, tag).glGetTexLevelParameteriv(target, level, pname, &value);
    return value;
}

const uint8_t *dGLGetPolygonStipple(DglInstance *instance, uint32_t tag, uint8_t lsbFirst)
{
    DglEntryPoints &gl = enter(instance, tag);
    // The reply is 32 rows of 4 bytes whatever pack state the client set:
    // the library packs the stipple by that state, so it is set aside for
    // the read and put back after it.
    uint8_t *scratch = values(instance, 128, 1);
    if (!scratch)
        return NULL;
    DglPixelStore tight = dGLTightPixelStore(4);
    tight.lsbFirst = lsbFirst;
    DglPixelStoreScope scope(instance, dglPack, tight);
    gl.glGetPolygonStipple(scratch);
    return scratch;
}

const uint8_t *dGLGetClipPlane(DglInstance *instance, uint32_t tag, GLenum plane)
{
    DglEntryPoints &gl = enter(instance, tag);
    uint8_t *scratch = values(instance, 4, 8);
    if (scratch)
        gl.glGetClipPlane(plane, reinterpret_cast<GLdouble *>(scratch));
    return scratch;
}

// ---- Images ----

const uint8_t *dGLReadPixels(DglInstance *instance, uint32_t tag, GLint x, GLint y, GLsizei width,
                             GLsizei height, GLenum format, GLenum type, uint8_t swapBytes,
                             uint8_t lsbFirst, uint32_t *count, uint32_t *elementSize)
{
    DglEntryPoints &gl = enter(instance, tag);
    *count = 0;
    *elementSize = 1;
    DglPixelStore store = packStore(instance, swapBytes, lsbFirst);
    uint32_t size = packedBytes(store, format, type, 0, width, height, 1);
    if (size == 0)
        return NULL;
    // Zeroed: the skipped rows and pixels and the row padding go to the
    // client too, and the library writes none of them.
    uint8_t *scratch = values(instance, size, 1);
    if (!scratch)
        return NULL;
    DglPixelStoreScope scope(instance, dglPack, store);
    gl.glReadPixels(x, y, width, height, format, type, scratch);
    *elementSize = type == GL_BITMAP ? 1 : gltypeSize(type);
    *count = size / *elementSize;
    return scratch;
}

const uint8_t *dGLGetTexImage(DglInstance *instance, uint32_t tag, GLenum target, GLint level,
                              GLenum format, GLenum type, uint8_t swapBytes, GLint *width,
                              GLint *height, GLint *depth, GLint *internalFormat, uint32_t *size)
{
    DglEntryPoints &gl = enter(instance, tag);
    *width = dGLGetTexLevelParameteriv(instance, tag, target, level, GL_TEXTURE_WIDTH);
    *height = dGLGetTexLevelParameteriv(instance, tag, target, level, GL_TEXTURE_HEIGHT);
    *depth = dGLGetTexLevelParameteriv(instance, tag, target, level, GL_TEXTURE_DEPTH);
    *internalFormat =
        dGLGetTexLevelParameteriv(instance, tag, target, level, GL_TEXTURE_INTERNAL_FORMAT);
    DglPixelStore store = dGLCurrentPixelStore(instance, dglPack);
    store.swapBytes = swapBytes;
    *size = packedBytes(store, format, type, target, *width, *height, *depth);
    if (*size == 0)
        return NULL;
    uint8_t *scratch = values(instance, *size, 1);
    if (!scratch) {
        *size = 0;
        return NULL;
    }
    // The image goes out packed the way the request asked.
    DglPixelStoreScope scope(instance, dglPack, store);
    gl.glGetTexImage(target, level, format, type, scratch);
    return scratch;
}

namespace {

// An image of width by height read into the zeroed scratch area, packed
// with swapBytes; *size its bytes, 0 with none (NULL then).
template <typename Read>
const uint8_t *readImage(DglInstance *instance, GLenum format, GLenum type, uint8_t swapBytes,
                         GLint width, GLint height, uint32_t *size, Read read)
{
    DglPixelStore store = dGLCurrentPixelStore(instance, dglPack);
    store.swapBytes = swapBytes;
    *size = packedBytes(store, format, type, 0, width, height, 1);
    if (*size == 0)
        return NULL;
    uint8_t *scratch = values(instance, *size, 1);
    if (!scratch) {
        *size = 0;
        return NULL;
    }
    DglPixelStoreScope scope(instance, dglPack, store);
    read(scratch);
    return scratch;
}

} // namespace

const uint8_t *dGLGetColorTable(DglInstance *instance, uint32_t tag, GLenum target, GLenum format,
                                GLenum type, uint8_t swapBytes, GLint *width, uint32_t *size)
{
    DglEntryPoints &gl = enter(instance, tag);
    *width = 0;
    gl.glGetColorTableParameteriv(target, GL_COLOR_TABLE_WIDTH, width);
    return readImage(instance, format, type, swapBytes, *width, 1, size,
                     [&](uint8_t *out) { gl.glGetColorTable(target, format, type, out); });
}

const uint8_t *dGLGetConvolutionFilter(DglInstance *instance, uint32_t tag, GLenum target,
                                       GLenum format, GLenum type, uint8_t swapBytes, GLint *width,
                                       GLint *height, uint32_t *size)
{
    DglEntryPoints &gl = enter(instance, tag);
    *width = *height = 0;
    gl.glGetConvolutionParameteriv(target, GL_CONVOLUTION_WIDTH, width);
    gl.glGetConvolutionParameteriv(target, GL_CONVOLUTION_HEIGHT, height);
    return readImage(instance, format, type, swapBytes, *width, *height, size,
                     [&](uint8_t *out) { gl.glGetConvolutionFilter(target, format, type, out); });
}

const uint8_t *dGLGetSeparableFilter(DglInstance *instance, uint32_t tag, GLenum target,
                                     GLenum format, GLenum type, uint8_t swapBytes, GLint *width,
                                     GLint *height, uint32_t *size)
{
    DglEntryPoints &gl = enter(instance, tag);
    *width = *height = 0;
    *size = 0;
    gl.glGetConvolutionParameteriv(target, GL_CONVOLUTION_WIDTH, width);
    gl.glGetConvolutionParameteriv(target, GL_CONVOLUTION_HEIGHT, height);
    // The column goes out as a row of height pixels, right after the row.
    DglPixelStore store = dGLCurrentPixelStore(instance, dglPack);
    store.swapBytes = swapBytes;
    uint32_t rowBytes = packedBytes(store, format, type, 0, *width, 1, 1);
    uint32_t columnBytes = packedBytes(store, format, type, 0, *height, 1, 1);
    if (!rowBytes || !columnBytes || uint64_t(rowBytes) + columnBytes > UINT32_MAX)
        return NULL;
    uint8_t *scratch = values(instance, rowBytes + columnBytes, 1);
    if (!scratch)
        return NULL;
    *size = rowBytes + columnBytes;
    DglPixelStoreScope scope(instance, dglPack, store);
    // The span is not written by the library.
    gl.glGetSeparableFilter(target, format, type, scratch, scratch + rowBytes, NULL);
    return scratch;
}

const uint8_t *dGLGetHistogram(DglInstance *instance, uint32_t tag, GLenum target, uint8_t reset,
                               GLenum format, GLenum type, uint8_t swapBytes, GLint *width,
                               uint32_t *size)
{
    DglEntryPoints &gl = enter(instance, tag);
    *width = 0;
    gl.glGetHistogramParameteriv(target, GL_HISTOGRAM_WIDTH, width);
    return readImage(instance, format, type, swapBytes, *width, 1, size,
                     [&](uint8_t *out) { gl.glGetHistogram(target, reset, format, type, out); });
}

const uint8_t *dGLGetMinmax(DglInstance *instance, uint32_t tag, GLenum target, uint8_t reset,
                            GLenum format, GLenum type, uint8_t swapBytes, uint32_t *size)
{
    DglEntryPoints &gl = enter(instance, tag);
    // The minimum and the maximum: an image of two pixels.
    return readImage(instance, format, type, swapBytes, 2, 1, size,
                     [&](uint8_t *out) { gl.glGetMinmax(target, reset, format, type, out); });
}

// ---- Render mode ----

namespace {

// Errors the library holds, kept as the context's pending error, so that a
// check of the library's answer to the next call costs the client none.
void setErrorsAside(DglInstance *instance)
{
    GLenum error = instance->entryPoints.glGetError();
    if (error != GL_NO_ERROR)
        dGLRaiseError(instance, error);
}

// Whether the library took block as the buffer that pointerName names. The
// library is asked: between glBegin and glEnd (a display list's glBegin
// too) it refuses the buffer and the error query alike, so no error is no
// proof. A library without glGetPointerv is judged by its error and the
// primitive the executor knows of.
bool libraryTook(DglInstance *instance, GLenum pointerName, const uint8_t *block, GLenum error)
{
    void *entry = NULL;
    if (!instance->library || pluginResolveSymbol(instance->library, "glGetPointerv", &entry))
        return error == GL_NO_ERROR && !dGLLane(instance).inBeginEnd;
    void *held = NULL;
    reinterpret_cast<void (*)(GLenum, void **)>(entry)(pointerName, &held);
    return held == block;
}

// Hands a new zeroed block of size words to the library through give; the
// context's old block goes once the library took the new one, which it
// refuses while it records (and for a negative size), going on writing the
// old one.
template <typename Give>
void replaceBlock(DglInstance *instance, GLsizei size, GLenum pointerName,
                  uint8_t *DglContextHandle::*block, uint32_t DglContextHandle::*words, Give give)
{
    DglContextHandle *record = dGLCurrentContext(instance);
    if (!record)
        return;
    uint64_t count = size > 0 ? uint64_t(size) : 0;
    auto *fresh = static_cast<uint8_t *>(memCalloc(1, 4 * count + 4));
    if (!fresh) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    setErrorsAside(instance);
    give(fresh);
    GLenum error = instance->entryPoints.glGetError();
    if (error != GL_NO_ERROR)
        dGLRaiseError(instance, error);
    if (!libraryTook(instance, pointerName, fresh, error)) {
        free(fresh);
        return;
    }
    free(record->*block);
    record->*block = fresh;
    record->*words = uint32_t(count);
}

// Words of the hit records the library wrote: a name count, two depths
// and the names each.
uint32_t hitWords(const uint8_t *block, uint32_t size, GLint hits)
{
    uint64_t at = 0;
    for (GLint i = 0; i < hits && at < size; i++) {
        uint32_t names;
        memcpy(&names, block + 4 * at, 4);
        at += 3 + uint64_t(names);
    }
    return uint32_t(std::min<uint64_t>(at, size));
}

} // namespace

void dGLSelectBuffer(DglInstance *instance, uint32_t tag, GLsizei size)
{
    DglEntryPoints &gl = enter(instance, tag);
    replaceBlock(instance, size, GL_SELECTION_BUFFER_POINTER, &DglContextHandle::selectBuffer,
                 &DglContextHandle::selectSize, [&](uint8_t *block) {
                     gl.glSelectBuffer(size, reinterpret_cast<GLuint *>(block));
                 });
}

void dGLFeedbackBuffer(DglInstance *instance, uint32_t tag, GLsizei size, GLenum type)
{
    DglEntryPoints &gl = enter(instance, tag);
    replaceBlock(instance, size, GL_FEEDBACK_BUFFER_POINTER, &DglContextHandle::feedbackBuffer,
                 &DglContextHandle::feedbackSize, [&](uint8_t *block) {
                     gl.glFeedbackBuffer(size, type, reinterpret_cast<GLfloat *>(block));
                 });
}

GLint dGLRenderMode(DglInstance *instance, uint32_t tag, GLenum mode, const uint8_t **buffer,
                    uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    *buffer = NULL;
    *count = 0;
    // The mode left is the library's own, of the context that is current.
    GLint leaving = GL_RENDER;
    gl.glGetIntegerv(GL_RENDER_MODE, &leaving);
    if ((mode == GL_SELECT || mode == GL_FEEDBACK) && !dGLChargeModeStore(instance))
        return 0;
    GLint result = gl.glRenderMode(mode);
    DglContextHandle *record = dGLCurrentContext(instance);
    if (!record)
        return result;
    // A negative result is an overflow: the library filled the whole block.
    if (leaving == GL_SELECT && record->selectBuffer) {
        *buffer = record->selectBuffer;
        *count = result < 0 ? record->selectSize
                            : hitWords(record->selectBuffer, record->selectSize, result);
    } else if (leaving == GL_FEEDBACK && record->feedbackBuffer) {
        *buffer = record->feedbackBuffer;
        *count =
            result < 0 ? record->feedbackSize : std::min(uint32_t(result), record->feedbackSize);
    }
    return result;
}

// ---- Objects ----

// The shadows are the main thread's: they learn of the library's objects
// when the job that made or deleted them ends there (dGLAtJobEnd).

GLuint dGLCreateProgram(DglInstance *instance, uint32_t tag)
{
    GLuint name = enter(instance, tag).glCreateProgram();
    dGLAtJobEnd([owner = ownerOf(instance), name] { glxShadowCreateProgram(owner, name, name); });
    return name;
}

GLuint dGLCreateShader(DglInstance *instance, uint32_t tag, GLenum type)
{
    GLuint name = enter(instance, tag).glCreateShader(type);
    dGLAtJobEnd([owner = ownerOf(instance), name, type] {
        glxShadowCreateShader(owner, name, name, type);
    });
    return name;
}

void dGLDeleteProgram(DglInstance *instance, uint32_t tag, GLuint program)
{
    enter(instance, tag).glDeleteProgram(program);
    dGLAtJobEnd([owner = ownerOf(instance), program] { glxShadowDeleteProgram(owner, program); });
}

void dGLDeleteShader(DglInstance *instance, uint32_t tag, GLuint shader)
{
    enter(instance, tag).glDeleteShader(shader);
    dGLAtJobEnd([owner = ownerOf(instance), shader] { glxShadowDeleteShader(owner, shader); });
}

const uint8_t *dGLGenBuffers(DglInstance *instance, uint32_t tag, GLsizei count)
{
    DglEntryPoints &gl = enter(instance, tag);
    uint32_t n = count > 0 ? uint32_t(count) : 0;
    uint8_t *names = values(instance, n, 4);
    if (names && (count == 0 || !dGLNamesFit(instance, DglMemoryKind::buffer, n)))
        return names;
    dGLLane(instance).bufferCount += count > 0 ? count : 0;
    if (names) {
        gl.glGenBuffers(count, reinterpret_cast<GLuint *>(names));
        dGLChargeNames(instance, DglMemoryKind::buffer, names, n);
    }
    return names;
}

void dGLDeleteBuffers(DglInstance *instance, uint32_t tag, GLsizei count, const void *names)
{
    DglEntryPoints &gl = enter(instance, tag);
    if (count > 0) {
        uint8_t *copy =
            uint64_t(count) * 4 <= UINT32_MAX ? dGLGetScratch(instance, 4 * uint32_t(count)) : NULL;
        if (!copy)
            return;
        memcpy(copy, names, 4 * size_t(count));
        gl.glDeleteBuffers(count, reinterpret_cast<const GLuint *>(copy));
        dGLReleaseMemory(instance, DglMemoryKind::buffer, copy, uint32_t(count));
        dGLLane(instance).bufferCount -= count;
    }
}
