// Proxy/extregistry.h - the registry of the X extensions the proxy serves,
// one record per major opcode, filled before every run and emptied at every
// reset. Main thread only.
#pragma once
#include <cstdint>

// One extension slot of ProxyState::extensionRecords (index = major
// opcode; only 128-255 are used). An empty slot has no name.
struct ExtensionRecord {
    const char *name;          // owned by the extension's init
    uint8_t nameLength;
    uint8_t major;             // equal to the slot's index
    uint16_t version;          // major x 64 + minor
    uint8_t firstEvent;        // 0: none
    uint8_t eventCount;        // event codes the init registered
    uint16_t eventsShown;
    uint8_t firstError;        // 0: none
    uint8_t errorCount;        // error codes the init registered
    uint16_t errorsSent;       // errors of this extension sent to clients
    uint8_t emulated;
    void (*closeHook)();       // run when the slot is reset
};

// Registers and starts the extensions once per run; NULL or a message.
const char *xmainInitExtensions();
// Empties every extension slot and runs its close hook.
void extResetAll();
