// Proxy/xpointer.cpp - pointer tracking.
//
// The recorder is the one who hears of pointer changes; while no Recording
// exists the position is only kept.
#include "Proxy/xpointer.h"

#include "Proxy/xcore.h"

void mainSetPointer(uint32_t, Head *head, int32_t x, int32_t y, int quiet)
{
    if (head != proxyState->pointerHead)
        proxyState->pointerHead = head;
    if (quiet && x == proxyState->pointerX && y == proxyState->pointerY)
        return;
    proxyState->pointerX = x;
    proxyState->pointerY = y;
}
