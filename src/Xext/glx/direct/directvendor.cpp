// Xext/glx/direct/directvendor.cpp - vendor-private commands on the library of a
// direct Head: one small executor per group of codes, each calling the entry
// points and sending the reply, then the table of codes that says what each
// body must hold and which executor runs it.
#include "Xext/glx/direct/directvendor.h"
#include "Xext/glx/direct/directthread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "Proxy/xcore.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/shadows.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/gldatatype.h"

// The plain declarations of the texture executors in directvendor.h name
// the same functions only while the GL types are these.
static_assert(std::is_same_v<GLsizei, int32_t> && std::is_same_v<GLuint, uint32_t>);

namespace {

constexpr uint8_t minorWithReply = 17;

// What a body names beyond its fixed words.
enum BodyExtra : uint8_t {
    extraNone,
    extraWords,   // word `count` times `per` words from word `from`
    extraBytes,   // word `count` bytes from word `from`
    extraFlagged, // 90056: word 1 bytes from word 4 when word 3 is not 0
    extraString,  // a NUL-terminated string from word `from`
    extraSource,  // 90001: n lengths from word 2, then the strings they sum to
};

uint32_t wordAt(const uint8_t *body, uint32_t k)
{
    uint32_t value;
    memcpy(&value, body + 4 * size_t(k), 4);
    return value;
}

// One command under way. The shader and program names of its body are the
// library's already (dGLVendorMapNames). The shadows are the main thread's:
// what they learn of a command is done when its job ends there
// (dGLAtJobEnd), from the body, which a job keeps until then.
struct Call {
    DglInstance *instance;
    DglEntryPoints &gl;
    uint32_t owner; // the GlxTag whose names the command uses
    const uint8_t *body;
    const uint8_t *end;

