// Proxy/xcoredraw_test.cpp - the GC model of the drawing handlers: value
// lists by mask with their pixmap and font references, the font shifts of
// PolyText item lists, and the image size a PutImage must carry.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/xcore.h"

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/gc.h"
#include "Proxy/passthrough.h"
#include "Proxy/realdisplay.h"
#include "Proxy/resource.h"
#include "Proxy/xscreen.h"
#include "Proxy/xvisual.h"
#include "runtime/logging.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t shift = 21;

constexpr uint32_t idOf(uint32_t low)
{
    return 1u << shift | low;
}

std::vector<std::string> hints;

void captureHints(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logXhintChannel)
        hints.push_back(message);
}

// One MetaScreen, a GC of depth 24 on it, pixmaps of depths 1, 8 and 24
// and the font "fixed", all in row 1 of the table.
struct GCValues : ::testing::Test {
    void SetUp() override {
        if (!logXhintChannel) {
            static char program[] = "gc-test";
            static char *argv[] = {program, NULL};
            logInit(1, argv, "0", "0");
        }
        savedShift = proxyState->idShift;
        savedScreens = proxyState->metaScreens;
        savedClient = currentClient;
        savedHook = logWriteHook;
        savedTemplate = logXhintChannel->activeTemplate;
        proxyState->idShift = shift;
        proxyState->metaScreens = NULL;
        currentClient = NULL;
        ASSERT_EQ(resInitRow(1), 1);
        hints.clear();
        logWriteHook = captureHints;
        logEnable(logXhintChannel);
        deep = newPixmap(idOf(1), 24, &screen);
        shallow = newPixmap(idOf(2), 8, &screen);
        bitmap = newPixmap(idOf(3), 1, &screen);
        otherScreenBitmap = newPixmap(idOf(4), 1, &otherScreen);
        font = resNewFont("fixed", 5);
        font->firstId = idOf(5);
        ASSERT_EQ(resAdd(idOf(5), resKindFont, font), 1);
        gc = static_cast<ProxyGC *>(calloc(1, sizeof(ProxyGC)));
        gc->id = idOf(9);
        gc->depth = 24;
        gc->screen = &screen;
        ASSERT_EQ(resAdd(gc->id, resKindGC, gc), 1);
    }
    void TearDown() override {
        resFreeAll();
        EXPECT_EQ(proxyState->zombiePixmaps, nullptr);
        EXPECT_EQ(proxyState->proxyFonts, nullptr);
        proxyState->idShift = savedShift;
        proxyState->metaScreens = savedScreens;
        currentClient = savedClient;
        logWriteHook = savedHook;
        logXhintChannel->activeTemplate = savedTemplate;
    }
    ProxyPixmap *newPixmap(uint32_t id, uint16_t depth, MetaScreen *on) {
        auto *pixmap = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
        pixmap->id = id;
        pixmap->width = pixmap->height = 4;
        pixmap->depth = depth;
        pixmap->screen = on;
        EXPECT_EQ(resAdd(id, resKindPixmap, pixmap), 1);
        return pixmap;
    }
    void apply(uint32_t mask, std::vector<uint32_t> values) {
        xcoreApplyGCValues(gc, mask, reinterpret_cast<const uint8_t *>(values.data()));
    }
    void giveClipRectangles() {
        gc->clipRectangles = static_cast<GCRectangle *>(calloc(2, sizeof(GCRectangle)));
        gc->clipRectangleCount = 2;
    }

    MetaScreen screen{}, otherScreen{};
    ProxyPixmap *deep = NULL, *shallow = NULL, *bitmap = NULL, *otherScreenBitmap = NULL;
    ProxyFont *font = NULL;
    ProxyGC *gc = NULL;
    uint32_t savedShift = 0;
    MetaScreen *savedScreens = NULL;
    ProxyClient *savedClient = NULL;
    LogWriteHook *savedHook = NULL;
    const char *savedTemplate = NULL;
};

