// Proxy/xcore.h - ProxyState, the one central record of the proxy, and the
// dispatch tables through which every request of a client and every reply,
// event and error of the real display reach their handlers.
//
// The parsers only cut packets and call through the tables; all protocol
// knowledge lives in the handlers. Every handler has the same shape, and the
// steps of that shape are shared here so that a handler reads as a list of
// them: count, length check and swap, recorder check, look-ups, model
// update, forward, ids mapped in the copy, pending data for the reply.
//
// Main thread only. ProxyState is static and never freed; xcoreInit fills
// the core slots once, extension inits overwrite their majors' slots.
#pragma once
#include <cstdint>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"

struct DbeBackBuffer;
struct DisplayLink;
struct GlxTag;
struct Head;
struct MetaScreen;
struct MbufWindow;
struct RenderPictFormat;
struct ShmClientSegment;
struct XvPortRange;
struct ProxyFont;
struct ProxyGC;
struct ProxyPixmap;
struct VisualRecord;
struct ResourceRow;
struct ProxyClient;
struct ProxyCursor;
struct ProxyWindow;
struct ExtRequestRow;
struct ExtEventRow;
struct ExtErrorRow;
struct Order;

// A request handler gets the request in the client's input Buffer (in the
// client's byte order, swapped in place by the handler) and its length in
// bytes, taken only from the argument (a BIG-REQUESTS request arrives with
// its length word removed); it counts the request first.
typedef int RequestHandler(uint8_t *request, uint32_t length);
// A reply handler gets the reply in the link's input Buffer and its length.
typedef int ReplyHandler(uint8_t *reply, uint32_t length);
// Events: 32 bytes (GenericEvent 32 + 4 x its length); errors: 32 bytes.
typedef int EventHandler(uint8_t *event);
typedef int ErrorHandler(uint8_t *error);
// A DisplayLink's answer to the connection setup (currentLink, currentClient).
typedef void SetupReplyHandler(const uint8_t *answer, uint32_t size);

constexpr uint32_t xcoreRequestSlots = 65536;
constexpr uint32_t xcoreEventSlots = 256;

// ---- Request rows ----
// Core and extension requests are described by rows: a row's length rule
// and swap layout are checked and applied before its handler reads a byte,
// so the size, the layout and the name of a request stand in one place.

enum RequestLengthRule : uint8_t {
    lengthExact,   // exactly `bytes`; swapped over those bytes
    lengthAtLeast, // `bytes` or more; swapped whole
    lengthListOf8, // `bytes` or more and a whole number of 8-byte items; swapped whole
};

struct RequestLength {
    RequestLengthRule rule;
    uint32_t bytes;
};

// The rows' length rules, spelt as the tables read best.
constexpr RequestLength exact(uint32_t bytes)
{
    return {lengthExact, bytes};
}

constexpr RequestLength atLeast(uint32_t bytes)
{
    return {lengthAtLeast, bytes};
}

constexpr RequestLength listOf8(uint32_t bytes)
{
    return {lengthListOf8, bytes};
}

// One core major: its handler runs on the request counted, its length
// checked by the row's rule and swapped by the row's layout (the proxy's byte
// order); it checks the counts behind the fixed part itself.
struct CoreRequestRow {
    uint8_t major;
    const char *name;   // requestNames
    const char *layout; // SwapLayout of the request
    RequestLength length;
    RequestHandler *handler = NULL; // NULL: nothing after the shared steps
    const char *replyLayout = NULL; // NULL: the request has no reply
    ReplyHandler *reply = NULL;     // NULL: xcorePassReply (with a reply layout)
};

struct PointerGrabState {
    ProxyClient *client; // NULL: no active pointer grab
    ProxyWindow *confineTo;
    ProxyCursor *cursor; // referenced while the grab holds it
    uint32_t window;
    uint32_t eventMask;
    uint32_t time;
    uint8_t ownerEvents;
    uint8_t passive;     // activated by a passive grab
    uint8_t button = 0;  // the press that activated a passive grab
    uint32_t number = 0; // counts the grabs: tells one from the next
    uint8_t watched = 0; // its end comes from the buttons the display holds
};

struct KeyboardGrabState {
    ProxyClient *client; // NULL: no active keyboard grab
    uint32_t window;
    uint32_t key; // the activating key of a passive grab
    uint32_t time;
    uint8_t ownerEvents;
    uint8_t passive;
};

