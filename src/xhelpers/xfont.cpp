// xhelpers/xfont.cpp - glyph capture, glyph cursors, packed font records,
// text rectangles, font path probes and XLFD names.
//
// Glyphs are never rasterised here: the real server draws them on depth-1
// pixmaps and we read them back, so what a client sees through the proxy is
// what the server would have drawn.
#include "xhelpers/xfont.h"

#include <X11/Xutil.h>
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "xhelpers/ximage.h"
#include "xhelpers/xtarget.h"

// Rows of the capture image break before this column.
static const int glyphRowLimit = 3999;
// Cells hold signed 16-bit values.
static const int cellLimit = 32767;

static const char *defaultFontName = "fixed";

// ---- Cells ----

static uint32_t cellColumns(const XFontStruct *font) {
    if (font->max_char_or_byte2 < font->min_char_or_byte2)
        return 0;
    return font->max_char_or_byte2 - font->min_char_or_byte2 + 1;
}

static uint32_t cellCount(const XFontStruct *font) {
    if (font->max_byte1 < font->min_byte1)
        return 0;
    return (font->max_byte1 - font->min_byte1 + 1) * cellColumns(font);
}

// A linear font's index may pass 255; the excess carries into byte1.
static XChar2b cellChar(const XFontStruct *font, uint32_t i) {
    uint32_t columns = cellColumns(font);
    uint32_t value = ((font->min_byte1 + i / columns) << 8) + font->min_char_or_byte2 + i % columns;
    XChar2b c;
    c.byte1 = (unsigned char)(value >> 8);
    c.byte2 = (unsigned char)value;
    return c;
}

// The metrics of cell i; false when the cell holds no glyph.
static bool cellMetrics(const XFontStruct *font, uint32_t i, XCharStruct *m) {
    if (!font->per_char) {
        *m = font->max_bounds;
        m->lbearing = font->min_bounds.lbearing;
        return true;
    }
    *m = font->per_char[i];
    return font->all_chars_exist || m->lbearing || m->rbearing || m->width || m->ascent ||
           m->descent;
}

// ---- Glyph capture ----

struct GlyphLayout {
    int width;
    int height;
    std::vector<int> baselines;  // per cell; meaningful where the cell holds a glyph
};

// Places the glyphs in rows; false when a value leaves the 16-bit cells.
static bool layoutGlyphs(const XFontStruct *font, GlyphCell *cells, uint32_t count,
                         GlyphLayout *layout) {
    int64_t maxAscent = font->max_bounds.ascent, maxDescent = font->max_bounds.descent;
    int64_t baseline = maxAscent, height = maxAscent + maxDescent, x = 0, width = 0;
    layout->baselines.assign(count, 0);
    for (uint32_t i = 0; i < count; i++) {
        XCharStruct m;
        if (!cellMetrics(font, i, &m)) {
            cells[i] = {-1, -1, 0, 0};
            continue;
        }
        int64_t w = int64_t(m.rbearing) - m.lbearing, h = int64_t(m.ascent) + m.descent;
        if (x > 0 && x + w + 2 > glyphRowLimit) {
            x = 0;
            baseline += maxAscent + maxDescent + 2;
            height = baseline + maxDescent;
        }
        int64_t y = baseline - m.ascent;
        if (w < 0 || h < 0 || y < 0 || y + h > cellLimit || x + w > cellLimit || height > cellLimit)
            return false;
        cells[i] = {int16_t(x), int16_t(y), int16_t(w), int16_t(h)};
        layout->baselines[i] = int(baseline);
        x += w + 2;
        width = x > width ? x : width;
    }
    if (height > cellLimit || height < 0)
        return false;
    layout->width = width > 0 ? int(width) : 1;
    layout->height = height > 0 ? int(height) : 1;
    return true;
}

// One XDrawText16 per row, one item per glyph; each delta carries the pen
// from the previous glyph's end to where this glyph's ink must start.
static void drawGlyphRows(Display *display, Pixmap pixmap, GC gc, const XFontStruct *font,
                          const GlyphCell *cells, uint32_t count, const GlyphLayout &layout) {
    std::vector<XChar2b> chars(count);
    std::vector<XTextItem16> items;
    int rowBaseline = 0, pen = 0;
    for (uint32_t i = 0; i <= count; i++) {
        bool drawn = i < count && cells[i].width >= 0 && cells[i].x >= 0;
        if (i < count && !drawn)
            continue;
        if (!items.empty() && (i == count || layout.baselines[i] != rowBaseline)) {
            XDrawText16(display, pixmap, gc, 0, rowBaseline, items.data(), int(items.size()));
            items.clear();
        }
        if (i == count)
            break;
        if (items.empty()) {
            rowBaseline = layout.baselines[i];
            pen = 0;
        }
        XCharStruct m;
        cellMetrics(font, i, &m);
        chars[i] = cellChar(font, i);
        int origin = cells[i].x - m.lbearing;
        items.push_back({&chars[i], 1, origin - pen, None});
        pen = origin + m.width;
    }
}

