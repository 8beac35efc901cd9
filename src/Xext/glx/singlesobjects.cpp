// Xext/glx/singlesobjects.cpp - the GL single requests 160 to 202 on a direct
// Head: compressed texture images, query objects, shader objects, programs
// and buffer objects, with the replies the proxy builds for them.
#include "Xext/glx/singles.h"

#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/xcore.h"
#include "Xext/glx/direct/directqueries.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/tags.h"
#include "runtime/memory.h"

#include <X11/X.h>

namespace {

uint64_t card64(const uint8_t *at)
{
    uint64_t value;
    memcpy(&value, at, 8);
    return value;
}

// The client answered: none on the GL thread, where the answer is held
// (glxiHoldAnswersOnThisThread) and written by the main thread.
ProxyClient *answered()
{
    return dGLOnThread() ? NULL : currentClient;
}

// The value at offset 8 and nothing else.
void replyResultOnly(uint32_t value, uint8_t minor)
{
    glxiReplyFieldsAndWords(&value, 1, NULL, 0, answered(), minor);
}

// n names as data, no count in the head (BadAlloc past what can be built).
void replyNames(const uint8_t *names, uint32_t n, uint8_t minor)
{
    glxiReplyFieldsAndWords(NULL, 0, names, n, answered(), minor);
}

// A count of names to generate: false after BadValue for one past the
// limit (the reply grows with the count too). A negative count reaches the
// library, which refuses it.
bool nameCountFits(uint32_t n, const uint8_t *request, uint32_t length)
{
    if (int32_t(n) <= int32_t(dglCountLimit))
        return true;
    glxiSendError(BadValue, n, request, length);
    return false;
}

// The singles served here.
bool served(uint8_t minor)
{
    return (minor >= 160 && minor <= 175) || (minor >= 178 && minor <= 180) ||
           (minor >= 187 && minor <= 195) || (minor >= 197 && minor <= 202);
}

// What the client's word 8 names, through its tag's shadows, put in its
// place: the library's name, so that the library's call needs no shadow.
void mapNames(uint8_t minor, uint32_t own, uint8_t *request)
{
    uint32_t name = xcoreCard32(request + 8), mapped = name;
    switch (minor) {
    case 170:
    case 171:
    case 172:
    case 173: mapped = glxMapObjectHandle(own, name); break;
    case 174:
    case 175:
    case 179:
    case 180:
    case 197:
    case 199:
    case 201:
    case 202: mapped = glxMapProgramName(own, name); break;
    case 178:
    case 195:
    case 198:
    case 200: mapped = glxMapShaderName(own, name); break;
    default: return;
    }
    memcpy(request + 8, &mapped, 4);
}

// One single on the library, on whichever thread holds it, its names mapped
// before; false for a minor not served here.
bool runObjectSingle(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t length)
{
    ProxyClient *client = answered();
    uint8_t minor = request[1];
    auto word = [&](uint32_t at) { return xcoreCard32(request + at); };
    auto refuseAlloc = [&]() { glxiSendError(BadAlloc, 0, request, length); };
    uint32_t count = 0;
    switch (minor) {
    case 160: { // GLXGetCompressedTexImage: the image's bytes and their count
        uint32_t size = 0;
        const uint8_t *image =
            dGLGetCompressedTexImage(instance, tag, word(8), (GLint)word(12), &size);
        const uint32_t fields[] = {0, 0, size};
        glxiReplyFields(fields, 3, image, image ? size : 0, client, minor);
        break;
    }
    case 161: // GLXDeleteQueries
        dGLDeleteQueries(instance, tag, (GLsizei)word(8), request + 12);
        break;
    case 162: { // GLXGenQueries
        uint32_t n = word(8);
        if (!nameCountFits(n, request, length))
            break;
        const uint8_t *ids = dGLGenQueries(instance, tag, (GLsizei)n);
        if (!ids)
            refuseAlloc();
        else
            replyNames(ids, int32_t(n) > 0 ? n : 0, minor);
        break;
    }
    case 163: // GLXIsQuery
        replyResultOnly(dGLIsQuery(instance, tag, word(8)), minor);
        break;
    case 164: // GLXGetQueryiv
        glxiReplyValue((uint32_t)dGLGetQueryiv(instance, tag, word(8), word(12)), client, minor);
        break;
    case 165: // GLXGetQueryObjectiv
        glxiReplyValue((uint32_t)dGLGetQueryObjectiv(instance, tag, word(8), word(12)), client,
                       minor);
        break;
    case 166: // GLXGetQueryObjectuiv
        glxiReplyValue(dGLGetQueryObjectuiv(instance, tag, word(8), word(12)), client, minor);
        break;
    case 167: // GLXGetHandle
        glxiReplyResult(dGLGetHandleARB(instance, tag, word(8)), client, minor);
        break;
    case 168: // GLXCreateShaderObject
        glxiReplyResult(dGLCreateShader(instance, tag, word(8)), client, minor);
        break;
    case 169: // GLXCreateProgramObject
        glxiReplyResult(dGLCreateProgram(instance, tag), client, minor);
        break;
    case 170: { // GLXGetObjectParameterfv
        GLfloat value = dGLGetObjectParameterfvARB(instance, tag, word(8), word(12));
        glxiReplyValues(&value, 1, 4, client, minor);
        break;
    }
    case 171: { // GLXGetObjectParameteriv
        GLint value = dGLGetObjectParameterivARB(instance, tag, word(8), word(12));
        glxiReplyValues(&value, 1, 4, client, minor);
        break;
    }
    case 172: { // GLXGetInfoLog: the log with its NUL, counted with it
        const char *text = dGLGetInfoLogARB(instance, tag, word(8), (GLsizei)word(12), &count);
        if (!text)
            refuseAlloc();
        else
            glxiReplyValuesWithResult(0, text, count ? count + 1 : 0, 1, client, minor);
        break;
    }
    case 173: { // GLXGetAttachedObjects
        const uint8_t *handles =
            dGLGetAttachedObjectsARB(instance, tag, word(8), (GLsizei)word(12), &count);
        if (!handles)
            refuseAlloc();
        else
            glxiReplyValues(handles, count, 4, client, minor);
        break;
    }
    case 174: // GLXGetUniformLocation
        glxiReplyResult((uint32_t)dGLGetUniformLocation(instance, tag, word(8),
                                                        reinterpret_cast<const char *>(request +
                                                                                       12)),
                        client, minor);
        break;
    case 180: // GLXGetAttribLocation
        glxiReplyResult((uint32_t)dGLGetAttribLocation(instance, tag, word(8),
                                                       reinterpret_cast<const char *>(request +
                                                                                      12)),
                        client, minor);
        break;
    case 175:   // GLXGetActiveUniform
    case 179: { // GLXGetActiveAttrib
        GLint size = 0;
        GLenum type = 0;
        const char *name = minor == 175
                               ? dGLGetActiveUniform(instance, tag, word(8), word(12),
                                                     (GLsizei)word(16), &count, &size, &type)
                               : dGLGetActiveAttrib(instance, tag, word(8), word(12),
                                                    (GLsizei)word(16), &count, &size, &type);
        if (!name)
            refuseAlloc();
        else
            glxiReplyActiveVariable(name, count, (uint32_t)size, type, client, minor);
        break;
    }
    case 178:   // GLXGetShaderSource
    case 200:   // GLXGetShaderInfoLog
    case 201: { // GLXGetProgramInfoLog
        auto maximum = (GLsizei)word(12);
        const char *text =
            minor == 178   ? dGLGetShaderSource(instance, tag, word(8), maximum, &count)
            : minor == 200 ? dGLGetShaderInfoLog(instance, tag, word(8), maximum, &count)
                           : dGLGetProgramInfoLog(instance, tag, word(8), maximum, &count);
        if (!text)
            refuseAlloc();
        else
            glxiReplyText(text, count, client, minor);
        break;
    }
    case 187: { // GLXGenBuffers
        uint32_t n = word(8);
        if (!nameCountFits(n, request, length))
            break;
        const uint8_t *names = dGLGenBuffers(instance, tag, (GLsizei)n);
        if (!names)
            refuseAlloc();
        else
            glxiReplyValuesWithResult(0, names, int32_t(n) > 0 ? n : 0, 4, client, minor);
        break;
    }
    case 188: // GLXIsBuffer
        glxiReplyResult(dGLIsBuffer(instance, tag, word(8)), client, minor);
        break;
    case 189: { // GLXGetBufferSubData: nothing for a range outside the buffer
        uint64_t size = card64(request + 16);
        const uint8_t *data =
            dGLGetBufferSubData(instance, tag, word(24), card64(request + 8), size);
        uint32_t n = data ? uint32_t(size) : 0;
        glxiReplyValuesWithResult(0, data, n, 1, client, minor);
        break;
    }
    case 190: { // GLXGetBufferParameteriv
        GLint value = dGLGetBufferParameteriv(instance, tag, word(8), word(12));
        glxiReplyValues(&value, 1, 4, client, minor);
        break;
    }
    case 191: { // GLXGetElementRange: the smallest and largest index, and the count read
        uint32_t smallest = 0, largest = 0, indices = word(16);
        bool read = dGLGetElementRange(instance, tag, card64(request + 8), indices, word(20),
                                       &smallest, &largest);
        const uint32_t fields[] = {smallest, largest, read ? indices : 0};
        glxiReplyFields(fields, 3, NULL, 0, client, minor);
        break;
    }
    // A pointer into the proxy means nothing to a client and would show it
    // where the proxy's memory lies: it learns only whether there is one.
    case 192: // GLXGetBufferPointerv
        glxiReplyInt64(1, dGLGetBufferPointerv(instance, tag, word(8), word(12)) ? 1 : 0, client,
                       minor);
        break;
    case 193: { // GLXMapBuffer
        bool mapped = dGLMapBuffer(instance, tag, word(8), word(12));
        glxiReplyInt64(mapped ? 1 : 0, mapped ? 1 : 0, client, minor);
        break;
    }
    case 194: // GLXUnmapBuffer
        glxiReplyResult(dGLUnmapBuffer(instance, tag, word(8)), client, minor);
        break;
    case 195: // GLXDeleteShader
        dGLDeleteShader(instance, tag, word(8));
        break;
    case 197: // GLXIsProgram
        glxiReplyResult(dGLIsProgram(instance, tag, word(8)), client, minor);
        break;
    case 198: { // GLXGetShaderiv
        GLint value = dGLGetShaderiv(instance, tag, word(8), word(12));
        glxiReplyValues(&value, 1, 4, client, minor);
        break;
    }
    case 199: { // GLXGetProgramiv
        GLint value = dGLGetProgramiv(instance, tag, word(8), word(12));
        glxiReplyValues(&value, 1, 4, client, minor);
        break;
    }
    case 202: // GLXDeleteProgram
        dGLDeleteProgram(instance, tag, word(8));
        glxiReplyResult(1, client, minor);
        break;
    default: return false;
    }
    return true;
}

void runObjectSingleHeld(DglInstance *instance, uint32_t tag, const uint8_t *request,
                         uint32_t length)
{
    runObjectSingle(instance, tag, request, length);
}

} // namespace

bool glxSingleObjectsOnLibrary(const ExtRequestRow *row, uint8_t *request, uint32_t length,
                               Head *direct)
{
    uint8_t minor = row->minor;
    if (!served(minor))
        return false;
    DglInstance *instance = direct->dglInstance;
    // Names map through the client's tag; the library runs under its own.
    uint32_t own = xcoreCard32(request + 4);
    uint32_t tag = glxTagServerTag(own);
    mapNames(minor, own, request);
    // A single that maps names reaches here only once the GL thread is
    // idle: it maps by what the jobs before it made.
    if (dGLDetachRequest(instance, tag, request, length, runObjectSingleHeld))
        return true;
    return runObjectSingle(instance, tag, request, length);
}
