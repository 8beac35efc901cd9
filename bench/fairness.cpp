// bench/fairness.cpp - a bystander's round trips while four clients flood
// the program, beside the same floods where nothing can starve it.
//
// A cell is one flood on one path: the bystander connects, the four
// flooders start and are told to go together, the flood runs half a second
// untimed (their queues fill), then the bystander times its round trips
// for a few seconds of the clock, and the flooders are told to stop. The
// two paths of a flood take turns, their order turned round every other
// run; the round trips of all runs are pooled for the median and longest.
#include "fairness.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "gl.h"
#include "measure.h"
#include "servers.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int flooders = 4;
// The bystander's pace: an interactive client asks now and then, it does
// not spin on round trips of its own.
constexpr auto bystanderPeriod = std::chrono::milliseconds(10);
// Timed seconds of one cell at scale 1, after the untimed start of the flood.
constexpr double bystanderSeconds = 4.0;
constexpr auto floodSettle = std::chrono::milliseconds(500);
// However starved, a cell gathers this many round trips.
constexpr size_t minimumRoundTrips = 5;
// Images of one flooder between its round trips (each 1 MB).
constexpr int imagesPerBatch = 4;
constexpr int imageSide = 512;
// A GL client not ready, or not done after it was told to stop, by then is
// ended and its cell counted lost.
constexpr auto glClientDeadline = std::chrono::seconds(120);
constexpr long litEnough = 5000;  // pixels of gears that show they were drawn
constexpr double medianGoal = 1.5, longestGoal = 3.0;

struct Path {
    const char *name;
    std::string display;
    bool indirect;  // GL only: the program renders (else the clients do)
};

struct Flood {
    const char *name;
    const char *rateUnit;
    bool gl;
    Path paths[2];  // the one measured, the one it is measured against
};

// One cell: the bystander's round trips (ms) and the flood's rate, all
// flooders together; NaN where the flood failed.
struct Cell {
    std::vector<double> ms;
    double rate = NAN;
};

// Round trips one period apart (a late one is followed at once), for
// seconds of the clock and at least minimumRoundTrips; false when the
// connection failed.
bool bystand(BenchCanvas *canvas, double seconds, std::vector<double> *ms) {
    Clock::time_point start = Clock::now(), next = start;
    auto length = std::chrono::duration<double>(seconds);
    std::vector<double> us;
    while (Clock::now() - start < length || us.size() < minimumRoundTrips) {
        std::this_thread::sleep_until(next);
        if (!benchRoundTrips(canvas, 1, &us)) return false;
        next = std::max(next + bystanderPeriod, Clock::now());
    }
    for (double u : us) ms->push_back(u / 1e3);
    return true;
}

// ---- Four GL clients ----

struct GlClient {
    pid_t pid = -1;
    int in = -1, out = -1;  // its standard input; its output, both streams
    std::string output;
};

bool startGlClient(const std::string &program, const Path &path, int left, GlClient *client,
                   std::string *error) {
    std::string at = std::to_string(left);
    const char *argv[] = {program.c_str(), "--flood", "--left", at.c_str(), nullptr};
    int out[2], in[2];
    pid_t pid = benchStartGlClient(argv, path.display, path.indirect, in, out, error);
    if (pid < 0) return false;
    client->pid = pid;
    client->in = in[1];
    client->out = out[0];
    return true;
}

