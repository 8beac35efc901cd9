// Proxy/extregistry.cpp - the extension registry: the slots of ProxyState
// by major opcode, the choice of free majors and event and error bases, and
// the table of every extension the proxy can serve.
//
// An entry whose init is not built yet ends exactly as an init that failed
// with "Not built yet": logged and dropped (kept unnamed with
// SimulateAllExtensions).
#include <X11/Xlib.h>

#include "Proxy/extregistry.h"

#include "Proxy/road/displaylink.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "Xext/forwarded/bigreq.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/forwarded/dpms.h"
#include "Xext/forwarded/fbpm.h"
#include "Xext/forwarded/ge.h"
#include "Xext/glx/setup.h"
#include "Xext/forwarded/hpext.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/multimedia.h"
#include "Xext/forwarded/randr.h"
#include "Xext/forwarded/record.h"
#include "Xext/render/render.h"
#include "Xext/forwarded/screensaver.h"
#include "Xext/forwarded/sgiscreensaver.h"
#include "Xext/shape.h"
#include "Xext/shm.h"
#include "Xext/forwarded/sunallplanes.h"
#include "Xext/forwarded/sync.h"
#include "Xext/trell/trell.h"
#include "Xext/forwarded/xcmisc.h"
#include "Xext/forwarded/xinerama.h"
#include "Xext/input/xinput.h"
#include "Xext/input/xkb.h"
#include "Xext/forwarded/xpext.h"
#include "Xext/input/xtest.h"
#include "Xext/forwarded/xvideo.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/units.h"
#include "xhelpers/divede.h"
#include "xhelpers/misc.h"

#include <cstring>
#include <strings.h>

uint8_t xtestEmulated = 0;

