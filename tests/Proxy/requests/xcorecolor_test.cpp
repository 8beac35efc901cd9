// Tests of the colormap and colour request handlers in this process: a
// client of the road's test bed in front of a fake display, a model with an
// emulated default colormap and a TrueColor one, and what reaches the
// display for each request.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <tuple>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/screens/visualfixtures.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "support/logcapture.h"
#include "support/wirebytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t defaultId = 0x20;  // the MetaScreen's default colormap
constexpr uint32_t carrierId = 0x77;  // the Head's colormap that stands for it
constexpr uint32_t rootId = 0x30;     // the MetaScreen's root window
constexpr uint32_t headRootId = 0x55; // the Head's window that stands for it

// A request of the major with its data byte, the words and 16-bit fields
// in order (LSB first), its length filled in.
Bytes request(uint8_t major, uint8_t data, std::initializer_list<uint32_t> words,
              std::initializer_list<uint16_t> halves = {})
{
    Bytes bytes = {major, data, 0, 0};
    for (uint32_t word : words)
        appendLe32(bytes, word);
    for (uint16_t half : halves)
        appendLe16(bytes, half);
    while (bytes.size() % 4)
        bytes.push_back(0);
    bytes[2] = uint8_t(bytes.size() / 4);
    return bytes;
}

struct ColorBed : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        xcoreInit(); // the real handlers over the pass-through bed
        ASSERT_TRUE(resInitRow(0));
        buildModel();
        bed.displayReceived(0, 0);
    }
    void TearDown() override
    {
        // The client's colormaps go before the screen they name.
        for (uint32_t n : {5u, 7u, 8u, 9u})
            resRemoveIfPresent(client->index << proxyState->idShift | n);
        resFreeClient(0);
        proxyState->metaScreens = nullptr;
        proxyState->metaScreenCount = 0;
        free(screen->installedColormaps);
        free(screen);
        currentClient = nullptr;
        currentLink = nullptr;
    }
    void buildModel()
    {
        visuals[0] = plainVisual(0x21, TrueColor, 24);
        visSetChannelMasks(&visuals[0], 0xFF0000, 0xFF00, 0xFF);
        visuals[1] = plainVisual(1600, PseudoColor, 8);
        visuals[1].carrierVisualId = 0x22;
        visuals[1].carrierClass = DirectColor;
        visuals[1].carrierDepth = 24;
        visuals[1].significantBitsMask = 0xFF00;
        visSetChannelMasks(&visuals[1], 0xFF0000, 0xFF00, 0xFF);
        screen = scrNew();
        screen->visuals = visuals;
        screen->visualCount = 2;
        screen->rootVisual = &visuals[1];
        screen->defaultColormap = defaultId;
        screen->heads = &head;
        head.metaScreen = screen;
        head.defaultColormap = carrierId;
        head.rootWindow = headRootId;
        ASSERT_TRUE(winCreateRoot(screen, rootId, 0x21));
        ProxyColormap *emulated = resNewColormap(nullptr, defaultId, screen, &visuals[1], 0);
        ASSERT_NE(emulated, nullptr);
        emuCreateColormap(nullptr, 0, &visuals[1], &emulated->emulated);
        emulated->emulated.displayColormap = carrierId;
        trueColorId = client->index << proxyState->idShift | 5;
        ASSERT_NE(resNewColormap(client, trueColorId, screen, &visuals[0], 0), nullptr);
    }
    ProxyColormap *colormap(uint32_t id) const
    {
        return static_cast<ProxyColormap *>(resLookup(id, resKindColormap));
    }
    uint32_t sent() const { return client->links[0]->requestsSent; }
    // What reached the client, after the display answered the round-trip
    // marker that a held reply or error waits for.
    Bytes clientGot()
    {
        Bytes got = bed.clientReceived(0);
        if (!got.empty())
            return got;
        uint16_t marker = uint16_t(client->links[0]->requestsSent);
        EXPECT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
        return bed.clientReceived(0);
    }

    ClientBed bed{1};
    ProxyClient *client = nullptr;
    VisualRecord visuals[2] = {};
    MetaScreen *screen = nullptr;
    Head head{};
    uint32_t trueColorId = 0;
};

