// Tests of the colour cell model of colormap records, and of the adoption of
// a default colormap's used cells against an 8-bit Xvfb.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/model/colormap.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/xvfbsuite.h"
#include "Proxy/screens/xvisual.h"
#include "support/xvfb.h"

namespace {

constexpr uint32_t shift = 20;

uint32_t idOf(uint32_t row, uint32_t n)
{
    return row << shift | n;
}

uint32_t lowBit(uint32_t mask)
{
    uint32_t n = 0;
    while (mask && !(mask >> n & 1))
        n++;
    return n;
}

VisualRecord indexedVisual(uint8_t visualClass, uint16_t size)
{
    VisualRecord visual{};
    visual.visualClass = visualClass;
    visual.colormapSize = size;
    visual.depth = 8;
    return visual;
}

VisualRecord channelVisual(uint8_t visualClass, uint16_t size, uint32_t red, uint32_t green,
                           uint32_t blue)
{
    VisualRecord visual = indexedVisual(visualClass, size);
    visual.depth = 24;
    visual.redMask = red;
    visual.greenMask = green;
    visual.blueMask = blue;
    visual.redShift = lowBit(red);
    visual.greenShift = lowBit(green);
    visual.blueShift = lowBit(blue);
    return visual;
}

ProxyClient *newClient(uint32_t index)
{
    auto *client = static_cast<ProxyClient *>(calloc(1, sizeof(ProxyClient)));
    client->index = index;
    return client;
}

// pixel, red, green, blue
using Cell = std::tuple<uint32_t, uint16_t, uint16_t, uint16_t>;
// owner, pixel, planes, read-only
using Entry = std::tuple<ProxyClient *, uint32_t, uint32_t, int>;

std::vector<Entry> entriesOf(const ProxyColormap *colormap)
{
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < colormap->cellCount; i++) {
        const ColorCellEntry &e = colormap->cells[i];
        entries.emplace_back(e.owner, e.pixel, e.planeMask, e.readOnly);
    }
    return entries;
}

Cell cellOf(const ProxyColormap *colormap, uint32_t pixel)
{
    uint16_t red, green, blue;
    resReadCell(colormap, pixel, &red, &green, &blue);
    return {pixel, red, green, blue};
}

// Saves and restores the globals the resource table reads; the colormaps a
// test enters go with the rows.
class CellModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedShift = proxyState->idShift;
        savedMask = proxyState->idMask;
        proxyState->idShift = shift;
        proxyState->idMask = (1u << shift) - 1;
        for (uint32_t row = 0; row < 4; row++)
            ASSERT_EQ(resInitRow(row), 1);
        screen.blackPixel = 0;
        screen.whitePixel = 1;
        alice = newClient(2);
        bob = newClient(3);
    }
    void TearDown() override
    {
        resFreeAll();
        proxyState->idShift = savedShift;
        proxyState->idMask = savedMask;
        free(alice);
        free(bob);
    }
    ProxyColormap *newColormap(VisualRecord *visual, uint8_t allocMode = 0,
                               ProxyClient *creator = nullptr, uint32_t row = 1)
    {
        ProxyColormap *colormap =
            resNewColormap(creator, idOf(row, ++serial), &screen, visual, allocMode);
        EXPECT_NE(colormap, nullptr);
        return colormap;
    }

    uint32_t savedShift = 0, savedMask = 0, serial = 0;
    MetaScreen screen{};
    ProxyClient *alice = nullptr;
    ProxyClient *bob = nullptr;
    VisualRecord pseudo = indexedVisual(PseudoColor, 256);
    VisualRecord direct = channelVisual(DirectColor, 256, 0xFF0000, 0xFF00, 0xFF);
};

