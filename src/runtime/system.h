// runtime/system.h - facts about the host and small shared operations on
// strings, byte ranges, argument vectors and stdio streams.
//
// Threads: hostName caches its text on the first successful call and is safe
// afterwards; memAddLocked16/32 may be called from any thread. hostIsLocal
// (gethostbyname), hostKernelRelease and strSplitWords use static storage
// without a lock: a later call overwrites an earlier result. fileLockStream
// serialises processes sharing a file, not threads of one process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Host ----

// The cached host name; "UNSET" while gethostname fails (tried again next call).
const char *hostName();
// 1 when the host name or address means this machine: "localhost", our own
// name (any case), an alias of our host entry or one of its addresses.
int hostIsLocal(const char *name);
// The platform the proxy is built for, such as "Linux (x86_64)".
const char *hostPlatformName();
// "Linux (x86_64)" when the running kernel reports x86_64 or ia64, else
// "Linux (x86_32)".
const char *hostPlatform();
// The kernel release, "?" when unknown; overwritten by the next call.
const char *hostKernelRelease();
// The real user's login name, "?" when unknown.
const char *hostUserName();

// ---- Byte ranges, lists and counters ----

// 1 when every byte equals value (1 for an empty range).
int memIsAll(const void *data, size_t length, int value);
// 1 when no byte is a control character other than white space.
int memIsText(const void *data, size_t length);
// Length of a singly linked list whose nodes begin with the next pointer.
int memListLength(const void *first);
// Add under one process-wide mutex per width; return the new value.
uint16_t memAddLocked16(uint16_t *counter, int amount);
uint32_t memAddLocked32(uint32_t *counter, int32_t amount);

// ---- Strings ----

// Copies at most size - 1 (size >= 1) characters, always terminates;
// returns the number copied.
size_t strCopyBounded(char *buffer, const char *text, size_t size);
// Appends so that the buffer keeps at most size - 1 characters; returns the
// length the whole text would have had, so a result >= size means it was cut.
size_t strAppendBounded(char *buffer, const char *text, size_t size);
// Heap copy of the first n characters (fewer when the text is shorter).
char *strDupN(const char *text, size_t n);
int strCountChar(const char *text, int c);
// Splits at white space into words copied into one static 1024-byte buffer;
// words[] receives a pointer per word (the caller gives a slot for each).
// Words that no longer fit into the buffer are dropped. Returns the count.
int strSplitWords(const char *text, char **words);
// Appends a heap copy of text to the argument vector {*count, *array};
// 0 when out of memory, the vector then unchanged.
int strArgvAppend(int *count, char ***array, const char *text);
int strArgvContains(int count, char *const *array, const char *text);
// Sum of the strings' lengths, without separators or terminators.
size_t strArgvLength(int count, char *const *array);
// Compares version texts: runs of digits as numbers, other characters
// without regard to case; trailing "0", "." and blanks do not count.
// Negative, 0 or positive like strcmp.
int strVersionCompare(const char *a, const char *b);

// year * 10000 + month * 100 + day of a build date "Mmm dd yyyy"
// (month 13 when no month name leads the text).
uint32_t timeBuildDateNumber(const char *date);

// ---- Streams ----

// freopen of stream, after a test open so that a bad path leaves the stream
// as it was; NULL on failure.
FILE *fileReopenStream(FILE *stream, const char *path, const char *mode);
// Whole-file write lock (waits for other holders) and its release; 1 or 0.
int fileLockStream(FILE *stream);
int fileUnlockStream(FILE *stream);
// Writes all bytes, waiting up to 15 s whenever a non-blocking descriptor is
// full; NULL or a message text. A non-blocking stream must be unbuffered (as
// standard error is): stdio drops buffered bytes when the descriptor is full.
const char *fileWriteStream(const void *data, size_t length, FILE *stream);
// Writes the bytes at offset and puts the stream position back; NULL or a
// message text.
const char *fileUpdateStream(const void *data, size_t length, FILE *stream, int64_t offset);
