// Proxy/road/core11G_test.cpp - the proxy's own core packets: requests on a
// link (golden bytes, counted in the ring), replies and events as the
// client reads them after their round trip, the keyboard mapping fold, and
// X errors sent and logged.
// gtest before Xlib, whose None macro it cannot take; Xlib before the
// codec, which declares its functions of Xlib records only behind it.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wirebytes.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"
#include "runtime/orders.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// ---- Requests on a link ----

struct LinkRequestTest : ::testing::Test {
    void SetUp() override
    {
        loopInit();
        passInstallHandlers();
        ASSERT_TRUE(display.ok());
        real = passAddRealDisplay(display.name().c_str(), NULL);
        client = xproxyNewClient(NULL);
        link = xproxyNewLink(client, real);
        ASSERT_NE(link, nullptr);
        currentClient = client;
    }
    void TearDown() override
    {
        currentClient = NULL;
        xproxyStopClient(client, "test", 0);
        passRemoveRealDisplay(real);
        loopFreeAll();
    }
    FakeDisplay display;
    RealDisplay *real = nullptr;
    ProxyClient *client = nullptr;
    DisplayLink *link = nullptr;
};

TEST_F(LinkRequestTest, RequestsAreWrittenAndNotedInTheRing)
{
    XGCValues values = {};
    values.function = 3;
    values.clip_mask = 0x1234;
    struct Case {
        const char *name;
        std::function<int(DisplayLink *)> write;
        Bytes expected;
    };
    const Case cases[] = {
        {"GrabPointer",
         [](DisplayLink *l) { return core11WriteGrabPointer(l, 0x2A, 1, 0x204C, 1, 0, 0x2B, 0x2C); },
         Wire().b(26).b(1).s(6).i(0x2A).s(0x204C).b(1).b(0).i(0x2B).i(0x2C).i(0).bytes},
        {"UngrabPointer", core11WriteUngrabPointer, Wire().b(27).b(0).s(2).i(0).bytes},
        {"UngrabButton", [](DisplayLink *l) { return core11WriteUngrabButton(l, 3, 0x2A, 0x8000); },
         Wire().b(29).b(3).s(3).i(0x2A).s(0x8000).pad(2).bytes},
        {"GrabKeyboard", [](DisplayLink *l) { return core11WriteGrabKeyboard(l, 0x2A, 0, 1, 1); },
         Wire().b(31).b(0).s(4).i(0x2A).i(0).b(1).b(1).pad(2).bytes},
        {"UngrabKeyboard", core11WriteUngrabKeyboard, Wire().b(32).b(0).s(2).i(0).bytes},
        {"UngrabKey", [](DisplayLink *l) { return core11WriteUngrabKey(l, 38, 0x2A, 4); },
         Wire().b(34).b(38).s(3).i(0x2A).s(4).pad(2).bytes},
        {"GrabServer", core11WriteGrabServer, Wire().b(36).b(0).s(1).bytes},
        {"QueryPointer", [](DisplayLink *l) { return core11WriteQueryPointer(l, 0x2A); },
         Wire().b(38).b(0).s(2).i(0x2A).bytes},
        {"WarpPointer", [](DisplayLink *l) { return core11WriteWarpPointer(l, 0x2A, -7, 300); },
         Wire().b(41).b(0).s(6).i(0).i(0x2A).s(0).s(0).s(0).s(0).s(0xFFF9).s(300).bytes},
        {"QueryKeymap", core11WriteQueryKeymap, Wire().b(44).b(0).s(1).bytes},
        {"ChangeGC", [&](DisplayLink *l) { return core11WriteChangeGC(l, 0x500, 0x80001, &values); },
         Wire().b(56).b(0).s(5).i(0x500).i(0x80001).i(3).i(0x1234).bytes},
        {"GetImage",
         [](DisplayLink *l) { return core11WriteGetImage(l, 2, 0x400, -1, 2, 30, 40, 0xFFFFFF); },
         Wire().b(73).b(2).s(5).i(0x400).s(0xFFFF).s(2).s(30).s(40).i(0xFFFFFF).bytes},
        {"StoreColor",
         [](DisplayLink *l) { return core11WriteStoreColor(l, 0x600, 17, 0xFFFF, 0x8000, 1); },
         Wire().b(89).b(0).s(5).i(0x600).i(17).s(0xFFFF).s(0x8000).s(1).b(7).b(0).bytes},
        {"NoOperation", core11WriteNoOperation, Wire().b(127).b(0).s(1).bytes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t start = pendingOutput(link->output).size();
        uint32_t before = link->requestsSent;
        client->requestCount = 77;
        EXPECT_EQ(c.write(link), 1);
        Bytes written = pendingOutput(link->output);
        EXPECT_EQ(Bytes(written.begin() + (long)start, written.end()), c.expected);
        ASSERT_EQ(link->requestsSent, before + 1);
        const RingEntry &entry = link->ring->entries[link->requestsSent & 0xFFF];
        EXPECT_EQ(entry.opcode, c.expected[0] | c.expected[1] << 8);
        EXPECT_EQ(entry.clientSequence, 77);
    }
}

TEST_F(LinkRequestTest, ShmPutImageTakesTheMajorOfMitShm)
{
    auto write = [&] {
        return core11WriteShmPutImage(link, 0x2A, 0x2B, 640, 480, 1, 2, 30, 40, -5, 7, 24, 2, 1,
                                      0x2C, 4096);
    };
    ExtensionRecord *saved = proxyState->extensions.shmRecord;
    proxyState->extensions.shmRecord = NULL;
    EXPECT_EQ(write(), 0);
    EXPECT_TRUE(pendingOutput(link->output).empty());
    EXPECT_EQ(link->requestsSent, 0u);

    ExtensionRecord shm = {};
    shm.major = 130;
    proxyState->extensions.shmRecord = &shm;
    EXPECT_EQ(write(), 1);
    proxyState->extensions.shmRecord = saved;
    EXPECT_EQ(pendingOutput(link->output),
              Wire().b(130).b(3).s(10).i(0x2A).i(0x2B).s(640).s(480).s(1).s(2).s(30).s(40)
                  .s(0xFFFB).s(7).b(24).b(2).b(1).b(0).i(0x2C).i(4096).bytes);
    EXPECT_EQ(link->ring->entries[link->requestsSent & 0xFFF].opcode, 130 | 3 << 8);
}

TEST_F(LinkRequestTest, SetupIsNotCountedAsARequest)
{
    const uint8_t cookie[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(core11WriteSetup(link, "MIT-MAGIC-COOKIE-1", 18, cookie, 16), 1);
    Bytes expected = Wire().b('l').b(0).s(11).s(0).s(18).s(16).s(0)
                         .text("MIT-MAGIC-COOKIE-1", 18).pad(2).text((const char *)cookie, 16).bytes;
    EXPECT_EQ(pendingOutput(link->output), expected);
    EXPECT_EQ(link->requestsSent, 0u);
    EXPECT_EQ(link->setupWritten, 1);
}

// ---- Replies, events and errors for a client ----

struct ClientPacketTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        currentClient = client;
        currentLink = NULL;
        bed.clientReceived(0); // the setup reply
    }
    void TearDown() override
    {
        currentClient = NULL;
        currentLink = NULL;
    }
    // Answers the markers of every barrier and returns what reached the client.
    Bytes release()
    {
        for (int round = 0; client->barriers && round < 16; round++) {
            SequenceBarrier *barrier = client->barriers;
            currentLink = client->links[0];
            for (uint32_t i = 0; i < client->linkCount; i++)
                seqMarkerDone(NULL, (void *)(uintptr_t)barrier->id);
            currentLink = NULL;
        }
        return bed.clientReceived(0);
    }

    ClientBed bed{1};
    ProxyClient *client = nullptr;
};

