// e2e/xcoredraw_e2e_test.cpp - the GC, drawing and image handlers of the
// program in front of an Xvfb, seen by raw clients of both byte orders: one
// scene drawn with every request of the family gives the same pixels
// through the program as directly, the refusals the program answers itself
// carry the code and sequence number the display gives, with nothing
// forwarded; stock clients draw through it as they draw directly.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "rawclient.h"
#include "support/wirebytes.h"

namespace {

typedef std::vector<uint8_t> Bytes;

typedef RawRequest Request;

// A raw client of either byte order with what its setup reply told.
struct SceneClient : RawClient {
    bool msb = false;
    uint32_t base = 0, root = 0;
    uint8_t rootDepth = 0;
    uint16_t sequence = 0;

    bool start(const std::string &display, bool msbFirst)
    {
        msb = msbFirst;
        RawSetup setup;
        if (!connect(display) || !rawSetup(fd, msb, &setup))
            return false;
        base = setup.base;
        root = setup.root;
        rootDepth = setup.rootDepth;
        return true;
    }
    Request request(uint8_t major, uint8_t data = 0) { return Request(msb, major, data); }
    bool put(const Bytes &bytes)
    {
        sequence++;
        return send(bytes);
    }
    // The next packet (a reply whole); empty at a time-out.
    Bytes next()
    {
        Bytes packet = receive(32);
        if (packet.size() == 32 && packet[0] == 1) {
            Bytes rest = receive(4 * (size_t)wireGet32(&packet[4], msb));
            packet.insert(packet.end(), rest.begin(), rest.end());
        }
        return packet;
    }
};

// Image data of n bytes in a pattern of the seed.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes data(n);
    for (size_t i = 0; i < n; i++)
        data[i] = (uint8_t)(seed + 37 * i + (i >> 5));
    return data;
}

