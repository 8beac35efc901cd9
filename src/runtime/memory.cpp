// Allocation wrappers, the temporary string ring, the scratch buffer and
// byte-range helpers.
#include "runtime/memory.h"

#include <malloc.h>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>

#include "runtime/system.h"

// The analyser's wrappers of memory.h would rename the definitions below.
#undef msgFormat
#undef msgFormatRing
#undef msgErrno
#undef msgOutOfMemory

// ---- Allocation with retry ----

MemOutOfMemoryHook *memOutOfMemoryHook = memDefaultOutOfMemoryHook;

int memDefaultOutOfMemoryHook(uint32_t)
{
    sleep(1);
    return 0;
}

void memSetOutOfMemoryHook(MemOutOfMemoryHook *hook)
{
    if (memOutOfMemoryHook == memDefaultOutOfMemoryHook)
        memOutOfMemoryHook = hook;
}

void memResetOutOfMemoryHook()
{
    memOutOfMemoryHook = memDefaultOutOfMemoryHook;
}

// Runs attempt until it succeeds or the hook gives up; then once more.
template <typename Attempt> static auto retryAllocation(uint32_t hookSize, Attempt attempt)
{
    for (;;) {
        auto result = attempt();
        if (result)
            return result;
        if (memOutOfMemoryHook(hookSize) != 1)
            return attempt();
    }
}

void *memAlloc(size_t size)
{
    return retryAllocation((uint32_t)size, [&] { return malloc(size); });
}

void *memRealloc(void *block, size_t size)
{
    // realloc(block, 0) frees the block and may return NULL; retrying that
    // "failure" would reuse a freed block, so size 0 keeps a 1-byte block.
    size_t asked = size ? size : 1;
    return retryAllocation((uint32_t)size, [&] { return realloc(block, asked); });
}

void *memCalloc(size_t count, size_t size)
{
    return retryAllocation((uint32_t)size, [&] { return calloc(count, size); });
}

char *memStrdup(const char *text)
{
    return retryAllocation((uint32_t)(strlen(text) + 1), [&] { return strdup(text); });
}

int memVasprintf(char **out, const char *format, va_list args)
{
    auto attempt = [&] {
        va_list copy;
        va_copy(copy, args);
        int count = vasprintf(out, format, copy);
        va_end(copy);
        return count;
    };
    int count = attempt();
    while (count < 0) {
        if (memOutOfMemoryHook((uint32_t)strlen(format)) != 1)
            return attempt();
        count = attempt();
    }
    return count;
}

int memAsprintf(char **out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int count = memVasprintf(out, format, args);
    va_end(args);
    return count;
}

void *memDup(const void *source, size_t length)
{
    void *copy = memAlloc(length);
    if (copy && length)
        memcpy(copy, source, length);
    return copy;
}

// ---- Temporary string ring ----

static const size_t ringSize = 65528;
static const size_t ringLimit = 65527;
static char ringArea[ringSize];
static size_t ringPosition;
static std::mutex ringMutex;

char *msgRingAlloc(size_t n)
{
    std::lock_guard<std::mutex> lock(ringMutex);
    size_t start = ringPosition + n <= ringLimit ? ringPosition : 0;
    ringPosition = start + n;
    return ringArea + start;
}

static const size_t sliceSize = 1024;

static const char *formatSlice(const char *format, va_list args)
{
    char *slice = msgRingAlloc(sliceSize);
    vsnprintf(slice, sliceSize, format, args);
    return slice;
}

const char *msgFormat(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const char *text = formatSlice(format, args);
    va_end(args);
    return text;
}

const char *msgFormatRing(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const char *text = formatSlice(format, args);
    va_end(args);
    return text;
}

const char *msgOutOfMemory(const char *sourceFile, int line)
{
    return msgFormat("Out of memory (%s:%d)", sourceFile, line);
}

const char *msgErrno(int errnoValue)
{
    // strerrordesc_np gives NULL for unknown values and is thread-safe,
    // unlike strerror's "Unknown error N" buffer.
    const char *text = strerrordesc_np(errnoValue);
    return msgFormat("%s (errno %d)", text ? text : "unknown error", errnoValue);
}

