// bench/clients.cpp - many clients at once on the direct, relay and proxy
// paths.
//
// A cell is one kind of work with one number of clients on one path: each
// client opens its own canvas in its own thread, the clients meet at a
// barrier, the CPU time of the path's process is read and the clock
// starts; every client does the same work; when the last one is done the
// clock stops and the CPU time is read again, before any client
// disconnects (so neither the connection set-ups nor the relay's forks and
// exits fall into a cell). The cells run client count by client count,
// run by run, kind by kind, path by path: a load that comes and goes on
// the machine weighs on the three paths alike. Beside the clients of the
// cells, one idle connection stays on each path for the whole mode.
#include "clients.h"

#include <array>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <thread>
#include <xcb/xcb.h>

#include "measure.h"
#include "servers.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int clientCounts[] = {1, 8, 32};
constexpr size_t countsOf = std::size(clientCounts);
constexpr size_t paths = 3;  // direct, relay, proxy
constexpr size_t proxyPath = 2;

enum WorkKind { roundTripWork, segmentWork, noOperationWork, putImageWork, getImageWork };

// One kind of work: the units each client does with 1, 8 and 32 clients
// (a cell of the slowest path takes a second or two), the rate's unit
// (units * rateScale per second) and the unit of CPU time per unit of
// work (CPU ms * cpuScale / units).
struct ClientsKind {
    WorkKind work;
    const char *name;
    const char *rateUnit;
    double rateScale;
    const char *cpuUnit;
    double cpuScale;
    int perClient[countsOf];
};

const std::vector<ClientsKind> &clientsKinds() {
    static const double image = benchImageBytes();
    static const std::vector<ClientsKind> kinds = {
        {roundTripWork, "round trips", "k/s", 1e-3, "us each", 1e3, {12000, 3000, 800}},
        {segmentWork, "PolySegment", "k/s", 1e-3, "ns each", 1e6, {3000000, 600000, 150000}},
        {noOperationWork, "NoOperation flood", "k/s", 1e-3, "ns each", 1e6,
         {8000000, 2000000, 500000}},
        {putImageWork, "PutImage 512x512x32", "MB/s", image / 1e6, "ms per GB", 1e9 / image,
         {600, 100, 20}},
        {getImageWork, "GetImage 512x512x32", "MB/s", image / 1e6, "ms per GB", 1e9 / image,
         {600, 100, 20}},
    };
    return kinds;
}

// The least speed of the proxy against the relay that the goals ask for;
// NaN where they ask nothing. One client: at or ahead of the relay.
double speedGoal(WorkKind work, int clients) {
    bool images = work == putImageWork || work == getImageWork;
    if (clients == 1) return 1.0;
    if (images) return 0.7;
    if (work == roundTripWork || (work == segmentWork && clients == 8)) return 0.9;
    return NAN;
}

// ---- One cell ----

struct Worker {
    std::string error;
    std::vector<double> latenciesUs;
};

struct CellOutcome {
    double rate = NAN;
    double latencyUs = NAN;  // round trips only
    double cpuMs = NAN;
    long connectedKb = -1;   // the path's process at the end of the work
    std::string error;
};

bool doWork(BenchCanvas *canvas, WorkKind work, int units, std::vector<double> *latenciesUs) {
    switch (work) {
    case roundTripWork: return benchRoundTrips(canvas, units, latenciesUs);
    case segmentWork: return benchPolySegments(canvas, units);
    case noOperationWork: return benchNoOperations(canvas, units);
    case putImageWork: return benchPutImages(canvas, units);
    case getImageWork: return benchGetImages(canvas, units);
    }
    return false;
}

// A client that could not connect or whose connection failed still meets
// the others at both barriers, or they would wait for it for ever.
template <typename Barrier>
void runClient(const std::string &display, WorkKind work, int units, Barrier *sync,
               Worker *worker) {
    BenchCanvasPtr canvas = benchOpenCanvas(display, &worker->error);
    sync->arrive_and_wait();  // every client connected: the clock starts
    if (canvas && !doWork(canvas.get(), work, units, &worker->latenciesUs))
        worker->error = "the connection failed during the work";
    sync->arrive_and_wait();  // every client done: the clock stops
}

double cpuMsOf(const ServerProcess *carrier) {
    double ms = carrier ? carrier->cpuMs() : -1;
    return ms < 0 ? NAN : ms;
}

