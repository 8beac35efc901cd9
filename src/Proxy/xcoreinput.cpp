// Proxy/xcoreinput.cpp - the core request handlers of core events and the input requests: selections, SendEvent,
// grabs, pointer and focus (majors 22-44).
#include "Proxy/xcore.h"

void xcoreInstallInputHandlers()
{
}
