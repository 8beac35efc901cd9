// bench/measure.h - the request-level figures of one X display, measured
// with xcb so that one request is one call.
//
// The figures share one connection (connections per second makes its own);
// the pipelined figure is the median of several bursts of requests; the
// NoOperation flood and PolySegment end with one round trip, so that the
// display has taken every request;
// the image figures use one 512x512 pixmap of depth 24 (32 bits per pixel).
// PutImage is split to the core maximum request length of the display's
// setup on every display, never to a BIG-REQUESTS length: the same request
// stream on every path, whether or not the display offers the extension.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct BenchFigure {
    const char *name;
    const char *unit;
    bool higherIsBetter;
};

struct BenchCounts {
    int roundTrips = 20000;
    int pipelined = 10000;  // requests of one burst
    int bursts = 20;        // of pipelined requests, the median burst counts
    int segments = 200000;
    int noOperations = 200000;
    int images = 100;       // 512x512x32bpp each way
    int textLines = 20000;  // RENDER CompositeGlyphs8 of 80 glyphs each
    int composites = 1000;  // RENDER Composite of 500x500 ARGB
    int windows = 100000;   // created, mapped and destroyed one by one
    int connections = 500;
};

// The figures in the order benchMeasureFigure numbers them.
const std::vector<BenchFigure> &benchFigures();

// One display's connection with its pixmap and GC, kept from figure to
// figure so that the figures of several displays can be taken in turn.
struct BenchCanvas;
struct BenchCanvasDeleter {
    void operator()(BenchCanvas *canvas) const;
};
using BenchCanvasPtr = std::unique_ptr<BenchCanvas, BenchCanvasDeleter>;

// A connected and warmed-up canvas, or null with the reason in *error.
BenchCanvasPtr benchOpenCanvas(const std::string &display, std::string *error);

// A resource id of the canvas's client (its pixmap): a recording tool names
// the client by it.
uint32_t benchCanvasResource(BenchCanvas *canvas);

// The bytes of one PutImage request of the 4 MB image at most (the maximum
// of BIG-REQUESTS where the display offers it).
long benchPutImageRequestBytes(BenchCanvas *canvas);

// The work behind the figures, untimed, on one canvas: false when the
// connection failed on the way. One canvas belongs to one thread at a time.
// Each round trip's time in us is appended to *latenciesUs.
bool benchRoundTrips(BenchCanvas *canvas, int n, std::vector<double> *latenciesUs);
// RENDER: n CompositeGlyphs8 of 80 glyphs, n Composites of a 500x500 ARGB
// picture; the pictures and glyphs are made at the first call.
bool benchRenderText(BenchCanvas *canvas, int n);
bool benchRenderComposites(BenchCanvas *canvas, int n);
// n one-segment PolySegment or n NoOperation requests, then a round trip.
bool benchPolySegments(BenchCanvas *canvas, int n);
bool benchNoOperations(BenchCanvas *canvas, int n);
// n square images of side pixels (512 or 1024) into the pixmap (each split
// only where it passes the maximum request length), then a round trip; or n
// images out of it, each reply awaited in turn.
// pixels: side*side 32-bit pixels; NULL: every byte 0x5a, the easiest image
// for a compressor.
bool benchPutImages(BenchCanvas *canvas, int n, int side = 512, const uint8_t *pixels = nullptr);
bool benchGetImages(BenchCanvas *canvas, int n, int side = 512);
// n windows of 1x1, each created, mapped and destroyed, as children of a
// mapped window of the canvas (made at the first call); then a round trip.
bool benchWindows(BenchCanvas *canvas, int n);
// A 512x512x32 image of the kind a desktop shows, less regular than the
// one-byte one: bands of colour, gradients, text-like speckles.
const std::vector<uint8_t> &benchVariedImage();
// The bytes of one 512x512 image.
double benchImageBytes();

// The figure's value; NaN when it could not be measured (the reason is
// appended to *problems).
double benchMeasureFigure(BenchCanvas *canvas, size_t figure, const BenchCounts &counts,
                          std::vector<std::string> *problems);
