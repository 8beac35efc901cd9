// Xext/forwarded/screensaver.h - MIT-SCREEN-SAVER: the screen saver's state, its
// notification events and the attributes of its window, forwarded with
// drawables and visuals translated toward the display. Keeps nothing but
// its record pointer (ProxyState::extensions.mitssRecord).
#pragma once

struct ExtensionRecord;

// Registers "MIT-SCREEN-SAVER" with its five requests and its event; NULL
// or a message.
const char *mitssInit(ExtensionRecord *slot);