namespace {

// The workaround that keeps a failed extension registered as far as its
// init got.
constexpr uint32_t workaroundSimulateAllExtensions = 0x200;

constexpr uint16_t version(uint16_t major, uint16_t minor)
{
    return (uint16_t)(major * 64 + minor);
}

// Compared in this order; an alias has a row of its own.
KnownExtension knownExtensions[] = {
    {"BIG-REQUESTS", version(2, 0), 0, 0, bigreqInit},
    {"DOUBLE-BUFFER", version(1, 0), 0, 1, dbeInit},
    {"DPMS", version(1, 1), 0, 0, dpmsInit},
    {"FBPM", version(1, 1), 0, 0, fbpmInit},
    {"GLX", version(1, 4), 2, 14, glxInit},
    {"SGI-GLX", version(1, 4), 2, 14, glxInit},
    {"HPExtension", version(1, 0), 12, 3, hpInit},
    {"MIT-SHM", version(1, 1), 1, 1, shmInit},
    {"MIT-SCREEN-SAVER", version(1, 0), 1, 0, mitssInit},
    {"Multi-Buffering", version(1, 1), 2, 1, mbufInit},
    {"RANDR", version(1, 3), 2, 3, randrInit},
    {"RECORD", version(1, 13), 0, 1, recordInit},
    {"RENDER", version(0, 11), 0, 5, renderInit},
    {"SCREEN-SAVER", version(1, 0), 2, 0, sgissInit},
    {"SHAPE", version(1, 1), 1, 0, shapeInit},
    {"SUN_ALLPLANES", version(1, 0), 0, 0, allplanesInit},
    {"SYNC", version(3, 0), 2, 2, syncInit},
    {"XC-MISC", version(1, 1), 0, 0, xcmiscInit},
    {"Generic Event Extension", version(1, 0), 0, 0, geInit},
    {"XINERAMA", version(1, 1), 0, 0, xineramaInit},
    {"XInputExtension", version(1, 5), 18, 5, xiInit},
    {"XInputDeviceEvents", version(1, 5), 18, 5, xiInit},
    {"XKEYBOARD", version(1, 0), 1, 1, xkbInit},
    {"XpExtension", version(1, 0), 2, 3, xpInit},
    {"QUORVANTIC MULTIMEDIA", version(1, 0), 1, 0, mmxInit},
    {"QUORVANTIC TRELL", version(8, 5), 1, 0, trellInit},
    {"XTEST", version(2, 2), 0, 0, xtestInit},
    {"XVideo", version(2, 2), 2, 3, xvInit},
};

ExtensionRecord *slots()
{
    return proxyState->extensionRecords;
}

bool named(const ExtensionRecord *slot)
{
    return slot->name != NULL;
}

// ---- Event and error bases ----

// Marks every code from the first of each named slot's run through the one
// code behind the run; taken[] covers 0-511, enough for any 8-bit base and
// count.
void markTaken(bool *taken, bool events)
{
    for (uint32_t major = 128; major < 256; major++) {
        const ExtensionRecord *slot = &slots()[major];
        uint32_t first = events ? slot->firstEvent : slot->firstError;
        uint32_t count = events ? slot->eventCount : slot->errorCount;
        if (!named(slot) || first == 0)
            continue;
        for (uint32_t code = first; code <= first + count; code++)
            taken[code] = true;
    }
}

// The lowest base from lowest whose count codes are free and whose bound
// (base + count - 1 for events, base + count for errors) stays within 255;
// 0 when there is none.
uint32_t freeBase(bool events, uint32_t lowest, uint32_t count)
{
    bool taken[512] = {};
    markTaken(taken, events);
    uint32_t slack = events ? 1 : 0;
    for (uint32_t base = lowest; base + count - slack <= 255; base++) {
        uint32_t code = base;
        while (code < base + count && !taken[code])
            code++;
        if (code == base + count)
            return base;
    }
    return 0;
}

// ---- Starting one extension ----

const char *runInit(KnownExtension *known, ExtensionRecord *slot)
{
    if (known->init == NULL)
        return "Not built yet";
    return known->init(slot);
}

void startKnown(KnownExtension *known, ExtensionRecord *slot, uint16_t version, uint8_t firstEvent,
                uint8_t firstError)
{
    if (version == 0)
        version = known->version;
    logStep("Init %s %s (op=%u ev=%u err=%u) ...", known->name, unitVersionText(version),
            (unsigned)(slot - slots()), (unsigned)firstEvent, (unsigned)firstError);
    // The init may lower it to what the display supports.
    slot->version = version;
    const char *message = runInit(known, slot);
    if (message == NULL)
        return;
    // An extension this build lacks is no news to the user: it shows among
    // the progress lines, beside its "Init" line, and not on the terminal.
    // Nor is a failure at a reset: the display is the server the start found
    // (a broken connection ends the proxy), and the start noted its answer.
    LogChannel *channel = known->init == NULL || resetCount > 0 ? logStepChannel : logNoteChannel;
    logEmit(channel, __FILE__, __LINE__, logFormat("%s: %s", known->name, message));
    if (!(proxyConfig.workarounds & workaroundSimulateAllExtensions))
        extResetSlot(slot);
}

// ---- xmainInitExtensions ----

// The names the display lists, disabled ones left out; NULL or a message.
const char *listDisplayNames(Display *display, ArgVector *names)
{
    int count = 0;
    char **listed = display ? XListExtensions(display, &count) : NULL;
    for (int i = 0; i < count; i++) {
        if (extIsDisabled(listed[i])) {
            logStep("Extension %s disabled ...", listed[i]);
            continue;
        }
        if (!strArgvAppend(&names->count, &names->strings, listed[i])) {
            XFreeExtensionList(listed);
            strArgvFree(names->count, names->strings);
            *names = ArgVector{0, NULL};
            return msgOutOfMemory(__FILE__, __LINE__);
        }
    }
    if (listed)
        XFreeExtensionList(listed);
    return NULL;
}

const char *startDisplayExtensions(Display *display)
{
    ArgVector names = {0, NULL};
    if (const char *message = listDisplayNames(display, &names))
        return message;
    for (int i = 0; i < names.count; i++) {
        XExtCodes *codes = xmiscFindExtension(display, names.strings[i]);
        if (codes == NULL) {
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("Display %s lists extension %s, but query failed",
                              xmiscShortDisplayName(display), names.strings[i]));
            continue;
        }
        xproxyInitExtension(names.strings[i], 0, (uint8_t)codes->major_opcode,
                            (uint8_t)codes->first_event, (uint8_t)codes->first_error);
    }
    strArgvFree(names.count, names.strings);
    return NULL;
}

