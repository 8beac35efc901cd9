// encoding/multimedia/processes.cpp - encoder and source commands: their
// named pipes, environment and log file, the wait until they have opened
// their pipes, their end, and what SIGCHLD and SIGPIPE tell about them.
//
// The process may run pool threads when it forks, so the child does only
// what is safe between fork and exec (dup2, open, fcntl, sigaction, write,
// execve): the parent prepares the environment, the argument vector and
// every message the child may need beforehand.
#include "encoding/multimedia/internal.h"

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

uint32_t mmPipeWaitLimit = 10000000;
uint32_t mmEncoderGrace = 5000;
char mmChildDisplay[256];

namespace {

constexpr int lastResetSignal = 34;
// A source still writing after SIGTERM is read this far, then left.
constexpr size_t drainLimit = size_t(64) << 20;

volatile sig_atomic_t childNoted;
volatile sig_atomic_t brokenPipeNoted;

// The handlers only note: reaping, reading the log and logging happen on the
// main thread (mmPollProcesses). A broken pipe is reported by the write that
// met it, to the stream that wrote.
void mmOnChild(int)
{
    childNoted = 1;
}

void mmOnBrokenPipe(int)
{
    brokenPipeNoted = 1;
}

// A name for a temporary file of the installation: the variable-data
// directory, else the configuration directory, then the prefix, the process
// id and a counter.
const char *temporaryName(const char *prefix, char *buffer)
{
    static std::atomic<unsigned> counter;
    const char *dir = getenv("ORTRELLORMEDIS_VAR");
    if (dir == NULL)
        dir = getenv("ORTRELLORMEDIS_ETC");
    if (dir == NULL)
        return msgFormat("Environment variable %s not set - Be sure to start the wrapper script",
                         "ORTRELLORMEDIS_VAR");
    size_t length = strlen(dir);
    const char *slash = length > 0 && dir[length - 1] == '/' ? "" : "/";
    int written = snprintf(buffer, mmPathSize, "%s%s%s%d.%u", dir, slash, prefix, int(getpid()),
                           counter.fetch_add(1));
    if (written < 0 || size_t(written) >= mmPathSize)
        return msgFormat("Temporary file name in '%s' too long", dir);
    return NULL;
}

// A new named pipe at a temporary name (a name taken meanwhile is skipped).
const char *makePipe(const char *prefix, char *path, const char *failureFormat)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        if (const char *failure = temporaryName(prefix, path))
            return failure;
        if (mkfifo(path, 0666) == 0) {
            chmod(path, 0666); // whatever the umask took away
            return NULL;
        }
        if (errno != EEXIST)
            break;
    }
    const char *failure = msgFormat(failureFormat, msgErrno(errno));
    path[0] = '\0';
    return failure;
}

void removeFile(char *path)
{
    if (path[0] != '\0')
        unlink(path);
    path[0] = '\0';
}

void closeFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// ---- The child's preparations ----

// Everything the child needs, made in the parent.
struct ChildPlan {
    std::vector<std::string> environment;
    std::vector<size_t> pidSlots; // entries whose value is the child's pid
    std::string shellCommand;     // "exec <command>"
    int logFd = -1;
    const char *readPipe = NULL;  // opened for writing onto standard output
    const char *writePipe = NULL; // opened for reading onto standard input
    std::string logFailure, readFailure, writeFailure;
};

const char pidPlaceholder[] = "##########";

void setVariable(ChildPlan *plan, const char *key, const char *value)
{
    std::string prefix = std::string(key) + "=";
    for (std::string &entry : plan->environment)
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            entry = prefix + value;
            return;
        }
    plan->environment.push_back(prefix + value);
}

void setPidVariable(ChildPlan *plan, const char *key)
{
    setVariable(plan, key, pidPlaceholder);
    std::string entry = std::string(key) + "=" + pidPlaceholder;
    for (size_t i = 0; i < plan->environment.size(); i++)
        if (plan->environment[i] == entry)
            plan->pidSlots.push_back(i);
}

void setPairs(ChildPlan *plan, const char *settings)
{
    for (const char *key = settings; key != NULL && key[0] != '\0';) {
        const char *value = key + strlen(key) + 1;
        setVariable(plan, key, value);
        key = value + strlen(value) + 1;
    }
}

void planEnvironment(ChildPlan *plan, MultimediaStream *stream, MultimediaPort *source,
                     MultimediaPort *sink)
{
    for (char **entry = environ; *entry != NULL; entry++)
        plan->environment.push_back(*entry);
    if (mmChildDisplay[0] != '\0')
        setVariable(plan, "DISPLAY", mmChildDisplay);
    setVariable(plan, "QVTlogTarget", logDestinationName());
    if (source != NULL) {
        setVariable(plan, "QVTreadPipe", source->pipePath);
        setPidVariable(plan, "QVTreadPid");
    }
    if (sink != NULL) {
        setVariable(plan, "QVTwritePipe", sink->pipePath);
        setVariable(plan, "QVTwritePipe2", sink->pipePath2);
        setPidVariable(plan, "QVTwritePid");
    }
    const MultimediaProfile *defaults = mmLookupProfile("QVTdefaultSettings");
    if (defaults != NULL)
        setPairs(plan, defaults->settings);
    setPairs(plan, stream->settings);
}

