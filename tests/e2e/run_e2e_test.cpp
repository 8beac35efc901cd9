// e2e/run_e2e_test.cpp - a new user's first steps, as the README gives them:
// scripts/run from a fresh clone of this checkout (its committed tree, which
// is what a clone gets) without a display, so with an Xvfb of its own; the
// programs a user tries first through the proxy, then Ctrl-C. The clone
// builds the program alone, under build/ of this checkout so that ccache's
// base directory serves its compiles. Started again with "glxVorn on", it
// says on the terminal that GL is rendered inside the program.
#include <gtest/gtest.h>

#include "e2e/proxyrun.h"
#include "e2e/rawclient.h"
#include "support/xvfb.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string shellQuoted(const std::string &text)
{
    return "'" + text + "'";
}

// A clone of the checkout in a directory of its own, removed at the end.
struct FreshClone {
    FreshClone()
    {
        std::string pattern = ORT_CHECKOUT_PATH "/build/fresh-clone-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == NULL)
            return;
        directory = name.data();
        path = directory + "/clone";
        std::string command =
            "git clone -q " + shellQuoted(ORT_CHECKOUT_PATH) + " " + shellQuoted(path) + " 2>&1";
        cloned = std::system(command.c_str()) == 0;
    }
    ~FreshClone()
    {
        if (!directory.empty())
            std::system(("rm -rf " + shellQuoted(directory)).c_str());
    }
    std::string directory, path;
    bool cloned = false;
};

// scripts/run of the clone, in a process group of its own as a terminal's
// foreground job would be, its output (the log included) in a file.
class RunScript {
public:
    RunScript(const std::string &clone, const std::string &logPath,
              const std::vector<std::string> &words = {})
        : logPath_(logPath)
    {
        std::string script = clone + "/scripts/run";
        std::vector<char *> argv = {script.data()};
        std::vector<std::string> copies = words;
        for (std::string &word : copies)
            argv.push_back(word.data());
        argv.push_back(NULL);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(log, 1);
            dup2(log, 2);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            unsetenv("DISPLAY");
            // A build beside the other tests, not over them.
            setenv("CMAKE_BUILD_PARALLEL_LEVEL", "4", 1);
            execv(script.c_str(), argv.data());
            _exit(127);
        }
        close(log);
    }
    ~RunScript()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, NULL, 0);
        }
    }
    std::string log() const { return fileText(logPath_); }
    // Ctrl-C on a terminal: SIGINT to the whole foreground group.
    void interrupt() const { kill(-pid_, SIGINT); }
    // kill -HUP to the script alone.
    void hangUp() const { kill(pid_, SIGHUP); }
    // The exit status, -1 for a signal or when it still runs after ms.
    int wait(int ms)
    {
        int status = 0;
        if (!ProxyRun::waitUntil(ms, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }))
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool ended() { return waitpid(pid_, NULL, WNOHANG) == pid_ ? (pid_ = -1, true) : false; }

private:
    std::string logPath_;
    pid_t pid_ = -1;
};

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// What a first session tries, each of which failed once under the README's
// first command: typing and the pointer (xdotool needs XKEYBOARD), the
// screen's modes (RANDR), the keyboard map and GL (the Xvfb's indirect GLX).
struct FirstClient {
    const char *name;
    std::vector<std::string> argv;
    const char *output; // a pattern the output must hold
};

const FirstClient firstClients[] = {
    {"xdpyinfo", {"xdpyinfo"}, "vendor string: +Quorvantic OrtrellOrmedis"},
    {"xdotool type", {"xdotool", "type", "hello"}, ""},
    {"xdotool getmouselocation",
     {"xdotool", "getmouselocation"},
     "^x:[0-9]+ y:[0-9]+ screen:0 window:[0-9]+"},
    {"xrandr", {"xrandr"}, "Screen 0: minimum"},
    {"setxkbmap", {"setxkbmap", "-query"}, "layout: +us"},
    {"glxinfo", {"glxinfo"}, "server glx version string: 1\\.4"},
};

