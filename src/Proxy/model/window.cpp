// Proxy/model/window.cpp - creation, attributes, walks, mapping, reparenting and
// destruction of windows in the model, the save-sets, the delayed freeing
// of input masks, and the release of the grabs that depend on a window.
//
// Walks over a subtree follow the tree links (parent, topChild, below), so
// neither a deep tree nor a wide one needs a stack.
#include "Proxy/model/window.h"

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/render/render.h"
#include "Xext/trell/trell.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/pool.h"
#include "xhelpers/region.h"

InputMaskRecord *pendingMaskRecords;
// Armed while pendingMaskRecords is not empty, for its oldest record.
static Order *pendingMaskTimer;

// Records of destroyed windows, for the next windows: a client that creates
// and destroys windows one after the other reuses the same few records.
static RecordPool windowPool = poolOf(sizeof(ProxyWindow), 256);

// Pending mask records are cut from the block in turn; used counts the
// records cut, live those not yet freed. A block that was cut to its end goes
// with its last record, or stays as the one spare block.
constexpr uint32_t pendingBlockRecords = 256;
struct PendingMaskBlock {
    uint32_t used;
    uint32_t live;
    InputMaskRecord records[pendingBlockRecords];
};
static PendingMaskBlock *cutBlock;
static PendingMaskBlock *spareBlock;

