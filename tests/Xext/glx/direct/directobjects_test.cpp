// Xext/glx/direct/directobjects_test.cpp - the render commands of buffer objects,
// client arrays, shader objects and framebuffer objects: drawn by the
// system's GL library in front of an Xvfb and read back; on an all-stub
// instance for the checks against the command's length (ASan sees a read
// past a command, which lies in a heap block of exactly its size); and on
// the GLX block for what the share group's shadows learn.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Xext/glx/direct/directobjects.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/stubinstance.h"
#include "Xext/glx/glwindowsuite.h"
#include "support/logcapture.h"

namespace {


// A command body being written: 32-bit words, floats, raw bytes.
struct Body {
    std::vector<uint8_t> bytes;

    Body &u32(uint32_t value)
    {
        uint8_t raw[4];
        memcpy(raw, &value, 4);
        bytes.insert(bytes.end(), raw, raw + 4);
        return *this;
    }
    Body &u64(uint64_t value) { return u32(uint32_t(value)).u32(uint32_t(value >> 32)); }
    Body &f32(float value)
    {
        uint32_t bits;
        memcpy(&bits, &value, 4);
        return u32(bits);
    }
    Body &u16(uint16_t value)
    {
        bytes.insert(bytes.end(), {uint8_t(value), uint8_t(value >> 8)});
        return *this;
    }
    Body &u8(uint8_t value)
    {
        bytes.push_back(value);
        return *this;
    }
    Body &text(const std::string &value)
    {
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    // A client-array descriptor.
    Body &array(uint32_t type, uint32_t values, uint32_t kind, uint32_t index = 0)
    {
        return u32(type).u32(values).u32(kind).u32(index).u32(0);
    }
    Body &padded()
    {
        bytes.resize((bytes.size() + 3) & ~size_t(3));
        return *this;
    }
};

// Triangles of the tests: the lower left half of the window, and the upper
// right one.
const float leftTriangle[6] = {-1, -1, 1, -1, -1, 1};
const float rightTriangle[6] = {1, 1, -1, 1, 1, -1};

// Exactly `count` warnings were captured, the first of them holding `text`.
::testing::AssertionResult warnedFirst(size_t count, const std::string &text)
{
    const std::vector<std::string> &lines = LogCapture::lines();
    if (lines.size() != count)
        return ::testing::AssertionFailure() << lines.size() << " warnings, not " << count;
    if (count > 0 && lines[0].find(text) == std::string::npos)
        return ::testing::AssertionFailure() << "the first warning: " << lines[0];
    return ::testing::AssertionSuccess();
}

class DirectObjects : public GlWindowSuite {
protected:
    // The commands in one GLXRender body.
    void render(const std::vector<std::pair<uint16_t, Body>> &commands)
    {
        std::vector<uint8_t> stream;
        for (const auto &[opcode, body] : commands) {
            std::vector<uint8_t> bytes = body.bytes;
            bytes.resize((bytes.size() + 3) & ~size_t(3));
            uint16_t length = uint16_t(4 + bytes.size());
            stream.insert(stream.end(), {uint8_t(length), uint8_t(length >> 8), uint8_t(opcode),
                                         uint8_t(opcode >> 8)});
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        dGLRender(instance, tag, stream.data(), stream.data() + stream.size());
    }
    // Clears to blue and sets red as the current colour.
    void clear()
    {
        render({{130, Body().f32(0).f32(0).f32(1).f32(1)},
                {127, Body().u32(GL_COLOR_BUFFER_BIT)},
                {8, Body().f32(1).f32(0).f32(0)}});
    }
    // The colour of a pixel, counted from the lower left corner.
    std::string pixel(int x, int y)
    {
        uint32_t count = 0, elementSize = 0;
        const uint8_t *image = dGLReadPixels(instance, tag, x, y, 1, 1, GL_RGBA,
                                             GL_UNSIGNED_BYTE, 0, 0, &count, &elementSize);
        if (!image || count < 4)
            return "none";
        if (image[0] > 200 && image[1] < 50 && image[2] < 50)
            return "red";
        if (image[0] < 50 && image[1] > 200 && image[2] < 50)
            return "green";
        if (image[0] < 50 && image[1] < 50 && image[2] > 200)
            return "blue";
        return "other";
    }
    std::string left() { return pixel(5, 5); }
    std::string right() { return pixel(side - 6, side - 6); }
    // An array buffer of the six vertices of both triangles, left first,
    // after 8 bytes that are no vertex; then the vertex array pointed at
    // them and switched on.
    void vertexBuffer()
    {
        Body data;
        data.u64(0x7fc000007fc00000ull); // two NaNs: a pointer at 0 draws nothing
        for (float v : leftTriangle)
            data.f32(v);
        for (float v : rightTriangle)
            data.f32(v);
        render({{290, Body().u32(GL_ARRAY_BUFFER).u32(11)},
                {298, Body().u64(data.bytes.size()).u32(GL_ARRAY_BUFFER).u32(GL_STATIC_DRAW)
                          .u32(0).text(std::string(data.bytes.begin(), data.bytes.end()))},
                {291, Body().u64(8).u32(GL_VERTEX_ARRAY).u32(0).u32(2).u32(GL_FLOAT).u32(0)
                          .u32(0)},
                {292, Body().u32(GL_VERTEX_ARRAY).u32(0)}});
    }

};

// Vertices and indices in buffer objects, the pointer and the indices at
// offsets into them: only the triangle the indices name is drawn.
TEST_F(DirectObjects, ATriangleFromBufferObjects)
{
    clear();
    vertexBuffer();
    render({{290, Body().u32(GL_ELEMENT_ARRAY_BUFFER).u32(12)},
            {298, Body().u64(10).u32(GL_ELEMENT_ARRAY_BUFFER).u32(GL_STATIC_DRAW).u32(0)
                      .u16(9).u16(0).u16(1).u16(2).u16(9)},
            {295, Body().u64(2).u32(GL_TRIANGLES).u32(3).u32(GL_UNSIGNED_SHORT)}});
    EXPECT_EQ(left(), "red");
    EXPECT_EQ(right(), "blue");

    // The array switched off again: nothing more is drawn.
    render({{127, Body().u32(GL_COLOR_BUFFER_BIT)},
            {293, Body().u32(GL_VERTEX_ARRAY).u32(0)},
            {295, Body().u64(2).u32(GL_TRIANGLES).u32(3).u32(GL_UNSIGNED_SHORT)}});
    EXPECT_EQ(left(), "blue");

    // Data replaced in place: the indices now name the right triangle.
    render({{292, Body().u32(GL_VERTEX_ARRAY).u32(0)},
            {299, Body().u64(2).u64(6).u32(GL_ELEMENT_ARRAY_BUFFER).u16(3).u16(4).u16(5)},
            {295, Body().u64(2).u32(GL_TRIANGLES).u32(3).u32(GL_UNSIGNED_SHORT)}});
    EXPECT_EQ(left(), "blue");
    EXPECT_EQ(right(), "red");
}

// The draws with arrays in the command: where the vertices and indices come
// from, and which vertex the draw starts at. Arrays of 1- and 2-byte
// elements follow each other unpadded.
TEST_F(DirectObjects, DrawsWithShippedArrays)
{
    auto floats = [](Body body, const float *values, int count) {
        for (int i = 0; i < count; i++)
            body.f32(values[i]);
        return body;
    };
    // Three green colours of 3 bytes (9 bytes), then the vertices.
    auto greenThenVertices = [&](Body body, const float *vertices) {
        body.array(GL_UNSIGNED_BYTE, 3, GL_COLOR_ARRAY).array(GL_FLOAT, 2, GL_VERTEX_ARRAY);
        for (int i = 0; i < 3; i++)
            body.u8(0).u8(255).u8(0);
        return floats(body, vertices, 6);
    };
    struct Row {
        const char *what;
        bool colorArrayOn;
        uint16_t opcode;
        Body body;
        const char *left, *right;
    };
    const Row rows[] = {
        {"300, no arrays: the command's first vertex", false, 300,
         Body().u32(GL_TRIANGLES).u32(3).u32(3).u32(0), "blue", "red"},
        {"300, two arrays: from vertex 0 of the shipped ones", true, 300,
         greenThenVertices(Body().u32(GL_TRIANGLES).u32(3).u32(3).u32(2), rightTriangle), "blue",
         "green"},
        {"301, no arrays: indices at the offset's low word", false, 301,
         Body().u64(0x500000002ull).u32(GL_TRIANGLES).u32(0).u32(5).u32(3)
             .u32(GL_UNSIGNED_SHORT).u32(0),
         "red", "blue"},
        {"301, one element array of shorts: its indices", false, 301,
         Body().u64(0).u32(GL_TRIANGLES).u32(0).u32(5).u32(3).u32(GL_UNSIGNED_SHORT).u32(1)
             .array(GL_UNSIGNED_SHORT, 1, GL_ELEMENT_ARRAY_ATI).u16(3).u16(4).u16(5),
         "blue", "red"},
        {"301, one element array of bytes", false, 301,
         Body().u64(0).u32(GL_TRIANGLES).u32(0).u32(5).u32(3).u32(GL_UNSIGNED_BYTE).u32(1)
             .array(GL_UNSIGNED_BYTE, 1, GL_ELEMENT_ARRAY_ATI).u8(0).u8(1).u8(2),
         "red", "blue"},
        {"301, elements and vertices: the vertices from 0", true, 301,
         floats(Body().u64(0).u32(GL_TRIANGLES).u32(0).u32(5).u32(3).u32(GL_UNSIGNED_SHORT)
                    .u32(3)
                    .array(GL_UNSIGNED_SHORT, 1, GL_ELEMENT_ARRAY_ATI)
                    .array(GL_UNSIGNED_BYTE, 3, GL_COLOR_ARRAY)
                    .array(GL_FLOAT, 2, GL_VERTEX_ARRAY)
                    .u16(3).u16(4).u16(5)
                    .u8(0).u8(255).u8(0).u8(0).u8(255).u8(0).u8(0).u8(255).u8(0),
                leftTriangle, 6),
         "green", "blue"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        clear();
        vertexBuffer();
        // Indices 9, 0, 1, 2 after a short that is none.
        render({{290, Body().u32(GL_ELEMENT_ARRAY_BUFFER).u32(12)},
                {298, Body().u64(10).u32(GL_ELEMENT_ARRAY_BUFFER).u32(GL_STATIC_DRAW).u32(0)
                          .u16(9).u16(0).u16(1).u16(2).u16(9)}});
        if (r.colorArrayOn)
            render({{292, Body().u32(GL_COLOR_ARRAY).u32(0)}});
        render({{r.opcode, r.body}});
        EXPECT_EQ(left(), r.left);
        EXPECT_EQ(right(), r.right);
        render({{293, Body().u32(GL_COLOR_ARRAY).u32(0)}});
    }
}

// Arrays shipped in one command are gone with it: a later draw that does
// not ship them anew draws nothing, whatever it would have read.
TEST_F(DirectObjects, ADrawFromArraysOfAnEarlierCommandIsRefused)
{
    clear();
    Body ship = Body().u32(GL_TRIANGLES).u32(0).u32(3).u32(1).array(GL_FLOAT, 2, GL_VERTEX_ARRAY);
    for (float v : leftTriangle)
        ship.f32(v);
    render({{292, Body().u32(GL_VERTEX_ARRAY).u32(0)}, {300, ship}});
    ASSERT_EQ(left(), "red");

    LogCapture capture("directobjects_test", {&logWarningChannel}, true);
    render({{127, Body().u32(GL_COLOR_BUFFER_BIT)},
            {300, Body().u32(GL_TRIANGLES).u32(0).u32(3).u32(0)},
            {294, Body().u32(0)},
            {301, Body().u64(0).u32(GL_TRIANGLES).u32(0).u32(2).u32(3).u32(GL_UNSIGNED_BYTE)
                      .u32(1).array(GL_UNSIGNED_BYTE, 1, GL_ELEMENT_ARRAY_ATI).u8(0).u8(1).u8(2)}});
    EXPECT_EQ(left(), "blue");
    EXPECT_TRUE(warnedFirst(3, "GLXvorn: Draw #300 from a VERTEX_ARRAY array the command does not hold"));

    // Shipped again, or in a buffer object, the array draws.
    render({{300, ship}});
    EXPECT_EQ(left(), "red");
}

// A program built from shader objects by the render commands, with a
// uniform of its own: it paints; program 0 gives fixed function back.
// A core DrawArrays names no unit: its texture coordinates are the active
// unit's, and an earlier command's coordinates left switched on there are
// not read.
TEST_F(DirectObjects, ACoreDrawArraysHoldsTheTextureCoordinatesOfTheActiveUnit)
{
    // Three vertices of 2 floats, then texture coordinates of 2 floats.
    Body both = Body().u32(3).u32(2).u32(GL_TRIANGLES)
                    .u32(GL_FLOAT).u32(2).u32(GL_VERTEX_ARRAY)
                    .u32(GL_FLOAT).u32(2).u32(GL_TEXTURE_COORD_ARRAY);
    for (int i = 0; i < 3; i++)
        both.f32(leftTriangle[2 * i]).f32(leftTriangle[2 * i + 1]).f32(0).f32(0);
    Body vertices = Body().u32(3).u32(1).u32(GL_TRIANGLES).u32(GL_FLOAT).u32(2).u32(GL_VERTEX_ARRAY);
    for (float v : leftTriangle)
        vertices.f32(v);
    clear();
    render({{292, Body().u32(GL_TEXTURE_COORD_ARRAY).u32(0)}, {193, both}});
    EXPECT_EQ(left(), "red");

    clear();
    LogCapture capture("directobjects_test", {&logWarningChannel}, true);
    render({{292, Body().u32(GL_TEXTURE_COORD_ARRAY).u32(0)}, {193, vertices}});
    EXPECT_EQ(left(), "blue");
    EXPECT_TRUE(warnedFirst(1, "Draw #193 from a TEXTURE_COORD_ARRAY array the command does not hold"));
    render({{293, Body().u32(GL_TEXTURE_COORD_ARRAY).u32(0)}});
}

TEST_F(DirectObjects, AShaderProgramBuiltAndUsedByRenderCommands)
{
    uint32_t shader = dGLCreateShader(instance, tag, GL_FRAGMENT_SHADER);
    uint32_t program = dGLCreateProgram(instance, tag);
    ASSERT_NE(shader, 0u);
    ASSERT_NE(program, 0u);
    // Two strings of odd lengths, one after the other.
    std::string first = "uniform vec4 paint;", second = " void main() { gl_FragColor = paint; }";
    render({{253, Body().u32(shader).u32(2).u32(uint32_t(first.size()))
                      .u32(uint32_t(second.size())).text(first + second)},
            {240, Body().u32(shader)},
            {241, Body().u32(program).u32(shader)},
            {242, Body().u32(program)}});
    GLint linked = 0;
    instance->entryPoints.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    ASSERT_EQ(linked, GL_TRUE);
    GLint paint = instance->entryPoints.glGetUniformLocation(program, "paint");
    ASSERT_GE(paint, 0);

    clear();
    render({{243, Body().u32(program)},
            {248, Body().u32(uint32_t(paint)).f32(0).f32(1).f32(0).f32(1)},
            {4, Body().u32(GL_TRIANGLES)},
            {66, Body().f32(-1).f32(-1)},
            {66, Body().f32(1).f32(-1)},
            {66, Body().f32(-1).f32(1)},
            {23, Body()}});
    EXPECT_EQ(left(), "green");
    EXPECT_EQ(right(), "blue");

    // A vector of one vec4 paints red.
    render({{257, Body().u32(uint32_t(paint)).u32(1).f32(1).f32(0).f32(0).f32(1)},
            {4, Body().u32(GL_TRIANGLES)},
            {66, Body().f32(1).f32(1)},
            {66, Body().f32(-1).f32(1)},
            {66, Body().f32(1).f32(-1)},
            {23, Body()}});
    EXPECT_EQ(right(), "red");

    render({{243, Body().u32(0)},
            {127, Body().u32(GL_COLOR_BUFFER_BIT)},
            {8, Body().f32(1).f32(0).f32(0)},
            {4, Body().u32(GL_TRIANGLES)},
            {66, Body().f32(-1).f32(-1)},
            {66, Body().f32(1).f32(-1)},
            {66, Body().f32(-1).f32(1)},
            {23, Body()}});
    EXPECT_EQ(left(), "red");
}

// Integer vectors and matrices reach the program's uniforms from where the
// commands hold them.
TEST_F(DirectObjects, IntegerAndMatrixUniformsPaint)
{
    uint32_t shader = dGLCreateShader(instance, tag, GL_FRAGMENT_SHADER);
    uint32_t program = dGLCreateProgram(instance, tag);
    std::string text = "uniform ivec4 k; uniform mat2 m;"
                       " void main() { gl_FragColor = vec4(float(k.y), m[0][1], 0.0, 1.0); }";
    render({{253, Body().u32(shader).u32(1).u32(uint32_t(text.size())).text(text)},
            {240, Body().u32(shader)},
            {241, Body().u32(program).u32(shader)},
            {242, Body().u32(program)},
            {243, Body().u32(program)}});
    DglEntryPoints &gl = instance->entryPoints;
    GLint k = gl.glGetUniformLocation(program, "k"), m = gl.glGetUniformLocation(program, "m");
    ASSERT_GE(k, 0);
    ASSERT_GE(m, 0);
    auto drawLeft = [&] {
        render({{4, Body().u32(GL_TRIANGLES)},
                {66, Body().f32(-1).f32(-1)},
                {66, Body().f32(1).f32(-1)},
                {66, Body().f32(-1).f32(1)},
                {23, Body()}});
    };
    clear();
    render({{252, Body().u32(uint32_t(k)).u32(0).u32(1).u32(0).u32(0)},
            {262, Body().u32(uint32_t(m)).u32(1).u32(0).f32(0).f32(0).f32(0).f32(0)}});
    drawLeft();
    EXPECT_EQ(left(), "red");
    render({{261, Body().u32(uint32_t(k)).u32(1).u32(1).u32(0).u32(0).u32(0)},
            {262, Body().u32(uint32_t(m)).u32(1).u32(0).f32(0).f32(1).f32(0).f32(0)}});
    drawLeft();
    EXPECT_EQ(left(), "green");
    render({{243, Body().u32(0)}});
}

// A framebuffer and its renderbuffer made, given storage and attached by
// render commands: the library answers the attachment query with it; both
// deleted by the commands, neither exists any more.
TEST_F(DirectObjects, AFramebufferMadeByRenderCommandsAnswersItsAttachmentQuery)
{
    DglEntryPoints &gl = instance->entryPoints;
    GLuint before = 0, after = 0;
    gl.glGenRenderbuffers(1, &before);
    render({{9900, Body().u32(40)}});
    gl.glGenRenderbuffers(1, &after);
    EXPECT_EQ(after, before + 2) << "9900 generates one name";

    render({{4319, Body().u32(GL_FRAMEBUFFER).u32(21)},
            {4316, Body().u32(GL_RENDERBUFFER).u32(22)},
            {4318, Body().u32(GL_RENDERBUFFER).u32(GL_RGBA8).u32(16).u32(8)},
            {4324, Body().u32(GL_FRAMEBUFFER).u32(GL_COLOR_ATTACHMENT0).u32(GL_RENDERBUFFER)
                       .u32(22)}});
    GLint name = 0, width = 0;
    gl.glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                             GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
    gl.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
    EXPECT_EQ(name, 22);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));