static char *copySlice(const char *text)
{
    char *slice = msgRingAlloc(sliceSize);
    strCopyBounded(slice, text, sliceSize);
    return slice;
}

const char *msgCopy(const char *text)
{
    return copySlice(text);
}

const char *msgSanitize(const char *text)
{
    char *slice = copySlice(text);
    for (char *p = slice; *p; p++) {
        if ((unsigned char)*p >= 0x80)
            *p = '?';
        else if (*p == '\n')
            *p = ' ';
    }
    return slice;
}

const char *msgEllipsis(const char *text, size_t n)
{
    if (n < 3)
        n = 3;
    if (n > sliceSize - 1)
        n = sliceSize - 1;
    if (strlen(text) <= n)
        return text;
    char *slice = msgRingAlloc(sliceSize);
    memcpy(slice, text, n - 3);
    memcpy(slice + n - 3, "...", 4);
    return slice;
}

// ---- Wrapping ----

static const int wrapColumns = 66;
static const char wrapBreak[] = "\n             "; // newline and 13 blanks

static int isSeparator(char c)
{
    return c == ' ' || c == '\t';
}

static int wordLength(const char *p)
{
    int length = 0;
    while (p[length] && !isSeparator(p[length]))
        length++;
    return length;
}

// Appends bytes while they fit into the 1023 characters of a slice.
struct WrapOutput {
    char *text;
    size_t length;
    void put(const char *bytes, size_t n)
    {
        for (size_t i = 0; i < n && length < sliceSize - 1; i++)
            text[length++] = bytes[i];
    }
};

const char *msgWrap(const char *text)
{
    WrapOutput out = {msgRingAlloc(sliceSize), 0};
    int column = 0;
    for (const char *p = text; *p; p++) {
        // A fresh line takes the next word whatever its length: breaking
        // again would loop without end.
        if (isSeparator(*p) && column > 0 && column + 1 + wordLength(p + 1) > wrapColumns) {
            out.put(wrapBreak, sizeof wrapBreak - 1);
            column = 0;
        }
        out.put(p, 1);
        column++;
    }
    out.text[out.length] = '\0';
    return out.text;
}

// ---- Number texts ----

// Each call writes into the buffer the previous call did not use.
static char *nextNumberBuffer(char (*buffers)[30], char **last)
{
    *last = *last == buffers[0] ? buffers[1] : buffers[0];
    return *last;
}

const char *msgUnsigned(uint32_t value)
{
    static char buffers[2][30];
    static char *last;
    char *text = nextNumberBuffer(buffers, &last);
    snprintf(text, 30, "%lu", (unsigned long)value);
    return text;
}

const char *msgSigned(int32_t value)
{
    static char buffers[2][30];
    static char *last;
    char *text = nextNumberBuffer(buffers, &last);
    snprintf(text, 30, "%d", (int)value);
    return text;
}

char *msgAppend(char *text, const char *tail)
{
    if (!text)
        return memStrdup(tail);
    size_t length = strlen(text);
    size_t tailLength = strlen(tail);
    char *grown = (char *)memRealloc(text, length + tailLength + 1);
    if (grown)
        memcpy(grown + length, tail, tailLength + 1);
    return grown;
}

void msgNoop(void *) {}

// ---- Scratch buffer ----

static const size_t scratchSize = 65536;
alignas(16) static unsigned char scratchBuffer[scratchSize];
static size_t scratchFreeSize = scratchSize; // 0 while handed out
// The one buffer belongs to the main thread; another thread that runs the
// same code (the GL thread) gets heap memory, which memScratchFree frees.
static thread_local bool scratchNotOurs = false;

void memScratchOffForThread()
{
    scratchNotOurs = true;
}

void *memScratchAlloc(size_t n)
{
    if (!scratchNotOurs && scratchFreeSize && n <= scratchSize) {
        scratchFreeSize = 0;
        return scratchBuffer;
    }
    return memAlloc(n);
}

