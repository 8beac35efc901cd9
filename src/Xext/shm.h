// Xext/shm.h - MIT-SHM 1.1 served to clients, and shared memory as the
// proxy's own way of moving large images to and from a real display.
//
// Clients: every System V segment a client attaches is attached by the
// proxy too, so that it can read a client's image data out of the segment
// (and write converted data into it) where the real display cannot take
// the segment itself: a display that lacks MIT-SHM or is remote, or a
// visual the proxy emulates. Where the display can take it, the client's
// requests go on unchanged with the client's own segment id, and the image
// never crosses the proxy.
//
// One ShmClientSegment per shmid, shared by every segment id (of any
// client) that names it; each such id is in the resource table as kind 17
// and holds one reference. The records live in
// proxyState->extensions.shmSegments (the head's prev is the tail). The
// System V segment belongs to the client: the proxy only attaches and
// detaches it, never removes it. The proxy reads or writes a client's
// segment only within the size the system reports for it.
//
// The proxy's own transfers: shmSendPutImage and shmSendGetImage move an
// image through a temporary segment of the proxy's (dispShmCreate) on a
// client's link, from the thresholds below on. Main thread only.
#pragma once
#include <cstdint>

#include "Proxy/road/displaylink.h"

struct ExtensionRecord;
struct Head;
struct ProxyClient;
struct ShmPool;
struct ShmRoomHold;
struct ShmSegment;

struct ShmClientSegment {
    ShmClientSegment *next;
    ShmClientSegment *prev;
    uint32_t segmentId;       // the XID of the ShmAttach that made the record
    uint32_t shmid;           // System V identifier
    uint16_t extraReferences; // 0: one id names it
    uint8_t readOnly;         // attached read-only
    void *address;            // the proxy's own attachment
};

// Image data bytes from which PutImage data (core requests and the
// conversion of ShmPutImage) goes to a display through a segment of the
// proxy's, and from which shmSendGetImage reads through one. Process-wide:
// they keep their values across resets and change only when the init finds
// shmPutImageMinSize or shmGetImageMinSize in the environment. By default
// PutImage takes a segment for images larger than one read of the client,
// which are read straight into it (shmLendRequestRoom); set lower, smaller
// images are copied into one. Images waiting in a link's segments hold the
// client back as the link's backlog does (xmainSegmentBackLog).
extern uint32_t shmPutImageThreshold; // 65536; UINT32_MAX: never
extern uint32_t shmGetImageThreshold; // 16384

// The init of the registry's MIT-SHM entry. NULL or extRegister's message.
const char *shmInit(ExtensionRecord *slot);

// ---- Client segments ----

// The record a client's segment id names (kind 17), or NULL. For the
// extensions that take image data out of a client's segment.
ShmClientSegment *shmLookupSegment(uint32_t segmentId);
// The segment's size in bytes as the system reports it (IPC_STAT); 0 when
// the query fails.
uint64_t shmSegmentSize(const ShmClientSegment *segment);
// The proxy's address of bytes [offset, offset + length) of the segment,
// or NULL when that range does not lie wholly inside it (64-bit sums: no
// offset wraps).
uint8_t *shmSegmentBytes(const ShmClientSegment *segment, uint64_t offset, uint64_t length);
// Release of kind 17: one reference less; the last detaches the proxy's
// attachment (a failure is only logged), unlinks the record and frees it.
void shmReleaseSegment(ShmClientSegment *segment);

// ---- The proxy's own transfers ----

// Sends the image (data in the first display's layout for its format and
// depth, left pad 0) to the drawable (the client's id, mapped for the Head)
// as a ShmPutImage on the client's first link, out of the segments the
// link keeps attached for that (several, taken round-robin; one is filled
// again only once the display's answers show it is done with it). An image
// larger than those goes as ShmAttach, ShmPutImage and ShmDetach of a
// temporary segment that goes once a marker behind them is answered.
// 1 when sent that way, 0 when not (the caller then writes PutImage): no
// link with its setup written, MIT-SHM not served, no segment, or every
// segment still busy.
int shmSendPutImage(ProxyClient *client, Head *head, uint32_t drawable, uint32_t gc, int dstX,
                    int dstY, uint32_t width, uint32_t height, uint32_t depth, int format,
                    const uint8_t *data, uint64_t length);
// Room in one of the PutImage segments of the client's first link for a
// large core PutImage that is still arriving, so that the client's image
// is read straight into the segment and shmSendPutImage need not copy it:
// header holds the arrived bytes of the request (in BIG-REQUESTS form when
// bigForm), length its whole size. NULL when the request is no PutImage
// for a segment or no room is free; else the room, of length bytes, lent
// by *lender until shmReturnRequestRoom (the room's image is only read
// while the request is handled).
uint8_t *shmLendRequestRoom(ProxyClient *client, const uint8_t *header, uint32_t arrived,
                            uint32_t length, uint32_t bigForm, ShmPool **lender);
void shmReturnRequestRoom(ShmPool *lender);
// Keeps the image bytes [data, data + length) of the room lent for the
// request being handled past its handler, for a reader on another thread
// (a Recording's encoder): their segment is neither filled again nor
// detached, also once the link closed, until shmLetGoOfRoom. NULL when
// the bytes do not lie in the client's lent room. Main thread, both; NULL
// is let go of as nothing.
ShmRoomHold *shmHoldRequestRoom(ProxyClient *client, const uint8_t *data, uint64_t length);
void shmLetGoOfRoom(ShmRoomHold *hold);
// The link's PutImage segments go with it (xproxyCloseLink); one with a
// room lent out stays until the room comes back.
void shmFreeLinkPool(DisplayLink *link);
// True once the display has sent a packet for the link's request number
// request or a later one: it is done with that request.
bool shmLinkAnswered(const DisplayLink *link, uint32_t request);
// Asks the display, through a temporary segment, for a ZPixmap of the
// rectangle of the drawable (a display id, not mapped) at depth. The
// ShmGetImage's reply (or its error) goes to callback(link, reply, user)
// in order; without a callback it is dropped, user freed with free(). The
// caller destroys the segment (dispShmDestroy) once the reply came; its
// data is the reply's size (bytes 12-15) long. NULL when the image is
// below shmGetImageThreshold, the display cannot use MIT-SHM, MIT-SHM is
// not served or no segment can be made: the caller then uses GetImage.
ShmSegment *shmSendGetImage(DisplayLink *link, uint32_t drawable, int x, int y, uint32_t width,
                            uint32_t height, uint32_t depth, OrderedReplyFunction *callback,
                            void *user);