TEST_F(ColorBed, EmulatedAllocationsStayInTheProxy)
{
    // FreeColormap of the default colormap: no effect, nothing sent.
    uint32_t before = sent();
    ASSERT_TRUE(bed.sendFromClient(0, request(X_FreeColormap, 0, {defaultId})));
    EXPECT_TRUE(bed.displayReceived(0, 0).empty());
    EXPECT_EQ(sent(), before);
    ASSERT_NE(colormap(defaultId), nullptr);

    // AllocColor: index 0 from the proxy, and one StoreColors of the colour
    // at the index replicated into the three channels. Twice: the second
    // colour takes index 1.
    for (uint32_t index : {0u, 1u}) {
        SCOPED_TRACE(index);
        before = sent();
        uint16_t red = uint16_t(0x1234 + 0x100 * index);
        ASSERT_TRUE(bed.sendFromClient(0, request(X_AllocColor, 0, {defaultId},
                                                  {red, 0x5678, uint16_t(0x9A00 + index)})));
        // The StoreColors, then at most the round-trip marker that keeps
        // the proxy's reply behind the display's answers.
        Bytes store = bed.displayReceived(0, 0);
        ASSERT_GE(store.size(), 20u);
        bool marker = store.size() == 24 && store[20] == 43;
        EXPECT_TRUE(store.size() == 20 || marker);
        EXPECT_EQ(sent(), before + 1 + marker);
        EXPECT_EQ(store[0], X_StoreColors);
        EXPECT_EQ(le32(&store[4]), carrierId);
        EXPECT_EQ(le32(&store[8]), index * 0x010101);
        EXPECT_EQ(store[12] | store[13] << 8, red);
        EXPECT_EQ(store[18], DoRed | DoGreen | DoBlue);
        Bytes reply = clientGot();
        ASSERT_GE(reply.size(), 32u);
        EXPECT_EQ(reply[0], 1);
        EXPECT_EQ(le32(&reply[16]), index);
        EXPECT_EQ(reply[8] | reply[9] << 8, red);
        // The model holds what the display shows.
        uint16_t r, g, b;
        resReadCell(colormap(defaultId), index, &r, &g, &b);
        EXPECT_EQ(r, red);
        EXPECT_EQ(g, 0x5678);
    }
    bed.displayReceived(0, 0);

    // FreeColors: nothing sent, the cell free again.
    before = sent();
    ASSERT_TRUE(bed.sendFromClient(0, request(X_FreeColors, 0, {defaultId, 0, 1})));
    EXPECT_TRUE(bed.displayReceived(0, 0).empty());
    EXPECT_EQ(sent(), before);
    EXPECT_EQ(colormap(defaultId)->emulated.cells[1].state, 0);
    EXPECT_EQ(colormap(defaultId)->emulated.cells[0].state, 1);
}

// A colormap that is not emulated follows the display: a colour it
// allocated is the client's shared cell with the display's colour, and
// FreeColors gives back only the client's own hold on a cell.
TEST_F(ColorBed, SharedCellsFollowAllocColorAndFreeColors)
{
    VisualRecord pseudo = plainVisual(0x23, PseudoColor, 8);
    const uint32_t id = client->index << proxyState->idShift | 7;
    ProxyColormap *record = resNewColormap(client, id, screen, &pseudo, 0);
    ASSERT_NE(record, nullptr);
    ProxyClient other{};
    other.index = 3;
    using Entry = std::tuple<ProxyClient *, uint32_t, int>; // owner, pixel, read-only
    auto entries = [&] {
        std::vector<Entry> found;
        for (uint32_t i = 0; i < record->cellCount; i++)
            found.emplace_back(record->cells[i].owner, record->cells[i].pixel,
                               record->cells[i].readOnly);
        return found;
    };

    ASSERT_TRUE(bed.sendFromClient(0, request(X_AllocColor, 0, {id}, {0x1111, 0x2222, 0x3333})));
    Bytes forwarded = bed.displayReceived(0, 0);
    ASSERT_EQ(forwarded.size(), 16u);
    EXPECT_EQ(forwarded[0], X_AllocColor);
    Bytes answer = xPacket(1, 0, uint16_t(sent()));
    for (uint32_t at : {8u, 10u, 12u})
        answer[at + 1] = uint8_t(0x11 * (at / 2 - 3)); // 0x1100, 0x2200, 0x3300
    answer[16] = 7;
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, answer));
    Bytes reply = bed.clientReceived(0);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(le32(&reply[16]), 7u);
    EXPECT_EQ(entries(), (std::vector<Entry>{{client, 7, 1}}));
    uint16_t red = 0, green = 0, blue = 0;
    resReadCell(record, 7, &red, &green, &blue);
    EXPECT_EQ(red, 0x1100);
    EXPECT_EQ(green, 0x2200);
    EXPECT_EQ(blue, 0x3300);

    // Another client shares the cell; the first one frees it twice.
    ColorItem shared = {7, 0x1100, 0x2200, 0x3300, 7};
    ASSERT_EQ(resAddSharedCell(&other, record, &shared), 1);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(bed.sendFromClient(0, request(X_FreeColors, 0, {id, 0, 7})));
        forwarded = bed.displayReceived(0, 0);
        ASSERT_EQ(forwarded.size(), 16u);
        EXPECT_EQ(forwarded[0], X_FreeColors);
        EXPECT_EQ(entries(), (std::vector<Entry>{{&other, 7, 1}}));
    }
    resRemoveIfPresent(id);
}

