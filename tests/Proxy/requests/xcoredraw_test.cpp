// Proxy/requests/xcoredraw_test.cpp - the GC model of the drawing handlers: value
// lists by mask with their pixmap and font references, the font shifts of
// PolyText item lists, the image size a PutImage must carry, the images of
// emulated drawables both ways, and images too large for one read.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/xcore.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/gc.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "runtime/logging.h"
#include "Proxy/xvfbsuite.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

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

// A size x size pixmap record of the depth and visual in the model.
void addSquarePixmap(uint32_t id, uint16_t size, uint16_t depth, MetaScreen *screen,
                     VisualRecord *visual)
{
    auto *pixmap = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
    pixmap->id = id;
    pixmap->width = pixmap->height = size;
    pixmap->depth = depth;
    pixmap->screen = screen;
    pixmap->visual = visual;
    ASSERT_EQ(resAdd(id, resKindPixmap, pixmap), 1);
}

// An 8-bit PseudoColor visual emulated on a 24-bit DirectColor carrier.
VisualRecord emulatedPseudoColor8()
{
    VisualRecord visual{};
    visual.visualId = 0x77;
    visual.visualClass = PseudoColor;
    visual.depth = 8;
    visual.colormapSize = 256;
    visual.carrierVisualId = 0x21;
    visual.carrierDepth = 24;
    visual.redShift = 16;
    visual.greenShift = 8;
    visual.redMask = 0xFF0000;
    visual.greenMask = 0xFF00;
    visual.blueMask = 0xFF;
    return visual;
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
        emulated = emulatedPseudoColor8();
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
        addSquarePixmap(id, 8, depth, &screen, visual);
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

// CopyGC changes the model only where the display copies: between two
// GCs of one screen and depth, the values the mask names.
TEST_F(GCRequests, CopyGCTakesTheNamedValuesOnlyBetweenGCsOfOneDepth)
{
    const uint32_t same = 0x200004, deeper = 0x200005;
    forwarded(wordRequest(X_CreateGC, {gc, indexed, GCForeground | GCBackground, 5, 6}));
    forwarded(wordRequest(X_CreateGC, {same, indexed, GCForeground, 7}));
    forwarded(wordRequest(X_CreateGC, {deeper, deep, GCForeground, 0x123456}));
    auto *target = static_cast<ProxyGC *>(resLookupGC(same));
    auto *deep24 = static_cast<ProxyGC *>(resLookupGC(deeper));
    ASSERT_TRUE(target && deep24);
    struct Case {
        const char *name;
        uint32_t source, destination, mask;
        uint32_t sameForeground, sameBackground, deeperForeground;
    } cases[] = {
        {"the background alone", gc, same, GCBackground, 7, 6, 0x123456},
        {"a depth-24 GC into a depth-8 one", deeper, same, GCForeground, 7, 6, 0x123456},
        {"a depth-8 GC into a depth-24 one", gc, deeper, GCForeground, 7, 6, 0x123456},
        {"the foreground at equal depth", gc, same, GCForeground, 5, 6, 0x123456},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(forwarded(wordRequest(X_CopyGC, {c.source, c.destination, c.mask})),
                  (std::vector<uint32_t>{c.source, c.destination, c.mask}));
        EXPECT_EQ(target->foreground, c.sameForeground);
        EXPECT_EQ(target->background, c.sameBackground);
        EXPECT_EQ(deep24->foreground, c.deeperForeground);
    }
}

// The four orderings are kept with the rectangles; any other is BadValue
// and leaves the GC as it was.
TEST_F(GCRequests, SetClipRectanglesTakesTheFourOrderingsOnly)
{
    forwarded(wordRequest(X_CreateGC, {gc, deep, 0}));
    auto *record = static_cast<ProxyGC *>(resLookupGC(gc));
    ASSERT_NE(record, nullptr);
    uint32_t sequence = 1;
    for (uint8_t ordering = 0; ordering <= 5; ordering++) {
        SCOPED_TRACE(int(ordering));
        // Origin (2, 3), one rectangle 0,0 4x5.
        Bytes request = wordRequest(X_SetClipRectangles, {gc, 0x30002, 0, 0x50004});
        request[1] = ordering;
        ASSERT_TRUE(bed.sendFromClient(0, request));
        sequence++;
        bed.pump();
        Bytes sent = bed.displayReceived(0, 0);
        if (ordering <= 3) {
            EXPECT_EQ(sent, request);
            EXPECT_EQ(record->clipOrdering, ordering);
            EXPECT_EQ(record->clipRectangleCount, 1u);
            continue;
        }
        ASSERT_EQ(sent.size(), 4u) << "nothing but the round-trip marker";
        EXPECT_EQ(sent[0], X_GetInputFocus);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, (uint16_t)bed.client(0)->links[0]->requestsSent)));
        Bytes error = bed.clientReceived(0);
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], BadValue);
        EXPECT_EQ((uint32_t)(error[2] | error[3] << 8), sequence);
        EXPECT_EQ(error[4], ordering);
        EXPECT_EQ(record->clipOrdering, 3) << "the last accepted";
    }
}

} // namespace

