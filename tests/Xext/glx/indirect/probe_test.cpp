// Xext/glx/indirect/probe_test.cpp - the readers of the GL probe's replies keep to the
// bytes a reply holds and to the caller's buffer, whatever its counts say.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Proxy/road/wire.h"
#include "Xext/glx/indirect/probe.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A reply with n at 12, the word at 16, and the data behind the header.
Bytes reply(uint32_t n, const Bytes &data, uint32_t word16 = 0)
{
    Bytes bytes(32 + data.size(), 0);
    bytes[0] = 1;
    wirePut32(&bytes[12], n);
    wirePut32(&bytes[16], word16);
    if (!data.empty())
        memcpy(&bytes[32], data.data(), data.size());
    return bytes;
}

Bytes text(const char *s)
{
    return Bytes(s, s + strlen(s) + 1);
}

TEST(GlxProbeReplies, StringsStayWithinTheReplyAndTheBuffer)
{
    struct Case {
        const char *name;
        Bytes reply;
        size_t outSize;
        const char *expected;
    } cases[] = {
        {"whole", reply(8, text("2.1 Mesa")), 80, "2.1 Mesa"},
        {"count past the data", reply(1000, text("abc")), 80, "abc"},
        {"count past unterminated data", reply(1000, Bytes{'a', 'b', 'c', 'd'}), 80, "abcd"},
        {"count without the NUL", reply(3, Bytes{'a', 'b', 'c', 'd'}), 80, "abc"},
        {"cut to the buffer", reply(8, text("2.1 Mesa")), 4, "2.1"},
        {"a NUL inside", reply(6, Bytes{'a', 0, 'b', 'c', 0, 0}), 80, "a"},
        {"no data", reply(0, {}), 80, ""},
        {"shorter than a reply", Bytes(20, 'x'), 80, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> out(c.outSize, '#');
        size_t length = glxProbeReplyString(c.reply.data(), c.reply.size(), out.data(), out.size());
        EXPECT_STREQ(out.data(), c.expected);
        EXPECT_EQ(length, strlen(c.expected));
    }
}

TEST(GlxProbeReplies, IntegersComeFromTheWordOrTheData)
{
    Bytes two(8);
    wirePut32(&two[0], 16384);
    wirePut32(&two[4], 8192);
    struct Case {
        const char *name;
        Bytes reply;
        uint32_t wanted;
        std::vector<int32_t> expected;
    } cases[] = {
        {"one value at 16", reply(1, {}, 4096), 1, {4096}},
        {"two in the data", reply(2, two), 2, {16384, 8192}},
        {"fewer wanted", reply(2, two), 1, {16384}},
        {"count past the data", reply(9, two), 4, {16384, 8192}},
        {"none", reply(0, {}), 2, {}},
        {"shorter than a reply", Bytes(31, 0), 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t out[4] = {-1, -1, -1, -1};
        uint32_t got = glxProbeReplyIntegers(c.reply.data(), c.reply.size(), out, c.wanted);
        EXPECT_EQ(std::vector<int32_t>(out, out + got), c.expected);
    }
}

} // namespace
