// Xext/glx/direct/directrender_test.cpp - the render command executor on an instance
// whose entries are do-nothing stubs, with recorders for the calls a case
// looks at. The recorders of array arguments read every byte the library
// would, so a command let through too short reads past its heap copy (ASan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Proxy/xcore.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/stubinstance.h"
#include "support/logcapture.h"
#include "xhelpers/gldatatype.h"

namespace {

std::vector<std::string> calls;
std::vector<std::pair<GLenum, GLint>> stores; // glPixelStorei
std::vector<GLenum> queries;                  // glGetIntegerv
std::map<GLenum, GLint> state;                // what glPixelStorei set, glGetIntegerv answers
std::map<GLenum, GLint> atCall;               // the state when an image was last read
GLenum texParameterTarget;                    // of the last glGetTexParameteriv
struct ArrayCall {
    std::string name;
    GLint size;
    GLenum type;
    GLsizei stride;
    const void *pointer;
};
std::vector<ArrayCall> arrays;
GLint lastStride; // of the evaluator maps
volatile uint8_t sink;
const uint8_t *bodyStart; // of the command being run

int64_t offsetOf(const void *p)
{
    return static_cast<const uint8_t *>(p) - bodyStart;
}

void touch(const void *data, uint64_t bytes)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (uint64_t i = 0; i < bytes; i++)
        sink = sink + p[i];
}

void put32(std::vector<uint8_t> &body, size_t offset, uint32_t value)
{
    if (body.size() < offset + 4)
        body.resize(offset + 4);
    memcpy(body.data() + offset, &value, 4);
}

// A 2D pixel head: row length, skip rows, skip pixels, alignment.
std::vector<uint8_t> pixelHead(int32_t rowLength, int32_t skipRows, int32_t skipPixels,
                               int32_t alignment)
{
    std::vector<uint8_t> body(20);
    put32(body, 4, uint32_t(rowLength));
    put32(body, 8, uint32_t(skipRows));
    put32(body, 12, uint32_t(skipPixels));
    put32(body, 16, uint32_t(alignment));
    return body;
}

std::vector<uint8_t> texImage2D(int32_t width, int32_t height, uint32_t format, uint32_t type,
                                int32_t alignment, int32_t skipPixels, size_t dataBytes,
                                uint32_t target = GL_TEXTURE_2D)
{
    std::vector<uint8_t> body = pixelHead(0, 0, skipPixels, alignment);
    put32(body, 20, target);
    put32(body, 28, GL_RGB);
    put32(body, 32, uint32_t(width));
    put32(body, 36, uint32_t(height));
    put32(body, 44, format);
    put32(body, 48, type);
    body.resize(52 + dataBytes);
    return body;
}

