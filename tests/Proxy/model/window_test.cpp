// Tests of window creation and destruction in the model: subtrees freed
// deepest first, pixmap and save-set references dropped, grabs released
// when their window stops being viewable, input masks kept for a while;
// walk orders, mapping under redirects, reparenting and the save-set that
// a closing client's row applies.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/model/window.h"
#include "Proxy/model/windowfixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/grab.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/render/render.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "xhelpers/region.h"

namespace {

TEST_F(WinModel, CreationInheritsFromTheParentAndStacksOnTop) {
    struct Case {
        const char *name;
        uint8_t parentClass, parentDepth, windowClass, depth;
        uint8_t expectedClass, expectedDepth;
    } cases[] = {
        {"class 0 under InputOnly", 2, 0, 0, 0, 2, 0},
        {"class 0 and depth 0 under InputOutput", 1, 24, 0, 0, 1, 24},
        {"InputOutput with depth 0", 1, 24, 1, 0, 1, 24},
        {"InputOutput with its own depth", 1, 24, 1, 8, 1, 8},
        {"InputOnly keeps depth 0", 1, 24, 2, 0, 2, 0},
    };
    uint32_t low = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root->windowClass = c.parentClass;
        root->depth = c.parentDepth;
        ProxyWindow *window = winCreate(idOf(1, low++), root, 0, 0, 1, 1, 0, c.windowClass, c.depth);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->windowClass, c.expectedClass);
        EXPECT_EQ(window->depth, c.expectedDepth);
        ASSERT_EQ(resAdd(window->id, resKindWindow, window), 1);
    }
    root->windowClass = 1;
    root->depth = 24;

    // Geometry, state and the parent's border.
    ProxyPixmap *border = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
    border->id = idOf(2, 50);
    ASSERT_EQ(resAdd(border->id, resKindPixmap, border), 1);
    ProxyWindow *parent = create(&second, 1, root);
    parent->absX = 100;
    parent->absY = -20;
    parent->borderPixel = 0x123456;
    parent->borderPixmap = border;
    border->references = 1;
    currentClient = &first;
    ProxyWindow *a = winCreate(idOf(1, 20), parent, 10, -5, 30, 40, 2, 0, 0);
    ProxyWindow *b = winCreate(idOf(1, 21), parent, 0, 0, 1, 1, 0, 0, 0);
    ProxyWindow *c = winCreate(idOf(1, 22), parent, 0, 0, 1, 1, 0, 0, 0);
    currentClient = NULL;
    ASSERT_TRUE(a && b && c);
    for (ProxyWindow *w : {a, b, c})
        ASSERT_EQ(resAdd(w->id, resKindWindow, w), 1);
    EXPECT_EQ(a->relX, 12);
    EXPECT_EQ(a->relY, -3);
    EXPECT_EQ(a->absX, 112);
    EXPECT_EQ(a->absY, -23);
    EXPECT_EQ(a->screen, &screen);
    EXPECT_EQ(a->creator, &first);
    EXPECT_EQ(a->backingPlanes, 0xFFFFFFFFu);
    EXPECT_EQ(a->winGravity, 1);
    EXPECT_EQ(a->bitGravity, 0);
    EXPECT_FALSE(a->mapped || a->viewable || a->drawable);
    EXPECT_EQ(a->borderPixel, 0x123456u);
    EXPECT_EQ(a->borderPixmap, border);
    EXPECT_EQ(border->references, 4); // the parent's and one per child
    // Created A, B, C: stacked C (top), B, A.
    EXPECT_EQ(parent->topChild, c);
    EXPECT_EQ(c->below, b);
    EXPECT_EQ(b->below, a);
    EXPECT_EQ(a->below, nullptr);
    EXPECT_EQ(a->above, b);
    EXPECT_EQ(b->above, c);
    EXPECT_EQ(c->above, nullptr);
    EXPECT_EQ(parent->bottomChild, a);

    // Destroying the middle child keeps the chain whole and gives its
    // border reference back.
    resRemove(b->id, 0);
    EXPECT_EQ(c->below, a);
    EXPECT_EQ(a->above, c);
    EXPECT_EQ(border->references, 3);
    resRemove(parent->id, 0);
    EXPECT_EQ(border->references, 0);
    EXPECT_EQ(resLookupPixmap(border->id), border);
}

TEST_F(WinModel, DestroyFreesDeepestFirstAndLeavesNoIdsInTheTable) {
    // a > {b1 > c1 > d1, b2 > c2}; b2 is the top child of a.
    ProxyWindow *a = create(&first, 1, root);
    ProxyWindow *b1 = create(&first, 2, a);
    ProxyWindow *b2 = create(&second, 3, a);
    ProxyWindow *c1 = create(&second, 4, b1);
    ProxyWindow *d1 = create(&first, 5, c1);
    ProxyWindow *c2 = create(&first, 6, b2);
    const std::vector<uint32_t> ids = {a->id, b1->id, b2->id, c1->id, d1->id, c2->id};
    const std::vector<uint32_t> released = {c2->id, b2->id, d1->id, c1->id, b1->id, a->id};
    ProxyWindow *sibling = create(&second, 7, root);

    resRemove(a->id, 0);
    // Every release moves the input masks to the end of the pending list:
    // its order is the order in which the windows went.
    EXPECT_EQ(pendingIds(), released);
    for (uint32_t id : ids) {
        EXPECT_EQ(resLookupAny(id), nullptr) << std::hex << id;
        EXPECT_EQ(winInputMaskRecord(id)->window, id);
    }
    EXPECT_EQ(proxyState->resourceRows[1].entryCount, 0);
    EXPECT_EQ(proxyState->resourceRows[2].entryCount, 1);
    EXPECT_EQ(root->topChild, sibling);
    EXPECT_EQ(root->bottomChild, sibling);
    EXPECT_EQ(sibling->above, nullptr);
    EXPECT_EQ(sibling->below, nullptr);
}

// A child ahead of its parent in the parent's hash chain goes with the
// parent's window: the walk for the parent id's older entries must not go
// on from the child's freed entry.
TEST_F(WinModel, DestroyFindsTheIdsOlderEntriesPastAChildFreedFromTheSameChain) {
    const ResourceRow &row = proxyState->resourceRows[1];
    ProxyCursor *cursor = resNewCursor(idOf(1, 1), 0);
    ASSERT_NE(cursor, nullptr);
    cursor->references = 1; // kept alive, so that its release shows
    ProxyWindow *parent = create(&first, 1, root);
    int32_t bucket = 0;
    while (bucket < row.bucketCount &&
           !(row.buckets[bucket] && row.buckets[bucket]->id == parent->id))
        bucket++;
    ASSERT_LT(bucket, row.bucketCount);
    uint32_t low = 2;
    for (;; low++) {
        ASSERT_LT(low, 0x10000u) << "no id shares the parent's chain";
        ASSERT_EQ(resAdd(idOf(1, low), resKindVisual, NULL), 1);
        bool shared = row.buckets[bucket]->id == idOf(1, low);
        resRemove(idOf(1, low), 0);
        if (shared)
            break;
    }
    ProxyWindow *child = create(&first, low, parent);
    ASSERT_EQ(row.buckets[bucket]->id, child->id);

    resRemove(idOf(1, 1), 0);
    EXPECT_EQ(resLookupAny(idOf(1, 1)), nullptr);
    EXPECT_EQ(resLookupAny(idOf(1, low)), nullptr);
    EXPECT_EQ(cursor->id, 0u) << "the cursor of the parent's id stays in the table";
    EXPECT_EQ(row.entryCount, 0);
    cursor->references = 0;
    resReleaseCursor(cursor);
}

