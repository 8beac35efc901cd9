// Xext/forwarded/record_test.cpp - the RECORD block against a fake display: contexts
// entered in the resource table and left out of it, the creator's flag set
// and cleared by whichever client names the context, the lists checked
// against the request's length, and the stream of replies an enabled
// context brings.
#include "Xext/forwarded/record.h"

#include "Xext/blockbed.h"

namespace {

constexpr uint8_t createContext = 1, registerClients = 2, unregisterClients = 3, getContext = 4,
                  enableContext = 5, disableContext = 6, freeContext = 7;

struct RecordBlock : BlockBed {
    void SetUp() override
    {
        install(recordInit, "RECORD");
        client->recordTypes[recordQueries] = 1;
    }
    // A context of the client's own range.
    uint32_t ours(uint32_t low) const { return client->links[0]->resourceBase | low; }
    // RecordCreateContext or RecordRegisterClients in the byte order with
    // the counts, then client specifications and ranges as given.
    static BedRequest registration(bool msbFirst, uint8_t minor, uint32_t context, uint32_t clients,
                                   uint32_t ranges, uint32_t clientsGiven, uint32_t rangesGiven)
    {
        BedRequest r(msbFirst, major, minor);
        r.card32(context).card8(0).card8(0).card16(0).card32(clients).card32(ranges);
        for (uint32_t i = 0; i < clientsGiven; i++)
            r.card32(0x200000 + i);
        // A range: core requests and replies, extension requests (major
        // range, minor range), extension replies, delivered and device
        // events, errors, client started and died.
        for (uint32_t i = 0; i < rangesGiven; i++)
            r.card8(1)
                .card8(2)
                .card8(3)
                .card8(4)
                .card8(128)
                .card8(129)
                .card16(0x102)
                .card16(0x304)
                .card8(130)
                .card8(131)
                .card16(0x506)
                .card16(0x708)
                .card8(2)
                .card8(6)
                .card8(2)
                .card8(3)
                .card8(1)
                .card8(17)
                .card8(1)
                .card8(0);
        return r;
    }
    BedRequest registration(uint8_t minor, uint32_t context, uint32_t clients, uint32_t ranges,
                            uint32_t clientsGiven, uint32_t rangesGiven) const
    {
        return registration(msb, minor, context, clients, ranges, clientsGiven, rangesGiven);
    }
    uint32_t contexts() const
    {
        uint32_t count = 0;
        free(resListIdsOfKind(resKindRecordContext, &count));
        return count;
    }
};
BLOCKBED_BYTE_ORDERS(RecordBlock);

TEST_P(RecordBlock, AContextIsEnteredOnlyWhenItsIdIsTheClients)
{
    // Another client's id: recorded first, then refused, and nothing left.
    uint32_t foreign = ours(1) + 0x200000;
    ASSERT_TRUE(bed.sendFromClient(0, registration(createContext, foreign, 1, 1, 1, 1).done()));
    expectRefused(14, foreign, createContext);
    EXPECT_EQ(blockbed::taps(), 1);
    EXPECT_EQ(contexts(), 0u);

    // Two clients and two ranges: forwarded in the proxy's order.
    ASSERT_TRUE(bed.sendFromClient(0, registration(createContext, ours(1), 2, 2, 2, 2).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              registration(false, createContext, ours(1), 2, 2, 2, 2).done());
    EXPECT_EQ(resLookup(ours(1), resKindRecordContext), client);
    // The same id again is the proxy's to refuse.
    ASSERT_TRUE(bed.sendFromClient(0, registration(createContext, ours(1), 0, 0, 0, 0).done()));
    expectRefused(14, ours(1), createContext);
    EXPECT_EQ(contexts(), 1u);
}

TEST_P(RecordBlock, ListsLongerThanTheRequestAreBadLength)
{
    struct Case {
        const char *name;
        BedRequest request;
        bool accepted;
    } cases[] = {
        {"two clients, one range, all there", registration(createContext, ours(2), 2, 1, 2, 1),
         true},
        {"a range missing", registration(createContext, ours(3), 2, 1, 2, 0), false},
        {"counts that wrap in 32 bits",
         registration(registerClients, ours(2), 0x40000000, 0x40000000, 0, 0), false},
        {"clients to register", registration(registerClients, ours(2), 3, 0, 3, 0), true},
        {"a client short", registration(registerClients, ours(2), 4, 0, 3, 0), false},
        {"clients to unregister",
         request(unregisterClients).card32(ours(2)).card32(2).card32(5).card32(6), true},
        {"one to unregister too many",
         request(unregisterClients).card32(ours(2)).card32(3).card32(5).card32(6), false},
        {"a count to unregister that wraps",
         request(unregisterClients).card32(ours(2)).card32(0x40000001), false},
    };
    int taps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sent = c.request.done();
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        if (c.accepted) {
            EXPECT_EQ(bed.displayReceived(0, 0).size(), sent.size());
            EXPECT_EQ(blockbed::taps(), ++taps);
            continue;
        }
        expectRefused(16, (uint32_t)sent.size(), sent[1]);
        EXPECT_EQ(blockbed::taps(), taps) << "not recorded";
    }
    EXPECT_EQ(contexts(), 1u) << "only the context that was accepted";
}

TEST_P(RecordBlock, TheCreatorsFlagFollowsItsContextWhoeverNamesIt)
{
    ProxyClient other{};
    ASSERT_EQ(resAdd(ours(5), resKindRecordContext, &other), 1);
    ASSERT_EQ(resAdd(ours(6), resKindSync, nullptr), 1);

    ASSERT_TRUE(bed.sendFromClient(0, request(enableContext).card32(ours(5)).done()));
    EXPECT_EQ(bed.displayReceived(0, 0).size(), 8u);
    EXPECT_EQ(other.recordContextEnabled, 1) << "the creator's, not the sender's";
    EXPECT_EQ(client->recordContextEnabled, 0);

    // Replies of an enabled context keep coming under one sequence number:
    // its start, the data, its end, each with the display's time.
    proxyState->serverTime = 100;
    uint16_t sequence = displaySequence();
    for (uint32_t time : {500u, 700u, 900u}) {
        Bytes reply = xPacket(1, 0, sequence, 2);
        wirePut32(&reply[16], time);
        wirePut32(&reply[32], 0x11223344); // recorded protocol, in the display's order
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 40u) << time;
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(card32(got, 16), time);
        EXPECT_EQ(wireGet32(&got[32]), 0x11223344u) << "passed on unconverted";
        EXPECT_EQ(proxyState->serverTime, time);
    }

