// e2e/xkb_e2e_test.cpp - XKEYBOARD through the program in front of Xvfb,
// with the configuration enabling it, each stock client compared with the
// same client run directly: the keymap xkbcomp dumps, the names setxkbmap
// prints, a new layout set through the program reaching the display, xset's
// keyboard lines, bells both ways, and the raw answers of the keyboard
// queries to clients of both byte orders; and the extension neither listed
// nor served when the configuration keeps its default.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/wirebytes.h"

#include <X11/XKBlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Argv;

ClientResult runOn(const std::string &display, const Argv &argv)
{
    return runXClient(display, argv, 60000, {"XAUTHORITY=/nonexistent"});
}

struct XkbEnabled : ProgramFixture {
    void SetUp() override
    {
        start(XvfbOptions(), {"extensions", "+XKEYBOARD"});
        char directory[] = "/tmp/ortxkbXXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        folder = directory;
    }
    void TearDown() override
    {
        if (!folder.empty())
            std::system(("rm -rf '" + folder + "'").c_str());
        ProgramFixture::TearDown();
    }
    // The keymap xkbcomp reads from the display, as it writes it.
    std::string dumpedKeymap(const std::string &display, const std::string &name)
    {
        std::string path = folder + "/" + name;
        ClientResult result = runOn(display, {"xkbcomp", display, path});
        EXPECT_EQ(result.exitStatus, 0) << display << ": " << result.errors;
        return fileText(path);
    }
    std::string folder;
};

TEST_F(XkbEnabled, ListedWithTheDisplaysCodes)
{
    std::map<std::string, std::string> byDisplay = queriedExtensions(real());
    std::map<std::string, std::string> byProgram = queriedExtensions(proxy);
    ASSERT_EQ(byDisplay.count("XKEYBOARD"), 1u);
    ASSERT_EQ(byProgram.count("XKEYBOARD"), 1u) << run->log();
    EXPECT_EQ(byProgram["XKEYBOARD"], byDisplay["XKEYBOARD"]);
    EXPECT_TRUE(run->waitFor("Init XKEYBOARD 1.0 (op=")) << run->log();
}

// xkbcomp reads the whole keyboard description: map, compatibility map,
// names, geometry, indicators and controls.
TEST_F(XkbEnabled, KeymapAndNamesAreTheDisplays)
{
    std::string direct = dumpedKeymap(real(), "direct.xkb");
    std::string through = dumpedKeymap(proxy, "through.xkb");
    ASSERT_NE(direct.find("xkb_geometry"), std::string::npos) << direct;
    EXPECT_TRUE(through == direct) << "the dumps differ; through the program:\n"
                                   << through.substr(0, 2000) << run->log();

    ClientResult printedDirect = runOn(real(), {"setxkbmap", "-print"});
    ClientResult printedThrough = runOn(proxy, {"setxkbmap", "-print"});
    ASSERT_EQ(printedDirect.exitStatus, 0) << printedDirect.errors;
    ASSERT_NE(printedDirect.output.find("xkb_keymap"), std::string::npos);
    EXPECT_EQ(printedThrough.exitStatus, 0) << printedThrough.errors;
    EXPECT_EQ(printedThrough.output, printedDirect.output);
}

// A layout set through the program is the display's: its core keyboard
// mapping, read directly, takes the German keys.
TEST_F(XkbEnabled, ANewLayoutReachesTheDisplay)
{
    ClientResult before = runOn(real(), {"xmodmap", "-pk"});
    ASSERT_EQ(before.exitStatus, 0) << before.errors;
    ASSERT_EQ(before.output.find("adiaeresis"), std::string::npos);
    ClientResult set = runOn(proxy, {"setxkbmap", "de"});
    ASSERT_EQ(set.exitStatus, 0) << set.errors << run->log();
    ClientResult after;
    ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
        after = runOn(real(), {"xmodmap", "-pk"});
        return after.output.find("adiaeresis") != std::string::npos;
    })) << after.output;
    ClientResult query = runOn(real(), {"setxkbmap", "-query"});
    EXPECT_TRUE(std::regex_search(query.output, std::regex("layout: +de\\n"))) << query.output;
}

// xset's keyboard lines come from XKEYBOARD's controls and indicators.
TEST_F(XkbEnabled, XsetShowsTheDisplaysKeyboard)
{
    ClientResult direct = runOn(real(), {"xset", "q"});
    ClientResult through = runOn(proxy, {"xset", "q"});
    ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
    ASSERT_NE(direct.output.find("LED mask"), std::string::npos) << direct.output;
    EXPECT_EQ(through.exitStatus, 0) << through.errors;
    EXPECT_EQ(through.output, direct.output);
}

