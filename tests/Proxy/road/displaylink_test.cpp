// Proxy/road/displaylink_test.cpp - forwarding in both request forms, the
// sequence ring across its block changes, PendingReplies, markers and the
// blocking syncs against a fake display; flushes in pieces while large
// requests stream.
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "runtime/orders.h"
#include "support/wirebytes.h"

#include <gtest/gtest.h>

#include <X11/X.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

struct LinkTest : ::testing::Test {
    void SetUp() override
    {
        loopInit();
        passInstallHandlers();
        ASSERT_TRUE(display.ok());
        real = passAddRealDisplay(display.name().c_str(), NULL);
        client = xproxyNewClient(NULL);
        link = xproxyNewLink(client, real);
        ASSERT_NE(link, nullptr);
        displayFd = display.accept();
        ASSERT_GE(displayFd, 0);
        currentClient = client;
        currentLink = link;
    }
    void TearDown() override
    {
        currentLink = NULL;
        currentClient = NULL;
        outbRelease(&link->output); // nothing of it is meant to reach the display
        xproxyStopClient(client, "test", 0);
        passRemoveRealDisplay(real);
        loopFreeAll();
    }
    // A request as the client numbered it: requestCount is its sequence.
    void noteClientRequest(uint8_t major)
    {
        client->requestCount++;
        ASSERT_NE(xproxyNewRequest(link, major, 0, 4), nullptr);
    }
    void expectMapped(uint32_t displaySequence, uint16_t clientSequence, uint16_t opcode)
    {
        SCOPED_TRACE(displaySequence);
        xproxyMapSequence(link, displaySequence);
        EXPECT_EQ(client->currentSequence, clientSequence);
        EXPECT_EQ(link->currentOpcode, opcode);
    }

    FakeDisplay display;
    RealDisplay *real = nullptr;
    ProxyClient *client = nullptr;
    DisplayLink *link = nullptr;
    int displayFd = -1;
};

TEST_F(LinkTest, ForwardingKeepsOrdinaryFormUpTo262140Bytes)
{
    struct Case {
        uint32_t length;
        uint32_t written;
        uint16_t length16;
        uint32_t length32; // 0: ordinary form
    };
    const Case cases[] = {{262140, 262140, 65535, 0}, {262144, 262148, 0, 65537}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        outbRelease(&link->output);
        Bytes request(c.length, 0x5A);
        request[0] = 72;
        request[1] = 2;
        request[2] = request[3] = 0; // came in BIG-REQUESTS form from the client
        uint8_t *copy = xproxyForwardRequest(request.data(), c.length, link);
        ASSERT_NE(copy, nullptr);
        Bytes wire = pendingOutput(link->output);
        ASSERT_EQ(wire.size(), c.written);
        EXPECT_EQ(wire[0], 72);
        EXPECT_EQ(wire[1], 2);
        EXPECT_EQ(wire[2] | wire[3] << 8, c.length16);
        // Fields from offset 4 on sit at the same offsets in both forms.
        EXPECT_EQ(copy, link->output.first->start + (c.length32 ? 4 : 0));
        if (c.length32) {
            EXPECT_EQ(le32(&wire[4]), c.length32);
            EXPECT_EQ(memcmp(&wire[8], &request[4], c.length - 4), 0);
        }
        EXPECT_EQ(link->currentOpcode, 0); // nothing mapped yet
    }
    EXPECT_EQ(link->requestsSent, 2u);
}

TEST_F(LinkTest, RingChangesBlocksBehindAMarkerAt4094Outstanding)
{
    for (int i = 1; i <= 4093; i++)
        noteClientRequest(1);
    EXPECT_EQ(link->ring->next, nullptr);
    noteClientRequest(2); // request 4094 reaches the limit
    ASSERT_NE(link->ring->next, nullptr);
    EXPECT_EQ(link->requestsSent, 4095u); // the marker took 4095
    Bytes wire = pendingOutput(link->output);
    EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), (Bytes{43, 0, 1, 0}));
    EXPECT_EQ(link->lastNotedRequest, 4094u);
    for (int i = 0; i < 3; i++)
        noteClientRequest(3); // requests 4096..4098 go to the new block
    expectMapped(1, 1, 1);
    expectMapped(4094, 4094, 2);
    expectMapped(4095, 4094, pendingMarker); // frees the first block
    EXPECT_EQ(link->ring->next, nullptr);
    expectMapped(4096, 4095, 3);
    expectMapped(4098, 4097, 3);
}

