// Proxy/requests/xcorefont_test.cpp - the font-path and pixmap requests against a
// fake display: which SetFontPath requests reach the display, the path the
// model keeps, the client's font-path request number, malformed STR lists;
// an OpenFont the display refuses leaving the model;
// the depth and visual of new pixmaps, their refusals, and a freed pixmap
// that lives on as a window's background.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/xcore.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "runtime/strings.h"
#include "Proxy/screens/visualfixtures.h"
#include "support/wirebytes.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::string> Path;

// SetFontPath of the STRs, each with its length byte, padded; extra bytes
// (a forged list) go behind the STRs before the padding.
Bytes setFontPath(const Path &path, uint16_t count, const Bytes &extra = {})
{
    Bytes b = {X_SetFontPath, 0, 0, 0, (uint8_t)count, (uint8_t)(count >> 8), 0, 0};
    for (const std::string &element : path) {
        b.push_back((uint8_t)element.size());
        b.insert(b.end(), element.begin(), element.end());
    }
    b.insert(b.end(), extra.begin(), extra.end());
    while (b.size() % 4)
        b.push_back(0);
    b[2] = (uint8_t)(b.size() / 4);
    b[3] = (uint8_t)(b.size() / 4 >> 8);
    return b;
}

Path pathOf(const ArgVector &vector)
{
    return Path(vector.strings, vector.strings + vector.count);
}

void setPath(ArgVector *vector, const Path &path)
{
    std::vector<char *> texts;
    for (const std::string &element : path)
        texts.push_back(const_cast<char *>(element.c_str()));
    strArgvFree(vector->count, vector->strings);
    *vector = ArgVector{};
    ASSERT_TRUE(strArgvCopy(&vector->count, &vector->strings, (int)texts.size(), texts.data()));
}

struct FontPathBed : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        passUseCoreHandlers(X_OpenFont, X_FreePixmap);
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        setPath(&defaultFontPath, {"built-ins", "/usr/fonts/misc"});
        setPath(&currentFontPath, {"built-ins", "/usr/fonts/misc"});
        bed.displayReceived(0, 0);
    }
    void TearDown() override
    {
        strArgvFree(defaultFontPath.count, defaultFontPath.strings);
        strArgvFree(currentFontPath.count, currentFontPath.strings);
        defaultFontPath = currentFontPath = ArgVector{};
        currentClient = NULL;
        currentLink = NULL;
    }

    ClientBed bed{1};
    ProxyClient *client = nullptr;
};

TEST_F(FontPathBed, OnlyAPathThatChangesReachesTheDisplay)
{
    const Path defaults = {"built-ins", "/usr/fonts/misc"};
    struct Case {
        const char *name;
        Path asked;
        bool sent;
        Path after;
    } cases[] = {
        {"the current list", defaults, false, defaults},
        {"empty at the default", {}, false, defaults},
        {"a new list", {"/opt/fonts"}, true, {"/opt/fonts"}},
        {"the new list again", {"/opt/fonts"}, false, {"/opt/fonts"}},
        {"the same elements in another order",
         {"/usr/fonts/misc", "built-ins"},
         true,
         {"/usr/fonts/misc", "built-ins"}},
        {"empty away from the default", {}, true, defaults},
    };
    uint32_t sequence = 0;
    uint16_t lastSent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes request = setFontPath(c.asked, (uint16_t)c.asked.size());
        ASSERT_TRUE(bed.sendFromClient(0, request));
        sequence++;
        if (c.sent)
            lastSent = (uint16_t)sequence;
        EXPECT_EQ(bed.displayReceived(0, 0), c.sent ? request : Bytes());
        EXPECT_EQ(pathOf(currentFontPath), c.after);
        EXPECT_EQ(client->fontPathSequence, lastSent) << "the request number of the last one sent";
        EXPECT_TRUE(bed.clientReceived(0).empty());
    }
}