Pixmap xfontRenderGlyphs(Display *display, int screen, XFontStruct *font, int *width,
                         int *height, GlyphCell **cells) {
    uint32_t count = cellCount(font);
    bool allocated = !*cells;
    if (allocated) {
        *cells = static_cast<GlyphCell *>(memAlloc(count ? count * sizeof(GlyphCell) : 1));
        if (!*cells)
            return None;
    }
    GlyphLayout layout;
    if (!layoutGlyphs(font, *cells, count, &layout)) {
        if (allocated) {
            free(*cells);
            *cells = NULL;
        }
        return None;
    }
    Pixmap pixmap = XCreatePixmap(display, RootWindow(display, screen), unsigned(layout.width),
                                  unsigned(layout.height), 1);
    XGCValues values;
    values.foreground = 0;
    values.background = 0;
    values.font = font->fid;
    GC gc = XCreateGC(display, pixmap, GCForeground | GCBackground | GCFont, &values);
    XFillRectangle(display, pixmap, gc, 0, 0, unsigned(layout.width), unsigned(layout.height));
    XSetForeground(display, gc, 1);
    drawGlyphRows(display, pixmap, gc, font, *cells, count, layout);
    XFreeGC(display, gc);
    *width = layout.width;
    *height = layout.height;
    return pixmap;
}

XImage *xfontGlyphImage(Display *display, XFontStruct *font, GlyphCell **cells) {
    int width, height;
    Pixmap pixmap = xfontRenderGlyphs(display, 0, font, &width, &height, cells);
    if (!pixmap)
        return NULL;
    XImage *image = XGetImage(display, pixmap, 0, 0, unsigned(width), unsigned(height), AllPlanes,
                              ZPixmap);
    if (image)
        ximgSetAccessors(image);
    XFreePixmap(display, pixmap);
    XFlush(display);
    return image;
}

// ---- Glyph cursors ----

int xfontGlyphExtents(XFontStruct *font, unsigned character, int *width, int *height,
                      int *hotX, int *hotY) {
    XChar2b c;
    c.byte1 = (unsigned char)(character >> 8);
    c.byte2 = (unsigned char)character;
    int direction, ascent, descent;
    XCharStruct o;
    XTextExtents16(font, &c, 1, &direction, &ascent, &descent, &o);
    if (!o.lbearing && !o.rbearing && !o.width && !o.ascent && !o.descent)
        return 0;
    int w = o.rbearing - o.lbearing, h = o.ascent + o.descent;
    *hotX = o.lbearing > 0 ? 0 : -o.lbearing;
    if (o.lbearing > 0)
        w += o.lbearing;
    else if (o.rbearing < 0)
        w -= o.rbearing;
    *hotY = o.ascent < 0 ? 0 : o.ascent;
    if (o.ascent < 0)
        h -= o.ascent;
    else if (o.descent < 0)
        h -= o.descent;
    *width = w;
    *height = h;
    return 1;
}

struct CursorBox {
    int width;
    int height;
    int hotX;
    int hotY;
};

// The source glyph's box, replaced by the mask glyph's when there is a mask.
static int cursorBox(XFontStruct *source, unsigned sourceChar, XFontStruct *mask,
                     unsigned maskChar, bool emptyMaskAllowed, CursorBox *box) {
    if (!xfontGlyphExtents(source, sourceChar, &box->width, &box->height, &box->hotX, &box->hotY))
        return 0;
    if (!mask)
        return 1;
    if (!xfontGlyphExtents(mask, maskChar, &box->width, &box->height, &box->hotX, &box->hotY))
        return 0;
    if (box->width == 0 || box->height == 0) {
        if (!emptyMaskAllowed)
            return 0;
        box->width = box->height = 1;
    }
    return 1;
}

