// Xext/input/xtest.cpp - XTEST 2.2, forwarded or emulated (xtestEmulated): the
// version answered by the proxy, keycodes checked against the display's
// range, fake motion followed in the pointer model and sent as an absolute
// target, and in the emulated way keys, buttons and motion injected through
// the remote-control input library, XTestCompareCursor answered from the
// window and cursor model and XTestGrabControl kept in the client.
#include "Xext/input/xtest.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/extblock.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "runtime/units.h"
#include "xhelpers/divede.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/xtestproto.h>

#include <cstring>
#include <iterator>

namespace {

enum : uint8_t {
    fakeKeyPress = 2,
    fakeKeyRelease = 3,
    fakeButtonPress = 4,
    fakeButtonRelease = 5,
    fakeMotion = 6
};
constexpr uint8_t firstExtensionEvent = 64;
// XTestFakeInput's own event; DeviceValuator events may follow it.
constexpr uint32_t fakeInputSize = 36;

constexpr uint32_t cursorNone = 0;
constexpr uint32_t cursorCurrent = 1;

void xtestClose()
{
    proxyState->extensions.xtestRecord = NULL;
}

Head *firstHead()
{
    return proxyState->metaScreens ? proxyState->metaScreens->heads : NULL;
}

Display *firstHeadDisplay()
{
    Head *head = firstHead();
    return head ? head->display : NULL;
}

void refuse(uint8_t code, uint32_t badValueOf, const uint8_t *request, uint32_t length)
{
    xprotoSendError(code, badValueOf, request, length, NULL);
}

// The display must have seen the client's earlier requests before input is
// injected beside them or its pointer is asked; a failure only delays that.
void syncFirstLink()
{
    ProxyClient *client = currentClient;
    if (client->linkCount == 0)
        return;
    if (const char *message = xproxySyncLink(client->links[0]))
        logProblem(message, __FILE__, __LINE__);
}

// ---- XTestGetVersion (0) ----

// The registered version; the display is never asked.
void getVersion(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    const ExtensionRecord *record = proxyState->extensions.xtestRecord;
    uint8_t reply[32] = {};
    reply[1] = (uint8_t)(unitVersionMajor(record->version));
    wirePut16(reply + 2, currentClient->requestCount);
    wirePut16(reply + 8, unitVersionMinor(record->version));
    seqSendClientReply(record->major, 0, reply, sizeof reply, "bbsis", currentClient);
}

// Would set the registered version over a display's answer; none comes, as
// the request is never forwarded.
void versionReply(uint8_t *reply, uint32_t)
{
    const ExtensionRecord *record = proxyState->extensions.xtestRecord;
    reply[1] = (uint8_t)(unitVersionMajor(record->version));
    wirePut16(reply + 8, unitVersionMinor(record->version));
}

// ---- XTestCompareCursor (1) ----

// Whether the window's own cursor is the one named; false after the error
// was sent (*answered stays false).
bool sameCursor(const ProxyWindow *window, uint32_t cursorId, const uint8_t *request,
                uint32_t length, bool *answered)
{
    *answered = false;
    if (cursorId == cursorNone) {
        *answered = true;
        return window->cursor == NULL;
    }
    if (cursorId == cursorCurrent) {
        *answered = true;
        Head *head = NULL;
        int32_t x = 0, y = 0;
        if (const char *message = xproxyQueryPointer(currentClient, &head, &x, &y)) {
            logProblem(message, __FILE__, __LINE__);
            return false;
        }
        return winCursorAt(x, y) == window->cursor;
    }
    auto *cursor = static_cast<ProxyCursor *>(resLookup(cursorId, resKindCursor));
    if (!cursor) {
        refuse(BadCursor, cursorId, request, length);
        return false;
    }
    *answered = true;
    return cursor == window->cursor;
}

void compareCursor(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint32_t windowId = xcoreCard32(request + 4);
    if (!xtestEmulated) {
        resLookupDrawable(currentClient, windowId);
        if (uint8_t *copy = xcoreForward(request, length))
            wirePut32(copy + 4, resToDisplayId(windowId, resKindWindow));
        return;
    }
    auto *window = static_cast<const ProxyWindow *>(resLookupWindow(windowId));
    if (!window) {
        refuse(BadWindow, windowId, request, length);
        return;
    }
    bool answered = false;
    bool same = sameCursor(window, xcoreCard32(request + 8), request, length, &answered);
    if (answered)
        xtestCompareCursorReply(currentClient, same);
}

// ---- XTestFakeInput (2) ----

// The keysym the key gives on the first Head's display under its present
// modifiers, in the first pad word, for the recorder's replay by keysym.
void noteKeysym(uint8_t *request, bool press)
{
    Display *display = firstHeadDisplay();
    if (!display)
        return;
    uint32_t state = xrcGetModifierState(display, xrcCoreKeyboard);
    uint32_t keysym = (uint32_t)xrcLookupKeysym(display, xrcCoreKeyboard, request[5], state, press);
    memcpy(request + 16, &keysym, sizeof keysym);
}

typedef const char *Injection(Display *display, uint32_t device, unsigned detail);

void injectNow(uint8_t type, uint8_t detail)
{
    Display *display = firstHeadDisplay();
    if (!display) {
        logProblem("No display to inject into", __FILE__, __LINE__);
        return;
    }
    bool key = type == fakeKeyPress || type == fakeKeyRelease;
    Injection *action = type == fakeKeyPress      ? xrcPressKey
                        : type == fakeKeyRelease  ? xrcReleaseKey
                        : type == fakeButtonPress ? xrcPressButton
                                                  : xrcReleaseButton;
    if (const char *message = action(display, key ? xrcCoreKeyboard : xrcCorePointer, detail))
        logProblem(message, __FILE__, __LINE__);
}

// The delay is over: the input goes in, then the client is read again from
// the request after it.
int injectDelayed(void *user)
{
    ProxyClient *client = (ProxyClient *)user;
    // The loop cancels the timer that fires.
    client->delayedInput = NULL;
    injectNow(client->delayedInputType, client->delayedInputDetail);
    xmainUpdateFlowControl(client);
    return 0;
}

// A delay is waited out by a timer, never by sleeping: the one thread
// serves every client, and the delay is the client's to choose (up to 49
// days). Meanwhile the client is held after this request, so that its later
// input comes after this one, as on a display.
void inject(const uint8_t *request)
{
    syncFirstLink();
    uint8_t type = request[4] & 0x7F;
    uint32_t delay = xcoreCard32(request + 8);
    Display *display = firstHeadDisplay();
    ProxyClient *client = currentClient;
    if (delay == 0 || !display || !client->transport) {
        injectNow(type, request[5]);
        return;
    }
    client->delayedInput = loopAddTimer(xrcDelayMs(display, delay), injectDelayed, client);
    // Without memory for the timer the input goes in early rather than never.
    if (!client->delayedInput) {
        injectNow(type, request[5]);
        return;
    }
    client->delayedInputType = type;
    client->delayedInputDetail = request[5];
    xprotoFailParse(&client->parser, NULL);
    xmainUpdateFlowControl(client);
}

void fakeKey(uint8_t *request, uint32_t length)
{
    uint32_t keycode = request[5];
    if (keycode < proxyState->minKeycode || keycode > proxyState->maxKeycode) {
        refuse(BadValue, keycode, request, length);
        return;
    }
    if (!xtestEmulated) {
        xcoreForward(request, length);
        return;
    }
    inject(request);
}

void fakeButton(uint8_t *request, uint32_t length)
{
    if (!xtestEmulated) {
        xcoreForward(request, length);
        return;
    }
    uint32_t button = request[5];
    if (button == 0 || button > pointerButtonCount) {
        refuse(BadValue, button, request, length);
        return;
    }
    inject(request);
}

// Adds where the display's pointer is to the offsets, when it is on a root
// of one of the Head's display's Heads (16-bit sums, as the protocol's
// coordinates are). The display is asked only after it has the client's
// earlier requests.
void addPointerPosition(int16_t *x, int16_t *y)
{
    Head *head = proxyState->pointerHead ? proxyState->pointerHead : firstHead();
    Display *display = head ? head->display : NULL;
    if (!display)
        return;
    syncFirstLink();
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int mask = 0;
    // False only says the pointer is on another screen: root and the
    // position are still the pointer's.
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &windowX,
                  &windowY, &mask);
    if (root == 0 || !mainHeadOfRoot(head->realDisplay, (uint32_t)root))
        return;
    *x = (int16_t)(*x + rootX);
    *y = (int16_t)(*y + rootY);
}

