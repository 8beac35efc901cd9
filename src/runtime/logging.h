// runtime/logging.h - the process's log: named channels with their own line
// templates and syslog levels, one destination (nothing, standard error,
// standard output, syslog, a text file or an XHTML file), the status line
// that sums up what was logged, and a replaceable write hook.
//
// Ownership: logFormat hands out a scratch slice (memory.h) that logEmit and
// logFatal always release; every other text argument stays the caller's.
// Thread-safety: none inside the process; main thread only, but for a thread
// that holds its entries (logHoldOnThisThread) for the main thread to write.
// Processes that
// share one log file serialise each entry with a whole-file write lock.
//
// Template characters: "*" the message (XHTML-escaped in an XHTML log, where
// a parenthesised part becomes a span of class "details"), "%" the time column
// while the time channel is on, "$" the process id, "&" the status line,
// "@" source base name with the line number in place of its extension,
// "|" "main thread", "~" the program name and a blank (nothing for syslog).
#pragma once
#include <cstddef>
#include <cstdint>

struct LogChannel {
    const char *activeTemplate; // NULL: the channel is off
    const char *name;           // singular, also the XHTML class
    const char *pluralName;     // looked up by the configuration's log types
    LogChannel *parent;         // stored, never consulted
    int syslogLevel;
    uint32_t count; // entries written while on; only grows
    const char *textTemplate;
    char xhtmlTemplate[200]; // rendered by logEnable for an XHTML destination
};

// Receives every entry that passes a channel; message is never NULL.
typedef void LogWriteHook(LogChannel *channel, const char *sourceFile, int line,
                          const char *message);
// Receives the content of the log file piece by piece.
typedef void LogReplayConsumer(const char *data, size_t count);

constexpr int logChannelSlots = 30;
// Room the caller's buffer of logStatusLine must have.
constexpr size_t logStatusLineSize = 16384;
// An XHTML log always ends in this many bytes of trailer.
constexpr long logXhtmlTrailerSize = 532;

// The first slot whose name is NULL ends the table.
extern LogChannel logChannels[logChannelSlots];

extern LogChannel *logIntroChannel; // gates the daily header
extern LogChannel *logTimeChannel;  // no entries; gates the time column
extern LogChannel *logFatalChannel;
extern LogChannel *logErrorChannel;
extern LogChannel *logWarningChannel;
extern LogChannel *logProblemChannel;
extern LogChannel *logXerrorChannel;
extern LogChannel *logNoteChannel;
extern LogChannel *logInfoChannel;
extern LogChannel *logVerboseChannel;
extern LogChannel *logXclientChannel;
extern LogChannel *logXhintChannel;
extern LogChannel *logStepChannel;
extern LogChannel *logTraceChannel;
extern LogChannel *logHintChannel;
extern LogChannel *logApiChannel;
extern LogChannel *logAssertChannel;
extern LogChannel *logBreakpointChannel;

// Defaults to logWriteEntry; a recording replaces it while it captures the
// log and chains to logWriteEntry itself.
extern LogWriteHook *logWriteHook;

// ---- Set-up ----

// Records start time, pid, version (kept by pointer: pass a literal),
// revision, program path and command line, creates the standard channels
// (clearing any earlier table) and picks the first destination. Returns 1, with the destination
// "stdout", when the only argument is -info, --info, -version or --version in any case; else 0 with
// "stderr".
int logInit(int argc, char **argv, const char *version, const char *revision);
// Fills the next free slot; the channel starts off. NULL when the table is full.
LogChannel *logAddChannel(const char *name, const char *pluralName, LogChannel *parent,
                          int syslogLevel, const char *textTemplate);
// Switches a channel on with the template of the destination's kind. A channel
// is switched off by setting its activeTemplate to NULL.
void logEnable(LogChannel *channel);
// By plural name, ignoring case; NULL when none.
LogChannel *logLookupChannel(const char *pluralName);
void logDisableAll();
// A heap copy of the whole table, for logRestoreChannels; NULL out of memory.
LogChannel *logSaveChannels();
// Copies the table back and frees the copy; NULL does nothing.
void logRestoreChannels(LogChannel *copy);

// ---- Entries ----

// Takes an entry of a thread that may not write the log itself.
typedef void LogHoldHook(LogChannel *channel, const char *sourceFile, int line,
                         const char *message);
// From now on this thread's entries go to hook (NULL: written again).
void logHoldOnThisThread(LogHoldHook *hook);

// printf into a 16384-byte scratch slice (16383 characters at most); NULL
// when no memory could be had. Meant for logEmit.
char *logFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes and counts the entry when the channel is on and the message is not
// NULL; always releases a non-NULL message.
void logEmit(LogChannel *channel, const char *sourceFile, int line, char *message);
// A progress line ("...") on the step channel, when it is on.
void logStep(const char *format, ...) __attribute__((format(printf, 1, 2)));
// For ring texts such as "Out of memory (%s:%d)": the message is not released.
void logProblem(const char *message, const char *sourceFile, int line);
// msgOutOfMemory(sourceFile, line) on the problem channel; returns the text
// for a caller that also passes it up. Pass __FILE__ and __LINE__.
const char *logOutOfMemory(const char *sourceFile, int line);
// Logs on the fatal channel and releases the text; with syslog as destination
// also prints "<program> exited: <text> (<status line>)" on standard output.
void logFatal(const char *sourceFile, int line, char *text);
// Writes "<program>: <text>" on the process's own standard error, unless the
// log already goes there (to "stderr", or to a file that could not be
// opened): a start that fails is explained on the terminal wherever the log
// goes. NULL does nothing.
void logToStderrToo(const char *text);
// The default hook: expands the channel's template and writes it out.
void logWriteEntry(LogChannel *channel, const char *sourceFile, int line, const char *message);

// ---- Destination ----

// "none"/"null", "stderr", "stdout", "syslog" or a file name (XHTML when it
// ends in .htm, .html or .xhtml). The same name again does nothing. A file
// that cannot be opened leaves standard error as the destination, with a
// warning there ("Cannot open log file NAME (REASON) - Logging to stderr").
void logSetDestination(const char *name);
const char *logDestinationName();
bool logToFile();
// Reads the log file back (standard input for "-") in pieces of up to 16384
// bytes, with every channel off meanwhile. Does nothing unless the
// destination is a file.
void logReplayFile(LogReplayConsumer *consumer);

// ---- Process facts ----

const char *logRevision();
const char *logCommandLine();
// Base name of argv[0] without leading white space and underscores.
const char *logProgramName();
uint32_t logUptimeSeconds();
int64_t logUptimeMs();
// Writes "<counts> logged to <destination>, pid <pid>, <uptime> up" into a
// buffer of logStatusLineSize bytes and returns it.
char *logStatusLine(char *buffer);
// The loaded shared objects, ", "-separated, in a static buffer of 2048
// bytes; a list that does not fit ends in "...".
const char *logLoadedLibraries();