TEST_F(FontPathBed, AListThatDoesNotFillTheRequestIsBadLength)
{
    struct Case {
        const char *name;
        Path strs;
        uint16_t count;
        Bytes extra;
    } cases[] = {
        {"a STR running past the end", {"/a"}, 2, {40, 'x'}},
        {"fewer STRs than counted", {"/abcdef"}, 2, {}},
        {"a word left over behind the list", {"/opt"}, 1, {0, 0, 0, 0}},
        {"bytes behind an empty list", {}, 0, {3, 'a', 'b', 'c'}},
    };
    uint32_t sequence = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes request = setFontPath(c.strs, c.count, c.extra);
        ASSERT_TRUE(bed.sendFromClient(0, request));
        sequence++;
        Bytes toDisplay = bed.displayReceived(0, 0);
        ASSERT_EQ(toDisplay.size(), 4u) << "nothing but the round-trip marker";
        EXPECT_EQ(toDisplay[0], X_GetInputFocus);
        uint16_t marker = (uint16_t)client->links[0]->requestsSent;
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
        Bytes error = bed.clientReceived(0);
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], BadLength);
        EXPECT_EQ((uint32_t)(error[2] | error[3] << 8), sequence);
        EXPECT_EQ((size_t)(error[4] | error[5] << 8), request.size());
        EXPECT_EQ(error[10], X_SetFontPath);
        EXPECT_EQ(pathOf(currentFontPath), Path({"built-ins", "/usr/fonts/misc"}));
        EXPECT_EQ(client->fontPathSequence, 0);
    }
}

// ---- OpenFont ----

Bytes openFont(uint32_t id, const std::string &name)
{
    Bytes b = {X_OpenFont, 0, 0, 0};
    for (int shift = 0; shift < 32; shift += 8)
        b.push_back((uint8_t)(id >> shift));
    b.insert(b.end(), {(uint8_t)name.size(), (uint8_t)(name.size() >> 8), 0, 0});
    b.insert(b.end(), name.begin(), name.end());
    while (b.size() % 4)
        b.push_back(0);
    b[2] = (uint8_t)(b.size() / 4);
    return b;
}

// A font the display refuses to open under an id leaves the model again:
// the id is free and the shared font has one reference less. One it
// accepts stays.
TEST_F(FontPathBed, AnOpenFontTheDisplayRefusesLeavesTheModel)
{
    const uint32_t base = client->links[0]->resourceBase;
    ProxyFont *font = resNewFont("fixed", 5);
    ASSERT_NE(font, nullptr);
    font->firstId = base | 1;
    currentClient = client;
    ASSERT_EQ(resAdd(base | 1, resKindFont, font), 1);
    currentClient = NULL;

    Bytes refused = openFont(base | 2, "FIXED");
    ASSERT_TRUE(bed.sendFromClient(0, refused));
    EXPECT_EQ(bed.displayReceived(0, 0), refused);
    EXPECT_EQ(resLookupFont(base | 2), font);
    EXPECT_EQ(font->references, 1);
    Bytes error = xPacket(0, BadIDChoice, (uint16_t)client->links[0]->requestsSent);
    error[4] = (uint8_t)(base | 2);
    error[5] = (uint8_t)((base | 2) >> 8);
    error[6] = (uint8_t)((base | 2) >> 16);
    error[10] = X_OpenFont;
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, error));
    // The error waits for a round trip of its own; then the client gets it.
    Bytes marker = bed.displayReceived(0, 0);
    ASSERT_EQ(marker, (Bytes{X_GetInputFocus, 0, 1, 0}));
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, (uint16_t)client->links[0]->requestsSent)));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], BadIDChoice);
    EXPECT_EQ(resLookupFont(base | 2), nullptr);
    EXPECT_EQ(font->references, 0);
    EXPECT_EQ(resLookupFont(base | 1), font);

    // Accepted: a later reply settles it and the id stays.
    Bytes accepted = openFont(base | 3, "fixed");
    ASSERT_TRUE(bed.sendFromClient(0, accepted));
    EXPECT_EQ(bed.displayReceived(0, 0), accepted);
    ASSERT_TRUE(bed.sendFromClient(0, {X_GetInputFocus, 0, 1, 0}));
    bed.displayReceived(0, 0);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, (uint16_t)client->links[0]->requestsSent)));
    EXPECT_EQ(bed.clientReceived(0).size(), 32u);
    EXPECT_EQ(resLookupFont(base | 3), font);
    EXPECT_EQ(font->references, 1);

    currentClient = client;
    resRemove(base | 3, resKindNone);
    resRemove(base | 1, resKindNone);
    currentClient = NULL;
    EXPECT_EQ(proxyState->proxyFonts, nullptr);
}

