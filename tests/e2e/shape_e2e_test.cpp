// e2e/shape_e2e_test.cpp - SHAPE through the program and through the road
// in front of Xvfb: shaped stock clients (xeyes, oclock) show the same
// shapes and pictures as directly; a raw client of either byte order gets
// the same answers, errors and ShapeNotify events for a table of shape
// changes as directly; after each change of a table the model's three
// shapes of a window, with and without a border, are what the display
// reports; and a state copy replayed on a second Xvfb keeps the shapes and
// the back buffers.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/passthrough.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/extregistry.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/replaywriter.h"
#include "support/wirebytes.h"
#include "xhelpers/region.h"

#include <X11/Xlib.h>
#define Region XutilRegion // the model's Region is the region module's
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#undef Region
#include <X11/extensions/Xdbe.h>
#include <X11/extensions/shapeproto.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::string> Argv;

ClientResult runOn(const std::string &display, const Argv &argv)
{
    return runXClient(display, argv, 20000, {"XAUTHORITY=/nonexistent"});
}

bool shows(const std::string &real, const std::string &name)
{
    return !runOn(real,
                  {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + name + "$"})
                .output.empty();
}

// ---- Shaped stock clients ----

struct Seen {
    std::string shape;   // xwininfo -shape, window ids made alike
    std::string picture; // xwd of the window
    std::string errors;  // xwd's
};

// The client (named pc) on display: its xwininfo -shape and its picture as
// read on the same display, once it is shaped and two readings in a row
// agree.
Seen seenOf(const std::string &real, const std::string &display, const Argv &argv,
            const Argv &input)
{
    runOn(real, {"xdotool", "mousemove", "600", "600"});
    Argv named = {argv[0], "-name", "pc", "-title", "pc"};
    named.insert(named.end(), argv.begin() + 1, argv.end());
    BackgroundClient client(display, named, {"XAUTHORITY=/nonexistent"});
    Seen seen;
    if (!shows(real, "pc"))
        return {"no window", "", ""};
    if (!input.empty())
        runOn(real, input);
    Seen previous;
    for (int reading = 0; reading < 20; reading++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        previous = seen;
        ClientResult info = runOn(display, {"xwininfo", "-stats", "-shape", "-name", "pc"});
        seen.shape =
            std::regex_replace(info.output + info.errors, std::regex("\\b0x[0-9a-f]+"), "ID");
        ClientResult picture = runOn(display, {"xwd", "-name", "pc", "-silent"});
        seen.picture = picture.output;
        seen.errors = picture.errors;
        // The client shapes its window once it is shown.
        if (!seen.picture.empty() && seen.shape.find("Window shape extents") != std::string::npos &&
            seen.shape == previous.shape && seen.picture == previous.picture)
            break;
    }
    client.kill();
    ProxyRun::waitUntil(5000, [&] {
        return runOn(real, {"xwininfo", "-name", "pc"}).exitStatus != 0;
    });
    return seen;
}

using ShapedClients = ProgramFixture;

