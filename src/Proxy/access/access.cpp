// Proxy/access/access.cpp - access control: the access list, the self list, the
// host file and the server-interpreted types.
#include "Proxy/access/access.h"

#include "Proxy/access/auth.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/access/xdmcp.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

AccessHost *accessHosts = NULL;
AccessHost *accessSelfHosts = NULL;
int accessEnabled = 1;
int accessDefeated = 0;
int accessLocalHostEnabled = 0;
const char *accessHostFilePattern = "/etc/X%s.hosts";

static int localHostRequested = 0;

struct InterpretedType {
    InterpretedType *next;
    char *name;
    AccessMatch *match;
    AccessCheck *check;
    void *data;
};

static InterpretedType *interpretedTypes = NULL; // registration order

// Selectors of the localuser and localgroup types.
static int selectUser = 1;
static int selectGroup = 2;

// The longest hostname value a check or match takes.
constexpr int hostnameLimit = 1024;

// ---- Entries ----

static AccessHost *newEntry(int family, const uint8_t *address, int length)
{
    AccessHost *host = (AccessHost *)memAlloc(sizeof(AccessHost) + (size_t)length);
    if (!host)
        return NULL;
    host->next = NULL;
    host->family = family;
    host->length = (uint16_t)length;
    host->requested = 0;
    host->address = (uint8_t *)(host + 1);
    if (length)
        memcpy(host->address, address, (size_t)length);
    return host;
}

static bool sameAddress(const AccessHost *host, int family, const uint8_t *address, int length)
{
    return host->family == family && host->length == length &&
           (length == 0 || memcmp(host->address, address, (size_t)length) == 0);
}

static AccessHost *findIn(AccessHost *list, int family, const uint8_t *address, int length)
{
    for (AccessHost *host = list; host; host = host->next)
        if (sameAddress(host, family, address, length))
            return host;
    return NULL;
}

// Unlinks and frees the first equal entry; false when there is none.
static bool removeFrom(AccessHost **list, int family, const uint8_t *address, int length)
{
    for (AccessHost **link = list; *link; link = &(*link)->next) {
        if (sameAddress(*link, family, address, length)) {
            AccessHost *gone = *link;
            *link = gone->next;
            free(gone);
            return true;
        }
    }
    return false;
}

void accessFreeHosts()
{
    while (accessHosts) {
        AccessHost *next = accessHosts->next;
        free(accessHosts);
        accessHosts = next;
    }
}

int accessNewHost(int family, const uint8_t *address, int length, int addingLocal)
{
    if (findIn(accessHosts, family, address, length))
        return 1;
    if (!addingLocal) {
        if (AccessHost *self = findIn(accessSelfHosts, family, address, length))
            self->requested = 1;
    }
    AccessHost *host = newEntry(family, address, length);
    if (!host)
        return 0;
    host->next = accessHosts;
    accessHosts = host;
    return 1;
}

// ---- Addresses ----

int accessAddressFamily(const sockaddr *address, socklen_t *length, const uint8_t **bytes)
{
    if (*length == 0 || address->sa_family == AF_UNSPEC || address->sa_family == AF_UNIX) {
        *length = 0; // no address bytes, as *bytes is left
        return accessFamilyLocal;
    }
    if (address->sa_family == AF_INET && *length >= (socklen_t)sizeof(sockaddr_in)) {
        *bytes = (const uint8_t *)&((const sockaddr_in *)address)->sin_addr;
        *length = 4;
        return accessFamilyInternet;
    }
    if (address->sa_family == AF_INET6 && *length >= (socklen_t)sizeof(sockaddr_in6)) {
        const in6_addr *ip6 = &((const sockaddr_in6 *)address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(ip6)) {
            *bytes = ip6->s6_addr + 12;
            *length = 4;
            return accessFamilyInternet;
        }
    }
    return -1;
}

int accessCheckAddress(int family, const uint8_t *address, int length)
{
    switch (family) {
    case accessFamilyInternet: return length == 4 ? 4 : -1;
    case accessFamilyInterpreted: return accessInterpretedCheck((const char *)address, length);
    default: return -1;
    }
}

// ---- Self list ----

static void addSelf(int family, const uint8_t *address, int length)
{
    AccessHost *host = newEntry(family, address, length);
    if (!host)
        return;
    host->next = accessSelfHosts;
    accessSelfHosts = host;
}

