// Xext/mbuf.cpp - Multi-Buffering: the image-buffer records and their
// release. The request handlers come with the extension.
#include "Xext/mbuf.h"

#include <cstdlib>

#include "Proxy/resource.h"
#include "Proxy/window.h"
#include "Proxy/xcore.h"

namespace {

void unlink(MbufImageBuffer *buffer)
{
    ProxyWindow *window = buffer->window;
    if (!window)
        return;
    MbufImageBuffer *&head = window->multiBuffers;
    if (buffer == head)
        head = buffer->next;
    else if (buffer->prev)
        buffer->prev->next = buffer->next;
    if (buffer->next)
        buffer->next->prev = buffer->prev;
    else if (head)
        head->prev = buffer->prev;
}

} // namespace

void mbufReleaseImageBuffer(MbufImageBuffer *buffer)
{
    unlink(buffer);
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