TEST_F(WinModel, DestroyTakesTheWindowsBuffersOfBothBufferExtensions) {
    ProxyWindow *window = create(&first, 1, root);
    ProxyWindow *other = create(&first, 2, root);
    ExtensionRecord dbe{};
    ExtensionSlots saved = proxyState->extensions;
    proxyState->extensions = {};
    proxyState->extensions.dbeRecord = &dbe;
    auto addBackBuffer = [](ProxyWindow *owner, uint32_t name) {
        auto *buffer = static_cast<DbeBackBuffer *>(calloc(1, sizeof(DbeBackBuffer)));
        buffer->window = owner;
        buffer->name = name;
        linkAppend(proxyState->extensions.dbeBackBuffers, buffer);
        ASSERT_EQ(resAdd(name, resKindDbeBackBuffer, buffer), 1);
    };
    auto addImageBuffer = [](ProxyWindow *owner, uint32_t id) {
        auto *buffer = static_cast<MbufImageBuffer *>(calloc(1, sizeof(MbufImageBuffer)));
        buffer->window = owner;
        buffer->id = id;
        linkAppend(owner->multiBuffers, buffer);
        proxyState->extensions.mbufBufferCount++;
        ASSERT_EQ(resAdd(id, resKindMbufBuffer, buffer), 1);
    };
    addBackBuffer(window, idOf(1, 10));
    addBackBuffer(other, idOf(1, 11));
    addImageBuffer(window, idOf(1, 12));
    addImageBuffer(window, idOf(1, 13));

    resRemove(window->id, 0);
    EXPECT_EQ(resLookupAny(idOf(1, 10)), nullptr);
    EXPECT_EQ(resLookupAny(idOf(1, 12)), nullptr);
    EXPECT_EQ(resLookupAny(idOf(1, 13)), nullptr);
    EXPECT_EQ(proxyState->extensions.mbufBufferCount, 0u);
    ASSERT_NE(proxyState->extensions.dbeBackBuffers, nullptr);
    EXPECT_EQ(proxyState->extensions.dbeBackBuffers->window, other);
    EXPECT_EQ(proxyState->extensions.dbeBackBuffers->next, nullptr);

    resRemove(other->id, 0);
    EXPECT_EQ(proxyState->extensions.dbeBackBuffers, nullptr);
    proxyState->extensions = saved;
}

TEST_F(WinModel, ZombiePixmapOfABackgroundIsFreedWithTheWindow) {
    CapturedLink link;
    DisplayLink *links[] = {&link.link};
    second.links = links;
    second.linkCount = 1;
    auto *pixmap = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
    pixmap->id = idOf(1, 9);
    pixmap->creator = &first;
    ASSERT_EQ(resAdd(pixmap->id, resKindPixmap, pixmap), 1);
    ProxyWindow *window = create(&second, 1, root);
    window->backgroundKind = 3;
    window->backgroundPixmap = pixmap;
    resRefPixmap(pixmap, window->id);

    currentClient = &first; // FreePixmap of the creator: the pixmap lives on
    resRemove(pixmap->id, 0);
    EXPECT_EQ(proxyState->zombiePixmaps, pixmap);

    currentClient = &second; // DestroyWindow
    resRemove(window->id, 0);
    EXPECT_EQ(proxyState->zombiePixmaps, nullptr);
    EXPECT_EQ(link.freed(), std::vector<uint32_t>{idOf(1, 9)});
    second.links = NULL;
    second.linkCount = 0;
}

TEST_F(WinModel, GrabsEndWhenTheirWindowStopsBeingViewable) {
    enum Grab { pointerWindow, pointerConfine, keyboardWindow };
    enum How { unmapTop, unmapTopQuietly, destroyTop };
    struct Case {
        const char *name;
        Grab grab;
        bool onChild; // the grab is on the top window's child
        How how;
        const char *line; // NULL: no line
    } cases[] = {
        {"unmapped pointer grab window", pointerWindow, false, unmapTop,
         "Pointer grab window 0x%x unmapped by first"},
        {"confine-to under an unmapped window", pointerConfine, true, unmapTop,
         "Pointer grab confineTo 0x%x unmapped by first"},
        {"keyboard grab under an unmapped window", keyboardWindow, true, unmapTop,
         "Keyboard grab window 0x%x unmapped by first"},
        {"quiet unmap", pointerWindow, true, unmapTopQuietly, NULL},
        // Destruction unmaps the window first, with the same lines.
        {"destroyed pointer grab window", pointerWindow, false, destroyTop,
         "Pointer grab window 0x%x unmapped by first"},
        {"confine-to destroyed with its parent", pointerConfine, true, destroyTop,
         "Pointer grab confineTo 0x%x unmapped by first"},
        {"keyboard grab destroyed with its parent", keyboardWindow, true, destroyTop,
         "Keyboard grab window 0x%x unmapped by first"},
    };
    uint32_t low = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hints.clear();
        ProxyWindow *top = create(&second, low++, root);
        ProxyWindow *child = create(&second, low++, top);
        ProxyWindow *other = create(&second, low++, root); // a bystander
        for (ProxyWindow *w : {top, child, other})
            mapViewable(w);
        ProxyWindow *target = c.onChild ? child : top;
        ProxyCursor *cursor = resNewCursor(idOf(2, 0x900 + low), 0);
        ASSERT_NE(cursor, nullptr);
        if (c.grab == keyboardWindow) {
            proxyState->keyboardGrab = {&second, target->id, 0, 5, 0, 0};
            proxyState->keyboardFreeze = {&second, 4};
            proxyState->pointerFreeze = {&second, 4};
        } else {
            cursor->references++;
            proxyState->pointerGrab = {&second, NULL, cursor, other->id, 0, 5, 0, 0};
            if (c.grab == pointerConfine)
                proxyState->pointerGrab.confineTo = target;
            else
                proxyState->pointerGrab.window = target->id;
            proxyState->pointerFreeze = {&second, 3};
            proxyState->keyboardFreeze = {&second, 3};
        }
        uint32_t targetId = target->id;
        currentClient = &first;
        if (c.how == destroyTop)
            resRemove(top->id, 0);
        else
            winUnmap(top, c.how == unmapTopQuietly);
        currentClient = NULL;

        EXPECT_EQ(proxyState->pointerGrab.client, nullptr);
        EXPECT_EQ(proxyState->pointerGrab.confineTo, nullptr);
        EXPECT_EQ(proxyState->pointerGrab.cursor, nullptr);
        EXPECT_EQ(proxyState->keyboardGrab.client, nullptr);
        EXPECT_EQ(proxyState->pointerFreeze.mode, 0);
        EXPECT_EQ(proxyState->keyboardFreeze.mode, 0);
        EXPECT_EQ(cursor->references, 0);
        if (c.line) {
            char expected[128];
            snprintf(expected, sizeof expected, c.line, targetId);
            EXPECT_EQ(hints, std::vector<std::string>{expected});
        } else {
            EXPECT_TRUE(hints.empty()) << hints.front();
        }
        if (c.how != destroyTop) {
            EXPECT_FALSE(top->mapped || top->viewable || top->drawable);
            EXPECT_TRUE(child->mapped);
            EXPECT_FALSE(child->viewable || child->drawable);
            resRemove(top->id, 0);
        }
        EXPECT_TRUE(other->viewable);
        resRemove(other->id, 0);
        resRemove(cursor->id, 0);
    }
}

