// Proxy/grab.cpp - freeing passive grabs. The grabs are made by the
// GrabButton and GrabKey handlers and activated by the input events.
#include "Proxy/grab.h"

#include <cstdlib>

#include "Proxy/clientconnection.h"
#include "Proxy/resource.h"
#include "runtime/links.h"

void xcoreFreePassiveGrab(PassiveGrab *grab, ProxyClient *client)
{
    if (grab->cursor && grab->cursor != passiveGrabKeyMarker)
        resReleaseCursor(grab->cursor);
    linkUnlink(client->passiveGrabs, grab);
    free(grab);
}
