// Tests of ConfigureWindow and CirculateWindow in the model: positions with
// borders, the gravity of children under resizes and moves, the five stack
// modes with and without a sibling, redirected requests, border-only
// changes, and the errors that leave the model as it was.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/model/window.h"
#include "Proxy/model/windowfixture.h"

#include <map>

#include "xhelpers/region.h"

namespace {

constexpr uint32_t cfgX = 0x1, cfgY = 0x2, cfgWidth = 0x4, cfgHeight = 0x8, cfgBorder = 0x10,
                   cfgSibling = 0x20, cfgStackMode = 0x40;
constexpr uint32_t substructureRedirect = 0x100000;

class WinConfig : public WinModel {
protected:
    // An InputOutput window of the first client at outer x, y.
    ProxyWindow *make(uint32_t low, ProxyWindow *parent, int16_t x, int16_t y, uint16_t width,
                      uint16_t height, uint16_t border = 0) {
        currentClient = &first;
        ProxyWindow *window =
            winCreate(idOf(1, low), parent, x, y, width, height, border, 1, 0);
        currentClient = NULL;
        EXPECT_NE(window, nullptr);
        EXPECT_EQ(resAdd(window->id, resKindWindow, window), 1);
        return window;
    }
    // ConfigureWindow by the client.
    static int configure(ProxyClient *client, ProxyWindow *window, uint32_t valueMask,
                         std::vector<uint32_t> values) {
        currentClient = client;
        int result = winConfigure(window, valueMask, values.data());
        currentClient = NULL;
        return result;
    }
    // The outer position relative to the parent.
    static std::pair<int32_t, int32_t> outer(const ProxyWindow *w) {
        return {w->relX - w->borderWidth, w->relY - w->borderWidth};
    }
    static std::pair<int32_t, int32_t> absolute(const ProxyWindow *w) {
        return {w->absX, w->absY};
    }
};

TEST_F(WinConfig, PositionCountsTheBorderAndReachesTheDescendants) {
    ProxyWindow *parent = make(1, root, 100, 0, 300, 300);
    ProxyWindow *window = make(2, parent, 0, 0, 20, 20);
    ProxyWindow *child = make(3, window, 1, 1, 5, 5);
    EXPECT_EQ(configure(&first, window, cfgX | cfgBorder, {10, 2}), 0);
    EXPECT_EQ(window->relX, 12);
    EXPECT_EQ(window->absX, 112);
    EXPECT_EQ(window->borderWidth, 2);
    EXPECT_EQ(absolute(child), std::make_pair(113, 3));
    EXPECT_EQ(outer(child), std::make_pair(1, 1));

    // Negative 16-bit positions.
    EXPECT_EQ(configure(&first, window, cfgX | cfgY, {0xFFF6, 0xFFFF}), 0);
    EXPECT_EQ(outer(window), std::make_pair(-10, -1));
    EXPECT_EQ(absolute(window), std::make_pair(92, 1));
}

TEST_F(WinConfig, ChildrenFollowTheirGravityWhenTheParentResizes) {
    struct Case {
        uint8_t gravity;
        std::pair<int32_t, int32_t> wider; // 100x100 to 200x50
        std::pair<int32_t, int32_t> odd;   // then to 195x45: halves toward zero
    } cases[] = {
        {1, {10, 10}, {10, 10}},   {2, {60, 10}, {58, 10}},   {3, {110, 10}, {105, 10}},
        {4, {10, -15}, {10, -17}}, {5, {60, -15}, {58, -17}}, {6, {110, -15}, {105, -17}},
        {7, {10, -40}, {10, -45}}, {8, {60, -40}, {58, -45}}, {9, {110, -40}, {105, -45}},
        {10, {10, 10}, {10, 10}},  {11, {10, 10}, {10, 10}},
    };
    ProxyWindow *parent = make(1, root, 50, 50, 100, 100);
    std::map<uint8_t, ProxyWindow *> children;
    uint32_t low = 10;
    for (const Case &c : cases) {
        ProxyWindow *child = make(low++, parent, 10, 10, 5, 5, 1);
        child->winGravity = c.gravity;
        children[c.gravity] = child;
    }
    ProxyWindow *grandchild = make(low++, children[9], 2, 3, 1, 1);

    EXPECT_EQ(configure(&first, parent, cfgWidth | cfgHeight, {200, 50}), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.gravity));
        ProxyWindow *child = children[c.gravity];
        EXPECT_EQ(outer(child), c.wider);
        EXPECT_EQ(absolute(child), std::make_pair(parent->absX + c.wider.first + 1,
                                                  parent->absY + c.wider.second + 1));
    }
    EXPECT_EQ(absolute(grandchild), std::make_pair(50 + 110 + 1 + 2, 50 - 40 + 1 + 3));

    EXPECT_EQ(configure(&first, parent, cfgWidth | cfgHeight, {195, 45}), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.gravity));
        EXPECT_EQ(outer(children[c.gravity]), c.odd);
    }
}

