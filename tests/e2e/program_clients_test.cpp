// e2e/program_clients_test.cpp - stock X clients served by the program on
// its own, in front of an Xvfb, against the same clients run directly on
// that Xvfb: their text output, the pictures of their windows, the events
// that input from xdotool gives them, and the replies to the query requests
// of clients of both byte orders. Each difference allowed is normalised
// here, with the reason that makes it intended.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::string> Argv;

// A stock client on a display, within 20 s.
ClientResult runOn(const std::string &display, const Argv &argv, const Argv &env = {})
{
    Argv all = {"XAUTHORITY=/nonexistent"};
    all.insert(all.end(), env.begin(), env.end());
    return runXClient(display, argv, 20000, all);
}

// xdotool always on the Xvfb: its library needs XKEYBOARD, which the
// program serves only where the configuration enables it.
void xdotool(const std::string &real, const Argv &arguments)
{
    Argv argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    runOn(real, argv);
}

// Whether a window of the name shows on the Xvfb within the time-out.
bool shows(const std::string &real, const std::string &name)
{
    return !runOn(real,
                  {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + name + "$"})
                .output.empty();
}

// The program with the display's own vendor, so that xdpyinfo's vendor
// lines compare too.
struct ProgramClients : ProgramFixture {
    void SetUp() override { start({}, {"vendorString", "same", "vendorReleaseNumber", "same"}); }
};

std::string replaced(const std::string &text, const char *pattern, const char *with)
{
    return std::regex_replace(text, std::regex(pattern), with);
}

// ---- Text clients ----

// The extensions the program serves, when the display has them.
const std::set<std::string> servedExtensions = {
    "BIG-REQUESTS", "DOUBLE-BUFFER",    "DPMS",   "FBPM",    "Generic Event Extension",
    "HPExtension",  "MIT-SCREEN-SAVER", "RECORD", "RENDER",  "SCREEN-SAVER",
    "SHAPE",        "SUN_ALLPLANES",    "SYNC",   "XC-MISC", "XINERAMA",
    "XpExtension",  "XVideo",
};

// xdpyinfo's list of extensions with only the served ones, counted anew:
// the program lists no extension it has no block for.
std::string servedOnly(const std::string &text)
{
    std::smatch m;
    std::regex list(R"(number of extensions:\s+\d+\n((    [^\n]+\n)*))");
    if (!std::regex_search(text, m, list))
        return text;
    std::istringstream lines(m[1].str());
    std::string kept;
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        if (servedExtensions.count(line.substr(4))) {
            kept += line + "\n";
            count++;
        }
    return m.prefix().str() + "number of extensions: " + std::to_string(count) + "\n" + kept +
           m.suffix().str();
}

std::string xdpyinfoAlike(const std::string &text, bool)
{
    // Each run has its own display name.
    std::string t = replaced(text, R"(name of display:\s+\S+)", "name of display: D");
    return servedOnly(t);
}

TEST_F(ProgramClients, TextOfStockClientsEqualsTheirTextDirectly)
{
    // Windows of a client of the program and of one of the display, for
    // the tree and the properties to show.
    BackgroundClient through(proxy, {"xlogo", "-title", "through", "-geometry", "90x90+10+10"},
                             {"XAUTHORITY=/nonexistent"});
    BackgroundClient beside(real(), {"xlogo", "-title", "beside", "-geometry", "90x90+200+10"},
                            {"XAUTHORITY=/nonexistent"});
    ASSERT_TRUE(shows(real(), "through") && shows(real(), "beside"));
    struct Case {
        Argv argv;
        Argv directEnv;
        std::string (*alike)(const std::string &, bool isDirect);
    } cases[] = {
        {{"xdpyinfo"}, {}, xdpyinfoAlike},
        {{"xwininfo", "-root", "-tree"}, {}, nullptr},
        {{"xprop", "-root"}, {}, nullptr},
        {{"xprop", "-name", "through"}, {}, nullptr},
        {{"xlsfonts"}, {}, nullptr},
        {{"xlsatoms"}, {}, nullptr},
        // No XKEYBOARD is offered yet: Xlib then reads the core protocol, as
        // XKB_DISABLE makes it do directly (no XKB indicator lines).
        {{"xset", "q"}, {"XKB_DISABLE=1"}, nullptr},
        // Keycodes with seven keysyms among them (63, the F keys).
        {{"xmodmap", "-pk"}, {}, nullptr},
        {{"xmodmap", "-pke"}, {}, nullptr},
        {{"xmodmap", "-pm"}, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + (c.argv.size() > 1 ? c.argv[1] : ""));
        ClientResult byDisplay = runOn(real(), c.argv, c.directEnv);
        ClientResult byProgram = runOn(proxy, c.argv);
        ASSERT_EQ(byDisplay.exitStatus, 0) << byDisplay.errors;
        ASSERT_EQ(byProgram.exitStatus, 0) << byProgram.errors << run->log();
        EXPECT_EQ(byProgram.errors, byDisplay.errors);
        ASSERT_GT(byDisplay.output.size(), 20u);
        std::string expected = c.alike ? c.alike(byDisplay.output, true) : byDisplay.output;
        std::string got = c.alike ? c.alike(byProgram.output, false) : byProgram.output;
        EXPECT_EQ(got, expected);
    }
}

