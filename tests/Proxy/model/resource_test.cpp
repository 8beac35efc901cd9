// Tests of the resource table, release by kind, shared fonts and pixmap
// references with zombies; the private copies of pixmaps against Xvfb.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/model/resource.h"

#include <X11/Xutil.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/gc.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/describe.h"
#include "Xext/trell/recording.h"
#include "runtime/logging.h"
#include "runtime/outbuffer.h"
#include "support/xvfb.h"
#include "xhelpers/divede.h"
#include "xhelpers/ximage.h"

namespace {

constexpr uint32_t shift = 21;
constexpr uint32_t mask = 0x1FFFFF;

constexpr uint32_t idOf(uint32_t row, uint32_t low)
{
    return row << shift | low;
}

struct WrittenRequest {
    uint8_t major;
    uint32_t id;
};

// A RequestWriter that keeps what was written to it.
struct CapturedLink {
    DisplayLink link{};
    std::vector<WrittenRequest> written;
    std::vector<std::vector<uint8_t>> storage;

    explicit CapturedLink(RealDisplay *realDisplay) {
        link.realDisplay = realDisplay;
        link.writer.reserve = reserve;
        link.writer.user = this;
    }
    static uint8_t *reserve(void *user, uint8_t major, uint8_t, uint32_t length) {
        auto *self = static_cast<CapturedLink *>(user);
        self->storage.emplace_back(length);
        self->written.push_back({major, 0});
        return self->storage.back().data();
    }
    // The ids of the written FreePixmap requests.
    std::vector<uint32_t> freedPixmaps() const {
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < written.size(); i++) {
            uint32_t id;
            memcpy(&id, storage[i].data() + 4, 4);
            if (written[i].major == 54)
                ids.push_back(id);
        }
        return ids;
    }
};

// Saves and restores the globals the table reads, and frees every row the
// test left behind.
class ResTable : public ::testing::Test {
protected:
    void SetUp() override {
        savedShift = proxyState->idShift;
        savedMask = proxyState->idMask;
        savedClient = currentClient;
        savedClients = clientList;
        savedScreens = proxyState->metaScreens;
        savedScreenCount = proxyState->metaScreenCount;
        proxyState->idShift = shift;
        proxyState->idMask = mask;
        currentClient = NULL;
        clientList = NULL;
        proxyState->metaScreens = NULL;
        proxyState->metaScreenCount = 0;
        for (uint32_t row = 0; row < 4; row++)
            ASSERT_EQ(resInitRow(row), 1);
    }
    void TearDown() override {
        currentClient = NULL;
        resFreeAll();
        EXPECT_EQ(proxyState->zombiePixmaps, nullptr);
        EXPECT_EQ(proxyState->proxyFonts, nullptr);
        proxyState->idShift = savedShift;
        proxyState->idMask = savedMask;
        currentClient = savedClient;
        clientList = savedClients;
        proxyState->metaScreens = savedScreens;
        proxyState->metaScreenCount = savedScreenCount;
    }

    ProxyPixmap *newPixmap(uint32_t id, ProxyClient *creator, MetaScreen *screen = NULL) {
        auto *pixmap = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
        pixmap->id = id;
        pixmap->width = pixmap->height = 4;
        pixmap->depth = 24;
        pixmap->creator = creator;
        pixmap->screen = screen;
        EXPECT_EQ(resAdd(id, resKindPixmap, pixmap), 1);
        return pixmap;
    }
    ProxyFont *openFont(const char *name, uint32_t id) {
        ProxyFont *font = resFindFontByName(name);
        if (font) {
            resRefFont(font, id);
        } else {
            font = resNewFont(name, static_cast<uint32_t>(strlen(name)));
            font->firstId = id;
        }
        EXPECT_EQ(resAdd(id, resKindFont, font), 1);
        return font;
    }
    static bool isZombie(const ProxyPixmap *pixmap) {
        for (ProxyPixmap *z = proxyState->zombiePixmaps; z; z = z->zombieNext)
            if (z == pixmap)
                return true;
        return false;
    }

    uint32_t savedShift = 0, savedMask = 0, savedScreenCount = 0;
    ProxyClient *savedClient = NULL, *savedClients = NULL;
    MetaScreen *savedScreens = NULL;
};

// Fills row 1 with the steps' entry counts, ids from 100 on (past the
// client's last id they start again at 100); at each step the next entry
// must take the row from bucketsBefore to bucketsAfter, and every entry made
// so far must still be found, the newer of two entries of one id first.
struct GrowthStep {
    int32_t entriesBefore, bucketsBefore, bucketsAfter, bitsAfter;
};

