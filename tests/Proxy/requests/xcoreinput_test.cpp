// Proxy/requests/xcoreinput_test.cpp - the core events and the input requests
// through the road against a fake display: key and button events with the
// passive and implicit grabs they start and end, the time the proxy follows,
// AllowEvents and its freezes, passive grabs collapsing, the grab requests
// checked against the model, a confined grab placing the pointer, SendEvent
// in the other byte order.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/xcore.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/grab.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/misc.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/xmain.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>
#include <X11/extensions/syncproto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t rootId = 0x100;
constexpr uint32_t hiddenId = 0x200001; // the client's own, never mapped
constexpr uint8_t keyPress = 2, keyRelease = 3, buttonPress = 4, buttonRelease = 5;

std::vector<std::string> hints;
void keepHints(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logXhintChannel)
        hints.push_back(message);
}

bool hinted(const std::string &start)
{
    for (const std::string &line : hints)
        if (line.compare(0, start.size(), start) == 0)
            return true;
    return false;
}

Bytes deviceEvent(uint8_t type, uint8_t detail, uint32_t time, uint32_t window, uint32_t state)
{
    Bytes e = xPacket(type, detail, 0);
    putLe32(e, 4, time);
    putLe32(e, 8, rootId);
    putLe32(e, 12, window);
    putLe16(e, 28, state);
    e[30] = 1;
    return e;
}

Bytes grabKeyRequest(uint32_t window, uint16_t modifiers, uint8_t key)
{
    Bytes r = blankRequest(X_GrabKey, 0, 4);
    putLe32(r, 4, window);
    putLe16(r, 8, modifiers);
    r[10] = key;
    r[11] = r[12] = 1; // asynchronous
    return r;
}

Bytes grabButtonRequest(uint32_t window, uint8_t button, uint16_t modifiers, uint32_t cursor = 0)
{
    Bytes r = blankRequest(X_GrabButton, 0, 6);
    putLe32(r, 4, window);
    putLe16(r, 8, 0x4); // ButtonPress
    r[10] = r[11] = 1;
    putLe32(r, 16, cursor);
    r[20] = button;
    putLe16(r, 22, modifiers);
    return r;
}

// One client of the road against a fake display, the real core handlers,
// a MetaScreen with its root (viewable) and a window of the client that is
// never mapped. The model's grab and time state starts empty; every global
// set here is put back.
class InputBed : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        saved = new ProxyState(*proxyState);
        xcoreInit();
        proxyState->idShift = saved->idShift; // the client's id space, not the defaults
        proxyState->idMask = saved->idMask;
        savedHook = logWriteHook;
        savedXhint = logXhintChannel->activeTemplate;
        logEnable(logXhintChannel);
        logWriteHook = keepHints;
        hints.clear();

        ProxyState *s = proxyState;
        s->pointerGrab = {};
        s->keyboardGrab = {};
        s->pointerFreeze = {};
        s->keyboardFreeze = {};
        s->serverTime = 5000;
        s->minKeycode = 8;
        s->maxKeycode = 255;
        s->metaScreens = NULL;
        s->metaScreenCount = 0;
        ASSERT_EQ(resInitRow(0), 1);
        screen = scrNew();
        ASSERT_NE(screen, nullptr);
        screen->visuals = (VisualRecord *)calloc(1, sizeof(VisualRecord));
        screen->visuals[0].visualId = 0x21;
        screen->visuals[0].depth = 24;
        screen->visualCount = 1;
        screen->rootVisual = screen->visuals;
        screen->rectangle = Rect{0, 0, 640, 480};
        ASSERT_EQ(winCreateRoot(screen, rootId, 0x21), 1);
        currentClient = client;
        hidden = winCreate(hiddenId, screen->rootWindow, 10, 10, 50, 50, 0, 1, 0);
        currentClient = NULL;
        ASSERT_NE(hidden, nullptr);
        ASSERT_EQ(resAdd(hiddenId, resKindWindow, hidden), 1);
        bed.displayReceived(0, 0);
    }
    void TearDown() override
    {
        currentClient = client;
        if (proxyState->pointerGrab.client)
            winUngrabPointer(256, NULL, 0);
        if (proxyState->keyboardGrab.client)
            winUngrabKeyboard(257, NULL, 0);
        while (client->passiveGrabs)
            xcoreFreePassiveGrab(client->passiveGrabs, client);
        currentClient = NULL;
        currentLink = NULL;
        resFreeAll();
        while (pendingMaskRecords)
            winFreePendingMask(pendingMaskRecords);
        free(screen->visuals);
        free(screen);
        // The grabs' polls grew the interval array and left their timer.
        loopCancel(proxyState->pointerPollTimer);
        if (proxyState->pointerPollIntervals != saved->pointerPollIntervals)
            free(proxyState->pointerPollIntervals);
        *proxyState = *saved;
        delete saved;
        logWriteHook = savedHook;
        logXhintChannel->activeTemplate = savedXhint;
    }

    DisplayLink *link() const { return client->links[0]; }
    // An event from the display (sequence of the last request); what the
    // client got for it.
    Bytes fromDisplay(Bytes packet)
    {
        putLe16(packet, 2, link()->requestsSent & 0xFFFF);
        EXPECT_TRUE(bed.sendFromDisplay(0, 0, packet));
        return bed.clientReceived(0);
    }
    // A request from the client; what reached the display.
    Bytes fromClient(const Bytes &bytes)
    {
        EXPECT_TRUE(bed.sendFromClient(0, bytes));
        return bed.displayReceived(0, 0);
    }
    // Answers the last round-trip marker, so that held packets go out.
    Bytes answerMarker() { return fromDisplay(xPacket(1, 0, 0)); }
    void select(uint32_t window, uint32_t mask) { winApplyInputMask(client, window, mask); }

    ClientBed bed{1};
    ProxyClient *client = nullptr;
    ProxyState *saved = nullptr;
    MetaScreen *screen = nullptr;
    ProxyWindow *hidden = nullptr;
    LogWriteHook *savedHook = NULL;
    const char *savedXhint = NULL;
};

