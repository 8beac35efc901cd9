// Xext/trell/trell.h - the Trell recording extension: Recordings of chosen
// clients, written to a recording tool over its own connection.
//
// What the proxy core and the server model call: the count of active
// Recordings, the idle flush, the end of a Recording at exit, and the taps
// through which requests, replies, errors and descriptions reach the
// Recordings. Main thread only.
#pragma once
#include <cstdint>

struct ColorItem;
struct ExtensionRecord;
struct CursorImage;
struct DisplayLink;
typedef struct _XDisplay Display;
struct Head;
struct MetaScreen;
struct ProxyColormap;
struct ProxyClient;
struct ProxyFont;
struct ProxyWindow;
struct Recording;
struct RequestWriter;
struct VisualRecord;
typedef union _XEvent XEvent;

// Active Recordings; the idle flush, pointer reports and the description
// taps run only while it is not 0.
extern uint32_t recordingCount;

// Flushes every Recording whose recording client has output pending.
void trellFlushAllPending();
// A GLX buffer swap: every Recording whose start asked for it (start flag
// 0x80000000) sends what it holds, so that its reader sees each frame as
// it is shown.
void trellFlushOnSwap();
// Whether the client's request (available bytes of it in) takes a snapshot
// that copies every context's state: a start with full snapshots, or a new
// file or a resumption of the client's running Recording that has them.
bool trellRequestTakesSnapshot(const ProxyClient *client, const uint8_t *request,
                               uint32_t available);
// Ends a Recording with the reason and stop hints (0x1 orderly: reason,
// closing block and status message; 0x2 and 0x4: its client is going away);
// the process's exit passes 5. A stop may wait for a grab to end (start
// flag 0x4000). The Recording is marked ended and freed at a safe point.
void trellEndRecording(Recording *recording, const char *reason, uint32_t hints);
// The client that asked for snapshot feedback (TrellEnableSnapshotFeedback);
// forgotten, and the pointer grab that shows its cursor released, when its
// next start ends and when it stops.
extern ProxyClient *trellFeedbackClient;
// A client's connection ends (orderly: the proxy stops it and can still
// write to it): its feedback grab goes, the Recording it runs ends, the
// Recordings hear of its going, its memberships go. Called for active
// clients while recordingCount is not 0, the client still has memberships
// or it is the feedback client.
void trellClientStopped(ProxyClient *client, const char *reason, int orderly);
// Flushes a recording client's output within ms: its open block is closed
// first, and with an Encoder each write holds the Recording's lock (never
// the wait between writes). 1 when all was sent.
int trellFlushRecordingClient(ProxyClient *client, int ms);
// The write watcher's flush of a recording client, under the same rules:
// an outbFlush result.
int trellFlushRecordingOutput(ProxyClient *client);

// ---- Request taps ----
// The caller calls a tap only while the current client records that class
// of requests; the tap appends the request (host order, the client's own
// ids) to every Recording of the client's memberships that takes it.

// Requests that change server state without drawing.
void trellRecordRequest(const uint8_t *request, uint32_t length);
// Queries: the Get, Query and List requests.
void trellRecordQueryRequest(const uint8_t *request, uint32_t length);
// Drawing on a drawable; reads the drawable, its kind and MetaScreen that
// resLookupDrawable left in the client, so the caller looks it up first.
void trellRecordDrawableRequest(const uint8_t *request, uint32_t length);
// Drawing bound to no drawable.
void trellRecordGraphicsRequest(const uint8_t *request, uint32_t length);
// Input control: pointer warps, keyboard and pointer control, fake input.
void trellRecordInputControlRequest(const uint8_t *request, uint32_t length);

// Drawing on one MetaScreen that no drawable of the request names.
void trellRecordScreenRequest(const uint8_t *request, uint32_t length, MetaScreen *screen);
// A request on one window, into every Recording that covers the window,
// whatever client sent it; called whenever recordingCount is not 0.
void trellRecordWindowRequest(ProxyWindow *window, const uint8_t *request, uint32_t length);
// DestroySubwindows and MapSubwindows: as a window request where the
// Recording covers the window, else once per covered child with
// childOpcode; called whenever recordingCount is not 0.
void trellRecordSubwindowsRequest(ProxyWindow *window, uint8_t *request, uint32_t length,
                                  uint8_t childOpcode);
// CreateWindow with the window the model has just made.
void trellRecordCreateWindow(uint8_t *request, uint32_t length, ProxyWindow *window);
// Bell.
void trellRecordBellRequest(const uint8_t *request, uint32_t length);
// Core PutImage, rebuilt from its fields and data.
void trellRecordPutImage(const uint8_t *request, uint32_t length);
// MIT-SHM ShmPutImage: the image taken out of the client's segment, as
// PutImage bands at (x, y) of the drawable.
void trellRecordShmPutImage(MetaScreen *screen, uint32_t drawable, uint32_t gc,
                            struct _XImage *image, int x, int y);
// A colour cell the current client was given (pixel and colour), for the
// Recordings of its drawing on the colormap's screen.
void trellRecordClientColorAlloc(const ProxyColormap *colormap, const ColorItem *color);

// XVideo: an image a client put from its shared-memory segment, recorded
// as the xvPutImage header (40 bytes) followed by the image data, on the
// MetaScreen of its port.
void trellRecordScreenImage(MetaScreen *screen, const uint8_t *header, uint32_t headerLength,
                            const uint8_t *data, uint64_t dataLength);

// ---- Packet taps ----
// Called only while the client records that class of packets.

