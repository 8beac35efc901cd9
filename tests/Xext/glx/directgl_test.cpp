// Xext/glx/directgl_test.cpp - render commands and single-request executors
// on the system's GL library in front of an Xvfb: what the library draws,
// reads back and counts for the commands as a client sends them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Xext/glx/directrender.h"
#include "Xext/glx/directsingles.h"
#include "Xext/glx/directtags.h"
#include "Xext/glx/instance.h"
#include "Xext/glx/xvfbsuite.h"
#include "support/logcapture.h"
#include "support/xvfb.h"

namespace {

constexpr int side = 64;

// A GLXRender body being written.
struct Stream {
    std::vector<uint8_t> bytes;

    Stream &command(uint16_t opcode, std::initializer_list<uint32_t> words)
    {
        uint16_t length = uint16_t(4 + 4 * words.size());
        bytes.insert(bytes.end(), {uint8_t(length), uint8_t(length >> 8), uint8_t(opcode),
                                   uint8_t(opcode >> 8)});
        for (uint32_t word : words) {
            uint8_t raw[4];
            memcpy(raw, &word, 4);
            bytes.insert(bytes.end(), raw, raw + 4);
        }
        return *this;
    }
};

uint32_t f(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return bits;
}

class DirectGl : public XvfbSuite {
protected:
    void SetUp() override
    {
        GlFeatures features;
        ASSERT_EQ(dGLOpenInstance("libGL:libGL.so.1", 68, display, 0, &instance, &features),
                  nullptr);
        int attributes[] = {GLX_RGBA, GLX_DEPTH_SIZE, 16, None};
        XVisualInfo *info = instance->entryPoints.glXChooseVisual(display, 0, attributes);
        ASSERT_NE(info, nullptr);
        uint32_t visual = uint32_t(info->visualid);
        XSetWindowAttributes set = {};
        set.colormap = XCreateColormap(display, DefaultRootWindow(display), info->visual,
                                       AllocNone);
        window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, side, side, 0,
                               info->depth, InputOutput, info->visual, CWColormap, &set);
        XFree(info);
        XSync(display, False);
        context = dGLCreateContext(instance, 0, visual, 0, nullptr, 0);
        ASSERT_NE(context, 0u);
        tag = dGLBindTag(instance, context, uint32_t(window), uint32_t(window), 0);
        ASSERT_NE(tag, 0u);
        dGLMakeCurrent(instance, tag);
        instance->entryPoints.glViewport(0, 0, side, side);
    }
    void TearDown() override
    {
        if (!instance)
            return;
        dGLDestroyContext(instance, context);
        dGLCloseInstance(instance);
        XDestroyWindow(display, window);
        XSync(display, False);
    }
    void render(const Stream &stream)
    {
        dGLRender(instance, tag, stream.bytes.data(), stream.bytes.data() + stream.bytes.size());
    }
    // A red quad over the left half of a blue window.
    void drawHalf()
    {
        Stream s;
        s.command(130, {f(0), f(0), f(1), f(1)})
            .command(127, {GL_COLOR_BUFFER_BIT})
            .command(8, {f(1), f(0), f(0)})
            .command(4, {GL_QUADS})
            .command(66, {f(-1), f(-1)})
            .command(66, {f(0), f(-1)})
            .command(66, {f(0), f(1)})
            .command(66, {f(-1), f(1)})
            .command(23, {});
        render(s);
    }

    DglInstance *instance = nullptr;
    Window window = 0;
    uint32_t context = 0, tag = 0;
};

TEST_F(DirectGl, DrawnPixelsComeBackUnderTheClientsPackState)
{
    drawHalf();
    // A pack row length of 100 pixels: the library writes rows 400 bytes
    // apart, and the buffer must hold them (ASan).
    dGLPixelStorei(instance, tag, GL_PACK_ROW_LENGTH, 100);
    dGLPixelStorei(instance, tag, GL_PACK_SKIP_ROWS, 2);
    uint32_t count = 0, elementSize = 0;
    const uint8_t *image = dGLReadPixels(instance, tag, 0, 0, side, side, GL_RGBA,
                                         GL_UNSIGNED_BYTE, 0, 0, &count, &elementSize);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(elementSize, 1u);
    EXPECT_EQ(count, 100u * 4 * (side + 2));
    const uint8_t *row = image + 2 * 400 + 10 * 400; // row 10 after the skipped two
    EXPECT_EQ(row[4 * 5 + 0], 255);                  // left: red
    EXPECT_EQ(row[4 * 5 + 2], 0);
    EXPECT_EQ(row[4 * 50 + 0], 0); // right: blue
    EXPECT_EQ(row[4 * 50 + 2], 255);

    uint32_t none = 7;
    EXPECT_EQ(dGLReadPixels(instance, tag, 0, 0, 0, side, GL_RGBA, GL_UNSIGNED_BYTE, 0, 0, &none,
                            &elementSize),
              nullptr);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(elementSize, 1u);
}