// ---- Images of emulated drawables ----

namespace {

// Requests of 16-bit and 32-bit fields in the client's byte order.
struct OrderedBytes {
    bool msb;
    Bytes bytes;
    void card8(uint8_t v) { bytes.push_back(v); }
    void card16(uint32_t v)
    {
        bytes.push_back(uint8_t(msb ? v >> 8 : v));
        bytes.push_back(uint8_t(msb ? v : v >> 8));
    }
    void card32(uint32_t v)
    {
        card16(msb ? v >> 16 : v & 0xFFFF);
        card16(msb ? v & 0xFFFF : v >> 16);
    }
    uint32_t get16(size_t at) const
    {
        return msb ? uint32_t(bytes[at]) << 8 | bytes[at + 1]
                   : bytes[at] | uint32_t(bytes[at + 1]) << 8;
    }
    uint32_t get32(size_t at) const
    {
        return msb ? get16(at) << 16 | get16(at + 2) : get16(at) | get16(at + 2) << 16;
    }
};

Bytes putImageRequest(bool msb, uint8_t format, uint32_t drawable, uint32_t width,
                      uint32_t height, int x, int y, uint8_t leftPad, uint8_t depth,
                      const Bytes &data)
{
    OrderedBytes r{msb, {X_PutImage, format}};
    r.card16(uint32_t(6 + (data.size() + 3) / 4));
    r.card32(drawable);
    r.card32(0x200003); // the GC
    r.card16(width);
    r.card16(height);
    r.card16(uint32_t(x));
    r.card16(uint32_t(y));
    r.card8(leftPad);
    r.card8(depth);
    r.card16(0);
    r.bytes.insert(r.bytes.end(), data.begin(), data.end());
    r.bytes.resize(24 + (data.size() + 3) / 4 * 4);
    return r.bytes;
}

Bytes getImageRequest(bool msb, uint8_t format, uint32_t drawable, uint32_t width,
                      uint32_t height, uint32_t planeMask)
{
    OrderedBytes r{msb, {X_GetImage, format}};
    r.card16(5);
    r.card32(drawable);
    r.card16(0);
    r.card16(0);
    r.card16(width);
    r.card16(height);
    r.card32(planeMask);
    return r.bytes;
}

// The proxy's own byte order toward the display: 32-bit pixels of a 24-bit
// ZPixmap, least significant byte first.
Bytes displayPixels(std::initializer_list<uint32_t> pixels)
{
    Bytes bytes;
    for (uint32_t p : pixels)
        for (int i = 0; i < 4; i++)
            bytes.push_back(uint8_t(p >> (8 * i)));
    return bytes;
}

// One PutImage the display got: its header fields and its data.
struct SentImage {
    uint8_t format, depth, leftPad;
    uint32_t drawable, width, height;
    int x, y;
    Bytes data;
    bool operator==(const SentImage &) const = default;
};

std::ostream &operator<<(std::ostream &out, const SentImage &s)
{
    out << "format " << int(s.format) << " depth " << int(s.depth) << " " << s.width << "x"
        << s.height << "+" << s.x << "+" << s.y << " pad " << int(s.leftPad) << " data";
    for (uint8_t b : s.data)
        out << " " << int(b);
    return out;
}

std::vector<SentImage> sentImages(const Bytes &bytes)
{
    std::vector<SentImage> images;
    OrderedBytes in{false, bytes};
    for (size_t at = 0; at + 4 <= bytes.size();) {
        size_t length = 4 * size_t(in.get16(at + 2));
        if (length < 4 || at + length > bytes.size())
            break;
        if (bytes[at] == X_PutImage)
            images.push_back({bytes[at + 1], bytes[at + 21], bytes[at + 20], in.get32(at + 4),
                              in.get16(at + 12), in.get16(at + 14),
                              int16_t(in.get16(at + 16)), int16_t(in.get16(at + 18)),
                              Bytes(bytes.begin() + long(at) + 24,
                                    bytes.begin() + long(at + length))});
        at += length;
    }
    return images;
}

// The road's client against a fake display, with a pixmap of an 8-bit
// PseudoColor visual emulated on a 24-bit carrier, and one of depth 24;
// the image layouts are those of a 24-bit Xvfb (least significant byte and
// bit first, 32-bit units and pads), which stands for the Head's display.
struct EmulatedImages : XvfbSuite<EmulatedImages> {
    static void SetUpTestSuite() { startServer(); }
    void SetUp() override
    {
        XvfbSuite::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        uint32_t shift = proxyState->idShift, mask = proxyState->idMask;
        xcoreInit();
        proxyState->idShift = shift;
        proxyState->idMask = mask;
        savedFormats.assign(proxyState->pixmapFormats,
                            proxyState->pixmapFormats + proxyState->pixmapFormatCount);
        savedTemplate = proxyImageTemplate;
        savedMaxRequest = proxyState->maxRequestBytes;
        const PixmapFormat formats[] = {{1, 1, 32}, {8, 8, 32}, {24, 32, 32}};
        memcpy(proxyState->pixmapFormats, formats, sizeof formats);
        proxyState->pixmapFormatCount = 3;
        proxyImageTemplate.byte_order = LSBFirst;
        proxyImageTemplate.bitmap_bit_order = LSBFirst;
        proxyImageTemplate.bitmap_unit = 32;
        proxyImageTemplate.bitmap_pad = 32;
        head.display = display;
        head.metaScreen = &screen;
        screen.heads = &head;
        emulated = emulatedPseudoColor8();
        addPixmap(indexed, 8, &emulated);
        addPixmap(deep, 24, &trueColor);
        bed.displayReceived(0, 0);
    }
    void TearDown() override
    {
        std::copy(savedFormats.begin(), savedFormats.end(), proxyState->pixmapFormats);
        proxyState->pixmapFormatCount = uint32_t(savedFormats.size());
        proxyImageTemplate = savedTemplate;
        proxyState->maxRequestBytes = savedMaxRequest;
        currentClient = NULL;
        currentLink = NULL;
        XvfbSuite::TearDown();
    }
    void addPixmap(uint32_t id, uint16_t depth, VisualRecord *visual)
    {
        addSquarePixmap(id, 64, depth, &screen, visual);
    }
    void useByteOrder(bool msb) { bed.client(0)->parser.swapped = msb ? 1 : 0; }
    Bytes exchange(const Bytes &request)
    {
        EXPECT_TRUE(bed.sendFromClient(0, request));
        bed.pump();
        return bed.displayReceived(0, 0);
    }
    // The display answers the client's last request with reply; what the
    // client then got.
    Bytes answer(Bytes reply)
    {
        uint16_t sequence = uint16_t(bed.client(0)->links[0]->requestsSent);
        reply[2] = uint8_t(sequence);
        reply[3] = uint8_t(sequence >> 8);
        EXPECT_TRUE(bed.sendFromDisplay(0, 0, reply));
        bed.pump();
        return bed.clientReceived(0);
    }
    // An error waits for the answer of a marker the proxy sends behind it.
    Bytes errorAfterMarker() { return errorAfterMarker(bed.displayReceived(0, 0)); }
    Bytes errorAfterMarker(const Bytes &sent)
    {
        EXPECT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent.empty() ? 0 : sent[0], X_GetInputFocus);
        return answer(xPacket(1, 0, 0));
    }