// The core keyboard mapping, read through XKEYBOARD's Xlib, keeps every
// keysym in the display's place, also where a keycode has seven.
TEST_F(XkbEnabled, XmodmapReadsTheDisplaysMapping)
{
    const std::string seven = "keycode  63 = KP_Multiply KP_Multiply KP_Multiply KP_Multiply "
                              "KP_Multiply KP_Multiply XF86ClearGrab\n";
    for (const char *option : {"-pke", "-pk"}) {
        SCOPED_TRACE(option);
        ClientResult direct = runOn(real(), {"xmodmap", option});
        ClientResult through = runOn(proxy, {"xmodmap", option});
        ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
        if (std::string(option) == "-pke") {
            ASSERT_NE(direct.output.find(seven), std::string::npos) << direct.output;
        }
        EXPECT_EQ(through.exitStatus, 0) << through.errors;
        EXPECT_EQ(through.output, direct.output);
    }
}

// An XKB bell watcher: its connection, event code and whether it saw a
// BellNotify within the time.
struct BellWatcher {
    Display *display = nullptr;
    int xkbEvent = 0;
    explicit BellWatcher(const std::string &name)
    {
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        display = XkbOpenDisplay(name.c_str(), &xkbEvent, &error, &major, &minor, &opcode);
        if (display) {
            XkbSelectEvents(display, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
            XSync(display, False);
        }
    }
    ~BellWatcher()
    {
        if (display)
            XCloseDisplay(display);
    }
    bool rang(int ms)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == xkbEvent && ((XkbAnyEvent *)&event)->xkb_type == XkbBellNotify)
                    return true;
            }
            usleep(20000);
        }
        return false;
    }
};

// xkbbell through the program rings on the display, and a watcher through
// the program hears a bell rung on the display directly.
TEST_F(XkbEnabled, BellsReachTheDisplayAndItsEventsTheClients)
{
    // A bell may name the root window as the program's clients know it.
    ClientResult root = runOn(proxy, {"xwininfo", "-root"});
    std::smatch id;
    ASSERT_TRUE(std::regex_search(root.output, id, std::regex("Window id: (0x[0-9a-f]+)")))
        << root.output;
    for (const Argv &window : {Argv{}, Argv{"-w", id[1]}}) {
        SCOPED_TRACE(window.empty() ? "no window" : "the root");
        BellWatcher onDisplay(real());
        ASSERT_NE(onDisplay.display, nullptr);
        Argv argv = {"xkbbell", "-display", proxy};
        argv.insert(argv.end(), window.begin(), window.end());
        argv.push_back("through");
        ClientResult bell = runOn(proxy, argv);
        ASSERT_EQ(bell.exitStatus, 0) << bell.errors << run->log();
        EXPECT_EQ(bell.errors, "");
        EXPECT_TRUE(onDisplay.rang(60000));
    }
    BellWatcher throughProgram(proxy);
    ASSERT_NE(throughProgram.display, nullptr) << run->log();
    ClientResult bell = runOn(real(), {"xkbbell", "-display", real(), "direct"});
    ASSERT_EQ(bell.exitStatus, 0) << bell.errors;
    EXPECT_TRUE(throughProgram.rang(60000)) << run->log();
}

// ---- Raw clients of both byte orders ----

// A field of an answer: offset and width in bytes.
struct Field {
    size_t at, width;
};

// Where Xvfb's answer to a client of the other byte order is not its answer
// to its own order converted: nKTLevels of GetNames (bytes 26-27) and the
// modifiers of every entry of GetMap's virtual modifier map, the last
// section (its key count at byte 36, 4 bytes an entry), stay in Xvfb's
// order. The program's answer there is the protocol's conversion of the
// answer to its own order.
std::vector<Field> displayQuirks(uint8_t minor, const std::vector<uint8_t> &lsbReply)
{
    switch (minor) {
    case 17: return {{26, 2}};
    case 8: {
        std::vector<Field> fields;
        uint16_t present = (uint16_t)le16(&lsbReply[12]);
        if (!(present & 0x80))
            return fields;
        size_t keys = lsbReply[36];
        for (size_t at = lsbReply.size() - 4 * keys; at < lsbReply.size(); at += 4)
            fields.push_back({at + 2, 2});
        return fields;
    }
    default: return {};
    }
}

