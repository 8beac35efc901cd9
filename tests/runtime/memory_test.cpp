#include "runtime/memory.h"

#include "runtime/buffer.h"
#include "runtime/outbuffer.h"
#include "support/sanitizers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- Allocation and the out-of-memory hook ----

// SIZE_MAX / 2 can never be allocated, so every attempt fails.
const size_t impossibleSize = SIZE_MAX / 2;

struct HookLog {
    int calls;
    int retries; // how many calls answer 1 before the hook gives up
    std::vector<uint32_t> sizes;
};
HookLog hookLog;

int countingHook(uint32_t size)
{
    hookLog.sizes.push_back(size);
    return ++hookLog.calls <= hookLog.retries ? 1 : 0;
}

int otherHook(uint32_t)
{
    return 0;
}

// AddressSanitizer aborts on an impossible allocation unless its start-up
// option allocator_may_return_null is set. Under it the body runs in a
// re-executed copy of this program that has the option; elsewhere in place.
void withFailingMalloc(void (*body)())
{
#if ORT_ASAN
    std::string saved = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1").c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            fflush(stdout);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
#else
    body();
#endif
}

class MemoryAllocation : public testing::Test {
protected:
    void SetUp() override { hookLog = {}; }
    void TearDown() override { memResetOutOfMemoryHook(); }
};

TEST_F(MemoryAllocation, HookIsAskedUntilItGivesUp)
{
    withFailingMalloc([] {
        struct Case {
            const char *name;
            void *(*allocate)(void *block);
            uint32_t hookSize;
        };
        static const Case cases[] = {
            {"memAlloc", [](void *) { return memAlloc(impossibleSize); }, (uint32_t)impossibleSize},
            {"memRealloc", [](void *b) { return memRealloc(b, impossibleSize); },
             (uint32_t)impossibleSize},
            {"memCalloc", [](void *) { return memCalloc(impossibleSize, 3); }, 3},
            {"memDup", [](void *b) { return memDup(b, impossibleSize); }, (uint32_t)impossibleSize},
        };
        memSetOutOfMemoryHook(countingHook);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            char *old = memStrdup("kept");
            hookLog = {0, 2, {}};
            EXPECT_EQ(c.allocate(old), nullptr);
            EXPECT_EQ(hookLog.calls, 3); // two retries, then one last attempt
            EXPECT_EQ(hookLog.sizes, std::vector<uint32_t>(3, c.hookSize));
            EXPECT_STREQ(old, "kept"); // a failed realloc leaves the block alone
            free(old);
        }
    });
}

TEST_F(MemoryAllocation, DefaultHookWaitsOnceAndGivesUp)
{
    withFailingMalloc([] {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(memAlloc(impossibleSize), nullptr);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    });
}

TEST_F(MemoryAllocation, SetHookKeepsTheFirstUntilReset)
{
    memSetOutOfMemoryHook(countingHook);
    memSetOutOfMemoryHook(otherHook);
    EXPECT_EQ(memOutOfMemoryHook, countingHook);
    memResetOutOfMemoryHook();
    EXPECT_EQ(memOutOfMemoryHook, memDefaultOutOfMemoryHook);
    memSetOutOfMemoryHook(otherHook);
    EXPECT_EQ(memOutOfMemoryHook, otherHook);
}

TEST_F(MemoryAllocation, WrappersCopyAndGrow)
{
    char *copy = (char *)memDup("abc", 4);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    // Shrinking to nothing must not free the block behind the caller's back.
    copy = (char *)memRealloc(copy, 0);
    ASSERT_NE(copy, nullptr);
    free(copy);

    char *text = nullptr;
    EXPECT_EQ(memAsprintf(&text, "%s-%d", "x", 42), 4);
    EXPECT_STREQ(text, "x-42");
    text = msgAppend(text, "+tail");
    EXPECT_STREQ(text, "x-42+tail");
    free(text);
    char *fresh = msgAppend(nullptr, "tail");
    EXPECT_STREQ(fresh, "tail");
    free(fresh);
}

// ---- The temporary string ring ----

// Taking 65527 bytes always starts at the ring's beginning (nothing fits
// after any other position) and leaves no room for even one more byte.
char *ringFillFromStart()
{
    return msgRingAlloc(65527);
}

TEST(MemoryRing, SlicesWrapWhenTheyPassTheLimit)
{
    struct Step {
        const char *name;
        size_t n;
        size_t expectedOffset;
    };
    static const Step steps[] = {
        {"full ring wraps", 100, 0},   {"o + n == 65527 stays", 65427, 100},
        {"one byte more wraps", 1, 0}, {"o + n == 65528 wraps", 65527, 0},
        {"after a wrap", 1024, 0},     {"in place", 1024, 1024},
    };
    char *start = ringFillFromStart();
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(msgRingAlloc(s.n) - start, (ptrdiff_t)s.expectedOffset);
    }
}