    static constexpr uint32_t indexed = 0x200001, deep = 0x200002;
    ClientBed bed{1};
    MetaScreen screen{};
    Head head{};
    VisualRecord emulated{}, trueColor{};
    std::vector<PixmapFormat> savedFormats;
    XImage savedTemplate{};
    uint32_t savedMaxRequest = 0;
};

TEST_F(EmulatedImages, PutImageSendsDisplayPixelsInTheDisplaysLayout)
{
    const Bytes zData = {1, 2, 0, 0, 255, 0x80, 0, 0};
    // Pixels 0..7 as planes 7 to 0, rows of 32 bits, leftmost pixel in bit 0.
    const Bytes xyData = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0xF0, 0, 0, 0, 0xCC, 0, 0, 0, 0xAA, 0, 0, 0};
    // Two pixels 5 and 0x83 behind a left pad of 3: bits 3 and 4 of each plane.
    Bytes padded(32, 0);
    padded[0 * 4] = 0x10;  // plane 7: pixel 0x83 (second, bit 4)
    padded[5 * 4] = 0x08;  // plane 2: pixel 5 (first, bit 3)
    padded[6 * 4] = 0x10;  // plane 1: pixel 0x83
    padded[7 * 4] = 0x18;  // plane 0: both
    const Bytes bits = {0x81, 0, 0, 0};
    struct Case {
        const char *name;
        Bytes request;  // of either byte order, filled in below
        uint8_t format, depth, leftPad;
        uint32_t drawable, width, height;
        Bytes data;
        std::vector<SentImage> sent;
    } cases[] = {
        {"ZPixmap of indexes", {}, ZPixmap, 8, 0, indexed, 2, 2, zData,
         {{ZPixmap, 24, 0, indexed, 2, 2, 3, -4,
           displayPixels({0x010101, 0x020202, 0xFFFFFF, 0x808080})}}},
        {"XYPixmap becomes a ZPixmap of the carrier", {}, XYPixmap, 8, 0, indexed, 8, 1, xyData,
         {{ZPixmap, 24, 0, indexed, 8, 1, 3, -4,
           displayPixels({0, 0x010101, 0x020202, 0x030303, 0x040404, 0x050505, 0x060606,
                          0x070707})}}},
        {"XYPixmap with a left pad", {}, XYPixmap, 8, 3, indexed, 2, 1, padded,
         {{ZPixmap, 24, 0, indexed, 2, 1, 3, -4, displayPixels({0x050505, 0x838383})}}},
        {"a Bitmap takes the GC's pixels: unchanged", {}, XYBitmap, 1, 0, indexed, 8, 1, bits,
         {{XYBitmap, 1, 0, indexed, 8, 1, 3, -4, bits}}},
        {"a drawable of a real visual: unchanged", {}, ZPixmap, 24, 0, deep, 2, 1,
         displayPixels({0x123456, 0xABCDEF}),
         {{ZPixmap, 24, 0, deep, 2, 1, 3, -4, displayPixels({0x123456, 0xABCDEF})}}},
    };
    for (bool msb : {false, true}) {
        useByteOrder(msb);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (msb ? ", MSB client" : ", LSB client"));
            Bytes request = putImageRequest(msb, c.format, c.drawable, c.width, c.height, 3, -4,
                                            c.leftPad, c.depth, c.data);
            EXPECT_EQ(sentImages(exchange(request)), c.sent);
            EXPECT_EQ(bed.clientReceived(0), Bytes()) << "no error";
        }
    }
}

