// Xext/glx/direct/directgl_test.cpp - render commands and single-request executors
// on the system's GL library in front of an Xvfb: what the library draws,
// reads back and counts for the commands as a client sends them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Xext/glx/direct/directqueries.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/direct/renderbody.h"
#include "Xext/glx/glwindowsuite.h"
#include "support/logcapture.h"
#include "support/xvfb.h"
#include "xhelpers/gldatatype.h"

namespace {


using Stream = RenderBody;

uint32_t f(float value)
{
    return floatBits(value);
}

class DirectGl : public GlWindowSuite {
protected:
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
};

TEST_F(DirectGl, DrawnPixelsComeBackUnderTheClientsPackState)
{
    drawHalf();
    // A pack row length of 100 pixels: the library writes rows 400 bytes
    // apart, and the buffer must hold them (ASan).
    dGLPixelStorei(instance, tag, GL_PACK_ROW_LENGTH, 100);
    dGLPixelStorei(instance, tag, GL_PACK_SKIP_ROWS, 2);
    uint32_t count = 0, elementSize = 0;
    const uint8_t *image = dGLReadPixels(instance, tag, 0, 0, side, side, GL_RGBA, GL_UNSIGNED_BYTE,
                                         0, 0, &count, &elementSize);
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

TEST_F(DirectGl, ReadPixelsFitsAndZeroesUnderEveryPackState)
{
    drawHalf();
    constexpr uint32_t none = UINT32_MAX;
    struct Row {
        const char *what;
        GLenum format, type;
        int32_t width, rowLength, skipRows, skipPixels, alignment;
        uint32_t bytes;  // what the library may write, all of it sent
        uint32_t zeroAt; // a skipped or padding byte
        uint32_t redAt;  // a byte of red of pixel 5 of the last row
        uint8_t red;
        uint32_t elementSize;
    };
    const Row rows[] = {
        // Rows shorter than the width overlap: the last one still reaches
        // 64 pixels of 16 bytes past its start.
        {"short rows", GL_RGBA, GL_FLOAT, side, 32, 0, 0, 4, 63 * 512 + 1024, none,
         63 * 512 + 5 * 16 + 3, 0x3f, 4},
        {"skips", GL_RGBA, GL_UNSIGNED_BYTE, side, 0, 2, 3, 4, 256 * 66 + 12, 0, 65 * 256 + 8 * 4,
         0xff, 1},
        {"padded rows", GL_RGB, GL_UNSIGNED_BYTE, 63, 0, 0, 0, 8, 192 * 64, 189, 63 * 192 + 15,
         0xff, 1},
        {"shorts", GL_RGBA, GL_UNSIGNED_SHORT, side, 0, 1, 0, 1, 512 * 65, 511,
         64 * 512 + 5 * 8 + 1, 0xff, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        dGLPixelStorei(instance, tag, GL_PACK_ROW_LENGTH, r.rowLength);
        dGLPixelStorei(instance, tag, GL_PACK_SKIP_ROWS, r.skipRows);
        dGLPixelStorei(instance, tag, GL_PACK_SKIP_PIXELS, r.skipPixels);
        dGLPixelStorei(instance, tag, GL_PACK_ALIGNMENT, r.alignment);
        // A scratch area of exactly the image's size, holding an earlier
        // executor's bytes: a larger write is ASan's to see, and none of
        // these bytes may reach the client.
        dGLResetScratch(instance);
        memset(dGLGetScratch(instance, r.bytes), 0xab, r.bytes);
        uint32_t count = 0, elementSize = 0;
        const uint8_t *image = dGLReadPixels(instance, tag, 0, 0, r.width, side, r.format, r.type,
                                             0, 0, &count, &elementSize);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(elementSize, r.elementSize);
        ASSERT_EQ(uint64_t(count) * elementSize, r.bytes);
        EXPECT_EQ(std::count(image, image + r.bytes, 0xab), 0);
        if (r.zeroAt != none) {
            EXPECT_EQ(image[r.zeroAt], 0);
        }
        EXPECT_EQ(image[r.redAt], r.red);
    }
}

TEST_F(DirectGl, ALargeTextureComesBackAsItWasSent)
{
    // 256x256 RGBA in one GLXRenderLarge command.
    constexpr uint32_t width = 256, height = 256, bytes = width * height * 4;
    std::vector<uint8_t> command(8 + 52 + bytes);
    uint32_t head[15] = {uint32_t(command.size()),
                         110,
                         0,
                         0,
                         0,
                         0,
                         4,
                         GL_TEXTURE_2D,
                         0,
                         GL_RGBA,
                         width,
                         height,
                         0,
                         GL_RGBA,
                         GL_UNSIGNED_BYTE};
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

    // A row length below the width: rows 400 bytes apart overlap, and the
    // last one ends 1024 bytes after its start.
    dGLPixelStorei(instance, tag, GL_PACK_ROW_LENGTH, 100);
    dGLResetScratch(instance);
    image = dGLGetTexImage(instance, tag, GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, 0, &w, &h,
                           &d, &internalFormat, &size);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(size, 255u * 400 + 1024);
    EXPECT_EQ(memcmp(image + 255 * 400, command.data() + 60 + 255 * 1024, 1024), 0);

    // Packed 32-bit pixels with the request's swap flag: the bytes in the
    // order they were sent; without it, the host's order.
    dGLPixelStorei(instance, tag, GL_PACK_ROW_LENGTH, 0);
    image = dGLGetTexImage(instance, tag, GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, 1, &w,
                           &h, &d, &internalFormat, &size);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(size, bytes);
    EXPECT_EQ(memcmp(image, command.data() + 60, bytes), 0);
    image = dGLGetTexImage(instance, tag, GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, 0, &w,
                           &h, &d, &internalFormat, &size);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image[0], command[60 + 3]);
}

TEST_F(DirectGl, ALayerOfAnArrayTextureComesBackAfterTheSkippedImages)
{
    // One 4x4 layer: a stack of images, so the pack state's skipped images
    // apply to it though its depth is 1.
    std::vector<uint32_t> body = {0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  4,
                                  GL_TEXTURE_2D_ARRAY,
                                  0,
                                  GL_RGBA,
                                  4,
                                  4,
                                  1,
                                  0,
                                  0,
                                  GL_RGBA,
                                  GL_UNSIGNED_BYTE,
                                  0};
    for (uint32_t i = 0; i < 16; i++)
        body.push_back(0x01020304u * (i + 1));
    Stream s;
    s.command(4114, body);
    render(s);
    dGLPixelStorei(instance, tag, GL_PACK_SKIP_IMAGES, 1);
    dGLResetScratch(instance);
    GLint w = 0, h = 0, d = 0, internalFormat = 0;
    uint32_t size = 0;
    const uint8_t *image = dGLGetTexImage(instance, tag, GL_TEXTURE_2D_ARRAY, 0, GL_RGBA,
                                          GL_UNSIGNED_BYTE, 0, &w, &h, &d, &internalFormat, &size);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(d, 1);
    ASSERT_EQ(size, 2u * 64);
    EXPECT_EQ(memcmp(image + 64, body.data() + 20, 64), 0);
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
    EXPECT_EQ(count, 4u) << "the one hit record the library wrote, not the whole block";
    uint32_t record[4];
    memcpy(record, buffer, sizeof record);
    EXPECT_EQ(record[0], 1u); // one name
    EXPECT_EQ(record[3], 7u);

    // A second buffer replaces the first (ASan sees the first freed).
    dGLSelectBuffer(instance, tag, 8);
    EXPECT_EQ(dGLCurrentContext(instance)->selectSize, 8u);
}

// The library writes the block it was given for as long as its context
// records: neither the context's own refused replacement nor another
// context's block may free it, and the hits come back in it.
TEST_F(DirectGl, ARecordingContextsBlockOutlivesEveryOtherSelectBuffer)
{
    uint32_t other = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    ASSERT_NE(other, 0u);
    uint32_t otherTag = dGLBindTag(instance, other, uint32_t(window), uint32_t(window), 2);
    dGLSelectBuffer(instance, tag, 64);
    const uint8_t *buffer = nullptr;
    uint32_t count = 0;
    dGLRenderMode(instance, tag, GL_SELECT, &buffer, &count);
    dGLSelectBuffer(instance, otherTag, 4);
    dGLSelectBuffer(instance, tag, 8); // refused while the context records
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_INVALID_OPERATION));
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_NO_ERROR)) << "answered once";
    EXPECT_EQ(dGLGetError(instance, otherTag), GLenum(GL_NO_ERROR));
    dGLMakeCurrent(instance, tag);
    Stream s;
    s.command(121, {}).command(125, {7}).command(46, {f(-0.5f), f(-0.5f), f(0.5f), f(0.5f)});
    render(s);
    EXPECT_EQ(dGLRenderMode(instance, tag, GL_RENDER, &buffer, &count), 1);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(count, 4u);
    uint32_t record[4];
    memcpy(record, buffer, sizeof record);
    EXPECT_EQ(record[3], 7u);
    EXPECT_EQ(dGLCurrentContext(instance)->selectSize, 64u);
    dGLDestroyContext(instance, other);
}