// A root is never unmapped, so its destruction at reset is what must end
// the grabs on it: the grab would otherwise point at a freed window.
TEST_F(WinModel, RootDestroyedAtResetTakesItsGrabsAlong) {
    proxyState->pointerGrab = {&second, root, NULL, idOf(3, 99), 0, 5, 0, 0};
    proxyState->keyboardGrab = {&second, root->id, 0, 5, 0, 0};
    resFreeAll();
    EXPECT_EQ(proxyState->pointerGrab.client, nullptr);
    EXPECT_EQ(proxyState->pointerGrab.confineTo, nullptr);
    EXPECT_EQ(proxyState->keyboardGrab.client, nullptr);
    EXPECT_TRUE(hints.empty()) << hints.front();
    for (uint32_t row = 0; row < 4; row++)
        ASSERT_EQ(resInitRow(row), 1);
}

TEST_F(WinModel, UngrabIsRefusedToOthersAndToOldOrFutureTimes) {
    struct Case {
        const char *name;
        bool keyboard, grabbed;
        ProxyClient *by;
        uint32_t time;
        int result;
        const char *line; // NULL: no line
    } cases[] = {
        {"pointer, another client", false, true, &first, 0, 0,
         "Not grab client in UngrabPointer #77 by first"},
        {"pointer, another client, no grab", false, false, &first, 0, 0, NULL},
        {"keyboard, another client, no grab", true, false, &first, 0, 0,
         "Not grab client in UngrabKeyboard #77 by first"},
        {"pointer, time before the grab", false, true, &second, 0x4FF, 0,
         "Time too old in UngrabPointer (0x4ff < 0x500) by second"},
        {"keyboard, time before the grab across the wrap", true, true, &second, 0xFFFFFF00, 0,
         "Time too old in UngrabKeyboard (0xffffff00 < 0x500) by second"},
        {"pointer, the grab's own time", false, true, &second, 0x500, 1, NULL},
        {"pointer, the server time", false, true, &second, 0x600, 1, NULL},
        {"pointer, after the server time", false, true, &second, 0x601, 0,
         "Time too new in UngrabPointer (0x601 > 0x600) by second"},
        {"keyboard, after the server time", true, true, &second, 0x700, 0,
         "Time too new in UngrabKeyboard (0x700 > 0x600) by second"},
        {"keyboard, CurrentTime", true, true, &second, 0, 1, NULL},
        {"pointer, by the proxy itself", false, true, NULL, 0, 1, NULL},
    };
    first.requestCount = 77;
    uint32_t savedTime = proxyState->serverTime;
    proxyState->serverTime = 0x600;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hints.clear();
        ProxyClient *holder = c.grabbed ? &second : NULL;
        proxyState->pointerGrab = {holder, NULL, NULL, holder ? root->id : 0, 0, 0x500, 0, 0};
        proxyState->keyboardGrab = {holder, holder ? root->id : 0, 0, 0x500, 0, 0};
        int result = c.keyboard ? winUngrabKeyboard(257, c.by, c.time)
                                : winUngrabPointer(256, c.by, c.time);
        EXPECT_EQ(result, c.result);
        ProxyClient *left = c.keyboard ? proxyState->keyboardGrab.client
                                       : proxyState->pointerGrab.client;
        EXPECT_EQ(left, c.result ? nullptr : holder);
        if (c.line)
            EXPECT_EQ(hints, std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(hints.empty()) << hints.front();
    }
    proxyState->pointerGrab = {};
    proxyState->keyboardGrab = {};
    proxyState->serverTime = savedTime;
}

TEST_F(WinModel, InputMasksOutliveTheWindowUntilTheTimerOrAReset) {
    ProxyWindow *window = create(&first, 1, root);
    auto *entry = static_cast<MaskEntry *>(calloc(1, sizeof(MaskEntry)));
    entry->prev = entry;
    entry->client = &second;
    entry->mask = 0x1; // KeyPress
    window->inputMasks->inputs = entry;
    auto *selection = static_cast<MaskEntry *>(calloc(1, sizeof(MaskEntry)));
    selection->prev = selection;
    selection->client = &second;
    selection->mask = 0x8001;
    window->selections = selection;
    const uint32_t id = window->id;
    EXPECT_EQ(winInputMaskRecord(id), window->inputMasks);

    resRemove(id, 0);
    InputMaskRecord *pending = winInputMaskRecord(id);
    ASSERT_NE(pending, nullptr);
    ASSERT_NE(pending->inputs, nullptr);
    EXPECT_EQ(pending->inputs->client, &second);
    EXPECT_EQ(pending->inputs->mask, 0x1u);

    // The id comes back while the old masks still wait: the live window's
    // masks answer, and the old record keeps its own time.
    ProxyWindow *again = create(&first, 1, root);
    EXPECT_EQ(winInputMaskRecord(id), again->inputMasks);
    passAfter(6999);
    resRemove(id, 0);
    EXPECT_EQ(pendingIds(), (std::vector<uint32_t>{id, id}));
    EXPECT_EQ(winInputMaskRecord(id), pendingMaskRecords->next); // the newest
    passAfter(1);
    EXPECT_EQ(pendingIds(), std::vector<uint32_t>{id});
    passAfter(6998);
    EXPECT_NE(winInputMaskRecord(id), nullptr);
    passAfter(1);
    EXPECT_EQ(pendingMaskRecords, nullptr);
    EXPECT_EQ(winInputMaskRecord(id), nullptr);

    // At reset every pending record goes at once and its timer with it.
    create(&first, 2, root);
    create(&second, 3, root);
    resFreeAll();
    EXPECT_EQ(pendingIds().size(), 3u); // with the root
    while (pendingMaskRecords)
        winFreePendingMask(pendingMaskRecords);
    passAfter(7000); // a timer left behind would free a record twice
    EXPECT_EQ(pendingMaskRecords, nullptr);
    for (uint32_t row = 0; row < 4; row++)
        ASSERT_EQ(resInitRow(row), 1);
}

