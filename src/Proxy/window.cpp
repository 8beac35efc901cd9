// Proxy/window.cpp - creation, walks, mapping, reparenting and destruction
// of windows in the model, the save-sets, the delayed freeing of input
// masks, and the release of the grabs that depend on a window.
//
// Walks over a subtree follow the tree links (parent, topChild, below), so
// neither a deep tree nor a wide one needs a stack.
#include "Proxy/window.h"

#include <cstdlib>
#include <cstring>

#include "Proxy/clientconnection.h"
#include "Proxy/grab.h"
#include "Proxy/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/xscreen.h"
#include "Proxy/xvisual.h"
#include "Xext/doublebuf.h"
#include "Xext/mbuf.h"
#include "Xext/render.h"
#include "Xext/trell.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "xhelpers/region.h"

InputMaskRecord *pendingMaskRecords;

namespace {

constexpr uint8_t classInputOutput = 1;

// ---- Tree links ----

void linkAsTopChild(ProxyWindow *window, ProxyWindow *parent)
{
    window->parent = parent;
    window->above = NULL;
    window->below = parent->topChild;
    if (parent->topChild)
        parent->topChild->above = window;
    else
        parent->bottomChild = window;
    parent->topChild = window;
}

void unlinkFromParent(ProxyWindow *window)
{
    ProxyWindow *parent = window->parent;
    if (!parent)
        return;
    if (window->above)
        window->above->below = window->below;
    else
        parent->topChild = window->below;
    if (window->below)
        window->below->above = window->above;
    else
        parent->bottomChild = window->above;
    window->parent = window->above = window->below = NULL;
}

// The next window in pre-order after node's subtree, within top's subtree.
ProxyWindow *afterSubtree(ProxyWindow *node, const ProxyWindow *top)
{
    while (node != top && !node->below)
        node = node->parent;
    return node == top ? NULL : node->below;
}

// ---- Grabs that depend on a window ----

void logUnmappedGrab(const char *format, uint32_t id)
{
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat(format, id, scrClientName(currentClient)));
}

// Releases the grabs whose window (or confine-to window) is this one, which
// has just stopped being viewable.
void releaseGrabsOn(const ProxyWindow *window, bool log)
{
    PointerGrabState &pointer = proxyState->pointerGrab;
    if (pointer.window == window->id) {
        if (log)
            logUnmappedGrab("Pointer grab window 0x%x unmapped by %s", window->id);
        winUngrabPointer(256, pointer.client, 0);
    }
    if (pointer.confineTo == window) {
        if (log)
            logUnmappedGrab("Pointer grab confineTo 0x%x unmapped by %s", window->id);
        winUngrabPointer(256, pointer.client, 0);
    }
    if (proxyState->keyboardGrab.window == window->id) {
        if (log)
            logUnmappedGrab("Keyboard grab window 0x%x unmapped by %s", window->id);
        winUngrabKeyboard(257, proxyState->keyboardGrab.client, 0);
    }
}

void markUnviewable(ProxyWindow *top, bool log)
{
    ProxyWindow *node = top;
    while (node) {
        if (!node->viewable) {
            // Nothing below an unviewable window is viewable.
            node = node == top ? NULL : afterSubtree(node, top);
            continue;
        }
        node->viewable = 0;
        node->drawable = 0;
        releaseGrabsOn(node, log);
        node = node->topChild ? node->topChild : afterSubtree(node, top);
    }
}

void thaw(FreezeState *freeze)
{
    freeze->client = NULL;
    freeze->mode = 0;
}

