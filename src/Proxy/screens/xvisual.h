// Proxy/screens/xvisual.h - VisualRecords: the visuals as the proxy models them,
// real ones as the real server listed them and emulated ones carried by a
// deeper real DirectColor visual.
//
// The records of one list lie in one array, real visuals in the server's
// order and emulated ones after them. A list owns its records' correction
// tables; a record whose green or blue table is its red array does not own
// that array twice. Every MetaScreen holds its own copy of its first Head's
// list. Main thread only.
#pragma once
#include <X11/Xlib.h>
#include <cstddef>
#include <cstdint>

struct MetaScreen;
struct GlFeatures;

// One entry of a colour-correction table.
struct CorrectionEntry {
    uint16_t value;
    double intensity;          // 0 to 1
};

struct CorrectionTable {
    CorrectionEntry *entries;  // with one table for all channels, green and
    uint32_t count;            // blue point at the red array
};

struct VisualRecord {
    uint32_t visualId;         // emulated: a proxy-internal id
    uint16_t colormapSize;
    uint8_t screen;            // the real screen's number, the MetaScreen's once copied
    uint8_t visualClass;       // 0 StaticGray .. 5 DirectColor
    uint8_t depth;
    uint8_t bitsPerRgb;
    uint8_t isDefault;         // the real screen's default visual
    uint8_t doubleBuffer;      // usable with DOUBLE-BUFFER
    uint8_t doubleBufferLevel; // 255: derived from Multi-Buffering
    // Channels: set for TrueColor, DirectColor and emulated visuals, else 0.
    uint32_t redMask;
    uint32_t greenMask;
    uint32_t blueMask;
    uint32_t redShift;         // lowest set bit of the mask
    uint32_t greenShift;
    uint32_t blueShift;
    uint32_t redWidth;         // set bits of the mask
    uint32_t greenWidth;
    uint32_t blueWidth;
    // Overlay: format 0 when SERVER_OVERLAY_VISUALS does not list it, else 16 or 32.
    uint8_t overlayFormat;
    uint8_t transparentType;   // 0 none, 1 transparent pixel, 2 transparent mask
    int16_t overlayLayer;
    uint32_t transparentValue;
    uint32_t renderFormat;     // the real display's Direct picture format, 0: none
    uint8_t renderAlphaBits;
    // GL configuration, meaningful only while glxVersion is not 0.
    uint16_t glxVersion;       // GlVersionCode of the GLX that described it
    uint8_t glRgba;
    uint8_t glRedSize;
    uint8_t glGreenSize;
    uint8_t glBlueSize;
    uint8_t glAlphaSize;
    uint8_t glAccumRedSize;
    uint8_t glAccumGreenSize;
    uint8_t glAccumBlueSize;
    uint8_t glAccumAlphaSize;
    uint8_t glBufferSize;
    uint8_t glDepthSize;
    uint8_t glStencilSize;
    int16_t glLevel;
    uint32_t glXRenderable;    // 1 unless an attribute says otherwise
    uint32_t glRenderType;     // 1 RGBA, 2 colour index
    uint32_t glDoubleBuffer;
    uint32_t glStereo;
    uint32_t glAuxBuffers;
    uint32_t glFbConfigId;     // the real server's, when one was matched
    uint32_t glDrawableType;   // 3 (window and pixmap) unless an attribute says otherwise
    uint32_t glConfigCaveat;
    uint32_t glTransparentType;
    uint32_t glTransparentRed;
    uint32_t glTransparentGreen;
    uint32_t glTransparentBlue;
    uint32_t glTransparentAlpha;
    uint32_t glTransparentIndex;
    uint32_t glSwapMethod;
    uint32_t glSamples;
    uint32_t glSampleBuffers;
    uint32_t glBindToTextureRgb;
    uint32_t glBindToTextureRgba;
    uint32_t glBindToMipmapTexture;
    uint32_t glBindToTextureTargets;
    uint32_t glOptimalPbufferWidth;
    uint32_t glOptimalPbufferHeight;
    uint32_t glMaxPbufferWidth;
    uint32_t glMaxPbufferHeight;
    uint32_t glMaxPbufferPixels;
    uint32_t glVisualSelectGroup;
    uint32_t glYInverted;
    uint32_t glFloatComponents; // kept, never reported
    uint32_t glSrgbCapable;
    uint32_t glColorSamples;
    // Colour correction of the screen.
    uint8_t colorMatricesPresent; // the screen carries XDCCC_LINEAR_RGB_MATRICES
    uint8_t correctionType;    // 0 value/intensity pairs, 1 intensities only
    uint8_t correctionTableCount; // 1 (one for all channels) or 3
    uint32_t colorMatrices[18];
    CorrectionTable redCorrection;
    CorrectionTable greenCorrection;
    CorrectionTable blueCorrection;
    // Emulated visuals only.
    uint32_t carrierVisualId;  // the real DirectColor visual that carries it
    uint8_t carrierClass;
    uint8_t carrierDepth;
    uint32_t significantBitsMask; // the bits-per-RGB high bits of a 16-bit channel
    int32_t mbufMonoBuffers;   // Multi-Buffering maxima; -1: none
    int32_t mbufStereoBuffers;
};

