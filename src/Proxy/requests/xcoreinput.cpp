// Proxy/requests/xcoreinput.cpp - the core events, and the requests of selections,
// SendEvent, grabs, pointer and focus (majors 22-44).
//
// Events come on the client's own connection to the display, so ids,
// coordinates and times pass unchanged; the handlers give them the client's
// sequence number and keep the proxy's time and grab model in step with
// what the display reports (passive and implicit grabs, releases, the
// re-freezes after the Sync modes of AllowEvents).
//
// The requests: the proxy keeps its own copy of the grab and freeze state,
// checks times and clients against it and forwards an accepted time as
// CurrentTime, so that the display's clock never refuses what the proxy
// accepted. A grab enters the model only when the display's reply says
// Success. The server grab never reaches the display: the proxy stops
// reading the other clients instead.
#include "Proxy/xcore.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/grab.h"
#include "Proxy/screens/heldinput.h"
#include "Proxy/screens/misc.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xmain.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/byteswap.h"
#include "Xext/trell/trell.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/divede.h"

#include <X11/Xproto.h>

#include <cstdlib>
#include <initializer_list>
#include <iterator>

namespace {

constexpr uint32_t corePointer = 256;
constexpr uint32_t coreKeyboard = 257;
constexpr uint16_t anyModifier = 0x8000;
// Modifier bits a grab may not name besides AnyModifier itself.
constexpr uint16_t badModifierBits = 0x9F00;
// KeyPress, KeyRelease and Exposure have no place in a pointer event mask.
constexpr uint32_t nonPointerEvents = 0x8003;

int32_t timeDifference(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}

void hint(char *text)
{
    logEmit(logXhintChannel, __FILE__, __LINE__, text);
}

const char *clientName()
{
    return scrClientName(currentClient);
}

// ---- Event steps ----

bool generated(const uint8_t *event)
{
    return (event[0] & 0x80) == 0;
}

void mapEventSequence(uint8_t *event)
{
    xproxyMapSequence(currentLink, wireGet16(event + 2));
    wirePut16(event + 2, currentClient->currentSequence);
}

void noteTimeAt(const uint8_t *event, uint32_t offset)
{
    if (generated(event))
        mainNoteServerTime(wireGet32(event + offset), currentLink);
}

void tapEvent(const uint8_t *event)
{
    if (currentClient->recordTypes[recordEvents])
        trellRecordEvent(event);
}

void sendEvent(const uint8_t *event)
{
    seqSendEvent(event, proxyState->eventLayouts[event[0] & 0x7F], 0);
}

// After SyncPointer, SyncKeyboard (mode 1) or SyncBoth (mode 2) the
// grabbing client's next event of the device freezes it again.
void refreeze(const FreezeState &freeze, bool pointer)
{
    if (freeze.client)
        return;
    if (freeze.mode == winFreezeSyncDevice) {
        if (pointer)
            winFreezePointer(corePointer, currentClient, winFreezePassiveGrab);
        else
            winFreezeKeyboard(coreKeyboard, currentClient, winFreezePassiveGrab);
    } else if (freeze.mode == winFreezeSyncBoth) {
        winFreezePointer(corePointer, currentClient, winFreezePassiveGrab);
        winFreezeKeyboard(coreKeyboard, currentClient, winFreezePassiveGrab);
    }
}

// The current client's newest passive grab of the kind that the event
// activates: same window, its detail or Any, its modifiers or Any. The
// modifiers compare with the state's core bits only, as the display matches
// grabs: the group bits of a second keyboard layout must not hide a grab.
PassiveGrab *findPassiveGrab(bool key, uint8_t detail, uint32_t window, uint32_t state)
{
    for (PassiveGrab *grab = currentClient->passiveGrabs; grab; grab = grab->next) {
        if ((grab->cursor == passiveGrabKeyMarker) != key || grab->window != window)
            continue;
        if (grab->detail != 0 && grab->detail != detail)
            continue;
        if (grab->modifiers == anyModifier || grab->modifiers == (state & 0xFF))
            return grab;
    }
    return NULL;
}

// While a Recording exists it learns of every key going down or up: from
// the display's raw key events where it offers them (heldinput), else from
// the key events its clients receive.
void noteKeyForRecordings(const uint8_t *event, int press)
{
    if (recordingCount == 0 || !currentLink->realDisplay ||
        heldKeysFromDisplay(currentLink->realDisplay))
        return;
    uint8_t key = event[1];
    KeySym keysym = xrcLookupKeysym(currentLink->realDisplay->display, coreKeyboard, key,
                                    wireGet16(event + 28) & 0x60FF, press);
    trellRecordKeyState(coreKeyboard, key, (uint32_t)keysym, press, 1);
}

void sendKeyEvent(const uint8_t *event)
{
    if (currentClient->recordTypes[recordKeys])
        trellRecordKeyEvent(event);
    sendEvent(event);
}

void sendButtonEvent(const uint8_t *event)
{
    // currentClient is the client whose event is delivered; the ungrab before it does not change
    // it. NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
    if (currentClient->recordTypes[recordButtons])
        trellRecordButtonEvent(event);
    sendEvent(event);
}

struct DeviceEvent {
    uint8_t detail;
    uint32_t time;
    uint32_t window;
    uint32_t state;
};

DeviceEvent readDeviceEvent(const uint8_t *event)
{
    return {event[1], wireGet32(event + 4), wireGet32(event + 12), wireGet16(event + 28)};
}

void activateKeyGrab(const DeviceEvent &e)
{
    PassiveGrab *grab = findPassiveGrab(true, e.detail, e.window, e.state);
    if (grab)
        winGrabKeyboard(coreKeyboard, currentClient, e.window, grab->ownerEvents, grab->pointerMode,
                        grab->keyboardMode, e.detail, e.time, 1);
}

// A press activates the client's passive grab, or starts the implicit grab
// with the client's own selection; false when the passive grab's window is
// no longer viewable, which drops the press.
bool activatePointerGrab(const DeviceEvent &e)
{
    PassiveGrab *grab = findPassiveGrab(false, e.detail, e.window, e.state);
    if (grab)
        return winGrabPointer(corePointer, currentClient, e.window, grab->confineTo,
                              grab->ownerEvents, grab->eventMask, grab->pointerMode,
                              grab->keyboardMode, grab->cursor, e.time, 1) != 0;
    uint32_t mask = winClientInputMask(e.window);
    PointerGrabState &state = proxyState->pointerGrab;
    if (winGrabPointer(corePointer, currentClient, e.window, 0, (mask >> 24) & 1, mask & 0x7FFC, 1,
                       1, NULL, e.time, 1)) {
        state.button = e.detail;
        // Without ButtonRelease in the grab's mask the display reports the
        // release to nobody: the buttons it holds end the grab.
        if (!(mask & ButtonReleaseMask))
            state.watched = heldWatchGrab(currentLink->realDisplay, state.number);
    }
    return true;
}

// A press the display gave another client than the holder of a watched
// grab, at or after the grab's time: on the display that grab was over,
// and the watch's answer may still be on its way.
void endWatchedGrabOfOther(const DeviceEvent &e)
{
    const PointerGrabState &grab = proxyState->pointerGrab;
    if (grab.client && grab.watched && grab.client != currentClient &&
        timeDifference(e.time, grab.time) >= 0)
        winUngrabPointer(corePointer, NULL, 0);
}

// The button bits of a core state; buttons above 5 have none.
constexpr uint32_t buttonStateBits = 0x1F00;

// A grab that a press activated ends when the last button goes up, and the
// display reports that release only to a client that selected it (or a
// button grab, whose mask the proxy widens): after a press selected alone
// the proxy hears no release. Whatever the display says of the buttons
// later, in an event's state or the pointer poll's answer, ends such a grab
// when none is down. A grab of a button above 5 is left to its release;
// each display has buttons of its own, so only the grab's display counts.
void endGrabOfButtonsUp(uint32_t buttons)
{
    const PointerGrabState &grab = proxyState->pointerGrab;
    if (grab.client && grab.passive && !grab.watched && grab.button >= 1 && grab.button <= 5 &&
        (buttons & buttonStateBits) == 0 && grab.client->linkCount &&
        grab.client->links[0]->realDisplay == currentLink->realDisplay)
        winUngrabPointer(corePointer, NULL, 0);
}

// An event from before the grab, or of its very millisecond, says nothing
// of its end.
void noteButtonState(const uint8_t *event)
{
    uint32_t time = wireGet32(event + 4);
    if (generated(event) && proxyState->pointerGrab.client &&
        timeDifference(time, proxyState->pointerGrab.time) > 0)
        endGrabOfButtonsUp(wireGet16(event + 28));
}

// Buttons above 5 have no state bit: the release of such a button ends a
// grab when no other button is down.
bool lastButtonDown(const DeviceEvent &e)
{
    uint32_t own = e.detail >= 1 && e.detail <= 5 ? 0x100u << (e.detail - 1) : 0;
    return (e.state & 0x1F00 & ~own) == 0;
}

// ---- The event handlers ----

int xcoreKeyPress(uint8_t *event)
{
    mapEventSequence(event);
    if (generated(event)) {
        DeviceEvent e = readDeviceEvent(event);
        mainNoteServerTime(e.time, currentLink);
        noteButtonState(event);
        const KeyboardGrabState &grab = proxyState->keyboardGrab;
        if (!grab.client)
            activateKeyGrab(e);
        else if (grab.client == currentClient)
            refreeze(proxyState->keyboardFreeze, false);
        noteKeyForRecordings(event, 1);
    }
    sendKeyEvent(event);
    return 0;
}

int xcoreKeyRelease(uint8_t *event)
{
    mapEventSequence(event);
    if (generated(event)) {
        DeviceEvent e = readDeviceEvent(event);
        mainNoteServerTime(e.time, currentLink);
        noteButtonState(event);
        noteKeyForRecordings(event, 0);
        const KeyboardGrabState &grab = proxyState->keyboardGrab;
        bool released = grab.client == currentClient && grab.passive && grab.key == e.detail &&
                        winUngrabKeyboard(coreKeyboard, currentClient, e.time);
        if (!released && grab.client == currentClient)
            refreeze(proxyState->keyboardFreeze, false);
    }
    sendKeyEvent(event);
    return 0;
}

int xcoreButtonPress(uint8_t *event)
{
    mapEventSequence(event);
    if (generated(event)) {
        DeviceEvent e = readDeviceEvent(event);
        mainNoteServerTime(e.time, currentLink);
        noteButtonState(event);
        endWatchedGrabOfOther(e);
        const PointerGrabState &grab = proxyState->pointerGrab;
        if (grab.client) {
            if (grab.client == currentClient)
                refreeze(proxyState->pointerFreeze, true);
        } else if (!activatePointerGrab(e)) {
            return 0;
        }
    }
    sendButtonEvent(event);
    return 0;
}

// A button grab's mask on the display has ButtonRelease, so that the proxy
// sees the grab end. Whether the client asked for the release itself is
// read from its own masks: its grab's, or with owner events its selection
// on the window the display reported it to, as without a grab.
bool releaseWanted(const DeviceEvent &e)
{
    const PointerGrabState &grab = proxyState->pointerGrab;
    bool selected = (winClientInputMask(e.window) & ButtonReleaseMask) != 0;
    if (grab.client != currentClient)
        return selected;
    return (grab.eventMask & ButtonReleaseMask) || (grab.ownerEvents && selected);
}

int xcoreButtonRelease(uint8_t *event)
{
    mapEventSequence(event);
    if (generated(event)) {
        DeviceEvent e = readDeviceEvent(event);
        mainNoteServerTime(e.time, currentLink);
        noteButtonState(event);
        bool wanted = releaseWanted(e); // as the grab stood when the button went up
        const PointerGrabState &grab = proxyState->pointerGrab;
        bool released = grab.client == currentClient && grab.passive && lastButtonDown(e) &&
                        winUngrabPointer(corePointer, currentClient, e.time);
        if (!released && grab.client == currentClient)
            refreeze(proxyState->pointerFreeze, true);
        if (!wanted)
            return 0;
    }
    sendButtonEvent(event);
    return 0;
}

// Where an event type carries the time the proxy follows: 0 for none.
uint32_t eventTimeOffset(uint32_t type)
{
    switch (type) {
    case 6:
    case 7:
    case 8:
    case 29:
    case 30:
    case 31: return 4;
    case 28: return 12;
    default: return 0;
    }
}

// Every other core event: its time noted where it has one, tapped and sent.
// Crossing events are tapped after they went out.
int xcoreStateEvent(uint8_t *event)
{
    uint32_t type = event[0] & 0x7F;
    if (type != 11)
        mapEventSequence(event);
    if (uint32_t offset = eventTimeOffset(type))
        noteTimeAt(event, offset);
    if (type >= 6 && type <= 8) // motion and crossing carry the buttons' state
        noteButtonState(event);
    if (type == 7 || type == 8) {
        sendEvent(event);
        tapEvent(event);
        return 0;
    }
    // A MappingNotify made for a client the proxy keeps without its
    // connection has no one to go to.
    if (type == 34 && generated(event) && !currentClient->transport)
        return 0;
    tapEvent(event);
    sendEvent(event);
    return 0;
}

// ---- Request steps ----

void tapRequest(RecordClass recordClass, const uint8_t *request, uint32_t length)
{
    if (!xcoreRecords(recordClass))
        return;
    if (recordClass == recordQueries)
        trellRecordQueryRequest(request, length);
    else if (recordClass == recordInputControl)
        trellRecordInputControlRequest(request, length);
    else
        trellRecordRequest(request, length);
}


void mapId(uint8_t *copy, uint32_t offset, uint32_t kind = resKindWindow)
{
    wirePut32(copy + offset, resToDisplayId(wireGet32(copy + offset), kind));
}

// Forwards with the window ids at the offsets mapped; the copy or NULL.
uint8_t *forwardMapped(const uint8_t *request, uint32_t length,
                       std::initializer_list<uint32_t> windowOffsets)
{
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        for (uint32_t offset : windowOffsets)
            mapId(copy, offset);
    return copy;
}

ProxyWindow *lookupWindow(uint32_t id, const uint8_t *request, uint32_t length, const char *text)
{
    ProxyWindow *window = static_cast<ProxyWindow *>(resLookup(id, resKindWindow));
    if (!window)
        xprotoSendError(BadWindow, id, request, length, text);
    return window;
}

bool badValue(uint32_t value, const uint8_t *request, uint32_t length, const char *text)
{
    xprotoSendError(BadValue, value, request, length, text);
    return false;
}

bool validModifiers(uint16_t modifiers)
{
    return modifiers == anyModifier || (modifiers & badModifierBits) == 0;
}

bool validKey(uint32_t key)
{
    return key == 0 || (key >= proxyState->minKeycode && key <= proxyState->maxKeycode);
}

// ---- Selections, SendEvent ----

int setSelectionOwner(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    forwardMapped(request, length, {4});
    return 0;
}

int getSelectionOwner(uint8_t *request, uint32_t length)
{
    tapRequest(recordQueries, request, length);
    xcoreForward(request, length);
    return 0;
}

int convertSelection(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    forwardMapped(request, length, {4});
    return 0;
}

} // namespace

