// Tests of the window attributes in the model: background and border
// pixmaps with their references, the values ChangeWindowAttributes leaves
// alone while CreateWindow stores them, cursors, colormaps, and the
// background the state copy re-creates.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/model/window.h"
#include "Proxy/model/windowfixture.h"

#include <cstdio>

#include "Proxy/screens/realdisplay.h"

namespace {

class WinAttributes : public WinModel {
protected:
    // A pixmap record of no client (nothing is written when it goes).
    ProxyPixmap *pixmap(uint32_t low, uint16_t depth, MetaScreen *on)
    {
        auto *p = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
        p->id = idOf(2, low);
        p->depth = depth;
        p->screen = on;
        EXPECT_EQ(resAdd(p->id, resKindPixmap, p), 1);
        return p;
    }
    static std::string line(const char *format, uint32_t value, uint32_t window)
    {
        char text[128];
        snprintf(text, sizeof text, format, value, window);
        return text;
    }
};

TEST_F(WinAttributes, BackgroundPixmapMustMatchScreenAndDepth)
{
    MetaScreen otherScreen{};
    ProxyWindow *window = create(&first, 1, root); // depth 24 from the root
    ProxyPixmap *good = pixmap(10, 24, &screen);
    ProxyPixmap *shallow = pixmap(11, 8, &screen);
    ProxyPixmap *elsewhere = pixmap(12, 24, &otherScreen);
    currentClient = &first;

    winSetBackgroundPixmap(window, good->id);
    EXPECT_EQ(window->backgroundKind, 3);
    EXPECT_EQ(window->backgroundPixmap, good);
    EXPECT_EQ(good->references, 1);

    const char *format = "Invalid background pixmap 0x%x for window 0x%x by first";
    for (uint32_t bad : {shallow->id, elsewhere->id, idOf(2, 99)}) {
        SCOPED_TRACE(bad);
        hints.clear();
        winSetBackgroundPixmap(window, bad);
        EXPECT_EQ(hints, std::vector<std::string>{line(format, bad, window->id)});
        EXPECT_EQ(window->backgroundKind, 3);
        EXPECT_EQ(window->backgroundPixmap, good);
    }
    EXPECT_EQ(shallow->references + elsewhere->references, 0);

    // The same pixmap again keeps exactly one reference.
    winSetBackgroundPixmap(window, good->id);
    EXPECT_EQ(good->references, 1);

    struct Case {
        const char *name;
        ProxyWindow *target;
        uint32_t value;
        uint8_t kind;
    } cases[] = {
        {"None", window, 0, 0},
        {"ParentRelative", window, 1, 1},
        {"ParentRelative of a root: the default root background", root, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winSetBackgroundPixmap(c.target, good->id);
        EXPECT_EQ(good->references, 1);
        winSetBackgroundPixmap(c.target, c.value);
        EXPECT_EQ(c.target->backgroundKind, c.kind);
        EXPECT_EQ(c.target->backgroundPixmap, nullptr);
        EXPECT_EQ(good->references, 0);
    }
    winSetBackgroundPixmap(window, good->id);
    winSetBackgroundPixel(window, 0x42);
    EXPECT_EQ(window->backgroundKind, 2);
    EXPECT_EQ(window->backgroundPixel, 0x42u);
    EXPECT_EQ(window->backgroundPixmap, nullptr);
    EXPECT_EQ(good->references, 0);
}

// CopyFromParent used to keep the old pixmap's reference: the pixmap then
// stayed on the display for good.
TEST_F(WinAttributes, BorderPixmapOfAnyDepthAndCopyFromParentReleasesTheOld)
{
    ProxyPixmap *parentBorder = pixmap(10, 24, &screen);
    ProxyPixmap *own = pixmap(11, 1, NULL); // any screen, any depth
    ProxyWindow *parent = create(&first, 1, root);
    winSetBorderPixmap(parent, parentBorder->id);
    parent->borderPixel = 0x55;
    ProxyWindow *window = create(&first, 2, parent); // inherits the border
    EXPECT_EQ(parentBorder->references, 2);
    currentClient = &first;

    winSetBorderPixmap(window, own->id);
    EXPECT_EQ(window->borderPixmap, own);
    EXPECT_EQ(own->references, 1);
    EXPECT_EQ(parentBorder->references, 1);

    winSetBorderPixmap(window, idOf(2, 99));
    EXPECT_EQ(hints,
              std::vector<std::string>{line("Invalid border pixmap 0x%x for window 0x%x by first",
                                            idOf(2, 99), window->id)});
    EXPECT_EQ(window->borderPixmap, own);

    window->borderPixel = 0x99;
    winSetBorderPixmap(window, 0);
    EXPECT_EQ(own->references, 0);
    EXPECT_EQ(window->borderPixmap, parentBorder);
    EXPECT_EQ(window->borderPixel, 0x55u);
    EXPECT_EQ(parentBorder->references, 2);

    // A root: the screen's black pixel and no pixmap, the old one released.
    winSetBorderPixmap(root, own->id);
    root->borderPixel = 3;
    winSetBorderPixmap(root, 0);
    EXPECT_EQ(root->borderPixmap, nullptr);
    EXPECT_EQ(root->borderPixel, screen.blackPixel);
    EXPECT_EQ(own->references, 0);

    winSetBorderPixel(window, 0x77);
    EXPECT_EQ(window->borderPixel, 0x77u);
    EXPECT_EQ(window->borderPixmap, nullptr);
    EXPECT_EQ(parentBorder->references, 1);
}

TEST_F(WinAttributes, OutOfRangeValuesStoredOnlyAtCreation)
{
    // bit-gravity, win-gravity, backing-store.
    const uint32_t valueMask = 0x10 | 0x20 | 0x40;
    struct Case {
        const char *name;
        int creating;
        uint32_t values[3];
        uint8_t bitGravity, winGravity, backingStore;
    } cases[] = {
        {"ChangeWindowAttributes in range", 0, {10, 10, 2}, 10, 10, 2},
        {"ChangeWindowAttributes out of range", 0, {11, 11, 3}, 0, 1, 0},
        {"CreateWindow out of range", 1, {11, 11, 3}, 11, 11, 3},
    };
    uint32_t low = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyWindow *window = create(&first, low++, root);
        winApplyAttributes(window, valueMask, c.values, c.creating);
        EXPECT_EQ(window->bitGravity, c.bitGravity);
        EXPECT_EQ(window->winGravity, c.winGravity);
        EXPECT_EQ(window->backingStore, c.backingStore);
    }
}

TEST_F(WinAttributes, ValueListAppliesInMaskOrder)
{
    root->colormap = 0x20;
    ProxyPixmap *back = pixmap(10, 24, &screen);
    ProxyCursor *cursor = resNewCursor(idOf(2, 11), 0);
    ASSERT_NE(cursor, nullptr);
    // Every bit but colormap, at creation: the parent's colormap comes in.
    const uint32_t values[] = {back->id, 0x1234,    0,    0x66, 4, 9,
                               1,        0xF0,      0x0F, 1,    1, 0x8001 /* KeyPress, Exposure */,
                               0x4,      cursor->id};
    ProxyWindow *window = create(&first, 1, root);
    currentClient = &first;
    winApplyAttributes(window, 0x7FFF & ~0x2000u, values, 1);
    // The pixel after the pixmap wins, as on the display.
    EXPECT_EQ(window->backgroundKind, 2);
    EXPECT_EQ(window->backgroundPixel, 0x1234u);
    EXPECT_EQ(back->references, 0);
    EXPECT_EQ(window->borderPixel, 0x66u);
    EXPECT_EQ(window->bitGravity, 4);
    EXPECT_EQ(window->winGravity, 9);
    EXPECT_EQ(window->backingStore, 1);
    EXPECT_EQ(window->backingPlanes, 0xF0u);
    EXPECT_EQ(window->backingPixel, 0x0Fu);
    EXPECT_EQ(window->overrideRedirect, 1);
    EXPECT_EQ(window->saveUnder, 1);
    ASSERT_NE(window->selections, nullptr);
    EXPECT_EQ(window->selections->mask, 0x8001u);
    ASSERT_NE(window->inputMasks->inputs, nullptr);
    EXPECT_EQ(window->inputMasks->inputs->mask, 0x8001u);
    EXPECT_EQ(window->colormap, 0x20u);
    EXPECT_EQ(window->cursor, cursor);
    EXPECT_EQ(cursor->references, 1);

    // Colormaps: a value is stored, CopyFromParent takes the parent's, an
    // InputOnly window keeps 0 whatever it is given.
    const uint32_t colormap = 0x30;
    winApplyAttributes(window, 0x2000, &colormap, 0);
    EXPECT_EQ(window->colormap, 0x30u);
    const uint32_t copy = 0;
    winApplyAttributes(window, 0x2000, &copy, 0);
    EXPECT_EQ(window->colormap, 0x20u);
    // A value given at creation is stored as it is.
    ProxyWindow *another = create(&first, 3, root);
    winApplyAttributes(another, 0x2000, &colormap, 1);
    EXPECT_EQ(another->colormap, 0x30u);
    currentClient = &first;
    ProxyWindow *inputOnly = winCreate(idOf(1, 2), root, 0, 0, 5, 5, 0, 2, 0);
    ASSERT_EQ(resAdd(inputOnly->id, resKindWindow, inputOnly), 1);
    winApplyAttributes(inputOnly, 0, NULL, 1);
    winApplyAttributes(inputOnly, 0x2000, &colormap, 1);
    EXPECT_EQ(inputOnly->colormap, 0u);
}

TEST_F(WinAttributes, CursorIsReferencedWhileTheWindowHoldsIt)
{
    ProxyCursor *a = resNewCursor(idOf(2, 10), 0);
    ProxyCursor *b = resNewCursor(idOf(2, 11), 0);
    ASSERT_TRUE(a && b);
    ProxyWindow *window = create(&first, 1, root);
    currentClient = &first;
    winSetCursor(window, a->id);
    winSetCursor(window, a->id); // unchanged: no second reference
    EXPECT_EQ(a->references, 1);
    winSetCursor(window, idOf(2, 99));
    EXPECT_EQ(hints, std::vector<std::string>{line("Unknown cursor 0x%x for window 0x%x by first",
                                                   idOf(2, 99), window->id)});
    EXPECT_EQ(window->cursor, a);
    winSetCursor(window, b->id);
    EXPECT_EQ(a->references, 0);
    EXPECT_EQ(b->references, 1);
    winSetCursor(window, 0);
    EXPECT_EQ(window->cursor, nullptr);
    EXPECT_EQ(b->references, 0);
    // A pixmap's id is no cursor.
    ProxyPixmap *p = pixmap(12, 24, &screen);
    hints.clear();
    winSetCursor(window, p->id);
    EXPECT_EQ(hints.size(), 1u);
}

TEST_F(WinAttributes, BackgroundForTheStateCopyFollowsParentRelative)
{
    Head head{};
    head.backgroundPixmap = 0x777;
    ProxyPixmap *tile = pixmap(10, 24, &screen);
    // root > a (at 5, 6, border 2) > b (at 10, 20, border 1), both
    // ParentRelative.
    currentClient = &first;
    ProxyWindow *a = winCreate(idOf(1, 1), root, 5, 6, 50, 50, 2, 1, 0);
    ProxyWindow *b = winCreate(idOf(1, 2), a, 10, 20, 5, 5, 1, 1, 0);
    ASSERT_EQ(resAdd(a->id, resKindWindow, a), 1);
    ASSERT_EQ(resAdd(b->id, resKindWindow, b), 1);
    winSetBackgroundPixmap(a, 1);
    winSetBackgroundPixmap(b, 1);
    uint32_t pixmapId = 1, pixel = 1;
    int32_t dx = -1, dy = -1;

    // Up to the root: the default root background, the head's own.
    root->backgroundKind = 3;
    EXPECT_EQ(winBackground(b, &head, &pixmapId, &dx, &dy, &pixel), 1);
    EXPECT_EQ(pixmapId, 0x777u);
    EXPECT_EQ(dx, 15);
    EXPECT_EQ(dy, 26);
    EXPECT_EQ(winBackground(b, NULL, &pixmapId, &dx, &dy, &pixel), 1);
    EXPECT_EQ(pixmapId, 0u);

    winSetBackgroundPixmap(a, tile->id);
    EXPECT_EQ(winBackground(b, &head, &pixmapId, &dx, &dy, &pixel), 1);
    EXPECT_EQ(pixmapId, tile->id);
    EXPECT_EQ(dx, 10);
    EXPECT_EQ(dy, 20);

    winSetBackgroundPixel(a, 0xABC);
    pixmapId = 1;
    EXPECT_EQ(winBackground(b, &head, &pixmapId, &dx, &dy, &pixel), 0);
    EXPECT_EQ(pixel, 0xABCu);
    EXPECT_EQ(pixmapId, 0u);

    winSetBackgroundPixmap(a, 0);
    EXPECT_EQ(winBackground(a, &head, &pixmapId, &dx, &dy, &pixel), 1);
    EXPECT_EQ(pixmapId, 0u);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
}

} // namespace
