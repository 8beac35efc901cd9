// Proxy/screens/misc.h - small utilities that work on the real display for the
// proxy's own bookkeeping. Main thread only.
#pragma once
#include <cstdint>

struct DisplayLink;
struct ProxyClient;
typedef struct _XDisplay Display;

// Makes a time stamp that the real display generated the proxy's server
// time when it is newer (by signed 32-bit difference, so times wrap); 0 is
// ignored. Returns the time stamp unchanged; link is not used.
uint32_t mainNoteServerTime(uint32_t timestamp, DisplayLink *link);

// The display's clock now, read through the proxy's own connection
// (dispServerTime; 0 when unknown). A test bed whose display is no real one
// puts its own clock here.
extern uint32_t (*miscDisplayClock)(Display *display);
// The server time brought up to the clock of the display of the client's
// first link, and returned. A grab made at CurrentTime holds from the
// display's present, which the last event seen may lag by any amount; a
// grab time taken from that event would let an ungrab stamped between the
// two end a newer grab. Without such a display: the server time as it is.
uint32_t miscServerTimeNow(const ProxyClient *client);

// An UngrabPointer (UngrabKeyboard) on the first DisplayLink of the client
// that holds the active pointer (keyboard) grab, so that a client the proxy
// keeps without its connection does not hold the real display's input;
// with flush the link is flushed. Nothing without such a client or link.
void miscUngrabPointerOnDisplay(int flush);
void miscUngrabKeyboardOnDisplay(int flush);

// The colours of the cells of colormap that other clients of the display
// use: every free cell is allocated, noted and freed again. The caller frees
// the array (free()); NULL after "Out of memory" on the problem channel.
struct UsedColor {
    uint32_t pixel;
    uint16_t red;
    uint16_t green;
    uint16_t blue;
};
UsedColor *miscQueryUsedColors(Display *display, uint32_t colormap, uint32_t size, uint32_t *count);