// Clears the pixmap and draws the character with its origin at the hot spot.
static void drawCursorGlyph(Display *display, Pixmap pixmap, GC gc, const CursorBox &box,
                            Font font, unsigned character) {
    XChar2b c;
    c.byte1 = (unsigned char)(character >> 8);
    c.byte2 = (unsigned char)character;
    XSetFont(display, gc, font);
    XSetForeground(display, gc, 0);
    XFillRectangle(display, pixmap, gc, 0, 0, unsigned(box.width), unsigned(box.height));
    XSetForeground(display, gc, 1);
    XDrawString16(display, pixmap, gc, box.hotX, box.hotY, &c, 1);
}

// The drawn glyph as heap X bitmap bits; NULL when it cannot be read back.
static char *cursorBits(Display *display, Pixmap pixmap, GC gc, const CursorBox &box, Font font,
                        unsigned character) {
    drawCursorGlyph(display, pixmap, gc, box, font, character);
    XImage *read = XGetImage(display, pixmap, 0, 0, unsigned(box.width), unsigned(box.height),
                             AllPlanes, XYPixmap);
    if (!read) {
        logProblem("UNE", __FILE__, __LINE__);
        return NULL;
    }
    ximgSetAccessors(read);
    XImage bitmap = {};
    if (!ximgInitImage(&bitmap, box.width, box.height, 0, NULL, ximgBitmapFormat())) {
        XDestroyImage(read);
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    memset(bitmap.data, 0, size_t(bitmap.bytes_per_line) * size_t(box.height));
    ximgCopyArea(read, 0, 0, box.width, box.height, &bitmap, 0, 0);
    XDestroyImage(read);
    return bitmap.data;
}

static int cursorBitmaps(Display *display, const CursorBox &box, Font sourceFont,
                         unsigned sourceChar, Font maskFont, unsigned maskChar, char **sourceBits,
                         char **maskBits) {
    *maskBits = NULL;
    if (box.width == 0 || box.height == 0) {
        *sourceBits = memStrdup("");
        return *sourceBits != NULL;
    }
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), unsigned(box.width),
                                  unsigned(box.height), 1);
    GC gc = XCreateGC(display, pixmap, 0, NULL);
    *sourceBits = cursorBits(display, pixmap, gc, box, sourceFont, sourceChar);
    if (*sourceBits && maskFont)
        *maskBits = cursorBits(display, pixmap, gc, box, maskFont, maskChar);
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    if (*sourceBits && (!maskFont || *maskBits))
        return 1;
    free(*sourceBits);
    *sourceBits = NULL;
    return 0;
}

// The font's metrics: the given record, else queried (*queried says so).
static XFontStruct *fontInfo(Display *display, Font font, XFontStruct *given, bool *queried) {
    *queried = !given;
    return given ? given : XQueryFont(display, font);
}

static void releaseInfo(XFontStruct *info, bool queried) {
    if (info && queried)
        XFreeFontInfo(NULL, info, 1);
}

// The fonts of a glyph cursor, queried where the caller gave none.
struct CursorFonts {
    XFontStruct *source;
    XFontStruct *mask;
    bool sourceQueried;
    bool maskQueried;
};

static int cursorFonts(Display *display, Font sourceFont, XFontStruct *sourceInfo,
                       Font maskFont, XFontStruct *maskInfo, CursorFonts *fonts) {
    fonts->mask = NULL;
    fonts->maskQueried = false;
    fonts->source = fontInfo(display, sourceFont, sourceInfo, &fonts->sourceQueried);
    if (!fonts->source)
        return 0;
    if (!maskFont)
        return 1;
    if (!maskInfo && maskFont == sourceFont)
        maskInfo = fonts->source;
    fonts->mask = fontInfo(display, maskFont, maskInfo, &fonts->maskQueried);
    if (fonts->mask)
        return 1;
    logProblem("UNE", __FILE__, __LINE__);
    releaseInfo(fonts->source, fonts->sourceQueried);
    return 0;
}

static void releaseFonts(CursorFonts *fonts) {
    releaseInfo(fonts->mask, fonts->maskQueried);
    releaseInfo(fonts->source, fonts->sourceQueried);
}

