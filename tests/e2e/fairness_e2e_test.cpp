// e2e/fairness_e2e_test.cpp - clients that queue costly work without waiting
// for a reply do not hold the others: while a GL client's flood of frames on
// a Head configured "glxVorn on" (rendered by the program's GL library), or
// four clients' floods of 1 MB images, wait in the program, a bystander's
// round trips are answered one after the other. Each flood ends with a round
// trip of its own, so the test knows when all of it was served.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t glxSwapBuffers = 11;

// The bystander's round trips while the floods are served: it stops after
// `wanted` or once every flood's closing round trip was answered. A round
// trip that takes more than a minute counts as lost.
struct Bystander {
    RawClient raw;
    int answered = 0;
    bool lost = false;

    void roundTrips(int wanted, const std::atomic<int> &floodsLeft)
    {
        while (answered < wanted && floodsLeft.load() > 0) {
            if (!raw.send(RawRequest(false, 43).done())) {
                lost = true;
                return;
            }
            Bytes reply = raw.receive(32, 60000);
            if (reply.size() != 32 || reply[0] != 1) {
                lost = true;
                return;
            }
            answered++;
        }
    }
};

// Sends the flood, then GetInputFocus, and waits (up to ten minutes, the
// flood's own time on a loaded machine) for that answer.
bool floodThenRoundTrip(RawClient &raw, const Bytes &flood)
{
    Bytes closing = RawRequest(false, 43).done();
    if (!raw.send(flood) || !raw.send(closing))
        return false;
    // Anything else that came (an error for the flood) is read past.
    for (;;) {
        Bytes packet = raw.receive(32, 600000);
        if (packet.size() != 32)
            return false;
        if (packet[0] == 1)
            return true;
    }
}

struct FairnessProgram : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }
};

// The flood: 1 MB of SwapBuffers of the client's window, each a frame the
// library draws and the program puts on the display; the program reads it
// 64 KB at a time. Served all at once per read, each read would hold the
// bystander for thousands of frames: it would get about one round trip per
// read, some sixteen in all, before the flood was through.
TEST_F(FairnessProgram, AGlClientsQueuedFramesDoNotHoldABystander)
{
    GlRenderClient gl(false);
    ASSERT_TRUE(gl.start(proxy)) << run->log();
    ASSERT_TRUE(gl.send(RawRequest(false, 8).u32(gl.window).done())) << "MapWindow";
    Bytes swap = gl.glx(glxSwapBuffers).u32(gl.tag).u32(gl.window).done();
    Bytes flood;
    while (flood.size() < (1u << 20))
        flood.insert(flood.end(), swap.begin(), swap.end());

    Bystander bystander;
    ASSERT_TRUE(bystander.raw.connect(proxy));
    ASSERT_EQ(bystander.raw.setup(), 1) << run->log();

    std::atomic<int> floodsLeft{1};
    bool flooded = false;
    std::thread flooder([&] {
        flooded = floodThenRoundTrip(gl.raw, flood);
        floodsLeft = 0;
    });
    bystander.roundTrips(200, floodsLeft);
    flooder.join();
    EXPECT_FALSE(bystander.lost) << run->log();
    EXPECT_EQ(bystander.answered, 200) << "round trips answered while the frames were queued";
    EXPECT_TRUE(flooded) << "the frames were all served";
}

// A client with BIG-REQUESTS on and a 512 x 512 pixmap of the root's depth
// with a GC: each image it puts is 1 MB of pixels.
struct ImageClient {
    RawClient raw;
    RawSetup setup;
    uint32_t pixmap = 0, gc = 0;

    bool open(const std::string &display)
    {
        if (!raw.connect(display) || !rawSetup(raw.fd, false, &setup))
            return false;
        const std::string name = "BIG-REQUESTS";
        if (!raw.send(RawRequest(false, 98)
                          .u16((uint32_t)name.size())
                          .u16(0)
                          .raw((const uint8_t *)name.data(), name.size())
                          .done()))
            return false;
        Bytes listed = raw.receive(32);
        if (listed.size() != 32 || listed[0] != 1 || !listed[8])
            return false;
        if (!raw.send(RawRequest(false, listed[9], 0).done()))
            return false;
        Bytes enabled = raw.receive(32);
        if (enabled.size() != 32 || enabled[0] != 1)
            return false;
        pixmap = setup.base | 1;
        gc = setup.base | 2;
        return raw.send(RawRequest(false, 53, setup.rootDepth)
                            .u32(pixmap)
                            .u32(setup.root)
                            .u16(512)
                            .u16(512)
                            .done()) &&
               raw.send(RawRequest(false, 55).u32(gc).u32(pixmap).u32(0).done());
    }
    // count PutImage requests of 1 MB each, in BIG-REQUESTS form.
    Bytes images(int count) const
    {
        Bytes head = RawRequest(false, 72, 2)
                         .u32(pixmap)
                         .u32(gc)
                         .u16(512)
                         .u16(512)
                         .u16(0)
                         .u16(0)
                         .u8(0)
                         .u8(setup.rootDepth)
                         .u16(0)
                         .done();
        uint32_t words = (uint32_t)(head.size() + (1u << 20)) / 4 + 1;
        Bytes put(head.begin(), head.begin() + 4);
        put[2] = put[3] = 0;
        Bytes length = RawRequest(false, 0).u32(words).done();
        put.insert(put.end(), length.begin() + 4, length.end());
        put.insert(put.end(), head.begin() + 4, head.end());
        Bytes all;
        for (int i = 0; i < count; i++) {
            all.insert(all.end(), put.begin(), put.end());
            all.resize(all.size() + (1u << 20), (uint8_t)(i * 37));
        }
        return all;
    }
};

// Four clients each queue 16 images of 1 MB; the bystander is served while
// they wait.
TEST_F(FairnessProgram, ClientsFloodingLargeImagesDoNotHoldABystander)
{
    constexpr int flooders = 4;
    std::vector<ImageClient> clients(flooders);
    for (ImageClient &client : clients)
        ASSERT_TRUE(client.open(proxy)) << run->log();
    Bystander bystander;
    ASSERT_TRUE(bystander.raw.connect(proxy));
    ASSERT_EQ(bystander.raw.setup(), 1) << run->log();

    std::atomic<int> floodsLeft{flooders}, served{0};
    std::vector<std::thread> threads;
    for (ImageClient &client : clients)
        threads.emplace_back([&] {
            if (floodThenRoundTrip(client.raw, client.images(16)))
                served++;
            floodsLeft--;
        });
    bystander.roundTrips(30, floodsLeft);
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_FALSE(bystander.lost) << run->log();
    EXPECT_EQ(bystander.answered, 30) << "round trips answered while the images were queued";
    EXPECT_EQ(served.load(), flooders) << "the images were all served";
}

} // namespace