// The target becomes the pointer model's position and goes to the display
// as an absolute motion onto the real root of the MetaScreen's first Head:
// a display that applied a relative one would move by the sum.
void fakePointerMotion(uint8_t *request, uint32_t length)
{
    // Only 0 and 1 say absolute or relative; a display's XTEST refuses the
    // rest, and the absolute copy below would hide it from the display.
    if (request[5] > 1) {
        refuse(BadValue, request[5], request, length);
        return;
    }
    uint32_t root = xcoreCard32(request + 12);
    bool relative = request[5] != 0;
    MetaScreen *screen = NULL;
    if (root != 0 && !relative) {
        screen = scrFromRootId(root);
        if (!screen) {
            refuse(BadWindow, root, request, length);
            return;
        }
    } else {
        Head *pointerHead = proxyState->pointerHead;
        screen = pointerHead ? pointerHead->metaScreen : proxyState->metaScreens;
    }
    int16_t x = (int16_t)xcoreCard16(request + 24), y = (int16_t)xcoreCard16(request + 26);
    if (relative)
        addPointerPosition(&x, &y);
    Head *head = screen ? screen->heads : NULL;
    if (head)
        mainSetPointer(xrcCorePointer, head, x, y, 0);
    if (xtestEmulated) {
        if (head && head->display)
            if (const char *message =
                    xrcMovePointer(head->display, xrcCorePointer, head->screen, x, y, 1))
                logProblem(message, __FILE__, __LINE__);
        return;
    }
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return;
    copy[5] = 0;
    wirePut16(copy + 24, (uint16_t)x);
    wirePut16(copy + 26, (uint16_t)y);
    if (screen)
        wirePut32(copy + 12, resToDisplayId(screen->rootId, resKindRealRoot));
}