    render({{4319, Body().u32(GL_FRAMEBUFFER).u32(0)},
            {4320, Body().u32(1).u32(21)},
            {4317, Body().u32(1).u32(22)}});
    EXPECT_FALSE(gl.glIsFramebuffer(21));
    EXPECT_FALSE(gl.glIsRenderbuffer(22));
}

} // namespace

// ---- On an all-stub instance ----

namespace {

std::vector<std::string> calls;
std::vector<const void *> pointers; // of the array pointer calls, in order
GLint bufferBinding;                // what every buffer binding query answers
std::vector<std::string> binds;     // glBindBuffer: "target:buffer"
volatile uint8_t sink;

void touch(const void *data, uint64_t bytes)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (uint64_t i = 0; i < bytes; i++)
        sink = sink + p[i];
}

uint64_t positive(int64_t value)
{
    return value > 0 ? uint64_t(value) : 0;
}

// A stub instance with the scratch area it grew.
struct FreeScratch {
    void operator()(DglInstance *instance) const
    {
        free(dGLLane(instance).scratch);
        delete instance;
    }
};
using StubInstance = std::unique_ptr<DglInstance, FreeScratch>;

// The stubs that watch: each records its name (with a number where a case
// looks at one) and reads what the library would.
StubInstance watchedInstance()
{
    calls.clear();
    pointers.clear();
    binds.clear();
    bufferBinding = 1;
    StubInstance instance(stubInstance().release());
    DglEntryPoints &gl = instance->entryPoints;
    gl.glGetIntegerv = [](GLenum pname, GLint *value) {
        *value = pname == GL_CLIENT_ACTIVE_TEXTURE                                 ? GL_TEXTURE0
                 : pname == GL_MAX_TEXTURE_COORDS || pname == GL_MAX_VERTEX_ATTRIBS ? 0
                                                                                    : bufferBinding;
    };
    gl.glShaderSource = [](GLuint shader, GLsizei n, const GLchar *const *strings,
                           const GLint *lengths) {
        for (GLsizei i = 0; i < n; i++)
            touch(strings[i], positive(lengths[i]));
        calls.push_back("glShaderSource:" + std::to_string(shader));
    };
    gl.glUniform4fv = [](GLint, GLsizei n, const GLfloat *v) {
        touch(v, 16 * positive(n));
        calls.push_back("glUniform4fv");
    };
    gl.glUniformMatrix4fv = [](GLint, GLsizei n, GLboolean, const GLfloat *v) {
        touch(v, 64 * positive(n));
        calls.push_back("glUniformMatrix4fv");
    };
    gl.glBindAttribLocation = [](GLuint, GLuint, const GLchar *name) {
        touch(name, strlen(name) + 1);
        calls.push_back("glBindAttribLocation");
    };
    gl.glBufferData = [](GLenum, GLsizeiptr size, const void *data, GLenum) {
        if (data)
            touch(data, positive(size));
        calls.push_back(data ? "glBufferData" : "glBufferData:none");
    };
    gl.glBufferSubData = [](GLenum, GLintptr, GLsizeiptr size, const void *data) {
        touch(data, positive(size));
        calls.push_back("glBufferSubData");
    };
    gl.glProgramStringARB = [](GLenum, GLenum, GLsizei length, const void *text) {
        touch(text, positive(length));
        calls.push_back("glProgramStringARB");
    };
    gl.glDeleteRenderbuffers = [](GLsizei n, const GLuint *names) {
        touch(names, 4 * positive(n));
        calls.push_back("glDeleteRenderbuffers");
    };
    gl.glDeleteFramebuffers = [](GLsizei n, const GLuint *names) {
        touch(names, 4 * positive(n));
        calls.push_back("glDeleteFramebuffers");
    };
    gl.glVertexPointer = [](GLint, GLenum, GLsizei, const void *pointer) {
        pointers.push_back(pointer);
    };
    gl.glColorPointer = [](GLint, GLenum, GLsizei, const void *pointer) {
        pointers.push_back(pointer);
    };
    gl.glNormalPointer = [](GLenum, GLsizei, const void *pointer) { pointers.push_back(pointer); };
    gl.glIndexPointer = [](GLenum, GLsizei, const void *pointer) { pointers.push_back(pointer); };
    gl.glFogCoordPointer = [](GLenum, GLsizei, const void *pointer) {
        pointers.push_back(pointer);
    };
    gl.glEdgeFlagPointer = [](GLsizei, const void *pointer) { pointers.push_back(pointer); };
    gl.glBindBuffer = [](GLenum target, GLuint buffer) {
        binds.push_back(std::to_string(target) + ":" + std::to_string(buffer));
    };
    gl.glTexCoordPointer = [](GLint, GLenum, GLsizei, const void *pointer) {
        pointers.push_back(pointer);
        calls.push_back("glTexCoordPointer");
    };
    gl.glClientActiveTexture = [](GLenum unit) {
        calls.push_back("unit:" + std::to_string(unit - GL_TEXTURE0));
    };
    gl.glDrawArrays = [](GLenum, GLint first, GLsizei) {
        calls.push_back("glDrawArrays:" + std::to_string(first));
    };
    gl.glDrawRangeElements = [](GLenum, GLuint, GLuint, GLsizei count, GLenum type,
                                const void *indices) {
        touch(indices, positive(count) * (type == GL_UNSIGNED_INT ? 4 : 2));
        calls.push_back("glDrawRangeElements");
    };
    gl.glUseProgram = [](GLuint program) {
        calls.push_back("glUseProgram:" + std::to_string(program));
    };
    gl.glDeleteObjectARB = [](GLhandleARB object) {
        calls.push_back("glDeleteObjectARB:" + std::to_string(object));
    };
    gl.glAttachShader = [](GLuint program, GLuint shader) {
        calls.push_back("glAttachShader:" + std::to_string(program) + "," +
                        std::to_string(shader));
    };
    gl.glDummyFunc1 = reinterpret_cast<void (*)()>(+[](GLuint value) {
        calls.push_back("hook1:" + std::to_string(value));
    });
    return instance;
}

// The command in a heap block of exactly its size.
void runExact(DglInstance *instance, uint32_t opcode, const std::vector<uint8_t> &body)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[body.size() ? body.size() : 1]);
    memcpy(copy.get(), body.data(), body.size());
    dGLRenderCommand(instance, opcode, copy.get(), uint32_t(body.size()));
}

