// runtime/filesys.h - file-system helpers: what a path names, path expansion
// against the home and current directories, path patterns with counters and
// dates, ghost files, copies, appended log lines, and directory creation,
// scanning, copying and removal.
//
// Fallible operations return NULL or a message text from the ring that names
// the path(s) and the system's error; nothing is logged here. A path "-"
// means standard input where a file is read and standard output where one is
// written. Paths are at most 4095 characters.
//
// Threads: results in static buffers (noted below) have no lock and are
// overwritten by the next call of the same function: main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// The size of every path buffer here, the caller's included.
constexpr size_t filePathBufferSize = 4096;

// ---- Tests and sizes ----

// 1 when the path exists and is not a directory.
int fileExistsAsFile(const char *path);
int fileIsFifo(const char *path);
int dirExists(const char *path);
// 0 also when the directory cannot be opened.
int dirIsEmpty(const char *path);
// 0 when the path cannot be stat'ed.
uint64_t fileSize(const char *path);
// How many percent value lies above base (negative below); 0 for base 0.
int32_t fileGrowthPercent(uint64_t base, uint64_t value);

// ---- Path texts ----

// Absolute as is; "~/x" under $HOME ("/" when unset); anything else under
// dirCurrent(), a leading "./" dropped. Static buffer, cut at 4095.
const char *fileExpandPath(const char *name);
// fileExpandPath into the caller's buffer with a '/' at the end; the buffer
// has room for the expanded path plus two characters. Returns 0.
int dirExpandPath(const char *name, char *buffer, size_t size);
// getcwd() ending in '/'; "/" when getcwd fails. Static buffer.
const char *dirCurrent();
// Up to and including the last '/', the whole path without one. Ring slice.
const char *dirOfPath(const char *path);
// Cut at the last '/' (removed), the whole path without one. Static buffer.
const char *dirParent(const char *path);
// Replaces the extension of the last path component (or appends one).
// Static buffer.
const char *fileChangeExtension(const char *path, const char *extension);
// The text itself when it holds no blank, else quoted in a static buffer.
const char *fileQuoteArgument(const char *text);
// Every character but letters, digits, '+', '-', '.' and '_' becomes '_'.
// Static buffer.
const char *fileSanitizeName(const char *text);

// ---- Path patterns ----

// Replaces each "%[digits.-]n" or "%[digits.-]N" by the number as printf's
// "%[digits.-]d" would print it; every other conversion, "%%" included, is
// kept for strftime. Writes at most filePathBufferSize bytes, stopping
// before a piece that would not fit.
void fileExpandCounter(const char *pattern, int number, char *buffer);
// fileExpandPath, fileExpandCounter, then strftime of the local time into the
// caller's buffer of filePathBufferSize bytes; the strftime result (0 when the
// text does not fit).
size_t filePathPattern(const char *pattern, int number, time_t time, char *buffer);
// The same without the path expansion.
size_t fileTimePattern(const char *pattern, int number, time_t time, char *buffer);

// ---- Files ----

// A file of the given size holding nothing but a final 'X' (sparse where the
// file system allows); times above 0 set its access and modification times.
// A file that could not be finished is removed.
const char *fileCreateGhost(const char *path, uint64_t size, time_t time);
// Checks large-file access through a 5 GiB ghost file "/tmp/test.tmp".
const char *fileLargeFileTest();
// Copies in 16 KB blocks; "-" for standard input or output (which stay open).
const char *fileCopy(const char *source, const char *destination);
// Appends "[Mon.dd HH:MM] <text>\n" under a lockf lock that serialises
// writers of several processes. The close result (0 on success); 0 without
// writing when the file cannot be opened; the path's length for a path that
// is too long.
int fileAppendLine(const char *path, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends the names the shell glob matches (one per line of "ls -1d") to the
// vector, or the pattern itself when nothing matches or it is "" or "-".
// Shell syntax other than globbing is taken literally. 1, or 0 when out of
// memory.
int fileGlobList(const char *pattern, int *count, char ***strings);
// Decimal text of the number. Static buffer.
const char *fileU64Text(uint64_t value);
// Leading blanks, then decimal digits up to the first non-digit.
uint64_t fileParseU64(const char *text);

// ---- Directories ----

// Makes parent/prefix<8 random letters or digits> (mode 0777), drawing again
// while the name is taken; *name gets the new name (static buffer).
const char *dirMakeUnique(const char *parent, const char *prefix, const char **name);
// The first entry other than "." and "..". Static buffer; NULL when none.
const char *dirFirstEntry(const char *path);
// Over the entries not beginning with '.' of a path ending in '/': the sum of
// their modification and change times and their latest access time (seconds);
// both 0 when the directory cannot be opened.
void dirTimeSignature(const char *path, uint64_t *sum, uint64_t *latest);
// Unlinks every entry that is not a directory; single failures are ignored.
const char *dirRemoveFiles(const char *path);
// Removes a file, or a directory with everything below it. Symbolic links
// are removed, never followed. Stops at the first failure.
const char *dirRemoveTree(const char *path);
// Copies a directory tree (made with mode 0777 unless it exists); stops at
// the first failure.
const char *dirCopy(const char *source, const char *destination);
