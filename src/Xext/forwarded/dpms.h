// Xext/forwarded/dpms.h - DPMS: the display's power saving levels and timeouts,
// forwarded on the client's first DisplayLink. Keeps nothing but its
// record pointer (ProxyState::extensions.dpmsRecord).
#pragma once

struct ExtensionRecord;

// Registers "DPMS" with its eight requests; NULL or a message.
const char *dpmsInit(ExtensionRecord *slot);