// Writes the decimal pid over the placeholder (no library call: the child
// may not take locks). The placeholder is wider than any pid.
void fillPid(char *entry, pid_t pid)
{
    char *value = strchr(entry, '=') + 1;
    if (strcmp(value, pidPlaceholder) != 0)
        return; // the stream's settings gave the variable a value of their own
    char digits[sizeof pidPlaceholder];
    int n = 0;
    for (unsigned long rest = (unsigned long)pid; n == 0 || rest > 0; rest /= 10)
        digits[n++] = char('0' + rest % 10);
    for (int i = 0; i < n; i++)
        value[i] = digits[n - 1 - i];
    value[n] = '\0';
}

[[noreturn]] void childFails(const std::string &message)
{
    ssize_t ignored = write(2, message.data(), message.size());
    (void)ignored;
    _exit(1);
}

// Opens a pipe onto a standard descriptor. It stays blocking: a command
// reads and writes its standard streams as any program does, so a source
// that writes faster than the proxy reads waits instead of failing with
// EAGAIN, and an encoder reading its input waits for the next piece.
void childRedirect(const char *path, int flags, int target, const std::string &failure)
{
    int fd = open(path, flags);
    if (fd < 0 || dup2(fd, target) < 0)
        childFails(failure);
    if (fd != target)
        close(fd);
    int status = fcntl(target, F_GETFL);
    if (status < 0 || fcntl(target, F_SETFL, status & ~O_NONBLOCK) < 0)
        childFails(failure);
}

[[noreturn]] void runChild(MultimediaStream *stream, ChildPlan *plan, char **envp, char **argv)
{
    stream->inEncoderChild = true;
    if (dup2(plan->logFd, 2) < 0)
        _exit(1);
    pid_t self = getpid();
    for (size_t slot : plan->pidSlots)
        fillPid(envp[slot], self);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal <= lastResetSignal; signal++)
        sigaction(signal, &byDefault, NULL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    if (plan->readPipe != NULL)
        childRedirect(plan->readPipe, O_WRONLY, 1, plan->readFailure);
    if (plan->writePipe != NULL)
        childRedirect(plan->writePipe, O_RDONLY, 0, plan->writeFailure);
    execve("/bin/sh", argv, envp);
    childFails("Can't run /bin/sh: exec failed\n");
}

// ---- The parent ----

struct Starting {
    MultimediaStream *stream;
    MultimediaPort *source; // a command source being started, or NULL
    MultimediaPort *sink;   // a command sink whose pipes are made here, or NULL
    MultimediaPort *owner;  // the port that keeps the child: source, else sink
    bool handlersPushed;
};

void pushHandlers()
{
    procPushSignal(mmOnBrokenPipe, SIGPIPE);
    procPushSignal(mmOnChild, SIGCHLD);
}

void popHandlers()
{
    procPopSignal(mmOnChild, SIGCHLD);
    procPopSignal(mmOnBrokenPipe, SIGPIPE);
}

