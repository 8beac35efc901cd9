// Xext/doublebuf.cpp - DOUBLE-BUFFER: the back-buffer records and their
// release. The request handlers and the emulation come with the extension.
#include "Xext/doublebuf.h"

#include <cstdlib>

#include "Proxy/resource.h"
#include "Proxy/xcore.h"

namespace {

void unlink(DbeBackBuffer *buffer)
{
    DbeBackBuffer *&head = proxyState->extensions.dbeBackBuffers;
    if (buffer == head)
        head = buffer->next;
    else if (buffer->prev)
        buffer->prev->next = buffer->next;
    if (buffer->next)
        buffer->next->prev = buffer->prev;
    else if (head)
        head->prev = buffer->prev;
}

DbeBackBuffer *firstOfWindow(const ProxyWindow *window)
{
    for (DbeBackBuffer *buffer = proxyState->extensions.dbeBackBuffers; buffer;
         buffer = buffer->next)
        if (buffer->window == window)
            return buffer;
    return NULL;
}

} // namespace

void dbeReleaseBackBuffer(DbeBackBuffer *buffer)
{
    unlink(buffer);
    free(buffer);
}

void dbeFreeWindowBackBuffers(ProxyWindow *window)
{
    while (DbeBackBuffer *buffer = firstOfWindow(window)) {
        // A record the table does not hold under its name would never leave
        // the list through the table, and the loop would not end.
        if (resLookup(buffer->name, resKindDbeBackBuffer) == buffer)
            resRemove(buffer->name, resKindNone);
        else
            dbeReleaseBackBuffer(buffer);
    }
}
