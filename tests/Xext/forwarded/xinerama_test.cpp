// Xext/forwarded/xinerama_test.cpp - the XINERAMA block against a fake display: the
// window of a request becomes the display's, XineramaIsActive in its two
// forms only, its replies by their length, and the head count of a
// MetaScreen.
#include "Xext/forwarded/xinerama.h"

#include "Xext/blockbed.h"

namespace {

struct XineramaBlock : BlockBed {
    void SetUp() override
    {
        install(xineramaInit, "XINERAMA");
        giveScreen();
    }
};
BLOCKBED_BYTE_ORDERS(XineramaBlock);

TEST_P(XineramaBlock, TheRootBecomesTheHeadsRootWindow)
{
    struct Case {
        const char *name;
        BedRequest sent, expected;
    } cases[] = {
        {"GetState", request(1).card32(proxyRoot), forwarded(1).card32(headRootWindow)},
        {"GetScreenCount of a window", request(2).card32(0x200001), forwarded(2).card32(0x200001)},
        {"GetScreenSize, the screen number untouched",
         request(3).card32(proxyRoot).card32(proxyRoot),
         forwarded(3).card32(headRootWindow).card32(proxyRoot)},
        {"IsActive naming the root", request(4).card32(proxyRoot),
         forwarded(4).card32(headRootWindow)},
        {"IsActive bare", request(4), forwarded(4)},
        {"QueryVersion", request(0).card8(1).card8(1).card16(0),
         forwarded(0).card8(1).card8(1).card16(0)},
    };
    client->recordTypes[recordQueries] = 1;
    int taps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), c.expected.done());
        EXPECT_EQ(blockbed::taps(), ++taps);
    }
    for (uint32_t words : {3u, 16u}) {
        BedRequest longer = request(4);
        for (uint32_t i = 0; i + 1 < words; i++)
            longer.card32(proxyRoot);
        Bytes sent = longer.done();
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        expectRefused(16, (uint32_t)sent.size(), 4);
    }
    ASSERT_TRUE(bed.sendFromClient(0, request(1).done()));
    expectRefused(16, 4, 1);
    EXPECT_EQ(blockbed::taps(), taps) << "refused requests are not recorded";
}

TEST_P(XineramaBlock, IsActiveRepliesAreSwappedByTheirLength)
{
    // A reply of 460 bytes is words from byte 4 on; any other has its state
    // in bytes 8-11 and leaves the rest alone.
    Bytes sent = request(4).done();
    for (uint32_t extraWords : {107u, 1u}) {
        SCOPED_TRACE(extraWords);
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        bed.displayReceived(0, 0);
        Bytes reply = xPacket(1, 0, displaySequence(), extraWords);
        wirePut32(&reply[8], 1);
        wirePut32(&reply[reply.size() - 4], 0x01020304);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u + 4 * extraWords);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(card32(got, 8), 1u);
        bool words = got.size() == 460;
        EXPECT_EQ(wireGet32(&got[got.size() - 4], msb && words), 0x01020304u);
    }
}

TEST_P(XineramaBlock, QueryScreensAnswersWithTheDisplaysRectangles)
{
    Bytes body = {2, 0, 0, 0};
    Bytes reply = roundTrip(request(5).done(), body, 4);
    ASSERT_EQ(reply.size(), 48u);
    EXPECT_EQ(card32(reply, 8), 2u);

    // The version is the registered 1.1.
    reply = roundTrip(request(0).card8(1).card8(0).card16(0).done(), {1, 0, 0, 0});
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(card16(reply, 8), 1u);
    EXPECT_EQ(card16(reply, 10), 1u);
}

TEST(XineramaHeadCount, CountsTheHeadsOfAMetaScreen)
{
    MetaScreen *saved = proxyState->metaScreens;
    MetaScreen first{}, second{};
    first.headCount = 2;
    second.headCount = 3;
    first.next = &second;
    proxyState->metaScreens = NULL;
    EXPECT_EQ(xineramaHeadCount(NULL), 0);
    proxyState->metaScreens = &first;
    EXPECT_EQ(xineramaHeadCount(NULL), 2);
    EXPECT_EQ(xineramaHeadCount(&second), 3);
    proxyState->metaScreens = saved;
}

} // namespace
