// bench/emulated.cpp - emulated against plain image figures of one proxy.
#include "emulated.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int side = 500;
constexpr int images = 200;  // each way, per run, before scaling

struct Disconnect {
    void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct Target {
    const char *name;
    uint8_t depth = 0;
    int bytesPerPixel = 0;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
};

int bitsPerPixel(const xcb_setup_t *setup, uint8_t depth) {
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem;
         xcb_format_next(&f))
        if (f.data->depth == depth) return f.data->bits_per_pixel;
    return 0;
}

// The first visual of the class and depth the screen offers, 0 when none.
xcb_visualid_t findVisual(const xcb_screen_t *screen, uint8_t visualClass, uint8_t depth) {
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem;
         xcb_depth_next(&d)) {
        if (d.data->depth != depth) continue;
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem;
             xcb_visualtype_next(&v))
            if (v.data->_class == visualClass) return v.data->visual_id;
    }
    return 0;
}

bool roundTrip(xcb_connection_t *c) {
    xcb_get_input_focus_reply_t *reply =
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    free(reply);
    return reply != nullptr;
}

// A mapped side x side window of the visual, with its own colormap, and a GC.
bool makeTarget(xcb_connection_t *c, xcb_screen_t *screen, xcb_visualid_t visual,
                Target *target) {
    xcb_colormap_t colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
    target->window = xcb_generate_id(c);
    uint32_t values[] = {0, 0, colormap};
    xcb_create_window(c, target->depth, target->window, screen->root, 0, 0, side, side, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, values);
    xcb_map_window(c, target->window);
    target->gc = xcb_generate_id(c);
    xcb_create_gc(c, target->gc, target->window, 0, nullptr);
    return roundTrip(c);
}

// n images put, each split where it passes the maximum request length, then
// a round trip; images per second, NaN when the connection failed.
double putRate(xcb_connection_t *c, const Target &target, int n) {
    const int row = (side * target.bytesPerPixel + 3) / 4 * 4;
    std::vector<uint8_t> data(size_t(row) * side);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 997);
    const uint64_t maxBytes = uint64_t(xcb_get_maximum_request_length(c)) * 4;
    const int rows = int(std::min<uint64_t>((maxBytes - 32) / uint64_t(row), side));
    auto start = Clock::now();
    for (int i = 0; i < n; i++)
        for (int y = 0; y < side; y += rows) {
            int h = std::min(rows, side - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target.window, target.gc, side,
                          uint16_t(h), 0, int16_t(y), 0, target.depth, uint32_t(row * h),
                          data.data() + size_t(row) * size_t(y));
        }
    if (!roundTrip(c)) return NAN;
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// n images got, each reply awaited in turn; images per second.
double getRate(xcb_connection_t *c, const Target &target, int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; i++) {
        xcb_get_image_reply_t *reply = xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target.window, 0, 0, side, side,
                          ~0u),
            nullptr);
        if (!reply) return NAN;
        free(reply);
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

void benchRunEmulated(const std::string &display, double scale, int runs,
                      std::vector<std::string> *problems) {
    Connection connection(xcb_connect(display.c_str(), nullptr));
    xcb_connection_t *c = connection.get();
    if (xcb_connection_has_error(c)) {
        problems->push_back("cannot connect to " + display);
        return;
    }
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
    Target emulated{"emulated PseudoColor 8"}, plain{"TrueColor 24"};
    emulated.depth = 8;
    plain.depth = 24;
    xcb_visualid_t indexed = findVisual(screen, XCB_VISUAL_CLASS_PSEUDO_COLOR, 8);
    xcb_visualid_t direct = findVisual(screen, XCB_VISUAL_CLASS_TRUE_COLOR, 24);
    emulated.bytesPerPixel = bitsPerPixel(setup, 8) / 8;
    plain.bytesPerPixel = bitsPerPixel(setup, 24) / 8;
    if (!indexed || !direct || emulated.bytesPerPixel != 1 || plain.bytesPerPixel != 4) {
        problems->push_back(display + " offers no 8-bit PseudoColor beside 24-bit TrueColor"
                                      " (start the proxy with emulateVisual PseudoColor8)");
        return;
    }
    if (!makeTarget(c, screen, indexed, &emulated) || !makeTarget(c, screen, direct, &plain)) {
        problems->push_back("cannot make the windows on " + display);
        return;
    }
    const int n = std::max(1, int(images * scale));
    // [target][put or get] holds the rate of every run.
    std::vector<double> rates[2][2];
    Target *targets[2] = {&emulated, &plain};
    for (int run = 0; run < runs; run++)
        for (int t = 0; t < 2; t++) {
            rates[t][0].push_back(putRate(c, *targets[t], n));
            rates[t][1].push_back(getRate(c, *targets[t], n));
        }
    printf("emulated visual on %s: medians of %d run%s, %d images of %dx%d each way\n",
           display.c_str(), runs, runs == 1 ? "" : "s", n, side, side);
    printf("%-28s %12s %12s %16s %6s\n", "figure (images/s)", "emulated", "plain",
           "emulated/plain", "goal");
    const char *names[2] = {"PutImage 500x500", "GetImage 500x500"};
    for (int way = 0; way < 2; way++) {
        double e = benchMedian(rates[0][way]), p = benchMedian(rates[1][way]);
        double ratio = e / p;
        printf("%-28s %12s %12s %16s %6s\n", names[way], benchCell(e).c_str(),
               benchCell(p).c_str(), benchCell(ratio).c_str(),
               std::isnan(ratio) ? "" : ratio >= 0.8 ? "met" : "MISSED");
        if (std::isnan(e) || std::isnan(p))
            problems->push_back(std::string(names[way]) + " failed on " + display);
    }
    printf("(goal: the emulated path at least 0.8 as fast as the plain one)\n");
}
