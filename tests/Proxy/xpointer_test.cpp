// Proxy/xpointer_test.cpp - the pointer's Head, position and cursor: kept
// always, told to the recorder only while a Recording exists. No Recording
// can exist yet, so a tap that is reached logs "UNE": the tests count them.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/xpointer.h"

#include "Proxy/clientconnection.h"
#include "Proxy/displayadjust.h"
#include "Proxy/realdisplay.h"
#include "Proxy/resource.h"
#include "Proxy/xcore.h"
#include "Xext/trell.h"
#include "runtime/logging.h"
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
        for (Head *head : {&left, &right})
            head->inner = Rect{5, 5, 90, 70};
    }
    void TearDown() override
    {
        recordingCount = 0;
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
    Head left{}, right{};
    CursorImage images[1]{};
    ProxyCursor cursor{};
};

// With no Recording the position is kept and nobody hears of it; with one,
// a new Head, a new position and the cursor at it reach the recorder, each
// a tap (one "UNE" line each here).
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
        recordingCount = c.recordings;
        mainSetPointer(xrcCorePointer, c.sameHead ? &left : &right, c.x, c.y, c.quiet);
        EXPECT_EQ(proxyState->pointerHead, c.sameHead ? &left : &right);
        EXPECT_EQ(proxyState->pointerX, c.x);
        EXPECT_EQ(proxyState->pointerY, c.y);
        EXPECT_EQ(problems, std::vector<std::string>(c.taps, "UNE"));
        // The cursor is looked for exactly when the position was told.
        bool looked = c.taps >= 2;
        EXPECT_EQ(proxyState->pointerCursor, looked ? &cursor : nullptr);
    }
}

TEST_F(PointerTest, TheCursorIsDescribedOnlyWhenItChanges)
{
    recordingCount = 1;
    mainUpdatePointerWindow(xrcCorePointer); // the built-in one was the last
    EXPECT_TRUE(problems.empty());
    grabWithCursor();
    mainUpdatePointerWindow(xrcCorePointer);
    mainUpdatePointerWindow(xrcCorePointer);
    EXPECT_EQ(proxyState->pointerCursor, &cursor);
    proxyState->pointerGrab = PointerGrabState{};
    mainUpdatePointerWindow(xrcCorePointer); // back to the built-in one
    EXPECT_EQ(proxyState->pointerCursor, nullptr);
    EXPECT_EQ(problems, std::vector<std::string>(2, "UNE"));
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
    recordingCount = 1;
    mainMovePointer(&right, 30, 30, 0x100);
    EXPECT_EQ(problems, std::vector<std::string>(2, "UNE"));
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

} // namespace
