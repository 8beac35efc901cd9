// Xext/glx/tagbed.h - the GLX block installed for a client of either byte
// order with three context tags in the table: tag 1 the client's, bound to a
// context, tag 2 another client's, tag 3 the client's without a context. The
// display knows them as 0x51, 0x52 and 0x53.
#pragma once
#include "Xext/blockbed.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Xext/glx/glx.h"
#include "Xext/glx/negotiate.h"
#include "Xext/glx/render.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/tags.h"

namespace tagbed {
// Problem lines ("UNE", "Out of memory ...") of the GLX code, with their files.
inline std::vector<std::string> problems;
inline std::vector<std::string> hints;
inline LogWriteHook *blockHook = nullptr;
inline void captureLog(LogChannel *channel, const char *file, int line, const char *message)
{
    if (channel == logProblemChannel && std::string(file).find("glx") != std::string::npos)
        problems.push_back(message);
    if (channel == logXhintChannel)
        hints.push_back(message);
    blockHook(channel, file, line, message);
}
} // namespace tagbed

class GlxTagBed : public BlockBed {
protected:
    static constexpr uint32_t ownTag = 1, otherTag = 2, bareTag = 3;

    void SetUp() override
    {
        giveScreen();
        GlFeatures &merged = screen.gl.features;
        glfeatSetDefaults(&merged);
        merged.glxVersion = 68;
        strcpy(merged.vendor, "Merged vendor");
        strcpy(merged.renderer, "Merged renderer");
        strcpy(merged.version, "1.4 merged");
        strcpy(merged.shadingLanguageVersion, "1.10 merged");
        strcpy(merged.glExtensionList, "GL_ARB_multitexture");
        ASSERT_NO_FATAL_FAILURE(install(glxInit, "GLX"));
        tagbed::problems.clear();
        tagbed::hints.clear();
        tagbed::blockHook = logWriteHook;
        logWriteHook = tagbed::captureLog;
        logEnable(logXhintChannel);

        context.metaScreen = &screen;
        context.shareGroup = &group;
        contextId = resNewId(client);
        context.contextId = contextId;
        GlxGlobals *glx = &proxyState->extensions.glx;
        glx->tags = static_cast<GlxTag *>(calloc(4, sizeof(GlxTag)));
        glx->tagCount = 4;
        bind(ownTag, client, &context, 0x51);
        bind(otherTag, &otherClient, &context, 0x52);
        bind(bareTag, client, nullptr, 0x53);
    }
    void TearDown() override
    {
        if (client)
            glxRenderReleaseClient(client);
        free(group.textures);
        BlockBed::TearDown();
    }
    void bind(uint32_t number, ProxyClient *owner, GlxContext *bound, uint32_t displayTag)
    {
        GlxTag &tag = proxyState->extensions.glx.tags[number];
        tag.owner = owner;
        tag.context = bound;
        tag.contextId = bound ? bound->contextId : 0;
        tag.metaScreen = &screen;
        tag.displayTag = displayTag;
    }
    // The requests the display got, each whole.
    std::vector<Bytes> displayRequests() { return splitRequests(bed.displayReceived(0, 0)); }

    uint32_t contextId = 0;
    ProxyClient otherClient{};
    GlxShareGroup group{};
    GlxContext context{};
};