class DirectRender : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        stores.clear();
        queries.clear();
        arrays.clear();
        state.clear();
        atCall.clear();
        instance = stubInstance();
        // A library with the compressed block modes, which it applies to
        // compressed images.
        strcpy(instance->features.version, "4.5");
        currentClient = &client;
        DglEntryPoints &gl = instance->entryPoints;
        gl.glBegin = [](GLenum) { calls.push_back("glBegin"); };
        gl.glEnd = [] { calls.push_back("glEnd"); };
        gl.glColor3f = [](GLfloat, GLfloat, GLfloat) { calls.push_back("glColor3f"); };
        gl.glEvalMesh1 = [](GLenum, GLint, GLint) { calls.push_back("glEvalMesh1"); };
        gl.glEvalMesh2 = [](GLenum, GLint, GLint, GLint, GLint) { calls.push_back("glEvalMesh2"); };
        gl.glCallLists = [](GLsizei n, GLenum, const void *lists) {
            touch(lists, uint64_t(n) * 4);
            calls.push_back("glCallLists");
        };
        gl.glLoadMatrixf = [](const GLfloat *m) {
            touch(m, 64);
            calls.push_back("glLoadMatrixf");
        };
        gl.glLightfv = [](GLenum, GLenum, const GLfloat *v) {
            touch(v, 12);
            calls.push_back("glLightfv");
        };
        gl.glColor4fv = [](const GLfloat *v) {
            touch(v, 16);
            calls.push_back("glColor4fv");
        };
        gl.glPrioritizeTextures = [](GLsizei n, const GLuint *names, const GLclampf *p) {
            touch(names, 4 * uint64_t(n));
            touch(p, 4 * uint64_t(n));
            calls.push_back("glPrioritizeTextures@" + std::to_string(offsetOf(names)) + "," +
                            std::to_string(offsetOf(p)));
        };
        gl.glVertexAttribs2fvNV = [](GLuint, GLsizei n, const GLfloat *v) {
            touch(v, 8 * uint64_t(n));
            calls.push_back("glVertexAttribs2fvNV");
        };
        gl.glProgramNamedParameter4fvNV = [](GLuint, GLsizei len, const GLubyte *name,
                                             const GLfloat *v) {
            touch(name, uint64_t(len));
            touch(v, 16);
            calls.push_back("glProgramNamedParameter4fvNV");
        };
        gl.glMap1f = [](GLenum, GLfloat, GLfloat, GLint stride, GLint order, const GLfloat *p) {
            lastStride = stride;
            touch(p, 4 * uint64_t(stride) * uint64_t(order));
            calls.push_back("glMap1f");
        };
        gl.glMap2d = [](GLenum, GLdouble, GLdouble, GLint ustride, GLint uorder, GLdouble,
                        GLdouble, GLint vstride, GLint vorder, const GLdouble *p) {
            lastStride = ustride;
            touch(p, 8 * uint64_t(vstride) * uint64_t(uorder) * uint64_t(vorder));
            calls.push_back("glMap2d:" + std::to_string(vstride));
        };
        gl.glPixelStorei = [](GLenum pname, GLint value) {
            stores.push_back({pname, value});
            state[pname] = value;
        };
        gl.glGetIntegerv = [](GLenum pname, GLint *value) {
            queries.push_back(pname);
            *value = state.count(pname) ? state[pname] : 0;
        };
        gl.glGetTexParameteriv = [](GLenum target, GLenum, GLint *value) {
            texParameterTarget = target;
            *value = 0;
        };
        gl.glTexImage2D = [](GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum,
                             const void *pixels) {
            atCall = state;
            calls.push_back(pixels ? "glTexImage2D" : "glTexImage2D:null");
        };
        gl.glTexImage3D = [](GLenum, GLint, GLint, GLsizei, GLsizei, GLsizei, GLint, GLenum,
                             GLenum, const void *) { calls.push_back("glTexImage3D"); };
        gl.glTexSubImage3D = [](GLenum, GLint, GLint, GLint, GLint, GLsizei width, GLsizei,
                                GLsizei, GLenum, GLenum, const void *pixels) {
            atCall = state;
            touch(pixels, uint64_t(width));
            calls.push_back("glTexSubImage3D@" +
                            std::to_string(static_cast<const uint8_t *>(pixels) - bodyStart));
        };
        gl.glDrawArrays = [](GLenum, GLint, GLsizei n) {
            for (const ArrayCall &array : arrays)
                if (n > 0)
                    touch(array.pointer, uint64_t(array.stride) * uint64_t(n - 1) +
                                             uint64_t(array.size) * gltypeSize(array.type));
            calls.push_back("glDrawArrays");
        };
        gl.glEnableClientState = [](GLenum kind) {
            calls.push_back(std::string("on:") + (kind == GL_VERTEX_ARRAY ? "vertex" : "color"));
        };
        gl.glDisableClientState = [](GLenum kind) {
            calls.push_back(std::string("off:") + (kind == GL_VERTEX_ARRAY ? "vertex" : "color"));
        };
        gl.glVertexPointer = [](GLint size, GLenum type, GLsizei stride, const void *pointer) {
            arrays.push_back({"vertex", size, type, stride, pointer});
        };
        gl.glColorPointer = [](GLint size, GLenum type, GLsizei stride, const void *pointer) {
            arrays.push_back({"color", size, type, stride, pointer});
        };
    }
    void TearDown() override
    {
        currentClient = nullptr;
    }
    // The command in a heap block of exactly its size.
    void run(uint32_t opcode, const std::vector<uint8_t> &body)
    {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[body.size() ? body.size() : 1]);
        memcpy(copy.get(), body.data(), body.size());
        bodyStart = copy.get();
        dGLRenderCommand(instance.get(), opcode, copy.get(), uint32_t(body.size()));
    }
    // A GLXRender body of the commands given (opcode, body).
    void render(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &commands,
                size_t trailing = 0)
    {
        std::vector<uint8_t> stream;
        for (const auto &[opcode, body] : commands) {
            uint16_t length = uint16_t(4 + body.size());
            stream.insert(stream.end(), {uint8_t(length), uint8_t(length >> 8), uint8_t(opcode),
                                         uint8_t(opcode >> 8)});
            stream.insert(stream.end(), body.begin(), body.end());
        }
        stream.resize(stream.size() + trailing, 0);
        std::unique_ptr<uint8_t[]> copy(new uint8_t[stream.size() + 1]);
        memcpy(copy.get(), stream.data(), stream.size());
        dGLRender(instance.get(), 1, copy.get(), copy.get() + stream.size());
    }
    // The value in force when the library last read an image.
    GLint stored(GLenum pname) { return atCall.count(pname) ? atCall[pname] : -1; }

    ProxyClient client{};
    std::unique_ptr<DglInstance> instance;
};