// scripts/run with the words until its proxy serves: *proxy its display
// ("" when it never did), *xvfb the pid of its Xvfb, *text its output, and
// *named the pid the ready line names.
void startServing(const FreshClone &clone, const std::string &logPath,
                  const std::vector<std::string> &words, std::unique_ptr<RunScript> *run,
                  std::string *text, std::string *proxy, pid_t *xvfb, pid_t *named = NULL)
{
    std::regex startedLine("Started Xvfb on (:[0-9]+) \\(pid ([0-9]+)\\)\n");
    std::regex readyLine("ready: DISPLAY=(:[0-9]+) \\(in front of (:[0-9]+)\\), pid ([0-9]+); "
                         "Ctrl-C or kill ([0-9]+) stops it\n");
    // The proxy takes the first free number after the Xvfb's; another test
    // may take it first, and then the next start picks another.
    for (int attempt = 0; attempt < 3 && proxy->empty(); attempt++) {
        *run = std::make_unique<RunScript>(clone.path, logPath, words);
        // A first build takes minutes on a loaded machine.
        ProxyRun::waitUntil(30 * 60 * 1000, [&] {
            *text = (*run)->log();
            std::smatch started, ready;
            if (std::regex_search(*text, ready, readyLine) &&
                std::regex_search(*text, started, startedLine)) {
                EXPECT_EQ(ready[2], started[1]) << *text;
                EXPECT_EQ(ready[3], ready[4]) << *text;
                *xvfb = std::stoi(started[2]);
                *proxy = ready[1];
                if (named)
                    *named = std::stoi(ready[3]);
            }
            return !proxy->empty() || (*run)->ended();
        });
        if (text->find("Can't establish listening port") == std::string::npos)
            break;
    }
}

TEST(RunScript, FromAFreshCloneItServesTheFirstClientsHupResetsItAndCtrlCEndsIt)
{
    if (std::system("git -C " ORT_CHECKOUT_PATH " rev-parse --git-dir >/dev/null 2>&1") != 0)
        GTEST_SKIP() << ORT_CHECKOUT_PATH " is no git checkout to clone";
    FreshClone clone;
    ASSERT_TRUE(clone.cloned) << clone.path;

    std::string logPath = clone.directory + "/run.log";
    std::unique_ptr<RunScript> run;
    std::string text, proxy;
    pid_t xvfb = -1;
    startServing(clone, logPath, {}, &run, &text, &proxy, &xvfb);
    ASSERT_FALSE(proxy.empty()) << text;
    EXPECT_EQ(occurrences(text, "ready: "), 1u) << text;
    // Only the program was built.
    EXPECT_EQ(access((clone.path + "/build/release/bin/ortrellormedis").c_str(), X_OK), 0);
    EXPECT_NE(access((clone.path + "/build/release/tests/proxy_tests").c_str(), F_OK), 0);

    for (const FirstClient &c : firstClients) {
        SCOPED_TRACE(c.name);
        ClientResult client = runXClient(proxy, c.argv, 60000, {"XAUTHORITY=/nonexistent"});
        EXPECT_EQ(client.exitStatus, 0) << client.errors << run->log();
        EXPECT_TRUE(std::regex_search(client.output, std::regex(c.output))) << client.output;
    }

    // A HUP to the script (what closing its terminal sends) resets the
    // proxy, which lets go of the clients of the run, and leaves the Xvfb
    // and the script running: the proxy serves again.
    RawClient held;
    ASSERT_TRUE(held.connect(proxy));
    ASSERT_EQ(held.setup(), 1) << held.reason;
    run->hangUp();
    EXPECT_TRUE(held.endedWithin(60000)) << run->log();
    EXPECT_EQ(kill(xvfb, 0), 0) << run->log();
    ClientResult again = runXClient(proxy, {"xdpyinfo"}, 60000, {"XAUTHORITY=/nonexistent"});
    EXPECT_EQ(again.exitStatus, 0) << again.errors << run->log();

    run->interrupt();
    EXPECT_EQ(run->wait(60000), 0) << run->log();
    text = run->log();
    EXPECT_NE(text.find("EXITED: Received exit signal 2 ("), std::string::npos) << text;
    // A start from the checkout is quiet while all is well: no warning, no
    // extension this build lacks, no note of GLX the display does not serve.
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    EXPECT_EQ(text.find("Not built yet"), std::string::npos) << text;
    EXPECT_EQ(text.find("does not support extension"), std::string::npos) << text;
    EXPECT_EQ(text.find("No such file or directory"), std::string::npos) << text;
    // The script's Xvfb ended with it and was reaped.
    ASSERT_GT(xvfb, 0);
    EXPECT_TRUE(kill(xvfb, 0) != 0 && errno == ESRCH) << "Xvfb " << xvfb << " still there";

    // GL rendered by the program, as the README starts it: its word after
    // the script's screen entry. The terminal says so by default, with the
    // renderer and version glxinfo then sees through the proxy.
    std::unique_ptr<RunScript> gl;
    std::string glText, glProxy;
    pid_t glXvfb = -1, glNamed = -1;
    startServing(clone, clone.directory + "/gl.log", {"glxVorn", "on"}, &gl, &glText, &glProxy,
                 &glXvfb, &glNamed);
    ASSERT_FALSE(glProxy.empty()) << glText;
    std::smatch said;
    std::regex announced("\n[0-9:]+ GL for display " + glProxy +
                         " is rendered inside the program by (.+), offering GL ([0-9.]+) \\(");
    ASSERT_TRUE(std::regex_search(glText, said, announced)) << glText;
    EXPECT_EQ(occurrences(glText, "GL for display "), 1u) << glText;
    ClientResult info = runXClient(glProxy, {"glxinfo", "-B"}, 120000,
                                   {"XAUTHORITY=/nonexistent", "LIBGL_ALWAYS_INDIRECT=1"});
    EXPECT_EQ(info.exitStatus, 0) << info.errors << gl->log();
    EXPECT_NE(info.output.find("\nOpenGL renderer string: " + said[1].str() + "\n"),
              std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("\nOpenGL version string: 1.4 (" + said[2].str() + ")\n"),
              std::string::npos)
        << info.output;
    // The README's way to stop it from another terminal: kill the pid the
    // ready line names, the proxy's.
    ASSERT_GT(glNamed, 0);
    kill(glNamed, SIGTERM);
    EXPECT_EQ(gl->wait(60000), 0) << gl->log();
    EXPECT_NE(gl->log().find("EXITED: Received exit signal 15 ("), std::string::npos) << gl->log();

    // The caller's words start a statement: a mistyped one is named as an
    // unknown word at the start of a statement (which could also have been
    // a file's name), not as a value of the script's own last statement. A
    // keyword written last without its value is ignored, as the program
    // ignores it: the proxy serves.
    struct Words {
        std::vector<std::string> words;
        const char *said; // a part of the output; "" for a start that serves
    };
    const Words cases[] = {
        {{"noRest", "on"}, "Syntax error or no configuration file 'noRest' in command-line"},
        {{"noRest", "on", "screen", "main", "display", ":0"}, "no configuration file 'noRest'"},
        {{"noReset"}, ""},
    };
    for (const Words &c : cases) {
        SCOPED_TRACE(c.words.front() + " ... " + c.words.back());
        std::unique_ptr<RunScript> typo;
        std::string typoText, typoProxy;
        pid_t typoXvfb = -1;
        if (c.said[0] == '\0') {
            startServing(clone, clone.directory + "/words.log", c.words, &typo, &typoText,
                         &typoProxy, &typoXvfb);
            ASSERT_FALSE(typoProxy.empty()) << typoText;
            typo->interrupt();
            EXPECT_EQ(typo->wait(60000), 0) << typo->log();
            continue;
        }
        typo = std::make_unique<RunScript>(clone.path, clone.directory + "/words.log", c.words);
        EXPECT_EQ(typo->wait(5 * 60 * 1000), 1) << typo->log();
        typoText = typo->log();
        EXPECT_NE(typoText.find(c.said), std::string::npos) << typoText;
        EXPECT_EQ(typoText.find("for statement"), std::string::npos) << typoText;
    }
}

