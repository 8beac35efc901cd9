// The configuration language's reading of texts: an empty file, and hostile
// texts that must cost neither much time nor much memory.
#include "Proxy/config/plurivoxfixture.h"
#include "runtime/process.h"

#include <signal.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> capturedLog;

void captureLog(LogChannel *, const char *, int, const char *message)
{
    capturedLog.push_back(message);
}

TEST_F(ConfigText, EmptyFileIsReportedAsAWarning)
{
    std::ofstream(dir + "/empty.conf");
    capturedLog.clear();
    logEnable(logWarningChannel);
    LogWriteHook *savedHook = logWriteHook;
    logWriteHook = captureLog;
    Dump dump;
    std::string failure = parse("source $CONFDIR/empty.conf", &dump);
    logWriteHook = savedHook;
    EXPECT_EQ("", failure);
    EXPECT_EQ(std::vector<std::string>{"Configuration file '" + dir + "/empty.conf' is empty"},
              capturedLog);
}

// ---- Hostile texts: time and memory ----

// The calling thread's CPU time: what a parse costs, however loaded the
// machine is (its wall time is not).
double cpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A 2 MB file whose first statement reads itself again: every nesting level
// shares the one text, so it ends at the depth limit quickly and without a
// copy per level (that was 2 GB). The parse runs in a child of its own so
// that its peak memory is measured alone.
TEST_F(ConfigText, SelfSourcingFileHoldsOneCopyOfItsText)
{
    std::string text = "source $CONFDIR/self.conf\n";
    while (text.size() < 2 * 1024 * 1024)
        text += "nice 1 # padding that makes the file large\n";
    std::ofstream(dir + "/self.conf") << text;
    int report[2];
    ASSERT_EQ(0, pipe(report));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        double start = cpuSeconds();
        Dump dump;
        std::string failure = parse("source $CONFDIR/self.conf", &dump);
        double seconds = cpuSeconds() - start;
        getrusage(RUSAGE_SELF, &after);
        std::string line = std::to_string(after.ru_maxrss - before.ru_maxrss) + " " +
                           std::to_string(seconds) + " " + failure;
        ssize_t written = write(report[1], line.data(), line.size());
        _exit(written == ssize_t(line.size()) ? 0 : 1);
    }
    close(report[1]);
    std::string line;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        line.append(buffer, size_t(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
    long growthKb = 0;
    double seconds = 0;
    int consumed = 0;
    ASSERT_EQ(2, sscanf(line.c_str(), "%ld %lf %n", &growthKb, &seconds, &consumed)) << line;
    EXPECT_EQ("Maximum recursion level reached (possible cyclic source command) in " + dir +
                  "/self.conf, line 1",
              line.substr(size_t(consumed)));
    EXPECT_LT(growthKb, 200 * 1024) << "peak memory grew by " << growthKb << " kB";
    EXPECT_LT(seconds, 10.0);
}

// "source -" from a pipe that has more to give than any configuration may
// hold stops at the size bound instead of reading on.
TEST_F(ConfigText, EndlessStandardInputStopsAtTheSizeBound)
{
    int channel[2];
    ASSERT_EQ(0, pipe(channel));
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(channel[0]);
        std::string chunk;
        while (chunk.size() < 65536)
            chunk += "nice 1\n";
        for (int i = 0; i < 1024 && write(channel[1], chunk.data(), chunk.size()) > 0; i++) {
        }
        _exit(0);
    }
    close(channel[1]);
    int saved = dup(0);
    dup2(channel[0], 0);
    close(channel[0]);
    clearerr(stdin);
    Dump dump;
    std::string failure = parse("nice 2\nsource -", &dump);
    __fpurge(stdin); // what was read ahead from the pipe is no input of later tests
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    kill(writer, SIGKILL);
    waitpid(writer, NULL, 0);
    EXPECT_EQ("Configuration file '-' is too large (over 4 MB) in command-line parameter, line 2",
              failure);
}

// Comment lines are gathered in linear time: 3 MB of them, over which a
// quadratic gathering spends most of a minute, take a fraction of a second of
// CPU time.
TEST_F(ConfigText, CommentLinesAreGatheredInLinearTime)
{
    std::string text;
    for (int i = 0; i < 3 * 512 * 1024; i++)
        text += "#\n";
    text += "nice 3";
    double start = cpuSeconds();
    Dump dump;
    std::string failure = parse(text, &dump);
    double seconds = cpuSeconds() - start;
    EXPECT_EQ("", failure);
    EXPECT_EQ("3", dump["nice"]);
    EXPECT_EQ(size_t(3 * 512 * 1024 * 3), dump["comment"].size()); // "#\\n" each
    EXPECT_LT(seconds, 10.0);
}

} // namespace
