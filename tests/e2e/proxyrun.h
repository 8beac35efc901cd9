// e2e/proxyrun.h - the program started through its wrapper in front of a
// real display, with its log on standard error going to a file of the
// test's own; killed and reaped at the end of the test.
#pragma once
#include "support/xvfb.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

inline std::string fileText(const std::string &path)
{
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// A file another process appends to, read from where the last read ended:
// a poll costs what was written since, not the whole file again.
class GrowingFile {
public:
    GrowingFile() = default;
    explicit GrowingFile(std::string path) : path_(std::move(path)) {}
    // Starts again from the beginning of the file at path.
    void reset(std::string path)
    {
        path_ = std::move(path);
        text_.clear();
    }
    // The text with what was appended since the last call.
    const std::string &update()
    {
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text_;
        char buffer[1 << 16];
        for (;;) {
            ssize_t n = pread(fd, buffer, sizeof buffer, off_t(text_.size()));
            if (n <= 0)
                break;
            text_.append(buffer, size_t(n));
        }
        close(fd);
        return text_;
    }
    const std::string &text() const { return text_; }

private:
    std::string path_, text_;
};

class ProxyRun {
public:
    // extraEnvironment: further "NAME=value" entries of the program's
    // environment; wrapper: a copy of bin/ortrellormedis elsewhere makes the
    // directory above it the installation.
    ProxyRun(const std::string &realDisplay, const std::vector<std::string> &configuration,
             const std::vector<std::string> &extraEnvironment = {},
             const std::string &wrapper = ORT_CHECKOUT_PATH "/bin/ortrellormedis")
    {
        char directory[] = "/tmp/ortstartXXXXXX";
        if (!mkdtemp(directory))
            return;
        directory_ = directory;
        logPath_ = directory_ + "/stderr";
        // Another test may take the free number first: then a later one.
        for (int attempt = 0, first = 600 + getpid() % 300; attempt < 20; attempt++) {
            // The program takes no lock file of its own: without one, an
            // Xvfb of a test running beside this one would see the number as
            // free while the program is still starting, and one of the two
            // would be refused.
            lock_ = std::make_unique<DisplayNumberLock>(first + 7 * attempt);
            if (lock_->number() < 0)
                lock_ = std::make_unique<DisplayNumberLock>(20);
            number_ = lock_->number();
            std::vector<std::string> arguments =
                {wrapper,   ":" + std::to_string(number_), "log", "stderr", "logTypes",
                 "verbose", "serverAuthorization",         "none"};
            arguments.insert(arguments.end(), configuration.begin(), configuration.end());
            std::vector<std::string> environment =
                {"ORTRELLORMEDIS_PROGRAM=" ORT_PROGRAM_PATH, "ORTRELLORMEDIS_HOME=" + directory_,
                 "ORTRELLORMEDIS_ETC=" + directory_, "DISPLAY=" + realDisplay,
                 std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
            environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
            start(arguments, environment);
            const char refused[] = "Can't establish listening port";
            // Whichever comes first. On a loaded machine the wrapper alone
            // may take many seconds before the program logs its first line;
            // giving up earlier would leave a refused number in use.
            waitUntil(120000, [&] {
                std::string text = log();
                return text.find(refused) != std::string::npos ||
                       text.find("Connecting to display") != std::string::npos ||
                       text.find("EXITED") != std::string::npos;
            });
            if (log().find(refused) == std::string::npos)
                return;
            wait();
            lock_.reset();
        }
    }
    ~ProxyRun()
    {
        // SIGTERM first: the program removes its socket file as it exits,
        // which SIGKILL would leave behind to take the number from later
        // runs.
        if (pid_ > 0 && (kill(pid_, SIGTERM) != 0 || wait(3000) == -1) && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, NULL, 0);
        }
        if (!directory_.empty())
            std::system(("rm -rf '" + directory_ + "'").c_str());
        lock_.reset();
    }
    int number() const { return number_; }
    pid_t pid() const { return pid_; } // the program's own: the wrapper execs it
    std::string log() const { return log_.update(); }
    // Waits until the log holds the text; false at the time-out. Each poll
    // looks only at what was logged since the last.
    bool waitFor(const std::string &text, int ms = 20000) const
    {
        size_t from = 0;
        return waitUntil(ms, [&] {
            const std::string &all = log_.update();
            if (all.find(text, from) != std::string::npos)
                return true;
            if (all.size() >= text.size())
                from = all.size() - text.size() + 1;
            return false;
        });
    }
    size_t count(const std::string &text) const
    {
        const std::string &all = log_.update();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            n++;
        return n;
    }
    void signal(int number) const { kill(pid_, number); }
    // The exit status, -1 for a signal or when it still runs after ms.
    int wait(int ms = 20000)
    {
        int status = 0;
        bool ended = waitUntil(ms, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    template <typename Condition> static bool waitUntil(int ms, Condition condition)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    void start(const std::vector<std::string> &arguments,
               const std::vector<std::string> &environment)
    {
        std::vector<char *> argv, envp;
        for (const std::string &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(NULL);
        for (const std::string &e : environment)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(NULL);
        int errors = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        log_.reset(logPath_);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(errors, 2);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(errors);
    }

    std::string directory_;
    std::string logPath_;
    std::unique_ptr<DisplayNumberLock> lock_;
    mutable GrowingFile log_;
    int number_ = -1;
    pid_t pid_ = -1;
};
