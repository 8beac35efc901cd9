// bench/windows.cpp - round trips before and right after a burst of windows.
#include "windows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "measure.h"
#include "servers.h"
#include "table.h"

namespace {

constexpr int burstWindows = 100000;
// Few enough to end well within the seconds that a proxy may keep records
// of destroyed windows, enough for a steady median.
constexpr int roundTrips = 2000;

// The observer's median round trip and the carrier's CPU time per round trip
// (us), before and after the burster's windows.
struct Sample {
    double us = NAN, cpuUs = NAN;
};

Sample sampleRoundTrips(BenchCanvas *canvas, const ServerProcess *carrier) {
    std::vector<double> us;
    double cpuBefore = carrier ? carrier->cpuMs() : NAN;
    if (!benchRoundTrips(canvas, roundTrips, &us)) return Sample{};
    double cpuAfter = carrier ? carrier->cpuMs() : NAN;
    return Sample{benchMedian(us), (cpuAfter - cpuBefore) * 1e3 / roundTrips};
}

void measureBurst(const std::string &display, const ServerProcess *carrier, int windows,
                  Sample *before, Sample *after, std::vector<std::string> *problems) {
    std::string error;
    BenchCanvasPtr observer = benchOpenCanvas(display, &error);
    BenchCanvasPtr burster = observer ? benchOpenCanvas(display, &error) : nullptr;
    if (!burster) {
        problems->push_back("window burst: " + error);
        return;
    }
    *before = sampleRoundTrips(observer.get(), carrier);
    if (!benchWindows(burster.get(), windows)) {
        problems->push_back("window burst failed on " + display);
        return;
    }
    *after = sampleRoundTrips(observer.get(), carrier);
    if (std::isnan(before->us) || std::isnan(after->us))
        problems->push_back("window burst: round trips failed on " + display);
}

}  // namespace

void benchRunWindowBurst(const std::vector<std::string> &displays,
                         const std::vector<const ServerProcess *> &carriers, double scale,
                         int runs, std::vector<std::string> *problems) {
    int windows = std::max(1, int(burstWindows * scale));
    size_t paths = std::min<size_t>(displays.size(), 3);
    // [path][0: before, 1: after] of every run.
    std::vector<std::vector<double>> us[3], cpuUs[3];
    for (size_t path = 0; path < paths; path++)
        us[path].resize(2), cpuUs[path].resize(2);
    for (int run = 0; run < runs; run++)
        for (size_t path = 0; path < paths; path++) {
            if (displays[path].empty()) continue;
            Sample before, after;
            measureBurst(displays[path], carriers[path], windows, &before, &after, problems);
            us[path][0].push_back(before.us);
            us[path][1].push_back(after.us);
            cpuUs[path][0].push_back(before.cpuUs);
            cpuUs[path][1].push_back(after.cpuUs);
        }
    printf("\nanother client's round trip (medians of %d runs) before and right after a "
           "burst of %d windows\n", runs, windows);
    printf("%-10s %9s %9s %13s %6s %12s %12s %13s\n", "path", "before us", "after us",
           "after/before", "goal", "CPU before", "CPU after", "after/before");
    const char *names[] = {"direct", "relay", "proxy"};
    for (size_t path = 0; path < paths; path++) {
        double b = benchMedian(us[path][0]), a = benchMedian(us[path][1]);
        double cb = benchMedian(cpuUs[path][0]), ca = benchMedian(cpuUs[path][1]);
        const char *goal = path == 2 && !std::isnan(a / b) ? (a / b <= 1.2 ? "met" : "MISSED") : "";
        printf("%-10s %9s %9s %13s %6s %12s %12s %13s\n", names[path], benchCell(b).c_str(),
               benchCell(a).c_str(), benchCell(a / b).c_str(), goal, benchCell(cb).c_str(),
               benchCell(ca).c_str(), benchCell(ca / cb).c_str());
    }
    printf("(CPU: us per round trip of the process carrying the path, the server directly;\n"
           " goal: the proxy's round trip after the burst at most 1.2 times its own before)\n");
}
