// Xext/extblock_test.cpp - the shared part of the extension blocks: an init
// stores a block's rows with their handlers, and requests, replies, events
// and errors of the block's codes take the steps of their rows, for clients
// of both byte orders. First against a fake display, where every byte the
// display receives can be seen; then XC-MISC and SYNC start from the
// registry's table and XC-MISC answers through the road in front of Xvfb,
// before and after a reset of the registry.
// gtest before Xlib, whose None macro it cannot take.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include "Xext/bedcommon.h"
#include "Xext/extblock.h"
#include "Xext/trell/tapprobe.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/road/wire.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"
#include "support/xvfb.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// A request in a client's byte order; the length field follows the size.
struct Request {
    bool msb;
    Bytes bytes;
    Request(bool msb, uint8_t major, uint8_t minor) : msb(msb), bytes{major, minor, 0, 0} {}
    Request &card16(uint32_t value)
    {
        bytes.resize(bytes.size() + 2);
        wirePut16(&bytes[bytes.size() - 2], value, msb);
        return *this;
    }
    Request &card32(uint32_t value)
    {
        return msb ? card16(value >> 16).card16(value & 0xFFFF)
                   : card16(value & 0xFFFF).card16(value >> 16);
    }
    Bytes done() const
    {
        Bytes request = bytes;
        wirePut16(&request[2], (uint32_t)request.size() / 4, msb);
        return request;
    }
};

// ---- A block with a row of every kind ----

constexpr uint8_t testMajor = 140;
constexpr uint8_t testFirstEvent = 90;
constexpr uint8_t testFirstError = 150;

// Creates the id at bytes 4-7: recorded first, then refused when the client
// may not create it.
void createThing(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    if (extBlockFreshId(xcoreCard32(request + 4), request, length))
        xcoreForward(request, length);
}

