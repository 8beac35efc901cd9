// Proxy/displayadjust.cpp - adjusting the real display is not built yet.
#include "Proxy/displayadjust.h"

const char *mainAdjustDisplays(int)
{
    return "Adjusting the real display is not built yet";
}

const char *mainCreateRootWindows(int)
{
    return "Root windows of the meta screens are not built yet";
}
