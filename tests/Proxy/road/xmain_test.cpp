// Proxy/road/xmain_test.cpp - flow control, server grabs, the paused parser's
// re-parse, turns, and how clients are stopped: retained, destroyed, the last one
// posting a reset, a stuck one not holding the proxy; and which events of
// the proxy's own connection to the real display reach the recorder, and
// which put a Head's own colormap back.
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/tapcount.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "runtime/timeval.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <X11/Xproto.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "xhelpers/divede.h"

#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// Fills an OutBuffer with whole chunks without sending anything.
void fillChunks(OutBuffer *output, int chunks)
{
    for (int i = 0; i < chunks; i++)
        ASSERT_NE(outbReserve(output, 65000), nullptr);
}

void dropOutput(OutBuffer *output, Order **writeOrder)
{
    outbRelease(output);
    loopCancel(*writeOrder);
    *writeOrder = NULL;
}

struct FlowTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        link = client->links[0];
    }
    // Nothing behind a paused request was forwarded; the re-parse timer then
    // handles the GetInputFocus that follows it.
    void expectTheTimerForwardsGetInputFocus()
    {
        EXPECT_EQ(outbPending(&link->output), 0u);
        Bytes forwarded;
        for (int i = 0; i < 200 && forwarded.empty(); i++)
            forwarded = bed.displayReceived(0, 0);
        EXPECT_EQ(forwarded, (Bytes{43, 0, 1, 0}));
        EXPECT_EQ(client->requestCount, 2u);
    }
    ClientBed bed{1};
    ProxyClient *client = nullptr;
    DisplayLink *link = nullptr;
};

TEST_F(FlowTest, ABackedUpLinkPausesItsClient)
{
    struct Case {
        int chunks;
        bool reading;
    };
    for (Case c : {Case{2, true}, Case{3, false}, Case{0, true}}) {
        SCOPED_TRACE(c.chunks);
        dropOutput(&link->output, &link->writeOrder);
        fillChunks(&link->output, c.chunks);
        xmainUpdateFlowControl(client);
        EXPECT_EQ(client->readOrder != NULL, c.reading);
    }
}

// A client paused by its backed-up link resumes on its read watcher when only
// the start of a request waits in its input, so that the rest is read at
// once; whole requests left there by a handler's pause keep the 8 ms timer,
// those left by a spent turn take the next turn.
TEST_F(FlowTest, ResumingAfterABacklogWaitsOnlyForPausedRequests)
{
    struct Case {
        const char *name;
        Bytes input;
        bool readWatcher;
        bool yielded;
    };
    const Case cases[] = {
        {"partial request", {43, 0, 2, 0}, true, false},
        {"whole request", {43, 0, 1, 0}, false, false},
        {"nothing", {}, true, false},
        {"whole request after a spent turn", {43, 0, 1, 0}, false, true},
    };
    int fd = client->transport->fd;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.input.empty() ||
                    bufAppend(c.input.data(), (uint32_t)c.input.size(), &client->input));
        client->parser.yielded = c.yielded;
        fillChunks(&link->output, 3);
        xmainUpdateFlowControl(client);
        ASSERT_EQ(client->readOrder, nullptr);
        dropOutput(&link->output, &link->writeOrder);
        xmainUpdateFlowControl(client);
        ASSERT_NE(client->readOrder, nullptr);
        EXPECT_EQ(loopHasReadWatcher(fd), c.readWatcher);
        if (c.yielded) { // one pass, which does not wait for the timer
            bed.pump(1);
            EXPECT_EQ(readAvailable(bed.displayFd(0, 0)), c.input);
            EXPECT_TRUE(loopHasReadWatcher(fd));
        } else if (!c.readWatcher) { // the timer parses the request and watches again
            Bytes forwarded;
            for (int i = 0; i < 200 && forwarded.empty(); i++)
                forwarded = bed.displayReceived(0, 0);
            EXPECT_EQ(forwarded, c.input);
            EXPECT_TRUE(loopHasReadWatcher(fd));
        }
        bufConsume(&client->input, client->input.length);
    }
}

// Sleeps well past a turn.
int slowRequest(uint8_t *, uint32_t)
{
    currentClient->requestCount++;
    usleep(25000);
    return 0;
}

int64_t stillClock()
{
    return 1000000;
}

