// Xext/glx/indirect/forwardedtextures_test.cpp - the texture bindings of render
// commands forwarded to a display: GLXRender and GLXRenderLarge from clients
// of both byte orders record each bound name with its target and the
// context's active unit, and the walk over the commands stops cleanly at a
// command cut short, of length 0 or below its head, reading nothing past the
// bytes it was given.
#include "Xext/glx/tagbed.h"

#include "Xext/glx/shadows.h"

namespace {

constexpr uint32_t opActiveTexture = 197, opBindTexture = 4117, opColor3fv = 8;
constexpr uint32_t glTexture0 = 0x84C0;
constexpr uint32_t glTexture1D = 0x0DE0, glTexture2D = 0x0DE1, glTexture3D = 0x806F,
                   glTextureRectangle = 0x84F5, glTextureCubeMap = 0x8513,
                   glProxyTexture2D = 0x8064;

void put32(uint8_t *at, uint32_t value, bool msb)
{
    wirePut16(at + (msb ? 2 : 0), value & 0xFFFF, msb);
    wirePut16(at + (msb ? 0 : 2), value >> 16, msb);
}

// A render command in the given order: a 4-byte head, or an 8-byte one when
// large; claimed, when given, stands for the length in the head.
Bytes command(bool msb, uint32_t opcode, std::vector<uint32_t> words, bool large = false,
              int64_t claimed = -1)
{
    uint32_t head = large ? 8 : 4;
    Bytes out(head + 4 * words.size());
    uint32_t length = claimed >= 0 ? (uint32_t)claimed : (uint32_t)out.size();
    if (large) {
        put32(&out[0], length, msb);
        put32(&out[4], opcode, msb);
    } else {
        wirePut16(&out[0], length, msb);
        wirePut16(&out[2], opcode, msb);
    }
    for (size_t i = 0; i < words.size(); i++)
        put32(&out[head + 4 * i], words[i], msb);
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Binding {
    uint32_t name, target, unit;
};

class GlxForwardedTextures : public GlxTagBed {
protected:
    Bytes render(uint32_t tag, const Bytes &commands)
    {
        Bytes out = request(1).card32(tag).done();
        out.insert(out.end(), commands.begin(), commands.end());
        wirePut16(&out.at(2), (uint32_t)(out.size() / 4), msb);
        return out;
    }
    Bytes renderLarge(uint32_t tag, const Bytes &commandPiece, uint32_t number, uint32_t total)
    {
        Bytes out = request(2)
                        .card32(tag)
                        .card16(number)
                        .card16(total)
                        .card32((uint32_t)commandPiece.size())
                        .done();
        out.insert(out.end(), commandPiece.begin(), commandPiece.end());
        out.resize(wirePad4(out.size()), 0);
        wirePut16(&out.at(2), (uint32_t)(out.size() / 4), msb);
        return out;
    }
    void expectTable(const std::vector<Binding> &bindings)
    {
        for (const Binding &b : bindings) {
            SCOPED_TRACE(b.name);
            ASSERT_LT(b.name, group.textureCount);
            EXPECT_EQ(group.textures[b.name].target, b.target);
            if (b.target) {
                EXPECT_EQ(group.textures[b.name].unit, b.unit);
            }
        }
    }
};
BLOCKBED_BYTE_ORDERS(GlxForwardedTextures);

// Bindings take the unit active when they come, across requests, and a
// name bound anew takes its new target and unit; what the display refuses
// (a unit past GL_TEXTURE31, a target no texture has) changes nothing.
TEST_P(GlxForwardedTextures, BindingsAreRecordedWithTheirTargetAndUnit)
{
    Bytes first = joined({
        command(msb, opBindTexture, {glTexture2D, 5}),
        command(msb, opActiveTexture, {glTexture0 + 2}),
        command(msb, opColor3fv, {0x3F800000, 0, 0}),
        command(msb, opBindTexture, {glTextureCubeMap, 1500}),
        command(msb, opActiveTexture, {glTexture0 + 32}),
        command(msb, opActiveTexture, {glTexture0 - 1}),
        command(msb, opBindTexture, {glTexture3D, 7}),
        command(msb, opBindTexture, {glProxyTexture2D, 8}),
        command(msb, opBindTexture, {0x1234, 9}),
    });
    ASSERT_TRUE(bed.sendFromClient(0, render(ownTag, first)));
    Bytes second = joined({
        command(msb, opBindTexture, {glTexture1D, 6}),
        command(msb, opActiveTexture, {glTexture0 + 31}),
        command(msb, opBindTexture, {glTexture2D, 5}),
    });
    ASSERT_TRUE(bed.sendFromClient(0, render(ownTag, second)));
    // A large command in two pieces.
    Bytes large = command(msb, opBindTexture, {glTextureRectangle, 10}, true);
    ASSERT_TRUE(
        bed.sendFromClient(0, renderLarge(ownTag, Bytes(large.begin(), large.begin() + 8), 1, 2)));
    ASSERT_TRUE(
        bed.sendFromClient(0, renderLarge(ownTag, Bytes(large.begin() + 8, large.end()), 2, 2)));

    expectTable({{5, glTexture2D, glTexture0 + 31},
                 {1500, glTextureCubeMap, glTexture0 + 2},
                 {7, glTexture3D, glTexture0 + 2},
                 {6, glTexture1D, glTexture0 + 2},
                 {10, glTextureRectangle, glTexture0 + 31},
                 {8, 0, 0},
                 {9, 0, 0}});
    EXPECT_EQ(context.activeTextureIndex, 31u);
    std::vector<Bytes> sent = displayRequests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 8 + first.size()) << "the render went on whole";
    EXPECT_TRUE(tagbed::problems.empty());

    // Another client's tag, and a tag without a context, record nothing.
    Bytes other = command(msb, opBindTexture, {glTexture2D, 20});
    bed.sendFromClient(0, render(otherTag, other));
    bed.sendFromClient(0, render(bareTag, other));
    EXPECT_TRUE(group.textureCount <= 20 || group.textures[20].target == 0);
}

// The walk stops at a command of length 0, below its head or past the end
// of the request: what came before it counts, nothing after.
TEST_P(GlxForwardedTextures, WalkStopsAtABrokenCommand)
{
    Bytes bind11 = command(msb, opBindTexture, {glTexture2D, 11});
    Bytes bind12 = command(msb, opBindTexture, {glTexture2D, 12});
    struct Case {
        const char *what;
        Bytes broken;
        bool last;
    } cases[] = {
        {"length 0", command(msb, opActiveTexture, {}, false, 0), false},
        {"below the head", command(msb, opBindTexture, {glTexture2D, 13}, false, 2), false},
        {"past the end", command(msb, opBindTexture, {glTexture2D, 13}, false, 16), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        group.textureCount = 0;
        free(group.textures);
        group.textures = nullptr;
        // Past the end: the broken command is the request's last.
        Bytes commands = c.last ? joined({bind11, c.broken}) : joined({bind11, c.broken, bind12});
        ASSERT_TRUE(bed.sendFromClient(0, render(ownTag, commands)));
        displayRequests();
        expectTable({{11, glTexture2D, glTexture0}});
        EXPECT_LT(group.textureCount, 13u) << "neither 12 nor 13 recorded";
    }
}

// The walk itself on blocks of exactly the bytes given, every prefix of a
// stream of both heads: only whole commands count, and a BindTexture too
// short for its name or an ActiveTexture without its unit is passed over.
TEST(GlxForwardedTextureWalk, EveryPrefixCountsOnlyWholeCommands)
{
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "large heads" : "short heads");
        uint32_t head = large ? 8 : 4;
        Bytes stream = joined({command(false, opBindTexture, {glTexture2D}, large),
                               command(false, opActiveTexture, {glTexture0 + 3}, large),
                               command(false, opBindTexture, {glTexture3D, 4}, large),
                               command(false, opActiveTexture, {}, large)});
        uint32_t unitEnd = 2 * head + 8, bindEnd = 3 * head + 16;
        for (uint32_t length = 0; length <= stream.size(); length++) {
            SCOPED_TRACE(length);
            GlxShareGroup group{};
            GlxContext context{};
            context.shareGroup = &group;
            std::vector<uint8_t> block(stream.begin(), stream.begin() + length);
            glxShadowForwardedCommands(&context, block.data(), length, large);
            EXPECT_EQ(context.activeTextureIndex, length >= unitEnd ? 3u : 0u);
            bool bound = length >= bindEnd;
            EXPECT_EQ(group.textureCount > 4, bound);
            if (bound && group.textureCount > 4) {
                EXPECT_EQ(group.textures[4].target, glTexture3D);
                EXPECT_EQ(group.textures[4].unit, glTexture0 + 3);
            }
            for (uint32_t name = 0; name < group.textureCount && name != 4; name++)
                EXPECT_EQ(group.textures[name].target, 0u) << name;
            free(group.textures);
        }
    }
}

// A broken command, in a block of exactly the stream's bytes, ends the walk
// for either head: the binding after it is never reached.
TEST(GlxForwardedTextureWalk, BrokenCommandEndsTheWalk)
{
    for (bool large : {false, true}) {
        uint32_t head = large ? 8 : 4;
        Bytes before = command(false, opBindTexture, {glTexture2D, 11}, large);
        Bytes after = command(false, opBindTexture, {glTexture2D, 12}, large);
        struct Case {
            const char *what;
            uint32_t claimed;
        } cases[] = {
            {"length 0", 0},
            {"below the head", head - 1},
            {"one byte past the end", head + (uint32_t)after.size() + 1},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (large ? ", large" : ", short"));
            Bytes stream =
                joined({before, command(false, opActiveTexture, {}, large, c.claimed), after});
            std::vector<uint8_t> block(stream);
            GlxShareGroup group{};
            GlxContext context{};
            context.shareGroup = &group;
            glxShadowForwardedCommands(&context, block.data(), (uint32_t)block.size(), large);
            ASSERT_EQ(group.textureCount, 12u) << "11 recorded, 12 not";
            EXPECT_EQ(group.textures[11].target, glTexture2D);
            free(group.textures);
        }
    }
}

} // namespace
