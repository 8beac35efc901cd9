// e2e/xcorewindow_e2e_test.cpp - the window, atom and property requests
// (majors 1-21) in front of an Xvfb. Through the road's test bed with every
// real handler, where the model is read in-process: the model's tree follows
// what the server holds, refusals leave the model as the server, the client
// of a window is named by its class. Through the program: replies answer as
// the server answers a direct client, in either byte order, and malformed
// requests are refused with the client's sequence and their values; the
// display selects the event mask a client lists beside save-under.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/passthrough.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "runtime/logging.h"
#include "support/logcapture.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <X11/Xproto.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// One window as the model or the server has it.
struct Node {
    uint32_t parent = 0;
    int x = 0, y = 0; // outer position in the parent
    unsigned width = 0, height = 0, border = 0;
    int mapState = 0;               // 0 unmapped, 1 unviewable, 2 viewable
    std::vector<uint32_t> children; // bottom of the stacking order first
    bool operator==(const Node &o) const
    {
        return parent == o.parent && x == o.x && y == o.y && width == o.width &&
               height == o.height && border == o.border && mapState == o.mapState &&
               children == o.children;
    }
};
typedef std::map<uint32_t, Node> Tree;

std::string describe(const Tree &tree)
{
    std::ostringstream text;
    for (const auto &[id, n] : tree) {
        text << std::hex << "0x" << id << " in 0x" << n.parent << std::dec << " " << n.x << ","
             << n.y << " " << n.width << "x" << n.height << "+" << n.border << " map " << n.mapState
             << " [";
        for (uint32_t child : n.children)
            text << std::hex << " 0x" << child;
        text << " ]\n";
    }
    return text.str();
}

// Main-thread work of the road: only inside PassRoad::call.
void modelSubtree(const ProxyWindow *window, Tree *tree)
{
    Node &node = (*tree)[window->id];
    const ProxyWindow *parent = window->parent;
    node.parent = parent ? parent->id : 0;
    node.x = window->absX - window->borderWidth - (parent ? parent->absX : 0);
    node.y = window->absY - window->borderWidth - (parent ? parent->absY : 0);
    node.width = window->width;
    node.height = window->height;
    node.border = window->borderWidth;
    node.mapState = window->viewable ? 2 : window->mapped ? 1 : 0;
    for (const ProxyWindow *child = window->bottomChild; child; child = child->above) {
        node.children.push_back(child->id);
        modelSubtree(child, tree);
    }
}

// An xcb connection that must work.
struct Conn {
    xcb_connection_t *c = nullptr;
    xcb_screen_t *screen = nullptr;
    explicit Conn(const std::string &display)
    {
        c = xcb_connect(display.c_str(), nullptr);
        if (!xcb_connection_has_error(c))
            screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~Conn() { close(); }
    void close()
    {
        if (c)
            xcb_disconnect(c);
        c = nullptr;
    }
    bool ok() const { return screen != nullptr; }
    uint32_t root() const { return screen->root; }
    uint32_t id() { return xcb_generate_id(c); }
    // A round trip: every request before it has been handled.
    void sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    // The error of a checked request; 0 and no error when it succeeded.
    uint8_t check(xcb_void_cookie_t cookie, uint32_t *badValue = nullptr,
                  uint16_t *sequence = nullptr)
    {
        xcb_generic_error_t *error = xcb_request_check(c, cookie);
        if (!error)
            return 0;
        uint8_t code = error->error_code;
        if (badValue)
            *badValue = error->resource_id;
        if (sequence)
            *sequence = error->sequence;
        free(error);
        return code;
    }
    xcb_void_cookie_t window(uint32_t id, uint32_t parent, int x, int y, unsigned w, unsigned h,
                             unsigned border = 0, uint16_t windowClass = 1, uint32_t mask = 0,
                             const uint32_t *values = nullptr, uint32_t visual = 0)
    {
        return xcb_create_window_checked(c, 0, id, parent, (int16_t)x, (int16_t)y, (uint16_t)w,
                                         (uint16_t)h, (uint16_t)border, windowClass, visual, mask,
                                         values);
    }
    // The subtree of top as the server has it.
    Tree tree(uint32_t top)
    {
        Tree result;
        std::vector<std::pair<uint32_t, uint32_t>> todo = {{top, 0}};
        while (!todo.empty()) {
            auto [id, parent] = todo.back();
            todo.pop_back();
            Node &node = result[id];
            node.parent = parent;
            auto *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
            auto *a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr);
            auto *q = xcb_query_tree_reply(c, xcb_query_tree(c, id), nullptr);
            if (!g || !a || !q) {
                free(g), free(a), free(q);
                continue;
            }
            if (id != top)
                node.parent = q->parent;
            else
                node.parent = parent;
            node.x = g->x, node.y = g->y, node.width = g->width, node.height = g->height;
            node.border = g->border_width;
            node.mapState = a->map_state;
            xcb_window_t *children = xcb_query_tree_children(q);
            for (int i = 0; i < xcb_query_tree_children_length(q); i++) {
                node.children.push_back(children[i]);
                todo.push_back({children[i], id});
            }
            free(g), free(a), free(q);
        }
        return result;
    }
};

