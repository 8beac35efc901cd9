// e2e/forwarded_extensions_e2e_test.cpp - the extensions the program serves
// by forwarding, through the program in front of Xvfb (or in front of the
// test relay, which adds DPMS and FBPM), each compared with the same stock
// client run directly: the extensions listed, XINERAMA's screens, the screen
// saver and power lines of xset and its power level set, the idle time, a
// RECORD client's recording of typed keys; and an extension the display
// lacks or the configuration disables, which the program neither lists nor
// serves.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/xrelay.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<std::string> Argv;

ClientResult runOn(const std::string &display, const Argv &argv, const Argv &env = {})
{
    Argv all = {"XAUTHORITY=/nonexistent"};
    all.insert(all.end(), env.begin(), env.end());
    return runXClient(display, argv, 20000, all);
}

// The extensions with a block of the forwarding kind.
const std::set<std::string> forwardedHere = {
    "DPMS",   "FBPM",         "Generic Event Extension", "HPExtension", "MIT-SCREEN-SAVER",
    "RECORD", "SCREEN-SAVER", "SUN_ALLPLANES",           "XINERAMA",    "XpExtension",
};
// The other blocks built, listed as well when the display has them.
const std::set<std::string> builtBeside =
    {"BIG-REQUESTS", "DOUBLE-BUFFER", "MIT-SHM",         "Multi-Buffering", "RENDER", "SHAPE",
     "SYNC",         "XC-MISC",       "XInputExtension", "XTEST",           "XVideo"};

// What the program lists, against what the display lists: only names with
// a block, each with the display's own opcode and bases (the program
// registers a display's extension with its codes, so that its packets pass
// unchanged; only the program's own extensions would take free codes, and
// none of those is built), and every one with a block that the display has.
void expectListedAsServed(const std::map<std::string, std::string> &byProgram,
                          const std::map<std::string, std::string> &byDisplay)
{
    for (const auto &[name, codes] : byProgram) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(forwardedHere.count(name) || builtBeside.count(name))
            << "listed without a block";
        auto direct = byDisplay.find(name);
        ASSERT_NE(direct, byDisplay.end()) << "listed, and the display lacks it";
        EXPECT_EQ(codes, direct->second);
    }
    for (const auto &[name, codes] : byDisplay)
        if (forwardedHere.count(name) || builtBeside.count(name)) {
            EXPECT_EQ(byProgram.count(name), 1u) << name << " " << codes;
        }
}

// ---- In front of Xvfb with two screens under XINERAMA ----

struct TwoScreens : ProgramFixture {
    void SetUp() override
    {
        XvfbOptions options;
        options.width = 800;
        options.height = 600;
        options.extraArgs = {"+xinerama", "-screen", "1", "800x600x24"};
        // The display's own vendor: cnee chooses how it records by the
        // vendor (see RecordingTypedKeys).
        start(options, {"vendorString", "same", "vendorReleaseNumber", "same"});
    }
};

TEST_F(TwoScreens, ExtensionsAndScreensAreListedAsDirectly)
{
    std::map<std::string, std::string> byDisplay = queriedExtensions(real());
    for (const char *name : {"XINERAMA", "MIT-SCREEN-SAVER", "RECORD", "Generic Event Extension"})
        ASSERT_EQ(byDisplay.count(name), 1u) << name << " should be Xvfb's";
    std::map<std::string, std::string> byProgram = queriedExtensions(proxy);
    expectListedAsServed(byProgram, byDisplay);

    // XINERAMA's heads, as the display reports them.
    ClientResult direct = runOn(real(), {"xdpyinfo", "-ext", "XINERAMA"});
    ClientResult through = runOn(proxy, {"xdpyinfo", "-ext", "XINERAMA"});
    ASSERT_EQ(through.exitStatus, 0) << through.errors << run->log();
    auto heads = [](const std::string &text) {
        size_t at = text.find("XINERAMA version");
        return at == std::string::npos ? std::string() : text.substr(at);
    };
    ASSERT_NE(heads(direct.output).find("head #1:"), std::string::npos) << direct.output;
    EXPECT_EQ(heads(through.output), heads(direct.output));
}

// A reset empties the registry and fills it again from the display: the
// same extensions on the same codes.
TEST_F(TwoScreens, AResetBringsBackTheSameCodes)
{
    std::map<std::string, std::string> before = queriedExtensions(proxy);
    ASSERT_EQ(before.count("XINERAMA"), 1u) << run->log();
    size_t inits = run->count("Init XINERAMA ");
    run->signal(SIGHUP);
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] { return run->count("Init XINERAMA ") > inits; }))
        << run->log();
    std::map<std::string, std::string> after;
    EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] {
        after = queriedExtensions(proxy);
        return !after.empty();
    }));
    EXPECT_EQ(after, before);
}