// Pending records of a burst come from blocks of their own: each keeps the
// masks and id of its window (not those of a neighbour in its block),
// whatever the order in which they go, and the blocks serve the next burst.
TEST_F(WinModel, PendingMasksOfBurstsKeepTheirOwnMasksInAnyOrderOfGoing) {
    const uint32_t burst = 700; // several blocks' worth
    for (int round = 0; round < 2; round++) {
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < burst; i++) {
            ProxyWindow *window = create(&first, 1000 + i, root);
            if (i % 3 == 0) {
                auto *entry = static_cast<MaskEntry *>(calloc(1, sizeof(MaskEntry)));
                entry->prev = entry;
                entry->client = &second;
                entry->mask = 0x1 | i << 2;
                window->inputMasks->inputs = entry;
            }
            ids.push_back(window->id);
            resRemove(window->id, 0);
        }
        ASSERT_EQ(pendingIds(), ids);
        for (uint32_t i = 0; i < burst; i++) {
            InputMaskRecord *record = winInputMaskRecord(ids[i]);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->window, ids[i]);
            if (i % 3 == 0) {
                ASSERT_NE(record->inputs, nullptr);
                EXPECT_EQ(record->inputs->mask, 0x1u | i << 2);
            } else {
                EXPECT_EQ(record->inputs, nullptr);
            }
        }
        // Out of order: a few from the middle and the newest first.
        for (uint32_t i : {burst - 1, 300u, 3u, 301u})
            winFreePendingMask(winInputMaskRecord(ids[i]));
        EXPECT_EQ(winInputMaskRecord(ids[300]), nullptr);
        EXPECT_EQ(winInputMaskRecord(ids[299])->window, ids[299]);
        EXPECT_EQ(pendingIds().size(), burst - 4);
        passAfter(7000);
        EXPECT_EQ(pendingMaskRecords, nullptr);
    }
}

// A burst of destroyed windows costs the loop one timer, whatever their
// number; each record still goes winPendingMaskMs after its own window, and a
// clock that went back does not keep records for longer.
TEST_F(WinModel, PendingMasksShareOneTimerAndKeepTheirOwnTimes) {
    size_t timersBefore = loopTimerCount();
    std::vector<uint32_t> early, late;
    for (uint32_t i = 0; i < 50; i++) {
        ProxyWindow *window = create(&first, 100 + i, root);
        early.push_back(window->id);
        resRemove(window->id, 0);
    }
    passAfter(3000);
    for (uint32_t i = 0; i < 50; i++) {
        ProxyWindow *window = create(&first, 200 + i, root);
        late.push_back(window->id);
        resRemove(window->id, 0);
    }
    EXPECT_EQ(loopTimerCount(), timersBefore + 1);
    std::vector<uint32_t> both = early;
    both.insert(both.end(), late.begin(), late.end());
    EXPECT_EQ(pendingIds(), both);
    passAfter(3999);
    EXPECT_EQ(pendingIds(), both);
    passAfter(1);
    EXPECT_EQ(pendingIds(), late);
    EXPECT_EQ(loopTimerCount(), timersBefore + 1);
    passAfter(2999);
    EXPECT_EQ(pendingIds(), late);
    passAfter(1);
    EXPECT_EQ(pendingMaskRecords, nullptr);
    EXPECT_EQ(loopTimerCount(), timersBefore);

    // Retired, then the clock goes back an hour: the record goes with the
    // next firing of the queue's timer, not an hour later.
    ProxyWindow *window = create(&first, 1, root);
    resRemove(window->id, 0);
    fakeNow -= 3600000;
    passAfter(0);
    passAfter(7000);
    EXPECT_EQ(pendingMaskRecords, nullptr);
    EXPECT_EQ(loopTimerCount(), timersBefore);
}

// One id made and destroyed over and over with no input selected keeps one
// pending record, which goes winPendingMaskMs after the last destruction.
// Masks on either side, or another id gone in between, keep records apart.
TEST_F(WinModel, AnIdDestroyedOverAndOverWithoutMasksKeepsOnePendingRecord) {
    const uint32_t id = create(&first, 1, root)->id;
    resRemove(id, 0);
    for (int i = 0; i < 5; i++) {
        passAfter(1000);
        create(&first, 1, root);
        resRemove(id, 0);
    }
    EXPECT_EQ(pendingIds(), std::vector<uint32_t>{id});
    passAfter(6999);
    EXPECT_NE(winInputMaskRecord(id), nullptr);
    passAfter(1);
    EXPECT_EQ(pendingMaskRecords, nullptr);

    auto selectKeys = [this](ProxyWindow *window) {
        auto *entry = static_cast<MaskEntry *>(calloc(1, sizeof(MaskEntry)));
        entry->prev = entry;
        entry->client = &second;
        entry->mask = 0x1;
        window->inputMasks->inputs = entry;
    };
    struct Case {
        const char *name;
        bool olderMasks, newerMasks, otherBetween;
    };
    for (Case c : {Case{"the older window had masks", true, false, false},
                   Case{"the newer window has masks", false, true, false},
                   Case{"another id went in between", false, false, true}}) {
        SCOPED_TRACE(c.name);
        ProxyWindow *older = create(&first, 1, root);
        if (c.olderMasks)
            selectKeys(older);
        resRemove(id, 0);
        if (c.otherBetween)
            resRemove(create(&first, 2, root)->id, 0);
        ProxyWindow *newer = create(&first, 1, root);
        if (c.newerMasks)
            selectKeys(newer);
        resRemove(id, 0);
        EXPECT_EQ(pendingIds().size(), c.otherBetween ? 3u : 2u);
        InputMaskRecord *found = winInputMaskRecord(id);
        ASSERT_EQ(found, pendingMaskRecords->prev); // the newest answers
        EXPECT_EQ(found->inputs != nullptr, c.newerMasks);
        passAfter(7000);
        EXPECT_EQ(pendingMaskRecords, nullptr);
    }
}

TEST_F(WinModel, DestroyedWindowsLeaveEverySaveSet) {
    ProxyWindow *w1 = create(&second, 1, root);
    ProxyWindow *w2 = create(&second, 2, root);
    ProxyWindow *w3 = create(&second, 3, w2); // goes with w2
    ProxyWindow *w4 = create(&second, 4, root);
    auto saveSetOf = [](ProxyClient *client, std::vector<ProxyWindow *> windows) {
        client->saveSetCount = static_cast<uint32_t>(windows.size());
        client->saveSet = static_cast<ProxyWindow **>(malloc(windows.size() * sizeof(ProxyWindow *)));
        memcpy(client->saveSet, windows.data(), windows.size() * sizeof(ProxyWindow *));
    };
    auto entries = [](const ProxyClient &client) {
        return std::vector<ProxyWindow *>(client.saveSet, client.saveSet + client.saveSetCount);
    };
    saveSetOf(&first, {w1, w3, w4, w2});
    saveSetOf(&second, {w3});

    resRemove(w2->id, 0);
    EXPECT_EQ(entries(first), (std::vector<ProxyWindow *>{w1, w4}));
    EXPECT_EQ(second.saveSetCount, 0u);
    EXPECT_EQ(second.saveSet, nullptr);
    resRemove(w4->id, 0);
    resRemove(w1->id, 0);
    EXPECT_EQ(first.saveSetCount, 0u);
    EXPECT_EQ(first.saveSet, nullptr);
}

