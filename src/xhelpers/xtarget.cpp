// xhelpers/xtarget.cpp - opening, closing and error trapping of the proxy's
// own Xlib connections to the real display.
//
// The close reaches into Xlib's Display record (Xlibint.h): it is the only
// way to make XCloseDisplay skip its round trips.
#include "xhelpers/xtarget.h"

#include <atomic>

#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xext.h>
#include <X11/extensions/dpms.h>
extern "C" {
#include <X11/extensions/extutil.h>
}
#include <X11/extensions/xtestproto.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Proxy/screens/xdisplay.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"
#include "xhelpers/misc.h"

extern "C" {
int imperviousXOpenDisplay = 0;
}
// Atomic: the GL thread's library may read errors of the Display the main
// thread traps, and then its handler runs there.
static std::atomic<Display *> xtgtTrappedDisplay{nullptr};
static std::atomic<int> xtgtTrappedError{0};

void xtgtInitSettings(TargetSettings *settings)
{
    memset(settings, 0, sizeof *settings);
    const char *fromEnvironment = getenv("DISPLAY");
    settings->displayName = fromEnvironment ? fromEnvironment : ":0.0";
    settings->connectTimeoutMs = 10000;
}

// ---- Connect thread ----

namespace {

constexpr long nsPerSecond = 1000000000L;

timespec deadlineAfterMs(uint32_t ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= nsPerSecond) {
        t.tv_sec++;
        t.tv_nsec -= nsPerSecond;
    }
    return t;
}

// Drops one reference; the last user destroys the primitives and the block.
// Called with the mutex held; returns with it released.
void releaseBlock(TargetConnectBlock *block)
{
    bool last = --block->references == 0;
    pthread_mutex_unlock(&block->mutex);
    if (!last)
        return;
    pthread_mutex_destroy(&block->mutex);
    pthread_cond_destroy(&block->condition);
    free(block->displayName);
    free(block);
}

// The deadline is measured on the monotonic clock, so that setting the
// system time during an open neither stretches nor cuts its wait.
const char *initBlock(TargetConnectBlock *block, const char *displayName)
{
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return "Can't create condition";
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int failed = pthread_cond_init(&block->condition, &attributes);
    pthread_condattr_destroy(&attributes);
    if (failed)
        return "Can't create condition";
    if (pthread_mutex_init(&block->mutex, nullptr) != 0) {
        pthread_cond_destroy(&block->condition);
        return "Can't create mutex";
    }
    block->displayName = displayName ? memStrdup(displayName) : nullptr;
    block->references = 1;
    return nullptr;
}

} // namespace

// Each failed attempt waits a second on the condition rather than sleeping,
// so that an abandoned open ends the loop at once instead of by cancelling
// the thread (Xlib gives no guarantee for a thread cancelled inside it).
void *xtgtConnectThread(void *data)
{
    TargetConnectBlock *block = static_cast<TargetConnectBlock *>(data);
    for (;;) {
        Display *display = XOpenDisplay(block->displayName);
        pthread_mutex_lock(&block->mutex);
        if (display && !block->abandoned) {
            block->display = display;
            pthread_cond_broadcast(&block->condition);
            releaseBlock(block);
            return display;
        }
        if (!block->abandoned) {
            timespec retry = deadlineAfterMs(1000);
            while (!block->abandoned &&
                   pthread_cond_timedwait(&block->condition, &block->mutex, &retry) == 0) {
            }
        }
        if (block->abandoned) {
            releaseBlock(block);
            if (display)
                XCloseDisplay(display);
            return nullptr;
        }
        pthread_mutex_unlock(&block->mutex);
    }
}

// ---- Open ----