TEST_F(GCValues, MasksStoreTheirMembersAndReferenceWhatFits)
{
    struct Case {
        const char *name;
        uint32_t mask;
        std::vector<uint32_t> values;
        std::function<void(GCValues &)> check;
    } cases[] = {
        {"values follow the bits from function to arc mode",
         GCFunction | GCForeground | GCLineWidth | GCDashOffset | GCArcMode,
         {6, 0x123456, 3, 7, 0},
         [](GCValues &t) {
             EXPECT_EQ(t.gc->function, 6u);
             EXPECT_EQ(t.gc->foreground, 0x123456u);
             EXPECT_EQ(t.gc->lineWidth, 3u);
             EXPECT_EQ(t.gc->dashOffset, 7u);
             EXPECT_EQ(t.gc->arcMode, 0u);
         }},
        {"a tile of the GC's depth is referenced", GCTile, {idOf(1)},
         [](GCValues &t) {
             EXPECT_EQ(t.gc->tilePixmap, t.deep);
             EXPECT_EQ(t.deep->references, 1);
         }},
        {"a tile of another depth is kept as an id only", GCTile, {idOf(2)},
         [](GCValues &t) {
             EXPECT_EQ(t.gc->tile, idOf(2));
             EXPECT_EQ(t.gc->tilePixmap, nullptr);
             EXPECT_EQ(t.shallow->references, 0);
         }},
        {"a stipple must have depth 1", GCStipple | GCTileStipXOrigin, {idOf(3), 5},
         [](GCValues &t) {
             EXPECT_EQ(t.gc->stipplePixmap, t.bitmap);
             EXPECT_EQ(t.gc->tsXOrigin, 5u);
         }},
        {"a clip mask drops the clip rectangles", GCClipMask, {idOf(3)},
         [](GCValues &t) {
             EXPECT_EQ(t.gc->clipMaskPixmap, t.bitmap);
             EXPECT_EQ(t.gc->clipRectangles, nullptr);
             EXPECT_EQ(t.gc->clipRectangleCount, 0);
         }},
        {"a clip mask of another screen is refused and logged", GCClipMask, {idOf(4)},
         [](GCValues &t) {
             EXPECT_EQ(t.gc->clipMaskPixmap, nullptr);
             EXPECT_EQ(t.gc->clipRectangleCount, 2);
             EXPECT_EQ(t.otherScreenBitmap->references, 0);
             ASSERT_EQ(hints.size(), 1u);
             EXPECT_EQ(hints[0], "Invalid clip mask 0x200004 for gc 0x200009");
         }},
        {"a known font is referenced", GCFont, {idOf(5)},
         [](GCValues &t) {
             EXPECT_EQ(t.gc->fontRecord, t.font);
             EXPECT_EQ(t.font->references, 1);
         }},
        {"an unknown font is logged and only its id kept", GCFont | GCSubwindowMode,
         {idOf(77), 1},
         [](GCValues &t) {
             EXPECT_EQ(t.gc->font, idOf(77));
             EXPECT_EQ(t.gc->fontRecord, nullptr);
             EXPECT_EQ(t.gc->subwindowMode, 1u);
             ASSERT_EQ(hints.size(), 1u);
             EXPECT_EQ(hints[0], "Unknown font 0x20004d in ChangeGC 0x200009 by no client");
         }},
        {"dashes drop the dash list", GCDashList, {9},
         [](GCValues &t) {
             EXPECT_EQ(t.gc->dashes, 9u);
             EXPECT_EQ(t.gc->dashList, nullptr);
             EXPECT_EQ(t.gc->dashListLength, 0);
         }},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        hints.clear();
        giveClipRectangles();
        gc->dashList = static_cast<uint8_t *>(calloc(2, 1));
        gc->dashListLength = 2;
        apply(c.mask, c.values);
        c.check(*this);
        // Back to a GC that holds nothing.
        apply(GCClipMask | GCDashList, {0, 4});
        for (ProxyPixmap **slot : {&gc->tilePixmap, &gc->stipplePixmap})
            if (*slot) {
                resReleasePixmap(*slot, 0);
                *slot = NULL;
            }
        if (gc->fontRecord) {
            resReleaseFont(gc->fontRecord, 0);
            gc->fontRecord = NULL;
        }
    }
}

