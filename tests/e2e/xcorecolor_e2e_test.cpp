// e2e/xcorecolor_e2e_test.cpp - the colormap and colour requests in front of
// an Xvfb through the road's test bed with their real handlers (and those
// of input, fonts and pixmaps on the emulated screen): raw clients
// of both byte orders get from an 8-bit screen what they get directly, and
// a 24-bit screen offers an emulated PseudoColor visual whose cells the
// proxy hands out.
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/screens/xscreen.h"
#include "support/rawio.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// ---- A raw client of either byte order ----

class RawColorClient {
public:
    explicit RawColorClient(bool msb) : msb_(msb) {}
    ~RawColorClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // Connects and reads the screen's root, base and the visual ids of the
    // PseudoColor and TrueColor visuals.
    bool open(const std::string &display)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
                 display.c_str() + 1);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        Bytes setup = {uint8_t(msb_ ? 'B' : 'l'), 0};
        wireAppend16(setup, 11, msb_);
        wireAppend16(setup, 0, msb_);
        wireAppend16(setup, 0, msb_);
        wireAppend16(setup, 0, msb_);
        wireAppend16(setup, 0, msb_);
        if (!rawWriteAll(fd_, setup))
            return false;
        Bytes head = rawReceive(fd_, 8, 60000);
        if (head.size() != 8 || head[0] != 1)
            return false;
        reply_ = head;
        Bytes body = rawReceive(fd_, 4 * wireGet16(head, 6, msb_), 60000);
        reply_.insert(reply_.end(), body.begin(), body.end());
        return parseSetup();
    }

    uint32_t id(uint32_t n) const { return base_ | n; }
    uint32_t root() const { return root_; }
    uint32_t pseudoColor() const { return pseudoColor_; }
    uint32_t trueColor() const { return trueColor_; }
    bool msb() const { return msb_; }

    // Sends the request (data byte, body) and a GetInputFocus behind it; the
    // packets that came back up to the focus reply, each as a line.
    std::vector<std::string> exchange(uint8_t major, uint8_t data, const Bytes &body)
    {
        Bytes request = {major, data};
        wireAppend16(request, uint16_t((4 + body.size() + 3) / 4), msb_);
        request.insert(request.end(), body.begin(), body.end());
        while (request.size() % 4)
            request.push_back(0);
        request.insert(request.end(), {X_GetInputFocus, 0});
        wireAppend16(request, 1, msb_);
        sequence_ += 2;
        lastReply_.clear();
        std::vector<std::string> lines;
        if (!rawWriteAll(fd_, request))
            return {"write failed"};
        for (;;) {
            Bytes packet = rawReceive(fd_, 32, 60000);
            if (packet.size() != 32)
                return lines.push_back("time-out"), lines;
            if (packet[0] == 1) {
                Bytes rest = rawReceive(fd_, 4 * size_t(wireGet32(packet, 4, msb_)), 60000);
                packet.insert(packet.end(), rest.begin(), rest.end());
            }
            if (packet[0] == 1 && wireGet16(packet, 2, msb_) == sequence_)
                return lines;
            if (packet[0] == 1)
                lastReply_ = packet;
            lines.push_back(describe(packet, major));
        }
    }
    const Bytes &lastReply() const { return lastReply_; }

