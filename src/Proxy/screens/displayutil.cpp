// Proxy/screens/displayutil.cpp - utilities on a Head's display.
#include "Proxy/screens/displayutil.h"

#include <X11/Xlib.h>
#include <cstdlib>

#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "runtime/bits.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/divede.h"
#include "xhelpers/region.h"
#include "xhelpers/ximage.h"

// ---- Rectangles ----

// The display measures against the window's box, border included, whatever
// its bounding shape.
static int rectInWindow(ProxyWindow *window, int x, int y, int width, int height)
{
    if (!window->viewable)
        return 0;
    int border = window->borderWidth;
    if (x < -border || y < -border || int64_t(x) + width > window->width + border ||
        int64_t(y) + height > window->height + border)
        return 0;
    Rect moved{x + window->absX, y + window->absY, width, height};
    return rectContains(&moved, &window->screen->rectangle);
}

int mainRectInDrawable(uint32_t drawable, int x, int y, int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    if (ProxyPixmap *pixmap = resLookupPixmap(drawable))
        return x >= 0 && y >= 0 && int64_t(x) + width <= pixmap->width &&
               int64_t(y) + height <= pixmap->height;
    ProxyWindow *window = static_cast<ProxyWindow *>(resLookupWindow(drawable));
    if (window == NULL)
        return 1;
    return rectInWindow(window, x, y, width, height);
}

// ---- Ids ----

uint32_t mainProxyIdOfDisplayId(uint32_t id)
{
    if (id <= 1)
        return id;
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next) {
        Head *head = screen->heads;
        if (head == NULL)
            continue;
        if (id == head->realRoot || id == head->rootWindow)
            return screen->rootId;
        if (id == head->defaultColormap)
            return screen->defaultColormap;
    }
    return id;
}

// ---- Images ----

XImage *mainGetPixmapImage(ProxyPixmap *pixmap, Head *head)
{
    uint32_t id = resPixmapOnHead(pixmap, head);
    XImage *image = head->display == NULL ? NULL
                                          : XGetImage(head->display, id, 0, 0, pixmap->width,
                                                      pixmap->height, AllPlanes, ZPixmap);
    if (image == NULL) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("XGetImage(display=%s pixmap=0x%x) failed", head->name, id));
        return NULL;
    }
    ximgSetAccessors(image);
    return pixToStaticImage(image, pixmap->depth);
}

// A heap header over data in the display's layout; NULL when out of memory.
static XImage *wrapData(Display *display, char *data, int width, int height, int format, int depth)
{
    XImage *image = static_cast<XImage *>(memCalloc(1, sizeof(XImage)));
    if (image == NULL)
        return NULL;
    ximgInitImage(image, width, height, 0, data, ximgDisplayFormat(display, format, depth, NULL));
    return image;
}

XImage *mainConvertImage(Head *head, char *sourceData, int sourceWidth, int sourceHeight,
                         int format, int sourceDepth, char *destinationData, int destinationWidth,
                         int destinationHeight, int destinationDepth, const Rect *area)
{
    if (head->display == NULL || realDisplayList == NULL || realDisplayList->display == NULL)
        return NULL;
    XImage *source =
        wrapData(head->display, sourceData, sourceWidth, sourceHeight, format, sourceDepth);
    if (source == NULL)
        return NULL;
    XImage *destination = wrapData(realDisplayList->display, destinationData, destinationWidth,
                                   destinationHeight, format, destinationDepth);
    if (destination != NULL)
        ximgScaleArea(source, 0, 0, sourceWidth, sourceHeight, destination, area->x, area->y,
                      area->width, area->height, 0);
    free(source); // the data is the caller's
    return destination;
}

// ---- Cursors ----

// A depth-1 image of the cursor's bitmap (rows of whole bytes, the first
// pixel in bit 0) in the display's bitmap layout; NULL when out of memory.
static XImage *cursorBitmap(Display *display, const CursorImage *image, const uint8_t *bits)
{
    XImage *bitmap = wrapData(display, NULL, image->width, image->height, ZPixmap, 1);
    if (bitmap == NULL)
        return NULL;
    if (bitmap->data == NULL) {
        free(bitmap);
        return NULL;
    }
    uint32_t rowBytes = (image->width + 7u) / 8u;
    for (int y = 0; y < image->height; y++)
        for (int x = 0; x < image->width; x++)
            bitmap->f.put_pixel(bitmap, x, y, (bits[y * rowBytes + x / 8] >> (x % 8)) & 1);
    return bitmap;
}

static void freeBitmap(XImage *bitmap)
{
    free(bitmap->data);
    free(bitmap);
}

// A fresh pixmap of the client holding bits, or 0 when a request could not
// be written (or memory ran out).
static uint32_t writeBitmap(ProxyClient *client, RequestWriter *writer, Head *head,
                            const CursorImage *image, const uint8_t *bits, uint32_t gc)
{
    XImage *bitmap = cursorBitmap(head->display, image, bits);
    if (bitmap == NULL)
        return 0;
    uint32_t pixmap = resNewId(client);
    int written =
        xprotoWriteCreatePixmap(writer, pixmap, head->realRoot, image->width, image->height, 1) &&
        xprotoWritePutImage(writer, pixmap, gc, bitmap, 0, 0);
    freeBitmap(bitmap);
    return written ? pixmap : 0;
}

int mainCopyCursorToLink(ProxyCursor *cursor, ProxyClient *client, RequestWriter *writer,
                         uint32_t cursorId, Head *head)
{
    logProblem("UNE", __FILE__, __LINE__);
    const CursorImage *image = &cursor->images[0];
    GC depthGC = head->display ? dispDepthGC(head->display, head->screen, 1) : NULL;
    if (depthGC == NULL)
        return 0;
    // The GC was made on the proxy's own connection: the link may use it
    // only once the display has it.
    XSync(head->display, False);
    uint32_t gc = static_cast<uint32_t>(XGContextFromGC(depthGC));
    uint32_t source = writeBitmap(client, writer, head, image, image->image, gc);
    if (source == 0)
        return 0;
    uint32_t mask = 0;
    if (image->mask != NULL &&
        (mask = writeBitmap(client, writer, head, image, image->mask, gc)) == 0)
        return 0;
    const XColor &fore = image->foreground, &back = image->background;
    if (!xprotoWriteCreateCursor(writer, cursorId, source, mask, fore.red, fore.green, fore.blue,
                                 back.red, back.green, back.blue, image->hotX, image->hotY))
        return 0;
    if (!xprotoWriteFreePixmap(writer, source))
        return 0;
    return mask == 0 || xprotoWriteFreePixmap(writer, mask);
}
