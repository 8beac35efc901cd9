// Xext/glx/indirect/glxindirect.h - the writing side of GLX in the proxy: ids mapped
// toward one Head, the GLX requests the proxy writes itself, the GLX replies
// it builds itself, and the transport of render command streams (GLXRender
// and GLXRenderLarge) with their in-place byte-order conversion.
//
// Render command streams. Short commands (GLXRender) have a 4-byte header:
// 16-bit length in bytes, header included, then a 16-bit opcode. Large
// commands (GLXRenderLarge) have an 8-byte header: 32-bit length, then a
// 32-bit opcode. Each body is converted by its opcode's layout
// (dGLSwapRenderCommand). direction 1: the stream arrived in the other byte
// order, so each header is converted before it is read; 0: it leaves in the
// other byte order, so each header is read, the body converted, and then the
// header. Either way the walk reads headers in the proxy's byte order.
//
// Requests go out under the GLX major opcode of GlxGlobals with the minor as
// data byte; for a writer of the other byte order (RequestWriter::swapped)
// their fixed fields are converted. GLXRender bodies go out as they are.
//
// Replies carry the low 16 bits of the client's request count and go out
// with seqSendClientReply under the GLX major opcode; those with data are
// built in the 64 KB scratch buffer when they fit. A reply that cannot be
// allocated becomes BadAlloc with its length as the bad value.
//
// The stream walks (glxiSwap*) need nothing of the proxy core and live in
// glxindirect.cpp, which the swap fuzzer links alone; the chunk senders in
// glxindirectsend.cpp, which the render-send fuzzer links with them;
// everything else is in glxindirectwrite.cpp. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct DisplayLink;
struct GlxCommandBuffer;
struct GlxShareGroup;
struct Head;
struct ProxyClient;
struct RequestWriter;

// GLXRenderLarge carries at most this many command bytes per request: 16
// bytes of request and the piece fill the 16-bit length (65535 words).
constexpr uint32_t glxiLargePieceMax = 262124;

// ---- Ids toward one Head ----
// Each returns the id to name on the Head. On a Head that renders GL inside
// the proxy, contexts, pbuffers and GLX pixmaps become the library's objects
// (an id the model does not know passes unchanged); on a forwarding Head
// they keep the client's ids.

// For requests that name an FBConfig: 0 stays 0; a visual or FBConfig id of
// the Head's MetaScreen (the proxy shows each GL visual as one FBConfig of
// the same id) becomes the FBConfig id the display reported for it (the
// newest record of that id); an id no record has, or one without a reported
// FBConfig, passes unchanged.
uint32_t glxiMapVisualId(uint32_t id, const Head *head);
uint32_t glxiMapContextId(uint32_t id, const Head *head);
uint32_t glxiMapPbufferId(uint32_t id, const Head *head);
// Any drawable (window, pixmap, GLX pixmap or window, pbuffer): a
// MetaScreen's root becomes the Head's root window (xproxyMapDrawable).
uint32_t glxiMapDrawableId(uint32_t id, const Head *head);

// ---- Requests the proxy writes ----
// 1 when written, 0 when the writer had no room (nothing is written then).

// GLXCreateContext, indirect (is-direct 0).
int glxiWriteCreateContext(RequestWriter *writer, uint32_t context, uint32_t visual,
                           uint32_t screen, uint32_t shareList);
int glxiWriteDestroyContext(RequestWriter *writer, uint32_t context);
int glxiWriteMakeCurrent(RequestWriter *writer, uint32_t drawable, uint32_t context,
                         uint32_t oldTag);
// Also logs "Out of memory (%s:%d)" on the problem channel when there was
// no room.
int glxiWriteCreateGLXPixmap(RequestWriter *writer, uint32_t glxPixmap, uint32_t screen,
                             uint32_t visual, uint32_t pixmap);
int glxiWriteDestroyGLXPixmap(RequestWriter *writer, uint32_t glxPixmap);
// Requests of the given minor whose fields are one to four 32-bit words
// from offset 4 (8, 12, 16 or 20 bytes).
int glxiWriteRequest4(RequestWriter *writer, uint8_t minor, uint32_t word);
int glxiWriteRequest8(RequestWriter *writer, uint8_t minor, uint32_t word0, uint32_t word1);
int glxiWriteRequest12(RequestWriter *writer, uint8_t minor, uint32_t word0, uint32_t word1,
                       uint32_t word2);