TEST_F(GCValues, ReplacingAPixmapReleasesTheOldOneAndZeroClipMaskReleasesIt)
{
    apply(GCTile | GCClipMask, {idOf(1), idOf(3)});
    ProxyPixmap *other = newPixmap(idOf(6), 24, &screen);
    apply(GCTile, {idOf(6)});
    EXPECT_EQ(deep->references, 0);
    EXPECT_EQ(other->references, 1);
    giveClipRectangles();
    apply(GCClipMask, {0});
    EXPECT_EQ(gc->clipMaskPixmap, nullptr);
    EXPECT_EQ(bitmap->references, 0);
    EXPECT_EQ(gc->clipRectangleCount, 0);
}

// A pixmap whose count is 0 while the GC holds it (its id is gone, the GC
// holds the last reference) set again as the GC's tile: releasing the old
// reference first would free it under the new one.
TEST_F(GCValues, OwnTileSetAgainOnALastReferenceStaysAlive)
{
    gc->tilePixmap = deep;
    apply(GCTile, {idOf(1)});
    EXPECT_EQ(gc->tilePixmap, deep);
    EXPECT_EQ(resLookupPixmap(idOf(1)), deep);
    EXPECT_EQ(deep->references, 0);
    EXPECT_EQ(deep->depth, 24); // read from the record: ASan sees a freed one
    gc->tilePixmap = NULL;      // the table's entry is the one left to free it
}

TEST_F(GCValues, PolyTextFontShiftsWalkTheItemsWithinTheRequest)
{
    ProxyFont *other = resNewFont("cursor", 6);
    other->firstId = idOf(6);
    ASSERT_EQ(resAdd(idOf(6), resKindFont, other), 1);
    const uint8_t b0 = 0x00, b1 = 0x20, b2 = 0x00;
    struct Case {
        const char *name;
        std::vector<uint8_t> items;
        uint32_t charBytes;
        ProxyFont *expected;
    } cases[] = {
        {"text, then a shift, then text", {2, 0, 'a', 'b', 255, b0, b1, b2, 6, 1, 0, 'c'}, 1, other},
        {"a shift, then pad", {255, b0, b1, b2, 6, 0, 0, 0}, 1, other},
        {"16-bit text is twice as long", {1, 0, 0, 'a', 255, b0, b1, b2, 6}, 2, other},
        {"the same bytes as 8-bit text", {1, 0, 0, 'a', 255, b0, b1, b2, 6}, 1, font},
        {"a text element past the end hides the shift", {9, 0, 'a', 255, b0, b1, b2, 6}, 1, font},
        {"a shift with four bytes left is not applied", {2, 0, 'a', 'b', 255, b0, b1, b2}, 1, font},
        {"a shift with three bytes left is not applied", {255, b0, b1}, 1, font},
        {"a shift to an unknown font keeps the font", {255, b0, b1, b2, 66}, 1, font},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        apply(GCFont, {idOf(5)});
        // Exactly the list's bytes, so that a read past them is seen.
        std::unique_ptr<uint8_t[]> items(new uint8_t[c.items.size()]);
        memcpy(items.get(), c.items.data(), c.items.size());
        xcoreFollowFontShifts(gc, items.get(), (uint32_t)c.items.size(), c.charBytes);
        EXPECT_EQ(gc->fontRecord, c.expected);
    }
}

