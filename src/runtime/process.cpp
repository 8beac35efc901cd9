// runtime/process.cpp - child processes, pipes, signal stacks, the nestable
// alarm and process limits.
#include "runtime/process.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"

namespace {

constexpr int maxSignal = 34;
constexpr int signalStackDepth = 10;
constexpr size_t shellLineSize = 8192;

struct SignalStack {
    int depth;
    struct sigaction base;  // the disposition the first push replaced
    ProcSignalHandler *handlers[signalStackDepth];
};

struct PipeEntry {
    FILE *stream;
    pid_t pid;  // 0 ends the table
};

struct AlarmState {
    int nesting;
    struct itimerval savedTimer;
    struct sigaction savedAction;
    volatile sig_atomic_t fired;
};

SignalStack signalStacks[maxSignal + 1];
PipeEntry *pipeTable;  // NULL while no pipe is open
AlarmState alarmState;
volatile sig_atomic_t signalWaiting;

}  // namespace

// ---- Child processes ----

// stderr is flushed because _exit skips stdio, and exit() would run the
// parent's atexit handlers and flush its copied buffers a second time.
[[noreturn]] static void childFail() {
    fflush(stderr);
    _exit(procExecFailedStatus);
}

[[noreturn]] static void runSpawnedChild(ArgVector argv) {
    for (int s = 1; s <= maxSignal; s++)
        signal(s, SIG_DFL);
    ArgVector copy = {0, nullptr};
    if (!strArgvCopy(&copy.count, &copy.strings, argv.count, argv.strings) ||
        !strArgvTerminate(copy.count, &copy.strings)) {
        logOutOfMemory(__FILE__, __LINE__);
        childFail();
    }
    int error = ENOENT;
    if (copy.count > 0) {
        execvp(copy.strings[0], copy.strings);
        error = errno;
    }
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("Can't execute '%s': %s", copy.count > 0 ? copy.strings[0] : "",
                      msgErrno(error)));
    childFail();
}

pid_t procSpawn(ArgVector argv) {
    pid_t pid = fork();
    if (pid < 0) {
        logProblem("Out of processes", __FILE__, __LINE__);
        return 0;
    }
    if (pid == 0)
        runSpawnedChild(argv);
    return pid;
}

int procPollExit(pid_t pid, int *exitCode) {
    int status = 0;
    pid_t result = waitpid(pid, &status, WNOHANG);
    if (result < 0) {
        if (errno != ECHILD)
            return 0;
        *exitCode = 1;
        return 1;
    }
    if (result == 0 || !WIFEXITED(status))
        return 0;
    *exitCode = WEXITSTATUS(status);
    return 1;
}

const char *procWait(pid_t pid) {
    errno = 0;
    if (getpriority(PRIO_PROCESS, pid) == -1 && errno == ESRCH)
        return nullptr;
    while (waitpid(pid, nullptr, 0) < 0) {
        int error = errno;
        if (error != EINTR)
            return msgFormat("waitpid(%d) failed: %s", (int)pid, msgErrno(error));
    }
    return nullptr;
}

const char *procTerminate(pid_t pid) {
    kill(pid, SIGTERM);
    return procWait(pid);
}

int procKill(int signal, pid_t pid) {
    return kill(pid, signal);
}

void procSetPriority(pid_t pid, int priority) {
    if (setpriority(PRIO_PROCESS, pid, priority) < 0)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("setpriority() failed: %s", msgErrno(errno)));
}

static bool lookupUser(const char *name, uid_t *uid) {
    if (isdigit((unsigned char)*name)) {
        *uid = (uid_t)strtoul(name, nullptr, 10);
        return true;
    }
    struct passwd *entry = getpwnam(name);
    if (entry)
        *uid = entry->pw_uid;
    return entry != nullptr;
}

static bool lookupGroup(const char *name, gid_t *gid) {
    if (isdigit((unsigned char)*name)) {
        *gid = (gid_t)strtoul(name, nullptr, 10);
        return true;
    }
    struct group *entry = getgrnam(name);
    if (entry)
        *gid = entry->gr_gid;
    return entry != nullptr;
}

