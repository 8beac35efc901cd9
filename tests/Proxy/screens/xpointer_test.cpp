// Proxy/screens/xpointer_test.cpp - the pointer's Head, position and cursor: kept
// always, told to the recorder only while a Recording exists: the entries a
// Recording of the pointer got count the taps reached.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/screens/xpointer.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/screens/displayadjust.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/tapcount.h"
#include "runtime/logging.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "runtime/orders.h"
#include "support/xvfb.h"
#include "xhelpers/divede.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> problems;

void recordProblem(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logProblemChannel)
        problems.push_back(message);
}

// Pointer state of its own and the problem channel captured.
class PointerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!logProblemChannel) {
            static char program[] = "xpointer-test";
            static char *argv[] = {program, NULL};
            logInit(1, argv, "0", "0");
        }
        savedChannels = logSaveChannels();
        logEnable(logProblemChannel);
        savedHook = logWriteHook;
        logWriteHook = recordProblem;
        problems.clear();
        savedHead = proxyState->pointerHead;
        savedX = proxyState->pointerX;
        savedY = proxyState->pointerY;
        savedCursor = proxyState->pointerCursor;
        savedGrab = proxyState->pointerGrab;
        proxyState->pointerHead = NULL;
        proxyState->pointerX = proxyState->pointerY = 0;
        proxyState->pointerCursor = NULL;
        proxyState->pointerGrab = PointerGrabState{};
        cursor.images = images;
        for (Head *head : {&left, &right}) {
            head->inner = Rect{5, 5, 90, 70};
            head->metaScreen = &screen;
        }
    }
    void TearDown() override
    {
        proxyState->pointerHead = savedHead;
        proxyState->pointerX = savedX;
        proxyState->pointerY = savedY;
        proxyState->pointerCursor = savedCursor;
        proxyState->pointerGrab = savedGrab;
        logWriteHook = savedHook;
        logRestoreChannels(savedChannels);
    }
    // An active pointer grab that shows the test's cursor.
    void grabWithCursor()
    {
        static ProxyClient grabber;
        proxyState->pointerGrab.client = &grabber;
        proxyState->pointerGrab.cursor = &cursor;
    }

    Head *savedHead = NULL;
    int32_t savedX = 0, savedY = 0;
    ProxyCursor *savedCursor = NULL;
    PointerGrabState savedGrab{};
    LogChannel *savedChannels = NULL;
    LogWriteHook *savedHook = NULL;
    MetaScreen screen{};
    Head left{}, right{};
    CursorImage images[1]{};
    ProxyCursor cursor{};
};

