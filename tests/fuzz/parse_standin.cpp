// fuzz/parse_standin.cpp - the names of the proxy core that the client input
// parser (Proxy/road/xproto.cpp) uses, for its fuzzer: nothing here reaches a
// socket, a real display or the server model.
#include "fuzz/parse_standin.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/xproxy.h"
#include "Xext/shm.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"

#include <cstdlib>

std::vector<Seen> standinSeen;

static ProxyState state;
ProxyState *proxyState = &state;
static RealDisplay realDisplay;
bool logXErrors = false;
bool logAccessGranted = false;

void standinInit(char **argv)
{
    logInit(1, argv, "fuzz", "fuzz");
    for (LogChannel &channel : logChannels)
        channel.activeTemplate = NULL;
    snprintf(realDisplay.name, sizeof realDisplay.name, ":0");
    realDisplayList = &realDisplay;
}

ProxyClient *standinNewClient()
{
    ProxyClient *client = (ProxyClient *)calloc(1, sizeof(ProxyClient));
    client->parser.message = "";
    return client;
}

void standinFreeClient(ProxyClient *client)
{
    for (uint32_t i = 0; i < client->linkCount; i++)
        free(client->links[i]);
    free(client->links);
    bufFree(&client->input);
    xprotoFreeBigPacket(&client->parser.big);
    free(client);
}

int core11WriteSetup(DisplayLink *link, const char *, uint32_t, const uint8_t *, uint32_t)
{
    link->setupWritten = 1;
    return 1;
}

const char *xproxyCheckClientAuthorization(ProxyClient *, const char *, uint32_t, const uint8_t *,
                                           uint32_t)
{
    return NULL;
}

const char *xproxyClientHost(const ProxyClient *)
{
    return "localhost";
}

void core11SendSetupFailed(ProxyClient *, const char *) {}

void core11SendXError(uint8_t code, uint32_t badValue, const uint8_t *, uint32_t, uint32_t,
                      const char *, ProxyClient *)
{
    standinSeen.push_back({'E', code, badValue, 0});
}

void xmainUpdateFlowControl(ProxyClient *) {}

int xcoreUnsupportedEvent(uint8_t *)
{
    return 0;
}

void trellRecordError(ProxyClient *, const uint8_t *, const uint8_t *) {}

void *resLookup(uint32_t, uint32_t)
{
    return NULL;
}

ProxyPixmap *resLookupPixmap(uint32_t)
{
    return NULL;
}

void *resLookupWindow(uint32_t)
{
    return NULL;
}

void resRemoveIfPresent(uint32_t) {}

// No segment lends room here: large images arrive into blocks of their own.
uint8_t *shmLendRequestRoom(ProxyClient *, const uint8_t *, uint32_t, uint32_t, uint32_t,
                            ShmPool **)
{
    return NULL;
}

void shmReturnRequestRoom(ShmPool *) {}
