// Proxy/config/plurivoxreader.cpp - reading a text of the configuration
// language: integers, tokens with their expansion and the comments on the way,
// and the files that "source" and the command line name.
#include "Proxy/config/plurivoxinternal.h"

#include "Proxy/config/intexpr.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace plurivox;

namespace {

// Tokens of 4095 characters or more are refused, as are longer expansions.
char expansion[4096];
constexpr size_t expansionLimit = sizeof expansion - 1;

constexpr int maximumDepth = 1000;
constexpr size_t readChunk = 8192;
constexpr size_t fileNameLimit = 4096;
// Configuration texts are a few kB; the bound keeps a file or a pipe that
// never ends, and the comments of many nested reads, from filling memory.
constexpr size_t textLimit = 4 * 1024 * 1024;
const char textLimitName[] = "4 MB";

// ---- Integers ----

// Numbers are read whole: text after the digits, or a value that the field
// cannot hold, makes the value invalid rather than cut to fit.
constexpr uint64_t magnitudeLimit = uint64_t(1) << 40; // past every field

int digitOf(char c, int base)
{
    int digit = isdigit((unsigned char)c)    ? c - '0'
                : isxdigit((unsigned char)c) ? tolower((unsigned char)c) - 'a' + 10
                                             : 99;
    return digit < base ? digit : -1;
}

} // namespace

namespace plurivox {

// The digits of the base up to the end of the text; false for anything else,
// for no digit at all, or for a value past magnitudeLimit.
bool readMagnitude(const char *digits, int base, uint64_t *magnitude)
{
    *magnitude = 0;
    if (*digits == '\0')
        return false;
    for (; *digits != '\0'; digits++) {
        int digit = digitOf(*digits, base);
        if (digit < 0)
            return false;
        *magnitude = *magnitude * uint64_t(base) + uint64_t(digit);
        if (*magnitude > magnitudeLimit)
            return false;
    }
    return true;
}

} // namespace plurivox

