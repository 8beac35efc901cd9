// fuzz/display_standin.cpp - what a link's bookkeeping (Proxy/road/displaylink.cpp)
// calls outside itself, for the display input's fuzzer: no socket, no event
// loop, no recording, no other client. The fuzzer's links are never opened,
// flushed or closed through it, so a call that would reach a socket or end
// the process is a fault of the fuzzer and aborts.
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/xmain.h"
#include "Proxy/xproxy.h"
#include "Xext/forwarded/bigreq.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/shm.h"
#include "Xext/trell/trell.h"

#include <cstdio>
#include <cstdlib>

ProxyClient *clientList = NULL;
const char *exitMessage = NULL;

[[noreturn]] static void unexpected(const char *name)
{
    fprintf(stderr, "display_fuzzer: %s was called\n", name);
    abort();
}

int bigreqEnableLink(DisplayLink *)
{
    unexpected("bigreqEnableLink");
}

void connClose(ConnTransport *)
{
    unexpected("connClose");
}

ConnTransport *connOpenDisplay(const char *, int *, char **, int *, int *)
{
    unexpected("connOpenDisplay");
}

uint32_t dbeHiddenBuffer(const DbeBackBuffer *)
{
    return 0;
}

int mainIdleFlushRecordings(void *)
{
    return 0;
}

uint32_t resToDisplayId(uint32_t id, uint32_t)
{
    return id;
}

void shmFreeLinkPool(DisplayLink *) {}

void trellEnterSnapshotMode(DisplayLink *) {}

void trellLeaveSnapshotMode(DisplayLink *) {}

void trellFinishAsyncSnapshot(DisplayLink *) {}

void trellSnapshotLinkClosed(DisplayLink *) {}

int xmainClientWritable(void *)
{
    unexpected("xmainClientWritable");
}

int xmainFlushWithin(OutBuffer *, int)
{
    unexpected("xmainFlushWithin");
}

void xproxyExit(const char *text, int)
{
    fprintf(stderr, "display_fuzzer: exit: %s\n", text);
    abort();
}

int xproxyFindServerCookie(const char *, uint16_t, uint16_t, char **, uint32_t *, uint8_t **,
                           uint32_t *)
{
    return 0;
}

void xproxyStopClient(ProxyClient *, const char *reason, int)
{
    fprintf(stderr, "display_fuzzer: client stopped: %s\n", reason);
    abort();
}
