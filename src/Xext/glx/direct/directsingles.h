// Xext/glx/direct/directsingles.h - GL single requests on a direct Head: one small
// executor per GL or GLX command, run on the library of the Head's instance
// for the context of a tag, and the rules that count how many values a state
// query returns for its pname.
//
// Every executor with a tag first makes the tag current when another one
// is (dGLMakeCurrent logs an invalid tag and the executor runs on the
// context that was current). None reads or writes X protocol: the GLX
// request handlers parse the request and build the reply from the result.
//
// Results with several values lie in the instance's scratch area, valid
// until the next executor of the instance; NULL when the area could not grow
// (nothing was called then, the caller answers BadAlloc). The out count is
// written before the area grows. On whichever thread holds the library: the
// main thread, or the GL thread running a request handed to it.
#pragma once
#include <cstdint>

#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/entrypoints.h"

struct DglInstance;

// ---- Value counts per pname ----

// The counts that ask the library are asked by an executor that has made
// its tag current (on whichever thread holds the library): they wait for no
// thread.
// glGet{Boolean,Integer,Float,Double}v; asks the library for
// GL_COMPRESSED_TEXTURE_FORMATS.
uint32_t dGLGetValueCount(DglInstance *instance, GLenum pname);
// Unknown pnames are logged on the warning channel; the counts they give are
// the ones the library's callers have always assumed.
uint32_t dGLLightValueCount(GLenum pname);
uint32_t dGLMaterialValueCount(GLenum pname);
// Values of glGetMap: GL_COEFF counts every component of every control
// point (the map's order, or both orders, times its components).
uint32_t dGLMapValueCount(DglInstance *instance, GLenum target, GLenum query);
uint32_t dGLPixelMapValueCount(DglInstance *instance, GLenum map);
uint32_t dGLTexEnvValueCount(GLenum pname);
uint32_t dGLTexGenValueCount(GLenum pname);
uint32_t dGLTexParameterValueCount(GLenum pname);
uint32_t dGLConvolutionValueCount(GLenum pname);
uint32_t dGLColorTableValueCount(GLenum pname);
uint32_t dGLAttribValueCount(GLenum pname);
uint32_t dGLAttribValueCountQuiet(GLenum pname);

// ---- Commands ----

void dGLFinish(DglInstance *instance, uint32_t tag);
void dGLFlush(DglInstance *instance, uint32_t tag);
void dGLSwapBuffers(DglInstance *instance, uint32_t tag, uint32_t drawable);
void dGLWaitGL(DglInstance *instance, uint32_t tag);
void dGLWaitX(DglInstance *instance, uint32_t tag);
void dGLNewList(DglInstance *instance, uint32_t tag, GLuint list, GLenum mode);
void dGLEndList(DglInstance *instance, uint32_t tag);
// Ranges past dglCountLimit raise GL_OUT_OF_MEMORY on the context without
// a call (GenLists answers 0); DeleteLists visits no number above the highest
// list the instance made.
void dGLDeleteLists(DglInstance *instance, uint32_t tag, GLuint list, GLsizei range);
GLuint dGLGenLists(DglInstance *instance, uint32_t tag, GLsizei range);
void dGLPixelStoref(DglInstance *instance, uint32_t tag, GLenum pname, GLfloat value);
void dGLPixelStorei(DglInstance *instance, uint32_t tag, GLenum pname, GLint value);
// names: count words at any alignment (they may point into a request).
void dGLDeleteTextures(DglInstance *instance, uint32_t tag, const void *names, GLsizei count);
// NULL past dglCountLimit (the caller answers its X error).
const uint8_t *dGLGenTextures(DglInstance *instance, uint32_t tag, GLsizei count);
uint8_t dGLIsEnabled(DglInstance *instance, uint32_t tag, GLenum capability);
uint8_t dGLIsList(DglInstance *instance, uint32_t tag, GLuint list);
uint8_t dGLIsTexture(DglInstance *instance, uint32_t tag, GLuint texture);
const GLubyte *dGLGetString(DglInstance *instance, uint32_t tag, GLenum name);
// The context's pending error (dGLRaiseError) first, else the library's;
// logs an error other than GL_NO_ERROR on the Xerror channel.
GLenum dGLGetError(DglInstance *instance, uint32_t tag);

// ---- State queries: scratch values, *count of them ----