struct WindowRoad : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
        // No client is connected yet, so the road's thread reads no table.
        passUseModelHandlers();
    }
    void TearDown() override { road.reset(); }

    Tree model(uint32_t top)
    {
        Tree tree;
        road->call([&] {
            if (auto *window = static_cast<ProxyWindow *>(resLookupWindow(top)))
                modelSubtree(window, &tree);
        });
        if (!tree.empty())
            tree[top].parent = 0;
        return tree;
    }
    bool inModel(uint32_t id)
    {
        bool found = false;
        road->call([&] { found = resLookupWindow(id) != nullptr; });
        return found;
    }
    // Waits (bounded) until the model's node of id satisfies the test.
    bool modelBecomes(uint32_t id, const std::function<bool(const Node &)> &test)
    {
        for (int i = 0; i < 250; i++) {
            Node node;
            bool found = false;
            road->call([&] {
                Tree tree;
                if (auto *window = static_cast<ProxyWindow *>(resLookupWindow(id))) {
                    modelSubtree(window, &tree);
                    node = tree[id];
                    found = true;
                }
            });
            if (found && test(node))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    Xvfb xvfb;
    std::unique_ptr<PassRoad> road;
};

typedef ProgramFixture WindowProgram;

// ---- The window tree under a seeded random script ----

struct Script {
    Conn &conn;
    std::mt19937 random;
    std::map<uint32_t, uint32_t> parentOf; // the script's own idea, to pick valid requests
    std::map<uint32_t, uint16_t> classOf;
    std::map<uint32_t, bool> mappedOf;
    uint32_t arena;

    int below(int n) { return (int)(random() % (uint32_t)n); }
    uint32_t any()
    {
        auto it = parentOf.begin();
        std::advance(it, below((int)parentOf.size()));
        return it->first;
    }
    uint32_t anyButArena()
    {
        uint32_t id = any();
        return id == arena && parentOf.size() > 1 ? anyButArena() : id;
    }
    bool inSubtree(uint32_t id, uint32_t top)
    {
        for (; id; id = parentOf.count(id) ? parentOf[id] : 0)
            if (id == top)
                return true;
        return false;
    }
    std::vector<uint32_t> childrenOf(uint32_t parent)
    {
        std::vector<uint32_t> children;
        for (auto &[id, p] : parentOf)
            if (p == parent && id != arena)
                children.push_back(id);
        return children;
    }
    void forget(uint32_t top)
    {
        for (uint32_t child : childrenOf(top))
            forget(child);
        if (top != arena) {
            parentOf.erase(top);
            classOf.erase(top);
            mappedOf.erase(top);
        }
    }

    void create()
    {
        uint32_t parent = any(), id = conn.id();
        uint16_t windowClass = classOf[parent] == 2 || below(6) == 0 ? 2 : 1;
        uint32_t values[3] = {(uint32_t)below(11), (uint32_t)below(11), (uint32_t)below(4) == 0};
        conn.window(id, parent, below(160) - 20, below(160) - 20, 1 + below(120), 1 + below(120),
                    windowClass == 1 ? below(4) : 0, windowClass,
                    (windowClass == 1 ? XCB_CW_BIT_GRAVITY : 0) | XCB_CW_WIN_GRAVITY |
                        XCB_CW_OVERRIDE_REDIRECT,
                    windowClass == 1 ? values : values + 1);
        parentOf[id] = parent;
        classOf[id] = windowClass;
        if (below(3))
            map(id, true);
    }
    void configure()
    {
        uint32_t id = any(), mask = 0, values[7], n = 0;
        for (uint32_t bit = 0; bit < 5; bit++)
            if (below(3) == 0 && (bit != 4 || classOf[id] == 1)) {
                mask |= 1u << bit;
                values[n++] = bit < 2   ? (uint32_t)(below(160) - 20)
                              : bit < 4 ? (uint32_t)(1 + below(140))
                                        : (uint32_t)below(5);
            }
        if (below(2)) {
            // Every stack mode, on mapped and unmapped windows, with and
            // without a sibling (siblings often lie outside their parent).
            uint32_t mode = (uint32_t)below(5);
            std::vector<uint32_t> siblings = childrenOf(parentOf[id]);
            std::erase(siblings, id);
            if (!siblings.empty() && below(2)) {
                mask |= XCB_CONFIG_WINDOW_SIBLING;
                values[n++] = siblings[(size_t)below((int)siblings.size())];
            }
            mask |= XCB_CONFIG_WINDOW_STACK_MODE;
            values[n++] = mode;
        }
        xcb_configure_window(conn.c, id, (uint16_t)mask, values);
    }
    void reparent()
    {
        uint32_t id = anyButArena(), parent = any();
        if (id == arena || inSubtree(parent, id) || (classOf[parent] == 2 && classOf[id] == 1))
            return;
        xcb_reparent_window(conn.c, id, parent, (int16_t)(below(100) - 10),
                            (int16_t)(below(100) - 10));
        parentOf[id] = parent;
    }
    void destroy(bool subwindows)
    {
        uint32_t id = subwindows ? any() : anyButArena();
        if (subwindows) {
            xcb_destroy_subwindows(conn.c, id);
            for (uint32_t child : childrenOf(id))
                forget(child);
        } else if (id != arena) {
            xcb_destroy_window(conn.c, id);
            forget(id);
        }
    }
    void map(uint32_t id, bool mapped)
    {
        (mapped ? xcb_map_window : xcb_unmap_window)(conn.c, id);
        mappedOf[id] = mapped;
    }
    void mapChildren(uint32_t id, bool mapped)
    {
        (mapped ? xcb_map_subwindows : xcb_unmap_subwindows)(conn.c, id);
        for (uint32_t child : childrenOf(id))
            mappedOf[child] = mapped;
    }
    void step()
    {
        switch (below(16)) {
        case 0:
        case 1:
        case 2:
        case 3: create(); break;
        case 4:
        case 5:
        case 6:
        case 7: configure(); break;
        case 8: {
            uint8_t direction = (uint8_t)below(2);
            xcb_circulate_window(conn.c, direction, any());
            break;
        }
        case 9: reparent(); break;
        case 10: map(any(), true); break;
        case 11: mapChildren(any(), true); break;
        case 12: map(anyButArena(), false); break;
        case 13: mapChildren(any(), false); break;
        case 14:
            if (below(3) == 0)
                destroy(false);
            break;
        default:
            if (below(8) == 0)
                destroy(true);
            break;
        }
    }
};

TEST_F(WindowRoad, SeededRandomScriptLeavesTheModelAsTheServerHasIt)
{
    Conn client(road->display()), direct(xvfb.display());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(direct.ok());
    for (uint32_t seed = 1; seed <= 8; seed++) {
        SCOPED_TRACE(seed);
        Script script{client, std::mt19937(seed), {}, {}, {}, client.id()};
        client.window(script.arena, client.root(), 20, 20, 500, 400, 1);
        xcb_map_window(client.c, script.arena);
        script.parentOf[script.arena] = 0;
        script.classOf[script.arena] = 1;
        script.mappedOf[script.arena] = true;
        for (int i = 0; i < 400; i++)
            script.step();
        client.sync();
        Tree expected = direct.tree(script.arena), modelled = model(script.arena);
        EXPECT_GT(expected.size(), 20u);
        EXPECT_TRUE(modelled == expected) << "model:\n"
                                          << describe(modelled) << "server:\n"
                                          << describe(expected);
        xcb_destroy_window(client.c, script.arena);
    }
}

// ---- A window manager ----

TEST_F(WindowRoad, RedirectedRequestsWaitForTheManagerAndItsSaveSetOutlivesIt)
{
    auto manager = std::make_unique<Conn>(road->display());
    Conn app(road->display()), direct(xvfb.display());
    ASSERT_TRUE(manager->ok() && app.ok() && direct.ok());
    uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    ASSERT_EQ(manager->check(xcb_change_window_attributes_checked(manager->c, manager->root(),
                                                                  XCB_CW_EVENT_MASK, &redirect)),
              0);
    uint32_t window = app.id();
    app.window(window, app.root(), 30, 40, 100, 80, 1);
    xcb_map_window(app.c, window);
    uint32_t moved[] = {50};
    xcb_configure_window(app.c, window, XCB_CONFIG_WINDOW_X, moved);
    app.sync();
    manager->sync();
    Tree before = model(window), server = direct.tree(window);
    EXPECT_EQ(before[window].mapState, 0);
    EXPECT_EQ(before[window].x, 30);
    EXPECT_TRUE(before == server) << describe(before) << describe(server);

    // The manager frames the window and keeps it in its save-set.
    uint32_t frame = manager->id();
    manager->window(frame, manager->root(), 200, 100, 300, 300, 2);
    xcb_map_window(manager->c, frame);
    xcb_reparent_window(manager->c, window, frame, 10, 20);
    xcb_change_save_set(manager->c, XCB_SET_MODE_INSERT, window);
    xcb_map_window(manager->c, window);
    manager->sync();
    Tree framed = model(frame);
    EXPECT_EQ(framed[window].parent, frame);
    EXPECT_EQ(framed[window].mapState, 2);
    EXPECT_TRUE(framed == direct.tree(frame)) << describe(framed);

    // The manager goes: the window is back under the root where it was on
    // the screen, and mapped.
    manager.reset();
    EXPECT_TRUE(modelBecomes(window, [&](const Node &n) { return n.parent == app.root(); }));
    app.sync();
    Node kept = model(app.root())[window], real = direct.tree(window)[window];
    real.parent = direct.root();
    EXPECT_EQ(kept.x, 200 + 2 + 10);
    EXPECT_EQ(kept.y, 100 + 2 + 20);
    EXPECT_EQ(kept.mapState, 2);
    EXPECT_TRUE(kept == real) << describe({{window, kept}}) << describe({{window, real}});
}

// ---- Replies ----

TEST_F(WindowProgram, AttributesShowTheClientsOwnMaskAndTheRootSitsAtTheOrigin)
{
    Conn client(proxy), direct(real());
    ASSERT_TRUE(client.ok() && direct.ok());
    uint32_t keys = XCB_EVENT_MASK_KEY_PRESS;
    uint32_t proxied = client.id(), plain = direct.id();
    client.window(proxied, client.root(), 5, 5, 50, 50, 0, 1, XCB_CW_EVENT_MASK, &keys);
    direct.window(plain, direct.root(), 5, 5, 50, 50, 0, 1, XCB_CW_EVENT_MASK, &keys);
    auto *a =
        xcb_get_window_attributes_reply(client.c, xcb_get_window_attributes(client.c, proxied),
                                        nullptr);
    auto *b = xcb_get_window_attributes_reply(direct.c, xcb_get_window_attributes(direct.c, plain),
                                              nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->your_event_mask, XCB_EVENT_MASK_KEY_PRESS);
    EXPECT_EQ(a->all_event_masks, XCB_EVENT_MASK_KEY_PRESS);
    // Everything but the sequence as a direct client gets it.
    a->sequence = b->sequence;
    EXPECT_EQ(memcmp(a, b, sizeof *a), 0);
    free(a), free(b);

    auto *g = xcb_get_geometry_reply(client.c, xcb_get_geometry(client.c, client.root()), nullptr);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->root, client.root());
    EXPECT_EQ(g->x, 0);
    EXPECT_EQ(g->y, 0);
    EXPECT_EQ(g->width, 1280);
    EXPECT_EQ(g->depth, 24);
    free(g);
}