// A client whose turn is spent is not read; the rest of its requests wait,
// in order, behind another client's input, one turn a pass. The loop's clock
// stands still, so no timer stands in for the turns.
TEST_F(FlowTest, AClientWhoseTurnIsSpentWaitsBehindAnotherWithInput)
{
    ASSERT_EQ(bed.connect(), 1) << bed.error();
    loopSetClock(stillClock);
    struct ClockBack {
        ~ClockBack() { loopSetClock(nullptr); }
    } clockBack;
    proxyState->requestHandlers[200] = slowRequest;
    const Bytes slow = {200, 0, 1, 0}, focus = {43, 0, 1, 0};
    Bytes stream;
    for (int i = 0; i < 3; i++)
        stream.insert(stream.end(), slow.begin(), slow.end());
    stream.insert(stream.end(), focus.begin(), focus.end());
    ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), stream));
    xmainClientReadable(client);
    EXPECT_EQ(client->requestCount, 1u);
    EXPECT_EQ(client->input.length, 12u);
    int fd = client->transport->fd;
    EXPECT_FALSE(loopHasReadWatcher(fd));

    ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(1), focus));
    bed.pump(1);
    EXPECT_EQ(readAvailable(bed.displayFd(1, 0)), focus);
    EXPECT_EQ(client->requestCount, 2u);
    Bytes forwarded;
    for (int i = 0; i < 200 && forwarded.empty(); i++) {
        bed.pump(1);
        forwarded = readAvailable(bed.displayFd(0, 0));
    }
    EXPECT_EQ(forwarded, focus);
    EXPECT_EQ(client->requestCount, 4u);
    EXPECT_TRUE(loopHasReadWatcher(fd));
}

TEST_F(FlowTest, AClientThatDoesNotReadPausesItsLinks)
{
    struct Case {
        int chunks;
        bool recordingTool;
        bool linksRead;
    };
    for (Case c : {Case{8, false, true}, Case{9, false, false}, Case{9, true, true}}) {
        SCOPED_TRACE(c.chunks);
        dropOutput(&client->output, &client->writeOrder);
        fillChunks(&client->output, c.chunks);
        client->runningRecording = c.recordingTool ? (Recording *)client : NULL;
        xmainUpdateFlowControl(client);
        EXPECT_EQ(link->readOrder != NULL, c.linksRead);
    }
    client->runningRecording = NULL;
    dropOutput(&client->output, &client->writeOrder);
    xmainUpdateFlowControl(client);
    EXPECT_NE(link->readOrder, nullptr);
}

// Resuming a paused link needs a poll slot; without one the client is
// stopped (from a later pass) rather than left unread for good. A paused
// client keeps its slot for the watch of its hang-up, so it resumes even
// when the poll set is full.
TEST_F(FlowTest, ALinkThatCannotResumeStopsItsClientAPausedClientKeepsItsSlot)
{
    struct Case {
        const char *name;
        bool pauseLink; // the link is paused (by the client's output), else the client
    };
    for (Case c : {Case{"client", false}, Case{"link", true}}) {
        SCOPED_TRACE(c.name);
        int index = bed.connect();
        ASSERT_GE(index, 0) << bed.error();
        ProxyClient *victim = bed.client(index);
        DisplayLink *victimLink = victim->links[0];
        OutBuffer *output = c.pauseLink ? &victim->output : &victimLink->output;
        Order **writeOrder = c.pauseLink ? &victim->writeOrder : &victimLink->writeOrder;
        fillChunks(output, 9);
        xmainUpdateFlowControl(victim);
        ASSERT_EQ((c.pauseLink ? victimLink->readOrder : victim->readOrder), nullptr);
        EXPECT_EQ(victim->hangUpOrder != nullptr, !c.pauseLink);
        dropOutput(output, writeOrder);
        loopLimitWatchers(loopWatcherSlots() - loopFreeWatchers());
        xmainUpdateFlowControl(victim);
        bed.pump(20);
        loopLimitWatchers(0);
        if (!c.pauseLink) {
            ASSERT_EQ(bed.client(index), victim);
            EXPECT_NE(victim->readOrder, nullptr);
            EXPECT_EQ(victim->hangUpOrder, nullptr);
            continue;
        }
        EXPECT_EQ(bed.client(index), nullptr);
        pollfd ended = {bed.peer(index), POLLIN, 0};
        ASSERT_EQ(poll(&ended, 1, 30000), 1);
        EXPECT_EQ(read(bed.peer(index), &index, 1), 0); // the proxy closed it
    }
    EXPECT_EQ(bed.client(0), client); // the others are served on
}

