// tools/passthrough_proxy.cpp - the proxy's road with the pass-through test
// handlers as a program of its own, so the benchmark can measure the road
// (framing, links, sequence mapping, barriers) before the server model
// exists. Usage: passthrough_proxy <real display> <display number>
// [<first>-<last>]: the optional range of core majors served by their real
// handlers (and then the real core event handlers too).
// Runs until SIGTERM or SIGINT. Never installed; the proxy binary never
// serves clients this way.
#include "Proxy/clientconnection.h"
#include "Proxy/passthrough.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

volatile sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned first = 0, last = 0;
    if ((argc != 3 && argc != 4) ||
        (argc == 4 && (sscanf(argv[3], "%u-%u", &first, &last) != 2 || first < 1 ||
                       last > 127 || first > last))) {
        fprintf(stderr, "usage: %s <real display> <display number> [<first>-<last>]\n", argv[0]);
        return 2;
    }
    memTuneForLargeBlocks();
    logInit(1, argv, "", "");
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, requestStop);
    signal(SIGINT, requestStop);
    loopInit();
    passInstallHandlers();
    if (argc == 4) {
        passUseCoreHandlers((uint8_t)first, (uint8_t)last);
        passUseCoreEvents();
    }
    RealDisplay *real = NULL;
    if (const char *failure = passOpenRealDisplay(argv[1], &real)) {
        fprintf(stderr, "passthrough_proxy: %s\n", failure);
        return 1;
    }
    char name[32];
    snprintf(name, sizeof name, ":%s", argv[2]);
    if (const char *failure = xproxyListen(name, 1)) {
        fprintf(stderr, "passthrough_proxy: %s\n", failure);
        return 1;
    }
    while (!stopRequested)
        loopPass(100);
    passStopAll();
    passCloseRealDisplay(real, false);
    loopFreeAll();
    return 0;
}
