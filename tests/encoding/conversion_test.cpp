// Content-type conversions: which row a stream gets, the table's open and
// close by user count, and X images to packed RGB, YUV 4:2:0 planes and
// YUV4MPEG2 frames; also the MediaChunk reference count they rely on.
// gtest first: Xlib's macros None and Bool break its headers.
#include <gtest/gtest.h>

#include "encoding/conversion.h"

#include "encoding/Conversions/rgb24toyuv.h"
#include "xhelpers/ximage.h"

#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct TestStream {
    MultimediaPort source = {};
    MultimediaPort sink = {};
    MultimediaStream stream = {};
    TestStream(const char *contentType, bool reads, bool writes)
    {
        stream.source = &source;
        source.reads = reads;
        stream.sink = writes ? &sink : nullptr;
        strcpy(stream.contentType, contentType);
        strcpy(stream.name, "QVTname=screen");
        stream.description = "screen video";
    }
};

const ImageFormat trueColor = {ZPixmap, 24, 32, 32, LSBFirst, LSBFirst, 32, 0xFF0000, 0xFF00, 0xFF};

int imagesDestroyed;

void destroyImage(void *data)
{
    imagesDestroyed++;
    XDestroyImage(static_cast<XImage *>(data));
}

// An "image/Xlib" chunk of width x height pixels 0xRRGGBB, row by row.
MediaChunk *imageChunk(MultimediaStream *stream, int width, int height,
                       const std::vector<unsigned long> &pixels)
{
    XImage *image = ximgCreateImage(&trueColor, width, height);
    if (image == nullptr)
        return nullptr;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            XPutPixel(image, x, y, pixels[size_t(y * width + x)]);
    return mmChunkWrap(stream, image, sizeof(XImage), destroyImage);
}

Bytes bytesOf(const MediaChunk *chunk)
{
    return Bytes(chunk->data, chunk->data + chunk->length);
}

int tableMappings()
{
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(yuvCacheName) != std::string::npos)
            count++;
    return count;
}

// black white green green / red blue green green: the 4 x 2 picture whose
// planes the table test works out by hand.
const std::vector<unsigned long> picture = {0x000000, 0xFFFFFF, 0x00FF00, 0x00FF00,
                                            0xFF0000, 0x0000FF, 0x00FF00, 0x00FF00};
const Bytes picturePlanes = {16, 235, 144, 144, 81, 41, 144, 144, 146, 54, 151, 34};

class Conversions : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/ort-conversion.XXXXXX";
        const char *made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir = made;
    }
    static void TearDownTestSuite()
    {
        std::string file = dir + "/" + yuvCacheName;
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
    void SetUp() override
    {
        setenv("XMULTIMEDIA_SUPPORT", dir.c_str(), 1);
        imagesDestroyed = 0;
    }
    void TearDown() override { unsetenv("XMULTIMEDIA_SUPPORT"); }

    static std::string dir;
};

std::string Conversions::dir;