class DirectObjectsOnStubs : public ::testing::Test {
protected:
    void SetUp() override { instance = watchedInstance(); }
    void run(uint32_t opcode, const Body &body) { runExact(instance.get(), opcode, body.bytes); }

    StubInstance instance;
};

// Each command sized exactly for what the library reads runs; one byte
// short, it is skipped with a warning.
TEST_F(DirectObjectsOnStubs, EveryCommandIsCheckedAgainstItsLength)
{
    struct Row {
        const char *what;
        uint32_t opcode;
        Body body;
        const char *call;
        const char *warning = "GLXvorn: Short render command #";
    };
    const Row rows[] = {
        {"two strings", 253, Body().u32(6).u32(2).u32(5).u32(7).text("abcdefghijkl"),
         "glShaderSource:6"},
        {"two vec4", 257, Body().u32(1).u32(2).text(std::string(32, 'v')), "glUniform4fv"},
        {"a 4x4 matrix", 264, Body().u32(1).u32(1).u32(0).text(std::string(64, 'm')),
         "glUniformMatrix4fv"},
        {"an attribute name", 265, Body().u32(1).u32(2).text(std::string("pos", 4)),
         "glBindAttribLocation", "GLXvorn: Unterminated attribute name (#265)"},
        {"buffer data", 298, Body().u64(6).u32(GL_ARRAY_BUFFER).u32(GL_STATIC_DRAW).u32(0)
                                 .text("123456"),
         "glBufferData"},
        {"buffer sub-data", 299, Body().u64(2).u64(6).u32(GL_ARRAY_BUFFER).text("123456"),
         "glBufferSubData"},
        {"a program string", 4217, Body().u32(1).u32(2).u32(5).text("!!ARB"),
         "glProgramStringARB"},
        {"two renderbuffers", 4317, Body().u32(2).u32(1).u32(2), "glDeleteRenderbuffers"},
        {"two framebuffers", 4320, Body().u32(2).u32(1).u32(2), "glDeleteFramebuffers"},
        {"a texture unit's array", 291, Body().u64(0).u32(GL_TEXTURE_COORD_ARRAY).u32(0).u32(2)
                                            .u32(GL_FLOAT).u32(0).u16(0),
         "hook1:0"},
        {"shipped arrays of 1-byte elements", 300,
         Body().u32(GL_POINTS).u32(0).u32(3).u32(1).array(GL_UNSIGNED_BYTE, 3, GL_COLOR_ARRAY)
             .text("abcdefghi"),
         "glDrawArrays:0"},
        {"shipped indices", 301,
         Body().u64(0).u32(GL_POINTS).u32(0).u32(9).u32(3).u32(GL_UNSIGNED_SHORT).u32(1)
             .array(GL_UNSIGNED_SHORT, 1, GL_ELEMENT_ARRAY_ATI).u16(1).u16(2).u16(3),
         "glDrawRangeElements"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture capture("directobjects_test", {&logWarningChannel}, true);
        calls.clear();
        run(r.opcode, r.body);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], r.call);
        EXPECT_TRUE(LogCapture::lines().empty());
        calls.clear();
        runExact(instance.get(), r.opcode,
                 std::vector<uint8_t>(r.body.bytes.begin(), r.body.bytes.end() - 1));
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(warnedFirst(1, r.warning));
    }
}

