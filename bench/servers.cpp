// bench/servers.cpp - starting, awaiting and ending Xvfb, the relay and the
// proxy of a benchmark run.
#include "servers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string socketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Waits up to timeoutMs for Xvfb's -displayfd line; true when it came.
bool readReadyLine(int fd, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (line.find('\n') == std::string::npos) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - Clock::now()).count());
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char chunk[32];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) return false;
        line.append(chunk, size_t(got));
    }
    return true;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Appended rather than "+": GCC 12 warns falsely (-Wrestrict) on ":" + text.
std::string benchDisplayName(int number) {
    std::string name = ":";
    name += std::to_string(number);
    return name;
}

std::string benchMakeAuthority(BenchAuthority *authority) {
    char directory[] = "/tmp/ortbenchXXXXXX";
    if (!mkdtemp(directory)) return std::string("mkdtemp: ") + strerror(errno);
    authority->directory = directory;
    authority->path = authority->directory + "/authority";
    int file = open(authority->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return authority->path + ": " + strerror(errno);
    close(file);
    if (getentropy(authority->serverCookie, sizeof authority->serverCookie) != 0 ||
        getentropy(authority->proxyCookie, sizeof authority->proxyCookie) != 0)
        return std::string("getentropy: ") + strerror(errno);
    return "";
}

// One entry as the authority library reads it: family, address, display
// number, name and data, each counted by a 16-bit big-endian length.
std::string benchAddCookie(const BenchAuthority &authority, int number, const uint8_t cookie[16]) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string entry;
    auto counted = [&entry](const std::string &bytes) {
        entry += char(bytes.size() >> 8);
        entry += char(bytes.size() & 0xff);
        entry += bytes;
    };
    entry += '\x01';  // FamilyLocal, 256
    entry += '\x00';
    counted(host);
    counted(std::to_string(number));
    counted("MIT-MAGIC-COOKIE-1");
    counted(std::string(reinterpret_cast<const char *>(cookie), 16));
    FILE *file = fopen(authority.path.c_str(), "ab");
    if (!file) return authority.path + ": " + strerror(errno);
    bool written = fwrite(entry.data(), 1, entry.size(), file) == entry.size();
    return fclose(file) == 0 && written ? "" : authority.path + ": cannot write";
}

void benchRemoveAuthority(const BenchAuthority &authority) {
    if (authority.directory.empty()) return;
    unlink(authority.path.c_str());
    rmdir(authority.directory.c_str());
}

void benchAdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

int benchFreeDisplayNumber(int first) {
    for (int n = first; n < 1000; n++)
        if (!exists(socketPath(n)) && !exists("/tmp/.X" + std::to_string(n) + "-lock")) return n;
    return -1;
}

void ServerProcess::residentKb(long *peak, long *current) const {
    *peak = *current = -1;
    if (pid_ > 0) benchReadResident(("/proc/" + std::to_string(pid_) + "/status").c_str(), peak,
                                    current);
}

namespace {

// The live children of a process: the children lists of its threads.
std::vector<pid_t> liveChildren(pid_t pid) {
    std::vector<pid_t> children;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(base.c_str());
    if (!tasks) return children;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        if (FILE *list = fopen((base + "/" + task->d_name + "/children").c_str(), "r")) {
            int child;
            while (fscanf(list, "%d", &child) == 1) children.push_back(pid_t(child));
            fclose(list);
        }
    }
    closedir(tasks);
    return children;
}

