// The GLX block installed at GLX 1.4 with every minor for a screen of two
// visuals: a GL one, known to the display by its FBConfig, and a plain one.
// The context and drawable tests start from it.
#pragma once
#include "Xext/blockbed.h"

#include "Proxy/model/resource.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/negotiate.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/tags.h"

class GlxVisualBed : public BlockBed {
protected:
    static constexpr uint32_t glVisual = 0x21, plainVisual = 0x22, displayFbConfig = 0x99;

    void installGlx14(uint8_t plainClass, uint8_t plainDepth)
    {
        giveScreen();
        visuals[0].visualId = glVisual;
        visuals[0].visualClass = 4;
        visuals[0].depth = 24;
        visuals[0].glxVersion = 68;
        visuals[0].glRgba = 1;
        visuals[0].glFbConfigId = displayFbConfig;
        visuals[1].visualId = plainVisual;
        visuals[1].visualClass = plainClass;
        visuals[1].depth = plainDepth;
        screen.visuals = visuals;
        screen.visualCount = 2;
        glfeatSetDefaults(&screen.gl.features);
        screen.gl.features.glxVersion = 68;
        ASSERT_NO_FATAL_FAILURE(install(glxInit, "GLX"));
        slot->version = 68;
        ASSERT_EQ(glxInit(slot), nullptr);
    }

    // The client's GLX and resources given up, as when it goes.
    void releaseClient()
    {
        currentClient = client;
        glxReleaseClient(client);
        resFreeClient(client->index);
        resInitRow(client->index);
        currentClient = NULL;
    }

    VisualRecord visuals[2]{};
};
