// Xext/glx/render.cpp - GL render command buffers and the GLXRender and
// GLXRenderLarge handlers.
//
// GLXRender goes on to the display as it came, with the display's tag in
// the copy. GLXRenderLarge is never forwarded as it came: its pieces are
// joined in the client's buffer and the whole command is cut anew, because
// the display needs the command's fixed head alone in the first piece, and
// a client's pieces need not be cut that way. Nothing in a client's piece is
// trusted: its data length is checked against the request, its number
// against the pieces already joined, and the joined bytes against the
// length the command's header claims, so a chunk grows only for bytes the
// command will have.
#include "Xext/glx/render.h"

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/lists.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

#include <X11/Xmd.h>
#include <GL/glxproto.h>

namespace {

constexpr uint32_t shortRunRoom = 262132; // a GLXRender body at most
constexpr uint32_t largestShortParameters = 63996;
constexpr uint32_t firstPiecesReserved = 16; // pieces' worth a new large command reserves

uint8_t *contentOf(GlxCommandChunk *chunk)
{
    return reinterpret_cast<uint8_t *>(chunk + 1);
}

GlxCommandChunk *lastChunk(const GlxCommandBuffer *buffer)
{
    return buffer->first ? buffer->first->prev : NULL;
}

// The key's last chunk, NULL when it has none.
GlxCommandChunk *lastOfKey(const GlxCommandBuffer *buffer, uint32_t key)
{
    GlxCommandChunk *last = lastChunk(buffer);
    for (GlxCommandChunk *chunk = last; chunk; chunk = chunk == buffer->first ? NULL : chunk->prev)
        if (chunk->key == key)
            return chunk;
    return NULL;
}

// The key's large command still waiting for pieces.
GlxCommandChunk *waitingOfKey(const GlxCommandBuffer *buffer, uint32_t key)
{
    for (GlxCommandChunk *chunk = buffer->first; chunk; chunk = chunk->next)
        if (chunk->key == key && chunk->kind > 0)
            return chunk;
    return NULL;
}

void append(GlxCommandBuffer *buffer, GlxCommandChunk *chunk)
{
    chunk->next = NULL;
    if (!buffer->first) {
        chunk->prev = chunk;
        buffer->first = chunk;
        return;
    }
    GlxCommandChunk *last = buffer->first->prev;
    chunk->prev = last;
    last->next = chunk;
    buffer->first->prev = chunk;
}

void unlink(GlxCommandBuffer *buffer, GlxCommandChunk *chunk)
{
    GlxCommandChunk *last = buffer->first->prev;
    if (chunk == buffer->first) {
        buffer->first = chunk->next;
        if (buffer->first)
            buffer->first->prev = last;
        return;
    }
    chunk->prev->next = chunk->next;
    if (chunk->next)
        chunk->next->prev = chunk->prev;
    else
        buffer->first->prev = chunk->prev;
}

// The chunk moved to a block with room for `room` bytes of content; the
// links that named it name the new block. NULL (the chunk unchanged) when
// memory runs out.
GlxCommandChunk *grow(GlxCommandBuffer *buffer, GlxCommandChunk *chunk, uint32_t room)
{
    bool first = chunk == buffer->first;
    bool last = chunk == buffer->first->prev;
    auto *moved = static_cast<GlxCommandChunk *>(realloc(chunk, sizeof *chunk + room));
    if (!moved)
        return NULL;
    moved->content = contentOf(moved);
    moved->room = room;
    if (first)
        buffer->first = moved;
    else
        // realloc kept the chunk's links; only the first chunk has no prev.
        // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
        moved->prev->next = moved;
    if (last)
        buffer->first->prev = moved;
    else
        moved->next->prev = moved;
    return moved;
}

void writeHeader(uint8_t *at, uint32_t opcode, uint32_t commandLength, bool large)
{
    if (large) {
        wirePut32(at, commandLength);
        wirePut32(at + 4, opcode);
        return;
    }
    wirePut16(at, (uint16_t)commandLength);
    wirePut16(at + 2, (uint16_t)opcode);
}

} // namespace

// ---- Command buffers ----

size_t glxCommandChunkSize(const GlxCommandBuffer *buffer, int32_t kind, uint32_t length)
{
    uint64_t room = length;
    if (kind == -1) {
        if (!buffer->exactSize && room < shortRunRoom)
            room = shortRunRoom;
    } else if (kind == 0) {
        if (!buffer->exactSize && room <= glxiLargePieceMax)
            room = glxiLargePieceMax;
    } else {
        uint32_t pieces =
            (uint32_t)kind < firstPiecesReserved ? (uint32_t)kind : firstPiecesReserved;
        room += uint64_t(pieces) * glxiLargePieceMax;
    }
    return sizeof(GlxCommandChunk) + (size_t)room;
}

