// Proxy/xproxy.h - the proxy's process-level state: its display number, the
// run cycle, the listeners and the lifecycle around them. Main thread only.
#pragma once
#include <cstdint>

// The proxy's own display number; 0 until the listeners have set it.
extern uint16_t proxyDisplayNumber;
uint16_t xproxyDisplayNumber();
