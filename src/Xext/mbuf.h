// Xext/mbuf.h - Multi-Buffering: the image buffers of each window, kept so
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
    MbufImageBuffer *prev;     // the window's first buffer's prev is the tail
    uint32_t id;
    uint8_t updateAction;      // as MbufCreateImageBuffers gave them
    uint8_t updateHint;
    ProxyWindow *window;
};

// Release of kind 18: unlinks the buffer from its window's list, frees it
// and lowers mbufBufferCount.
void mbufReleaseImageBuffer(MbufImageBuffer *buffer);
// Removes every buffer of the window from the resource table; called by
// the window's release and before a window gets new buffers.
void mbufFreeWindowBuffers(ProxyWindow *window);