TEST_F(CellModel, RecordsAreOneBlockWithCellsOnlyForDynamicClasses)
{
    VisualRecord trueColor = channelVisual(TrueColor, 256, 0xFF0000, 0xFF00, 0xFF);
    VisualRecord staticColor = indexedVisual(StaticColor, 256);
    VisualRecord gray = indexedVisual(GrayScale, 16);
    struct Case {
        const char *name;
        VisualRecord *visual;
        uint8_t allocMode;
        size_t bytes;
        std::vector<uint32_t> allocAllPlanes; // the creator's writable entry, if any
    } cases[] = {
        {"PseudoColor AllocNone", &pseudo, 0, sizeof(ProxyColormap) + 3 * 256 * 2, {}},
        {"PseudoColor AllocAll", &pseudo, 1, sizeof(ProxyColormap) + 3 * 256 * 2, {255}},
        {"GrayScale AllocAll", &gray, 1, sizeof(ProxyColormap) + 3 * 16 * 2, {15}},
        {"DirectColor AllocAll", &direct, 1, sizeof(ProxyColormap) + 3 * 256 * 2, {0xFFFFFF}},
        {"TrueColor AllocAll", &trueColor, 1, sizeof(ProxyColormap), {}},
        {"StaticColor", &staticColor, 0, sizeof(ProxyColormap), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resColormapBytes(c.visual), c.bytes);
        ProxyColormap *colormap = newColormap(c.visual, c.allocMode, alice);
        ASSERT_NE(colormap, nullptr);
        EXPECT_EQ(resLookup(colormap->id, resKindColormap), colormap);
        std::vector<Entry> expected;
        for (uint32_t planes : c.allocAllPlanes)
            expected.emplace_back(alice, 0, planes, 0);
        EXPECT_EQ(entriesOf(colormap), expected);
        bool dynamic = c.bytes > sizeof(ProxyColormap);
        EXPECT_EQ(colormap->red != nullptr, dynamic);
        if (dynamic) {
            EXPECT_EQ(colormap->red, reinterpret_cast<uint16_t *>(colormap + 1));
            EXPECT_EQ(colormap->blue + c.visual->colormapSize,
                      reinterpret_cast<uint16_t *>(reinterpret_cast<char *>(colormap) + c.bytes));
        }
    }
}

