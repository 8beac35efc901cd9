// bench/bench.cpp - the proxy's cost in one table: the same request-level
// figures measured directly against an Xvfb of the run's own, through a
// plain byte relay in front of it (the cost of the extra hop alone, no
// parsing) and through the proxy in front of it; then the resident memory
// of the three processes after the run.
//
//   ortbench [--scale F] [--runs N] [--auth] [--clients | --clients-only]
//            [--recorded | --recorded-only] [--emulated-only] [--pixmaps-only]
//            [--connections-only | --windows-only] [--gl-only] [--fairness-only]
//            [--figures WORD,...]
//            [--proxy-command CMD | --proxy-display NAME] [--gl-proxy-command CMD]
//
// --proxy-command starts the proxy: "%t" becomes the target display (":N"),
// "%n" the free display number it is to listen on, "%a" the authority
// file of --auth and "%l" the path of its log (in $ORT_BENCH_LOGS, kept
// where the proxy failed; /dev/null without it). --proxy-display measures a proxy started by hand (it
// should stand in front of an equivalent server). Without either, the proxy
// column stays empty.
//
// Each figure is taken on the three displays one after the other, N times
// over (3 by default), and each cell is the median of its N values: a load
// that comes and goes on the machine then weighs on all three alike.
//
// Beside the figures, the CPU time that each path's own process spent on
// them: the server's for the direct path, socat's (with its per-connection
// children) for the relay, the proxy's for the proxy; on a loaded machine
// the figures stretch with the waits for a CPU, the CPU times hardly.
//
// --clients adds, after that table, the figures of 1, 8 and 32 clients at
// once (clients.h): rates of all clients together, the median round trip,
// the CPU time per unit of work of the server, socat and the proxy, and the
// resident memory before, at the end of and ten seconds after a burst of
// 32 image clients. --clients-only gives those alone.
//
// --connections-only gives the connections row of the first table alone,
// for a quick median over many runs (--runs) of the figure nearest its goal.
//
// --figures gives only the rows of the first table whose names contain one
// of its comma-separated words (any case), and no other table.
//
// --emulated-only gives instead the table of emulated.h on the proxy alone,
// which must then emulate an 8-bit PseudoColor visual.
//
// --recorded adds the figures of a recorded client (recorded.h): round
// trips, PolySegment and PutImage of a client through the proxy unrecorded,
// recorded into a plain stream and into a "strong_compression" one, then
// the recorded images against the ceilings measured in the run (ceilings.h).
// --recorded-only gives those alone.
//
// The window burst table follows the first one: another client's round trips
// before and right after a client created, mapped and destroyed 100,000
// windows (windows.h); --windows-only gives the windows create-map-destroy
// row of the first table and the burst table alone.
//
// The GL table follows the window burst (or alone with --gl-only): frames
// per second of the benchmark's gears client rendering by itself directly,
// sending its GL indirectly to a proxy that renders it, started by
// --gl-proxy-command (as --proxy-command; its Head renders GL itself), and
// through a relay to a second Xvfb's own indirect GL (gl.h).
//
// The fairness table follows the GL table (or alone with --fairness-only):
// a bystander's round trips while four GL clients flood a proxy started by
// --gl-proxy-command, which renders their GL, against the same while they
// render by themselves through it; and while four clients flood the proxy
// with 1 MB PutImages, against the same through the relay (fairness.h).
//
// The many pixmaps table closes every run that has the first one (or alone
// with --pixmaps-only): the time of one CreatePixmap while the client holds
// a thousand pixmaps and while it holds a million (pixmaps.h). It comes last:
// the displays keep the memory of a million pixmaps after it.
//
// --auth starts Xvfb with an authority file of the run's own and every
// client presents the cookie of the display it connects to (XAUTHORITY);
// the proxy is to check its own display's cookie in that file and take the
// server's cookie from it. A client without a cookie must be refused on
// every display, or the run reports a problem.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "clients.h"
#include "emulated.h"
#include "fairness.h"
#include "gl.h"
#include "measure.h"
#include "pixmaps.h"
#include "recorded.h"
#include "servers.h"
#include "table.h"
#include "windows.h"

