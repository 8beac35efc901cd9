// Tests of visual emulation: the carrier each emulation row finds among a
// Head's real visuals, the emulated record, and the pixel rules.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/screens/xemulation.h"

#include <X11/X.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <string>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/visualfixtures.h"
#include "Proxy/xvfbsuite.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xvisual.h"
#include "runtime/logging.h"
#include "support/logcapture.h"
#include "xhelpers/ximage.h"

extern "C" {
#include <X11/ImUtil.h>
}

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

// ---- The cell allocator ----

namespace {

// An emulated PseudoColor visual of the depth on a 24-bit carrier, 8 bits
// per RGB (significant bits 0xFF00).
VisualRecord emulatedVisual(uint8_t depth)
{
    VisualRecord v = plainVisual(1600, PseudoColor, depth);
    v.colormapSize = uint16_t(1u << depth);
    v.carrierVisualId = 0x22;
    visSetChannelMasks(&v, 0xFF0000, 0xFF00, 0xFF);
    v.carrierClass = DirectColor;
    v.carrierDepth = 24;
    v.significantBitsMask = 0xFF00;
    return v;
}

// An image header over data with Xlib's own accessors: the reference the
// one-pass loops are held to. Rows are padded to 32 bits, so that most
// layouts have bytes behind their pixels; data starts as fill.
XImage layoutImage(int format, int depth, int bitsPerPixel, int order, int xOffset, int width,
                   int height, std::vector<uint8_t> &data, bool xlibAccessors,
                   uint8_t fill = 0)
{
    ImageFormat layout = {uint32_t(format), uint32_t(depth), uint32_t(bitsPerPixel), 8,
                          uint32_t(order), uint32_t(order), 32, 0, 0, 0};
    XImage image{};
    ximgInitImage(&image, width, height, xOffset, nullptr, &layout);
    free(image.data);
    size_t planes = format == ZPixmap ? 1 : size_t(depth);
    data.assign(size_t(image.bytes_per_line) * size_t(height) * planes, fill);
    image.data = reinterpret_cast<char *>(data.data());
    if (xlibAccessors)
        _XInitImageFuncPtrs(&image);
    return image;
}

struct Layout {
    const char *name;
    int format, depth, bitsPerPixel, order, xOffset;
};

// Wide enough for the loops' blocks of sixteen pixels and a rest.
constexpr int tableWidth = 37, tableHeight = 3;

// The emulated visual of the depth on a carrier of the display layout's.
VisualRecord visualFor(int depth, const Layout &display)
{
    VisualRecord visual = emulatedVisual(uint8_t(depth));
    if (display.depth == 16)
        visSetChannelMasks(&visual, 0xF800, 0x7E0, 0x1F);
    return visual;
}

TEST(PixelRules, OnePassConversionEqualsThePixelByPixelPath)
{
    const Layout sources[] = {
        {"Z 8 of 8", ZPixmap, 8, 8, LSBFirst, 0},
        {"Z 4 of 8", ZPixmap, 4, 8, MSBFirst, 0},
        {"Z 4 of 4 MSB", ZPixmap, 4, 4, MSBFirst, 0},
        {"Z 4 of 4 LSB", ZPixmap, 4, 4, LSBFirst, 0},
        {"XY 8, left pad 5", XYPixmap, 8, 1, LSBFirst, 5},
        {"XY 4, left pad 3", XYPixmap, 4, 1, MSBFirst, 3},
        {"XY 1, left pad 7", XYPixmap, 1, 1, LSBFirst, 7},
    };
    const Layout targets[] = {
        {"32 LSB", ZPixmap, 24, 32, LSBFirst, 0}, {"32 MSB", ZPixmap, 24, 32, MSBFirst, 0},
        {"24 LSB", ZPixmap, 24, 24, LSBFirst, 0}, {"24 MSB", ZPixmap, 24, 24, MSBFirst, 0},
        {"16 LSB", ZPixmap, 16, 16, LSBFirst, 0}, {"16 MSB", ZPixmap, 16, 16, MSBFirst, 0},
    };
    const int width = tableWidth, height = tableHeight;
    for (const Layout &from : sources)
        for (const Layout &to : targets) {
            SCOPED_TRACE(std::string(from.name) + " to " + to.name);
            VisualRecord visual = visualFor(from.depth, to);
            std::vector<uint8_t> in, out, expected;
            XImage source = layoutImage(from.format, from.depth, from.bitsPerPixel, from.order,
                                        from.xOffset, width, height, in, false);
            for (size_t i = 0; i < in.size(); i++)
                in[i] = uint8_t(i * 167 + 11);
            XImage target = layoutImage(to.format, to.depth, to.bitsPerPixel, to.order, 0, width,
                                        height, out, false);
            // The table path fills uncleared room whole, padding included;
            // the callers of the other path give it cleared room.
            if (pixConvertsByTable(&source, &target))
                std::fill(out.begin(), out.end(), 0xA5);
            pixIndexesToDisplay(&source, &target, &visual, width, height);

            XImage reference = layoutImage(to.format, to.depth, to.bitsPerPixel, to.order, 0,
                                           width, height, expected, true);
            _XInitImageFuncPtrs(&source);
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    XPutPixel(&reference, x, y,
                              pixToDisplay(uint32_t(XGetPixel(&source, x, y)), &visual, nullptr));
            EXPECT_EQ(out, expected);
        }
}

// The display's pixel with every bit set passes whole, as all planes do.
void withAllPlanesPixels(std::vector<uint8_t> &data, int bytesPerPixel)
{
    for (size_t at : {size_t(0), size_t(17 * bytesPerPixel)})
        std::fill(data.begin() + long(at), data.begin() + long(at) + bytesPerPixel, 0xFF);
}

TEST(PixelRules, ImageAnswersEqualThePixelByPixelPath)
{
    const Layout displays[] = {
        {"32 LSB", ZPixmap, 24, 32, LSBFirst, 0}, {"32 MSB", ZPixmap, 24, 32, MSBFirst, 0},
        {"24 LSB", ZPixmap, 24, 24, LSBFirst, 0}, {"24 MSB", ZPixmap, 24, 24, MSBFirst, 0},
        {"16 LSB", ZPixmap, 16, 16, LSBFirst, 0}, {"16 MSB", ZPixmap, 16, 16, MSBFirst, 0},
    };
    struct Answer {
        Layout layout;
        uint32_t planeMask;
    };
    const Answer answers[] = {
        {{"Z 8 of 8", ZPixmap, 8, 8, MSBFirst, 0}, 0xFF},
        {{"Z 8 of 8, planes 0x3C", ZPixmap, 8, 8, LSBFirst, 0}, 0x3C},
        {{"Z 4 of 8", ZPixmap, 4, 8, LSBFirst, 0}, 0xF},
        {{"Z 4 of 4", ZPixmap, 4, 4, LSBFirst, 0}, 0xF},
        {{"XY planes 0xA5", XYPixmap, 8, 1, MSBFirst, 0}, 0xA5},
        {{"XY planes 0x6", XYPixmap, 4, 1, LSBFirst, 0}, 0x6},
    };
    const int width = tableWidth, height = tableHeight;
    for (const Layout &from : displays)
        for (const Answer &answer : answers) {
            const Layout &to = answer.layout;
            SCOPED_TRACE(std::string(from.name) + " to " + to.name);
            VisualRecord visual = visualFor(to.depth, from);
            std::vector<uint8_t> in, out, expected;
            XImage display = layoutImage(from.format, from.depth, from.bitsPerPixel, from.order,
                                         0, width, height, in, false);
            for (size_t i = 0; i < in.size(); i++)
                in[i] = uint8_t(i * 89 + 7);
            withAllPlanesPixels(in, from.bitsPerPixel / 8);
            XImage target = layoutImage(to.format, to.depth, to.bitsPerPixel, to.order, 0,
                                        width, height, out, false);
            const bool byteIndexes = to.format == ZPixmap && to.bitsPerPixel == 8;
            if (byteIndexes)
                std::fill(out.begin(), out.end(), 0xA5);
            pixIndexesFromDisplay(&display, &target, &visual, answer.planeMask);

            XImage reference = layoutImage(to.format, to.depth, to.bitsPerPixel, to.order, 0,
                                           width, height, expected, true);
            _XInitImageFuncPtrs(&display);
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++) {
                    uint32_t index =
                        pixFromDisplay(uint32_t(XGetPixel(&display, x, y)), &visual) &
                        answer.planeMask;
                    XPutPixel(&reference, x, y,
                              to.format == XYPixmap ? pixPackPlanes(index, answer.planeMask)
                                                    : index);
                }
            EXPECT_EQ(out, expected);

            // Over the display's own data, as a GetImage reply is rebuilt.
            EXPECT_EQ(pixConvertsInPlace(&display, &target), byteIndexes);
            if (!byteIndexes)
                continue;
            std::vector<uint8_t> shared = in;
            XImage over = target;
            over.data = reinterpret_cast<char *>(shared.data());
            display.data = reinterpret_cast<char *>(shared.data());
            pixIndexesFromDisplay(&display, &over, &visual, answer.planeMask);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), shared.begin()));
        }
}

