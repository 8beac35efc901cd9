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

// Images of 1 MB (the many-clients work too) and of 4 MB.
constexpr int imageSide = 512;
constexpr int largeImageSide = 1024;
constexpr int imageDepth = 24;
constexpr int imageBytesPerPixel = 4;

double imageBytesOf(int side) { return double(side) * side * imageBytesPerPixel; }

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Disconnect {
    void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

bool hasZPixmap32(const xcb_setup_t *setup) {
    xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup);
    for (; f.rem; xcb_format_next(&f))
        if (f.data->depth == imageDepth) return f.data->bits_per_pixel == 32;
    return false;
}

}  // namespace

// A connection with the first screen, a pixmap of the image size and depth
// and a GC on it.
struct BenchCanvas {
    std::string display;
    Connection c;
    xcb_screen_t *screen = nullptr;
    xcb_pixmap_t pixmap = 0;
    xcb_gcontext_t gc = 0;
};

namespace {

bool roundTrip(xcb_connection_t *c) {
    xcb_get_input_focus_reply_t *reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    free(reply);
    return reply != nullptr;
}

// Rows of an image that fit one PutImage: the maximum of BIG-REQUESTS, which
// xcb enables where the display offers it (every path does: the relay passes
// the display's own, the proxy serves it), else the core maximum of the setup.
int rowsPerPutImage(xcb_connection_t *c, int side) {
    uint64_t maxBytes = uint64_t(xcb_get_maximum_request_length(c)) * 4;
    uint64_t rows = (maxBytes - 32) / (uint64_t(side) * imageBytesPerPixel);
    return int(std::min<uint64_t>(rows, uint64_t(side)));
}

// ---- The figures (NaN when the connection failed on the way) ----

double medianRoundTripUs(BenchCanvas *canvas, int n) {
    std::vector<double> us;
    if (!benchRoundTrips(canvas, n, &us)) return NAN;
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

// The median of bursts: one burst's time rises and falls with the load
// of the machine at its moment.
double medianPipelinedMs(xcb_connection_t *c, int n, int bursts) {
    std::vector<double> ms;
    for (int i = 0; i < bursts; i++) {
        ms.push_back(pipelinedMs(c, n));
        if (std::isnan(ms.back())) return NAN;
    }
    std::nth_element(ms.begin(), ms.begin() + bursts / 2, ms.end());
    return ms[size_t(bursts / 2)];
}

// Units of the work per second; NaN when it failed.
template <typename Work>
double perSecond(double units, Work work) {
    Clock::time_point start = Clock::now();
    if (!work()) return NAN;
    return units / secondsSince(start);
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

// ---- The work of one connection ----

bool benchRoundTrips(BenchCanvas *canvas, int n, std::vector<double> *latenciesUs) {
    xcb_connection_t *c = canvas->c.get();
    latenciesUs->reserve(latenciesUs->size() + size_t(n));
    for (int i = 0; i < n; i++) {
        Clock::time_point start = Clock::now();
        if (!roundTrip(c)) return false;
        latenciesUs->push_back(secondsSince(start) * 1e6);
    }
    return true;
}

bool benchPolySegments(BenchCanvas *canvas, int n) {
    xcb_connection_t *c = canvas->c.get();
    for (int i = 0; i < n; i++) {
        xcb_segment_t segment = {int16_t(i % 500), 3, int16_t(i % 500 + 8), 40};
        xcb_poly_segment(c, canvas->pixmap, canvas->gc, 1, &segment);
    }
    return roundTrip(c);
}

bool benchNoOperations(BenchCanvas *canvas, int n) {
    xcb_connection_t *c = canvas->c.get();
    for (int i = 0; i < n; i++) xcb_no_operation(c);
    return roundTrip(c);
}

bool benchPutImages(BenchCanvas *canvas, int n, int side) {
    xcb_connection_t *c = canvas->c.get();
    // Made once, read only.
    static const std::vector<uint8_t> pixels(size_t(imageBytesOf(largeImageSide)), 0x5a);
    int rows = rowsPerPutImage(c, side);
    for (int i = 0; i < n; i++) {
        for (int y = 0; y < side; y += rows) {
            int h = std::min(rows, side - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, canvas->pixmap, canvas->gc, uint16_t(side),
                          uint16_t(h), 0, int16_t(y), 0, imageDepth,
                          uint32_t(h) * side * imageBytesPerPixel,
                          pixels.data() + size_t(y) * side * imageBytesPerPixel);
        }
    }
    return roundTrip(c);
}

bool benchGetImages(BenchCanvas *canvas, int n, int side) {
    xcb_connection_t *c = canvas->c.get();
    for (int i = 0; i < n; i++) {
        xcb_get_image_cookie_t cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, canvas->pixmap,
                                                      0, 0, uint16_t(side), uint16_t(side), ~0u);
        xcb_get_image_reply_t *reply = xcb_get_image_reply(c, cookie, nullptr);
        if (!reply) return false;
        bool whole = xcb_get_image_data_length(reply) == int(imageBytesOf(side));
        free(reply);
        if (!whole) return false;
    }
    return true;
}

double benchImageBytes() { return imageBytesOf(imageSide); }

const std::vector<BenchFigure> &benchFigures() {
    static const std::vector<BenchFigure> figures = {
        {"round trip, median", "us", false},
        {"10000 pipelined replies", "ms", false},
        {"PolySegment requests", "k/s", true},
        {"NoOperation flood", "k/s", true},
        {"PutImage 512x512x32", "MB/s", true},
        {"GetImage 512x512x32", "MB/s", true},
        {"PutImage 1024x1024x32", "MB/s", true},
        {"GetImage 1024x1024x32", "MB/s", true},
        {"connections", "1/s", true},
    };
    return figures;
}

void BenchCanvasDeleter::operator()(BenchCanvas *canvas) const { delete canvas; }

BenchCanvasPtr benchOpenCanvas(const std::string &display, std::string *error) {
    BenchCanvasPtr canvas(new BenchCanvas);
    canvas->display = display;
    canvas->c.reset(xcb_connect(display.c_str(), nullptr));
    xcb_connection_t *c = canvas->c.get();
    if (xcb_connection_has_error(c)) {
        *error = "cannot connect to " + display;
        return nullptr;
    }
    const xcb_setup_t *setup = xcb_get_setup(c);
    canvas->screen = xcb_setup_roots_iterator(setup).data;
    if (!hasZPixmap32(setup)) {
        *error = "no 32-bit pixels at depth 24 on " + display;
        return nullptr;
    }
    canvas->pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, imageDepth, canvas->pixmap, canvas->screen->root, largeImageSide,
                      largeImageSide);
    canvas->gc = xcb_generate_id(c);
    uint32_t values[] = {canvas->screen->white_pixel, 0};
    xcb_create_gc(c, canvas->gc, canvas->pixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                  values);
    for (int i = 0; i < 200; i++)  // warm up both ends
        if (!roundTrip(c)) {
            *error = "no replies from " + display;
            return nullptr;
        }
    return canvas;
}

long benchPutImageRequestBytes(BenchCanvas *canvas) {
    return 28 + long(rowsPerPutImage(canvas->c.get(), largeImageSide)) * largeImageSide *
                    imageBytesPerPixel;
}

double benchMeasureFigure(BenchCanvas *canvas, size_t figure, const BenchCounts &counts,
                          std::vector<std::string> *problems) {
    xcb_connection_t *c = canvas->c.get();
    double value = NAN;
    switch (figure) {
    case 0: value = medianRoundTripUs(canvas, counts.roundTrips); break;
    case 1: value = medianPipelinedMs(c, counts.pipelined, counts.bursts) * 10000.0 / counts.pipelined; break;
    case 2:
        value = perSecond(counts.segments,
                          [&] { return benchPolySegments(canvas, counts.segments); }) / 1e3;
        break;
    case 3:
        value = perSecond(counts.noOperations,
                          [&] { return benchNoOperations(canvas, counts.noOperations); }) / 1e3;
        break;
    case 4:
    case 6: {
        int side = figure == 4 ? imageSide : largeImageSide;
        int n = figure == 4 ? counts.images : std::max(1, counts.images / 4);
        value = perSecond(n * imageBytesOf(side) / 1e6,
                          [&] { return benchPutImages(canvas, n, side); });
        break;
    }
    case 5:
    case 7: {
        int side = figure == 5 ? imageSide : largeImageSide;
        int n = figure == 5 ? counts.images : std::max(1, counts.images / 4);
        value = perSecond(n * imageBytesOf(side) / 1e6,
                          [&] { return benchGetImages(canvas, n, side); });
        break;
    }
    case 8: value = connectionsPerSecond(canvas->display, counts.connections); break;
    }
    if (std::isnan(value))
        problems->push_back(std::string(benchFigures()[figure].name) + " failed on " +
                            canvas->display);
    return value;
}
