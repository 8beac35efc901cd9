// Proxy/road/sequence_test.cpp - SequenceBarriers: what waits for which round
// trip, the order of release by event class, and the 16-bit wrap.
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/xproto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::pair<int, int>> Packets; // (byte 0, sequence)

struct BarrierTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->linkCount, 2u);
        currentClient = client;
        currentLink = client->links[0];
    }
    void TearDown() override
    {
        currentClient = NULL;
        currentLink = NULL;
    }
    Packets received()
    {
        Bytes bytes = bed.clientReceived(0);
        Packets packets;
        for (size_t at = 0; at + 32 <= bytes.size(); at += 32)
            packets.push_back({bytes[at], bytes[at + 2] | bytes[at + 3] << 8});
        return packets;
    }
    // Answers the barrier's markers on every link.
    void release(SequenceBarrier *barrier)
    {
        uint32_t id = barrier->id;
        currentLink = client->links[0];
        for (uint32_t i = 0; i < client->linkCount; i++)
            seqMarkerDone(NULL, (void *)(uintptr_t)id);
    }
    void error(uint8_t code, uint16_t sequence)
    {
        client->currentSequence = sequence;
        seqSendError(xPacket(0, code, sequence).data(), "bbsis");
    }
    void event(uint8_t type, uint16_t sequence, uint32_t flags = 0)
    {
        seqSendEvent(xPacket(type, 0, sequence).data(), "bbs", flags);
    }
    void reply(uint16_t sequence)
    {
        client->currentSequence = sequence;
        seqSendReply(xPacket(1, 0, sequence).data(), 32, "bbsi");
    }

    ClientBed bed{2};
    ProxyClient *client = nullptr;
};

TEST_F(BarrierTest, ErrorWaitsForARoundTripOnEveryLink)
{
    error(3, 1);
    EXPECT_TRUE(received().empty());
    // Each link's marker is the last request written on it.
    for (uint32_t display = 0; display < 2; display++) {
        uint16_t marker = (uint16_t)client->links[display]->requestsSent;
        ASSERT_TRUE(bed.sendFromDisplay(0, (int)display, xPacket(1, 0, marker)));
        Packets got = received();
        if (display == 0)
            EXPECT_TRUE(got.empty());
        else
            EXPECT_EQ(got, (Packets{{0, 1}}));
    }
    EXPECT_EQ(client->barriers, nullptr);
}

TEST_F(BarrierTest, TwoErrorsForOneRequestReachTheClientOnce)
{
    error(3, 5);
    error(4, 5);
    release(client->barriers);
    Bytes bytes = bed.clientReceived(0);
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes[1], 3);
}

TEST_F(BarrierTest, ProxyReplyWaitsForTheDisplaysEarlierReply)
{
    ASSERT_TRUE(bed.sendFromClient(0, {43, 0, 1, 0})); // request 1, forwarded
    uint16_t forwarded = (uint16_t)client->links[0]->requestsSent;
    client->requestCount = 2; // request 2 is answered by the proxy itself
    Bytes own = xPacket(1, 0, 2, 1);
    seqSendClientReply(99, 0, own.data(), (uint32_t)own.size(), "bbsi", client);
    EXPECT_TRUE(received().empty());
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, forwarded)));
    EXPECT_EQ(received(), (Packets{{1, 1}}));
    for (int display = 0; display < 2; display++)
        ASSERT_TRUE(
            bed.sendFromDisplay(0, display,
                                xPacket(1, 0, (uint16_t)client->links[display]->requestsSent)));
    Bytes bytes = bed.clientReceived(0);
    ASSERT_EQ(bytes.size(), 36u); // its length field was set: 32 + 4
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[4], 1);
}

TEST_F(BarrierTest, ReleaseOrderFollowsTheEventClasses)
{
    struct Case {
        const char *name;
        std::vector<std::pair<int, uint32_t>> events; // (type, flags) after an error
        Packets expected;
    };
    const Case cases[] = {
        {"structure before visibility before exposure before the rest",
         {{12, 0}, {15, 0}, {22, 0}, {2, 0}},
         {{22, 5}, {15, 5}, {12, 5}, {0, 5}, {2, 5}}},
        {"EnterNotify without its pass flag is dropped",
         {{7, 0}, {11, 0}, {9, 0}, {11, 0}},
         {{0, 5}, {9, 5}, {11, 5}}},
        {"EnterNotify with its pass flag lets KeymapNotify follow",
         {{7, heldPassCrossing}, {11, 0}},
         {{0, 5}, {7, 5}, {11, 5}}},
        {"sent events wait with the rest and are written",
         {{0x8C, 0}, {22, 0}},
         {{22, 5}, {0, 5}, {0x8C, 5}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        client->lastWrittenType = 0;
        error(3, 5);
        for (auto [type, flags] : c.events)
            event((uint8_t)type, 5, flags);
        release(client->barriers);
        Packets got = received();
        // KeymapNotify carries no sequence number: compare its type only.
        for (auto &packet : got)
            if (packet.first == 11)
                packet.second = 5;
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(BarrierTest, LaterSequenceGetsABarrierOfItsOwn)
{
    error(3, 5);
    reply(7);
    ASSERT_NE(client->barriers->next, nullptr);
    EXPECT_EQ(client->barriers->next->sequence, 7u);
    reply(4);
    EXPECT_EQ(received(), (Packets{{1, 4}}));
    release(client->barriers->next); // 7's answer also releases 5, first
    EXPECT_EQ(received(), (Packets{{0, 5}, {1, 7}}));
    EXPECT_EQ(client->barriers, nullptr);
}

TEST_F(BarrierTest, KeymapNotifyKeepsThePreviousEventsSequence)
{
    event(2, 9); // written at once; 9 is the last event sequence
    EXPECT_EQ(received(), (Packets{{2, 9}}));
    error(3, 9);
    seqSendEvent(xPacket(11, 0, 0x1234).data(), "b", 0);
    EXPECT_EQ(client->lastEventSequence, 9u);
    ASSERT_NE(client->barriers, nullptr);
    EXPECT_EQ(client->barriers->next, nullptr); // no barrier for 0x1234
    EXPECT_NE(client->barriers->other->next, nullptr);
}

TEST_F(BarrierTest, SequenceTwoCountsAsAfter65534)
{
    error(3, 65534);
    reply(2);
    ASSERT_NE(client->barriers->next, nullptr);
    EXPECT_EQ(client->barriers->sequence, 65534u);
    EXPECT_EQ(client->barriers->next->sequence, 2u);
    EXPECT_TRUE(received().empty());
    release(client->barriers->next);
    EXPECT_EQ(received(), (Packets{{0, 65534}, {1, 2}}));
}

} // namespace