TEST_F(FlowTest, ServerGrabStopsTheOthersUnlessImpervious)
{
    ASSERT_EQ(bed.connect(), 1) << bed.error();
    ProxyClient *other = bed.client(1);
    struct Case {
        bool impervious;
        bool reading;
    };
    for (Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.impervious);
        other->grabImpervious = c.impervious;
        xmainGrabServer(client);
        EXPECT_EQ(other->readOrder != NULL, c.reading);
        EXPECT_EQ(other->links[0]->readOrder != NULL, c.reading);
        EXPECT_NE(client->readOrder, nullptr);
        xmainUngrabServer();
        EXPECT_NE(other->readOrder, nullptr);
        EXPECT_NE(other->links[0]->readOrder, nullptr);
    }
}

// Pauses the parser and schedules the re-parse, as a handler of the model
// that must wait does.
int pauseRequest(uint8_t *, uint32_t)
{
    currentClient->requestCount++;
    xprotoFailParse(&currentClient->parser, NULL);
    loopCancel(currentClient->readOrder);
    currentClient->readOrder = loopAddTimer(8, xmainReparseClient, currentClient);
    return 0;
}

// Forwards a request that asks for 3 MB of reply, as GetImage does.
int askForThreeMegabytes(uint8_t *request, uint32_t length)
{
    currentClient->requestCount++;
    xcoreForward(request, length);
    xmainExpectReplyBytes(3u << 20);
    return 0;
}

// Past 8 MB of replies asked for, the client pauses after the request that
// crossed the line and a marker follows it; the marker's answer lets the
// rest of the client's requests go on, counted afresh.
TEST_F(FlowTest, RequestsForLargeRepliesPauseTheClientUntilAMarkerIsAnswered)
{
    proxyState->requestHandlers[200] = askForThreeMegabytes;
    const Bytes ask = {200, 0, 1, 0}, marker = {X_GetInputFocus, 0, 1, 0};
    Bytes stream;
    for (int i = 0; i < 5; i++)
        stream.insert(stream.end(), ask.begin(), ask.end());
    stream.insert(stream.end(), marker.begin(), marker.end());
    ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), stream));
    xmainClientReadable(client);
    // A turn spent before the third request (a loaded machine) leaves the
    // rest to the next passes.
    for (int i = 0; i < 200 && client->requestCount < 3; i++)
        bed.pump(1);
    EXPECT_EQ(client->requestCount, 3u);
    EXPECT_EQ(client->readOrder, nullptr);
    Bytes forwarded;
    for (int i = 0; i < 200 && forwarded.size() < 16; i++) {
        Bytes more = bed.displayReceived(0, 0);
        forwarded.insert(forwarded.end(), more.begin(), more.end());
    }
    EXPECT_EQ(forwarded, (Bytes{200, 0, 1, 0, 200, 0, 1, 0, 200, 0, 1, 0, 43, 0, 1, 0}));
    bed.pump(4);
    EXPECT_TRUE(bed.displayReceived(0, 0).empty()) << "nothing more before the answer";

    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, 4)));
    forwarded.clear();
    for (int i = 0; i < 200 && forwarded.size() < 12; i++) {
        bed.pump(1);
        Bytes more = bed.displayReceived(0, 0);
        forwarded.insert(forwarded.end(), more.begin(), more.end());
    }
    EXPECT_EQ(forwarded, (Bytes{200, 0, 1, 0, 200, 0, 1, 0, 43, 0, 1, 0}));
    EXPECT_EQ(client->requestCount, 6u);
    EXPECT_EQ(link->replyBytesDue, 6u << 20);
    EXPECT_TRUE(bed.clientReceived(0).empty()) << "the marker's answer is the proxy's own";
}

// As a client that waits for each image before asking the next: the reply
// of each request has come before the next one is read.
int askForThreeMegabytesAnswered(uint8_t *request, uint32_t length)
{
    askForThreeMegabytes(request, length);
    xmainReplyBytesArrived(currentClient->links[0], 3u << 20);
    return 0;
}

