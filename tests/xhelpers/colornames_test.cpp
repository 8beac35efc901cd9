// Tests of the colour name database: the table's order and look-ups without
// X, then every name of the system's rgb.txt against the LookupColor answer
// of a real Xvfb.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "xhelpers/colornames.h"

#include <X11/Xlib.h>
#include <cctype>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/xvfb.h"

namespace {

std::string lowered(std::string s)
{
    for (char &c : s)
        c = char(tolower((unsigned char)c));
    return s;
}

TEST(ColorNameTable, SortedWithoutCaseAndStrictlyIncreasing)
{
    ASSERT_EQ(colorNameCount, 752u);
    EXPECT_STREQ(colorNameTable[0].name, "alice blue");
    for (uint32_t i = 1; i < colorNameCount; i++) {
        SCOPED_TRACE(colorNameTable[i].name);
        EXPECT_LT(lowered(colorNameTable[i - 1].name), lowered(colorNameTable[i].name));
    }
    // Every entry is found by its own name in any case.
    for (uint32_t i = 0; i < colorNameCount; i++) {
        const ColorNameEntry &e = colorNameTable[i];
        std::string upper = e.name;
        for (char &c : upper)
            c = char(toupper((unsigned char)c));
        uint16_t r = 0, g = 0, b = 0;
        ASSERT_EQ(colorLookupName(0, upper.data(), upper.size(), &r, &g, &b), 1) << e.name;
        EXPECT_EQ(r, e.red * 257);
        EXPECT_EQ(g, e.green * 257);
        EXPECT_EQ(b, e.blue * 257);
    }
}

TEST(ColorNameTable, LookupByName)
{
    struct Case {
        const char *name;
        std::string bytes;
        bool found;
        uint16_t red, green, blue;
    };
    const Case cases[] = {
        {"joined, mixed case", "AliceBlue", true, 61680, 63736, 65535},
        {"joined, lower case", "aliceblue", true, 61680, 63736, 65535},
        {"spaced, upper case", "ALICE BLUE", true, 61680, 63736, 65535},
        {"a prefix of a name", "alice", false, 0, 0, 0},
        {"one byte too many", "alice blueX", false, 0, 0, 0},
        {"a NUL byte too many", std::string("alice blue\0", 11), false, 0, 0, 0},
        {"gray", "gray", true, 190 * 257, 190 * 257, 190 * 257},
        {"grey", "Grey", true, 190 * 257, 190 * 257, 190 * 257},
        {"the last name", "YellowGreen", true, 154 * 257, 205 * 257, 50 * 257},
        {"a number past the variants", "gray101", false, 0, 0, 0},
        {"empty", "", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t r = 7, g = 7, b = 7;
        ASSERT_EQ(colorLookupName(0, c.bytes.data(), c.bytes.size(), &r, &g, &b), c.found ? 1 : 0);
        if (c.found) {
            EXPECT_EQ(r, c.red);
            EXPECT_EQ(g, c.green);
            EXPECT_EQ(b, c.blue);
        } else {
            EXPECT_EQ(r + g + b, 21); // untouched
        }
    }
    // Only `length` bytes count; the rest of the buffer is not read as part of the name.
    const char buffer[] = "navyblueish";
    uint16_t r, g, b;
    ASSERT_EQ(colorLookupName(0, buffer, 8, &r, &g, &b), 1);
    EXPECT_EQ(b, 128 * 257);
}

TEST(ColorNameTable, NameOfRgb)
{
    struct Case {
        const char *name;
        uint16_t red, green, blue;
        const char *want; // NULL: no name
    };
    static const Case cases[] = {
        {"white rather than gray100", 65535, 65535, 65535, "white"},
        {"the first spelling without a digit", 240 * 257, 248 * 257, 255 * 257, "alice blue"},
        {"rounded down to 8 bits", 240 * 257 + 256, 248 * 257, 255 * 257 + 0, "alice blue"},
        {"only numbered names: the last of them", 3 * 257, 3 * 257, 3 * 257, "grey1"},
        {"no such colour", 1 * 257, 2 * 257, 3 * 257, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *got = colorNameOfRgb(c.red, c.green, c.blue);
        if (c.want)
            EXPECT_STREQ(got, c.want);
        else
            EXPECT_EQ(got, nullptr);
    }
}

struct DisplayCloser {
    void operator()(Display *display) const { XCloseDisplay(display); }
};

// The names of rgb.txt: after three numbers, the rest of the line.
std::vector<std::string> rgbTxtNames()
{
    std::vector<std::string> names;
    std::ifstream in("/etc/X11/rgb.txt");
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line[at] == '!')
            continue;
        for (int field = 0; field < 3; field++) {
            at = line.find_first_of(" \t", at);
            at = line.find_first_not_of(" \t", at);
        }
        size_t end = line.find_last_not_of(" \t\r");
        if (at != std::string::npos)
            names.push_back(line.substr(at, end + 1 - at));
    }
    return names;
}

TEST(ColorNameServer, EveryRgbTxtNameAnswersAsTheServer)
{
    std::vector<std::string> names = rgbTxtNames();
    ASSERT_GE(names.size(), 752u) << "/etc/X11/rgb.txt (package x11-common) is missing";
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(xvfb.display().c_str()));
    ASSERT_NE(display, nullptr);
    Colormap colormap = DefaultColormap(display.get(), DefaultScreen(display.get()));
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        XColor exact, screen;
        int serverFound = XLookupColor(display.get(), colormap, name.c_str(), &exact, &screen);
        uint16_t r, g, b;
        int found = colorLookupName(0, name.data(), name.size(), &r, &g, &b);
        ASSERT_EQ(found, serverFound ? 1 : 0);
        if (found) {
            EXPECT_EQ(r, exact.red);
            EXPECT_EQ(g, exact.green);
            EXPECT_EQ(b, exact.blue);
        }
    }
}

} // namespace
