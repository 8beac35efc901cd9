// e2e/road_hostile_test.cpp - the road against hostile local clients: more
// connections than the poll set holds, connections that never finish their
// setup, a process out of descriptors, a flood of requests whose replies are
// never read, and BIG-REQUESTS lengths and enables that the real server
// refuses. The road runs on its own thread of this process, so the process's
// memory and CPU time are the road's (the test thread only sleeps or waits).
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "e2e/rawclient.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "support/waitfor.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <X11/Xproto.h>
#include <X11/extensions/bigreqsproto.h>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

typedef std::vector<uint8_t> Bytes;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Resident memory of this process in KB.
long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// CPU time of this process (all threads) in seconds.
double cpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

std::string readFile(const std::string &path)
{
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

size_t countOf(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// The road's log goes to a file of the test's own while it lives. Switched
// while the road is idle: its thread writes no line meanwhile.
struct LogFile {
    LogFile()
    {
        char pattern[] = "/tmp/road-hostile-XXXXXX";
        directory = mkdtemp(pattern);
        path = directory + "/proxy.log";
        logSetDestination(path.c_str());
    }
    ~LogFile()
    {
        logSetDestination("stderr");
        unlink(path.c_str());
        rmdir(directory.c_str());
    }
    std::string text() const { return readFile(path); }
    std::string directory, path;
};

struct RoadHostile : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(xvfb.ok()) << xvfb.error(); }
    void startRoad()
    {
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
    }
    void TearDown() override
    {
        road.reset();
        loopLimitWatchers(0);
    }
    Xvfb xvfb;
    std::unique_ptr<PassRoad> road;
};

// With the poll set full, the first connection it cannot hold is closed at
// once (not left open and unread for good), the listeners wait, and a
// well-behaved client is served as soon as slots are free again.
TEST_F(RoadHostile, ConnectionsBeyondThePollSetAreClosedAndSlotsComeBack)
{
    loopLimitWatchers(24); // the listeners take three or four of them
    startRoad();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 30; i++) {
        idle.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(idle.back()->connect(road->display())) << i;
    }
    // A closed connection reads its end again at every look.
    int ended = 0, firstEnded = -1;
    auto countEnded = [&] {
        ended = 0;
        firstEnded = -1;
        for (size_t i = 0; i < idle.size(); i++)
            if (idle[i]->endedWithin(0)) {
                ended++;
                firstEnded = firstEnded < 0 ? (int)i : firstEnded;
            }
    };
    waitFor(
        60000,
        [&] {
            countEnded();
            return ended > 0;
        },
        100);
    sleepMs(500);
    countEnded();
    EXPECT_EQ(ended, 1);
    EXPECT_GE(firstEnded, 18);
    idle.clear();
    RawClient late;
    ASSERT_TRUE(late.connect(road->display()));
    EXPECT_EQ(late.setup(), 1);
    EXPECT_TRUE(late.pipelinedFocus(20, 1));
}

// A connection that sends nothing, and one that sends half a setup, are
// closed once the bound is over; a client that finished its setup stays.
TEST_F(RoadHostile, UnfinishedSetupsAreClosedAfterTheBound)
{
    uint32_t saved = xproxySetupTimeoutMs;
    xproxySetupTimeoutMs = 1500;
    startRoad();
    RawClient silent, half, whole;
    ASSERT_TRUE(silent.connect(road->display()));
    ASSERT_TRUE(half.connect(road->display()));
    ASSERT_TRUE(whole.connect(road->display()));
    // A name of 4 bytes and 64 KB of data are announced; 1000 bytes come.
    Bytes header = {'l', 0, 11, 0, 0, 0, 4, 0, 0xFF, 0xFF, 0, 0};
    header.resize(1012, 0x55);
    ASSERT_TRUE(half.send(header));
    ASSERT_EQ(whole.setup(), 1);
    EXPECT_FALSE(silent.endedWithin(500));
    EXPECT_TRUE(silent.endedWithin(5000));
    EXPECT_TRUE(half.endedWithin(5000));
    EXPECT_TRUE(whole.pipelinedFocus(10, 1));
    road.reset();
    xproxySetupTimeoutMs = saved;
}

