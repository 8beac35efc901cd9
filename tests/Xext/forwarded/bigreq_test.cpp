// Xext/forwarded/bigreq_test.cpp - BIG-REQUESTS against fake displays: the client's
// enable is forwarded and switches its framing, every display's answer
// lowers the common limit while the client hears only its own display's,
// a further link of an enabled client takes an enable of the proxy's own
// before anything else, and the proxy writes one through any writer.
#include "Xext/forwarded/bigreq.h"

#include "Proxy/road/xproto.h"
#include "Xext/extbed.h"
#include "runtime/orders.h"

#include <gtest/gtest.h>
#include <X11/Xproto.h>

#include <algorithm>

namespace {

constexpr uint8_t bigreqMajor = 133;

// A request of bytes in BIG-REQUESTS form in the client's order: length
// field 0, then the length word.
Bytes bigForm(bool msb, uint8_t major, uint32_t bytes)
{
    Bytes request = BedRequest(msb, major, 0).card32(bytes / 4).done();
    request[2] = request[3] = 0;
    request.resize(bytes, 0x5A);
    return request;
}

struct BigReqBed : ExtBed {
    BigReqBed() : ExtBed(2, "BIG-REQUESTS", bigreqMajor) {}
    // A request longer than a socket holds, in pieces the loop takes in
    // between.
    void sendLong(const Bytes &bytes)
    {
        for (size_t at = 0; at < bytes.size(); at += 32768) {
            size_t end = std::min(bytes.size(), at + 32768);
            ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), Bytes(&bytes[at], &bytes[0] + end)));
            bed.pump();
        }
    }
    // The enable answer of a display with its maximum in 4-byte units.
    Bytes answer(int display, uint32_t maximum) const
    {
        Bytes reply = xPacket(1, 0, displaySequence(display));
        wirePut32(&reply[8], maximum);
        return reply;
    }
};

INSTANTIATE_TEST_SUITE_P(ByteOrder, BigReqBed, ::testing::Values(false, true), extByteOrderName);

TEST_P(BigReqBed, AnEnableSwitchesTheFramingUpToTheSmallestMaximum)
{
    const Bytes enable = {bigreqMajor, 0, 1, 0};
    ASSERT_TRUE(bed.sendFromClient(0, request(0).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), enable);
    EXPECT_EQ(bed.displayReceived(0, 1), enable) << "the second display's link is enabled too";
    EXPECT_EQ(client->bigRequests, 1);

    // The second display allows less; the client still learns its own's.
    ASSERT_TRUE(bed.sendFromDisplay(0, 1, answer(1, 0x20000)));
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, answer(0, 0x3FFFFF)));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u) << "one answer, its own display's";
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(card16(got, 2), 1u);
    EXPECT_EQ(card32(got, 8), 0x3FFFFFu);
    EXPECT_EQ(proxyState->maxBigRequestBytes, 4u * 0x20000);

    // Above the limit: refused from its header, the body skipped.
    sendLong(bigForm(msb, 127, 4 * 0x20000 + 4));
    expectError(16, 4 * 0x20000 + 4, 0, 127);
    // Within it: one request (NoOperation), and the next one framed after it.
    sendLong(bigForm(msb, 127, 300000));
    ASSERT_TRUE(bed.sendFromClient(0, request(0).card32(0).done()));
    expectError(16, 8, 0);
    EXPECT_EQ(client->requestCount, 4u);
}

TEST_P(BigReqBed, AMalformedEnableChangesNothing)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(0).card32(0).done()));
    expectError(16, 8, 0);
    EXPECT_EQ(client->bigRequests, 0);
    // Without the flag a zero length field is an empty request.
    ASSERT_TRUE(bed.sendFromClient(0, Bytes{bigreqMajor, 0, 0, 0}));
    expectError(16, 0, 0);
}

// ---- A further link ----

struct FurtherLink : ::testing::Test {
    void SetUp() override
    {
        loopInit();
        passInstallHandlers();
        extResetAll();
        ASSERT_TRUE(display.ok());
        real = passAddRealDisplay(display.name().c_str(), NULL);
        client = xproxyNewClient(NULL);
        ASSERT_NE(xproxyInitExtension("BIG-REQUESTS", 0, bigreqMajor, 0, 0), nullptr);
        savedMaxBig = proxyState->maxBigRequestBytes;
    }
    void TearDown() override
    {
        proxyState->maxBigRequestBytes = savedMaxBig;
        currentLink = NULL;
        currentClient = NULL;
        xproxyStopClient(client, "test", 0);
        passRemoveRealDisplay(real);
        extResetAll();
        loopFreeAll();
    }

