// fuzz/directgl_fuzzer.cpp - libFuzzer target of a direct Head's executors
// (render commands, GL singles, vendor-private commands) on the system's own
// GL library, through the instance's real table of entries, on one library
// context in a window of the display in $DISPLAY (scripts/fuzz starts an
// Xvfb with GLX for it). Every input finds the context in the state it was
// made in: what an input creates or changes is undone after it.
//
// AddressSanitizer sees what the library does to the program's memory only
// where the library calls an intercepted function (memcpy, memset, ...); its
// own loads and stores are not instrumented, and a copy that starts far past
// a block lands in another. So the target's witnesses, in the table in place
// of the library's entries, first check the whole range the library is about
// to touch under the state it holds (asked of the library itself, never
// taken from the command): the values of a texture parameter, the client
// arrays a draw fetches, the blocks of a compressed image it reads or writes
// under the stored pixel storage, the names a generator writes, and the
// select or feedback buffer it writes while in that mode. Every buffer the
// program hands the library is a heap block of exactly its size: a render
// body, a vendor-private body and each scratch result.
//
// Input: a sequence of steps, each a kind byte, a 16-bit little-endian
// length and that many bytes (the last step takes what remains):
//   kind 0  a GLXRender body for dGLRender;
//   kind 1  one large render command for dGLRenderLarge;
//   kind 2  a single: byte 0 chooses the executor, 32-bit words follow as
//           its arguments (missing ones are 0), names or data after them;
//   kind 3  a vendor-private command: byte 0 chooses the code (below 80: a
//           private code 90000 on, else one of the GLX protocol's codes),
//           the rest is its body.
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "Proxy/xcore.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directqueries.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directvendor.h"
#include "Xext/glx/direct/entrypoints.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/shadows.h"
#include "Xext/plugin.h"
#include "runtime/logging.h"
#include "xhelpers/gldatatype.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

namespace {

volatile uint8_t sink;

DglInstance *instance;
Display *display;
XVisualInfo *visual;
Window window;
GLXContext context;
// The record of the library context, as the executors find it by its tag.
DglContextHandle handle;
// The library's own entries, where the table holds a witness in their place.
DglEntryPoints real;
void (*getPointerv)(GLenum, void **);
PFNGLGETCOMPRESSEDTEXIMAGEARBPROC realGetCompressedTexImage;

constexpr uint32_t tag = 1;

// Touches a range the library will read or write: a range that leaves its
// block, or lies in a freed one, is reported here at its first bad byte,
// with the block's history.
void readAll(const void *data, uint64_t bytes)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!p || !bytes)
        return;
    if (const void *bad = __asan_region_is_poisoned(const_cast<uint8_t *>(p), bytes))
        sink = sink ^ *static_cast<const volatile uint8_t *>(bad);
    sink = sink ^ p[0] ^ p[bytes - 1];
}

uint64_t positive(int64_t value)
{
    return value > 0 ? uint64_t(value) : 0;
}

GLint integer(GLenum pname)
{
    GLint values[16] = {0};
    real.glGetIntegerv(pname, values);
    return values[0];
}

// The buffer the library writes hits or feedback into, as long as it is in
// that mode: it must still be the program's.
void checkModeBuffer()
{
    GLint mode = integer(GL_RENDER_MODE);
    void *buffer = NULL;
    if (mode == GL_SELECT) {
        getPointerv(GL_SELECTION_BUFFER_POINTER, &buffer);
        readAll(buffer, 4 * positive(integer(GL_SELECTION_BUFFER_SIZE)));
    } else if (mode == GL_FEEDBACK) {
        getPointerv(GL_FEEDBACK_BUFFER_POINTER, &buffer);
        readAll(buffer, 4 * positive(integer(GL_FEEDBACK_BUFFER_SIZE)));
    }
}

// ---- What a draw fetches from client arrays ----

struct ArrayState {
    const uint8_t *pointer;
    uint64_t element; // bytes of one element
    uint64_t stride;
};

// A client array that is on and lies in no buffer object; element 0 when not.
ArrayState fixedArray(GLenum kind, GLenum pointerName, GLenum binding, GLenum sizeName,
                      GLenum typeName, GLenum strideName, uint32_t fixedSize)
{
    ArrayState array = {NULL, 0, 0};
    if (!real.glIsEnabled(kind) || integer(binding))
        return array;
    void *pointer = NULL;
    getPointerv(pointerName, &pointer);
    uint64_t values = fixedSize ? fixedSize : positive(integer(sizeName));
    GLenum type = typeName ? GLenum(integer(typeName)) : GL_UNSIGNED_BYTE;
    if (values == uint64_t(GL_BGRA))
        values = 4;
    array.pointer = static_cast<const uint8_t *>(pointer);
    array.element = values * gltypeSize(type);
    array.stride = positive(integer(strideName));
    if (!array.stride)
        array.stride = array.element;
    return array;
}

