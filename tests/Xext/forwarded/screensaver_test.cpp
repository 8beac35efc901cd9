// Xext/forwarded/screensaver_test.cpp - the MIT-SCREEN-SAVER block against a fake
// display: drawables and visuals translated toward the display, the value
// list of the saver window in the proxy's order, and ScreenSaverNotify with
// the display's time.
// The bed first: it brings gtest before Xlib.
#include "Xext/blockbed.h"

#include "Xext/forwarded/screensaver.h"

#include "Proxy/screens/xvisual.h"

namespace {

struct MitScreenSaver : BlockBed {
    void SetUp() override
    {
        install(mitssInit, "MIT-SCREEN-SAVER");
        giveScreen();
    }
};
BLOCKBED_BYTE_ORDERS(MitScreenSaver);

BedRequest setAttributes(BedRequest r, uint32_t drawable, uint32_t visual)
{
    // x, y, width, height, border, class, depth, visual, mask (background
    // pixel, border pixel) and the two values.
    return r.card32(drawable)
        .card16(1)
        .card16(2)
        .card16(30)
        .card16(40)
        .card16(0)
        .card8(1)
        .card8(24)
        .card32(visual)
        .card32(0xA)
        .card32(0x123456)
        .card32(0x654321);
}

TEST_P(MitScreenSaver, DrawablesAndVisualsBecomeTheDisplays)
{
    struct Case {
        const char *name;
        BedRequest sent, expected;
    } cases[] = {
        {"QueryInfo of the root", request(1).card32(proxyRoot),
         forwarded(1).card32(headRootWindow)},
        {"SelectInput on the root", request(2).card32(proxyRoot).card32(3),
         forwarded(2).card32(headRootWindow).card32(3)},
        {"SetAttributes on the root: the real root", setAttributes(request(3), proxyRoot, 0),
         setAttributes(forwarded(3), headRealRoot, 0)},
        {"SetAttributes with an unknown visual", setAttributes(request(3), proxyRoot, 0x77),
         setAttributes(forwarded(3), headRealRoot, 0x77)},
        {"UnsetAttributes of the root", request(4).card32(proxyRoot),
         forwarded(4).card32(headRootWindow)},
    };
    client->recordTypes[recordState] = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), c.expected.done());
    }
    EXPECT_EQ(blockbed::taps(), 4) << "QueryInfo is a query";
    ASSERT_TRUE(bed.sendFromClient(0, request(3).card32(proxyRoot).card32(0).done()));
    expectRefused(16, 12, 3);
}

TEST_P(MitScreenSaver, AnEmulatedVisualBecomesItsCarrier)
{
    VisualRecord visuals[1] = {};
    visuals[0].visualId = 0x21;
    visuals[0].carrierVisualId = 0x99;
    screen.visuals = visuals;
    screen.visualCount = 1;
    ASSERT_TRUE(bed.sendFromClient(0, setAttributes(request(3), proxyRoot, 0x21).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), setAttributes(forwarded(3), headRealRoot, 0x99).done());
}

TEST_P(MitScreenSaver, NotifyEventsNoteTheDisplaysTime)
{
    proxyState->serverTime = 100;
    struct Case {
        uint8_t type;
        uint32_t time, serverTime;
    } cases[] = {{firstEvent, 5000, 5000}, {(uint8_t)(0x80 | firstEvent), 9000, 5000}};
    for (const Case &c : cases) {
        Bytes event = xPacket(c.type, 1, displaySequence());
        wirePut32(&event[4], c.time);
        wirePut32(&event[8], headRealRoot);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, event));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(card32(got, 4), c.time);
        EXPECT_EQ(card32(got, 8), headRealRoot);
        EXPECT_EQ(proxyState->serverTime, c.serverTime);
    }
}

} // namespace
