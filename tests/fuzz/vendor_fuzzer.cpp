// fuzz/vendor_fuzzer.cpp - libFuzzer target of the vendor-private body
// checks and executor of a direct Head (dGLVendorBodyFits, dGLVendorPrivate)
// over a GL table of stubs: every entry does nothing, and the entries that
// take strings, arrays or data read every byte the real library would read
// from them, those that fill a result write its first and last byte, and the
// replies read every value they send. The body lies in a heap block of
// exactly its size, and the scratch area is allocated at exactly the size
// asked, so AddressSanitizer sees any read past a body or a result.
//
// Input: byte 0 chooses the code (below 80: a private code 90000 on, else
// one of the GLX protocol's codes), bytes 1-2 the length the library reports
// for a program text; the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Proxy/xcore.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directvendor.h"
#include "Xext/glx/direct/entrypoints.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/shadows.h"
#include "runtime/logging.h"

namespace {

volatile uint8_t sink;
GLint programLength;
uint8_t mapped[64];
uint32_t mappedAt, mappedLength = sizeof mapped;

void readAll(const void *data, uint64_t bytes)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (uint64_t i = 0; i < bytes; i++)
        sink = sink ^ p[i];
}

void readString(const void *text)
{
    readAll(text, strlen(static_cast<const char *>(text)) + 1);
}

uint64_t positive(int64_t value)
{
    return value > 0 ? uint64_t(value) : 0;
}

// The ends of a result of bytes the library writes.
void fill(void *out, uint64_t bytes)
{
    if (!bytes)
        return;
    static_cast<uint8_t *>(out)[0] = 1;
    static_cast<uint8_t *>(out)[bytes - 1] = 1;
}

template <int per> void uniformfv(GLint, GLsizei count, const GLfloat *v)
{
    readAll(v, 4 * per * positive(count));
}

template <int per> void uniformiv(GLint, GLsizei count, const GLint *v)
{
    readAll(v, 4 * per * positive(count));
}

template <int per> void matrix(GLint, GLsizei count, GLboolean, const GLfloat *v)
{
    readAll(v, 4 * per * positive(count));
}

void generate(GLsizei n, GLuint *names)
{
    fill(names, 4 * positive(n));
}

void text(GLsizei size, GLsizei *length, GLchar *out)
{
    fill(out, positive(size));
    if (length)
        *length = size > 0 ? size - 1 : 0;
}

