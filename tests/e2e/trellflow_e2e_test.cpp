// e2e/trellflow_e2e_test.cpp - a Recording in step with the program: a tool
// that stops reading holds the client it records, not the others nor its
// own connection, and the program's memory stays near the limit; the client
// goes on once the tool drains or leaves. Keep-alive entries come about
// four a second, log lines reach the stream, the stop hotkey pressed on the
// real display ends the Recording (a hotkey another client holds refuses the
// start), and the indicator shows while recording.
#include <gtest/gtest.h>

#include "Xext/trell/recordstream.h"
#include "e2e/rawclient.h"
#include "e2e/recordingprogram.h"
#include "support/wirebytes.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

constexpr uint32_t stateTypes = 0x10;
constexpr uint32_t futureClients = 2;
constexpr uint32_t flagKeepAlive = 0x1000;
constexpr uint32_t flagIndicator = 0x40000;
constexpr uint32_t flagLogLines = 0x20000000;
constexpr uint8_t metaKeepAlive = 17;
constexpr uint8_t metaText = 18;
constexpr uint16_t textLogLine = 6;
constexpr uint32_t atomWmName = 39, atomWmIconName = 37, atomString = 31;

template <typename Condition> bool waitFor(int ms, Condition condition)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Resident kilobytes of the process.
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

Bytes changeProperty(bool msb, uint32_t window, uint32_t property, const std::string &value)
{
    RawRequest r(msb, X_ChangeProperty, 0);
    r.u32(window).u32(property).u32(atomString).u8(8).u8(0).u16(0).u32((uint32_t)value.size());
    r.raw((const uint8_t *)value.data(), value.size());
    return r.done();
}

// The root's property as the client reads it through the program.
std::string rootProperty(OrderedRawClient &c, uint32_t property)
{
    RawRequest r(c.msb, X_GetProperty, 0);
    r.u32(c.setup.root).u32(property).u32(0).u32(0).u32(1 << 20);
    Bytes reply = c.ask(r.done());
    if (reply.size() < 32 || reply[0] != 1)
        return "";
    return std::string(reply.begin() + 32, reply.begin() + 32 + wireGet32(reply, 16, c.msb));
}

uint32_t countEntries(const RecordStream &stream, uint8_t major, uint8_t data)
{
    uint32_t n = 0;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries)
            n += entry.opcode == major && entry.data == data;
    return n;
}

struct TrellFlowE2e : RecordingProgram {
    void SetUp() override {}
    void startProgram(const std::vector<std::string> &configuration)
    {
        startRecording({}, configuration);
    }
    RecordStream read(TrellTool &t)
    {
        std::string fault;
        RecordStream stream = decodeToolStream(t, &fault);
        EXPECT_EQ(fault, "");
        return stream;
    }
};

// ---- Flow control ----

// The thread that floods a recorded client's connection; one still held
// when the test ends fails its write then, and the test program goes on.
struct Sender {
    int fd;
    std::thread thread;
    template <typename Work> Sender(int connection, Work work) : fd(connection), thread(work) {}
    ~Sender()
    {
        sighandler_t savedPipe = signal(SIGPIPE, SIG_IGN);
        shutdown(fd, SHUT_RDWR);
        thread.join();
        signal(SIGPIPE, savedPipe);
    }
};

// What ends the stall: the tool reads again, or it leaves.
enum class Release { drain, disconnect };

class TrellFlowControl : public TrellFlowE2e, public ::testing::WithParamInterface<Release> {};

INSTANTIATE_TEST_SUITE_P(Release, TrellFlowControl,
                         ::testing::Values(Release::drain, Release::disconnect),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             return info.param == Release::drain ? "ToolDrains" : "ToolLeaves";
                         });

