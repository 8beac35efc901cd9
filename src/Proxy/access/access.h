// Proxy/access/access.h - access control: the hosts that may connect to the proxy
// without an accepted authorization, in the manner of an X server's host
// list. Three lists: the access list (hosts admitted), the self list (this
// machine's own addresses, learned from the interfaces of the listeners)
// and the server-interpreted types ("hostname", "localuser",
// "localgroup") whose entries are matched by an operation rather than by
// their bytes. The access list is read from "/etc/X<n>.hosts" when the
// listeners open and at every reset.
//
// Families are the X protocol's (0 Internet, 5 server-interpreted, 252 local
// host, 254 network name) plus accessFamilyLocal for a connection without an
// Internet address. Address lengths are unsigned 16 bits: ChangeHosts
// carries up to 65535 bytes, and none of them may turn negative.
//
// Main thread only; no locks.
#pragma once
#include <cstdint>
#include <sys/socket.h>

struct ProxyClient;

enum : int32_t {
    accessFamilyInternet = 0,
    accessFamilyDecnet = 1,
    accessFamilyChaos = 2,
    accessFamilyInterpreted = 5,
    accessFamilyLocalHost = 252,
    accessFamilyNetname = 254,
    accessFamilyLocal = 256, // only from address conversion
    accessFamilyWild = 65535,
};

// One entry of the access list or of the self list; the address bytes
// follow the record in the same allocation.
struct AccessHost {
    AccessHost *next;
    int32_t family;
    uint16_t length;
    uint8_t requested; // self list: the address was also added explicitly
    uint8_t *address;
};

// Accepted length of the value, or negative when it is not valid.
typedef int AccessCheck(const char *value, int length, void *data);
// Non-zero when an access-list address is the one looked for.
typedef int AccessPredicate(const uint8_t *address, int length, void *closure);
// Non-zero when the connecting client matches the entry's value.
typedef int AccessMatch(int family, const uint8_t *address, int length, const char *value,
                        int valueLength, ProxyClient *client, void *data);

extern AccessHost *accessHosts; // newest first
extern AccessHost *accessSelfHosts;
extern int accessEnabled;  // 1 at start
extern int accessDefeated; // set for good when the configuration turns it off
extern int accessLocalHostEnabled;
// printf pattern of the host file, given the display number as text
// ("/etc/X%s.hosts"; tests point it elsewhere).
extern const char *accessHostFilePattern;

// ---- Addresses ----

// The family of a socket address: accessFamilyLocal for an empty, an
// unspecified or a Unix address, *length 0; accessFamilyInternet with the 4
// address bytes (also of an IPv4-mapped IPv6 address), *length 4; else -1.
int accessAddressFamily(const sockaddr *address, socklen_t *length, const uint8_t **bytes);
// Internet: 4 when length is 4; server-interpreted: accessInterpretedCheck;
// -1 for every other family.
int accessCheckAddress(int family, const uint8_t *address, int length);

// ---- Lists ----

// Registers the types, enables access (unless defeated), disables the local
// host, and rebuilds the access list from "/etc/X<display>.hosts".
void accessResetHosts(const char *display);
// Learns the Internet addresses of the interfaces through the listener's
// socket; the local-host entry joins the self list once.
void accessDefineSelf(int fd);
void accessAugmentSelf(const sockaddr *address, socklen_t length);
void accessAddLocalHosts();
void accessEnableLocalHost();
void accessDisableLocalHost();
// 1 when the entry is (now) on the access list, 0 when memory ran out.
int accessNewHost(int family, const uint8_t *address, int length, int addingLocal);
// ChangeHosts Insert / Delete: an X error code (0, 2 BadValue with
// *errorValue set, 10 BadAccess, 11 BadAlloc). client NULL: an internal change.
int accessAddHost(ProxyClient *client, int family, int length, const uint8_t *address,
                  uint32_t *errorValue);
int accessRemoveHost(ProxyClient *client, int family, int length, const uint8_t *address,
                     uint32_t *errorValue);
int accessChangeControl(ProxyClient *client, int mode);
// Whether the access list is in force (SetAccessControl, or off for good
// when the configuration defeats it).
int accessGetControl();
// The access list in the HOST form of ListHosts (family byte, pad, 16-bit
// length, address padded to 4), in list order; *data NULL when the list is
// empty. 0, or 11 when the block cannot be allocated.
int accessGetHosts(uint8_t **data, uint32_t *count, uint32_t *length, int *enabled);
// Frees the access list (the self list and the types persist).
void accessFreeHosts();

// ---- Questions ----

// 1 as soon as the predicate accepts an access-list entry of the family, in
// list order; 0 when none does.
int accessForEachHostInFamily(int family, AccessPredicate *predicate, void *closure);
// 1 when a connection from the address is refused, 0 when it is admitted.
int accessInvalidHost(const sockaddr *address, socklen_t length, ProxyClient *client);
// The client's peer is this machine: a local connection or a self address.
int accessLocalClient(ProxyClient *client);
// May change the list: no client (internal), access control defeated, or a
// local client.
int accessAuthorizedClient(ProxyClient *client);
// The peer credentials of a local client's socket; -1 without them.
int accessClientCredentials(ProxyClient *client, int *userId, int *groupId);

// ---- Server-interpreted types ----

// 0, 2 (missing name or operation) or 11 (out of memory); a type of the
// same name gets the new operations.
int accessAddInterpretedType(const char *name, AccessMatch *match, AccessCheck *check, void *data);
// "type\0value" of length bytes: the accepted length, or -1.
int accessInterpretedCheck(const char *text, int length);
int accessHostnameCheck(const char *value, int length, void *data);
int accessUserGroupCheck(const char *value, int length, void *data);

// XDMCP calls it when it starts and when its options are parsed.
void accessXdmcpHook();