// A release by another client than the holder is refused (and logged when
// someone holds the grab, or always when logWithoutGrab); the holder and
// the proxy itself (NULL) may release with time 0 or a time neither before
// the grab's nor after the server time. Times compare as signed 32-bit differences, so they wrap.
bool ungrabAllowed(const char *request, ProxyClient *holder, uint32_t grabTime,
                   ProxyClient *client, uint32_t time, bool logWithoutGrab)
{
    if (client && client != holder) {
        if (holder || logWithoutGrab)
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("Not grab client in %s #%u by %s", request,
                              client->requestCount, scrClientName(client)));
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

// ---- Input masks ----

// The first entry of the client, or NULL.
MaskEntry *findEntry(MaskEntry *list, const ProxyClient *client)
{
    for (MaskEntry *entry = list; entry; entry = entry->next)
        if (entry->client == client)
            return entry;
    return NULL;
}

void unlinkEntry(MaskEntry *&head, MaskEntry *entry)
{
    linkUnlink(head, entry);
    free(entry);
}

void freeMaskList(MaskEntry *entry)
{
    while (entry) {
        MaskEntry *next = entry->next;
        free(entry);
        entry = next;
    }
}

int expirePendingMask(void *record)
{
    winFreePendingMask(static_cast<InputMaskRecord *>(record));
    return 0;
}

void retireInputMasks(ProxyWindow *window)
{
    InputMaskRecord *record = window->inputMasks;
    window->inputMasks = NULL;
    if (!record)
        return;
    linkAppend(pendingMaskRecords, record);
    record->expiry = loopAddTimer(winPendingMaskMs, expirePendingMask, record);
    // Without a timer nothing would ever free it before the next reset.
    if (!record->expiry)
        winFreePendingMask(record);
}

// ---- Save-sets ----

// Removes by shifting the rest down; the array shrinks with every removal
// and goes when empty.
void removeFromSaveSet(ProxyClient *client, const ProxyWindow *window)
{
    uint32_t i = 0;
    while (i < client->saveSetCount) {
        if (client->saveSet[i] != window) {
            i++;
            continue;
        }
        uint32_t count = --client->saveSetCount;
        memmove(&client->saveSet[i], &client->saveSet[i + 1], (count - i) * sizeof(ProxyWindow *));
        if (count == 0) {
            free(client->saveSet);
            client->saveSet = NULL;
        } else if (void *smaller = memRealloc(client->saveSet, count * sizeof(ProxyWindow *))) {
            client->saveSet = static_cast<ProxyWindow **>(smaller);
        }
    }
}

// ---- Destruction ----

// The last steps of every destroyed window, descendants and the window
// itself alike: a root stays viewable through winUnmap, and its grabs must
// not outlive it either.
void freeUnlinked(ProxyWindow *window)
{
    window->drawable = 0;
    if (window->viewable) {
        window->viewable = 0;
        releaseGrabsOn(window, false);
    }
    winRelease(window);
    if (window->screen && window->screen->rootWindow == window)
        window->screen->rootWindow = NULL;
    free(window);
}

} // namespace

// ---- Creation and look-up ----

ProxyWindow *winAlloc()
{
    auto *window = static_cast<ProxyWindow *>(memCalloc(1, sizeof(ProxyWindow)));
    auto *masks = static_cast<InputMaskRecord *>(memCalloc(1, sizeof(InputMaskRecord)));
    if (!window || !masks) {
        free(window);
        free(masks);
        return NULL;
    }
    window->inputMasks = masks;
    window->backingPlanes = 0xFFFFFFFF;
    return window;
}

ProxyWindow *winCreate(uint32_t id, ProxyWindow *parent, int16_t x, int16_t y, uint16_t width,
                       uint16_t height, uint16_t borderWidth, uint8_t windowClass,
                       uint8_t depth)
{
    ProxyWindow *window = winAlloc();
    if (!window)
        return NULL;
    window->id = id;
    window->inputMasks->window = id;
    window->windowClass = windowClass ? windowClass : parent->windowClass;
    window->depth = depth == 0 && window->windowClass == classInputOutput ? parent->depth : depth;
    window->width = width;
    window->height = height;
    window->borderWidth = borderWidth;
    window->screen = parent->screen;
    window->creator = currentClient;
    window->parent = parent;
    winResetState(window);
    window->relX = x + borderWidth;
    window->relY = y + borderWidth;
    window->absX = static_cast<int16_t>(parent->absX + window->relX);
    window->absY = static_cast<int16_t>(parent->absY + window->relY);
    linkAsTopChild(window, parent);
    return window;
}