uint8_t *glxCommandReserve(GlxCommandBuffer *buffer, uint32_t key, int32_t kind, uint32_t length)
{
    GlxCommandChunk *chunk = lastOfKey(buffer, key);
    bool suits = chunk && (kind == -1 ? chunk->kind == -1 : chunk->kind > 0);
    if (suits && chunk->room - chunk->used < length) {
        // A short-command run is full and a new one starts; a large command
        // waiting for pieces must stay in one block.
        if (chunk->kind == -1) {
            suits = false;
        } else {
            uint64_t needed = uint64_t(chunk->used) + length;
            uint64_t doubled = 2 * uint64_t(chunk->room);
            uint64_t room = doubled > needed ? doubled : needed;
            if (needed > UINT32_MAX - sizeof *chunk)
                return NULL;
            if (room > UINT32_MAX - sizeof *chunk)
                room = needed;
            chunk = grow(buffer, chunk, (uint32_t)room);
            if (!chunk && room > needed)
                chunk = grow(buffer, lastOfKey(buffer, key), (uint32_t)needed);
            if (!chunk)
                return NULL;
        }
    }
    if (suits) {
        uint8_t *at = chunk->content + chunk->used;
        chunk->used += length;
        chunk->kind = kind;
        return at;
    }
    size_t size = glxCommandChunkSize(buffer, kind, length);
    auto *fresh = static_cast<GlxCommandChunk *>(malloc(size));
    if (!fresh)
        return NULL;
    fresh->key = key;
    fresh->kind = kind;
    fresh->used = length;
    fresh->room = (uint32_t)(size - sizeof *fresh);
    fresh->content = contentOf(fresh);
    append(buffer, fresh);
    return fresh->content;
}

uint32_t glxCommandPendingLength(const GlxCommandBuffer *buffer, uint32_t key)
{
    const GlxCommandChunk *chunk = waitingOfKey(buffer, key);
    return chunk ? chunk->used : 0;
}

void glxAppendCommand(GlxCommandBuffer *buffer, uint32_t opcode, const void *parameters,
                      uint32_t length)
{
    glxAppendCommand2(buffer, opcode, parameters, length, NULL, 0);
}

void glxAppendCommand2(GlxCommandBuffer *buffer, uint32_t opcode, const void *first,
                       uint32_t firstLength, const void *second, uint32_t secondLength)
{
    uint64_t parameters = uint64_t(firstLength) + secondLength;
    bool large = parameters > largestShortParameters;
    uint32_t header = large ? 8 : 4;
    uint8_t *at =
        parameters + header <= UINT32_MAX
            ? glxCommandReserve(buffer, 0, large ? 0 : -1, (uint32_t)(parameters + header))
            : NULL;
    if (!at) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    writeHeader(at, opcode, (uint32_t)(parameters + header), large);
    if (firstLength)
        memcpy(at + header, first, firstLength);
    if (secondLength)
        memcpy(at + header + firstLength, second, secondLength);
}

void glxSendCommandChunk(ProxyClient *client, Head *, GlxContext *, uint32_t displayTag,
                         uint8_t *content, uint32_t used, int32_t kind)
{
    if (!client || !client->linkCount)
        return;
    if (!glxiSendCommands(&client->links[0]->writer, displayTag, content, used, kind))
        logOutOfMemory(__FILE__, __LINE__);
}

void glxSendCommandBuffer(GlxCommandBuffer *buffer, ProxyClient *client, Head *head,
                          GlxContext *context, uint32_t displayTag)
{
    for (GlxCommandChunk *chunk = buffer->first; chunk; chunk = chunk->next)
        glxSendCommandChunk(client, head, context, displayTag, chunk->content, chunk->used,
                            chunk->kind);
}

void glxFreeCommandBuffer(GlxCommandBuffer *buffer)
{
    while (GlxCommandChunk *chunk = buffer->first) {
        buffer->first = chunk->next;
        free(chunk);
    }
}

void glxRenderReleaseClient(ProxyClient *client)
{
    glxFreeCommandBuffer(&client->glxLargeCommands);
}

// ---- Requests ----

namespace {

// At the first piece of a command: whatever the client left unfinished is
// dropped, and a finished command still held (none should be) goes out to
// its tag's Head.
void flushJoined(ProxyClient *client)
{
    GlxCommandBuffer *buffer = &client->glxLargeCommands;
    for (GlxCommandChunk *chunk = buffer->first; chunk; chunk = chunk->next) {
        GlxTag *tag = chunk->kind > 0 ? NULL : glxTagOfClient(client, chunk->key);
        if (!tag || !tag->metaScreen) {
            logProblem("UNE", __FILE__, __LINE__);
            continue;
        }
        glxSendCommandChunk(client, tag->metaScreen->heads, tag->context,
                            glxTagServerTag(chunk->key), chunk->content, chunk->used, chunk->kind);
    }
    glxFreeCommandBuffer(buffer);
}

void dropWaiting(GlxCommandBuffer *buffer, uint32_t key)
{
    if (GlxCommandChunk *chunk = waitingOfKey(buffer, key)) {
        unlink(buffer, chunk);
        free(chunk);
    }
}

// The bytes a command may have in all: what its header claims, padded;
// unbounded until the header has come. The chunk of a client of the other
// byte order holds the client's bytes until the command is whole.
uint64_t claimedLength(const GlxCommandChunk *chunk, bool swapped)
{
    if (chunk->used < 4)
        return UINT64_MAX;
    return xcorePad4(wireGet32(chunk->content, swapped));
}

} // namespace