// Ranges the library would spend the one thread on are refused at once with
// the context's GL error; a delete visits no number past the lists made.
TEST_F(DirectGl, ListRangesPastTheBoundAreRefusedWithoutTheLibrary)
{
    EXPECT_EQ(dGLGenLists(instance, tag, GLsizei(dglCountLimit + 1)), 0u);
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_OUT_OF_MEMORY));
    GLuint first = dGLGenLists(instance, tag, 3);
    ASSERT_NE(first, 0u);
    dGLDeleteLists(instance, tag, first, INT32_MAX); // only the three exist
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_NO_ERROR));
    EXPECT_FALSE(dGLIsList(instance, tag, first + 2));

    GLuint far = dglCountLimit + 10;
    dGLNewList(instance, tag, far, GL_COMPILE);
    dGLEndList(instance, tag);
    dGLDeleteLists(instance, tag, 1, INT32_MAX); // a million numbers still
    EXPECT_EQ(dGLGetError(instance, tag), GLenum(GL_OUT_OF_MEMORY));
    EXPECT_TRUE(dGLIsList(instance, tag, far));
    dGLDeleteLists(instance, tag, far, 1);
    EXPECT_FALSE(dGLIsList(instance, tag, far));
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
        {dGLTexParameterValueCount, GL_TEXTURE_BORDER_COLOR, 4, nullptr},
        {dGLTexParameterValueCount, GL_TEXTURE_SWIZZLE_RGBA, 4, nullptr},
        {dGLTexParameterValueCount, GL_TEXTURE_SWIZZLE_R, 1, nullptr},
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

