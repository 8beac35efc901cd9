// Tests of runtime/process: children, pipes, signal stacks, alarms, limits.
// Every test that touches signals, masks, timers or limits puts them back,
// because all runtime tests share one process.
#include "runtime/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Waits until the child has ended without reaping it, so that the next
// procPollExit sees a finished child whatever the machine's load.
void waitUntilEnded(pid_t pid) {
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT));
}

// Runs body in a forked child and returns the child's exit status, or -1
// when it did not exit normally. The child never returns into gtest.
template <typename Body>
int statusOfChild(Body body) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

char *dupText(const char *text) {
    return strdup(text);
}

// Spawns program with one argument; the strings are copies the call frees.
pid_t spawnWith(const char *program, const char *argument)
{
    char *strings[] = {dupText(program), dupText(argument)};
    pid_t pid = procSpawn(ArgVector{2, strings});
    free(strings[0]);
    free(strings[1]);
    return pid;
}

TEST(ProcessChild, SpawnAndReapReportsExitCodes) {
    struct Case {
        const char *name;
        const char *program;
        int exitCode;
        const char *exitText;
    } cases[] = {
        {"true", "/bin/true", 0, "true exited with code 0: "},
        {"false", "/bin/false", 1, "false exited with code 1: "},
        {"missing", "/nonexistent/program", 127,
         "missing exited with code 127:  - make sure the external program is installed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = spawnWith(c.program, "argument");
        ASSERT_GT(pid, 0);
        waitUntilEnded(pid);
        int code = -1;
        EXPECT_EQ(1, procPollExit(pid, &code));
        EXPECT_EQ(c.exitCode, code);
        EXPECT_STREQ(c.exitText, procExitText(c.name, code, nullptr));
        // Reaped: the child is gone, which reads as exit code 1.
        code = -1;
        EXPECT_EQ(1, procPollExit(pid, &code));
        EXPECT_EQ(1, code);
    }
}

TEST(ProcessChild, ChildKilledBySignalIsReapedAsNotExited) {
    pid_t pid = spawnWith("sleep", "30");
    ASSERT_GT(pid, 0);
    int code = -1;
    EXPECT_EQ(0, procPollExit(pid, &code)) << "still running";
    EXPECT_EQ(0, procKill(SIGKILL, pid));
    waitUntilEnded(pid);
    EXPECT_EQ(0, procPollExit(pid, &code)) << "ended by a signal";
    EXPECT_EQ(1, procPollExit(pid, &code));
    EXPECT_EQ(1, code);
}

TEST(ProcessChild, TerminateWaitsForTheChild) {
    pid_t pid = spawnWith("sleep", "30");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(nullptr, procTerminate(pid));
    // Already reaped by procTerminate: nothing is left to wait for.
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
    EXPECT_EQ(nullptr, procWait(pid));
}

TEST(ProcessChild, ExitTextsJoinOutputLinesAndAddHints) {
    struct Case {
        const char *name;
        int code;
        const char *output;
        const char *expected;
    } cases[] = {
        {"no hint", 2, "line one\nline two\n", "enc exited with code 2: line one line two "},
        {"not found", 127, "sh: x: not found\n",
         "enc exited with code 127: sh: x: not found  - make sure the external program is "
         "installed"},
        {"not executable", 126, "", "enc exited with code 126:  - command invoked is not executable"},
        {"control-c", 130, "partial", "enc exited with code 130: partial - terminated by Control-C"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *stream = *c.output ? fmemopen((void *)c.output, strlen(c.output), "r")
                                 : fopen("/dev/null", "r");
        ASSERT_NE(nullptr, stream);
        EXPECT_STREQ(c.expected, procExitText("enc", c.code, stream));
        fclose(stream);
    }
    // Output beyond what the text can show is still read to its end, so
    // that a child writing it never blocks on a full pipe.
    std::string longOutput(20000, 'x');
    FILE *stream = fmemopen(longOutput.data(), longOutput.size(), "r");
    std::string text = procExitText("enc", 1, stream);
    EXPECT_EQ(EOF, getc(stream));
    fclose(stream);
    EXPECT_EQ("enc exited with code 1: " + std::string(1023 - 24, 'x'), text);
}

TEST(ProcessShell, ExecShellRunsOrRefusesTheCommand) {
    // "exec " and the command must fit 8192 bytes with the terminator.
    const std::string exit3 = "/bin/sh -c 'exit 3'";
    struct Case {
        const char *name;
        std::string command;
        int status;  // 99: procExecShell returned instead of running the shell
    } cases[] = {
        {"runs through the shell", "/bin/sh -c 'exit 5'", 5},
        {"program not found", "/nonexistent/program", 127},
        {"fits the buffer", exit3 + std::string(8186 - exit3.size(), ' '), 3},
        {"too long is refused, not cut", exit3 + std::string(8187 - exit3.size(), ' '), 99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, statusOfChild([&] {
                      const char *message = procExecShell(c.command.c_str());
                      return message ? 99 : 98;
                  }));
    }
}

void markEnvironment(void *value) {
    setenv("PROCESS_TEST_MARK", (const char *)value, 1);
}

TEST(ProcessShell, PipesReadAndWriteACommand) {
    char mark[] = "set-up ran";
    FILE *in = procOpenPipe("/bin/sh -c 'printf \"a\\nb\\n\"; echo \"$PROCESS_TEST_MARK\"'", "r",
                            markEnvironment, mark);
    ASSERT_NE(nullptr, in);
    char buffer[100] = {};
    size_t length = fread(buffer, 1, sizeof buffer - 1, in);
    EXPECT_EQ("a\nb\nset-up ran\n", std::string(buffer, length));
    EXPECT_EQ(1, procClosePipe(in));
    EXPECT_EQ(-1, procClosePipe(in)) << "a closed pipe is forgotten";

    char path[] = "/tmp/process-pipe-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE *out = procOpenPipe((std::string("cat > ") + path).c_str(), "w", nullptr, nullptr);
    ASSERT_NE(nullptr, out);
    fputs("written through the pipe", out);
    EXPECT_EQ(1, procClosePipe(out));  // returns once cat has seen EOF and ended
    FILE *written = fopen(path, "r");
    ASSERT_NE(nullptr, written);
    length = fread(buffer, 1, sizeof buffer - 1, written);
    fclose(written);
    unlink(path);
    EXPECT_EQ("written through the pipe", std::string(buffer, length));

    EXPECT_EQ(nullptr, procOpenPipe("true", "rw", nullptr, nullptr));
    EXPECT_EQ(-1, procClosePipe(stdin));
}

TEST(ProcessShell, KillPipeEndsItsChild) {
    FILE *in = procOpenPipe("sleep 30", "r", nullptr, nullptr);
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(0, procKillPipe(in));
    EXPECT_EQ(EOF, getc(in)) << "the child's end is closed once it is dead";
    EXPECT_EQ(1, procClosePipe(in));
}

// ---- Signal stacks ----

template <int N>
void handler(int) {}

void baseHandler(int, siginfo_t *, void *) {}

ProcSignalHandler *const handlers[] = {handler<0>, handler<1>, handler<2>, handler<3>,
                                       handler<4>, handler<5>, handler<6>, handler<7>,
                                       handler<8>, handler<9>, handler<10>};

// The signal starts with an SA_SIGINFO handler of its own, so that the test
// sees whether popping the last handler gives back the whole disposition.
class ProcessSignals : public ::testing::Test {
protected:
    static constexpr int sig = SIGUSR2;
    struct sigaction original = {};

    void SetUp() override {
        struct sigaction base = {};
        base.sa_sigaction = baseHandler;
        base.sa_flags = SA_SIGINFO;
        sigemptyset(&base.sa_mask);
        ASSERT_EQ(0, sigaction(sig, &base, &original));
    }
    void TearDown() override {
        for (ProcSignalHandler *h : handlers)
            for (int i = 0; i < 12; i++)
                procPopSignal(h, sig);
        sigaction(sig, &original, nullptr);
    }
    static struct sigaction installed() {
        struct sigaction current = {};
        sigaction(sig, nullptr, &current);
        return current;
    }
    static void expectBase() {
        struct sigaction current = installed();
        EXPECT_TRUE(current.sa_flags & SA_SIGINFO);
        EXPECT_EQ((void *)baseHandler, (void *)current.sa_sigaction);
    }
    static void expectInstalled(ProcSignalHandler *h) {
        struct sigaction current = installed();
        EXPECT_FALSE(current.sa_flags & SA_SIGINFO);
        EXPECT_EQ((void *)h, (void *)current.sa_handler);
    }
};

TEST_F(ProcessSignals, PopBelowTheTopKeepsTheTopInstalled) {
    procPushSignal(handlers[0], sig);
    procPushSignal(handlers[1], sig);
    expectInstalled(handlers[1]);
    procPopSignal(handlers[0], sig);
    expectInstalled(handlers[1]);
    procPopSignal(handlers[2], sig);  // never pushed: nothing changes
    expectInstalled(handlers[1]);
    procPopSignal(handlers[1], sig);
    expectBase();
}

TEST_F(ProcessSignals, PopOfTheTopReinstallsTheOneBelow) {
    procPushSignal(handlers[0], sig);
    procPushSignal(handlers[1], sig);
    procPushSignal(handlers[2], sig);
    procPopSignal(handlers[1], sig);  // the middle one: the others close up
    procPopSignal(handlers[2], sig);
    expectInstalled(handlers[0]);
    procPopSignal(handlers[0], sig);
    expectBase();
}

TEST_F(ProcessSignals, PushOntoAFullStackIsNotRecorded) {
    for (int i = 0; i < 10; i++)
        procPushSignal(handlers[i], sig);
    procPushSignal(handlers[10], sig);
    expectInstalled(handlers[10]);
    procPopSignal(handlers[10], sig);
    expectInstalled(handlers[10]);
    procPopSignal(handlers[9], sig);
    expectInstalled(handlers[8]);
    for (int i = 8; i >= 0; i--)
        procPopSignal(handlers[i], sig);
    expectBase();
}

// The signal is already pending when the wait begins: a wait that tested its
// flag and then paused would sleep for ever.
TEST_F(ProcessSignals, WaitDoesNotMissASignalThatCameFirst) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, sig);
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &blocked, &previous));
    pid_t child = fork();
    if (child == 0) {
        kill(getppid(), sig);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    procWaitForSignal(sig);
    sigset_t pending, mask;
    sigpending(&pending);
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&pending, sig)) << "the signal was taken by the wait";
    EXPECT_TRUE(sigismember(&mask, sig)) << "the caller's mask is back";
    expectBase();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