class CellAllocator : public ::testing::Test {
protected:
    void SetUp() override
    {
        client.index = 3;
        currentClient = &client;
        use(8);
    }
    void TearDown() override
    {
        currentClient = nullptr;
        free(colormap.repeats);
    }
    void use(uint8_t depth)
    {
        free(colormap.repeats);
        visual = emulatedVisual(depth);
        ASSERT_EQ(emuCreateColormap(nullptr, 0, &visual, &colormap), nullptr);
    }
    uint32_t shared(uint16_t red, uint16_t green, uint16_t blue)
    {
        ColorItem item = {999, red, green, blue, 7};
        EXPECT_EQ(emuAllocColorChecked(&colormap, &item), 1);
        return item.pixel;
    }
    // The cells' states, index by index.
    std::string states() const
    {
        std::string text;
        for (uint32_t i = 0; i < visual.colormapSize; i++)
            text += char('0' + colormap.cells[i].state);
        return text;
    }
    void take(uint32_t pixel)
    {
        colormap.cells[pixel].state = 2;
        colormap.cells[pixel].clients[0] = 1;
    }

    ProxyClient client{};
    VisualRecord visual{};
    EmulatedColormap colormap{};
};

TEST_F(CellAllocator, ReadOnlyCellsAreSharedBySignificantColour)
{
    EXPECT_EQ(shared(0x1234, 0x5678, 0x9ABC), 0u);
    // Equal above the significant bits: the same cell, its colour masked.
    EXPECT_EQ(shared(0x12FF, 0x5600, 0x9A00), 0u);
    EXPECT_EQ(colormap.cells[0].red, 0x1200);
    EXPECT_EQ(colormap.cells[0].blue, 0x9A00);
    // The first free cell in index order.
    take(1);
    EXPECT_EQ(shared(0, 0, 0), 2u);
    colormap.cells[0].state = 0;
    EXPECT_EQ(shared(0xFFFF, 0, 0), 0u);
    // A private cell of the same colour is never shared.
    colormap.cells[1].red = 0xFF00;
    EXPECT_EQ(shared(0xFF00, 0, 0), 0u);
    // Full: nothing taken, failure.
    for (uint32_t i = 0; i < 256; i++)
        if (colormap.cells[i].state == 0)
            take(i);
    ColorItem item = {7, 0x4000, 0x5000, 0x6000, 7};
    EXPECT_EQ(emuAllocColorChecked(&colormap, &item), 0);
    EXPECT_EQ(item.pixel, 7u);
}