TEST_F(TwoScreens, IdleTimeIsANumber)
{
    for (const std::string &display : {real(), proxy}) {
        ClientResult idle = runOn(display, {"xprintidle"});
        ASSERT_EQ(idle.exitStatus, 0) << display << ": " << idle.errors << run->log();
        EXPECT_TRUE(std::regex_match(idle.output, std::regex(R"(\d+\n)"))) << idle.output;
    }
}

// cnee's recording of keys typed by xdotool on the display: the event type
// and keycode of each recorded key event, in order.
std::vector<std::string> recordedKeys(const std::string &real, const std::string &display,
                                      ProxyRun *run)
{
    char path[] = "/tmp/ortcneeXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {"no file"};
    close(fd);
    BackgroundClient cnee(display,
                          {"cnee", "--record", "--keyboard", "--events-to-record", "80", "-o",
                           path},
                          {"XAUTHORITY=/nonexistent"});
    // cnee starts recording at a moment of its own and ends once it has its
    // events: the same word is typed until then. Eighty events hold a whole
    // word after the first press of its first key, even where each key is
    // recorded twice (see fromFirstQ).
    bool ended = ProxyRun::waitUntil(40000, [&] {
        runOn(real, {"xdotool", "type", "--delay", "30", "qwerty"});
        return cnee.exited();
    });
    cnee.kill();
    std::vector<std::string> keys;
    std::istringstream lines(fileText(path));
    std::regex event(R"(^\d+,([23]),0,0,0,(\d+),)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, event))
            keys.push_back(match[1].str() + ":" + match[2].str());
    }
    unlink(path);
    if (!ended)
        keys.push_back(std::string("cnee did not end\n") + (run ? run->log() : ""));
    return keys;
}

// The typed word repeats, so the recordings are compared from the first
// press of its first key on, one whole word. Directly, cnee finds
// XInputExtension and writes each key twice, once for the XTEST device and
// once for the core keyboard; through the program, which offers no
// XInputExtension yet, once: the word has no key twice in a row, so the
// second of two equal neighbours goes.
std::vector<std::string> fromFirstQ(std::vector<std::string> keys)
{
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto q = std::find(keys.begin(), keys.end(), "2:24");
    keys.erase(keys.begin(), q);
    keys.resize(std::min<size_t>(keys.size(), 12));
    return keys;
}

// cnee chooses its way of recording by the server's vendor: with the
// program's own vendor it enables its context on one connection and waits
// for the recorded data on another, where none ever comes (the start of
// the data does arrive on the connection that enabled it). The fixture
// gives the display's vendor, with which cnee records as it does directly.
TEST_F(TwoScreens, RecordingTypedKeys)
{
    std::vector<std::string> direct = recordedKeys(real(), real(), nullptr);
    std::vector<std::string> through = recordedKeys(real(), proxy, run.get());
    ASSERT_GE(direct.size(), 20u) << (direct.empty() ? "" : direct.back());
    ASSERT_GE(through.size(), 20u) << (through.empty() ? "" : through.back());
    EXPECT_EQ(fromFirstQ(through), fromFirstQ(direct));
    EXPECT_EQ(fromFirstQ(direct).size(), 12u) << "a whole word, press and release";
}

// A reply of the other byte order turned around by its protocol layout:
// 'b' a byte, 's' 16 bits, 'i' 32 bits; 'S' and 'I' 16- and 32-bit values
// from byte 32 to the end.
std::vector<uint8_t> turned(std::vector<uint8_t> reply, const std::string &layout)
{
    size_t at = 0;
    for (char field : layout) {
        size_t size = field == 's' || field == 'S' ? 2 : field == 'i' || field == 'I' ? 4 : 1;
        size_t from = field == 'S' || field == 'I' ? 32 : at;
        size_t to = field == 'S' || field == 'I' ? reply.size() : at + size;
        for (size_t p = from; p + size <= to && p + size <= reply.size(); p += size)
            std::reverse(reply.begin() + (long)p, reply.begin() + (long)(p + size));
        at += size;
    }
    return reply;
}

