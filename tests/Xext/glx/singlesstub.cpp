// Xext/glx/singlesstub.cpp - the stub library of the GL singles' block tests.
#include "Xext/glx/singlesstub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Xext/glx/direct/instance.h"
#include "Xext/glx/stubinstance.h"

namespace {

// What the stub library was asked, and what it holds.
namespace lib {
std::vector<std::string> calls;
GLuint boundIndices = 4;
std::atomic<bool> held{false};
const char *textOf(GLuint name)
{
    return name == 7 ? "0123456789" : "";
}
void writeText(GLuint name, GLsizei room, GLsizei *written, char *text)
{
    std::string held = textOf(name);
    GLsizei n = room > 0 ? std::min<GLsizei>(GLsizei(held.size()), room - 1) : 0;
    if (room > 0) {
        memcpy(text, held.data(), size_t(n));
        text[n] = 0;
    }
    if (written)
        *written = n;
}
void note(const char *what, GLuint name)
{
    calls.push_back(std::string(what) + " " + std::to_string(name));
}
} // namespace lib

void stubLibrary(DglEntryPoints &gl)
{
    gl.glCreateShader = [](GLenum) -> GLuint { return 7; };
    gl.glCreateProgram = []() -> GLuint { return 9; };
    gl.glGetHandleARB = [](GLenum) -> GLhandleARB { return 9; };
    gl.glGetShaderiv = [](GLuint shader, GLenum pname, GLint *value) {
        lib::note("GetShaderiv", shader);
        *value = pname == GL_SHADER_SOURCE_LENGTH || pname == GL_INFO_LOG_LENGTH
                     ? GLint(strlen(lib::textOf(shader)) + 1)
                     : GL_VERTEX_SHADER;
    };
    gl.glGetProgramiv = [](GLuint program, GLenum pname, GLint *value) {
        lib::note("GetProgramiv", program);
        *value = pname == GL_INFO_LOG_LENGTH             ? GLint(strlen(lib::textOf(program)) + 1)
                 : pname == GL_ACTIVE_UNIFORM_MAX_LENGTH ? 5
                 : pname == GL_LINK_STATUS               ? 1
                                                         : 0;
    };
    gl.glGetShaderSource = [](GLuint shader, GLsizei room, GLsizei *written, char *text) {
        lib::writeText(shader, room, written, text);
    };
    gl.glGetShaderInfoLog = gl.glGetShaderSource;
    gl.glGetProgramInfoLog = gl.glGetShaderSource;
    gl.glGetObjectParameterivARB = [](GLhandleARB handle, GLenum pname, GLint *value) {
        lib::note("GetObjectParameteriv", handle);
        *value = pname == 0x8B84 ? GLint(strlen(lib::textOf(handle)) + 1) : 2;
    };
    gl.glGetObjectParameterfvARB = [](GLhandleARB, GLenum, GLfloat *value) { *value = 0.5f; };
    gl.glGetInfoLogARB = [](GLhandleARB handle, GLsizei room, GLsizei *written, char *text) {
        lib::writeText(handle, room, written, text);
    };
    gl.glGetAttachedObjectsARB = [](GLhandleARB, GLsizei room, GLsizei *count,
                                    GLhandleARB *handles) {
        for (GLsizei i = 0; i < room && i < 2; i++)
            handles[i] = GLhandleARB(7 + 2 * i);
        *count = room < 2 ? room : 2;
    };
    gl.glGetUniformLocation = [](GLuint, const GLchar *name) -> GLint {
        return strcmp(name, "tint") == 0 ? 3 : -1;
    };
    gl.glGetActiveUniform = [](GLuint, GLuint, GLsizei room, GLsizei *length, GLint *size,
                               GLenum *type, GLchar *name) {
        *length = std::min<GLsizei>(4, room - 1);
        memcpy(name, "tint", size_t(*length));
        name[*length] = 0;
        *size = 1;
        *type = 0x8B52; // GL_FLOAT_VEC4
    };
    gl.glDeleteProgram = [](GLuint program) { lib::note("DeleteProgram", program); };
    gl.glDeleteShader = [](GLuint shader) { lib::note("DeleteShader", shader); };
    gl.glIsProgram = [](GLuint program) -> GLboolean { return program == 9; };
    gl.glGenBuffers = [](GLsizei n, GLuint *names) {
        for (GLsizei i = 0; i < n; i++)
            names[i] = GLuint(20 + i);
    };
    gl.glDeleteBuffers = [](GLsizei n, const GLuint *names) {
        for (GLsizei i = 0; i < n; i++)
            lib::note("DeleteBuffers", names[i]);
    };
    gl.glGetBufferParameteriv = [](GLenum, GLenum pname, GLint *value) {
        *value = pname == GL_BUFFER_SIZE ? 16 : 0;
    };
    gl.glGetBufferSubData = [](GLenum target, GLintptr offset, GLsizeiptr size, void *data) {
        lib::note("GetBufferSubData", GLuint(size));
        auto *bytes = static_cast<uint8_t *>(data);
        if (target == GL_ELEMENT_ARRAY_BUFFER) { // 5, 2, 9, 3 as 16-bit indices
            const uint16_t indices[] = {5, 2, 9, 3};
            memcpy(bytes, indices, size_t(size));
            return;
        }
        for (GLsizeiptr i = 0; i < size; i++)
            bytes[i] = uint8_t(offset + i);
    };
    gl.glGetIntegerv = [](GLenum pname, GLint *value) {
        while (lib::held.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *value = pname == GL_ELEMENT_ARRAY_BUFFER_BINDING ? GLint(lib::boundIndices)
                 : pname == GL_PACK_ALIGNMENT             ? 4
                                                          : 0;
    };
    gl.glMapBuffer = [](GLenum, GLenum access) -> void * {
        static uint8_t mapped[16];
        return access == GL_READ_WRITE ? mapped : nullptr;
    };
    gl.glGetBufferPointerv = [](GLenum, GLenum, void **pointer) {
        static uint8_t mapped[16];
        *pointer = mapped;
    };
    gl.glUnmapBuffer = [](GLenum) -> GLboolean { return 1; };
    gl.glGenQueries = [](GLsizei n, GLuint *ids) {
        for (GLsizei i = 0; i < n; i++)
            ids[i] = GLuint(30 + i);
    };
    gl.glIsQuery = [](GLuint id) -> GLboolean { return id == 30; };
    gl.glGetQueryObjectuiv = [](GLuint, GLenum, GLuint *value) { *value = 1234; };
    gl.glGetMinmax = [](GLenum, GLboolean, GLenum, GLenum, void *values) {
        memcpy(values, "\x01\x02\x03\x04\xF1\xF2\xF3\xF4", 8);
    };
}

} // namespace

DglInstance *singlesStubLibrary(uint32_t libraryTag, uint32_t owner)
{
    lib::calls.clear();
    lib::boundIndices = 4;
    DglInstance *instance = stubInstance().release();
    dGLLane(instance).currentTag = libraryTag;
    instance->tagCount = libraryTag;
    instance->tags[libraryTag].owner = owner;
    stubLibrary(instance->entryPoints);
    return instance;
}

void singlesFreeStubLibrary(DglInstance *instance)
{
    free(dGLLane(instance).scratch);
    delete instance;
}

std::vector<std::string> &singlesStubCalls()
{
    return lib::calls;
}

void singlesStubBindContext(DglInstance *instance, uint32_t libraryTag)
{
    static int context;
    instance->tags[libraryTag].context = reinterpret_cast<GLXContext>(&context);
}

void singlesStubHold(bool hold)
{
    lib::held = hold;
}