TEST_F(ShapedClients, XeyesAndOclockShowTheSameShapesAndPicturesAsDirectly)
{
    struct Case {
        Argv argv, input;
    } cases[] = {
        // Directly, xeyes follows the pointer by XInputExtension's raw
        // motion, which on Xvfb only relative XTEST motion gives; through
        // the program it asks where the pointer is. It draws without RENDER
        // and PRESENT, which the program does not offer yet.
        {{"xeyes", "+render", "+present", "-geometry", "180x160+40+40"},
         {"xdotool", "mousemove", "400", "300", "mousemove_relative", "1", "0",
          "mousemove_relative", "--", "-1", "0"}},
        {{"oclock", "-geometry", "150x150+40+40"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        Seen direct, through;
        // A clock shows the same only within one minute.
        for (int attempt = 0; attempt < 2; attempt++) {
            time_t before = time(nullptr) / 60;
            direct = seenOf(real(), real(), c.argv, c.input);
            through = seenOf(real(), proxy, c.argv, c.input);
            if (time(nullptr) / 60 == before)
                break;
        }
        ASSERT_NE(direct.shape.find("Window shape extents"), std::string::npos) << direct.shape;
        EXPECT_EQ(through.shape, direct.shape) << run->log();
        ASSERT_GT(direct.picture.size(), 50000u);
        ASSERT_EQ(through.picture.size(), direct.picture.size()) << through.errors << run->log();
        size_t differing = 0, first = 0;
        for (size_t i = 0; i < direct.picture.size(); i++)
            if (direct.picture[i] != through.picture[i] && !differing++)
                first = i;
        EXPECT_EQ(differing, 0u) << "bytes of the xwd file differ from " << first;
    }
    ClientResult info = runOn(proxy, {"xdpyinfo", "-ext", "SHAPE"});
    ClientResult infoDirect = runOn(real(), {"xdpyinfo", "-ext", "SHAPE"});
    auto shapePart = [](const std::string &text) {
        size_t at = text.find("SHAPE version");
        return at == std::string::npos ? std::string("none") : text.substr(at);
    };
    EXPECT_EQ(shapePart(info.output), shapePart(infoDirect.output));
    EXPECT_NE(shapePart(info.output), "none") << info.output;
}

// ---- A raw client's table ----

// A raw client of either byte order whose packets are read whole.
struct Raw {
    bool msb;
    RawClient raw;
    RawSetup setup;
    uint8_t shape = 0, shapeEvent = 0;

    explicit Raw(bool msb) : msb(msb) {}
    Bytes next()
    {
        Bytes packet = raw.receive(32, 20000);
        if (packet.size() == 32 && packet[0] == 1) {
            Bytes rest = raw.receive(4 * (size_t)wireGet32(packet, 4, msb), 20000);
            packet.insert(packet.end(), rest.begin(), rest.end());
        }
        return packet;
    }
    uint16_t sent = 0;
    void send(const Bytes &request)
    {
        sent++;
        raw.send(request);
    }
    bool connect(const std::string &display)
    {
        if (!raw.connect(display) || !rawSetup(raw.fd, msb, &setup))
            return false;
        std::string name = "SHAPE";
        send(RawRequest(msb, X_QueryExtension)
                 .u16((uint32_t)name.size())
                 .u16(0)
                 .raw((const uint8_t *)name.data(), name.size())
                 .done());
        Bytes reply = next();
        if (reply.size() != 32 || reply[0] != 1 || !reply[8])
            return false;
        shape = reply[9];
        shapeEvent = reply[10];
        return true;
    }
    RawRequest request(uint8_t minor) const { return RawRequest(msb, shape, minor); }
    // An id of the client's own range as its offset in the range.
    uint32_t alike(uint32_t id) const { return (id & ~0xFFFFu) == setup.base ? id & 0xFFFF : id; }
    // Everything the display answered up to a final GetInputFocus, with the
    // ids of the client's own range made alike and the times of the
    // ShapeNotify events cleared.
    std::vector<Bytes> answersUpToHere()
    {
        send(RawRequest(msb, X_GetInputFocus).done());
        std::vector<Bytes> answers;
        for (;;) {
            Bytes packet = next();
            if (packet.size() < 32)
                return answers;
            bool last = packet[0] == 1 && wireGet16(packet, 2, msb) == sent;
            // Past their fields errors and events carry whatever the
            // display's memory held.
            if (packet[0] == 0) {
                // BadLength's value: the program gives the length, the
                // display what an earlier error of the client left.
                wirePut32(packet, 4, packet[1] == 16 ? 0 : alike(wireGet32(packet, 4, msb)), msb);
                packet.resize(11);
            }
            if ((packet[0] & 0x7F) == shapeEvent) {
                wirePut32(packet, 4, alike(wireGet32(packet, 4, msb)), msb);
                wirePut32(packet, 16, 0, msb);
                packet.resize(21);
            }
            answers.push_back(packet);
            if (last)
                return answers;
        }
    }
};

struct Rect {
    int16_t x, y;
    uint16_t width, height;
};

// The table's requests, built for one client.
struct ShapeRequests {
    Raw &c;
    uint32_t id(uint32_t low) const { return c.setup.base | low; }
    Bytes rectangles(uint8_t op, uint8_t kind, uint8_t ordering, uint32_t window, int16_t x,
                     int16_t y, const std::vector<Rect> &list) const
    {
        RawRequest r = c.request(X_ShapeRectangles);
        r.u8(op).u8(kind).u8(ordering).u8(0).u32(window).u16((uint16_t)x).u16((uint16_t)y);
        for (const Rect &rect : list)
            r.u16((uint16_t)rect.x).u16((uint16_t)rect.y).u16(rect.width).u16(rect.height);
        return r.done();
    }
    Bytes mask(uint8_t op, uint8_t kind, uint32_t window, int16_t x, int16_t y,
               uint32_t pixmap) const
    {
        return c.request(X_ShapeMask)
            .u8(op)
            .u8(kind)
            .u16(0)
            .u32(window)
            .u16((uint16_t)x)
            .u16((uint16_t)y)
            .u32(pixmap)
            .done();
    }
    Bytes combine(uint8_t op, uint8_t kind, uint8_t sourceKind, uint32_t window, int16_t x,
                  int16_t y, uint32_t source) const
    {
        return c.request(X_ShapeCombine)
            .u8(op)
            .u8(kind)
            .u8(sourceKind)
            .u8(0)
            .u32(window)
            .u16((uint16_t)x)
            .u16((uint16_t)y)
            .u32(source)
            .done();
    }
    Bytes offset(uint8_t kind, uint32_t window, int16_t x, int16_t y) const
    {
        return c.request(X_ShapeOffset)
            .u8(kind)
            .u8(0)
            .u16(0)
            .u32(window)
            .u16((uint16_t)x)
            .u16((uint16_t)y)
            .done();
    }
};

// One step of the table: the requests of one client.
typedef std::vector<Bytes> (*Step)(const ShapeRequests &r);

constexpr uint32_t plain = 1, bordered = 2, other = 3, bitmap = 4, unknown = 0x77;

// Every window of the table is asked about after each step.
const uint32_t tableWindows[] = {plain, bordered, other};

struct TableStep {
    const char *name;
    Step requests;
};

const std::vector<Rect> twoRects = {{30, 20, 40, 10}, {5, 5, 20, 30}};

const TableStep tableSteps[] = {
    {"union into no shape",
     [](const ShapeRequests &r) {
         return std::vector<Bytes>{r.rectangles(1, 0, 0, r.id(plain), 0, 0, {{-10, -10, 30, 30}}),
                                   r.rectangles(1, 0, 0, r.id(bordered), 0, 0,
                                                {{-10, -10, 30, 30}})};
     }},
    {"subtract from no shape",
     [](const ShapeRequests &r) {
         return std::vector<Bytes>{r.rectangles(3, 0, 0, r.id(plain), 2, 3, {{0, 0, 10, 10}}),
                                   r.rectangles(3, 2, 0, r.id(bordered), 0, 0, {{0, 0, 10, 10}})};
     }},
    {"intersect into no clip shape",
     [](const ShapeRequests &r) {
         return std::vector<Bytes>{r.rectangles(2, 1, 0, r.id(plain), 0, 0, twoRects),
                                   r.rectangles(2, 1, 0, r.id(bordered), -3, 4, twoRects)};
     }},
    {"invert no input shape",
     [](const ShapeRequests &r) {
         return std::vector<Bytes>{r.rectangles(4, 2, 0, r.id(plain), 0, 0, twoRects),
                                   r.rectangles(4, 0, 0, r.id(bordered), 0, 0, twoRects)};
     }},
    {"set with each ordering",
     [](const ShapeRequests &r) {
         return std::vector<Bytes>{r.rectangles(0, 0, 0, r.id(plain), 0, 0,
                                                {{50, 50, 10, 10},
                                                 {0, 0, 20, 20},
                                                 {10, 10, 20, 20}}),
                                   r.rectangles(0, 0, 1, r.id(bordered), 0, 0,
                                                {{0, 0, 20, 20}, {30, 0, 5, 5}, {0, 40, 8, 8}}),
                                   r.rectangles(0, 1, 2, r.id(bordered), 0, 0,
                                                {{0, 0, 20, 20}, {30, 0, 5, 5}, {0, 40, 8, 8}}),
                                   r.rectangles(0, 2, 3, r.id(plain), 1, 1,
                                                {{0, 0, 20, 10}, {30, 0, 5, 10}, {0, 40, 8, 8}})};
     }},
    {"union, intersect, subtract, invert onto shapes",
     [](const ShapeRequests &r) {
         return std::vector<Bytes>{r.rectangles(1, 0, 0, r.id(plain), 5, 0, twoRects),
                                   r.rectangles(2, 0, 0, r.id(bordered), 0, 0, {{-4, -4, 15, 100}}),
                                   r.rectangles(3, 1, 0, r.id(bordered), 0, 0, {{2, 2, 4, 4}}),
                                   r.rectangles(4, 2, 0, r.id(plain), 0, 0, {{0, 0, 60, 60}})};
     }},
    {"offset of shapes and of none",
     [](const ShapeRequests &r) {
         return std::vector<Bytes>{r.offset(0, r.id(plain), 7, -3), r.offset(1, r.id(other), 4, 4),
                                   r.offset(2, r.id(other), -2, 9),
                                   r.offset(1, r.id(bordered), -1, 2)};
     }},
    {"combine from shaped and unshaped windows",
     [](const ShapeRequests &r) {
         return std::vector<Bytes>{r.combine(0, 1, 0, r.id(other), 3, 3, r.id(plain)),
                                   r.combine(1, 0, 0, r.id(plain), 0, 0, r.id(other)),
                                   r.combine(2, 0, 2, r.id(bordered), -5, 0, r.id(plain)),
                                   r.combine(3, 2, 1, r.id(plain), 0, 0, r.id(bordered)),
                                   r.combine(4, 0, 0, r.id(other), 1, 1, r.id(bordered))};
     }},
    {"mask of a bitmap, and of none",
     [](const ShapeRequests &r) {
         return std::vector<Bytes>{r.mask(0, 0, r.id(other), 2, 2, r.id(bitmap)),
                                   r.mask(3, 2, r.id(plain), 0, 0, r.id(bitmap)),
                                   r.mask(0, 1, r.id(bordered), 0, 0, 0)};
     }},
    {"refused: bad operation, kind and ordering, unknown ids",
     [](const ShapeRequests &r) {
         return std::vector<Bytes>{r.rectangles(5, 0, 0, r.id(plain), 0, 0, twoRects),
                                   r.rectangles(0, 3, 0, r.id(plain), 0, 0, twoRects),
                                   r.rectangles(0, 0, 4, r.id(plain), 0, 0, twoRects),
                                   r.rectangles(0, 0, 3, r.id(plain), 0, 0,
                                                {{30, 20, 40, 10}, {5, 5, 20, 30}}),
                                   r.rectangles(0, 0, 0, r.id(unknown), 0, 0, twoRects),
                                   r.offset(3, r.id(plain), 1, 1),
                                   r.combine(0, 0, 3, r.id(plain), 0, 0, r.id(other)),
                                   r.combine(0, 0, 0, r.id(plain), 0, 0, r.id(unknown)),
                                   r.mask(0, 0, r.id(plain), 0, 0, r.id(unknown)),
                                   r.mask(7, 0, r.id(plain), 0, 0, 0)};
     }},
    {"refused: a rectangle list that is not whole",
     [](const ShapeRequests &r) {
         Bytes cut = r.rectangles(0, 0, 0, r.id(plain), 0, 0, {{1, 2, 3, 4}});
         cut.resize(cut.size() - 4);
         cut[r.c.msb ? 3 : 2] = (uint8_t)(cut.size() / 4);
         return std::vector<Bytes>{cut};
     }},
};

// The windows of the table on a client, selecting ShapeNotify on one.
void makeWindows(Raw &c)
{
    ShapeRequests r{c};
    struct Made {
        uint32_t low;
        uint16_t width, height, border;
    } windows[] = {{plain, 60, 40, 0}, {bordered, 50, 70, 4}, {other, 45, 45, 1}};
    for (const Made &w : windows)
        c.send(RawRequest(c.msb, X_CreateWindow, 0)
                   .u32(r.id(w.low))
                   .u32(c.setup.root)
                   .u16(10)
                   .u16(10)
                   .u16(w.width)
                   .u16(w.height)
                   .u16(w.border)
                   .u16(1)
                   .u32(0)
                   .u32(0)
                   .done());
    c.send(RawRequest(c.msb, X_CreatePixmap, 1)
               .u32(r.id(bitmap))
               .u32(c.setup.root)
               .u16(16)
               .u16(16)
               .done());
    // A GC on the bitmap draws a diagonal band into it.
    c.send(RawRequest(c.msb, X_CreateGC).u32(r.id(9)).u32(r.id(bitmap)).u32(4).u32(0).done());
    c.send(RawRequest(c.msb, X_PolyFillRectangle)
               .u32(r.id(bitmap))
               .u32(r.id(9))
               .u16(0)
               .u16(0)
               .u16(16)
               .u16(16)
               .done());
    c.send(RawRequest(c.msb, X_ChangeGC).u32(r.id(9)).u32(4).u32(1).done());
    c.send(RawRequest(c.msb, X_PolyFillRectangle)
               .u32(r.id(bitmap))
               .u32(r.id(9))
               .u16(0)
               .u16(0)
               .u16(8)
               .u16(16)
               .u16(8)
               .u16(4)
               .u16(6)
               .u16(6)
               .done());
    c.send(c.request(X_ShapeSelectInput).u32(r.id(plain)).u8(1).u8(0).u16(0).done());
}

std::vector<Bytes> tableAnswers(const std::string &display, bool msb)
{
    Raw c(msb);
    if (!c.connect(display))
        return {{0xEE}};
    makeWindows(c);
    ShapeRequests r{c};
    std::vector<Bytes> answers = c.answersUpToHere();
    for (const TableStep &step : tableSteps) {
        for (const Bytes &request : step.requests(r))
            c.send(request);
        for (uint32_t window : tableWindows) {
            c.send(c.request(X_ShapeQueryExtents).u32(r.id(window)).done());
            for (uint8_t kind = 0; kind < 3; kind++)
                c.send(
                    c.request(X_ShapeGetRectangles).u32(r.id(window)).u8(kind).u8(0).u16(0).done());
        }
        std::vector<Bytes> more = c.answersUpToHere();
        answers.push_back({step.name, step.name + strlen(step.name)});
        answers.insert(answers.end(), more.begin(), more.end());
    }
    c.send(c.request(X_ShapeInputSelected).u32(r.id(plain)).done());
    std::vector<Bytes> last = c.answersUpToHere();
    answers.insert(answers.end(), last.begin(), last.end());
    return answers;
}

std::string describe(const std::vector<Bytes> &answers)
{
    std::string text;
    char hex[4];
    for (const Bytes &packet : answers) {
        for (size_t i = 0; i < packet.size() && i < 64; i++) {
            snprintf(hex, sizeof hex, "%02x", packet[i]);
            text += hex;
        }
        text += "\n";
    }
    return text;
}

using ShapeTable = ProgramFixture;

TEST_F(ShapeTable, ARawClientsAnswersEventsAndErrorsEqualTheDisplays)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        std::vector<Bytes> direct = tableAnswers(real(), msb);
        std::vector<Bytes> through = tableAnswers(proxy, msb);
        ASSERT_GT(direct.size(), 100u);
        EXPECT_EQ(describe(through), describe(direct)) << run->log();
    }
}