// CopyColormapAndFree of a default colormap that is not emulated: the
// display copies the Head's colormap that stands for it, and the client's
// cells move to the copy.
TEST_F(ColorBed, CopyOfTheDefaultColormapNamesTheHeadsColormap)
{
    VisualRecord pseudo = plainVisual(0x23, PseudoColor, 8);
    const uint32_t plainDefault = 0x21, headsColormap = 0x99;
    const uint32_t copyId = client->index << proxyState->idShift | 8;
    ProxyColormap *source = resNewColormap(nullptr, plainDefault, screen, &pseudo, 0);
    ASSERT_NE(source, nullptr);
    ColorItem held = {4, 0x4000, 0x5000, 0x6000, 7};
    ASSERT_EQ(resAddSharedCell(client, source, &held), 1);
    screen->defaultColormap = plainDefault;
    head.defaultColormap = headsColormap;

    ASSERT_TRUE(bed.sendFromClient(0, request(X_CopyColormapAndFree, 0, {copyId, plainDefault})));
    Bytes forwarded = bed.displayReceived(0, 0);
    ASSERT_EQ(forwarded.size(), 12u);
    EXPECT_EQ(forwarded[0], X_CopyColormapAndFree);
    EXPECT_EQ(le32(&forwarded[4]), copyId);
    EXPECT_EQ(le32(&forwarded[8]), headsColormap);
    ProxyColormap *copy = colormap(copyId);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->visual, &pseudo);
    ASSERT_EQ(copy->cellCount, 1u);
    EXPECT_EQ(copy->cells[0].owner, client);
    EXPECT_EQ(copy->cells[0].pixel, 4u);
    EXPECT_EQ(source->cellCount, 0u);

    screen->defaultColormap = defaultId;
    head.defaultColormap = carrierId;
    resRemoveIfPresent(copyId);
    resRemoveIfPresent(plainDefault);
}

TEST_F(ColorBed, EmulatedColormapOfAllCellsReachesTheDisplayOnItsCarrier)
{
    const uint32_t id = client->index << proxyState->idShift | 7;
    ASSERT_TRUE(bed.sendFromClient(0, request(X_CreateColormap, AllocAll, {id, rootId, 1600})));
    Bytes created = bed.displayReceived(0, 0);
    ASSERT_EQ(created.size(), 16u);
    EXPECT_EQ(created[1], AllocAll);
    EXPECT_EQ(le32(&created[4]), id);
    EXPECT_EQ(le32(&created[8]), headRootId);
    EXPECT_EQ(le32(&created[12]), 0x22u); // the carrier
    ProxyColormap *made = colormap(id);
    ASSERT_NE(made, nullptr);
    // Every cell is the creator's: a store reaches the display and the model.
    EXPECT_EQ(made->emulated.cells[255].state, 2);
    Bytes store = request(X_StoreColors, 0, {id, 300, 0x11223344, 0x00075566});
    ASSERT_TRUE(bed.sendFromClient(0, store));
    Bytes stored = bed.displayReceived(0, 0);
    ASSERT_EQ(stored.size(), 20u);
    EXPECT_EQ(le32(&stored[8]), 44 * 0x010101u); // 300 modulo 256 in every channel
    uint16_t r, g, b;
    resReadCell(made, 44, &r, &g, &b);
    EXPECT_EQ(r, 0x3344);
    EXPECT_EQ(b, 0x5566);
    EXPECT_EQ(made->emulated.cells[44].red, 0x3300);
    // An emulated AllocNone colormap leaves every cell free.
    const uint32_t none = client->index << proxyState->idShift | 8;
    ASSERT_TRUE(bed.sendFromClient(0, request(X_CreateColormap, AllocNone, {none, rootId, 1600})));
    created = bed.displayReceived(0, 0);
    ASSERT_EQ(created.size(), 16u);
    EXPECT_EQ(created[1], AllocAll);
    ASSERT_NE(colormap(none), nullptr);
    EXPECT_EQ(colormap(none)->emulated.cells[0].state, 0);
}

