// Proxy/model/clientstop_test.cpp - what a stopping client leaves of itself in the
// model: a destroyed client loses its windows, its entries on other clients'
// windows, its grabs, freezes and colour cells; a retained client keeps its
// records and releases on its own link what it selected and grabbed, and
// gives up the selections its windows own on the real display.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/grab.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wirebytes.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "support/xvfb.h"

namespace {

constexpr uint32_t shift = 21;

constexpr uint32_t idOf(uint32_t row, uint32_t low)
{
    return row << shift | low;
}

// The model globals a test sets, restored afterwards.
struct SavedModel {
    uint32_t idShift = proxyState->idShift;
    uint32_t idMask = proxyState->idMask;
    PointerGrabState pointerGrab = proxyState->pointerGrab;
    KeyboardGrabState keyboardGrab = proxyState->keyboardGrab;
    FreezeState pointerFreeze = proxyState->pointerFreeze;
    FreezeState keyboardFreeze = proxyState->keyboardFreeze;
    MetaScreen *screens = proxyState->metaScreens;

    SavedModel()
    {
        proxyState->idShift = shift;
        proxyState->idMask = (1u << shift) - 1;
        proxyState->pointerGrab = {};
        proxyState->keyboardGrab = {};
        proxyState->pointerFreeze = {};
        proxyState->keyboardFreeze = {};
    }
    ~SavedModel()
    {
        proxyState->idShift = idShift;
        proxyState->idMask = idMask;
        proxyState->pointerGrab = pointerGrab;
        proxyState->keyboardGrab = keyboardGrab;
        proxyState->pointerFreeze = pointerFreeze;
        proxyState->keyboardFreeze = keyboardFreeze;
        proxyState->metaScreens = screens;
    }
};

std::vector<std::string> problems;
void captureProblems(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logProblemChannel)
        problems.push_back(message);
}

void useRow(uint32_t row)
{
    if (!proxyState->resourceRows[row].bucketCount) {
        ASSERT_EQ(resInitRow(row), 1);
    }
}

// A 10x10 window of the client (creator NULL for none), entered as kind 1.
ProxyWindow *makeWindow(ProxyClient *creator, uint32_t id, ProxyWindow *parent)
{
    ProxyClient *saved = currentClient;
    currentClient = creator;
    ProxyWindow *window = winCreate(id, parent, 1, 2, 10, 10, 0, 1, 0);
    currentClient = saved;
    EXPECT_NE(window, nullptr);
    if (window) {
        EXPECT_EQ(resAdd(id, resKindWindow, window), 1);
    }
    return window;
}

ProxyWindow *makeRoot(MetaScreen *screen, uint32_t id)
{
    ProxyWindow *root = winAlloc();
    EXPECT_NE(root, nullptr);
    root->id = id;
    root->inputMasks->window = id;
    root->windowClass = 1;
    root->depth = 24;
    root->width = root->height = 1000;
    root->screen = screen;
    winResetState(root);
    root->mapped = root->viewable = root->drawable = 1;
    screen->rootWindow = root;
    screen->rootId = id;
    EXPECT_EQ(resAdd(id, resKindWindow, root), 1);
    return root;
}

void appendEntry(MaskEntry **head, ProxyClient *client, uint32_t mask)
{
    auto *entry = static_cast<MaskEntry *>(calloc(1, sizeof(MaskEntry)));
    entry->client = client;
    entry->mask = mask;
    linkAppend(*head, entry);
}

std::vector<ProxyClient *> clientsOf(const MaskEntry *list)
{
    std::vector<ProxyClient *> clients;
    for (; list; list = list->next)
        clients.push_back(list->client);
    return clients;
}

// Newest first, as GrabButton and GrabKey put them.
void addGrab(ProxyClient *client, uint32_t window, uint8_t detail, uint16_t modifiers, bool key)
{
    auto *grab = static_cast<PassiveGrab *>(calloc(1, sizeof(PassiveGrab)));
    grab->window = window;
    grab->detail = detail;
    grab->modifiers = modifiers;
    grab->cursor = key ? passiveGrabKeyMarker : NULL;
    linkPrepend(client->passiveGrabs, grab);
}