// The MetaScreen's record of the visual id: a direct index while its ids
// run consecutively, else the newest match from the end; NULL when absent.
VisualRecord *scrFindVisual(const MetaScreen *screen, uint32_t visualId);

// One RENDER picture format of a real display.
struct DisplayPictFormat {
    uint32_t id;
    uint8_t type;              // 0 Indexed, 1 Direct
    uint8_t depth;
    uint8_t screen;            // the last screen whose depth lists use it
    uint32_t colormap;
    uint8_t redWidth;          // bit counts of the masks
    uint8_t greenWidth;
    uint8_t blueWidth;
    uint8_t alphaWidth;
    uint8_t redShift;
    uint8_t greenShift;
    uint8_t blueShift;
    uint8_t alphaShift;
    uint32_t visuals[1000];    // zero-terminated: room for 999 ids
};

// ---- Discovery on a real display ----

// The VisualRecords of one real screen, in the server's order, with overlay,
// colour correction, DOUBLE-BUFFER, Multi-Buffering, GLX and RENDER data.
// The caller owns the array (visFreeList). NULL or a message text.
const char *visQueryScreen(Display *display, int screen, VisualRecord **visuals,
                           uint32_t *count);
// The display's RENDER picture formats and version; NULL without RENDER or
// without a reply. Freed with visFreeRenderFormats.
DisplayPictFormat *visQueryRenderFormats(Display *display, int *major, int *minor,
                                         uint32_t *count);
void visFreeRenderFormats(DisplayPictFormat *formats);
// Writes SERVER_OVERLAY_VISUALS and the XDCCC properties of the list on the
// proxy's root window there, or deletes them; NULL or a message text.
const char *visSetRootProperties(Display *display, uint32_t window, const VisualRecord *visuals,
                                 uint32_t count);
// Deletes the standard colormap properties from the screen's real root.
void visDeleteStandardColormaps(Display *display, int screen);

// The GL capabilities of the screen through the display's GLX, on a probe
// context of the screen's last GL-capable visual: version, extension lists,
// limits, vendor and renderer (below GLX 1.1 only the version). 1 when the
// display serves GLX there, 0 without GLX or when a query that must answer
// did not (later members keep their defaults).
int visQueryGlx(Display *display, int screen, GlFeatures *features);

// ---- What the real server wrote, decoded into the records ----
// Discovery reads the replies and properties and hands them to these; any
// client of the real display can write the properties, so every count in
// them is checked against the items that are really there.

// SERVER_OVERLAY_VISUALS items (format 16 or 32; others are ignored).
void visParseOverlay(VisualRecord *visuals, uint32_t count, const uint32_t *items,
                     uint32_t itemCount, int format);
