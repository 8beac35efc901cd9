// Proxy/resource.cpp - the resource table of the server model is not built
// yet: no row can be set up, so no resource exists that a reset would free.
#include "Proxy/resource.h"

#include "Proxy/xproxy.h"

void resInitRow(uint32_t)
{
    xproxyExit("The resource table of the server model is not built yet", 1);
}

void resFreeAll()
{
}
