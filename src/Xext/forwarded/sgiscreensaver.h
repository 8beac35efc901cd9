// Xext/forwarded/sgiscreensaver.h - SCREEN-SAVER, the other screen saver extension:
// enabling and disabling the saver, forwarded, with its two events passed
// on. Keeps nothing but its record pointer
// (ProxyState::extensions.sgissRecord).
#pragma once

struct ExtensionRecord;

// Registers "SCREEN-SAVER" with its three requests and two events; NULL or
// a message.
const char *sgissInit(ExtensionRecord *slot);
