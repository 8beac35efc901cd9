// The run cycle, posting, signals and the way out of the process; the
// server's authority file and the connect with its time-out. Everything
// that ends a process or installs signal handlers runs in a forked child
// (EXPECT_EXIT); the child logs on standard error, which the patterns read.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/visualfixtures.h"
#include "runtime/buffer.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "support/logcapture.h"
#include "support/xvfb.h"
#include "runtime/system.h"


#include <X11/Xlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// The child's log lines, for checks made before it exits.
std::string captured;
int signalCalls;

void captureHook(LogChannel *channel, const char *file, int line, const char *message)
{
    captured += message;
    captured += '\n';
    logWriteEntry(channel, file, line, message);
}

// A child set up as start-up leaves the process: log on standard error with
// the progress and hint lines on, then the process set-up.
void startChild()
{
    static char program[] = "ortrellormedis";
    static char *argv[] = {program, NULL};
    logInit(1, argv, "8.1", "0");
    logEnable(logStepChannel);
    logEnable(logXhintChannel);
    logWriteHook = captureHook;
    resetDelay = 0;
    if (const char *message = xproxyInit()) {
        fprintf(stderr, "xproxyInit: %s\n", message);
        _exit(3);
    }
}

int64_t nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int postExitDone(void *)
{
    xproxyPostExit("done");
    return 0;
}

// Delivers the signal twice before the loop gets to see it.
int raiseTwice(void *signal)
{
    int number = static_cast<int>(reinterpret_cast<intptr_t>(signal));
    kill(getpid(), number);
    kill(getpid(), number);
    return 0;
}

void *signalArgument(int signal)
{
    return reinterpret_cast<void *>(intptr_t(signal));
}

void callbackA(int)
{
    fprintf(stderr, "callback A\n");
}

void callbackB(int)
{
    fprintf(stderr, "callback B\n");
}

void countSignal(int signal)
{
    signalCalls++;
    fprintf(stderr, "signal callback %d\n", signal);
}

void reportSignalCalls(int)
{
    fprintf(stderr, "signal callbacks: %d\n", signalCalls);
}

pid_t deadProcess()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, NULL, 0);
    return pid;
}

void exitThroughPostedExit()
{
    loopAddTimer(1, postExitDone, NULL);
    xproxyRunCycle();
}

void exitDirectly()
{
    xproxyExit("broken", 1);
}

void exitForDeadRequiredProcess()
{
    xproxyWatchRequiredProcess(reinterpret_cast<void *>(intptr_t(deadProcess())));
}

TEST(ProxyLifecycle, ExitStatusAndExitCallbacksHighestSlotFirst)
{
    struct Case {
        const char *name;
        void (*action)();
        int status;
        const char *pattern;
    } cases[] = {
        {"an exit posted in a run ends the cycle with status 0", exitThroughPostedExit, 0,
         "Exiting: done\\.\\.\\..*callback A.*callback B.*EXITED: done"},
        {"a direct exit keeps its status", exitDirectly, 1,
         "Exiting: broken\\.\\.\\..*callback A.*callback B.*EXITED: broken"},
        {"a dead required process ends with status 1", exitForDeadRequiredProcess, 1,
         "callback A.*callback B.*EXITED: Required process is dead"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fflush(NULL);
        EXPECT_EXIT(
            {
                startChild();
                // A goes into the higher slot and must run first.
                xproxyAddCallback(exitCallbacks, callbackA);
                xproxyAddCallback(exitCallbacks, callbackB);
                c.action();
            },
            ::testing::ExitedWithCode(c.status), c.pattern);
    }
}

TEST(ProxyLifecycle, LiveRequiredProcessIsWatchedAgain)
{
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            xproxyWatchRequiredProcess(reinterpret_cast<void *>(intptr_t(getppid())));
            fprintf(stderr, "still running\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "still running");
}

TEST(ProxyLifecycle, SigtermEndsTheProcessOnce)
{
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            xproxyAddCallback(signalCallbacks, countSignal);
            xproxyAddCallback(exitCallbacks, reportSignalCalls);
            loopAddTimer(1, raiseTwice, signalArgument(SIGTERM));
            xproxyRunCycle();
        },
        ::testing::ExitedWithCode(0),
        "Received exit signal 15\\.\\.\\..*signal callback 15.*Exiting: Received exit signal 15"
        ".*signal callbacks: 1\n.*EXITED: Received exit signal 15");
}