int winCreateRoot(MetaScreen *screen, uint32_t id, uint32_t visualId)
{
    ProxyWindow *window = winAlloc();
    if (!window)
        return 0;
    window->id = id;
    window->inputMasks->window = id;
    window->windowClass = classInputOutput;
    window->screen = screen;
    window->visual = scrFindVisual(screen, visualId);
    window->depth = screen->rootVisual ? screen->rootVisual->depth : 0;
    window->width = static_cast<uint16_t>(screen->rectangle.width);
    window->height = static_cast<uint16_t>(screen->rectangle.height);
    window->colormap = screen->defaultColormap;
    window->backgroundKind = 3; // pixmap without one: the default root background
    winResetState(window);
    if (!resAdd(id, resKindWindow, window))
        return 0; // the table released the window
    winMapRoot(window);
    screen->rootWindow = window;
    screen->rootId = id;
    return 1;
}

void winMapRoot(ProxyWindow *window)
{
    window->mapped = 1;
    window->viewable = 1;
    window->drawable = window->windowClass == classInputOutput;
}

void winResetState(ProxyWindow *window)
{
    window->topChild = window->bottomChild = window->above = NULL;
    window->mapped = window->viewable = window->drawable = 0;
    window->overrideRedirect = 0;
    window->bitGravity = 0;  // Forget
    window->winGravity = 1;  // NorthWest
    const ProxyWindow *parent = window->parent;
    if (!parent) {
        window->borderPixmap = NULL;
        window->borderPixel = window->screen ? window->screen->blackPixel : 0;
        return;
    }
    window->borderPixel = parent->borderPixel;
    window->borderPixmap = parent->borderPixmap;
    if (window->borderPixmap)
        resRefPixmap(window->borderPixmap, window->id);
}

InputMaskRecord *winInputMaskRecord(uint32_t id)
{
    if (auto *window = static_cast<ProxyWindow *>(resLookupWindow(id)))
        return window->inputMasks;
    if (!pendingMaskRecords)
        return NULL;
    // Newest first: the id may have been destroyed more than once lately.
    for (InputMaskRecord *record = pendingMaskRecords->prev;; record = record->prev) {
        if (record->window == id)
            return record;
        if (record == pendingMaskRecords)
            return NULL;
    }
}

// ---- Viewability ----

void winUnmap(ProxyWindow *window, int quiet)
{
    if (!window->parent || !window->mapped)
        return;
    window->mapped = 0;
    if (window->viewable)
        markUnviewable(window, !quiet);
}

void winMarkUnviewable(ProxyWindow *window)
{
    markUnviewable(window, true);
}

namespace {

constexpr uint32_t substructureRedirectMask = 0x100000;

int markViewableStep(ProxyWindow *window, void *)
{
    // An unmapped window keeps its whole subtree out of view.
    if (!window->mapped)
        return winWalkSkip;
    window->viewable = 1;
    window->drawable = window->windowClass == classInputOutput;
    return winWalkDescend;
}

int placeStep(ProxyWindow *window, void *top)
{
    if (window != top) {
        window->absX = static_cast<int16_t>(window->parent->absX + window->relX);
        window->absY = static_cast<int16_t>(window->parent->absY + window->relY);
    }
    return winWalkDescend;
}

// Every descendant's absolute position from its relative one: positions
// are stored both ways, so any change of the window's own must reach them.
void placeDescendants(ProxyWindow *window)
{
    winWalk(window, placeStep, window);
}

int stopAtId(ProxyWindow *window, void *id)
{
    return window->id == *static_cast<const uint32_t *>(id) ? winWalkStop : winWalkDescend;
}

// The unchecked part of reparenting, with x, y the new outer position.
void moveUnder(ProxyWindow *window, ProxyWindow *parent, int32_t x, int32_t y)
{
    bool wasMapped = window->mapped;
    winUnmap(window, 0);
    unlinkFromParent(window);
    linkAsTopChild(window, parent);
    window->relX = x + window->borderWidth;
    window->relY = y + window->borderWidth;
    window->absX = static_cast<int16_t>(parent->absX + window->relX);
    window->absY = static_cast<int16_t>(parent->absY + window->relY);
    placeDescendants(window);
    if (wasMapped)
        winMap(window);
}

} // namespace

