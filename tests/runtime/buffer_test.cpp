#include "runtime/buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

std::string contentOf(const Buffer &b)
{
    return std::string((const char *)b.data, b.length);
}

Buffer bufferOf(const std::string &text)
{
    Buffer b{};
    EXPECT_EQ(1, bufAppend(text.data(), (uint32_t)text.size(), &b));
    return b;
}

TEST(BufferGrowth, SizeSteps)
{
    struct Case {
        uint32_t need, size;
    } cases[] = {
        {0, 130972},          {1, 130972},          {130972, 130972},
        {130973, 4194204},    {4194204, 4194204},   {4194205, 67108764},
        {67108764, 67108764}, {67108765, 67108765}, {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.need);
        EXPECT_EQ(c.size, bufGrowSize(c.need));
    }
}

TEST(BufferGrowth, GrowsInStepsKeepingContent)
{
    Buffer b{};
    EXPECT_EQ(130972u, bufGrow(&b, 10));
    EXPECT_EQ(130972u, b.capacity);
    EXPECT_EQ(0u, b.length);

    std::string big(130000, 'x');
    big[0] = 'a';
    big[129999] = 'z';
    ASSERT_EQ(1, bufAppend(big.data(), (uint32_t)big.size(), &b));
    EXPECT_EQ(130972u, b.capacity);
    EXPECT_EQ(4194204u - 130000u, bufGrow(&b, 1000));
    EXPECT_EQ(4194204u, b.capacity);
    EXPECT_EQ(big, contentOf(b));
    // Enough room already: no reallocation, no change.
    uint8_t *data = b.data;
    EXPECT_EQ(4194204u - 130000u, bufGrow(&b, 5));
    EXPECT_EQ(data, b.data);
    bufFree(&b);
}