volatile sig_atomic_t hangupsReceived;

// A stand-in for a local X server: counts its SIGHUPs and exits with the count
// at SIGTERM.
pid_t startCountingServer()
{
    int ready[2];
    if (pipe(ready) != 0)
        _exit(4);
    pid_t pid = fork();
    if (pid == 0) {
        // SIGTERM must not cut into the counting of a SIGHUP before it.
        struct sigaction count = {};
        count.sa_handler = [](int) { hangupsReceived = hangupsReceived + 1; };
        sigemptyset(&count.sa_mask);
        sigaddset(&count.sa_mask, SIGTERM);
        sigaction(SIGHUP, &count, NULL);
        signal(SIGTERM, [](int) { _exit(hangupsReceived); });
        if (write(ready[1], "x", 1) != 1)
            _exit(5);
        for (;;)
            pause();
    }
    char byte;
    if (read(ready[0], &byte, 1) != 1)
        _exit(4);
    return pid;
}

int stopCountingServer(pid_t pid)
{
    int status = 0;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two SIGHUPs before the loop sees them post two resets; the run ends once,
// the reset runs its steps in order and passes one SIGHUP on to the local X
// server, and the next run lasts until its own end.
TEST(ProxyLifecycle, SighupResetsAndTheNextRunStarts)
{
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            localServerPid = startCountingServer();
            xproxyAddCallback(signalCallbacks, countSignal);
            loopAddTimer(1, raiseTwice, signalArgument(SIGHUP));
            const char *first = xproxyRun();
            fprintf(stderr, "run 1 returned %s\n", first ? first : "NULL");
            serverXidCounter = 2000;
            const char *reset = xproxyReset();
            fprintf(stderr, "reset returned %s, resets %u, xid %u, hangup %d\n",
                    reset ? reset : "NULL", unsigned(resetCount), unsigned(serverXidCounter),
                    int(hangupSeen));
            loopAddTimer(1, postExitDone, NULL);
            const char *second = xproxyRun();
            fprintf(stderr, "run 2 returned %s, local server hangups %d\n",
                    second ? second : "NULL", stopCountingServer(localServerPid));
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Received reset signal SIGHUP\\.\\.\\..*signal callback 1\n"
        ".*Resetting ortrellormedis \\(#1, Received reset signal SIGHUP, noReset=0, delay=0s\\)"
        ".*Resetting ortrellormedis \\(#1.*run 1 returned NULL"
        ".*Resetting X proxy\\.\\.\\..*Removing xid's\\.\\.\\..*Init default xids\\.\\.\\."
        ".*Removing X extensions\\.\\.\\..*Resetting authorization\\.\\.\\..*Sleeping 0 "
        "seconds\\.\\.\\."
        ".*reset returned NULL, resets 1, xid 1599, hangup 0.*run 2 returned done, local server "
        "hangups 1");
}

int64_t sleepStart;

void reportSleep(int)
{
    int64_t slept = nowMs() - sleepStart;
    fprintf(stderr, slept < 30000 ? "sleep cut short\n" : "slept %lld ms\n", (long long)slept);
}

int postResetThenTerminate(void *)
{
    std::thread([] {
        usleep(200000);
        kill(getpid(), SIGTERM);
    }).detach();
    sleepStart = nowMs();
    xproxyPostReset("test");
    return 0;
}

TEST(ProxyLifecycle, ExitSignalCutsTheResetSleepShort)
{
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            resetDelay = 60;
            xproxyAddCallback(exitCallbacks, reportSleep);
            loopAddTimer(1, postResetThenTerminate, NULL);
            xproxyRunCycle();
        },
        ::testing::ExitedWithCode(0),
        "Sleeping 60 seconds\\.\\.\\..*Received exit signal 15.*sleep cut short"
        ".*EXITED: Received exit signal 15");
}