TEST_F(ColorBed, InstalledColormapsMoveToTheEnd)
{
    struct Step {
        uint8_t major;
        uint32_t id, forwardedId;
        std::vector<uint32_t> installed;
    };
    const Step steps[] = {
        {X_InstallColormap, trueColorId, trueColorId, {trueColorId}},
        {X_InstallColormap, defaultId, carrierId, {trueColorId, defaultId}},
        {X_InstallColormap, trueColorId, trueColorId, {defaultId, trueColorId}},
        {X_UninstallColormap, defaultId, carrierId, {defaultId, trueColorId}}, // stays
        {X_UninstallColormap, trueColorId, trueColorId, {defaultId}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(testing::Message() << int(step.major) << " " << step.id);
        ASSERT_TRUE(bed.sendFromClient(0, request(step.major, 0, {step.id})));
        Bytes forwarded = bed.displayReceived(0, 0);
        ASSERT_EQ(forwarded.size(), 8u);
        EXPECT_EQ(le32(&forwarded[4]), step.forwardedId);
        EXPECT_EQ(std::vector<uint32_t>(screen->installedColormaps,
                                        screen->installedColormaps +
                                            screen->installedColormapCount),
                  step.installed);
    }
}

TEST_F(ColorBed, ErrorsComeBeforeAnythingIsForwarded)
{
    struct Case {
        const char *name;
        Bytes request;
        uint8_t code;
        uint32_t badValue;
    };
    Bytes shortStore = request(X_StoreColors, 0, {trueColorId, 1, 0}); // 8 + 8 bytes
    Bytes longName = request(X_AllocNamedColor, 0, {defaultId}, {9, 0});
    longName.insert(longName.end(), {'r', 'e', 'd', 0}); // 3 + pad, but 9 announced
    longName[2] = uint8_t(longName.size() / 4);
    const Case cases[] = {
        {"StoreColors on TrueColor", request(X_StoreColors, 0, {trueColorId, 1, 0, 0x00070000}),
         BadAccess, trueColorId},
        {"StoreColors of 8 + 8 bytes", shortStore, BadLength, 16},
        {"unknown colormap", request(X_AllocColor, 0, {0x1234}, {1, 2, 3}), BadColor, 0x1234},
        {"name longer than the request", longName, BadLength, 16},
        {"unknown window",
         request(X_CreateColormap, 0, {client->index << proxyState->idShift | 9, 0x999, 0x21}),
         BadWindow, 0x999},
        // A bad alloc is named first, as a display names it.
        {"unknown window and a bad alloc",
         request(X_CreateColormap, 2, {client->index << proxyState->idShift | 9, 0x999, 0x21}),
         BadValue, 2},
        {"visual of no screen and a bad alloc",
         request(X_CreateColormap, 5, {client->index << proxyState->idShift | 9, rootId, 0x77}),
         BadValue, 5},
        {"id of another client and a bad alloc",
         request(X_CreateColormap, 2, {0x123, rootId, 0x21}), BadValue, 2},
        {"visual of no screen",
         request(X_CreateColormap, 0, {client->index << proxyState->idShift | 9, rootId, 0x77}),
         BadMatch, 0x77},
        {"alloc above AllocAll",
         request(X_CreateColormap, 2, {client->index << proxyState->idShift | 9, rootId, 0x21}),
         BadValue, 2},
        {"id of another client", request(X_CreateColormap, 0, {0x123, rootId, 0x21}), BadIDChoice,
         0x123},
        {"AllocColorCells past the depth", request(X_AllocColorCells, 0, {defaultId}, {1, 9}),
         BadAlloc, 1},
        {"CopyColormapAndFree of no colormap",
         request(X_CopyColormapAndFree, 0, {client->index << proxyState->idShift | 9, 0x4321}),
         BadColor, 0x4321},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.request));
        Bytes toDisplay = bed.displayReceived(0, 0);
        EXPECT_TRUE(toDisplay.empty() || (toDisplay.size() == 4 && toDisplay[0] == 43))
            << "only a round-trip marker";
        Bytes error = clientGot();
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], c.code);
        EXPECT_EQ(le32(&error[4]), c.badValue);
        EXPECT_EQ(error[2] | error[3] << 8, int(client->requestCount));
        EXPECT_EQ(error[10], c.request[0]);
    }
}

TEST_F(ColorBed, ReplyForAColormapFreedMeanwhileIsPassedOn)
{
    LogCapture problems("xcorecolor-test", {&logProblemChannel}, true);
    ASSERT_TRUE(bed.sendFromClient(0, request(X_AllocColor, 0, {trueColorId}, {1, 2, 3})));
    Bytes forwarded = bed.displayReceived(0, 0);
    ASSERT_EQ(forwarded.size(), 16u);
    EXPECT_EQ(le32(&forwarded[4]), trueColorId);
    uint16_t allocSequence = uint16_t(sent());
    ASSERT_TRUE(bed.sendFromClient(0, request(X_FreeColormap, 0, {trueColorId})));
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 8u);
    EXPECT_EQ(colormap(trueColorId), nullptr);
    Bytes reply = xPacket(1, 0, allocSequence);
    reply[16] = 0x42;
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[2] | got[3] << 8, 1); // the client's first request
    EXPECT_EQ(got[16], 0x42);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("UNE"), std::string::npos);
}

} // namespace
