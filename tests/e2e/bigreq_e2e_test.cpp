// e2e/bigreq_e2e_test.cpp - BIG-REQUESTS and XC-MISC through the program
// in front of Xvfb: xdpyinfo sees the display's maximum request size, a
// 2048x2048 image of depth 32 (16 MB, far above the ordinary limit) goes
// to a pixmap and comes back unchanged for raw clients of both byte orders,
// and XC-MISC hands out ids of the client's own range.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>
#include <X11/extensions/bigreqsproto.h>
#include <X11/extensions/xcmiscproto.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// Room for the 16 MB image beside its request header: Xvfb's own default
// maximum is 4 bytes short of it. The size counts in mega-units of 4 bytes.
XvfbOptions largeRequests()
{
    XvfbOptions options;
    options.extraArgs = {"-maxbigreqsize", "64"};
    return options;
}

struct BigRequests : ProgramFixture {
    void SetUp() override { start(largeRequests()); }
};

// A raw client of either byte order with its setup.
struct Client {
    RawClient raw;
    RawSetup setup;
    bool msb = false;
    uint16_t sequence = 0;

    bool connect(const std::string &display, bool msbFirst)
    {
        msb = msbFirst;
        return raw.connect(display) && rawSetup(raw.fd, msb, &setup);
    }
    bool send(const Bytes &request)
    {
        sequence++;
        return raw.send(request);
    }
    // The next reply, error or event, whole; empty after the time-out.
    Bytes next(int timeoutMs = 20000)
    {
        Bytes packet = raw.receive(32, timeoutMs);
        if (packet.size() == 32 && packet[0] == 1) {
            Bytes rest = raw.receive(4 * (size_t)wireGet32(packet, 4, msb), timeoutMs);
            packet.insert(packet.end(), rest.begin(), rest.end());
        }
        return packet;
    }
    // The major of an extension, 0 when the display lacks it.
    uint8_t major(const std::string &name)
    {
        if (!send(RawRequest(msb, X_QueryExtension)
                      .u16((uint32_t)name.size())
                      .u16(0)
                      .raw((const uint8_t *)name.data(), name.size())
                      .done()))
            return 0;
        Bytes reply = next();
        return reply.size() == 32 && reply[0] == 1 && reply[8] ? reply[9] : 0;
    }
};

// The request of RawRequest in BIG-REQUESTS form: length field 0 and the
// length word in front of the same fields.
Bytes bigForm(const Client &client, Bytes request)
{
    uint32_t words = (uint32_t)request.size() / 4 + 1;
    Bytes word = RawRequest(client.msb, 0).u32(words).done();
    request.insert(request.begin() + 4, word.begin() + 4, word.end());
    request[2] = request[3] = 0;
    return request;
}

TEST_F(BigRequests, XdpyinfoReportsTheMaximumRequestSizeAsDirectly)
{
    auto maximum = [](const ClientResult &result) {
        std::smatch match;
        std::regex line(R"(maximum request size:\s+(\d+) bytes)");
        return std::regex_search(result.output, match, line) ? match[1].str() : "none";
    };
    ClientResult byDisplay = runXClient(real(), {"xdpyinfo"}, 20000, {"XAUTHORITY=/nonexistent"});
    ClientResult byProgram = runXClient(proxy, {"xdpyinfo"}, 20000, {"XAUTHORITY=/nonexistent"});
    ASSERT_EQ(byProgram.exitStatus, 0) << byProgram.errors << run->log();
    // The BIG-REQUESTS maximum, not the ordinary one.
    EXPECT_EQ(maximum(byDisplay), std::to_string(4 * (64u * 1024 * 1024 - 1)));
    EXPECT_EQ(maximum(byProgram), maximum(byDisplay));
}

