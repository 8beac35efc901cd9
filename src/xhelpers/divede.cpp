// xhelpers/divede.cpp - cursor pictures of the remote-control input library.
#include "xhelpers/divede.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/logging.h"
#include "runtime/memory.h"

size_t xrcCursorImageSize(const CursorImage *image)
{
    uint64_t rowBytes = (static_cast<uint64_t>(image->width) * image->bitsPerPixel + 7) / 8;
    uint64_t size = rowBytes * image->height;
    // On a 32-bit build the largest pictures do not fit: an allocation of
    // SIZE_MAX fails instead of a wrapped size that is too small.
    if constexpr (sizeof(size_t) < sizeof(uint64_t))
        if (size > SIZE_MAX)
            return SIZE_MAX;
    return static_cast<size_t>(size);
}

int xrcCursorImageCopy(const CursorImage *source, CursorImage *destination)
{
    size_t size = xrcCursorImageSize(source);
    CursorImage copy = *source;
    copy.image = NULL;
    copy.mask = NULL;
    // An empty picture has no bytes to hold: memAlloc(0) may answer NULL,
    // which must not read as running out of memory.
    if (source->image && size) {
        copy.image = static_cast<uint8_t *>(memDup(source->image, size));
        if (!copy.image)
            return 0;
    }
    if (source->mask && size) {
        copy.mask = static_cast<uint8_t *>(memDup(source->mask, size));
        if (!copy.mask) {
            free(copy.image);
            return 0;
        }
    }
    *destination = copy;
    return 1;
}

void xrcCursorImageFree(CursorImage *image)
{
    if (!image)
        return;
    if (image->mask != image->image)
        free(image->mask);
    free(image->image);
    image->image = NULL;
    image->mask = NULL;
}

// ---- Keyboard and pointer facts of a display ----

int xrcPrintProgress = 0;
uint32_t xrcMappingRefreshes = 0;

void xrcLog(Display *, const char *format, ...)
{
    if (!xrcPrintProgress)
        return;
    va_list arguments;
    va_start(arguments, format);
    fputc('\n', stdout);
    vfprintf(stdout, format, arguments);
    va_end(arguments);
    fflush(stdout);
}

int xrcMinKeycode(Display *display, uint32_t device)
{
    if (device != xrcCoreKeyboard)
        return 0;
    int min = 0, max = 0;
    XDisplayKeycodes(display, &min, &max);
    return min;
}

int xrcMaxKeycode(Display *display, uint32_t device)
{
    if (device != xrcCoreKeyboard)
        return 0;
    int min = 0, max = 0;
    XDisplayKeycodes(display, &min, &max);
    return max;
}

int xrcKeycodeCount(Display *display, uint32_t device)
{
    if (device != xrcCoreKeyboard)
        return 0;
    return xrcMaxKeycode(display, device) - xrcMinKeycode(display, device) + 1;
}

int xrcGetPointerMapping(Display *display, uint32_t device)
{
    if (device != xrcCorePointer)
        return 0;
    unsigned char map[256];
    return XGetPointerMapping(display, map, sizeof map);
}

void xrcMappingNotify(XEvent *event)
{
    if (event->xany.send_event)
        return;
    Display *display = event->xany.display;
    if (event->type != MappingNotify) {
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    XMappingEvent *mapping = &event->xmapping;
    switch (mapping->request) {
    case MappingModifier:
        xrcLog(display, "Refresh modifier mapping...");
        XRefreshKeyboardMapping(mapping);
        break;
    case MappingKeyboard:
        xrcLog(display, "Refresh keyboard mapping...");
        XRefreshKeyboardMapping(mapping);
        break;
    case MappingPointer:
        xrcLog(display, "Refresh pointer mapping...");
        break;
    default:
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    xrcMappingRefreshes++;
}