TEST_F(ClientPacketTest, RepliesAndEventsWaitForTheirRoundTrip)
{
    XColor color = {0x00ABCDEF, 0x1111, 0x2222, 0x3333, 7, 0};
    XColor exact = {0, 0x4444, 0x5555, 0x6666, 7, 0};
    const uint32_t pixels[2] = {10, 11}, masks[1] = {0x100};
    const uint8_t image[5] = {1, 2, 3, 4, 5};
    const uint8_t names[8] = {5, 'S', 'H', 'A', 'P', 'E', 0, 0};
    const uint8_t hosts[8] = {0, 0, 4, 0, 127, 0, 0, 1};
    struct Case {
        const char *name;
        std::function<int()> send;
        Bytes expected;
    };
    const Case cases[] = {
        {"AllocColor", [&] { return core11ReplyAllocColor(client, &color); },
         Wire().b(1).b(0).s(40).i(0).s(0x1111).s(0x2222).s(0x3333).s(0).i(0x00ABCDEF).pad(12).bytes},
        {"AllocNamedColor", [&] { return core11ReplyAllocNamedColor(client, &exact, &color); },
         Wire().b(1).b(0).s(40).i(0).i(0x00ABCDEF).s(0x4444).s(0x5555).s(0x6666).s(0x1111)
             .s(0x2222).s(0x3333).pad(8).bytes},
        {"AllocColorCells", [&] { return core11ReplyAllocColorCells(pixels, 2, masks, 1); },
         Wire().b(1).b(0).s(40).i(3).s(2).s(1).pad(20).i(10).i(11).i(0x100).bytes},
        {"GetImage with its data padded",
         [&] { return core11ReplyGetImage(client, 39, 0x21, 24, image, 5); },
         Wire().b(1).b(24).s(39).i(2).i(0x21).pad(20).text("\1\2\3\4\5", 5).pad(3).bytes},
        {"ListExtensions", [&] { return core11ReplyListExtensions(client, 1, names, 8); },
         Wire().b(1).b(1).s(41).i(2).pad(24).text((const char *)names, 8).bytes},
        {"ListHosts", [&] { return core11ReplyListHosts(client, 38, 1, 1, hosts, 8); },
         Wire().b(1).b(1).s(38).i(2).s(1).pad(22).text((const char *)hosts, 8).bytes},
        {"Expose", [&] { return core11SendExpose(client, 0x2A, 1, 2, 30, 40, 3); },
         Wire().b(12).b(0).s(40).i(0x2A).s(1).s(2).s(30).s(40).s(3).pad(14).bytes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        client->requestCount = 40;
        client->currentSequence = 41;
        EXPECT_EQ(c.send(), 1);
        bed.pump(2);
        EXPECT_TRUE(bed.clientReceived(0).empty()); // held behind a round trip
        EXPECT_EQ(release(), c.expected);
    }
}

// The keysyms stay in the display's places, whatever their number: a
// client that reads the fifth on finds there what the display has.
TEST_F(ClientPacketTest, KeyboardMappingKeepsTheDisplaysPlaces)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> keysyms;
        uint32_t perKeycode, available, requested;
        uint32_t workarounds;
        std::vector<uint32_t> expected;
    };
    // KP_Multiply on six levels and XF86ClearGrab on the seventh.
    const std::vector<uint32_t> seven = {0xFFAA, 0xFFAA, 0xFFAA, 0xFFAA, 0xFFAA, 0xFFAA,
                                         0x1008FE21};
    const Case cases[] = {
        {"six per keycode", {'a', 'b', 'c', 'd', 'e', 'f'}, 6, 1, 1, 0,
         {'a', 'b', 'c', 'd', 'e', 'f'}},
        {"seven, the last differing", seven, 7, 1, 1, 0, seven},
        {"eight with gaps", {1, 2, 3, 4, 5, 0, 0, 8}, 8, 1, 1, 0, {1, 2, 3, 4, 5, 0, 0, 8}},
        {"NoNoXKB the same", {'a', 'b', 'c', 'd', 'e', 'f'}, 6, 1, 1, 0x4000,
         {'a', 'b', 'c', 'd', 'e', 'f'}},
        {"four per keycode", {'a', 'b', 'c', 'd'}, 4, 1, 1, 0, {'a', 'b', 'c', 'd'}},
        {"unavailable keycodes are empty", std::vector<uint32_t>(16, 9), 2, 8, 10, 0,
         {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0}},
    };
    uint32_t savedWorkarounds = proxyConfig.workarounds;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxyConfig.workarounds = c.workarounds;
        EXPECT_EQ(core11ReplyGetKeyboardMapping(client, 12, c.keysyms.data(), c.perKeycode,
                                                c.available, c.requested),
                  1);
        Wire expected;
        expected.b(1).b(c.perKeycode).s(12).i((uint32_t)c.expected.size()).pad(24);
        for (uint32_t keysym : c.expected)
            expected.i(keysym);
        EXPECT_EQ(release(), expected.bytes);
    }
    proxyConfig.workarounds = savedWorkarounds;
}