// The integer forms are the library's own answers, not converted floats:
// colours map linearly onto the whole integer range, other values round.
const uint8_t *dGLGetBooleanv(DglInstance *instance, uint32_t tag, GLenum pname, uint32_t *count);
const uint8_t *dGLGetIntegerv(DglInstance *instance, uint32_t tag, GLenum pname, uint32_t *count);
const uint8_t *dGLGetFloatv(DglInstance *instance, uint32_t tag, GLenum pname, uint32_t *count);
const uint8_t *dGLGetDoublev(DglInstance *instance, uint32_t tag, GLenum pname, uint32_t *count);
const uint8_t *dGLGetLightfv(DglInstance *instance, uint32_t tag, GLenum light, GLenum pname,
                             uint32_t *count);
const uint8_t *dGLGetLightiv(DglInstance *instance, uint32_t tag, GLenum light, GLenum pname,
                             uint32_t *count);
const uint8_t *dGLGetMaterialfv(DglInstance *instance, uint32_t tag, GLenum face, GLenum pname,
                                uint32_t *count);
const uint8_t *dGLGetMaterialiv(DglInstance *instance, uint32_t tag, GLenum face, GLenum pname,
                                uint32_t *count);
const uint8_t *dGLGetMapdv(DglInstance *instance, uint32_t tag, GLenum target, GLenum query,
                           uint32_t *count);
const uint8_t *dGLGetMapfv(DglInstance *instance, uint32_t tag, GLenum target, GLenum query,
                           uint32_t *count);
const uint8_t *dGLGetMapiv(DglInstance *instance, uint32_t tag, GLenum target, GLenum query,
                           uint32_t *count);
// The usv form's values are 2 bytes each.
const uint8_t *dGLGetPixelMapfv(DglInstance *instance, uint32_t tag, GLenum map, uint32_t *count);
const uint8_t *dGLGetPixelMapuiv(DglInstance *instance, uint32_t tag, GLenum map, uint32_t *count);
const uint8_t *dGLGetPixelMapusv(DglInstance *instance, uint32_t tag, GLenum map, uint32_t *count);
const uint8_t *dGLGetTexEnvfv(DglInstance *instance, uint32_t tag, GLenum target, GLenum pname,
                              uint32_t *count);
const uint8_t *dGLGetTexEnviv(DglInstance *instance, uint32_t tag, GLenum target, GLenum pname,
                              uint32_t *count);
const uint8_t *dGLGetTexGendv(DglInstance *instance, uint32_t tag, GLenum coord, GLenum pname,
                              uint32_t *count);
const uint8_t *dGLGetTexGenfv(DglInstance *instance, uint32_t tag, GLenum coord, GLenum pname,
                              uint32_t *count);
const uint8_t *dGLGetTexGeniv(DglInstance *instance, uint32_t tag, GLenum coord, GLenum pname,
                              uint32_t *count);
const uint8_t *dGLGetTexParameterfv(DglInstance *instance, uint32_t tag, GLenum target,
                                    GLenum pname, uint32_t *count);
const uint8_t *dGLGetTexParameteriv(DglInstance *instance, uint32_t tag, GLenum target,
                                    GLenum pname, uint32_t *count);
const uint8_t *dGLGetColorTableParameterfv(DglInstance *instance, uint32_t tag, GLenum target,
                                           GLenum pname, uint32_t *count);
const uint8_t *dGLGetColorTableParameteriv(DglInstance *instance, uint32_t tag, GLenum target,
                                           GLenum pname, uint32_t *count);
const uint8_t *dGLGetConvolutionParameterfv(DglInstance *instance, uint32_t tag, GLenum target,
                                            GLenum pname, uint32_t *count);
const uint8_t *dGLGetConvolutionParameteriv(DglInstance *instance, uint32_t tag, GLenum target,
                                            GLenum pname, uint32_t *count);
// One value each.
const uint8_t *dGLGetHistogramParameterfv(DglInstance *instance, uint32_t tag, GLenum target,
                                          GLenum pname, uint32_t *count);
const uint8_t *dGLGetHistogramParameteriv(DglInstance *instance, uint32_t tag, GLenum target,
                                          GLenum pname, uint32_t *count);
const uint8_t *dGLGetMinmaxParameterfv(DglInstance *instance, uint32_t tag, GLenum target,
                                       GLenum pname, uint32_t *count);
