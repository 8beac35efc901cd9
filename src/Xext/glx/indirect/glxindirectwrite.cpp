// Xext/glx/indirect/glxindirectwrite.cpp - the GLX requests and replies the proxy writes
// itself, and ids mapped toward a Head.
//
// Unused and padding bytes of what is written here are zero: the writers
// hand out zeroed requests only by chance, so every field is set.
#include "Xext/glx/indirect/glxindirect.h"

#include <cstring>

#include <X11/X.h>

#include "Proxy/model/resource.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/byteswap.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/tags.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

namespace {

constexpr uint8_t minorCreateContext = 3;
constexpr uint8_t minorDestroyContext = 4;
constexpr uint8_t minorMakeCurrent = 5;
constexpr uint8_t minorCreateGlxPixmap = 13;
constexpr uint8_t minorDestroyGlxPixmap = 15;
constexpr uint8_t minorVendorPrivate = 16;
constexpr uint8_t minorVendorPrivateWithReply = 17;
constexpr uint32_t vendorUseProgram = 90010;
constexpr uint32_t vendorBindBuffer = 90055;
constexpr uint32_t replyHeaderSize = 32;

// A request of 32-bit words from offset 4, converted for a writer of the
// other byte order.
int writeWords(RequestWriter *writer, uint8_t minor, const uint32_t *words, uint32_t count)
{
    uint32_t length = 4 + 4 * count;
    uint8_t *request = glxiReserve(writer, minor, length);
    if (!request)
        return 0;
    for (uint32_t i = 0; i < count; i++)
        wirePut32(request + 4 + 4 * i, words[i]);
    if (writer->swapped)
        swapByLayout("I", request + 4, request + length);
    return 1;
}

// ---- Replies ----

thread_local const GlxiAnswerHold *answerHold = nullptr;

void sendReply(uint8_t minor, uint8_t *reply, uint32_t length, const char *layout,
               ProxyClient *client)
{
    if (answerHold) {
        answerHold->reply(minor, reply, length, layout);
        return;
    }
    wirePut16(reply + 2, client->requestCount & 0xFFFF);
    seqSendClientReply(proxyState->extensions.glx.major, minor, reply, length, layout, client);
}

// A zeroed reply of 32 bytes plus dataSize rounded up to 4, in the scratch
// buffer when it fits; NULL after BadAlloc went to the client.
uint8_t *allocReply(uint64_t dataSize, ProxyClient *client, uint8_t minor, uint32_t *length)
{
    uint64_t size = replyHeaderSize + ((dataSize + 3) & ~uint64_t(3));
    uint8_t *reply = size <= UINT32_MAX ? (uint8_t *)memScratchAlloc(size) : NULL;
    if (!reply) {
        // A length past 32 bits is named by the largest bad value there is.
        uint32_t badValue = size <= UINT32_MAX ? (uint32_t)size : UINT32_MAX;
        if (answerHold) {
            answerHold->error(BadAlloc, badValue);
            return NULL;
        }
        uint8_t request[4] = {proxyState->extensions.glx.major, minor, 1, 0};
        core11SendXError(BadAlloc, badValue, request, sizeof request, client->requestCount, NULL,
                         client);
        return NULL;
    }
    memset(reply, 0, size);
    *length = (uint32_t)size;
    return reply;
}

// The 32-byte header with the fields at offset 8 on, then data.
void replyWithData(const uint32_t *fields, uint32_t fieldCount, const void *data, uint64_t dataSize,
                   const char *layout, ProxyClient *client, uint8_t minor)
{
    uint32_t length;
    uint8_t *reply = allocReply(dataSize, client, minor, &length);
    if (!reply)
        return;
    for (uint32_t i = 0; i < fieldCount; i++)
        wirePut32(reply + 8 + 4 * i, fields[i]);
    if (dataSize)
        memcpy(reply + replyHeaderSize, data, dataSize);
    sendReply(minor, reply, length, layout, client);
    memScratchFree(reply);
}

const char *layoutOfElementSize(uint32_t elementSize)
{
    switch (elementSize) {
    case 1: return "bbsiii";
    case 2: return "bbsiiiS";
    case 4: return "bbsI";
    case 8: return "bbsiiiL";
    }
    logProblem("UNE", __FILE__, __LINE__);
    return "bbsiii";
}

// Called with the display's error instead when the request failed: the slot
// then keeps what it had.
int storeMakeCurrentTag(DisplayLink *, uint8_t *reply, void *user)
{
    if (reply[0] != 1)
        return 0;
    *(uint32_t *)user = wireGet32(reply + 8);
    return 1;
}

} // namespace

