// Proxy/xerror.cpp - the core errors of the real display.
#include "Proxy/xerror.h"
#include "Proxy/wire.h"

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/sequence.h"
#include "Proxy/xproto.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"

#include <cstdio>
#include <cstring>

// How a code shows its bad value in the detail text.
enum ValueStyle { valueNone, valueNumber, valueHex, valueDecimal };

struct CoreError {
    const char *name;
    ValueStyle style;
};

static const CoreError coreErrors[18] = {
    {"Unsupported", valueNone},     {"BadRequest", valueNone},
    {"BadValue", valueNumber},      {"BadWindow", valueHex},
    {"BadPixmap", valueHex},        {"BadAtom", valueDecimal},
    {"BadCursor", valueHex},        {"BadFont", valueHex},
    {"BadMatch", valueNumber},      {"BadDrawable", valueHex},
    {"BadAccess", valueNumber},     {"BadAlloc", valueNone},
    // A colormap id and a pixel share the bad value, so it is shown as a
    // number, not as an id.
    {"BadColor", valueNumber},      {"BadGC", valueHex},
    {"BadIDChoice", valueNumber},   {"BadName", valueNumber},
    {"BadLength", valueNumber},     {"BadImplementation", valueNone},
};

static bool isCore(uint32_t code)
{
    return code >= 1 && code <= 17;
}

const char *xerrorCoreName(uint32_t code)
{
    return isCore(code) ? coreErrors[code].name : "Unsupported";
}

const char *xerrorDetailText(uint32_t code, uint32_t badValue)
{
    if (!isCore(code))
        return msgFormat("Unsupported #%u (%s)", code, xmiscNumberText(badValue));
    const CoreError &error = coreErrors[code];
    switch (error.style) {
    case valueNumber: return msgFormat("%s %s", error.name, xmiscNumberText(badValue));
    case valueHex: return msgFormat("%s 0x%x", error.name, badValue);
    case valueDecimal: return msgFormat("%s %u", error.name, badValue);
    default: return error.name;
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
