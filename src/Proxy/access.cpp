// Proxy/access.cpp - access control. The host file is not read yet, so the
// access list stays empty: no host is admitted by it.
#include "Proxy/access.h"

void accessResetHosts(const char *)
{
}
