// Proxy/road/xmain.h - reading and writing a client, and keeping the reading of
// clients and displays in balance: flow control pauses a client whose links
// back up and the links of a client that does not read its output; a server
// grab pauses every other client.
//
// All of this runs in callbacks of the event loop on the main thread.
#pragma once
#include <cstdint>

struct ProxyClient;

// The client that holds a server grab, or NULL.
extern ProxyClient *serverGrabClient;
// Link OutBuffer capacity above which its client is not read, and client
// OutBuffer capacity above which the client's links are not read.
constexpr uint32_t xmainLinkBackLog = 0x20000;
constexpr uint32_t xmainClientBackLog = 0x80000;
// Image bytes in the proxy's own PutImage segments that the display has not
// yet been seen to take, above which their client is not read either. Two
// large images in flight keep the display busy while the next is read.
constexpr uint32_t xmainSegmentBackLog = 0x100000;
// A client is not read either while one of its links has more sequence ring
// blocks than this: over 16000 requests wait for their answers (a client that
// floods requests and never reads the replies would grow the ring for as long
// as the real server buffers them).
constexpr uint32_t xmainRingBlockLimit = 4;
// Nor while a link may owe it more than this many reply bytes: a client that
// asks for images and reads none would otherwise have the display make
// thousands of them, for seconds in which it serves no other client.
constexpr uint64_t xmainReplyBytesLimit = 8u << 20;

// Read watcher and 8 ms re-parse timer (user data: the client).
int xmainClientReadable(void *client);
int xmainReparseClient(void *client);

// Writes a packet at once (swapped for a client of the other byte order).
void xmainWriteToClient(const uint8_t *packet, uint32_t length, const char *layout,
                        ProxyClient *client);
// Reserves and copies into the client's OutBuffer; NULL when it cannot grow.
uint8_t *scrCopyForClient(const uint8_t *packet, uint32_t length, const char *layout,
                          ProxyClient *client);
// The OutBuffer's data-pending callback: adds the write watcher.
int xproxyWatchClientOutput(void *client);
// Write watcher; 0 after it stopped the client (then forget the client).
int xmainClientWritable(void *client);
// Flushes what the client's socket takes at once, never waiting for the
// client: one that stopped reading must not hold the proxy and its other
// clients. 1 when all was sent; else the rest stays queued.
int xmainFlushClient(ProxyClient *client);
// Flushes an OutBuffer completely within ms in all; 1 when all was sent, 0 on
// a write error or when the time is up.
struct OutBuffer;
int xmainFlushWithin(OutBuffer *output, int ms);

void xmainUpdateFlowControl(ProxyClient *client);
// The reader thread filled the client's large request (arrived), or its
// connection ended first: the client is stopped then.
void xmainBigReadEnded(ProxyClient *client, bool arrived);
// xmainUpdateFlowControl, but a client it lets be read takes a turn behind
// those that have one now rather than being read at once.
void xmainResumeBehindOthers(ProxyClient *client);
// The request just forwarded on the current client's first link asks for a
// reply of at most bytes. Past xmainReplyBytesLimit the client's parser
// pauses after it and a marker follows on the link; the marker's answer,
// which comes after every reply asked for before, clears the count and
// lets the client be read again.
void xmainExpectReplyBytes(uint64_t bytes);
// A reply that was counted so has arrived on link: a client that waits for
// each image before asking the next never reaches the limit.
void xmainReplyBytesArrived(struct DisplayLink *link, uint64_t bytes);
void xmainGrabServer(ProxyClient *client);
void xmainUngrabServer();

// Flushes every link in order; NULL, or the broken-connection text of the
// first link that failed (the owner is not stopped here).
const char *scrFlushClientLinks(ProxyClient *client);

// ---- Events of the proxy's own connection to the real display ----

struct DisplayLink;
struct Head;
struct RequestWriter;
typedef struct _XDisplay Display;

// Handles what the display's Xlib queue holds; mode 1 reads the connection
// first (XEventsQueued's QueuedAfterReading), mode 0 takes only what is
// queued. Flushes the pointer Head's connection afterwards.
void xmainDisplayEvents(Display *display, int mode);
// Every-pass Order while a display is connected: drains the queues that
// Xlib filled while the proxy made requests of its own.
int mainDrainDisplayQueues(void *unused);
// Read watcher of a RealDisplay's connection.
int mainDisplayReadable(void *realDisplay);
// Installs the Head's MetaScreen's installed colormaps on its display:
// through the writer when given, else directly with a flush.
void mainInstallHeadColormaps(Head *head, RequestWriter *writer);

#ifdef _X11_XLIB_H_
// The Xlib font of the name on the link's display (the first display's for
// NULL), after a round trip on the link when the client's last SetFontPath
// may not have reached the display yet; NULL when the display has no such
// font or is closed.
XFontStruct *xmainLoadQueryFont(DisplayLink *link, const char *name);
#endif
