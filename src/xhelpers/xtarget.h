// xhelpers/xtarget.h - the proxy's own Xlib connections to a real ("target")
// display: opening one with a deadline, closing one without waiting on the
// server, and trapping the Xlib errors of a probe.
//
// An open runs XOpenDisplay on a short-lived connect thread, retrying once a
// second, while the caller waits for it until the deadline. A thread still
// busy at the deadline is left to finish on its own: it closes whatever it
// connects afterwards and frees the shared block when it is the last user,
// so the caller never waits past the deadline for a connect that hangs.
//
// Trapping is a bracket for the main thread: xtgtTrapErrors, the probe's
// requests, a round trip (XSync or a reply), xtgtUntrapErrors. One Display
// at a time; trapping does not nest. Errors outside a trap go to the
// "Xerror" log channel; extension errors outside a trap to standard error.
#pragma once
#include <X11/Xlib.h>
#include <cstdint>
#include <pthread.h>

#include "xhelpers/powerstate.h"

// Filled with defaults by xtgtInitSettings, then changed by the caller.
struct TargetSettings {
    const char *displayName;   // borrowed: $DISPLAY's own string, else ":0.0"
    uint32_t connectTimeoutMs; // 10000
    const char *authName;      // NULL: the default authority; else for this open only
    int authNameLength;
    const char *authData; // bytes of authName's protocol
    int authDataLength;
    int imperviousValue; // stored into imperviousXOpenDisplay before the open
    int imperviousExtra; // ORs 2 into that value
    int synchronize;     // XSynchronize(display, True) after the open
    // NULL, or asked several times a second during the wait on the connect
    // thread (main thread, mutex not held): non-zero ends the wait at once,
    // as the deadline would, with the text "Connect abandoned".
    int (*giveUp)();
};

// Shared by an open and its connect thread; guarded by mutex. Whichever of
// the two drops the last reference frees it.
struct TargetConnectBlock {
    char *displayName; // the block's own copy
    pthread_cond_t condition;
    pthread_mutex_t mutex;
    Display *display; // the thread's connection, once it has one
    int abandoned;    // the opener gave up at the deadline
    int references;   // opener and thread
};

// Written before every open. Stock Xlib does not read it; bit value 1 makes
// xtgtOpenDisplay ask the server (XTEST GrabControl) to keep serving the
// new connection while another client grabs the server.
extern "C" int imperviousXOpenDisplay;
// 1 once an error of the trapped Display arrived since trapping began.
int xtgtTrappedErrorArrived();

void xtgtInitSettings(TargetSettings *settings);
// NULL with *out set, or a message text: "Can't connect to display '%s' for
// %u seconds - ..." when the deadline passed, "Connect abandoned" when
// giveUp asked for it, or "Can't create condition",
// "Can't create mutex", "Can't create thread". Installs xtgtErrorHandler and
// xtgtExtensionErrorHandler for good. windowName (NULL: none) names the
// short-lived window that announces the connection to the server.
const char *xtgtOpenDisplay(const TargetSettings *settings, const char *windowName, Display **out);
// Frees the Display without sending anything or waiting for the server, so
// it returns also when the server no longer answers. Returns 1 when an X
// error arrived during the close, else 0.
int xtgtCloseDisplay(Display *display);

// 1 once Xlib reported an I/O error on the Display: it must not be used,
// not even to close it (an I/O error handler that returned leaves its
// locks as they were).
int xtgtDisplayBroken(Display *display);

void xtgtTrapErrors(Display *display);
// Ends the trap; 1 when an error of the trapped Display arrived, else 0.
int xtgtUntrapErrors();

// For XSetErrorHandler: flags the error inside a trap, logs it otherwise.
int xtgtErrorHandler(Display *display, XErrorEvent *event);
// For XSetExtensionErrorHandler: flags inside a trap; otherwise prints
// "Error in X extension %s: %s (display %s)" unless the reason is "missing".
int xtgtExtensionErrorHandler(Display *display, const char *extension, const char *reason);

// The connect thread's body (a TargetConnectBlock *); returns the Display it
// handed over, NULL when the open was abandoned.
void *xtgtConnectThread(void *block);

// ---- Power state ----
// Nothing here reports: a missing DPMS is skipped, a missing FBPM goes
// through XMissingExtension (silent), failed replies change nothing.

// Reads the whole state; a missing extension only clears its present flag.
void xtgtGetPowerState(Display *display, PowerState *state);
// Applies the screen saver, and DPMS and FBPM where the state has them and
// the display serves them.
void xtgtSetPowerState(Display *display, const PowerState *state);
// Reads one display's state and applies it to the other (nothing for the
// same Display).
void xtgtCopyPowerState(Display *from, Display *to);
// Counts as user activity and turns DPMS and FBPM back on when they are
// enabled and not On; state NULL: asks the display what it has.
void xtgtForcePowerOn(Display *display, const PowerState *state);
void xtgtWakeDisplay(Display *display);
void xtgtResetIdle(Display *display);
void xtgtActivateScreenSaver(Display *display);
// The index of the screen whose root the window is, -1 when none.
int xtgtScreenOfRoot(Display *display, Window window);

// ---- FBPM client ----
// Requests to a display without "FBPM" go through XMissingExtension and
// answer 0; a failed reply leaves the outputs untouched.

int xfbpmQueryExtension(Display *display, int *firstEvent, int *firstError);
int xfbpmGetVersion(Display *display, int *major, int *minor);
int xfbpmCapable(Display *display);
int xfbpmInfo(Display *display, uint16_t *level, uint8_t *enabled);
int xfbpmForceLevel(Display *display, uint16_t level);
int xfbpmDisable(Display *display);