TEST_F(DirectGl, ValueCountsAreWhatTheLibraryWritesPerPname)
{
    DglEntryPoints &gl = instance->entryPoints;
    enum Kind { get, light, material, texEnv, texGen, texParameter, pixelMap };
    struct Row {
        Kind kind;
        GLenum pname;
    };
    const Row rows[] = {
        {get, GL_MODELVIEW_MATRIX},
        {get, GL_TRANSPOSE_PROJECTION_MATRIX},
        {get, GL_CURRENT_COLOR},
        {get, GL_CURRENT_RASTER_POSITION},
        {get, GL_VIEWPORT},
        {get, GL_COLOR_WRITEMASK},
        {get, GL_BLEND_COLOR},
        {get, GL_CURRENT_SECONDARY_COLOR},
        {get, GL_CURRENT_NORMAL},
        {get, GL_POINT_DISTANCE_ATTENUATION},
        {get, GL_DEPTH_RANGE},
        {get, GL_POLYGON_MODE},
        {get, GL_MAX_VIEWPORT_DIMS},
        {get, GL_MAP2_GRID_SEGMENTS},
        {get, GL_ALIASED_LINE_WIDTH_RANGE},
        {get, GL_COMPRESSED_TEXTURE_FORMATS},
        {get, GL_LIGHTING},
        {get, GL_MAX_TEXTURE_SIZE},
        {light, GL_POSITION},
        {light, GL_SPOT_DIRECTION},
        {light, GL_SPOT_CUTOFF},
        {material, GL_EMISSION},
        {material, GL_SHININESS},
        {material, GL_COLOR_INDEXES},
        {texEnv, GL_TEXTURE_ENV_COLOR},
        {texEnv, GL_TEXTURE_ENV_MODE},
        {texGen, GL_TEXTURE_GEN_MODE},
        {texGen, GL_OBJECT_PLANE},
        {texParameter, GL_TEXTURE_BORDER_COLOR},
        {texParameter, GL_TEXTURE_MIN_FILTER},
        {pixelMap, GL_PIXEL_MAP_I_TO_R},
    };
    // The library writes into words holding a pattern no answer has; the
    // last word it changed is its count.
    constexpr uint32_t pattern = 0xdeadbeef;
    std::vector<uint32_t> words(1024);
    int served = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(gltypeEnumName(r.pname));
        std::fill(words.begin(), words.end(), pattern);
        auto *out = reinterpret_cast<GLfloat *>(words.data());
        uint32_t count = 0;
        switch (r.kind) {
        case get:
            gl.glGetFloatv(r.pname, out);
            dGLGetFloatv(instance, tag, r.pname, &count);
            break;
        case light:
            gl.glGetLightfv(GL_LIGHT0, r.pname, out);
            dGLGetLightfv(instance, tag, GL_LIGHT0, r.pname, &count);
            break;
        case material:
            gl.glGetMaterialfv(GL_FRONT, r.pname, out);
            dGLGetMaterialfv(instance, tag, GL_FRONT, r.pname, &count);
            break;
        case texEnv:
            gl.glGetTexEnvfv(GL_TEXTURE_ENV, r.pname, out);
            dGLGetTexEnvfv(instance, tag, GL_TEXTURE_ENV, r.pname, &count);
            break;
        case texGen:
            gl.glGetTexGenfv(GL_S, r.pname, out);
            dGLGetTexGenfv(instance, tag, GL_S, r.pname, &count);
            break;
        case texParameter:
            gl.glGetTexParameterfv(GL_TEXTURE_2D, r.pname, out);
            dGLGetTexParameterfv(instance, tag, GL_TEXTURE_2D, r.pname, &count);
            break;
        case pixelMap:
            gl.glGetPixelMapfv(r.pname, out);
            dGLGetPixelMapfv(instance, tag, r.pname, &count);
            break;
        }
        if (gl.glGetError() != GL_NO_ERROR)
            continue; // not this library's pname
        served++;
        uint32_t written = 0;
        for (uint32_t i = 0; i < words.size(); i++)
            if (words[i] != pattern)
                written = i + 1;
        EXPECT_EQ(count, written);
    }
    EXPECT_GE(served, int(std::size(rows)) - 2) << "the library serves these pnames";
}

