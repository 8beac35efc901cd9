// Proxy/xcore.h - ProxyState, the one central record of the proxy, and the
// dispatch tables through which every request of a client and every reply,
// event and error of the real display reach their handlers.
//
// This is the part of the server model that the client and display parsers
// need: the tables with their default handlers, the limits the parsers check,
// the id mask and shift, and the handler of a link's setup answer. The model
// itself (screens, windows, resources, the core request handlers) fills the
// tables later; until then every core slot holds a default handler.
//
// Main thread only. ProxyState is static and never freed; xcoreInit fills
// the core slots once, extension inits overwrite their majors' slots.
#pragma once
#include <cstdint>

// A request handler gets the request in the client's input Buffer (in the
// client's byte order) and its length in bytes; it counts the request first.
typedef int RequestHandler(uint8_t *request, uint32_t length);
// A reply handler gets the reply in the link's input Buffer and its length.
typedef int ReplyHandler(uint8_t *reply, uint32_t length);
// Event handlers get 32 bytes (a GenericEvent: 32 + 4 x its length field);
// error handlers get the 32-byte error.
typedef int EventHandler(uint8_t *event);
typedef int ErrorHandler(uint8_t *error);
// Handles a DisplayLink's answer to the connection setup (currentLink and
// currentClient set).
typedef void SetupReplyHandler(const uint8_t *answer, uint32_t size);

constexpr uint32_t xcoreRequestSlots = 65536;
constexpr uint32_t xcoreEventSlots = 256;

struct ProxyState {
    uint32_t maxRequestBytes;    // largest request without BIG-REQUESTS
    uint32_t maxBigRequestBytes; // largest BIG-REQUESTS request the parser takes
    uint32_t idShift;            // resource id >> idShift = client index
    uint32_t idMask;             // the real display's resource-id mask
    uint8_t idMaskKnown;         // set by the first setup answer
    RequestHandler *requestHandlers[xcoreRequestSlots];
    const char *requestNames[128];
    const char *extensionRequestNames[128 * 256];
    ReplyHandler *replyHandlers[xcoreRequestSlots];
    EventHandler *eventHandlers[xcoreEventSlots];
    const char *eventLayouts[xcoreEventSlots];
    ErrorHandler *errorHandlers[xcoreEventSlots];
    const char *errorNames[xcoreEventSlots];
    // xcoreSetupReply; a test bed may put its own here.
    SetupReplyHandler *setupReplyHandler;
};

extern ProxyState *proxyState;

// Fills the limits and every slot of the tables with the core defaults.
void xcoreInit();
// Stores the pair in all 256 slots major + 256 x k.
void xcoreSetCoreHandlers(uint8_t major, RequestHandler *request, ReplyHandler *reply);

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

// ---- Connection setup ----

// Notes a link's setup answer: marks the client active, stores the link's
// resource base and mask, takes the id mask and shift from the first answer
// and the client's index from its base. Returns 1 when the answer accepted
// the setup and every link of the client has now answered, else 0; a refusal
// is logged and stops the client's parser with "setup failed" after the
// answer was copied to the client.
int xcoreNoteSetupAnswer(const uint8_t *answer, uint32_t size);
// The default setupReplyHandler. The setup reply that describes the proxy's
// own screens comes with the screen model; until then a client whose links
// all answered is refused with a failed setup naming what is missing.
void xcoreSetupReply(const uint8_t *answer, uint32_t size);

// The client's name for log messages: "no client" for none, else its
// WM_CLASS or WM_NAME text, or "client %u" by index; remote clients get
// "@host". One static 80-byte text, valid until the next call.
struct ProxyClient;
const char *scrClientName(const ProxyClient *client);
