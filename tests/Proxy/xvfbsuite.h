// Fixtures shared by the Proxy tests that run against Xvfb: one server per
// suite, a small 8-bit PseudoColor screen, and colormap cells counted
// directly on the server.
#pragma once

// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <vector>

#include "support/xvfb.h"

// A small screen whose default visual is 8-bit PseudoColor.
inline XvfbOptions pseudoColor8Options()
{
    XvfbOptions options;
    options.width = 320;
    options.height = 200;
    options.depth = 8;
    return options;
}

// The cells free in the colormap: taken one by one, then given back.
inline std::vector<unsigned long> takeFreeCells(Display *display, Colormap colormap)
{
    std::vector<unsigned long> taken;
    unsigned long pixel;
    while (XAllocColorCells(display, colormap, False, nullptr, 0, &pixel, 1))
        taken.push_back(pixel);
    if (!taken.empty())
        XFreeColors(display, colormap, taken.data(), int(taken.size()), 0);
    XSync(display, False);
    return taken;
}

// The cells in use among the first `size`: all but the free ones (the server
// holds cells of its own besides black and white).
inline std::vector<unsigned long> usedCells(Display *display, Colormap colormap,
                                            unsigned long size = 256)
{
    std::vector<bool> isFree(size);
    for (unsigned long pixel : takeFreeCells(display, colormap))
        isFree.at(pixel) = true;
    std::vector<unsigned long> used;
    for (unsigned long p = 0; p < size; p++)
        if (!isFree[p])
            used.push_back(p);
    return used;
}

// One Xvfb for the whole suite (started by the suite's SetUpTestSuite through
// startServer), a fresh connection to it for every test. Suite: the fixture
// itself, so that every fixture has a server of its own.
template <typename Suite> class XvfbSuite : public ::testing::Test {
protected:
    static void startServer(const XvfbOptions &options = XvfbOptions())
    {
        server = new Xvfb(options);
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server->ok()) << server->error();
        display = XOpenDisplay(server->display().c_str());
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
    }
    static inline Xvfb *server = nullptr;
    Display *display = nullptr;
};
