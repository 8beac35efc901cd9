// e2e/storm_e2e_test.cpp - a seeded storm of requests of the right shapes
// and of wrong lengths, core and every extension the program offers, from
// two raw clients of opposite byte orders at once. After each seed the
// program still runs, a fresh client gets a round trip, and each request that
// must be answered was answered (or its client was ended with a logged
// reason).
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>
#include <X11/extensions/bigreqsproto.h>

#include <poll.h>

#include <csignal>
#include <cstring>
#include <random>
#include <set>

namespace {

typedef std::vector<uint8_t> Bytes;

// Each request's fixed size in bytes by minor (by major for the core);
// 0: no request, or one left out because it stalls its own client by design
// (GrabServer, KillClient, SyncAwait, SyncAwaitFence, RecordEnableContext,
// the recorder's sequence decrement).
struct Shapes {
    const char *extension; // NULL: the core protocol
    std::vector<uint16_t> bytes;
    int versionMinor; // a request that always has a reply; -1: none
};

const Shapes shapes[] = {
    {NULL,
     {0,  32, 12, 8,  8,  8,  8,  16, 8,  8,  8,  8,  12, 8,  8,  8,  8,  8,  24, 12,
      24, 8,  16, 8,  24, 44, 24, 8,  24, 12, 16, 16, 8,  16, 12, 8,  0,  4,  8,  16,
      16, 24, 12, 4,  4,  12, 8,  8,  8,  8,  8,  8,  4,  16, 8,  16, 12, 16, 12, 12,
      8,  16, 28, 32, 12, 12, 12, 12, 12, 16, 12, 12, 24, 20, 16, 16, 16, 16, 16, 8,
      12, 8,  8,  8,  16, 12, 12, 16, 12, 8,  16, 8,  12, 32, 32, 8,  20, 12, 8,  4,
      8,  8,  8,  4,  4,  12, 4,  12, 4,  8,  4,  4,  4,  0,  12, 4,  4,  4,  4,  4},
     -1},
    {"SHAPE", {4, 16, 20, 20, 16, 8, 12, 8, 12}, 0},
    {"MIT-SHM", {4, 16, 8, 40, 32, 28, 12, 16}, 0},
    {"XInputExtension",
     {0,  8, 4,  8, 8,  8, 12, 8,  12, 8,  16, 8,  8,  20, 12, 20, 16, 20, 16, 12, 8,
      16, 8, 12, 8, 8,  8, 8,  8,  8,  8,  16, 8,  8,  8,  8,  8,  20, 12, 24, 12, 36,
      16, 8, 12, 8, 12, 8, 8,  16, 8,  24, 12, 12, 32, 20, 8,  20, 12, 24, 8,  8},
     1},
    {"XTEST", {8, 12, 36, 8}, 0},
    {"BIG-REQUESTS", {4}, 0},
    {"SYNC", {8, 4, 16, 16, 16, 8, 8, 0, 12, 12, 8, 8, 12, 8, 16, 8, 8, 8, 8, 0}, 0},
    {"XC-MISC", {8, 4, 8}, 0},
    {"RENDER",
     {12, 4,  8, 0, 20, 12, 12, 8,  36, 32, 24, 24, 24, 24, 0,  0,  0,  12, 24,
      8,  12, 0, 8, 28, 28, 28, 20, 16, 44, 8,  12, 8,  12, 16, 28, 36, 24},
     0},
    {"XINERAMA", {8, 8, 8, 12, 4, 4}, 0},
    {"MIT-SCREEN-SAVER", {8, 8, 12, 28, 8, 8}, 0},
    {"DOUBLE-BUFFER", {8, 16, 8, 8, 4, 4, 8, 8}, 0},
    {"RECORD", {8, 20, 20, 12, 8, 0, 8, 8}, 0},
    {"XVideo", {4, 8, 8, 12, 12, 32, 32, 32, 32, 12, 12, 12, 20, 16, 12, 8, 8, 16, 40, 52}, 0},
    {"Generic Event Extension", {8}, 0},
    {"XKEYBOARD",
     {8,  16, 0,  28, 8,  16, 8,  100, 28, 36, 12, 16, 8,
      12, 12, 16, 32, 12, 28, 12, 28,  28, 8,  12, 16, 12},
     0},
    {"RANDR",
     {12, 0, 24, 0, 12, 8,  8,  20, 8, 12, 8,  12, 16, 24, 12, 28, 40, 8,  12, 12, 12, 28, 8, 8,
      12, 0, 48, 8, 8,  36, 12, 8,  8, 12, 16, 16, 8,  12, 16, 24, 12, 28, 12, 32, 12, 16, 12},
     0},
    {"QUORVANTIC TRELL", {12, 40, 8, 8, 8, 8, 4, 16, 0, 4, 0, 0, 16, 0, 0, 12, 0, 8, 8}, 12},
    {"QUORVANTIC MULTIMEDIA", {4, 8, 8, 8}, -1},
};

// Requests of the core that always have a reply.
const std::set<int> coreReplies = {3,  14, 15, 16, 17, 20,  21,  23,  38,  43,  44,  47,
                                   49, 52, 83, 97, 99, 101, 103, 106, 108, 110, 117, 119};

// The requests of the recorder's extension other than its start and its
// query take no sequence number.
bool takesSequence(const Shapes &shape, int minor)
{
    return !shape.extension || strcmp(shape.extension, "QUORVANTIC TRELL") != 0 || minor == 1 ||
           minor == 12;
}

struct StormClient {
    OrderedRawClient c;
    std::vector<std::pair<const Shapes *, uint8_t>> offered; // table row, major
    std::vector<uint32_t> ids;
    uint16_t sequence = 0;
    Bytes input;
    std::set<uint16_t> answered, owed; // sequence numbers
    bool ended = false;

