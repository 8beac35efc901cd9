// e2e/randr_e2e_test.cpp - RANDR through the program in front of Xvfb:
// xrandr's views equal the ones it gets directly, a size set through the
// program reaches Xvfb and the program's own screen follows, a client that
// selected screen changes hears them with the program's root (xev too), a
// client's RANDR time stamps advance the program's server time, raw clients
// of both byte orders get the same variable-length replies; and with the
// default configuration the program neither lists nor serves RANDR.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>
#include <X11/extensions/randr.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

typedef std::vector<std::string> Argv;
typedef std::vector<uint8_t> Bytes;

ClientResult runOn(const std::string &display, const Argv &argv)
{
    return runXClient(display, argv, 20000, {"XAUTHORITY=/nonexistent"});
}

std::string dimensions(const std::string &display)
{
    ClientResult result = runOn(display, {"xdpyinfo"});
    std::smatch match;
    std::regex line(R"(dimensions:\s+(.*))");
    return std::regex_search(result.output, match, line) ? std::string(match[1]) : result.errors;
}

// The variable-length replies of the other byte order turned around by
// their protocol layouts, written out here rather than taken from the
// program's swapper; counts are read before their fields turn.
void turn(Bytes &p, size_t at, size_t width, size_t count = 1)
{
    for (size_t i = 0; i < count && at + width <= p.size(); i++, at += width)
        std::reverse(p.begin() + (long)at, p.begin() + (long)(at + width));
}

Bytes turnedScreenResources(Bytes p, const OrderedRawClient &c)
{
    size_t crtcs = wireGet16(p, 16, c.msb), outputs = wireGet16(p, 18, c.msb),
           modes = wireGet16(p, 20, c.msb);
    turn(p, 2, 2);
    turn(p, 4, 4, 3);
    turn(p, 16, 2, 4);
    turn(p, 32, 4, crtcs + outputs);
    for (size_t m = 0, at = 32 + 4 * (crtcs + outputs); m < modes; m++, at += 32) {
        turn(p, at, 4);
        turn(p, at + 4, 2, 2);
        turn(p, at + 8, 4);
        turn(p, at + 12, 2, 8);
        turn(p, at + 28, 4);
    }
    return p;
}

Bytes turnedOutputInfo(Bytes p, const OrderedRawClient &c)
{
    size_t ids = wireGet16(p, 26, c.msb) + wireGet16(p, 28, c.msb) + wireGet16(p, 32, c.msb);
    turn(p, 2, 2);
    turn(p, 4, 4, 5);
    turn(p, 26, 2, 5);
    turn(p, 36, 4, ids);
    return p;
}

struct RandrEnabled : ProgramFixture {
    void SetUp() override
    {
        XvfbOptions options;
        options.width = 1024;
        options.height = 768;
        start(options, {"extensions", "+RANDR"});
    }
};

TEST_F(RandrEnabled, XrandrSeesWhatItSeesDirectly)
{
    for (const Argv &argv : {Argv{"xrandr", "-q"}, Argv{"xrandr", "--verbose"}}) {
        SCOPED_TRACE(argv.back());
        ClientResult direct = runOn(real(), argv);
        ClientResult through = runOn(proxy, argv);
        ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
        ASSERT_EQ(through.exitStatus, 0) << through.errors << run->log();
        EXPECT_NE(through.output.find("connected"), std::string::npos) << through.output;
        EXPECT_EQ(through.output, direct.output);
    }
    // The one difference: the program serves RANDR 1.3 and says so, where
    // Xvfb serves a newer one whose requests the program would refuse.
    ClientResult version = runOn(proxy, {"xrandr", "--version"});
    EXPECT_NE(version.output.find("Server reports RandR version 1.3"), std::string::npos)
        << version.output << version.errors;
}