// Replies that arrived no longer count: such a client never pauses nor
// costs a marker, however many images it reads.
TEST_F(FlowTest, RepliesThatArrivedLeaveRoomForMoreRequests)
{
    proxyState->requestHandlers[200] = askForThreeMegabytesAnswered;
    const Bytes ask = {200, 0, 1, 0};
    Bytes stream;
    for (int i = 0; i < 5; i++)
        stream.insert(stream.end(), ask.begin(), ask.end());
    ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), stream));
    xmainClientReadable(client);
    for (int i = 0; i < 200 && client->requestCount < 5; i++)
        bed.pump(1);
    EXPECT_EQ(client->requestCount, 5u);
    EXPECT_EQ(link->replyBytesDue, 0u);
    Bytes forwarded;
    for (int i = 0; i < 200 && forwarded.size() < 20; i++) {
        Bytes more = bed.displayReceived(0, 0);
        forwarded.insert(forwarded.end(), more.begin(), more.end());
    }
    EXPECT_EQ(forwarded.size(), 20u) << "five requests and no marker";
    bed.pump(4);
    EXPECT_TRUE(bed.displayReceived(0, 0).empty());
}

TEST_F(FlowTest, PausedRequestsAreParsedByTheTimer)
{
    proxyState->requestHandlers[200] = pauseRequest;
    ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), {200, 0, 1, 0, 43, 0, 1, 0}));
    xmainClientReadable(client);
    EXPECT_EQ(client->input.length, 4u);
    expectTheTimerForwardsGetInputFocus();
}

// Sends a request of the major longer than one read, then GetInputFocus:
// the first 5000 bytes, a read that starts the request's own block, the rest.
void sendLargeRequestThenSmall(FlowTest &test, uint8_t major)
{
    const size_t length = 100000;
    Bytes stream(length + 4, 0x5A);
    stream[0] = major;
    stream[1] = 0;
    stream[2] = uint8_t(length / 4);
    stream[3] = uint8_t(length / 4 >> 8);
    const uint8_t getInputFocus[] = {43, 0, 1, 0};
    std::copy(getInputFocus, getInputFocus + 4, stream.begin() + long(length));
    ASSERT_TRUE(
        FakeDisplay::writeAll(test.bed.peer(0), Bytes(stream.begin(), stream.begin() + 5000)));
    xmainClientReadable(test.client);
    ASSERT_NE(test.client->parser.big.chunk, nullptr) << "read into a block of its own";
    ASSERT_TRUE(
        FakeDisplay::writeAll(test.bed.peer(0), Bytes(stream.begin() + 5000, stream.end())));
}

int stopRequest(uint8_t *, uint32_t)
{
    currentClient->requestCount++;
    xprotoFailParse(&currentClient->parser, "stopped by its handler");
    return 0;
}

TEST_F(FlowTest, APauseInALargeRequestLeavesTheNextOneToTheTimer)
{
    proxyState->requestHandlers[200] = pauseRequest;
    sendLargeRequestThenSmall(*this, 200);
    if (HasFatalFailure())
        return;
    for (int i = 0; i < 10 && client->requestCount < 1; i++)
        xmainClientReadable(client);
    EXPECT_EQ(client->requestCount, 1u);
    expectTheTimerForwardsGetInputFocus();
}

TEST_F(FlowTest, AStopInALargeRequestStopsTheClientAtOnce)
{
    proxyState->requestHandlers[201] = stopRequest;
    sendLargeRequestThenSmall(*this, 201);
    if (HasFatalFailure())
        return;
    // Stopped by the read that completes the request.
    for (int i = 0; i < 10 && bed.client(0) && client->parser.big.chunk; i++)
        xmainClientReadable(client);
    EXPECT_EQ(bed.client(0), nullptr);
    EXPECT_EQ(bed.displayReceived(0, 0), Bytes()) << "nothing behind it was forwarded";
}

TEST_F(FlowTest, RetainedClientStaysUntilKilled)
{
    client->closeDownMode = 1; // RetainPermanent
    uint32_t clients = clientCount;
    // The bed's Xlib record is a name only: the selection survey of a
    // retained stop must not run on it.
    Display *xlib = realDisplayList->display;
    realDisplayList->display = NULL;
    close(bed.peer(0));
    bed.pump();
    realDisplayList->display = xlib;
    ASSERT_EQ(bed.client(0), client);
    EXPECT_EQ(client->transport, nullptr);
    EXPECT_EQ(client->linkCount, 1u);
    EXPECT_TRUE(client->grabImpervious);
    EXPECT_NE(link->readOrder, nullptr); // its links are still read
    xproxyStopClient(client, "KillClient", 0);
    EXPECT_EQ(bed.client(0), nullptr);
    EXPECT_EQ(clientCount, clients - 1);
}