    uint32_t word(uint32_t k) const { return wordAt(body, k); }
    int32_t sword(uint32_t k) const { return int32_t(word(k)); }
    float fword(uint32_t k) const
    {
        float value;
        memcpy(&value, body + 4 * size_t(k), 4);
        return value;
    }
    const void *at(uint32_t k) const { return body + 4 * size_t(k); }
    const char *text(uint32_t k) const { return reinterpret_cast<const char *>(at(k)); }
};

// The client answered: none on the GL thread, where the answer is held.
ProxyClient *answered()
{
    return dGLOnThread() ? NULL : currentClient;
}

void replyValues(const void *values, uint32_t n, uint32_t size)
{
    glxiReplyValues(values, n, size, answered(), minorWithReply);
}

void replyWithResult(const void *values, uint32_t n, uint32_t size)
{
    glxiReplyValuesWithResult(0, values, n, size, answered(), minorWithReply);
}

// A result buffer of count elements of size bytes, zeroed; NULL when the
// count is refused or the scratch area cannot grow (*answer says which).
uint8_t *resultBuffer(Call &c, int32_t count, uint32_t size, DglVendorAnswer *answer)
{
    if (count < 0) {
        *answer = dglVendorBadValue;
        return NULL;
    }
    uint64_t bytes = uint64_t(count) * size;
    uint8_t *scratch = bytes <= dglVendorMaxResult
                           ? dGLGetScratch(c.instance, uint32_t(std::max<uint64_t>(bytes, 4)))
                           : NULL;
    if (!scratch) {
        *answer = dglVendorNoMemory;
        return NULL;
    }
    memset(scratch, 0, std::max<uint64_t>(bytes, 4));
    return scratch;
}

// Bytes the library has mapped of the buffer at target: the mapped range's
// length where the library maps ranges, else the whole buffer (all a
// library without ranges maps).
uint32_t mappedLength(Call &c, GLenum target)
{
    using NoRanges = DglZeroStub<decltype(DglEntryPoints::glMapBufferRange)>;
    bool ranges = c.gl.glMapBufferRange != &NoRanges::call;
    GLint length = 0;
    c.gl.glGetBufferParameteriv(target, ranges ? GL_BUFFER_MAP_LENGTH : GL_BUFFER_SIZE, &length);
    return uint32_t(std::max(length, 0));
}

// n names of a generator, answered as values+result.
// Names the budget refuses are answered as zeros, with its GL error. None
// asked makes the library walk its names all the same: it is not asked.
DglVendorAnswer generate(Call &c, void (*gen)(GLsizei, GLuint *), DglMemoryKind kind)
{
    DglVendorAnswer answer = dglVendorDone;
    uint8_t *names = resultBuffer(c, c.sword(0), 4, &answer);
    if (!names)
        return answer;
    uint32_t count = uint32_t(std::max(c.sword(0), 0));
    if (count && dGLNamesFit(c.instance, kind, count)) {
        gen(c.sword(0), reinterpret_cast<GLuint *>(names));
        dGLChargeNames(c.instance, kind, names, count);
    }
    replyWithResult(names, c.word(0), 4);
    return dglVendorDone;
}

bool inArbProgramSet(GLenum pname)
{
    return pname == 0x8620 || pname == 0x8627 || pname == 0x8677 ||
           (pname >= 0x8805 && pname <= 0x8810) || pname == 0x8871 || pname == 0x8872 ||
           pname == 0x8876 || (pname >= 0x88A0 && pname <= 0x88B6) ||
           (pname >= 0x88F4 && pname <= 0x88F8);
}

// ---- The GLX protocol's codes ----

DglVendorAnswer programsNvArb(Call &c, uint32_t code)
{
    DglEntryPoints &gl = c.gl;
    switch (code) {
    case 1293: {
        DglVendorAnswer answer = dglVendorDone;
        uint8_t *residences = resultBuffer(c, c.sword(0), 1, &answer);
        if (!residences)
            return answer;
        gl.glAreProgramsResidentNV(c.sword(0), static_cast<const GLuint *>(c.at(1)), residences);
        replyValues(residences, c.word(0), 1);
        return dglVendorDone;
    }
    case 1294:
        gl.glDeleteProgramsARB(c.sword(0), static_cast<const GLuint *>(c.at(1)));
        dGLAtJobEnd([owner = c.owner, count = c.word(0), names = c.at(1)] {
            glxShadowDeleteProgramsARB(owner, count, names);
        });
        dGLReleaseMemory(c.instance, DglMemoryKind::program, c.at(1),
                         uint32_t(std::max(c.sword(0), 0)));
        return dglVendorDone;
    case 1295: return generate(c, gl.glGenProgramsARB, DglMemoryKind::program);
    case 1296: {
        GLfloat values[4] = {};
        gl.glGetProgramParameterfvNV(c.word(0), c.word(1), c.word(2), values);
        replyValues(values, 4, 4);
        return dglVendorDone;
    }
    case 1297: {
        GLdouble values[4] = {};
        gl.glGetProgramParameterdvNV(c.word(0), c.word(1), c.word(2), values);
        replyValues(values, 4, 8);
        return dglVendorDone;
    }
    case 1298: {
        GLint value = 0;
        gl.glGetProgramivNV(c.word(0), c.word(1), &value);
        uint32_t pname = c.word(1);
        uint32_t n = pname == 0x8627 || pname == 0x8646 || pname == 0x8647;
        if (!n)
            logProblem("UNE", __FILE__, __LINE__);
        replyValues(&value, n, 4);
        return dglVendorDone;
    }
    case 1300: {
        GLint value = 0;
        gl.glGetTrackMatrixivNV(c.word(0), c.word(1), c.word(2), &value);
        replyValues(&value, 1, 4);
        return dglVendorDone;
    }
    case 1304: {
        uint32_t value = gl.glIsProgramARB(c.word(0));
        replyValues(&value, 1, 4);
        return dglVendorDone;
    }
    case 1305: {
        GLfloat values[4] = {};
        gl.glGetProgramLocalParameterfvARB(c.word(0), c.word(1), values);
        replyValues(values, 4, 4);
        return dglVendorDone;
    }
    case 1306: {
        GLdouble values[4] = {};
        gl.glGetProgramLocalParameterdvARB(c.word(0), c.word(1), values);
        replyValues(values, 4, 8);
        return dglVendorDone;
    }
    case 1307: {
        GLint value = 0;
        gl.glGetProgramivARB(c.word(0), c.word(1), &value);
        if (!inArbProgramSet(c.word(1)))
            logEmit(logWarningChannel, __FILE__, __LINE__,
                    logFormat("Unsupported enum %s in nGetProgramValues()",
                              gltypeEnumName(c.word(1))));
        replyValues(&value, 1, 4);
        return dglVendorDone;
    }
    }
    return dglVendorUnsupported;
}

// The program strings, sized by the length the library reports first.
DglVendorAnswer programStrings(Call &c, uint32_t code)
{
    GLint length = 0;
    if (code == 1299)
        c.gl.glGetProgramivNV(c.word(0), GL_PROGRAM_LENGTH_NV, &length);
    else
        c.gl.glGetProgramivARB(c.word(0), GL_PROGRAM_LENGTH_ARB, &length);
    DglVendorAnswer answer = dglVendorDone;
    // One more byte than the text: a library that ends it with a NUL.
    uint8_t *text = resultBuffer(c, std::max(length, 0) + 1, 1, &answer);
    if (!text)
        return answer;
    // The whole text, a byte per value: a client that asked for the
    // string has no other way to its end.
    if (code == 1299)
        c.gl.glGetProgramStringNV(c.word(0), c.word(1), text);
    else
        c.gl.glGetProgramStringARB(c.word(0), c.word(1), text);
    replyWithResult(text, uint32_t(std::max(length, 0)), 1);
    return dglVendorDone;
}

DglVendorAnswer namedParameters(Call &c, uint32_t code)
{
    const auto *name = static_cast<const GLubyte *>(c.at(2));
    if (code == 1310) {
        GLfloat values[4] = {};
        c.gl.glGetProgramNamedParameterfvNV(c.word(0), c.sword(1), name, values);
        replyWithResult(values, 4, 4);
    } else {
        GLdouble values[4] = {};
        c.gl.glGetProgramNamedParameterdvNV(c.word(0), c.sword(1), name, values);
        replyWithResult(values, 4, 8);
    }
    return dglVendorDone;
}

DglVendorAnswer vertexAttribs(Call &c, uint32_t code)
{
    bool quiet = code >= 90038;
    uint32_t n = quiet ? dGLAttribValueCountQuiet(c.word(1)) : dGLAttribValueCount(c.word(1));
    // CURRENT_VERTEX_ATTRIB writes four values, the first of which is sent.
    union {
        GLdouble d[4];
        GLfloat f[4];
        GLint i[4];
    } values = {};
    uint32_t size = 4;
    if (code == 1301 || code == 90038) {
        c.gl.glGetVertexAttribdv(c.word(0), c.word(1), values.d);
        size = 8;
    } else if (code == 1302 || code == 90039) {
        c.gl.glGetVertexAttribfv(c.word(0), c.word(1), values.f);
    } else {
        c.gl.glGetVertexAttribiv(c.word(0), c.word(1), values.i);
    }
    if (quiet)
        replyWithResult(&values, n, size);
    else
        replyValues(&values, n, size);
    return dglVendorDone;
}

// The library calls for the GLX pixmap at word 0 name the current tag's
// connection (*display): the pixmap is known only on the connection that
// made it, and a thread may use no other lane's. false for a pixmap of
// another connection (another client's lane), logged.
bool pixmapReachable(Call &c, Display **display)
{
    *display = dGLTagDisplay(c.instance, dGLLane(c.instance).currentTag);
    Display *maker = dGLMakerOfXid(c.instance, c.word(0));
    if (!maker || maker == *display)
        return true;
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: GLX pixmap 0x%x of another GL client's connection refused as a "
                      "texture for a context of %s",
                      c.word(0), dGLClientName()));
    return false;
}

DglVendorAnswer queriesAndFramebuffers(Call &c, uint32_t code)
{
    DglEntryPoints &gl = c.gl;
    switch (code) {
    case 1328:
    case 1329: {
        uint64_t value = 0;
        if (code == 1328)
            gl.glGetQueryObjecti64vEXT(c.word(0), c.word(1), reinterpret_cast<GLint64 *>(&value));
        else
            gl.glGetQueryObjectui64vEXT(c.word(0), c.word(1), &value);
        glxiReplyInt64(1, value, answered(), minorWithReply);
        return dglVendorDone;
    }
    case 1330: {
        Display *display;
        if (!pixmapReachable(c, &display))
            return dglVendorBadMatch;
        // The pairs the body counts, ended with None as the library wants.
        DglVendorAnswer answer = dglVendorDone;
        uint32_t pairs = c.word(2);
        auto *list = reinterpret_cast<int *>(resultBuffer(c, int32_t(2 * pairs + 1), 4, &answer));
        if (!list)
            return answer;
        memcpy(list, c.at(3), 8 * size_t(pairs));
        list[2 * pairs] = None;
        gl.glXBindTexImageEXT(display, c.word(0), c.sword(1), list);
        return dglVendorDone;
    }
    case 1331: {
        Display *display;
        if (!pixmapReachable(c, &display))
            return dglVendorBadMatch;
        gl.glXReleaseTexImageEXT(display, c.word(0), c.sword(1));
        return dglVendorDone;
    }
    case 1422:
    case 1425: {
        uint8_t value =
            code == 1422 ? gl.glIsRenderbuffer(c.word(0)) : gl.glIsFramebuffer(c.word(0));
        replyValues(&value, 1, 1);
        return dglVendorDone;
    }
    case 1423: return generate(c, gl.glGenRenderbuffers, DglMemoryKind::renderbuffer);
    case 1426: return generate(c, gl.glGenFramebuffers, DglMemoryKind::framebuffer);
    case 1424: {
        GLint value = 0;
        gl.glGetRenderbufferParameteriv(c.word(0), c.word(1), &value);
        replyWithResult(&value, 1, 4);
        return dglVendorDone;
    }
    case 1427: {
        uint32_t status = gl.glCheckFramebufferStatus(c.word(0));
        replyValues(&status, 1, 4);
        return dglVendorDone;
    }
    case 1428: {
        GLint value = 0;
        gl.glGetFramebufferAttachmentParameteriv(c.word(0), c.word(1), c.word(2), &value);
        replyWithResult(&value, 1, 4);
        return dglVendorDone;
    }
    case 65536: gl.glXSwapIntervalSGI(c.sword(0)); return dglVendorDone;
    }
    return dglVendorUnsupported;
}