// ---- Ids toward one Head ----

uint32_t glxiMapVisualId(uint32_t id, const Head *head)
{
    if (!id || !head)
        return id;
    const VisualRecord *visual = scrFindVisual(head->metaScreen, id);
    return visual && visual->glFbConfigId ? visual->glFbConfigId : id;
}

uint32_t glxiMapContextId(uint32_t id, const Head *head)
{
    if (!head || !head->dglInstance)
        return id;
    auto *context = static_cast<GlxContext *>(resLookup(id, resKindGlxContext));
    return context ? context->directHandle : id;
}

uint32_t glxiMapPbufferId(uint32_t id, const Head *head)
{
    if (!head || !head->dglInstance)
        return id;
    auto *pbuffer = static_cast<GlxPbuffer *>(resLookup(id, resKindGlxPbuffer));
    return pbuffer ? pbuffer->directHandle : id;
}

uint32_t glxiMapDrawableId(uint32_t id, const Head *head)
{
    if (head && head->dglInstance) {
        if (auto *pbuffer = static_cast<GlxPbuffer *>(resLookup(id, resKindGlxPbuffer)))
            return pbuffer->directHandle;
        if (auto *drawable = static_cast<GlxDrawable *>(resLookup(id, resKindGlxDrawable)))
            return drawable->directHandle;
    }
    return xproxyMapDrawable(id, head);
}

// ---- Requests the proxy writes ----

int glxiWriteCreateContext(RequestWriter *writer, uint32_t context, uint32_t visual,
                           uint32_t screen, uint32_t shareList)
{
    uint8_t *request = glxiReserve(writer, minorCreateContext, 24);
    if (!request)
        return 0;
    wirePut32(request + 4, context);
    wirePut32(request + 8, visual);
    wirePut32(request + 12, screen);
    wirePut32(request + 16, shareList);
    if (writer->swapped)
        swapByLayout("iiii", request + 4, request + 24);
    return 1;
}

int glxiWriteDestroyContext(RequestWriter *writer, uint32_t context)
{
    return glxiWriteRequest4(writer, minorDestroyContext, context);
}

int glxiWriteMakeCurrent(RequestWriter *writer, uint32_t drawable, uint32_t context,
                         uint32_t oldTag)
{
    return glxiWriteRequest12(writer, minorMakeCurrent, drawable, context, oldTag);
}

int glxiWriteCreateGLXPixmap(RequestWriter *writer, uint32_t glxPixmap, uint32_t screen,
                             uint32_t visual, uint32_t pixmap)
{
    if (glxiWriteRequest16(writer, minorCreateGlxPixmap, screen, visual, pixmap, glxPixmap))
        return 1;
    logOutOfMemory(__FILE__, __LINE__);
    return 0;
}

int glxiWriteDestroyGLXPixmap(RequestWriter *writer, uint32_t glxPixmap)
{
    return glxiWriteRequest4(writer, minorDestroyGlxPixmap, glxPixmap);
}

int glxiWriteRequest4(RequestWriter *writer, uint8_t minor, uint32_t word)
{
    return writeWords(writer, minor, &word, 1);
}

int glxiWriteRequest8(RequestWriter *writer, uint8_t minor, uint32_t word0, uint32_t word1)
{
    const uint32_t words[] = {word0, word1};
    return writeWords(writer, minor, words, 2);
}

int glxiWriteRequest12(RequestWriter *writer, uint8_t minor, uint32_t word0, uint32_t word1,
                       uint32_t word2)
{
    const uint32_t words[] = {word0, word1, word2};
    return writeWords(writer, minor, words, 3);
}

