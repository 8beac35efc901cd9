// Xext/buffers/doublebuf_test.cpp - DOUBLE-BUFFER back-buffer records: release by
// kind and the release of a window's back buffers; the block against a fake
// display, forwarded and emulated by Multi-Buffering.
// The bed first: it brings gtest before Xlib.
#include "Xext/blockbed.h"

#include "Xext/buffers/doublebuf.h"

#include "Proxy/model/window.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/capturewriter.h"
#include "Xext/ext_records.h"
#include "Xext/buffers/mbuf.h"

namespace {

class DbeRecords : public ExtRecords {
protected:
    DbeBackBuffer *allocate(uint32_t name, ProxyWindow *window, bool inTable = true)
    {
        auto *buffer = static_cast<DbeBackBuffer *>(calloc(1, sizeof(DbeBackBuffer)));
        buffer->name = name;
        buffer->window = window;
        append(proxyState->extensions.dbeBackBuffers, buffer);
        if (inTable) {
            EXPECT_EQ(resAdd(name, resKindDbeBackBuffer, buffer), 1);
        }
        return buffer;
    }
    static std::vector<uint32_t> names()
    {
        return listIds(proxyState->extensions.dbeBackBuffers,
                       [](const DbeBackBuffer *b) { return b->name; });
    }
};

TEST_F(DbeRecords, RemovedNameLeavesTheListOthersKeepTheirOrder)
{
    struct Case {
        const char *name;
        uint32_t removed;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"head", idOf(1), {idOf(2), idOf(3)}},
        {"middle", idOf(2), {idOf(1), idOf(3)}},
        {"tail", idOf(3), {idOf(1), idOf(2)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t low = 1; low <= 3; low++)
            allocate(idOf(low), &windows[0]);
        resRemove(c.removed, 0);
        EXPECT_EQ(names(), c.expected);
        EXPECT_EQ(resLookupAny(c.removed), nullptr);
        for (uint32_t name : c.expected)
            resRemove(name, 0);
        EXPECT_EQ(proxyState->extensions.dbeBackBuffers, nullptr);
    }
}

TEST_F(DbeRecords, WindowReleaseTakesAllItsBackBuffersAndNoOthers)
{
    allocate(idOf(1), &windows[0]);
    allocate(idOf(2), &windows[1]);
    allocate(idOf(3), &windows[0]);
    allocate(idOf(4), &windows[0], false); // a record the table lost: must not stall
    allocate(idOf(5), &windows[1]);
    dbeFreeWindowBackBuffers(&windows[0]);
    EXPECT_EQ(names(), (std::vector<uint32_t>{idOf(2), idOf(5)}));
    EXPECT_EQ(entriesOfKind(resKindDbeBackBuffer), 2u);
    EXPECT_EQ(resLookupAny(idOf(1)), nullptr);
    EXPECT_EQ(resLookupAny(idOf(3)), nullptr);

    dbeFreeWindowBackBuffers(&windows[0]); // nothing left of it: no change
    EXPECT_EQ(names().size(), 2u);
    dbeFreeWindowBackBuffers(&windows[1]);
    EXPECT_EQ(proxyState->extensions.dbeBackBuffers, nullptr);
    EXPECT_EQ(entriesOfKind(resKindDbeBackBuffer), 0u);
}

// ---- The block ----

// The init asks the displays through Xlib, which the bed's fake displays
// cannot answer: it sees none, and the registry's version stays.
const char *initWithoutDisplays(ExtensionRecord *slot)
{
    RealDisplay *saved = realDisplayList;
    realDisplayList = NULL;
    const char *message = dbeInit(slot);
    realDisplayList = saved;
    return message;
}

constexpr uint8_t mbufMajor = 160;

struct Dbe : BlockBed {
    void SetUp() override
    {
        install(initWithoutDisplays, "DOUBLE-BUFFER");
        giveScreen();
        head.realDisplay = realDisplayList;
        ASSERT_NO_FATAL_FAILURE(giveRoot());
        window = create(0x10);
    }
    void TearDown() override
    {
        realDisplayList->emulateDoubleBuffer = 0;
        proxyState->extensions.mbufOpcode = 0;
        BlockBed::TearDown();
    }
    void emulate()
    {
        realDisplayList->emulateDoubleBuffer = 1;
        proxyState->extensions.mbufOpcode = mbufMajor;
    }
    ProxyWindow *create(uint32_t low)
    {
        currentClient = client;
        ProxyWindow *made =
            winCreate(client->links[0]->resourceBase | low, root, 5, 5, 40, 30, 0, 1, 24);
        currentClient = NULL;
        EXPECT_NE(made, nullptr);
        EXPECT_EQ(resAdd(made->id, resKindWindow, made), 1);
        return made;
    }
    uint32_t id(uint32_t low) const { return client->links[0]->resourceBase | low; }
    BedRequest allocate(uint32_t forWindow, uint32_t name, uint8_t action) const
    {
        return request(1).card32(forWindow).card32(name).card8(action).card8(0).card16(0);
    }
    BedRequest swap(std::vector<std::pair<uint32_t, uint8_t>> entries) const
    {
        BedRequest r = request(3);
        r.card32((uint32_t)entries.size());
        for (auto &[w, action] : entries)
            r.card32(w).card8(action).card8(0).card16(0);
        return r;
    }
    // What the display got for the client's request.
    Bytes sent(const BedRequest &r)
    {
        if (!bed.sendFromClient(0, r.done()))
            return {0xEE};
        return bed.displayReceived(0, 0);
    }
    static Bytes mbufCreate(uint32_t forWindow, uint8_t action, uint32_t a, uint32_t b)
    {
        return BedRequest(false, mbufMajor, 1)
            .card32(forWindow)
            .card8(action)
            .card8(0)
            .card16(0)
            .card32(a)
            .card32(b)
            .done();
    }
    static Bytes mbufShow(uint32_t buffer)
    {
        return BedRequest(false, mbufMajor, 3).card16(0).card16(0).card32(buffer).done();
    }
    // A reply the proxy made: the display got nothing but the marker that
    // keeps it in order.
    Bytes ownReply(const BedRequest &r)
    {
        if (!bed.sendFromClient(0, r.done()))
            return {0xEE};
        Bytes toDisplay = bed.displayReceived(0, 0);
        EXPECT_EQ(toDisplay.size(), 4u) << "nothing forwarded but the marker";
        EXPECT_EQ(toDisplay.empty() ? 0 : toDisplay[0], 43);
        answerMarker();
        return bed.clientReceived(0);
    }
    DbeBackBuffer *record(uint32_t name) const
    {
        return static_cast<DbeBackBuffer *>(resLookup(name, resKindDbeBackBuffer));
    }