TEST(PutImageSize, RowsPaddedAtTheFormatsOfTheSetupReply)
{
    PixmapFormat saved[3];
    memcpy(saved, proxyState->pixmapFormats, sizeof saved);
    uint32_t savedCount = proxyState->pixmapFormatCount;
    int savedPad = proxyImageTemplate.bitmap_pad;
    proxyState->pixmapFormats[0] = {1, 1, 32};
    proxyState->pixmapFormats[1] = {8, 8, 32};
    proxyState->pixmapFormats[2] = {24, 32, 32};
    proxyState->pixmapFormatCount = 3;
    proxyImageTemplate.bitmap_pad = 32;
    struct Case {
        const char *name;
        uint32_t format, depth, width, height, leftPad;
        uint64_t bytes;
    } cases[] = {
        {"Bitmap: width plus left pad in 32-bit units", XYBitmap, 1, 10, 3, 5, 3 * 4},
        {"Bitmap: the left pad makes a second unit", XYBitmap, 1, 30, 2, 3, 2 * 8},
        {"XYPixmap: one bitmap per plane", XYPixmap, 8, 10, 2, 0, 8 * 2 * 4},
        {"XYPixmap of 24 planes with left pad", XYPixmap, 24, 31, 1, 1, 24 * 4},
        {"ZPixmap of depth 1", ZPixmap, 1, 33, 2, 0, 2 * 8},
        {"ZPixmap of depth 8", ZPixmap, 8, 5, 3, 0, 3 * 8},
        {"ZPixmap of depth 24 at 32 bits per pixel", ZPixmap, 24, 3, 2, 0, 2 * 12},
        {"ZPixmap beyond 32 bits", ZPixmap, 24, 65535, 65535, 0, 65535ull * 65535 * 4},
        {"XYPixmap beyond 32 bits", XYPixmap, 24, 65535, 65535, 255,
         (65535ull + 255 + 31) / 32 * 4 * 65535 * 24},
        {"ZPixmap of a depth without a format", ZPixmap, 7, 1, 1, 0, UINT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xcoreImageBytes(c.format, c.depth, c.width, c.height, c.leftPad), c.bytes);
    }
    proxyImageTemplate.bitmap_pad = 8;
    EXPECT_EQ(xcoreImageBytes(XYBitmap, 1, 10, 3, 5), 3u * 2);
    memcpy(proxyState->pixmapFormats, saved, sizeof saved);
    proxyState->pixmapFormatCount = savedCount;
    proxyImageTemplate.bitmap_pad = savedPad;
}

// ---- CreateGC and ChangeGC on the wire ----

typedef std::vector<uint8_t> Bytes;

// A request of 32-bit words in the proxy's byte order behind its header.
Bytes wordRequest(uint8_t major, std::vector<uint32_t> words)
{
    Bytes bytes = {major, 0, (uint8_t)(words.size() + 1), 0};
    for (uint32_t word : words)
        for (int i = 0; i < 4; i++)
            bytes.push_back((uint8_t)(word >> (8 * i)));
    return bytes;
}

std::vector<uint32_t> wordsOf(const Bytes &bytes)
{
    std::vector<uint32_t> words;
    for (size_t i = 4; i + 4 <= bytes.size(); i += 4)
        words.push_back((uint32_t)bytes[i] | (uint32_t)bytes[i + 1] << 8 |
                        (uint32_t)bytes[i + 2] << 16 | (uint32_t)bytes[i + 3] << 24);
    return words;
}

