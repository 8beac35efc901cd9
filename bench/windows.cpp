// bench/windows.cpp - round trips before and right after a burst of windows.
#include "windows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "measure.h"
#include "table.h"

namespace {

constexpr int burstWindows = 100000;
// Few enough to end well within the seconds that a proxy may keep records
// of destroyed windows, enough for a steady median.
constexpr int roundTrips = 2000;

double medianUs(BenchCanvas *canvas, int n) {
    std::vector<double> us;
    if (!benchRoundTrips(canvas, n, &us)) return NAN;
    return benchMedian(us);
}

// The observer's median round trip before and after the burster's windows.
struct BeforeAfter {
    double before = NAN, after = NAN;
};

BeforeAfter measureBurst(const std::string &display, int windows,
                         std::vector<std::string> *problems) {
    BeforeAfter result;
    std::string error;
    BenchCanvasPtr observer = benchOpenCanvas(display, &error);
    BenchCanvasPtr burster = observer ? benchOpenCanvas(display, &error) : nullptr;
    if (!burster) {
        problems->push_back("window burst: " + error);
        return result;
    }
    result.before = medianUs(observer.get(), roundTrips);
    if (!benchWindows(burster.get(), windows)) {
        problems->push_back("window burst failed on " + display);
        return BeforeAfter{};
    }
    result.after = medianUs(observer.get(), roundTrips);
    if (std::isnan(result.before) || std::isnan(result.after))
        problems->push_back("window burst: round trips failed on " + display);
    return result;
}

}  // namespace

void benchRunWindowBurst(const std::vector<std::string> &displays, double scale, int runs,
                         std::vector<std::string> *problems) {
    int windows = std::max(1, int(burstWindows * scale));
    std::vector<std::vector<double>> before(displays.size()), after(displays.size());
    for (int run = 0; run < runs; run++)
        for (size_t path = 0; path < displays.size(); path++) {
            if (displays[path].empty()) continue;
            BeforeAfter measured = measureBurst(displays[path], windows, problems);
            before[path].push_back(measured.before);
            after[path].push_back(measured.after);
        }
    printf("\nanother client's round trip (us, medians of %d runs) before and right after a "
           "burst of %d windows\n", runs, windows);
    printf("%-28s %9s %9s %13s %6s\n", "path", "before", "after", "after/before", "goal");
    const char *names[] = {"direct", "relay", "proxy"};
    for (size_t path = 0; path < displays.size() && path < 3; path++) {
        double b = benchMedian(before[path]), a = benchMedian(after[path]);
        const char *goal = path == 2 && !std::isnan(a / b) ? (a / b <= 1.2 ? "met" : "MISSED") : "";
        printf("%-28s %9s %9s %13s %6s\n", names[path], benchCell(b).c_str(), benchCell(a).c_str(),
               benchCell(a / b).c_str(), goal);
    }
    printf("(goal: the proxy's round trip after the burst at most 1.2 times its own before)\n");
}
