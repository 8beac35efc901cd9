// Xext/input/xkb_test.cpp - XKEYBOARD against a fake display, for clients of both
// byte orders: requests reach the display in the proxy's order with only
// XkbBell's window translated, lengths are refused before anything goes on,
// a client that asked for the extension counts as its user whatever the
// display answers, replies and events come back converted by the XKEYBOARD
// layouts, an event type the block does not know still arrives, and the
// state copy writes no XkbUseExtension into a writer that is no
// Recording's.
#include "Xext/input/xkb.h"

#include "Xext/blockbed.h"

#include <string>

namespace {

std::vector<std::string> xkbProblems;
void captureXkbProblems(LogChannel *channel, const char *file, int line, const char *message)
{
    blockbed::captureLog(channel, file, line, message);
    if (channel == logProblemChannel && std::string(file).find("Xext/input/xkb.cpp") != std::string::npos)
        xkbProblems.push_back(message);
}

struct XkbBlock : BlockBed {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(install(xkbInit, "XKEYBOARD"));
        logWriteHook = captureXkbProblems;
        xkbProblems.clear();
    }
    void expectForwarded(const BedRequest &sent, const BedRequest &asForwarded)
    {
        ASSERT_TRUE(bed.sendFromClient(0, sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), asForwarded.done());
        EXPECT_TRUE(bed.clientReceived(0).empty());
    }
};
BLOCKBED_BYTE_ORDERS(XkbBlock);

TEST_P(XkbBlock, TheInitKeepsItsRecordUntilTheReset)
{
    EXPECT_EQ(xkbRecord, slot);
    EXPECT_EQ(slot->version, 64u) << "1.0";
    EXPECT_EQ(slot->eventCount, 1u);
    EXPECT_EQ(slot->errorCount, 1u);
    EXPECT_STREQ(proxyState->errorNames[firstError], "xkbBadKeyboard");
    extResetAll();
    EXPECT_EQ(xkbRecord, nullptr);
}

// Each request goes on in the proxy's order, fields and all, converted by
// its own layout: fixed ones, lists of 16-byte items and the counted forms
// of SelectEvents and SetNames.
TEST_P(XkbBlock, RequestsReachTheDisplayInItsOrder)
{
    client->recordTypes[recordQueries] = 1;
    client->recordTypes[recordState] = 1;
    struct Case {
        const char *name;
        BedRequest sent, expected;
    } cases[] = {
        {"get controls", request(6).card16(0x100).card16(0),
         forwarded(6).card16(0x100).card16(0)},
        // Types 8-9, key syms 9-11, virtual modifiers 0x8001, nothing else.
        {"get map", request(8).card16(0x100).card16(0x1F).card16(0).card8(8).card8(2)
                        .card8(9).card8(3).words(1, 0).card16(0x8001).words(1, 0).card16(0)
                        .card16(0),
         forwarded(8).card16(0x100).card16(0x1F).card16(0).card8(8).card8(2).card8(9)
             .card8(3).words(1, 0).card16(0x8001).words(1, 0).card16(0).card16(0)},
        // Only the AccessXNotify and extension-device details remain.
        {"select events", request(1).card16(0x100).card16(0x0C07).card16(0x0003)
                              .card16(0x0004).card16(0).card16(0).card16(0x0102)
                              .card16(0x0304).card16(0x0506).card16(0x0708),
         forwarded(1).card16(0x100).card16(0x0C07).card16(0x0003).card16(0x0004).card16(0)
             .card16(0).card16(0x0102).card16(0x0304).card16(0x0506).card16(0x0708)},
        {"compat map with two interpretations",
         request(11).card16(0x100).card8(0).card8(1).card8(0).card8(0).card16(0).card16(2)
             .card16(0).card32(0xFF51).card8(1).card8(2).card8(3).card8(4).words(2, 0)
             .card32(0xFF52).card8(1).card8(2).card8(3).card8(4).words(2, 0),
         forwarded(11).card16(0x100).card8(0).card8(1).card8(0).card8(0).card16(0).card16(2)
             .card16(0).card32(0xFF51).card8(1).card8(2).card8(3).card8(4).words(2, 0)
             .card32(0xFF52).card8(1).card8(2).card8(3).card8(4).words(2, 0)},
        // Names: the keycodes atom and one indicator name.
        {"set names", request(18).card16(0x100).card16(0).card32(0x101).card8(0).card8(0)
                          .card8(0).card8(0).card32(1).card8(0).card8(0).card8(0).card8(0)
                          .card16(0).card16(0).card32(0x55).card32(0x66),
         forwarded(18).card16(0x100).card16(0).card32(0x101).card8(0).card8(0).card8(0)
             .card8(0).card32(1).card8(0).card8(0).card8(0).card8(0).card16(0).card16(0)
             .card32(0x55).card32(0x66)},
        {"per-client flags", request(21).card16(0x100).card16(0).words(5, 0x10203),
         forwarded(21).card16(0x100).card16(0).words(5, 0x10203)},
    };
    int taps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectForwarded(c.sent, c.expected);
        EXPECT_EQ(blockbed::taps(), ++taps) << "recorded";
    }
    EXPECT_TRUE(xkbProblems.empty());
}

