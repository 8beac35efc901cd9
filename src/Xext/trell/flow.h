// Xext/trell/flow.h - how a running Recording stays in step with the rest
// of the proxy: the clients it records wait while its tool lags, keep-alive
// entries while nothing else flows, the out-of-memory and log hooks, the
// stop hotkey and the red indicator window on the real display.
//
// Main thread only, except the two hooks: the allocator and the log may
// call them from pool threads (the Encoder, multimedia tasks) or from a
// signal handler, where flushing a client or reserving an entry would race
// the main thread. There they only leave a note, which the main thread acts
// on at its next pass.
#pragma once
#include <cstdint>

struct Head;
struct LogChannel;
struct ProxyClient;
struct Recording;
typedef union _XEvent XEvent;

// ---- Flow control ----

// 1 while a Recording the client is a member of has more output queued for
// its tool than recordBufferFullSize, or an Encoder backlog (below), or
// while the queues of all running Recordings together pass that size; a
// client that runs a Recording itself is never held.
int trellClientHeldByRecording(const ProxyClient *client);
// Compares the memory the recording client's queue holds (each chunk at
// least its nominal room) with the limit after a write or flush, then the
// queues of all running Recordings together, and looks at its Encoder's
// backlog; a crossing of the limit either way is logged, and on any change
// every client's flow control is evaluated again (also when a Recording is
// taken apart, whose queue then stops counting).
void trellCheckBufferFull(Recording *recording);
// The same for every Recording the client is a member of: after its
// requests were handled.
void trellCheckMemberBuffers(ProxyClient *client);

// ---- Encoder backlog ----

// Before a block goes to the Recording's Encoder: from the first one on,
// submits never wait for the pool (which would stall every client, not only
// the recorded ones). While the Encoder has more blocks in flight than its
// pool's limit (the workers times QVTthreadFactor) the Recording holds its
// members as a full buffer does; each job that ends wakes the main loop,
// which looks at the backlog again and sends what the workers appended.
void trellEncoderSubmitting(Recording *recording);
// The main loop's side of that wake-up (also for tests): every Recording
// with an Encoder checks its backlog and watches its tool's output again.
void trellEncoderWoke();
// The same wake-up from a worker that is done with what a Recording's main
// thread should let go of soon (it does nothing before the first submit).
void trellWakeMainThread();

// ---- Keep-alive ----

// The 250 ms timer of start flag 0x1000: a keep-alive entry when the tool
// has read everything and can take more at once.
int trellKeepAlive(void *recording);

// ---- Hooks ----

// The allocator's hook while a Recording exists: every Recording outside a
// snapshot is flushed and starts a fresh block, so that blocks in the making
// go out; returns 0 (the allocation is tried once more).
int trellFlushOnMemoryShortage(uint32_t size);
// The log's hook while a Recording copies log lines (start flag
// 0x20000000): the line goes into each such Recording as a text entry, then
// to the default writer.
void trellLogToRecordings(LogChannel *channel, const char *sourceFile, int line,
                          const char *message);
// A Recording was made: the hooks go in (the memory hook with the first,
// the log hook with the first that copies log lines), and the main thread
// starts looking for notes.
void trellInstallHooks(Recording *recording);
// What the main thread does with the notes the hooks left; called at every
// pass while a Recording exists, and by tests.
void trellActOnNotes();
// A Recording was taken apart (ended or aborted): its hotkey grab and the
// indicator it showed go; with the last one the hooks are restored.
void trellRecordingRetired(Recording *recording);

// ---- Stop hotkey and indicator ----

// Grabs the Recording's stop hotkey on the Head's display; NULL, or
// "Hotkey '%s' is already occupied on %s".
const char *trellCheckHotkeyFree(Recording *recording, Head *head);
// On every Head with a connection, first failure wins.
const char *trellGrabStopHotkey(Recording *recording);
// A 25 x 25 red window near the top right corner of the first MetaScreen
// while the Recording runs; only one exists.
void trellShowIndicator(Recording *recording);
void trellHideIndicator();
// The real window of the indicator, 0 when none is shown.
uint32_t trellIndicatorWindow();