void reportResetWork(int)
{
    bool worked = captured.find("Resetting X proxy") != std::string::npos || resetCount != 0;
    fprintf(stderr, worked ? "reset work done\n" : "no reset work\n");
}

int postResetThenExit(void *)
{
    loopAddTimer(1, postExitDone, NULL); // fires in the next run
    xproxyPostReset("test");
    return 0;
}

TEST(ProxyLifecycle, NoResetOnlyStartsTheNextRun)
{
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            noReset = 1;
            xproxyAddCallback(exitCallbacks, reportResetWork);
            loopAddTimer(1, postResetThenExit, NULL);
            xproxyRunCycle();
        },
        ::testing::ExitedWithCode(0),
        "Resetting ortrellormedis \\(#1, test, noReset=1, delay=0s\\).*Exiting: done.*no reset "
        "work");
}

// A Buffer grown to the 4 MB step that holds ten bytes, as a burst leaves it.
void growWithTenBytes(Buffer *buffer)
{
    bufGrow(buffer, 4194204);
    bufAppend("0123456789", 10, buffer);
}

TEST(ProxyMemory, IdleShrinksInputsAndTrimsOnlyAfterABurst)
{
    DisplayLink link{};
    DisplayLink *links[] = {&link};
    ProxyClient client{};
    client.links = links;
    client.linkCount = 1;
    ProxyClient *savedList = clientList;
    clientList = &client;
    growWithTenBytes(&client.input);
    growWithTenBytes(&link.input);
    memTrimHeap(); // the growth above counted as large blocks

    xproxyIdleReturnMemory(NULL);
    xproxyIdleReturnMemory(NULL);
    EXPECT_EQ(4194204u, client.input.capacity);
    EXPECT_EQ(4194204u, link.input.capacity);

    memNoteLargeBlock(memTrimAfterBytes);
    xproxyIdleReturnMemory(NULL); // the burst may go on
    EXPECT_EQ(4194204u, client.input.capacity);
    EXPECT_EQ(4194204u, link.input.capacity);
    xproxyIdleReturnMemory(NULL);
    memNoteLargeBlock(1);
    EXPECT_FALSE(memTrimDue()); // the count started anew
    EXPECT_FALSE(memTrimDue());
    for (Buffer *input : {&client.input, &link.input}) {
        EXPECT_EQ(130972u, input->capacity);
        EXPECT_EQ("0123456789", std::string((char *)input->data, input->length));
        bufFree(input);
    }
    clientList = savedList;
}

// A burst, then two passes without activity, each as long as the trim
// waits for: the idle Orders run after each wait, however long the loaded
// machine took for it (a run for so many milliseconds counts time that
// passed outside the waits too).
bool trimmedWhenIdle()
{
    memNoteLargeBlock(memTrimAfterBytes);
    for (int pass = 0; pass < 2; pass++)
        loopPass(xproxyTrimIdleMs);
    memNoteLargeBlock(1);
    memTrimDue();
    return !memTrimDue();
}

// The trim Order comes with the run and again after a reset, which cancels
// the old one (a cancelled Order's time is 0 until a pass frees it).
TEST(ProxyMemory, TrimOrderComesWithEveryRunAndGoesWithTheReset)
{
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            int first = trimmedWhenIdle();
            Order *before = trimIdleOrder;
            const char *reset = xproxyReset();
            fprintf(stderr, "old order time %llu, new one %s\n",
                    (unsigned long long)loopOrderTime(before),
                    trimIdleOrder && trimIdleOrder != before ? "added" : "missing");
            int afterReset = trimmedWhenIdle();
            fprintf(stderr, "reset %s, trimmed %d %d\n", reset ? reset : "NULL", first, afterReset);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "old order time 0, new one added\n.*reset NULL, trimmed 1 1\n");
}

