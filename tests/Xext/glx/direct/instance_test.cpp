// Xext/glx/direct/instance_test.cpp - direct-rendering instances on the system's GL
// library in front of an Xvfb: the bring-up's probe, sharing by display and
// list text, the scratch buffer, handle numbers, and library contexts and
// drawables made and destroyed with the reload after the last of them.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <sys/resource.h>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/xvfbsuite.h"
#include "Proxy/config/plurivoxparser.h"
#include "xhelpers/misc.h"
#include "support/sanitizers.h"
#include "support/logcapture.h"
#include "support/xvfb.h"

namespace {

class GlInstance : public XvfbSuite {
protected:
    void TearDown() override { EXPECT_EQ(dGLHasInstances(), 0) << "an instance left open"; }

    const char *open(const char *list, DglInstance **instance, GlFeatures *features)
    {
        return dGLOpenInstance(list, 68, display, 0, instance, features);
    }
    // A visual of the screen that the library renders to.
    uint32_t glVisual(DglInstance *instance)
    {
        int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, None};
        XVisualInfo *info = instance->entryPoints.glXChooseVisual(display, 0, attributes);
        uint32_t id = info ? (uint32_t)info->visualid : 0;
        XFree(info);
        return id;
    }
};

TEST_F(GlInstance, TheProbeFillsTheFeaturesAndLogsTheRenderer)
{
    LogCapture capture("instance_test", {&logStepChannel}, true);
    DglInstance *instance = nullptr;
    GlFeatures features;
    memset(&features, 0xEE, sizeof features);
    ASSERT_EQ(open("libGL:libGL.so.1", &instance, &features), nullptr);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(features.glxVersion, 68u);
    // Xvfb has no DRI: the library renders in software, yet directly.
    EXPECT_EQ(features.direct, 1u);
    EXPECT_GT(features.renderer[0], 0);
    EXPECT_NE(strstr(features.version, "."), nullptr) << features.version;
    EXPECT_GT(features.maxTextureWidth, 0);
    EXPECT_EQ(features.maxTextureHeight, features.maxTextureWidth);
    EXPECT_GT(features.maxViewportWidth, 0);
    EXPECT_GT(features.lights, 0);
    EXPECT_GT(features.textureUnits, 0);
    EXPECT_EQ(features.textureUnits % 2, 0);
    EXPECT_NE(strstr(features.glExtensionList, "GL_ARB_multitexture"), nullptr);
    EXPECT_NE(strstr(features.glxExtensionList, "GLX_"), nullptr);
    // The library's own renderer queries, which no GLX request serves.
    EXPECT_EQ(strstr(features.glxExtensionList, "GLX_MESA_query_renderer"), nullptr)
        << features.glxExtensionList;
    EXPECT_EQ(memcmp(&instance->features, &features, sizeof features), 0);
    EXPECT_EQ(instance->glVersionCode, 67u); // GLX 1.4 is served as GL 1.3
    EXPECT_EQ(dGLLane(instance).scratchSize, dglScratchStart);

    std::string enabled;
    for (const std::string &line : LogCapture::lines())
        if (line.find("GLXvorn enabled at ") != std::string::npos)
            enabled = line;
    EXPECT_NE(enabled.find(" using libGL.so.1: "), std::string::npos) << enabled;
    EXPECT_NE(enabled.find(features.renderer), std::string::npos) << enabled;
    dGLCloseInstance(instance);
}