TEST_P(TrellFlowControl, AToolThatStopsReadingHoldsOnlyTheClientItRecords)
{
    startProgram({"set", "recordBufferFullSize", "1MiB", "logTypes", "verbose"});
    OrderedRawClient unrecorded;
    ASSERT_TRUE(unrecorded.connect(proxy, false));
    // The tool: a raw connection that reads nothing until the test says so.
    OrderedRawClient tool;
    ASSERT_TRUE(tool.connect(proxy, false));
    uint8_t major = tool.extension("QUORVANTIC TRELL").first;
    ASSERT_NE(major, 0);
    TrellStart start;
    start.selections = {{futureClients, 0, stateTypes}};
    ASSERT_TRUE(tool.raw.send(trellStartRequest(false, major, start)));
    ASSERT_TRUE(run->waitFor(" started (0x")) << run->log();

    OrderedRawClient recorded;
    ASSERT_TRUE(recorded.connect(proxy, false));
    ASSERT_EQ(rootProperty(recorded, atomWmIconName), "") << "taken, and recorded";
    long before = residentKb(run->pid());
    ASSERT_GT(before, 0);

    // 60 MB of property changes: far more than the sockets on the way hold.
    constexpr int changes = 1000;
    const Bytes change =
        changeProperty(false, recorded.setup.root, atomWmName, std::string(60000, 'r'));
    std::atomic<int> sent{0};
    Sender sender(recorded.raw.fd, [&] {
        for (int i = 0; i < changes && recorded.raw.send(change); i++)
            sent++;
    });
    ASSERT_TRUE(run->waitFor("Record buffer full (> ", 120000)) << run->log();

    // The others go on: a client that is not recorded, and the tool's own
    // requests (which the program reads, though their answers queue).
    ASSERT_TRUE(tool.raw.send(changeProperty(false, tool.setup.root, atomWmIconName, "tool")));
    EXPECT_TRUE(waitFor(60000, [&] { return rootProperty(unrecorded, atomWmIconName) == "tool"; }));
    // Held for good: the sender stops short of the end, where it would
    // soon arrive if the program went on reading it.
    int last = -1;
    auto still = Clock::now();
    ASSERT_TRUE(waitFor(120000, [&] {
        int now = sent.load();
        if (now != last) {
            last = now;
            still = Clock::now();
        }
        return now == changes || Clock::now() - still > std::chrono::seconds(2);
    }));
    EXPECT_LT(sent.load(), changes) << "the recorded client was held";
    long held = residentKb(run->pid());
    EXPECT_LT(held - before, 1024 + 6 * 1024)
        << "within a few MB of the limit: " << before << " kB, then " << held << " kB";
    int sentWhileHeld = sent.load();

    std::atomic<bool> reading{true};
    std::thread reader;
    if (GetParam() == Release::drain) {
        reader = std::thread([&] {
            uint8_t buffer[65536];
            while (reading) {
                pollfd entry = {tool.raw.fd, POLLIN, 0};
                if (poll(&entry, 1, 100) == 1 && ::read(tool.raw.fd, buffer, sizeof buffer) <= 0)
                    break;
            }
        });
    } else {
        tool.raw.close();
    }
    EXPECT_TRUE(waitFor(120000, [&] { return sent.load() == changes; }))
        << sent.load() << " of " << changes << " sent, " << sentWhileHeld << " while held";
    reading = false;
    if (reader.joinable())
        reader.join();
    if (sent.load() != changes)
        return;
    EXPECT_TRUE(rootProperty(recorded, atomWmName) == std::string(60000, 'r'))
        << "the last change arrived whole";
    if (GetParam() == Release::drain) {
        EXPECT_TRUE(run->waitFor("Record buffer ok (< ")) << run->log();
    }
}

// ---- Tools that do not read ----

constexpr uint32_t drawingTypes = 0x4;

// A tool that starts a Recording of the future clients' drawing, then reads
// nothing: the stream piles up in its socket, then in the program.
std::unique_ptr<OrderedRawClient> deafTool(const std::string &display, uint32_t flags)
{
    auto tool = std::make_unique<OrderedRawClient>();
    if (!tool->connect(display, false))
        return nullptr;
    uint8_t major = tool->extension("QUORVANTIC TRELL").first;
    TrellStart start;
    start.flags = flags;
    start.selections = {{futureClients, 0, drawingTypes}};
    if (major == 0 || !tool->raw.send(trellStartRequest(false, major, start)))
        return nullptr;
    return tool;
}

