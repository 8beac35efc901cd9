// Proxy/screens/xpointer.cpp - pointer tracking.
//
// Only the recorder hears of pointer changes; while no Recording exists the
// position is only kept and the cursor at it is not looked for.
#include "Proxy/screens/xpointer.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/screens/displayadjust.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "xhelpers/divede.h"

#include <X11/Xlib.h>
#include <cstdint>

void mainSetPointer(uint32_t device, Head *head, int32_t x, int32_t y, int quiet)
{
    if (head != proxyState->pointerHead) {
        proxyState->pointerHead = head;
        if (recordingCount != 0)
            trellRecordPointerScreen(device, head, NULL);
    }
    if (quiet && x == proxyState->pointerX && y == proxyState->pointerY)
        return;
    proxyState->pointerX = x;
    proxyState->pointerY = y;
    if (recordingCount != 0) {
        trellRecordPointerPosition(device, x, y, quiet, NULL);
        mainUpdatePointerWindow(device);
    }
}

void mainMovePointer(Head *head, int32_t x, int32_t y, uint32_t buttonMask)
{
    if (recordingCount != 0)
        trellRecordPointerButtons(xrcCorePointer, buttonMask);
    int clampedX = x, clampedY = y;
    rectClampPoint(&clampedX, &clampedY, &head->inner);
    mainSetPointer(xrcCorePointer, head, clampedX, clampedY, 1);
}

void mainUpdatePointerWindow(uint32_t device)
{
    ProxyCursor *cursor = winCursorAt(proxyState->pointerX, proxyState->pointerY);
    if (cursor == proxyState->pointerCursor)
        return;
    if (cursor != NULL)
        trellRecordCursor(device, cursor->images, cursor->frameCount ? cursor->frameCount : 1,
                          NULL);
    else
        trellRecordCursor(device, mainDefaultCursor(), 1, NULL);
    proxyState->pointerCursor = cursor;
}

void xproxySetControlCursor(uint32_t device, uint32_t cursor)
{
    Head *head = proxyState->pointerHead;
    if (proxyState->pointerGrab.client || !head || !head->display)
        return;
    int status = xrcGrabPointer(head->display, device, cursor);
    if (cursor)
        XFlush(head->display);
    if (cursor && status != GrabSuccess)
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Can't show the control cursor (grab status %d)", status));
}

const CursorImage *mainDefaultCursor()
{
    static CursorImage cursor = [] {
        CursorImage image = {};
        image.width = 16;
        image.height = 16;
        image.bitsPerPixel = 1;
        image.hotX = 7;
        image.hotY = 9;
        image.foreground.flags = image.background.flags = DoRed | DoGreen | DoBlue;
        image.background.red = image.background.green = image.background.blue = 0xFFFF;
        // Described, never freed: the buffers are the constant bitmaps.
        image.image = const_cast<uint8_t *>(mainCursorSource);
        image.mask = const_cast<uint8_t *>(mainCursorMask);
        return image;
    }();
    return &cursor;
}

// ---- Polls ----

int xproxyAddPointerPoll(uint32_t ms)
{
    ProxyState *state = proxyState;
    if (state->pointerPollCount == state->pointerPollCapacity) {
        uint32_t capacity = state->pointerPollCapacity ? 2 * state->pointerPollCapacity : 16;
        void *grown = memRealloc(state->pointerPollIntervals, capacity * sizeof(uint32_t));
        if (grown == NULL) {
            logProblem(logFormat("Pointer poll of %u ms refused: out of memory", ms), __FILE__,
                       __LINE__);
            return 0;
        }
        state->pointerPollIntervals = static_cast<uint32_t *>(grown);
        state->pointerPollCapacity = capacity;
    }
    if (state->pointerPollCount != 0)
        loopCancel(state->pointerPollTimer);
    else
        state->pointerPollReplied = 0;
    state->pointerPollTimer = NULL;
    state->pointerPollIntervals[state->pointerPollCount++] = ms;
    if (state->pointerPollCount == 1 || ms < state->pointerPollSmallest)
        state->pointerPollSmallest = ms;
    mainPollPointer(NULL);
    return 1;
}

void xproxyRemovePointerPoll(uint32_t ms)
{
    // Polls of one interval are alike, so any of them is the caller's; the
    // order of the rest does not matter.
    ProxyState *state = proxyState;
    uint32_t *intervals = state->pointerPollIntervals;
    uint32_t i = 0;
    while (i < state->pointerPollCount && intervals[i] != ms)
        i++;
    if (i == state->pointerPollCount)
        return;
    intervals[i] = intervals[--state->pointerPollCount];
    if (state->pointerPollCount == 0) {
        loopCancel(state->pointerPollTimer);
        state->pointerPollTimer = NULL;
        return;
    }
    state->pointerPollSmallest = intervals[0];
    for (uint32_t j = 1; j < state->pointerPollCount; j++)
        if (intervals[j] < state->pointerPollSmallest)
            state->pointerPollSmallest = intervals[j];
}

// The last client in the list that a display answered and whose first link
// is still read: its link carries the poll's query.
static DisplayLink *pollLink()
{
    if (clientList == NULL)
        return NULL;
    ProxyClient *client = clientList->prev;
    for (;;) {
        if (client->active && client->linkCount != 0 && client->links[0] != NULL &&
            client->links[0]->readOrder != NULL)
            return client->links[0];
        if (client == clientList)
            return NULL;
        client = client->prev;
    }
}

