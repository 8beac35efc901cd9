// Proxy/xvisual.h - VisualRecords: the visuals as the proxy models them,
// real ones as the real server listed them and emulated ones carried by a
// deeper real DirectColor visual.
//
// The records of one list lie in one array, real visuals in the server's
// order and emulated ones after them. A list owns its records' correction
// tables; a record whose green or blue table is its red array does not own
// that array twice. Every MetaScreen holds its own copy of its first Head's
// list. Main thread only.
#pragma once
#include <cstdint>

struct MetaScreen;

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
