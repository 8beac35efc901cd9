// Xext/input/xtest_test.cpp - XTEST against a fake display: the version is the
// proxy's and never asked of the display, keycodes outside the display's
// range and motion onto a window that is no root are refused, motion is
// followed in the pointer model and reaches the display as an absolute
// motion onto the real root, the grab-immunity flag is kept, a fake key
// carries its keysym while a Recording runs, and the emulated way answers
// XTestCompareCursor from the window and cursor model, keeps motion and
// the grab control from the display and refuses the types that are no core
// input as a display's XTEST does.
#include "Xext/input/xtest.h"

#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/window.h"
#include "Xext/blockbed.h"
#include "Xext/trell/trell.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>

#include <memory>

namespace {

struct XtestBlock : BlockBed {
    void SetUp() override
    {
        install(xtestInit, "XTEST");
        giveScreen();
        savedKeycodes[0] = proxyState->minKeycode;
        savedKeycodes[1] = proxyState->maxKeycode;
        proxyState->minKeycode = 8;
        proxyState->maxKeycode = 100;
        savedPointerHead = proxyState->pointerHead;
        proxyState->pointerHead = NULL;
    }
    void TearDown() override
    {
        xtestEmulated = 0;
        proxyState->minKeycode = savedKeycodes[0];
        proxyState->maxKeycode = savedKeycodes[1];
        proxyState->pointerHead = savedPointerHead;
        BlockBed::TearDown();
    }
    // XTestFakeInput: type, detail, delay, root, two pad words, x, y.
    static BedRequest fake(BedRequest request, uint8_t type, uint8_t detail, uint32_t root,
                           uint16_t x = 0, uint16_t y = 0)
    {
        return request.card8(type).card8(detail).card16(0).card32(0).card32(root).words(2, 0)
            .card16(x).card16(y).words(2, 0);
    }

    // A reply the proxy made itself: it waits for the marker it sent the
    // display, and nothing else reaches the display.
    Bytes proxysAnswer()
    {
        Bytes toDisplay = bed.displayReceived(0, 0);
        EXPECT_EQ(toDisplay.size(), 4u) << "nothing but the marker";
        if (toDisplay.size() == 4 && toDisplay[0] == 43)
            answerMarker();
        return bed.clientReceived(0);
    }

    uint32_t savedKeycodes[2] = {};
    Head *savedPointerHead = nullptr;
};
BLOCKBED_BYTE_ORDERS(XtestBlock);

TEST_P(XtestBlock, GetVersionIsAnsweredWithoutTheDisplay)
{
    client->recordTypes[recordQueries] = 1;
    ASSERT_TRUE(bed.sendFromClient(0, request(0).card8(2).card8(1).card16(0).done()));
    Bytes reply = proxysAnswer();
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[1], 2);
    EXPECT_EQ(card16(reply, 2), clientSequence());
    EXPECT_EQ(card32(reply, 4), 0u);
    EXPECT_EQ(card16(reply, 8), 2u);
    EXPECT_EQ(blockbed::taps(), 1);
    ASSERT_TRUE(bed.sendFromClient(0, request(0).done()));
    expectRefused(16, 4, 0);
}

TEST_P(XtestBlock, KeysOutsideTheDisplaysRangeAreRefused)
{
    struct Case {
        const char *name;
        uint8_t type, detail;
        bool forwarded;
    } cases[] = {
        {"press below the range", 2, 7, false},
        {"press, lowest keycode", 2, 8, true},
        {"release, highest keycode", 3, 100, true},
        {"release above the range", 3, 101, false},
        {"button 40 of a forwarded XTEST", 4, 40, true},
        {"button release", 5, 1, true},
        {"a type XTEST does not know", 9, 200, true},
    };
    client->recordTypes[recordInputControl] = 1;
    int taps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, fake(request(2), c.type, c.detail, 0).done()));
        // Recorded first, then refused or forwarded.
        EXPECT_EQ(blockbed::taps(), ++taps);
        if (c.forwarded)
            EXPECT_EQ(bed.displayReceived(0, 0), fake(forwarded(2), c.type, c.detail, 0).done());
        else
            expectRefused(2, c.detail, 2);
    }
    ASSERT_TRUE(bed.sendFromClient(0, request(2).words(7, 0).done()));
    expectRefused(16, 32, 2);
    EXPECT_EQ(blockbed::taps(), taps) << "a request of the wrong length is not recorded";
}