// ---- Shaders and programs ----

DglVendorAnswer shaderObjects(Call &c, uint32_t code)
{
    DglEntryPoints &gl = c.gl;
    switch (code) {
    case 90000: {
        GLuint name = gl.glCreateShader(c.word(1));
        dGLAtJobEnd([owner = c.owner, client = c.word(0), name, type = c.word(1)] {
            glxShadowCreateShader(owner, client, name, type);
        });
        return dglVendorDone;
    }
    case 90001: {
        uint32_t n = c.word(1);
        DglVendorAnswer answer = dglVendorDone;
        auto *strings =
            reinterpret_cast<const char **>(resultBuffer(c, int32_t(n), sizeof(char *), &answer));
        if (!strings)
            return answer;
        const char *next = c.text(2 + n);
        for (uint32_t i = 0; i < n; i++) {
            strings[i] = next;
            next += c.word(2 + i);
        }
        GLuint shader = c.word(0);
        gl.glShaderSource(shader, GLsizei(n), strings, static_cast<const GLint *>(c.at(2)));
        dGLAtJobEnd([owner = c.owner, shader, n, source = c.text(2 + n),
                     lengths = static_cast<const uint32_t *>(c.at(2))] {
            glxShadowShaderSource(owner, shader, n, source, lengths);
        });
        return dglVendorDone;
    }
    case 90002: {
        GLuint shader = c.word(0);
        gl.glCompileShader(shader);
        dGLAtJobEnd([owner = c.owner, shader] { glxShadowCompileShader(owner, shader); });
        return dglVendorDone;
    }
    case 90004: {
        GLuint program = c.word(0);
        gl.glLinkProgram(program);
        dGLAtJobEnd([owner = c.owner, program] { glxShadowLinkProgram(owner, program); });
        return dglVendorDone;
    }
    case 90005: gl.glBindAttribLocationARB(c.word(0), c.word(1), c.text(3)); return dglVendorDone;
    case 90006: {
        GLuint name = gl.glCreateProgram();
        dGLAtJobEnd([owner = c.owner, client = c.word(0), name] {
            glxShadowCreateProgram(owner, client, name);
        });
        return dglVendorDone;
    }
    case 90008: gl.glAttachObjectARB(c.word(0), c.word(1)); return dglVendorDone;
    case 90009: {
        GLuint program = c.word(0), shader = c.word(1);
        gl.glAttachShader(program, shader);
        dGLAtJobEnd(
            [owner = c.owner, program, shader] { glxShadowAttachShader(owner, program, shader); });
        return dglVendorDone;
    }
    case 90010: {
        GLuint program = c.word(0);
        gl.glUseProgram(program);
        dGLAtJobEnd([owner = c.owner, program] { glxShadowUseProgram(owner, program); });
        return dglVendorDone;
    }
    case 90017: gl.glValidateProgramARB(c.word(0)); return dglVendorDone;
    case 90029: {
        GLuint program = c.word(0);
        gl.glDeleteProgram(program);
        dGLAtJobEnd([owner = c.owner, program] { glxShadowDeleteProgram(owner, program); });
        return dglVendorDone;
    }
    case 90030: {
        GLuint shader = c.word(0);
        gl.glDeleteShader(shader);
        dGLAtJobEnd([owner = c.owner, shader] { glxShadowDeleteShader(owner, shader); });
        return dglVendorDone;
    }
    case 90031: {
        GLuint program = c.word(0), shader = c.word(1);
        gl.glDetachShader(program, shader);
        dGLAtJobEnd(
            [owner = c.owner, shader, program] { glxShadowDetachShader(owner, shader, program); });
        return dglVendorDone;
    }
    case 90073: {
        // Programs and shaders share the library's names: the one that has
        // it is the one deleted (or flagged, while attached).
        GLuint object = c.word(0);
        gl.glDeleteObjectARB(object);
        dGLAtJobEnd([owner = c.owner, object] {
            glxShadowDeleteProgram(owner, object);
            glxShadowDeleteShader(owner, object);
        });
        return dglVendorDone;
    }
    }
    return dglVendorUnsupported;
}

DglVendorAnswer shaderQueries(Call &c, uint32_t code)
{
    DglEntryPoints &gl = c.gl;
    switch (code) {
    case 90003:
    case 90007: {
        GLint value = 0;
        if (code == 90003)
            gl.glGetShaderiv(c.word(0), c.word(1), &value);
        else
            gl.glGetProgramiv(c.word(0), c.word(1), &value);
        replyValues(&value, 1, 4);
        return dglVendorDone;
    }
    case 90012:
    case 90014: {
        GLint location = code == 90012 ? gl.glGetUniformLocation(c.word(0), c.text(2))
                                       : gl.glGetAttribLocation(c.word(0), c.text(2));
        replyValues(&location, 1, 4);
        return dglVendorDone;
    }
    case 90042:
    case 90043: {
        uint8_t value = code == 90042 ? gl.glIsProgram(c.word(0)) : gl.glIsShader(c.word(0));
        replyValues(&value, 1, 1);
        return dglVendorDone;
    }
    case 90074: {
        GLfloat value = 0;
        gl.glGetObjectParameterfvARB(c.word(0), c.word(1), &value);
        replyValues(&value, 1, 4);
        return dglVendorDone;
    }
    case 90075: {
        GLint value = 0;
        gl.glGetObjectParameterivARB(c.word(0), c.word(1), &value);
        replyValues(&value, 1, 4);
        return dglVendorDone;
    }
    }
    return dglVendorUnsupported;
}

