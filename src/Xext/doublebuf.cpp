// Xext/doublebuf.cpp - DOUBLE-BUFFER: the back-buffer records and their
// release. The request handlers and the emulation come with the extension.
#include "Xext/doublebuf.h"

#include <cstdlib>

#include "Proxy/resource.h"
#include "Proxy/xcore.h"
#include "runtime/links.h"

namespace {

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
    linkUnlink(proxyState->extensions.dbeBackBuffers, buffer);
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