// A device's motion or button with its axes: DeviceValuator events of 32
// bytes behind the fake event go to the display whole, each field in the
// display's order; a core event with anything behind it, or a piece of an
// event, is refused.
TEST_P(XtestBlock, DeviceEventsBringTheirValuators)
{
    // DeviceValuator: type, device, sequence, state, count, first, six axes.
    auto valuator = [](BedRequest request, uint8_t first) {
        return request.card8(0x45).card8(0x86).card16(0).card16(0x102).card8(6).card8(first)
            .card32(0x11223344).card32(0x55667788).card32(0x99AABBCC).card32(1).card32(2)
            .card32(0xFFFFFFFE);
    };
    struct Case {
        const char *name;
        uint8_t type;
        uint32_t valuators, extra; // extra bytes beyond the whole events
        bool forwarded;
    } cases[] = {
        {"device motion, one valuator event", 0x44, 1, 0, true},
        {"device button press, two", 0x42, 2, 0, true},
        {"device key press, none", 0x40, 0, 0, true},
        {"device motion and half an event", 0x44, 1, 16, false},
        {"a core motion with a valuator event", 6, 1, 0, false},
        {"a core key press and four bytes", 2, 0, 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BedRequest sent = fake(request(2), c.type, 1, 0), expected = fake(forwarded(2), c.type, 1, 0);
        for (uint32_t i = 0; i < c.valuators; i++) {
            sent = valuator(sent, uint8_t(6 * i));
            expected = valuator(expected, uint8_t(6 * i));
        }
        sent.words(c.extra / 4, 0);
        Bytes bytes = sent.done();
        ASSERT_TRUE(bed.sendFromClient(0, bytes));
        if (c.forwarded)
            EXPECT_EQ(bed.displayReceived(0, 0), expected.done());
        else
            expectRefused(16, uint32_t(bytes.size()), 2);
    }
}

TEST_P(XtestBlock, MotionMovesThePointerModelAndGoesToTheRealRoot)
{
    struct Case {
        const char *name;
        uint8_t relative;
        uint32_t root;
        uint16_t x, y;
    } cases[] = {
        {"onto the MetaScreen's root", 0, proxyRoot, 120, 80},
        {"root None: the pointer's screen", 0, 0, 7, 9},
        // Without a display to ask where its pointer is, the offsets are the
        // target; it still reaches the display as an absolute motion.
        {"relative", 1, 0x123456, 5, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, fake(request(2), 6, c.relative, c.root, c.x, c.y).done()));
        EXPECT_EQ(bed.displayReceived(0, 0), fake(forwarded(2), 6, 0, headRealRoot, c.x, c.y).done());
        EXPECT_EQ(proxyState->pointerHead, &head);
        EXPECT_EQ(proxyState->pointerX, c.x);
        EXPECT_EQ(proxyState->pointerY, c.y);
    }
    // An absolute motion onto a window that is no MetaScreen's root.
    ASSERT_TRUE(bed.sendFromClient(0, fake(request(2), 6, 0, 0x200001, 1, 1).done()));
    expectRefused(3, 0x200001, 2);
    EXPECT_EQ(proxyState->pointerX, 5);
}