TEST_F(LinkTest, MappedSequenceMovesTheLimit)
{
    for (int i = 1; i <= 100; i++)
        noteClientRequest(1);
    xproxyMapSequence(link, 100);
    while (link->requestsSent < 4193)
        noteClientRequest(4);
    EXPECT_EQ(link->ring->next, nullptr);
    noteClientRequest(5); // 100 + 4094
    ASSERT_NE(link->ring->next, nullptr);
    EXPECT_EQ(link->requestsSent, 4195u);
    expectMapped(4194, 4194, 5);
    expectMapped(4195, 4194, pendingMarker);
    EXPECT_EQ(link->ring->next, nullptr);
}

// A display that answers far behind the writer: 40000 requests in flight, many
// ring blocks, while both the link's and the client's 16-bit numbers come
// round twice. Every marker's answer, an event right behind it and a
// scattered error or event between them map to their own request's client
// sequence and opcode, and the blocks answered are given back as the reader
// passes them.
TEST_F(LinkTest, AnswersFarBehindMapExactlyAcrossTheWrap)
{
    struct Noted {
        uint16_t clientSequence;
        uint16_t opcode;
    };
    const uint32_t inFlight = 40000, total = 140000;
    std::vector<Noted> noted(1); // by link request number; 0 is none
    std::vector<uint32_t> markers;
    uint32_t answered = 0, mapped = 0, mostBlocks = 0;
    client->requestCount = 65000; // the client's numbers wrap early too
    while (link->requestsSent < total) {
        uint32_t before = link->requestsSent;
        client->requestCount++;
        uint8_t major = (uint8_t)(1 + client->requestCount % 120), minor = (uint8_t)before;
        ASSERT_NE(xproxyNewRequest(link, major, minor, 4), nullptr);
        noted.push_back({(uint16_t)client->requestCount, (uint16_t)(major | minor << 8)});
        if (link->requestsSent == before + 2) { // a block-change marker followed
            noted.push_back({(uint16_t)client->requestCount, pendingMarker});
            markers.push_back(link->requestsSent);
        }
        ASSERT_EQ(link->requestsSent, noted.size() - 1);
        mostBlocks = std::max(mostBlocks, link->ringBlocks);
        // The display answers in order: each marker, and every 997th request.
        while (answered + inFlight < link->requestsSent) {
            answered++;
            bool marker = std::find(markers.begin(), markers.end(), answered) != markers.end();
            if (!marker && answered % 997 != 0)
                continue;
            // An event that follows a marker's answer carries its number too.
            for (int again = 0; again <= (marker ? 1 : 0); again++) {
                xproxyMapSequence(link, answered & 0xFFFF);
                mapped++;
                ASSERT_EQ(client->currentSequence, noted[answered].clientSequence) << answered;
                ASSERT_EQ(link->currentOpcode, noted[answered].opcode) << answered;
            }
        }
    }
    EXPECT_GT(mapped, 100u);
    EXPECT_GT(mostBlocks, 2u);
    // What is still in flight holds the ring, no more.
    EXPECT_LE(link->ringBlocks, inFlight / (ringBlockEntries - 2) + 2);
}

int cleanups;
void countCleanup(void *)
{
    cleanups++;
}

TEST_F(LinkTest, TakingPendingDataDropsOnlyWhatLiesInFront)
{
    int a = 1, b = 2, c = 3;
    cleanups = 0;
    link->lastNotedRequest = 10;
    xproxyQueuePending(link, 20, &a, countCleanup);
    link->lastNotedRequest = 11;
    xproxyQueuePending(link, 21, &b, countCleanup);
    link->lastNotedRequest = 12;
    xproxyQueuePending(link, 22, &c, countCleanup);
    link->lastDisplaySequence = 11;
    EXPECT_EQ(xproxyTakePending(link, 99), nullptr);
    EXPECT_EQ(cleanups, 0);
    EXPECT_EQ(xproxyPeekPending(link, 21), &b);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(xproxyTakePending(link, 21), &b);
    EXPECT_EQ(cleanups, 1);
    ASSERT_NE(link->pendingFirst, nullptr);
    EXPECT_EQ(link->pendingFirst->data, &c);
    EXPECT_EQ(link->pendingLast, link->pendingFirst);
}

