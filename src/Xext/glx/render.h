// Xext/glx/render.h - GL render commands: the GlxCommandBuffer in which the
// proxy keeps runs of render commands (its own, a display list's, a client's
// GLXRenderLarge commands being joined), and the handlers of GLXRender and
// GLXRenderLarge.
//
// A chunk holds a GLXRender body (kind -1), one whole large command with its
// 8-byte header (kind 0), or a large command still waiting for its last kind
// pieces (kind > 0). Chunks are sized so that every request written from one
// fits an X request without BIG-REQUESTS: 262132 bytes of short commands,
// or a large command cut into pieces of glxiLargePieceMax bytes.
//
// A client's GLXRenderLarge pieces are joined per context tag in the
// client's own buffer and go to the display only when the last piece came,
// cut anew: the first piece the command's fixed head, then whole pieces. A
// piece must be the next of its command; a command the client leaves
// unfinished is dropped ("UNE") when it starts the next one. A client of the
// other byte order has its command converted once it is whole, so a value
// that straddles two pieces is converted like any other.
//
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Xext/extblock.h"

struct GlxCommandBuffer;
struct GlxContext;
struct Head;
struct ProxyClient;

// Room for length more bytes of content under key and kind: the end of the
// key's last chunk when its kind suits (a short-command run takes short
// commands; a large command waiting for pieces takes the next piece, and
// grows for a piece longer than it reserved), else a new chunk at the end.
// The chunk's kind becomes kind. NULL when memory runs out.
uint8_t *glxCommandReserve(GlxCommandBuffer *buffer, uint32_t key, int32_t kind, uint32_t length);
// The bytes to allocate for a new chunk of kind whose first content is
// length bytes: the chunk's fields and its room. A large command waiting for
// pieces reserves glxiLargePieceMax bytes per missing piece, but at most
// 16 pieces' worth at first: a client names the piece count, and the chunk
// grows when the pieces come.
size_t glxCommandChunkSize(const GlxCommandBuffer *buffer, int32_t kind, uint32_t length);
// The bytes held so far of the key's large command waiting for pieces; 0
// when there is none.
uint32_t glxCommandPendingLength(const GlxCommandBuffer *buffer, uint32_t key);

// One command with key 0: parameters of more than 63996 bytes make a large
// command in a chunk of its own, others a short command. Out of memory: the
// command is lost after "Out of memory (%s:%d)" on the problem channel.
void glxAppendCommand(GlxCommandBuffer *buffer, uint32_t opcode, const void *parameters,
                      uint32_t length);
// The same for parameters in two parts, a fixed head and a data block.
void glxAppendCommand2(GlxCommandBuffer *buffer, uint32_t opcode, const void *first,
                       uint32_t firstLength, const void *second, uint32_t secondLength);

// One chunk to the Head through the client's first DisplayLink, under the
// display's tag; a write without room is logged ("Out of memory (%s:%d)").
// The chunk's content is in the proxy's byte order before and after.
void glxSendCommandChunk(ProxyClient *client, Head *head, GlxContext *context, uint32_t displayTag,
                         uint8_t *content, uint32_t used, int32_t kind);
// Every chunk in order.
void glxSendCommandBuffer(GlxCommandBuffer *buffer, ProxyClient *client, Head *head,
                          GlxContext *context, uint32_t displayTag);
// Frees every chunk; the buffer is empty after.
void glxFreeCommandBuffer(GlxCommandBuffer *buffer);

// The client's large commands still being joined are freed with it.
void glxRenderReleaseClient(ProxyClient *client);

// The request steps of GLXRender (minor 1) and GLXRenderLarge (minor 2),
// after the shared count, length and swap of their rows.
void glxRender(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxRenderLarge(const ExtRequestRow *row, uint8_t *request, uint32_t length);