// XDCCC_LINEAR_RGB_CORRECTION items of format 8, 16 or 32. An entry whose
// type is unknown, whose tables run past the items or cannot be allocated
// ends the parse; the record being filled then keeps no tables.
void visParseCorrection(VisualRecord *visuals, uint32_t count, const uint32_t *items,
                        uint32_t itemCount, int format);
// GetVisualConfigs data (configCount rows of propCount items) and
// GetFBConfigs data (fbCount rows of attribCount pairs); fbConfigs may be
// NULL. A visual listed twice keeps its first config; every FBConfig that
// matches a GL-capable record is applied, so the last match wins.
void visApplyGlxReplies(VisualRecord *visuals, uint32_t count, uint16_t glxVersion,
                        const uint32_t *visualConfigs, uint32_t configCount, uint32_t propCount,
                        const uint32_t *fbConfigs, uint32_t fbCount, uint32_t attribCount);
// The formats of QueryPictFormats data (size bytes after the 32-byte
// header). Ids past 999 of one format are dropped. NULL when out of memory.
DisplayPictFormat *visParsePictFormats(const uint8_t *data, size_t size, uint32_t formatCount,
                                       uint32_t screenCount, uint32_t *count);

// ---- GLX configurations ----

// One row per GL-capable record: the GetVisualConfigs form (forVisualConfigs
// set, 18 values and 10 pairs) or the GetFBConfigs form (43 pairs). A new
// array, freed with visFreeGlxConfigs; NULL when none or out of memory.
uint32_t *visGlxConfigs(const VisualRecord *visuals, uint32_t count, int forVisualConfigs,
                        uint32_t *configCount, uint32_t *pairCount);
void visFreeGlxConfigs(uint32_t *configs);
// Stores each known attribute of the pairs [begin, end) in its member; an
// attribute 0 ends the list.
void visApplyGlxAttribs(const uint32_t *begin, const uint32_t *end, VisualRecord *visual);
// The value of the first pair with that attribute, 0 when none.
uint32_t visGlxAttribValue(uint32_t attribute, const uint32_t *pairs, uint32_t pairCount);
// The GLX visual type of the record's class.
uint32_t visGlxVisualType(const VisualRecord *visual);

// ---- Lists and records ----

// Masks, shifts and widths for TrueColor, DirectColor and emulated visuals;
// the masks are cleared for every other class.
void visSetChannelMasks(VisualRecord *visual, uint32_t red, uint32_t green, uint32_t blue);
// A deep copy, correction tables included; NULL when out of memory.
VisualRecord *visCopyList(const VisualRecord *visuals, uint32_t count);
// Copies one record into target with tables of its own (green and blue
// share the copy's red array where the source's share theirs). 0 when out
// of memory: target then holds no correction tables.
int visCopyOne(VisualRecord *target, const VisualRecord *source);
// Frees the record's correction tables and zeroes them, the correction type
// and the table count; the screen's colour matrices stay.
void visClear(VisualRecord *visual);
// Clears every record, last first, and frees the array; NULL is fine.
void visFreeList(VisualRecord *visuals, uint32_t count);
// 1 when every id is its predecessor's plus 1; 0 for an empty array.
int visIdsConsecutive(const VisualRecord *visuals, uint32_t count);
VisualRecord *visFindById(const VisualRecord *visuals, uint32_t count, uint32_t visualId);

// ---- Xlib structures and texts ----

// A static Xlib Visual for the record (the carrier's id and class for an
// emulated one), overwritten by the next call; NULL for NULL.
Visual *visToXlibVisual(const VisualRecord *visual);
// A second static Visual whose only meaningful member is the id.
Visual *visStaticVisualById(uint32_t visualId);
// One-line description for logs, a ring text.
const char *visDescribe(const VisualRecord *visual);
const char *visClassName(uint32_t visualClass);
