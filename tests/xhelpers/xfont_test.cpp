// Tests of font glyph capture and font records: the layout of captured
// glyphs, the captured "fixed" glyphs against the server's own drawing, glyph
// cursors of the "cursor" font, packed records in both forms, text
// rectangles, font path probes, font properties and XLFD names.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "xhelpers/xfont.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/strings.h"
#include "support/xvfb.h"
#include "xhelpers/xtarget.h"

namespace {

XCharStruct metrics(int lb, int rb, int width, int ascent, int descent) {
    XCharStruct c = {};
    c.lbearing = short(lb);
    c.rbearing = short(rb);
    c.width = short(width);
    c.ascent = short(ascent);
    c.descent = short(descent);
    return c;
}

// An XFontStruct made up in memory; per_char points into chars when set.
struct FakeFont {
    XFontStruct font = {};
    std::vector<XCharStruct> chars;

    FakeFont(unsigned minChar, unsigned maxChar, XCharStruct bounds) {
        font.min_char_or_byte2 = minChar;
        font.max_char_or_byte2 = maxChar;
        font.min_bounds = bounds;
        font.max_bounds = bounds;
        font.ascent = bounds.ascent;
        font.descent = bounds.descent;
    }
    void perChar(const std::vector<XCharStruct> &c) {
        chars = c;
        font.per_char = chars.data();
    }
};

bool sameMetrics(const XCharStruct &a, const XCharStruct &b) {
    return a.lbearing == b.lbearing && a.rbearing == b.rbearing && a.width == b.width &&
           a.ascent == b.ascent && a.descent == b.descent;
}

// ---- Glyph extents ----

TEST(XfontExtents, BoxHoldsTheOrigin) {
    struct Case {
        const char *name;
        XCharStruct m;
        int result, width, height, hotX, hotY;
    };
    const Case cases[] = {
        {"ink right of the origin", metrics(2, 8, 9, 7, 3), 1, 8, 10, 0, 7},
        {"ink left of the origin", metrics(-9, -2, 0, 7, 3), 1, 9, 10, 9, 7},
        {"origin inside", metrics(-1, 5, 6, 4, 2), 1, 6, 6, 1, 4},
        {"ink below the baseline", metrics(0, 4, 4, -2, 5), 1, 4, 5, 0, 0},
        {"ink above the baseline", metrics(0, 4, 4, 7, -3), 1, 4, 7, 0, 7},
        {"empty box with an advance", metrics(0, 0, 6, 0, 0), 1, 0, 0, 0, 0},
        {"no glyph", metrics(0, 0, 0, 0, 0), 0, -1, -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFont fake(0, 255, c.m);
        int width = -1, height = -1, hotX = -1, hotY = -1;
        EXPECT_EQ(xfontGlyphExtents(&fake.font, 'A', &width, &height, &hotX, &hotY), c.result);
        if (!c.result)
            continue;
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(hotX, c.hotX);
        EXPECT_EQ(hotY, c.hotY);
    }
}

// ---- Packed records ----

TEST(XfontPack, RoundTripInBothForms) {
    struct Case {
        const char *name;
        XCharStruct minBounds, maxBounds;
        bool perChar;
        uint8_t form;
        uint32_t size;
    };
    const Case cases[] = {
        {"compact at the byte limits", metrics(-128, 0, 0, -5, -1), metrics(0, 127, 127, 127, 9),
         true, 1, 22 + 5 * 6},
        {"a bound of 128 is wide", metrics(-3, 0, 0, 0, 0), metrics(0, 128, 9, 9, 3), true, 0,
         32 + 10 * 6},
        {"compact without per-character metrics", metrics(-1, 2, 6, 1, 0),
         metrics(1, 5, 6, 10, 3), false, 1, 22},
        {"wide without per-character metrics", metrics(-300, 2, 6, 1, 0),
         metrics(1, 5, 6, 10, 3), false, 0, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFont fake(0x41, 0x43, c.minBounds);
        fake.font.max_bounds = c.maxBounds;
        fake.font.min_byte1 = 1;
        fake.font.max_byte1 = 2;
        fake.font.default_char = 0x8123;
        fake.font.ascent = 300;
        fake.font.descent = -4;
        fake.font.direction = FontRightToLeft;
        fake.font.all_chars_exist = False;
        if (c.perChar) {
            std::vector<XCharStruct> chars;
            for (int i = 0; i < 6; i++)
                chars.push_back(metrics(-i, i, 2 * i, i + 1, c.maxBounds.rbearing > 127 ? 9 : -i));
            chars[5].rbearing = c.maxBounds.rbearing;
            fake.perChar(chars);
        }
        uint32_t size = 0;
        PackedFontInfo *record = xfontPackInfo(&fake.font, &size);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(record->form, c.form);
        EXPECT_EQ(record->defaultChar[0], 0x81);  // most significant byte first
        EXPECT_EQ(record->defaultChar[1], 0x23);
        EXPECT_EQ(record->ascent[0], 0x01);
        EXPECT_EQ(record->ascent[1], 0x2C);
        EXPECT_EQ(record->flags, packedRightToLeft | packedSomeCharsMissing);

        XFontStruct *back = xfontUnpackInfo(record, size);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->default_char, 0x8123u);
        EXPECT_EQ(back->ascent, 300);
        EXPECT_EQ(back->descent, -4);
        EXPECT_EQ(back->direction, FontRightToLeft);
        EXPECT_FALSE(back->all_chars_exist);
        EXPECT_EQ(back->min_char_or_byte2, 0x41u);
        EXPECT_EQ(back->max_char_or_byte2, 0x43u);
        EXPECT_EQ(back->min_byte1, 1u);
        EXPECT_EQ(back->max_byte1, 2u);
        EXPECT_EQ(back->fid, 0u);
        EXPECT_EQ(back->n_properties, 0);
        EXPECT_TRUE(sameMetrics(back->min_bounds, c.minBounds));
        EXPECT_TRUE(sameMetrics(back->max_bounds, c.maxBounds));
        ASSERT_EQ(back->per_char != nullptr, c.perChar);
        for (size_t i = 0; c.perChar && i < 6; i++)
            EXPECT_TRUE(sameMetrics(back->per_char[i], fake.chars[i])) << "cell " << i;
        free(back);
        free(record);
    }
}

TEST(XfontPack, UnpackRefusesRecordsThatDoNotAddUp) {
    FakeFont fake(0, 2, metrics(0, 5, 6, 8, 2));
    fake.perChar({metrics(0, 5, 6, 8, 2), metrics(0, 4, 6, 7, 1), metrics(1, 5, 6, 8, 0)});
    uint32_t size = 0;
    PackedFontInfo *record = xfontPackInfo(&fake.font, &size);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(size, 22u + 3 * 5);
    std::vector<uint8_t> good(reinterpret_cast<uint8_t *>(record),
                              reinterpret_cast<uint8_t *>(record) + size);
    free(record);

    struct Case {
        const char *name;
        size_t size;
        int byte;      // -1: none changed
        uint8_t value;
    };
    const Case cases[] = {
        {"shorter than its head", 11, -1, 0},
        {"no room for the bounds", 12 + 5, -1, 0},
        {"a partial cell", size - 2, -1, 0},
        {"more cells than the range", size, 7, 1},       // max char 2 -> 1
        {"fewer cells than the range", size, 9, 1},      // max byte1 0 -> 1
        {"unknown form", size, 11, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        if (c.byte >= 0)
            bad[size_t(c.byte)] = c.value;
        XFontStruct *font = xfontUnpackInfo(reinterpret_cast<PackedFontInfo *>(bad.data()),
                                            uint32_t(c.size));
        EXPECT_EQ(font, nullptr);
        free(font);
    }
    XFontStruct *font = xfontUnpackInfo(reinterpret_cast<PackedFontInfo *>(good.data()), size);
    ASSERT_NE(font, nullptr);
    EXPECT_TRUE(sameMetrics(font->per_char[2], metrics(1, 5, 6, 8, 0)));
    free(font);
}

// ---- Text rectangles and names ----

TEST(XfontText, InkAndLogicalRectangles) {
    FakeFont fake(0, 255, metrics(1, 5, 6, 8, 2));
    fake.font.ascent = 9;
    fake.font.descent = 3;
    XRectangle ink, logical;
    xfontTextInkRect(&fake.font, 10, 20, "abc", 3, 8, &ink);
    EXPECT_EQ(ink.x, 11);
    EXPECT_EQ(ink.y, 12);
    EXPECT_EQ(ink.width, 16);
    EXPECT_EQ(ink.height, 10);
    xfontTextLogicalRect(&fake.font, 10, 20, "abc", 3, 8, &logical);
    EXPECT_EQ(logical.x, 11);
    EXPECT_EQ(logical.y, 11);
    EXPECT_EQ(logical.width, 18);
    EXPECT_EQ(logical.height, 12);
    const XChar2b wide[2] = {{0, 'a'}, {0, 'b'}};
    xfontTextInkRect(&fake.font, 0, 0, reinterpret_cast<const char *>(wide), 2, 16, &ink);
    EXPECT_EQ(ink.width, 10);
}

TEST(XfontNames, DefaultName) {
    EXPECT_STREQ(xfontDefaultName(), "fixed");
    EXPECT_STREQ(xfontSetDefaultName("9x15"), "9x15");
    EXPECT_STREQ(xfontDefaultName(), "9x15");
    xfontSetDefaultName("fixed");
}

TEST(XfontNames, ParseAndBuild) {
    struct Case {
        const char *name;
        const char *input;
        bool parses;
        const char *rebuilt;
    };
    const Case cases[] = {
        {"ordinary name", "-misc-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso8859-1", true,
         "-misc-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso8859-1"},
        {"all unset", "-*-*-*-*-*-*-*-*-*-*-*-*-*-*", true, "-*-*-*-*-*-*-*-*-*-*-*-*-*-*"},
        {"negative average width", "-a-b-c-d-e-f-1-2-3-4-m-~60-r-e", true,
         "-a-b-c-d-e-f-1-2-3-4-m-~60-r-e"},
        {"encoding keeps its dashes", "-a-b-c-d-e-f-1-2-3-4-m-5-r-e-x", true,
         "-a-b-c-d-e-f-1-2-3-4-m-5-r-e-x"},
        {"twelve dashes", "-a-b-c-d-e-f-1-2-3-4-m-5", false, nullptr},
        {"no leading dash", "a-b-c-d-e-f-1-2-3-4-m-5-r-e", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FontNameFields *fields = xfontParseName(c.input);
        ASSERT_EQ(fields != nullptr, c.parses);
        if (!fields)
            continue;
        char *built = xfontBuildName(fields);
        ASSERT_NE(built, nullptr);
        EXPECT_STREQ(built, c.rebuilt);
        free(built);
        xfontFreeFields(fields);
    }
    FontNameFields *fields = xfontParseName("-a-b-c-d-e-f-*-2-3-4-*-~60-r-e");
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->averageWidth, -60);
    EXPECT_EQ(fields->pixelSize, fontFieldUnset);
    EXPECT_EQ(fields->spacing, nullptr);
    EXPECT_STREQ(fields->charsetEncoding, "e");
    xfontFreeFields(fields);
    xfontFreeFields(nullptr);
}

// ---- On a display ----

int recordedErrors;

int recordError(Display *, XErrorEvent *) {
    recordedErrors++;
    return 0;
}

class XfontDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new Xvfb();
        if (server->ok())
            display = XOpenDisplay(server->display().c_str());
        if (display) {
            fixed = XLoadQueryFont(display, "fixed");
            cursor = XLoadQueryFont(display, "cursor");
        }
    }
    static void TearDownTestSuite() {
        if (display) {
            if (fixed)
                XFreeFont(display, fixed);
            if (cursor)
                XFreeFont(display, cursor);
            XCloseDisplay(display);
        }
        display = nullptr;
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->ok()) << server->error();
        ASSERT_NE(display, nullptr);
        ASSERT_NE(fixed, nullptr);
        ASSERT_NE(cursor, nullptr);
        oldHandler = XSetErrorHandler(recordError);
        recordedErrors = 0;
    }
    void TearDown() override { XSetErrorHandler(oldHandler); }

