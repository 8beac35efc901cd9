// Proxy/xcorewindow.cpp - the core request handlers of windows, atoms and properties (majors 1-21).
#include "Proxy/xcore.h"

void xcoreInstallWindowHandlers()
{
}