// The descriptors this process may still open, each taken by /dev/null;
// given back by free().
struct DescriptorHog {
    bool fill(int headroom)
    {
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return false;
        int highest = 0;
        if (DIR *fds = opendir("/proc/self/fd")) {
            while (dirent *entry = readdir(fds))
                highest = std::max(highest, atoi(entry->d_name));
            closedir(fds);
        }
        rlimit lowered = saved;
        lowered.rlim_cur = (rlim_t)(highest + headroom);
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return false;
        lowered_ = true;
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return errno == EMFILE;
            taken.push_back(fd);
        }
    }
    void giveOne()
    {
        close(taken.back());
        taken.pop_back();
    }
    void free()
    {
        for (int fd : taken)
            close(fd);
        taken.clear();
        if (lowered_)
            setrlimit(RLIMIT_NOFILE, &saved);
        lowered_ = false;
    }
    ~DescriptorHog() { free(); }
    rlimit saved = {};
    bool lowered_ = false;
    std::vector<int> taken;
};

// Out of descriptors, a pending connection cannot be accepted: the listener
// must not keep the road busy meanwhile, the shortage is logged once, and the
// connection is served once descriptors are free again.
TEST_F(RoadHostile, OutOfDescriptorsTheRoadWaitsQuietlyAndServesLater)
{
    startRoad();
    // The road opens its spare links after its start. Hogging meanwhile, a
    // spare opened near the lowered limit is dropped again and its
    // descriptor lets the connection in: wait until they are all there.
    bool settled = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !settled && std::chrono::steady_clock::now() < deadline; sleepMs(20))
        road->call([&] {
            settled = true;
            for (RealDisplay *d = realDisplayList; d; d = d->next)
                settled = settled && (d->sparesRefused || d->spareCount >= xproxySpareLinks);
        });
    ASSERT_TRUE(settled) << "the road's spare links never settled";
    LogFile log;
    RawClient waiting;
    DescriptorHog hog;
    ASSERT_TRUE(hog.fill(64));
    hog.giveOne();
    ASSERT_TRUE(waiting.connect(road->display())) << "the freed descriptor is the client's";
    double before = cpuSeconds();
    sleepMs(5000);
    double busy = cpuSeconds() - before;
    hog.free();
    EXPECT_LT(busy, 0.5) << "CPU seconds in 5 s with descriptors exhausted";
    EXPECT_EQ(waiting.setup(), 1);
    RawClient late;
    ASSERT_TRUE(late.connect(road->display()));
    EXPECT_EQ(late.setup(), 1);
    EXPECT_TRUE(late.pipelinedFocus(10, 1));
    EXPECT_EQ(countOf(log.text(), "Not accepting connections for now"), 1u) << log.text();
}

// InternAtom of an existing name, without creating it: 16 bytes.
Bytes internAtom()
{
    return {16, 1, 4, 0, 7, 0, 0, 0, 'P', 'R', 'I', 'M', 'A', 'R', 'Y', 0};
}

// A client floods requests that have replies and reads none for 20 s: the
// road stops reading it rather than growing, and the replies then all come,
// in order.
TEST_F(RoadHostile, AFloodOfUnreadRepliesKeepsTheRoadSmall)
{
    startRoad();
    RawClient flooder;
    ASSERT_TRUE(flooder.connect(road->display()));
    ASSERT_EQ(flooder.setup(), 1);
    ASSERT_EQ(fcntl(flooder.fd, F_SETFL, O_NONBLOCK), 0);
    Bytes batch;
    for (int i = 0; i < 4096; i++) {
        Bytes one = internAtom();
        batch.insert(batch.end(), one.begin(), one.end());
    }
    const size_t size = internAtom().size();
    Bytes replies(1 << 20);
    sleepMs(200);
    long startKb = residentKb();
    uint64_t sent = 0;
    auto writeSome = [&] {
        size_t offset = sent % batch.size();
        ssize_t w = write(flooder.fd, batch.data() + offset, batch.size() - offset);
        if (w > 0)
            sent += (uint64_t)w;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        writeSome();
        pollfd entry = {flooder.fd, POLLOUT, 0};
        poll(&entry, 1, 100);
    }
    long grownKb = residentKb() - startKb;
    // Finish the request cut by the last write while reading every reply.
    uint64_t received = 0, wrong = 0;
    Bytes pending;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           (sent % size != 0 || received < sent / size)) {
        if (sent % size != 0)
            writeSome();
        pollfd entry = {flooder.fd, POLLIN, 0};
        if (poll(&entry, 1, 100) != 1)
            continue;
        ssize_t r = read(flooder.fd, replies.data(), replies.size());
        ASSERT_GT(r, 0);
        pending.insert(pending.end(), replies.begin(), replies.begin() + r);
        size_t at = 0;
        for (; pending.size() - at >= 32; at += 32, received++) {
            uint32_t sequence = le16(&pending[at + 2]);
            wrong += pending[at] != 1 || sequence != ((received + 1) & 0xFFFF);
        }
        pending.erase(pending.begin(), pending.begin() + (ptrdiff_t)at);
    }
    EXPECT_LT(grownKb, 32 * 1024) << "KB grown during the flood";
    EXPECT_GT(sent / size, 10000u);
    EXPECT_EQ(received, sent / size);
    EXPECT_EQ(wrong, 0u);
}