private:
    bool parseSetup()
    {
        const Bytes &b = reply_;
        base_ = wireGet32(b, 12, msb_);
        mask_ = wireGet32(b, 16, msb_);
        size_t at = 40 + ((wireGet16(b, 24, msb_) + 3) & ~3u) + 8 * size_t(b[29]);
        root_ = wireGet32(b, at, msb_);
        uint32_t depths = b[at + 39];
        at += 40;
        for (uint32_t d = 0; d < depths && at + 8 <= b.size(); d++) {
            uint32_t visuals = wireGet16(b, at + 2, msb_);
            uint8_t depth = b[at];
            at += 8;
            for (uint32_t v = 0; v < visuals && at + 24 <= b.size(); v++, at += 24) {
                if (depth == 8 && b[at + 4] == PseudoColor && !pseudoColor_)
                    pseudoColor_ = wireGet32(b, at, msb_);
                if (depth == 8 && b[at + 4] == TrueColor && !trueColor_)
                    trueColor_ = wireGet32(b, at, msb_);
            }
        }
        return root_ != 0 && pseudoColor_ != 0;
    }
    // The client's own ids independent of its base.
    uint32_t ownId(uint32_t id) const
    {
        return (id & ~mask_) == base_ ? 0xC0000000 | (id & mask_) : id;
    }
    // Where the unused bytes of a reply's fixed part begin.
    static size_t unusedFrom(uint8_t major)
    {
        switch (major) {
        case X_AllocColor:
        case X_LookupColor: return 20;
        case X_AllocNamedColor:
        case X_AllocColorPlanes: return 24;
        default: return 12;
        }
    }
    // Errors by code, sequence and opcodes; replies but their unused bytes, with the
    // client's own ids made independent of its base.
    std::string describe(const Bytes &packet, uint8_t major) const
    {
        std::ostringstream text;
        if (packet[0] == 0) {
            text << "error " << +packet[1] << " #" << wireGet16(packet, 2, msb_) << " major "
                 << +packet[10] << " minor " << wireGet16(packet, 8, msb_) << " value " << std::hex
                 << ownId(wireGet32(packet, 4, msb_));
            return text.str();
        }
        text << "reply to " << +major << " #" << wireGet16(packet, 2, msb_) << ":";
        const size_t unused = unusedFrom(major);
        for (size_t at = 4; at + 4 <= packet.size(); at += 4) {
            if (at >= unused && at < 32)
                continue; // a server may leave anything there
            uint32_t word = wireGet32(packet, at, msb_);
            if (major == X_ListInstalledColormaps && at >= 32)
                word = ownId(word);
            text << " " << std::hex << word << std::dec;
        }
        return text.str();
    }

    bool msb_;
    int fd_ = -1;
    Bytes reply_;
    Bytes lastReply_;
    uint16_t sequence_ = 0;
    uint32_t base_ = 0, mask_ = 0, root_ = 0, pseudoColor_ = 0, trueColor_ = 0;
};

Bytes text(const char *name)
{
    return Bytes(name, name + strlen(name));
}

// All fifteen requests on a fresh colormap, with errors among them; the
// lines of what came back.
std::vector<std::string> colourSequence(const std::string &display, bool msb)
{
    RawColorClient c(msb);
    if (!c.open(display))
        return {"no connection"};
    std::vector<std::string> all;
    auto step = [&](const char *name, uint8_t major, uint8_t data, const Bytes &body) {
        all.push_back(std::string("-- ") + name);
        for (const std::string &line : c.exchange(major, data, body))
            all.push_back(line);
    };
    auto body = [&](std::initializer_list<uint32_t> words,
                    std::initializer_list<uint16_t> halves = {}, const Bytes &tail = {}) {
        Bytes b;
        for (uint32_t w : words)
            wireAppend32(b, w, c.msb());
        for (uint16_t h : halves)
            wireAppend16(b, h, c.msb());
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const uint32_t cm = c.id(1), copy = c.id(2), tc = c.id(3);
    step("CreateColormap", X_CreateColormap, AllocNone, body({cm, c.root(), c.pseudoColor()}));
    step("AllocColor", X_AllocColor, 0, body({cm}, {0x1111, 0x2222, 0x3333, 0}));
    const uint32_t shared = c.lastReply().size() >= 32 ? wireGet32(c.lastReply(), 16, c.msb()) : 0;
    step("AllocNamedColor", X_AllocNamedColor, 0, body({cm}, {3, 0}, text("red")));
    step("AllocNamedColor unknown", X_AllocNamedColor, 0, body({cm}, {7, 0}, text("nocolor")));
    step("AllocColorCells contiguous", X_AllocColorCells, 1, body({cm}, {2, 1}));
    Bytes cells = c.lastReply();
    const uint32_t p1 = cells.size() >= 44 ? wireGet32(cells, 32, c.msb()) : 0;
    const uint32_t plane = cells.size() >= 44 ? wireGet32(cells, 40, c.msb()) : 0;
    step("AllocColorCells not contiguous", X_AllocColorCells, 0, body({cm}, {1, 2}));
    step("AllocColorCells no colours", X_AllocColorCells, 0, body({cm}, {0, 0}));
    step("AllocColorPlanes", X_AllocColorPlanes, 0, body({cm}, {1, 1, 1, 1}));
    Bytes items = body({p1}, {0xAAAA, 0xBBBB, 0xCCCC});
    items.insert(items.end(), {7, 0});
    step("StoreColors", X_StoreColors, 0, body({cm}, {}, items));
    step("StoreNamedColor", X_StoreNamedColor, DoRed | DoBlue,
         body({cm, p1 | plane}, {4, 0}, text("blue")));
    step("QueryColors", X_QueryColors, 0, body({cm, shared, p1, p1 | plane}));
    step("LookupColor", X_LookupColor, 0, body({cm}, {5, 0}, text("green")));
    step("FreeColors", X_FreeColors, 0, body({cm, 0, shared}));
    step("FreeColors again", X_FreeColors, 0, body({cm, 0, shared}));
    step("InstallColormap", X_InstallColormap, 0, body({cm}));
    step("ListInstalledColormaps", X_ListInstalledColormaps, 0, body({c.root()}));
    step("UninstallColormap", X_UninstallColormap, 0, body({cm}));
    step("CopyColormapAndFree", X_CopyColormapAndFree, 0, body({copy, cm}));
    step("QueryColors of the copy", X_QueryColors, 0, body({copy, p1}));
    step("FreeColormap of the copy", X_FreeColormap, 0, body({copy}));
    step("AllocColor on no colormap", X_AllocColor, 0, body({c.root()}, {1, 2, 3, 0}));
    step("CreateColormap TrueColor", X_CreateColormap, AllocNone,
         body({tc, c.root(), c.trueColor()}));
    step("StoreColors on TrueColor", X_StoreColors, 0, body({tc}, {}, items));
    // Of all that is wrong, a bad alloc is named first.
    step("CreateColormap bad visual, bad alloc", X_CreateColormap, 7,
         body({c.id(4), c.root(), 0x7777}));
    step("CreateColormap bad window, bad alloc", X_CreateColormap, 2,
         body({c.id(4), 0x7FFF0001, c.pseudoColor()}));
    step("FreeColormap", X_FreeColormap, 0, body({cm}));
    return all;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    return all;
}

TEST(ColourRequests, RawClientsOfBothOrdersGetWhatTheyGetDirectly)
{
    XvfbOptions options;
    options.width = 64;
    options.height = 64;
    options.depth = 8;
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    PassRoad road(xvfb.display());
    ASSERT_TRUE(road.ok()) << road.error();
    passUseCoreHandlers(X_CreateColormap, X_LookupColor);
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        std::vector<std::string> direct = colourSequence(xvfb.display(), msb);
        std::vector<std::string> proxied = colourSequence(road.display(), msb);
        ASSERT_GT(direct.size(), 25u) << joined(direct);
        EXPECT_EQ(joined(proxied), joined(direct));
    }
}

} // namespace