TEST(MemoryRing, FormatCutsAt1023AndTakes1024)
{
    char *start = ringFillFromStart();
    std::string longText(2000, 'x');
    const char *text = msgFormat("%s", longText.c_str());
    EXPECT_EQ(text, start);
    EXPECT_EQ(strlen(text), 1023u);
    EXPECT_EQ(msgRingAlloc(1), start + 1024);
    EXPECT_STREQ(msgFormatRing("%d-%s", 7, "y"), "7-y");
}

TEST(MemoryRing, ErrnoTexts)
{
    EXPECT_STREQ(msgErrno(ENOENT), "No such file or directory (errno 2)");
    EXPECT_STREQ(msgErrno(99999), "unknown error (errno 99999)");
}

TEST(MemoryRing, CopySanitizeAndEllipsis)
{
    std::string longText(1500, 'q');
    EXPECT_EQ(strlen(msgCopy(longText.c_str())), 1023u);
    EXPECT_STREQ(msgSanitize("a\nb\xc3\xa9!"), "a b?"
                                               "?!");

    const char *seven = "abcdefg";
    EXPECT_EQ(msgEllipsis(seven, 7), seven); // fits: the text itself
    EXPECT_EQ(msgEllipsis(seven, 9), seven);
    EXPECT_STREQ(msgEllipsis(seven, 6), "abc...");
    EXPECT_STREQ(msgEllipsis(seven, 3), "...");
}

TEST(MemoryRing, WrapAt66Columns)
{
    const std::string a55(55, 'a'), a56(56, 'a'), b10(10, 'b'), c70(70, 'c');
    const std::string indent = "\n" + std::string(13, ' ');
    struct Case {
        const char *name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"no blanks, any length", std::string(200, 'z'), std::string(200, 'z')},
        {"ends exactly at 66", a55 + " " + b10, a55 + " " + b10},
        {"one column too many", a56 + " " + b10, a56 + indent + " " + b10},
        {"tab is a separator", a56 + "\t" + b10, a56 + indent + "\t" + b10},
        {"word longer than a line breaks once", "a " + c70 + " d",
         "a" + indent + " " + c70 + indent + " d"},
        {"long word at the start stays", " " + c70, " " + c70},
        {"two breaks", a56 + " " + b10 + " " + a56, a56 + indent + " " + b10 + indent + " " + a56},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(msgWrap(c.input.c_str()), c.expected);
    }
    // Continuation lines must never run past the slice.
    std::string many;
    for (int i = 0; i < 200; i++)
        many += "word" + std::to_string(i) + " ";
    EXPECT_EQ(strlen(msgWrap(many.c_str())), 1023u);
}

TEST(MemoryRing, NumberTextsKeepTheLastTwo)
{
    const char *first = msgUnsigned(4294967295u);
    const char *second = msgUnsigned(0);
    EXPECT_STREQ(first, "4294967295");
    EXPECT_STREQ(second, "0");
    const char *third = msgUnsigned(7);
    EXPECT_EQ(third, first);
    EXPECT_STREQ(first, "7");
    EXPECT_STREQ(second, "0");

    const char *negative = msgSigned(INT32_MIN);
    const char *positive = msgSigned(12);
    EXPECT_STREQ(negative, "-2147483648");
    EXPECT_STREQ(positive, "12");
}

// ---- Scratch buffer ----

TEST(MemoryScratch, OneHolderAtATime)
{
    void *scratch = memScratchAlloc(65536);
    ASSERT_NE(scratch, nullptr);
    void *whileHeld = memScratchAlloc(16);
    EXPECT_NE(whileHeld, scratch);
    memScratchFree(whileHeld);
    memScratchFree(scratch);

    void *tooBig = memScratchAlloc(65537);
    EXPECT_NE(tooBig, scratch);
    EXPECT_EQ(memScratchAlloc(1), scratch); // the big one did not take it
    memScratchFree(tooBig);
    memScratchFree(scratch);
    EXPECT_EQ(memScratchAlloc(1), scratch);
    memScratchFree(scratch);
}

TEST(MemoryScratch, ReallocMovesToTheHeapAndReleases)
{
    unsigned char *scratch = (unsigned char *)memScratchAlloc(100);
    for (int i = 0; i < 65536; i++)
        scratch[i] = (unsigned char)(i * 7);
    EXPECT_EQ(memScratchRealloc(scratch, 65536), scratch);

    unsigned char *moved = (unsigned char *)memScratchRealloc(scratch, 70000);
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(moved, scratch);
    for (int i = 0; i < 65536; i++)
        ASSERT_EQ(moved[i], (unsigned char)(i * 7)) << i;
    EXPECT_EQ(memScratchAlloc(1), scratch); // free again after the move
    memScratchFree(scratch);

    moved = (unsigned char *)memScratchRealloc(moved, 80000);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved[65535], (unsigned char)(65535 * 7));
    memScratchFree(moved);

    void *copy = memScratchDup("dup", 4);
    EXPECT_EQ(copy, scratch);
    EXPECT_STREQ((const char *)copy, "dup");
    memScratchFree(copy);
}

// ---- Byte ranges ----

