// Proxy/config/files.h - the installation's files, the version report and the
// command line.
//
// The wrapper script sets ORTRELLORMEDIS_HOME (bin, share/locale,
// share/manual), ORTRELLORMEDIS_ETC (the proxy's own files) and optionally
// ORTRELLORMEDIS_VAR (logs, temporary names, working directory). Their
// values are used as they stand: a trailing "/" is respected. Results in
// static buffers are overwritten by the next call; main thread only.
#pragma once

// Kinds of filesResolvePath.
enum FilesPathKind {
    filesKindBin = 0,    // HOME/bin/name
    filesKindLocale = 1, // HOME/share/locale/name
    filesKindManual = 2, // HOME/share/manual/name
    filesKindEtc = 3,    // ETC/name
    filesKindTemp = 4,   // tempnam() in VAR or ETC with name as prefix
    filesKindLog = 5,    // VAR/logs/name, without VAR: ETC/name
    filesKindVar = 6,    // VAR/name, without VAR: ETC/name
};

constexpr int filesPathSize = 4096;

// The variable's value in a static buffer, NULL when unset.
const char *filesHomeDir();
const char *filesEtcDir();
// Forms the path of a kind into buffer (filesPathSize bytes, cut silently).
// A name that begins with "/" is taken as it stands for every kind. NULL, or
// the message naming the missing variable.
const char *filesResolvePath(const char *name, int kind, char *buffer);
// The manual's index page, or the maker's web address when no path can be formed.
const char *filesManualIndex();
// The default log destination "<program>-<user>-<display>.log" of kind 5,
// "stderr" when it cannot be formed.
const char *filesLogPath();
const char *filesProductName();
// "8.1.<build date number>".
const char *filesVersionString();
// The revision identifier fixed at build time.
const char *filesRevisionString();
// Prints the version report to standard output and ends the process (status 0).
[[noreturn]] void filesVersionReport();

// "--help", "-help" (any case) or "-h": the words that ask for the usage.
bool filesIsHelpArgument(const char *argument);
// Prints a short usage to standard output and ends the process (status 0).
[[noreturn]] void filesUsage();

// The arguments after the program name become proxyConfig: a first argument
// ":<digit>..." names the proxy's display, the others are joined into one
// configuration text. wantDefault asks for the default head when the
// configuration names none. NULL, or "<message> in <file>, line <n>".
const char *confParseCommandLine(int count, char *const *arguments, int wantDefault);