// The forwarded extensions' queries answer a client of the other byte order
// with the same reply in its order.
TEST_F(TwoScreens, QueriesAnswerEachByteOrderInItsOwn)
{
    std::map<std::string, std::string> listed = queriedExtensions(proxy);
    auto majorOf = [&](const char *name) {
        auto found = listed.find(name);
        if (found == listed.end())
            return 0u;
        return (uint32_t)std::stoul(found->second.substr(strlen("(opcode: ")));
    };
    OrderedRawClient lsb, msb;
    ASSERT_TRUE(lsb.connect(proxy, false)) << run->log();
    ASSERT_TRUE(msb.connect(proxy, true)) << run->log();
    ASSERT_EQ(lsb.setup.root, msb.setup.root);
    uint32_t root = lsb.setup.root;
    struct Query {
        const char *name;
        const char *extension;
        uint8_t minor;
        std::vector<std::pair<uint32_t, int>> fields; // value and size in bytes
        const char *replyLayout;
    } queries[] = {
        {"XineramaQueryVersion", "XINERAMA", 0, {{1, 1}, {1, 1}, {0, 2}}, "bbsiss"},
        {"XineramaGetState", "XINERAMA", 1, {{root, 4}}, "bbsii"},
        {"XineramaGetScreenCount", "XINERAMA", 2, {{root, 4}}, "bbsi"},
        {"XineramaGetScreenSize", "XINERAMA", 3, {{root, 4}, {1, 4}}, "bbsiiiii"},
        {"XineramaIsActive", "XINERAMA", 4, {}, "bbsii"},
        {"XineramaQueryScreens", "XINERAMA", 5, {}, "bbsiiS"},
        {"ScreenSaverQueryVersion", "MIT-SCREEN-SAVER", 0, {{1, 1}, {1, 1}, {0, 2}}, "bbsiss"},
        {"RecordQueryVersion", "RECORD", 0, {{1, 2}, {13, 2}}, "bbsiss"},
        {"GEQueryVersion", "Generic Event Extension", 0, {{1, 2}, {0, 2}}, "bbsiss"},
    };
    for (const Query &q : queries) {
        SCOPED_TRACE(q.name);
        uint32_t major = majorOf(q.extension);
        ASSERT_NE(major, 0u);
        auto build = [&](bool msbFirst) {
            RawRequest request(msbFirst, (uint8_t)major, q.minor);
            for (auto [value, size] : q.fields)
                size == 1 ? request.u8(value) : size == 2 ? request.u16(value) : request.u32(value);
            return request.done();
        };
        std::vector<uint8_t> fromLsb = lsb.ask(build(false));
        std::vector<uint8_t> fromMsb = msb.ask(build(true));
        ASSERT_GE(fromLsb.size(), 32u);
        EXPECT_EQ(fromLsb[0], 1) << "error " << (int)fromLsb[1];
        // Both clients have sent as many requests: equal sequence numbers.
        EXPECT_EQ(turned(fromMsb, q.replyLayout), fromLsb);
    }
}

// ---- In front of the relay, which serves DPMS and FBPM ----

struct ThroughRelay : ::testing::Test {
    void SetUp() override
    {
        xvfb = std::make_unique<Xvfb>();
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        RelayOptions options;
        options.dpms = true;
        options.fbpm = true;
        relay = std::make_unique<XRelay>(xvfb->display(), options);
        ASSERT_TRUE(relay->ok()) << relay->error();
        run =
            std::make_unique<ProxyRun>(relay->display(),
                                       Argv{"screen", "s0", "display", relay->display() + ".0",
                                            "vendorString", "same", "vendorReleaseNumber", "same"});
        ASSERT_TRUE(run->waitFor("dpi")) << run->log();
        proxy = ":" + std::to_string(run->number());
        session = std::make_unique<RawClient>();
        ASSERT_TRUE(session->connect(proxy));
        ASSERT_EQ(session->setup(), 1) << session->reason << run->log();
    }
    void TearDown() override
    {
        session.reset();
        run.reset();
        relay.reset();
        xvfb.reset();
    }
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<XRelay> relay;
    std::unique_ptr<ProxyRun> run;
    std::unique_ptr<RawClient> session;
    std::string proxy;
};

TEST_F(ThroughRelay, PowerLinesAndLevelsAreTheDisplays)
{
    std::map<std::string, std::string> byDisplay = queriedExtensions(relay->display());
    ASSERT_EQ(byDisplay.count("DPMS"), 1u);
    ASSERT_EQ(byDisplay.count("FBPM"), 1u);
    std::map<std::string, std::string> byProgram = queriedExtensions(proxy);
    expectListedAsServed(byProgram, byDisplay);

    RelayPower power = relay->power();
    power.dpmsStandby = 120;
    power.dpmsSuspend = 240;
    power.dpmsOff = 360;
    relay->setPower(power);
    // No XKEYBOARD through the program: Xlib reads the core protocol, as
    // XKB_DISABLE makes it do directly.
    auto xsetQ = [&](const std::string &display) {
        ClientResult q = runOn(display, {"xset", "q"}, {"XKB_DISABLE=1"});
        EXPECT_EQ(q.exitStatus, 0) << q.errors << run->log();
        return q.output;
    };
    std::string direct = xsetQ(relay->display());
    ASSERT_NE(direct.find("Standby: 120    Suspend: 240    Off: 360"), std::string::npos) << direct;
    ASSERT_NE(direct.find("Screen Saver:"), std::string::npos) << direct;
    EXPECT_EQ(xsetQ(proxy), direct);

    ClientResult force = runOn(proxy, {"xset", "dpms", "force", "standby"});
    ASSERT_EQ(force.exitStatus, 0) << force.errors << run->log();
    EXPECT_TRUE(ProxyRun::waitUntil(10000, [&] { return relay->power().dpmsLevel == 1; }))
        << "the relay's level: " << relay->power().dpmsLevel;
    ASSERT_EQ(runOn(proxy, {"xset", "dpms", "300", "400", "500"}).exitStatus, 0);
    power = relay->power();
    EXPECT_EQ(power.dpmsStandby, 300);
    EXPECT_EQ(power.dpmsSuspend, 400);
    EXPECT_EQ(power.dpmsOff, 500);
    direct = xsetQ(relay->display());
    EXPECT_NE(direct.find("Monitor is in Standby"), std::string::npos) << direct;
    EXPECT_EQ(xsetQ(proxy), direct);
}