int glxiWriteRequest16(RequestWriter *writer, uint8_t minor, uint32_t word0, uint32_t word1,
                       uint32_t word2, uint32_t word3)
{
    const uint32_t words[] = {word0, word1, word2, word3};
    return writeWords(writer, minor, words, 4);
}

int glxiWriteTextureRequest(RequestWriter *writer, uint8_t minor, uint32_t code, uint32_t tag,
                            uint32_t n, const uint8_t *names)
{
    uint32_t head = code ? 8 : 4;
    uint64_t length = head + 8 + (names ? 4 * uint64_t(n) : 0);
    if (length > UINT32_MAX)
        return 0;
    uint8_t *request = glxiReserve(writer, minor, uint32_t(length));
    if (!request)
        return 0;
    if (code)
        wirePut32(request + 4, code);
    wirePut32(request + head, tag);
    wirePut32(request + head + 4, n);
    if (names)
        memcpy(request + head + 8, names, 4 * size_t(n));
    if (writer->swapped)
        swapByLayout("I", request + 4, request + uint32_t(length));
    return 1;
}

int glxiWriteUseProgram(RequestWriter *writer, uint32_t tag, uint32_t program)
{
    return glxiWriteRequest12(writer, minorVendorPrivate, vendorUseProgram, tag, program);
}

int glxiWriteBindBuffer(RequestWriter *writer, uint32_t tag, uint32_t target, uint32_t buffer)
{
    return glxiWriteRequest16(writer, minorVendorPrivate, vendorBindBuffer, tag, target, buffer);
}

int glxiMakeCurrentOnHead(DisplayLink *link, const Head *, uint32_t drawable, uint32_t context,
                          uint32_t tag, uint32_t *slot)
{
    if (!glxiWriteMakeCurrent(&link->writer, drawable, context, tag))
        return 0;
    xproxyQueueReplyCallback(link, storeMakeCurrentTag, slot);
    return 1;
}

// ---- Context tags ----

GlxShareGroup *glxiTagShareGroup(uint32_t tag)
{
    GlxContext *context = glxTagContext(tag);
    return context ? context->shareGroup : NULL;
}

// ---- Replies the proxy builds ----

void glxiHoldAnswersOnThisThread(const GlxiAnswerHold *hold)
{
    answerHold = hold;
}

void glxiSendError(uint8_t code, uint32_t badValue, const uint8_t *request, uint32_t length)
{
    if (answerHold)
        answerHold->error(code, badValue);
    else
        xprotoSendError(code, badValue, request, length, NULL);
}

void glxiReplyString(const char *string, ProxyClient *client, uint8_t minor)
{
    uint32_t count = string ? (uint32_t)strlen(string) + 1 : 0;
    const uint32_t fields[] = {0, count};
    replyWithData(fields, 2, string, count, "bbsiii", client, minor);
}

void glxiReplyText(const char *text, uint32_t n, ProxyClient *client, uint8_t minor)
{
    uint32_t length;
    uint8_t *reply = allocReply(n ? uint64_t(n) + 1 : 0, client, minor, &length);
    if (!reply)
        return;
    wirePut32(reply + 12, n);
    if (n)
        memcpy(reply + replyHeaderSize, text, n);
    sendReply(minor, reply, length, "bbsiii", client);
    memScratchFree(reply);
}

void glxiReplyMakeCurrent(uint32_t tag, ProxyClient *client)
{
    uint8_t reply[32] = {};
    wirePut32(reply + 8, tag);
    sendReply(minorMakeCurrent, reply, sizeof reply, "bbsii", client);
}

void glxiReplyIsDirect(uint8_t isDirect, ProxyClient *client)
{
    uint8_t reply[32] = {};
    reply[8] = isDirect;
    sendReply(6, reply, sizeof reply, "bbsi", client);
}

