// Xext/forwarded/fbpm.h - FBPM: the frame buffer's power levels, forwarded on the
// client's first DisplayLink. Its minors 2 and 3 have no row and are
// refused with BadRequest. Keeps nothing but its record pointer
// (ProxyState::extensions.fbpmRecord).
#pragma once

struct ExtensionRecord;

// Registers "FBPM" with its six requests; NULL or a message.
const char *fbpmInit(ExtensionRecord *slot);