void winMap(ProxyWindow *window)
{
    if (window->mapped)
        return;
    ProxyWindow *parent = window->parent;
    if (!parent) {
        window->mapped = window->viewable = 1;
        window->drawable = window->windowClass == classInputOutput;
        return;
    }
    if (!window->overrideRedirect && winOtherRedirects(parent, currentClient))
        return;
    window->mapped = 1;
    if (parent->viewable)
        winMarkViewable(window);
}

int winOtherRedirects(const ProxyWindow *window, const ProxyClient *client)
{
    for (const MaskEntry *entry = window->selections; entry; entry = entry->next)
        if (entry->client != client && (entry->mask & substructureRedirectMask))
            return 1;
    return 0;
}

void winMarkViewable(ProxyWindow *window)
{
    winWalk(window, markViewableStep, NULL);
}

// ---- Walks ----

int winWalk(ProxyWindow *top, WinWalkCallback *callback, void *user)
{
    ProxyWindow *node = top;
    while (node) {
        int answer = callback(node, user);
        if (answer == winWalkStop)
            return winWalkStop;
        if (answer == winWalkDescend && node->topChild)
            node = node->topChild;
        else
            node = afterSubtree(node, top);
    }
    return 1;
}

ProxyWindow *winNextPreorder(ProxyWindow *node, const ProxyWindow *top)
{
    if (node->bottomChild)
        return node->bottomChild;
    for (; node && node != top; node = node->parent)
        if (node->above)
            return node->above;
    return NULL;
}

// ---- Geometry ----

void winShapeChanged(ProxyWindow *window)
{
    placeDescendants(window);
}

int winReparent(ProxyWindow *window, ProxyWindow *parent, int16_t x, int16_t y)
{
    constexpr uint8_t classInputOnly = 2, parentRelative = 1;
    if (parent->screen != window->screen)
        return 8;
    if (parent->windowClass == classInputOnly && window->windowClass != classInputOnly)
        return 8;
    if (window->backgroundKind == parentRelative && window->depth != parent->depth)
        return 8;
    if (winWalk(window, stopAtId, &parent->id) == winWalkStop)
        return 8;
    moveUnder(window, parent, x, y);
    return 0;
}

// ---- Save-sets ----

int winChangeSaveSet(ProxyClient *client, ProxyWindow *window, int mode)
{
    if (mode == 1) {
        removeFromSaveSet(client, window);
        return 0;
    }
    if (mode != 0)
        return 0;
    for (uint32_t i = 0; i < client->saveSetCount; i++)
        if (client->saveSet[i] == window)
            return 0;
    size_t size = (client->saveSetCount + 1) * sizeof(ProxyWindow *);
    auto *grown = static_cast<ProxyWindow **>(memRealloc(client->saveSet, size));
    if (!grown)
        return 11;
    grown[client->saveSetCount++] = window;
    client->saveSet = grown;
    return 0;
}

// The real display reparents saved windows without the checks of a
// ReparentWindow request, so the model must not refuse them either: a
// refused window would go with the client's windows while the display
// keeps it.
void winApplySaveSet(ProxyClient *client)
{
    for (uint32_t i = 0; i < client->saveSetCount; i++) {
        ProxyWindow *window = client->saveSet[i];
        ProxyWindow *ancestor = window->parent;
        while (ancestor && ancestor->creator == client)
            ancestor = ancestor->parent;
        if (!ancestor)
            continue;  // a root stays where it is
        if (ancestor != window->parent) {
            moveUnder(window, ancestor, window->absX - window->borderWidth - ancestor->absX,
                      window->absY - window->borderWidth - ancestor->absY);
            if (window->mapped && !window->viewable)
                window->mapped = 0;
        }
        winMap(window);
    }
    free(client->saveSet);
    client->saveSet = NULL;
    client->saveSetCount = 0;
}

// ---- A departing client ----

void winDropClientMasks(const ProxyClient *client)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        const ProxyWindow *root = screen->rootWindow;
        for (ProxyWindow *window = screen->rootWindow; window;
             window = winNextPreorder(window, root)) {
            InputMaskRecord *record = window->inputMasks;
            if (!record)
                continue;
            if (MaskEntry *entry = findEntry(record->inputs, client))
                unlinkEntry(record->inputs, entry);
        }
    }
}