// A client that draws images of 32-bit pixels onto the root, in
// BIG-REQUESTS form when asked to.
struct ImageClient {
    OrderedRawClient c;
    uint32_t gc = 0;
    bool big = false;
    bool connect(const std::string &display, bool bigRequests)
    {
        if (!c.connect(display, false) || c.setup.rootDepth != 24)
            return false;
        gc = c.setup.base + 1;
        if (!c.raw.send(RawRequest(false, X_CreateGC).u32(gc).u32(c.setup.root).u32(0).done()))
            return false;
        if (!bigRequests)
            return true;
        uint8_t major = c.extension("BIG-REQUESTS").first;
        Bytes reply = major ? c.ask(RawRequest(false, major, 0).done()) : Bytes();
        big = reply.size() == 32 && reply[0] == 1;
        return big;
    }
    Bytes image(uint16_t width, uint16_t height) const
    {
        RawRequest r(false, X_PutImage, 2); // ZPixmap
        if (big)
            r.u32(0);
        r.u32(c.setup.root).u32(gc).u16(width).u16(height).u16(0).u16(0).u8(0).u8(24).u16(0);
        r.raw(Bytes(4u * width * height, 0x3c));
        Bytes bytes = r.done();
        if (big) {
            uint32_t words = (uint32_t)bytes.size() / 4;
            bytes[2] = bytes[3] = 0;
            for (int i = 0; i < 4; i++)
                bytes[4 + i] = (uint8_t)(words >> (8 * i));
        }
        return bytes;
    }
};

// Milliseconds until a client that is not recorded has its round trip.
long roundTripMs(OrderedRawClient &client)
{
    auto begun = Clock::now();
    Bytes reply = client.ask(RawRequest(false, X_GetInputFocus).done());
    if (reply.size() != 32 || reply[0] != 1)
        return -1;
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun)
        .count();
}

// A keep-alive tool that never reads while the client it records draws:
// with its socket past a quarter full (no longer writable, nothing queued
// in the program) and with more than the socket holds. The others are
// served in seconds all the while, not when the tool reads.
TEST_F(TrellFlowE2e, AKeepAliveToolThatNeverReadsFreezesNobody)
{
    startProgram({});
    constexpr long boundMs = 15000;
    for (int images : {12, 48}) {
        SCOPED_TRACE(testing::Message() << images << " images of 256 KB");
        OrderedRawClient bystander;
        ASSERT_TRUE(bystander.connect(proxy, false));
        size_t started = run->count(" started (0x");
        std::unique_ptr<OrderedRawClient> tool = deafTool(proxy, flagKeepAlive);
        ASSERT_TRUE(tool) << run->log();
        ASSERT_TRUE(waitFor(20000, [&] { return run->count(" started (0x") > started; }))
            << run->log();
        ImageClient drawer;
        ASSERT_TRUE(drawer.connect(proxy, false));
        const Bytes image = drawer.image(256, 255);
        for (int i = 0; i < images; i++)
            ASSERT_TRUE(drawer.c.raw.send(image));
        // Its round trip comes after its images went into the stream.
        ASSERT_EQ(drawer.c.ask(RawRequest(false, X_GetInputFocus).done()).size(), 32u)
            << run->log();
        // The keep-alive comes every 250 ms: the others are asked for
        // answers over a few of its turns.
        auto until = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < until) {
            long ms = roundTripMs(bystander);
            ASSERT_GE(ms, 0) << "no answer" << run->log();
            EXPECT_LT(ms, boundMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        auto begun = Clock::now();
        OrderedRawClient newcomer;
        ASSERT_TRUE(newcomer.connect(proxy, false)) << "no setup reply";
        EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(boundMs));
        long ms = roundTripMs(bystander);
        EXPECT_GE(ms, 0);
        EXPECT_LT(ms, boundMs);
    }
}