// A NUL ends a font's name: what stands behind it is never read as part
// of it (AddressSanitizer sees to that), and a name that loads no font
// leaves nothing in the model.
TEST_F(FontPathBed, AFontNameEndsAtANul)
{
    const uint32_t base = client->links[0]->resourceBase;
    // The bed's display cannot load fonts: without its Xlib connection the
    // load finds none, as a display without the font would.
    RealDisplay *real = client->links[0]->realDisplay;
    ASSERT_NE(real, nullptr);
    Display *saved = real->display;
    real->display = NULL;
    bool sent =
        bed.sendFromClient(0, openFont(base | 4, std::string("nosuch\0tail-behind-the-nul", 26)));
    real->display = saved;
    ASSERT_TRUE(sent);
    EXPECT_EQ(resLookupFont(base | 4), nullptr);
    EXPECT_EQ(proxyState->proxyFonts, nullptr);
}

// ---- Pixmaps ----

Bytes createPixmap(uint32_t id, uint32_t drawable, uint8_t depth, uint16_t width = 16,
                   uint16_t height = 8)
{
    Bytes b = {X_CreatePixmap, depth, 4, 0};
    appendLe32(b, id);
    appendLe32(b, drawable);
    b.insert(b.end(),
             {(uint8_t)width, (uint8_t)(width >> 8), (uint8_t)height, (uint8_t)(height >> 8)});
    return b;
}

// The request without its last word, its length saying so.
Bytes shortened(Bytes request)
{
    request.resize(request.size() - 4);
    request[2] = (uint8_t)(request.size() / 4);
    return request;
}

Bytes freePixmap(uint32_t id)
{
    Bytes b = {X_FreePixmap, 0, 2, 0};
    appendLe32(b, id);
    return b;
}