// Every array the library fetches elements lowest to highest from.
void readArrays(uint64_t lowest, uint64_t highest)
{
    auto read = [&](const ArrayState &array) {
        if (array.pointer && array.element)
            readAll(array.pointer + lowest * array.stride,
                    (highest - lowest) * array.stride + array.element);
    };
    read(fixedArray(GL_VERTEX_ARRAY, GL_VERTEX_ARRAY_POINTER, GL_VERTEX_ARRAY_BUFFER_BINDING,
                    GL_VERTEX_ARRAY_SIZE, GL_VERTEX_ARRAY_TYPE, GL_VERTEX_ARRAY_STRIDE, 0));
    read(fixedArray(GL_NORMAL_ARRAY, GL_NORMAL_ARRAY_POINTER, GL_NORMAL_ARRAY_BUFFER_BINDING, 0,
                    GL_NORMAL_ARRAY_TYPE, GL_NORMAL_ARRAY_STRIDE, 3));
    read(fixedArray(GL_COLOR_ARRAY, GL_COLOR_ARRAY_POINTER, GL_COLOR_ARRAY_BUFFER_BINDING,
                    GL_COLOR_ARRAY_SIZE, GL_COLOR_ARRAY_TYPE, GL_COLOR_ARRAY_STRIDE, 0));
    read(fixedArray(GL_INDEX_ARRAY, GL_INDEX_ARRAY_POINTER, GL_INDEX_ARRAY_BUFFER_BINDING, 0,
                    GL_INDEX_ARRAY_TYPE, GL_INDEX_ARRAY_STRIDE, 1));
    read(fixedArray(GL_EDGE_FLAG_ARRAY, GL_EDGE_FLAG_ARRAY_POINTER,
                    GL_EDGE_FLAG_ARRAY_BUFFER_BINDING, 0, 0, GL_EDGE_FLAG_ARRAY_STRIDE, 1));
    read(fixedArray(GL_FOG_COORD_ARRAY, GL_FOG_COORD_ARRAY_POINTER,
                    GL_FOG_COORD_ARRAY_BUFFER_BINDING, 0, GL_FOG_COORD_ARRAY_TYPE,
                    GL_FOG_COORD_ARRAY_STRIDE, 1));
    read(fixedArray(GL_SECONDARY_COLOR_ARRAY, GL_SECONDARY_COLOR_ARRAY_POINTER,
                    GL_SECONDARY_COLOR_ARRAY_BUFFER_BINDING, GL_SECONDARY_COLOR_ARRAY_SIZE,
                    GL_SECONDARY_COLOR_ARRAY_TYPE, GL_SECONDARY_COLOR_ARRAY_STRIDE, 0));
    GLint active = integer(GL_CLIENT_ACTIVE_TEXTURE);
    for (GLint unit = 0; unit < integer(GL_MAX_TEXTURE_COORDS) && unit < 32; unit++) {
        real.glClientActiveTexture(GL_TEXTURE0 + unit);
        read(fixedArray(GL_TEXTURE_COORD_ARRAY, GL_TEXTURE_COORD_ARRAY_POINTER,
                        GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING, GL_TEXTURE_COORD_ARRAY_SIZE,
                        GL_TEXTURE_COORD_ARRAY_TYPE, GL_TEXTURE_COORD_ARRAY_STRIDE, 0));
    }
    real.glClientActiveTexture(active ? active : GL_TEXTURE0);
    for (GLint index = 0; index < integer(GL_MAX_VERTEX_ATTRIBS) && index < 32; index++) {
        GLint on = 0, buffer = 0, size = 0, type = 0, stride = 0;
        real.glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &on);
        real.glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
        if (!on || buffer)
            continue;
        real.glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
        real.glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_TYPE, &type);
        real.glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
        void *pointer = NULL;
        real.glGetVertexAttribPointerv(index, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
        uint64_t element = (size == GL_BGRA ? 4 : positive(size)) * gltypeSize(GLenum(type));
        read({static_cast<const uint8_t *>(pointer), element,
              stride > 0 ? uint64_t(stride) : element});
    }
}

uint64_t indexBytes(GLenum type)
{
    return type == GL_UNSIGNED_BYTE ? 1 : type == GL_UNSIGNED_SHORT ? 2 : type == GL_UNSIGNED_INT ? 4 : 0;
}

// The indices of a draw from client memory, and then the elements they name.
void readIndexed(GLsizei count, GLenum type, const void *indices)
{
    uint64_t bytes = indexBytes(type);
    if (count <= 0 || !bytes || integer(GL_ELEMENT_ARRAY_BUFFER_BINDING))
        return;
    readAll(indices, bytes * uint64_t(count));
    uint64_t lowest = UINT32_MAX, highest = 0;
    const uint8_t *p = static_cast<const uint8_t *>(indices);
    for (GLsizei i = 0; i < count; i++) {
        uint32_t value = bytes == 1 ? p[i] : 0;
        if (bytes == 2)
            memcpy(&value, p + 2 * i, 2);
        else if (bytes == 4)
            memcpy(&value, p + 4 * i, 4);
        lowest = value < lowest ? value : lowest;
        highest = value > highest ? value : highest;
    }
    readArrays(lowest, highest);
}

