// Tests of the MetaScreens: placement in millimetres, the size rules of a
// change, the texts that name screens and Heads, pointer areas, and (against
// Xvfb) black and white and the pointer control of a real display.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/screens/xscreen.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/tapcount.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "support/xvfb.h"

namespace {

// Heads of the model tests count as online without any Xlib call being made
// on them: nothing in these paths reads the connection.
int onlineToken;
Display *const online = reinterpret_cast<Display *>(&onlineToken);

struct LogLine {
    LogChannel *channel;
    std::string file;
    std::string message;
};
std::vector<LogLine> logLines;

void keepLogLine(LogChannel *channel, const char *sourceFile, int, const char *message)
{
    logLines.push_back({channel, sourceFile, message});
}

// MetaScreens made with scrNew in a ProxyState of their own, Heads linked to
// them, and the step and problem channels captured.
class ScreenModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!logProblemChannel) {
            static char program[] = "ortrellormedis";
            char *argv[] = {program, NULL};
            logInit(1, argv, "8.1", "0");
        }
        savedScreens = proxyState->metaScreens;
        savedScreenCount = proxyState->metaScreenCount;
        savedClients = clientCount;
        savedRecordings = recordingCount;
        savedHook = logWriteHook;
        savedProblem = logProblemChannel->activeTemplate;
        savedStep = logStepChannel->activeTemplate;
        proxyState->metaScreens = NULL;
        proxyState->metaScreenCount = 0;
        clientCount = 0;
        logEnable(logProblemChannel);
        logEnable(logStepChannel);
        logWriteHook = keepLogLine;
        logLines.clear();
    }
    void TearDown() override
    {
        while (MetaScreen *screen = proxyState->metaScreens) {
            linkUnlink(proxyState->metaScreens, screen);
            free(screen->name);
            free(screen);
        }
        for (Head *head : heads)
            free(head);
        heads.clear();
        proxyState->metaScreens = savedScreens;
        proxyState->metaScreenCount = savedScreenCount;
        clientCount = savedClients;
        recordingCount = savedRecordings;
        logWriteHook = savedHook;
        logProblemChannel->activeTemplate = savedProblem;
        logStepChannel->activeTemplate = savedStep;
    }

    MetaScreen *addScreen(const char *name = NULL)
    {
        MetaScreen *screen = scrNew();
        EXPECT_NE(screen, nullptr);
        if (name)
            screen->name = strdup(name);
        return screen;
    }
    // A Head whose real screen has width x height pixels and widthMM x
    // heightMM millimetres, at area inside the screen.
    Head *addHead(MetaScreen *screen, Rect area, int32_t width, int32_t height, int32_t widthMM,
                  int32_t heightMM, bool isOnline = true)
    {
        Head *head = static_cast<Head *>(calloc(1, sizeof(Head)));
        heads.push_back(head);
        head->display = isOnline ? online : NULL;
        head->area = area;
        head->width = width;
        head->height = height;
        head->widthMM = widthMM;
        head->heightMM = heightMM;
        head->metaScreen = screen;
        snprintf(head->name, sizeof head->name, "host:0.%zu", heads.size() - 1);
        linkAppend(screen->heads, head);
        screen->headCount++;
        return head;
    }
    static MetaScreenChange placement(int32_t kind, int32_t reference, int32_t x = 0, int32_t y = 0)
    {
        MetaScreenChange change{};
        change.flags =
            scrChangePlacement | scrChangeReference | scrChangeOffsetX | scrChangeOffsetY;
        change.placement = kind;
        change.referenceIndex = reference;
        change.offsetX = x;
        change.offsetY = y;
        return change;
    }
    static int countLines(LogChannel *channel, const char *text)
    {
        int n = 0;
        for (const LogLine &line : logLines)
            n += line.channel == channel && line.message.find(text) != std::string::npos;
        return n;
    }

    std::vector<Head *> heads;
    MetaScreen *savedScreens = NULL;
    uint32_t savedScreenCount = 0, savedClients = 0, savedRecordings = 0;
    LogWriteHook *savedHook = NULL;
    const char *savedProblem = NULL, *savedStep = NULL;
};