// Ends what is left of the client and reaps it; its exit status, or -1
// when it was killed or not started.
int endGlClient(GlClient *client, bool kill) {
    if (client->in >= 0) close(client->in);
    if (client->out >= 0) close(client->out);
    client->in = client->out = -1;
    int status = 0;
    if (client->pid <= 0) return -1;
    if (kill) ::kill(client->pid, SIGKILL);
    waitpid(client->pid, &status, 0);
    client->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string describe(const std::string &output) {
    std::string text = output.substr(0, 300);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text.empty() ? "" : ": " + text;
}

Cell glCell(const Path &path, BenchCanvas *bystander, double seconds,
            std::vector<std::string> *problems) {
    Cell cell;
    std::string program = benchGlClientPath(), error;
    std::vector<GlClient> clients(flooders);
    bool ready = true;
    for (int i = 0; i < flooders && ready; i++)
        ready = startGlClient(program, path, 320 * i, &clients[size_t(i)], &error);
    Clock::time_point deadline = Clock::now() + glClientDeadline;
    for (GlClient &client : clients)
        if (ready && !benchReadUntil(client.out, deadline, "ready\n", 0, &client.output)) {
            ready = false;
            error = "a client did not get ready" + describe(client.output);
        }
    Clock::time_point start = Clock::now();
    for (GlClient &client : clients)
        if (ready && write(client.in, "go\n", 3) != 3) ready = false;
    bool stood = false;
    if (ready) {
        std::this_thread::sleep_for(floodSettle);
        stood = bystand(bystander, seconds, &cell.ms);
    }
    for (GlClient &client : clients)
        if (client.in >= 0 && write(client.in, "stop\n", 5) != 5) ready = false;
    double frames = 0;
    bool ended = ready;
    for (GlClient &client : clients) {
        size_t from = client.output.size();
        bool done = ended && benchReadUntil(client.out, deadline, "", 0, &client.output);
        int status = endGlClient(&client, !done);
        int count = 0, direct = -1;
        double clientSeconds = 0, cpu = 0;
        long shown = -1, lit = -1;
        size_t at = client.output.find("frames ", from);
        bool parsed = at != std::string::npos &&
                      sscanf(client.output.c_str() + at,
                             "frames %d seconds %lf cpu %lf direct %d shown %ld lit %ld", &count,
                             &clientSeconds, &cpu, &direct, &shown, &lit) == 6;
        if (!done || status != 0 || !parsed) {
            if (ended)
                error = std::string(done ? "a client failed" : "a client did not end") +
                        describe(client.output.substr(from));
            ended = false;
            continue;
        }
        if (bool(direct) == path.indirect)
            problems->push_back(std::string("fairness: a GL client's context on ") + path.name +
                                " is " + (direct ? "direct" : "indirect"));
        if (shown < litEnough || lit < litEnough)
            problems->push_back(std::string("fairness: a GL client's gears do not show on ") +
                                path.name);
        frames += count;
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!stood && ready) error = "the bystander's connection failed";
    if (!error.empty() || !stood || !ended) {
        problems->push_back(std::string("fairness: GL flood on ") + path.name + ": " +
                            (error.empty() ? "the flood failed" : error));
        return cell;
    }
    // Frames up to the last one the program rendered (each client's
    // glFinish): a flood it queued and never drew does not count.
    cell.rate = frames / elapsed;
    return cell;
}

// ---- Four image clients ----

Cell imageCell(const Path &path, BenchCanvas *bystander, double seconds,
               std::vector<std::string> *problems) {
    Cell cell;
    std::atomic<bool> stop = false;
    std::atomic<long> images = 0;
    std::atomic<int> failed = 0;
    std::vector<std::string> errors(flooders);
    std::barrier sync(flooders + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < flooders; i++)
        threads.emplace_back([&, i] {
            BenchCanvasPtr canvas = benchOpenCanvas(path.display, &errors[size_t(i)]);
            sync.arrive_and_wait();
            while (canvas && !stop) {
                if (!benchPutImages(canvas.get(), imagesPerBatch, imageSide)) {
                    errors[size_t(i)] = "the connection failed during the flood";
                    break;
                }
                images += imagesPerBatch;
            }
            if (!errors[size_t(i)].empty()) failed++;
        });
    sync.arrive_and_wait();
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(floodSettle);
    bool stood = bystand(bystander, seconds, &cell.ms);
    stop = true;
    for (std::thread &thread : threads) thread.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (const std::string &error : errors)
        if (!error.empty()) {
            problems->push_back(std::string("fairness: image flood on ") + path.name + ": " +
                                error);
            break;
        }
    if (!stood)
        problems->push_back(std::string("fairness: the bystander's connection failed on ") +
                            path.name);
    if (failed == 0 && stood) cell.rate = double(images) * benchImageBytes() / 1e6 / elapsed;
    return cell;
}

Cell measureCell(const Flood &flood, const Path &path, double seconds,
                 std::vector<std::string> *problems) {
    std::string error;
    BenchCanvasPtr bystander = benchOpenCanvas(path.display, &error);
    if (!bystander) {
        problems->push_back(std::string("fairness: the bystander on ") + path.name + ": " + error);
        return Cell{};
    }
    return flood.gl ? glCell(path, bystander.get(), seconds, problems)
                    : imageCell(path, bystander.get(), seconds, problems);
}

double longest(const std::vector<double> &ms) {
    return ms.empty() ? NAN : *std::max_element(ms.begin(), ms.end());
}

std::string goalText(const char *what, double goal, double ratio) {
    if (std::isnan(ratio)) return "";
    char text[48];
    snprintf(text, sizeof text, "%s <=%g %s", what, goal, ratio <= goal ? "met" : "MISSED");
    return text;
}

}  // namespace