TEST(ProxyLifecycle, InitReadsReadySignalAndBandSize)
{
    struct Case {
        const char *name;
        bool ignoreUsr1;
        const char *bandSize; // NULL: unset
        bool ready;
        uint32_t band;
    } cases[] = {
        {"default SIGUSR1 and no band size", false, NULL, false, 65536},
        {"ignored SIGUSR1 asks for the ready signal", true, NULL, true, 65536},
        {"band size from the environment", false, "4096", false, 4096},
        {"a band of no bytes keeps the default", false, "0", false, 65536},
        {"a band size that is no number keeps the default", false, "lots", false, 65536},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fflush(NULL);
        EXPECT_EXIT(
            {
                signal(SIGUSR1, c.ignoreUsr1 ? SIG_IGN : SIG_DFL);
                if (c.bandSize)
                    setenv("QVTmaxBandSize", c.bandSize, 1);
                else
                    unsetenv("QVTmaxBandSize");
                startChild();
                fprintf(stderr, "ready %d band %u\n", int(readySignalWanted),
                        unsigned(maxBandSize));
                _exit(readySignalWanted == c.ready && maxBandSize == c.band ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The loop's Orders are freed by an exit callback before the listeners are
// closed; closing them must not touch the freed watchers.
TEST(ProxyLifecycle, ExitClosesListeners)
{
    int first = xvfbFreeDisplayNumber(700 + getpid() % 250);
    ASSERT_GE(first, 0);
    // The child takes the first number it can listen on (another test
    // program may take a free one first) and reports it with its socket's
    // inode: once it has let the number go, another program may put a
    // socket of its own there.
    int reportPipe[2];
    ASSERT_EQ(pipe(reportPipe), 0);
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            int number = first;
            while (xproxyListen((":" + std::to_string(number)).c_str(), 1))
                if (++number > first + 50)
                    _exit(2);
            struct stat info;
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            ino_t inode = stat(socket.c_str(), &info) == 0 ? info.st_ino : 0;
            if (write(reportPipe[1], &number, sizeof number) != sizeof number ||
                write(reportPipe[1], &inode, sizeof inode) != sizeof inode)
                _exit(4);
            xproxyExit("done", 0);
        },
        ::testing::ExitedWithCode(0), "EXITED: done");
    close(reportPipe[1]);
    int number = -1;
    ino_t ours = 0;
    EXPECT_EQ(read(reportPipe[0], &number, sizeof number), ssize_t(sizeof number));
    EXPECT_EQ(read(reportPipe[0], &ours, sizeof ours), ssize_t(sizeof ours));
    close(reportPipe[0]);
    ASSERT_NE(ours, ino_t(0)) << "the listener made no socket file";
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    struct stat info;
    EXPECT_FALSE(stat(socket.c_str(), &info) == 0 && info.st_ino == ours)
        << socket << " is still there";
}

TEST(ProxyLifecycle, BrokenDisplayConnectionEndsTheProcess)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    pid_t server = xvfb.pid();
    std::string display = xvfb.display();
    std::string pattern = "Broken connection to display " + display +
                          " \\([0-9]+ requests, [0-9]+ processed, Proxy/xproxy.cpp:[0-9]+\\) - "
                          "Maybe the X server has been stopped or is unavailable";
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            Display *connection = XOpenDisplay(display.c_str());
            if (connection == NULL)
                _exit(2);
            kill(server, SIGKILL);
            XSync(connection, False);
            _exit(3);
        },
        ::testing::ExitedWithCode(0), pattern);
}

void noop(int) {}

TEST(ProxyLifecycle, CallbackTableTakesTenAndRefusesMore)
{
    ProxyCallback *table[xproxyCallbackSlots] = {};
    for (int i = 0; i < xproxyCallbackSlots; i++)
        EXPECT_TRUE(xproxyAddCallback(table, i == 0 ? callbackA : noop));
    EXPECT_FALSE(xproxyAddCallback(table, callbackB));
    EXPECT_EQ(table[xproxyCallbackSlots - 1], callbackA);
    xproxyRemoveCallback(table, callbackA);
    EXPECT_TRUE(xproxyAddCallback(table, callbackB));
    EXPECT_EQ(table[xproxyCallbackSlots - 1], callbackB);
}

