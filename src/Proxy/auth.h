// Proxy/auth.h - the authorization protocols with which X clients are
// admitted to the proxy's display. Main thread only.
#pragma once

// Stores the path of the server authorization file (the caller keeps it).
void authSetFile(const char *path);
// Drops every authorization the protocols hold; the file is read again at
// the next check.
void authReset();