void glxiReplyFBConfigs(const uint32_t *pairs, uint32_t configCount, uint32_t attribCount,
                        ProxyClient *client)
{
    const uint32_t fields[] = {configCount, attribCount};
    replyWithData(fields, 2, pairs, uint64_t(configCount) * attribCount * 8, "bbsI", client, 21);
}

void glxiReplyValue(uint32_t value, ProxyClient *client, uint8_t minor)
{
    uint8_t reply[32] = {};
    wirePut32(reply + 12, 1);
    wirePut32(reply + 16, value);
    sendReply(minor, reply, sizeof reply, "bbsI", client);
}

void glxiReplyResult(uint32_t value, ProxyClient *client, uint8_t minor)
{
    uint8_t reply[32] = {};
    wirePut32(reply + 8, value);
    wirePut32(reply + 12, 1);
    wirePut32(reply + 16, value);
    sendReply(minor, reply, sizeof reply, "bbsI", client);
}

void glxiReplyValues(const void *values, uint32_t n, uint32_t elementSize, ProxyClient *client,
                     uint8_t minor)
{
    const char *layout = layoutOfElementSize(elementSize);
    if (n == 1 && elementSize <= 8) {
        uint8_t reply[32] = {};
        wirePut32(reply + 12, 1);
        memcpy(reply + 8, values, elementSize < 4 ? elementSize : 4);
        memcpy(reply + 16, values, elementSize);
        sendReply(minor, reply, sizeof reply, layout, client);
        return;
    }
    const uint32_t fields[] = {0, n};
    replyWithData(fields, 2, values, uint64_t(n) * elementSize, layout, client, minor);
}

void glxiReplyValuesWithResult(uint32_t result, const void *values, uint32_t n,
                               uint32_t elementSize, ProxyClient *client, uint8_t minor)
{
    const uint32_t fields[] = {result, n};
    replyWithData(fields, 2, values, uint64_t(n) * elementSize, layoutOfElementSize(elementSize),
                  client, minor);
}

void glxiReplyFields(const uint32_t *fields, uint32_t fieldCount, const void *data,
                     uint64_t dataSize, ProxyClient *client, uint8_t minor)
{
    replyWithData(fields, fieldCount, data, dataSize, "bbsiiiiiii", client, minor);
}

void glxiReplyFieldsAndWords(const uint32_t *fields, uint32_t fieldCount, const void *data,
                             uint32_t words, ProxyClient *client, uint8_t minor)
{
    // Every word after the first swaps alike: length, fields, padding, data.
    replyWithData(fields, fieldCount, data, 4 * uint64_t(words), "bbsI", client, minor);
}

void glxiReplyInt64(uint32_t count, uint64_t value, ProxyClient *client, uint8_t minor)
{
    uint8_t reply[32] = {};
    wirePut32(reply + 12, count);
    wirePut32(reply + 16, (uint32_t)value);
    wirePut32(reply + 20, (uint32_t)(value >> 32));
    sendReply(minor, reply, sizeof reply, "bbsiiiL", client);
}

void glxiReplyActiveVariable(const char *name, uint32_t nameLength, uint32_t size, uint32_t type,
                             ProxyClient *client, uint8_t minor)
{
    const uint32_t fields[] = {0, nameLength, size, type};
    replyWithData(fields, 4, name, nameLength, "bbsiiiiiii", client, minor);
}

void glxiReplyActiveUniform(const char *name, uint32_t nameLength, uint32_t size, uint32_t type)
{
    const uint32_t fields[] = {nameLength, size, type};
    replyWithData(fields, 3, name, nameLength, "bbsiiii", currentClient,
                  minorVendorPrivateWithReply);
}

void glxiReplyActiveAttrib(const char *name, uint32_t nameLength, uint32_t size, uint32_t type)
{
    glxiReplyActiveUniform(name, nameLength, size, type);
}

void glxiReplyShaderInfoLog(const char *text, uint32_t length)
{
    replyWithData(&length, 1, text, length, "bbsiiii", currentClient, minorVendorPrivateWithReply);
}

void glxiReplyProgramInfoLog(const char *text, uint32_t length)
{
    glxiReplyShaderInfoLog(text, length);
}