// The time on a CPU of a process's threads in ns (schedstat, finer than
// the clock ticks of stat); with reaped also the cutime + cstime ticks of
// its ended children, and always the time of its live children.
double processNs(pid_t pid, bool reaped) {
    std::string base = "/proc/" + std::to_string(pid);
    DIR *tasks = opendir((base + "/task").c_str());
    if (!tasks) return -1;
    double ns = 0;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        unsigned long long onCpu = 0;
        if (FILE *schedstat = fopen((base + "/task/" + task->d_name + "/schedstat").c_str(), "r")) {
            if (fscanf(schedstat, "%llu", &onCpu) == 1) ns += double(onCpu);
            fclose(schedstat);
        }
    }
    closedir(tasks);
    for (pid_t child : liveChildren(pid)) ns += std::max(0.0, processNs(child, false));
    if (!reaped) return ns;
    FILE *stat = fopen((base + "/stat").c_str(), "r");
    if (!stat) return ns;
    char text[1024] = {};
    size_t got = fread(text, 1, sizeof text - 1, stat);
    fclose(stat);
    text[got] = 0;
    const char *after = strrchr(text, ')');  // the name may hold blanks
    long childUser, childSystem;
    if (after && sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %ld %ld",
                        &childUser, &childSystem) == 2)
        ns += double(childUser + childSystem) * 1e9 / double(sysconf(_SC_CLK_TCK));
    return ns;
}

// VmRSS of /proc/<pid>/status in KB, -1 when it cannot be read.
long residentOf(pid_t pid) {
    long peak = -1, current = -1;
    benchReadResident(("/proc/" + std::to_string(pid) + "/status").c_str(), &peak, &current);
    return current;
}

}  // namespace

void benchReadResident(const char *statusPath, long *peak, long *current) {
    *peak = *current = -1;
    FILE *status = fopen(statusPath, "r");
    if (!status) return;
    char line[256];
    while (fgets(line, sizeof line, status)) {
        long value;
        if (sscanf(line, "VmHWM: %ld kB", &value) == 1) *peak = value;
        if (sscanf(line, "VmRSS: %ld kB", &value) == 1) *current = value;
    }
    fclose(status);
}

long ServerProcess::residentWithChildrenKb() const {
    long kb = pid_ > 0 ? residentOf(pid_) : -1;
    if (kb < 0) return -1;
    for (pid_t child : liveChildren(pid_)) kb += std::max(0L, residentOf(child));
    return kb;
}

size_t ServerProcess::liveChildCount() const {
    return pid_ > 0 ? liveChildren(pid_).size() : 0;
}

double ServerProcess::cpuMs() const {
    double ns = pid_ > 0 ? processNs(pid_, true) : -1;
    return ns < 0 ? -1 : ns / 1e6;
}

// The child gets its own process group (ended as a whole), no terminal
// input or output, and readyFd (when >= 0) as descriptor 3.
std::string ServerProcess::launch(const char *const argv[], int readyFd) {
    pid_t pid = fork();
    if (pid < 0) return std::string("fork: ") + strerror(errno);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // an interrupted run leaves nothing behind
        signal(SIGPIPE, SIG_DFL);          // the benchmark ignores it; exec would pass that on
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (readyFd >= 0) dup2(readyFd, 3);
        close_range(readyFd >= 0 ? 4 : 3, ~0U, 0);
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    setpgid(pid, pid);
    pid_ = pid;
    return "";
}

std::string ServerProcess::waitUntilServing(const std::string &what, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        xcb_connection_t *c = xcb_connect(display().c_str(), nullptr);
        bool served = !xcb_connection_has_error(c);
        xcb_disconnect(c);
        if (served) return "";
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return what + " ended before it served " + display();
        }
        if (Clock::now() > deadline) return what + " does not serve " + display();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ServerProcess::startXvfb(const BenchAuthority *authority, const char *extraArg) {
    int next = 100 + int(getpid() % 700);
    if (const char *chosen = getenv("ORT_BENCH_DISPLAY")) {
        const char *digits = chosen[0] == ':' ? chosen + 1 : chosen;
        char *end = nullptr;
        long number = strtol(digits, &end, 10);
        if (digits[0] == '\0' || *end != '\0' || number < 1 || number >= 1000)
            return std::string("ORT_BENCH_DISPLAY must be a display number below 1000, not '") +
                   chosen + "'";
        next = int(number);
    }
    std::string failure = "no free display number";
    for (int attempt = 0; attempt < 5; attempt++) {
        number_ = benchFreeDisplayNumber(next);
        if (number_ < 0) break;
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
        std::string name = display();
        // Room for the idle clients' table of --clients and the proxy's spares.
        std::vector<const char *> argv = {"Xvfb", name.c_str(), "-screen", "0", "1280x1024x24",
                                          "-maxclients", "1024", "-nolisten", "tcp", "-noreset",
                                          "-displayfd", "3"};
        if (authority) argv.insert(argv.end(), {"-auth", authority->path.c_str()});
        if (extraArg) argv.push_back(extraArg);
        argv.push_back(nullptr);
        failure = authority ? benchAddCookie(*authority, number_, authority->serverCookie) : "";
        if (failure.empty()) failure = launch(argv.data(), ready[1]);
        close(ready[1]);
        bool started = failure.empty() && readReadyLine(ready[0], 15000);
        close(ready[0]);
        if (started) return "";
        if (failure.empty()) failure = "Xvfb did not start on " + name;
        stop();
        next = number_ + 1;
    }
    number_ = -1;
    return failure;
}

