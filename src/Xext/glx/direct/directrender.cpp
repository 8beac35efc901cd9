// Xext/glx/direct/directrender.cpp - GLXRender and GLXRenderLarge on a direct Head:
// each command decoded from its body and made one call of the GL library.
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directthread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "Proxy/xcore.h"
#include "Xext/glx/indirect/commandheads.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directobjects.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directwork.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/direct/pixelstore.h"
#include "Xext/glx/indirect/rendertable.h"
#include "Xext/glx/shadows.h"
#include "runtime/logging.h"
#include "runtime/units.h"
#include "xhelpers/gldatatype.h"

namespace {

// glBegin: the primitive it begins is charged whole when its glEnd is in
// the same request.
constexpr uint32_t glxBeginOpcode = 4;

// The render table's word on where the command may run.
bool libraryOnly(uint32_t opcode)
{
    const GlxRenderRow *row = glxRenderRow(opcode);
    return row && row->runs == glxRunsOnGlThread;
}

// Enums of vendor extensions that the public headers may lack.
constexpr uint32_t glAbgr = 0x8000;
constexpr uint32_t gl422 = 0x80CC, gl422Rev = 0x80CD, gl422Average = 0x80CE,
                   gl422RevAverage = 0x80CF;
constexpr uint32_t glDepthStencilNv = 0x84F9, glUnsignedInt248Nv = 0x84FA;
constexpr uint32_t glYcbcrMesa = 0x8757;
// The generic attributes of the vendor's vertex programs.
constexpr uint32_t nvVertexAttribs = 16;
constexpr uint32_t glUnsignedShort88Apple = 0x85BA, glUnsignedShort88RevApple = 0x85BB;
constexpr uint32_t glProxyTextureColorTableSgi = 0x80BD, glProxyTexture4dSgis = 0x8135,
                   glProxyPostImageTransformColorTableHp = 0x8163;

const char *clientName()
{
    return dGLClientName();
}

// One value of the body at its byte position: pointers point into the body,
// scalars are copied out (the stream aligns to 4 bytes only).
template <typename T> T readAt(const uint8_t *p)
{
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(const_cast<uint8_t *>(p));
    } else {
        T value;
        memcpy(&value, p, sizeof value);
        return value;
    }
}

template <typename T> constexpr uint64_t scalarBytes = std::is_pointer_v<T> ? 0 : sizeof(T);

int32_t int32At(const uint8_t *body, uint32_t offset)
{
    return readAt<int32_t>(body + offset);
}

uint32_t card32At(const uint8_t *body, uint32_t offset)
{
    return readAt<uint32_t>(body + offset);
}

// The command being executed: its body, what it holds, and the check that
// what the library will read lies inside it.
struct Command {
    DglInstance *instance;
    uint32_t opcode;
    const uint8_t *body;
    uint32_t length;

    bool fits(uint64_t need) const { return dGLCommandFits(opcode, length, need); }
    uint32_t card32(uint32_t offset) const { return card32At(body, offset); }
    int32_t int32(uint32_t offset) const { return int32At(body, offset); }

    // fn with its arguments at the offsets given (in the function's order);
    // arrays among them must fit in need bytes, scalars are checked here.
    template <typename R, typename... A, typename... O>
    bool run(uint64_t need, R (*fn)(A...), O... offsets)
    {
        static_assert(sizeof...(A) == sizeof...(O), "one offset per argument");
        ((need = std::max<uint64_t>(need, uint64_t(offsets) + scalarBytes<A>)), ...);
        if (!fits(need))
            return false;
        fn(readAt<A>(body + offsets)...);
        return true;
    }
};

uint64_t nonNegative(int32_t value)
{
    return value > 0 ? uint64_t(value) : 0;
}

// Values a parameter vector holds for its pname (never below one, which
// the library reads before it looks at the pname).
uint32_t fogValues(uint32_t pname)
{
    return pname == GL_FOG_COLOR ? 4 : 1;
}

uint32_t lightValues(uint32_t pname)
{
    if (pname >= GL_AMBIENT && pname <= GL_POSITION)
        return 4;
    return pname == GL_SPOT_DIRECTION ? 3 : 1;
}

uint32_t lightModelValues(uint32_t pname)
{
    return pname == GL_LIGHT_MODEL_AMBIENT ? 4 : 1;
}

uint32_t materialValues(uint32_t pname)
{
    switch (pname) {
    case GL_AMBIENT:
    case GL_DIFFUSE:
    case GL_SPECULAR:
    case GL_EMISSION:
    case GL_AMBIENT_AND_DIFFUSE: return 4;
    case GL_COLOR_INDEXES: return 3;
    default: return 1;
    }
}

// The crop rectangle, an embedded-profile pname, is four values where the
// library knows it.
constexpr uint32_t glTextureCropRectOes = 0x8B9D;

uint32_t texParameterValues(uint32_t pname)
{
    return pname == GL_TEXTURE_BORDER_COLOR || pname == GL_TEXTURE_SWIZZLE_RGBA ||
                   pname == glTextureCropRectOes
               ? 4
               : 1;
}

uint32_t texEnvValues(uint32_t pname)
{
    return pname == GL_TEXTURE_ENV_COLOR ? 4 : 1;
}

// Any pname but the mode counts as a plane: one the library does not know
// may still be read as one before it is refused, never as more.
uint32_t texGenValues(uint32_t pname)
{
    return pname == GL_TEXTURE_GEN_MODE ? 1 : 4;
}

uint32_t convolutionValues(uint32_t pname)
{
    return pname == GL_CONVOLUTION_BORDER_COLOR || pname == GL_CONVOLUTION_FILTER_SCALE ||
                   pname == GL_CONVOLUTION_FILTER_BIAS
               ? 4
               : 1;
}

// Libraries that convert the integer form pick four values by names of the
// tables as well as by the scale and bias pnames.
uint32_t colorTableValues(uint32_t pname)
{
    switch (pname) {
    case GL_COLOR_TABLE_SCALE:
    case GL_COLOR_TABLE_BIAS:
    case GL_COLOR_TABLE:
    case GL_POST_CONVOLUTION_COLOR_TABLE:
    case GL_POST_COLOR_MATRIX_COLOR_TABLE:
    case GL_TEXTURE_COLOR_TABLE_SGI: return 4;
    default: return 1;
    }
}

uint32_t pointValues(uint32_t pname)
{
    return pname == GL_POINT_DISTANCE_ATTENUATION ? 3 : 1;
}

// Bytes of one list name of glCallLists; 0 for a type the library refuses.
uint32_t listNameBytes(uint32_t type)
{
    switch (type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE: return 1;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_2_BYTES: return 2;
    case GL_3_BYTES: return 3;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT:
    case GL_4_BYTES: return 4;
    default: return 0;
    }
}

bool isProxyTarget(uint32_t target)
{
    switch (target) {
    case GL_PROXY_HISTOGRAM:
    case GL_PROXY_TEXTURE_1D:
    case GL_PROXY_TEXTURE_2D:
    case GL_PROXY_TEXTURE_3D:
    case glProxyTextureColorTableSgi:
    case GL_PROXY_COLOR_TABLE:
    case GL_PROXY_POST_CONVOLUTION_COLOR_TABLE:
    case GL_PROXY_POST_COLOR_MATRIX_COLOR_TABLE:
    case glProxyTexture4dSgis:
    case glProxyPostImageTransformColorTableHp:
    case GL_PROXY_TEXTURE_RECTANGLE_ARB:
    case GL_PROXY_TEXTURE_CUBE_MAP: return true;
    default: return false;
    }
}

uint32_t formatComponents(uint32_t format)
{
    switch (format) {
    case GL_COLOR_INDEX:
    case GL_STENCIL_INDEX:
    case GL_DEPTH_COMPONENT:
    case GL_RED:
    case GL_GREEN:
    case GL_BLUE:
    case GL_ALPHA:
    case GL_LUMINANCE:
    case GL_INTENSITY: return 1;
    case GL_LUMINANCE_ALPHA:
    case gl422:
    case gl422Rev:
    case gl422Average:
    case gl422RevAverage:
    case glDepthStencilNv:
    case glYcbcrMesa: return 2;
    case GL_RGB:
    case GL_BGR: return 3;
    case GL_RGBA:
    case GL_BGRA:
    case glAbgr: return 4;
    default: return 0;
    }
}