    // Pixel (x, y) of an X bitmap (rows padded to bytes, bit 0 leftmost).
    static int bitAt(const char *bits, int width, int x, int y) {
        return (bits[y * ((width + 7) / 8) + x / 8] >> (x % 8)) & 1;
    }

    static Xvfb *server;
    static Display *display;
    static XFontStruct *fixed;
    static XFontStruct *cursor;
    int (*oldHandler)(Display *, XErrorEvent *) = nullptr;
};

Xvfb *XfontDisplay::server = nullptr;
Display *XfontDisplay::display = nullptr;
XFontStruct *XfontDisplay::fixed = nullptr;
XFontStruct *XfontDisplay::cursor = nullptr;

TEST_F(XfontDisplay, LayoutOfCells) {
    // 400 glyphs 10 pixels wide: 333 fit before column 3999.
    FakeFont rows(0, 399, metrics(0, 10, 10, 8, 2));
    rows.perChar(std::vector<XCharStruct>(400, metrics(0, 10, 10, 8, 2)));
    // A missing glyph takes no room; one without per-character metrics
    // takes the bounds.
    FakeFont gap(0, 2, metrics(0, 4, 5, 6, 1));
    gap.perChar({metrics(0, 4, 5, 6, 1), metrics(0, 0, 0, 0, 0), metrics(1, 3, 5, 2, 0)});
    FakeFont bounds(0, 2, metrics(-1, 6, 7, 9, 3));
    bounds.font.min_bounds = metrics(-1, 2, 3, 1, 0);
    struct Case {
        const char *name;
        FakeFont *font;
        int width, height;
        std::vector<std::pair<size_t, GlyphCell>> cells;
    };
    const Case cases[] = {
        {"rows", &rows, 3996, 22, {{0, {0, 0, 10, 10}}, {332, {3984, 0, 10, 10}},
                                   {333, {0, 12, 10, 10}}, {399, {66 * 12, 12, 10, 10}}}},
        {"missing glyph", &gap, 10, 7, {{0, {0, 0, 4, 7}}, {1, {-1, -1, 0, 0}}, {2, {6, 4, 2, 2}}}},
        {"no per-character metrics", &bounds, 27, 12,
         {{0, {0, 0, 7, 12}}, {1, {9, 0, 7, 12}}, {2, {18, 0, 7, 12}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.font->font.fid = fixed->fid;
        int width = 0, height = 0;
        GlyphCell *cells = nullptr;
        Pixmap pixmap = xfontRenderGlyphs(display, 0, &c.font->font, &width, &height, &cells);
        ASSERT_NE(pixmap, 0u);
        ASSERT_NE(cells, nullptr);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        for (const auto &[index, cell] : c.cells) {
            EXPECT_EQ(cells[index].x, cell.x) << "cell " << index;
            EXPECT_EQ(cells[index].y, cell.y) << "cell " << index;
            EXPECT_EQ(cells[index].width, cell.width) << "cell " << index;
            EXPECT_EQ(cells[index].height, cell.height) << "cell " << index;
        }
        free(cells);
        XFreePixmap(display, pixmap);
    }
    XSync(display, False);
    EXPECT_EQ(recordedErrors, 0);
}

TEST_F(XfontDisplay, FontsTooTallForTheCellsFailCleanly) {
    FakeFont tall(0, 3, metrics(0, 4, 5, 20000, 20000));
    FakeFont manyRows(0, 7, metrics(0, 2000, 2000, 3000, 3000));
    manyRows.perChar(std::vector<XCharStruct>(8, metrics(0, 2000, 2000, 3000, 3000)));
    for (FakeFont *fake : {&tall, &manyRows}) {
        fake->font.fid = fixed->fid;
        int width = 0, height = 0;
        GlyphCell *cells = nullptr;
        EXPECT_EQ(xfontRenderGlyphs(display, 0, &fake->font, &width, &height, &cells), 0u);
        EXPECT_EQ(cells, nullptr);
        EXPECT_EQ(xfontGlyphImage(display, &fake->font, &cells), nullptr);
        EXPECT_EQ(cells, nullptr);
    }
    XSync(display, False);
    EXPECT_EQ(recordedErrors, 0);
}

// Every glyph of "fixed" as captured must equal the server's drawing of that
// character alone, pixel for pixel inside its cell.
TEST_F(XfontDisplay, CapturedFixedGlyphsEqualDrawString) {
    GlyphCell *cells = nullptr;
    XImage *image = xfontGlyphImage(display, fixed, &cells);
    ASSERT_NE(image, nullptr);
    ASSERT_NE(cells, nullptr);
    const int columns = int(fixed->max_char_or_byte2 - fixed->min_char_or_byte2 + 1);
    const int count = int(fixed->max_byte1 - fixed->min_byte1 + 1) * columns;
    const int slot = 40;  // room for one glyph on the reference pixmap
    const int perRow = 100;
    const int refWidth = slot * perRow, refHeight = slot * ((count + perRow - 1) / perRow);
    Pixmap reference = XCreatePixmap(display, DefaultRootWindow(display), refWidth, refHeight, 1);
    GC gc = XCreateGC(display, reference, 0, NULL);
    XSetFont(display, gc, fixed->fid);
    XSetForeground(display, gc, 0);
    XFillRectangle(display, reference, gc, 0, 0, refWidth, refHeight);
    XSetForeground(display, gc, 1);
    int drawn = 0;
    for (int i = 0; i < count; i++) {
        if (cells[i].x < 0)
            continue;
        const XCharStruct &m = fixed->per_char ? fixed->per_char[i] : fixed->max_bounds;
        XChar2b c = {(unsigned char)(fixed->min_byte1 + i / columns),
                     (unsigned char)(fixed->min_char_or_byte2 + i % columns)};
        // The glyph's ink starts at the slot's corner.
        XDrawString16(display, reference, gc, (i % perRow) * slot - m.lbearing,
                      (i / perRow) * slot + m.ascent, &c, 1);
        drawn++;
    }
    XFreeGC(display, gc);
    XImage *expected = XGetImage(display, reference, 0, 0, refWidth, refHeight, 1, ZPixmap);
    XFreePixmap(display, reference);
    ASSERT_NE(expected, nullptr);
    ASSERT_GT(drawn, 90);
    long ink = 0, differences = 0;
    for (int i = 0; i < count; i++) {
        const GlyphCell &cell = cells[i];
        if (cell.x < 0)
            continue;
        ASSERT_LE(cell.x + cell.width, image->width);
        ASSERT_LE(cell.y + cell.height, image->height);
        for (int y = 0; y < slot; y++) {
            for (int x = 0; x < slot; x++) {
                unsigned long want = XGetPixel(expected, (i % perRow) * slot + x, (i / perRow) * slot + y);
                bool inside = x < cell.width && y < cell.height;
                unsigned long got = inside ? XGetPixel(image, cell.x + x, cell.y + y) : 0;
                ink += want;
                differences += want != got;
            }
        }
    }
    EXPECT_GT(ink, 500);
    EXPECT_EQ(differences, 0);
    XDestroyImage(expected);
    XDestroyImage(image);
    free(cells);
}

TEST_F(XfontDisplay, CursorFontGlyphCursorMatchesItsMetrics) {
    const unsigned source = 68, mask = 69;
    const XCharStruct &m = cursor->per_char[mask - cursor->min_char_or_byte2];
    ASSERT_LE(m.lbearing, 0);
    ASSERT_GE(m.rbearing, 0);
    ASSERT_GE(m.ascent, 0);
    ASSERT_GE(m.descent, 0);
    const int width = m.rbearing - m.lbearing, height = m.ascent + m.descent;
    for (bool queried : {true, false}) {
        SCOPED_TRACE(queried ? "fonts queried" : "fonts given");
        int w = 0, h = 0, hotX = -1, hotY = -1;
        char *sourceBits = nullptr, *maskBits = nullptr;
        ASSERT_TRUE(xfontGlyphCursor(display, cursor->fid, queried ? nullptr : cursor, source,
                                     cursor->fid, queried ? nullptr : cursor, mask, &w, &h,
                                     &sourceBits, &maskBits, &hotX, &hotY));
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        EXPECT_EQ(hotX, -m.lbearing);
        EXPECT_EQ(hotY, m.ascent);
        ASSERT_NE(sourceBits, nullptr);
        ASSERT_NE(maskBits, nullptr);

        // The server's own drawing of the source glyph at the hot spot.
        Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), w, h, 1);
        GC gc = XCreateGC(display, pixmap, 0, NULL);
        XSetFont(display, gc, cursor->fid);
        XSetForeground(display, gc, 0);
        XFillRectangle(display, pixmap, gc, 0, 0, w, h);
        XSetForeground(display, gc, 1);
        XChar2b c = {0, (unsigned char)source};
        XDrawString16(display, pixmap, gc, hotX, hotY, &c, 1);
        XImage *drawn = XGetImage(display, pixmap, 0, 0, w, h, 1, ZPixmap);
        XFreeGC(display, gc);
        XFreePixmap(display, pixmap);
        ASSERT_NE(drawn, nullptr);
        int sourceInk = 0, differences = 0, outsideMask = 0;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                int bit = bitAt(sourceBits, w, x, y);
                sourceInk += bit;
                differences += bit != int(XGetPixel(drawn, x, y));
                outsideMask += bit && !bitAt(maskBits, w, x, y);
            }
        }
        XDestroyImage(drawn);
        EXPECT_GT(sourceInk, 10);
        EXPECT_EQ(differences, 0);
        EXPECT_EQ(outsideMask, 0);
        free(sourceBits);
        free(maskBits);
    }
    XSync(display, False);
    EXPECT_EQ(recordedErrors, 0);
}

