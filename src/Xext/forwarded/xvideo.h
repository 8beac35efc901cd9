// Xext/forwarded/xvideo.h - XVideo 2.2, forwarded, with its ports routed to their
// MetaScreens.
//
// At init the proxy asks each Head's display for its adaptors and keeps the
// lists on the Heads; the ports of the adaptors of each MetaScreen's first
// Head become XvPortRanges of that MetaScreen. A request that names a port
// makes the port's MetaScreen the client's current one, so the drawable it
// names is mapped for that MetaScreen's first Head and the recorder files
// it there. Ports of further Heads, and ports the proxy never heard of,
// change nothing. Port, encoding and atom ids are the display's own and
// pass unchanged. Main thread only; ranges and lists live from the init
// to the close hook, and nothing changes them in between.
#pragma once
#include <cstdint>

struct ExtensionRecord;
struct MetaScreen;
struct ShmClientSegment;

// The ports [basePort, basePort + portCount) of one adaptor of the
// MetaScreen's first Head, in proxyState->extensions.xvPortRanges (the
// head's prev is the tail).
struct XvPortRange {
    XvPortRange *next;
    XvPortRange *prev;
    MetaScreen *screen;
    uint32_t adaptorIndex; // its place in the Head's adaptor list
    uint32_t basePort;
    uint16_t portCount;
    uint8_t type; // the adaptor's XvInputMask / XvOutputMask ... bits
};

// Queries the adaptors of every online Head's display, makes the port
// ranges, registers "XVideo" with minors 0-19, its two events and three
// errors, and sets xvRecord. NULL or a message.
const char *xvInit(ExtensionRecord *slot);

// The first range in list order that holds port, or NULL.
XvPortRange *xvFindPortRange(uint32_t port);
// The range's MetaScreen becomes the current client's current MetaScreen;
// with describe set the port is described to the Recordings, while there
// are any. A port in no range changes nothing.
void xvSelectPortScreen(uint32_t port, int describe);
// The range that already holds basePort, else a new one appended; NULL
// when memory runs out (the adaptor's ports are then not routed).
XvPortRange *xvAddPortRange(MetaScreen *screen, uint32_t adaptorIndex, uint32_t basePort,
                            uint16_t portCount, uint8_t type);
// The image data of a recorded xvShmPutImage: the segment's bytes from the
// offset, as many as the image's own size (0: not known) and never past
// the segment's end; NULL with *length 0 when the offset lies at or past
// the end, or the segment's size cannot be read.
const uint8_t *xvShmImageBytes(const ShmClientSegment *segment, uint64_t offset, uint64_t imageSize,
                               uint64_t *length);
