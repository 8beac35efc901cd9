// Proxy/screens/xvisual.cpp - VisualRecords: look-ups, copies and release,
// Xlib structures, texts, GLX attributes and configuration lists. Discovery
// on a real screen is in xvisualquery.cpp, the root-window properties that
// describe overlay visuals and colour correction in xvisualproperties.cpp.
#include "Proxy/screens/xvisual.h"

#include <X11/Xlibint.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Proxy/screens/xscreen.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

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