const char *xcoreSentEventLayout(const uint8_t *event, int swapped)
{
    uint32_t code = event[0] & 0x7F;
    if (code == 35) {
        // The extension's event type, as the display's parser indexes
        // GenericEvents; beyond the table no layout exists.
        code = wireGet32(event + 8, swapped);
        if (code >= xcoreEventSlots)
            return "";
    }
    return proxyState->eventLayouts[code];
}

namespace {

// The row's layout converts the fields before the event, whose layout
// follows its code.
int sendEvent(uint8_t *request, uint32_t length)
{
    uint8_t *event = request + 12;
    if (currentClient->parser.swapped)
        swapByLayout(xcoreSentEventLayout(event, 1), event, event + 32);
    tapRequest(recordState, request, length);
    forwardMapped(request, length, {4});
    return 0;
}

// ---- GrabPointer ----

// A grab at CurrentTime holds from the display's clock, asked on the
// client's link ahead of the grab: 0 in the record until the reply, whose
// clock answer came first. Without a clock the server time stands in.
uint32_t grabTimeNow()
{
    if (currentClient->linkCount && miscAskClock(currentClient->links[0]))
        return 0;
    return proxyState->serverTime;
}

uint32_t grabTimeAnswered(uint32_t recorded)
{
    if (recorded)
        return recorded;
    return currentLink->clockTime ? currentLink->clockTime : proxyState->serverTime;
}

struct PointerGrabRecord {
    uint32_t window;
    uint32_t confineTo;
    uint32_t cursor;
    uint32_t eventMask;
    uint32_t time;
    uint8_t ownerEvents;
    uint8_t pointerMode;
    uint8_t keyboardMode;
};

// The first reason the model refuses the grab, logged; the display then
// answers the client itself.
bool grabPointerValid(const PointerGrabRecord &r, uint32_t requestTime)
{
    char *text = NULL;
    const ProxyWindow *window = static_cast<ProxyWindow *>(resLookup(r.window, resKindWindow));
    uint32_t last = proxyState->pointerGrab.time, now = proxyState->serverTime;
    if (!window || !window->viewable)
        text = logFormat("Invalid grab window 0x%x in GrabPointer", r.window);
    else if (r.cursor && !resLookup(r.cursor, resKindCursor))
        text = logFormat("Unknown cursor 0x%x in GrabPointer", r.cursor);
    else if (r.pointerMode > 1)
        text = logFormat("Invalid pointer mode %d in GrabPointer", r.pointerMode);
    else if (r.keyboardMode > 1)
        text = logFormat("Bad keyboard mode %d in GrabPointer", r.keyboardMode);
    else if (requestTime && timeDifference(requestTime, last) < 0)
        text = logFormat("Time too old in GrabPointer (0x%x < 0x%x) by %s", requestTime, last,
                         clientName());
    else if (requestTime && timeDifference(requestTime, now) > 0)
        text = logFormat("Time too new in GrabPointer (0x%x > 0x%x) by %s", requestTime, now,
                         clientName());
    if (text)
        hint(text);
    return text == NULL;
}

int32_t clampInto(int32_t value, int32_t low, int32_t size)
{
    if (size <= 0 || value < low)
        return low;
    return value >= low + size ? low + size - 1 : value;
}

bool pointInside(const Rect &r, int32_t x, int32_t y)
{
    return x >= r.x && y >= r.y && int64_t(x) < int64_t(r.x) + r.width &&
           int64_t(y) < int64_t(r.y) + r.height;
}

// The pointer moves into the confine-to window in the model.
void placePointerInside(const ProxyWindow *confine)
{
    Head *head = NULL;
    int32_t x = 0, y = 0;
    if (const char *text = xproxyQueryPointer(currentClient, &head, &x, &y)) {
        logProblem(text, __FILE__, __LINE__);
        return;
    }
    if (!head || head->metaScreen != confine->screen)
        x = y = 0;
    x = clampInto(x, confine->absX, confine->width);
    y = clampInto(y, confine->absY, confine->height);
    if (!head || head->metaScreen != confine->screen || !pointInside(head->area, x, y))
        head = mainHeadAt(confine->screen, x, y);
    const ProxyClient *holder = proxyState->pointerGrab.client;
    if (head && head != proxyState->pointerHead && (!holder || holder == currentClient))
        mainSetPointer(corePointer, head, x, y, 0);
}

void confinePointer(uint32_t confineTo)
{
    const ProxyWindow *confine = static_cast<ProxyWindow *>(resLookup(confineTo, resKindWindow));
    if (!confine)
        hint(logFormat("Bad confineTo window 0x%x in GrabPointer", confineTo));
    else if (confine->viewable)
        placePointerInside(confine);
}

int grabPointer(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    auto *record = static_cast<PointerGrabRecord *>(memAlloc(sizeof(PointerGrabRecord)));
    if (!record) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    uint32_t time = xcoreCard32(request + 20);
    *record = {xcoreCard32(request + 4),
               xcoreCard32(request + 12),
               xcoreCard32(request + 16),
               xcoreCard16(request + 8),
               time ? time : grabTimeNow(),
               request[1],
               request[10],
               request[11]};
    bool valid = grabPointerValid(*record, time);
    if (valid && record->confineTo)
        confinePointer(record->confineTo);
    uint8_t *copy = forwardMapped(request, length, {4});
    if (!copy) {
        free(record);
        return 0;
    }
    if (valid)
        wirePut32(copy + 20, 0);
    mapId(copy, 12, resKindRealRoot);
    wirePut16(copy + 8, xproxyGrabEventMask(record->eventMask));
    xcoreQueuePending(X_GrabPointer, record, free);
    return 0;
}

const char *grabStatusName(uint8_t status)
{
    switch (status) {
    case 0: return "success";
    case 1: return "ALREADY GRABBED";
    case 2: return "INVALID TIME";
    case 3: return "NOT VIEWABLE";
    case 4: return "FROZEN";
    default: return "UNKNOWN MODE";
    }
}

int grabPointerReply(uint8_t *reply, uint32_t length)
{
    auto *record = static_cast<PointerGrabRecord *>(xproxyTakePending(currentLink, X_GrabPointer));
    if (!record) { // the proxy's own grab
        if (reply[1] != 0)
            hint(logFormat("%s in internal GrabPointer reply from %s by %s",
                           grabStatusName(reply[1]), currentLink->realDisplay->name, clientName()));
        return 0;
    }
    if (reply[1] == 0) {
        const PointerGrabState &grab = proxyState->pointerGrab;
        if (grab.client)
            winUngrabPointer(corePointer, grab.client, 0);
        auto *cursor = static_cast<ProxyCursor *>(resLookup(record->cursor, resKindCursor));
        winGrabPointer(corePointer, currentClient, record->window, record->confineTo,
                       record->ownerEvents, record->eventMask, record->pointerMode,
                       record->keyboardMode, cursor, grabTimeAnswered(record->time), 0);
    }
    free(record);
    return xcorePassReply(reply, length);
}

// A release the model refuses because this client holds no grab there still
// reaches the display, which ignores a release from a client that holds
// nothing: a grab the model missed must not stay on the display. A refusal
// by time stays a refusal.
bool releaseRefusedByTime(bool allowed, const ProxyClient *holder)
{
    return !allowed && holder == currentClient;
}

int ungrabPointer(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    uint32_t time = xcoreCard32(request + 4);
    bool allowed = winCheckUngrabPointer(corePointer, currentClient, time);
    if (releaseRefusedByTime(allowed, proxyState->pointerGrab.client))
        return 0;
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, 0);
    if (allowed)
        winUngrabPointer(corePointer, currentClient, time);
    return 0;
}