// Bytes per element, and whether the type packs a whole pixel; 0 unknown.
uint32_t typeBytes(uint32_t type, bool *packed)
{
    *packed = false;
    switch (type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE: return 1;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT: return 2;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT: return 4;
    }
    *packed = true;
    switch (type) {
    case GL_UNSIGNED_BYTE_3_3_2:
    case GL_UNSIGNED_BYTE_2_3_3_REV: return 1;
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_5_5_5_1:
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_5_6_5_REV:
    case GL_UNSIGNED_SHORT_4_4_4_4_REV:
    case GL_UNSIGNED_SHORT_1_5_5_5_REV:
    case glUnsignedShort88Apple:
    case glUnsignedShort88RevApple: return 2;
    case GL_UNSIGNED_INT_8_8_8_8:
    case GL_UNSIGNED_INT_10_10_10_2:
    case GL_UNSIGNED_INT_8_8_8_8_REV:
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case glUnsignedInt248Nv: return 4;
    }
    return 0;
}

bool validAlignment(int32_t alignment)
{
    return alignment == 1 || alignment == 2 || alignment == 4 || alignment == 8;
}

// The head at the body's start (20 bytes, or 36 for a 3D one); false, with
// the warning, for one whose values the library would refuse and then size
// the image by modes the client did not send.
bool readPixelHead(Command &command, bool threeD, DglPixelStore *head)
{
    // What the head leaves out (image height and skipped images of a 2D
    // command, the block modes) is held at nothing while the library reads.
    const uint8_t *body = command.body;
    *head = dGLTightPixelStore(0);
    head->swapBytes = body[0];
    head->lsbFirst = body[1];
    head->rowLength = int32At(body, 4);
    if (threeD) {
        head->imageHeight = int32At(body, 8);
        head->skipRows = int32At(body, 16);
        head->skipImages = int32At(body, 20);
        head->skipPixels = int32At(body, 28);
        head->alignment = int32At(body, 32);
    } else {
        head->skipRows = int32At(body, 8);
        head->skipPixels = int32At(body, 12);
        head->alignment = int32At(body, 16);
    }
    if (dGLPixelStoreValid(*head))
        return true;
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: Invalid pixel storage in render command #%u by %s", command.opcode,
                      clientName()));
    return false;
}

// Bytes the library reads for an image under the head, skip pixels
// included; false (logged) when the image cannot be sized while the library
// would read one.
bool imageBytes(Command &command, const DglPixelStore &head, uint32_t format, uint32_t type,
                uint32_t target, int32_t width, int32_t height, int32_t depth, uint64_t *bytes)
{
    *bytes = 0;
    if (width == 0 || height == 0 || depth == 0 || isProxyTarget(target))
        return true;
    uint32_t size = dGLImageSize(format, type, target, width, height, depth, head.imageHeight,
                                 head.rowLength, head.skipImages, head.skipRows, head.alignment);
    if (size == 0) {
        // Sizes the library refuses read nothing; anything else unsized
        // would be read blind.
        if (width < 0 || height < 0 || depth < 0)
            return true;
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: Unsized image in render command #%u by %s", command.opcode,
                          clientName()));
        return false;
    }
    uint64_t pixel = dGLPixelBytes(format, type);
    uint64_t skip = pixel ? uint64_t(head.skipPixels) * pixel : (uint64_t(head.skipPixels) + 7) / 8;
    *bytes = uint64_t(size) + skip;
    return true;
}

// Control-point values of an evaluator map target (the map's components).
uint32_t mapValues(uint32_t target, uint32_t first, const char *kind)
{
    static const uint8_t values[9] = {4, 1, 3, 1, 2, 3, 4, 3, 4};
    if (target >= first && target < first + 9)
        return values[target - first];
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: Unsupported %s target %s", kind, gltypeEnumName(target)));
    return 0;
}

// The stride between rows of a 2D map's points; orders the library refuses
// may not make it wrap.
int32_t mapStride(uint32_t k, int32_t vorder)
{
    int64_t stride = int64_t(k) * vorder;
    return stride > INT32_MAX ? INT32_MAX : stride < INT32_MIN ? INT32_MIN : int32_t(stride);
}

// Pixel-carrying commands, their fixed part known to be there; false when
// the command was not executed. The library reads each image under exactly
// the head the command brings, the client's own modes put back after.
bool pixelCommand(Command &c)
{
    DglEntryPoints &gl = c.instance->entryPoints;
    const uint8_t *b = c.body;
    DglPixelStore head;
    if (!readPixelHead(c, c.opcode == 4114 || c.opcode == 4115, &head))
        return false;
    uint64_t bytes = 0;
    switch (c.opcode) {
    case 5: { // glBitmap
        if (!imageBytes(c, head, GL_COLOR_INDEX, GL_BITMAP, 0, c.int32(20), c.int32(24), 1,
                        &bytes) ||
            !c.fits(44 + bytes))
            return false;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        gl.glBitmap(c.int32(20), c.int32(24), readAt<float>(b + 28), readAt<float>(b + 32),
                    readAt<float>(b + 36), readAt<float>(b + 40), b + 44);
        return true;
    }
    case 102: { // glPolygonStipple
        if (!imageBytes(c, head, GL_COLOR_INDEX, GL_BITMAP, 0, 32, 32, 1, &bytes) ||
            !c.fits(20 + bytes))
            return false;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        gl.glPolygonStipple(b + 20);
        return true;
    }
    case 109:   // glTexImage1D
    case 110: { // glTexImage2D
        uint32_t target = c.card32(20);
        int32_t height = c.opcode == 109 ? 1 : c.int32(36);
        if (!imageBytes(c, head, c.card32(44), c.card32(48), target, c.int32(32), height, 1,
                        &bytes))
            return false;
        // A command without any image data is a texture made without pixels.
        const uint8_t *pixels = c.length == 52 ? nullptr : b + 52;
        if (pixels && !c.fits(52 + bytes))
            return false;
        if (!dGLChargeTexImage(c.instance, target, c.int32(24),
                               dGLTextureBytes(c.card32(28), c.int32(32), height, 1)))
            return true;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        if (c.opcode == 109)
            gl.glTexImage1D(target, c.int32(24), c.int32(28), c.int32(32), c.int32(40),
                            c.card32(44), c.card32(48), pixels);
        else
            gl.glTexImage2D(target, c.int32(24), c.int32(28), c.int32(32), height, c.int32(40),
                            c.card32(44), c.card32(48), pixels);
        dGLReportTextureBinding(c.instance, target);
        return true;
    }
    case 173: { // glDrawPixels
        if (!imageBytes(c, head, c.card32(28), c.card32(32), 0, c.int32(20), c.int32(24), 1,
                        &bytes) ||
            !c.fits(36 + bytes))
            return false;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        gl.glDrawPixels(c.int32(20), c.int32(24), c.card32(28), c.card32(32), b + 36);
        return true;
    }
    case 195: { // glColorSubTable
        if (!imageBytes(c, head, c.card32(32), c.card32(36), c.card32(20), c.int32(28), 1, 1,
                        &bytes) ||
            !c.fits(40 + bytes))
            return false;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        gl.glColorSubTable(c.card32(20), c.int32(24), c.int32(28), c.card32(32), c.card32(36),
                           b + 40);
        return true;
    }
    case 2053: { // glColorTable
        if (!imageBytes(c, head, c.card32(32), c.card32(36), c.card32(20), c.int32(28), 1, 1,
                        &bytes) ||
            !c.fits(40 + bytes))
            return false;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        gl.glColorTable(c.card32(20), c.card32(24), c.int32(28), c.card32(32), c.card32(36),
                        b + 40);
        return true;
    }
    case 4099:   // glTexSubImage1D
    case 4100: { // glTexSubImage2D
        uint32_t target = c.card32(20);
        int32_t height = c.opcode == 4099 ? 1 : c.int32(40);
        if (!imageBytes(c, head, c.card32(44), c.card32(48), target, c.int32(36), height, 1,
                        &bytes) ||
            !c.fits(56 + bytes))
            return false;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        if (c.opcode == 4099)
            gl.glTexSubImage1D(target, c.int32(24), c.int32(28), c.int32(36), c.card32(44),
                               c.card32(48), b + 56);
        else
            gl.glTexSubImage2D(target, c.int32(24), c.int32(28), c.int32(32), c.int32(36), height,
                               c.card32(44), c.card32(48), b + 56);
        dGLReportTextureBinding(c.instance, target);
        return true;
    }
    case 4101:   // glConvolutionFilter1D
    case 4102: { // glConvolutionFilter2D
        int32_t height = c.opcode == 4101 ? 1 : c.int32(32);
        if (!imageBytes(c, head, c.card32(36), c.card32(40), c.card32(20), c.int32(28), height, 1,
                        &bytes) ||
            !c.fits(44 + bytes))
            return false;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        if (c.opcode == 4101)
            gl.glConvolutionFilter1D(c.card32(20), c.card32(24), c.int32(28), c.card32(36),
                                     c.card32(40), b + 44);
        else
            gl.glConvolutionFilter2D(c.card32(20), c.card32(24), c.int32(28), height, c.card32(36),
                                     c.card32(40), b + 44);
        return true;
    }
    case 4109: { // glSeparableFilter2D: the row image, then the column image
        uint32_t target = c.card32(20), format = c.card32(36), type = c.card32(40);
        uint64_t rowBytes = 0, columnBytes = 0;
        if (!imageBytes(c, head, format, type, target, c.int32(28), 1, 1, &rowBytes) ||
            !imageBytes(c, head, format, type, target, 1, c.int32(32), 1, &columnBytes))
            return false;
        uint64_t column = 44 + ((rowBytes + 3) & ~uint64_t(3));
        if (!c.fits(column + columnBytes))
            return false;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        gl.glSeparableFilter2D(target, c.card32(24), c.int32(28), c.int32(32), format, type, b + 44,
                               b + column);
        return true;
    }
    case 4114: { // glTexImage3D
        uint32_t target = c.card32(36);
        if (!imageBytes(c, head, c.card32(68), c.card32(72), target, c.int32(48), c.int32(52),
                        c.int32(56), &bytes))
            return false;
        const uint8_t *pixels = c.card32(76) || c.length == 80 ? nullptr : b + 80;
        if (pixels && !c.fits(80 + bytes))
            return false;
        if (!dGLChargeTexImage(c.instance, target, c.int32(40),
                               dGLTextureBytes(c.card32(44), c.int32(48), c.int32(52),
                                               c.int32(56))))
            return true;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        gl.glTexImage3D(target, c.int32(40), c.int32(44), c.int32(48), c.int32(52), c.int32(56),
                        c.int32(64), c.card32(68), c.card32(72), pixels);
        dGLReportTextureBinding(c.instance, target);
        return true;
    }
    case 4115: { // glTexSubImage3D, laid out as the GLX encoding has it
        uint32_t target = c.card32(36);
        if (!imageBytes(c, head, c.card32(76), c.card32(80), target, c.int32(60), c.int32(64),
                        c.int32(68), &bytes) ||
            !c.fits(88 + bytes))
            return false;
        DglPixelStoreScope store(c.instance, dglUnpack, head);
        gl.glTexSubImage3D(target, c.int32(40), c.int32(44), c.int32(48), c.int32(52), c.int32(60),
                           c.int32(64), c.int32(68), c.card32(76), c.card32(80), b + 88);
        dGLReportTextureBinding(c.instance, target);
        return true;
    }
    }
    return false;
}