const ExtRequestRow testRequests[] = {
    {.minor = 0,
     .name = "TestQueryVersion",
     .layout = "bbsss",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiss",
     .replyFix = extBlockReplyVersion},
    {.minor = 1,
     .name = "TestSetValues",
     .layout = "bbsiI",
     .length = atLeast(12),
     .tap = extTapState},
    {.minor = 2,
     .name = "TestPolySegment",
     .layout = "bbsiS",
     .length = listOf8(8),
     .tap = extTapGraphics},
    {.minor = 3,
     .name = "TestCreateThing",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState,
     .handler = createThing},
    {.minor = 5,
     .name = "TestListThings",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsI"},
};

const ExtEventRow testEvents[] = {
    {.name = "TestNotify", .layout = "bbsiiiiiis", .timeOffset = 24, .code = 0},
    {.name = "TestOtherNotify", .layout = "bbsiiiiii", .code = 1},
};

// Not in code order: each row goes to its own code.
const ExtErrorRow testErrors[] = {
    {.name = "TestBadThing", .logText = "TestBadThing", .style = extValueNumber, .code = 0},
    {.name = "TestBadCount", .logText = "TestBadCount", .style = extValueDecimal, .code = 2},
    {.name = "TestBadOther", .logText = "BadOther", .style = extValueHex, .code = 1},
};

int testCloseRuns = 0;
void testClose()
{
    testCloseRuns++;
    proxyState->extensions.syncRecord = NULL;
}

const ExtensionBlock testBlock = {
    "TEST-BLOCK",
    testRequests,
    std::size(testRequests),
    testEvents,
    std::size(testEvents),
    testErrors,
    std::size(testErrors),
    testClose,
    &ExtensionSlots::syncRecord,
};

const ExtRequestRow *rowOfMinor(uint32_t minor)
{
    for (const ExtRequestRow &row : testRequests)
        if (row.minor == minor)
            return &row;
    return NULL;
}

TEST(ExtBlockTables, AnInitStoresEveryRowAndAResetTakesThemBack)
{
    xcoreInit();
    extResetAll();
    ExtensionRecord *slot = &proxyState->extensionRecords[testMajor];
    slot->firstEvent = testFirstEvent;
    slot->firstError = testFirstError;
    ASSERT_EQ(extBlockInstall(slot, &testBlock), nullptr);
    EXPECT_STREQ(slot->name, "TEST-BLOCK");
    EXPECT_EQ(slot->eventCount, 2);
    EXPECT_EQ(slot->errorCount, 3);
    EXPECT_EQ(proxyState->extensions.syncRecord, slot);

    // Every slot holds a handler; each row is reached through its own minor
    // and nothing else holds the generic handler.
    for (uint32_t opcode = 0; opcode < xcoreRequestSlots; opcode++) {
        uint32_t major = opcode & 0xFF, minor = opcode >> 8;
        SCOPED_TRACE(testing::Message() << major << "." << minor);
        ASSERT_NE(proxyState->requestHandlers[opcode], nullptr);
        ASSERT_NE(proxyState->replyHandlers[opcode], nullptr);
        const ExtRequestRow *row = major == testMajor ? rowOfMinor(minor) : NULL;
        ASSERT_EQ(proxyState->requestHandlers[opcode] == extBlockRequest, row != NULL);
        if (major < 128)
            continue;
        uint32_t index = (major - 128) * 256 + minor;
        ASSERT_EQ(proxyState->extensionRows.requests[index], row);
        ASSERT_EQ(proxyState->extensionRequestNames[index], row ? row->name : NULL);
        ReplyHandler *reply = !row               ? xcoreUnsupportedReply
                              : row->replyLayout ? extBlockReply
                                                 : xcoreUnexpectedReply;
        ASSERT_EQ(proxyState->replyHandlers[opcode], reply);
    }
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(proxyState->eventHandlers[testFirstEvent + i], extBlockEvent);
        EXPECT_STREQ(proxyState->eventLayouts[testFirstEvent + i], testEvents[i].layout);
    }
    const char *const errorNames[3] = {"TestBadThing", "TestBadOther", "TestBadCount"};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(proxyState->errorHandlers[testFirstError + i], extBlockError);
        EXPECT_STREQ(proxyState->errorNames[testFirstError + i], errorNames[i]);
    }
    EXPECT_EQ(proxyState->errorHandlers[testFirstError + 3], xcoreUnsupportedError);

    testCloseRuns = 0;
    extResetSlot(slot);
    EXPECT_EQ(testCloseRuns, 1);
    EXPECT_EQ(proxyState->extensions.syncRecord, nullptr);
    for (uint32_t minor = 0; minor < 256; minor++) {
        ASSERT_EQ(proxyState->requestHandlers[testMajor + 256 * minor], xcoreUnsupportedRequest);
        ASSERT_EQ(proxyState->extensionRows.requests[12 * 256 + minor], nullptr);
    }
}

TEST(ExtBlockTables, AnInitWithoutFreeBasesStoresNothing)
{
    xcoreInit();
    extResetAll();
    // Every event code from 36 on is taken by another extension.
    ExtensionRecord *other = &proxyState->extensionRecords[130];
    other->name = "other";
    other->firstEvent = 36;
    other->eventCount = 219;
    ExtensionRecord *slot = &proxyState->extensionRecords[testMajor];
    EXPECT_STREQ(extBlockInstall(slot, &testBlock), "X extension event base exhausted");
    EXPECT_EQ(proxyState->requestHandlers[testMajor], xcoreUnsupportedRequest);
    EXPECT_EQ(slot->closeHook, nullptr);
    EXPECT_EQ(proxyState->extensions.syncRecord, nullptr);
    extResetAll();
}

// An init that stores its rows in pieces, as the version allows: each row
// goes to its own code whatever stood before it in its piece, one without a
// code to its place after the rows stored before it, and every row is
// counted into the slot.
const ExtEventRow firstPiece[] = {
    {.name = "Second", .layout = "bbsi", .code = 1},
    {.name = "First", .layout = "bbs", .code = 0},
};
const ExtEventRow uncodedPiece[] = {{.name = "Third", .layout = "bbsii"}};
const ExtEventRow fourthPiece[] = {{.name = "Fourth", .layout = "bbsiiii", .code = 3}};
const ExtErrorRow errorPiece[] = {
    {.name = "BadLater", .logText = "BadLater", .style = extValueHex, .code = 1},
    {.name = "BadFirst", .logText = "BadFirst", .style = extValueHex, .code = 0},
};

