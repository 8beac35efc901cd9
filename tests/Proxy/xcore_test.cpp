// Proxy/xcore_test.cpp - the dispatch tables as xcoreInit leaves them, the
// default handlers as a client sees them, and the shared steps of request
// and reply handlers (length before swap, byte order both ways).
#include "Proxy/xcore.h"

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/passthrough.h"
#include "Proxy/xerror.h"
#include "Proxy/xproto.h"
#include "Xext/byteswap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// The core requests with a reply, as the X11 protocol lists them.
const uint8_t repliedMajors[] = {
    3,  14, 15, 16, 17, 20, 21, 23, 26, 31, 38,  39,  40,  43,  44,  47,  48,  49,  50,  52,
    73, 83, 84, 85, 86, 87, 91, 92, 97, 98, 99, 101, 103, 106, 108, 110, 116, 117, 118, 119,
};

bool hasReply(uint32_t major)
{
    return std::find(std::begin(repliedMajors), std::end(repliedMajors), major) !=
           std::end(repliedMajors);
}

TEST(XcoreTables, EverySlotHoldsAHandler)
{
    xcoreInit();
    for (uint32_t slot = 0; slot < xcoreRequestSlots; slot++) {
        ASSERT_NE(proxyState->requestHandlers[slot], nullptr) << slot;
        ASSERT_NE(proxyState->replyHandlers[slot], nullptr) << slot;
    }
    for (uint32_t code = 0; code < xcoreEventSlots; code++) {
        ASSERT_NE(proxyState->eventHandlers[code], nullptr) << code;
        ASSERT_NE(proxyState->eventLayouts[code], nullptr) << code;
        ASSERT_NE(proxyState->errorHandlers[code], nullptr) << code;
        ASSERT_NE(proxyState->errorNames[code], nullptr) << code;
    }
    for (uint32_t major = 0; major < 128; major++)
        ASSERT_NE(proxyState->requestNames[major], nullptr) << major;
    EXPECT_STREQ(proxyState->requestNames[1], "CreateWindow");
    EXPECT_STREQ(proxyState->requestNames[119], "GetModifierMapping");
    EXPECT_STREQ(proxyState->requestNames[127], "NoOperation");
    EXPECT_NE(proxyState->resourceRows, nullptr);
    EXPECT_EQ(proxyState->maxRequestBytes, 262140u);
    EXPECT_EQ(proxyState->maxBigRequestBytes, 0xFFFFFFFFu);
    EXPECT_EQ(proxyState->keycodeCount, 248u);
}

TEST(XcoreTables, SlotsFollowTheMajorForEverySecondByte)
{
    xcoreInit();
    for (uint32_t major = 0; major < 256; major++) {
        bool invalid = major == 0 || (major >= 120 && major <= 126);
        ReplyHandler *reply = major >= 128   ? xcoreUnsupportedReply
                              : major == 127 ? xproxyMarkerReply
                              : hasReply(major) ? xcorePassReply
                                                : xcoreUnexpectedReply;
        for (uint32_t k : {0u, 1u, 7u, 255u}) {
            SCOPED_TRACE(testing::Message() << "major " << major << " byte " << k);
            uint32_t slot = major + 256 * k;
            EXPECT_EQ(proxyState->replyHandlers[slot], reply);
            RequestHandler *handler = proxyState->requestHandlers[slot];
            if (invalid) {
                EXPECT_EQ(handler, xcoreInvalidRequest);
            } else if (major >= 128) {
                EXPECT_EQ(handler, xcoreUnsupportedRequest);
            } else if (major == 127) {
                EXPECT_EQ(handler, xcoreNoOperation);
            }
        }
        if (invalid) {
            EXPECT_STREQ(proxyState->requestNames[major], "InvalidRequest") << major;
        }
    }
    EXPECT_EQ(proxyState->extensionRequestNames[2 * 256 + 5], nullptr);
}

