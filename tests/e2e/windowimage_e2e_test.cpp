// e2e/windowimage_e2e_test.cpp - hit testing and window images of the
// model against what an Xvfb shows, with stock clients drawn through the
// road's test bed and its real handlers.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/passthrough.h"
#include "Proxy/realdisplay.h"
#include "Proxy/resource.h"
#include "Proxy/window.h"
#include "Proxy/xcore.h"
#include "Proxy/xscreen.h"
#include "support/xvfb.h"
#include "xhelpers/ximage.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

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
    ClientResult found = runXClient(
        display, {"xdotool", "search", "--sync", "--onlyvisible", "--class", className}, 15000);
    return !found.output.empty();
}

struct ImageRoad : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
        // No client is connected yet, so the road's thread reads no table.
        passUseCoreHandlers(1, 77);
        road->call([this] {
            MetaScreen *screen = proxyState->metaScreens;
            rootId = screen->rootId;
            proxyRoot = screen->heads->rootWindow;
            realRoot = screen->heads->realRoot;
        });
        // Overlapping windows of three clients on a solid background. The
        // test bed passes SHAPE through while the model has no shapes yet:
        // xeyes stays rectangular.
        ASSERT_EQ(runXClient(road->display(), {"xsetroot", "-solid", "#306090"}).exitStatus, 0);
        for (auto argv : {std::vector<std::string>{"xlogo", "-geometry", "300x300+100+100"},
                          std::vector<std::string>{"xeyes", "+shape", "-geometry", "200x200+300+250"},
                          std::vector<std::string>{"xterm", "-geometry", "40x10+350+120"}})
            clients.push_back(std::make_unique<BackgroundClient>(road->display(), argv));
        for (const char *name : {"XLogo", "XEyes", "XTerm"})
            ASSERT_TRUE(visible(xvfb.display(), name)) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let them draw
        direct = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(direct, nullptr);
    }
    void TearDown() override
    {
        if (direct)
            XCloseDisplay(direct);
        clients.clear();
        road.reset();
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
            report << " (" << points[i].first << "," << points[i].second << ") model 0x"
                   << std::hex << model[i] << " display 0x" << shown << std::dec;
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
    for (int i = 0; i < 500 && !done; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        road->call([] {});
    }
    ASSERT_TRUE(done);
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
    Collector() {
        writer.state = 32;
        writer.reserve = reserve;
        writer.user = this;
    }
    static uint8_t *reserve(void *user, uint8_t major, uint8_t dataByte, uint32_t length) {
        auto *self = static_cast<Collector *>(user);
        self->requests.emplace_back(length);
        self->requests.back()[0] = major;
        self->requests.back()[1] = dataByte;
        return self->requests.back().data();
    }
};

uint32_t word(const std::vector<uint8_t> &request, size_t at)
{
    return (uint32_t)request[at] | (uint32_t)request[at + 1] << 8 | (uint32_t)request[at + 2] << 16 |
           (uint32_t)request[at + 3] << 24;
}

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
            rowsPut[word(r, 4)] += 0;
        else if (r[0] == X_FreePixmap)
            freedPixmaps.insert(word(r, 4));
        else if (r[0] == X_PutImage)
            rowsPut[word(r, 4)] += (uint32_t)(r[14] | r[15] << 8);
        else if (r[0] == X_CreateGC)
            createdGCs.insert(word(r, 4));
        else if (r[0] == X_FreeGC)
            freedGCs.insert(word(r, 4));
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

} // namespace