    bool open(const std::string &display, bool msb)
    {
        if (!c.connect(display, msb))
            return false;
        sequence = 0;
        uint8_t bigRequests = 0;
        for (const Shapes &shape : shapes) {
            uint8_t major = 0;
            if (shape.extension) {
                major = c.extension(shape.extension).first;
                sequence++;
                if (!major)
                    continue;
            }
            offered.push_back({&shape, major});
            if (shape.extension && strcmp(shape.extension, "BIG-REQUESTS") == 0)
                bigRequests = major;
        }
        if (!bigRequests || !c.raw.send(RawRequest(msb, bigRequests, X_BigReqEnable).done()))
            return false;
        sequence++;
        uint32_t base = c.setup.base;
        ids = {c.setup.root, c.setup.visuals.empty() ? 0 : c.setup.visuals[0].id, 0, 0xFFFFFFFF, 1};
        for (uint32_t i = 1; i <= 12; i++)
            ids.push_back(base | i);
        // Something to aim at: a mapped window, a pixmap, a GC on it.
        RawRequest window(msb, X_CreateWindow, 0);
        window.u32(base | 1)
            .u32(c.setup.root)
            .u16(0)
            .u16(0)
            .u16(50)
            .u16(50)
            .u16(0)
            .u16(1)
            .u32(0)
            .u32(0);
        RawRequest pixmap(msb, X_CreatePixmap, c.setup.rootDepth);
        pixmap.u32(base | 2).u32(c.setup.root).u16(40).u16(40);
        RawRequest gc(msb, X_CreateGC);
        gc.u32(base | 3).u32(base | 2).u32(0);
        RawRequest map(msb, X_MapWindow);
        map.u32(base | 1);
        for (RawRequest *r : {&window, &pixmap, &gc, &map}) {
            if (!c.raw.send(r->done()))
                return false;
            sequence++;
        }
        return true;
    }
    size_t packetLength(size_t at) const
    {
        if (input[at] == 1 || (input[at] & 0x7F) == 35)
            return 32 + 4 * (size_t)wireGet32(input, at + 4, c.msb);
        return 32;
    }
    // Reads what arrived within ms; false when the connection ended.
    bool read(int ms)
    {
        pollfd entry = {c.raw.fd, POLLIN, 0};
        while (poll(&entry, 1, ms) == 1) {
            uint8_t chunk[65536];
            ssize_t n = ::read(c.raw.fd, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            input.insert(input.end(), chunk, chunk + n);
            ms = 0;
        }
        size_t at = 0;
        while (input.size() - at >= 32 && input.size() - at >= packetLength(at)) {
            if (input[at] <= 1)
                answered.insert((uint16_t)wireGet16(input, at + 2, c.msb));
            at += packetLength(at);
        }
        input.erase(input.begin(), input.begin() + at);
        return true;
    }
    // GetInputFocus and everything before it answered within the time-out.
    bool roundTrip()
    {
        if (!c.raw.send(RawRequest(c.msb, X_GetInputFocus).done()))
            return false;
        uint16_t mine = ++sequence;
        owed.insert(mine);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!answered.count(mine) && std::chrono::steady_clock::now() < deadline)
            if (!read(100))
                return false;
        return answered.count(mine) != 0;
    }
};

struct Storm {
    std::mt19937 random;
    explicit Storm(uint32_t seed) : random(seed) {}
    uint32_t below(uint32_t n) { return random() % n; }
    uint32_t word(const StormClient &client)
    {
        switch (below(8)) {
        case 0:
        case 1:
        case 2: return client.ids[below((uint32_t)client.ids.size())];
        case 3:
        case 4: return below(17) | below(17) << 16;
        case 5: {
            static const uint32_t edges[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFF, 0x8000};
            return edges[below(6)];
        }
        case 6: return below(256);
        default: return random();
        }
    }
    // One request for the client; false when the row is left out. Sets
    // owed when the request must be answered.
    bool build(StormClient &client, Bytes *out, bool *owed, bool *counts)
    {
        const auto &[shape, major] = client.offered[below((uint32_t)client.offered.size())];
        uint32_t minor = below((uint32_t)shape->bytes.size());
        uint32_t fixed = shape->bytes[minor];
        if (!fixed)
            return false;
        RawRequest r(client.c.msb, shape->extension ? major : (uint8_t)minor,
                     shape->extension ? (uint8_t)minor : (uint8_t)below(33));
        bool fakeInput = shape->extension && strcmp(shape->extension, "XTEST") == 0 && minor == 2;
        for (uint32_t at = 4; at < fixed; at += 4)
            r.u32(fakeInput && at == 8 ? 0 : word(client)); // a delay would stall the storm
        // A list behind the fixed part, of a length that may or may not agree
        // with the counts among the words.
        uint32_t tail = below(2) ? 0 : (below(4) ? below(9) : below(600));
        for (uint32_t i = 0; i < tail; i++)
            r.u32(word(client));
        Bytes bytes = r.done();
        if (tail && fixed > 4 && below(2)) {
            // A count among the fixed words that agrees with the list.
            uint32_t count = tail << below(3), at = 4 + 4 * below((fixed - 4) / 4);
            for (int i = 0; i < 4; i++)
                bytes[at + i] = (uint8_t)(client.c.msb ? count >> (24 - 8 * i) : count >> (8 * i));
        }
        *counts = takesSequence(*shape, (int)minor);
        *owed = *counts && !tail &&
                ((shape->extension && (int)minor == shape->versionMinor) ||
                 (!shape->extension && coreReplies.count((int)minor)));
        if (below(16) == 0 && fixed > 4 && *counts) {
            // One word short of the fixed part: always an error.
            bytes.resize(fixed - 4);
            *owed = true;
            bytes[2] = bytes[3] = 0;
            bytes[client.c.msb ? 3 : 2] = (uint8_t)(bytes.size() / 4);
        }
        if (below(20) == 0) {
            // The same request in the extended length form.
            uint32_t words = (uint32_t)bytes.size() / 4 + 1;
            Bytes big(bytes.begin(), bytes.begin() + 4);
            big[2] = big[3] = 0;
            for (int i = 0; i < 4; i++)
                big.push_back((uint8_t)(client.c.msb ? words >> (24 - 8 * i) : words >> (8 * i)));
            big.insert(big.end(), bytes.begin() + 4, bytes.end());
            bytes = big;
        }
        *out = bytes;
        return true;
    }
};

struct StormTest : ProgramFixture {
    // A client the program ended must not end the test with it.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    // The seed's requests from two clients of opposite byte orders, interleaved.
    void storm(uint32_t seed, int requests)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Every client but the session's has left, and its stop is logged.
        ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] {
            return run->count(" stopped (") + 1 == run->count(" started");
        })) << run->log();
        size_t stopsBefore = run->count(" stopped (");
        Storm s(seed);
        StormClient clients[2];
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(clients[i].open(proxy, i == 1)) << run->log();
            ASSERT_TRUE(clients[i].roundTrip()) << run->log();
        }
        for (int k = 0; k < requests; k++) {
            StormClient &client = clients[s.below(2)];
            Bytes request;
            bool owed = false, counts = true;
            if (client.ended || !s.build(client, &request, &owed, &counts))
                continue;
            if (!client.c.raw.send(request) || !client.read(0)) {
                client.ended = true;
                continue;
            }
            if (counts)
                client.sequence++;
            if (owed)
                client.owed.insert(client.sequence);
            if (k % 100 == 99)
                for (StormClient &each : clients)
                    if (!each.ended && !each.roundTrip())
                        each.ended = true;
        }
        size_t ended = 0;
        for (StormClient &client : clients) {
            if (!client.ended && !client.roundTrip())
                client.ended = true;
            if (client.ended) {
                ended++;
                continue;
            }
            for (uint16_t sequence : client.owed)
                EXPECT_TRUE(client.answered.count(sequence))
                    << "request " << sequence << " of the " << (client.c.msb ? "MSB" : "LSB")
                    << " client unanswered";
        }
        // The program ends a client only with its reason in the log.
        EXPECT_TRUE(
            ProxyRun::waitUntil(20000,
                                [&] { return run->count(" stopped (") >= stopsBefore + ended; }))
            << ended << " clients dropped silently\n"
            << run->log();
        ASSERT_EQ(run->wait(0), -1) << "the program ended\n" << run->log();
        OrderedRawClient fresh;
        ASSERT_TRUE(fresh.connect(proxy, false)) << run->log();
        std::vector<uint8_t> reply = fresh.ask(RawRequest(false, X_GetInputFocus).done());
        ASSERT_EQ(reply.size(), 32u) << run->log();
        EXPECT_EQ(reply[0], 1);
    }
};

TEST_F(StormTest, CoreAndEveryOfferedExtensionInBothByteOrders)
{
    start(XvfbOptions(), {"logTypes", "Clients"}); // the clients' stops logged
    for (uint32_t seed : {1u, 2u, 3u}) {
        storm(seed, 3000);
        if (HasFatalFailure())
            return;
    }
}

TEST_F(StormTest, WithKeyboardAndScreenResizeExtensionsEnabled)
{
    start(XvfbOptions(), {"extensions", "+XKEYBOARD", "+RANDR", "logTypes", "Clients"});
    {
        OrderedRawClient lister;
        ASSERT_TRUE(lister.connect(proxy, false));
        ASSERT_NE(lister.extension("XKEYBOARD").first, 0);
        ASSERT_NE(lister.extension("RANDR").first, 0);
    }
    for (uint32_t seed : {4u, 5u}) {
        storm(seed, 3000);
        if (HasFatalFailure())
            return;
    }
}

} // namespace