TEST_F(ProcessSignals, SignalAndWaitGetsTheAnswerBack) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, sig);
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &blocked, &previous));
    pid_t child = fork();
    if (child == 0) {
        int received = 0;
        sigwait(&blocked, &received);
        kill(getppid(), sig);
        _exit(received == sig ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    procSignalAndWait(sig, child);
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expectBase();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// ---- Alarm ----

class ProcessAlarm : public ::testing::Test {
protected:
    struct sigaction originalAction = {};
    struct itimerval originalTimer = {};

    void SetUp() override {
        sigaction(SIGALRM, nullptr, &originalAction);
        getitimer(ITIMER_REAL, &originalTimer);
    }
    void TearDown() override {
        setitimer(ITIMER_REAL, &originalTimer, nullptr);
        sigaction(SIGALRM, &originalAction, nullptr);
    }
    static long remainingSeconds() {
        struct itimerval timer;
        getitimer(ITIMER_REAL, &timer);
        return timer.it_value.tv_sec;
    }
    static void *installedHandler() {
        struct sigaction current;
        sigaction(SIGALRM, nullptr, &current);
        return (void *)current.sa_handler;
    }
};

TEST_F(ProcessAlarm, NestedStartsArmOnceAndTheOutermostStopRestores) {
    struct itimerval outer = {};
    outer.it_value.tv_sec = 1000;
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &outer, nullptr));
    void *before = installedHandler();

    procAlarmStart(5000, procAlarmHandler);
    EXPECT_LT(remainingSeconds(), 5);
    EXPECT_EQ((void *)procAlarmHandler, installedHandler());
    procAlarmStart(60000, handler<0>);
    EXPECT_LT(remainingSeconds(), 5) << "an inner start does not re-arm";
    EXPECT_EQ((void *)procAlarmHandler, installedHandler());

    EXPECT_EQ(0, procAlarmStop());
    EXPECT_LT(remainingSeconds(), 5) << "an inner stop restores nothing";
    EXPECT_EQ(0, procAlarmStop());
    EXPECT_GT(remainingSeconds(), 900) << "the caller's timer is back";
    EXPECT_EQ(before, installedHandler());
}

