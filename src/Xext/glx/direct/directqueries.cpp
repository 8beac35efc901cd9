// Xext/glx/direct/directqueries.cpp - compressed images, query objects, shader
// objects, programs and buffer objects on the library of a direct Head.
#include "Xext/glx/direct/directqueries.h"
#include "Xext/glx/direct/directbudget.h"

#include <cstring>

#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/direct/pixelstore.h"
#include "Xext/plugin.h"

namespace {

constexpr GLenum textureCompressedImageSize = 0x86A0; // GL_TEXTURE_COMPRESSED_IMAGE_SIZE
constexpr GLenum textureCompressed = 0x86A1;          // GL_TEXTURE_COMPRESSED
constexpr GLenum objectInfoLogLength = 0x8B84;        // GL_OBJECT_INFO_LOG_LENGTH_ARB
constexpr GLenum objectAttachedObjects = 0x8B85;      // GL_OBJECT_ATTACHED_OBJECTS_ARB

DglEntryPoints &enter(DglInstance *instance, uint32_t tag)
{
    return dGLEnter(instance, tag);
}

// Zeroed, so that what the library leaves unwritten reads as zeros and not
// as an earlier executor's bytes.
uint8_t *zeroed(DglInstance *instance, uint64_t bytes)
{
    if (bytes > UINT32_MAX)
        return NULL;
    uint8_t *scratch = dGLGetScratch(instance, uint32_t(bytes ? bytes : 1));
    if (scratch)
        memset(scratch, 0, bytes ? bytes : 1);
    return scratch;
}

// The room a text of at most maxLength bytes needs when the library says it
// holds `held` bytes (its NUL included); maxLength below 1 stays as it is.
GLsizei textRoom(GLsizei maxLength, GLint held)
{
    if (maxLength <= 0)
        return maxLength;
    GLsizei needed = held > 0 ? held : 1;
    return needed < maxLength ? needed : maxLength;
}

// A text read by read (room, &written, text) into room bytes of scratch.
template <typename Read>
const char *readText(DglInstance *instance, GLsizei room, uint32_t *length, Read read)
{
    *length = 0;
    auto *text = reinterpret_cast<char *>(zeroed(instance, room > 0 ? uint64_t(room) : 1));
    if (!text)
        return NULL;
    GLsizei written = 0;
    read(room, &written, text);
    // The library writes fewer than room characters; the count is checked
    // all the same, the reply copies that many.
    if (written > 0 && room > 0)
        *length = uint32_t(written < room ? written : room - 1);
    return text;
}

} // namespace

// ---- Compressed textures ----

const uint8_t *dGLGetCompressedTexImage(DglInstance *instance, uint32_t tag, GLenum target,
                                        GLint level, uint32_t *size)
{
    DglEntryPoints &gl = enter(instance, tag);
    *size = 0;
    GLint compressed = 0, bytes = 0;
    gl.glGetTexLevelParameteriv(target, level, textureCompressed, &compressed);
    if (!compressed)
        return NULL;
    gl.glGetTexLevelParameteriv(target, level, textureCompressedImageSize, &bytes);
    if (bytes <= 0)
        return NULL;
    // Not one of the entry points every library gives: looked up when asked.
    void *entry = NULL;
    if (!instance->library ||
        pluginResolveSymbol(instance->library, "glGetCompressedTexImageARB", &entry))
        return NULL;
    uint8_t *image = zeroed(instance, uint64_t(bytes));
    if (!image)
        return NULL;
    {
        // The image size counts no skipped blocks: the client's pack modes
        // (block modes with skips) would move the write past it.
        DglPixelStoreScope tight(instance, dglPack, dGLTightPixelStore(4));
        reinterpret_cast<PFNGLGETCOMPRESSEDTEXIMAGEARBPROC>(entry)(target, level, image);
    }
    *size = uint32_t(bytes);
    return image;
}

// ---- Query objects ----