    ProxyWindow *window = nullptr;
};
BLOCKBED_BYTE_ORDERS(Dbe);

TEST_P(Dbe, ForwardedEachSwapIsARequestOfItsOwnAndErrorsAreTheDisplays)
{
    ProxyWindow *second = create(0x11);
    EXPECT_EQ(sent(allocate(window->id, id(0x20), 2)),
              forwarded(1).card32(window->id).card32(id(0x20)).card8(2).card8(0).card16(0).done());
    EXPECT_EQ(sent(allocate(second->id, id(0x21), 1)),
              forwarded(1).card32(second->id).card32(id(0x21)).card8(1).card8(0).card16(0).done());
    Bytes both = forwarded(3).card32(1).card32(window->id).card8(3).card8(0).card16(0).done();
    Bytes other = forwarded(3).card32(1).card32(second->id).card8(0).card8(0).card16(0).done();
    both.insert(both.end(), other.begin(), other.end());
    EXPECT_EQ(sent(swap({{window->id, 3}, {second->id, 0}})), both);
    EXPECT_EQ(sent(swap({})), Bytes{}) << "a count of 0 sends nothing";

    struct Refused {
        const char *name;
        BedRequest request;
        uint8_t code;
        uint32_t value;
    } refused[] = {
        {"swap of a window without back buffer", swap({{window->id, 0}, {root->id, 0}}), 8,
         proxyRoot},
        {"swap of no window", swap({{0x200099, 0}}), 3, 0x200099},
        {"swap count past the length", request(3).card32(2).card32(window->id).card32(0), 16, 16},
        {"allocate on no window", allocate(0x200099, id(0x30), 0), 3, 0x200099},
        {"allocate a name taken", allocate(window->id, id(0x20), 0), 14, id(0x20)},
        {"deallocate of no back buffer", request(2).card32(window->id), firstError, window->id},
        {"visual info of no drawable", request(6).card32(1).card32(0x200099), 9, 0x200099},
        {"visual info count past the length", request(6).card32(3).card32(proxyRoot), 16, 12},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(bed.sendFromClient(0, r.request.done()));
        Bytes toDisplay = bed.displayReceived(0, 0);
        if (r.code == 8) { // the entry before it went on
            ASSERT_EQ(toDisplay.size(), 16u + 4u);
            toDisplay.erase(toDisplay.begin(), toDisplay.begin() + 16);
        }
        ASSERT_EQ(toDisplay.size(), 4u) << "nothing forwarded but the marker";
        answerMarker();
        Bytes error = bed.clientReceived(0);
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[1], r.code);
        EXPECT_EQ(card32(error, 4), r.value);
    }