// Draws the scene on a 64x48 pixmap and returns the GetImage reply's data
// (empty, with a failure, when anything else came back).
Bytes drawScene(SceneClient &c)
{
    const uint32_t pixmap = c.base + 1, mask = c.base + 2, gc = c.base + 3, maskGC = c.base + 4,
                   font = c.base + 5, copyGC = c.base + 6;
    std::vector<Bytes> scene = {
        c.request(X_CreatePixmap, c.rootDepth).u32(pixmap).u32(c.root).u16(64).u16(48).done(),
        c.request(X_CreatePixmap, 1).u32(mask).u32(c.root).u16(64).u16(48).done(),
        // function, foreground, background, line width, line style, cap style,
        // graphics exposures
        c.request(X_CreateGC)
            .u32(gc)
            .u32(pixmap)
            .u32(0x1 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x10000)
            .u32(3)
            .u32(0x203040)
            .u32(0xF0E0D0)
            .u32(0)
            .u32(0)
            .u32(1)
            .u32(0)
            .done(),
        c.request(X_CreateGC).u32(maskGC).u32(mask).u32(0x4).u32(1).done(),
        c.request(X_PolyFillRectangle).u32(pixmap).u32(gc).u16(0).u16(0).u16(64).u16(48).done(),
        c.request(X_ChangeGC).u32(gc).u32(0x4 | 0x10 | 0x20).u32(0x10C020).u32(3).u32(1).done(),
        c.request(X_SetDashes).u32(gc).u16(1).u16(3).raw({3, 2, 5}).done(),
        c.request(X_PolyLine, 0)
            .u32(pixmap)
            .u32(gc)
            .u16(2)
            .u16(2)
            .u16(60)
            .u16(10)
            .u16(30)
            .u16(40)
            .done(),
        c.request(X_PolySegment).u32(pixmap).u32(gc).u16(5).u16(40).u16(50).u16(5).done(),
        c.request(X_PolyRectangle).u32(pixmap).u32(gc).u16(8).u16(8).u16(20).u16(12).done(),
        c.request(X_PolyArc)
            .u32(pixmap)
            .u32(gc)
            .u16(30)
            .u16(4)
            .u16(24)
            .u16(20)
            .u16(0)
            .u16(270 * 64)
            .done(),
        c.request(X_ChangeGC).u32(gc).u32(0x10 | 0x20 | 0x400000).u32(0).u32(0).u32(0).done(),
        c.request(X_PolyFillArc)
            .u32(pixmap)
            .u32(gc)
            .u16(40)
            .u16(26)
            .u16(16)
            .u16(16)
            .u16(0)
            .u16(200 * 64)
            .done(),
        c.request(X_FillPoly)
            .u32(pixmap)
            .u32(gc)
            .u8(2)
            .u8(0)
            .u16(0)
            .u16(10)
            .u16(30)
            .u16(20)
            .u16(44)
            .u16(2)
            .u16(46)
            .done(),
        c.request(X_PolyPoint, 0)
            .u32(pixmap)
            .u32(gc)
            .u16(1)
            .u16(1)
            .u16(62)
            .u16(46)
            .u16(33)
            .u16(33)
            .done(),
        c.request(X_PolyFillRectangle).u32(mask).u32(maskGC).u16(0).u16(0).u16(20).u16(48).done(),
        c.request(X_CopyPlane)
            .u32(mask)
            .u32(pixmap)
            .u32(gc)
            .u16(0)
            .u16(0)
            .u16(44)
            .u16(0)
            .u16(20)
            .u16(16)
            .u32(1)
            .done(),
        c.request(X_CopyArea)
            .u32(pixmap)
            .u32(pixmap)
            .u32(gc)
            .u16(0)
            .u16(0)
            .u16(32)
            .u16(30)
            .u16(16)
            .u16(10)
            .done(),
        c.request(X_SetClipRectangles, 0)
            .u32(gc)
            .u16(2)
            .u16(1)
            .u16(0)
            .u16(0)
            .u16(10)
            .u16(10)
            .u16(20)
            .u16(20)
            .u16(8)
            .u16(8)
            .done(),
        c.request(X_PolyFillRectangle).u32(pixmap).u32(gc).u16(0).u16(0).u16(64).u16(48).done(),
        c.request(X_ChangeGC).u32(gc).u32(0x80000 | 0x4).u32(0x5050A0).u32(0).done(),
        c.request(X_OpenFont).u32(font).u16(5).u16(0).raw({'f', 'i', 'x', 'e', 'd'}).done(),
        c.request(X_PolyText8)
            .u32(pixmap)
            .u32(gc)
            .u16(2)
            .u16(20)
            .raw({3, 0, 'a', 'b', 'c', 255, (uint8_t)(font >> 24), (uint8_t)(font >> 16),
                  (uint8_t)(font >> 8), (uint8_t)font, 2, 1, 'x', 'y'})
            .done(),
        c.request(X_ImageText16, 2).u32(pixmap).u32(gc).u16(4).u16(44).raw({0, 'Q', 0, 'z'}).done(),
        c.request(X_CreateGC).u32(copyGC).u32(pixmap).u32(0).done(),
        c.request(X_CopyGC).u32(gc).u32(copyGC).u32(0x4 | 0x8 | 0x4000).done(),
        c.request(X_ImageText8, 2).u32(pixmap).u32(copyGC).u16(30).u16(30).raw({'o', 'k'}).done(),
        // Bitmap 13x5 with left pad 3, XYPixmap 5x4, ZPixmap 7x3; rows of 32 bits.
        c.request(X_PutImage, XYBitmap)
            .u32(pixmap)
            .u32(gc)
            .u16(13)
            .u16(5)
            .u16(40)
            .u16(2)
            .u8(3)
            .u8(1)
            .u16(0)
            .raw(pattern(5 * 4, 1))
            .done(),
        c.request(X_PutImage, XYPixmap)
            .u32(pixmap)
            .u32(gc)
            .u16(5)
            .u16(4)
            .u16(2)
            .u16(30)
            .u8(0)
            .u8(c.rootDepth)
            .u16(0)
            .raw(pattern(4 * 4 * (size_t)c.rootDepth, 2))
            .done(),
        c.request(X_PutImage, ZPixmap)
            .u32(pixmap)
            .u32(gc)
            .u16(7)
            .u16(3)
            .u16(50)
            .u16(40)
            .u8(0)
            .u8(c.rootDepth)
            .u16(0)
            .raw(pattern(7 * 4 * 3, 3))
            .done(),
        c.request(X_FreeGC).u32(copyGC).done(),
        c.request(X_GetImage, ZPixmap)
            .u32(pixmap)
            .u16(0)
            .u16(0)
            .u16(64)
            .u16(48)
            .u32(0xFFFFFFFF)
            .done(),
    };
    for (const Bytes &request : scene)
        if (!c.put(request))
            return {};
    Bytes reply = c.next();
    EXPECT_EQ(reply.size() > 32 ? reply[0] : 0xFF, 1)
        << "code " << (reply.size() > 1 ? reply[1] : 0) << " sequence "
        << (reply.size() > 3 ? wireGet16(&reply[2], c.msb) : 0);
    if (reply.size() <= 32 || reply[0] != 1)
        return {};
    EXPECT_EQ(wireGet16(&reply[2], c.msb), c.sequence);
    return Bytes(reply.begin() + 32, reply.end());
}