TEST_F(DirectGl, IntegerFormsOfColoursSpanTheIntegerRange)
{
    DglEntryPoints &gl = instance->entryPoints;
    const GLfloat colour[4] = {0.5f, 0.25f, 1, 0};
    gl.glLightfv(GL_LIGHT1, GL_DIFFUSE, colour);
    gl.glMaterialfv(GL_FRONT, GL_AMBIENT, colour);
    gl.glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, colour);
    gl.glColor4fv(colour);
    gl.glClearColor(colour[0], colour[1], colour[2], colour[3]);
    struct Row {
        const char *what;
        std::function<const uint8_t *(uint32_t *)> get;
    };
    const Row rows[] = {
        {"light",
         [&](uint32_t *n) { return dGLGetLightiv(instance, tag, GL_LIGHT1, GL_DIFFUSE, n); }},
        {"material",
         [&](uint32_t *n) { return dGLGetMaterialiv(instance, tag, GL_FRONT, GL_AMBIENT, n); }},
        {"tex env",
         [&](uint32_t *n) {
             return dGLGetTexEnviv(instance, tag, GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, n);
         }},
        {"current",
         [&](uint32_t *n) { return dGLGetIntegerv(instance, tag, GL_CURRENT_COLOR, n); }},
        {"clear",
         [&](uint32_t *n) { return dGLGetIntegerv(instance, tag, GL_COLOR_CLEAR_VALUE, n); }},
    };
    // Linear: 1 is the largest integer, 0.5 half of it; rounding would
    // give 1 and 0 (or 1).
    const double expected[4] = {1073741823.0, 536870911.0, 2147483647.0, 0};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t count = 0;
        const uint8_t *values = r.get(&count);
        ASSERT_NE(values, nullptr);
        ASSERT_EQ(count, 4u);
        int32_t got[4];
        memcpy(got, values, sizeof got);
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(double(got[i]), expected[i], 1.0) << "value " << i;
    }
}