namespace {

constexpr uint32_t giveUpPollMs = 100;

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Waits for the connect thread until the deadline, in slices when the
// caller may give up earlier: a signal cannot wake a condition wait. At the
// deadline the thread is abandoned and detached; a connection it made
// meanwhile is not used (the deadline is final) but closed here.
Display *awaitConnection(TargetConnectBlock *block, pthread_t thread, const timespec &deadline,
                         int (*giveUp)(), bool *gaveUp)
{
    int status = 0;
    while (!block->display && status == 0) {
        timespec until = deadline;
        if (giveUp) {
            timespec slice = deadlineAfterMs(giveUpPollMs);
            if (before(slice, deadline))
                until = slice;
        }
        status = pthread_cond_timedwait(&block->condition, &block->mutex, &until);
        if (status == ETIMEDOUT && before(until, deadline)) {
            pthread_mutex_unlock(&block->mutex);
            *gaveUp = giveUp() != 0;
            pthread_mutex_lock(&block->mutex);
            status = *gaveUp ? ETIMEDOUT : 0;
        }
    }
    Display *display = block->display;
    if (status == 0) {
        releaseBlock(block);
        pthread_join(thread, nullptr);
        return display;
    }
    block->abandoned = 1;
    block->display = nullptr;
    pthread_cond_broadcast(&block->condition);
    releaseBlock(block);
    pthread_detach(thread);
    if (display)
        XCloseDisplay(display);
    return nullptr;
}

const char *connectWithDeadline(const TargetSettings *settings, Display **out, bool *gaveUp)
{
    timespec deadline = deadlineAfterMs(settings->connectTimeoutMs);
    TargetConnectBlock *block = static_cast<TargetConnectBlock *>(memCalloc(1, sizeof *block));
    if (!block) {
        logOutOfMemory(__FILE__, __LINE__);
        return "Can't create thread";
    }
    if (const char *failure = initBlock(block, settings->displayName)) {
        free(block);
        return failure;
    }
    // Locked before the thread starts: its signal cannot precede our wait.
    pthread_mutex_lock(&block->mutex);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, xtgtConnectThread, block) != 0) {
        releaseBlock(block);
        return "Can't create thread";
    }
    block->references++;
    *out = awaitConnection(block, thread, deadline, settings->giveUp, gaveUp);
    return nullptr;
}

// Asks the server to go on serving this connection while another client
// grabs the server: the proxy's own round trips must not wait on a grab that
// one of its clients holds.
// (Xlib's request macros name the Display "dpy".)
void requestGrabImmunity(Display *dpy)
{
    XExtCodes *xtest = xmiscFindExtension(dpy, XTestExtensionName);
    if (!xtest)
        return;
    LockDisplay(dpy);
    xXTestGrabControlReq *request;
    GetReq(XTestGrabControl, request);
    request->reqType = uint8_t(xtest->major_opcode);
    request->xtReqType = X_XTestGrabControl;
    request->impervious = xTrue;
    UnlockDisplay(dpy);
    SyncHandle();
}

// A short-lived window that tells the server's log and tools who connected.
void announceConnection(Display *display, const char *windowName)
{
    Window window = XCreateWindow(display, RootWindow(display, 0), 0, 0, 1, 1, 0, CopyFromParent,
                                  InputOnly, CopyFromParent, 0, nullptr);
    if (windowName)
        XStoreName(display, window, windowName);
    const char *host = hostName();
    XTextProperty machine;
    machine.value = reinterpret_cast<unsigned char *>(const_cast<char *>(host));
    machine.encoding = XA_STRING;
    machine.format = 8;
    machine.nitems = strlen(host);
    XSetWMClientMachine(display, window, &machine);
    XDestroyWindow(display, window);
}

} // namespace

const char *xtgtOpenDisplay(const TargetSettings *settings, const char *windowName, Display **out)
{
    *out = nullptr;
    imperviousXOpenDisplay = settings->imperviousValue | (settings->imperviousExtra ? 2 : 0);
    signal(SIGPIPE, SIG_IGN);
    if (settings->authName)
        XSetAuthorization(const_cast<char *>(settings->authName), settings->authNameLength,
                          const_cast<char *>(settings->authData), settings->authDataLength);
    XSetErrorHandler(xtgtErrorHandler);
    XSetExtensionErrorHandler(xtgtExtensionErrorHandler);
    Display *display = nullptr;
    bool gaveUp = false;
    const char *failure = connectWithDeadline(settings, &display, &gaveUp);
    if (settings->authName)
        XSetAuthorization(nullptr, 0, nullptr, 0);
    if (failure)
        return failure;
    if (gaveUp)
        return "Connect abandoned";
    if (!display)
        return msgFormat("Can't connect to display '%s' for %u seconds - Make sure the X Window "
                         "server is available and access is granted",
                         settings->displayName ? settings->displayName : "",
                         settings->connectTimeoutMs / 1000);
    if (settings->synchronize)
        XSynchronize(display, True);
    if (imperviousXOpenDisplay & 1)
        requestGrabImmunity(display);
    announceConnection(display, windowName);
    *out = display;
    return nullptr;
}

