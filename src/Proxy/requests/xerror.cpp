// Proxy/requests/xerror.cpp - the core errors of the real display.
#include "Proxy/requests/xerror.h"
#include "Proxy/road/wire.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/xproto.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"

#include <X11/X.h>

#include <cstdio>
#include <cstring>

// How a code shows its bad value in the detail text.
enum ValueStyle { valueNone, valueNumber, valueHex, valueDecimal };

struct CoreError {
    uint8_t code;
    const char *name;
    ValueStyle style;
};

static const CoreError coreErrors[] = {
    {.code = BadRequest, .name = "BadRequest", .style = valueNone},
    {.code = BadValue, .name = "BadValue", .style = valueNumber},
    {.code = BadWindow, .name = "BadWindow", .style = valueHex},
    {.code = BadPixmap, .name = "BadPixmap", .style = valueHex},
    {.code = BadAtom, .name = "BadAtom", .style = valueDecimal},
    {.code = BadCursor, .name = "BadCursor", .style = valueHex},
    {.code = BadFont, .name = "BadFont", .style = valueHex},
    {.code = BadMatch, .name = "BadMatch", .style = valueNumber},
    {.code = BadDrawable, .name = "BadDrawable", .style = valueHex},
    {.code = BadAccess, .name = "BadAccess", .style = valueNumber},
    {.code = BadAlloc, .name = "BadAlloc", .style = valueNone},
    // A colormap id and a pixel share the bad value, so it is shown as a
    // number, not as an id.
    {.code = BadColor, .name = "BadColor", .style = valueNumber},
    {.code = BadGC, .name = "BadGC", .style = valueHex},
    {.code = BadIDChoice, .name = "BadIDChoice", .style = valueNumber},
    {.code = BadName, .name = "BadName", .style = valueNumber},
    {.code = BadLength, .name = "BadLength", .style = valueNumber},
    {.code = BadImplementation, .name = "BadImplementation", .style = valueNone},
};

// The entry of a core code, NULL for the others.
static const CoreError *coreError(uint32_t code)
{
    for (const CoreError &error : coreErrors)
        if (error.code == code)
            return &error;
    return NULL;
}

const char *xerrorCoreName(uint32_t code)
{
    const CoreError *error = coreError(code);
    return error ? error->name : "Unsupported";
}

const char *xerrorDetailText(uint32_t code, uint32_t badValue)
{
    const CoreError *error = coreError(code);
    if (!error)
        return msgFormat("Unsupported #%u (%s)", code, xmiscNumberText(badValue));
    switch (error->style) {
    case valueNumber: return msgFormat("%s %s", error->name, xmiscNumberText(badValue));
    case valueHex: return msgFormat("%s 0x%x", error->name, badValue);
    case valueDecimal: return msgFormat("%s %u", error->name, badValue);
    default: return error->name;
    }
}


int xerrorCoreError(uint8_t *error)
{
    xproxyMapSequence(currentLink, (uint32_t)(error[2] | error[3] << 8));
    uint32_t sequence = currentClient->currentSequence;
    error[2] = (uint8_t)sequence;
    error[3] = (uint8_t)(sequence >> 8);
    error[10] = xproxyErrorMajor(error[10]);
    xprotoLogXError(error, "%s", xerrorDetailText(error[1], wireGet32(error + 4)));
    seqSendError(error, "bbsis");
    return 0;
}
