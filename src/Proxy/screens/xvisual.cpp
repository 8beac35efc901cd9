// Proxy/screens/xvisual.cpp - VisualRecords: discovery on a real screen, the
// properties that describe overlay visuals and colour correction, GLX
// configuration lists, copies, look-ups and texts.
//
// Discovery talks to the real server through Xlib, partly with raw GLX and
// RENDER requests in Xlib's own request buffer (no GL or RENDER client
// library is linked). Everything the server or another of its clients wrote
// (replies, root-window properties) is decoded by the parsers below, which
// check every count against the data that is really there.
#include "Proxy/screens/xvisual.h"

#include <X11/Xatom.h>
#include <X11/Xlibint.h>
// After Xlibint.h: the GLX layouts use the X protocol's CARD types.
#include <GL/glxproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdbe.h>
#include <X11/extensions/multibuf.h>
#include <X11/extensions/renderproto.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Proxy/screens/xdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/glx/negotiate.h"
#include "Xext/glx/indirect/probe.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"
#include "xhelpers/misc.h"

// GLX tokens of the attribute lists.
enum : uint32_t {
    glxDoubleBuffer = 5,
    glxAlphaSize = 11,
    glxDepthSize = 12,
    glxStencilSize = 13,
    glxXVisualType = 0x22,
    glxVisualId = 0x800B,
};

// Fixed values in front of the pairs of a GetVisualConfigs row.
constexpr uint32_t glxFixedConfigItems = 18;

// ---- Look-ups ----

VisualRecord *scrFindVisual(const MetaScreen *screen, uint32_t visualId)
{
    if (!screen || screen->visualCount == 0)
        return NULL;
    VisualRecord *visuals = screen->visuals;
    uint32_t offset = visualId - visuals[0].visualId;
    if (screen->visualIdsConsecutive && offset < screen->visualCount)
        return &visuals[offset];
    for (uint32_t i = screen->visualCount; i-- > 0;)
        if (visuals[i].visualId == visualId)
            return &visuals[i];
    return NULL;
}

VisualRecord *visFindById(const VisualRecord *visuals, uint32_t count, uint32_t visualId)
{
    for (uint32_t i = 0; i < count; i++)
        if (visuals[i].visualId == visualId)
            return const_cast<VisualRecord *>(&visuals[i]);
    return NULL;
}

int visIdsConsecutive(const VisualRecord *visuals, uint32_t count)
{
    if (count == 0)
        return 0;
    for (uint32_t i = 1; i < count; i++)
        if (visuals[i].visualId != visuals[i - 1].visualId + 1)
            return 0;
    return 1;
}

void visSetChannelMasks(VisualRecord *visual, uint32_t red, uint32_t green, uint32_t blue)
{
    bool channels = visual->visualClass > 3 || visual->carrierVisualId != 0;
    uint32_t masks[3] = {red, green, blue};
    uint32_t *shifts[3] = {&visual->redShift, &visual->greenShift, &visual->blueShift};
    uint32_t *widths[3] = {&visual->redWidth, &visual->greenWidth, &visual->blueWidth};
    visual->redMask = channels ? red : 0;
    visual->greenMask = channels ? green : 0;
    visual->blueMask = channels ? blue : 0;
    for (int i = 0; i < 3; i++) {
        uint32_t mask = channels ? masks[i] : 0;
        *shifts[i] = mask ? static_cast<uint32_t>(__builtin_ctz(mask)) : 0;
        *widths[i] = static_cast<uint32_t>(__builtin_popcount(mask));
    }
}

// ---- Copies and release ----

void visClear(VisualRecord *visual)
{
    CorrectionEntry *red = visual->redCorrection.entries;
    if (visual->greenCorrection.entries != red)
        free(visual->greenCorrection.entries);
    if (visual->blueCorrection.entries != red &&
        visual->blueCorrection.entries != visual->greenCorrection.entries)
        free(visual->blueCorrection.entries);
    free(red);
    visual->redCorrection = CorrectionTable{};
    visual->greenCorrection = CorrectionTable{};
    visual->blueCorrection = CorrectionTable{};
    visual->correctionType = 0;
    visual->correctionTableCount = 0;
}

void visFreeList(VisualRecord *visuals, uint32_t count)
{
    if (!visuals)
        return;
    for (uint32_t i = count; i-- > 0;)
        visClear(&visuals[i]);
    free(visuals);
}

// A copy of the table's entries; false when out of memory.
static bool copyTable(CorrectionTable *target, const CorrectionTable &source)
{
    *target = CorrectionTable{};
    if (!source.entries)
        return true;
    target->entries = static_cast<CorrectionEntry *>(
        memDup(source.entries, size_t(source.count) * sizeof *source.entries));
    target->count = target->entries ? source.count : 0;
    return target->entries != NULL;
}

int visCopyOne(VisualRecord *target, const VisualRecord *source)
{
    *target = *source;
    target->redCorrection = target->greenCorrection = target->blueCorrection = CorrectionTable{};
    if (!copyTable(&target->redCorrection, source->redCorrection))
        return 0;
    const CorrectionEntry *red = source->redCorrection.entries;
    bool ok = true;
    if (source->greenCorrection.entries == red)
        target->greenCorrection = target->redCorrection;
    else
        ok = copyTable(&target->greenCorrection, source->greenCorrection);
    if (source->blueCorrection.entries == red)
        target->blueCorrection = target->redCorrection;
    else if (ok)
        ok = copyTable(&target->blueCorrection, source->blueCorrection);
    if (!ok)
        visClear(target);
    return ok ? 1 : 0;
}

VisualRecord *visCopyList(const VisualRecord *visuals, uint32_t count)
{
    VisualRecord *copy = static_cast<VisualRecord *>(memCalloc(count ? count : 1, sizeof *copy));
    if (!copy)
        return NULL;
    for (uint32_t i = 0; i < count; i++) {
        if (!visCopyOne(&copy[i], &visuals[i])) {
            visFreeList(copy, i);
            return NULL;
        }
    }
    return copy;
}

// ---- Xlib structures ----

Visual *visToXlibVisual(const VisualRecord *visual)
{
    static Visual xlibVisual;
    if (!visual)
        return NULL;
    bool emulated = visual->carrierVisualId != 0;
    bool channels = visual->visualClass > 3 || emulated;
    xlibVisual = Visual{};
    xlibVisual.visualid = emulated ? visual->carrierVisualId : visual->visualId;
    xlibVisual.c_class = emulated ? visual->carrierClass : visual->visualClass;
    xlibVisual.red_mask = channels ? visual->redMask : 0;
    xlibVisual.green_mask = channels ? visual->greenMask : 0;
    xlibVisual.blue_mask = channels ? visual->blueMask : 0;
    xlibVisual.bits_per_rgb = visual->bitsPerRgb;
    xlibVisual.map_entries = visual->colormapSize;
    return &xlibVisual;
}

Visual *visStaticVisualById(uint32_t visualId)
{
    static Visual xlibVisual;
    xlibVisual = Visual{};
    xlibVisual.visualid = visualId;
    return &xlibVisual;
}

// ---- Texts ----

const char *visClassName(uint32_t visualClass)
{
    static const char *const names[] = {"StaticGray",  "GrayScale", "StaticColor",
                                        "PseudoColor", "TrueColor", "DirectColor"};
    return visualClass < 6 ? names[visualClass] : "Unknown class";
}

namespace {

// A text put together piece by piece; cut at its capacity.
struct TextBuilder {
    char text[512];
    size_t length;
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (length >= sizeof text - 1)
            return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(text + length, sizeof text - length, format, args);
        va_end(args);
        if (n > 0)
            length = length + size_t(n) < sizeof text ? length + size_t(n) : sizeof text - 1;
    }
};

bool showsPrecision(const VisualRecord *v)
{
    if (v->visualClass < 4)
        return v->bitsPerRgb != v->depth;
    return v->bitsPerRgb != v->redWidth || v->bitsPerRgb != v->greenWidth ||
           v->bitsPerRgb != v->blueWidth;
}