// ---- The model against the display ----

// The region of a model shape, or of the display's rectangles, as banded
// rectangles.
std::vector<Rect> banded(const std::vector<RegionRect> &loose)
{
    Region *region = rgnFromRectangles((uint32_t)loose.size(), loose.data(), 0);
    uint32_t count = 0;
    RegionRect *rects = region ? rgnToRectangles(region, &count) : nullptr;
    std::vector<Rect> out;
    for (uint32_t i = 0; i < count; i++)
        out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    free(rects);
    rgnDestroy(region);
    return out;
}

std::string text(const std::vector<Rect> &rects)
{
    std::string out;
    for (const Rect &r : rects)
        out += "(" + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
               std::to_string(r.width) + "x" + std::to_string(r.height) + ")";
    return out.empty() ? "empty" : out;
}

int xErrors = 0;
int countError(Display *, XErrorEvent *)
{
    xErrors++;
    return 0;
}

struct ModelBed : ::testing::Test {
    Xvfb xvfb;
    std::unique_ptr<PassRoad> road;
    Display *client = nullptr; // through the road
    Display *direct = nullptr;
    XErrorHandler savedHandler = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        direct = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(direct, nullptr);
        int major, event, error;
        ASSERT_TRUE(XQueryExtension(direct, "SHAPE", &major, &event, &error));
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
        passUseModelHandlers();
        // SHAPE starts on the road's thread, which reads the display's
        // connection that the init asks.
        ExtensionRecord *slot = nullptr;
        road->call([&] {
            extResetAll();
            xcoreSetCoreHandlers((uint8_t)major, xcoreUnsupportedRequest, xcoreUnsupportedReply);
            slot = xproxyInitExtension("SHAPE", 0, (uint8_t)major, (uint8_t)event, (uint8_t)error);
        });
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(proxyState->extensions.shapeRecord, slot);
        client = XOpenDisplay(road->display().c_str());
        ASSERT_NE(client, nullptr);
        savedHandler = XSetErrorHandler(countError);
        xErrors = 0;
    }
    void TearDown() override
    {
        XSetErrorHandler(savedHandler);
        if (client)
            XCloseDisplay(client);
        if (road)
            road->call([] { extResetAll(); });
        road.reset();
        if (direct)
            XCloseDisplay(direct);
    }

    // The model's shape of the kind; for a window without one, what the
    // display reports then: it answers the outer box of a bordered window
    // one border width short on the far sides, though it shapes with the
    // whole box.
    std::vector<Rect> modelShape(Window window, int kind, bool *shaped)
    {
        std::vector<RegionRect> loose;
        road->call([&] {
            auto *w = static_cast<ProxyWindow *>(resLookupWindow((uint32_t)window));
            if (!w)
                return;
            const Region *shape = kind == 0   ? w->boundingShape
                                  : kind == 1 ? w->clipShape
                                              : w->inputShape;
            *shaped = shape != nullptr;
            Region *defaulted = nullptr;
            if (!shape) {
                int border = kind == 1 ? 0 : w->borderWidth;
                RegionBox box = {int16_t(-border), int16_t(-border), int16_t(w->width),
                                 int16_t(w->height)};
                shape = defaulted = rgnCreate(&box, 0);
            }
            uint32_t count = 0;
            RegionRect *rects = rgnToRectangles(shape, &count);
            loose.assign(rects, rects + count);
            free(rects);
            rgnDestroy(defaulted);
        });
        return banded(loose);
    }
    std::vector<Rect> displayShape(Window window, int kind)
    {
        int count = 0, ordering = 0;
        XRectangle *list = XShapeGetRectangles(direct, window, kind, &count, &ordering);
        std::vector<RegionRect> loose;
        for (int i = 0; i < count; i++)
            loose.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
        if (list)
            XFree(list);
        return banded(loose);
    }
    void expectModelIsTheDisplays(Window window)
    {
        XSync(client, False);
        Bool bounding = False, clip = False;
        int x, y;
        unsigned w, h;
        XShapeQueryExtents(direct, window, &bounding, &x, &y, &w, &h, &clip, &x, &y, &w, &h);
        for (int kind = 0; kind < 3; kind++) {
            SCOPED_TRACE("kind " + std::to_string(kind));
            bool shaped = false;
            EXPECT_EQ(text(modelShape(window, kind, &shaped)), text(displayShape(window, kind)));
            if (kind < 2) {
                EXPECT_EQ(shaped, kind == 0 ? bounding != False : clip != False);
            }
        }
    }
};

