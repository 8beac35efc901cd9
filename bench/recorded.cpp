// bench/recorded.cpp - the recorded client's figures.
#include "recorded.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "ceilings.h"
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
// round trip, PolySegment, PutImage 512x512 (benchFigures order), then the
// same PutImage of the varied image (variedPutImage).
constexpr size_t variedPutImage = SIZE_MAX;
const size_t figures[] = {0, 2, 4, variedPutImage};
constexpr size_t figureCount = sizeof figures / sizeof figures[0];
constexpr size_t plainImageRow = 2, variedImageRow = 3;
constexpr size_t unrecordedMode = 0, plainMode = 2, strongMode = 3;
// The recorded table's images per image of the first table.
constexpr int recordedImagesFactor = 5;
// The Recording's encoder threads (numberOfThreads of bench/run).
constexpr int recordingWorkers = 4;
// Goals against the ceilings.
constexpr double plainCeilingGoal = 0.9, strongCeilingGoal = 0.8, perByteGoal = 1.2;

const BenchFigure variedFigure = {"PutImage 512x512x32, varied", "MB/s", true};

const BenchFigure &figureOf(size_t f) {
    return figures[f] == variedPutImage ? variedFigure : benchFigures()[figures[f]];
}

double measureFigure(BenchCanvas *canvas, size_t f, const BenchCounts &counts,
                     std::vector<std::string> *problems) {
    if (figures[f] != variedPutImage)
        return benchMeasureFigure(canvas, figures[f], counts, problems);
    auto start = std::chrono::steady_clock::now();
    if (!benchPutImages(canvas, counts.images, 512, benchVariedImage().data())) {
        problems->push_back("varied PutImage failed");
        return NAN;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return counts.images * benchImageBytes() / 1e6 / seconds;
}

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

// The on-CPU ms of the process's first thread, which serves every client
// (-1 when unknown): what a Recording adds there holds up the recorded
// client, whatever the encoder threads do beside it.
double mainThreadMs(const ServerProcess *proxy)
{
    if (!proxy || proxy->pid() <= 0)
        return -1;
    std::string pid = std::to_string(proxy->pid());
    FILE *schedstat = fopen(("/proc/" + pid + "/task/" + pid + "/schedstat").c_str(), "r");
    if (!schedstat)
        return -1;
    unsigned long long onCpu = 0;
    int read = fscanf(schedstat, "%llu", &onCpu);
    fclose(schedstat);
    return read == 1 ? double(onCpu) / 1e6 : -1;
}

struct Measured {
    // [figure][mode]: the value and the program's CPU ms of every run, and
    // its main thread's.
    std::vector<double> values[figureCount][modeCount];
    std::vector<double> cpuMs[figureCount][modeCount];
    std::vector<double> mainMs[figureCount][modeCount];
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
        double before = proxy ? proxy->cpuMs() : -1, mainBefore = mainThreadMs(proxy);
        measured->values[f][m].push_back(measureFigure(canvas.get(), f, counts, problems));
        double after = proxy ? proxy->cpuMs() : -1, mainAfter = mainThreadMs(proxy);
        measured->cpuMs[f][m].push_back(before < 0 || after < 0 ? NAN : after - before);
        measured->mainMs[f][m].push_back(mainBefore < 0 || mainAfter < 0 ? NAN
                                                                        : mainAfter - mainBefore);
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

// A Recording hands its open block on at the first flush that finds 64 KiB
// in it: with images of 1 MiB, a block per image.
size_t recordedBlockBytes()
{
    return size_t(benchImageBytes());
}

// The floors a Recording of an image stands on, measured in the run.
struct Ceilings {
    double writeUs = NAN;           // one 1 MiB socket write to a reader process
    BenchEncoderSpeed worker[2] = {{NAN, NAN}, {NAN, NAN}}; // the plain and the varied image
    BenchEncodersAtOnce together[2] = {{NAN, NAN}, {NAN, NAN}}; // the Recording's workers at once
};

Ceilings measureCeilings()
{
    Ceilings ceilings;
    ceilings.writeUs = benchSocketWriteUs(size_t(benchImageBytes()), 200);
    std::vector<uint8_t> plain(size_t(benchImageBytes()), 0x5a);
    const uint8_t *images[2] = {plain.data(), benchVariedImage().data()};
    for (int i = 0; i < 2; i++)
        ceilings.worker[i] = benchEncoderSpeed(
            "strong_compression", images[i], size_t(benchImageBytes()), recordedBlockBytes());
    for (int i = 0; i < 2; i++)
        ceilings.together[i] = benchEncodersAtOnce(
            "strong_compression", images[i], size_t(benchImageBytes()), recordedBlockBytes(),
            recordingWorkers);
    return ceilings;
}

// Each ceiling's median over the runs. A lone thread's speed on a loaded
// machine moves by half between one measurement and the next, as the
// Recording's does: measured once it would set every run's figures against
// one draw.
Ceilings medianCeilings(const std::vector<Ceilings> &runs)
{
    auto median = [&](auto field) {
        std::vector<double> values;
        for (const Ceilings &run : runs)
            values.push_back(field(run));
        return benchMedian(values);
    };
    Ceilings ceilings;
    ceilings.writeUs = median([](const Ceilings &c) { return c.writeUs; });
    for (int i = 0; i < 2; i++) {
        ceilings.worker[i] = {median([i](const Ceilings &c) { return c.worker[i].perCpuSecond; }),
                              median([i](const Ceilings &c) { return c.worker[i].perSecond; })};
        ceilings.together[i] = {
            median([i](const Ceilings &c) { return c.together[i].eachPerCpuSecond; }),
            median([i](const Ceilings &c) { return c.together[i].togetherPerSecond; })};
    }
    return ceilings;
}

const char *goalCell(double value, double goal, bool atMost = false)
{
    if (std::isnan(value))
        return "";
    return (atMost ? value <= goal : value >= goal) ? "met" : "MISSED";
}

// Each recorded image rate as a ratio to the ceiling its stream allows: a
// plain stream adds one write of the image's bytes to the time of taking it,
// a compressed one cannot pass the workers' encoding speed. The CPU each
// recorded MB cost the program beyond the unrecorded one, against one
// worker's CPU per MB outside it.
void printCeilings(const Ceilings &ceilings, const Measured &measured, const BenchCounts &counts)
{
    double mb = benchImageBytes() / 1e6;
    printf("ceilings (medians of the runs): 1 MiB socket write to a reader %s us; one worker's "
           "strong_compression on %zu-byte blocks: %s MB/CPU-s, %s MB/s (one-byte image), %s MB/CPU-s, %s MB/s "
           "(varied image)\n",
           benchCell(ceilings.writeUs).c_str(), recordedBlockBytes(),
           benchCell(ceilings.worker[0].perCpuSecond).c_str(),
           benchCell(ceilings.worker[0].perSecond).c_str(),
           benchCell(ceilings.worker[1].perCpuSecond).c_str(),
           benchCell(ceilings.worker[1].perSecond).c_str());
    printf("%d workers encoding at once: each %s MB/CPU-s, together %s MB/s (one-byte image); "
           "each %s MB/CPU-s, together %s MB/s (varied image)\n", recordingWorkers,
           benchCell(ceilings.together[0].eachPerCpuSecond).c_str(),
           benchCell(ceilings.together[0].togetherPerSecond).c_str(),
           benchCell(ceilings.together[1].eachPerCpuSecond).c_str(),
           benchCell(ceilings.together[1].togetherPerSecond).c_str());
    printf("%-28s %11s %11s %11s %9s %6s\n", "against the ceilings", "recorded/un", "ceiling",
           "ratio", "goal", "");
    const size_t rows[2] = {plainImageRow, variedImageRow};
    const char *const imageNames[2] = {"one-byte PutImage", "varied PutImage"};
    for (int i = 0; i < 2; i++) {
        size_t f = rows[i];
        double unrecorded = benchMedian(measured.values[f][unrecordedMode]);
        double plain = benchMedian(measured.values[f][plainMode]) / unrecorded;
        double tImage = mb / unrecorded * 1e6, tWrite = ceilings.writeUs;
        double plainCeiling = tImage / (tImage + tWrite);
        std::string name = std::string("plain, ") + imageNames[i];
        printf("%-28s %11s %11s %11s %9.2f %6s\n", name.c_str(), benchCell(plain).c_str(),
               benchCell(plainCeiling).c_str(), benchCell(plain / plainCeiling).c_str(),
               plainCeilingGoal, goalCell(plain / plainCeiling, plainCeilingGoal));
        double strong = benchMedian(measured.values[f][strongMode]) / unrecorded;
        // Where the machine has fewer CPUs to spare than workers, four
        // encode together less than four times what one does alone.
        double workersMbPerSecond = std::min(recordingWorkers * ceilings.worker[i].perSecond,
                                             ceilings.together[i].togetherPerSecond);
        double strongCeiling = std::min(1.0, workersMbPerSecond / unrecorded);
        name = std::string("strong, ") + imageNames[i];
        printf("%-28s %11s %11s %11s %9.2f %6s\n", name.c_str(), benchCell(strong).c_str(),
               benchCell(strongCeiling).c_str(), benchCell(strong / strongCeiling).c_str(),
               strongCeilingGoal, goalCell(strong / strongCeiling, strongCeilingGoal));
    }
    printf("%-28s %11s %11s %11s %9s %6s\n", "CPU us per MB encoded", "Recording", "one worker",
           "ratio", "goal", "");
    for (int i = 0; i < 2; i++) {
        size_t f = rows[i];
        double recordedMb = counts.images * mb;
        double inside = (benchMedian(measured.cpuMs[f][strongMode]) -
                         benchMedian(measured.cpuMs[f][unrecordedMode])) * 1e3 / recordedMb;
        double outside = 1e6 / ceilings.worker[i].perCpuSecond;
        std::string name = std::string("strong, ") + imageNames[i];
        printf("%-28s %11s %11s %11s %9s %6s\n", name.c_str(), benchCell(inside).c_str(),
               benchCell(outside).c_str(), benchCell(inside / outside).c_str(), "<= 1.20",
               goalCell(inside / outside, perByteGoal, true));
    }
    printf("(ceilings: plain t_image/(t_image + t_write), t_image the unrecorded image's time;\n"
           " strong min(1, min(%d workers x one worker's MB/s, the workers' MB/s together) /\n"
           " unrecorded MB/s); CPU: the program's CPU beyond the unrecorded figure's, per\n"
           " recorded MB)\n", recordingWorkers);
}

} // namespace

void benchRunRecorded(const std::string &proxyDisplay, const ServerProcess *proxy,
                      const BenchCounts &scaled, int runs, std::vector<std::string> *problems)
{
    // The first table's 100 images pass unrecorded in about 20 ms, where one
    // late wake-up moves a rate by a quarter; these rates are set against
    // ceilings, so they run long enough to settle.
    BenchCounts counts = scaled;
    counts.images *= recordedImagesFactor;
    auto measured = std::make_unique<Measured>();
    std::vector<Ceilings> ceilingRuns;
    for (int run = 0; run < runs; run++) {
        ceilingRuns.push_back(measureCeilings());
        for (size_t m = 0; m < modeCount; m++)
            measureMode(proxyDisplay, proxy, counts, m, measured.get(), problems);
    }
    printf("\nrecorded client on %s (every class; medians of %d run%s; goal: recorded at least "
           "%.2f of unrecorded, unrecorded beside another client's plain Recording at least %.2f)\n",
           proxyDisplay.c_str(), runs, runs == 1 ? "" : "s", goalRatio, besideGoalRatio);
    printf("%-28s %11s %11s %11s %11s %9s %9s %9s %6s\n", "figure", "unrecorded", "beside",
           "plain", "strong", "beside/un", "plain/un", "strong/un", "goal");
    for (size_t f = 0; f < figureCount; f++) {
        const BenchFigure &figure = figureOf(f);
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
        std::string name = std::string("CPU ms, ") + figureOf(f).name;
        if (name.size() > 28)
            name.resize(28);
        printf("%-28s %s\n", name.c_str(), cells(measured->cpuMs[f]).c_str());
    }
    for (size_t f = 0; f < figureCount; f++) {
        std::string name = std::string("main thread ms, ") + figureOf(f).name;
        if (name.size() > 28)
            name.resize(28);
        printf("%-28s %s\n", name.c_str(), cells(measured->mainMs[f]).c_str());
    }
    printCeilings(medianCeilings(ceilingRuns), *measured, counts);
}