// The value list reaches the display with each value in its place: the event
// mask a client lists beside save-under (the value just before it) and
// others is the one the display selects, as the display reports it to a
// client of its own, for a window made through the program and the same
// window made directly.
TEST_F(WindowProgram, TheDisplaySelectsTheClientsEventMaskListedBesideSaveUnder)
{
    Conn client(proxy), direct(real());
    ASSERT_TRUE(client.ok() && direct.ok());
    auto topLevels = [&] {
        std::vector<uint32_t> ids;
        auto *q = xcb_query_tree_reply(direct.c, xcb_query_tree(direct.c, direct.root()), nullptr);
        if (q) {
            xcb_window_t *children = xcb_query_tree_children(q);
            ids.assign(children, children + xcb_query_tree_children_length(q));
        }
        free(q);
        return ids;
    };
    // The display's attributes of a window as the direct client sees them,
    // its own mask left out (it selects on the plain window only).
    auto attributes = [&](uint32_t id) {
        xcb_get_window_attributes_reply_t reply = {};
        auto *a = xcb_get_window_attributes_reply(direct.c, xcb_get_window_attributes(direct.c, id),
                                                  nullptr);
        if (a)
            reply = *a;
        free(a);
        reply.sequence = 0;
        reply.your_event_mask = 0;
        return reply;
    };
    const uint32_t exposeAndKeys = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_RELEASE |
                                   XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   buttons = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_POINTER_MOTION;
    struct Step {
        const char *what;
        uint32_t mask;
        std::vector<uint32_t> values; // in the mask's order
        uint32_t displayMask;         // all-event-masks the display reports after
    } steps[] = {
        {"save-under and an event mask",
         XCB_CW_SAVE_UNDER | XCB_CW_EVENT_MASK,
         {1, exposeAndKeys},
         exposeAndKeys},
        {"a pixel, override-redirect, save-under, the mask, do-not-propagate",
         XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_SAVE_UNDER | XCB_CW_EVENT_MASK |
             XCB_CW_DONT_PROPAGATE,
         {0x123456, 1, 0, buttons, XCB_EVENT_MASK_KEY_PRESS},
         buttons},
        {"save-under and no event mask", XCB_CW_SAVE_UNDER | XCB_CW_EVENT_MASK, {1, 0}, 0},
        {"save-under and the mask again",
         XCB_CW_SAVE_UNDER | XCB_CW_EVENT_MASK,
         {0, exposeAndKeys},
         exposeAndKeys},
    };
    std::vector<uint32_t> before = topLevels();
    uint32_t proxied = client.id(), plain = direct.id();
    const Step &first = steps[0];
    ASSERT_EQ(client.check(client.window(proxied, client.root(), 5, 5, 50, 50, 0, 1, first.mask,
                                         first.values.data())),
              0);
    ASSERT_EQ(direct.check(direct.window(plain, direct.root(), 5, 5, 50, 50, 0, 1, first.mask,
                                         first.values.data())),
              0);
    uint32_t onDisplay = 0;
    for (uint32_t id : topLevels())
        if (id != plain && std::find(before.begin(), before.end(), id) == before.end())
            onDisplay = id;
    ASSERT_NE(onDisplay, 0u) << "the proxied window on the display";
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (&step != &first) {
            ASSERT_EQ(client.check(xcb_change_window_attributes_checked(client.c, proxied,
                                                                        step.mask,
                                                                        step.values.data())),
                      0);
            ASSERT_EQ(direct.check(xcb_change_window_attributes_checked(direct.c, plain, step.mask,
                                                                        step.values.data())),
                      0);
        }
        client.sync();
        xcb_get_window_attributes_reply_t through = attributes(onDisplay), own = attributes(plain);
        EXPECT_EQ(through.all_event_masks, step.displayMask);
        EXPECT_EQ(own.all_event_masks, step.displayMask);
        EXPECT_EQ(through.save_under,
                  step.values[std::popcount(step.mask & (XCB_CW_SAVE_UNDER - 1))]);
        EXPECT_EQ(through.override_redirect, own.override_redirect);
        EXPECT_EQ(through.do_not_propagate_mask, own.do_not_propagate_mask);
    }
}

