// Host facts, bounded strings, argument vectors, counters and stdio streams.
#include "runtime/system.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "runtime/fd.h"
#include "runtime/memory.h"

// ---- Host ----

static char hostNameBuffer[80];
static bool hostNameKnown;
static std::mutex hostNameMutex;

const char *hostName()
{
    std::lock_guard<std::mutex> lock(hostNameMutex);
    if (!hostNameKnown) {
        if (gethostname(hostNameBuffer, sizeof hostNameBuffer - 1) != 0)
            return "UNSET";
        hostNameBuffer[sizeof hostNameBuffer - 1] = '\0';
        hostNameKnown = true;
    }
    return hostNameBuffer;
}

static int entryHasAlias(const hostent *entry, const char *name)
{
    for (char **alias = entry->h_aliases; alias && *alias; alias++)
        if (strcasecmp(*alias, name) == 0)
            return 1;
    return 0;
}

static int entryHasAddress(const hostent *entry, const char *name)
{
    unsigned char address[sizeof(in6_addr)];
    if (entry->h_length > (int)sizeof address || inet_pton(entry->h_addrtype, name, address) != 1)
        return 0;
    for (char **known = entry->h_addr_list; known && *known; known++)
        if (memcmp(*known, address, (size_t)entry->h_length) == 0)
            return 1;
    return 0;
}

int hostIsLocal(const char *name)
{
    const char *own = hostName();
    if (strcasecmp(name, own) == 0 || strcasecmp(name, "localhost") == 0)
        return 1;
    const hostent *entry = gethostbyname(own);
    if (!entry)
        return 0;
    return entryHasAlias(entry, name) || entryHasAddress(entry, name);
}

const char *hostPlatformName()
{
#if defined(__x86_64__)
    return "Linux (x86_64)";
#elif defined(__i386__)
    return "Linux (x86_32)";
#elif defined(__aarch64__)
    return "Linux (aarch64)";
#elif defined(__arm__)
    return "Linux (arm)";
#elif defined(__riscv) && __riscv_xlen == 64
    return "Linux (riscv64)";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return "Linux (ppc64le)";
#elif defined(__s390x__)
    return "Linux (s390x)";
#else
    return "Linux (unknown)";
#endif
}

const char *hostPlatform()
{
    utsname names;
    if (uname(&names) == 0 &&
        (strcmp(names.machine, "x86_64") == 0 || strcmp(names.machine, "ia64") == 0))
        return "Linux (x86_64)";
    return "Linux (x86_32)";
}

const char *hostKernelRelease()
{
    static utsname kernel;
    if (uname(&kernel) != 0)
        return "?";
    return kernel.release;
}

const char *hostUserName()
{
    const passwd *user = getpwuid(getuid());
    if (user && user->pw_name)
        return user->pw_name;
    const char *login = getlogin();
    return login ? login : "?";
}

// ---- Byte ranges, lists and counters ----

int memIsAll(const void *data, size_t length, int value)
{
    const unsigned char *bytes = (const unsigned char *)data;
    while (length > 0)
        if (bytes[--length] != (unsigned char)value)
            return 0;
    return 1;
}

int memIsText(const void *data, size_t length)
{
    const unsigned char *bytes = (const unsigned char *)data;
    for (size_t i = 0; i < length; i++)
        if (bytes[i] < 32 && !(bytes[i] >= '\t' && bytes[i] <= '\r'))
            return 0;
    return 1;
}

int memListLength(const void *first)
{
    int count = 0;
    for (const void *node = first; node; node = *(const void *const *)node)
        count++;
    return count;
}

static std::mutex counter16Mutex;
static std::mutex counter32Mutex;

uint16_t memAddLocked16(uint16_t *counter, int amount)
{
    std::lock_guard<std::mutex> lock(counter16Mutex);
    *counter = (uint16_t)(*counter + amount);
    return *counter;
}

uint32_t memAddLocked32(uint32_t *counter, int32_t amount)
{
    std::lock_guard<std::mutex> lock(counter32Mutex);
    *counter = *counter + (uint32_t)amount;
    return *counter;
}

// ---- Strings ----

size_t strCopyBounded(char *buffer, const char *text, size_t size)
{
    size_t length = strnlen(text, size - 1);
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return length;
}

size_t strAppendBounded(char *buffer, const char *text, size_t size)
{
    size_t length = strlen(buffer);
    strncat(buffer, text, size - 1 - length);
    return length + strlen(text);
}