std::string ServerProcess::startRelay(int targetNumber, const BenchAuthority *authority) {
    number_ = benchFreeDisplayNumber(targetNumber + 1);
    if (number_ < 0) return "no free display number for the relay";
    if (authority) {
        std::string failure = benchAddCookie(*authority, number_, authority->serverCookie);
        if (!failure.empty()) return failure;
    }
    // 64 KB reads, as the proxy reads, so that the relay is not held back
    // by socat's small default buffer; the kernel's default socket buffer
    // sizes, which the proxy keeps too.
    std::string listen = "UNIX-LISTEN:" + socketPath(number_) + ",fork,mode=0777";
    std::string target = "UNIX-CONNECT:" + socketPath(targetNumber);
    const char *argv[] = {"socat", "-b65536", listen.c_str(), target.c_str(), nullptr};
    std::string failure = launch(argv, -1);
    if (!failure.empty()) return failure;
    ownsSocket_ = true;
    return waitUntilServing("socat", 10000);
}

std::string ServerProcess::startProxy(const std::string &commandTemplate, int targetNumber,
                                      const BenchAuthority *authority) {
    number_ = benchFreeDisplayNumber(targetNumber + 1);
    if (number_ < 0) return "no free display number for the proxy";
    std::string command = replaceAll(commandTemplate, "%t", benchDisplayName(targetNumber));
    if (authority) {
        std::string failure = benchAddCookie(*authority, number_, authority->proxyCookie);
        if (!failure.empty()) return failure;
        command = replaceAll(command, "%a", authority->path);
    }
    command = "exec " + replaceAll(command, "%n", std::to_string(number_));
    logPath_.clear();
    if (const char *logs = getenv("ORT_BENCH_LOGS"); logs && command.find("%l") != std::string::npos)
        logPath_ = std::string(logs) + "/ortrellormedis-" + std::to_string(number_) + "-" +
                   std::to_string(getpid()) + ".log";
    command = replaceAll(command, "%l", logPath_.empty() ? "/dev/null" : logPath_);
    const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    std::string failure = launch(argv, -1);
    if (failure.empty()) failure = waitUntilServing("the proxy", 30000);
    if (!failure.empty() && !logPath_.empty()) {
        failure += " (its log: " + logPath_ + ")";
        logPath_.clear();  // kept
    }
    return failure;
}

// The leader is only reaped after the group's last signal: while it is a
// zombie its pid, and so the group id, cannot pass to another process.
void ServerProcess::stop() {
    if (pid_ > 0) {
        // A proxy that ended before it was stopped failed: its log stays.
        siginfo_t ended = {};
        if (!logPath_.empty() &&
            waitid(P_PID, id_t(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == pid_) {
            fprintf(stderr, "bench: the proxy on %s ended before it was stopped; its log: %s\n",
                    display().c_str(), logPath_.c_str());
            logPath_.clear();
        }
        kill(-pid_, SIGTERM);
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        siginfo_t info = {};
        while (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(-pid_, SIGKILL);  // a leader past its grace, forked relay children
        // The leader and the orphans of its group (ours: benchAdoptOrphans).
        while (waitpid(-pid_, nullptr, 0) > 0) {
        }
        pid_ = -1;
    }
    if (ownsSocket_) unlink(socketPath(number_).c_str());
    ownsSocket_ = false;
    if (!logPath_.empty()) unlink(logPath_.c_str());
    logPath_.clear();
}
