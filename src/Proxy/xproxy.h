// Proxy/xproxy.h - the proxy's process lifecycle: the cycle of event-loop
// runs with a reset between two runs, the single way out of the process, the
// posting of a reset or an exit, the signals that post them, and the watches
// that end the process directly (a required process, the Xlib connection).
//
// Signals: the handlers only note the signal in a pipe. The event loop, or
// the sleep of a reset, reads the pipe and does the work (log lines, the
// signalCallbacks, the post), so none of it runs inside a signal handler and
// an exit signal still cuts a reset's sleep short.
//
// Main thread only. Everything below lives for the process.
#pragma once
#include <cstdint>

#include "runtime/strings.h"

struct Head;
struct Order;
struct ProxyWindow;
struct RealDisplay;
typedef struct _XDisplay Display;

// exitCallbacks get 0, signalCallbacks the signal's number.
typedef void ProxyCallback(int value);

constexpr int xproxyCallbackSlots = 10;
// serverXidCounter's value at start and after every reset: the first id the
// proxy hands to an object of its own is one more.
constexpr uint32_t xproxyFirstServerXid = 1599;
// Idle time after which pending recording output is flushed.
constexpr uint64_t xproxyRecordingIdleMs = 2972;
// Idle time after which the trim of the heap is considered (memTrimDue: a
// trim comes at the second such wait after a burst of large requests or
// replies). The same as the recording flush's: a shorter time would wake an
// idle proxy more often, and a longer one would never come, as every idle
// wait ends at the shortest idle time.
constexpr uint64_t xproxyTrimIdleMs = xproxyRecordingIdleMs;
// Poll interval of the process named by QVTProcessRequired.
constexpr uint64_t xproxyRequiredProcessMs = 10000;

// The exit text of the process: once set, every later step of the cycle
// returns it and the process ends with it.
extern const char *exitMessage;
extern uint8_t noReset;        // copy of the configured noReset
extern uint16_t resetDelay;    // seconds slept in every reset
extern uint16_t resetCount;    // completed resets
extern bool readySignalWanted; // SIGUSR1 was ignored at start: tell the parent
extern uint32_t maxBandSize;   // bytes of one image band (QVTmaxBandSize)
extern uint32_t serverXidCounter;
extern bool noBell;
// Detail switches from the configured log types.
extern bool logClients;
extern bool logXErrors;
extern bool logAccessGranted;
// Run from the highest slot down. A user stores itself into the highest free
// slot and clears its slot to leave (xproxyAddCallback, xproxyRemoveCallback).
extern ProxyCallback *exitCallbacks[xproxyCallbackSlots];
extern ProxyCallback *signalCallbacks[xproxyCallbackSlots];
extern Order *recordingIdleOrder;
extern Order *trimIdleOrder;
extern char vendorText[128]; // vendor of the connection setup reply
extern uint32_t vendorRelease;
// The proxy's own display number; 0 until the listeners have set it.
extern uint16_t proxyDisplayNumber;
// A SIGHUP arrived since the last reset, which passes it on to a local X server.
extern bool hangupSeen;
extern int localServerPid; // 0 while no local X server runs
// Expanded paths; "" while not set. proxyAuthFile: the authorization file of
// the proxy's own display; serverAuthorityFile: the authority file for the
// connections to the real server.
extern char proxyAuthFile[4096];
extern char serverAuthorityFile[4096];

// ---- Callback tables ----

// False when every slot is taken.
bool xproxyAddCallback(ProxyCallback **table, ProxyCallback *callback);
void xproxyRemoveCallback(ProxyCallback **table, ProxyCallback *callback);
void xproxyRunCallbacks(ProxyCallback *const *table, int value);

// ---- Run cycle ----

