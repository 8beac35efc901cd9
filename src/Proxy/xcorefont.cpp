// Proxy/xcorefont.cpp - the core request handlers of fonts, the font path and pixmaps (majors 45-54).
#include "Proxy/xcore.h"

void xcoreInstallFontHandlers()
{
}
