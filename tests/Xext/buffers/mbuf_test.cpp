// Xext/buffers/mbuf_test.cpp - Multi-Buffering image-buffer records: release by
// kind, the buffer count, and the release of a window's buffers; the block
// against a fake display: a window's buffers replaced whole, a list refused
// whole, the state copy's requests.
// The bed first: it brings gtest before Xlib.
#include "Xext/blockbed.h"

#include "Xext/buffers/mbuf.h"

#include "Proxy/model/window.h"
#include "Xext/capturewriter.h"
#include "Xext/ext_records.h"

namespace {

class MbufRecords : public ExtRecords {
protected:
    MbufImageBuffer *create(uint32_t id, ProxyWindow *window, bool inTable = true) {
        auto *buffer = static_cast<MbufImageBuffer *>(calloc(1, sizeof(MbufImageBuffer)));
        buffer->id = id;
        buffer->window = window;
        append(window->multiBuffers, buffer);
        proxyState->extensions.mbufBufferCount++;
        if (inTable) {
            EXPECT_EQ(resAdd(id, resKindMbufBuffer, buffer), 1);
        }
        return buffer;
    }
    static std::vector<uint32_t> ids(const ProxyWindow &window) {
        return listIds(window.multiBuffers, [](const MbufImageBuffer *b) { return b->id; });
    }
};

TEST_F(MbufRecords, RemovedIdLeavesItsWindowsListAndTheCount) {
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
            create(idOf(low), &windows[0]);
        create(idOf(9), &windows[1]);
        resRemove(c.removed, 0);
        EXPECT_EQ(ids(windows[0]), c.expected);
        EXPECT_EQ(ids(windows[1]), std::vector<uint32_t>{idOf(9)});
        EXPECT_EQ(proxyState->extensions.mbufBufferCount, 3u);
        resFreeClient(1);
        ASSERT_EQ(resInitRow(1), 1);
        EXPECT_EQ(windows[0].multiBuffers, nullptr);
        EXPECT_EQ(windows[1].multiBuffers, nullptr);
        EXPECT_EQ(proxyState->extensions.mbufBufferCount, 0u);
    }
}

TEST_F(MbufRecords, WindowReleaseEmptiesItsListAndTheTable) {
    for (uint32_t low = 1; low <= 3; low++)
        create(idOf(low), &windows[0]);
    create(idOf(9), &windows[1]);
    mbufFreeWindowBuffers(&windows[0]);
    EXPECT_EQ(windows[0].multiBuffers, nullptr);
    for (uint32_t low = 1; low <= 3; low++)
        EXPECT_EQ(resLookupAny(idOf(low)), nullptr) << low;
    EXPECT_EQ(proxyState->extensions.mbufBufferCount, 1u);
    EXPECT_EQ(entriesOfKind(resKindMbufBuffer), 1u);
    EXPECT_EQ(ids(windows[1]), std::vector<uint32_t>{idOf(9)});
}

TEST_F(MbufRecords, BufferMissingFromTheTableStillLeavesTheList) {
    create(idOf(1), &windows[0]);
    create(idOf(2), &windows[0], false);
    mbufFreeWindowBuffers(&windows[0]);
    EXPECT_EQ(windows[0].multiBuffers, nullptr);
    EXPECT_EQ(proxyState->extensions.mbufBufferCount, 0u);
}

// ---- The block ----

struct Mbuf : BlockBed {
    void SetUp() override
    {
        install(mbufInit, "Multi-Buffering");
        giveScreen();
        ASSERT_NO_FATAL_FAILURE(giveRoot());
    }
    uint32_t id(uint32_t low) const { return client->links[0]->resourceBase | low; }
    ProxyWindow *create(uint32_t low)
    {
        currentClient = client;
        ProxyWindow *made = winCreate(id(low), root, 5, 5, 40, 30, 0, 1, 24);
        currentClient = NULL;
        EXPECT_NE(made, nullptr);
        EXPECT_EQ(resAdd(made->id, resKindWindow, made), 1);
        return made;
    }
    BedRequest createBuffers(BedRequest r, uint32_t window, uint8_t action, uint8_t hint,
                             std::vector<uint32_t> buffers) const
    {
        r.card32(window).card8(action).card8(hint).card16(0);
        for (uint32_t buffer : buffers)
            r.card32(buffer);
        return r;
    }
    static std::vector<uint32_t> ids(const ProxyWindow *window)
    {
        std::vector<uint32_t> out;
        for (MbufImageBuffer *b = window->multiBuffers; b; b = b->next)
            out.push_back(b->id);
        return out;
    }
};
BLOCKBED_BYTE_ORDERS(Mbuf);

