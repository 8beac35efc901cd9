// Xext/trell/flow.cpp - flow control between a recording tool and the
// clients it records, keep-alive entries, the out-of-memory and log hooks,
// the stop hotkey and the recording indicator.
#include "Xext/trell/flow.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "encoding/encode.h"
#include "runtime/fd.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"
#include "runtime/units.h"
#include "xhelpers/divede.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

// ---- Flow control ----

// The Recording that showed the indicator.
static Recording *indicatorOwner;
// The queues of all running Recordings together passed the limit: every
// client they record waits, so that many tools that do not read pin no more
// than one may.
static bool allQueuesFull;

int trellClientHeldByRecording(const ProxyClient *client)
{
    if (client->runningRecording)
        return 0;
    for (const RecordMembership *m = client->membershipsBegin; m != client->membershipsEnd; m++)
        if ((m->recording->bufferFull || m->recording->encoderBacklog || allQueuesFull) &&
            !m->recording->ended)
            return 1;
    return 0;
}

// The memory the queue holds, counted until it passes limit, so that a long
// queue costs no more than the limit's chunks: each chunk its nominal room,
// or its size where an image or a block the socket did not take was queued
// whole in a larger one.
static uint64_t queuedUpTo(Recording *recording, uint64_t limit)
{
    uint64_t bytes = 0;
    if (recording->encoder)
        pthread_mutex_lock(&recording->lock);
    for (const OutChunk *chunk = recording->output->first; chunk && bytes <= limit;
         chunk = chunk->next) {
        // The chunk's data begins right behind its record.
        uint64_t size = (uint64_t)(chunk->end - (const uint8_t *)(chunk + 1));
        bytes += size > outbChunkCapacity ? size : outbChunkCapacity;
    }
    if (recording->encoder)
        pthread_mutex_unlock(&recording->lock);
    return bytes;
}

static bool allQueuedAbove(uint64_t limit)
{
    uint64_t total = 0;
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (recording->ended)
            continue;
        total += queuedUpTo(recording, limit - total);
        if (total > limit)
            return true;
    }
    return false;
}

// Logs a crossing of the limit by all queues together; true on a change.
static bool checkAllQueues()
{
    bool full = allQueuedAbove(recordBufferFullSizeValue);
    if (full == allQueuesFull)
        return false;
    allQueuesFull = full;
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat(full ? "Record buffers together full (> %s)"
                           : "Record buffers together ok (< %s)",
                      unitByteSize(recordBufferFullSizeValue)));
    return true;
}

static void updateEveryClient()
{
    for (ProxyClient *each = clientList; each; each = each->next)
        xmainUpdateFlowControl(each);
}

void trellCheckBufferFull(Recording *recording)
{
    if (recording->ended)
        return;
    bool full = queuedUpTo(recording, recordBufferFullSizeValue) > recordBufferFullSizeValue;
    bool backlog = recording->encoder && encBacklogged(recording->encoder);
    bool totalChanged = checkAllQueues();
    if (full == (recording->bufferFull != 0) && backlog == (recording->encoderBacklog != 0) &&
        !totalChanged)
        return;
    if (full != (recording->bufferFull != 0))
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat(full ? "Record buffer full (> %s)" : "Record buffer ok (< %s)",
                          unitByteSize(recordBufferFullSizeValue)));
    recording->bufferFull = full ? 1 : 0;
    recording->encoderBacklog = backlog ? 1 : 0;
    updateEveryClient();
}

void trellCheckMemberBuffers(ProxyClient *client)
{
    // By index: a check may end nothing, but the flow control it runs may
    // stop clients, never this one's memberships.
    for (uint32_t i = 0; i < client->membershipCount; i++)
        trellCheckBufferFull(client->membershipsBegin[i].recording);
}

// ---- Encoder backlog ----

// Written by the pool's workers as their jobs end, read by the main loop.
// Made with the first encoded block and kept for the process: a worker may
// still be on its way to it when the last Recording goes.
static std::atomic<int> encoderWakeFd{-1};
static Order *encoderWakeOrder;

void trellWakeMainThread()
{
    int fd = encoderWakeFd.load();
    if (fd < 0)
        return;
    uint64_t one = 1;
    // A full counter already wakes the loop: a failed write loses nothing.
    if (write(fd, &one, sizeof one) < 0) {
    }
}

static void encoderJobDone(void *)
{
    trellWakeMainThread();
}

void trellEncoderWoke()
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (recording->ended || !recording->encoder)
            continue;
        trellLetGoOfDoneTails(recording);
        trellCheckBufferFull(recording);
        if (!recording->ended && trellPendingOutput(recording))
            xproxyWatchClientOutput(recording->client);
    }
}