TEST(ExtBlockTables, PiecesGoToTheirCodesAndEveryRowIsCounted)
{
    xcoreInit();
    extResetAll();
    ExtensionRecord *slot = &proxyState->extensionRecords[testMajor];
    slot->firstEvent = testFirstEvent;
    slot->firstError = testFirstError;
    ASSERT_EQ(extRegister(slot, "TEST-PIECES", 4, 2), nullptr);
    extBlockStoreEvents(slot, firstPiece, 2);
    EXPECT_EQ(slot->eventCount, 2);
    extBlockStoreEvents(slot, uncodedPiece, 1);
    extBlockStoreEvents(slot, fourthPiece, 1);
    EXPECT_EQ(slot->eventCount, 4);
    extBlockStoreErrors(slot, errorPiece, 2);
    EXPECT_EQ(slot->errorCount, 2);

    const ExtEventRow *const rows[4] = {&firstPiece[1], &firstPiece[0], &uncodedPiece[0],
                                        &fourthPiece[0]};
    for (uint32_t number = 0; number < 4; number++) {
        SCOPED_TRACE(number);
        uint32_t code = testFirstEvent + number;
        EXPECT_EQ(proxyState->extensionRows.events[code], rows[number]);
        EXPECT_STREQ(proxyState->eventLayouts[code], rows[number]->layout);
        EXPECT_EQ(proxyState->eventHandlers[code], extBlockEvent);
    }
    EXPECT_STREQ(proxyState->errorNames[testFirstError], "BadFirst");
    EXPECT_STREQ(proxyState->errorNames[testFirstError + 1], "BadLater");
    EXPECT_EQ(proxyState->extensionRows.errors[testFirstError + 1], &errorPiece[0]);
    extResetAll();
}

// ---- Through the road against a fake display ----

std::vector<std::string> xErrorLines;
TapProbe tapProbe;
void captureLog(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logXerrorChannel)
        xErrorLines.push_back(message);
}

// What the client's requests put into a Recording that takes every class.
int tapsReached()
{
    return tapProbe.recorded();
}

struct BlockBed : ::testing::TestWithParam<bool> {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(bedConnectOverCoreHandlers(bed, &client));
        slot = &proxyState->extensionRecords[testMajor];
        slot->firstEvent = testFirstEvent;
        slot->firstError = testFirstError;
        slot->version = 1 * 64 + 1;
        ASSERT_EQ(extBlockInstall(slot, &testBlock), nullptr);
        client->parser.swapped = msb;
        bed.displayReceived(0, 0);
        savedHook = logWriteHook;
        savedChannels = logSaveChannels();
        savedLogXErrors = logXErrors;
        logWriteHook = captureLog;
        logEnable(logXerrorChannel);
        logEnable(logProblemChannel);
        logXErrors = true;
        xErrorLines.clear();
        tapProbe.attach(client);
    }
    void TearDown() override
    {
        tapProbe.detach();
        logWriteHook = savedHook;
        logRestoreChannels(savedChannels);
        logXErrors = savedLogXErrors;
        extResetAll();
        currentClient = NULL;
        currentLink = NULL;
    }
    Request request(uint8_t minor) const { return Request(msb, testMajor, minor); }
    uint16_t displaySequence() const { return (uint16_t)client->links[0]->requestsSent; }
    // Answers the link's round-trip marker so that held packets go out.
    void answerMarker()
    {
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, displaySequence())));
    }
    uint32_t card16(const Bytes &packet, size_t at) const { return wireGet16(&packet[at], msb); }
    uint32_t card32(const Bytes &packet, size_t at) const { return wireGet32(&packet[at], msb); }
    // The one error the client received after the marker, checked against
    // the current request.
    void expectError(uint8_t code, uint32_t badValue, uint8_t minor)
    {
        Bytes toDisplay = bed.displayReceived(0, 0);
        ASSERT_EQ(toDisplay.size(), 4u) << "nothing forwarded but the marker";
        EXPECT_EQ(toDisplay[0], 43);
        answerMarker();
        Bytes error = bed.clientReceived(0);
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], code);
        EXPECT_EQ(card16(error, 2), client->requestCount & 0xFFFF);
        EXPECT_EQ(card32(error, 4), badValue);
        EXPECT_EQ(card16(error, 8), minor);
        EXPECT_EQ(error[10], testMajor);
    }

    bool msb = GetParam();
    ClientBed bed{1};
    ProxyClient *client = nullptr;
    ExtensionRecord *slot = nullptr;
    LogWriteHook *savedHook = nullptr;
    LogChannel *savedChannels = nullptr;
    bool savedLogXErrors = false;
};

