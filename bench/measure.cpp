// bench/measure.cpp - round trips, pipelined replies, small-request and
// image throughput and connection rate of one display.
#include "measure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int imageSide = 512;
constexpr int imageDepth = 24;
constexpr int imageBytesPerPixel = 4;
constexpr double imageBytes = double(imageSide) * imageSide * imageBytesPerPixel;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Disconnect {
    void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// A connection with the first screen, a pixmap of the image size and depth
// and a GC on it; empty error text when all is there.
struct Canvas {
    Connection c;
    xcb_screen_t *screen = nullptr;
    xcb_pixmap_t pixmap = 0;
    xcb_gcontext_t gc = 0;
    std::string error;
};

bool hasZPixmap32(const xcb_setup_t *setup) {
    xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup);
    for (; f.rem; xcb_format_next(&f))
        if (f.data->depth == imageDepth) return f.data->bits_per_pixel == 32;
    return false;
}

Canvas openCanvas(const std::string &display) {
    Canvas canvas;
    canvas.c.reset(xcb_connect(display.c_str(), nullptr));
    xcb_connection_t *c = canvas.c.get();
    if (xcb_connection_has_error(c)) {
        canvas.error = "cannot connect to " + display;
        return canvas;
    }
    const xcb_setup_t *setup = xcb_get_setup(c);
    canvas.screen = xcb_setup_roots_iterator(setup).data;
    if (!hasZPixmap32(setup)) {
        canvas.error = "no 32-bit pixels at depth 24 on " + display;
        return canvas;
    }
    canvas.pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, imageDepth, canvas.pixmap, canvas.screen->root, imageSide, imageSide);
    canvas.gc = xcb_generate_id(c);
    uint32_t values[] = {canvas.screen->white_pixel, 0};
    xcb_create_gc(c, canvas.gc, canvas.pixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                  values);
    return canvas;
}

bool roundTrip(xcb_connection_t *c) {
    xcb_get_input_focus_reply_t *reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    free(reply);
    return reply != nullptr;
}

// ---- The figures (NaN when the connection failed on the way) ----

double medianRoundTripUs(xcb_connection_t *c, int n) {
    std::vector<double> us;
    us.reserve(size_t(n));
    for (int i = 0; i < n; i++) {
        Clock::time_point start = Clock::now();
        if (!roundTrip(c)) return NAN;
        us.push_back(secondsSince(start) * 1e6);
    }
    std::nth_element(us.begin(), us.begin() + n / 2, us.end());
    return us[size_t(n / 2)];
}

double pipelinedMs(xcb_connection_t *c, int n) {
    std::vector<xcb_get_input_focus_cookie_t> cookies(static_cast<size_t>(n));
    Clock::time_point start = Clock::now();
    for (auto &cookie : cookies) cookie = xcb_get_input_focus(c);
    xcb_flush(c);
    for (auto &cookie : cookies) {
        xcb_get_input_focus_reply_t *reply = xcb_get_input_focus_reply(c, cookie, nullptr);
        if (!reply) return NAN;
        free(reply);
    }
    return secondsSince(start) * 1e3;
}

double segmentsPerSecond(Canvas &canvas, int n) {
    xcb_connection_t *c = canvas.c.get();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < n; i++) {
        xcb_segment_t segment = {int16_t(i % 500), 3, int16_t(i % 500 + 8), 40};
        xcb_poly_segment(c, canvas.pixmap, canvas.gc, 1, &segment);
    }
    if (!roundTrip(c)) return NAN;
    return n / secondsSince(start);
}

// Rows of the image that fit one PutImage within the display's limit.
int rowsPerPutImage(xcb_connection_t *c) {
    uint64_t maxBytes = uint64_t(xcb_get_maximum_request_length(c)) * 4;
    uint64_t rows = (maxBytes - 32) / (imageSide * imageBytesPerPixel);
    return int(std::min<uint64_t>(rows, imageSide));
}

double putImageMBps(Canvas &canvas, int n) {
    xcb_connection_t *c = canvas.c.get();
    std::vector<uint8_t> pixels(size_t(imageBytes), 0x5a);
    int rows = rowsPerPutImage(c);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < n; i++) {
        for (int y = 0; y < imageSide; y += rows) {
            int h = std::min(rows, imageSide - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, canvas.pixmap, canvas.gc, imageSide,
                          uint16_t(h), 0, int16_t(y), 0, imageDepth,
                          uint32_t(h) * imageSide * imageBytesPerPixel,
                          pixels.data() + size_t(y) * imageSide * imageBytesPerPixel);
        }
    }
    if (!roundTrip(c)) return NAN;
    return n * imageBytes / secondsSince(start) / 1e6;
}

double getImageMBps(Canvas &canvas, int n) {
    xcb_connection_t *c = canvas.c.get();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < n; i++) {
        xcb_get_image_cookie_t cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, canvas.pixmap,
                                                      0, 0, imageSide, imageSide, ~0u);
        xcb_get_image_reply_t *reply = xcb_get_image_reply(c, cookie, nullptr);
        if (!reply) return NAN;
        bool whole = xcb_get_image_data_length(reply) == int(imageBytes);
        free(reply);
        if (!whole) return NAN;
    }
    return n * imageBytes / secondsSince(start) / 1e6;
}

double connectionsPerSecond(const std::string &display, int n) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < n; i++) {
        Connection c(xcb_connect(display.c_str(), nullptr));
        if (xcb_connection_has_error(c.get())) return NAN;
    }
    return n / secondsSince(start);
}

}  // namespace

const std::vector<BenchFigure> &benchFigures() {
    static const std::vector<BenchFigure> figures = {
        {"round trip, median", "us", false},
        {"10000 pipelined replies", "ms", false},
        {"PolySegment requests", "k/s", true},
        {"PutImage 512x512x32", "MB/s", true},
        {"GetImage 512x512x32", "MB/s", true},
        {"connections", "1/s", true},
    };
    return figures;
}

std::vector<double> benchMeasure(const std::string &display, const BenchCounts &counts,
                                 std::vector<std::string> *problems) {
    std::vector<double> values(benchFigures().size(), NAN);
    Canvas canvas = openCanvas(display);
    if (!canvas.error.empty()) {
        problems->push_back(canvas.error);
        return values;
    }
    xcb_connection_t *c = canvas.c.get();
    for (int i = 0; i < 200; i++) roundTrip(c);  // warm up both ends
    values[0] = medianRoundTripUs(c, counts.roundTrips);
    values[1] = pipelinedMs(c, counts.pipelined) * 10000.0 / counts.pipelined;
    values[2] = segmentsPerSecond(canvas, counts.segments) / 1e3;
    values[3] = putImageMBps(canvas, counts.images);
    values[4] = getImageMBps(canvas, counts.images);
    values[5] = connectionsPerSecond(display, counts.connections);
    for (size_t i = 0; i < values.size(); i++)
        if (std::isnan(values[i])) problems->push_back(std::string(benchFigures()[i].name) +
                                                       " failed on " + display);
    return values;
}
