// bench/servers.h - the processes a benchmark run stands on: an Xvfb of its
// own, a plain byte relay (socat) in front of it, and optionally the proxy;
// optionally with an authority file that Xvfb and the proxy check.
//
// Each is started on a display number that is free at that moment (no
// socket, no lock file), waited for until it accepts X connections, and
// ended by its process id when the object goes. Main thread only.
#pragma once
#include <cstdint>
#include <cstddef>
#include <string>
#include <sys/types.h>

// An authority file of the run's own with one MIT-MAGIC-COOKIE-1 for the
// server (Xvfb, and the relay, which only passes its bytes on) and another
// for the proxy's display, each entered under the display number it is for.
struct BenchAuthority {
    std::string directory;  // removed by benchRemoveAuthority
    std::string path;
    uint8_t serverCookie[16];
    uint8_t proxyCookie[16];
};

// A new empty file with two random cookies; "" or the reason it failed.
std::string benchMakeAuthority(BenchAuthority *authority);
// Appends the entry of the local family, this host and the display number.
std::string benchAddCookie(const BenchAuthority &authority, int number, const uint8_t cookie[16]);
void benchRemoveAuthority(const BenchAuthority &authority);

// ":<number>".
std::string benchDisplayName(int number);

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // With an authority, each process's display number gets its cookie in
    // the file before the process starts.
    // Xvfb on a free display number, the first tried $ORT_BENCH_DISPLAY
    // (":N" or "N"; by default one of 100 to 799 by the process id); "" or
    // the reason it could not start.
    // extraArg: one more argument for it ("+iglx"), or NULL.
    std::string startXvfb(const BenchAuthority *authority = nullptr,
                          const char *extraArg = nullptr);
    // socat relaying a free display number's socket to the target display's.
    std::string startRelay(int targetNumber, const BenchAuthority *authority = nullptr);
    // The shell command with "%t" replaced by the target display (":N"),
    // "%n" by the free display number the proxy is to listen on, "%a" by
    // the authority file's path and "%l" by the path of its log: a file in
    // the folder $ORT_BENCH_LOGS, removed again unless the proxy failed
    // (ended before it served or before it was stopped), /dev/null without
    // the variable.
    std::string startProxy(const std::string &commandTemplate, int targetNumber,
                           const BenchAuthority *authority = nullptr);

    std::string display() const { return benchDisplayName(number_); }
    // The process's peak and current resident memory in KB (VmHWM and
    // VmRSS); -1 each when it is not running or cannot be read.
    void residentKb(long *peak, long *current) const;
    // VmRSS of the process and of its live children (the relay's
    // per-connection children), summed: pages they share count in each.
    // -1 when it is not running.
    long residentWithChildrenKb() const;
    size_t liveChildCount() const;
    // The CPU time in ms the process has used, with its children: those
    // that ended and were reaped and those still running (the relay's
    // per-connection children); -1 when it is not running.
    double cpuMs() const;
    int number() const { return number_; }
    pid_t pid() const { return pid_; }
    // SIGTERM to the process group, SIGKILL after 5 seconds; reaps it.
    void stop();

private:
    std::string launch(const char *const argv[], int readyFd);
    std::string waitUntilServing(const std::string &what, int timeoutMs);

    pid_t pid_ = -1;
    int number_ = -1;
    bool ownsSocket_ = false;  // the relay's socket is removed after it
    std::string logPath_;      // the proxy's log, kept when it failed
};

// VmHWM and VmRSS in KB from a /proc/<pid>/status text; -1 each where the
// file or the line is missing.
void benchReadResident(const char *statusPath, long *peak, long *current);

// Makes the process the reaper of its children's orphans (the relay's
// forked children outlive their parent), so that stop() can reap them.
void benchAdoptOrphans();

// A display number with neither /tmp/.X11-unix/X<n> nor /tmp/.X<n>-lock,
// at or after first; -1 when none below 1000.
int benchFreeDisplayNumber(int first);
