// Proxy/extregistry.h - the registry of the X extensions the proxy serves,
// one record per major opcode, filled before every run and emptied at every
// reset.
//
// Extensions of the real display keep the display's major opcode, first
// event and first error, so that their packets pass unchanged wherever the
// proxy need not look at them; the proxy's own extensions (and XTEST and
// DOUBLE-BUFFER where the display lacks them) take free majors and free
// event and error bases. Every extension the proxy can serve is known by
// name with its default version and the init that installs its handlers.
//
// Records point at texts and hooks of their inits; the registry frees
// nothing. Main thread only.
#pragma once
#include <cstdint>

// One extension slot of ProxyState::extensionRecords (index = major
// opcode; only 128-255 are used). An empty slot has no name.
struct ExtensionRecord {
    const char *name; // owned by the extension's init
    uint8_t nameLength;
    uint8_t major;      // equal to the slot's index
    uint16_t version;   // major x 64 + minor
    uint8_t firstEvent; // 0: none
    uint8_t eventCount; // event codes the init registered
    uint16_t eventsShown;
    uint8_t firstError;  // 0: none
    uint8_t errorCount;  // error codes the init registered
    uint16_t errorsSent; // errors of this extension sent to clients
    uint8_t emulated;
    void (*closeHook)(); // run when the slot is reset
};

// The contract of every init: extRegister with its name and the numbers of
// event and error codes it needs (returning that message when there is
// one), then its handlers, names, close hook and record pointer, and each
// event and error code counted into the slot as it is registered. NULL or a
// message, after which the registry drops the extension.
typedef const char *ExtensionInit(ExtensionRecord *slot);

// An extension the proxy can serve.
struct KnownExtension {
    const char *name;
    uint16_t version;   // default, major x 64 + minor
    uint8_t eventCount; // codes its init asks for (for reference)
    uint8_t errorCount;
    ExtensionInit *init; // NULL: not built yet
};

// Set while the proxy serves XTEST itself because the display lacks it.
extern uint8_t xtestEmulated;

// The bytes extListNames may write: 128 names of at most 255 bytes each.
constexpr uint32_t extListBufferSize = 128 * 256;

// ---- Start and reset ----

// Registers and starts the display's extensions and the proxy's own, once
// per run; NULL (one extension failing never fails the start-up).
const char *xmainInitExtensions();
// Starts one extension in the slot of major (128-255) with the display's
// bases (0: none) and version (0: the default). The slot, also when its init
// failed and it was reset; NULL when the name is disabled or the major lies
// outside 128-255.
ExtensionRecord *xproxyInitExtension(const char *name, uint16_t version, uint8_t major,
                                     uint8_t firstEvent, uint8_t firstError);
// The first unnamed major of 128-255; 0 after "X extension opcodes
// exhausted" on the warning channel.
uint8_t xmainAllocMajor();
// Names the slot and gives it free event and error bases when it needs
// codes and has none from the display. NULL or a message.
const char *extRegister(ExtensionRecord *slot, const char *name, uint32_t eventCount,
                        uint32_t errorCount);
// Runs the close hook, gives the major back to the core defaults (handlers
// and request names) and clears the record.
void extResetSlot(ExtensionRecord *slot);
// Resets every named slot and zeroes the extension state of ProxyState.
void extResetAll();
// An init step that does nothing.
void extNoop();

// ---- Questions ----

// The configured extension entries decide, case-insensitively; see
// ProxyConfig::extensions.
int extIsDisabled(const char *name);
// Exact name of length bytes (QueryExtension); NULL when not served.
ExtensionRecord *extFindByName(const char *name, uint32_t length);
ExtensionRecord *extFindByNameNoCase(const char *name);
// The STR list of the served names in major order into buffer (at least
// extListBufferSize bytes), unpadded; the count, and *length the bytes.
uint32_t extListNames(uint8_t *buffer, uint32_t *length);
// "NAME VERSION, ..." of every served extension ("" when none); a ring text
// of at most 511 characters.
const char *extDescribeAll();
// "#MAJOR[, N err][, N ev][, emu]"; a ring text.
const char *extDescribe(const ExtensionRecord *slot);
// An extension the configuration asks for that the program has no handlers
// for is never offered: the user hears so, once, at the start, not from a
// client that misses it. Names to disable need no handlers.
void extWarnUnknownConfigured();
// The table entry of a name the proxy can serve (exact), NULL when unknown;
// a test may swap its init and must restore it.
KnownExtension *extKnownExtension(const char *name);