int xfontGlyphCursor(Display *display, Font sourceFont, XFontStruct *sourceInfo,
                     unsigned sourceChar, Font maskFont, XFontStruct *maskInfo,
                     unsigned maskChar, int *width, int *height, char **sourceBits,
                     char **maskBits, int *hotX, int *hotY) {
    CursorFonts fonts;
    if (!cursorFonts(display, sourceFont, sourceInfo, maskFont, maskInfo, &fonts))
        return 0;
    CursorBox box;
    int result = cursorBox(fonts.source, sourceChar, fonts.mask, maskChar, true, &box);
    releaseFonts(&fonts);
    // Beyond 16 bits Xlib would cut the size and read back a different box.
    if (!result || box.width > 65535 || box.height > 65535)
        return 0;
    *width = box.width;
    *height = box.height;
    *hotX = box.hotX;
    *hotY = box.hotY;
    return cursorBitmaps(display, box, sourceFont, sourceChar, maskFont, maskChar, sourceBits,
                         maskBits);
}

// The glyph drawn on a pixmap for the drawable and scaled; None on failure.
static Pixmap scaledGlyph(Display *display, Drawable drawable, const CursorBox &box, Font font,
                          unsigned character, double scale) {
    Pixmap pixmap = XCreatePixmap(display, drawable, unsigned(box.width), unsigned(box.height), 1);
    GC gc = XCreateGC(display, pixmap, 0, NULL);
    drawCursorGlyph(display, pixmap, gc, box, font, character);
    XFreeGC(display, gc);
    Pixmap scaled = ximgScaleDrawable(display, pixmap, display, drawable, scale, scale);
    XFreePixmap(display, pixmap);
    return scaled;
}

int xfontScaledGlyphCursor(Display *display, Drawable drawable, XFontStruct *sourceInfo,
                           Font sourceFont, unsigned sourceChar, XFontStruct *maskInfo,
                           Font maskFont, unsigned maskChar, double scale, Pixmap *source,
                           Pixmap *mask, int *hotX, int *hotY) {
    CursorFonts fonts;
    if (!cursorFonts(display, sourceFont, sourceInfo, maskFont, maskInfo, &fonts))
        return 0;
    CursorBox box;
    int result = cursorBox(fonts.source, sourceChar, fonts.mask, maskChar, false, &box);
    releaseFonts(&fonts);
    if (!result || box.width <= 0 || box.height <= 0 || box.width > 65535 || box.height > 65535)
        return 0;
    if (scale < 1.0)
        scale = 1.0;
    Pixmap scaledSource = scaledGlyph(display, drawable, box, sourceFont, sourceChar, scale);
    Pixmap scaledMask = None;
    if (scaledSource && maskFont)
        scaledMask = scaledGlyph(display, drawable, box, maskFont, maskChar, scale);
    if (!scaledSource || (maskFont && !scaledMask)) {
        if (scaledSource)
            XFreePixmap(display, scaledSource);
        return 0;
    }
    *source = scaledSource;
    *mask = scaledMask;
    *hotX = int(box.hotX * scale);
    *hotY = int(box.hotY * scale);
    return 1;
}

// ---- Packed font records ----

static const uint32_t packedHeadSize = sizeof(PackedFontInfo);

static void put16(uint8_t *p, int value) {
    p[0] = uint8_t(unsigned(value) >> 8);
    p[1] = uint8_t(value);
}

static int get16(const uint8_t *p) {
    return int16_t(uint16_t(p[0] << 8 | p[1]));
}

static bool fitsByte(const XCharStruct &c) {
    int v[5] = {c.lbearing, c.rbearing, c.width, c.ascent, c.descent};
    for (int x : v)
        if (x < -128 || x > 127)
            return false;
    return true;
}

// The compact form must hold every stored value, per-character ones too:
// a metric outside the font's own bounds would otherwise be cut silently.
static bool packsCompact(const XFontStruct *font, uint32_t cells) {
    if (!fitsByte(font->min_bounds) || !fitsByte(font->max_bounds))
        return false;
    for (uint32_t i = 0; font->per_char && i < cells; i++)
        if (!fitsByte(font->per_char[i]))
            return false;
    return true;
}

static uint8_t *putMetrics(uint8_t *p, const XCharStruct &c, bool compact) {
    int v[5] = {c.lbearing, c.rbearing, c.width, c.ascent, c.descent};
    for (int x : v) {
        if (compact) {
            *p++ = uint8_t(int8_t(x));
        } else {
            put16(p, x);
            p += 2;
        }
    }
    return p;
}