// The configuration always names a host (localhost by default); a caller
// without one gets the start-up's message.
TEST(ProxyLifecycle, XdmcpModesThatNeedAHostRefuseNone)
{
    EXPECT_STREQ(xproxyStartXdmcp(3, NULL, 0, 0, NULL, NULL, NULL),
                 "No XDMCP host specified (mode=query)");
    EXPECT_STREQ(xproxyStartXdmcp(2, NULL, 0, 0, NULL, NULL, NULL),
                 "No XDMCP host specified (mode=indirect)");
}

// A MetaScreen of one Head whose visuals are a TrueColor, the DirectColor
// that carries an emulated PseudoColor, and that PseudoColor (last, under an
// id of the proxy's own); in proxyState for the test's duration.
struct EmulatedScreen : ::testing::Test {
    void SetUp() override
    {
        visuals[0] = plainVisual(0x21, 4, 24);
        visuals[1] = plainVisual(0x22, 5, 24);
        visuals[2] = plainVisual(0x100, 3, 8);
        visuals[2].carrierVisualId = 0x22;
        visuals[2].carrierClass = 5;
        visuals[2].carrierDepth = 24;
        screen.visuals = visuals;
        screen.visualCount = 3;
        screen.heads = &head;
        screen.rootId = 0x500;
        head.metaScreen = &screen;
        head.realDisplay = &real;
        head.rootWindow = 0x600;
        saved = proxyState->metaScreens;
        proxyState->metaScreens = &screen;
    }
    void TearDown() override { proxyState->metaScreens = saved; }

    VisualRecord visuals[3];
    MetaScreen screen{};
    Head head{};
    RealDisplay real{};
    MetaScreen *saved = nullptr;
};

TEST_F(EmulatedScreen, VisualIdsGoToTheCarrierAndComeBackAsTheEmulatedVisual)
{
    EXPECT_EQ(xproxyVisualToDisplay(0, &head), 0u);
    EXPECT_EQ(xproxyVisualToDisplay(0x21, &head), 0x21u);
    EXPECT_EQ(xproxyVisualToDisplay(0x100, &head), 0x22u);
    EXPECT_EQ(xproxyVisualToDisplay(0x999, &head), 0x999u);
    RealDisplay other{};
    for (const Head *given : {(const Head *)&head, (const Head *)nullptr}) {
        SCOPED_TRACE(given ? "with the Head" : "by the display");
        EXPECT_EQ(xproxyVisualFromDisplay(0, &real, given), 0u);
        EXPECT_EQ(xproxyVisualFromDisplay(0x21, &real, given), 0x21u);
        // Searched from the last visual: the emulated one stands for its carrier.
        EXPECT_EQ(xproxyVisualFromDisplay(0x22, &real, given), 0x100u);
        EXPECT_EQ(xproxyVisualFromDisplay(0x999, &real, given), 0x999u);
    }
    EXPECT_EQ(xproxyVisualFromDisplay(0x22, &other, nullptr), 0x22u);
    EXPECT_EQ(xproxyMapDrawable(0x500, &head), 0x600u);
    EXPECT_EQ(xproxyMapDrawable(0x501, &head), 0x501u);
}

TEST_F(EmulatedScreen, CarriedVisualsAreFoundByTheirCarrierAndGetAllCells)
{
    EXPECT_EQ(xproxyFindVisualByDisplayId(&head, 0x21), &visuals[0]);
    EXPECT_EQ(xproxyFindVisualByDisplayId(&head, 0x22), &visuals[2]); // the newest
    EXPECT_EQ(xproxyFindVisualByDisplayId(&head, 0x999), nullptr);
    EXPECT_EQ(xproxyColormapAlloc(AllocNone, &visuals[2], &head), AllocAll);
    EXPECT_EQ(xproxyColormapAlloc(AllocNone, &visuals[1], &head), AllocNone);
    EXPECT_EQ(xproxyColormapAlloc(AllocAll, &visuals[0], &head), AllocAll);
}

// ---- Authority file and connection to the real server ----

