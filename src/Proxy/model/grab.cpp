// Proxy/model/grab.cpp - the grab model: active pointer and keyboard grabs with
// the device freezes they cause, their release checks, and the freeing of
// passive grabs. The passive grabs are made by the GrabButton and GrabKey
// handlers and activated by the input events.
#include "Proxy/model/grab.h"

#include <cstdlib>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/heldinput.h"
#include "Proxy/screens/xpointer.h"
#include "Xext/trell/trell.h"
#include "runtime/links.h"
#include "runtime/logging.h"

namespace {

constexpr uint8_t modeSynchronous = 0;
constexpr uint32_t devicePointer = 256, deviceKeyboard = 257;
constexpr uint32_t grabPollMs = 60;

// The poll that the active pointer grab added: a poll is removed by
// count, so one that could not be added must not be removed either.
bool grabPollAdded;

void thaw(FreezeState *freeze)
{
    freeze->client = NULL;
    freeze->mode = winFreezeNone;
}

// The live window of the id when it is viewable, else NULL.
ProxyWindow *viewableWindow(uint32_t id)
{
    auto *window = static_cast<ProxyWindow *>(resLookupWindow(id));
    return window && window->viewable ? window : NULL;
}

// A release by another client than the holder is refused (and logged when
// someone holds the grab, or always when logWithoutGrab); the holder and
// the proxy itself (NULL) may release with time 0 or a time neither before
// the grab's nor after the server time.
bool ungrabAllowed(const char *request, ProxyClient *holder, uint32_t grabTime, ProxyClient *client,
                   uint32_t time, bool logWithoutGrab)
{
    if (client && client != holder) {
        if (holder || logWithoutGrab)
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("Not grab client in %s #%u by %s", request, client->requestCount,
                              scrClientName(client)));
        return false;
    }
    if (time != 0 && static_cast<int32_t>(time - grabTime) < 0) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Time too old in %s (0x%x < 0x%x) by %s", request, time, grabTime,
                          scrClientName(client)));
        return false;
    }
    uint32_t now = proxyState->serverTime;
    if (time != 0 && static_cast<int32_t>(time - now) > 0) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Time too new in %s (0x%x > 0x%x) by %s", request, time, now,
                          scrClientName(client)));
        return false;
    }
    return true;
}

} // namespace

// ---- Pointer ----

int winGrabPointer(uint32_t device, ProxyClient *client, uint32_t window, uint32_t confineTo,
                   uint8_t ownerEvents, uint32_t eventMask, uint8_t pointerMode,
                   uint8_t keyboardMode, ProxyCursor *cursor, uint32_t time, uint8_t passive)
{
    if (!viewableWindow(window)) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Invalid pointer grab window 0x%x by %s", window, scrClientName(client)));
        return 0;
    }
    ProxyWindow *confine = confineTo ? viewableWindow(confineTo) : NULL;
    if (confineTo && !confine) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Invalid pointer grab confine-to window 0x%x", confineTo));
        return 0;
    }
    PointerGrabState &grab = proxyState->pointerGrab;
    // A grab still held would keep its cursor reference and its poll.
    if (grab.client)
        winUngrabPointer(device, NULL, 0);
    static uint32_t grabsMade;
    grab = PointerGrabState{client, confine,     cursor,  window, eventMask,
                            time,   ownerEvents, passive, 0,      ++grabsMade};
    if (cursor) {
        cursor->references++;
        if (recordingCount != 0)
            mainUpdatePointerWindow(device);
    }
    uint8_t freeze = passive ? winFreezePassiveGrab : winFreezePointerGrab;
    if (pointerMode == modeSynchronous)
        winFreezePointer(device, client, freeze);
    else if (proxyState->pointerFreeze.client == client)
        winThawPointer(device);
    if (keyboardMode == modeSynchronous)
        winFreezeKeyboard(deviceKeyboard, client, freeze);
    if (recordingCount != 0 && confine)
        trellRecordPointerConfine(confine->id);
    grabPollAdded = xproxyAddPointerPoll(grabPollMs) != 0;
    return 1;
}

int winCheckUngrabPointer(uint32_t, ProxyClient *client, uint32_t time)
{
    const PointerGrabState &grab = proxyState->pointerGrab;
    return ungrabAllowed("UngrabPointer", grab.client, grab.time, client, time, false);
}

