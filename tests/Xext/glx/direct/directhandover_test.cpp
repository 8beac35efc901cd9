// Xext/glx/direct/directhandover_test.cpp - the library's part of a client's
// creations, copies and swap intervals on the thread of the lane they belong
// to, a binding's first use, and the requests refused when no thread or job
// can be had.
#include <gtest/gtest.h>

#include "Xext/glx/direct/directthreadsuite.h"

// ---- Creation and a binding's first use ----

namespace {

// The library calls of a group, wrapped while it lives: how many ran on the
// thread that made it (the main thread's part in these tests) and how many
// elsewhere. creations: those that make contexts and drawables or make a
// context current; copies: the copy and the swap interval. The library hands
// a copy to the display, which refuses the contexts it does not render:
// unless refuse is set, the copy is made without it.
struct LibraryCalls {
    enum Group { creations, copies };
    explicit LibraryCalls(DglInstance *on, Group group = creations)
        : instance(on), saved(on->entryPoints)
    {
        main = std::this_thread::get_id();
        DglEntryPoints &gl = instance->entryPoints;
        real = saved;
        refuse = false;
        here = elsewhere = 0;
        if (group == copies) {
            gl.glXCopyContext = [](Display *d, GLXContext from, GLXContext to, unsigned long mask) {
                note();
                if (refuse)
                    real.glXCopyContext(d, from, to, mask);
            };
            gl.glXSwapIntervalEXT = [](Display *d, GLXDrawable drawable, int interval) {
                note();
                real.glXSwapIntervalEXT(d, drawable, interval);
            };
            return;
        }
        gl.glXCreateContext = [](Display *d, XVisualInfo *v, GLXContext s, Bool direct) {
            note();
            return real.glXCreateContext(d, v, s, direct);
        };
        gl.glXCreateNewContext = [](Display *d, GLXFBConfig c, int type, GLXContext s,
                                    Bool direct) {
            note();
            return real.glXCreateNewContext(d, c, type, s, direct);
        };
        gl.glXCreatePbuffer = [](Display *d, GLXFBConfig c, const int *list) {
            note();
            return real.glXCreatePbuffer(d, c, list);
        };
        gl.glXCreateGLXPixmap = [](Display *d, XVisualInfo *v, Pixmap pixmap) {
            note();
            return real.glXCreateGLXPixmap(d, v, pixmap);
        };
        gl.glXMakeContextCurrent = [](Display *d, GLXDrawable draw, GLXDrawable read,
                                      GLXContext context) {
            note();
            return real.glXMakeContextCurrent(d, draw, read, context);
        };
    }
    ~LibraryCalls() { instance->entryPoints = saved; }
    static void note() { (std::this_thread::get_id() == main ? here : elsewhere)++; }
    DglInstance *instance;
    DglEntryPoints saved;
    static inline DglEntryPoints real = {};
    static inline std::thread::id main;
    static inline std::atomic<bool> refuse{false};
    static inline std::atomic<int> here{0}, elsewhere{0};
};

// A long job on a lane: it holds the lane's thread until opened (at the
// latest when it goes).
struct Gate {
    ~Gate() { open(); }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        wake.notify_all();
    }
    std::function<void(DglInstance *)> job()
    {
        return [this](DglInstance *) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return opened; });
        };
    }
    std::mutex mutex;
    std::condition_variable wake;
    bool opened = false;
};

// The loop runs until no lane holds work not ended here (a generous
// deadline: a busy machine).
bool settleLanes(DglInstance *instance)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (dGLBusy(instance) && std::chrono::steady_clock::now() < deadline)
        loopPass(20);
    return !dGLBusy(instance);
}

// The id of a screen 0 FBConfig that draws pbuffers; 0 for none.
int pbufferConfig(DglInstance *instance, Display *display)
{
    const DglEntryPoints &gl = instance->entryPoints;
    int count = 0, id = 0;
    GLXFBConfig *configs = gl.glXGetFBConfigs(display, 0, &count);
    for (int i = 0; i < count && !id; i++) {
        int types = 0;
        gl.glXGetFBConfigAttrib(display, configs[i], GLX_DRAWABLE_TYPE, &types);
        if (types & GLX_PBUFFER_BIT)
            gl.glXGetFBConfigAttrib(display, configs[i], GLX_FBCONFIG_ID, &id);
    }
    XFree(configs);
    return id;
}

} // namespace

