// Xext/buffers/mbuf.h - Multi-Buffering: the image buffers of each window, kept so
// that the state copy can re-create them and so that they go with their
// window.
//
// A window's buffers are the list ProxyWindow::multiBuffers, always empty
// or exactly those of its last MbufCreateImageBuffers; each buffer is also
// in the resource table under its id (kind 18), and removing that id frees
// it. proxyState->extensions.mbufBufferCount counts the records. Main
// thread only.
#pragma once
#include <cstdint>

struct ProxyWindow;

struct MbufImageBuffer {
    MbufImageBuffer *next;
    MbufImageBuffer *prev; // the window's first buffer's prev is the tail
    uint32_t id;
    uint8_t updateAction; // as MbufCreateImageBuffers gave them
    uint8_t updateHint;
    ProxyWindow *window;
};

// Release of kind 18: unlinks the buffer from its window's list, frees it
// and lowers mbufBufferCount.
void mbufReleaseImageBuffer(MbufImageBuffer *buffer);
// Removes every buffer of the window from the resource table; called by
// the window's release and before a window gets new buffers.
void mbufFreeWindowBuffers(ProxyWindow *window);

struct DisplayLink;
struct ExtensionRecord;
struct RequestWriter;

// Registers minors 0 to 10, ClobberNotify and UpdateNotify, MbufBadBuffer,
// and sets mbufRecord and mbufOpcode. No display is asked. NULL or a
// message.
const char *mbufInit(ExtensionRecord *slot);

// Requests of the proxy's own on a link (major mbufOpcode), for the
// DOUBLE-BUFFER emulation; 1, or 0 when the request cannot be reserved.
// The display's reply to MbufCreateImageBuffers is consumed by the proxy.
int mbufWriteCreateImageBuffers(DisplayLink *link, uint32_t window, uint8_t updateAction,
                                uint8_t updateHint, uint32_t buffer1, uint32_t buffer2);
int mbufWriteDestroyImageBuffers(DisplayLink *link, uint32_t window);
int mbufWriteDisplayImageBuffers(DisplayLink *link, uint16_t minDelay, uint16_t maxDelay,
                                 uint32_t buffer);

// State copy: one MbufCreateImageBuffers per window with buffers, in each
// MetaScreen's window pre-order. 0 when the writer gives no room.
int mbufCopyImageBuffers(RequestWriter *writer);
