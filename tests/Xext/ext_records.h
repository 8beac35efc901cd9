// Xext/ext_records.h - a fixture for the extension records that live in the
// resource table: one row of the table in use, the extension state slots
// saved, and the tables freed afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "runtime/links.h"

class ExtRecords : public ::testing::Test {
protected:
    static constexpr uint32_t shift = 21;
    static constexpr uint32_t idOf(uint32_t low) { return 1u << shift | low; }

    void SetUp() override
    {
        savedShift = proxyState->idShift;
        savedMask = proxyState->idMask;
        savedSlots = proxyState->extensions;
        proxyState->idShift = shift;
        proxyState->idMask = (1u << shift) - 1;
        proxyState->extensions = ExtensionSlots{};
        ASSERT_EQ(resInitRow(1), 1);
    }
    void TearDown() override
    {
        resFreeAll();
        proxyState->idShift = savedShift;
        proxyState->idMask = savedMask;
        proxyState->extensions = savedSlots;
    }
    // Entries of the kind left in the table.
    static uint32_t entriesOfKind(uint32_t kind)
    {
        uint32_t count = 0;
        free(resListIdsOfKind(kind, &count));
        return count;
    }
    // Walks a list whose head's prev is the tail, forwards, checking the
    // back links on the way; the ids in order.
    template <typename T, typename Id> static std::vector<uint32_t> listIds(T *head, Id id)
    {
        std::vector<uint32_t> ids;
        if (!head)
            return ids;
        T *last = head;
        for (T *item = head; item; item = item->next) {
            if (item != head) {
                EXPECT_EQ(item->prev, last);
            }
            ids.push_back(id(item));
            last = item;
        }
        EXPECT_EQ(head->prev, last) << "the head's prev is not the tail";
        return ids;
    }
    template <typename T> static void append(T *&head, T *item) { linkAppend(head, item); }

    ProxyWindow windows[2]{};
    uint32_t savedShift = 0, savedMask = 0;
    ExtensionSlots savedSlots{};
};
