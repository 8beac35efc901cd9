// Tests of image layouts and conversions: hand-computed small images through
// every copy path and format pair, scaling and turning, packed RGB, PPM
// files and pixel buffers; then the display-bound helpers against Xvfb, and
// a window read, converted and written as PPM compared with the server's own
// pixels.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "xhelpers/ximage.h"

#include <X11/Xutil.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/xvfb.h"

namespace {

struct ImageDeleter {
    void operator()(XImage *image) const {
        if (image)
            XDestroyImage(image);
    }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

ImageFormat zFormat(int depth, int bpp, int byteOrder, unsigned red = 0, unsigned green = 0,
                    unsigned blue = 0) {
    return {ZPixmap, uint32_t(depth), uint32_t(bpp), 8, uint32_t(byteOrder), uint32_t(byteOrder),
            8, red, green, blue};
}

ImageFormat bitmapFormat(int bitOrder) {
    return {XYBitmap, 1, 1, 8, uint32_t(bitOrder), uint32_t(bitOrder), 8, 0, 0, 0};
}

ImagePtr makeImage(const ImageFormat &format, int width, int height) {
    ImagePtr image(ximgCreateImage(&format, width, height));
    EXPECT_NE(image, nullptr);
    return image;
}

// Rows of pixel values, top first.
void fill(XImage *image, const std::vector<std::vector<unsigned long>> &rows) {
    for (size_t y = 0; y < rows.size(); y++)
        for (size_t x = 0; x < rows[y].size(); x++)
            XPutPixel(image, int(x), int(y), rows[y][x]);
}

std::vector<std::vector<unsigned long>> pixels(XImage *image) {
    std::vector<std::vector<unsigned long>> rows(size_t(image->height));
    for (int y = 0; y < image->height; y++)
        for (int x = 0; x < image->width; x++)
            rows[size_t(y)].push_back(XGetPixel(image, x, y));
    return rows;
}

std::vector<unsigned char> bytes(const XImage *image, int row, int count) {
    const unsigned char *p =
        reinterpret_cast<const unsigned char *>(image->data) + size_t(row) * image->bytes_per_line;
    return std::vector<unsigned char>(p, p + count);
}

// A fresh directory under /tmp, removed with its files.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/ximage-test-XXXXXX";
        path_ = mkdtemp(pattern) ? pattern : "";
    }
    ~TempDir() {
        if (!path_.empty())
            (void)system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string &path) {
    std::string data;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return data;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
        data.append(buffer, n);
    fclose(file);
    return data;
}

// ---- Formats and layout ----

TEST(XimgFormat, StaticRecordsAreSharedAndRewritten) {
    ImageFormat *deep = ximgZFormat(24);
    ImageFormat *shallow = ximgZFormat(8);
    EXPECT_EQ(deep, shallow);
    EXPECT_EQ(shallow->depth, 8u);
    EXPECT_EQ(shallow->bitsPerPixel, 8u);

    const ImageFormat expected = {XYBitmap, 1, 1, 8, LSBFirst, LSBFirst, 8, 0, 0, 0};
    EXPECT_TRUE(ximgFormatsEqual(ximgBitmapFormat(), &expected));
    for (int word = 0; word < 10; word++) {
        ImageFormat other = expected;
        reinterpret_cast<uint32_t *>(&other)[word] ^= 0x40;
        EXPECT_FALSE(ximgFormatsEqual(&expected, &other)) << "word " << word;
    }
}

TEST(XimgLayout, BytesPerLineAndDataSize) {
    struct Case {
        const char *name;
        ImageFormat format;
        int width, height, xOffset;
        int bytesPerLine;
        size_t dataSize;
    };
    const Case cases[] = {
        {"5x3 bitmap, x offset 3", bitmapFormat(LSBFirst), 5, 3, 3, 1, 3},
        {"24-bit Z, pad 32", {ZPixmap, 24, 24, 8, LSBFirst, LSBFirst, 32, 0, 0, 0}, 10, 2, 0, 32, 64},
        {"XYPixmap depth 4", {XYPixmap, 4, 1, 8, LSBFirst, LSBFirst, 16, 0, 0, 0}, 17, 3, 0, 4, 48},
        {"32-bit Z", zFormat(24, 32, LSBFirst), 3, 2, 0, 12, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XImage header = {};
        ASSERT_TRUE(ximgInitImage(&header, c.width, c.height, c.xOffset, NULL, &c.format));
        EXPECT_EQ(header.bytes_per_line, c.bytesPerLine);
        // The last byte of the data size must be ours (the sanitizer checks).
        header.data[c.dataSize - 1] = 1;
        free(header.data);

        if (c.xOffset)
            continue;
        ImagePtr image(ximgCreateImage(&c.format, c.width, c.height));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->bytes_per_line, c.bytesPerLine);
        EXPECT_EQ(image->data, reinterpret_cast<char *>(image.get() + 1));
        memset(image->data, 0xA5, c.dataSize);
        ImagePtr copy(ximgCloneImage(image.get()));
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy->data, image->data);
        EXPECT_EQ(memcmp(copy->data, image->data, c.dataSize), 0);
    }
}

TEST(XimgLayout, CreateRefusesSizesThatDoNotFit) {
    const ImageFormat format = zFormat(24, 32, LSBFirst);
    EXPECT_EQ(ximgCreateImage(&format, -1, 4), nullptr);
    EXPECT_EQ(ximgCreateImage(&format, 65535, 65535), nullptr);
}

// ---- Accessors ----