ProxyColormap *makeColormap(uint32_t id, uint8_t allocMode, std::vector<ColorCellEntry> cells)
{
    auto *colormap = static_cast<ProxyColormap *>(calloc(1, sizeof(ProxyColormap)));
    colormap->id = id;
    colormap->allocMode = allocMode;
    colormap->cellCount = (uint32_t)cells.size();
    colormap->cells = static_cast<ColorCellEntry *>(malloc(cells.size() * sizeof(ColorCellEntry)));
    memcpy(colormap->cells, cells.data(), cells.size() * sizeof(ColorCellEntry));
    EXPECT_EQ(resAdd(id, resKindColormap, colormap), 1);
    return colormap;
}

std::vector<uint32_t> pixelsOf(const ProxyColormap *colormap)
{
    std::vector<uint32_t> pixels;
    for (uint32_t i = 0; i < colormap->cellCount; i++)
        pixels.push_back(colormap->cells[i].pixel);
    return pixels;
}

bool listed(const ProxyClient *client)
{
    for (ProxyClient *c = clientList; c; c = c->next)
        if (c == client)
            return true;
    return false;
}

// ---- DestroyAll ----

struct DestroyedClient : ::testing::Test {
    void SetUp() override
    {
        loopInit();
        for (uint32_t row = 0; row < 4; row++)
            useRow(row);
        proxyState->metaScreens = &screen;
        root = makeRoot(&screen, idOf(0, 0x100));
        leaving = xproxyNewClient(NULL);
        other = xproxyNewClient(NULL);
        ASSERT_TRUE(leaving && other);
        leaving->index = 1;
        other->index = 2;
    }
    void TearDown() override
    {
        currentClient = NULL;
        if (other)
            xproxyStopClient(other, "test", 0);
        resFreeAll();
        while (pendingMaskRecords)
            winFreePendingMask(pendingMaskRecords);
        loopFreeAll();
    }
    SavedModel saved;
    MetaScreen screen{};
    ProxyWindow *root = nullptr;
    ProxyClient *leaving = nullptr;
    ProxyClient *other = nullptr;
};