void fillRowThrough(const std::vector<GrowthStep> &steps)
{
    const ResourceRow &row = proxyState->resourceRows[1];
    int marker[2];
    ASSERT_EQ(resAdd(idOf(1, 7), resKindVisual, &marker[0]), 1);
    ASSERT_EQ(resAdd(idOf(1, 7), resKindVisual, &marker[1]), 1);
    auto idAt = [](uint32_t n) { return idOf(1, 100 + (n - 100) % (proxyState->idMask - 99)); };
    uint32_t low = 100;
    for (const GrowthStep &step : steps) {
        SCOPED_TRACE(step.entriesBefore);
        while (row.entryCount < step.entriesBefore)
            ASSERT_EQ(resAdd(idAt(low++), resKindVisual, NULL), 1);
        EXPECT_EQ(row.bucketCount, step.bucketsBefore);
        ASSERT_EQ(resAdd(idAt(low++), resKindVisual, NULL), 1);
        EXPECT_EQ(row.bucketCount, step.bucketsAfter);
        EXPECT_EQ(row.hashBits, step.bitsAfter);
        EXPECT_EQ(resLookupAny(idOf(1, 7)), &marker[1]);
        for (uint32_t n = 100; n < low; n++)
            ASSERT_EQ(resLookupKind(idAt(n), NULL), (uint32_t)resKindVisual) << n;
        EXPECT_EQ(resLookupKind(idOf(1, 50), NULL), (uint32_t)resKindNone);
    }
}

TEST_F(ResTable, RowDoublesAtOnePerBucketWithItsEntries) {
    fillRowThrough({
        {64, 64, 128, 7},
        {128, 128, 256, 8},
        {1024, 1024, 2048, 11},
        {2048, 2048, 4096, 12},
        {65536, 65536, 131072, 17},
    });
}

TEST_F(ResTable, RowGrowsNoFurtherThanTheBitsOfAClientsIds) {
    // 12 bits of ids: 4096 buckets hold one id each, more would stay empty.
    proxyState->idMask = 0xFFF;
    fillRowThrough({
        {2048, 2048, 4096, 12},
        {8192, 4096, 4096, 12},
    });
}

TEST_F(ResTable, OneRemoveTakesEveryEntryOfTheIdAndKeepsTheCallersKind) {
    struct Case {
        const char *name;
        uint32_t keptKind;
        bool pixmapReleased, cursorReleased;
    } cases[] = {
        {"release all", 0, true, true},
        {"keep the pixmap", resKindPixmap, false, true},
        {"keep the cursor", resKindCursor, true, false},
    };
    const uint32_t id = idOf(1, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One further reference each, so that a release is visible and
        // leaves the record alive.
        ProxyPixmap *pixmap = newPixmap(id, NULL);
        pixmap->references = 1;
        ProxyCursor *cursor = resNewCursor(id, 0);
        ASSERT_NE(cursor, nullptr);
        cursor->references = 1;
        resRemove(id, c.keptKind);
        EXPECT_EQ(resLookupAny(id), nullptr);
        EXPECT_EQ(isZombie(pixmap), c.pixmapReleased);
        EXPECT_EQ(pixmap->references, c.pixmapReleased ? 0 : 1);
        EXPECT_EQ(cursor->id, c.cursorReleased ? 0u : id);
        EXPECT_EQ(cursor->references, c.cursorReleased ? 0 : 1);
        pixmap->references = 0;
        resReleasePixmap(pixmap, 0);
        cursor->references = 0;
        resReleaseCursor(cursor);
    }
}

TEST_F(ResTable, LookupsAnswerByKindAndNewestFirst) {
    int window;
    // The GC is released with the id: a record of its own.
    auto *gc = static_cast<ProxyGC *>(calloc(1, sizeof(ProxyGC)));
    ASSERT_EQ(resAdd(idOf(2, 1), resKindWindow, &window), 1);
    ASSERT_EQ(resAdd(idOf(2, 1), resKindGC, gc), 1);
    void *object = NULL;
    EXPECT_EQ(resLookupKind(idOf(2, 1), &object), (uint32_t)resKindGC);
    EXPECT_EQ(object, gc);
    EXPECT_EQ(resLookupWindow(idOf(2, 1)), &window);
    EXPECT_EQ(resLookupGC(idOf(2, 1)), gc);
    EXPECT_EQ(resLookupPixmap(idOf(2, 1)), nullptr);
    // Rows out of use and rows past the table find nothing.
    EXPECT_EQ(resLookupAny(idOf(9, 1)), nullptr);
    EXPECT_EQ(resLookupAny(idOf(1024, 1)), nullptr);
    resRemove(idOf(2, 1), resKindWindow);
    EXPECT_EQ(resLookupAny(idOf(2, 1)), nullptr);
}

// A row remembers the entry it found last; what it remembers must follow
// every change of the id: a newer entry, a remove, a freed row, a reuse.
TEST_F(ResTable, RepeatedLookupsFollowChangesOfTheId) {
    int first, newer, reused;
    const uint32_t id = idOf(2, 9);
    ASSERT_EQ(resAdd(id, resKindVisual, &first), 1);
    EXPECT_EQ(resLookupAny(id), &first);
    ASSERT_EQ(resAdd(id, resKindVisual, &newer), 1);
    EXPECT_EQ(resLookupAny(id), &newer);
    EXPECT_EQ(resLookup(id, resKindVisual), &newer);
    resRemove(id, 0);
    EXPECT_EQ(resLookupAny(id), nullptr);
    ASSERT_EQ(resAdd(id, resKindVisual, &reused), 1);
    EXPECT_EQ(resLookupAny(id), &reused);
    // Another id of the row in between, then the freed row in use again.
    ASSERT_EQ(resAdd(idOf(2, 10), resKindVisual, &first), 1);
    EXPECT_EQ(resLookupAny(idOf(2, 10)), &first);
    EXPECT_EQ(resLookupAny(id), &reused);
    resFreeClient(2);
    ASSERT_EQ(resInitRow(2), 1);
    EXPECT_EQ(resLookupAny(id), nullptr);
    EXPECT_EQ(resLookupAny(idOf(2, 10)), nullptr);
}