void describeGl(TextBuilder *text, const VisualRecord *v)
{
    text->add(", GL %s%s%s%s%s%salpha=%d Z=%d stencil=%d aux=%d", v->glRgba ? "" : "color-indexed ",
              v->glStereo ? "stereo " : "", v->glDoubleBuffer ? "double " : "",
              (v->glDrawableType & 4) ? "p-buffered " : "", v->glLevel ? "layered " : "",
              (v->glSamples || v->glSampleBuffers) ? "multi " : "", v->glAlphaSize, v->glDepthSize,
              v->glStencilSize, int(v->glAuxBuffers));
}

} // namespace

const char *visDescribe(const VisualRecord *v)
{
    TextBuilder text{};
    text.add("%s %u bit (#%u", visClassName(v->visualClass), v->depth, v->visualId);
    if (showsPrecision(v))
        text.add(", %u bit prec.", v->bitsPerRgb);
    if (v->carrierVisualId)
        text.add(", emulated");
    if (v->doubleBuffer)
        text.add(", double-buf");
    if (v->mbufMonoBuffers >= 0)
        text.add(", mono");
    if (v->mbufStereoBuffers >= 0)
        text.add(", stereo");
    if (v->overlayLayer) {
        text.add(", overlay %d", v->overlayLayer);
        if (v->transparentType == 1 || v->transparentType == 2)
            text.add(", transparent %s %u", v->transparentType == 1 ? "pixel" : "mask",
                     v->transparentValue);
    }
    if (v->glxVersion)
        describeGl(&text, v);
    if (v->renderFormat && v->renderAlphaBits)
        text.add(", %u bit alpha", v->renderAlphaBits);
    if (v->colorMatricesPresent || v->redCorrection.entries)
        text.add(", gamma");
    text.add(")");
    return msgCopy(text.text);
}

// ---- GLX attributes and configuration lists ----

namespace {

struct GlxAttribMember {
    uint32_t attribute;
    uint32_t VisualRecord::*member;
};

const GlxAttribMember glxAttribMembers[] = {
    {5, &VisualRecord::glDoubleBuffer},
    {6, &VisualRecord::glStereo},
    {0x20, &VisualRecord::glConfigCaveat},
    {0x23, &VisualRecord::glTransparentType},
    {0x24, &VisualRecord::glTransparentIndex},
    {0x25, &VisualRecord::glTransparentRed},
    {0x26, &VisualRecord::glTransparentGreen},
    {0x27, &VisualRecord::glTransparentBlue},
    {0x28, &VisualRecord::glTransparentAlpha},
    {0x20B0, &VisualRecord::glFloatComponents},
    {0x20B2, &VisualRecord::glSrgbCapable},
    {0x20B3, &VisualRecord::glColorSamples},
    {0x20D0, &VisualRecord::glBindToTextureRgb},
    {0x20D1, &VisualRecord::glBindToTextureRgba},
    {0x20D2, &VisualRecord::glBindToMipmapTexture},
    {0x20D3, &VisualRecord::glBindToTextureTargets},
    {0x20D4, &VisualRecord::glYInverted},
    {0x8010, &VisualRecord::glDrawableType},
    {0x8011, &VisualRecord::glRenderType},
    {0x8012, &VisualRecord::glXRenderable},
    {0x8013, &VisualRecord::glFbConfigId},
    {0x8016, &VisualRecord::glMaxPbufferWidth},
    {0x8017, &VisualRecord::glMaxPbufferHeight},
    {0x8018, &VisualRecord::glMaxPbufferPixels},
    {0x8019, &VisualRecord::glOptimalPbufferWidth},
    {0x801A, &VisualRecord::glOptimalPbufferHeight},
    {0x8028, &VisualRecord::glVisualSelectGroup},
    {0x8060, &VisualRecord::glSwapMethod},
    {100000, &VisualRecord::glSampleBuffers},
    {100001, &VisualRecord::glSamples},
};

} // namespace

void visApplyGlxAttribs(const uint32_t *begin, const uint32_t *end, VisualRecord *visual)
{
    for (const uint32_t *pair = begin; end - pair >= 2 && pair[0] != 0; pair += 2)
        for (const GlxAttribMember &known : glxAttribMembers)
            if (known.attribute == pair[0]) {
                visual->*known.member = pair[1];
                break;
            }
}

uint32_t visGlxAttribValue(uint32_t attribute, const uint32_t *pairs, uint32_t pairCount)
{
    for (uint32_t i = 0; i < pairCount; i++)
        if (pairs[2 * i] == attribute)
            return pairs[2 * i + 1];
    return 0;
}

uint32_t visGlxVisualType(const VisualRecord *visual)
{
    static const uint32_t types[] = {0x8007, 0x8006, 0x8005, 0x8004, 0x8002, 0x8003};
    if (visual->visualClass < 6)
        return types[visual->visualClass];
    logProblem("UNE", __FILE__, __LINE__);
    return 0x8002;
}

// The GetVisualConfigs row: 18 values, then 10 pairs.
static uint32_t *putVisualConfig(uint32_t *out, const VisualRecord *v)
{
    const uint32_t items[] = {v->visualId,
                              v->visualClass,
                              v->glRgba ? 1u : 0u,
                              v->glRedSize,
                              v->glGreenSize,
                              v->glBlueSize,
                              v->glAlphaSize,
                              v->glAccumRedSize,
                              v->glAccumGreenSize,
                              v->glAccumBlueSize,
                              v->glAccumAlphaSize,
                              v->glDoubleBuffer,
                              v->glStereo,
                              v->glBufferSize,
                              v->glDepthSize,
                              v->glStencilSize,
                              v->glAuxBuffers,
                              uint32_t(int32_t(v->glLevel)),
                              0x20,
                              v->glConfigCaveat,
                              0x23,
                              v->glTransparentType,
                              0x25,
                              v->glTransparentRed,
                              0x26,
                              v->glTransparentGreen,
                              0x27,
                              v->glTransparentBlue,
                              0x28,
                              v->glTransparentAlpha,
                              0x24,
                              v->glTransparentIndex,
                              100001,
                              v->glSamples,
                              100000,
                              v->glSampleBuffers,
                              0,
                              0};
    memcpy(out, items, sizeof items);
    return out + sizeof items / sizeof items[0];
}

// The GetFBConfigs row: 43 pairs; the FBConfig id clients see is the visual id.
static uint32_t *putFbConfig(uint32_t *out, const VisualRecord *v)
{
    const uint32_t items[] = {0x8013, v->visualId,
                              0x800B, v->visualId,
                              0x8012, v->glXRenderable ? 1u : 0u,
                              4,      v->glRgba ? 1u : 0u,
                              0x8011, v->glRenderType,
                              5,      v->glDoubleBuffer,
                              6,      v->glStereo,
                              2,      v->glBufferSize,
                              3,      uint32_t(int32_t(v->glLevel)),
                              7,      v->glAuxBuffers,
                              8,      v->glRedSize,
                              9,      v->glGreenSize,
                              10,     v->glBlueSize,
                              11,     v->glAlphaSize,
                              12,     v->glDepthSize,
                              14,     v->glAccumRedSize,
                              15,     v->glAccumGreenSize,
                              16,     v->glAccumBlueSize,
                              17,     v->glAccumAlphaSize,
                              13,     v->glStencilSize,
                              0x22,   visGlxVisualType(v),
                              0x23,   v->glTransparentType,
                              0x24,   v->glTransparentIndex,
                              0x25,   v->glTransparentRed,
                              0x26,   v->glTransparentGreen,
                              0x27,   v->glTransparentBlue,
                              0x28,   v->glTransparentAlpha,
                              0x20,   v->glConfigCaveat,
                              0x8010, v->glDrawableType,
                              0x8016, v->glMaxPbufferWidth,
                              0x8017, v->glMaxPbufferHeight,
                              0x8018, v->glMaxPbufferPixels,
                              0x8019, v->glOptimalPbufferWidth,
                              0x801A, v->glOptimalPbufferHeight,
                              0x8060, v->glSwapMethod,
                              100001, v->glSamples,
                              100000, v->glSampleBuffers,
                              0x20D0, v->glBindToTextureRgb,
                              0x20D1, v->glBindToTextureRgba,
                              0x20D2, v->glBindToMipmapTexture,
                              0x20D3, v->glBindToTextureTargets,
                              0x20D4, v->glYInverted,
                              0x8028, v->glVisualSelectGroup};
    memcpy(out, items, sizeof items);
    return out + sizeof items / sizeof items[0];
}