int replies, dones;
void countReply(uint8_t *, void *)
{
    replies++;
}
void countDone(void *)
{
    dones++;
}

TEST_F(LinkTest, MarkerDoneCallbackRunsOnceWhetherAnsweredOrDropped)
{
    replies = dones = 0;
    uint32_t answered = xproxySendMarker(link, countReply, NULL, countDone);
    uint32_t dropped = xproxySendMarker(link, countReply, NULL, countDone);
    uint32_t last = xproxySendMarker(link, countReply, NULL, countDone);
    ASSERT_TRUE(answered && dropped && last);
    Bytes reply = xPacket(1, 0, (uint16_t)answered);
    xproxyMapSequence(link, answered);
    xproxyMarkerReply(reply.data(), 32);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(dones, 1);
    // The answer to the last marker drops the one in between.
    reply = xPacket(1, 0, (uint16_t)last);
    xproxyMapSequence(link, last);
    xproxyMarkerReply(reply.data(), 32);
    EXPECT_EQ(replies, 2);
    EXPECT_EQ(dones, 3);
    EXPECT_EQ(link->pendingFirst, nullptr);
}

Bytes syncReply(uint16_t sequence)
{
    Bytes reply = xPacket(1, 0, sequence, 1);
    reply[8] = 3;
    memcpy(&reply[32], "ARC", 3);
    return reply;
}

int orderedCalls;
Bytes orderedKinds; // byte 0 of each packet a callback was given
int takeOrdered(DisplayLink *, uint8_t *packet, void *)
{
    orderedCalls++;
    orderedKinds.push_back(packet[0]);
    return 1;
}

TEST_F(LinkTest, SyncWaitsForItsOwnReplyAndServesOrderedCallbacks)
{
    orderedCalls = 0;
    orderedKinds.clear();
    noteClientRequest(20); // request 1: an ordered callback waits for it
    xproxyQueueReplyCallback(link, takeOrdered, NULL);
    noteClientRequest(20); // request 2: failed on the display
    xproxyQueueReplyCallback(link, takeOrdered, NULL);
    uint16_t sync = (uint16_t)(link->requestsSent + 1);
    // The answers are in the socket before the sync is even sent: a reply
    // with the sync's number but the wrong length comes first.
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, xPacket(1, 0, 1)));
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, xPacket(0, 3, 2)));
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, xPacket(1, 0, sync)));
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, syncReply(sync)));
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, xPacket(2, 0, sync)));
    EXPECT_EQ(xproxySyncLink(link), nullptr);
    // The failed request's callback learns of its error and frees its data.
    EXPECT_EQ(orderedKinds, (Bytes{1, 0}));
    EXPECT_EQ(link->orderedFirst, nullptr);
    // Left for the parser: the odd reply and the event behind the sync.
    ASSERT_EQ(link->input.length, 64u);
    EXPECT_EQ(link->input.data[0], 1);
    EXPECT_EQ(link->input.data[32], 2);
}

int clientErrors;
int countClientError(uint8_t *)
{
    clientErrors++;
    return 0;
}

// An error answering a request with an ordered callback goes to that
// callback, not to the client, and the callbacks behind it still get their
// replies; an error of a request without callback is the client's.
TEST_F(LinkTest, ErrorOfAnOrderedRequestGoesToItsCallbackAndTheQueueGoesOn)
{
    orderedKinds.clear();
    clientErrors = 0;
    ErrorHandler *saved = proxyState->errorHandlers[BadMatch];
    proxyState->errorHandlers[BadMatch] = countClientError;
    noteClientRequest(73); // 1: a GetImage that fails
    xproxyQueueReplyCallback(link, takeOrdered, NULL);
    noteClientRequest(73); // 2: one that is answered
    xproxyQueueReplyCallback(link, takeOrdered, NULL);
    noteClientRequest(20); // 3: the client's own, failing too
    link->writer.state = 32;
    Bytes answers = xPacket(0, BadMatch, 1);
    answers[10] = 73;
    Bytes reply = xPacket(1, 24, 2, 2);
    answers.insert(answers.end(), reply.begin(), reply.end());
    Bytes own = xPacket(0, BadMatch, 3);
    answers.insert(answers.end(), own.begin(), own.end());
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, answers));
    for (int pass = 0; pass < 10 && orderedKinds.size() < 2; pass++)
        ASSERT_EQ(xproxyLinkReadable(link), 1);
    proxyState->errorHandlers[BadMatch] = saved;
    EXPECT_EQ(orderedKinds, (Bytes{0, 1}));
    EXPECT_EQ(link->orderedFirst, nullptr);
    EXPECT_EQ(link->orderedLast, nullptr);
    EXPECT_EQ(clientErrors, 1);
    EXPECT_EQ(link->input.length, 0u);
}

