// Xext/glx/singlesobjects_test.cpp - the GL singles of query objects, shader
// objects, programs and buffer objects on a direct Head whose library is all
// stubs, from clients of both byte orders: the replies the proxy builds, byte
// for byte; client names mapped through the share group; requests whose
// counts or names do not fit their length refused before the library sees
// them; buffer records dropped with the buffers.
#include "Xext/glx/tagbed.h"

#include "Xext/glx/contexts.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/singles.h"
#include "Xext/glx/singlesstub.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The GL values the requests carry (the GL headers do not mix with the
// bed's).
constexpr uint32_t GL_VERTEX_SHADER = 0x8B31, GL_FRAGMENT_SHADER = 0x8B30, GL_ARRAY_BUFFER = 0x8892,
                   GL_BUFFER_SIZE = 0x8764, GL_READ_ONLY = 0x88B8, GL_READ_WRITE = 0x88BA,
                   GL_BUFFER_MAP_POINTER = 0x88BD, GL_UNSIGNED_SHORT = 0x1403, GL_FLOAT = 0x1406,
                   GL_RGBA = 0x1908, GL_UNSIGNED_BYTE = 0x1401, GL_TEXTURE_2D = 0x0DE1,
                   GL_LINK_STATUS = 0x8B82, GL_SHADER_TYPE = 0x8B4F;

class GlxDirectSingles : public GlxTagBed {
protected:
    static constexpr uint32_t libraryTag = 0x51; // the display tag of ownTag in the bed

    void SetUp() override
    {
        GlxTagBed::SetUp();
        instance = singlesStubLibrary(libraryTag, ownTag);
        head.dglInstance = instance;
        currentClient = client; // for the records a test makes itself
    }
    void TearDown() override
    {
        head.dglInstance = nullptr;
        glxShareGroupFreeShadows(&group);
        singlesFreeStubLibrary(instance);
        GlxTagBed::TearDown();
    }
    BedRequest single(uint8_t minor) const { return request(minor).card32(ownTag); }
    // GetBufferSubData: the 64-bit offset and size in the client's order.
    Bytes subData(uint64_t offset, uint64_t size, uint32_t target) const
    {
        BedRequest r = single(189);
        for (uint64_t value : {offset, size})
            if (msb)
                r.card32(uint32_t(value >> 32)).card32(uint32_t(value));
            else
                r.card32(uint32_t(value)).card32(uint32_t(value >> 32));
        return r.card32(target).done();
    }
    // The client's answer to a request the proxy answers itself: nothing
    // reached the display but the round-trip marker.
    Bytes answer(const Bytes &sent)
    {
        if (!bed.sendFromClient(0, sent))
            return {0xEE};
        Bytes got = bed.displayReceived(0, 0);
        EXPECT_EQ(got.size(), 4u) << "nothing forwarded but the marker";
        answerMarker();
        return bed.clientReceived(0);
    }
    // A reply as the client must get it but for its sequence number: the
    // head words from offset 8 (the rest of the head zero), then data already
    // in the client's order.
    Bytes reply(std::vector<uint32_t> head, const Bytes &data = {}) const
    {
        BedRequest r(msb, 1, 0);
        r.card32(uint32_t((data.size() + 3) / 4));
        head.resize(6, 0);
        for (uint32_t word : head)
            r.card32(word);
        Bytes all = r.bytes;
        all.insert(all.end(), data.begin(), data.end());
        all.resize(32 + (data.size() + 3) / 4 * 4, 0);
        return all;
    }
    Bytes words(std::initializer_list<uint32_t> values) const
    {
        BedRequest r(msb, 0, 0);
        r.bytes.clear();
        for (uint32_t value : values)
            r.card32(value);
        return r.bytes;
    }
    static Bytes text(const std::string &characters)
    {
        return Bytes(characters.begin(), characters.end());
    }

    DglInstance *instance = nullptr;
};
BLOCKBED_BYTE_ORDERS(GlxDirectSingles);

