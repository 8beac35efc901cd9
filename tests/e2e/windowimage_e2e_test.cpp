// e2e/windowimage_e2e_test.cpp - hit testing and window images of the
// model against what an Xvfb shows, with stock clients drawn through the
// road's test bed and its real handlers.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/screens/xscreen.h"
#include "support/waitfor.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"
#include "xhelpers/divede.h"
#include "xhelpers/ximage.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool visible(const std::string &display, const std::string &className)
{
    ClientResult found =
        runXClient(display, {"xdotool", "search", "--sync", "--onlyvisible", "--class", className},
                   15000);
    return !found.output.empty();
}

struct ImageRoad : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
        // No client is connected yet, so the road's thread reads no table.
        passUseModelHandlers();
        road->call([this] {
            MetaScreen *screen = proxyState->metaScreens;
            rootId = screen->rootId;
            proxyRoot = screen->heads->rootWindow;
            realRoot = screen->heads->realRoot;
        });
        // Overlapping windows of three clients on a solid background. No
        // extension is offered: xeyes stays rectangular. One after another,
        // so that they are stacked in this order (xterm over xlogo).
        ASSERT_EQ(runXClient(road->display(), {"xsetroot", "-solid", "#306090"}).exitStatus, 0);
        const std::pair<const char *, std::vector<std::string>> apps[] =
            {{"XLogo", {"xlogo", "-geometry", "300x300+100+100"}},
             {"XEyes", {"xeyes", "+shape", "-geometry", "200x200+300+250"}},
             {"XTerm", {"xterm", "-geometry", "40x10+350+120"}}};
        for (const auto &[name, argv] : apps) {
            clients.push_back(std::make_unique<BackgroundClient>(road->display(), argv));
            ASSERT_TRUE(visible(xvfb.display(), name)) << name;
        }
        direct = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(direct, nullptr);
        ASSERT_TRUE(settled()) << "the clients kept drawing";
    }
    void TearDown() override
    {
        if (direct)
            XCloseDisplay(direct);
        clients.clear();
        road.reset();
    }

    // The clients have drawn: two readings of the screen a while apart
    // are alike.
    bool settled()
    {
        std::vector<char> last;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            XImage *image = XGetImage(direct, proxyRoot, 0, 0, 800, 600, AllPlanes, ZPixmap);
            if (!image)
                return false;
            std::vector<char> now(image->data, image->data + image->bytes_per_line * image->height);
            image->f.destroy_image(image);
            if (now == last)
                return true;
            last = std::move(now);
        }
        return false;
    }

    // The window Xvfb finds under the point, descending from the proxy's
    // root window; the model's root id stands for that window.
    uint32_t directDeepest(int x, int y)
    {
        Window window = proxyRoot, child = 0;
        int cx, cy;
        while (XTranslateCoordinates(direct, realRoot, window, x, y, &cx, &cy, &child) && child)
            window = child;
        return window == proxyRoot ? rootId : (uint32_t)window;
    }

    Xvfb xvfb;
    std::unique_ptr<PassRoad> road;
    std::vector<std::unique_ptr<BackgroundClient>> clients;
    Display *direct = nullptr;
    uint32_t rootId = 0;
    Window proxyRoot = 0;
    Window realRoot = 0;
};

TEST_F(ImageRoad, DeepestWindowOverAGridIsTheOneTheDisplayFinds)
{
    std::vector<std::pair<int, int>> points;
    for (int y = 4; y < 600; y += 23)
        for (int x = 4; x < 800; x += 29)
            points.emplace_back(x, y);
    std::vector<uint32_t> model;
    road->call([&] {
        for (auto [x, y] : points)
            model.push_back(winDeepestAt(proxyState->metaScreens->rootWindow, x, y)->id);
    });
    int differences = 0, windowsHit = 0;
    std::ostringstream report;
    for (size_t i = 0; i < points.size(); i++) {
        uint32_t shown = directDeepest(points[i].first, points[i].second);
        windowsHit += model[i] != rootId;
        if (model[i] != shown && differences++ < 5)
            report << " (" << points[i].first << "," << points[i].second << ") model 0x" << std::hex
                   << model[i] << " display 0x" << shown << std::dec;
    }
    EXPECT_EQ(differences, 0) << report.str();
    EXPECT_GT(windowsHit, 100); // the grid does cross the clients' windows
}