// Two MetaScreens without Heads: a 24-bit TrueColor root 0x100 and a root
// 0x200 of an emulated 8-bit PseudoColor visual carried at depth 24.
struct PixmapBed : FontPathBed {
    void SetUp() override
    {
        FontPathBed::SetUp();
        if (HasFatalFailure())
            return;
        savedScreens = proxyState->metaScreens;
        savedScreenCount = proxyState->metaScreenCount;
        savedFormatCount = proxyState->pixmapFormatCount;
        memcpy(savedFormats, proxyState->pixmapFormats, sizeof savedFormats);
        proxyState->metaScreens = NULL;
        proxyState->metaScreenCount = 0;
        proxyState->pixmapFormatCount = 4;
        for (uint8_t depth : {1, 8, 24, 32})
            proxyState->pixmapFormats[depth == 1    ? 0
                                      : depth == 8  ? 1
                                      : depth == 24 ? 2
                                                    : 3] = {depth,
                                                            uint8_t(depth == 24 ? 32 : depth), 32};
        if (!proxyState->resourceRows[0].buckets) {
            ASSERT_EQ(resInitRow(0), 1); // the roots' row
        }
        VisualRecord emulated = plainVisual(0x32, 3, 8);
        emulated.carrierVisualId = 0x31;
        emulated.carrierDepth = 24;
        addScreen(0x100, plainVisual(0x21, 4, 24));
        addScreen(0x200, emulated);
        base = client->links[0]->resourceBase;
    }
    void TearDown() override
    {
        currentClient = client;
        for (uint32_t id : {0x100u, 0x200u})
            resRemoveIfPresent(id);
        for (uint32_t id = base + 1; id < base + 8; id++)
            resRemoveIfPresent(id);
        while (MetaScreen *screen = proxyState->metaScreens) {
            proxyState->metaScreens = screen->next;
            free(screen->visuals);
            free(screen);
        }
        proxyState->metaScreens = savedScreens;
        proxyState->metaScreenCount = savedScreenCount;
        proxyState->pixmapFormatCount = savedFormatCount;
        memcpy(proxyState->pixmapFormats, savedFormats, sizeof savedFormats);
        FontPathBed::TearDown();
    }
    void addScreen(uint32_t root, const VisualRecord &visual)
    {
        MetaScreen *screen = scrNew();
        ASSERT_NE(screen, nullptr);
        screen->visuals = (VisualRecord *)calloc(1, sizeof(VisualRecord));
        screen->visuals[0] = visual;
        screen->visualCount = 1;
        screen->rootVisual = screen->visuals;
        screen->rectangle = Rect{0, 0, 640, 480};
        ASSERT_EQ(winCreateRoot(screen, root, visual.visualId), 1);
    }
    // The error the client got for its last request, once the marker that
    // holds it was answered.
    Bytes heldError()
    {
        Bytes toDisplay = bed.displayReceived(0, 0);
        if (toDisplay.size() != 4 || toDisplay[0] != X_GetInputFocus) {
            ADD_FAILURE() << "more than the marker went out: " << toDisplay.size() << " bytes";
            return {};
        }
        uint16_t marker = (uint16_t)client->links[0]->requestsSent;
        EXPECT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
        return bed.clientReceived(0);
    }

    MetaScreen *savedScreens = nullptr;
    uint32_t savedScreenCount = 0;
    PixmapFormat savedFormats[256] = {};
    uint32_t savedFormatCount = 0;
    uint32_t base = 0;
};

TEST_F(PixmapBed, ANewPixmapTakesTheDrawablesVisualAtItsDepth)
{
    struct Case {
        const char *name;
        uint32_t drawable; // 0: the pixmap of the case before
        uint8_t depth;
        uint32_t visual; // 0: none
        uint8_t sentDepth;
    } cases[] = {
        {"depth 8 on a 24-bit root", 0x100, 8, 0, 8},
        {"the root's own depth", 0x100, 24, 0x21, 24},
        {"depth 1 on the emulated root", 0x200, 1, 0, 1},
        {"the emulated root's depth", 0x200, 8, 0x32, 24},
        {"on a pixmap of the emulated visual", 0, 8, 0x32, 24},
        {"another depth on that pixmap", 0, 24, 0, 24},
        {"the depth of the last format", 0x100, 32, 0, 32},
    };
    uint32_t id = base;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t drawable = c.drawable ? c.drawable : id;
        Bytes request = createPixmap(++id, drawable, c.depth);
        ASSERT_TRUE(bed.sendFromClient(0, request));
        ProxyPixmap *pixmap = resLookupPixmap(id);
        ASSERT_NE(pixmap, nullptr);
        EXPECT_EQ(pixmap->depth, c.depth);
        EXPECT_EQ(pixmap->visual ? pixmap->visual->visualId : 0, c.visual);
        EXPECT_EQ(pixmap->width, 16);
        EXPECT_EQ(pixmap->height, 8);
        EXPECT_EQ(pixmap->creator, client);
        EXPECT_EQ(pixmap->screen, resScreenOfResource(c.drawable ? c.drawable : 0x200));
        Bytes sent = request;
        sent[1] = c.sentDepth;
        EXPECT_EQ(bed.displayReceived(0, 0), sent);
    }
    EXPECT_TRUE(bed.clientReceived(0).empty());
}