TEST_F(EmulatedImages, LeftPadsTheDisplayRefusesAreRefusedBeforeConversion)
{
    struct Case {
        const char *name;
        uint8_t format, leftPad;
        uint32_t width;
    } cases[] = {
        {"a ZPixmap with a left pad", ZPixmap, 1, 4},
        {"an XYPixmap with a left pad of the whole scanline pad", XYPixmap, 32, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t bytes = xcoreImageBytes(c.format, 8, c.width, 1, c.leftPad);
        Bytes request = putImageRequest(false, c.format, indexed, c.width, 1, 0, 0, c.leftPad, 8,
                                        Bytes(bytes));
        Bytes error = errorAfterMarker(exchange(request));
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], 8) << "BadMatch";
    }
}

TEST_F(EmulatedImages, ConvertedImagesAreSentInBandsThatFitTheDisplaysRequests)
{
    // 16 x 40 indexes take 64 bytes a row on the display: 15 rows fit 1024.
    proxyState->maxRequestBytes = 1024;
    Bytes data(16 * 40);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i / 16); // the row number
    std::vector<SentImage> sent =
        sentImages(exchange(putImageRequest(false, ZPixmap, indexed, 16, 40, 0, 5, 0, 8, data)));
    ASSERT_EQ(sent.size(), 3u);
    int y = 5;
    for (const SentImage &band : sent) {
        EXPECT_LE(24 + band.data.size(), 1024u);
        EXPECT_EQ(band.y, y);
        EXPECT_EQ(band.data.size(), 64u * band.height);
        // The band's first row is the image's row y - 5.
        EXPECT_EQ(band.data[0], uint8_t(y - 5));
        y += int(band.height);
    }
    EXPECT_EQ(y, 45);
    EXPECT_EQ(sent[0].height, 15u);
}