TEST_F(ResTable, AddToARowOutOfUseReleasesTheObject) {
    ProxyCursor *cursor = resNewCursor(idOf(9, 1), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(resLookupAny(idOf(9, 1)), nullptr);
}

TEST_F(ResTable, BadIdChoice) {
    ProxyClient client{};
    client.index = 2;
    ASSERT_EQ(resAdd(idOf(2, 3), resKindVisual, NULL), 1);
    struct Case {
        const char *name;
        ProxyClient *current;
        uint32_t id;
        int expected;
    } cases[] = {
        {"own range, unused", &client, idOf(2, 4), 0},
        {"own range, taken", &client, idOf(2, 3), 1},
        {"other client's range, unused", &client, idOf(3, 4), 1},
        {"row of no client", &client, idOf(0, 4), 1},
        {"no current client", NULL, idOf(2, 4), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        currentClient = c.current;
        EXPECT_EQ(resBadIdChoice(c.id), c.expected);
    }
}

TEST_F(ResTable, NewIdsSkipTakenAndZombieIds) {
    ProxyClient client{};
    client.index = 2;
    client.idCounter = 10;
    clientList = &client;
    ASSERT_EQ(resAdd(idOf(2, 9), resKindVisual, NULL), 1);
    ProxyPixmap *zombie = newPixmap(idOf(2, 8), &client);
    zombie->references = 1;
    resRemove(idOf(2, 8), 0);
    ASSERT_TRUE(isZombie(zombie));
    EXPECT_EQ(resNewId(&client), idOf(2, 7));
    EXPECT_EQ(resNewId(NULL), idOf(2, 6));
    clientList = NULL;
    resInternalIdCounter = 0x400000;
    EXPECT_EQ(resNewId(NULL), 0x400001u);
    zombie->references = 0;
    resReleasePixmap(zombie, 0);
}

TEST_F(ResTable, ReleaseByKind) {
    ProxyClient recorder{};
    recorder.recordContextEnabled = 1;
    ASSERT_EQ(resAdd(idOf(1, 1), resKindRecordContext, &recorder), 1);
    ProxyFont *font = openFont("fixed", idOf(1, 2));
    ProxyPixmap *pixmap = newPixmap(idOf(1, 3), NULL);
    int visual;
    ASSERT_EQ(resAdd(idOf(1, 4), resKindVisual, &visual), 1);
    ASSERT_EQ(proxyState->proxyFonts, font);

    resRemove(idOf(1, 1), 0);
    EXPECT_EQ(recorder.recordContextEnabled, 0);
    resRemove(idOf(1, 2), 0);
    EXPECT_EQ(proxyState->proxyFonts, nullptr);
    resRemove(idOf(1, 3), 0); // freed outright: the sanitizers see a leak otherwise
    EXPECT_FALSE(isZombie(pixmap));
    resRemove(idOf(1, 4), 0);
    EXPECT_EQ(proxyState->resourceRows[1].entryCount, 0);
}

TEST_F(ResTable, FontIsSharedAcrossNameCasesUntilItsLastHolder) {
    struct Case {
        const char *name;
        bool closeFirstIdFirst;
    } cases[] = {{"close the second id first", false}, {"close the first id first", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyFont *fixed = openFont("fixed", idOf(1, 1));
        ProxyFont *other = openFont("cursor", idOf(1, 2));
        EXPECT_EQ(other->serial, fixed->serial + 1);
        EXPECT_EQ(openFont("FIXED", idOf(2, 1)), fixed);
        EXPECT_EQ(fixed->references, 1);
        EXPECT_STREQ(fixed->name, "fixed");

        uint32_t first = c.closeFirstIdFirst ? idOf(1, 1) : idOf(2, 1);
        uint32_t second = c.closeFirstIdFirst ? idOf(2, 1) : idOf(1, 1);
        resRemove(first, 0);
        EXPECT_EQ(resFindFontByName("Fixed"), fixed);
        EXPECT_EQ(fixed->firstId, c.closeFirstIdFirst ? 0u : idOf(1, 1));
        resRemove(second, 0);
        EXPECT_EQ(resFindFontByName("fixed"), nullptr);
        EXPECT_EQ(proxyState->proxyFonts, other);
        EXPECT_EQ(other->prev, other);
        resRemove(idOf(1, 2), 0);
    }
}

TEST_F(ResTable, WalksByKind) {
    for (uint32_t row : {2u, 0u, 1u})
        ASSERT_EQ(resAdd(idOf(row, 5), resKindVisual, NULL), 1);
    ASSERT_EQ(resAdd(idOf(1, 6), resKindHead, NULL), 1);
    uint32_t count = 0;
    uint32_t *ids = resListIdsOfKind(resKindVisual, &count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(ids[0], idOf(0, 5));
    EXPECT_EQ(ids[1], idOf(1, 5));
    EXPECT_EQ(ids[2], idOf(2, 5));
    free(ids);
    EXPECT_EQ(resListIdsOfKind(resKindFont, &count), nullptr);
    EXPECT_EQ(count, 0u);

    int visits = 0;
    auto stopAtSecond = [](uint32_t, void *, ProxyClient *, void *user, void *) {
        return ++*static_cast<int *>(user) < 2 ? 1 : 0;
    };
    EXPECT_EQ(resForEachOfKind(resKindVisual, stopAtSecond, &visits, NULL), 0);
    EXPECT_EQ(visits, 2);
}

TEST_F(ResTable, RetainedTemporaryRowsAloneAreFreed) {
    ProxyClient client{};
    currentClient = &client;
    proxyState->resourceRows[2].state = resRowRetainedTemporary;
    ASSERT_EQ(resAdd(idOf(1, 1), resKindVisual, NULL), 1);
    ASSERT_EQ(resAdd(idOf(2, 1), resKindVisual, NULL), 1);
    resFreeRetainedTemporary();
    EXPECT_EQ(proxyState->resourceRows[2].bucketCount, 0);
    EXPECT_EQ(proxyState->resourceRows[1].entryCount, 1);
    EXPECT_EQ(currentClient, &client);
}

TEST_F(ResTable, UnknownDrawableGivesTheFirstScreenAndKeepsTheObject) {
    MetaScreen screens[2]{};
    screens[0].next = &screens[1];
    proxyState->metaScreens = &screens[0];
    proxyState->metaScreenCount = 2;
    ProxyClient client{};
    int old;
    client.lookupObject = &old;
    ProxyPixmap *pixmap = newPixmap(idOf(1, 1), NULL, &screens[1]);

    EXPECT_EQ(resLookupDrawable(&client, idOf(1, 2)), &screens[0]);
    EXPECT_EQ(client.lookupKind, (uint32_t)resKindNone);
    EXPECT_EQ(client.lookupObject, &old);
    EXPECT_EQ(resLookupDrawable(&client, idOf(1, 1)), &screens[1]);
    EXPECT_EQ(client.lookupKind, (uint32_t)resKindPixmap);
    EXPECT_EQ(client.lookupObject, pixmap);
    EXPECT_EQ(client.lookupScreen, &screens[1]);
}

// ---- Pixmap references: zombies and FreePixmap toward the display ----

class ResPixmaps : public ResTable {
protected:
    void SetUp() override {
        ResTable::SetUp();
        creator.index = 1;
        user.index = 2;
        screen.heads = &heads[0];
        for (int i = 0; i < 2; i++) {
            heads[i].metaScreen = &screen;
            heads[i].realDisplay = &displays[0];
        }
        heads[0].next = &heads[1];
        heads[0].prev = &heads[1];
        heads[1].prev = &heads[0];
    }
    void becomeClient(ProxyClient *client, std::vector<CapturedLink *> links) {
        linkArray.clear();
        for (CapturedLink *link : links)
            linkArray.push_back(&link->link);
        client->links = linkArray.data();
        client->linkCount = static_cast<uint32_t>(linkArray.size());
        currentClient = client;
    }

    ProxyClient creator{}, user{};
    RealDisplay displays[2]{};
    Head heads[2]{};
    MetaScreen screen{};
    std::vector<DisplayLink *> linkArray;
};

TEST_F(ResPixmaps, ZombieLivesWhileReferencedAndIsFreedAtTheLastRelease) {
    CapturedLink link(&displays[0]);
    const uint32_t id = idOf(1, 1);
    ProxyPixmap *pixmap = newPixmap(id, &creator, &screen);
    // Another client's window takes it as background, then its creator
    // frees the id.
    resRefPixmap(pixmap, idOf(2, 1));
    becomeClient(&creator, {&link});
    resRemove(id, 0);
    EXPECT_EQ(resLookupPixmap(id), nullptr);
    EXPECT_TRUE(isZombie(pixmap));
    EXPECT_TRUE(link.freedPixmaps().empty());
    EXPECT_EQ(resPixmapOnHead(pixmap, &heads[0]), id);

    becomeClient(&user, {&link});
    resReleasePixmap(pixmap, 0);
    EXPECT_EQ(proxyState->zombiePixmaps, nullptr);
    EXPECT_EQ(link.freedPixmaps(), std::vector<uint32_t>{id});
}

TEST_F(ResPixmaps, ZombieOfAGoneCreatorIsNotFreedOnTheDisplay) {
    CapturedLink link(&displays[0]);
    ProxyPixmap *pixmap = newPixmap(idOf(1, 1), &creator, &screen);
    ProxyPixmap *other = newPixmap(idOf(2, 1), &user, &screen);
    resRefPixmap(pixmap, idOf(2, 9));
    resRefPixmap(other, idOf(1, 9));
    resFreeClient(1); // the creator went away: its connection freed the pixmap
    ASSERT_TRUE(isZombie(pixmap));
    EXPECT_EQ(pixmap->creator, nullptr);
    EXPECT_EQ(other->creator, &user);
    EXPECT_EQ(proxyState->resourceRows[1].bucketCount, 0);

    becomeClient(&user, {&link});
    resReleasePixmap(pixmap, 0);
    EXPECT_TRUE(link.freedPixmaps().empty());
    other->references = 0;
}

TEST_F(ResPixmaps, FreePixmapOncePerLinkThatHoldsIt) {
    struct Case {
        const char *name;
        bool headsOnTwoDisplays;
        size_t links;
        size_t expectedPerLink;
    } cases[] = {
        {"two heads of one display share the link", false, 1, 1},
        {"two heads on two displays, a link to each", true, 2, 1},
        {"two heads on two displays, one link", true, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        heads[1].realDisplay = &displays[c.headsOnTwoDisplays ? 1 : 0];
        CapturedLink first(&displays[0]), second(&displays[1]);
        std::vector<CapturedLink *> links = {&first, &second};
        links.resize(c.links);
        becomeClient(&creator, links);
        const uint32_t id = idOf(1, 1);
        newPixmap(id, &creator, &screen);
        resRemove(id, 0);
        for (CapturedLink *link : links)
            EXPECT_EQ(link->freedPixmaps(), std::vector<uint32_t>(c.expectedPerLink, id));
    }
}

TEST_F(ResPixmaps, NoFreePixmapWithoutACurrentClient) {
    CapturedLink link(&displays[0]);
    newPixmap(idOf(1, 1), &creator, &screen);
    becomeClient(&creator, {&link});
    currentClient = NULL;
    resFreeClient(1);
    EXPECT_TRUE(link.written.empty());
}

// ---- Private copies and fonts on a real display ----

class ResOnDisplay : public ResPixmaps {
protected:
    static void SetUpTestSuite() { server = new Xvfb(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ResPixmaps::SetUp();
        ASSERT_TRUE(server->ok()) << server->error();
        display = XOpenDisplay(server->display().c_str());
        ASSERT_NE(display, nullptr);
        heads[0].display = heads[1].display = display;
        savedDisplays = realDisplayList;
    }
    void TearDown() override {
        ResPixmaps::TearDown();
        realDisplayList = savedDisplays;
        if (display)
            XCloseDisplay(display);
    }
    unsigned long pixelOf(Drawable drawable) {
        XImage *image = XGetImage(display, drawable, 1, 1, 1, 1, AllPlanes, ZPixmap);
        unsigned long pixel = image ? XGetPixel(image, 0, 0) : 0xDEAD;
        if (image)
            XDestroyImage(image);
        return pixel;
    }
    static Xvfb *server;
    Display *display = nullptr;
    RealDisplay *savedDisplays = nullptr;
};

Xvfb *ResOnDisplay::server = nullptr;

int badDrawables;
int countBadDrawable(Display *, XErrorEvent *event)
{
    badDrawables += event->error_code == BadDrawable;
    return 0;
}

TEST_F(ResOnDisplay, AnotherClientsReferenceCopiesThePixmapOntoEachHead) {
    // The creator's pixmap lives in a connection of its own, which goes away
    // as the client does.
    Display *owner = XOpenDisplay(server->display().c_str());
    ASSERT_NE(owner, nullptr);
    Pixmap source = XCreatePixmap(owner, DefaultRootWindow(owner), 4, 4, 24);
    GC gc = XCreateGC(owner, source, 0, NULL);
    XSetForeground(owner, gc, 0x00AA55);
    XFillRectangle(owner, source, gc, 0, 0, 4, 4);
    XFreeGC(owner, gc);
    XSync(owner, False);

    const uint32_t id = static_cast<uint32_t>(source);
    const uint32_t row = id >> shift;
    ASSERT_LT(row, resRowCount - 1);
    ASSERT_EQ(resInitRow(row), 1);
    ProxyPixmap *pixmap = newPixmap(id, &creator, &screen);
    resRefPixmap(pixmap, idOf(row, 99)); // the creator's own GC: no copies
    EXPECT_EQ(pixmap->headCopies, nullptr);
    resRefPixmap(pixmap, idOf(row + 1, 1));
    std::vector<uint32_t> copies;
    for (PixmapHeadCopy *node = pixmap->headCopies; node; node = node->next)
        copies.push_back(node->pixmap);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(resPixmapOnHead(pixmap, &heads[1]), id);

    XCloseDisplay(owner);
    resRemove(id, 0);
    resFreeClient(row);
    ASSERT_EQ(pixmap->creator, nullptr);
    for (Head &head : heads) {
        uint32_t drawn = resPixmapOnHead(pixmap, &head);
        EXPECT_NE(drawn, id);
        EXPECT_EQ(pixelOf(drawn), 0x00AA55u);
    }
    resReleasePixmap(pixmap, 0);
    resReleasePixmap(pixmap, 0);
    EXPECT_EQ(proxyState->zombiePixmaps, nullptr);

    // The copies are gone from the display too.
    badDrawables = 0;
    auto *oldHandler = XSetErrorHandler(countBadDrawable);
    for (uint32_t copy : copies) {
        Window root;
        int x, y;
        unsigned width, height, border, depth;
        XGetGeometry(display, copy, &root, &x, &y, &width, &height, &border, &depth);
    }
    XSync(display, False);
    XSetErrorHandler(oldHandler);
    EXPECT_EQ(badDrawables, 2);
}

TEST_F(ResOnDisplay, SharedFontGetsItsGlyphsAndIsClosedAtTheLastId) {
    proxyState->metaScreens = &screen;
    proxyState->metaScreenCount = 1;
    displays[0].display = display;
    realDisplayList = &displays[0];
    ProxyFont *font = openFont("fixed", idOf(1, 1));
    font->info = XLoadQueryFont(display, "fixed");
    ASSERT_NE(font->info, nullptr);
    const Font fid = font->info->fid;
    EXPECT_EQ(font->glyphImage, nullptr);
    ASSERT_EQ(openFont("FIXED", idOf(2, 1)), font);
    EXPECT_NE(font->glyphImage, nullptr);
    EXPECT_NE(font->glyphCells, nullptr);

    resRemove(idOf(1, 1), 0);
    resRemove(idOf(2, 1), 0);
    EXPECT_EQ(proxyState->proxyFonts, nullptr);
    // Closed on the display: a query of the font id finds nothing.
    EXPECT_EQ(XQueryFont(display, fid), nullptr);
}

// ---- GCs and colormaps released by kind ----

TEST_F(ResPixmaps, FreeingAGCReleasesItsPixmapsFontAndArrays) {
    CapturedLink link(&displays[0]);
    becomeClient(&creator, {&link});
    ProxyPixmap *tile = newPixmap(idOf(1, 1), &creator, &screen);
    ProxyPixmap *stipple = newPixmap(idOf(1, 2), &creator, &screen);
    ProxyPixmap *clipMask = newPixmap(idOf(1, 3), &creator, &screen);
    ProxyFont *font = openFont("fixed", idOf(1, 4));
    auto *gc = static_cast<ProxyGC *>(calloc(1, sizeof(ProxyGC)));
    gc->id = idOf(1, 5);
    gc->screen = &screen;
    gc->tilePixmap = tile;
    gc->stipplePixmap = stipple;
    gc->clipMaskPixmap = clipMask;
    for (ProxyPixmap *pixmap : {tile, stipple, clipMask})
        resRefPixmap(pixmap, gc->id);
    gc->fontRecord = font;
    resRefFont(font, gc->id);
    gc->dashList = static_cast<uint8_t *>(calloc(2, 1));
    gc->dashListLength = 2;
    gc->clipRectangles = static_cast<GCRectangle *>(calloc(2, sizeof(GCRectangle)));
    gc->clipRectangleCount = 2;
    ASSERT_EQ(resAdd(gc->id, resKindGC, gc), 1);

    // The client frees the tile and the clip mask and closes the font while
    // the GC still uses them; the stipple keeps its id.
    resRemove(idOf(1, 1), 0);
    resRemove(idOf(1, 3), 0);
    resRemove(idOf(1, 4), 0);
    EXPECT_TRUE(isZombie(tile));
    EXPECT_TRUE(isZombie(clipMask));
    EXPECT_TRUE(link.freedPixmaps().empty());
    EXPECT_EQ(proxyState->proxyFonts, font);

    resRemove(gc->id, 0);
    EXPECT_EQ(resLookupAny(idOf(1, 5)), nullptr);
    EXPECT_EQ(proxyState->zombiePixmaps, nullptr);
    EXPECT_EQ(link.freedPixmaps(), (std::vector<uint32_t>{idOf(1, 1), idOf(1, 3)}));
    EXPECT_EQ(proxyState->proxyFonts, nullptr);
    EXPECT_EQ(resLookupPixmap(idOf(1, 2)), stipple);
    EXPECT_EQ(stipple->references, 0);
}

TEST_F(ResTable, FreedColormapLeavesItsScreensInstalledList) {
    const uint32_t a = idOf(1, 1), b = idOf(1, 2), c = idOf(1, 3);
    struct Case {
        const char *name;
        std::vector<uint32_t> installed;
        uint32_t freed;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"first", {a, b, c}, a, {b, c}},
        {"middle", {a, b, c}, b, {a, c}},
        {"last", {a, b, c}, c, {a, b}},
        {"not installed", {a, c}, b, {a, c}},
        {"installed twice", {b, a, b}, b, {a}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint32_t> ids = k.installed, otherIds = {k.freed};
        MetaScreen own{}, other{};
        own.installedColormaps = ids.data();
        own.installedColormapCount = static_cast<uint32_t>(ids.size());
        other.installedColormaps = otherIds.data();
        other.installedColormapCount = 1;
        auto *colormap = static_cast<ProxyColormap *>(calloc(1, sizeof(ProxyColormap)));
        colormap->id = k.freed;
        colormap->screen = &own;
        colormap->cells = static_cast<ColorCellEntry *>(calloc(2, sizeof(ColorCellEntry)));
        colormap->cellCount = 2;
        ASSERT_EQ(resAdd(k.freed, resKindColormap, colormap), 1);

        resRemove(k.freed, 0);
        EXPECT_EQ(resLookupAny(k.freed), nullptr);
        EXPECT_EQ(std::vector<uint32_t>(ids.data(), ids.data() + own.installedColormapCount),
                  k.expected);
        EXPECT_EQ(other.installedColormapCount, 1u); // another screen's list is its own
    }
}

TEST_F(ResTable, FreedCursorIsNoLongerThePointersCursor) {
    ProxyCursor *cursor = resNewCursor(idOf(1, 1), 0);
    ASSERT_NE(cursor, nullptr);
    proxyState->pointerCursor = cursor;
    resRemove(idOf(1, 1), 0);
    EXPECT_EQ(proxyState->pointerCursor, nullptr);
}

// Two MetaScreens of two and one Heads; a third not yet set up holds 0 as
// its ids.
class ResDisplayIds : public ResTable {
protected:
    void SetUp() override {
        ResTable::SetUp();
        const uint32_t headIds[4][3] = {{0x500, 0x600, 0x700},
                                        {0x510, 0x610, 0x710},
                                        {0x520, 0x620, 0x720},
                                        {0x530, 0x630, 0x730}};
        for (int i = 0; i < 4; i++) {
            heads[i].realRoot = headIds[i][0];
            heads[i].rootWindow = headIds[i][1];
            heads[i].defaultColormap = headIds[i][2];
        }
        heads[0].next = &heads[1];
        const uint32_t screenIds[3][2] = {{0x100, 0x101}, {0x200, 0x201}, {0, 0}};
        Head *firstHeads[3] = {&heads[0], &heads[2], &heads[3]};
        for (int i = 0; i < 3; i++) {
            screens[i].next = i < 2 ? &screens[i + 1] : NULL;
            screens[i].heads = firstHeads[i];
            screens[i].rootId = screenIds[i][0];
            screens[i].defaultColormap = screenIds[i][1];
        }
        proxyState->metaScreens = &screens[0];
        proxyState->metaScreenCount = 3;
    }
    Head heads[4]{};
    MetaScreen screens[3]{};
};

TEST_F(ResDisplayIds, RootsAndDefaultColormapsBecomeTheFirstHeads) {
    struct Case {
        const char *name;
        uint32_t id, kind, expected;
    } cases[] = {
        {"first root, as a window", 0x100, resKindWindow, 0x600},
        {"first root, as the real root", 0x100, resKindRealRoot, 0x500},
        {"second root, as a window", 0x200, resKindWindow, 0x620},
        {"second root, as the real root", 0x200, resKindRealRoot, 0x520},
        {"first default colormap", 0x101, resKindColormap, 0x700},
        {"second default colormap", 0x201, resKindColormap, 0x720},
        {"a colormap asked as a real root", 0x201, resKindRealRoot, 0x720},
        {"ordinary id", 0x4200001, resKindWindow, 0x4200001},
        {"ordinary id as a real root", 0x4200001, resKindRealRoot, 0x4200001},
        {"a Head's own id", 0x600, resKindWindow, 0x600},
        {"None", 0, resKindColormap, 0},
        {"None as a real root", 0, resKindRealRoot, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resToDisplayId(c.id, c.kind), c.expected);
    }
}

uint8_t *filledBuffer(size_t size, uint8_t value)
{
    auto *buffer = static_cast<uint8_t *>(malloc(size));
    memset(buffer, value, size);
    return buffer;
}

// The sanitizer build turns an early free into a use-after-free report
// and a missing one into a leak.
TEST_F(ResTable, CursorImagesLiveUntilTheLastReference) {
    struct Case {
        const char *name;
        uint32_t frames;
    } cases[] = {{"core cursor", 0}, {"animated cursor of 3 frames", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = idOf(1, 1);
        ProxyCursor *cursor = resNewCursor(id, c.frames);
        ASSERT_NE(cursor, nullptr);
        ASSERT_NE(cursor->images, nullptr);
        for (uint32_t i = 0; i <= c.frames; i++) {
            const CursorImage zero{};
            EXPECT_EQ(memcmp(&cursor->images[i], &zero, sizeof zero), 0) << i;
        }
        // Every frame a picture; the first one's mask is its image buffer,
        // the others have masks of their own.
        const uint32_t filledFrames = c.frames ? c.frames : 1;
        for (uint32_t i = 0; i < filledFrames; i++) {
            CursorImage &frame = cursor->images[i];
            frame.width = frame.height = 16;
            frame.bitsPerPixel = 1;
            frame.delay = 50;
            frame.image = filledBuffer(xrcCursorImageSize(&frame), uint8_t(i + 1));
            frame.mask = i == 0 ? frame.image : filledBuffer(xrcCursorImageSize(&frame), 0xF0);
        }
        cursor->references = 1; // a window's cursor attribute holds it
        resRemove(id, 0);
        EXPECT_EQ(cursor->id, 0u);
        EXPECT_EQ(cursor->references, 0);
        for (uint32_t i = 0; i < filledFrames; i++) {
            EXPECT_EQ(cursor->images[i].image[31], uint8_t(i + 1)) << i;
            EXPECT_EQ(cursor->images[i].mask[0], i == 0 ? 1 : 0xF0) << i;
        }
        resReleaseCursor(cursor);
    }
}

// A Recording of drawing into an OutBuffer no one reads: the font ids and
// serials it holds described are the calls that reached the recorder.
class ResFontTaps : public ResTable {
protected:
    static int noPending(void *) { return 1; }
    void SetUp() override {
        ResTable::SetUp();
        tool = static_cast<ProxyClient *>(calloc(1, sizeof(ProxyClient)));
        outbInit(&tool->output, -1, noPending, tool);
        recording = trellNewRecording(tool, 0, 0);
        ASSERT_NE(recording, nullptr);
        recording->kinds[kindDrawingMembers] = 1;
    }
    void TearDown() override {
        trellEndRecording(recording, "test", stopWait);
        trellReapRecordings();
        outbRelease(&tool->output);
        free(tool);
        ResTable::TearDown();
    }
    std::vector<uint32_t> described() const {
        const TrellDescribed *d = recording->described;
        if (!d)
            return {};
        return std::vector<uint32_t>(d->fonts.keys, d->fonts.keys + d->fonts.count);
    }
    ProxyClient *tool = nullptr;
    Recording *recording = nullptr;
};

TEST_F(ResFontTaps, FurtherIdIsDescribedOnlyWhileRecording) {
    for (bool recorded : {false, true}) {
        SCOPED_TRACE(recorded);
        uint32_t saved = recordingCount;
        recordingCount = recorded ? saved : 0;
        ProxyFont *font = openFont("fixed", idOf(1, 1));
        // The glyphs the display would have given it.
        font->glyphImage = ximgCreateImage(ximgBitmapFormat(), 8, 8);
        openFont("fixed", idOf(2, 1));
        recordingCount = saved;
        std::vector<uint32_t> expected;
        if (recorded)
            expected = {static_cast<uint32_t>(font->serial), idOf(1, 1), idOf(2, 1)};
        EXPECT_EQ(described(), expected);
        resRemove(idOf(2, 1), 0);
        resRemove(idOf(1, 1), 0);
        EXPECT_EQ(resFindFontByName("fixed"), nullptr);
        EXPECT_EQ(described(), std::vector<uint32_t>{});
    }
}

TEST_F(ResFontTaps, ClosedIdsAndSerialsAreForgottenForFontsWithGlyphs) {
    struct Case {
        const char *name;
        bool recorded;
        bool glyphs;
        int32_t references;
        uint32_t removedId;
        bool serialKept;
        bool idKept;
    } cases[] = {
        {"an id closed, holders left", true, true, 1, idOf(1, 1), true, false},
        {"an id closed, holders left, no glyphs", true, false, 1, idOf(1, 1), true, true},
        {"a GC lets go, holders left", true, true, 1, 0, true, true},
        {"the last id closed: serial and id", true, true, 0, idOf(1, 1), false, false},
        {"the last holder a GC: the serial", true, true, 0, 0, false, true},
        {"the last id closed, no glyphs", true, false, 0, idOf(1, 1), true, true},
        {"nothing recorded", false, true, 0, idOf(1, 1), true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyFont *font = resNewFont("fixed", 5);
        ASSERT_NE(font, nullptr);
        font->firstId = idOf(1, 1);
        font->glyphImage = ximgCreateImage(ximgBitmapFormat(), 8, 8);
        trellRecordFont(font, idOf(1, 1), NULL);
        uint32_t serial = static_cast<uint32_t>(font->serial);
        ASSERT_EQ(described(), (std::vector<uint32_t>{serial, idOf(1, 1)}));
        font->references = c.references;
        if (!c.glyphs) {
            XDestroyImage(font->glyphImage);
            font->glyphImage = NULL;
        }
        uint32_t saved = recordingCount;
        recordingCount = c.recorded ? saved : 0;
        resReleaseFont(font, c.removedId);
        recordingCount = saved;
        std::vector<uint32_t> expected;
        if (c.serialKept)
            expected.push_back(serial);
        if (c.idKept)
            expected.push_back(idOf(1, 1));
        EXPECT_EQ(described(), expected);
        if (c.references) {
            EXPECT_EQ(font->firstId, c.removedId ? 0u : idOf(1, 1));
            resReleaseFont(font, 0);
        }
        EXPECT_EQ(proxyState->proxyFonts, nullptr);
        trellForgetFontId(serial);
        trellForgetFontId(idOf(1, 1));
    }
}

} // namespace