// The user's one line about the display's GL goes to the note channel, which
// a default configuration shows; a context the library could not make
// direct is not claimed for the program.
TEST_F(GlInstance, TheAnnouncementNamesWhoRendersAndTheOfferedVersion)
{
    DglInstance *instance = nullptr;
    GlFeatures features;
    ASSERT_EQ(open("libGL:libGL.so.1", &instance, &features), nullptr);
    char displayName[] = ":57";
    char *savedName = proxyConfig.displayName;
    proxyConfig.displayName = displayName;
    std::string real = xmiscShortDisplayName(display);
    std::string renderer = features.renderer;
    ASSERT_FALSE(renderer.empty());
    struct Case {
        uint8_t direct;
        const char *renderer; // NULL: the library's own
        std::string line;
    } cases[] = {
        {1, NULL,
         "GL for display :57 is rendered inside the program by " + renderer +
             ", offering GL 2.1 (libGL.so.1, in front of " + real + ")"},
        {0, NULL,
         "GL for display :57 is rendered by display " + real +
             " through the program's "
             "libGL.so.1 with " +
             renderer + ", offering GL 2.1"},
        {1, "",
         "GL for display :57 is rendered inside the program by an unnamed renderer, offering GL "
         "2.1 (libGL.so.1, in front of " +
             real + ")"},
    };
    for (const Case &c : cases) {
        instance->features.direct = c.direct;
        if (c.renderer)
            snprintf(instance->features.renderer, sizeof instance->features.renderer, "%s",
                     c.renderer);
        LogCapture capture("instance_test", {&logNoteChannel}, true);
        dGLAnnounce(instance, "2.1");
        EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{c.line});
    }
    proxyConfig.displayName = savedName;
    dGLCloseInstance(instance);
}

TEST_F(GlInstance, HeadsOfOneDisplayAndListShareOneInstance)
{
    DglInstance *first = nullptr, *second = nullptr, *other = nullptr;
    GlFeatures features;
    ASSERT_EQ(open("libGL:libGL.so.1", &first, &features), nullptr);
    ASSERT_EQ(open("libGL:libGL.so.1", &second, &features), nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->extraRefs, 1u);
    // An equivalent list is another text: an instance of its own.
    ASSERT_EQ(open("libGL.so.1", &other, &features), nullptr);
    EXPECT_NE(other, first);
    dGLCloseInstance(other);
    dGLCloseInstance(second);
    EXPECT_EQ(first->extraRefs, 0u);
    EXPECT_EQ(dglGlobals.instances, first);
    dGLCloseInstance(first);
}

TEST_F(GlInstance, AFailedBringUpLeavesNoInstanceAndTheSharedOneUnchanged)
{
    DglInstance *shared = nullptr;
    GlFeatures features;
    ASSERT_EQ(open("libGL:libGL.so.1", &shared, &features), nullptr);
    DglInstance *untouched = (DglInstance *)&features;
    const char *message = open("/no/such/libGL.so", &untouched, &features);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(message).rfind("Can't open library '/no/such/libGL.so'", 0), 0u);
    EXPECT_EQ(untouched, (DglInstance *)&features);
    EXPECT_EQ(dglGlobals.instances, shared);
    EXPECT_EQ(shared->next, nullptr);
    EXPECT_EQ(shared->extraRefs, 0u);
    dGLCloseInstance(shared);
}

TEST_F(GlInstance, ALibraryThatCrashesInTheProbeIsCaught)
{
    struct sigaction before;
    sigaction(SIGSEGV, nullptr, &before);
    DglInstance *instance = nullptr;
    GlFeatures features;
    setenv("STUBGL_CRASH", "glXCreateContext", 1);
    const char *message = open(ORT_STUBGL_LOWER, &instance, &features);
    unsetenv("STUBGL_CRASH");
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "GL lib has crashed");
    EXPECT_EQ(instance, nullptr);
    // The guard is gone again: what handled SIGSEGV before does again.
    struct sigaction after;
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ((void *)after.sa_handler, (void *)before.sa_handler);
}

