// Proxy/access.h - access control: the hosts that may connect to the proxy
// without an accepted authorization, read from the host file of the proxy's
// display number. Main thread only.
#pragma once

// Rebuilds the access list from the host file of the display number (a
// decimal text); run when the listeners open and at every reset.
void accessResetHosts(const char *display);