TEST_F(DirectGl, PolygonStippleComesBackAsSetWhateverThePackState)
{
    // The stipple as a client sends it: a 2D pixel head of defaults but an
    // alignment of 4, then 32 rows of 4 bytes.
    uint8_t pattern[128];
    for (int i = 0; i < 128; i++)
        pattern[i] = uint8_t(i * 37 + 1);
    std::vector<uint32_t> body = {0, 0, 0, 0, 4};
    body.resize(5 + 32);
    memcpy(body.data() + 5, pattern, 128);
    Stream s;
    s.command(102, body);
    render(s);

    dGLPixelStorei(instance, tag, GL_PACK_ROW_LENGTH, 64);
    dGLPixelStorei(instance, tag, GL_PACK_SKIP_ROWS, 3);
    dGLPixelStorei(instance, tag, GL_PACK_ALIGNMENT, 8);
    const uint8_t *stipple = dGLGetPolygonStipple(instance, tag, 0);
    ASSERT_NE(stipple, nullptr);
    EXPECT_EQ(memcmp(stipple, pattern, 128), 0);
    // The bits of each byte the other way round.
    stipple = dGLGetPolygonStipple(instance, tag, 1);
    ASSERT_NE(stipple, nullptr);
    uint8_t reversed = 0;
    for (int bit = 0; bit < 8; bit++)
        reversed |= uint8_t(((pattern[5] >> bit) & 1) << (7 - bit));
    EXPECT_EQ(stipple[5], reversed);
    // The client's pack state is as it left it.
    EXPECT_EQ(dGLQueryInteger(instance, GL_PACK_ROW_LENGTH), 64);
    EXPECT_EQ(dGLQueryInteger(instance, GL_PACK_SKIP_ROWS), 3);
    EXPECT_EQ(dGLQueryInteger(instance, GL_PACK_ALIGNMENT), 8);
    EXPECT_EQ(dGLQueryInteger(instance, GL_PACK_LSB_FIRST), 0);
}

TEST_F(DirectGl, FeedbackModeGivesTheValuesOfTheScene)
{
    dGLFeedbackBuffer(instance, tag, 16, GL_2D);
    const uint8_t *buffer = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(dGLRenderMode(instance, tag, GL_FEEDBACK, &buffer, &count), 0);
    Stream s;
    s.command(4, {GL_POINTS}).command(66, {f(0.5f), f(-0.5f)}).command(23, {});
    render(s);
    EXPECT_EQ(dGLRenderMode(instance, tag, GL_RENDER, &buffer, &count), 3);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(count, 3u) << "the values the library wrote, not the whole block";
    float values[3];
    memcpy(values, buffer, sizeof values);
    EXPECT_EQ(values[0], float(GL_POINT_TOKEN));
    EXPECT_EQ(values[1], 48.0f); // a quarter of 64 right of the middle
    EXPECT_EQ(values[2], 16.0f);

    // A block too small overflows: the library filled all of it.
    dGLFeedbackBuffer(instance, tag, 2, GL_2D);
    dGLRenderMode(instance, tag, GL_FEEDBACK, &buffer, &count);
    render(s);
    EXPECT_LT(dGLRenderMode(instance, tag, GL_RENDER, &buffer, &count), 0);
    EXPECT_EQ(count, 2u);
}