INSTANTIATE_TEST_SUITE_P(ByteOrder, BlockBed, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "MsbFirst" : "LsbFirst";
                         });

TEST_P(BlockBed, LengthRulesDecideBeforeAnythingIsForwarded)
{
    typedef Bytes Build(Request && r);
    struct Case {
        const char *name;
        uint8_t minor;
        Build *build;
        uint32_t length;
        bool accepted;
    } cases[] = {
        {"exact", 0, [](Request &&r) { return r.card16(1).card16(1).done(); }, 8, true},
        {"exact, longer", 0, [](Request &&r) { return r.card16(1).card16(1).card32(0).done(); }, 12,
         false},
        {"exact, shorter", 0, [](Request &&r) { return r.done(); }, 4, false},
        {"at least, more", 1,
         [](Request &&r) { return r.card32(0x200001).card32(7).card32(9).done(); }, 16, true},
        {"at least, fewer", 1, [](Request &&r) { return r.card32(0x200001).done(); }, 8, false},
        {"list, empty", 2, [](Request &&r) { return r.card32(0x200001).done(); }, 8, true},
        {"list, one item", 2,
         [](Request &&r) {
             return r.card32(0x200001).card16(1).card16(2).card16(3).card16(4).done();
         },
         16, true},
        {"list, half an item", 2,
         [](Request &&r) { return r.card32(0x200001).card16(1).card16(2).done(); }, 12, false},
        {"list, below the minimum", 2, [](Request &&r) { return r.done(); }, 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sent = c.build(request(c.minor));
        ASSERT_EQ(sent.size(), c.length);
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        if (!c.accepted) {
            expectError(16, c.length, c.minor);
            continue;
        }
        // Forwarded whole, in the proxy's own byte order.
        EXPECT_EQ(bed.displayReceived(0, 0), c.build(Request(false, testMajor, c.minor)));
        EXPECT_TRUE(bed.clientReceived(0).empty());
    }
}

TEST_P(BlockBed, AMinorWithoutARowIsRefused)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(4).card32(1).done()));
    expectError(1, 4, 4);
    ASSERT_TRUE(bed.sendFromClient(0, request(255).done()));
    expectError(1, 255, 255);
}

TEST_P(BlockBed, ARefusedIdIsRecordedButNotForwarded)
{
    client->recordTypes[recordState] = 1;
    ASSERT_TRUE(bed.sendFromClient(0, request(3).card32(0x400001).card32(5).done()));
    expectError(14, 0x400001, 3);
    EXPECT_EQ(tapsReached(), 1) << "the tap comes before the id check";

    ASSERT_TRUE(bed.sendFromClient(0, request(3).card32(0x200001).card32(5).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              Request(false, testMajor, 3).card32(0x200001).card32(5).done());
    EXPECT_EQ(tapsReached(), 2);
}

TEST_P(BlockBed, BadLengthIsNotRecorded)
{
    client->recordTypes[recordDrawing] = 1;
    ASSERT_TRUE(bed.sendFromClient(0, request(2).card32(0x200001).card16(1).card16(2).done()));
    expectError(16, 12, 2);
    EXPECT_EQ(tapsReached(), 0);
    ASSERT_TRUE(bed.sendFromClient(0, request(2).card32(0x200001).card32(1).card32(2).done()));
    EXPECT_EQ(bed.displayReceived(0, 0).size(), 16u);
    EXPECT_EQ(tapsReached(), 1);
}

TEST_P(BlockBed, RepliesTakeTheirRowsFixAndLayout)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(0).card16(1).card16(0).done()));
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 8u);
    Bytes reply = xPacket(1, 0, displaySequence());
    wirePut16(&reply[8], 9); // the display's own 9.3
    wirePut16(&reply[10], 3);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(card16(got, 2), client->requestCount & 0xFFFF);
    EXPECT_EQ(card16(got, 8), 1u) << "the registered version";
    EXPECT_EQ(card16(got, 10), 1u);

    ASSERT_TRUE(bed.sendFromClient(0, request(5).done()));
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 4u);
    reply = xPacket(1, 0, displaySequence(), 2);
    wirePut32(&reply[8], 2);
    wirePut32(&reply[32], 0x200005);
    wirePut32(&reply[36], 0x200006);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 40u);
    EXPECT_EQ(card32(got, 4), 2u);
    EXPECT_EQ(card32(got, 8), 2u);
    EXPECT_EQ(card32(got, 32), 0x200005u);
    EXPECT_EQ(card32(got, 36), 0x200006u);
}