// A type that is no core input event. A display's XTEST refuses 0, 1 and 7
// to 63 with BadValue naming the type byte, and takes 64 and above as input
// of the XInput device named in the last byte. The emulation injects core
// input only: it answers the first as the display does, and a device's
// input as from a device that cannot be faked (BadDevice).
void fakeOther(uint8_t *request, uint32_t length)
{
    if (!xtestEmulated) {
        xcoreForward(request, length);
        return;
    }
    const ExtensionRecord *xi = proxyState->extensions.xiRecord;
    if ((request[4] & 0x7F) >= firstExtensionEvent && xi && xi->firstError != 0)
        refuse(xi->firstError, request[35] & 0x7F, request, length);
    else
        refuse(BadValue, request[4], request, length);
}

// An input event of an XInput device may bring DeviceValuator events of 32
// bytes behind it (the axes of a device motion or button); a core event
// comes alone. Any other length is BadLength, as on a display.
bool wholeEvents(uint8_t type, const uint8_t *request, uint32_t length)
{
    uint32_t expected =
        type < firstExtensionEvent ? fakeInputSize : length - (length - fakeInputSize) % 32;
    return xcoreCheckLength(request, length, expected);
}

void fakeInput(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    // The sent flag of the type byte changes nothing, as on a display.
    uint8_t type = request[4] & 0x7F;
    if (!wholeEvents(type, request, length))
        return;
    bool key = type == fakeKeyPress || type == fakeKeyRelease;
    if (key && recordingCount != 0)
        noteKeysym(request, type == fakeKeyPress);
    extBlockTap(row, request, length);
    switch (type) {
    case fakeKeyPress:
    case fakeKeyRelease: fakeKey(request, length); return;
    case fakeButtonPress:
    case fakeButtonRelease: fakeButton(request, length); return;
    case fakeMotion: fakePointerMotion(request, length); return;
    default: fakeOther(request, length); return;
    }
}

// ---- XTestGrabControl (3) ----

// The client keeps being read during another client's server grab while
// the flag is set. The emulated way has no display that would know the
// request: the flag is all there is to it.
void grabControl(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    currentClient->grabImpervious = request[4];
    if (!xtestEmulated)
        xcoreForward(request, length);
}

const ExtRequestRow xtestRequests[] = {
    {.minor = X_XTestGetVersion,
     .name = "XTestGetVersion",
     .layout = "bbsbbs",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = getVersion,
     .replyLayout = "bbsis",
     .replyFix = versionReply},
    {.minor = X_XTestCompareCursor,
     .name = "XTestCompareCursor",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery,
     .handler = compareCursor,
     .replyLayout = "bbsi"},
    {.minor = X_XTestFakeInput,
     .name = "XTestFakeInput",
     .layout = "bbsbbsiiiissbbbbbbbb[bbssbbiiiiii]",
     .length = atLeast(fakeInputSize),
     .tap = extTapInputControl,
     .handler = fakeInput},
    {.minor = X_XTestGrabControl,
     .name = "XTestGrabControl",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapState,
     .handler = grabControl},
};

const ExtensionBlock xtestBlock = {
    "XTEST", xtestRequests, std::size(xtestRequests),     NULL, 0, NULL,
    0,       xtestClose,    &ExtensionSlots::xtestRecord,
};

} // namespace

const char *xtestInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &xtestBlock);
}

void xtestCompareCursorReply(ProxyClient *client, int same)
{
    const ExtensionRecord *record = proxyState->extensions.xtestRecord;
    uint8_t reply[32] = {};
    reply[1] = same ? 1 : 0;
    wirePut16(reply + 2, client->requestCount);
    seqSendClientReply(record->major, 1, reply, sizeof reply, "bbsi", client);
}
