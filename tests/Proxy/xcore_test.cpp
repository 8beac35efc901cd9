// Proxy/xcore_test.cpp - the dispatch tables as xcoreInit leaves them, the
// default handlers as a client sees them, and the shared steps of request
// and reply handlers (length before swap, byte order both ways).
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/xcore.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/requests/xerror.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/byteswap.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"
#include "support/logcapture.h"
#include "support/setupreader.h"
#include "support/wirebytes.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// The core requests with a reply, as the X11 protocol lists them.
const uint8_t repliedMajors[] = {
    X_GetWindowAttributes,
    X_GetGeometry,
    X_QueryTree,
    X_InternAtom,
    X_GetAtomName,
    X_GetProperty,
    X_ListProperties,
    X_GetSelectionOwner,
    X_GrabPointer,
    X_GrabKeyboard,
    X_QueryPointer,
    X_GetMotionEvents,
    X_TranslateCoords,
    X_GetInputFocus,
    X_QueryKeymap,
    X_QueryFont,
    X_QueryTextExtents,
    X_ListFonts,
    X_ListFontsWithInfo,
    X_GetFontPath,
    X_GetImage,
    X_ListInstalledColormaps,
    X_AllocColor,
    X_AllocNamedColor,
    X_AllocColorCells,
    X_AllocColorPlanes,
    X_QueryColors,
    X_LookupColor,
    X_QueryBestSize,
    X_QueryExtension,
    X_ListExtensions,
    X_GetKeyboardMapping,
    X_GetKeyboardControl,
    X_GetPointerControl,
    X_GetScreenSaver,
    X_ListHosts,
    X_SetPointerMapping,
    X_GetPointerMapping,
    X_SetModifierMapping,
    X_GetModifierMapping,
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
    EXPECT_STREQ(proxyState->requestNames[X_CreateWindow], "CreateWindow");
    EXPECT_STREQ(proxyState->requestNames[X_GetModifierMapping], "GetModifierMapping");
    EXPECT_STREQ(proxyState->requestNames[X_NoOperation], "NoOperation");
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
        ReplyHandler *reply = major >= 128             ? xcoreUnsupportedReply
                              : major == X_NoOperation ? xproxyMarkerReply
                              : hasReply(major)        ? xcorePassReply
                                                       : xcoreUnexpectedReply;
        for (uint32_t k : {0u, 1u, 7u, 255u}) {
            SCOPED_TRACE(testing::Message() << "major " << major << " byte " << k);
            uint32_t slot = major + 256 * k;
            // A group may store a reply handler of its own over the default.
            if (major < 127 && hasReply(major)) {
                EXPECT_EQ(proxyState->replyHandlers[slot], proxyState->replyHandlers[major]);
                EXPECT_NE(proxyState->replyHandlers[slot], xcoreUnexpectedReply);
            } else {
                EXPECT_EQ(proxyState->replyHandlers[slot], reply);
            }
            RequestHandler *handler = proxyState->requestHandlers[slot];
            if (invalid) {
                EXPECT_EQ(handler, xcoreInvalidRequest);
            } else if (major >= 128) {
                EXPECT_EQ(handler, xcoreUnsupportedRequest);
            } else {
                EXPECT_EQ(handler, xcoreRowRequest); // every core major has its row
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

// Bytes a layout converts field by field before its first list, group or
// special part, which converts whatever follows.
uint32_t fieldSpan(const char *layout)
{
    uint32_t span = 0;
    for (const char *p = layout; *p; p++) {
        switch (*p) {
        case 'b': span += 1; break;
        case 's': span += 2; break;
        case 'i': span += 4; break;
        case 'l': span += 8; break;
        default: return span;
        }
    }
    return span;
}

// Every core major is one row, reached through all its slots, and its swap
// never reaches past the bytes its length rule lets through: a layout longer
// than the fixed part would convert the client's next request.
TEST(XcoreTables, EveryCoreMajorIsARowWhoseLayoutFitsItsLength)
{
    xcoreInit();
    for (uint32_t major = 0; major < 256; major++) {
        SCOPED_TRACE(testing::Message() << "major " << major);
        const CoreRequestRow *row = proxyState->coreRows[major];
        bool core = (major >= 1 && major <= 119) || major == 127;
        ASSERT_EQ(row != nullptr, core);
        if (!core)
            continue;
        EXPECT_EQ(row->major, major);
        EXPECT_STREQ(proxyState->requestNames[major], row->name);
        EXPECT_EQ(row->replyLayout != nullptr, major != 127 && hasReply(major));
        ReplyHandler *reply = row->reply         ? row->reply
                              : row->replyLayout ? xcorePassReply
                                                 : xcoreUnexpectedReply;
        for (uint32_t k = 0; k < 256; k++) {
            ASSERT_EQ(proxyState->requestHandlers[major + 256 * k], xcoreRowRequest) << k;
            ASSERT_EQ(proxyState->replyHandlers[major + 256 * k], reply) << k;
        }
        EXPECT_EQ(row->length.bytes % 4, 0u);
        EXPECT_GE(row->length.bytes, 4u);
        EXPECT_EQ(std::string(row->layout).rfind("bbs", 0), 0u) << row->layout;
        EXPECT_LE(fieldSpan(row->layout), row->length.bytes) << row->layout;
    }
}

TEST(XcoreTables, ReplyLayoutOfGetPropertyFollowsItsFormat)
{
    xcoreInit(); // the rows hold the reply layouts
    struct Case {
        uint32_t major;
        uint8_t format;
        const char *layout;
    } cases[] = {
        {X_GetProperty, 8, "bbsiiii"},      {X_GetProperty, 16, "bbsiiiiiiiS"},
        {X_GetProperty, 32, "bbsiiiiiiiI"}, {X_GetProperty, 0, "bbsiiii"},
        {X_QueryFont, 0, "H-36"},           {X_MapWindow, 0, "bbsi"},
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
        for (uint8_t major : {X_GetWindowAttributes, X_MapWindow, X_GetProperty})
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

TEST_F(XcoreBed, DefaultRequestHandlersAnswerWithCountedSequences)
{
    struct Case {
        const char *name;
        Bytes request;
        bool refused;
        uint32_t badValue;
    } cases[] = {
        {"NoOperation", request({X_NoOperation, 0, 1, 0}), false, 0},
        {"NoOperation with data", request({X_NoOperation, 9, 2, 0, 1, 2, 3, 4}), false, 0},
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
        EXPECT_EQ(toDisplay[0], X_GetInputFocus);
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
    ASSERT_TRUE(bed.sendFromClient(0, request({X_MapWindow, 0, 3, 0, 1, 0, 0x20, 0, 0, 0, 0, 0})));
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
    ASSERT_TRUE(bed.sendFromClient(0, request({X_MapWindow, 0, 0, 3, 0, 0x20, 0, 1, 0, 0, 0, 0})));
    Bytes toDisplay = bed.displayReceived(0, 0);
    ASSERT_EQ(toDisplay.size(), 4u) << "nothing but the marker";
    EXPECT_EQ(toDisplay[0], X_GetInputFocus);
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

// Each core major takes its length from its row: one word short of the
// row's bytes, or one word over an exact size, is BadLength with the length
// as bad value, counted, and refused before a byte is swapped.
TEST_F(XcoreBed, EveryRowRefusesALengthItsRuleDoesNotAllow)
{
    xcoreInit(); // the rows' handlers in place of the bed's
    currentClient = client;
    LogCapture capture("xcore_test", {&logXerrorChannel}, true);
    for (bool msb : {false, true}) {
        client->parser.swapped = msb;
        for (uint32_t major = 1; major < 128; major++) {
            const CoreRequestRow *row = proxyState->coreRows[major];
            if (!row)
                continue;
            std::vector<uint32_t> sizes;
            if (row->length.bytes > 4)
                sizes.push_back(row->length.bytes - 4);
            if (row->length.rule == lengthExact)
                sizes.push_back(row->length.bytes + 4);
            for (uint32_t size : sizes) {
                SCOPED_TRACE(testing::Message() << row->name << " of " << size << " bytes"
                                                << (msb ? ", MSB first" : ""));
                Bytes bytes(size);
                for (uint32_t i = 4; i < size; i++)
                    bytes[i] = (uint8_t)i;
                bytes[0] = (uint8_t)major;
                bytes[msb ? 3 : 2] = (uint8_t)(size / 4);
                Bytes sent = bytes;
                uint32_t requests = client->requestCount, errors = client->errorCount;
                proxyState->requestHandlers[major](bytes.data(), size);
                EXPECT_EQ(client->requestCount, requests + 1);
                ASSERT_EQ(client->errorCount, errors + 1);
                ASSERT_FALSE(LogCapture::lines().empty());
                std::string expected = "X error BadLength " + std::to_string(size) +
                                       " detected in " + row->name + " #";
                EXPECT_EQ(LogCapture::lines().back().rfind(expected, 0), 0u)
                    << LogCapture::lines().back();
                EXPECT_EQ(bytes, sent);
            }
        }
    }
}

TEST_F(XcoreBed, LengthIsCheckedBeforeTheSwap)
{
    currentClient = client;
    client->parser.swapped = 1;
    // Two requests back to back: a wrongly short one must not swap its
    // neighbour's bytes.
    uint8_t input[12] = {X_MapWindow, 0, 0, 1, 0, 0, 0, 5, 0xAA, 0xBB, 0xCC, 0xDD};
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
    uint8_t input[16] = {X_ChangeProperty, 0, 4, 0};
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
    ASSERT_TRUE(
        bed.sendFromClient(0, request({X_GetWindowAttributes, 0, 0, 2, 0x00, 0x20, 0x00, 0x01})));
    Bytes forwarded = bed.displayReceived(0, 0);
    ASSERT_EQ(forwarded.size(), 8u);
    EXPECT_EQ(forwarded[0], X_GetWindowAttributes);
    EXPECT_EQ(forwarded[2] | forwarded[3] << 8, 2);
    EXPECT_EQ(le32(forwarded.data() + 4), 0x00200001u);
}

TEST(XcoreTables, ReplyLayoutsConvertTheFieldsOfTheReply)
{
    xcoreInit(); // the rows hold the reply layouts
    // GetWindowAttributes: visual at 8, class at 12, two gravity bytes,
    // colormap at 28, do-not-propagate mask at 40.
    Bytes reply = xPacket(1, 2, 0x0102, 3);
    reply[8] = 0x21;
    reply[12] = 1;
    reply[14] = 7;
    reply[28] = 0x20;
    reply[30] = 0x20;
    reply[40] = 0x44;
    swapByLayout(xcoreReplyLayout(reply.data(), X_GetWindowAttributes), reply.data(),
                 reply.data() + reply.size());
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
        swapByLayout(xcoreReplyLayout(property.data(), X_GetProperty), property.data(),
                     property.data() + property.size());
        EXPECT_EQ(Bytes(property.begin() + 32, property.end()), c.expected);
    }
}

TEST_F(XcoreBed, RepliesGetTheClientsSequence)
{
    ASSERT_TRUE(bed.sendFromClient(0, request({X_NoOperation, 0, 1, 0})));
    ASSERT_TRUE(bed.sendFromClient(0, request({X_GetProperty, 0, 2, 0, 1, 0, 0x20, 0})));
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
    ASSERT_TRUE(bed.sendFromClient(0, request({X_MapWindow, 0, 2, 0, 1, 0, 0x20, 0})));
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

// ---- The connection setup reply ----

std::vector<std::string> warnings, resets;
void keepWarnings(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logWarningChannel)
        warnings.push_back(message);
    if (channel == logXhintChannel && strncmp(message, "Resetting", 9) == 0)
        resets.push_back(message);
}

// The proxy's model as start-up leaves it: two MetaScreens with their
// visuals and roots, the server identity and the limits; clients that
// connect through a fake display get xcoreSetupReply. Everything it sets
// is put back.
class SetupReplyModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        saved = *proxyState;
        savedImage = proxyImageTemplate;
        savedRelease = vendorRelease;
        memcpy(savedVendor, vendorText, sizeof savedVendor);
        savedHook = logWriteHook;
        savedWarning = logWarningChannel->activeTemplate;
        savedXhint = logXhintChannel->activeTemplate;
        logEnable(logWarningChannel);
        logEnable(logXhintChannel);
        logWriteHook = keepWarnings;
        warnings.clear();
        resets.clear();

        proxyState->setupReplyHandler = xcoreSetupReply;
        proxyState->metaScreens = NULL;
        proxyState->metaScreenCount = 0;
        protocolMajorVersion = 11;
        protocolMinorVersion = 0;
        vendorRelease = 81;
        snprintf(vendorText, sizeof vendorText, "Abcde");
        proxyImageTemplate = XImage{};
        proxyImageTemplate.byte_order = LSBFirst;
        proxyImageTemplate.bitmap_bit_order = MSBFirst;
        proxyImageTemplate.bitmap_unit = 32;
        proxyImageTemplate.bitmap_pad = 32;
        proxyState->minKeycode = 8;
        proxyState->maxKeycode = 255;
        proxyState->motionBufferSize = 256;
        proxyState->maxRequestBytes = 262140;
        // Depth 4 has a pixmap format and no visual.
        proxyState->pixmapFormatCount = 3;
        proxyState->pixmapFormats[0] = {1, 1, 32};
        proxyState->pixmapFormats[1] = {4, 8, 32};
        proxyState->pixmapFormats[2] = {24, 32, 32};
        ASSERT_EQ(resInitRow(0), 1);

        // Visual depths 24, 8, 24, 32: four DEPTHs, depth 1 first and empty.
        MetaScreen *first = addScreen(0x100, 0x101, 1280, 1024, 338.5, 270.49,
                                      {{0x21, 24, 4}, {0x22, 8, 3}, {0x23, 24, 5}, {0x24, 32, 4}});
        first->whitePixel = 0xFFFFFF;
        first->blackPixel = 0;
        first->minInstalledMaps = first->maxInstalledMaps = 1;
        // A depth-1 visual joins the leading group; depth 24 comes after it.
        MetaScreen *second =
            addScreen(0x200, 0x201, 640, 480, 169.5, 127.0, {{0x31, 1, 0}, {0x32, 24, 4}});
        second->whitePixel = 1;
        second->blackPixel = 0;
        second->minInstalledMaps = 1;
        second->maxInstalledMaps = 4;
        second->backingStore = 2;
        second->saveUnders = 1;
    }
    void TearDown() override
    {
        currentClient = NULL;
        resFreeAll();
        while (pendingMaskRecords)
            winFreePendingMask(pendingMaskRecords);
        for (MetaScreen *screen = proxyState->metaScreens; screen;) {
            MetaScreen *next = screen->next;
            free(screen->visuals);
            free(screen);
            screen = next;
        }
        SetupReplyHandler *handler = proxyState->setupReplyHandler;
        *proxyState = saved;
        proxyState->setupReplyHandler = handler; // the bed's, restored by its own set-up
        proxyImageTemplate = savedImage;
        vendorRelease = savedRelease;
        memcpy(vendorText, savedVendor, sizeof savedVendor);
        logWriteHook = savedHook;
        logWarningChannel->activeTemplate = savedWarning;
        logXhintChannel->activeTemplate = savedXhint;
    }

    struct VisualSpecOfTest {
        uint32_t id;
        uint8_t depth;
        uint8_t visualClass;
    };
    MetaScreen *addScreen(uint32_t root, uint32_t colormap, int32_t width, int32_t height,
                          double widthMM, double heightMM, std::vector<VisualSpecOfTest> visuals)
    {
        MetaScreen *screen = scrNew();
        EXPECT_NE(screen, nullptr);
        screen->visuals = (VisualRecord *)calloc(visuals.size(), sizeof(VisualRecord));
        screen->visualCount = (uint32_t)visuals.size();
        for (size_t i = 0; i < visuals.size(); i++) {
            VisualRecord &v = screen->visuals[i];
            v.visualId = visuals[i].id;
            v.depth = visuals[i].depth;
            v.visualClass = visuals[i].visualClass;
            v.bitsPerRgb = visuals[i].depth == 1 ? 1 : 8;
            v.colormapSize = (uint16_t)(visuals[i].depth >= 24 ? 256 : 1 << visuals[i].depth);
            if (v.visualClass >= 4) {
                v.redMask = 0xFF0000;
                v.greenMask = 0xFF00;
                v.blueMask = 0xFF;
            }
        }
        screen->rootVisual = &screen->visuals[visuals.size() - 1];
        screen->rectangle = Rect{0, 0, width, height};
        screen->widthMM = widthMM;
        screen->heightMM = heightMM;
        screen->defaultColormap = colormap;
        EXPECT_EQ(winCreateRoot(screen, root, screen->rootVisual->visualId), 1);
        return screen;
    }
    // A setup answer of the fake display with its own keycodes.
    static Bytes answer(uint32_t base, uint32_t mask)
    {
        Bytes bytes = FakeDisplay::setupAnswer(base, mask, 2);
        bytes[34] = 9;
        bytes[35] = 200;
        return bytes;
    }
    // Connects a client whose display answers as given; what the client got.
    Bytes connectAnswered(const Bytes &displayAnswer, int *index = nullptr, bool swapped = false)
    {
        int i = bed.connect(false);
        EXPECT_GE(i, 0) << bed.error();
        if (index)
            *index = i;
        if (i < 0)
            return {};
        ProxyClient *client = bed.client(i);
        client->parser.swapped = swapped;
        // Old bytes behind the end of the client's output, where the reply
        // is reserved: 8 of them still pending, and unwritten while the
        // answer is handled.
        uint8_t *old = outbReserve(&client->output, 4096);
        EXPECT_NE(old, nullptr);
        memset(old, 0xAA, 4096);
        outbRemove(old + 8, 4088, &client->output);
        loopCancel(client->writeOrder);
        client->writeOrder = NULL;
        EXPECT_TRUE(bed.sendFromDisplay(i, 0, displayAnswer));
        if (!bed.client(i)) { // stopped: its output went out, the old bytes first
            Bytes sent = readAvailable(bed.peer(i));
            return Bytes(sent.begin() + std::min<size_t>(8, sent.size()), sent.end());
        }
        Bytes queued = pendingOutput(client->output);
        if (queued.size() < 8 || Bytes(queued.begin(), queued.begin() + 8) != Bytes(8, 0xAA)) {
            ADD_FAILURE() << "the old bytes went out";
            return {};
        }
        xproxyWatchClientOutput(client);
        bed.clientReceived(i);
        return Bytes(queued.begin() + 8, queued.end());
    }

    ClientBed bed{1};
    ProxyState saved;
    XImage savedImage{};
    uint32_t savedRelease = 0;
    char savedVendor[sizeof vendorText] = {};
    LogWriteHook *savedHook = NULL;
    const char *savedWarning = NULL, *savedXhint = NULL;
};

const char expectedSetup[] =
    "status 1 version 11.0 length ok release 81 base 0x400000 mask 0x1fffff motion 256 "
    "maxreq 65535 image 0 1 32 32 keys 9-200 vendor 'Abcde'\n"
    "format 1 1 32\n"
    "format 4 8 32\n"
    "format 24 32 32\n"
    "screen root 0x100 cmap 0x101 white 0xffffff black 0x0 masks 0x628005 size 1280x1024 "
    "mm 339x270 maps 1-1 visual 0x24 backing 0 saveunders 0 depth 32\n"
    " depth 32: 0x24 class 4 bits 8 entries 256 ff0000/ff00/ff;\n"
    " depth 1:\n"
    " depth 4:\n"
    " depth 24: 0x21 class 4 bits 8 entries 256 ff0000/ff00/ff; "
    "0x23 class 5 bits 8 entries 256 ff0000/ff00/ff;\n"
    " depth 8: 0x22 class 3 bits 8 entries 256 0/0/0;\n"
    "screen root 0x200 cmap 0x201 white 0x1 black 0x0 masks 0x0 size 640x480 mm 170x127 "
    "maps 1-4 visual 0x32 backing 2 saveunders 1 depth 24\n"
    " depth 24: 0x32 class 4 bits 8 entries 256 ff0000/ff00/ff;\n"
    " depth 1: 0x31 class 0 bits 1 entries 2 0/0/0;\n"
    " depth 4:\n";

TEST_F(SetupReplyModel, ReplyIsMadeFromTheModelInBothByteOrders)
{
    // Masks that earlier clients selected on the first root, one of them
    // after the first client got its reply.
    ASSERT_EQ(bed.connect(), 0) << bed.error();
    ProxyWindow *root = proxyState->metaScreens->rootWindow;
    currentClient = bed.client(0);
    winAddEventMask(root, 0x600000 | 0x1);
    currentClient = NULL;
    ProxyClient other{};
    currentClient = &other;
    winAddEventMask(root, 0x28004);
    currentClient = NULL;

    Bytes reply = connectAnswered(answer(0x400000, 0x1FFFFF));
    EXPECT_EQ(SetupReader(reply, false).text(), expectedSetup);
    EXPECT_EQ(proxyState->minKeycode, 9u);
    EXPECT_EQ(proxyState->maxKeycode, 200u);

    // The same reply, most significant byte first, to a client of that order.
    std::string swapped = expectedSetup;
    swapped.replace(swapped.find("base 0x400000"), 13, "base 0x600000");
    Bytes msbReply = connectAnswered(answer(0x600000, 0x1FFFFF), nullptr, true);
    EXPECT_EQ(SetupReader(msbReply, true).text(), swapped);
    EXPECT_EQ(msbReply.size(), reply.size());

    winRemoveSelection(root, &other);
}

TEST_F(SetupReplyModel, RefusalsReachTheClientWithTheDisplaysReason)
{
    struct Case {
        const char *name;
        Bytes answer;
        const char *reason;
    } cases[] = {
        {"Failed: byte 1 gives the length",
         {0, 5, 11, 0, 0, 0, 2, 0, 'n', 'o', ' ', 'w', 'a', 0, 0, 0},
         "no wa"},
        {"Authenticate: the words of additional data",
         {2, 0, 0, 0, 0, 0, 2, 0, 'k', 'e', 'y', ' ', 'p', 'l', 'z', '!'},
         "key plz!"},
        {"Failed with a length past the answer",
         {0, 200, 11, 0, 0, 0, 1, 0, 'c', 'u', 't', 's'},
         "cuts"},
        {"a reason that would start a log line of its own",
         {0, 8, 11, 0, 0, 0, 2, 0, 'n', 'o', '\n', 'F', 'A', 'K', 'E', 0xE9},
         "no FAKE?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        int index = -1;
        EXPECT_EQ(connectAnswered(c.answer, &index), c.answer);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], std::string(c.reason) + " on display " + realDisplayList->name);
        ASSERT_NE(bed.client(index), nullptr);
        EXPECT_EQ(bed.client(index)->parser.state, -1);
    }
}

TEST_F(SetupReplyModel, AnIdSpaceWithoutAClientIndexIsRefused)
{
    uint32_t mask = proxyState->idMask, shift = proxyState->idShift;
    struct Case {
        const char *name;
        uint32_t base, mask;
        const char *reason;
    } cases[] = {
        {"index 1024", 1024u << 21, 0x1FFFFF,
         "Resource-id base 0x80000000 of display %s gives client index 1024, outside 1 to 1023"},
        {"index 2047", 0xFFE00000, 0x1FFFFF,
         "Resource-id base 0xffe00000 of display %s gives client index 2047, outside 1 to 1023"},
        {"index 0, the proxy's own row", 0, 0x1FFFFF,
         "Resource-id base 0x0 of display %s gives client index 0, outside 1 to 1023"},
        {"no mask", 0x400000, 0, "Resource-id mask 0x0 of display %s leaves no client index"},
        {"a mask up to the top bit", 0x400000, 0x80000000,
         "Resource-id mask 0x80000000 of display %s leaves no client index"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        char reason[200];
        snprintf(reason, sizeof reason, c.reason, realDisplayList->name);
        int index = -1;
        Bytes got = connectAnswered(FakeDisplay::setupAnswer(c.base, c.mask), &index);
        // A failed setup with the reason, and the client is gone.
        ASSERT_GE(got.size(), 8u + strlen(reason));
        EXPECT_EQ(got[0], 0);
        EXPECT_EQ(got[1], strlen(reason));
        EXPECT_EQ(std::string(got.begin() + 8, got.begin() + 8 + got[1]), reason);
        EXPECT_EQ(bed.client(index), nullptr);
        EXPECT_EQ(warnings, std::vector<std::string>{reason});
        EXPECT_EQ(proxyState->idMask, mask) << "a refused answer sets nothing";
        EXPECT_EQ(proxyState->idShift, shift);
        // Even as the only client: it never started.
        EXPECT_TRUE(resets.empty()) << resets.front();
    }
    // Each accepted answer's mask holds for the ids after it.
    ASSERT_EQ(bed.connect(), 5) << bed.error(); // base 0xC00000, mask 0x1FFFFF: index 6
    EXPECT_EQ(proxyState->idMask, 0x1FFFFFu);
    EXPECT_EQ(bed.client(5)->index, 6u);
    int index = -1;
    Bytes reply = connectAnswered(answer(0x300000, 0xFFFFF), &index);
    EXPECT_EQ(proxyState->idMask, 0xFFFFFu);
    EXPECT_EQ(proxyState->idShift, 20u);
    ASSERT_NE(bed.client(index), nullptr);
    EXPECT_EQ(bed.client(index)->index, 3u);
    EXPECT_NE(SetupReader(reply, false).text().find("base 0x300000 mask 0xfffff "),
              std::string::npos);
}

TEST(SetupReplyLinks, TheReplyWaitsForEveryLinkAndARefusalHolds)
{
    ClientBed bed(2);
    ASSERT_TRUE(bed.ok()) << bed.error();
    proxyState->setupReplyHandler = xcoreSetupReply;
    const Bytes refusal = {0, 4, 11, 0, 0, 0, 1, 0, 'f', 'u', 'l', 'l'};
    struct Case {
        const char *name;
        Bytes first;      // the answer of the first display
        uint8_t expected; // status byte the client gets, after both answered
    } cases[] = {
        {"both accept", FakeDisplay::setupAnswer(0x200000, 0x1FFFFF), 1},
        {"the first refuses", refusal, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int i = bed.connect(false);
        ASSERT_GE(i, 0) << bed.error();
        ASSERT_TRUE(bed.sendFromDisplay(i, 0, c.first));
        Bytes early = bed.clientReceived(i);
        EXPECT_EQ(early.empty(), c.expected == 1) << "nothing before the second answer";
        ASSERT_TRUE(
            bed.sendFromDisplay(i, 1, FakeDisplay::setupAnswer(0x400000 + 0x200000 * i, 0x1FFFFF)));
        Bytes got = early;
        Bytes late = bed.clientReceived(i);
        got.insert(got.end(), late.begin(), late.end());
        ASSERT_GE(got.size(), 8u);
        EXPECT_EQ(got[0], c.expected);
        EXPECT_EQ(got.size(), 8 + 4 * (size_t)(got[6] | got[7] << 8)) << "one answer only";
        if (c.expected == 1) {
            EXPECT_EQ(bed.client(i)->index, 2u) << "the index of the last answer";
        }
    }
}

} // namespace
