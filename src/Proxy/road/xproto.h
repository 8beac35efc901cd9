// Proxy/road/xproto.h - the two input parsers of the road: the client parser that
// takes a client's connection setup and cuts its input into requests for the
// requestHandlers table, and the display parser that cuts a DisplayLink's
// input into the setup answer, errors, replies and events for the reply,
// event and error tables. Also the codec every handler speaks through:
// requests encoded for any RequestWriter (a DisplayLink, or a Recording that
// takes the server state as requests), the X errors sent to clients and
// those of the real display logged, the names of requests and errors for
// messages, and STR lists.
//
// Packets are dispatched in place from the input Buffers, or a large one
// from the block it was read into (BigPacket); handlers may stop or pause a
// parser (xprotoFailParse, xprotoStopDisplayParse) and the parse pass ends
// after the packet being handled.
//
// Encoders write the core protocol's layout in the proxy's byte order from
// offset 4 of what the writer's reserve returns; the writer owns bytes 0 to 3
// (opcode, data byte, length, or the BIG-REQUESTS form of a long request). A
// writer whose `swapped` is set gets the fields converted to the other byte
// order after they are written; image and text data stay as they are. An
// encoder returns 1, or 0 when the writer could not reserve the request.
//
// The encoders that read Xlib records are declared only where <X11/Xlib.h>
// was included before this header: the modules that merely parse must not
// get Xlib's macros (None, Bool, Status), which collide with other names.
//
// Main thread only, except that a Recording's reserve keeps its own rules.
#pragma once
#include <cstdint>

// The proxy's own replies, events, errors and link requests.
#include "Proxy/road/core11G.h"

struct Buffer;
struct DisplayLink;
struct OutChunk;
struct ProxyClient;
struct RequestWriter;
struct ShmPool;
struct VisualRecord;

// A packet longer than xprotoBigPacketBytes that arrived only in part is
// read straight into a block of its own, shaped as an OutChunk, rather than
// through the input Buffer: once whole, its handler runs on it there and may
// hand the block on to an OutBuffer instead of copying the packet.
struct BigPacket {
    OutChunk *chunk;      // NULL when none is pending; chunk->start to end arrived
    uint32_t length;      // the packet's bytes
    uint32_t justHandled; // the last packet was one: the next read is short
    // A request in BIG-REQUESTS form: its handler gets it from byte 4 on,
    // the first four bytes moved over the length word, as from the input.
    uint32_t bigForm;
    // Not NULL: the data lies in a PutImage segment of the client's link
    // (the chunk is only its header), lent by that pool until the packet
    // goes; such a block is never handed on.
    ShmPool *lender;
};

constexpr uint32_t xprotoBigPacketBytes = 65536;

// Parser state of one client connection, inside its ProxyClient.
struct ClientParser {
    int32_t state;       // 0 awaiting the setup, 4 parsing requests, -1 stopped
    uint32_t swapped;    // the client's byte order is MSB first ('B')
    const char *message; // the stop text; "" when parsing was only paused
    // Bytes still to be thrown away of a BIG-REQUESTS request that was
    // refused as too long: it is never buffered, only skipped as it arrives.
    uint64_t discard;
    BigPacket big; // a large request being read
    // The last parse ended because the client's turn was spent, with input
    // left that may hold whole requests.
    uint8_t yielded;
};

// A client's turn in microseconds: once a parse has run its requests for
// this long, the parse stops before the next request and the client waits
// behind the others that have input. A GL frame or a 1 MB image costs more
// than a turn, so a flooding client runs about one such request a pass.
constexpr int64_t xprotoTurnUs = 100;

// ---- Client input ----

// Set while an extension's requests may have to wait for work of its own
// that runs off the main thread (GL on the GL thread): true leaves the
// request, and all after it, in the client's input (or its block) for a
// later turn; the hook has paused the client's reading itself. Asked of
// extension requests, of GetImage (which waits while GL drawing is being
// finished), and of every request of a client whose GL frames are still on
// the GL thread (ProxyClient::glFramesAhead);
// available is how many of the request's bytes are there, so that the hook
// may look into a whole request and wait for the rest of a partial one. A
// large request read into a block of its own is asked once it is whole.
extern bool (*xprotoRequestWaits)(ProxyClient *client, const uint8_t *request, uint32_t available);

// Parses the current client's input (currentClient must be the parser's
// client) for one turn: at least one request, then more while the turn
// lasts (yielded tells whether it ran out). NULL, or the text with which the
// client is to be stopped.
const char *xprotoParseClient(ClientParser *parser, Buffer *input);
// Stops (message) or pauses (NULL) the parser after the current request;
// returns the message. No effect when the parser is stopped already.
const char *xprotoFailParse(ClientParser *parser, const char *message);
// The byte count of a BIG-REQUESTS request (length field 0) at request: 0
// while fewer than 8 bytes, or fewer than the whole request, are available;
// else 4 x its 32-bit length, at least 8. Computed in 64 bits so that a
// length near 2^32 units cannot wrap.
uint64_t xprotoBigRequestLength(const uint8_t *request, uint64_t available, int swapped);

