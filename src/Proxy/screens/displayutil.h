// Proxy/screens/displayutil.h - small utilities on a Head's display: reading a
// pixmap back, converting images to another layout and size, testing a
// rectangle against a drawable, mapping display ids to the proxy's, and
// re-creating a cursor on a client's link. Main thread only.
#pragma once
#include <cstdint>

struct Head;
struct ProxyClient;
struct ProxyCursor;
struct ProxyPixmap;
struct Rect;
struct RequestWriter;
typedef struct _XImage XImage;

// 1 when the rectangle lies inside the drawable: within a pixmap's size, or
// within a viewable window's box (border included, shapes aside) and its
// screen. An empty rectangle never does; an unknown drawable always does.
int mainRectInDrawable(uint32_t drawable, int x, int y, int width, int height);
// The proxy's id for the real root (or proxy root window) and default
// colormap of a MetaScreen's first Head; any other id unchanged.
uint32_t mainProxyIdOfDisplayId(uint32_t id);
// The whole pixmap as the Head's display holds it, in the proxy's scratch
// image (pixToStaticImage: rewritten by the next call). NULL after a log
// line on the Xhint channel.
XImage *mainGetPixmapImage(ProxyPixmap *pixmap, Head *head);
// The source data (in the Head's display layout) scaled into the area of
// the destination data (in the first real display's layout of the
// destination depth), same format. The caller frees the returned header
// with free(); both data buffers stay the caller's. NULL when an image
// cannot be made.
XImage *mainConvertImage(Head *head, char *sourceData, int sourceWidth, int sourceHeight,
                         int format, int sourceDepth, char *destinationData, int destinationWidth,
                         int destinationHeight, int destinationDepth, const Rect *area);
// Re-creates a core cursor under cursorId on the writer (a link of client),
// with depth-1 pixmaps of the client's ids on the Head's real root. 0 as
// soon as a request cannot be written.
int mainCopyCursorToLink(ProxyCursor *cursor, ProxyClient *client, RequestWriter *writer,
                         uint32_t cursorId, Head *head);
