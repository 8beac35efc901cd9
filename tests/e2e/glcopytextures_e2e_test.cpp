// e2e/glcopytextures_e2e_test.cpp - texture images in a snapshot, end to
// end: a raw GL client of a program whose Head renders GL itself leaves an
// image in its default 2D texture (name 0, never bound), a
// mipmapped 2D texture with parameters of its own, a cube map with two
// levels on each face, a depth texture and a float texture; the snapshot, synchronous and
// asynchronous, replayed into a second program gives textures whose every
// level and face reads back (glGetTexImage) and whose parameters answer as
// the original's do. Large images are read on the client's GL thread while
// the snapshot's request waits: an X client is served meanwhile, and the
// client may leave.
#include "e2e/glcopysuite.h"
#include "support/heldtime.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace glcopysuite;

enum : uint32_t {
    glTexture2D = 0x0DE1,
    glCubeMap = 0x8513,
    glCubePositiveX = 0x8515,
    glRgba = 0x1908,
    glUnsignedByte = 0x1401,
    glFloat = 0x1406,
    glDepthComponent = 0x1902,
    glDepthComponent24 = 0x81A6,
    glRgba32f = 0x8814,
    glMinFilter = 0x2801,
    glMagFilter = 0x2800,
    glWrapS = 0x2802,
    glWrapT = 0x2803,
    glBorderColor = 0x1004,
    glMaxLevel = 0x813D,
    glCompareMode = 0x884C,
    glCompareRToTexture = 0x884E,
    glNearest = 0x2600,
    glLinearMipmapNearest = 0x2701,
    glClampToEdge = 0x812F,
    glMirroredRepeat = 0x8370,
    glTextureBinding2D = 0x8069,
    glTextureBindingCubeMap = 0x8514,
    glTexture0 = 0x84C0,
    glInternalFormat = 0x1003,
    glTextureWidth = 0x1000,
};
enum : uint16_t { opTexParameterfv = 106, opTexParameteriv = 108, opActiveTexture = 197 };
enum : uint8_t {
    singleGetTexImage = 135,
    singleGetTexParameterfv = 136,
    singleGetTexParameteriv = 137,
    singleGetTexLevelParameteriv = 139,
};

// What a texture holds: RGBA bytes, depths, or RGBA floats beyond 0 to 1.
enum class Holds { bytes, depths, floats };

// The textures: name, target, faces, levels, what they hold and the unit
// they are made on.
struct Texture {
    uint32_t name;
    uint32_t target;
    int faces;
    int levels;
    Holds holds;
    uint32_t unit;
};
const Texture textures[] = {
    {0, glTexture2D, 1, 1, Holds::bytes, 0}, // the context's own, loaded without a bind
    {5, glTexture2D, 1, 3, Holds::bytes, 0},  {6, glCubeMap, 6, 2, Holds::bytes, 0},
    {7, glTexture2D, 1, 1, Holds::depths, 0}, {8, glTexture2D, 1, 1, Holds::floats, 0},
    {9, glTexture2D, 1, 1, Holds::bytes, 1},
};

// The format and type a texture is given and read in.
uint32_t formatOf(Holds holds)
{
    return holds == Holds::depths ? glDepthComponent : glRgba;
}
uint32_t typeOf(Holds holds)
{
    return holds == Holds::bytes ? glUnsignedByte : glFloat;
}

uint32_t faceOf(const Texture &t, int face)
{
    return t.target == glCubeMap ? glCubePositiveX + uint32_t(face) : t.target;
}

// TexImage2D of a square level of side pixels whose data starts at seed.
void texImage(Commands &c, uint32_t target, int level, int side, Holds holds, uint8_t seed)
{
    Parameters p;
    p.put(uint32_t(0)).put(uint32_t(0)).put(uint32_t(0)).put(uint32_t(0)).put(uint32_t(4));
    uint32_t internalFormat = holds == Holds::bytes    ? glRgba
                              : holds == Holds::depths ? glDepthComponent24
                                                       : glRgba32f;
    p.put(target).put(uint32_t(level)).put(internalFormat);
    p.put(uint32_t(side)).put(uint32_t(side)).put(uint32_t(0));
    p.put(formatOf(holds)).put(typeOf(holds));
    for (int i = 0; i < side * side; i++) {
        if (holds == Holds::depths)
            p.put(float((i + seed) % 9) / 8.0f);
        else if (holds == Holds::floats)
            for (int k = 0; k < 4; k++)
                p.put(float(i * 4 + k - 5) * 1.75f);
        else
            for (int k = 0; k < 4; k++)
                p.put(uint8_t(seed + 17 * i + 5 * k));
    }
    c.command(opTexImage2D, p);
}

