// bench/measure.cpp - round trips, pipelined replies, small-request and
// image throughput and connection rate of one display.
#include "measure.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/uio.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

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
    // RENDER, made at the first figure that draws with it: 0 before.
    uint8_t renderMajor = 0;
    uint32_t canvasPicture = 0, ink = 0, glyphs = 0, argbSource = 0, a8 = 0;
    // The mapped parent of the windows figure: 0 before its first call.
    xcb_window_t parent = 0;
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

bool connectOnce(const std::string &display) {
    Connection c(xcb_connect(display.c_str(), nullptr));
    return !xcb_connection_has_error(c.get());
}

// Connections for 200 ms before the timed ones: a carrier that sat idle
// while the paths before it were measured (the proxy, through the relay's
// seconds) answers its first few hundred connections at half its pace
// here, while the CPUs it runs on wake up; the server never rests that
// long, so without this the figure is the wake-up, not the path.
double connectionsPerSecond(const std::string &display, int n) {
    Clock::time_point warm = Clock::now();
    while (secondsSince(warm) < 0.2)
        if (!connectOnce(display)) return NAN;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < n; i++)
        if (!connectOnce(display)) return NAN;
    return n / secondsSince(start);
}


// ---- RENDER (its requests by hand: no client library of it is needed) ----

// A RENDER request of 32-bit words after the header; its length is xcb's.
void renderRequest(BenchCanvas *canvas, uint8_t minor, std::vector<uint32_t> words) {
    words.insert(words.begin(), uint32_t(minor) << 8);
    struct iovec parts[3] = {};
    parts[2].iov_base = words.data();
    parts[2].iov_len = words.size() * 4;
    xcb_protocol_request_t protocol = {1, nullptr, canvas->renderMajor, 1};
    xcb_send_request(canvas->c.get(), 0, &parts[2], &protocol);
}

// The ids of the direct formats RGB24 (alpha no), ARGB32 and A8, read from
// QueryPictFormats; false when one is missing.
bool findFormats(BenchCanvas *canvas, uint32_t *rgb24, uint32_t *argb32, uint32_t *a8) {
    xcb_connection_t *c = canvas->c.get();
    uint32_t request = 1u << 8;
    struct iovec parts[3] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = 4;
    xcb_protocol_request_t protocol = {1, nullptr, canvas->renderMajor, 0};
    unsigned int sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, &parts[2], &protocol);
    auto *reply = static_cast<uint8_t *>(xcb_wait_for_reply(c, sequence, nullptr));
    if (!reply) return false;
    uint32_t count, length;
    memcpy(&count, reply + 8, 4);
    memcpy(&length, reply + 4, 4);
    *rgb24 = *argb32 = *a8 = 0;
    for (uint32_t i = 0; i < count && 28 * (i + 1) <= 4 * length; i++) {
        const uint8_t *f = reply + 32 + 28 * i;
        uint16_t field[8];
        memcpy(field, f + 8, 16);  // red shift and mask, green, blue, alpha
        uint32_t id;
        memcpy(&id, f, 4);
        bool direct = f[4] == 1, red = field[1] == 0xff && field[0] == 16;
        if (direct && f[5] == 24 && red && field[7] == 0) *rgb24 = id;
        if (direct && f[5] == 32 && red && field[7] == 0xff && field[6] == 24) *argb32 = id;
        if (direct && f[5] == 8 && field[1] == 0 && field[7] == 0xff) *a8 = id;
    }
    free(reply);
    return *rgb24 && *argb32 && *a8;
}