const char *procSetUser(const char *userGroup) {
    const char *colon = strchr(userGroup, ':');
    std::string user = colon ? std::string(userGroup, colon - userGroup) : std::string(userGroup);
    gid_t gid;
    // The group goes first: once the user is switched, setgid is no longer allowed.
    if (colon && lookupGroup(colon + 1, &gid) && setgid(gid) < 0)
        return msgFormat("setgid(%u) failed: %s", (unsigned)gid, msgErrno(errno));
    uid_t uid;
    if (lookupUser(user.c_str(), &uid) && setuid(uid) < 0)
        return msgFormat("setuid(%u) failed: %s", (unsigned)uid, msgErrno(errno));
    return nullptr;
}

const char *procUserFullName() {
    static char name[256];
    struct passwd *entry = getpwuid(getuid());
    if (!entry || !entry->pw_gecos)
        return "";
    size_t length = strcspn(entry->pw_gecos, ",");
    if (length >= sizeof name)
        length = sizeof name - 1;
    memcpy(name, entry->pw_gecos, length);
    name[length] = 0;
    return name;
}

int procCpuCount() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? (int)count : 0;
}

// ---- Shell and pipes ----

const char *procExecShell(const char *command) {
    char line[shellLineSize];
    int length = snprintf(line, sizeof line, "exec %s", command);
    if (length < 0 || (size_t)length >= sizeof line)
        return msgFormat("Command too long (%zu characters)", strlen(command));
    execl("/bin/sh", "shell", "-c", line, (char *)nullptr);
    int error = errno;
    return msgFormat("execl(%s) failed: %s", command, msgErrno(error));
}

static int pipeCount() {
    int count = 0;
    while (pipeTable && pipeTable[count].pid != 0)
        count++;
    return count;
}

static int pipeIndex(FILE *stream) {
    for (int i = 0; pipeTable && pipeTable[i].pid != 0; i++)
        if (pipeTable[i].stream == stream)
            return i;
    return -1;
}

static bool pipeAdd(FILE *stream, pid_t pid) {
    int count = pipeCount();
    auto *grown = (PipeEntry *)memRealloc(pipeTable, (count + 2) * sizeof(PipeEntry));
    if (!grown)
        return false;
    pipeTable = grown;
    pipeTable[count] = {stream, pid};
    pipeTable[count + 1] = {nullptr, 0};
    return true;
}

static void pipeRemove(int index) {
    int count = pipeCount();
    memmove(&pipeTable[index], &pipeTable[index + 1], (count - index) * sizeof(PipeEntry));
    if (count == 1) {
        free(pipeTable);
        pipeTable = nullptr;
        return;
    }
    // Shrinking cannot really fail; if it does the larger table stays in use.
    auto *shrunk = (PipeEntry *)memRealloc(pipeTable, count * sizeof(PipeEntry));
    if (shrunk)
        pipeTable = shrunk;
}

// The pipe was made close-on-exec so that no other child keeps our end open;
// the end that becomes a standard descriptor must survive the exec.
static void moveToFd(int fd, int target) {
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

[[noreturn]] static void runPipeChild(const char *command, bool reading, const int ends[2],
                                      ProcSetupFunction *setup, void *userData) {
    if (reading) {
        moveToFd(ends[1], STDOUT_FILENO);
        close(STDIN_FILENO);
    } else {
        moveToFd(ends[0], STDIN_FILENO);
        close(STDOUT_FILENO);
    }
    close(STDERR_FILENO);
    if (setup)
        setup(userData);
    procExecShell(command);
    _exit(procExecFailedStatus);
}

FILE *procOpenPipe(const char *command, const char *mode, ProcSetupFunction *setup,
                   void *userData) {
    bool reading = strcmp(mode, "r") == 0;
    if (!reading && strcmp(mode, "w") != 0)
        return nullptr;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return nullptr;
    pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return nullptr;
    }
    if (pid == 0)
        runPipeChild(command, reading, ends, setup, userData);
    close(reading ? ends[1] : ends[0]);
    int kept = reading ? ends[0] : ends[1];
    FILE *stream = fdopen(kept, mode);
    if (stream && pipeAdd(stream, pid))
        return stream;
    if (stream)
        fclose(stream);
    else
        close(kept);
    kill(pid, SIGKILL);
    procWait(pid);
    return nullptr;
}

