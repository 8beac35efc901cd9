// Xext/glx/singles_test.cpp - GL single requests 104 to 202 from clients of
// both byte orders: forwarded under the display's tag with their replies
// converted by their layouts, the lengths and tags refused, GLXGetString's
// own answers, GLXRenderMode's context, the texture names in the share
// group, and GLXGetError's report.
#include "Xext/glx/tagbed.h"

#include "Xext/glx/contexts.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/singles.h"

namespace {

class GlxSingles : public GlxTagBed {
protected:
    BedRequest single(uint8_t minor, uint32_t tag) const { return request(minor).card32(tag); }
    BedRequest toDisplay(uint8_t minor, uint32_t displayTag) const
    {
        return forwarded(minor).card32(displayTag);
    }
    // A reply the proxy made: nothing went to the display but the marker.
    Bytes ownReply(const Bytes &sent)
    {
        if (!bed.sendFromClient(0, sent))
            return {0xEE};
        Bytes got = bed.displayReceived(0, 0);
        EXPECT_EQ(got.size(), 4u) << "nothing forwarded but the marker";
        answerMarker();
        return bed.clientReceived(0);
    }
    std::string text(const Bytes &reply) const
    {
        uint32_t count = card32(reply, 12);
        if (count == 0 || reply.size() < 32 + count)
            return "<no text>";
        return std::string(reply.begin() + 32, reply.begin() + 32 + count - 1);
    }
};
BLOCKBED_BYTE_ORDERS(GlxSingles);

// Each member reaches the display with its fields in the proxy's order and
// the display's tag; flag bytes after the words pass as the client set them.
TEST_P(GlxSingles, MembersGoOnUnderTheDisplaysTag)
{
    const struct {
        uint8_t minor;
        uint32_t words;
        Bytes flags;
    } cases[] = {
        {104, 1, {}}, {105, 2, {}},           {107, 1, {}},           {108, 0, {}},
        {110, 2, {}}, {111, 6, {1, 0, 0, 0}}, {114, 1, {}},           {115, 0, {}},
        {117, 1, {}}, {118, 2, {}},           {128, 0, {1, 0, 0, 0}}, {135, 4, {1, 0, 0, 0}},
        {138, 3, {}}, {141, 1, {}},           {142, 0, {}},           {146, 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.minor));
        BedRequest sent = single(c.minor, ownTag);
        BedRequest expected = toDisplay(c.minor, 0x51);
        for (uint32_t i = 0; i < c.words; i++) {
            sent.card32(0x1100 + i);
            expected.card32(0x1100 + i);
        }
        sent.bytes.insert(sent.bytes.end(), c.flags.begin(), c.flags.end());
        expected.bytes.insert(expected.bytes.end(), c.flags.begin(), c.flags.end());
        ASSERT_TRUE(bed.sendFromClient(0, sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), expected.done());
        EXPECT_TRUE(bed.clientReceived(0).empty());
    }
}

// The display's replies pass with the client's sequence, converted by the
// member's layout: words, 64-bit values, 16-bit values, or pixel bytes as
// the display packed them (ReadPixels' after the length, GetTexImage's after
// its width, height and depth, the stipple's after its count).
TEST_P(GlxSingles, RepliesAreConvertedByTheirLayouts)
{
    Bytes body(32, 0);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (uint8_t)(0x10 + i);
    struct Case {
        uint8_t minor;
        uint32_t words;
        std::vector<int> wordsAt; // offsets read as 32-bit words
        std::vector<int> bytesAt; // offsets passed byte for byte
        int longAt;               // a 64-bit value; -1: none
    };
    const Case cases[] = {
        {117, 1, {8, 12, 16, 20}, {}, -1},
        {114, 1, {8, 12}, {}, 16},
        {111, 6, {}, {8, 12, 16, 20, 24, 28}, -1},
        {135, 4, {16, 20, 24}, {32, 36}, -1},
        {127, 1, {8, 12}, {}, -1},
        {129, 1, {8, 12}, {16, 20}, -1},
        {113, 1, {8, 12}, {}, 16},
        {128, 1, {8, 12}, {16, 20, 24, 28, 32, 36}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.minor));
        BedRequest sent = single(c.minor, ownTag);
        for (uint32_t i = 0; i < c.words; i++)
            sent.card32(0x1F10); // not one of GetString's own names
        if (c.minor == 111 || c.minor == 135)
            sent.card32(0);
        Bytes reply = roundTrip(sent.done(), body, 2);
        ASSERT_EQ(reply.size(), 40u);
        EXPECT_EQ(card16(reply, 2), clientSequence());
        EXPECT_EQ(card32(reply, 4), 2u);
        for (int at : c.wordsAt)
            EXPECT_EQ(card32(reply, at), wireGet32(&body[at - 8])) << at;
        for (int at : c.bytesAt)
            EXPECT_EQ(Bytes(reply.begin() + at, reply.begin() + at + 4),
                      Bytes(body.begin() + at - 8, body.begin() + at - 4))
                << at;
        if (c.longAt >= 0) {
            Bytes value(reply.begin() + c.longAt, reply.begin() + c.longAt + 8);
            if (msb)
                std::reverse(value.begin(), value.end());
            EXPECT_EQ(value, Bytes(body.begin() + c.longAt - 8, body.begin() + c.longAt));
        }
        if (c.minor == 127) { // 16-bit values after the head
            Bytes value(reply.begin() + 32, reply.begin() + 34);
            if (msb)
                std::reverse(value.begin(), value.end());
            EXPECT_EQ(value, Bytes(body.begin() + 24, body.begin() + 26));
        }
    }
}

