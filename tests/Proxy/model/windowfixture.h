// The fixture of the window model tests: a root in row 0, two clients in
// clientList, a loop on a still clock and the Xhint channel captured, with
// helpers that make windows and selections as the handlers would.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "runtime/logging.h"
#include "runtime/orders.h"

constexpr uint32_t shift = 21;
constexpr uint32_t mask = 0x1FFFFF;

constexpr uint32_t idOf(uint32_t row, uint32_t low)
{
    return row << shift | low;
}

inline int64_t fakeNow;
inline int64_t fakeClock()
{
    return fakeNow;
}

inline std::vector<std::string> hints;
inline void captureLog(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logXhintChannel)
        hints.push_back(message);
}

// A RequestWriter that keeps what was written to it.
struct CapturedLink {
    DisplayLink link{};
    std::vector<uint8_t> majors;
    std::vector<std::vector<uint8_t>> storage;

    CapturedLink()
    {
        link.writer.reserve = reserve;
        link.writer.user = this;
    }
    static uint8_t *reserve(void *user, uint8_t major, uint8_t, uint32_t length)
    {
        auto *self = static_cast<CapturedLink *>(user);
        self->storage.emplace_back(length);
        self->majors.push_back(major);
        return self->storage.back().data();
    }
    // The ids of the FreePixmap requests written.
    std::vector<uint32_t> freed() const { return written(54); }
    // The ids of the requests of one major written.
    std::vector<uint32_t> written(uint8_t major) const
    {
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < storage.size(); i++)
            if (majors[i] == major) {
                uint32_t id;
                memcpy(&id, storage[i].data() + 4, 4);
                ids.push_back(id);
            }
        return ids;
    }
};

// A root in row 0, clients 1 and 2 in clientList, a loop on a still clock,
// and the Xhint channel captured. Saves and restores every global it sets.
class WinModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!logXhintChannel) {
            char name[] = "window_test";
            char *argv[] = {name, nullptr};
            logInit(1, argv, "test", "test");
        }
        savedHook = logWriteHook;
        savedTemplate = logXhintChannel->activeTemplate;
        logWriteHook = captureLog;
        logEnable(logXhintChannel);
        hints.clear();

        savedShift = proxyState->idShift;
        savedMask = proxyState->idMask;
        savedPointerGrab = proxyState->pointerGrab;
        savedKeyboardGrab = proxyState->keyboardGrab;
        savedPointerFreeze = proxyState->pointerFreeze;
        savedKeyboardFreeze = proxyState->keyboardFreeze;
        savedClient = currentClient;
        savedClients = clientList;
        proxyState->idShift = shift;
        proxyState->idMask = mask;
        proxyState->pointerGrab = {};
        proxyState->keyboardGrab = {};
        proxyState->pointerFreeze = {};
        proxyState->keyboardFreeze = {};
        for (uint32_t row = 0; row < 4; row++)
            ASSERT_EQ(resInitRow(row), 1);

        fakeNow = 1000000;
        loopSetClock(fakeClock);
        loopFreeAll();
        loopInit();

        first.index = 1;
        second.index = 2;
        strcpy(first.wmName, "first");
        strcpy(second.wmName, "second");
        clientList = &first;
        first.next = &second;
        first.prev = &second;
        second.prev = &first;
        currentClient = NULL;

        screen.blackPixel = 7;
        root = winAlloc();
        ASSERT_NE(root, nullptr);
        root->id = idOf(0, 0x100);
        root->inputMasks->window = root->id;
        root->windowClass = 1;
        root->depth = 24;
        root->width = root->height = 1000;
        root->screen = &screen;
        winResetState(root);
        root->mapped = root->viewable = root->drawable = 1;
        screen.rootWindow = root;
        ASSERT_EQ(resAdd(root->id, resKindWindow, root), 1);
    }
    void TearDown() override
    {
        currentClient = NULL;
        resFreeAll();
        while (pendingMaskRecords)
            winFreePendingMask(pendingMaskRecords);
        EXPECT_EQ(proxyState->zombiePixmaps, nullptr);
        EXPECT_EQ(screen.rootWindow, nullptr);
        loopFreeAll();
        loopSetClock(nullptr);
        proxyState->idShift = savedShift;
        proxyState->idMask = savedMask;
        proxyState->pointerGrab = savedPointerGrab;
        proxyState->keyboardGrab = savedKeyboardGrab;
        proxyState->pointerFreeze = savedPointerFreeze;
        proxyState->keyboardFreeze = savedKeyboardFreeze;
        currentClient = savedClient;
        clientList = savedClients;
        logWriteHook = savedHook;
        logXhintChannel->activeTemplate = savedTemplate;
    }

    // A 10x10 InputOutput window of the client at (1, 2), entered as kind 1.
    ProxyWindow *create(ProxyClient *client, uint32_t low, ProxyWindow *parent)
    {
        currentClient = client;
        ProxyWindow *window = winCreate(idOf(client->index, low), parent, 1, 2, 10, 10, 0, 1, 0);
        currentClient = NULL;
        EXPECT_NE(window, nullptr);
        EXPECT_EQ(resAdd(window->id, resKindWindow, window), 1);
        return window;
    }
    static void mapViewable(ProxyWindow *window)
    {
        window->mapped = window->viewable = 1;
        window->drawable = window->windowClass == 1;
    }
    static std::vector<uint32_t> pendingIds()
    {
        std::vector<uint32_t> ids;
        for (InputMaskRecord *r = pendingMaskRecords; r; r = r->next)
            ids.push_back(r->window);
        return ids;
    }
    // A pass after the clock moved on by ms.
    static void passAfter(int64_t ms)
    {
        fakeNow += ms;
        loopPass(0);
    }

    uint32_t savedShift = 0, savedMask = 0;
    PointerGrabState savedPointerGrab{};
    KeyboardGrabState savedKeyboardGrab{};
    FreezeState savedPointerFreeze{}, savedKeyboardFreeze{};
    ProxyClient *savedClient = NULL, *savedClients = NULL;
    LogWriteHook *savedHook = NULL;
    const char *savedTemplate = NULL;
    ProxyClient first{}, second{};
    MetaScreen screen{};
    ProxyWindow *root = NULL;
};

// Appends a selection entry as a selecting client would leave it.
inline void selectOn(ProxyWindow *window, ProxyClient *client, uint32_t eventMask)
{
    auto *entry = static_cast<MaskEntry *>(calloc(1, sizeof(MaskEntry)));
    entry->client = client;
    entry->mask = eventMask;
    if (!window->selections) {
        entry->prev = entry;
        window->selections = entry;
        return;
    }
    MaskEntry *tail = window->selections->prev;
    tail->next = entry;
    entry->prev = tail;
    window->selections->prev = entry;
}

// The children top to bottom, checked against the walk bottom to top.
inline std::vector<ProxyWindow *> stackOf(const ProxyWindow *parent)
{
    std::vector<ProxyWindow *> down, up;
    for (ProxyWindow *w = parent->topChild; w; w = w->below)
        down.push_back(w);
    for (ProxyWindow *w = parent->bottomChild; w; w = w->above)
        up.insert(up.begin(), w);
    EXPECT_EQ(down, up) << "the two directions of the sibling chain disagree";
    return down;
}