// ---- Large packets ----

// Most bytes one read of a large packet, or one flush of a display link,
// may take now. A read copies whatever the sender's socket holds, a few
// hundred kilobytes: with several clients streaming images at once a pass
// would grow by that much per client, and a client that asks a small
// question waits behind all of it. So while several large packets are being
// received the streams share xprotoBigPassBytes a pass, in pieces of at
// least xprotoBigPieceFloor; a lone stream is not cut (no one waits behind
// it but the pass's small requests, and smaller pieces cost it passes).
constexpr uint32_t xprotoBigPassBytes = 256 * 1024;
constexpr uint32_t xprotoBigPieceFloor = 64 * 1024;
uint32_t xprotoBigPieceBytes();
// Large packets being received, of clients and display links together.
uint32_t xprotoBigPacketsPending();
// The packet's block is there and full: its handler is due.
bool xprotoBigPacketArrived(const BigPacket *packet);

// One read of what the pending packet still lacks, at most
// xprotoBigPieceBytes() and never past the packet's end: 1 when bytes
// arrived, 0 at end of file or on an error, 2 on EAGAIN/EINTR.
int xprotoReadBigPacket(int fd, BigPacket *packet);
// One read of a connection's input: into the pending packet when there is
// one, else into the Buffer as bufReadFd does (same results).
int xprotoReadInput(int fd, BigPacket *packet, Buffer *input);
// Frees a pending packet's block.
void xprotoFreeBigPacket(BigPacket *packet);
// Moves a whole pending packet to the end of the Buffer (for the searches of
// a round trip); 1, or 0 when out of memory with nothing changed.
int xprotoBigPacketToBuffer(BigPacket *packet, Buffer *input);
// The block of the large request being handled, when request is it whole;
// the caller then owns it. NULL otherwise. A request that came in
// BIG-REQUESTS form lies 4 bytes into its block, behind room for the
// 8-byte header that takes it on.
OutChunk *xprotoTakeRequestBlock(const uint8_t *request, uint32_t length);
// A reply handler that reads its large reply no more once it is sent lets it
// go out in its own block (converted there for the client's byte order).
void xprotoReleasePacket(const uint8_t *packet);
// The same for a large reply its handler rewrote in place to its first length
// bytes: only those go out.
void xprotoReleaseShortenedPacket(const uint8_t *packet, uint32_t length);
// The block of the large reply being handled when it was released and packet
// is it whole; the caller then owns it. NULL otherwise.
OutChunk *xprotoTakeReplyBlock(const uint8_t *packet, uint32_t length);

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

// ---- Requests through any RequestWriter ----

// A prepared request (ordinary form, at most 262140 bytes) copied whole;
// layout converts it for a swapped writer ("" or NULL: bytes only).
int xprotoWriteCopy(RequestWriter *writer, const uint8_t *request, const char *layout);
// ChangeWindowAttributes of the event mask alone.
int xprotoWriteEventMask(RequestWriter *writer, uint32_t window, uint32_t eventMask);
int xprotoWriteDestroyWindow(RequestWriter *writer, uint32_t window);
int xprotoWriteMapWindow(RequestWriter *writer, uint32_t window);
// values: one per set bit of the mask (bits 0 to 14), lowest bit first.
int xprotoWriteCreateWindowValues(RequestWriter *writer, uint32_t window, uint32_t parent, int x,
                                  int y, uint32_t width, uint32_t height, uint32_t borderWidth,
                                  uint32_t windowClass, uint32_t visual, uint32_t depth,
                                  uint32_t valueMask, const uint32_t *values);
// values: one per set bit of the mask (bits 0 to 6), lowest bit first.
int xprotoWriteConfigureWindow(RequestWriter *writer, uint32_t window, uint32_t valueMask,
                               const uint32_t *values);
// units: the data's length in units of format bits (8, 16 or 32).
int xprotoWriteChangeProperty(RequestWriter *writer, int mode, uint32_t window, uint32_t property,
                              uint32_t type, int format, uint32_t units, const void *data);
int xprotoWriteUngrabServer(RequestWriter *writer);
int xprotoWriteOpenFont(RequestWriter *writer, uint32_t font, const char *name,
                        uint32_t nameLength);
int xprotoWriteCloseFont(RequestWriter *writer, uint32_t font);
// 0 also for a path longer than 255 bytes, which no STR can hold.
int xprotoWriteSetFontPath(RequestWriter *writer, uint32_t count, char *const *paths);
int xprotoWriteCreatePixmap(RequestWriter *writer, uint32_t pixmap, uint32_t drawable,
                            uint32_t width, uint32_t height, uint32_t depth);
int xprotoWriteFreePixmap(RequestWriter *writer, uint32_t pixmap);
int xprotoWriteSetDashes(RequestWriter *writer, uint32_t gc, int dashOffset, uint32_t count,
                         const uint8_t *dashes);
int xprotoWriteFreeGC(RequestWriter *writer, uint32_t gc);
// Without exposures.
int xprotoWriteClearArea(RequestWriter *writer, uint32_t window, int x, int y, uint32_t width,
                         uint32_t height);