// With no Recording the position is kept and nobody hears of it; with one,
// a new Head, a new position and the cursor at it reach the recorder, each
// a tap (one entry each here).
TEST_F(PointerTest, SetPointerTellsTheRecorderOnlyWhileOneRecords)
{
    struct Case {
        const char *name;
        uint32_t recordings;
        bool sameHead;
        int32_t x, y;
        int quiet;
        size_t taps;
    } cases[] = {
        {"no Recording: kept, told to nobody", 0, false, 20, 30, 0, 0},
        {"no Recording, unchanged and not quiet", 0, true, 0, 0, 0, 0},
        {"Head, position and cursor", 1, false, 20, 30, 0, 3},
        {"position and cursor", 1, true, 20, 30, 1, 2},
        {"unchanged and quiet: nothing", 1, true, 0, 0, 1, 0},
        {"only the Head when quiet and unchanged", 1, false, 0, 0, 1, 1},
        {"unchanged but not quiet: position and cursor", 1, true, 0, 0, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        grabWithCursor();
        proxyState->pointerHead = &left;
        TapCount recorder;
        uint32_t saved = recordingCount;
        recordingCount = c.recordings;
        mainSetPointer(xrcCorePointer, c.sameHead ? &left : &right, c.x, c.y, c.quiet);
        recordingCount = saved;
        EXPECT_EQ(proxyState->pointerHead, c.sameHead ? &left : &right);
        EXPECT_EQ(proxyState->pointerX, c.x);
        EXPECT_EQ(proxyState->pointerY, c.y);
        EXPECT_EQ(recorder.subCodes().size(), c.taps);
        EXPECT_TRUE(problems.empty());
        // The cursor is looked for exactly when the position was told.
        bool looked = c.taps >= 2;
        EXPECT_EQ(proxyState->pointerCursor, looked ? &cursor : nullptr);
    }
}

TEST_F(PointerTest, TheCursorIsDescribedOnlyWhenItChanges)
{
    TapCount recorder;
    proxyState->pointerHead = &left;
    mainUpdatePointerWindow(xrcCorePointer); // the built-in one was the last
    EXPECT_TRUE(recorder.subCodes().empty());
    grabWithCursor();
    mainUpdatePointerWindow(xrcCorePointer);
    mainUpdatePointerWindow(xrcCorePointer);
    EXPECT_EQ(proxyState->pointerCursor, &cursor);
    proxyState->pointerGrab = PointerGrabState{};
    mainUpdatePointerWindow(xrcCorePointer); // back to the built-in one
    EXPECT_EQ(proxyState->pointerCursor, nullptr);
    EXPECT_EQ(recorder.subCodes(), (std::vector<uint8_t>{metaCoreCursor, metaCoreCursor}));
}

TEST_F(PointerTest, MotionIsClampedIntoTheVisibleRectangle)
{
    struct Case {
        int32_t x, y, keptX, keptY;
    } cases[] = {
        {20, 30, 20, 30}, {0, 200, 5, 74}, {94, 74, 94, 74}, {95, 75, 94, 74}, {-9, 4, 5, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        mainMovePointer(&right, c.x, c.y, 0x100);
        EXPECT_EQ(proxyState->pointerHead, &right);
        EXPECT_EQ(proxyState->pointerX, c.keptX);
        EXPECT_EQ(proxyState->pointerY, c.keptY);
    }
    EXPECT_TRUE(problems.empty());
    // Buttons and the new position reach the recorder; the cursor is still
    // the built-in one it last heard of.
    TapCount recorder;
    mainMovePointer(&right, 30, 30, 0x100);
    EXPECT_EQ(recorder.subCodes(), (std::vector<uint8_t>{metaButton, metaPointerPosition}));
}

TEST_F(PointerTest, TheBuiltInCursorIsTheRootWindowsX)
{
    const CursorImage *image = mainDefaultCursor();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 16);
    EXPECT_EQ(image->height, 16);
    EXPECT_EQ(image->bitsPerPixel, 1);
    EXPECT_EQ(image->hotX, 7);
    EXPECT_EQ(image->hotY, 9);
    EXPECT_EQ(image->foreground.red | image->foreground.green | image->foreground.blue, 0);
    EXPECT_EQ(image->background.red & image->background.green & image->background.blue, 0xFFFF);
    EXPECT_EQ(xrcCursorImageSize(image), 32u);
    const uint8_t source[32] = {0x00, 0x00, 0x0e, 0x70, 0x1e, 0x78, 0x3e, 0x7c, 0x7c, 0x3e, 0xf8,
                                0x1f, 0xf0, 0x0f, 0xe0, 0x07, 0xe0, 0x07, 0xf0, 0x0f, 0xf8, 0x1f,
                                0x7c, 0x3e, 0x3e, 0x7c, 0x1e, 0x78, 0x0e, 0x70, 0x00, 0x00};
    const uint8_t mask[32] = {0x0f, 0xf0, 0x1f, 0xf8, 0x3f, 0xfc, 0x7f, 0xfe, 0xfe, 0x7f, 0xfc,
                              0x3f, 0xf8, 0x1f, 0xf0, 0x0f, 0xf0, 0x0f, 0xf8, 0x1f, 0xfc, 0x3f,
                              0xfe, 0x7f, 0x7f, 0xfe, 0x3f, 0xfc, 0x1f, 0xf8, 0x0f, 0xf0};
    EXPECT_EQ(memcmp(image->image, source, 32), 0);
    EXPECT_EQ(memcmp(image->mask, mask, 32), 0);
    // The very bitmaps of the proxy root windows' cursor.
    EXPECT_EQ(image->image, mainCursorSource);
    EXPECT_EQ(image->mask, mainCursorMask);
}

// ---- Polls ----

int64_t fakeNow = 0;
int64_t fakeClock()
{
    return fakeNow;
}

std::vector<std::string> hints;

void recordHint(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logXhintChannel)
        hints.push_back(message);
}