// With recordBufferFullSize=20M and 1 MB images, one tool that never reads
// and four together hold the client they record before the program grows
// by more than the limit and a few images; once the tools are gone the
// client goes on and the memory is given back.
TEST_F(TrellFlowE2e, ToolsThatNeverReadPinNoMoreThanTheLimitTogether)
{
    startProgram({"set", "recordBufferFullSize", "20M", "logTypes", "verbose"});
    constexpr long limitKb = 20 * 1024, slackKb = 12 * 1024;
    long before = residentKb(run->pid());
    ASSERT_GT(before, 0);
    for (int tools : {1, 4}) {
        SCOPED_TRACE(testing::Message() << tools << " tools");
        size_t started = run->count(" started (0x");
        std::vector<std::unique_ptr<OrderedRawClient>> deaf;
        for (int i = 0; i < tools; i++) {
            deaf.push_back(deafTool(proxy, 0));
            ASSERT_TRUE(deaf.back()) << run->log();
        }
        ASSERT_TRUE(waitFor(20000, [&] {
            return run->count(" started (0x") >= started + (size_t)tools;
        })) << run->log();
        ImageClient drawer;
        ASSERT_TRUE(drawer.connect(proxy, true)) << run->log();
        constexpr int images = 120;
        const Bytes image = drawer.image(512, 512);
        std::atomic<int> sent{0};
        {
            Sender sender(drawer.c.raw.fd, [&] {
                for (int i = 0; i < images && drawer.c.raw.send(image); i++)
                    sent++;
            });
            int last = -1;
            auto still = Clock::now();
            long peak = 0;
            ASSERT_TRUE(waitFor(120000, [&] {
                peak = std::max(peak, residentKb(run->pid()));
                int now = sent.load();
                if (now != last) {
                    last = now;
                    still = Clock::now();
                }
                return now == images || Clock::now() - still > std::chrono::seconds(2);
            }));
            EXPECT_LT(sent.load(), images) << "the recorded client was held";
            peak = std::max(peak, residentKb(run->pid()));
            EXPECT_LT(peak - before, limitKb + slackKb)
                << "before " << before << " kB, at most " << peak << " kB";
            deaf.clear();
            ASSERT_TRUE(waitFor(120000, [&] { return sent.load() == images; }))
                << sent.load() << " of " << images << " sent once the tools left";
            // Its last image was taken: the round trip's answer comes after.
            ASSERT_EQ(drawer.c.ask(RawRequest(false, X_GetInputFocus).done()).size(), 32u)
                << run->log();
        }
        long after = 0;
        EXPECT_TRUE(waitFor(20000,
                            [&] {
                                after = residentKb(run->pid());
                                return after - before < slackKb;
                            }))
            << "before " << before << " kB, after " << after << " kB";
    }
}

// ---- Keep-alive, log lines ----

TEST_F(TrellFlowE2e, KeepAliveEntriesComeAboutFourASecond)
{
    startProgram({});
    TrellTool t;
    ASSERT_TRUE(t.connect(proxy, false)) << t.error();
    TrellStart start;
    start.flags = flagKeepAlive;
    auto begun = Clock::now();
    ASSERT_TRUE(t.start(start));
    constexpr uint32_t wanted = 12;
    auto keepAlives = [&](const Bytes &bytes) {
        StreamOptions options;
        options.metaOpcode = t.major();
        RecordStream stream;
        recordStreamDecode(bytes.data(), bytes.size(), options, &stream);
        return countEntries(stream, t.major(), metaKeepAlive);
    };
    ASSERT_TRUE(t.waitForStream([&](const Bytes &bytes) { return keepAlives(bytes) >= wanted; }))
        << run->log();
    double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    // Every 250 ms: twelve never come sooner than 2.75 s; the upper bound
    // only tells a timer that stopped.
    EXPECT_GE(seconds, 2.5);
    EXPECT_LT(seconds, 30.0);
    ASSERT_TRUE(t.stop("done"));
    ASSERT_TRUE(t.waitForStatus());
}

TEST_F(TrellFlowE2e, LogLinesReachTheStreamWithTheirSource)
{
    startProgram({"logTypes", "+XClients"});
    TrellTool t;
    ASSERT_TRUE(t.connect(proxy, false)) << t.error();
    TrellStart start;
    start.flags = flagLogLines;
    ASSERT_TRUE(t.start(start));
    TrellCounters counters{};
    ASSERT_TRUE(t.query(&counters));
    // A client that comes and goes is logged on the XClients channel.
    {
        RawClient client;
        ASSERT_TRUE(client.connect(proxy));
        ASSERT_EQ(client.setup(), 1);
    }
    ASSERT_TRUE(t.query(&counters));
    ASSERT_TRUE(t.stop("done"));
    ASSERT_TRUE(t.waitForStatus());
    std::vector<std::string> texts;
    for (const StreamBlock &block : read(t).blocks)
        for (const StreamEntry &entry : block.entries)
            if (entry.opcode == t.major() && entry.data == metaText &&
                le16(&entry.bytes[4]) == textLogLine)
                texts.emplace_back((const char *)&entry.bytes[8], (size_t)le16(&entry.bytes[6]));
    ASSERT_FALSE(texts.empty()) << run->log();
    std::string log = run->log();
    for (const std::string &text : texts) {
        std::smatch source;
        ASSERT_TRUE(std::regex_search(text, source, std::regex(R"( \([^ ():]+:\d+\)$)"))) << text;
        std::string line = text.substr(0, text.size() - source.length());
        EXPECT_NE(log.find(line), std::string::npos) << "also in the log: " << line;
    }
}