// ---- Close ----

namespace {

// Drops every request not yet written. Done before the clean-up as well as
// after it: a full buffer would otherwise be flushed by the clean-up's own
// requests, towards a server that may no longer read.
void discardOutput(Display *display)
{
    display->bufptr = display->buffer;
}

void freeClientSideState(Display *display)
{
    for (int i = 0; i < display->nscreens; i++) {
        Screen *screen = &display->screens[i];
        if (!screen->default_gc)
            continue;
        XFreeGC(display, screen->default_gc);
        screen->default_gc = nullptr;
    }
    if (display->cursor_font != None) {
        XUnloadFont(display, display->cursor_font);
        display->cursor_font = None;
    }
    for (_XExtension *ext = display->ext_procs; ext; ext = ext->next) {
        if (!ext->close_display)
            continue;
        ext->close_display(display, &ext->codes);
        ext->close_display = nullptr;
    }
}

} // namespace

// XCloseDisplay skips its own clean-up requests and round trips when the
// closing flag is already set; the client-side state they would have freed
// is freed here, and their requests are dropped unsent. Synchronous mode is
// switched off first, or every one of those requests would wait for a reply.
int xtgtCloseDisplay(Display *display)
{
    xtgtTrapErrors(display);
    XSynchronize(display, False);
    discardOutput(display);
    display->flags = display->flags | XlibDisplayClosing; // volatile: C++20 deprecates |= on it
    freeClientSideState(display);
    discardOutput(display);
    XCloseDisplay(display);
    return xtgtUntrapErrors();
}

int xtgtDisplayBroken(Display *display)
{
    return (display->flags & XlibDisplayIOError) ? 1 : 0;
}

// ---- Error trapping ----

void xtgtTrapErrors(Display *display)
{
    xtgtTrappedDisplay = display;
    xtgtTrappedError = 0;
}

int xtgtTrappedErrorArrived()
{
    return xtgtTrappedError;
}

int xtgtUntrapErrors()
{
    int arrived = xtgtTrappedError;
    xtgtTrappedDisplay = nullptr;
    xtgtTrappedError = 0;
    return arrived;
}

int xtgtErrorHandler(Display *display, XErrorEvent *event)
{
    if (display && display == xtgtTrappedDisplay) {
        xtgtTrappedError = 1;
        return 0;
    }
    logEmit(logXerrorChannel, __FILE__, __LINE__, logFormat("%s", dispErrorText(event)));
    return 0;
}

int xtgtExtensionErrorHandler(Display *display, const char *extension, const char *reason)
{
    if (display && display == xtgtTrappedDisplay) {
        xtgtTrappedError = 1;
        return 0;
    }
    if (reason && strcmp(reason, "missing") == 0)
        return 0;
    fprintf(stderr, "Error in X extension %s: %s (display %s)\n", extension ? extension : "",
            reason ? reason : "", XDisplayName(display ? DisplayString(display) : nullptr));
    return 0;
}

// ---- FBPM client ----