void fillTable(DglEntryPoints *gl)
{
#define DGL_ENTRY(name, entryClass, version, extension)                                            \
    gl->name = &DglZeroStub<decltype(DglEntryPoints::name)>::call;
#define DGL_HOOK DGL_ENTRY
#include "Xext/glx/direct/entrynames.h"
#undef DGL_ENTRY
#undef DGL_HOOK
    gl->glShaderSource = [](GLuint, GLsizei n, const GLchar *const *strings, const GLint *lengths) {
        for (GLsizei i = 0; i < n; i++)
            readAll(strings[i], positive(lengths[i]));
    };
    gl->glBindAttribLocationARB = [](GLhandleARB, GLuint, const GLchar *name) { readString(name); };
    gl->glGetUniformLocation = [](GLuint, const GLchar *name) -> GLint {
        readString(name);
        return 0;
    };
    gl->glGetAttribLocation = [](GLuint, const GLchar *name) -> GLint {
        readString(name);
        return 0;
    };
    gl->glUniform1fvARB = uniformfv<1>;
    gl->glUniform2fvARB = uniformfv<2>;
    gl->glUniform3fvARB = uniformfv<3>;
    gl->glUniform4fvARB = uniformfv<4>;
    gl->glUniform1ivARB = uniformiv<1>;
    gl->glUniform2ivARB = uniformiv<2>;
    gl->glUniform3ivARB = uniformiv<3>;
    gl->glUniform4ivARB = uniformiv<4>;
    gl->glUniformMatrix2fvARB = matrix<4>;
    gl->glUniformMatrix3fvARB = matrix<9>;
    gl->glUniformMatrix4fvARB = matrix<16>;
    gl->glBufferDataARB = [](GLenum, GLsizeiptr size, const void *data, GLenum) {
        if (data)
            readAll(data, positive(size));
    };
    gl->glBufferSubDataARB = [](GLenum, GLintptr, GLsizeiptr size, const void *data) {
        readAll(data, positive(size));
    };
    gl->glDeleteBuffers = [](GLsizei n, const GLuint *names) { readAll(names, 4 * positive(n)); };
    gl->glDeleteProgramsARB = [](GLsizei n, const GLuint *names) {
        readAll(names, 4 * positive(n));
    };
    gl->glAreProgramsResidentNV = [](GLsizei n, const GLuint *ids, GLboolean *residences) {
        readAll(ids, 4 * positive(n));
        fill(residences, positive(n));
        return GLboolean(0);
    };
    gl->glGetProgramNamedParameterfvNV = [](GLuint, GLsizei length, const GLubyte *name,
                                            GLfloat *params) {
        readAll(name, positive(length));
        fill(params, 16);
    };
    gl->glGetProgramNamedParameterdvNV = [](GLuint, GLsizei length, const GLubyte *name,
                                            GLdouble *params) {
        readAll(name, positive(length));
        fill(params, 32);
    };
    gl->glXBindTexImageEXT = [](Display *, GLXDrawable, int, const int *attributes) {
        while (*attributes != None)
            attributes += 2;
    };
    gl->glGenBuffers = generate;
    gl->glGenProgramsARB = generate;
    gl->glGenRenderbuffers = generate;
    gl->glGenFramebuffers = generate;
    gl->glGetShaderSource = [](GLuint, GLsizei size, GLsizei *length, GLchar *out) {
        text(size, length, out);
    };
    gl->glGetShaderInfoLog = [](GLuint, GLsizei size, GLsizei *length, GLchar *out) {
        text(size, length, out);
    };
    gl->glGetProgramInfoLog = [](GLuint, GLsizei size, GLsizei *length, GLchar *out) {
        text(size, length, out);
    };
    gl->glGetActiveUniform = [](GLuint, GLuint, GLsizei size, GLsizei *length, GLint *, GLenum *,
                                GLchar *name) { text(size, length, name); };
    gl->glGetActiveAttrib = [](GLuint, GLuint, GLsizei size, GLsizei *length, GLint *, GLenum *,
                               GLchar *name) { text(size, length, name); };
    gl->glGetAttachedShaders = [](GLuint, GLsizei most, GLsizei *count, GLuint *shaders) {
        fill(shaders, 4 * positive(most));
        *count = most > 0 ? most : 0;
    };
    gl->glGetBufferSubData = [](GLenum, GLintptr, GLsizeiptr size, void *data) {
        fill(data, positive(size));
    };
    // A program text as long as the input says, with the NUL the library
    // writes after it.
    gl->glGetProgramivARB = [](GLenum, GLenum, GLint *value) { *value = programLength; };
    gl->glGetProgramivNV = [](GLuint, GLenum, GLint *value) { *value = programLength; };
    gl->glGetProgramStringARB = [](GLenum, GLenum, void *out) {
        fill(out, positive(programLength) + 1);
    };
    gl->glGetProgramStringNV = [](GLuint, GLenum, GLubyte *out) {
        fill(out, positive(programLength) + 1);
    };
    // The buffer's size, or the length of what is mapped of it; the pointer
    // is where the mapping starts, as the library answers them.
    gl->glGetBufferParameteriv = [](GLenum, GLenum pname, GLint *value) {
        *value = pname == GL_BUFFER_MAP_LENGTH ? GLint(mappedLength) : GLint(sizeof mapped);
    };
    gl->glMapBuffer = [](GLenum, GLenum) -> void * {
        mappedAt = 0;
        mappedLength = sizeof mapped;
        return mapped;
    };
    gl->glMapBufferRange = [](GLenum, GLintptr offset, GLsizeiptr length, GLbitfield) -> void * {
        if (offset < 0 || length < 0 || uint64_t(offset + length) > sizeof mapped)
            return nullptr;
        mappedAt = uint32_t(offset);
        mappedLength = uint32_t(length);
        return mapped + offset;
    };
    gl->glGetBufferPointervARB = [](GLenum, GLenum, void **pointer) {
        *pointer = mapped + mappedAt;
    };
}