// Inside a primitive the library refuses a new feedback block and answers
// no error either, going on writing the block it has: that block stays,
// whether the executor saw the glBegin or a display list issued it.
TEST_F(DirectGl, AFeedbackBlockStaysWhileAPrimitiveIsOpen)
{
    GLuint list = dGLGenLists(instance, tag, 1);
    ASSERT_NE(list, 0u);
    dGLNewList(instance, tag, list, GL_COMPILE);
    render(Stream().command(4, {GL_POINTS}));
    dGLEndList(instance, tag);
    const Stream openers[] = {Stream().command(4, {GL_POINTS}), Stream().command(1, {list})};
    for (const Stream &opener : openers) {
        SCOPED_TRACE(opener.bytes[2]);
        const uint8_t *buffer = nullptr;
        uint32_t count = 0;
        dGLFeedbackBuffer(instance, tag, 16, GL_2D);
        dGLRenderMode(instance, tag, GL_FEEDBACK, &buffer, &count);
        render(opener);
        dGLFeedbackBuffer(instance, tag, 2, GL_2D);
        EXPECT_EQ(dGLCurrentContext(instance)->feedbackSize, 16u);
        render(Stream().command(66, {f(0.5f), f(-0.5f)}).command(23, {}));
        EXPECT_EQ(dGLRenderMode(instance, tag, GL_RENDER, &buffer, &count), 3);
        ASSERT_EQ(count, 3u);
        float token;
        memcpy(&token, buffer, sizeof token);
        EXPECT_EQ(token, float(GL_POINT_TOKEN));
        dGLGetError(instance, tag);
    }
}

TEST_F(DirectGl, BufferObjectsAreCountedAsTheyComeAndGo)
{
    int32_t before = dGLLane(instance).bufferCount;
    const uint8_t *names = dGLGenBuffers(instance, tag, 3);
    ASSERT_NE(names, nullptr);
    uint32_t made[3];
    memcpy(made, names, sizeof made);
    EXPECT_NE(made[0], 0u);
    EXPECT_NE(made[0], made[1]);
    EXPECT_NE(made[1], made[2]);
    EXPECT_EQ(dGLLane(instance).bufferCount, before + 3);
    for (uint32_t name : made) // a name is a buffer once bound
        instance->entryPoints.glBindBuffer(GL_ARRAY_BUFFER, name);
    instance->entryPoints.glBindBuffer(GL_ARRAY_BUFFER, 0);
    // The names to delete at an odd position, as inside a request.
    uint8_t request[1 + sizeof made];
    memcpy(request + 1, made, 8);
    dGLDeleteBuffers(instance, tag, 2, request + 1);
    EXPECT_EQ(dGLLane(instance).bufferCount, before + 1);
    EXPECT_FALSE(instance->entryPoints.glIsBuffer(made[0]));
    EXPECT_TRUE(instance->entryPoints.glIsBuffer(made[2]));
}

// Texts come back as the library holds them, in a buffer of their own size
// however much room the request offered, and cut to a smaller room.
TEST_F(DirectGl, ShaderTextsAreSizedByWhatTheLibraryHolds)
{
    DglEntryPoints &gl = instance->entryPoints;
    const std::string good = "void main() { gl_Position = vec4(0.0); }";
    GLuint shader = dGLCreateShader(instance, tag, GL_VERTEX_SHADER);
    ASSERT_NE(shader, 0u);
    const char *text = good.c_str();
    gl.glShaderSource(shader, 1, &text, nullptr);
    uint32_t length = 0;
    const char *source = dGLGetShaderSource(instance, tag, shader, 1 << 30, &length);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(std::string(source, length), good);
    EXPECT_LT(dGLLane(instance).scratchSize, 1u << 20) << "sized by the source, not the room asked";
    source = dGLGetShaderSource(instance, tag, shader, 8, &length);
    EXPECT_EQ(std::string(source, length), good.substr(0, 7));
    EXPECT_NE(dGLGetShaderSource(instance, tag, shader, 0, &length), nullptr);
    EXPECT_EQ(length, 0u);

    const char *bad = "void main() { gl_Position = nothing; }";
    GLuint broken = dGLCreateShader(instance, tag, GL_FRAGMENT_SHADER);
    gl.glShaderSource(broken, 1, &bad, nullptr);
    gl.glCompileShader(broken);
    EXPECT_EQ(dGLGetShaderiv(instance, tag, broken, GL_COMPILE_STATUS), 0);
    GLint held = dGLGetShaderiv(instance, tag, broken, GL_INFO_LOG_LENGTH);
    ASSERT_GT(held, 1);
    const char *log = dGLGetShaderInfoLog(instance, tag, broken, 1 << 30, &length);
    EXPECT_EQ(length, uint32_t(held - 1));
    EXPECT_EQ(strlen(log), length);
    // The same log through the shader-object query of the older interface.
    log = dGLGetInfoLogARB(instance, tag, broken, 1 << 30, &length);
    EXPECT_EQ(length, uint32_t(held - 1));
    dGLDeleteShader(instance, tag, shader);
    dGLDeleteShader(instance, tag, broken);
}

