// Xext/forwarded/randr_test.cpp - the RANDR block against a fake display: the roots
// requests name become the display's and the display's become the
// client's again in replies and events, lengths computed from counts are
// checked, the display's time stamps move the server time, RRNotify
// sub-codes of newer displays are dropped, the version is never newer
// than the proxy's and the minors follow the registered version.
#include "Xext/forwarded/randr.h"

#include "Xext/blockbed.h"

#include <string>

namespace {

// Problem lines of the block itself ("UNE" from Xext/randr).
int randrProblems = 0;
LogWriteHook *bedHook = nullptr;
void countRandrProblems(LogChannel *channel, const char *file, int line, const char *message)
{
    if (channel == logProblemChannel && std::string(file).find("Xext/forwarded/randr") != std::string::npos)
        randrProblems++;
    bedHook(channel, file, line, message);
}

// The text's bytes, padded to a whole word.
BedRequest named(BedRequest request, const std::string &text)
{
    for (char c : text)
        request.card8((uint8_t)c);
    while (request.bytes.size() % 4)
        request.card8(0);
    return request;
}

// A mode of 640x480 with a name of nameLength bytes, after the window of
// RRCreateMode; the name's bytes are the caller's.
BedRequest mode16(BedRequest request, uint32_t nameLength)
{
    request.card32(0).card16(640).card16(480).card32(25175);
    for (uint32_t timing : {656, 752, 800, 0, 490, 492, 525})
        request.card16(timing);
    return request.card16(nameLength).card32(0x5);
}

struct RandrBlock : BlockBed {
    void SetUp() override
    {
        savedTime = proxyState->serverTime;
        install(randrInit, "RANDR");
        giveScreen();
        client->recordTypes[recordQueries] = 1;
    }
    void TearDown() override
    {
        proxyState->serverTime = savedTime;
        BlockBed::TearDown();
    }
    // Sends the request and expects it forwarded as built, nothing back.
    void expectForwarded(const BedRequest &sent, const BedRequest &asForwarded)
    {
        ASSERT_TRUE(bed.sendFromClient(0, sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), asForwarded.done());
        EXPECT_TRUE(bed.clientReceived(0).empty());
    }
    // An event of the display for the request just forwarded.
    Bytes displayEvent(uint8_t type, uint8_t detail)
    {
        return xPacket(type, detail, displaySequence());
    }
    uint32_t savedTime = 0;
};
BLOCKBED_BYTE_ORDERS(RandrBlock);

TEST_P(RandrBlock, RootsBecomeTheDisplaysAndEveryRequestIsRecorded)
{
    const uint32_t window = 0x200001, output = 0x41, mode = 0x57;
    struct Case {
        const char *name;
        BedRequest sent, expected;
    } cases[] = {
        {"GetScreenInfo", request(5).card32(proxyRoot), forwarded(5).card32(headRootWindow)},
        {"SelectInput keeps its 16-bit mask", request(4).card32(proxyRoot).card16(0x0F).card16(0),
         forwarded(4).card32(headRootWindow).card16(0x0F).card16(0)},
        {"SetScreenConfig", request(2).card32(proxyRoot).card32(7).card32(8).card16(1).card16(1)
                                .card16(60).card16(0),
         forwarded(2).card32(headRootWindow).card32(7).card32(8).card16(1).card16(1).card16(60)
             .card16(0)},
        {"GetScreenSizeRange", request(6).card32(proxyRoot), forwarded(6).card32(headRootWindow)},
        {"SetScreenSize", request(7).card32(proxyRoot).card16(800).card16(600).card32(203)
                              .card32(152),
         forwarded(7).card32(headRootWindow).card16(800).card16(600).card32(203).card32(152)},
        {"GetScreenResources", request(8).card32(proxyRoot), forwarded(8).card32(headRootWindow)},
        {"GetScreenResourcesCurrent", request(25).card32(proxyRoot),
         forwarded(25).card32(headRootWindow)},
        {"another window passes", request(8).card32(window), forwarded(8).card32(window)},
        {"GetOutputInfo: the display's ids", request(9).card32(output).card32(5),
         forwarded(9).card32(output).card32(5)},
        {"SetOutputPrimary", request(30).card32(proxyRoot).card32(output),
         forwarded(30).card32(headRootWindow).card32(output)},
        {"GetOutputPrimary", request(31).card32(proxyRoot), forwarded(31).card32(headRootWindow)},
        {"CreateMode with its name", named(mode16(request(16).card32(proxyRoot), 3), "abc"),
         named(mode16(forwarded(16).card32(headRootWindow), 3), "abc")},
        {"GetOutputProperty keeps delete and pending",
         request(15).card32(output).card32(9).card32(0).card32(0).card32(4).card8(1).card8(1)
             .card16(0),
         forwarded(15).card32(output).card32(9).card32(0).card32(0).card32(4).card8(1).card8(1)
             .card16(0)},
        {"ChangeOutputProperty, 16-bit data", request(13).card32(output).card32(9).card32(19)
                                                  .card8(16).card8(0).card16(0).card32(3)
                                                  .card16(1).card16(2).card16(3).card16(0),
         forwarded(13).card32(output).card32(9).card32(19).card8(16).card8(0).card16(0)
             .card32(3).card16(1).card16(2).card16(3).card16(0)},
        {"ConfigureOutputProperty with values", request(12).card32(output).card32(9).card8(0)
                                                    .card8(1).card16(0).card32(0).card32(100),
         forwarded(12).card32(output).card32(9).card8(0).card8(1).card16(0).card32(0)
             .card32(100)},
        {"SetCrtcGamma, two entries", request(24).card32(0x3A).card16(2).card16(0).card16(1)
                                          .card16(2).card16(3).card16(4).card16(5).card16(6),
         forwarded(24).card32(0x3A).card16(2).card16(0).card16(1).card16(2).card16(3).card16(4)
             .card16(5).card16(6)},
        {"SetCrtcTransform with its name only",
         named(request(26).card32(0x3A).words(9, 0x10000).card16(8).card16(0), "bilinear"),
         named(forwarded(26).card32(0x3A).words(9, 0x10000).card16(8).card16(0), "bilinear")},
        {"DestroyMode", request(17).card32(mode), forwarded(17).card32(mode)},
    };
    int taps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectForwarded(c.sent, c.expected);
        EXPECT_EQ(blockbed::taps(), ++taps);
    }
}

