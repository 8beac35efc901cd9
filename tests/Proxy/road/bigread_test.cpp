// Proxy/road/bigread_test.cpp - the rest of a large request read on the
// reader thread: forwarded whole and in order, held while its client is
// paused, and a client that leaves or is stopped meanwhile.
#include "Proxy/road/bigread.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "runtime/orders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// The largest the ordinary form's length may say is 262140.
constexpr uint32_t requestBytes = 260000;
constexpr uint32_t firstBytes = 5000;

// The pass-through request passStartLargeRequest begins (major 200, filled
// with 0x5A), each later byte numbered so that a piece out of place shows,
// then a GetInputFocus.
Bytes largeRequestThenSmall()
{
    Bytes stream(requestBytes, 0x5A);
    stream[0] = 200;
    stream[1] = 0;
    stream[2] = uint8_t(requestBytes / 4);
    stream[3] = uint8_t(requestBytes / 4 >> 8);
    for (uint32_t i = firstBytes; i < requestBytes; i++)
        stream[i] = uint8_t(i * 7);
    stream.insert(stream.end(), {43, 0, 1, 0});
    return stream;
}

struct BigReadTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        bigReadOn = true;
        ASSERT_TRUE(passStartLargeRequest(bed, 0, requestBytes, firstBytes));
        ASSERT_NE(client->bigRead, nullptr) << "the rest goes to the reader thread";
        EXPECT_FALSE(loopHasReadWatcher(client->transport->fd)) << "nor is it read here";
    }
    void TearDown() override { bigReadOn = false; }
    // Pumps until done() or a generous deadline.
    template <typename Done> bool pumpUntil(Done done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            bed.pump(1);
            usleep(1000);
        }
        return true;
    }
    // What the client's display received, gathered until it holds want bytes.
    Bytes forwarded(size_t want, int i = 0)
    {
        Bytes got;
        pumpUntil([&] {
            Bytes more = bed.displayReceived(i, 0);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= want;
        });
        return got;
    }
    ClientBed bed{1};
    ProxyClient *client = nullptr;
};

// However the rest comes, the display gets the request as sent, then the
// request behind it, and the client is read here again.
TEST_F(BigReadTest, TheRestIsFilledThereAndTheRequestForwardedWhole)
{
    Bytes stream = largeRequestThenSmall();
    size_t at = firstBytes;
    for (size_t piece : {size_t(1), size_t(4096), size_t(70000), size_t(100000)}) {
        ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), Bytes(stream.begin() + long(at),
                                                             stream.begin() + long(at + piece))));
        at += piece;
        bed.pump(1);
        usleep(2000);
    }
    ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), Bytes(stream.begin() + long(at), stream.end())));
    Bytes got = forwarded(stream.size());
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream) << "forwarded as sent";
    EXPECT_EQ(client->bigRead, nullptr);
    EXPECT_TRUE(loopHasReadWatcher(client->transport->fd));
}

// A client paused while the thread reads (another client's server grab) has
// its full request parsed when it is let go, not when it next sends.
TEST_F(BigReadTest, AFullRequestOfAPausedClientWaitsForItsResumption)
{
    ASSERT_EQ(bed.connect(), 1) << bed.error();
    xmainGrabServer(bed.client(1));
    Bytes stream = largeRequestThenSmall();
    stream.resize(requestBytes);
    ASSERT_TRUE(
        FakeDisplay::writeAll(bed.peer(0), Bytes(stream.begin() + firstBytes, stream.end())));
    ASSERT_TRUE(pumpUntil([&] { return client->bigRead == nullptr; }));
    bed.pump(4);
    EXPECT_EQ(bed.displayReceived(0, 0), Bytes()) << "not while the grab holds it";
    xmainUngrabServer();
    EXPECT_EQ(forwarded(stream.size()), stream);
}

// A client that leaves in the middle is stopped as a broken connection;
// one stopped meanwhile takes its request back from the thread at once.
TEST_F(BigReadTest, AClientThatLeavesOrIsStoppedMeanwhileGoesWithNothingForwarded)
{
    ASSERT_EQ(bed.connect(), 1) << bed.error();
    ProxyClient *other = bed.client(1);
    ASSERT_TRUE(passStartLargeRequest(bed, 1, requestBytes, firstBytes));
    ASSERT_NE(other->bigRead, nullptr);
    ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), Bytes(70000, 0x11)));
    shutdown(bed.peer(0), SHUT_RDWR);
    EXPECT_TRUE(pumpUntil([&] { return bed.client(0) == nullptr; }));
    xproxyStopClient(other, "stopped by the test", 0);
    EXPECT_EQ(bed.client(1), nullptr);
    EXPECT_EQ(bigReadJobs(), 0u) << "the thread holds nothing of a client that went";
    bed.pump(2);
    EXPECT_EQ(bed.displayReceived(0, 0), Bytes());
    EXPECT_EQ(bed.displayReceived(1, 0), Bytes());
    // The thread goes on with the next client's request (which may have the
    // descriptor of one that went), and with nothing of theirs.
    ASSERT_EQ(bed.connect(), 2) << bed.error();
    ASSERT_TRUE(passStartLargeRequest(bed, 2, requestBytes, firstBytes));
    Bytes stream = largeRequestThenSmall();
    ASSERT_TRUE(
        FakeDisplay::writeAll(bed.peer(2), Bytes(stream.begin() + firstBytes, stream.end())));
    EXPECT_TRUE(forwarded(stream.size(), 2) == stream);
}

} // namespace