int procClosePipe(FILE *stream) {
    int index = pipeIndex(stream);
    if (index < 0)
        return -1;
    pid_t pid = pipeTable[index].pid;
    pipeRemove(index);
    // Closing first gives a writing child its end of file before we wait.
    fclose(stream);
    procWait(pid);
    return 1;
}

int procKillPipe(FILE *stream) {
    for (int i = 0; pipeTable && pipeTable[i].pid != 0; i++)
        if (pipeTable[i].stream == stream)
            kill(pipeTable[i].pid, SIGKILL);
    return 0;
}

static const char *exitHint(int exitCode) {
    switch (exitCode) {
    case 127: return " - make sure the external program is installed";
    case 126: return " - command invoked is not executable";
    case 130: return " - terminated by Control-C";
    default: return "";
    }
}

const char *procExitText(const char *name, int exitCode, FILE *stream) {
    char output[1025];
    size_t length = 0;
    int c;
    // Read everything, so that the child never blocks on a full pipe.
    while (stream && (c = getc(stream)) != EOF)
        if (length < sizeof output - 1)
            output[length++] = c == '\n' ? ' ' : (char)c;
    output[length] = 0;
    return msgFormat("%s exited with code %d: %s%s", name, exitCode, output, exitHint(exitCode));
}

// ---- Signals ----

// SA_RESTART: a pushed handler must not make unrelated system calls fail
// with EINTR.
static void installHandler(ProcSignalHandler *handler, int signal, struct sigaction *previous) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, previous);
}

static bool signalSupported(int signal) {
    return signal >= 1 && signal <= maxSignal;
}

void procPushSignal(ProcSignalHandler *handler, int signal) {
    if (!signalSupported(signal))
        return;
    SignalStack &stack = signalStacks[signal];
    if (stack.depth >= signalStackDepth) {
        installHandler(handler, signal, nullptr);
        return;
    }
    installHandler(handler, signal, stack.depth == 0 ? &stack.base : nullptr);
    stack.handlers[stack.depth++] = handler;
}

void procPopSignal(ProcSignalHandler *handler, int signal) {
    if (!signalSupported(signal))
        return;
    SignalStack &stack = signalStacks[signal];
    int index = stack.depth - 1;
    while (index >= 0 && stack.handlers[index] != handler)
        index--;
    if (index < 0)
        return;
    bool wasTop = index == stack.depth - 1;
    memmove(&stack.handlers[index], &stack.handlers[index + 1],
            (stack.depth - 1 - index) * sizeof(stack.handlers[0]));
    stack.depth--;
    if (stack.depth == 0)
        sigaction(signal, &stack.base, nullptr);
    else if (wasTop)
        installHandler(stack.handlers[stack.depth - 1], signal, nullptr);
}

static void waitHandler(int) {
    signalWaiting = 0;
}

// The signal stays blocked from before the flag is armed until sigsuspend
// unblocks it atomically, so it cannot slip in between test and wait.
static void waitForSignal(int signal, bool send, pid_t pid) {
    if (!signalSupported(signal))
        return;
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, signal);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    procPushSignal(waitHandler, signal);
    signalWaiting = 1;
    if (send)
        kill(pid, signal);
    sigset_t waiting = previous;
    sigdelset(&waiting, signal);
    while (signalWaiting)
        sigsuspend(&waiting);
    procPopSignal(waitHandler, signal);
    signalWaiting = 0;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void procWaitForSignal(int signal) {
    waitForSignal(signal, false, 0);
}

void procSignalAndWait(int signal, pid_t pid) {
    waitForSignal(signal, true, pid);
}

void procAlarmHandler(int) {
    alarmState.fired = 1;
}