// An own extension on a free major; nothing when none is left (the
// allocator has said so).
ExtensionRecord *startOwn(const char *name, uint16_t version)
{
    uint8_t major = xmainAllocMajor();
    return major ? xproxyInitExtension(name, version, major, 0, 0) : NULL;
}

// The proxy serves XTEST through the remote-control input library, which
// must be ready to inject on the first display before XTEST may be offered.
void emulateXtest(Display *display)
{
    if (proxyState->extensions.xtestRecord != NULL)
        return;
    if (display == NULL)
        return;
    if (const char *message = xrcInit(display, xrcInjection)) {
        logProblem(message, __FILE__, __LINE__);
        return;
    }
    if (startOwn("XTEST", 0) != NULL)
        xtestEmulated = 1;
}

} // namespace

// ---- Start and reset ----

void extWarnUnknownConfigured()
{
    for (int i = 0; i < proxyConfig.extensionCount; i++) {
        const ExtensionSpec &entry = proxyConfig.extensions[i];
        bool known = !entry.enabled;
        for (const KnownExtension &each : knownExtensions)
            known = known || strcasecmp(each.name, entry.name) == 0;
        if (!known)
            logEmit(logWarningChannel, __FILE__, __LINE__,
                    logFormat("Extension '%s' of the configuration is unknown: not offered",
                              msgSanitize(entry.name)));
    }
}

const char *xmainInitExtensions()
{
    if (proxyState->extensionsStarted)
        return NULL;
    proxyState->extensionsStarted = 1;
    Display *display = realDisplayList ? realDisplayList->display : NULL;
    if (const char *message = startDisplayExtensions(display))
        return message;
    startOwn("QUORVANTIC MULTIMEDIA", 0);
    startOwn("QUORVANTIC TRELL", 0);
    emulateXtest(display);
    if (proxyState->extensions.dbeRecord == NULL)
        startOwn("DOUBLE-BUFFER", version(1, 0));
    // Served from the clients' segments through core images where the
    // display lacks it.
    if (proxyState->extensions.shmRecord == NULL)
        startOwn("MIT-SHM", 0);
    return NULL;
}

ExtensionRecord *xproxyInitExtension(const char *name, uint16_t version, uint8_t major,
                                     uint8_t firstEvent, uint8_t firstError)
{
    if (extIsDisabled(name) || major < 128)
        return NULL;
    ExtensionRecord *slot = &slots()[major];
    if (named(slot))
        return slot;
    slot->firstEvent = firstEvent;
    slot->firstError = firstError;
    KnownExtension *known = extKnownExtension(name);
    if (known != NULL)
        startKnown(known, slot, version, firstEvent, firstError);
    else if (!(proxyConfig.workarounds & workaroundSimulateAllExtensions))
        extResetSlot(slot);
    return slot;
}

uint8_t xmainAllocMajor()
{
    for (uint32_t major = 128; major < 256; major++)
        if (!named(&slots()[major]))
            return (uint8_t)major;
    logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("X extension opcodes exhausted"));
    return 0;
}

const char *extRegister(ExtensionRecord *slot, const char *name, uint32_t eventCount,
                        uint32_t errorCount)
{
    slot->name = name;
    slot->nameLength = (uint8_t)strlen(name);
    slot->major = (uint8_t)(slot - slots());
    if (eventCount != 0 && slot->firstEvent == 0) {
        slot->firstEvent = (uint8_t)freeBase(true, 36, eventCount);
        if (slot->firstEvent == 0)
            return "X extension event base exhausted";
    }
    if (errorCount != 0 && slot->firstError == 0) {
        slot->firstError = (uint8_t)freeBase(false, 128, errorCount);
        if (slot->firstError == 0)
            return "X extension error base exhausted";
    }
    return NULL;
}

