// Proxy/access/localserver.h - the local X server the proxy may start for itself,
// and the authorizations with which the proxy connects to real X servers:
// the server authority file, the entries the proxy knows itself, and the
// authorization file it writes for a local server ("own").
//
// Cookies go to libXau's look-ups through XAUTHORITY, which is set to the
// file consulted before each look-up. Main thread only.
#pragma once
#include <cstdint>

#include "runtime/strings.h"

// Authority families as libXau numbers them.
constexpr uint16_t authFamilyInternet = 0;
constexpr uint16_t authFamilyLocal = 256;
constexpr uint16_t authFamilyWild = 0xFFFF;

// An authorization the proxy knows itself. Record, host, name and data are
// one allocation.
struct AuthEntry {
    AuthEntry *next;
    AuthEntry *prev;
    uint32_t family;
    uint16_t displayNumber;
    uint16_t nameLength;
    uint16_t dataLength;
    uint8_t permanent; // kept at a reset
    char *host;        // NUL-terminated
    uint8_t *name;
    uint8_t *data;
};

extern AuthEntry *ownAuthEntries;

// ---- Authorization entries ----

// Appends an entry with copies of host, name and data; NULL or a message.
const char *xproxyAddAuthEntry(uint32_t family, const char *host, uint16_t displayNumber,
                               const uint8_t *name, uint16_t nameLength, const uint8_t *data,
                               uint16_t dataLength, int permanent);
// The reset drops the entries that are not permanent; permanentToo drops all.
void xproxyDropAuthEntries(bool permanentToo);

// The cookie for a connection to the real display host:displayNumber of the
// family (authFamilyLocal, or authFamilyInternet for a host elsewhere, whose
// address is then looked up; authFamilyWild would match every entry of the
// display number, this machine's too): from serverAuthorityFile (the
// best of "SUN-DES-1", "XDM-AUTHORIZATION-1", "MIT-MAGIC-COOKIE-1", in this
// order), else from ownAuthEntries, else, for a host of this machine, from
// the proxy's own authorization file (then remembered until the next reset).
// 1 with heap copies (free()) of name and data, or 0.
int xproxyFindServerCookie(const char *host, uint16_t displayNumber, uint16_t family, char **name,
                           uint32_t *nameLength, uint8_t **data, uint32_t *dataLength);

// Writes a fresh file, readable by its owner only, holding one
// MIT-MAGIC-COOKIE-1 of 16 random bytes for this machine's displayNumber,
// and remembers the cookie as a permanent entry. NULL with the path in
// path (filesPathSize bytes), or a message (nothing is left behind).
const char *xproxyCreateOwnAuthFile(uint16_t displayNumber, char *path);
// The own file's one entry (this machine, displayNumber, MIT-MAGIC-COOKIE-1
// with the 16 bytes of cookie) written to a new file at path, readable by
// its owner only, or with path "-" to standard output (flushed, left open).
// *created is set once a file exists. NULL or a message.
const char *xproxyWriteOwnAuthEntry(const char *path, uint16_t displayNumber, const uint8_t *cookie,
                                    bool *created);

// ---- Local X server ----

// Starts the server of the command: "-auth FILE" names the proxy's
// authorization file unless one is set, the XDMCP options go to the
// configuration (the proxy speaks XDMCP, not the server), the first ":N"
// gives the display number and later ones are dropped. With
// serverAuthorization "own" the own file is written first. NULL or a
// message; a server that cannot be started is only logged.
const char *xproxyStartLocalServer(ArgVector arguments, int serverNice);
// SIGTERM to the local server, repeated each second while it lives (a
// server still starting up drops it), SIGKILL after 10 s; waits for its end.
// An exit callback (value unused).
void xproxyStopLocalServer(int unused = 0);