TEST_F(InputBed, KeyEventsFollowTheSelectionAndTheKeyGrabs)
{
    // The display is told the client's own selection: what it reports is
    // the client's, even a press the model has not seen selected yet.
    select(rootId, 2); // KeyRelease only
    EXPECT_EQ(fromDisplay(deviceEvent(keyPress, 38, 5001, rootId, 0)).size(), 32u);
    EXPECT_EQ(fromDisplay(deviceEvent(keyRelease, 38, 5002, rootId, 0)).size(), 32u);
    EXPECT_EQ(fromDisplay(deviceEvent(keyPress | 0x80, 38, 9000, rootId, 0)).size(), 32u)
        << "a sent KeyPress is delivered unselected";
    EXPECT_EQ(proxyState->serverTime, 5002u) << "and its time is not the server's";
    EXPECT_EQ(proxyState->keyboardGrab.client, nullptr);

    // An AnyModifier grab of key 38, and a Control grab of key 40 matched
    // while the second keyboard group is active (state bit 0x2000).
    EXPECT_EQ(fromClient(grabKeyRequest(rootId, 0x8000, 38)).size(), 16u);
    EXPECT_EQ(fromClient(grabKeyRequest(rootId, 0x4, 40)).size(), 16u);
    struct Case {
        uint8_t key;
        uint32_t state;
        bool grabbed;
    } cases[] = {{38, 0x2001, true}, {40, 0x2004, true}, {40, 0x2005, false}, {40, 0x0, false}};
    uint32_t time = 6000;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << (int)c.key << " state " << c.state);
        Bytes got = fromDisplay(deviceEvent(keyPress, c.key, ++time, rootId, c.state));
        EXPECT_EQ(got.size(), 32u);
        const KeyboardGrabState &grab = proxyState->keyboardGrab;
        ASSERT_EQ(grab.client, c.grabbed ? client : nullptr);
        if (!c.grabbed)
            continue;
        EXPECT_EQ(grab.key, c.key);
        EXPECT_EQ(grab.passive, 1);
        EXPECT_EQ(grab.time, time);
        EXPECT_EQ(fromDisplay(deviceEvent(keyRelease, 50, ++time, rootId, c.state)).size(), 32u)
            << "another key's release is delivered";
        EXPECT_EQ(grab.client, client) << "and leaves the grab of the key that started it";
        EXPECT_EQ(fromDisplay(deviceEvent(keyRelease, c.key, ++time, rootId, c.state)).size(), 32u)
            << "the release that ends the grab is delivered";
        EXPECT_EQ(grab.client, nullptr);
    }
}

TEST_F(InputBed, ButtonPressStartsTheGrabThatItsLastReleaseEnds)
{
    struct Step {
        uint8_t type, button;
        uint32_t state;
        bool grabbedAfter;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"one button, nothing selected",
         {{buttonPress, 1, 0, true}, {buttonRelease, 1, 0x100, false}}},
        {"buttons 1 and 3",
         {{buttonPress, 1, 0, true},
          {buttonPress, 3, 0x100, true},
          {buttonRelease, 1, 0x500, true},
          {buttonRelease, 3, 0x400, false}}},
        {"side button 8", {{buttonPress, 8, 0, true}, {buttonRelease, 8, 0, false}}},
        {"button 8 while 1 is down",
         {{buttonPress, 1, 0, true},
          {buttonPress, 8, 0x100, true},
          {buttonRelease, 8, 0x100, true},
          {buttonRelease, 1, 0x100, false}}},
    };
    uint32_t time = 6000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step &step : c.steps) {
            SCOPED_TRACE(testing::Message() << (int)step.type << " " << (int)step.button);
            // Nothing selected: a release that reaches the proxy all the
            // same (a grab's mask widened for it) ends the grab unseen.
            EXPECT_EQ(fromDisplay(deviceEvent(step.type, step.button, ++time, rootId, step.state))
                          .size(),
                      step.type == buttonPress ? 32u : 0u);
            const PointerGrabState &grab = proxyState->pointerGrab;
            EXPECT_EQ(grab.client, step.grabbedAfter ? client : nullptr);
            if (step.grabbedAfter) {
                EXPECT_EQ(grab.passive, 1);
                EXPECT_EQ(grab.window, rootId);
            }
        }
        EXPECT_EQ(proxyState->pointerPollCount, 0u) << "the grab's poll ends with it";
    }
}

// The implicit grab takes the client's selection on the window: its
// OwnerGrabButton bit as owner-events, its pointer bits as event mask.
TEST_F(InputBed, TheImplicitGrabTakesTheClientsSelection)
{
    struct Case {
        const char *name;
        uint32_t selected;
        uint8_t ownerEvents;
        uint32_t eventMask;
    } cases[] = {
        {"nothing selected", 0, 0, 0},
        {"OwnerGrabButton with ButtonPress and motion", 0x1000044, 1, 0x44},
        {"key bits and Exposure stay out", 0x8007, 0, 0x4},
        {"OwnerGrabButton alone", 0x1000000, 1, 0},
    };
    uint32_t time = 6000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        select(rootId, c.selected);
        fromDisplay(deviceEvent(buttonPress, 1, ++time, rootId, 0));
        const PointerGrabState &grab = proxyState->pointerGrab;
        ASSERT_EQ(grab.client, client);
        EXPECT_EQ(grab.ownerEvents, c.ownerEvents);
        EXPECT_EQ(grab.eventMask, c.eventMask);
        EXPECT_EQ(grab.confineTo, nullptr);
        fromDisplay(deviceEvent(buttonRelease, 1, ++time, rootId, 0x100));
        EXPECT_EQ(grab.client, nullptr);
    }
}

