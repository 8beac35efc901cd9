// xhelpers/divede.cpp - cursor pictures of the remote-control input library.
#include "xhelpers/divede.h"

#include <cstdint>
#include <cstdlib>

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