long residentOf(const ServerProcess *carrier) {
    return carrier ? carrier->residentWithChildrenKb() : -1;
}

// The relay's per-connection children end after their clients: the next
// cell starts once only those of before the cell are left, so that their
// ends fall into no cell.
void awaitChildrenGone(const ServerProcess *carrier, size_t before) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (carrier && carrier->liveChildCount() > before && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

CellOutcome runCell(const std::string &display, const ServerProcess *carrier,
                    const ClientsKind &kind, int clients, int units) {
    CellOutcome outcome;
    std::vector<Worker> workers(size_t(clients), Worker{});
    double cpuBefore = NAN;
    Clock::time_point start, end;
    int phase = 0;
    auto onPhase = [&]() noexcept {
        if (phase++ == 0) {
            cpuBefore = cpuMsOf(carrier);
            start = Clock::now();
        } else {
            end = Clock::now();
            outcome.cpuMs = cpuMsOf(carrier) - cpuBefore;
            outcome.connectedKb = residentOf(carrier);
        }
    };
    std::barrier sync(clients, onPhase);
    std::vector<std::thread> threads;
    for (Worker &worker : workers)
        threads.emplace_back([&, w = &worker] { runClient(display, kind.work, units, &sync, w); });
    for (std::thread &thread : threads) thread.join();
    std::vector<double> latenciesUs;
    for (const Worker &worker : workers) {
        if (outcome.error.empty()) outcome.error = worker.error;
        latenciesUs.insert(latenciesUs.end(), worker.latenciesUs.begin(), worker.latenciesUs.end());
    }
    if (!outcome.error.empty()) return outcome;
    double seconds = std::chrono::duration<double>(end - start).count();
    outcome.rate = double(clients) * units * kind.rateScale / seconds;
    if (kind.work == roundTripWork) outcome.latencyUs = benchMedian(latenciesUs);
    return outcome;
}

// ---- The runs ----

// The values of every run of one cell.
struct CellRuns {
    std::vector<double> rate, latencyUs, cpuPerUnit;
};
// [kind][client count][path]
using Results = std::vector<std::array<std::array<CellRuns, paths>, countsOf>>;

enum Moment { beforeMoment, connectedMoment, disconnectedMoment, laterMoment, moments };
struct Memory {
    long kb[moments][paths];
    Clock::time_point proxyDisconnected;
};

void readMemory(Memory *memory, Moment moment,
                const std::vector<const ServerProcess *> &carriers) {
    for (size_t path = 0; path < paths; path++)
        memory->kb[moment][path] = residentOf(carriers[path]);
}

int unitsPerClient(const ClientsKind &kind, size_t count, double scale) {
    return std::max(1, int(kind.perClient[count] * scale));
}

void measureCell(const std::vector<std::string> &displays,
                 const std::vector<const ServerProcess *> &carriers, size_t kindIndex,
                 size_t count, size_t path, double scale, Results *results, Memory *memory,
                 std::vector<std::string> *problems) {
    const ClientsKind &kind = clientsKinds()[kindIndex];
    int clients = clientCounts[count], units = unitsPerClient(kind, count, scale);
    size_t children = carriers[path] ? carriers[path]->liveChildCount() : 0;
    CellOutcome outcome = runCell(displays[path], carriers[path], kind, clients, units);
    awaitChildrenGone(carriers[path], children);
    CellRuns &runs = (*results)[kindIndex][count][path];
    runs.rate.push_back(outcome.rate);
    runs.latencyUs.push_back(outcome.latencyUs);
    runs.cpuPerUnit.push_back(outcome.error.empty()
                                  ? outcome.cpuMs * kind.cpuScale / (double(clients) * units)
                                  : NAN);
    if (!outcome.error.empty())
        problems->push_back(std::to_string(clients) + " clients, " + kind.name + " on " +
                            displays[path] + ": " + outcome.error);
    // The last burst of 32 image clients on each path is the one reported.
    if (clients == clientCounts[countsOf - 1] &&
        (kind.work == putImageWork || kind.work == getImageWork)) {
        memory->kb[connectedMoment][path] = outcome.connectedKb;
        memory->kb[disconnectedMoment][path] = residentOf(carriers[path]);
        if (path == proxyPath) memory->proxyDisconnected = Clock::now();
    }
}

// ---- The tables ----

double speedRatio(bool higherIsBetter, double a, double b) {
    return higherIsBetter ? a / b : b / a;
}

std::string goalText(double goal, double ratio, bool atMost) {
    if (std::isnan(goal) || std::isnan(ratio)) return "";
    char text[32];
    bool met = atMost ? ratio <= goal : ratio >= goal;
    snprintf(text, sizeof text, "%s%g %s", atMost ? "<=" : ">=", goal, met ? "met" : "MISSED");
    return text;
}

void printFigureRow(const std::string &name, int clients, const std::array<double, paths> &v,
                    bool higherIsBetter, double goal) {
    double proxyVsRelay = speedRatio(higherIsBetter, v[2], v[1]);
    printf("%-32s %7d %9s %9s %9s %12s %12s %11s %12s\n", name.c_str(), clients,
           benchCell(v[0]).c_str(), benchCell(v[1]).c_str(), benchCell(v[2]).c_str(),
           benchCell(speedRatio(higherIsBetter, v[1], v[0])).c_str(),
           benchCell(speedRatio(higherIsBetter, v[2], v[0])).c_str(),
           benchCell(proxyVsRelay).c_str(), goalText(goal, proxyVsRelay, false).c_str());
}

template <typename Pick>
std::array<double, paths> medians(const std::array<CellRuns, paths> &cell, Pick pick) {
    std::array<double, paths> values;
    for (size_t path = 0; path < paths; path++) values[path] = benchMedian(pick(cell[path]));
    return values;
}

void printFigures(const Results &results, int runs) {
    printf("\nmany clients, each on its own connection and thread, started together and doing "
           "the same work; medians of %d run%s\n", runs, runs == 1 ? "" : "s");
    printf("%-32s %7s %9s %9s %9s %12s %12s %11s %12s\n", "figure", "clients", "direct", "relay",
           "proxy", "relay/direct", "proxy/direct", "proxy/relay", "goal");
    auto rate = [](const CellRuns &r) { return r.rate; };
    auto latency = [](const CellRuns &r) { return r.latencyUs; };
    for (size_t k = 0; k < clientsKinds().size(); k++) {
        const ClientsKind &kind = clientsKinds()[k];
        std::string name = std::string(kind.name) + " (" + kind.rateUnit + ")";
        for (size_t count = 0; count < countsOf; count++)
            printFigureRow(name, clientCounts[count], medians(results[k][count], rate), true,
                           speedGoal(kind.work, clientCounts[count]));
        if (kind.work != roundTripWork) continue;
        for (size_t count = 0; count < countsOf; count++)
            printFigureRow("round trip, median (us)", clientCounts[count],
                           medians(results[k][count], latency), false,
                           speedGoal(kind.work, clientCounts[count]));
    }
    printf("(rates are of all clients together; ratios are speeds, above 1: faster than the "
           "second)\n");
}

void printCpu(const Results &results) {
    printf("%-32s %7s %9s %9s %9s %12s %12s %11s %12s\n", "CPU per unit of work (medians)",
           "clients", "server", "relay", "proxy", "", "", "proxy/relay", "goal");
    for (size_t k = 0; k < clientsKinds().size(); k++) {
        const ClientsKind &kind = clientsKinds()[k];
        std::string name = std::string(kind.name) + " (" + kind.cpuUnit + ")";
        for (size_t count = 0; count < countsOf; count++) {
            std::array<double, paths> v =
                medians(results[k][count], [](const CellRuns &r) { return r.cpuPerUnit; });
            double ratio = v[2] / v[1];
            printf("%-32s %7d %9s %9s %9s %12s %12s %11s %12s\n", name.c_str(),
                   clientCounts[count], benchCell(v[0]).c_str(), benchCell(v[1]).c_str(),
                   benchCell(v[2]).c_str(), "", "", benchCell(ratio).c_str(),
                   goalText(1.0, ratio, true).c_str());
        }
    }
    printf("(the CPU time of the server directly, of socat with its per-connection children, of "
           "the proxy,\n between the clients' start and the end of their work)\n");
}

void printMemory(const Memory &memory) {
    static const char *const names[moments] = {
        "before the many clients", "32 image clients, work done", "right after they left",
        "10 s later"};
    printf("%-32s %7s %9s %9s %9s %12s %12s %11s %12s\n", "memory (KB resident)", "", "server",
           "relay", "proxy", "", "", "proxy-before", "goal");
    auto kb = [](long value) { return value < 0 ? NAN : double(value); };
    for (int moment = 0; moment < moments; moment++) {
        const long *row = memory.kb[moment];
        double growth = kb(row[proxyPath]) - kb(memory.kb[beforeMoment][proxyPath]);
        printf("%-32s %7s %9s %9s %9s %12s %12s %11s %12s\n", names[moment], "",
               benchCell(kb(row[0])).c_str(), benchCell(kb(row[1])).c_str(),
               benchCell(kb(row[2])).c_str(), "", "", benchCell(growth).c_str(),
               moment == laterMoment ? goalText(10240, growth, true).c_str() : "");
    }
    printf("(the relay: socat with its live per-connection children, pages they share counted "
           "in each;\n goal: 10 s after the last 32 image clients, the proxy within 10 MB of "
           "before)\n");
}

// 500 connections that only finish their setup, then all gone: the proxy's
// resident memory before, with them, right after and 10 s later (goal:
// within 2 MB of before, the idle trim having given the rest back).
void printIdleClientsMemory(const std::string &display, const ServerProcess *carrier,
                            std::vector<std::string> *problems) {
    constexpr int idleClients = 500;
    long kb[4];
    kb[0] = residentOf(carrier);
    std::vector<xcb_connection_t *> connections;
    for (int i = 0; i < idleClients; i++) {
        xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            problems->push_back("idle client " + std::to_string(i) + " cannot connect to " +
                                display);
            xcb_disconnect(c);
            break;
        }
        connections.push_back(c);
    }
    kb[1] = residentOf(carrier);
    for (xcb_connection_t *c : connections) xcb_disconnect(c);
    // The proxy has taken every end once a connection of ours is answered.
    {
        std::string error;
        BenchCanvasPtr check = benchOpenCanvas(display, &error);
    }
    kb[2] = residentOf(carrier);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    kb[3] = residentOf(carrier);
    static const char *const names[4] = {"before", "500 idle clients connected",
                                          "right after they left", "10 s later"};
    printf("%-32s %9s %12s %12s\n", "proxy memory (KB resident)", "proxy", "proxy-before",
           "goal");
    auto value = [](long v) { return v < 0 ? NAN : double(v); };
    for (int i = 0; i < 4; i++) {
        double growth = value(kb[i]) - value(kb[0]);
        printf("%-32s %9s %12s %12s\n", names[i], benchCell(value(kb[i])).c_str(),
               benchCell(growth).c_str(), i == 3 ? goalText(2048, growth, true).c_str() : "");
    }
    printf("(goal: 10 s after %d idle clients left, the proxy within 2 MB of before)\n",
           idleClients);
}

}  // namespace