// Polls on a clock of the test's own; no pointer Head, so a poll only
// re-arms its timer.
class PollTest : public PointerTest {
protected:
    void SetUp() override
    {
        PointerTest::SetUp();
        fakeNow = 1000;
        loopSetClock(fakeClock);
        loopInit();
    }
    void TearDown() override
    {
        while (proxyState->pointerPollCount != 0)
            xproxyRemovePointerPoll(proxyState->pointerPollIntervals[0]);
        loopFreeAll();
        loopSetClock(NULL);
        PointerTest::TearDown();
    }
    // Lets the poll timer fire; the interval it was re-armed with.
    uint64_t fire()
    {
        Order *timer = proxyState->pointerPollTimer;
        EXPECT_NE(timer, nullptr);
        fakeNow += static_cast<int64_t>(loopOrderTime(timer));
        loopPass(0);
        EXPECT_NE(proxyState->pointerPollTimer, timer);
        return loopOrderTime(proxyState->pointerPollTimer);
    }
};

TEST_F(PollTest, ThePollRunsAtTheSmallestIntervalAsked)
{
    xproxyAddPointerPoll(100);
    EXPECT_EQ(loopOrderTime(proxyState->pointerPollTimer), 100u);
    xproxyAddPointerPoll(40);
    EXPECT_EQ(loopOrderTime(proxyState->pointerPollTimer), 40u);
    EXPECT_EQ(fire(), 40u);
    EXPECT_EQ(fire(), 40u);
    // The running period stays; the next one is the remaining poll's.
    xproxyRemovePointerPoll(40);
    EXPECT_EQ(loopOrderTime(proxyState->pointerPollTimer), 40u);
    EXPECT_EQ(fire(), 100u);
    EXPECT_EQ(fire(), 100u);
    xproxyRemovePointerPoll(100);
    EXPECT_EQ(proxyState->pointerPollTimer, nullptr);
    xproxyRemovePointerPoll(100); // none left: nothing
    EXPECT_EQ(proxyState->pointerPollCount, 0u);
}

