// Xext/forwarded/hpext_test.cpp - the HPExtension block against a fake display,
// which no server of the tests offers: its unregistered minor 0, its length
// rules, the requests it knows only by their header, windows translated
// toward the display, and its errors logged in decimal.
#include "Xext/forwarded/hpext.h"

#include "Xext/blockbed.h"

namespace {

struct HpBlock : BlockBed {
    void SetUp() override
    {
        install(hpInit, "HPExtension");
        giveScreen();
    }
};
BLOCKBED_BYTE_ORDERS(HpBlock);

TEST_P(HpBlock, RefusalsAreTheProxysOwn)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(0).done()));
    expectRefused(1, 0, 0);
    ASSERT_TRUE(bed.sendFromClient(0, request(2).card32(0).done()));
    expectRefused(16, 8, 2);
    ASSERT_TRUE(bed.sendFromClient(0, request(38).done()));
    expectRefused(1, 38, 38);
    EXPECT_EQ(blockbed::taps(), 0);
}

// Minors 1 and 25-35: only the length field is converted, both ways.
TEST_P(HpBlock, RequestsKnownByTheirHeaderGoOnWhole)
{
    client->recordTypes[recordState] = 1;
    Bytes sent = request(30).card32(0x01020304).card32(0x05060708).done();
    Bytes expected = sent;
    wirePut16(&expected[2], 3);
    ASSERT_TRUE(bed.sendFromClient(0, sent));
    EXPECT_EQ(bed.displayReceived(0, 0), expected);
    EXPECT_EQ(blockbed::taps(), 1) << "recorded as state-changing";

    Bytes reply = xPacket(1, 0, displaySequence(), 1);
    wirePut32(&reply[8], 0x0A0B0C0D);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 36u);
    EXPECT_EQ(card16(got, 2), clientSequence());
    EXPECT_EQ(card32(got, 4), msb ? 0x01000000u : 1u) << "the header's words only";
    EXPECT_EQ(wireGet32(&got[8]), 0x0A0B0C0Du) << "the body as the display sent it";
}

TEST_P(HpBlock, WindowsBecomeTheDisplaysAndDevicesStay)
{
    struct Case {
        const char *name;
        BedRequest sent, expected;
    } cases[] = {
        {"HPGetClipList on the root", request(6).card32(proxyRoot).card32(7).card32(8),
         forwarded(6).card32(headRootWindow).card32(7).card32(8)},
        {"HPGrabDevice on another window",
         request(7).card32(0x200009).card32(3).card32(4).card32(5).card32(0),
         forwarded(7).card32(0x200009).card32(3).card32(4).card32(5).card32(0)},
        {"HPSSChange, its window second", request(37).card32(proxyRoot).card32(proxyRoot),
         forwarded(37).card32(proxyRoot).card32(headRootWindow)},
        {"HPSetInputDevice, no window", request(3).card32(proxyRoot).card32(2),
         forwarded(3).card32(proxyRoot).card32(2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), c.expected.done());
    }
}

TEST_P(HpBlock, ErrorsAreLoggedInDecimal)
{
    for (uint8_t number : {0, 1, 2}) {
        ASSERT_TRUE(bed.sendFromClient(0, request(5).card32(1).done()));
        Bytes got = relayDisplayError(firstError + number, 0x200010, 5);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[1], firstError + number);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(card32(got, 4), 0x200010u);
        ASSERT_EQ(blockbed::xErrorLines.size(), 1u);
        std::string text =
            "X error HPerror" + std::to_string(number + 1) + " 2097168 in HPGetDeviceFocus";
        EXPECT_EQ(blockbed::xErrorLines[0].rfind(text, 0), 0u) << blockbed::xErrorLines[0];
        EXPECT_STREQ(proxyState->errorNames[firstError + number],
                     ("HPError" + std::to_string(number + 1)).c_str());
    }
    EXPECT_EQ(proxyState->errorHandlers[firstError + 3], xcoreUnsupportedError);
}

TEST_P(HpBlock, TwelveEventsPassWithTheClientsSequence)
{
    for (uint8_t number = 0; number < 12; number++) {
        Bytes event = xPacket(firstEvent + number, 4, displaySequence());
        wirePut32(&event[4], 0x01020304);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, event));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u) << (int)number;
        EXPECT_EQ(got[0], firstEvent + number);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(wireGet32(&got[4]), 0x01020304u) << "only the header is the event's layout";
    }
    EXPECT_EQ(proxyState->eventHandlers[firstEvent + 12], xcoreUnsupportedEvent);
}

} // namespace
