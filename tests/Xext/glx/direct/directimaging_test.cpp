// Xext/glx/direct/directimaging_test.cpp - the readers of colour tables, filters,
// histograms and min-max values on an instance whose entries are stubs: the
// system's library has no imaging functions to answer them. The stubs write
// what a library writes under the default pack state, into a scratch area
// allocated for each read at exactly the size the reader asked (ASan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Proxy/xcore.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/stubinstance.h"

namespace {

int32_t packAlignment = 4;
std::vector<std::pair<GLenum, GLint>> stores; // glPixelStorei
GLboolean lastReset;
const void *lastSpan;

// count pixels of unsigned bytes of format numbered from first.
void pixels(void *out, uint32_t count, uint8_t first, GLenum format = GL_RGBA)
{
    auto *bytes = static_cast<uint8_t *>(out);
    for (uint32_t i = 0; i < (format == GL_RGB ? 3 : 4) * count; i++)
        bytes[i] = uint8_t(first + i);
}

class DirectImaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        packAlignment = 4;
        stores.clear();
        lastReset = 0;
        lastSpan = &lastSpan;
        instance = stubInstance();
        currentClient = &client;
        DglEntryPoints &gl = instance->entryPoints;
        gl.glGetIntegerv = [](GLenum pname, GLint *value) {
            *value = pname == GL_PACK_ALIGNMENT ? packAlignment : 0;
        };
        gl.glPixelStorei = [](GLenum pname, GLint value) { stores.push_back({pname, value}); };
        gl.glGetColorTableParameteriv = [](GLenum, GLenum pname, GLint *value) {
            *value = pname == GL_COLOR_TABLE_WIDTH ? 5 : 0;
        };
        gl.glGetColorTable = [](GLenum, GLenum format, GLenum, void *out) {
            pixels(out, 5, 1, format);
        };
        gl.glGetConvolutionParameteriv = [](GLenum, GLenum pname, GLint *value) {
            *value = pname == GL_CONVOLUTION_WIDTH ? 3 : pname == GL_CONVOLUTION_HEIGHT ? 2 : 0;
        };
        gl.glGetConvolutionFilter = [](GLenum, GLenum, GLenum, void *out) { pixels(out, 6, 1); };
        gl.glGetSeparableFilter = [](GLenum, GLenum, GLenum, void *row, void *column, void *span) {
            pixels(row, 3, 1);
            pixels(column, 2, 101);
            lastSpan = span;
        };
        gl.glGetHistogramParameteriv = [](GLenum, GLenum pname, GLint *value) {
            *value = pname == GL_HISTOGRAM_WIDTH ? 7 : 0;
        };
        gl.glGetHistogram = [](GLenum, GLboolean reset, GLenum, GLenum, void *out) {
            lastReset = reset;
            pixels(out, 7, 1);
        };
        gl.glGetMinmax = [](GLenum, GLboolean reset, GLenum, GLenum, void *out) {
            lastReset = reset;
            pixels(out, 2, 1);
        };
    }
    void TearDown() override
    {
        fresh();
        currentClient = nullptr;
    }
    // The next read allocates its scratch area at the size it asks.
    void fresh()
    {
        free(dGLLane(instance.get()).scratch);
        dGLLane(instance.get()).scratch = nullptr;
        dGLLane(instance.get()).scratchSize = 0;
    }

    ProxyClient client{};
    std::unique_ptr<DglInstance> instance;
};