// ---- Witnesses: the library's entries, preceded by what they read ----

// Display lists an input named, as (first, count): deleted after it.
struct Range {
    GLuint first;
    uint32_t count;
};
std::vector<Range> named;

// The pixel storage names of one direction.
struct Storage {
    GLenum buffer, blockWidth, blockHeight, blockDepth, blockSize, rowLength, imageHeight,
        skipPixels, skipRows, skipImages;
};
constexpr Storage unpacking = {GL_PIXEL_UNPACK_BUFFER_BINDING, GL_UNPACK_COMPRESSED_BLOCK_WIDTH,
                               GL_UNPACK_COMPRESSED_BLOCK_HEIGHT, GL_UNPACK_COMPRESSED_BLOCK_DEPTH,
                               GL_UNPACK_COMPRESSED_BLOCK_SIZE, GL_UNPACK_ROW_LENGTH,
                               GL_UNPACK_IMAGE_HEIGHT, GL_UNPACK_SKIP_PIXELS,
                               GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_IMAGES};
constexpr Storage packing = {GL_PIXEL_PACK_BUFFER_BINDING, GL_PACK_COMPRESSED_BLOCK_WIDTH,
                             GL_PACK_COMPRESSED_BLOCK_HEIGHT, GL_PACK_COMPRESSED_BLOCK_DEPTH,
                             GL_PACK_COMPRESSED_BLOCK_SIZE, GL_PACK_ROW_LENGTH,
                             GL_PACK_IMAGE_HEIGHT, GL_PACK_SKIP_PIXELS, GL_PACK_SKIP_ROWS,
                             GL_PACK_SKIP_IMAGES};

void (*getInternalformativ)(GLenum, GLenum, GLenum, GLsizei, GLint *);

// The bytes a compressed image of dims dimensions spans in client memory,
// read or written: the image size when no block size is stored (the library
// refuses a size that does not fit the format), else the format's blocks
// laid out and skipped by the stored row length, image height and skips, as
// the library steps through them. 0 when a buffer object takes the image.
uint64_t compressedSpan(const Storage &storage, uint32_t dims, GLenum target, GLenum format,
                        GLsizei width, GLsizei height, GLsizei depth, GLsizei imageSize)
{
    if (integer(storage.buffer))
        return 0;
    uint64_t bytes = positive(imageSize);
    GLint blockSize = integer(storage.blockSize);
    GLint block[3] = {0, 0, 0};
    const GLenum blockNames[3] = {GL_TEXTURE_COMPRESSED_BLOCK_WIDTH,
                                  GL_TEXTURE_COMPRESSED_BLOCK_HEIGHT,
                                  GL_TEXTURE_COMPRESSED_BLOCK_SIZE};
    for (int i = 0; i < 3 && getInternalformativ; i++)
        getInternalformativ(target, format, blockNames[i], 1, &block[i]);
    if (blockSize <= 0 || block[0] <= 0 || block[1] <= 0 || block[2] <= 0 || width <= 0 ||
        height <= 0 || depth <= 0)
        return bytes;
    // The format's own blocks size the copy; the stored ones the layout.
    uint64_t formatBytes = uint64_t(block[2]) / 8; // the query answers bits
    uint64_t copyRow = (uint64_t(width) + block[0] - 1) / block[0] * formatBytes;
    uint64_t totalRow = copyRow, copyRows = (uint64_t(height) + block[1] - 1) / block[1];
    uint64_t totalRows = copyRows, skip = 0;
    bool laidOut = false;
    if (GLint stored = integer(storage.blockWidth); stored > 0) {
        if (GLint rowLength = integer(storage.rowLength); rowLength > 0)
            totalRow = uint64_t(blockSize) * ((uint64_t(rowLength) + stored - 1) / stored);
        skip += positive(integer(storage.skipPixels)) * uint64_t(blockSize) / stored;
        laidOut = true;
    }
    if (GLint stored = integer(storage.blockHeight); dims > 1 && stored > 0) {
        skip += positive(integer(storage.skipRows)) * totalRow / stored;
        copyRows = (uint64_t(height) + stored - 1) / stored;
        if (GLint imageHeight = integer(storage.imageHeight); imageHeight > 0)
            totalRows = (uint64_t(imageHeight) + stored - 1) / stored;
        laidOut = true;
    }
    if (GLint stored = integer(storage.blockDepth); dims > 2 && stored > 0) {
        skip += positive(integer(storage.skipImages)) * totalRow * totalRows / stored;
        laidOut = true;
    }
    if (!laidOut)
        return bytes;
    uint64_t slices = dims > 2 ? uint64_t(depth) : 1;
    uint64_t span = skip + ((slices - 1) * totalRows + copyRows - 1) * totalRow + copyRow;
    return span > bytes ? span : bytes;
}

void readCompressed(uint32_t dims, GLenum target, GLenum format, GLsizei width, GLsizei height,
                    GLsizei depth, GLsizei imageSize, const void *data)
{
    readAll(data, compressedSpan(unpacking, dims, target, format, width, height, depth,
                                 imageSize));
}