TEST(MemoryBytes, XorKey32SameAtEveryAlignment)
{
    const uint32_t key = 0x5A17C3E9;
    const unsigned char keyBytes[4] = {0x5A, 0x17, 0xC3, 0xE9};
    alignas(8) unsigned char storage[64];
    for (size_t align = 0; align < 8; align++) {
        for (size_t n = 0; n <= 40; n++) {
            SCOPED_TRACE(testing::Message() << "alignment " << align << " length " << n);
            unsigned char *buffer = storage + align;
            unsigned char expected[48];
            for (size_t i = 0; i < n; i++) {
                buffer[i] = (unsigned char)(i * 37 + align);
                expected[i] = buffer[i] ^ keyBytes[i % 4];
            }
            buffer[n] = 0xAB; // the byte past the range stays
            memXorKey32(buffer, key, n);
            ASSERT_EQ(memcmp(buffer, expected, n), 0);
            ASSERT_EQ(buffer[n], 0xAB);
        }
    }
}

TEST(MemoryBytes, SumsXorAndByteOrder)
{
    const unsigned char bytes[] = {0xFF, 0xFF, 0x01};
    EXPECT_EQ(memByteSum(bytes, 3), 511); // bytes count as unsigned
    EXPECT_EQ(memByteSum(bytes, 0), 0);

    unsigned char d[3] = {0x0F, 0xF0, 0x55};
    memXorBytes(d, bytes, 2);
    EXPECT_EQ(d[0], 0xF0);
    EXPECT_EQ(d[1], 0x0F);
    EXPECT_EQ(d[2], 0x55);

    const uint16_t one = 1;
    EXPECT_EQ(memHostByteOrder(), *(const unsigned char *)&one == 1 ? 0 : 1);
}

TEST(MemoryBytes, RandomFillIsNotJustTheSeededGenerator)
{
    // Replay the seeded generator exactly as the fill uses it: the cookie
    // must still differ, or another local user could guess it from the time.
    for (int attempt = 0; attempt < 5; attempt++) {
        unsigned char filled[16] = {0};
        srandom(12345);
        time_t before = time(nullptr);
        memRandomFill(filled, sizeof filled);
        if (time(nullptr) != before)
            continue; // the second ticked: the replay would use another seed
        srandom(12345);
        srandom((unsigned)(random() ^ before));
        unsigned char guessed[16];
        for (size_t i = sizeof guessed; i-- > 0;)
            guessed[i] = (unsigned char)(random() & 0xFF);
        EXPECT_NE(memcmp(filled, guessed, sizeof filled), 0);

        unsigned char again[16] = {0};
        memRandomFill(again, sizeof again);
        EXPECT_NE(memcmp(filled, again, sizeof again), 0);
        return;
    }
    FAIL() << "the clock kept ticking during every attempt";
}

} // namespace

namespace {

// Grows a Buffer to at least n bytes of room and frees it again.
void growAndFree(uint32_t n)
{
    Buffer b{};
    bufGrow(&b, n);
    bufFree(&b);
}

// Sends one chunk of n bytes through an OutBuffer.
void sendChunk(OutBuffer *out, size_t n)
{
    ASSERT_NE(nullptr, outbReserve(out, n));
    ASSERT_EQ(OUTB_EMPTY, outbFlush(out));
}

// memTrimDue at the second of two idle moments with nothing noted between.
bool dueAfterAPause()
{
    memTrimDue();
    return memTrimDue();
}

} // namespace

TEST(MemoryTrim, DueOnceEnoughWentThroughLargeBlocksAndTheBurstEnded)
{
    memTrimHeap();
    EXPECT_FALSE(dueAfterAPause());
    // Buffers that stay at the first step and standard chunks are not large.
    for (int i = 0; i < 200; i++)
        growAndFree(100);
    int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    OutBuffer out;
    outbInit(&out, null, nullptr, nullptr);
    for (int i = 0; i < 300; i++)
        sendChunk(&out, outbChunkSize - sizeof(OutChunk));
    EXPECT_FALSE(dueAfterAPause());

    memNoteLargeBlock(memTrimAfterBytes - 1);
    EXPECT_FALSE(dueAfterAPause());
    memNoteLargeBlock(1);
    EXPECT_FALSE(memTrimDue()); // the burst may go on
    EXPECT_TRUE(memTrimDue());  // nothing came since the last look
    memNoteLargeBlock(1);
    EXPECT_FALSE(memTrimDue());
    EXPECT_TRUE(memTrimDue());
    memTrimHeap();
    EXPECT_FALSE(dueAfterAPause());

    // Oversized chunks count once sent, grown Buffers once grown.
    for (size_t sent = 0; sent < memTrimAfterBytes; sent += 1 << 20) {
        EXPECT_FALSE(dueAfterAPause());
        sendChunk(&out, 1 << 20);
    }
    EXPECT_TRUE(dueAfterAPause());
    memTrimHeap();
    for (uint32_t grown = 0; grown < memTrimAfterBytes; grown += 4194204) {
        EXPECT_FALSE(dueAfterAPause());
        growAndFree(4194204);
    }
    EXPECT_TRUE(dueAfterAPause());
    memTrimHeap();
    close(null);
}