const uint32_t glxCodes[] = {1293, 1294, 1295, 1296, 1297, 1298, 1299, 1300, 1301, 1302, 1303,
                             1304, 1305, 1306, 1307, 1308, 1309, 1310, 1311, 1328, 1329, 1330,
                             1331, 1422, 1423, 1424, 1425, 1426, 1427, 1428, 65536};

} // namespace

// The neighbours the executor calls, as stand-ins: one context, no share
// groups (every name is the library's), replies read and dropped.
ProxyClient *currentClient = NULL;
const char *scrClientName(const ProxyClient *)
{
    return "no client";
}
void dGLMakeCurrent(DglInstance *instance, uint32_t tag)
{
    dGLLane(instance).currentTag = tag;
}
uint8_t *dGLGetScratch(DglInstance *instance, uint32_t size)
{
    free(dGLLane(instance).scratch);
    dGLLane(instance).scratch = static_cast<uint8_t *>(malloc(size));
    dGLLane(instance).scratchSize = dGLLane(instance).scratch ? size : 0;
    return dGLLane(instance).scratch;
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
int32_t dGLQueryInteger(DglInstance *, GLenum)
{
    return 0;
}
uint32_t dGLAttribValueCount(GLenum)
{
    return 1;
}
uint32_t dGLAttribValueCountQuiet(GLenum)
{
    return 1;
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
void glxShadowCreateShader(uint32_t, uint32_t, uint32_t, uint32_t) {}
void glxShadowShaderSource(uint32_t, uint32_t, uint32_t count, const char *strings,
                           const uint32_t *lengths)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++)
        total += lengths[i];
    readAll(strings, total);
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
    readAll(values, uint64_t(n) * size);
}
void glxiReplyValuesWithResult(uint32_t, const void *values, uint32_t n, uint32_t size,
                               ProxyClient *, uint8_t)
{
    readAll(values, uint64_t(n) * size);
}
void glxiReplyInt64(uint32_t, uint64_t, ProxyClient *, uint8_t) {}
void glxiReplyActiveUniform(const char *name, uint32_t length, uint32_t, uint32_t)
{
    readAll(name, length);
}
void glxiReplyActiveAttrib(const char *name, uint32_t length, uint32_t, uint32_t)
{
    readAll(name, length);
}
void glxiReplyShaderInfoLog(const char *text, uint32_t length)
{
    readAll(text, length);
}
void glxiReplyProgramInfoLog(const char *text, uint32_t length)
{
    readAll(text, length);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static DglInstance *instance = [] {
        static char program[] = "vendor_fuzzer";
        static char *argv[] = {program, nullptr};
        logInit(1, argv, "fuzz", "fuzz");
        logWriteHook = [](LogChannel *, const char *, int, const char *) {};
        auto *made = static_cast<DglInstance *>(calloc(1, sizeof(DglInstance)));
        fillTable(&made->entryPoints);
        dGLLane(made).currentTag = 1;
        return made;
    }();
    if (size < 3)
        return 0;
    uint32_t code = data[0] < 80 ? 90000 + data[0] : glxCodes[data[0] % std::size(glxCodes)];
    programLength = GLint(data[1] | data[2] << 8) - 16;
    size_t length = size - 3;
    uint8_t *body = static_cast<uint8_t *>(malloc(length ? length : 1));
    if (length)
        memcpy(body, data + 3, length);
    bool fits = dGLVendorBodyFits(code, body, body + length);
    DglVendorAnswer answer = dGLVendorPrivate(instance, 1, code, body, body + length);
    free(body);
    if (fits != (answer != dglVendorBadLength))
        abort(); // the executor refuses exactly what the check refuses
    return 0;
}