const uint8_t *dGLGenQueries(DglInstance *instance, uint32_t tag, GLsizei count)
{
    DglEntryPoints &gl = enter(instance, tag);
    uint8_t *ids = zeroed(instance, count > 0 ? 4 * uint64_t(count) : 0);
    uint32_t n = count > 0 ? uint32_t(count) : 0;
    // Ids the budget refuses are answered as zeros, with its GL error; none
    // asked would make the library walk its ids all the same.
    if (ids && count != 0 && dGLNamesFit(instance, DglMemoryKind::query, n)) {
        gl.glGenQueries(count, reinterpret_cast<GLuint *>(ids));
        dGLChargeNames(instance, DglMemoryKind::query, ids, n);
    }
    return ids;
}

void dGLDeleteQueries(DglInstance *instance, uint32_t tag, GLsizei count, const void *ids)
{
    DglEntryPoints &gl = enter(instance, tag);
    if (count <= 0) {
        gl.glDeleteQueries(count, NULL);
        return;
    }
    // The ids may sit at any alignment inside a request.
    uint8_t *copy = zeroed(instance, 4 * uint64_t(count));
    if (!copy)
        return;
    memcpy(copy, ids, 4 * size_t(count));
    gl.glDeleteQueries(count, reinterpret_cast<const GLuint *>(copy));
    dGLReleaseMemory(instance, DglMemoryKind::query, copy, uint32_t(count));
}

uint8_t dGLIsQuery(DglInstance *instance, uint32_t tag, GLuint id)
{
    return enter(instance, tag).glIsQuery(id) ? 1 : 0;
}

GLint dGLGetQueryiv(DglInstance *instance, uint32_t tag, GLenum target, GLenum pname)
{
    GLint value = 0;
    enter(instance, tag).glGetQueryiv(target, pname, &value);
    return value;
}

GLint dGLGetQueryObjectiv(DglInstance *instance, uint32_t tag, GLuint id, GLenum pname)
{
    GLint value = 0;
    enter(instance, tag).glGetQueryObjectiv(id, pname, &value);
    return value;
}

GLuint dGLGetQueryObjectuiv(DglInstance *instance, uint32_t tag, GLuint id, GLenum pname)
{
    GLuint value = 0;
    enter(instance, tag).glGetQueryObjectuiv(id, pname, &value);
    return value;
}

// ---- Shader objects, shaders and programs ----

GLuint dGLGetHandleARB(DglInstance *instance, uint32_t tag, GLenum pname)
{
    return enter(instance, tag).glGetHandleARB(pname);
}

GLfloat dGLGetObjectParameterfvARB(DglInstance *instance, uint32_t tag, GLuint handle, GLenum pname)
{
    GLfloat value = 0;
    enter(instance, tag).glGetObjectParameterfvARB(handle, pname, &value);
    return value;
}

GLint dGLGetObjectParameterivARB(DglInstance *instance, uint32_t tag, GLuint handle, GLenum pname)
{
    GLint value = 0;
    enter(instance, tag).glGetObjectParameterivARB(handle, pname, &value);
    return value;
}

GLint dGLGetShaderiv(DglInstance *instance, uint32_t tag, GLuint shader, GLenum pname)
{
    GLint value = 0;
    enter(instance, tag).glGetShaderiv(shader, pname, &value);
    return value;
}

GLint dGLGetProgramiv(DglInstance *instance, uint32_t tag, GLuint program, GLenum pname)
{
    GLint value = 0;
    enter(instance, tag).glGetProgramiv(program, pname, &value);
    return value;
}

uint8_t dGLIsProgram(DglInstance *instance, uint32_t tag, GLuint program)
{
    return enter(instance, tag).glIsProgram(program) ? 1 : 0;
}

GLint dGLGetUniformLocation(DglInstance *instance, uint32_t tag, GLuint program, const char *name)
{
    return enter(instance, tag).glGetUniformLocation(program, name);
}

GLint dGLGetAttribLocation(DglInstance *instance, uint32_t tag, GLuint program, const char *name)
{
    return enter(instance, tag).glGetAttribLocation(program, name);
}