TEST_F(FlowTest, OnlyTheLastActiveClientLeavingPostsAReset)
{
    ASSERT_EQ(bed.connect(), 1) << bed.error();
    bed.pump();
    xproxyStopClient(bed.client(1), "Broken connection", 1);
    EXPECT_EQ(loopPass(0), nullptr);
    client->stopping = 1; // a reset stopping everybody posts nothing
    xproxyStopClient(client, "reinit", 0);
    EXPECT_EQ(loopPass(0), nullptr);
    ASSERT_EQ(bed.connect(), 2) << bed.error();
    xproxyStopClient(bed.client(2), "Broken connection", 1);
    EXPECT_STREQ(loopPass(0), "Reset");
}

TEST_F(FlowTest, ALostDisplayStopsTheLinksClient)
{
    close(bed.displayFd(0, 0));
    bed.pump();
    EXPECT_EQ(bed.client(0), nullptr);
    Bytes tail = readAvailable(bed.peer(0));
    EXPECT_TRUE(tail.empty());
    char byte;
    EXPECT_EQ(read(bed.peer(0), &byte, 1), 0); // the proxy closed the client
}

TEST(ClientSetup, ARefusedSetupReachesTheClientWhichIsThenLetGo)
{
    ClientBed bed(1);
    ASSERT_TRUE(bed.ok()) << bed.error();
    ASSERT_EQ(bed.connect(false), 0) << bed.error();
    Bytes refusal = {0, 4, 11, 0, 0, 0, 1, 0, 'f', 'u', 'l', 'l'};
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, refusal));
    EXPECT_EQ(bed.clientReceived(0), refusal);
    ProxyClient *client = bed.client(0);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->parser.state, -1);
    // Whatever the client sends next ends it.
    ASSERT_TRUE(bed.sendFromClient(0, {43, 0, 1, 0}));
    EXPECT_EQ(bed.client(0), nullptr);
}

TEST_F(FlowTest, AClientThatStoppedReadingCannotHoldTheProxy)
{
    // Far more than the socket takes; the client never reads it.
    Bytes packet(65536, 0x42);
    for (int i = 0; i < 64; i++)
        ASSERT_NE(scrCopyForClient(packet.data(), (uint32_t)packet.size(), "", client), nullptr);
    int64_t start = timeNowMs();
    xproxyStopClient(client, "KillClient", 0);
    // The stop sends what the socket takes and waits for nothing: well
    // under the second a loaded machine may add.
    EXPECT_LT(timeNowMs() - start, 1000);
    EXPECT_EQ(bed.client(0), nullptr);
}

// ---- Events of the proxy's own connection to the real display ----

std::vector<std::string> problemLines;

void recordProblem(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logProblemChannel)
        problemLines.push_back(message);
}

// Key releases go to the stop-hotkey test whether or not one records (it
// has none to end), key and button presses and selection losses nowhere,
// the rest of the input to the recorder only while one records; core events
// are none of the device events the recorder writes, so a Recording gets
// nothing of them and nothing is logged.
TEST(DisplayEvents, TheRecorderGetsTheRestOfTheInputOnlyWhileOneRecords)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    Display *display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    if (!logProblemChannel) {
        static char program[] = "xmain-test";
        static char *argv[] = {program, NULL};
        logInit(1, argv, "0", "0");
    }
    LogChannel *savedChannels = logSaveChannels();
    logEnable(logProblemChannel);
    LogWriteHook *savedHook = logWriteHook;
    logWriteHook = recordProblem;
    Head *savedPointerHead = proxyState->pointerHead;
    proxyState->pointerHead = NULL;
    struct Case {
        int type;
        uint32_t recordings;
    } cases[] = {
        {KeyRelease, 0},   {KeyRelease, 1},     {KeyPress, 1},
        {ButtonPress, 1},  {SelectionClear, 1}, {MotionNotify, 0},
        {MotionNotify, 1}, {ButtonRelease, 1},  {EnterNotify, 1},
    };
    TapCount recorder;
    uint32_t saved = recordingCount;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.recordings ? " recording" : ""));
        problemLines.clear();
        recordingCount = c.recordings ? saved : 0;
        XEvent event = {};
        event.type = c.type;
        event.xany.display = display;
        event.xany.window = DefaultRootWindow(display);
        XPutBackEvent(display, &event);
        xmainDisplayEvents(display, QueuedAlready);
        EXPECT_EQ(XQLength(display), 0);
        EXPECT_TRUE(problemLines.empty());
    }
    recordingCount = saved;
    EXPECT_TRUE(recorder.subCodes().empty());
    proxyState->pointerHead = savedPointerHead;
    logWriteHook = savedHook;
    logRestoreChannels(savedChannels);
    XCloseDisplay(display);
}

