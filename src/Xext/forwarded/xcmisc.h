// Xext/forwarded/xcmisc.h - XC-MISC: free resource ids for a client.
//
// A client's ids lie in the range the real display gave its first
// DisplayLink, so the display's answers fit the client as they are: the
// three requests are forwarded, and only the version of GetVersion is the
// proxy's own. Main thread only.
#pragma once

struct ExtensionRecord;

// Registers minors 0 to 2 and sets xcmiscRecord. NULL or a message.
const char *xcmiscInit(ExtensionRecord *slot);
