// Proxy/xproto.h - the two input parsers of the road: the client parser that
// takes a client's connection setup and cuts its input into requests for the
// requestHandlers table, and the display parser that cuts a DisplayLink's
// input into the setup answer, errors, replies and events for the reply,
// event and error tables. Also the few protocol writers the road itself needs
// (the failed setup reply, the setup on a link, X errors) and the names of
// requests and errors for messages.
//
// Packets are dispatched in place from the input Buffers; handlers may stop
// or pause a parser (xprotoFailParse, xprotoStopDisplayParse) and the parse
// pass ends after the packet being handled. Main thread only.
#pragma once
#include <cstdint>

struct Buffer;
struct DisplayLink;
struct ProxyClient;
struct RequestWriter;

// Parser state of one client connection, inside its ProxyClient.
struct ClientParser {
    int32_t state;        // 0 awaiting the setup, 4 parsing requests, -1 stopped
    uint32_t swapped;     // the client's byte order is MSB first ('B')
    const char *message;  // the stop text; "" when parsing was only paused
    // Bytes still to be thrown away of a BIG-REQUESTS request that was
    // refused as too long: it is never buffered, only skipped as it arrives.
    uint64_t discard;
};

// ---- Client input ----

// Parses the current client's input (currentClient must be the parser's
// client). NULL, or the text with which the client is to be stopped.
const char *xprotoParseClient(ClientParser *parser, Buffer *input);
// Stops (message) or pauses (NULL) the parser after the current request;
// returns the message. No effect when the parser is stopped already.
const char *xprotoFailParse(ClientParser *parser, const char *message);
// The byte count of a BIG-REQUESTS request (length field 0) at request: 0
// while fewer than 8 bytes, or fewer than the whole request, are available;
// else 4 x its 32-bit length, at least 8. Computed in 64 bits so that a
// length near 2^32 units cannot wrap.
uint64_t xprotoBigRequestLength(const uint8_t *request, uint64_t available, int swapped);

// ---- Display input ----

// Parses the link's buffered input; currentLink must be the link and
// currentClient its owner. A handler that closes the link clears currentLink,
// which ends the pass without touching the link again.
void xprotoParseDisplay(DisplayLink *link);
void xprotoStopDisplayParse(RequestWriter *writer);
// Search whole packets from position for the reply (or error) of a 16-bit
// sequence number; 1 with its position (and length), or 0 with the position
// where the walk stopped (an incomplete reply ends it). Nothing is removed.
int xprotoFindReply(uint16_t sequence, const uint8_t *data, uint32_t length, int swapped,
                    uint32_t *position, uint32_t *replyLength);
int xprotoFindError(uint16_t sequence, const uint8_t *data, uint32_t length, int swapped,
                    uint32_t *position);
// The major opcode an error reports to the client: the value itself.
uint8_t xproxyErrorMajor(uint8_t major);
// a - b as a signed 16-bit sequence difference.
int32_t xprotoSequenceDelta(uint32_t a, uint32_t b);

// ---- Protocol writers the road needs ----

// The failed setup reply with the reason, straight into the client's
// OutBuffer, in the client's byte order.
void core11SendSetupFailed(ProxyClient *client, const char *reason);
// The connection setup on a link with the authorization name and data; noted
// in the ring under opcode 0, not counted as a request. 0 when out of memory.
int core11WriteSetup(DisplayLink *link, const char *name, uint32_t nameLength,
                     const uint8_t *data, uint32_t dataLength);
// An X error for a client's request: logged on the Xerror channel, held
// until every link has answered what came before, counted.
void core11SendXError(uint8_t code, uint32_t badValue, const uint8_t *request,
                      uint32_t requestLength, uint32_t sequence, const char *message,
                      ProxyClient *client);
// core11SendXError for the current client's current request.
void xprotoSendError(uint8_t code, uint32_t badValue, const uint8_t *request,
                     uint32_t requestLength, const char *message);
// Logs an error of the real display (after its handler rewrote it) with a
// detail text, counts it on the current client and returns that client.
ProxyClient *xprotoLogXError(const uint8_t *error, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// "request %u.%u" (in the message ring) when no name is registered.
const char *xprotoRequestName(uint32_t major, uint32_t minor);
// "?" when no name is registered.
const char *xprotoErrorName(uint32_t code);