void *memScratchDup(const void *source, size_t n)
{
    void *copy = memScratchAlloc(n);
    if (copy && n)
        memcpy(copy, source, n);
    return copy;
}

void *memScratchRealloc(void *block, size_t n)
{
    if (block != scratchBuffer)
        return memRealloc(block, n);
    if (n <= scratchSize)
        return block;
    void *moved = memAlloc(n);
    if (!moved)
        return NULL;
    memcpy(moved, scratchBuffer, scratchSize);
    scratchFreeSize = scratchSize;
    return moved;
}

void memScratchFree(void *block)
{
    if (block == scratchBuffer)
        scratchFreeSize = scratchSize;
    else
        free(block);
}

// ---- Byte ranges ----

// Bytes from the kernel's random source; random() seeded with the time is
// guessable by other local users, and these bytes make cookies safe.
static void xorSystemRandom(unsigned char *buffer, size_t n)
{
    unsigned char chunk[256];
    while (n > 0) {
        size_t want = n < sizeof chunk ? n : sizeof chunk;
        ssize_t got = getrandom(chunk, want, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        memXorBytes(buffer, chunk, (size_t)got);
        buffer += got;
        n -= (size_t)got;
    }
}

void memRandomFill(void *buffer, size_t n)
{
    unsigned char *bytes = (unsigned char *)buffer;
    srandom((unsigned)(random() ^ time(NULL)));
    for (size_t i = n; i-- > 0;)
        bytes[i] ^= (unsigned char)(random() & 0xFF);
    xorSystemRandom(bytes, n);
}

int memByteSum(const void *data, size_t n)
{
    const unsigned char *bytes = (const unsigned char *)data;
    int sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += bytes[i];
    return sum;
}

void memXorBytes(void *destination, const void *source, size_t n)
{
    unsigned char *d = (unsigned char *)destination;
    const unsigned char *s = (const unsigned char *)source;
    for (size_t i = 0; i < n; i++)
        d[i] ^= s[i];
}

static unsigned char keyByte(uint32_t key, size_t index)
{
    return (unsigned char)(key >> (24 - 8 * (index & 3)));
}

// The key as it lies over a word that starts at byte position `position`
// in memory order: rotate so that the right key byte comes first, then put
// the bytes in the host's order for the word load.
static uint32_t wordKey(uint32_t key, size_t position)
{
    uint32_t rotated = std::rotl(key, (int)(8 * (position & 3)));
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap32(rotated);
    else
        return rotated;
}

void memXorKey32(void *buffer, uint32_t key, size_t n)
{
    unsigned char *bytes = (unsigned char *)buffer;
    size_t i = 0;
    for (; i < n && ((uintptr_t)(bytes + i) & 3); i++)
        bytes[i] ^= keyByte(key, i);
    uint32_t k = wordKey(key, i);
    for (; i + 4 <= n; i += 4) {
        uint32_t word;
        memcpy(&word, bytes + i, 4);
        word ^= k;
        memcpy(bytes + i, &word, 4);
    }
    for (; i < n; i++)
        bytes[i] ^= keyByte(key, i);
}

int memHostByteOrder()
{
    return std::endian::native == std::endian::little ? 0 : 1;
}

void memTuneForLargeBlocks()
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// Relaxed: the count only decides when a trim is worth it.
static std::atomic<size_t> largeBytesSinceTrim;
// The count at the previous memTrimDue (main thread only).
static size_t largeBytesAtLastLook;

void memNoteLargeBlock(size_t bytes)
{
    largeBytesSinceTrim.fetch_add(bytes, std::memory_order_relaxed);
}

bool memTrimDue()
{
    size_t bytes = largeBytesSinceTrim.load(std::memory_order_relaxed);
    bool settled = bytes == largeBytesAtLastLook;
    largeBytesAtLastLook = bytes;
    return settled && bytes >= memTrimAfterBytes;
}

void memTrimHeap()
{
    largeBytesSinceTrim.store(0, std::memory_order_relaxed);
    largeBytesAtLastLook = 0;
    malloc_trim(0);
}