// ---- Walks, mapping, reparenting and the save-set ----

constexpr uint32_t substructureRedirect = 0x100000;

// A window of the client at outer x, y, entered as kind 1.
ProxyWindow *createAt(ProxyClient *client, uint32_t low, ProxyWindow *parent, int16_t x,
                      int16_t y, uint16_t border, uint8_t windowClass = 1, uint8_t depth = 0)
{
    currentClient = client;
    ProxyWindow *window =
        winCreate(idOf(client->index, low), parent, x, y, 10, 10, border, windowClass, depth);
    currentClient = NULL;
    EXPECT_NE(window, nullptr);
    EXPECT_EQ(resAdd(window->id, resKindWindow, window), 1);
    return window;
}

int recordVisit(ProxyWindow *window, void *user)
{
    auto *visit = static_cast<std::pair<std::vector<ProxyWindow *>, ProxyWindow *> *>(user);
    visit->first.push_back(window);
    return window == visit->second ? winWalkStop : winWalkDescend;
}

TEST_F(WinModel, WalksTakeStackingOrderDownwardsAndNextPreorderUpwards) {
    // Created A, B, C under P: stacked C, B, A; B has a child B1.
    ProxyWindow *p = create(&first, 1, root);
    ProxyWindow *a = create(&first, 2, p);
    ProxyWindow *b = create(&first, 3, p);
    ProxyWindow *c = create(&first, 4, p);
    ProxyWindow *b1 = create(&first, 5, b);

    std::pair<std::vector<ProxyWindow *>, ProxyWindow *> visit{{}, NULL};
    EXPECT_EQ(winWalk(p, recordVisit, &visit), 1);
    EXPECT_EQ(visit.first, (std::vector<ProxyWindow *>{p, c, b, b1, a}));
    visit = {{}, b};
    EXPECT_EQ(winWalk(p, recordVisit, &visit), winWalkStop);
    EXPECT_EQ(visit.first, (std::vector<ProxyWindow *>{p, c, b}));
    // Any answer other than 0 and 2 skips the subtree only.
    std::vector<ProxyWindow *> seen;
    auto skipB = [](ProxyWindow *window, void *user) {
        static_cast<std::vector<ProxyWindow *> *>(user)->push_back(window);
        return window->id == idOf(1, 3) ? 7 : winWalkDescend;
    };
    EXPECT_EQ(winWalk(p, skipB, &seen), 1);
    EXPECT_EQ(seen, (std::vector<ProxyWindow *>{p, c, b, a}));
    EXPECT_EQ(winWalk(NULL, recordVisit, &visit), 1);

    std::vector<ProxyWindow *> order;
    for (ProxyWindow *w = winNextPreorder(p, p); w; w = winNextPreorder(w, p))
        order.push_back(w);
    EXPECT_EQ(order, (std::vector<ProxyWindow *>{a, b, b1, c}));
    // Within a subtree the walk ends at its last window, not at its siblings.
    EXPECT_EQ(winNextPreorder(b, b), b1);
    EXPECT_EQ(winNextPreorder(b1, b), nullptr);
}

TEST_F(WinModel, MappingFollowsTheParentsViewabilityAndRedirects) {
    ProxyWindow *parent = create(&first, 1, root);
    ProxyWindow *child = create(&first, 2, parent);
    ProxyWindow *inputOnly = createAt(&first, 3, parent, 0, 0, 0, 2);
    ProxyWindow *grandchild = create(&first, 4, child); // never mapped

    winMap(child);
    winMap(inputOnly);
    EXPECT_TRUE(child->mapped);
    EXPECT_FALSE(child->viewable || child->drawable);
    winMap(parent);
    EXPECT_TRUE(parent->viewable && parent->drawable);
    EXPECT_TRUE(child->viewable && child->drawable);
    EXPECT_TRUE(inputOnly->viewable);
    EXPECT_FALSE(inputOnly->drawable);
    EXPECT_FALSE(grandchild->viewable);

    // Another client redirects the substructure: only override-redirect
    // windows and the redirecting client itself map.
    ProxyWindow *plain = create(&first, 5, parent);
    ProxyWindow *overriding = create(&first, 6, parent);
    overriding->overrideRedirect = 1;
    selectOn(parent, &second, substructureRedirect | 0x4);
    currentClient = &first;
    winMap(plain);
    winMap(overriding);
    EXPECT_FALSE(plain->mapped || plain->viewable);
    EXPECT_TRUE(overriding->mapped && overriding->viewable);
    currentClient = &second;
    winMap(plain);
    currentClient = NULL;
    EXPECT_TRUE(plain->mapped && plain->viewable);
    EXPECT_EQ(winOtherRedirects(parent, &second), 0);
    EXPECT_EQ(winOtherRedirects(parent, NULL), 1);
}

TEST_F(WinModel, ReparentRefusesWithBadMatchAndMovesTheSubtree) {
    MetaScreen otherScreen{};
    ProxyWindow *window = createAt(&first, 1, root, 40, 50, 2);
    ProxyWindow *child = create(&first, 2, window);
    ProxyWindow *grandchild = create(&first, 3, child);
    ProxyWindow *elsewhere = create(&second, 1, root);
    elsewhere->screen = &otherScreen;
    ProxyWindow *inputOnly = createAt(&second, 2, root, 0, 0, 0, 2);
    ProxyWindow *depth8 = createAt(&second, 3, root, 0, 0, 0, 1, 8);
    struct Case {
        const char *name;
        ProxyWindow *parent;
        uint8_t backgroundKind;
    } refused[] = {
        {"into itself", window, 2},
        {"into its child", child, 2},
        {"into its grandchild", grandchild, 2},
        {"onto another screen", elsewhere, 2},
        {"InputOutput under InputOnly", inputOnly, 2},
        {"ParentRelative under another depth", depth8, 1},
    };
    mapViewable(window);
    mapViewable(child);
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        window->backgroundKind = c.backgroundKind;
        EXPECT_EQ(winReparent(window, c.parent, 0, 0), 8);
        EXPECT_EQ(window->parent, root);
        EXPECT_EQ(window->absX, 42);
        EXPECT_TRUE(window->mapped && window->viewable);
    }
    elsewhere->screen = &screen; // otherScreen ends with this scope
    // ParentRelative is fine at the same depth. The window lands on top of
    // the new parent's children, its descendants keep their relative places.
    window->backgroundKind = 1;
    ProxyWindow *target = createAt(&second, 4, root, 100, 200, 1);
    ProxyWindow *targetChild = create(&second, 5, target);
    mapViewable(target);
    ASSERT_EQ(winReparent(window, target, -5, 7), 0);
    EXPECT_EQ(window->parent, target);
    EXPECT_EQ(target->topChild, window);
    EXPECT_EQ(window->below, targetChild);
    EXPECT_EQ(targetChild->above, window);
    EXPECT_EQ(root->topChild, target);
    EXPECT_EQ(window->relX, -3);
    EXPECT_EQ(window->relY, 9);
    EXPECT_EQ(window->absX, 101 - 3);
    EXPECT_EQ(window->absY, 201 + 9);
    EXPECT_EQ(child->absX, 98 + 1);
    EXPECT_EQ(grandchild->absY, 210 + 2 + 2);
    EXPECT_TRUE(window->viewable && child->viewable);
    EXPECT_FALSE(grandchild->viewable);

    // Under an unmapped parent it stays mapped but out of view.
    ProxyWindow *hidden = create(&second, 6, root);
    ASSERT_EQ(winReparent(window, hidden, 0, 0), 0);
    EXPECT_TRUE(window->mapped);
    EXPECT_FALSE(window->viewable || child->viewable || window->drawable);

    // A shape change recomputes the descendants' places the same way.
    child->relX = 30;
    winShapeChanged(window);
    EXPECT_EQ(child->absX, window->absX + 30);
    EXPECT_EQ(grandchild->absX, window->absX + 31);
}