TEST_F(DirectGl, ALargeTextureComesBackAsItWasSent)
{
    // 256x256 RGBA in one GLXRenderLarge command.
    constexpr uint32_t width = 256, height = 256, bytes = width * height * 4;
    std::vector<uint8_t> command(8 + 52 + bytes);
    uint32_t head[15] = {uint32_t(command.size()), 110, 0, 0, 0, 0, 4, GL_TEXTURE_2D, 0,
                         GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE};
    memcpy(command.data(), head, sizeof head);
    for (uint32_t i = 0; i < bytes; i++)
        command[60 + i] = uint8_t(i * 7 + i / 1024);
    dGLRenderLarge(instance, tag, command.data(), uint32_t(command.size()));

    // Read back with a row length of 300 pixels.
    dGLPixelStorei(instance, tag, GL_PACK_ROW_LENGTH, 300);
    GLint w = 0, h = 0, d = 0, internalFormat = 0;
    uint32_t size = 0;
    const uint8_t *image = dGLGetTexImage(instance, tag, GL_TEXTURE_2D, 0, GL_RGBA,
                                          GL_UNSIGNED_BYTE, 0, &w, &h, &d, &internalFormat, &size);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 256);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(size, 300u * 4 * height);
    int wrong = 0;
    for (uint32_t y = 0; y < height; y++)
        wrong += memcmp(image + y * 1200, command.data() + 60 + y * 1024, 1024) != 0;
    EXPECT_EQ(wrong, 0);

    // Packed 32-bit pixels with the request's swap flag: the bytes in the
    // order they were sent; without it, the host's order.
    dGLPixelStorei(instance, tag, GL_PACK_ROW_LENGTH, 0);
    image = dGLGetTexImage(instance, tag, GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, 1,
                           &w, &h, &d, &internalFormat, &size);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(size, bytes);
    EXPECT_EQ(memcmp(image, command.data() + 60, bytes), 0);
    image = dGLGetTexImage(instance, tag, GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, 0,
                           &w, &h, &d, &internalFormat, &size);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image[0], command[60 + 3]);
}

TEST_F(DirectGl, SelectModeGivesTheHitRecordsOfTheScene)
{
    dGLSelectBuffer(instance, tag, 64);
    const uint8_t *buffer = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(dGLRenderMode(instance, tag, GL_SELECT, &buffer, &count), 0);
    EXPECT_EQ(buffer, nullptr) << "leaving GL_RENDER hands out nothing";
    Stream s;
    s.command(121, {})
        .command(125, {7})
        .command(46, {f(-0.5f), f(-0.5f), f(0.5f), f(0.5f)})
        .command(124, {})
        .command(125, {9})
        .command(46, {f(3), f(3), f(4), f(4)}); // outside the view: no hit
    render(s);
    EXPECT_EQ(dGLRenderMode(instance, tag, GL_RENDER, &buffer, &count), 1);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(count, 64u);
    uint32_t record[4];
    memcpy(record, buffer, sizeof record);
    EXPECT_EQ(record[0], 1u); // one name
    EXPECT_EQ(record[3], 7u);

    // A second buffer replaces the first (ASan sees the first freed).
    dGLSelectBuffer(instance, tag, 8);
    EXPECT_EQ(instance->selectSize, 8u);
}