// The compressed images carry no pixel head, yet a library with the block
// modes applies the client's unpack modes to them (skipped pixels, rows and
// images, row length, image height, counted in blocks). Under none of them
// it reads exactly the image size the command gives, at sizeAt, which must
// lie inside the command right behind it.
template <typename... A, typename... O>
bool compressedCommand(Command &c, uint32_t sizeAt, void (*fn)(A...), O... offsets)
{
    uint64_t need = uint64_t(sizeAt) + 4 + nonNegative(c.int32(sizeAt));
    if (!c.fits(need))
        return false;
    DglPixelStoreScope store(c.instance, dglUnpack, dGLTightPixelStore(1));
    return c.run(need, fn, offsets...);
}

// The evaluator maps (143 to 146).
void mapCommand(Command &c)
{
    DglEntryPoints &gl = c.instance->entryPoints;
    const uint8_t *b = c.body;
    switch (c.opcode) {
    case 143: {
        if (!c.fits(24))
            return;
        uint32_t target = c.card32(16), k = mapValues(target, GL_MAP1_COLOR_4, "Map1d");
        int32_t order = c.int32(20);
        if (!c.fits(24 + uint64_t(k) * nonNegative(order) * 8))
            return;
        gl.glMap1d(target, readAt<double>(b), readAt<double>(b + 8), k, order,
                   readAt<const double *>(b + 24));
        return;
    }
    case 144: {
        if (!c.fits(16))
            return;
        uint32_t target = c.card32(0), k = mapValues(target, GL_MAP1_COLOR_4, "Map1f");
        int32_t order = c.int32(12);
        if (!c.fits(16 + uint64_t(k) * nonNegative(order) * 4))
            return;
        gl.glMap1f(target, readAt<float>(b + 4), readAt<float>(b + 8), k, order,
                   readAt<const float *>(b + 16));
        return;
    }
    case 145: {
        if (!c.fits(44))
            return;
        uint32_t target = c.card32(32), k = mapValues(target, GL_MAP2_COLOR_4, "Map2d");
        int32_t uorder = c.int32(36), vorder = c.int32(40);
        if (!c.fits(44 + uint64_t(k) * nonNegative(uorder) * nonNegative(vorder) * 8))
            return;
        gl.glMap2d(target, readAt<double>(b), readAt<double>(b + 8), mapStride(k, vorder), uorder,
                   readAt<double>(b + 16), readAt<double>(b + 24), k, vorder,
                   readAt<const double *>(b + 44));
        return;
    }
    case 146: {
        if (!c.fits(28))
            return;
        uint32_t target = c.card32(0), k = mapValues(target, GL_MAP2_COLOR_4, "Map2f");
        int32_t uorder = c.int32(12), vorder = c.int32(24);
        if (!c.fits(28 + uint64_t(k) * nonNegative(uorder) * nonNegative(vorder) * 4))
            return;
        gl.glMap2f(target, readAt<float>(b + 4), readAt<float>(b + 8), mapStride(k, vorder), uorder,
                   readAt<float>(b + 16), readAt<float>(b + 20), k, vorder,
                   readAt<const float *>(b + 28));
        return;
    }
    }
}

// The client arrays of DrawArrays, in the order of the instance's flags.
struct ArrayKind {
    uint32_t kind;
    uint8_t minValues, maxValues;
};
constexpr ArrayKind arrayKinds[8] = {
    {GL_EDGE_FLAG_ARRAY, 1, 1},      {GL_TEXTURE_COORD_ARRAY, 1, 4},   {GL_COLOR_ARRAY, 3, 4},
    {GL_INDEX_ARRAY, 1, 1},          {GL_NORMAL_ARRAY, 3, 3},          {GL_VERTEX_ARRAY, 2, 4},
    {GL_FOG_COORDINATE_ARRAY, 1, 1}, {GL_SECONDARY_COLOR_ARRAY, 3, 3},
};
// The order in which DrawArrays switches the arrays off again: color, edge
// flag, fog coordinate, index, normal, secondary color, texture
// coordinate, vertex.
constexpr uint8_t disableOrder[8] = {2, 0, 6, 3, 4, 7, 1, 5};

int arrayKindIndex(uint32_t kind)
{
    for (int i = 0; i < 8; i++)
        if (arrayKinds[i].kind == kind)
            return i;
    return -1;
}

// Whether the library accepts this pointer: one it refuses would leave the
// array on whatever pointer it had, which is nothing of this command's.
bool arrayAccepted(int index, uint32_t type, uint32_t values)
{
    const ArrayKind &kind = arrayKinds[index];
    if (values < kind.minValues || values > kind.maxValues)
        return false;
    bool isFloat = type == GL_FLOAT || type == GL_DOUBLE;
    bool isSigned = type == GL_SHORT || type == GL_INT;
    switch (kind.kind) {
    case GL_EDGE_FLAG_ARRAY: return true;
    case GL_VERTEX_ARRAY:
    case GL_TEXTURE_COORD_ARRAY: return isFloat || isSigned;
    case GL_NORMAL_ARRAY: return isFloat || isSigned || type == GL_BYTE;
    case GL_INDEX_ARRAY: return isFloat || isSigned || type == GL_UNSIGNED_BYTE;
    case GL_FOG_COORDINATE_ARRAY: return isFloat;
    default: // the colours
        return isFloat || isSigned || type == GL_BYTE || type == GL_UNSIGNED_BYTE ||
               type == GL_UNSIGNED_SHORT || type == GL_UNSIGNED_INT;
    }
}

