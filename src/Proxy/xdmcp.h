// Proxy/xdmcp.h - the XDMCP client through which the proxy takes part in
// display management. Main thread only.
#pragma once

// Back to the initial state at a reset; nothing while the client is off.
void xdmcpRestart();
