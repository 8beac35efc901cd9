#include "Proxy/xproxy.h"

uint16_t proxyDisplayNumber = 0;

uint16_t xproxyDisplayNumber()
{
    return proxyDisplayNumber;
}