TEST_F(EmulatedImages, GetImageAnswersIndexesInTheClientsFormatAndPlanes)
{
    // A root of the emulated visual: a window's answer names its visual.
    const uint32_t root = 0x300;
    if (!proxyState->resourceRows[0].buckets) {
        ASSERT_EQ(resInitRow(0), 1);
    }
    screen.visuals = &emulated;
    screen.visualCount = 1;
    screen.rootVisual = &emulated;
    screen.rectangle = Rect{0, 0, 64, 64};
    ASSERT_EQ(winCreateRoot(&screen, root, emulated.visualId), 1);
    struct Case {
        const char *name;
        uint8_t format;
        uint32_t drawable, width, planeMask;
        uint8_t sentFormat;
        uint32_t sentMask;
        Bytes displayData;   // the display's 1-row answer
        uint8_t displayDepth;
        uint8_t depth;       // of the client's answer
        Bytes data;
        uint32_t visual;     // of the client's answer
    } cases[] = {
        {"ZPixmap: indexes", ZPixmap, indexed, 2, 0xFFFFFFFF, ZPixmap, 0xFFFFFFFF,
         displayPixels({0x010101, 0xFEFEFE}), 24, 8, {1, 0xFE, 0, 0}, 0},
        {"ZPixmap: only the planes of the mask", ZPixmap, indexed, 2, 0x0F, ZPixmap, 0x0F0F0F,
         displayPixels({0x121212, 0xFEFEFE}), 24, 8, {2, 0x0E, 0, 0}, 0},
        // Pixels 0x81 0x80 0x01 0 0xFF 0x7E 0x83 2: planes 7 and 0, 7 first.
        {"XYPixmap of a partial plane mask: those planes, most significant first", XYPixmap,
         indexed, 8, 0x181, ZPixmap, 0x818181,
         displayPixels({0x818181, 0x808080, 0x010101, 0, 0xFFFFFF, 0x7E7E7E, 0x838383,
                        0x020202}),
         24, 8, {0x53, 0, 0, 0, 0x55, 0, 0, 0}, 0},
        {"a drawable of a real visual: the display's answer", ZPixmap, deep, 1, 0xFFFFFFFF,
         ZPixmap, 0xFFFFFFFF, displayPixels({0x123456}), 24, 24, displayPixels({0x123456}), 0},
        {"a window of the emulated visual: indexes and its own visual", ZPixmap, root, 2,
         0xFFFFFFFF, ZPixmap, 0xFFFFFFFF, displayPixels({0x010101, 0xFEFEFE}), 24, 8,
         {1, 0xFE, 0, 0}, 0x77},
    };
    for (bool msb : {false, true}) {
        useByteOrder(msb);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (msb ? ", MSB client" : ", LSB client"));
            Bytes sent = exchange(getImageRequest(msb, c.format, c.drawable, c.width, 1,
                                                  c.planeMask));
            ASSERT_EQ(sent.size(), 20u);
            OrderedBytes request{false, sent};
            EXPECT_EQ(sent[1], c.sentFormat);
            EXPECT_EQ(request.get32(16), c.sentMask);
            Bytes reply = xPacket(1, c.displayDepth, 0, uint32_t(c.displayData.size() / 4));
            memcpy(reply.data() + 32, c.displayData.data(), c.displayData.size());
            OrderedBytes got{msb, answer(reply)};
            ASSERT_EQ(got.bytes.size(), 32 + c.data.size());
            EXPECT_EQ(got.bytes[0], 1);
            EXPECT_EQ(got.bytes[1], c.depth);
            EXPECT_EQ(got.get16(2), bed.client(0)->requestCount & 0xFFFF);
            EXPECT_EQ(got.get32(4), c.data.size() / 4);
            EXPECT_EQ(got.get32(8), c.visual) << "a pixmap has no visual";
            EXPECT_EQ(Bytes(got.bytes.begin() + 32, got.bytes.end()), c.data);
        }
    }
    resRemoveIfPresent(root);
    screen.visuals = NULL;
    screen.visualCount = 0;
    screen.rootVisual = NULL;
}

