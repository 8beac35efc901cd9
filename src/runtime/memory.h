// runtime/memory.h - the bottom layer: allocation wrappers with a replaceable
// out-of-memory hook, the temporary string ring that holds short message
// texts, the 64 KB scratch buffer and a few byte-range helpers.
//
// Ownership: heap results (memAlloc family, msgAppend) belong to the caller
// and go back with free(). Ring texts belong to nobody: they stay valid until
// the ring wraps onto them again (about 64 further 1024-byte slices), so keep
// a copy of anything that must live longer.
//
// Threads: msgRingAlloc and everything built on the ring may be called from
// any thread. The hook pointer, msgUnsigned/msgSigned and the scratch buffer
// belong to the main thread and have no lock.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- Allocation ----

// Gets the byte count of a failed allocation; returns 1 to have the
// allocation tried again, anything else to give up after one last attempt.
typedef int MemOutOfMemoryHook(uint32_t size);

// The hook in force; starts as memDefaultOutOfMemoryHook.
extern MemOutOfMemoryHook *memOutOfMemoryHook;

// Sleeps one second (memory may come back meanwhile) and returns 0.
int memDefaultOutOfMemoryHook(uint32_t size);
// Installs the hook only while the default one is in place: a second caller
// never silently replaces the first one's hook.
void memSetOutOfMemoryHook(MemOutOfMemoryHook *hook);
void memResetOutOfMemoryHook();

// Keeps blocks of up to 32 MB in the heap and trims it only past 64 MB, so
// that a stream of large requests (images of megabytes) reuses its buffers
// instead of mapping fresh pages for every request. Call once at start-up.
void memTuneForLargeBlocks();

// ---- Giving memory back after bursts ----
// The tuning above keeps freed large blocks in the heap, and glibc trims its
// top only past the trim threshold: after a burst of large requests the heap
// stays at its peak. A trim from an idle moment returns those pages, and the
// next burst pays for faulting them in again: it is worth that only when
// enough bytes went through large blocks and the burst has ended, not just
// paused.

// Bytes of large blocks that went through the heap since the last trim after
// which a trim can be due.
constexpr size_t memTrimAfterBytes = 16 << 20;

// Counts a large block (a grown Buffer, an oversized output chunk); any thread.
void memNoteLargeBlock(size_t bytes);
// Asked from idle moments (main thread): true when memTrimAfterBytes or more
// were noted since the last memTrimHeap and nothing was noted since the
// previous question, so that a pause between two images does not trim.
bool memTrimDue();
// Gives the heap's free pages back to the system and starts counting anew.
void memTrimHeap();

// All of these return NULL only when the attempt after the hook fails too.
void *memAlloc(size_t size);
// On failure the old block stays valid and owned by the caller.
void *memRealloc(void *block, size_t size);
void *memCalloc(size_t count, size_t size);
char *memStrdup(const char *text);
// vasprintf: the character count, negative on failure (*out is then undefined).
int memVasprintf(char **out, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
int memAsprintf(char **out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void *memDup(const void *source, size_t length);

// ---- Message texts in the temporary string ring ----

// n bytes (at most 16384) of the ring; never fails, never freed.
char *msgRingAlloc(size_t n);
// printf into a fresh 1024-byte slice, cut to 1023 characters.
const char *msgFormat(const char *format, ...)
    __attribute__((format(printf, 1, 2), returns_nonnull));
const char *msgFormatRing(const char *format, ...)
    __attribute__((format(printf, 1, 2), returns_nonnull));
// "<system text> (errno N)", "unknown error" standing in for a missing text.
const char *msgErrno(int errnoValue) __attribute__((returns_nonnull));
// "Out of memory (<file>:<line>)": the text of every failed allocation. Pass
// __FILE__ and __LINE__ of the allocation, so that the text names the place
// where memory ran out, not a helper. logOutOfMemory (logging.h) logs it too.
const char *msgOutOfMemory(const char *sourceFile, int line) __attribute__((returns_nonnull));

// A function that returns one of these texts on failure and NULL on success
// reads, to the static analyser (scripts/analyse), as if the failure could
// be a success: it sees only the declarations above and its version ignores
// returns_nonnull. Under analysis each call says so where it stands (a
// helper function would be lost past the analyser's inlining depth);
// memory.cpp, which defines them, takes these away.
#ifdef __clang_analyzer__
#define msgNeverNull(call)                                                                         \
    ({                                                                                             \
        const char *msgNeverNullText = call;                                                       \
        if (msgNeverNullText == nullptr)                                                           \
            __builtin_unreachable();                                                               \
        msgNeverNullText;                                                                          \
    })
#define msgFormat(...) msgNeverNull(msgFormat(__VA_ARGS__))
#define msgFormatRing(...) msgNeverNull(msgFormatRing(__VA_ARGS__))
#define msgErrno(...) msgNeverNull(msgErrno(__VA_ARGS__))
#define msgOutOfMemory(...) msgNeverNull(msgOutOfMemory(__VA_ARGS__))
#endif
// At most 1023 characters of the text.
const char *msgCopy(const char *text);
// msgCopy with bytes >= 0x80 turned into '?' and newlines into blanks, so
// that foreign text cannot break a log line.
const char *msgSanitize(const char *text);
// The text itself when it has at most n characters, else its first n - 3
// characters and "...". n is taken within 3..1023.
const char *msgEllipsis(const char *text, size_t n);
// The text wrapped at 66 columns; continuation lines start with 13 blanks.
const char *msgWrap(const char *text);
// Decimal texts in two alternating static buffers: the results of the last
// two calls of each function stay valid. Main thread only.
const char *msgUnsigned(uint32_t value);
const char *msgSigned(int32_t value);
// Appends tail to a heap text (NULL: a copy of tail); returns the new text,
// or NULL with the old text untouched and still the caller's.
char *msgAppend(char *text, const char *tail);
// The shared do-nothing callback.
void msgNoop(void *userData);

// ---- Scratch buffer (main thread only) ----

// The static 64 KB buffer when it is free and n fits, else memAlloc(n).
void *memScratchAlloc(size_t n);
void *memScratchDup(const void *source, size_t n);
// Growing the scratch buffer past 64 KB moves it to the heap and frees the
// scratch buffer; on failure NULL, and the scratch buffer is still held.
void *memScratchRealloc(void *block, size_t n);
// Releases the scratch buffer or frees a heap block; NULL is fine.
void memScratchFree(void *block);
// Called by a thread other than the main one before it runs code that uses
// the scratch: it is then given heap memory instead.
void memScratchOffForThread();

// ---- Byte ranges ----

// XORs unpredictable bytes into the buffer (authorization cookies).
void memRandomFill(void *buffer, size_t n);
int memByteSum(const void *data, size_t n);
// destination[i] ^= source[i] for i < n.
void memXorBytes(void *destination, const void *source, size_t n);
// XORs byte i (counted from the buffer's start, whatever its alignment) with
// byte i mod 4 of the key, key byte 0 being its most significant.
void memXorKey32(void *buffer, uint32_t key, size_t n);
// The host's byte order in X terms: 0 LSBFirst, 1 MSBFirst.
int memHostByteOrder();
