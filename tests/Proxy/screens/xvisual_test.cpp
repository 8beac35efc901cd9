// Tests of VisualRecords: the decoding of what a real server reports (the
// correction and overlay properties, GLX configs, RENDER formats) on small
// fixtures, the GLX lists and texts the proxy makes of them, and discovery
// and the root properties against Xvfb.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/screens/xvisual.h"
#include "Proxy/screens/visualfixtures.h"
#include "Proxy/xvfbsuite.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
#include <xcb/glx.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/logging.h"
#include "support/logcapture.h"
#include "support/xvfb.h"

namespace {

// ---- Fixtures ----

VisualRecord realVisual(uint32_t id, uint8_t visualClass, uint8_t depth) {
    VisualRecord v = plainVisual(id, visualClass, depth);
    if (visualClass >= TrueColor)
        visSetChannelMasks(&v, 0xFF0000, 0xFF00, 0xFF);
    return v;
}

// Three visuals, freed with their tables when the list goes.
struct VisualList {
    std::vector<VisualRecord> records{realVisual(0x21, TrueColor, 24),
                                      realVisual(0x22, DirectColor, 24),
                                      realVisual(0x10023, PseudoColor, 8)};
    ~VisualList() {
        for (VisualRecord &v : records)
            visClear(&v);
    }
    VisualRecord &operator[](size_t i) { return records[i]; }
    VisualRecord *data() { return records.data(); }
    uint32_t size() const { return uint32_t(records.size()); }
};

// "value:intensity" of every entry, tables separated by " | "; "-" without.
std::string tablesText(const VisualRecord &v) {
    if (!v.redCorrection.entries)
        return "-";
    std::string text;
    const CorrectionTable *tables[3] = {&v.redCorrection, &v.greenCorrection, &v.blueCorrection};
    for (int t = 0; t < 3; t++) {
        if (t)
            text += tables[t]->entries == v.redCorrection.entries ? " | red" : " |";
        if (t && tables[t]->entries == v.redCorrection.entries)
            continue;
        for (uint32_t e = 0; e < tables[t]->count; e++) {
            char item[40];
            snprintf(item, sizeof item, " %u:%.4f", tables[t]->entries[e].value,
                     tables[t]->entries[e].intensity);
            text += item;
        }
    }
    return std::to_string(v.correctionType) + "/" + std::to_string(v.correctionTableCount) + text;
}

// ---- XDCCC_LINEAR_RGB_CORRECTION ----

TEST(CorrectionParse, EntriesGoToTheirVisualsAndMalformedOnesEndTheParse)
{
    struct Case {
        const char *name;
        int format;
        std::vector<uint32_t> items;
        const char *expected[3];  // tablesText of 0x21, 0x22, 0x10023
    };
    const Case cases[] = {
        {"format 32, one pair table for all channels", 32,
         {0x22, 0, 1, 1, 0, 0, 0xFFFF, 0xFFFFFFFF},
         {"-", "0/1 0:0.0000 65535:1.0000 | red | red", "-"}},
        {"format 8, three intensity tables; values step evenly", 8,
         {0, 0, 0, 0x21, 1, 3, 2, 0, 51, 255, 1, 0, 255, 1, 255, 0},
         {"1/3 0:0.0000 32767:0.2000 65535:1.0000 | 0:0.0000 65535:1.0000 | 0:1.0000 65535:0.0000",
          "-", "-"}},
        {"format 8 values are scaled to 16 bits", 8,
         {0, 0, 0, 0x21, 0, 1, 1, 0, 0, 255, 255},
         {"0/1 0:0.0000 65535:1.0000 | red | red", "-", "-"}},
        {"format 16 ids come in two halves", 16,
         {1, 0x23, 0, 1, 1, 5, 0, 7, 65535},
         {"-", "-", "0/1 5:0.0000 7:1.0000 | red | red"}},
        {"id 0 serves only visuals without a table", 32,
         {0x22, 1, 1, 1, 0, 1, 0, 1, 1, 1, 0xFFFFFFFF, 0},
         {"1/1 0:1.0000 65535:0.0000 | red | red", "1/1 0:0.0000 65535:0.0000 | red | red",
          "1/1 0:1.0000 65535:0.0000 | red | red"}},
        {"an entry for no visual is skipped", 32,
         {0x99, 1, 1, 1, 0, 1, 0x21, 1, 1, 1, 7, 9},
         {"1/1 0:0.0000 65535:0.0000 | red | red", "-", "-"}},
        {"a table running past the end ends the parse", 32,
         {0x21, 1, 1, 1, 0, 0, 0x22, 1, 1, 4, 0, 0, 0},
         {"1/1 0:0.0000 65535:0.0000 | red | red", "-", "-"}},
        {"a huge declared table ends the parse", 32,
         {0x22, 0, 1, 0xFFFFFFFF, 0, 0, 0, 0},
         {"-", "-", "-"}},
        {"a short blue table leaves the visual without tables", 32,
         {0x22, 1, 3, 1, 0, 1, 1, 0, 1, 2, 0, 1},
         {"-", "-", "-"}},
        {"an unknown type ends the parse", 32,
         {0x21, 1, 1, 1, 0, 0, 0x22, 2, 1, 1, 0, 0, 0x10023, 1, 1, 1, 0, 0},
         {"1/1 0:0.0000 65535:0.0000 | red | red", "-", "-"}},
        {"one-entry intensity tables give value 0", 32,
         {0x21, 1, 3, 0, 0xFFFFFFFF, 0, 0, 0, 0},
         {"1/3 0:1.0000 | 0:0.0000 | 0:0.0000", "-", "-"}},
        // The smallest entry of each format: its id, type, count and two
        // intensities, nothing more.
        {"format 8, exactly the smallest entry", 8,
         {0, 0, 0, 0x21, 1, 1, 1, 0, 255},
         {"1/1 0:0.0000 65535:1.0000 | red | red", "-", "-"}},
        {"format 16, exactly the smallest entry", 16,
         {0, 0x21, 1, 1, 1, 0, 65535},
         {"1/1 0:0.0000 65535:1.0000 | red | red", "-", "-"}},
        {"format 32, exactly the smallest entry", 32,
         {0x21, 1, 1, 1, 0, 0xFFFFFFFF},
         {"1/1 0:0.0000 65535:1.0000 | red | red", "-", "-"}},
        {"fewer items than the smallest entry are ignored", 16,
         {0, 0x21, 1, 1, 1, 0},
         {"-", "-", "-"}},
        {"format 24 is no format", 24,
         {0x21, 1, 1, 1, 0, 0},
         {"-", "-", "-"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VisualList visuals;
        visParseCorrection(visuals.data(), visuals.size(), c.items.data(),
                           uint32_t(c.items.size()), c.format);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(tablesText(visuals[i]), c.expected[i]) << "visual " << i;
    }
}

// A later entry for a visual replaces its tables; the old ones are freed
// (the sanitizer build would see a leak).
TEST(CorrectionParse, ALaterEntryReplacesTheTables)
{
    VisualList visuals;
    const uint32_t items[] = {0x21, 1, 1, 1, 0, 0, 0x21, 1, 3, 1, 1, 2, 1, 3, 4, 1, 5, 6};
    visParseCorrection(visuals.data(), visuals.size(), items, sizeof items / 4, 32);
    EXPECT_EQ(visuals[0].correctionTableCount, 3);
    EXPECT_NE(visuals[0].greenCorrection.entries, visuals[0].redCorrection.entries);
    EXPECT_DOUBLE_EQ(visuals[0].blueCorrection.entries[1].intensity, 6 / 4294967295.0);
}

// ---- SERVER_OVERLAY_VISUALS ----

TEST(OverlayParse, CompleteEntriesOfFormat16Or32)
{
    struct Case {
        const char *name;
        int format;
        std::vector<uint32_t> items;
        uint8_t overlayFormat[3];
        int16_t layer[3];
    };
    const Case cases[] = {
        {"format 32", 32, {0x22, 1, 5, 1, 0x10023, 2, 3, 0xFFFFFFFF}, {0, 32, 32}, {0, 1, -1}},
        {"format 16 matches the low 16 bits", 16, {0x23, 1, 5, 2}, {0, 0, 16}, {0, 0, 2}},
        {"format 8 contributes nothing", 8, {0x21, 1, 5, 1}, {0, 0, 0}, {0, 0, 0}},
        {"an incomplete last entry is ignored", 32, {0x21, 1, 5, 1, 0x22, 1, 5}, {32, 0, 0},
         {1, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VisualList visuals;
        visParseOverlay(visuals.data(), visuals.size(), c.items.data(), uint32_t(c.items.size()),
                        c.format);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(visuals[i].overlayFormat, c.overlayFormat[i]) << "visual " << i;
            EXPECT_EQ(visuals[i].overlayLayer, c.layer[i]) << "visual " << i;
        }
    }
    VisualList visuals;
    const uint32_t items[] = {0x22, 2, 0xABCD, 3};
    visParseOverlay(visuals.data(), visuals.size(), items, 4, 32);
    EXPECT_EQ(visuals[1].transparentType, 2);
    EXPECT_EQ(visuals[1].transparentValue, 0xABCDu);
}

// ---- GLX configurations ----

// A GetVisualConfigs row: 18 values and the pairs.
std::vector<uint32_t> visualConfig(uint32_t id, uint32_t alpha, uint32_t doubleBuffer,
                                   uint32_t depth, uint32_t stencil, uint32_t caveat) {
    return {id, TrueColor, 1, 8, 8, 8, alpha, 16, 16, 16, 0, doubleBuffer, 0, 32, depth,
            stencil, 2, 0xFFFFFFFF, 0x20, caveat, 100001, 4};
}

// A GetFBConfigs row of 8 pairs.
std::vector<uint32_t> fbConfig(uint32_t fbId, uint32_t visualId, uint32_t depth,
                               uint32_t drawable) {
    return {0x8013, fbId, 0x800B, visualId, 0x22, 0x8002, 11, 8, 5, 1, 13, 8, 12, depth,
            0x8010, drawable};
}

template <typename... Rows>
std::vector<uint32_t> rows(const Rows &...parts) {
    std::vector<uint32_t> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

TEST(GlxReplies, FirstVisualConfigAndLastMatchingFbConfigWin)
{
    LogCapture log("xvisual-test", {&logXhintChannel});
    VisualList visuals;
    std::vector<uint32_t> configs =
        rows(visualConfig(0x21, 8, 1, 24, 8, 0x8000), visualConfig(0x21, 0, 0, 16, 0, 0),
             visualConfig(0x99, 0, 0, 0, 0, 0));
    std::vector<uint32_t> fbConfigs =
        rows(fbConfig(0x101, 0x21, 24, 7), fbConfig(0x102, 0x21, 24, 5),
             fbConfig(0x103, 0x21, 16, 1), fbConfig(0x104, 0x22, 24, 1));
    visApplyGlxReplies(visuals.data(), visuals.size(), 68, configs.data(), 3, 22,
                       fbConfigs.data(), 4, 8);
    const VisualRecord &v = visuals[0];
    EXPECT_EQ(v.glxVersion, 68);
    EXPECT_EQ(v.glAlphaSize, 8);  // the first config of 0x21
    EXPECT_EQ(v.glDepthSize, 24);
    EXPECT_EQ(v.glAccumRedSize, 16);
    EXPECT_EQ(v.glBufferSize, 32);
    EXPECT_EQ(v.glAuxBuffers, 2u);
    EXPECT_EQ(v.glLevel, -1);
    EXPECT_EQ(v.glConfigCaveat, 0x8000u);
    EXPECT_EQ(v.glSamples, 4u);
    EXPECT_EQ(v.glRenderType, 1u);
    EXPECT_EQ(v.glXRenderable, 1u);
    EXPECT_EQ(v.glFbConfigId, 0x102u);  // the later of two matches; 0x103 differs in depth
    EXPECT_EQ(v.glDrawableType, 5u);
    EXPECT_EQ(visuals[1].glxVersion, 0);  // an FBConfig alone makes no GL visual
    EXPECT_EQ(visuals[1].glFbConfigId, 0u);
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"Unknown visual #153 in visual configs"});
}

TEST(GlxReplies, ShortRowsAndMissingFbConfigsAreHarmless)
{
    VisualList visuals;
    std::vector<uint32_t> configs = visualConfig(0x21, 8, 1, 24, 8, 0);
    visApplyGlxReplies(visuals.data(), visuals.size(), 66, configs.data(), 1, 17, NULL, 0, 0);
    EXPECT_EQ(visuals[0].glxVersion, 0);
    visApplyGlxReplies(visuals.data(), visuals.size(), 66, configs.data(), 1, 18, NULL, 0, 0);
    EXPECT_EQ(visuals[0].glxVersion, 66);
    EXPECT_EQ(visuals[0].glConfigCaveat, 0u);  // the pairs lie past the 18 items
    EXPECT_EQ(visuals[0].glDrawableType, 3u);
}

VisualRecord glVisual() {
    VisualRecord v = realVisual(0x21, DirectColor, 24);
    const uint32_t config[] = {0x21, DirectColor, 1, 8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 24, 16, 8, 2,
                               0xFFFFFFFE, 0x20, 0x8001, 100000, 1, 100001, 4};
    visApplyGlxReplies(&v, 1, 68, config, 1, sizeof config / 4, NULL, 0, 0);
    const uint32_t attribs[] = {0x8010, 7, 0x8060, 0x8063, 0x20D1, 1, 0x20D4, 1, 0x8028, 9,
                                0x8016, 4096, 0x23, 0x8008, 0x24, 3, 0, 0, 0x8017, 99};
    visApplyGlxAttribs(attribs, attribs + sizeof attribs / 4, &v);
    return v;
}

TEST(GlxConfigs, VisualConfigForm)
{
    VisualRecord visuals[2] = {realVisual(0x20, TrueColor, 24), glVisual()};
    uint32_t configCount = 9, pairCount = 0;
    uint32_t *configs = visGlxConfigs(visuals, 2, 1, &configCount, &pairCount);
    ASSERT_NE(configs, nullptr);
    EXPECT_EQ(configCount, 1u);
    EXPECT_EQ(pairCount, 10u);
    const std::vector<uint32_t> expected = {
        0x21, DirectColor, 1, 8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 24, 16, 8, 2, 0xFFFFFFFE,
        0x20, 0x8001, 0x23, 0x8008, 0x25, 0, 0x26, 0, 0x27, 0, 0x28, 0, 0x24, 3,
        100001, 4, 100000, 1, 0, 0};
    EXPECT_EQ(std::vector<uint32_t>(configs, configs + 38), expected);
    visFreeGlxConfigs(configs);
}

TEST(GlxConfigs, FbConfigFormPresentsTheVisualIdAsFbConfigId)
{
    VisualRecord visuals[2] = {glVisual(), realVisual(0x22, TrueColor, 24)};
    uint32_t configCount = 0, pairCount = 0;
    uint32_t *configs = visGlxConfigs(visuals, 2, 0, &configCount, &pairCount);
    ASSERT_NE(configs, nullptr);
    EXPECT_EQ(configCount, 1u);
    EXPECT_EQ(pairCount, 43u);
    const std::vector<uint32_t> expected = {
        0x8013, 0x21, 0x800B, 0x21, 0x8012, 1, 4, 1, 0x8011, 1, 5, 1, 6, 0, 2, 24,
        3, 0xFFFFFFFE, 7, 2, 8, 8, 9, 7, 10, 6, 11, 5, 12, 16, 14, 4, 15, 3, 16, 2,
        17, 1, 13, 8, 0x22, 0x8003, 0x23, 0x8008, 0x24, 3, 0x25, 0, 0x26, 0, 0x27, 0,
        0x28, 0, 0x20, 0x8001, 0x8010, 7, 0x8016, 4096, 0x8017, 0, 0x8018, 0, 0x8019, 0,
        0x801A, 0, 0x8060, 0x8063, 100001, 4, 100000, 1, 0x20D0, 0, 0x20D1, 1, 0x20D2, 0,
        0x20D3, 0, 0x20D4, 1, 0x8028, 9};
    EXPECT_EQ(std::vector<uint32_t>(configs, configs + 86), expected);
    visFreeGlxConfigs(configs);
    EXPECT_EQ(visGlxConfigs(&visuals[1], 1, 0, &configCount, &pairCount), nullptr);
    EXPECT_EQ(configCount, 0u);
}

TEST(GlxConfigs, VisualTypeByClass)
{
    LogCapture log("xvisual-test", {&logProblemChannel});
    const uint32_t expected[] = {0x8007, 0x8006, 0x8005, 0x8004, 0x8002, 0x8003, 0x8002};
    for (uint8_t c = 0; c < 7; c++) {
        VisualRecord v = realVisual(1, c, 8);
        EXPECT_EQ(visGlxVisualType(&v), expected[c]) << int(c);
    }
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{"UNE"});
}

// ---- Texts and Xlib structures ----

TEST(VisualTexts, Describe)
{
    struct Case {
        const char *name;
        void (*change)(VisualRecord *);
        const char *text;
    };
    const Case cases[] = {
        {"plain TrueColor", [](VisualRecord *) {}, "TrueColor 24 bit (#33)"},
        {"precision differs from the channels",
         [](VisualRecord *v) { v->bitsPerRgb = 10; }, "TrueColor 24 bit (#33, 10 bit prec.)"},
        {"indexed visual deeper than its precision",
         [](VisualRecord *v) {
             v->visualClass = PseudoColor;
             v->depth = 12;
         },
         "PseudoColor 12 bit (#33, 8 bit prec.)"},
        {"emulated, double-buffered, both Multi-Buffering kinds",
         [](VisualRecord *v) {
             v->carrierVisualId = 0x22;
             v->doubleBuffer = 1;
             v->mbufMonoBuffers = 0;
             v->mbufStereoBuffers = 0;
         },
         "TrueColor 24 bit (#33, emulated, double-buf, mono, stereo)"},
        {"overlay with a transparent pixel",
         [](VisualRecord *v) {
             v->overlayLayer = 1;
             v->transparentType = 1;
             v->transparentValue = 255;
         },
         "TrueColor 24 bit (#33, overlay 1, transparent pixel 255)"},
        {"underlay with a transparent mask",
         [](VisualRecord *v) {
             v->overlayLayer = -1;
             v->transparentType = 2;
             v->transparentValue = 7;
         },
         "TrueColor 24 bit (#33, overlay -1, transparent mask 7)"},
        {"transparency on layer 0 is not shown",
         [](VisualRecord *v) { v->transparentType = 1; }, "TrueColor 24 bit (#33)"},
        {"GL with every word",
         [](VisualRecord *v) {
             v->glxVersion = 68;
             v->glStereo = v->glDoubleBuffer = 1;
             v->glDrawableType = 7;
             v->glLevel = 1;
             v->glSamples = 4;
             v->glAlphaSize = 8;
             v->glDepthSize = 24;
             v->glStencilSize = 8;
             v->glAuxBuffers = 2;
         },
         "TrueColor 24 bit (#33, GL color-indexed stereo double p-buffered layered multi "
         "alpha=8 Z=24 stencil=8 aux=2)"},
        {"GL RGBA without extras",
         [](VisualRecord *v) {
             v->glxVersion = 66;
             v->glRgba = 1;
             v->glDrawableType = 3;
             v->glSampleBuffers = 1;
         },
         "TrueColor 24 bit (#33, GL multi alpha=0 Z=0 stencil=0 aux=0)"},
        {"RENDER alpha and gamma",
         [](VisualRecord *v) {
             v->renderFormat = 0x25;
             v->renderAlphaBits = 8;
             v->colorMatricesPresent = 1;
         },
         "TrueColor 24 bit (#33, 8 bit alpha, gamma)"},
        {"a format without alpha shows none",
         [](VisualRecord *v) { v->renderFormat = 0x25; }, "TrueColor 24 bit (#33)"},
        {"unknown class", [](VisualRecord *v) { v->visualClass = 9; }, "Unknown class 24 bit (#33)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VisualRecord v = realVisual(0x21, TrueColor, 24);
        c.change(&v);
        EXPECT_STREQ(visDescribe(&v), c.text);
    }
    CorrectionEntry entries[2] = {};
    VisualRecord v = realVisual(0x21, StaticGray, 8);
    v.redCorrection = {entries, 2};
    EXPECT_STREQ(visDescribe(&v), "StaticGray 8 bit (#33, gamma)");
}

TEST(VisualTexts, ClassNames)
{
    const char *names[] = {"StaticGray", "GrayScale",   "StaticColor",
                           "PseudoColor", "TrueColor", "DirectColor", "Unknown class"};
    for (uint32_t c = 0; c < 7; c++)
        EXPECT_STREQ(visClassName(c), names[c]);
    EXPECT_STREQ(visClassName(0xFFFFFFFF), "Unknown class");
}

TEST(XlibVisuals, EmulatedVisualsShowTheirCarrier)
{
    VisualRecord pseudo = realVisual(0x23, PseudoColor, 8);
    pseudo.redMask = 0xE0;  // ignored for an indexed class
    Visual *xv = visToXlibVisual(&pseudo);
    EXPECT_EQ(xv->visualid, 0x23u);
    EXPECT_EQ(xv->c_class, PseudoColor);
    EXPECT_EQ(xv->red_mask, 0u);

    VisualRecord emulated = realVisual(1600, PseudoColor, 8);
    emulated.carrierVisualId = 0x22;
    emulated.carrierClass = DirectColor;
    visSetChannelMasks(&emulated, 0xFF0000, 0xFF00, 0xFF);
    xv = visToXlibVisual(&emulated);
    EXPECT_EQ(xv->visualid, 0x22u);
    EXPECT_EQ(xv->c_class, DirectColor);
    EXPECT_EQ(xv->red_mask, 0xFF0000u);
    EXPECT_EQ(xv->blue_mask, 0xFFu);

    VisualRecord direct = realVisual(0x22, DirectColor, 24);
    EXPECT_EQ(visToXlibVisual(&direct)->green_mask, 0xFF00u);
    EXPECT_EQ(visToXlibVisual(nullptr), nullptr);
    Visual *byId = visStaticVisualById(0x77);
    EXPECT_NE(byId, visToXlibVisual(&direct));
    EXPECT_EQ(byId->visualid, 0x77u);
}

// ---- Lists ----

TEST(VisualLists, CopiesOwnTheirTablesAndKeepSharing)
{
    VisualList visuals;
    const uint32_t items[] = {0x21, 0, 1, 1, 1, 2, 3, 4,                          // shared
                              0x22, 1, 3, 1, 1, 2, 1, 3, 4, 1, 5, 6};  // three tables
    visParseCorrection(visuals.data(), visuals.size(), items, sizeof items / 4, 32);
    VisualRecord *copy = visCopyList(visuals.data(), visuals.size());
    ASSERT_NE(copy, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(tablesText(copy[i]), tablesText(visuals[i])) << i;
        if (visuals[i].redCorrection.entries) {
            EXPECT_NE(copy[i].redCorrection.entries, visuals[i].redCorrection.entries);
        }
    }
    EXPECT_EQ(copy[0].greenCorrection.entries, copy[0].redCorrection.entries);
    EXPECT_NE(copy[1].blueCorrection.entries, copy[1].greenCorrection.entries);
    visFreeList(copy, visuals.size());
    visFreeList(nullptr, 3);
}

TEST(VisualLists, ConsecutiveIdsAndLookUp)
{
    VisualRecord run[3] = {realVisual(5, TrueColor, 24), realVisual(6, TrueColor, 24),
                           realVisual(7, TrueColor, 24)};
    EXPECT_EQ(visIdsConsecutive(run, 3), 1);
    EXPECT_EQ(visIdsConsecutive(run, 1), 1);
    EXPECT_EQ(visIdsConsecutive(run, 0), 0);
    run[2].visualId = 9;
    EXPECT_EQ(visIdsConsecutive(run, 3), 0);
    EXPECT_EQ(visFindById(run, 3, 9), &run[2]);
    EXPECT_EQ(visFindById(run, 3, 7), nullptr);
}

// ---- RENDER picture formats ----

struct PictReply {
    std::vector<uint8_t> bytes;
    template <typename T>
    void put(const T &value) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
    }
    void format(uint32_t id, uint8_t type, uint8_t depth, std::vector<uint16_t> direct,
                uint32_t colormap) {
        put(id);
        put(type);
        put(depth);
        put(uint16_t(0));
        for (uint16_t d : direct)
            put(d);
        put(colormap);
    }
    void screen(uint32_t depths) {
        put(depths);
        put(uint32_t(0));  // fallback
    }
    void depth(uint8_t depth, const std::vector<std::pair<uint32_t, uint32_t>> &visuals) {
        put(depth);
        put(uint8_t(0));
        put(uint16_t(visuals.size()));
        put(uint32_t(0));
        for (auto [visual, format] : visuals) {
            put(visual);
            put(format);
        }
    }
};

TEST(PictFormats, FormatsAndTheirVisuals)
{
    PictReply reply;
    reply.format(0x25, 1, 32, {16, 0xFF, 8, 0xFF, 0, 0xFF, 24, 0xFF}, 0);
    reply.format(0x26, 0, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 0x20);
    reply.screen(1);
    reply.depth(24, {{0x21, 0x25}, {0x22, 0x25}, {0x23, 0x77}});
    reply.screen(2);
    reply.depth(8, {{0x30, 0x26}});
    reply.depth(32, {{0x31, 0x25}});
    uint32_t count = 0;
    DisplayPictFormat *formats =
        visParsePictFormats(reply.bytes.data(), reply.bytes.size(), 2, 2, &count);
    ASSERT_NE(formats, nullptr);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(formats[0].id, 0x25u);
    EXPECT_EQ(formats[0].type, 1);
    EXPECT_EQ(formats[0].depth, 32);
    EXPECT_EQ(formats[0].redShift, 16);
    EXPECT_EQ(formats[0].alphaShift, 24);
    EXPECT_EQ(formats[0].greenWidth, 8);
    EXPECT_EQ(formats[0].alphaWidth, 8);
    EXPECT_EQ(formats[0].screen, 1);  // the last screen that used it
    EXPECT_EQ(std::vector<uint32_t>(formats[0].visuals, formats[0].visuals + 4),
              (std::vector<uint32_t>{0x21, 0x22, 0x31, 0}));
    EXPECT_EQ(formats[1].colormap, 0x20u);
    EXPECT_EQ(formats[1].visuals[0], 0x30u);
    visFreeRenderFormats(formats);
}

TEST(PictFormats, CountsBeyondTheDataAndBeyond999VisualsAreCut)
{
    PictReply reply;
    reply.format(0x25, 1, 24, {16, 0xFF, 8, 0xFF, 0, 0xFF, 0, 0}, 0);
    reply.screen(1);
    std::vector<std::pair<uint32_t, uint32_t>> many;
    for (uint32_t id = 1; id <= 1200; id++)
        many.push_back({id, 0x25});
    reply.depth(24, many);
    uint32_t count = 0;
    DisplayPictFormat *formats =
        visParsePictFormats(reply.bytes.data(), reply.bytes.size(), 1, 1, &count);
    ASSERT_NE(formats, nullptr);
    EXPECT_EQ(formats[0].visuals[998], 999u);
    EXPECT_EQ(formats[0].visuals[999], 0u);
    visFreeRenderFormats(formats);

    // Counts that claim more than the data holds: screens, depths and
    // visuals are each read only as far as the bytes go.
    reply.bytes.resize(28 + 8 + 8 + 8 * 3 + 5);
    formats = visParsePictFormats(reply.bytes.data(), reply.bytes.size(), 1, 7, &count);
    ASSERT_NE(formats, nullptr);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(formats[0].visuals[2], 3u);
    EXPECT_EQ(formats[0].visuals[3], 0u);
    visFreeRenderFormats(formats);
    // And formats only as many as the bytes hold.
    formats = visParsePictFormats(reply.bytes.data(), 60, 1000, 0, &count);
    ASSERT_NE(formats, nullptr);
    EXPECT_EQ(count, 2u);
    visFreeRenderFormats(formats);
}

// ---- Against Xvfb: a 24-bit screen 0 and an 8-bit screen 1 ----

class VisXvfb : public XvfbSuite<VisXvfb> {
protected:
    static void SetUpTestSuite() {
        XvfbOptions options;
        options.width = 320;
        options.height = 200;
        options.extraArgs = {"-screen", "1", "320x200x8"};
        startServer(options);
    }
    void TearDown() override {
        visFreeList(visuals, count);
        XvfbSuite::TearDown();
    }
    void query(int screen) {
        visFreeList(visuals, count);
        visuals = nullptr;
        count = 0;
        ASSERT_EQ(visQueryScreen(display, screen, &visuals, &count), nullptr);
    }
    Atom atom(const char *name) { return XInternAtom(display, name, False); }
    void put(Window window, const char *name, Atom type, int format,
             const std::vector<long> &items) {
        std::vector<unsigned char> bytes;
        for (long item : items) {
            if (format == 32) {
                const unsigned char *p = reinterpret_cast<const unsigned char *>(&item);
                bytes.insert(bytes.end(), p, p + sizeof item);
            } else if (format == 16) {
                short half = short(item);
                const unsigned char *p = reinterpret_cast<const unsigned char *>(&half);
                bytes.insert(bytes.end(), p, p + sizeof half);
            } else {
                bytes.push_back(static_cast<unsigned char>(item));
            }
        }
        XChangeProperty(display, window, atom(name), type, format, PropModeReplace, bytes.data(),
                        int(items.size()));
    }
    // The property's items (unsigned), its format in *format; empty and
    // format 0 when the window has none.
    std::vector<uint32_t> read(Window window, const char *name, int *format) {
        Atom type;
        unsigned long n, after;
        unsigned char *data = nullptr;
        std::vector<uint32_t> items;
        *format = 0;
        if (XGetWindowProperty(display, window, atom(name), 0, 1 << 20, False, AnyPropertyType,
                               &type, format, &n, &after, &data) != Success)
            return items;
        for (unsigned long i = 0; i < n; i++)
            items.push_back(*format == 8    ? data[i]
                            : *format == 16 ? reinterpret_cast<unsigned short *>(data)[i]
                                            : uint32_t(reinterpret_cast<unsigned long *>(data)[i]));
        if (data)
            XFree(data);
        return items;
    }

    VisualRecord *visuals = nullptr;
    uint32_t count = 0;
};

TEST_F(VisXvfb, DiscoveryListsTheVisualsXlibReports)
{
    for (int screen : {0, 1}) {
        SCOPED_TRACE("screen " + std::to_string(screen));
        query(screen);
        XVisualInfo wanted{};
        wanted.screen = screen;
        int n = 0;
        XVisualInfo *infos = XGetVisualInfo(display, VisualScreenMask, &wanted, &n);
        ASSERT_NE(infos, nullptr);
        ASSERT_EQ(count, uint32_t(n));
        VisualID defaultId = XVisualIDFromVisual(DefaultVisual(display, screen));
        int defaults = 0;
        for (int i = 0; i < n; i++) {
            const VisualRecord &v = visuals[i];
            SCOPED_TRACE(visDescribe(&v));
            EXPECT_EQ(v.visualId, infos[i].visualid);
            EXPECT_EQ(v.visualClass, infos[i].c_class);
            EXPECT_EQ(v.depth, infos[i].depth);
            EXPECT_EQ(v.colormapSize, infos[i].colormap_size);
            EXPECT_EQ(v.bitsPerRgb, infos[i].bits_per_rgb);
            EXPECT_EQ(v.screen, screen);
            bool channels = infos[i].c_class >= TrueColor;
            EXPECT_EQ(v.redMask, channels ? infos[i].red_mask : 0);
            EXPECT_EQ(v.blueMask, channels ? infos[i].blue_mask : 0);
            EXPECT_EQ(v.isDefault, infos[i].visualid == defaultId);
            defaults += v.isDefault;
            EXPECT_EQ(v.mbufMonoBuffers, -1);  // Xvfb has no Multi-Buffering
            EXPECT_EQ(v.overlayFormat, 0);
        }
        EXPECT_EQ(defaults, 1);
        XFree(infos);
    }
    VisualRecord *none = nullptr;
    uint32_t noneCount = 7;
    EXPECT_EQ(std::string(visQueryScreen(display, 2, &none, &noneCount)),
              "No visuals found at " + server->display() + ", screen 2");
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(noneCount, 0u);
}

TEST_F(VisXvfb, DoubleBufferMarksAreThoseXdpyinfoLists)
{
    ClientResult result = runXClient(server->display(), {"xdpyinfo", "-ext", "DOUBLE-BUFFER"});
    ASSERT_EQ(result.exitStatus, 0) << result.errors;
    std::map<uint32_t, int> levels;  // visual id -> performance level
    size_t at = 0;
    while ((at = result.output.find("visual id 0x", at)) != std::string::npos) {
        unsigned id = 0;
        int depth = 0, level = 0;
        ASSERT_EQ(sscanf(result.output.c_str() + at, "visual id %x depth %d perflevel %d", &id,
                         &depth, &level), 3);
        levels[id] = level;
        at++;
    }
    ASSERT_FALSE(levels.empty());
    size_t marked = 0;
    for (int screen : {0, 1}) {
        query(screen);
        for (uint32_t i = 0; i < count; i++) {
            auto found = levels.find(visuals[i].visualId);
            EXPECT_EQ(visuals[i].doubleBuffer, found != levels.end()) << visuals[i].visualId;
            if (found != levels.end()) {
                EXPECT_EQ(visuals[i].doubleBufferLevel, found->second);
            }
            marked += visuals[i].doubleBuffer;
        }
    }
    EXPECT_EQ(marked, levels.size());
}

TEST_F(VisXvfb, RenderFormatsAreThoseXrenderReports)
{
    int major = -1, minor = -1, xrMajor = 0, xrMinor = 0;
    uint32_t formatCount = 0;
    DisplayPictFormat *formats = visQueryRenderFormats(display, &major, &minor, &formatCount);
    ASSERT_NE(formats, nullptr);
    ASSERT_TRUE(XRenderQueryVersion(display, &xrMajor, &xrMinor));
    EXPECT_EQ(major, xrMajor);
    EXPECT_EQ(minor, xrMinor);
    uint32_t n = 0;
    for (XRenderPictFormat *f; (f = XRenderFindFormat(display, 0, nullptr, int(n))); n++) {
        ASSERT_LT(n, formatCount);
        const DisplayPictFormat &ours = formats[n];
        SCOPED_TRACE("format " + std::to_string(f->id));
        EXPECT_EQ(ours.id, f->id);
        EXPECT_EQ(ours.type, f->type);
        EXPECT_EQ(ours.depth, f->depth);
        EXPECT_EQ(ours.colormap, f->colormap);
        EXPECT_EQ(ours.redShift, f->direct.red);
        EXPECT_EQ(ours.alphaShift, f->direct.alpha);
        EXPECT_EQ(ours.redWidth, __builtin_popcount(f->direct.redMask));
        EXPECT_EQ(ours.blueWidth, __builtin_popcount(f->direct.blueMask));
        EXPECT_EQ(ours.alphaWidth, __builtin_popcount(f->direct.alphaMask));
    }
    EXPECT_EQ(n, formatCount);
    // Every visual's format lists it, and discovery binds the Direct ones.
    for (int screen : {0, 1}) {
        query(screen);
        XVisualInfo wanted{};
        wanted.screen = screen;
        int visualCount = 0;
        XVisualInfo *infos = XGetVisualInfo(display, VisualScreenMask, &wanted, &visualCount);
        for (int i = 0; i < visualCount; i++) {
            XRenderPictFormat *f = XRenderFindVisualFormat(display, infos[i].visual);
            const VisualRecord &v = visuals[i];
            SCOPED_TRACE(visDescribe(&v));
            EXPECT_EQ(v.renderFormat, f && f->type == PictTypeDirect ? f->id : 0);
            EXPECT_EQ(v.renderAlphaBits, f && f->type == PictTypeDirect
                                             ? __builtin_popcount(f->direct.alphaMask) : 0);
            bool listed = false;
            for (uint32_t k = 0; f && k < formatCount; k++)
                for (const uint32_t *id = formats[k].visuals; formats[k].id == f->id && *id; id++)
                    listed = listed || *id == v.visualId;
            EXPECT_EQ(listed, f != nullptr);
        }
        XFree(infos);
    }
    visFreeRenderFormats(formats);
}

// The FBConfig that discovery should take for a visual: the last one that
// names it and agrees in visual type, alpha, double buffer, stencil, depth.
const uint32_t *lastMatchingFbConfig(const VisualRecord &v, const uint32_t *fb, uint32_t fbCount,
                                     uint32_t pairs) {
    const uint32_t *found = nullptr;
    for (uint32_t i = 0; i < fbCount; i++) {
        const uint32_t *row = fb + size_t(i) * 2 * pairs;
        auto value = [&](uint32_t attribute) { return visGlxAttribValue(attribute, row, pairs); };
        if (value(0x800B) == v.visualId && value(0x22) == visGlxVisualType(&v) &&
            value(11) == v.glAlphaSize && value(5) == v.glDoubleBuffer &&
            value(13) == v.glStencilSize && value(12) == v.glDepthSize)
            found = row;
    }
    return found;
}

TEST_F(VisXvfb, GlFieldsAreThoseOfTheGlxReplies)
{
    xcb_connection_t *xcb = xcb_connect(server->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(xcb), 0);
    auto *version = xcb_glx_query_version_reply(xcb, xcb_glx_query_version(xcb, 1, 4), nullptr);
    auto *configs = xcb_glx_get_visual_configs_reply(xcb, xcb_glx_get_visual_configs(xcb, 0), nullptr);
    auto *fbConfigs = xcb_glx_get_fb_configs_reply(xcb, xcb_glx_get_fb_configs(xcb, 0), nullptr);
    ASSERT_TRUE(version && configs && fbConfigs) << "Xvfb serves no GLX";
    ASSERT_GT(configs->num_visuals, 0u);
    query(0);
    const uint32_t *props = xcb_glx_get_visual_configs_property_list(configs);
    uint32_t width = configs->num_properties;
    std::map<uint32_t, const uint32_t *> firstConfig;
    for (uint32_t i = 0; i < configs->num_visuals; i++)
        firstConfig.emplace(props[size_t(i) * width], props + size_t(i) * width);
    const uint32_t *fb = xcb_glx_get_fb_configs_property_list(fbConfigs);
    size_t withFbConfig = 0;
    for (uint32_t i = 0; i < count; i++) {
        const VisualRecord &v = visuals[i];
        SCOPED_TRACE(visDescribe(&v));
        auto config = firstConfig.find(v.visualId);
        ASSERT_EQ(v.glxVersion != 0, config != firstConfig.end());
        if (!v.glxVersion)
            continue;
        EXPECT_EQ(v.glxVersion, version->major_version * 64 + version->minor_version);
        const uint32_t *c = config->second;
        const uint32_t ours[18] = {v.visualId, v.visualClass, v.glRgba, v.glRedSize,
                                   v.glGreenSize, v.glBlueSize, v.glAlphaSize, v.glAccumRedSize,
                                   v.glAccumGreenSize, v.glAccumBlueSize, v.glAccumAlphaSize,
                                   v.glDoubleBuffer, v.glStereo, v.glBufferSize, v.glDepthSize,
                                   v.glStencilSize, v.glAuxBuffers, uint32_t(int32_t(v.glLevel))};
        EXPECT_EQ(std::vector<uint32_t>(ours, ours + 18), std::vector<uint32_t>(c, c + 18));
        const uint32_t *row = lastMatchingFbConfig(v, fb, fbConfigs->num_FB_configs,
                                                   fbConfigs->num_properties);
        if (!row)
            continue;
        withFbConfig++;
        uint32_t pairs = fbConfigs->num_properties;
        auto value = [&](uint32_t attribute) { return visGlxAttribValue(attribute, row, pairs); };
        EXPECT_EQ(v.glFbConfigId, value(0x8013));
        EXPECT_EQ(v.glDrawableType, value(0x8010));
        EXPECT_EQ(v.glRenderType, value(0x8011));
        EXPECT_EQ(v.glXRenderable, value(0x8012));
        EXPECT_EQ(v.glConfigCaveat, value(0x20));
        EXPECT_EQ(v.glSamples, value(100001));
        EXPECT_EQ(v.glSwapMethod, value(0x8060));
        EXPECT_EQ(v.glBindToTextureRgba, value(0x20D1));
        EXPECT_EQ(v.glYInverted, value(0x20D4));
        EXPECT_EQ(v.glMaxPbufferWidth, value(0x8016));
        EXPECT_EQ(v.glVisualSelectGroup, value(0x8028));
    }
    EXPECT_GT(withFbConfig, 0u);
    free(version);
    free(configs);
    free(fbConfigs);
    xcb_disconnect(xcb);
}

// Overlay and colour-correction data on the real root reach the proxy's
// root window; the correction in format 16.
TEST_F(VisXvfb, RootPropertiesComeBackOnTheProxyRoot)
{
    Window root = RootWindow(display, 1);
    query(1);
    ASSERT_GE(count, 3u);
    long v0 = long(visuals[0].visualId), v1 = long(visuals[1].visualId),
         v2 = long(visuals[2].visualId);
    Atom overlayType = atom("SERVER_OVERLAY_VISUALS");
    put(root, "SERVER_OVERLAY_VISUALS", overlayType, 32,
        {v2, 2, 0xF0, -1, v0, 1, 5, 1, 0x7777777, 0, 0, 0});
    std::vector<long> matrices;
    for (long i = 0; i < 18; i++)
        matrices.push_back(i * 1000 - 5);
    put(root, "XDCCC_LINEAR_RGB_MATRICES", XA_INTEGER, 32, matrices);
    put(root, "XDCCC_LINEAR_RGB_CORRECTION", XA_INTEGER, 8,
        {v1 >> 24, (v1 >> 16) & 255, (v1 >> 8) & 255, v1 & 255, 0, 1, 2, 0, 0, 128, 51, 255, 255,
         0, 0, 0, 0, 1, 3, 1, 0, 255, 1, 0, 255, 1, 255, 0});
    query(1);
    Window window = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    EXPECT_EQ(visSetRootProperties(display, uint32_t(window), visuals, count), nullptr);

    int format = 0;
    std::vector<uint32_t> overlay = read(window, "SERVER_OVERLAY_VISUALS", &format);
    EXPECT_EQ(format, 32);
    EXPECT_EQ(overlay, (std::vector<uint32_t>{uint32_t(v0), 1, 5, 1, uint32_t(v2), 2, 0xF0,
                                              0xFFFFFFFF}));  // in list order
    std::vector<uint32_t> matrixItems = read(window, "XDCCC_LINEAR_RGB_MATRICES", &format);
    EXPECT_EQ(format, 32);
    EXPECT_EQ(matrixItems, std::vector<uint32_t>(matrices.begin(), matrices.end()));
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t id = visuals[i].visualId;
        std::vector<uint32_t> entry = {id >> 16, id & 0xFFFF};
        if (long(id) == v1)  // pairs, values and intensities scaled by 257
            entry.insert(entry.end(), {0, 1, 2, 0, 0, 128 * 257, 51 * 257, 65535, 65535});
        else  // the id-0 entry: three intensity tables
            entry.insert(entry.end(), {1, 3, 1, 0, 65535, 1, 0, 65535, 1, 65535, 0});
        expected.insert(expected.end(), entry.begin(), entry.end());
    }
    std::vector<uint32_t> correction = read(window, "XDCCC_LINEAR_RGB_CORRECTION", &format);
    EXPECT_EQ(format, 16);
    EXPECT_EQ(correction, expected);

    // Intensities are written rounded to the nearest 16-bit step.
    put(root, "XDCCC_LINEAR_RGB_CORRECTION", XA_INTEGER, 32,
        {v1, 1, 1, 1, long(0x80000000u), long(0xFFFFFFFFu)});
    query(1);
    EXPECT_EQ(visSetRootProperties(display, uint32_t(window), visuals, count), nullptr);
    EXPECT_EQ(read(window, "XDCCC_LINEAR_RGB_CORRECTION", &format),
              (std::vector<uint32_t>{uint32_t(v1 >> 16), uint32_t(v1 & 0xFFFF), 1, 1, 1, 32768,
                                     65535}));

    // A format-16 overlay property is written back in format 16.
    put(root, "SERVER_OVERLAY_VISUALS", overlayType, 16, {v1 & 0xFFFF, 1, 3, 2});
    query(1);
    EXPECT_EQ(visSetRootProperties(display, uint32_t(window), visuals, count), nullptr);
    overlay = read(window, "SERVER_OVERLAY_VISUALS", &format);
    EXPECT_EQ(format, 16);
    EXPECT_EQ(overlay, (std::vector<uint32_t>{uint32_t(v1 & 0xFFFF), 1, 3, 2}));

    // Matrices other than 18 items of format 32, and a format-8 overlay
    // property, are ignored.
    struct MatrixCase {
        size_t items;
        int format;
        bool taken;
    };
    for (MatrixCase c : {MatrixCase{17, 32, false}, MatrixCase{19, 32, false},
                         MatrixCase{18, 16, false}, MatrixCase{18, 32, true}}) {
        SCOPED_TRACE(std::to_string(c.items) + " items of format " + std::to_string(c.format));
        put(root, "XDCCC_LINEAR_RGB_MATRICES", XA_INTEGER, c.format,
            std::vector<long>(c.items, 3));
        put(root, "SERVER_OVERLAY_VISUALS", overlayType, 8, {v1, 1, 3, 2});
        query(1);
        for (uint32_t i = 0; i < count; i++) {
            EXPECT_EQ(visuals[i].colorMatricesPresent, c.taken);
            EXPECT_EQ(visuals[i].overlayFormat, 0);
        }
    }
    for (const char *name : {"SERVER_OVERLAY_VISUALS", "XDCCC_LINEAR_RGB_MATRICES",
                             "XDCCC_LINEAR_RGB_CORRECTION"})
        XDeleteProperty(display, root, atom(name));
    XDestroyWindow(display, window);
}

TEST_F(VisXvfb, AListWithoutOverlayOrCorrectionDeletesTheProperties)
{
    const char *names[] = {"SERVER_OVERLAY_VISUALS", "XDCCC_LINEAR_RGB_MATRICES",
                           "XDCCC_LINEAR_RGB_CORRECTION"};
    Window window = XCreateSimpleWindow(display, RootWindow(display, 0), 0, 0, 10, 10, 0, 0, 0);
    for (const char *name : names)
        put(window, name, XA_INTEGER, 32, {1, 2, 3, 4});
    LogCapture log("xvisual-test", {&logStepChannel});
    VisualRecord plain[2] = {realVisual(0x21, TrueColor, 24), realVisual(0x22, DirectColor, 24)};
    EXPECT_EQ(visSetRootProperties(display, uint32_t(window), plain, 2), nullptr);
    for (const char *name : names) {
        int format = -1;
        EXPECT_TRUE(read(window, name, &format).empty()) << name;
        EXPECT_EQ(format, 0) << name;
    }
    EXPECT_EQ(LogCapture::lines(),
              std::vector<std::string>{"Removing SERVER_OVERLAY_VISUALS property ..."});
    XDestroyWindow(display, window);
}

TEST_F(VisXvfb, StandardColormapPropertiesLeaveTheRealRoot)
{
    const Atom maps[] = {XA_RGB_DEFAULT_MAP, XA_RGB_BEST_MAP, XA_RGB_RED_MAP, XA_RGB_GREEN_MAP,
                         XA_RGB_BLUE_MAP, XA_RGB_GRAY_MAP, XA_RGB_COLOR_MAP};
    Window root = RootWindow(display, 1);
    long item = 1;
    for (Atom map : maps)
        XChangeProperty(display, root, map, XA_RGB_COLOR_MAP, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&item), 1);
    put(root, "UNRELATED", XA_INTEGER, 32, {7});
    visDeleteStandardColormaps(display, 1);
    int n = 0;
    Atom *left = XListProperties(display, root, &n);
    std::vector<Atom> names(left, left + n);
    for (Atom map : maps)
        EXPECT_EQ(std::count(names.begin(), names.end(), map), 0) << map;
    EXPECT_EQ(std::count(names.begin(), names.end(), atom("UNRELATED")), 1);
    if (left)
        XFree(left);
    XDeleteProperty(display, root, atom("UNRELATED"));
}

}  // namespace