// Only a file that exists becomes the server's authority file; a name of
// none, one of a missing file and a folder are warned about and change
// nothing, an empty name and "own" silently nothing.
TEST(ServerAuthorization, OnlyAnExistingFileIsTakenAndAMissingOneIsWarned)
{
    char folder[] = "/tmp/xproxyauthXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/authority";
    FILE *created = fopen(file.c_str(), "w");
    ASSERT_NE(created, nullptr);
    fclose(created);
    const std::string missing = std::string(folder) + "/missing";
    struct Case {
        std::string path;
        std::string taken;   // the authority file afterwards
        std::string warning; // empty: none
    } cases[] = {
        {"", "before", ""},
        {"own", "before", ""},
        {missing, "before", "No server authorization file " + missing},
        {folder, "before", std::string("No server authorization file ") + folder},
        {file, file, ""},
    };
    char saved[sizeof serverAuthorityFile];
    memcpy(saved, serverAuthorityFile, sizeof saved);
    for (const Case &c : cases) {
        SCOPED_TRACE("'" + c.path + "'");
        LogCapture capture("xproxy-test", {&logWarningChannel}, true);
        strcpy(serverAuthorityFile, "before");
        xproxySetServerAuthorization(c.path.c_str());
        EXPECT_EQ(std::string(serverAuthorityFile), c.taken);
        EXPECT_EQ(LogCapture::lines(), c.warning.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{c.warning});
    }
    memcpy(serverAuthorityFile, saved, sizeof saved);
    unlink(file.c_str());
    rmdir(folder);
}

// A name with this machine's host name is tried first in its local form,
// for half the time-out, and then as given for the other half. Each attempt
// tries again until its time is up: the local socket here takes every
// connection and closes it, and nothing listens on the network port.
TEST(ServerConnection, TheLocalFormAndTheNameGivenShareTheTimeOut)
{
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    std::string path;
    int number = -1;
    for (int candidate = 700 + int(getpid() % 200); candidate < 1000 && number < 0; candidate++) {
        candidate = xvfbFreeDisplayNumber(candidate);
        if (candidate < 0)
            break;
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        path = "/tmp/.X11-unix/X" + std::to_string(candidate);
        strcpy(address.sun_path, path.c_str());
        if (bind(listener, (sockaddr *)&address, sizeof address) == 0)
            number = candidate;
    }
    ASSERT_GE(number, 0) << "no free display number";
    ASSERT_EQ(listen(listener, 4), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread closer([&] {
        while (!stop) {
            pollfd ready = {listener, POLLIN, 0};
            if (poll(&ready, 1, 20) == 1) {
                int connection = accept(listener, NULL, NULL);
                if (connection >= 0) {
                    accepted++;
                    close(connection);
                }
            }
        }
    });
    LogCapture capture("xproxy-test", {&logStepChannel});
    const std::string name = std::string(hostName()) + ":" + std::to_string(number);
    const uint64_t timeout = 8000;
    Display *display = NULL;
    int64_t start = nowMs();
    const char *message = xproxyConnectDisplay(name.c_str(), timeout, &display);
    int64_t took = nowMs() - start;
    stop = true;
    closer.join();
    close(listener);
    unlink(path.c_str());
    EXPECT_EQ(display, nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_NE(std::string(message).find("Can't connect to display '" + name + "' for 4 seconds"),
              std::string::npos)
        << message;
    EXPECT_GE(accepted.load(), 1) << "the local form was not tried";
    // Both halves ran out, and no attempt had the whole time-out.
    EXPECT_GE(took, int64_t(timeout) - 200);
    EXPECT_LT(took, int64_t(timeout) + 2000);
}

// An exit posted before the connect (a signal during start-up) is the
// connect's answer: no attempt is made, and the caller never gets success
// without a display.
TEST(ServerConnection, AnExitPostedBeforeAnyAttemptIsTheAnswer)
{
    const char *saved = exitMessage;
    exitMessage = "Received exit signal 2";
    Display *display = NULL;
    const char *message = xproxyConnectDisplay(":999", 10000, &display);
    exitMessage = saved;
    EXPECT_EQ(display, nullptr);
    EXPECT_STREQ(message, "Received exit signal 2");
}

} // namespace