void drawArrays(Command &c)
{
    DglInstance *instance = c.instance;
    DglEntryPoints &gl = instance->entryPoints;
    if (!c.fits(12))
        return;
    int32_t count = c.int32(0);
    uint32_t components = c.card32(4), mode = c.card32(8);
    uint64_t descriptorEnd = 12 + uint64_t(components) * 12;
    if (!c.fits(descriptorEnd))
        return;
    uint64_t stride = 0;
    for (uint32_t i = 0; i < components; i++) {
        const uint8_t *descriptor = c.body + 12 + 12 * i;
        uint32_t type = card32At(descriptor, 0), values = card32At(descriptor, 4);
        int index = arrayKindIndex(card32At(descriptor, 8));
        if (index >= 0 && !arrayAccepted(index, type, values)) {
            logEmit(logWarningChannel, __FILE__, __LINE__,
                    logFormat("GLXvorn: Invalid %s component (%u of %s) by %s",
                              gltypeEnumName(arrayKinds[index].kind), values, gltypeEnumName(type),
                              clientName()));
            return;
        }
        stride += (uint64_t(gltypeSize(type)) * values + 3) & ~uint64_t(3);
    }
    if (stride > INT32_MAX || !c.fits(descriptorEnd + nonNegative(count) * stride))
        return;
    if (!dGLCoreArraysHeld(instance, c.opcode, c.body + 12, components, nonNegative(count)))
        return;
    const uint8_t *pointer = c.body + descriptorEnd;
    for (uint32_t i = 0; i < components; i++) {
        const uint8_t *descriptor = c.body + 12 + 12 * i;
        uint32_t type = card32At(descriptor, 0), values = card32At(descriptor, 4),
                 kind = card32At(descriptor, 8);
        int index = arrayKindIndex(kind);
        if (index < 0) {
            logEmit(logWarningChannel, __FILE__, __LINE__,
                    logFormat("GLXvorn: Unsupported component %s", gltypeEnumName(kind)));
        } else {
            dGLLane(instance).clientArrayOn[index] = 1;
            gl.glEnableClientState(kind);
            GLsizei s = GLsizei(stride);
            switch (kind) {
            case GL_VERTEX_ARRAY: gl.glVertexPointer(values, type, s, pointer); break;
            case GL_NORMAL_ARRAY: gl.glNormalPointer(type, s, pointer); break;
            case GL_COLOR_ARRAY: gl.glColorPointer(values, type, s, pointer); break;
            case GL_INDEX_ARRAY: gl.glIndexPointer(type, s, pointer); break;
            case GL_TEXTURE_COORD_ARRAY: gl.glTexCoordPointer(values, type, s, pointer); break;
            case GL_EDGE_FLAG_ARRAY: gl.glEdgeFlagPointer(s, pointer); break;
            case GL_FOG_COORDINATE_ARRAY: gl.glFogCoordPointer(type, s, pointer); break;
            case GL_SECONDARY_COLOR_ARRAY:
                gl.glSecondaryColorPointer(values, type, s, pointer);
                break;
            }
        }
        pointer += (uint64_t(gltypeSize(type)) * values + 3) & ~uint64_t(3);
    }
    dGLWorkDraw(instance, mode, count,
                [&](int32_t first, int32_t n) { gl.glDrawArrays(mode, first, n); });
    for (uint8_t index : disableOrder) {
        if (!dGLLane(instance).clientArrayOn[index])
            continue;
        dGLLane(instance).clientArrayOn[index] = 0;
        gl.glDisableClientState(arrayKinds[index].kind);
    }
}

void beginEnd(DglInstance *instance, bool begin, uint32_t mode)
{
    if (begin) {
        instance->entryPoints.glBegin(mode);
        if (dGLLane(instance).inBeginEnd)
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("GLXvorn: glBegin without previous glEnd by %s", clientName()));
        dGLLane(instance).inBeginEnd = 1;
    } else {
        instance->entryPoints.glEnd();
        if (!dGLLane(instance).inBeginEnd)
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("GLXvorn: glEnd without previous glBegin by %s", clientName()));
        dGLLane(instance).inBeginEnd = 0;
    }
}

void unsupported(uint32_t opcode)
{
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: Unsupported render command #%u by %s", opcode, clientName()));
}

} // namespace

uint32_t dGLPixelBytes(uint32_t format, uint32_t type)
{
    if (type == GL_BITMAP)
        return 0;
    bool packed;
    uint32_t bytes = typeBytes(type, &packed);
    return packed ? bytes : bytes * formatComponents(format);
}

uint32_t dGLImageSize(uint32_t format, uint32_t type, uint32_t target, int32_t width,
                      int32_t height, int32_t depth, int32_t imageHeight, int32_t rowLength,
                      int32_t skipImages, int32_t skipRows, int32_t alignment)
{
    if (width < 0 || height < 0 || depth < 0 ||
        (type == GL_BITMAP && format != GL_COLOR_INDEX && format != GL_STENCIL_INDEX) ||
        !validAlignment(alignment) || imageHeight < 0 || rowLength < 0 || skipImages < 0 ||
        skipRows < 0) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    if (width == 0 || height == 0 || depth == 0 || isProxyTarget(target))
        return 0;
    uint64_t pixels = rowLength > 0 ? uint64_t(rowLength) : uint64_t(width);
    uint64_t rowBytes, widthBytes;
    if (type == GL_BITMAP) {
        rowBytes = (pixels + 7) / 8;
        widthBytes = (uint64_t(width) + 7) / 8;
    } else {
        bool packed;
        uint64_t components = formatComponents(format), bytes = typeBytes(type, &packed);
        if (!components || !bytes) {
            logProblem("UNE", __FILE__, __LINE__);
            return 0;
        }
        rowBytes = pixels * (packed ? 1 : components) * bytes;
        widthBytes = uint64_t(width) * (packed ? 1 : components) * bytes;
    }
    rowBytes = (rowBytes + alignment - 1) / alignment * alignment;
    // A row length below the width, or an image height below the height,
    // lets rows (images) overlap: the last row still reaches a whole width
    // past its start, beyond the rows times their stride.
    // Three factors of up to 35, 32 and 32 bits: 128-bit arithmetic.
    using Wide = unsigned __int128;
    Wide size, extent;
    if (type == GL_BITMAP) {
        size = Wide(rowBytes) * (uint64_t(height) + skipRows);
        extent = Wide(rowBytes) * (uint64_t(height) + skipRows - 1) + widthBytes;
    } else {
        uint64_t imageRows = imageHeight > 0 ? uint64_t(imageHeight) : uint64_t(height);
        size = Wide(rowBytes) * (imageRows + skipRows) * (uint64_t(depth) + skipImages);
        extent = Wide(rowBytes) * (Wide(imageRows) * (uint64_t(depth) + skipImages - 1) + skipRows +
                                   uint64_t(height) - 1) +
                 widthBytes;
    }
    if (extent > size)
        size = extent;
    if (size > UINT32_MAX) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    return uint32_t(size);
}

void dGLReportTextureBinding(DglInstance *instance, uint32_t target)
{
    dGLSettle(instance);
    uint32_t binding;
    switch (target) {
    case GL_PROXY_TEXTURE_1D:
    case GL_PROXY_TEXTURE_2D:
    case GL_PROXY_TEXTURE_3D:
    case GL_PROXY_TEXTURE_RECTANGLE_ARB:
    case GL_PROXY_TEXTURE_CUBE_MAP: return;
    case GL_TEXTURE_1D: binding = GL_TEXTURE_BINDING_1D; break;
    case GL_TEXTURE_2D: binding = GL_TEXTURE_BINDING_2D; break;
    case GL_TEXTURE_3D: binding = GL_TEXTURE_BINDING_3D; break;
    case GL_TEXTURE_RECTANGLE_ARB: binding = GL_TEXTURE_BINDING_RECTANGLE_ARB; break;
    case GL_TEXTURE_CUBE_MAP_POSITIVE_X:
    case GL_TEXTURE_CUBE_MAP_NEGATIVE_X:
    case GL_TEXTURE_CUBE_MAP_POSITIVE_Y:
    case GL_TEXTURE_CUBE_MAP_NEGATIVE_Y:
    case GL_TEXTURE_CUBE_MAP_POSITIVE_Z:
    case GL_TEXTURE_CUBE_MAP_NEGATIVE_Z:
        binding = GL_TEXTURE_BINDING_CUBE_MAP;
        target = GL_TEXTURE_CUBE_MAP;
        break;
    default:
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: Unknown texture target %s", gltypeEnumName(target)));
        return;
    }
    uint32_t name = uint32_t(dGLQueryInteger(instance, binding));
    uint32_t unit = uint32_t(dGLQueryInteger(instance, GL_ACTIVE_TEXTURE));
    GLint generateMipmap = 0;
    instance->entryPoints.glGetTexParameteriv(target, GL_GENERATE_MIPMAP, &generateMipmap);
    uint32_t tag = dGLLane(instance).currentTag;
    uint32_t owner = tag && tag < dglTagSlots ? instance->tags[tag].owner : 0;
    if (!owner) // no GLX tag bound it: nothing to shadow
        return;
    // The shadows are the main thread's: a frame's binding is learnt there
    // when its job ends, before the client's next request is read.
    dGLAtJobEnd([owner, unit, name, target, mipmaps = uint8_t(generateMipmap != 0)] {
        glxShadowTextureBinding(owner, unit, name, target, mipmaps);
    });
}