TEST_F(WinConfig, StaticKeepsItsScreenPlaceOnlyUnderAResize) {
    ProxyWindow *parent = make(1, root, 50, 50, 100, 100);
    ProxyWindow *still = make(2, parent, 10, 10, 5, 5);
    ProxyWindow *plain = make(3, parent, 10, 10, 5, 5);
    still->winGravity = 10;
    const auto stillBefore = absolute(still);

    // Moved by (5, 5) and resized in one request.
    EXPECT_EQ(configure(&first, parent, cfgX | cfgY | cfgWidth, {55, 55, 120}), 0);
    EXPECT_EQ(absolute(still), stillBefore);
    EXPECT_EQ(outer(still), std::make_pair(5, 5));
    EXPECT_EQ(absolute(plain), std::make_pair(stillBefore.first + 5, stillBefore.second + 5));

    // A move alone applies no gravity: both keep their relative places.
    EXPECT_EQ(configure(&first, parent, cfgX, {65}), 0);
    EXPECT_EQ(outer(still), std::make_pair(5, 5));
    EXPECT_EQ(absolute(still), std::make_pair(stillBefore.first + 10, stillBefore.second));
}

TEST_F(WinConfig, UnmapGravityUnmapsByResizeOnly) {
    ProxyWindow *parent = make(1, root, 50, 50, 100, 100);
    ProxyWindow *child = make(2, parent, 10, 10, 5, 5);
    ProxyWindow *keeper = make(3, parent, 10, 10, 5, 5);
    child->winGravity = 0;
    for (ProxyWindow *w : {parent, child, keeper})
        mapViewable(w);

    EXPECT_EQ(configure(&first, parent, cfgX | cfgY, {60, 70}), 0);
    EXPECT_TRUE(child->mapped && child->viewable);
    // A resize to the same size is a move.
    EXPECT_EQ(configure(&first, parent, cfgX | cfgWidth | cfgHeight, {61, 100, 100}), 0);
    EXPECT_TRUE(child->mapped && child->viewable);
    EXPECT_EQ(outer(parent).first, 61);

    EXPECT_EQ(configure(&first, parent, cfgWidth, {120}), 0);
    EXPECT_FALSE(child->mapped || child->viewable || child->drawable);
    EXPECT_TRUE(keeper->mapped && keeper->viewable);
    EXPECT_TRUE(hints.empty()) << hints.front();

    // Under a parent that is mapped but not drawable the child stays mapped.
    ProxyWindow *hidden = make(4, parent, 0, 0, 50, 50);
    ProxyWindow *grandchild = make(5, hidden, 0, 0, 5, 5);
    grandchild->winGravity = 0;
    hidden->mapped = grandchild->mapped = 1;
    parent->mapped = 0;
    winMarkUnviewable(parent);
    EXPECT_EQ(configure(&first, hidden, cfgWidth, {60}), 0);
    EXPECT_TRUE(grandchild->mapped);
}