TEST_F(WinModel, SaveSetKeepsEachWindowOnceAndShrinksToNothing) {
    ProxyWindow *w1 = create(&second, 1, root);
    ProxyWindow *w2 = create(&second, 2, root);
    auto entries = [this] {
        return std::vector<ProxyWindow *>(first.saveSet, first.saveSet + first.saveSetCount);
    };
    struct Step {
        const char *name;
        ProxyWindow *window;
        int mode;
        std::vector<ProxyWindow *> expected;
    } steps[] = {
        {"insert", w1, 0, {w1}},
        {"insert another", w2, 0, {w1, w2}},
        {"insert a duplicate", w1, 0, {w1, w2}},
        {"unknown mode", w1, 5, {w1, w2}},
        {"delete", w1, 1, {w2}},
        {"delete an absent one", w1, 1, {w2}},
        {"delete the last", w2, 1, {}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(winChangeSaveSet(&first, step.window, step.mode), 0);
        EXPECT_EQ(entries(), step.expected);
    }
    EXPECT_EQ(first.saveSet, nullptr);
}

TEST_F(WinModel, ClosingClientsSaveSetMovesWindowsOutOfItsOwnWindows) {
    // root > g (second's, depth 8) > f (first's) > f2 (first's) > saved
    // (second's, border 3) > inner; saved2 (second's, ParentRelative, depth
    // 24, unmapped) directly inside f.
    ProxyWindow *g = createAt(&second, 1, root, 0, 0, 0, 1, 8);
    ProxyWindow *f = createAt(&first, 1, g, 1, 2, 0, 1, 24);
    ProxyWindow *f2 = create(&first, 2, f);
    ProxyWindow *saved = createAt(&second, 2, f2, 5, 6, 3);
    ProxyWindow *inner = create(&second, 3, saved);
    ProxyWindow *saved2 = createAt(&second, 4, f, 0, 0, 0);
    saved2->backgroundKind = 1;
    ProxyWindow *sibling = create(&second, 5, g);
    for (ProxyWindow *w : {g, f, f2, saved, inner})
        mapViewable(w);
    ASSERT_EQ(saved->absX, 2 + 8);
    ASSERT_EQ(saved->absY, 4 + 9);
    ASSERT_EQ(winChangeSaveSet(&first, saved, 0), 0);
    ASSERT_EQ(winChangeSaveSet(&first, saved2, 0), 0);

    const uint32_t gone[] = {f->id, f2->id};
    resFreeClient(1);
    for (uint32_t id : gone)
        EXPECT_EQ(resLookupAny(id), nullptr);
    for (ProxyWindow *w : {saved, inner, saved2}) {
        EXPECT_EQ(resLookupAny(w->id), w);
        EXPECT_TRUE(w->mapped && w->viewable && w->drawable) << std::hex << w->id;
    }
    EXPECT_EQ(saved->parent, g);
    EXPECT_EQ(saved->absX, 10);
    EXPECT_EQ(saved->absY, 13);
    EXPECT_EQ(saved->relX, 10);
    EXPECT_EQ(inner->absX, 11);
    EXPECT_EQ(inner->absY, 15);
    // The real display moves saved windows whatever their background, so
    // the model does too.
    EXPECT_EQ(saved2->parent, g);
    EXPECT_EQ(saved2->absX, 1);
    EXPECT_EQ(saved2->absY, 2);
    EXPECT_EQ(g->topChild, saved2);
    EXPECT_EQ(saved2->below, saved);
    EXPECT_EQ(saved->below, sibling);
    EXPECT_EQ(g->bottomChild, sibling);
    EXPECT_EQ(first.saveSet, nullptr);
    EXPECT_EQ(first.saveSetCount, 0u);
}

TEST_F(WinModel, SavedWindowUnderARedirectedParentStaysUnmapped) {
    // root > g (second's, redirected by second) > f (first's) > {plain,
    // overriding} (second's, both mapped).
    ProxyWindow *g = create(&second, 1, root);
    ProxyWindow *f = create(&first, 1, g);
    ProxyWindow *plain = create(&second, 2, f);
    ProxyWindow *overriding = create(&second, 3, f);
    overriding->overrideRedirect = 1;
    for (ProxyWindow *w : {g, f, plain, overriding})
        mapViewable(w);
    selectOn(g, &second, substructureRedirect);
    ASSERT_EQ(winChangeSaveSet(&first, plain, 0), 0);
    ASSERT_EQ(winChangeSaveSet(&first, overriding, 0), 0);

    resFreeClient(1);
    EXPECT_EQ(plain->parent, g);
    EXPECT_FALSE(plain->mapped || plain->viewable);
    EXPECT_EQ(overriding->parent, g);
    EXPECT_TRUE(overriding->mapped && overriding->viewable);
}

// The display frees a window's pictures with the window: the model drops
// them without a RenderFreePicture of their own, while an alpha map whose
// id is gone still is freed on the display with its last holder.
TEST_F(WinModel, DestroyRemovesThePicturesOfTheSubtreeWithoutFreeingThemOnTheDisplay) {
    constexpr uint8_t renderMajor = 139;
    ExtensionRecord render{};
    render.major = renderMajor;
    ExtensionSlots saved = proxyState->extensions;
    proxyState->extensions = {};
    proxyState->extensions.renderRecord = &render;
    auto newPicture = [](uint32_t id, ProxyWindow *window, ProxyPixmap *pixmap) {
        auto *picture = static_cast<RenderPicture *>(calloc(1, sizeof(RenderPicture)));
        picture->id = id;
        picture->window = window;
        picture->pixmap = pixmap;
        if (pixmap)
            resRefPixmap(pixmap, id);
        if (window) {
            linkAppend(window->pictures, picture);
        }
        EXPECT_EQ(resAdd(id, resKindPicture, picture), 1);
        return picture;
    };
    ProxyWindow *window = create(&first, 1, root);
    ProxyWindow *child = create(&first, 2, window);
    ProxyWindow *other = create(&first, 3, root);
    auto *pixmap = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
    pixmap->id = idOf(1, 9);
    ASSERT_EQ(resAdd(pixmap->id, resKindPixmap, pixmap), 1);
    RenderPicture *alpha = newPicture(idOf(1, 20), NULL, pixmap);
    RenderPicture *onWindow = newPicture(idOf(1, 21), window, NULL);
    newPicture(idOf(1, 22), window, NULL);
    newPicture(idOf(1, 23), child, NULL);
    newPicture(idOf(1, 24), other, NULL);
    onWindow->alphaMap = alpha;
    alpha->extraReferences = 1;

    CapturedLink link;
    DisplayLink *links[] = {&link.link};
    first.links = links;
    first.linkCount = 1;
    currentClient = &first;
    resRemove(alpha->id, 0); // RenderFreePicture of the client: model only
    EXPECT_TRUE(link.written(renderMajor).empty());
    resRemove(window->id, 0); // DestroyWindow
    for (uint32_t low : {20, 21, 22, 23})
        EXPECT_EQ(resLookupAny(idOf(1, low)), nullptr) << low;
    EXPECT_EQ(link.written(renderMajor), std::vector<uint32_t>{idOf(1, 20)});
    EXPECT_EQ(pixmap->references, 0u);
    ASSERT_NE(other->pictures, nullptr);
    EXPECT_EQ(other->pictures->id, idOf(1, 24));

    resRemove(idOf(1, 24), 0); // RenderFreePicture of a live window's picture
    EXPECT_EQ(link.written(renderMajor), (std::vector<uint32_t>{idOf(1, 20), idOf(1, 24)}));
    EXPECT_EQ(other->pictures, nullptr);
    currentClient = NULL;
    first.links = NULL;
    first.linkCount = 0;
    proxyState->extensions = saved;
}

TEST_F(WinModel, DestroyFreesEveryClientsPassiveGrabsOnTheWindow) {
    ProxyWindow *window = create(&first, 1, root);
    ProxyWindow *other = create(&first, 2, root);
    ProxyCursor *cursor = resNewCursor(idOf(1, 50), 0);
    ASSERT_NE(cursor, nullptr);
    // Newest first, as GrabButton and GrabKey put them.
    auto grab = [cursor](ProxyClient *client, uint8_t detail, uint32_t on, uint32_t confineTo,
                         bool key) {
        auto *g = static_cast<PassiveGrab *>(calloc(1, sizeof(PassiveGrab)));
        g->detail = detail;
        g->window = on;
        g->confineTo = confineTo;
        if (key) {
            g->cursor = passiveGrabKeyMarker;
        } else {
            g->cursor = cursor;
            cursor->references++;
        }
        linkPrepend(client->passiveGrabs, g);
    };
    grab(&first, 1, window->id, 0, false);
    grab(&first, 2, window->id, 0, true);
    grab(&first, 3, other->id, window->id, false);
    grab(&first, 4, other->id, 0, false);
    grab(&second, 5, window->id, 0, true);
    grab(&second, 6, other->id, other->id, false);
    ASSERT_EQ(cursor->references, 4);

    resRemove(window->id, 0);
    auto details = [](const ProxyClient &client) {
        std::vector<uint8_t> out;
        for (PassiveGrab *g = client.passiveGrabs; g; g = g->next)
            out.push_back(g->detail);
        if (client.passiveGrabs) {
            EXPECT_EQ(client.passiveGrabs->prev->next, nullptr);
        }
        return out;
    };
    EXPECT_EQ(details(first), std::vector<uint8_t>{4});
    EXPECT_EQ(details(second), std::vector<uint8_t>{6});
    EXPECT_EQ(cursor->references, 2);

    resRemove(other->id, 0);
    EXPECT_EQ(first.passiveGrabs, nullptr);
    EXPECT_EQ(second.passiveGrabs, nullptr);
    EXPECT_EQ(cursor->references, 0);
}

// ---- Stacking, unmapping children, outer regions ----

TEST_F(WinModel, RestackPutsTheWindowDirectlyAboveItsSibling) {
    // Created A, B, C, D: stacked D, C, B, A.
    ProxyWindow *p = create(&first, 1, root);
    ProxyWindow *a = create(&first, 2, p);
    ProxyWindow *b = create(&first, 3, p);
    ProxyWindow *c = create(&first, 4, p);
    ProxyWindow *d = create(&first, 5, p);
    ProxyWindow *stranger = create(&first, 6, root);
    struct Case {
        const char *name;
        ProxyWindow *window, *sibling;
        std::vector<ProxyWindow *> expected;
    } cases[] = {
        {"bottom above the top", a, d, {a, d, c, b}},
        {"top to the bottom", a, NULL, {d, c, b, a}},
        {"into the middle", d, b, {c, d, b, a}},
        {"already directly above", d, b, {c, d, b, a}},
        {"the bottom one to the bottom", a, NULL, {c, d, b, a}},
        {"above itself", c, c, {c, d, b, a}},
        {"not a sibling", b, stranger, {c, d, b, a}},
        {"above the one below it", a, b, {c, d, a, b}},
        {"the second above the top", d, c, {d, c, a, b}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        winRestack(k.window, k.sibling);
        EXPECT_EQ(stackOf(p), k.expected);
        EXPECT_EQ(k.window->parent, p);
    }
    EXPECT_EQ(stackOf(root), (std::vector<ProxyWindow *>{stranger, p}));
}

TEST_F(WinModel, UnmapSubwindowsUnmapsTheMappedChildrenBottomUp) {
    ProxyWindow *p = create(&first, 1, root);
    ProxyWindow *a = create(&first, 2, p);  // bottom
    ProxyWindow *b = create(&first, 3, p);  // never mapped
    ProxyWindow *c = create(&first, 4, p);  // top
    ProxyWindow *a1 = create(&first, 5, a);
    for (ProxyWindow *w : {p, a, c, a1})
        mapViewable(w);
    proxyState->pointerGrab = {&second, NULL, NULL, c->id, 0, 5, 0, 0};
    proxyState->keyboardGrab = {&second, a1->id, 0, 5, 0, 0};
    currentClient = &first;
    winUnmapSubwindows(p);
    currentClient = NULL;
    EXPECT_TRUE(p->mapped && p->viewable);
    for (ProxyWindow *w : {a, b, c})
        EXPECT_FALSE(w->mapped || w->viewable || w->drawable) << std::hex << w->id;
    EXPECT_TRUE(a1->mapped);
    EXPECT_FALSE(a1->viewable || a1->drawable);
    char keyboard[96], pointer[96];
    snprintf(keyboard, sizeof keyboard, "Keyboard grab window 0x%x unmapped by first", a1->id);
    snprintf(pointer, sizeof pointer, "Pointer grab window 0x%x unmapped by first", c->id);
    EXPECT_EQ(hints, (std::vector<std::string>{keyboard, pointer}));
    EXPECT_EQ(proxyState->pointerGrab.client, nullptr);
    EXPECT_EQ(proxyState->keyboardGrab.client, nullptr);
}

TEST_F(WinModel, OuterRegionIsTheBorderBoxOrTheMovedBoundingShape) {
    ProxyWindow *window = createAt(&first, 1, root, 10, 20, 2);
    window->width = 30;
    window->height = 40;
    auto boxOf = [](Region *region) {
        EXPECT_NE(region, nullptr);
        RegionBox box = region ? region->extents : RegionBox{};
        EXPECT_EQ(region ? rgnBoxCount(region) : 0, 1u);
        rgnDestroy(region);
        return std::vector<int>{box.x1, box.y1, box.x2, box.y2};
    };
    // The inside starts at (12, 22); the border adds 2 all round.
    EXPECT_EQ(boxOf(winOuterRegion(window)), (std::vector<int>{10, 20, 44, 64}));
    window->absX = -32000;
    window->borderWidth = 1000;
    EXPECT_EQ(boxOf(winOuterRegion(window))[0], -32767);

    window->absX = 12;
    window->borderWidth = 2;
    window->boundingShape = rgnCreateRect(-2, 3, 5, 4);
    Region *shaped = winOuterRegion(window);
    EXPECT_EQ(boxOf(shaped), (std::vector<int>{10, 25, 15, 29}));
    EXPECT_EQ(window->boundingShape->extents.x1, -2) << "the window's own shape stays";
}

// ---- Event masks ----

constexpr uint32_t keyPress = 0x1, buttonPress = 0x4, exposure = 0x8000;

std::vector<std::pair<ProxyClient *, uint32_t>> entriesOf(const MaskEntry *list)
{
    std::vector<std::pair<ProxyClient *, uint32_t>> out;
    for (const MaskEntry *e = list; e; e = e->next)
        out.emplace_back(e->client, e->mask);
    return out;
}

TEST_F(WinModel, CreationMasksGoToTheInputListOnlyWithInputBits) {
    ProxyWindow *window = create(&first, 1, root);
    currentClient = &first;
    winAddEventMask(window, 0);
    EXPECT_EQ(window->selections, nullptr);
    winAddEventMask(window, exposure);
    currentClient = &second;
    winAddEventMask(window, exposure | keyPress);
    currentClient = NULL;
    typedef std::vector<std::pair<ProxyClient *, uint32_t>> Entries;
    EXPECT_EQ(entriesOf(window->selections), (Entries{{&first, exposure}, {&second, exposure | keyPress}}));
    EXPECT_EQ(entriesOf(window->inputMasks->inputs), (Entries{{&second, exposure | keyPress}}));
}

TEST_F(WinModel, ExclusiveBitsStayWithTheirFirstClient) {
    const uint32_t exclusive[] = {buttonPress, 0x40000, substructureRedirect};
    uint32_t low = 1;
    for (uint32_t bit : exclusive) {
        SCOPED_TRACE(bit);
        hints.clear();
        ProxyWindow *window = create(&first, low++, root);
        currentClient = &first;
        winChangeEventMask(window, bit | exposure);
        winChangeEventMask(window, bit); // its own bit again: allowed
        currentClient = &second;
        second.requestCount = 41;
        winChangeEventMask(window, bit | 0x20000);
        currentClient = NULL;
        typedef std::vector<std::pair<ProxyClient *, uint32_t>> Entries;
        EXPECT_EQ(entriesOf(window->selections), (Entries{{&first, bit}}));
        char expected[128];
        snprintf(expected, sizeof expected,
                 "Invalid event-mask 0x%x for window 0x%x in ChangeWindowAttributes #41 by second",
                 bit | 0x20000, window->id);
        EXPECT_EQ(hints, std::vector<std::string>{expected});
        // Other exclusive bits are free for the second client.
        currentClient = &second;
        uint32_t others = winExclusiveEventBits & ~bit;
        winChangeEventMask(window, others);
        currentClient = NULL;
        EXPECT_EQ(entriesOf(window->selections), (Entries{{&first, bit}, {&second, others}}));
    }
}

// The input list follows a ChangeWindowAttributes only when the display has
// answered the marker behind it: a client and its link through the road,
// the test playing the display.
class WinMaskMarker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(resInitRow(0), 1);
        ASSERT_EQ(resInitRow(client->index), 1);
        root = winAlloc();
        ASSERT_NE(root, nullptr);
        root->id = 0x100;
        root->inputMasks->window = root->id;
        root->windowClass = 1;
        ASSERT_EQ(resAdd(root->id, resKindWindow, root), 1);
        currentClient = client;
        window = winCreate(client->links[0]->resourceBase | 1, root, 0, 0, 5, 5, 0, 1, 24);
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(resAdd(window->id, resKindWindow, window), 1);
        currentClient = NULL;
        bed.displayReceived(0, 0);
    }
    void TearDown() override {
        currentClient = NULL;
        resFreeAll();
        while (pendingMaskRecords)
            winFreePendingMask(pendingMaskRecords);
    }
    void change(uint32_t mask) {
        currentClient = client;
        winChangeEventMask(window, mask);
        currentClient = NULL;
    }
    uint32_t inputMask(uint32_t id) {
        currentClient = client;
        uint32_t mask = winClientInputMask(id);
        currentClient = NULL;
        return mask;
    }
    // The marker the display got, or 0 when it got nothing.
    uint16_t markerSent() {
        std::vector<uint8_t> got = bed.displayReceived(0, 0);
        if (got.empty())
            return 0;
        EXPECT_EQ(got, (std::vector<uint8_t>{43, 0, 1, 0}));
        return (uint16_t)client->links[0]->requestsSent;
    }

    ClientBed bed{1};
    ProxyClient *client = nullptr;
    ProxyWindow *root = nullptr;
    ProxyWindow *window = nullptr;
};