std::vector<std::string> hintLines;

void recordHint(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logXhintChannel)
        hintLines.push_back(message);
}

// A Head that shows a colormap of its own puts it back only when the
// server itself reports its real default colormap installed: not for a
// sent event, a colormap newly set on a window, an uninstall, another
// colormap, or a Head that uses the real default itself.
TEST(DisplayEvents, OnlyTheRealDefaultInstalledBringsTheHeadsColormapBack)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    Display *display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    if (!logXhintChannel) {
        static char program[] = "xmain-test";
        static char *argv[] = {program, NULL};
        logInit(1, argv, "0", "0");
    }
    LogChannel *savedChannels = logSaveChannels();
    logEnable(logXhintChannel);
    LogWriteHook *savedHook = logWriteHook;
    logWriteHook = recordHint;
    Head *savedPointerHead = proxyState->pointerHead;
    proxyState->pointerHead = NULL;
    MetaScreen *savedScreens = proxyState->metaScreens;
    MetaScreen screen = {};
    Head head = {};
    strcpy(head.name, "head-a");
    head.display = display;
    head.realDefaultColormap = uint32_t(DefaultColormap(display, 0));
    screen.heads = &head; // the Head without a MetaScreen of its own installs nothing
    proxyState->metaScreens = &screen;
    const uint32_t real = head.realDefaultColormap, own = real + 1;
    struct Case {
        const char *name;
        uint32_t headUses, colormap;
        bool sent, isNew;
        int state;
        bool undone;
    } cases[] = {
        {"the real default installed", own, real, false, false, ColormapInstalled, true},
        {"sent by a client", own, real, true, false, ColormapInstalled, false},
        {"set on a window", own, real, false, true, ColormapInstalled, false},
        {"uninstalled", own, real, false, false, ColormapUninstalled, false},
        {"another colormap", own, own, false, false, ColormapInstalled, false},
        {"the Head uses the real default", real, real, false, false, ColormapInstalled, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hintLines.clear();
        head.defaultColormap = c.headUses;
        XEvent event = {};
        event.xcolormap.type = ColormapNotify;
        event.xcolormap.display = display;
        event.xcolormap.window = DefaultRootWindow(display);
        event.xcolormap.send_event = c.sent;
        event.xcolormap.c_new = c.isNew;
        event.xcolormap.state = c.state;
        event.xcolormap.colormap = c.colormap;
        XPutBackEvent(display, &event);
        xmainDisplayEvents(display, QueuedAlready);
        EXPECT_EQ(hintLines,
                  std::vector<std::string>(c.undone ? 1 : 0,
                                           "Undo default colormap re-installation on head-a"));
    }
    proxyState->metaScreens = savedScreens;
    proxyState->pointerHead = savedPointerHead;
    logWriteHook = savedHook;
    logRestoreChannels(savedChannels);
    XCloseDisplay(display);
}

KeySym keysymOf200(Display *display)
{
    return xrcKeycodeColumn(display, 200, 0);
}

// A keyboard mapping change is read in the pump itself: afterwards the new
// keysym is at hand without another request.
TEST(DisplayEvents, AKeyboardMappingChangeIsLoadedAtOnce)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // A connection that leaves XKEYBOARD alone gets the change as a core
    // MappingNotify.
    XkbIgnoreExtension(True);
    Display *display = XOpenDisplay(xvfb.display().c_str());
    XkbIgnoreExtension(False);
    ASSERT_NE(display, nullptr);
    Head *savedPointerHead = proxyState->pointerHead;
    proxyState->pointerHead = NULL;
    keysymOf200(display); // Xlib holds the old map
    ClientResult changed = runXClient(xvfb.display(), {"xmodmap", "-e", "keycode 200 = F33"});
    ASSERT_EQ(changed.exitStatus, 0) << changed.errors;
    XEvent event;
    XPeekEvent(display, &event);
    ASSERT_EQ(event.type, MappingNotify);
    uint32_t refreshes = xrcStats.mappingRefreshes;
    xmainDisplayEvents(display, QueuedAlready);
    EXPECT_EQ(xrcStats.mappingRefreshes, refreshes + 1);
    unsigned long next = NextRequest(display);
    EXPECT_EQ(keysymOf200(display), (KeySym)XK_F33);
    EXPECT_EQ(NextRequest(display), next);
    proxyState->pointerHead = savedPointerHead;
    XCloseDisplay(display);
}

} // namespace
