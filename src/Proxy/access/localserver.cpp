// Proxy/access/localserver.cpp - the local X server with its command filtered, the
// proxy's own authorization entries, the cookie look-up for connections to
// real displays, and the own authorization file.
#include "Proxy/access/localserver.h"

#include "Proxy/config/files.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/xproxy.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/system.h"

#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

AuthEntry *ownAuthEntries;

namespace {

const char mitMagicCookie[] = "MIT-MAGIC-COOKIE-1";
constexpr uint16_t mitMagicCookieLength = sizeof mitMagicCookie - 1;
constexpr size_t ownCookieLength = 16;

void pointXauthorityAt(const char *path)
{
    setenv("XAUTHORITY", path, 1);
}

// ---- Cookies ----

// Heap copy with a NUL behind, so that an empty name or data is no NULL.
void *copyBytes(const void *bytes, size_t length)
{
    char *copy = static_cast<char *>(memAlloc(length + 1));
    if (copy == NULL) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

int handOut(const void *name, uint32_t nameLength, const void *data, uint32_t dataLength,
            char **nameOut, uint32_t *nameLengthOut, uint8_t **dataOut, uint32_t *dataLengthOut)
{
    char *nameCopy = static_cast<char *>(copyBytes(name, nameLength));
    uint8_t *dataCopy = static_cast<uint8_t *>(copyBytes(data, dataLength));
    if (nameCopy == NULL || dataCopy == NULL) {
        free(nameCopy);
        free(dataCopy);
        return 0;
    }
    *nameOut = nameCopy;
    *nameLengthOut = nameLength;
    *dataOut = dataCopy;
    *dataLengthOut = dataLength;
    return 1;
}

// Authority files hold an Internet entry under the 4 bytes of the address,
// as Xlib looks it up for the connection's peer.
bool internetAddress(const char *host, in_addr *address)
{
    if (inet_pton(AF_INET, host, address) == 1)
        return true;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo *found = NULL;
    if (getaddrinfo(host, NULL, &hints, &found) != 0 || found == NULL)
        return false;
    *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// The best entry of the file for the address, by the protocols' preference.
// A host of the Internet family is looked up by its address: by its name it
// would match nothing, and under the wild family it would match every entry
// of the display number, this machine's own cookies among them. As Xlib
// does, 127.0.0.1 is this machine under its host name.
Xauth *bestInFile(const char *file, uint16_t family, const char *host, uint16_t displayNumber)
{
    static const char *const types[] = {"SUN-DES-1", "XDM-AUTHORIZATION-1", mitMagicCookie};
    static const int lengths[] = {9, 19, mitMagicCookieLength};
    char number[8];
    snprintf(number, sizeof number, "%u", unsigned(displayNumber));
    const char *address = host;
    unsigned addressLength = unsigned(strlen(host));
    in_addr internet;
    if (family == authFamilyInternet) {
        if (!internetAddress(host, &internet))
            return NULL;
        address = reinterpret_cast<const char *>(&internet);
        addressLength = sizeof internet;
        if (internet.s_addr == htonl(INADDR_LOOPBACK)) {
            family = authFamilyLocal;
            address = hostName();
            addressLength = unsigned(strlen(address));
        }
    }
    pointXauthorityAt(file);
    return XauGetBestAuthByAddr(family, addressLength, address, unsigned(strlen(number)), number, 3,
                                const_cast<char **>(types), lengths);
}

AuthEntry *findEntry(const char *host, uint16_t displayNumber)
{
    for (AuthEntry *entry = ownAuthEntries; entry != NULL; entry = entry->next)
        if (entry->displayNumber == displayNumber && strcasecmp(entry->host, host) == 0)
            return entry;
    return NULL;
}

// The proxy's own display's cookie, for a real display on this machine.
Xauth *ownDisplayCookie(const char *host)
{
    if (proxyAuthFile[0] == '\0' || !hostIsLocal(host))
        return NULL;
    Xauth *found = bestInFile(proxyAuthFile, authFamilyLocal, host, proxyDisplayNumber);
    if (found == NULL)
        found = bestInFile(proxyAuthFile, authFamilyLocal, "localhost", proxyDisplayNumber);
    return found;
}

int handOutXauth(Xauth *found, char **name, uint32_t *nameLength, uint8_t **data,
                 uint32_t *dataLength)
{
    int copied = handOut(found->name, found->name_length, found->data, found->data_length, name,
                         nameLength, data, dataLength);
    XauDisposeAuth(found);
    return copied;
}

// ---- Own authorization file ----

// Created readable by its owner only: the cookie never sits in a file that
// others may open, not even for a moment before a chmod.
FILE *openOwnFile(const char *path, bool *created, const char **message)
{
    if (strcmp(path, "-") == 0)
        return stdout;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *message = msgFormat("Can't create file '%s': %s", path, msgErrno(errno));
        return NULL;
    }
    *created = true;
    FILE *stream = fdopen(fd, "w");
    if (stream == NULL) {
        int error = errno;
        close(fd);
        *message = msgFormat("Can't write file '%s': %s", path, msgErrno(error));
    }
    return stream;
}

// Standard output is flushed and stays open; a file is closed.
bool finishOwnFile(FILE *stream, bool written, int *error)
{
    int ended = stream == stdout ? fflush(stream) : fclose(stream);
    if (ended != 0 && written) {
        *error = errno;
        return false;
    }
    return written;
}

} // namespace

const char *xproxyWriteOwnAuthEntry(const char *path, uint16_t displayNumber, const uint8_t *cookie,
                                    bool *created)
{
    const char *message = NULL;
    FILE *stream = openOwnFile(path, created, &message);
    if (stream == NULL)
        return message;
    char number[8];
    snprintf(number, sizeof number, "%u", unsigned(displayNumber));
    const char *host = hostName();
    Xauth entry = {authFamilyLocal,
                   static_cast<unsigned short>(strlen(host)),
                   const_cast<char *>(host),
                   static_cast<unsigned short>(strlen(number)),
                   number,
                   mitMagicCookieLength,
                   const_cast<char *>(mitMagicCookie),
                   static_cast<unsigned short>(ownCookieLength),
                   reinterpret_cast<char *>(const_cast<uint8_t *>(cookie))};
    errno = 0;
    int error = 0;
    bool written = XauWriteAuth(stream, &entry) != 0;
    if (!written)
        error = errno;
    if (!finishOwnFile(stream, written, &error))
        return msgFormat("Can't write file '%s': %s", path, msgErrno(error ? error : EIO));
    return NULL;
}

namespace {

// ---- Local X server ----

// XDMCP options of the server command: 1 or 2 words, 0 for other words.
int xdmcpOptionWords(const char *option)
{
    static const char *const single[] = {"-broadcast", "-once"};
    static const char *const valued[] = {"-query",  "-indirect", "-port",
                                         "-cookie", "-class",    "-displayID"};
    for (const char *name : single)
        if (strcmp(option, name) == 0)
            return 1;
    for (const char *name : valued)
        if (strcmp(option, name) == 0)
            return 2;
    return 0;
}

const char *replaceText(char **field, const char *value)
{
    char *copy = memStrdup(value);
    if (copy == NULL)
        return logOutOfMemory(__FILE__, __LINE__);
    confFreeText(*field);
    *field = copy;
    return NULL;
}

// A decimal number of 0 .. maximum, the whole text; a missing text is none.
bool readNumber(const char *text, unsigned long maximum, unsigned long *value)
{
    if (text == NULL || text[0] < '0' || text[0] > '9')
        return false;
    char *end;
    errno = 0;
    *value = strtoul(text, &end, 10);
    return *end == '\0' && errno == 0 && *value <= maximum;
}

const char *takeXdmcpOption(const char *option, const char *value)
{
    if (strcmp(option, "-broadcast") == 0)
        proxyConfig.xdmcpMode = 1;
    else if (strcmp(option, "-once") == 0)
        proxyConfig.xdmcpOnce = 1;
    else if (strcmp(option, "-indirect") == 0 || strcmp(option, "-query") == 0) {
        proxyConfig.xdmcpMode = option[1] == 'i' ? 2 : 3;
        return replaceText(&proxyConfig.xdmcpHost, value);
    } else if (strcmp(option, "-port") == 0) {
        unsigned long port;
        if (!readNumber(value, 65535, &port))
            return msgFormat("Invalid XDMCP port '%s' in serverCommand", value);
        proxyConfig.xdmcpPort = int32_t(port);
    } else if (strcmp(option, "-cookie") == 0)
        return replaceText(&proxyConfig.xdmcpAuthorizationCookie, value);
    else if (strcmp(option, "-class") == 0)
        return replaceText(&proxyConfig.xdmcpDisplayClass, value);
    else
        return replaceText(&proxyConfig.xdmcpDisplayID, value);
    return NULL;
}

// Takes what is the proxy's out of the command (after the program name); an
// option lacking its value stays for the server.
const char *filterArguments(ArgVector *arguments, uint16_t *displayNumber)
{
    bool displaySeen = false;
    for (int i = 1; i < arguments->count;) {
        const char *argument = arguments->strings[i];
        const char *value = i + 1 < arguments->count ? arguments->strings[i + 1] : NULL;
        int words = xdmcpOptionWords(argument);
        // An ArgVector's strings up to its count are all there (strArgvCopy copied each).
        // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
        if (strcmp(argument, "-auth") == 0 && value != NULL) {
            if (proxyAuthFile[0] == '\0')
                xproxySetAuthorizationFile(value);
            i += 2;
        } else if (words == 1 || (words == 2 && value != NULL)) {
            if (const char *message = takeXdmcpOption(argument, value))
                return message;
            strArgvRemove(&arguments->count, &arguments->strings, i, words);
        } else if (argument[0] == ':' && displaySeen) {
            strArgvRemove(&arguments->count, &arguments->strings, i, 1);
        } else if (argument[0] == ':') {
            unsigned long number;
            if (!readNumber(argument + 1, 65535, &number))
                return msgFormat("Bad display '%s' in serverCommand", argument);
            *displayNumber = uint16_t(number);
            displaySeen = true;
            i++;
        } else {
            i++;
        }
    }
    return NULL;
}

// SIGTERM again every second while the server lives: an X server still
// starting up drops it, and the exit must not wait for ever. After 10 s it
// is killed. NULL, or a message for the warning channel.
const char *terminateServer(pid_t pid)
{
    for (int tick = 0; tick < 100; tick++) {
        if (tick % 10 == 0)
            kill(pid, SIGTERM);
        pid_t ended = waitpid(pid, NULL, WNOHANG);
        if (ended == pid || (ended < 0 && errno == ECHILD))
            return NULL;
        if (ended < 0 && errno != EINTR)
            return msgFormat("waitpid(%d) failed: %s", int(pid), msgErrno(errno));
        usleep(100000);
    }
    kill(pid, SIGKILL);
    procWait(pid);
    return msgFormat("X server process %d did not stop on SIGTERM - killed", int(pid));
}

bool ownAuthorizationWanted()
{
    return proxyConfig.serverAuthorization != NULL &&
           strcmp(proxyConfig.serverAuthorization, "own") == 0;
}

const char *spawnServer(ArgVector arguments, uint16_t displayNumber, int serverNice)
{
    if (ownAuthorizationWanted()) {
        char path[filesPathSize];
        if (const char *message = xproxyCreateOwnAuthFile(displayNumber, path))
            return message;
        // Standard output cannot be read back: the cookie's entry serves.
        if (strcmp(path, "-") != 0) {
            strCopyBounded(serverAuthorityFile, path, sizeof serverAuthorityFile);
            pointXauthorityAt(path);
        }
    }
    pid_t pid = procSpawn(arguments);
    if (pid == 0) {
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Can't start X server '%s'", arguments.strings[0]));
        return NULL;
    }
    localServerPid = pid;
    if (!xproxyAddCallback(exitCallbacks, xproxyStopLocalServer))
        logProblem("UNE", __FILE__, __LINE__);
    if (serverNice != 0)
        procSetPriority(pid, serverNice);
    return NULL;
}

} // namespace

// ---- Authorization entries ----

const char *xproxyAddAuthEntry(uint32_t family, const char *host, uint16_t displayNumber,
                               const uint8_t *name, uint16_t nameLength, const uint8_t *data,
                               uint16_t dataLength, int permanent)
{
    size_t hostSize = strlen(host) + 1;
    AuthEntry *entry = static_cast<AuthEntry *>(
        memCalloc(1, sizeof(AuthEntry) + hostSize + nameLength + dataLength));
    if (entry == NULL)
        return logOutOfMemory(__FILE__, __LINE__);
    entry->family = family;
    entry->displayNumber = displayNumber;
    entry->nameLength = nameLength;
    entry->dataLength = dataLength;
    entry->permanent = permanent != 0;
    entry->host = reinterpret_cast<char *>(entry + 1);
    entry->name = reinterpret_cast<uint8_t *>(entry->host + hostSize);
    entry->data = entry->name + nameLength;
    memcpy(entry->host, host, hostSize);
    memcpy(entry->name, name, nameLength);
    memcpy(entry->data, data, dataLength);
    linkAppend(ownAuthEntries, entry);
    return NULL;
}

void xproxyDropAuthEntries(bool permanentToo)
{
    for (AuthEntry *entry = ownAuthEntries, *next; entry != NULL; entry = next) {
        next = entry->next;
        if (entry->permanent && !permanentToo)
            continue;
        linkUnlink(ownAuthEntries, entry);
        explicit_bzero(entry->data, entry->dataLength);
        free(entry);
    }
}

int xproxyFindServerCookie(const char *host, uint16_t displayNumber, uint16_t family, char **name,
                           uint32_t *nameLength, uint8_t **data, uint32_t *dataLength)
{
    if (serverAuthorityFile[0] != '\0')
        if (Xauth *found = bestInFile(serverAuthorityFile, family, host, displayNumber))
            return handOutXauth(found, name, nameLength, data, dataLength);
    if (AuthEntry *entry = findEntry(host, displayNumber))
        return handOut(entry->name, entry->nameLength, entry->data, entry->dataLength, name,
                       nameLength, data, dataLength);
    Xauth *found = ownDisplayCookie(host);
    if (found == NULL)
        return 0;
    // Remembered until the next reset, which may bring a new file.
    xproxyAddAuthEntry(authFamilyLocal, host, displayNumber,
                       reinterpret_cast<uint8_t *>(found->name), found->name_length,
                       reinterpret_cast<uint8_t *>(found->data), found->data_length, 0);
    return handOutXauth(found, name, nameLength, data, dataLength);
}

const char *xproxyCreateOwnAuthFile(uint16_t displayNumber, char *path)
{
    if (const char *message = filesResolvePath("plurv", filesKindTemp, path))
        return message;
    uint8_t cookie[ownCookieLength] = {};
    memRandomFill(cookie, sizeof cookie);
    bool created = false;
    const char *message = xproxyWriteOwnAuthEntry(path, displayNumber, cookie, &created);
    if (message == NULL)
        message = xproxyAddAuthEntry(authFamilyLocal, hostName(), displayNumber,
                                     reinterpret_cast<const uint8_t *>(mitMagicCookie),
                                     mitMagicCookieLength, cookie, sizeof cookie, 1);
    explicit_bzero(cookie, sizeof cookie);
    // Only a file made here is removed: a name taken meanwhile is another's.
    if (message != NULL && created)
        unlink(path);
    return message;
}

// ---- Local X server ----

const char *xproxyStartLocalServer(ArgVector arguments, int serverNice)
{
    logStep("Starting local X-server: %s...", arguments.count > 0 ? arguments.strings[0] : "");
    ArgVector copy = {0, NULL};
    if (!strArgvCopy(&copy.count, &copy.strings, arguments.count, arguments.strings))
        return logOutOfMemory(__FILE__, __LINE__);
    uint16_t displayNumber = 0;
    const char *message = filterArguments(&copy, &displayNumber);
    if (message == NULL && copy.count > 0)
        message = spawnServer(copy, displayNumber, serverNice);
    strArgvFree(copy.count, copy.strings);
    return message;
}

void xproxyStopLocalServer(int)
{
    if (localServerPid != 0) {
        logStep("Stopping X server process %d...", localServerPid);
        if (const char *message = terminateServer(localServerPid))
            logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%s", message));
        localServerPid = 0;
    }
    xproxyRemoveCallback(exitCallbacks, xproxyStopLocalServer);
}