TEST_F(DirectGl, ValueCountsMatchWhatTheLibraryWrites)
{
    uint32_t count = 0;
    const uint8_t *values = dGLGetIntegerv(instance, tag, GL_VIEWPORT, &count);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(count, 4u);
    int32_t viewport[4];
    memcpy(viewport, values, sizeof viewport);
    EXPECT_EQ(viewport[2], side);
    dGLGetIntegerv(instance, tag, GL_COMPRESSED_TEXTURE_FORMATS, &count);
    EXPECT_EQ(int32_t(count), dGLQueryInteger(instance, GL_NUM_COMPRESSED_TEXTURE_FORMATS));

    // A map of 4 points of 3 components: GL_COEFF is all 12 values.
    std::vector<uint8_t> map(4 + 16 + 48);
    uint32_t head[5] = {uint32_t(map.size()) | (144u << 16), GL_MAP1_VERTEX_3, f(0), f(1), 4};
    memcpy(map.data(), head, sizeof head);
    for (int i = 0; i < 12; i++) {
        uint32_t bits = f(float(i + 1));
        memcpy(map.data() + 20 + 4 * i, &bits, 4);
    }
    dGLRender(instance, tag, map.data(), map.data() + map.size());
    values = dGLGetMapfv(instance, tag, GL_MAP1_VERTEX_3, GL_COEFF, &count);
    ASSERT_EQ(count, 12u);
    float last;
    memcpy(&last, values + 44, 4);
    EXPECT_EQ(last, 12.0f);
    dGLGetMapfv(instance, tag, GL_MAP1_VERTEX_3, GL_DOMAIN, &count);
    EXPECT_EQ(count, 2u);

    LogCapture capture("directgl_test", {&logWarningChannel, &logXerrorChannel}, true);
    struct Row {
        uint32_t (*rule)(GLenum);
        GLenum pname;
        uint32_t count;
        const char *line; // the warning, if any
    };
    const Row rows[] = {
        {dGLLightValueCount, GL_SPOT_DIRECTION, 3, nullptr},
        {dGLLightValueCount, GL_SPOT_CUTOFF, 1, nullptr},
        {dGLLightValueCount, GL_SHININESS, 1, "GLXvorn: Unsupported light value SHININESS"},
        {dGLMaterialValueCount, GL_AMBIENT_AND_DIFFUSE, 4, "GLXvorn: Unsupported material"},
        {dGLMaterialValueCount, GL_COLOR_INDEXES, 3, nullptr},
        {dGLTexGenValueCount, GL_EYE_PLANE, 4, nullptr},
        {dGLTexGenValueCount, GL_SPOT_CUTOFF, 0, "GLXvorn: Unsupported tex gen"},
        {dGLTexEnvValueCount, GL_TEXTURE_ENV_COLOR, 4, nullptr},
        {dGLTexEnvValueCount, GL_TEXTURE_ENV_MODE, 1, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.pname);
        LogCapture::lines().clear();
        EXPECT_EQ(row.rule(row.pname), row.count);
        if (row.line) {
            ASSERT_EQ(LogCapture::lines().size(), 1u);
            EXPECT_NE(LogCapture::lines()[0].find(row.line), std::string::npos);
        } else {
            EXPECT_TRUE(LogCapture::lines().empty());
        }
    }

    // An error is logged as it goes to the client.
    LogCapture::lines().clear();
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_NO_ERROR));
    EXPECT_TRUE(LogCapture::lines().empty());
    instance->entryPoints.glEnable(0x7777);
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_INVALID_ENUM));
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("<= GL error INVALID_ENUM using tag"), std::string::npos);
}

TEST_F(DirectGl, BufferObjectsAreCountedAsTheyComeAndGo)
{
    int32_t before = instance->bufferCount;
    const uint8_t *names = dGLGenBuffers(instance, tag, 3);
    ASSERT_NE(names, nullptr);
    uint32_t made[3];
    memcpy(made, names, sizeof made);
    EXPECT_NE(made[0], 0u);
    EXPECT_NE(made[0], made[1]);
    EXPECT_NE(made[1], made[2]);
    EXPECT_EQ(instance->bufferCount, before + 3);
    for (uint32_t name : made) // a name is a buffer once bound
        instance->entryPoints.glBindBuffer(GL_ARRAY_BUFFER, name);
    instance->entryPoints.glBindBuffer(GL_ARRAY_BUFFER, 0);
    // The names to delete at an odd position, as inside a request.
    uint8_t request[1 + sizeof made];
    memcpy(request + 1, made, 8);
    dGLDeleteBuffers(instance, tag, 2, request + 1);
    EXPECT_EQ(instance->bufferCount, before + 1);
    EXPECT_FALSE(instance->entryPoints.glIsBuffer(made[0]));
    EXPECT_TRUE(instance->entryPoints.glIsBuffer(made[2]));
}

} // namespace
