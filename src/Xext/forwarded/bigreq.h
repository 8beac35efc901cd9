// Xext/forwarded/bigreq.h - BIG-REQUESTS: requests longer than 262140 bytes.
//
// The client's BigReqEnable goes to the display on its first DisplayLink;
// once that well-formed request has been forwarded the client's
// BIG-REQUESTS flag is set, and from then on the client parser reads its
// requests of length field 0 in BIG-REQUESTS form, up to
// ProxyState::maxBigRequestBytes. That limit starts at all ones and only
// ever falls: every BigReqEnable answer that passes the proxy lowers it to
// the display's own maximum, so with several displays the smallest holds
// for every client. The client's further DisplayLinks get a BigReqEnable of
// the proxy's own (its answer consumed, only its maximum noted), so that
// what the proxy writes there on the client's behalf may be long too.
//
// Main thread only.
#pragma once
#include <cstdint>

struct DisplayLink;
struct ExtensionRecord;
struct RequestWriter;

// Registers minor 0 with its handler and sets bigreqRecord. NULL or a message.
const char *bigreqInit(ExtensionRecord *slot);
// BigReqEnable through any writer (a link, a Recording); only while
// bigreqRecord is set. Nonzero when written.
int bigreqWriteEnable(RequestWriter *writer);
// BigReqEnable on a link of the proxy's own, before anything else of the
// client reaches it; its answer lowers maxBigRequestBytes and goes no
// further. Nonzero when written.
int bigreqEnableLink(DisplayLink *link);
// Lowers maxBigRequestBytes to a display's maximum (in 4-byte units) when
// that is smaller.
void bigreqNoteMaximum(uint32_t units);