// A press selected alone brings no release from the display: a later
// event's state that shows no button down ends the grab the press began.
TEST_F(InputBed, AGrabOfAPressEndsWhenALaterStateShowsNoButton)
{
    constexpr uint8_t motion = 6, enter = 7;
    struct Case {
        const char *name;
        uint8_t button; // pressed at 6100
        uint8_t type;   // then this event
        uint32_t time;
        uint32_t state;
        bool grabbedAfter;
    } cases[] = {
        {"motion with no button", 1, motion, 6101, 0, false},
        {"a key with no button", 3, keyPress, 6150, 0, false},
        {"motion with the button down", 1, motion, 6101, 0x100, true},
        {"the press's own millisecond", 1, enter, 6100, 0, true},
        {"an event from before the grab", 1, keyRelease, 6099, 0, true},
        {"a sent event", 1, motion | 0x80, 6101, 0, true},
        {"button 8 has no state bit", 8, motion, 6101, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        select(rootId, 0x4 | 0x40 | 0x1 | 0x2 | 0x10);
        proxyState->serverTime = 6000;
        fromDisplay(deviceEvent(buttonPress, c.button, 6100, rootId, 0));
        ASSERT_EQ(proxyState->pointerGrab.client, client);
        fromDisplay(deviceEvent(c.type, 0, c.time, rootId, c.state));
        EXPECT_EQ(proxyState->pointerGrab.client, c.grabbedAfter ? client : nullptr);
        currentClient = client;
        winUngrabPointer(256, NULL, 0);
        currentClient = NULL;
    }
    // A second press with no button down ends the first grab and begins
    // its own, at its own time.
    fromDisplay(deviceEvent(buttonPress, 1, 6200, rootId, 0));
    uint32_t first = proxyState->pointerGrab.number;
    fromDisplay(deviceEvent(buttonPress, 1, 6300, rootId, 0));
    EXPECT_EQ(proxyState->pointerGrab.client, client);
    EXPECT_EQ(proxyState->pointerGrab.time, 6300u);
    EXPECT_NE(proxyState->pointerGrab.number, first);
}

// The grab's pointer poll asks the display for the buttons; an answer to a
// query sent before the grab began tells nothing of it.
TEST_F(InputBed, AGrabOfAPressEndsWhenThePollFindsNoButtonDown)
{
    Head head{};
    head.realRoot = rootId;
    auto queryReply = [&](uint32_t sequence, uint32_t buttons) {
        Bytes reply = xPacket(1, 1, 0);
        putLe16(reply, 2, sequence & 0xFFFF);
        putLe32(reply, 8, rootId);
        putLe16(reply, 24, buttons);
        EXPECT_TRUE(bed.sendFromDisplay(0, 0, reply));
        EXPECT_TRUE(bed.clientReceived(0).empty()) << "the poll's answer is not the client's";
    };
    select(rootId, 0x4);
    proxyState->pointerHead = &head;
    mainPollPointer(NULL); // a query before the press
    uint32_t before = link()->requestsSent;
    fromDisplay(deviceEvent(buttonPress, 1, 6100, rootId, 0)); // polls at once
    uint32_t under = link()->requestsSent;
    ASSERT_EQ(proxyState->pointerGrab.client, client);
    ASSERT_NE(under, before);
    bed.displayReceived(0, 0);
    queryReply(before, 0);
    EXPECT_EQ(proxyState->pointerGrab.client, client) << "asked before the press";
    queryReply(under, 0x100);
    EXPECT_EQ(proxyState->pointerGrab.client, client) << "the button still down";
    loopCancel(proxyState->pointerPollTimer);
    mainPollPointer(NULL);
    queryReply(link()->requestsSent, 0);
    EXPECT_EQ(proxyState->pointerGrab.client, nullptr) << "no button down";
    EXPECT_EQ(proxyState->pointerPollCount, 0u) << "the grab's poll went with it";
    proxyState->pointerHead = NULL;
}

// A release reaches the proxy where it widened a grab's mask for it; the
// client gets it only where its own selection or grab asks for it, and the
// grab ends either way.
TEST_F(InputBed, AReleaseTheClientDidNotAskForIsDropped)
{
    struct Case {
        const char *name;
        uint32_t selected; // on the root, where the events happen
        int grabMask;      // an active GrabPointer's mask; -1: none
        uint8_t ownerEvents;
        bool delivered;
    } cases[] = {
        {"ButtonPress selected", 0x4, -1, 0, false},
        {"ButtonPress and ButtonRelease selected", 0xC, -1, 0, true},
        {"ButtonRelease with OwnerGrabButton", 0x1000008, -1, 0, true},
        {"a grab of ButtonPress over a selected release", 0x8, 0x4, 0, false},
        {"the same grab with owner events", 0x8, 0x4, 1, true},
        {"owner events, nothing selected", 0x4, 0x4, 1, false},
        {"a grab of ButtonRelease", 0x4, 0xC, 0, true},
    };
    uint32_t time = 6000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        select(rootId, c.selected);
        currentClient = client;
        int grabbed = c.grabMask < 0 || winGrabPointer(256, client, rootId, 0, c.ownerEvents,
                                                       (uint32_t)c.grabMask, 1, 1, NULL, ++time, 0);
        currentClient = NULL;
        ASSERT_EQ(grabbed, 1);
        EXPECT_EQ(fromDisplay(deviceEvent(buttonPress, 2, ++time, rootId, 0)).size(), 32u);
        EXPECT_EQ(fromDisplay(deviceEvent(buttonRelease, 2, ++time, rootId, 0x200)).size(),
                  c.delivered ? 32u : 0u);
        // The implicit grab ends with its last button; an active grab stays.
        EXPECT_EQ(proxyState->pointerGrab.client, c.grabMask >= 0 ? client : nullptr);
        if (c.grabMask >= 0) {
            currentClient = client;
            winUngrabPointer(256, NULL, 0);
            currentClient = NULL;
        }
    }
    // A passive grab of ButtonPress alone, on a window that selects both:
    // the grab's mask decides, and the release still ends the grab.
    select(rootId, 0xC);
    EXPECT_EQ(fromClient(grabButtonRequest(rootId, 1, 0x8000)).size(), 24u);
    EXPECT_EQ(fromDisplay(deviceEvent(buttonPress, 1, ++time, rootId, 0)).size(), 32u);
    ASSERT_EQ(proxyState->pointerGrab.client, client);
    EXPECT_EQ(fromDisplay(deviceEvent(buttonRelease, 1, ++time, rootId, 0x100)).size(), 0u);
    EXPECT_EQ(proxyState->pointerGrab.client, nullptr);
}

