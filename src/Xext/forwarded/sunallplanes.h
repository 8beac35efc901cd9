// Xext/forwarded/sunallplanes.h - SUN_ALLPLANES: points, lines, segments and
// rectangles drawn into every plane of a drawable, forwarded with the
// drawable translated toward the display. Keeps nothing but its record
// pointer (ProxyState::extensions.allplanesRecord).
#pragma once

struct ExtensionRecord;

// Registers "SUN_ALLPLANES" with its six requests; NULL or a message.
const char *allplanesInit(ExtensionRecord *slot);
