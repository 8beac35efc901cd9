// Proxy/screens/misc.h - small utilities that work on the real display for the
// proxy's own bookkeeping. Main thread only.
#pragma once
#include <cstdint>

struct DisplayLink;
struct ProxyClient;
struct RealDisplay;
typedef struct _XDisplay Display;

// Makes a time stamp that the real display generated the proxy's server
// time when it is newer (by signed 32-bit difference, so times wrap); 0 is
// ignored. Returns the time stamp unchanged; link is not used.
uint32_t mainNoteServerTime(uint32_t timestamp, DisplayLink *link);

// The display's clock without a round trip of the main thread: the SYNC
// extension's SERVERTIME counter, queried on the client's link right before
// a request that needs the time; the answer comes back on the link ahead of
// the request's own and is the proxy's, never the client's. Nothing is made
// on the display for it, so no client sees a trace of it. A grab at
// CurrentTime so holds from the display's present, which the last event
// seen may lag by any amount (a grab time taken from that event would let
// an ungrab stamped between the two end a newer grab), while a display that
// is slow or grabbed by one of its own clients holds up that client alone.
// miscFindClock looks the counter up while the display is opened.
void miscFindClock(RealDisplay *real);
// Asks on the link; false when its display has no such counter (the server
// time then stands in). The answer sets the link's clockTime and brings
// the server time up.
bool miscAskClock(DisplayLink *link);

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
