// tools/passthrough_proxy.cpp - the proxy's road with the pass-through test
// handlers as a program of its own, so the benchmark can measure the road
// (framing, links, sequence mapping, barriers) before the server model
// exists. Usage: passthrough_proxy [--setup-reply] [--core <first>-<last>]
// <real display> <display number>. --setup-reply answers clients with the
// setup reply made from the model, every screen of the display in a
// MetaScreen of its own as the program's start-up makes them, in place of
// the display's own answer. --core serves the core majors first..last by
// their real handlers, and the core events by theirs.
// Runs until SIGTERM or SIGINT. Never installed; the proxy binary never
// serves clients this way.
#include "Proxy/clientconnection.h"
#include "Proxy/passthrough.h"
#include "Proxy/xcore.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

} // namespace

int main(int argc, char **argv)
{
    bool setupReply = false;
    unsigned firstMajor = 0, lastMajor = 0;
    int first = 1; // the real display's argument
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
        if (strcmp(argv[first], "--setup-reply") == 0)
            setupReply = true;
        else if (strcmp(argv[first], "--core") == 0 && first + 1 < argc &&
                 sscanf(argv[first + 1], "%u-%u", &firstMajor, &lastMajor) == 2 &&
                 firstMajor >= 1 && firstMajor <= lastMajor && lastMajor <= 127)
            first++;
        else
            break;
    }
    if (argc != first + 2) {
        fprintf(stderr, "usage: passthrough_proxy [--setup-reply] [--core <first>-<last>] "
                        "<real display> <display number>\n");
        return 2;
    }
    memTuneForLargeBlocks();
    logInit(1, argv, "", "");
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, requestStop);
    signal(SIGINT, requestStop);
    loopInit();
    passInstallHandlers();
    if (firstMajor) {
        passUseCoreHandlers((uint8_t)firstMajor, (uint8_t)lastMajor);
        passUseCoreEvents();
    }
    RealDisplay *real = NULL;
    if (const char *failure = passOpenRealDisplay(argv[first], &real, setupReply)) {
        fprintf(stderr, "passthrough_proxy: %s\n", failure);
        return 1;
    }
    if (setupReply)
        proxyState->setupReplyHandler = xcoreSetupReply;
    char name[32];
    snprintf(name, sizeof name, ":%s", argv[first + 1]);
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