static const uint8_t *getMetrics(const uint8_t *p, XCharStruct *c, bool compact) {
    short v[5];
    for (short &x : v) {
        x = compact ? short(int8_t(*p)) : short(get16(p));
        p += compact ? 1 : 2;
    }
    c->lbearing = v[0];
    c->rbearing = v[1];
    c->width = v[2];
    c->ascent = v[3];
    c->descent = v[4];
    c->attributes = 0;
    return p;
}

PackedFontInfo *xfontPackInfo(XFontStruct *font, uint32_t *size) {
    uint32_t cells = font->per_char ? cellCount(font) : 0;
    bool compact = packsCompact(font, cells);
    uint32_t unit = compact ? 5 : 10;
    uint32_t total = packedHeadSize + (2 + cells) * unit;
    PackedFontInfo *record = static_cast<PackedFontInfo *>(memAlloc(total));
    if (!record) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    put16(record->defaultChar, int(font->default_char));
    put16(record->ascent, font->ascent);
    put16(record->descent, font->descent);
    record->minCharOrByte2 = uint8_t(font->min_char_or_byte2);
    record->maxCharOrByte2 = uint8_t(font->max_char_or_byte2);
    record->minByte1 = uint8_t(font->min_byte1);
    record->maxByte1 = uint8_t(font->max_byte1);
    record->flags = uint8_t((font->direction ? packedRightToLeft : 0) |
                            (font->all_chars_exist ? 0 : packedSomeCharsMissing));
    record->form = compact ? 1 : 0;
    uint8_t *p = reinterpret_cast<uint8_t *>(record) + packedHeadSize;
    p = putMetrics(p, font->min_bounds, compact);
    p = putMetrics(p, font->max_bounds, compact);
    for (uint32_t i = 0; i < cells; i++)
        p = putMetrics(p, font->per_char[i], compact);
    *size = total;
    return record;
}

XFontStruct *xfontUnpackInfo(const PackedFontInfo *record, uint32_t size) {
    if (size < packedHeadSize || record->form > 1)
        return NULL;
    bool compact = record->form == 1;
    uint32_t unit = compact ? 5 : 10, body = size - packedHeadSize;
    if (body % unit != 0 || body / unit < 2)
        return NULL;
    uint32_t cells = body / unit - 2;
    XFontStruct range = {};
    range.min_char_or_byte2 = record->minCharOrByte2;
    range.max_char_or_byte2 = record->maxCharOrByte2;
    range.min_byte1 = record->minByte1;
    range.max_byte1 = record->maxByte1;
    if (cells && cells != cellCount(&range))
        return NULL;
    XFontStruct *font = static_cast<XFontStruct *>(
        memCalloc(1, sizeof(XFontStruct) + cells * sizeof(XCharStruct)));
    if (!font) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    *font = range;
    font->direction = (record->flags & packedRightToLeft) ? FontRightToLeft : FontLeftToRight;
    font->all_chars_exist = !(record->flags & packedSomeCharsMissing);
    font->default_char = unsigned(uint16_t(get16(record->defaultChar)));
    font->ascent = get16(record->ascent);
    font->descent = get16(record->descent);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(record) + packedHeadSize;
    p = getMetrics(p, &font->min_bounds, compact);
    p = getMetrics(p, &font->max_bounds, compact);
    font->per_char = cells ? reinterpret_cast<XCharStruct *>(font + 1) : NULL;
    for (uint32_t i = 0; i < cells; i++)
        p = getMetrics(p, &font->per_char[i], compact);
    return font;
}

// ---- Text ----

static void textExtents(XFontStruct *font, const char *text, int length, int charWidth,
                        int *ascent, int *descent, XCharStruct *overall) {
    int direction;
    if (charWidth == 8)
        XTextExtents(font, text, length, &direction, ascent, descent, overall);
    else
        XTextExtents16(font, reinterpret_cast<const XChar2b *>(text), length, &direction, ascent,
                       descent, overall);
}

void xfontTextInkRect(XFontStruct *font, int x, int y, const char *text, int length,
                      int charWidth, XRectangle *rect) {
    int ascent, descent;
    XCharStruct o;
    textExtents(font, text, length, charWidth, &ascent, &descent, &o);
    rect->x = short(x + o.lbearing);
    rect->y = short(y - o.ascent);
    rect->width = (unsigned short)(o.rbearing - o.lbearing);
    rect->height = (unsigned short)(o.ascent + o.descent);
}