// A client's contexts, pbuffers and GLX pixmaps are made on the GL thread
// of the lane they belong to, behind what runs there: this thread enters
// them and goes on, though that lane works long for someone else.
TEST_F(DirectThread, CreationsRunOnTheirLanesThreadWhileThisThreadGoesOn)
{
    int config = pbufferConfig(instance, display);
    ASSERT_NE(config, 0);
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 8, 8, visual.depth);
    XSync(display, False);
    const uint8_t request[] = {150, X_GLXCreateContext, 2, 0, 0, 0, 0, 0};
    DglCreation creation = {request, sizeof request, BadAlloc};
    Gate suiteLane, ownLane;
    uint32_t pbuffer = 0, glxPixmap = 0;
    uint32_t shared = 0, own = 0;
    {
        LibraryCalls calls(instance);
        // The suite's lane draws a frame, then works long for nobody.
        Body red;
        red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
        dGLRender(instance, tag, red.begin(), red.end());
        ASSERT_TRUE(dGLDefer(instance, instance->tags[tag].lane, suiteLane.job()));

        shared = dGLCreateContext(instance, 0, visual.visualId, source, nullptr, 0, &creation);
        ASSERT_NE(shared, 0u) << "the handle at once";
        EXPECT_EQ(dGLContextOfHandle(instance, shared), nullptr) << "made behind the long work";
        own = dGLCreateNewContext(instance, 0, uint32_t(config), GLX_RGBA_TYPE, 0, &creation);
        ASSERT_NE(own, 0u);
        // The client's own lane, which it started, works long as well.
        ASSERT_TRUE(dGLDefer(instance, client.index, ownLane.job()));
        EXPECT_EQ(dGLCreatePbuffer(instance, 0, uint32_t(config), 16, 16, 0, 1, &creation,
                                   [&pbuffer](uint32_t xid) { pbuffer = xid; }),
                  dglCreationHanded);
        EXPECT_EQ(dGLCreateGLXPixmap(instance, 0, visual.visualId, uint32_t(pixmap), {8, 8},
                                     &creation, [&glxPixmap](uint32_t xid) { glxPixmap = xid; }),
                  dglCreationHanded);
        EXPECT_EQ(pbuffer + glxPixmap, 0u) << "told when their job ends";
        EXPECT_EQ(client.glFramesAhead, 5u) << "its later requests wait for them";
        EXPECT_EQ(calls.here, 0) << "this thread called no creator";

        suiteLane.open();
        ownLane.open();
        ASSERT_TRUE(settleLanes(instance));
        EXPECT_EQ(calls.here, 0);
        EXPECT_EQ(calls.elsewhere, 5) << "a frame's binding and four creations";
    }
    EXPECT_NE(dGLContextOfHandle(instance, shared), nullptr);
    EXPECT_NE(dGLContextOfHandle(instance, own), nullptr);
    EXPECT_NE(pbuffer, 0u);
    EXPECT_NE(glxPixmap, 0u);
    EXPECT_EQ(instance->pbufferCount, 1u);
    EXPECT_EQ(instance->glxPixmapCount, 1u);
    EXPECT_EQ(client.glFramesAhead, 0u);
    // The lane's own connection, opened by its thread, made them.
    EXPECT_NE(dGLMakerOfXid(instance, pbuffer), instance->display);
    EXPECT_EQ(dGLMakerOfXid(instance, pbuffer), dGLMakerOfXid(instance, glxPixmap));
    EXPECT_TRUE(dGLCanBind(instance, own, pbuffer, glxPixmap));
    EXPECT_FALSE(dGLCanBind(instance, shared, pbuffer, pbuffer)) << "another lane's connection";
    dGLDestroyGLXPixmap(instance, glxPixmap);
    dGLDestroyPbuffer(instance, pbuffer);
    dGLDestroyContext(instance, own);
    dGLDestroyContext(instance, shared);
    XFreePixmap(display, pixmap);
}

