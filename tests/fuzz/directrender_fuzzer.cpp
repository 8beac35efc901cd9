// fuzz/directrender_fuzzer.cpp - libFuzzer target of the render command
// executor of a direct Head (dGLRender, dGLRenderLarge) over a GL table of
// stubs: every entry does nothing, and the entries that take arrays, lists,
// vertices or images read every byte the real library would read from them,
// with the unpack storage the commands set. The input lies in a heap block of
// exactly its size, so AddressSanitizer sees any read past a command.
//
// Input: byte 0 chooses the loop (bit 0: one large command, else a GLXRender
// body); the rest is the body or the large command.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/entrypoints.h"
#include "Xext/glx/direct/instance.h"
#include "runtime/logging.h"
#include "xhelpers/gldatatype.h"

namespace {

volatile uint8_t sink;

void readAll(const void *data, uint64_t bytes)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (uint64_t i = 0; i < bytes; i++)
        sink = sink ^ p[i];
}

uint64_t positive(int64_t value)
{
    return value > 0 ? uint64_t(value) : 0;
}

struct Unpack {
    GLint rowLength, imageHeight, skipRows, skipImages, skipPixels, alignment;
} unpack;

// The bytes of an image the library reads under the unpack state; the
// library refuses what cannot be sized, and reads nothing for a proxy
// target, so those read nothing.
uint64_t imageBytes(GLenum format, GLenum type, GLsizei width, GLsizei height, GLsizei depth,
                    bool threeD, GLenum target = 0)
{
    uint32_t size = dGLImageSize(format, type, target, width, height, depth,
                                 threeD ? unpack.imageHeight : 0, unpack.rowLength,
                                 threeD ? unpack.skipImages : 0, unpack.skipRows,
                                 unpack.alignment);
    if (!size)
        return 0;
    uint64_t pixel = dGLPixelBytes(format, type);
    return size + (pixel ? positive(unpack.skipPixels) * pixel
                         : (positive(unpack.skipPixels) + 7) / 8);
}

struct Array {
    GLint size;
    GLenum type;
    GLsizei stride;
    const void *pointer;
    bool on;
};
Array arrays[2]; // vertex, colour

uint64_t listBytes(GLenum type)
{
    switch (type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE:
        return 1;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_2_BYTES:
        return 2;
    case GL_3_BYTES:
        return 3;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT:
    case GL_4_BYTES:
        return 4;
    default:
        return 0;
    }
}

uint32_t mapStrideValues(GLint stride, GLint order)
{
    return uint32_t(positive(stride) * positive(order));
}

