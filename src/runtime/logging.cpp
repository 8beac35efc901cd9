// runtime/logging.cpp - log channels, destinations and entry expansion.
//
// An XHTML log is kept a complete document after every entry: each entry is
// written over the fixed-size trailer and the trailer is written again behind
// it. That only works while the last bytes of the file are our trailer, so a
// file whose end is anything else gets a fresh document appended instead of
// being written into.
#include "runtime/logging.h"

#include "runtime/memory.h"
#include "runtime/system.h"
#include "runtime/timeval.h"
#include "runtime/units.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

LogChannel logChannels[logChannelSlots];

LogChannel *logIntroChannel;
LogChannel *logTimeChannel;
LogChannel *logFatalChannel;
LogChannel *logErrorChannel;
LogChannel *logWarningChannel;
LogChannel *logProblemChannel;
LogChannel *logXerrorChannel;
LogChannel *logNoteChannel;
LogChannel *logInfoChannel;
LogChannel *logVerboseChannel;
LogChannel *logXclientChannel;
LogChannel *logXhintChannel;
LogChannel *logStepChannel;
LogChannel *logTraceChannel;
LogChannel *logHintChannel;
LogChannel *logApiChannel;
LogChannel *logAssertChannel;
LogChannel *logBreakpointChannel;

LogWriteHook *logWriteHook = logWriteEntry;

