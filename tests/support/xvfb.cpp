// support/xvfb.cpp - the Xvfb fixture and the stock-client runners.
#include "support/xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Owns the argument and environment strings and their NULL-ended pointer
// arrays, built before fork so the child need not allocate.
struct ExecImage {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char *> argv;
    std::vector<char *> envp;

    void seal() {
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

bool hasName(const std::string &entry, const std::string &name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
}

// The test process's environment with DISPLAY and the extra entries
// replacing what they name.
std::vector<std::string> childEnvironment(const std::string &display,
                                          const std::vector<std::string> &extraEnv) {
    std::vector<std::string> overrides = extraEnv;
    overrides.push_back("DISPLAY=" + display);
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string &o : overrides)
            replaced = replaced || hasName(entry, o.substr(0, o.find('=')));
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// Keeps the test program's descriptors (sockets of a test, say) out of the
// child, where they would hold a peer open past its end.
void closeAboveThree() {
    if (close_range(4, ~0U, 0) != 0)
        for (int fd = 4; fd < 4096; fd++) close(fd);
}

void redirect(int fd, int target) {
    if (fd != target) {
        dup2(fd, target);
        close(fd);
    }
}

int openNull(int flags) { return open("/dev/null", flags | O_CLOEXEC); }

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for the child until the deadline; true with *status when it ended.
bool waitUntil(pid_t pid, Clock::time_point deadline, int *status) {
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return r == pid;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void decodeStatus(int status, int *exitStatus, int *signal) {
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool pathExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string socketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }
std::string lockPath(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// A server may hold the abstract socket of a number whose files are gone;
// clients try that socket first and would reach it instead.
bool abstractSocketTaken(int number) {
    FILE *table = fopen("/proc/net/unix", "r");
    if (!table) return false;
    std::string name = "@" + socketPath(number);
    char line[512];
    bool taken = false;
    while (!taken && fgets(line, sizeof line, table)) {
        size_t length = strcspn(line, "\n");
        line[length] = 0;
        taken = length >= name.size() && name == line + length - name.size() &&
                (length == name.size() || line[length - name.size() - 1] == ' ');
    }
    fclose(table);
    return taken;
}

// A socket file left by a server that was killed: nobody listens on it and
// it is not brand new (a server binds before it listens). Such files pile
// up on a machine that runs the tests over and over, and would otherwise
// use up the display numbers for good.
bool staleSocket(int number) {
    std::string path = socketPath(number);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;  // gone meanwhile
    if (!S_ISSOCK(st.st_mode) || time(nullptr) - st.st_mtime < 5) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bool refused = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
                   (errno == ECONNREFUSED || errno == ENOENT);
    close(fd);
    return refused;
}

// Reads the display number Xvfb writes when it is ready; "" when it ended
// or the deadline passed first.
std::string readReadyLine(int fd, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (line.find('\n') == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        char chunk[32];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return "";
        line.append(chunk, size_t(got));
    }
    return line.substr(0, line.find('\n'));
}

}  // namespace

// ---- Xvfb ----

int xvfbFreeDisplayNumber(int first) {
    for (int n = first < 0 ? 0 : first; n < 1000; n++)
        if (!pathExists(lockPath(n)) && !abstractSocketTaken(n) &&
            (!pathExists(socketPath(n)) || staleSocket(n)))
            return n;
    return -1;
}

DisplayNumberLock::DisplayNumberLock(int first) { take(first); }

DisplayNumberLock::~DisplayNumberLock() { release(); }

bool DisplayNumberLock::next() {
    int after = number_ + 1;
    release();
    return take(after);
}

bool DisplayNumberLock::take(int first) {
    for (int n = xvfbFreeDisplayNumber(first); n >= 0; n = xvfbFreeDisplayNumber(n + 1)) {
        int fd = open(lockPath(n).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
        if (fd < 0) continue;
        // A server reads eleven bytes, the pid right-aligned, and takes a
        // lock file it cannot read as a stale one.
        char pid[16];
        int length = snprintf(pid, sizeof pid, "%10d\n", int(getpid()));
        bool written = write(fd, pid, size_t(length)) == length;
        close(fd);
        // The number is ours now: a dead server's socket file goes, as a
        // server starting there would remove it, so that waits for the
        // socket of the one started here do not see the old one.
        bool socketFree = !pathExists(socketPath(n)) ||
                          (staleSocket(n) && (unlink(socketPath(n).c_str()) == 0 || errno == ENOENT));
        if (written && socketFree) {
            number_ = n;
            return true;
        }
        unlink(lockPath(n).c_str());
    }
    return false;
}

void DisplayNumberLock::release() {
    if (number_ >= 0) unlink(lockPath(number_).c_str());
    number_ = -1;
}

Xvfb::Xvfb(const XvfbOptions &options) {
    char dirTemplate[] = "/tmp/ortxvfb-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    tempDir_ = dirTemplate;
    if (options.number >= 0) {
        startOn(options.number, options);
        return;
    }
    // Parallel test programs start far apart so they rarely race for a number.
    int next = 100 + int(getpid() % 700);
    for (int attempt = 0; attempt < 8; attempt++) {
        auto lock = std::make_unique<DisplayNumberLock>(next);
        if (lock->number() < 0) lock = std::make_unique<DisplayNumberLock>(20);
        if (lock->number() < 0) {
            error_ = "no free display number";
            return;
        }
        int number = lock->number();
        lock_ = std::move(lock);
        if (startOn(number, options)) return;
        lock_.reset();
        next = number + 1;
    }
}

Xvfb::~Xvfb() {
    stop();
    if (!tempDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(tempDir_, ignored);
    }
}

std::string Xvfb::display() const { return ":" + std::to_string(number_); }

bool Xvfb::startOn(int number, const XvfbOptions &options) {
    ExecImage image;
    std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) +
                         "x" + std::to_string(options.depth);
    image.args = {"Xvfb", ":" + std::to_string(number), "-screen", "0", screen,
                  options.listenTcp ? "-listen" : "-nolisten", "tcp", "-displayfd", "3"};
    if (options.noReset) image.args.push_back("-noreset");
    image.args.insert(image.args.end(), options.extraArgs.begin(), options.extraArgs.end());
    image.env = childEnvironment(":" + std::to_string(number), {});
    image.seal();

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::string logFile = tempDir_ + "/Xvfb.log";
    int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = openNull(O_RDONLY);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Xvfb must not outlive a test program that crashed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        setpgid(0, 0);
        redirect(null, 0);
        dup2(log, 1);
        redirect(log, 2);
        redirect(ready[1], 3);
        closeAboveThree();
        fcntl(3, F_SETFD, 0);
        execve("/usr/bin/Xvfb", image.argv.data(), image.envp.data());
        execvpe("Xvfb", image.argv.data(), image.envp.data());
        _exit(127);
    }
    close(ready[1]);
    if (log >= 0) close(log);
    if (null >= 0) close(null);
    if (pid < 0) {
        close(ready[0]);
        error_ = std::string("fork: ") + strerror(errno);
        return false;
    }
    std::string line = readReadyLine(ready[0], options.startTimeoutMs);
    close(ready[0]);
    pid_ = pid;
    number_ = number;
    ready_ = line == std::to_string(number);
    if (ready_) return true;
    error_ = "Xvfb on :" + std::to_string(number) + " did not start: " + logTail(600);
    stop();
    number_ = -1;
    return false;
}

void Xvfb::stop() {
    if (pid_ <= 0) return;
    int status;
    kill(pid_, SIGTERM);
    if (!waitUntil(pid_, Clock::now() + std::chrono::seconds(5), &status)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // A killed Xvfb (by us, or by a test that plays a dying server) leaves its
    // socket behind, and the lock of a fixed number; they are ours once it
    // had started. One that never did may have lost the number to another
    // server, whose files they are.
    if (ready_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        if (!lock_) unlink(lockPath(number_).c_str());
        unlink(socketPath(number_).c_str());
    }
    lock_.reset();
    pid_ = -1;
    ready_ = false;
}

std::string Xvfb::logTail(size_t maxBytes) const {
    std::string text;
    FILE *f = fopen((tempDir_ + "/Xvfb.log").c_str(), "r");
    if (!f) return text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    fclose(f);
    return text.size() > maxBytes ? text.substr(text.size() - maxBytes) : text;
}

// ---- Stock clients ----

namespace {

// Reads both pipes to their end or the deadline; false on the deadline.
// Closes each pipe at its end and sets its descriptor to -1.
bool drainOutputs(int fds[2], Clock::time_point deadline, ClientResult *result) {
    struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    std::string *sinks[2] = {&result->output, &result->errors};
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        int n = poll(p, 2, remainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !p[i].revents) continue;
            char chunk[8192];
            ssize_t got = read(p[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                close(p[i].fd);
                p[i].fd = fds[i] = -1;
            }
        }
    }
    return true;
}

// The child's side of the runners: own process group (so a time-out kills
// whatever it started), the given descriptors, then exec. The exec-failure
// pipe is close-on-exec: any byte on it means exec failed.
[[noreturn]] void execClient(ExecImage &image, int in, int out, int err, int failed) {
    setpgid(0, 0);
    redirect(in, 0);
    redirect(out, 1);
    redirect(err, 2);
    redirect(failed, 3);
    closeAboveThree();
    fcntl(3, F_SETFD, FD_CLOEXEC);
    execvpe(image.argv[0], image.argv.data(), image.envp.data());
    int code = errno;
    ssize_t ignored = write(3, &code, sizeof code);
    (void)ignored;
    _exit(127);
}

bool execSucceeded(int failedFd) {
    int code;
    ssize_t got;
    do got = read(failedFd, &code, sizeof code);
    while (got < 0 && errno == EINTR);
    close(failedFd);
    return got == 0;
}

}  // namespace

std::string xwdWithoutPads(std::string dump)
{
    // The header's size and the number of colormap entries are words of it,
    // most significant byte first; each entry is 12 bytes, its pad the last.
    auto word = [&dump](size_t at) {
        uint32_t value = 0;
        for (size_t i = at; i < at + 4 && i < dump.size(); i++)
            value = value << 8 | uint8_t(dump[i]);
        return value;
    };
    if (dump.size() < 80)
        return dump;
    size_t entries = word(0);
    for (uint32_t i = 0, colors = word(76); i < colors; i++) {
        size_t pad = entries + 12 * size_t(i) + 11;
        if (pad >= dump.size())
            break;
        dump[pad] = 0;
    }
    return dump;
}

ClientResult runXClient(const std::string &display, const std::vector<std::string> &argv,
                        int timeoutMs, const std::vector<std::string> &extraEnv) {
    ClientResult result;
    ExecImage image;
    image.args = argv;
    image.env = childEnvironment(display, extraEnv);
    image.seal();
    int out[2] = {-1, -1}, err[2] = {-1, -1}, failed[2] = {-1, -1};
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(failed, O_CLOEXEC) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
        return result;
    }
    int null = openNull(O_RDONLY);
    pid_t pid = fork();
    if (pid == 0) execClient(image, null, out[1], err[1], failed[1]);
    for (int fd : {out[1], err[1], failed[1], null}) close(fd);
    if (pid < 0) {
        for (int fd : {out[0], err[0], failed[0]}) close(fd);
        return result;
    }
    setpgid(pid, pid);
    result.started = execSucceeded(failed[0]);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int reading[2] = {out[0], err[0]};
    bool drained = drainOutputs(reading, deadline, &result);
    int status = 0;
    if (!drained || !waitUntil(pid, deadline, &status)) {
        result.timedOut = true;
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    for (int fd : reading)
        if (fd >= 0) close(fd);
    decodeStatus(status, &result.exitStatus, &result.signal);
    return result;
}

BackgroundClient::BackgroundClient(const std::string &display,
                                   const std::vector<std::string> &argv,
                                   const std::vector<std::string> &extraEnv) {
    ExecImage image;
    image.args = argv;
    image.env = childEnvironment(display, extraEnv);
    image.seal();
    int failed[2];
    if (argv.empty() || pipe2(failed, O_CLOEXEC) != 0) return;
    int in = openNull(O_RDONLY), out = openNull(O_WRONLY), err = openNull(O_WRONLY);
    pid_t pid = fork();
    if (pid == 0) execClient(image, in, out, err, failed[1]);
    for (int fd : {in, out, err, failed[1]}) close(fd);
    if (pid < 0) {
        close(failed[0]);
        return;
    }
    setpgid(pid, pid);
    pid_ = pid;
    if (!execSucceeded(failed[0])) kill();
}

BackgroundClient::~BackgroundClient() { kill(); }

bool BackgroundClient::exited(int *exitStatus) {
    if (pid_ <= 0) return true;
    // Look without reaping first: while the leader is a zombie its pid, and
    // so its group id, cannot be handed to an unrelated process.
    siginfo_t info = {};
    if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return false;
    ::kill(-pid_, SIGKILL);  // whatever it left behind in its group
    int status = 0;
    waitpid(pid_, &status, 0);
    int signal;
    int code;
    decodeStatus(status, &code, &signal);
    if (exitStatus) *exitStatus = code;
    pid_ = -1;
    return true;
}

void BackgroundClient::kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::pair<std::string, std::string> picturesDirectAndThrough(
    const std::string &direct, const std::string &through, bool clock,
    const std::function<std::string(const std::string &display)> &shot) {
    std::pair<std::string, std::string> pictures;
    for (int attempt = 0; attempt < 3; attempt++) {
        pictures = {shot(direct), shot(through)};
        if (!clock || shot(direct) == pictures.first) break;
    }
    return pictures;
}