TEST_P(XkbBlock, LengthsAreRefusedBeforeAnythingGoesOn)
{
    client->recordTypes[recordQueries] = 1;
    client->recordTypes[recordState] = 1;
    struct Case {
        const char *name;
        uint8_t minor;
        BedRequest sent;
    } cases[] = {
        {"use extension with a word too many", 0, request(0).card16(1).card16(0).card32(0)},
        {"bell short of its window", 3, request(3).words(5, 0)},
        {"get map short", 8, request(8).words(5, 0)},
        {"select events short of its masks", 1, request(1).words(2, 0)},
        {"set map short of its header", 9, request(9).words(7, 0)},
        // 24 + a 5-byte message padded to 8.
        {"debugging flags short of its message", 101,
         request(101).card16(5).card16(0).words(4, 0).card8('A').card8('B').card8('C')
             .card8('D')},
        {"debugging flags short of its header", 101, request(101).card16(0).card16(0).words(3, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sent = c.sent.done();
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        expectRefused(16, (uint32_t)sent.size(), c.minor);
    }
    EXPECT_EQ(blockbed::taps(), 0) << "nothing refused for its length is recorded";
    // The whole message passes.
    auto debugging = [](BedRequest r) {
        return r.card16(5).card16(0).words(4, 7).card8('A').card8('B').card8('C').card8('D')
            .card8('E').card8(0).card8(0).card8(0);
    };
    expectForwarded(debugging(request(101)), debugging(forwarded(101)));
    // Minors the extension does not have.
    for (uint8_t minor : {2, 26, 100}) {
        SCOPED_TRACE(minor);
        ASSERT_TRUE(bed.sendFromClient(0, request(minor).card16(0x100).card16(0).done()));
        expectRefused(1, minor, minor);
    }
}

// The client counts as a user as soon as it asks, even when the display
// turns the version down; the answer is the display's.
TEST_P(XkbBlock, AskingForTheExtensionMakesAUser)
{
    EXPECT_EQ(client->xkbUsed, 0);
    ASSERT_TRUE(bed.sendFromClient(0, request(0).card16(9).card16(0).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(0).card16(9).card16(0).done());
    EXPECT_EQ(client->xkbUsed, 1);
    Bytes reply = xPacket(1, 0, displaySequence());
    wirePut16(&reply[8], 1);
    wirePut16(&reply[10], 7);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], 0) << "not supported";
    EXPECT_EQ(card16(got, 2), clientSequence());
    EXPECT_EQ(card16(got, 8), 1u);
    EXPECT_EQ(card16(got, 10), 7u);
}

TEST_P(XkbBlock, BellNamesTheDisplaysWindow)
{
    giveScreen();
    client->recordTypes[recordState] = 1;
    for (uint32_t window : {proxyRoot, 0x200004u, 0u}) {
        SCOPED_TRACE(window);
        uint32_t expected = window == proxyRoot ? headRootWindow : window;
        auto bell = [&](BedRequest r, uint32_t id) {
            return r.card16(0x100).card16(0x300).card16(0x500).card8(50).card8(1).card8(0)
                .card8(0).card16(440).card16(100).card16(0).card32(0x77).card32(id);
        };
        expectForwarded(bell(request(3), window), bell(forwarded(3), expected));
    }
    EXPECT_EQ(blockbed::taps(), 3);
}

// Replies of counted parts: the atoms of GetNames are converted, its key
// names are characters; GetMap's key syms after the key types.
TEST_P(XkbBlock, RepliesAreConvertedByTheirLayouts)
{
    // GetNames: keycodes atom (0x1), then two key names (0x200).
    ASSERT_TRUE(bed.sendFromClient(0, request(17).card16(0x100).card16(0).card32(0x201).done()));
    bed.displayReceived(0, 0);
    Bytes names = xPacket(1, 8, displaySequence(), 3);
    wirePut32(&names[8], 0x201);
    names[18] = 10; // first key
    names[19] = 2;  // keys
    wirePut32(&names[32], 0x12345);
    for (int i = 0; i < 8; i++)
        names[36 + i] = (uint8_t)("AE01AE02"[i]);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, names));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), names.size());
    EXPECT_EQ(card16(got, 2), clientSequence());
    EXPECT_EQ(card32(got, 4), 3u);
    EXPECT_EQ(card32(got, 8), 0x201u);
    EXPECT_EQ(card32(got, 32), 0x12345u);
    EXPECT_EQ(std::string(got.begin() + 36, got.begin() + 44), "AE01AE02");

    // GetMap: key syms (0x2) of one key with two symbols.
    ASSERT_TRUE(bed.sendFromClient(0, request(8).card16(0x100).card16(2).card16(0).words(4, 0)
                                          .card16(0).done()));
    bed.displayReceived(0, 0);
    Bytes map = xPacket(1, 8, displaySequence(), 6);
    wirePut16(&map[12], 2); // present
    map[17] = 38;           // first key sym
    wirePut16(&map[18], 2); // total syms
    map[20] = 1;            // key syms
    map[40] = 0x11;         // kt_index
    map[44] = 0x22;         // group info
    map[45] = 1;            // width
    wirePut16(&map[46], 2); // symbols
    wirePut32(&map[48], 0x61);
    wirePut32(&map[52], 0x41);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, map));
    got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), map.size());
    EXPECT_EQ(card16(got, 12), 2u);
    EXPECT_EQ(card16(got, 18), 2u);
    EXPECT_EQ(card16(got, 46), 2u);
    EXPECT_EQ(card32(got, 48), 0x61u);
    EXPECT_EQ(card32(got, 52), 0x41u);
}