void benchRunFairness(const ServerProcess &xvfb, const std::string &proxyDisplay,
                      const std::string &relayDisplay, const std::string &glProxyCommand,
                      const BenchAuthority *authority, double scale, int runs,
                      std::vector<std::string> *problems) {
    ServerProcess glProxy;
    if (!glProxyCommand.empty()) {
        std::string failure = glProxy.startProxy(glProxyCommand, xvfb.number(), authority);
        if (!failure.empty()) problems->push_back("fairness: " + failure);
    }
    std::string glDisplay = glProxy.pid() > 0 ? glProxy.display() : "";
    std::vector<Flood> floods = {
        {"GL gears x4", "frames/s", true,
         {{"the program renders (glxVorn on, indirect)", glDisplay, true},
          {"client-side GL through the program", glDisplay, false}}},
        {"PutImage 1 MB x4", "MB/s", false,
         {{"through the program", proxyDisplay, false},
          {"through the relay (socat)", relayDisplay, false}}},
    };
    double seconds = bystanderSeconds * scale;
    // [flood][path]: the round trips of every run together; the flood's rate of each run.
    std::vector<std::vector<std::vector<double>>> ms(floods.size(),
                                                     std::vector<std::vector<double>>(2));
    std::vector<std::vector<std::vector<double>>> rates = ms;
    for (int run = 0; run < runs; run++)
        for (size_t f = 0; f < floods.size(); f++)
            for (size_t i = 0; i < 2; i++) {
                size_t p = run % 2 ? 1 - i : i;
                const Path &path = floods[f].paths[p];
                if (path.display.empty()) continue;
                Cell cell = measureCell(floods[f], path, seconds, problems);
                ms[f][p].insert(ms[f][p].end(), cell.ms.begin(), cell.ms.end());
                rates[f][p].push_back(cell.rate);
            }

    printf("\nfairness: a bystander's round trip (GetInputFocus, one each %d ms for %.1f s) while "
           "four clients flood;\nthe round trips of %d run%s together, the flood's rate a median "
           "of the runs\n",
           int(bystanderPeriod.count()), seconds, runs, runs == 1 ? "" : "s");
    printf("%-17s %-43s %6s %10s %11s %9s %-9s %s\n", "flood", "path", "trips", "median ms",
           "longest ms", "flood", "unit", "goal");
    for (size_t f = 0; f < floods.size(); f++) {
        const Flood &flood = floods[f];
        double median[2], most[2];
        for (size_t p = 0; p < 2; p++) {
            median[p] = benchMedian(ms[f][p]);
            most[p] = longest(ms[f][p]);
            printf("%-17s %-43s %6zu %10s %11s %9s %-9s\n", p == 0 ? flood.name : "",
                   flood.paths[p].name, ms[f][p].size(), benchCell(median[p]).c_str(),
                   benchCell(most[p]).c_str(), benchCell(benchMedian(rates[f][p])).c_str(),
                   flood.rateUnit);
        }
        double medianRatio = median[0] / median[1], longestRatio = most[0] / most[1];
        std::string goals = goalText("median", medianGoal, medianRatio);
        std::string longestText = goalText("longest", longestGoal, longestRatio);
        if (!longestText.empty()) goals += (goals.empty() ? "" : ", ") + longestText;
        printf("%-17s %-43s %6s %10s %11s %9s %-9s %s\n", "", "ratio, first over second", "",
               benchCell(medianRatio).c_str(), benchCell(longestRatio).c_str(), "", "",
               goals.c_str());
    }
    printf("(flood: all four flooders together; GL up to the frame each had rendered when it\n"
           " stopped (glFinish). goals: of the first path over the second, the median round trip\n"
           " at most %g times, the longest at most %g times)\n",
           medianGoal, longestGoal);
}