TEST_P(BlockBed, EventsNoteTheDisplaysTimeUnlessSent)
{
    client->recordTypes[recordEvents] = 1;
    proxyState->serverTime = 1000;
    struct Case {
        const char *name;
        uint8_t type;
        uint32_t time;
        uint32_t serverTime;
    } cases[] = {
        {"a time stamp", testFirstEvent, 5000, 5000},
        {"from SendEvent", 0x80 | testFirstEvent, 9000, 5000},
        {"an event without one", testFirstEvent + 1, 9000, 5000},
        {"a later one", testFirstEvent, 7000, 7000},
    };
    int taps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes event = xPacket(c.type, 3, displaySequence());
        wirePut32(&event[4], 0x200007);
        wirePut32(&event[24], c.time);
        wirePut16(&event[28], 0x0102);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, event));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[0], c.type);
        EXPECT_EQ(got[1], 3);
        EXPECT_EQ(card16(got, 2), client->requestCount & 0xFFFF);
        EXPECT_EQ(card32(got, 4), 0x200007u);
        EXPECT_EQ(card32(got, 24), c.time) << "sent unchanged";
        // Only TestNotify's layout has a 16-bit field at 28.
        bool counted = (c.type & 0x7F) == testFirstEvent;
        EXPECT_EQ(card16(got, 28), counted ? 0x0102u : (msb ? 0x0201u : 0x0102u));
        EXPECT_EQ(proxyState->serverTime, c.serverTime);
        EXPECT_EQ(tapsReached(), ++taps);
    }
}

TEST_P(BlockBed, ErrorsAreLoggedWithTheirRowsText)
{
    struct Case {
        uint8_t code;
        uint32_t badValue;
        const char *text;
    } cases[] = {
        {testFirstError, 0x200001, "X error TestBadThing 0x200001 in TestQueryVersion "},
        {testFirstError, 5, "X error TestBadThing 5 in TestQueryVersion "},
        {testFirstError + 1, 5, "X error BadOther 0x5 in TestQueryVersion "},
        {testFirstError + 2, 0x200001, "X error TestBadCount 2097153 in TestQueryVersion "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(bed.sendFromClient(0, request(0).card16(1).card16(0).done()));
        ASSERT_EQ(bed.displayReceived(0, 0).size(), 8u);
        xErrorLines.clear();
        Bytes error = xPacket(0, c.code, displaySequence());
        wirePut32(&error[4], c.badValue);
        error[10] = testMajor;
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, error));
        bed.displayReceived(0, 0);
        answerMarker();
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[1], c.code);
        EXPECT_EQ(card16(got, 2), client->requestCount & 0xFFFF);
        EXPECT_EQ(card32(got, 4), c.badValue);
        EXPECT_EQ(got[10], testMajor);
        ASSERT_EQ(xErrorLines.size(), 1u);
        EXPECT_EQ(xErrorLines[0].rfind(c.text, 0), 0u) << xErrorLines[0];
    }
}

// ---- XC-MISC and SYNC through the road in front of Xvfb ----