namespace {

struct Options {
    std::string proxyCommand;
    std::string proxyDisplay;
    double scale = 1.0;
    int runs = 3;
    bool auth = false;
    bool single = true;   // the one-client table
    bool connectionsOnly = false; // of that table, the connections row alone
    bool clients = false; // the many-clients tables
    bool emulated = false; // the emulated-visual table
    bool recorded = false; // the recorded client's table
    bool pixmaps = true;   // the many pixmaps table
    bool windowsOnly = false; // of the first table, the windows row and burst alone
    bool gl = true;           // the GL table, after the first one
    bool fairness = true;     // the fairness table, after the GL one
    std::string glProxyCommand;
    bool figuresGiven = false;
    std::string figures;      // --figures: words naming the first table's rows to measure
};

void usage(FILE *out) {
    fprintf(out, "usage: ortbench [--scale F] [--runs N] [--auth] [--clients | --clients-only]\n"
                 "                [--recorded | --recorded-only] [--emulated-only] [--pixmaps-only]\n"
                 "                [--connections-only | --windows-only] [--gl-only] [--fairness-only]\n"
                 "                [--figures WORD,...]\n"
                 "                [--proxy-command CMD | --proxy-display NAME] [--gl-proxy-command CMD]\n"
                 "  CMD: shell command starting the proxy; %%t is replaced by the target\n"
                 "       display, %%n by the display number the proxy listens on, %%a by\n"
                 "       the authority file of --auth, %%l by the path of its log; the GL\n"
                 "       table's proxy likewise\n");
}

bool figuresNamed(const std::string &words, std::vector<size_t> *rows);

bool parseOptions(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--proxy-command" && hasValue)
            options->proxyCommand = argv[++i];
        else if (arg == "--gl-proxy-command" && hasValue)
            options->glProxyCommand = argv[++i];
        else if (arg == "--proxy-display" && hasValue)
            options->proxyDisplay = argv[++i];
        else if (arg == "--scale" && hasValue)
            options->scale = atof(argv[++i]);
        else if (arg == "--runs" && hasValue)
            options->runs = atoi(argv[++i]);
        else if (arg == "--auth")
            options->auth = true;
        else if (arg == "--clients")
            options->clients = true;
        else if (arg == "--clients-only") {
            options->clients = true;
            options->single = false;
            options->pixmaps = false;
            options->gl = false;
            options->fairness = false;
        } else if (arg == "--emulated-only") {
            options->emulated = true;
            options->single = false;
            options->pixmaps = false;
            options->gl = false;
            options->fairness = false;
        } else if (arg == "--pixmaps-only") {
            options->single = false;
            options->gl = false;
            options->fairness = false;
        } else if (arg == "--gl-only") {
            options->single = false;
            options->pixmaps = false;
            options->fairness = false;
        } else if (arg == "--fairness-only") {
            options->single = false;
            options->pixmaps = false;
            options->gl = false;
        } else if (arg == "--connections-only") {
            options->connectionsOnly = true;
            options->pixmaps = false;
            options->gl = false;
            options->fairness = false;
        }
        else if (arg == "--windows-only") {
            options->windowsOnly = true;
            options->pixmaps = false;
            options->gl = false;
            options->fairness = false;
        }
        else if (arg == "--figures" && hasValue) {
            options->figuresGiven = true;
            options->figures = argv[++i];
            options->pixmaps = false;
            options->gl = false;
            options->fairness = false;
        } else if (arg == "--recorded")
            options->recorded = true;
        else if (arg == "--recorded-only") {
            options->recorded = true;
            options->single = false;
            options->pixmaps = false;
            options->gl = false;
            options->fairness = false;
        }
        else
            return false;
    }
    std::vector<size_t> rows;
    return options->scale > 0 && options->runs > 0 &&
           (options->proxyCommand.empty() || options->proxyDisplay.empty()) &&
           (!options->figuresGiven || figuresNamed(options->figures, &rows));
}

// The place of "windows create-map-destroy" in benchFigures().
constexpr size_t windowsFigure = 10;