// The queries whose result size the client names in word 1 or 2.
DglVendorAnswer shaderTexts(Call &c, uint32_t code)
{
    DglEntryPoints &gl = c.gl;
    DglVendorAnswer answer = dglVendorDone;
    GLsizei length = 0;
    if (code == 90011 || code == 90013) {
        auto *name = reinterpret_cast<GLchar *>(resultBuffer(c, c.sword(2), 1, &answer));
        if (!name)
            return answer;
        GLint size = 0;
        GLenum type = 0;
        if (code == 90011) {
            gl.glGetActiveUniform(c.word(0), c.word(1), c.sword(2), &length, &size, &type, name);
            glxiReplyActiveUniform(name, uint32_t(length), uint32_t(size), type);
        } else {
            gl.glGetActiveAttrib(c.word(0), c.word(1), c.sword(2), &length, &size, &type, name);
            glxiReplyActiveAttrib(name, uint32_t(length), uint32_t(size), type);
        }
        return dglVendorDone;
    }
    if (code == 90034) {
        auto *shaders = reinterpret_cast<GLuint *>(resultBuffer(c, c.sword(1), 4, &answer));
        if (!shaders)
            return answer;
        gl.glGetAttachedShaders(c.word(0), c.sword(1), &length, shaders);
        replyWithResult(shaders, uint32_t(length), 4);
        return dglVendorDone;
    }
    auto *text = reinterpret_cast<GLchar *>(resultBuffer(c, c.sword(1), 1, &answer));
    if (!text)
        return answer;
    if (code == 90015) {
        gl.glGetShaderInfoLog(c.word(0), c.sword(1), &length, text);
        glxiReplyShaderInfoLog(text, uint32_t(length));
    } else if (code == 90016) {
        gl.glGetProgramInfoLog(c.word(0), c.sword(1), &length, text);
        glxiReplyProgramInfoLog(text, uint32_t(length));
    } else {
        gl.glGetShaderSource(c.word(0), c.sword(1), &length, text);
        replyWithResult(text, uint32_t(length), 1);
    }
    return dglVendorDone;
}

// ---- Uniforms and vertex attributes ----

DglVendorAnswer uniformVectors(Call &c, uint32_t code)
{
    DglEntryPoints &gl = c.gl;
    GLint location = c.sword(0);
    GLsizei count = c.sword(1);
    const auto *floats = static_cast<const GLfloat *>(c.at(2));
    const auto *ints = static_cast<const GLint *>(c.at(2));
    switch (code) {
    case 90018: gl.glUniform1fvARB(location, count, floats); break;
    case 90019: gl.glUniform2fvARB(location, count, floats); break;
    case 90020: gl.glUniform3fvARB(location, count, floats); break;
    case 90021: gl.glUniform4fvARB(location, count, floats); break;
    case 90022: gl.glUniform1ivARB(location, count, ints); break;
    case 90023: gl.glUniform2ivARB(location, count, ints); break;
    case 90024: gl.glUniform3ivARB(location, count, ints); break;
    case 90025: gl.glUniform4ivARB(location, count, ints); break;
    }
    return dglVendorDone;
}

DglVendorAnswer uniformValues(Call &c, uint32_t code)
{
    DglEntryPoints &gl = c.gl;
    GLint location = c.sword(0);
    switch (code) {
    case 90044: gl.glUniform1fARB(location, c.fword(1)); break;
    case 90045: gl.glUniform2fARB(location, c.fword(1), c.fword(2)); break;
    case 90046: gl.glUniform3fARB(location, c.fword(1), c.fword(2), c.fword(3)); break;
    case 90047: gl.glUniform4fARB(location, c.fword(1), c.fword(2), c.fword(3), c.fword(4)); break;
    case 90048: gl.glUniform1iARB(location, c.sword(1)); break;
    case 90049: gl.glUniform2iARB(location, c.sword(1), c.sword(2)); break;
    case 90050: gl.glUniform3iARB(location, c.sword(1), c.sword(2), c.sword(3)); break;
    case 90051: gl.glUniform4iARB(location, c.sword(1), c.sword(2), c.sword(3), c.sword(4)); break;
    case 90052:
    case 90053:
    case 90054:
    case 90067:
    case 90068:
    case 90069:
    case 90070:
    case 90071:
    case 90072: {
        using Matrix = void (*)(GLint, GLsizei, GLboolean, const GLfloat *);
        const Matrix matrices[] = {
            gl.glUniformMatrix2fvARB, gl.glUniformMatrix3fvARB, gl.glUniformMatrix4fvARB,
            gl.glUniformMatrix2x3fv,  gl.glUniformMatrix3x2fv,  gl.glUniformMatrix2x4fv,
            gl.glUniformMatrix4x2fv,  gl.glUniformMatrix3x4fv,  gl.glUniformMatrix4x3fv,
        };
        Matrix matrix = matrices[code <= 90054 ? code - 90052 : code - 90067 + 3];
        matrix(location, c.sword(1), GLboolean(c.word(2) != 0),
               static_cast<const GLfloat *>(c.at(3)));
        break;
    }
    }
    return dglVendorDone;
}

DglVendorAnswer uniformReads(Call &c, uint32_t code)
{
    GLuint program = c.word(0);
    // A mat4 is the most one location holds.
    union {
        GLfloat f[16];
        GLint i[16];
    } values = {};
    uint32_t n = dGLFindUniform(c.instance, program, c.sword(1));
    if (code == 90036)
        c.gl.glGetUniformfv(program, c.sword(1), values.f);
    else
        c.gl.glGetUniformiv(program, c.sword(1), values.i);
    replyWithResult(&values, std::min<uint32_t>(n, 16), 4);
    return dglVendorDone;
}