int winUngrabPointer(uint32_t device, ProxyClient *client, uint32_t time)
{
    if (!winCheckUngrabPointer(device, client, time))
        return 0;
    PointerGrabState &grab = proxyState->pointerGrab;
    if (grab.client && grabPollAdded) {
        xproxyRemovePointerPoll(grabPollMs);
        grabPollAdded = false;
    }
    grab.client = NULL;
    grab.window = 0;
    grab.watched = 0;
    heldGrabEnded();
    uint8_t mode = proxyState->pointerFreeze.mode;
    if (mode == winFreezeSyncDevice || mode == winFreezeSyncBoth || mode == winFreezePointerGrab ||
        mode == winFreezePassiveGrab)
        winThawPointer(device);
    if (proxyState->keyboardFreeze.mode == winFreezePointerGrab)
        winThawKeyboard(deviceKeyboard);
    if (recordingCount != 0) {
        trellRunDelayedStops();
        if (grab.confineTo)
            trellRecordPointerConfine(0);
    }
    if (grab.cursor)
        resReleaseCursor(grab.cursor);
    grab.cursor = NULL;
    grab.confineTo = NULL;
    return 1;
}

// ---- Keyboard ----

int winGrabKeyboard(uint32_t device, ProxyClient *client, uint32_t window, uint8_t ownerEvents,
                    uint8_t pointerMode, uint8_t keyboardMode, uint32_t key, uint32_t time,
                    uint8_t passive)
{
    if (!viewableWindow(window)) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Keyboard grab window no longer valid"));
        return 0;
    }
    KeyboardGrabState &grab = proxyState->keyboardGrab;
    // A grab still held would keep the freezes it caused.
    if (grab.client)
        winUngrabKeyboard(device, NULL, 0);
    grab = KeyboardGrabState{client, window, key, time, static_cast<uint8_t>(ownerEvents != 0),
                             passive};
    uint8_t freeze = passive ? winFreezePassiveGrab : winFreezeKeyboardGrab;
    if (keyboardMode == modeSynchronous)
        winFreezeKeyboard(device, client, freeze);
    else if (proxyState->keyboardFreeze.client == client)
        winThawKeyboard(device);
    if (pointerMode == modeSynchronous)
        winFreezePointer(devicePointer, client, freeze);
    return 1;
}

int winCheckUngrabKeyboard(uint32_t, ProxyClient *client, uint32_t time)
{
    const KeyboardGrabState &grab = proxyState->keyboardGrab;
    return ungrabAllowed("UngrabKeyboard", grab.client, grab.time, client, time, true);
}

int winUngrabKeyboard(uint32_t device, ProxyClient *client, uint32_t time)
{
    if (!winCheckUngrabKeyboard(device, client, time))
        return 0;
    KeyboardGrabState &grab = proxyState->keyboardGrab;
    grab.client = NULL;
    grab.window = 0;
    uint8_t mode = proxyState->keyboardFreeze.mode;
    if (mode == winFreezeSyncDevice || mode == winFreezeSyncBoth || mode == winFreezeKeyboardGrab ||
        mode == winFreezePassiveGrab)
        winThawKeyboard(device);
    if (proxyState->pointerFreeze.mode == winFreezeKeyboardGrab)
        winThawPointer(devicePointer);
    if (recordingCount != 0)
        trellRunDelayedStops();
    return 1;
}

// ---- Freezes ----

void winFreezePointer(uint32_t, ProxyClient *client, uint8_t mode)
{
    proxyState->pointerFreeze = FreezeState{client, mode};
}

void winFreezeKeyboard(uint32_t, ProxyClient *client, uint8_t mode)
{
    proxyState->keyboardFreeze = FreezeState{client, mode};
}

void winThawPointer(uint32_t)
{
    thaw(&proxyState->pointerFreeze);
}

void winThawKeyboard(uint32_t)
{
    thaw(&proxyState->keyboardFreeze);
}

// ---- Passive grabs ----

void xcoreFreePassiveGrab(PassiveGrab *grab, ProxyClient *client)
{
    if (grab->cursor && grab->cursor != passiveGrabKeyMarker)
        resReleaseCursor(grab->cursor);
    linkUnlink(client->passiveGrabs, grab);
    free(grab);
}