uint32_t *visGlxConfigs(const VisualRecord *visuals, uint32_t count, int forVisualConfigs,
                        uint32_t *configCount, uint32_t *pairCount)
{
    uint32_t rowItems = forVisualConfigs ? glxFixedConfigItems + 2 * 10 : 2 * 43;
    uint32_t capable = 0;
    for (uint32_t i = 0; i < count; i++)
        capable += visuals[i].glxVersion != 0;
    *configCount = 0;
    *pairCount = forVisualConfigs ? 10 : 43;
    if (capable == 0)
        return NULL;
    uint32_t *configs = static_cast<uint32_t *>(memAlloc(size_t(capable) * rowItems * 4));
    if (!configs)
        return NULL;
    uint32_t *out = configs;
    for (uint32_t i = 0; i < count; i++)
        if (visuals[i].glxVersion)
            out = forVisualConfigs ? putVisualConfig(out, &visuals[i])
                                   : putFbConfig(out, &visuals[i]);
    *configCount = capable;
    return configs;
}

void visFreeGlxConfigs(uint32_t *configs)
{
    free(configs);
}

// Takes the fixed values of a GetVisualConfigs row; the visual id and class
// are the record's own already.
static void takeVisualConfig(VisualRecord *v, uint16_t glxVersion, const uint32_t *row,
                             uint32_t propCount)
{
    v->glRgba = row[2] ? 1 : 0;
    v->glRedSize = uint8_t(row[3]);
    v->glGreenSize = uint8_t(row[4]);
    v->glBlueSize = uint8_t(row[5]);
    v->glAlphaSize = uint8_t(row[6]);
    v->glAccumRedSize = uint8_t(row[7]);
    v->glAccumGreenSize = uint8_t(row[8]);
    v->glAccumBlueSize = uint8_t(row[9]);
    v->glAccumAlphaSize = uint8_t(row[10]);
    v->glDoubleBuffer = row[11];
    v->glStereo = row[12];
    v->glBufferSize = uint8_t(row[13]);
    v->glDepthSize = uint8_t(row[14]);
    v->glStencilSize = uint8_t(row[15]);
    v->glAuxBuffers = row[16];
    v->glLevel = int16_t(row[17]);
    v->glxVersion = glxVersion;
    v->glXRenderable = 1;
    v->glRenderType = v->glRgba ? 1 : 2;
    v->glDrawableType = 3;
    visApplyGlxAttribs(row + glxFixedConfigItems, row + propCount, v);
}

static bool fbConfigMatches(const VisualRecord *v, const uint32_t *pairs, uint32_t attribCount)
{
    return visGlxAttribValue(glxXVisualType, pairs, attribCount) == visGlxVisualType(v) &&
           visGlxAttribValue(glxAlphaSize, pairs, attribCount) == v->glAlphaSize &&
           visGlxAttribValue(glxDoubleBuffer, pairs, attribCount) == v->glDoubleBuffer &&
           visGlxAttribValue(glxStencilSize, pairs, attribCount) == v->glStencilSize &&
           visGlxAttribValue(glxDepthSize, pairs, attribCount) == v->glDepthSize;
}

void visApplyGlxReplies(VisualRecord *visuals, uint32_t count, uint16_t glxVersion,
                        const uint32_t *visualConfigs, uint32_t configCount, uint32_t propCount,
                        const uint32_t *fbConfigs, uint32_t fbCount, uint32_t attribCount)
{
    if (propCount < glxFixedConfigItems)
        configCount = 0;
    for (uint32_t i = 0; i < configCount; i++) {
        const uint32_t *row = visualConfigs + size_t(i) * propCount;
        VisualRecord *v = visFindById(visuals, count, row[0]);
        if (!v)
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("Unknown visual #%u in visual configs", row[0]));
        else if (!v->glxVersion)
            takeVisualConfig(v, glxVersion, row, propCount);
    }
    for (uint32_t i = 0; fbConfigs && i < fbCount; i++) {
        const uint32_t *pairs = fbConfigs + size_t(i) * 2 * attribCount;
        VisualRecord *v =
            visFindById(visuals, count, visGlxAttribValue(glxVisualId, pairs, attribCount));
        if (v && v->glxVersion && fbConfigMatches(v, pairs, attribCount))
            visApplyGlxAttribs(pairs, pairs + 2 * size_t(attribCount), v);
    }
}

// ---- Overlay and colour-correction properties ----

void visParseOverlay(VisualRecord *visuals, uint32_t count, const uint32_t *items,
                     uint32_t itemCount, int format)
{
    if (format != 16 && format != 32)
        return;
    for (uint32_t i = 0; itemCount - i >= 4; i += 4)
        for (uint32_t r = 0; r < count; r++) {
            VisualRecord *v = &visuals[r];
            uint32_t id = format == 16 ? (v->visualId & 0xFFFF) : v->visualId;
            if (id != items[i])
                continue;
            v->overlayFormat = uint8_t(format);
            v->transparentType = uint8_t(items[i + 1]);
            v->transparentValue = items[i + 2];
            v->overlayLayer = int16_t(items[i + 3]);
        }
}

namespace {

// The items of a correction property and the reading position in them.
struct ItemCursor {
    const uint32_t *items;
    uint32_t count;
    uint32_t position;
    int format;
    uint32_t left() const { return count - position; }
    uint32_t next() { return items[position++]; }
};

uint16_t correctionValue(uint32_t item, int format)
{
    return format == 8 ? uint16_t(item * 257) : uint16_t(item);
}

double correctionIntensity(uint32_t item, int format)
{
    double full = format == 8 ? 255.0 : format == 16 ? 65535.0 : 4294967295.0;
    return item / full;
}

// One table: its entry count minus 1, then pairs (type 0) or intensities
// (type 1). False when it runs past the items or cannot be allocated.
bool readTable(ItemCursor *cursor, uint32_t type, CorrectionTable *table)
{
    if (cursor->left() < 1)
        return false;
    uint64_t entries = uint64_t(cursor->next()) + 1;
    uint32_t perEntry = type == 0 ? 2 : 1;
    if (entries * perEntry > cursor->left())
        return false;
    auto *array =
        static_cast<CorrectionEntry *>(memAlloc(size_t(entries) * sizeof(CorrectionEntry)));
    if (!array) {
        logOutOfMemory(__FILE__, __LINE__);
        return false;
    }
    for (uint64_t i = 0; i < entries; i++) {
        if (type == 0)
            array[i].value = correctionValue(cursor->next(), cursor->format);
        else // a table of one entry has no steps: its value is 0
            array[i].value = entries == 1 ? 0 : uint16_t(i * 65535 / (entries - 1));
        array[i].intensity = correctionIntensity(cursor->next(), cursor->format);
    }
    table->entries = array;
    table->count = uint32_t(entries);
    return true;
}

// The entry's tables into the record; on failure it keeps none.
bool fillCorrection(ItemCursor *cursor, uint32_t type, uint32_t tableCount, VisualRecord *v)
{
    visClear(v);
    bool ok = readTable(cursor, type, &v->redCorrection);
    if (ok && tableCount == 1) {
        v->greenCorrection = v->blueCorrection = v->redCorrection;
    } else if (ok) {
        ok = readTable(cursor, type, &v->greenCorrection) &&
             readTable(cursor, type, &v->blueCorrection);
    }
    if (!ok) {
        visClear(v);
        return false;
    }
    v->correctionType = uint8_t(type);
    v->correctionTableCount = tableCount == 1 ? 1 : 3;
    return true;
}

uint32_t readCorrectionId(ItemCursor *cursor)
{
    int parts = cursor->format == 8 ? 4 : cursor->format == 16 ? 2 : 1;
    uint64_t id = 0;
    for (int i = 0; i < parts; i++)
        id = id << (32 / parts) | cursor->next();
    return uint32_t(id);
}

// Gives the entry's tables to every record it names, each read from the
// same position, and moves past them. False ends the parse.
bool applyCorrectionEntry(ItemCursor *cursor, VisualRecord *visuals, uint32_t count, uint32_t id,
                          uint32_t type, uint32_t tableCount)
{
    uint32_t start = cursor->position;
    uint32_t end = start;
    bool named = false;
    for (uint32_t r = 0; r < count; r++) {
        VisualRecord *v = &visuals[r];
        if (id ? v->visualId != id : v->redCorrection.entries != NULL)
            continue;
        cursor->position = start;
        if (!fillCorrection(cursor, type, tableCount, v))
            return false;
        named = true;
        end = cursor->position;
    }
    if (!named) { // still read, to find the next entry
        VisualRecord unused{};
        if (!fillCorrection(cursor, type, tableCount, &unused))
            return false;
        visClear(&unused);
        end = cursor->position;
    }
    cursor->position = end;
    return true;
}

} // namespace