// Counts whose sizes wrap in 32 bits (or pass 64 bits when multiplied
// carelessly), negative lengths, and indices wider than their array: none
// reaches the library.
TEST_F(DirectObjectsOnStubs, CountsPastTheCommandAreRefused)
{
    const std::pair<const char *, std::pair<uint32_t, Body>> rows[] = {
        {"strings beyond the lengths", {253, Body().u32(6).u32(0x7fffffff).u32(1)}},
        {"a negative string length", {253, Body().u32(6).u32(1).u32(0xffffffff).u32(0)}},
        {"vectors wrapping in 32 bits", {257, Body().u32(1).u32(0x10000001).text("0123456789abcdef")}},
        {"names wrapping in 32 bits", {4317, Body().u32(0x40000001).u32(1)}},
        {"a negative program string", {4217, Body().u32(1).u32(2).u32(0xffffffff).u32(0)}},
        {"elements whose bytes wrap in 64 bits",
         {300, Body().u32(GL_POINTS).u32(0).u32(0x40000000).u32(1)
                   .array(GL_DOUBLE, 0x80000000, GL_VERTEX_ARRAY)
                   .u64(0)}},
        {"descriptors beyond the command", {301, Body().u64(0).u32(GL_POINTS).u32(0).u32(9).u32(1)
                                                     .u32(GL_UNSIGNED_SHORT).u32(0x10000000)}},
        {"int indices in an array of bytes", {301, Body().u64(0).u32(GL_POINTS).u32(0).u32(9)
                                                       .u32(3).u32(GL_UNSIGNED_INT).u32(1)
                                                       .array(GL_UNSIGNED_BYTE, 1,
                                                              GL_ELEMENT_ARRAY_ATI)
                                                       .u32(0x030201)}},
        {"vertices of 7 values", {300, Body().u32(GL_POINTS).u32(0).u32(1).u32(1)
                                           .array(GL_FLOAT, 7, GL_VERTEX_ARRAY)
                                           .text(std::string(28, 'v'))}},
        {"texture coordinates of a unit beyond the library's",
         {300, Body().u32(GL_POINTS).u32(0).u32(1).u32(1)
                   .array(GL_FLOAT, 2, GL_TEXTURE_COORD_ARRAY, 8)
                   .text(std::string(8, 't'))}},
        {"data beyond the command", {298, Body().u64(0x100000004ull).u32(GL_ARRAY_BUFFER)
                                              .u32(GL_STATIC_DRAW).u32(0).u32(0)}},
        {"a size that wraps in 64 bits", {299, Body().u64(0).u64(~uint64_t(0) - 15)
                                                   .u32(GL_ARRAY_BUFFER)}},
    };
    for (const auto &[what, command] : rows) {
        SCOPED_TRACE(what);
        LogCapture capture("directobjects_test", {&logWarningChannel}, true);
        calls.clear();
        pointers.clear();
        run(command.first, command.second);
        EXPECT_TRUE(calls.empty()) << calls[0];
        EXPECT_TRUE(pointers.empty());
        EXPECT_EQ(LogCapture::lines().size(), 1u);
    }
}