void accessAugmentSelf(const sockaddr *address, socklen_t length)
{
    const uint8_t *bytes = NULL;
    int family = accessAddressFamily(address, &length, &bytes);
    if (family != accessFamilyInternet || findIn(accessSelfHosts, family, bytes, (int)length))
        return;
    addSelf(family, bytes, (int)length);
}

// The broadcast address of an interface that is up and broadcasts goes to
// XDMCP's broadcast list.
static void registerBroadcast(int fd, ifreq *request)
{
    ifreq flags = *request;
    if (ioctl(fd, SIOCGIFFLAGS, &flags) < 0)
        return;
    if ((flags.ifr_flags & (IFF_BROADCAST | IFF_UP)) != (IFF_BROADCAST | IFF_UP))
        return;
    ifreq broadcast = *request;
    if (ioctl(fd, SIOCGIFBRDADDR, &broadcast) < 0)
        return;
    xdmcpAddBroadcastAddress((const sockaddr_in *)&broadcast.ifr_broadaddr);
}

static void defineInterface(int fd, ifreq *request)
{
    socklen_t length = sizeof request->ifr_addr;
    if (request->ifr_addr.sa_family == AF_INET6)
        return; // an ifreq cannot hold one; SIOCGIFCONF gives none
    const uint8_t *bytes = NULL;
    int family = accessAddressFamily(&request->ifr_addr, &length, &bytes);
    if (family != accessFamilyInternet || findIn(accessSelfHosts, family, bytes, (int)length))
        return;
    addSelf(family, bytes, (int)length);
    static const uint8_t loopback[4] = {127, 0, 0, 1}, any[4] = {0, 0, 0, 0};
    if (memcmp(bytes, loopback, 4) == 0 || memcmp(bytes, any, 4) == 0)
        return;
    xdmcpAddConnection(family, bytes, (int)length);
    registerBroadcast(fd, request);
}

void accessDefineSelf(int fd)
{
    char buffer[2048];
    ifconf list = {};
    list.ifc_len = sizeof buffer;
    list.ifc_buf = buffer;
    if (ioctl(fd, SIOCGIFCONF, &list) < 0) {
        logEmit(logErrorChannel, __FILE__, __LINE__,
                logFormat("Getting interface configuration (4)"));
        list.ifc_len = 0;
    }
    // Records at this platform's size; a cut last record is left out.
    for (size_t at = 0; at + sizeof(ifreq) <= (size_t)list.ifc_len; at += sizeof(ifreq)) {
        ifreq request;
        memcpy(&request, buffer + at, sizeof request);
        defineInterface(fd, &request);
    }
    if (!findIn(accessSelfHosts, accessFamilyLocalHost, NULL, 0))
        addSelf(accessFamilyLocalHost, NULL, 0);
}

void accessAddLocalHosts()
{
    for (AccessHost *self = accessSelfHosts; self; self = self->next)
        accessNewHost(self->family, self->address, self->length, 1);
}

void accessEnableLocalHost()
{
    accessLocalHostEnabled = 1;
    accessAddLocalHosts();
}

void accessDisableLocalHost()
{
    if (!localHostRequested)
        accessLocalHostEnabled = 0;
    for (AccessHost *self = accessSelfHosts; self; self = self->next)
        if (!self->requested)
            removeFrom(&accessHosts, self->family, self->address, self->length);
}

static int hostnameMatch(int family, const uint8_t *address, int length, const char *value,
                         int valueLength, ProxyClient *client, void *data);
static int userGroupMatch(int family, const uint8_t *address, int length, const char *value,
                          int valueLength, ProxyClient *client, void *data);

// ---- Host file ----

static void addResolvedHost(const char *name)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo *found = NULL;
    if (getaddrinfo(name, NULL, &hints, &found) != 0)
        return;
    for (addrinfo *entry = found; entry; entry = entry->ai_next) {
        socklen_t length = entry->ai_addrlen;
        const uint8_t *bytes = NULL;
        if (accessAddressFamily(entry->ai_addr, &length, &bytes) == accessFamilyInternet)
            accessNewHost(accessFamilyInternet, bytes, (int)length, 0);
    }
    freeaddrinfo(found);
}

