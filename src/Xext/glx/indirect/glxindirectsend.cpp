// Xext/glx/indirect/glxindirectsend.cpp - render command chunks cut into GLXRender and
// GLXRenderLarge requests.
//
// A large command comes from a client, so nothing in it is trusted: its head
// size and its length field are checked against the chunk before a byte is
// copied, and it is converted for the writer and back over exactly the same
// walk. This file needs nothing of the proxy core but the GLX major opcode,
// so that the render-send fuzzer links it alone.
#include "Xext/glx/indirect/glxindirect.h"

#include <cstring>

#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Xext/byteswap.h"
#include "Xext/glx/glx.h"
#include "runtime/logging.h"
#include "xhelpers/glxsupport.h"

namespace {

constexpr uint8_t minorRender = 1;
constexpr uint8_t minorRenderLarge = 2;

} // namespace

uint8_t *glxiReserve(RequestWriter *writer, uint8_t minor, uint32_t length)
{
    uint8_t *request =
        writer->reserve(writer->user, proxyState->extensions.glx.major, minor, length);
    if (request)
        memset(request + 4, 0, length - 4);
    return request;
}

int glxiSendCommands(RequestWriter *writer, uint32_t tag, uint8_t *commands, uint32_t length,
                     int32_t kind)
{
    if (kind == -1) {
        // A run no request can hold (its padded length past 32 bits) finds no room.
        if (length > UINT32_MAX - 11)
            return 0;
        uint8_t *request = glxiReserve(writer, minorRender, 8 + wirePad4(length));
        if (!request)
            return 0;
        wirePut32(request + 4, tag);
        if (writer->swapped)
            swapByLayout("i", request + 4, request + 8);
        memcpy(request + 8, commands, length);
        return 1;
    }
    // The chunk holds one command, whole or still being joined, so its length
    // field is at least the chunk's: a shorter one would make the conversion
    // walk on into bytes it cannot restore the same way.
    uint32_t claimed = length >= 8 ? wireGet32(commands) : 0;
    uint64_t head = length >= 8 ? glxsupLargeCommandHeadSize(commands, length) : UINT64_MAX;
    if (head > length || claimed < length) {
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLX: large render command of %u bytes (head %llu, length field %u) "
                          "dropped",
                          length, (unsigned long long)head, claimed));
        return 1;
    }
    // The head travels alone, but no request carries more than one piece's
    // worth: the display joins the pieces before it decodes the command.
    uint32_t first = head < glxiLargePieceMax ? (uint32_t)head : glxiLargePieceMax;
    uint32_t total = 1 + (length - first + glxiLargePieceMax - 1) / glxiLargePieceMax;
    if (writer->swapped && glxiSwapLargeRenderCommands(commands, length, 0)) {
        // Its counts pass its end, so only its header was converted: no
        // conversion could take the body back the same way.
        swapByLayout("ii", commands, commands + 8);
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLX: large render command of %u bytes counting past its end dropped",
                          length));
        return 1;
    }
    int written = 1;
    uint32_t offset = 0;
    for (uint32_t number = 1; number <= total; number++) {
        uint32_t piece = number == 1 ? first
                                     : (length - offset < glxiLargePieceMax ? length - offset
                                                                            : glxiLargePieceMax);
        uint8_t *request = glxiReserve(writer, minorRenderLarge, 16 + wirePad4(piece));
        if (!request) {
            written = 0;
            break;
        }
        wirePut32(request + 4, tag);
        wirePut16(request + 8, number);
        wirePut16(request + 10, total);
        wirePut32(request + 12, piece);
        if (writer->swapped)
            swapByLayout("issi", request + 4, request + 16);
        memcpy(request + 16, commands + offset, piece);
        offset += piece;
    }
    if (writer->swapped)
        glxiSwapLargeRenderCommands(commands, length, 1);
    return written;
}

void glxiSendCommandBuffer(GlxCommandBuffer *buffer, RequestWriter *writer, uint32_t tag)
{
    for (GlxCommandChunk *chunk = buffer->first; chunk; chunk = chunk->next)
        glxiSendCommands(writer, tag, chunk->content, chunk->used, chunk->kind);
}