void visParseCorrection(VisualRecord *visuals, uint32_t count, const uint32_t *items,
                        uint32_t itemCount, int format)
{
    // An entry's header and the smallest table: two intensities.
    uint32_t smallest = format == 8 ? 9 : format == 16 ? 7 : format == 32 ? 6 : 0;
    if (smallest == 0)
        return;
    ItemCursor cursor{items, itemCount, 0, format};
    while (cursor.left() >= smallest) {
        uint32_t id = readCorrectionId(&cursor);
        uint32_t type = cursor.next();
        uint32_t tableCount = cursor.next();
        if (type > 1 || !applyCorrectionEntry(&cursor, visuals, count, id, type, tableCount))
            return;
    }
}

// ---- RENDER picture formats ----

namespace {

uint8_t maskWidth(uint16_t mask)
{
    return uint8_t(__builtin_popcount(mask));
}

void takeFormat(DisplayPictFormat *format, const uint8_t *record)
{
    xPictFormInfo info;
    memcpy(&info, record, sizeof info);
    format->id = info.id;
    format->type = info.type;
    format->depth = info.depth;
    format->colormap = info.colormap;
    format->redShift = uint8_t(info.direct.red);
    format->greenShift = uint8_t(info.direct.green);
    format->blueShift = uint8_t(info.direct.blue);
    format->alphaShift = uint8_t(info.direct.alpha);
    format->redWidth = maskWidth(info.direct.redMask);
    format->greenWidth = maskWidth(info.direct.greenMask);
    format->blueWidth = maskWidth(info.direct.blueMask);
    format->alphaWidth = maskWidth(info.direct.alphaMask);
}

// Appends the visual to its format's list; ids past 999 are dropped.
void addPictVisual(DisplayPictFormat *formats, uint32_t count, const xPictVisual &visual,
                   uint32_t screen)
{
    for (uint32_t i = 0; i < count; i++) {
        if (formats[i].id != visual.format)
            continue;
        formats[i].screen = uint8_t(screen);
        uint32_t n = 0;
        while (formats[i].visuals[n])
            n++;
        if (n < 999 && visual.visual != 0)
            formats[i].visuals[n] = visual.visual;
        return;
    }
}

// Walks the screens' depth lists within size bytes from offset.
void readPictScreens(DisplayPictFormat *formats, uint32_t count, const uint8_t *data, size_t size,
                     size_t offset, uint32_t screenCount)
{
    for (uint32_t s = 0; s < screenCount && size - offset >= sz_xPictScreen; s++) {
        xPictScreen screen;
        memcpy(&screen, data + offset, sizeof screen);
        offset += sz_xPictScreen;
        for (uint32_t d = 0; d < screen.nDepth && size - offset >= sz_xPictDepth; d++) {
            xPictDepth depth;
            memcpy(&depth, data + offset, sizeof depth);
            offset += sz_xPictDepth;
            for (uint32_t v = 0; v < depth.nPictVisuals; v++) {
                if (size - offset < sz_xPictVisual)
                    return;
                xPictVisual visual;
                memcpy(&visual, data + offset, sizeof visual);
                offset += sz_xPictVisual;
                addPictVisual(formats, count, visual, s);
            }
        }
    }
}

} // namespace

DisplayPictFormat *visParsePictFormats(const uint8_t *data, size_t size, uint32_t formatCount,
                                       uint32_t screenCount, uint32_t *count)
{
    *count = 0;
    if (formatCount > size / sz_xPictFormInfo)
        formatCount = uint32_t(size / sz_xPictFormInfo);
    auto *formats = static_cast<DisplayPictFormat *>(
        memCalloc(formatCount ? formatCount : 1, sizeof(DisplayPictFormat)));
    if (!formats)
        return NULL;
    for (uint32_t i = 0; i < formatCount; i++)
        takeFormat(&formats[i], data + size_t(i) * sz_xPictFormInfo);
    readPictScreens(formats, formatCount, data, size, size_t(formatCount) * sz_xPictFormInfo,
                    screenCount);
    *count = formatCount;
    return formats;
}

void visFreeRenderFormats(DisplayPictFormat *formats)
{
    free(formats);
}

// ---- Raw requests through Xlib (Xlib's request macros name the Display "dpy") ----

namespace {

// Reads the rest of a reply: words 32-bit units. NULL when there is
// nothing or it cannot be allocated; it is then skipped.
uint32_t *readReplyData(Display *dpy, uint32_t words)
{
    if (words == 0)
        return NULL;
    auto *data = static_cast<uint32_t *>(memAlloc(size_t(words) * 4));
    if (!data) {
        logOutOfMemory(__FILE__, __LINE__);
        _XEatDataWords(dpy, words);
        return NULL;
    }
    _XRead(dpy, reinterpret_cast<char *>(data), long(words) * 4);
    return data;
}

struct RenderVersionWait {
    unsigned long sequence;
    bool replied;
    bool failed;
    int major;
    int minor;
};

// Catches the QueryVersion reply that goes ahead of QueryPictFormats.
Bool catchRenderVersion(Display *dpy, xReply *rep, char *buf, int len, XPointer data)
{
    auto *wait = reinterpret_cast<RenderVersionWait *>(data);
    if (X_DPY_GET_LAST_REQUEST_READ(dpy) != wait->sequence)
        return False;
    if (rep->generic.type == X_Error) {
        wait->failed = true;
        return False;
    }
    xRenderQueryVersionReply replyBuffer;
    auto *reply = reinterpret_cast<xRenderQueryVersionReply *>(
        _XGetAsyncReply(dpy, reinterpret_cast<char *>(&replyBuffer), rep, buf, len,
                        (SIZEOF(xRenderQueryVersionReply) - SIZEOF(xReply)) >> 2, True));
    wait->major = int(reply->majorVersion);
    wait->minor = int(reply->minorVersion);
    wait->replied = true;
    return True;
}

void sendRenderQueryVersion(Display *dpy, int major, RenderVersionWait *wait)
{
    xRenderQueryVersionReq *req;
    GetReq(RenderQueryVersion, req);
    req->reqType = CARD8(major);
    req->renderReqType = X_RenderQueryVersion;
    req->majorVersion = 0;
    req->minorVersion = 11;
    wait->sequence = X_DPY_GET_REQUEST(dpy);
}

// QueryPictFormats' reply data; NULL without a reply.
uint32_t *queryPictFormats(Display *dpy, int major, xRenderQueryPictFormatsReply *rep)
{
    xRenderQueryPictFormatsReq *req;
    GetReq(RenderQueryPictFormats, req);
    req->reqType = CARD8(major);
    req->renderReqType = X_RenderQueryPictFormats;
    if (!_XReply(dpy, reinterpret_cast<xReply *>(rep), 0, False))
        return NULL;
    uint32_t *data = readReplyData(dpy, rep->length);
    return data ? data : static_cast<uint32_t *>(memAlloc(4));
}

} // namespace

