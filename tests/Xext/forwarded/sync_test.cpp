// Xext/forwarded/sync_test.cpp - SYNC against a fake display: counter and alarm ids
// are the client's resources, refused when taken and free again once
// destroyed; the lists of Await and of the alarm values are checked against
// the length; the version is the proxy's; the system counters reach a
// client of either byte order whole.
// gtest before Xlib, whose None macro it cannot take.
#include <gtest/gtest.h>

#include "Xext/forwarded/sync.h"

#include "Proxy/model/resource.h"
#include "Xext/extbed.h"

#include <string>

namespace {

constexpr uint8_t syncMajor = 134;
constexpr uint8_t syncFirstEvent = 83;
constexpr uint8_t syncFirstError = 134;

struct SyncBed : ExtBed {
    SyncBed() : ExtBed(1, "SYNC", syncMajor, syncFirstEvent, syncFirstError) {}
    // The same request as the display must receive it.
    BedRequest forwarded(uint8_t minor) const { return BedRequest(false, syncMajor, minor); }
    // Sends a request and expects it forwarded as built.
    void expectForwarded(const BedRequest &request, const BedRequest &asForwarded)
    {
        ASSERT_TRUE(bed.sendFromClient(0, request.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), asForwarded.done());
        EXPECT_TRUE(bed.clientReceived(0).empty());
    }
};

INSTANTIATE_TEST_SUITE_P(ByteOrder, SyncBed, ::testing::Values(false, true), extByteOrderName);

TEST_P(SyncBed, IdsAreTheClientsAndFreeAgainAfterTheirDestroy)
{
    struct Case {
        const char *name;
        uint8_t create, destroy;
        uint32_t words; // after the id: counter value, or the alarm's empty mask
    } cases[] = {
        {"counter", 2, 6, 2},
        {"alarm", 8, 11, 1},
    };
    const uint32_t id = 0x200010;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; round++) {
            expectForwarded(request(c.create).card32(id).words(c.words, 0),
                            forwarded(c.create).card32(id).words(c.words, 0));
            EXPECT_EQ(resLookupKind(id, nullptr), (uint32_t)resKindSync);
            // Taken: refused by the proxy, nothing reaches the display.
            ASSERT_TRUE(
                bed.sendFromClient(0, request(c.create).card32(id).words(c.words, 0).done()));
            expectError(14, id, c.create);
            // Another client's id is no more the client's to take.
            ASSERT_TRUE(
                bed.sendFromClient(0, request(c.create).card32(0x400010).words(c.words, 0).done()));
            expectError(14, 0x400010, c.create);
            expectForwarded(request(c.destroy).card32(id), forwarded(c.destroy).card32(id));
            EXPECT_EQ(resLookupKind(id, nullptr), 0u);
        }
    }
    // Another kind's id named by mistake stays: the display refuses it.
    static int otherObject;
    ASSERT_EQ(resAdd(0x200030, resKindVisual, &otherObject), 1);
    expectForwarded(request(6).card32(0x200030), forwarded(6).card32(0x200030));
    EXPECT_EQ(resLookupKind(0x200030, nullptr), (uint32_t)resKindVisual);
}

TEST_P(SyncBed, ListsMustFillTheirRequests)
{
    uint32_t nextId = 0x200100;
    struct Case {
        const char *name;
        uint8_t minor;
        uint32_t mask;  // alarms: the value mask after the id
        uint32_t words; // the words that follow (the mask included)
        bool accepted;
    } cases[] = {
        {"await, no condition", 7, 0, 0, true},
        {"await, one condition", 7, 0, 7, true},
        {"await, six words", 7, 0, 6, false},
        {"await, two conditions", 7, 0, 14, true},
        {"alarm, no values", 8, 0, 1, true},
        {"alarm, counter", 8, 0x1, 2, true},
        {"alarm, value takes two words", 8, 0x4, 3, true},
        {"alarm, value short of a word", 8, 0x4, 2, false},
        {"alarm, every value", 8, 0x3F, 9, true},
        {"alarm, a word too many", 8, 0x1, 3, false},
        {"change, delta and events", 9, 0x30, 4, true},
        {"change, delta short", 9, 0x30, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BedRequest sent = request(c.minor), expected = forwarded(c.minor);
        if (c.minor != 7) {
            uint32_t id = c.minor == 8 ? nextId++ : 0x200001;
            sent.card32(id).card32(c.mask).words(c.words - 1, 7);
            expected.card32(id).card32(c.mask).words(c.words - 1, 7);
        } else {
            sent.words(c.words, 7);
            expected.words(c.words, 7);
        }
        if (c.accepted) {
            expectForwarded(sent, expected);
            continue;
        }
        ASSERT_TRUE(bed.sendFromClient(0, sent.done()));
        expectError(16, (uint32_t)sent.done().size(), c.minor);
    }
    ASSERT_TRUE(bed.sendFromClient(0, request(2).card32(0x200200).card32(0).done()));
    expectError(16, 12, 2);
    ASSERT_TRUE(bed.sendFromClient(0, request(14).card32(0x200200).done()));
    expectError(1, 14, 14);
}

TEST_P(SyncBed, InitializeAnswersTheProxysVersion)
{
    expectForwarded(request(0).card8(3).card8(1).card16(0),
                    forwarded(0).card8(3).card8(1).card16(0));
    Bytes reply = xPacket(1, 0, displaySequence());
    reply[8] = 3;
    reply[9] = 1;
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(card16(got, 2), client->requestCount & 0xFFFF);
    EXPECT_EQ(got[8], 3);
    EXPECT_EQ(got[9], 0);
}

TEST_P(SyncBed, SystemCountersReachTheClientWhole)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(1).done()));
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 4u);
    // Two counters whose names leave different padding behind them.
    struct Counter {
        uint32_t id, high, low;
        std::string name;
    } counters[] = {{0x20, 0, 4, "SERVERTIME"}, {0x21, 1, 0x10203, "IDLE"}, {0x22, 0, 1, "X"}};
    Bytes list;
    for (const Counter &c : counters) {
        size_t at = list.size();
        list.resize(at + ((14 + c.name.size() + 3) & ~size_t(3)), 0);
        wirePut32(&list[at], c.id);
        wirePut32(&list[at + 4], c.high);
        wirePut32(&list[at + 8], c.low);
        wirePut16(&list[at + 12], (uint32_t)c.name.size());
        std::copy(c.name.begin(), c.name.end(), list.begin() + (long)at + 14);
    }
    Bytes reply = xPacket(1, 0, displaySequence(), (uint32_t)list.size() / 4);
    wirePut32(&reply[8], 3);
    std::copy(list.begin(), list.end(), reply.begin() + 32);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), reply.size());
    EXPECT_EQ(card32(got, 4), list.size() / 4);
    EXPECT_EQ(card32(got, 8), 3u);
    size_t at = 32;
    for (const Counter &c : counters) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(card32(got, at), c.id);
        EXPECT_EQ(card32(got, at + 4), c.high);
        EXPECT_EQ(card32(got, at + 8), c.low);
        EXPECT_EQ(card16(got, at + 12), c.name.size());
        EXPECT_EQ(std::string(got.begin() + (long)at + 14,
                              got.begin() + (long)at + 14 + (long)c.name.size()),
                  c.name);
        at += (14 + c.name.size() + 3) & ~size_t(3);
    }
}

} // namespace