    ASSERT_TRUE(bed.sendFromClient(0, request(disableContext).card32(ours(5)).done()));
    EXPECT_EQ(bed.displayReceived(0, 0).size(), 8u);
    EXPECT_EQ(other.recordContextEnabled, 0);
    // Unknown contexts go on for the display's error and touch no flag.
    other.recordContextEnabled = 1;
    ASSERT_TRUE(bed.sendFromClient(0, request(disableContext).card32(ours(9)).done()));
    EXPECT_EQ(bed.displayReceived(0, 0).size(), 8u);
    EXPECT_EQ(other.recordContextEnabled, 1);

    // Freeing a counter's id as a context leaves the counter to the model.
    ASSERT_TRUE(bed.sendFromClient(0, request(freeContext).card32(ours(6)).done()));
    EXPECT_EQ(bed.displayReceived(0, 0).size(), 8u);
    EXPECT_EQ(resLookupKind(ours(6), nullptr), (uint32_t)resKindSync);
    // The context's own release clears its creator's flag.
    ASSERT_TRUE(bed.sendFromClient(0, request(freeContext).card32(ours(5)).done()));
    EXPECT_EQ(bed.displayReceived(0, 0).size(), 8u);
    EXPECT_EQ(resLookup(ours(5), resKindRecordContext), nullptr);
    EXPECT_EQ(other.recordContextEnabled, 0);
    EXPECT_EQ(blockbed::taps(), 5) << "every request is a query for the recorder";
}

TEST_P(RecordBlock, RepliesAndErrorsReachTheClientByTheirLayouts)
{
    // The display's version goes on untouched.
    Bytes version = {1, 0, 13, 0};
    Bytes got = roundTrip(request(0).card16(1).card16(13).done(), version);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(card16(got, 8), 1u);
    EXPECT_EQ(card16(got, 10), 13u);

    // RecordGetContext: 32-bit words from byte 12 on.
    Bytes body = {1, 0, 0, 0, 2, 0, 0, 0};
    got = roundTrip(request(getContext).card32(ours(1)).done(), body, 2);
    ASSERT_EQ(got.size(), 40u);
    EXPECT_EQ(got[8], 1);
    EXPECT_EQ(card32(got, 12), 2u);

    // RecordBadContext shows its bad value in hexadecimal.
    ASSERT_TRUE(bed.sendFromClient(0, request(getContext).card32(ours(1)).done()));
    got = relayDisplayError(firstError, 26, getContext);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], firstError);
    EXPECT_EQ(card16(got, 2), clientSequence());
    ASSERT_EQ(blockbed::xErrorLines.size(), 1u);
    const char text[] = "X error RecordBadContext 0x1a in RecordGetContext";
    EXPECT_EQ(blockbed::xErrorLines[0].rfind(text, 0), 0u) << blockbed::xErrorLines[0];
}

} // namespace