TEST_P(Mbuf, AWindowsBuffersAreThoseOfItsLastCreateAndARefusedListChangesNothing)
{
    ProxyWindow *window = create(0x10);
    uint32_t &count = proxyState->extensions.mbufBufferCount;
    std::vector<uint32_t> first = {id(0x20), id(0x21), id(0x22)};
    ASSERT_TRUE(bed.sendFromClient(0, createBuffers(request(1), window->id, 1, 2, first).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), createBuffers(forwarded(1), window->id, 1, 2, first).done());
    EXPECT_EQ(ids(window), first);
    EXPECT_EQ(count, 3u);
    // The next create replaces them.
    ASSERT_TRUE(bed.sendFromClient(0, createBuffers(request(1), window->id, 0, 0, {id(0x23)}).done()));
    bed.displayReceived(0, 0);
    EXPECT_EQ(ids(window), std::vector<uint32_t>{id(0x23)});
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(resLookupAny(id(0x20)), nullptr);

    struct Refused {
        const char *name;
        std::vector<uint32_t> buffers;
        uint32_t bad;
    } refused[] = {
        {"an id taken part way", {id(0x30), id(0x23), id(0x31)}, id(0x23)},
        {"another client's id", {id(0x30), 0x400001}, 0x400001},
        {"an id twice", {id(0x30), id(0x31), id(0x30)}, id(0x30)},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(bed.sendFromClient(0, createBuffers(request(1), window->id, 0, 0, r.buffers).done()));
        expectRefused(14, r.bad, 1);
        EXPECT_EQ(ids(window), std::vector<uint32_t>{id(0x23)});
        EXPECT_EQ(count, 1u);
    }
    // A pixmap is no window.
    ProxyPixmap pixmap{};
    ASSERT_EQ(resAdd(id(0x40), resKindPixmap, &pixmap), 1);
    ASSERT_TRUE(bed.sendFromClient(0, createBuffers(request(1), id(0x40), 0, 0, {id(0x41)}).done()));
    expectRefused(3, id(0x40), 1);
    resRemove(id(0x40), resKindPixmap);

    // Shown with no buffer at all: still the display's to answer.
    ASSERT_TRUE(bed.sendFromClient(0, request(3).card16(0).card16(0).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(3).card16(0).card16(0).done());
    // Destroyed with the window mapped, then gone from the model; the
    // window's destruction takes a new list along.
    ASSERT_TRUE(bed.sendFromClient(0, request(2).card32(proxyRoot).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(2).card32(headRootWindow).done());
    ASSERT_TRUE(bed.sendFromClient(0, request(2).card32(window->id).done()));
    bed.displayReceived(0, 0);
    EXPECT_EQ(window->multiBuffers, nullptr);
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(bed.sendFromClient(0, createBuffers(request(1), window->id, 0, 0, first).done()));
    bed.displayReceived(0, 0);
    resRemove(window->id, 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(resLookupAny(id(0x21)), nullptr);
}

TEST_P(Mbuf, TheStateCopyWritesEachWindowsListWhole)
{
    ProxyWindow *window = create(0x10), *other = create(0x11);
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 1200; i++)
        many.push_back(id(0x1000 + i));
    for (auto [w, list, action] : {std::tuple{window, many, 2}, {other, std::vector<uint32_t>{id(0x20)}, 1}}) {
        ASSERT_TRUE(bed.sendFromClient(0, createBuffers(request(1), w->id, (uint8_t)action, 3, list).done()));
        bed.displayReceived(0, 0);
    }
    CapturedRequests out;
    ASSERT_EQ(mbufCopyImageBuffers(&out.writer), 1);
    ASSERT_EQ(out.requests.size(), 2u);
    // In the order the copy re-creates windows: the lower first.
    EXPECT_EQ(out.requests[0], createBuffers(forwarded(1), window->id, 2, 3, many).done());
    EXPECT_EQ(out.requests[1], createBuffers(forwarded(1), other->id, 1, 3, {id(0x20)}).done());
    out.requests.clear();
    out.room = 1;
    EXPECT_EQ(mbufCopyImageBuffers(&out.writer), 0);
}

TEST_P(Mbuf, TheEmulationsRequestsAndTheAnswerTheProxyTakes)
{
    DisplayLink *link = client->links[0];
    ASSERT_EQ(mbufWriteCreateImageBuffers(link, 0x200010, 3, 0, 0x200020, 0x3F0001), 1);
    ASSERT_EQ(mbufWriteDisplayImageBuffers(link, 1, 2, 0x3F0001), 1);
    ASSERT_EQ(mbufWriteDestroyImageBuffers(link, 0x200010), 1);
    bed.pump();
    Bytes expected = forwarded(1).card32(0x200010).card8(3).card8(0).card16(0).card32(0x200020)
                         .card32(0x3F0001).done();
    for (const Bytes &more : {forwarded(3).card16(1).card16(2).card32(0x3F0001).done(),
                              forwarded(2).card32(0x200010).done()})
        expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(bed.displayReceived(0, 0), expected);
    // The display's answer to the create reaches no client.
    Bytes answer = xPacket(1, 0, (uint16_t)(displaySequence() - 2), 1);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, answer));
    EXPECT_TRUE(bed.clientReceived(0).empty());
}

} // namespace