// ---- Stop hotkey and indicator ----

TEST_F(TrellFlowE2e, TheStopHotkeyOnTheRealDisplayEndsTheRecording)
{
    startProgram({});
    Display *display = XOpenDisplay(real().c_str());
    ASSERT_NE(display, nullptr);
    KeyCode f12 = XKeysymToKeycode(display, XK_F12);
    XCloseDisplay(display);
    ASSERT_NE(f12, 0);
    TrellTool t;
    ASSERT_TRUE(t.connect(proxy, false)) << t.error();
    TrellStart start;
    start.hotkeyKeycode = f12;
    ASSERT_TRUE(t.start(start));
    TrellCounters counters{};
    ASSERT_TRUE(t.query(&counters));
    ASSERT_EQ(counters.recordings, 1u);
    // Another key is not the hotkey.
    ClientResult other = runXClient(real(), {"xdotool", "key", "F11"});
    ASSERT_EQ(other.exitStatus, 0) << other.errors;
    ASSERT_TRUE(t.query(&counters));
    EXPECT_EQ(counters.recordings, 1u);
    ClientResult press = runXClient(real(), {"xdotool", "key", "F12"});
    ASSERT_EQ(press.exitStatus, 0) << press.errors;
    ASSERT_TRUE(t.waitForStatus()) << run->log();
    EXPECT_EQ(read(t).status.text, "hotkey");
}

TEST_F(TrellFlowE2e, AHotkeyAnotherClientHoldsRefusesTheStart)
{
    startProgram({});
    Display *display = XOpenDisplay(real().c_str());
    ASSERT_NE(display, nullptr);
    KeyCode f12 = XKeysymToKeycode(display, XK_F12);
    XGrabKey(display, f12, 0, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    TrellTool t;
    ASSERT_TRUE(t.connect(proxy, false)) << t.error();
    TrellStart start;
    start.hotkeyKeycode = f12;
    ASSERT_TRUE(t.start(start));
    ASSERT_TRUE(t.waitForStatus()) << run->log();
    XCloseDisplay(display);
    std::string text = read(t).status.text;
    EXPECT_EQ(text.rfind("Hotkey '", 0), 0u) << text;
    EXPECT_NE(text.find("' is already occupied on "), std::string::npos) << text;
    TrellCounters counters{};
    ASSERT_TRUE(t.query(&counters));
    EXPECT_EQ(counters.recordings, 0u);
}

TEST_F(TrellFlowE2e, TheIndicatorShowsOnTheRealDisplayWhileRecording)
{
    startProgram({});
    // 25 x 25 at 35 pixels from the right edge, 10 from the top.
    std::string where = "25x25+" + std::to_string(XvfbOptions().width - 35) + "+10 ";
    auto shown = [&] {
        ClientResult tree = runXClient(real(), {"xwininfo", "-root", "-tree"});
        return tree.output.find(where) != std::string::npos;
    };
    struct Case {
        uint32_t flags;
        uint32_t indicator;
        bool shows;
    } cases[] = {
        {flagIndicator, 1, true},
        {flagIndicator, 0, false},
        {0, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << c.indicator);
        TrellTool t;
        ASSERT_TRUE(t.connect(proxy, false)) << t.error();
        TrellStart start;
        start.flags = c.flags;
        start.indicator = c.indicator;
        ASSERT_TRUE(t.start(start));
        TrellCounters counters{};
        ASSERT_TRUE(t.query(&counters));
        EXPECT_EQ(shown(), c.shows);
        ASSERT_TRUE(t.stop("done"));
        ASSERT_TRUE(t.waitForStatus());
        ASSERT_TRUE(t.query(&counters));
        EXPECT_FALSE(shown()) << "gone with the Recording";
    }
}

} // namespace