DisplayPictFormat *visQueryRenderFormats(Display *dpy, int *major, int *minor, uint32_t *count)
{
    *count = 0;
    XExtCodes *codes = xmiscFindExtension(dpy, "RENDER");
    if (!codes)
        return NULL;
    RenderVersionWait wait{};
    _XAsyncHandler handler;
    xRenderQueryPictFormatsReply rep;
    LockDisplay(dpy);
    sendRenderQueryVersion(dpy, codes->major_opcode, &wait);
    handler.next = dpy->async_handlers;
    handler.handler = catchRenderVersion;
    handler.data = reinterpret_cast<XPointer>(&wait);
    dpy->async_handlers = &handler;
    uint32_t *data = queryPictFormats(dpy, codes->major_opcode, &rep);
    DeqAsyncHandler(dpy, &handler);
    UnlockDisplay(dpy);
    SyncHandle();
    DisplayPictFormat *formats = NULL;
    if (data && wait.replied && !wait.failed) {
        *major = wait.major;
        *minor = wait.minor;
        formats = visParsePictFormats(reinterpret_cast<uint8_t *>(data), size_t(rep.length) * 4,
                                      rep.numFormats, rep.numScreens, count);
    }
    free(data);
    return formats;
}

namespace {

uint16_t glxQueryVersion(Display *dpy, int major)
{
    xGLXQueryVersionReq *req;
    xGLXQueryVersionReply rep;
    LockDisplay(dpy);
    GetReq(GLXQueryVersion, req);
    req->reqType = CARD8(major);
    req->glxCode = X_GLXQueryVersion;
    req->majorVersion = 1;
    req->minorVersion = 4;
    Status ok = _XReply(dpy, reinterpret_cast<xReply *>(&rep), 0, False);
    UnlockDisplay(dpy);
    SyncHandle();
    return ok ? uint16_t(unitVersionCode(rep.majorVersion, rep.minorVersion)) : 0;
}

// A GetVisualConfigs or GetFBConfigs answer: rows of width items.
struct GlxTable {
    uint32_t *data;
    uint32_t rows;
    uint32_t width;
};

// Sends the config request (both have one layout, as do their replies)
// and reads the rows that the reply really holds. False without a reply or
// when the data could not be allocated.
bool glxConfigTable(Display *dpy, int major, int minor, int screen, GlxTable *table)
{
    xGLXGetVisualConfigsReq *req;
    xGLXGetVisualConfigsReply rep;
    *table = GlxTable{};
    LockDisplay(dpy);
    GetReq(GLXGetVisualConfigs, req);
    req->reqType = CARD8(major);
    req->glxCode = CARD8(minor);
    req->screen = CARD32(screen);
    bool ok = _XReply(dpy, reinterpret_cast<xReply *>(&rep), 0, False);
    if (ok) {
        table->data = readReplyData(dpy, rep.length);
        ok = table->data || rep.length == 0;
    }
    UnlockDisplay(dpy);
    SyncHandle();
    if (!ok)
        return false;
    // GetFBConfigs counts attribute pairs, GetVisualConfigs items.
    uint64_t width = minor == X_GLXGetFBConfigs ? uint64_t(rep.numProps) * 2 : rep.numProps;
    uint64_t fit = width ? rep.length / width : 0;
    table->width = uint32_t(width);
    table->rows = uint32_t(rep.numVisuals < fit ? rep.numVisuals : fit);
    return true;
}

void queryGlx(Display *dpy, int screen, VisualRecord *visuals, uint32_t count)
{
    XExtCodes *codes = xmiscFindExtension(dpy, "GLX");
    if (!codes)
        return;
    uint16_t version = glxQueryVersion(dpy, codes->major_opcode);
    GlxTable configs, fbConfigs{};
    if (!version ||
        !glxConfigTable(dpy, codes->major_opcode, X_GLXGetVisualConfigs, screen, &configs))
        return;
    // GLX 1.3 and later.
    if (version >= unitVersionCode(1, 3) &&
        !glxConfigTable(dpy, codes->major_opcode, X_GLXGetFBConfigs, screen, &fbConfigs)) {
        free(configs.data);
        return;
    }
    visApplyGlxReplies(visuals, count, version, configs.data, configs.rows, configs.width,
                       fbConfigs.data, fbConfigs.rows, fbConfigs.width / 2);
    free(configs.data);
    free(fbConfigs.data);
}

} // namespace

// ---- GL capability probe ----