char *strDupN(const char *text, size_t n)
{
    size_t length = strnlen(text, n);
    char *copy = (char *)memAlloc(length + 1);
    if (copy) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

int strCountChar(const char *text, int c)
{
    int count = 0;
    for (; *text; text++)
        if (*text == (char)c)
            count++;
    return count;
}

int strSplitWords(const char *text, char **words)
{
    static char wordBuffer[1024];
    size_t used = 0;
    int count = 0;
    const unsigned char *p = (const unsigned char *)text;
    for (;;) {
        while (isspace(*p))
            p++;
        size_t length = 0;
        while (p[length] && !isspace(p[length]))
            length++;
        if (length == 0 || used + length + 1 > sizeof wordBuffer)
            return count;
        memcpy(wordBuffer + used, p, length);
        wordBuffer[used + length] = '\0';
        words[count++] = wordBuffer + used;
        used += length + 1;
        p += length;
    }
}

int strArgvAppend(int *count, char ***array, const char *text)
{
    char *copy = memStrdup(text);
    if (!copy)
        return 0;
    size_t bytes = ((size_t)*count + 1) * sizeof(char *);
    char **grown = (char **)(*array ? memRealloc(*array, bytes) : memAlloc(bytes));
    if (!grown) {
        free(copy);
        return 0;
    }
    grown[*count] = copy;
    *array = grown;
    *count += 1;
    return 1;
}

int strArgvContains(int count, char *const *array, const char *text)
{
    for (int i = 0; i < count; i++)
        if (strcmp(array[i], text) == 0)
            return 1;
    return 0;
}

size_t strArgvLength(int count, char *const *array)
{
    size_t length = 0;
    for (int i = 0; i < count; i++)
        length += strlen(array[i]);
    return length;
}

// Reads a run of digits, saturating instead of overflowing.
static unsigned long long readNumber(const char **p)
{
    unsigned long long value = 0;
    for (; isdigit((unsigned char)**p); (*p)++) {
        unsigned digit = (unsigned)(**p - '0');
        value = value > (ULLONG_MAX - digit) / 10 ? ULLONG_MAX : value * 10 + digit;
    }
    return value;
}

static int clampDifference(unsigned long long a, unsigned long long b)
{
    if (a > b)
        return a - b > INT_MAX ? INT_MAX : (int)(a - b);
    return b - a > (unsigned long long)INT_MAX + 1 ? INT_MIN : (int)-(long long)(b - a);
}

static int onlyZeroTail(const char *p)
{
    for (; *p; p++)
        if (*p != '0' && *p != '.' && !isspace((unsigned char)*p))
            return 0;
    return 1;
}

int strVersionCompare(const char *a, const char *b)
{
    while (*a && *b) {
        if (isdigit((unsigned char)*a) && isdigit((unsigned char)*b)) {
            unsigned long long na = readNumber(&a);
            unsigned long long nb = readNumber(&b);
            if (na != nb)
                return clampDifference(na, nb);
            continue;
        }
        int ca = tolower((unsigned char)*a++);
        int cb = tolower((unsigned char)*b++);
        if (ca != cb)
            return ca - cb;
    }
    if (onlyZeroTail(*a ? a : b))
        return 0;
    return *a ? 1 : -1;
}

static const char *const monthNames[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

uint32_t timeBuildDateNumber(const char *date)
{
    uint32_t month = 13;
    for (uint32_t i = 0; i < 12; i++)
        if (strncasecmp(date, monthNames[i], 3) == 0) {
            month = i + 1;
            break;
        }
    const char *p = date;
    for (int i = 0; i < 3 && *p; i++)
        p++;
    while (*p == ' ')
        p++;
    char day[3] = {0};
    for (int i = 0; i < 2 && *p && *p != ' '; i++)
        day[i] = *p++;
    while (*p == ' ')
        p++;
    uint32_t year = (uint32_t)strtoul(p, NULL, 10);
    return year * 10000 + month * 100 + (uint32_t)strtoul(day, NULL, 10);
}

// ---- Streams ----

FILE *fileReopenStream(FILE *stream, const char *path, const char *mode)
{
    FILE *probe = fopen(path, mode);
    if (!probe || fclose(probe) != 0)
        return NULL;
    return freopen(path, mode, stream);
}

static int setStreamLock(FILE *stream, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    while (fcntl(fileno(stream), F_SETLKW, &lock) == -1)
        if (errno != EINTR && errno != EAGAIN && errno != EACCES)
            return 0;
    return 1;
}

int fileLockStream(FILE *stream)
{
    return setStreamLock(stream, F_WRLCK);
}

int fileUnlockStream(FILE *stream)
{
    return setStreamLock(stream, F_UNLCK);
}

static const int writeWaitMs = 15000;

const char *fileWriteStream(const void *data, size_t length, FILE *stream)
{
    const char *p = (const char *)data;
    while (length > 0) {
        size_t written = fwrite(p, 1, length, stream);
        p += written;
        length -= written;
        if (length == 0 || !ferror(stream))
            continue;
        int error = errno;
        if (error != EAGAIN && error != EINTR)
            return msgFormat("Can't write %u bytes: %s", (unsigned)length, msgErrno(error));
        clearerr(stream);
        if (!fdWaitWritable(fileno(stream), writeWaitMs))
            return "Can't write for 15 seconds";
    }
    return NULL;
}

static const char *updateFailure(int error)
{
    return msgFormat("Can't update file content: %s", strerror(error));
}

const char *fileUpdateStream(const void *data, size_t length, FILE *stream, int64_t offset)
{
    if (fflush(stream) != 0)
        return updateFailure(errno);
    off_t saved = ftello(stream);
    if (saved < 0 || fseeko(stream, (off_t)offset, SEEK_SET) != 0)
        return updateFailure(errno);
    int error = 0;
    if (fileWriteStream(data, length, stream) || fflush(stream) != 0)
        error = errno ? errno : EIO;
    // The position goes back even after a failed write, so that later
    // appends do not land inside the file.
    if (fseeko(stream, saved, SEEK_SET) != 0 && !error)
        error = errno;
    return error ? updateFailure(error) : NULL;
}
