// Xext/forwarded/xpext.h - XpExtension: printing with print contexts, jobs,
// documents, pages and attributes, forwarded with the page's window and the
// document's drawable translated toward the display. Print contexts live on
// the display only; the proxy keeps nothing but its record pointer
// (ProxyState::extensions.xpRecord).
#pragma once

struct ExtensionRecord;

// Registers "XpExtension" with its minors 0-24, two events and three
// errors; NULL or a message.
const char *xpInit(ExtensionRecord *slot);
