// bench/recorded.cpp - the recorded client's figures.
#include "recorded.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "measure.h"
#include "support/trelltool.h"
#include "table.h"

namespace {

// Every class of a client's traffic.
constexpr uint32_t allTypes = 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x400 | 0x800 | 0x2000;
constexpr double goalRatio = 0.75;

struct Mode {
    const char *name;
    const char *profile;  // NULL: not recorded; "": plain
};

const Mode modes[] = {{"unrecorded", nullptr}, {"plain", ""}, {"strong_compression", "strong_compression"}};
// round trip, PolySegment, PutImage 512x512 (benchFigures order)
const size_t figures[] = {0, 2, 4};

// A tool recording every client, current and future, with every class;
// null with the reason in *problems.
std::unique_ptr<TrellTool> startRecording(const std::string &display, const Mode &mode,
                                          std::vector<std::string> *problems)
{
    auto tool = std::make_unique<TrellTool>();
    if (!tool->connect(display, false)) {
        problems->push_back("recording tool: " + tool->error());
        return nullptr;
    }
    tool->discardStream();
    TrellStart start;
    start.selections = {{3, 0, allTypes}};
    if (*mode.profile) {
        start.flags = 0x4000000;
        start.profile = mode.profile;
    }
    TrellCounters counters{};
    if (!tool->start(start) || !tool->query(&counters) || counters.recordings != 1) {
        problems->push_back(std::string("no recording ") + mode.name + " on " + display);
        return nullptr;
    }
    return tool;
}

} // namespace

void benchRunRecorded(const std::string &proxyDisplay, const BenchCounts &counts, int runs,
                      std::vector<std::string> *problems)
{
    const size_t modeCount = sizeof modes / sizeof modes[0];
    // [mode][figure] holds the values of every run; [mode] the stream bytes.
    std::vector<std::vector<std::vector<double>>> values(
        modeCount, std::vector<std::vector<double>>(sizeof figures / sizeof figures[0]));
    std::vector<std::vector<double>> streamMb(modeCount);
    for (int run = 0; run < runs; run++)
        for (size_t m = 0; m < modeCount; m++) {
            std::unique_ptr<TrellTool> tool;
            if (modes[m].profile && !(tool = startRecording(proxyDisplay, modes[m], problems)))
                continue;
            std::string error;
            // Opened after the start: recorded as a client that came later.
            BenchCanvasPtr canvas = benchOpenCanvas(proxyDisplay, &error);
            if (!canvas) {
                problems->push_back(error);
                continue;
            }
            for (size_t f = 0; f < sizeof figures / sizeof figures[0]; f++)
                values[m][f].push_back(benchMeasureFigure(canvas.get(), figures[f], counts, problems));
            canvas.reset();
            if (tool) {
                if (!tool->stop("done") || !tool->waitForStatus(120000))
                    problems->push_back(std::string("no status message after ") + modes[m].name);
                streamMb[m].push_back(double(tool->streamBytes()) / 1e6);
            }
        }
    printf("\nrecorded client on %s (every class; medians of %d run%s; goal: recorded at least "
           "%.2f of unrecorded)\n",
           proxyDisplay.c_str(), runs, runs == 1 ? "" : "s", goalRatio);
    printf("%-28s %11s %11s %11s %9s %9s %6s\n", "figure", "unrecorded", "plain", "strong",
           "plain/un", "strong/un", "goal");
    for (size_t f = 0; f < sizeof figures / sizeof figures[0]; f++) {
        const BenchFigure &figure = benchFigures()[figures[f]];
        double median[modeCount], ratio[modeCount];
        bool met = true;
        for (size_t m = 0; m < modeCount; m++) {
            median[m] = benchMedian(values[m][f]);
            ratio[m] = figure.higherIsBetter ? median[m] / median[0] : median[0] / median[m];
            if (m > 0 && !(ratio[m] >= goalRatio))
                met = false;
        }
        std::string name = std::string(figure.name) + " (" + figure.unit + ")";
        printf("%-28s %11s %11s %11s %9s %9s %6s\n", name.c_str(), benchCell(median[0]).c_str(),
               benchCell(median[1]).c_str(), benchCell(median[2]).c_str(),
               benchCell(ratio[1]).c_str(), benchCell(ratio[2]).c_str(), met ? "met" : "MISSED");
    }
    printf("%-28s %11s %11s %11s\n", "stream (MB)", "", benchCell(benchMedian(streamMb[1])).c_str(),
           benchCell(benchMedian(streamMb[2])).c_str());
}