// ---- Passive grabs ----

PassiveGrab *newPassiveGrab(const uint8_t *request, uint32_t length)
{
    auto *grab = static_cast<PassiveGrab *>(memCalloc(1, sizeof(PassiveGrab)));
    if (!grab)
        xprotoSendError(BadAlloc, 0, request, length, NULL);
    return grab;
}

// Frees the client's grabs of the kind on the window that the detail and
// modifiers cover (0 and AnyModifier cover everything).
void freeCoveredGrabs(bool key, uint32_t window, uint8_t detail, uint16_t modifiers)
{
    PassiveGrab *grab = currentClient->passiveGrabs;
    while (grab) {
        PassiveGrab *next = grab->next;
        if ((grab->cursor == passiveGrabKeyMarker) == key && grab->window == window &&
            (detail == 0 || grab->detail == detail) &&
            (modifiers == anyModifier || grab->modifiers == modifiers))
            xcoreFreePassiveGrab(grab, currentClient);
        grab = next;
    }
}

bool grabButtonValues(const uint8_t *request, uint32_t length)
{
    uint16_t modifiers = xcoreCard16(request + 22);
    uint32_t mask = xcoreCard16(request + 8);
    if (request[10] > 1)
        return badValue(request[10], request, length, "pointer-mode");
    if (request[11] > 1)
        return badValue(request[11], request, length, "keyboard-mode");
    if (!validModifiers(modifiers))
        return badValue(modifiers, request, length, "modifiers");
    if (request[1] > 1)
        return badValue(request[1], request, length, "owner-events");
    if (mask & nonPointerEvents)
        return badValue(mask, request, length, "event-mask");
    return true;
}

