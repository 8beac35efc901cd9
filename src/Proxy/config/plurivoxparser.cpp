// Proxy/config/plurivoxparser.cpp - the configuration language.
//
// A text is read token by token without being changed: each raw token is
// copied out, so that the levels of a "source" cycle can share one text.
// Each token is expanded into one static buffer, evaluated
// when it is an integer expression, and classified as a keyword or a value.
// The parser of one text is a small state machine: at the start of a
// statement, inside a "screen" entry, or in the middle of a statement whose
// handler takes the next token. A list handler that finds a token that does
// not fit rejects it, and the token is read again where the list began.
#include "Proxy/config/plurivoxparser.h"

#include "Proxy/config/files.h"
#include "Proxy/config/intexpr.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/units.h"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

ProxyConfig proxyConfig;

// The display set-up reads these entries as arrays of 32-bit words.
static_assert(sizeof(PixmapFormatSpec) == 7 * 4 && sizeof(VisualSpec) == 15 * 4);

namespace {

// ---- Parser state ----

// Tokens of 4095 characters or more are refused, as are longer expansions.
char expansion[4096];
constexpr size_t expansionLimit = sizeof expansion - 1;

// The record being filled and the entry whose comment takes comment lines
// (NULL: the record's own comment).
ProxyConfig *record = &proxyConfig;
DisplaySpec *commentEntry;

constexpr int maximumDepth = 1000;
constexpr size_t readChunk = 8192;
constexpr size_t fileNameLimit = 4096;
// Configuration texts are a few kB; the bound keeps a file or a pipe that
// never ends, and the comments of many nested reads, from filling memory.
constexpr size_t textLimit = 4 * 1024 * 1024;
const char textLimitName[] = "4 MB";

const char makerVendor[] = "Quorvantic";
const char defaultGlLibraries[] = "libGL:libGL.so.1";

enum Group : uint8_t { groupStatement, groupEntry, groupWord, groupReserved };
// rowValue takes exactly the next token; rowList takes tokens until its
// handler rejects one; rowCommand takes every token to the end of the text.
enum RowKind : uint8_t { rowValue, rowList, rowCommand };
enum Step { stepMore, stepDone, stepReject };
enum WordId : uint8_t {
    wordOther,
    wordNone,
    wordOn,
    wordOff,
    wordBroadcast,
    wordIndirect,
    wordQuery,
    wordOnce,
    wordStop,
};

struct Keyword;

struct Token {
    bool end;
    bool quoted;
    const Keyword *keyword; // NULL for a value
    const char *text;       // in the expansion buffer
    int line;               // where the token begins
};

struct Parser {
    const char *position;
    bool ended;
    bool lineStart;
    bool commandMode;
    int depth;
    char **fileName;
    int *line;
    bool nestedFailure; // the position already names an inner file
    bool inEntry;
    DisplaySpec *head;
    MetaScreenSpec *meta;
    const Keyword *active; // the statement taking tokens, NULL at its start
    int taken;             // tokens the active statement took so far
    int statementLine;
    bool wantPath; // glxVorn: "libraryPath" seen
    // glxVorn: "memoryLimit", "beginTimeout" or "leftThreads" seen
    const char *wantGlValue;
    std::string pendingName; // set: the variable's name
    bool hasHeld;
    Token held;
    std::string raw; // the token being read, before expansion
    // The list statement that rejected the held token: a token that names
    // no file then reads as a wrong value of that list.
    const Keyword *rejectedBy;
};

typedef const char *Handler(Parser &parser, const Token &token, Step *step);

struct Keyword {
    const char *word;
    Group group;
    RowKind kind;
    WordId id;
    Handler *handler;
    const char *statement; // the name in invalid-value messages
    char *ProxyConfig::*text;
    int32_t ProxyConfig::*integer;
    int32_t arg;              // placement kind, geometry flag
    int64_t minimum, maximum; // what an integer field can hold
};

// What each statement takes, by the name its invalid-value message gives,
// so that a wrong value tells the user what to write instead.
const char acceptedOnOff[] = "accepted: on, off";
const char acceptedInteger[] =
    "accepted: a decimal integer, or hexadecimal after 0x, or octal after 0";
const char acceptedLogTypes[] =
    "accepted: all, none, XErrors, ExtensionDetails, ClientNames, XHints, XClients, progress, "
    "verbose, RANDR, each also with + or -";
const char acceptedWorkarounds[] =
    "accepted: none, ForgetBitGravity, RefreshBitGravity, ExposeInsteadOfGraphicsExpose, "
    "ExposeAfterGraphicsExpose, ExposeBeforeGraphicsExpose, SimulateAllExtensions, GLX13, NoNoXKB, "
    "MotionCompression, SelectScreenChangeEvents, each also with + or -";
const char acceptedExtensions[] = "accepted: none or extension names, each also with + or -";
const char acceptedGl[] =
    "accepted: on, off, libraryPath LIBRARIES, memoryLimit SIZE, beginTimeout DURATION, "
    "leftThreads COUNT";
const char acceptedVisuals[] =
    "accepted: none or visuals CLASS:DEPTH:BITS:LAYER:TYPE:VALUE:BUFFERING";
const char acceptedEmulation[] = "accepted: none, PseudoColor4, PseudoColor8, only";
const char acceptedPlacement[] = "accepted: a meta screen's name, then up to two integer offsets";

const struct {
    const char *statement;
    const char *accepted;
} acceptedValues[] = {
    {"accessControl", acceptedOnOff},
    {"bell", acceptedOnOff},
    {"noReset", acceptedOnOff},
    {"emulateDoubleBuffer", acceptedOnOff},
    {"nice", acceptedInteger},
    {"serverNice", acceptedInteger},
    {"numberOfThreads", "accepted: an integer from 1"},
    {"xdmcpPort", "accepted: an integer from 1 to 65535"},
    {"connectTimeout", "accepted: a duration: seconds such as 20, or 1:30, 500ms, 2min"},
    {"vendorReleaseNumber", "accepted: same, none or an integer from 0 to 4294967295"},
    {"connection", "accepted: a display name such as :1 or host:1, display number up to 65535"},
    {"logTypes", acceptedLogTypes},
    {"workaround", acceptedWorkarounds},
    {"workarounds", acceptedWorkarounds},
    {"xdmcpMode", "accepted: off, broadcast, indirect, query, once"},
    {"extensions", acceptedExtensions},
    {"pixmapFormats", "accepted: none or pixmap formats DEPTH:BITSPERPIXEL:SCANLINEPAD"},
    {"pixmapFormat", "accepted: DEPTH:BITSPERPIXEL:SCANLINEPAD, each an unsigned number or empty, "
                     "with + or - before"},
    {"visual",
     "accepted: CLASS:DEPTH:BITS:LAYER:TYPE:VALUE:BUFFERING with CLASS one of StaticGray, "
     "GrayScale, StaticColor, PseudoColor, TrueColor, DirectColor, the numbers unsigned, "
     "each field may be empty"},
    {"visuals", acceptedVisuals},
    {"tags", "accepted: none, optimizedDraw, anyScreen, buggyRANDR, each also with + or -"},
    {"emulateVisual", acceptedEmulation},
    {"emulateVisuals", acceptedEmulation},
    {"glxVorn", acceptedGl},
    {"directGL", acceptedGl},
    {"directGLX", acceptedGl},
    {"glxVorn memoryLimit", "accepted: a size above 0 such as 512M or 2G"},
    {"glxVorn beginTimeout", "accepted: a duration above 0 such as 3 or 500ms"},
    {"glxVorn leftThreads", "accepted: a count from 1 to 1024"},
    {"direction",
     "accepted: none, same, West, East, North, South, NorthWest, NorthEast, SouthWest, "
     "SouthEast"},
    {"physical geometry", "displayGeometry accepts WIDTHxHEIGHT+X+Y, each part optional, X and Y "
                          "not negative"},
    {"convert physicalX", "displayX accepts an integer"},
    {"convert physicalY", "displayY accepts an integer"},
    {"convert physicalWidth", "displayWidth accepts an integer"},
    {"convert physicalHeight", "displayHeight accepts an integer from 0"},
    {"screen borderWidth", "borderWidth accepts an integer"},
    {"screen offsetX", "offsetX accepts an integer"},
    {"screen offsetY", "offsetY accepts an integer"},
    {"relativeTo", acceptedPlacement},
    {"sameAs", acceptedPlacement},
    {"westOf", acceptedPlacement},
    {"eastOf", acceptedPlacement},
    {"northOf", acceptedPlacement},
    {"southOf", acceptedPlacement},
    {"northWestOf", acceptedPlacement},
    {"northEastOf", acceptedPlacement},
    {"southWestOf", acceptedPlacement},
    {"southEastOf", acceptedPlacement},
};

const char *invalidValue(const char *value, const char *statement)
{
    for (const auto &row : acceptedValues)
        if (strcmp(row.statement, statement) == 0)
            return msgFormat("Invalid value '%s' for statement %s (%s)", value, statement,
                             row.accepted);
    return msgFormat("Invalid value '%s' for statement %s", value, statement);
}

bool isWord(const Token &token, WordId id)
{
    return token.keyword != NULL && token.keyword->id == id;
}

bool textIs(const Token &token, const char *word)
{
    return strcasecmp(token.text, word) == 0;
}

// Replaces a heap text by a copy of value (NULL: none).
const char *replaceText(char **field, const char *value)
{
    char *copy = NULL;
    if (value != NULL && (copy = memStrdup(value)) == NULL)
        return logOutOfMemory(__FILE__, __LINE__);
    free(*field);
    *field = copy;
    return NULL;
}

template <typename T> void listAppend(T **list, T *entry)
{
    entry->next = NULL;
    if (*list == NULL) {
        entry->previous = entry;
        *list = entry;
        return;
    }
    T *tail = (*list)->previous;
    tail->next = entry;
    entry->previous = tail;
    (*list)->previous = entry;
}

template <typename T> bool arrayAppend(T **array, int32_t *count, const T &entry)
{
    T *grown = (T *)memRealloc(*array, sizeof(T) * size_t(*count + 1));
    if (grown == NULL)
        return false;
    grown[*count] = entry;
    *array = grown;
    (*count)++;
    return true;
}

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

// A comment text being gathered, with its length and room, so that a long
// run of comment lines is appended in linear time. It describes its target
// only while the target still holds the same text.
struct Gathered {
    char *text;
    size_t length;
    size_t room;
};
std::map<char **, Gathered> gathered;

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

const Keyword *findKeyword(const char *text);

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

// ---- Statement handlers ----

const char *setOnOff(const Token &token, const char *statement, int32_t *field)
{
    if (!isWord(token, wordOn) && !isWord(token, wordOff))
        return invalidValue(token.text, statement);
    *field = isWord(token, wordOn);
    return NULL;
}

const char *onOffStatement(Parser &parser, const Token &token, Step *)
{
    return setOnOff(token, parser.active->statement, &(record->*parser.active->integer));
}

const char *noResetStatement(Parser &, const Token &token, Step *)
{
    int32_t value = 0;
    const char *failure = setOnOff(token, "noReset", &value);
    if (failure == NULL)
        record->noReset = uint8_t(value);
    return failure;
}

const char *textStatement(Parser &parser, const Token &token, Step *)
{
    return replaceText(&(record->*parser.active->text), token.text);
}

// Where the name has the form "[host]:number[.screen]", both numbers must be
// whole decimals and the display number must fit the listener's 16 bits;
// another text is left for the listener to refuse with its own message.
bool displayNumbersFit(const char *name)
{
    const char *colon = strrchr(name, ':');
    if (colon == NULL || !isdigit((unsigned char)colon[1]))
        return true;
    std::string display(colon + 1), screen = "0";
    size_t dot = display.find('.');
    if (dot != std::string::npos) {
        screen = display.substr(dot + 1);
        display.resize(dot);
    }
    uint64_t number, screenNumber;
    return readMagnitude(display.c_str(), 10, &number) && number <= UINT16_MAX &&
           readMagnitude(screen.c_str(), 10, &screenNumber) && screenNumber <= INT32_MAX;
}

const char *connectionStatement(Parser &, const Token &token, Step *)
{
    if (!displayNumbersFit(token.text))
        return invalidValue(token.text, "connection");
    return replaceText(&record->displayName, token.text);
}

// "none" or "off" (the keywords) stand for no file.
const char *fileStatement(Parser &parser, const Token &token, Step *)
{
    bool none = isWord(token, wordNone) || isWord(token, wordOff);
    return replaceText(&(record->*parser.active->text), none ? NULL : token.text);
}

const char *glxVendorStatement(Parser &, const Token &token, Step *)
{
    return replaceText(&record->glxVendorString, textIs(token, "same") ? NULL : token.text);
}

const char *integerStatement(Parser &parser, const Token &token, Step *)
{
    const Keyword *keyword = parser.active;
    int64_t value;
    if (!readInteger(token.text, keyword->minimum, keyword->maximum, &value))
        return invalidValue(token.text, keyword->statement);
    record->*keyword->integer = int32_t(value);
    return NULL;
}

const char *timeoutStatement(Parser &, const Token &token, Step *)
{
    uint64_t ms;
    if (!timeParse(token.text, &ms))
        return invalidValue(token.text, "connectTimeout");
    record->connectTimeout = ms;
    return NULL;
}

const char *vendorReleaseStatement(Parser &, const Token &token, Step *)
{
    if (textIs(token, "same") || textIs(token, "none")) {
        record->vendorReleaseMode = textIs(token, "same");
        return NULL;
    }
    int64_t value;
    if (!readInteger(token.text, 0, UINT32_MAX, &value))
        return invalidValue(token.text, "vendorReleaseNumber");
    record->vendorReleaseNumber = uint32_t(value);
    record->vendorReleaseMode = 2;
    return NULL;
}

const char *vendorStringStatement(Parser &, const Token &token, Step *)
{
    bool named = textIs(token, "same") || textIs(token, "none");
    const char *failure = replaceText(&record->vendorString, named ? NULL : token.text);
    if (failure == NULL)
        record->vendorStringMode = named ? textIs(token, "same") : 2;
    return failure;
}

const char *extensionsStatement(Parser &, const Token &token, Step *step)
{
    if (isWord(token, wordNone)) {
        for (int i = 0; i < record->extensionCount; i++)
            free(record->extensions[i].name);
        free(record->extensions);
        record->extensions = NULL;
        record->extensionCount = 0;
        record->listsGiven |= 1;
        *step = stepDone;
        return NULL;
    }
    if (token.keyword != NULL) {
        *step = stepReject;
        return NULL;
    }
    bool signedName = token.text[0] == '+' || token.text[0] == '-';
    ExtensionSpec entry = {token.text[0] != '-', memStrdup(token.text + signedName)};
    if (entry.name == NULL || !arrayAppend(&record->extensions, &record->extensionCount, entry)) {
        free(entry.name);
        return logOutOfMemory(__FILE__, __LINE__);
    }
    record->listsGiven |= 1;
    return NULL;
}

const char *pixmapFormatsStatement(Parser &, const Token &token, Step *step)
{
    if (isWord(token, wordNone)) {
        free(record->pixmapFormats);
        record->pixmapFormats = NULL;
        record->pixmapFormatCount = 0;
        record->listsGiven |= 2;
        *step = stepDone;
        return NULL;
    }
    if (token.keyword != NULL) {
        *step = stepReject;
        return NULL;
    }
    PixmapFormatSpec entry;
    const char *failure = confParsePixmapFormat(&entry, token.text);
    if (failure != NULL)
        return failure;
    if (!arrayAppend(&record->pixmapFormats, &record->pixmapFormatCount, entry))
        return logOutOfMemory(__FILE__, __LINE__);
    record->listsGiven |= 2;
    return NULL;
}

struct NamedBits {
    const char *word;
    uint32_t bits;
};

const NamedBits logTypeWords[] = {
    {"all", 0xFFFFFFFF},     {"XError", 0x1},  {"XErrors", 0x1},          {"X11Errors", 0x1},
    {"ProtocolErrors", 0x1}, {"Errors", 0x1},  {"ExtensionDetails", 0x4}, {"ClientNames", 0x20},
    {"XHints", 0x80},        {"Hints", 0x80},  {"XClients", 0x100},       {"Clients", 0x100},
    {"progress", 0x200},     {"steps", 0x200}, {"verbose", 0x280},        {"RANDR", 0x400},
};

struct Workaround {
    uint32_t bit;
    const char *word;   // NULL: no statement word
    const char *listed; // NULL: not listed by confWorkaroundNames
};

const Workaround workaroundTable[] = {
    {0x1, NULL, "ActiveDrawInWindow"},
    {0x2, NULL, "MapDiscardExpose"},
    {0x4, "ForgetBitGravity", "ForgetBitGravity"},
    {0x8, "RefreshBitGravity", "RefreshBitGravity"},
    {0x10, "ExposeInsteadOfGraphicsExpose", "ExposeInsteadOfGraphicsExpose"},
    {0x20, "ExposeAfterGraphicsExpose", "ExposeAfterGraphicsExpose"},
    {0x40, "ExposeBeforeGraphicsExpose", "ExposeBeforeGraphicsExpose"},
    {0x80, NULL, "FixPointerCoordinates"},
    {0x100, NULL, "BogusSunKeyboard"},
    {0x200, "SimulateAllExtensions", "SimulateAllExtensions"},
    {0x400, NULL, "AbsoluteInputDeviceMode"},
    {0x800, "GLX13", "GLX13"},
    {0x1000, NULL, "WMIgnoresMoveWindow"},
    {0x2000, NULL, "WMIncludesDecoration"},
    {0x4000, "NoNoXKB", NULL},
    {0x8000, "MotionCompression", "MotionCompression"},
    {0x10000, "SelectScreenChangeEvents", "SelectScreenChangeEvents"},
    {0x20000, NULL, "RANDREmulation"},
    {0x40000, NULL, "BadSequenceNumbers"},
    {0x80000, NULL, "NoGLXCopyContext"},
    {0x100000, NULL, "NoGLXDestroyPbuffer"},
};

// A "+" or "-" prefix sets or clears the word's bits; false when the word
// is not known.
bool applySignedWord(const char *text, const NamedBits *words, size_t count, uint32_t *mask)
{
    char sign = text[0] == '+' || text[0] == '-' ? text[0] : '+';
    const char *word = text + (text[0] == '+' || text[0] == '-');
    for (size_t i = 0; i < count; i++) {
        if (strcasecmp(word, words[i].word) != 0)
            continue;
        *mask = sign == '-' ? *mask & ~words[i].bits : *mask | words[i].bits;
        return true;
    }
    return false;
}

const char *logTypesStatement(Parser &, const Token &token, Step *step)
{
    if (isWord(token, wordNone))
        record->logTypes = 0;
    else if (!applySignedWord(token.text, logTypeWords, std::size(logTypeWords), &record->logTypes))
        *step = stepReject;
    return NULL;
}

const char *workaroundsStatement(Parser &, const Token &token, Step *step)
{
    if (textIs(token, "none")) {
        record->workarounds = 0;
        return NULL;
    }
    NamedBits words[std::size(workaroundTable)];
    size_t count = 0;
    for (const Workaround &row : workaroundTable)
        if (row.word != NULL)
            words[count++] = NamedBits{row.word, row.bit};
    if (!applySignedWord(token.text, words, count, &record->workarounds))
        *step = stepReject;
    return NULL;
}

const char *xdmcpModeStatement(Parser &, const Token &token, Step *step)
{
    if (isWord(token, wordOff)) {
        record->xdmcpMode = 0;
        record->xdmcpOnce = 0;
    } else if (isWord(token, wordBroadcast)) {
        record->xdmcpMode = 1;
    } else if (isWord(token, wordIndirect)) {
        record->xdmcpMode = 2;
    } else if (isWord(token, wordQuery)) {
        record->xdmcpMode = 3;
    } else if (isWord(token, wordOnce)) {
        record->xdmcpOnce = 1;
    } else {
        *step = stepReject;
    }
    return NULL;
}

const char *serverCommandStatement(Parser &, const Token &token, Step *)
{
    if (!strArgvAppend(&record->serverCommand.count, &record->serverCommand.strings, token.text))
        return logOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

const char *setStatement(Parser &parser, const Token &token, Step *step)
{
    if (parser.taken == 0) {
        // The environment cannot hold such a name; setenv would only say EINVAL.
        if (token.text[0] == '\0' || strchr(token.text, '=') != NULL)
            return msgFormat("Invalid variable name '%s' for statement set", token.text);
        parser.pendingName = token.text;
        return NULL;
    }
    *step = stepDone;
    if (setenv(parser.pendingName.c_str(), token.text, 1) != 0)
        return logOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

const char *sourceStatement(Parser &parser, const Token &token, Step *)
{
    return readFile(parser, token.text);
}

// ---- Screen entries ----

DisplaySpec *findDisplaySpec(DisplaySpec *list, const char *name)
{
    for (DisplaySpec *described = list; described != NULL; described = described->next)
        if (described->name != NULL && strcasecmp(described->name, name) == 0)
            return described;
    return NULL;
}

MetaScreenSpec *findMetaScreenSpec(MetaScreenSpec *list, const char *name)
{
    for (MetaScreenSpec *described = list; described != NULL; described = described->next)
        if (described->change.name != NULL && strcasecmp(described->change.name, name) == 0)
            return described;
    return NULL;
}

// Appends a meta screen of that name. The first one ever and those that
// completion adds are unplaced; a later "screen" goes east of its predecessor
// unless told otherwise.
MetaScreenSpec *addMetaScreen(ProxyConfig *config, const char *name, uint32_t given)
{
    MetaScreenSpec *meta = confNewMetaScreenSpec(&config->metaScreens);
    if (meta == NULL)
        return NULL;
    if ((meta->change.name = memStrdup(name)) == NULL)
        return NULL;
    meta->given = given;
    meta->change.placement = config->metaScreenCount == 0 || given == confMetaByCompletion
                                 ? confPlaceNone
                                 : confPlaceEast;
    config->metaScreenCount++;
    return meta;
}

const char *screenStatement(Parser &parser, const Token &token, Step *)
{
    DisplaySpec *head = findDisplaySpec(record->displays, token.text);
    if (head == NULL) {
        if ((head = confNewDisplaySpec(&record->displays)) == NULL ||
            (head->name = memStrdup(token.text)) == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
        head->given |= confHeadByScreen;
        head->entryWord = 10;
    }
    MetaScreenSpec *meta = findMetaScreenSpec(record->metaScreens, token.text);
    if (meta == NULL &&
        (meta = addMetaScreen(record, token.text, confMetaByScreen | confMetaPlaced)) == NULL)
        return logOutOfMemory(__FILE__, __LINE__);
    parser.head = head;
    parser.meta = meta;
    parser.inEntry = true;
    commentEntry = head;
    return NULL;
}

const char *displayEntry(Parser &parser, const Token &token, Step *)
{
    return replaceText(&parser.head->display, token.text);
}

const char *geometryEntry(Parser &parser, const Token &token, Step *)
{
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    int mask = XParseGeometry(token.text, &x, &y, &width, &height);
    if (mask == NoValue || (mask & (XNegative | YNegative)) || x < 0 || y < 0)
        return invalidValue(token.text, "physical geometry");
    DisplaySpec *head = parser.head;
    const struct {
        int bit;
        uint32_t flag;
        int32_t *field;
        int32_t value;
    } parts[] = {
        {XValue, confHeadX, &head->x, x},
        {YValue, confHeadY, &head->y, y},
        {WidthValue, confHeadWidth, &head->width, int32_t(width)},
        {HeightValue, confHeadHeight, &head->height, int32_t(height)},
    };
    for (const auto &part : parts) {
        if (mask & part.bit) {
            *part.field = part.value;
            head->given |= part.flag;
        }
    }
    return NULL;
}

// displayX, displayY, displayWidth, displayHeight and borderWidth: the row's
// arg is the given flag that also picks the field.
const char *headIntegerEntry(Parser &parser, const Token &token, Step *)
{
    DisplaySpec *head = parser.head;
    const Keyword *keyword = parser.active;
    uint32_t flag = uint32_t(keyword->arg);
    int32_t *field = flag == confHeadX        ? &head->x
                     : flag == confHeadY      ? &head->y
                     : flag == confHeadWidth  ? &head->width
                     : flag == confHeadHeight ? &head->height
                                              : &head->borderWidth;
    int64_t value;
    if (!readInteger(token.text, keyword->minimum, keyword->maximum, &value))
        return invalidValue(token.text, keyword->statement);
    *field = int32_t(value);
    head->given |= flag;
    return NULL;
}

const char *doubleBufferEntry(Parser &parser, const Token &token, Step *step)
{
    *step = stepDone;
    if (textIs(token, "on") || textIs(token, "off"))
        parser.head->emulateDoubleBuffer = textIs(token, "on");
    else
        *step = stepReject;
    return NULL;
}

const char *emulateVisualEntry(Parser &parser, const Token &token, Step *step)
{
    uint16_t &mask = parser.head->emulateVisuals;
    if (textIs(token, "none"))
        mask = 0;
    else if (textIs(token, "PseudoColor4") || textIs(token, "PseudoColor:4"))
        mask |= confEmulatePseudoColor4;
    else if (textIs(token, "PseudoColor8") || textIs(token, "PseudoColor:8"))
        mask |= confEmulatePseudoColor8;
    else if (textIs(token, "only"))
        mask |= confEmulateOnly;
    else
        *step = stepReject;
    return NULL;
}

const char *directGlEntry(Parser &parser, const Token &token, Step *step)
{
    if (parser.wantPath) {
        parser.wantPath = false;
        return replaceText(&parser.head->glLibraries, token.text);
    }
    if (const char *word = parser.wantGlValue) {
        parser.wantGlValue = NULL;
        if (strcmp(word, "leftThreads") == 0) {
            int64_t count;
            if (!readInteger(token.text, 1, 1024, &count))
                return invalidValue(token.text, "glxVorn leftThreads");
            parser.head->glLeftThreads = uint32_t(count);
            return NULL;
        }
        // A limit of 0 would refuse every image; a time-out of 0 no wait.
        uint64_t value = 0;
        bool memory = strcmp(word, "memoryLimit") == 0;
        if (!(memory ? unitParseSize(token.text, &value) : timeParse(token.text, &value)) ||
            value == 0 || (!memory && value > UINT32_MAX))
            return invalidValue(token.text, msgFormat("glxVorn %s", word));
        (memory ? parser.head->glMemoryLimit : parser.head->glBeginTimeout) = value;
        return NULL;
    }
    if (textIs(token, "on") || textIs(token, "off"))
        parser.head->directGL = textIs(token, "on");
    else if (textIs(token, "libraryPath") || textIs(token, "searchPath"))
        parser.wantPath = true;
    else if (textIs(token, "memoryLimit"))
        parser.wantGlValue = "memoryLimit";
    else if (textIs(token, "beginTimeout"))
        parser.wantGlValue = "beginTimeout";
    else if (textIs(token, "leftThreads"))
        parser.wantGlValue = "leftThreads";
    else
        *step = stepReject;
    return NULL;
}

const NamedBits tagWords[] = {
    {"optimizedDraw", confTagOptimizedDraw},
    {"anyScreen", confTagAnyScreen},
    {"buggyRANDR", confTagBuggyRandr},
};

const char *tagsEntry(Parser &parser, const Token &token, Step *step)
{
    DisplaySpec *head = parser.head;
    if (isWord(token, wordNone))
        head->tags = 0;
    else if (!applySignedWord(token.text, tagWords, std::size(tagWords), &head->tags)) {
        *step = stepReject;
        return NULL;
    }
    head->given |= confHeadTags;
    return NULL;
}

const char *visualsEntry(Parser &parser, const Token &token, Step *step)
{
    MetaScreenSpec *meta = parser.meta;
    if (isWord(token, wordNone)) {
        free(meta->visuals);
        meta->visuals = NULL;
        meta->visualCount = 0;
        meta->given |= confMetaVisuals;
        *step = stepDone;
        return NULL;
    }
    if (token.keyword != NULL) {
        *step = stepReject;
        return NULL;
    }
    VisualSpec entry;
    const char *failure = confParseVisual(&entry, token.text);
    if (failure != NULL)
        return failure;
    if (!arrayAppend(&meta->visuals, &meta->visualCount, entry))
        return logOutOfMemory(__FILE__, __LINE__);
    meta->given |= confMetaVisuals;
    return NULL;
}

const char *defaultVisualEntry(Parser &parser, const Token &token, Step *)
{
    const char *failure = confParseVisual(&parser.meta->defaultVisual, token.text);
    if (failure == NULL)
        parser.meta->given |= confMetaDefaultVisual;
    return failure;
}

const char *directionEntry(Parser &parser, const Token &token, Step *)
{
    int kind;
    if (!confParseDirection(token.text, &kind))
        return invalidValue(token.text, "direction");
    parser.meta->change.placement = kind;
    parser.head->given |= confHeadPlaced;
    return NULL;
}

// "westOf" and friends: a meta-screen name, then up to two offsets. The row's
// arg is the placement kind, -1 for "relativeTo".
const char *placementEntry(Parser &parser, const Token &token, Step *step)
{
    MetaScreenSpec *meta = parser.meta;
    if (parser.taken > 0) {
        int32_t offset;
        if (!readOffset(token.text, &offset)) {
            *step = stepReject;
            return NULL;
        }
        *(parser.taken == 1 ? &meta->change.offsetX : &meta->change.offsetY) = offset;
        meta->given |= parser.taken == 1 ? confMetaOffsetX : confMetaOffsetY;
        if (parser.taken == 2)
            *step = stepDone;
        return NULL;
    }
    if (replaceText(&meta->referenceName, token.text) != NULL ||
        replaceText(&meta->placementFile, *parser.fileName) != NULL)
        return logOutOfMemory(__FILE__, __LINE__);
    if (parser.active->arg >= 0)
        meta->change.placement = parser.active->arg;
    meta->placementLine = parser.statementLine;
    meta->given |= confMetaPlaced;
    parser.head->given |= confHeadPlaced;
    return NULL;
}

const char *offsetEntry(Parser &parser, const Token &token, Step *)
{
    bool isX = parser.active->arg == 0;
    MetaScreenChange &change = parser.meta->change;
    int64_t value;
    if (!readInteger(token.text, INT32_MIN, INT32_MAX, &value))
        return invalidValue(token.text, parser.active->statement);
    *(isX ? &change.offsetX : &change.offsetY) = int32_t(value);
    parser.meta->given |= isX ? confMetaOffsetX : confMetaOffsetY;
    return NULL;
}

// ---- Keywords ----

constexpr Keyword statement(const char *word, RowKind kind, Handler *handler,
                            const char *name = NULL, char *ProxyConfig::*text = NULL,
                            int32_t ProxyConfig::*integer = NULL, int64_t minimum = INT32_MIN,
                            int64_t maximum = INT32_MAX)
{
    return Keyword{word, groupStatement, kind, wordOther, handler, name,
                   text, integer,        0,    minimum,   maximum};
}

constexpr Keyword entry(const char *word, RowKind kind, Handler *handler, int32_t arg = 0,
                        const char *name = NULL, int64_t minimum = INT32_MIN,
                        int64_t maximum = INT32_MAX)
{
    return Keyword{word, groupEntry, kind, wordOther, handler, name,
                   NULL, NULL,       arg,  minimum,   maximum};
}

constexpr Keyword word(const char *text, WordId id, Group group = groupWord)
{
    return Keyword{text, group, rowValue, id, NULL, NULL, NULL, NULL, 0, 0, 0};
}

const Keyword keywords[] = {
    statement("accessControl", rowValue, onOffStatement, "accessControl", NULL,
              &ProxyConfig::accessControl),
    statement("authorization", rowValue, fileStatement, NULL, &ProxyConfig::authorization),
    statement("bell", rowValue, onOffStatement, "bell", NULL, &ProxyConfig::bell),
    statement("connection", rowValue, connectionStatement, NULL, &ProxyConfig::displayName),
    statement("connectTimeout", rowValue, timeoutStatement),
    statement("extensions", rowList, extensionsStatement),
    statement("glxVendorString", rowValue, glxVendorStatement),
    statement("log", rowValue, textStatement, NULL, &ProxyConfig::logDestination),
    statement("logDestination", rowValue, textStatement, NULL, &ProxyConfig::logDestination),
    statement("logTypes", rowList, logTypesStatement),
    statement("nice", rowValue, integerStatement, "nice", NULL, &ProxyConfig::nice),
    statement("noReset", rowValue, noResetStatement),
    // The thread pool needs a worker.
    statement("numberOfThreads", rowValue, integerStatement, "numberOfThreads", NULL,
              &ProxyConfig::numberOfThreads, 1),
    statement("pixmapFormats", rowList, pixmapFormatsStatement),
    statement("screen", rowValue, screenStatement),
    statement("serverAuthorization", rowValue, fileStatement, NULL,
              &ProxyConfig::serverAuthorization),
    statement("serverCommand", rowCommand, serverCommandStatement),
    statement("serverNice", rowValue, integerStatement, "serverNice", NULL,
              &ProxyConfig::serverNice),
    statement("set", rowList, setStatement),
    statement("source", rowValue, sourceStatement),
    word("stop", wordStop, groupStatement),
    statement("vendorReleaseNumber", rowValue, vendorReleaseStatement),
    statement("vendorString", rowValue, vendorStringStatement),
    statement("workaround", rowList, workaroundsStatement),
    statement("workarounds", rowList, workaroundsStatement),
    statement("xdmcpAuthorizationCookie", rowValue, textStatement, NULL,
              &ProxyConfig::xdmcpAuthorizationCookie),
    statement("xdmcpDisplayClass", rowValue, textStatement, NULL, &ProxyConfig::xdmcpDisplayClass),
    statement("xdmcpDisplayID", rowValue, textStatement, NULL, &ProxyConfig::xdmcpDisplayID),
    statement("xdmcpHost", rowValue, textStatement, NULL, &ProxyConfig::xdmcpHost),
    statement("xdmcpMode", rowList, xdmcpModeStatement),
    statement("xdmcpPort", rowValue, integerStatement, "xdmcpPort", NULL, &ProxyConfig::xdmcpPort,
              1, UINT16_MAX),

    entry("borderWidth", rowValue, headIntegerEntry, confHeadBorderWidth, "screen borderWidth"),
    entry("defaultVisual", rowValue, defaultVisualEntry),
    entry("direction", rowValue, directionEntry),
    entry("directGL", rowList, directGlEntry),
    entry("directGLX", rowList, directGlEntry),
    entry("display", rowValue, displayEntry),
    entry("displayGeometry", rowValue, geometryEntry),
    entry("displayHeight", rowValue, headIntegerEntry, confHeadHeight, "convert physicalHeight", 0),
    entry("displayWidth", rowValue, headIntegerEntry, confHeadWidth, "convert physicalWidth"),
    entry("displayX", rowValue, headIntegerEntry, confHeadX, "convert physicalX"),
    entry("displayY", rowValue, headIntegerEntry, confHeadY, "convert physicalY"),
    entry("eastOf", rowList, placementEntry, confPlaceEast),
    entry("emulateDoubleBuffer", rowList, doubleBufferEntry),
    entry("emulateVisual", rowList, emulateVisualEntry),
    entry("emulateVisuals", rowList, emulateVisualEntry),
    entry("glxVorn", rowList, directGlEntry),
    entry("northEastOf", rowList, placementEntry, confPlaceNorthEast),
    entry("northOf", rowList, placementEntry, confPlaceNorth),
    entry("northWestOf", rowList, placementEntry, confPlaceNorthWest),
    entry("offsetX", rowValue, offsetEntry, 0, "screen offsetX"),
    entry("offsetY", rowValue, offsetEntry, 1, "screen offsetY"),
    entry("relativeTo", rowList, placementEntry, -1),
    entry("sameAs", rowList, placementEntry, confPlaceSame),
    entry("southEastOf", rowList, placementEntry, confPlaceSouthEast),
    entry("southOf", rowList, placementEntry, confPlaceSouth),
    entry("southWestOf", rowList, placementEntry, confPlaceSouthWest),
    entry("tags", rowList, tagsEntry),
    entry("visual", rowList, visualsEntry),
    entry("visuals", rowList, visualsEntry),
    entry("westOf", rowList, placementEntry, confPlaceWest),

    word("broadcast", wordBroadcast),
    word("indirect", wordIndirect),
    word("none", wordNone),
    word("off", wordOff),
    word("on", wordOn),
    word("once", wordOnce),
    word("query", wordQuery),

    word("control", wordOther, groupReserved),
    word("height", wordOther, groupReserved),
    word("lock", wordOther, groupReserved),
    word("mod1", wordOther, groupReserved),
    word("mod2", wordOther, groupReserved),
    word("mod3", wordOther, groupReserved),
    word("mod4", wordOther, groupReserved),
    word("mod5", wordOther, groupReserved),
    word("selectionSync", wordOther, groupReserved),
    word("shift", wordOther, groupReserved),
    word("width", wordOther, groupReserved),
};
static_assert(std::size(keywords) == 79);

const Keyword *findKeyword(const char *text)
{
    for (const Keyword &keyword : keywords)
        if (strcasecmp(keyword.word, text) == 0)
            return &keyword;
    return NULL;
}

// ---- The statement machine ----

const char *continueStatement(Parser &parser, const Token &token)
{
    Step step = parser.active->kind == rowValue ? stepDone : stepMore;
    const char *failure = parser.active->handler(parser, token, &step);
    if (step == stepReject) {
        parser.held = token;
        parser.hasHeld = true;
        parser.rejectedBy = parser.active;
    }
    if (step == stepMore && failure == NULL)
        parser.taken++;
    else
        parser.active = NULL;
    return failure;
}

// Inside an entry its keywords continue it; anything else ends it and starts
// a statement, and what is no statement keyword names a file.
const char *startStatement(Parser &parser, const Token &token)
{
    const Keyword *keyword = token.keyword;
    const Keyword *rejectedBy = parser.rejectedBy;
    parser.rejectedBy = NULL;
    bool entryKeyword = keyword != NULL && keyword->group == groupEntry;
    if (!(parser.inEntry && entryKeyword)) {
        parser.inEntry = false;
        if (keyword == NULL || keyword->group != groupStatement) {
            // A screen's word in front of any screen (or after another
            // statement ended the entry) is far likelier a slip than the
            // name of a file.
            if (entryKeyword && !fileOpens(token.text))
                return msgFormat("'%s' belongs to a screen: write it after a screen statement "
                                 "(screen NAME ... %s ...)",
                                 token.text, keyword->word);
            if (rejectedBy != NULL && !fileOpens(token.text))
                return invalidValue(token.text, rejectedBy->word);
            return readFile(parser, token.text);
        }
    }
    parser.active = keyword;
    parser.taken = 0;
    parser.statementLine = token.line;
    parser.wantPath = false;
    parser.wantGlValue = NULL;
    if (keyword->kind == rowCommand)
        parser.commandMode = true;
    return NULL;
}

// ---- Completion ----

const char *linkHeads(ProxyConfig *config)
{
    int index = 0;
    for (DisplaySpec *head = config->displays; head != NULL; head = head->next) {
        head->index = index++;
        if (head->metaScreenName == NULL && (head->metaScreenName = memStrdup(head->name)) == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
        MetaScreenSpec *meta = findMetaScreenSpec(config->metaScreens, head->metaScreenName);
        if (meta == NULL) {
            if ((meta = addMetaScreen(config, head->metaScreenName, confMetaByCompletion)) == NULL)
                return logOutOfMemory(__FILE__, __LINE__);
            meta->index = meta == config->metaScreens ? 0 : meta->previous->index + 1;
        }
        head->metaScreen = meta;
        head->metaScreenIndex = meta->index;
        head->given |= confHeadLinked;
    }
    return NULL;
}

// NULL, or the "Unknown meta screen" message with *failed naming the entry.
const char *resolvePlacements(ProxyConfig *config, MetaScreenSpec **failed)
{
    for (MetaScreenSpec *meta = config->metaScreens; meta != NULL; meta = meta->next) {
        MetaScreenChange &change = meta->change;
        if (change.placement == confPlaceNone) {
            meta->given |= confMetaPlaced | confMetaOffsetY | confMetaUnplaced;
            change.offsetX = change.offsetY = 0;
            continue;
        }
        MetaScreenSpec *reference = meta->previous; // the first one's is the last
        if (meta->referenceName != NULL &&
            (reference = findMetaScreenSpec(config->metaScreens, meta->referenceName)) == NULL) {
            *failed = meta;
            return msgFormat("Unknown meta screen '%s'", meta->referenceName);
        }
        meta->reference = reference;
        change.referenceIndex = reference->index;
        meta->given |= confMetaOffsetX;
    }
    return NULL;
}

const char *finishHeads(ProxyConfig *config)
{
    for (DisplaySpec *head = config->displays; head != NULL; head = head->next) {
        if (head->screen == -1) {
            head->given |= confHeadPlaced | 0x10 | 0x20;
            head->entryWord = 0;
            head->spareWords[0] = head->spareWords[1] = 0;
        }
        head->completedWord = 0;
        if (head->display == NULL && (head->display = memStrdup(head->name)) == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
        free(head->connectionName);
        head->connectionName = strDupN(head->display, strcspn(head->display, "."));
        if (head->connectionName == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
    }
    return NULL;
}

void dropCompletedRecord(ProxyConfig *config)
{
    confFreeMetaScreenSpecs(&config->metaScreens);
    confFreeDisplaySpecs(&config->displays);
    char **texts[] = {
        &config->displayName,
        &config->authorization,
        &config->serverAuthorization,
        &config->xdmcpHost,
        &config->xdmcpDisplayClass,
        &config->xdmcpDisplayID,
        &config->xdmcpAuthorizationCookie,
        &config->comment,
    };
    for (char **text : texts) {
        free(*text);
        *text = NULL;
    }
}

const char *completeRecord(ProxyConfig *config, int wantDefault, MetaScreenSpec **failed)
{
    if (config->displays == NULL && wantDefault) {
        DisplaySpec *head = confNewDisplaySpec(&config->displays);
        if (head == NULL || (head->name = memStrdup(":1.0")) == NULL)
            return logOutOfMemory(__FILE__, __LINE__);
        head->given |= confHeadLinked;
    }
    int index = 0;
    for (MetaScreenSpec *meta = config->metaScreens; meta != NULL; meta = meta->next)
        meta->index = index++;
    const char *failure = linkHeads(config);
    if (failure == NULL)
        failure = resolvePlacements(config, failed);
    if (failure == NULL)
        failure = finishHeads(config);
    return failure;
}

// ---- Value forms ----

// Splits an entry value into its sign and up to count fields.
bool splitFields(const char *text, std::string *fields, int count)
{
    bool enabled = text[0] != '-';
    if (text[0] == '+' || text[0] == '-')
        text++;
    for (int i = 0; i < count; i++) {
        size_t length = strcspn(text, ":");
        fields[i].assign(text, length);
        text += length;
        if (*text == ':')
            text++;
    }
    return enabled;
}

// An empty field is not given; another must be an unsigned decimal of 32 bits.
bool readField(const std::string &field, uint32_t *given, uint32_t *value)
{
    *given = 0;
    if (field.empty())
        return true;
    uint64_t number;
    if (!readMagnitude(field.c_str(), 10, &number) || number > UINT32_MAX)
        return false;
    *value = uint32_t(number);
    *given = 1;
    return true;
}

const struct {
    const char *word;
    uint32_t value;
} visualClasses[] = {
    {"StaticGray", 0},  {"StaticGrey", 0},  {"GrayScale", 1}, {"GreyScale", 1},
    {"StaticColor", 2}, {"PseudoColor", 3}, {"TrueColor", 4}, {"DirectColor", 5},
};

const char *const bufferingWords[] = {"singleBuffered", "doubleBuffered", "singleOnDoubleBuffered"};

bool readVisualClass(const std::string &field, VisualSpec *entry)
{
    if (field.empty())
        return true;
    for (const auto &row : visualClasses) {
        if (strcasecmp(field.c_str(), row.word) == 0) {
            entry->classGiven = 1;
            entry->visualClass = row.value;
            return true;
        }
    }
    return false;
}

const char *const directionWords[] = {"none",  "same",      "West",      "East",      "North",
                                      "South", "NorthWest", "NorthEast", "SouthWest", "SouthEast"};
const char *const placementWords[] = {"relativeTo",  "sameAs",     "westOf",      "eastOf",
                                      "northOf",     "southOf",    "northWestOf", "northEastOf",
                                      "southWestOf", "southEastOf"};

// The authority file libXau would consult ($XAUTHORITY, else
// $HOME/.Xauthority); a heap copy, NULL when there is none.
char *authorityFileName()
{
    const char *name = XauFileName();
    return name != NULL ? memStrdup(name) : NULL;
}

const char *kindName(const char *const *names, int kind)
{
    if (kind < 0 || kind > confPlaceSouthEast) {
        logProblem("UNE", __FILE__, __LINE__);
        return "";
    }
    return names[kind];
}

} // namespace

// ---- Public interface ----

const char *confKeywordAt(int index, bool *entry)
{
    for (const Keyword &keyword : keywords) {
        if (keyword.group != groupStatement && keyword.group != groupEntry)
            continue;
        if (index-- == 0) {
            *entry = keyword.group == groupEntry;
            return keyword.word;
        }
    }
    return NULL;
}

void confSetDefaults(ProxyConfig *config)
{
    *config = ProxyConfig{};
    config->logDestination = memStrdup(filesLogPath());
    config->numberOfThreads = procCpuCount();
    config->displayName = memStrdup(":0");
    config->connectTimeout = 20000;
    config->accessControl = 1;
    config->serverAuthorization = authorityFileName();
    config->glxVendorString = memStrdup(makerVendor);
    config->bell = 1;
    config->xdmcpHost = memStrdup("localhost");
    config->xdmcpPort = 177;
    for (const char *name : {"XKEYBOARD", "RANDR"}) {
        ExtensionSpec entry = {0, memStrdup(name)};
        if (entry.name == NULL || !arrayAppend(&config->extensions, &config->extensionCount, entry))
            free(entry.name);
    }
    record = config;
    commentEntry = NULL;
    gathered.clear();
}

const char *confParseText(const char *text, int depth, char **fileName, int *line)
{
    Parser parser{};
    parser.position = text;
    parser.lineStart = true;
    parser.depth = depth;
    parser.fileName = fileName;
    parser.line = line;
    for (;;) {
        Token token;
        const char *failure = nextToken(parser, &token);
        if (failure != NULL)
            return failure;
        if (token.end)
            return NULL; // a statement without its values is dropped
        failure = parser.active != NULL ? continueStatement(parser, token)
                                        : startStatement(parser, token);
        if (failure != NULL) {
            if (!parser.nestedFailure)
                *line = token.line;
            return failure;
        }
    }
}

const char *confComplete(int wantDefault, char **fileName, int *line)
{
    MetaScreenSpec *failed = NULL;
    const char *failure = completeRecord(record, wantDefault, &failed);
    if (failure == NULL)
        return NULL;
    if (failed != NULL) {
        char *placementFile = memStrdup(failed->placementFile ? failed->placementFile : "");
        if (placementFile != NULL) {
            free(*fileName);
            *fileName = placementFile;
        }
        *line = failed->placementLine;
    }
    dropCompletedRecord(record);
    commentEntry = NULL;
    gathered.clear();
    return failure;
}

const char *confParsePixmapFormat(PixmapFormatSpec *entry, const char *text)
{
    std::string fields[3];
    *entry = PixmapFormatSpec{};
    entry->enabled = splitFields(text, fields, 3);
    uint32_t *given[] = {&entry->depthGiven, &entry->bitsPerPixelGiven, &entry->scanlinePadGiven};
    uint32_t *values[] = {&entry->depth, &entry->bitsPerPixel, &entry->scanlinePad};
    for (int i = 0; i < 3; i++)
        if (!readField(fields[i], given[i], values[i]))
            return invalidValue(fields[i].c_str(), "pixmapFormat");
    return NULL;
}

const char *confParseVisual(VisualSpec *entry, const char *text)
{
    std::string fields[7];
    *entry = VisualSpec{};
    entry->enabled = splitFields(text, fields, 7);
    if (!readVisualClass(fields[0], entry))
        return invalidValue(fields[0].c_str(), "visual");
    uint32_t *given[] = {&entry->depthGiven, &entry->bitsPerRgbGiven, &entry->layerGiven,
                         &entry->transparentTypeGiven, &entry->transparentValueGiven};
    uint32_t *values[] = {&entry->depth, &entry->bitsPerRgb, &entry->layer, &entry->transparentType,
                          &entry->transparentValue};
    for (int i = 0; i < 5; i++)
        if (!readField(fields[i + 1], given[i], values[i]))
            return invalidValue(fields[i + 1].c_str(), "visual");
    for (uint32_t i = 0; i < std::size(bufferingWords); i++) {
        if (strcasecmp(fields[6].c_str(), bufferingWords[i]) == 0) {
            entry->bufferingGiven = 1;
            entry->buffering = i + 1;
        }
    }
    return NULL;
}

int confParseDirection(const char *text, int *kind)
{
    static const struct {
        const char *word;
        int kind;
    } words[] = {
        {"none", 0},      {"same", 1},      {"clone", 1}, {"West", 2},      {"left", 2},
        {"East", 3},      {"right", 3},     {"North", 4}, {"up", 4},        {"above", 4},
        {"South", 5},     {"down", 5},      {"below", 5}, {"NorthWest", 6}, {"NorthEast", 7},
        {"SouthWest", 8}, {"SouthEast", 9},
    };
    for (const auto &row : words) {
        if (strcasecmp(text, row.word) == 0) {
            *kind = row.kind;
            return 1;
        }
    }
    return 0;
}

DisplaySpec *confNewDisplaySpec(DisplaySpec **list)
{
    DisplaySpec *described = (DisplaySpec *)memCalloc(1, sizeof(DisplaySpec));
    if (described == NULL)
        return NULL;
    if ((described->glLibraries = memStrdup(defaultGlLibraries)) == NULL) {
        free(described);
        return NULL;
    }
    described->screen = -1;
    described->borderWidth = -1;
    described->tags = confTagDefault;
    described->spareBytes[0] = described->spareBytes[1] = 1;
    described->spareReals[0] = described->spareReals[1] = 1.0;
    described->spareTimeouts[0] = described->spareTimeouts[1] = 20000;
    listAppend(list, described);
    return described;
}

MetaScreenSpec *confNewMetaScreenSpec(MetaScreenSpec **list)
{
    MetaScreenSpec *described = (MetaScreenSpec *)memCalloc(1, sizeof(MetaScreenSpec));
    if (described == NULL)
        return NULL;
    described->change.flags = 0x10FF;
    described->change.referenceIndex = -1;
    described->change.lastWord = 1;
    listAppend(list, described);
    return described;
}

DisplaySpec *confCopyDisplaySpec(const DisplaySpec *described)
{
    DisplaySpec *copy = (DisplaySpec *)memAlloc(sizeof(DisplaySpec));
    if (copy == NULL)
        return NULL;
    *copy = *described;
    copy->next = copy->previous = NULL;
    copy->head = NULL;
    // Own copies throughout: freeing either list must not free the other's
    // texts. Each text is cleared before it is copied, so that a failure
    // leaves nothing of the original for the cleanup to free.
    char **texts[] = {&copy->display, &copy->connectionName, &copy->metaScreenName,
                      &copy->name,    &copy->glLibraries,    &copy->comment};
    for (char **text : texts)
        *text = NULL;
    const char *sources[] = {described->display,        described->connectionName,
                             described->metaScreenName, described->name,
                             described->glLibraries,    described->comment};
    for (size_t i = 0; i < std::size(texts); i++) {
        if (sources[i] != NULL && (*texts[i] = memStrdup(sources[i])) == NULL) {
            confFreeDisplaySpecs(&copy);
            return NULL;
        }
    }
    return copy;
}

void confAppendDisplaySpec(DisplaySpec **list, DisplaySpec *described)
{
    listAppend(list, described);
}

const char *confDirectionName(int kind)
{
    return kindName(directionWords, kind);
}

const char *confPlacementName(int kind)
{
    return kindName(placementWords, kind);
}

const char *confWorkaroundNames(uint32_t mask)
{
    char *buffer = msgRingAlloc(512);
    strcpy(buffer, " none");
    char *end = buffer;
    for (const Workaround &row : workaroundTable)
        if ((mask & row.bit) && row.listed != NULL)
            end = strAppendFormat(end, buffer + 512, " %s", row.listed);
    return buffer + 1;
}

void confFreeMetaScreenSpecs(MetaScreenSpec **list)
{
    for (MetaScreenSpec *described = *list, *next; described != NULL; described = next) {
        next = described->next;
        free(described->referenceName);
        free(described->visuals);
        free(described->change.name);
        free(described->placementFile);
        free(described);
    }
    *list = NULL;
}

void confFreeDisplaySpecs(DisplaySpec **list)
{
    for (DisplaySpec *described = *list, *next; described != NULL; described = next) {
        next = described->next;
        if (commentEntry == described)
            commentEntry = NULL;
        gathered.erase(&described->comment);
        char *texts[] = {described->display, described->connectionName, described->metaScreenName,
                         described->name,    described->glLibraries,    described->comment};
        for (char *text : texts)
            free(text);
        free(described);
    }
    *list = NULL;
}

void confFreeConfig(ProxyConfig *config)
{
    confFreeMetaScreenSpecs(&config->metaScreens);
    confFreeDisplaySpecs(&config->displays);
    for (int i = 0; i < config->extensionCount; i++)
        free(config->extensions[i].name);
    free(config->extensions);
    free(config->pixmapFormats);
    strArgvFree(config->serverCommand.count, config->serverCommand.strings);
    char *texts[] = {
        config->logDestination, config->displayName,
        config->authorization,  config->serverAuthorization,
        config->vendorString,   config->glxVendorString,
        config->xdmcpHost,      config->xdmcpDisplayClass,
        config->xdmcpDisplayID, config->xdmcpAuthorizationCookie,
        config->comment,
    };
    for (char *text : texts)
        free(text);
    *config = ProxyConfig{};
    gathered.clear();
}

void confFreeText(char *text)
{
    free(text);
}
