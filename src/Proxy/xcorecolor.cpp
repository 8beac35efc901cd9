// Proxy/xcorecolor.cpp - the core request handlers of colormaps and colours (majors 78-92).
#include "Proxy/xcore.h"

void xcoreInstallColorHandlers()
{
}