const char *dGLGetShaderSource(DglInstance *instance, uint32_t tag, GLuint shader,
                               GLsizei maxLength, uint32_t *length)
{
    DglEntryPoints &gl = enter(instance, tag);
    GLint held = 0;
    gl.glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &held);
    return readText(instance, textRoom(maxLength, held), length,
                    [&](GLsizei room, GLsizei *written, char *text) {
                        gl.glGetShaderSource(shader, room, written, text);
                    });
}

const char *dGLGetShaderInfoLog(DglInstance *instance, uint32_t tag, GLuint shader,
                                GLsizei maxLength, uint32_t *length)
{
    DglEntryPoints &gl = enter(instance, tag);
    GLint held = 0;
    gl.glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &held);
    return readText(instance, textRoom(maxLength, held), length,
                    [&](GLsizei room, GLsizei *written, char *text) {
                        gl.glGetShaderInfoLog(shader, room, written, text);
                    });
}

const char *dGLGetProgramInfoLog(DglInstance *instance, uint32_t tag, GLuint program,
                                 GLsizei maxLength, uint32_t *length)
{
    DglEntryPoints &gl = enter(instance, tag);
    GLint held = 0;
    gl.glGetProgramiv(program, GL_INFO_LOG_LENGTH, &held);
    return readText(instance, textRoom(maxLength, held), length,
                    [&](GLsizei room, GLsizei *written, char *text) {
                        gl.glGetProgramInfoLog(program, room, written, text);
                    });
}

const char *dGLGetInfoLogARB(DglInstance *instance, uint32_t tag, GLuint handle, GLsizei maxLength,
                             uint32_t *length)
{
    DglEntryPoints &gl = enter(instance, tag);
    GLint held = 0;
    gl.glGetObjectParameterivARB(handle, objectInfoLogLength, &held);
    return readText(instance, textRoom(maxLength, held), length,
                    [&](GLsizei room, GLsizei *written, char *text) {
                        gl.glGetInfoLogARB(handle, room, written, text);
                    });
}

const uint8_t *dGLGetAttachedObjectsARB(DglInstance *instance, uint32_t tag, GLuint container,
                                        GLsizei maxCount, uint32_t *count)
{
    DglEntryPoints &gl = enter(instance, tag);
    *count = 0;
    GLint held = 0;
    gl.glGetObjectParameterivARB(container, objectAttachedObjects, &held);
    GLsizei room = maxCount;
    if (maxCount > 0)
        room = held < maxCount ? (held > 0 ? held : 0) : maxCount;
    uint8_t *handles = zeroed(instance, room > 0 ? 4 * uint64_t(room) : 0);
    if (!handles)
        return NULL;
    GLsizei written = 0;
    gl.glGetAttachedObjectsARB(container, room, &written, reinterpret_cast<GLhandleARB *>(handles));
    if (written > 0 && room > 0)
        *count = uint32_t(written < room ? written : room);
    return handles;
}

namespace {

template <typename Read>
const char *activeVariable(DglInstance *instance, GLsizei room, uint32_t *length, GLint *size,
                           GLenum *type, Read read)
{
    *size = 0;
    *type = 0;
    return readText(instance, room, length, [&](GLsizei bytes, GLsizei *written, char *name) {
        read(bytes, written, size, type, name);
    });
}

} // namespace

const char *dGLGetActiveUniform(DglInstance *instance, uint32_t tag, GLuint program, GLuint index,
                                GLsizei bufferSize, uint32_t *length, GLint *size, GLenum *type)
{
    DglEntryPoints &gl = enter(instance, tag);
    GLint held = 0;
    gl.glGetProgramiv(program, GL_ACTIVE_UNIFORM_MAX_LENGTH, &held);
    return activeVariable(instance, textRoom(bufferSize, held), length, size, type,
                          [&](GLsizei room, GLsizei *written, GLint *s, GLenum *t, char *name) {
                              gl.glGetActiveUniform(program, index, room, written, s, t, name);
                          });
}