TEST_F(InputBed, APassiveButtonGrabOnAnUnviewableWindowDropsThePress)
{
    select(hiddenId, 0x4);
    EXPECT_EQ(fromClient(grabButtonRequest(hiddenId, 1, 0x8000)).size(), 24u);
    EXPECT_TRUE(fromDisplay(deviceEvent(buttonPress, 1, 6001, hiddenId, 0)).empty());
    EXPECT_EQ(proxyState->pointerGrab.client, nullptr);
    EXPECT_TRUE(hinted("Invalid pointer grab window 0x200001"));
}

TEST_F(InputBed, TheServerTimeFollowsTimedEventsAcrossTheWrap)
{
    proxyState->serverTime = 0xFFFFFF00;
    struct Case {
        const char *name;
        uint8_t type;
        uint32_t offset; // of the time
        uint32_t time;
        uint32_t expected;
    } cases[] = {
        {"MotionNotify across the wrap", 6, 4, 0x10, 0x10},
        {"an older time changes nothing", 6, 4, 0xFFFFFFF0, 0x10},
        {"EnterNotify", 7, 4, 0x20, 0x20},
        {"LeaveNotify", 8, 4, 0x30, 0x30},
        {"PropertyNotify at byte 12", 28, 12, 0x40, 0x40},
        {"SelectionRequest", 30, 4, 0x50, 0x50},
        {"sent SelectionNotify", 31 | 0x80, 4, 0x60, 0x50},
        {"time 0", 29, 4, 0, 0x50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes event = xPacket(c.type, 0, 0);
        putLe32(event, c.offset, c.time);
        EXPECT_EQ(fromDisplay(event).size(), 32u);
        EXPECT_EQ(proxyState->serverTime, c.expected);
    }
}

TEST_F(InputBed, AllowEventsMovesTheFreezesOfTheGrabbingClient)
{
    ProxyState *s = proxyState;
    struct Case {
        const char *name;
        uint8_t mode;
        uint32_t time;
        uint8_t pointerFreezeMode; // before
        uint8_t grabPassive;
        bool forwarded;
        uint32_t forwardedTime;
        FreezeState pointerAfter;
        bool grabbedAfter;
        const char *line;
    } cases[] = {
        {"SyncPointer", 1, 0, 5, 1, true, 0, {NULL, 1}, true, NULL},
        {"SyncPointer at a valid time", 1, 5000, 5, 1, true, 0, {NULL, 1}, true, NULL},
        {"SyncPointer too new",
         1,
         5001,
         5,
         1,
         false,
         0,
         {client, 5},
         true,
         "Time too new in AllowEvents"},
        {"SyncPointer older than the grab",
         1,
         4000,
         5,
         1,
         false,
         0,
         {client, 5},
         true,
         "Time too old in AllowEvents"},
        {"AsyncPointer", 0, 0, 3, 0, true, 0, {NULL, 0}, true, NULL},
        {"ReplayPointer after a passive grab", 2, 0, 5, 1, true, 0, {NULL, 0}, false, NULL},
        {"ReplayPointer after an active grab",
         2,
         4900,
         3,
         0,
         true,
         4900,
         {client, 3},
         true,
         "ReplayPointer has no effect in "},
        {"SyncBoth without the keyboard",
         7,
         0,
         5,
         1,
         true,
         0,
         {client, 5},
         true,
         "SyncBoth has no effect in "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hints.clear();
        s->pointerGrab = {client, NULL, NULL, rootId, 0x4, 4500, 0, c.grabPassive};
        s->pointerFreeze = {client, c.pointerFreezeMode};
        Bytes r = blankRequest(X_AllowEvents, c.mode, 2);
        putLe32(r, 4, c.time);
        Bytes sent = fromClient(r);
        ASSERT_EQ(sent.size(), c.forwarded ? 8u : 0u);
        if (c.forwarded) {
            EXPECT_EQ(le32(sent.data() + 4), c.forwardedTime);
        }
        EXPECT_EQ(s->pointerFreeze.client, c.pointerAfter.client);
        EXPECT_EQ(s->pointerFreeze.mode, c.pointerAfter.mode);
        EXPECT_EQ(s->pointerGrab.client, c.grabbedAfter ? client : nullptr);
        if (c.line) {
            EXPECT_TRUE(hinted(c.line)) << (hints.empty() ? "" : hints[0]);
        }
    }

    // After SyncPointer the grabbing client's next press freezes again.
    s->pointerGrab = {client, NULL, NULL, rootId, 0x4, 4500, 0, 1};
    s->pointerFreeze = {client, 5};
    EXPECT_EQ(fromClient(blankRequest(X_AllowEvents, 1, 2)).size(), 8u);
    EXPECT_EQ(s->pointerFreeze.mode, 1);
    EXPECT_EQ(fromDisplay(deviceEvent(buttonPress, 3, 5100, rootId, 0x100)).size(), 32u);
    EXPECT_EQ(s->pointerFreeze.client, client);
    EXPECT_EQ(s->pointerFreeze.mode, 5);
    s->pointerGrab.client = NULL;

    // A mode above 7 is BadValue with the mode.
    EXPECT_EQ(fromClient(blankRequest(X_AllowEvents, 8, 2)).size(), 4u) << "only the marker";
    Bytes error = answerMarker();
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[1], 2);
    EXPECT_EQ(le32(error.data() + 4), 8u);
}

// The client's button and key grabs as (detail, modifiers, key) in list order.
std::vector<std::vector<uint32_t>> passiveGrabs(const ProxyClient *client)
{
    std::vector<std::vector<uint32_t>> grabs;
    for (PassiveGrab *g = client->passiveGrabs; g; g = g->next)
        grabs.push_back({g->detail, g->modifiers, g->cursor == passiveGrabKeyMarker});
    return grabs;
}

TEST_F(InputBed, PassiveGrabsCollapseAndUngrabButtonLeavesTheKeyGrabs)
{
    fromClient(grabKeyRequest(rootId, 0, 38));
    fromClient(grabButtonRequest(rootId, 1, 0));
    fromClient(grabButtonRequest(rootId, 1, 0));
    fromClient(grabButtonRequest(rootId, 2, 0x1));
    EXPECT_EQ(passiveGrabs(client),
              (std::vector<std::vector<uint32_t>>{{2, 1, 0}, {1, 0, 0}, {38, 0, 1}}));
    fromClient(grabButtonRequest(rootId, 0, 0x8000));
    EXPECT_EQ(passiveGrabs(client),
              (std::vector<std::vector<uint32_t>>{{0, 0x8000, 0}, {38, 0, 1}}));
    fromClient(grabButtonRequest(hiddenId, 3, 0));
    Bytes ungrab = blankRequest(X_UngrabButton, 0, 3);
    putLe32(ungrab, 4, rootId);
    putLe16(ungrab, 8, 0x8000);
    EXPECT_EQ(fromClient(ungrab).size(), 12u);
    EXPECT_EQ(passiveGrabs(client), (std::vector<std::vector<uint32_t>>{{3, 0, 0}, {38, 0, 1}}))
        << "the other window's grab and the key grab stay";
}

TEST_F(InputBed, BadGrabRequestsGetTheirErrors)
{
    Bytes badModes = grabButtonRequest(rootId, 1, 0);
    badModes[10] = 2;
    Bytes keyMask = grabButtonRequest(rootId, 1, 0);
    putLe16(keyMask, 8, 0x1);
    Bytes badOwner = grabKeyRequest(rootId, 0, 38);
    badOwner[1] = 2;
    Bytes ungrabKey = blankRequest(X_UngrabKey, 3, 3);
    putLe32(ungrabKey, 4, rootId);
    struct Case {
        const char *name;
        Bytes request;
        uint8_t code;
        uint32_t value;
    } cases[] = {
        {"GrabKey keycode 3", grabKeyRequest(rootId, 0, 3), 2, 3},
        {"GrabKey with AnyModifier and Shift", grabKeyRequest(rootId, 0x8001, 38), 2, 0x8001},
        {"GrabKey owner-events 2", badOwner, 2, 2},
        {"GrabKey on no window", grabKeyRequest(0x200099, 0, 38), 3, 0x200099},
        {"UngrabKey keycode 3", ungrabKey, 2, 3},
        {"GrabButton pointer-mode 2", badModes, 2, 2},
        {"GrabButton with KeyPress in the mask", keyMask, 2, 1},
        {"GrabButton with a cursor the model lacks", grabButtonRequest(rootId, 1, 0, 0x200050), 6,
         0x200050},
        {"GrabButton of 20 bytes", Bytes(badModes.begin(), badModes.begin() + 20), 16, 20},
    };
    cases[8].request[2] = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fromClient(c.request).size(), 4u) << "only the marker";
        Bytes error = answerMarker();
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], c.code);
        EXPECT_EQ(le32(error.data() + 4), c.value);
    }
    EXPECT_EQ(client->passiveGrabs, nullptr);
    EXPECT_EQ(fromClient(grabKeyRequest(rootId, 0, 0)).size(), 16u) << "AnyKey passes";
}

