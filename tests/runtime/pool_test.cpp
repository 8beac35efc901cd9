// Record pools: a given-back record serves the next take, the bound sends
// the rest to the heap, and a kept record cannot be used unnoticed.
#include "runtime/pool.h"

#include "support/sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Record {
    uint64_t words[6];
};

TEST(RecordPool, GivenBackRecordsServeTheNextTakesUpToTheBoundThenTheHeap)
{
    RecordPool pool = poolOf(sizeof(Record), 2);
    std::vector<void *> taken;
    for (int i = 0; i < 3; i++) {
        void *record = poolTake(&pool);
        ASSERT_NE(nullptr, record);
        memset(record, 0xA5, sizeof(Record)); // all of it is the caller's
        taken.push_back(record);
    }
    for (void *record : taken)
        poolGive(&pool, record);
    EXPECT_EQ(2u, pool.count); // the third went back to the heap
    // Newest first, each at most once: no record is handed out twice.
    void *first = poolTakeZeroed(&pool);
    void *second = poolTake(&pool);
    EXPECT_EQ(taken[1], first);
    EXPECT_EQ(taken[0], second);
    EXPECT_EQ(0u, pool.count);
    Record zero = {};
    EXPECT_EQ(0, memcmp(&zero, first, sizeof zero));
    void *fresh = poolTake(&pool); // none kept: from the heap
    ASSERT_NE(nullptr, fresh);
    EXPECT_NE(first, fresh);
    EXPECT_NE(second, fresh);
    for (void *record : {first, second, fresh})
        poolGive(&pool, record);
    poolGive(&pool, nullptr);
    EXPECT_EQ(2u, pool.count);
    // The kept ones go back to the heap: the leak check sees none left.
    poolDrain(&pool);
    EXPECT_EQ(0u, pool.count);
    EXPECT_EQ(nullptr, pool.kept);
    void *again = poolTake(&pool);
    ASSERT_NE(nullptr, again);
    poolGive(&pool, again);
    poolDrain(&pool);
}

TEST(RecordPool, SizeIsAtLeastTheLinkWord)
{
    RecordPool pool = poolOf(1, 4);
    EXPECT_EQ(sizeof(void *), pool.size);
    void *record = poolTake(&pool);
    poolGive(&pool, record);
    EXPECT_EQ(record, poolTake(&pool));
    poolGive(&pool, record);
    poolDrain(&pool);
}

#if ORT_ASAN
TEST(RecordPoolDeathTest, KeptRecordIsPoisoned)
{
    RecordPool pool = poolOf(sizeof(Record), 4);
    auto *record = static_cast<Record *>(poolTake(&pool));
    poolGive(&pool, record);
    EXPECT_DEATH(record->words[3] = 1, "use-after-poison");
    poolDrain(&pool);
}
#endif

} // namespace