struct FreezeState {
    ProxyClient *client; // NULL: not frozen
    uint8_t mode;
};

struct PixmapFormat {
    uint8_t depth;
    uint8_t bitsPerPixel;
    uint8_t scanlinePad;
};

// The GLX block of the extension state slots.
struct GlxGlobals {
    ExtensionRecord *record;
    uint8_t major;
    GlxTag *tags;
    uint32_t tagCount;
    uint8_t copyInProgress;
};

// The state the extensions keep in ProxyState, one group per extension;
// each record pointer is set by its init and cleared by its close hook, and
// a reset of the registry zeroes the whole block.
struct ExtensionSlots {
    ExtensionRecord *allplanesRecord;
    ExtensionRecord *bigreqRecord;
    ExtensionRecord *dbeRecord;
    DbeBackBuffer *dbeBackBuffers; // DbeBackBuffer::next
    ExtensionRecord *dpmsRecord;
    ExtensionRecord *fbpmRecord;
    GlxGlobals glx;
    ExtensionRecord *mbufRecord;
    uint8_t mbufOpcode; // writes the DOUBLE-BUFFER emulation's requests
    MbufWindow *mbufWindows;
    uint32_t mbufBufferCount;
    ExtensionRecord *mitssRecord;
    ExtensionRecord *randrRecord;
    ExtensionRecord *renderRecord;
    RenderPictFormat *renderPictFormats;
    uint32_t renderPictFormatCount;
    ExtensionRecord *sgissRecord;
    ExtensionRecord *shapeRecord;
    ExtensionRecord *shmRecord;
    ShmClientSegment *shmSegments;
    ExtensionRecord *xcmiscRecord;
    ExtensionRecord *geRecord;
    ExtensionRecord *xineramaRecord;
    ExtensionRecord *xiRecord;
    ExtensionRecord *mmxRecord;
    ExtensionRecord *xpRecord;
    ExtensionRecord *syncRecord;
    ExtensionRecord *xtestRecord;
    ExtensionRecord *xvRecord;
    XvPortRange *xvPortRanges;
};

// The rows behind the generic handlers of the extension blocks
// (Xext/extblock.h): an init stores each row together with its handler, so
// the handler, the name and the swap of a slot come from one row. A row is
// read only through a slot that holds a generic handler.
struct ExtensionRows {
    const ExtRequestRow *requests[128 * 256]; // indexed as extensionRequestNames
    const ExtEventRow *events[xcoreEventSlots];
    const ExtErrorRow *errors[xcoreEventSlots];
};

struct ProxyState {
    MetaScreen *metaScreens; // MetaScreen::next, in screen-number order
    uint32_t metaScreenCount;
    uint32_t maxRequestBytes;    // largest request without BIG-REQUESTS
    uint32_t maxBigRequestBytes; // largest BIG-REQUESTS request; only ever lowered
    uint32_t idShift;            // resource id >> idShift = client index = row
    uint32_t idMask;             // the latest accepted setup answer's resource-id mask
    uint8_t idMaskKnown;         // set once a display's mask was taken
    Head *pointerHead;
    int32_t pointerX;
    int32_t pointerY;
    ProxyCursor *pointerCursor; // the cursor shown at the pointer
    uint32_t motionBufferSize;  // smallest of the displays; all ones before any
    uint32_t pointerButtons;    // state bits 0x1F00 last seen
    PointerGrabState pointerGrab;
    FreezeState pointerFreeze;
    // Poll intervals (ms) in the order added; the array grows as polls
    // come, so the count is not bounded.
    uint32_t *pointerPollIntervals;
    uint32_t pointerPollCount;
    uint32_t pointerPollCapacity;
    uint32_t pointerPollSmallest;
    uint8_t pointerPollReplied; // a poll's QueryPointer reply arrived
    Order *pointerPollTimer;
    uint32_t minKeycode;
    uint32_t maxKeycode;    // minKeycode + keycodeCount - 1
    uint32_t keycodeCount;  // 248, then the smallest of the displays
    uint32_t modifierState; // state bits 0x60FF last seen
    uint32_t serverTime;    // latest display time stamp seen; only grows
    KeyboardGrabState keyboardGrab;
    FreezeState keyboardFreeze;
    PixmapFormat pixmapFormats[256];
    uint32_t pixmapFormatCount;
    ProxyFont *proxyFonts;      // ProxyFont::next
    ProxyPixmap *zombiePixmaps; // freed ids still referenced; ProxyPixmap::zombieNext
    // resRowCount rows (resource.h) in storage of their own, so that Xlib's
    // macros stay out of every dispatcher; row 0: the ids of no client.
    ResourceRow *resourceRows;
    RequestHandler *requestHandlers[xcoreRequestSlots];
    const CoreRequestRow *coreRows[256]; // by major; NULL: no row (128-255 never have one)
    const char *requestNames[128];
    const char *extensionRequestNames[128 * 256]; // read as requestNames[128 + ...]
    ReplyHandler *replyHandlers[xcoreRequestSlots];
    EventHandler *eventHandlers[xcoreEventSlots];
    const char *eventLayouts[xcoreEventSlots];
    ErrorHandler *errorHandlers[xcoreEventSlots];
    const char *errorNames[xcoreEventSlots];
    ExtensionRows extensionRows;
    ExtensionRecord extensionRecords[256]; // by major opcode; 128-255 used
    uint8_t extensionsStarted;             // set by xmainInitExtensions
    ExtensionSlots extensions;
    // xcoreSetupReply; a test bed may put its own here.
    SetupReplyHandler *setupReplyHandler;
};