void glxRender(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    uint32_t tag = xcoreCard32(request + 4);
    MetaScreen *screen = glxCheckTag(tag, request, length);
    if (!screen)
        return;
    glxTapDrawing(request, length, screen);
    GlxContext *context = glxTagContext(tag);
    if (context)
        glxCaptureListCommand(context, -1, request + 8, length - 8);
    if (Head *direct = dGLDirectHead(screen)) {
        dGLRender(direct->dglInstance, glxTagServerTag(tag), request + 8, request + length);
        return;
    }
    if (context)
        glxShadowForwardedCommands(context, request + 8, length - 8, false);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, glxTagServerTag(tag));
}

void glxRenderLarge(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    ProxyClient *client = currentClient;
    uint32_t tag = xcoreCard32(request + 4);
    uint32_t number = xcoreCard16(request + 8);
    uint32_t total = xcoreCard16(request + 10);
    uint32_t dataLength = xcoreCard32(request + 12);
    if (number == 0 || number > total) {
        xprotoSendExtensionError(GLXBadLargeRequest, 0, request, length, NULL);
        return;
    }
    if (dataLength > length - 16) {
        xcoreRefuseLength(request, length);
        return;
    }
    MetaScreen *screen = glxCheckTag(tag, request, length);
    if (!screen)
        return;
    GlxCommandBuffer *buffer = &client->glxLargeCommands;
    GlxCommandChunk *waiting = number == 1 ? NULL : waitingOfKey(buffer, tag);
    // A piece belongs after the last one joined: the first starts a command,
    // every other continues the tag's command where it stands.
    if (number > 1 && (!waiting || (uint32_t)waiting->kind != total - number + 1)) {
        dropWaiting(buffer, tag);
        xprotoSendExtensionError(GLXBadLargeRequest, 0, request, length, NULL);
        return;
    }
    // The last piece completes the command to a multiple of 4 bytes with the
    // request's padding.
    uint32_t held = waiting ? waiting->used : 0;
    uint32_t store = dataLength;
    if (number == total)
        store += (uint32_t)(xcorePad4(uint64_t(held) + dataLength) - held - dataLength);
    if (waiting && uint64_t(held) + store > claimedLength(waiting, client->parser.swapped)) {
        dropWaiting(buffer, tag);
        xcoreRefuseLength(request, length);
        return;
    }
    if (number == 1)
        flushJoined(client);
    uint8_t *data = request + 16;
    uint8_t *at = glxCommandReserve(buffer, tag, (int32_t)(total - number), store);
    if (!at) {
        dropWaiting(buffer, tag);
        xprotoSendError(11, 0, request, length, NULL);
        return;
    }
    uint32_t padding = length - 16 - dataLength;
    memcpy(at, data, store - dataLength <= padding ? store : dataLength);
    if (store - dataLength > padding)
        memset(at + dataLength, 0, store - dataLength);
    GlxCommandChunk *joined = lastOfKey(buffer, tag);
    if (client->parser.swapped) {
        // The chunk keeps the client's bytes until the command is whole; the
        // recorder sees this piece converted with all that came before it.
        if (xcoreRecords(recordDrawing)) {
            auto *copy = static_cast<uint8_t *>(malloc(joined->used ? joined->used : 1));
            if (!copy) {
                dropWaiting(buffer, tag);
                xprotoSendError(11, 0, request, length, NULL);
                return;
            }
            memcpy(copy, joined->content, joined->used);
            glxiSwapLargeRenderCommands(copy, joined->used, 1);
            memcpy(data, copy + held, dataLength);
            free(copy);
        }
        if (number == total)
            glxiSwapLargeRenderCommands(joined->content, joined->used, 1);
    }
    glxTapDrawing(request, length, screen);
    if (number < total)
        return;
    GlxTag *owner = glxTagOfClient(client, tag);
    // A list captures the command once it is whole and in the proxy's order.
    if (owner && owner->context)
        glxCaptureListCommand(owner->context, 0, joined->content, joined->used);
    if (Head *direct = dGLDirectHead(screen)) {
        dGLRenderLarge(direct->dglInstance, glxTagServerTag(tag), joined->content, joined->used);
    } else {
        if (owner && owner->context)
            glxShadowForwardedCommands(owner->context, joined->content, joined->used, true);
        glxSendCommandChunk(client, screen->heads, owner ? owner->context : NULL,
                            glxTagServerTag(tag), joined->content, joined->used, joined->kind);
    }
    for (GlxCommandChunk *chunk = buffer->first; chunk;) {
        GlxCommandChunk *next = chunk->next;
        if (chunk->kind <= 0) {
            unlink(buffer, chunk);
            free(chunk);
        }
        chunk = next;
    }
}