namespace {

XExtensionInfo *fbpmInfo;
const char fbpmName[] = "FBPM";

int xfbpmCloseDisplay(Display *display, XExtCodes *codes);

XExtensionHooks fbpmHooks = {
    nullptr,           nullptr, nullptr, nullptr, nullptr, nullptr,
    xfbpmCloseDisplay, nullptr, nullptr, nullptr, nullptr,
};

// The per-Display record, made the first time a Display is asked.
XExtDisplayInfo *xfbpmFindDisplay(Display *display)
{
    if (!fbpmInfo && !(fbpmInfo = XextCreateExtension()))
        return nullptr;
    XExtDisplayInfo *info = XextFindDisplay(fbpmInfo, display);
    if (!info)
        info =
            XextAddDisplay(fbpmInfo, display, const_cast<char *>(fbpmName), &fbpmHooks, 0, nullptr);
    return info;
}

int xfbpmCloseDisplay(Display *display, XExtCodes *)
{
    return XextRemoveDisplay(fbpmInfo, display);
}

// The Display's record when the server serves FBPM, else NULL after
// XMissingExtension.
XExtDisplayInfo *presentInfo(Display *display)
{
    XExtDisplayInfo *info = xfbpmFindDisplay(display);
    if (info && XextHasExtension(info))
        return info;
    XMissingExtension(display, fbpmName);
    return nullptr;
}

// Appends a request of words 4-byte units, flushing first when it does not
// fit; the caller holds the Display's lock. (Xlib's request macros name the
// Display "dpy".)
uint8_t *beginRequest(Display *dpy, XExtDisplayInfo *info, uint8_t minor, uint16_t words)
{
    size_t bytes = size_t(words) * 4;
    if (dpy->bufptr + bytes > dpy->bufmax)
        _XFlush(dpy);
    uint8_t *request = reinterpret_cast<uint8_t *>(dpy->bufptr);
    memset(request, 0, bytes);
    request[0] = uint8_t(info->codes->major_opcode);
    request[1] = minor;
    memcpy(request + 2, &words, sizeof words);
    dpy->bufptr += bytes;
    X_DPY_REQUEST_INCREMENT(dpy);
    dpy->last_req = reinterpret_cast<char *>(request);
    return request;
}

// One request with a reply of 32 bytes; 1 with the reply, 0 when it failed.
int roundTrip(Display *dpy, uint8_t minor, uint16_t words, xGenericReply *reply)
{
    XExtDisplayInfo *info = presentInfo(dpy);
    if (!info)
        return 0;
    LockDisplay(dpy);
    beginRequest(dpy, info, minor, words);
    int ok = _XReply(dpy, reinterpret_cast<xReply *>(reply), 0, xTrue);
    UnlockDisplay(dpy);
    SyncHandle();
    return ok ? 1 : 0;
}

constexpr uint8_t fbpmGetVersionMinor = 0;
constexpr uint8_t fbpmCapableMinor = 1;
constexpr uint8_t fbpmForceLevelMinor = 4;
constexpr uint8_t fbpmDisableMinor = 5;
constexpr uint8_t fbpmInfoMinor = 7;

// One request without a reply; 0 when the display lacks FBPM.
int noReply(Display *dpy, uint8_t minor, uint16_t words, uint16_t argument)
{
    XExtDisplayInfo *info = presentInfo(dpy);
    if (!info)
        return 0;
    LockDisplay(dpy);
    uint8_t *request = beginRequest(dpy, info, minor, words);
    if (words > 1)
        memcpy(request + 4, &argument, sizeof argument);
    UnlockDisplay(dpy);
    SyncHandle();
    return 1;
}

} // namespace

int xfbpmQueryExtension(Display *display, int *firstEvent, int *firstError)
{
    XExtDisplayInfo *info = xfbpmFindDisplay(display);
    if (!info || !XextHasExtension(info))
        return 0;
    *firstEvent = info->codes->first_event;
    *firstError = info->codes->first_error;
    return 1;
}

int xfbpmGetVersion(Display *display, int *major, int *minor)
{
    xGenericReply reply;
    if (!roundTrip(display, fbpmGetVersionMinor, 2, &reply))
        return 0;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&reply);
    uint16_t versions[2];
    memcpy(versions, bytes + 8, sizeof versions);
    *major = versions[0];
    *minor = versions[1];
    return 1;
}

int xfbpmCapable(Display *display)
{
    xGenericReply reply;
    if (!roundTrip(display, fbpmCapableMinor, 1, &reply))
        return 0;
    return reinterpret_cast<const uint8_t *>(&reply)[8] ? 1 : 0;
}

int xfbpmInfo(Display *display, uint16_t *level, uint8_t *enabled)
{
    xGenericReply reply;
    if (!roundTrip(display, fbpmInfoMinor, 1, &reply))
        return 0;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&reply);
    memcpy(level, bytes + 8, sizeof *level);
    *enabled = bytes[10];
    return 1;
}