void xfontTextLogicalRect(XFontStruct *font, int x, int y, const char *text, int length,
                          int charWidth, XRectangle *rect) {
    int ascent, descent;
    XCharStruct o;
    textExtents(font, text, length, charWidth, &ascent, &descent, &o);
    if (font->max_bounds.ascent > ascent)
        ascent = font->max_bounds.ascent;
    if (font->max_bounds.descent > descent)
        descent = font->max_bounds.descent;
    rect->x = short(x + font->min_bounds.lbearing);
    rect->y = short(y - ascent);
    rect->width = (unsigned short)o.width;
    rect->height = (unsigned short)(ascent + descent);
}

const char *xfontSetDefaultName(const char *name) {
    defaultFontName = name;
    return name;
}

const char *xfontDefaultName() {
    return defaultFontName;
}

// ---- Font paths ----

// The server's path, saved under a grab so that no other client sees the
// probes.
struct SavedFontPath {
    char **elements;
    int count;
};

static SavedFontPath beginProbe(Display *display) {
    XGrabServer(display);
    SavedFontPath saved;
    saved.elements = XGetFontPath(display, &saved.count);
    return saved;
}

static void endProbe(Display *display, SavedFontPath *saved) {
    XSetFontPath(display, saved->elements, saved->count);
    if (saved->elements)
        XFreeFontPath(saved->elements);
    XUngrabServer(display);
    XFlush(display);
}

// 1 when the server reports the element as the first of its path.
static int pathStarts(Display *display, const char *element) {
    int count = 0;
    char **now = XGetFontPath(display, &count);
    int accepted = now && count >= 1 && strcmp(now[0], element) == 0;
    if (now)
        XFreeFontPath(now);
    return accepted;
}

char **xfontProbeFontPath(Display *display, int count, char **elements, int *acceptedCount) {
    int accepted = 0;
    char **result = NULL;
    SavedFontPath saved = beginProbe(display);
    xtgtTrapErrors(display);
    for (int i = 0; i < count; i++) {
        XSetFontPath(display, &elements[i], 1);
        if (pathStarts(display, elements[i]))
            strArgvAppend(&accepted, &result, elements[i]);
    }
    xtgtUntrapErrors();
    endProbe(display, &saved);
    *acceptedCount = accepted;
    return result;
}

int xfontTestFontPath(Display *display, char **path, int count) {
    SavedFontPath saved = beginProbe(display);
    xtgtTrapErrors(display);
    XSetFontPath(display, path, count);
    int readCount = 0;
    char **read = XGetFontPath(display, &readCount);
    xtgtUntrapErrors();
    int same = read && strArgvEqual(readCount, read, count, path);
    if (read)
        XFreeFontPath(read);
    endProbe(display, &saved);
    return same;
}

int xfontPathElementEmpty(Display *display, const char *element) {
    SavedFontPath saved = beginProbe(display);
    xtgtTrapErrors(display);
    char *path[1] = {const_cast<char *>(element)};
    XSetFontPath(display, path, 1);
    int found = 0;
    char **names = XListFonts(display, "*", 1, &found);
    xtgtUntrapErrors();
    if (names)
        XFreeFontNames(names);
    endProbe(display, &saved);
    return found == 0;
}

// ---- Properties and XLFD names ----

static bool fontProperty(Display *display, XFontStruct *font, const char *name,
                         unsigned long *value) {
    Atom atom = XInternAtom(display, name, True);
    return atom != None && XGetFontProperty(font, atom, value);
}

char *xfontStringProperty(Display *display, XFontStruct *font, const char *name) {
    unsigned long value;
    if (!fontProperty(display, font, name, &value))
        return NULL;
    char *atomName = XGetAtomName(display, Atom(value));
    if (!atomName)
        return NULL;
    char *copy = memStrdup(atomName);
    XFree(atomName);
    return copy;
}

int xfontIntProperty(Display *display, XFontStruct *font, const char *name) {
    unsigned long value;
    return fontProperty(display, font, name, &value) ? int(value) : fontFieldUnset;
}

// The fields in XLFD order, with the font property of each.
struct NameField {
    const char *property;
    bool text;
    size_t offset;
};