// A client of the road on a raw socket, in either byte order.
class RawClient {
public:
    RawClient(const std::string &display, bool msb) : msb_(msb)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
                 display.c_str() + 1);
        if (connect(fd_, (sockaddr *)&address, sizeof address) != 0)
            return;
        Bytes setup = {(uint8_t)(msb ? 'B' : 'l'), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        wirePut16(&setup[2], 11, msb);
        if (!send(setup))
            return;
        Bytes head = read(8);
        if (head.size() != 8 || head[0] != 1)
            return;
        Bytes body = read(4 * (size_t)wireGet16(&head[6], msb));
        if (body.size() < 32)
            return;
        base_ = wireGet32(&body[4], msb);
        mask_ = wireGet32(&body[8], msb);
        ready_ = true;
    }
    ~RawClient() { close(fd_); }
    bool ready() const { return ready_; }
    uint32_t base() const { return base_; }
    uint32_t mask() const { return mask_; }
    bool send(const Bytes &bytes)
    {
        return write(fd_, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    }
    // A reply, event or error; empty after 5 s without one.
    Bytes packet()
    {
        Bytes packet = read(32);
        if (packet.size() == 32 && packet[0] == 1) {
            Bytes rest = read(4 * (size_t)wireGet32(&packet[4], msb_));
            packet.insert(packet.end(), rest.begin(), rest.end());
        }
        return packet;
    }

private:
    Bytes read(size_t n)
    {
        Bytes bytes(n);
        size_t got = 0;
        while (got < n) {
            pollfd entry = {fd_, POLLIN, 0};
            if (poll(&entry, 1, 30000) != 1)
                break;
            ssize_t r = ::read(fd_, bytes.data() + got, n - got);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        bytes.resize(got);
        return bytes;
    }

    bool msb_;
    int fd_ = -1;
    bool ready_ = false;
    uint32_t base_ = 0;
    uint32_t mask_ = 0;
};

// No extension disabled, and the registry empty again afterwards.
struct AllEnabled {
    ExtensionSpec *savedExtensions = proxyConfig.extensions;
    int32_t savedCount = proxyConfig.extensionCount;
    AllEnabled()
    {
        proxyConfig.extensions = NULL;
        proxyConfig.extensionCount = 0;
    }
    ~AllEnabled()
    {
        extResetAll();
        proxyConfig.extensions = savedExtensions;
        proxyConfig.extensionCount = savedCount;
    }
};

struct Codes {
    uint8_t major, firstEvent, firstError;
    bool operator==(const Codes &) const = default;
};

Codes codesOf(const char *name)
{
    const ExtensionRecord *slot = extFindByName(name, (uint32_t)strlen(name));
    return slot ? Codes{slot->major, slot->firstEvent, slot->firstError} : Codes{0, 0, 0};
}

// The XC-MISC requests of one client, and the two it must refuse; a
// GetInputFocus last shows that nothing else came back, as a request that
// reached the display would have brought its own error.
void talkXcMisc(const std::string &display, bool msb, uint8_t major, uint32_t version)
{
    SCOPED_TRACE(msb ? "MSB first" : "LSB first");
    RawClient client(display, msb);
    ASSERT_TRUE(client.ready());
    auto card16 = [msb](const Bytes &p, size_t at) { return wireGet16(&p[at], msb); };
    auto card32 = [msb](const Bytes &p, size_t at) { return wireGet32(&p[at], msb); };
    auto ours = [&client](uint32_t id) { return (id & ~client.mask()) == client.base(); };
    ASSERT_TRUE(client.send(Request(msb, major, 0).card16(1).card16(1).done()));
    ASSERT_TRUE(client.send(Request(msb, major, 1).done()));
    ASSERT_TRUE(client.send(Request(msb, major, 2).card32(3).done()));
    ASSERT_TRUE(client.send(Request(msb, major, 0).card16(1).card16(1).card32(0).done()));
    ASSERT_TRUE(client.send(Request(msb, major, 9).done()));
    ASSERT_TRUE(client.send(Request(msb, 43, 0).done()));

    Bytes got = client.packet();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(card16(got, 2), 1u);
    EXPECT_EQ(card16(got, 8), version / 64);
    EXPECT_EQ(card16(got, 10), version % 64);

    got = client.packet();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(card16(got, 2), 2u);
    EXPECT_TRUE(ours(card32(got, 8))) << std::hex << card32(got, 8);
    EXPECT_GT(card32(got, 12), 0u);

    got = client.packet();
    ASSERT_EQ(got.size(), 44u);
    EXPECT_EQ(card16(got, 2), 3u);
    ASSERT_EQ(card32(got, 8), 3u);
    for (size_t at : {32, 36, 40})
        EXPECT_TRUE(ours(card32(got, at))) << std::hex << card32(got, at);

    struct Refused {
        uint8_t code;
        uint32_t badValue;
        uint8_t minor;
    } refused[] = {{16, 12, 0}, {1, 9, 9}};
    uint32_t sequence = 4;
    for (const Refused &r : refused) {
        got = client.packet();
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[0], 0);
        EXPECT_EQ(got[1], r.code);
        EXPECT_EQ(card16(got, 2), sequence++);
        EXPECT_EQ(card32(got, 4), r.badValue);
        EXPECT_EQ(card16(got, 8), r.minor);
        EXPECT_EQ(got[10], major);
    }
    got = client.packet();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], 1) << "the GetInputFocus reply, nothing before it";
    EXPECT_EQ(card16(got, 2), 6u);
}

