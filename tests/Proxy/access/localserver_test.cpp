// The local X server (its command filtered, its signals, its priority), the
// cookies for connections to real displays, the own authorization file with
// a real Xvfb, and the Expose helpers with clients of the test bed. A
// stand-in server, a shell script the test writes, records its arguments
// and the signals it receives.
// gtest before Xlib, whose None macro it cannot take.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/access/localserver.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wirebytes.h"
#include "Proxy/xproxy.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"
#include "support/xvfb.h"

#include <X11/Xauth.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string fileText(const std::string &path)
{
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

class TempDirectory {
public:
    TempDirectory()
    {
        char name[] = "/tmp/ortlocalXXXXXX";
        if (mkdtemp(name))
            path = name;
    }
    ~TempDirectory()
    {
        if (!path.empty() && system(("rm -rf '" + path + "'").c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", path.c_str());
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        if (DIR *directory = opendir(path.c_str())) {
            while (dirent *entry = readdir(directory))
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, ".."))
                    names.push_back(entry->d_name);
            closedir(directory);
        }
        return names;
    }
    std::string path;
};

// Waits until the file holds the text; false after a minute, which only a
// stand-in that never writes it takes.
bool waitForText(const std::string &path, const std::string &text)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        if (fileText(path).find(text) != std::string::npos)
            return true;
        usleep(10000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The stand-in for a local X server: one "arg" line per argument after its
// name, "ready" once its traps are set, then a line per SIGHUP and SIGTERM
// (which ends it).
// With dropFirstTerm it ignores its first SIGTERM, as an X server that is
// still starting up does.
struct StandIn {
    explicit StandIn(const TempDirectory &directory, bool dropFirstTerm = false)
        : script(directory.path + "/standin"), record(directory.path + "/record")
    {
        std::string onTerm = dropFirstTerm ? "if [ -z \"$dropped\" ]; then dropped=1; "
                                             "echo DROPPED >> \"$record\"; "
                                             "else echo TERM >> \"$record\"; exit 0; fi"
                                           : "echo TERM >> \"$record\"; exit 0";
        // It lets go of the test's outputs and ends itself after 20 s, so that
        // a proxy that fails to stop it neither holds up nor outlives the test.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "exec </dev/null >/dev/null 2>&1\n"
                                 "record='" << record << "'\n"
                                 "for argument in \"$@\"; do\n"
                                 "    echo \"arg $argument\" >> \"$record\"\n"
                                 "done\n"
                                 "trap 'echo HUP >> \"$record\"' HUP\n"
                                 "trap '" << onTerm << "' TERM\n"
                                 "echo ready >> \"$record\"\n"
                                 "n=0; while [ $n -lt 1000 ]; do sleep 0.02; n=$((n+1)); done\n";
        chmod(script.c_str(), 0700);
    }
    // Its command line for the proxy: the script, then the words.
    ArgVector command(const std::vector<std::string> &words) const
    {
        ArgVector vector = {0, NULL};
        strArgvAppend(&vector.count, &vector.strings, script.c_str());
        for (const std::string &word : words)
            strArgvAppend(&vector.count, &vector.strings, word.c_str());
        return vector;
    }
    std::string script;
    std::string record;
};

// The XDMCP fields of the configuration that the server command may set.
struct XdmcpSettings {
    int mode = 0;
    int once = 0;
    int port = 0;
    std::string host, cookie, displayClass, displayId;
    bool operator==(const XdmcpSettings &) const = default;
};

std::string text(const char *value)
{
    return value ? value : "";
}

XdmcpSettings currentXdmcp()
{
    XdmcpSettings settings;
    settings.mode = proxyConfig.xdmcpMode;
    settings.once = proxyConfig.xdmcpOnce;
    settings.port = proxyConfig.xdmcpPort;
    settings.host = text(proxyConfig.xdmcpHost);
    settings.cookie = text(proxyConfig.xdmcpAuthorizationCookie);
    settings.displayClass = text(proxyConfig.xdmcpDisplayClass);
    settings.displayId = text(proxyConfig.xdmcpDisplayID);
    return settings;
}

void clearXdmcp()
{
    for (char **field : {&proxyConfig.xdmcpHost, &proxyConfig.xdmcpAuthorizationCookie,
                         &proxyConfig.xdmcpDisplayClass, &proxyConfig.xdmcpDisplayID}) {
        confFreeText(*field);
        *field = NULL;
    }
    proxyConfig.xdmcpMode = proxyConfig.xdmcpOnce = proxyConfig.xdmcpPort = 0;
}

TEST(LocalServer, CommandKeepsWhatTheServerNeeds)
{
    TempDirectory directory;
    StandIn standIn(directory);
    strCopyBounded(proxyAuthFile, "/already/chosen", sizeof proxyAuthFile);
    struct Case {
        const char *name;
        std::vector<std::string> words;
        std::vector<std::string> kept;
        XdmcpSettings xdmcp;
    } cases[] = {
        {"query with a host and once leave the display", {":5", "-query", "xdm.example", "-once"},
         {":5"}, {3, 1, 0, "xdm.example", "", "", ""}},
        {"the second display argument is dropped", {":5", "-nolisten", "tcp", ":6", "-ac"},
         {":5", "-nolisten", "tcp", "-ac"}, {}},
        {"every valued XDMCP option",
         {"-indirect", "chooser", "-port", "1777", "-cookie", "c00k", "-class", "MIT-unspecified",
          "-displayID", "id7", ":3"},
         {":3"}, {2, 0, 1777, "chooser", "c00k", "MIT-unspecified", "id7"}},
        {"broadcast; a query lacking its host stays", {"-broadcast", ":2", "-query"},
         {":2", "-query"}, {1, 0, 0, "", "", "", ""}},
        {"a port lacking its value stays", {":4", "-port"}, {":4", "-port"}, {}},
        {"-auth stays, and a chosen authorization file is kept", {":4", "-auth", "/other/file"},
         {":4", "-auth", "/other/file"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearXdmcp();
        unlink(standIn.record.c_str());
        ArgVector command = standIn.command(c.words);
        ASSERT_EQ(xproxyStartLocalServer(command, 0), nullptr);
        strArgvFree(command.count, command.strings);
        ASSERT_NE(localServerPid, 0);
        ASSERT_TRUE(waitForText(standIn.record, "ready\n")) << fileText(standIn.record);
        xproxyStopLocalServer();
        EXPECT_EQ(localServerPid, 0);
        std::string expected;
        for (const std::string &word : c.kept)
            expected += "arg " + word + "\n";
        EXPECT_EQ(fileText(standIn.record), expected + "ready\nTERM\n");
        EXPECT_TRUE(currentXdmcp() == c.xdmcp) << "mode " << proxyConfig.xdmcpMode;
        EXPECT_STREQ(proxyAuthFile, "/already/chosen");
        for (ProxyCallback *callback : exitCallbacks)
            EXPECT_NE(callback, xproxyStopLocalServer);
    }
    clearXdmcp();
    proxyAuthFile[0] = '\0';
}

TEST(LocalServer, AServerThatDropsItsFirstTerminationGetsAnother)
{
    TempDirectory directory;
    StandIn standIn(directory, true);
    ArgVector command = standIn.command({":5"});
    ASSERT_EQ(xproxyStartLocalServer(command, 0), nullptr);
    strArgvFree(command.count, command.strings);
    ASSERT_TRUE(waitForText(standIn.record, "ready\n"));
    xproxyStopLocalServer();
    EXPECT_EQ(fileText(standIn.record), "arg :5\nready\nDROPPED\nTERM\n");
    EXPECT_EQ(localServerPid, 0);
}

TEST(LocalServer, BrokenCommandsStartNothing)
{
    TempDirectory directory;
    StandIn standIn(directory);
    struct Case {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{":1", "-port", "17x"}, "Invalid XDMCP port '17x' in serverCommand"},
        {{":1", "-port", "65536"}, "Invalid XDMCP port '65536' in serverCommand"},
        {{":x1"}, "Bad display ':x1' in serverCommand"},
        {{":"}, "Bad display ':' in serverCommand"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ArgVector command = standIn.command(c.words);
        const char *message = xproxyStartLocalServer(command, 0);
        strArgvFree(command.count, command.strings);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(localServerPid, 0);
    }
    usleep(100000);
    EXPECT_EQ(fileText(standIn.record), "");
    clearXdmcp();
}

// A forked child of the test that goes on as start-up would. A server it
// spawns inherits none of the test's descriptors: a server left running
// after a failure must not keep the test waiting for their end.
void startChild()
{
    for (int fd = 3; fd < 1024; fd++)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    static char program[] = "ortrellormedis";
    static char *argv[] = {program, NULL};
    logInit(1, argv, "8.1", "0");
    logEnable(logStepChannel);
    resetDelay = 0;
    if (const char *message = xproxyInit()) {
        fprintf(stderr, "xproxyInit: %s\n", message);
        _exit(3);
    }
}

int entryCount(bool permanent)
{
    int count = 0;
    for (AuthEntry *entry = ownAuthEntries; entry; entry = entry->next)
        count += entry->permanent == permanent;
    return count;
}

// The reset after a SIGHUP passes one SIGHUP on and forgets the cookies it
// learnt during the run; the exit stops the server with SIGTERM.
TEST(LocalServer, HangupAtResetTerminateAtExitAndPriority)
{
    TempDirectory directory;
    StandIn standIn(directory);
    const uint8_t cookie[2] = {1, 2};
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            ArgVector command = standIn.command({":5"});
            if (xproxyStartLocalServer(command, 17) != NULL ||
                !waitForText(standIn.record, "ready\n"))
                _exit(2);
            errno = 0;
            fprintf(stderr, "priority %d\n", getpriority(PRIO_PROCESS, localServerPid));
            xproxyAddAuthEntry(authFamilyLocal, "h", 1, cookie, 1, cookie, 2, 1);
            xproxyAddAuthEntry(authFamilyLocal, "h", 2, cookie, 1, cookie, 2, 0);
            hangupSeen = true;
            xproxyReset();
            fprintf(stderr, "after reset: %d permanent, %d not\n", entryCount(true),
                    entryCount(false));
            if (!waitForText(standIn.record, "HUP\n"))
                _exit(4);
            xproxyExit("done", 0);
        },
        ::testing::ExitedWithCode(0),
        "Starting local X-server: .*/standin\\.\\.\\..*priority 17\n"
        ".*after reset: 1 permanent, 0 not\n"
        ".*Stopping X server process [0-9]+\\.\\.\\..*EXITED: done");
    EXPECT_EQ(fileText(standIn.record), "arg :5\nready\nHUP\nTERM\n");
}

// ---- Cookies ----

void writeAuthority(const std::string &path, const std::vector<Xauth> &entries)
{
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    for (const Xauth &entry : entries)
        ASSERT_EQ(XauWriteAuth(file, const_cast<Xauth *>(&entry)), 1);
    fclose(file);
}

Xauth authority(uint16_t family, const char *host, const char *number, const char *name,
                const char *data)
{
    return Xauth{family, (unsigned short)strlen(host), (char *)host, (unsigned short)strlen(number),
                 (char *)number, (unsigned short)strlen(name), (char *)name,
                 (unsigned short)strlen(data), (char *)data};
}

struct Found {
    int found = 0;
    std::string name, data;
};

Found findCookie(const char *host, uint16_t number, uint16_t family)
{
    char *name = NULL;
    uint8_t *data = NULL;
    uint32_t nameLength = 0, dataLength = 0;
    Found result;
    result.found =
        xproxyFindServerCookie(host, number, family, &name, &nameLength, &data, &dataLength);
    if (result.found) {
        result.name.assign(name, nameLength);
        result.data.assign((const char *)data, dataLength);
    }
    free(name);
    free(data);
    return result;
}

struct CookieTest : ::testing::Test {
    void SetUp() override
    {
        const char *previous = getenv("XAUTHORITY");
        savedXauthority = previous ? previous : "";
        savedDisplayNumber = proxyDisplayNumber;
    }
    void TearDown() override
    {
        serverAuthorityFile[0] = proxyAuthFile[0] = '\0';
        proxyDisplayNumber = savedDisplayNumber;
        xproxyDropAuthEntries(true);
        if (savedXauthority.empty())
            unsetenv("XAUTHORITY");
        else
            setenv("XAUTHORITY", savedXauthority.c_str(), 1);
    }
    TempDirectory directory;
    std::string savedXauthority;
    uint16_t savedDisplayNumber = 0;
};

TEST_F(CookieTest, SourcesInTheirOrder)
{
    std::string server = directory.path + "/server", own = directory.path + "/own";
    std::string me = hostName();
    Xauth internet = authority(0, "", "4", "MIT-MAGIC-COOKIE-1", "inet-4");
    char address[] = {127, 0, 0, 2};
    internet.address = address;
    internet.address_length = 4;
    writeAuthority(server, {authority(256, "hostA", "3", "XDM-AUTHORIZATION-1", "xdm-key"),
                            authority(256, "hostA", "3", "MIT-MAGIC-COOKIE-1", "mit-3"),
                            authority(256, "hostA", "4", "MIT-MAGIC-COOKIE-1", "mit-4"),
                            authority(256, "hostA", "5", "OTHER-1", "other"), internet,
                            authority(256, me.c_str(), "4", "MIT-MAGIC-COOKIE-1", "me-4")});
    writeAuthority(own, {authority(256, me.c_str(), "9", "MIT-MAGIC-COOKIE-1", "own-9"),
                         authority(256, "localhost", "8", "MIT-MAGIC-COOKIE-1", "own-8")});
    strCopyBounded(serverAuthorityFile, server.c_str(), sizeof serverAuthorityFile);
    const uint8_t known[] = "entry";
    const uint8_t *mit = (const uint8_t *)"MIT-MAGIC-COOKIE-1";
    ASSERT_EQ(xproxyAddAuthEntry(256, "HOSTB", 4, mit, 18, known, 5, 1), nullptr);
    struct Case {
        const char *name;
        const char *host;
        uint16_t number, family;
        int proxyNumber; // -1: no authorization file of the proxy's display
        Found expected;
    } cases[] = {
        {"the file's preferred protocol first", "hostA", 3, 256, -1,
         {1, "XDM-AUTHORIZATION-1", "xdm-key"}},
        {"the file by display number", "hostA", 4, 256, -1, {1, "MIT-MAGIC-COOKIE-1", "mit-4"}},
        {"the wild family takes any address", "elsewhere", 4, 0xFFFF, -1,
         {1, "MIT-MAGIC-COOKIE-1", "mit-4"}},
        {"the Internet family by the host's address", "127.0.0.2", 4, 0, -1,
         {1, "MIT-MAGIC-COOKIE-1", "inet-4"}},
        {"no other machine's cookie for another address", "127.0.0.3", 4, 0, -1, {}},
        {"127.0.0.1 is this machine", "127.0.0.1", 4, 0, -1, {1, "MIT-MAGIC-COOKIE-1", "me-4"}},
        {"no address, no cookie", "no-such-host.invalid", 4, 0, -1, {}},
        {"protocols the proxy does not know are no cookie", "hostA", 5, 256, -1, {}},
        {"an entry of the proxy, host ignoring case", "hostb", 4, 256, -1,
         {1, "MIT-MAGIC-COOKIE-1", "entry"}},
        {"no entry for another display", "hostb", 5, 256, -1, {}},
        {"the own display's cookie for this machine", me.c_str(), 2, 256, 9,
         {1, "MIT-MAGIC-COOKIE-1", "own-9"}},
        {"else the one for localhost", me.c_str(), 6, 256, 8, {1, "MIT-MAGIC-COOKIE-1", "own-8"}},
        {"remembered for the asked display", me.c_str(), 2, 256, 8,
         {1, "MIT-MAGIC-COOKIE-1", "own-9"}},
        {"not for another machine", "192.0.2.1", 2, 256, 9, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxyDisplayNumber = uint16_t(c.proxyNumber);
        strCopyBounded(proxyAuthFile, c.proxyNumber < 0 ? "" : own.c_str(), sizeof proxyAuthFile);
        Found found = findCookie(c.host, c.number, c.family);
        EXPECT_EQ(found.found, c.expected.found);
        EXPECT_EQ(found.name, c.expected.name);
        EXPECT_EQ(found.data, c.expected.data);
    }
    // Remembered as local entries of the asked displays until the reset
    // drops what is not permanent.
    ASSERT_EQ(entryCount(false), 2);
    for (AuthEntry *entry = ownAuthEntries->next; entry; entry = entry->next)
        EXPECT_TRUE(entry->family == 256 && entry->host == me &&
                    (entry->displayNumber == 2 || entry->displayNumber == 6));
    xproxyDropAuthEntries(false);
    EXPECT_EQ(entryCount(false), 0);
    EXPECT_EQ(entryCount(true), 1);
}

// A link sends a MIT-MAGIC-COOKIE-1 as found; for another protocol the
// client's own authorization goes instead.
TEST_F(CookieTest, LinksSendMagicCookiesAsFound)
{
    std::string server = directory.path + "/server";
    writeAuthority(server, {authority(256, "hostA", "3", "XDM-AUTHORIZATION-1", "xdm-key"),
                            authority(256, "hostA", "4", "MIT-MAGIC-COOKIE-1", "mit-4")});
    strCopyBounded(serverAuthorityFile, server.c_str(), sizeof serverAuthorityFile);
    struct Case {
        uint16_t number;
        int own;
        std::string name, data;
    } cases[] = {{4, 1, "MIT-MAGIC-COOKIE-1", "mit-4"}, {3, 0, "", ""}, {7, 0, "", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        DisplayLink link = {};
        snprintf(link.name, sizeof link.name, "hostA");
        link.displayNumber = c.number;
        link.authFamily = 256;
        char *name = (char *)"stale";
        uint8_t *data = (uint8_t *)"stale";
        uint32_t nameLength = 5, dataLength = 5;
        EXPECT_EQ(xproxyLinkAuthorization(&link, &name, &nameLength, &data, &dataLength), c.own);
        EXPECT_EQ(std::string(name ? name : "", nameLength), c.name);
        EXPECT_EQ(std::string(data ? (const char *)data : "", dataLength), c.data);
        if (!c.own) {
            EXPECT_TRUE(name == NULL && data == NULL);
        }
        free(name);
        free(data);
    }
}

// ---- The own authorization file with a real local server ----

std::string hex(const std::string &bytes)
{
    std::string text;
    char digits[3];
    for (unsigned char byte : bytes) {
        snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

std::string commandOutput(const std::string &command)
{
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char chunk[512];
        size_t count;
        while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            output.append(chunk, count);
        pclose(pipe);
    }
    return output;
}

Display *openWithCookie(const std::string &display, Found &cookie)
{
    XSetAuthorization(cookie.name.data(), (int)cookie.name.size(), cookie.data.data(),
                      (int)cookie.data.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        if (Display *opened = XOpenDisplay(display.c_str()))
            return opened;
        usleep(50000);
    } while (std::chrono::steady_clock::now() < deadline);
    return NULL;
}

// The child reports each check as a line: "ok <what>" or "BAD <what>: <detail>".
void report(bool good, const char *what, const std::string &detail = "")
{
    fprintf(stderr, good ? "ok %s\n" : "BAD %s: %s\n", what, detail.c_str());
}

// The process id of the X server at the other end of the connection.
pid_t serverOf(Display *display)
{
    ucred peer = {};
    socklen_t size = sizeof peer;
    if (getsockopt(ConnectionNumber(display), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return -1;
    return peer.pid;
}

// Notes for the parent in notes: "server" holds the local server's process
// id; "lost" says that another test's server took the number first.
void runOwnServer(int number, const std::string &var, const std::string &notes)
{
    startChild();
    umask(0); // the file must not depend on the umask for its secrecy
    setenv("ORTRELLORMEDIS_VAR", var.c_str(), 1);
    proxyConfig.serverAuthorization = memStrdup("own");
    std::string display = ":" + std::to_string(number);
    ArgVector command = {0, NULL};
    for (const char *word : {"Xvfb", display.c_str(), "-nolisten", "tcp"})
        strArgvAppend(&command.count, &command.strings, word);
    // Not even the test's outputs.
    int savedErrors = fcntl(2, F_DUPFD_CLOEXEC, 3), null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    const char *message = xproxyStartLocalServer(command, 0);
    dup2(savedErrors, 2);
    if (message != NULL) {
        fprintf(stderr, "start: %s\n", message);
        _exit(2);
    }
    std::ofstream(notes + "/server") << localServerPid;
    std::string file = serverAuthorityFile;
    report(file.rfind(var + "/plurv", 0) == 0 && text(getenv("XAUTHORITY")) == file, "file", file);
    struct stat info = {};
    stat(file.c_str(), &info);
    report((info.st_mode & 07777) == 0600, "mode", std::to_string(info.st_mode & 07777));
    Found cookie = findCookie(hostName(), uint16_t(number), authFamilyLocal);
    report(cookie.found && cookie.name == "MIT-MAGIC-COOKIE-1" && cookie.data.size() == 16,
           "cookie");
    std::string listed = commandOutput("xauth -f '" + file + "' list");
    std::string line = std::string(hostName()) + "/unix" + display + "  MIT-MAGIC-COOKIE-1  " +
                       hex(cookie.data) + "\n";
    report(listed == line, "list", listed);
    Display *opened = openWithCookie(display, cookie);
    if (opened != NULL && serverOf(opened) != localServerPid) {
        std::ofstream(notes + "/lost") << number;
        fprintf(stderr, "lost the display number\n");
        xproxyStopLocalServer();
        unlink(file.c_str());
        _exit(0);
    }
    report(opened != NULL, "connected");
    if (opened)
        XCloseDisplay(opened);
    xproxyExit("done", 0);
}

// Whether the process still runs our server's command.
bool runsOwnServer(pid_t pid, int number)
{
    std::string command = fileText("/proc/" + std::to_string(pid) + "/cmdline");
    return command == std::string("Xvfb\0:", 6) + std::to_string(number) +
                          std::string("\0-nolisten\0tcp\0", 15);
}

TEST(OwnAuthorization, FileForTheLocalServerGoesWithIt)
{
    TempDirectory var, notes;
    int number = -1;
    // Another test may take a free number first: then the next ones.
    for (int attempt = 0, first = 300 + getpid() % 300; attempt < 5; attempt++) {
        number = xvfbFreeDisplayNumber(first + 7 * attempt);
        ASSERT_GE(number, 0);
        fflush(NULL);
        EXPECT_EXIT(runOwnServer(number, var.path, notes.path), ::testing::ExitedWithCode(0),
                    "lost the display number|ok file\n.*ok mode\n.*ok cookie\n.*ok list\n"
                    ".*ok connected\n.*Stopping X server process [0-9]+\\.\\.\\..*EXITED: done");
        if (unlink((notes.path + "/lost").c_str()) != 0)
            break;
    }
    EXPECT_TRUE(var.entries().empty()) << var.entries()[0];
    pid_t server = atoi(fileText(notes.path + "/server").c_str());
    ASSERT_GT(server, 0);
    if (runsOwnServer(server, number)) {
        ADD_FAILURE() << "the local server still runs";
        kill(server, SIGTERM);
    }
}

// Creates the own file with the resource limited to nothing and reports.
void createUnderLimit(const std::string &var, int resource)
{
    setenv("ORTRELLORMEDIS_VAR", var.c_str(), 1);
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved = {};
    getrlimit(resource, &saved);
    rlimit none = {0, saved.rlim_max};
    setrlimit(resource, &none);
    char path[4096];
    const char *message = xproxyCreateOwnAuthFile(3, path);
    setrlimit(resource, &saved);
    fprintf(stderr, "%s, entries %d\n", message ? message : "NULL", ownAuthEntries != NULL);
    _exit(0);
}

// The cookie file is removed again when it cannot be written whole.
TEST(OwnAuthorization, FailuresLeaveNoFile)
{
    TempDirectory var;
    struct Case {
        const char *name;
        int limit;
        const char *pattern;
    } cases[] = {
        {"no descriptor for the file", RLIMIT_NOFILE,
         "Can't create file '.*/plurv[^']*': Too many open files \\(errno [0-9]+\\)"},
        {"no room for the entry", RLIMIT_FSIZE,
         "Can't write file '.*/plurv[^']*': File too large \\(errno [0-9]+\\)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fflush(NULL);
        EXPECT_EXIT(createUnderLimit(var.path, c.limit), ::testing::ExitedWithCode(0),
                    std::string(c.pattern) + ", entries 0\n");
        EXPECT_TRUE(var.entries().empty()) << var.entries()[0];
    }
}

// "-" names standard output: the entry goes there, standard output stays
// open, and no file is made.
TEST(OwnAuthorization, DashWritesTheEntryToStandardOutput)
{
    TempDirectory directory;
    std::string captured = directory.path + "/stdout";
    const uint8_t cookie[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    fflush(stdout);
    int saved = dup(1), file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    close(file);
    bool created = false;
    char *cwd = getcwd(NULL, 0);
    ASSERT_EQ(chdir(directory.path.c_str()), 0); // where a file "-" would land
    const char *message = xproxyWriteOwnAuthEntry("-", 42, cookie, &created);
    bool stillOpen = fcntl(1, F_GETFD) != -1;
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(message, nullptr) << message;
    EXPECT_FALSE(created);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(commandOutput("xauth -f '" + captured + "' list"),
              std::string(hostName()) + "/unix:42  MIT-MAGIC-COOKIE-1  " +
                  "0123456789abcdeffedcba9876543210\n");
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"stdout"});
}

// ---- The program with its own local server ----

volatile sig_atomic_t readySignals;

// Runs the program with SIGUSR1 ignored, so that it signals when it is up,
// and its standard error in errorsPath. When the signal comes within 20 s,
// whileReady runs and the program is ended with SIGTERM. Its exit status,
// -1 when a signal ended it.
template <typename Check>
int runProgram(const std::vector<std::string> &arguments,
               const std::vector<std::string> &environment, const std::string &errorsPath,
               Check whileReady)
{
    std::vector<char *> argv = {const_cast<char *>(ORT_PROGRAM_PATH)}, envp;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(NULL);
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(NULL);
    struct sigaction count = {}, previous;
    count.sa_handler = [](int) { readySignals = readySignals + 1; };
    sigaction(SIGUSR1, &count, &previous);
    readySignals = 0;
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd = 3; fd < 1024; fd++)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(errors, 2);
        signal(SIGUSR1, SIG_IGN);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    pid_t ended = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readySignals == 0 && std::chrono::steady_clock::now() < deadline) {
        if ((ended = waitpid(pid, &status, WNOHANG)) != 0)
            break;
        usleep(10000);
    }
    if (ended == 0) {
        if (readySignals != 0)
            whileReady();
        else
            ADD_FAILURE() << "the program sent no ready signal";
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    sigaction(SIGUSR1, &previous, NULL);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ownFiles(const std::string &directory)
{
    std::vector<std::string> found;
    if (DIR *opened = opendir(directory.c_str())) {
        while (dirent *entry = readdir(opened))
            if (strncmp(entry->d_name, "plurv", 5) == 0)
                found.push_back(directory + "/" + entry->d_name);
        closedir(opened);
    }
    return found;
}

// The program starts its local server with a file of its own, serves in
// front of it, and at exit stops it and deletes the file.
TEST(OwnAuthorization, ProgramStartsItsServerWithItsOwnFile)
{
    TempDirectory directory;
    std::string var = directory.path + "/var";
    ASSERT_EQ(mkdir(var.c_str(), 0700), 0);
    int status = -1, server = -1;
    std::string errors = directory.path + "/errors", display;
    // Another test may take a free number first: then the next ones.
    for (int attempt = 0, first = 300 + getpid() % 300; attempt < 5; attempt++) {
        int proxy = xvfbFreeDisplayNumber(first + 7 * attempt);
        server = xvfbFreeDisplayNumber(proxy + 1);
        ASSERT_TRUE(proxy >= 0 && server >= 0);
        display = ":" + std::to_string(server);
        status = runProgram(
            {":" + std::to_string(proxy), "log", "stderr", "logTypes", "progress",
             "connectTimeout", "5000", "screen", "local", "display", display,
             "serverAuthorization", "own", "serverCommand", "Xvfb", display, "-nolisten", "tcp"},
            {"ORTRELLORMEDIS_HOME=" + directory.path, "ORTRELLORMEDIS_ETC=" + directory.path,
             "ORTRELLORMEDIS_VAR=" + var, std::string("PATH=") + getenv("PATH")},
            errors, [&] {
                std::vector<std::string> files = ownFiles(var);
                ASSERT_EQ(files.size(), 1u);
                struct stat info = {};
                stat(files[0].c_str(), &info);
                EXPECT_EQ(info.st_mode & 07777, 0600u);
                std::string listed = commandOutput("xauth -f '" + files[0] + "' list");
                std::string prefix =
                    std::string(hostName()) + "/unix" + display + "  MIT-MAGIC-COOKIE-1  ";
                EXPECT_TRUE(listed.rfind(prefix, 0) == 0 && listed.size() == prefix.size() + 33 &&
                            listed.find('\n') == prefix.size() + 32)
                    << listed;
            });
        std::string log = fileText(errors);
        if (log.find("server already running") == std::string::npos &&
            log.find("Can't establish listening port") == std::string::npos)
            break;
    }
    std::string log = fileText(errors);
    EXPECT_EQ(status, 0) << log;
    for (const char *line : {"Starting local X-server: Xvfb...", "Connected to X server",
                             "Stopping X server process ", "EXITED: Received exit signal 15"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    std::vector<std::string> left = ownFiles(var);
    EXPECT_TRUE(left.empty()) << left[0];
    pid_t locked = atoi(fileText("/tmp/.X" + std::to_string(server) + "-lock").c_str());
    if (locked > 0 && runsOwnServer(locked, server)) {
        ADD_FAILURE() << "the local server still runs";
        kill(locked, SIGTERM);
    }
}

// ---- Expose ----

struct ExposeTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(bed.connect(), i) << bed.error();
            clients[i] = bed.client(i);
            clients[i]->requestCount = 20 + i;
        }
        place(&root, NULL, 0x100, 0, 0, 1000, 800);
        place(&child, &root, 0x200001, 100, 50, 300, 200);
        place(&grandchild, &child, 0x200002, 110, 70, 50, 40);
        place(&sibling, &root, 0x400001, 500, 400, 80, 60);
    }
    void TearDown() override
    {
        currentClient = NULL;
        currentLink = NULL;
    }
    static void place(ProxyWindow *window, ProxyWindow *parent, uint32_t id, int x, int y,
                      int width, int height)
    {
        window->id = id;
        window->parent = parent;
        window->absX = (int16_t)x;
        window->absY = (int16_t)y;
        window->width = (uint16_t)width;
        window->height = (uint16_t)height;
    }
    void select(ProxyWindow *window, MaskEntry *entry, int client, uint32_t mask)
    {
        entry->client = clients[client];
        entry->mask = mask;
        linkAppend(window->selections, entry);
    }
    // Answers every barrier's markers; what reached the client.
    Bytes received(int i)
    {
        ProxyClient *client = clients[i];
        for (int round = 0; client->barriers && round < 16; round++) {
            currentLink = client->links[0];
            seqMarkerDone(NULL, (void *)(uintptr_t)client->barriers->id);
        }
        currentLink = NULL;
        return bed.clientReceived(i);
    }
    static Bytes expose(int client, uint32_t window, int x, int y, int width, int height)
    {
        return Wire().b(12).b(0).s(20 + client).i(window).s(x).s(y).s(width).s(height).s(0)
            .pad(14).bytes;
    }

    ClientBed bed{1};
    ProxyClient *clients[2] = {};
    ProxyWindow root = {}, child = {}, grandchild = {}, sibling = {};
    MaskEntry entries[3] = {};
};

TEST_F(ExposeTest, WindowsAndAreasGoToTheirSelectors)
{
    select(&child, &entries[0], 0, ExposureMask | StructureNotifyMask);
    select(&child, &entries[1], 1, StructureNotifyMask);
    select(&root, &entries[2], 1, ExposureMask);
    bed.clientReceived(0);
    bed.clientReceived(1);
    struct Case {
        const char *name;
        void (*action)(ExposeTest *);
        Bytes first, second;
    } cases[] = {
        {"the whole window to the clients that selected Exposure",
         [](ExposeTest *t) { xproxyExposeWindow(&t->child); },
         expose(0, 0x200001, 0, 0, 300, 200), {}},
        {"an area of a window with selectors",
         [](ExposeTest *t) { xproxyExposeArea(&t->child, 5, 6, 7, 8, 1); },
         expose(0, 0x200001, 5, 6, 7, 8), {}},
        {"an area passed up one level in the parent's coordinates",
         [](ExposeTest *t) { xproxyExposeArea(&t->grandchild, 2, 3, 10, 10, 1); },
         expose(0, 0x200001, 12, 23, 10, 10), {}},
        {"without the flag nothing is passed up",
         [](ExposeTest *t) { xproxyExposeArea(&t->grandchild, 2, 3, 10, 10, 0); }, {}, {}},
        {"passed up to the root",
         [](ExposeTest *t) { xproxyExposeArea(&t->sibling, 1, 2, 3, 4, 1); }, {},
         expose(1, 0x100, 501, 402, 3, 4)},
        {"cut to the window",
         [](ExposeTest *t) { xproxyExposeArea(&t->child, -5, 150, 20, 1000, 1); },
         expose(0, 0x200001, 0, 150, 15, 50), {}},
        {"outside the window: nothing, and not passed up",
         [](ExposeTest *t) { xproxyExposeArea(&t->child, 300, 0, 10, 10, 1); }, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.action(this);
        EXPECT_EQ(received(0), c.first);
        EXPECT_EQ(received(1), c.second);
    }
}

} // namespace