uint32_t texParameterValues(GLenum pname)
{
    return pname == GL_TEXTURE_BORDER_COLOR || pname == GL_TEXTURE_SWIZZLE_RGBA ? 4 : 1;
}

// Calls the library would only spin on: each name of a range it makes or
// deletes, and each point of an evaluator mesh, costs it work, and a client
// can name billions. They are left out here (what the executors do with
// such counts, before the library, still runs).
constexpr int64_t mostWork = 1 << 16;
constexpr GLsizei mostDrawn = 1 << 20;

// A generator of names: the library writes n of them.
template <auto DglEntryPoints::*entry>
void generate(GLsizei n, GLuint *names)
{
    if (n > mostWork)
        return;
    readAll(names, 4 * positive(n));
    (real.*entry)(n, names);
}

void installWitnesses(DglEntryPoints *gl)
{
    gl->glGenTextures = generate<&DglEntryPoints::glGenTextures>;
    gl->glGenBuffers = generate<&DglEntryPoints::glGenBuffers>;
    gl->glGenQueries = generate<&DglEntryPoints::glGenQueries>;
    gl->glGenProgramsARB = generate<&DglEntryPoints::glGenProgramsARB>;
    gl->glGenRenderbuffers = generate<&DglEntryPoints::glGenRenderbuffers>;
    gl->glGenFramebuffers = generate<&DglEntryPoints::glGenFramebuffers>;
    gl->glTexParameteriv = [](GLenum target, GLenum pname, const GLint *params) {
        readAll(params, 4 * texParameterValues(pname));
        real.glTexParameteriv(target, pname, params);
    };
    gl->glTexParameterfv = [](GLenum target, GLenum pname, const GLfloat *params) {
        readAll(params, 4 * texParameterValues(pname));
        real.glTexParameterfv(target, pname, params);
    };
    gl->glCompressedTexImage1DARB = [](GLenum target, GLint level, GLenum format, GLsizei width,
                                       GLint border, GLsizei imageSize, const void *data) {
        readCompressed(1, target, format, width, 1, 1, imageSize, data);
        real.glCompressedTexImage1DARB(target, level, format, width, border, imageSize, data);
    };
    gl->glCompressedTexImage2DARB = [](GLenum target, GLint level, GLenum format, GLsizei width,
                                       GLsizei height, GLint border, GLsizei imageSize,
                                       const void *data) {
        readCompressed(2, target, format, width, height, 1, imageSize, data);
        real.glCompressedTexImage2DARB(target, level, format, width, height, border, imageSize,
                                       data);
    };
    gl->glCompressedTexImage3DARB = [](GLenum target, GLint level, GLenum format, GLsizei width,
                                       GLsizei height, GLsizei depth, GLint border,
                                       GLsizei imageSize, const void *data) {
        readCompressed(3, target, format, width, height, depth, imageSize, data);
        real.glCompressedTexImage3DARB(target, level, format, width, height, depth, border,
                                       imageSize, data);
    };
    gl->glCompressedTexSubImage1DARB = [](GLenum target, GLint level, GLint x, GLsizei width,
                                          GLenum format, GLsizei imageSize, const void *data) {
        readCompressed(1, target, format, width, 1, 1, imageSize, data);
        real.glCompressedTexSubImage1DARB(target, level, x, width, format, imageSize, data);
    };
    gl->glCompressedTexSubImage2DARB = [](GLenum target, GLint level, GLint x, GLint y,
                                          GLsizei width, GLsizei height, GLenum format,
                                          GLsizei imageSize, const void *data) {
        readCompressed(2, target, format, width, height, 1, imageSize, data);
        real.glCompressedTexSubImage2DARB(target, level, x, y, width, height, format, imageSize,
                                          data);
    };
    gl->glCompressedTexSubImage3DARB = [](GLenum target, GLint level, GLint x, GLint y, GLint z,
                                          GLsizei width, GLsizei height, GLsizei depth,
                                          GLenum format, GLsizei imageSize, const void *data) {
        readCompressed(3, target, format, width, height, depth, imageSize, data);
        real.glCompressedTexSubImage3DARB(target, level, x, y, z, width, height, depth, format,
                                          imageSize, data);
    };
    // A draw from buffer objects costs the library each vertex it names.
    gl->glDrawArrays = [](GLenum mode, GLint first, GLsizei count) {
        if (count > 0 && first >= 0)
            readArrays(uint64_t(first), uint64_t(first) + uint64_t(count) - 1);
        if (count <= mostDrawn)
            real.glDrawArrays(mode, first, count);
    };
    gl->glDrawElements = [](GLenum mode, GLsizei count, GLenum type, const void *indices) {
        readIndexed(count, type, indices);
        if (count <= mostDrawn)
            real.glDrawElements(mode, count, type, indices);
    };
    gl->glDrawRangeElements = [](GLenum mode, GLuint start, GLuint end, GLsizei count,
                                 GLenum type, const void *indices) {
        readIndexed(count, type, indices);
        if (count <= mostDrawn)
            real.glDrawRangeElements(mode, start, end, count, type, indices);
    };
    gl->glRenderMode = [](GLenum mode) -> GLint {
        checkModeBuffer();
        return real.glRenderMode(mode);
    };
    gl->glGenLists = [](GLsizei range) -> GLuint {
        GLuint first = range <= mostWork ? real.glGenLists(range) : 0;
        if (first)
            named.push_back({first, uint32_t(range)});
        return first;
    };
    gl->glNewList = [](GLuint list, GLenum mode) {
        named.push_back({list, 1});
        real.glNewList(list, mode);
    };
    gl->glDeleteLists = [](GLuint list, GLsizei range) {
        if (range <= mostWork)
            real.glDeleteLists(list, range);
    };
    gl->glEvalMesh1 = [](GLenum mode, GLint i1, GLint i2) {
        if (int64_t(i2) - i1 <= mostWork)
            real.glEvalMesh1(mode, i1, i2);
    };
    gl->glEvalMesh2 = [](GLenum mode, GLint i1, GLint i2, GLint j1, GLint j2) {
        if ((int64_t(i2) - i1) * (int64_t(j2) - j1) <= mostWork &&
            int64_t(i2) - i1 <= mostWork && int64_t(j2) - j1 <= mostWork)
            real.glEvalMesh2(mode, i1, i2, j1, j2);
    };
}