namespace {

enum class Sink { none, syslog, stream };

struct LogState {
    struct timeval start;
    unsigned pid;
    const char *version = "";
    char revision[88] = "_GITREV_";
    char programPath[4096];
    char commandLine[8192];
    char destinationName[4096];
    Sink sink = Sink::none;
    FILE *stream;
    bool toFile;
    bool fileRefused; // the named file could not be opened: entries go to stderr
    int refusedErrno; // why, for the warning
    bool xhtml;
    time_t nextDailyHeader = -1; // -1: none due
    time_t previousSecond = -1;  // of the last time column printed
    // The process's own standard error, kept while a log file stands in for
    // it, so that leaving the file gives the original stream back.
    int savedStderr = -1;
};

LogState state;

constexpr size_t entrySize = 16476;
constexpr size_t formatSize = 16384;
constexpr size_t libraryListSize = 2048;

const char xhtmlTrailerTail[] =
    "</dl></td></tr></table></td><td style=\"background-color:#707070\">&nbsp;</td></tr>"
    "<tr><td>&nbsp;</td><td style=\"background-color:#707070\">&nbsp;</td>"
    "<td style=\"background-color:#707070\">&nbsp;</td></tr></table></body></html>\n";

static_assert(4 * 77 + sizeof xhtmlTrailerTail - 1 == logXhtmlTrailerSize);

const char xhtmlStyleSheet[] =
    "body { background-color:#ffffff; color:#000000; "
    "font-family:Verdana,Arial,Helvetica,sans-serif; font-size:10pt; "
    "margin-left:5px; margin-top:5px; margin-right:5px }\n"
    "dl { font-size:10pt; }\n"
    "dt { clear:both; float:left; }\n"
    "dd { padding-left:2em; }\n"
    "*.program-name { font-variant:small-caps; font-weight:bold }\n"
    "*.program-version:before { content:\" - v\" }\n"
    "*.program-revision, *.cmdLine, *.libPath, *.pid, *.src { display:none }\n"
    "*.os:before { content:\" - \" }\n"
    "*.fatal,*.error,*.assert,*.breakpoint { color:red; font-weight:bold }\n"
    "*.warning,*.problem,*.Xerror { color:#bd5759 }\n"
    "dd.fatal:before { content:\" FATAL: \" }\n"
    "dd.error:before { content:\" ERROR: \" }\n"
    "dd.warning:before { content:\" WARNING: \" }\n"
    "dd.assert:before { content:\" ASSERTION FAILED: \" }\n"
    "dd.breakpoint:before { content:\" BREAKPOINT REACHED: \" }\n"
    "*.details { color:#6f6f6f; font-weight:normal }\n";

struct ChannelRow {
    LogChannel **global;
    const char *name;
    const char *pluralName;
    LogChannel **parent;
    int syslogLevel;
    const char *textTemplate;
    bool on;
};

// Table order is also the order of the status line.
const ChannelRow standardChannels[] = {
    {&logIntroChannel, "intro", "intros", NULL, LOG_ERR, "INTRO\n", true},
    {&logTimeChannel, "time", "times", NULL, LOG_ERR, "TIME\n", true},
    {&logFatalChannel, "fatal", "fatals", NULL, LOG_ERR, "%EXITED: * (&)\n", true},
    {&logErrorChannel, "error", "errors", &logFatalChannel, LOG_ERR, "%ERROR @: *\n", true},
    {&logWarningChannel, "warning", "warnings", &logErrorChannel, LOG_WARNING, "%WARNING: *\n",
     true},
    {&logProblemChannel, "problem", "problems", &logErrorChannel, LOG_WARNING,
     "%POTENTIAL PROBLEM: * (@)\n", true},
    {&logXerrorChannel, "Xerror", "Xerrors", &logErrorChannel, LOG_NOTICE, "%*\n", true},
    {&logNoteChannel, "note", "notes", &logWarningChannel, LOG_NOTICE, "%*\n", true},
    {&logInfoChannel, "info", "infos", &logNoteChannel, LOG_INFO, "*\n", true},
    {&logVerboseChannel, "verbose", "verboses", &logInfoChannel, LOG_INFO, "", false},
    {&logXclientChannel, "Xclient", "Xclients", &logInfoChannel, LOG_INFO, "%*\n", false},
    {&logXhintChannel, "Xhint", "Xhints", &logInfoChannel, LOG_INFO, "%*\n", false},
    {&logStepChannel, "step", "steps", &logInfoChannel, LOG_INFO, "%*\n", false},
    {&logTraceChannel, "trace", "traces", &logInfoChannel, LOG_DEBUG, "%*\n", true},
    {&logHintChannel, "hint", "hints", &logInfoChannel, LOG_DEBUG, "%* at @\n", true},
    {&logApiChannel, "API", "APIs", &logInfoChannel, LOG_DEBUG, "%*\n", true},
    {&logAssertChannel, "assert", "asserts", &logInfoChannel, LOG_DEBUG, "%ASSERTION FAILED *\n",
     true},
    {&logBreakpointChannel, "breakpoint", "breakpoints", &logInfoChannel, LOG_DEBUG,
     "%BREAKPOINT *\n", true},
};

// ---- Bounded text building ----

// data always holds a terminated text of fewer than size bytes.
struct TextWriter {
    char *data;
    size_t size;
    size_t length;
};

TextWriter writerOn(char *data, size_t size)
{
    data[0] = '\0';
    return TextWriter{data, size, 0};
}

// Appends all n bytes or nothing, so that no entity or tag is ever cut.
bool put(TextWriter &w, const char *text, size_t n, size_t limit)
{
    if (w.length + n > limit)
        return false;
    memcpy(w.data + w.length, text, n);
    w.length += n;
    w.data[w.length] = '\0';
    return true;
}

size_t room(const TextWriter &w)
{
    return w.size - 1;
}

void putString(TextWriter &w, const char *text)
{
    size_t n = strlen(text);
    size_t left = room(w) - w.length;
    put(w, text, n < left ? n : left, room(w));
}

void putFormat(TextWriter &w, const char *format, ...) __attribute__((format(printf, 2, 3)));
void putFormat(TextWriter &w, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(w.data + w.length, w.size - w.length, format, args);
    va_end(args);
    if (n > 0)
        w.length = strlen(w.data);
}

// The entity for a character that markup would misread, else NULL.
const char *xmlEntity(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return NULL;
    }
}

// Texts that are not the message (names, paths, the status line) in XHTML.
void putEscaped(TextWriter &w, const char *text, bool xhtml)
{
    if (!xhtml) {
        putString(w, text);
        return;
    }
    for (; *text; text++) {
        const char *entity = xmlEntity(*text);
        if (!put(w, entity ? entity : text, entity ? strlen(entity) : 1, room(w)))
            return;
    }
}

std::string xmlEscaped(const char *text)
{
    std::string out;
    for (; *text; text++) {
        const char *entity = xmlEntity(*text);
        if (entity)
            out += entity;
        else
            out += *text;
    }
    return out;
}