extern ProxyState *proxyState;

// Fills the limits and every slot of the tables with the core handlers and
// defaults. Once per process, before any display is opened.
void xcoreInit();
// Stores the pair in all 256 slots major + 256 x k.
void xcoreSetCoreHandlers(uint8_t major, RequestHandler *request, ReplyHandler *reply);
// Stores each row by its major: xcoreRowRequest and the row's reply handler
// in its slots, the row in coreRows, its name in requestNames.
void xcoreStoreCoreRows(const CoreRequestRow *rows, uint32_t count);
// The request handler of every core row: count, the row's length rule and
// swap, then the row's handler.
int xcoreRowRequest(uint8_t *request, uint32_t length);
// The SwapLayout of a core reply (majors 1-127) to a client of the other
// byte order, from the major's row; "bbsi" for a major without a reply of
// its own.
const char *xcoreReplyLayout(const uint8_t *reply, uint32_t major);

// ---- Core handler groups ----
// Each group stores the request and reply handlers of its majors over the
// defaults, in xcoreInit; one source file per group.

// Depth and visual of what resLookupDrawable found in the client (a window,
// pixmap, back buffer or image buffer); false for anything that is no
// drawable.
bool xcoreDrawableDepth(const ProxyClient *client, uint8_t *depth, VisualRecord **visual);

// Majors 1-21: windows, atoms and properties (xcorewindow.cpp).
void xcoreInstallWindowHandlers();
// Majors 22-44 and the core events 2-34: selections, SendEvent, grabs,
// pointer and focus (xcoreinput.cpp).
void xcoreInstallInputHandlers();
// Majors 45-54: fonts, the font path and pixmaps (xcorefont.cpp).
void xcoreInstallFontHandlers();
// Majors 55-77: GCs, drawing and images (xcoredraw.cpp).
void xcoreInstallDrawHandlers();
// The value list of a CreateGC or ChangeGC (one 32-bit host-order word per
// set bit of the mask, bits 0 to 22) stored in the GC. A tile, stipple or
// clip mask that fits the GC's screen and depth is referenced in place of
// the old one; a known font likewise; otherwise only the id is kept.
void xcoreApplyGCValues(ProxyGC *gc, uint32_t valueMask, const uint8_t *values);
// The font shifts of a PolyText item list (charBytes 1 or 2) applied to the
// GC; the walk ends at an element that runs past length.
void xcoreFollowFontShifts(ProxyGC *gc, const uint8_t *items, uint32_t length, uint32_t charBytes);
// The data bytes of a PutImage of that format, depth and size in the
// layout of the proxy's setup reply, unpadded; UINT64_MAX for a ZPixmap
// depth without a pixmap format.
uint64_t xcoreImageBytes(uint32_t format, uint32_t depth, uint32_t width, uint32_t height,
                         uint32_t leftPad);
// 1 when an image of that depth must be converted for the Head's display:
// deeper than 1 bit on an emulated visual (xemulation.cpp).
int xcoreImageNeedsConversion(uint32_t format, uint32_t depth, const VisualRecord *visual,
                              const Head *head);
