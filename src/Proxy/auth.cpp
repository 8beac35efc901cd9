// Proxy/auth.cpp - the authorization protocols are not built yet.
#include "Proxy/auth.h"

#include "Proxy/xproxy.h"

// Serving a display whose authorization file is ignored would admit every
// client the file is meant to keep out: start-up ends instead.
void authSetFile(const char *)
{
    xproxyExit("Authorization files of the proxy's display are not built yet", 1);
}

// Nothing is held while no authorization can be added.
void authReset()
{
}