int exitCodeOf(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the child; -1 when it was already gone.
int reap(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

// Whether the child ends by itself within ms milliseconds (it stays
// unreaped).
bool exitsWithin(pid_t pid, uint32_t ms)
{
    for (uint32_t waited = 0;; waited++) {
        siginfo_t info = {};
        if (waitid(P_PID, pid_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 || info.si_pid == pid)
            return true;
        if (waited >= ms)
            return false;
        usleep(1000);
    }
}

// Reaps a child that was sent SIGTERM; one that ignores it gets SIGKILL
// after the grace, so that a stop never hangs on it.
int reapTerminated(pid_t pid, uint32_t grace)
{
    if (!exitsWithin(pid, grace))
        kill(pid, SIGKILL);
    return reap(pid);
}

// An encoder that opens its pipe by name may do so after the last write:
// the pipe is closed only once what it holds has been read (or the encoder
// ended, or ms milliseconds passed), so that the encoder still finds a
// writer and gets all of it.
void waitUntilRead(MultimediaPort *sink, uint32_t ms)
{
    for (uint32_t waited = 0; waited < ms && !exitsWithin(sink->child, 0); waited++) {
        int first = 0, second = 0;
        if (ioctl(sink->pipeFd, FIONREAD, &first) < 0)
            first = 0;
        if (sink->pipeFd2 >= 0 && ioctl(sink->pipeFd2, FIONREAD, &second) < 0)
            second = 0;
        if (first == 0 && second == 0)
            return;
        usleep(1000);
    }
}

const char *exitText(MultimediaStream *stream, MultimediaPort *port, int code)
{
    FILE *log = strcmp(port->logPath, "-") == 0 ? stdin : fopen(port->logPath, "r");
    if (log == NULL)
        return msgFormat("Multimedia '%s' exited with code %d", stream->description, code);
    const char *text = procExitText(stream->description, code, log);
    if (log != stdin)
        fclose(log);
    return text;
}

// Undoes a start that failed: the child is ended, nothing of it stays.
void abandonStart(Starting *s)
{
    MultimediaPort *owner = s->owner;
    if (owner->child > 0) {
        kill(owner->child, SIGTERM);
        reapTerminated(owner->child, mmEncoderGrace);
        owner->child = 0;
    }
    for (MultimediaPort *port : {s->source, s->sink}) {
        if (port == NULL)
            continue;
        closeFd(&port->pipeFd);
        closeFd(&port->pipeFd2);
        removeFile(port->pipePath);
        removeFile(port->pipePath2);
    }
    removeFile(owner->logPath);
    if (s->handlersPushed)
        popHandlers();
    s->stream->sourceFd = -1;
    s->stream->sinkBuffer.fd = -1;
}

const char *makePipes(Starting *s)
{
    if (s->source != NULL)
        if (const char *failure =
                makePipe("mmR", s->source->pipePath, "Can't create pipe for stdout: %s"))
            return failure;
    if (s->sink != NULL) {
        if (const char *failure =
                makePipe("mmW1", s->sink->pipePath, "Can't create write pipe 1: %s"))
            return failure;
        if (s->sink->pipeCount >= 2)
            if (const char *failure =
                    makePipe("mmW2", s->sink->pipePath2, "Can't create write pipe 2: %s"))
                return failure;
    }
    return NULL;
}

const char *forkChild(Starting *s)
{
    MultimediaStream *stream = s->stream;
    MultimediaPort *owner = s->owner;
    if (const char *failure = temporaryName("mmL", owner->logPath))
        return failure;
    ChildPlan plan;
    plan.logFd = open(owner->logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (plan.logFd < 0)
        return msgFormat("freopen(%s) failed", owner->logPath);
    planEnvironment(&plan, stream, s->source, s->sink);
    plan.shellCommand = std::string("exec ") + owner->command;
    if (s->source != NULL) {
        plan.readPipe = s->source->pipePath;
        plan.readFailure = std::string("freopen(") + plan.readPipe + ") failed\n";
    }
    if (s->sink != NULL) {
        plan.writePipe = s->sink->pipePath;
        plan.writeFailure = std::string("freopen(") + plan.writePipe + ") failed\n";
    }
    std::vector<char *> envp;
    for (std::string &entry : plan.environment)
        envp.push_back(entry.data());
    envp.push_back(NULL);
    char shell[] = "/bin/sh", dashC[] = "-c";
    char *argv[] = {shell, dashC, plan.shellCommand.data(), NULL};
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0)
        runChild(stream, &plan, envp.data(), argv);
    close(plan.logFd);
    if (pid < 0)
        return "Out of processes";
    owner->child = pid;
    return NULL;
}

// One round of opening what is still closed: 1 all open, 0 not yet, -1
// with *failure.
int openRound(Starting *s, int *lastError, const char **failure)
{
    struct Wanted {
        MultimediaPort *port;
        int *fd;
        const char *path;
        int flags;
    } wanted[3] = {};
    int n = 0;
    if (s->source != NULL)
        wanted[n++] = {s->source, &s->source->pipeFd, s->source->pipePath, O_RDONLY};
    if (s->sink != NULL) {
        wanted[n++] = {s->sink, &s->sink->pipeFd, s->sink->pipePath, O_WRONLY};
        if (s->sink->pipeCount >= 2)
            wanted[n++] = {s->sink, &s->sink->pipeFd2, s->sink->pipePath2, O_WRONLY};
    }
    int open = 0;
    for (int i = 0; i < n; i++) {
        if (*wanted[i].fd < 0)
            *wanted[i].fd = ::open(wanted[i].path, wanted[i].flags | O_NONBLOCK | O_CLOEXEC);
        if (*wanted[i].fd >= 0) {
            open++;
            continue;
        }
        *lastError = errno;
        if (errno != ENXIO && errno != EINTR) {
            *failure =
                msgFormat("Can't open shell cmd pipe '%s': %s", wanted[i].path, msgErrno(errno));
            return -1;
        }
    }
    return open == n ? 1 : 0;
}

const char *waitForPipes(Starting *s)
{
    int lastError = ENXIO;
    for (uint32_t pause = 100;; pause *= 2) {
        usleep(pause);
        mmPollProcesses();
        if (mmHasError(s->stream))
            return s->stream->errorText;
        const char *failure = NULL;
        int state = openRound(s, &lastError, &failure);
        if (state < 0)
            return failure;
        if (state > 0)
            return NULL;
        if (uint64_t(pause) * 2 > mmPipeWaitLimit)
            return msgFormat("Timeout reached when executing: %s (%s)", s->owner->command,
                             msgErrno(lastError));
    }
}

void takeDescriptors(Starting *s)
{
    MultimediaStream *stream = s->stream;
    if (s->source != NULL)
        stream->sourceFd = s->source->pipeFd;
    MultimediaPort *sink = stream->sink;
    if (sink != NULL && sink->method == mmMethodCommand)
        stream->sinkBuffer.fd = stream->usesSecondPipe ? sink->pipeFd2 : sink->pipeFd;
}

} // namespace

const char *mmStartCommand(MultimediaStream *stream)
{
    Starting s = {stream, NULL, NULL, NULL, false};
    if (stream->source->reads && stream->source->method == mmMethodCommand)
        s.source = stream->source;
    MultimediaPort *sink = stream->sink;
    // A shared sink port whose process runs already lends its pipes.
    if (sink != NULL && sink->method == mmMethodCommand && sink->startCount == 0)
        s.sink = sink;
    s.owner = s.source != NULL ? s.source : s.sink;
    if (s.owner == NULL) {
        takeDescriptors(&s);
        return NULL;
    }
    const char *failure = makePipes(&s);
    if (failure == NULL) {
        pushHandlers();
        s.handlersPushed = true;
        failure = forkChild(&s);
    }
    if (failure == NULL)
        failure = waitForPipes(&s);
    if (failure != NULL) {
        // The message may sit in the stream's own error text.
        const char *kept = msgCopy(failure);
        abandonStart(&s);
        return kept;
    }
    takeDescriptors(&s);
    return NULL;
}

void mmPopHandlers()
{
    popHandlers();
}

int mmStopProcess(MultimediaStream *stream, bool sourceDone, bool sinkDone, uint32_t grace)
{
    int pops = 0;
    MultimediaPort *source = stream->source;
    if (sourceDone && source->method == mmMethodCommand) {
        if (source->child > 0)
            kill(source->child, SIGTERM);
        // What the command wrote before it ended is read and dropped, so
        // that it never blocks on a full pipe.
        size_t drained = 0;
        ssize_t n;
        while (stream->sourceFd >= 0 && drained < drainLimit &&
               (n = read(stream->sourceFd, source->readBuffer, source->readSize)) > 0)
            drained += size_t(n);
        closeFd(&source->pipeFd);
        stream->sourceFd = -1;
        removeFile(source->pipePath);
        if (source->child > 0) {
            int status = reapTerminated(source->child, grace);
            source->child = 0;
            if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
                mmSetError(stream, exitText(stream, source, WEXITSTATUS(status)));
        }
        removeFile(source->logPath);
        pops++;
    }
    MultimediaPort *sink = stream->sink;
    if (sink == NULL || sink->method != mmMethodCommand)
        return pops;
    stream->sinkBuffer.fd = -1;
    if (!sinkDone)
        return pops;
    // The sink owns the process (and its pushed handlers) unless the
    // stream's source started it.
    bool ownsProcess = sink->logPath[0] != '\0';
    if (sink->child > 0)
        waitUntilRead(sink, grace);
    closeFd(&sink->pipeFd);
    closeFd(&sink->pipeFd2);
    if (sink->child > 0) {
        if (!exitsWithin(sink->child, grace))
            kill(sink->child, SIGTERM);
        reapTerminated(sink->child, grace);
        sink->child = 0;
    }
    removeFile(sink->pipePath);
    removeFile(sink->pipePath2);
    removeFile(sink->logPath);
    return ownsProcess ? pops + 1 : pops;
}

void mmPollProcesses()
{
    mmFinishCloses();
    if (!childNoted && !brokenPipeNoted)
        return;
    childNoted = 0;
    brokenPipeNoted = 0;
    for (MultimediaStream *stream = mmStreamList; stream != NULL; stream = stream->next) {
        // The background stop reaps what it ends.
        if (stream->closing)
            continue;
        for (MultimediaPort *port : {stream->source, stream->sink}) {
            if (port == NULL || port->child <= 0 || port->closers > 0)
                continue;
            int status;
            if (waitpid(port->child, &status, WNOHANG) != port->child)
                continue;
            port->child = 0;
            const char *text = exitText(stream, port, exitCodeOf(status));
            // A source's last output may still wait in its pipe.
            if (port == stream->source && port->pipeFd >= 0 && stream->startCount > 0) {
                free(port->exitText);
                port->exitText = memStrdup(text);
            } else {
                mmSetError(stream, text);
            }
        }
    }
}