// The figures of "--figures": each comma-separated word names the rows whose
// names contain it (any case), e.g. "pipelined,text,composite".
bool figuresNamed(const std::string &words, std::vector<size_t> *rows) {
    auto lower = [](std::string text) {
        for (char &ch : text) ch = char(tolower(static_cast<unsigned char>(ch)));
        return text;
    };
    std::vector<bool> chosen(benchFigures().size());
    size_t start = 0;
    while (start <= words.size()) {
        size_t comma = std::min(words.find(',', start), words.size());
        std::string word = lower(words.substr(start, comma - start));
        bool found = false;
        for (size_t i = 0; i < chosen.size() && !word.empty(); i++)
            if (lower(benchFigures()[i].name).find(word) != std::string::npos)
                chosen[i] = found = true;
        if (!found) {
            fprintf(stderr, "ortbench: --figures: no figure is named by '%s'\n", word.c_str());
            return false;
        }
        start = comma + 1;
    }
    for (size_t i = 0; i < chosen.size(); i++)
        if (chosen[i]) rows->push_back(i);
    return true;
}

// The first table's rows that this run measures, in the table's order.
std::vector<size_t> tableRows(const Options &options) {
    std::vector<size_t> rows;
    size_t count = benchFigures().size();
    if (options.connectionsOnly)
        rows = {count - 1};
    else if (options.windowsOnly)
        rows = {windowsFigure};
    else if (options.figuresGiven)
        figuresNamed(options.figures, &rows);
    else
        for (size_t i = 0; i < count; i++) rows.push_back(i);
    return rows;
}

int scaled(int count, double scale) { return std::max(1, int(count * scale)); }

// How much faster a is than b: above 1 is faster, whichever way the
// figure's unit runs.
double speedRatio(const BenchFigure &figure, double a, double b) {
    return figure.higherIsBetter ? a / b : b / a;
}

// The goals: connections at least 0.7 as fast as directly, every other
// figure at or ahead of the relay.
const char *goal(size_t figure, double proxyVsDirect, double proxyVsRelay) {
    if (std::isnan(proxyVsDirect)) return "";
    bool connections = figure == benchFigures().size() - 1;
    bool met = connections ? proxyVsDirect >= 0.7 : proxyVsRelay >= 1.0;
    return met ? "met" : "MISSED";
}

// columns[path][figure] holds the values of every run.
// rows: the figures measured, in the table's order.
void printTable(const std::vector<std::vector<std::vector<double>>> &columns, int runs,
                const std::vector<size_t> &rows) {
    printf("medians of %d run%s; ratios are speeds (above 1: faster than the second)\n", runs,
           runs == 1 ? "" : "s");
    printf("%-28s %9s %9s %9s %13s %13s %12s %6s\n", "figure", "direct", "relay", "proxy",
           "relay/direct", "proxy/direct", "proxy/relay", "goal");
    for (size_t i : rows) {
        const BenchFigure &figure = benchFigures()[i];
        double direct = benchMedian(columns[0][i]), relay = benchMedian(columns[1][i]),
               proxy = benchMedian(columns[2][i]);
        double proxyVsDirect = speedRatio(figure, proxy, direct);
        double proxyVsRelay = speedRatio(figure, proxy, relay);
        std::string name = std::string(figure.name) + " (" + figure.unit + ")";
        printf("%-28s %9s %9s %9s %13s %13s %12s %6s\n", name.c_str(), benchCell(direct).c_str(),
               benchCell(relay).c_str(), benchCell(proxy).c_str(),
               benchCell(speedRatio(figure, relay, direct)).c_str(),
               benchCell(proxyVsDirect).c_str(),
               benchCell(proxyVsRelay).c_str(), goal(i, proxyVsDirect, proxyVsRelay));
    }
    printf("(us and ms: lower is better; rates: higher is better; goal: connections at least\n"
           " 0.7 as fast as direct, every other figure at or ahead of the relay)\n");
}

// The CPU time of the one process that each path adds or stands on: the
// load of the machine lengthens the figures, hardly the work they cost.
void printCpu(const std::vector<std::vector<std::vector<double>>> &cpuMs,
              const std::vector<size_t> &rows) {
    printf("%-28s %9s %9s %9s %13s %13s %12s\n", "CPU time (ms, medians)", "server", "relay",
           "proxy", "", "", "proxy/relay");
    for (size_t i : rows) {
        double server = benchMedian(cpuMs[0][i]), relay = benchMedian(cpuMs[1][i]),
               proxy = benchMedian(cpuMs[2][i]);
        printf("%-28s %9s %9s %9s %13s %13s %12s\n", benchFigures()[i].name,
               benchCell(server).c_str(), benchCell(relay).c_str(), benchCell(proxy).c_str(), "",
               "", benchCell(proxy / relay).c_str());
    }
}