TEST(XcoreTables, EventAndErrorTables)
{
    xcoreInit();
    for (uint32_t code = 0; code < 256; code++) {
        SCOPED_TRACE(code);
        bool coreEvent = code >= 2 && code <= 34 && code != 11; // KeymapNotify has no layout
        EXPECT_EQ(proxyState->eventLayouts[code][0] != 0, coreEvent);
        if (code < 2 || code > 34) {
            EXPECT_EQ(proxyState->eventHandlers[code], xcoreUnsupportedEvent);
        }
        bool coreError = code >= 1 && code <= 17;
        EXPECT_EQ(proxyState->errorHandlers[code],
                  coreError ? xerrorCoreError : xcoreUnsupportedError);
        if (!coreError) {
            EXPECT_STREQ(proxyState->errorNames[code], "Unsupported");
        }
    }
    EXPECT_STREQ(proxyState->errorNames[1], "BadRequest");
    EXPECT_STREQ(proxyState->errorNames[12], "BadColor");
    EXPECT_STREQ(proxyState->errorNames[17], "BadImplementation");
    EXPECT_STREQ(proxyState->eventLayouts[2], "bbsiiiisssss");
    EXPECT_STREQ(proxyState->eventLayouts[33], "H2");
}

TEST(XcoreTables, ReplyLayoutOfGetPropertyFollowsItsFormat)
{
    struct Case {
        uint32_t major;
        uint8_t format;
        const char *layout;
    } cases[] = {
        {20, 8, "bbsiiii"}, {20, 16, "bbsiiiiiiiS"}, {20, 32, "bbsiiiiiiiI"},
        {20, 0, "bbsiiii"}, {47, 0, "H-36"},         {8, 0, "bbsi"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.major);
        uint8_t reply[32] = {1, c.format};
        EXPECT_STREQ(xcoreReplyLayout(reply, c.major), c.layout);
    }
}

// ---- Through the road: one client, one fake display ----

Bytes request(std::initializer_list<uint8_t> bytes)
{
    return Bytes(bytes);
}

// A fixed-size request of 8 bytes (one id), forwarded when its length holds.
int forwardOneId(uint8_t *request, uint32_t length)
{
    return xcoreForwardFixed(request, length, 8, "bbsi");
}

struct XcoreBed : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        xcoreInit(); // the real defaults over the pass-through bed
        for (uint8_t major : {3, 8, 20})
            for (uint32_t k = 0; k < 256; k++)
                proxyState->requestHandlers[major + 256 * k] = forwardOneId;
        bed.displayReceived(0, 0);
    }
    void TearDown() override
    {
        currentClient = NULL;
        currentLink = NULL;
    }
    // Answers the link's round-trip marker so that held packets go out.
    void answerMarker()
    {
        uint16_t marker = (uint16_t)client->links[0]->requestsSent;
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
    }
    // A reply from the display to the last request on the link.
    void replyFromDisplay(Bytes reply)
    {
        uint16_t sequence = (uint16_t)client->links[0]->requestsSent;
        reply[2] = (uint8_t)sequence;
        reply[3] = (uint8_t)(sequence >> 8);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    }

    ClientBed bed{1};
    ProxyClient *client = nullptr;
};

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

TEST_F(XcoreBed, DefaultRequestHandlersAnswerWithCountedSequences)
{
    struct Case {
        const char *name;
        Bytes request;
        bool refused;
        uint32_t badValue;
    } cases[] = {
        {"NoOperation", request({127, 0, 1, 0}), false, 0},
        {"NoOperation with data", request({127, 9, 2, 0, 1, 2, 3, 4}), false, 0},
        {"unregistered extension", request({130, 7, 1, 0}), true, 7},
        {"major 0", request({0, 3, 1, 0}), true, 0},
        {"major 125", request({125, 0, 1, 0}), true, 125},
    };
    uint32_t sequence = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t sentBefore = client->links[0]->requestsSent;
        ASSERT_TRUE(bed.sendFromClient(0, c.request));
        sequence++;
        EXPECT_EQ(client->requestCount, sequence);
        if (!c.refused) {
            EXPECT_EQ(client->links[0]->requestsSent, sentBefore);
            EXPECT_TRUE(bed.displayReceived(0, 0).empty());
            EXPECT_TRUE(bed.clientReceived(0).empty());
            continue;
        }
        Bytes toDisplay = bed.displayReceived(0, 0);
        ASSERT_EQ(toDisplay.size(), 4u) << "only the round-trip marker";
        EXPECT_EQ(toDisplay[0], 43);
        answerMarker();
        Bytes error = bed.clientReceived(0);
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], 1); // BadRequest
        EXPECT_EQ(error[2] | error[3] << 8, (int)sequence);
        EXPECT_EQ(le32(error.data() + 4), c.badValue);
        EXPECT_EQ(error[10], c.request[0]);
    }
}