TEST_P(XtestBlock, GrabControlIsKeptAndForwarded)
{
    for (uint8_t impervious : {1, 0}) {
        SCOPED_TRACE(impervious);
        ASSERT_TRUE(bed.sendFromClient(0, request(3).card8(impervious).card8(0).card16(0).done()));
        EXPECT_EQ(bed.displayReceived(0, 0), forwarded(3).card8(impervious).card8(0).card16(0).done());
        EXPECT_EQ(client->grabImpervious, impervious);
    }
}

TEST_P(XtestBlock, CompareCursorNamesTheDisplaysWindow)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(1).card32(proxyRoot).card32(0).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(1).card32(headRootWindow).card32(0).done());
    Bytes reply = xPacket(1, 0, displaySequence());
    reply[1] = 1;
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], 1);
    EXPECT_EQ(card16(got, 2), clientSequence());
}

TEST_P(XtestBlock, EmulatedCompareCursorAnswersFromTheModel)
{
    xtestEmulated = 1;
    ProxyCursor cursor{};
    ProxyWindow parent{}, withCursor{}, without{};
    const uint32_t cursorId = 0x200040, parentId = 0x200041, withId = 0x200042,
                   withoutId = 0x200043;
    parent.cursor = &cursor;
    withCursor.cursor = &cursor;
    without.parent = &parent; // the parent's cursor is not the window's own
    ASSERT_EQ(resAdd(cursorId, resKindCursor, &cursor), 1);
    ASSERT_EQ(resAdd(parentId, resKindWindow, &parent), 1);
    ASSERT_EQ(resAdd(withId, resKindWindow, &withCursor), 1);
    ASSERT_EQ(resAdd(withoutId, resKindWindow, &without), 1);
    struct Case {
        const char *name;
        uint32_t window, cursor;
        int same;      // -1: refused
        uint8_t error; // and its code
    } cases[] = {
        {"None, a window without its own", withoutId, 0, 1, 0},
        {"None, a window with one", withId, 0, 0, 0},
        {"its own cursor", withId, cursorId, 1, 0},
        {"a cursor it does not have", withoutId, cursorId, 0, 0},
        {"no such cursor", withId, 0x200077, -1, 6},
        {"no such window", 0x200078, 0, -1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, request(1).card32(c.window).card32(c.cursor).done()));
        if (c.same < 0) {
            expectRefused(c.error, c.error == 6 ? c.cursor : c.window, 1);
            continue;
        }
        Bytes reply = proxysAnswer();
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(reply[0], 1);
        EXPECT_EQ(reply[1], c.same);
        EXPECT_EQ(card16(reply, 2), clientSequence());
    }
    for (uint32_t id : {withoutId, withId, parentId})
        resRemove(id, resKindWindow);
    resRemove(cursorId, resKindCursor);
}

// The display knows no XTEST under the proxy's major: motion and the grab
// control stay with the proxy.
TEST_P(XtestBlock, EmulatedMotionAndGrabControlStayWithTheProxy)
{
    xtestEmulated = 1;
    ASSERT_TRUE(bed.sendFromClient(0, fake(request(2), 6, 0, proxyRoot, 33, 44).done()));
    EXPECT_TRUE(bed.displayReceived(0, 0).empty());
    EXPECT_EQ(proxyState->pointerHead, &head);
    EXPECT_EQ(proxyState->pointerX, 33);
    EXPECT_EQ(proxyState->pointerY, 44);
    ASSERT_TRUE(bed.sendFromClient(0, fake(request(2), 6, 0, 0x200001, 1, 1).done()));
    expectRefused(3, 0x200001, 2);
    ASSERT_TRUE(bed.sendFromClient(0, request(3).card8(1).card8(0).card16(0).done()));
    EXPECT_TRUE(bed.displayReceived(0, 0).empty());
    EXPECT_EQ(client->grabImpervious, 1);
    EXPECT_TRUE(bed.clientReceived(0).empty());
}