// Length of the well-formed UTF-8 character at s that XML accepts; 0 for a
// control character, a stray byte or a code point XML forbids.
size_t xmlCharLength(const unsigned char *s)
{
    unsigned char c = s[0];
    if (c < 0x80)
        return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    size_t n = c >= 0xc2 && c <= 0xdf   ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
    for (size_t i = 1; i < n; i++)
        if ((s[i] & 0xc0) != 0x80)
            return 0;
    if ((c == 0xe0 && s[1] < 0xa0) || (c == 0xed && s[1] >= 0xa0) || (c == 0xf0 && s[1] < 0x90) ||
        (c == 0xf4 && s[1] >= 0x90))
        return 0; // overlong, surrogate or beyond U+10FFFF
    if (c == 0xef && s[1] == 0xbf && (s[2] == 0xbe || s[2] == 0xbf))
        return 0; // U+FFFE, U+FFFF
    return n;
}

const char detailsOpen[] = "<span class=\"details\">(";
const char detailsClose[] = ")</span>";
const size_t spanCloseLength = sizeof "</span>" - 1;
// Readers refuse very deep documents, so deeper parentheses stay plain text.
const size_t maxDetailsDepth = 16;

struct DetailsNesting {
    size_t spans; // open detail spans
    size_t plain; // open parentheses beyond maxDetailsDepth
};

// The markup for one character of the message; n receives its length and
// nesting the state after it.
const char *xhtmlPiece(const unsigned char *s, size_t charLength, DetailsNesting &nesting,
                       size_t &n)
{
    n = 1;
    if (charLength == 0)
        return "?";
    if (const char *entity = *s == '"' ? NULL : xmlEntity(*s)) {
        n = strlen(entity);
        return entity;
    }
    if (*s == '(' && nesting.spans < maxDetailsDepth && nesting.plain == 0) {
        nesting.spans++, n = sizeof detailsOpen - 1;
        return detailsOpen;
    }
    if (*s == '(') {
        nesting.plain++;
    } else if (*s == ')' && nesting.plain > 0) {
        nesting.plain--;
    } else if (*s == ')' && nesting.spans > 0) {
        nesting.spans--, n = sizeof detailsClose - 1;
        return detailsClose;
    }
    n = charLength;
    return (const char *)s;
}

// The message of an XHTML entry, within limit: parenthesised parts become
// detail spans. Spans are kept balanced whatever the message holds (a lone
// parenthesis stays plain text, a cut message closes its open spans), and
// bytes XML cannot carry become "?", so the document stays well-formed.
void putXhtmlMessage(TextWriter &w, const char *message, size_t length, size_t limit)
{
    const unsigned char *s = (const unsigned char *)message, *end = s + length;
    DetailsNesting nesting{0, 0};
    while (s < end) {
        size_t charLength = xmlCharLength(s), n;
        DetailsNesting after = nesting;
        const char *piece = xhtmlPiece(s, charLength, after, n);
        if (!put(w, piece, n, limit - after.spans * spanCloseLength))
            break;
        nesting = after;
        s += charLength ? charLength : 1;
    }
    while (nesting.spans-- > 0)
        put(w, "</span>", spanCloseLength, limit);
}

// A message may end in the newline of a text that also goes to a client
// (a refusal reason): the entry ends its line itself.
void putMessage(TextWriter &w, const char *message, size_t limit)
{
    size_t n = strlen(message);
    if (n > 0 && message[n - 1] == '\n')
        n--;
    if (state.xhtml) {
        putXhtmlMessage(w, message, n, limit);
        return;
    }
    size_t left = limit > w.length ? limit - w.length : 0;
    put(w, message, n < left ? n : left, limit);
}

// ---- Entry expansion ----

struct Entry {
    const char *sourceFile;
    int line;
    const char *message;
    time_t now;
};

bool channelOn(const LogChannel *channel)
{
    return channel && channel->activeTemplate;
}

void putTimeColumn(TextWriter &w, time_t now)
{
    if (!channelOn(logTimeChannel))
        return;
    if (now != state.previousSecond) {
        putString(w, timeFormatLocal(now, "%H:%M:%S "));
        state.previousSecond = now;
    } else if (!state.xhtml) {
        putString(w, "         ");
    }
}