namespace {

constexpr uint8_t classInputOutput = 1, classInputOnly = 2;

// The background kinds.
constexpr uint8_t backgroundNone = 0, backgroundParentRelative = 1, backgroundPixel = 2,
                  backgroundPixmap = 3;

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

// A screen coordinate on the region plane.
int16_t clampCoordinate(int value)
{
    return static_cast<int16_t>(value < -32767 ? -32767 : value > 32767 ? 32767 : value);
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

// Due also when its time lies further ahead than a record ever waits: the
// clock went back.
bool pendingMaskDue(const InputMaskRecord *record, int64_t now)
{
    return record->expiresMs <= now || record->expiresMs - now > (int64_t)winPendingMaskMs;
}

void armPendingMaskTimer(uint64_t ms);

int expirePendingMasks(void *)
{
    pendingMaskTimer = NULL; // fired: the loop has cancelled it
    int64_t now = loopNowMs();
    while (pendingMaskRecords && pendingMaskDue(pendingMaskRecords, now))
        winFreePendingMask(pendingMaskRecords);
    if (pendingMaskRecords)
        armPendingMaskTimer((uint64_t)(pendingMaskRecords->expiresMs - now));
    return 0;
}

// Without a timer nothing would ever free the records before the next
// reset: they go at once.
void armPendingMaskTimer(uint64_t ms)
{
    pendingMaskTimer = loopAddTimer(ms, expirePendingMasks, NULL);
    if (!pendingMaskTimer)
        while (pendingMaskRecords)
            winFreePendingMask(pendingMaskRecords);
}

// A pending record whose fields are unspecified but block; NULL when out of
// memory.
InputMaskRecord *cutPendingRecord()
{
    if (!cutBlock || cutBlock->used == pendingBlockRecords) {
        // A full block that still has live records goes with its last one.
        PendingMaskBlock *block = spareBlock;
        spareBlock = NULL;
        if (!block)
            block = static_cast<PendingMaskBlock *>(memAlloc(sizeof(PendingMaskBlock)));
        if (!block)
            return NULL;
        block->used = block->live = 0;
        poolPoison(block->records, sizeof block->records);
        cutBlock = block;
    }
    InputMaskRecord *record = &cutBlock->records[cutBlock->used++];
    cutBlock->live++;
    poolUnpoison(record, sizeof *record);
    record->block = cutBlock;
    return record;
}

void releasePendingRecord(InputMaskRecord *record)
{
    auto *block = static_cast<PendingMaskBlock *>(record->block);
    poolPoison(record, sizeof *record);
    if (--block->live || block->used < pendingBlockRecords)
        return;
    if (block == cutBlock)
        cutBlock = NULL;
    if (spareBlock)
        free(block);
    else
        spareBlock = block;
}

// A client that makes and destroys one window id over and over, selecting
// no input on it, would retire an empty record of that id each time, and a
// burst would fill fresh memory with them. When the newest pending record is
// such a twin it only waits longer instead: look-ups take an id's newest
// record, so the one kept in its place answers as the new one would.
bool renewEmptyTwin(const InputMaskRecord *own)
{
    InputMaskRecord *newest = pendingMaskRecords ? pendingMaskRecords->prev : NULL;
    if (own->inputs || !newest || newest->inputs || newest->window != own->window)
        return false;
    newest->expiresMs = loopPassMs() + (int64_t)winPendingMaskMs;
    return true;
}

void retireInputMasks(ProxyWindow *window)
{
    InputMaskRecord *own = window->inputMasks;
    window->inputMasks = NULL;
    if (!own || renewEmptyTwin(own))
        return;
    InputMaskRecord *record = cutPendingRecord();
    if (!record) {
        // Events in flight for the id then pass as for an unknown window.
        logOutOfMemory(__FILE__, __LINE__);
        freeMaskList(own->inputs);
        return;
    }
    record->inputs = own->inputs;
    record->window = own->window;
    own->inputs = NULL;
    // A pass that destroys a thousand windows reads the clock once: a record
    // may go a pass's work early.
    record->expiresMs = loopPassMs() + (int64_t)winPendingMaskMs;
    linkAppend(pendingMaskRecords, record);
    if (!pendingMaskTimer)
        armPendingMaskTimer(winPendingMaskMs);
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
    poolGive(&windowPool, window);
}

} // namespace

// ---- Creation and look-up ----

ProxyWindow *winAlloc()
{
    auto *window = static_cast<ProxyWindow *>(poolTakeZeroed(&windowPool));
    if (!window)
        return NULL;
    window->inputMasks = &window->ownInputMasks;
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
    window->backgroundKind = backgroundPixmap; // without one: the default root background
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

// ---- Attributes ----

namespace {

// Value-mask bits of the window attributes.
enum : uint32_t {
    cwBackPixmap = 0x1, cwBackPixel = 0x2, cwBorderPixmap = 0x4, cwBorderPixel = 0x8,
    cwBitGravity = 0x10, cwWinGravity = 0x20, cwBackingStore = 0x40, cwBackingPlanes = 0x80,
    cwBackingPixel = 0x100, cwOverrideRedirect = 0x200, cwSaveUnder = 0x400, cwEventMask = 0x800,
    cwDontPropagate = 0x1000, cwColormap = 0x2000, cwCursor = 0x4000,
};

void logInvalidValue(const char *format, uint32_t value, const ProxyWindow *window)
{
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat(format, value, window->id, scrClientName(currentClient)));
}

// The new one is referenced before the old one goes: they may be the same.
void replaceBackgroundPixmap(ProxyWindow *window, ProxyPixmap *pixmap)
{
    ProxyPixmap *old = window->backgroundPixmap;
    if (pixmap)
        resRefPixmap(pixmap, window->id);
    window->backgroundPixmap = pixmap;
    if (old)
        resReleasePixmap(old, 0);
}

void replaceBorderPixmap(ProxyWindow *window, ProxyPixmap *pixmap)
{
    ProxyPixmap *old = window->borderPixmap;
    if (pixmap)
        resRefPixmap(pixmap, window->id);
    window->borderPixmap = pixmap;
    if (old)
        resReleasePixmap(old, 0);
}

// What ChangeWindowAttributes leaves as it was, the display having refused
// it; CreateWindow stores it, since the display then refuses the window.
void storeChecked(uint8_t *field, uint32_t value, uint32_t limit, int creating)
{
    if (creating || value <= limit)
        *field = static_cast<uint8_t>(value);
}

// One attribute of the value list; bit is a single value-mask bit.
void applyAttribute(ProxyWindow *window, uint32_t bit, uint32_t value, int creating)
{
    switch (bit) {
    case cwBackPixmap: winSetBackgroundPixmap(window, value); break;
    case cwBackPixel: winSetBackgroundPixel(window, value); break;
    case cwBorderPixmap: winSetBorderPixmap(window, value); break;
    case cwBorderPixel: winSetBorderPixel(window, value); break;
    case cwBitGravity: storeChecked(&window->bitGravity, value, 10, creating); break;
    case cwWinGravity: storeChecked(&window->winGravity, value, 10, creating); break;
    case cwBackingStore: storeChecked(&window->backingStore, value, 2, creating); break;
    case cwBackingPlanes: window->backingPlanes = value; break;
    case cwBackingPixel: window->backingPixel = value; break;
    case cwOverrideRedirect: window->overrideRedirect = static_cast<uint8_t>(value); break;
    case cwSaveUnder: window->saveUnder = static_cast<uint8_t>(value); break;
    case cwEventMask:
        if (creating)
            winAddEventMask(window, value);
        else
            winChangeEventMask(window, value);
        break;
    case cwColormap: winSetColormap(window, value); break;
    case cwCursor: winSetCursor(window, value); break;
    default: break; // do-not-propagate-mask is not modelled
    }
}

} // namespace

void winSetBackgroundPixmap(ProxyWindow *window, uint32_t value)
{
    if (value == 0 || value == 1) {
        // A root has no parent to show: ParentRelative gives it the default
        // root background.
        window->backgroundKind = value == 0 ? backgroundNone
                                 : window->parent ? backgroundParentRelative
                                                  : backgroundPixmap;
        replaceBackgroundPixmap(window, NULL);
        return;
    }
    ProxyPixmap *pixmap = resLookupPixmap(value);
    if (!pixmap || pixmap->screen != window->screen || pixmap->depth != window->depth) {
        logInvalidValue("Invalid background pixmap 0x%x for window 0x%x by %s", value, window);
        return;
    }
    replaceBackgroundPixmap(window, pixmap);
    window->backgroundKind = backgroundPixmap;
}

void winSetBackgroundPixel(ProxyWindow *window, uint32_t pixel)
{
    window->backgroundKind = backgroundPixel;
    window->backgroundPixel = pixel;
    replaceBackgroundPixmap(window, NULL);
}

// CopyFromParent gives back the previous border pixmap like every other
// change: keeping its reference would leave it on the display for good.
void winSetBorderPixmap(ProxyWindow *window, uint32_t value)
{
    if (value == 0) {
        const ProxyWindow *parent = window->parent;
        if (parent)
            window->borderPixel = parent->borderPixel;
        else
            window->borderPixel = window->screen ? window->screen->blackPixel : 0;
        replaceBorderPixmap(window, parent ? parent->borderPixmap : NULL);
        return;
    }
    ProxyPixmap *pixmap = resLookupPixmap(value);
    if (!pixmap) {
        logInvalidValue("Invalid border pixmap 0x%x for window 0x%x by %s", value, window);
        return;
    }
    replaceBorderPixmap(window, pixmap);
}

void winSetBorderPixel(ProxyWindow *window, uint32_t pixel)
{
    window->borderPixel = pixel;
    replaceBorderPixmap(window, NULL);
}

void winSetCursor(ProxyWindow *window, uint32_t value)
{
    ProxyCursor *cursor = NULL;
    if (value) {
        cursor = static_cast<ProxyCursor *>(resLookup(value, resKindCursor));
        if (!cursor) {
            logInvalidValue("Unknown cursor 0x%x for window 0x%x by %s", value, window);
            return;
        }
    }
    if (cursor == window->cursor)
        return;
    if (cursor)
        cursor->references++;
    if (window->cursor)
        resReleaseCursor(window->cursor);
    window->cursor = cursor;
    if (recordingCount != 0 && window->viewable)
        mainUpdatePointerWindow(256);
}

void winSetColormap(ProxyWindow *window, uint32_t value)
{
    if (window->windowClass == classInputOnly)
        return;
    if (value != 0)
        window->colormap = value;
    else if (window->parent)
        window->colormap = window->parent->colormap;
}

void winApplyAttributes(ProxyWindow *window, uint32_t valueMask, const uint32_t *values,
                        int creating)
{
    for (uint32_t rest = valueMask & (2 * cwCursor - 1); rest; rest &= rest - 1)
        applyAttribute(window, rest & -rest, *values++, creating);
    if (creating && !(valueMask & cwColormap) && window->windowClass == classInputOutput &&
        window->parent)
        window->colormap = window->parent->colormap;
}

int winBackground(const ProxyWindow *window, const Head *head, uint32_t *pixmap, int32_t *dx,
                  int32_t *dy, uint32_t *pixel)
{
    *dx = *dy = 0;
    while (window->backgroundKind == backgroundParentRelative && window->parent) {
        const ProxyWindow *parent = window->parent;
        *dx += window->absX - window->borderWidth - parent->absX;
        *dy += window->absY - window->borderWidth - parent->absY;
        window = parent;
    }
    *pixmap = 0;
    switch (window->backgroundKind) {
    case backgroundNone:
        return 1;
    case backgroundPixel:
        *pixel = head ? pixToDisplay(window->backgroundPixel, window->visual, head)
                      : window->backgroundPixel;
        return 0;
    case backgroundPixmap:
        if (window->backgroundPixmap)
            *pixmap = head ? resPixmapOnHead(window->backgroundPixmap, head)
                           : window->backgroundPixmap->id;
        else if (!window->parent && head)
            *pixmap = head->backgroundPixmap;
        return 1;
    default:
        logProblem("UNE", __FILE__, __LINE__);
        return 1;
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
    winMoveChildren(window, 0, 0, 0, 0);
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

void winUnmapSubwindows(ProxyWindow *window)
{
    for (ProxyWindow *child = window->bottomChild; child; child = child->above)
        winUnmap(child, 0);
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

// ---- Stacking ----

void winRestack(ProxyWindow *window, ProxyWindow *sibling)
{
    ProxyWindow *parent = window->parent;
    if (sibling == window || window->below == sibling)
        return;
    if (!parent || (sibling && sibling->parent != parent)) {
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    unlinkFromParent(window);
    window->parent = parent;
    window->below = sibling;
    window->above = sibling ? sibling->above : parent->bottomChild;
    if (window->above)
        window->above->below = window;
    else
        parent->topChild = window;
    if (sibling)
        sibling->above = window;
    else
        parent->bottomChild = window;
}

// ---- Geometry ----

void winShapeChanged(ProxyWindow *window)
{
    winMoveChildren(window, 0, 0, 0, 0);
}

int winReparent(ProxyWindow *window, ProxyWindow *parent, int16_t x, int16_t y)
{
    if (parent->screen != window->screen)
        return 8;
    if (parent->windowClass == classInputOnly && window->windowClass != classInputOnly)
        return 8;
    if (window->backgroundKind == backgroundParentRelative && window->depth != parent->depth)
        return 8;
    if (winWalk(window, stopAtId, &parent->id) == winWalkStop)
        return 8;
    moveUnder(window, parent, x, y);
    return 0;
}

Region *winOuterRegion(const ProxyWindow *window)
{
    if (window->boundingShape) {
        Region *region = rgnCreate(NULL, 0);
        if (region && !rgnCopy(region, window->boundingShape)) {
            rgnDestroy(region);
            return NULL;
        }
        if (region)
            rgnTranslate(region, window->absX, window->absY);
        return region;
    }
    // In int: a wide border reaches past the 16-bit plane.
    int border = window->borderWidth;
    RegionBox box = {clampCoordinate(window->absX - border), clampCoordinate(window->absY - border),
                     clampCoordinate(window->absX + window->width + border),
                     clampCoordinate(window->absY + window->height + border)};
    return rgnCreate(&box, 0);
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

// ---- Event masks ----

namespace {

// What a ChangeWindowAttributes marker carries to its reply.
struct InputMaskChange {
    ProxyClient *client;
    uint32_t window;
    uint32_t mask;
};

// Appends {client, mask}; NULL after the report when out of memory.
MaskEntry *appendEntry(MaskEntry *&list, ProxyClient *client, uint32_t mask, int line)
{
    auto *entry = static_cast<MaskEntry *>(memCalloc(1, sizeof(MaskEntry)));
    if (!entry) {
        logOutOfMemory(__FILE__, line);
        return NULL;
    }
    entry->client = client;
    entry->mask = mask;
    linkAppend(list, entry);
    return entry;
}

// 1 when a client other than this one selected one of the exclusive bits
// of mask.
bool exclusiveBitTaken(const ProxyWindow *window, const ProxyClient *client, uint32_t mask)
{
    uint32_t wanted = mask & winExclusiveEventBits;
    if (!wanted)
        return false;
    for (const MaskEntry *entry = window->selections; entry; entry = entry->next)
        if (entry->client != client && (entry->mask & wanted))
            return true;
    return false;
}

void applyMarkedInputMask(uint8_t *, void *data)
{
    const auto *change = static_cast<const InputMaskChange *>(data);
    winApplyInputMask(change->client, change->window, change->mask);
}

// Until the marker's reply arrives, the display may still send events that
// it generated under the old mask: the input list changes only then. A
// client without a link, or a marker that cannot be sent, has nothing to
// wait for.
void changeInputMaskAfterMarker(ProxyClient *client, uint32_t window, uint32_t mask)
{
    auto *change = static_cast<InputMaskChange *>(memAlloc(sizeof(InputMaskChange)));
    if (change && client->linkCount) {
        *change = InputMaskChange{client, window, mask};
        if (xproxySendMarker(client->links[0], applyMarkedInputMask, change, free))
            return;
    }
    if (!change)
        logOutOfMemory(__FILE__, __LINE__);
    free(change);
    winApplyInputMask(client, window, mask);
}

} // namespace

void winAddEventMask(ProxyWindow *window, uint32_t mask)
{
    if (!mask)
        return;
    if (!appendEntry(window->selections, currentClient, mask, __LINE__))
        return;
    if ((mask & winInputEventBits) && window->inputMasks)
        appendEntry(window->inputMasks->inputs, currentClient, mask, __LINE__);
}

void winChangeEventMask(ProxyWindow *window, uint32_t mask)
{
    ProxyClient *client = currentClient;
    if (exclusiveBitTaken(window, client, mask)) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Invalid event-mask 0x%x for window 0x%x in ChangeWindowAttributes #%u by %s",
                          mask, window->id, client->requestCount, scrClientName(client)));
        return;
    }
    uint32_t old = 0;
    if (MaskEntry *entry = findEntry(window->selections, client)) {
        old = entry->mask;
        entry->mask = mask;
    } else {
        // Without memory the selection goes unrecorded, but the input mask
        // below still follows what the display now sends.
        appendEntry(window->selections, client, mask, __LINE__);
    }
    if ((old | mask) & winInputEventBits)
        changeInputMaskAfterMarker(client, window->id, mask);
}

void winApplyInputMask(ProxyClient *client, uint32_t windowId, uint32_t mask)
{
    InputMaskRecord *record = winInputMaskRecord(windowId);
    if (!record)
        return;
    if (MaskEntry *entry = findEntry(record->inputs, client))
        entry->mask = mask;
    else
        appendEntry(record->inputs, client, mask, __LINE__);
}

uint32_t winClientInputMask(uint32_t windowId)
{
    InputMaskRecord *record = winInputMaskRecord(windowId);
    const MaskEntry *entry = record ? findEntry(record->inputs, currentClient) : NULL;
    return entry ? entry->mask : 0;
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
    // Most windows have no pictures and no shapes: a burst of windows
    // skips those calls.
    if (window->pictures)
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
    if (window->clipShape || window->boundingShape || window->inputShape) {
        rgnDestroy(window->clipShape);
        rgnDestroy(window->boundingShape);
        rgnDestroy(window->inputShape);
        window->clipShape = window->boundingShape = window->inputShape = NULL;
    }
    if (window->cursor)
        resReleaseCursor(window->cursor);
    window->cursor = NULL;
    retireInputMasks(window);
    freeMaskList(window->selections);
    window->selections = NULL;
    if (proxyState->extensions.dbeBackBuffers)
        dbeFreeWindowBackBuffers(window);
    if (window->multiBuffers)
        mbufFreeWindowBuffers(window);
}

void winRemoveFromSaveSets(ProxyWindow *window)
{
    for (ProxyClient *client = clientList; client; client = client->next)
        if (client->saveSetCount)
            removeFromSaveSet(client, window);
}

void winFreePendingMask(InputMaskRecord *record)
{
    linkUnlink(pendingMaskRecords, record);
    if (!pendingMaskRecords) {
        loopCancel(pendingMaskTimer);
        pendingMaskTimer = NULL;
    }
    freeMaskList(record->inputs);
    releasePendingRecord(record);
}

void winFreeKeptRecords()
{
    poolDrain(&windowPool);
    free(spareBlock);
    spareBlock = NULL;
}