namespace {

// "0x" or "0X" is hexadecimal after the prefix, a leading "0" octal, else
// decimal.
int prefixBase(const char **text)
{
    if ((*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X')) {
        *text += 2;
        return 16;
    }
    return (*text)[0] == '0' ? 8 : 10;
}

bool inRange(int64_t number, int64_t minimum, int64_t maximum, int64_t *value)
{
    if (number < minimum || number > maximum)
        return false;
    *value = number;
    return true;
}

} // namespace

namespace plurivox {

// A statement's integer: hexadecimal or octal by its prefix, or decimal with
// an optional sign (so "-010" is -10), within [minimum, maximum].
bool readInteger(const char *text, int64_t minimum, int64_t maximum, int64_t *value)
{
    bool negative = text[0] == '-';
    int base = 10;
    if (text[0] == '+' || text[0] == '-')
        text++;
    else
        base = prefixBase(&text);
    uint64_t magnitude;
    if (!readMagnitude(text, base, &magnitude))
        return false;
    return inRange(negative ? -int64_t(magnitude) : int64_t(magnitude), minimum, maximum, value);
}

// A placement offset as the C library's "%i" reads one (a sign, then any of
// the three forms), but whole and within 32 bits.
bool readOffset(const char *text, int32_t *offset)
{
    bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-')
        text++;
    int base = prefixBase(&text);
    uint64_t magnitude;
    int64_t value;
    if (!readMagnitude(text, base, &magnitude) ||
        !inRange(negative ? -int64_t(magnitude) : int64_t(magnitude), INT32_MIN, INT32_MAX, &value))
        return false;
    *offset = int32_t(value);
    return true;
}

} // namespace plurivox

namespace {

// ---- Reading tokens ----

void countNewline(Parser &parser)
{
    (*parser.line)++;
    parser.lineStart = true;
}

// The token [start, end), consuming the separator at end.
const char *finishToken(Parser &parser, const char *start, const char *end)
{
    parser.raw.assign(start, size_t(end - start));
    if (*end == '\0') {
        parser.position = end;
    } else {
        if (*end == '\n')
            countNewline(parser);
        parser.position = end + 1;
    }
    return parser.raw.c_str();
}

const char *readQuoted(Parser &parser, const char *from)
{
    std::string &raw = parser.raw;
    raw.clear();
    while (*from != '\0' && *from != '"') {
        if (from[0] == '\\' && from[1] == '"') {
            raw += '"';
            from += 2;
            continue;
        }
        if (*from == '\n')
            (*parser.line)++;
        raw += *from++;
    }
    parser.position = *from == '"' ? from + 1 : from;
    parser.ended = *from != '"';
    return raw.c_str();
}

const char *readParenthesised(Parser &parser, const char *start)
{
    int open = 0;
    const char *end = start;
    for (; *end != '\0'; end++) {
        if (*end == '\n')
            (*parser.line)++;
        else if (*end == '(')
            open++;
        else if (*end == ')' && --open == 0)
            break;
    }
    if (*end == '\0') {
        parser.raw.assign(start, size_t(end - start));
        parser.ended = true;
        parser.position = end;
        return parser.raw.c_str();
    }
    // The character after the closing parenthesis is the separator, whatever it is.
    return finishToken(parser, start, end + 1);
}

// A "#" comment to the end of its line; returns it when it stands at the
// start of a line, else NULL (it is dropped).
const char *readComment(Parser &parser, const char *start)
{
    bool standsAlone = parser.lineStart;
    const char *end = strchr(start, '\n');
    if (end == NULL)
        end = start + strlen(start);
    if (standsAlone)
        parser.raw.assign(start, size_t(end - start));
    parser.position = *end == '\n' ? end + 1 : end;
    if (*end == '\n')
        countNewline(parser);
    return standsAlone ? parser.raw.c_str() : NULL;
}

// The next raw token, NULL at the end of the text. *comment tells a comment
// that stands at the start of a line.
const char *splitToken(Parser &parser, bool *quoted, bool *comment, int *line)
{
    for (;;) {
        if (parser.ended)
            return NULL;
        while (isspace((unsigned char)*parser.position)) {
            if (*parser.position == '\n')
                countNewline(parser);
            parser.position++;
        }
        const char *start = parser.position;
        *line = *parser.line;
        *quoted = *start == '"';
        *comment = *start == '#';
        if (*start == '\0') {
            parser.ended = true;
            return NULL;
        }
        if (*comment) {
            if (const char *text = readComment(parser, start))
                return text;
            continue;
        }
        parser.lineStart = false;
        if (*quoted)
            return readQuoted(parser, start + 1);
        if (*start == '(')
            return readParenthesised(parser, start);
        const char *end = start;
        while (*end != '\0' && !isspace((unsigned char)*end))
            end++;
        return finishToken(parser, start, end);
    }
}

} // namespace

namespace plurivox {

std::map<char **, Gathered> gathered;

} // namespace plurivox

namespace {

const char *appendComment(const std::string &line)
{
    char **target = commentEntry != NULL ? &commentEntry->comment : &record->comment;
    Gathered &comment = gathered[target];
    if (comment.text != *target || comment.text == NULL) {
        comment.text = *target;
        comment.length = comment.text != NULL ? strlen(comment.text) : 0;
        comment.room = comment.text != NULL ? comment.length + 1 : 0;
    }
    size_t length = comment.length + line.size() + 1; // with its newline
    if (length > textLimit)
        return msgFormat("Configuration comments are too large (over %s)", textLimitName);
    if (length + 1 > comment.room) {
        size_t room = std::max(length + 1, 2 * comment.room);
        char *grown = (char *)memRealloc(comment.text, room);
        if (grown == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
        *target = comment.text = grown;
        comment.room = room;
    }
    memcpy(comment.text + comment.length, line.data(), line.size());
    comment.text[length - 1] = '\n';
    comment.text[length] = '\0';
    comment.length = length;
    return NULL;
}


// Expands, evaluates and classifies a raw token.
const char *expandToken(Parser &parser, const char *raw, Token *token)
{
    const char *failure = strExpandVariables(raw, expansion, expansionLimit);
    if (failure != NULL)
        return failure;
    if (!parser.commandMode && !token->quoted && expansion[0] == '(') {
        int32_t value = exprEvaluate(expansion, &failure);
        if (failure != NULL)
            return failure;
        snprintf(expansion, sizeof expansion, "%d", value);
    }
    token->text = expansion;
    token->keyword = NULL;
    if (!parser.commandMode && !token->quoted && expansion[0] != '+' && expansion[0] != '-')
        token->keyword = findKeyword(expansion);
    return NULL;
}

} // namespace

namespace plurivox {

// The next token; token->end at the end of the text or at "stop". Comments
// go to the comment target on the way.
const char *nextToken(Parser &parser, Token *token)
{
    if (parser.hasHeld) {
        parser.hasHeld = false;
        *token = parser.held;
        return NULL;
    }
    for (;;) {
        bool comment;
        *token = Token{};
        const char *raw = splitToken(parser, &token->quoted, &comment, &token->line);
        if (raw == NULL) {
            token->end = true;
            return NULL;
        }
        const char *failure = comment ? appendComment(parser.raw) : expandToken(parser, raw, token);
        if (failure != NULL) {
            *parser.line = token->line;
            return failure;
        }
        if (comment)
            continue;
        if (isWord(*token, wordStop)) {
            parser.ended = true;
            token->end = true;
        }
        return NULL;
    }
}

} // namespace plurivox

namespace {

// ---- Files ----

// A file that an outer level is parsing. A "source" cycle finds its file here
// and parses the text read there, so that the cycle holds one copy of the
// text rather than one per level (the reader never writes into a text).
struct OpenFile {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    const char *text;
};
std::vector<OpenFile> openFiles; // outermost first

// The identity of a regular file; false for anything else (a pipe is read
// anew by every level).
bool identifyFile(FILE *stream, OpenFile *file)
{
    struct stat info;
    if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    *file = OpenFile{info.st_dev, info.st_ino, info.st_size, info.st_mtim, NULL};
    return true;
}

// The text of an outer level's read of the same unchanged file, else NULL.
const char *sharedText(const OpenFile &file)
{
    for (const OpenFile &open : openFiles) {
        if (open.device == file.device && open.inode == file.inode && open.size == file.size &&
            open.modified.tv_sec == file.modified.tv_sec &&
            open.modified.tv_nsec == file.modified.tv_nsec)
            return open.text;
    }
    return NULL;
}

// The whole stream into a heap text of at most textLimit bytes; NULL or a
// message.
const char *readStream(FILE *stream, const char *name, char **text, size_t *length)
{
    char *buffer = NULL;
    size_t used = 0, room = 0;
    for (;;) {
        if (used + readChunk + 1 > room) {
            room = std::min(std::max(2 * room, used + readChunk + 1), textLimit + readChunk + 1);
            char *grown = (char *)memRealloc(buffer, room);
            if (grown == NULL) {
                free(buffer);
                return logOutOfMemory(__FILE__, __LINE__);
            }
            buffer = grown;
        }
        size_t count = fread(buffer + used, 1, readChunk, stream);
        int error = errno;
        const char *failure = NULL;
        if (count > 0 && !memIsText(buffer + used, count))
            failure = msgFormat("No UTF-8 text in configuration file '%s'", name);
        else if ((used += count) > textLimit)
            failure =
                msgFormat("Configuration file '%s' is too large (over %s)", name, textLimitName);
        else if (count < readChunk && ferror(stream))
            failure = msgFormat("Can't read file '%s': %s", name, msgErrno(error));
        if (failure != NULL) {
            free(buffer);
            return failure;
        }
        if (count < readChunk)
            break;
    }
    buffer[used] = '\0';
    *text = buffer;
    *length = used;
    return NULL;
}

// The text of the named file ("-": standard input, which stays open). *owned
// is the heap text read here, entered in openFiles for a regular file; it
// stays NULL when an outer level's text is shared.
const char *loadFile(const char *name, const char **text, char **owned)
{
    bool standardInput = strcmp(name, "-") == 0;
    FILE *stream = stdin;
    if (!standardInput && (strlen(name) >= fileNameLimit || (stream = fopen(name, "r")) == NULL))
        return msgFormat("Syntax error or no configuration file '%s'", name);
    OpenFile file{};
    bool regular = !standardInput && identifyFile(stream, &file);
    *text = regular ? sharedText(file) : NULL;
    size_t length = 1;
    const char *failure = NULL;
    if (*text == NULL && (failure = readStream(stream, name, owned, &length)) == NULL)
        *text = *owned;
    if (!standardInput)
        fclose(stream);
    if (failure != NULL)
        return failure;
    if (length == 0)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Configuration file '%s' is empty", name));
    if (regular && *owned != NULL) {
        file.text = *owned;
        openFiles.push_back(file);
    }
    return NULL;
}

} // namespace

namespace plurivox {

// Whether a "source" of the name would find a file to read.
bool fileOpens(const char *name)
{
    if (strcmp(name, "-") == 0)
        return true;
    FILE *stream = strlen(name) < fileNameLimit ? fopen(name, "r") : NULL;
    if (stream != NULL)
        fclose(stream);
    return stream != NULL;
}

// Parses the file one level deeper. On success the position is the outer
// text's again; on failure it names the inner file and line.
const char *readFile(Parser &parser, const char *name)
{
    if (parser.depth + 1 > maximumDepth)
        return "Maximum recursion level reached (possible cyclic source command)";
    const char *text = NULL;
    char *owned = NULL;
    const char *failure = loadFile(name, &text, &owned);
    if (failure != NULL)
        return failure;
    char *innerName = memStrdup(name);
    if (innerName != NULL) {
        char *outerName = *parser.fileName;
        int outerLine = *parser.line;
        *parser.fileName = innerName;
        *parser.line = 1;
        failure = confParseText(text, parser.depth + 1, parser.fileName, parser.line);
        if (failure != NULL) {
            free(outerName);
            parser.nestedFailure = true;
        } else {
            free(*parser.fileName);
            *parser.fileName = outerName;
            *parser.line = outerLine;
        }
    } else {
        failure = logOutOfMemory(__FILE__, __LINE__);
    }
    if (owned != NULL && !openFiles.empty() && openFiles.back().text == owned)
        openFiles.pop_back();
    free(owned);
    return failure;
}

} // namespace plurivox
