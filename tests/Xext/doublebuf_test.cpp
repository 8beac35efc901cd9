// Xext/doublebuf_test.cpp - DOUBLE-BUFFER back-buffer records: release by
// kind and the release of a window's back buffers.
#include "Xext/doublebuf.h"

#include "Xext/ext_records.h"

namespace {

class DbeRecords : public ExtRecords {
protected:
    DbeBackBuffer *allocate(uint32_t name, ProxyWindow *window, bool inTable = true) {
        auto *buffer = static_cast<DbeBackBuffer *>(calloc(1, sizeof(DbeBackBuffer)));
        buffer->name = name;
        buffer->window = window;
        append(proxyState->extensions.dbeBackBuffers, buffer);
        if (inTable) {
            EXPECT_EQ(resAdd(name, resKindDbeBackBuffer, buffer), 1);
        }
        return buffer;
    }
    static std::vector<uint32_t> names() {
        return listIds(proxyState->extensions.dbeBackBuffers,
                       [](const DbeBackBuffer *b) { return b->name; });
    }
};

TEST_F(DbeRecords, RemovedNameLeavesTheListOthersKeepTheirOrder) {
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

TEST_F(DbeRecords, WindowReleaseTakesAllItsBackBuffersAndNoOthers) {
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

} // namespace