const char *dGLGetActiveAttrib(DglInstance *instance, uint32_t tag, GLuint program, GLuint index,
                               GLsizei bufferSize, uint32_t *length, GLint *size, GLenum *type)
{
    DglEntryPoints &gl = enter(instance, tag);
    GLint held = 0;
    gl.glGetProgramiv(program, GL_ACTIVE_ATTRIBUTE_MAX_LENGTH, &held);
    return activeVariable(instance, textRoom(bufferSize, held), length, size, type,
                          [&](GLsizei room, GLsizei *written, GLint *s, GLenum *t, char *name) {
                              gl.glGetActiveAttrib(program, index, room, written, s, t, name);
                          });
}

// ---- Buffer objects ----

uint8_t dGLIsBuffer(DglInstance *instance, uint32_t tag, GLuint buffer)
{
    return enter(instance, tag).glIsBuffer(buffer) ? 1 : 0;
}

GLint dGLGetBufferParameteriv(DglInstance *instance, uint32_t tag, GLenum target, GLenum pname)
{
    GLint value = 0;
    enter(instance, tag).glGetBufferParameteriv(target, pname, &value);
    return value;
}

namespace {

// Whether size bytes from offset lie inside the buffer bound to target.
bool insideBuffer(DglEntryPoints &gl, GLenum target, uint64_t offset, uint64_t size)
{
    GLint held = 0;
    gl.glGetBufferParameteriv(target, GL_BUFFER_SIZE, &held);
    return held > 0 && offset <= uint64_t(held) && size <= uint64_t(held) - offset;
}

} // namespace

const uint8_t *dGLGetBufferSubData(DglInstance *instance, uint32_t tag, GLenum target,
                                   uint64_t offset, uint64_t size)
{
    DglEntryPoints &gl = enter(instance, tag);
    if (size && !insideBuffer(gl, target, offset, size))
        return NULL;
    uint8_t *bytes = zeroed(instance, size);
    if (bytes && size)
        gl.glGetBufferSubData(target, GLintptr(offset), GLsizeiptr(size), bytes);
    return bytes;
}

void *dGLGetBufferPointerv(DglInstance *instance, uint32_t tag, GLenum target, GLenum pname)
{
    void *pointer = NULL;
    enter(instance, tag).glGetBufferPointerv(target, pname, &pointer);
    return pointer;
}

void *dGLMapBuffer(DglInstance *instance, uint32_t tag, GLenum target, GLenum access)
{
    return enter(instance, tag).glMapBuffer(target, access);
}

uint8_t dGLUnmapBuffer(DglInstance *instance, uint32_t tag, GLenum target)
{
    return enter(instance, tag).glUnmapBuffer(target) ? 1 : 0;
}

bool dGLGetElementRange(DglInstance *instance, uint32_t tag, uint64_t offset, uint32_t count,
                        GLenum type, uint32_t *smallest, uint32_t *largest)
{
    DglEntryPoints &gl = enter(instance, tag);
    *smallest = *largest = 0;
    uint32_t width = type == GL_UNSIGNED_BYTE    ? 1
                     : type == GL_UNSIGNED_SHORT ? 2
                     : type == GL_UNSIGNED_INT   ? 4
                                                 : 0;
    GLint bound = 0;
    gl.glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &bound);
    uint64_t bytes = uint64_t(count) * width;
    if (!width || !bound || !count || !insideBuffer(gl, GL_ELEMENT_ARRAY_BUFFER, offset, bytes))
        return false;
    uint8_t *indices = zeroed(instance, bytes);
    if (!indices)
        return false;
    gl.glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, GLintptr(offset), GLsizeiptr(bytes), indices);
    uint32_t low = UINT32_MAX, high = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t index = 0;
        if (width == 1) {
            index = indices[i];
        } else if (width == 2) {
            uint16_t value;
            memcpy(&value, indices + 2 * i, 2);
            index = value;
        } else {
            memcpy(&index, indices + 4 * i, 4);
        }
        low = index < low ? index : low;
        high = index > high ? index : high;
    }
    *smallest = low;
    *largest = high;
    return true;
}