const char *const servedNames[2] = {"XC-MISC", "SYNC"};

// The codes Xvfb gives the two extensions, asked on a connection of the
// test's own.
bool askDisplay(Display *display, Codes codes[2])
{
    for (int i = 0; i < 2; i++) {
        int major, event, error;
        if (!XQueryExtension(display, servedNames[i], &major, &event, &error))
            return false;
        codes[i] = Codes{(uint8_t)major, (uint8_t)event, (uint8_t)error};
    }
    return true;
}

// Xvfb with every extension enabled, the core's tables, and a connection
// to it that the road counts as its display until the test ends.
struct RoadOnXvfb {
    RoadOnXvfb()
    {
        xcoreInit();
        if (xvfb.ok() && (display = XOpenDisplay(xvfb.display().c_str())))
            real = passAddRealDisplay(xvfb.display().c_str(), display);
    }
    ~RoadOnXvfb()
    {
        if (real)
            passRemoveRealDisplay(real);
        if (display)
            XCloseDisplay(display);
    }
    Xvfb xvfb;
    AllEnabled allEnabled;
    Display *display = nullptr;
    RealDisplay *real = nullptr;
};

TEST(ExtBlockRoad, AResetBringsBackTheSameMajorsAndBases)
{
    RoadOnXvfb road;
    ASSERT_TRUE(road.xvfb.ok()) << road.xvfb.error();
    ASSERT_NE(road.display, nullptr);
    Codes codes[2];
    ASSERT_TRUE(askDisplay(road.display, codes));

    extResetAll();
    ASSERT_EQ(xmainInitExtensions(), nullptr);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(codesOf(servedNames[i]), codes[i]) << servedNames[i];
    EXPECT_EQ(proxyState->requestHandlers[codes[0].major + 256], extBlockRequest);
    extResetAll();
    EXPECT_EQ(extFindByName("XC-MISC", 7), nullptr);
    EXPECT_EQ(proxyState->requestHandlers[codes[0].major + 256], xcoreUnsupportedRequest);
    EXPECT_EQ(proxyState->extensions.xcmiscRecord, nullptr);
    ASSERT_EQ(xmainInitExtensions(), nullptr);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(codesOf(servedNames[i]), codes[i]) << servedNames[i];
    ASSERT_NE(proxyState->extensions.xcmiscRecord, nullptr);
    EXPECT_EQ(proxyState->extensions.xcmiscRecord->version, 1 * 64 + 1);
    EXPECT_EQ(proxyState->requestHandlers[codes[0].major + 256], extBlockRequest);
    EXPECT_STREQ(proxyState->errorNames[codes[1].firstError + 1], "SyncBadAlarm");
    EXPECT_EQ(proxyState->eventHandlers[codes[1].firstEvent + 1], extBlockEvent);
}

