// Tests of the configuration's filters over what the real display offers:
// pixmap formats and visuals go by the last matching entry, and what no
// entry matches stays exactly when the first entry drops what it matches;
// the default visual is chosen by its score.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/screens/displayadjust.h"

#include <string>
#include <vector>

#include "Proxy/config/plurivoxparser.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "runtime/logging.h"

namespace {

PixmapFormatSpec formatSpec(const char *text)
{
    PixmapFormatSpec rule = {};
    EXPECT_EQ(confParsePixmapFormat(&rule, text), nullptr) << text;
    return rule;
}

VisualSpec visualSpec(const char *text)
{
    VisualSpec rule = {};
    EXPECT_EQ(confParseVisual(&rule, text), nullptr) << text;
    return rule;
}

TEST(PixmapFormatFilter, LastMatchDecidesAndUnmatchedFollowTheFirstEntry)
{
    const PixmapFormat one = {1, 1, 32}, eight = {8, 8, 32}, deep = {24, 32, 32},
                       packed = {24, 24, 32};
    struct Case {
        std::vector<const char *> entries;
        PixmapFormat format;
        int kept;
    } cases[] = {
        {{}, deep, 1},
        {{"-1::"}, one, 0},
        {{"-1::"}, deep, 1}, // first entry drops: the rest stays
        {{"24:32:32"}, deep, 1},
        {{"24:32:32"}, eight, 0}, // first entry keeps: the rest goes
        {{"24::", "-24:24:"}, packed, 0},
        {{"24::", "-24:24:"}, deep, 1},
        {{"-24::", "+24:32:"}, deep, 1},
        {{"-24::", "+24:32:"}, packed, 0},
        {{"-:8:", "1::"}, eight, 0},
        {{"-:8:", "1::"}, one, 1},
    };
    for (const Case &c : cases) {
        std::vector<PixmapFormatSpec> rules;
        std::string trace;
        for (const char *entry : c.entries) {
            rules.push_back(formatSpec(entry));
            trace += std::string(entry) + " ";
        }
        SCOPED_TRACE(trace + std::to_string(c.format.depth) + "/" +
                     std::to_string(c.format.bitsPerPixel));
        EXPECT_EQ(mainPixmapFormatKept(rules.data(), int(rules.size()), &c.format), c.kept);
    }
}

VisualRecord visual(uint32_t id, uint8_t visualClass, uint8_t depth, uint8_t doubleBuffer = 0,
                    uint8_t isDefault = 0)
{
    VisualRecord record = {};
    record.visualId = id;
    record.visualClass = visualClass;
    record.depth = depth;
    record.bitsPerRgb = 8;
    record.doubleBuffer = doubleBuffer;
    record.isDefault = isDefault;
    return record;
}

TEST(VisualFilter, LastMatchDecidesAndBufferingModes)
{
    constexpr uint8_t trueColor = 4, directColor = 5, pseudoColor = 3;
    struct Case {
        std::vector<const char *> entries;
        VisualRecord visual;
        int kept;
        uint8_t doubleBufferAfter;
    } cases[] = {
        {{}, visual(1, trueColor, 24), 1, 0},
        {{"TrueColor"}, visual(1, trueColor, 24), 1, 0},
        {{"TrueColor"}, visual(2, directColor, 24), 0, 0},
        {{"-DirectColor"}, visual(2, directColor, 24), 0, 0},
        {{"-DirectColor"}, visual(1, trueColor, 24), 1, 0},
        {{"TrueColor", "-TrueColor:24"}, visual(1, trueColor, 24), 0, 0},
        {{"-TrueColor", "TrueColor:24"}, visual(1, trueColor, 24), 1, 0},
        {{"-TrueColor", "TrueColor:24"}, visual(3, trueColor, 32), 0, 0},
        {{"PseudoColor:8"}, visual(4, pseudoColor, 8), 1, 0},
        {{"::::::singleBuffered"}, visual(1, trueColor, 24, 1), 0, 1},
        {{"::::::singleBuffered"}, visual(1, trueColor, 24, 0), 1, 0},
        {{"::::::doubleBuffered"}, visual(1, trueColor, 24, 1), 1, 1},
        {{"::::::singleOnDoubleBuffered"}, visual(1, trueColor, 24, 1), 1, 0},
    };
    for (const Case &c : cases) {
        std::vector<VisualSpec> rules;
        std::string trace;
        for (const char *entry : c.entries) {
            rules.push_back(visualSpec(entry));
            trace += std::string(entry) + " ";
        }
        SCOPED_TRACE(trace + "visual " + std::to_string(c.visual.visualId));
        VisualRecord record = c.visual;
        EXPECT_EQ(mainVisualKept(rules.data(), int(rules.size()), &record), c.kept);
        EXPECT_EQ(record.doubleBuffer, c.doubleBufferAfter);
    }
}

TEST(DefaultVisual, ScoresChooseTheRealDefaultThenTheFirst)
{
    if (!logWarningChannel) {
        static char program[] = "displayadjust-test";
        static char *argv[] = {program, NULL};
        logInit(1, argv, "0", "0");
    }
    constexpr uint8_t trueColor = 4, directColor = 5;
    struct Case {
        const char *name;
        std::vector<VisualRecord> visuals;
        const char *defaultVisual; // NULL: no entry
        int chosen;
    } cases[] = {
        {"the real default wins",
         {visual(1, trueColor, 24), visual(2, directColor, 24, 0, 1), visual(3, trueColor, 32)},
         NULL,
         1},
        {"else the first",
         {visual(1, trueColor, 24), visual(2, directColor, 24), visual(3, trueColor, 32)},
         NULL,
         0},
        // Walked from the last visual, a tie keeps the later one.
        {"an entry rules out the others",
         {visual(1, trueColor, 24, 0, 1), visual(2, directColor, 24), visual(3, directColor, 24)},
         "DirectColor",
         2},
        {"an entry that matches the real default keeps it",
         {visual(1, directColor, 24), visual(2, trueColor, 24, 0, 1)},
         ":24",
         1},
        {"an entry that matches nothing", {visual(1, trueColor, 24)}, "PseudoColor", -1},
        {"no visuals", {}, NULL, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MetaScreen screen = {};
        std::vector<VisualRecord> visuals = c.visuals;
        screen.visuals = visuals.data();
        screen.visualCount = uint32_t(visuals.size());
        if (c.defaultVisual) {
            screen.defaultVisualGiven = 1;
            screen.defaultVisualSpec = visualSpec(c.defaultVisual);
        }
        EXPECT_EQ(mainChooseDefaultVisual(&screen), c.chosen);
    }
}

} // namespace
