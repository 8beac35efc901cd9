// Xext/forwarded/hpext.h - HPExtension: input devices, device grabs and focus, clip
// lists and window registration of that vendor's displays, forwarded with
// windows translated toward the display and the display's events and
// errors passed on. No state: devices and grabs live on the display.
#pragma once

struct ExtensionRecord;

// Registers "HPExtension" with its minors 1-37, twelve events and three
// errors; NULL or a message.
const char *hpInit(ExtensionRecord *slot);
