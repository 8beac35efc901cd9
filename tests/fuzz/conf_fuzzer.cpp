// fuzz/conf_fuzzer.cpp - libFuzzer target of the configuration reader.
//
// Input: a configuration text (up to its first NUL), parsed as the command
// line's text is and then completed, into a fresh record that is freed again,
// so LeakSanitizer sees anything left behind. No text may crash, read out
// of bounds, hit undefined behaviour or hang (scripts/fuzz sets -timeout);
// a completed record must hold every head linked to its meta screen and
// every placed meta screen resolved. The environment that "set"
// changes is put back after each input, so that a finding reproduces alone.
//
// Files: the program works in a scratch directory of its own (under $TMPDIR,
// which scripts/fuzz points into its work directory) that holds a few
// configuration files ("a.conf", "b.conf" sourcing it, "self.conf"
// sourcing itself, "empty.conf"), so that "source" and bare file names reach
// real nested texts. Standard input is /dev/null. Inputs that name device,
// process or system files are skipped: a terminal would wait for input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Proxy/config/plurivoxparser.h"
#include "runtime/logging.h"

// The one name of Proxy/files that the parser takes its default from.
const char *filesLogPath()
{
    return "stderr";
}

namespace {

std::string scratch;
std::vector<char *> environment; // "NAME=value" copies taken at start

void dropLog(LogChannel *, const char *, int, const char *) {}

void writeFile(const char *name, const char *text)
{
    FILE *file = fopen(name, "w");
    if (file == NULL)
        abort();
    fputs(text, file);
    fclose(file);
}

void removeScratch()
{
    for (const char *name : {"a.conf", "b.conf", "self.conf", "empty.conf"})
        unlink((scratch + "/" + name).c_str());
    rmdir(scratch.c_str());
}

bool namesSystemFiles(const std::string &text)
{
    for (const char *prefix : {"/dev", "/proc", "/sys"})
        if (text.find(prefix) != std::string::npos)
            return true;
    return false;
}

void restoreEnvironment()
{
    clearenv();
    for (char *entry : environment)
        putenv(entry);
}

// What completion promises of a record it accepted.
void checkCompleted(const ProxyConfig &config)
{
    for (const DisplaySpec *head = config.displays; head != NULL; head = head->next) {
        if (head->metaScreen == NULL || head->metaScreen->index != head->metaScreenIndex ||
            head->display == NULL || head->connectionName == NULL) {
            fprintf(stderr, "conf_fuzzer: head '%s' left incomplete\n", head->name);
            abort();
        }
    }
    for (const MetaScreenSpec *meta = config.metaScreens; meta != NULL; meta = meta->next) {
        if (meta->change.placement != confPlaceNone &&
            (meta->reference == NULL || meta->change.referenceIndex != meta->reference->index)) {
            fprintf(stderr, "conf_fuzzer: meta screen '%s' left unresolved\n", meta->change.name);
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *temporary = getenv("TMPDIR");
    std::string pattern = std::string(temporary ? temporary : "/tmp") + "/conf-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == NULL || chdir(pattern.c_str()) != 0)
        abort();
    scratch = pattern;
    atexit(removeScratch);
    writeFile("a.conf", "# a\nnice 3\nscreen :0.0\n  visual TrueColor:24\nlogTypes verbose\n");
    writeFile("b.conf", "bell off\nsource a.conf\nxdmcpPort (170+7)\n");
    writeFile("self.conf", "# cycle\nsource self.conf\n");
    writeFile("empty.conf", "");
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0)
        abort();
    close(null);
    logWriteHook = dropLog;
    for (char **entry = environ; *entry != NULL; entry++)
        environment.push_back(strdup(*entry));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), strnlen((const char *)data, size));
    if (namesSystemFiles(text))
        return 0;
    confSetDefaults(&proxyConfig);
    char *fileName = strdup("command-line parameter");
    int line = 1;
    const char *failure = confParseText(text.c_str(), 0, &fileName, &line);
    if (failure == NULL)
        failure = confComplete(1, &fileName, &line);
    if (failure == NULL)
        checkCompleted(proxyConfig);
    free(fileName);
    confFreeConfig(&proxyConfig);
    clearerr(stdin);
    restoreEnvironment();
    return 0;
}