DglVendorAnswer stateCommands(Call &c, uint32_t code)
{
    DglEntryPoints &gl = c.gl;
    switch (code) {
    case 90026: gl.glStencilFuncSeparate(c.word(0), c.word(1), c.sword(2), c.word(3)); break;
    case 90027: gl.glStencilOpSeparate(c.word(0), c.word(1), c.word(2), c.word(3)); break;
    case 90028: gl.glStencilMaskSeparate(c.word(0), c.word(1)); break;
    case 90032: gl.glDisableVertexAttribArrayARB(c.word(0)); break;
    case 90033: gl.glEnableVertexAttribArrayARB(c.word(0)); break;
    case 90041: {
        // An offset into the attribute's buffer is the client's own number;
        // without a buffer the pointer is an address inside the proxy, and
        // the client learns only whether there is one.
        void *pointer = NULL;
        GLint buffer = 0;
        gl.glGetVertexAttribPointerv(c.word(0), c.word(1), &pointer);
        gl.glGetVertexAttribiv(c.word(0), GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
        uint32_t value = buffer ? uint32_t(reinterpret_cast<uintptr_t>(pointer)) : pointer != NULL;
        replyValues(&value, 1, 4);
        break;
    }
    case 90076: gl.glLockArraysEXT(c.sword(0), c.sword(1)); break;
    case 90077: gl.glUnlockArraysEXT(); break;
    }
    return dglVendorDone;
}

// ---- Buffer objects ----

DglVendorAnswer bufferCommands(Call &c, uint32_t code)
{
    DglEntryPoints &gl = c.gl;
    switch (code) {
    case 90055:
        if (!dGLChargeBoundName(c.instance, DglMemoryKind::buffer, c.word(1)))
            return dglVendorDone;
        gl.glBindBufferARB(c.word(0), c.word(1));
        dGLAtJobEnd([owner = c.owner, target = c.word(0), buffer = c.word(1)] {
            glxShadowBindBuffer(owner, target, buffer);
        });
        return dglVendorDone;
    case 90056:
        if (!dGLChargeBufferData(c.instance, c.word(0), uint64_t(std::max(c.sword(1), 0))))
            return dglVendorDone;
        gl.glBufferDataARB(c.word(0), GLsizeiptr(c.sword(1)), c.word(3) ? c.at(4) : NULL,
                           c.word(2));
        return dglVendorDone;
    case 90057:
        gl.glBufferSubDataARB(c.word(0), GLintptr(c.sword(1)), GLsizeiptr(c.sword(2)), c.at(3));
        return dglVendorDone;
    case 90058:
        gl.glDeleteBuffers(c.sword(0), static_cast<const GLuint *>(c.at(1)));
        dGLAtJobEnd([owner = c.owner, count = c.word(0), names = c.at(1)] {
            glxShadowDeleteBuffers(owner, count, names);
        });
        dGLReleaseMemory(c.instance, DglMemoryKind::buffer, c.at(1),
                         uint32_t(std::max(c.sword(0), 0)));
        return dglVendorDone;
    case 90059: return generate(c, gl.glGenBuffers, DglMemoryKind::buffer);
    case 90060: {
        GLint value = 0;
        gl.glGetBufferParameteriv(c.word(0), c.word(1), &value);
        replyWithResult(&value, 1, 4);
        return dglVendorDone;
    }
    case 90063:
    case 90065: {
        uint8_t value = code == 90063 ? gl.glIsBuffer(c.word(0)) : gl.glUnmapBuffer(c.word(0));
        replyValues(&value, 1, 1);
        return dglVendorDone;
    }
    case 90079:
        gl.glFlushMappedBufferRange(c.word(0), GLintptr(c.sword(1)), GLsizeiptr(c.sword(2)));
        return dglVendorDone;
    }
    return dglVendorUnsupported;
}

// The reads of a buffer's bytes: the library's memory, as long as the
// library says it is.
DglVendorAnswer bufferReads(Call &c, uint32_t code)
{
    DglEntryPoints &gl = c.gl;
    if (code == 90062) {
        DglVendorAnswer answer = dglVendorDone;
        uint8_t *data = resultBuffer(c, c.sword(2), 1, &answer);
        if (!data)
            return answer;
        gl.glGetBufferSubData(c.word(0), GLintptr(c.sword(1)), GLsizeiptr(c.sword(2)), data);
        replyWithResult(data, c.word(2), 1);
        return dglVendorDone;
    }
    void *pointer = NULL;
    uint32_t size = 0;
    if (code == 90061)
        gl.glGetBufferPointervARB(c.word(0), c.word(1), &pointer);
    else if (code == 90064)
        pointer = gl.glMapBuffer(c.word(0), c.word(1));
    else
        pointer =
            gl.glMapBufferRange(c.word(0), GLintptr(c.sword(1)), GLsizeiptr(c.sword(2)), c.word(3));
    if (pointer)
        size = mappedLength(c, c.word(0));
    replyWithResult(pointer, size, 1);
    return dglVendorDone;
}

// The client library's own report into the log.
DglVendorAnswer clientHint(Call &c, uint32_t)
{
    c.gl.doNothing1();
    const char *text = c.text(2);
    switch (c.word(0)) {
    case 0:
        logEmit(logXerrorChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: Unimplemented function: %s", text));
        break;
    case 1:
        logEmit(logXerrorChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: Missing feature: %s", text));
        break;
    case 2:
        logEmit(logNoteChannel, __FILE__, __LINE__, logFormat("GLXvorn: error %s", text));
        break;
    case 3:
        logEmit(logXerrorChannel, __FILE__, __LINE__, logFormat("GLXvorn: version %s", text));
        break;
    default:
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: Unsupported hint type %s", gltypeEnumName(c.word(0))));
        break;
    }
    return dglVendorDone;
}

// ---- The codes ----

// The words of a body that name shaders and programs by the client's
// names, which the shadows map to the library's.
enum NameWords : uint8_t {
    noNames,
    program0,        // a program at word 0
    shader0,         // a shader at word 0
    program0shader1, // a program at word 0, a shader at word 1
    object0,         // a shader or program handle at word 0
};

// Where a code runs.
enum Where : uint8_t {
    // On the main thread alone.
    mainOnly,
    // On the GL thread as well, handed over once the thread is idle: its
    // names map by the shadows as the jobs before it left them, before the
    // hand-over (dGLVendorMapNames), and what it changes of the shadows is
    // done when its job ends (dGLAtJobEnd).
    afterIdle,
    // The executor touches nothing but the library and the instance: it may
    // follow its client's frames onto the GL thread (dGLVendorDetachable).
    onThread,
};

// One code: what its body must hold, whether it answers, who runs it.
struct VendorRow {
    uint32_t code;
    uint8_t words; // fixed words the code reads
    uint8_t reply; // 1: answered under GLXVendorPrivateWithReply
    BodyExtra extra;
    uint8_t count, from, per; // the body words of the extra (see BodyExtra)
    DglVendorAnswer (*run)(Call &call, uint32_t code);
    NameWords names;
    Where where;
};

// Sorted by code for the look-up. Columns: code, fixed words, reply, extra,
// count word, first word, words per count, executor, the client's names it
// carries, where it may run.
constexpr VendorRow vendorRows[] = {
    {1293, 1, 1, extraWords, 0, 1, 1, programsNvArb, noNames, onThread},  // AreProgramsResidentNV
    {1294, 1, 0, extraWords, 0, 1, 1, programsNvArb, noNames, afterIdle}, // DeleteProgramsARB
    {1295, 1, 1, extraNone, 0, 0, 0, programsNvArb, noNames, onThread},   // GenProgramsARB
    {1296, 3, 1, extraNone, 0, 0, 0, programsNvArb, noNames, onThread},   // GetProgramParameterfvNV
    {1297, 3, 1, extraNone, 0, 0, 0, programsNvArb, noNames, onThread},   // GetProgramParameterdvNV
    {1298, 2, 1, extraNone, 0, 0, 0, programsNvArb, noNames, onThread},   // GetProgramivNV
    {1299, 2, 1, extraNone, 0, 0, 0, programStrings, noNames, onThread},  // GetProgramStringNV
    {1300, 3, 1, extraNone, 0, 0, 0, programsNvArb, noNames, onThread},   // GetTrackMatrixivNV
    {1301, 2, 1, extraNone, 0, 0, 0, vertexAttribs, noNames, onThread},   // GetVertexAttribdvARB
    {1302, 2, 1, extraNone, 0, 0, 0, vertexAttribs, noNames, onThread},   // GetVertexAttribfvARB
    {1303, 2, 1, extraNone, 0, 0, 0, vertexAttribs, noNames, onThread},   // GetVertexAttribivARB
    {1304, 1, 1, extraNone, 0, 0, 0, programsNvArb, program0, afterIdle}, // IsProgramARB
    {1305, 2, 1, extraNone, 0, 0, 0, programsNvArb, noNames,
     onThread}, // GetProgramLocalParameterfvARB
    {1306, 2, 1, extraNone, 0, 0, 0, programsNvArb, noNames,
     onThread}, // GetProgramLocalParameterdvARB
    {1307, 2, 1, extraNone, 0, 0, 0, programsNvArb, noNames, onThread},  // GetProgramivARB
    {1308, 2, 1, extraNone, 0, 0, 0, programStrings, noNames, onThread}, // GetProgramStringARB
    {1310, 2, 1, extraBytes, 1, 2, 0, namedParameters, noNames,
     onThread}, // GetProgramNamedParameterfvNV
    {1311, 2, 1, extraBytes, 1, 2, 0, namedParameters, noNames,
     onThread}, // GetProgramNamedParameterdvNV
    {1328, 2, 1, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames,
     onThread}, // GetQueryObjecti64vEXT
    {1329, 2, 1, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames,
     onThread}, // GetQueryObjectui64vEXT
    {1330, 3, 0, extraWords, 2, 3, 2, queriesAndFramebuffers, noNames, onThread}, // BindTexImageEXT
    {1331, 2, 0, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames,
     onThread}, // ReleaseTexImageEXT
    {1422, 1, 1, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames, onThread}, // IsRenderbuffer
    {1423, 1, 1, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames, onThread}, // GenRenderbuffers
    {1424, 2, 1, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames,
     onThread}, // GetRenderbufferParameteriv
    {1425, 1, 1, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames, onThread}, // IsFramebuffer
    {1426, 1, 1, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames, onThread}, // GenFramebuffers
    {1427, 1, 1, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames,
     onThread}, // CheckFramebufferStatus
    {1428, 3, 1, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames,
     onThread}, // GetFramebufferAttachmentParameteriv
    {65536, 1, 0, extraNone, 0, 0, 0, queriesAndFramebuffers, noNames, onThread}, // SwapIntervalSGI
    {90000, 2, 0, extraNone, 0, 0, 0, shaderObjects, noNames, afterIdle},         // CreateShader
    {90001, 2, 0, extraSource, 1, 2, 0, shaderObjects, shader0, afterIdle},       // ShaderSource
    {90002, 1, 0, extraNone, 0, 0, 0, shaderObjects, shader0, afterIdle},         // CompileShader
    {90003, 2, 1, extraNone, 0, 0, 0, shaderQueries, shader0, afterIdle},         // GetShaderiv
    {90004, 1, 0, extraNone, 0, 0, 0, shaderObjects, program0, afterIdle},        // LinkProgram
    {90005, 3, 0, extraString, 0, 3, 0, shaderObjects, program0, afterIdle}, // BindAttribLocation
    {90006, 1, 0, extraNone, 0, 0, 0, shaderObjects, noNames, afterIdle},    // CreateProgram
    {90007, 2, 1, extraNone, 0, 0, 0, shaderQueries, program0, afterIdle},   // GetProgramiv
    {90008, 2, 0, extraNone, 0, 0, 0, shaderObjects, program0shader1, afterIdle}, // AttachObjectARB
    {90009, 2, 0, extraNone, 0, 0, 0, shaderObjects, program0shader1, afterIdle}, // AttachShader
    {90010, 1, 0, extraNone, 0, 0, 0, shaderObjects, program0, afterIdle},        // UseProgram
    {90011, 3, 1, extraNone, 0, 0, 0, shaderTexts, program0, afterIdle},     // GetActiveUniform
    {90012, 2, 1, extraString, 0, 2, 0, shaderQueries, program0, afterIdle}, // GetUniformLocation
    {90013, 3, 1, extraNone, 0, 0, 0, shaderTexts, program0, afterIdle},     // GetActiveAttrib
    {90014, 2, 1, extraString, 0, 2, 0, shaderQueries, program0, afterIdle}, // GetAttribLocation
    {90015, 2, 1, extraNone, 0, 0, 0, shaderTexts, shader0, afterIdle},      // GetShaderInfoLog
    {90016, 2, 1, extraNone, 0, 0, 0, shaderTexts, program0, afterIdle},     // GetProgramInfoLog
    {90017, 1, 0, extraNone, 0, 0, 0, shaderObjects, program0, afterIdle},   // ValidateProgram
    {90018, 2, 0, extraWords, 1, 2, 1, uniformVectors, noNames, onThread},   // Uniform1fv
    {90019, 2, 0, extraWords, 1, 2, 2, uniformVectors, noNames, onThread},   // Uniform2fv
    {90020, 2, 0, extraWords, 1, 2, 3, uniformVectors, noNames, onThread},   // Uniform3fv
    {90021, 2, 0, extraWords, 1, 2, 4, uniformVectors, noNames, onThread},   // Uniform4fv
    {90022, 2, 0, extraWords, 1, 2, 1, uniformVectors, noNames, onThread},   // Uniform1iv
    {90023, 2, 0, extraWords, 1, 2, 2, uniformVectors, noNames, onThread},   // Uniform2iv
    {90024, 2, 0, extraWords, 1, 2, 3, uniformVectors, noNames, onThread},   // Uniform3iv
    {90025, 2, 0, extraWords, 1, 2, 4, uniformVectors, noNames, onThread},   // Uniform4iv
    {90026, 4, 0, extraNone, 0, 0, 0, stateCommands, noNames, onThread},     // StencilFuncSeparate
    {90027, 4, 0, extraNone, 0, 0, 0, stateCommands, noNames, onThread},     // StencilOpSeparate
    {90028, 2, 0, extraNone, 0, 0, 0, stateCommands, noNames, onThread},     // StencilMaskSeparate
    {90029, 1, 0, extraNone, 0, 0, 0, shaderObjects, program0, afterIdle},   // DeleteProgram
    {90030, 1, 0, extraNone, 0, 0, 0, shaderObjects, shader0, afterIdle},    // DeleteShader
    {90031, 2, 0, extraNone, 0, 0, 0, shaderObjects, program0shader1, afterIdle}, // DetachShader
    {90032, 1, 0, extraNone, 0, 0, 0, stateCommands, noNames, onThread}, // DisableVertexAttribArray
    {90033, 1, 0, extraNone, 0, 0, 0, stateCommands, noNames, onThread}, // EnableVertexAttribArray
    {90034, 2, 1, extraNone, 0, 0, 0, shaderTexts, program0, afterIdle}, // GetAttachedShaders
    {90035, 2, 1, extraNone, 0, 0, 0, shaderTexts, shader0, afterIdle},  // GetShaderSource
    {90036, 2, 1, extraNone, 0, 0, 0, uniformReads, program0, afterIdle}, // GetUniformfv
    {90037, 2, 1, extraNone, 0, 0, 0, uniformReads, program0, afterIdle}, // GetUniformiv
    {90038, 2, 1, extraNone, 0, 0, 0, vertexAttribs, noNames, onThread},  // GetVertexAttribdv
    {90039, 2, 1, extraNone, 0, 0, 0, vertexAttribs, noNames, onThread},  // GetVertexAttribfv
    {90040, 2, 1, extraNone, 0, 0, 0, vertexAttribs, noNames, onThread},  // GetVertexAttribiv
    {90041, 2, 1, extraNone, 0, 0, 0, stateCommands, noNames, onThread},  // GetVertexAttribPointerv
    {90042, 1, 1, extraNone, 0, 0, 0, shaderQueries, program0, afterIdle},   // IsProgram
    {90043, 1, 1, extraNone, 0, 0, 0, shaderQueries, shader0, afterIdle},    // IsShader
    {90044, 2, 0, extraNone, 0, 0, 0, uniformValues, noNames, onThread},     // Uniform1f
    {90045, 3, 0, extraNone, 0, 0, 0, uniformValues, noNames, onThread},     // Uniform2f
    {90046, 4, 0, extraNone, 0, 0, 0, uniformValues, noNames, onThread},     // Uniform3f
    {90047, 5, 0, extraNone, 0, 0, 0, uniformValues, noNames, onThread},     // Uniform4f
    {90048, 2, 0, extraNone, 0, 0, 0, uniformValues, noNames, onThread},     // Uniform1i
    {90049, 3, 0, extraNone, 0, 0, 0, uniformValues, noNames, onThread},     // Uniform2i
    {90050, 4, 0, extraNone, 0, 0, 0, uniformValues, noNames, onThread},     // Uniform3i
    {90051, 5, 0, extraNone, 0, 0, 0, uniformValues, noNames, onThread},     // Uniform4i
    {90052, 3, 0, extraWords, 1, 3, 4, uniformValues, noNames, onThread},    // UniformMatrix2fv
    {90053, 3, 0, extraWords, 1, 3, 9, uniformValues, noNames, onThread},    // UniformMatrix3fv
    {90054, 3, 0, extraWords, 1, 3, 16, uniformValues, noNames, onThread},   // UniformMatrix4fv
    {90055, 2, 0, extraNone, 0, 0, 0, bufferCommands, noNames, afterIdle},   // BindBuffer
    {90056, 4, 0, extraFlagged, 1, 4, 0, bufferCommands, noNames, onThread}, // BufferData
    {90057, 3, 0, extraBytes, 2, 3, 0, bufferCommands, noNames, onThread},   // BufferSubData
    {90058, 1, 0, extraWords, 0, 1, 1, bufferCommands, noNames, afterIdle},  // DeleteBuffers
    {90059, 1, 1, extraNone, 0, 0, 0, bufferCommands, noNames, onThread},    // GenBuffers
    {90060, 2, 1, extraNone, 0, 0, 0, bufferCommands, noNames, onThread},    // GetBufferParameteriv
    {90061, 2, 1, extraNone, 0, 0, 0, bufferReads, noNames, onThread},       // GetBufferPointerv
    {90062, 3, 1, extraNone, 0, 0, 0, bufferReads, noNames, onThread},       // GetBufferSubData
    {90063, 1, 1, extraNone, 0, 0, 0, bufferCommands, noNames, onThread},    // IsBuffer
    {90064, 2, 1, extraNone, 0, 0, 0, bufferReads, noNames, onThread},       // MapBuffer
    {90065, 1, 1, extraNone, 0, 0, 0, bufferCommands, noNames, onThread},    // UnmapBuffer
    {90066, 2, 0, extraString, 0, 2, 0, clientHint, noNames, onThread},      // client hint
    {90067, 3, 0, extraWords, 1, 3, 6, uniformValues, noNames, onThread},    // UniformMatrix2x3fv
    {90068, 3, 0, extraWords, 1, 3, 6, uniformValues, noNames, onThread},    // UniformMatrix3x2fv
    {90069, 3, 0, extraWords, 1, 3, 8, uniformValues, noNames, onThread},    // UniformMatrix2x4fv
    {90070, 3, 0, extraWords, 1, 3, 8, uniformValues, noNames, onThread},    // UniformMatrix4x2fv
    {90071, 3, 0, extraWords, 1, 3, 12, uniformValues, noNames, onThread},   // UniformMatrix3x4fv
    {90072, 3, 0, extraWords, 1, 3, 12, uniformValues, noNames, onThread},   // UniformMatrix4x3fv
    {90073, 1, 0, extraNone, 0, 0, 0, shaderObjects, object0, afterIdle},    // DeleteObjectARB
    {90074, 2, 1, extraNone, 0, 0, 0, shaderQueries, object0, afterIdle}, // GetObjectParameterfvARB
    {90075, 2, 1, extraNone, 0, 0, 0, shaderQueries, object0, afterIdle}, // GetObjectParameterivARB
    {90076, 2, 0, extraNone, 0, 0, 0, stateCommands, noNames, onThread},  // LockArraysEXT
    {90077, 0, 0, extraNone, 0, 0, 0, stateCommands, noNames, onThread},  // UnlockArraysEXT
    {90078, 4, 1, extraNone, 0, 0, 0, bufferReads, noNames, onThread},    // MapBufferRange
    {90079, 3, 0, extraNone, 0, 0, 0, bufferCommands, noNames, onThread}, // FlushMappedBufferRange
};

constexpr bool sortedByCode()
{
    for (size_t i = 1; i < std::size(vendorRows); i++)
        if (vendorRows[i - 1].code >= vendorRows[i].code)
            return false;
    return true;
}
static_assert(sortedByCode(), "vendor rows must be sorted for the look-up");

const VendorRow *findRow(uint32_t code)
{
    const VendorRow *end = vendorRows + std::size(vendorRows);
    const VendorRow *row =
        std::lower_bound(vendorRows, end, code,
                         [](const VendorRow &r, uint32_t c) { return r.code < c; });
    return row != end && row->code == code ? row : NULL;
}

bool fits(const VendorRow &row, const uint8_t *body, const uint8_t *end)
{
    uint64_t size = end > body ? uint64_t(end - body) : 0;
    if (size < 4u * row.words)
        return false;
    switch (row.extra) {
    case extraNone: return true;
    case extraWords: return 4 * (row.from + uint64_t(wordAt(body, row.count)) * row.per) <= size;
    case extraBytes: return 4u * row.from + uint64_t(wordAt(body, row.count)) <= size;
    case extraFlagged:
        return !wordAt(body, 3) || 4u * row.from + uint64_t(wordAt(body, row.count)) <= size;
    case extraString:
        return 4u * row.from < size && memchr(body + 4 * row.from, 0, size - 4 * row.from);
    case extraSource: {
        uint64_t n = wordAt(body, row.count);
        if (4 * (row.from + n) > size)
            return false;
        uint64_t total = 0;
        for (uint32_t i = 0; i < n; i++)
            total += wordAt(body, row.from + i);
        return 4 * (row.from + n) + total <= size;
    }
    }
    return false;
}

// Components of one element of a uniform type.
uint32_t typeComponents(GLenum type)
{
    switch (type) {
    case GL_FLOAT_VEC2:
    case GL_INT_VEC2:
    case GL_BOOL_VEC2: return 2;
    case GL_FLOAT_VEC3:
    case GL_INT_VEC3:
    case GL_BOOL_VEC3: return 3;
    case GL_FLOAT_VEC4:
    case GL_INT_VEC4:
    case GL_BOOL_VEC4:
    case GL_FLOAT_MAT2: return 4;
    case GL_FLOAT_MAT2x3:
    case GL_FLOAT_MAT3x2: return 6;
    case GL_FLOAT_MAT2x4:
    case GL_FLOAT_MAT4x2: return 8;
    case GL_FLOAT_MAT3: return 9;
    case GL_FLOAT_MAT3x4:
    case GL_FLOAT_MAT4x3: return 12;
    case GL_FLOAT_MAT4: return 16;
    default: return 1; // scalars and samplers
    }
}

} // namespace

int dGLVendorReplies(uint32_t code)
{
    const VendorRow *row = findRow(code);
    return row ? row->reply : -1;
}

bool dGLVendorDetachable(uint32_t code)
{
    const VendorRow *row = findRow(code);
    return row && row->where == onThread;
}

bool dGLVendorHandedOver(uint32_t code)
{
    const VendorRow *row = findRow(code);
    return row && row->where != mainOnly;
}

void dGLVendorMapNames(const DglInstance *instance, uint32_t tag, uint32_t code, uint8_t *body,
                       const uint8_t *end)
{
    const VendorRow *row = findRow(code);
    if (!row || row->names == noNames || !fits(*row, body, end))
        return;
    uint32_t owner = tag && tag < dglTagSlots ? instance->tags[tag].owner : 0;
    auto put = [body](uint32_t k, uint32_t name) { memcpy(body + 4 * size_t(k), &name, 4); };
    switch (row->names) {
    case noNames: break;
    case program0: put(0, glxMapProgramName(owner, wordAt(body, 0))); break;
    case shader0: put(0, glxMapShaderName(owner, wordAt(body, 0))); break;
    case program0shader1:
        put(0, glxMapProgramName(owner, wordAt(body, 0)));
        put(1, glxMapShaderName(owner, wordAt(body, 1)));
        break;
    case object0: put(0, glxMapObjectHandle(owner, wordAt(body, 0))); break;
    }
}

bool dGLVendorBodyFits(uint32_t code, const uint8_t *body, const uint8_t *end)
{
    const VendorRow *row = findRow(code);
    return !row || fits(*row, body, end);
}

DglVendorAnswer dGLVendorPrivate(DglInstance *instance, uint32_t tag, uint32_t code,
                                 const uint8_t *body, const uint8_t *end)
{
    dGLSettle(instance);
    const VendorRow *row = findRow(code);
    if (!row) {
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: Unsupported vendor command #%u (%u bytes) by %s", code,
                          unsigned(end > body ? end - body : 0), scrClientName(currentClient)));
        return dglVendorUnsupported;
    }
    if (!fits(*row, body, end))
        return dglVendorBadLength;
    if (tag != dGLLane(instance).currentTag)
        dGLMakeCurrent(instance, tag);
    uint32_t current = dGLLane(instance).currentTag;
    Call call{instance, instance->entryPoints,
              current && current < dglTagSlots ? instance->tags[current].owner : 0, body, end};
    return row->run(call, code);
}