// The edge cases of pointers: arrays follow each other unpadded, a texture
// unit other than 0 is made active only around its call, no data is passed
// when the command says so, and an offset without a buffer goes nowhere.
TEST_F(DirectObjectsOnStubs, PointersLandWhereTheCommandSays)
{
    Body twoArrays = Body().u32(GL_POINTS).u32(7).u32(10).u32(2)
                         .array(GL_FLOAT, 3, GL_VERTEX_ARRAY)
                         .array(GL_UNSIGNED_BYTE, 4, GL_COLOR_ARRAY)
                         .text(std::string(120 + 40, 'd'));
    run(300, twoArrays);
    ASSERT_EQ(pointers.size(), 2u);
    EXPECT_EQ(static_cast<const uint8_t *>(pointers[1]) - static_cast<const uint8_t *>(pointers[0]),
              120);
    EXPECT_EQ(calls, std::vector<std::string>{"glDrawArrays:0"});

    calls.clear();
    run(291, Body().u64(16).u32(GL_TEXTURE_COORD_ARRAY).u32(2).u32(2).u32(GL_FLOAT).u32(0).u32(0));
    EXPECT_EQ(calls, (std::vector<std::string>{"hook1:2", "unit:2", "glTexCoordPointer",
                                               "unit:0"}));
    ASSERT_EQ(pointers.size(), 3u);
    EXPECT_EQ(pointers[2], reinterpret_cast<const void *>(16));

    calls.clear();
    run(291, Body().u64(16).u32(GL_TEXTURE_COORD_ARRAY).u32(0).u32(2).u32(GL_FLOAT).u32(0).u32(0));
    EXPECT_EQ(calls, (std::vector<std::string>{"hook1:0", "glTexCoordPointer"}));

    calls.clear();
    run(298, Body().u64(1000).u32(GL_ARRAY_BUFFER).u32(GL_STATIC_DRAW).u32(1).u32(0));
    EXPECT_EQ(calls, std::vector<std::string>{"glBufferData:none"});

    LogCapture capture("directobjects_test", {&logWarningChannel}, true);
    bufferBinding = 0;
    calls.clear();
    run(291, Body().u64(16).u32(GL_TEXTURE_COORD_ARRAY).u32(0).u32(2).u32(GL_FLOAT).u32(0).u32(0));
    EXPECT_EQ(calls, std::vector<std::string>{"hook1:0"});
    EXPECT_TRUE(warnedFirst(1, "GLXvorn: Array pointer offset without a buffer (#291)"));
}

