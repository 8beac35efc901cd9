// Tests of visual emulation: the carrier each emulation row finds among a
// Head's real visuals, the emulated record, and the pixel rules.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/xemulation.h"

#include <X11/X.h>
#include <string>
#include <vector>

#include "Proxy/visualfixtures.h"
#include "Proxy/xproxy.h"
#include "Proxy/xvisual.h"
#include "runtime/logging.h"
#include "support/logcapture.h"

namespace {

VisualRecord realVisual(uint32_t id, uint8_t visualClass, uint8_t depth, uint32_t red,
                        uint32_t green, uint32_t blue) {
    VisualRecord v = plainVisual(id, visualClass, depth);
    visSetChannelMasks(&v, red, green, blue);
    return v;
}

VisualRecord direct24(uint32_t id) {
    return realVisual(id, DirectColor, 24, 0xFF0000, 0xFF00, 0xFF);
}

VisualRecord direct16(uint32_t id) {
    VisualRecord v = realVisual(id, DirectColor, 16, 0xF800, 0x7E0, 0x1F);
    v.bitsPerRgb = 6;
    v.colormapSize = 64;
    return v;
}

VisualRecord withMatrices(VisualRecord v) {
    v.colorMatricesPresent = 1;
    return v;
}

TEST(EmulatedVisuals, CarrierChoice)
{
    struct Case {
        const char *name;
        std::vector<VisualRecord> visuals;
        uint32_t options;
        std::vector<uint32_t> carriers;  // of the records made, in order
    };
    VisualRecord trueColor = realVisual(0x20, TrueColor, 24, 0xFF0000, 0xFF00, 0xFF);
    const Case cases[] = {
        {"PseudoColor8 needs more than 23 bits", {trueColor, direct16(0x21)}, emuPseudoColor8, {}},
        {"PseudoColor4 takes a 16-bit DirectColor", {direct16(0x21)}, emuPseudoColor4, {0x21}},
        {"PseudoColor4 needs more than 11 bits",
         {realVisual(0x21, DirectColor, 11, 0x700, 0x38, 0x7)}, emuPseudoColor4, {}},
        {"TrueColor carries nothing", {trueColor}, emuPseudoColor4 | emuPseudoColor8, {}},
        {"of two eligible, the later one", {direct24(0x21), direct24(0x22)}, emuPseudoColor8,
         {0x22}},
        {"one without colour correction before one with it",
         {direct24(0x21), withMatrices(direct24(0x22))}, emuPseudoColor8, {0x21}},
        {"both corrected: the later one",
         {withMatrices(direct24(0x21)), withMatrices(direct24(0x22))}, emuPseudoColor8, {0x22}},
        {"both rows, in table order", {direct16(0x21), direct24(0x22)},
         emuPseudoColor8 | emuPseudoColor4, {0x22, 0x22}},
        {"each row finds its own carrier", {direct24(0x21), direct16(0x22)},
         emuPseudoColor8 | emuPseudoColor4, {0x22, 0x21}},
        {"\"only\" alone selects no row", {direct24(0x21)}, emuOnly, {}},
        {"DirectColor 8 row: at least 8 bits", {direct16(0x21)}, 0x200, {0x21}},
        {"rows without a carrier rule make nothing", {direct24(0x21)}, 0x40 | 0x400 | 0x4 | 0x10,
         {}},
        {"no visuals", {}, emuPseudoColor8, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VisualRecord *made = reinterpret_cast<VisualRecord *>(1);
        uint32_t count = 99;
        EXPECT_EQ(emuCreateVisuals(nullptr, c.visuals.data(), uint32_t(c.visuals.size()),
                                   c.options, &made, &count),
                  nullptr);
        ASSERT_EQ(count, c.carriers.size());
        EXPECT_EQ(made == nullptr, count == 0);
        for (uint32_t i = 0; i < count; i++)
            EXPECT_EQ(made[i].carrierVisualId, c.carriers[i]) << i;
        emuFreeVisuals(made);
    }
}

TEST(EmulatedVisuals, TheNewRecord)
{
    LogCapture steps("xemulation-test", {&logStepChannel}, true);
    VisualRecord carrier = withMatrices(direct24(0x22));
    carrier.screen = 1;
    carrier.bitsPerRgb = 10;
    carrier.colormapSize = 1024;
    carrier.doubleBuffer = 1;
    carrier.doubleBufferLevel = 3;
    carrier.overlayLayer = 1;
    carrier.overlayFormat = 32;
    carrier.mbufMonoBuffers = 2;
    carrier.renderFormat = 0x25;
    carrier.renderAlphaBits = 8;
    carrier.glxVersion = 68;
    carrier.isDefault = 1;
    VisualRecord small = direct16(0x21);
    VisualRecord visuals[2] = {small, carrier};
    uint32_t before = serverXidCounter;
    VisualRecord *made = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(emuCreateVisuals(nullptr, visuals, 2, emuPseudoColor4 | emuPseudoColor8, &made,
                               &count),
              nullptr);
    ASSERT_EQ(count, 2u);
    const VisualRecord &four = made[0];
    const VisualRecord &eight = made[1];
    EXPECT_EQ(serverXidCounter, before + 2);
    EXPECT_EQ(four.visualId, before + 1);
    EXPECT_EQ(eight.visualId, before + 2);
    EXPECT_EQ(four.depth, 4);
    EXPECT_EQ(four.colormapSize, 16);  // 2^4, below the carrier's 64
    EXPECT_EQ(four.carrierVisualId, 0x21u);  // the uncorrected one
    EXPECT_EQ(four.significantBitsMask, 0xFC00u);  // 6 bits per RGB
    EXPECT_EQ(eight.colormapSize, 256);
    EXPECT_EQ(eight.visualClass, PseudoColor);
    EXPECT_EQ(eight.carrierVisualId, 0x22u);
    EXPECT_EQ(eight.carrierClass, DirectColor);
    EXPECT_EQ(eight.carrierDepth, 24);
    EXPECT_EQ(eight.significantBitsMask, 0xFFC0u);  // 10 bits per RGB
    EXPECT_EQ(eight.redMask, 0xFF0000u);
    EXPECT_EQ(eight.greenShift, 8u);
    EXPECT_EQ(eight.blueWidth, 8u);
    EXPECT_EQ(eight.screen, 1);
    EXPECT_EQ(eight.doubleBufferLevel, 3);
    EXPECT_EQ(eight.overlayLayer, 1);
    EXPECT_EQ(eight.mbufMonoBuffers, 2);
    EXPECT_EQ(eight.mbufStereoBuffers, -1);
    EXPECT_EQ(eight.renderFormat, 0x25u);
    EXPECT_EQ(eight.isDefault, 0);
    EXPECT_EQ(eight.glxVersion, 0);
    EXPECT_EQ(eight.colorMatricesPresent, 0);
    std::string id = std::to_string(before + 2);
    ASSERT_EQ(LogCapture::lines().size(), 2u);
    EXPECT_EQ(LogCapture::lines()[1],
              "Emulating PseudoColor 8 bit (#" + id +
                  ", 10 bit prec., emulated, double-buf, mono, overlay 1, 8 bit alpha) at no "
                  "display...");
    emuFreeVisuals(made);
}

// An emulated visual of 256 entries on a carrier whose channels lie at 16,
// 8 and 0: every channel of the display pixel holds the index.
TEST(PixelRules, IndexInEveryChannelAndBack)
{
    VisualRecord emulated = realVisual(1600, PseudoColor, 8, 0, 0, 0);
    emulated.carrierVisualId = 0x22;
    visSetChannelMasks(&emulated, 0xFF0000, 0xFF00, 0xFF);
    VisualRecord direct = direct24(0x22);
    struct Case {
        const char *name;
        const VisualRecord *visual;
        uint32_t pixel, display, back;
    };
    const Case cases[] = {
        {"300 of 256 entries", &emulated, 300, 0x2C2C2C, 44},
        {"all planes", &emulated, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {"index 0", &emulated, 0, 0, 0},
        {"index 255", &emulated, 255, 0xFFFFFF, 255},
        {"not emulated", &direct, 0x123456, 0x123456, 0x123456},
        {"no visual", nullptr, 300, 300, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pixToDisplay(c.pixel, c.visual, nullptr), c.display);
        EXPECT_EQ(pixToEmulatingVisual(c.pixel, c.visual, nullptr), c.display);
        EXPECT_EQ(pixFromDisplay(c.display, c.visual), c.back);
        EXPECT_EQ(pixFromDisplay2(c.display, c.visual), c.back);
    }
    EXPECT_EQ(pixEmulatedVisual(&emulated), &emulated);
    EXPECT_EQ(pixEmulatedVisual(&direct), nullptr);
}

}  // namespace