// An event as it goes to the current client.
void trellRecordEvent(const uint8_t *event);
// An event the proxy made itself as it goes to the client, who need not be
// the current one.
void trellRecordClientEvent(ProxyClient *client, const uint8_t *event);
// A reply as it goes to the client, with the opcodes of its request.
void trellRecordReply(const uint8_t *reply, uint32_t length, uint8_t major, uint16_t minor,
                      ProxyClient *client);
// An error as it goes to the client; request: the failed request, or the
// opcode word of the request the display answered.
void trellRecordError(ProxyClient *client, const uint8_t *error, const uint8_t *request);

// A key or button event as it goes to the current client.
void trellRecordKeyEvent(const uint8_t *event);
void trellRecordButtonEvent(const uint8_t *event);
// A key went down or up (pressed 1 or 0) on the device; source 1: a core
// key event of a client. Called only while a Recording exists.
void trellRecordKeyState(uint32_t device, uint32_t keycode, uint32_t keysym, int pressed,
                         int source);
// The key with the modifiers in state is a running Recording's stop hotkey:
// the proxy's own key (grabbed on its connection, so no client ever sees
// it), no key of the session.
bool trellIsStopHotkey(Display *display, uint32_t key, uint32_t state);

// ---- Description taps ----
// Called only while a Recording exists.

// Describes the font under the id to the Recordings (or the writer's) that
// have not seen it.
void trellRecordFont(ProxyFont *font, uint32_t id, RequestWriter *writer);
// Describes the visual into the Recording unless it was described in this
// file; NULL visual: nothing. 0 when the Recording ended on the way.
int trellEnsureVisualIn(const VisualRecord *visual, Recording *recording);
// The id (or font serial) is free again: later fonts may reuse it.
void trellForgetFontId(uint32_t id);
// The window is gone: filters and covered sets drop it.
void trellForgetWindow(ProxyWindow *window);
// A client got its connection setup reply: the client selections of the
// Recordings apply to it.
void trellClientStarted(ProxyClient *client);
// The MetaScreen's size or placement changed (the change mask of
// scrApplyChange).
void trellRecordScreenChange(MetaScreen *screen, uint32_t mask);

// The binding of a GLX context tag (sub-code 14: tag, drawable, context,
// client index) through a Recording's writer; NULL when the writer is
// another's or gave no room.
uint8_t *trellRecordGlxTag(RequestWriter *writer, uint32_t tag, uint32_t clientIndex,
                           uint32_t drawable, uint32_t context);
// A new binding of the client's tag, into every Recording of the client
// whose filter is none or on the MetaScreen; called for every new binding
// while a Recording exists, whatever the client records.
void trellRecordClientGlxTag(ProxyClient *client, MetaScreen *screen, uint32_t tag,
                             uint32_t drawable, uint32_t context);

// The name of an atom a request is about to use (XVideo port attributes).
void trellRecordAtomName(uint32_t atom);
// An XVideo port a request names: its adaptor and screen.
void trellDescribeXvPort(uint32_t port);

// ---- Questions of a state copy ----

// The writer is a Recording's, and that Recording has members that record
// state requests; false for every other writer.
int trellWriterRecordsRequests(const RequestWriter *writer);

// ---- Asynchronous snapshots ----
// Each acts only for the DisplayLink of an asynchronous snapshot's pseudo
// client and returns at once for every other link.

// Around each ordered reply callback of a link: what the callback writes
// goes into blocks with the snapshot mark, without time deltas.
void trellEnterSnapshotMode(DisplayLink *link);
void trellLeaveSnapshotMode(DisplayLink *link);
// The link's last ordered reply callback has run: the snapshot ends.
void trellFinishAsyncSnapshot(DisplayLink *link);
// The link is closing: its snapshot is given up, nothing more is written.
void trellSnapshotLinkClosed(DisplayLink *link);

// ---- Pointer taps ----
// Called only while a Recording exists; recording NULL: every Recording
// that records the pointer.

// The pointer moved to another Head.
void trellRecordPointerScreen(uint32_t device, Head *head, Recording *recording);
// The pointer's position on its Head; quiet: the poll saw it, no client
// moved it.
void trellRecordPointerPosition(uint32_t device, int32_t x, int32_t y, int quiet,
                                Recording *recording);
// The cursor shown at the pointer: count images, one per frame.
void trellRecordCursor(uint32_t device, const CursorImage *images, uint32_t count,
                       Recording *recording);
// The button state bits the pointer poll saw.
void trellRecordPointerButtons(uint32_t device, uint32_t mask);
// An active pointer grab with a confine-to window began (its id) or ended
// (0).
void trellRecordPointerConfine(uint32_t window);
// A grab ended: the Recordings whose stop waited for it end now.
void trellRunDelayedStops();

// ---- Events of the proxy's own connection to the real display ----

// Every key release: ends the first Recording whose stop hotkey it is; 1
// when one ended.
int trellCheckStopHotkey(const XEvent *event);
// The rest of the real display's input, only while a Recording exists.
void trellHandleMasterInput(const XEvent *event);

// ---- The extension ----

// The init of "QUORVANTIC TRELL" (extension registry): the thread pool and
// the multimedia profiles (first generation), the requests, and the auto
// recording of QVTREC. NULL or a message.
const char *trellInit(ExtensionRecord *slot);
// The next trellInit starts the thread pool and reads the multimedia
// profiles again, as at a process's first generation: for test beds that
// run the inits of several programs in one process.
void trellForgetLibraryStart();