const uint8_t *dGLGetMinmaxParameteriv(DglInstance *instance, uint32_t tag, GLenum target,
                                       GLenum pname, uint32_t *count);
GLint dGLGetTexLevelParameteriv(DglInstance *instance, uint32_t tag, GLenum target, GLint level,
                                GLenum pname);
// 128 bytes, 32 rows of 4, bits in the order lsbFirst asks whatever the pack
// state (which is left as it was).
const uint8_t *dGLGetPolygonStipple(DglInstance *instance, uint32_t tag, uint8_t lsbFirst);
// Four doubles.
const uint8_t *dGLGetClipPlane(DglInstance *instance, uint32_t tag, GLenum plane);

// ---- Images ----

// Sized from the library's own pack state (row length, skip rows and
// pixels, alignment), which is what it writes by; what it skips reads as
// zeros. With no image: NULL, count 0, element size 1.
const uint8_t *dGLReadPixels(DglInstance *instance, uint32_t tag, GLint x, GLint y, GLsizei width,
                             GLsizei height, GLenum format, GLenum type, uint8_t swapBytes,
                             uint8_t lsbFirst, uint32_t *count, uint32_t *elementSize);
// The texture level's image, packed with swapBytes; its dimensions and
// internal format as the library reports them; *size bytes.
const uint8_t *dGLGetTexImage(DglInstance *instance, uint32_t tag, GLenum target, GLint level,
                              GLenum format, GLenum type, uint8_t swapBytes, GLint *width,
                              GLint *height, GLint *depth, GLint *internalFormat, uint32_t *size);

// The imaging readers: the image of the table or filter as the library
// reports its size (a library without them reports none: NULL, size 0),
// packed like dGLGetTexImage's; *size bytes.
const uint8_t *dGLGetColorTable(DglInstance *instance, uint32_t tag, GLenum target, GLenum format,
                                GLenum type, uint8_t swapBytes, GLint *width, uint32_t *size);
const uint8_t *dGLGetConvolutionFilter(DglInstance *instance, uint32_t tag, GLenum target,
                                       GLenum format, GLenum type, uint8_t swapBytes, GLint *width,
                                       GLint *height, uint32_t *size);
// The row (width pixels) and right after it the column (height pixels).
const uint8_t *dGLGetSeparableFilter(DglInstance *instance, uint32_t tag, GLenum target,
                                     GLenum format, GLenum type, uint8_t swapBytes, GLint *width,
                                     GLint *height, uint32_t *size);
const uint8_t *dGLGetHistogram(DglInstance *instance, uint32_t tag, GLenum target, uint8_t reset,
                               GLenum format, GLenum type, uint8_t swapBytes, GLint *width,
                               uint32_t *size);
// Two pixels: the minimum and the maximum.
const uint8_t *dGLGetMinmax(DglInstance *instance, uint32_t tag, GLenum target, uint8_t reset,
                            GLenum format, GLenum type, uint8_t swapBytes, uint32_t *size);

// ---- Render mode, select and feedback buffers ----

// The current context owns its blocks, zeroed when given, until the library
// takes a replacement (the library's refusal, e.g. while the context
// records, keeps the old one and becomes the context's pending error) or
// the context is destroyed. A block that cannot be allocated changes
// nothing, logged.
void dGLSelectBuffer(DglInstance *instance, uint32_t tag, GLsizei size);
void dGLFeedbackBuffer(DglInstance *instance, uint32_t tag, GLsizei size, GLenum type);
// The library's result (hits or values) for leaving the mode it records in;
// the context's block of that mode and the words the library wrote into it
// (all of it after an overflow, a negative result) in the out parameters.
GLint dGLRenderMode(DglInstance *instance, uint32_t tag, GLenum mode, const uint8_t **buffer,
                    uint32_t *count);

// ---- Objects ----

GLuint dGLCreateProgram(DglInstance *instance, uint32_t tag);
GLuint dGLCreateShader(DglInstance *instance, uint32_t tag, GLenum type);
void dGLDeleteProgram(DglInstance *instance, uint32_t tag, GLuint program);
void dGLDeleteShader(DglInstance *instance, uint32_t tag, GLuint shader);
// count names in the scratch area; bufferCount follows both.
const uint8_t *dGLGenBuffers(DglInstance *instance, uint32_t tag, GLsizei count);
void dGLDeleteBuffers(DglInstance *instance, uint32_t tag, GLsizei count, const void *names);