// A picture on the canvas, a solid fill, 26 glyphs of 8x12 and a
// half-transparent ARGB source of 500x500; false without RENDER.
bool prepareRender(BenchCanvas *canvas) {
    if (canvas->renderMajor) return true;
    xcb_connection_t *c = canvas->c.get();
    xcb_query_extension_reply_t *extension =
        xcb_query_extension_reply(c, xcb_query_extension(c, 6, "RENDER"), nullptr);
    bool present = extension && extension->present;
    if (present) canvas->renderMajor = extension->major_opcode;
    free(extension);
    uint32_t rgb24, argb32;
    if (!present || !findFormats(canvas, &rgb24, &argb32, &canvas->a8)) {
        canvas->renderMajor = 0;
        return false;
    }
    canvas->canvasPicture = xcb_generate_id(c);
    renderRequest(canvas, 4, {canvas->canvasPicture, canvas->pixmap, rgb24, 0});
    canvas->ink = xcb_generate_id(c);
    renderRequest(canvas, 33, {canvas->ink, 0x00000000, 0xffff4000});
    canvas->glyphs = xcb_generate_id(c);
    renderRequest(canvas, 17, {canvas->glyphs, canvas->a8});
    std::vector<uint32_t> add = {canvas->glyphs, 26};
    for (uint32_t g = 0; g < 26; g++) add.push_back('a' + g);
    for (uint32_t g = 0; g < 26; g++) {
        add.push_back(8 | 12 << 16);         // width, height
        add.push_back(0 | 12 << 16);         // x, y
        add.push_back(8 | 0 << 16);          // x and y offsets
    }
    // Xvfb shares identical glyphs between the glyph sets of its clients and
    // crashes freeing them once three clients' sets of the same glyphs have
    // lived at once (seen with three plain clients, no proxy): the glyphs of
    // each canvas differ in a few bits.
    static std::atomic<uint32_t> canvases;
    const uint32_t own = ++canvases & 0xffff;
    for (uint32_t g = 0; g < 26; g++)
        for (uint32_t row = 0; row < 12; row++)
            for (int half = 0; half < 2; half++)
                add.push_back(((row + g) % 3 ? 0xff80ff40 : 0x40ff80ff) ^ own);
    renderRequest(canvas, 20, add);
    xcb_pixmap_t source = xcb_generate_id(c);
    xcb_create_pixmap(c, 32, source, canvas->screen->root, 500, 500);
    canvas->argbSource = xcb_generate_id(c);
    renderRequest(canvas, 4, {canvas->argbSource, source, argb32, 0});
    // FillRectangles, op Src: a colour of alpha 1/2, one rectangle.
    renderRequest(canvas, 26, {1, canvas->argbSource, 0x40008000, 0x80008000, 0, 500 | 500 << 16});
    xcb_free_pixmap(c, source);
    return roundTrip(c);
}

}  // namespace

bool benchRenderText(BenchCanvas *canvas, int n) {
    if (!prepareRender(canvas)) return false;
    std::vector<uint32_t> line = {3, canvas->ink, canvas->canvasPicture, canvas->a8,
                                  canvas->glyphs, 0, 80, 0};
    char text[80];
    for (int i = 0; i < 80; i++) text[i] = char('a' + i % 26);
    line.resize(line.size() + 20);
    memcpy(&line[8], text, 80);
    for (int i = 0; i < n; i++) {
        line[7] = uint32_t(12 + 12 * (i % 40)) << 16;  // the element's dx and dy
        renderRequest(canvas, 23, line);
    }
    return roundTrip(canvas->c.get());
}

bool benchRenderComposites(BenchCanvas *canvas, int n) {
    if (!prepareRender(canvas)) return false;
    for (int i = 0; i < n; i++)  // Over, 500x500 at the origin
        renderRequest(canvas, 8, {3, canvas->argbSource, 0, canvas->canvasPicture, 0, 0, 0,
                                  500 | 500 << 16});
    return roundTrip(canvas->c.get());
}