namespace {

// What the proxy tells a display its GLX clients may use: the display
// answers GL_EXTENSIONS with the part of its own list that this names.
constexpr char proxyGlExtensions[] =
    "GL_ARB_depth_texture GL_ARB_fragment_program GL_ARB_imaging GL_ARB_multisample "
    "GL_ARB_multitexture GL_ARB_point_parameters GL_ARB_shadow GL_ARB_shader_objects "
    "GL_ARB_texture_border_clamp GL_ARB_texture_cube_map GL_ARB_texture_env_add "
    "GL_ARB_texture_env_combine GL_ARB_texture_env_dot3 GL_ARB_texture_mirrored_repeat "
    "GL_ARB_texture_non_power_of_two GL_ARB_texture_rectangle GL_ARB_transpose_matrix "
    "GL_ARB_vertex_program GL_ARB_window_pos GL_EXT_abgr GL_EXT_bgra GL_EXT_blend_color "
    "GL_EXT_blend_func_separate GL_EXT_blend_minmax GL_EXT_blend_subtract "
    "GL_EXT_draw_range_elements GL_EXT_fog_coord GL_EXT_framebuffer_object "
    "GL_EXT_multi_draw_arrays GL_EXT_packed_pixels GL_EXT_polygon_offset "
    "GL_EXT_rescale_normal GL_EXT_secondary_color GL_EXT_separate_specular_color "
    "GL_EXT_stencil_wrap GL_EXT_texture GL_EXT_texture3D GL_EXT_texture_cube_map "
    "GL_EXT_texture_edge_clamp GL_EXT_texture_env_add GL_EXT_texture_env_combine "
    "GL_EXT_texture_lod_bias GL_EXT_texture_object GL_EXT_vertex_array "
    "GL_NV_texture_rectangle GL_SGIS_generate_mipmap GL_SGIS_texture_edge_clamp "
    "GL_SGIS_texture_lod";

constexpr uint32_t glVersionName = 0x1F02, glExtensionsName = 0x1F03, glVendorName = 0x1F00,
                   glRendererName = 0x1F01, glShadingLanguageName = 0x8B8C;
constexpr uint32_t glMaxViewportDims = 0x0D3A, glMaxClipPlanes = 0x0D32, glMaxLights = 0x0D31,
                   glMaxTextureSize = 0x0D33, glMaxTextureUnits = 0x84E2, glMaxDrawBuffers = 0x8824,
                   glMaxColorAttachments = 0x8CDF;
constexpr uint8_t singleGetIntegerv = 117, singleGetString = 129;

// One reply of the probe: its 32 bytes and the data behind them.
struct ProbeReply {
    uint8_t header[32];
    uint32_t *data;
    uint32_t words;
};

// Waits for the reply of the request just queued and reads its data; false
// without a reply. Called with the display locked.
bool takeReply(Display *dpy, ProbeReply *reply)
{
    *reply = ProbeReply{};
    if (!_XReply(dpy, reinterpret_cast<xReply *>(reply->header), 0, False))
        return false;
    reply->words = reinterpret_cast<xGenericReply *>(reply->header)->length;
    reply->data = readReplyData(dpy, reply->words);
    if (!reply->data)
        reply->words = 0;
    return true;
}

// The whole reply as one run of bytes for the parsers.
const char *probeString(const ProbeReply &reply, char *out, size_t outSize)
{
    uint8_t buffer[32 + 4 * 2048];
    size_t bytes = 4 * size_t(reply.words);
    if (bytes > sizeof buffer - 32)
        bytes = sizeof buffer - 32;
    memcpy(buffer, reply.header, 32);
    if (bytes)
        memcpy(buffer + 32, reply.data, bytes);
    glxProbeReplyString(buffer, 32 + bytes, out, outSize);
    return out;
}

void freeReply(ProbeReply *reply)
{
    free(reply->data);
    reply->data = NULL;
}

// A GLX single request of one 32-bit argument on the tag; its reply.
bool single(Display *dpy, int major, uint8_t opcode, uint32_t tag, uint32_t argument,
            ProbeReply *reply)
{
    LockDisplay(dpy);
    // glxproto.h names no opcode for single requests, which GetReqExtra needs.
    auto *req = static_cast<xGLXSingleReq *>(_XGetRequest(dpy, CARD8(major), sz_xGLXSingleReq + 4));
    req->reqType = CARD8(major);
    req->glxCode = opcode;
    req->contextTag = tag;
    uint32_t *word = reinterpret_cast<uint32_t *>(req + 1);
    *word = argument;
    bool ok = takeReply(dpy, reply);
    UnlockDisplay(dpy);
    SyncHandle();
    return ok;
}

bool getString(Display *dpy, int major, uint32_t tag, uint32_t name, char *out, size_t size)
{
    ProbeReply reply;
    if (!single(dpy, major, singleGetString, tag, name, &reply))
        return false;
    probeString(reply, out, size);
    freeReply(&reply);
    return true;
}

// Up to count integers of GetIntegerv; the number the reply held, -1
// without a reply.
int getIntegers(Display *dpy, int major, uint32_t tag, uint32_t name, int32_t *out, uint32_t count)
{
    ProbeReply reply;
    if (!single(dpy, major, singleGetIntegerv, tag, name, &reply))
        return -1;
    uint8_t buffer[32 + 16];
    size_t bytes = 4 * size_t(reply.words) < 16 ? 4 * size_t(reply.words) : 16;
    memcpy(buffer, reply.header, 32);
    if (bytes)
        memcpy(buffer + 32, reply.data, bytes);
    freeReply(&reply);
    return int(glxProbeReplyIntegers(buffer, 32 + bytes, out, count));
}

void clientInfo(Display *dpy, int major)
{
    xGLXClientInfoReq *req;
    uint32_t size = sizeof proxyGlExtensions;
    LockDisplay(dpy);
    GetReq(GLXClientInfo, req);
    req->reqType = CARD8(major);
    req->glxCode = X_GLXClientInfo;
    req->major = 1;
    req->minor = 4;
    req->numbytes = size;
    req->length = CARD16(req->length + ((size + 3) >> 2));
    Data(dpy, proxyGlExtensions, long(size));
    UnlockDisplay(dpy);
    SyncHandle();
}

// GLX_EXTENSIONS by QueryServerString, else QueryExtensionsString.
void glxExtensions(Display *dpy, int major, int screen, GlFeatures *features)
{
    ProbeReply reply;
    char *list = features->glxExtensionList;
    LockDisplay(dpy);
    xGLXQueryServerStringReq *req;
    GetReq(GLXQueryServerString, req);
    req->reqType = CARD8(major);
    req->glxCode = X_GLXQueryServerString;
    req->screen = CARD32(screen);
    req->name = 3;
    if (takeReply(dpy, &reply)) {
        probeString(reply, list, glfeatGlxExtensionsSize);
        freeReply(&reply);
    }
    if (!*list) {
        xGLXQueryExtensionsStringReq *ext;
        GetReq(GLXQueryExtensionsString, ext);
        ext->reqType = CARD8(major);
        ext->glxCode = X_GLXQueryExtensionsString;
        ext->screen = CARD32(screen);
        if (takeReply(dpy, &reply)) {
            probeString(reply, list, glfeatGlxExtensionsSize);
            freeReply(&reply);
        }
    }
    UnlockDisplay(dpy);
    SyncHandle();
}

// MakeCurrent's context tag; 0 without a reply (a release answers 0 too,
// so the caller asks ok).
uint32_t makeCurrent(Display *dpy, int major, uint32_t drawable, uint32_t context, uint32_t oldTag,
                     bool *ok)
{
    xGLXMakeCurrentReq *req;
    xGLXMakeCurrentReply rep;
    LockDisplay(dpy);
    GetReq(GLXMakeCurrent, req);
    req->reqType = CARD8(major);
    req->glxCode = X_GLXMakeCurrent;
    req->drawable = drawable;
    req->context = context;
    req->oldContextTag = oldTag;
    *ok = _XReply(dpy, reinterpret_cast<xReply *>(&rep), 0, False);
    UnlockDisplay(dpy);
    SyncHandle();
    return *ok ? rep.contextTag : 0;
}

void contextRequest(Display *dpy, int major, uint8_t minor, uint32_t context,
                    const VisualRecord *visual, int screen)
{
    LockDisplay(dpy);
    if (minor == X_GLXCreateContext) {
        xGLXCreateContextReq *req;
        GetReq(GLXCreateContext, req);
        req->reqType = CARD8(major);
        req->glxCode = X_GLXCreateContext;
        req->context = context;
        req->visual = visual->visualId;
        req->screen = CARD32(screen);
        req->shareList = 0;
        req->isDirect = 0;
    } else {
        xGLXDestroyContextReq *req;
        GetReq(GLXDestroyContext, req);
        req->reqType = CARD8(major);
        req->glxCode = X_GLXDestroyContext;
        req->context = context;
    }
    UnlockDisplay(dpy);
    SyncHandle();
}

// The GL queries on the probe's tag; false when one that must answer did not.
bool queryGl(Display *dpy, int major, uint32_t tag, GlFeatures *f)
{
    // A reply of fewer values leaves the defaults.
    int32_t values[2] = {f->maxViewportWidth, f->maxViewportHeight};
    if (!getString(dpy, major, tag, glVersionName, f->version, sizeof f->version) ||
        !getString(dpy, major, tag, glExtensionsName, f->glExtensionList,
                   sizeof f->glExtensionList))
        return false;
    if (getIntegers(dpy, major, tag, glMaxViewportDims, values, 2) < 0)
        return false;
    f->maxViewportWidth = values[0];
    f->maxViewportHeight = values[1];
    if (getIntegers(dpy, major, tag, glMaxClipPlanes, &f->clipPlanes, 1) < 0 ||
        getIntegers(dpy, major, tag, glMaxLights, &f->lights, 1) < 0 ||
        getIntegers(dpy, major, tag, glMaxTextureSize, &f->maxTextureWidth, 1) < 0)
        return false;
    f->maxTextureHeight = f->maxTextureWidth;
    if (getIntegers(dpy, major, tag, glMaxTextureUnits, values, 1) > 0 && values[0] <= 127)
        f->textureUnits = values[0];
    if (!getString(dpy, major, tag, glVendorName, f->vendor, sizeof f->vendor) ||
        !getString(dpy, major, tag, glRendererName, f->renderer, sizeof f->renderer))
        return false;
    if (atof(f->version) < 2)
        return true;
    if (getIntegers(dpy, major, tag, glMaxDrawBuffers, &f->drawBuffers, 1) < 0)
        logProblem("UNE", __FILE__, __LINE__);
    if (getIntegers(dpy, major, tag, glMaxColorAttachments, &f->colorAttachments, 1) < 0)
        logProblem("UNE", __FILE__, __LINE__);
    return getString(dpy, major, tag, glShadingLanguageName, f->shadingLanguageVersion,
                     sizeof f->shadingLanguageVersion);
}

// The probe context, colormap and window of the visual; the GL queries
// through them; all three destroyed again, also when the probe fails.
int probeContext(Display *dpy, int major, int screen, const VisualRecord *visual,
                 GlFeatures *features)
{
    Window root = RootWindow(dpy, screen);
    uint32_t context = uint32_t(XAllocID(dpy));
    contextRequest(dpy, major, X_GLXCreateContext, context, visual, screen);
    Colormap colormap =
        XCreateColormap(dpy, root, visStaticVisualById(visual->visualId), AllocNone);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.colormap = colormap;
    Window window =
        XCreateWindow(dpy, root, 0, 0, 1, 1, 0, visual->depth, InputOutput,
                      visStaticVisualById(visual->visualId),
                      CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWColormap, &attributes);
    bool ok = false;
    uint32_t tag = makeCurrent(dpy, major, uint32_t(window), context, 0, &ok);
    int result = ok && queryGl(dpy, major, tag, features) ? 1 : 0;
    if (ok)
        makeCurrent(dpy, major, 0, 0, tag, &ok);
    result = result && ok;
    contextRequest(dpy, major, X_GLXDestroyContext, context, visual, screen);
    XDestroyWindow(dpy, window);
    XFreeColormap(dpy, colormap);
    XFlush(dpy);
    return result;
}

} // namespace