TEST_F(WinMaskMarker, InputMaskChangesAtTheMarkersReply) {
    change(keyPress | exposure);
    EXPECT_EQ(window->selections->mask, keyPress | exposure) << "the selection changes at once";
    uint16_t marker = markerSent();
    ASSERT_NE(marker, 0);
    EXPECT_EQ(inputMask(window->id), 0u) << "events in flight still meet the old mask";
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
    EXPECT_EQ(inputMask(window->id), keyPress | exposure);

    // Dropping the input bits waits for its marker too.
    change(exposure);
    marker = markerSent();
    ASSERT_NE(marker, 0);
    EXPECT_EQ(inputMask(window->id), keyPress | exposure);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
    EXPECT_EQ(inputMask(window->id), exposure);

    // Neither mask has input bits: no marker.
    change(0x20000);
    EXPECT_EQ(markerSent(), 0);
    EXPECT_EQ(window->selections->mask, 0x20000u);

    // The window goes before the reply: its pending record takes the mask.
    change(buttonPress);
    marker = markerSent();
    ASSERT_NE(marker, 0);
    uint32_t id = window->id;
    resRemove(id, 0);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
    EXPECT_EQ(inputMask(id), buttonPress);
    EXPECT_EQ(inputMask(id + 1), 0u);
}

} // namespace