TEST(XimgAccessors, FastPairsAddressTheRightBits) {
    struct Case {
        const char *name;
        ImageFormat format;
        int xOffset;
        int x, y;
        unsigned long pixel;
        int byte;                              // offset in the data
        std::vector<unsigned char> expected;  // bytes from there
    };
    const ImageFormat msb = bitmapFormat(MSBFirst), lsb = bitmapFormat(LSBFirst);
    const Case cases[] = {
        {"1-bit MSB", msb, 0, 3, 1, 1, 1, {0x10}},
        {"1-bit MSB, x offset 2", msb, 2, 3, 1, 1, 1, {0x04}},
        {"1-bit LSB", lsb, 0, 3, 1, 1, 1, {0x08}},
        {"1-bit LSB, x offset 6", lsb, 6, 3, 1, 1, 3, {0x02}},
        {"8-bit Z", zFormat(8, 8, LSBFirst), 0, 2, 1, 0xAB, 6, {0xAB}},
        {"32-bit Z LSB", zFormat(24, 32, LSBFirst), 0, 1, 1, 0x12345678, 20, {0x78, 0x56, 0x34, 0x12}},
        {"32-bit Z MSB", zFormat(24, 32, MSBFirst), 0, 1, 1, 0x12345678, 20, {0x12, 0x34, 0x56, 0x78}},
        {"16-bit Z MSB (Xlib's pair)", zFormat(16, 16, MSBFirst), 0, 1, 1, 0x1234, 10, {0x12, 0x34}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XImage image = {};
        ASSERT_TRUE(ximgInitImage(&image, 4, 2, c.xOffset, NULL, &c.format));
        memset(image.data, 0, size_t(image.bytes_per_line) * 2);
        XPutPixel(&image, c.x, c.y, c.pixel);
        std::vector<unsigned char> got(reinterpret_cast<unsigned char *>(image.data) + c.byte,
                                       reinterpret_cast<unsigned char *>(image.data) + c.byte +
                                           c.expected.size());
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(XGetPixel(&image, c.x, c.y), c.pixel);
        if (c.format.depth == 1) {
            XPutPixel(&image, c.x, c.y, 2);  // bit 0 clear: the bit goes off
            EXPECT_EQ(XGetPixel(&image, c.x, c.y), 0u);
        }
        free(image.data);
    }
}

// ---- Copies between format pairs ----

TEST(XimgCopy, FormatPairs) {
    struct Case {
        const char *name;
        ImageFormat from, to;
        unsigned long pixel;
        unsigned long expected;        // the destination's pixel value
        std::vector<unsigned char> raw; // the destination's bytes of pixel (0, 0)
    };
    const Case cases[] = {
        {"16-bit LSB to MSB swaps", zFormat(16, 16, LSBFirst), zFormat(16, 16, MSBFirst), 0x1234,
         0x1234, {0x12, 0x34}},
        {"16-bit MSB to LSB swaps", zFormat(16, 16, MSBFirst), zFormat(16, 16, LSBFirst), 0x1234,
         0x1234, {0x34, 0x12}},
        {"8-bit never swaps", zFormat(8, 8, LSBFirst), zFormat(8, 8, MSBFirst), 0xC3, 0xC3, {0xC3}},
        {"24-bit LSB to MSB", zFormat(24, 24, LSBFirst), zFormat(24, 24, MSBFirst), 0x123456,
         0x123456, {0x12, 0x34, 0x56}},
        {"32-bit LSB to MSB", zFormat(32, 32, LSBFirst), zFormat(32, 32, MSBFirst), 0x11223344,
         0x11223344, {0x11, 0x22, 0x33, 0x44}},
        {"same layout copies bytes", zFormat(24, 32, MSBFirst), zFormat(24, 32, MSBFirst),
         0x00ABCDEF, 0x00ABCDEF, {0x00, 0xAB, 0xCD, 0xEF}},
        {"red and blue exchanged", zFormat(24, 32, LSBFirst, 0xFF0000, 0xFF00, 0xFF),
         zFormat(24, 32, LSBFirst, 0xFF, 0xFF00, 0xFF0000), 0x112233, 0x332211,
         {0x11, 0x22, 0x33, 0x00}},
        {"565 into 888 keeps channel widths", zFormat(16, 16, LSBFirst, 0xF800, 0x07E0, 0x1F),
         zFormat(24, 32, LSBFirst, 0xFF0000, 0xFF00, 0xFF), 0xF800 | 0x0020 | 0x0003,
         0x1F0103, {0x03, 0x01, 0x1F, 0x00}},
        {"bitmap MSB to LSB", bitmapFormat(MSBFirst), bitmapFormat(LSBFirst), 1, 1, {0x01}},
        {"bitmap into 8-bit Z", bitmapFormat(LSBFirst), zFormat(8, 8, LSBFirst), 1, 1, {0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImagePtr src = makeImage(c.from, 2, 2), dst = makeImage(c.to, 2, 2);
        ASSERT_TRUE(src && dst);
        fill(src.get(), {{c.pixel, 0}, {0, c.pixel}});
        ximgCopyArea(src.get(), 0, 0, 2, 2, dst.get(), 0, 0);
        EXPECT_EQ(pixels(dst.get()), (std::vector<std::vector<unsigned long>>{
                                         {c.expected, 0}, {0, c.expected}}));
        EXPECT_EQ(bytes(dst.get(), 0, int(c.raw.size())), c.raw);
    }
}

TEST(XimgCopy, RectanglesLeaveTheRestAlone) {
    const ImageFormat format = zFormat(8, 8, LSBFirst);
    struct Case {
        const char *name;
        int sx, sy, w, h, dx, dy;
        std::vector<std::vector<unsigned long>> expected;
    };
    const Case cases[] = {
        // Whole height at the origin but not the whole width: no whole-image copy.
        {"narrow column at origin", 0, 0, 1, 3, 0, 0, {{1, 0, 0}, {4, 0, 0}, {7, 0, 0}}},
        {"inner block moved", 1, 1, 2, 2, 0, 0, {{5, 6, 0}, {8, 9, 0}, {0, 0, 0}}},
        {"whole image", 0, 0, 3, 3, 0, 0, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
        {"single pixel to corner", 0, 0, 1, 1, 2, 2, {{0, 0, 0}, {0, 0, 0}, {0, 0, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImagePtr src = makeImage(format, 3, 3), dst = makeImage(format, 3, 3);
        fill(src.get(), {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
        ximgCopyArea(src.get(), c.sx, c.sy, c.w, c.h, dst.get(), c.dx, c.dy);
        EXPECT_EQ(pixels(dst.get()), c.expected);
    }
    // An overlapping move inside one image reads each row before writing it.
    ImagePtr one = makeImage(format, 3, 3);
    fill(one.get(), {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    ximgCopyArea(one.get(), 0, 0, 3, 2, one.get(), 0, 1);
    EXPECT_EQ(pixels(one.get()),
              (std::vector<std::vector<unsigned long>>{{1, 2, 3}, {1, 2, 3}, {4, 5, 6}}));
}

// ---- Scaling ----

TEST(XimgScale, BitmapShrinkSetsTheBlockOfEverySourcePixel) {
    const ImageFormat format = bitmapFormat(MSBFirst);
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 4; x++) {
            SCOPED_TRACE("source pixel " + std::to_string(x) + "," + std::to_string(y));
            ImagePtr src = makeImage(format, 4, 4), dst = makeImage(format, 2, 2);
            memset(dst->data, 0xFF, size_t(dst->bytes_per_line) * 2);
            XPutPixel(src.get(), x, y, 1);
            ximgScaleArea(src.get(), 0, 0, 4, 4, dst.get(), 0, 0, 2, 2, 0);
            for (int b = 0; b < 2; b++)
                for (int a = 0; a < 2; a++)
                    EXPECT_EQ(XGetPixel(dst.get(), a, b), (a == x / 2 && b == y / 2) ? 1u : 0u)
                        << a << "," << b;
        }
    }
}

TEST(XimgScale, KindsAndSizes) {
    using Rows = std::vector<std::vector<unsigned long>>;
    struct Case {
        const char *name;
        ImageFormat format;
        Rows source;
        int dstWidth, dstHeight;
        int dx, dy, dw, dh, kind;
        Rows expected;
    };
    const ImageFormat z8 = zFormat(8, 8, LSBFirst), z16 = zFormat(16, 16, MSBFirst);
    const ImageFormat bits = bitmapFormat(LSBFirst);
    const Case cases[] = {
        {"replicate 2x2 to 6x4, byte path", z8, {{1, 2}, {3, 4}}, 6, 4, 0, 0, 6, 4, 0,
         {{1, 1, 1, 2, 2, 2}, {1, 1, 1, 2, 2, 2}, {3, 3, 3, 4, 4, 4}, {3, 3, 3, 4, 4, 4}}},
        {"replicate 2x2 to 6x4, 16-bit", z16, {{1, 2}, {3, 4}}, 6, 4, 0, 0, 6, 4, 0,
         {{1, 1, 1, 2, 2, 2}, {1, 1, 1, 2, 2, 2}, {3, 3, 3, 4, 4, 4}, {3, 3, 3, 4, 4, 4}}},
        {"replicate 2x2 to 6x4, pixel path", bits, {{1, 0}, {0, 1}}, 6, 4, 0, 0, 6, 4, 0,
         {{1, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, {0, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 1}}},
        {"2x2 to 3x3 rounds", z8, {{1, 2}, {3, 4}}, 3, 3, 0, 0, 3, 3, 0,
         {{1, 2, 2}, {3, 4, 4}, {3, 4, 4}}},
        {"same size copies", z8, {{1, 2}, {3, 4}}, 2, 2, 0, 0, 2, 2, 0, {{1, 2}, {3, 4}}},
        {"kind 1 puts the right end on top", z8, {{0xA, 0xB}}, 1, 2, 0, 0, 1, 2, 1, {{0xB}, {0xA}}},
        {"kind 2 turns upside down", z8, {{1, 2}, {3, 4}}, 2, 2, 0, 0, 2, 2, 2, {{4, 3}, {2, 1}}},
        {"kind 3 puts the left end on top", z8, {{0xA, 0xB}}, 1, 2, 0, 0, 1, 2, 3, {{0xA}, {0xB}}},
        {"kind 1 of a square", z8, {{1, 2}, {3, 4}}, 2, 2, 0, 0, 2, 2, 1, {{2, 4}, {1, 3}}},
        {"kind 3 of a square", z8, {{1, 2}, {3, 4}}, 2, 2, 0, 0, 2, 2, 3, {{3, 1}, {4, 2}}},
        // 3 columns into 5, cut after 2 by the image edge: the left part of
        // the scaled picture, not the whole picture squeezed.
        {"cut destination keeps the scale", z8, {{1, 2, 3}}, 4, 1, 2, 0, 5, 1, 0, {{0, 0, 1, 2}}},
        {"kind above 3 does nothing", z8, {{1, 2}, {3, 4}}, 2, 2, 0, 0, 2, 2, 4, {{0, 0}, {0, 0}}},
        {"zero size does nothing", z8, {{1, 2}, {3, 4}}, 2, 2, 0, 0, 0, 2, 0, {{0, 0}, {0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int sw = int(c.source[0].size()), sh = int(c.source.size());
        ImagePtr src = makeImage(c.format, sw, sh), dst = makeImage(c.format, c.dstWidth, c.dstHeight);
        fill(src.get(), c.source);
        ximgScaleArea(src.get(), 0, 0, sw, sh, dst.get(), c.dx, c.dy, c.dw, c.dh, c.kind);
        EXPECT_EQ(pixels(dst.get()), c.expected);
    }
    ImagePtr same = makeImage(z8, 2, 2);
    fill(same.get(), {{1, 2}, {3, 4}});
    ximgScaleArea(same.get(), 0, 0, 1, 1, same.get(), 0, 0, 2, 2, 0);
    EXPECT_EQ(pixels(same.get()), (Rows{{1, 2}, {3, 4}}));
}

// The index maps follow the destination's size; none is capped.
TEST(XimgScale, WideDestinationsNeedNoFixedMaps) {
    const ImageFormat format = zFormat(8, 8, LSBFirst);
    ImagePtr src = makeImage(format, 3, 1), dst = makeImage(format, 40000, 1);
    fill(src.get(), {{1, 2, 3}});
    ximgScaleArea(src.get(), 0, 0, 3, 1, dst.get(), 0, 0, 40000, 1, 0);
    EXPECT_EQ(XGetPixel(dst.get(), 0, 0), 1u);
    EXPECT_EQ(XGetPixel(dst.get(), 19999, 0), 2u);
    EXPECT_EQ(XGetPixel(dst.get(), 20001, 0), 3u);
    EXPECT_EQ(XGetPixel(dst.get(), 39999, 0), 3u);
    ximgScaleArea(src.get(), 0, 0, 3, 1, dst.get(), 0, 0, 40000, 1, 2);
    EXPECT_EQ(XGetPixel(dst.get(), 0, 0), 3u);
    EXPECT_EQ(XGetPixel(dst.get(), 39999, 0), 1u);
}

TEST(XimgScale, QuarterTurns) {
    struct Case {
        int angle;
        int ok, turns;
    };
    const Case cases[] = {{-90, 1, 3}, {360, 1, 0}, {-360, 1, 0}, {45, 0, 0},
                          {450, 1, 1}, {270, 1, 3}, {-450, 1, 3}, {91, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.angle);
        int turns = -1;
        EXPECT_EQ(ximgQuarterTurns(c.angle, &turns), c.ok);
        if (c.ok) {
            EXPECT_EQ(turns, c.turns);
        }
    }
}

TEST(XimgScale, SmoothScale) {
    using Rows = std::vector<std::vector<unsigned long>>;
    const ImageFormat bits = bitmapFormat(MSBFirst);
    ImagePtr square = makeImage(bits, 2, 2);
    fill(square.get(), {{1, 1}, {1, 1}});

    // Doubled and smoothed: a corner sees only 4 set pixels, no majority.
    ImagePtr doubled(ximgSmoothScale(square.get(), 2.0, 2.0));
    ASSERT_NE(doubled, nullptr);
    EXPECT_EQ(pixels(doubled.get()),
              (Rows{{0, 1, 1, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 1, 1, 0}}));

    ImagePtr same(ximgSmoothScale(square.get(), 1.0, 1.0));
    ASSERT_NE(same, nullptr);
    EXPECT_NE(same.get(), square.get());
    EXPECT_EQ(pixels(same.get()), pixels(square.get()));

    ImagePtr twice(ximgSmoothScale(square.get(), 4.0, 4.0));
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice->width, 8);
    EXPECT_EQ(twice->height, 8);

    ImagePtr deep = makeImage(zFormat(24, 32, LSBFirst), 4, 4);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            XPutPixel(deep.get(), x, y, unsigned(16 * y + x));
    ImagePtr half(ximgSmoothScale(deep.get(), 0.5, 0.5));
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(pixels(half.get()), (Rows{{0x00, 0x02}, {0x20, 0x22}}));

    ImagePtr tiny(ximgSmoothScale(deep.get(), 0.1, 0.1));
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny->width, 1);
    EXPECT_EQ(tiny->height, 1);
}

// ---- Text stamp and pixel values ----

TEST(XimgStamp, GrowsTheCopyAndDrawsGlyphs) {
    ImagePtr image = makeImage(zFormat(8, 8, LSBFirst), 10, 4);
    memset(image->data, 0, size_t(image->bytes_per_line) * 4);
    ImagePtr stamped(ximgStampText(image.get(), 0, 0, "abc"));
    ASSERT_NE(stamped, nullptr);
    EXPECT_EQ(stamped->width, 15);
    EXPECT_EQ(stamped->height, 8);

    // A byte above 126 is skipped without moving, so "0" lands at x = 2.
    ImagePtr zero(ximgStampText(image.get(), 2, 0, "\xC8"
                                                   "0"));
    ASSERT_NE(zero, nullptr);
    const unsigned char glyph[8] = {0x00, 0x20, 0x50, 0x50, 0x50, 0x50, 0x20, 0x00};
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 5; x++)
            EXPECT_EQ(XGetPixel(zero.get(), 2 + x, y), (glyph[y] & (0x80 >> x)) ? 1u : 0u)
                << x << "," << y;
    // The input stays as it was.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 10; x++)
            ASSERT_EQ(XGetPixel(image.get(), x, y), 0u);
}

TEST(XimgPixelValues, DistinctValuesInScanOrder) {
    struct Case {
        const char *name;
        ImageFormat format;
        std::vector<uint32_t> expected;
    };
    // (0, 0) first, then rows from the last; 8-bit images left to right,
    // others right to left.
    const Case cases[] = {
        {"8-bit", zFormat(8, 8, LSBFirst), {5, 7, 8, 6}},
        {"16-bit", zFormat(16, 16, LSBFirst), {5, 8, 7, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImagePtr image = makeImage(c.format, 3, 2);
        fill(image.get(), {{5, 6, 5}, {7, 5, 8}});
        int count = 0;
        uint32_t *values = ximgPixelValues(image.get(), &count);
        ASSERT_NE(values, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(values, values + count), c.expected);
        free(values);
    }
}

TEST(XimgPixelValues, RemovePixelGroup) {
    struct Case {
        const char *name;
        uint32_t pixel, planes;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"plane group", 4, 3, {12, 3}},
        {"pixel only", 4, 0, {5, 6, 7, 12, 3}},
        {"group of plane 8", 4, 8, {5, 6, 7, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> list = {4, 5, 6, 7, 12, 3};
        int n = ximgRemovePixelGroup(c.pixel, c.planes, list.data(), int(list.size()));
        EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.begin() + n), c.expected);
    }
}

TEST(XimgLooksValid, Plausibility) {
    ImagePtr image = makeImage(zFormat(8, 8, LSBFirst), 4, 4);
    EXPECT_TRUE(ximgLooksValid(image.get()));
    EXPECT_FALSE(ximgLooksValid(nullptr));
    EXPECT_FALSE(ximgLooksValid(reinterpret_cast<XImage *>(uintptr_t(4096))));
    EXPECT_FALSE(ximgLooksValid(reinterpret_cast<XImage *>(reinterpret_cast<char *>(image.get()) + 2)));
    XImage copy = *image;
    copy.format = 3;
    EXPECT_FALSE(ximgLooksValid(&copy));
    copy = *image;
    copy.width = 70000;
    EXPECT_FALSE(ximgLooksValid(&copy));
    copy = *image;
    copy.height = -1;
    EXPECT_FALSE(ximgLooksValid(&copy));
}

// ---- Packed RGB and PPM ----

TEST(XimgRgb, ChannelsScaleToEightBits) {
    struct Case {
        const char *name;
        ImageFormat format;
        unsigned long pixel;
        unsigned char rgb[3];
    };
    const Case cases[] = {
        {"565 red", zFormat(16, 16, LSBFirst, 0xF800, 0x07E0, 0x1F), 0xF800, {0xF8, 0x00, 0x00}},
        {"565 green", zFormat(16, 16, LSBFirst, 0xF800, 0x07E0, 0x1F), 0x07E0, {0x00, 0xFC, 0x00}},
        {"565 blue", zFormat(16, 16, LSBFirst, 0xF800, 0x07E0, 0x1F), 0x001F, {0x00, 0x00, 0xF8}},
        {"888", zFormat(24, 32, MSBFirst, 0xFF0000, 0xFF00, 0xFF), 0x123456, {0x12, 0x34, 0x56}},
        {"10-bit channels keep their top bits", zFormat(30, 32, LSBFirst, 0x3FF00000, 0xFFC00, 0x3FF),
         0x3FF00000 | (0x155u << 10) | 0x003, {0xFF, 0x55, 0x00}},
        {"no masks", zFormat(8, 8, LSBFirst), 0xFF, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImagePtr image = makeImage(c.format, 1, 1);
        XPutPixel(image.get(), 0, 0, c.pixel);
        unsigned char rgb[3] = {1, 1, 1};
        ximgToRgb24(image.get(), rgb, 0, 0, 1);
        EXPECT_EQ(std::vector<unsigned char>(rgb, rgb + 3), std::vector<unsigned char>(c.rgb, c.rgb + 3));
    }
}

TEST(XimgRgb, PlacementInALargerBuffer) {
    ImagePtr image = makeImage(zFormat(24, 32, LSBFirst, 0xFF0000, 0xFF00, 0xFF), 2, 1);
    fill(image.get(), {{0x010203, 0x040506}});
    std::vector<unsigned char> buffer(4 * 3 * 3, 0xEE);
    ximgToRgb24(image.get(), buffer.data(), 1, 2, 4);
    const size_t at = (2 * 4 + 1) * 3;
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin() + at, buffer.begin() + at + 6),
              (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(buffer[at - 1], 0xEE);
    EXPECT_EQ(buffer[at + 6], 0xEE);
}

TEST(XimgPpm, MemoryAndFiles) {
    ImagePtr image = makeImage(zFormat(24, 32, LSBFirst, 0xFF0000, 0xFF00, 0xFF), 2, 1);
    fill(image.get(), {{0x102030, 0x405060}});
    const std::string expected = std::string("P6 2 1 255\n") + "\x10\x20\x30\x40\x50\x60";

    size_t length = 0;
    unsigned char *memory = ximgToPpmMemory(image.get(), &length);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(memory), length), expected);
    free(memory);

    TempDir dir;
    const std::string path = dir.file("out.ppm");
    EXPECT_EQ(ximgWritePpm(image.get(), path.c_str()), nullptr);
    EXPECT_EQ(readFile(path), expected);
}

TEST(XimgPpm, FailuresNameTheFile) {
    const unsigned char rgb[3] = {1, 2, 3};
    struct Case {
        const char *name;
        std::string path;
        std::string prefix;
    };
    const std::string longPath(4096, 'a');
    const Case cases[] = {
        {"missing directory", "/nonexistent-dir/x.ppm", "Can't create file '/nonexistent-dir/x.ppm': "},
        {"4096 characters", longPath, "Can't create file '" + longPath.substr(0, 100)},
        {"device full", "/dev/full", "Can't write file '/dev/full': "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *message = ximgWritePpmData(rgb, 1, 1, c.path.c_str());
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(std::string(message).substr(0, c.prefix.size()), c.prefix);
    }
}

TEST(XimgPpm, DashWritesStandardOutputAndLeavesItOpen) {
    TempDir dir;
    const std::string path = dir.file("stdout.ppm");
    fflush(stdout);
    int saved = dup(1);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    close(file);
    const unsigned char rgb[6] = {9, 8, 7, 6, 5, 4};
    const char *message = ximgWritePpmData(rgb, 1, 2, "-");
    bool open = fcntl(1, F_GETFD) != -1;
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(message, nullptr);
    EXPECT_TRUE(open);
    EXPECT_EQ(readFile(path), std::string("P6 1 2 255\n") + "\x09\x08\x07\x06\x05\x04");
}

TEST(XimgRgb, CopyAreaClipsToBothBuffers) {
    struct Case {
        const char *name;
        int sx, sy, w, h, dx, dy;
        std::vector<int> expected;  // destination pixels (first byte of each), 4x2
    };
    // Source pixel value = 10 * row + column + 1.
    const Case cases[] = {
        {"inside", 0, 0, 2, 1, 1, 1, {0, 0, 0, 0, 0, 1, 2, 0}},
        {"negative dx starts 2 columns in and stops at the rectangle", 0, 0, 3, 1, -2, 0,
         {3, 0, 0, 0, 0, 0, 0, 0}},
        {"negative dy", 1, 0, 1, 2, 0, -1, {12, 0, 0, 0, 0, 0, 0, 0}},
        {"cut at the destination's edge", 0, 0, 4, 2, 2, 1, {0, 0, 0, 0, 0, 0, 1, 2}},
        {"past the destination", 0, 0, 1, 1, 5, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"negative source x is cut", -1, 0, 2, 1, 0, 0, {0, 1, 0, 0, 0, 0, 0, 0}},
    };
    std::vector<unsigned char> src(4 * 2 * 3);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++)
            for (int k = 0; k < 3; k++)
                src[size_t((y * 4 + x) * 3 + k)] = (unsigned char)(10 * y + x + 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> dst(4 * 2 * 3, 0);
        ximgRgbCopyArea(src.data(), 4, 2, dst.data(), 4, 2, c.sx, c.sy, c.w, c.h, c.dx, c.dy);
        std::vector<int> got;
        for (size_t i = 0; i < 8; i++)
            got.push_back(dst[i * 3]);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(XimgRgb, PadCopiesAndZeroFills) {
    const unsigned char src[2 * 2 * 3] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    unsigned char *out = nullptr;
    ASSERT_EQ(ximgRgbPad(src, 2, 2, 3, 3, &out), nullptr);
    std::vector<unsigned char> got(out, out + 27);
    free(out);
    std::vector<unsigned char> expected(27, 0);
    for (int k = 0; k < 3; k++) {
        expected[size_t(k)] = 1;
        expected[size_t(3 + k)] = 2;
        expected[size_t(9 + k)] = 3;
        expected[size_t(12 + k)] = 4;
    }
    EXPECT_EQ(got, expected);
    // Fewer rows and a narrower width than the source.
    ASSERT_EQ(ximgRgbPad(src, 2, 2, 1, 1, &out), nullptr);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 3), (std::vector<unsigned char>{1, 1, 1}));
    free(out);
}

// ---- Pixel buffers ----

TEST(XimgPixbuf, LayoutAndAccess) {
    struct Case {
        const char *name;
        int width, height, xOffset, yOffset, componentSize, components, rowWidth, lsb, pad;
        int bytesPerLine;
        uint32_t size;
        int x, y;
        int byte;
        unsigned char value;
    };
    const Case cases[] = {
        {"bitwise MSB", 10, 2, 0, 0, 0, 1, 0, 0, 1, 2, 4, 3, 1, 2, 0x10},
        {"bitwise LSB with offsets", 10, 2, 2, 1, 0, 1, 0, 1, 1, 2, 6, 3, 1, 4, 0x20},
        {"bitwise pad 4", 10, 1, 0, 0, 0, 1, 0, 0, 4, 4, 4, 9, 0, 1, 0x40},
        {"bytes, pad 4", 3, 2, 0, 0, 1, 3, 0, 0, 4, 12, 24, 1, 1, 15, 0x7F},
        {"bytes wider than pad", 3, 2, 1, 0, 2, 2, 5, 0, 1, 20, 40, 1, 1, 28, 0x7F},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PixelBuffer buffer;
        unsigned char *data = pixbufInit(&buffer, nullptr, c.width, c.height, c.xOffset, c.yOffset,
                                         c.componentSize, c.components, c.rowWidth, c.lsb, c.pad);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(buffer.bytesPerLine, c.bytesPerLine);
        EXPECT_EQ(buffer.size, c.size);
        memset(data, 0, buffer.size);
        std::vector<unsigned char> pixel(size_t(buffer.bitwise ? 1 : buffer.pixelSize), 0x7F);
        pixbufPut(&buffer, c.x, c.y, pixel.data());
        EXPECT_EQ(data[c.byte], c.value);
        std::vector<unsigned char> back(pixel.size(), 0);
        pixbufGet(&buffer, c.x, c.y, back.data());
        EXPECT_NE(back[0], 0);
        if (buffer.bitwise) {
            pixel[0] = 0;
            pixbufPut(&buffer, c.x, c.y, pixel.data());
            EXPECT_EQ(data[c.byte], 0);
        }
        free(data);
    }
}

TEST(XimgPixbuf, FromImageTurnsRowsUpsideDown) {
    ImagePtr image = makeImage(zFormat(8, 8, LSBFirst), 2, 3);
    fill(image.get(), {{1, 2}, {3, 4}, {5, 6}});
    unsigned char data[3 * 2] = {};
    PixelBuffer buffer;
    pixbufInit(&buffer, data, 2, 3, 0, 0, 1, 1, 0, 0, 1);
    pixbufFromImage(image.get(), 0, 1, 2, 2, &buffer, 0, 0);
    EXPECT_EQ(std::vector<unsigned char>(data, data + 6),
              (std::vector<unsigned char>{5, 6, 3, 4, 0, 0}));
}

// ---- On a display ----

class XimgDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new Xvfb();
        if (server->ok())
            display = XOpenDisplay(server->display().c_str());
    }
    static void TearDownTestSuite() {
        if (display)
            XCloseDisplay(display);
        display = nullptr;
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->ok()) << server->error();
        ASSERT_NE(display, nullptr);
    }
    static Xvfb *server;
    static Display *display;
};

Xvfb *XimgDisplay::server = nullptr;
Display *XimgDisplay::display = nullptr;

TEST_F(XimgDisplay, DisplayFormatsAndTemplates) {
    Visual *visual = DefaultVisual(display, 0);
    ImageFormat *z = ximgDisplayFormat(display, ZPixmap, 24, visual);
    EXPECT_EQ(z->bitsPerPixel, 32u);
    EXPECT_EQ(z->scanlinePad, 32u);
    EXPECT_EQ(z->redMask, visual->red_mask);
    EXPECT_EQ(z->byteOrder, uint32_t(ImageByteOrder(display)));
    ImageFormat *unlisted = ximgDisplayFormat(display, ZPixmap, 7, visual);
    EXPECT_EQ(unlisted, z);
    EXPECT_EQ(unlisted->bitsPerPixel, 1u);
    EXPECT_EQ(unlisted->scanlinePad, uint32_t(BitmapPad(display)));
    EXPECT_EQ(ximgDisplayFormat(display, ZPixmap, 1, visual)->redMask, 0u);

    EXPECT_TRUE(ximgHasPixmapDepth(display, 24));
    EXPECT_FALSE(ximgHasPixmapDepth(display, 7));

    Display *second = XOpenDisplay(server->display().c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(ximgSameFormats(display, second, ZPixmap, 24));
    EXPECT_TRUE(ximgSameFormats(display, display, ZPixmap, 7));
    XCloseDisplay(second);

    XImage header;
    ASSERT_TRUE(ximgDisplayTemplate(display, &header));
    EXPECT_EQ(header.depth, DefaultDepth(display, 0));
    EXPECT_EQ(header.width, 1);
    EXPECT_EQ(header.data, nullptr);
    ximgBitmapTemplate(display, &header);
    EXPECT_EQ(header.depth, 1);
    EXPECT_EQ(header.format, XYBitmap);

    XImage *read = XGetImage(display, DefaultRootWindow(display), 0, 0, 2, 2, AllPlanes, ZPixmap);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(ximgMatchesDisplay(read, display));
    read->byte_order = !read->byte_order;
    EXPECT_FALSE(ximgMatchesDisplay(read, display));
    XDestroyImage(read);
}

// A window drawn by the server, read, converted and written as PPM: every
// pixel of the file must be the server's own pixel of the window.
TEST_F(XimgDisplay, WindowToPpmMatchesTheServer) {
    const int width = 37, height = 23;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height,
                                        0, 0, 0x203040);
    XMapWindow(display, window);
    GC gc = XCreateGC(display, window, 0, NULL);
    const unsigned long colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x123456};
    for (int i = 0; i < 5; i++) {
        XSetForeground(display, gc, colours[i]);
        XFillRectangle(display, window, gc, 3 + 6 * i, 2 + 3 * i, 5, 9);
    }
    XSetForeground(display, gc, 0xABCDEF);
    XDrawLine(display, window, gc, 0, height - 1, width - 1, 0);
    XFreeGC(display, gc);
    XSync(display, False);

    XImage *image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    ximgSetAccessors(image);
    TempDir dir;
    const std::string path = dir.file("window.ppm");
    EXPECT_EQ(ximgWritePpm(image, path.c_str()), nullptr);
    XDestroyImage(image);

    XImage *direct = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    ASSERT_NE(direct, nullptr);
    const std::string header = "P6 37 23 255\n";
    std::string ppm = readFile(path);
    ASSERT_EQ(ppm.size(), header.size() + size_t(width * height * 3));
    EXPECT_EQ(ppm.substr(0, header.size()), header);
    const unsigned char *rgb = reinterpret_cast<const unsigned char *>(ppm.data() + header.size());
    int differences = 0;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++, rgb += 3) {
            unsigned long p = XGetPixel(direct, x, y);
            unsigned long fromFile = unsigned(rgb[0]) << 16 | unsigned(rgb[1]) << 8 | rgb[2];
            differences += fromFile != (p & 0xFFFFFF);
        }
    }
    EXPECT_EQ(differences, 0);
    // The picture is not uniform, so the comparison means something.
    EXPECT_NE(XGetPixel(direct, 4, 3), XGetPixel(direct, 0, 0));
    XDestroyImage(direct);
    XDestroyWindow(display, window);
}

TEST_F(XimgDisplay, PixmapsFromImagesAndDrawables) {
    ImageFormat *format = ximgDisplayFormat(display, ZPixmap, 24, DefaultVisual(display, 0));
    ImagePtr image(ximgCreateImage(format, 5, 4));
    ASSERT_NE(image, nullptr);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 5; x++)
            XPutPixel(image.get(), x, y, unsigned(0x10000 * x + 0x100 * y + 7));
    Pixmap pixmap = ximgToPixmap(image.get(), display, 0);
    ASSERT_NE(pixmap, 0u);
    Pixmap copy = ximgCopyDrawable(display, pixmap, 0, 0, 0);
    ASSERT_NE(copy, 0u);
    XImage *back = XGetImage(display, copy, 0, 0, 5, 4, AllPlanes, ZPixmap);
    ASSERT_NE(back, nullptr);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 5; x++)
            EXPECT_EQ(XGetPixel(back, x, y) & 0xFFFFFF, XGetPixel(image.get(), x, y)) << x << "," << y;
    XDestroyImage(back);
    XFreePixmap(display, copy);
    XFreePixmap(display, pixmap);
}

TEST_F(XimgDisplay, ScaleDrawableSmoothsBitmaps) {
    Pixmap bitmap = XCreatePixmap(display, DefaultRootWindow(display), 2, 2, 1);
    GC gc = XCreateGC(display, bitmap, 0, NULL);
    XSetForeground(display, gc, 1);
    XFillRectangle(display, bitmap, gc, 0, 0, 2, 2);
    XFreeGC(display, gc);
    Pixmap scaled = ximgScaleDrawable(display, bitmap, display, DefaultRootWindow(display), 2, 2);
    ASSERT_NE(scaled, 0u);
    XImage *read = XGetImage(display, scaled, 0, 0, 4, 4, AllPlanes, ZPixmap);
    ASSERT_NE(read, nullptr);
    const char *expected[] = {".##.", "####", "####", ".##."};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(XGetPixel(read, x, y), expected[y][x] == '#' ? 1u : 0u) << x << "," << y;
    XDestroyImage(read);
    XFreePixmap(display, scaled);
    XFreePixmap(display, bitmap);
}

TEST_F(XimgDisplay, IconsLandAtTheirPlace) {
    struct Case {
        const char *name;
        void (*draw)(Display *, Drawable, GC, int, int);
        int width, height;
    };
    const Case cases[] = {
        {"stop", ximgDrawStopIcon, 64, 64},
        {"warning", ximgDrawWarningIcon, 32, 32},
        {"large emblem", ximgDrawEmblemLarge, 65, 64},
        {"medium emblem", ximgDrawEmblemMedium, 32, 32},
        {"small emblem", ximgDrawEmblemSmall, 24, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int x0 = 7, y0 = 5, size = 90;
        Pixmap target = XCreatePixmap(display, DefaultRootWindow(display), size, size, 1);
        GC gc = XCreateGC(display, target, 0, NULL);
        XSetForeground(display, gc, 0);
        XFillRectangle(display, target, gc, 0, 0, size, size);
        XSetForeground(display, gc, 1);
        XSetBackground(display, gc, 0);
        c.draw(display, target, gc, x0, y0);
        XImage *read = XGetImage(display, target, 0, 0, size, size, AllPlanes, ZPixmap);
        ASSERT_NE(read, nullptr);
        int minX = size, minY = size, maxX = -1, maxY = -1;
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++)
                if (XGetPixel(read, x, y)) {
                    minX = std::min(minX, x), maxX = std::max(maxX, x);
                    minY = std::min(minY, y), maxY = std::max(maxY, y);
                }
        XDestroyImage(read);
        XFreeGC(display, gc);
        XFreePixmap(display, target);
        // Ink inside the icon's box and touching most of it.
        EXPECT_GE(minX, x0);
        EXPECT_GE(minY, y0);
        EXPECT_LT(maxX, x0 + c.width);
        EXPECT_LT(maxY, y0 + c.height);
        EXPECT_GT(maxX - minX, c.width / 2);
        EXPECT_GT(maxY - minY, c.height / 2);
    }
}

TEST_F(XimgDisplay, ShowDrawableCascades) {
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 30, 20, 1);
    std::vector<Window> seen;
    auto children = [&]() {
        Window root, parent, *list = nullptr;
        unsigned count = 0;
        XQueryTree(display, DefaultRootWindow(display), &root, &parent, &list, &count);
        std::vector<Window> result(list, list + count);
        if (list)
            XFree(list);
        return result;
    };
    std::vector<Window> before = children();
    ximgShowDrawable(display, pixmap);
    ximgShowDrawable(display, pixmap);
    std::vector<Window> after = children();
    ASSERT_EQ(after.size(), before.size() + 2);
    int lastX = -1, lastY = -1;
    for (size_t i = before.size(); i < after.size(); i++) {
        XWindowAttributes a;
        ASSERT_TRUE(XGetWindowAttributes(display, after[i], &a));
        EXPECT_TRUE(a.override_redirect);
        EXPECT_EQ(a.map_state, IsViewable);
        EXPECT_EQ(a.width, 30);
        EXPECT_EQ(a.height, 20);
        if (lastX >= 0) {
            EXPECT_EQ(a.x, lastX + 10);
            EXPECT_EQ(a.y, lastY + 10);
        }
        lastX = a.x;
        lastY = a.y;
        XDestroyWindow(display, after[i]);
    }
    XFreePixmap(display, pixmap);
}

}  // namespace