TEST_F(EmulatedImages, AReplyShorterThanItsImageIsRefused)
{
    exchange(getImageRequest(false, ZPixmap, indexed, 2, 2, 0xFFFFFFFF));
    // Four pixels are due; the display's reply claims and carries three.
    Bytes reply = xPacket(1, 24, 0, 3);
    Bytes pixels = displayPixels({0x010101, 0x020202, 0x030303});
    memcpy(reply.data() + 32, pixels.data(), pixels.size());
    EXPECT_EQ(answer(reply), Bytes()) << "no reply";
    Bytes got = errorAfterMarker();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], 0) << "an error";
    EXPECT_EQ(got[1], 11) << "BadAlloc";
    EXPECT_EQ(got[10], X_GetImage);
    // A reply of the carrier's depth only: another depth is no answer.
    exchange(getImageRequest(false, ZPixmap, indexed, 1, 1, 0xFFFFFFFF));
    EXPECT_EQ(answer(xPacket(1, 8, 0, 1)), Bytes());
    got = errorAfterMarker();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], 11);
}

// Images larger than one read of the input: a pixmap of 512 x 512 at depth
// 24, whose rows of 2048 bytes make PutImages of up to 260 KB and GetImage
// replies of a megabyte. These packets are read into blocks of their own and
// go on without a copy where the handler changes no more than their header.
struct LargeImages : EmulatedImages {
    void SetUp() override
    {
        EmulatedImages::SetUp();
        if (!HasFatalFailure())
            addSquarePixmap(large, 512, 24, &screen, &trueColor);
    }
    // Writes the stream in pieces of the sizes in turn, the loop running
    // between pieces so that reads end where the pieces do; what reached the
    // display meanwhile.
    Bytes sendInPieces(const Bytes &stream, const std::vector<size_t> &sizes, int fd)
    {
        Bytes got;
        for (size_t at = 0, i = 0; at < stream.size(); i++) {
            size_t n = std::min(sizes[i % sizes.size()], stream.size() - at);
            EXPECT_TRUE(FakeDisplay::writeAll(fd, Bytes(stream.begin() + long(at),
                                                        stream.begin() + long(at + n))));
            at += n;
            Bytes more = bed.displayReceived(0, 0);
            got.insert(got.end(), more.begin(), more.end());
        }
        for (int i = 0; i < 20; i++) {
            Bytes more = bed.displayReceived(0, 0);
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }
    // The client reading at most 4096 bytes per pass of the loop until n
    // bytes came or nothing more does.
    Bytes readSlowly(size_t n)
    {
        Bytes got;
        for (int idle = 0; got.size() < n && idle < 50;) {
            uint8_t piece[4096];
            ssize_t count = recv(bed.peer(0), piece, sizeof piece, MSG_DONTWAIT);
            idle = count > 0 ? 0 : idle + 1;
            if (count > 0)
                got.insert(got.end(), piece, piece + count);
            bed.pump(1);
        }
        return got;
    }
    // The display's reply to the last request: an image of rows x 2048 bytes.
    Bytes imageReply(uint32_t rows, uint32_t seed) const
    {
        Bytes reply = xPacket(1, 24, uint16_t(bed.client(0)->links[0]->requestsSent), rows * 512);
        Bytes data = pattern(rows * 2048, seed);
        std::copy(data.begin(), data.end(), reply.begin() + 32);
        return reply;
    }
    static Bytes pattern(size_t n, uint32_t seed)
    {
        Bytes bytes(n);
        for (uint8_t &b : bytes) {
            seed = seed * 1103515245u + 12345u;
            b = uint8_t(seed >> 16);
        }
        return bytes;
    }
    // Where two streams first differ, for a readable failure.
    static std::string firstDifference(const Bytes &got, const Bytes &expected)
    {
        auto [a, b] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
        if (a == got.end() && b == expected.end())
            return "";
        return "first difference at byte " + std::to_string(a - got.begin()) + " of " +
               std::to_string(got.size()) + " (expected " + std::to_string(expected.size()) + ")";
    }

    static constexpr uint32_t large = 0x200004;
};

TEST_F(LargeImages, PutImagesReachTheDisplayWholeWhateverPiecesTheClientWrites)
{
    // Pieces that end inside headers, at and across 64 KB and request ends.
    const std::vector<size_t> sizes = {5, 70001, 3, 65536, 131071, 1, 99999, 2048};
    for (bool msb : {false, true}) {
        useByteOrder(msb);
        SCOPED_TRACE(msb ? "MSB client" : "LSB client");
        Bytes stream, expected;
        for (uint32_t band = 0; band < 3; band++) {
            Bytes data = pattern(127 * 2048, band + (msb ? 10 : 0));
            Bytes sent = putImageRequest(msb, ZPixmap, large, 512, 127, 0, int(127 * band), 0,
                                         24, data);
            ASSERT_EQ(sent.size(), 260120u);
            stream.insert(stream.end(), sent.begin(), sent.end());
            sent = putImageRequest(false, ZPixmap, large, 512, 127, 0, int(127 * band), 0, 24,
                                   data);
            expected.insert(expected.end(), sent.begin(), sent.end());
        }
        // A small request right behind the last large one.
        Bytes small = putImageRequest(msb, ZPixmap, deep, 1, 1, 0, 0, 0, 24, {1, 2, 3, 0});
        stream.insert(stream.end(), small.begin(), small.end());
        small = putImageRequest(false, ZPixmap, deep, 1, 1, 0, 0, 0, 24, {1, 2, 3, 0});
        expected.insert(expected.end(), small.begin(), small.end());
        Bytes got = sendInPieces(stream, sizes, bed.peer(0));
        EXPECT_EQ(firstDifference(got, expected), "");
        EXPECT_EQ(bed.clientReceived(0), Bytes()) << "no error";
    }
}

TEST_F(LargeImages, AMegabyteGetImageReplyReachesASlowClientWhole)
{
    const std::vector<size_t> sizes = {33, 70000, 5, 65536, 100003};
    for (bool msb : {false, true}) {
        useByteOrder(msb);
        SCOPED_TRACE(msb ? "MSB client" : "LSB client");
        ASSERT_EQ(exchange(getImageRequest(msb, ZPixmap, large, 512, 512, 0xFFFFFFFF)).size(),
                  20u);
        Bytes reply = imageReply(512, msb ? 7 : 8);
        // The client reads nothing until the display has sent it all.
        sendInPieces(reply, sizes, bed.displayFd(0, 0));
        OrderedBytes expected{msb, {1, 24}};
        expected.card16(bed.client(0)->requestCount & 0xFFFF);
        expected.card32(512 * 512);
        expected.card32(0); // a pixmap has no visual
        expected.bytes.insert(expected.bytes.end(), reply.begin() + 12, reply.end());
        EXPECT_EQ(firstDifference(readSlowly(reply.size()), expected.bytes), "");
    }
}

TEST_F(LargeImages, ASyncWhileALargeReplyIsHalfReadStillFindsItsAnswer)
{
    ASSERT_EQ(exchange(getImageRequest(false, ZPixmap, large, 512, 40, 0xFFFFFFFF)).size(), 20u);
    Bytes reply = imageReply(40, 3);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, Bytes(reply.begin(), reply.begin() + 40000)));
    DisplayLink *link = bed.client(0)->links[0];
    ASSERT_NE(link->bigReply.chunk, nullptr) << "the reply is read into a block";
    // The rest and the sync's answer wait on the socket: the sync reads them.
    Bytes rest(reply.begin() + 40000, reply.end());
    Bytes syncReply = xPacket(1, 0, uint16_t(link->requestsSent + 1), 1);
    memcpy(syncReply.data() + 32, "ARC", 3);
    rest.insert(rest.end(), syncReply.begin(), syncReply.end());
    ASSERT_TRUE(FakeDisplay::writeAll(bed.displayFd(0, 0), rest));
    currentClient = bed.client(0);
    EXPECT_EQ(xproxySendSync(link), nullptr);
    EXPECT_EQ(xproxyAwaitSync(link), nullptr);
    currentClient = NULL;
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), reply.size());
    EXPECT_EQ(firstDifference(Bytes(got.begin() + 32, got.end()),
                              Bytes(reply.begin() + 32, reply.end())),
              "");
}