void dGLRunRender(DglInstance *instance, uint32_t tag, const uint8_t *start, const uint8_t *end)
{
    dGLSettle(instance);
    if (tag != dGLLane(instance).currentTag)
        dGLMakeCurrent(instance, tag);
    dGLWorkBeginRequest(instance);
    GlxCommandHeads heads = glxCommandHeads(start, size_t(end - start), false);
    GlxCommandHead head;
    while (glxNextCommandHead(&heads, &head)) {
        if (head.opcode == glxBeginOpcode)
            dGLWorkChargePrimitive(instance, heads.next, end);
        dGLRenderCommand(instance, head.opcode, head.at + 4, head.size - 4);
    }
    if (heads.next < end)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: %s undecoded in GLXRender", unitByteSize(end - heads.next)));
}

void dGLRender(DglInstance *instance, uint32_t tag, const uint8_t *start, const uint8_t *end)
{
    if (dGLDetachRender(instance, tag, start, end, false))
        return;
    dGLSettle(instance);
    dGLRunRender(instance, tag, start, end);
    dGLCarryPrimitive(instance, tag);
}

void dGLRunRenderLarge(DglInstance *instance, uint32_t tag, const uint8_t *command, uint32_t size)
{
    dGLSettle(instance);
    if (tag != dGLLane(instance).currentTag)
        dGLMakeCurrent(instance, tag);
    dGLWorkBeginRequest(instance);
    if (size < 8) {
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: Large render cmd too small (%u) from %s", size, clientName()));
        return;
    }
    uint32_t length = card32At(command, 0), opcode = card32At(command, 4);
    if (length > size) {
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: Invalid large render size (%u vs. %u, #%u) from %s", size,
                          length, opcode, clientName()));
        return;
    }
    // A length below the header's own size executes the header-only body.
    dGLRenderCommand(instance, opcode, command + 8, length >= 8 ? length - 8 : 0);
    if (length != size)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: %s undecoded in GLXRenderLarge",
                          unitByteSize(size - std::max<uint32_t>(length, 8))));
}

void dGLRenderLarge(DglInstance *instance, uint32_t tag, const uint8_t *command, uint32_t size)
{
    if (dGLDetachRender(instance, tag, command, command + size, true))
        return;
    dGLSettle(instance);
    dGLRunRenderLarge(instance, tag, command, size);
    dGLCarryPrimitive(instance, tag);
}

bool dGLRenderDetachable(const uint8_t *start, const uint8_t *end, bool *namesObjects)
{
    GlxCommandHeads heads = glxCommandHeads(start, size_t(end - start), false);
    GlxCommandHead head;
    while (glxNextCommandHead(&heads, &head)) {
        if (namesObjects && dGLCommandNamesObjects(head.opcode))
            *namesObjects = true;
        if (!libraryOnly(head.opcode))
            return false;
    }
    return heads.next == end;
}

bool dGLRenderLargeDetachable(const uint8_t *command, uint32_t size)
{
    return size >= 8 && card32At(command, 0) == size && libraryOnly(card32At(command, 4));
}