// A grab's poll and a Recording's overlap and end in either order: each
// removal takes away its own interval, not the one added last, and an
// interval no one added removes nothing.
TEST_F(PollTest, EachRemovalTakesAwayItsOwnInterval)
{
    struct Case {
        const char *name;
        uint32_t first, second, removedFirst, left;
    } cases[] = {
        {"the earlier, larger one first", 60, 10, 60, 10},
        {"the earlier, smaller one first", 10, 60, 10, 60},
        {"the later one first", 60, 10, 10, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        xproxyAddPointerPoll(c.first);
        xproxyAddPointerPoll(c.second);
        xproxyRemovePointerPoll(25);
        EXPECT_EQ(proxyState->pointerPollCount, 2u);
        xproxyRemovePointerPoll(c.removedFirst);
        ASSERT_EQ(proxyState->pointerPollCount, 1u);
        EXPECT_EQ(proxyState->pointerPollIntervals[0], c.left);
        EXPECT_EQ(proxyState->pointerPollSmallest, c.left);
        fire();
        EXPECT_EQ(fire(), c.left);
        xproxyRemovePointerPoll(c.left);
        EXPECT_EQ(proxyState->pointerPollTimer, nullptr);
    }
}

// Far more polls than the first array holds: each is kept, and removing
// them from the last gives back every smaller set's smallest interval.
TEST_F(PollTest, ManyPollsAreAllKept)
{
    const uint32_t polls = 70;
    for (uint32_t i = 0; i < polls; i++)
        ASSERT_EQ(xproxyAddPointerPoll(1000 - 10 * i), 1);
    EXPECT_EQ(proxyState->pointerPollCount, polls);
    EXPECT_EQ(proxyState->pointerPollSmallest, 1000 - 10 * (polls - 1));
    for (uint32_t left = polls - 1; left >= 1; left--) {
        xproxyRemovePointerPoll(1000 - 10 * left);
        ASSERT_EQ(proxyState->pointerPollSmallest, 1000 - 10 * (left - 1)) << left;
    }
    EXPECT_EQ(fire(), 1000u);
}

// Two Heads with a gap on one root of a display, and nearer Heads on
// another root and another display that must not be taken.
class LocateTest : public PollTest {
protected:
    void SetUp() override
    {
        PollTest::SetUp();
        savedScreens = proxyState->metaScreens;
        proxyState->metaScreens = &screen;
        screen.heads = &left;
        left.next = &right;
        right.next = &otherRoot;
        otherRoot.next = &otherDisplay;
        left.inner = left.area = Rect{0, 0, 100, 100};
        right.inner = right.area = Rect{200, 0, 100, 100};
        otherRoot.inner = otherRoot.area = Rect{140, 0, 20, 100};
        otherDisplay.inner = otherDisplay.area = otherRoot.inner;
        for (Head *head : {&left, &right, &otherRoot, &otherDisplay}) {
            head->realDisplay = &display;
            head->realRoot = 0x100;
        }
        otherRoot.realRoot = 0x200;
        otherDisplay.realDisplay = &elsewhere;
        strcpy(display.name, ":77");
        link.realDisplay = &display;
        savedHints = logWriteHook;
        logEnable(logXhintChannel);
        logWriteHook = recordHint;
        hints.clear();
    }
    void TearDown() override
    {
        logWriteHook = savedHints;
        proxyState->metaScreens = savedScreens;
        PollTest::TearDown();
    }
    // A QueryPointer reply in the proxy's byte order.
    std::vector<uint8_t> reply(uint32_t root, int sameScreen, int16_t rootX, int16_t rootY,
                               int16_t x, int16_t y)
    {
        std::vector<uint8_t> bytes(32, 0);
        bytes[0] = 1;
        bytes[1] = static_cast<uint8_t>(sameScreen);
        wirePut32(&bytes[8], root);
        wirePut16(&bytes[16], static_cast<uint16_t>(rootX));
        wirePut16(&bytes[18], static_cast<uint16_t>(rootY));
        wirePut16(&bytes[20], static_cast<uint16_t>(x));
        wirePut16(&bytes[22], static_cast<uint16_t>(y));
        wirePut16(&bytes[24], 0x100);
        return bytes;
    }

    MetaScreen screen{}, *savedScreens = NULL;
    Head otherRoot{}, otherDisplay{};
    RealDisplay display{}, elsewhere{};
    DisplayLink link{};
    LogWriteHook *savedHints = NULL;
};

TEST_F(LocateTest, ThePointIsGivenToTheNearestHeadOfItsRoot)
{
    struct Case {
        uint32_t root;
        int32_t x, y;
        Head *head;
        int32_t keptX, keptY;
        int clamped;
    } cases[] = {
        {0x100, 50, 50, &left, 50, 50, 0},
        {0x100, 250, 99, &right, 250, 99, 0},
        {0x100, 149, 50, &left, 99, 50, 1}, // 50 from the left, 51 from the right
        {0x100, 150, 50, &right, 200, 50, 1},
        {0x100, -20, -30, &left, 0, 0, 1},
        {0x100, 350, 150, &right, 299, 99, 1},
        {0x300, 50, 50, NULL, 50, 50, 0}, // no Head has that root
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        Head *head = &otherRoot;
        int32_t x = -1, y = -1;
        int clamped = -1;
        EXPECT_EQ(mainLocatePointer(&display, c.root, c.x, c.y, &head, &x, &y, &clamped),
                  c.head != NULL);
        EXPECT_EQ(head, c.head);
        EXPECT_EQ(x, c.keptX);
        EXPECT_EQ(y, c.keptY);
        EXPECT_EQ(clamped, c.clamped);
    }
    // The border widens each Head toward the point: 50 from the right Head
    // ties with the left one widened by 1 (the first Head keeps it), and
    // the left one wins once it reaches 11 further.
    for (int32_t border : {1, 11}) {
        SCOPED_TRACE(border);
        left.border = border;
        Head *head = NULL;
        int32_t x, y;
        int clamped;
        mainLocatePointer(&display, 0x100, 150, 50, &head, &x, &y, &clamped);
        EXPECT_EQ(head, &left);
        EXPECT_EQ(x, 99);
    }
}

TEST_F(LocateTest, HeadAtLeavesOutTheFarEdges)
{
    EXPECT_EQ(mainHeadAt(&screen, 0, 0), &left);
    EXPECT_EQ(mainHeadAt(&screen, 99, 99), &left);
    EXPECT_EQ(mainHeadAt(&screen, 100, 50), nullptr);
    EXPECT_EQ(mainHeadAt(&screen, 299, 50), &right);
    EXPECT_EQ(mainHeadAt(&screen, 250, 100), nullptr);
    EXPECT_EQ(mainHeadAt(&screen, 150, 50), &otherRoot);
}

TEST_F(LocateTest, PollRepliesMoveThePointerOnlyToAKnownRoot)
{
    std::vector<uint8_t> known = reply(0x100, 1, 250, 40, 60, 30);
    mainQueryPointerReply(&link, known.data()); // no poll: ignored
    EXPECT_EQ(proxyState->pointerHead, nullptr);
    EXPECT_EQ(proxyState->pointerPollReplied, 0);

    xproxyAddPointerPoll(40);
    std::vector<uint8_t> unknown = reply(0xabc, 1, 50, 50, 50, 50);
    mainQueryPointerReply(&link, unknown.data());
    EXPECT_EQ(proxyState->pointerHead, nullptr);
    EXPECT_EQ(proxyState->pointerX, 0);
    EXPECT_EQ(hints, std::vector<std::string>{
                         "Ignoring query pointer reply (unknown root 0xabc) from :77"});

    // Same screen: the position in the queried window, clamped into the
    // Head's visible part.
    mainQueryPointerReply(&link, known.data());
    EXPECT_EQ(proxyState->pointerPollReplied, 1);
    EXPECT_EQ(proxyState->pointerHead, &right);
    EXPECT_EQ(proxyState->pointerX, 200);
    EXPECT_EQ(proxyState->pointerY, 30);
    std::vector<uint8_t> otherScreen = reply(0x100, 0, 30, 20, 99, 99);
    mainQueryPointerReply(&link, otherScreen.data());
    EXPECT_EQ(proxyState->pointerHead, &left);
    EXPECT_EQ(proxyState->pointerX, 30);
    EXPECT_EQ(proxyState->pointerY, 20);
    EXPECT_EQ(hints.size(), 1u);
}

// With a poll and no client the proxy's own connection follows the real
// pointer.
TEST(PollXvfb, XlibPollFollowsThePointer)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    loopInit();
    passInstallHandlers();
    RealDisplay *real = NULL;
    ASSERT_EQ(passOpenRealDisplay(xvfb.display().c_str(), &real), nullptr);
    Head *head = real->firstHead;
    ASSERT_NE(head, nullptr);
    ASSERT_EQ(clientList, nullptr);
    Head *savedHead = proxyState->pointerHead;
    proxyState->pointerHead = head;
    ClientResult moved = runXClient(xvfb.display(), {"xdotool", "mousemove", "30", "20"});
    ASSERT_EQ(moved.exitStatus, 0) << moved.errors;
    xproxyAddPointerPoll(40); // polls at once
    EXPECT_EQ(proxyState->pointerX, 30);
    EXPECT_EQ(proxyState->pointerY, 20);
    moved = runXClient(xvfb.display(), {"xdotool", "mousemove", "300", "200"});
    ASSERT_EQ(moved.exitStatus, 0) << moved.errors;
    loopRunFor(200);
    EXPECT_EQ(proxyState->pointerHead, head);
    EXPECT_EQ(proxyState->pointerX, 300);
    EXPECT_EQ(proxyState->pointerY, 200);
    int32_t x = 0, y = 0;
    EXPECT_EQ(mainQueryHeadPointer(head, &x, &y), head);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 200);
    xproxyRemovePointerPoll(40);
    proxyState->pointerHead = savedHead;
    passCloseRealDisplay(real, false);
    loopFreeAll();
}

// On a second screen that no Head shows the pointer has no Head.
TEST(PollXvfb, APointerOnAnotherScreenLeavesTheHead)
{
    XvfbOptions options;
    options.extraArgs = {"-screen", "1", "640x480x24"};
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    loopInit();
    passInstallHandlers();
    RealDisplay *real = NULL;
    ASSERT_EQ(passOpenRealDisplay(xvfb.display().c_str(), &real), nullptr);
    Head *head = real->firstHead;
    ASSERT_NE(head, nullptr);
    Head *savedHead = proxyState->pointerHead;
    proxyState->pointerHead = head;
    xproxyAddPointerPoll(40);
    EXPECT_EQ(proxyState->pointerHead, head);
    ClientResult moved =
        runXClient(xvfb.display(), {"xdotool", "mousemove", "--screen", "1", "10", "10"});
    ASSERT_EQ(moved.exitStatus, 0) << moved.errors;
    loopRunFor(200);
    EXPECT_EQ(proxyState->pointerHead, nullptr);
    xproxyRemovePointerPoll(40);
    proxyState->pointerHead = savedHead;
    passCloseRealDisplay(real, false);
    loopFreeAll();
}

} // namespace