TEST_F(LargeImages, ALargeListOfASwappedClientIsConvertedWhereItWasRead)
{
    // 10000 rectangles: 80012 bytes, more than one read.
    auto fillRectangles = [](bool msb) {
        OrderedBytes r{msb, {X_PolyFillRectangle, 0}};
        r.card16(3 + 2 * 10000);
        r.card32(large);
        r.card32(0x200003); // the GC
        for (uint32_t i = 0; i < 10000; i++) {
            r.card16(i % 512);
            r.card16(i / 512);
            r.card16(1 + i % 7);
            r.card16(0x100 + i % 13);
        }
        return r.bytes;
    };
    useByteOrder(true);
    Bytes got = sendInPieces(fillRectangles(true), {7, 65536, 3}, bed.peer(0));
    EXPECT_EQ(firstDifference(got, fillRectangles(false)), "");
}

// Under the sanitizer build the leak check at exit sees a block left behind.
TEST_F(LargeImages, AClientLeavingHalfWayThroughALargeRequestIsLetGo)
{
    Bytes request = putImageRequest(false, ZPixmap, large, 512, 127, 0, 0, 0, 24,
                                    pattern(127 * 2048, 1));
    ASSERT_TRUE(bed.sendFromClient(0, Bytes(request.begin(), request.begin() + 100000)));
    ASSERT_NE(bed.client(0)->parser.big.chunk, nullptr) << "the request is read into a block";
    close(bed.peer(0));
    bed.pump();
    EXPECT_EQ(bed.client(0), nullptr);
    EXPECT_EQ(bed.displayReceived(0, 0), Bytes()) << "nothing of it was forwarded";
}

TEST_F(LargeImages, ADisplayLeavingHalfWayThroughALargeReplyStopsTheClient)
{
    exchange(getImageRequest(false, ZPixmap, large, 512, 512, 0xFFFFFFFF));
    Bytes reply = imageReply(512, 2);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, Bytes(reply.begin(), reply.begin() + 100000)));
    ASSERT_NE(bed.client(0)->links[0]->bigReply.chunk, nullptr);
    close(bed.displayFd(0, 0));
    bed.pump();
    EXPECT_EQ(bed.client(0), nullptr);
}

} // namespace