// The later members too, with the 64-bit fields of GetBufferSubData and
// GetElementRange converted whole and the names of the location queries
// passed as they came; a program or shader name goes as the client sent it.
TEST_P(GlxSingles, LaterMembersGoOnUnderTheDisplaysTag)
{
    glxShadowCreateProgram(ownTag, 5, 9);
    auto card64 = [&](BedRequest r, uint64_t value) {
        return msb ? r.card32(uint32_t(value >> 32)).card32(uint32_t(value))
                   : r.card32(uint32_t(value)).card32(uint32_t(value >> 32));
    };
    const uint64_t offset = 0x0000000300000010ull, size = 0x24;
    const struct {
        const char *name;
        Bytes sent;
        Bytes expected;
    } cases[] = {
        {"GetCompressedTexImage", single(160, ownTag).card32(0x0DE1).card32(2).done(),
         toDisplay(160, 0x51).card32(0x0DE1).card32(2).done()},
        {"DeleteQueries", single(161, ownTag).card32(2).card32(7).card32(8).done(),
         toDisplay(161, 0x51).card32(2).card32(7).card32(8).done()},
        {"CreateProgramObject", single(169, ownTag).done(), toDisplay(169, 0x51).done()},
        {"GetProgramiv", single(199, ownTag).card32(5).card32(0x8B82).done(),
         toDisplay(199, 0x51).card32(5).card32(0x8B82).done()},
        {"GetUniformLocation",
         single(174, ownTag).card32(5).card8('a').card8('b').card8(0).card8(0).done(),
         toDisplay(174, 0x51).card32(5).card8('a').card8('b').card8(0).card8(0).done()},
        {"GetBufferSubData",
         card64(card64(single(189, ownTag), offset), size).card32(0x8892).done(),
         toDisplay(189, 0x51).card32(0x10).card32(3).card32(0x24).card32(0).card32(0x8892).done()},
        {"GetElementRange", card64(single(191, ownTag), offset).card32(4).card32(0x1403).done(),
         toDisplay(191, 0x51).card32(0x10).card32(3).card32(4).card32(0x1403).done()},
        {"DeleteShader", single(195, ownTag).card32(6).done(),
         toDisplay(195, 0x51).card32(6).done()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        EXPECT_EQ(bed.displayReceived(0, 0), c.expected);
        EXPECT_TRUE(bed.clientReceived(0).empty());
    }
    EXPECT_TRUE(tagbed::problems.empty()) << tagbed::problems[0];
    glxShareGroupFreeShadows(&group);
}

// Their replies pass converted by the layouts of the display's forms: texts
// and compressed images byte for byte, the two sizes of a filter, the
// 64-bit pointer, the generated names.
TEST_P(GlxSingles, LaterRepliesAreConvertedByTheirLayouts)
{
    Bytes body(32, 0);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (uint8_t)(0x10 + i);
    const struct {
        uint8_t minor;
        Bytes sent;
        std::vector<int> wordsAt; // offsets read as 32-bit words
        std::vector<int> bytesAt; // offsets passed byte for byte
        int longAt;               // a 64-bit value; -1: none
    } cases[] = {
        {172, single(172, ownTag).card32(7).card32(100).done(), {8, 12}, {16, 32, 36}, -1},
        {150, single(150, ownTag).words(3, 1).card32(0).done(), {16, 20}, {32, 36}, -1},
        {160, single(160, ownTag).card32(0x0DE1).card32(0).done(), {8, 12, 16}, {20, 32, 36}, -1},
        {192, single(192, ownTag).card32(0x8892).card32(0x88BD).done(), {8, 12}, {}, 16},
        {162, single(162, ownTag).card32(2).done(), {8, 32, 36}, {}, -1},
        {175, single(175, ownTag).words(3, 1).done(), {12, 16, 20}, {32, 36}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.minor));
        Bytes reply = roundTrip(c.sent, body, 2);
        ASSERT_EQ(reply.size(), 40u);
        EXPECT_EQ(card16(reply, 2), clientSequence());
        EXPECT_EQ(card32(reply, 4), 2u);
        for (int at : c.wordsAt)
            EXPECT_EQ(card32(reply, at), wireGet32(&body[at - 8])) << at;
        for (int at : c.bytesAt)
            EXPECT_EQ(Bytes(reply.begin() + at, reply.begin() + at + 4),
                      Bytes(body.begin() + at - 8, body.begin() + at - 4))
                << at;
        if (c.longAt >= 0) {
            Bytes value(reply.begin() + c.longAt, reply.begin() + c.longAt + 8);
            if (msb)
                std::reverse(value.begin(), value.end());
            EXPECT_EQ(value, Bytes(body.begin() + c.longAt - 8, body.begin() + c.longAt));
        }
    }
}

