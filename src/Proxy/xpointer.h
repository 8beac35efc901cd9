// Proxy/xpointer.h - the proxy's own idea of where the pointer is: which
// Head holds it and where on that Head. Main thread only.
#pragma once
#include <cstdint>

struct Head;

// Makes head the pointer's Head and x, y its position there. quiet: an
// unchanged position changes nothing.
void mainSetPointer(uint32_t device, Head *head, int32_t x, int32_t y, int quiet);
