// Proxy/xcoremisc.cpp - the core request handlers of cursors, extensions, input control, hosts and the rest
// (majors 93-119).
#include "Proxy/xcore.h"

void xcoreInstallOtherHandlers()
{
}
