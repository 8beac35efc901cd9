// Xext/mbuf.cpp - Multi-Buffering: the image-buffer records and their
// release. The request handlers come with the extension.
#include "Xext/mbuf.h"

#include <cstdlib>

#include "Proxy/resource.h"
#include "Proxy/window.h"
#include "Proxy/xcore.h"
#include "runtime/links.h"

void mbufReleaseImageBuffer(MbufImageBuffer *buffer)
{
    if (buffer->window)
        linkUnlink(buffer->window->multiBuffers, buffer);
    free(buffer);
    uint32_t &count = proxyState->extensions.mbufBufferCount;
    if (count > 0)
        count--;
}

void mbufFreeWindowBuffers(ProxyWindow *window)
{
    while (MbufImageBuffer *buffer = window->multiBuffers) {
        // A buffer the table does not hold under its id would stay first in
        // the list for ever.
        if (resLookup(buffer->id, resKindMbufBuffer) == buffer)
            resRemove(buffer->id, resKindNone);
        else
            mbufReleaseImageBuffer(buffer);
    }
}