TEST_F(GlInstance, ScratchGrowsKeepsAndFailsWithoutPretending)
{
    DglInstance *instance = nullptr;
    GlFeatures features;
    ASSERT_EQ(open("libGL:libGL.so.1", &instance, &features), nullptr);
    uint8_t *start = dGLGetScratch(instance, 100);
    EXPECT_EQ(start, dGLLane(instance).scratch);
    EXPECT_EQ(dGLGetScratch(instance, dglScratchStart), start);
    uint8_t *larger = dGLGetScratch(instance, 3 * dglScratchStart);
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(dGLLane(instance).scratchSize, 3 * dglScratchStart);
    larger[3 * dglScratchStart - 1] = 1; // the whole size is there
#if !ORT_ASAN                            // the sanitizer reserves more than any limit
    {
        // With the address space capped near what is mapped, a growth fails:
        // NULL, and no size claimed afterwards.
        rlimit saved;
        getrlimit(RLIMIT_AS, &saved);
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        ASSERT_NE(statm, nullptr);
        ASSERT_EQ(fscanf(statm, "%ld", &pages), 1);
        fclose(statm);
        rlimit capped = saved;
        capped.rlim_cur = (rlim_t)pages * sysconf(_SC_PAGESIZE) + (256u << 20);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
        uint8_t *failed = dGLGetScratch(instance, UINT32_MAX);
        setrlimit(RLIMIT_AS, &saved);
        EXPECT_EQ(failed, nullptr);
        EXPECT_EQ(dGLLane(instance).scratchSize, 0u);
        EXPECT_NE(dGLGetScratch(instance, 16), nullptr);
    }
#endif
    dGLResetScratch(instance);
    EXPECT_EQ(dGLLane(instance).scratchSize, dglScratchStart);
    dGLCloseInstance(instance);
}

TEST_F(GlInstance, ContextsAndDrawablesOnTheLibraryAndTheReloadAfterTheLast)
{
    LogCapture capture("instance_test", {&logStepChannel, &logXhintChannel}, true);
    DglInstance *instance = nullptr;
    GlFeatures features;
    ASSERT_EQ(open("libGL:libGL.so.1", &instance, &features), nullptr);
    uint32_t visual = glVisual(instance);
    ASSERT_NE(visual, 0u);

    uint32_t context = dGLCreateContext(instance, 0, visual, 0, nullptr, 0);
    ASSERT_NE(context, 0u);
    uint32_t shared = dGLCreateContext(instance, 0, visual, context, nullptr, 0);
    EXPECT_EQ(shared, context + 1); // one counter, never reset
    EXPECT_NE(dGLContextOfHandle(instance, shared), nullptr);
    EXPECT_EQ(dGLContextOfHandle(instance, shared + 1), nullptr);
    EXPECT_EQ(dGLCreateContext(instance, 0, 0x7777, 0, nullptr, 0), 0u);
    EXPECT_EQ(LogCapture::lines().back().find("GLXvorn: Unknown visual #30583 in dGLCreateContext"),
              LogCapture::lines().back().size() - strlen("GLXvorn: Unknown visual #30583 in "
                                                         "dGLCreateContext by no client"));

    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
    Pixmap pixmap =
        XCreatePixmap(display, DefaultRootWindow(display), 8, 8, DefaultDepth(display, 0));
    XSync(display, False);
    uint32_t glxPixmap = dGLCreateGLXPixmap(instance, 0, visual, pixmap, {8, 8});
    EXPECT_NE(glxPixmap, 0u);
    EXPECT_EQ(instance->glxPixmapCount, 1u);

    // The library draws into the bound drawable.
    uint32_t tag = dGLBindTag(instance, context, window, window, 5);
    ASSERT_EQ(tag, 1u);
    dGLMakeCurrent(instance, tag);
    EXPECT_EQ(dGLLane(instance).currentTag, tag);
    const DglEntryPoints &gl = instance->entryPoints;
    gl.glClearColor(1, 0, 0, 1);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    dGLFinishAll(instance);
    uint8_t pixel[4] = {0, 0, 0, 0};
    gl.glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);
    EXPECT_EQ(dGLQueryInteger(instance, GL_MAX_LIGHTS), features.lights);
    // The probe counts the units twice (coordinate sets and image units).
    EXPECT_EQ(features.textureUnits, 2 * dGLQueryInteger(instance, GL_MAX_TEXTURE_UNITS));

    auto reloads = [] {
        size_t n = 0;
        for (const std::string &line : LogCapture::lines())
            n += line.find("GLXvorn: Last resource at ") != std::string::npos;
        return n;
    };
    dGLDestroyContext(instance, context);
    EXPECT_EQ(instance->tagCount, 0u); // its tag went with it
    EXPECT_EQ(dGLLane(instance).currentTag, 0u);
    dGLDestroyGLXPixmap(instance, glxPixmap);
    EXPECT_EQ(reloads(), 0u) << "a context remains";
    dGLLane(instance).inBeginEnd = 1;
    dGLLane(instance).clientArrayOn[3] = 1;
    dGLDestroyContext(instance, shared);
    EXPECT_EQ(reloads(), 1u);
    EXPECT_EQ(dGLLane(instance).inBeginEnd, 0);
    EXPECT_EQ(dGLLane(instance).clientArrayOn[3], 0);
    ASSERT_NE(instance->library, nullptr);
    // The reloaded table works: a context of the next handle number.
    uint32_t again = dGLCreateContext(instance, 0, visual, 0, nullptr, 0);
    EXPECT_EQ(again, shared + 1);
    dGLDestroyContext(instance, again);
    EXPECT_EQ(reloads(), 2u);
    XFreePixmap(display, pixmap);
    XDestroyWindow(display, window);
    dGLCloseInstance(instance);
}