// ---- Errors ----

TEST_F(WindowRoad, RefusalsCarryTheirSequenceAndLeaveTheModelAsTheServer)
{
    Conn client(road->display()), direct(xvfb.display());
    ASSERT_TRUE(client.ok() && direct.ok());
    uint32_t badValue = 0;
    uint16_t sequence = 0;

    // A visual the screen does not have: refused by the proxy with the
    // server's BadMatch, which names the parent, and the id free again.
    uint32_t window = client.id();
    xcb_void_cookie_t cookie =
        client.window(window, client.root(), 0, 0, 10, 10, 0, 1, 0, nullptr, 0x7777);
    EXPECT_EQ(client.check(cookie, &badValue, &sequence), XCB_MATCH);
    EXPECT_EQ(badValue, client.root());
    EXPECT_EQ(sequence, (uint16_t)cookie.sequence);
    EXPECT_FALSE(inModel(window));
    EXPECT_EQ(client.check(client.window(window, client.root(), 0, 0, 10, 10)), 0);
    EXPECT_TRUE(inModel(window));

    // An InputOutput child of an InputOnly window: the server's BadMatch
    // takes it out of the model again, and the id is free.
    uint32_t inputOnly = client.id(), child = client.id();
    client.window(inputOnly, client.root(), 0, 0, 30, 30, 0, 2);
    cookie = client.window(child, inputOnly, 0, 0, 5, 5, 0, 1);
    EXPECT_EQ(client.check(cookie, &badValue, &sequence), XCB_MATCH);
    EXPECT_EQ(sequence, (uint16_t)cookie.sequence);
    EXPECT_FALSE(inModel(child));
    EXPECT_EQ(client.check(client.window(child, inputOnly, 0, 0, 5, 5, 0, 2)), 0);
    EXPECT_EQ(model(inputOnly)[child].parent, inputOnly);

    // Reparenting into its own descendant: refused before the server sees it.
    uint32_t grandchild = client.id();
    client.window(grandchild, window, 1, 1, 3, 3);
    cookie = xcb_reparent_window_checked(client.c, window, grandchild, 0, 0);
    EXPECT_EQ(client.check(cookie, &badValue, &sequence), XCB_MATCH);
    EXPECT_EQ(badValue, window);
    EXPECT_EQ(sequence, (uint16_t)cookie.sequence);
    EXPECT_EQ(direct.tree(window)[grandchild].parent, window);
    EXPECT_EQ(direct.tree(client.root()).count(window), 1u);

    // Roots stay: the request has no effect and no answer.
    LogCapture hints("xcorewindow_e2e", {&logXhintChannel});
    cookie = xcb_destroy_window_checked(client.c, client.root());
    EXPECT_EQ(client.check(cookie), 0);
    EXPECT_EQ(direct.tree(client.root()).count(window), 1u);
    std::string expected = "No effect for root window in DestroyWindow #" +
                           std::to_string(cookie.sequence) + " by client ";
    bool logged = false;
    road->call([&] {
        for (const std::string &line : LogCapture::lines())
            logged = logged || line.rfind(expected, 0) == 0;
    });
    EXPECT_TRUE(logged) << expected;
    // A save-set entry of the client's own window.
    cookie = xcb_change_save_set_checked(client.c, XCB_SET_MODE_INSERT, window);
    EXPECT_EQ(client.check(cookie, &badValue), XCB_MATCH);
    EXPECT_EQ(badValue, window);
}