// The whole keyboard map, every name and the other keyboard queries, as
// clients of both byte orders get them: through the program the same bytes
// as from Xvfb itself, and in the other order the same answer converted,
// field by field.
TEST_F(XkbEnabled, QueriesAnswerEachByteOrderAlike)
{
    std::map<std::string, std::string> listed = queriedExtensions(proxy);
    ASSERT_EQ(listed.count("XKEYBOARD"), 1u) << run->log();
    uint8_t major = (uint8_t)std::stoul(listed["XKEYBOARD"].substr(strlen("(opcode: ")));
    // Each question, built in a client's order.
    struct Question {
        const char *name;
        uint8_t minor;
        std::function<void(RawRequest &)> fields;
    } asked[] = {
        {"use extension", 0, [](RawRequest &r) { r.u16(1).u16(0); }},
        // Every part of the map (full = 0xFF) for every key.
        {"get map", 8,
         [](RawRequest &r) {
             r.u16(0x100)
                 .u16(0xFF)
                 .u16(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u16(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u8(0)
                 .u16(0);
         }},
        {"get names", 17, [](RawRequest &r) { r.u16(0x100).u16(0).u32(0x3FFF); }},
        {"get controls", 6, [](RawRequest &r) { r.u16(0x100).u16(0); }},
        // Every group and every interpretation.
        {"get compat map", 10, [](RawRequest &r) { r.u16(0x100).u8(0xFF).u8(1).u16(0).u16(0); }},
        {"get indicator map", 13, [](RawRequest &r) { r.u16(0x100).u16(0).u32(0xFFFFFFFF); }},
        // The keyboard's own geometry (name None).
        {"get geometry", 19, [](RawRequest &r) { r.u16(0x100).u16(0).u32(0); }},
        // Every LED feedback's names, maps and state, with the device's name.
        {"get device info", 24,
         [](RawRequest &r) {
             r.u16(0x100).u16(0x1C).u8(0).u8(0).u8(0).u8(0).u16(0x500).u16(0x600);
         }},
        // Six patterns "*", at most 1000 names; Xvfb lists none, so only
        // the counts are converted.
        {"list components", 22,
         [](RawRequest &r) {
             r.u16(0x100).u16(1000);
             for (int i = 0; i < 6; i++)
                 r.u8(1).u8('*');
         }},
    };
    constexpr size_t count = sizeof asked / sizeof asked[0];
    auto answers = [&](const std::string &display, bool msb) {
        std::vector<std::vector<uint8_t>> got;
        OrderedRawClient client;
        if (!client.connect(display, msb))
            return got;
        for (const Question &q : asked) {
            RawRequest request(msb, major, q.minor);
            q.fields(request);
            got.push_back(client.ask(request.done()));
        }
        return got;
    };
    std::vector<std::vector<uint8_t>> lsbDirect = answers(real(), false);
    std::vector<std::vector<uint8_t>> msbDirect = answers(real(), true);
    std::vector<std::vector<uint8_t>> lsbThrough = answers(proxy, false);
    std::vector<std::vector<uint8_t>> msbThrough = answers(proxy, true);
    ASSERT_EQ(lsbDirect.size(), count);
    ASSERT_EQ(msbDirect.size(), count);
    ASSERT_EQ(lsbThrough.size(), count) << run->log();
    ASSERT_EQ(msbThrough.size(), count) << run->log();
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(asked[i].name);
        ASSERT_GE(lsbDirect[i].size(), 32u);
        ASSERT_EQ(lsbDirect[i][0], 1) << "a reply, not error " << (int)lsbDirect[i][1];
        EXPECT_EQ(lsbThrough[i], lsbDirect[i]);
        ASSERT_EQ(msbThrough[i].size(), msbDirect[i].size());
        std::vector<uint8_t> expected = msbDirect[i];
        for (Field field : displayQuirks(asked[i].minor, lsbDirect[i]))
            for (size_t b = 0; b < field.width; b++)
                expected[field.at + b] = lsbDirect[i][field.at + field.width - 1 - b];
        EXPECT_NE(expected, lsbDirect[i]) << "the orders differ";
        EXPECT_TRUE(msbThrough[i] == expected);
        for (size_t at = 0; at < expected.size(); at++)
            if (msbThrough[i][at] != expected[at]) {
                ADD_FAILURE() << "first difference at byte " << at;
                break;
            }
    }
    EXPECT_GT(lsbDirect[1].size(), 1000u) << "a whole map";
}

// ---- The default configuration ----

struct XkbDefault : ProgramFixture {};

TEST_F(XkbDefault, DisabledUnlessTheConfigurationEnablesIt)
{
    ASSERT_EQ(queriedExtensions(real()).count("XKEYBOARD"), 1u);
    std::map<std::string, std::string> byProgram = queriedExtensions(proxy);
    ASSERT_FALSE(byProgram.empty()) << run->log();
    EXPECT_EQ(byProgram.count("XKEYBOARD"), 0u);
    EXPECT_TRUE(run->waitFor("Extension XKEYBOARD disabled")) << run->log();
    ClientResult dump = runOn(proxy, {"xkbcomp", proxy, "/dev/null"});
    EXPECT_NE(dump.exitStatus, 0) << dump.output;
}

} // namespace
