// bench/measure.h - the request-level figures of one X display, measured
// with xcb so that one request is one call.
//
// The figures share one connection (connections per second makes its own);
// the image figures use one 512x512 pixmap of depth 24 (32 bits per pixel)
// and split PutImage to the display's maximum request length, so that a
// display without BIG-REQUESTS is measured too.
#pragma once
#include <string>
#include <vector>

struct BenchFigure {
    const char *name;
    const char *unit;
    bool higherIsBetter;
};

struct BenchCounts {
    int roundTrips = 20000;
    int pipelined = 10000;
    int segments = 200000;
    int images = 100;       // 512x512x32bpp each way
    int connections = 500;
};

// The figures in the order benchMeasure reports them.
const std::vector<BenchFigure> &benchFigures();

// One value per figure; a figure that could not be measured is NaN and its
// reason is appended to *problems.
std::vector<double> benchMeasure(const std::string &display, const BenchCounts &counts,
                                 std::vector<std::string> *problems);