uint32_t dGLFindUniform(DglInstance *instance, uint32_t program, int32_t location)
{
    DglEntryPoints &gl = instance->entryPoints;
    GLint count = 0, longest = 0;
    gl.glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    gl.glGetProgramiv(program, GL_ACTIVE_UNIFORM_MAX_LENGTH, &longest);
    size_t bufferSize = size_t(std::max(longest, 1));
    auto *name = static_cast<GLchar *>(memScratchAlloc(bufferSize));
    if (!name)
        return 0;
    for (GLint index = 0; index < count; index++) {
        GLint size = 0;
        GLenum type = 0;
        name[0] = 0;
        gl.glGetActiveUniform(program, GLuint(index), GLsizei(bufferSize), NULL, &size, &type,
                              name);
        name[bufferSize - 1] = 0;
        if (gl.glGetUniformLocation(program, name) == location) {
            memScratchFree(name);
            return typeComponents(type);
        }
    }
    memScratchFree(name);
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: No uniform with location %d found", location));
    return 0;
}

const uint8_t *dGLAreTexturesResident(DglInstance *instance, uint32_t tag, const void *names,
                                      uint32_t count, uint8_t *result)
{
    dGLSettle(instance);
    if (tag != dGLLane(instance).currentTag)
        dGLMakeCurrent(instance, tag);
    // The names copied to an aligned place, the residences after them.
    uint64_t bytes = 5 * uint64_t(count);
    uint8_t *scratch = bytes <= dglVendorMaxResult
                           ? dGLGetScratch(instance, uint32_t(std::max<uint64_t>(bytes, 4)))
                           : NULL;
    if (!scratch)
        return NULL;
    memcpy(scratch, names, 4 * size_t(count));
    memset(scratch + 4 * size_t(count), 0, count);
    *result = instance->entryPoints.glAreTexturesResident(GLsizei(count),
                                                          reinterpret_cast<const GLuint *>(scratch),
                                                          scratch + 4 * size_t(count));
    return scratch + 4 * size_t(count);
}