TEST_F(BigRequests, ALargeImageComesBackAsPut)
{
    const uint32_t side = 2048;
    Bytes image((size_t)side * side * 4);
    uint32_t state = 0x12345678;
    for (uint8_t &byte : image) {
        state = state * 1664525 + 1013904223;
        byte = (uint8_t)(state >> 24);
    }
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        Client client;
        ASSERT_TRUE(client.connect(proxy, msb)) << run->log();
        uint8_t bigreq = client.major("BIG-REQUESTS");
        ASSERT_NE(bigreq, 0) << run->log();
        ASSERT_TRUE(client.send(RawRequest(msb, bigreq, X_BigReqEnable).done()));
        Bytes enabled = client.next();
        ASSERT_EQ(enabled.size(), 32u);
        ASSERT_EQ(enabled[0], 1);
        EXPECT_EQ(wireGet32(enabled, 8, client.msb), 64u * 1024 * 1024 - 1);

        uint32_t pixmap = client.setup.base | 1, gc = client.setup.base | 2;
        ASSERT_TRUE(client.send(RawRequest(msb, X_CreatePixmap, 32)
                                    .u32(pixmap)
                                    .u32(client.setup.root)
                                    .u16(side)
                                    .u16(side)
                                    .done()));
        ASSERT_TRUE(client.send(RawRequest(msb, X_CreateGC).u32(gc).u32(pixmap).u32(0).done()));
        Bytes put = RawRequest(msb, X_PutImage, 2)
                        .u32(pixmap)
                        .u32(gc)
                        .u16(side)
                        .u16(side)
                        .u16(0)
                        .u16(0)
                        .u8(0)
                        .u8(32)
                        .u16(0)
                        .done();
        put.insert(put.end(), image.begin(), image.end());
        ASSERT_TRUE(client.send(bigForm(client, put)));
        ASSERT_TRUE(client.send(RawRequest(msb, X_GetImage, 2)
                                    .u32(pixmap)
                                    .u16(0)
                                    .u16(0)
                                    .u16(side)
                                    .u16(side)
                                    .u32(0xFFFFFFFF)
                                    .done()));
        Bytes reply = client.next();
        ASSERT_GE(reply.size(), 32u) << run->log();
        ASSERT_EQ(reply[0], 1) << "error " << (int)reply[1] << " of request "
                               << wireGet16(reply, 2, client.msb);
        EXPECT_EQ(wireGet16(reply, 2, client.msb), client.sequence);
        EXPECT_EQ(reply[1], 32);
        ASSERT_EQ(reply.size(), 32 + image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), reply.begin() + 32))
            << "the image read back differs";
    }
}

TEST_F(BigRequests, XcMiscHandsOutIdsOfTheClientsRange)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        Client client;
        ASSERT_TRUE(client.connect(proxy, msb));
        uint8_t xcmisc = client.major("XC-MISC");
        ASSERT_NE(xcmisc, 0) << run->log();
        // The client's range: the bits below its base's lowest are its own.
        uint32_t mask = (client.setup.base & -client.setup.base) - 1;
        auto ours = [&](uint32_t id) { return id != 0 && (id & ~mask) == client.setup.base; };
        ASSERT_TRUE(client.send(RawRequest(msb, xcmisc, X_XCMiscGetVersion).u16(1).u16(1).done()));
        Bytes version = client.next();
        ASSERT_EQ(version.size(), 32u);
        EXPECT_EQ(wireGet16(version, 8, client.msb), 1u);
        EXPECT_EQ(wireGet16(version, 10, client.msb), 1u);

        ASSERT_TRUE(client.send(RawRequest(msb, xcmisc, X_XCMiscGetXIDRange).done()));
        Bytes range = client.next();
        ASSERT_EQ(range.size(), 32u);
        EXPECT_TRUE(ours(wireGet32(range, 8, client.msb)))
            << std::hex << wireGet32(range, 8, client.msb);
        EXPECT_GT(wireGet32(range, 12, client.msb), 0u);

        ASSERT_TRUE(client.send(RawRequest(msb, xcmisc, X_XCMiscGetXIDList).u32(4).done()));
        Bytes list = client.next();
        ASSERT_EQ(list.size(), 48u);
        ASSERT_EQ(wireGet32(list, 8, client.msb), 4u);
        for (size_t at = 32; at < 48; at += 4)
            EXPECT_TRUE(ours(wireGet32(list, at, client.msb)))
                << std::hex << wireGet32(list, at, client.msb);
    }
}

} // namespace
