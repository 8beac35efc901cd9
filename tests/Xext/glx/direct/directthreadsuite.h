// Xext/glx/direct/directthreadsuite.h - the fixtures of the GL thread tests:
// a window drawn through the executors with a client on whose behalf the
// frames come (DirectThread), and that client with two more on sockets of
// their own, whose requests the loop reads in turns (DirectThreadTurns).
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xproto.h>
// After Xproto.h: the GLX layouts use the X protocol's CARD types.
#include <GL/glxproto.h>
#include <X11/Xutil.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/xproto.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/directvendor.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/direct/renderbody.h"
#include "Xext/glx/glwindowsuite.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/tags.h"
#include "Xext/trell/trell.h"
#include "Proxy/xcore.h"
#include "runtime/buffer.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "support/logcapture.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

using Body = RenderBody;

inline uint32_t f(float value)
{
    return floatBits(value);
}

constexpr uint16_t callList = 1, begin = 4, color3f = 8, end = 23, vertex3f = 70, clear = 127,
                   clearColor = 130, pixelStoreHeadedTexImage2D = 110, drawShipped = 300,
                   unknown = 9999;
// The client's GLX tag that binds the instance's tag, where a test has one.
constexpr uint32_t clientTag = 1;

// The suite's window with a client on whose behalf the frames come: it is in
// the client list, as the road has it, so that the thread's end reaches it.
class DirectThread : public GlWindowSuite {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GlWindowSuite::SetUp());
        loopInit();
        client.index = 5;
        client.next = nullptr;
        client.prev = &client;
        clientList = &client;
        currentClient = &client;
        // The tag was made current here: the first time synchronises the
        // client's link, which only the main thread may do.
        ASSERT_FALSE(instance->tags[tag].fresh);
    }
    void TearDown() override
    {
        currentClient = nullptr;
        clientList = nullptr;
        GlWindowSuite::TearDown();
        loopFreeAll();
    }
    // The red, green and blue of the window's middle pixel, read on this
    // thread (which takes the library back from the GL thread).
    std::vector<uint8_t> middle()
    {
        uint32_t count = 0, elementSize = 0;
        const uint8_t *image = dGLReadPixels(instance, tag, side / 2, side / 2, 1, 1, GL_RGBA,
                                             GL_UNSIGNED_BYTE, 0, 0, &count, &elementSize);
        if (!image || count < 4)
            return {};
        return {image[0], image[1], image[2]};
    }
    // A context of another client's, on a lane of its own; 0 when none.
    uint32_t strangersContext()
    {
        stranger.index = 9;
        currentClient = &stranger;
        uint32_t context = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
        currentClient = &client;
        return context;
    }
    ProxyClient client = {};
    ProxyClient stranger = {};
};

constexpr uint8_t turnsGlxMajor = 150, readMajor = 200;
inline std::vector<uint32_t> readLog; // the clients whose requests ran, in order

inline int recordRead(uint8_t *, uint32_t)
{
    readLog.push_back(currentClient->index);
    return 0;
}

// The frame owner and two more clients, each on a socket of its own, in the
// client list in that order; a client's request of major 200 names it in
// readLog once the loop read it. Clients that waited for frames are read
// again in turns, one a pass, in the order the turns were given: that order
// is readLog's.
class DirectThreadTurns : public DirectThread {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DirectThread::SetUp());
        dGLInstallRequestHooks(turnsGlxMajor, NULL);
        savedHandler = proxyState->requestHandlers[readMajor];
        proxyState->requestHandlers[readMajor] = recordRead;
        readLog.clear();
        a.index = 6;
        b.index = 7;
        client.next = &a;
        a.prev = &client;
        a.next = &b;
        b.prev = &a;
        client.prev = &b;
        ProxyClient *all[] = {&client, &a, &b};
        for (int i = 0; i < 3; i++) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            transports[i].fd = fds[0];
            peers[i] = fds[1];
            all[i]->transport = &transports[i];
            all[i]->parser.state = 4;
        }
    }
    void TearDown() override
    {
        dGLSettle(instance);
        dGLRemoveRequestHooks();
        proxyState->requestHandlers[readMajor] = savedHandler;
        for (ProxyClient *c : {&client, &a, &b}) {
            loopCancel(c->readOrder);
            loopCancel(c->hangUpOrder);
            c->readOrder = c->hangUpOrder = nullptr;
            bufConsume(&c->input, c->input.length);
            // An answer written behind what a client sent since is held.
            seqFreeBarriers(c);
            c->transport = nullptr;
        }
        for (int i = 0; i < 3; i++) {
            close(transports[i].fd);
            close(peers[i]);
        }
        client.next = nullptr;
        client.prev = &client;
        DirectThread::TearDown();
    }
    // A frame of the owner on the GL thread.
    void frameOf(ProxyClient *owner)
    {
        Body red;
        red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
        currentClient = owner;
        dGLRender(instance, tag, red.begin(), red.end());
        currentClient = &client;
        ASSERT_EQ(owner->glFramesAhead, 1u) << "handed over";
    }
    // The client's request waits in its input: a GLX request behind another
    // client's frames, anything behind its own. What it holds then is the
    // request that names it once read.
    void waits(ProxyClient *c, bool glx = true)
    {
        const uint8_t single[] = {turnsGlxMajor, X_GLsop_GetError, 2, 0, 1, 0, 0, 0},
                      core[] = {43, 0, 1, 0};
        EXPECT_TRUE(glx ? xprotoRequestWaits(c, single, sizeof single)
                        : xprotoRequestWaits(c, core, sizeof core))
            << "client " << c->index;
        EXPECT_EQ(c->readOrder, nullptr) << "client " << c->index << " is not read";
        c->parser.yielded = 1;
        const uint8_t named[] = {readMajor, 0, 1, 0};
        if (!c->input.length) {
            ASSERT_TRUE(bufAppend(named, sizeof named, &c->input));
        }
    }
    // The clients read once the GL thread's queue ran empty, as the loop
    // learns it, until count of them were.
    std::vector<uint32_t> readOnceIdle(size_t count)
    {
        readLog.clear();
        for (int pass = 0; pass < 1000 && readLog.size() < count; pass++)
            loopPass(20);
        // A pass more: a client read twice or one read too many shows.
        loopPass(0);
        return readLog;
    }
    ProxyClient a = {}, b = {};
    ConnTransport transports[3] = {};
    int peers[3] = {-1, -1, -1};
    RequestHandler *savedHandler = nullptr;
};