void benchRunClients(const std::vector<std::string> &displays,
                     const std::vector<const ServerProcess *> &carriers, double scale, int runs,
                     std::vector<std::string> *problems) {
    // One idle connection on each path for the whole mode, as a session's
    // window manager stays: the proxy resets when its last client leaves,
    // and would otherwise reset between the cells.
    std::vector<BenchCanvasPtr> sessions;
    for (const std::string &display : displays) {
        std::string error;
        sessions.push_back(display.empty() ? nullptr : benchOpenCanvas(display, &error));
        if (!error.empty()) problems->push_back("the session connection: " + error);
    }
    Results results(clientsKinds().size());
    Memory memory;
    for (auto &row : memory.kb)
        for (long &kb : row) kb = -1;
    readMemory(&memory, beforeMoment, carriers);
    for (size_t count = 0; count < countsOf; count++)
        for (int run = 0; run < runs; run++)
            for (size_t kind = 0; kind < clientsKinds().size(); kind++)
                for (size_t path = 0; path < paths; path++)
                    if (!displays[path].empty())
                        measureCell(displays, carriers, kind, count, path, scale, &results,
                                    &memory, problems);
    std::this_thread::sleep_until(memory.proxyDisconnected + std::chrono::seconds(10));
    readMemory(&memory, laterMoment, carriers);
    printFigures(results, runs);
    printCpu(results);
    printMemory(memory);
    if (!displays[proxyPath].empty())
        printIdleClientsMemory(displays[proxyPath], carriers[proxyPath], problems);
}
