// Tests of the CursorImage record: its size, deep copies and release. The
// sanitizer build proves the buffers are freed exactly once. A saved
// modifier map moved onto another keycode range.
#include <gtest/gtest.h>

#include "xhelpers/divede.h"

#include <X11/extensions/XI.h>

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

// ---- Library texts, the UTF-8 reader, keysyms and scores ----

// A saved modifier map put on a keyboard of another keycode range: every
// keycode moves by the difference of the minimums in 8 bits, one that
// leaves the range becomes 0, and empty places stay empty.
TEST(ModifierMapTest, ShiftMovesKeycodesAndDropsThoseOutOfRange) {
    struct Case {
        const char *name;
        int delta, min, max;
        uint8_t keycode, expected;
    } cases[] = {
        {"up within the range", 2, 10, 255, 50, 52},
        {"down within the range", -2, 8, 255, 50, 48},
        {"onto the minimum", 2, 10, 255, 8, 10},
        {"onto the maximum", 2, 8, 100, 98, 100},
        {"below the minimum", -5, 8, 255, 12, 0},
        {"above the maximum", 2, 8, 100, 99, 0},
        {"past 255 wraps into 8 bits", 10, 8, 255, 250, 0},
        {"wrapped back into the range", 20, 8, 255, 250, 14},
        {"an empty place stays empty", 10, 8, 255, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        XModifierKeymap *map = XNewModifiermap(2);
        ASSERT_NE(map, nullptr);
        memset(map->modifiermap, 0, 16);
        // The keycode in the second column of Mod3 (row 5), a neighbour
        // that stays in range beside it.
        map->modifiermap[5 * 2 + 1] = c.keycode;
        map->modifiermap[0] = 60;
        XModifierKeymap *shifted = xrcShiftModifierMap(map, c.delta, c.min, c.max);
        ASSERT_NE(shifted, nullptr);
        EXPECT_EQ(shifted->max_keypermod, 2);
        EXPECT_EQ(shifted->modifiermap[5 * 2 + 1], c.expected);
        EXPECT_EQ(shifted->modifiermap[0], 60 + c.delta);
        for (int i = 1; i < 16; i++) {
            if (i != 5 * 2 + 1) {
                EXPECT_EQ(shifted->modifiermap[i], 0) << i;
            }
        }
        EXPECT_EQ(map->modifiermap[5 * 2 + 1], c.keycode) << "the original is left as it was";
        XFreeModifiermap(shifted);
        XFreeModifiermap(map);
    }
}

TEST(DivedeTextTest, StatisticsListOnlyCountersThatMoved) {
    xrcStats = XrcStatistics{};
    EXPECT_STREQ(xrcError(nullptr, "Bad %d", 7), "Bad 7 (XRC)");
    EXPECT_STREQ(xrcStatistics(), "1e");
    xrcStats.displays = 2;
    xrcStats.clicks = 3;
    xrcStats.mappingRefreshes = 1;
    EXPECT_STREQ(xrcStatistics(), "1e2d3b1r");
    xrcStats = XrcStatistics{};
    EXPECT_STREQ(xrcStatistics(), "0e");
    EXPECT_STREQ(xrcDeviceName(256), "mouse");
    EXPECT_STREQ(xrcDeviceName(257), "keyboard");
    EXPECT_STREQ(xrcDeviceName(12), "input device #12");
}

TEST(DivedeTextTest, Utf8ReaderStopsAtBadOrCutSequences) {
    struct Case {
        const char *name;
        const char *bytes;
        uint32_t expected;
        size_t consumed;
    } cases[] = {
        {"ASCII", "A", 0x41, 1},
        {"two bytes", "\xc2\xb0", 0xb0, 2},
        {"overlong lead", "\xc1\x81", 0, 1},
        {"continuation first", "\x80", 0, 1},
        {"euro", "\xe2\x82\xac", 0x20ac, 3},
        {"four bytes", "\xf0\x9f\x98\x80", 0x1f600, 4},
        {"cut before the end", "\xe2\x82", 0, 2},
        {"bad continuation", "\xc3" "A", 0, 1},
        {"end", "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *cursor = c.bytes;
        EXPECT_EQ(xrcUtf8Next(&cursor), c.expected);
        EXPECT_EQ(size_t(cursor - c.bytes), c.consumed);
        EXPECT_LE(size_t(cursor - c.bytes), strlen(c.bytes));
    }
}

TEST(DivedeTextTest, CharactersBecomeKeysyms) {
    const struct {
        uint32_t character;
        unsigned long keysym;
    } cases[] = {
        {8, 0xff08}, {9, 0xff09}, {10, 0xff0d}, {11, 0xff0b}, {'a', 'a'}, {0xc4, 0xc4},
        {0x20ac, 0x20ac}, {0x20ad, 0x10020ad}, {0x263a, 0x100263a},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xrcCharToKeysym(c.character), c.keysym) << c.character;
}

TEST(DivedeTextTest, LockCombinationsDepositBitsOntoTheMask) {
    uint32_t locks = LockMask | Mod2Mask;
    const uint32_t expected[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(xrcDepositBits(i, locks), expected[i]) << i;
    EXPECT_EQ(xrcDepositBits(5, 0), 0u);
}

TEST(DivedeTextTest, NextKeysymWalksTheDefinedBlocks) {
    EXPECT_EQ(xrcNextKeysym(0), 0x20u);
    EXPECT_EQ(xrcNextKeysym(0x7e), 0xa0u);
    EXPECT_EQ(xrcNextKeysym(0x2a1), 0x2a6u);
    EXPECT_EQ(xrcNextKeysym(0xffee), 0xffffu);
    EXPECT_EQ(xrcNextKeysym(0x1001ef3), 0xffffffu);
}

// A device entry with the classes given, as XListInputDevices lays them out.
struct FakeDevice {
    XDeviceInfo info{};
    XKeyInfo keys{};
    XButtonInfo buttons{};
    XValuatorInfo valuators{};
    alignas(8) unsigned char classes[sizeof(XKeyInfo) + sizeof(XButtonInfo) + sizeof(XValuatorInfo)];

    FakeDevice(const char *name, int use, int minKeycode, int keyCount, int buttonCount,
               int axisCount)
    {
        info.name = const_cast<char *>(name);
        info.use = use;
        size_t at = 0;
        if (keyCount >= 0) {
            keys.c_class = KeyClass;
            keys.length = sizeof keys;
            keys.min_keycode = KeyCode(minKeycode);
            keys.num_keys = uint16_t(keyCount);
            memcpy(classes + at, &keys, sizeof keys);
            at += sizeof keys;
            info.num_classes++;
        }
        if (buttonCount >= 0) {
            buttons.c_class = ButtonClass;
            buttons.length = sizeof buttons;
            buttons.num_buttons = int16_t(buttonCount);
            memcpy(classes + at, &buttons, sizeof buttons);
            at += sizeof buttons;
            info.num_classes++;
        }
        if (axisCount >= 0) {
            valuators.c_class = ValuatorClass;
            valuators.length = sizeof valuators;
            valuators.num_axes = uint8_t(axisCount);
            memcpy(classes + at, &valuators, sizeof valuators);
            info.num_classes++;
        }
        info.inputclassinfo = reinterpret_cast<XAnyClassPtr>(classes);
    }
};

TEST(DivedeDeviceScoreTest, NullKeyboardsAndMiceScoreBest) {
    const int coreMin = 8, coreKeys = 248, coreButtons = 7;
    struct Case {
        const char *name;
        FakeDevice device;
        int keyboardScore;   // -1: not asked
        int mouseScore;
    } cases[] = {
        {"NKEYBOARD like the core", FakeDevice("NKEYBOARD", IsXExtensionKeyboard, 8, 248, -1, -1), 0, -1},
        {"Null Keyboard", FakeDevice("null keyboard", IsXExtensionKeyboard, 8, 248, -1, -1), 0, -1},
        {"249 keys", FakeDevice("kbd", IsXExtensionKeyboard, 8, 249, -1, -1), 64 + 32, -1},
        {"fewer keys", FakeDevice("kbd", IsXExtensionKeyboard, 8, 100, -1, -1), 64 + 256, -1},
        {"other minimum", FakeDevice("kbd", IsXExtensionKeyboard, 9, 248, -1, -1), 64 + 8, -1},
        {"power button", FakeDevice("Power Button", IsXExtensionKeyboard, 8, 248, -1, -1), 128, -1},
        {"no classes", FakeDevice("kbd", IsXExtensionKeyboard, 0, -1, -1, -1), 64 + 256, -1},
        {"nmouse in lower case", FakeDevice("nmouse", IsXExtensionPointer, 0, -1, 7, 2), -1, 0},
        {"mouse without buttons", FakeDevice("NMOUSE", IsXExtensionPointer, 0, -1, 0, 2), -1, 16},
        {"three axes, fewer buttons", FakeDevice("pad", IsXExtensionPointer, 0, -1, 3, 3), -1, 8 + 4 + 2},
        {"one axis", FakeDevice("Null Mouse", IsXExtensionPointer, 0, -1, 7, 1), -1, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.keyboardScore >= 0) {
            EXPECT_EQ(xrcKeyboardScore(&c.device.info, coreMin, coreKeys), c.keyboardScore);
        }
        if (c.mouseScore >= 0) {
            EXPECT_EQ(xrcMouseScore(&c.device.info, coreButtons), c.mouseScore);
        }
    }
}

TEST(DivedeControlTest, FakeInputCarriesSevenValuatorsInTwoEvents) {
    CtlFakeInput input{};
    input.major = 140;
    input.type = 69;
    input.detail = 1;
    input.time = 0x01020304;
    input.device = 5;
    const int axes[7] = {10, -20, 30, 40, 50, 60, 70};
    uint8_t out[36 + 64];
    memset(out, 0xee, sizeof out);
    ASSERT_EQ(ctlBuildFakeInput(out, &input, 67, 0, axes, 7), sizeof out);
    uint16_t length;
    memcpy(&length, out + 2, 2);
    EXPECT_EQ(length, 9 + 16);
    EXPECT_EQ(out[0], 140);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[4], 69);
    EXPECT_EQ(out[5], 1);
    uint32_t time;
    memcpy(&time, out + 8, 4);
    EXPECT_EQ(time, 0x01020304u);
    EXPECT_EQ(out[35], 0x85);
    for (int group = 0; group < 2; group++) {
        const uint8_t *event = out + 36 + 32 * group;
        EXPECT_EQ(event[0], 67);
        EXPECT_EQ(event[1], 5);
        EXPECT_EQ(event[6], 7);
        EXPECT_EQ(event[7], 6 * group);
        for (int i = 0; i < 6; i++) {
            int32_t value;
            memcpy(&value, event + 8 + 4 * i, 4);
            int index = group * 6 + i;
            EXPECT_EQ(value, index < 7 ? axes[index] : 0) << index;
        }
    }
    // Without valuators: 36 bytes, length 9, no flag.
    ASSERT_EQ(ctlBuildFakeInput(out, &input, 67, 0, nullptr, 0), 36u);
    memcpy(&length, out + 2, 2);
    EXPECT_EQ(length, 9);
    EXPECT_EQ(out[35], 5);
}
