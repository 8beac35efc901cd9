// support/heldtime.h - how long the program under test held a round trip
// or a frame: the time it took less what its parties waited for a CPU.
//
// On a loaded machine each party (this thread, the program's main thread,
// the display) may be ready to run and get no CPU for a while; the kernel
// counts that per thread (schedstat), and the rest is what the program held.
#pragma once
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

// How long the thread has waited for a CPU so far, in ns; 0 where the
// kernel does not keep it.
inline int64_t cpuQueuedNs(pid_t process, pid_t thread)
{
    std::ifstream stat("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) +
                       "/schedstat");
    int64_t running = 0, queued = 0;
    return stat >> running >> queued ? queued : 0;
}

// A round trip's parties besides this thread: the program and the display
// (their main threads, by process id).
struct Parties {
    pid_t program, display;

    int64_t queuedNs() const
    {
        return cpuQueuedNs(getpid(), pid_t(syscall(SYS_gettid))) + cpuQueuedNs(program, program) +
               cpuQueuedNs(display, display);
    }
};

// A stopwatch of how long something was held beyond its parties' waits for a
// CPU.
struct Held {
    const Parties &parties;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int64_t queued = parties.queuedNs();

    int64_t ms() const
    {
        int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        return std::max<int64_t>(0, took - (parties.queuedNs() - queued) / 1000000);
    }
};