static int encoderWakeReadable(void *)
{
    uint64_t count;
    if (read(encoderWakeFd.load(), &count, sizeof count) < 0) {
    }
    trellEncoderWoke();
    return 1;
}

void trellEncoderSubmitting(Recording *recording)
{
    if (encoderWakeFd.load() < 0)
        encoderWakeFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (encoderWakeFd.load() < 0) {
        // Without the wake-up the submits keep waiting for the pool.
        logProblem(msgFormat("Can't make the encoder's wake-up: %s", strerror(errno)), __FILE__,
                   __LINE__);
        return;
    }
    if (!encoderWakeOrder)
        encoderWakeOrder = loopAddReadWatcher(encoderWakeFd.load(), encoderWakeReadable, NULL);
    if (encoderWakeOrder && !recording->encoder->submitsWithoutWaiting)
        encSubmitWithoutWaiting(recording->encoder, encoderJobDone, NULL);
}

// ---- Keep-alive ----

int trellKeepAlive(void *user)
{
    Recording *recording = (Recording *)user;
    // A timer runs once: the Order goes with this call.
    recording->keepAliveTimer = NULL;
    if (recording->ended)
        return 0;
    // A tool that has not read what it has needs no sign of life, and one
    // that stopped reading gets no more bytes queued by the timer.
    // The question is asked without waiting: a tool that does not read
    // must not hold the one thread that serves every client.
    if (!recording->openBlock && trellPendingOutput(recording) == 0 &&
        fdIsWritable(recording->output->fd)) {
        if (!trellReserveMeta(recording, metaKeepAlive, 4))
            return 0;
        // A sign of life that waits for the young block's timer is late.
        trellCloseBlock(recording);
        if (recording->ended)
            return 0;
        if (!xmainClientWritable(recording->client))
            return 0; // the client was stopped, and its Recording with it
    }
    if (!recording->ended)
        recording->keepAliveTimer = loopAddTimer(250, trellKeepAlive, recording);
    return 0;
}

// ---- Notes the hooks leave off the main thread ----

static pthread_t mainThread;
static std::atomic<bool> notesPending{false};
// The size of an allocation that failed off the main thread, 0 when none.
static std::atomic<uint32_t> shortageNote{0};
static Order *notesOrder;

constexpr uint32_t notedLineBytes = 1024;
constexpr uint32_t notedLineSlots = 64;
// Filled under notedLock by whoever calls the log hook off the main thread;
// no allocation, so a handler can leave a line too. A line that finds the
// lock taken or the slots full is only counted.
static pthread_mutex_t notedLock = PTHREAD_MUTEX_INITIALIZER;
static char notedLines[notedLineSlots][notedLineBytes];
static uint32_t notedLineCount;
static std::atomic<uint32_t> droppedLines{0};

static bool onMainThread()
{
    return pthread_equal(pthread_self(), mainThread) != 0;
}

// Appends text to a line of size bytes at *used; stops at the end.
static void appendText(char *line, uint32_t size, uint32_t *used, const char *text)
{
    while (*text && *used + 1 < size)
        line[(*used)++] = *text++;
    line[*used] = 0;
}

// "%s (%s:%u)" without snprintf, which a signal handler must not call.
static void formatLogLine(char *line, uint32_t size, const char *message, const char *sourceFile,
                          int number)
{
    uint32_t used = 0;
    line[0] = 0;
    appendText(line, size, &used, message);
    appendText(line, size, &used, " (");
    appendText(line, size, &used, sourceFile ? sourceFile : "?");
    appendText(line, size, &used, ":");
    char digits[12];
    uint32_t value = (uint32_t)number, n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    char reversed[12];
    for (uint32_t i = 0; i < n; i++)
        reversed[i] = digits[n - 1 - i];
    reversed[n] = 0;
    appendText(line, size, &used, reversed);
    appendText(line, size, &used, ")");
}