// The cursor of a grab request: *cursor NULL for None; false after BadCursor.
bool lookupCursor(uint32_t id, ProxyCursor **cursor, const uint8_t *request, uint32_t length)
{
    *cursor = NULL;
    if (id == 0)
        return true;
    *cursor = static_cast<ProxyCursor *>(resLookup(id, resKindCursor));
    if (!*cursor)
        xprotoSendError(BadCursor, id, request, length, NULL);
    return *cursor != NULL;
}

int grabButton(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    if (!grabButtonValues(request, length))
        return 0;
    uint32_t window = xcoreCard32(request + 4), confineTo = xcoreCard32(request + 12);
    ProxyCursor *cursor;
    if (!lookupWindow(window, request, length, "grab window") ||
        (confineTo && !lookupWindow(confineTo, request, length, "confine-to")) ||
        !lookupCursor(xcoreCard32(request + 16), &cursor, request, length))
        return 0;
    PassiveGrab *grab = newPassiveGrab(request, length);
    if (!grab)
        return 0;
    if (cursor)
        cursor->references++;
    *grab = {NULL,
             NULL,
             window,
             confineTo,
             cursor,
             xcoreCard16(request + 8),
             xcoreCard16(request + 22),
             request[1],
             request[20],
             request[10],
             request[11]};
    freeCoveredGrabs(false, window, grab->detail, grab->modifiers);
    linkPrepend(currentClient->passiveGrabs, grab);
    if (uint8_t *copy = forwardMapped(request, length, {4, 12}))
        wirePut16(copy + 8, xproxyGrabEventMask(grab->eventMask));
    return 0;
}