TEST_F(XcoreBed, FixedSizeRequestOfTheWrongLengthGetsBadLength)
{
    ASSERT_TRUE(bed.sendFromClient(0, request({8, 0, 3, 0, 1, 0, 0x20, 0, 0, 0, 0, 0})));
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 4u) << "nothing but the marker";
    answerMarker();
    Bytes error = bed.clientReceived(0);
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[1], 16);
    EXPECT_EQ(le32(error.data() + 4), 12u);
    EXPECT_EQ(error[2] | error[3] << 8, 1);

    // A client of the other byte order gets the error in its own order.
    client->parser.swapped = 1;
    uint32_t errorsBefore = client->errorCount;
    ASSERT_TRUE(bed.sendFromClient(0, request({8, 0, 0, 3, 0, 0x20, 0, 1, 0, 0, 0, 0})));
    Bytes toDisplay = bed.displayReceived(0, 0);
    ASSERT_EQ(toDisplay.size(), 4u) << "nothing but the marker";
    EXPECT_EQ(toDisplay[0], 43);
    EXPECT_EQ(client->errorCount, errorsBefore + 1);
    EXPECT_EQ(client->requestCount, 2u);
    answerMarker();
    error = bed.clientReceived(0);
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[1], 16);
    EXPECT_EQ(error[2] << 8 | error[3], 2); // the second request, MSB first
    EXPECT_EQ(error[4] << 24 | error[5] << 16 | error[6] << 8 | error[7], 12);
    EXPECT_EQ(error[10], 8);
}

TEST_F(XcoreBed, LengthIsCheckedBeforeTheSwap)
{
    currentClient = client;
    client->parser.swapped = 1;
    // Two requests back to back: a wrongly short one must not swap its
    // neighbour's bytes.
    uint8_t input[12] = {8, 0, 0, 1, 0, 0, 0, 5, 0xAA, 0xBB, 0xCC, 0xDD};
    uint8_t before[12];
    memcpy(before, input, sizeof input);
    EXPECT_FALSE(xcoreBeginFixed(input, 4, 8, "bbsi"));
    EXPECT_EQ(memcmp(input, before, sizeof input), 0);
    EXPECT_TRUE(xcoreBeginFixed(input, 8, 8, "bbsi"));
    EXPECT_EQ(xcoreCard32(input + 4), 5u);
    EXPECT_EQ(xcoreCard16(input + 2), 1u);
    EXPECT_EQ(memcmp(input + 8, before + 8, 4), 0);
}

