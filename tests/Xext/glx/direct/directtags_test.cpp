// Xext/glx/direct/directtags_test.cpp - the tag table, the denials of open
// primitives and the library calls of tags, contexts and drawables, on an instance whose
// entries are the test's own recorders (a display of an Xvfb gives names
// and visuals).
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/xcore.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/instance.h"
#include "runtime/orders.h"
#include "Xext/glx/xvfbsuite.h"
#include "support/logcapture.h"
#include "xhelpers/xtarget.h"
#include "support/xvfb.h"

namespace {

std::vector<std::string> calls;
GLXContext lastCurrent;
bool copyRefused; // the library's copy draws an X error from the display
uint32_t lastDraw, lastRead;
int attributeWords;    // words before the terminating zero
uint32_t configVisual; // the id of the one config, and of its visual

GLXContext context(uintptr_t n)
{
    return (GLXContext)(0x1000 * n);
}

class DirectTags : public XvfbSuite {
protected:
    void SetUp() override
    {
        calls.clear();
        instance.reset(new DglInstance());
        instance->display = display;
        snprintf(instance->libraryList, sizeof instance->libraryList, "%s", ORT_STUBGL_LOWER);
        DglEntryPoints &gl = instance->entryPoints;
        gl.glXMakeContextCurrent = [](Display *, GLXDrawable draw, GLXDrawable,
                                      GLXContext context) -> Bool {
            calls.push_back("glXMakeContextCurrent");
            lastCurrent = context;
            lastDraw = (uint32_t)draw;
            return True;
        };
        gl.glXMakeCurrent = [](Display *, GLXDrawable, GLXContext) -> Bool {
            calls.push_back("glXMakeCurrent");
            return True;
        };
        gl.glXDestroyContext = [](Display *, GLXContext) { calls.push_back("glXDestroyContext"); };
        gl.glFlush = [] { calls.push_back("glFlush"); };
        gl.glFinish = [] { calls.push_back("glFinish"); };
        gl.glXWaitGL = [] { calls.push_back("glXWaitGL"); };
        gl.glXDestroyGLXPixmap = [](Display *, GLXPixmap) {
            calls.push_back("glXDestroyGLXPixmap");
        };
        gl.glXCopyContext = [](Display *display, GLXContext, GLXContext, unsigned long) {
            calls.push_back("glXCopyContext");
            if (copyRefused)
                XMapWindow(display, 0x7FFFFFF); // no such window
        };
        copyRefused = false;
        // One config, of the display's default visual.
        configVisual = uint32_t(DefaultVisual(display, 0)->visualid);
        gl.glXGetFBConfigs = [](Display *, int, int *count) -> GLXFBConfig * {
            *count = 1;
            auto *configs = static_cast<GLXFBConfig *>(malloc(sizeof(GLXFBConfig)));
            configs[0] = reinterpret_cast<GLXFBConfig>(uintptr_t(0x5000));
            return configs;
        };
        gl.glXGetFBConfigAttrib = [](Display *, GLXFBConfig, int, int *value) -> int {
            *value = int(configVisual);
            return Success;
        };
        gl.glXCreateContextAttribsARB = [](Display *, GLXFBConfig, GLXContext, Bool,
                                           const int *list) -> GLXContext {
            attributeWords = 0;
            while (list[attributeWords])
                attributeWords++;
            return context(99);
        };
        for (uintptr_t n = 1; n <= 3; n++)
            handles[n] = dGLAddContext(instance.get(), context(n));
    }
    void TearDown() override
    {
        currentClient = nullptr;
        free(dGLLane(instance.get()).scratch); // a reload's
        // The records only: the contexts are the test's numbers.
        while (DglContextHandle *record = instance->contextHandles) {
            instance->contextHandles = record->next;
            free(record);
        }
        closeLaneDisplays();
    }
    // The connections the contexts were made on are real ones.
    void closeLaneDisplays()
    {
        while (DglLaneDisplay *lane = instance->laneDisplays) {
            instance->laneDisplays = lane->next;
            XCloseDisplay(lane->display);
            free(lane);
        }
    }
    uint32_t bind(int n, uint32_t draw, uint32_t owner = 0)
    {
        return dGLBindTag(instance.get(), handles[n], draw, draw, owner);
    }
    size_t count(const std::string &name)
    {
        return (size_t)std::count(calls.begin(), calls.end(), name);
    }