TEST(BufferGrowth, ShrinkGivesBackRoomAndKeepsTheBytes)
{
    struct Case {
        const char *name;
        uint32_t capacity, length, shrunk; // shrunk 0: the data is freed
    } cases[] = {
        {"few bytes in 4 MB", 4194204, 10, 130972},
        {"a large request still in 4 MB", 4194204, 200000, 4194204},
        {"few bytes in 64 MB", 67108764, 300000, 4194204},
        {"first step already", 130972, 10, 130972},
        {"grown emptied", 4194204, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b{};
        ASSERT_EQ(c.capacity, bufGrow(&b, c.capacity));
        std::string bytes(c.length, 'x');
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = (char)(i * 13);
        ASSERT_EQ(1, bufAppend(bytes.data(), c.length, &b));
        bufShrink(&b);
        EXPECT_EQ(c.shrunk, b.capacity);
        EXPECT_EQ(c.length, b.length);
        EXPECT_EQ(c.shrunk == 0, b.data == nullptr);
        EXPECT_TRUE(bytes == contentOf(b));
        bufFree(&b);
    }
    Buffer empty{};
    bufShrink(&empty);
    EXPECT_EQ(nullptr, empty.data);
}

TEST(BufferEdit, AppendPrependConsume)
{
    Buffer b{};
    EXPECT_EQ(1, bufAppend("", 0, &b));
    EXPECT_EQ(nullptr, b.data) << "an empty append must not allocate";
    ASSERT_EQ(1, bufAppend("world", 5, &b));
    ASSERT_EQ(1, bufAppendByte('!', &b));
    ASSERT_EQ(1, bufPrepend("hello ", 6, &b));
    EXPECT_EQ("hello world!", contentOf(b));

    bufConsume(&b, 0);
    EXPECT_EQ("hello world!", contentOf(b));
    bufConsume(&b, 6);
    EXPECT_EQ("world!", contentOf(b));
    bufConsume(&b, 6);
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(0u, b.length);
    EXPECT_EQ(0u, b.capacity);

    Buffer c = bufferOf("abc");
    bufConsume(&c, 100);
    EXPECT_EQ(nullptr, c.data);
    EXPECT_EQ(0u, c.capacity);
}

TEST(BufferEdit, AppendBufferAndTailIncludingItself)
{
    Buffer from = bufferOf("0123456789");
    Buffer to = bufferOf(">");
    Buffer empty{};
    EXPECT_EQ(1, bufAppendBuffer(&empty, &to));
    EXPECT_EQ(1, bufAppendTail(&from, 7, &to));
    EXPECT_EQ(1, bufAppendTail(&from, 10, &to));
    EXPECT_EQ(1, bufAppendTail(&from, 99, &to));
    EXPECT_EQ(">789", contentOf(to));
    EXPECT_EQ(1, bufAppendBuffer(&from, &to));
    EXPECT_EQ(">7890123456789", contentOf(to));

    // A full Buffer appended to itself must reallocate and still copy from
    // the moved data.
    std::string full(bufGrowSize(1), 'q');
    full.back() = 'e';
    Buffer self = bufferOf(full);
    ASSERT_EQ(self.capacity, self.length);
    ASSERT_EQ(1, bufAppendBuffer(&self, &self));
    EXPECT_EQ(full + full, contentOf(self));
    bufFree(&from);
    bufFree(&to);
    bufFree(&self);
}

TEST(BufferEdit, SplitAt)
{
    struct Case {
        const char *name;
        const char *from, *to;
        uint32_t offset;
        const char *fromAfter, *toAfter;
    } cases[] = {
        {"middle", "abcdef", "", 2, "ab", "cdef"},
        {"middle onto data", "abcdef", "xy", 4, "abcd", "xyef"},
        {"offset 0 into empty moves", "abcdef", "", 0, "", "abcdef"},
        {"offset 0 keeps what to held", "abcdef", "xy", 0, "", "xyabcdef"},
        {"offset at the end", "abc", "xy", 3, "abc", "xy"},
        {"offset past the end", "abc", "xy", 9, "abc", "xy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer from = bufferOf(c.from);
        Buffer to = bufferOf(c.to);
        const uint8_t *fromData = from.data;
        EXPECT_EQ(1, bufSplitAt(&from, c.offset, &to));
        EXPECT_EQ(c.fromAfter, contentOf(from));
        EXPECT_EQ(c.toAfter, contentOf(to));
        if (c.offset == 0 && !*c.to) {
            EXPECT_EQ(fromData, to.data) << "moved, not copied";
        }
        bufFree(&from);
        bufFree(&to);
    }
}

TEST(BufferEdit, MoveAndRemove)
{
    Buffer from = bufferOf("abcdef");
    Buffer to{};
    bufMove(&from, &to);
    EXPECT_EQ(nullptr, from.data);
    EXPECT_EQ(0u, from.length);
    EXPECT_EQ(0u, from.capacity);
    EXPECT_EQ("abcdef", contentOf(to));

    struct Case {
        const char *name;
        uint32_t offset, n;
        const char *after;
    } cases[] = {
        {"middle", 1, 2, "adef"},
        {"front", 0, 1, "bcdef"},
        {"cut at the length", 4, 10, "abcd"},
        {"at the length", 6, 1, "abcdef"},
        {"nothing", 2, 0, "abcdef"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b = bufferOf("abcdef");
        bufRemove(&b, b.data + c.offset, c.n);
        EXPECT_EQ(c.after, contentOf(b));
        bufFree(&b);
    }
    bufFree(&to);
}

TEST(BufferText, CutLine)
{
    struct Case {
        const char *name;
        std::string data;
        uint32_t length; // of data that counts
        uint32_t next;
        const char *line; // NULL: no line end, data unchanged
    } cases[] = {
        {"CR LF", "ab\r\ncd", 6, 4, "ab"},
        {"LF", "ab\ncd", 5, 3, "ab"},
        {"CR", "ab\rcd", 5, 3, "ab"},
        {"two LF take both", "ab\n\ncd", 6, 4, "ab"},
        {"empty first line", "\ncd", 3, 1, ""},
        {"line end last byte", "ab\r\n", 3, 3, "ab"},
        {"no line end", "abcd", 4, 0, nullptr},
        {"line end past the length", "abc\n", 3, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b = bufferOf(c.data);
        b.length = c.length;
        EXPECT_EQ(c.next, bufCutLine(&b));
        if (c.line)
            EXPECT_STREQ(c.line, (const char *)b.data);
        else
            EXPECT_EQ(c.data, contentOf(Buffer{b.data, (uint32_t)c.data.size(), 0}));
        if (c.next == 3 && c.length == 3) {
            EXPECT_EQ('\n', b.data[3]) << "a second line end beyond the length is not taken";
        }
        bufFree(&b);
    }
}

TEST(BufferText, ToText)
{
    EXPECT_STREQ("", bufToText(nullptr, 5));
    EXPECT_STREQ("abc", bufToText("abcdef", 3));
    std::string big(20000, 'm');
    const char *text = bufToText(big.data(), (uint32_t)big.size());
    EXPECT_EQ(16383u, strlen(text));
}

class BufferReadFd : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};
    Buffer b{};
    void SetUp() override { ASSERT_EQ(0, pipe(fds)); }
    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        bufFree(&b);
    }
};

TEST_F(BufferReadFd, DataThenWouldBlockThenEndOfFile)
{
    ASSERT_EQ(4, write(fds[1], "abcd", 4));
    EXPECT_EQ(1, bufReadFd(fds[0], 2, &b));
    EXPECT_EQ("abcd", contentOf(b)) << "one read into all the free space";
    EXPECT_EQ(130972u, b.capacity);

    ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_NONBLOCK));
    EXPECT_EQ(2, bufReadFd(fds[0], 65536, &b));
    EXPECT_EQ(4u, b.length);

    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(0, bufReadFd(fds[0], 65536, &b));
    EXPECT_EQ("abcd", contentOf(b));
}

TEST_F(BufferReadFd, ErrorAndFullBuffer)
{
    EXPECT_EQ(0, bufReadFd(-1, 16, &b));
    EXPECT_EQ(0u, b.length);

    // Full Buffer: grows by n first instead of reading into no room.
    std::string full(bufGrowSize(1), 'f');
    bufFree(&b);
    b = bufferOf(full);
    ASSERT_EQ(b.capacity, b.length);
    ASSERT_EQ(2, write(fds[1], "xy", 2));
    EXPECT_EQ(1, bufReadFd(fds[0], 0, &b));
    EXPECT_EQ(full + "xy", contentOf(b));
}

} // namespace