TEST_F(CellAllocator, PrivateCellsWithPlanes)
{
    struct Case {
        const char *name;
        uint8_t depth;
        std::vector<uint32_t> taken;
        int contiguous;
        uint32_t planes, colors;
        int result;
        std::vector<uint32_t> pixels, masks;
    };
    const Case cases[] = {
        {"no planes: the first free cells", 4, {0, 2}, 1, 0, 3, 1, {1, 3, 4}, {}},
        {"no planes, all or none", 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0, 0, 3, 0,
         {}, {}},
        {"2 planes, 1 colour, empty 4-bit", 4, {}, 0, 2, 1, 1, {0}, {1, 2}},
        {"a taken cell moves the base up", 4, {1}, 1, 2, 1, 1, {4}, {1, 2}},
        {"contiguous masks move up", 4, {1, 5, 9, 13}, 1, 2, 1, 1, {0}, {2, 4}},
        {"bases in increasing order", 4, {}, 1, 2, 3, 1, {0, 4, 8}, {1, 2}},
        // Every pair of adjacent bits is blocked by one taken cell each;
        // 1 and 4 (mask 5) is the first non-contiguous mask that fits.
        {"blocked contiguous masks lead to a non-contiguous one", 3, {3, 6}, 0, 2, 1, 1, {0},
         {1, 4}},
        {"the same, contiguous asked: none", 3, {3, 6}, 1, 2, 1, 0, {}, {}},
        {"planes equal to the depth, one cell taken", 4, {9}, 0, 4, 1, 0, {}, {}},
        {"planes equal to the depth, empty", 4, {}, 0, 4, 1, 1, {0}, {1, 2, 4, 8}},
        {"planes above the depth", 4, {}, 0, 5, 1, 0, {}, {}},
        {"planes far above the depth", 8, {}, 0, 65535, 65535, 0, {}, {}},
        {"more colours than cells", 8, {}, 0, 1, 200, 0, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        use(c.depth);
        for (uint32_t pixel : c.taken)
            take(pixel);
        const std::string before = states();
        std::vector<uint32_t> pixels(c.colors + 1, 0xDEAD), masks(c.planes + 1, 0xDEAD);
        ASSERT_EQ(emuAllocColorCells(&colormap, c.contiguous, masks.data(), c.planes,
                                     pixels.data(), c.colors),
                  c.result);
        if (!c.result) {
            EXPECT_EQ(states(), before);  // nothing taken
            continue;
        }
        EXPECT_EQ(std::vector<uint32_t>(pixels.begin(), pixels.begin() + c.colors), c.pixels);
        EXPECT_EQ(std::vector<uint32_t>(masks.begin(), masks.begin() + c.planes), c.masks);
        uint32_t mask = 0;
        for (uint32_t m : c.masks)
            mask |= m;
        for (uint32_t base : c.pixels)
            for (uint32_t s = 0; s <= mask; s++) {
                if ((s & ~mask) != 0)
                    continue;
                EXPECT_EQ(colormap.cells[base | s].state, 2) << (base | s);
            }
    }
}

TEST_F(CellAllocator, FreeingAPlaneMaskReleasesEverySubset)
{
    use(4);
    uint32_t pixels[2], masks[2];
    ASSERT_EQ(emuAllocColorCells(&colormap, 0, masks, 2, pixels, 2), 1);
    ASSERT_EQ(states(), "2222222200000000");
    // Only the first base's group; 0xF0 beyond the depth is ignored.
    uint32_t first = pixels[0];
    emuFreeColors(&colormap, &first, 1, 0xF3, nullptr);
    EXPECT_EQ(states(), "0000222200000000");
    // Without a mask, each listed pixel. One past the size is refused with
    // BadValue, a cell the client does not hold with BadAccess; the last
    // refusal is reported, with the pixel of a BadValue when there was one.
    const uint32_t listed[3] = {5, 300, 9};
    uint32_t bad = 0;
    EXPECT_EQ(emuFreeColors(&colormap, listed, 3, 0, &bad), BadAccess);
    EXPECT_EQ(bad, 300u);
    EXPECT_EQ(states(), "0000202200000000");
    EXPECT_EQ(emuFreeColors(&colormap, listed + 2, 1, 0, &bad), BadAccess);
    EXPECT_EQ(bad, 9u);
    EXPECT_EQ(emuFreeColors(&colormap, listed + 1, 1, 0, &bad), BadValue);
    EXPECT_EQ(bad, 300u);
    // Every combination counts: 6 with plane 1 gives 6 (held) and 7 (held).
    const uint32_t six = 6;
    EXPECT_EQ(emuFreeColors(&colormap, &six, 1, 1, &bad), 0);
    EXPECT_EQ(states(), "0000200000000000");
}

TEST_F(CellAllocator, SharedCellsGoWithTheirLastClient)
{
    ProxyClient other{};
    other.index = 700;  // beyond the first 256 indexes
    uint32_t pixel = shared(0x8000, 0x8000, 0x8000);
    currentClient = &other;
    EXPECT_EQ(shared(0x8000, 0x8000, 0x8000), pixel);
    EXPECT_EQ(colormap.cells[pixel].clients[700 / 32], 1u << (700 % 32));
    currentClient = &client;
    emuFreeColors(&colormap, &pixel, 1, 0, nullptr);
    EXPECT_EQ(colormap.cells[pixel].state, 1);  // client 700 still holds it
    emuFreeClientCells(&colormap, 700);
    EXPECT_EQ(colormap.cells[pixel].state, 0);
    // Nothing was written outside the cell's set.
    EXPECT_EQ(colormap.cells[pixel + 1].state, 0);
    for (uint32_t word : colormap.cells[pixel + 1].clients)
        EXPECT_EQ(word, 0u);
    // No current client: index 0.
    currentClient = nullptr;
    pixel = shared(0, 0, 0xFFFF);
    EXPECT_EQ(colormap.cells[pixel].clients[0], 1u);
}

TEST_F(CellAllocator, EveryAllocationOfASharedCellIsReleasedOnItsOwn)
{
    ProxyClient other{};
    other.index = 700;
    uint32_t pixel = shared(0x8000, 0x4000, 0x2000);
    EXPECT_EQ(shared(0x8000, 0x4000, 0x2000), pixel);
    EXPECT_EQ(shared(0x8000, 0x4000, 0x2000), pixel);
    currentClient = &other;
    EXPECT_EQ(shared(0x8000, 0x4000, 0x2000), pixel);
    currentClient = &client;
    // Three allocations need three releases; the other client's stays.
    for (int i = 0; i < 2; i++) {
        emuFreeColors(&colormap, &pixel, 1, 0, nullptr);
        EXPECT_EQ(colormap.cells[pixel].clients[0], 1u << 3) << "held after release " << i + 1;
    }
    emuFreeColors(&colormap, &pixel, 1, 0, nullptr);
    EXPECT_EQ(colormap.cells[pixel].clients[0], 0u);
    EXPECT_EQ(colormap.cells[pixel].state, 1);
    // A release of a cell not held changes nothing and is refused.
    uint32_t bad = 0;
    EXPECT_EQ(emuFreeColors(&colormap, &pixel, 1, 0, &bad), BadAccess);
    EXPECT_EQ(bad, pixel);
    EXPECT_EQ(colormap.cells[pixel].state, 1);
    currentClient = &other;
    emuFreeColors(&colormap, &pixel, 1, 0, nullptr);
    EXPECT_EQ(colormap.cells[pixel].state, 0);

    // A departing client lets go of every allocation at once.
    currentClient = &client;
    pixel = shared(0x1000, 0, 0);
    EXPECT_EQ(shared(0x1000, 0, 0), pixel);
    emuFreeClientCells(&colormap, client.index);
    EXPECT_EQ(colormap.cells[pixel].state, 0);
    EXPECT_EQ(colormap.repeatCount, 0u);
    EXPECT_EQ(shared(0x2000, 0, 0), pixel) << "not counted again for the next colour";
    emuFreeColors(&colormap, &pixel, 1, 0, nullptr);
    EXPECT_EQ(colormap.cells[pixel].state, 0);
}

TEST_F(CellAllocator, StoresAndCopies)
{
    uint32_t pixels[1], masks[1];
    ASSERT_EQ(emuAllocColorCells(&colormap, 0, masks, 0, pixels, 1), 1);
    uint32_t mine = shared(0x1000, 0x2000, 0x3000);
    // Pixel 256 names cell 0 as on the display; free cells stay unchanged.
    const ColorItem items[2] = {{256, 0x12FF, 0x3456, 0x789A, DoRed | DoBlue},
                                {200, 0xFFFF, 0xFFFF, 0xFFFF, 7}};
    emuStoreColors(&colormap, items, 2);
    EXPECT_EQ(colormap.cells[0].red, 0x1200);
    EXPECT_EQ(colormap.cells[0].green, 0);
    EXPECT_EQ(colormap.cells[0].blue, 0x7800);
    EXPECT_EQ(colormap.cells[200].red, 0);
    // Only private cells are written, as a real server stores only into them.
    const ColorItem intoShared = {mine, 0xFFFF, 0xFFFF, 0xFFFF, 7};
    emuStoreColors(&colormap, &intoShared, 1);
    EXPECT_EQ(colormap.cells[mine].red, 0x1000);
    EXPECT_TRUE(emuCellWritable(&colormap, 256));
    EXPECT_FALSE(emuCellWritable(&colormap, mine));
    EXPECT_FALSE(emuCellWritable(&colormap, 200));
    // The client's second allocation of its shared cell moves along.
    EXPECT_EQ(shared(0x1000, 0x2000, 0x3000), mine);
    // Another client's cell keeps it in the source.
    colormap.cells[5].state = 1;
    colormap.cells[5].clients[0] = 2;  // client 1
    EmulatedColormap copy;
    emuCopyColormapAndFree(&colormap, &copy, 0x600001, client.index);
    EXPECT_EQ(copy.displayColormap, 0x600001u);
    EXPECT_EQ(copy.visual, &visual);
    EXPECT_EQ(copy.cells[0].state, 2);
    EXPECT_EQ(copy.cells[mine].state, 1);
    EXPECT_EQ(copy.cells[mine].green, 0x2000);
    EXPECT_EQ(copy.cells[5].state, 0);
    EXPECT_EQ(colormap.cells[0].state, 0);
    EXPECT_EQ(colormap.cells[mine].state, 0);
    EXPECT_EQ(colormap.cells[5].state, 1);
    EXPECT_EQ(colormap.repeatCount, 0u);
    emuFreeColors(&copy, &mine, 1, 0, nullptr);
    EXPECT_EQ(copy.cells[mine].state, 1) << "allocated twice, released once";
    emuFreeColors(&copy, &mine, 1, 0, nullptr);
    EXPECT_EQ(copy.cells[mine].state, 0);
    free(copy.repeats);
}

// ---- Against Xvfb: the colour-name cache and image conversion ----

class EmulationXvfb : public XvfbSuite<EmulationXvfb> {
protected:
    static void SetUpTestSuite()
    {
        XvfbOptions options;
        options.width = 64;
        options.height = 64;
        startServer(options);
    }
    void SetUp() override
    {
        XvfbSuite::SetUp();
        head.display = display;
    }
    Head head{};
};

TEST_F(EmulationXvfb, ColourNamesAreCachedMasked)
{
    emuClearColorCache();
    VisualRecord coarse = emulatedVisual(8);
    coarse.significantBitsMask = 0xF000;
    const Colormap colormap = DefaultColormap(display, 0);
    uint16_t red = 0, green = 0, blue = 0;
    ASSERT_EQ(emuLookupColor(display, colormap, &coarse, "Gray50", 6, &red, &green, &blue), 1);
    EXPECT_EQ(red, 0x7F7F);  // the display's exact colour
    // Now from the cache (no display to ask), masked, whatever the case.
    ASSERT_EQ(emuLookupColor(nullptr, 0, &coarse, "gRAY50", 6, &red, &green, &blue), 1);
    EXPECT_EQ(red, 0x7000);
    EXPECT_EQ(blue, 0x7000);
    EXPECT_EQ(emuLookupColor(nullptr, 0, &coarse, "gray5", 5, &red, &green, &blue), 0);
    EXPECT_EQ(emuLookupColor(display, colormap, &coarse, "no such colour", 14, &red, &green,
                             &blue),
              0);
    // Named allocation: unknown name and known one.
    VisualRecord visual = emulatedVisual(8);
    EmulatedColormap cells;
    emuCreateColormap(nullptr, 0, &visual, &cells);
    ColorItem item = {};
    EXPECT_EQ(emuAllocNamedColor(display, colormap, &cells, "nonesuch", 8, &item), -1);
    EXPECT_EQ(emuAllocNamedColor(display, colormap, &cells, "red", 3, &item), 1);
    EXPECT_EQ(item.red, 0xFFFF);
    EXPECT_EQ(cells.cells[item.pixel].red, 0xFF00);
    emuClearColorCache();
}

// The client's layout of an image: its own byte and bit order, unit and pad.
XImage clientImage(int format, int depth, int bitsPerPixel, int width, int height, int order,
                   std::vector<uint8_t> &data)
{
    ImageFormat layout = {uint32_t(format), uint32_t(depth), uint32_t(bitsPerPixel), 8,
                          uint32_t(order), uint32_t(order), 8, 0, 0, 0};
    XImage image{};
    ximgInitImage(&image, width, height, 0, reinterpret_cast<char *>(data.data()), &layout);
    return image;
}

std::vector<uint8_t> bytesOf(const XImage *image)
{
    const uint8_t *data = reinterpret_cast<const uint8_t *>(image->data);
    size_t planes = image->format == ZPixmap ? 1 : size_t(image->depth);
    return std::vector<uint8_t>(data, data + size_t(image->bytes_per_line) * image->height * planes);
}

// Z-pixmap depth 24 at 32 bits, least significant byte first: v in each channel.
std::vector<uint8_t> indexesInChannels(std::initializer_list<uint8_t> values)
{
    std::vector<uint8_t> bytes;
    for (uint8_t v : values)
        bytes.insert(bytes.end(), {v, v, v, 0});
    return bytes;
}

TEST_F(EmulationXvfb, ImagesOfEmulatedVisualsAgainstGoldenBytes)
{
    VisualRecord four = emulatedVisual(4);
    // 8 x 2 pixels 0..15, XY-pixmap, planes most significant first, each row
    // one byte, most significant bit first.
    std::vector<uint8_t> planes = {0x00, 0xFF, 0x0F, 0x0F, 0x33, 0x33, 0x55, 0x55};
    XImage xy = clientImage(XYPixmap, 4, 1, 8, 2, MSBFirst, planes);
    XImage *converted = pixConvertImage(&xy, &four, &head, 8, 2);
    ASSERT_NE(converted, nullptr);
    ASSERT_NE(converted, &xy);
    EXPECT_EQ(converted->format, ZPixmap);
    EXPECT_EQ(converted->depth, 24);
    EXPECT_EQ(bytesOf(converted), indexesInChannels({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                    13, 14, 15}));
    converted->f.destroy_image(converted);

    // Z-pixmap of depth 8: index 300 can not occur, 255 and 16 do.
    VisualRecord eight = emulatedVisual(8);
    std::vector<uint8_t> z = {255, 16, 0, 1};
    XImage zImage = clientImage(ZPixmap, 8, 8, 2, 2, LSBFirst, z);
    converted = pixConvertImage(&zImage, &eight, &head, 2, 2);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(bytesOf(converted), indexesInChannels({255, 16, 0, 1}));
    converted->f.destroy_image(converted);

    // A bitmap is not translated: only its layout changes (Xvfb: least
    // significant bit first, 32-bit pad).
    std::vector<uint8_t> bits = {0x80, 0x01};
    XImage bitmap = clientImage(XYBitmap, 1, 1, 8, 2, MSBFirst, bits);
    converted = pixConvertImage(&bitmap, &eight, &head, 8, 2);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->depth, 1);
    EXPECT_EQ(bytesOf(converted), std::vector<uint8_t>({0x01, 0, 0, 0, 0x80, 0, 0, 0}));
    converted->f.destroy_image(converted);
}

