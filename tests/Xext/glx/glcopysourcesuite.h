// Xext/glx/glcopysourcesuite.h - an XvfbSuite for the state copy on a Head
// that renders GL inside the proxy: the system's GL library loaded as an
// instance, a window of the first visual the attributes choose, and a
// context on it bound by a tag, the source of the copy; the Head, the
// client's context and its tag given on request.
#pragma once
#include "Xext/glx/glcopybed.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Proxy/xcore.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/xvfbsuite.h"

#include <GL/glx.h>

class GlCopySourceSuite : public XvfbSuite {
protected:
    // owner: the client index the tag is bound for (0: none).
    void openSource(std::vector<int> attributes, int side, uint32_t owner = 1)
    {
        ASSERT_EQ(dGLOpenInstance("libGL:libGL.so.1", 68, display, 0, &instance, &features),
                  nullptr);
        attributes.push_back(None);
        XVisualInfo *info = instance->entryPoints.glXChooseVisual(display, 0, attributes.data());
        ASSERT_NE(info, nullptr);
        visual.visualId = uint32_t(info->visualid);
        visual.depth = uint8_t(info->depth);
        visual.glRgba = 1;
        XSetWindowAttributes set = {};
        set.colormap =
            XCreateColormap(display, DefaultRootWindow(display), info->visual, AllocNone);
        window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, side, side, 0,
                               info->depth, InputOutput, info->visual, CWColormap, &set);
        XFree(info);
        XSync(display, False);
        source = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
        ASSERT_NE(source, 0u);
        sourceTag = dGLBindTag(instance, source, uint32_t(window), uint32_t(window), owner);
        ASSERT_NE(sourceTag, 0u);
    }
    // The screen's one Head, with the instance and what it found.
    void giveHead()
    {
        head.dglInstance = instance;
        head.metaScreen = &screen;
        head.prev = &head;
        strcpy(head.name, "test:0.0");
        screen.heads = &head;
        screen.headCount = 1;
        screen.gl.features = features;
    }
    // The client's context of the source, in client 2's row of ids, its
    // share group the suite's.
    void giveContext(uint32_t contextId)
    {
        context.metaScreen = &screen;
        context.config = &visual;
        context.shareGroup = &group;
        context.contextId = contextId;
        context.directHandle = source;
        client.index = 2;
    }
    // A GLX block of the major given whose tag 1 binds the context to the
    // drawable, as the source's tag does in the library.
    void giveTag(uint8_t major, uint32_t drawableId)
    {
        GlxGlobals &glx = proxyState->extensions.glx;
        savedGlx = glx;
        tagsGiven = true;
        glx.major = major;
        glx.tags = static_cast<GlxTag *>(calloc(glxTagBlock, sizeof(GlxTag)));
        glx.tagCount = 2;
        GlxTag &tag = glx.tags[1];
        tag.owner = &client;
        tag.context = &context;
        tag.contextId = context.contextId;
        tag.drawableId = drawableId;
        tag.drawableVisual = &visual;
        tag.metaScreen = &screen;
        tag.displayTag = sourceTag;
    }
    void TearDown() override
    {
        if (tagsGiven) {
            GlxGlobals &glx = proxyState->extensions.glx;
            free(glx.tags);
            glx = savedGlx;
        }
        if (!instance)
            return;
        dGLDestroyContext(instance, source);
        dGLCloseInstance(instance);
        XDestroyWindow(display, window);
        XSync(display, False);
    }

    const DglEntryPoints &gl()
    {
        dGLMakeCurrent(instance, sourceTag);
        return instance->entryPoints;
    }

    GlFeatures features{};
    DglInstance *instance = nullptr;
    Window window = 0;
    VisualRecord visual{};
    uint32_t source = 0, sourceTag = 0;
    Head head{};
    MetaScreen screen{};
    GlxShareGroup group{};
    GlxContext context{};
    ProxyClient client{};
    GlxGlobals savedGlx{};
    bool tagsGiven = false;
};