// Each command sized exactly for what the library reads runs; the same
// command one byte short (or with a count that only wraps in 32 bits) is
// skipped with a warning.
TEST_F(DirectRender, EveryCommandIsCheckedAgainstItsLength)
{
    struct Case {
        const char *what;
        uint32_t opcode;
        std::vector<uint8_t> body;
        const char *call;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b;
        put32(b, 0, 3), put32(b, 4, GL_UNSIGNED_INT), b.resize(8 + 12);
        cases.push_back({"three list names", 2, b, "glCallLists"});
    }
    cases.push_back({"a matrix", 177, std::vector<uint8_t>(64), "glLoadMatrixf"});
    {
        std::vector<uint8_t> b;
        put32(b, 0, GL_LIGHT0), put32(b, 4, GL_SPOT_DIRECTION), b.resize(8 + 12);
        cases.push_back({"three values of a pname", 87, b, "glLightfv"});
    }
    {
        std::vector<uint8_t> b;
        put32(b, 0, 2), b.resize(4 + 8 + 8);
        cases.push_back({"names, then priorities", 4118, b, "glPrioritizeTextures@4,12"});
    }
    {
        std::vector<uint8_t> b;
        put32(b, 0, 1), put32(b, 4, 3), b.resize(8 + 24);
        cases.push_back({"three attributes", 4207, b, "glVertexAttribs2fvNV"});
    }
    {
        std::vector<uint8_t> b;
        put32(b, 0, 1), put32(b, 4, 5), b.resize(8 + 5 + 16);
        cases.push_back({"values behind a name", 4218, b, "glProgramNamedParameter4fvNV"});
    }
    {
        std::vector<uint8_t> b;
        put32(b, 0, GL_MAP1_VERTEX_3), put32(b, 12, 4), b.resize(16 + 48);
        cases.push_back({"control points", 144, b, "glMap1f"});
    }
    // RGB bytes, 3 by 2: rows of 9 bytes aligned to 12, and one skipped pixel.
    cases.push_back({"an image", 110,
                     texImage2D(3, 2, GL_RGB, GL_UNSIGNED_BYTE, 4, 1, 24 + 3), "glTexImage2D"});
    cases.push_back({"a scalar", 8, std::vector<uint8_t>(12), "glColor3f"});
    cases.push_back({"four floats", 16, std::vector<uint8_t>(16), "glColor4fv"});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture("directrender_test", {&logWarningChannel}, true);
        calls.clear();
        run(c.opcode, c.body);
        EXPECT_EQ(calls, std::vector<std::string>{c.call});
        EXPECT_TRUE(LogCapture::lines().empty());
        calls.clear();
        run(c.opcode, std::vector<uint8_t>(c.body.begin(), c.body.end() - 1));
        EXPECT_TRUE(calls.empty());
        ASSERT_EQ(LogCapture::lines().size(), 1u);
        EXPECT_NE(LogCapture::lines()[0].find("GLXvorn: Short render command #" +
                                              std::to_string(c.opcode)),
                  std::string::npos);
    }

    // Counts whose byte sizes wrap in 32 bits.
    std::vector<uint8_t> lists;
    put32(lists, 0, 0x40000000), put32(lists, 4, GL_UNSIGNED_INT), lists.resize(16);
    std::vector<uint8_t> attributes;
    put32(attributes, 0, 1), put32(attributes, 4, 0x20000001), attributes.resize(16);
    calls.clear();
    run(2, lists);
    run(4207, attributes);
    EXPECT_TRUE(calls.empty());

    // A count or an index the library would walk past its attributes with.
    for (auto [index, count] : {std::pair<uint32_t, int32_t>{1, -1}, {16, 1}, {0xE4475F5F, 1}}) {
        std::vector<uint8_t> b;
        put32(b, 0, index), put32(b, 4, uint32_t(count)), b.resize(8 + 8);
        calls.clear();
        run(4207, b);
        EXPECT_TRUE(calls.empty()) << index << " " << count;
    }
}

