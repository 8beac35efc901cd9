// e2e/xvideo_e2e_test.cpp - XVideo through the program in front of Xvfb,
// which lists the extension without adaptors: xvinfo answers as it does
// directly, and raw clients of both byte orders get the program's version
// and the same adaptor list. Adaptor lists with ports are the unit tests'
// (the fake display's).
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>
#include <X11/extensions/Xv.h>
#include <X11/extensions/Xvproto.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

ClientResult runOn(const std::string &display, const std::vector<std::string> &argv)
{
    return runXClient(display, argv, 20000, {"XAUTHORITY=/nonexistent"});
}

TEST_F(ProgramFixture, XvinfoAnswersAsDirectly)
{
    ClientResult direct = runOn(real(), {"xvinfo"});
    ClientResult through = runOn(proxy, {"xvinfo"});
    ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
    ASSERT_NE(direct.output.find("X-Video Extension version"), std::string::npos)
        << "Xvfb should list XVideo: " << direct.output << direct.errors;
    EXPECT_EQ(through.exitStatus, 0) << through.errors << run->log();
    EXPECT_EQ(through.output, direct.output);
    EXPECT_EQ(through.errors, direct.errors);
}

// QueryExtension (the core one) for XVideo's major, then xvQueryExtension
// and xvQueryAdaptors on the root, from a client of each byte order.
TEST_F(ProgramFixture, RawClientsOfBothOrdersGetTheVersionAndAdaptors)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MsbFirst" : "LsbFirst");
        RawClient raw;
        RawSetup setup;
        ASSERT_TRUE(raw.connect(proxy) && rawSetup(raw.fd, msb, &setup)) << run->log();
        const std::string name = "XVideo";
        ASSERT_TRUE(raw.send(RawRequest(msb, X_QueryExtension)
                                 .u16((uint32_t)name.size())
                                 .u16(0)
                                 .raw((const uint8_t *)name.data(), name.size())
                                 .done()));
        Bytes listed = raw.receive(32);
        ASSERT_EQ(listed.size(), 32u);
        ASSERT_EQ(listed[8], 1) << "XVideo should be listed";
        uint8_t major = listed[9];
        ASSERT_TRUE(raw.send(RawRequest(msb, major, xv_QueryExtension).done()));
        Bytes version = raw.receive(32);
        ASSERT_EQ(version.size(), 32u);
        ASSERT_EQ(version[0], 1) << "error " << (int)version[1];
        EXPECT_EQ(wireGet16(version, 2, msb), 2u);
        EXPECT_EQ(wireGet16(version, 8, msb), 2u);
        EXPECT_EQ(wireGet16(version, 10, msb), 2u);
        ASSERT_TRUE(raw.send(RawRequest(msb, major, xv_QueryAdaptors).u32(setup.root).done()));
        Bytes adaptors = raw.receive(32);
        ASSERT_EQ(adaptors.size(), 32u);
        ASSERT_EQ(adaptors[0], 1) << "error " << (int)adaptors[1];
        EXPECT_EQ(wireGet16(adaptors, 2, msb), 3u);
        EXPECT_EQ(wireGet16(adaptors, 8, msb), 0u) << "Xvfb has no adaptors";
    }
}

} // namespace