// A client of the road against a fake display, with a pixmap of depth 8 on
// a PseudoColor visual emulated on a 24-bit carrier and one of depth 24.
struct GCRequests : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        uint32_t shift = proxyState->idShift, mask = proxyState->idMask;
        xcoreInit(); // the real handlers over the bed's; the client's id space stays
        proxyState->idShift = shift;
        proxyState->idMask = mask;
        emulated.visualClass = PseudoColor;
        emulated.depth = 8;
        emulated.colormapSize = 256;
        emulated.carrierVisualId = 0x21;
        emulated.redShift = 16;
        emulated.greenShift = 8;
        emulated.redMask = 0xFF0000;
        addPixmap(indexed, 8, &emulated);
        addPixmap(deep, 24, &trueColor);
        bed.displayReceived(0, 0);
    }
    void TearDown() override
    {
        currentClient = NULL;
        currentLink = NULL;
    }
    void addPixmap(uint32_t id, uint16_t depth, VisualRecord *visual)
    {
        auto *pixmap = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
        pixmap->id = id;
        pixmap->width = pixmap->height = 8;
        pixmap->depth = depth;
        pixmap->screen = &screen;
        pixmap->visual = visual;
        ASSERT_EQ(resAdd(id, resKindPixmap, pixmap), 1);
    }
    // What the display got for one request of the client.
    std::vector<uint32_t> forwarded(const Bytes &request)
    {
        EXPECT_TRUE(bed.sendFromClient(0, request));
        bed.pump();
        return wordsOf(bed.displayReceived(0, 0));
    }

    static constexpr uint32_t indexed = 0x200001, deep = 0x200002, gc = 0x200003;
    ClientBed bed{1};
    MetaScreen screen{};
    VisualRecord emulated{}, trueColor{};
};

TEST_F(GCRequests, PixelsGoToTheDisplayTranslatedAndTheModelKeepsTheClients)
{
    struct Case {
        const char *name;
        uint32_t drawable;
        std::vector<uint32_t> values; // mask, then the list
        std::vector<uint32_t> sent;   // mask, then the list on the display
        uint32_t foreground, background;
    } cases[] = {
        {"emulated defaults: the background's channels hold 1, no foreground", indexed,
         {0}, {GCBackground, 0x010101}, 0, 1},
        {"emulated pixels are indexes modulo the colormap", indexed,
         {GCPlaneMask | GCForeground | GCBackground, 0xFFFFFFFF, 300, 2},
         {GCPlaneMask | GCForeground | GCBackground, 0xFFFFFFFF, 0x2C2C2C, 0x020202}, 300, 2},
        {"other visuals pass unchanged and gain nothing", deep,
         {GCForeground | GCLineWidth | GCArcMode, 0x123456, 3, 0},
         {GCForeground | GCLineWidth | GCArcMode, 0x123456, 3, 0}, 0x123456, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> words = {gc, c.drawable};
        words.insert(words.end(), c.values.begin(), c.values.end());
        std::vector<uint32_t> expected = {gc, c.drawable};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(forwarded(wordRequest(X_CreateGC, words)), expected);
        auto *record = static_cast<ProxyGC *>(resLookupGC(gc));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->foreground, c.foreground);
        EXPECT_EQ(record->background, c.background);
        resRemove(gc, 0);
    }
}

TEST_F(GCRequests, ChangeGCTranslatesWithoutDefaultsAndAnErrorUndoesCreateGC)
{
    forwarded(wordRequest(X_CreateGC, {gc, indexed, 0}));
    EXPECT_EQ(forwarded(wordRequest(X_ChangeGC, {gc, GCPlaneMask | GCLineWidth, 0xFFFFFFFF, 2})),
              (std::vector<uint32_t>{gc, GCPlaneMask | GCLineWidth, 0xFFFFFFFF, 2}));
    EXPECT_EQ(forwarded(wordRequest(X_ChangeGC, {gc, GCForeground, 257})),
              (std::vector<uint32_t>{gc, GCForeground, 0x010101}));
    EXPECT_EQ(static_cast<ProxyGC *>(resLookupGC(gc))->foreground, 257u);

    // The display refuses the next CreateGC: the model forgets that GC.
    const uint32_t refused = 0x200004;
    forwarded(wordRequest(X_CreateGC, {refused, indexed, 0}));
    ASSERT_NE(resLookupGC(refused), nullptr);
    Bytes error = xPacket(0, 9, (uint16_t)bed.client(0)->links[0]->requestsSent);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, error));
    bed.pump();
    EXPECT_EQ(resLookupGC(refused), nullptr);
    EXPECT_NE(resLookupGC(gc), nullptr);
}

} // namespace
