// Tests of the grab model: the freezes that active and passive grabs cause
// and that their release thaws, grabs refused on windows that are not
// viewable, release times across the 32-bit wrap, and the cursor
// reference and pointer poll a pointer grab holds.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/model/window.h"
#include "Proxy/model/windowfixture.h"

#include <cstdio>

namespace {

constexpr uint8_t sync = 0, async = 1;

class WinGrab : public WinModel {
protected:
    void SetUp() override {
        WinModel::SetUp();
        window = create(&second, 1, root);
        mapViewable(window);
        savedTime = proxyState->serverTime;
        polls = proxyState->pointerPollCount;
    }
    void TearDown() override {
        proxyState->serverTime = savedTime;
        WinModel::TearDown();
    }
    int grabPointer(uint8_t pointerMode, uint8_t keyboardMode, uint8_t passive,
                    ProxyCursor *cursor = NULL, uint32_t confineTo = 0) {
        return winGrabPointer(256, &second, window->id, confineTo, 0, 0x4, pointerMode,
                              keyboardMode, cursor, 0x100, passive);
    }
    int grabKeyboard(uint8_t pointerMode, uint8_t keyboardMode, uint8_t passive) {
        return winGrabKeyboard(257, &second, window->id, 1, pointerMode, keyboardMode,
                               passive ? 38 : 0, 0x100, passive);
    }
    static std::pair<int, int> freezes() {
        return {proxyState->pointerFreeze.mode, proxyState->keyboardFreeze.mode};
    }
    ProxyWindow *window = NULL;
    uint32_t savedTime = 0;
    uint32_t polls = 0;
};

TEST_F(WinGrab, GrabsFreezeByModeAndReleasesThawTheirOwn) {
    struct Case {
        const char *name;
        bool keyboard;
        uint8_t pointerMode, keyboardMode, passive;
        std::pair<int, int> frozen; // pointer, keyboard
        std::pair<int, int> left;   // after the release
    } cases[] = {
        {"pointer grab, both synchronous", false, sync, sync, 0, {3, 3}, {0, 0}},
        {"pointer grab, pointer synchronous, passive", false, sync, async, 1, {5, 0}, {0, 0}},
        {"pointer grab, keyboard synchronous", false, async, sync, 0, {0, 3}, {0, 0}},
        {"keyboard grab, both synchronous", true, sync, sync, 0, {4, 4}, {0, 0}},
        // Mode 5 of the pointer is a passive pointer grab's to thaw.
        {"keyboard grab, passive", true, sync, sync, 1, {5, 5}, {5, 0}},
        {"keyboard grab, pointer synchronous", true, sync, async, 0, {4, 0}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winThawPointer(256);
        int granted = c.keyboard ? grabKeyboard(c.pointerMode, c.keyboardMode, c.passive)
                                 : grabPointer(c.pointerMode, c.keyboardMode, c.passive);
        EXPECT_EQ(granted, 1);
        EXPECT_EQ(freezes(), c.frozen);
        if (c.frozen.first) {
            EXPECT_EQ(proxyState->pointerFreeze.client, &second);
        }
        int released = c.keyboard ? winUngrabKeyboard(257, &second, 0)
                                   : winUngrabPointer(256, &second, 0);
        EXPECT_EQ(released, 1);
        EXPECT_EQ(freezes(), c.left);
        EXPECT_EQ(proxyState->keyboardFreeze.client, nullptr);
    }
    EXPECT_EQ(proxyState->pointerPollCount, polls);
}

TEST_F(WinGrab, EachReleaseThawsOnlyTheFreezesOfItsKind) {
    for (uint8_t mode = 0; mode <= 5; mode++) {
        SCOPED_TRACE(int(mode));
        proxyState->pointerFreeze = {&second, mode};
        proxyState->keyboardFreeze = {&second, mode};
        winUngrabPointer(256, NULL, 0);
        bool pointerThawed = mode == 1 || mode == 2 || mode == 3 || mode == 5;
        EXPECT_EQ(proxyState->pointerFreeze.mode, pointerThawed ? 0 : mode);
        EXPECT_EQ(proxyState->keyboardFreeze.mode, mode == 3 ? 0 : mode);

        proxyState->pointerFreeze = {&second, mode};
        proxyState->keyboardFreeze = {&second, mode};
        winUngrabKeyboard(257, NULL, 0);
        bool keyboardThawed = mode == 1 || mode == 2 || mode == 4 || mode == 5;
        EXPECT_EQ(proxyState->keyboardFreeze.mode, keyboardThawed ? 0 : mode);
        EXPECT_EQ(proxyState->pointerFreeze.mode, mode == 4 ? 0 : mode);
    }
}

TEST_F(WinGrab, AsynchronousModeThawsTheClientsOwnFreezeOnly) {
    // A keyboard grab froze both devices; the client's asynchronous pointer
    // grab runs the pointer again, the keyboard stays frozen.
    ASSERT_EQ(grabKeyboard(sync, sync, 0), 1);
    ASSERT_EQ(grabPointer(async, async, 0), 1);
    EXPECT_EQ(freezes(), std::make_pair(0, 4));
    winUngrabPointer(256, NULL, 0);
    winUngrabKeyboard(257, NULL, 0);

    // Another client's freezes stay.
    proxyState->pointerFreeze = {&first, 1};
    proxyState->keyboardFreeze = {&first, 1};
    ASSERT_EQ(grabPointer(async, async, 0), 1);
    ASSERT_EQ(grabKeyboard(async, async, 0), 1);
    EXPECT_EQ(proxyState->pointerFreeze.client, &first);
    EXPECT_EQ(proxyState->keyboardFreeze.client, &first);
    winUngrabPointer(256, NULL, 0);
    winUngrabKeyboard(257, NULL, 0);
    // The release thaws the device of the grab's mode 1 whoever froze it.
    EXPECT_EQ(freezes(), std::make_pair(0, 0));

    // Freeze and thaw directly.
    winFreezePointer(256, &first, 2);
    winFreezeKeyboard(257, &second, 5);
    EXPECT_EQ(proxyState->pointerFreeze.client, &first);
    EXPECT_EQ(freezes(), std::make_pair(2, 5));
    winThawKeyboard(257);
    EXPECT_EQ(freezes(), std::make_pair(2, 0));
    EXPECT_EQ(proxyState->keyboardFreeze.client, nullptr);
}

TEST_F(WinGrab, GrabsOnWindowsThatAreNotViewableAreRefused) {
    ProxyWindow *hidden = create(&second, 2, window);
    hidden->mapped = 1; // mapped under an unmapped window: not viewable
    window->mapped = window->viewable = window->drawable = 0;
    ProxyWindow *shown = create(&second, 3, root);
    mapViewable(shown);
    char text[128];
    struct Case {
        const char *name;
        bool keyboard;
        uint32_t grabWindow, confineTo;
        std::string line;
    } cases[] = {
        {"pointer, unviewable window", false, hidden->id, 0,
         (snprintf(text, sizeof text, "Invalid pointer grab window 0x%x by second", hidden->id),
          text)},
        {"pointer, unknown window", false, idOf(2, 99), 0,
         (snprintf(text, sizeof text, "Invalid pointer grab window 0x%x by second", idOf(2, 99)),
          text)},
        {"pointer, unviewable confine-to", false, shown->id, hidden->id,
         (snprintf(text, sizeof text, "Invalid pointer grab confine-to window 0x%x", hidden->id),
          text)},
        {"keyboard, unviewable window", true, hidden->id, 0,
         "Keyboard grab window no longer valid"},
    };
    ProxyCursor *cursor = resNewCursor(idOf(2, 50), 0);
    ASSERT_NE(cursor, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hints.clear();
        int granted = c.keyboard ? winGrabKeyboard(257, &second, c.grabWindow, 0, sync, sync, 0,
                                                   0x100, 0)
                                 : winGrabPointer(256, &second, c.grabWindow, c.confineTo, 0, 0,
                                                  sync, sync, cursor, 0x100, 0);
        EXPECT_EQ(granted, 0);
        EXPECT_EQ(hints, std::vector<std::string>{c.line});
        EXPECT_EQ(proxyState->pointerGrab.client, nullptr);
        EXPECT_EQ(proxyState->pointerGrab.cursor, nullptr);
        EXPECT_EQ(proxyState->keyboardGrab.client, nullptr);
        EXPECT_EQ(freezes(), std::make_pair(0, 0));
        EXPECT_EQ(cursor->references, 0);
        EXPECT_EQ(proxyState->pointerPollCount, polls);
    }
    // A viewable confine-to is kept, and its loss ends the grab.
    ASSERT_EQ(winGrabPointer(256, &second, shown->id, shown->id, 0, 0,
                             async, async, NULL, 0x100, 0),
              1);
    EXPECT_EQ(proxyState->pointerGrab.confineTo, shown);
    winUnmap(shown, 1);
    EXPECT_EQ(proxyState->pointerGrab.client, nullptr);
    EXPECT_EQ(proxyState->pointerGrab.confineTo, nullptr);
}

TEST_F(WinGrab, ReleaseTimesCompareAcrossTheWrap) {
    struct Case {
        uint32_t grabTime, serverTime, time;
        const char *line; // NULL: allowed
    } cases[] = {
        {0xFFFFFFF0, 0x10, 0x5, NULL},
        {0xFFFFFFF0, 0x10, 0xFFFFFFF8, NULL},
        {0xFFFFFFF0, 0x10, 0x10, NULL},
        {0xFFFFFFF0, 0x10, 0xFFFFFFE0,
         "Time too old in UngrabPointer (0xffffffe0 < 0xfffffff0) by second"},
        {0xFFFFFFF0, 0x10, 0x11, "Time too new in UngrabPointer (0x11 > 0x10) by second"},
        // Half the range ahead counts as before.
        {0x10, 0x20, 0x80000015, "Time too old in UngrabPointer (0x80000015 < 0x10) by second"},
        {0xFFFFFFF0, 0x10, 0, NULL},
    };
    ASSERT_EQ(grabPointer(async, async, 0), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        hints.clear();
        proxyState->pointerGrab.time = c.grabTime;
        proxyState->serverTime = c.serverTime;
        EXPECT_EQ(winCheckUngrabPointer(256, &second, c.time), c.line ? 0 : 1);
        EXPECT_EQ(proxyState->pointerGrab.client, &second) << "a check releases nothing";
        if (c.line)
            EXPECT_EQ(hints, std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(hints.empty()) << hints.front();
    }
    // The keyboard's check reads its own grab time.
    ASSERT_EQ(grabKeyboard(async, async, 0), 1);
    proxyState->keyboardGrab.time = 0xFFFFFFF0;
    proxyState->serverTime = 0x10;
    EXPECT_EQ(winCheckUngrabKeyboard(257, &second, 0x5), 1);
    EXPECT_EQ(winCheckUngrabKeyboard(257, &second, 0xFFFFFFE0), 0);
    EXPECT_EQ(winUngrabKeyboard(257, &second, 0x5), 1);
    EXPECT_EQ(winUngrabPointer(256, &second, 0xFFFFFFE0), 0);
    EXPECT_EQ(winUngrabPointer(256, &second, 0x5), 1);
}

TEST_F(WinGrab, PointerGrabHoldsItsCursorAndOnePollWhileItLasts) {
    ProxyCursor *a = resNewCursor(idOf(2, 50), 0);
    ProxyCursor *b = resNewCursor(idOf(2, 51), 0);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(grabPointer(async, async, 0, a), 1);
    const PointerGrabState &grab = proxyState->pointerGrab;
    EXPECT_EQ(grab.client, &second);
    EXPECT_EQ(grab.window, window->id);
    EXPECT_EQ(grab.eventMask, 0x4u);
    EXPECT_EQ(grab.time, 0x100u);
    EXPECT_EQ(grab.cursor, a);
    EXPECT_EQ(a->references, 1);
    EXPECT_EQ(proxyState->pointerPollCount, polls + 1);

    // A grab over a grab: the old one's cursor and poll go.
    ASSERT_EQ(grabPointer(async, async, 1, b), 1);
    EXPECT_EQ(a->references, 0);
    EXPECT_EQ(b->references, 1);
    EXPECT_EQ(grab.passive, 1);
    EXPECT_EQ(proxyState->pointerPollCount, polls + 1);

    // A refused release keeps everything.
    EXPECT_EQ(winUngrabPointer(256, &first, 0), 0);
    EXPECT_EQ(b->references, 1);
    EXPECT_EQ(proxyState->pointerPollCount, polls + 1);

    EXPECT_EQ(winUngrabPointer(256, &second, 0), 1);
    EXPECT_EQ(grab.cursor, nullptr);
    EXPECT_EQ(b->references, 0);
    EXPECT_EQ(proxyState->pointerPollCount, polls);
    // Releasing again removes no one else's poll.
    EXPECT_EQ(winUngrabPointer(256, NULL, 0), 1);
    EXPECT_EQ(proxyState->pointerPollCount, polls);

    // The keyboard grab's record.
    ASSERT_EQ(winGrabKeyboard(257, &second, window->id, 5, async, async, 38, 0x200, 1), 1);
    const KeyboardGrabState &keyboard = proxyState->keyboardGrab;
    EXPECT_EQ(keyboard.client, &second);
    EXPECT_EQ(keyboard.window, window->id);
    EXPECT_EQ(keyboard.key, 38u);
    EXPECT_EQ(keyboard.time, 0x200u);
    EXPECT_EQ(keyboard.ownerEvents, 1);
    EXPECT_EQ(keyboard.passive, 1);
    EXPECT_EQ(winUngrabKeyboard(257, &second, 0), 1);
    EXPECT_EQ(keyboard.client, nullptr);
    EXPECT_EQ(keyboard.window, 0u);
}

} // namespace
