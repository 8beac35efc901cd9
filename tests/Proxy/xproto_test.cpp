// Proxy/xproto_test.cpp - the client parser (setup in both byte orders,
// refusals, request framing with BIG-REQUESTS) and the display parser
// (setup answer, packet kinds, incomplete replies, pending data, searches).
#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/passthrough.h"
#include "Proxy/xcore.h"
#include "Proxy/xproto.h"
#include "runtime/orders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// What the handlers saw, in order: kind ('Q' request, 'S' setup answer,
// 'R' reply, 'E' event, 'X' error), the table index and the length.
struct Seen {
    char kind;
    uint32_t code;
    uint32_t length;
    bool operator==(const Seen &other) const
    {
        return kind == other.kind && code == other.code && length == other.length;
    }
};
std::vector<Seen> seen;
Bytes firstRequestBytes;
const char *stopWith = nullptr; // the first request handler stops the parser with it
bool stopOnFirst = false;

std::ostream &operator<<(std::ostream &out, const Seen &s)
{
    return out << s.kind << s.code << "/" << s.length;
}

int recordRequest(uint8_t *request, uint32_t length)
{
    currentClient->requestCount++;
    seen.push_back({'Q', request[0], length});
    if (seen.size() == 1) {
        firstRequestBytes.assign(request, request + (length ? length : 4));
        if (stopOnFirst)
            xprotoFailParse(&currentClient->parser, stopWith);
    }
    return 0;
}

