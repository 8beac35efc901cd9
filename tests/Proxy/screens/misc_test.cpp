// Tests of the proxy core's display utilities: the server time, and the
// used colours of a display colormap against an 8-bit Xvfb.
#include <gtest/gtest.h>

#include "Proxy/screens/misc.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "Proxy/xcore.h"
#include "Proxy/xvfbsuite.h"
#include "support/xvfb.h"

namespace {

// The server time only moves forward, by signed difference, so it survives
// the 32-bit wrap; CurrentTime (0) never moves it.
TEST(ServerTime, OnlyNewerDisplayTimeStampsAdvanceIt)
{
    struct Case {
        const char *name;
        uint32_t before, stamp, after;
    } cases[] = {
        {"newer", 0x1000, 0x1001, 0x1001},
        {"older", 0x1000, 0x0FFF, 0x1000},
        {"CurrentTime", 0x1000, 0, 0x1000},
        {"newer across the wrap", 0xFFFFFFF0, 0x10, 0x10},
        {"older across the wrap", 0x10, 0xFFFFFFF0, 0x10},
    };
    uint32_t saved = proxyState->serverTime;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxyState->serverTime = c.before;
        EXPECT_EQ(mainNoteServerTime(c.stamp, nullptr), c.stamp);
        EXPECT_EQ(proxyState->serverTime, c.after);
    }
    proxyState->serverTime = saved;
}

// ---- Used colours of a display colormap ----

using Color = std::tuple<uint32_t, uint16_t, uint16_t, uint16_t>; // pixel, red, green, blue

TEST(UsedColors, AreTheColoursOfTheCellsOtherClientsHold)
{
    Xvfb server(pseudoColor8Options());
    ASSERT_TRUE(server.ok()) << server.error();
    Display *proxy = XOpenDisplay(server.display().c_str());
    Display *other = XOpenDisplay(server.display().c_str());
    ASSERT_TRUE(proxy && other);
    ASSERT_EQ(DefaultVisual(other, 0)->c_class, PseudoColor);
    Colormap colormap = DefaultColormap(other, 0);

    // A direct client holds shared and writable cells with colours of its own.
    XColor shared = {0, 0x8000, 0x4000, 0x2000, DoRed | DoGreen | DoBlue, 0};
    ASSERT_TRUE(XAllocColor(other, colormap, &shared));
    unsigned long writable[4];
    ASSERT_TRUE(XAllocColorCells(other, colormap, False, nullptr, 0, writable, 4));
    for (int i = 0; i < 4; i++) {
        // 8 significant bits per channel survive.
        XColor color = {writable[i],
                        uint16_t(0x1111 * (i + 1)),
                        0xFFFF,
                        uint16_t(0x0101 * (0x10 + i)),
                        DoRed | DoGreen | DoBlue,
                        0};
        XStoreColor(other, colormap, &color);
    }
    const std::vector<unsigned long> pixels = usedCells(other, colormap, 256);
    ASSERT_GE(pixels.size(), 7u);
    std::vector<XColor> queried;
    for (unsigned long pixel : pixels)
        queried.push_back(XColor{pixel, 0, 0, 0, DoRed | DoGreen | DoBlue, 0});
    XQueryColors(other, colormap, queried.data(), int(queried.size()));
    std::vector<Color> expected;
    for (const XColor &c : queried)
        expected.emplace_back(uint32_t(c.pixel), c.red, c.green, c.blue);

    uint32_t count = 0;
    UsedColor *used = miscQueryUsedColors(proxy, uint32_t(colormap), 256, &count);
    ASSERT_NE(used, nullptr);
    std::vector<Color> got;
    for (uint32_t i = 0; i < count; i++)
        got.emplace_back(used[i].pixel, used[i].red, used[i].green, used[i].blue);
    free(used);
    EXPECT_EQ(got, expected);
    const Color stored(uint32_t(writable[3]), 0x4444, 0xFFFF, 0x1313);
    EXPECT_NE(std::find(got.begin(), got.end(), stored), got.end());
    // What was free is free again.
    XSync(proxy, False);
    EXPECT_EQ(usedCells(other, colormap, 256), pixels);
    XCloseDisplay(proxy);
    XCloseDisplay(other);
}

} // namespace