Bytes grabPointerRequest(uint32_t window, uint32_t time)
{
    Bytes r = blankRequest(X_GrabPointer, 0, 6);
    putLe32(r, 4, window);
    putLe16(r, 8, 0x4);
    r[10] = r[11] = 1;
    putLe32(r, 20, time);
    return r;
}

TEST_F(InputBed, GrabPointerEntersTheModelFromItsReply)
{
    // Valid with an explicit time: CurrentTime goes to the display, the
    // model keeps the explicit time.
    Bytes sent = fromClient(grabPointerRequest(rootId, 4800));
    ASSERT_EQ(sent.size(), 24u);
    EXPECT_EQ(le32(sent.data() + 20), 0u);
    EXPECT_EQ(sent[8], 0x4 | 0x8) << "ButtonRelease added";
    Bytes reply = fromDisplay(xPacket(1, 0, 0));
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(proxyState->pointerGrab.client, client);
    EXPECT_EQ(proxyState->pointerGrab.time, 4800u);
    EXPECT_EQ(proxyState->pointerGrab.passive, 0);

    // Too old: forwarded with its time, the display says so, the grab stays.
    sent = fromClient(grabPointerRequest(rootId, 4700));
    ASSERT_EQ(sent.size(), 24u);
    EXPECT_EQ(le32(sent.data() + 20), 4700u);
    EXPECT_TRUE(hinted("Time too old in GrabPointer (0x125c < 0x12c0)"));
    EXPECT_EQ(fromDisplay(xPacket(1, 2, 0))[1], 2);
    EXPECT_EQ(proxyState->pointerGrab.time, 4800u);

    // UngrabPointer older than the grab is dropped; CurrentTime releases.
    Bytes ungrab = blankRequest(X_UngrabPointer, 0, 2);
    putLe32(ungrab, 4, 4700);
    EXPECT_TRUE(fromClient(ungrab).empty());
    EXPECT_EQ(proxyState->pointerGrab.client, client);
    putLe32(ungrab, 4, 0);
    EXPECT_EQ(fromClient(ungrab).size(), 8u);
    EXPECT_EQ(proxyState->pointerGrab.client, nullptr);
}