Bytes request(uint8_t major, uint16_t words)
{
    Bytes bytes(4 * (size_t)words, 0xEE);
    bytes[0] = major;
    bytes[1] = 0;
    bytes[2] = (uint8_t)words;
    bytes[3] = (uint8_t)(words >> 8);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes pending(const OutBuffer &output)
{
    Bytes bytes;
    for (OutChunk *chunk = output.first; chunk; chunk = chunk->next)
        bytes.insert(bytes.end(), chunk->start, chunk->end);
    return bytes;
}

struct ClientParserTest : ::testing::Test {
    void SetUp() override
    {
        loopInit();
        passInstallHandlers();
        for (uint32_t slot = 0; slot < xcoreRequestSlots; slot++)
            proxyState->requestHandlers[slot] = recordRequest;
        seen.clear();
        firstRequestBytes.clear();
        stopOnFirst = false;
        client = xproxyNewClient(NULL);
        currentClient = client;
    }
    void TearDown() override
    {
        currentClient = NULL;
        xproxyStopClient(client, "test", 0);
        loopFreeAll();
    }
    const char *feed(const Bytes &bytes)
    {
        bufAppend(bytes.data(), (uint32_t)bytes.size(), &client->input);
        return xprotoParseClient(&client->parser, &client->input);
    }
    ProxyClient *client = nullptr;
};

TEST_F(ClientParserTest, SetupIsTakenOrRefused)
{
    struct Case {
        const char *name;
        Bytes bytes;
        const char *message;  // NULL: nothing returned yet
        int32_t state;
        Bytes replyHead;      // first 8 bytes of the failed setup reply, if any
    };
    const Case cases[] = {
        {"eleven bytes wait", Bytes{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0}, NULL, 0, {}},
        {"bad byte order", Bytes{'A', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "Invalid byte order 65 in X connection setup (size=12)", 0, {}},
        {"protocol 11.1", Bytes{'l', 0, 11, 0, 1, 0, 0, 0, 0, 0, 0, 0},
         "X protocol version mismatch", 4, {0, 27, 11, 0, 0, 0, 7, 0}},
        // MSB first: name length 1 and data length 4 read swapped; 12 + 4 + 4.
        {"MSB-first setup incomplete", Bytes{'B', 0, 0, 11, 0, 0, 0, 1, 0, 4, 0, 0, 'N', 0, 0, 0,
                                             1, 2, 3},
         NULL, 0, {}},
        {"MSB-first setup whole", Bytes{'B', 0, 0, 11, 0, 0, 0, 1, 0, 4, 0, 0, 'N', 0, 0, 0,
                                        1, 2, 3, 4},
         "Clients of the MSB-first byte order are not supported yet", 4,
         {0, 57, 0, 11, 0, 0, 0, 15}},
        {"no real display", Bytes{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "No real display connected", 4, {0, 25, 11, 0, 0, 0, 7, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const char *message = feed(c.bytes);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(client->parser.state, c.state);
        Bytes reply = pending(client->output);
        if (c.replyHead.empty()) {
            EXPECT_TRUE(reply.empty());
            continue;
        }
        ASSERT_GE(reply.size(), 8u);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), c.replyHead);
        EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 8 + reply[1]), c.message);
    }
}

TEST_F(ClientParserTest, SetupMarkerMakesAClientGrabImpervious)
{
    FakeDisplay display;
    ASSERT_TRUE(display.ok());
    RealDisplay *real = passAddRealDisplay(display.name().c_str(), NULL);
    struct Case {
        uint8_t byte1;
        uint16_t marker;
        bool impervious;
    };
    for (Case c : {Case{'*', 0x4201, true}, Case{'*', 0x420F, true}, Case{'*', 0xFFFF, true},
                   Case{'*', 0x4200, false}, Case{'*', 0x4211, false}, Case{0, 0x4201, false}}) {
        SCOPED_TRACE(c.marker);
        TearDown();
        SetUp();
        Bytes setup = {'l', c.byte1, 11, 0, 0, 0, 0, 0, 0, 0, (uint8_t)c.marker,
                       (uint8_t)(c.marker >> 8)};
        EXPECT_EQ(feed(concat({setup, request(1, 1)})), nullptr);
        EXPECT_EQ(client->grabImpervious, c.impervious);
        EXPECT_EQ(client->linkCount, 1u);
        EXPECT_EQ(client->setupLinkCount, 1);
        EXPECT_EQ(seen.size(), 1u); // the request behind the setup, at once
    }
    passRemoveRealDisplay(real);
}

TEST_F(ClientParserTest, RequestsAreFramed)
{
    struct Case {
        const char *name;
        std::vector<Bytes> reads;
        bool bigRequests;
        uint32_t maxBig;
        std::vector<Seen> expected;
        uint32_t inputLeft;
        uint32_t errors;
    };
    Bytes hundred = request(5, 25);
    const Case cases[] = {
        {"three requests in one read", {concat({request(1, 1), request(2, 2), request(3, 3)})},
         false, 0xFFFFFFFFu, {{'Q', 1, 4}, {'Q', 2, 8}, {'Q', 3, 12}}, 0, 0},
        {"a request in pieces", {Bytes(hundred.begin(), hundred.begin() + 40),
                                 Bytes(hundred.begin() + 40, hundred.end())},
         false, 0xFFFFFFFFu, {{'Q', 5, 100}}, 0, 0},
        {"first piece only", {concat({request(1, 1), Bytes(hundred.begin(), hundred.begin() + 40)})},
         false, 0xFFFFFFFFu, {{'Q', 1, 4}}, 40, 0},
        {"zero length without BIG-REQUESTS", {concat({Bytes{7, 0, 0, 0}, request(8, 1)})}, false,
         0xFFFFFFFFu, {{'Q', 7, 0}, {'Q', 8, 4}}, 0, 0},
        {"big request of length 1", {Bytes{9, 0, 0, 0, 1, 0, 0, 0}}, true, 0xFFFFFFFFu,
         {{'Q', 9, 4}}, 0, 0},
        {"big request incomplete", {Bytes{10, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}}, true,
         0xFFFFFFFFu, {}, 12, 0},
        {"big request over the limit is skipped as it comes",
         {Bytes{11, 0, 0, 0, 32, 0, 0, 0, 1, 2, 3, 4}, Bytes(116, 0xAB), request(12, 1)}, true, 64,
         {{'Q', 12, 4}}, 0, 1},
        // 4 x 0xFFFFFFFF does not fit in 32 bits: refused, never buffered.
        {"big request near 2^32 units", {Bytes{13, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}, true,
         0xFFFFFFFFu, {}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        client->parser.state = 4;
        client->bigRequests = c.bigRequests;
        proxyState->maxBigRequestBytes = c.maxBig;
        for (const Bytes &read : c.reads)
            EXPECT_EQ(feed(read), nullptr);
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(client->input.length, c.inputLeft);
        EXPECT_EQ(client->errorCount, c.errors);
        EXPECT_EQ(client->requestCount, c.expected.size() + c.errors);
    }
}

TEST_F(ClientParserTest, BigRequestReachesItsHandlerInOrdinaryForm)
{
    client->parser.state = 4;
    client->bigRequests = 1;
    EXPECT_EQ(feed(Bytes{72, 2, 0, 0, 3, 0, 0, 0, 0xA, 0xB, 0xC, 0xD}), nullptr);
    // Header moved over the 32-bit length, length field 0, body behind it.
    EXPECT_EQ(firstRequestBytes, (Bytes{72, 2, 0, 0, 0xA, 0xB, 0xC, 0xD}));
}

TEST_F(ClientParserTest, PausedParserLeavesTheRestForLater)
{
    client->parser.state = 4;
    stopOnFirst = true;
    stopWith = NULL;
    EXPECT_EQ(feed(concat({request(1, 1), request(2, 2)})), nullptr);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(client->input.length, 8u);
    EXPECT_EQ(xprotoParseClient(&client->parser, &client->input), nullptr);
    EXPECT_EQ(seen, (std::vector<Seen>{{'Q', 1, 4}, {'Q', 2, 8}}));
}

TEST_F(ClientParserTest, StoppedParserReturnsItsMessage)
{
    client->parser.state = 4;
    stopOnFirst = true;
    stopWith = "handler says no";
    EXPECT_STREQ(feed(concat({request(1, 1), request(2, 2)})), "handler says no");
    EXPECT_EQ(seen.size(), 1u);
}

// ---- Display parser ----

void recordSetup(const uint8_t *, uint32_t size)
{
    seen.push_back({'S', 0, size});
}
int recordReply(uint8_t *, uint32_t length)
{
    seen.push_back({'R', currentLink->currentOpcode, length});
    return 0;
}
int recordEvent(uint8_t *event)
{
    uint32_t code = event[0] == 35 ? (uint32_t)(event[8] | event[9] << 8) : event[0] & 0x7Fu;
    seen.push_back({'E', code, 0});
    return 0;
}
int recordError(uint8_t *error)
{
    xproxyMapSequence(currentLink, (uint32_t)(error[2] | error[3] << 8));
    seen.push_back({'X', error[1], 0});
    return 0;
}

int cleanups;
void countCleanup(void *)
{
    cleanups++;
}

Bytes genericEvent(uint32_t code, uint16_t sequence, uint32_t extraWords)
{
    Bytes event = xPacket(35, 0, sequence, extraWords);
    for (int i = 0; i < 4; i++)
        event[8 + i] = (uint8_t)(code >> (8 * i));
    return event;
}

struct DisplayParserTest : ::testing::Test {
    void SetUp() override
    {
        loopInit();
        passInstallHandlers();
        proxyState->setupReplyHandler = recordSetup;
        for (uint32_t slot = 0; slot < xcoreRequestSlots; slot++)
            proxyState->replyHandlers[slot] = recordReply;
        for (uint32_t code = 0; code < xcoreEventSlots; code++) {
            proxyState->eventHandlers[code] = recordEvent;
            proxyState->errorHandlers[code] = recordError;
        }
        seen.clear();
        cleanups = 0;
        ASSERT_TRUE(display.ok());
        real = passAddRealDisplay(display.name().c_str(), NULL);
        client = xproxyNewClient(NULL);
        link = xproxyNewLink(client, real);
        ASSERT_NE(link, nullptr);
        currentClient = client;
        currentLink = link;
    }
    void TearDown() override
    {
        currentLink = NULL;
        currentClient = NULL;
        xproxyStopClient(client, "test", 0);
        passRemoveRealDisplay(real);
        loopFreeAll();
    }
    void feed(const Bytes &bytes)
    {
        bufAppend(bytes.data(), (uint32_t)bytes.size(), &link->input);
        xprotoParseDisplay(link);
    }
    void skipSetup() { feed(FakeDisplay::setupAnswer(0x200000, 0x1FFFFF)); seen.clear(); }

    FakeDisplay display;
    RealDisplay *real = nullptr;
    ProxyClient *client = nullptr;
    DisplayLink *link = nullptr;
};

TEST_F(DisplayParserTest, SetupAnswerAndThePacketsBehindItInOnePass)
{
    Bytes answer = {1, 0, 11, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    feed(Bytes(answer.begin(), answer.begin() + 12));
    EXPECT_TRUE(seen.empty());
    feed(concat({Bytes(answer.begin() + 12, answer.end()), xPacket(2, 0, 0)}));
    EXPECT_EQ(seen, (std::vector<Seen>{{'S', 0, 16}, {'E', 2, 0}}));
    EXPECT_EQ(link->input.length, 0u);
}

TEST_F(DisplayParserTest, PacketsGoToTheirTables)
{
    struct Case {
        const char *name;
        Bytes stream;
        std::vector<Seen> expected;
    };
    const Case cases[] = {
        {"sent MotionNotify", xPacket(0x86, 0, 1), {{'E', 6, 0}}},
        {"GenericEvent of 40 bytes", concat({genericEvent(5, 1, 2), xPacket(2, 0, 1)}),
         {{'E', 5, 0}, {'E', 2, 0}}},
        {"GenericEvent beyond the table", concat({genericEvent(300, 1, 0), xPacket(3, 0, 1)}),
         {{'E', 3, 0}}},
        {"error then reply", concat({xPacket(0, 3, 1), xPacket(1, 0, 2, 1)}),
         {{'X', 3, 0}, {'R', 0, 36}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        skipSetup();
        feed(c.stream);
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(link->input.length, 0u);
    }
}

TEST_F(DisplayParserTest, IncompleteReplyWaitsInAGrownBuffer)
{
    skipSetup();
    Bytes reply = xPacket(1, 0, 1, 1000);
    feed(concat({xPacket(2, 0, 1), Bytes(reply.begin(), reply.begin() + 100)}));
    EXPECT_EQ(seen, (std::vector<Seen>{{'E', 2, 0}}));
    EXPECT_EQ(link->input.length, 100u);
    EXPECT_GE(link->input.capacity, reply.size());
    feed(Bytes(reply.begin() + 100, reply.end()));
    EXPECT_EQ(seen, (std::vector<Seen>{{'E', 2, 0}, {'R', 0, 4032}}));
}

TEST_F(DisplayParserTest, ErrorsSettleThePendingData)
{
    skipSetup();
    int a = 0, b = 0, c = 0;
    // A failed creation: its undo entry is taken (no cleanup), older data dropped.
    link->lastNotedRequest = 3;
    xproxyQueuePending(link, 53, &a, countCleanup);
    link->lastNotedRequest = 4;
    xproxyQueuePending(link, pendingUndoCreate, &b, countCleanup);
    feed(xPacket(0, 11, 4));
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(link->pendingFirst, nullptr);
    // Any other error drops what lies in front of its request's own entry.
    link->lastNotedRequest = 5;
    xproxyQueuePending(link, 53, &a, countCleanup);
    link->lastNotedRequest = 7;
    xproxyQueuePending(link, 60, &c, countCleanup);
    feed(xPacket(0, 3, 7));
    EXPECT_EQ(cleanups, 2);
    ASSERT_NE(link->pendingFirst, nullptr);
    EXPECT_EQ(link->pendingFirst->data, &c);
}

int orderedCalls;
int takeReply(DisplayLink *, uint8_t *, void *)
{
    orderedCalls++;
    return 1;
}

TEST_F(DisplayParserTest, OrderedCallbackTakesOnlyItsOwnReply)
{
    skipSetup();
    orderedCalls = 0;
    link->lastNotedRequest = 9;
    xproxyQueueReplyCallback(link, takeReply, NULL);
    feed(xPacket(1, 0, 8));
    EXPECT_EQ(orderedCalls, 0);
    EXPECT_EQ(seen.size(), 1u);
    feed(xPacket(1, 0, 9));
    EXPECT_EQ(orderedCalls, 1);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(link->orderedFirst, nullptr);
}

TEST(DisplaySearch, WalksWholePackets)
{
    Bytes stream = concat({xPacket(2, 0, 7), genericEvent(1, 7, 2), xPacket(1, 0, 7, 1),
                           xPacket(0, 9, 7), xPacket(1, 0, 9, 10)});
    stream.resize(stream.size() - 8); // the last reply is incomplete
    uint32_t position = 0, length = 0;
    EXPECT_EQ(xprotoFindReply(7, stream.data(), (uint32_t)stream.size(), 0, &position, &length), 1);
    EXPECT_EQ(position, 72u);
    EXPECT_EQ(length, 36u);
    EXPECT_EQ(xprotoFindError(7, stream.data(), (uint32_t)stream.size(), 0, &position), 1);
    EXPECT_EQ(position, 108u);
    EXPECT_EQ(xprotoFindReply(9, stream.data(), (uint32_t)stream.size(), 0, &position, &length), 0);
    EXPECT_EQ(position, 140u);
}

TEST(SequenceDelta, WrapsIntoSigned16Bits)
{
    EXPECT_EQ(xprotoSequenceDelta(2, 65534), 4);
    EXPECT_EQ(xprotoSequenceDelta(65534, 2), -4);
    EXPECT_EQ(xprotoSequenceDelta(7, 5), 2);
    EXPECT_EQ(xprotoSequenceDelta(32768, 0), -32768);
}

} // namespace