// Letters name the children of one parent: W is configured, a and c
// overlap it, b lies far from it. An order lists them top to bottom.
class WinStacking : public WinConfig {
protected:
    void SetUp() override {
        WinConfig::SetUp();
        parent = make(1, root, 0, 0, 100, 100);
        byName['W'] = make(2, parent, 0, 0, 10, 10);
        byName['a'] = make(3, parent, 5, 5, 10, 10);
        byName['b'] = make(4, parent, 50, 50, 10, 10);
        byName['c'] = make(5, parent, 2, 2, 10, 10);
        for (auto &[name, w] : byName)
            mapViewable(w);
    }
    void arrange(const std::string &order) {
        ProxyWindow *below = NULL;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            winRestack(byName[*it], below);
            below = byName[*it];
        }
        ASSERT_EQ(this->order(), order);
    }
    std::string order() {
        std::string names;
        for (ProxyWindow *w : stackOf(parent))
            for (auto &[name, candidate] : byName)
                if (candidate == w)
                    names += name;
        return names;
    }
    ProxyWindow *parent = NULL;
    std::map<char, ProxyWindow *> byName;
};

TEST_F(WinStacking, StackModesWithAndWithoutSibling) {
    enum Mode { above, below, topIf, bottomIf, opposite };
    struct Case {
        const char *name;
        const char *before;
        Mode mode;
        char sibling;          // 0: none
        const char *unmapped;  // siblings that do not count
        const char *after;
    } cases[] = {
        {"Above, already the top", "Wabc", above, 0, "", "Wabc"},
        {"Above to the top", "abWc", above, 0, "", "Wabc"},
        {"Above a sibling", "abcW", above, 'b', "", "aWbc"},
        {"Above the sibling directly below", "aWbc", above, 'b', "", "aWbc"},
        {"Below to the bottom", "Wabc", below, 0, "", "abcW"},
        {"Below a sibling", "Wabc", below, 'b', "", "abWc"},
        {"Below the sibling directly above", "aWbc", below, 'a', "", "aWbc"},
        {"TopIf, overlapped from above", "baWc", topIf, 0, "", "Wbac"},
        {"TopIf, only a far window above", "bWac", topIf, 0, "", "bWac"},
        {"TopIf, the overlapping window unmapped", "baWc", topIf, 0, "a", "baWc"},
        {"BottomIf, overlapping below", "Wbac", bottomIf, 0, "", "bacW"},
        {"BottomIf, nothing overlapping below", "acWb", bottomIf, 0, "", "acWb"},
        {"Opposite, overlapped from above", "aWbc", opposite, 0, "", "Wabc"},
        {"Opposite, overlapping below", "bWac", opposite, 0, "", "bacW"},
        {"Opposite, nothing overlaps", "aWbc", opposite, 0, "ac", "aWbc"},
        {"TopIf, sibling above and overlapping", "caWb", topIf, 'a', "", "Wcab"},
        {"TopIf, sibling below", "cWab", topIf, 'a', "", "cWab"},
        {"TopIf, sibling above but far", "bWac", topIf, 'b', "", "bWac"},
        {"TopIf, sibling above unmapped", "caWb", topIf, 'a', "a", "caWb"},
        {"BottomIf, sibling below and overlapping", "Wabc", bottomIf, 'c', "", "abcW"},
        {"BottomIf, sibling above", "cWab", bottomIf, 'c', "", "cWab"},
        {"Opposite, sibling above", "aWbc", opposite, 'a', "", "Wabc"},
        {"Opposite, sibling below", "Wbac", opposite, 'a', "", "bacW"},
        {"Opposite, far sibling", "Wbac", opposite, 'b', "", "Wbac"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        arrange(c.before);
        for (auto &[name, w] : byName)
            w->mapped = name == 'W' || !strchr(c.unmapped, name);
        std::vector<uint32_t> values;
        uint32_t valueMask = cfgStackMode;
        if (c.sibling) {
            valueMask |= cfgSibling;
            values.push_back(byName[c.sibling]->id);
        }
        values.push_back(c.mode);
        EXPECT_EQ(configure(&first, byName['W'], valueMask, values), 0);
        EXPECT_EQ(order(), c.after);
    }
}

TEST_F(WinStacking, OverlapIsJudgedOnTheNewBoxAndNeverForShapes) {
    // Moved onto the far window b, W is overlapped from above.
    arrange("bWac");
    EXPECT_EQ(configure(&first, byName['W'], cfgX | cfgY | cfgStackMode, {45, 45, 2}), 0);
    EXPECT_EQ(order(), "Wbac");
    EXPECT_EQ(outer(byName['W']), std::make_pair(45, 45));
    // Grown by its border to reach a far window.
    arrange("aWcb");
    configure(&first, byName['W'], cfgX | cfgY, {0, 0});
    byName['b']->relX = byName['b']->relY = 14;
    winShapeChanged(parent);
    byName['a']->mapped = byName['c']->mapped = 0;
    EXPECT_EQ(configure(&first, byName['W'], cfgStackMode, {3}), 0);
    EXPECT_EQ(order(), "aWcb");
    EXPECT_EQ(configure(&first, byName['W'], cfgBorder | cfgStackMode, {3, 3}), 0);
    EXPECT_EQ(order(), "acbW");

    // A window with a bounding shape overlaps nothing, nor does one with it.
    for (auto &[name, w] : byName)
        w->mapped = 1;
    for (char shaped : {'W', 'a'}) {
        SCOPED_TRACE(shaped);
        arrange("aWbc");
        byName['c']->mapped = 0;
        RegionBox box = {0, 0, 10, 10};
        byName[shaped]->boundingShape = rgnCreate(&box, 0);
        EXPECT_EQ(configure(&first, byName['W'], cfgStackMode, {2}), 0);
        EXPECT_EQ(order(), "aWbc");
        rgnDestroy(byName[shaped]->boundingShape);
        byName[shaped]->boundingShape = NULL;
    }
}

TEST_F(WinStacking, AnOnlyChildKeepsItsPlace) {
    ProxyWindow *lone = make(20, byName['b'], 0, 0, 3, 3);
    for (uint32_t mode = 0; mode <= 4; mode++) {
        EXPECT_EQ(configure(&first, lone, cfgStackMode, {mode}), 0);
        EXPECT_EQ(byName['b']->topChild, lone);
        EXPECT_EQ(byName['b']->bottomChild, lone);
    }
}

TEST_F(WinStacking, RefusedRequestsLeaveTheModelAsItWas) {
    ProxyWindow *stranger = make(20, byName['b'], 0, 0, 3, 3);
    currentClient = &first;
    ProxyWindow *inputOnly = winCreate(idOf(1, 21), parent, 0, 0, 3, 3, 0, 2, 0);
    currentClient = NULL;
    ASSERT_EQ(resAdd(inputOnly->id, resKindWindow, inputOnly), 1);
    ProxyWindow *w = byName['W'];
    struct Case {
        const char *name;
        ProxyWindow *window;
        uint32_t valueMask;
        std::vector<uint32_t> values;
        int error;
    } cases[] = {
        {"sibling without stack mode", w, cfgX | cfgSibling, {7, byName['a']->id}, 8},
        {"unknown sibling", w, cfgX | cfgSibling | cfgStackMode, {7, idOf(1, 99), 0}, 3},
        {"itself as sibling", w, cfgX | cfgSibling | cfgStackMode, {7, w->id, 0}, 8},
        {"sibling of another parent", w, cfgX | cfgSibling | cfgStackMode,
         {7, stranger->id, 0}, 8},
        {"stack mode 5", w, cfgX | cfgStackMode, {7, 5}, 2},
        {"width 0", w, cfgX | cfgWidth, {7, 0}, 2},
        {"height 0 given as 0x10000", w, cfgHeight, {0x10000}, 2},
        {"border of an InputOnly window", inputOnly, cfgX | cfgBorder, {7, 1}, 8},
        {"unknown bit", w, cfgX | 0x80, {7, 0}, 2},
    };
    arrange("Wabc");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto before = outer(c.window);
        EXPECT_EQ(configure(&first, c.window, c.valueMask, c.values), c.error);
        EXPECT_EQ(outer(c.window), before);
        EXPECT_EQ(c.window->borderWidth, 0);
        EXPECT_EQ(order().substr(0, 1), "W");
    }
    // A root never changes.
    EXPECT_EQ(configure(&first, root, cfgX | cfgWidth | cfgStackMode, {5, 5, 1}), 0);
    EXPECT_EQ(root->absX, 0);
    EXPECT_EQ(root->width, 1000);
}