std::vector<std::string> logged;
void captureLog(LogChannel *, const char *, int, const char *message)
{
    logged.push_back(message);
}

struct ErrorTest : ClientPacketTest {
    void SetUp() override
    {
        ClientPacketTest::SetUp();
        savedHook = logWriteHook;
        savedTemplate = logXerrorChannel->activeTemplate;
        savedProblemTemplate = logProblemChannel->activeTemplate;
        logWriteHook = captureLog;
        logEnable(logXerrorChannel);
        // A recorder tap reached for a client that records nothing would
        // show here.
        logEnable(logProblemChannel);
        logged.clear();
    }
    void TearDown() override
    {
        logWriteHook = savedHook;
        logXerrorChannel->activeTemplate = savedTemplate;
        logProblemChannel->activeTemplate = savedProblemTemplate;
        ClientPacketTest::TearDown();
    }
    LogWriteHook *savedHook = nullptr;
    const char *savedTemplate = nullptr;
    const char *savedProblemTemplate = nullptr;
};

TEST_F(ErrorTest, ErrorsAreLoggedHeldAndCounted)
{
    struct Case {
        const char *name;
        Bytes request;
        uint8_t code;
        uint32_t badValue;
        const char *message;
        std::string line;
        uint16_t minor; // a core request's data byte is no minor opcode
    };
    std::string by = std::string(" by ") + scrClientName(client);
    const Case cases[] = {
        {"with a message", {4, 0, 2, 0, 1, 0, 0, 0}, 3, 0x2A, "no such window",
         "X error BadWindow 42 (no such window) detected in DestroyWindow #9 (8 bytes)" + by, 0},
        {"a large bad value in hex", {8, 0, 2, 0, 1, 0, 0, 0}, 3, 0x400001, NULL,
         "X error BadWindow 0x400001 detected in MapWindow #9 (8 bytes)" + by, 0},
        {"a BIG-REQUESTS request", {72, 2, 0, 0, 9, 9, 9, 9}, 16, 300000, NULL,
         "X error BadLength 0x493e0 detected in big PutImage #9 (300000 bytes)" + by, 0},
        {"an extension request", {200, 7, 1, 0}, 1, 200, NULL,
         "X error BadRequest 200 detected in request 200.7 #9 (4 bytes)" + by, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        client->requestCount = 9;
        uint32_t errors = client->errorCount;
        uint32_t length = c.request[2] ? 4u * c.request[2] : c.badValue;
        xprotoSendError(c.code, c.badValue, c.request.data(), length, c.message);
        EXPECT_EQ(logged, std::vector<std::string>{c.line});
        EXPECT_EQ(client->errorCount, errors + 1);
        bed.pump(2);
        EXPECT_TRUE(bed.clientReceived(0).empty());
        Bytes expected = Wire().b(0).b(c.code).s(9).i(c.badValue).s(c.minor).b(c.request[0])
                             .pad(21).bytes;
        EXPECT_EQ(release(), expected);
    }
}

TEST_F(ErrorTest, ExtensionErrorsCountFromTheFirstErrorOfTheirMajor)
{
    ExtensionRecord *extension = &proxyState->extensionRecords[150];
    ExtensionRecord saved = *extension;
    extension->name = "TEST-EXTENSION";
    extension->major = 150;
    extension->firstError = 150;
    extension->errorsSent = 4;
    const Bytes request = Wire().b(150).b(7).s(2).i(0x2A).bytes;
    client->requestCount = 0x10023; // the sequence is its low 16 bits
    EXPECT_EQ(xprotoSendExtensionError(1, 0x2A, request.data(), 8, NULL), 5);
    EXPECT_EQ(extension->errorsSent, 5);
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_EQ(release(), Wire().b(0).b(151).s(0x23).i(0x2A).s(7).b(150).pad(21).bytes);
    *extension = saved;
}

TEST_F(ErrorTest, DisplayErrorsAreLoggedWhenAskedFor)
{
    currentLink = client->links[0];
    bool saved = logXErrors;
    const Bytes error = Wire().b(0).b(3).s(17).i(0x2A).s(0).b(4).pad(21).bytes;
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        logXErrors = on;
        logged.clear();
        uint32_t errors = client->errorCount;
        EXPECT_EQ(xprotoLogXError(error.data(), "%s #%u", "bad", 5u), client);
        EXPECT_EQ(client->errorCount, errors + 1);
        std::vector<std::string> expected;
        if (on)
            expected.push_back(std::string("X error bad #5 in DestroyWindow 17 from ") +
                               client->links[0]->realDisplay->name + " to " +
                               scrClientName(client));
        EXPECT_EQ(logged, expected);
    }
    logXErrors = saved;
}

} // namespace