// A grab at CurrentTime holds from the display's clock, not from the last
// event the proxy saw: an ungrab stamped between the two is stale, as the
// display itself would judge it. The clock (the display's time counter) is
// asked on the client's link ahead of the grab, and its answer is the
// proxy's: nothing waits, the client sees none of it.
TEST_F(InputBed, AGrabAtCurrentTimeHoldsFromTheDisplaysClock)
{
    constexpr uint8_t syncMajor = 134;
    constexpr uint32_t counter = 0x1F;
    struct Case {
        const char *name;
        uint8_t grab, ungrab;
        Bytes request;
        const PointerGrabState *pointer;
        const KeyboardGrabState *keyboard;
    } cases[] = {
        {"pointer", X_GrabPointer, X_UngrabPointer, grabPointerRequest(rootId, 0),
         &proxyState->pointerGrab, NULL},
        {"keyboard", X_GrabKeyboard, X_UngrabKeyboard, blankRequest(X_GrabKeyboard, 0, 4), NULL,
         &proxyState->keyboardGrab},
    };
    putLe32(cases[1].request, 4, rootId);
    cases[1].request[12] = cases[1].request[13] = 1;
    RealDisplay *real = link()->realDisplay;
    ASSERT_NE(real, nullptr);
    real->syncMajor = syncMajor;
    real->timeCounter = counter;
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxyState->serverTime = 5000; // the last event seen
        Bytes sent = fromClient(c.request);
        ASSERT_EQ(sent.size(), 8 + c.request.size());
        EXPECT_EQ(sent[0], syncMajor);
        EXPECT_EQ(sent[1], X_SyncQueryCounter);
        EXPECT_EQ(le32(sent.data() + 4), counter);
        const uint8_t *grab = sent.data() + 8;
        EXPECT_EQ(grab[0], c.grab);
        EXPECT_EQ(le32(grab + (c.grab == X_GrabPointer ? 20 : 8)), 0u) << "CurrentTime goes on";
        Bytes clock = xPacket(1, 0, 0);
        putLe32(clock, 8, 0);
        putLe32(clock, 12, 7000);
        putLe16(clock, 2, (link()->requestsSent - 1) & 0xFFFF);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, clock));
        EXPECT_TRUE(bed.clientReceived(0).empty()) << "the clock's answer is the proxy's";
        EXPECT_EQ(proxyState->serverTime, 7000u);
        EXPECT_EQ(fromDisplay(xPacket(1, 0, 0)).size(), 32u);
        EXPECT_EQ(c.pointer ? c.pointer->time : c.keyboard->time, 7000u);
        auto held = [&] { return (c.pointer ? c.pointer->client : c.keyboard->client) == client; };
        ASSERT_TRUE(held());

        Bytes ungrab = blankRequest(c.ungrab, 0, 2);
        putLe32(ungrab, 4, 6000);
        EXPECT_TRUE(fromClient(ungrab).empty()) << "stale: the display keeps the grab";
        EXPECT_TRUE(held());
        putLe32(ungrab, 4, 7000);
        EXPECT_EQ(fromClient(ungrab).size(), 8u);
        EXPECT_FALSE(held());
    }
}

TEST_F(InputBed, AGrabTheModelRefusedIsStillReleasedOnTheDisplay)
{
    Bytes sent = fromClient(grabPointerRequest(hiddenId, 4900));
    ASSERT_EQ(sent.size(), 24u);
    EXPECT_EQ(le32(sent.data() + 20), 4900u) << "forwarded unchanged";
    EXPECT_TRUE(hinted("Invalid grab window 0x200001 in GrabPointer"));
    Bytes reply = fromDisplay(xPacket(1, 0, 0)); // the display granted it
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(reply[1], 0);
    EXPECT_EQ(proxyState->pointerGrab.client, nullptr);

    struct Case {
        uint8_t major;
        uint32_t time;
    } cases[] = {{X_UngrabPointer, 4950}, {X_UngrabKeyboard, 4950}};
    for (const Case &c : cases) {
        SCOPED_TRACE((int)c.major);
        Bytes ungrab = blankRequest(c.major, 0, 2);
        putLe32(ungrab, 4, c.time);
        sent = fromClient(ungrab);
        ASSERT_EQ(sent.size(), 8u);
        EXPECT_EQ(sent[0], c.major);
        EXPECT_EQ(le32(sent.data() + 4), 0u) << "with CurrentTime";
    }
}