// 70000 windows, each CreateWindow answered by a round trip with no pending
// data, push the link's 16-bit request numbers round more than once; a
// refused CreateWindow afterwards takes only its own window out.
TEST_F(WindowRoad, RefusedCreationAfterTheNumbersWrappedRemovesOnlyItsOwnWindow)
{
    RawClient client;
    ASSERT_TRUE(client.connect(road->display()));
    Bytes setup = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(client.send(setup));
    Bytes head = client.receive(8);
    ASSERT_EQ(head.size(), 8u);
    Bytes body = client.receive(4 * (size_t)le16(&head[6]));
    ASSERT_GT(body.size(), 40u);
    uint32_t base = le32(&body[4]);
    size_t vendor = (size_t)le16(&body[16]), formats = body[21];
    uint32_t root = le32(&body[32 + ((vendor + 3) & ~3u) + 8 * formats]);
    auto createWindow = [&](uint32_t id, uint32_t parent, uint16_t windowClass) {
        Bytes r = {X_CreateWindow, 0, 8, 0};
        for (uint32_t word : {id, parent})
            appendLe32(r, word);
        Bytes geometry = {0, 0, 0, 0, 1, 0, 1, 0, 0, 0, (uint8_t)windowClass,
                          0, 0, 0, 0, 0, 0, 0, 0, 0};
        r.insert(r.end(), geometry.begin(), geometry.end());
        return r;
    };
    const uint32_t count = 70000, batch = 1000;
    uint32_t parent = base | 1;
    ASSERT_TRUE(client.send(createWindow(parent, root, 2))); // InputOnly
    for (uint32_t first = 0; first < count; first += batch) {
        Bytes requests;
        for (uint32_t i = first; i < first + batch; i++) {
            Bytes r = createWindow(base | (2 + i), parent, 2);
            requests.insert(requests.end(), r.begin(), r.end());
        }
        requests.insert(requests.end(), {X_GetInputFocus, 0, 1, 0});
        ASSERT_TRUE(client.send(requests));
        Bytes reply = client.receive(32);
        ASSERT_EQ(reply.size(), 32u);
        ASSERT_EQ(reply[0], 1) << "window " << first;
    }
    // An InputOutput child of the InputOnly parent: BadMatch.
    ASSERT_TRUE(client.send(createWindow(base | (2 + count), parent, 1)));
    Bytes error = client.receive(32);
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[0], 0);
    EXPECT_EQ(error[1], 8);
    uint32_t sent = 1 + (count / batch) * (batch + 1) + 1;
    EXPECT_EQ((uint32_t)le16(&error[2]), sent & 0xFFFF);
    EXPECT_TRUE(client.pipelinedFocus(1, sent + 1));
    uint32_t missing = 0;
    road->call([&] {
        for (uint32_t i = 0; i < count; i++)
            missing += resLookupWindow(base | (2 + i)) == nullptr;
        missing += resLookupWindow(base | (2 + count)) != nullptr;
    });
    EXPECT_EQ(missing, 0u);
}

// ---- A stock client ----

// The first window id xdotool finds on the display, or "".
std::string findWindow(const std::string &display, const std::vector<std::string> &search)
{
    std::vector<std::string> argv = {"xdotool", "search", "--sync", "--onlyvisible"};
    argv.insert(argv.end(), search.begin(), search.end());
    std::istringstream lines(runXClient(display, argv, 15000).output);
    std::string id;
    std::getline(lines, id);
    return id;
}