// A linked program's attributes and uniforms by name and by index.
TEST_F(DirectGl, ProgramsAnswerTheirVariables)
{
    DglEntryPoints &gl = instance->entryPoints;
    const char *vertex = "attribute vec4 corner; void main() { gl_Position = corner; }";
    const char *fragment = "uniform vec4 tint; void main() { gl_FragColor = tint; }";
    GLuint shaders[2] = {dGLCreateShader(instance, tag, GL_VERTEX_SHADER),
                         dGLCreateShader(instance, tag, GL_FRAGMENT_SHADER)};
    GLuint program = dGLCreateProgram(instance, tag);
    const char *texts[2] = {vertex, fragment};
    for (int i = 0; i < 2; i++) {
        gl.glShaderSource(shaders[i], 1, &texts[i], nullptr);
        gl.glCompileShader(shaders[i]);
        gl.glAttachShader(program, shaders[i]);
    }
    gl.glLinkProgram(program);
    ASSERT_EQ(dGLGetProgramiv(instance, tag, program, GL_LINK_STATUS), 1);
    EXPECT_EQ(dGLIsProgram(instance, tag, program), 1);
    EXPECT_GE(dGLGetUniformLocation(instance, tag, program, "tint"), 0);
    EXPECT_EQ(dGLGetUniformLocation(instance, tag, program, "none"), -1);
    EXPECT_GE(dGLGetAttribLocation(instance, tag, program, "corner"), 0);

    uint32_t length = 0;
    GLint size = 0;
    GLenum type = 0;
    const char *name =
        dGLGetActiveUniform(instance, tag, program, 0, 1 << 30, &length, &size, &type);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name, length), "tint");
    EXPECT_EQ(size, 1);
    EXPECT_EQ(type, GLenum(GL_FLOAT_VEC4));
    EXPECT_LT(dGLLane(instance).scratchSize, 1u << 20);
    name = dGLGetActiveAttrib(instance, tag, program, 0, 4, &length, &size, &type);
    EXPECT_EQ(std::string(name, length), "cor");
    EXPECT_EQ(type, GLenum(GL_FLOAT_VEC4));

    uint32_t count = 0;
    const uint8_t *handles = dGLGetAttachedObjectsARB(instance, tag, program, 1 << 30, &count);
    ASSERT_EQ(count, 2u);
    uint32_t attached[2];
    memcpy(attached, handles, sizeof attached);
    EXPECT_TRUE((attached[0] == shaders[0] && attached[1] == shaders[1]) ||
                (attached[0] == shaders[1] && attached[1] == shaders[0]));
    dGLGetAttachedObjectsARB(instance, tag, program, 1, &count);
    EXPECT_EQ(count, 1u);
    dGLDeleteProgram(instance, tag, program);
    for (GLuint shader : shaders)
        dGLDeleteShader(instance, tag, shader);
}