void imageDone(ImageJob *, void *data)
{
    *static_cast<bool *>(data) = true;
}

TEST_F(ImageRoad, RootImageEqualsWhatTheDisplayShows)
{
    const int width = 800, height = 600;
    ImageFormat format = {ZPixmap, 24, 32, 32, LSBFirst, LSBFirst, 32, 0xFF0000, 0xFF00, 0xFF};
    XImage *target = ximgCreateImage(&format, width, height);
    ASSERT_NE(target, nullptr);
    bool done = false;
    const char *message = "not called";
    road->call([&] {
        message = winFetchImage(clientList, proxyState->metaScreens->rootWindow, 0, 0, width,
                                height, NULL, target, imageDone, &done);
    });
    ASSERT_EQ(message, nullptr) << message;
    // The road's thread sets it: a call in between lets it run.
    ASSERT_TRUE(waitFor(
        120000,
        [&] {
            road->call([] {});
            return done;
        },
        10));
    XImage *shown = XGetImage(direct, proxyRoot, 0, 0, width, height, AllPlanes, ZPixmap);
    ASSERT_NE(shown, nullptr);
    int differences = 0;
    std::ostringstream report;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            unsigned long got = target->f.get_pixel(target, x, y);
            unsigned long want = shown->f.get_pixel(shown, x, y) & 0xFFFFFF;
            if (got != want && differences++ < 5)
                report << " (" << x << "," << y << ") 0x" << std::hex << got << " != 0x" << want
                       << std::dec;
        }
    EXPECT_EQ(differences, 0) << report.str();
    shown->f.destroy_image(shown);
    target->f.destroy_image(target);
}

// Keeps every request of the copy.
struct Collector {
    RequestWriter writer{};
    std::vector<std::vector<uint8_t>> requests;
    Collector()
    {
        writer.state = 32;
        writer.reserve = reserve;
        writer.user = this;
    }
    static uint8_t *reserve(void *user, uint8_t major, uint8_t dataByte, uint32_t length)
    {
        auto *self = static_cast<Collector *>(user);
        self->requests.emplace_back(length);
        self->requests.back()[0] = major;
        self->requests.back()[1] = dataByte;
        return self->requests.back().data();
    }
};

TEST_F(ImageRoad, ASynchronousCopyCreatesEveryWindowAndFillsEveryPixmap)
{
    // A root background pixmap whose client is gone: a zombie read from
    // its copy on the Head.
    ASSERT_EQ(runXClient(road->display(), {"xsetroot", "-mod", "4", "4"}).exitStatus, 0);
    Collector out;
    StateCopy copy{};
    copy.writer = &out.writer;
    const char *message = "not called";
    size_t windows = 0, zombies = 0;
    road->call([&] {
        message = resCopyState(&copy);
        ProxyWindow *root = proxyState->metaScreens->rootWindow;
        for (ProxyWindow *w = root; w; w = winNextPreorder(w, root))
            windows++;
        for (ProxyPixmap *p = proxyState->zombiePixmaps; p; p = p->zombieNext)
            zombies++;
    });
    ASSERT_EQ(message, nullptr) << message;
    EXPECT_GE(zombies, 1u);
    std::map<uint32_t, uint32_t> rowsPut; // pixmap -> rows written
    std::set<uint32_t> freedPixmaps, createdGCs, freedGCs;
    size_t created = 0;
    for (const auto &r : out.requests) {
        if (r[0] == X_CreateWindow)
            created++;
        else if (r[0] == X_CreatePixmap)
            rowsPut[le32(&r[4])] += 0;
        else if (r[0] == X_FreePixmap)
            freedPixmaps.insert(le32(&r[4]));
        else if (r[0] == X_PutImage)
            rowsPut[le32(&r[4])] += (uint32_t)le16(&r[14]);
        else if (r[0] == X_CreateGC)
            createdGCs.insert(le32(&r[4]));
        else if (r[0] == X_FreeGC)
            freedGCs.insert(le32(&r[4]));
    }
    EXPECT_EQ(created, windows - 1); // the root is changed, not created
    for (auto [pixmap, rows] : rowsPut) {
        if (!freedPixmaps.count(pixmap)) { // not a GC's temporary drawable
            EXPECT_GT(rows, 0u) << std::hex << pixmap;
        }
    }
    EXPECT_GE(rowsPut.size(), zombies);
    for (uint32_t gc : freedGCs)
        EXPECT_TRUE(createdGCs.count(gc)) << std::hex << gc;
}

