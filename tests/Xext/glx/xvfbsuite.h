// Xext/glx/xvfbsuite.h - a test suite with one Xvfb and one display
// connection to it for all its tests, for the tests that run the system's GL
// library (or stand-ins of it) against a real display.
#pragma once
#include <gtest/gtest.h>

#include "support/keeploaded.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>

class XvfbSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        xvfb = new Xvfb();
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        display = XOpenDisplay(xvfb->display().c_str());
        ASSERT_NE(display, nullptr);
    }
    // The GL library stays loaded, so the connection may close after it.
    static void TearDownTestSuite()
    {
        // The driver the library loaded for this display goes with it.
        keepLoadedLibrariesLoaded();
        if (display)
            XCloseDisplay(display);
        display = nullptr;
        delete xvfb;
        xvfb = nullptr;
    }

    static inline Xvfb *xvfb = nullptr;
    static inline Display *display = nullptr;
};