    FakeDisplay display;
    RealDisplay *real = nullptr;
    ProxyClient *client = nullptr;
    uint32_t savedMaxBig = 0;
};

TEST_F(FurtherLink, AnEnabledClientsNewLinkEnablesFirst)
{
    for (uint8_t enabled : {0, 1}) {
        SCOPED_TRACE(enabled ? "enabled" : "not enabled");
        client->bigRequests = enabled;
        DisplayLink *link = xproxyOpenLink(client, real);
        ASSERT_NE(link, nullptr);
        int fd = display.accept();
        ASSERT_EQ(FakeDisplay::readSetup(fd).size(), 12u);
        // A request of the client's after the link opened comes behind it.
        currentClient = client;
        client->requestCount++;
        ASSERT_NE(xproxyForwardRequest(Bytes{X_GetInputFocus, 0, 1, 0}.data(), 4, link), nullptr);
        ASSERT_EQ(xproxyFlushLink(link), nullptr);
        Bytes expected = {X_GetInputFocus, 0, 1, 0};
        if (enabled)
            expected.insert(expected.begin(), {bigreqMajor, 0, 1, 0});
        EXPECT_EQ(FakeDisplay::readExactly(fd, expected.size()), expected);
        EXPECT_TRUE(readAvailable(fd).empty());
        xproxyCloseLink(link);
    }
}

TEST_F(FurtherLink, TheAnswerOnAFurtherLinkOnlyLowersTheLimit)
{
    client->bigRequests = 1;
    DisplayLink *link = xproxyOpenLink(client, real);
    ASSERT_NE(link, nullptr);
    int fd = display.accept();
    ASSERT_EQ(FakeDisplay::readSetup(fd).size(), 12u);
    ASSERT_EQ(FakeDisplay::readExactly(fd, 4), (Bytes{bigreqMajor, 0, 1, 0}));
    // The proxy's own reply handler of the enable would send it on.
    int handled = 0;
    static int *handledCount;
    handledCount = &handled;
    proxyState->replyHandlers[bigreqMajor] = [](uint8_t *, uint32_t) {
        ++*handledCount;
        return 0;
    };
    proxyState->maxBigRequestBytes = 0xFFFFFFFFu;
    Bytes answers = FakeDisplay::setupAnswer(0x600000, 0x1FFFFF);
    Bytes reply = xPacket(1, 0, 1);
    wirePut32(&reply[8], 0x8000);
    answers.insert(answers.end(), reply.begin(), reply.end());
    ASSERT_TRUE(FakeDisplay::writeAll(fd, answers));
    ASSERT_EQ(xproxyAwaitLinkSetup(link), nullptr);
    for (int pass = 0; pass < 100 && proxyState->maxBigRequestBytes == 0xFFFFFFFFu; pass++)
        loopPass(5);
    EXPECT_EQ(proxyState->maxBigRequestBytes, 4u * 0x8000);
    EXPECT_EQ(handled, 0);
    // A later, larger maximum leaves it.
    bigreqNoteMaximum(0x10000);
    EXPECT_EQ(proxyState->maxBigRequestBytes, 4u * 0x8000);
    xproxyCloseLink(link);
}

// Any writer takes the enable: a header of the major, minor 0, 4 bytes.
TEST(BigReqWriter, TheEnableIsAHeaderAlone)
{
    struct Seen {
        uint8_t major = 0, data = 0xFF;
        uint32_t length = 0;
        uint8_t body[8] = {};
    } seen;
    auto reserve = [](void *user, uint8_t major, uint8_t data, uint32_t length) -> uint8_t * {
        Seen *s = (Seen *)user;
        s->major = major;
        s->data = data;
        s->length = length;
        return s->body;
    };
    RequestWriter writer = {32, 0, reserve, &seen};
    ExtensionRecord record = {};
    record.major = 150;
    ExtensionRecord *saved = proxyState->extensions.bigreqRecord;
    proxyState->extensions.bigreqRecord = &record;
    EXPECT_NE(bigreqWriteEnable(&writer), 0);
    proxyState->extensions.bigreqRecord = saved;
    EXPECT_EQ(seen.major, 150);
    EXPECT_EQ(seen.data, 0);
    EXPECT_EQ(seen.length, 4u);
}

} // namespace