int xprotoWriteCopyArea(RequestWriter *writer, uint32_t source, uint32_t destination, uint32_t gc,
                        int sourceX, int sourceY, int destinationX, int destinationY,
                        uint32_t width, uint32_t height);
int xprotoWriteCreateColormap(RequestWriter *writer, uint32_t colormap, uint32_t window,
                              uint32_t visual, int alloc);
int xprotoWriteFreeColormap(RequestWriter *writer, uint32_t colormap);
int xprotoWriteInstallColormap(RequestWriter *writer, uint32_t colormap);
int xprotoWriteCreateCursor(RequestWriter *writer, uint32_t cursor, uint32_t source, uint32_t mask,
                            uint32_t foreRed, uint32_t foreGreen, uint32_t foreBlue,
                            uint32_t backRed, uint32_t backGreen, uint32_t backBlue, int x, int y);
int xprotoWriteFreeCursor(RequestWriter *writer, uint32_t cursor);

// ---- Requests that read Xlib records ----

#ifdef _X11_XLIB_H_
// The values of the mask's bits 0 to 14 come from the record; higher bits
// are no window attributes and are dropped.
int xprotoWriteCreateWindow(RequestWriter *writer, uint32_t window, uint32_t parent, int x, int y,
                            uint32_t width, uint32_t height, uint32_t borderWidth,
                            uint32_t windowClass, uint32_t visual, uint32_t depth,
                            uint32_t valueMask, const XSetWindowAttributes *attributes);
int xprotoWriteChangeWindowAttributes(RequestWriter *writer, uint32_t window, uint32_t valueMask,
                                      const XSetWindowAttributes *attributes);
// The values of the mask's bits 0 to 22 come from the record.
int xprotoWriteCreateGC(RequestWriter *writer, uint32_t gc, uint32_t drawable, uint32_t valueMask,
                        const XGCValues *values);
int xprotoWriteSetClipRectangles(RequestWriter *writer, uint32_t gc, int xOrigin, int yOrigin,
                                 const XRectangle *rectangles, uint32_t count, int ordering);
// The image in bands of whole rows that each fit one request (a single row
// longer than that takes a band of its own); an XYPixmap band carries its
// rows of every plane. On a failed reservation the bands written stay.
int xprotoWritePutImage(RequestWriter *writer, uint32_t drawable, uint32_t gc, const XImage *image,
                        int x, int y);
// One PutImage of rows rows at (x, y) with the image's width, format, depth
// and left pad (its data is not read), reserved with its header and the pad
// behind dataLength written: the caller fills dataLength bytes at the
// returned position before the next flush. NULL when out of memory.
uint8_t *xprotoReservePutImage(RequestWriter *writer, uint32_t drawable, uint32_t gc,
                               const XImage *image, int x, int y, uint32_t rows,
                               uint32_t dataLength);

// The GC value list of the mask's bits 0 to 22 at out (4 bytes per set bit);
// returns the bytes written.
uint32_t xprotoPackGCValues(uint8_t *out, uint32_t valueMask, const XGCValues *values);
#endif

// ---- Errors ----

// core11SendXError for the current client's current request.
void xprotoSendError(uint8_t code, uint32_t badValue, const uint8_t *request,
                     uint32_t requestLength, const char *message);
// An error of the extension of the request's major: relativeCode counts
// from the extension's first error. Counted in the extension's errorsSent,
// whose new value comes back.
uint16_t xprotoSendExtensionError(uint8_t relativeCode, uint32_t badValue, const uint8_t *request,
                                  uint32_t requestLength, const char *message);
// Logs an error of the real display (after its handler rewrote it) with a
// detail text, counts it on the current client and returns that client.
ProxyClient *xprotoLogXError(const uint8_t *error, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// ---- Names ----

// "request %u.%u" (in the message ring) when no name is registered.
const char *xprotoRequestName(uint32_t major, uint32_t minor);
// "[big ]<name> #<requestCount>" of the current client, in one static text
// that the next call overwrites.
const char *xprotoRequestLabel(const uint8_t *request);
// "?" when no name is registered.
const char *xprotoErrorName(uint32_t code);

// ---- STR lists ----

// count texts from a list of exactly length bytes (the walked entries
// padded to 4), or NULL when the list is malformed or memory is short. The
// array and every text are the caller's (free()).
char **xprotoUnpackStrList(const uint8_t *data, uint32_t length, uint32_t count);
// A length byte and the bytes of each text, unpadded; a text longer than 255
// bytes is cut there. Returns the bytes written.
uint32_t xprotoPackStrList(char *const *strings, uint32_t count, uint8_t *out);
// The bytes xprotoPackStrList writes for the texts.
uint32_t xprotoStrListLength(char *const *strings, uint32_t count);

// A 32-bit value stored most significant byte first.
uint32_t xprotoReadCard32Msb(const uint8_t *bytes);

// ---- Model look-ups ----

// The visual of a window or pixmap, or of a DOUBLE-BUFFER back buffer's or
// Multi-Buffering image buffer's window; NULL for any other id.
VisualRecord *xprotoDrawableVisual(uint32_t id);
