// xhelpers/xfont.h - core X fonts on a real display: every glyph of a font
// captured as one image with a table of cells, glyph cursors, a font's
// metrics packed into a compact record and back, text rectangles, font path
// probes, font properties and XLFD names.
//
// Drawing uses depth-1 pixmaps: 1 for ink, 0 for the background. Heap
// results belong to the caller and go back with free() (an unpacked
// XFontStruct too: its per-character array shares its block, so never give
// it to XFreeFontInfo); FontNameFields go back with xfontFreeFields.
//
// Threads: everything runs on the thread that owns the display connection
// (the main thread); the default font name is a plain process-wide pointer.
#pragma once
#include <X11/Xlib.h>
#include <cstdint>

// The ink of one character cell in the captured image; {-1, -1, 0, 0} when
// the cell holds no glyph. Cell i is character (minByte1 + i / columns,
// minCharOrByte2 + i % columns), columns = max - min char or byte2 + 1.
struct GlyphCell {
    int16_t x;
    int16_t y;
    int16_t width;
    int16_t height;
};

// The fixed head of a packed font record. 16-bit fields are stored most
// significant byte first. Behind it: min bounds and max bounds, then the
// metrics of every cell, each as five values (left bearing, right bearing,
// width, ascent, descent): signed bytes in the compact form, signed 16-bit
// in the wide one. Records are 22 + 5 x cells or 32 + 10 x cells bytes.
struct PackedFontInfo {
    uint8_t defaultChar[2];
    uint8_t ascent[2];
    uint8_t descent[2];
    uint8_t minCharOrByte2; // low 8 bits
    uint8_t maxCharOrByte2;
    uint8_t minByte1;
    uint8_t maxByte1;
    uint8_t flags; // packedRightToLeft, packedSomeCharsMissing
    uint8_t form;  // 1 compact, 0 wide
};

constexpr uint8_t packedRightToLeft = 1;
constexpr uint8_t packedSomeCharsMissing = 2;

// The fourteen fields of an XLFD name. NULL texts and the integer 65535
// are unset ("*"). The texts are heap copies owned by the record.
struct FontNameFields {
    char *foundry;
    char *familyName;
    char *weightName;
    char *slant;
    char *setwidthName;
    char *addStyleName;
    int pixelSize;
    int pointSize;
    int resolutionX;
    int resolutionY;
    char *spacing;
    int averageWidth;
    char *charsetRegistry;
    char *charsetEncoding;
};

constexpr int fontFieldUnset = 65535;

// ---- Glyph capture ----

// Lays out and draws every glyph of the font on a new depth-1 pixmap of the
// screen's root; *cells is allocated when NULL. None when memory runs out
// or the layout does not fit the 16-bit cells (a cell array it allocated is
// then freed and *cells set back to NULL).
Pixmap xfontRenderGlyphs(Display *display, int screen, XFontStruct *font, int *width, int *height,
                         GlyphCell **cells);
// The glyphs of xfontRenderGlyphs on screen 0 read back as a ZPixmap with
// fast accessors; NULL on failure.
XImage *xfontGlyphImage(Display *display, XFontStruct *font, GlyphCell **cells);
// The box of a two-byte character (byte1 high) widened to hold its origin,
// and the origin in it; 0 when the character has no glyph.
int xfontGlyphExtents(XFontStruct *font, unsigned character, int *width, int *height, int *hotX,
                      int *hotY);
// The bitmaps of a glyph cursor (X bitmap layout, heap): size and hot spot
// come from the mask glyph when a mask font (id not 0) is given. NULL
// XFontStructs are queried. A 0x0 box gives empty source bits. 1, or 0 when
// a font or glyph is missing or the glyph could not be read back.
int xfontGlyphCursor(Display *display, Font sourceFont, XFontStruct *sourceInfo,
                     unsigned sourceChar, Font maskFont, XFontStruct *maskInfo, unsigned maskChar,
                     int *width, int *height, char **sourceBits, char **maskBits, int *hotX,
                     int *hotY);
// The glyphs on depth-1 pixmaps for the drawable, smoothly scaled (a scale
// below 1 counts as 1); *mask is None without a mask font. 1, or 0 with
// nothing left behind.
int xfontScaledGlyphCursor(Display *display, Drawable drawable, XFontStruct *sourceInfo,
                           Font sourceFont, unsigned sourceChar, XFontStruct *maskInfo,
                           Font maskFont, unsigned maskChar, double scale, Pixmap *source,
                           Pixmap *mask, int *hotX, int *hotY);

// ---- Packed font records ----

// NULL when out of memory ("Out of memory (%s:%d)" on the problem channel).
PackedFontInfo *xfontPackInfo(XFontStruct *font, uint32_t *size);
// The record read back; NULL when its size does not match its form and
// character range, or out of memory. The record is not changed.
XFontStruct *xfontUnpackInfo(const PackedFontInfo *record, uint32_t size);

// ---- Text ----

// charWidth 8: text is bytes; otherwise XChar2b pairs (length in characters).
void xfontTextInkRect(XFontStruct *font, int x, int y, const char *text, int length, int charWidth,
                      XRectangle *rect);
void xfontTextLogicalRect(XFontStruct *font, int x, int y, const char *text, int length,
                          int charWidth, XRectangle *rect);
// The text is kept by pointer; returns it.
const char *xfontSetDefaultName(const char *name);
const char *xfontDefaultName();

// ---- Font paths (each restores the server's path and ungrabs) ----

// The elements the server accepts one at a time, as a heap argument vector.
char **xfontProbeFontPath(Display *display, int count, char **elements, int *acceptedCount);
// 1 when the server takes the whole path as given.
int xfontTestFontPath(Display *display, char **path, int count);
// 1 when the element alone offers no font.
int xfontPathElementEmpty(Display *display, const char *element);

// ---- Properties and XLFD names ----

// The name of the atom the property holds, heap; NULL when missing.
char *xfontStringProperty(Display *display, XFontStruct *font, const char *name);
// 65535 when missing.
int xfontIntProperty(Display *display, XFontStruct *font, const char *name);
FontNameFields *xfontFieldsFromFont(Display *display, XFontStruct *font);
// "-foundry-family-...-encoding", heap; NULL out of memory.
char *xfontBuildName(const FontNameFields *fields);
// NULL for a name without a leading '-' or fourteen fields, or out of memory.
FontNameFields *xfontParseName(const char *name);
void xfontFreeFields(FontNameFields *fields);