TEST_F(DirectImaging, ImagesAreSizedAsTheLibraryReportsAndPacked)
{
    struct Read {
        const uint8_t *image;
        GLint width, height;
        uint32_t size;
    };
    struct Row {
        const char *what;
        int32_t alignment;
        std::function<Read(DglInstance *)> read;
        GLint width, height;
        uint32_t size;
        uint32_t pixels; // written from the start, numbered from 1
    };
    const Row rows[] = {
        {"colour table", 4,
         [](DglInstance *in) {
             Read r{nullptr, 0, 0, 0};
             r.image = dGLGetColorTable(in, 1, GL_COLOR_TABLE, GL_RGBA, GL_UNSIGNED_BYTE, 1,
                                        &r.width, &r.size);
             return r;
         },
         5, 0, 20, 5},
        // An RGB row of 15 bytes, not padded.
        {"colour table, byte aligned", 1,
         [](DglInstance *in) {
             Read r{nullptr, 0, 0, 0};
             r.image = dGLGetColorTable(in, 1, GL_COLOR_TABLE, GL_RGB, GL_UNSIGNED_BYTE, 1,
                                        &r.width, &r.size);
             return r;
         },
         5, 0, 15, 0},
        {"convolution filter", 8,
         [](DglInstance *in) {
             Read r{nullptr, 0, 0, 0};
             r.image = dGLGetConvolutionFilter(in, 1, GL_CONVOLUTION_2D, GL_RGBA, GL_UNSIGNED_BYTE,
                                               1, &r.width, &r.height, &r.size);
             return r;
         },
         3, 2, 2 * 16, 0},
        {"histogram", 4,
         [](DglInstance *in) {
             Read r{nullptr, 0, 0, 0};
             r.image = dGLGetHistogram(in, 1, GL_HISTOGRAM, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1,
                                       &r.width, &r.size);
             return r;
         },
         7, 0, 28, 7},
        {"minmax", 4,
         [](DglInstance *in) {
             Read r{nullptr, 0, 0, 0};
             r.image = dGLGetMinmax(in, 1, GL_MINMAX, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1, &r.size);
             return r;
         },
         0, 0, 8, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        packAlignment = row.alignment;
        stores.clear();
        lastReset = 0;
        fresh();
        Read got = row.read(instance.get());
        ASSERT_NE(got.image, nullptr);
        EXPECT_EQ(got.width, row.width);
        EXPECT_EQ(got.height, row.height);
        EXPECT_EQ(got.size, row.size);
        for (uint32_t i = 0; i < 4 * row.pixels; i++)
            ASSERT_EQ(got.image[i], uint8_t(1 + i)) << "byte " << i;
        // Packed in the byte order the request asked.
        auto swap = std::make_pair(GLenum(GL_PACK_SWAP_BYTES), 1);
        EXPECT_NE(std::find(stores.begin(), stores.end(), swap), stores.end());
    }
    EXPECT_EQ(lastReset, 1) << "the reset flag reaches the library";
}

TEST_F(DirectImaging, TheSeparableFilterIsItsRowThenItsColumn)
{
    packAlignment = 8;
    fresh();
    GLint width = 0, height = 0;
    uint32_t size = 0;
    const uint8_t *image = dGLGetSeparableFilter(instance.get(), 1, GL_SEPARABLE_2D, GL_RGBA,
                                                 GL_UNSIGNED_BYTE, 0, &width, &height, &size);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
    // A row of 3 pixels padded to 16 bytes, then the column's 2 pixels.
    ASSERT_EQ(size, 16u + 8u);
    EXPECT_EQ(image[0], 1);
    EXPECT_EQ(image[11], 12);
    EXPECT_EQ(image[16], 101);
    EXPECT_EQ(image[23], 108);
    EXPECT_EQ(lastSpan, nullptr);
}

TEST_F(DirectImaging, ALibraryWithoutTheTableAnswersNoImage)
{
    instance->entryPoints.glGetColorTableParameteriv = [](GLenum, GLenum, GLint *) {};
    instance->entryPoints.glGetColorTable = [](GLenum, GLenum, GLenum, void *) {
        FAIL() << "nothing to read";
    };
    GLint width = -1;
    uint32_t size = 7;
    EXPECT_EQ(dGLGetColorTable(instance.get(), 1, GL_COLOR_TABLE, GL_RGBA, GL_UNSIGNED_BYTE, 0,
                               &width, &size),
              nullptr);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(size, 0u);
}

TEST_F(DirectImaging, ParameterCountsFollowThePname)
{
    struct Row {
        GLenum pname;
        uint32_t count;
    };
    const Row rows[] = {
        {GL_COLOR_TABLE_SCALE, 4},
        {GL_COLOR_TABLE_BIAS, 4},
        {GL_COLOR_TABLE_WIDTH, 1},
        {GL_COLOR_TABLE_FORMAT, 1},
    };
    for (const Row &row : rows) {
        uint32_t count = 0;
        EXPECT_NE(dGLGetColorTableParameterfv(instance.get(), 1, GL_COLOR_TABLE, row.pname, &count),
                  nullptr);
        EXPECT_EQ(count, row.count) << row.pname;
    }
    uint32_t count = 0;
    dGLGetConvolutionParameteriv(instance.get(), 1, GL_CONVOLUTION_2D, GL_CONVOLUTION_BORDER_COLOR,
                                 &count);
    EXPECT_EQ(count, 4u);
    dGLGetHistogramParameterfv(instance.get(), 1, GL_HISTOGRAM, GL_HISTOGRAM_WIDTH, &count);
    EXPECT_EQ(count, 1u);
}

} // namespace