namespace {

// ---- Emulated PseudoColor on a 24-bit screen ----

// The road answers clients with the setup reply of the model (its screen
// sized from the Head as start-up does), and colour requests reach their
// real handlers. Called before any client connects.
const char *useModel()
{
    MetaScreenChange fromHeads{};
    fromHeads.flags = scrChangeWidth | scrChangeHeight;
    fromHeads.referenceIndex = -1;
    proxyState->setupReplyHandler = xcoreSetupReply;
    passUseCoreHandlers(X_CreateColormap, X_LookupColor);
    passUseCoreHandlers(X_OpenFont, X_FreePixmap);
    passUseCoreHandlers(X_SetSelectionOwner, X_QueryKeymap);
    passUseCoreEvents();
    return scrApplyChange(proxyState->metaScreens, &fromHeads);
}

size_t countOf(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// The colour of a display pixel in a colormap, read directly on Xvfb.
XColor displayColour(Display *display, Colormap colormap, unsigned long pixel)
{
    XColor colour = {};
    colour.pixel = pixel;
    XQueryColor(display, colormap, &colour);
    return colour;
}

struct EmulatedScreen : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        direct = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(direct, nullptr);
        ClientResult listed = runXClient(xvfb.display(), {"xdpyinfo"});
        ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
        directVisuals = countOf(listed.output, "\n    visual id:");
    }
    void TearDown() override
    {
        if (proxy)
            XCloseDisplay(proxy);
        road.reset();
        XCloseDisplay(direct);
    }
    void start(uint32_t options)
    {
        road = std::make_unique<PassRoad>(xvfb.display(), false, options);
        ASSERT_TRUE(road->ok()) << road->error();
        ASSERT_EQ(useModel(), nullptr);
    }
    void connect()
    {
        proxy = XOpenDisplay(road->display().c_str());
        ASSERT_NE(proxy, nullptr);
    }

    Xvfb xvfb;
    Display *direct = nullptr;
    Display *proxy = nullptr;
    size_t directVisuals = 0;
    std::unique_ptr<PassRoad> road;
};

