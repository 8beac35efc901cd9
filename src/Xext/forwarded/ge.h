// Xext/forwarded/ge.h - the Generic Event Extension: its one request, the version
// query, forwarded and answered with the proxy's registered version. The
// GenericEvents themselves reach the proxy's event handlers by the
// extension that sent them, not through this block. Keeps nothing but its
// record pointer (ProxyState::extensions.geRecord).
#pragma once

struct ExtensionRecord;

// Registers "Generic Event Extension"; NULL or a message.
const char *geInit(ExtensionRecord *slot);