// Every XKB event type comes under one code; the display's time counts
// unless a client sent the event, and a type this block does not know is
// said and passed on.
TEST_P(XkbBlock, EventsOfEveryTypePassOn)
{
    client->recordTypes[recordEvents] = 1;
    proxyState->serverTime = 1000;
    struct Case {
        const char *name;
        uint8_t code, xkbType;
        uint32_t time, serverTime;
        size_t problems;
    } cases[] = {
        {"state", firstEvent, 2, 5000, 5000, 0},
        {"state from SendEvent", (uint8_t)(0x80 | firstEvent), 2, 9000, 5000, 0},
        {"an unknown type", firstEvent, 12, 6000, 6000, 1},
    };
    int taps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xkbProblems.clear();
        Bytes event = xPacket(c.code, c.xkbType, displaySequence());
        wirePut32(&event[4], c.time);
        event[8] = 3;               // device
        wirePut16(&event[14], 0x0102); // StateNotify's base group
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, event));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[0], c.code);
        EXPECT_EQ(got[1], c.xkbType);
        EXPECT_EQ(card16(got, 2), clientSequence());
        // An unknown type is converted no further than its sequence number.
        EXPECT_EQ(c.problems ? wireGet32(&got[4]) : card32(got, 4), c.time);
        if (c.xkbType == 2) {
            EXPECT_EQ(card16(got, 14), 0x0102u);
        }
        EXPECT_EQ(proxyState->serverTime, c.serverTime);
        EXPECT_EQ(blockbed::taps(), ++taps);
        ASSERT_EQ(xkbProblems.size(), c.problems);
        if (c.problems) {
            EXPECT_EQ(xkbProblems[0], "UNE");
        }
    }
}

TEST_P(XkbBlock, BadKeyboardIsLoggedInHexadecimal)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(4).card16(0x123).card16(0).done()));
    Bytes error = relayDisplayError(firstError, 0x123, 4);
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[1], firstError);
    EXPECT_EQ(card16(error, 2), clientSequence());
    EXPECT_EQ(card32(error, 4), 0x123u);
    ASSERT_EQ(blockbed::xErrorLines.size(), 1u);
    EXPECT_NE(blockbed::xErrorLines[0].find("BadKeyboard 0x123 in xkbGetState"), std::string::npos)
        << blockbed::xErrorLines[0];
}

// A writer that is no Recording's gets no XkbUseExtension, though a client
// has used the extension: only a Recording replays the client's traffic.
TEST_P(XkbBlock, TheStateCopyWritesNothingForAnotherWriter)
{
    struct Seen {
        int reserved = 0;
        uint8_t request[8] = {};
    } seen;
    auto reserve = [](void *user, uint8_t, uint8_t, uint32_t) -> uint8_t * {
        Seen *s = (Seen *)user;
        s->reserved++;
        return s->request;
    };
    RequestWriter writer = {32, 0, reserve, &seen};
    StateCopy copy = {};
    copy.writer = &writer;
    client->xkbUsed = 1;
    xkbWriteUseExtension(&copy);
    EXPECT_EQ(seen.reserved, 0);
}

} // namespace