// xrandr sets the size through the program: Xvfb takes it, the program's
// screen follows for clients that connect later, and a client that
// selected screen changes hears of it with the program's root.
TEST_F(RandrEnabled, ScreenSizeSetThroughTheProgramIsFollowed)
{
    OrderedRawClient listener;
    ASSERT_TRUE(listener.connect(proxy, false)) << run->log();
    auto [major, firstEvent] = listener.extension("RANDR");
    ASSERT_NE(major, 0) << "RANDR should be listed";
    // RRSelectInput(root, RRScreenChangeNotifyMask), then a round trip so
    // that it reached Xvfb before xrandr runs.
    ASSERT_TRUE(listener.raw.send(
        RawRequest(false, major, X_RRSelectInput).u32(listener.setup.root).u16(1).u16(0).done()));
    ASSERT_EQ(listener.ask(RawRequest(false, X_GetInputFocus).done()).size(), 32u);
    // xev too, once its window shows: it selects the screen changes first.
    std::string xevOutput = "/tmp/ortxev" + std::to_string(getpid()) + ".out";
    struct Removed {
        std::string path;
        ~Removed() { std::remove(path.c_str()); }
    } removed{xevOutput};
    BackgroundClient xev(proxy, {"sh", "-c", "exec stdbuf -oL xev -event randr > " + xevOutput},
                         {"XAUTHORITY=/nonexistent"});
    ASSERT_TRUE(xev.ok());
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] {
        ClientResult shown = runOn(proxy, {"xwininfo", "-name", "Event Tester"});
        return shown.output.find("IsViewable") != std::string::npos;
    })) << run->log();

    struct Step {
        Argv argv;
        const char *size;
    } steps[] = {
        {{"xrandr", "--output", "screen", "--off", "--fb", "640x480"}, "640x480"},
        {{"xrandr", "--output", "screen", "--auto", "--fb", "1024x768"}, "1024x768"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.size);
        ClientResult result = runOn(proxy, step.argv);
        ASSERT_EQ(result.exitStatus, 0) << result.errors << run->log();
        std::string onXvfb = dimensions(real());
        EXPECT_EQ(onXvfb.find(step.size), 0u) << onXvfb;
        EXPECT_EQ(dimensions(proxy), onXvfb) << run->log();
        // Turning the output off may tell of a change first at the old
        // size; one of the screen changes has the new one, and each names
        // the program's root.
        uint32_t width = std::stoul(step.size);
        Bytes event;
        for (int i = 0; i < 4; i++) {
            event = listener.next();
            ASSERT_EQ(event.size(), 32u);
            ASSERT_EQ(event[0], firstEvent) << "type " << (int)event[0];
            EXPECT_EQ(wireGet32(event, 12, listener.msb), listener.setup.root);
            if (wireGet16(event, 24, listener.msb) == width)
                break;
        }
        EXPECT_EQ(wireGet16(event, 24, listener.msb), width);
        std::string heard = std::string("width ") + step.size;
        heard.replace(heard.find('x'), 1, ", height ");
        EXPECT_TRUE(ProxyRun::waitUntil(20000,
                                        [&] {
                                            std::string text = fileText(xevOutput);
                                            return text.find("RRScreenChangeNotify event") !=
                                                       std::string::npos &&
                                                   text.find(heard) != std::string::npos;
                                        }))
            << heard << "\n"
            << fileText(xevOutput);
    }
}

// Xvfb's screen changes behind the program's back, so the program has not
// heard of the change's time; a client's RRGetScreenResources brings it,
// and the program's server time follows: a GrabPointer of that time is not
// taken for one from the future.
TEST_F(RandrEnabled, ScreenResourcesTimeAdvancesTheProgramsServerTime)
{
    ClientResult resized =
        runOn(real(), {"xrandr", "--output", "screen", "--off", "--fb", "640x480"});
    ASSERT_EQ(resized.exitStatus, 0) << resized.errors;
    OrderedRawClient client;
    ASSERT_TRUE(client.connect(proxy, false)) << run->log();
    uint8_t major = client.extension("RANDR").first;
    ASSERT_NE(major, 0);
    Bytes resources =
        client.ask(RawRequest(false, major, X_RRGetScreenResources).u32(client.setup.root).done());
    ASSERT_GE(resources.size(), 32u);
    ASSERT_EQ(resources[0], 1);
    uint32_t changed = wireGet32(resources, 12, client.msb);
    // CreateWindow (input-output, parent's depth and visual), MapWindow.
    uint32_t window = client.setup.base | 1;
    ASSERT_TRUE(client.raw.send(RawRequest(false, X_CreateWindow, 0)
                                    .u32(window)
                                    .u32(client.setup.root)
                                    .u16(0)
                                    .u16(0)
                                    .u16(50)
                                    .u16(50)
                                    .u16(0)
                                    .u16(1)
                                    .u32(0)
                                    .u32(0)
                                    .done()));
    ASSERT_TRUE(client.raw.send(RawRequest(false, X_MapWindow).u32(window).done()));
    ASSERT_EQ(client.ask(RawRequest(false, X_GetInputFocus).done()).size(), 32u);
    // GrabPointer(owner events, ButtonPress, asynchronous, no confine, no
    // cursor, the change's time).
    Bytes grab = client.ask(RawRequest(false, X_GrabPointer, 1)
                                .u32(window)
                                .u16(4)
                                .u8(1)
                                .u8(1)
                                .u32(0)
                                .u32(0)
                                .u32(changed)
                                .done());
    ASSERT_EQ(grab.size(), 32u);
    EXPECT_EQ(grab[1], 0) << "Success";
    EXPECT_EQ(run->log().find("Time too new in GrabPointer"), std::string::npos) << run->log();
}

