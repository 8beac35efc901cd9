// Xext/forwarded/xinerama.h - XINERAMA: the display's screen layout, forwarded with
// the window of a request translated toward the display; the display's
// answers reach the client as they are. Also the head count of a
// MetaScreen, which the GLX code and the recorder read. Keeps nothing but
// its record pointer (ProxyState::extensions.xineramaRecord).
#pragma once
#include <cstdint>

struct ExtensionRecord;
struct MetaScreen;

// Registers "XINERAMA" with its six requests; NULL or a message.
const char *xineramaInit(ExtensionRecord *slot);
// The number of Heads of the MetaScreen (NULL: of the first one); 0 while
// there is no MetaScreen.
uint16_t xineramaHeadCount(const MetaScreen *screen);