static void addNetname(const char *name)
{
    authRpcInit();
    accessNewHost(accessFamilyNetname, (const uint8_t *)name, (int)strlen(name), 0);
}

static void addHostName(const char *name)
{
    if (strchr(name, '@'))
        addNetname(name);
    else
        addResolvedHost(name);
}

// "type:value" as it is written (and as ChangeHosts' clients take it): on the
// list the type ends with a NUL, as ChangeHosts carries it.
static void addInterpreted(char *text)
{
    int length = (int)strlen(text);
    if (char *colon = strchr(text, ':'))
        *colon = '\0';
    length = accessInterpretedCheck(text, length);
    if (length >= 0)
        accessNewHost(accessFamilyInterpreted, (const uint8_t *)text, length, 0);
}

static void readHostLine(char *line)
{
    if (strncasecmp(line, "local:", 6) == 0) {
        accessNewHost(accessFamilyLocalHost, NULL, 0, 0);
        localHostRequested = 1;
    } else if (strncasecmp(line, "inet:", 5) == 0) {
        addResolvedHost(line + 5);
    } else if (strncasecmp(line, "nis:", 4) == 0) {
        addNetname(line + 4);
    } else if (strncasecmp(line, "si:", 3) == 0) {
        addInterpreted(line + 3);
    } else {
        addHostName(line);
    }
}

static void readHostFile(FILE *file)
{
    char line[120];
    while (fgets(line, sizeof line, file)) {
        if (line[0] == '#')
            continue;
        line[strcspn(line, "\n")] = '\0';
        readHostLine(line);
    }
}

static void registerTypes()
{
    accessAddInterpretedType("hostname", hostnameMatch, accessHostnameCheck, NULL);
    accessAddInterpretedType("localuser", userGroupMatch, accessUserGroupCheck, &selectUser);
    accessAddInterpretedType("localgroup", userGroupMatch, accessUserGroupCheck, &selectGroup);
}

void accessResetHosts(const char *display)
{
    registerTypes();
    accessEnabled = !accessDefeated;
    accessLocalHostEnabled = 0;
    localHostRequested = 0; // until the file asks for it again
    accessFreeHosts();
    if (strlen(display) > 4084) {
        logEmit(logErrorChannel, __FILE__, __LINE__,
                logFormat("Display name `%s' is too long\n", display));
        return;
    }
    char path[4200];
    snprintf(path, sizeof path, accessHostFilePattern, display);
    FILE *file = fopen(path, "r");
    if (!file)
        return;
    readHostFile(file);
    fclose(file);
}

// ---- Changes ----

// The family's address check of ChangeHosts; false with *errorValue set.
static bool checkChange(int family, int *length, const uint8_t *address, uint32_t *errorValue)
{
    switch (family) {
    case accessFamilyInternet:
    case accessFamilyDecnet:
    case accessFamilyChaos:
    case accessFamilyInterpreted: {
        int checked = accessCheckAddress(family, address, *length);
        if (checked < 0) {
            *errorValue = (uint32_t)*length;
            return false;
        }
        *length = checked;
        return true;
    }
    case accessFamilyLocalHost:
    case accessFamilyNetname: return true;
    default: *errorValue = (uint32_t)family; return false;
    }
}

int accessAddHost(ProxyClient *client, int family, int length, const uint8_t *address,
                  uint32_t *errorValue)
{
    if (!accessAuthorizedClient(client))
        return 10;
    if (!checkChange(family, &length, address, errorValue))
        return 2;
    if (family == accessFamilyLocalHost)
        accessLocalHostEnabled = 1;
    else if (family == accessFamilyNetname)
        authRpcInit();
    return accessNewHost(family, address, length, 0) ? 0 : 11;
}

int accessRemoveHost(ProxyClient *client, int family, int length, const uint8_t *address,
                     uint32_t *errorValue)
{
    if (!accessAuthorizedClient(client))
        return 10;
    if (!checkChange(family, &length, address, errorValue))
        return 2;
    if (family == accessFamilyLocalHost)
        accessLocalHostEnabled = 0;
    removeFrom(&accessHosts, family, address, length);
    return 0;
}

int accessChangeControl(ProxyClient *client, int mode)
{
    if (!accessAuthorizedClient(client))
        return 10;
    accessEnabled = mode;
    return 0;
}

