// Proxy/screens/xpointer.h - the proxy's own idea of where the pointer is: which
// Head holds it, where on that Head, and which cursor it shows; the
// recorder hears of each change while a Recording exists. Main thread only.
#pragma once
#include <cstdint>

struct CursorImage;
struct Head;

// Makes head the pointer's Head and x, y its position there. quiet: an
// unchanged position changes nothing.
void mainSetPointer(uint32_t device, Head *head, int32_t x, int32_t y, int quiet);
// Pointer motion seen on a Head: the position is kept inside the Head's
// visible rectangle.
void mainMovePointer(Head *head, int32_t x, int32_t y, uint32_t buttonMask);
// Describes the cursor now shown at the pointer to the recorder when it is
// not the one last described.
void mainUpdatePointerWindow(uint32_t device);
// The built-in cursor as the recorder is told of it: 16 by 16, hot spot
// (7, 9), black on white. Static: never freed.
const CursorImage *mainDefaultCursor();
// Shows the cursor (an id on the display of the pointer's Head) over that
// display through a pointer grab of the proxy's own connection, or ungrabs
// for 0; nothing while a client holds an active pointer grab. device: 256.
void xproxySetControlCursor(uint32_t device, uint32_t cursor);

struct DisplayLink;
struct MetaScreen;
struct RealDisplay;

// ---- Polling the real pointer ----
// Every user of the pointer position asks for a poll at its own rate and
// removes it again; the pointer is queried at the smallest rate asked.

// Adds a poll of ms milliseconds and polls at once. 0 when the interval
// cannot be stored (logged; nothing changes).
int xproxyAddPointerPoll(uint32_t ms);
// Removes a poll of ms milliseconds, the caller's own whatever others were
// added since; nothing when none has that interval. The running timer keeps
// its interval until it fires.
void xproxyRemovePointerPoll(uint32_t ms);
// Timer callback (also run by xproxyAddPointerPoll): asks the pointer
// Head's display where the pointer is, on the last active client's first
// link or, without one, through Xlib. Re-arms the timer.
int mainPollPointer(void *unused);
// The reply to a poll's QueryPointer, as it came on link (the proxy's byte
// order). Ignored while no poll is registered.
void mainQueryPointerReply(DisplayLink *link, const uint8_t *reply);

// The Head of realDisplay with real root root nearest to (x, y). 1 with
// *head and the point in *outX, *outY (clamped into the Head's area, then
// *clamped is 1); 0 with the point unchanged and *head NULL.
int mainLocatePointer(RealDisplay *realDisplay, uint32_t root, int32_t x, int32_t y, Head **head,
                      int32_t *outX, int32_t *outY, int *clamped);
// The first Head of screen whose area holds (x, y), or NULL.
Head *mainHeadAt(MetaScreen *screen, int32_t x, int32_t y);
// Asks head's display where the pointer is: the Head that holds it (NULL
// when none of its display's Heads does or the query fails) and the point.
Head *mainQueryHeadPointer(Head *head, int32_t *x, int32_t *y);