// A buffer's bytes are read inside its bounds only; its element indices give
// their range; a mapped buffer shows its bytes.
TEST_F(DirectGl, BufferBytesAreReadInsideTheBuffer)
{
    DglEntryPoints &gl = instance->entryPoints;
    GLuint buffer = 0;
    memcpy(&buffer, dGLGenBuffers(instance, tag, 1), 4);
    const uint16_t indices[] = {5, 2, 9, 3, 700, 1};
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffer);
    gl.glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof indices, indices, GL_STATIC_DRAW);
    EXPECT_EQ(dGLIsBuffer(instance, tag, buffer), 1);
    EXPECT_EQ(dGLGetBufferParameteriv(instance, tag, GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_SIZE), 12);

    const uint8_t *bytes = dGLGetBufferSubData(instance, tag, GL_ELEMENT_ARRAY_BUFFER, 2, 4);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(memcmp(bytes, indices + 1, 4), 0);
    EXPECT_NE(dGLGetBufferSubData(instance, tag, GL_ELEMENT_ARRAY_BUFFER, 0, 12), nullptr);
    EXPECT_EQ(dGLGetBufferSubData(instance, tag, GL_ELEMENT_ARRAY_BUFFER, 2, 11), nullptr);
    EXPECT_EQ(dGLGetBufferSubData(instance, tag, GL_ELEMENT_ARRAY_BUFFER, ~0ull, 2), nullptr);
    EXPECT_EQ(dGLGetBufferSubData(instance, tag, GL_ELEMENT_ARRAY_BUFFER, 0, 1ull << 40), nullptr);
    EXPECT_EQ(gl.glGetError(), GLenum(GL_NO_ERROR)) << "nothing out of range was asked";

    uint32_t smallest = 0, largest = 0;
    EXPECT_TRUE(dGLGetElementRange(instance, tag, 2, 4, GL_UNSIGNED_SHORT, &smallest, &largest));
    EXPECT_EQ(smallest, 2u);
    EXPECT_EQ(largest, 700u);
    EXPECT_TRUE(dGLGetElementRange(instance, tag, 0, 2, GL_UNSIGNED_INT, &smallest, &largest));
    EXPECT_EQ(smallest, 0x00020005u);
    EXPECT_EQ(largest, 0x00030009u);
    EXPECT_FALSE(dGLGetElementRange(instance, tag, 4, 5, GL_UNSIGNED_SHORT, &smallest, &largest));
    EXPECT_FALSE(dGLGetElementRange(instance, tag, 0, 2, GL_FLOAT, &smallest, &largest));
    EXPECT_EQ(smallest, 0u);

    auto *mapped = static_cast<const uint8_t *>(
        dGLMapBuffer(instance, tag, GL_ELEMENT_ARRAY_BUFFER, GL_READ_ONLY));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(memcmp(mapped, indices, sizeof indices), 0);
    EXPECT_EQ(dGLGetBufferPointerv(instance, tag, GL_ELEMENT_ARRAY_BUFFER, GL_BUFFER_MAP_POINTER),
              mapped);
    EXPECT_EQ(dGLUnmapBuffer(instance, tag, GL_ELEMENT_ARRAY_BUFFER), 1);
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    EXPECT_FALSE(dGLGetElementRange(instance, tag, 0, 2, GL_UNSIGNED_SHORT, &smallest, &largest))
        << "no element buffer bound";
    dGLDeleteBuffers(instance, tag, 1, &buffer);
}

// A compressed level comes back as the library holds it; a level that is not
// compressed gives nothing and reads nothing.
TEST_F(DirectGl, ACompressedLevelComesBackAsItWasGiven)
{
    DglEntryPoints &gl = instance->entryPoints;
    const uint8_t block[8] = {0x10, 0xF0, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24};
    GLuint texture = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glCompressedTexImage2DARB(GL_TEXTURE_2D, 0, GL_COMPRESSED_RED_RGTC1, 4, 4, 0, 8, block);
    ASSERT_EQ(gl.glGetError(), GLenum(GL_NO_ERROR)) << "the library takes RGTC";
    uint32_t size = 0;
    const uint8_t *image = dGLGetCompressedTexImage(instance, tag, GL_TEXTURE_2D, 0, &size);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(size, 8u);
    EXPECT_EQ(memcmp(image, block, 8), 0);

    const uint8_t pixels[16] = {};
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    EXPECT_EQ(dGLGetCompressedTexImage(instance, tag, GL_TEXTURE_2D, 0, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(gl.glGetError(), GLenum(GL_NO_ERROR));
    gl.glDeleteTextures(1, &texture);
}

} // namespace