int accessGetControl()
{
    return accessEnabled;
}

int accessGetHosts(uint8_t **data, uint32_t *count, uint32_t *length, int *enabled)
{
    *enabled = accessGetControl() != 0;
    *data = NULL;
    *count = 0;
    uint64_t total = 0;
    for (AccessHost *host = accessHosts; host; host = host->next) {
        (*count)++;
        total += 4 + ((host->length + 3u) & ~3u);
    }
    *length = (uint32_t)total;
    if (total == 0)
        return 0;
    uint8_t *block = total > UINT32_MAX ? NULL : (uint8_t *)memCalloc(1, (size_t)total);
    if (!block)
        return 11;
    uint8_t *at = block;
    for (AccessHost *host = accessHosts; host; host = host->next) {
        at[0] = (uint8_t)host->family;
        memcpy(at + 2, &host->length, 2);
        memcpy(at + 4, host->address, host->length);
        at += 4 + ((host->length + 3u) & ~3u);
    }
    *data = block;
    return 0;
}

// ---- Questions ----

// The client's peer address converted; -1 when it cannot be read or converted.
static int clientPeer(ProxyClient *client, const uint8_t **bytes, socklen_t *length)
{
    if (!client || !client->transport)
        return -1;
    *length = client->transport->peerLength;
    return accessAddressFamily((const sockaddr *)&client->transport->peer, length, bytes);
}

int accessLocalClient(ProxyClient *client)
{
    const uint8_t *bytes = NULL;
    socklen_t length = 0;
    int family = clientPeer(client, &bytes, &length);
    if (family == accessFamilyLocal)
        return 1;
    return family >= 0 && findIn(accessSelfHosts, family, bytes, (int)length) != NULL;
}

int accessAuthorizedClient(ProxyClient *client)
{
    return !client || accessDefeated || accessLocalClient(client);
}

