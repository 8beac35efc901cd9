// Proxy/xdmcp.cpp - the XDMCP client is not built yet; it never leaves the
// off state.
#include "Proxy/xdmcp.h"

void xdmcpRestart()
{
}