TEST_F(XcoreBed, VariableRequestsCheckMinimumAndCounts)
{
    currentClient = client;
    uint8_t input[16] = {18, 0, 4, 0};
    struct Case {
        const char *name;
        uint32_t length;
        uint32_t minimum;
        uint64_t expected;
        bool accepted;
    } cases[] = {
        {"counts match", 16, 8, 16, true},
        {"below the minimum", 4, 8, 4, false},
        {"counts disagree", 16, 8, 12, false},
        {"count that would wrap in 32 bits", 16, 8, 16 + 4 * (uint64_t)0x40000000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t errorsBefore = client->errorCount;
        bool accepted = xcoreBeginVariable(input, c.length, c.minimum, "bbs") &&
                        xcoreCheckLength(input, c.length, c.expected);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(client->errorCount, errorsBefore + (c.accepted ? 0 : 1));
    }
}

TEST_F(XcoreBed, RequestOfTheOtherByteOrderIsForwardedInOurs)
{
    client->parser.swapped = 1;
    ASSERT_TRUE(bed.sendFromClient(0, request({3, 0, 0, 2, 0x00, 0x20, 0x00, 0x01})));
    Bytes forwarded = bed.displayReceived(0, 0);
    ASSERT_EQ(forwarded.size(), 8u);
    EXPECT_EQ(forwarded[0], 3);
    EXPECT_EQ(forwarded[2] | forwarded[3] << 8, 2);
    EXPECT_EQ(le32(forwarded.data() + 4), 0x00200001u);
}

TEST(XcoreTables, ReplyLayoutsConvertTheFieldsOfTheReply)
{
    // GetWindowAttributes: visual at 8, class at 12, two gravity bytes,
    // colormap at 28, do-not-propagate mask at 40.
    Bytes reply = xPacket(1, 2, 0x0102, 3);
    reply[8] = 0x21;
    reply[12] = 1;
    reply[14] = 7;
    reply[28] = 0x20;
    reply[30] = 0x20;
    reply[40] = 0x44;
    swapByLayout(xcoreReplyLayout(reply.data(), 3), reply.data(), reply.data() + reply.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 16),
              request({1, 2, 1, 2, 0, 0, 0, 3, 0, 0, 0, 0x21, 0, 1, 7, 0}));
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.begin() + 32), request({0x00, 0x20, 0x00, 0x20}));
    EXPECT_EQ(Bytes(reply.begin() + 40, reply.begin() + 42), request({0, 0x44}));

    struct Case {
        uint8_t format;
        Bytes expected;
    } cases[] = {{8, {1, 2, 3, 4}}, {16, {2, 1, 4, 3}}, {32, {4, 3, 2, 1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        Bytes property = xPacket(1, c.format, 0, 1);
        property[32] = 1, property[33] = 2, property[34] = 3, property[35] = 4;
        swapByLayout(xcoreReplyLayout(property.data(), 20), property.data(),
                     property.data() + property.size());
        EXPECT_EQ(Bytes(property.begin() + 32, property.end()), c.expected);
    }
}

TEST_F(XcoreBed, RepliesGetTheClientsSequence)
{
    ASSERT_TRUE(bed.sendFromClient(0, request({127, 0, 1, 0})));
    ASSERT_TRUE(bed.sendFromClient(0, request({20, 0, 2, 0, 1, 0, 0x20, 0})));
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 8u);
    Bytes property = xPacket(1, 8, 0, 1);
    property[32] = 'a';
    replyFromDisplay(property);
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 36u);
    EXPECT_EQ(got[2] | got[3] << 8, 2) << "NoOperation counted";
    EXPECT_EQ(got[32], 'a');
}

TEST_F(XcoreBed, ReplyToARequestWithoutOneIsStillDelivered)
{
    ASSERT_TRUE(bed.sendFromClient(0, request({8, 0, 2, 0, 1, 0, 0x20, 0})));
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 8u);
    replyFromDisplay(xPacket(1, 0, 0));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[2] | got[3] << 8, 1);
}

TEST_F(XcoreBed, EventsWithoutAHandlerAreDelivered)
{
    struct Case {
        const char *name;
        Bytes event;
    } cases[] = {
        {"sent event of type 0x23", xPacket(0xA3, 5, 0)},
        {"GenericEvent beyond the table", xPacket(35, 131, 0, 2)},
        {"GenericEvent with code 35", xPacket(35, 131, 0)},
    };
    cases[1].event[8] = 0x2C; // 300
    cases[1].event[9] = 0x01;
    cases[2].event[8] = 35;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes event = c.event;
        uint16_t sequence = (uint16_t)client->links[0]->requestsSent;
        event[2] = (uint8_t)sequence;
        event[3] = (uint8_t)(sequence >> 8);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, event));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), event.size());
        EXPECT_EQ(got[0], event[0]);
        EXPECT_EQ(Bytes(got.begin() + 4, got.end()), Bytes(event.begin() + 4, event.end()));
    }
}

} // namespace