int accessClientCredentials(ProxyClient *client, int *userId, int *groupId)
{
    if (!client || !client->transport || client->transport->family != AF_UNIX)
        return -1;
    ucred credentials = {};
    socklen_t size = sizeof credentials;
    if (getsockopt(client->transport->fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return -1;
    *userId = (int)credentials.uid;
    *groupId = (int)credentials.gid;
    return 0;
}

static InterpretedType *findType(const char *name, size_t length)
{
    for (InterpretedType *type = interpretedTypes; type; type = type->next)
        if (strlen(type->name) == length && memcmp(type->name, name, length) == 0)
            return type;
    return NULL;
}

// A server-interpreted entry asks its type; any other matches by its bytes.
static bool entryMatches(const AccessHost *host, int family, const uint8_t *address, int length,
                         ProxyClient *client)
{
    if (host->family != accessFamilyInterpreted)
        return sameAddress(host, family, address, length);
    const char *text = (const char *)host->address;
    const void *end = memchr(text, '\0', host->length);
    if (!end)
        return false;
    size_t nameLength = (size_t)((const char *)end - text);
    InterpretedType *type = findType(text, nameLength);
    return type && type->match(family, address, length, text + nameLength + 1,
                               host->length - (int)nameLength - 1, client, type->data);
}

static bool anySelfListed()
{
    for (AccessHost *self = accessSelfHosts; self; self = self->next)
        if (findIn(accessHosts, self->family, self->address, self->length))
            return true;
    return false;
}

int accessForEachHostInFamily(int family, AccessPredicate *predicate, void *closure)
{
    for (AccessHost *host = accessHosts; host; host = host->next)
        if (host->family == family && predicate(host->address, host->length, closure))
            return 1;
    return 0;
}

int accessInvalidHost(const sockaddr *address, socklen_t length, ProxyClient *client)
{
    if (!accessEnabled)
        return 0;
    const uint8_t *bytes = NULL;
    int family = accessAddressFamily(address, &length, &bytes);
    if (family < 0)
        return 1;
    if (family == accessFamilyLocal && (accessLocalHostEnabled || anySelfListed()))
        return 0;
    for (AccessHost *host = accessHosts; host; host = host->next)
        if (entryMatches(host, family, bytes, (int)length, client))
            return 0;
    return 1;
}

// ---- Server-interpreted types ----

int accessAddInterpretedType(const char *name, AccessMatch *match, AccessCheck *check, void *data)
{
    if (!name || !match || !check)
        return 2;
    InterpretedType *type = findType(name, strlen(name));
    if (!type) {
        size_t size = strlen(name) + 1;
        type = (InterpretedType *)memCalloc(1, sizeof(InterpretedType) + size);
        if (!type)
            return 11;
        type->name = (char *)(type + 1);
        memcpy(type->name, name, size);
        InterpretedType **last = &interpretedTypes;
        while (*last)
            last = &(*last)->next;
        *last = type;
    }
    type->match = match;
    type->check = check;
    type->data = data;
    return 0;
}

int accessInterpretedCheck(const char *text, int length)
{
    if (length <= 0)
        return -1;
    const void *end = memchr(text, '\0', (size_t)length);
    if (!end)
        return -1;
    int nameLength = (int)((const char *)end - text);
    InterpretedType *type = findType(text, (size_t)nameLength);
    if (!type)
        return -1;
    int checked = type->check(text + nameLength + 1, length - nameLength - 1, type->data);
    return checked < 0 ? checked : checked + nameLength + 1;
}

static bool hostnameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':';
}

int accessHostnameCheck(const char *value, int length, void *)
{
    if (length < 1 || length > hostnameLimit)
        return -1;
    char previous = '\0';
    for (int i = 0; i < length; i++) {
        char c = value[i];
        bool afterWord = hostnameCharacter(previous);
        if (c == '.'   ? !afterWord
            : c == '-' ? !(afterWord || previous == '-')
                       : !hostnameCharacter(c))
            return -1;
        previous = c;
    }
    return length;
}

// A NUL-terminated copy of a value that the protocol does not terminate;
// the caller frees it. NULL when out of memory.
static char *terminatedCopy(const char *value, int length)
{
    char *copy = (char *)memAlloc((size_t)length + 1);
    if (copy) {
        memcpy(copy, value, (size_t)length);
        copy[length] = '\0';
    }
    return copy;
}

static int hostnameMatch(int family, const uint8_t *address, int length, const char *value,
                         int valueLength, ProxyClient *, void *)
{
    if (family != accessFamilyInternet || valueLength > hostnameLimit || valueLength < 0)
        return 0;
    char *name = terminatedCopy(value, valueLength);
    if (!name)
        return 0;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo *found = NULL;
    int failed = getaddrinfo(name, NULL, &hints, &found);
    free(name);
    if (failed)
        return 0;
    int matched = 0;
    for (addrinfo *entry = found; entry && !matched; entry = entry->ai_next) {
        const uint8_t *bytes = (const uint8_t *)&((sockaddr_in *)entry->ai_addr)->sin_addr;
        matched = length == 4 && memcmp(bytes, address, 4) == 0;
    }
    freeaddrinfo(found);
    return matched;
}

// The id a localuser or localgroup value names; false when it names none.
static bool userGroupId(const char *value, int length, int selector, long *id)
{
    if (length < 1)
        return false;
    char *text = terminatedCopy(value, length);
    if (!text)
        return false;
    bool valid = false;
    if (text[0] == '#') {
        char *end = NULL;
        errno = 0;
        *id = strtol(text + 1, &end, 0);
        valid = end != text + 1 && errno == 0;
    } else if (selector == selectUser) {
        passwd *user = getpwnam(text);
        valid = user != NULL;
        if (valid)
            *id = (long)user->pw_uid;
    } else {
        group *entry = getgrnam(text);
        valid = entry != NULL;
        if (valid)
            *id = (long)entry->gr_gid;
    }
    free(text);
    return valid;
}

int accessUserGroupCheck(const char *value, int length, void *data)
{
    long id = 0;
    return userGroupId(value, length, *(const int *)data, &id) ? length : -1;
}

static int userGroupMatch(int, const uint8_t *, int, const char *value, int valueLength,
                          ProxyClient *client, void *data)
{
    int userId = 0, groupId = 0;
    long id = 0;
    if (accessClientCredentials(client, &userId, &groupId) != 0)
        return 0;
    int selector = *(const int *)data;
    if (!userGroupId(value, valueLength, selector, &id))
        return 0;
    return selector == selectUser ? id == userId : id == groupId;
}

void accessXdmcpHook() {}