// The refusals the program answered itself for a request of that name
// (logged as X errors it detected).
size_t programRefusals(const ProxyRun &run, const std::string &requestName)
{
    return run.count("detected in " + requestName + " ");
}

struct DrawProgram : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"logTypes", "Errors"}); }
};

TEST_F(DrawProgram, SceneOfBothByteOrdersThroughTheProxyEqualsTheDirectOne)
{
    SceneClient direct, lsb, msb;
    ASSERT_TRUE(direct.start(real(), false));
    Bytes expected = drawScene(direct);
    ASSERT_EQ(expected.size(), 64u * 48 * 4);
    std::set<uint32_t> colours;
    for (size_t i = 0; i < expected.size(); i += 4)
        colours.insert(wireGet32(&expected[i], direct.msb));
    EXPECT_GT(colours.size(), 6u); // every part of the scene left its mark
    ASSERT_TRUE(lsb.start(proxy, false));
    EXPECT_EQ(drawScene(lsb), expected);
    ASSERT_TRUE(msb.start(proxy, true));
    EXPECT_EQ(drawScene(msb), expected);
}

// A refusal of the proxy's own (logged as one it detected), then
// GetInputFocus: its reply must be the next packet, which a second error
// (the display's, had the request gone on) would precede.
TEST_F(DrawProgram, RefusalsMatchTheDisplaysAndNothingIsForwarded)
{
    struct Case {
        const char *name;
        const char *requestName;
        uint8_t code;
        std::function<Bytes(SceneClient &)> request;
    } cases[] = {
        {"PutImage with short data", "PutImage", 16,
         [](SceneClient &c) {
             return c.request(X_PutImage, ZPixmap)
                 .u32(c.base + 1)
                 .u32(c.base + 3)
                 .u16(4)
                 .u16(4)
                 .u16(0)
                 .u16(0)
                 .u8(0)
                 .u8(c.rootDepth)
                 .u16(0)
                 .raw(pattern(32, 0))
                 .done();
         }},
        {"PutImage with a left pad that needs more data", "PutImage", 16,
         [](SceneClient &c) {
             return c.request(X_PutImage, XYBitmap)
                 .u32(c.base + 1)
                 .u32(c.base + 3)
                 .u16(32)
                 .u16(2)
                 .u16(0)
                 .u16(0)
                 .u8(1)
                 .u8(1)
                 .u16(0)
                 .raw(pattern(8, 0))
                 .done();
         }},
        {"GetImage beyond the pixmap", "GetImage", 8,
         [](SceneClient &c) {
             return c.request(X_GetImage, ZPixmap)
                 .u32(c.base + 1)
                 .u16(60)
                 .u16(0)
                 .u16(8)
                 .u16(8)
                 .u32(0xFFFFFFFF)
                 .done();
         }},
        {"GetImage of format Bitmap", "GetImage", 2,
         [](SceneClient &c) {
             return c.request(X_GetImage, XYBitmap)
                 .u32(c.base + 1)
                 .u16(0)
                 .u16(0)
                 .u16(8)
                 .u16(8)
                 .u32(0xFFFFFFFF)
                 .done();
         }},
    };
    for (const std::string &display : {real(), proxy}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(display + ": " + c.name);
            size_t before = programRefusals(*run, c.requestName);
            SceneClient client;
            ASSERT_TRUE(client.start(display, false));
            ASSERT_TRUE(client.put(client.request(X_CreatePixmap, client.rootDepth)
                                       .u32(client.base + 1)
                                       .u32(client.root)
                                       .u16(64)
                                       .u16(48)
                                       .done()));
            ASSERT_TRUE(client.put(client.request(X_CreateGC)
                                       .u32(client.base + 3)
                                       .u32(client.base + 1)
                                       .u32(0)
                                       .done()));
            ASSERT_TRUE(client.put(c.request(client)));
            uint16_t refused = client.sequence;
            ASSERT_TRUE(client.put(client.request(X_GetInputFocus).done()));
            Bytes error = client.next();
            ASSERT_EQ(error.size(), 32u);
            EXPECT_EQ(error[0], 0);
            EXPECT_EQ(error[1], c.code);
            EXPECT_EQ(wireGet16(&error[2], client.msb), refused);
            Bytes reply = client.next();
            ASSERT_GE(reply.size(), 32u);
            EXPECT_EQ(reply[0], 1);
            EXPECT_EQ(wireGet16(&reply[2], client.msb), client.sequence);
            // Logged before the error was sent, so before the reply came.
            EXPECT_EQ(programRefusals(*run, c.requestName) - before, display == proxy ? 1u : 0u);
        }
    }
}

