// bench/recorded.cpp - the recorded client's figures.
#include "recorded.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "measure.h"
#include "servers.h"
#include "support/trelltool.h"
#include "table.h"

namespace {

// Every class of a client's traffic.
constexpr uint32_t allTypes = 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x400 | 0x800 | 0x2000;
constexpr double goalRatio = 0.75;
// An unrecorded client beside a Recording pays one flag test per packet.
constexpr double besideGoalRatio = 0.95;
// The client selection that takes current and future clients alike.
constexpr uint32_t everyClient = 3;

struct Mode {
    const char *name;
    const char *profile;  // NULL: the measured client is not recorded; "": plain
    bool besideOther;     // another client is recorded (plain), the measured one not
};

const Mode modes[] = {{"unrecorded", nullptr, false},
                      {"beside", nullptr, true},
                      {"plain", "", false},
                      {"strong_compression", "strong_compression", false}};
constexpr size_t modeCount = sizeof modes / sizeof modes[0];
// round trip, PolySegment, PutImage 512x512 (benchFigures order)
const size_t figures[] = {0, 2, 4};
constexpr size_t figureCount = sizeof figures / sizeof figures[0];

// A tool recording the client that owns resource (everyClient: every client,
// current and future) with every class; null with the reason in *problems.
std::unique_ptr<TrellTool> startRecording(const std::string &display, const char *profile,
                                          uint32_t resource, std::vector<std::string> *problems)
{
    auto tool = std::make_unique<TrellTool>();
    if (!tool->connect(display, false)) {
        problems->push_back("recording tool: " + tool->error());
        return nullptr;
    }
    tool->discardStream();
    TrellStart start;
    start.selections = {{resource, 0, allTypes}};
    if (*profile) {
        start.flags = 0x4000000;
        start.profile = profile;
    }
    TrellCounters counters{};
    if (!tool->start(start) || !tool->query(&counters) || counters.recordings != 1) {
        problems->push_back(std::string("no recording (") + (*profile ? profile : "plain") +
                            ") on " + display);
        return nullptr;
    }
    return tool;
}

struct Measured {
    // [figure][mode]: the value and the program's CPU ms of every run.
    std::vector<double> values[figureCount][modeCount];
    std::vector<double> cpuMs[figureCount][modeCount];
    std::vector<double> streamMb[modeCount];
};

// One run of one mode: the tool (when the mode records), the canvas, the
// figures.
void measureMode(const std::string &display, const ServerProcess *proxy, const BenchCounts &counts,
                 size_t m, Measured *measured, std::vector<std::string> *problems)
{
    const Mode &mode = modes[m];
    std::string error;
    // Connected before the start and left idle: the client a Recording
    // records while the measured one goes unrecorded.
    BenchCanvasPtr other;
    if (mode.besideOther && !(other = benchOpenCanvas(display, &error))) {
        problems->push_back(error);
        return;
    }
    std::unique_ptr<TrellTool> tool;
    if (mode.besideOther)
        tool = startRecording(display, "", benchCanvasResource(other.get()), problems);
    else if (mode.profile)
        tool = startRecording(display, mode.profile, everyClient, problems);
    if ((mode.profile || mode.besideOther) && !tool)
        return;
    // Opened after the start: recorded, with every client, as one that came
    // later; beside the other client's Recording, not recorded at all.
    BenchCanvasPtr canvas = benchOpenCanvas(display, &error);
    if (!canvas) {
        problems->push_back(error);
        return;
    }
    // The program may have given its large buffers back while the last mode
    // ended: each mode finds them made again before it is timed.
    if (!benchPutImages(canvas.get(), 10))
        problems->push_back(std::string("warm-up images failed for ") + mode.name);
    for (size_t f = 0; f < figureCount; f++) {
        double before = proxy ? proxy->cpuMs() : -1;
        measured->values[f][m].push_back(benchMeasureFigure(canvas.get(), figures[f], counts, problems));
        double after = proxy ? proxy->cpuMs() : -1;
        measured->cpuMs[f][m].push_back(before < 0 || after < 0 ? NAN : after - before);
    }
    canvas.reset();
    if (tool) {
        if (!tool->stop("done") || !tool->waitForStatus(120000))
            problems->push_back(std::string("no status message after ") + mode.name);
        measured->streamMb[m].push_back(double(tool->streamBytes()) / 1e6);
    }
}

std::string cells(const std::vector<double> (&perMode)[modeCount])
{
    std::string line;
    for (size_t m = 0; m < modeCount; m++) {
        char cell[32];
        snprintf(cell, sizeof cell, " %11s", benchCell(benchMedian(perMode[m])).c_str());
        line += cell;
    }
    return line;
}

} // namespace

void benchRunRecorded(const std::string &proxyDisplay, const ServerProcess *proxy,
                      const BenchCounts &counts, int runs, std::vector<std::string> *problems)
{
    auto measured = std::make_unique<Measured>();
    for (int run = 0; run < runs; run++)
        for (size_t m = 0; m < modeCount; m++)
            measureMode(proxyDisplay, proxy, counts, m, measured.get(), problems);
    printf("\nrecorded client on %s (every class; medians of %d run%s; goal: recorded at least "
           "%.2f of unrecorded, unrecorded beside another client's plain Recording at least %.2f)\n",
           proxyDisplay.c_str(), runs, runs == 1 ? "" : "s", goalRatio, besideGoalRatio);
    printf("%-28s %11s %11s %11s %11s %9s %9s %9s %6s\n", "figure", "unrecorded", "beside",
           "plain", "strong", "beside/un", "plain/un", "strong/un", "goal");
    for (size_t f = 0; f < figureCount; f++) {
        const BenchFigure &figure = benchFigures()[figures[f]];
        double median[modeCount], ratio[modeCount];
        bool met = true;
        for (size_t m = 0; m < modeCount; m++) {
            median[m] = benchMedian(measured->values[f][m]);
            ratio[m] = figure.higherIsBetter ? median[m] / median[0] : median[0] / median[m];
            double goal = modes[m].besideOther ? besideGoalRatio : goalRatio;
            if (m > 0 && !(ratio[m] >= goal))
                met = false;
        }
        std::string name = std::string(figure.name) + " (" + figure.unit + ")";
        printf("%-28s %11s %11s %11s %11s %9s %9s %9s %6s\n", name.c_str(),
               benchCell(median[0]).c_str(), benchCell(median[1]).c_str(),
               benchCell(median[2]).c_str(), benchCell(median[3]).c_str(),
               benchCell(ratio[1]).c_str(), benchCell(ratio[2]).c_str(),
               benchCell(ratio[3]).c_str(), met ? "met" : "MISSED");
    }
    printf("%-28s %s\n", "stream (MB)", cells(measured->streamMb).c_str());
    // The program's CPU time, its encoder threads included: what a figure
    // cost it, beside the wall-clock rates above that a loaded machine moves.
    for (size_t f = 0; f < figureCount; f++) {
        std::string name = std::string("CPU ms, ") + benchFigures()[figures[f]].name;
        if (name.size() > 28)
            name.resize(28);
        printf("%-28s %s\n", name.c_str(), cells(measured->cpuMs[f]).c_str());
    }
}