// Sends an image already in the layout of the Head's display as PutImage on
// the link, the drawable mapped for the Head, in bands of whole rows that
// each fit the display's largest request. 1 when every band was queued.
int xcorePutImage(DisplayLink *link, Head *head, uint32_t drawable, uint32_t gc,
                  struct _XImage *image, int x, int y);
// Majors 78-92: colormaps and colours (xcorecolor.cpp).
void xcoreInstallColorHandlers();
// Majors 93-119: cursors, extensions, input control, hosts and the rest
// (xcoremisc.cpp).
void xcoreInstallOtherHandlers();

// ---- Events and input ----

// An event's time stamp (bytes 4-7) becomes the server time when newer;
// 1: the event is always forwarded. For the extensions' event handlers.
int xcoreNoteEventTime(const uint8_t *event);
// The SwapLayout of an event sent with SendEvent, by its code without the
// send-event bit; a GenericEvent by its extension type, "" past the table.
// swapped: the event is still in the other byte order.
const char *xcoreSentEventLayout(const uint8_t *event, int swapped);
// AllowEvents' time: 0 passes; refused (0, logged) when after the server
// time or before the time of the client's pointer grab, else its keyboard
// grab.
int xcoreCheckAllowEventsTime(ProxyClient *client, uint32_t time);

// ---- Default handlers ----

// Majors 0 and 120-126: BadRequest with the major as bad value.
int xcoreInvalidRequest(uint8_t *request, uint32_t length);
// Majors without a handler: BadRequest with the second byte as bad value.
int xcoreUnsupportedRequest(uint8_t *request, uint32_t length);
// Replies of unsupported majors, and of requests that have no reply: logged
// on the warning channel and still passed on.
int xcoreUnsupportedReply(uint8_t *reply, uint32_t length);
int xcoreUnexpectedReply(uint8_t *reply, uint32_t length);
// Logged on the warning channel with the bytes in hex, then passed on.
int xcoreUnsupportedEvent(uint8_t *event);
int xcoreUnsupportedError(uint8_t *error);
// A core reply with nothing to fix: the client's sequence, then sent with
// the layout of its major.
int xcorePassReply(uint8_t *reply, uint32_t length);

// ---- Steps of a request handler ----

// Indexes of ProxyClient::recordTypes: a request's class for the recorder.
enum RecordClass {
    recordBell,
    recordDrawing,
    recordInputControl,
    recordQueries,
    recordState,
    recordReplies,
    recordButtons,
    recordKeys,
    recordEvents,
    recordErrors,
};

// The steps every request takes are inline: a flood of small requests pays
// for their calls otherwise. Their rare branches (an error, a swap) stay
// out of line.
// BadLength with the length as bad value; false.
bool xcoreRefuseLength(const uint8_t *request, uint32_t length);
// Converts a request of a client of the other byte order in place.
void xcoreSwapRequest(uint8_t *request, uint32_t length, const char *layout);
// BadAlloc (bad value 0) for a request that could not be forwarded; NULL.
uint8_t *xcoreRefuseForward(const uint8_t *request, uint32_t length);

// Count, then a fixed-size request: exactly size bytes, checked before the
// swap (a layout longer than the request would read the client's next
// request); false after BadLength was sent.
inline bool xcoreBeginFixed(uint8_t *request, uint32_t length, uint32_t size, const char *layout)
{
    ProxyClient *client = currentClient;
    client->requestCount++;
    if (length != size)
        return xcoreRefuseLength(request, length);
    if (client->parser.swapped)
        xcoreSwapRequest(request, length, layout);
    return true;
}
// Count, then a request of variable size: at least minimum bytes, swapped;
// the handler then checks its counts with xcoreCheckLength.
inline bool xcoreBeginVariable(uint8_t *request, uint32_t length, uint32_t minimum,
                               const char *layout)
{
    ProxyClient *client = currentClient;
    client->requestCount++;
    if (length < minimum)
        return xcoreRefuseLength(request, length);
    if (client->parser.swapped)
        xcoreSwapRequest(request, length, layout);
    return true;
}
// BadLength unless length is expected (computed from counts, in 64 bits so a
// forged count cannot wrap); false after the error.
inline bool xcoreCheckLength(const uint8_t *request, uint32_t length, uint64_t expected)
{
    return length == expected || xcoreRefuseLength(request, length);
}
// Count, then the length rule of a row, and its swap; false after
// BadLength. A list's minimum is checked before the swap and its whole items
// after it; the swap stays within the request either way.
inline bool xcoreBeginRow(uint8_t *request, uint32_t length, RequestLength rule, const char *layout)
{
    switch (rule.rule) {
    case lengthExact: return xcoreBeginFixed(request, length, rule.bytes, layout);
    case lengthAtLeast: return xcoreBeginVariable(request, length, rule.bytes, layout);
    case lengthListOf8:
        return xcoreBeginVariable(request, length, rule.bytes, layout) &&
               xcoreCheckLength(request, length, length & ~7u);
    }
    return false;
}
// The current client takes part in a Recording of this class of requests.
inline bool xcoreRecords(RecordClass recordClass)
{
    return currentClient->recordTypes[recordClass] != 0;
}
// The object of id when it is of kind; otherwise the error code is sent with
// the id as bad value and NULL returned.
void *xcoreLookup(uint32_t id, uint32_t kind, uint8_t errorCode, const uint8_t *request,
                  uint32_t length);
