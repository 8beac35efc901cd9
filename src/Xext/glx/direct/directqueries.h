// Xext/glx/direct/directqueries.h - the executors of the later GL single requests
// on a direct Head: compressed texture images, query objects, shader
// objects, programs and buffer objects.
//
// As in directsingles.h: every executor makes its tag current first, and
// results with several values lie in the instance's scratch area until the
// next executor of the instance. Texts and lists are sized by what the
// library holds (its own length or count), never by the bigger room a
// request asks for, so no request makes the proxy allocate more than the
// library has to give. Names are the library's: the callers map client
// names first. Main thread only.
#pragma once
#include <cstdint>

#include "Xext/glx/direct/entrypoints.h"

struct DglInstance;

// ---- Compressed textures ----

// The level's compressed image and its size in bytes; NULL and size 0 when
// the level holds no compressed image (nothing is read then) or the scratch
// area cannot grow.
const uint8_t *dGLGetCompressedTexImage(DglInstance *instance, uint32_t tag, GLenum target,
                                        GLint level, uint32_t *size);

// ---- Query objects ----

// count ids; count is the caller's to bound (a negative one reaches the
// library, which refuses it, and gives none).
const uint8_t *dGLGenQueries(DglInstance *instance, uint32_t tag, GLsizei count);
// ids: count words at any alignment (they may point into a request).
void dGLDeleteQueries(DglInstance *instance, uint32_t tag, GLsizei count, const void *ids);
uint8_t dGLIsQuery(DglInstance *instance, uint32_t tag, GLuint id);
GLint dGLGetQueryiv(DglInstance *instance, uint32_t tag, GLenum target, GLenum pname);
GLint dGLGetQueryObjectiv(DglInstance *instance, uint32_t tag, GLuint id, GLenum pname);
GLuint dGLGetQueryObjectuiv(DglInstance *instance, uint32_t tag, GLuint id, GLenum pname);

// ---- Shader objects, shaders and programs ----

GLuint dGLGetHandleARB(DglInstance *instance, uint32_t tag, GLenum pname);
GLfloat dGLGetObjectParameterfvARB(DglInstance *instance, uint32_t tag, GLuint handle,
                                   GLenum pname);
GLint dGLGetObjectParameterivARB(DglInstance *instance, uint32_t tag, GLuint handle, GLenum pname);
GLint dGLGetShaderiv(DglInstance *instance, uint32_t tag, GLuint shader, GLenum pname);
GLint dGLGetProgramiv(DglInstance *instance, uint32_t tag, GLuint program, GLenum pname);
uint8_t dGLIsProgram(DglInstance *instance, uint32_t tag, GLuint program);
// name: NUL-terminated.
GLint dGLGetUniformLocation(DglInstance *instance, uint32_t tag, GLuint program, const char *name);
GLint dGLGetAttribLocation(DglInstance *instance, uint32_t tag, GLuint program, const char *name);

// Texts of at most maxLength - 1 characters, as the library writes them; the
// characters written (without the NUL) in *length. A maxLength below 1
// reaches the library as it is and gives no text. NULL with *length 0 when
// the scratch area cannot grow.
const char *dGLGetShaderSource(DglInstance *instance, uint32_t tag, GLuint shader,
                               GLsizei maxLength, uint32_t *length);
const char *dGLGetShaderInfoLog(DglInstance *instance, uint32_t tag, GLuint shader,
                                GLsizei maxLength, uint32_t *length);
const char *dGLGetProgramInfoLog(DglInstance *instance, uint32_t tag, GLuint program,
                                 GLsizei maxLength, uint32_t *length);
const char *dGLGetInfoLogARB(DglInstance *instance, uint32_t tag, GLuint handle, GLsizei maxLength,
                             uint32_t *length);
// At most maxCount handles; *count of them.
const uint8_t *dGLGetAttachedObjectsARB(DglInstance *instance, uint32_t tag, GLuint container,
                                        GLsizei maxCount, uint32_t *count);
// The variable's name (at most bufferSize - 1 characters, *length of them),
// its size and type.
const char *dGLGetActiveUniform(DglInstance *instance, uint32_t tag, GLuint program, GLuint index,
                                GLsizei bufferSize, uint32_t *length, GLint *size, GLenum *type);
const char *dGLGetActiveAttrib(DglInstance *instance, uint32_t tag, GLuint program, GLuint index,
                               GLsizei bufferSize, uint32_t *length, GLint *size, GLenum *type);

// ---- Buffer objects ----

uint8_t dGLIsBuffer(DglInstance *instance, uint32_t tag, GLuint buffer);
GLint dGLGetBufferParameteriv(DglInstance *instance, uint32_t tag, GLenum target, GLenum pname);
// size bytes from offset of the buffer bound to target; NULL when the range
// does not lie inside that buffer (nothing is read then) or the scratch
// area cannot grow. A size of 0 gives the scratch area and no bytes.
const uint8_t *dGLGetBufferSubData(DglInstance *instance, uint32_t tag, GLenum target,
                                   uint64_t offset, uint64_t size);
void *dGLGetBufferPointerv(DglInstance *instance, uint32_t tag, GLenum target, GLenum pname);
void *dGLMapBuffer(DglInstance *instance, uint32_t tag, GLenum target, GLenum access);
uint8_t dGLUnmapBuffer(DglInstance *instance, uint32_t tag, GLenum target);

// The smallest and largest of count indices of type (GL_UNSIGNED_BYTE,
// GL_UNSIGNED_SHORT or GL_UNSIGNED_INT) from offset of the bound element
// array buffer, for a client that draws a range of them. False, with both 0,
// when no buffer is bound, the type is another, count is 0 or the indices
// do not lie inside the buffer.
bool dGLGetElementRange(DglInstance *instance, uint32_t tag, uint64_t offset, uint32_t count,
                        GLenum type, uint32_t *smallest, uint32_t *largest);
