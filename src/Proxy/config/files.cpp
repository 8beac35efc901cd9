// Proxy/config/files.cpp - installation paths, the default log file name, the
// version report and the command line.
#include "Proxy/config/files.h"

#include "Proxy/config/plurivoxparser.h"
#include "Proxy/revision.h"
#include "Proxy/xproxy.h"
#include "encoding/multimedia.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char missingVariable[] =
    "Environment variable %s not set - Be sure to start the wrapper script";

// The maker's pages, printed where the installed manual cannot be found.
const char makerManualAddress[] = "https://www.ortrellormedis.example/manual/";

const char *envCopy(const char *name, char *buffer)
{
    const char *value = getenv(name);
    if (value == NULL)
        return NULL;
    strCopyBounded(buffer, value, filesPathSize);
    return buffer;
}

// Appends "/" (unless the text already ends in one) and part.
void appendPathPart(char *buffer, const char *part)
{
    size_t length = strlen(buffer);
    if (length > 0 && buffer[length - 1] != '/')
        strAppendBounded(buffer, "/", filesPathSize);
    strAppendBounded(buffer, part, filesPathSize);
}

const char *joinPath(char *buffer, const char *directory, const char *sub, const char *name)
{
    strCopyBounded(buffer, directory, filesPathSize);
    if (sub != NULL)
        appendPathPart(buffer, sub);
    appendPathPart(buffer, name);
    return NULL;
}

// A name no file has yet, like tempnam(): at most five characters of the
// prefix and six random letters. The linker warns about tempnam itself, and
// callers want a name (a local X server creates the file), not an open file.
const char *resolveTemp(const char *name, char *buffer)
{
    const char *directory = getenv("ORTRELLORMEDIS_VAR");
    if (directory == NULL)
        directory = getenv("ORTRELLORMEDIS_ETC");
    if (directory == NULL)
        directory = getenv("TMPDIR");
    if (directory == NULL || access(directory, W_OK) != 0)
        directory = "/tmp";
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6] = {};
        memRandomFill(random, sizeof random);
        char suffix[7];
        for (int i = 0; i < 6; i++)
            suffix[i] = letters[random[i] % (sizeof letters - 1)];
        suffix[6] = '\0';
        char leaf[64];
        snprintf(leaf, sizeof leaf, "%.5s%s", name, suffix);
        joinPath(buffer, directory, NULL, leaf);
        struct stat info;
        if (lstat(buffer, &info) != 0 && errno == ENOENT)
            return NULL;
    }
    return "tempnam() failed";
}

void printWrapped(const char *label, const char *value)
{
    printf("%12s: %s\n", label, msgWrap(value));
}

void printMultimedia()
{
    if (const char *message = mmLoadProfiles()) {
        printf("%12s: %s\n", "Multimedia", message);
        return;
    }
    const char *path = mmGetSetting("QVTprofilesPath");
    if (path[0] == '\0')
        return;
    // mmGetSetting may answer from one static buffer: copy before asking again.
    char version[64];
    strCopyBounded(version, mmGetSetting("QVTprofilesVersion"), sizeof version);
    printf("%12s: %s (%s-%s)\n", "Multimedia", path, version, mmGetSetting("QVTprofilesCount"));
}

// The text of the command line: every argument as procQuoteArg writes it,
// each followed by one blank. The first argument is skipped when it names
// the proxy's display.
char *commandLineText(int count, char *const *arguments, int first)
{
    size_t size = 1;
    for (int i = 0; i < count; i++)
        size += 2 * strlen(arguments[i]) + 3;
    char *text = static_cast<char *>(memAlloc(size));
    if (text == NULL)
        return NULL;
    text[0] = '\0';
    for (int i = first; i < count; i++) {
        strAppendBounded(text, procQuoteArg(arguments[i]), size);
        strAppendBounded(text, " ", size);
    }
    return text;
}

bool namesDisplay(const char *argument)
{
    return argument[0] == ':' && argument[1] >= '0' && argument[1] <= '9';
}

} // namespace

const char *filesHomeDir()
{
    static char buffer[filesPathSize];
    return envCopy("ORTRELLORMEDIS_HOME", buffer);
}

const char *filesEtcDir()
{
    static char buffer[filesPathSize];
    return envCopy("ORTRELLORMEDIS_ETC", buffer);
}