TEST_P(GlxSingles, WrongLengthsAndTagsAreRefused)
{
    const struct {
        const char *name;
        Bytes sent;
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        {"GetIntegerv of 16 bytes", single(117, ownTag).card32(1).card32(2).done(), 16, 16},
        {"Finish of 12 bytes", single(108, ownTag).card32(0).done(), 16, 12},
        {"ReadPixels of 32 bytes", single(111, ownTag).words(6, 1).done(), 16, 32},
        {"a texture list of 8 bytes", single(143, ownTag).done(), 16, 8},
        {"two names said, one sent", single(143, ownTag).card32(2).card32(5).done(), 16, 16},
        {"a count past 32 bits of length", single(144, ownTag).card32(0x40000000).done(), 16, 12},
        {"DeleteQueries of one id with none sent", single(161, ownTag).card32(1).done(), 16, 12},
        {"GetAttribLocation without a NUL", single(180, ownTag).card32(5).card32(0x61616161).done(),
         16, 16},
        {"GetBufferSubData of 32 bytes", single(189, ownTag).words(6, 0).done(), 16, 32},
        {"IsProgram of 8 bytes", single(197, ownTag).done(), 16, 8},
        {"tag 0", single(117, 0).card32(1).done(), firstError + 4, 0},
        {"another client's tag", single(117, otherTag).card32(1).done(), firstError + 4, otherTag},
        {"a tag past the table", single(146, 4).card32(1).done(), firstError + 4, 4},
        {"RenderMode without a context", single(107, bareTag).card32(0x1C00).done(), firstError + 4,
         bareTag},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        expectRefused(c.code, c.badValue, c.sent[1]);
    }
    // A list of the length it says passes.
    ASSERT_TRUE(bed.sendFromClient(0, single(143, ownTag).card32(0).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), toDisplay(143, 0x51).card32(0).done());
}

