// xhelpers/misc.cpp - display names, number texts, extension look-up and the
// grab-immunity probe on the proxy's own Xlib connections.
#include "xhelpers/misc.h"

#include <X11/Xlibint.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"
#include "runtime/timeval.h"
#include "xhelpers/xtarget.h"

namespace {

const char *displayNameOf(Display *display) { return XDisplayName(DisplayString(display)); }

bool startsWith(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The decimal number right after the last colon, stopping at the first
// non-digit (the screen part); 0 when there is none. Saturates rather than
// overflowing on absurd names.
long numberAfterLastColon(const char *name) {
    const char *colon = name ? strrchr(name, ':') : nullptr;
    if (!colon) return 0;
    long n = 0;
    for (const char *p = colon + 1; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + (*p - '0');
        if (n > INT_MAX) return INT_MAX;
    }
    return n;
}

}  // namespace

// ---- Display names ----

const char *xmiscShortDisplayName(Display *display) {
    const char *name = displayNameOf(display);
    if (startsWith(name, "localhost:")) return name + 9;
    if (startsWith(name, "unix:")) return name + 4;
    return name;
}

const char *xmiscQualifiedDisplayName(Display *display) {
    static char qualified[256];
    const char *name = displayNameOf(display);
    const char *part;
    if (name[0] == ':')
        part = name;
    else if (startsWith(name, "unix:") || startsWith(name, "localhost:"))
        part = strchr(name, ':');
    else
        return name;
    snprintf(qualified, sizeof qualified, "%s%s", hostName(), part);
    return qualified;
}

unsigned xmiscQualifiedDisplayNumber(Display *display) {
    return unsigned(numberAfterLastColon(xmiscQualifiedDisplayName(display)));
}

int xmiscDisplayNumber(const char *name) { return int(numberAfterLastColon(name)); }

const char *xmiscNumberText(unsigned n) {
    char *text = msgRingAlloc(20);
    snprintf(text, 20, n <= 999 ? "%u" : "0x%x", n);
    return text;
}

uint32_t xmiscResourceBase(Display *display) { return uint32_t(display->resource_base); }
uint32_t xmiscResourceMask(Display *display) { return uint32_t(display->resource_mask); }

// ---- Extensions ----

XExtCodes *xmiscFindExtension(Display *display, const char *name) {
    if (!display || (display->flags & XlibDisplayIOError)) return nullptr;
    for (_XExtension *ext = display->ext_procs; ext; ext = ext->next)
        if (ext->name && strcmp(ext->name, name) == 0) return &ext->codes;
    return XInitExtension(display, name);
}

// ---- Grab immunity ----

namespace {

constexpr uint64_t grabPollPauseMs = 10;

// A 1x1 override-redirect InputOnly window on the second connection; None
// when the server refuses it.
Window createProbeWindow(Display *display) {
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    xtgtTrapErrors(display);
    Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0,
                                  CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect,
                                  &attributes);
    XSync(display, False);
    return xtgtUntrapErrors() ? None : window;
}

// Whether the grabbing connection sees the move that the tested one sent.
// The polls pause briefly: back-to-back round trips would keep the server
// busy with the grabber for its whole time slice, and a loaded server would
// then never get to the move of an immune connection.
int moveServedDuringGrab(Display *grabber, Window window) {
    for (int poll = 0; poll < 20; poll++) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(grabber, window, &attributes)) {
            logProblem("UNE", __FILE__, __LINE__);
            return 0;
        }
        if (attributes.x == 1) return 1;
        timeSleepMs(grabPollPauseMs);
    }
    return 0;
}

}  // namespace

int xmiscTestGrabImmunity(Display *display) {
    TargetSettings settings;
    xtgtInitSettings(&settings);
    settings.displayName = DisplayString(display);
    settings.imperviousValue = 1;
    char *rootName = nullptr;
    XFetchName(display, DefaultRootWindow(display), &rootName);
    Display *grabber = nullptr;
    const char *failure = xtgtOpenDisplay(&settings, rootName, &grabber);
    if (rootName) XFree(rootName);
    if (failure) return 0;
    Window window = createProbeWindow(grabber);
    if (window == None) {
        xtgtCloseDisplay(grabber);
        return 0;
    }
    XGrabServer(grabber);
    XSync(grabber, False);
    XMoveWindow(display, window, 1, 1);
    XFlush(display);
    int immune = moveServedDuringGrab(grabber, window);
    XUngrabServer(grabber);
    XSync(grabber, False);
    // Let the move be served while its window still exists: closing the
    // grabber first would make it fail with a stray BadWindow.
    XSync(display, False);
    xtgtCloseDisplay(grabber);
    return immune;
}
