// Tests of the CursorImage record: its size, deep copies and release. The
// sanitizer build proves the buffers are freed exactly once.
#include <gtest/gtest.h>

#include "xhelpers/divede.h"

#include <cstdlib>
#include <cstring>

namespace {

uint8_t *filled(size_t size, uint8_t value)
{
    auto *buffer = static_cast<uint8_t *>(malloc(size));
    memset(buffer, value, size);
    return buffer;
}

CursorImage coreImage(uint16_t width, uint16_t height)
{
    CursorImage image{};
    image.width = width;
    image.height = height;
    image.bitsPerPixel = 1;
    image.hotX = 3;
    image.hotY = -2;
    image.foreground.red = 0xFFFF;
    image.background.pixel = 7;
    image.delay = 40;
    return image;
}

TEST(CursorImageTest, SizeRoundsEachRowUpToWholeBytes) {
    struct Case {
        const char *name;
        uint16_t width, height, bitsPerPixel;
        size_t expected;
    } cases[] = {
        {"16x16 bitmap", 16, 16, 1, 32},
        {"17 pixels need 3 bytes a row", 17, 3, 1, 9},
        {"one pixel", 1, 1, 1, 1},
        {"32-bit picture", 2, 3, 32, 24},
        {"no width", 0, 5, 1, 0},
        {"largest 32-bit picture", 65535, 65535, 32, size_t(262140) * 65535},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CursorImage image{};
        image.width = c.width;
        image.height = c.height;
        image.bitsPerPixel = c.bitsPerPixel;
        EXPECT_EQ(xrcCursorImageSize(&image), c.expected);
    }
}

TEST(CursorImageTest, CopyOwnsBuffersOfItsOwn) {
    CursorImage source = coreImage(12, 4); // 2 bytes a row
    size_t size = xrcCursorImageSize(&source);
    source.image = filled(size, 0xA5);
    source.mask = filled(size, 0x3C);
    CursorImage copy{};
    ASSERT_EQ(xrcCursorImageCopy(&source, &copy), 1);
    EXPECT_EQ(copy.width, 12);
    EXPECT_EQ(copy.hotY, -2);
    EXPECT_EQ(copy.foreground.red, 0xFFFF);
    EXPECT_EQ(copy.background.pixel, 7u);
    EXPECT_EQ(copy.delay, 40u);
    ASSERT_NE(copy.image, nullptr);
    ASSERT_NE(copy.mask, nullptr);
    EXPECT_NE(copy.image, source.image);
    EXPECT_NE(copy.mask, source.mask);
    EXPECT_NE(copy.mask, copy.image);

    // The copy outlives its source unchanged.
    memset(source.image, 0, size);
    xrcCursorImageFree(&source);
    EXPECT_EQ(source.image, nullptr);
    EXPECT_EQ(source.mask, nullptr);
    for (size_t i = 0; i < size; i++) {
        ASSERT_EQ(copy.image[i], 0xA5) << i;
        ASSERT_EQ(copy.mask[i], 0x3C) << i;
    }
    xrcCursorImageFree(&copy);
}

TEST(CursorImageTest, MaskThatIsTheImageIsFreedOnceAndCopiedApart) {
    CursorImage source = coreImage(8, 8);
    source.image = filled(xrcCursorImageSize(&source), 0x81);
    source.mask = source.image;
    CursorImage copy{};
    ASSERT_EQ(xrcCursorImageCopy(&source, &copy), 1);
    EXPECT_NE(copy.image, source.image);
    ASSERT_NE(copy.mask, nullptr);
    EXPECT_NE(copy.mask, copy.image);
    EXPECT_EQ(copy.mask[7], 0x81);
    xrcCursorImageFree(&source);
    xrcCursorImageFree(&copy);
    // Released records are empty and may be released again.
    xrcCursorImageFree(&copy);
    xrcCursorImageFree(NULL);
}

TEST(CursorImageTest, CopyOfPartialRecords) {
    struct Case {
        const char *name;
        uint16_t width;
        bool image, mask;
    } cases[] = {
        {"RENDER picture without a mask", 4, true, false},
        {"no picture at all", 4, false, false},
        {"empty picture", 0, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CursorImage source = coreImage(c.width, 2);
        source.bitsPerPixel = 32;
        // An empty picture still holds (one-byte) buffers of its own.
        size_t size = xrcCursorImageSize(&source) ? xrcCursorImageSize(&source) : 1;
        source.image = c.image ? filled(size, 1) : NULL;
        source.mask = c.mask ? filled(size, 2) : NULL;
        CursorImage copy{};
        ASSERT_EQ(xrcCursorImageCopy(&source, &copy), 1);
        EXPECT_EQ(copy.image != NULL, c.image && xrcCursorImageSize(&source) != 0);
        EXPECT_EQ(copy.mask != NULL, c.mask && xrcCursorImageSize(&source) != 0);
        if (copy.image) {
            EXPECT_EQ(copy.image[size - 1], 1);
        }
        xrcCursorImageFree(&source);
        xrcCursorImageFree(&copy);
    }
}

} // namespace