// The library evaluates a mesh point by point on the one thread: a mesh
// within the bound runs, one past it (or one whose range only wraps in 32
// bits) is refused.
TEST_F(DirectRender, MeshesPastTheBoundAreNotEvaluated)
{
    struct Case {
        uint32_t opcode;
        std::vector<int32_t> words;
        const char *call;
    } cases[] = {
        {155, {GL_POINT, 0, 4000}, "glEvalMesh1"},
        {155, {GL_POINT, INT32_MIN, INT32_MAX}, nullptr},
        {157, {GL_FILL, 0, 1000, 0, 4000}, "glEvalMesh2"},
        {157, {GL_FILL, 0, 4096, 0, 4096}, nullptr},
        {157, {GL_FILL, INT32_MAX, -5, 0, 2}, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> body;
        for (size_t i = 0; i < c.words.size(); i++)
            put32(body, 4 * i, uint32_t(c.words[i]));
        LogCapture capture("directrender_test", {&logWarningChannel}, true);
        calls.clear();
        run(c.opcode, body);
        if (c.call) {
            EXPECT_EQ(calls, std::vector<std::string>{c.call});
        } else {
            EXPECT_TRUE(calls.empty()) << c.words[1] << ".." << c.words[2];
            EXPECT_EQ(LogCapture::lines().size(), 1u);
        }
    }
}

TEST_F(DirectRender, PixelHeadsAreAppliedAndRefusedWhenTheLibraryWouldNotTakeThem)
{
    std::vector<uint8_t> image = texImage2D(3, 2, GL_RGB, GL_UNSIGNED_BYTE, 4, 0, 24);
    put32(image, 4, 100); // row length: the image is then 100 pixels wide in memory
    image.resize(52 + 300 * 2);
    // The client's own modes: none of them reaches the read, all come back.
    const std::map<GLenum, GLint> client = {
        {GL_UNPACK_ROW_LENGTH, 7},       {GL_UNPACK_SKIP_PIXELS, 1 << 28},
        {GL_UNPACK_SKIP_ROWS, 3},        {GL_UNPACK_IMAGE_HEIGHT, 5},
        {GL_UNPACK_SKIP_IMAGES, 2},      {GL_UNPACK_ALIGNMENT, 8},
        {GL_UNPACK_SWAP_BYTES, 1},       {GL_UNPACK_COMPRESSED_BLOCK_WIDTH, 4},
        {GL_UNPACK_COMPRESSED_BLOCK_SIZE, 16},
    };
    state = client;
    run(110, image);
    EXPECT_EQ(calls, std::vector<std::string>{"glTexImage2D"});
    EXPECT_EQ(stored(GL_UNPACK_ROW_LENGTH), 100);
    EXPECT_EQ(stored(GL_UNPACK_ALIGNMENT), 4);
    for (GLenum pname : {GL_UNPACK_SKIP_PIXELS, GL_UNPACK_SKIP_ROWS, GL_UNPACK_IMAGE_HEIGHT,
                         GL_UNPACK_SKIP_IMAGES, GL_UNPACK_SWAP_BYTES,
                         GL_UNPACK_COMPRESSED_BLOCK_WIDTH, GL_UNPACK_COMPRESSED_BLOCK_SIZE})
        EXPECT_EQ(stored(pname), 0) << gltypeEnumName(pname);
    for (const auto &[pname, value] : client)
        EXPECT_EQ(state[pname], value) << gltypeEnumName(pname);

    // Alignments the library refuses would leave it on another one.
    for (int32_t alignment : {0, 3, -4, 16}) {
        SCOPED_TRACE(alignment);
        LogCapture capture("directrender_test", {&logWarningChannel}, true);
        calls.clear();
        stores.clear();
        run(110, texImage2D(3, 2, GL_RGB, GL_UNSIGNED_BYTE, alignment, 0, 64));
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(stores.empty());
        EXPECT_EQ(LogCapture::lines().size(), 1u);
    }

    // An image whose size is unknown is never handed over; one without
    // any data is a texture made without pixels.
    calls.clear();
    run(110, texImage2D(3, 2, GL_RGB, GL_HALF_FLOAT, 4, 0, 64));
    EXPECT_TRUE(calls.empty());
    run(110, texImage2D(3, 2, GL_RGB, GL_UNSIGNED_BYTE, 4, 0, 0));
    EXPECT_EQ(calls, std::vector<std::string>{"glTexImage2D:null"});
}

TEST_F(DirectRender, ThreeDimensionalImagesUseImageHeightAndSkipImages)
{
    // 2 by 2 by 2 luminance bytes, alignment 1, image height 3, one skipped
    // image: 2 * 3 * (2 + 1) = 18 bytes.
    auto subImage = [](size_t data) {
        std::vector<uint8_t> b(88);
        put32(b, 8, 3);   // image height
        put32(b, 20, 1);  // skip images
        put32(b, 32, 1);  // alignment
        put32(b, 36, GL_TEXTURE_3D);
        put32(b, 60, 2), put32(b, 64, 2), put32(b, 68, 2);
        put32(b, 76, GL_LUMINANCE), put32(b, 80, GL_UNSIGNED_BYTE);
        b.resize(88 + data);
        return b;
    };
    run(4115, subImage(17));
    EXPECT_TRUE(calls.empty());
    run(4115, subImage(18));
    // The data follows the GLX encoding's 52-byte head behind the pixel head.
    EXPECT_EQ(calls, std::vector<std::string>{"glTexSubImage3D@88"});
    EXPECT_EQ(stored(GL_UNPACK_IMAGE_HEIGHT), 3);
    EXPECT_EQ(stored(GL_UNPACK_SKIP_IMAGES), 1);
    // The texture reports its 3D binding.
    EXPECT_NE(std::find(queries.begin(), queries.end(), GL_TEXTURE_BINDING_3D), queries.end());
}

TEST_F(DirectRender, TheLoopStopsAtWhatDoesNotFitAndReportsTheRest)
{
    LogCapture capture("directrender_test", {&logWarningChannel}, true);
    std::vector<uint8_t> color(12);
    render({{8, color}, {8, color}}, 3);
    EXPECT_EQ(calls, (std::vector<std::string>{"glColor3f", "glColor3f"}));
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("GLXvorn: 3 bytes undecoded in GLXRender"),
              std::string::npos);

    // A length of 0 ends the loop: the 8 bytes from there are reported.
    calls.clear();
    LogCapture::lines().clear();
    render({{8, color}}, 8);
    EXPECT_EQ(calls, std::vector<std::string>{"glColor3f"});
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("8 bytes undecoded"), std::string::npos);

    // Opcodes without an executor are logged and skipped.
    calls.clear();
    LogCapture::lines().clear();
    render({{140, {}}, {234, {}}, {8, color}});
    EXPECT_EQ(calls, std::vector<std::string>{"glColor3f"});
    ASSERT_EQ(LogCapture::lines().size(), 2u);
    EXPECT_NE(LogCapture::lines()[0].find("Unsupported render command #140"), std::string::npos);

    // A large command longer than its payload runs nothing.
    calls.clear();
    LogCapture::lines().clear();
    std::vector<uint8_t> large(8 + 12);
    put32(large, 0, 24), put32(large, 4, 8);
    dGLRenderLarge(instance.get(), 1, large.data(), uint32_t(large.size()));
    EXPECT_TRUE(calls.empty());
    put32(large, 0, 16); // shorter: runs on what it claims
    large.resize(20);
    dGLRenderLarge(instance.get(), 1, large.data(), uint32_t(large.size()));
    EXPECT_TRUE(calls.empty()); // 8 bytes of body are short of glColor3f's 12
    put32(large, 0, 20);
    dGLRenderLarge(instance.get(), 1, large.data(), uint32_t(large.size()));
    EXPECT_EQ(calls, std::vector<std::string>{"glColor3f"});
}