TEST_F(ModelBed, AfterEachChangeTheModelsShapesAreTheDisplays)
{
    Window root = DefaultRootWindow(client);
    Pixmap bitmap = XCreatePixmap(client, root, 20, 20, 1);
    GC gc = XCreateGC(client, bitmap, 0, nullptr);
    XSetForeground(client, gc, 0);
    XFillRectangle(client, bitmap, gc, 0, 0, 20, 20);
    XSetForeground(client, gc, 1);
    XFillArc(client, bitmap, gc, 2, 2, 16, 16, 0, 360 * 64);
    XFreeGC(client, gc);

    for (unsigned border : {0u, 3u}) {
        SCOPED_TRACE("border " + std::to_string(border));
        Window window = XCreateSimpleWindow(client, root, 20, 20, 60, 40, border, 0, 0);
        Window source = XCreateSimpleWindow(client, root, 100, 20, 30, 30, 2, 0, 0);
        XRectangle twoRects[] = {{30, 20, 40, 10}, {5, 5, 20, 30}};
        XRectangle bigRect[] = {{-10, -10, 30, 30}};
        XRectangle unsorted[] = {{50, 30, 10, 10}, {0, 0, 20, 20}, {10, 10, 20, 20}};
        struct Case {
            const char *name;
            std::function<void()> change;
            int errors;
        } cases[] = {
            {"union into none",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeBounding, 0, 0, bigRect, 1,
                                         ShapeUnion, Unsorted);
             },
             0},
            {"subtract from none",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeInput, 3, 2, bigRect, 1,
                                         ShapeSubtract, Unsorted);
             },
             0},
            {"intersect into none",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeClip, 0, 0, twoRects, 2,
                                         ShapeIntersect, Unsorted);
             },
             0},
            {"invert none",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeBounding, 0, 0, twoRects, 2,
                                         ShapeInvert, Unsorted);
             },
             0},
            {"set unsorted",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeBounding, -2, 1, unsorted, 3,
                                         ShapeSet, Unsorted);
             },
             0},
            {"union",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeBounding, 0, 0, twoRects, 2,
                                         ShapeUnion, Unsorted);
             },
             0},
            {"intersect",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeInput, 0, 0, unsorted, 3,
                                         ShapeIntersect, Unsorted);
             },
             0},
            {"subtract",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeClip, 4, 4, bigRect, 1, ShapeSubtract,
                                         Unsorted);
             },
             0},
            {"invert",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeBounding, 0, 0, bigRect, 1,
                                         ShapeInvert, Unsorted);
             },
             0},
            {"banded promise broken",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeClip, 0, 0, unsorted, 3, ShapeSet,
                                         YXBanded);
             },
             1},
            {"bad operation",
             [&] {
                 XShapeCombineRectangles(client, window, ShapeClip, 0, 0, twoRects, 2, 9, Unsorted);
             },
             1},
            {"offset", [&] { XShapeOffsetShape(client, window, ShapeBounding, 5, -4); }, 0},
            {"combine from unshaped",
             [&] {
                 XShapeCombineShape(client, window, ShapeClip, 10, 0, source, ShapeBounding,
                                    ShapeUnion);
             },
             0},
            {"combine set",
             [&] {
                 XShapeCombineShape(client, window, ShapeInput, 1, 2, source, ShapeClip, ShapeSet);
             },
             0},
            {"mask",
             [&] {
                 XShapeCombineMask(client, window, ShapeBounding, 3, 3, bitmap, ShapeIntersect);
             },
             0},
            {"mask set",
             [&] { XShapeCombineMask(client, window, ShapeClip, 0, 0, bitmap, ShapeSet); }, 0},
            {"mask none", [&] { XShapeCombineMask(client, window, ShapeInput, 0, 0, 0, ShapeSet); },
             0},
            {"combine onto itself",
             [&] {
                 XShapeCombineShape(client, window, ShapeBounding, 0, 0, window, ShapeClip,
                                    ShapeSubtract);
             },
             0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            xErrors = 0;
            c.change();
            XSync(client, False);
            EXPECT_EQ(xErrors, c.errors);
            expectModelIsTheDisplays(window);
        }
        // An offset of a kind the window has no shape of adds none.
        Window fresh = XCreateSimpleWindow(client, root, 0, 0, 30, 20, border, 0, 0);
        XShapeOffsetShape(client, fresh, ShapeBounding, 4, 4);
        XShapeOffsetShape(client, fresh, ShapeInput, 4, 4);
        expectModelIsTheDisplays(fresh);
        ClientResult info =
            runOn(xvfb.display(), {"xwininfo", "-stats", "-shape", "-id", std::to_string(fresh)});
        EXPECT_NE(info.output.find("No window shape defined"), std::string::npos) << info.output;
        XDestroyWindow(client, fresh);
        XDestroyWindow(client, window);
        XDestroyWindow(client, source);
    }
    XFreePixmap(client, bitmap);
    XSync(client, False);
}

} // namespace