TEST_F(Conversions, ChooseTakesTheRowOfEachSide)
{
    struct Case {
        const char *name;
        const char *streamType;
        bool reads, writes;
        const char *asked;
        int sourceRow, sinkRow; // convTable index, -1 untouched
        const char *error;
    };
    const Case cases[] = {
        {"sink without a type", "image/yuv4mpeg2", false, true, nullptr, -1, 0, nullptr},
        {"sink of its own type", "image/yuv4mpeg2", false, true, "image/yuv4mpeg2", -1, 0, nullptr},
        {"sink from X images", "image/yuv4mpeg2", false, true, "image/Xlib", -1, 3, nullptr},
        {"sink to rgb24", "image/rgb24", false, true, "image/Xlib", -1, 1, nullptr},
        {"sink to yuv420p", "image/yuv420p", false, true, "image/Xlib", -1, 2, nullptr},
        {"source to rgb24", "image/Xlib", true, false, "image/rgb24", 1, -1, nullptr},
        {"source the wrong way", "image/yuv420p", true, false, "image/Xlib", -1, -1,
         "screen video does not support content type: image/Xlib"},
        {"sink of another type", "audio/pcm16le", false, true, "image/Xlib", -1, -1,
         "screen video does not support content type: image/Xlib"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestStream t(c.streamType, c.reads, c.writes);
        const char *result = convChoose(&t.stream, c.asked);
        if (c.error) {
            EXPECT_STREQ(result, c.error);
            continue;
        }
        EXPECT_EQ(result, nullptr) << result;
        if (c.sourceRow >= 0) {
            EXPECT_EQ(t.source.conversion, &convTable[c.sourceRow]);
        }
        if (c.sinkRow >= 0) {
            EXPECT_EQ(t.stream.sinkConversion, &convTable[c.sinkRow]);
        }
    }
}

TEST_F(Conversions, TheTableIsOpenWhileAYuvRowHasUsers)
{
    TestStream a("image/yuv420p", false, true), b("image/yuv4mpeg2", false, true);
    ConvRow *planar = &convTable[2], *frames = &convTable[3];
    void *stateA, *stateB, *stateC;
    ASSERT_EQ(convStart(planar, &a.stream, &stateA), nullptr);
    ASSERT_EQ(convStart(planar, &a.stream, &stateC), nullptr);
    ASSERT_EQ(convStart(frames, &b.stream, &stateB), nullptr);
    EXPECT_EQ(planar->users, 2);
    EXPECT_EQ(frames->users, 1);
    EXPECT_EQ(tableMappings(), 1);
    convStop(frames, stateB);
    convStop(planar, stateC);
    EXPECT_EQ(tableMappings(), 1);
    convStop(planar, stateA);
    EXPECT_EQ(planar->users, 0);
    EXPECT_EQ(tableMappings(), 0);

    // A failed open leaves the row without users.
    unsetenv("XMULTIMEDIA_SUPPORT");
    EXPECT_NE(convStart(planar, &a.stream, &stateA), nullptr);
    EXPECT_EQ(planar->users, 0);
}

TEST_F(Conversions, XImageToRgb24)
{
    TestStream t("image/rgb24", false, true);
    MediaChunk *in = imageChunk(&t.stream, 2, 2, {0x010203, 0x040506, 0x070809, 0x0A0B0C});
    ASSERT_NE(in, nullptr);
    in->repeatCount = 3;
    MediaChunk *out = convXlibToRgb24(nullptr, in);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(imagesDestroyed, 1);
    EXPECT_EQ(bytesOf(out), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(out->stream, &t.stream);
    EXPECT_EQ(out->repeatCount, 3);
    mmChunkRelease(out);
}

TEST_F(Conversions, XImageToYuv420p)
{
    TestStream t("image/yuv420p", false, true);
    void *state;
    ASSERT_EQ(convStart(&convTable[2], &t.stream, &state), nullptr);
    MediaChunk *out = convXlibToYuv420p(state, imageChunk(&t.stream, 4, 2, picture));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(imagesDestroyed, 1);
    EXPECT_EQ(bytesOf(out), picturePlanes); // 8 Y, 2 U, 2 V
    mmChunkRelease(out);
    convStop(&convTable[2], state);
}

TEST_F(Conversions, Yuv4mpeg2HeaderOnceThenAFrameMarkerEach)
{
    TestStream t("image/yuv4mpeg2", false, true);
    void *state;
    ASSERT_EQ(convStart(&convTable[3], &t.stream, &state), nullptr);
    const std::string header = "YUV4MPEG2 W4 H2 F24:1 Ip A1:1\n";
    for (int frame = 0; frame < 3; frame++) {
        SCOPED_TRACE(frame);
        MediaChunk *out = convXlibToYuv4mpeg2(state, imageChunk(&t.stream, 4, 2, picture));
        ASSERT_NE(out, nullptr);
        std::string text = (frame == 0 ? header : "") + "FRAME\n";
        Bytes expected(text.begin(), text.end());
        expected.insert(expected.end(), picturePlanes.begin(), picturePlanes.end());
        EXPECT_EQ(bytesOf(out), expected);
        mmChunkRelease(out);
    }
    EXPECT_EQ(imagesDestroyed, 3);
    // Another stream starts its own sequence.
    TestStream other("image/yuv4mpeg2", false, true);
    MediaChunk *out = convXlibToYuv4mpeg2(state, imageChunk(&other.stream, 4, 2, picture));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out->data), header.size()), header);
    mmChunkRelease(out);
    convStop(&convTable[3], state);
}

TEST_F(Conversions, IdentityPassesTheChunkOn)
{
    TestStream t("audio/pcm16le", false, true);
    MediaChunk *in = mmChunkNew(&t.stream, "abc", 3);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(convTable[0].convert(nullptr, in), in);
    EXPECT_EQ(bytesOf(in), (Bytes{'a', 'b', 'c'}));
    mmChunkRelease(in);
}

TEST(MediaChunks, TheLastReleaseOnAnyThreadFreesOnce)
{
    TestStream t("image/Xlib", false, true);
    imagesDestroyed = 0;
    MediaChunk *chunk = imageChunk(&t.stream, 1, 1, {0});
    ASSERT_NE(chunk, nullptr);
    const int threads = 4, holds = 2000;
    for (int i = 0; i < threads * holds; i++)
        mmChunkRetain(chunk);
    std::vector<std::thread> releasers;
    for (int i = 0; i < threads; i++)
        releasers.emplace_back([chunk] {
            for (int n = 0; n < holds; n++)
                mmChunkRelease(chunk);
        });
    for (std::thread &thread : releasers)
        thread.join();
    EXPECT_EQ(imagesDestroyed, 0);
    EXPECT_EQ(chunk->references, 1);
    mmChunkRelease(chunk);
    EXPECT_EQ(imagesDestroyed, 1);
}

} // namespace
