// fuzz/proxy_standin.cpp - the two names of the proxy core that the GLX
// command conversion uses for its warnings, so that the fuzzer links without
// the whole core. The fuzzer never has a client.
#include "Proxy/road/clientconnection.h"
#include "Proxy/xcore.h"

ProxyClient *currentClient = NULL;

const char *scrClientName(const ProxyClient *)
{
    return "no client";
}