// After the run, so that the peak covers every figure. The relay forks a
// child per connection; its parent stands for it (the children are gone).
void printMemory(const ServerProcess &xvfb, const ServerProcess &relay,
                 const ServerProcess *proxy) {
    long peak[3], now[3];
    xvfb.residentKb(&peak[0], &now[0]);
    relay.residentKb(&peak[1], &now[1]);
    peak[2] = now[2] = -1;
    if (proxy) proxy->residentKb(&peak[2], &now[2]);
    auto kb = [](long value) { return value < 0 ? NAN : double(value); };
    printf("%-28s %9s %9s %9s %13s %13s %12s\n", "memory (KB)", "server", "relay", "proxy", "", "",
           "proxy/relay");
    printf("%-28s %9s %9s %9s %13s %13s %12s\n", "peak resident", benchCell(kb(peak[0])).c_str(),
           benchCell(kb(peak[1])).c_str(), benchCell(kb(peak[2])).c_str(), "", "",
           benchCell(kb(peak[2]) / kb(peak[1])).c_str());
    printf("%-28s %9s %9s %9s %13s %13s %12s\n", "resident at the end",
           benchCell(kb(now[0])).c_str(),
           benchCell(kb(now[1])).c_str(), benchCell(kb(now[2])).c_str(), "", "",
           benchCell(kb(now[2]) / kb(now[1])).c_str());
}

// With --auth: a client that presents no cookie must be refused.
// libxcb writes the refusal's text to standard error: not into the table.
void checkRefusedWithoutCookie(const std::string &display, std::vector<std::string> *problems) {
    xcb_auth_info_t none = {};
    fflush(stderr);
    int savedError = dup(2), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 2);
    xcb_connection_t *c = xcb_connect_to_display_with_auth_info(display.c_str(), &none, nullptr);
    if (savedError >= 0) dup2(savedError, 2);
    for (int fd : {savedError, null})
        if (fd >= 0) close(fd);
    if (!xcb_connection_has_error(c))
        problems->push_back(display + " admits a client without a cookie");
    xcb_disconnect(c);
}

BenchCounts scaledCounts(double scale) {
    BenchCounts counts;
    counts.roundTrips = scaled(counts.roundTrips, scale);
    counts.pipelined = scaled(counts.pipelined, scale);
    counts.bursts = scaled(counts.bursts, scale);
    counts.segments = scaled(counts.segments, scale);
    counts.noOperations = scaled(counts.noOperations, scale);
    counts.images = scaled(counts.images, scale);
    counts.textLines = scaled(counts.textLines, scale);
    counts.composites = scaled(counts.composites, scale);
    counts.windows = scaled(counts.windows, scale);
    counts.connections = scaled(counts.connections, scale);
    return counts;
}

// [path][figure] holds the values of every run, and the CPU time that the
// process carrying the path (the server directly, else the relay or the
// proxy) spent on each.
struct Measured {
    std::vector<std::vector<std::vector<double>>> values;
    std::vector<std::vector<std::vector<double>>> cpuMs;
};