TEST_P(RandrBlock, LengthsFromCountsAreChecked)
{
    const uint32_t output = 0x41;
    struct Case {
        const char *name;
        uint8_t minor;
        BedRequest sent;
    } cases[] = {
        {"SetCrtcTransform with filter values", 26,
         request(26).card32(0x3A).words(9, 0x10000).card16(4).card16(0).card32(0x6E657374)
             .card32(0x10000)},
        {"SetCrtcTransform short of its name", 26,
         request(26).card32(0x3A).words(9, 0x10000).card16(8).card16(0).card32(0x6E657374)},
        {"SetCrtcGamma, a ramp short", 24, request(24).card32(0x3A).card16(4).card16(0)
                                               .words(4, 0)},
        {"SetCrtcGamma, a forged size", 24, request(24).card32(0x3A).card16(0xFFFF).card16(0)
                                                .words(2, 0)},
        {"ChangeOutputProperty, 32-bit units short", 13,
         request(13).card32(output).card32(9).card32(6).card8(32).card8(0).card16(0).card32(2)
             .card32(1)},
        {"ChangeOutputProperty, a count that wraps 32 bits", 13,
         request(13).card32(output).card32(9).card32(6).card8(32).card8(0).card16(0)
             .card32(0x40000001).card32(1)},
        {"CreateMode, the name longer than sent", 16,
         mode16(request(16).card32(proxyRoot), 5).card32(0x61626364)},
        {"CreateMode, a name left unsaid", 16,
         mode16(request(16).card32(proxyRoot), 0).card32(0x61626364)},
        {"GetScreenInfo, a word too many", 5, request(5).card32(proxyRoot).card32(0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sent = c.sent.done();
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        expectRefused(16, (uint32_t)sent.size(), c.minor);
    }
    EXPECT_EQ(blockbed::taps(), 0) << "refused requests are not recorded";
    // Minors RANDR 1.3 does not have, and the two it never had.
    for (uint8_t minor : {1, 3, 32, 42}) {
        SCOPED_TRACE((int)minor);
        ASSERT_TRUE(bed.sendFromClient(0, request(minor).card32(proxyRoot).done()));
        expectRefused(1, minor, minor);
    }
}

TEST_P(RandrBlock, RepliesNoteTheDisplaysTimesAndMapTheRoot)
{
    struct Case {
        const char *name;
        Bytes sent;
        std::vector<uint32_t> times; // their offsets in the reply
        uint32_t rootAt;             // 0: none
    } cases[] = {
        {"GetScreenResources", request(8).card32(proxyRoot).done(), {8, 12}, 0},
        {"GetScreenInfo", request(5).card32(proxyRoot).done(), {12, 16}, 8},
        {"SetScreenConfig", request(2).card32(proxyRoot).words(2, 0).words(2, 0).done(),
         {8, 12}, 16},
        {"GetOutputInfo", request(9).card32(0x41).card32(0).done(), {8}, 0},
        {"SetCrtcConfig", request(21).card32(0x3A).words(2, 0).words(3, 0).done(), {8}, 0},
        {"GetPanning", request(28).card32(0x3A).done(), {8}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t at : c.times) {
            SCOPED_TRACE(at);
            // Newer than the server time: taken; older: left.
            for (uint32_t stamp : {50000u, 40000u}) {
                proxyState->serverTime = 45000;
                Bytes body(24, 0);
                wirePut32(&body[at - 8], stamp);
                if (c.rootAt)
                    wirePut32(&body[c.rootAt - 8], headRealRoot);
                Bytes got = roundTrip(c.sent, body);
                ASSERT_EQ(got.size(), 32u);
                EXPECT_EQ(card16(got, 2), clientSequence());
                EXPECT_EQ(card32(got, at), stamp) << "reaches the client unchanged";
                EXPECT_EQ(proxyState->serverTime, stamp > 45000 ? stamp : 45000u);
                if (c.rootAt) {
                    EXPECT_EQ(card32(got, c.rootAt), proxyRoot);
                }
            }
        }
    }
}

TEST_P(RandrBlock, QueryVersionIsNeverNewerThanTheProxys)
{
    struct Case {
        uint32_t major, minor, toClientMajor, toClientMinor;
    } cases[] = {{1, 6, 1, 3}, {1, 4, 1, 3}, {2, 0, 1, 3}, {1, 3, 1, 3}, {1, 2, 1, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        Bytes body(24, 0);
        wirePut32(&body[0], c.major);
        wirePut32(&body[4], c.minor);
        Bytes got = roundTrip(request(0).card32(1).card32(6).done(), body);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(card32(got, 8), c.toClientMajor);
        EXPECT_EQ(card32(got, 12), c.toClientMinor);
    }
}

TEST_P(RandrBlock, PropertyDataIsConvertedByItsFormat)
{
    struct Case {
        uint8_t format;
        uint32_t items;
    } cases[] = {{8, 8}, {16, 4}, {32, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE((int)c.format);
        Bytes sent = request(15).card32(0x41).card32(9).card32(0).card32(0).card32(2).card8(0)
                         .card8(0).card16(0).done();
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        bed.displayReceived(0, 0);
        Bytes reply = xPacket(1, c.format, displaySequence(), 2);
        wirePut32(&reply[8], 19);
        wirePut32(&reply[16], c.items);
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::copy(data, data + 8, reply.begin() + 32);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 40u);
        EXPECT_EQ(card32(got, 16), c.items);
        for (uint32_t i = 0; i < 8; i++) {
            uint32_t width = c.format / 8;
            // Byte i of the data lands where its value's order puts it.
            uint32_t expected = msb ? data[i - i % width + (width - 1 - i % width)] : data[i];
            EXPECT_EQ(got[32 + i], expected) << i;
        }
    }
}

TEST_P(RandrBlock, EventsNoteTheirTimesUnlessSentAndMapTheRoot)
{
    bedHook = logWriteHook;
    logWriteHook = countRandrProblems;
    randrProblems = 0;
    ASSERT_TRUE(bed.sendFromClient(0, request(4).card32(proxyRoot).card16(0x0F).card16(0).done()));
    bed.displayReceived(0, 0);
    struct Case {
        const char *name;
        uint8_t type, subCode;
        uint32_t timeAt, windowAt, rootAt;
    } cases[] = {
        {"ScreenChangeNotify", firstEvent, 0, 8, 16, 12},
        {"CrtcChange", firstEvent + 1, 0, 4, 8, 0},
        {"OutputChange", firstEvent + 1, 1, 8, 12, 0},
        {"OutputProperty", firstEvent + 1, 2, 16, 4, 0},
    };
    for (const Case &c : cases) {
        for (bool sent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (sent ? ", sent" : ""));
            proxyState->serverTime = 1000;
            Bytes event = displayEvent((uint8_t)(c.type | (sent ? 0x80 : 0)), c.subCode);
            wirePut32(&event[c.timeAt], 7000);
            wirePut32(&event[c.windowAt], headRootWindow);
            if (c.rootAt)
                wirePut32(&event[c.rootAt], headRealRoot);
            ASSERT_TRUE(bed.sendFromDisplay(0, 0, event));
            Bytes got = bed.clientReceived(0);
            ASSERT_EQ(got.size(), 32u);
            EXPECT_EQ(card16(got, 2), clientSequence());
            EXPECT_EQ(card32(got, c.timeAt), 7000u);
            EXPECT_EQ(card32(got, c.windowAt), proxyRoot);
            if (c.rootAt) {
                EXPECT_EQ(card32(got, c.rootAt), proxyRoot);
            }
            EXPECT_EQ(proxyState->serverTime, sent ? 1000u : 7000u);
        }
    }
    EXPECT_EQ(randrProblems, 0);
    // A sub-code of a newer display: logged, never sent, the time kept.
    proxyState->serverTime = 1000;
    Bytes newer = displayEvent(firstEvent + 1, 3);
    wirePut32(&newer[4], 9000);
    wirePut32(&newer[16], 9000);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, newer));
    EXPECT_TRUE(bed.clientReceived(0).empty());
    EXPECT_EQ(randrProblems, 1);
    EXPECT_EQ(proxyState->serverTime, 1000u);
    logWriteHook = bedHook;
}