// ---- The bring-up: the library loaded once, a window to draw into ----

void bringUp()
{
    static char program[] = "directgl_fuzzer";
    static char *argv[] = {program, nullptr};
    logInit(1, argv, "fuzz", "fuzz");
    logWriteHook = [](LogChannel *, const char *, int, const char *) {};
    const char *name = getenv("DISPLAY");
    display = XOpenDisplay(name);
    if (!display) {
        fprintf(stderr, "directgl_fuzzer: no display '%s' (it needs an X server with GLX)\n",
                name ? name : "");
        exit(2);
    }
    instance = static_cast<DglInstance *>(calloc(1, sizeof(DglInstance)));
    instance->display = display;
    if (const char *message = dGLLoadLibrary("libGL.so.1", 0x103, instance)) {
        fprintf(stderr, "directgl_fuzzer: %s\n", message);
        exit(2);
    }
    real = instance->entryPoints;
    if (pluginResolveSymbol(instance->library, "glGetPointerv",
                            reinterpret_cast<void **>(&getPointerv))) {
        fprintf(stderr, "directgl_fuzzer: the GL library has no glGetPointerv\n");
        exit(2);
    }
    // Not in every library: the compressed upload witness does without.
    pluginResolveSymbol(instance->library, "glGetInternalformativ",
                        reinterpret_cast<void **>(&getInternalformativ));
    installWitnesses(&instance->entryPoints);
    if (pluginResolveSymbol(instance->library, "glGetCompressedTexImageARB",
                            reinterpret_cast<void **>(&realGetCompressedTexImage))) {
        fprintf(stderr, "directgl_fuzzer: the GL library has no glGetCompressedTexImageARB\n");
        exit(2);
    }
    static LoadedLibrary self;
    self.handle = dlopen(NULL, RTLD_NOW);
    snprintf(self.path, sizeof self.path, "%s", program);
    instance->library = &self;
    int attributes[] = {GLX_RGBA, GLX_DEPTH_SIZE, 16, GLX_STENCIL_SIZE, 8, None};
    visual = real.glXChooseVisual(display, DefaultScreen(display), attributes);
    if (!visual) {
        fprintf(stderr, "directgl_fuzzer: no GLX visual on '%s'\n", DisplayString(display));
        exit(2);
    }
    Window root = RootWindow(display, visual->screen);
    XSetWindowAttributes set;
    memset(&set, 0, sizeof set);
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    window = XCreateWindow(display, root, 0, 0, 64, 64, 0, visual->depth, InputOutput,
                           visual->visual, CWColormap, &set);
    XMapWindow(display, window);
    XSync(display, False);
    // One context for the process: making one costs the library a fifth of
    // a second, so every input starts from the state saved here instead.
    context = real.glXCreateContext(display, visual, NULL, True);
    if (!context || !real.glXMakeCurrent(display, window, context)) {
        fprintf(stderr, "directgl_fuzzer: no library context on '%s'\n", DisplayString(display));
        exit(2);
    }
    // What the executors ask of the bring-up's capabilities.
    const GLubyte *extensions = real.glGetString(GL_EXTENSIONS);
    snprintf(instance->features.glExtensionList, sizeof instance->features.glExtensionList,
             "%s", extensions ? reinterpret_cast<const char *>(extensions) : "");
    dglGlobals.instances = instance;
    instance->prev = instance;
    handle.handle = 1;
    handle.context = context;
    handle.group = 1;
    instance->contextHandles = &handle;
    handle.prev = &handle;
    instance->tags[tag].context = context;
    instance->tags[tag].owner = tag;
    instance->tagCount = tag;
    real.glPushAttrib(GL_ALL_ATTRIB_BITS);
    real.glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
}