// What a connection gets for its bytes: every packet that arrives within a
// second after them, and whether the other side then ended it.
struct Outcome {
    std::vector<Bytes> packets;
    bool ended = false;
};

// Connects, sets up and learns the BIG-REQUESTS major opcode (0: none).
int bigRequestsMajor(RawClient &client, const std::string &display)
{
    if (!client.connect(display) || client.setup() != 1)
        return 0;
    Bytes query = {X_QueryExtension, 0, 5, 0, 12, 0, 0, 0};
    for (char c : std::string("BIG-REQUESTS"))
        query.push_back((uint8_t)c);
    Bytes reply = client.send(query) ? client.receive(32) : Bytes();
    return reply.size() == 32 && reply[8] ? reply[9] : 0;
}

Outcome collect(RawClient &client, const Bytes &bytes)
{
    Outcome outcome;
    client.send(bytes);
    Bytes packet;
    for (;;) {
        Bytes byte = client.receive(1, 1000);
        if (byte.empty())
            break;
        packet.push_back(byte[0]);
        if (packet.size() == 32) {
            outcome.packets.push_back(packet);
            packet.clear();
        }
    }
    outcome.ended = client.endedWithin(0);
    return outcome;
}

// BIG-REQUESTS lengths of 0 and 1 and a malformed enable get, through the
// road, exactly what the real server gives directly.
TEST_F(RoadHostile, BigRequestsAreRefusedAsTheRealServerDoes)
{
    startRoad();
    struct Case {
        const char *name;
        bool enable; // a well-formed enable, answered, comes first
        Bytes (*bytes)(uint8_t major);
    };
    const Case cases[] = {
        {"length 0", true,
         [](uint8_t) {
             return Bytes{X_NoOperation, 0, 0, 0, 0, 0, 0, 0, X_GetInputFocus, 0, 1, 0};
         }},
        {"length 1", true, [](uint8_t) { return Bytes{X_NoOperation, 0, 0, 0, 1, 0, 0, 0}; }},
        // Read in ordinary framing the bytes behind the enable are three
        // requests; in big framing one NoOperation and GetInputFocus.
        {"malformed enable", false,
         [](uint8_t major) {
             return Bytes{major, X_BigReqEnable,  2, 0, 0, 0, 0, 0, X_NoOperation, 0, 0, 0, 2, 0, 0,
                          0,     X_GetInputFocus, 0, 1, 0};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcomes[2];
        const std::string displays[2] = {xvfb.display(), road->display()};
        RawClient clients[2];
        for (int i = 0; i < 2; i++) {
            int major = bigRequestsMajor(clients[i], displays[i]);
            ASSERT_NE(major, 0);
            if (c.enable) {
                ASSERT_TRUE(clients[i].send({(uint8_t)major, 0, 1, 0}));
                ASSERT_EQ(clients[i].receive(32).size(), 32u);
            }
            outcomes[i] = collect(clients[i], c.bytes((uint8_t)major));
        }
        EXPECT_EQ(outcomes[1].packets, outcomes[0].packets);
        EXPECT_EQ(outcomes[1].ended, outcomes[0].ended);
        ASSERT_FALSE(outcomes[0].packets.empty() && !outcomes[0].ended) << "nothing to compare";
    }
}

// Behind a refused length of 1 the road goes on framing requests (the real
// server stops answering that client altogether).
TEST_F(RoadHostile, BigRequestOfLengthOneLeavesTheFramingIntact)
{
    startRoad();
    RawClient client;
    int major = bigRequestsMajor(client, road->display());
    ASSERT_NE(major, 0);
    ASSERT_TRUE(client.send({(uint8_t)major, 0, 1, 0}));
    ASSERT_EQ(client.receive(32).size(), 32u);
    Outcome outcome = collect(client, {127, 0, 0, 0, 1, 0, 0, 0, 43, 0, 1, 0});
    ASSERT_EQ(outcome.packets.size(), 2u);
    EXPECT_EQ(outcome.packets[0][0], 0);
    EXPECT_EQ(outcome.packets[0][1], 16);
    EXPECT_EQ(outcome.packets[0][2], 3);
    EXPECT_EQ(outcome.packets[1][0], 1);
    EXPECT_EQ(outcome.packets[1][2], 4);
}

} // namespace
