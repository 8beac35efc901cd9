// Proxy/road/xproto_test.cpp - the client parser (setup in both byte orders,
// refusals, request framing with BIG-REQUESTS), the display parser (setup
// answer, packet kinds, incomplete replies, pending data, searches), and the
// request encoders (golden bytes in both byte orders, PutImage bands), names
// and STR lists; and the pieces in which large requests are read while
// several arrive at once.
// gtest before Xlib, whose None macro it cannot take; Xlib before the
// codec, which declares its encoders of Xlib records only behind it.
#include <gtest/gtest.h>
#include <X11/Xproto.h>
#include <X11/Xlib.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/road/wirebytes.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/model/resource.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {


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
        const char *message; // NULL: nothing returned yet
        int32_t state;
        Bytes replyHead; // first 8 bytes of the failed setup reply, if any
    };
    const Case cases[] = {
        {"eleven bytes wait", Bytes{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0}, NULL, 0, {}},
        {"bad byte order",
         Bytes{'A', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "Invalid byte order 65 in X connection setup (size=12)",
         0,
         {}},
        {"protocol 11.1",
         Bytes{'l', 0, 11, 0, 1, 0, 0, 0, 0, 0, 0, 0},
         "X protocol version mismatch",
         4,
         {0, 27, 11, 0, 0, 0, 7, 0}},
        // MSB first: name length 1 and data length 4 read swapped; 12 + 4 + 4.
        {"MSB-first setup incomplete",
         Bytes{'B', 0, 0, 11, 0, 0, 0, 1, 0, 4, 0, 0, 'N', 0, 0, 0, 1, 2, 3},
         NULL,
         0,
         {}},
        {"MSB-first setup whole, refused in its own order",
         Bytes{'B', 0, 0, 11, 0, 0, 0, 1, 0, 4, 0, 0, 'N', 0, 0, 0, 1, 2, 3, 4},
         "No real display connected",
         4,
         {0, 25, 0, 11, 0, 0, 0, 7}},
        {"no real display",
         Bytes{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "No real display connected",
         4,
         {0, 25, 11, 0, 0, 0, 7, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const char *message = feed(c.bytes);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(client->parser.state, c.state);
        Bytes reply = pendingOutput(client->output);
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
        Bytes setup =
            {'l', c.byte1, 11, 0, 0, 0, 0, 0, 0, 0, (uint8_t)c.marker, (uint8_t)(c.marker >> 8)};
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
        {"three requests in one read",
         {concat({request(1, 1), request(2, 2), request(3, 3)})},
         false,
         0xFFFFFFFFu,
         {{'Q', 1, 4}, {'Q', 2, 8}, {'Q', 3, 12}},
         0,
         0},
        {"a request in pieces",
         {Bytes(hundred.begin(), hundred.begin() + 40), Bytes(hundred.begin() + 40, hundred.end())},
         false,
         0xFFFFFFFFu,
         {{'Q', 5, 100}},
         0,
         0},
        {"first piece only",
         {concat({request(1, 1), Bytes(hundred.begin(), hundred.begin() + 40)})},
         false,
         0xFFFFFFFFu,
         {{'Q', 1, 4}},
         40,
         0},
        {"zero length without BIG-REQUESTS",
         {concat({Bytes{7, 0, 0, 0}, request(8, 1)})},
         false,
         0xFFFFFFFFu,
         {{'Q', 7, 0}, {'Q', 8, 4}},
         0,
         0},
        // Shorter than its own header: refused, and the header taken.
        {"big request of length 1",
         {concat({Bytes{9, 0, 0, 0, 1, 0, 0, 0}, request(8, 1)})},
         true,
         0xFFFFFFFFu,
         {{'Q', 8, 4}},
         0,
         1},
        {"big request of length 2",
         {Bytes{9, 0, 0, 0, 2, 0, 0, 0}},
         true,
         0xFFFFFFFFu,
         {{'Q', 9, 4}},
         0,
         0},
        {"big request incomplete",
         {Bytes{10, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}},
         true,
         0xFFFFFFFFu,
         {},
         12,
         0},
        {"big request over the limit is skipped as it comes",
         {Bytes{11, 0, 0, 0, 32, 0, 0, 0, 1, 2, 3, 4}, Bytes(116, 0xAB), request(12, 1)},
         true,
         64,
         {{'Q', 12, 4}},
         0,
         1},
        // 4 x 0xFFFFFFFF does not fit in 32 bits: refused, never buffered.
        {"big request near 2^32 units",
         {Bytes{13, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
         true,
         0xFFFFFFFFu,
         {},
         0,
         1},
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

TEST_F(ClientParserTest, BigRequestOfLengthZeroStopsTheClient)
{
    client->parser.state = 4;
    client->bigRequests = 1;
    for (int swapped = 0; swapped < 2; swapped++) {
        SCOPED_TRACE(swapped);
        client->parser.swapped = (uint32_t)swapped;
        Bytes one = swapped ? Bytes{1, 0, 0, 1} : Bytes{1, 0, 1, 0};
        EXPECT_STREQ(feed(concat({one, Bytes{9, 0, 0, 0, 0, 0, 0, 0}, one})),
                     "BIG-REQUESTS request of length 0");
        EXPECT_EQ(seen, (std::vector<Seen>{{'Q', 1, 4}}));
        seen.clear();
        bufConsume(&client->input, client->input.length);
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

TEST_F(ClientParserTest, AHugeBigRequestHeaderReservesOnlyWhatArrives)
{
    client->parser.state = 4;
    client->bigRequests = 1;
    proxyState->maxBigRequestBytes = 0xFFFFFFFF;
    // 0x3FFFFFFF units: just under 4 GiB, within the limit; only its header
    // and a little of its body have arrived.
    EXPECT_EQ(feed(Bytes{72, 2, 0, 0, 0xFF, 0xFF, 0xFF, 0x3F, 1, 2, 3, 4}), nullptr);
    EXPECT_TRUE(seen.empty());
    EXPECT_LT(client->input.capacity, 8u << 20);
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

// ---- Large requests read in pieces ----

constexpr uint32_t largeLength = 262140, largeFirst = 5000;

// The bytes of client i's large request that arrived so far.
size_t arrivedOfLarge(const ClientBed &bed, int i)
{
    const OutChunk *chunk = bed.client(i)->parser.big.chunk;
    return chunk ? (size_t)(chunk->end - chunk->start) : 0;
}

// While several clients send large requests, one read of each takes its
// share of a pass, at least the floor, not all that its socket holds; a lone
// one takes all of it.
TEST(LargeRequestReads, TakeAShareOfAPassWhileSeveralStream)
{
    constexpr size_t more = 150000;
    struct Case {
        int streams;
        size_t piece;
    };
    const Case cases[] = {{1, more}, {2, 131072}, {3, 87381}, {4, 65536}, {6, 65536}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.streams);
        ASSERT_EQ(xprotoBigPacketsPending(), 0u);
        ClientBed bed;
        ASSERT_TRUE(bed.ok()) << bed.error();
        for (int i = 0; i < c.streams; i++) {
            ASSERT_EQ(bed.connect(), i) << bed.error();
            ASSERT_TRUE(passStartLargeRequest(bed, i, largeLength, largeFirst));
        }
        EXPECT_EQ(xprotoBigPacketsPending(), (uint32_t)c.streams);
        ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), Bytes(more, 0x5A)));
        xmainClientReadable(bed.client(0));
        EXPECT_EQ(arrivedOfLarge(bed, 0), largeFirst + c.piece);
    }
    EXPECT_EQ(xprotoBigPacketsPending(), 0u) << "the stopped clients' blocks no longer count";
}

// A request that was read whole and handled no longer shares the pass: the
// stream left alone is read whole again, and nothing of either is lost.
TEST(LargeRequestReads, AHandledRequestNoLongerShares)
{
    ClientBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(bed.connect(), i) << bed.error();
        ASSERT_TRUE(passStartLargeRequest(bed, i, largeLength, largeFirst));
    }
    ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(1), Bytes(largeLength - largeFirst, 0x5A)));
    for (int i = 0; i < 10 && bed.client(1)->parser.big.chunk; i++)
        xmainClientReadable(bed.client(1));
    EXPECT_EQ(bed.client(1)->parser.big.chunk, nullptr) << "handled in pieces";
    EXPECT_EQ(xprotoBigPacketsPending(), 1u);
    DisplayLink *link = bed.client(1)->links[0];
    Bytes forwarded = readAvailable(bed.displayFd(1, 0));
    for (int i = 0; i < 100 && forwarded.size() < largeLength; i++) {
        xproxyLinkWritable(link);
        Bytes more = readAvailable(bed.displayFd(1, 0));
        forwarded.insert(forwarded.end(), more.begin(), more.end());
    }
    ASSERT_EQ(forwarded.size(), largeLength);
    EXPECT_EQ(forwarded[0], 200);
    EXPECT_EQ(std::count(forwarded.begin() + 4, forwarded.end(), 0x5A), largeLength - 4);
    ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), Bytes(150000, 0x5A)));
    xmainClientReadable(bed.client(0));
    EXPECT_EQ(arrivedOfLarge(bed, 0), largeFirst + 150000);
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
    void skipSetup()
    {
        feed(FakeDisplay::setupAnswer(0x200000, 0x1FFFFF));
        seen.clear();
    }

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
        {"GenericEvent of 40 bytes",
         concat({genericEvent(5, 1, 2), xPacket(2, 0, 1)}),
         {{'E', 5, 0}, {'E', 2, 0}}},
        {"GenericEvent beyond the table",
         concat({genericEvent(300, 1, 0), xPacket(3, 0, 1)}),
         {{'E', 3, 0}}},
        {"error then reply",
         concat({xPacket(0, 3, 1), xPacket(1, 0, 2, 1)}),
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
    int a = 0, c = 0, head = 0;
    // A failed creation: its undo entry is taken (no cleanup) and the model
    // forgets the id the display never made; older data is dropped.
    const uint32_t created = 0x42;
    ASSERT_TRUE(resInitRow(0));
    ASSERT_TRUE(resAdd(created, resKindHead, &head));
    link->lastNotedRequest = 3;
    xproxyQueuePending(link, 53, &a, countCleanup);
    link->lastNotedRequest = 4;
    xproxyQueuePending(link, pendingUndoCreate, (void *)(uintptr_t)created, countCleanup);
    feed(xPacket(0, 11, 4));
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(link->pendingFirst, nullptr);
    EXPECT_EQ(resLookup(created, resKindHead), nullptr);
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

TEST_F(DisplayParserTest, AnyLaterPacketSettlesTheUndoEntriesBeforeIt)
{
    skipSetup();
    ASSERT_TRUE(resInitRow(0));
    int objects[3] = {};
    const uint32_t created[3] = {0x51, 0x52, 0x53};
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(resAdd(created[i], resKindHead, &objects[i]));
    int kept = 0;
    link->lastNotedRequest = 4;
    xproxyQueuePending(link, pendingUndoCreate, (void *)(uintptr_t)created[0], countCleanup);
    link->lastNotedRequest = 5;
    xproxyQueuePending(link, 53, &kept, countCleanup);
    link->lastNotedRequest = 6;
    xproxyQueuePending(link, pendingUndoCreate, (void *)(uintptr_t)created[1], countCleanup);
    // An event of request 6: the creation of request 4 succeeded; 6 may
    // still fail, and other data waits for its own reply.
    feed(xPacket(2, 0, 6));
    ASSERT_NE(link->pendingFirst, nullptr);
    EXPECT_EQ(link->pendingFirst->data, &kept);
    EXPECT_EQ(link->pendingLast->key, (uint32_t)pendingUndoCreate << 16 | 6);
    // A reply of request 7 settles 6 too; the queue's tail follows.
    feed(xPacket(1, 0, 7));
    EXPECT_EQ(link->pendingFirst, link->pendingLast);
    link->lastNotedRequest = 4 + 65536;
    xproxyQueuePending(link, pendingUndoCreate, (void *)(uintptr_t)created[2], countCleanup);
    EXPECT_EQ(link->pendingLast->key, (uint32_t)pendingUndoCreate << 16 | 4);
    // 65536 requests later the same 16-bit number fails: only its own
    // creation is undone.
    feed(xPacket(0, 8, 4));
    EXPECT_NE(resLookup(created[0], resKindHead), nullptr);
    EXPECT_NE(resLookup(created[1], resKindHead), nullptr);
    EXPECT_EQ(resLookup(created[2], resKindHead), nullptr);
    for (uint32_t id : {created[0], created[1]})
        resRemoveIfPresent(id);
}

// A burst of creations queues more undo entries than one batch holds, with
// other data between them: each packet settles exactly the entries of the
// requests before it, and an error undoes its own creation alone, wherever
// its entry lies, dropping what lies in front.
TEST_F(DisplayParserTest, UndoEntriesOfABurstSettleAndFailOneByOne)
{
    skipSetup();
    ASSERT_TRUE(resInitRow(0));
    constexpr uint32_t count = 700;
    constexpr uint32_t firstRequest = 65000; // the 16-bit numbers wrap within
    std::vector<int> objects(count);
    int kept = 0;
    auto idOf = [](uint32_t i) { return 0x1000 + i; };
    // Creation i is request firstRequest + 2i; other data follows 400's.
    for (uint32_t i = 0; i < count; i++) {
        ASSERT_TRUE(resAdd(idOf(i), resKindHead, &objects[i]));
        link->lastNotedRequest = firstRequest + 2 * i;
        xproxyQueuePending(link, pendingUndoCreate, (void *)(uintptr_t)idOf(i), countCleanup);
        if (i == 400) {
            link->lastNotedRequest = firstRequest + 801;
            xproxyQueuePending(link, 53, &kept, countCleanup);
        }
    }
    struct Step {
        uint8_t packet;  // 0 an error, 2 an event
        uint32_t offset; // its request, after firstRequest
        int cleanups;    // entries dropped untaken so far
    };
    const Step steps[] = {
        {2, 6, 3},      // creations 0 to 2 settle
        {0, 600, 300},  // 3 to 299 settle, 300 is undone
        {2, 602, 300},  // nothing more
        {0, 801, 400},  // 301 to 400 settle; the other data stays
        {0, 1300, 650}, // 401 to 649 settle, the other data goes, 650 is undone
        {2, 1398, 698}, // 651 to 698 settle
        {0, 1398, 698}, // the last one is undone
    };
    for (const Step &step : steps) {
        feed(xPacket(step.packet, step.packet ? 0 : 8, (uint16_t)(firstRequest + step.offset)));
        EXPECT_EQ(cleanups, step.cleanups) << "request +" << step.offset;
        EXPECT_EQ(link->pendingFirst && link->pendingFirst->data == &kept, step.offset == 801);
    }
    for (uint32_t i = 0; i < count; i++) {
        bool undone = i == 300 || i == 650 || i == 699;
        EXPECT_EQ(resLookup(idOf(i), resKindHead) == nullptr, undone) << "creation " << i;
        resRemoveIfPresent(idOf(i));
    }
    EXPECT_EQ(link->pendingFirst, nullptr);
    EXPECT_EQ(link->pendingLast, nullptr);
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

// ---- Request encoders ----

// A RequestWriter that keeps every request apart; it writes the header in
// its own byte order, as a writer of either order must.
struct CaptureWriter {
    RequestWriter writer;
    std::deque<Bytes> requests;
    int reservesLeft = -1; // -1: unlimited
    explicit CaptureWriter(bool swapped) { writer = {32, swapped ? 1 : 0, reserve, this}; }
    static uint8_t *reserve(void *user, uint8_t major, uint8_t dataByte, uint32_t length)
    {
        CaptureWriter *self = (CaptureWriter *)user;
        if (self->reservesLeft == 0)
            return NULL;
        if (self->reservesLeft > 0)
            self->reservesLeft--;
        bool big = length > 262140;
        Wire head{self->writer.swapped != 0, {}};
        head.b(major).b(dataByte).s(big ? 0 : length / 4);
        if (big)
            head.i((length + 4) / 4);
        Bytes &request = self->requests.emplace_back(big ? (size_t)length + 4 : length, 0xCC);
        memcpy(request.data(), head.bytes.data(), head.bytes.size());
        return big ? request.data() + 4 : request.data();
    }
};

TEST(RequestEncoders, WriteTheProtocolLayoutInEitherByteOrder)
{
    XSetWindowAttributes attributes = {};
    attributes.background_pixmap = 0x11223344;
    attributes.event_mask = 0x00028005;
    attributes.cursor = 0x55667788;
    XGCValues gc = {};
    gc.function = 6;
    gc.foreground = 0x00FF8040;
    gc.ts_x_origin = -2;
    gc.dashes = (char)0x84;
    gc.arc_mode = 1;
    const uint32_t configure[4] = {0xFFFFFFF6, 20, 300, 400};
    const uint16_t shorts[3] = {0x0102, 0x0304, 0x0506};
    const XRectangle clips[2] = {{-1, 2, 3, 4}, {5, 6, 7, 8}};
    const uint8_t dashes[3] = {1, 2, 3};
    char path1[] = "/fonts/a", path2[] = "b";
    char *paths[] = {path1, path2};
    static uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    XImage image = {};
    image.width = 2;
    image.height = 2;
    image.format = ZPixmap;
    image.data = (char *)pixels;
    image.depth = 8;
    image.bytes_per_line = 4;
    const uint8_t copied[12] = {99, 7, 3, 0, 1, 2, 3, 4, 0x10, 0x20, 0x30, 0x40};

    struct Case {
        const char *name;
        std::function<int(RequestWriter *)> encode;
        std::function<void(Wire &)> expected;
    };
    const Case cases[] = {
        {"CreateWindow with background pixmap and event mask",
         [&](RequestWriter *w) {
             return xprotoWriteCreateWindow(w, 0x01000001, 0x2A, -5, 6, 640, 480, 2, 1, 0x21, 24,
                                            0x0801, &attributes);
         },
         [](Wire &x) {
             x.header(1, 24, 40)
                 .i(0x01000001)
                 .i(0x2A)
                 .s(0xFFFB)
                 .s(6)
                 .s(640)
                 .s(480)
                 .s(2)
                 .s(1)
                 .i(0x21)
                 .i(0x0801)
                 .i(0x11223344)
                 .i(0x00028005);
         }},
        {"CreateWindow drops mask bits beyond the attributes",
         [&](RequestWriter *w) {
             return xprotoWriteCreateWindow(w, 1, 2, 0, 0, 1, 1, 0, 0, 0, 0, 0xC0004000,
                                            &attributes);
         },
         [](Wire &x) {
             x.header(1, 0, 36).i(1).i(2).s(0).s(0).s(1).s(1).s(0).s(0).i(0).i(0x4000).i(
                 0x55667788);
         }},
        {"ChangeWindowAttributes",
         [&](RequestWriter *w) {
             return xprotoWriteChangeWindowAttributes(w, 7, 0x4001, &attributes);
         },
         [](Wire &x) { x.header(2, 0, 20).i(7).i(0x4001).i(0x11223344).i(0x55667788); }},
        {"EventMask", [](RequestWriter *w) { return xprotoWriteEventMask(w, 7, 0x8001); },
         [](Wire &x) { x.header(2, 0, 16).i(7).i(0x800).i(0x8001); }},
        {"DestroyWindow", [](RequestWriter *w) { return xprotoWriteDestroyWindow(w, 0x0A0B0C0D); },
         [](Wire &x) { x.header(4, 0, 8).i(0x0A0B0C0D); }},
        {"MapWindow", [](RequestWriter *w) { return xprotoWriteMapWindow(w, 9); },
         [](Wire &x) { x.header(8, 0, 8).i(9); }},
        {"ConfigureWindow of four values",
         [&](RequestWriter *w) { return xprotoWriteConfigureWindow(w, 9, 0x000F, configure); },
         [](Wire &x) { x.header(12, 0, 28).i(9).s(0xF).s(0).i(0xFFFFFFF6).i(20).i(300).i(400); }},
        {"ChangeProperty of 16-bit data",
         [&](RequestWriter *w) {
             return xprotoWriteChangeProperty(w, 2, 5, 39, 31, 16, 3, shorts);
         },
         [](Wire &x) {
             x.header(18, 2, 32)
                 .i(5)
                 .i(39)
                 .i(31)
                 .b(16)
                 .pad(3)
                 .i(3)
                 .s(0x0102)
                 .s(0x0304)
                 .s(0x0506)
                 .pad(2);
         }},
        {"ChangeProperty of text",
         [](RequestWriter *w) { return xprotoWriteChangeProperty(w, 0, 5, 39, 31, 8, 5, "hello"); },
         [](Wire &x) {
             x.header(18, 0, 32).i(5).i(39).i(31).b(8).pad(3).i(5).text("hello", 5).pad(3);
         }},
        {"UngrabServer", [](RequestWriter *w) { return xprotoWriteUngrabServer(w); },
         [](Wire &x) { x.header(37, 0, 4); }},
        {"OpenFont", [](RequestWriter *w) { return xprotoWriteOpenFont(w, 0x300, "fixed", 5); },
         [](Wire &x) { x.header(45, 0, 20).i(0x300).s(5).s(0).text("fixed", 5).pad(3); }},
        {"CloseFont", [](RequestWriter *w) { return xprotoWriteCloseFont(w, 0x300); },
         [](Wire &x) { x.header(46, 0, 8).i(0x300); }},
        {"SetFontPath", [&](RequestWriter *w) { return xprotoWriteSetFontPath(w, 2, paths); },
         [](Wire &x) {
             x.header(51, 0, 20).s(2).s(0).b(8).text("/fonts/a", 8).b(1).text("b", 1).pad(1);
         }},
        {"CreatePixmap",
         [](RequestWriter *w) { return xprotoWriteCreatePixmap(w, 0x400, 0x2A, 300, 200, 24); },
         [](Wire &x) { x.header(53, 24, 16).i(0x400).i(0x2A).s(300).s(200); }},
        {"FreePixmap", [](RequestWriter *w) { return xprotoWriteFreePixmap(w, 0x400); },
         [](Wire &x) { x.header(54, 0, 8).i(0x400); }},
        {"CreateGC",
         [&](RequestWriter *w) { return xprotoWriteCreateGC(w, 0x500, 0x2A, 0x603005, &gc); },
         [](Wire &x) {
             x.header(55, 0, 40)
                 .i(0x500)
                 .i(0x2A)
                 .i(0x603005)
                 .i(6)
                 .i(0x00FF8040)
                 .i(0xFFFFFFFE)
                 .i(0)
                 .i(0x84)
                 .i(1);
         }},
        {"SetDashes",
         [&](RequestWriter *w) { return xprotoWriteSetDashes(w, 0x500, 2, 3, dashes); },
         [](Wire &x) { x.header(58, 0, 16).i(0x500).s(2).s(3).b(1).b(2).b(3).pad(1); }},
        {"SetClipRectangles",
         [&](RequestWriter *w) {
             return xprotoWriteSetClipRectangles(w, 0x500, -3, 4, clips, 2, 3);
         },
         [](Wire &x) {
             x.header(59, 3, 28).i(0x500).s(0xFFFD).s(4).s(0xFFFF).s(2).s(3).s(4).s(5).s(6).s(7).s(
                 8);
         }},
        {"FreeGC", [](RequestWriter *w) { return xprotoWriteFreeGC(w, 0x500); },
         [](Wire &x) { x.header(60, 0, 8).i(0x500); }},
        {"ClearArea", [](RequestWriter *w) { return xprotoWriteClearArea(w, 7, 1, -2, 30, 40); },
         [](Wire &x) { x.header(61, 0, 16).i(7).s(1).s(0xFFFE).s(30).s(40); }},
        {"CopyArea",
         [](RequestWriter *w) { return xprotoWriteCopyArea(w, 1, 2, 3, 4, 5, 6, 7, 8, 9); },
         [](Wire &x) { x.header(62, 0, 28).i(1).i(2).i(3).s(4).s(5).s(6).s(7).s(8).s(9); }},
        {"PutImage of one band",
         [&](RequestWriter *w) { return xprotoWritePutImage(w, 0x400, 0x500, &image, 3, 4); },
         [](Wire &x) {
             x.header(72, 2, 32).i(0x400).i(0x500).s(2).s(2).s(3).s(4).b(0).b(8).pad(2).text(
                 "\1\2\3\4\5\6\7\10", 8);
         }},
        {"CreateColormap",
         [](RequestWriter *w) { return xprotoWriteCreateColormap(w, 0x600, 0x2A, 0x21, 1); },
         [](Wire &x) { x.header(78, 1, 16).i(0x600).i(0x2A).i(0x21); }},
        {"FreeColormap", [](RequestWriter *w) { return xprotoWriteFreeColormap(w, 0x600); },
         [](Wire &x) { x.header(79, 0, 8).i(0x600); }},
        {"InstallColormap", [](RequestWriter *w) { return xprotoWriteInstallColormap(w, 0x600); },
         [](Wire &x) { x.header(81, 0, 8).i(0x600); }},
        {"CreateCursor",
         [](RequestWriter *w) {
             return xprotoWriteCreateCursor(w, 0x700, 0x701, 0x702, 0xFFFF, 0x8000, 1, 2, 3, 4, 5,
                                            6);
         },
         [](Wire &x) {
             x.header(93, 0, 32)
                 .i(0x700)
                 .i(0x701)
                 .i(0x702)
                 .s(0xFFFF)
                 .s(0x8000)
                 .s(1)
                 .s(2)
                 .s(3)
                 .s(4)
                 .s(5)
                 .s(6);
         }},
        {"FreeCursor", [](RequestWriter *w) { return xprotoWriteFreeCursor(w, 0x700); },
         [](Wire &x) { x.header(95, 0, 8).i(0x700); }},
        {"a prepared request copied whole",
         [&](RequestWriter *w) { return xprotoWriteCopy(w, copied, "bbsbbbbi"); },
         [](Wire &x) { x.header(99, 7, 12).b(1).b(2).b(3).b(4).i(0x40302010); }},
    };
    for (bool swapped : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (swapped ? " (MSB first)" : " (LSB first)"));
            CaptureWriter capture(swapped);
            EXPECT_EQ(c.encode(&capture.writer), 1);
            Wire expected{swapped, {}};
            c.expected(expected);
            ASSERT_EQ(capture.requests.size(), 1u);
            EXPECT_EQ(capture.requests[0], expected.bytes);
        }
    }
}

TEST(RequestEncoders, ReportAWriterThatCannotReserve)
{
    CaptureWriter capture(false);
    capture.reservesLeft = 0;
    char path[300];
    memset(path, 'p', sizeof path - 1);
    path[sizeof path - 1] = 0;
    char *paths[] = {path};
    EXPECT_EQ(xprotoWriteMapWindow(&capture.writer, 1), 0);
    EXPECT_EQ(xprotoWriteUngrabServer(&capture.writer), 0);
    capture.reservesLeft = -1;
    // No STR holds more than 255 bytes: refused rather than cut.
    EXPECT_EQ(xprotoWriteSetFontPath(&capture.writer, 1, paths), 0);
    EXPECT_TRUE(capture.requests.empty());
}

// An image whose every row is told apart by its bytes.
struct TestImage {
    XImage image = {};
    Bytes data;
    TestImage(int format, int depth, uint32_t rowBytes, uint32_t height)
    {
        uint32_t planes = format == XYPixmap ? (uint32_t)depth : 1;
        data.resize((size_t)rowBytes * height * planes);
        for (size_t at = 0; at < data.size(); at++)
            data[at] = (uint8_t)(at / rowBytes * 7 + at % 251);
        image.width = 17;
        image.height = (int)height;
        image.xoffset = 3;
        image.format = format;
        image.data = (char *)data.data();
        image.depth = depth;
        image.bytes_per_line = (int)rowBytes;
    }
    // Row r of plane p.
    const uint8_t *row(uint32_t p, uint32_t r) const
    {
        return data.data() + ((size_t)p * image.height + r) * image.bytes_per_line;
    }
};

TEST(RequestEncoders, PutImageGoesInBandsOfWholeRows)
{
    struct Case {
        const char *name;
        int format, depth;
        uint32_t rowBytes, height;
        std::vector<uint32_t> bandRows;
    };
    const Case cases[] = {
        {"ZPixmap 1000 rows of 4000 bytes", ZPixmap, 24, 4000, 1000, std::vector<uint32_t>(15, 65)},
        {"a row longer than a band", ZPixmap, 32, 300000, 3, {1, 1, 1}},
        {"XYPixmap of three planes", XYPixmap, 3, 40000, 5, {2, 2, 1}},
        {"XYPixmap whose planes of one row exceed a band", XYPixmap, 8, 40000, 2, {1, 1}},
        {"no rows", ZPixmap, 24, 4000, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> bandRows = c.bandRows;
        if (c.height == 1000)
            bandRows.push_back(25);
        TestImage image(c.format, c.depth, c.rowBytes, c.height);
        CaptureWriter capture(false);
        EXPECT_EQ(xprotoWritePutImage(&capture.writer, 0x400, 0x500, &image.image, 10, 20), 1);
        ASSERT_EQ(capture.requests.size(), bandRows.size());
        uint32_t planes = c.format == XYPixmap ? (uint32_t)c.depth : 1;
        uint32_t first = 0;
        for (size_t band = 0; band < bandRows.size(); band++) {
            SCOPED_TRACE(band);
            const Bytes &request = capture.requests[band];
            uint32_t k = bandRows[band];
            uint32_t dataLength = k * c.rowBytes * planes;
            bool big = 24 + dataLength > 262140;
            const uint8_t *fields = request.data() + (big ? 4 : 0);
            ASSERT_EQ(request.size(), (big ? 4u : 0u) + 24 + dataLength);
            EXPECT_EQ(request[1], c.format);
            EXPECT_EQ(fields[12] | fields[13] << 8, 17);
            EXPECT_EQ(fields[14] | fields[15] << 8, (int)k);
            EXPECT_EQ(fields[18] | fields[19] << 8, (int)(20 + first));
            EXPECT_EQ(fields[20], 3);
            EXPECT_EQ(fields[21], c.depth);
            for (uint32_t p = 0; p < planes; p++)
                for (uint32_t r = 0; r < k; r++)
                    ASSERT_EQ(memcmp(fields + 24 + ((size_t)p * k + r) * c.rowBytes,
                                     image.row(p, first + r), c.rowBytes),
                              0)
                        << "plane " << p << " row " << first + r;
            first += k;
        }
        EXPECT_EQ(first, c.height);
    }
}

TEST(RequestEncoders, PutImageKeepsTheBandsWrittenBeforeAFailure)
{
    TestImage image(ZPixmap, 24, 4000, 200);
    CaptureWriter capture(false);
    capture.reservesLeft = 2;
    EXPECT_EQ(xprotoWritePutImage(&capture.writer, 1, 2, &image.image, 0, 0), 0);
    EXPECT_EQ(capture.requests.size(), 2u);
}

// ---- Names and STR lists ----

TEST(RequestNames, ComeFromTheTablesOrSayWhatTheyAre)
{
    xcoreInit();
    proxyState->extensionRequestNames[2 * 256 + 5] = "RenderSomething";
    struct Case {
        uint32_t major, minor;
        const char *name;
    };
    const Case cases[] = {
        {0, 0, "request 0.0"},       {1, 0, "CreateWindow"},    {127, 9, "NoOperation"},
        {130, 5, "RenderSomething"}, {130, 6, "request 130.6"}, {200, 300, "request 200.300"},
        {256, 0, "request 256.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(xprotoRequestName(c.major, c.minor), c.name);
    }
    EXPECT_STREQ(xprotoErrorName(3), "BadWindow");
    EXPECT_STREQ(xprotoErrorName(256), "?");
    proxyState->errorNames[200] = NULL;
    EXPECT_STREQ(xprotoErrorName(200), "?");
    xcoreInit();
}

TEST(RequestNames, LabelTellsBigRequestsAndTheSequence)
{
    xcoreInit();
    ProxyClient client = {};
    client.requestCount = 4242;
    currentClient = &client;
    const uint8_t ordinary[4] = {X_MapWindow, 0, 2, 0}, big[4] = {X_PutImage, 2, 0, 0};
    EXPECT_STREQ(xprotoRequestLabel(ordinary), "MapWindow #4242");
    EXPECT_STREQ(xprotoRequestLabel(big), "big PutImage #4242");
    currentClient = NULL;
}

TEST(StrLists, UnpackOnlyWellFormedLists)
{
    struct Case {
        const char *name;
        Bytes data; // exactly the bytes the list may read
        uint32_t count;
        bool valid;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"one entry padded to four", {3, 'a', 'b', 'c'}, 1, true, {"abc"}},
        {"length beyond the padded entries", {3, 'a', 'b', 'c', 0, 0, 0, 0}, 1, false, {}},
        {"two entries and padding", {2, 'a', 'b', 1, 'c', 0, 0, 0}, 2, true, {"ab", "c"}},
        {"empty entries", {0, 0, 0, 0}, 2, true, {"", ""}},
        {"no entries", {}, 0, true, {}},
        {"no entries but bytes", {0, 0, 0, 0}, 0, false, {}},
        {"an entry starting at the very end", {3, 'a', 'b', 'c'}, 2, false, {}},
        {"an entry running past the end", {5, 'a', 'b', 'c'}, 1, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A heap copy of exactly the list's size, so that a read beyond it is caught.
        uint8_t *data = (uint8_t *)malloc(c.data.size() ? c.data.size() : 1);
        if (!c.data.empty())
            memcpy(data, c.data.data(), c.data.size());
        char **texts = xprotoUnpackStrList(data, (uint32_t)c.data.size(), c.count);
        free(data);
        if (!c.valid) {
            EXPECT_EQ(texts, nullptr);
            continue;
        }
        ASSERT_NE(texts, nullptr);
        for (uint32_t i = 0; i < c.count; i++) {
            EXPECT_EQ(texts[i], c.texts[i]);
            free(texts[i]);
        }
        free(texts);
    }
}

TEST(StrLists, PackedListsUnpackToTheSameTexts)
{
    std::string longText(300, 'x');
    char a[] = "misc", b[] = "";
    char *strings[] = {a, b, longText.data()};
    Bytes out(600, 0);
    uint32_t n = xprotoPackStrList(strings, 3, out.data());
    EXPECT_EQ(n, xprotoStrListLength(strings, 3));
    ASSERT_EQ(n, 5u + 1 + 256);
    out.resize((n + 3) & ~3u);
    char **texts = xprotoUnpackStrList(out.data(), (uint32_t)out.size(), 3);
    ASSERT_NE(texts, nullptr);
    EXPECT_STREQ(texts[0], "misc");
    EXPECT_STREQ(texts[1], "");
    EXPECT_EQ(std::string(texts[2]), longText.substr(0, 255));
    for (int i = 0; i < 3; i++)
        free(texts[i]);
    free(texts);
}

TEST(WireValues, Card32MostSignificantFirst)
{
    const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(xprotoReadCard32Msb(bytes), 0x12345678u);
}

} // namespace