TEST_F(ScreenModel, ScreensAreNumberedInCreationOrderAndFound)
{
    MetaScreen *screens[3] = {addScreen(), addScreen(), addScreen()};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(screens[i]->screenNumber, i);
        EXPECT_EQ(scrFindById(i), screens[i]);
        screens[i]->rootId = 0x100 + (uint32_t)i;
    }
    EXPECT_EQ(proxyState->metaScreenCount, 3u);
    EXPECT_EQ(scrFirst(), screens[0]);
    EXPECT_EQ(screens[0]->next, screens[1]);
    EXPECT_EQ(screens[0]->prev, screens[2]);
    EXPECT_EQ(scrFromRootId(0x102), screens[2]);
    EXPECT_EQ(scrFromRootId(0x103), nullptr);
    EXPECT_EQ(scrFindById(3), nullptr);
}

// Screen 0 sits at 15 x 6 mm (offsets of 50 and 20 pixels on its 1000 x 800
// pixel, 300 x 240 mm Head) and is 300 x 240 mm large; screen 1 is 100 x 50
// mm, its offsets converted with its own Head (300 pixels per 100 mm).
TEST_F(ScreenModel, RelativePlacementsFollowTheReference)
{
    MetaScreen *first = addScreen("first");
    MetaScreen *second = addScreen("second");
    addHead(first, {0, 0, 1000, 800}, 1000, 800, 300, 240);
    addHead(second, {0, 0, 300, 150}, 300, 150, 100, 50);
    MetaScreenChange sizes{};
    sizes.flags = scrChangeWidth | scrChangeHeight;
    ASSERT_EQ(scrApplyChange(second, &sizes), nullptr);
    MetaScreenChange origin = placement(0, -1, 50, 20);
    origin.flags |= scrChangeWidth | scrChangeHeight;
    ASSERT_EQ(scrApplyChange(first, &origin), nullptr);
    ASSERT_DOUBLE_EQ(first->positionX, 15);
    ASSERT_DOUBLE_EQ(first->positionY, 6);

    struct Case {
        const char *name;
        int32_t kind, offsetX, offsetY;
        double x, y;
    } cases[] = {
        {"absolute", 0, 30, 60, 10, 20},
        {"same", 1, 30, 0, 15 + 10, 6},
        {"left", 2, 0, 0, 15 - 100, 6},
        {"right", 3, 0, 0, 15 + 300, 6},
        {"right with offsets", 3, -30, 30, 15 + 300 - 10, 6 + 10},
        {"above", 4, 0, 0, 15, 6 - 50},
        {"below", 5, 0, 0, 15, 6 + 240},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        second->placementKind = 0; // every case is a change
        MetaScreenChange change = placement(c.kind, 0, c.offsetX, c.offsetY);
        ASSERT_EQ(scrApplyChange(second, &change), nullptr);
        EXPECT_DOUBLE_EQ(second->positionX, c.x);
        EXPECT_DOUBLE_EQ(second->positionY, c.y);
        EXPECT_DOUBLE_EQ(second->widthMM, 100);
        EXPECT_DOUBLE_EQ(second->heightMM, 50);
    }
}