void fillTable(DglEntryPoints *gl)
{
#define DGL_ENTRY(name, entryClass, version, extension)                                        \
    gl->name = &DglZeroStub<decltype(DglEntryPoints::name)>::call;
#define DGL_HOOK DGL_ENTRY
#include "Xext/glx/direct/entrynames.h"
#undef DGL_ENTRY
#undef DGL_HOOK
    gl->glPixelStorei = [](GLenum pname, GLint value) {
        switch (pname) {
        case GL_UNPACK_ROW_LENGTH: unpack.rowLength = value; break;
        case GL_UNPACK_IMAGE_HEIGHT: unpack.imageHeight = value; break;
        case GL_UNPACK_SKIP_ROWS: unpack.skipRows = value; break;
        case GL_UNPACK_SKIP_IMAGES: unpack.skipImages = value; break;
        case GL_UNPACK_SKIP_PIXELS: unpack.skipPixels = value; break;
        case GL_UNPACK_ALIGNMENT:
            if (value != 1 && value != 2 && value != 4 && value != 8)
                abort(); // the library would refuse it and keep another
            unpack.alignment = value;
            break;
        }
    };
    gl->glCallLists = [](GLsizei n, GLenum type, const void *lists) {
        readAll(lists, positive(n) * listBytes(type));
    };
    gl->glLoadMatrixd = [](const GLdouble *m) { readAll(m, 128); };
    gl->glLightfv = [](GLenum, GLenum pname, const GLfloat *v) {
        readAll(v, pname == GL_SPOT_DIRECTION ? 12 : pname >= GL_AMBIENT && pname <= GL_POSITION ? 16 : 4);
    };
    gl->glMaterialfv = [](GLenum, GLenum pname, const GLfloat *v) {
        readAll(v, pname == GL_COLOR_INDEXES ? 12
                   : pname == GL_SHININESS   ? 4
                   : pname == GL_AMBIENT || pname == GL_DIFFUSE || pname == GL_SPECULAR ||
                           pname == GL_EMISSION || pname == GL_AMBIENT_AND_DIFFUSE
                       ? 16
                       : 4);
    };
    gl->glPixelMapfv = [](GLenum, GLsizei n, const GLfloat *v) { readAll(v, 4 * positive(n)); };
    gl->glPixelMapusv = [](GLenum, GLsizei n, const GLushort *v) { readAll(v, 2 * positive(n)); };
    gl->glDrawBuffers = [](GLsizei n, const GLenum *v) { readAll(v, 4 * positive(n)); };
    gl->glPrioritizeTextures = [](GLsizei n, const GLuint *names, const GLclampf *p) {
        readAll(names, 4 * positive(n));
        readAll(p, 4 * positive(n));
    };
    gl->glVertexAttribs4dvNV = [](GLuint, GLsizei n, const GLdouble *v) {
        readAll(v, 32 * positive(n));
    };
    gl->glProgramNamedParameter4fvNV = [](GLuint, GLsizei len, const GLubyte *name,
                                          const GLfloat *v) {
        readAll(name, positive(len));
        readAll(v, 16);
    };
    gl->glLoadProgramNV = [](GLenum, GLuint, GLsizei len, const GLubyte *program) {
        readAll(program, positive(len));
    };
    gl->glProgramParameters4fvNV = [](GLenum, GLuint, GLsizei n, const GLfloat *v) {
        readAll(v, 16 * positive(n));
    };
    gl->glMap1f = [](GLenum, GLfloat, GLfloat, GLint stride, GLint order, const GLfloat *p) {
        readAll(p, 4 * uint64_t(mapStrideValues(stride, order)));
    };
    gl->glMap2d = [](GLenum, GLdouble, GLdouble, GLint ustride, GLint uorder, GLdouble,
                     GLdouble, GLint, GLint, const GLdouble *p) {
        readAll(p, 8 * positive(ustride) * positive(uorder));
    };
    gl->glCompressedTexImage2DARB = [](GLenum, GLint, GLenum, GLsizei, GLsizei, GLint,
                                       GLsizei size, const void *data) {
        readAll(data, positive(size));
    };
    gl->glBitmap = [](GLsizei w, GLsizei h, GLfloat, GLfloat, GLfloat, GLfloat,
                      const GLubyte *bitmap) {
        readAll(bitmap, imageBytes(GL_COLOR_INDEX, GL_BITMAP, w, h, 1, false));
    };
    gl->glPolygonStipple = [](const GLubyte *mask) {
        readAll(mask, imageBytes(GL_COLOR_INDEX, GL_BITMAP, 32, 32, 1, false));
    };
    gl->glTexImage2D = [](GLenum target, GLint, GLint, GLsizei w, GLsizei h, GLint,
                          GLenum format, GLenum type, const void *pixels) {
        if (pixels)
            readAll(pixels, imageBytes(format, type, w, h, 1, false, target));
    };
    gl->glDrawPixels = [](GLsizei w, GLsizei h, GLenum format, GLenum type, const void *pixels) {
        readAll(pixels, imageBytes(format, type, w, h, 1, false));
    };
    gl->glSeparableFilter2D = [](GLenum target, GLenum, GLsizei w, GLsizei h, GLenum format,
                                 GLenum type, const void *row, const void *column) {
        readAll(row, imageBytes(format, type, w, 1, 1, false, target));
        readAll(column, imageBytes(format, type, 1, h, 1, false, target));
    };
    gl->glTexImage3D = [](GLenum target, GLint, GLint, GLsizei w, GLsizei h, GLsizei d, GLint,
                          GLenum format, GLenum type, const void *pixels) {
        if (pixels)
            readAll(pixels, imageBytes(format, type, w, h, d, true, target));
    };
    gl->glTexSubImage3D = [](GLenum target, GLint, GLint, GLint, GLint, GLsizei w, GLsizei h,
                             GLsizei d, GLenum format, GLenum type, const void *pixels) {
        readAll(pixels, imageBytes(format, type, w, h, d, true, target));
    };
    gl->glEnableClientState = [](GLenum kind) {
        if (kind == GL_VERTEX_ARRAY || kind == GL_COLOR_ARRAY)
            arrays[kind == GL_COLOR_ARRAY].on = true;
    };
    gl->glDisableClientState = [](GLenum kind) {
        if (kind == GL_VERTEX_ARRAY || kind == GL_COLOR_ARRAY)
            arrays[kind == GL_COLOR_ARRAY].on = false;
    };
    gl->glVertexPointer = [](GLint size, GLenum type, GLsizei stride, const void *pointer) {
        arrays[0] = {size, type, stride, pointer, arrays[0].on};
    };
    gl->glColorPointer = [](GLint size, GLenum type, GLsizei stride, const void *pointer) {
        arrays[1] = {size, type, stride, pointer, arrays[1].on};
    };
    gl->glIsEnabled = [](GLenum capability) -> GLboolean {
        return (capability == GL_VERTEX_ARRAY && arrays[0].on) ||
               (capability == GL_COLOR_ARRAY && arrays[1].on);
    };
    gl->glShaderSource = [](GLuint, GLsizei n, const GLchar *const *strings,
                            const GLint *lengths) {
        for (GLsizei i = 0; i < n; i++)
            readAll(strings[i], positive(lengths[i]));
    };
    gl->glUniform4fv = [](GLint, GLsizei n, const GLfloat *v) { readAll(v, 16 * positive(n)); };
    gl->glUniform3iv = [](GLint, GLsizei n, const GLint *v) { readAll(v, 12 * positive(n)); };
    gl->glUniformMatrix3fv = [](GLint, GLsizei n, GLboolean, const GLfloat *v) {
        readAll(v, 36 * positive(n));
    };
    gl->glBindAttribLocation = [](GLuint, GLuint, const GLchar *name) {
        readAll(name, strlen(name) + 1);
    };
    gl->glBufferData = [](GLenum, GLsizeiptr size, const void *data, GLenum) {
        if (data)
            readAll(data, positive(size));
    };
    gl->glBufferSubData = [](GLenum, GLintptr, GLsizeiptr size, const void *data) {
        readAll(data, positive(size));
    };
    gl->glProgramStringARB = [](GLenum, GLenum, GLsizei length, const void *text) {
        readAll(text, positive(length));
    };
    gl->glDeleteRenderbuffers = [](GLsizei n, const GLuint *names) {
        readAll(names, 4 * positive(n));
    };
    gl->glDrawRangeElements = [](GLenum, GLuint, GLuint, GLsizei count, GLenum type,
                                 const void *indices) {
        readAll(indices, positive(count) * listBytes(type));
    };
    gl->glDrawArrays = [](GLenum, GLint first, GLsizei count) {
        for (const Array &array : arrays) {
            if (!array.on || count <= 0)
                continue;
            uint64_t element = uint64_t(array.size) * gltypeSize(array.type);
            uint64_t stride = array.stride ? uint64_t(array.stride) : element;
            const uint8_t *start = static_cast<const uint8_t *>(array.pointer) + stride * first;
            readAll(start + stride * uint64_t(count - 1), element);
            readAll(start, element);
        }
    };
}

} // namespace