// A display's RANDR of an older version registers only its minors and
// events: what the registered version lacks answers BadRequest.
struct OlderRandr : BlockBed {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(bedConnectOverCoreHandlers(bed, &client));
        client->parser.swapped = msb;
    }
    void installVersion(uint16_t version)
    {
        extResetAll();
        slot = &proxyState->extensionRecords[major];
        slot->firstEvent = firstEvent;
        slot->firstError = firstError;
        slot->version = version;
        ASSERT_EQ(randrInit(slot), nullptr);
        bed.displayReceived(0, 0);
    }
};
BLOCKBED_BYTE_ORDERS(OlderRandr);

TEST_P(OlderRandr, MinorsAndEventsFollowTheVersion)
{
    struct Case {
        uint16_t version;
        uint8_t events;
        uint8_t lastServed; // minors above answer BadRequest
    } cases[] = {{65, 1, 5}, {66, 2, 24}, {67, 2, 31}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        installVersion(c.version);
        EXPECT_EQ(slot->eventCount, c.events);
        EXPECT_EQ(slot->errorCount, 3);
        for (uint8_t minor : {5, 6, 24, 25, 31}) {
            SCOPED_TRACE((int)minor);
            bool served = minor <= c.lastServed;
            EXPECT_EQ(proxyState->requestHandlers[major + 256 * minor] != xcoreUnsupportedRequest,
                      served);
        }
    }
}

} // namespace
