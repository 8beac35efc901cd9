// bench/pixmaps.cpp - CreatePixmap with few and with many pixmaps held.
#include "pixmaps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

#include "servers.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int batch = 1000;       // pixmaps made together, then freed
constexpr int batches = 200;      // per holding: enough CPU time for the tick of /proc
constexpr int fewHeld = 1000;
constexpr int manyHeld = 1000000; // where the client's ids allow as many
constexpr int fillStep = 10000;   // pixmaps between round trips while filling

struct Disconnect {
    void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

bool roundTrip(xcb_connection_t *c) {
    xcb_get_input_focus_reply_t *reply =
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    free(reply);
    return reply != nullptr;
}

// n pixmaps of 1x1 at depth 1 (the cheapest image a display keeps); false
// when the ids or the connection ran out.
bool createPixmaps(xcb_connection_t *c, xcb_window_t root, int n) {
    for (int i = 0; i < n; i++) {
        uint32_t id = xcb_generate_id(c);
        if (id == UINT32_MAX) return false;
        xcb_create_pixmap(c, 1, id, root, 1, 1);
        if ((i + 1) % fillStep == 0 && !roundTrip(c)) return false;
    }
    return roundTrip(c);
}

// The pixmaps a client can hold beside a batch: a display that takes many
// clients gives each fewer ids (Xvfb with 1024 clients: 2^19).
int heldWithin(const xcb_setup_t *setup, int many) {
    uint32_t mask = setup->resource_id_mask;
    uint64_t ids = mask ? (uint64_t(mask) >> __builtin_ctz(mask)) + 1 : 0;
    uint64_t room = ids > uint64_t(2 * batch) ? ids - 2 * batch : 0;
    return int(std::min<uint64_t>(uint64_t(many), room));
}

// us of time and of the carrier's CPU per CreatePixmap over batches on top
// of what the client holds: one batch of ids made, freed and made again, so
// that no id range runs out (XC-MISC's searches would weigh on every path);
// NaN on failure.
struct Cost {
    double us = NAN, cpuUs = NAN;
};

Cost costPerCreate(xcb_connection_t *c, xcb_window_t root, const ServerProcess *carrier) {
    std::vector<uint32_t> ids;
    ids.reserve(batch);
    for (int i = 0; i < batch; i++) ids.push_back(xcb_generate_id(c));
    if (std::find(ids.begin(), ids.end(), UINT32_MAX) != ids.end()) return Cost{};
    double cpuBefore = carrier ? carrier->cpuMs() : NAN;
    Clock::time_point start = Clock::now();
    for (int b = 0; b < batches; b++) {
        for (uint32_t id : ids) xcb_create_pixmap(c, 1, id, root, 1, 1);
        for (uint32_t id : ids) xcb_free_pixmap(c, id);
        if (b % 10 == 9 && !roundTrip(c)) return Cost{};
    }
    if (!roundTrip(c)) return Cost{};
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Cost cost;
    cost.us = seconds * 1e6 / (batch * batches);
    if (carrier) cost.cpuUs = (carrier->cpuMs() - cpuBefore) * 1e3 / (batch * batches);
    return cost;
}

// One run on one display: the costs with few and with many held (as many
// as its ids allow, in *many). The connection's end frees them all.
void measureDisplay(const std::string &display, const ServerProcess *carrier, int *many,
                    Cost *few, Cost *lots) {
    *few = *lots = Cost{};
    Connection connection(xcb_connect(display.c_str(), nullptr));
    xcb_connection_t *c = connection.get();
    if (xcb_connection_has_error(c)) return;
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    *many = heldWithin(setup, *many);
    if (*many < 10 * fewHeld || !createPixmaps(c, root, fewHeld)) return;
    *few = costPerCreate(c, root, carrier);
    if (!createPixmaps(c, root, *many - fewHeld)) return;
    *lots = costPerCreate(c, root, carrier);
}

void printRow(const std::string &name, const double values[3], const char *goal) {
    printf("%-34s %9s %9s %9s %6s\n", name.c_str(), benchCell(values[0]).c_str(),
           benchCell(values[1]).c_str(), benchCell(values[2]).c_str(), goal);
}

}  // namespace

void benchRunPixmaps(const std::vector<std::string> &displays,
                     const std::vector<const ServerProcess *> &carriers, double scale, int runs,
                     std::vector<std::string> *problems) {
    // Never fewer than ten times the few: the table is about the growth.
    const int wanted = std::max(10 * fewHeld, int(manyHeld * std::min(scale, 1.0)));
    int many = wanted;
    // [path][few or many][time or CPU] holds the value of every run.
    std::vector<double> values[3][2][2];
    for (int run = 0; run < runs; run++)
        for (size_t path = 0; path < 3 && path < displays.size(); path++) {
            if (displays[path].empty()) continue;
            Cost few, lots;
            int held = wanted;
            measureDisplay(displays[path], path < carriers.size() ? carriers[path] : nullptr,
                           &held, &few, &lots);
            many = std::min(many, held);
            values[path][0][0].push_back(few.us);
            values[path][0][1].push_back(few.cpuUs);
            values[path][1][0].push_back(lots.us);
            values[path][1][1].push_back(lots.cpuUs);
        }
    printf("many pixmaps: medians of %d run%s; per CreatePixmap of %d batches of the same %d "
           "ids, each freed after\n",
           runs, runs == 1 ? "" : "s", batches, batch);
    printf("%-34s %9s %9s %9s %6s\n", "figure (us)", "direct", "relay", "proxy", "goal");
    const std::string held[2] = {std::to_string(fewHeld) + " held",
                                 std::to_string(many) + " held"};
    const char *kinds[2] = {"time", "CPU of server/relay/proxy"};
    double median[3][2][2];
    for (int h = 0; h < 2; h++)
        for (int k = 0; k < 2; k++) {
            double row[3];
            for (int path = 0; path < 3; path++)
                row[path] = median[path][h][k] = benchMedian(values[path][h][k]);
            printRow(std::string(kinds[k]) + ", " + held[h], row, "");
            for (size_t path = 0; path < displays.size() && k == 0; path++)
                if (!displays[path].empty() && std::isnan(row[path]))
                    problems->push_back("CreatePixmap with " + held[h] + " failed on " +
                                        displays[path]);
        }
    // The growth: how much dearer one CreatePixmap is with many held.
    for (int k = 0; k < 2; k++) {
        double growth[3];
        for (int path = 0; path < 3; path++)
            growth[path] = median[path][1][k] / median[path][0][k];
        const char *goal = k == 0 || std::isnan(growth[2]) ? ""
                           : growth[2] <= 1.5              ? "met"
                                                           : "MISSED";
        printRow(std::string(kinds[k]) + ", many / few held", growth, goal);
    }
    printf("(goal: the proxy's CPU time per CreatePixmap flat, at most 1.5 times as high\n"
           " with many held as with few; time includes the server's own growth)\n");
}