TEST_F(DirectRender, BeginAndEndAreTrackedAcrossRequests)
{
    LogCapture capture("directrender_test", {&logXhintChannel}, true);
    std::vector<uint8_t> mode(4);
    render({{4, mode}});
    EXPECT_EQ(dGLLane(instance.get()).inBeginEnd, 1);
    render({{4, mode}, {23, {}}});
    EXPECT_EQ(dGLLane(instance.get()).inBeginEnd, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"glBegin", "glBegin", "glEnd"}));
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("glBegin without previous glEnd"), std::string::npos);
}

TEST_F(DirectRender, DrawArraysInterleavesAndSwitchesTheArraysOffAgain)
{
    LogCapture capture("directrender_test", {&logWarningChannel}, true);
    // Three vertices: 3 floats (12 bytes) then 4 unsigned bytes (4), and a
    // weight component of 1 float that is skipped but keeps its room.
    std::vector<uint8_t> b;
    put32(b, 0, 3), put32(b, 4, 3), put32(b, 8, GL_TRIANGLES);
    put32(b, 12, GL_FLOAT), put32(b, 16, 3), put32(b, 20, GL_VERTEX_ARRAY);
    put32(b, 24, GL_UNSIGNED_BYTE), put32(b, 28, 4), put32(b, 32, GL_COLOR_ARRAY);
    put32(b, 36, GL_FLOAT), put32(b, 40, 1), put32(b, 44, GL_WEIGHT_ARRAY_ARB);
    b.resize(48 + 3 * 20);
    run(193, b);
    EXPECT_EQ(calls, (std::vector<std::string>{"on:vertex", "on:color", "glDrawArrays",
                                               "off:color", "off:vertex"}));
    ASSERT_EQ(arrays.size(), 2u);
    EXPECT_EQ(arrays[0].stride, 20);
    EXPECT_EQ(arrays[1].stride, 20);
    EXPECT_EQ(static_cast<const uint8_t *>(arrays[1].pointer) -
                  static_cast<const uint8_t *>(arrays[0].pointer),
              12);
    for (uint8_t on : dGLLane(instance.get()).clientArrayOn)
        EXPECT_EQ(on, 0);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("Unsupported component"), std::string::npos);

    // One vertex short; then a vertex size the library refuses, which would
    // leave the array on a pointer that is not this command's.
    calls.clear();
    run(193, std::vector<uint8_t>(b.begin(), b.end() - 1));
    put32(b, 16, 5);
    run(193, b);
    EXPECT_TRUE(calls.empty());
}

TEST_F(DirectRender, MapsPassTheStrideOfTheirTarget)
{
    std::vector<uint8_t> b;
    put32(b, 0, GL_MAP1_TEXTURE_COORD_2), put32(b, 12, 3), b.resize(16 + 3 * 8);
    run(144, b);
    EXPECT_EQ(lastStride, 2);

    std::vector<uint8_t> d(44);
    put32(d, 32, GL_MAP2_VERTEX_3), put32(d, 36, 2), put32(d, 40, 4);
    d.resize(44 + 3 * 2 * 4 * 8);
    run(145, d);
    EXPECT_EQ(calls.back(), "glMap2d:3");
    EXPECT_EQ(lastStride, 12);
}