// While a Recording runs, a fake key carries the keysym it gives on the
// first Head's display in its first pad word, in the recorded request and
// the forwarded copy alike; the release the keysym of the press.
TEST_P(XtestBlock, KeysCarryTheirKeysymWhileRecording)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    std::unique_ptr<Display, int (*)(Display *)> display(XOpenDisplay(xvfb.display().c_str()),
                                                         XCloseDisplay);
    ASSERT_NE(display, nullptr);
    KeyCode a = XKeysymToKeycode(display.get(), 'a');
    head.display = display.get();
    // The bed's probe Recording exists: keys carry their keysym.
    ASSERT_NE(recordingCount, 0u);
    struct Case {
        const char *name;
        uint8_t type;
        uint32_t keysym;
    } cases[] = {{"press", 2, 'a'}, {"release", 3, 'a'}, {"a button: nothing", 4, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, fake(request(2), c.type, a, 0).done()));
        BedRequest expected = forwarded(2).card8(c.type).card8(a).card16(0).card32(0).card32(0)
                                  .card32(c.keysym).card32(0).words(3, 0);
        EXPECT_EQ(bed.displayReceived(0, 0), expected.done());
    }
    head.display = NULL;
}

// What a display's XTEST answers to the types that are no core input: the
// forwarded way lets the display answer, the emulated way answers as it
// would. The sent flag of the type byte changes nothing; a motion's detail
// is 0 or 1.
TEST_P(XtestBlock, OtherTypesAnswerAsADisplaysXtest)
{
    ExtensionRecord xi = {};
    xi.firstError = 150;
    ExtensionRecord *savedXi = proxyState->extensions.xiRecord;
    struct Case {
        const char *name;
        bool emulated, withXInput;
        uint8_t type, detail, device;
        uint8_t error;    // 0: forwarded as it came
        uint32_t refused; // the bad value
    } cases[] = {
        {"type 0, forwarded", false, true, 0, 38, 0, 0, 0},
        {"a device's key, forwarded", false, true, 65, 38, 3, 0, 0},
        {"type 0, emulated", true, true, 0, 38, 0, 2, 0},
        {"type 1, emulated", true, true, 1, 38, 0, 2, 1},
        {"type 7, emulated", true, true, 7, 38, 0, 2, 7},
        {"type 63, emulated", true, true, 63, 38, 0, 2, 63},
        {"type 0 with the sent flag, emulated", true, true, 128, 38, 0, 2, 128},
        {"a device's key, emulated", true, true, 65, 38, 0x83, 150, 3},
        {"a device's key, emulated without XInput", true, false, 65, 38, 3, 2, 65},
        {"a sent key press below the range", false, true, 0x82, 7, 0, 2, 7},
        {"a motion of detail 2, forwarded", false, true, 6, 2, 0, 2, 2},
        {"a motion of detail 2, emulated", true, true, 6, 2, 0, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xtestEmulated = c.emulated;
        proxyState->extensions.xiRecord = c.withXInput ? &xi : NULL;
        auto input = [&](BedRequest r) {
            return r.card8(c.type).card8(c.detail).card16(0).card32(0).card32(0).words(2, 0)
                .card32(0).card32(0).card16(0).card8(0).card8(c.device).done();
        };
        ASSERT_TRUE(bed.sendFromClient(0, input(request(2))));
        if (c.error == 0)
            EXPECT_EQ(bed.displayReceived(0, 0), input(forwarded(2)));
        else
            expectRefused(c.error, c.refused, 2);
    }
    proxyState->extensions.xiRecord = savedXi;
}

TEST_P(XtestBlock, EmulatedButtonsStopAtTheDisplaysButtonCount)
{
    xtestEmulated = 1;
    for (uint8_t button : {0u, 33u, 40u}) {
        SCOPED_TRACE(button);
        ASSERT_TRUE(bed.sendFromClient(0, fake(request(2), 4, button, 0).done()));
        expectRefused(2, button, 2);
    }
}

} // namespace