// "Proxy/xmain.c" at line 120 gives "xmain120".
void putSourceTag(TextWriter &w, const char *sourceFile, int line)
{
    const char *base = sourceFile ? sourceFile : "";
    if (const char *slash = strrchr(base, '/'))
        base = slash + 1;
    size_t stem = strcspn(base, ".");
    char tag[256];
    snprintf(tag, sizeof tag, "%.*s%u", (int)(stem < 200 ? stem : 200), base, (unsigned)line);
    putEscaped(w, tag, state.xhtml);
}

void putStatusLine(TextWriter &w)
{
    char status[logStatusLineSize];
    putEscaped(w, logStatusLine(status), state.xhtml);
}

void expandRange(TextWriter &w, const char *from, const char *to, const Entry &e)
{
    for (const char *p = from; p < to; p++) {
        switch (*p) {
        case '*': putMessage(w, e.message, room(w)); break;
        case '%': putTimeColumn(w, e.now); break;
        case '$': putFormat(w, "%u", state.pid); break;
        case '&': putStatusLine(w); break;
        case '@': putSourceTag(w, e.sourceFile, e.line); break;
        case '|': putString(w, "main thread"); break;
        case '~':
            if (state.sink != Sink::syslog) {
                putEscaped(w, logProgramName(), state.xhtml);
                putString(w, " ");
            }
            break;
        default: put(w, p, 1, room(w)); break;
        }
    }
}

// Everything around the message is expanded first, so that a long message is
// what gets cut and the closing markup behind it always fits.
void expandEntry(TextWriter &line, const char *templateText, const Entry &e)
{
    const char *end = templateText + strlen(templateText);
    const char *star = strchr(templateText, '*');
    if (!star) {
        expandRange(line, templateText, end, e);
        return;
    }
    char tailBuffer[8192];
    TextWriter tail = writerOn(tailBuffer, sizeof tailBuffer);
    expandRange(line, templateText, star, e);
    expandRange(tail, star + 1, end, e);
    putMessage(line, e.message, room(line) - tail.length);
    put(line, tail.data, tail.length, room(line));
}

// ---- Writing ----

void writeText(const std::string &text, FILE *stream)
{
    fileWriteStream(text.data(), text.size(), stream); // write errors are not reported
}

// Four lines of blanks lead the trailer, so that its size stays fixed.
const std::string &xhtmlTrailer()
{
    static const std::string blankLine = std::string(76, ' ') + "\n";
    static const std::string trailer =
        blankLine + blankLine + blankLine + blankLine + xhtmlTrailerTail;
    return trailer;
}

std::string xhtmlDocumentHead(time_t now)
{
    std::string program = xmlEscaped(logProgramName()), host = xmlEscaped(hostName());
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
                    "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
                    "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\">\n<head>\n";
    s += "<title>Log file of " + program + " at " + host + "</title>\n";
    s += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n"
         "<meta http-equiv=\"refresh\" content=\"60\" />\n";
    s += std::string("<meta name=\"DC.date\" content=\"") +
         timeFormatLocal(now, "%Y-%m-%dT%H:%M:%S") + "\" />\n";
    s += "<meta name=\"DC.type\" content=\"Logfile\" />\n"
         "<meta name=\"DC.format\" content=\"text/html\" />\n"
         "<meta name=\"DC.language\" content=\"en\" />\n";
    s += "<meta name=\"DC.creator\" content=\"" + program + "\" />\n";
    s += std::string("<style type=\"text/css\">\n") + xhtmlStyleSheet +
         "</style>\n</head>\n<body>\n";
    s += "<table width=\"100%\" border=\"0\" cellspacing=\"0\">\n"
         "<tr><td width=\"2%\"></td><td width=\"96%\" style=\"background-color:#003366; "
         "color:#ffffff; text-align:center; font-size:1.5em\">Log file of "
         "<span class=\"program-name\">" +
         program + "</span> at " + host +
         "</td><td width=\"2%\"></td></tr>\n"
         "<tr><td colspan=\"2\" style=\"background-color:#003366\">"
         "<table width=\"100%\" border=\"0\" cellspacing=\"1\" cellpadding=\"12\">"
         "<tr><td style=\"background-color:#ffffff\"><dl>\n";
    return s;
}