int ungrabButton(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    uint32_t window = xcoreCard32(request + 4);
    uint16_t modifiers = xcoreCard16(request + 8);
    if (!lookupWindow(window, request, length, NULL))
        return 0;
    if (!validModifiers(modifiers))
        return badValue(modifiers, request, length, "modifiers"), 0;
    freeCoveredGrabs(false, window, request[1], modifiers);
    forwardMapped(request, length, {4});
    return 0;
}

bool grabKeyValues(const uint8_t *request, uint32_t length)
{
    uint16_t modifiers = xcoreCard16(request + 8);
    if (request[1] > 1)
        return badValue(request[1], request, length, "owner-events");
    if (request[11] > 1)
        return badValue(request[11], request, length, "pointer-mode");
    if (request[12] > 1)
        return badValue(request[12], request, length, "keyboard-mode");
    if (!validKey(request[10]))
        return badValue(request[10], request, length, "invalid key");
    if (!validModifiers(modifiers))
        return badValue(modifiers, request, length, "modifiers");
    return true;
}

int grabKey(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    if (!grabKeyValues(request, length))
        return 0;
    uint32_t window = xcoreCard32(request + 4);
    if (!lookupWindow(window, request, length, "grab-window"))
        return 0;
    PassiveGrab *grab = newPassiveGrab(request, length);
    if (!grab)
        return 0;
    *grab = {NULL,
             NULL,
             window,
             0,
             passiveGrabKeyMarker,
             0,
             xcoreCard16(request + 8),
             request[1],
             request[10],
             request[11],
             request[12]};
    freeCoveredGrabs(true, window, grab->detail, grab->modifiers);
    linkPrepend(currentClient->passiveGrabs, grab);
    forwardMapped(request, length, {4});
    return 0;
}

int ungrabKey(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    uint32_t window = xcoreCard32(request + 4);
    uint16_t modifiers = xcoreCard16(request + 8);
    if (!lookupWindow(window, request, length, NULL))
        return 0;
    if (!validKey(request[1]))
        return badValue(request[1], request, length, "key"), 0;
    if (!validModifiers(modifiers))
        return badValue(modifiers, request, length, "modifiers"), 0;
    freeCoveredGrabs(true, window, request[1], modifiers);
    forwardMapped(request, length, {4});
    return 0;
}

// ---- ChangeActivePointerGrab ----