// Every figure of rows, on every display in turn, runs times over; a
// display whose canvas cannot be opened keeps NaN.
Measured measureAll(const std::vector<std::string> &displays,
                    const std::vector<const ServerProcess *> &carriers, const BenchCounts &counts,
                    int runs, const std::vector<size_t> &rows,
                    std::vector<std::string> *problems) {
    size_t figures = benchFigures().size();
    Measured measured;
    measured.values.assign(3, std::vector<std::vector<double>>(figures));
    measured.cpuMs = measured.values;
    std::vector<BenchCanvasPtr> canvases;
    for (const std::string &display : displays) {
        std::string error;
        canvases.push_back(display.empty() ? nullptr : benchOpenCanvas(display, &error));
        if (!error.empty()) problems->push_back(error);
    }
    for (size_t path = 0; path < canvases.size(); path++)
        if (canvases[path])
            printf("PutImage requests of 4 MB images of at most %ld bytes on %s\n",
                   benchPutImageRequestBytes(canvases[path].get()),
                   displays[path].c_str());
    for (int run = 0; run < runs; run++)
        for (size_t figure : rows)
            for (size_t path = 0; path < 3; path++) {
                double before = carriers[path] ? carriers[path]->cpuMs() : -1;
                double value = canvases[path] ? benchMeasureFigure(canvases[path].get(), figure,
                                                                   counts, problems)
                                              : NAN;
                double after = carriers[path] ? carriers[path]->cpuMs() : -1;
                measured.values[path][figure].push_back(value);
                measured.cpuMs[path][figure].push_back(before < 0 || after < 0 ? NAN
                                                                                : after - before);
            }
    return measured;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        usage(stderr);
        return 2;
    }
    benchAdoptOrphans();
    // A path that dies while a client writes to it is a problem line, not
    // the end of the run.
    signal(SIGPIPE, SIG_IGN);
    BenchAuthority authority;
    std::string failure;
    if (options.auth) {
        failure = benchMakeAuthority(&authority);
        setenv("XAUTHORITY", authority.path.c_str(), 1);
    }
    const BenchAuthority *auth = options.auth ? &authority : nullptr;
    int status = 1;
    {
        ServerProcess xvfb, relay, proxy;
        if (failure.empty()) failure = xvfb.startXvfb(auth);
        if (failure.empty()) failure = relay.startRelay(xvfb.number(), auth);
        if (failure.empty() && !options.proxyCommand.empty())
            failure = proxy.startProxy(options.proxyCommand, xvfb.number(), auth);
        if (failure.empty()) {
            std::string proxyDisplay =
                options.proxyCommand.empty() ? options.proxyDisplay : proxy.display();
            printf("direct %s, relay %s (socat), proxy %s%s\n", xvfb.display().c_str(),
                   relay.display().c_str(), proxyDisplay.empty() ? "none" : proxyDisplay.c_str(),
                   options.auth ? "; every client presents its display's cookie" : "");
            fflush(stdout);
            std::vector<std::string> problems;
            std::vector<std::string> displays = {xvfb.display(), relay.display(), proxyDisplay};
            if (options.auth)
                for (const std::string &display : displays)
                    if (!display.empty()) checkRefusedWithoutCookie(display, &problems);
            std::vector<const ServerProcess *> carriers = {
                &xvfb, &relay, options.proxyCommand.empty() ? nullptr : &proxy};
            if (options.single) {
                std::vector<size_t> rows = tableRows(options);
                Measured measured = measureAll(displays, carriers, scaledCounts(options.scale),
                                               options.runs, rows, &problems);
                printTable(measured.values, options.runs, rows);
                printCpu(measured.cpuMs, rows);
                if (!options.windowsOnly) printMemory(xvfb, relay, carriers[2]);
                if (!options.connectionsOnly && !options.figuresGiven)
                    benchRunWindowBurst(displays, carriers, options.scale, options.runs, &problems);
            }
            if (options.gl && !options.windowsOnly)
                benchRunGl(xvfb, options.glProxyCommand, auth, options.scale, options.runs,
                           &problems);
            if (options.fairness)
                benchRunFairness(xvfb, proxyDisplay, relay.display(), options.glProxyCommand,
                                 auth, options.scale, options.runs, &problems);
            if (options.clients)
                benchRunClients(displays, carriers, options.scale, options.runs, &problems);
            if (options.emulated && !proxyDisplay.empty())
                benchRunEmulated(proxyDisplay, options.scale, options.runs, &problems);
            if (options.recorded && !proxyDisplay.empty())
                benchRunRecorded(proxyDisplay, carriers[2], scaledCounts(options.scale),
                                 options.runs, &problems);
            if (options.pixmaps)
                benchRunPixmaps(displays, carriers, options.scale, options.runs, &problems);
            if (proxyDisplay.empty())
                printf("proxy column missing: no --proxy-command or --proxy-display given\n");
            for (const std::string &problem : problems) printf("problem: %s\n", problem.c_str());
            status = problems.empty() ? 0 : 1;
        }
    }
    if (!failure.empty()) fprintf(stderr, "ortbench: %s\n", failure.c_str());
    benchRemoveAuthority(authority);
    return status;
}