int failingCalls;
int failOrdered(DisplayLink *, uint8_t *, void *)
{
    failingCalls++;
    return 0;
}

int queueAnother(DisplayLink *link, uint8_t *packet, void *)
{
    orderedKinds.push_back(packet[0]);
    xproxyQueueReplyCallback(link, takeOrdered, NULL);
    return 1;
}

// A callback that failed in a round trip ran and freed its data: it leaves
// the queue with its reply, and the parser never hands that reply to it
// again. A callback queued during the walk waits for its own reply, which
// comes after the sync.
TEST_F(LinkTest, SyncServesOnlyTheCallbacksBeforeItAndEachOnce)
{
    failingCalls = 0;
    orderedKinds.clear();
    noteClientRequest(73);
    xproxyQueueReplyCallback(link, failOrdered, NULL);
    noteClientRequest(73);
    xproxyQueueReplyCallback(link, queueAnother, NULL);
    uint16_t sync = (uint16_t)(link->requestsSent + 1);
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, xPacket(1, 0, 1)));
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, xPacket(1, 0, 2)));
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, syncReply(sync)));
    const char *message = xproxySyncLink(link);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(message).rfind("Out of memory (", 0), 0u) << message;
    EXPECT_EQ(failingCalls, 1);
    ASSERT_NE(link->orderedFirst, nullptr);
    EXPECT_EQ(link->orderedFirst->callback, queueAnother);

    // The walk goes on at the next sync and stops at what it found queued.
    uint16_t next = (uint16_t)(link->requestsSent + 1);
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, syncReply(next)));
    EXPECT_EQ(xproxySyncLink(link), nullptr);
    EXPECT_EQ(orderedKinds, Bytes{1});
    ASSERT_NE(link->orderedFirst, nullptr);
    EXPECT_EQ(link->orderedFirst->callback, takeOrdered);
    EXPECT_EQ(link->input.length, 0u);
    EXPECT_EQ(failingCalls, 1);
}

// A link paused by flow control or another client's server grab stays
// paused across a round trip; what the wait read waits for its resume.
TEST_F(LinkTest, SyncLeavesAPausedLinkPaused)
{
    loopCancel(link->readOrder); // paused, as flow control does it
    link->readOrder = NULL;
    uint16_t sync = (uint16_t)(link->requestsSent + 1);
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, syncReply(sync)));
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, xPacket(2, 0, sync)));
    EXPECT_EQ(xproxySyncLink(link), nullptr);
    EXPECT_EQ(link->readOrder, nullptr);
    loopPass(0);
    EXPECT_FALSE(loopHasReadWatcher(link->transport->fd));
    EXPECT_EQ(link->input.length, 32u); // the event waits

    xmainUpdateFlowControl(client); // resumed
    ASSERT_NE(link->readOrder, nullptr);
    for (int pass = 0; pass < 10 && !loopHasReadWatcher(link->transport->fd); pass++)
        loopPass(0);
    EXPECT_TRUE(loopHasReadWatcher(link->transport->fd));
}

TEST_F(LinkTest, SyncReportsAMissingOrderedReply)
{
    noteClientRequest(20);
    xproxyQueueReplyCallback(link, takeOrdered, NULL);
    uint16_t sync = (uint16_t)(link->requestsSent + 1);
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, syncReply(sync)));
    const char *message = xproxySyncLink(link);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(message).rfind(std::string("No X reply #1 from ") + display.name(), 0),
              0u)
        << message;
}

