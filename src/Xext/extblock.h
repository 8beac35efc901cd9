// Xext/extblock.h - what every extension block shares: its tables of rows,
// the generic request handler, reply fixer, event handler and error
// formatter that those rows drive, and the init step that stores a block in
// the dispatch tables.
//
// A block is one table of request rows keyed by minor opcode, one of event
// rows and one of error rows, in code order. The init stores the generic
// handlers in the slots of ProxyState and the rows beside them
// (ProxyState::extensionRows), so the name in the logs, the length rule, the
// swap and the forward of a request all come from the same row.
//
// The generic request handler runs the steps of every extension request in
// one order: count, length check against the row (before any byte is swapped
// or read), swap by the row's layout for a client of the other byte order,
// then either the row's own handler or the recorder tap and the forward. A
// request is never swapped by hand. Refusals are X errors for the current
// request: BadLength (the length in bytes), BadIDChoice (the id), BadAlloc
// (0); a refused request is not forwarded, and after BadLength not recorded.
// Minors without a row keep the registry's unsupported handler (BadRequest).
//
// Rows, layouts and names are literals of the blocks: nothing here is
// allocated or freed. Main thread only, with currentClient (and currentLink
// for display packets) set by the proxy core.
#pragma once
#include <cstdint>

#include "Proxy/xcore.h"

// ---- Rows ----

// The recorder tap of a request's class, each called only while the client
// records that class.
enum ExtRecorderTap : uint8_t {
    extTapQuery,        // trellRecordQueryRequest
    extTapState,        // trellRecordRequest
    extTapDrawable,     // trellRecordDrawableRequest: the handler looks up its drawable first
    extTapGraphics,     // trellRecordGraphicsRequest
    extTapInputControl, // trellRecordInputControlRequest
};

struct ExtRequestRow;
// A row's own work after the shared steps, on the request in the proxy's byte
// order: model checks and updates, extBlockTap, xcoreForward and ids in the
// forwarded copy, in the order its extension gives.
typedef void ExtRequestStep(const ExtRequestRow *row, uint8_t *request, uint32_t length);
// Edits a reply (proxy's byte order, sequence already the client's) before
// it is sent by its row's layout.
typedef void ExtReplyFix(uint8_t *reply, uint32_t length);

struct ExtRequestRow {
    uint8_t minor;
    const char *name;   // the request's name in extensionRequestNames
    const char *layout; // SwapLayout of the request
    RequestLength length;
    ExtRecorderTap tap;
    ExtRequestStep *handler = NULL; // NULL: tap, then forward
    const char *replyLayout = NULL; // NULL: the request has no reply
    ExtReplyFix *replyFix = NULL;   // NULL: only the sequence is set
};

// A row's code, counted from the extension's first event or error, names
// where the row goes. A row written without one goes to its place: the
// code after the rows stored before it.
constexpr int16_t extNextCode = -1;

struct ExtEventRow {
    const char *name;
    const char *layout;           // SwapLayout, also stored in eventLayouts
    uint8_t timeOffset = 0;       // byte of a time stamp the display made; 0: none
    EventHandler *handler = NULL; // NULL: extBlockEvent
    int16_t code = extNextCode;
};

// How the error formatter shows the bad value after the row's log text.
enum ExtValueStyle : uint8_t {
    extValueNumber,  // decimal below 1000, else hexadecimal with 0x (xmiscNumberText)
    extValueDecimal, // %u
    extValueHex,     // 0x%x
};

struct ExtErrorRow {
    const char *name;    // errorNames
    const char *logText; // what the X-error log shows before the bad value
    ExtValueStyle style;
    int16_t code = extNextCode;
};

struct ExtensionBlock {
    const char *name;
    const ExtRequestRow *requests;
    uint32_t requestCount;
    const ExtEventRow *events; // a row for each code from the first event on
    uint32_t eventCount;
    const ExtErrorRow *errors; // a row for each code from the first error on
    uint32_t errorCount;
    void (*closeHook)();                      // clears the record pointer; NULL: none
    ExtensionRecord *ExtensionSlots::*record; // kept in ProxyState; NULL: none
};

// ---- Init ----

// The whole init of a block: extRegister with its name and its event and
// error counts (its message returned, nothing stored), the close hook, every
// request, event and error row, the record pointer. NULL or a message.
const char *extBlockInstall(ExtensionRecord *slot, const ExtensionBlock *block);
// The steps of an init that registers or stores part of its rows itself
// (counts that depend on the version). Requests go to the slot's major;
// events and errors to the first code + the row's code (see extNextCode),
// each row raising the slot's count by one.
void extBlockStoreRequests(const ExtensionRecord *slot, const ExtRequestRow *rows, uint32_t count);
void extBlockStoreEvents(ExtensionRecord *slot, const ExtEventRow *rows, uint32_t count);
void extBlockStoreErrors(ExtensionRecord *slot, const ExtErrorRow *rows, uint32_t count);

// ---- Dispatch table entries ----

// The request handler of every stored row.
int extBlockRequest(uint8_t *request, uint32_t length);
// Runs before the handler of every stored row when set: GLX waits there for
// GL still running on its thread.
extern void (*extBeforeRequest)(const uint8_t *request);
// The reply handler of every row with a reply layout: the client's sequence,
// the row's fix, sent by the row's layout.
int extBlockReply(uint8_t *reply, uint32_t length);
// Sequence mapped and set, the time stamp noted unless the event came from
// SendEvent, the event tap, sent by the row's layout.
int extBlockEvent(uint8_t *event);
// Sequence mapped and set, logged with the row's text and the bad value,
// sent with "bbsis".
int extBlockError(uint8_t *error);

// ---- Steps for rows with handlers of their own ----

// The row's recorder tap when the current client records its class.
void extBlockTap(const ExtRequestRow *row, const uint8_t *request, uint32_t length);
// False after BadIDChoice (the id as bad value) when the current client may
// not create id.
bool extBlockFreshId(uint32_t id, const uint8_t *request, uint32_t length);

// ---- Reply fixes ----

// The version of the request's extension record over the display's: major
// in bytes 8-9, minor in bytes 10-11.
void extBlockReplyVersion(uint8_t *reply, uint32_t length);