// Normals, indices, fog coordinates and edge flags have as many values per
// element as the library reads, whatever count the descriptor gives: the
// next array starts after them, and a command without their bytes is
// refused.
TEST_F(DirectObjectsOnStubs, ShippedArraysOfFixedKindsAreSizedAsTheLibraryReadsThem)
{
    const struct {
        GLenum kind, type;
        uint32_t elementBytes;
    } rows[] = {
        {GL_NORMAL_ARRAY, GL_FLOAT, 12},
        {GL_INDEX_ARRAY, GL_SHORT, 2},
        {GL_FOG_COORDINATE_ARRAY, GL_FLOAT, 4},
        {GL_EDGE_FLAG_ARRAY, GL_DOUBLE, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.kind);
        Body both = Body().u32(GL_POINTS).u32(0).u32(3).u32(2).array(r.type, 0, r.kind)
                        .array(GL_FLOAT, 2, GL_VERTEX_ARRAY)
                        .text(std::string(3 * r.elementBytes + 3 * 8, 'd'));
        calls.clear();
        pointers.clear();
        run(300, both);
        ASSERT_EQ(pointers.size(), 2u);
        EXPECT_EQ(static_cast<const uint8_t *>(pointers[1]) -
                      static_cast<const uint8_t *>(pointers[0]),
                  3 * r.elementBytes);
        EXPECT_EQ(calls, std::vector<std::string>{"glDrawArrays:0"});

        LogCapture capture("directobjects_test", {&logWarningChannel}, true);
        calls.clear();
        run(300, Body().u32(GL_POINTS).u32(0).u32(3).u32(1).array(r.type, 0, r.kind)
                     .text(std::string(3 * r.elementBytes - 1, 'd')));
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(warnedFirst(1, "GLXvorn: Short render command #300"));
    }
}