std::string dailyHeader(time_t now)
{
    if (state.xhtml) {
        const char *libraryPath = getenv("LD_LIBRARY_PATH");
        return std::string("\n</dl><h4><span class=\"date\">") + timeFormatLocal(now, "%Y-%m-%d") +
               "</span><span class=\"program-version\">" + xmlEscaped(state.version) +
               "</span><span class=\"program-revision\">" + xmlEscaped(state.revision) +
               "</span><span class=\"os\">" + xmlEscaped(hostPlatform()) + " " +
               xmlEscaped(hostKernelRelease()) + "</span><span class=\"cmdLine\">" +
               xmlEscaped(state.commandLine) + "</span><span class=\"libPath\">" +
               xmlEscaped(libraryPath ? libraryPath : "") + "</span></h4><dl>\n";
    }
    struct sysinfo info;
    long systemUptime = sysinfo(&info) == 0 ? info.uptime : 0;
    char text[1024];
    int length = snprintf(text, sizeof text, "\n%s %s %s at %s (pid %u, %s %s, %s up, %s)\n",
                          timeFormatLocal(now, "%y-%m-%d"), logProgramName(), state.version,
                          hostName(), state.pid, hostPlatform(), hostKernelRelease(),
                          timeDurationText((int32_t)systemUptime), state.revision);
    // A header cut short (an absurdly long host name) still ends its line.
    if (length >= (int)sizeof text)
        text[sizeof text - 2] = '\n';
    return text;
}

void writeDailyHeaderIfDue(time_t now)
{
    if (state.nextDailyHeader == -1 || now < state.nextDailyHeader)
        return;
    if (channelOn(logIntroChannel))
        writeText(dailyHeader(now), state.stream);
    state.nextDailyHeader = timeDayEnd(now + 100);
}

// Entries go over the trailer; a file cut shorter than the trailer is
// written at its end rather than at a position before its start.
void seekToWritePosition(FILE *stream)
{
    if (!state.xhtml || fseek(stream, -logXhtmlTrailerSize, SEEK_END) != 0)
        fseek(stream, 0, SEEK_END);
}

void writeToStream(const char *line, size_t length, time_t now)
{
    FILE *stream = state.stream;
    bool locked = state.toFile && fileLockStream(stream);
    if (state.toFile)
        seekToWritePosition(stream);
    writeDailyHeaderIfDue(now);
    fileWriteStream(line, length, stream);
    if (state.xhtml)
        writeText(xhtmlTrailer(), stream);
    fflush(stream);
    if (locked)
        fileUnlockStream(stream);
}

// ---- Destinations ----

bool isXhtmlName(const char *name)
{
    const char *dot = strrchr(name, '.');
    return dot &&
           (!strcasecmp(dot, ".htm") || !strcasecmp(dot, ".html") || !strcasecmp(dot, ".xhtml"));
}

void closeDestination()
{
    if (state.sink == Sink::syslog)
        closelog();
    if (state.toFile) {
        // Not fclose: standard error itself is the file's stream, and the
        // process keeps writing to standard error after the log moves away.
        fflush(stderr);
        if (state.savedStderr >= 0)
            dup2(state.savedStderr, fileno(stderr));
        clearerr(stderr);
        setvbuf(stderr, NULL, _IONBF, 0); // the reopen made it fully buffered
    }
    state.toFile = false;
    state.xhtml = false;
    state.sink = Sink::none;
    state.stream = NULL;
}

bool endsInTrailer(FILE *stream)
{
    const std::string &expected = xhtmlTrailer();
    std::string found(expected.size(), '\0');
    return fseek(stream, -logXhtmlTrailerSize, SEEK_END) == 0 &&
           fread(found.data(), 1, found.size(), stream) == found.size() && found == expected;
}

// A new XHTML document, trailer included, at the end of the file. Under the
// file lock, since another process may be writing entries meanwhile.
void startXhtmlDocument(FILE *stream, bool onlyUnlessOurs)
{
    bool locked = fileLockStream(stream);
    if (!onlyUnlessOurs || !endsInTrailer(stream)) {
        fseek(stream, 0, SEEK_END);
        writeText(xhtmlDocumentHead(time(NULL)) + xhtmlTrailer(), stream);
    }
    fflush(stream);
    if (locked)
        fileUnlockStream(stream);
}