Bytes textureCommands()
{
    Commands c;
    uint8_t seed = 1;
    for (const Texture &t : textures) {
        c.command(opActiveTexture, Parameters().put(glTexture0 + t.unit));
        if (t.name) // the default texture is bound from the start
            c.command(opBindTexture, Parameters().put(t.target).put(t.name));
        for (int face = 0; face < t.faces; face++)
            for (int level = 0; level < t.levels; level++)
                texImage(c, faceOf(t, face), level, 8 >> level, t.holds, seed += 23);
    }
    c.command(opActiveTexture, Parameters().put(glTexture0));
    auto parameter = [&](uint32_t target, uint32_t name, uint32_t pname, uint32_t value) {
        c.command(opBindTexture, Parameters().put(target).put(name));
        c.command(opTexParameteriv, Parameters().put(target).put(pname).put(value));
    };
    parameter(glTexture2D, 5, glMinFilter, glLinearMipmapNearest);
    parameter(glTexture2D, 5, glWrapS, glClampToEdge);
    parameter(glTexture2D, 5, glWrapT, glMirroredRepeat);
    parameter(glTexture2D, 5, glMaxLevel, 2);
    c.command(
        opTexParameterfv,
        Parameters().put(glTexture2D).put(glBorderColor).put(0.25f).put(0.5f).put(0.75f).put(1.0f));
    parameter(glCubeMap, 6, glMagFilter, glNearest);
    parameter(glTexture2D, 7, glCompareMode, glCompareRToTexture);
    parameter(glTexture2D, 7, glMinFilter, glNearest);
    // The client's own bindings at the end: none for the cube map.
    c.command(opBindTexture, Parameters().put(glCubeMap).put(uint32_t(0)));
    c.command(opBindTexture, Parameters().put(glTexture2D).put(uint32_t(5)));
    return c.bytes;
}

// What a context answers about the textures, as text (each reply from
// byte 8 on): the bindings first, then per texture its parameters and per
// face and level its internal format and image; the bindings put back.
std::vector<std::string> answers(GlRenderClient &client)
{
    std::vector<std::string> out;
    auto ask = [&](const std::string &what, const Bytes &request) {
        out.push_back(answerLine(client, what, request));
    };
    auto bind = [&](uint32_t target, uint32_t name) {
        Bytes bind = Commands().command(opBindTexture, Parameters().put(target).put(name)).bytes;
        client.send(client.glx(minorRender).u32(client.tag).raw(bind).done());
    };
    for (uint32_t binding : {glTextureBinding2D, glTextureBindingCubeMap})
        ask("binding " + std::to_string(binding),
            client.glx(singleGetIntegerv).u32(client.tag).u32(binding).done());
    for (const Texture &t : textures) {
        std::string texture = "texture " + std::to_string(t.name);
        bind(t.target, t.name);
        for (uint32_t pname :
             {glMinFilter, glMagFilter, glWrapS, glWrapT, glMaxLevel, glCompareMode})
            ask(texture + " parameter " + std::to_string(pname), client.glx(singleGetTexParameteriv)
                                                                     .u32(client.tag)
                                                                     .u32(t.target)
                                                                     .u32(pname)
                                                                     .done());
        ask(texture + " border colour", client.glx(singleGetTexParameterfv)
                                            .u32(client.tag)
                                            .u32(t.target)
                                            .u32(glBorderColor)
                                            .done());
        for (int face = 0; face < t.faces; face++)
            for (int level = 0; level <= t.levels; level++) { // one past the last: none
                std::string where =
                    texture + " face " + std::to_string(face) + " level " + std::to_string(level);
                for (uint32_t pname : {glInternalFormat, glTextureWidth})
                    ask(where + " " + std::to_string(pname),
                        client.glx(singleGetTexLevelParameteriv)
                            .u32(client.tag)
                            .u32(faceOf(t, face))
                            .u32(uint32_t(level))
                            .u32(pname)
                            .done());
                ask(where + " image", client.glx(singleGetTexImage)
                                          .u32(client.tag)
                                          .u32(faceOf(t, face))
                                          .u32(uint32_t(level))
                                          .u32(formatOf(t.holds))
                                          .u32(typeOf(t.holds))
                                          .u8(0)
                                          .u8(0)
                                          .u16(0)
                                          .done());
            }
    }
    bind(glTexture2D, 5);
    bind(glCubeMap, 0);
    return out;
}

