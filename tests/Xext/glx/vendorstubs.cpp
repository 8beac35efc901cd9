// Xext/glx/vendorstubs.cpp - the stub library of the vendor-private tests.
#include "Xext/glx/vendorstubs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/stubinstance.h"

VendorLibrary vendorLib;

namespace {

void saw(uint32_t name)
{
    vendorLib.names.push_back(name);
    vendorLib.calls++;
}

void stubLibrary(DglEntryPoints &gl)
{
    gl.glCreateShader = [](GLenum) -> GLuint { return vendorLib.calls++, vendorLibShader; };
    gl.glCreateProgram = []() -> GLuint { return vendorLib.calls++, vendorLibProgram; };
    gl.glShaderSource = [](GLuint shader, GLsizei n, const GLchar *const *strings,
                           const GLint *lengths) {
        saw(shader);
        for (GLsizei i = 0; i < n; i++)
            vendorLib.source.append(strings[i], size_t(lengths[i]));
    };
    gl.glCompileShader = [](GLuint shader) { saw(shader); };
    gl.glAttachShader = [](GLuint program, GLuint shader) { saw(program), saw(shader); };
    gl.glLinkProgram = [](GLuint program) { saw(program); };
    gl.glUseProgram = [](GLuint program) { saw(program); };
    gl.glDeleteObjectARB = [](GLhandleARB object) { saw(object); };
    gl.glGetShaderiv = [](GLuint shader, GLenum pname, GLint *value) {
        saw(shader);
        *value = pname == GL_COMPILE_STATUS && shader == vendorLibShader;
    };
    gl.glIsProgram = [](GLuint program) -> GLboolean {
        return saw(program), program == vendorLibProgram;
    };
    gl.glGetShaderSource = [](GLuint, GLsizei size, GLsizei *length, GLchar *text) {
        *length = GLsizei(std::min<size_t>(vendorLib.source.size(), size_t(size) - 1));
        memcpy(text, vendorLib.source.data(), size_t(*length));
        text[*length] = 0;
    };
    gl.glGetShaderInfoLog = [](GLuint, GLsizei size, GLsizei *length, GLchar *text) {
        *length = GLsizei(std::min<size_t>(strlen(vendorLib.log), size_t(size) - 1));
        memcpy(text, vendorLib.log, size_t(*length));
        text[*length] = 0;
    };
    gl.glGenBuffers = [](GLsizei n, GLuint *names) {
        for (GLsizei i = 0; i < n; i++)
            names[i] = 40 + uint32_t(i);
    };
    gl.glUniform4fARB = [](GLint location, GLfloat x, GLfloat y, GLfloat z, GLfloat w) {
        vendorLib.uniform4 = {uint32_t(location)};
        for (GLfloat v : {x, y, z, w}) {
            uint32_t bits;
            memcpy(&bits, &v, 4);
            vendorLib.uniform4.push_back(bits);
        }
    };
    // Two active uniforms: a float at location 3, a vec4 at 7.
    gl.glGetProgramiv = [](GLuint, GLenum pname, GLint *value) {
        *value = pname == GL_ACTIVE_UNIFORMS ? 2 : pname == GL_ACTIVE_UNIFORM_MAX_LENGTH ? 6 : 0;
    };
    gl.glGetActiveUniform = [](GLuint, GLuint index, GLsizei, GLsizei *, GLint *size, GLenum *type,
                               GLchar *name) {
        strcpy(name, index ? "tint" : "scale");
        *size = 1;
        *type = index ? GL_FLOAT_VEC4 : GL_FLOAT;
    };
    gl.glGetUniformLocation = [](GLuint, const GLchar *name) -> GLint {
        return strcmp(name, "tint") == 0 ? 7 : strcmp(name, "scale") == 0 ? 3 : -1;
    };
    gl.glGetUniformfv = [](GLuint, GLint location, GLfloat *values) {
        if (location == GLint(vendorLib.uniform4.empty() ? -1 : vendorLib.uniform4[0]))
            memcpy(values, &vendorLib.uniform4[1], 16);
    };
    gl.glGetBufferParameteriv = [](GLenum, GLenum pname, GLint *value) {
        *value = pname == GL_BUFFER_SIZE         ? 100
                 : pname == GL_BUFFER_MAP_LENGTH ? GLint(vendorLib.mapLength)
                                                 : 0;
    };
    gl.glMapBufferRange = [](GLenum, GLintptr offset, GLsizeiptr length, GLbitfield) -> void * {
        if (vendorLib.mapFails || offset < 0 || length < 0 || offset + length > 100)
            return nullptr;
        vendorLib.mapOffset = uint32_t(offset);
        vendorLib.mapLength = uint32_t(length);
        return vendorLib.mapped + offset;
    };
    gl.glGetBufferPointervARB = [](GLenum, GLenum, void **pointer) {
        *pointer = vendorLib.mapLength ? vendorLib.mapped + vendorLib.mapOffset : nullptr;
    };
    gl.glXBindTexImageEXT = [](Display *, GLXDrawable drawable, int, const int *list) {
        vendorLib.texImageDrawable = uint32_t(drawable);
        vendorLib.texImageList.clear();
        do
            vendorLib.texImageList.push_back(*list);
        while (*list++ != None);
    };
    gl.glXReleaseTexImageEXT = [](Display *, GLXDrawable drawable, int) {
        vendorLib.texImageDrawable = uint32_t(drawable);
    };
    gl.glGetVertexAttribPointerv = [](GLuint, GLenum, void **pointer) {
        *pointer = vendorLib.attribPointer;
    };
    gl.glGetVertexAttribiv = [](GLuint, GLenum pname, GLint *value) {
        *value = pname == GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING ? GLint(vendorLib.attribBuffer) : 0;
    };
    gl.glGenTextures = [](GLsizei n, GLuint *names) {
        for (GLsizei i = 0; i < n; i++)
            names[i] = 60 + uint32_t(i);
    };
    gl.glIsTexture = [](GLuint name) -> GLboolean { return name == 60; };
    gl.glAreTexturesResident = [](GLsizei n, const GLuint *, GLboolean *residences) {
        for (GLsizei i = 0; i < n; i++)
            residences[i] = i % 2 == 0;
        return GLboolean(0);
    };
    gl.glDeleteTextures = [](GLsizei n, const GLuint *names) {
        vendorLib.deletedTextures.assign(names, names + n);
    };
    gl.glMapBuffer = [](GLenum, GLenum) -> void * {
        if (vendorLib.mapFails)
            return nullptr;
        vendorLib.mapOffset = 0;
        vendorLib.mapLength = 100;
        return vendorLib.mapped;
    };
}

} // namespace

DglInstance *vendorStubInstance(uint32_t tag, uint32_t owner)
{
    vendorLib = VendorLibrary{};
    for (int i = 0; i < 100; i++)
        vendorLib.mapped[i] = uint8_t(i * 7 + 1);
    DglInstance *instance = stubInstance().release();
    stubLibrary(instance->entryPoints);
    dGLLane(instance).currentTag = tag;
    instance->tagCount = tag;
    instance->tags[tag].owner = owner;
    return instance;
}

void vendorStubTagInUse(DglInstance *instance, uint32_t tag)
{
    // Any context will do: the stubs never read it.
    instance->tags[tag].context = reinterpret_cast<GLXContext>(instance);
}

void vendorStubFree(DglInstance *instance)
{
    dGLStopThread(instance);
    free(dGLLane(instance).scratch);
    delete instance;
}
