// Proxy/road/core11G.h - core protocol packets the proxy makes itself: requests
// it writes on a client's DisplayLink for its own purposes (grabs, pointer
// queries, images, colours), the replies and events it answers a client
// with in place of the real display, the failed connection setup, and the X
// errors it sends.
//
// Everything is written in the proxy's byte order (least significant byte
// first). Requests go through xproxyNewRequest, so they are counted and
// noted in the link's sequence ring like forwarded ones; links always speak
// the proxy's order. Replies, events and errors go out through the output
// sequencing, which holds them behind a round trip on every link of the
// client and converts them for a client of the other byte order by the
// layout given here. "Time" fields of requests are 0 (CurrentTime).
//
// What takes Xlib records is declared only where <X11/Xlib.h> was included
// before this header (see Proxy/road/xproto.h).
//
// No state of its own. Main thread only.
#pragma once
#include <cstdint>

struct DisplayLink;
struct ProxyClient;

// ---- Requests on a link (1, or 0 when out of memory) ----

// The connection setup with the authorization name and data; noted in the
// ring under opcode 0, not counted as a request; sets setupWritten.
int core11WriteSetup(DisplayLink *link, const char *name, uint32_t nameLength, const uint8_t *data,
                     uint32_t dataLength);
int core11WriteGrabPointer(DisplayLink *link, uint32_t window, int ownerEvents, uint32_t eventMask,
                           int pointerMode, int keyboardMode, uint32_t confineTo, uint32_t cursor);
int core11WriteUngrabPointer(DisplayLink *link);
int core11WriteUngrabButton(DisplayLink *link, uint32_t button, uint32_t window,
                            uint32_t modifiers);
int core11WriteGrabKeyboard(DisplayLink *link, uint32_t window, int ownerEvents, int pointerMode,
                            int keyboardMode);
int core11WriteUngrabKeyboard(DisplayLink *link);
int core11WriteUngrabKey(DisplayLink *link, uint32_t key, uint32_t window, uint32_t modifiers);
int core11WriteGrabServer(DisplayLink *link);
int core11WriteQueryPointer(DisplayLink *link, uint32_t window);
// Moves the pointer to (x, y) of the window, wherever it is now.
int core11WriteWarpPointer(DisplayLink *link, uint32_t window, int x, int y);
int core11WriteQueryKeymap(DisplayLink *link);
int core11WriteGetImage(DisplayLink *link, int format, uint32_t drawable, int x, int y,
                        uint32_t width, uint32_t height, uint32_t planeMask);
// StoreColors with one item for red, green and blue.
int core11WriteStoreColor(DisplayLink *link, uint32_t colormap, uint32_t pixel, uint32_t red,
                          uint32_t green, uint32_t blue);
int core11WriteNoOperation(DisplayLink *link);
// MIT-SHM's ShmPutImage from a segment the display attached; 0 also while
// MIT-SHM is not served.
int core11WriteShmPutImage(DisplayLink *link, uint32_t drawable, uint32_t gc, uint32_t totalWidth,
                           uint32_t totalHeight, uint32_t sourceX, uint32_t sourceY,
                           uint32_t sourceWidth, uint32_t sourceHeight, int destinationX,
                           int destinationY, uint32_t depth, int format, int sendEvent,
                           uint32_t segment, uint32_t offset);

// ---- Replies and events for a client (1, or 0 when nothing was sent) ----

// A reply's sequence number is the client's requestCount where none is
// given. For the current client: n pixels, then m masks.
int core11ReplyAllocColorCells(const uint32_t *pixels, uint32_t n, const uint32_t *masks,
                               uint32_t m);
// length bytes of image data, padded to 4 with zeros.
int core11ReplyGetImage(ProxyClient *client, uint32_t sequence, uint32_t visual, uint32_t depth,
                        const uint8_t *data, uint32_t length);
// An STR list of count names; sequence from the client's currentSequence.
int core11ReplyListExtensions(ProxyClient *client, uint32_t count, const uint8_t *data,
                              uint32_t length);
// perKeycode keysyms for each of the available keycodes, in the display's
// places: a client reads the levels beyond the fourth keysym where the
// display put them. The requested keycodes beyond them get NoSymbol.
int core11ReplyGetKeyboardMapping(ProxyClient *client, uint32_t sequence, const uint32_t *keysyms,
                                  uint32_t perKeycode, uint32_t available, uint32_t requested);
// count host entries of length bytes in all.
int core11ReplyListHosts(ProxyClient *client, uint32_t sequence, int mode, uint32_t count,
                         const uint8_t *data, uint32_t length);
int core11SendExpose(ProxyClient *client, uint32_t window, int x, int y, uint32_t width,
                     uint32_t height, uint32_t count);
// The failed setup reply with the reason (at most 255 bytes), straight into
// the client's OutBuffer in its byte order: nothing else precedes it.
void core11SendSetupFailed(ProxyClient *client, const char *reason);

// ---- Errors ----

// An X error for a client's request (request points at its first byte, in
// ordinary form; a length field of 0 marks a BIG-REQUESTS one): logged on the
// Xerror channel, held until every link has answered what came before,
// counted in the client's errorCount.
void core11SendXError(uint8_t code, uint32_t badValue, const uint8_t *request,
                      uint32_t requestLength, uint32_t sequence, const char *message,
                      ProxyClient *client);

// ---- What takes Xlib records ----

#ifdef _X11_XLIB_H_
// The values of the mask's bits 0 to 22 come from the record.
int core11WriteChangeGC(DisplayLink *link, uint32_t gc, uint32_t valueMask,
                        const XGCValues *values);
// The colour's red, green, blue and pixel.
int core11ReplyAllocColor(ProxyClient *client, const XColor *color);
// The screen colour's pixel, the exact and the screen colour's components.
int core11ReplyAllocNamedColor(ProxyClient *client, const XColor *exact, const XColor *screen);
// XGetWindowAttributes on the proxy's own connection with errors trapped;
// out may be NULL. The call's result (0 when the window is gone).
Status core11GetWindowAttributes(Display *display, Window window, XWindowAttributes *out);
#endif