struct GlCopyTexturesE2e : GlCopySuite, ::testing::WithParamInterface<bool> {
    void SetUp() override { startOriginal(true); }
};

TEST_P(GlCopyTexturesE2e, EveryLevelFaceAndParameterOfTheTexturesSurvivesTheSnapshot)
{
    GlRenderClient original(false);
    ASSERT_TRUE(original.start(proxy)) << run->log();
    ASSERT_TRUE(
        original.send(original.glx(minorRender).u32(original.tag).raw(textureCommands()).done()));
    std::vector<std::string> expected = answers(original);
    ASSERT_EQ(expected.at(0).find("no reply"), std::string::npos) << expected.at(0);
    RecordStream stream = takeSnapshot(GetParam());
    ASSERT_FALSE(HasFailure()) << run->log();
    EXPECT_EQ(answers(original), expected) << "the original as it was";

    GlRenderClient replayed(false);
    ASSERT_NO_FATAL_FAILURE(replayInto(stream, original, &replayed));
    EXPECT_EQ(answers(replayed), expected) << run->log();
    // Fresh textures answer otherwise: the comparison sees the images.
    GlRenderClient fresh(false);
    ASSERT_TRUE(fresh.start(replayProxy));
    EXPECT_NE(answers(fresh), expected);
}

INSTANTIATE_TEST_SUITE_P(Snapshot, GlCopyTexturesE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Asynchronous" : "Synchronous");
                         });

// ---- Large images: read on the client's GL thread ----

constexpr uint32_t largeSide = 2048; // of each large texture
constexpr uint32_t largeCount = 24;
constexpr int64_t roundTripMs = 500;

int64_t msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Textures 1 to largeCount of largeSide squared texels each, compressed
// (one channel), made by the library from the window (a few bytes of
// request each): to read one back the library decompresses it, which takes
// it far longer than the copy takes to write the byte a texel it gives.
Bytes largeTextureCommands()
{
    constexpr uint32_t glCompressedRedRgtc1 = 0x8DBB;
    Commands c;
    for (uint32_t name = 1; name <= largeCount; name++) {
        c.command(opBindTexture, Parameters().put(glTexture2D).put(name));
        c.command(4120 /* CopyTexImage2D */, Parameters()
                                                 .put(glTexture2D)
                                                 .put(uint32_t(0))
                                                 .put(glCompressedRedRgtc1)
                                                 .put(uint32_t(0))
                                                 .put(uint32_t(0))
                                                 .put(largeSide)
                                                 .put(largeSide)
                                                 .put(uint32_t(0)));
    }
    return c.bytes;
}

// The bytes of the GLX requests in the stream's snapshot blocks.
size_t snapshotGlxBytes(const RecordStream &stream, uint8_t glx)
{
    size_t bytes = 0;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries)
            if (block.snapshot && e.opcode == glx)
                bytes += e.bytes.size();
    return bytes;
}

struct GlCopyLargeTextures : GlCopySuite {
    void SetUp() override { startOriginal(true); }

    // A client with the large textures, made before it returns.
    void makeLargeTextures(GlRenderClient &client)
    {
        ASSERT_TRUE(client.start(proxy)) << run->log();
        ASSERT_TRUE(client.send(
            client.glx(minorRender).u32(client.tag).raw(largeTextureCommands()).done()));
        Bytes width = client.ask(client.glx(singleGetTexLevelParameteriv)
                                     .u32(client.tag)
                                     .u32(glTexture2D)
                                     .u32(0)
                                     .u32(glTextureWidth)
                                     .done());
        ASSERT_EQ(width.size(), 32u) << run->log();
        ASSERT_EQ(wireGet32(width, 16, false), largeSide) << "the library made them";
    }

