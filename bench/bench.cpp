// bench/bench.cpp - the proxy's cost in one table: the same request-level
// figures measured directly against an Xvfb of the run's own, through a
// plain byte relay in front of it (the cost of the extra hop alone, no
// parsing) and through the proxy in front of it; then the resident memory
// of the three processes after the run.
//
//   ortbench [--scale F] [--proxy-command CMD | --proxy-display NAME]
//
// --proxy-command starts the proxy: "%t" becomes the target display (":N")
// and "%n" the free display number it is to listen on. --proxy-display
// measures a proxy started by hand (it should stand in front of an
// equivalent server). Without either, the proxy column stays empty.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "measure.h"
#include "servers.h"

namespace {

struct Options {
    std::string proxyCommand;
    std::string proxyDisplay;
    double scale = 1.0;
};

void usage(FILE *out) {
    fprintf(out, "usage: ortbench [--scale F] [--proxy-command CMD | --proxy-display NAME]\n"
                 "  CMD: shell command starting the proxy; %%t is replaced by the target\n"
                 "       display, %%n by the display number the proxy listens on\n");
}

bool parseOptions(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--proxy-command" && hasValue)
            options->proxyCommand = argv[++i];
        else if (arg == "--proxy-display" && hasValue)
            options->proxyDisplay = argv[++i];
        else if (arg == "--scale" && hasValue)
            options->scale = atof(argv[++i]);
        else
            return false;
    }
    return options->scale > 0 && (options->proxyCommand.empty() || options->proxyDisplay.empty());
}

int scaled(int count, double scale) { return std::max(1, int(count * scale)); }

std::string cell(double value) {
    char text[32];
    if (std::isnan(value)) return "-";
    snprintf(text, sizeof text, value >= 100 ? "%.0f" : "%.2f", value);
    return text;
}

void printTable(const std::vector<std::vector<double>> &columns) {
    printf("%-28s %9s %9s %9s %13s %13s %12s\n", "figure", "direct", "relay", "proxy",
           "relay/direct", "proxy/direct", "proxy/relay");
    for (size_t i = 0; i < benchFigures().size(); i++) {
        const BenchFigure &figure = benchFigures()[i];
        double direct = columns[0][i], relay = columns[1][i], proxy = columns[2][i];
        std::string name = std::string(figure.name) + " (" + figure.unit + ")";
        printf("%-28s %9s %9s %9s %13s %13s %12s\n", name.c_str(), cell(direct).c_str(),
               cell(relay).c_str(), cell(proxy).c_str(), cell(relay / direct).c_str(),
               cell(proxy / direct).c_str(), cell(proxy / relay).c_str());
    }
    printf("(us and ms: lower is better; rates: higher is better)\n");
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
    printf("%-28s %9s %9s %9s %13s %13s %12s\n", "peak resident", cell(kb(peak[0])).c_str(),
           cell(kb(peak[1])).c_str(), cell(kb(peak[2])).c_str(), "", "",
           cell(kb(peak[2]) / kb(peak[1])).c_str());
    printf("%-28s %9s %9s %9s %13s %13s %12s\n", "resident at the end", cell(kb(now[0])).c_str(),
           cell(kb(now[1])).c_str(), cell(kb(now[2])).c_str(), "", "",
           cell(kb(now[2]) / kb(now[1])).c_str());
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        usage(stderr);
        return 2;
    }
    BenchCounts counts;
    counts.roundTrips = scaled(counts.roundTrips, options.scale);
    counts.pipelined = scaled(counts.pipelined, options.scale);
    counts.segments = scaled(counts.segments, options.scale);
    counts.images = scaled(counts.images, options.scale);
    counts.connections = scaled(counts.connections, options.scale);

    benchAdoptOrphans();
    ServerProcess xvfb, relay, proxy;
    std::string failure = xvfb.startXvfb();
    if (failure.empty()) failure = relay.startRelay(xvfb.number());
    if (failure.empty() && !options.proxyCommand.empty())
        failure = proxy.startProxy(options.proxyCommand, xvfb.number());
    if (!failure.empty()) {
        fprintf(stderr, "ortbench: %s\n", failure.c_str());
        return 1;
    }
    std::string proxyDisplay =
        options.proxyCommand.empty() ? options.proxyDisplay : proxy.display();
    printf("direct %s, relay %s (socat), proxy %s\n", xvfb.display().c_str(),
           relay.display().c_str(), proxyDisplay.empty() ? "none" : proxyDisplay.c_str());
    fflush(stdout);

    std::vector<std::string> problems;
    std::vector<std::vector<double>> columns;
    columns.push_back(benchMeasure(xvfb.display(), counts, &problems));
    columns.push_back(benchMeasure(relay.display(), counts, &problems));
    if (proxyDisplay.empty())
        columns.push_back(std::vector<double>(benchFigures().size(), NAN));
    else
        columns.push_back(benchMeasure(proxyDisplay, counts, &problems));
    printTable(columns);
    printMemory(xvfb, relay, options.proxyCommand.empty() ? nullptr : &proxy);
    if (proxyDisplay.empty())
        printf("proxy column missing: no --proxy-command or --proxy-display given\n");
    for (const std::string &problem : problems) printf("problem: %s\n", problem.c_str());
    return problems.empty() ? 0 : 1;
}