TEST_F(EmulationXvfb, ImagesOfRealVisuals)
{
    VisualRecord trueColor = realVisual(0x21, TrueColor, 24, 0xFF0000, 0xFF00, 0xFF);
    // Already in the display's layout: the image itself.
    std::vector<uint8_t> same = {1, 2, 3, 0};
    XImage image = clientImage(ZPixmap, 24, 32, 1, 1, LSBFirst, same);
    image.bitmap_unit = 32;
    image.bitmap_pad = 32;
    EXPECT_EQ(pixConvertImage(&image, &trueColor, &head, 1, 1), &image);
    // Most significant byte first: the bytes turn, the pixel stays.
    std::vector<uint8_t> msb = {0, 0x11, 0x22, 0x33};
    XImage big = clientImage(ZPixmap, 24, 32, 1, 1, MSBFirst, msb);
    XImage *converted = pixConvertImage(&big, &trueColor, &head, 1, 1);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(bytesOf(converted), std::vector<uint8_t>({0x33, 0x22, 0x11, 0}));
    converted->f.destroy_image(converted);

    // pixChangeDepth: a copy at depth 24 owned by the caller afterwards.
    std::vector<uint8_t> z = {7, 9};
    XImage eightBit = clientImage(ZPixmap, 8, 8, 2, 1, LSBFirst, z);
    int owned = 0;
    EXPECT_EQ(pixChangeDepth(&eightBit, 8, &owned, &head), &eightBit);
    EXPECT_EQ(owned, 0);
    XImage *deep = pixChangeDepth(&eightBit, 24, &owned, &head);
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(owned, 1);
    EXPECT_EQ(bytesOf(deep), std::vector<uint8_t>({7, 0, 0, 0, 9, 0, 0, 0}));
    deep->f.destroy_image(deep);
}

}  // namespace