    // A tool that has started a full snapshot of drawing and state; its
    // query, answered once the snapshot is taken, runs meanwhile in taken.
    void startFullSnapshot()
    {
        tool = connectTool();
        TrellStart start;
        start.flags = flagFullSnapshot;
        start.selections = {{3, 0, drawingAndState}};
        ASSERT_TRUE(tool->start(start));
        taken = std::async(std::launch::async, [this] { return tool->query(&counters, 600000); });
    }
    std::unique_ptr<TrellTool> tool;
    TrellCounters counters{};
    std::future<bool> taken; // left before counters and tool
};

// While the copy reads the images, the snapshot's request waits in the
// tool's input and the main thread serves everyone else: an X client's round
// trips stay short until the snapshot is taken, and the stream holds the
// images.
TEST_F(GlCopyLargeTextures, OtherClientsAreServedWhileTheImagesAreRead)
{
    GlRenderClient original(false);
    ASSERT_NO_FATAL_FAILURE(makeLargeTextures(original));
    RawClient bystander;
    ASSERT_TRUE(bystander.connect(proxy));
    ASSERT_EQ(bystander.setup(), 1) << run->log();

    ASSERT_NO_FATAL_FAILURE(startFullSnapshot());
    Parties parties{run->pid(), xvfb->pid()};
    int64_t slowest = 0, slowestInAll = 0, roundTrips = 0;
    while (taken.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        Held roundTrip{parties};
        ASSERT_TRUE(bystander.send(RawRequest(false, X_GetInputFocus).done()));
        ASSERT_EQ(bystander.receive(32, 60000).size(), 32u) << run->log();
        slowest = std::max(slowest, roundTrip.ms());
        slowestInAll = std::max(slowestInAll, msSince(roundTrip.start));
        roundTrips++;
    }
    ASSERT_TRUE(taken.get()) << "the start was taken" << run->log();
    EXPECT_LT(slowest, roundTripMs)
        << "the bystander's slowest round trip of " << roundTrips << ", less its waits for a CPU ("
        << slowestInAll << " ms in all)";
    meta = tool->major();
    RecordStream stream = stopAndRead(*tool);
    EXPECT_GE(snapshotGlxBytes(stream, original.major), size_t(largeCount) * largeSide * largeSide)
        << "every image is in the snapshot";
}

// Whether the stream's snapshot binds the context to a tag.
bool snapshotBinds(const RecordStream &stream, uint8_t meta, uint32_t context)
{
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries)
            if (block.snapshot && e.opcode == meta && e.data == metaGlxTag &&
                e.bytes.size() >= 20 && wireGet32(e.bytes, 12, false) == context)
                return true;
    return false;
}

// The client whose images are being read leaves: the snapshot is taken all
// the same, with the other client's context, and the program goes on.
TEST_F(GlCopyLargeTextures, AClientThatLeavesWhileItsImagesAreReadEndsOnlyItsCopy)
{
    GlRenderClient leaving(false), staying(false);
    ASSERT_NO_FATAL_FAILURE(makeLargeTextures(leaving));
    ASSERT_TRUE(staying.start(proxy)) << run->log();

    ASSERT_NO_FATAL_FAILURE(startFullSnapshot());
    ASSERT_TRUE(run->waitFor("on their GL threads")) << run->log();
    leaving.raw.close();
    ASSERT_TRUE(taken.get()) << "the start was taken" << run->log();
    meta = tool->major();
    RecordStream stream = stopAndRead(*tool);
    EXPECT_TRUE(snapshotBinds(stream, meta, staying.setup.base | 1)) << run->log();

    GlRenderClient next(false);
    ASSERT_TRUE(next.start(proxy)) << "a new GL client is served" << run->log();
    auto signalled = std::chrono::steady_clock::now();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(10000), 0) << run->log();
    EXPECT_LT(msSince(signalled), 1000) << "SIGTERM ended the program within a second";
}

} // namespace