void dGLRenderCommand(DglInstance *instance, uint32_t opcode, const uint8_t *body, uint32_t length)
{
    dGLSettle(instance);
    Command c = {instance, opcode, body, length};
    DglEntryPoints &gl = instance->entryPoints;
    // Nothing of a body is decoded before its fixed part is known to be there.
    const GlxRenderRow *row = glxRenderRow(opcode);
    uint32_t fixed = row ? row->fixed : 0;
    if (!c.fits(fixed) || !dGLWorkAdmit(instance, opcode, body, length))
        return;
    // A counted part's bytes by the row's rule.
    uint64_t counted =
        row && row->element ? fixed + nonNegative(c.int32(row->countAt)) * row->element : fixed;
// RUN: a command of the fixed size alone; RUNV: one whose counts add need.
#define RUN(fn, ...) c.run(fixed, gl.fn __VA_OPT__(, ) __VA_ARGS__)
#define RUNV(need, fn, ...) c.run(need, gl.fn __VA_OPT__(, ) __VA_ARGS__)
    // The levels the library will make by itself are charged when asked for.
    if (opcode >= 105 && opcode <= 108 && c.fits(12) && c.card32(4) == GL_GENERATE_MIPMAP &&
        (opcode <= 106 ? readAt<float>(body + 8) != 0 : c.int32(8) != 0) &&
        !dGLChargeAutoMipmaps(instance, c.card32(0)))
        return;
    switch (opcode) {
    case 1: RUN(glCallList, 0); break;
    case 2: {
        uint32_t bytes = listNameBytes(c.card32(4));
        RUNV(8 + nonNegative(c.int32(0)) * bytes, glCallLists, 0, 4, 8);
        break;
    }
    case 3: RUN(glListBase, 0); break;
    case 4: beginEnd(instance, true, c.card32(0)); break;
    case 6: RUN(glColor3bv, 0); break;
    case 7: RUN(glColor3dv, 0); break;
    case 8: RUN(glColor3f, 0, 4, 8); break;
    case 9: RUN(glColor3iv, 0); break;
    case 10: RUN(glColor3sv, 0); break;
    case 11: RUN(glColor3ubv, 0); break;
    case 12: RUN(glColor3uiv, 0); break;
    case 13: RUN(glColor3usv, 0); break;
    case 14: RUN(glColor4bv, 0); break;
    case 15: RUN(glColor4dv, 0); break;
    case 16: RUN(glColor4fv, 0); break;
    case 17: RUN(glColor4iv, 0); break;
    case 18: RUN(glColor4sv, 0); break;
    case 19: RUN(glColor4ubv, 0); break;
    case 20: RUN(glColor4uiv, 0); break;
    case 21: RUN(glColor4usv, 0); break;
    case 22: RUN(glEdgeFlagv, 0); break;
    case 23: beginEnd(instance, false, 0); break;
    case 24: RUN(glIndexdv, 0); break;
    case 25: RUN(glIndexfv, 0); break;
    case 26: RUN(glIndexiv, 0); break;
    case 27: RUN(glIndexsv, 0); break;
    case 28: RUN(glNormal3bv, 0); break;
    case 29: RUN(glNormal3dv, 0); break;
    case 30: RUN(glNormal3fv, 0); break;
    case 31: RUN(glNormal3iv, 0); break;
    case 32: RUN(glNormal3sv, 0); break;
    case 33: RUN(glRasterPos2dv, 0); break;
    case 34: RUN(glRasterPos2fv, 0); break;
    case 35: RUN(glRasterPos2iv, 0); break;
    case 36: RUN(glRasterPos2sv, 0); break;
    case 37: RUN(glRasterPos3dv, 0); break;
    case 38: RUN(glRasterPos3fv, 0); break;
    case 39: RUN(glRasterPos3iv, 0); break;
    case 40: RUN(glRasterPos3sv, 0); break;
    case 41: RUN(glRasterPos4dv, 0); break;
    case 42: RUN(glRasterPos4fv, 0); break;
    case 43: RUN(glRasterPos4iv, 0); break;
    case 44: RUN(glRasterPos4sv, 0); break;
    case 45: RUN(glRectdv, 0, 16); break;
    case 46: RUN(glRectfv, 0, 8); break;
    case 47: RUN(glRecti, 0, 4, 8, 12); break;
    case 48: RUN(glRectsv, 0, 4); break;
    case 49: RUN(glTexCoord1dv, 0); break;
    case 50: RUN(glTexCoord1fv, 0); break;
    case 51: RUN(glTexCoord1iv, 0); break;
    case 52: RUN(glTexCoord1sv, 0); break;
    case 53: RUN(glTexCoord2d, 0, 8); break;
    case 54: RUN(glTexCoord2fv, 0); break;
    case 55: RUN(glTexCoord2iv, 0); break;
    case 56: RUN(glTexCoord2sv, 0); break;
    case 57: RUN(glTexCoord3dv, 0); break;
    case 58: RUN(glTexCoord3fv, 0); break;
    case 59: RUN(glTexCoord3iv, 0); break;
    case 60: RUN(glTexCoord3sv, 0); break;
    case 61: RUN(glTexCoord4dv, 0); break;
    case 62: RUN(glTexCoord4fv, 0); break;
    case 63: RUN(glTexCoord4iv, 0); break;
    case 64: RUN(glTexCoord4sv, 0); break;
    case 65: RUN(glVertex2d, 0, 8); break;
    case 66: RUN(glVertex2f, 0, 4); break;
    case 67: RUN(glVertex2i, 0, 4); break;
    case 68: RUN(glVertex2s, 0, 2); break;
    case 69: RUN(glVertex3d, 0, 8, 16); break;
    case 70: RUN(glVertex3f, 0, 4, 8); break;
    case 71: RUN(glVertex3iv, 0); break;
    case 72: RUN(glVertex3sv, 0); break;
    case 73: RUN(glVertex4dv, 0); break;
    case 74: RUN(glVertex4fv, 0); break;
    case 75: RUN(glVertex4iv, 0); break;
    case 76: RUN(glVertex4sv, 0); break;
    case 77: RUN(glClipPlane, 32, 0); break;
    case 78: RUN(glColorMaterial, 0, 4); break;
    case 79: RUN(glCullFace, 0); break;
    case 80: RUN(glFogf, 0, 4); break;
    case 81: RUNV(4 + 4 * fogValues(c.card32(0)), glFogfv, 0, 4); break;
    case 82: RUN(glFogi, 0, 4); break;
    case 83: RUNV(4 + 4 * fogValues(c.card32(0)), glFogiv, 0, 4); break;
    case 84: RUN(glFrontFace, 0); break;
    case 85: RUN(glHint, 0, 4); break;
    case 86: RUN(glLightf, 0, 4, 8); break;
    case 87: RUNV(8 + 4 * lightValues(c.card32(4)), glLightfv, 0, 4, 8); break;
    case 88: RUN(glLighti, 0, 4, 8); break;
    case 89: RUNV(8 + 4 * lightValues(c.card32(4)), glLightiv, 0, 4, 8); break;
    case 90: RUN(glLightModelf, 0, 4); break;
    case 91: RUNV(4 + 4 * lightModelValues(c.card32(0)), glLightModelfv, 0, 4); break;
    case 92: RUN(glLightModeli, 0, 4); break;
    case 93: RUNV(4 + 4 * lightModelValues(c.card32(0)), glLightModeliv, 0, 4); break;
    case 94: RUN(glLineStipple, 0, 4); break;
    case 95: RUN(glLineWidth, 0); break;
    case 96: RUN(glMaterialf, 0, 4, 8); break;
    case 97: RUNV(8 + 4 * materialValues(c.card32(4)), glMaterialfv, 0, 4, 8); break;
    case 98: RUN(glMateriali, 0, 4, 8); break;
    case 99: RUNV(8 + 4 * materialValues(c.card32(4)), glMaterialiv, 0, 4, 8); break;
    case 100: RUN(glPointSize, 0); break;
    case 101: RUN(glPolygonMode, 0, 4); break;
    case 103: RUN(glScissor, 0, 4, 8, 12); break;
    case 104: RUN(glShadeModel, 0); break;
    case 105: RUN(glTexParameterf, 0, 4, 8); break;
    case 106: RUNV(8 + 4 * texParameterValues(c.card32(4)), glTexParameterfv, 0, 4, 8); break;
    case 107: RUN(glTexParameteri, 0, 4, 8); break;
    case 108: RUNV(8 + 4 * texParameterValues(c.card32(4)), glTexParameteriv, 0, 4, 8); break;
    case 111: RUN(glTexEnvf, 0, 4, 8); break;
    case 112: RUNV(8 + 4 * texEnvValues(c.card32(4)), glTexEnvfv, 0, 4, 8); break;
    case 113: RUN(glTexEnvi, 0, 4, 8); break;
    case 114: RUNV(8 + 4 * texEnvValues(c.card32(4)), glTexEnviv, 0, 4, 8); break;
    case 115: RUN(glTexGend, 8, 12, 0); break;
    case 116: RUNV(8 + 8 * texGenValues(c.card32(4)), glTexGendv, 0, 4, 8); break;
    case 117: RUN(glTexGenf, 0, 4, 8); break;
    case 118: RUNV(8 + 4 * texGenValues(c.card32(4)), glTexGenfv, 0, 4, 8); break;
    case 119: RUN(glTexGeni, 0, 4, 8); break;
    case 120: RUNV(8 + 4 * texGenValues(c.card32(4)), glTexGeniv, 0, 4, 8); break;
    case 121: RUN(glInitNames); break;
    case 122: RUN(glLoadName, 0); break;
    case 123: RUN(glPassThrough, 0); break;
    case 124: RUN(glPopName); break;
    case 125: RUN(glPushName, 0); break;
    case 126: RUN(glDrawBuffer, 0); break;
    case 127: RUN(glClear, 0); break;
    case 128: RUN(glClearAccum, 0, 4, 8, 12); break;
    case 129: RUN(glClearIndex, 0); break;
    case 130: RUN(glClearColor, 0, 4, 8, 12); break;
    case 131: RUN(glClearStencil, 0); break;
    case 132: RUN(glClearDepth, 0); break;
    case 133: RUN(glStencilMask, 0); break;
    case 134: RUN(glColorMask, 0, 1, 2, 3); break;
    case 135: RUN(glDepthMask, 0); break;
    case 136: RUN(glIndexMask, 0); break;
    case 137: RUN(glAccum, 0, 4); break;
    case 138: RUN(glDisable, 0); break;
    case 139: RUN(glEnable, 0); break;
    case 141: RUN(glPopAttrib); break;
    case 142: RUN(glPushAttrib, 0); break;
    case 143:
    case 144:
    case 145:
    case 146: mapCommand(c); break;
    case 147: RUN(glMapGrid1d, 16, 0, 8); break;
    case 148: RUN(glMapGrid1f, 0, 4, 8); break;
    case 149: RUN(glMapGrid2d, 32, 0, 8, 36, 16, 24); break;
    case 150: RUN(glMapGrid2f, 0, 4, 8, 12, 16, 20); break;
    case 151: RUN(glEvalCoord1d, 0); break;
    case 152: RUN(glEvalCoord1f, 0); break;
    case 153: RUN(glEvalCoord2d, 0, 8); break;
    case 154: RUN(glEvalCoord2f, 0, 4); break;
    case 155: RUN(glEvalMesh1, 0, 4, 8); break;
    case 156: RUN(glEvalPoint1, 0); break;
    case 157: RUN(glEvalMesh2, 0, 4, 8, 12, 16); break;
    case 158: RUN(glEvalPoint2, 0, 4); break;
    case 159: RUN(glAlphaFunc, 0, 4); break;
    case 160: RUN(glBlendFunc, 0, 4); break;
    case 161: RUN(glLogicOp, 0); break;
    case 162: RUN(glStencilFunc, 0, 4, 8); break;
    case 163: RUN(glStencilOp, 0, 4, 8); break;
    case 164: RUN(glDepthFunc, 0); break;
    case 165: RUN(glPixelZoom, 0, 4); break;
    case 166: RUN(glPixelTransferf, 0, 4); break;
    case 167: RUN(glPixelTransferi, 0, 4); break;
    case 168: RUNV(counted, glPixelMapfv, 0, 4, 8); break;
    case 169: RUNV(counted, glPixelMapuiv, 0, 4, 8); break;
    case 170: RUNV(counted, glPixelMapusv, 0, 4, 8); break;
    case 171: RUN(glReadBuffer, 0); break;
    case 172: RUN(glCopyPixels, 0, 4, 8, 12, 16); break;
    case 174: RUN(glDepthRange, 0, 8); break;
    case 175: RUN(glFrustum, 0, 8, 16, 24, 32, 40); break;
    case 176: RUN(glLoadIdentity); break;
    case 177: RUN(glLoadMatrixf, 0); break;
    case 178: RUN(glLoadMatrixd, 0); break;
    case 179: RUN(glMatrixMode, 0); break;
    case 180: RUN(glMultMatrixf, 0); break;
    case 181: RUN(glMultMatrixd, 0); break;
    case 182: RUN(glOrtho, 0, 8, 16, 24, 32, 40); break;
    case 183: RUN(glPopMatrix); break;
    case 184: RUN(glPushMatrix); break;
    case 185: RUN(glRotated, 0, 8, 16, 24); break;
    case 186: RUN(glRotatef, 0, 4, 8, 12); break;
    case 187: RUN(glScaled, 0, 8, 16); break;
    case 188: RUN(glScalef, 0, 4, 8); break;
    case 189: RUN(glTranslated, 0, 8, 16); break;
    case 190: RUN(glTranslatef, 0, 4, 8); break;
    case 191: RUN(glViewport, 0, 4, 8, 12); break;
    case 192: RUN(glPolygonOffset, 0, 4); break;
    case 193: drawArrays(c); break;
    case 194: RUN(glIndexubv, 0); break;
    case 196: RUN(glCopyColorSubTable, 0, 4, 8, 12, 16); break;
    case 197: RUN(glActiveTexture, 0); break;
    case 198: RUN(glMultiTexCoord1dv, 8, 0); break;
    case 199: RUN(glMultiTexCoord1fv, 0, 4); break;
    case 200: RUN(glMultiTexCoord1iv, 0, 4); break;
    case 201: RUN(glMultiTexCoord1sv, 0, 4); break;
    case 202: RUN(glMultiTexCoord2dv, 16, 0); break;
    case 203: RUN(glMultiTexCoord2fv, 0, 4); break;
    case 204: RUN(glMultiTexCoord2iv, 0, 4); break;
    case 205: RUN(glMultiTexCoord2sv, 0, 4); break;
    case 206: RUN(glMultiTexCoord3dv, 24, 0); break;
    case 207: RUN(glMultiTexCoord3fv, 0, 4); break;
    case 208: RUN(glMultiTexCoord3iv, 0, 4); break;
    case 209: RUN(glMultiTexCoord3sv, 0, 4); break;
    case 210: RUN(glMultiTexCoord4dv, 32, 0); break;
    case 211: RUN(glMultiTexCoord4fv, 0, 4); break;
    case 212: RUN(glMultiTexCoord4iv, 0, 4); break;
    case 213: RUN(glMultiTexCoord4sv, 0, 4); break;
    // The 1-D forms carry the 2-D head: a height (and a y offset) clients
    // send as padding, skipped here.
    case 214:
        if (dGLChargeTexImage(instance, c.card32(0), c.int32(4), nonNegative(c.int32(24))) &&
            compressedCommand(c, 24, gl.glCompressedTexImage1DARB, 0, 4, 8, 12, 20, 24, 28))
            dGLReportTextureBinding(instance, c.card32(0));
        break;
    case 215:
        if (dGLChargeTexImage(instance, c.card32(0), c.int32(4), nonNegative(c.int32(24))) &&
            compressedCommand(c, 24, gl.glCompressedTexImage2DARB, 0, 4, 8, 12, 16, 20, 24, 28))
            dGLReportTextureBinding(instance, c.card32(0));
        break;
    case 216:
        if (dGLChargeTexImage(instance, c.card32(0), c.int32(4), nonNegative(c.int32(28))) &&
            compressedCommand(c, 28, gl.glCompressedTexImage3DARB, 0, 4, 8, 12, 16, 20, 24, 28, 32))
            dGLReportTextureBinding(instance, c.card32(0));
        break;
    case 217:
        compressedCommand(c, 28, gl.glCompressedTexSubImage1DARB, 0, 4, 8, 16, 24, 28, 32);
        break;
    case 218:
        if (compressedCommand(c, 28, gl.glCompressedTexSubImage2DARB, 0, 4, 8, 12, 16, 20, 24, 28,
                              32))
            dGLReportTextureBinding(instance, c.card32(0));
        break;
    case 219:
        if (compressedCommand(c, 36, gl.glCompressedTexSubImage3DARB, 0, 4, 8, 12, 16, 20, 24, 28,
                              32, 36, 40))
            dGLReportTextureBinding(instance, c.card32(0));
        break;
    case 229: RUN(glSampleCoverage, 0, 4); break;
    case 230: RUN(glWindowPos3fv, 0); break;
    // A new name becomes an object of the library, charged as one.
    case 231:
        if (dGLChargeBoundName(instance, DglMemoryKind::query, c.card32(4)))
            RUN(glBeginQuery, 0, 4);
        break;
    case 232: RUN(glEndQuery, 0); break;
    case 233: RUNV(counted, glDrawBuffers, 0, 4); break;
    case 5:
    case 102:
    case 109:
    case 110:
    case 173:
    case 195:
    case 2053:
    case 4099:
    case 4100:
    case 4101:
    case 4102:
    case 4109:
    case 4114:
    case 4115: pixelCommand(c); break;
    case 2054: RUNV(8 + 4 * colorTableValues(c.card32(4)), glColorTableParameterfv, 0, 4, 8); break;
    case 2055: RUNV(8 + 4 * colorTableValues(c.card32(4)), glColorTableParameteriv, 0, 4, 8); break;
    case 2056: RUN(glCopyColorTable, 0, 4, 8, 12, 16); break;
    case 2065: RUN(glPointParameterf, 0, 4); break;
    case 2066: RUNV(4 + 4 * pointValues(c.card32(0)), glPointParameterfv, 0, 4); break;
    case 4096: RUN(glBlendColor, 0, 4, 8, 12); break;
    case 4097: RUN(glBlendEquation, 0); break;
    case 4103: RUN(glConvolutionParameterf, 0, 4, 8); break;
    case 4104:
        RUNV(8 + 4 * convolutionValues(c.card32(4)), glConvolutionParameterfv, 0, 4, 8);
        break;
    case 4105: RUN(glConvolutionParameteri, 0, 4, 8); break;
    case 4106:
        RUNV(8 + 4 * convolutionValues(c.card32(4)), glConvolutionParameteriv, 0, 4, 8);
        break;
    case 4107: RUN(glCopyConvolutionFilter1D, 0, 4, 8, 12, 16); break;
    case 4108: RUN(glCopyConvolutionFilter2D, 0, 4, 8, 12, 16, 20); break;
    case 4110: RUN(glHistogram, 0, 4, 8, 12); break;
    case 4111: RUN(glMinmax, 0, 4, 8); break;
    case 4112: RUN(glResetHistogram, 0); break;
    case 4113: RUN(glResetMinmax, 0); break;
    case 4117:
        if (dGLChargeBoundName(instance, DglMemoryKind::texture, c.card32(4)))
            RUN(glBindTexture, 0, 4);
        break;
    case 4118:
        RUNV(4 + nonNegative(c.int32(0)) * 8, glPrioritizeTextures, 0, 4,
             4 + 4 * nonNegative(c.int32(0)));
        break;
    case 4119:
        if (c.fits(fixed) &&
            dGLChargeTexImage(instance, c.card32(0), c.int32(4),
                              dGLTextureBytes(c.card32(8), c.int32(20), 1, 1)) &&
            RUN(glCopyTexImage1D, 0, 4, 8, 12, 16, 20, 24))
            dGLReportTextureBinding(instance, c.card32(0));
        break;
    case 4120:
        if (c.fits(fixed) &&
            dGLChargeTexImage(instance, c.card32(0), c.int32(4),
                              dGLTextureBytes(c.card32(8), c.int32(20), c.int32(24), 1)) &&
            RUN(glCopyTexImage2D, 0, 4, 8, 12, 16, 20, 24, 28))
            dGLReportTextureBinding(instance, c.card32(0));
        break;
    case 4121:
        if (RUN(glCopyTexSubImage1D, 0, 4, 8, 12, 16, 20))
            dGLReportTextureBinding(instance, c.card32(0));
        break;
    case 4122:
        if (RUN(glCopyTexSubImage2D, 0, 4, 8, 12, 16, 20, 24, 28))
            dGLReportTextureBinding(instance, c.card32(0));
        break;
    case 4123:
        if (RUN(glCopyTexSubImage3D, 0, 4, 8, 12, 16, 20, 24, 28, 32))
            dGLReportTextureBinding(instance, c.card32(0));
        break;
    case 4124: RUN(glFogCoordfvEXT, 0); break;
    case 4125: RUN(glFogCoorddvEXT, 0); break;
    case 4126: RUN(glSecondaryColor3bvEXT, 0); break;
    case 4127: RUN(glSecondaryColor3svEXT, 0); break;
    case 4128: RUN(glSecondaryColor3ivEXT, 0); break;
    case 4129: RUN(glSecondaryColor3fvEXT, 0); break;
    case 4130: RUN(glSecondaryColor3dvEXT, 0); break;
    case 4131: RUN(glSecondaryColor3ubvEXT, 0); break;
    case 4132: RUN(glSecondaryColor3usvEXT, 0); break;
    case 4133: RUN(glSecondaryColor3uivEXT, 0); break;
    case 4134: RUN(glBlendFuncSeparateEXT, 0, 4, 8, 12); break;
    case 4181: RUN(glExecuteProgramNV, 0, 4, 8); break;
    case 4182: RUNV(counted, glRequestResidentProgramsNV, 0, 4); break;
    case 4183: RUNV(12 + nonNegative(c.int32(8)), glLoadProgramNV, 0, 4, 8, 12); break;
    case 4184: RUN(glProgramParameter4fvNV, 0, 4, 8); break;
    case 4185: RUN(glProgramParameter4dvNV, 0, 4, 8); break;
    case 4186: RUNV(12 + uint64_t(c.card32(8)) * 16, glProgramParameters4fvNV, 0, 4, 8, 12); break;
    case 4187: RUNV(12 + uint64_t(c.card32(8)) * 32, glProgramParameters4dvNV, 0, 4, 8, 12); break;
    case 4188: RUN(glTrackMatrixNV, 0, 4, 8, 12); break;
    case 4189: RUN(glVertexAttrib1svARB, 0, 4); break;
    case 4190: RUN(glVertexAttrib2svARB, 0, 4); break;
    case 4191: RUN(glVertexAttrib3svARB, 0, 4); break;
    case 4192: RUN(glVertexAttrib4svARB, 0, 4); break;
    case 4193: RUN(glVertexAttrib1fvARB, 0, 4); break;
    case 4194: RUN(glVertexAttrib2fARB, 0, 4, 8); break;
    case 4195: RUN(glVertexAttrib3fvARB, 0, 4); break;
    case 4196: RUN(glVertexAttrib4fvARB, 0, 4); break;
    case 4197: RUN(glVertexAttrib1dvARB, 0, 4); break;
    case 4198: RUN(glVertexAttrib2dvARB, 0, 4); break;
    case 4199: RUN(glVertexAttrib3dvARB, 0, 4); break;
    case 4200: RUN(glVertexAttrib4dvARB, 0, 4); break;
    case 4201: RUN(glVertexAttrib4NubvARB, 0, 4); break;
    case 4202:
    case 4203:
    case 4204:
    case 4205:
    case 4206:
    case 4207:
    case 4208:
    case 4209:
    case 4210:
    case 4211:
    case 4212:
    case 4213:
    case 4214: {
        uint64_t need = counted;
        // The library walks the attributes from index by a count it takes
        // as given: a negative count or an index past its sixteen
        // attributes sends it through memory of its own.
        if (c.int32(4) < 0 || c.card32(0) >= nvVertexAttribs) {
            dGLRaiseError(instance, GL_INVALID_VALUE);
            break;
        }
        switch (opcode) {
        case 4202: RUNV(need, glVertexAttribs1svNV, 0, 4, 8); break;
        case 4203: RUNV(need, glVertexAttribs2svNV, 0, 4, 8); break;
        case 4204: RUNV(need, glVertexAttribs3svNV, 0, 4, 8); break;
        case 4205: RUNV(need, glVertexAttribs4svNV, 0, 4, 8); break;
        case 4206: RUNV(need, glVertexAttribs1fvNV, 0, 4, 8); break;
        case 4207: RUNV(need, glVertexAttribs2fvNV, 0, 4, 8); break;
        case 4208: RUNV(need, glVertexAttribs3fvNV, 0, 4, 8); break;
        case 4209: RUNV(need, glVertexAttribs4fvNV, 0, 4, 8); break;
        case 4210: RUNV(need, glVertexAttribs1dvNV, 0, 4, 8); break;
        case 4211: RUNV(need, glVertexAttribs2dvNV, 0, 4, 8); break;
        case 4212: RUNV(need, glVertexAttribs3dvNV, 0, 4, 8); break;
        case 4213: RUNV(need, glVertexAttribs4dvNV, 0, 4, 8); break;
        case 4214: RUNV(need, glVertexAttribs4ubvNV, 0, 4, 8); break;
        }
        break;
    }
    case 4215: RUN(glProgramLocalParameter4fvARB, 0, 4, 8); break;
    case 4216: RUN(glProgramLocalParameter4dvARB, 0, 4, 8); break;
    case 4218:
    case 4219: {
        uint64_t values = 8 + uint64_t(c.card32(4));
        if (opcode == 4218)
            RUNV(values + 16, glProgramNamedParameter4fvNV, 0, 4, 8, values);
        else
            RUNV(values + 32, glProgramNamedParameter4dvNV, 0, 4, 8, values);
        break;
    }
    case 4220: RUN(glActiveStencilFaceEXT, 0); break;
    case 4221: RUN(glPointParameteri, 0, 4); break;
    case 4222: RUNV(4 + 4 * pointValues(c.card32(0)), glPointParameteriv, 0, 4); break;
    case 4227: RUN(glProvokingVertex, 0); break;
    case 4228: RUN(glBlendEquationSeparateEXT, 0, 4); break;
    case 4229: // the wire has floats where the library takes doubles
        gl.glDepthBoundsEXT(readAt<float>(body), readAt<float>(body + 4));
        break;
    case 4230: RUN(glVertexAttrib4bvARB, 0, 4); break;
    case 4231: RUN(glVertexAttrib4ivARB, 0, 4); break;
    case 4232: RUN(glVertexAttrib4ubvARB, 0, 4); break;
    case 4233: RUN(glVertexAttrib4usvARB, 0, 4); break;
    case 4234: RUN(glVertexAttrib4uivARB, 0, 4); break;
    case 4235: RUN(glVertexAttrib4NbvARB, 0, 4); break;
    case 4236: RUN(glVertexAttrib4NsvARB, 0, 4); break;
    case 4237: RUN(glVertexAttrib4NivARB, 0, 4); break;
    case 4238: RUN(glVertexAttrib4NusvARB, 0, 4); break;
    case 4239: RUN(glVertexAttrib4NuivARB, 0, 4); break;
    case 4265: RUN(glVertexAttrib1svNV, 0, 4); break;
    case 4266: RUN(glVertexAttrib2svNV, 0, 4); break;
    case 4267: RUN(glVertexAttrib3svNV, 0, 4); break;
    case 4268: RUN(glVertexAttrib4svNV, 0, 4); break;
    case 4269: RUN(glVertexAttrib1fvNV, 0, 4); break;
    case 4270: RUN(glVertexAttrib2fvNV, 0, 4); break;
    case 4271: RUN(glVertexAttrib3fvNV, 0, 4); break;
    case 4272: RUN(glVertexAttrib4fvNV, 0, 4); break;
    case 4273: RUN(glVertexAttrib1dvNV, 0, 4); break;
    case 4274: RUN(glVertexAttrib2dvNV, 0, 4); break;
    case 4275: RUN(glVertexAttrib3dvNV, 0, 4); break;
    case 4276: RUN(glVertexAttrib4dvNV, 0, 4); break;
    case 4277: RUN(glVertexAttrib4ubvNV, 0, 4); break;
    case 4281: RUNV(counted, glProgramEnvParameters4fvEXT, 0, 4, 8, 12); break;
    case 4282: RUNV(counted, glProgramLocalParameters4fvEXT, 0, 4, 8, 12); break;
    case 4321: RUN(glFramebufferTexture1D, 0, 4, 8, 12, 16); break;
    case 4322: RUN(glFramebufferTexture2D, 0, 4, 8, 12, 16); break;
    case 4323: RUN(glFramebufferTexture3D, 0, 4, 8, 12, 16, 20); break;
    case 4324: RUN(glFramebufferRenderbuffer, 0, 4, 8, 12); break;
    case 4325:
        if (dGLChargeMipmaps(instance, c.card32(0)))
            RUN(glGenerateMipmap, 0);
        break;
    case 4330: RUN(glBlitFramebuffer, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36); break;
    default:
        if (!dGLRenderObjectCommand(instance, opcode, body, length))
            unsupported(opcode);
        break;
    }
#undef RUN
#undef RUNV
}

bool dGLCommandFits(uint32_t opcode, uint32_t length, uint64_t need)
{
    if (need <= length)
        return true;
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: Short render command #%u (%s of %s) by %s", opcode,
                      unitByteSize(length), unitByteSize(need), dGLClientName()));
    return false;
}
