// xhelpers/misc.h - small services on the proxy's own Xlib connections:
// display names as every message shows them, the number form of X error
// texts, the resource-id range, finding an extension on a Display, and a
// probe of whether a connection is served while another one grabs the
// server.
//
// Names returned by the display-name helpers point into the Display (valid
// while it is open) or into the stated buffer. Main thread only, except
// xmiscNumberText and xmiscDisplayNumber, which any thread may call.
#pragma once
#include <X11/Xlib.h>
#include <cstdint>

// The name without a leading "localhost" or "unix" before the colon:
// "localhost:10.0" -> ":10.0", "unix:0" -> ":0"; other names unchanged.
// Points into the Display's display string.
const char *xmiscShortDisplayName(Display *display);
// The host name in front of a name without one ("myhost:10.0"); a name that
// already carries another host is returned as it is. The result lives in
// one static 256-byte buffer (overwritten by the next call) or, for a name
// with a host, in the Display.
const char *xmiscQualifiedDisplayName(Display *display);
// The display number of the qualified name (the screen part ignored); 0
// without a colon.
unsigned xmiscQualifiedDisplayNumber(Display *display);
// The number after the last ':' (":12.3" -> 12); 0 for NULL, for a name
// without a colon and for one that ends in a colon.
int xmiscDisplayNumber(const char *name);
// "%u" up to 999, "0x%x" from 1000 on, in a 20-byte ring text.
const char *xmiscNumberText(unsigned n);

uint32_t xmiscResourceBase(Display *display);
uint32_t xmiscResourceMask(Display *display);

// The codes of the extension (exact, case-sensitive name) as the Display
// already knows them, else as XInitExtension finds them; NULL when the
// server lacks it, for a NULL Display, and without touching the connection
// once it has seen an I/O error. The codes belong to the Display.
XExtCodes *xmiscFindExtension(Display *display, const char *name);

// 1 when the Display's requests are served while a second connection holds
// a server grab, else 0 (also when the second connection cannot be had).
// Opens, grabs with and closes a connection of its own; takes a round trip
// on the Display.
int xmiscTestGrabImmunity(Display *display);