TEST_F(DestroyedClient, EverythingOfTheClientGoesAndOnlyThat)
{
    ProxyWindow *own = makeWindow(leaving, idOf(1, 1), root);
    makeWindow(leaving, idOf(1, 2), own);
    ProxyWindow *foreign = makeWindow(other, idOf(2, 1), root);
    ProxyWindow *inner = makeWindow(other, idOf(2, 2), foreign);
    ASSERT_TRUE(own && foreign && inner);

    // Selections and input masks of both clients on the other's windows.
    appendEntry(&root->selections, leaving, 0x100000);
    appendEntry(&root->selections, other, 0x1);
    appendEntry(&foreign->selections, other, 0x4);
    appendEntry(&foreign->selections, leaving, 0x1);
    appendEntry(&inner->inputMasks->inputs, leaving, 0x1);
    appendEntry(&inner->inputMasks->inputs, other, 0x3);
    appendEntry(&inner->inputMasks->inputs, leaving, 0x4); // only the first goes

    addGrab(leaving, foreign->id, 3, 0x8000, false);
    addGrab(leaving, inner->id, 38, 4, true);
    proxyState->pointerGrab.client = leaving;
    proxyState->pointerGrab.window = foreign->id;
    proxyState->keyboardFreeze = {leaving, 4}; // no ungrab would thaw mode 4
    proxyState->pointerFreeze = {other, 4};    // another client's freeze stays

    ProxyColormap *dynamic =
        makeColormap(idOf(2, 10), 0, {{leaving, 5, 0, 1}, {other, 7, 0, 1}, {leaving, 6, 3, 0}});
    ProxyColormap *allocAll =
        makeColormap(idOf(2, 11), 1,
                     {{other, 0, 0xF0, 0}, {leaving, 1, 0x0E, 0}, {leaving, 2, 0, 1}});
    // A row whose client is gone already.
    ProxyColormap *orphan = makeColormap(idOf(3, 10), 0, {{leaving, 9, 0, 1}});

    xproxyStopClient(leaving, "KillClient", 0);
    ProxyClient *gone = leaving;
    leaving = nullptr;

    EXPECT_FALSE(listed(gone));
    EXPECT_EQ(proxyState->resourceRows[1].bucketCount, 0);
    EXPECT_EQ(resLookupWindow(idOf(1, 1)), nullptr);
    EXPECT_EQ(resLookupWindow(idOf(1, 2)), nullptr);
    EXPECT_EQ(root->topChild, foreign);
    EXPECT_EQ(root->bottomChild, foreign);

    EXPECT_EQ(clientsOf(root->selections), std::vector<ProxyClient *>{other});
    EXPECT_EQ(clientsOf(foreign->selections), std::vector<ProxyClient *>{other});
    EXPECT_EQ(clientsOf(inner->inputMasks->inputs), (std::vector<ProxyClient *>{other, gone}));
    EXPECT_EQ(root->selections->prev, root->selections);

    EXPECT_EQ(proxyState->pointerGrab.client, nullptr);
    EXPECT_EQ(proxyState->keyboardFreeze.client, nullptr);
    EXPECT_EQ(proxyState->keyboardFreeze.mode, 0);
    EXPECT_EQ(proxyState->pointerFreeze.client, other);
    EXPECT_EQ(proxyState->pointerFreeze.mode, 4);

    EXPECT_EQ(pixelsOf(dynamic), std::vector<uint32_t>{7});
    EXPECT_EQ(pixelsOf(allocAll), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(allocAll->cells[0].owner, other);
    EXPECT_EQ(allocAll->cells[1].owner, nullptr); // kept, but by no freed client
    EXPECT_EQ(orphan->cellCount, 0u);
}

TEST_F(DestroyedClient, AClientWithoutIndexFreesItsOwnRecordsOnly)
{
    leaving->index = 0;
    addGrab(leaving, idOf(2, 1), 1, 0, false);
    ASSERT_EQ(winChangeSaveSet(leaving, root, 0), 0);
    ProxyColormap *colormap = makeColormap(idOf(2, 10), 0, {{leaving, 5, 0, 1}});
    xproxyStopClient(leaving, "test", 0);
    leaving = nullptr;
    // Its cells are taken back only through an index; the records it held
    // itself are freed all the same (the sanitizer build sees leaks).
    EXPECT_EQ(colormap->cellCount, 1u);
}

// ---- Retained ----

// Ungrab requests and event masks as the display reads them.
struct StopWire : Wire {
    StopWire &eventMaskZero(uint32_t window)
    {
        b(2).b(0).s(4).i(window).i(0x800).i(0);
        return *this;
    }
    StopWire &ungrab(uint8_t major, uint8_t detail, uint32_t window, uint16_t modifiers)
    {
        b(major).b(detail).s(3).i(window).s(modifiers).s(0);
        return *this;
    }
    // UngrabPointer or UngrabKeyboard at CurrentTime.
    StopWire &ungrabActive(uint8_t major)
    {
        b(major).b(0).s(2).i(0);
        return *this;
    }
};

struct RetainedClient : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        saved = new SavedModel();
        client = bed.client(0);
        client->index = 1;
        client->closeDownMode = 1; // RetainPermanent
        for (uint32_t row = 0; row < 3; row++)
            useRow(row);
        heads[0].realRoot = 0x111;
        heads[1].realRoot = 0x222;
        heads[0].rootWindow = 0x333;
        heads[0].next = &heads[1];
        heads[0].prev = &heads[1];
        heads[1].prev = &heads[0];
        screen.heads = heads;
        screen.headCount = 2;
        proxyState->metaScreens = &screen;
        root = makeRoot(&screen, idOf(0, 0x100));
        fakeXlib = realDisplayList->display;
        realDisplayList->display = NULL;
    }
    void TearDown() override
    {
        realDisplayList->display = fakeXlib;
        currentClient = NULL;
        if (bed.client(0))
            xproxyStopClient(client, "KillClient", 0);
        resFreeAll();
        while (pendingMaskRecords)
            winFreePendingMask(pendingMaskRecords);
        delete saved;
    }
    ClientBed bed{1};
    SavedModel *saved = nullptr;
    ProxyClient *client = nullptr;
    Head heads[2]{};
    MetaScreen screen{};
    ProxyWindow *root = nullptr;
    Display *fakeXlib = nullptr;
};