const char *filesResolvePath(const char *name, int kind, char *buffer)
{
    if (name[0] == '/') {
        strCopyBounded(buffer, name, filesPathSize);
        return NULL;
    }
    const char *home = getenv("ORTRELLORMEDIS_HOME");
    const char *etc = getenv("ORTRELLORMEDIS_ETC");
    const char *var = getenv("ORTRELLORMEDIS_VAR");
    switch (kind) {
    case filesKindBin:
    case filesKindLocale:
    case filesKindManual: {
        static const char *const subs[] = {"bin", "share/locale", "share/manual"};
        if (home == NULL)
            return msgFormat(missingVariable, "*_HOME");
        return joinPath(buffer, home, subs[kind], name);
    }
    case filesKindEtc:
        if (etc == NULL)
            return msgFormat(missingVariable, "*_ETC");
        return joinPath(buffer, etc, NULL, name);
    case filesKindTemp: return resolveTemp(name, buffer);
    case filesKindLog:
    case filesKindVar:
        if (var != NULL)
            return joinPath(buffer, var, kind == filesKindLog ? "logs" : NULL, name);
        if (etc != NULL)
            return joinPath(buffer, etc, NULL, name);
        return msgFormat(missingVariable, "*_VAR");
    default:
        // A caller's slip, not the installation's: report it and go on.
        logProblem(msgFormat("UNE (%s:%d)", __FILE__, __LINE__), __FILE__, __LINE__);
        strCopyBounded(buffer, name, filesPathSize);
        return NULL;
    }
}

const char *filesManualIndex()
{
    static char buffer[filesPathSize];
    if (filesResolvePath("index.html", filesKindManual, buffer) != NULL)
        return makerManualAddress;
    return buffer;
}

const char *filesLogPath()
{
    static char buffer[filesPathSize];
    char name[filesPathSize];
    snprintf(name, sizeof name, "%s-%s-%u.log", logProgramName(), hostUserName(),
             unsigned(xproxyDisplayNumber()));
    if (filesResolvePath(name, filesKindLog, buffer) != NULL)
        return "stderr";
    return buffer;
}

const char *filesProductName()
{
    return "OrtrellOrmedis";
}

const char *filesVersionString()
{
    static char buffer[60];
    if (buffer[0] == '\0')
        snprintf(buffer, sizeof buffer, "%u.%u.%u", 8u, 1u,
                 unsigned(timeBuildDateNumber("Aug 17 2021")));
    return buffer;
}

const char *filesRevisionString()
{
    return ortRevision;
}

void filesVersionReport()
{
    printf(" \n");
    printf("%12s: %s %s for %s\n", "Version", logProgramName(), filesVersionString(),
           hostPlatformName());
    printf("%12s: %s\n", "Revision", logRevision());
    const char *manual = filesManualIndex();
    if (manual[0] != '\0')
        printWrapped("Manual", manual);
    printMultimedia();
    const char *logPath = filesLogPath();
    if (logPath[0] != '\0')
        printWrapped("Log dest.", logPath);
    printf("%12s: %s %s\n", "Platform", hostPlatform(), hostKernelRelease());
    procRaiseLimits();
    const char *limits = procResourceSummary();
    if (limits != NULL && limits[0] != '\0')
        printWrapped("Limits", limits);
    printf(" \n");
    fflush(stdout);
    exit(0);
}

bool filesIsHelpArgument(const char *argument)
{
    return strcasecmp(argument, "--help") == 0 || strcasecmp(argument, "-help") == 0 ||
           strcmp(argument, "-h") == 0;
}

void filesUsage()
{
    const char *program = logProgramName();
    printf("Usage: %s [:DISPLAY] [CONFIGURATION ...]\n"
           "       %s --version | --help\n"
           "\n"
           "An X server on :DISPLAY (default :0) for X clients, in front of a real X\n"
           "display. CONFIGURATION is a sequence of words, or names of files that hold\n"
           "them; the first words to know:\n"
           "  screen main display :0 tags anyScreen   offer every screen of display :0\n"
           "  log FILE                  the log: stderr, stdout, syslog, none, a file\n"
           "                            (a .html file is a page)\n"
           "  logTypes +XClients +progress   more in the log (verbose, all, ...)\n"
           "  noReset on                no reset when the last client leaves\n"
           "  authorization FILE        clients must present a cookie of FILE\n"
           "  accessControl off         every host may connect\n"
           "  extensions +XKEYBOARD +RANDR   offer extensions that are off by default\n"
           "  source FILE               read further words from FILE\n"
           "\n"
           "--version prints the version, the manual's path and the files it uses.\n"
           "Start it through its wrapper script, which sets the environment it needs.\n"
           "Manual: %s\n",
           program, program, filesManualIndex());
    fflush(stdout);
    exit(0);
}

const char *confParseCommandLine(int count, char *const *arguments, int wantDefault)
{
    int first = count > 0 && namesDisplay(arguments[0]) ? 1 : 0;
    char *text = commandLineText(count, arguments, first);
    char *fileName = memStrdup("command-line parameter");
    char *display = first ? memStrdup(arguments[0]) : NULL;
    if (text == NULL || fileName == NULL || (first && display == NULL)) {
        free(text);
        free(fileName);
        free(display);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    confSetDefaults(&proxyConfig);
    if (display != NULL) {
        confFreeText(proxyConfig.displayName);
        proxyConfig.displayName = display;
    }
    int line = 1;
    const char *failure = confParseText(text, 0, &fileName, &line);
    if (failure == NULL)
        failure = confComplete(wantDefault, &fileName, &line);
    if (failure != NULL)
        failure = msgFormat("%s in %s, line %d", failure, fileName, line);
    free(text);
    free(fileName);
    return failure;
}