// What a command prints on standard output; *status its exit status.
std::string commandOutput(const std::string &command, int *status)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    *status = pclose(pipe);
    return output;
}

// scripts/test --quick builds the targets it names after "release" (the
// program and the unit test programs): ninja's commands for them, in a fresh
// configuration of this checkout, holds the program and every unit test
// program and nothing of the end-to-end tests, the fuzzers or the benchmark.
TEST(TestScript, TheQuickTierBuildsOnlyWhatItRuns)
{
    std::string script = fileText(ORT_CHECKOUT_PATH "/scripts/test");
    std::smatch build;
    ASSERT_TRUE(std::regex_search(script, build,
                                  std::regex("\n  timed \"build release[^\"]*\" prepare "
                                             "\"\\$top/scripts/build\" release ([^\n]+)\n")))
        << "scripts/test --quick builds no named targets";
    std::string targets = build[1];

    std::string pattern = ORT_CHECKOUT_PATH "/build/quick-plan-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    std::string directory = name.data();
    int status = 0;
    std::string configured = commandOutput("cmake -S " + shellQuoted(ORT_CHECKOUT_PATH) + " -B " +
                                               shellQuoted(directory) +
                                               " -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo 2>&1",
                                           &status);
    std::string plan;
    if (status == 0)
        plan = commandOutput("ninja -C " + shellQuoted(directory) + " -t commands " + targets +
                                 " 2>&1",
                             &status);
    std::system(("rm -rf " + shellQuoted(directory)).c_str());
    ASSERT_EQ(status, 0) << configured << plan;

    for (const char *wanted : {"bin/ortrellormedis", "tests/runtime_tests", "tests/xhelpers_tests",
                               "tests/proxy_tests", "tests/xext_tests", "tests/encoding_tests"})
        EXPECT_NE(plan.find(std::string(" -o ") + wanted + " "), std::string::npos)
            << wanted << " is not built\n"
            << plan;
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);)
        for (const char *unwanted : {"e2e", "bench", "fuzz", "ortglgears", "gllitscene", "tsan"})
            EXPECT_EQ(line.find(unwanted), std::string::npos) << line;
}

} // namespace