int glxiWriteRequest16(RequestWriter *writer, uint8_t minor, uint32_t word0, uint32_t word1,
                       uint32_t word2, uint32_t word3);
// A request of the texture-object commands: with code 0 the GL single of
// minor (143 to 146: tag, then the word or the count and names); otherwise
// the vendor-private minor (16, 17) with code before the tag. names: n words
// in the proxy's byte order, or NULL for the one word n itself.
int glxiWriteTextureRequest(RequestWriter *writer, uint8_t minor, uint32_t code, uint32_t tag,
                            uint32_t n, const uint8_t *names);
// GLXVendorPrivate with the proxy's own vendor codes 90010 (glUseProgram)
// and 90055 (glBindBufferARB).
int glxiWriteUseProgram(RequestWriter *writer, uint32_t tag, uint32_t program);
int glxiWriteBindBuffer(RequestWriter *writer, uint32_t tag, uint32_t target, uint32_t buffer);

// Makes the context current on the Head for the GL state copy: writes
// GLXMakeCurrent (tag as the old tag on the display) on the link and queues
// an ordered reply callback that stores the display's new context tag into
// *slot when the reply comes. slot must live until then. 1 when both were
// done, 0 when the link had no room.
int glxiMakeCurrentOnHead(DisplayLink *link, const Head *head, uint32_t drawable, uint32_t context,
                          uint32_t tag, uint32_t *slot);

// ---- Context tags ----

// The share group of the context bound to a tag of the current client;
// NULL for tag 0, a tag at or above the count, another client's tag, or a
// tag with no context yet.
GlxShareGroup *glxiTagShareGroup(uint32_t tag);

// ---- Render command streams ----

// A GLX request of minor and length bytes reserved on the writer with the
// GLX major, all but its header zeroed; NULL when the writer has no room.
uint8_t *glxiReserve(RequestWriter *writer, uint8_t minor, uint32_t length);

// One chunk of a GlxCommandBuffer. kind -1: a run of short commands, sent as
// one GLXRender. Any other kind: one large command (length bytes, its 8-byte
// header included), sent as GLXRenderLarge pieces: first its fixed head
// (glxsupLargeCommandHeadSize, at most one request's worth), then the rest in
// pieces of at most glxiLargePieceMax bytes. A command shorter than its head,
// or whose length field is shorter than the chunk, is dropped with a
// warning, and 1 returned. For a writer of the other byte
// order the command is converted for the copy and converted back, so the
// chunk keeps the proxy's byte order whatever happens. 1 on success, 0 when
// the writer had no room (pieces already written stay written).
int glxiSendCommands(RequestWriter *writer, uint32_t tag, uint8_t *commands, uint32_t length,
                     int32_t kind);
// glxiSendCommands for every chunk in order; a chunk without room is not
// reported and the next is tried.
void glxiSendCommandBuffer(GlxCommandBuffer *buffer, RequestWriter *writer, uint32_t tag);

// Stops at a command whose length is below 4 or beyond the remaining bytes:
// that command and the rest stay as they are. A command whose counts pass its
// end keeps its body as it came; arriving (direction 1) it takes opcode 0,
// which nothing executes. Returns the number of such commands.
size_t glxiSwapRenderCommands(uint8_t *commands, size_t length, int direction);
// Stops at a command whose length is below 8, leaving the rest as it is (an
// inbound header is converted before it is read, so that one header is
// converted all the same). A command longer than the data is converted as far
// as the data goes (a GLXRenderLarge piece of a longer command), and ends the
// walk. Counts that pass a whole command's end as above.
size_t glxiSwapLargeRenderCommands(uint8_t *commands, size_t length, int direction);

