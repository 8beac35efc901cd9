// Xext/forwarded/forwarding_test.cpp - the blocks that forward every request as it
// came (DPMS, FBPM, the Generic Event Extension, SUN_ALLPLANES, SCREEN-SAVER)
// against a fake display: the version each reports, the minors each has,
// and SUN_ALLPLANES' drawables translated toward the display.
#include "Xext/forwarded/dpms.h"
#include "Xext/forwarded/fbpm.h"
#include "Xext/forwarded/ge.h"
#include "Xext/forwarded/sgiscreensaver.h"
#include "Xext/forwarded/sunallplanes.h"

#include "Xext/blockbed.h"

namespace {

struct Forwarding : BlockBed {
    void SetUp() override {}
};
BLOCKBED_BYTE_ORDERS(Forwarding);

struct VersionCase {
    const char *name;
    ExtensionInit *init;
    uint32_t requestBytes;
    uint16_t displayMajor, displayMinor;
    uint16_t major, minor; // what the client is told
};

// Every block answers its version query with the version the proxy
// registered, whatever the display has; SCREEN-SAVER keeps a lower one of
// the display's.
TEST_P(Forwarding, VersionQueriesReportTheRegisteredVersion)
{
    const VersionCase cases[] = {
        {"DPMS", dpmsInit, 8, 9, 3, 1, 1},
        {"FBPM", fbpmInit, 8, 0, 2, 1, 1},
        {"Generic Event Extension", geInit, 8, 1, 5, 1, 0},
        {"SUN_ALLPLANES", allplanesInit, 4, 2, 0, 1, 0},
        {"SCREEN-SAVER", sgissInit, 8, 1, 1, 1, 0},
        {"SCREEN-SAVER", sgissInit, 8, 0, 9, 0, 9},
        {"SCREEN-SAVER", sgissInit, 8, 1, 0, 1, 0},
    };
    install(cases[0].init, cases[0].name);
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.name << " against " << c.displayMajor << "." << c.displayMinor);
        extResetAll();
        slot->firstEvent = firstEvent;
        slot->version = extKnownExtension(c.name)->version;
        ASSERT_EQ(c.init(slot), nullptr);
        BedRequest query = request(0);
        if (c.requestBytes == 8)
            query.card16(1).card16(1);
        Bytes body(4);
        wirePut16(&body[0], c.displayMajor);
        wirePut16(&body[2], c.displayMinor);
        Bytes got = roundTrip(query.done(), body);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(card16(got, 8), c.major);
        EXPECT_EQ(card16(got, 10), c.minor);
    }
}

// Which minors each block has: the others are BadRequest from the proxy.
TEST_P(Forwarding, MinorsWithoutARequestAreRefused)
{
    struct Case {
        const char *name;
        ExtensionInit *init;
        std::vector<uint8_t> refused;
        std::vector<uint8_t> served;
    } cases[] = {
        {"DPMS", dpmsInit, {8, 255}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"FBPM", fbpmInit, {2, 3, 8}, {0, 1, 4, 5, 6, 7}},
        {"Generic Event Extension", geInit, {1}, {0}},
        {"SUN_ALLPLANES", allplanesInit, {6}, {0, 1, 2, 3, 4, 5}},
        {"SCREEN-SAVER", sgissInit, {3}, {0, 1, 2}},
    };
    install(cases[0].init, cases[0].name);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        extResetAll();
        ASSERT_EQ(c.init(slot), nullptr);
        for (uint8_t minor : c.refused) {
            ASSERT_TRUE(bed.sendFromClient(0, request(minor).card32(0).done()));
            expectRefused(1, minor, minor);
        }
        for (uint8_t minor : c.served)
            EXPECT_EQ(proxyState->requestHandlers[major + 256 * minor], extBlockRequest)
                << (int)minor;
    }
}

TEST_P(Forwarding, PowerRequestsGoOnInTheProxysOrder)
{
    install(dpmsInit, "DPMS");
    client->recordTypes[recordState] = 1;
    ASSERT_TRUE(
        bed.sendFromClient(0, request(3).card16(60).card16(120).card16(180).card16(0).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              forwarded(3).card16(60).card16(120).card16(180).card16(0).done());
    ASSERT_TRUE(bed.sendFromClient(0, request(6).card16(1).card16(0).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(6).card16(1).card16(0).done());
    EXPECT_EQ(blockbed::taps(), 2);
    // DPMSForceLevel with a word too many is refused, and not recorded.
    ASSERT_TRUE(bed.sendFromClient(0, request(6).card16(1).card16(0).card32(0).done()));
    expectRefused(16, 12, 6);
    EXPECT_EQ(blockbed::taps(), 2);
    // DPMSGetTimeouts: three 16-bit timeouts.
    Bytes body = {60, 0, 120, 0, 180, 0};
    Bytes got = roundTrip(request(2).done(), body);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(card16(got, 8), 60u);
    EXPECT_EQ(card16(got, 10), 120u);
    EXPECT_EQ(card16(got, 12), 180u);
}

TEST_P(Forwarding, AllPlanesDrawingNamesTheDisplaysDrawable)
{
    install(allplanesInit, "SUN_ALLPLANES");
    giveScreen();
    client->recordTypes[recordDrawing] = 1;
    struct Case {
        const char *name;
        BedRequest sent, expected;
    } cases[] = {
        {"points on the root",
         request(1).card32(proxyRoot).card8(0).card8(0).card16(0).card16(5).card16(6),
         forwarded(1).card32(headRootWindow).card8(0).card8(0).card16(0).card16(5).card16(6)},
        {"segments on a pixmap",
         request(3).card32(0x200003).card16(1).card16(2).card16(3).card16(4),
         forwarded(3).card32(0x200003).card16(1).card16(2).card16(3).card16(4)},
        {"rectangles on the root",
         request(5).card32(proxyRoot).card16(1).card16(2).card16(3).card16(4),
         forwarded(5).card32(headRootWindow).card16(1).card16(2).card16(3).card16(4)},
    };
    int taps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), c.expected.done());
        EXPECT_EQ(blockbed::taps(), ++taps);
    }
    // Half a segment: BadLength after the swap, nothing recorded.
    ASSERT_TRUE(bed.sendFromClient(0, request(3).card32(proxyRoot).card16(1).card16(2).done()));
    expectRefused(16, 12, 3);
    ASSERT_TRUE(bed.sendFromClient(0, request(1).card32(proxyRoot).done()));
    expectRefused(16, 8, 1);
    EXPECT_EQ(blockbed::taps(), taps);
}

TEST_P(Forwarding, ScreenSaverEventsOfTheOtherExtensionPassOn)
{
    install(sgissInit, "SCREEN-SAVER");
    for (uint8_t code : {firstEvent, (uint8_t)(firstEvent + 1)}) {
        Bytes event = xPacket(code, 0, displaySequence());
        wirePut32(&event[4], 0x11);
        wirePut32(&event[8], 0x22);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, event));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[0], code);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(card32(got, 4), 0x11u);
        EXPECT_EQ(card32(got, 8), 0x22u);
    }
}

} // namespace