bool activeGrabChangeAllowed(uint32_t time, const uint8_t *request)
{
    const PointerGrabState &grab = proxyState->pointerGrab;
    uint32_t now = proxyState->serverTime;
    if (grab.client != currentClient) {
        hint(logFormat("Not pointer grab client in %s by %s", xprotoRequestLabel(request),
                       clientName()));
        return false;
    }
    if (time && timeDifference(time, grab.time) < 0) {
        hint(logFormat("Time too old in ChangeActivePointerGrab (0x%x < 0x%x) by %s", time,
                       grab.time, clientName()));
        return false;
    }
    if (time && timeDifference(time, now) > 0) {
        hint(logFormat("Time too new in ChangeActivePointerGrab (0x%x > 0x%x) by %s", time, now,
                       clientName()));
        return false;
    }
    return true;
}

int changeActivePointerGrab(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    uint32_t mask = xcoreCard16(request + 12), time = xcoreCard32(request + 8);
    ProxyCursor *cursor;
    if (mask & nonPointerEvents)
        return badValue(mask, request, length, "invalid event-mask"), 0;
    if (!lookupCursor(xcoreCard32(request + 4), &cursor, request, length) ||
        !activeGrabChangeAllowed(time, request))
        return 0;
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return 0;
    wirePut32(copy + 8, 0);
    wirePut16(copy + 12, xproxyGrabEventMask(mask));
    PointerGrabState &grab = proxyState->pointerGrab;
    if (cursor != grab.cursor) {
        if (cursor)
            cursor->references++;
        if (grab.cursor)
            resReleaseCursor(grab.cursor);
        grab.cursor = cursor;
        if (recordingCount != 0)
            mainUpdatePointerWindow(corePointer);
    }
    grab.eventMask = mask;
    return 0;
}

// ---- GrabKeyboard ----

struct KeyboardGrabRecord {
    uint32_t window;
    uint32_t time;
    uint8_t ownerEvents;
    uint8_t pointerMode;
    uint8_t keyboardMode;
};

int grabKeyboard(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    auto *record = static_cast<KeyboardGrabRecord *>(memAlloc(sizeof(KeyboardGrabRecord)));
    if (!record) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    uint32_t time = xcoreCard32(request + 8);
    *record = {xcoreCard32(request + 4), time ? time : grabTimeNow(), request[1], request[12],
               request[13]};
    if (!forwardMapped(request, length, {4})) {
        free(record);
        return 0;
    }
    xcoreQueuePending(X_GrabKeyboard, record, free);
    return 0;
}

int grabKeyboardReply(uint8_t *reply, uint32_t length)
{
    auto *record =
        static_cast<KeyboardGrabRecord *>(xproxyTakePending(currentLink, X_GrabKeyboard));
    if (!record)
        return 0;
    if (reply[1] == 0) {
        if (proxyState->keyboardGrab.client)
            winUngrabKeyboard(coreKeyboard, NULL, 0);
        winGrabKeyboard(coreKeyboard, currentClient, record->window, record->ownerEvents,
                        record->pointerMode, record->keyboardMode, 0,
                        grabTimeAnswered(record->time), 0);
    }
    free(record);
    return xcorePassReply(reply, length);
}

int ungrabKeyboard(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    bool allowed = winCheckUngrabKeyboard(coreKeyboard, currentClient, xcoreCard32(request + 4));
    if (releaseRefusedByTime(allowed, proxyState->keyboardGrab.client))
        return 0;
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, 0);
    if (allowed)
        winUngrabKeyboard(coreKeyboard, currentClient, 0);
    return 0;
}

// ---- AllowEvents ----

const char *const allowEventsModes[8] = {
    "AsyncPointer", "SyncPointer",    "ReplayPointer", "AsyncKeyboard",
    "SyncKeyboard", "ReplayKeyboard", "AsyncBoth",     "SyncBoth",
};

bool allowEventsApplies(uint8_t mode)
{
    const ProxyState *s = proxyState;
    const ProxyClient *c = currentClient;
    bool freezesPointer = s->pointerFreeze.client == c,
         freezesKeyboard = s->keyboardFreeze.client == c;
    switch (mode) {
    case 0: return freezesPointer;
    case 1: return s->pointerGrab.client == c && freezesPointer;
    case 2: return s->pointerGrab.client == c && s->pointerFreeze.mode == winFreezePassiveGrab;
    case 3: return freezesKeyboard;
    case 4: return s->keyboardGrab.client == c && freezesKeyboard;
    case 5: return s->keyboardGrab.client == c && s->keyboardFreeze.mode == winFreezePassiveGrab;
    default: return freezesPointer && freezesKeyboard;
    }
}

void allowEventsAction(uint8_t mode)
{
    switch (mode) {
    case 0: winThawPointer(corePointer); break;
    case 1:
        winThawPointer(corePointer);
        winFreezePointer(corePointer, NULL, winFreezeSyncDevice);
        break;
    case 2: winUngrabPointer(corePointer, currentClient, 0); break;
    case 3: winThawKeyboard(coreKeyboard); break;
    case 4:
        winThawKeyboard(coreKeyboard);
        winFreezeKeyboard(coreKeyboard, NULL, winFreezeSyncDevice);
        break;
    case 5: winUngrabKeyboard(coreKeyboard, currentClient, 0); break;
    case 6:
        winThawPointer(corePointer);
        winThawKeyboard(coreKeyboard);
        break;
    default:
        winThawPointer(corePointer);
        winThawKeyboard(coreKeyboard);
        winFreezePointer(corePointer, NULL, winFreezeSyncBoth);
        winFreezeKeyboard(coreKeyboard, NULL, winFreezeSyncBoth);
        break;
    }
}

int allowEvents(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    uint8_t mode = request[1];
    if (mode > 7)
        return badValue(mode, request, length, NULL), 0;
    if (!allowEventsApplies(mode)) {
        hint(logFormat("%s has no effect in %s by %s", allowEventsModes[mode],
                       xprotoRequestLabel(request), clientName()));
        xcoreForward(request, length);
        return 0;
    }
    if (!xcoreCheckAllowEventsTime(currentClient, xcoreCard32(request + 4)))
        return 0;
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return 0;
    wirePut32(copy + 4, 0);
    allowEventsAction(mode);
    return 0;
}

