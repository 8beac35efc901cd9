// Xext/buffers/doublebuf.h - DOUBLE-BUFFER: the proxy's record of every back-buffer
// name, forwarded to displays that have the extension and emulated by a
// pair of Multi-Buffering image buffers on displays that only have that.
//
// Records live in proxyState->extensions.dbeBackBuffers, new ones at the
// tail, and under their name in the resource table (kind 13); removing the
// name from the table frees the record. Main thread only.
#pragma once
#include <cstdint>

struct ProxyWindow;

struct DbeBackBuffer {
    DbeBackBuffer *next;
    DbeBackBuffer *prev; // dbeBackBuffers' head's prev is the tail
    ProxyWindow *window;
    uint32_t name;      // the client's back-buffer id
    uint8_t swapAction; // 0 undefined, 1 background, 2 untouched, 3 copied
    // Emulation pair: buffer A is the name, B the second buffer. Toggle 0:
    // B is the back buffer and A shown; toggle 1 the other way round.
    uint8_t toggle;
    uint32_t secondBuffer; // from the client's id range; emulation only
};

// Release of kind 13: unlinks and frees the record; nothing goes to a display.
void dbeReleaseBackBuffer(DbeBackBuffer *buffer);
// Removes every back-buffer name of the window from the resource table;
// called by the window's release.
void dbeFreeWindowBackBuffers(ProxyWindow *window);

struct ExtensionRecord;
struct RequestWriter;

// For every display: emulated by Multi-Buffering where the configuration
// asks for it and the display has Multi-Buffering, else the display's own
// DOUBLE-BUFFER, whose version lowers the record's. Registers minors 0 to
// 7 and DbeBadBuffer, and sets dbeRecord. NULL or a message.
const char *dbeInit(ExtensionRecord *slot);
// Where the display emulates: the id the back buffer's window draws into
// on it now, the hidden buffer of its window's pair. Every name of a window
// stands for the one pair made for the window's first name.
uint32_t dbeHiddenBuffer(const DbeBackBuffer *buffer);
// State copy: DbeAllocateBackBufferName of every name, in the order the
// names were made. 0 when the writer gives no room.
int dbeCopyBackBuffers(RequestWriter *writer);