// The 1-D compressed images carry the 2-D head (x11proto's GL/glxproto.h):
// a height, and for the sub-image a y offset, that the library never sees.
TEST_F(DirectRender, OneDimensionalCompressedImagesSkipTheTwoDimensionalPadding)
{
    static std::vector<int64_t> args;
    DglEntryPoints &gl = instance->entryPoints;
    gl.glCompressedTexImage1DARB = [](GLenum target, GLint level, GLenum internal,
                                      GLsizei width, GLint border, GLsizei size,
                                      const void *data) {
        touch(data, uint64_t(size));
        args = {target, level, internal, width, border, size,
                static_cast<const uint8_t *>(data) - bodyStart};
    };
    gl.glCompressedTexSubImage1DARB = [](GLenum target, GLint level, GLint x, GLsizei width,
                                         GLenum format, GLsizei size, const void *data) {
        touch(data, uint64_t(size));
        args = {target, level, x, width, format, size,
                static_cast<const uint8_t *>(data) - bodyStart};
    };
    std::vector<uint8_t> image; // target level internal width (height) border size
    for (uint32_t v : {uint32_t(GL_TEXTURE_1D), 2u, 0x8225u, 16u, 1u, 0u, 8u})
        put32(image, image.size(), v);
    image.resize(28 + 8);
    run(214, image);
    EXPECT_EQ(args, (std::vector<int64_t>{GL_TEXTURE_1D, 2, 0x8225, 16, 0, 8, 28}));

    std::vector<uint8_t> sub; // target level x (y) width (height) format size
    for (uint32_t v : {uint32_t(GL_TEXTURE_1D), 1u, 4u, 0u, 12u, 1u, 0x8225u, 6u})
        put32(sub, sub.size(), v);
    sub.resize(32 + 8);
    run(217, sub);
    EXPECT_EQ(args, (std::vector<int64_t>{GL_TEXTURE_1D, 1, 4, 12, 0x8225, 6, 32}));

    args.clear();
    run(217, std::vector<uint8_t>(sub.begin(), sub.begin() + 32 + 5));
    EXPECT_TRUE(args.empty());
}

// The library reads a compressed image under the client's unpack modes when
// it has the block modes; the command brings none, so it is read under none:
// exactly its image size, from right behind the size field, never past the
// command. Every other field is larger than the size, so a size read from
// the wrong place shows.
TEST_F(DirectRender, CompressedImagesAreReadUnderNoUnpackModesAndSizedByTheirOwnField)
{
    static std::string seen;
    static auto noted = [](const char *name, GLsizei size, const void *data) {
        atCall = state;
        touch(data, uint64_t(size));
        seen = std::string(name) + ":" + std::to_string(size) + "@" +
               std::to_string(offsetOf(data));
    };
    DglEntryPoints &gl = instance->entryPoints;
    gl.glCompressedTexImage1DARB = [](GLenum, GLint, GLenum, GLsizei, GLint, GLsizei size,
                                      const void *data) { noted("1D", size, data); };
    gl.glCompressedTexImage2DARB = [](GLenum, GLint, GLenum, GLsizei, GLsizei, GLint,
                                      GLsizei size, const void *data) { noted("2D", size, data); };
    gl.glCompressedTexImage3DARB = [](GLenum, GLint, GLenum, GLsizei, GLsizei, GLsizei, GLint,
                                      GLsizei size, const void *data) { noted("3D", size, data); };
    gl.glCompressedTexSubImage1DARB = [](GLenum, GLint, GLint, GLsizei, GLenum, GLsizei size,
                                         const void *data) { noted("sub1D", size, data); };
    gl.glCompressedTexSubImage2DARB = [](GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum,
                                         GLsizei size,
                                         const void *data) { noted("sub2D", size, data); };
    gl.glCompressedTexSubImage3DARB = [](GLenum, GLint, GLint, GLint, GLint, GLsizei, GLsizei,
                                         GLsizei, GLenum, GLsizei size,
                                         const void *data) { noted("sub3D", size, data); };
    struct Case {
        uint32_t opcode;
        uint32_t sizeAt; // the image size; the image follows it
        const char *call;
    };
    const Case cases[] = {
        {214, 24, "1D:8@28"},    {215, 24, "2D:8@28"},    {216, 28, "3D:8@32"},
        {217, 28, "sub1D:8@32"}, {218, 28, "sub2D:8@32"}, {219, 36, "sub3D:8@40"},
    };
    const std::map<GLenum, GLint> client = {
        {GL_UNPACK_SKIP_PIXELS, 268435456},         {GL_UNPACK_ROW_LENGTH, 64},
        {GL_UNPACK_SKIP_ROWS, 3},                   {GL_UNPACK_IMAGE_HEIGHT, 5},
        {GL_UNPACK_SKIP_IMAGES, 2},                 {GL_UNPACK_ALIGNMENT, 4},
        {GL_UNPACK_COMPRESSED_BLOCK_WIDTH, 4},      {GL_UNPACK_COMPRESSED_BLOCK_HEIGHT, 4},
        {GL_UNPACK_COMPRESSED_BLOCK_DEPTH, 1},      {GL_UNPACK_COMPRESSED_BLOCK_SIZE, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcode);
        std::vector<uint8_t> body;
        for (uint32_t at = 0; at < c.sizeAt; at += 4)
            put32(body, at, at == 0 ? uint32_t(GL_TEXTURE_2D) : 64 + at);
        put32(body, c.sizeAt, 8);
        body.resize(c.sizeAt + 4 + 8);
        state = client;
        atCall.clear();
        seen.clear();
        run(c.opcode, body);
        EXPECT_EQ(seen, c.call);
        for (const auto &[pname, value] : client) {
            EXPECT_EQ(stored(pname), pname == GL_UNPACK_ALIGNMENT ? 1 : 0) << gltypeEnumName(pname);
            EXPECT_EQ(state[pname], value) << gltypeEnumName(pname);
        }
        seen.clear();
        run(c.opcode, std::vector<uint8_t>(body.begin(), body.end() - 1));
        EXPECT_EQ(seen, "");
    }
}