int visQueryGlx(Display *dpy, int screen, GlFeatures *features)
{
    glfeatSetDefaults(features);
    XExtCodes *codes = xmiscFindExtension(dpy, "GLX");
    if (!codes)
        return 0;
    int major = codes->major_opcode;
    uint16_t version = glxQueryVersion(dpy, major);
    if (!version)
        return 0;
    features->glxVersion = version;
    if (version < unitVersionCode(1, 1))
        return 1;
    clientInfo(dpy, major);
    glxExtensions(dpy, major, screen, features);
    VisualRecord *visuals = NULL;
    uint32_t count = 0;
    if (const char *message = visQueryScreen(dpy, screen, &visuals, &count)) {
        logProblem(message, __FILE__, __LINE__);
        return 1;
    }
    const VisualRecord *last = NULL;
    for (uint32_t i = 0; i < count; i++)
        if (visuals[i].glxVersion)
            last = &visuals[i];
    int result = last ? probeContext(dpy, major, screen, last, features) : 1;
    visFreeList(visuals, count);
    glfeatDeriveTextureLevels(features);
    return result;
}

// ---- Discovery ----

namespace {

void takeXlibVisual(VisualRecord *v, const XVisualInfo &info, VisualID defaultVisual)
{
    *v = VisualRecord{};
    v->visualId = uint32_t(info.visualid);
    v->depth = uint8_t(info.depth);
    v->visualClass = uint8_t(info.c_class);
    v->colormapSize = uint16_t(info.colormap_size);
    v->bitsPerRgb = uint8_t(info.bits_per_rgb);
    v->screen = uint8_t(info.screen);
    visSetChannelMasks(v, uint32_t(info.red_mask), uint32_t(info.green_mask),
                       uint32_t(info.blue_mask));
    v->isDefault = info.visualid == defaultVisual;
    v->mbufMonoBuffers = -1;
    v->mbufStereoBuffers = -1;
}

// The root property's items, each widened to 32 bits; NULL when it is
// absent or empty (and after a logged problem).
uint32_t *rootPropertyItems(Display *display, Window root, const char *name, uint32_t *count,
                            int *format)
{
    *count = 0;
    Atom atom = XInternAtom(display, name, True);
    unsigned char *data = NULL;
    unsigned long n = 0;
    uint32_t type = None;
    if (atom == None ||
        dispGetProperty(display, uint32_t(root), uint32_t(atom), &data, &n, &type, format) != NULL)
        return NULL;
    uint32_t *items = NULL;
    if (type != None && n > 0 && n <= UINT32_MAX) {
        items = static_cast<uint32_t *>(memAlloc(n * 4));
        if (!items)
            logOutOfMemory(__FILE__, __LINE__);
        for (unsigned long i = 0; items && i < n; i++)
            items[i] = *format == 8    ? data[i]
                       : *format == 16 ? reinterpret_cast<unsigned short *>(data)[i]
                                       : uint32_t(reinterpret_cast<unsigned long *>(data)[i]);
        *count = items ? uint32_t(n) : 0;
    }
    XFree(data);
    return items;
}

void readRootProperties(Display *display, Window root, VisualRecord *visuals, uint32_t count)
{
    uint32_t n;
    int format = 0;
    uint32_t *items = rootPropertyItems(display, root, "SERVER_OVERLAY_VISUALS", &n, &format);
    visParseOverlay(visuals, count, items, n, format);
    free(items);
    items = rootPropertyItems(display, root, "XDCCC_LINEAR_RGB_MATRICES", &n, &format);
    for (uint32_t i = 0; items && n == 18 && format == 32 && i < count; i++) {
        memcpy(visuals[i].colorMatrices, items, sizeof visuals[i].colorMatrices);
        visuals[i].colorMatricesPresent = 1;
    }
    free(items);
    items = rootPropertyItems(display, root, "XDCCC_LINEAR_RGB_CORRECTION", &n, &format);
    visParseCorrection(visuals, count, items, n, format);
    free(items);
}

void queryDoubleBuffer(Display *display, Window root, VisualRecord *visuals, uint32_t count)
{
    int major, minor, screens = 1;
    Drawable drawable = root;
    if (!dispQueryDbe(display, &major, &minor))
        return;
    XdbeScreenVisualInfo *info = XdbeGetVisualInfo(display, &drawable, &screens);
    if (!info)
        return;
    for (int i = 0; i < info->count; i++) {
        VisualRecord *v = visFindById(visuals, count, uint32_t(info->visinfo[i].visual));
        if (v) {
            v->doubleBuffer = 1;
            v->doubleBufferLevel = uint8_t(info->visinfo[i].perflevel);
        }
    }
    XdbeFreeVisualInfo(info);
}

void queryMultiBuffering(Display *display, Window root, VisualRecord *visuals, uint32_t count)
{
    int monoCount = 0, stereoCount = 0;
    XmbufBufferInfo *mono = NULL, *stereo = NULL;
    if (!xmiscFindExtension(display, "Multi-Buffering") ||
        !XmbufGetScreenInfo(display, root, &monoCount, &mono, &stereoCount, &stereo))
        return;
    for (int i = 0; mono && i < monoCount; i++) {
        VisualRecord *v = visFindById(visuals, count, uint32_t(mono[i].visualid));
        if (v)
            v->mbufMonoBuffers = mono[i].max_buffers;
    }
    for (int i = 0; stereo && i < stereoCount; i++) {
        VisualRecord *v = visFindById(visuals, count, uint32_t(stereo[i].visualid));
        if (v)
            v->mbufStereoBuffers = stereo[i].max_buffers;
    }
    if (mono)
        XFree(mono);
    if (stereo)
        XFree(stereo);
}

void bindRenderFormats(Display *display, VisualRecord *visuals, uint32_t count)
{
    int major = 0, minor = 0;
    uint32_t formatCount = 0;
    DisplayPictFormat *formats = visQueryRenderFormats(display, &major, &minor, &formatCount);
    for (uint32_t f = 0; f < formatCount; f++) {
        if (formats[f].type != 1)
            continue;
        for (const uint32_t *id = formats[f].visuals; *id; id++) {
            VisualRecord *v = visFindById(visuals, count, *id);
            if (v) {
                v->renderFormat = formats[f].id;
                v->renderAlphaBits = formats[f].alphaWidth;
            }
        }
    }
    visFreeRenderFormats(formats);
}

} // namespace

