// fuzz/proxy_standin.cpp - the names of the proxy core that the GLX command
// conversion uses for its warnings, and the direct-rendering calls beside it
// in its module, so that the fuzzer links without the whole core. The fuzzer
// never has a client, and no Head renders GL there.
#include "Proxy/road/clientconnection.h"
#include "Proxy/xcore.h"
#include "Xext/glx/direct/directtags.h"

ProxyClient *currentClient = NULL;

const char *scrClientName(const ProxyClient *)
{
    return "no client";
}

void dGLSyncDrawable(DglInstance *, uint32_t) {}
void dGLFinishAll(DglInstance *) {}
void dGLSyncDisplays() {}