void procAlarmStart(uint32_t ms, ProcSignalHandler *handler) {
    if (alarmState.nesting++ > 0)
        return;
    // No SA_RESTART: the alarm exists to break a blocking call.
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &alarmState.savedAction);
    struct itimerval timer = {};
    timer.it_value.tv_sec = ms / 1000;
    timer.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, &alarmState.savedTimer);
}

int procAlarmStop() {
    if (alarmState.nesting > 0 && --alarmState.nesting == 0) {
        // Timer before handler: ours must not fire into the restored handler.
        setitimer(ITIMER_REAL, &alarmState.savedTimer, nullptr);
        sigaction(SIGALRM, &alarmState.savedAction, nullptr);
    }
    int fired = alarmState.fired;
    alarmState.fired = 0;
    return fired;
}

// ---- Limits and texts ----

void procRaiseLimit(int resource) {
    struct rlimit64 limit;
    if (getrlimit64(resource, &limit) < 0) {
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("getrlimit(%d) failed", resource));
        return;
    }
    if (limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit64(resource, &limit) < 0)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Can't raise process limit %d", resource));
}

void procRaiseLimits() {
    logStep("Raising process limits...");
    procRaiseLimit(RLIMIT_FSIZE);
    procRaiseLimit(RLIMIT_DATA);
    procRaiseLimit(RLIMIT_NOFILE);
}

namespace {

struct LimitRow {
    int resource;
    const char *format;  // "%s" rows take a byte size, "%u" rows a count
    bool isSize;
};

const LimitRow summaryRows[] = {
    {RLIMIT_CPU, "%u ct, ", false},       {RLIMIT_CORE, "%s cs, ", true},
    {RLIMIT_DATA, "%s ds, ", true},       {RLIMIT_FSIZE, "%s fs, ", true},
    {RLIMIT_NOFILE, "%u fds, ", false},   {RLIMIT_STACK, "%s ss, ", true},
    {RLIMIT_NPROC, "%u nproc, ", false},  {RLIMIT_MEMLOCK, "%u lm, ", false},
    {RLIMIT_RSS, "%s rss, ", true},       {RLIMIT_AS, "%s as, ", true},
};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static char *appendLimit(char *position, char *end, const LimitRow &row, uint64_t value) {
    if (row.isSize)
        return strAppendFormat(position, end, row.format, unitByteSize(value));
    return strAppendFormat(position, end, row.format, (unsigned)value);
}
#pragma GCC diagnostic pop

const char *procResourceSummary() {
    constexpr size_t size = 160;
    char *text = msgRingAlloc(size);
    char *end = text + size;
    char *position = text;
    *position = 0;
    int cpus = procCpuCount();
    if (cpus > 0)
        position = strAppendFormat(position, end, "%u co, ", (unsigned)cpus);
    for (const LimitRow &row : summaryRows) {
        struct rlimit64 limit;
        if (getrlimit64(row.resource, &limit) == 0 && limit.rlim_cur != RLIM64_INFINITY)
            position = appendLimit(position, end, row, limit.rlim_cur);
    }
    size_t length = strlen(text);
    if (length >= 2 && strcmp(text + length - 2, ", ") == 0)
        text[length - 2] = 0;
    return text;
}

const char *procQuoteArg(const char *text) {
    char *copy = msgRingAlloc(1024);
    if (!text)
        text = "";
    bool quote = *text == 0;
    for (const char *c = text; *c && !quote; c++)
        quote = isspace((unsigned char)*c);
    snprintf(copy, 1024, quote ? "\"%.1020s\"" : "%.1020s", text);
    return copy;
}

const char *procEnvPath(const char *variable, const char *suffix) {
    static char path[1024];
    const char *value = getenv(variable);
    if (!value) {
        snprintf(path, sizeof path, "$%s%s", variable, suffix);
        return path;
    }
    size_t length = strlen(value);
    if (length > 0 && value[length - 1] == '/' && suffix[0] == '/')
        suffix++;
    snprintf(path, sizeof path, "%s%s", value, suffix);
    return path;
}

void procTracePrint(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("\n@", stdout);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
}