TEST_F(GlInstance, PbuffersByFBConfigId)
{
    LogCapture capture("instance_test", {&logProblemChannel}, true);
    DglInstance *instance = nullptr;
    GlFeatures features;
    ASSERT_EQ(open("libGL:libGL.so.1", &instance, &features), nullptr);
    const DglEntryPoints &gl = instance->entryPoints;
    int count = 0;
    GLXFBConfig *configs = gl.glXGetFBConfigs(display, 0, &count);
    ASSERT_GT(count, 1);
    int id = 0;
    gl.glXGetFBConfigAttrib(display, configs[count - 1], GLX_FBCONFIG_ID, &id);
    EXPECT_EQ(dGLFindFBConfig(instance, 0, id), configs[count - 1]);
    EXPECT_EQ(dGLFindFBConfig(instance, 0, 0xFFFFFF), nullptr);
    int pbufferId = 0;
    for (int i = 0; i < count && !pbufferId; i++) {
        int types = 0;
        gl.glXGetFBConfigAttrib(display, configs[i], GLX_DRAWABLE_TYPE, &types);
        if (types & GLX_PBUFFER_BIT)
            gl.glXGetFBConfigAttrib(display, configs[i], GLX_FBCONFIG_ID, &pbufferId);
    }
    XFree(configs);
    ASSERT_NE(pbufferId, 0);
    uint32_t pbuffer = dGLCreatePbuffer(instance, 0, pbufferId, 16, 16, 0, 1);
    EXPECT_NE(pbuffer, 0u);
    EXPECT_EQ(instance->pbufferCount, 1u);
    EXPECT_EQ(dGLCreatePbuffer(instance, 0, 0xFFFFFF, 16, 16, 0, 1), 0u);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("UNE"), std::string::npos);
    // Contexts by FBConfig id too; an unknown one makes none.
    uint32_t context = dGLCreateNewContext(instance, 0, pbufferId, GLX_RGBA_TYPE, 0);
    EXPECT_NE(context, 0u);
    EXPECT_EQ(dGLCreateNewContext(instance, 0, 0xFFFFFF, GLX_RGBA_TYPE, 0), 0u);
    EXPECT_EQ(LogCapture::lines().size(), 2u);
    dGLDestroyContext(instance, context);
    EXPECT_EQ(instance->pbufferCount, 1u);
    dGLDestroyPbuffer(instance, pbuffer);
    EXPECT_EQ(instance->pbufferCount, 0u);
    XSync(display, False);
    dGLCloseInstance(instance);
}

} // namespace