TEST_F(ScreenModel, CyclesNameTheFirstScreenThatFails)
{
    struct Case {
        const char *name;
        int firstKind;
        const char *message;
    } cases[] = {
        {"the first two refer to each other", 3, "Cyclic relative positioning of alpha"},
        {"the first is absolute", 0, "Cyclic relative positioning of beta"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MetaScreen *alpha = addScreen("alpha");
        MetaScreen *beta = addScreen("beta");
        MetaScreen *gamma = addScreen("gamma");
        alpha->placementKind = c.firstKind;
        alpha->referenceScreen = 1;
        alpha->positionX = alpha->positionY = 99;
        beta->placementKind = 2;
        beta->referenceScreen = c.firstKind ? 0 : 2;
        gamma->placementKind = 3;
        gamma->referenceScreen = 1;
        const char *message = scrNotifyChange(alpha, scrChangePlacement);
        ASSERT_NE(message, nullptr);
        EXPECT_STREQ(message, c.message);
        // Screens solved before the failure keep their new position.
        EXPECT_DOUBLE_EQ(alpha->positionX, c.firstKind ? 99 : 0);
    }
}

// Each screen lies 10 mm right of the one before; screen 0 is absolute.
TEST_F(ScreenModel, AChainOf97ReferencesResolvesAndOf98Fails)
{
    for (int references : {97, 98}) {
        SCOPED_TRACE(references);
        TearDown();
        SetUp();
        MetaScreen *last = NULL;
        for (int i = 0; i <= references; i++) {
            last = addScreen();
            last->widthMM = 10;
            last->placementKind = i ? 3 : 0;
            last->referenceScreen = i - 1;
        }
        double x = -1, y = -1, width = 0, height = 0;
        int solved = scrSolvePlacement(last, 99, &x, &y, &width, &height);
        const char *message = scrNotifyChange(last, scrChangePlacement);
        if (references == 97) {
            EXPECT_EQ(solved, 1);
            EXPECT_DOUBLE_EQ(x, 970);
            EXPECT_EQ(message, nullptr);
            EXPECT_DOUBLE_EQ(last->positionX, 970);
        } else {
            EXPECT_EQ(solved, 0);
            EXPECT_STREQ(message, "Cyclic relative positioning of screen 98");
        }
    }
}

// The configuration also knows the diagonal directions; the placement does
// not, and start-up must end rather than put the screen anywhere.
TEST_F(ScreenModel, PlacementKindsBeyondBelowAreUnexpected)
{
    for (int32_t kind : {6, 7, 8, 9, -1}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        addScreen("base");
        MetaScreen *odd = addScreen("odd");
        MetaScreenChange change = placement(kind, 0);
        EXPECT_STREQ(scrApplyChange(odd, &change), "Cyclic relative positioning of odd");
        EXPECT_EQ(countLines(logProblemChannel, "UNE"), 1);
    }
}

// Two online Heads side by side, (0, 0, 100 x 80) on a 100 x 80 pixel, 50 x
// 40 mm screen and (100, 0, 50 x 40) on a 50 x 40 pixel, 40 x 20 mm screen
// (x at 80 mm), and an offline Head beyond both. The Heads span 150 x 80
// pixels and 120 x 40 mm.
TEST_F(ScreenModel, WidthAndHeightRules)
{
    struct Case {
        const char *name;
        uint32_t flags;
        int32_t width, height;
        const char *message;
        int32_t pixelWidth, pixelHeight;
        double mmWidth, mmHeight;
    } cases[] = {
        {"from the Heads", 6, 0, 0, NULL, 150, 80, 120, 40},
        {"twice the Heads", 6, -10, 0, NULL, 300, 80, 240, 40},
        {"three times the Heads", 6, -11, -11, NULL, 450, 240, 360, 120},
        {"explicit, converted with the first online Head", 6, 200, 100, NULL, 200, 100, 100, 50},
        {"narrower than a Head", 6, 149, 100,
         "Screen host:0.1 has more pixels in width than the specified meta screen width 149", 999,
         999, 7, 7},
        {"lower than a Head", 6, 150, 79,
         "Screen host:0.0 has more pixels in height than the specified meta screen height 79", 150,
         999, 75, 7},
        {"only the height", 4, 149, 0, NULL, 999, 80, 7, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MetaScreen *screen = addScreen("wide");
        addHead(screen, {0, 0, 100, 80}, 100, 80, 50, 40);
        addHead(screen, {100, 0, 50, 40}, 50, 40, 40, 20);
        addHead(screen, {400, 300, 0, 0}, 500, 500, 500, 500, false);
        screen->rectangle = {0, 0, 999, 999};
        screen->widthMM = screen->heightMM = 7;
        MetaScreenChange change{};
        change.flags = c.flags | scrChangeName;
        change.name = const_cast<char *>("renamed");
        change.width = c.width;
        change.height = c.height;
        const char *message = scrApplyChange(screen, &change);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(screen->rectangle.width, c.pixelWidth);
        EXPECT_EQ(screen->rectangle.height, c.pixelHeight);
        EXPECT_DOUBLE_EQ(screen->widthMM, c.mmWidth);
        EXPECT_DOUBLE_EQ(screen->heightMM, c.mmHeight);
        EXPECT_STREQ(screen->name, "renamed"); // an earlier step stays applied
    }
}

// Online Heads at (-20, -10) and (80, 5), an offline one at (-50, -30): all
// move by (20, 10), and the offline one counts neither for the shift nor for
// the size.
TEST_F(ScreenModel, NegativeHeadOffsetsShiftEveryHead)
{
    MetaScreen *screen = addScreen();
    Head *left = addHead(screen, {-20, -10, 100, 80}, 100, 80, 100, 80);
    Head *right = addHead(screen, {80, 5, 50, 40}, 50, 40, 50, 40);
    Head *offline = addHead(screen, {-50, -30, 10, 10}, 10, 10, 10, 10, false);
    MetaScreenChange change{};
    change.flags = scrChangeWidth | scrChangeHeight;
    ASSERT_EQ(scrApplyChange(screen, &change), nullptr);
    EXPECT_EQ(left->area.x, 0);
    EXPECT_EQ(left->area.y, 0);
    EXPECT_EQ(right->area.x, 100);
    EXPECT_EQ(right->area.y, 15);
    EXPECT_EQ(offline->area.x, -30);
    EXPECT_EQ(offline->area.y, -20);
    EXPECT_EQ(screen->rectangle.width, 150);
    EXPECT_EQ(screen->rectangle.height, 80);
    EXPECT_DOUBLE_EQ(screen->widthMM, 150);
    EXPECT_DOUBLE_EQ(screen->heightMM, 80);
}

// A lone Head placed at 100 pixels gives a screen of its own width; it is
// moved inside it. The root window takes the new size as the change is
// told, before the recorder exposes it.
TEST_F(ScreenModel, ResizedScreensHoldTheirHeads)
{
    MetaScreen *screen = addScreen();
    Head *head = addHead(screen, {100, 40, 50, 40}, 50, 40, 50, 40);
    ProxyWindow root{};
    screen->rootWindow = &root;
    MetaScreenChange change{};
    change.flags = scrChangeWidth | scrChangeHeight;
    ASSERT_EQ(scrApplyChange(screen, &change), nullptr);
    screen->rootWindow = nullptr;
    EXPECT_EQ(screen->rectangle.width, 50);
    EXPECT_EQ(head->area.x, 0);
    EXPECT_EQ(head->area.y, 0);
    EXPECT_EQ(head->area.width, 50);
    EXPECT_EQ(root.width, 50);
    EXPECT_EQ(root.height, 40);
}

// Width and height change only while no client is connected, or when RANDR
// is there to tell the clients.
TEST_F(ScreenModel, SizesChangeOnlyWhenClientsCanBeTold)
{
    ExtensionRecord *savedRandr = proxyState->extensions.randrRecord;
    ExtensionRecord randr{};
    struct Case {
        uint32_t clients;
        bool randrRegistered;
        int32_t width;
    } cases[] = {{0, false, 100}, {2, false, 5}, {2, true, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clients * 10 + c.randrRegistered);
        TearDown();
        SetUp();
        MetaScreen *screen = addScreen();
        addHead(screen, {0, 0, 100, 80}, 100, 80, 50, 40);
        screen->rectangle.width = 5;
        clientCount = c.clients;
        proxyState->extensions.randrRecord = c.randrRegistered ? &randr : NULL;
        MetaScreenChange change{};
        change.flags = scrChangeWidth;
        EXPECT_EQ(scrApplyChange(screen, &change), nullptr);
        EXPECT_EQ(screen->rectangle.width, c.width);
    }
    proxyState->extensions.randrRecord = savedRandr;
}

// A display screen that took a new size: its Head follows, and the
// MetaScreen takes its configured size rules again over it while it may
// be resized.
TEST_F(ScreenModel, ScreensFollowTheirHeadsNewSizes)
{
    ExtensionRecord *savedRandr = proxyState->extensions.randrRecord;
    MetaScreenSpec *savedDescribed = proxyConfig.metaScreens;
    ExtensionRecord randr{};
    proxyState->extensions.randrRecord = &randr;
    MetaScreen *screen = addScreen("first");
    Head *head = addHead(screen, {0, 0, 100, 80}, 100, 80, 50, 40);
    MetaScreenChange fromHeads{};
    fromHeads.flags = scrChangeWidth | scrChangeHeight;
    ASSERT_EQ(scrApplyChange(screen, &fromHeads), nullptr);
    MetaScreenSpec described{};
    described.metaScreen = screen;
    described.change.flags = 0x10FF;
    const int32_t none = INT32_MIN;
    struct Case {
        const char *name;
        int32_t width, height, widthMM, heightMM;
        int32_t configuredWidth; // none: no configuration for the screen
        uint32_t clients;
        Rect expected; // the MetaScreen's
        double expectedWidthMM;
        const char *message;
    } cases[] = {
        {"grown", 200, 150, 100, 75, none, 0, {0, 0, 200, 150}, 100, NULL},
        {"shrunk under clients", 64, 48, 32, 24, none, 3, {0, 0, 64, 48}, 32, NULL},
        {"configured from the Heads", 120, 90, 60, 45, 0, 0, {0, 0, 120, 90}, 60, NULL},
        {"configured twice the Heads", 130, 90, 65, 45, -10, 0, {0, 0, 260, 90}, 130, NULL},
        {"configured narrower",
         300,
         90,
         150,
         45,
         160,
         0,
         {0, 0, 260, 90},
         130,
         "Screen host:0.0 has more pixels in width than the specified meta screen width 160"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxyConfig.metaScreens = c.configuredWidth == none ? NULL : &described;
        described.change.width = c.configuredWidth;
        clientCount = c.clients;
        const char *message = scrFollowHeadSize(head, c.width, c.height, c.widthMM, c.heightMM);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(head->width, c.width);
        EXPECT_EQ(head->area.width, c.width);
        EXPECT_EQ(head->widthMM, c.widthMM);
        EXPECT_EQ(screen->rectangle.width, c.expected.width);
        EXPECT_EQ(screen->rectangle.height, c.expected.height);
        EXPECT_EQ(screen->widthMM, c.expectedWidthMM);
    }
    // Without RANDR a screen with clients keeps its size; its Head follows.
    proxyState->extensions.randrRecord = NULL;
    proxyConfig.metaScreens = NULL;
    clientCount = 1;
    EXPECT_EQ(scrFollowHeadSize(head, 100, 90, 50, 45), nullptr);
    EXPECT_EQ(head->width, 100);
    EXPECT_EQ(screen->rectangle.width, 260);
    proxyState->extensions.randrRecord = savedRandr;
    proxyConfig.metaScreens = savedDescribed;
}

// The change mask says what differed: nothing differing makes no change at
// all, bits 0x2000 and 0x4000 pass, physical sizes are taken as given.
TEST_F(ScreenModel, OnlyWhatDiffersIsAChange)
{
    struct Case {
        const char *name;
        MetaScreenChange change;
        const char *logged; // NULL: no change
    } cases[] = {
        {"the same placement", placement(3, 0, 4, 5), NULL},
        {"another kind", placement(2, 0, 4, 5), "second changed by no client (mask 0x8) ..."},
        {"other offsets", placement(3, 0, 0, 5), "second changed by no client (mask 0x20) ..."},
        {"the flags of the configuration, nothing new",
         {0x10FE, 0, NULL, 0, 0, 3, 0, 4, 5, 0, 0, 1},
         NULL},
        {"passed bits",
         {0x6000, 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "second changed by no client (mask 0x6000) ..."},
        {"physical sizes",
         {0xC00, 0, NULL, 0, 0, 0, 0, 0, 0, 250, 40, 0},
         "second changed by no client (mask 0x400) ..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        addScreen("first");
        MetaScreen *screen = addScreen("second");
        addHead(screen, {0, 0, 300, 150}, 300, 150, 40, 40);
        screen->rectangle = {0, 0, 300, 150};
        screen->widthMM = screen->heightMM = 40;
        screen->placementKind = 3;
        screen->offsetX = 4;
        screen->offsetY = 5;
        EXPECT_EQ(scrApplyChange(screen, &c.change), nullptr);
        EXPECT_EQ(countLines(logStepChannel, "changed by"), c.logged ? 1 : 0);
        if (c.logged) {
            EXPECT_EQ(countLines(logStepChannel, c.logged), 1);
        }
    }
}

TEST_F(ScreenModel, TheRecorderHearsOfChangesOnlyWhileRecording)
{
    addScreen();
    MetaScreen *screen = addScreen();
    for (bool counted : {false, true}) {
        SCOPED_TRACE(counted);
        TapCount recorder;
        uint32_t saved = recordingCount;
        recordingCount = counted ? saved : 0;
        MetaScreenChange change = placement(counted ? 2 : 3, 0);
        ASSERT_EQ(scrApplyChange(screen, &change), nullptr);
        recordingCount = saved;
        EXPECT_EQ(recorder.subCodes(),
                  counted ? std::vector<uint8_t>{metaScreenChange} : std::vector<uint8_t>{});
    }
}

TEST_F(ScreenModel, ScreenNames)
{
    struct Case {
        const char *name;
        const char *expected;
    } cases[] = {
        {":1", "screen :1"}, {"0abc", "screen 0abc"}, {"9", "screen 9"}, {"left", "left"},
        {"a:1", "a:1"},      {NULL, "screen 2"},      {"", "screen 2"},
    };
    addScreen();
    addScreen();
    MetaScreen *screen = addScreen();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        screen->name = c.name ? strdup(c.name) : NULL;
        EXPECT_STREQ(scrName(screen), c.expected);
        free(screen->name);
        screen->name = NULL;
    }
    EXPECT_STREQ(scrName(NULL), "no X screen");
    EXPECT_STREQ(scrHeadName(NULL), "no head");
}

TEST_F(ScreenModel, ScreenDescriptions)
{
    VisualRecord visual{};
    visual.depth = 24;
    struct Case {
        const char *name;
        double widthMM, heightMM;
        uint8_t backingStore, saveUnders;
        const char *expected;
    } cases[] = {
        {"plain", 254.9, 203.2, 0, 0, "1000x600x24 254x203mm 100x75dpi h2 vis7"},
        {"backing store and save-unders", 254, 203.2, 2, 1,
         "1000x600x24 254x203mm 100x75dpi h2 vis7 bs2 su1"},
        {"no physical size", 0, 0, 0, 1, "1000x600x24 0x0mm 0x0dpi h2 vis7 su1"},
    };
    MetaScreen *screen = addScreen();
    screen->rectangle = {0, 0, 1000, 600};
    screen->rootVisual = &visual;
    screen->headCount = 2;
    screen->visualCount = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        screen->widthMM = c.widthMM;
        screen->heightMM = c.heightMM;
        screen->backingStore = c.backingStore;
        screen->saveUnders = c.saveUnders;
        EXPECT_STREQ(scrDescribe(screen), c.expected);
    }
}

// The offsets in mm use the Head's own ratio: 10 of 600 pixels at 100 mm is
// 1 mm, 20 of 400 pixels at 50 mm 2 mm.
TEST_F(ScreenModel, HeadDescriptions)
{
    MetaScreen *screen = addScreen();
    struct Case {
        const char *name;
        Rect area;
        bool isOnline;
        int32_t border;
        const char *expected;
    } cases[] = {
        {"at the origin", {0, 0, 300, 200}, true, 0, "300x200 100x50+0+0mm vis3"},
        {"placed", {10, 20, 300, 200}, true, 0, "300x200+10+20 100x50+1+2mm vis3"},
        {"offline with a border",
         {10, 20, 300, 200},
         false,
         5,
         "300x200+10+20 100x50+1+2mm vis3 offline bw5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Head *head = addHead(screen, c.area, 600, 400, 100, 50, c.isOnline);
        head->visualCount = 3;
        head->border = c.border;
        EXPECT_STREQ(scrDescribeHead(head), c.expected);
    }
}

// 100 mm over 300 pixels: offsets are truncated toward zero, also below it.
TEST_F(ScreenModel, HeadMillimetresTruncateTowardZero)
{
    MetaScreen *screen = addScreen();
    Head *unsized = addHead(screen, {30, 30, 0, 0}, 0, 0, 100, 50, false);
    Head *head = addHead(screen, {0, 0, 300, 200}, 300, 200, 100, 50);
    struct Case {
        int32_t x, y, xmm, ymm;
    } cases[] = {{10, 7, 3, 1}, {-10, -7, -3, -1}, {-299, 199, -99, 49}, {0, -3, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        head->area.x = c.x;
        head->area.y = c.y;
        EXPECT_EQ(scrHeadXmm(head), c.xmm);
        EXPECT_EQ(scrHeadYmm(head), c.ymm);
        // The screen converts with its first online Head.
        EXPECT_EQ(scrPixelsToMmX(screen, c.x), c.xmm);
        EXPECT_EQ(scrPixelsToMmY(screen, c.y), c.ymm);
    }
    EXPECT_EQ(scrHeadXmm(unsized), 0);
    head->display = NULL;
    EXPECT_EQ(scrPixelsToMmX(screen, 300), 0);
    EXPECT_EQ(scrRotation(screen), 1);
    EXPECT_EQ(scrNotifyReserved(screen), 0);
}

TEST_F(ScreenModel, PointerAreasAreTenThousandthsOfAMillimetre)
{
    struct Case {
        double x, y, width, height;
        HeadPointerArea expected;
    } cases[] = {
        {1.23456789, -1.23456789, 0.00009, 300.5, {12345, -12345, 0, 3005000}},
        {-0.00009, 214748.4, 1e12, -1e12, {0, INT32_MAX, INT32_MAX, INT32_MIN}},
    };
    for (const Case &c : cases) {
        HeadPointerArea area{};
        ptrSetHeadArea(&area, c.x, c.y, c.width, c.height);
        EXPECT_EQ(area.x, c.expected.x);
        EXPECT_EQ(area.y, c.expected.y);
        EXPECT_EQ(area.width, c.expected.width);
        EXPECT_EQ(area.height, c.expected.height);
    }
    // A Head maps from its screen's position plus its own offset (30 of 300
    // pixels at 100 mm: 10 mm), with its physical size.
    MetaScreen *screen = addScreen();
    screen->positionX = 12.5;
    screen->positionY = -4.25;
    Head *head = addHead(screen, {30, 0, 300, 200}, 300, 200, 100, 50);
    mainInitHeadPointerMap(head);
    EXPECT_EQ(head->pointerArea.x, 225000);
    EXPECT_EQ(head->pointerArea.y, -42500);
    EXPECT_EQ(head->pointerArea.width, 1000000);
    EXPECT_EQ(head->pointerArea.height, 500000);
}

// A placement change moves the pointer areas of every screen's Heads.
TEST_F(ScreenModel, PlacementChangesRemapEveryHead)
{
    MetaScreen *first = addScreen();
    MetaScreen *second = addScreen();
    first->widthMM = 40;
    Head *head = addHead(second, {0, 0, 100, 100}, 100, 100, 10, 10);
    MetaScreenChange change = placement(3, 0);
    ASSERT_EQ(scrApplyChange(second, &change), nullptr);
    EXPECT_EQ(head->pointerArea.x, 400000);
}

// ---- Clients ----

int resumeRequest(uint8_t *, uint32_t)
{
    currentClient->requestCount++;
    scrResumeClient(currentClient);
    return 0;
}

TEST(ScreenClients, AResumedClientIsParsedAgainByItsTimer)
{
    ClientBed bed{1};
    ASSERT_TRUE(bed.ok()) << bed.error();
    ASSERT_EQ(bed.connect(), 0) << bed.error();
    ProxyClient *client = bed.client(0);
    proxyState->requestHandlers[200] = resumeRequest;
    ASSERT_TRUE(FakeDisplay::writeAll(bed.peer(0), {200, 0, 1, 0, 43, 0, 1, 0}));
    xmainClientReadable(client);
    // The request after the pausing one waits in the input.
    EXPECT_EQ(client->input.length, 4u);
    EXPECT_EQ(client->requestCount, 1u);
    std::vector<uint8_t> forwarded;
    for (int i = 0; i < 200 && forwarded.empty(); i++)
        forwarded = bed.displayReceived(0, 0);
    EXPECT_EQ(forwarded, (std::vector<uint8_t>{43, 0, 1, 0}));
    EXPECT_EQ(client->requestCount, 2u);
}

// ---- Against a real display ----

// A 24-bit screen 0 and an 8-bit PseudoColor screen 1.
class ScreenXvfb : public ScreenModel {
protected:
    static void SetUpTestSuite()
    {
        XvfbOptions options;
        options.width = 320;
        options.height = 200;
        options.extraArgs = {"-screen", "1", "320x200x8"};
        server = new Xvfb(options);
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ScreenModel::SetUp();
        ASSERT_TRUE(server->ok()) << server->error();
        display = XOpenDisplay(server->display().c_str());
        direct = XOpenDisplay(server->display().c_str());
        ASSERT_NE(display, nullptr);
        ASSERT_NE(direct, nullptr);
        ASSERT_EQ(ScreenCount(display), 2);
    }
    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
        if (direct)
            XCloseDisplay(direct);
        ScreenModel::TearDown();
    }
    // A Head on the real screen whose default visual is the model's visual.
    Head *realHead(MetaScreen *screen, int number, VisualRecord *visual)
    {
        Screen *xscreen = ScreenOfDisplay(display, number);
        Head *head = addHead(screen, {0, 0, xscreen->width, xscreen->height}, xscreen->width,
                             xscreen->height, xscreen->mwidth, xscreen->mheight);
        head->display = display;
        head->screen = number;
        head->realDefaultColormap = (uint32_t)DefaultColormapOfScreen(xscreen);
        visual->visualId = (uint32_t)XVisualIDFromVisual(DefaultVisualOfScreen(xscreen));
        visual->visualClass = (uint8_t)DefaultVisualOfScreen(xscreen)->c_class;
        visual->depth = (uint8_t)DefaultDepthOfScreen(xscreen);
        visual->isDefault = 1;
        head->visuals = visual;
        head->visualCount = 1;
        return head;
    }
    static Xvfb *server;
    Display *display = nullptr;
    Display *direct = nullptr; // what a client of the real display sees
};

Xvfb *ScreenXvfb::server = nullptr;

TEST_F(ScreenXvfb, BlackAndWhiteOfTheRealDefaultColormap)
{
    // The second Head, on the 8-bit screen, counts only for the limits.
    VisualRecord visuals[2]{};
    MetaScreen *screen = addScreen();
    realHead(screen, 0, &visuals[0]);
    realHead(screen, 1, &visuals[1]);
    screen->rootVisual = &visuals[0];
    screen->blackPixel = screen->whitePixel = 0x5A5A;
    scrAdjustColors(screen);
    EXPECT_EQ(screen->blackPixel, (uint32_t)XBlackPixel(direct, 0));
    EXPECT_EQ(screen->whitePixel, (uint32_t)XWhitePixel(direct, 0));
    Screen *screens[2] = {ScreenOfDisplay(direct, 0), ScreenOfDisplay(direct, 1)};
    EXPECT_EQ(screen->minInstalledMaps,
              (uint32_t)std::min(MinCmapsOfScreen(screens[0]), MinCmapsOfScreen(screens[1])));
    EXPECT_EQ(screen->maxInstalledMaps,
              (uint32_t)std::min(MaxCmapsOfScreen(screens[0]), MaxCmapsOfScreen(screens[1])));
    EXPECT_EQ(countLines(logStepChannel, "Adjusting colors of screen 0 ..."), 1);
}

// On the 8-bit screen the Head's own default colormap, whose first cells a
// client holds, gives other pixels than the real default one; an offline
// first Head cannot allocate and is passed over.
TEST_F(ScreenXvfb, BlackAndWhiteOfTheHeadsOwnColormap)
{
    Visual *xvisual = DefaultVisual(direct, 1);
    Colormap colormap = XCreateColormap(direct, RootWindow(direct, 1), xvisual, AllocNone);
    unsigned long planes[1], taken[5];
    ASSERT_NE(XAllocColorCells(direct, colormap, False, planes, 0, taken, 5), 0);
    XSync(direct, False);

    VisualRecord visual{};
    MetaScreen *screen = addScreen();
    addHead(screen, {0, 0, 10, 10}, 10, 10, 10, 10, false);
    Head *head = realHead(screen, 1, &visual);
    head->defaultColormap = (uint32_t)colormap;
    screen->rootVisual = &visual;
    scrAdjustColors(screen);

    XColor colors[2] = {};
    colors[0].pixel = screen->blackPixel;
    colors[1].pixel = screen->whitePixel;
    XQueryColors(direct, colormap, colors, 2);
    EXPECT_EQ(colors[0].red | colors[0].green | colors[0].blue, 0);
    EXPECT_EQ(colors[1].red & colors[1].green & colors[1].blue, 0xFFFF);
    for (unsigned long pixel : taken) {
        EXPECT_NE(screen->blackPixel, pixel);
        EXPECT_NE(screen->whitePixel, pixel);
    }
    EXPECT_NE(screen->blackPixel, (uint32_t)XBlackPixel(direct, 1));
    XFreeColormap(direct, colormap);
}

TEST_F(ScreenXvfb, PointerControlAsTheDisplaySetsIt)
{
    unsigned char map[63];
    int count = XGetPointerMapping(direct, map, 63);
    ASSERT_GT(count, 1);
    ASSERT_LE(count, 63);
    for (int i = 0; i < count; i++)
        map[i] = (unsigned char)(count - i); // reversed
    ASSERT_EQ(XSetPointerMapping(direct, map, count), MappingSuccess);
    XChangePointerControl(direct, True, True, 7, 3, 11);
    XSync(direct, False);

    PointerControl control;
    memset(&control, 0xEE, sizeof control);
    ptrQueryControl(display, &control);
    EXPECT_EQ(control.accelNumerator, 7);
    EXPECT_EQ(control.accelDenominator, 3);
    EXPECT_EQ(control.threshold, 11);
    EXPECT_EQ(control.mapLength, count);
    for (int i = 0; i < count; i++)
        EXPECT_EQ(control.map[i], count - i) << i;
}

} // namespace