static void noteLogLine(const char *message, const char *sourceFile, int line)
{
    if (pthread_mutex_trylock(&notedLock) != 0) {
        droppedLines.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (notedLineCount == notedLineSlots) {
        droppedLines.fetch_add(1, std::memory_order_relaxed);
    } else {
        formatLogLine(notedLines[notedLineCount++], notedLineBytes, message, sourceFile, line);
        notesPending.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&notedLock);
}

// ---- The log hook ----

// Longest copied line, as a text entry carries it.
constexpr uint32_t logLineMax = 16383;
// Set while the main thread writes a line into the Recordings: a line that
// writing logs meanwhile waits for the next pass instead of nesting entries.
static bool copyingLine;

static void copyLineToRecordings(const char *line)
{
    copyingLine = true;
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (!recording->ended && recording->kinds[kindLogLines])
            trellWriteText(recording, textLogLine, line);
    copyingLine = false;
}

void trellLogToRecordings(LogChannel *channel, const char *sourceFile, int line,
                          const char *message)
{
    if (!onMainThread() || copyingLine) {
        noteLogLine(message, sourceFile, line);
    } else {
        static char text[logLineMax + 1];
        formatLogLine(text, sizeof text, message, sourceFile, line);
        copyLineToRecordings(text);
    }
    logWriteEntry(channel, sourceFile, line, message);
}

// ---- The memory hook ----

static bool flushingForShortage;

static void flushForShortage(uint32_t size)
{
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("Can't alloc %s, flushing record buffers...", unitByteSize(size)));
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (recording->ended || recording->snapshotMode)
            continue;
        ProxyClient *client = recording->client;
        // What the tool takes at once: waiting for it would hold everyone.
        if (!trellFlushRecordingClient(client, 0))
            logProblem(msgFormat("Can't flush %s to %s",
                                 unitByteSize(trellPendingOutput(recording)),
                                 scrClientName(client)),
                       __FILE__, __LINE__);
        if (recording->ended)
            continue;
        if (!trellOpenBlock(recording, "R")) {
            logOutOfMemory(__FILE__, __LINE__);
            return;
        }
    }
}

int trellFlushOnMemoryShortage(uint32_t size)
{
    if (!onMainThread()) {
        shortageNote.store(size ? size : 1, std::memory_order_relaxed);
        notesPending.store(true, std::memory_order_release);
        return 0;
    }
    if (flushingForShortage)
        return 0;
    flushingForShortage = true;
    flushForShortage(size);
    flushingForShortage = false;
    return 0;
}

// ---- Acting on the notes ----

void trellActOnNotes()
{
    if (!notesPending.exchange(false, std::memory_order_acquire))
        return;
    if (uint32_t size = shortageNote.exchange(0, std::memory_order_relaxed))
        trellFlushOnMemoryShortage(size);
    static char lines[notedLineSlots][notedLineBytes];
    pthread_mutex_lock(&notedLock);
    uint32_t count = notedLineCount;
    memcpy(lines, notedLines, count * sizeof lines[0]);
    notedLineCount = 0;
    pthread_mutex_unlock(&notedLock);
    for (uint32_t i = 0; i < count; i++)
        copyLineToRecordings(lines[i]);
}

static int actOnNotesEveryPass(void *)
{
    trellActOnNotes();
    return 1;
}

void trellInstallHooks(Recording *recording)
{
    mainThread = pthread_self();
    memSetOutOfMemoryHook(trellFlushOnMemoryShortage);
    if ((recording->startFlags & startLogLines) && logWriteHook == logWriteEntry)
        logWriteHook = trellLogToRecordings;
    // The lines the tool asked to read are the progress and hint lines: a
    // channel that is off passes nothing to the hook.
    if (recording->startFlags & startLogLines)
        for (LogChannel *channel : {logStepChannel, logXhintChannel})
            if (channel && !channel->activeTemplate)
                logEnable(channel);
    if (!notesOrder)
        notesOrder = loopAddEveryPass(actOnNotesEveryPass, NULL);
}

static bool copiesLogLines()
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (!recording->ended && recording->kinds[kindLogLines])
            return true;
    return false;
}

void trellRecordingRetired(Recording *recording)
{
    if (recording == indicatorOwner)
        trellHideIndicator();
    if (recording->hotkeyKeycode != 1 || recording->hotkeyModifiers != 0) {
        Hotkey hotkey{recording->hotkeyModifiers, recording->hotkeyKeycode, NULL, NULL};
        for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
            for (Head *head = screen->heads; head; head = head->next)
                if (head->display) {
                    xrcUngrabHotkey(head->display, head->screen, &hotkey);
                    XFlush(head->display);
                }
    }
    if (logWriteHook == trellLogToRecordings && !copiesLogLines())
        logWriteHook = logWriteEntry;
    // Its queue no longer counts: what it held back may go on.
    if (checkAllQueues())
        updateEveryClient();
    if (recordingCount != 0)
        return;
    if (memOutOfMemoryHook == trellFlushOnMemoryShortage)
        memResetOutOfMemoryHook();
    // What was noted goes to Recordings that are gone: forget it.
    loopCancel(notesOrder);
    notesOrder = NULL;
    loopCancel(encoderWakeOrder);
    encoderWakeOrder = NULL;
    pthread_mutex_lock(&notedLock);
    notedLineCount = 0;
    pthread_mutex_unlock(&notedLock);
    shortageNote.store(0, std::memory_order_relaxed);
    notesPending.store(false, std::memory_order_relaxed);
}

// ---- Stop hotkey ----