// ---- Power state ----

void xtgtGetPowerState(Display *display, PowerState *state)
{
    XGetScreenSaver(display, &state->saverTimeout, &state->saverInterval, &state->saverBlanking,
                    &state->saverExposures);
    state->dpmsPresent = 0;
    XExtCodes *dpms = xmiscFindExtension(display, "DPMS");
    if (dpms && DPMSCapable(display)) {
        state->dpmsPresent = 1;
        state->dpmsOpcode = uint8_t(dpms->major_opcode);
        CARD16 level = 0;
        BOOL enabled = 0;
        if (DPMSInfo(display, &level, &enabled)) {
            state->dpmsLevel = level;
            state->dpmsEnabled = enabled ? 1 : 0;
        }
        CARD16 standby = 0, suspend = 0, off = 0;
        if (DPMSGetTimeouts(display, &standby, &suspend, &off)) {
            state->dpmsStandby = standby;
            state->dpmsSuspend = suspend;
            state->dpmsOff = off;
        }
    }
    state->fbpmPresent = 0;
    if (xfbpmCapable(display)) {
        state->fbpmPresent = 1;
        xfbpmInfo(display, &state->fbpmLevel, &state->fbpmEnabled);
    }
}

int xfbpmForceLevel(Display *display, uint16_t level)
{
    return noReply(display, fbpmForceLevelMinor, 2, level);
}

int xfbpmDisable(Display *display)
{
    return noReply(display, fbpmDisableMinor, 1, 0);
}

void xtgtSetPowerState(Display *display, const PowerState *state)
{
    XSetScreenSaver(display, state->saverTimeout, state->saverInterval, state->saverBlanking,
                    state->saverExposures);
    if (state->dpmsPresent && xmiscFindExtension(display, "DPMS") && DPMSCapable(display)) {
        if (state->dpmsEnabled) {
            DPMSEnable(display);
            DPMSForceLevel(display, state->dpmsLevel);
            DPMSSetTimeouts(display, state->dpmsStandby, state->dpmsSuspend, state->dpmsOff);
        } else {
            DPMSDisable(display);
        }
    }
    if (state->fbpmPresent && xfbpmCapable(display)) {
        if (state->fbpmEnabled)
            xfbpmForceLevel(display, state->fbpmLevel);
        else
            xfbpmDisable(display);
    }
}

void xtgtCopyPowerState(Display *from, Display *to)
{
    if (from == to)
        return;
    PowerState state{};
    xtgtGetPowerState(from, &state);
    xtgtSetPowerState(to, &state);
}

void xtgtResetIdle(Display *display)
{
    XWarpPointer(display, None, None, 0, 0, 0, 0, 0, 0);
    XResetScreenSaver(display);
    XFlush(display);
}

void xtgtForcePowerOn(Display *display, const PowerState *state)
{
    xtgtResetIdle(display);
    int dpms =
        state ? state->dpmsPresent : xmiscFindExtension(display, "DPMS") && DPMSCapable(display);
    if (dpms) {
        CARD16 level = 0;
        BOOL enabled = 0;
        if (DPMSInfo(display, &level, &enabled) && enabled && level != DPMSModeOn)
            DPMSForceLevel(display, DPMSModeOn);
    }
    int fbpm = state ? state->fbpmPresent : xfbpmCapable(display);
    if (fbpm) {
        uint16_t level = 0;
        uint8_t enabled = 0;
        if (xfbpmInfo(display, &level, &enabled) && enabled && level != 0)
            xfbpmForceLevel(display, 0);
    }
}

void xtgtWakeDisplay(Display *display)
{
    PowerState state{};
    xtgtGetPowerState(display, &state);
    xtgtForcePowerOn(display, &state);
    XFlush(display);
}

void xtgtActivateScreenSaver(Display *display)
{
    XActivateScreenSaver(display);
    XFlush(display);
}

int xtgtScreenOfRoot(Display *display, Window window)
{
    for (int screen = 0; screen < ScreenCount(display); screen++)
        if (RootWindow(display, screen) == window)
            return screen;
    return -1;
}