// Vectors whose length the pname decides hold what the library reads for
// that pname: an exact one runs, one a byte short is refused.
TEST_F(DirectRender, PnameVectorsHoldWhatTheLibraryReads)
{
    struct Case {
        uint32_t opcode;
        uint32_t pnameAt;
        uint32_t pname;
        uint32_t values, valueBytes;
    };
    constexpr uint32_t unknown = 0x1234;
    const Case cases[] = {
        {106, 4, GL_TEXTURE_SWIZZLE_RGBA, 4, 4},     {108, 4, GL_TEXTURE_SWIZZLE_RGBA, 4, 4},
        {106, 4, GL_TEXTURE_BORDER_COLOR, 4, 4},     {108, 4, GL_TEXTURE_MIN_FILTER, 1, 4},
        {116, 4, GL_OBJECT_PLANE, 4, 8},             {116, 4, unknown, 4, 8},
        {118, 4, GL_TEXTURE_GEN_MODE, 1, 4},         {120, 4, unknown, 4, 4},
        {112, 4, GL_TEXTURE_ENV_COLOR, 4, 4},        {114, 4, GL_TEXTURE_ENV_MODE, 1, 4},
        {87, 4, GL_POSITION, 4, 4},                  {89, 4, GL_SPOT_DIRECTION, 3, 4},
        {97, 4, GL_COLOR_INDEXES, 3, 4},             {99, 4, GL_AMBIENT_AND_DIFFUSE, 4, 4},
        {81, 0, GL_FOG_COLOR, 4, 4},                 {83, 0, GL_FOG_DENSITY, 1, 4},
        {91, 0, GL_LIGHT_MODEL_AMBIENT, 4, 4},       {2066, 0, GL_POINT_DISTANCE_ATTENUATION, 3, 4},
        {2054, 4, GL_COLOR_TABLE_BIAS, 4, 4},        {2055, 4, GL_COLOR_TABLE, 4, 4},
        {4104, 4, GL_CONVOLUTION_FILTER_SCALE, 4, 4}, {4106, 4, GL_CONVOLUTION_BORDER_MODE, 1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.opcode << " " << gltypeEnumName(c.pname));
        std::vector<uint8_t> body;
        put32(body, 0, GL_TEXTURE_2D);
        put32(body, c.pnameAt, c.pname);
        body.resize(c.pnameAt + 4 + c.values * c.valueBytes);
        LogCapture capture("directrender_test", {&logWarningChannel}, true);
        run(c.opcode, body);
        EXPECT_TRUE(LogCapture::lines().empty());
        run(c.opcode, std::vector<uint8_t>(body.begin(), body.end() - 1));
        ASSERT_EQ(LogCapture::lines().size(), 1u);
        EXPECT_NE(LogCapture::lines()[0].find("Short render command"), std::string::npos);
    }
}

