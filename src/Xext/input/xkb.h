// Xext/input/xkb.h - XKEYBOARD 1.0, served by forwarding: keymaps, controls,
// names, geometry and indicators all live in the real display. The proxy
// keeps only its record (xkbRecord) and, per client, whether it has sent
// XkbUseExtension (ProxyClient::xkbUsed), so that a snapshot can switch the
// extension on for a recording before recorded XKEYBOARD traffic.
// Main thread only.
#pragma once

struct ExtensionRecord;
struct StateCopy;

// The registry's record while XKEYBOARD is served; NULL otherwise.
extern ExtensionRecord *xkbRecord;

// Registers "XKEYBOARD" with minors 0, 1, 3-25 and 101, its one event code
// and the error xkbBadKeyboard, and sets xkbRecord. NULL or a message.
const char *xkbInit(ExtensionRecord *slot);
// Writes one XkbUseExtension of the registered version into the copy's
// writer when some client has used XKEYBOARD and the writer is a
// Recording's that records state requests; nothing otherwise, nor when the
// writer has no room.
void xkbWriteUseExtension(StateCopy *copy);