// ---- Window pictures ----

// The client of argv (given -name pc -title pc) in its window, with input
// given once the window shows; its picture read on the display the client
// runs on (for the program: GetImage, the tree walk and QueryColors of xwd
// answered through it), taken when two readings in a row are alike.
std::string pictureOf(const std::string &real, const std::string &display, const Argv &argv,
                      const std::vector<Argv> &input)
{
    xdotool(real, {"mousemove", "600", "600"});
    Argv named = {argv[0], "-name", "pc", "-title", "pc"};
    named.insert(named.end(), argv.begin() + 1, argv.end());
    BackgroundClient client(display, named, {"XAUTHORITY=/nonexistent"});
    if (!shows(real, "pc"))
        return "no window";
    for (const Argv &step : input)
        xdotool(real, step);
    std::string picture, previous;
    for (int reading = 0; reading < 20 && (picture.empty() || picture != previous); reading++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        previous = picture;
        picture = runOn(display, {"xwd", "-name", "pc", "-silent"}).output;
    }
    client.kill();
    // The next client must not find this one's window.
    ProxyRun::waitUntil(5000, [&] {
        return runOn(real, {"xwininfo", "-name", "pc"}).exitStatus != 0;
    });
    return picture;
}

TEST_F(ProgramClients, WindowsOfStockClientsLookAsDirectly)
{
    struct Case {
        Argv argv;
        std::vector<Argv> input;
        bool clock;
    } cases[] = {
        {{"xlogo", "-geometry", "200x200+50+50"}, {}, false},
        // Directly, xeyes follows the pointer through XInputExtension's raw
        // motion, which on Xvfb only relative XTEST motion gives; through
        // the program (XInput 1.5, no raw motion) it asks where the pointer is.
        {{"xeyes", "+shape", "+render", "+present", "-geometry", "200x200+50+50"},
         {{"mousemove", "400", "300", "mousemove_relative", "1", "0", "mousemove_relative", "--",
           "-1", "0"}},
         false},
        {{"xclock", "-norender", "-update", "60", "-geometry", "200x200+50+50"}, {}, true},
        {{"xterm", "-geometry", "40x10+50+50", "-e", "cat"},
         {{"mousemove", "100", "80"},
          {"type", "--delay", "20", "Hello, proxy!"},
          {"key", "Return"},
          {"type", "--delay", "20", "x <y> & z"}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        auto [byDisplay, byProgram] =
            picturesDirectAndThrough(real(), proxy, c.clock, [&](const std::string &display) {
                return pictureOf(real(), display, c.argv, c.input);
            });
        ASSERT_GT(byDisplay.size(), 100000u) << byDisplay.substr(0, 100);
        ASSERT_EQ(byProgram.size(), byDisplay.size()) << byProgram.substr(0, 100) << run->log();
        size_t differing = 0;
        for (size_t i = 0; i < byDisplay.size(); i++)
            differing += byDisplay[i] != byProgram[i];
        EXPECT_EQ(differing, 0u) << "bytes of the xwd file";
    }
}

// ---- Events ----

// xev's report of input from xdotool, with what differs by nature made
// alike.
std::string eventsOf(const std::string &real, const std::string &display)
{
    char path[] = "/tmp/ortxevXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "no file";
    close(fd);
    xdotool(real, {"mousemove", "600", "600"});
    BackgroundClient xev(display,
                         {"sh", "-c",
                          std::string("exec stdbuf -oL xev -name pc -geometry 200x200+50+50 > ") +
                              path},
                         {"XAUTHORITY=/nonexistent"});
    shows(real, "pc");
    for (const Argv &step :
         std::vector<Argv>{{"mousemove", "100", "100"},
                           {"mousemove", "120", "130"},
                           {"type", "--delay", "20", "aB1"},
                           {"click", "1", "click", "3"},
                           {"keydown", "Shift_L", "key", "Tab", "keyup", "Shift_L"},
                           {"mousemove", "700", "100"}})
        xdotool(real, step);
    std::string text;
    ProxyRun::waitUntil(60000, [&] {
        text = fileText(path);
        // The event of the last move, to its last line ("focus YES, state 0").
        size_t last = text.find("root:(700,100)");
        size_t state = last == std::string::npos ? last : text.find(", state ", last);
        return state != std::string::npos && text.find('\n', state) != std::string::npos;
    });
    xev.kill();
    unlink(path);
    // Serial numbers count each connection's own requests; times pass.
    text = replaced(text, R"(serial \d+)", "serial S");
    text = replaced(text, R"(time \d+)", "time T");
    // The event carries the keys from keycode 8 on: Xlib leaves the first
    // byte of the vector as it was.
    text = replaced(text, R"(keys:\s+\d+ )", "keys: K ");
    // Ids of another client range: each becomes the order it came in.
    std::map<std::string, std::string> ids;
    std::regex named(R"((window|parent|subw|event|root|is) (0x[0-9a-f]+))");
    std::string mapped;
    std::string::const_iterator from = text.begin();
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
        std::string value = (*it)[2];
        ids.emplace(value, "id" + std::to_string(ids.size()));
        mapped.append(from, (*it)[2].first);
        mapped += ids[value];
        from = (*it)[2].second;
    }
    mapped.append(from, text.cend());
    return mapped;
}

TEST_F(ProgramClients, XevGetsTheEventsOfInputAsDirectly)
{
    std::string byDisplay = eventsOf(real(), real());
    std::string byProgram = eventsOf(real(), proxy);
    for (const char *kind : {"KeyPress", "ButtonPress", "MotionNotify", "EnterNotify",
                             "keycode 56 (keysym 0x42, B)", "state 0x1", "button 3"})
        ASSERT_NE(byDisplay.find(kind), std::string::npos) << kind << "\n" << byDisplay;
    EXPECT_EQ(byProgram, byDisplay);
}

// ---- Replies in both byte orders ----

// A raw client of either byte order and the root of its first screen.
struct OrderedClient {
    RawClient raw;
    bool msb = false;
    uint32_t root = 0;
    uint16_t sequence = 0;

    bool connect(const std::string &display, bool msbFirst)
    {
        msb = msbFirst;
        RawSetup setup;
        if (!raw.connect(display) || !rawSetup(raw.fd, msb, &setup))
            return false;
        root = setup.root;
        return true;
    }
    // The reply (or error) to a request of the major and data byte with the
    // fields {value, size in bytes}; the length is filled in.
    Bytes ask(uint8_t major, uint8_t data, const std::vector<std::pair<uint32_t, int>> &fields,
              const std::string &text = "")
    {
        Bytes body;
        for (auto [value, size] : fields) {
            if (size == 4)
                wireAppend32(body, value, msb);
            else if (size == 2)
                wireAppend16(body, value, msb);
            else
                body.push_back((uint8_t)value);
        }
        body.insert(body.end(), text.begin(), text.end());
        body.resize((body.size() + 3) & ~(size_t)3, 0);
        Bytes request = {major, data};
        wireAppend16(request, (uint32_t)(4 + body.size()) / 4, msb);
        request.insert(request.end(), body.begin(), body.end());
        sequence++;
        if (!raw.send(request))
            return {};
        Bytes reply = raw.receive(32);
        if (reply.size() == 32 && reply[0] == 1) {
            Bytes rest = raw.receive(4 * (size_t)wireGet32(&reply[4], msb));
            reply.insert(reply.end(), rest.begin(), rest.end());
        }
        return reply;
    }
};

// The MSB-first reply in LSB-first order: the fixed part by its fields
// ('b' byte, 's' 16 bits, 'i' 32 bits), then the list from byte 32: 'L'
// of 32-bit values, 'H' of hosts (16-bit length), nothing for bytes.
Bytes swapped(Bytes reply, const std::string &layout)
{
    size_t at = 0;
    auto swap = [&](size_t where, size_t size) {
        if (where + size <= reply.size())
            std::reverse(reply.begin() + where, reply.begin() + where + size);
    };
    for (char field : layout) {
        if (field == 'L')
            for (size_t word = 32; word + 4 <= reply.size(); word += 4)
                swap(word, 4);
        for (size_t host = 32; field == 'H' && host + 4 <= reply.size();) {
            swap(host + 2, 2);
            host += 4 + (le16(&reply[host + 2]) + 3) / 4 * 4;
        }
        size_t size = field == 's' ? 2 : field == 'i' ? 4 : field == 'b' ? 1 : 0;
        swap(at, size);
        at += size;
    }
    return reply;
}

TEST_F(ProgramClients, QueryRepliesToAnMsbClientAreTheSwappedRepliesOfAnLsbClient)
{
    OrderedClient lsb, msb, byDisplay;
    ASSERT_TRUE(lsb.connect(proxy, false)) << run->log();
    ASSERT_TRUE(msb.connect(proxy, true)) << run->log();
    ASSERT_TRUE(byDisplay.connect(real(), false));
    // A host of the program's own list, so that the list has an entry.
    ASSERT_EQ(runOn(proxy, {"xhost", "+inet:10.1.2.3"}).exitStatus, 0);
    ASSERT_EQ(lsb.root, byDisplay.root);

    struct Query {
        const char *name;
        uint8_t major, data;
        std::vector<std::pair<uint32_t, int>> fields;
        std::string text;
        const char *layout;
        bool passedOn; // the display's own reply
    } queries[] = {
        {"QueryBestSize",
         X_QueryBestSize,
         0,
         {{lsb.root, 4}, {33, 2}, {17, 2}},
         "",
         "bbsiss",
         true},
        {"QueryExtension",
         X_QueryExtension,
         0,
         {{12, 2}, {0, 2}},
         "BIG-REQUESTS",
         "bbsibbbb",
         false},
        {"ListExtensions", X_ListExtensions, 0, {}, "", "bbsi", false},
        {"GetKeyboardMapping",
         X_GetKeyboardMapping,
         0,
         {{8, 1}, {248, 1}, {0, 2}},
         "",
         "bbsiL",
         false},
        {"GetKeyboardControl", X_GetKeyboardControl, 0, {}, "", "bbsiibbss", true},
        {"GetPointerControl", X_GetPointerControl, 0, {}, "", "bbsisss", true},
        {"GetScreenSaver", X_GetScreenSaver, 0, {}, "", "bbsissbb", true},
        {"ListHosts", X_ListHosts, 0, {}, "", "bbsisH", false},
        {"GetPointerMapping", X_GetPointerMapping, 0, {}, "", "bbsi", true},
        {"GetModifierMapping", X_GetModifierMapping, 0, {}, "", "bbsi", true},
    };
    for (const Query &q : queries) {
        SCOPED_TRACE(q.name);
        Bytes fromLsb = lsb.ask(q.major, q.data, q.fields, q.text);
        Bytes fromMsb = msb.ask(q.major, q.data, q.fields, q.text);
        ASSERT_GE(fromLsb.size(), 32u) << run->log();
        EXPECT_EQ(fromLsb[0], 1) << "a reply, not error " << (int)fromLsb[1];
        EXPECT_EQ(wireGet16(&fromLsb[2], lsb.msb), lsb.sequence);
        EXPECT_EQ(swapped(fromMsb, q.layout), fromLsb);
        if (q.passedOn) {
            Bytes direct = byDisplay.ask(q.major, q.data, q.fields, q.text);
            direct[2] = fromLsb[2];
            direct[3] = fromLsb[3];
            EXPECT_EQ(fromLsb, direct);
        }
        if (q.major == 110) {
            EXPECT_GE(wireGet16(&fromLsb[8], lsb.msb), 1u) << "hosts listed";
        }
    }
}

} // namespace