// A binding made again (another context on the suite's window) is first
// used by a frame that goes to its lane: this thread does the client link's
// round trip only, and the lane makes the context current. While another
// lane holds the window current, the frame waits in its input, and that
// lane lets go of the window first: the library would write its own copy
// of the window's front buffer back over the frame at that lane's next
// finish.
TEST_F(DirectThread, ABindingsFirstFrameRunsOnItsLaneOnceOthersLetGoOfItsDrawable)
{
    constexpr uint8_t glxMajor = 150;
    XMapWindow(display, window);
    XSync(display, False);
    dGLInstallRequestHooks(glxMajor, NULL);
    GlxGlobals &glx = proxyState->extensions.glx;
    GlxGlobals saved = glx;
    GlxTag glxTags[3] = {};
    glxTags[1].owner = &client;
    glx.tags = glxTags;
    glx.tagCount = 3;
    // The GLXRender of the body for the client's tag.
    auto renderOf = [](uint8_t clientTag, const Body &body) {
        std::vector<uint8_t> bytes = {glxMajor, X_GLXRender, 0, 0, clientTag, 0, 0, 0};
        bytes.insert(bytes.end(), body.begin(), body.end());
        bytes[2] = uint8_t(bytes.size() / 4);
        return bytes;
    };
    // A stranger's context, on a lane of its own, draws on the window first.
    stranger.index = 9;
    client.next = &stranger;
    stranger.prev = &client;
    client.prev = &stranger;
    currentClient = &stranger;
    uint32_t strangers = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    ASSERT_NE(strangers, 0u);
    uint32_t strangerTag = dGLBindTag(instance, strangers, uint32_t(window), uint32_t(window), 9);
    glxTags[2].owner = &stranger;
    glxTags[2].displayTag = strangerTag;
    Body blue;
    blue.command(clearColor, {f(0), f(0), f(1), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
    std::vector<uint8_t> strangersRender = renderOf(2, blue);
    EXPECT_FALSE(
        xprotoRequestWaits(&stranger, strangersRender.data(), uint32_t(strangersRender.size())))
        << "this thread lets go of the window at once";
    dGLRender(instance, strangerTag, blue.begin(), blue.end());
    currentClient = &client;
    ASSERT_EQ(stranger.glFramesAhead, 1u) << "it draws on its lane";
    ASSERT_TRUE(settleLanes(instance));

    uint32_t again = dGLCreateContext(instance, 0, visual.visualId, source, nullptr, 0);
    uint32_t fresh = dGLBindTag(instance, again, uint32_t(window), uint32_t(window), 5);
    ASSERT_TRUE(dGLTagInUse(instance, fresh));
    ASSERT_TRUE(instance->tags[fresh].fresh);
    glxTags[1].displayTag = fresh;
    Body green;
    green.command(clearColor, {f(0), f(1), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
    std::vector<uint8_t> render = renderOf(1, green);
    EXPECT_TRUE(xprotoRequestWaits(&client, render.data(), uint32_t(render.size())))
        << "the stranger's lane holds the window";
    ASSERT_TRUE(settleLanes(instance));
    client.glWaiting = 0;
    EXPECT_FALSE(xprotoRequestWaits(&client, render.data(), uint32_t(render.size())))
        << "let go of";
    {
        LibraryCalls calls(instance);
        dGLRender(instance, fresh, green.begin(), green.end());
        EXPECT_EQ(client.glFramesAhead, 1u) << "the first frame went to the lane";
        EXPECT_FALSE(instance->tags[fresh].fresh);
        ASSERT_TRUE(settleLanes(instance));
        EXPECT_EQ(calls.here, 0) << "made current there, not here";
        EXPECT_EQ(calls.elsewhere, 1);
    }
    // The stranger's lane draws on, the window as the frame left it.
    Body none;
    none.command(clearColor, {f(0), f(0), f(0), f(1)});
    currentClient = &stranger;
    dGLRender(instance, strangerTag, none.begin(), none.end());
    currentClient = &client;
    ASSERT_TRUE(settleLanes(instance));
    dGLFinishAll(instance);
    XImage *image = XGetImage(display, window, side / 2, side / 2, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    EXPECT_EQ(pixel & 0xffffff, 0x00ff00u) << std::hex << pixel;
    dGLDestroyContext(instance, again);
    dGLDestroyContext(instance, strangers);
    glx = saved;
    dGLRemoveRequestHooks();
    client.next = nullptr;
    client.prev = &client;
}

// A creation the library refuses on the lane's GL thread is answered when
// its job ends, with the number of the request that asked for it (the
// error's log line names it), though the client sent more since.
TEST_F(DirectThreadTurns, ACreationRefusedThereIsAnsweredWithItsRequestsNumber)
{
    LogCapture log("directthread_test", {&logXerrorChannel}, true);
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 8, 8, visual.depth);
    XSync(display, False);
    const uint32_t unknown = 0x7777;
    struct Case {
        const char *what;
        uint8_t minor;
        std::function<uint32_t(const DglCreation *)> create;
    } cases[] = {
        {"an attribute list's context", 34,
         [&](const DglCreation *creation) {
             const uint32_t none[] = {0, 0};
             return dGLCreateContext(instance, 0, unknown, 0, none, 1, creation);
         }},
        {"a pbuffer", X_GLXCreatePbuffer,
         [&](const DglCreation *creation) {
             return dGLCreatePbuffer(instance, 0, unknown, 16, 16, 0, 1, creation,
                                     [](uint32_t xid) { EXPECT_EQ(xid, 0u); });
         }},
        {"a GLX pixmap", X_GLXCreateGLXPixmap,
         [&](const DglCreation *creation) {
             return dGLCreateGLXPixmap(instance, 0, unknown, uint32_t(pixmap), {8, 8}, creation,
                                       [](uint32_t xid) { EXPECT_EQ(xid, 0u); });
         }},
    };
    uint16_t sequence = 0x1230;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t request[] = {turnsGlxMajor, c.minor, 2, 0, 0, 0, 0, 0};
        DglCreation creation = {request, sizeof request, BadAlloc};
        client.requestCount = ++sequence;
        uint32_t made = c.create(&creation);
        EXPECT_NE(made, 0u) << "handed over, not refused here";
        EXPECT_EQ(client.glFramesAhead, 1u);
        client.requestCount = sequence + 5; // what it sent since
        uint32_t errors = client.errorCount;
        size_t logged = LogCapture::lines().size();
        ASSERT_TRUE(settleLanes(instance));
        EXPECT_EQ(client.errorCount, errors + 1) << "one error sent";
        ASSERT_EQ(LogCapture::lines().size(), logged + 1);
        const std::string &line = LogCapture::lines().back();
        EXPECT_NE(line.find(std::to_string(turnsGlxMajor) + "." + std::to_string(c.minor)),
                  std::string::npos)
            << "the creation's request: " << line;
        EXPECT_NE(line.find(" #" + std::to_string(sequence) + " "), std::string::npos)
            << "the creation's number: " << line;
        if (c.minor == 34) {
            EXPECT_EQ(dGLContextOfHandle(instance, made), nullptr) << "the record holds none";
        }
    }
    XFreePixmap(display, pixmap);
}

// ---- Copies and swap intervals ----

// A copy between two contexts of one lane and a swap interval of a drawable
// run on the lane's GL thread, behind what works there, while this thread
// goes on; a copy refused there answers BadValue (the mask) with the
// number of the request that asked for it, though the client sent more. A
// copy to a context of another lane's connection is refused at once.
TEST_F(DirectThreadTurns, CopiesAndSwapIntervalsRunOnTheirLanesThread)
{
    LogCapture log("directthread_test", {&logXerrorChannel}, true);
    XErrorHandler previous = XSetErrorHandler(xtgtErrorHandler);
    uint32_t destination = dGLCreateContext(instance, 0, visual.visualId, source, nullptr, 0);
    ASSERT_NE(destination, 0u);
    const uint32_t mask = GL_LIGHTING_BIT | GL_FOG_BIT;
    struct Case {
        const char *what;
        uint8_t minor;
        bool refused;
        std::function<void(const DglCreation *)> run;
    } cases[] = {
        {"a copy through the source's tag", X_GLXCopyContext, false,
         [&](const DglCreation *asked) {
             EXPECT_EQ(dGLCopyContext(instance, source, destination, mask, tag, asked),
                       dglCopyHanded);
         }},
        {"a copy the display refuses", X_GLXCopyContext, true,
         [&](const DglCreation *asked) {
             EXPECT_EQ(dGLCopyContext(instance, source, destination, mask, 0, asked),
                       dglCopyHanded);
         }},
        {"a swap interval of the tag's window", X_GLXVendorPrivate, false,
         [&](const DglCreation *asked) { dGLSwapInterval(instance, uint32_t(window), 1, asked); }},
    };
    uint16_t sequence = 0x2340;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> request(20, 0);
        request[0] = turnsGlxMajor;
        request[1] = c.minor;
        request[2] = 5;
        LibraryCalls calls(instance, LibraryCalls::copies);
        LibraryCalls::refuse = c.refused;
        // The lane draws a frame of the client, then works long for nobody.
        Gate lane;
        Body red;
        red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
        dGLRender(instance, tag, red.begin(), red.end());
        // Opened by itself after a while: a copy that waits for it here
        // shows as one made here, not as a test that hangs.
        ASSERT_TRUE(dGLDefer(instance, instance->tags[tag].lane, [&lane](DglInstance *) {
            std::unique_lock<std::mutex> lock(lane.mutex);
            lane.wake.wait_for(lock, std::chrono::seconds(20), [&lane] { return lane.opened; });
        }));
        client.requestCount = ++sequence;
        const DglCreation asked = {request.data(), uint32_t(request.size()), 0};
        c.run(&asked);
        EXPECT_EQ(client.glFramesAhead, 2u) << "its later requests wait for it";
        EXPECT_EQ(calls.here + calls.elsewhere, 0) << "behind the lane's work";
        client.requestCount = sequence + 5; // what it sent since
        uint32_t errors = client.errorCount;
        size_t logged = LogCapture::lines().size();
        lane.open();
        ASSERT_TRUE(settleLanes(instance));
        EXPECT_EQ(calls.here, 0) << "this thread called no library";
        EXPECT_EQ(calls.elsewhere, 1);
        EXPECT_EQ(client.glFramesAhead, 0u);
        if (!c.refused) {
            EXPECT_EQ(client.errorCount, errors);
            EXPECT_EQ(LogCapture::lines().size(), logged);
            continue;
        }
        EXPECT_EQ(client.errorCount, errors + 1) << "one error sent";
        ASSERT_EQ(LogCapture::lines().size(), logged + 1);
        const std::string &line = LogCapture::lines().back();
        EXPECT_NE(line.find(std::string("X error ") + xprotoErrorName(BadValue) + " " +
                            xmiscNumberText(mask) + " detected"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(std::to_string(turnsGlxMajor) + "." + std::to_string(c.minor)),
                  std::string::npos)
            << "the copy's request: " << line;
        EXPECT_NE(line.find(" #" + std::to_string(sequence) + " "), std::string::npos)
            << "the copy's number: " << line;
    }

    uint32_t strangers = strangersContext();
    ASSERT_NE(strangers, 0u);
    {
        LibraryCalls calls(instance, LibraryCalls::copies);
        const uint8_t request[20] = {turnsGlxMajor, X_GLXCopyContext, 5};
        const DglCreation asked = {request, sizeof request, 0};
        for (uint32_t from : {source, strangers}) {
            EXPECT_EQ(dGLCopyContext(instance, from, from == source ? strangers : source, mask, 0,
                                     &asked),
                      0);
        }
        EXPECT_EQ(calls.here + calls.elsewhere, 0) << "no library copies across connections";
        EXPECT_EQ(client.glFramesAhead, 0u);
    }
    dGLDestroyContext(instance, strangers);
    dGLDestroyContext(instance, destination);
    XSetErrorHandler(previous);
}

// ---- Refusals ----

// No GL thread can be started for the lane, or no job allocated for the
// request: the request is answered BadAlloc (a pbuffer's creator answers
// it for the 0 it gets), no thread's absence is logged once for all of
// them, and nothing of them runs on this thread. Once the fault clears, the
// next request goes to its lane.
TEST_F(DirectThreadTurns, WithoutAThreadOrAJobRequestsAreRefusedNotRunHere)
{
    LogCapture log("directthread_test", {&logXerrorChannel, &logWarningChannel}, true);
    int config = pbufferConfig(instance, display);
    ASSERT_NE(config, 0);
    ASSERT_EQ(instance->thread, nullptr);
    // This thread holds no context: whatever would run here makes one current.
    instance->entryPoints.glXMakeCurrent(instance->display, None, NULL);
    dGLLane(instance).currentTag = 0;
    const uint8_t create[] = {turnsGlxMajor, X_GLXCreateContext, 2, 0, 0, 0, 0, 0};
    const DglCreation creation = {create, sizeof create, 0};
    const uint8_t single[] = {turnsGlxMajor, X_GLsop_GetError, 2, 0, uint8_t(clientTag), 0, 0, 0};
    std::vector<uint32_t> contexts;
    auto frame = [&] {
        Body red;
        red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
        dGLRender(instance, tag, red.begin(), red.end());
    };
    auto request = [&] {
        ASSERT_TRUE(dGLDetachRequest(instance, tag, single, sizeof single,
                                     [](DglInstance *, uint32_t, const uint8_t *, uint32_t) {
                                         LibraryCalls::note();
                                     }));
    };
    auto context = [&] {
        contexts.push_back(
            dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0, &creation));
    };
    uint32_t pbuffer = 0;
    auto pbufferCreation = [&] {
        EXPECT_EQ(dGLCreatePbuffer(instance, 0, uint32_t(config), 16, 16, 0, 1, &creation,
                                   [&pbuffer](uint32_t xid) { pbuffer = xid; }),
                  0u);
    };
    struct Case {
        const char *what;
        bool noThread;
        std::function<void()> run;
        bool answered; // here, not by the creator
    } cases[] = {
        {"a frame, no thread", true, frame, true},
        {"a single, no thread", true, request, true},
        {"a context, no thread", true, context, true},
        {"a pbuffer, no thread", true, pbufferCreation, false},
        {"a frame, no job", false, frame, true},
        {"a single, no job", false, request, true},
        {"a context, no job", false, context, true},
        {"a pbuffer, no job", false, pbufferCreation, false},
    };
    {
        LibraryCalls calls(instance);
        dglHandOverFaults = {true, false};
        EXPECT_FALSE(dGLContextRoom(instance)) << "a context refused before the model has it";
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            dglHandOverFaults = {c.noThread, !c.noThread};
            uint32_t errors = client.errorCount;
            size_t logged = LogCapture::lines().size();
            c.run();
            dglHandOverFaults = {};
            EXPECT_EQ(client.errorCount, errors + (c.answered ? 1 : 0));
            EXPECT_EQ(LogCapture::lines().size() > logged, c.answered);
            if (c.answered && LogCapture::lines().size() > logged) {
                EXPECT_NE(LogCapture::lines().back().find(std::string("X error ") +
                                                          xprotoErrorName(BadAlloc)),
                          std::string::npos)
                    << LogCapture::lines().back();
            }
            EXPECT_EQ(client.glFramesAhead, 0u) << "nothing handed over";
            EXPECT_EQ(calls.here + calls.elsewhere, 0) << "no library call anywhere";
            EXPECT_EQ(dGLLane(instance).currentTag, 0u) << "nothing made current here";
        }
        EXPECT_EQ(pbuffer, 0u);
        size_t noThread = 0;
        for (const std::string &line : LogCapture::lines())
            noThread += line.find("No GL thread") != std::string::npos;
        EXPECT_EQ(noThread, 1u) << "logged once for every refusal";

        // The fault gone, the same requests go to the lane again.
        EXPECT_TRUE(dGLContextRoom(instance));
        uint32_t errors = client.errorCount;
        frame();
        request();
        context();
        EXPECT_EQ(client.glFramesAhead, 3u);
        ASSERT_TRUE(settleLanes(instance));
        EXPECT_EQ(client.errorCount, errors);
        EXPECT_EQ(calls.here, 0);
        EXPECT_EQ(calls.elsewhere, 3) << "the frame's binding, the request and the creation";
        EXPECT_NE(dGLContextOfHandle(instance, contexts.back()), nullptr);
    }
    for (size_t i = 0; i + 1 < contexts.size(); i++)
        EXPECT_EQ(dGLContextOfHandle(instance, contexts[i]), nullptr) << "refused: none made";
    for (uint32_t handle : contexts)
        if (handle)
            dGLDestroyContext(instance, handle);
}

// A primitive a frame left open on this thread, whose carry to the lane
// found no job, goes there with the client's next frame, which follows it
// rather than run inside it here.
TEST_F(DirectThread, APrimitiveLeftOpenHereGoesToItsLaneWithTheNextFrame)
{
    LogCapture log("directthread_test", {&logWarningChannel, &logProblemChannel}, true);
    Body opened; // a command the lane may not run keeps the frame here
    opened.command(unknown, {}).command(begin, {GL_POINTS});
    dglHandOverFaults.noJob = true;
    dGLRender(instance, tag, opened.begin(), opened.end());
    dglHandOverFaults = {};
    ASSERT_EQ(dGLLane(instance).inBeginEnd, 1) << "open here, not carried";
    ASSERT_EQ(client.glFramesAhead, 0u);
    Body ended;
    ended.command(vertex3f, {f(0), f(0), f(0)}).command(end, {});
    dGLRender(instance, tag, ended.begin(), ended.end());
    EXPECT_EQ(dGLLane(instance).inBeginEnd, 0) << "carried to the lane";
    EXPECT_EQ(client.glFramesAhead, 2u) << "the carry, and the frame behind it";
    dGLSettle(instance);
    EXPECT_EQ(client.glFramesAhead, 0u);
}