FILE *openLogFile(const char *name)
{
    if (state.savedStderr < 0) {
        fflush(stderr);
        state.savedStderr = fcntl(fileno(stderr), F_DUPFD_CLOEXEC, 3);
    }
    struct stat info;
    // A new log is for its owner to write: others writing into it could
    // forge entries, or markup into the page a browser shows. Reading it
    // is left to the umask.
    int created = -1;
    if (stat(name, &info) != 0) {
        created = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (created < 0 && errno != EEXIST)
            return NULL;
    }
    if (created < 0) {
        FILE *stream = fileReopenStream(stderr, name, "r+");
        if (stream && state.xhtml)
            startXhtmlDocument(stream, true);
        else if (stream)
            fseek(stream, 0, SEEK_END);
        return stream;
    }
    close(created);
    FILE *stream = fileReopenStream(stderr, name, "w");
    if (!stream)
        return NULL;
    if (state.xhtml)
        startXhtmlDocument(stream, false);
    return stream;
}

void useFile(const char *name)
{
    state.xhtml = isXhtmlName(name);
    state.sink = Sink::stream;
    state.stream = openLogFile(name);
    state.refusedErrno = errno;
    state.toFile = state.stream != NULL;
    state.fileRefused = !state.toFile;
    if (!state.stream) {
        state.xhtml = false;
        state.stream = stderr;
    }
    state.nextDailyHeader = 0;
}

void openDestination(const char *name)
{
    state.fileRefused = false;
    if (!strcmp(name, "none") || !strcmp(name, "null")) {
        state.nextDailyHeader = -1;
    } else if (!strcmp(name, "stderr") || !strcmp(name, "stdout")) {
        state.sink = Sink::stream;
        state.stream = name[3] == 'e' ? stderr : stdout;
        state.nextDailyHeader = 0;
    } else if (!strcmp(name, "syslog")) {
        openlog(logProgramName(), 0, LOG_USER);
        state.sink = Sink::syslog;
        if (logTimeChannel)
            logTimeChannel->activeTemplate = NULL; // syslog stamps its own time
        state.nextDailyHeader = -1;
    } else {
        useFile(name);
    }
}

bool isInfoArgument(const char *argument)
{
    return !strcasecmp(argument, "-info") || !strcasecmp(argument, "--info") ||
           !strcasecmp(argument, "-version") || !strcasecmp(argument, "--version");
}

void createStandardChannels()
{
    memset(logChannels, 0, sizeof logChannels);
    for (const ChannelRow &row : standardChannels) {
        LogChannel *parent = row.parent ? *row.parent : NULL;
        *row.global =
            logAddChannel(row.name, row.pluralName, parent, row.syslogLevel, row.textTemplate);
        if (row.on)
            logEnable(*row.global);
    }
}

int appendLibrary(struct dl_phdr_info *info, size_t, void *data)
{
    TextWriter &w = *(TextWriter *)data;
    const char *name = info->dlpi_name;
    if (!name || !*name)
        return 0;
    // Room is kept for the ", ..." that marks a cut list.
    size_t limit = room(w) - strlen(", ...");
    if (w.length + 2 + strlen(name) <= limit) {
        put(w, ", ", 2, limit);
        put(w, name, strlen(name), limit);
        return 0;
    }
    put(w, ", ...", strlen(", ..."), room(w));
    return 1;
}

} // namespace

// ---- Set-up ----

int logInit(int argc, char **argv, const char *version, const char *revision)
{
    closeDestination();
    state.destinationName[0] = '\0';
    state.previousSecond = -1;
    state.nextDailyHeader = -1;
    gettimeofday(&state.start, NULL);
    state.pid = (unsigned)getpid();
    state.version = version ? version : "";
    if (revision)
        strCopyBounded(state.revision, revision, sizeof state.revision);
    strCopyBounded(state.programPath, argc > 0 && argv[0] ? argv[0] : "", sizeof state.programPath);
    state.commandLine[0] = '\0';
    for (int i = 0; i < argc; i++) {
        strAppendBounded(state.commandLine, argv[i], sizeof state.commandLine);
        strAppendBounded(state.commandLine, " ", sizeof state.commandLine);
    }
    createStandardChannels();
    bool info = argc == 2 && isInfoArgument(argv[1]);
    logSetDestination(info ? "stdout" : "stderr");
    return info ? 1 : 0;
}