    std::unique_ptr<DglInstance> instance;
    uint32_t handles[4] = {};
};

TEST_F(DirectTags, BindingReusesEqualAndFreeSlotsAndDestroyingLowersTheCount)
{
    LogCapture capture("directtags_test", {&logXhintChannel}, true);
    EXPECT_EQ(bind(1, 0x50, 7), 1u);
    EXPECT_EQ(bind(1, 0x50, 8), 1u);
    EXPECT_EQ(instance->tags[1].owner, 8u);
    EXPECT_EQ(instance->tags[1].fresh, 1);
    EXPECT_EQ(bind(2, 0x50), 2u);
    EXPECT_EQ(bind(1, 0x51), 3u);
    EXPECT_EQ(instance->tagCount, 3u);

    dGLDestroyTag(instance.get(), 2);
    EXPECT_EQ(instance->tagCount, 3u);
    EXPECT_EQ(instance->tags[2].context, nullptr);
    EXPECT_EQ(bind(3, 0x52), 2u); // the free slot again
    dGLDestroyTag(instance.get(), 2);
    dGLDestroyTag(instance.get(), 3);
    EXPECT_EQ(instance->tagCount, 1u); // down past the free slot 2
    EXPECT_TRUE(LogCapture::lines().empty());

    dGLDestroyTag(instance.get(), 3);
    ASSERT_EQ(LogCapture::lines().size(), 2u);
    EXPECT_NE(LogCapture::lines()[0].find("GLXvorn: Invalid tag #3 for "), std::string::npos);
    EXPECT_NE(LogCapture::lines()[1].find("Unknown tag 3 in dGLDestroyTag("), std::string::npos);
    EXPECT_EQ(instance->tagCount, 1u);
    dGLDestroyTag(instance.get(), 1);
    EXPECT_EQ(instance->tagCount, 0u);
    EXPECT_EQ(dGLLane(instance.get()).currentTag, 0u);

    EXPECT_EQ(dGLBindTag(instance.get(), 4711, 0x50, 0x50, 0), 0u);
}

TEST_F(DirectTags, The256thBindingIsRefused)
{
    for (uint32_t drawable = 1; drawable <= 255; drawable++)
        ASSERT_EQ(bind(1, drawable), drawable);
    EXPECT_EQ(bind(1, 256), 0u);
    EXPECT_EQ(instance->tagCount, 255u);
    EXPECT_EQ(bind(1, 17), 17u); // an existing binding still comes back
    dGLDestroyTag(instance.get(), 17);
    EXPECT_EQ(bind(1, 256), 17u);
}

TEST_F(DirectTags, MakeCurrentOfAnInvalidTagChangesNothing)
{
    LogCapture capture("directtags_test", {&logXhintChannel}, true);
    uint32_t tag = bind(2, 0x60);
    dGLMakeCurrent(instance.get(), tag);
    EXPECT_EQ(dGLLane(instance.get()).currentTag, tag);
    EXPECT_EQ(lastCurrent, context(2));
    EXPECT_EQ(lastDraw, 0x60u);
    EXPECT_EQ(instance->tags[tag].fresh, 0);
    bind(1, 0x61);
    dGLDestroyTag(instance.get(), 2);
    calls.clear();
    for (uint32_t invalid : {0u, 2u, 200u}) {
        dGLMakeCurrent(instance.get(), invalid);
        EXPECT_EQ(dGLLane(instance.get()).currentTag, 0u);
    }
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(LogCapture::lines().size(), 3u);
    EXPECT_NE(LogCapture::lines()[0].find("GLXvorn: Invalid tag #0 for "), std::string::npos);
}

int64_t clockMs;

// A client that overstayed inside glBegin is denied until its time: its
// open primitives hold nobody meanwhile. Its own slot is taken again; with
// every slot in use, the one that frees first goes to the next client.
TEST_F(DirectTags, ADenialLastsUntilItsTimeAndTakesTheSlotThatFreesFirst)
{
    loopInit();
    clockMs = 1000;
    loopSetClock([] { return clockMs; });
    loopPass(0);
    DglInstance *on = instance.get();
    dGLDenyHold(on, 7, 1500);
    EXPECT_TRUE(dGLHoldDenied(on, 7));
    EXPECT_FALSE(dGLHoldDenied(on, 8));
    clockMs = 1499;
    loopPass(0);
    EXPECT_TRUE(dGLHoldDenied(on, 7)) << "still denied";
    clockMs = 1500;
    loopPass(0);
    EXPECT_FALSE(dGLHoldDenied(on, 7)) << "its time passed";
    dGLDenyHold(on, 7, 1600);
    dGLDenyHold(on, 7, 1700);
    for (uint32_t client = 100; client < 115; client++)
        dGLDenyHold(on, client, 2000 + client);
    EXPECT_TRUE(dGLHoldDenied(on, 7)) << "its one slot moved on, the others took the rest";
    dGLDenyHold(on, 200, 3000);
    EXPECT_FALSE(dGLHoldDenied(on, 7)) << "the slot that frees first went";
    EXPECT_TRUE(dGLHoldDenied(on, 100));
    EXPECT_TRUE(dGLHoldDenied(on, 200));
    loopSetClock(nullptr);
    loopFreeAll();
}

TEST_F(DirectTags, FinishAllFlushesInsideBeginEndAndEndsOnTheLowestTag)
{
    for (uint32_t tag : {bind(1, 0x80), bind(2, 0x81), bind(3, 0x82)})
        dGLMakeCurrent(instance.get(), tag);
    // Never made current, so it drew nothing.
    bind(1, 0x83);
    dGLDestroyTag(instance.get(), 2);
    calls.clear();
    instance->tags[1].queued = instance->tags[3].queued = 100;
    dGLFinishAll(instance.get());
    EXPECT_EQ(count("glFinish"), 2u);
    EXPECT_EQ(count("glFlush"), 0u);
    EXPECT_EQ(dGLLane(instance.get()).currentTag, 1u);
    EXPECT_EQ(instance->tags[1].queued + instance->tags[3].queued, 0u) << "drawn";
    calls.clear();
    instance->tags[1].queued = instance->tags[3].queued = 100;
    dGLLane(instance.get()).inBeginEnd = 1;
    dGLFinishAll(instance.get());
    EXPECT_EQ(count("glFinish"), 0u);
    EXPECT_EQ(count("glFlush"), 2u);
    EXPECT_EQ(count("glXWaitGL"), 2u);
    // Nothing of an open primitive is drawn: what it holds stays counted.
    EXPECT_EQ(instance->tags[1].queued, 100u);
    EXPECT_EQ(instance->tags[3].queued, 100u);
}

TEST_F(DirectTags, AttributeListsPastTheCopysRoomAreRefused)
{
    std::vector<uint32_t> pairs(2 * 50, 1);
    attributeWords = -1;
    EXPECT_EQ(dGLCreateContext(instance.get(), 0, configVisual, 0, pairs.data(), 50), 0u);
    EXPECT_EQ(attributeWords, -1) << "the library was not asked";
    EXPECT_NE(dGLCreateContext(instance.get(), 0, configVisual, 0, pairs.data(), 49), 0u);
    EXPECT_EQ(attributeWords, 98);
}

// A creation with a visual or config the display does not have opens no
// connection for the client's lane, which would stay until it leaves; one
// that the library can make opens it.
TEST_F(DirectTags, ACreationThatCannotBeMadeOpensNoConnection)
{
    LogCapture capture("directtags_test", {&logXhintChannel, &logProblemChannel}, true);
    constexpr uint32_t unknown = 0x7777;
    const uint32_t pair[2] = {0x2091, 2}; // GLX_CONTEXT_MAJOR_VERSION_ARB
    struct Case {
        const char *name;
        uint32_t (*create)(DglInstance *, uint32_t id, const uint32_t *pair);
        uint32_t id;
        bool made;
    } cases[] = {
        {"a context of an unknown visual",
         [](DglInstance *on, uint32_t id, const uint32_t *) {
             return dGLCreateContext(on, 0, id, 0, NULL, 0);
         },
         unknown, false},
        {"an attribute list's context of an unknown visual",
         [](DglInstance *on, uint32_t id, const uint32_t *list) {
             return dGLCreateContext(on, 0, id, 0, list, 1);
         },
         unknown, false},
        {"a context of an unknown config",
         [](DglInstance *on, uint32_t id, const uint32_t *) {
             return dGLCreateNewContext(on, 0, id, GLX_RGBA_TYPE, 0);
         },
         unknown, false},
        {"a pbuffer of an unknown config",
         [](DglInstance *on, uint32_t id, const uint32_t *) {
             return dGLCreatePbuffer(on, 0, id, 16, 16, 0, 0);
         },
         unknown, false},
        {"an attribute list's context of a known visual",
         [](DglInstance *on, uint32_t id, const uint32_t *list) {
             return dGLCreateContext(on, 0, id, 0, list, 1);
         },
         configVisual, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        closeLaneDisplays();
        uint32_t result = c.create(instance.get(), c.id, pair);
        EXPECT_EQ(result != 0, c.made);
        EXPECT_EQ(instance->laneDisplays != nullptr, c.made);
    }
}

TEST_F(DirectTags, DestroyingAContextTakesItsTagsAndTheLastResourceReloads)
{
    LogCapture capture("directtags_test", {&logStepChannel, &logXhintChannel}, true);
    bind(1, 0x90);
    bind(2, 0x90);
    bind(1, 0x91);
    dGLDestroyContext(instance.get(), handles[1]);
    EXPECT_EQ(instance->tags[1].context, nullptr);
    EXPECT_EQ(instance->tagCount, 2u);
    EXPECT_EQ(count("glXDestroyContext"), 1u);
    EXPECT_EQ(dGLContextOfHandle(instance.get(), handles[1]), nullptr);
    dGLDestroyContext(instance.get(), handles[1]);
    ASSERT_FALSE(LogCapture::lines().empty());
    char unknown[80];
    snprintf(unknown, sizeof unknown, "Unknown context 0x%x in dGLDestroyContext(", handles[1]);
    EXPECT_NE(LogCapture::lines().back().find(unknown), std::string::npos);

    // A GLX pixmap whose count is 0 triggers nothing; the last one of
    // several resources neither, while contexts remain.
    auto reloads = [] {
        size_t n = 0;
        for (const std::string &line : LogCapture::lines())
            n += line.find("GLXvorn: Last resource at ") != std::string::npos;
        return n;
    };
    dGLDestroyGLXPixmap(instance.get(), 0x400);
    instance->glxPixmapCount = 1;
    dGLDestroyGLXPixmap(instance.get(), 0x401);
    EXPECT_EQ(reloads(), 0u);
    dGLDestroyContext(instance.get(), handles[2]);
    instance->entryPoints.glXDestroyPbuffer = [](Display *, GLXPbuffer) {};
    instance->pbufferCount = 1; // a pbuffer outlives the last context
    dGLDestroyContext(instance.get(), handles[3]);
    EXPECT_EQ(reloads(), 0u);
    dGLDestroyPbuffer(instance.get(), 0x500);
    EXPECT_EQ(reloads(), 1u);
    EXPECT_EQ(instance->tagCount, 0u);
    EXPECT_NE(instance->library, nullptr); // the list's library, resolved again
}

// A binding names its read drawable apart from its draw drawable, and one
// differing only in the read drawable is a binding of its own.
TEST_F(DirectTags, TheReadDrawableIsTheBindingsOwn)
{
    instance->entryPoints.glXMakeContextCurrent = [](Display *, GLXDrawable draw, GLXDrawable read,
                                                     GLXContext) -> Bool {
        lastDraw = uint32_t(draw);
        lastRead = uint32_t(read);
        return True;
    };
    uint32_t first = dGLBindTag(instance.get(), handles[1], 0x70, 0x80, 0);
    uint32_t second = dGLBindTag(instance.get(), handles[1], 0x70, 0x81, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(dGLBindTag(instance.get(), handles[1], 0x70, 0x80, 0), first);
    struct Case {
        uint32_t tag, read;
    };
    for (const Case &each : {Case{first, 0x80}, Case{second, 0x81}}) {
        dGLMakeCurrent(instance.get(), each.tag);
        EXPECT_EQ(lastDraw, 0x70u);
        EXPECT_EQ(lastRead, each.read);
    }
}

// Tag 0 names no binding: nothing is made current. The source's tag is made
// current and flushed before the copy. A copy the display refuses is
// reported to the caller, its error caught rather than logged.
TEST_F(DirectTags, CopyContextBindsOnlyANamedTagAndReportsARefusal)
{
    LogCapture capture("directtags_test", {&logXhintChannel, &logProblemChannel, &logXerrorChannel},
                       true);
    XErrorHandler previous = XSetErrorHandler(xtgtErrorHandler);
    uint32_t tag = bind(1, 0x60);
    const std::vector<std::string> flushedCopy = {"glXMakeContextCurrent", "glFlush",
                                                  "glXCopyContext"};
    struct Case {
        const char *name;
        uint32_t source, tag;
        bool refused;
        int result;
        std::vector<std::string> calls;
        const char *logged; // NULL: nothing
    } cases[] = {
        {"the source's tag", handles[1], tag, false, 1, flushedCopy, NULL},
        {"the tag already current", handles[1], tag, false, 1, {"glFlush", "glXCopyContext"}, NULL},
        {"tag 0 while a tag is current", handles[1], 0, false, 1, {"glXCopyContext"}, NULL},
        {"refused by the display", handles[1], 0, true, 0, {"glXCopyContext"}, NULL},
        {"an unknown handle", 4711, 0, false, 0, {}, "UNE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        LogCapture::lines().clear();
        copyRefused = c.refused;
        EXPECT_EQ(dGLCopyContext(instance.get(), c.source, handles[2], 0x4000, c.tag), c.result);
        EXPECT_EQ(calls, c.calls);
        if (c.logged) {
            ASSERT_EQ(LogCapture::lines().size(), 1u);
            EXPECT_NE(LogCapture::lines()[0].find(c.logged), std::string::npos);
        } else {
            EXPECT_TRUE(LogCapture::lines().empty()) << LogCapture::lines()[0];
        }
    }
    XSetErrorHandler(previous);
}

} // namespace