TEST_F(LinkTest, SyncOnAVanishedDisplayReportsTheBrokenLink)
{
    close(displayFd);
    const char *message = xproxySyncLink(link);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(message).rfind(std::string("Broken connection to ") + display.name(), 0),
              0u)
        << message;
}

TEST_F(LinkTest, StartedSyncsAreFinishedOnlyWhereOutputWaited)
{
    client->active = 1;
    EXPECT_EQ(xproxyStartSyncs(), nullptr);
    EXPECT_FALSE(link->syncPending); // nothing was queued: nothing to sync
    noteClientRequest(20);
    uint16_t sync = (uint16_t)(link->requestsSent + 1);
    ASSERT_TRUE(FakeDisplay::writeAll(displayFd, syncReply(sync)));
    EXPECT_EQ(xproxyStartSyncs(), nullptr);
    EXPECT_TRUE(link->syncPending);
    EXPECT_EQ(outbPending(&link->output), 0u); // flushed with the sync
    EXPECT_EQ(xproxyFinishSyncs(), nullptr);
    EXPECT_FALSE(link->syncPending);
    EXPECT_EQ(link->input.length, 0u);
}

// Small pieces of a deep pipeline's answers leave the link unread for a tick
// of the loop; large pieces, the last answers and a ring marker's answer
// (which a client held for requests in flight may be waiting for) are read
// on at once.
TEST_F(LinkTest, DeepPipelineAnsweredInSmallPiecesIsReadInBatches)
{
    struct Step {
        const char *name;
        uint16_t sequence;
        uint32_t extraWords;
        bool paused;
    };
    const Step steps[] = {
        {"small piece, 1999 unanswered", 1, 0, true},
        {"large piece, 1998 unanswered", 2, 1100, false},
        {"a marker's answer, 1500 unanswered", 501, 0, false},
        {"small piece, 10 unanswered", 1991, 0, false},
    };
    for (int i = 0; i < 500; i++)
        noteClientRequest(43);
    ASSERT_EQ(xproxySendMarker(
                  link, [](uint8_t *, void *) {}, NULL, [](void *) {}),
              501u);
    for (int i = 0; i < 1500; i++)
        noteClientRequest(43);
    link->writer.state = 32; // the setup was answered
    int fd = link->transport->fd;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(FakeDisplay::writeAll(displayFd, xPacket(1, 0, s.sequence, s.extraWords)));
        ASSERT_EQ(xproxyLinkReadable(link), 1);
        EXPECT_EQ(link->lastDisplaySequence, s.sequence);
        EXPECT_EQ(loopHasReadWatcher(fd), !s.paused);
        for (int pass = 0; pass < 100 && !loopHasReadWatcher(fd); pass++)
            loopPass(2);
        EXPECT_TRUE(loopHasReadWatcher(fd)); // a tick later the link is read again
    }
}

// While several clients' large requests stream in, a link's flush sends one
// piece of them, the rest on later flushes, in order and whole; with one
// stream it sends all that the display's socket takes.
TEST(LinkFlush, SendsAPieceWhileSeveralLargeRequestsStream)
{
    Bytes queued(300000);
    for (size_t i = 0; i < queued.size(); i++)
        queued[i] = (uint8_t)(i * 7 + i / 251);
    struct Case {
        int streams;
        size_t firstFlush;
    };
    const Case cases[] = {{1, queued.size()}, {4, xprotoBigPieceFloor}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.streams);
        ClientBed bed;
        ASSERT_TRUE(bed.ok()) << bed.error();
        for (int i = 0; i < c.streams; i++) {
            ASSERT_EQ(bed.connect(), i) << bed.error();
            ASSERT_TRUE(passStartLargeRequest(bed, i, 262140, 5000));
        }
        DisplayLink *link = bed.client(0)->links[0];
        int room = 1 << 20;
        setsockopt(link->transport->fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ASSERT_EQ(outbPending(&link->output), 0u);
        ASSERT_TRUE(outbAppend(&link->output, queued.data(), queued.size()));
        ASSERT_EQ(xproxyLinkWritable(link), 1);
        EXPECT_EQ(outbPending(&link->output), queued.size() - c.firstFlush);
        Bytes received = readAvailable(bed.displayFd(0, 0));
        for (int i = 0; i < 100 && received.size() < queued.size(); i++) {
            ASSERT_EQ(xproxyLinkWritable(link), 1);
            Bytes more = readAvailable(bed.displayFd(0, 0));
            received.insert(received.end(), more.begin(), more.end());
        }
        EXPECT_TRUE(received == queued) << received.size() << " bytes came";
    }
}

