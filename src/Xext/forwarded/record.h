// Xext/forwarded/record.h - RECORD: the display's recording contexts, forwarded as
// they came. The proxy keeps each context id in the resource table (kind
// 19, the creating ProxyClient as object), so that the client whose context
// is enabled, and which waits for recorded data, is left out of the passes
// that wait for every client (ProxyClient::recordContextEnabled).
#pragma once

struct ExtensionRecord;

// Registers "RECORD" with its eight requests and its error; NULL or a
// message. RECORD keeps no record pointer and has no close hook.
const char *recordInit(ExtensionRecord *slot);