int winRemoveSelection(ProxyWindow *window, const ProxyClient *client)
{
    MaskEntry *entry = findEntry(window->selections, client);
    if (!entry)
        return 0;
    unlinkEntry(window->selections, entry);
    return 1;
}

// ---- Destruction ----

void winDestroy(ProxyWindow *window)
{
    winUnmap(window, 0);
    ProxyWindow *node = window->topChild;
    while (node) {
        while (node->topChild)
            node = node->topChild;
        ProxyWindow *parent = node->parent;
        unlinkFromParent(node);
        // The entry only: this walk frees the record itself.
        resRemove(node->id, resKindWindow);
        freeUnlinked(node);
        node = parent == window ? window->topChild : parent;
    }
    unlinkFromParent(window);
    freeUnlinked(window);
}

void winRelease(ProxyWindow *window)
{
    winRemoveFromSaveSets(window);
    if (recordingCount != 0)
        trellForgetWindow(window);
    if (window->backgroundPixmap)
        resReleasePixmap(window->backgroundPixmap, 0);
    if (window->borderPixmap)
        resReleasePixmap(window->borderPixmap, 0);
    window->backgroundPixmap = window->borderPixmap = NULL;
    renderFreeWindowPictures(window);
    for (ProxyClient *client = clientList; client; client = client->next) {
        PassiveGrab *grab = client->passiveGrabs;
        while (grab) {
            PassiveGrab *next = grab->next;
            if (grab->window == window->id || grab->confineTo == window->id)
                xcoreFreePassiveGrab(grab, client);
            grab = next;
        }
    }
    rgnDestroy(window->clipShape);
    rgnDestroy(window->boundingShape);
    rgnDestroy(window->inputShape);
    window->clipShape = window->boundingShape = window->inputShape = NULL;
    if (window->cursor)
        resReleaseCursor(window->cursor);
    window->cursor = NULL;
    retireInputMasks(window);
    freeMaskList(window->selections);
    window->selections = NULL;
    if (proxyState->extensions.dbeRecord)
        dbeFreeWindowBackBuffers(window);
    if (window->multiBuffers)
        mbufFreeWindowBuffers(window);
}

void winRemoveFromSaveSets(ProxyWindow *window)
{
    for (ProxyClient *client = clientList; client; client = client->next)
        removeFromSaveSet(client, window);
}

void winFreePendingMask(InputMaskRecord *record)
{
    // Cancelling is harmless from the timer's own callback.
    loopCancel(record->expiry);
    record->expiry = NULL;
    linkUnlink(pendingMaskRecords, record);
    freeMaskList(record->inputs);
    free(record);
}

// ---- Grab releases ----

int winUngrabPointer(uint32_t, ProxyClient *client, uint32_t time)
{
    PointerGrabState &grab = proxyState->pointerGrab;
    if (!ungrabAllowed("UngrabPointer", grab.client, grab.time, client, time, false))
        return 0;
    grab.client = NULL;
    grab.window = 0;
    uint8_t mode = proxyState->pointerFreeze.mode;
    if (mode == 1 || mode == 2 || mode == 3 || mode == 5)
        thaw(&proxyState->pointerFreeze);
    if (proxyState->keyboardFreeze.mode == 3)
        thaw(&proxyState->keyboardFreeze);
    if (grab.cursor)
        resReleaseCursor(grab.cursor);
    grab.cursor = NULL;
    grab.confineTo = NULL;
    return 1;
}

int winUngrabKeyboard(uint32_t, ProxyClient *client, uint32_t time)
{
    KeyboardGrabState &grab = proxyState->keyboardGrab;
    if (!ungrabAllowed("UngrabKeyboard", grab.client, grab.time, client, time, true))
        return 0;
    grab.client = NULL;
    grab.window = 0;
    uint8_t mode = proxyState->keyboardFreeze.mode;
    if (mode == 1 || mode == 2 || mode == 4 || mode == 5)
        thaw(&proxyState->keyboardFreeze);
    if (proxyState->pointerFreeze.mode == 4)
        thaw(&proxyState->pointerFreeze);
    return 1;
}

void winThawPointer(uint32_t)
{
    thaw(&proxyState->pointerFreeze);
}

void winThawKeyboard(uint32_t)
{
    thaw(&proxyState->keyboardFreeze);
}