TEST_F(LinkTest, OpenedLinkAwaitsItsSetupAnswer)
{
    struct Case {
        const char *name;
        Bytes answer;
        const char *message;
    };
    Bytes refused = {0, 4, 11, 0, 0, 0, 1, 0, 'f', 'u', 'l', 'l'};
    const Case cases[] = {
        {"accepted", FakeDisplay::setupAnswer(0x600000, 0x1FFFFF), NULL},
        {"refused", refused, "Failed client setup from "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DisplayLink *opened = xproxyOpenLink(client, real);
        ASSERT_NE(opened, nullptr);
        int fd = display.accept();
        Bytes setup = FakeDisplay::readSetup(fd);
        ASSERT_EQ(setup.size(), 12u); // flushed at once, no authorization
        EXPECT_EQ(setup[0], 'l');
        ASSERT_TRUE(FakeDisplay::writeAll(fd, c.answer));
        const char *message = xproxyAwaitLinkSetup(opened);
        if (!c.message) {
            EXPECT_EQ(message, nullptr);
            EXPECT_EQ(opened->resourceBase, 0x600000u);
        } else {
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(std::string(message).rfind(c.message, 0), 0u) << message;
        }
        xproxyCloseLink(opened);
    }
}

// Spare links of a fake display: the test plays each spare's display side.
struct SpareLinkTest : ::testing::Test {
    void SetUp() override
    {
        loopLimitWatchers(0); // spares leave room for clients: the full set
        loopInit();
        passInstallHandlers();
        ASSERT_TRUE(display.ok());
        real = passAddRealDisplay(display.name().c_str(), fakeXlibDisplay(display.name().c_str()));
        client = xproxyNewClient(NULL);
    }
    void TearDown() override
    {
        xproxyCloseSpareLinks(real);
        xproxyStopClient(client, "test", 0);
        for (int fd : sides)
            close(fd);
        free(real->display);
        passRemoveRealDisplay(real);
        loopFreeAll();
    }
    // The refill runs on the loop; the test's sides read each spare's setup
    // and answer nothing yet.
    void openSpares()
    {
        xproxyRefillSpareLinks(real);
        loopPass(0);
        ASSERT_EQ(real->spareCount, xproxySpareLinks);
        for (uint32_t i = 0; i < xproxySpareLinks; i++) {
            int fd = display.accept();
            ASSERT_GE(fd, 0);
            ASSERT_EQ(FakeDisplay::readSetup(fd).size(), 12u);
            sides.push_back(fd);
        }
    }
    // Each spare's setup answered with the base of its side's index.
    void makeSpares()
    {
        ASSERT_NO_FATAL_FAILURE(openSpares());
        for (size_t i = 0; i < sides.size(); i++)
            ASSERT_TRUE(
                FakeDisplay::writeAll(sides[i], FakeDisplay::setupAnswer(baseOf(i), 0x1FFFFF)));
    }
    static uint32_t baseOf(size_t side) { return (uint32_t)(side + 1) << 21; }
    static uint32_t answerBase(const DisplayLink *link)
    {
        return link->input.length >= 16 ? le32(link->input.data + 12) : 0;
    }

    FakeDisplay display;
    RealDisplay *real = nullptr;
    ProxyClient *client = nullptr;
    std::vector<int> sides;
};

TEST_F(SpareLinkTest, ASpareWhoseDisplaySideEndedIsNeverHandedOut)
{
    makeSpares();
    // The display ends all but the last spare; no pass of the loop has read
    // that yet when the client comes.
    for (size_t i = 0; i + 1 < sides.size(); i++) {
        close(sides[i]);
        sides[i] = -1;
    }
    DisplayLink *taken = xproxyTakeSpareLink(client, real);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(answerBase(taken), baseOf(sides.size() - 1));
    EXPECT_EQ(taken->owner, client);
    ASSERT_EQ(client->linkCount, 1u);
    EXPECT_EQ(client->links[0], taken);
    // Nor is any of the dead ones to the next client: it gets a fresh
    // link, and they are gone.
    ProxyClient *next = xproxyNewClient(NULL);
    EXPECT_EQ(xproxyTakeSpareLink(next, real), nullptr);
    EXPECT_EQ(next->linkCount, 0u);
    EXPECT_EQ(real->spareCount, 0u);
    xproxyStopClient(next, "test", 0);
}

// No watcher reads a spare while it waits: a take reads what its display
// side sent. A spare whose answer is not all in stays for a later client.
TEST_F(SpareLinkTest, ASpareIsHandedOutOnlyOnceItsWholeAnswerIsIn)
{
    ASSERT_NO_FATAL_FAILURE(openSpares());
    for (uint32_t i = 0; i < real->spareCount; i++)
        EXPECT_FALSE(loopHasReadWatcher(real->spareLinks[i]->transport->fd));
    EXPECT_EQ(xproxyTakeSpareLink(client, real), nullptr);
    Bytes answer = FakeDisplay::setupAnswer(baseOf(sides.size() - 1), 0x1FFFFF);
    size_t half = answer.size() / 2;
    ASSERT_TRUE(FakeDisplay::writeAll(sides.back(), Bytes(answer.begin(), answer.begin() + half)));
    EXPECT_EQ(xproxyTakeSpareLink(client, real), nullptr);
    EXPECT_EQ(real->spareCount, xproxySpareLinks); // the silent ones are kept
    EXPECT_EQ(client->linkCount, 0u);
    ASSERT_TRUE(FakeDisplay::writeAll(sides.back(), Bytes(answer.begin() + half, answer.end())));
    DisplayLink *taken = xproxyTakeSpareLink(client, real);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(answerBase(taken), baseOf(sides.size() - 1));
    EXPECT_EQ(client->linkCount, 1u);
    EXPECT_EQ(real->spareCount, xproxySpareLinks - 1);
}

// The oldest spare's answer is the likeliest to be in: takes go in the order
// the spares were opened, whatever was taken before.
TEST_F(SpareLinkTest, SparesAreHandedOutOldestFirst)
{
    ASSERT_NO_FATAL_FAILURE(makeSpares());
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ProxyClient *taker = i == 0 ? client : xproxyNewClient(NULL);
        DisplayLink *taken = xproxyTakeSpareLink(taker, real);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(answerBase(taken), baseOf(i));
        if (taker != client)
            xproxyStopClient(taker, "test", 0);
    }
}

