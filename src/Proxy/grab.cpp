// Proxy/grab.cpp - freeing passive grabs. The grabs are made by the
// GrabButton and GrabKey handlers and activated by the input events.
#include "Proxy/grab.h"

#include <cstdlib>

#include "Proxy/clientconnection.h"
#include "Proxy/resource.h"

void xcoreFreePassiveGrab(PassiveGrab *grab, ProxyClient *client)
{
    if (grab->cursor && grab->cursor != passiveGrabKeyMarker)
        resReleaseCursor(grab->cursor);
    PassiveGrab *&head = client->passiveGrabs;
    if (grab == head)
        head = grab->next;
    else if (grab->prev)
        grab->prev->next = grab->next;
    if (grab->next)
        grab->next->prev = grab->prev;
    else if (head)
        head->prev = grab->prev;
    free(grab);
}