// Without a client to ask through, the proxy's own connection asks.
static void pollThroughXlib(Head *head)
{
    // On another screen of the display the call returns False but still
    // names that screen's root and the position on it.
    Window root = 0, child;
    int rootX = 0, rootY = 0, x, y;
    unsigned int mask = 0;
    XQueryPointer(head->display, head->realRoot, &root, &child, &rootX, &rootY, &x, &y, &mask);
    Head *found = mainHeadOfRoot(head->realDisplay, static_cast<uint32_t>(root));
    proxyState->pointerHead = found;
    if (found != NULL)
        mainMovePointer(found, rootX, rootY, mask);
}

int mainPollPointer(void *)
{
    ProxyState *state = proxyState;
    state->pointerPollTimer = NULL; // a fired timer is the loop's to free
    Head *head = state->pointerHead;
    if (head != NULL) {
        DisplayLink *link = pollLink();
        if (link != NULL) {
            if (core11WriteQueryPointer(link, head->realRoot)) {
                // The answer's buttons are judged under the grab of this
                // moment (xcoreinput); the tag is never NULL.
                uintptr_t tag = uintptr_t(state->pointerGrab.number) << 1 | 1;
                xproxyQueuePending(link, 254, reinterpret_cast<void *>(tag), NULL);
            }
        } else if (head->display != NULL) {
            pollThroughXlib(head);
        }
    }
    if (state->pointerPollCount != 0)
        state->pointerPollTimer = loopAddTimer(state->pointerPollSmallest, mainPollPointer, NULL);
    return 0;
}

void mainQueryPointerReply(DisplayLink *link, const uint8_t *reply)
{
    if (proxyState->pointerPollCount == 0)
        return;
    proxyState->pointerPollReplied = 1;
    uint32_t root = wireGet32(reply + 8);
    int32_t rootX = static_cast<int16_t>(wireGet16(reply + 16));
    int32_t rootY = static_cast<int16_t>(wireGet16(reply + 18));
    Head *head;
    int32_t x, y;
    int clamped;
    if (!mainLocatePointer(link->realDisplay, root, rootX, rootY, &head, &x, &y, &clamped)) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Ignoring query pointer reply (unknown root 0x%x) from %s", root,
                          link->realDisplay->name));
        return;
    }
    if (reply[1]) { // same screen: the position in the queried window
        x = static_cast<int16_t>(wireGet16(reply + 20));
        y = static_cast<int16_t>(wireGet16(reply + 22));
    } else {
        x = rootX;
        y = rootY;
    }
    mainMovePointer(head, x, y, wireGet16(reply + 24));
}

// ---- Where the pointer is ----

// How far (x, y) lies outside the rectangle, horizontally plus vertically.
static int64_t distanceOutside(const Rect &r, int32_t x, int32_t y)
{
    int64_t dx = 0, dy = 0;
    if (x < r.x)
        dx = int64_t(r.x) - x;
    else if (x >= int64_t(r.x) + r.width)
        dx = int64_t(x) - (int64_t(r.x) + r.width - 1);
    if (y < r.y)
        dy = int64_t(r.y) - y;
    else if (y >= int64_t(r.y) + r.height)
        dy = int64_t(y) - (int64_t(r.y) + r.height - 1);
    return dx + dy;
}

static Head *nearestHead(RealDisplay *realDisplay, uint32_t root, int32_t x, int32_t y)
{
    Head *best = NULL;
    int64_t bestDistance = 0;
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next)
        for (Head *head = screen->heads; head != NULL; head = head->next) {
            if (head->realDisplay != realDisplay || head->realRoot != root)
                continue;
            Rect widened = head->inner;
            widened.x -= head->border;
            widened.y -= head->border;
            widened.width += 2 * head->border;
            widened.height += 2 * head->border;
            int64_t distance = distanceOutside(widened, x, y);
            if (best == NULL || distance < bestDistance) {
                best = head;
                bestDistance = distance;
            }
        }
    return best;
}

int mainLocatePointer(RealDisplay *realDisplay, uint32_t root, int32_t x, int32_t y, Head **head,
                      int32_t *outX, int32_t *outY, int *clamped)
{
    *head = nearestHead(realDisplay, root, x, y);
    *outX = x;
    *outY = y;
    *clamped = 0;
    if (*head == NULL)
        return 0;
    if (distanceOutside((*head)->area, x, y) != 0) {
        int cx = x, cy = y;
        rectClampPoint(&cx, &cy, &(*head)->area);
        *outX = cx;
        *outY = cy;
        *clamped = 1;
    }
    return 1;
}

Head *mainHeadAt(MetaScreen *screen, int32_t x, int32_t y)
{
    for (Head *head = screen->heads; head != NULL; head = head->next)
        if (distanceOutside(head->area, x, y) == 0)
            return head;
    return NULL;
}

Head *mainQueryHeadPointer(Head *head, int32_t *x, int32_t *y)
{
    if (head->display == NULL)
        return NULL;
    Window root = 0, child;
    int rootX = 0, rootY = 0, winX, winY;
    unsigned int mask;
    XQueryPointer(head->display, head->realRoot, &root, &child, &rootX, &rootY, &winX, &winY,
                  &mask);
    Head *found;
    int clamped;
    if (!mainLocatePointer(head->realDisplay, static_cast<uint32_t>(root), rootX, rootY, &found, x,
                           y, &clamped))
        return NULL;
    return found;
}