LogChannel *logAddChannel(const char *name, const char *pluralName, LogChannel *parent,
                          int syslogLevel, const char *textTemplate)
{
    for (LogChannel &channel : logChannels) {
        if (channel.name)
            continue;
        channel = LogChannel{};
        channel.name = name;
        channel.pluralName = pluralName;
        channel.parent = parent;
        channel.syslogLevel = syslogLevel;
        channel.textTemplate = textTemplate;
        return &channel;
    }
    return NULL;
}

void logEnable(LogChannel *channel)
{
    if (!state.xhtml) {
        channel->activeTemplate = channel->textTemplate;
        return;
    }
    const char *message = channel == logFatalChannel ? "* (&)" : "*";
    snprintf(channel->xhtmlTemplate, sizeof channel->xhtmlTemplate,
             "<dt class=\"%s\">%%</dt><dd class=\"%s\"><span class=\"pid\">%u</span>"
             "<span class=\"src\">@</span>%s</dd>\n",
             channel->name, channel->name, state.pid, message);
    channel->activeTemplate = channel->xhtmlTemplate;
}

LogChannel *logLookupChannel(const char *pluralName)
{
    for (LogChannel &channel : logChannels) {
        if (!channel.name)
            break;
        if (!strcasecmp(channel.pluralName, pluralName))
            return &channel;
    }
    return NULL;
}

void logDisableAll()
{
    for (LogChannel &channel : logChannels)
        channel.activeTemplate = NULL;
}

LogChannel *logSaveChannels()
{
    return (LogChannel *)memDup(logChannels, sizeof logChannels);
}

void logRestoreChannels(LogChannel *copy)
{
    if (!copy)
        return;
    memcpy(logChannels, copy, sizeof logChannels);
    free(copy);
}

// ---- Entries ----

char *logFormat(const char *format, ...)
{
    char *text = (char *)memScratchAlloc(formatSize);
    if (!text)
        return NULL;
    va_list args;
    va_start(args, format);
    vsnprintf(text, formatSize, format, args);
    va_end(args);
    return text;
}

// The channels are only read here: a thread that holds its entries never
// switches one.
static thread_local LogHoldHook *heldBy = nullptr;

void logHoldOnThisThread(LogHoldHook *hook)
{
    heldBy = hook;
}

void logEmit(LogChannel *channel, const char *sourceFile, int line, char *message)
{
    if (heldBy) {
        if (message && channelOn(channel))
            heldBy(channel, sourceFile, line, message);
        if (message)
            memScratchFree(message);
        return;
    }
    if (message && channelOn(channel)) {
        logWriteHook(channel, sourceFile, line, message);
        channel->count++;
    }
    if (message)
        memScratchFree(message);
}