// The context as bring-up left it: what an input made or changed is undone,
// so that an input is the whole story of the state it runs on.
void resetContext()
{
    real.glEnd();
    real.glEndList();
    // The library leaves its mode, writing the last hits, before the
    // program's buffers go; then it holds a buffer of no words, as at first.
    instance->entryPoints.glRenderMode(GL_RENDER);
    static GLuint noHits;
    static GLfloat noFeedback;
    real.glSelectBuffer(0, &noHits);
    real.glFeedbackBuffer(0, GL_2D, &noFeedback);
    free(handle.selectBuffer);
    free(handle.feedbackBuffer);
    handle.selectBuffer = NULL;
    handle.feedbackBuffer = NULL;
    handle.selectSize = handle.feedbackSize = 0;
    handle.pendingError = GL_NO_ERROR;
    real.glInitNames();
    // Objects by the names a library hands out first; lists by what the
    // input named.
    static GLuint names[1024];
    if (!names[0])
        for (GLuint i = 0; i < 1024; i++)
            names[i] = i + 1;
    real.glDeleteTextures(1024, names);
    real.glDeleteBuffers(1024, names);
    real.glDeleteQueries(1024, names);
    real.glDeleteFramebuffers(1024, names);
    real.glDeleteRenderbuffers(1024, names);
    real.glDeleteProgramsARB(1024, names);
    real.glUseProgram(0);
    for (GLuint name : names) {
        real.glDeleteProgram(name);
        real.glDeleteShader(name);
    }
    for (const Range &range : named)
        real.glDeleteLists(range.first, GLsizei(range.count));
    named.clear();
    real.glDeleteLists(1, 1024);
    // The estimates of what the input made go with it.
    dGLFreeBudget(instance);
    instance->highestList = 0;
    const GLenum modes[] = {GL_MODELVIEW, GL_PROJECTION, GL_TEXTURE, GL_COLOR};
    for (GLenum mode : modes) {
        real.glMatrixMode(mode);
        while (integer(mode == GL_MODELVIEW    ? GL_MODELVIEW_STACK_DEPTH
                       : mode == GL_PROJECTION ? GL_PROJECTION_STACK_DEPTH
                       : mode == GL_TEXTURE    ? GL_TEXTURE_STACK_DEPTH
                                               : GL_COLOR_MATRIX_STACK_DEPTH) > 1)
            real.glPopMatrix();
        real.glLoadIdentity();
    }
    while (integer(GL_ATTRIB_STACK_DEPTH) > 1)
        real.glPopAttrib();
    while (integer(GL_CLIENT_ATTRIB_STACK_DEPTH) > 1)
        real.glPopClientAttrib();
    if (integer(GL_ATTRIB_STACK_DEPTH) == 1)
        real.glPopAttrib();
    if (integer(GL_CLIENT_ATTRIB_STACK_DEPTH) == 1)
        real.glPopClientAttrib();
    real.glPushAttrib(GL_ALL_ATTRIB_BITS);
    real.glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
    while (real.glGetError() != GL_NO_ERROR) {
    }
}

// ---- Steps ----

struct Words {
    const uint8_t *at;
    size_t size;
    uint32_t operator[](size_t i) const
    {
        uint32_t value = 0;
        if (4 * i + 4 <= size)
            memcpy(&value, at + 4 * i, 4);
        return value;
    }
    int32_t s(size_t i) const { return int32_t((*this)[i]); }
    float f(size_t i) const
    {
        uint32_t bits = (*this)[i];
        float value;
        memcpy(&value, &bits, 4);
        return value;
    }
};

// A result of the executor is sent to the client: every byte is read.
void sent(const void *result, uint64_t bytes)
{
    readAll(result, bytes);
}