TEST_F(EmulatedScreen, PseudoColorCellsAreHandedOutByTheProxy)
{
    start(emuPseudoColor8);
    ClientResult listed = runXClient(road->display(), {"xdpyinfo"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
    EXPECT_EQ(countOf(listed.output, "\n    visual id:"), directVisuals + 1) << listed.output;
    EXPECT_EQ(countOf(listed.output, "class:    PseudoColor\n    depth:    8 planes\n"
                                     "    available colormap entries:    256\n"
                                     "    red, green, blue masks:    0x0, 0x0, 0x0"),
              1u)
        << listed.output;

    connect();
    XVisualInfo info;
    ASSERT_TRUE(XMatchVisualInfo(proxy, 0, 8, PseudoColor, &info));
    Window root = DefaultRootWindow(proxy);
    Colormap colormap = XCreateColormap(proxy, root, info.visual, AllocNone);
    // 256 colours take the cells in index order; the 257th finds none.
    for (unsigned long i = 0; i < 256; i++) {
        XColor colour = {};
        colour.red = uint16_t(i << 8);
        colour.blue = 0x8000;
        ASSERT_TRUE(XAllocColor(proxy, colormap, &colour)) << i;
        ASSERT_EQ(colour.pixel, i);
    }
    XColor extra = {};
    extra.green = 0x4000;
    EXPECT_FALSE(XAllocColor(proxy, colormap, &extra));
    // A freed cell is the next one taken; a name's colour lands in it.
    unsigned long freed = 77;
    XFreeColors(proxy, colormap, &freed, 1, 0);
    XColor named, exact;
    ASSERT_TRUE(XAllocNamedColor(proxy, colormap, "yellow", &named, &exact));
    EXPECT_EQ(named.pixel, 77u);
    // Private cells with planes; a stored colour reads back through the
    // proxy, and directly on the carrier at the index in every channel.
    Colormap cells = XCreateColormap(proxy, root, info.visual, AllocNone);
    unsigned long masks[2], pixel;
    ASSERT_TRUE(XAllocColorCells(proxy, cells, False, masks, 2, &pixel, 1));
    EXPECT_EQ(pixel, 0u);
    EXPECT_EQ(masks[0], 1u);
    EXPECT_EQ(masks[1], 2u);
    XColor stored = {};
    stored.pixel = 3;
    stored.red = 0x1200;
    stored.green = 0x3400;
    stored.blue = 0x5600;
    stored.flags = DoRed | DoGreen | DoBlue;
    XStoreColor(proxy, cells, &stored);
    XColor back = {};
    back.pixel = 3;
    XQueryColor(proxy, cells, &back);
    EXPECT_EQ(back.red >> 8, 0x12);
    EXPECT_EQ(back.blue >> 8, 0x56);
    XSync(proxy, False);
    EXPECT_EQ(displayColour(direct, cells, 0x030303).green >> 8, 0x34);
    EXPECT_EQ(displayColour(direct, colormap, 77 * 0x010101).red >> 8, 0xFF); // yellow
    EXPECT_EQ(displayColour(direct, colormap, 200 * 0x010101).red >> 8, 200);
}

TEST_F(EmulatedScreen, OnlyTheEmulatedVisualsWithOnly)
{
    start(emuPseudoColor8 | emuOnly);
    ClientResult listed = runXClient(road->display(), {"xdpyinfo"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
    EXPECT_EQ(countOf(listed.output, "\n    visual id:"), 1u) << listed.output;
    EXPECT_EQ(countOf(listed.output, "class:    PseudoColor"), 1u);
    EXPECT_NE(listed.output.find("depth of root window:    8 planes"), std::string::npos)
        << listed.output;

    // Black and white took the first cells of the default colormap, whose
    // carrier the Head shows.
    connect();
    EXPECT_EQ(BlackPixel(proxy, 0), 0u);
    EXPECT_EQ(WhitePixel(proxy, 0), 1u);
    XColor colour = {};
    colour.red = 0x8000;
    ASSERT_TRUE(XAllocColor(proxy, DefaultColormap(proxy, 0), &colour));
    EXPECT_EQ(colour.pixel, 2u);
    XSync(proxy, False);
    EXPECT_NE(proxyState->metaScreens->heads->defaultColormap, DefaultColormap(direct, 0));
    Colormap carrier = proxyState->metaScreens->heads->defaultColormap;
    EXPECT_EQ(displayColour(direct, carrier, 0x010101).red, 0xFFFF);
    EXPECT_EQ(displayColour(direct, carrier, 0x020202).red >> 8, 0x80);

    // A pixmap of the root's depth lives at the carrier's depth on Xvfb.
    Pixmap pixmap = XCreatePixmap(proxy, DefaultRootWindow(proxy), 4, 4, 8);
    XSync(proxy, False);
    Window root;
    int x, y;
    unsigned width, height, border, depth = 0;
    ASSERT_TRUE(XGetGeometry(direct, pixmap, &root, &x, &y, &width, &height, &border, &depth));
    EXPECT_EQ(depth, 24u);
}

} // namespace