namespace {

// ---- The state copy ----

std::vector<Rect> shapeOn(Display *display, Window window, int kind)
{
    int count = 0, ordering = 0;
    XRectangle *list = XShapeGetRectangles(display, window, kind, &count, &ordering);
    std::vector<RegionRect> loose;
    for (int i = 0; i < count; i++)
        loose.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
    if (list)
        XFree(list);
    return banded(loose);
}

TEST(ShapeCopy, AReplayedCopyKeepsTheShapesAndTheBackBuffers)
{
    XvfbOptions same;
    same.width = 640;
    same.height = 480;
    Xvfb first(same), second(same);
    ASSERT_TRUE(first.ok() && second.ok()) << first.error() << second.error();
    Display *direct = XOpenDisplay(first.display().c_str());
    ASSERT_NE(direct, nullptr);
    struct Codes {
        const char *name;
        int major, event, error;
    } codes[] = {{"SHAPE", 0, 0, 0}, {"DOUBLE-BUFFER", 0, 0, 0}};
    for (Codes &c : codes)
        ASSERT_TRUE(XQueryExtension(direct, c.name, &c.major, &c.event, &c.error)) << c.name;
    PassRoad road(first.display());
    ASSERT_TRUE(road.ok()) << road.error();
    passUseModelHandlers();
    road.call([&] {
        extResetAll();
        for (const Codes &c : codes) {
            xcoreSetCoreHandlers((uint8_t)c.major, xcoreUnsupportedRequest, xcoreUnsupportedReply);
            xproxyInitExtension(c.name, 0, (uint8_t)c.major, (uint8_t)c.event, (uint8_t)c.error);
        }
    });
    Display *client = XOpenDisplay(road.display().c_str());
    ASSERT_NE(client, nullptr);
    Window root = DefaultRootWindow(client);
    Window shaped = XCreateSimpleWindow(client, root, 20, 20, 80, 60, 3, 0, 0xffffff);
    XRectangle bounding[] = {{0, 0, 40, 30}, {30, 20, 50, 40}};
    XRectangle input[] = {{5, 5, 10, 10}};
    XRectangle clip[] = {{2, 2, 60, 50}};
    XShapeCombineRectangles(client, shaped, ShapeBounding, 0, 0, bounding, 2, ShapeSet, Unsorted);
    XShapeCombineRectangles(client, shaped, ShapeInput, 0, 0, input, 1, ShapeSet, Unsorted);
    XShapeCombineRectangles(client, shaped, ShapeClip, -1, 0, clip, 1, ShapeSet, Unsorted);
    Window buffered = XCreateSimpleWindow(client, root, 200, 20, 50, 50, 0, 0, 0xffffff);
    XdbeBackBuffer back = XdbeAllocateBackBufferName(client, buffered, XdbeCopied);
    XMapWindow(client, shaped);
    XMapWindow(client, buffered);
    XSync(client, False);

    ReplayWriter replay;
    replay.mapIdsAt((uint8_t)codes[0].major, {8});
    replay.mapIdsAt((uint8_t)codes[1].major, {4, 8});
    StateCopy state{};
    state.writer = replay.writer();
    const char *message = "not run";
    uint32_t rootId = 0, colormap = 0;
    road.call([&] {
        rootId = proxyState->metaScreens->rootId;
        colormap = proxyState->metaScreens->defaultColormap;
        message = resCopyState(&state);
    });
    ASSERT_EQ(message, nullptr);
    // The bounding shape goes before the clip and input shapes.
    std::vector<uint8_t> kinds;
    for (const ReplayWriter::Request &r : replay.requests())
        if (r.major == codes[0].major)
            kinds.push_back(r.bytes[5]);
    EXPECT_EQ(kinds, (std::vector<uint8_t>{0, 1, 2}));
    ASSERT_EQ(replay.replay(second.display(), 0, rootId, colormap, [](uint32_t) { return ""; }),
              "");
    Display *target = XOpenDisplay(second.display().c_str());
    ASSERT_NE(target, nullptr);
    Window copied = (Window)replay.mapped((uint32_t)shaped);
    ASSERT_NE(copied, 0u);
    for (int kind = 0; kind < 3; kind++)
        EXPECT_EQ(text(shapeOn(target, copied, kind)), text(shapeOn(direct, shaped, kind)))
            << "kind " << kind;
    // The back buffer is there again: its window owns it.
    XdbeBackBuffer copiedBack = (XdbeBackBuffer)replay.mapped((uint32_t)back);
    ASSERT_NE(copiedBack, 0u);
    XdbeBackBufferAttributes *owner = XdbeGetBackBufferAttributes(target, copiedBack);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->window, (Window)replay.mapped((uint32_t)buffered));
    XFree(owner);
    XCloseDisplay(target);
    XCloseDisplay(client);
    road.call([] { extResetAll(); });
    road.stop();
    XCloseDisplay(direct);
}

} // namespace