TEST_F(ProcessAlarm, FiredIsReportedOnceByTheNextStop) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &blocked, &previous));
    procAlarmStart(1, procAlarmHandler);
    procAlarmStart(1, procAlarmHandler);
    sigset_t waiting = previous;
    sigdelset(&waiting, SIGALRM);
    sigsuspend(&waiting);  // returns once the handler has run
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(1, procAlarmStop());
    EXPECT_EQ(0, procAlarmStop()) << "the flag was cleared by the first stop";
}

// ---- Limits and texts ----

class ProcessLimits : public ::testing::Test {
protected:
    struct rlimit originalFiles = {}, originalCore = {};
    void SetUp() override {
        getrlimit(RLIMIT_NOFILE, &originalFiles);
        getrlimit(RLIMIT_CORE, &originalCore);
    }
    void TearDown() override {
        setrlimit(RLIMIT_NOFILE, &originalFiles);
        setrlimit(RLIMIT_CORE, &originalCore);
    }
};

TEST_F(ProcessLimits, RaiseLimitLiftsTheSoftLimitToTheHardOne) {
    if (originalFiles.rlim_max <= 64)
        GTEST_SKIP() << "hard limit too low to lower the soft one";
    struct rlimit lowered = {64, originalFiles.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
    procRaiseLimit(RLIMIT_NOFILE);
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(originalFiles.rlim_max, now.rlim_cur);
}

TEST_F(ProcessLimits, SummaryListsFiniteLimitsWithoutTrailingSeparator) {
    struct rlimit files = {64, originalFiles.rlim_max};
    struct rlimit core = {0, originalCore.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
    ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &core));
    std::string summary = procResourceSummary();
    EXPECT_EQ(0u, summary.find(std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " co, "));
    EXPECT_NE(std::string::npos, summary.find(", 0 bytes cs, ")) << summary;
    EXPECT_NE(std::string::npos, summary.find(", 64 fds")) << summary;
    EXPECT_LT(summary.find(" cs, "), summary.find(" fds")) << "limits keep their order";
    ASSERT_GE(summary.size(), 2u);
    EXPECT_NE(", ", summary.substr(summary.size() - 2));
}