// ---- Extensions the program does not serve ----

// Requests of minor 0 to every major in turn; the majors whose answer is
// BadRequest.
std::set<uint32_t> refusedMajors(const std::string &display, const std::set<uint32_t> &majors)
{
    std::set<uint32_t> refused;
    RawClient client;
    if (!client.connect(display) || client.setup() != 1)
        return refused;
    std::vector<uint8_t> requests;
    for (uint32_t major : majors)
        // Eight bytes: enough for any version query to be answered.
        requests.insert(requests.end(), {(uint8_t)major, 0, 2, 0, 1, 0, 0, 0});
    client.send(requests);
    for (uint32_t major : majors) {
        std::vector<uint8_t> packet = client.receive(32);
        if (packet.size() != 32)
            break;
        if (packet[0] == 1)
            client.receive(4 * (size_t)(packet[4] | packet[5] << 8 | packet[6] << 16));
        else if (packet[0] == 0 && packet[1] == 1 && packet[10] == major)
            refused.insert(major);
    }
    return refused;
}

std::set<uint32_t> majorsOf(const std::map<std::string, std::string> &listed)
{
    std::set<uint32_t> majors;
    for (const auto &[name, codes] : listed)
        majors.insert((uint32_t)std::stoul(codes.substr(strlen("(opcode: "))));
    return majors;
}

struct Unserved : ProgramFixture {
    void SetUp() override {}
};

// An extension the display was started without, and one the configuration
// disables, are alike: not listed, not known to QueryExtension, and every
// major without a listed extension is BadRequest from the program.
TEST_F(Unserved, AnExtensionTheDisplayLacksOrTheConfigurationDisablesIsNotServed)
{
    struct Case {
        const char *name;
        Argv xvfbArgs;
        Argv configuration;
    } cases[] = {
        {"RECORD", {"-extension", "RECORD"}, {}},
        {"MIT-SCREEN-SAVER", {"-extension", "MIT-SCREEN-SAVER"}, {}},
        {"Generic Event Extension", {"-extension", "Generic Event Extension"}, {}},
        // Xvfb keeps XINERAMA listed whatever -extension says.
        {"XINERAMA", {}, {"extensions", "-XINERAMA"}},
        {"RECORD", {}, {"extensions", "-RECORD"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.configuration.empty() ? " lacking" : " disabled"));
        XvfbOptions options;
        options.extraArgs = c.xvfbArgs;
        start(options, c.configuration);
        std::map<std::string, std::string> byDisplay = queriedExtensions(real());
        std::map<std::string, std::string> byProgram = queriedExtensions(proxy);
        ASSERT_FALSE(byProgram.empty()) << run->log();
        EXPECT_EQ(byDisplay.count(c.name), c.configuration.empty() ? 0u : 1u);
        EXPECT_EQ(byProgram.count(c.name), 0u);
        ClientResult query = runOn(proxy, {"xdpyinfo", "-ext", c.name});
        EXPECT_NE(query.output.find(std::string(c.name) + " extension not supported"),
                  std::string::npos)
            << query.output << query.errors;

        std::set<uint32_t> unlisted;
        for (uint32_t major = 128; major < 256; major++)
            if (!majorsOf(byProgram).count(major))
                unlisted.insert(major);
        EXPECT_EQ(refusedMajors(proxy, unlisted), unlisted);
        if (!c.configuration.empty()) {
            uint32_t major = (uint32_t)std::stoul(byDisplay[c.name].substr(strlen("(opcode: ")));
            EXPECT_EQ(unlisted.count(major), 1u) << "the disabled extension's major";
            EXPECT_TRUE(refusedMajors(real(), {major}).empty()) << "the display serves it";
        }
    }
}

} // namespace