TEST_F(InputBed, SendEventOfTheOtherByteOrderSwapsByTheEventsLayout)
{
    client->parser.swapped = 1;
    struct Case {
        const char *name;
        Bytes event;    // as the client sends it, most significant byte first
        Bytes expected; // as the display gets it
    } cases[] = {
        {"sent ButtonRelease uses the layout of 5", Bytes(32, 0), Bytes(32, 0)},
        {"GenericEvent of type 300: nothing past the header", Bytes(32, 0), Bytes(32, 0)},
        {"GenericEvent of type 4", Bytes(32, 0), Bytes(32, 0)},
    };
    cases[0].event = {0x85, 1, 0x12, 0x34, 0, 0, 0x10, 0x20};
    cases[0].event.resize(32);
    cases[0].expected = {0x85, 1, 0x34, 0x12, 0x20, 0x10, 0, 0};
    cases[0].expected.resize(32);
    for (int i = 1; i < 3; i++) {
        Bytes &e = cases[i].event;
        e[0] = 35;
        e[4] = 0xAA, e[5] = 0xBB, e[6] = 0xCC, e[7] = 0xDD;
        e[10] = i == 1 ? 0x01 : 0, e[11] = i == 1 ? 0x2C : 4;
        e[12] = 1, e[13] = 2, e[14] = 3, e[15] = 4;
        cases[i].expected = e;
    }
    // Type 4 is swapped as a ButtonPress: "bbsiiiisssss".
    Bytes &g = cases[2].expected;
    std::swap(g[2], g[3]);
    for (int at = 4; at < 20; at += 4)
        std::swap(g[at], g[at + 3]), std::swap(g[at + 1], g[at + 2]);
    for (int at = 20; at < 30; at += 2)
        std::swap(g[at], g[at + 1]);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes r(44, 0);
        const uint8_t header[12] = {X_SendEvent, 1, 0, 11, 0, 0, 0, 1, 0, 0, 0x80, 0};
        memcpy(r.data(), header, 12);
        memcpy(r.data() + 12, c.event.data(), 32);
        Bytes sent = fromClient(r);
        ASSERT_EQ(sent.size(), 44u);
        EXPECT_EQ(le32(sent.data() + 4), 1u);
        EXPECT_EQ(le32(sent.data() + 8), 0x8000u);
        EXPECT_EQ(Bytes(sent.begin() + 12, sent.end()), c.expected);
    }
}

TEST_F(InputBed, MotionHistoryTimesComeOnlyFromWholeEntries)
{
    Bytes r = blankRequest(X_GetMotionEvents, 0, 4);
    putLe32(r, 4, rootId);
    ASSERT_EQ(fromClient(r).size(), 16u);
    // Claims 3 entries, holds 2 and a half.
    Bytes reply = xPacket(1, 0, 0, 5);
    putLe32(reply, 8, 3);
    putLe32(reply, 32, 5100);
    putLe32(reply, 40, 5200);
    putLe32(reply, 48, 5300);
    EXPECT_EQ(fromDisplay(reply).size(), 52u);
    EXPECT_EQ(proxyState->serverTime, 5200u);
}

TEST_F(InputBed, ThePointerPollsAnswerIsNotTheClients)
{
    proxyState->pointerPollCount = 1; // a poll registered, its timer not running
    ASSERT_EQ(core11WriteQueryPointer(link(), rootId), 1);
    xproxyQueuePending(link(), pendingPointerPoll, (void *)1, NULL);
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 8u);
    EXPECT_TRUE(fromDisplay(xPacket(1, 1, 0)).empty());
    EXPECT_EQ(proxyState->pointerPollReplied, 1);

    Bytes r = blankRequest(X_QueryPointer, 0, 2);
    putLe32(r, 4, rootId);
    ASSERT_EQ(fromClient(r).size(), 8u);
    EXPECT_EQ(fromDisplay(xPacket(1, 1, 0)).size(), 32u);
    proxyState->pointerPollCount = 0;
}

TEST_F(InputBed, TheServerGrabStaysInTheProxy)
{
    EXPECT_TRUE(fromClient(blankRequest(X_GrabServer, 0, 1)).empty());
    EXPECT_EQ(serverGrabClient, client);
    EXPECT_TRUE(fromClient(blankRequest(X_GrabServer, 0, 1)).empty());
    EXPECT_TRUE(hinted("Already grabbed in "));
    EXPECT_TRUE(fromClient(blankRequest(X_UngrabServer, 0, 1)).empty());
    EXPECT_EQ(serverGrabClient, nullptr);
    EXPECT_TRUE(fromClient(blankRequest(X_UngrabServer, 0, 1)).empty());
    EXPECT_TRUE(hinted("Not grab client in "));
}

Bytes warpRequest(uint32_t source, int16_t srcX, uint16_t srcWidth, uint32_t destination,
                  int16_t dstX, int16_t dstY)
{
    Bytes r = blankRequest(X_WarpPointer, 0, 6);
    putLe32(r, 4, source);
    putLe32(r, 8, destination);
    putLe16(r, 12, (uint16_t)srcX);
    putLe16(r, 16, srcWidth);
    putLe16(r, 20, (uint16_t)dstX);
    putLe16(r, 22, (uint16_t)dstY);
    return r;
}