void single(uint8_t which, const uint8_t *data, size_t size)
{
    Words w = {data, size};
    uint32_t count = 0, elementSize = 0, bytes = 0;
    GLint width = 0, height = 0, depth = 0, internalFormat = 0;
    const uint8_t *result = NULL;
    switch (which % 24) {
    case 0: dGLPixelStorei(instance, tag, w[0], w.s(1)); break;
    case 1: dGLPixelStoref(instance, tag, w[0], w.f(1)); break;
    case 2: dGLSelectBuffer(instance, tag, w.s(0)); break;
    case 3: dGLFeedbackBuffer(instance, tag, w.s(0), w[1]); break;
    case 4:
        dGLRenderMode(instance, tag, w[0], &result, &count);
        sent(result, 4 * uint64_t(count));
        break;
    case 5: dGLGenLists(instance, tag, w.s(0)); break;
    case 6: dGLDeleteLists(instance, tag, w[0], w.s(1)); break;
    case 7: dGLNewList(instance, tag, w[0], w[1]); break;
    case 8: dGLEndList(instance, tag); break;
    case 9:
        result = dGLGenTextures(instance, tag, w.s(0));
        sent(result, 4 * positive(w.s(0)));
        break;
    case 10: {
        // The request handler refuses names its request does not hold.
        int32_t n = w.s(0);
        if (n > 0 && uint64_t(n) * 4 > size - (size < 4 ? size : 4))
            break;
        uint8_t *names = static_cast<uint8_t *>(malloc(n > 0 ? 4 * size_t(n) : 1));
        if (n > 0)
            memcpy(names, data + 4, 4 * size_t(n));
        dGLDeleteTextures(instance, tag, names, n);
        free(names);
        break;
    }
    case 11:
        result = dGLGetCompressedTexImage(instance, tag, w[0], w.s(1), &bytes);
        sent(result, bytes);
        break;
    case 12:
        result = dGLGetTexImage(instance, tag, w[0], w.s(1), w[2], w[3], uint8_t(w[4]), &width,
                                &height, &depth, &internalFormat, &bytes);
        sent(result, bytes);
        break;
    case 13:
        result = dGLReadPixels(instance, tag, w.s(0) % 128, w.s(1) % 128, w.s(2) % 256,
                               w.s(3) % 256, w[4], w[5], uint8_t(w[6]), uint8_t(w[7]), &count,
                               &elementSize);
        sent(result, uint64_t(count) * elementSize);
        break;
    case 14: dGLGetError(instance, tag); break;
    case 15: dGLFinish(instance, tag); break;
    case 16:
        result = dGLGetIntegerv(instance, tag, w[0], &count);
        sent(result, 4 * uint64_t(count));
        break;
    case 17:
        result = dGLGetTexParameteriv(instance, tag, w[0], w[1], &count);
        sent(result, 4 * uint64_t(count));
        break;
    case 18: dGLGetTexLevelParameteriv(instance, tag, w[0], w.s(1), w[2]); break;
    case 19: sent(dGLGetPolygonStipple(instance, tag, uint8_t(w[0])), 128); break;
    case 20: dGLIsEnabled(instance, tag, w[0]); break;
    case 21:
        result = dGLGetBufferSubData(instance, tag, w[0], w[1], w[2]);
        sent(result, result ? w[2] : 0);
        break;
    case 22:
        result = dGLGenBuffers(instance, tag, w.s(0));
        sent(result, 4 * positive(w.s(0)));
        break;
    case 23:
        result = dGLGetDoublev(instance, tag, w[0], &count);
        sent(result, 8 * uint64_t(count));
        break;
    }
}

const uint32_t glxCodes[] = {1293, 1294, 1295, 1296, 1297, 1298, 1299, 1300, 1301, 1302,
                             1303, 1304, 1305, 1306, 1307, 1308, 1309, 1310, 1311, 1328,
                             1329, 1330, 1331, 1422, 1423, 1424, 1425, 1426, 1427, 1428,
                             65536};

// A copy of exactly its size, so that a read past it meets a redzone.
uint8_t *copyOf(const uint8_t *data, size_t size)
{
    uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (size)
        memcpy(copy, data, size);
    return copy;
}

void step(uint8_t kind, const uint8_t *data, size_t size)
{
    switch (kind % 4) {
    case 0: {
        uint8_t *body = copyOf(data, size);
        dGLRender(instance, tag, body, body + size);
        free(body);
        break;
    }
    case 1: {
        uint8_t *command = copyOf(data, size);
        dGLRenderLarge(instance, tag, command, uint32_t(size));
        free(command);
        break;
    }
    case 2:
        if (size)
            single(data[0], data + 1, size - 1);
        break;
    case 3: {
        if (!size)
            break;
        uint32_t code = data[0] < 80 ? 90000 + data[0] : glxCodes[data[0] % std::size(glxCodes)];
        uint8_t *body = copyOf(data + 1, size - 1);
        dGLVendorPrivate(instance, tag, code, body, body + size - 1);
        free(body);
        break;
    }
    }
    checkModeBuffer();
    for (uint8_t on : dGLLane(instance).clientArrayOn)
        if (on)
            abort(); // every array is off again after its command
}

} // namespace

// ---- The neighbours the executors call, as stand-ins: one context, no
// share groups (every name is the library's), replies read and dropped ----

