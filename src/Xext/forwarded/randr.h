// Xext/forwarded/randr.h - RANDR up to 1.3, forwarded. Screen configurations,
// outputs, CRTCs, modes, properties, gamma, transforms and panning all live
// in the real display; the proxy keeps none of them. It maps the root
// windows that requests, replies and events name between its MetaScreens
// and the display, notes every time stamp the display reports as the
// server time, and tells clients no newer version than its own.
//
// While RANDR is registered the proxy's own connection hears the display's
// screen-size changes and its MetaScreens follow them (the size rules of
// the configuration applied to the Heads' new sizes), so a client that
// connects later sees the new size in its setup reply. Main thread only.
#pragma once

struct ExtensionRecord;
typedef union _XEvent XEvent;
typedef struct _XDisplay Display;

// Registers minors 0, 2, 4 and 5 with RRScreenChangeNotify (1.0 and 1.1),
// then 6-24 with RRNotify above 1.1 and 25-31 above 1.2, the three errors,
// and sets randrRecord; selects screen changes on every online Head's real
// root. NULL or a message.
const char *randrInit(ExtensionRecord *slot);
// An event of the proxy's own connection to display: true when it was a
// RANDR screen change (the Head and its MetaScreen updated), false for any
// other event or while RANDR is not registered.
bool randrDisplayEvent(Display *display, XEvent *event);