// A store lands in the cells its pixel names; every other cell stays 0.
// Wider channel masks than the colormap has cells must not reach past the
// arrays (the sanitizer build sees any write there).
TEST_F(CellModel, StoresLandInTheCellsThePixelNames)
{
    VisualRecord narrow = channelVisual(DirectColor, 16, 0xFF0000, 0xFF00, 0xFF);
    VisualRecord trueColor = channelVisual(TrueColor, 256, 0xFF0000, 0xFF00, 0xFF);
    VisualRecord empty = indexedVisual(PseudoColor, 0);
    struct Case {
        const char *name;
        VisualRecord *visual;
        uint32_t pixel;
        uint8_t flags;
        int red, green, blue; // the cell each array changes, -1: none
    } cases[] = {
        {"PseudoColor pixel 300 in cell 44", &pseudo, 300, 7, 44, 44, 44},
        {"PseudoColor green only", &pseudo, 5, 2, -1, 5, -1},
        {"DirectColor red only", &direct, 0x123456, 1, 0x12, -1, -1},
        {"DirectColor every channel", &direct, 0x123456, 7, 0x12, 0x34, 0x56},
        {"channel index past the size", &narrow, 0xFF0F20, 7, -1, 0x0F, -1},
        {"every index past the size", &narrow, 0xFFFFFF, 7, -1, -1, -1},
        {"TrueColor has no cells", &trueColor, 0x010203, 7, -1, -1, -1},
        {"size 0", &empty, 3, 7, -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyColormap *colormap = newColormap(c.visual);
        ASSERT_NE(colormap, nullptr);
        ColorItem item = {c.pixel, 0x1111, 0x2222, 0x3333, c.flags};
        resStoreCell(colormap, &item);
        const int changed[3] = {c.red, c.green, c.blue};
        const uint16_t value[3] = {0x1111, 0x2222, 0x3333};
        uint16_t *arrays[3] = {colormap->red, colormap->green, colormap->blue};
        for (int a = 0; arrays[0] && a < 3; a++)
            for (int i = 0; i < c.visual->colormapSize; i++)
                EXPECT_EQ(arrays[a][i], i == changed[a] ? value[a] : 0)
                    << "array " << a << " cell " << i;
        Cell expected = {c.pixel, uint16_t(c.red < 0 ? 0 : 0x1111),
                         uint16_t(c.green < 0 ? 0 : 0x2222), uint16_t(c.blue < 0 ? 0 : 0x3333)};
        EXPECT_EQ(cellOf(colormap, c.pixel), expected);
    }
}

TEST_F(CellModel, AllocAllEntryOutlivesFreeColorsAndItsOwner)
{
    ProxyColormap *all = newColormap(&pseudo, 1, alice);
    ProxyColormap *none = newColormap(&pseudo, 0, alice);
    ASSERT_TRUE(all && none);
    const uint32_t base = 0;
    ASSERT_EQ(resAddWritableCells(alice, none, &base, 1, nullptr, 0), 1);
    const uint32_t masks[] = {0x10, 0x01};
    const uint32_t pixels[] = {0x20, 0x40};
    ASSERT_EQ(resAddWritableCells(bob, none, pixels, 2, masks, 2), 1);

    resFreeCells(alice, all, &base, 1, 255);
    EXPECT_EQ(entriesOf(all), (std::vector<Entry>{{alice, 0, 255, 0}}));
    resFreeCells(alice, none, &base, 1, 0);
    EXPECT_EQ(entriesOf(none), (std::vector<Entry>{{bob, 0x20, 0x11, 0}, {bob, 0x40, 0x11, 0}}));

    // Alice leaves; her colormaps live in another row here, as a colormap of
    // a client that is already gone does.
    resFreeClientCells(alice);
    EXPECT_EQ(entriesOf(all), (std::vector<Entry>{{nullptr, 0, 255, 0}}));
    ColorItem item = {0x77, 1, 2, 3, 7};
    resStoreColors(all, &item, 1);
    EXPECT_EQ(cellOf(all, 0x77), Cell(0x77, 1, 2, 3));
}

// A client that leaves gives back its cells in the colormaps of every
// row, the proxy's own row 0 (where the default colormaps live) among them;
// the other clients' cells stay.
TEST_F(CellModel, ALeavingClientsCellsGoFromTheColormapsOfEveryRow)
{
    ProxyColormap *proxyOwn = newColormap(&pseudo, 0, nullptr, 0);
    ProxyColormap *bobs = newColormap(&pseudo, 0, bob, 3);
    ASSERT_TRUE(proxyOwn && bobs);
    for (ProxyColormap *colormap : {proxyOwn, bobs}) {
        ColorItem aliceShared = {5, 1, 2, 3, 7}, bobShared = {6, 4, 5, 6, 7};
        ASSERT_EQ(resAddSharedCell(alice, colormap, &aliceShared), 1);
        ASSERT_EQ(resAddSharedCell(bob, colormap, &bobShared), 1);
        const uint32_t base = 0x20;
        ASSERT_EQ(resAddWritableCells(alice, colormap, &base, 1, nullptr, 0), 1);
    }
    resFreeClientCells(alice);
    for (ProxyColormap *colormap : {proxyOwn, bobs}) {
        SCOPED_TRACE(colormap == proxyOwn ? "row 0" : "row 3");
        EXPECT_EQ(entriesOf(colormap), (std::vector<Entry>{{bob, 6, 0, 1}}));
    }
}

TEST_F(CellModel, StoreColorsChangesOnlyCellsOfWritableRanges)
{
    ProxyColormap *colormap = newColormap(&pseudo);
    ASSERT_NE(colormap, nullptr);
    const uint32_t base = 0x10, planes = 0x03;
    ASSERT_EQ(resAddWritableCells(alice, colormap, &base, 1, &planes, 1), 1);
    ColorItem shared = {0x01, 0xAAAA, 0xBBBB, 0xCCCC, 7};
    ASSERT_EQ(resAddSharedCell(bob, colormap, &shared), 1);
    struct Case {
        const char *name;
        ColorItem item;
        Cell after;
    } cases[] = {
        {"in the range", {0x12, 1, 2, 3, 7}, {0x12, 1, 2, 3}},
        {"base, blue only", {0x10, 4, 5, 6, 4}, {0x10, 0, 0, 6}},
        {"a bit outside the range", {0x32, 1, 2, 3, 7}, {0x32, 0, 0, 0}},
        {"lacks the base bit", {0x02, 1, 2, 3, 7}, {0x02, 0, 0, 0}},
        {"another client's shared cell", {0x01, 1, 2, 3, 7}, {0x01, 0xAAAA, 0xBBBB, 0xCCCC}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resStoreColors(colormap, &c.item, 1);
        EXPECT_EQ(cellOf(colormap, c.item.pixel), c.after);
    }
    // Named colours: the name is read within its length; unknown ones change nothing.
    resStoreNamedColor(colormap, 0x11, 7, "redXYZ", 3);
    EXPECT_EQ(cellOf(colormap, 0x11), Cell(0x11, 0xFFFF, 0, 0));
    resStoreNamedColor(colormap, 0x11, 7, "no such colour", 14);
    EXPECT_EQ(cellOf(colormap, 0x11), Cell(0x11, 0xFFFF, 0, 0));
    resStoreNamedColor(colormap, 0x03, 7, "blue", 4);
    EXPECT_EQ(cellOf(colormap, 0x03), Cell(0x03, 0, 0, 0));
}

std::vector<uint32_t> rangeOf(const VisualRecord *visual, uint32_t base, uint32_t planes)
{
    std::vector<uint32_t> pixels;
    for (uint32_t p = base; p != base - 1 && pixels.size() < 1000;
         p = resNextCellPixel(p, visual, base, planes))
        pixels.push_back(p);
    return pixels;
}

TEST_F(CellModel, NextCellPixelWalksExactlyTheRange)
{
    struct Case {
        const char *name;
        const VisualRecord *visual;
        uint32_t base, planes;
        std::vector<uint32_t> range;
    } cases[] = {
        {"one cell", &pseudo, 7, 0, {7}},
        {"pixel 0 alone", &pseudo, 0, 0, {0}},
        {"low planes", &pseudo, 4, 3, {4, 5, 6, 7}},
        {"plane above the base bit", &pseudo, 1, 2, {1, 3}},
        {"planes around the base bit", &pseudo, 2, 5, {2, 3, 6, 7}},
        {"AllocAll of 16", &pseudo, 0, 15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"DirectColor channels together", &direct, 0, 0x030303, {0, 0x010101, 0x020202, 0x030303}},
        {"DirectColor with a base", &direct, 0x040404, 0x010101, {0x040404, 0x050505}},
        {"DirectColor channels of unequal counts",
         &direct,
         0,
         0x010304,
         {0, 0x010104, 0x010204, 0x010304}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rangeOf(c.visual, c.base, c.planes), c.range);
    }
}

TEST_F(CellModel, CopyColormapAndFreeMovesTheClientsCellsWithTheirColours)
{
    struct Case {
        const char *name;
        uint8_t allocMode;
        bool writableStays;
    } cases[] = {{"AllocNone", 0, false}, {"AllocAll", 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyColormap *from = newColormap(&pseudo, c.allocMode, bob);
        ProxyColormap *to = newColormap(&pseudo, 0, alice);
        ASSERT_TRUE(from && to);
        ColorItem shared = {5, 0x5555, 0x6666, 0x7777, 7};
        ASSERT_EQ(resAddSharedCell(alice, from, &shared), 1);
        ColorItem others = {6, 1, 1, 1, 7};
        ASSERT_EQ(resAddSharedCell(bob, from, &others), 1);
        const uint32_t base = 0x21, planes = 0x02;
        ASSERT_EQ(resAddWritableCells(alice, from, &base, 1, &planes, 1), 1);
        ColorItem stores[] = {{0x21, 1, 2, 3, 7}, {0x23, 4, 5, 6, 7}, {0x22, 9, 9, 9, 7}};
        for (ColorItem &item : stores)
            resStoreCell(from, &item);

        ASSERT_EQ(resMoveClientCells(alice, from, to), 1);
        EXPECT_EQ(entriesOf(to), (std::vector<Entry>{{alice, 0x21, 0x02, 0}, {alice, 5, 0, 1}}));
        EXPECT_EQ(cellOf(to, 5), Cell(5, 0x5555, 0x6666, 0x7777));
        EXPECT_EQ(cellOf(to, 0x21), Cell(0x21, 1, 2, 3));
        EXPECT_EQ(cellOf(to, 0x23), Cell(0x23, 4, 5, 6));
        EXPECT_EQ(cellOf(to, 0x22), Cell(0x22, 0, 0, 0)); // not in the range
        EXPECT_EQ(cellOf(to, 6), Cell(6, 0, 0, 0));
        std::vector<Entry> left;
        if (c.allocMode)
            left.emplace_back(bob, 0, 255, 0);
        left.emplace_back(bob, 6, 0, 1);
        if (c.writableStays)
            left.emplace_back(alice, 0x21, 0x02, 0);
        EXPECT_EQ(entriesOf(from), left);
    }
}

TEST_F(CellModel, CopyOfARecordHasItsOwnCells)
{
    ProxyColormap *colormap = newColormap(&direct);
    ASSERT_NE(colormap, nullptr);
    ColorItem shared = {0x010203, 10, 20, 30, 7};
    ASSERT_EQ(resAddSharedCell(alice, colormap, &shared), 1);
    ProxyColormap *copy = resCopyColormap(colormap);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->red, reinterpret_cast<uint16_t *>(copy + 1));
    EXPECT_EQ(copy->cells, colormap->cells);
    EXPECT_EQ(cellOf(copy, 0x010203), Cell(0x010203, 10, 20, 30));
    ColorItem change = {0x010203, 99, 99, 99, 7};
    resStoreCell(copy, &change);
    EXPECT_EQ(cellOf(colormap, 0x010203), Cell(0x010203, 10, 20, 30));
    free(copy);
}

TEST_F(CellModel, WithoutAHeadADynamicColormapGetsBlackAndWhite)
{
    VisualRecord staticGray = indexedVisual(StaticGray, 256);
    screen.blackPixel = 3;
    screen.whitePixel = 200;
    ProxyColormap *dynamic = newColormap(&pseudo, 0, nullptr, 0);
    ProxyColormap *fixed = newColormap(&staticGray, 0, nullptr, 0);
    ASSERT_TRUE(dynamic && fixed);
    resAdoptColormapCells(dynamic, nullptr, nullptr, nullptr);
    resAdoptColormapCells(fixed, nullptr, nullptr, &staticGray);
    EXPECT_EQ(entriesOf(dynamic), (std::vector<Entry>{{nullptr, 3, 0, 1}, {nullptr, 200, 0, 1}}));
    EXPECT_EQ(cellOf(dynamic, 3), Cell(3, 0, 0, 0));
    EXPECT_EQ(cellOf(dynamic, 200), Cell(200, 0xFFFF, 0xFFFF, 0xFFFF));
    EXPECT_EQ(fixed->cellCount, 0u);
}

// ---- Adoption on a real PseudoColor screen ----

class AdoptXvfb : public CellModel {
protected:
    static void SetUpTestSuite() { server = new Xvfb(pseudoColor8Options()); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        CellModel::SetUp();
        ASSERT_TRUE(server->ok()) << server->error();
        proxy = XOpenDisplay(server->display().c_str());
        other = XOpenDisplay(server->display().c_str());
        ASSERT_TRUE(proxy && other);
        ASSERT_EQ(DefaultVisual(other, 0)->c_class, PseudoColor);
    }
    void TearDown() override
    {
        if (proxy)
            XCloseDisplay(proxy);
        if (other)
            XCloseDisplay(other);
        CellModel::TearDown();
    }
    static Xvfb *server;
    Display *proxy = nullptr;
    Display *other = nullptr;
};

Xvfb *AdoptXvfb::server = nullptr;

TEST_F(AdoptXvfb, AdoptsTheCellsOtherClientsHoldWithTheirColours)
{
    Colormap colormap = DefaultColormap(other, 0);
    const char *names[] = {"orange", "navy", "khaki"};
    for (const char *name : names) {
        XColor screenColor, exact;
        ASSERT_TRUE(XAllocNamedColor(other, colormap, name, &screenColor, &exact));
    }
    unsigned long writable[3];
    ASSERT_TRUE(XAllocColorCells(other, colormap, False, nullptr, 0, writable, 3));
    for (int i = 0; i < 3; i++) {
        XColor color = {writable[i], uint16_t(0x1000 * (i + 1)), 0x0F0F,
                        0xABCD,      DoRed | DoGreen | DoBlue,   0};
        XStoreColor(other, colormap, &color);
    }
    const std::vector<unsigned long> pixels = usedCells(other, colormap);
    ASSERT_GT(pixels.size(), 8u);
    ASSERT_LT(pixels.size(), 256u);
    std::vector<XColor> expected;
    for (unsigned long pixel : pixels)
        expected.push_back(XColor{pixel, 0, 0, 0, DoRed | DoGreen | DoBlue, 0});
    XQueryColors(other, colormap, expected.data(), int(expected.size()));
    XSync(other, False);
    std::sort(expected.begin(), expected.end(),
              [](const XColor &a, const XColor &b) { return a.pixel < b.pixel; });

    Head head{};
    head.display = proxy;
    head.defaultColormap = uint32_t(DefaultColormap(proxy, 0));
    VisualRecord displayVisual = indexedVisual(PseudoColor, 256);
    struct Case {
        const char *name;
        uint8_t transparentType;
        uint32_t transparentValue;
        std::vector<uint32_t> skipped;
    } cases[] = {
        {"no overlay", 0, uint32_t(writable[1]), {}},
        {"transparent pixel", 1, uint32_t(writable[1]), {uint32_t(writable[1])}},
        {"transparent mask", 2, uint32_t(writable[2] & -writable[2]), {}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        displayVisual.transparentType = c.transparentType;
        displayVisual.transparentValue = c.transparentValue;
        if (c.transparentType == 2)
            for (unsigned long pixel : pixels)
                if (pixel & c.transparentValue)
                    c.skipped.push_back(uint32_t(pixel));
        ProxyColormap *adopted = newColormap(&pseudo, 0, nullptr, 0);
        ASSERT_NE(adopted, nullptr);
        resAdoptColormapCells(adopted, &head, &displayVisual, &pseudo);
        std::vector<Entry> entries;
        std::vector<Cell> cells, wanted;
        for (const XColor &color : expected) {
            uint32_t pixel = uint32_t(color.pixel);
            if (std::count(c.skipped.begin(), c.skipped.end(), pixel))
                continue;
            entries.emplace_back(nullptr, pixel, 0, 1);
            wanted.emplace_back(pixel, color.red, color.green, color.blue);
            cells.push_back(cellOf(adopted, pixel));
        }
        EXPECT_EQ(entriesOf(adopted), entries);
        EXPECT_EQ(cells, wanted);
    }
    // The cells that were free are free again.
    unsigned long all[256];
    const int freeCount = 256 - int(pixels.size());
    EXPECT_TRUE(XAllocColorCells(other, colormap, False, nullptr, 0, all, freeCount));
}

} // namespace