// Forwards on the client's first DisplayLink: the copy, or NULL after
// BadAlloc (bad value 0) when no copy can be made.
inline uint8_t *xcoreForward(const uint8_t *request, uint32_t length)
{
    ProxyClient *client = currentClient;
    uint8_t *copy =
        client->linkCount ? xproxyForwardRequest(request, length, client->links[0]) : NULL;
    return copy ? copy : xcoreRefuseForward(request, length);
}
// The same for a handler that reads its request no more once forwarded: a
// large request may go on as the block it was read into, and the copy
// returned is then the request itself (xproxyForwardInPlace).
inline uint8_t *xcoreForwardInPlace(uint8_t *request, uint32_t length)
{
    ProxyClient *client = currentClient;
    uint8_t *copy =
        client->linkCount ? xproxyForwardInPlace(request, length, client->links[0]) : NULL;
    return copy ? copy : xcoreRefuseForward(request, length);
}
// Pending data for the reply of the request that xcoreForward has just
// forwarded, under key (core handlers use their major).
void xcoreQueuePending(uint8_t key, void *data, void (*cleanup)(void *data));
// Count, fixed-size check and swap, forward: the whole of a request that the
// model neither checks nor changes.
int xcoreForwardFixed(uint8_t *request, uint32_t length, uint32_t size, const char *layout);

// ---- Steps of a reply handler ----

// Writes the client's sequence number into bytes 2-3.
void xcoreReplySequence(uint8_t *reply);
// The pending data of the request this reply answers; NULL after "UNE" on
// the problem channel when the request left none.
void *xcoreTakePending(uint8_t key);

// n rounded up to a multiple of 4, in 64 bits: a length computed from a
// client's counts cannot wrap.
constexpr uint64_t xcorePad4(uint64_t n)
{
    return (n + 3) & ~uint64_t(3);
}

// Host-order fields of a request after its swap (any alignment). Inline:
// every drawing request reads a few of them.
inline uint16_t xcoreCard16(const uint8_t *field)
{
    uint16_t value;
    __builtin_memcpy(&value, field, sizeof value);
    return value;
}

inline uint32_t xcoreCard32(const uint8_t *field)
{
    uint32_t value;
    __builtin_memcpy(&value, field, sizeof value);
    return value;
}

// ---- Connection setup ----

// Notes a link's setup answer: marks the client active (also when the
// display refused it). A refusal is logged with the display's reason and
// passed to the client, whose parser stops with "setup failed". An
// acceptance stores the link's resource base and mask, takes the id mask
// and shift, the keycodes and the client's index (its resource row, made
// here); an id space that gives no index in 1-1023 refuses and stops the
// client. Returns 1 when the answer accepted the setup and every link of
// the client has now answered, else 0.
int xcoreNoteSetupAnswer(const uint8_t *answer, uint32_t size);
// The default setupReplyHandler: once every link has accepted, the client
// gets the setup reply of the proxy's own screens, made from the model
// alone (roots, colormaps, pixels, input masks, visuals by depth, formats,
// limits, vendor) with the id base of its index; in its own byte order.
void xcoreSetupReply(const uint8_t *answer, uint32_t size);

// The client's name for log messages: "no client" for none, else its
// WM_CLASS or WM_NAME text, or "client %u" by index; remote clients get
// "@host". One static 80-byte text, valid until the next call.
const char *scrClientName(const ProxyClient *client);