TEST_F(RetainedClient, ItsLinkGivesUpSelectionsAndGrabsWhileItsRecordsStay)
{
    ProxyWindow *own = makeWindow(client, idOf(1, 1), root);
    ProxyWindow *foreign = makeWindow(NULL, idOf(2, 1), root);
    ProxyWindow *untouched = makeWindow(NULL, idOf(2, 2), root);
    ASSERT_TRUE(own && foreign && untouched);
    appendEntry(&root->selections, client, 0x100000);
    appendEntry(&own->selections, client, 0x8000);
    appendEntry(&untouched->selections, NULL, 0x4);
    appendEntry(&foreign->selections, NULL, 0x4);
    appendEntry(&foreign->selections, client, 0x1);
    appendEntry(&foreign->inputMasks->inputs, client, 0x1);
    // Stored newest first: the unknown window's, the button's, the key's.
    addGrab(client, own->id, 38, 4, true);
    addGrab(client, foreign->id, 3, 0x8000, false);
    addGrab(client, idOf(2, 99), 1, 0, false);
    proxyState->pointerGrab.client = client;
    proxyState->pointerGrab.window = own->id;
    proxyState->keyboardGrab.client = client;
    proxyState->keyboardGrab.window = own->id;
    DisplayLink *link = client->links[0];
    size_t before = pendingOutput(link->output).size();
    LogWriteHook *savedHook = logWriteHook;
    logWriteHook = captureProblems;
    problems.clear();

    xproxyStopClient(client, "Broken connection", 1);

    logWriteHook = savedHook;
    EXPECT_EQ(problems, std::vector<std::string>{"UNE"}); // the unknown grab window

    ASSERT_EQ(bed.client(0), client);
    EXPECT_EQ(client->transport, nullptr);
    EXPECT_TRUE(client->active);
    EXPECT_TRUE(client->grabImpervious);
    EXPECT_EQ(client->linkCount, 1u);
    EXPECT_EQ(resLookupWindow(own->id), own);

    // Pre-order from the bottom of the stack up: the root (as its first
    // Head's window), own, then foreign; untouched holds no entry.
    StopWire expected;
    expected.eventMaskZero(0x111).eventMaskZero(0x222);
    for (uint32_t window : {0x333u, own->id, foreign->id})
        expected.eventMaskZero(window).eventMaskZero(window);
    expected.ungrab(29, 3, foreign->id, 0x8000).ungrab(29, 3, foreign->id, 0x8000);
    expected.ungrab(34, 38, own->id, 4).ungrab(34, 38, own->id, 4);
    // The link stays open: without these the display would keep the grabs.
    expected.ungrabActive(27).ungrabActive(32);
    Bytes written = pendingOutput(link->output);
    ASSERT_GE(written.size(), before);
    EXPECT_EQ(Bytes(written.begin() + (long)before, written.end()), expected.bytes);

    EXPECT_EQ(root->selections, nullptr);
    EXPECT_EQ(own->selections, nullptr);
    EXPECT_EQ(clientsOf(foreign->selections), std::vector<ProxyClient *>{nullptr});
    EXPECT_EQ(foreign->inputMasks->inputs, nullptr);
    EXPECT_EQ(client->passiveGrabs, nullptr);
    EXPECT_EQ(proxyState->pointerGrab.client, nullptr);
    EXPECT_EQ(proxyState->keyboardGrab.client, nullptr);
}