// ---- X clients ----

// Pixel bytes of an xwd dump: behind the header and the colour entries.
std::string xwdPixels(const std::string &dump)
{
    auto field = [&](size_t index) {
        const unsigned char *p = (const unsigned char *)dump.data() + 4 * index;
        return be32(p);
    };
    if (dump.size() < 100)
        return "";
    size_t start = field(0) + 12 * field(19);
    return start < dump.size() ? dump.substr(start) : "";
}

struct DrawClients : ProgramFixture {
    // The first visible window of the search on the real display.
    std::string waitForWindow(const std::vector<std::string> &search)
    {
        std::vector<std::string> argv = {"xdotool", "search", "--sync", "--onlyvisible"};
        argv.insert(argv.end(), search.begin(), search.end());
        ClientResult found = runXClient(real(), argv, 15000);
        std::istringstream lines(found.output);
        std::string id;
        std::getline(lines, id);
        return id;
    }
    // An xwd of the window through the display once two dumps in a row agree.
    std::string stableDump(const std::string &display, const std::string &window)
    {
        std::string last;
        for (int attempt = 0; attempt < 40 && !window.empty(); attempt++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::string dump = runXClient(display, {"xwd", "-silent", "-id", window}).output;
            if (dump.size() > 100 && dump == last)
                return dump;
            last = dump;
        }
        return "";
    }
    // The client run on the display, dumped through it.
    std::string dumpClient(const std::string &display, const std::vector<std::string> &argv,
                           const std::vector<std::string> &search, const std::string &typed = "")
    {
        BackgroundClient client(display, argv);
        if (!client.ok())
            return "";
        std::string window = waitForWindow(search);
        if (!typed.empty() && !window.empty()) {
            runXClient(real(), {"xdotool", "windowfocus", "--sync", window});
            runXClient(real(), {"xdotool", "type", typed});
            runXClient(real(), {"xdotool", "key", "Return"});
        }
        return stableDump(display, window);
    }
};

TEST_F(DrawClients, XlogoAndXwudDrawAsDirectly)
{
    const std::vector<std::string> logo = {"xlogo", "-geometry", "120x120+0+0"};
    std::string direct = dumpClient(real(), logo, {"--name", "^xlogo$"});
    std::string proxied = dumpClient(proxy, logo, {"--name", "^xlogo$"});
    ASSERT_FALSE(direct.empty());
    EXPECT_GT(std::set<char>(direct.begin() + 100, direct.end()).size(), 1u) << "no logo drawn";
    EXPECT_TRUE(direct == proxied) << "xwd differs: " << direct.size() << " vs " << proxied.size();

    char path[] = "/tmp/gc-xwud-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, direct.data(), direct.size()), (ssize_t)direct.size());
    ::close(fd);
    std::string shown = dumpClient(proxy, {"xwud", "-in", path}, {"--class", "xwud"});
    unlink(path);
    EXPECT_FALSE(shown.empty());
    EXPECT_TRUE(xwdPixels(shown) == xwdPixels(direct)) << "xwud's window dumps back otherwise";
}

TEST_F(DrawClients, XtermWithTypedTextDrawsAsDirectly)
{
    char directory[] = "/tmp/gc-xterm-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    std::string typedPath = std::string(directory) + "/typed";
    // The tty echoes what is typed; cat keeps it to show that the keys came.
    const std::vector<std::string> term = {"xterm", "-fn", "fixed", "-geometry",         "30x4+0+0",
                                           "-e",    "sh",  "-c",    "cat > " + typedPath};
    std::string direct = dumpClient(real(), term, {"--class", "xterm"}, "hello gc");
    unlink(typedPath.c_str());
    std::string proxied = dumpClient(proxy, term, {"--class", "xterm"}, "hello gc");
    std::ifstream file(typedPath);
    std::string typed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    unlink(typedPath.c_str());
    rmdir(directory);
    EXPECT_EQ(typed, "hello gc\n");
    ASSERT_FALSE(direct.empty());
    EXPECT_GT(std::set<char>(direct.begin() + 100, direct.end()).size(), 1u) << "no text drawn";
    EXPECT_TRUE(direct == proxied) << "xwd differs: " << direct.size() << " vs " << proxied.size();
}

