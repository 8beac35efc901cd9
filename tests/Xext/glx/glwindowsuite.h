// Xext/glx/glwindowsuite.h - a GlCopySourceSuite whose every test starts with
// the source open on a window of an RGBA visual with depth, bound for no
// client and current: the tests that draw through the executors and read the
// pixels back.
#pragma once
#include "Xext/glx/glcopysourcesuite.h"

class GlWindowSuite : public GlCopySourceSuite {
protected:
    static constexpr int side = 64;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(openSource({GLX_RGBA, GLX_DEPTH_SIZE, 16}, side, 0));
        tag = sourceTag;
        dGLMakeCurrent(instance, tag);
        instance->entryPoints.glViewport(0, 0, side, side);
    }

    uint32_t tag = 0;
};