// ---- The server grab ----

int grabServer(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    if (!serverGrabClient)
        xmainGrabServer(currentClient);
    else
        hint(logFormat("Already grabbed in %s by %s", xprotoRequestLabel(request), clientName()));
    return 0;
}

int ungrabServer(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    if (serverGrabClient == currentClient)
        xmainUngrabServer();
    else
        hint(logFormat("Not grab client in %s by %s", xprotoRequestLabel(request), clientName()));
    return 0;
}

// ---- Pointer queries ----

int queryPointer(uint8_t *request, uint32_t length)
{
    tapRequest(recordQueries, request, length);
    if (lookupWindow(xcoreCard32(request + 4), request, length, NULL))
        forwardMapped(request, length, {4});
    return 0;
}

// The proxy's own pointer poll asks on a client's link; its answer is the
// poll's, not the client's.
int queryPointerReply(uint8_t *reply, uint32_t length)
{
    if (void *tag = xproxyTakePending(currentLink, pendingPointerPoll)) {
        mainQueryPointerReply(currentLink, reply);
        // Asked after the grab of that number began: the buttons are those
        // of its time.
        if (uint32_t(reinterpret_cast<uintptr_t>(tag) >> 1) == proxyState->pointerGrab.number)
            endGrabOfButtonsUp(wireGet16(reply + 24));
        return 0;
    }
    return xcorePassReply(reply, length);
}

int getMotionEvents(uint8_t *request, uint32_t length)
{
    tapRequest(recordQueries, request, length);
    forwardMapped(request, length, {4});
    return 0;
}

int getMotionEventsReply(uint8_t *reply, uint32_t length)
{
    uint64_t whole = (length - 32) / 8;
    uint64_t count = wireGet32(reply + 8) < whole ? wireGet32(reply + 8) : whole;
    for (uint64_t i = 0; i < count; i++)
        mainNoteServerTime(wireGet32(reply + 32 + 8 * i), currentLink);
    return xcorePassReply(reply, length);
}

int translateCoords(uint8_t *request, uint32_t length)
{
    tapRequest(recordQueries, request, length);
    forwardMapped(request, length, {4, 8});
    return 0;
}

// ---- WarpPointer ----

struct PointerPlace {
    Head *head;
    int32_t x;
    int32_t y;
};

bool queryPlace(PointerPlace *place)
{
    const char *text = xproxyQueryPointer(currentClient, &place->head, &place->x, &place->y);
    if (text)
        logProblem(text, __FILE__, __LINE__);
    return text == NULL;
}

// A width or height of 0 reaches to the window's edge.
bool insideSource(const PointerPlace &place, const ProxyWindow *source, const uint8_t *request)
{
    int32_t srcX = (int16_t)xcoreCard16(request + 12), srcY = (int16_t)xcoreCard16(request + 14);
    int32_t width = xcoreCard16(request + 16), height = xcoreCard16(request + 18);
    int32_t left = source->absX + srcX, top = source->absY + srcY;
    if (width == 0)
        width = source->width - srcX;
    if (height == 0)
        height = source->height - srcY;
    return place.head && place.head->metaScreen == source->screen && place.x >= left &&
           place.y >= top && place.x < left + width && place.y < top + height;
}

// Where the warp takes the pointer; false when the request is dropped. The
// destination is looked up first, as the real server does: a bad one is
// answered even when the pointer is not in the source.
bool warpTarget(const uint8_t *request, uint32_t length, MetaScreen **screen, int32_t *x,
                int32_t *y)
{
    uint32_t sourceId = xcoreCard32(request + 4), destinationId = xcoreCard32(request + 8);
    int32_t dstX = (int16_t)xcoreCard16(request + 20), dstY = (int16_t)xcoreCard16(request + 22);
    const ProxyWindow *destination = NULL;
    if (destinationId &&
        !(destination = lookupWindow(destinationId, request, length, "invalid destination window")))
        return false;
    PointerPlace place = {};
    bool queried = false;
    if (sourceId) {
        const ProxyWindow *source =
            lookupWindow(sourceId, request, length, "invalid source window");
        if (!source || !(queried = queryPlace(&place)))
            return false;
        if (!insideSource(place, source, request)) {
            hint(logFormat("No effect in %s by %s", xprotoRequestLabel(request), clientName()));
            return false;
        }
    }
    if (destination) {
        *screen = destination->screen;
        *x = destination->absX + dstX;
        *y = destination->absY + dstY;
        return true;
    }
    if (!queried && !queryPlace(&place))
        return false;
    *screen = place.head ? place.head->metaScreen : NULL;
    *x = place.x + dstX;
    *y = place.y + dstY;
    return true;
}

int warpPointer(uint8_t *request, uint32_t length)
{
    tapRequest(recordInputControl, request, length);
    MetaScreen *screen = NULL;
    int32_t x = 0, y = 0;
    if (!warpTarget(request, length, &screen, &x, &y))
        return 0;
    if (screen && screen->heads)
        mainSetPointer(corePointer, screen->heads, x, y, 0);
    forwardMapped(request, length, {4, 8});
    return 0;
}

// ---- Focus and keymap ----

int setInputFocus(uint8_t *request, uint32_t length)
{
    tapRequest(recordState, request, length);
    forwardMapped(request, length, {4});
    return 0;
}

int forwardQuery(uint8_t *request, uint32_t length)
{
    tapRequest(recordQueries, request, length);
    xcoreForward(request, length);
    return 0;
}

} // namespace

// ---- Outside this file ----

int xcoreNoteEventTime(const uint8_t *event)
{
    mainNoteServerTime(wireGet32(event + 4), currentLink);
    return 1;
}