TEST_F(PixmapBed, RefusedPixmapsLeaveTheModelAndTheDisplayAlone)
{
    ASSERT_TRUE(bed.sendFromClient(0, createPixmap(base + 1, 0x100, 24)));
    bed.displayReceived(0, 0);
    struct Case {
        const char *name;
        Bytes request;
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        {"an unknown drawable", createPixmap(base + 2, base + 7, 24), BadDrawable, base + 7},
        {"a taken id", createPixmap(base + 1, 0x100, 24), BadIDChoice, base + 1},
        {"another client's id", createPixmap(0x100 + 5, 0x100, 24), BadIDChoice, 0x105},
        {"width 0", createPixmap(base + 2, 0x100, 24, 0, 8), BadValue, 0},
        {"height 0", createPixmap(base + 2, 0x100, 24, 8, 0), BadValue, 0},
        {"depth 7", createPixmap(base + 2, 0x100, 7), BadValue, 7},
        {"a short request", shortened(createPixmap(base + 2, 0x100, 24)), BadLength, 12},
        {"FreePixmap of a window", freePixmap(0x100), BadPixmap, 0x100},
        {"FreePixmap of nothing", freePixmap(base + 3), BadPixmap, base + 3},
    };
    uint32_t sequence = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.request));
        sequence++;
        Bytes error = heldError();
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[1], c.code);
        EXPECT_EQ((uint32_t)(error[2] | error[3] << 8), sequence);
        EXPECT_EQ(le32(&error[4]), c.badValue);
        EXPECT_EQ(error[10], c.request[0]);
    }
    EXPECT_EQ(resLookupPixmap(base + 2), nullptr);
    EXPECT_NE(resLookupPixmap(base + 1), nullptr);
    EXPECT_NE(resLookupWindow(0x100), nullptr);
}

TEST_F(PixmapBed, AWindowBackgroundIsFreedOnTheDisplayWhenTheWindowLetsItGo)
{
    ASSERT_TRUE(bed.sendFromClient(0, createPixmap(base + 1, 0x100, 24)));
    ASSERT_TRUE(bed.sendFromClient(0, createPixmap(base + 2, 0x100, 24)));
    bed.displayReceived(0, 0);
    ProxyPixmap *background = resLookupPixmap(base + 1);
    ASSERT_NE(background, nullptr);
    auto *root = static_cast<ProxyWindow *>(resLookupWindow(0x100));
    ASSERT_NE(root, nullptr);
    currentClient = client; // as ChangeWindowAttributes does
    winSetBackgroundPixmap(root, base + 1);
    currentClient = NULL;
    ASSERT_EQ(root->backgroundPixmap, background);

    // Neither FreePixmap is forwarded: the free pixmap goes out as the
    // proxy's own request, the background not at all.
    ASSERT_TRUE(bed.sendFromClient(0, freePixmap(base + 1)));
    EXPECT_TRUE(bed.displayReceived(0, 0).empty());
    EXPECT_EQ(resLookupPixmap(base + 1), nullptr);
    EXPECT_EQ(proxyState->zombiePixmaps, background);
    ASSERT_TRUE(bed.sendFromClient(0, freePixmap(base + 2)));
    EXPECT_EQ(bed.displayReceived(0, 0), freePixmap(base + 2));

    currentClient = client;
    winSetBackgroundPixel(root, 0);
    currentClient = NULL;
    EXPECT_EQ(proxyState->zombiePixmaps, nullptr);
    bed.pump();
    EXPECT_EQ(bed.displayReceived(0, 0), freePixmap(base + 1)) << "one FreePixmap, at last";
    EXPECT_TRUE(bed.clientReceived(0).empty());
}

} // namespace