TEST_F(WinStacking, RedirectedRequestsWaitForTheRedirectingClient) {
    selectOn(parent, &second, substructureRedirect);
    ProxyWindow *w = byName['W'];
    arrange("Wabc");
    EXPECT_EQ(configure(&first, w, cfgX | cfgWidth | cfgStackMode, {30, 40, 1}), 0);
    EXPECT_EQ(outer(w), std::make_pair(0, 0));
    EXPECT_EQ(w->width, 10);
    EXPECT_EQ(order(), "Wabc");
    currentClient = &first;
    winCirculate(parent, 1);
    EXPECT_EQ(order(), "Wabc");

    // The redirecting client's own request takes effect.
    EXPECT_EQ(configure(&second, w, cfgX | cfgWidth | cfgStackMode, {30, 40, 1}), 0);
    EXPECT_EQ(outer(w), std::make_pair(30, 0));
    EXPECT_EQ(w->width, 40);
    EXPECT_EQ(order(), "abcW");
    // So does anyone's on an override-redirect window.
    byName['a']->overrideRedirect = 1;
    EXPECT_EQ(configure(&first, byName['a'], cfgY, {9}), 0);
    EXPECT_EQ(outer(byName['a']), std::make_pair(5, 9));
}

TEST_F(WinConfig, BorderOnlyChangesKeepTheOuterCornerOrTheInside) {
    ProxyWindow *parent = make(1, root, 0, 0, 100, 100);
    ProxyWindow *w = make(2, parent, 10, 10, 20, 20);
    ProxyWindow *other = make(3, parent, 50, 50, 5, 5); // on top of W
    ProxyWindow *child = make(4, w, 1, 1, 2, 2);

    // Border alone: the outer corner stays, the inside moves by 5.
    EXPECT_EQ(configure(&first, w, cfgBorder, {5}), 0);
    EXPECT_EQ(outer(w), std::make_pair(10, 10));
    EXPECT_EQ(absolute(w), std::make_pair(15, 15));
    EXPECT_EQ(absolute(child), std::make_pair(16, 16));

    // Border and position that keep the inside: only the border changes,
    // and the stack mode still applies.
    EXPECT_EQ(configure(&first, w, cfgX | cfgY | cfgBorder | cfgStackMode, {13, 13, 2, 0}), 0);
    EXPECT_EQ(w->borderWidth, 2);
    EXPECT_EQ(absolute(w), std::make_pair(15, 15));
    EXPECT_EQ(absolute(child), std::make_pair(16, 16));
    EXPECT_EQ(parent->topChild, w);
    EXPECT_EQ(parent->bottomChild, other);

    // Border and a resize that keeps the size, with nothing else: no change
    // but the border.
    EXPECT_EQ(configure(&first, w, cfgWidth | cfgBorder, {20, 0}), 0);
    EXPECT_EQ(w->borderWidth, 0);
    EXPECT_EQ(outer(w), std::make_pair(13, 13));
    EXPECT_EQ(w->width, 20);

    // Border with a real move.
    EXPECT_EQ(configure(&first, w, cfgX | cfgBorder, {0, 4}), 0);
    EXPECT_EQ(outer(w), std::make_pair(0, 13));
    EXPECT_EQ(absolute(w), std::make_pair(4, 17));
    EXPECT_EQ(absolute(child), std::make_pair(5, 18));
}

TEST_F(WinStacking, CirculateMovesTheFirstOverlappedWindow) {
    struct Case {
        const char *name;
        const char *before;
        uint32_t direction;
        const char *unmapped;
        const char *after;
    } cases[] = {
        // RaiseLowest: from the bottom up, the first one overlapped from
        // above.
        {"RaiseLowest", "aWcb", 0, "", "caWb"},
        {"RaiseLowest skips unmapped windows", "aWcb", 0, "c", "Wacb"},
        {"RaiseLowest with nothing overlapped", "bWac", 0, "ac", "bWac"},
        // LowerHighest: from the top down, the first one that overlaps a
        // window below.
        {"LowerHighest", "bWac", 1, "", "bacW"},
        {"LowerHighest skips unmapped windows", "Wbac", 1, "W", "Wbca"},
        {"direction 2 changes nothing", "bWac", 2, "", "bWac"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        arrange(c.before);
        for (auto &[name, w] : byName)
            w->mapped = !strchr(c.unmapped, name);
        currentClient = &first;
        winCirculate(parent, c.direction);
        currentClient = NULL;
        EXPECT_EQ(order(), c.after);
    }
}

} // namespace