    // Attributes come from the display, its windows as the client knows
    // them: the proxy's root window on the Head is the MetaScreen's root.
    for (auto [displays, clients] :
         {std::pair{headRootWindow, proxyRoot}, std::pair{headRealRoot, proxyRoot},
          std::pair{window->id, window->id}}) {
        Bytes body = {(uint8_t)displays, (uint8_t)(displays >> 8), (uint8_t)(displays >> 16),
                      (uint8_t)(displays >> 24)};
        Bytes reply = roundTrip(request(7).card32(id(0x20)).done(), body);
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(card32(reply, 8), clients);
    }

    // A window's destruction takes its back buffers out of the model.
    resRemove(window->id, 0);
    EXPECT_EQ(record(id(0x20)), nullptr);
    ASSERT_NE(record(id(0x21)), nullptr);
    EXPECT_EQ(proxyState->extensions.dbeBackBuffers, record(id(0x21)));
}

TEST_P(Dbe, VisualInfoListsTheDoubleBufferedVisualsOfEachScreen)
{
    VisualRecord visuals[3] = {};
    const uint32_t ids[] = {0x21, 0x22, 0x23};
    const uint8_t depths[] = {24, 24, 32}, doubled[] = {1, 0, 1}, levels[] = {7, 0, 0};
    for (int i = 0; i < 3; i++) {
        visuals[i].visualId = ids[i];
        visuals[i].depth = depths[i];
        visuals[i].doubleBuffer = doubled[i];
        visuals[i].doubleBufferLevel = levels[i];
    }
    screen.visuals = visuals;
    screen.visualCount = 3;
    struct Case {
        const char *name;
        BedRequest sent;
        uint32_t screens;
    } cases[] = {
        {"every screen", request(6).card32(0), 1},
        {"a window's and the root's", request(6).card32(2).card32(window->id).card32(proxyRoot), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes reply = ownReply(c.sent);
        ASSERT_EQ(reply.size(), 32u + 20u * c.screens);
        EXPECT_EQ(reply[0], 1);
        EXPECT_EQ(card16(reply, 2), clientSequence());
        EXPECT_EQ(card32(reply, 4), 5u * c.screens);
        EXPECT_EQ(card32(reply, 8), c.screens);
        for (uint32_t s = 0; s < c.screens; s++) {
            size_t at = 32 + 20 * s;
            EXPECT_EQ(card32(reply, at), 2u);
            EXPECT_EQ(card32(reply, at + 4), 0x21u);
            EXPECT_EQ(Bytes(reply.begin() + (long)at + 8, reply.begin() + (long)at + 10),
                      (Bytes{24, 7}));
            EXPECT_EQ(card32(reply, at + 12), 0x23u);
            EXPECT_EQ(reply[at + 16], 32);
        }
    }
    screen.visuals = nullptr;
    screen.visualCount = 0;
}

TEST_P(Dbe, EmulatedAPairOfImageBuffersStandsForEachWindowsBackBuffer)
{
    emulate();
    uint32_t displayWindow = window->id;
    // The version and the idioms are the proxy's: nothing reaches the display.
    Bytes version = ownReply(request(0).card8(1).card8(0).card16(0));
    ASSERT_EQ(version.size(), 32u);
    EXPECT_EQ(card16(version, 2), clientSequence());
    EXPECT_EQ(version[8], 1);
    EXPECT_EQ(version[9], 0);
    EXPECT_EQ(sent(request(4)), Bytes{});
    EXPECT_EQ(sent(request(5)), Bytes{});
    EXPECT_TRUE(bed.clientReceived(0).empty());

    uint32_t name = id(0x20);
    Bytes made = sent(allocate(window->id, name, 1));
    DbeBackBuffer *buffer = record(name);
    ASSERT_NE(buffer, nullptr);
    uint32_t second = buffer->secondBuffer;
    EXPECT_NE(second, name);
    EXPECT_EQ(second >> proxyState->idShift, name >> proxyState->idShift)
        << "an id of the client's range";
    EXPECT_EQ(made, mbufCreate(displayWindow, 1, name, second));
    // The display's answer to that request is the proxy's.
    Bytes answer = xPacket(1, 0, displaySequence(), 0);
    wirePut16(&answer[8], 2);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, answer));
    EXPECT_TRUE(bed.clientReceived(0).empty());

    // Drawing goes to the hidden buffer; each swap shows it and hides the other.
    EXPECT_EQ(xproxyMapDrawable(name, &head), second);
    EXPECT_EQ(sent(swap({{window->id, 1}})), mbufShow(second));
    EXPECT_EQ(xproxyMapDrawable(name, &head), name);
    EXPECT_EQ(sent(swap({{window->id, 3}})), mbufShow(name)) << "the changed action is ignored";
    EXPECT_EQ(xproxyMapDrawable(name, &head), second);
    EXPECT_EQ(xproxyMapDrawable(window->id, &head), window->id);

    // A further name of the window is the same back buffer.
    uint32_t alias = id(0x21);
    EXPECT_EQ(sent(allocate(window->id, alias, 1)), Bytes{});
    EXPECT_EQ(xproxyMapDrawable(alias, &head), second);

    // Attributes are the proxy's: the window, or 0 for another id.
    for (auto [asked, owner] : {std::pair<uint32_t, uint32_t>{alias, window->id}, {0x200099, 0}}) {
        Bytes reply = ownReply(request(7).card32(asked));
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(card32(reply, 8), owner);
    }

    // The first name goes: the pair moves to the alias, made anew; the last
    // name takes the buffers with it.
    EXPECT_EQ(sent(request(2).card32(name)),
              mbufCreate(displayWindow, 1, alias, record(alias)->secondBuffer));
    EXPECT_EQ(record(name), nullptr);
    EXPECT_EQ(xproxyMapDrawable(alias, &head), record(alias)->secondBuffer);
    EXPECT_EQ(sent(request(2).card32(alias)),
              BedRequest(false, mbufMajor, 2).card32(displayWindow).done());
    EXPECT_EQ(proxyState->extensions.dbeBackBuffers, nullptr);
}

TEST_P(Dbe, TheStateCopyAllocatesEveryName)
{
    ProxyWindow *second = create(0x11);
    sent(allocate(window->id, id(0x20), 2));
    sent(allocate(second->id, id(0x21), 3));
    CapturedRequests out;
    ASSERT_EQ(dbeCopyBackBuffers(&out.writer), 1);
    ASSERT_EQ(out.requests.size(), 2u);
    EXPECT_EQ(out.requests[0],
              forwarded(1).card32(window->id).card32(id(0x20)).card8(2).card8(0).card16(0).done());
    EXPECT_EQ(out.requests[1],
              forwarded(1).card32(second->id).card32(id(0x21)).card8(3).card8(0).card16(0).done());
    out.room = 1;
    out.requests.clear();
    EXPECT_EQ(dbeCopyBackBuffers(&out.writer), 0);
}

} // namespace