DglGlobals dglGlobals;
// The library's own extension list, word by word.
int glfeatHasGlExtension(const char *name, const GlFeatures *features)
{
    size_t length = strlen(name);
    for (const char *at = features->glExtensionList; (at = strstr(at, name)); at += length)
        if ((at == features->glExtensionList || at[-1] == ' ') &&
            (at[length] == ' ' || at[length] == '\0'))
            return 1;
    return 0;
}
ProxyClient *currentClient = NULL;
const char *scrClientName(const ProxyClient *)
{
    return "no client";
}
int xtgtErrorHandler(Display *, XErrorEvent *)
{
    return 0;
}
const char *xmiscShortDisplayName(Display *)
{
    return "fuzz";
}
void dGLMakeCurrent(DglInstance *made, uint32_t tagNumber)
{
    dGLLane(made).currentTag = tagNumber;
}
DglContextHandle *dGLCurrentContext(DglInstance *)
{
    return &handle;
}
// The proxy's own errors wait for GetError as the library's do: the first
// one stays until it is answered.
void dGLRaiseError(DglInstance *, GLenum error)
{
    if (handle.pendingError == GL_NO_ERROR)
        handle.pendingError = error;
}
GLenum dGLTakePendingError(DglInstance *)
{
    GLenum error = handle.pendingError;
    handle.pendingError = GL_NO_ERROR;
    return error;
}
int32_t dGLQueryInteger(DglInstance *, GLenum pname)
{
    return integer(pname);
}
// Exactly the size asked, every time: a result written past what its
// executor sized meets a redzone.
uint8_t *dGLGetScratch(DglInstance *made, uint32_t size)
{
    free(dGLLane(made).scratch);
    dGLLane(made).scratch = static_cast<uint8_t *>(malloc(size));
    dGLLane(made).scratchSize = dGLLane(made).scratch ? size : 0;
    return dGLLane(made).scratch;
}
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
void glxShadowTextureBinding(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t) {}
void glxShadowCreateShader(uint32_t, uint32_t, uint32_t, uint32_t) {}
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
void glxShadowCompileShader(uint32_t, uint32_t) {}
void glxShadowCreateProgram(uint32_t, uint32_t, uint32_t) {}
void glxShadowLinkProgram(uint32_t, uint32_t) {}
void glxShadowUseProgram(uint32_t, uint32_t) {}
void glxShadowAttachShader(uint32_t, uint32_t, uint32_t) {}
void glxShadowDetachShader(uint32_t, uint32_t, uint32_t) {}
void glxShadowDeleteProgram(uint32_t, uint32_t) {}
void glxShadowDeleteShader(uint32_t, uint32_t) {}
void glxShadowBindBuffer(uint32_t, uint32_t, uint32_t) {}
void glxShadowBindProgramARB(uint32_t, uint32_t, uint32_t) {}
void glxShadowBindRenderbuffer(uint32_t, uint32_t, uint32_t) {}
void glxShadowBindFramebuffer(uint32_t, uint32_t, uint32_t) {}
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
void glxShadowDeleteBuffers(uint32_t, uint32_t count, const void *names)
{
    readAll(names, 4 * uint64_t(count));
}
void glxShadowDeleteProgramsARB(uint32_t, uint32_t count, const void *names)
{
    readAll(names, 4 * uint64_t(count));
}
void glxiReplyValues(const void *values, uint32_t n, uint32_t size, ProxyClient *, uint8_t)
{
    sent(values, uint64_t(n) * size);
}
void glxiReplyValuesWithResult(uint32_t, const void *values, uint32_t n, uint32_t size,
                               ProxyClient *, uint8_t)
{
    sent(values, uint64_t(n) * size);
}
void glxiReplyInt64(uint32_t, uint64_t, ProxyClient *, uint8_t) {}
void glxiReplyActiveUniform(const char *name, uint32_t length, uint32_t, uint32_t)
{
    sent(name, length);
}
void glxiReplyActiveAttrib(const char *name, uint32_t length, uint32_t, uint32_t)
{
    sent(name, length);
}
void glxiReplyShaderInfoLog(const char *text, uint32_t length)
{
    sent(text, length);
}
void glxiReplyProgramInfoLog(const char *text, uint32_t length)
{
    sent(text, length);
}

// The one entry the executors look up by name rather than through the
// table: the program exports this witness under the library's name, and the
// instance's library record is the program's own (see bringUp).
extern "C" void glGetCompressedTexImageARB(GLenum target, GLint level, void *image)
{
    GLint width = 0, height = 0, depth = 0, format = 0, bytes = 0;
    real.glGetTexLevelParameteriv(target, level, GL_TEXTURE_WIDTH, &width);
    real.glGetTexLevelParameteriv(target, level, GL_TEXTURE_HEIGHT, &height);
    real.glGetTexLevelParameteriv(target, level, GL_TEXTURE_DEPTH, &depth);
    real.glGetTexLevelParameteriv(target, level, GL_TEXTURE_INTERNAL_FORMAT, &format);
    real.glGetTexLevelParameteriv(target, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &bytes);
    uint32_t dims = target == GL_TEXTURE_1D ? 1
                    : target == GL_TEXTURE_3D || target == GL_TEXTURE_2D_ARRAY ||
                            target == GL_TEXTURE_CUBE_MAP_ARRAY
                        ? 3
                        : 2;
    readAll(image, compressedSpan(packing, dims, target, GLenum(format), width, height, depth,
                                  bytes));
    realGetCompressedTexImage(target, level, image);
}

// The bring-up runs before the first input, out of its time limit: a loaded
// machine may take seconds to start the library.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    bringUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    dGLLane(instance).currentTag = tag;
    dGLLane(instance).inBeginEnd = 0;
    dGLLane(instance).bufferCount = 0;
    size_t at = 0;
    while (at < size) {
        uint8_t kind = data[at++];
        size_t length = 0;
        if (at + 2 <= size) {
            length = size_t(data[at] | data[at + 1] << 8);
            at += 2;
        } else {
            at = size;
        }
        if (length > size - at)
            length = size - at;
        step(kind, data + at, length);
        at += length;
    }
    resetContext();
    return 0;
}