// The tables of every extension that starts in front of Xvfb: each event and
// error code an extension stored holds the row of that code, so no two rows
// of a table share one and none is left out. (An extension that stores no
// rows only holds its codes.)
TEST(ExtBlockRoad, EveryStoredCodeHoldsTheRowOfItsCode)
{
    RoadOnXvfb road;
    ASSERT_TRUE(road.xvfb.ok()) << road.xvfb.error();
    ASSERT_NE(road.display, nullptr);
    extResetAll();
    ASSERT_EQ(xmainInitExtensions(), nullptr);

    struct Kind {
        const char *what;
        uint8_t ExtensionRecord::*first;
        uint8_t ExtensionRecord::*count;
    };
    const Kind kinds[2] = {{"event", &ExtensionRecord::firstEvent, &ExtensionRecord::eventCount},
                           {"error", &ExtensionRecord::firstError, &ExtensionRecord::errorCount}};
    auto codeOf = [](uint32_t kind, uint32_t code) -> int {
        if (kind == 0) {
            const ExtEventRow *row = proxyState->extensionRows.events[code];
            return !row ? -2 : row->code;
        }
        const ExtErrorRow *row = proxyState->extensionRows.errors[code];
        return !row ? -2 : row->code;
    };
    std::vector<std::string> walked;
    for (uint32_t major = 128; major < 256; major++) {
        const ExtensionRecord *slot = &proxyState->extensionRecords[major];
        if (!slot->name)
            continue;
        for (uint32_t kind = 0; kind < 2; kind++) {
            uint32_t first = slot->*kinds[kind].first, count = slot->*kinds[kind].count;
            uint32_t rows = 0;
            for (uint32_t number = 0; number < count; number++)
                rows += codeOf(kind, (first + number) & 0xFF) != -2;
            if (rows == 0)
                continue;
            walked.push_back(std::string(slot->name) + " " + kinds[kind].what + "s");
            for (uint32_t number = 0; number < count; number++) {
                SCOPED_TRACE(testing::Message()
                             << slot->name << " " << kinds[kind].what << " " << number);
                int code = codeOf(kind, (first + number) & 0xFF);
                ASSERT_NE(code, -2) << "no row";
                // Rows written without a code take their place in the table.
                if (code != extNextCode) {
                    EXPECT_EQ(code, (int)number);
                }
            }
        }
    }
    std::string list;
    for (const std::string &name : walked)
        list += name + "; ";
    // The extensions of Xvfb with tables of both kinds, at least.
    for (const char *name :
         {"SYNC events", "SYNC errors", "XInputExtension events", "XInputExtension errors",
          "RANDR events", "RANDR errors", "MIT-SHM errors", "RENDER errors", "SHAPE events"})
        EXPECT_NE(list.find(name), std::string::npos) << name << " not in " << list;
}

TEST(ExtBlockRoad, XcMiscAnswersInBothByteOrders)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    AllEnabled allEnabled;
    Display *direct = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(direct, nullptr);
    Codes codes[2];
    ASSERT_TRUE(askDisplay(direct, codes));
    XCloseDisplay(direct);

    PassRoad road(xvfb.display());
    ASSERT_TRUE(road.ok()) << road.error();
    // The road's thread reads the display's connection, so the extension
    // starts as xmainInitExtensions starts each listed name, without asking
    // the display again; before any client connects, while the thread
    // reads no table. The bed passes every major through; the proxy's own
    // tables hold an extension's major unsupported until its init.
    extResetAll();
    xcoreSetCoreHandlers(codes[0].major, xcoreUnsupportedRequest, xcoreUnsupportedReply);
    ExtensionRecord *slot =
        xproxyInitExtension("XC-MISC", 0, codes[0].major, codes[0].firstEvent, codes[0].firstError);
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(proxyState->extensions.xcmiscRecord, slot);

    talkXcMisc(road.display(), false, codes[0].major, 1 * 64 + 1);
    // A version of the proxy's own shows that the reply was fixed.
    slot->version = 3 * 64 + 7;
    talkXcMisc(road.display(), true, codes[0].major, 3 * 64 + 7);
    road.stop();
}

} // namespace