TEST_F(InputBed, WarpPointerMovesThePointerOnlyFromInsideItsSource)
{
    // One Head; the pointer is polled, so its tracked place is where it is.
    Head head{};
    head.metaScreen = screen;
    head.area = Rect{0, 0, 640, 480};
    screen->heads = &head;
    head.prev = &head;
    proxyState->pointerPollCount = 1;
    // The hidden window's inside lies at 10..59 on both axes.
    struct Case {
        const char *name;
        int32_t pointerX;
        Bytes request;
        bool forwarded;
        int32_t x, y; // the model's pointer afterwards
    } cases[] = {
        {"no source: relative", 30, warpRequest(0, 0, 0, 0, 5, -3), true, 35, 17},
        {"to the root", 30, warpRequest(0, 0, 0, rootId, 100, 120), true, 100, 120},
        {"from inside the whole window", 30, warpRequest(hiddenId, 0, 0, 0, 1, 1), true, 31, 21},
        {"width 0 reaches the window's edge", 70, warpRequest(hiddenId, 0, 0, 0, 1, 1), false, 70,
         20},
        {"left of the source rectangle", 30, warpRequest(hiddenId, 25, 0, 0, 1, 1), false, 30, 20},
        {"inside a narrow source rectangle", 30, warpRequest(hiddenId, 15, 10, rootId, 3, 4), true,
         3, 4},
        {"right of a narrow source rectangle", 40, warpRequest(hiddenId, 15, 10, 0, 1, 1), false,
         40, 20},
        // The narrow rectangle's last column is 34, the window's 59.
        {"on the last column of the source", 34, warpRequest(hiddenId, 15, 10, 0, 1, 1), true, 35,
         21},
        {"just right of the source", 35, warpRequest(hiddenId, 15, 10, 0, 1, 1), false, 35, 20},
        {"on the window's last column", 59, warpRequest(hiddenId, 0, 0, 0, 1, 1), true, 60, 21},
        {"just right of the window", 60, warpRequest(hiddenId, 0, 0, 0, 1, 1), false, 60, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hints.clear();
        proxyState->pointerHead = &head;
        proxyState->pointerX = c.pointerX;
        proxyState->pointerY = 20;
        EXPECT_EQ(fromClient(c.request).size(), c.forwarded ? 24u : 0u);
        EXPECT_EQ(proxyState->pointerX, c.x);
        EXPECT_EQ(proxyState->pointerY, c.y);
        EXPECT_EQ(hinted("No effect in "), !c.forwarded);
    }
    // An unknown source is BadWindow.
    EXPECT_EQ(fromClient(warpRequest(0x200077, 0, 0, 0, 1, 1)).size(), 4u) << "only the marker";
    Bytes error = answerMarker();
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[1], 3);
    EXPECT_EQ(le32(error.data() + 4), 0x200077u);
    proxyState->pointerPollCount = 0;
    proxyState->pointerHead = NULL;
    screen->heads = NULL;
}

// A grab confined to a window puts the pointer inside it in the model: the
// position is clamped into the window's inside, and the Head at the
// clamped point is taken when it is another one. Two Heads side by side;
// a confine window on each.
TEST_F(InputBed, GrabPointerConfinedMovesThePointerIntoTheWindow)
{
    Head left{}, right{};
    left.metaScreen = right.metaScreen = screen;
    left.area = Rect{0, 0, 320, 480};
    right.area = Rect{320, 0, 320, 480};
    screen->heads = &left;
    left.next = &right;
    left.prev = &right;
    proxyState->pointerPollCount = 1; // the tracked place is where the pointer is
    const uint32_t onLeft = 0x200002, onRight = 0x200003;
    currentClient = client;
    ProxyWindow *windows[2] = {winCreate(onLeft, screen->rootWindow, 50, 60, 100, 40, 0, 1, 0),
                               winCreate(onRight, screen->rootWindow, 400, 50, 100, 100, 0, 1, 0)};
    currentClient = NULL;
    for (ProxyWindow *window : windows) {
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(resAdd(window->id, resKindWindow, window), 1);
        window->mapped = window->viewable = 1;
    }
    struct Case {
        const char *name;
        uint32_t confineTo;
        Head *from;
        int32_t x, y;
        Head *to;
        int32_t keptX, keptY;
    } cases[] = {
        {"up to the left and top edges", onRight, &left, 100, 10, &right, 400, 50},
        {"down to the right and bottom edges", onLeft, &right, 600, 470, &left, 149, 99},
        {"only the side outside is clamped", onRight, &left, 300, 70, &right, 400, 70},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxyState->pointerHead = c.from;
        proxyState->pointerX = c.x;
        proxyState->pointerY = c.y;
        Bytes grab = grabPointerRequest(rootId, 0);
        putLe32(grab, 12, c.confineTo);
        EXPECT_EQ(fromClient(grab).size(), 24u);
        EXPECT_EQ(proxyState->pointerHead, c.to);
        EXPECT_EQ(proxyState->pointerX, c.keptX);
        EXPECT_EQ(proxyState->pointerY, c.keptY);
        // Refused by the display: the grab need not enter the model here.
        EXPECT_EQ(fromDisplay(xPacket(1, 1, 0)).size(), 32u);
    }
    proxyState->pointerPollCount = 0;
    proxyState->pointerHead = NULL;
    screen->heads = NULL;
}

} // namespace