void extResetSlot(ExtensionRecord *slot)
{
    if (slot->closeHook != NULL)
        slot->closeHook();
    if (slot->major != 0) {
        xcoreSetCoreHandlers(slot->major, xcoreUnsupportedRequest, xcoreUnsupportedReply);
        // Names of a dropped extension would label another one's requests.
        if (slot->major >= 128) {
            uint32_t first = (slot->major - 128) * 256;
            memset(&proxyState->extensionRequestNames[first], 0, 256 * sizeof(const char *));
            memset(&proxyState->extensionRows.requests[first], 0,
                   256 * sizeof(const ExtRequestRow *));
        }
    }
    memset(slot, 0, sizeof *slot);
}

void extResetAll()
{
    for (uint32_t major = 128; major < 256; major++)
        if (named(&slots()[major]))
            extResetSlot(&slots()[major]);
    proxyState->extensionsStarted = 0;
    memset(&proxyState->extensions, 0, sizeof proxyState->extensions);
    xtestEmulated = 0;
}

void extNoop() {}

// ---- Questions ----

int extIsDisabled(const char *name)
{
    const ExtensionSpec *entries = proxyConfig.extensions;
    int count = proxyConfig.extensionCount;
    if (count <= 0 || entries == NULL)
        return 0;
    for (int i = count - 1; i >= 0; i--)
        if (strcasecmp(entries[i].name, name) == 0)
            return entries[i].enabled ? 0 : 1;
    return entries[0].enabled ? 1 : 0;
}

ExtensionRecord *extFindByName(const char *name, uint32_t length)
{
    for (uint32_t major = 128; major < 256; major++) {
        ExtensionRecord *slot = &slots()[major];
        if (named(slot) && slot->nameLength == length && memcmp(slot->name, name, length) == 0)
            return slot;
    }
    return NULL;
}

ExtensionRecord *extFindByNameNoCase(const char *name)
{
    for (uint32_t major = 128; major < 256; major++) {
        ExtensionRecord *slot = &slots()[major];
        if (named(slot) && strcasecmp(slot->name, name) == 0)
            return slot;
    }
    return NULL;
}

uint32_t extListNames(uint8_t *buffer, uint32_t *length)
{
    uint32_t count = 0;
    uint8_t *out = buffer;
    for (uint32_t major = 128; major < 256; major++) {
        const ExtensionRecord *slot = &slots()[major];
        if (!named(slot))
            continue;
        *out++ = slot->nameLength;
        memcpy(out, slot->name, slot->nameLength);
        out += slot->nameLength;
        count++;
    }
    *length = (uint32_t)(out - buffer);
    return count;
}

const char *extDescribeAll()
{
    char *text = msgRingAlloc(512);
    char *end = text + 512;
    char *position = text;
    *text = '\0';
    for (uint32_t major = 128; major < 256; major++) {
        const ExtensionRecord *slot = &slots()[major];
        if (named(slot))
            position = strAppendFormat(position, end, "%s%s %s", position == text ? "" : ", ",
                                       slot->name, unitVersionText(slot->version));
    }
    return text;
}

const char *extDescribe(const ExtensionRecord *slot)
{
    char *text = msgRingAlloc(80);
    char *end = text + 80;
    char *position = strAppendFormat(text, end, "#%u", (unsigned)slot->major);
    if (slot->errorsSent != 0)
        position = strAppendFormat(position, end, ", %u err", (unsigned)slot->errorsSent);
    if (slot->eventsShown != 0)
        position = strAppendFormat(position, end, ", %u ev", (unsigned)slot->eventsShown);
    if (slot->emulated)
        strAppendFormat(position, end, ", emu");
    return text;
}

KnownExtension *extKnownExtension(const char *name)
{
    for (KnownExtension &known : knownExtensions)
        if (strcmp(known.name, name) == 0)
            return &known;
    return NULL;
}