// Shipped arrays are given with no array buffer bound, the client's put
// back after; a texture unit's coordinates go to that unit, unit 0 active
// again after.
TEST_F(DirectObjectsOnStubs, ShippedArraysLeaveTheClientsBindingsAsTheyWere)
{
    instance->entryPoints.glGetIntegerv = [](GLenum pname, GLint *value) {
        *value = pname == GL_CLIENT_ACTIVE_TEXTURE  ? GL_TEXTURE0
                 : pname == GL_MAX_TEXTURE_COORDS   ? 4
                 : pname == GL_MAX_VERTEX_ATTRIBS   ? 0
                 : pname == GL_ARRAY_BUFFER_BINDING ? 6
                                                    : bufferBinding;
    };
    run(300, Body().u32(GL_POINTS).u32(0).u32(1).u32(1).array(GL_FLOAT, 2, GL_TEXTURE_COORD_ARRAY, 2)
                 .f32(0).f32(0));
    const std::string arrayBuffer = std::to_string(GL_ARRAY_BUFFER);
    EXPECT_EQ(binds, (std::vector<std::string>{arrayBuffer + ":0", arrayBuffer + ":6"}));
    auto given = std::find(calls.begin(), calls.end(), "glTexCoordPointer");
    ASSERT_NE(given, calls.end());
    ASSERT_NE(given, calls.begin());
    ASSERT_NE(given + 1, calls.end());
    EXPECT_EQ(given[-1], "unit:2");
    EXPECT_EQ(given[1], "unit:0");
    EXPECT_EQ(calls.back(), "glDrawArrays:0");
}

