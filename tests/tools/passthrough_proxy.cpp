// tools/passthrough_proxy.cpp - the proxy's road with the pass-through test
// handlers as a program of its own, so the benchmark can measure the road
// (framing, links, sequence mapping, barriers) before the server model
// exists. Usage: passthrough_proxy [--setup-reply] [--core FIRST-LAST[,...]]
// <real display> <display number>. --setup-reply answers clients with the
// setup reply made from the model, every screen of the display in a
// MetaScreen of its own as the program's start-up makes them, in place of
// the display's own answer. --core serves those core majors by their real
// handlers where built, and the core events by theirs, so that their cost
// can be set against the plain relay.
// Runs until SIGTERM or SIGINT. Never installed; the proxy binary never
// serves clients this way.
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/passthrough.h"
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

// The real handlers of the majors of a list like "55-77,45-54"; a major
// whose handler is not built yet keeps passing through. False when the
// list is malformed.
bool useCoreHandlers(const char *list)
{
    while (*list) {
        char *end = NULL;
        unsigned long first = strtoul(list, &end, 10), last = first;
        if (end == list)
            return false;
        if (*end == '-')
            last = strtoul(end + 1, &end, 10);
        if (first < 1 || last > 127 || first > last || (*end && *end != ','))
            return false;
        for (unsigned long major = first; major <= last; major++) {
            RequestHandler *passing = proxyState->requestHandlers[major];
            ReplyHandler *passingReply = proxyState->replyHandlers[major];
            passUseCoreHandlers((uint8_t)major, (uint8_t)major);
            if (proxyState->requestHandlers[major] == xcoreUnsupportedRequest)
                xcoreSetCoreHandlers((uint8_t)major, passing, passingReply);
        }
        list = *end ? end + 1 : end;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bool setupReply = false;
    const char *core = NULL;
    int first = 1; // the real display's argument
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
        if (strcmp(argv[first], "--setup-reply") == 0)
            setupReply = true;
        else if (strcmp(argv[first], "--core") == 0 && first + 1 < argc)
            core = argv[++first];
        else
            break;
    }
    if (argc != first + 2) {
        fprintf(stderr, "usage: passthrough_proxy [--setup-reply] [--core FIRST-LAST,...] "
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
    if (core) {
        if (!useCoreHandlers(core)) {
            fprintf(stderr, "passthrough_proxy: bad --core list '%s'\n", core);
            return 2;
        }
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
    while (!stopRequested) {
        // The road posts a reset when its last client leaves, pausing the
        // listeners; with no model to reset here they only listen again.
        if (loopPass(100) && !stopRequested)
            if (const char *failure = xproxyResumeListeners()) {
                fprintf(stderr, "passthrough_proxy: %s\n", failure);
                break;
            }
    }
    passStopAll();
    passCloseRealDisplay(real, false);
    loopFreeAll();
    return 0;
}