// ---- The cursor under the pointer ----

// What XFIXES reports of the cursor the display shows at the pointer.
struct PointerShape {
    int width = -1, height = -1, xhot = -1, yhot = -1;
    bool operator==(const PointerShape &o) const
    {
        return width == o.width && height == o.height && xhot == o.xhot && yhot == o.yhot;
    }
};

std::ostream &operator<<(std::ostream &out, const PointerShape &c)
{
    return out << c.width << "x" << c.height << " hot " << c.xhot << "," << c.yhot;
}

struct CursorProbe {
    uint32_t id = 0;    // the model's cursor; 0: none
    PointerShape model; // its first image
    PointerShape shown; // XFIXES on the display
};

// An xcb client through the road: a window with a cursor made of bitmaps,
// a child without one, and a glyph cursor to grab with.
struct CursorClient {
    xcb_connection_t *c = nullptr;
    uint32_t window = 0, child = 0, bitmapCursor = 0, grabCursor = 0;
    explicit CursorClient(const std::string &display)
    {
        c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c))
            return;
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        uint32_t source = xcb_generate_id(c), mask = xcb_generate_id(c), gc = xcb_generate_id(c);
        xcb_create_pixmap(c, 1, source, screen->root, 16, 12);
        xcb_create_pixmap(c, 1, mask, screen->root, 16, 12);
        uint32_t one = 1;
        xcb_create_gc(c, gc, source, XCB_GC_FOREGROUND, &one);
        xcb_rectangle_t all = {0, 0, 16, 12};
        xcb_poly_fill_rectangle(c, source, gc, 1, &all);
        xcb_poly_fill_rectangle(c, mask, gc, 1, &all);
        bitmapCursor = xcb_generate_id(c);
        xcb_create_cursor(c, bitmapCursor, source, mask, 0, 0, 0, 0xffff, 0xffff, 0xffff, 3, 5);
        uint32_t font = xcb_generate_id(c);
        xcb_open_font(c, font, 6, "cursor");
        grabCursor = xcb_generate_id(c);
        // The four-way arrow and its mask.
        xcb_create_glyph_cursor(c, grabCursor, font, font, 52, 53, 0, 0, 0, 0xffff, 0xffff, 0xffff);
        window = xcb_generate_id(c);
        uint32_t values[] = {0x208040, bitmapCursor};
        xcb_create_window(c, 0, window, screen->root, 60, 460, 200, 100, 0, 1, 0,
                          XCB_CW_BACK_PIXEL | XCB_CW_CURSOR, values);
        child = xcb_generate_id(c);
        xcb_create_window(c, 0, child, window, 10, 10, 50, 40, 0, 1, 0, XCB_CW_BACK_PIXEL, values);
        xcb_map_window(c, child);
        xcb_map_window(c, window);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~CursorClient()
    {
        if (c)
            xcb_disconnect(c);
    }
    bool grab(uint32_t cursor)
    {
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        xcb_grab_pointer_reply_t *reply =
            xcb_grab_pointer_reply(c,
                                   xcb_grab_pointer(c, 0, window, XCB_EVENT_MASK_BUTTON_PRESS,
                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, 0,
                                                    cursor, XCB_CURRENT_TIME),
                                   nullptr);
        bool granted = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        free(reply);
        return granted;
    }
};

PointerShape shapeOf(const CursorImage &image)
{
    return {image.width, image.height, image.hotX, image.hotY};
}