// Process set-up: signals, Xlib I/O error handler, event loop, core dispatch
// tables, recording idle flush, required-process watch. NULL or a message.
const char *xproxyInit();
// One run of the event loop until a reset or an exit is posted; stops every
// client afterwards. exitMessage, or NULL for a reset.
const char *xproxyRun();
// Frees what the run built and sleeps resetDelay seconds (an exit signal
// ends the sleep). NULL, exitMessage or another message.
const char *xproxyReset();
// Runs and resets until a run, a reset or the re-initialisation after it
// gives a text; then exits with status 0.
[[noreturn]] void xproxyRunCycle();
// Ends recordings, runs exitCallbacks, closes the listeners, logs the text
// as fatal (NULL: nothing) and ends the process with the status. A status
// other than 0 puts the text on standard error as well (logToStderrToo).
[[noreturn]] void xproxyExit(const char *text, int status);
// Idle callback of recordingIdleOrder.
int mainIdleFlushRecordings(void *unused);
// Idle callback of trimIdleOrder: once enough bytes went through large blocks
// (memTrimDue), shrinks the input Buffers of the clients and their links and
// trims the heap.
int xproxyIdleReturnMemory(void *unused);

// ---- Posting and signals ----

void xproxyPostReset(const char *reason);
// text must stay valid: it becomes exitMessage.
void xproxyPostExit(const char *text);
// The signal handlers: SIGHUP, and SIGINT, SIGQUIT, SIGABRT, SIGTERM. An exit
// signal counts once; a repeat of the same signal is ignored.
void xproxyOnHangup(int signal);
void xproxyOnExitSignal(int signal);
// Countdown-timer callback; the user data is the process id.
int xproxyWatchRequiredProcess(void *pid);
// Xlib I/O error handler: ends the process (status 0).
int xproxyOnDisplayIoError(Display *display);

// ---- Expose ----

// An Expose of the whole window (count 0) to every client that selected
// ExposureMask on it.
void xproxyExposeWindow(ProxyWindow *window);
// An Expose of the rectangle, cut to the window, to every client that
// selected ExposureMask on it; when none did and toParent is set, the same
// area goes up to the parent in its coordinates, and so on up to the root.
void xproxyExposeArea(ProxyWindow *window, int x, int y, int width, int height, int toParent);

// ---- Ids toward a display ----

// The id a visual of the Head's MetaScreen has on the Head's display: an
// emulated visual's carrier; 0 and every other id unchanged.
uint32_t xproxyVisualToDisplay(uint32_t visualId, const Head *head);
// Back to the client's id: the visuals of the Head's MetaScreen, or without
// a Head of every MetaScreen with a Head on the display, each searched from
// the last. 0 and an id no visual has come back unchanged.
uint32_t xproxyVisualFromDisplay(uint32_t displayVisualId, const RealDisplay *realDisplay,
                                 const Head *head);

// ---- XDMCP and authorization files (the local X server: localserver.h) ----

const char *xproxyStartXdmcp(int mode, const char *host, int port, int once, const char *cookie,
                             const char *displayClass, const char *displayId);
// An empty or NULL path changes nothing.
void xproxySetAuthorizationFile(const char *path);
// An empty path or "own" changes nothing; a missing file is only logged.
void xproxySetServerAuthorization(const char *path);

uint16_t xproxyDisplayNumber();

// ---- Real display ----

// Where the pointer is: its Head and position there. While the pointer is
// polled, the tracked values; otherwise, after a round trip on the client's
// first link (client NULL: none), the display of the pointer's Head is
// asked, and the tracked values stand when its answer names no Head. NULL,
// or the round trip's message.
struct Head;
struct ProxyClient;
const char *xproxyQueryPointer(ProxyClient *client, Head **head, int32_t *x, int32_t *y);

// Opens the named display within timeoutMs; a name that begins with this
// machine's host name is first tried in its local form. NULL with *display,
// or the attempt's message.
const char *xproxyConnectDisplay(const char *name, uint64_t timeoutMs, Display **display);

// ---- Visuals toward a display ----

struct VisualRecord;
// The VisualRecord of the Head's MetaScreen, newest first, that reaches the
// display as displayVisualId; NULL when none.
VisualRecord *xproxyFindVisualByDisplayId(const Head *head, uint32_t displayVisualId);
// CreateColormap's alloc toward the display: AllocNone becomes AllocAll for
// a visual carried by another (its cells are handed out by the proxy).
uint8_t xproxyColormapAlloc(uint8_t alloc, const VisualRecord *visual, const Head *head);
