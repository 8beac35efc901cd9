// Xext/trell/recording_test.cpp - Recordings and memberships: the per-class
// flags a client's memberships add up to, filters that go with their
// windows, clients that come and go while a Recording runs, suspension, a
// stop that waits for a grab to end, and a Recording that ends while others
// go on being walked.
#include "Xext/trell/streambed.h"

#include "Proxy/model/window.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/wire.h"

namespace {

// The bed's clients as the proxy's client list, for the walks over all
// clients.
struct ClientListBed : StreamBed {
    ProxyClient *savedList;
    std::vector<ProxyWindow *> windows;
    explicit ClientListBed() : StreamBed(false), savedList(clientList) { clientList = nullptr; }
    ~ClientListBed()
    {
        clientList = savedList;
        for (ProxyWindow *w : windows)
            free(w);
    }
    ProxyClient *member(uint32_t index, const char *name)
    {
        ProxyClient *c = client(index, name, 1);
        if (!clientList) {
            clientList = c;
            c->prev = c;
        } else {
            clientList->prev->next = c;
            c->prev = clientList->prev;
            clientList->prev = c;
        }
        return c;
    }
    ProxyWindow *window(uint32_t id, ProxyWindow *parent)
    {
        ProxyWindow *w = (ProxyWindow *)memCalloc(1, sizeof(ProxyWindow));
        w->id = id;
        w->parent = parent;
        windows.push_back(w);
        return w;
    }
};

std::vector<uint32_t> flags(const ProxyClient *c)
{
    return std::vector<uint32_t>(c->recordTypes, c->recordTypes + 10);
}

TEST(TrellMemberships, AClientsFlagsAreTheUnionOfItsMemberships)
{
    ClientListBed bed;
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *c = bed.member(3, "xlogo");
    ProxyWindow *root = bed.window(0x100, nullptr);
    ProxyWindow *top = bed.window(0x200001, root);

    ASSERT_TRUE(
        trellAddMembership(c, trellNoWindows, trellTypeState | trellTypeReplies, recording));
    ASSERT_TRUE(trellAddMembership(c, top, trellTypeDrawing | trellTypeGrabExempt, recording));
    EXPECT_EQ(c->membershipCount, 2u);
    EXPECT_EQ(flags(c), (std::vector<uint32_t>{0, 1, 0, 0, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(c->grabImpervious, 1);
    EXPECT_EQ(recording->kinds[kindDrawingMembers], 1u);
    EXPECT_EQ(recording->kinds[kindStateMembers], 1u);

    // The same filter again takes the new types in place of the old.
    ASSERT_TRUE(trellAddMembership(c, top, trellTypeDrawing | trellTypeErrors, recording));
    EXPECT_EQ(c->membershipCount, 2u);
    EXPECT_EQ(flags(c), (std::vector<uint32_t>{0, 1, 0, 0, 1, 1, 0, 0, 0, 1}));

    // Destroying the filter window drops that membership only.
    trellForgetWindow(top);
    EXPECT_EQ(c->membershipCount, 1u);
    EXPECT_EQ(flags(c), (std::vector<uint32_t>{0, 0, 0, 0, 1, 1, 0, 0, 0, 0}));

    // An excluded client (the recording tool) takes part in nothing.
    ProxyClient *tool = bed.member(5, "tool");
    ASSERT_TRUE(trellAddMembership(tool, nullptr, trellTypeExclude | trellTypeEvents, recording));
    EXPECT_EQ(tool->membershipCount, 0u);
    EXPECT_EQ(flags(tool), std::vector<uint32_t>(10, 0));
    trellEndRecording(recording, "done", stopOrderly);
}

TEST(TrellMemberships, FilterCoverageFollowsOneLineOfAncestry)
{
    ClientListBed bed;
    ProxyWindow *root = bed.window(1, nullptr);
    ProxyWindow *a = bed.window(2, root);
    ProxyWindow *child = bed.window(3, a);
    ProxyWindow *b = bed.window(4, root);
    struct Case {
        const char *name;
        ProxyWindow *filter;
        ProxyWindow *window;
        int covers;
    } cases[] = {
        {"no filter", nullptr, b, 1}, {"no windows", trellNoWindows, a, 0},
        {"the window", a, a, 1},      {"a descendant", a, child, 1},
        {"an ancestor", child, a, 1}, {"a sibling", a, b, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trellFilterCovers(c.filter, c.window), c.covers);
    }
}

TEST(TrellMemberships, ClientsThatComeAndGoAreAnnounced)
{
    ClientListBed bed;
    Recording *recording = trellNewRecording(bed.tool, 0, 1);
    recording->selections[0] = RecordClientSelection{3, 0, trellTypeDrawing | trellTypeState};
    ProxyClient *early = bed.member(3, "early");
    ASSERT_EQ(trellApplyClientSelection(recording, nullptr, 0, recording->selections[0].types),
              nullptr);
    EXPECT_EQ(early->membershipCount, 1u);

    ProxyClient *late = bed.member(4, "late");
    late->closeDownMode = 2;
    trellClientStarted(late);
    EXPECT_EQ(late->membershipCount, 1u) << "a selection of future clients applies to it";
    EXPECT_EQ(late->recordTypes[recordDrawing], 1u);
    ProxyWindow *root = bed.window(1, nullptr);
    ProxyWindow *saved = bed.window(0x800010, root);
    ProxyWindow *list[] = {saved};
    late->saveSet = list;
    late->saveSetCount = 1;
    trellClientStopped(late, "Broken connection", 0);
    late->saveSet = nullptr;
    late->saveSetCount = 0;
    EXPECT_EQ(late->membershipCount, 0u);
    EXPECT_EQ(flags(late), std::vector<uint32_t>(10, 0));
    trellEndRecording(recording, "done", stopOrderly);

    EXPECT_EQ(recordStreamListing(bed.decode(), bedTrellMajor),
              "block R kind 3 snapshot 0\n"
              "  client 0x800000\n"
              "  save-set window 0x800010 client 4\n"
              "  client gone 0x800000 mode 2 \"Broken connection\"\n"
              "  text 10 \"done\"\n"
              "status \"done\" bytes 64 duration 0 hints 1\n");
}

TEST(TrellMemberships, ARecordingClientThatGoesEndsItsRecording)
{
    ClientListBed bed;
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *recorded = bed.member(3, "xlogo");
    ASSERT_TRUE(trellAddMembership(recorded, trellNoWindows, trellTypeEvents, recording));
    bed.tool->active = 1;
    trellClientStopped(bed.tool, "KillClient", 1);
    EXPECT_TRUE(recording->ended);
    EXPECT_EQ(recordingCount, 0u);
    EXPECT_EQ(flags(recorded), std::vector<uint32_t>(10, 0)) << "nothing of it is recorded";
    trellReapRecordings();
    EXPECT_EQ(trellRecordings, nullptr);
    EXPECT_EQ(recorded->membershipCount, 0u) << "its memberships went with it";
    RecordStream stream = bed.decode();
    ASSERT_TRUE(stream.ended) << "an orderly stop still tells the tool";
    EXPECT_EQ(stream.status.text, "KillClient");
    EXPECT_EQ(stream.status.hints, 3);
}

TEST(TrellMemberships, ASuspensionRecordsNothingUntilResumed)
{
    ClientListBed bed;
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *c = bed.member(3, "xlogo");
    ProxyWindow *root = bed.window(1, nullptr);
    ASSERT_TRUE(trellAddMembership(c, root, trellTypeDrawing | trellTypeKeys, recording));
    recording->suspendArgument = 42;
    trellApplySuspend(recording);
    EXPECT_EQ(recording->suspended, 1);
    EXPECT_EQ(flags(c), std::vector<uint32_t>(10, 0));
    ASSERT_EQ(c->membershipCount, 1u);
    EXPECT_EQ(c->membershipsBegin[0].savedFilter, root);
    EXPECT_EQ(c->membershipsBegin[0].savedTypes, trellTypeDrawing | trellTypeKeys);
    // A membership added meanwhile waits in the saved fields too.
    ProxyClient *d = bed.member(4, "xprop");
    ASSERT_TRUE(trellAddMembership(d, nullptr, trellTypeReplies, recording));
    EXPECT_EQ(flags(d), std::vector<uint32_t>(10, 0));
    EXPECT_EQ(d->membershipsBegin[0].savedTypes, trellTypeReplies);
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(recordStreamListing(bed.decode(), bedTrellMajor),
              "block R kind 3 snapshot 0\n"
              "  suspend 42\n"
              "  text 10 \"done\"\n"
              "status \"done\" bytes 20 duration 0 hints 1\n");
}

TEST(TrellMemberships, AStopWaitsForAGrabUnlessItsReasonCannotWait)
{
    struct Case {
        const char *reason;
        uint32_t hints;
        bool waits;
    } cases[] = {
        {"done", stopOrderly, true},           {"exit signal", stopOrderly, false},
        {"SIGUSR1", stopOrderly, false},       {"new file", stopOrderly, false},
        {"OUT OF MEMORY", stopOrderly, false}, {"done", stopOrderly | stopWait, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.reason) + " hints " + std::to_string(c.hints));
        ClientListBed bed;
        Recording *recording = trellNewRecording(bed.tool, startDelayForGrabs, 0);
        ProxyClient *grabber = bed.member(3, "xdotool");
        proxyState->pointerGrab.client = grabber;
        trellEndRecording(recording, c.reason, c.hints);
        EXPECT_EQ(recording->ended, c.waits ? 0 : 1);
        proxyState->pointerGrab.client = nullptr;
        trellRunDelayedStops();
        EXPECT_EQ(recording->ended, 1) << "the grab's end ends it";
        RecordStream stream = bed.decode();
        EXPECT_EQ(stream.status.text, c.reason);
    }
}

TEST(TrellMemberships, AWalkGoesOnPastARecordingThatEnded)
{
    ClientListBed bed;
    Recording *first = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *otherTool = bed.member(9, "tool2");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    outbInit(&otherTool->output, fds[0], StreamBed::noPending, otherTool);
    Recording *second = trellNewRecording(otherTool, 0, 0);
    ProxyClient *c = bed.member(3, "xlogo");
    ASSERT_TRUE(trellAddMembership(c, trellNoWindows, trellTypeReplies, first));
    ASSERT_TRUE(trellAddMembership(c, trellNoWindows, trellTypeState, second));
    // The first ends while a walk over the client's memberships is at it:
    // the walk still finds the second behind it, and nothing is freed.
    RecordMembership *at = c->membershipsBegin;
    trellEndRecording(first, "OUT OF MEMORY", stopOrderly);
    EXPECT_EQ(c->membershipsBegin, at);
    EXPECT_TRUE(at[0].recording->ended);
    EXPECT_EQ(at[1].recording, second);
    EXPECT_EQ(flags(c), (std::vector<uint32_t>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(trellReserveEntry(first, 1, 0, 8), nullptr) << "an ended Recording takes nothing";
    trellReapRecordings();
    EXPECT_EQ(trellRecordings, second);
    ASSERT_EQ(c->membershipCount, 1u);
    EXPECT_EQ(c->membershipsBegin[0].recording, second);
    trellEndRecording(second, "done", stopWait);
    trellReapRecordings();
    outbRelease(&otherTool->output);
    close(fds[0]);
    close(fds[1]);
}

TEST(TrellMemberships, AFailedStartEndsWithItsStatusAlone)
{
    ClientListBed bed;
    bed.tool->bigRequests = 0;
    Recording *recording = trellNewRecording(bed.tool, startSetupPrefix, 0);
    ProxyClient *c = bed.member(3, "xlogo");
    ASSERT_TRUE(trellAddMembership(c, nullptr, trellTypeDrawing, recording));
    ASSERT_TRUE(trellWriteSetupPrefix(recording));
    const char *message = trellAbortStart(recording, "Unsupported protocol version 9.0");
    EXPECT_STREQ(message, "Unsupported protocol version 9.0");
    EXPECT_EQ(recordingCount, 0u);
    EXPECT_EQ(bed.tool->runningRecording, nullptr);
    EXPECT_EQ(bed.tool->bigRequests, 0);
    EXPECT_EQ(flags(c), std::vector<uint32_t>(10, 0));
    trellSendStatus(0, (uint32_t)(StreamBed::now / 1000), 0, 0, 0, message, 1, bed.tool);
    trellReapRecordings();
    EXPECT_EQ(c->membershipCount, 0u);
    RecordStream stream = bed.decode();
    EXPECT_EQ(recordStreamListing(stream, bedTrellMajor),
              "block R kind 3 snapshot 0\n"
              "  setup prefix\n"
              "status \"Unsupported protocol version 9.0\" bytes 0 duration 0 hints 1\n");
    EXPECT_EQ(stream.status.start, (uint32_t)(bedStartMs / 1000));
}

TEST(TrellMemberships, AResumptionRestoresTheMembershipsAndDescribesAnew)
{
    ClientListBed bed;
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *c = bed.member(3, "xlogo");
    ASSERT_TRUE(trellAddMembership(c, trellNoWindows, trellTypeState, recording));
    std::vector<uint8_t> request = {bedSyncMajor, 2, 2, 0, 1, 2, 3, 4};
    currentClient = c;
    trellRecordRequest(request.data(), 8);

    // A delayed suspension waits for its timer.
    trellScheduleSuspend(recording, 7, 500);
    loopPass(0);
    EXPECT_EQ(recording->suspended, 0);
    StreamBed::now += 500;
    loopPass(0);
    EXPECT_EQ(recording->suspended, 1);
    EXPECT_EQ(c->recordTypes[recordState], 0u);

    StreamBed::now += 1000;
    trellApplyResume(recording);
    EXPECT_EQ(recording->suspended, 0);
    EXPECT_EQ(c->recordTypes[recordState], 1u);
    EXPECT_EQ(recording->fileStartMs, (uint64_t)StreamBed::now);
    trellRecordRequest(request.data(), 8);
    currentClient = nullptr;
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(recordStreamListing(bed.decode(), bedTrellMajor),
              "block R kind 3 snapshot 0\n"
              "  extension major 0x96 event 83 error 134 version 0x31 \"SYNC\"\n"
              "  client switch 3 request 1 \"xlogo\"\n"
              "  request 150 data 2 bytes 8\n"
              "  suspend 7\n"
              "block R kind 3 snapshot 0\n"
              "  extension major 0x96 event 83 error 134 version 0x31 \"SYNC\"\n"
              "  request 150 data 2 bytes 8\n"
              "  text 10 \"done\"\n"
              "status \"done\" bytes 84 duration 0 hints 1\n");
}

TEST(TrellMemberships, AnOrderlyStopGrabsTheServerForTheTool)
{
    struct Case {
        const char *name;
        uint32_t flags;
        uint32_t hints;
        bool otherHolds;
        bool toolHolds;
    } cases[] = {
        {"another client's grab is released", startGrabServerAtStop, stopOrderly, true, true},
        {"no grab before", startGrabServerAtStop, stopOrderly, false, true},
        {"the tool is going away", startGrabServerAtStop, stopOrderly | stopWait, true, false},
        {"without the flag", 0, stopOrderly, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClientListBed bed;
        Recording *recording = trellNewRecording(bed.tool, c.flags, 0);
        ProxyClient *other = bed.member(3, "xterm");
        other->parser.state = 4;
        serverGrabClient = c.otherHolds ? other : nullptr;
        // The other client's request ends the Recording: its parse stops
        // after it, so that the grab holds before its next request.
        currentClient = other;
        trellEndRecording(recording, "done", c.hints);
        currentClient = nullptr;
        EXPECT_EQ(serverGrabClient == bed.tool, c.toolHolds);
        EXPECT_EQ(serverGrabClient == other, c.otherHolds && !c.toolHolds);
        EXPECT_EQ(other->parser.state == -1, (c.flags & startGrabServerAtStop) != 0);
        serverGrabClient = nullptr;
    }
}

TEST(TrellMemberships, DescribedVisualsAreKeptByScreenAndVisual)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    // GL visuals take ids of 128 and more: screen 1's 0x21 is not screen
    // 0's 0xA1, nor is screen 0's 0x21 screen 1's.
    struct Case {
        uint32_t screen, visual;
    } noted[] = {{1, 0x21}, {0, 0x400}, {2, 0xFFFFFFFF}};
    for (const Case &c : noted)
        ASSERT_TRUE(trellNoteVisualDescribed(recording, c.screen, c.visual));
    ASSERT_TRUE(trellNoteVisualDescribed(recording, 1, 0x21)) << "noted twice";
    struct Question {
        uint32_t screen, visual;
        bool described;
    } questions[] = {
        {1, 0x21, true},   {0, 0xA1, false},      {0, 0x21, false}, {0, 0x400, true},
        {2, 0x400, false}, {2, 0xFFFFFFFF, true}, {3, 0, false},
    };
    for (const Question &q : questions) {
        SCOPED_TRACE(testing::Message() << q.screen << ", 0x" << std::hex << q.visual);
        EXPECT_EQ(trellVisualDescribed(recording, q.screen, q.visual) != 0, q.described);
    }
    EXPECT_EQ(recording->describedVisualCount, 3u);
    // A new file describes everything anew.
    trellResetDescriptions(recording);
    EXPECT_FALSE(trellVisualDescribed(recording, 1, 0x21));
    // Many, in no order, stay findable.
    for (uint32_t i = 0; i < 300; i++)
        ASSERT_TRUE(trellNoteVisualDescribed(recording, i % 3, (i * 7919) % 1000));
    for (uint32_t i = 0; i < 300; i++)
        ASSERT_TRUE(trellVisualDescribed(recording, i % 3, (i * 7919) % 1000));
    EXPECT_FALSE(trellVisualDescribed(recording, 3, 0));
    trellEndRecording(recording, "done", stopWait);
}

} // namespace
