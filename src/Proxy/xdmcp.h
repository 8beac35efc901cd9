// Proxy/xdmcp.h - the XDMCP client through which the proxy takes part in
// display management. Main thread only.
#pragma once
#include <cstdint>
#include <netinet/in.h>

// Back to the initial state at a reset; nothing while the client is off.
void xdmcpRestart();
// The machine's addresses that a display manager may connect to, and the
// broadcast addresses of its interfaces; learned when the listeners open.
void xdmcpRegisterConnection(int family, const uint8_t *address, int length);
void xdmcpRegisterBroadcastAddress(const sockaddr_in *address);
// What was registered, for the client once it runs.
uint32_t xdmcpConnectionCount();
uint32_t xdmcpBroadcastCount();