TEST(ProcessText, QuoteArgQuotesEmptyAndBlankTexts) {
    std::string longText(2000, 'x');
    struct Case {
        const char *name;
        const char *text;
        std::string expected;
    } cases[] = {
        {"empty", "", "\"\""},
        {"null", nullptr, "\"\""},
        {"plain", "abc", "abc"},
        {"blank", "a b", "\"a b\""},
        {"tab", "a\tb", "\"a\tb\""},
        {"cut at 1020", longText.c_str(), std::string(1020, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, procQuoteArg(c.text));
    }
}

TEST(ProcessText, EnvPathJoinsValueAndSuffix) {
    const char *variable = "PROCESS_TEST_DIR";
    struct Case {
        const char *name;
        const char *value;  // NULL: unset
        const char *suffix;
        const char *expected;
    } cases[] = {
        {"plain", "/opt", "/bin", "/opt/bin"},
        {"no doubled slash", "/opt/", "/bin", "/opt/bin"},
        {"suffix without slash kept whole", "/opt/", "bin", "/opt/bin"},
        {"unset", nullptr, "/bin", "$PROCESS_TEST_DIR/bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value)
            setenv(variable, c.value, 1);
        else
            unsetenv(variable);
        EXPECT_STREQ(c.expected, procEnvPath(variable, c.suffix));
    }
    unsetenv(variable);
}

TEST(ProcessUser, SetUserSwitchesGroupBeforeUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch users";
    struct Case {
        const char *name;
        const char *userGroup;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"numbers", "65534:65533", 65534, 65533},
        {"user only", "65534", 65534, 0},
        {"unknown user name changes nothing", "no-such-user-here", 0, 0},
        {"unknown group name, known user", "65534:no-such-group-here", 65534, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, statusOfChild([&] {
                      if (setgid(0) != 0 || procSetUser(c.userGroup))
                          return 1;
                      return getuid() == c.uid && getgid() == c.gid ? 0 : 2;
                  }));
    }
}

}  // namespace