static const NameField nameFields[14] = {
    {"FOUNDRY", true, offsetof(FontNameFields, foundry)},
    {"FAMILY_NAME", true, offsetof(FontNameFields, familyName)},
    {"WEIGHT_NAME", true, offsetof(FontNameFields, weightName)},
    {"SLANT", true, offsetof(FontNameFields, slant)},
    {"SETWIDTH_NAME", true, offsetof(FontNameFields, setwidthName)},
    {"ADD_STYLE_NAME", true, offsetof(FontNameFields, addStyleName)},
    {"PIXEL_SIZE", false, offsetof(FontNameFields, pixelSize)},
    {"POINT_SIZE", false, offsetof(FontNameFields, pointSize)},
    {"RESOLUTION_X", false, offsetof(FontNameFields, resolutionX)},
    {"RESOLUTION_Y", false, offsetof(FontNameFields, resolutionY)},
    {"SPACING", true, offsetof(FontNameFields, spacing)},
    {"AVERAGE_WIDTH", false, offsetof(FontNameFields, averageWidth)},
    {"CHARSET_REGISTRY", true, offsetof(FontNameFields, charsetRegistry)},
    {"CHARSET_ENCODING", true, offsetof(FontNameFields, charsetEncoding)},
};

static char **textSlot(FontNameFields *fields, const NameField &f) {
    return reinterpret_cast<char **>(reinterpret_cast<char *>(fields) + f.offset);
}

static int *intSlot(FontNameFields *fields, const NameField &f) {
    return reinterpret_cast<int *>(reinterpret_cast<char *>(fields) + f.offset);
}

FontNameFields *xfontFieldsFromFont(Display *display, XFontStruct *font) {
    FontNameFields *fields = static_cast<FontNameFields *>(memCalloc(1, sizeof(FontNameFields)));
    if (!fields)
        return NULL;
    for (const NameField &f : nameFields) {
        if (f.text)
            *textSlot(fields, f) = xfontStringProperty(display, font, f.property);
        else
            *intSlot(fields, f) = xfontIntProperty(display, font, f.property);
    }
    return fields;
}

char *xfontBuildName(const FontNameFields *fields) {
    FontNameFields *record = const_cast<FontNameFields *>(fields);
    size_t room = 80;
    for (const NameField &f : nameFields)
        if (f.text && *textSlot(record, f))
            room += strlen(*textSlot(record, f));
    char *name = static_cast<char *>(memAlloc(room));
    if (!name)
        return NULL;
    size_t used = 0;
    for (const NameField &f : nameFields) {
        char *text = f.text ? *textSlot(record, f) : NULL;
        int value = f.text ? 0 : *intSlot(record, f);
        if (f.text)
            used += size_t(snprintf(name + used, room - used, text ? "%c%s" : "%c*", '-', text));
        else if (value == fontFieldUnset)
            used += size_t(snprintf(name + used, room - used, "%c*", '-'));
        else if (value < 0)
            used += size_t(snprintf(name + used, room - used, "%c~%u", '-', 0u - unsigned(value)));
        else
            used += size_t(snprintf(name + used, room - used, "%c%d", '-', value));
        if (used >= room)
            used = room - 1;
    }
    return name;
}

// One field of a name, length characters at text; false out of memory.
static bool parseField(FontNameFields *fields, const NameField &f, const char *text,
                       size_t length) {
    bool star = length == 1 && text[0] == '*';
    if (f.text) {
        char **slot = textSlot(fields, f);
        *slot = star ? NULL : strDupN(text, length);
        return star || *slot;
    }
    if (star) {
        *intSlot(fields, f) = fontFieldUnset;
        return true;
    }
    bool negative = length > 0 && text[0] == '~';
    char digits[24];
    strCopyBounded(digits, text + negative, std::min(length - negative, sizeof(digits) - 1) + 1);
    long value = strtol(digits, NULL, 10);
    *intSlot(fields, f) = int(negative ? -value : value);
    return true;
}

FontNameFields *xfontParseName(const char *name) {
    if (!name || name[0] != '-')
        return NULL;
    FontNameFields *fields = static_cast<FontNameFields *>(memCalloc(1, sizeof(FontNameFields)));
    if (!fields)
        return NULL;
    const char *p = name + 1;
    for (int i = 0; i < 14; i++) {
        const char *end = i < 13 ? strchr(p, '-') : p + strlen(p);
        if (!end || !parseField(fields, nameFields[i], p, size_t(end - p))) {
            xfontFreeFields(fields);
            return NULL;
        }
        p = i < 13 ? end + 1 : end;
    }
    return fields;
}

void xfontFreeFields(FontNameFields *fields) {
    if (!fields)
        return;
    for (const NameField &f : nameFields)
        if (f.text)
            free(*textSlot(fields, f));
    free(fields);
}