// Each reply form, as the client gets it, byte for byte.
TEST_P(GlxDirectSingles, RepliesHaveTheirFormsByteForByte)
{
    // The 64-bit value 1 as two words in the client's order.
    const uint32_t one64[2] = {msb ? 0u : 1u, msb ? 1u : 0u};
    uint32_t half;
    float value = 0.5f;
    memcpy(&half, &value, 4);
    const struct {
        const char *name;
        Bytes sent;
        Bytes expected;
    } cases[] = {
        {"CreateShaderObject: result", single(168).card32(GL_VERTEX_SHADER).done(),
         reply({7, 1, 7})},
        {"CreateProgramObject: result", single(169).done(), reply({9, 1, 9})},
        {"GetShaderSource: the text and its NUL", single(178).card32(7).card32(100).done(),
         reply({0, 10}, text(std::string("0123456789") + '\0'))},
        {"GetShaderSource cut to its buffer", single(178).card32(7).card32(5).done(),
         reply({0, 4}, text(std::string("0123") + '\0'))},
        {"GetShaderInfoLog of an empty log", single(200).card32(8).card32(100).done(),
         reply({0, 0})},
        {"GetProgramInfoLog", single(201).card32(7).card32(100).done(),
         reply({0, 10}, text(std::string("0123456789") + '\0'))},
        {"GetInfoLog: counted with its NUL", single(172).card32(7).card32(100).done(),
         reply({0, 11}, text(std::string("0123456789") + '\0'))},
        {"GetInfoLog of an empty log", single(172).card32(8).card32(100).done(), reply({0, 0})},
        {"GetObjectParameterfv: the float", single(170).card32(7).card32(0x8B80).done(),
         reply({half, 1, half})},
        {"GetAttachedObjects", single(173).card32(9).card32(10).done(),
         reply({0, 2}, words({7, 9}))},
        {"GetActiveUniform: name length, size, type, name",
         single(175).card32(9).card32(0).card32(64).done(), reply({0, 4, 1, 0x8B52}, text("tint"))},
        {"GetUniformLocation",
         single(174).card32(9).card8('t').card8('i').card8('n').card8('t').card32(0).done(),
         reply({3, 1, 3})},
        {"GetShaderiv: one value", single(198).card32(7).card32(0x8B4F).done(),
         reply({GL_VERTEX_SHADER, 1, GL_VERTEX_SHADER})},
        {"IsProgram", single(197).card32(9).done(), reply({1, 1, 1})},
        {"DeleteProgram: result 1", single(202).card32(9).done(), reply({1, 1, 1})},
        {"GenBuffers: the names and result 0", single(187).card32(2).done(),
         reply({0, 2}, words({20, 21}))},
        {"GetBufferSubData of 5 bytes", subData(3, 5, GL_ARRAY_BUFFER),
         reply({0, 5}, Bytes{3, 4, 5, 6, 7})},
        {"GetBufferSubData past the buffer's end", subData(12, 5, GL_ARRAY_BUFFER), reply({0, 0})},
        {"GetBufferSubData of a size past 32 bits", subData(0, 1ull << 32, GL_ARRAY_BUFFER),
         reply({0, 0})},
        {"GetBufferParameteriv", single(190).card32(GL_ARRAY_BUFFER).card32(GL_BUFFER_SIZE).done(),
         reply({16, 1, 16})},
        {"MapBuffer of no memory: n 0, value 0",
         single(193).card32(GL_ARRAY_BUFFER).card32(GL_READ_ONLY).done(), reply({0, 0, 0, 0})},
        {"MapBuffer: n 1 and a value that is not the proxy's address",
         single(193).card32(GL_ARRAY_BUFFER).card32(GL_READ_WRITE).done(),
         reply({0, 1, one64[0], one64[1]})},
        {"GetBufferPointerv: the same",
         single(192).card32(GL_ARRAY_BUFFER).card32(GL_BUFFER_MAP_POINTER).done(),
         reply({0, 1, one64[0], one64[1]})},
        {"UnmapBuffer", single(194).card32(GL_ARRAY_BUFFER).done(), reply({1, 1, 1})},
        {"GenQueries: names only", single(162).card32(2).done(), reply({}, words({30, 31}))},
        {"IsQuery: the result alone", single(163).card32(30).done(), reply({1})},
        {"GetQueryObjectuiv: one value", single(166).card32(30).card32(0x8866).done(),
         reply({0, 1, 1234})},
        {"GetElementRange: smallest, largest, count",
         single(191).card32(0).card32(0).card32(4).card32(GL_UNSIGNED_SHORT).done(),
         reply({2, 9, 4})},
        {"GetElementRange without an element buffer",
         single(191).card32(0).card32(0).card32(4).card32(GL_FLOAT).done(), reply({0, 0, 0})},
        {"GetHandle", single(167).card32(0x8B40).done(), reply({9, 1, 9})},
        {"GetCompressedTexImage of a level not compressed: no image",
         single(160).card32(GL_TEXTURE_2D).card32(0).done(), reply({0, 0, 0})},
        {"GetMinmax: two pixels",
         single(157)
             .card32(0x802E)
             .card32(GL_RGBA)
             .card32(GL_UNSIGNED_BYTE)
             .card8(0)
             .card8(0)
             .card16(0)
             .done(),
         reply({}, Bytes{1, 2, 3, 4, 0xF1, 0xF2, 0xF3, 0xF4})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes got = answer(c.sent);
        Bytes expected = c.expected;
        wirePut16(&expected[2], clientSequence(), msb); // the request's own
        EXPECT_EQ(got, expected);
    }
    EXPECT_TRUE(tagbed::hints.empty()) << tagbed::hints[0];
}

// Client names reach the library as the share group knows them; a program
// the group does not know passes quietly, an unknown shader is told.
TEST_P(GlxDirectSingles, NamesAreMappedThroughTheShareGroup)
{
    glxShadowCreateProgram(ownTag, 5, 9);
    glxShadowCreateShader(ownTag, 6, 7, GL_VERTEX_SHADER);
    answer(single(199).card32(5).card32(GL_LINK_STATUS).done());
    answer(single(198).card32(6).card32(GL_SHADER_TYPE).done());
    answer(single(171).card32(6).card32(0x8B4F).done());
    EXPECT_EQ(singlesStubCalls(), (std::vector<std::string>{"GetProgramiv 9", "GetShaderiv 7",
                                                            "GetObjectParameteriv 7"}));
    EXPECT_TRUE(tagbed::problems.empty());

    singlesStubCalls().clear();
    answer(single(199).card32(40).card32(GL_LINK_STATUS).done());
    EXPECT_TRUE(tagbed::problems.empty()) << "an unknown program is no surprise";
    answer(single(198).card32(41).card32(GL_SHADER_TYPE).done());
    EXPECT_EQ(singlesStubCalls(), (std::vector<std::string>{"GetProgramiv 40", "GetShaderiv 41"}));
    EXPECT_EQ(tagbed::problems, std::vector<std::string>{"UNE"});

    // Deleting goes by the library's name, and the shadow goes with it.
    singlesStubCalls().clear();
    ASSERT_TRUE(bed.sendFromClient(0, single(195).card32(6).done()));
    answer(single(202).card32(5).done());
    EXPECT_EQ(singlesStubCalls(), (std::vector<std::string>{"DeleteShader 7", "DeleteProgram 9"}));
    EXPECT_EQ(group.programs, nullptr);
    EXPECT_EQ(group.shaders, nullptr);
}

// New shaders and programs are recorded under the library's name.
TEST_P(GlxDirectSingles, CreatedObjectsJoinTheShareGroup)
{
    answer(single(168).card32(GL_FRAGMENT_SHADER).done());
    answer(single(169).done());
    currentClient = client;
    ASSERT_NE(glxFindShader(ownTag, 7), nullptr);
    EXPECT_EQ(glxFindShader(ownTag, 7)->type, uint32_t(GL_FRAGMENT_SHADER));
    EXPECT_NE(glxFindProgram(ownTag, 9), nullptr);
}

// The buffers go in the library and their records in the share group.
TEST_P(GlxDirectSingles, DeleteBuffersDropsTheRecordsOfTheNames)
{
    for (uint32_t name : {3u, 4u, 5u})
        glxShadowBindBuffer(ownTag, GL_ARRAY_BUFFER, name);
    ASSERT_TRUE(bed.sendFromClient(0, single(186).card32(2).card32(3).card32(5).done()));
    EXPECT_TRUE(bed.displayReceived(0, 0).empty()) << "nothing for the display";
    EXPECT_EQ(singlesStubCalls(), (std::vector<std::string>{"DeleteBuffers 3", "DeleteBuffers 5"}));
    EXPECT_EQ(glxFindBuffer(3, &group), nullptr);
    EXPECT_EQ(glxFindBuffer(5, &group), nullptr);
    EXPECT_NE(glxFindBuffer(4, &group), nullptr);
    EXPECT_TRUE(bed.clientReceived(0).empty());
}

// Counts and names that do not fit the request, and requests of another
// length than their own, are refused before the library sees them.
TEST_P(GlxDirectSingles, WhatDoesNotFitItsLengthIsRefused)
{
    glxShadowBindBuffer(ownTag, GL_ARRAY_BUFFER, 3);
    const struct {
        const char *name;
        Bytes sent;
    } cases[] = {
        {"DeleteBuffers of two names with one sent", single(186).card32(2).card32(3).done()},
        {"DeleteBuffers of a count past 32 bits of length", single(186).card32(0x40000000).done()},
        {"DeleteBuffers without its count", single(186).done()},
        {"DeleteQueries of one id with none sent", single(161).card32(1).done()},
        {"DeleteQueries of a name too many", single(161).card32(0).card32(30).done()},
        {"GetUniformLocation without a NUL",
         single(174).card32(9).card8('t').card8('i').card8('n').card8('t').done()},
        {"GetAttribLocation without a name", single(180).card32(9).done()},
        {"GetBufferSubData of 24 bytes",
         single(189).card32(0).card32(0).card32(5).card32(0).done()},
        {"GetShaderSource of 12 bytes", single(178).card32(7).done()},
        {"GetInfoLog of 20 bytes", single(172).card32(7).card32(100).card32(0).done()},
        {"GenBuffers of 8 bytes", single(187).done()},
        {"GetActiveUniform of 16 bytes", single(175).card32(9).card32(0).done()},
        {"GetElementRange of 20 bytes", single(191).card32(0).card32(0).card32(4).done()},
        {"GetMinmax of 20 bytes", single(157).card32(0x802E).card32(GL_RGBA).card32(0).done()},
        {"GetCompressedTexImage of 12 bytes", single(160).card32(GL_TEXTURE_2D).done()},
        {"CreateProgramObject of 12 bytes", single(169).card32(0).done()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        expectRefused(16, uint32_t(c.sent.size()), c.sent[1]);
    }
    EXPECT_TRUE(singlesStubCalls().empty()) << singlesStubCalls()[0];
    EXPECT_NE(glxFindBuffer(3, &group), nullptr) << "a refused DeleteBuffers drops nothing";
}

// The same refusals read nothing past the request: each is handed to the
// dispatch in a block of exactly its length (the address sanitizer watches).
TEST_P(GlxDirectSingles, RefusalsReadNothingPastTheRequest)
{
    const Bytes cases[] = {
        single(186).card32(0x40000000).done(),
        single(186).card32(2).card32(3).done(),
        single(161).card32(0x3FFFFFFF).card32(30).done(),
        single(174).card32(9).card8('t').card8('i').card8('n').card8('t').done(),
        single(180).card32(9).done(),
        single(178).card32(7).done(),
    };
    for (const Bytes &sent : cases) {
        SCOPED_TRACE(int(sent[1]));
        auto *exact = static_cast<uint8_t *>(malloc(sent.size()));
        memcpy(exact, sent.data(), sent.size());
        currentClient = client;
        proxyState->requestHandlers[major + 256 * sent[1]](exact, uint32_t(sent.size()));
        free(exact);
        expectRefused(16, uint32_t(sent.size()), sent[1]);
    }
    EXPECT_TRUE(singlesStubCalls().empty()) << singlesStubCalls()[0];
}

// GenQueries and GenBuffers answer as many names as asked, up to a bound;
// a negative count reaches the library, which refuses it, and no names come.
TEST_P(GlxDirectSingles, NameCountsAreBounded)
{
    for (uint8_t minor : {162, 187}) {
        SCOPED_TRACE(int(minor));
        ASSERT_TRUE(bed.sendFromClient(0, single(minor).card32((1u << 20) + 1).done()));
        expectRefused(2, (1u << 20) + 1, minor);
        Bytes none = answer(single(minor).card32(0xFFFFFFFF).done());
        ASSERT_EQ(none.size(), 32u);
        EXPECT_EQ(card32(none, 4), 0u);
    }
    Bytes many = answer(single(162).card32(1000).done());
    ASSERT_EQ(many.size(), 32u + 4000);
    EXPECT_EQ(card32(many, 32 + 4 * 999), 1029u);
}

} // namespace