// What a stock client prints through the proxy and directly, once the two
// agree (a client still drawing may differ for a moment).
bool sameOutput(const std::string &proxy, const std::string &direct,
                const std::vector<std::string> &argv, std::string *output)
{
    std::string a, b;
    for (int attempt = 0; attempt < 30; attempt++) {
        a = runXClient(proxy, argv).output;
        b = runXClient(direct, argv).output;
        if (argv[0] == "xwd") {
            a = xwdWithoutPads(a);
            b = xwdWithoutPads(b);
        }
        if (!a.empty() && a == b)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *output = b;
    return !a.empty() && a == b;
}

TEST_F(WindowRoad, XlogoResizedThroughTheProxyShowsAsDirectlyAndIsNamedByItsClass)
{
    LogCapture log("xcorewindow_e2e", {&logXclientChannel});
    road->call([] { logClients = true; });
    auto logo =
        std::make_unique<BackgroundClient>(road->display(), std::vector<std::string>{"xlogo"});
    ASSERT_TRUE(logo->ok());
    std::string window = findWindow(xvfb.display(), {"--name", "^xlogo$"});
    ASSERT_FALSE(window.empty());
    uint32_t id = (uint32_t)std::stoul(window);
    {
        Conn tester(road->display());
        ASSERT_TRUE(tester.ok());
        uint32_t size[] = {300, 220};
        xcb_configure_window(tester.c, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             size);
        tester.sync();
    }
    EXPECT_TRUE(modelBecomes(id, [](const Node &n) { return n.width == 300 && n.height == 220; }));
    std::string output;
    EXPECT_TRUE(
        sameOutput(road->display(), xvfb.display(), {"xwininfo", "-root", "-tree"}, &output))
        << output;
    EXPECT_NE(output.find("300x220"), std::string::npos) << output;
    EXPECT_TRUE(sameOutput(road->display(), xvfb.display(), {"xprop", "-id", window}, &output))
        << output;
    EXPECT_NE(output.find("\"xlogo\", \"XLogo\""), std::string::npos) << output;
    EXPECT_TRUE(
        sameOutput(road->display(), xvfb.display(), {"xwd", "-silent", "-id", window}, &output));
    // xwd's header: the width with both borders at word 4, most significant
    // byte first.
    ASSERT_GT(output.size(), 100u);
    EXPECT_EQ((uint8_t)output[18] << 8 | (uint8_t)output[19], 302);

    logo->kill();
    bool named = false;
    for (int i = 0; i < 250 && !named; i++) {
        road->call([&] {
            for (const std::string &line : LogCapture::lines())
                named = named || (line.find(" stopped (XLogo ") != std::string::npos);
        });
        if (!named)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    road->call([] { logClients = false; });
    EXPECT_TRUE(named);
}

// ---- A client of the other byte order ----

// Requests in either byte order.
struct Request {
    bool msb;
    Bytes bytes;
    Request(bool msbFirst, uint8_t major, uint8_t data) : msb(msbFirst), bytes{major, data, 0, 0} {}
    Request &b(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Request &s(uint32_t v)
    {
        wireAppend16(bytes, v, msb);
        return *this;
    }
    Request &i(uint32_t v)
    {
        wireAppend32(bytes, v, msb);
        return *this;
    }
    Request &text(const std::string &t)
    {
        bytes.insert(bytes.end(), t.begin(), t.end());
        return pad();
    }
    Request &pad()
    {
        while (bytes.size() % 4)
            bytes.push_back(0);
        return *this;
    }
    Bytes done()
    {
        pad();
        wirePut16(bytes, 2, (uint32_t)bytes.size() / 4, msb);
        return bytes;
    }
};

// A raw client of either byte order: its id base and root, and the packets
// that answer it, read whole.
struct OrderedClient {
    RawClient raw;
    bool msb = false;
    uint32_t base = 0, root = 0;

    bool start(const std::string &display, bool msbFirst)
    {
        msb = msbFirst;
        if (!raw.connect(display))
            return false;
        Bytes setup = {(uint8_t)(msb ? 'B' : 'l'), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        setup[msb ? 3 : 2] = 11;
        if (!raw.send(setup))
            return false;
        Bytes head = raw.receive(8);
        if (head.size() != 8 || head[0] != 1)
            return false;
        Bytes body = raw.receive(4 * (size_t)wireGet16(&head[6], msb));
        if (body.size() < 48)
            return false;
        base = wireGet32(&body[4], msb);
        size_t vendor = wireGet16(&body[16], msb), formats = body[21];
        root = wireGet32(&body[32 + ((vendor + 3) & ~(size_t)3) + 8 * formats], msb);
        return true;
    }
    // The next reply, error or event, whole; empty on time-out.
    Bytes packet()
    {
        Bytes p = raw.receive(32);
        if (p.size() == 32 && p[0] == 1) {
            Bytes rest = raw.receive(4 * (size_t)wireGet32(&p[4], msb));
            p.insert(p.end(), rest.begin(), rest.end());
        }
        return p;
    }
};

// A reply's fields as numbers, ids of the client's own range written as
// "id+k", so that runs of different id bases and byte orders compare.
struct Decoded {
    const OrderedClient &client;
    const Bytes &p;
    std::vector<std::string> out;
    void number(uint32_t v)
    {
        if ((v & ~0xFFu) == client.base)
            out.push_back("id+" + std::to_string(v & 0xFF));
        else
            out.push_back(std::to_string(v));
    }
    Decoded &b(size_t at)
    {
        number(p[at]);
        return *this;
    }
    Decoded &s(size_t at)
    {
        number(wireGet16(&p[at], client.msb));
        return *this;
    }
    Decoded &i(size_t at)
    {
        number(wireGet32(&p[at], client.msb));
        return *this;
    }
    // count items of size bytes from offset 32.
    Decoded &items(uint32_t count, int size)
    {
        for (uint32_t k = 0; k < count && 32 + (k + 1) * (size_t)size <= p.size(); k++)
            size == 1 ? b(32 + k) : size == 2 ? s(32 + 2 * k) : i(32 + 4 * k);
        return *this;
    }
};

// The script of window and property requests, its answers decoded.
std::vector<std::string> runWindowScript(const std::string &display, bool msb)
{
    OrderedClient c;
    if (!c.start(display, msb))
        return {"no connection"};
    uint32_t window = c.base | 1, child = c.base | 2, other = c.base | 3, gc = c.base | 4;
    std::vector<Bytes> requests = {
        Request(msb, X_CreateWindow, 0)
            .i(window)
            .i(c.root)
            .s(10)
            .s(20)
            .s(100)
            .s(50)
            .s(2)
            .s(1)
            .i(0)
            .i(0x2 | 0x8 | 0x10 | 0x20 | 0x800)
            .i(0x123456)
            .i(0x654321)
            .i(5)
            .i(9)
            .i(0x8001)
            .done(),
        Request(msb, X_ChangeWindowAttributes, 0)
            .i(window)
            .i(0x2 | 0x800)
            .i(0xABCDEF)
            .i(0x8005)
            .done(),
        Request(msb, X_ConfigureWindow, 0)
            .i(window)
            .s(0x1 | 0x4 | 0x10 | 0x40)
            .s(0)
            .i(33)
            .i(120)
            .i(3)
            .i(0)
            .done(),
        Request(msb, X_CreateWindow, 0)
            .i(child)
            .i(window)
            .s(1)
            .s(2)
            .s(3)
            .s(4)
            .s(0)
            .s(1)
            .i(0)
            .i(0)
            .done(),
        // The child moves to another parent at (10, 20): GetGeometry shows it.
        Request(msb, X_CreateWindow, 0)
            .i(other)
            .i(c.root)
            .s(0)
            .s(0)
            .s(50)
            .s(40)
            .s(0)
            .s(1)
            .i(0)
            .i(0)
            .done(),
        Request(msb, X_ReparentWindow, 0).i(child).i(other).s(10).s(20).done(),
        Request(msb, X_ChangeProperty, 0)
            .i(window)
            .i(39)
            .i(31)
            .b(8)
            .b(0)
            .b(0)
            .b(0)
            .i(9)
            .text("hello msb")
            .done(),
        Request(msb, X_ChangeProperty, 0)
            .i(window)
            .i(9)
            .i(19)
            .b(16)
            .b(0)
            .b(0)
            .b(0)
            .i(3)
            .s(1)
            .s(0x1234)
            .s(0xFFFE)
            .done(),
        Request(msb, X_ChangeProperty, 0)
            .i(window)
            .i(10)
            .i(6)
            .b(32)
            .b(0)
            .b(0)
            .b(0)
            .i(2)
            .i(0x11223344)
            .i(7)
            .done(),
        Request(msb, X_GetProperty, 0).i(window).i(39).i(0).i(0).i(100).done(),
        Request(msb, X_GetProperty, 0).i(window).i(9).i(0).i(0).i(100).done(),
        Request(msb, X_GetProperty, 0).i(window).i(10).i(0).i(0).i(100).done(),
        Request(msb, X_GetWindowAttributes, 0).i(window).done(),
        Request(msb, X_GetGeometry, 0).i(window).done(),
        Request(msb, X_GetGeometry, 0).i(child).done(),
        Request(msb, X_QueryTree, 0).i(window).done(),
        Request(msb, X_InternAtom, 1).s(7).s(0).text("WM_NAME").done(),
        Request(msb, X_GetAtomName, 0).i(39).done(),
        Request(msb, X_ListProperties, 0).i(window).done(),
        // The mapped window filled with 0x111111, then 5 by 6 pixels at
        // (3, 4) cleared to its background: its image shows the area.
        Request(msb, X_MapWindow, 0).i(window).done(),
        Request(msb, X_CreateGC, 0).i(gc).i(window).i(0x4).i(0x111111).done(),
        Request(msb, X_PolyFillRectangle, 0).i(window).i(gc).s(0).s(0).s(20).s(20).done(),
        Request(msb, X_ClearArea, 0).i(window).s(3).s(4).s(5).s(6).done(),
        Request(msb, X_GetImage, 2).i(window).s(0).s(0).s(12).s(12).i(0xFFFFFFFF).done(),
        Request(msb, X_GetInputFocus, 0).done(),
    };
    for (const Bytes &r : requests)
        if (!c.raw.send(r))
            return {"send failed"};
    std::vector<std::string> answers;
    for (int n = 0; n < 12; n++) {
        Bytes p = c.packet();
        if (p.size() < 32)
            return {"missing answer"};
        if (p[0] > 1) { // the Expose events of the mapped window
            n--;
            continue;
        }
        Decoded d{c, p, {}};
        d.b(0).s(2);
        if (p[0] != 1) {
            d.b(1).i(4);
        } else {
            // The majors of the answered requests, in order.
            static const uint8_t majors[] = {20, 20, 20, 3, 14, 14, 15, 16, 17, 21, 73, 43};
            uint8_t major = majors[n];
            switch (major) {
            case 20: d.b(1).i(8).i(12).i(16).items(wireGet32(&p[16], c.msb), p[1] / 8); break;
            case 3:
                d.b(1)
                    .i(8)
                    .s(12)
                    .b(14)
                    .b(15)
                    .i(16)
                    .i(20)
                    .b(24)
                    .b(25)
                    .b(26)
                    .b(27)
                    .i(28)
                    .i(32)
                    .i(36)
                    .s(40);
                break;
            case 14: d.b(1).i(8).s(12).s(14).s(16).s(18).s(20); break;
            case 15: d.i(8).i(12).s(16).items(wireGet16(&p[16], c.msb), 4); break;
            case 16: d.i(8); break;
            case 17: d.s(8).items(wireGet16(&p[8], c.msb), 1); break;
            case 21: d.s(8).items(wireGet16(&p[8], c.msb), 4); break;
            case 73: d.b(1).i(4).items(4 * wireGet32(&p[4], c.msb), 1); break;
            default: break;
            }
        }
        std::string line;
        for (const std::string &field : d.out)
            line += field + " ";
        answers.push_back(line);
    }
    return answers;
}

TEST_F(WindowProgram, MsbFirstClientGetsTheAnswersOfAnLsbFirstAndADirectClient)
{
    std::vector<std::string> reference = runWindowScript(real(), false);
    ASSERT_EQ(reference.size(), 12u) << reference[0];
    // Reply, sequence 10, format 8, type STRING, nothing after, 9 bytes.
    EXPECT_EQ(reference[0].rfind("1 10 8 31 0 9 ", 0), 0u) << reference[0];
    // The reparented child's geometry: at (10, 20), 3 by 4, no border.
    EXPECT_NE(reference[5].find(" 10 20 3 4 0 "), std::string::npos) << reference[5];
    // The image: depth 24, 12 rows of 12 pixels; row 4 cleared from x 3 to 7.
    std::string row4;
    for (int x = 0; x < 12; x++)
        row4 += x >= 3 && x < 8 ? "239 205 171 0 " : "17 17 17 0 ";
    EXPECT_NE(reference[10].find(row4), std::string::npos) << reference[10];
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        EXPECT_EQ(runWindowScript(proxy, msb), reference);
        EXPECT_EQ(runWindowScript(real(), msb), reference);
    }
}

TEST_F(WindowProgram, MalformedRequestsOfAnMsbFirstClientAreRefusedWithTheirValues)
{
    OrderedClient c;
    ASSERT_TRUE(c.start(proxy, true));
    uint32_t window = c.base | 1;
    ASSERT_TRUE(c.raw.send(Request(true, X_CreateWindow, 0)
                               .i(window)
                               .i(c.root)
                               .s(0)
                               .s(0)
                               .s(9)
                               .s(9)
                               .s(0)
                               .s(1)
                               .i(0)
                               .i(0)
                               .done()));
    struct Case {
        const char *name;
        Bytes request;
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        // 2^30 + 1 units of 32 bits are 4 bytes in 32-bit arithmetic.
        {"forged ChangeProperty count",
         Request(true, X_ChangeProperty, 0)
             .i(window)
             .i(9)
             .i(6)
             .b(32)
             .b(0)
             .b(0)
             .b(0)
             .i(0x40000001)
             .i(5)
             .done(),
         16, 28},
        {"ChangeProperty format 7",
         Request(true, X_ChangeProperty, 0)
             .i(window)
             .i(9)
             .i(6)
             .b(7)
             .b(0)
             .b(0)
             .b(0)
             .i(1)
             .i(5)
             .done(),
         2, 7},
        {"WM_NAME longer than its request",
         Request(true, X_ChangeProperty, 0)
             .i(window)
             .i(39)
             .i(31)
             .b(8)
             .b(0)
             .b(0)
             .b(0)
             .i(0xFFFFFFFF)
             .text("abcd")
             .done(),
         16, 28},
        {"CreateWindow without its values",
         Request(true, X_CreateWindow, 0)
             .i(c.base | 2)
             .i(c.root)
             .s(0)
             .s(0)
             .s(1)
             .s(1)
             .s(0)
             .s(1)
             .i(0)
             .i(0x3)
             .done(),
         16, 32},
        {"CreateWindow mask beyond the attributes",
         Request(true, X_CreateWindow, 0)
             .i(c.base | 2)
             .i(c.root)
             .s(0)
             .s(0)
             .s(1)
             .s(1)
             .s(0)
             .s(1)
             .i(0)
             .i(0x8000)
             .i(0)
             .done(),
         2, 0x8000},
        {"ConfigureWindow mask beyond the values",
         Request(true, X_ConfigureWindow, 0).i(window).s(0x80).s(0).i(1).done(), 2, 0x80},
        {"ChangeWindowAttributes of no window",
         Request(true, X_ChangeWindowAttributes, 0).i(c.base | 9).i(0).done(), 3, c.base | 9},
        {"ChangeSaveSet mode 2", Request(true, X_ChangeSaveSet, 2).i(c.root).done(), 2, 2},
    };
    uint32_t sequence = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        sequence++;
        ASSERT_TRUE(c.raw.send(k.request));
        Bytes error = c.packet();
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], k.code);
        EXPECT_EQ(wireGet16(&error[2], c.msb), sequence);
        EXPECT_EQ(wireGet32(&error[4], c.msb), k.badValue);
    }
    // Nothing of the refused ChangeProperty reached the server.
    ASSERT_TRUE(c.raw.send(Request(true, X_GetProperty, 0).i(window).i(9).i(0).i(0).i(10).done()));
    Bytes reply = c.packet();
    ASSERT_GE(reply.size(), 32u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(wireGet32(&reply[8], c.msb), 0u); // no such property
}

} // namespace
