// runtime/filesys.cpp - file and directory helpers of the runtime library.
#include "runtime/filesys.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/system.h"

namespace {

constexpr size_t copyBlockSize = 16384;
constexpr size_t shellLineSize = 8192;

bool isDotEntry(const char *name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

bool endsWithSlash(const char *path) {
    size_t length = strlen(path);
    return length > 0 && path[length - 1] == '/';
}

// Joins with a '/' unless the directory ends in one. A path that does not fit
// is refused: cutting it could name another, existing file.
bool joinPath(char *buffer, const char *directory, const char *name) {
    int length = snprintf(buffer, filePathBufferSize, "%s%s%s", directory,
                          endsWithSlash(directory) ? "" : "/", name);
    return length >= 0 && (size_t)length < filePathBufferSize;
}

bool statMode(const char *path, mode_t type) {
    struct stat info;
    return stat(path, &info) == 0 && (info.st_mode & S_IFMT) == type;
}

const char *openDirectoryError(const char *path) {
    int error = errno;
    return msgFormat("Can't open directory '%s': %s", path, msgErrno(error));
}

}  // namespace

// ---- Tests and sizes ----

int fileExistsAsFile(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

int fileIsFifo(const char *path) {
    return statMode(path, S_IFIFO);
}

int dirExists(const char *path) {
    return statMode(path, S_IFDIR);
}

int dirIsEmpty(const char *path) {
    DIR *dir = opendir(path);
    if (!dir)
        return 0;
    struct dirent *entry;
    while ((entry = readdir(dir)) && isDotEntry(entry->d_name)) {
    }
    closedir(dir);
    return entry == nullptr;
}

uint64_t fileSize(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 ? (uint64_t)info.st_size : 0;
}

int32_t fileGrowthPercent(uint64_t base, uint64_t value) {
    if (base == 0)
        return 0;
    return (int32_t)(value * 100 / base) - 100;
}

// ---- Path texts ----

static void expandPath(const char *name, char *buffer, size_t size) {
    if (name[0] == '/') {
        strCopyBounded(buffer, name, size);
    } else if (name[0] == '~' && name[1] == '/') {
        const char *home = getenv("HOME");
        snprintf(buffer, size, "%s%s", home ? home : "/", name + 1);
    } else {
        bool dotSlash = name[0] == '.' && name[1] == '/';
        snprintf(buffer, size, "%s%s", dirCurrent(), dotSlash ? name + 2 : name);
    }
}

const char *fileExpandPath(const char *name) {
    static char path[filePathBufferSize];
    expandPath(name, path, sizeof path);
    return path;
}

int dirExpandPath(const char *name, char *buffer, size_t size) {
    if (size < 2)
        return 0;
    expandPath(name, buffer, size - 1);
    if (!endsWithSlash(buffer))
        strcat(buffer, "/");
    return 0;
}

const char *dirCurrent() {
    static char path[filePathBufferSize];
    if (!getcwd(path, sizeof path - 1))
        return "/";
    if (!endsWithSlash(path))
        strcat(path, "/");
    return path;
}

const char *dirOfPath(const char *path) {
    const char *slash = strrchr(path, '/');
    size_t length = slash ? (size_t)(slash - path + 1) : strlen(path);
    if (length > 16383)
        length = 16383;
    char *copy = msgRingAlloc(length + 1);
    memcpy(copy, path, length);
    copy[length] = 0;
    return copy;
}

const char *dirParent(const char *path) {
    static char parent[filePathBufferSize];
    strCopyBounded(parent, path, sizeof parent);
    char *slash = strrchr(parent, '/');
    if (slash)
        *slash = 0;
    return parent;
}

const char *fileChangeExtension(const char *path, const char *extension) {
    static char changed[filePathBufferSize];
    strCopyBounded(changed, path, sizeof changed);
    char *dot = strrchr(changed, '.');
    if (dot && !strchr(dot, '/'))
        *dot = 0;
    size_t length = strlen(changed);
    snprintf(changed + length, sizeof changed - length, ".%s", extension);
    return changed;
}

const char *fileQuoteArgument(const char *text) {
    static char quoted[filePathBufferSize];
    if (!strchr(text, ' '))
        return text;
    snprintf(quoted, sizeof quoted, "\"%s\"", text);
    return quoted;
}

const char *fileSanitizeName(const char *text) {
    static char name[filePathBufferSize];
    size_t i = 0;
    for (; text[i] && i < sizeof name - 1; i++) {
        unsigned char c = (unsigned char)text[i];
        name[i] = isalnum(c) || c == '+' || c == '-' || c == '.' || c == '_' ? (char)c : '_';
    }
    name[i] = 0;
    return name;
}

// ---- Path patterns ----

// The printf flags, width and precision that a counter conversion may carry.
static const char *skipCounterRun(const char *text) {
    while (isdigit((unsigned char)*text) || *text == '.' || *text == '-')
        text++;
    return text;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The counter as the conversion asks for it; -1 when printf refuses it.
static int formatCounter(const char *run, size_t runLength, int number, char *out, size_t room) {
    std::string format = "%" + std::string(run, runLength) + "d";
    return snprintf(out, room, format.c_str(), number);
}

size_t fileTimePattern(const char *pattern, int number, time_t time, char *buffer) {
    char expanded[filePathBufferSize];
    fileExpandCounter(pattern, number, expanded);
    struct tm local;
    if (!localtime_r(&time, &local))
        return 0;
    return strftime(buffer, filePathBufferSize, expanded, &local);
}
#pragma GCC diagnostic pop

void fileExpandCounter(const char *pattern, int number, char *buffer) {
    size_t used = 0;
    const char *p = pattern;
    while (*p) {
        const char *piece = p;
        size_t length = 1;
        if (*p == '%') {
            const char *run = p + 1;
            const char *conversion = p[1] == '%' ? run : skipCounterRun(run);
            if (*conversion == 'n' || *conversion == 'N') {
                int needed = formatCounter(run, conversion - run, number, nullptr, 0);
                if (needed < 0 || used + needed >= filePathBufferSize)
                    break;
                formatCounter(run, conversion - run, number, buffer + used, needed + 1);
                used += needed;
                p = conversion + 1;
                continue;
            }
            // Kept for strftime: '%', the run and the character after it, if any.
            length = conversion - p + (*conversion ? 1 : 0);
        }
        if (used + length >= filePathBufferSize)
            break;
        memcpy(buffer + used, piece, length);
        used += length;
        p += length;
    }
    buffer[used] = 0;
}

size_t filePathPattern(const char *pattern, int number, time_t time, char *buffer) {
    return fileTimePattern(fileExpandPath(pattern), number, time, buffer);
}

// ---- Files ----

// Only a regular file is ours to remove: the path may name a device.
static const char *ghostFailure(const char *message, const char *path) {
    if (statMode(path, S_IFREG))
        unlink(path);
    return message;
}

const char *fileCreateGhost(const char *path, uint64_t size, time_t time) {
    if (strlen(path) >= filePathBufferSize)
        return msgFormat("Can't write file '%s': %s", path, msgErrno(ENAMETOOLONG));
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return msgFormat("Can't write file '%s': %s", path, msgErrno(errno));
    if (size > 0 && lseek64(fd, (off64_t)(size - 1), SEEK_SET) < 0) {
        const char *message = msgFormat("Can't seek to %u in file '%s': %s", (uint32_t)(size - 1),
                                        path, msgErrno(errno));
        close(fd);
        return ghostFailure(message, path);
    }
    if (size > 0 && write(fd, "X", 1) != 1) {
        const char *message = msgFormat("Can't write file '%s': %s", path, msgErrno(errno));
        close(fd);
        return ghostFailure(message, path);
    }
    if (close(fd) < 0)
        return ghostFailure(msgFormat("Can't write file '%s': %s", path, msgErrno(errno)), path);
    struct utimbuf times = {time, time};
    if (time > 0 && utime(path, &times) < 0)
        return msgFormat("Can't set timestamp for ghost file '%s': %s", path, msgErrno(errno));
    return nullptr;
}

// Reads the last byte once through the stream and once through the
// descriptor; both must see the ghost file's 'X'.
static const char *checkLastByte(FILE *stream, const char *path, uint64_t offset) {
    const char *seekFormat = "Can't seek to %u in file '%s': %s";
    if (fseeko64(stream, (off64_t)offset, SEEK_SET) < 0)
        return msgFormat(seekFormat, (uint32_t)offset, path, msgErrno(errno));
    int first = getc(stream);
    if (lseek64(fileno(stream), (off64_t)offset, SEEK_SET) < 0)
        return msgFormat(seekFormat, (uint32_t)offset, path, msgErrno(errno));
    char second = 0;
    if (read(fileno(stream), &second, 1) != 1 || first != 'X' || second != 'X')
        return "No X";
    return nullptr;
}

const char *fileLargeFileTest() {
    const char *path = "/tmp/test.tmp";
    const uint64_t size = 5368709120ULL;
    const char *message = fileCreateGhost(path, size, 0);
    if (message)
        return message;
    FILE *stream = fopen64(path, "rb");
    if (!stream)
        return msgFormat("Can't open file '%s': %s", path, msgErrno(errno));
    message = checkLastByte(stream, path, size - 1);
    if (message) {
        fclose(stream);
        return message;
    }
    if (fclose(stream) != 0)
        return msgFormat("Can't read file '%s': %s", path, msgErrno(errno));
    unlink(path);
    return nullptr;
}

static FILE *openForCopy(const char *path, const char *mode, FILE *standard) {
    if (strcmp(path, "-") == 0)
        return standard;
    if (strlen(path) >= filePathBufferSize) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return fopen(path, mode);
}

// The standard streams belong to the process: they are flushed, not closed.
static int closeAfterCopy(FILE *stream) {
    if (stream == stdin)
        return 0;
    if (stream == stdout)
        return fflush(stream);
    return fclose(stream);
}

static const char *readError(const char *path, int error) {
    return msgFormat("Can't read file '%s': %s", path, msgErrno(error));
}

static const char *writeError(const char *path, int error) {
    return msgFormat("Can't write file '%s': %s", path, msgErrno(error));
}

// A failed read or write ends the copy with a message instead of passing a
// shortened file off as a copy.
static const char *copyStream(FILE *in, FILE *out, const char *source, const char *destination) {
    char block[copyBlockSize];
    size_t length;
    while ((length = fread(block, 1, sizeof block, in)) > 0)
        if (fwrite(block, 1, length, out) != length)
            return writeError(destination, errno);
    return ferror(in) ? readError(source, errno ? errno : EIO) : nullptr;
}

const char *fileCopy(const char *source, const char *destination) {
    FILE *in = openForCopy(source, "rb", stdin);
    if (!in)
        return readError(source, errno);
    FILE *out = openForCopy(destination, "wb", stdout);
    if (!out) {
        const char *message = writeError(destination, errno);
        closeAfterCopy(in);
        return message;
    }
    errno = 0;
    const char *message = copyStream(in, out, source, destination);
    if (closeAfterCopy(in) != 0 && !message)
        message = readError(source, errno);
    if (closeAfterCopy(out) != 0 && !message)
        message = writeError(destination, errno);
    return message;
}

int fileAppendLine(const char *path, const char *format, ...) {
    size_t pathLength = strlen(path);
    if (pathLength >= filePathBufferSize)
        return (int)pathLength;
    bool standard = strcmp(path, "-") == 0;
    FILE *stream = standard ? stdout : fopen(path, "a");
    if (!stream)
        return 0;
    // A whole-file lock: other processes appending to the same file wait.
    fileLockStream(stream);
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "[%b.%d %H:%M]", &local);
    fprintf(stream, "%s ", stamp);
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
    fputc('\n', stream);
    fflush(stream);  // written before the lock goes
    int unlocked = fileUnlockStream(stream) ? 0 : -1;
    return standard ? unlocked : fclose(stream);
}

// The pattern goes to the shell for its globbing only: every other character
// that the shell would interpret is quoted, so that a name cannot run commands.
static std::string quoteGlob(const char *pattern) {
    std::string quoted;
    for (const unsigned char *c = (const unsigned char *)pattern; *c; c++) {
        if (*c == '\n') {
            quoted += "'\n'";  // a backslash before it would make a line continuation
            continue;
        }
        if (!isalnum(*c) && *c < 0x80 && !strchr("*?[]!^-/._+,:=@%", *c))
            quoted += '\\';
        quoted += (char)*c;
    }
    return quoted;
}

// Appends every line that "ls -1d" prints for the pattern; the line count,
// or -1 when an append ran out of memory.
static int listThroughShell(const char *pattern, int *count, char ***strings) {
    char command[shellLineSize];
    std::string quoted = quoteGlob(fileExpandPath(pattern));
    int length = snprintf(command, sizeof command, "ls -1d %s 2>/dev/null", quoted.c_str());
    if (length < 0 || (size_t)length >= sizeof command)
        return 0;
    FILE *stream = procOpenPipe(command, "r", msgNoop, nullptr);
    if (!stream)
        return 0;
    char line[shellLineSize];
    int lines = 0;
    bool appended = true;
    while (fgets(line, sizeof line, stream)) {
        line[strcspn(line, "\n")] = 0;
        appended = strArgvAppend(count, strings, line) && appended;
        lines++;
    }
    procClosePipe(stream);
    return appended ? lines : -1;
}

int fileGlobList(const char *pattern, int *count, char ***strings) {
    if (pattern[0] && strcmp(pattern, "-") != 0) {
        int lines = listThroughShell(pattern, count, strings);
        if (lines != 0)
            return lines > 0;
    }
    return strArgvAppend(count, strings, pattern);
}

const char *fileU64Text(uint64_t value) {
    static char text[30];
    char *position = text + sizeof text - 1;
    *position = 0;
    do {
        *--position = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    return position;
}

uint64_t fileParseU64(const char *text) {
    while (*text == ' ')
        text++;
    uint64_t value = 0;
    for (; isdigit((unsigned char)*text); text++)
        value = value * 10 + (uint64_t)(*text - '0');
    return value;
}

// ---- Directories ----

static char randomNameChar() {
    int value = (int)(random() % 62);
    if (value < 10)
        return (char)('0' + value);
    return value < 36 ? (char)('A' + value - 10) : (char)('a' + value - 36);
}

const char *dirMakeUnique(const char *parent, const char *prefix, const char **name) {
    static char unique[filePathBufferSize];
    size_t prefixLength = strCopyBounded(unique, prefix ? prefix : "", filePathBufferSize - 8);
    char path[filePathBufferSize];
    for (;;) {
        for (int i = 0; i < 8; i++)
            unique[prefixLength + i] = randomNameChar();
        unique[prefixLength + 8] = 0;
        if (!joinPath(path, parent, unique))
            return msgErrno(ENAMETOOLONG);
        if (mkdir(path, 0777) == 0)
            break;
        if (errno != EEXIST)
            return msgErrno(errno);
    }
    *name = unique;
    return nullptr;
}

const char *dirFirstEntry(const char *path) {
    static char name[filePathBufferSize];
    DIR *dir = opendir(path);
    if (!dir)
        return nullptr;
    struct dirent *entry;
    while ((entry = readdir(dir)) && isDotEntry(entry->d_name)) {
    }
    if (entry)
        strCopyBounded(name, entry->d_name, sizeof name);
    closedir(dir);
    return entry ? name : nullptr;
}

void dirTimeSignature(const char *path, uint64_t *sum, uint64_t *latest) {
    *sum = 0;
    *latest = 0;
    DIR *dir = opendir(path);
    if (!dir)
        return;
    char entryPath[filePathBufferSize];
    struct stat info;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || !joinPath(entryPath, path, entry->d_name) ||
            stat(entryPath, &info) < 0)
            continue;
        *sum += (uint64_t)info.st_mtime + (uint64_t)info.st_ctime;
        if ((uint64_t)info.st_atime > *latest)
            *latest = (uint64_t)info.st_atime;
    }
    closedir(dir);
}

const char *dirRemoveFiles(const char *path) {
    DIR *dir = opendir(path);
    if (!dir)
        return openDirectoryError(path);
    char entryPath[filePathBufferSize];
    struct stat info;
    while (struct dirent *entry = readdir(dir)) {
        if (isDotEntry(entry->d_name) || !joinPath(entryPath, path, entry->d_name))
            continue;
        if (lstat(entryPath, &info) == 0 && !S_ISDIR(info.st_mode))
            unlink(entryPath);
    }
    closedir(dir);
    return nullptr;
}

static const char *removeEntries(const char *path) {
    DIR *dir = opendir(path);
    if (!dir)
        return openDirectoryError(path);
    const char *message = nullptr;
    char entryPath[filePathBufferSize];
    while (struct dirent *entry = readdir(dir)) {
        if (isDotEntry(entry->d_name))
            continue;
        if (!joinPath(entryPath, path, entry->d_name))
            message = msgFormat("Can't remove file '%s/%s': %s", path, entry->d_name,
                                msgErrno(ENAMETOOLONG));
        else
            message = dirRemoveTree(entryPath);
        if (message)
            break;
    }
    closedir(dir);
    return message;
}

const char *dirRemoveTree(const char *path) {
    struct stat info;
    // lstat: a link to a directory is removed as a link; following it would
    // empty a directory outside the tree.
    if (lstat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
        const char *message = dirIsEmpty(path) ? nullptr : removeEntries(path);
        if (message)
            return message;
        if (rmdir(path) < 0)
            return msgFormat("Can't remove directory '%s': %s", path, msgErrno(errno));
        return nullptr;
    }
    if (unlink(path) < 0)
        return msgFormat("Can't remove file '%s': %s", path, msgErrno(errno));
    return nullptr;
}

const char *dirCopy(const char *source, const char *destination) {
    if (!dirExists(destination) && mkdir(destination, 0777) < 0)
        return msgFormat("Can't copy directory from '%s' to '%s': %s", source, destination,
                         msgErrno(errno));
    DIR *dir = opendir(source);
    if (!dir)
        return openDirectoryError(source);
    const char *message = nullptr;
    char from[filePathBufferSize];
    char to[filePathBufferSize];
    while (struct dirent *entry = readdir(dir)) {
        if (isDotEntry(entry->d_name))
            continue;
        if (!joinPath(from, source, entry->d_name) || !joinPath(to, destination, entry->d_name))
            message = msgFormat("Can't copy directory from '%s' to '%s': %s", source, destination,
                                msgErrno(ENAMETOOLONG));
        else
            message = dirExists(from) ? dirCopy(from, to) : fileCopy(from, to);
        if (message)
            break;
    }
    closedir(dir);
    return message;
}