int xcoreCheckAllowEventsTime(ProxyClient *client, uint32_t time)
{
    if (time == 0)
        return 1;
    uint32_t now = proxyState->serverTime;
    if (timeDifference(time, now) > 0) {
        hint(logFormat("Time too new in AllowEvents #%u (0x%x > 0x%x) by %s", client->requestCount,
                       time, now, scrClientName(client)));
        return 0;
    }
    const ProxyState *s = proxyState;
    bool pointer = s->pointerGrab.client == client, keyboard = s->keyboardGrab.client == client;
    if (!pointer && !keyboard)
        return 1;
    uint32_t grabTime = pointer ? s->pointerGrab.time : s->keyboardGrab.time;
    if (timeDifference(time, grabTime) < 0) {
        hint(logFormat("Time too old in AllowEvents #%u (0x%x < 0x%x) by %s", client->requestCount,
                       time, grabTime, scrClientName(client)));
        return 0;
    }
    return 1;
}

namespace {

const CoreRequestRow inputRows[] = {
    {.major = X_SetSelectionOwner,
     .name = "SetSelectionOwner",
     .layout = "bbsiii",
     .length = exact(16),
     .handler = setSelectionOwner},
    {.major = X_GetSelectionOwner,
     .name = "GetSelectionOwner",
     .layout = "bbsi",
     .length = exact(8),
     .handler = getSelectionOwner,
     .replyLayout = "bbsii"},
    {.major = X_ConvertSelection,
     .name = "ConvertSelection",
     .layout = "bbsiI",
     .length = exact(24),
     .handler = convertSelection},
    {.major = X_SendEvent,
     .name = "SendEvent",
     .layout = "bbsii",
     .length = exact(44),
     .handler = sendEvent},
    {.major = X_GrabPointer,
     .name = "GrabPointer",
     .layout = "bbsisbbiii",
     .length = exact(24),
     .handler = grabPointer,
     .replyLayout = "bbsi",
     .reply = grabPointerReply},
    {.major = X_UngrabPointer,
     .name = "UngrabPointer",
     .layout = "bbsi",
     .length = exact(8),
     .handler = ungrabPointer},
    {.major = X_GrabButton,
     .name = "GrabButton",
     .layout = "bbsisbbiibbs",
     .length = exact(24),
     .handler = grabButton},
    {.major = X_UngrabButton,
     .name = "UngrabButton",
     .layout = "bbsis",
     .length = exact(12),
     .handler = ungrabButton},
    {.major = X_ChangeActivePointerGrab,
     .name = "ChangeActivePointerGrab",
     .layout = "bbsiiss",
     .length = exact(16),
     .handler = changeActivePointerGrab},
    {.major = X_GrabKeyboard,
     .name = "GrabKeyboard",
     .layout = "bbsiibbs",
     .length = exact(16),
     .handler = grabKeyboard,
     .replyLayout = "bbsi",
     .reply = grabKeyboardReply},
    {.major = X_UngrabKeyboard,
     .name = "UngrabKeyboard",
     .layout = "bbsi",
     .length = exact(8),
     .handler = ungrabKeyboard},
    {.major = X_GrabKey,
     .name = "GrabKey",
     .layout = "bbsis",
     .length = exact(16),
     .handler = grabKey},
    {.major = X_UngrabKey,
     .name = "UngrabKey",
     .layout = "bbsiss",
     .length = exact(12),
     .handler = ungrabKey},
    {.major = X_AllowEvents,
     .name = "AllowEvents",
     .layout = "bbsi",
     .length = exact(8),
     .handler = allowEvents},
    {.major = X_GrabServer,
     .name = "GrabServer",
     .layout = "bbs",
     .length = exact(4),
     .handler = grabServer},
    {.major = X_UngrabServer,
     .name = "UngrabServer",
     .layout = "bbs",
     .length = exact(4),
     .handler = ungrabServer},
    {.major = X_QueryPointer,
     .name = "QueryPointer",
     .layout = "bbsi",
     .length = exact(8),
     .handler = queryPointer,
     .replyLayout = "bbsiiisssss",
     .reply = queryPointerReply},
    {.major = X_GetMotionEvents,
     .name = "GetMotionEvents",
     .layout = "bbsiii",
     .length = exact(16),
     .handler = getMotionEvents,
     .replyLayout = "bbsiiiiiii[iss]",
     .reply = getMotionEventsReply},
    {.major = X_TranslateCoords,
     .name = "TranslateCoords",
     .layout = "bbsiiss",
     .length = exact(16),
     .handler = translateCoords,
     .replyLayout = "bbsiiss"},
    {.major = X_WarpPointer,
     .name = "WarpPointer",
     .layout = "bbsiiS",
     .length = exact(24),
     .handler = warpPointer},
    {.major = X_SetInputFocus,
     .name = "SetInputFocus",
     .layout = "bbsii",
     .length = exact(12),
     .handler = setInputFocus},
    {.major = X_GetInputFocus,
     .name = "GetInputFocus",
     .layout = "bbs",
     .length = exact(4),
     .handler = forwardQuery,
     .replyLayout = "bbsii"},
    {.major = X_QueryKeymap,
     .name = "QueryKeymap",
     .layout = "bbs",
     .length = exact(4),
     .handler = forwardQuery,
     .replyLayout = "bbsi"},
};

} // namespace

void xcoreInstallInputHandlers()
{
    xcoreStoreCoreRows(inputRows, std::size(inputRows));
    EventHandler *const deviceHandlers[4] = {xcoreKeyPress, xcoreKeyRelease, xcoreButtonPress,
                                             xcoreButtonRelease};
    for (uint32_t type = KeyPress; type <= MappingNotify; type++)
        proxyState->eventHandlers[type] =
            type <= ButtonRelease ? deviceHandlers[type - KeyPress] : xcoreStateEvent;
}
