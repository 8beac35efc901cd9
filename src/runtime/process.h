// runtime/process.h - child processes, shell commands and pipes to them,
// per-signal stacks of handlers, a nestable one-shot alarm, process limits
// and a few texts about the process.
//
// Everything here belongs to the main thread. Signal handlers installed by
// this module only set or clear flags. Every procPushSignal is matched by a
// procPopSignal of the same handler; the stacks live for the process.
//
// A child that cannot run its program ends with status 127 (the shell's code
// for "not found"), so that its parent never reads a failed start as success.
#pragma once
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "runtime/strings.h"

typedef void ProcSignalHandler(int signal);
// Runs in the child of procOpenPipe just before the command replaces it.
typedef void ProcSetupFunction(void *userData);

// The exit status of a child that could not run its program.
constexpr int procExecFailedStatus = 127;

// ---- Child processes ----

// Forks a child that resets signals 1..34 to their default action and
// execvp's the vector's first string with the vector as arguments. Returns
// the child's pid, or 0 after "Out of processes" went to the problem channel.
pid_t procSpawn(ArgVector argv);
// Does not block. 1 with *exitCode when the child exited normally (1 when
// there is no such child), 0 while it runs, on other errors, or when a
// signal ended it (it is reaped then: the next call reports no child).
int procPollExit(pid_t pid, int *exitCode);
// Waits for the child; NULL at once when no such process exists.
const char *procWait(pid_t pid);
// SIGTERM, then procWait.
const char *procTerminate(pid_t pid);
// kill(); note the order of the arguments.
int procKill(int signal, pid_t pid);
// Failure is logged as a warning and otherwise ignored.
void procSetPriority(pid_t pid, int priority);
// "user" or "user:group", each a number (leading digit) or a name; the group
// is set first. An unknown name changes nothing and reports nothing; NULL
// unless setgid or setuid itself fails.
const char *procSetUser(const char *userGroup);
// The GECOS field of the real user up to its first comma; "" when none.
const char *procUserFullName();
// The number of online processors; 0 when unknown.
int procCpuCount();

// ---- Shell and pipes ----

// Replaces the process with /bin/sh -c "exec command". Returns only on
// failure: a command that does not fit the 8192-byte command buffer is
// refused rather than cut and run in part.
const char *procExecShell(const char *command);
// mode "r" reads the command's standard output, "w" writes its standard
// input; setup(userData) runs in the child first. NULL when no pipe or child
// could be had, or for another mode.
FILE *procOpenPipe(const char *command, const char *mode, ProcSetupFunction *setup, void *userData);
// Closes the stream, waits for its child and forgets it: 1, or -1 when the
// stream was not opened by procOpenPipe.
int procClosePipe(FILE *stream);
// SIGKILL to the child behind the stream; returns 0.
int procKillPipe(FILE *stream);
// Reads the child's output to its end and returns, in the message ring,
// "<name> exited with code <code>: <output>" with a hint for codes 126, 127
// and 130. A NULL stream counts as no output.
const char *procExitText(const char *name, int exitCode, FILE *stream);

// ---- Signals ----

// Installs the handler and records it on the signal's stack (at most 10
// deep; a push onto a full stack installs without recording). The first
// push remembers the disposition it replaced. Signals 1..34 only.
void procPushSignal(ProcSignalHandler *handler, int signal);
// Removes the handler from the stack (searching from the top) and installs
// what is now on top, or the remembered disposition when the stack empties.
// A handler further down is removed without changing what is installed.
void procPopSignal(ProcSignalHandler *handler, int signal);
// Blocks until the signal has been delivered once. A signal that arrives
// (or is already pending) before the wait starts is not missed.
void procWaitForSignal(int signal);
// Sends the signal to pid and waits for the same signal to come back.
void procSignalAndWait(int signal, pid_t pid);

// Nestable one-shot alarm: the outermost start installs the handler for
// SIGALRM (interrupting, not restarting, system calls) and arms the real-time
// timer once for ms; inner starts only count. The outermost stop restores the
// previous timer and handler. Every stop returns 1 when the alarm fired since
// the last stop (clearing that), else 0.
void procAlarmStart(uint32_t ms, ProcSignalHandler *handler);
int procAlarmStop();
// The handler that records that the alarm fired.
void procAlarmHandler(int signal);

// ---- Limits and texts ----

// Raises the soft limit of the resource to its hard limit.
void procRaiseLimit(int resource);
// RLIMIT_FSIZE, RLIMIT_DATA and RLIMIT_NOFILE.
void procRaiseLimits();
// "4 co, 1024 fds, ..." in a ring slice; limits that are unlimited are left out.
const char *procResourceSummary();
// A ring copy (at most 1020 characters), between double quotes when it is
// NULL, empty or holds white space.
const char *procQuoteArg(const char *text);
// The variable's value followed by the suffix (without doubling a '/'), or
// "$VARIABLE<suffix>" when it is unset. Static buffer.
const char *procEnvPath(const char *variable, const char *suffix);
// "\n@<text>\n" on standard output, flushed.
void procTracePrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
