// Xext/glx/glwindowsuite.h - an XvfbSuite whose every test starts with the
// system's GL library loaded as an instance, a window of an RGBA visual with
// depth, and a context bound to that window and current: the tests that draw
// through the executors and read the pixels back.
#pragma once
#include "Xext/glx/directtags.h"
#include "Xext/glx/instance.h"
#include "Xext/glx/xvfbsuite.h"

#include <GL/glx.h>

class GlWindowSuite : public XvfbSuite {
protected:
    static constexpr int side = 64;

    void SetUp() override
    {
        GlFeatures features;
        ASSERT_EQ(dGLOpenInstance("libGL:libGL.so.1", 68, display, 0, &instance, &features),
                  nullptr);
        int attributes[] = {GLX_RGBA, GLX_DEPTH_SIZE, 16, None};
        XVisualInfo *info = instance->entryPoints.glXChooseVisual(display, 0, attributes);
        ASSERT_NE(info, nullptr);
        uint32_t visual = uint32_t(info->visualid);
        XSetWindowAttributes set = {};
        set.colormap = XCreateColormap(display, DefaultRootWindow(display), info->visual,
                                       AllocNone);
        window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, side, side, 0,
                               info->depth, InputOutput, info->visual, CWColormap, &set);
        XFree(info);
        XSync(display, False);
        context = dGLCreateContext(instance, 0, visual, 0, nullptr, 0);
        ASSERT_NE(context, 0u);
        tag = dGLBindTag(instance, context, uint32_t(window), uint32_t(window), 0);
        ASSERT_NE(tag, 0u);
        dGLMakeCurrent(instance, tag);
        instance->entryPoints.glViewport(0, 0, side, side);
    }
    void TearDown() override
    {
        if (!instance)
            return;
        dGLDestroyContext(instance, context);
        dGLCloseInstance(instance);
        XDestroyWindow(display, window);
        XSync(display, False);
    }

    DglInstance *instance = nullptr;
    Window window = 0;
    uint32_t context = 0, tag = 0;
};