// A texture image reports the binding of its target; a cube face is the
// cube map's.
TEST_F(DirectRender, AnImageReportsTheBindingOfItsTexture)
{
    struct Case {
        uint32_t target, binding, texture;
    };
    const Case cases[] = {
        {GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D, GL_TEXTURE_2D},
        {GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_BINDING_CUBE_MAP, GL_TEXTURE_CUBE_MAP},
        {GL_TEXTURE_CUBE_MAP_NEGATIVE_Z, GL_TEXTURE_BINDING_CUBE_MAP, GL_TEXTURE_CUBE_MAP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(gltypeEnumName(c.target));
        queries.clear();
        texParameterTarget = 0;
        run(110, texImage2D(2, 2, GL_RGBA, GL_UNSIGNED_BYTE, 4, 0, 16, c.target));
        EXPECT_NE(std::find(queries.begin(), queries.end(), c.binding), queries.end());
        EXPECT_EQ(texParameterTarget, c.texture);
    }
}

TEST(DirectImageSize, SizesByFormatTypeAlignmentAndRowLength)
{
    LogCapture capture("directrender_test", {&logProblemChannel}, true);
    struct Row {
        uint32_t format, type, target;
        int32_t width, height, depth, imageHeight, rowLength, skipImages, skipRows, alignment;
        uint32_t size;
    };
    const Row rows[] = {
        {GL_RGB, GL_UNSIGNED_BYTE, 0, 3, 2, 1, 0, 0, 0, 0, 4, 24},
        {GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 0, 3, 2, 1, 0, 0, 0, 0, 4, 16},
        {GL_RGB, GL_UNSIGNED_BYTE, GL_PROXY_TEXTURE_2D, 3, 2, 1, 0, 0, 0, 0, 4, 0},
        {GL_COLOR_INDEX, GL_BITMAP, 0, 9, 2, 1, 0, 0, 0, 0, 1, 4},
        {GL_COLOR_INDEX, GL_BITMAP, 0, 9, 2, 1, 0, 0, 0, 1, 4, 12},
        {GL_RGBA, GL_FLOAT, 0, 2, 2, 1, 0, 5, 0, 1, 8, 5 * 16 * 3},
        {GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, 2, 2, 2, 3, 0, 1, 0, 1, 2 * 3 * 3},
        {GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, 0, 3, 1, 1, 0, 0, 0, 0, 8, 16},
        {GL_RGBA, GL_UNSIGNED_BYTE, 0, 0, 2, 1, 0, 0, 0, 0, 4, 0},
        // Rows shorter than the width overlap; the last reaches the width.
        {GL_RGBA, GL_UNSIGNED_BYTE, 0, 4, 3, 1, 0, 2, 0, 0, 4, 2 * 8 + 16},
        {GL_RGBA, GL_UNSIGNED_BYTE, 0, 4, 3, 1, 0, 2, 0, 1, 4, 3 * 8 + 16},
        {GL_COLOR_INDEX, GL_BITMAP, 0, 32, 2, 1, 0, 8, 0, 0, 1, 1 + 4},
        // Images lower than the height overlap the same way.
        {GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, 4, 3, 2, 1, 0, 0, 0, 1, 1 * 4 + 2 * 4 + 4},
        {GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, 4, 3, 2, 1, 0, 1, 0, 1, 2 * 4 + 2 * 4 + 4},
        // Alignments 1, 2 and 8 over a row of 5 shorts (10 bytes).
        {GL_LUMINANCE, GL_SHORT, 0, 5, 2, 1, 0, 0, 0, 0, 1, 20},
        {GL_LUMINANCE, GL_SHORT, 0, 5, 2, 1, 0, 0, 0, 0, 2, 20},
        {GL_LUMINANCE, GL_SHORT, 0, 5, 2, 1, 0, 0, 0, 0, 8, 32},
        {GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 0, 3, 1, 1, 0, 0, 0, 0, 4, 8},
        {GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 0, 3, 3, 1, 0, 0, 0, 0, 8, 3 * 16},
        {GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 0, 3, 1, 1, 0, 0, 0, 0, 1, 6},
        {GL_RGBA, GL_UNSIGNED_BYTE, GL_PROXY_TEXTURE_CUBE_MAP, 3, 2, 1, 0, 0, 0, 0, 4, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << gltypeEnumName(r.format) << " " << r.width);
        EXPECT_EQ(dGLImageSize(r.format, r.type, r.target, r.width, r.height, r.depth,
                               r.imageHeight, r.rowLength, r.skipImages, r.skipRows,
                               r.alignment),
                  r.size);
    }
    EXPECT_TRUE(LogCapture::lines().empty());

    // What cannot be sized: "UNE" and 0.
    const Row bad[] = {
        {GL_RGB, GL_UNSIGNED_BYTE, 0, 3, 2, 1, 0, 0, 0, 0, 0, 0},
        {GL_RGB, GL_UNSIGNED_BYTE, 0, 3, 2, 1, 0, 0, 0, 0, 3, 0},
        {GL_RGB, GL_UNSIGNED_BYTE, 0, -1, 2, 1, 0, 0, 0, 0, 4, 0},
        {GL_RGB, GL_BITMAP, 0, 8, 2, 1, 0, 0, 0, 0, 4, 0},
        {GL_RGB, GL_DOUBLE, 0, 8, 2, 1, 0, 0, 0, 0, 4, 0},
        {GL_RGBA, GL_FLOAT, 0, 0x7fffffff, 0x7fffffff, 1, 0, 0, 0, 0, 4, 0},
        // Rows of 2^32 + 2^16 bytes times 2^32 - 2^16 + 1 rows: 2^16 in 64
        // bits, far beyond 32 bits really.
        {GL_RGBA, GL_UNSIGNED_BYTE, 0, 0x40004000, 0x7fffffff, 1, 0, 0, 0, 0x7fff0002, 4,
         0},
    };
    for (const Row &r : bad)
        EXPECT_EQ(dGLImageSize(r.format, r.type, r.target, r.width, r.height, r.depth,
                               r.imageHeight, r.rowLength, r.skipImages, r.skipRows,
                               r.alignment),
                  0u);
    EXPECT_EQ(LogCapture::lines().size(), std::size(bad));
}

} // namespace