// The selection owners are read from the real display, so this one runs
// against Xvfb: one Xlib connection stands for the proxy's own, another
// creates the windows that the retained client's link would have.
TEST_F(RetainedClient, SelectionsOwnedByItsWindowsAreGivenUp)
{
    Xvfb server;
    ASSERT_TRUE(server.ok()) << server.error();
    Display *proxyXlib = XOpenDisplay(server.display().c_str());
    Display *clientXlib = XOpenDisplay(server.display().c_str());
    ASSERT_TRUE(proxyXlib && clientXlib);
    Window rootWindow = DefaultRootWindow(clientXlib);
    Window mine = XCreateSimpleWindow(clientXlib, rootWindow, 0, 0, 1, 1, 0, 0, 0);
    Window theirs = XCreateSimpleWindow(clientXlib, rootWindow, 0, 0, 1, 1, 0, 0, 0);
    Atom first = XInternAtom(clientXlib, "ORT_STOP_FIRST", False);
    Atom second = XInternAtom(clientXlib, "ORT_STOP_SECOND", False);
    Atom third = XInternAtom(clientXlib, "ORT_STOP_THIRD", False);
    XSetSelectionOwner(clientXlib, first, mine, CurrentTime);
    XSetSelectionOwner(clientXlib, second, theirs, CurrentTime);
    XSetSelectionOwner(clientXlib, third, mine, CurrentTime);
    XSync(clientXlib, False);

    uint32_t count = 0;
    Window *owners = dispListSelectionOwners(proxyXlib, &count);
    ASSERT_NE(owners, nullptr);
    EXPECT_EQ(count, (uint32_t)third + 1); // the newest atom is the last
    if (count > third) {
        EXPECT_EQ(owners[first], mine);
        EXPECT_EQ(owners[second], theirs);
        EXPECT_EQ(owners[XA_PRIMARY], (Window)None);
    }
    free(owners);

    useRow((uint32_t)mine >> shift);
    ProxyWindow *record = makeWindow(client, (uint32_t)mine, root);
    ProxyWindow *foreign = makeWindow(NULL, (uint32_t)theirs, root);
    ASSERT_TRUE(record && foreign);
    realDisplayList->display = proxyXlib;
    xproxyStopClient(client, "Broken connection", 1);
    realDisplayList->display = NULL;
    XSync(proxyXlib, False);

    EXPECT_EQ(XGetSelectionOwner(clientXlib, first), (Window)None);
    EXPECT_EQ(XGetSelectionOwner(clientXlib, second), theirs);
    EXPECT_EQ(XGetSelectionOwner(clientXlib, third), (Window)None);
    resRemove(record->id, 0);
    resRemove(foreign->id, 0);
    XCloseDisplay(proxyXlib);
    XCloseDisplay(clientXlib);
}

// Connections that end free their read buffers in pieces too small to go
// back to the system on their own: their ending counts toward the idle
// trim as large blocks do, so that many idle clients leaving are trimmed
// without waiting for an image burst.
TEST(EndedConnections, CountTowardTheIdleTrim)
{
    ClientBed bed{1};
    ASSERT_TRUE(bed.ok()) << bed.error();
    memTrimHeap();
    ASSERT_FALSE(memTrimDue());
    int ended = 0;
    bool due = false;
    // Each connection reads into a buffer of 128 KB and its link another:
    // the count passes its threshold well before 300 have ended.
    while (!due && ended < 300) {
        int i = bed.connect();
        ASSERT_GE(i, 0) << bed.error();
        ::close(bed.peer(i));
        bed.pump();
        ASSERT_EQ(bed.client(i), nullptr);
        ended++;
        memTrimDue(); // the first look after a change only notes it
        due = memTrimDue();
    }
    EXPECT_TRUE(due) << ended << " connections ended";
}

} // namespace
