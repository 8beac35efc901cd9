// Xext/input/xtest.h - XTEST 2.2: fake input from clients, in one of two ways
// chosen once per run by the registry. Forwarded where the display lists
// XTEST: requests go on under the display's major, but the proxy answers
// XTestGetVersion itself, refuses keycodes outside the display's range and
// follows pointer motion in its own pointer model. Emulated where it does
// not (xtestEmulated): keys, buttons and motion are injected through the
// remote-control input library on the first Head's display, and
// XTestCompareCursor and XTestGrabControl are answered from the model.
//
// A relative motion never reaches the display as relative: the proxy
// computes the target from where the display's pointer is and sends that
// absolute position, so the model and the display agree. While a Recording
// runs, a fake key event carries in bytes 16-19 the keysym it produces, so
// a recording can be replayed by keysym.
//
// Keeps nothing but its record pointer (ProxyState::extensions.xtestRecord)
// and the client's grab-immunity flag. Main thread only; an emulated
// injection with a delay sleeps on it.
#pragma once
#include <cstdint>

struct ExtensionRecord;
struct ProxyClient;

// Registers "XTEST" with its four requests and sets xtestRecord; NULL or a
// message.
const char *xtestInit(ExtensionRecord *slot);
// The proxy's own XTestCompareCursor reply to client: same (1 or 0) in
// byte 1, the client's sequence.
void xtestCompareCursorReply(ProxyClient *client, int same);
