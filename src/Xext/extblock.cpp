// Xext/extblock.cpp - the generic handlers of the extension blocks and the
// init step that stores a block's rows.
#include "Xext/extblock.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/misc.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xproto.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "xhelpers/misc.h"

#include <X11/X.h>

namespace {

uint32_t requestIndex(uint32_t major, uint32_t minor)
{
    return (major - 128) * 256 + minor;
}

// NULL for a core major or a slot without a row.
const ExtRequestRow *requestRow(uint32_t major, uint32_t minor)
{
    if (major < 128)
        return NULL;
    return proxyState->extensionRows.requests[requestIndex(major, minor)];
}

// A GenericEvent reaches its handler by another key than its first byte and
// is no block's event.
const ExtEventRow *eventRow(const uint8_t *event)
{
    if (event[0] == 35)
        return NULL;
    return proxyState->extensionRows.events[event[0] & 0x7F];
}

void mapSequence(uint8_t *packet)
{
    xproxyMapSequence(currentLink, wireGet16(packet + 2));
    wirePut16(packet + 2, currentClient->currentSequence);
}

// A row's number counted from the extension's first code; the slot counts
// the row. Codes are the rows' own, so two rows of one code leave a code
// inside the count without a row, which a walk of the table finds.
uint32_t rowCode(int16_t code, uint8_t *count)
{
    uint32_t number = code == extNextCode ? *count : (uint32_t)code;
    (*count)++;
    return number;
}

void logError(const ExtErrorRow *row, const uint8_t *error)
{
    uint32_t value = wireGet32(error + 4);
    switch (row->style) {
    case extValueNumber:
        xprotoLogXError(error, "%s %s", row->logText, xmiscNumberText(value));
        return;
    case extValueDecimal: xprotoLogXError(error, "%s %u", row->logText, value); return;
    case extValueHex: xprotoLogXError(error, "%s 0x%x", row->logText, value); return;
    }
}

} // namespace

// ---- Init ----

void extBlockStoreRequests(const ExtensionRecord *slot, const ExtRequestRow *rows, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        const ExtRequestRow *row = &rows[i];
        uint32_t opcode = slot->major + 256 * row->minor;
        proxyState->requestHandlers[opcode] = extBlockRequest;
        proxyState->replyHandlers[opcode] = row->replyLayout ? extBlockReply : xcoreUnexpectedReply;
        uint32_t index = requestIndex(slot->major, row->minor);
        proxyState->extensionRequestNames[index] = row->name;
        proxyState->extensionRows.requests[index] = row;
    }
}

void extBlockStoreEvents(ExtensionRecord *slot, const ExtEventRow *rows, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        uint32_t number = rowCode(rows[i].code, &slot->eventCount);
        uint32_t code = (slot->firstEvent + number) & 0xFF;
        proxyState->eventHandlers[code] = rows[i].handler ? rows[i].handler : extBlockEvent;
        proxyState->eventLayouts[code] = rows[i].layout;
        proxyState->extensionRows.events[code] = &rows[i];
    }
}

void extBlockStoreErrors(ExtensionRecord *slot, const ExtErrorRow *rows, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        uint32_t number = rowCode(rows[i].code, &slot->errorCount);
        uint32_t code = (slot->firstError + number) & 0xFF;
        proxyState->errorHandlers[code] = extBlockError;
        proxyState->errorNames[code] = rows[i].name;
        proxyState->extensionRows.errors[code] = &rows[i];
    }
}

const char *extBlockInstall(ExtensionRecord *slot, const ExtensionBlock *block)
{
    if (const char *message = extRegister(slot, block->name, block->eventCount, block->errorCount))
        return message;
    slot->closeHook = block->closeHook;
    extBlockStoreRequests(slot, block->requests, block->requestCount);
    extBlockStoreEvents(slot, block->events, block->eventCount);
    extBlockStoreErrors(slot, block->errors, block->errorCount);
    if (block->record)
        proxyState->extensions.*block->record = slot;
    return NULL;
}

// ---- Dispatch table entries ----

void (*extBeforeRequest)(const uint8_t *request) = NULL;

int extBlockRequest(uint8_t *request, uint32_t length)
{
    const ExtRequestRow *row = requestRow(request[0], request[1]);
    if (!row) { // a slot was given this handler without its row
        logProblem("UNE", __FILE__, __LINE__);
        return xcoreUnsupportedRequest(request, length);
    }
    if (!xcoreBeginRow(request, length, row->length, row->layout))
        return 0;
    if (extBeforeRequest)
        extBeforeRequest(request);
    if (row->handler) {
        row->handler(row, request, length);
        return 0;
    }
    extBlockTap(row, request, length);
    xcoreForward(request, length);
    return 0;
}

int extBlockReply(uint8_t *reply, uint32_t length)
{
    uint32_t opcode = currentLink->currentOpcode;
    const ExtRequestRow *row = requestRow(opcode & 0xFF, opcode >> 8);
    if (!row || !row->replyLayout) {
        logProblem("UNE", __FILE__, __LINE__);
        return xcoreUnexpectedReply(reply, length);
    }
    xcoreReplySequence(reply);
    if (row->replyFix)
        row->replyFix(reply, length);
    seqSendReply(reply, length, row->replyLayout);
    return 0;
}

int extBlockEvent(uint8_t *event)
{
    const ExtEventRow *row = eventRow(event);
    if (!row)
        return xcoreUnsupportedEvent(event);
    mapSequence(event);
    // An event from SendEvent carries whatever time its sender chose.
    if (row->timeOffset && !(event[0] & 0x80))
        mainNoteServerTime(wireGet32(event + row->timeOffset), currentLink);
    if (xcoreRecords(recordEvents))
        trellRecordEvent(event);
    seqSendEvent(event, row->layout, 0);
    return 0;
}

int extBlockError(uint8_t *error)
{
    const ExtErrorRow *row = proxyState->extensionRows.errors[error[1]];
    if (!row)
        return xcoreUnsupportedError(error);
    mapSequence(error);
    error[10] = xproxyErrorMajor(error[10]);
    logError(row, error);
    seqSendError(error, "bbsis");
    return 0;
}

// ---- Steps ----

void extBlockTap(const ExtRequestRow *row, const uint8_t *request, uint32_t length)
{
    switch (row->tap) {
    case extTapQuery:
        if (xcoreRecords(recordQueries))
            trellRecordQueryRequest(request, length);
        return;
    case extTapState:
        if (xcoreRecords(recordState))
            trellRecordRequest(request, length);
        return;
    case extTapDrawable:
        if (xcoreRecords(recordDrawing))
            trellRecordDrawableRequest(request, length);
        return;
    case extTapGraphics:
        if (xcoreRecords(recordDrawing))
            trellRecordGraphicsRequest(request, length);
        return;
    case extTapInputControl:
        if (xcoreRecords(recordInputControl))
            trellRecordInputControlRequest(request, length);
        return;
    }
}

bool extBlockFreshId(uint32_t id, const uint8_t *request, uint32_t length)
{
    if (!resBadIdChoice(id))
        return true;
    xprotoSendError(BadIDChoice, id, request, length, NULL);
    return false;
}

// ---- Reply fixes ----

void extBlockReplyVersion(uint8_t *reply, uint32_t)
{
    const ExtensionRecord *record =
        &proxyState->extensionRecords[currentLink->currentOpcode & 0xFF];
    wirePut16(reply + 8, record->version / 64);
    wirePut16(reply + 10, record->version % 64);
}
