// Proxy/xpointer.h - the proxy's own idea of where the pointer is: which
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
