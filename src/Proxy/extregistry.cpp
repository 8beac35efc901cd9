// Proxy/extregistry.cpp - the extension registry is not built yet; no slot
// is ever filled, so a reset has none to empty.
#include "Proxy/extregistry.h"

const char *xmainInitExtensions()
{
    return "The extension registry is not built yet";
}

void extResetAll()
{
}