// The direct-rendering core the executor calls, as stand-ins: the fuzzer has
// one context, no other tags and no share groups.
void dGLMakeCurrent(DglInstance *instance, uint32_t tag)
{
    dGLLane(instance).currentTag = tag;
}
// The memory estimates and the pixel-store scope ask for the current library
// context and its capabilities: the stubs have neither, so nothing is charged
// and no extension is offered.
DglGlobals dglGlobals;
DglContextHandle *dGLCurrentContext(DglInstance *)
{
    return NULL;
}
void dGLRaiseError(DglInstance *, GLenum) {}
int glfeatHasGlExtension(const char *, const GlFeatures *)
{
    return 0;
}
// The unpack modes the stubs keep, as the library would answer them (the
// pixel-store scope puts back what it reads); pack modes at their defaults.
int32_t dGLQueryInteger(DglInstance *, GLenum pname)
{
    switch (pname) {
    case GL_UNPACK_ROW_LENGTH: return unpack.rowLength;
    case GL_UNPACK_IMAGE_HEIGHT: return unpack.imageHeight;
    case GL_UNPACK_SKIP_ROWS: return unpack.skipRows;
    case GL_UNPACK_SKIP_IMAGES: return unpack.skipImages;
    case GL_UNPACK_SKIP_PIXELS: return unpack.skipPixels;
    case GL_UNPACK_ALIGNMENT: return unpack.alignment;
    case GL_PACK_ALIGNMENT: return 4;
    default: return 0;
    }
}
void glxShadowTextureBinding(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t) {}
// The shadows read what they record.
uint32_t glxMapProgramName(uint32_t, uint32_t name)
{
    return name;
}
uint32_t glxMapShaderName(uint32_t, uint32_t name)
{
    return name;
}
uint32_t glxMapObjectHandle(uint32_t, uint32_t name)
{
    return name;
}
void glxShadowDeleteProgram(uint32_t, uint32_t) {}
void glxShadowDeleteShader(uint32_t, uint32_t) {}
void glxShadowBindRenderbuffer(uint32_t, uint32_t, uint32_t) {}
void glxShadowBindFramebuffer(uint32_t, uint32_t, uint32_t) {}
void glxShadowCompileShader(uint32_t, uint32_t) {}
void glxShadowAttachShader(uint32_t, uint32_t, uint32_t) {}
void glxShadowLinkProgram(uint32_t, uint32_t) {}
void glxShadowUseProgram(uint32_t, uint32_t) {}
void glxShadowBindBuffer(uint32_t, uint32_t, uint32_t) {}
void glxShadowBindProgramARB(uint32_t, uint32_t, uint32_t) {}
void glxShadowShaderSource(uint32_t, uint32_t, uint32_t count, const char *strings,
                           const uint32_t *lengths)
{
    uint64_t total = 0;
    readAll(lengths, 4 * uint64_t(count));
    for (uint32_t i = 0; i < count; i++)
        total += lengths[i];
    readAll(strings, total);
}
void glxShadowProgramStringARB(uint32_t, uint32_t, uint32_t, uint32_t length, const void *text)
{
    readAll(text, length);
}
void glxShadowRenderbufferStorage(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void glxShadowRenderbufferStorageMultisample(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                             uint32_t)
{
}
void glxShadowDeleteFramebuffers(uint32_t, const void *names, uint32_t count)
{
    readAll(names, 4 * uint64_t(count));
}
void glxShadowDeleteRenderbuffers(uint32_t, const void *names, uint32_t count)
{
    readAll(names, 4 * uint64_t(count));
}
uint8_t *dGLGetScratch(DglInstance *, uint32_t size)
{
    static uint8_t *scratch;
    static uint32_t held;
    if (size > held) {
        free(scratch);
        scratch = static_cast<uint8_t *>(malloc(size));
        held = scratch ? size : 0;
    }
    return scratch;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static DglInstance *instance = [] {
        static char program[] = "directrender_fuzzer";
        static char *argv[] = {program, nullptr};
        logInit(1, argv, "fuzz", "fuzz");
        logWriteHook = [](LogChannel *, const char *, int, const char *) {};
        auto *made = static_cast<DglInstance *>(calloc(1, sizeof(DglInstance)));
        fillTable(&made->entryPoints);
        dGLLane(made).currentTag = 1;
        return made;
    }();
    if (size < 1)
        return 0;
    unpack = {0, 0, 0, 0, 0, 4};
    memset(arrays, 0, sizeof arrays);
    dGLLane(instance).inBeginEnd = 0;
    size_t length = size - 1;
    uint8_t *body = static_cast<uint8_t *>(malloc(length ? length : 1));
    if (length)
        memcpy(body, data + 1, length);
    if (data[0] & 1)
        dGLRenderLarge(instance, 1, body, uint32_t(length));
    else
        dGLRender(instance, 1, body, body + length);
    free(body);
    for (uint8_t on : dGLLane(instance).clientArrayOn)
        if (on)
            abort(); // every array is off again after its command
    return 0;
}