// Moves the display's pointer to (x, y) and asks both the model and the
// display which cursor shows there.
CursorProbe probe(ImageRoad &bed, int x, int y)
{
    CursorProbe result;
    runXClient(bed.xvfb.display(), {"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    XSync(bed.direct, False);
    if (XFixesCursorImage *image = XFixesGetCursorImage(bed.direct)) {
        result.shown = {image->width, image->height, image->xhot, image->yhot};
        XFree(image);
    }
    bed.road->call([&] {
        if (ProxyCursor *cursor = winCursorAt(x, y)) {
            result.id = cursor->id;
            result.model = shapeOf(cursor->images[0]);
        }
    });
    return result;
}

TEST_F(ImageRoad, CursorUnderThePointerIsTheOneTheDisplayShows)
{
    int event, error;
    ASSERT_TRUE(XFixesQueryExtension(direct, &event, &error));
    CursorClient client(road->display());
    ASSERT_NE(client.window, 0u);
    struct Point {
        int x, y;
        const char *over;
        uint32_t cursor; // 0: xterm's own
    };
    const Point points[] = {
        {400, 150, "xterm", 0},
        {240, 540, "the client's window", client.bitmapCursor},
        {90, 490, "the child, which takes its parent's", client.bitmapCursor},
    };
    uint32_t xtermCursor = 0;
    for (const Point &p : points) {
        CursorProbe seen = probe(*this, p.x, p.y);
        ASSERT_NE(seen.id, 0u) << p.over;
        if (p.cursor)
            EXPECT_EQ(seen.id, p.cursor) << p.over;
        else
            xtermCursor = seen.id;
        EXPECT_EQ(seen.model, seen.shown) << p.over;
    }
    EXPECT_NE(xtermCursor, client.bitmapCursor);

    // During a grab with a cursor, that cursor everywhere.
    ASSERT_TRUE(client.grab(client.grabCursor));
    for (auto [x, y] : {std::pair{400, 150}, {90, 490}, {200, 200}, {700, 40}, {5, 590}}) {
        CursorProbe seen = probe(*this, x, y);
        EXPECT_EQ(seen.id, client.grabCursor) << x << "," << y;
        EXPECT_EQ(seen.model, seen.shown) << x << "," << y;
    }
    // Without one, the grab window's outside it, and inside what lies there.
    ASSERT_TRUE(client.grab(0));
    for (auto [x, y] : {std::pair{400, 150}, {700, 40}, {90, 490}}) {
        CursorProbe seen = probe(*this, x, y);
        EXPECT_EQ(seen.id, client.bitmapCursor) << x << "," << y;
        EXPECT_EQ(seen.model, seen.shown) << x << "," << y;
    }
}

// ---- Window images of indexed visuals ----

// Runs winFetchImage of the window's whole area into a zeroed 24-bit
// TrueColor image and waits for it; the pixels, row by row.
std::vector<uint32_t> fetchWindow(PassRoad &road, uint32_t id, int *width, int *height)
{
    std::vector<uint32_t> pixels;
    ImageFormat format = {ZPixmap, 24, 32, 32, LSBFirst, LSBFirst, 32, 0xFF0000, 0xFF00, 0xFF};
    XImage *target = nullptr;
    bool done = false;
    const char *message = "no such window";
    road.call([&] {
        auto *window = static_cast<ProxyWindow *>(resLookupWindow(id));
        if (!window)
            return;
        *width = window->width, *height = window->height;
        target = ximgCreateImage(&format, *width, *height);
        if (target)
            message = winFetchImage(clientList, window, window->absX, window->absY, window->width,
                                    window->height, NULL, target, imageDone, &done);
    });
    EXPECT_EQ(message, nullptr) << message;
    if (!message)
        waitFor(
            120000,
            [&] {
                road.call([] {});
                return done;
            },
            10);
    EXPECT_TRUE(done);
    if (done)
        for (int y = 0; y < *height; y++)
            for (int x = 0; x < *width; x++)
                pixels.push_back(uint32_t(target->f.get_pixel(target, x, y)));
    if (target && done) // pieces still on their way would write into it
        target->f.destroy_image(target);
    return pixels;
}

Visual *pseudoColor8(Screen *screen)
{
    for (int i = 0; i < screen->ndepths; i++)
        for (int j = 0; screen->depths[i].depth == 8 && j < screen->depths[i].nvisuals; j++)
            if (screen->depths[i].visuals[j].c_class == PseudoColor)
                return &screen->depths[i].visuals[j];
    return nullptr;
}

// A window of an 8-bit PseudoColor visual filled with a writable cell of
// (0xffff, 0x8000, 0), and a sibling above it of another cell's colour
// covering its lower right.
struct IndexedWindows {
    Display *display = nullptr;
    Window covered = 0, cover = 0;
    std::string problem;
    IndexedWindows(const std::string &name, int screen)
    {
        display = XOpenDisplay(name.c_str());
        if (!display) {
            problem = "cannot open " + name;
            return;
        }
        Visual *visual = pseudoColor8(ScreenOfDisplay(display, screen));
        if (!visual) {
            problem = "no PseudoColor visual";
            return;
        }
        Window root = RootWindow(display, screen);
        Colormap colormap = visual == DefaultVisual(display, screen)
                                ? DefaultColormap(display, screen)
                                : XCreateColormap(display, root, visual, AllocNone);
        unsigned long pixels[2];
        if (!XAllocColorCells(display, colormap, False, NULL, 0, pixels, 2)) {
            problem = "no writable cells";
            return;
        }
        XColor colours[2] = {};
        colours[0].pixel = pixels[0];
        colours[0].red = 0xffff, colours[0].green = 0x8000, colours[0].blue = 0;
        colours[1].pixel = pixels[1];
        colours[1].red = 0, colours[1].green = 0x4000, colours[1].blue = 0xffff;
        colours[0].flags = colours[1].flags = DoRed | DoGreen | DoBlue;
        XStoreColors(display, colormap, colours, 2);
        XSetWindowAttributes values = {};
        values.colormap = colormap;
        values.background_pixel = pixels[0];
        values.border_pixel = 0;
        unsigned long mask = CWColormap | CWBackPixel | CWBorderPixel;
        covered =
            XCreateWindow(display, root, 40, 30, 120, 90, 0, 8, InputOutput, visual, mask, &values);
        values.background_pixel = pixels[1];
        cover = XCreateWindow(display, root, 100, 80, 120, 90, 0, 8, InputOutput, visual, mask,
                              &values);
        XMapWindow(display, covered);
        XMapWindow(display, cover);
        XSync(display, False);
    }
    ~IndexedWindows()
    {
        if (display)
            XCloseDisplay(display);
    }
};

// The covered window's image: its colour where it shows, untouched (0)
// under its sibling. Xvfb's 24-bit screen answers a GetImage of the covered
// window with the sibling's pixels under it (its 8-bit one with 0), so a
// piece fetched past the visible part shows the other cell's colour there.
void expectVisiblePartOnly(PassRoad &road, const IndexedWindows &windows)
{
    int width = 0, height = 0;
    std::vector<uint32_t> pixels = fetchWindow(road, uint32_t(windows.covered), &width, &height);
    ASSERT_EQ(pixels.size(), size_t(width) * size_t(height));
    ASSERT_EQ(width, 120);
    int differences = 0;
    std::ostringstream report;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint32_t want = x >= 60 && y >= 50 ? 0 : 0xff8000;
            uint32_t got = pixels[size_t(y) * size_t(width) + size_t(x)];
            if (got != want && differences++ < 5)
                report << " (" << x << "," << y << ") 0x" << std::hex << got << " != 0x" << want
                       << std::dec;
        }
    EXPECT_EQ(differences, 0) << report.str();
}

TEST(IndexedImage, DepthEightScreenGivesTheCellsColours)
{
    XvfbOptions options;
    options.width = 640;
    options.height = 480;
    options.extraArgs = {"-screen", "1", "640x480x8"};
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    PassRoad road(xvfb.display(), true);
    ASSERT_TRUE(road.ok()) << road.error();
    passUseModelHandlers();
    IndexedWindows windows(road.display(), 1);
    ASSERT_EQ(windows.problem, "");
    expectVisiblePartOnly(road, windows);
}

TEST(IndexedImage, EmulatedPseudoColorGivesTheCellsColours)
{
    XvfbOptions options;
    options.width = 640;
    options.height = 480;
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    PassRoad road(xvfb.display(), false, emuPseudoColor8);
    ASSERT_TRUE(road.ok()) << road.error();
    // The proxy's own setup answer lists the emulated visual.
    proxyState->setupReplyHandler = xcoreSetupReply;
    passUseModelHandlers();
    IndexedWindows windows(road.display(), 0);
    ASSERT_EQ(windows.problem, "");
    expectVisiblePartOnly(road, windows);
}

} // namespace
