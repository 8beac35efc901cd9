// Xext/mbuf_test.cpp - Multi-Buffering image-buffer records: release by
// kind, the buffer count, and the release of a window's buffers.
#include "Xext/mbuf.h"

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

} // namespace