// A's pixmap is B's window background; A frees it and leaves; B's
// ClearArea still paints it. The pixels B reads back, as directly. With
// the program's run, B waits until its log shows A stopped.
Bytes zombieBackground(const std::string &display, const ProxyRun *run = nullptr)
{
    SceneClient a, b;
    if (!a.start(display, false) || !b.start(display, false))
        return {};
    const uint32_t pixmap = a.base + 1, gc = a.base + 2, window = b.base + 1, cover = b.base + 2;
    std::vector<Bytes> paint = {
        a.request(X_CreatePixmap, a.rootDepth).u32(pixmap).u32(a.root).u16(8).u16(8).done(),
        a.request(X_CreateGC).u32(gc).u32(pixmap).u32(0x4).u32(0x336699).done(),
        a.request(X_PolyFillRectangle).u32(pixmap).u32(gc).u16(0).u16(0).u16(8).u16(8).done(),
        a.request(X_ChangeGC).u32(gc).u32(0x4).u32(0xCC8844).done(),
        a.request(X_PolyFillRectangle).u32(pixmap).u32(gc).u16(0).u16(0).u16(4).u16(6).done(),
        a.request(X_GetInputFocus).done(),
    };
    for (const Bytes &request : paint)
        if (!a.put(request))
            return {};
    if (a.next().size() < 32)
        return {};
    std::vector<Bytes> show = {
        b.request(X_CreateWindow, 0)
            .u32(window)
            .u32(b.root)
            .u16(0)
            .u16(0)
            .u16(32)
            .u16(24)
            .u16(0)
            .u16(1)
            .u32(0)
            .u32(CWBackPixmap)
            .u32(pixmap)
            .done(),
        b.request(X_MapWindow).u32(window).done(),
        // Painted over, so that only ClearArea brings the tile back.
        b.request(X_CreateGC).u32(cover).u32(window).u32(0x4).u32(0x11EE22).done(),
        b.request(X_PolyFillRectangle).u32(window).u32(cover).u16(0).u16(0).u16(32).u16(24).done(),
        b.request(X_GetInputFocus).done(),
    };
    for (const Bytes &request : show)
        if (!b.put(request))
            return {};
    if (b.next().size() < 32)
        return {};
    a.put(a.request(X_FreePixmap).u32(pixmap).done());
    a.put(a.request(X_GetInputFocus).done());
    a.next();
    size_t stopsBefore = run ? run->count("stopped (") : 0;
    a.close();
    if (run && !ProxyRun::waitUntil(30000, [&] { return run->count("stopped (") > stopsBefore; }))
        return {};
    b.put(b.request(X_ClearArea, 0).u32(window).u16(0).u16(0).u16(0).u16(0).done());
    b.put(b.request(X_GetImage, ZPixmap)
              .u32(window)
              .u16(0)
              .u16(0)
              .u16(32)
              .u16(24)
              .u32(0xFFFFFFFF)
              .done());
    Bytes reply = b.next();
    return reply.size() > 32 && reply[0] == 1 ? Bytes(reply.begin() + 32, reply.end()) : Bytes{};
}

TEST_F(DrawClients, FreedPixmapOfAClientThatLeftStillPaintsAnothersBackground)
{
    start(XvfbOptions(), {"logTypes", "Clients"}); // A's stop logged
    Bytes direct = zombieBackground(real());
    ASSERT_EQ(direct.size(), 32u * 24 * 4);
    std::set<uint32_t> colours;
    for (size_t i = 0; i + 3 < direct.size(); i += 4)
        colours.insert((uint32_t)direct[i] | direct[i + 1] << 8 | direct[i + 2] << 16);
    EXPECT_EQ(colours, (std::set<uint32_t>{0x336699, 0xCC8844})) << "the tile's two colours";
    EXPECT_EQ(zombieBackground(proxy, run.get()), direct) << run->log();
}

} // namespace