// ---- Replies the proxy builds ----
// On a thread that holds answers (the GL thread of a direct instance runs a
// client's request there), a reply or X error is not written: it goes to
// the thread's hold with nothing of the client read, and the main thread
// writes it, with the request's sequence number, when the request's job
// ends there. NULL: written at once (the main thread).
struct GlxiAnswerHold {
    void (*reply)(uint8_t minor, const uint8_t *reply, uint32_t length, const char *layout);
    void (*error)(uint8_t code, uint32_t badValue);
};
void glxiHoldAnswersOnThisThread(const GlxiAnswerHold *hold);
// xprotoSendError for the current request, or the error held as above.
void glxiSendError(uint8_t code, uint32_t badValue, const uint8_t *request, uint32_t length);
// Arguments: what the reply carries, then the client and the minor the
// reply answers (the current client for the four vendor-private replies at
// the end). Values and elements are in the proxy's byte order; the reply's
// SwapLayout converts them for a client of the other byte order.

// Count: the string's length + 1, then the string with its NUL; NULL gives
// count 0 and no data.
void glxiReplyString(const char *string, ProxyClient *client, uint8_t minor);
// Count n, then the n bytes and a NUL; no data when n is 0.
void glxiReplyText(const char *text, uint32_t n, ProxyClient *client, uint8_t minor);
// GLXMakeCurrent's reply with the proxy's context tag.
void glxiReplyMakeCurrent(uint32_t tag, ProxyClient *client);
// GLXIsDirect's reply: the flag at offset 8.
void glxiReplyIsDirect(uint8_t isDirect, ProxyClient *client);
// GLXGetFBConfigs: configCount rows of attribCount (attribute, value) pairs.
void glxiReplyFBConfigs(const uint32_t *pairs, uint32_t configCount, uint32_t attribCount,
                        ProxyClient *client);
// Count 1 and the value at offset 16.
void glxiReplyValue(uint32_t value, ProxyClient *client, uint8_t minor);
// The value at offset 8 (the GL single's return value), count 1, and again
// at offset 16.
void glxiReplyResult(uint32_t value, ProxyClient *client, uint8_t minor);
// n elements of elementSize bytes (1, 2, 4 or 8). One element lies inside
// the header (offset 16, its first 4 bytes also at offset 8); any other
// count follows the header. Another element size logs "UNE" and the reply
// goes out with the 1-byte layout.
void glxiReplyValues(const void *values, uint32_t n, uint32_t elementSize, ProxyClient *client,
                     uint8_t minor);
// The result at offset 8, count n, the elements always after the header.
void glxiReplyValuesWithResult(uint32_t result, const void *values, uint32_t n,
                               uint32_t elementSize, ProxyClient *client, uint8_t minor);
// Up to six words from offset 8, then dataSize bytes of data that a client
// of the other byte order gets as they are (images packed by its own modes).
void glxiReplyFields(const uint32_t *fields, uint32_t fieldCount, const void *data,
                     uint64_t dataSize, ProxyClient *client, uint8_t minor);
// The same with words of data, which a client of the other byte order gets
// in its own (GLXRenderMode's hits and feedback values).
void glxiReplyFieldsAndWords(const uint32_t *fields, uint32_t fieldCount, const void *data,
                             uint32_t words, ProxyClient *client, uint8_t minor);
// The count given at offset 12 and one 64-bit value at offset 16.
void glxiReplyInt64(uint32_t count, uint64_t value, ProxyClient *client, uint8_t minor);
// GetActiveUniform (175) and GetActiveAttrib (179): name length at 12, size
// at 16, type at 20, then nameLength bytes of name.
void glxiReplyActiveVariable(const char *name, uint32_t nameLength, uint32_t size, uint32_t type,
                             ProxyClient *client, uint8_t minor);
// Vendor-private replies (minor 17) to the current client: name length at
// 8, size at 12, type at 16, then the name; or the text length at 8, then
// the text.
void glxiReplyActiveUniform(const char *name, uint32_t nameLength, uint32_t size, uint32_t type);
void glxiReplyActiveAttrib(const char *name, uint32_t nameLength, uint32_t size, uint32_t type);
void glxiReplyShaderInfoLog(const char *text, uint32_t length);
void glxiReplyProgramInfoLog(const char *text, uint32_t length);