TEST_P(GlxSingles, GetStringAnswersTheMergedStrings)
{
    ASSERT_EQ(std::string(screen.gl.features.glExtensionList).rfind("GL_ARB_multitexture ", 0), 0u);
    const struct {
        uint32_t name;
        const char *text;
    } cases[] = {
        {0x1F00, "Merged vendor"}, {0x1F01, "Merged renderer"},
        {0x1F02, "1.4 merged"},    {0x1F03, screen.gl.features.glExtensionList},
        {0x8B8C, "1.10 merged"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Bytes reply = ownReply(single(129, ownTag).card32(c.name).done());
        ASSERT_GE(reply.size(), 32u);
        EXPECT_EQ(reply[0], 1);
        EXPECT_EQ(card16(reply, 2), clientSequence());
        EXPECT_EQ(text(reply), c.text);
    }
    EXPECT_TRUE(tagbed::hints.empty());
    // Another name is the display's to answer, and a hint says so.
    ASSERT_TRUE(bed.sendFromClient(0, single(129, ownTag).card32(0x1F10).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), toDisplay(129, 0x51).card32(0x1F10).done());
    ASSERT_EQ(tagbed::hints.size(), 1u);
    EXPECT_NE(tagbed::hints[0].find("GLXGetString(unknown name="), std::string::npos)
        << tagbed::hints[0];
}

// GenTextures' names join the share group when the display's reply brings
// them, also once the tag is gone (by the context's id); DeleteTextures lets
// them go once forwarded.
TEST_P(GlxSingles, TextureNamesFollowTheShareGroup)
{
    ASSERT_TRUE(bed.sendFromClient(0, single(145, ownTag).card32(3).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), toDisplay(145, 0x51).card32(3).done());
    Bytes reply = xPacket(1, 0, displaySequence(), 3);
    wirePut32(&reply[12], 3);
    wirePut32(&reply[32], 6);
    wirePut32(&reply[36], 7);
    wirePut32(&reply[40], 8);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 44u);
    EXPECT_EQ(card32(got, 32), 6u);
    EXPECT_EQ(card32(got, 40), 8u);
    EXPECT_EQ(group.textureCount, 9u) << "names up to 8 are registered";

    ASSERT_TRUE(bed.sendFromClient(0, single(144, ownTag).card32(2).card32(7).card32(8).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), toDisplay(144, 0x51).card32(2).card32(7).card32(8).done());
    EXPECT_EQ(group.textureCount, 7u) << "the highest names leave, last first";

    // The tag released before the reply: the context's id still finds the group.
    ASSERT_TRUE(bed.sendFromClient(0, single(145, ownTag).card32(1).done()));
    bed.displayReceived(0, 0);
    proxyState->extensions.glx.tags[ownTag].owner = nullptr;
    ASSERT_TRUE(resAdd(contextId, resKindGlxContext, &context));
    Bytes one = xPacket(1, 0, displaySequence(), 1);
    wirePut32(&one[32], 12);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, one));
    EXPECT_EQ(bed.clientReceived(0).size(), 36u);
    EXPECT_EQ(group.textureCount, 13u);
    resRemoveKind(contextId, resKindGlxContext);
}

// Whatever GenTextures asks for is the display's to answer (a GL error for
// a negative count, the names or BadAlloc for a huge one); of the names a
// reply brings, those past the table's limit are told once and not kept.
TEST_P(GlxSingles, GenTexturesOfAnyCountIsTheDisplaysToAnswer)
{
    for (uint32_t n : {(1u << 20) + 1, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(bed.sendFromClient(0, single(145, ownTag).card32(n).done()));
        EXPECT_EQ(bed.displayReceived(0, 0), toDisplay(145, 0x51).card32(n).done());
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, displaySequence())));
        EXPECT_EQ(bed.clientReceived(0).size(), 32u);
    }
    EXPECT_TRUE(tagbed::hints.empty());

    ASSERT_TRUE(bed.sendFromClient(0, single(145, ownTag).card32(4).done()));
    bed.displayReceived(0, 0);
    Bytes reply = xPacket(1, 0, displaySequence(), 4);
    wirePut32(&reply[12], 4);
    wirePut32(&reply[32], 9);
    wirePut32(&reply[36], glxTextureNameLimit - 1);
    wirePut32(&reply[40], glxTextureNameLimit);
    wirePut32(&reply[44], 0xFFFFFFFF);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 48u);
    EXPECT_EQ(card32(got, 40), glxTextureNameLimit) << "the names reach the client as they came";
    EXPECT_EQ(card32(got, 44), 0xFFFFFFFFu);
    EXPECT_EQ(group.textureCount, glxTextureNameLimit);
    ASSERT_EQ(tagbed::hints.size(), 1u);
    EXPECT_NE(tagbed::hints[0].find("2 texture names beyond"), std::string::npos)
        << tagbed::hints[0];
}

TEST_P(GlxSingles, GetErrorReportsADisplaysError)
{
    uint16_t before = slot->errorsSent;
    Bytes noError(8, 0);
    Bytes reply = roundTrip(single(115, ownTag).done(), noError);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_TRUE(tagbed::hints.empty());
    EXPECT_EQ(slot->errorsSent, before);

    Bytes invalidEnum(8, 0);
    wirePut32(&invalidEnum[0], 0x0500);
    reply = roundTrip(single(115, ownTag).done(), invalidEnum);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(card32(reply, 8), 0x0500u);
    EXPECT_EQ(slot->errorsSent, before + 1);
    ASSERT_EQ(tagbed::hints.size(), 1u);
    EXPECT_NE(tagbed::hints[0].find("in GLXGetError #"), std::string::npos) << tagbed::hints[0];
}

} // namespace