const char *trellCheckHotkeyFree(Recording *recording, Head *head)
{
    Hotkey hotkey{recording->hotkeyModifiers, recording->hotkeyKeycode, NULL, NULL};
    if ((hotkey.keycode == 1 && hotkey.modifiers == 0) || !head->display)
        return NULL;
    if (xrcGrabHotkey(head->display, head->screen, &hotkey))
        return NULL;
    char text[128];
    xrcHotkeyText(head->display, &hotkey, text);
    return msgFormat("Hotkey '%s' is already occupied on %s", text,
                     xmiscShortDisplayName(head->display));
}

// A refusal fails the start, and its abort ungrabs the hotkey on every Head
// (trellRecordingRetired): the Heads before the refusing one keep nothing.
const char *trellGrabStopHotkey(Recording *recording)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        for (Head *head = screen->heads; head; head = head->next)
            if (const char *message = trellCheckHotkeyFree(recording, head))
                return message;
    return NULL;
}

int trellCheckStopHotkey(const XEvent *event)
{
    if (event->type != KeyRelease || !trellRecordings)
        return 0;
    const MetaScreen *screen = proxyState->metaScreens;
    const Head *head = screen ? screen->heads : NULL;
    if (!head || !head->display || event->xkey.display != head->display)
        return 0;
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (recording->ended)
            continue;
        Hotkey hotkey{recording->hotkeyModifiers, recording->hotkeyKeycode, NULL, NULL};
        if (xrcHotkeyMatches(&hotkey, head->display, event->xkey.keycode, event->xkey.state)) {
            trellEndRecording(recording, "hotkey", stopOrderly);
            return 1;
        }
    }
    return 0;
}

bool trellIsStopHotkey(Display *display, uint32_t key, uint32_t state)
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        Hotkey hotkey{recording->hotkeyModifiers, recording->hotkeyKeycode, NULL, NULL};
        if (!recording->ended && (hotkey.keycode != 1 || hotkey.modifiers != 0) &&
            xrcHotkeyMatches(&hotkey, display, key, state))
            return true;
    }
    return false;
}

// ---- Indicator ----

static Window indicatorWindow;
static Display *indicatorDisplay;

// The Head of the first MetaScreen under its top right pixel.
static Head *indicatorHead()
{
    const MetaScreen *screen = proxyState->metaScreens;
    if (!screen)
        return NULL;
    int x = screen->rectangle.x + screen->rectangle.width - 1;
    int y = screen->rectangle.y;
    for (Head *head = screen->heads; head; head = head->next)
        if (head->display && x >= head->area.x && x < head->area.x + head->area.width &&
            y >= head->area.y && y < head->area.y + head->area.height)
            return head;
    return NULL;
}

// Red in the Head's default colormap; the cell goes back at once, so only a
// colormap that keeps it (TrueColor, a read-only cell others hold) shows it
// for sure. A colormap without room gets red composed from the visual.
static unsigned long redPixel(Display *display, int screen)
{
    Colormap colormap = DefaultColormap(display, screen);
    XColor red{};
    red.red = 0xFFFF;
    red.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(display, colormap, &red)) {
        unsigned long pixel = red.pixel;
        XFreeColors(display, colormap, &pixel, 1, 0);
        return pixel;
    }
    Visual *visual = DefaultVisual(display, screen);
    return visual->red_mask ? visual->red_mask : WhitePixel(display, screen);
}

void trellShowIndicator(Recording *recording)
{
    if (indicatorWindow)
        return;
    Head *head = indicatorHead();
    if (!head)
        return;
    Display *display = head->display;
    int screen = head->screen;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = redPixel(display, screen);
    attributes.border_pixel = 0;
    attributes.colormap = DefaultColormap(display, screen);
    xtgtTrapErrors(display);
    Window window =
        XCreateWindow(display, head->realRoot, head->width - 35, 10, 25, 25, 0,
                      DefaultDepth(display, screen), InputOutput, DefaultVisual(display, screen),
                      CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWColormap, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
    if (xtgtUntrapErrors()) {
        logProblem("Can't show the recording indicator", __FILE__, __LINE__);
        return;
    }
    indicatorWindow = window;
    indicatorDisplay = display;
    indicatorOwner = recording;
}

void trellHideIndicator()
{
    if (!indicatorWindow)
        return;
    // A display reopened since (a reset) no longer knows the window.
    Head *head = indicatorHead();
    if (head && head->display == indicatorDisplay) {
        XDestroyWindow(indicatorDisplay, indicatorWindow);
        XFlush(indicatorDisplay);
    }
    indicatorWindow = 0;
    indicatorDisplay = NULL;
    indicatorOwner = NULL;
}

uint32_t trellIndicatorWindow()
{
    return (uint32_t)indicatorWindow;
}