// Every spare's setup went out with the same authorization: one refusal
// ends them all, and no refill comes until the next run.
TEST_F(SpareLinkTest, ARefusalEndsEverySpareOfTheRun)
{
    ASSERT_NO_FATAL_FAILURE(openSpares());
    Bytes refused = {0, 4, 11, 0, 0, 0, 1, 0, 'f', 'u', 'l', 'l'};
    ASSERT_TRUE(FakeDisplay::writeAll(sides.back(), refused));
    EXPECT_EQ(xproxyTakeSpareLink(client, real), nullptr);
    EXPECT_EQ(client->linkCount, 0u);
    EXPECT_EQ(real->spareCount, 0u);
    EXPECT_TRUE(real->sparesRefused);
    loopPass(0);
    EXPECT_EQ(real->spareCount, 0u);
}

TEST_F(SpareLinkTest, ClosingTheSparesEndsTheirConnections)
{
    makeSpares();
    xproxyCloseSpareLinks(real);
    EXPECT_EQ(real->spareCount, 0u);
    // Each display side reads its end (a reset, where no answer was read
    // on a spare, when the answer is still unread there).
    for (int fd : sides) {
        pollfd entry = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 60000), 1) << "a spare's connection stayed open";
        uint8_t byte;
        errno = 0;
        ssize_t got = read(fd, &byte, 1);
        EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
    }
    EXPECT_EQ(xproxyTakeSpareLink(client, real), nullptr);
}

TEST(EventMasks, AGrabsMaskGetsTheRelease)
{
    EXPECT_EQ(xproxyGrabEventMask(0x4), 0xCu);
    EXPECT_EQ(xproxyGrabEventMask(0x40), 0x48u);
}

} // namespace