TEST_F(XfontDisplay, GlyphCursorEdgeCases) {
    struct Case {
        const char *name;
        XCharStruct source;
        bool withMask;
        XCharStruct mask;
        int result, width, height;
        bool emptySource;
    };
    const Case cases[] = {
        {"zero-size glyph without a mask", metrics(0, 0, 6, 0, 0), false, {}, 1, 0, 0, true},
        {"mask with an empty box becomes 1x1", metrics(0, 4, 5, 4, 0), true, metrics(0, 0, 6, 0, 0),
         1, 1, 1, false},
        {"no source glyph", metrics(0, 0, 0, 0, 0), false, {}, 0, -1, -1, false},
        {"no mask glyph", metrics(0, 4, 5, 4, 0), true, metrics(0, 0, 0, 0, 0), 0, -1, -1, false},
        // The server refuses a pixmap this tall, so the read-back fails.
        {"read-back fails", metrics(0, 4, 5, 20000, 20000), false, {}, 0, 4, 40000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFont source(0, 255, c.source), mask(0, 255, c.mask);
        int w = -1, h = -1, hotX = -1, hotY = -1;
        char *sourceBits = nullptr, *maskBits = reinterpret_cast<char *>(1);
        int result = xfontGlyphCursor(display, fixed->fid, &source.font, 'A',
                                      c.withMask ? fixed->fid : 0, c.withMask ? &mask.font : nullptr,
                                      'B', &w, &h, &sourceBits, &maskBits, &hotX, &hotY);
        EXPECT_EQ(result, c.result);
        if (c.width >= 0) {
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
        }
        if (!result) {
            if (c.width >= 0) {  // got as far as the bitmaps: nothing left behind
                EXPECT_EQ(sourceBits, nullptr);
                EXPECT_EQ(maskBits, nullptr);
            }
            continue;
        }
        ASSERT_NE(sourceBits, nullptr);
        if (c.emptySource) {
            EXPECT_STREQ(sourceBits, "");
        }
        EXPECT_EQ(maskBits != nullptr, c.withMask);
        free(sourceBits);
        free(maskBits);
    }
    // A mask font the server does not know.
    int w, h, hotX, hotY;
    char *sourceBits = nullptr, *maskBits = nullptr;
    EXPECT_FALSE(xfontGlyphCursor(display, cursor->fid, cursor, 68, 0x3FFFFFF, nullptr, 69, &w, &h,
                                  &sourceBits, &maskBits, &hotX, &hotY));
}

TEST_F(XfontDisplay, ScaledGlyphCursor) {
    const XCharStruct &m = cursor->per_char[69 - cursor->min_char_or_byte2];
    const int width = m.rbearing - m.lbearing, height = m.ascent + m.descent;
    struct Case {
        double scale, factor;
    };
    for (Case c : {Case{2.0, 2.0}, Case{0.5, 1.0}}) {
        SCOPED_TRACE(c.scale);
        Pixmap source = 0, mask = 0;
        int hotX = -1, hotY = -1;
        ASSERT_TRUE(xfontScaledGlyphCursor(display, DefaultRootWindow(display), cursor, cursor->fid,
                                           68, nullptr, cursor->fid, 69, c.scale, &source, &mask,
                                           &hotX, &hotY));
        EXPECT_EQ(hotX, int(-m.lbearing * c.factor));
        EXPECT_EQ(hotY, int(m.ascent * c.factor));
        for (Pixmap p : {source, mask}) {
            Window root;
            int x, y;
            unsigned w, h, border, depth;
            ASSERT_TRUE(XGetGeometry(display, p, &root, &x, &y, &w, &h, &border, &depth));
            EXPECT_EQ(int(w), int(width * c.factor));
            EXPECT_EQ(int(h), int(height * c.factor));
            EXPECT_EQ(depth, 1u);
            XFreePixmap(display, p);
        }
    }
    XSync(display, False);
    EXPECT_EQ(recordedErrors, 0);
}

TEST_F(XfontDisplay, FontPathProbesRestoreThePath) {
    int savedCount = 0;
    char **saved = XGetFontPath(display, &savedCount);
    ASSERT_GT(savedCount, 0);
    std::vector<std::string> before(saved, saved + savedCount);

    char bogus[] = "/nonexistent-font-dir";
    std::vector<char *> probe(saved, saved + savedCount);
    probe.insert(probe.begin() + 1, bogus);
    int accepted = 0;
    XSetErrorHandler(xtgtErrorHandler);
    char **result = xfontProbeFontPath(display, int(probe.size()), probe.data(), &accepted);
    ASSERT_EQ(accepted, savedCount);
    for (int i = 0; i < accepted; i++)
        EXPECT_STREQ(result[i], saved[i]);
    strArgvFree(accepted, result);

    EXPECT_TRUE(xfontTestFontPath(display, saved, savedCount));
    char *bad[1] = {bogus};
    EXPECT_FALSE(xfontTestFontPath(display, bad, 1));

    char pattern[] = "/tmp/xfont-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    FILE *fontsDir = fopen((dir + "/fonts.dir").c_str(), "w");
    ASSERT_NE(fontsDir, nullptr);
    fputs("0\n", fontsDir);
    fclose(fontsDir);
    EXPECT_TRUE(xfontPathElementEmpty(display, dir.c_str()));
    EXPECT_FALSE(xfontPathElementEmpty(display, saved[savedCount - 1]));
    (void)system(("rm -rf '" + dir + "'").c_str());

    int afterCount = 0;
    char **after = XGetFontPath(display, &afterCount);
    EXPECT_EQ(std::vector<std::string>(after, after + afterCount), before);
    XFreeFontPath(after);
    XFreeFontPath(saved);
}

TEST_F(XfontDisplay, PropertiesGiveTheFontsName) {
    FontNameFields *fields = xfontFieldsFromFont(display, fixed);
    ASSERT_NE(fields, nullptr);
    char *built = xfontBuildName(fields);
    ASSERT_NE(built, nullptr);
    unsigned long fontAtom = 0;
    ASSERT_TRUE(XGetFontProperty(fixed, XA_FONT, &fontAtom));
    char *name = XGetAtomName(display, fontAtom);
    EXPECT_STREQ(built, name);
    EXPECT_EQ(xfontIntProperty(display, fixed, "PIXEL_SIZE"), fields->pixelSize);
    XFree(name);
    free(built);
    xfontFreeFields(fields);
    EXPECT_EQ(xfontIntProperty(display, fixed, "NO_SUCH_FONT_PROPERTY_XYZ"), fontFieldUnset);
    EXPECT_EQ(xfontStringProperty(display, fixed, "NO_SUCH_FONT_PROPERTY_XYZ"), nullptr);
}

}  // namespace