TEST_F(RandrEnabled, ResourceRepliesAreTheSameInBothByteOrders)
{
    OrderedRawClient lsb, msb;
    ASSERT_TRUE(lsb.connect(proxy, false)) << run->log();
    ASSERT_TRUE(msb.connect(proxy, true)) << run->log();
    uint8_t major = lsb.extension("RANDR").first;
    ASSERT_EQ(msb.extension("RANDR").first, major);
    ASSERT_NE(major, 0);
    // Each client has asked as many requests: equal sequence numbers.
    for (OrderedRawClient *c : {&lsb, &msb})
        ASSERT_EQ(c->ask(RawRequest(c->msb, major, X_RRQueryVersion).u32(1).u32(3).done())[0], 1);

    Bytes fromLsb =
        lsb.ask(RawRequest(false, major, X_RRGetScreenResources).u32(lsb.setup.root).done());
    Bytes fromMsb =
        msb.ask(RawRequest(true, major, X_RRGetScreenResources).u32(msb.setup.root).done());
    ASSERT_GT(fromLsb.size(), 32u);
    ASSERT_EQ(fromLsb[0], 1);
    uint32_t outputs = wireGet16(fromLsb, 18, lsb.msb), crtcs = wireGet16(fromLsb, 16, lsb.msb);
    ASSERT_GE(outputs, 1u);
    EXPECT_EQ(turnedScreenResources(fromMsb, msb), fromLsb);

    uint32_t output = wireGet32(fromLsb, 32 + 4 * crtcs, lsb.msb);
    uint32_t configTime = wireGet32(fromLsb, 12, lsb.msb);
    fromLsb =
        lsb.ask(RawRequest(false, major, X_RRGetOutputInfo).u32(output).u32(configTime).done());
    fromMsb =
        msb.ask(RawRequest(true, major, X_RRGetOutputInfo).u32(output).u32(configTime).done());
    ASSERT_GT(fromLsb.size(), 32u);
    ASSERT_EQ(fromLsb[0], 1);
    EXPECT_EQ(turnedOutputInfo(fromMsb, msb), fromLsb);
}

// The defaults disable RANDR: not listed, and its requests are BadRequest
// even on the display's own major.
TEST_F(ProgramFixture, RandrIsOffByDefault)
{
    ClientResult listed = runOn(proxy, {"xdpyinfo", "-queryExtensions"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
    EXPECT_EQ(listed.output.find("RANDR"), std::string::npos);
    OrderedRawClient direct, through;
    ASSERT_TRUE(direct.connect(real(), false));
    uint8_t major = direct.extension("RANDR").first;
    ASSERT_NE(major, 0) << "Xvfb should have RANDR";
    ASSERT_TRUE(through.connect(proxy, false)) << run->log();
    EXPECT_EQ(through.extension("RANDR").first, 0);
    Bytes error = through.ask(RawRequest(false, major, X_RRQueryVersion).u32(1).u32(3).done());
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[0], 0);
    EXPECT_EQ(error[1], 1) << "BadRequest";
    EXPECT_EQ(error[10], major);
}

} // namespace