// A library that aliases generic attribute 0 with the vertex array reports
// both switched on: a draw that ships the vertices holds both; one that
// ships nothing holds neither.
TEST_F(DirectObjectsOnStubs, ShippedVerticesHoldTheAttributeAliasedWithThem)
{
    DglEntryPoints &gl = instance->entryPoints;
    gl.glIsEnabled = [](GLenum kind) -> GLboolean { return kind == GL_VERTEX_ARRAY; };
    gl.glGetVertexAttribiv = [](GLuint index, GLenum pname, GLint *value) {
        *value = index == 0 && pname == GL_VERTEX_ATTRIB_ARRAY_ENABLED;
    };
    gl.glGetIntegerv = [](GLenum pname, GLint *value) {
        *value = pname == GL_MAX_VERTEX_ATTRIBS ? 1 : 0;
    };
    LogCapture capture("directobjects_test", {&logWarningChannel}, true);
    run(300, Body().u32(GL_TRIANGLES).u32(0).u32(1).u32(1).array(GL_FLOAT, 2, GL_VERTEX_ARRAY)
                 .f32(0).f32(0));
    EXPECT_EQ(calls, std::vector<std::string>{"glDrawArrays:0"});
    EXPECT_TRUE(LogCapture::lines().empty());
    calls.clear();
    run(300, Body().u32(GL_TRIANGLES).u32(0).u32(1).u32(0));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(LogCapture::lines().size(), 1u);
}

} // namespace

// For the shadow tests, whose model headers cannot stand beside the GL
// headers: the command run on a watched stub instance whose current tag
// the GLX tag owner bound; the calls it made.
std::vector<std::string> directObjectsRunOnStub(uint32_t owner, uint32_t opcode,
                                                const std::vector<uint8_t> &body)
{
    StubInstance instance = watchedInstance();
    instance->tags[1].owner = owner;
    runExact(instance.get(), opcode, body);
    return calls;
}

// The body of the command as a frame handed to the GL thread carries it,
// its names mapped for the tag the GLX tag owner bound.
std::vector<uint8_t> directObjectsMappedOnStub(uint32_t owner, uint32_t opcode,
                                               const std::vector<uint8_t> &body)
{
    StubInstance instance = watchedInstance();
    instance->tags[1].owner = owner;
    std::vector<uint8_t> command = {uint8_t(4 + body.size()), uint8_t((4 + body.size()) >> 8),
                                    uint8_t(opcode), uint8_t(opcode >> 8)};
    command.insert(command.end(), body.begin(), body.end());
    dGLMapRenderNames(instance.get(), 1, command.data(), command.data() + command.size(), false);
    return std::vector<uint8_t>(command.begin() + 4, command.end());
}