namespace {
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

bool benchWindows(BenchCanvas *canvas, int n) {
    xcb_connection_t *c = canvas->c.get();
    if (!canvas->parent) {
        // The paths share one display: a parent on top of another's would
        // spare that path the clipping and exposures of its children, so
        // each stands beside the others, none covered.
        static int parentsMade;
        int16_t x = int16_t(64 * (parentsMade++ % std::max(1, canvas->screen->width_in_pixels / 64)));
        canvas->parent = xcb_generate_id(c);
        uint32_t overrideRedirect = 1;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, canvas->parent, canvas->screen->root, x, 0, 64,
                          64, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
        xcb_map_window(c, canvas->parent);
    }
    // One id over and over: the display has destroyed the window before it
    // reads the next CreateWindow.
    xcb_window_t window = xcb_generate_id(c);
    for (int i = 0; i < n; i++) {
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, canvas->parent, int16_t(i % 64),
                          int16_t(i / 64 % 64), 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c, window);
        xcb_destroy_window(c, window);
    }
    return roundTrip(c);
}

bool benchNoOperations(BenchCanvas *canvas, int n) {
    xcb_connection_t *c = canvas->c.get();
    for (int i = 0; i < n; i++) xcb_no_operation(c);
    return roundTrip(c);
}

bool benchPutImages(BenchCanvas *canvas, int n, int side, const uint8_t *image) {
    xcb_connection_t *c = canvas->c.get();
    // Made once, read only.
    static const std::vector<uint8_t> plain(size_t(imageBytesOf(largeImageSide)), 0x5a);
    const uint8_t *pixels = image ? image : plain.data();
    int rows = rowsPerPutImage(c, side);
    for (int i = 0; i < n; i++) {
        for (int y = 0; y < side; y += rows) {
            int h = std::min(rows, side - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, canvas->pixmap, canvas->gc, uint16_t(side),
                          uint16_t(h), 0, int16_t(y), 0, imageDepth,
                          uint32_t(h) * side * imageBytesPerPixel,
                          pixels + size_t(y) * side * imageBytesPerPixel);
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

uint32_t benchCanvasResource(BenchCanvas *canvas) { return canvas->pixmap; }

double benchImageBytes() { return imageBytesOf(imageSide); }

const std::vector<uint8_t> &benchVariedImage() {
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> pixels(size_t(imageBytesOf(imageSide)));
        static const uint32_t palette[] = {0xf0f0f0, 0x3465a4, 0xd3d7cf, 0x2e3436,
                                           0xfce94f, 0x73d216, 0xffffff};
        uint32_t noise = 12345;
        for (int y = 0; y < imageSide; y++)
            for (int x = 0; x < imageSide; x++) {
                uint32_t pixel = palette[(x / 37 + y / 23) % 7];
                if (y % 64 < 16)  // a title bar's gradient
                    pixel = uint32_t(x / 2) << 16 | uint32_t(y * 4) << 8 | 0x80;
                noise = noise * 1103515245u + 12345u;
                if (y % 12 < 9 && x % 8 < 6 && (noise >> 16) % 5 == 0)  // glyph strokes
                    pixel = 0x101010 + ((noise >> 8) & 0x0f0f0f);
                memcpy(&pixels[(size_t(y) * imageSide + size_t(x)) * imageBytesPerPixel], &pixel,
                       imageBytesPerPixel);
            }
        return pixels;
    }();
    return image;
}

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
        {"RENDER text, 80-char lines", "k/s", true},
        {"Composite 500x500 ARGB", "1/s", true},
        {"windows create-map-destroy", "k/s", true},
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
    case 8:
        value = perSecond(counts.textLines,
                          [&] { return benchRenderText(canvas, counts.textLines); }) / 1e3;
        break;
    case 9:
        value = perSecond(counts.composites,
                          [&] { return benchRenderComposites(canvas, counts.composites); });
        break;
    case 10:
        value = perSecond(counts.windows, [&] { return benchWindows(canvas, counts.windows); }) /
                1e3;
        break;
    case 11: value = connectionsPerSecond(canvas->display, counts.connections); break;
    }
    if (std::isnan(value))
        problems->push_back(std::string(benchFigures()[figure].name) + " failed on " +
                            canvas->display);
    return value;
}
