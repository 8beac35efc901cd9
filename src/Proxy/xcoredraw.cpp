// Proxy/xcoredraw.cpp - the core request handlers of GCs, drawing and images (majors 55-77).
#include "Proxy/xcore.h"

void xcoreInstallDrawHandlers()
{
}