const char *visQueryScreen(Display *display, int screen, VisualRecord **visuals, uint32_t *count)
{
    *visuals = NULL;
    *count = 0;
    XVisualInfo wanted{};
    wanted.screen = screen;
    int n = 0;
    XVisualInfo *infos = XGetVisualInfo(display, VisualScreenMask, &wanted, &n);
    if (!infos || n <= 0) {
        if (infos)
            XFree(infos);
        return msgFormat("No visuals found at %s, screen %d", xmiscShortDisplayName(display),
                         screen);
    }
    auto *list = static_cast<VisualRecord *>(memCalloc(size_t(n), sizeof(VisualRecord)));
    if (!list) {
        XFree(infos);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    VisualID defaultVisual = XVisualIDFromVisual(DefaultVisual(display, screen));
    for (int i = 0; i < n; i++)
        takeXlibVisual(&list[i], infos[i], defaultVisual);
    XFree(infos);
    Window root = RootWindow(display, screen);
    readRootProperties(display, root, list, uint32_t(n));
    queryDoubleBuffer(display, root, list, uint32_t(n));
    queryMultiBuffering(display, root, list, uint32_t(n));
    queryGlx(display, screen, list, uint32_t(n));
    bindRenderFormats(display, list, uint32_t(n));
    *visuals = list;
    *count = uint32_t(n);
    return NULL;
}

// ---- Root-window properties ----

namespace {

// Deletes the property when its atom exists (else no window can have it).
void deleteProperty(Display *display, uint32_t window, const char *name, bool logged)
{
    Atom atom = XInternAtom(display, name, True);
    if (atom == None)
        return;
    if (logged)
        logStep("Removing %s property ...", name);
    XDeleteProperty(display, window, atom);
}

const char *brokenConnection(Display *display)
{
    return msgFormat("Broken connection to display %s (%u requests, %u processed, %s:%d) - "
                     "Maybe the X server has been stopped or is unavailable",
                     xmiscShortDisplayName(display), unsigned(NextRequest(display) - 1),
                     unsigned(LastKnownRequestProcessed(display)), __FILE__, __LINE__);
}

// The overlay format the list writes (16 or 32) and its entry count; 0 when
// none. Records of one list share the format of the property they came from.
int overlayFormatOf(const VisualRecord *visuals, uint32_t count, uint32_t *entries)
{
    int format = 0;
    *entries = 0;
    for (uint32_t i = 0; i < count; i++) {
        int f = visuals[i].overlayFormat;
        if (f == 0)
            continue;
        if ((f != 16 && f != 32) || (format && f != format)) {
            logProblem("UNE", __FILE__, __LINE__);
            continue;
        }
        format = f;
        (*entries)++;
    }
    return format;
}

const char *writeOverlay(Display *display, uint32_t window, const VisualRecord *visuals,
                         uint32_t count)
{
    uint32_t entries;
    int format = overlayFormatOf(visuals, count, &entries);
    if (!format) {
        deleteProperty(display, window, "SERVER_OVERLAY_VISUALS", true);
        return NULL;
    }
    Atom atom = XInternAtom(display, "SERVER_OVERLAY_VISUALS", False);
    if (atom == None)
        return brokenConnection(display);
    size_t itemSize = format == 32 ? sizeof(long) : sizeof(short);
    auto *data = static_cast<unsigned char *>(memAlloc(size_t(entries) * 4 * itemSize));
    if (!data)
        return msgOutOfMemory(__FILE__, __LINE__);
    size_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        const VisualRecord &v = visuals[i];
        if (v.overlayFormat != format)
            continue;
        const uint32_t items[4] = {v.visualId, v.transparentType, v.transparentValue,
                                   uint32_t(int32_t(v.overlayLayer))};
        for (uint32_t item : items) {
            if (format == 32)
                reinterpret_cast<long *>(data)[n++] = long(item);
            else
                reinterpret_cast<short *>(data)[n++] = short(item);
        }
    }
    XChangeProperty(display, window, atom, atom, format, PropModeReplace, data, int(n));
    free(data);
    return NULL;
}

void writeMatrices(Display *display, uint32_t window, const VisualRecord *visuals, uint32_t count)
{
    const VisualRecord *last = NULL;
    for (uint32_t i = 0; i < count; i++)
        if (visuals[i].colorMatricesPresent)
            last = &visuals[i];
    if (!last) {
        deleteProperty(display, window, "XDCCC_LINEAR_RGB_MATRICES", false);
        return;
    }
    long items[18];
    for (int i = 0; i < 18; i++)
        items[i] = long(last->colorMatrices[i]);
    Atom atom = XInternAtom(display, "XDCCC_LINEAR_RGB_MATRICES", False);
    if (atom != None)
        XChangeProperty(display, window, atom, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(items), 18);
}

uint16_t intensityItem(double intensity)
{
    double scaled = intensity * 65535 + 0.5;
    return scaled <= 0 ? 0 : scaled >= 65535 ? 65535 : uint16_t(scaled);
}

// The record's entry in format 16; NULL with *size 0 when the record is not
// written, NULL with *size set when memory ran out.
short *correctionEntry(const VisualRecord &v, size_t *size)
{
    const CorrectionTable *tables[3] = {&v.redCorrection, &v.greenCorrection, &v.blueCorrection};
    int tableCount = v.correctionTableCount;
    size_t n = 4;
    for (int t = 0; t < tableCount; t++) {
        if (tables[t]->count - 1 > 0xFFFF) { // beyond what format 16 can count
            *size = 0;
            return NULL;
        }
        n += 1 + size_t(tables[t]->count) * (v.correctionType == 0 ? 2 : 1);
    }
    *size = n;
    auto *items = static_cast<short *>(memAlloc(n * sizeof(short)));
    if (!items)
        return NULL;
    size_t i = 0;
    items[i++] = short(v.visualId >> 16);
    items[i++] = short(v.visualId);
    items[i++] = short(v.correctionType);
    items[i++] = short(tableCount);
    for (int t = 0; t < tableCount; t++) {
        items[i++] = short(tables[t]->count - 1);
        for (uint32_t e = 0; e < tables[t]->count; e++) {
            if (v.correctionType == 0)
                items[i++] = short(tables[t]->entries[e].value);
            items[i++] = short(intensityItem(tables[t]->entries[e].intensity));
        }
    }
    return items;
}

// 1: write the record's entry, 0: skip it, -1: stop writing the property.
int correctionWritable(const VisualRecord &v)
{
    if (v.correctionType > 1 || (v.correctionTableCount != 1 && v.correctionTableCount != 3))
        return 0;
    if (v.correctionTableCount == 1)
        return v.redCorrection.count >= 2 ? 1 : 0;
    bool full =
        v.redCorrection.count >= 2 && v.greenCorrection.count >= 2 && v.blueCorrection.count >= 2;
    return full ? 1 : -1;
}

void writeCorrection(Display *display, uint32_t window, const VisualRecord *visuals, uint32_t count)
{
    bool anyTables = false;
    int mode = PropModeReplace;
    Atom atom = None;
    for (uint32_t i = 0; i < count; i++) {
        const VisualRecord &v = visuals[i];
        if (!v.redCorrection.entries)
            continue;
        anyTables = true;
        int writable = correctionWritable(v);
        if (writable < 0)
            break;
        size_t size = 0;
        short *items = writable ? correctionEntry(v, &size) : NULL;
        if (!items && size) {
            logOutOfMemory(__FILE__, __LINE__);
            break;
        }
        if (!items)
            continue;
        if (atom == None)
            atom = XInternAtom(display, "XDCCC_LINEAR_RGB_CORRECTION", False);
        if (atom != None)
            XChangeProperty(display, window, atom, XA_INTEGER, 16, mode,
                            reinterpret_cast<unsigned char *>(items), int(size));
        mode = PropModeAppend;
        free(items);
    }
    if (!anyTables)
        deleteProperty(display, window, "XDCCC_LINEAR_RGB_CORRECTION", false);
}

} // namespace

const char *visSetRootProperties(Display *display, uint32_t window, const VisualRecord *visuals,
                                 uint32_t count)
{
    const char *failure = writeOverlay(display, window, visuals, count);
    if (failure)
        return failure;
    writeMatrices(display, window, visuals, count);
    writeCorrection(display, window, visuals, count);
    return NULL;
}

void visDeleteStandardColormaps(Display *display, int screen)
{
    // RGB_DEFAULT_MAP, RGB_BEST_MAP, RGB_RED_MAP, RGB_GREEN_MAP,
    // RGB_BLUE_MAP, RGB_GRAY_MAP, RGB_COLOR_MAP
    static const Atom maps[] = {27, 25, 30, 29, 26, 28, 24};
    Window root = RootWindow(display, screen);
    XGrabServer(display);
    for (Atom map : maps)
        XDeleteProperty(display, root, map);
    XUngrabServer(display);
    XFlush(display);
}