void logStep(const char *format, ...)
{
    if (!channelOn(logStepChannel))
        return;
    char text[formatSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (heldBy) {
        heldBy(logStepChannel, __FILE__, __LINE__, text);
        return;
    }
    logWriteHook(logStepChannel, "logging.c", 715, text);
    logStepChannel->count++;
}

void logProblem(const char *message, const char *sourceFile, int line)
{
    if (!message || !channelOn(logProblemChannel))
        return;
    if (heldBy) {
        heldBy(logProblemChannel, sourceFile, line, message);
        return;
    }
    logWriteHook(logProblemChannel, sourceFile, line, message);
    logProblemChannel->count++;
}

const char *logOutOfMemory(const char *sourceFile, int line)
{
    const char *text = msgOutOfMemory(sourceFile, line);
    logProblem(text, sourceFile, line);
    return text;
}

void logFatal(const char *sourceFile, int line, char *text)
{
    // A file destination is standard error reopened, so of all destinations
    // only syslog leaves the terminal without word of the exit.
    if (text && state.sink == Sink::syslog) {
        char status[logStatusLineSize];
        printf("%s exited: %s (%s)\n", logProgramName(), text, logStatusLine(status));
        fflush(stdout);
    }
    logEmit(logFatalChannel, sourceFile, line, text);
}

void logToStderrToo(const char *text)
{
    if (!text || (state.sink == Sink::stream && state.stream == stderr && !state.toFile))
        return;
    // A file destination stands in for standard error: the original is the saved one.
    int fd = state.toFile && state.savedStderr >= 0 ? state.savedStderr : STDERR_FILENO;
    std::string line = std::string(logProgramName()) + ": " + text + "\n";
    for (size_t done = 0; done < line.size();) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
}

void logWriteEntry(LogChannel *channel, const char *sourceFile, int line, const char *message)
{
    if (!channelOn(channel) || state.sink == Sink::none)
        return;
    Entry entry{sourceFile, line, message ? message : "", time(NULL)};
    char buffer[entrySize];
    TextWriter w = writerOn(buffer, sizeof buffer);
    expandEntry(w, channel->activeTemplate, entry);
    if (state.sink == Sink::syslog)
        syslog(channel->syslogLevel, "%s", w.data);
    else
        writeToStream(w.data, w.length, entry.now);
}

// ---- Destination ----

void logSetDestination(const char *name)
{
    if (!name || !strcmp(name, state.destinationName))
        return;
    strCopyBounded(state.destinationName, name, sizeof state.destinationName);
    closeDestination();
    openDestination(state.destinationName);
    for (LogChannel &channel : logChannels)
        if (channel.activeTemplate)
            logEnable(&channel);
    // Without a word the user would look for the log in a file that is not there.
    if (state.fileRefused)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Cannot open log file %s (%s) - Logging to stderr", state.destinationName,
                          strerror(state.refusedErrno)));
}

const char *logDestinationName()
{
    return state.destinationName;
}

bool logToFile()
{
    return state.toFile;
}

void logReplayFile(LogReplayConsumer *consumer)
{
    const char *name = state.destinationName;
    if (!state.toFile || strlen(name) >= 4096)
        return;
    // Every channel is off while reading, so that a consumer which logs
    // cannot make the file grow under the reader.
    LogChannel *saved = logSaveChannels();
    if (!saved)
        return;
    FILE *in = strcmp(name, "-") ? fopen(name, "r") : stdin;
    if (in) {
        logDisableAll();
        char chunk[formatSize];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, in)) > 0;)
            consumer(chunk, n);
        if (in != stdin)
            fclose(in);
    }
    logRestoreChannels(saved);
}

// ---- Process facts ----

const char *logRevision()
{
    return state.revision;
}

const char *logCommandLine()
{
    return state.commandLine;
}

const char *logProgramName()
{
    const char *name = state.programPath;
    if (const char *slash = strrchr(name, '/'))
        name = slash + 1;
    while (*name == '_' || *name == ' ' || (*name >= '\t' && *name <= '\r'))
        name++;
    return name;
}

int64_t logUptimeMs()
{
    struct timeval now;
    gettimeofday(&now, NULL);
    return (int64_t)(now.tv_sec - state.start.tv_sec) * 1000 +
           (now.tv_usec - state.start.tv_usec) / 1000;
}

uint32_t logUptimeSeconds()
{
    return (uint32_t)(logUptimeMs() / 1000);
}

char *logStatusLine(char *buffer)
{
    TextWriter w = writerOn(buffer, logStatusLineSize);
    const char *separator = "";
    for (const LogChannel &channel : logChannels) {
        if (!channel.name)
            break;
        if (channel.count == 0)
            continue;
        putFormat(w, "%s%u %s", separator, (unsigned)channel.count,
                  channel.count == 1 ? channel.name : channel.pluralName);
        separator = ", ";
    }
    if (*separator)
        putFormat(w, " logged to %s, ", state.fileRefused ? "stderr" : state.destinationName);
    putFormat(w, "pid %u, %s up", state.pid, timeDurationText((int32_t)logUptimeSeconds()));
    return buffer;
}

const char *logLoadedLibraries()
{
    static char list[libraryListSize];
    TextWriter w = writerOn(list, sizeof list);
    dl_iterate_phdr(appendLibrary, &w);
    return w.length >= 2 ? list + 2 : list;
}
