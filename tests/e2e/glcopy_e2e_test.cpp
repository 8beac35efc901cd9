// e2e/glcopy_e2e_test.cpp - the GL state of a context in a snapshot, end to
// end: a raw GL client of a program whose Head renders GL itself ("glxVorn
// on") or forwards GL to its display leaves fog, a light, blending, a modelview stack of depth 3
// and a polygon stipple in its context; the recording tool takes a snapshot, synchronous and
// asynchronous; the snapshot's GLX requests, replayed by a client of a second program in front of a
// second Xvfb (context ids and tags made its own, each tag binding of the stream made by a
// GLXMakeCurrent), give a context that answers the GL single requests as the original does.
#include "e2e/glcopysuite.h"
#include "support/wirebytes.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace glcopysuite;

// GL enums and the opcodes of the commands and single requests used.
enum : uint32_t {
    glFog = 0x0B60,
    glFogMode = 0x0B65,
    glFogDensity = 0x0B62,
    glFogStart = 0x0B63,
    glFogEnd = 0x0B64,
    glFogColor = 0x0B66,
    glLinear = 0x2601,
    glLighting = 0x0B50,
    glLight1 = 0x4001,
    glDiffuse = 0x1201,
    glPosition = 0x1203,
    glSpotCutoff = 0x1206,
    glBlend = 0x0BE2,
    glBlendSrc = 0x0BE1,
    glBlendDst = 0x0BE0,
    glSrcAlpha = 0x0302,
    glOneMinusSrcAlpha = 0x0303,
    glModelview = 0x1700,
    glModelviewMatrix = 0x0BA6,
    glModelviewStackDepth = 0x0BA3,
    glPolygonStippleCap = 0x0B42,
};
enum : uint16_t {
    opFogiv = 83,
    opFogfv = 81,
    opLightfv = 87,
    opEnable = 139,
    opBlendFunc = 160,
    opMatrixMode = 179,
    opLoadMatrixd = 178,
    opPushMatrix = 184,
    opPopMatrix = 183,
    opPolygonStipple = 102,
    opLoadIdentity = 176,
};
enum : uint8_t {
    singleGetDoublev = 114,
    singleGetFloatv = 116,
    singleGetLightfv = 118,
    singleIsEnabled = 140,
    singleGetPolygonStipple = 128,
    singleRenderMode = 107,
};

// The original's state: fog, light 1, blending, three modelview levels and
// a stipple, as a client's GLXRender.
Bytes stateCommands()
{
    Commands c;
    // The light's position is taken through the modelview of the moment.
    c.command(opMatrixMode, Parameters().put(glModelview));
    c.command(opLoadIdentity, {});
    c.command(opFogiv, Parameters().put(glFogMode).put(glLinear));
    c.command(opFogfv, Parameters().put(glFogStart).put(2.5f));
    c.command(opFogfv, Parameters().put(glFogEnd).put(40.0f));
    c.command(opFogfv, Parameters().put(glFogColor).put(0.25f).put(0.5f).put(0.75f).put(1.0f));
    c.command(opEnable, Parameters().put(glFog));
    c.command(opLightfv,
              Parameters().put(glLight1).put(glDiffuse).put(0.9f).put(0.1f).put(0.2f).put(1.0f));
    c.command(opLightfv,
              Parameters().put(glLight1).put(glPosition).put(1.0f).put(2.0f).put(3.0f).put(1.0f));
    c.command(opLightfv, Parameters().put(glLight1).put(glSpotCutoff).put(45.0f));
    c.command(opEnable, Parameters().put(glLighting));
    c.command(opEnable, Parameters().put(glLight1));
    c.command(opBlendFunc, Parameters().put(glSrcAlpha).put(glOneMinusSrcAlpha));
    c.command(opEnable, Parameters().put(glBlend));
    c.command(opMatrixMode, Parameters().put(glModelview));
    for (int level = 0; level < 3; level++) {
        if (level)
            c.command(opPushMatrix, {});
        Parameters matrix;
        for (int i = 0; i < 16; i++)
            matrix.put(double(i % 5 == 0 ? 1 + level : i == 12 + level ? 7 * (level + 1) : 0));
        c.command(opLoadMatrixd, matrix);
    }
    Parameters stipple;
    stipple.put(uint32_t(0)).put(uint32_t(0)).put(uint32_t(0)).put(uint32_t(0)).put(uint32_t(4));
    for (int i = 0; i < 128; i++)
        stipple.put(uint8_t(i % 3 ? 0xA5 : 0x3C));
    c.command(opPolygonStipple, stipple);
    c.command(opEnable, Parameters().put(glPolygonStippleCap));
    return c.bytes;
}

// What a context answers to the singles of the groups set above, as text
// (each reply from byte 8 on: the sequence number differs); the modelview
// levels from the top down, popped on the way.
std::vector<std::string> answers(GlRenderClient &client)
{
    std::vector<std::string> out;
    auto ask = [&](const std::string &what, const Bytes &request) {
        out.push_back(answerLine(client, what, request));
    };
    auto single = [&](uint8_t minor, uint32_t pname) {
        return client.glx(minor).u32(client.tag).u32(pname).done();
    };
    for (uint32_t pname : {glFogMode, glFogDensity, glFogStart, glFogEnd, glFogColor, glBlendSrc,
                           glBlendDst, glModelviewStackDepth})
        ask("float " + std::to_string(pname), single(singleGetFloatv, pname));
    for (uint32_t cap : {glFog, glLighting, glLight1, glBlend, glPolygonStippleCap})
        ask("enabled " + std::to_string(cap), single(singleIsEnabled, cap));
    for (uint32_t pname : {glDiffuse, glPosition, glSpotCutoff})
        ask("light " + std::to_string(pname),
            client.glx(singleGetLightfv).u32(client.tag).u32(glLight1).u32(pname).done());
    ask("stipple", client.glx(singleGetPolygonStipple).u32(client.tag).u8(0).done());
    for (int level = 3; level >= 1; level--) {
        ask("modelview " + std::to_string(level), single(singleGetDoublev, glModelviewMatrix));
        Bytes pop = Commands().command(opPopMatrix, {}).bytes;
        client.send(client.glx(minorRender).u32(client.tag).raw(pop).done());
    }
    return out;
}

// Asynchronous snapshot; the original's Head renders GL itself (else its
// display's GLX does, the program forwarding).
struct SnapshotCase {
    bool asynchronous;
    bool direct;
};

struct GlCopyE2e : GlCopySuite, ::testing::WithParamInterface<SnapshotCase> {
    void SetUp() override { startOriginal(GetParam().direct); }
};

TEST_P(GlCopyE2e, AReplayedSnapshotGivesAContextThatAnswersAsTheOriginal)
{
    const bool asynchronous = GetParam().asynchronous;
    GlRenderClient original(false);
    ASSERT_TRUE(original.start(proxy)) << run->log();
    auto giveState = [&] {
        return original.send(
            original.glx(minorRender).u32(original.tag).raw(stateCommands()).done());
    };
    ASSERT_TRUE(giveState());
    std::vector<std::string> expected = answers(original);
    ASSERT_TRUE(giveState()); // again: the answers popped the modelview stack
    RecordStream stream = takeSnapshot(asynchronous);
    ASSERT_FALSE(HasFailure()) << run->log();
    EXPECT_EQ(answers(original), expected) << "the original as it was";

    GlRenderClient replayed(false);
    ASSERT_NO_FATAL_FAILURE(replayInto(stream, original, &replayed));
    std::vector<std::string> got = answers(replayed);
    EXPECT_EQ(got, expected) << run->log();
    // A context at its defaults answers otherwise: the comparison sees the
    // state.
    GlRenderClient fresh(false);
    ASSERT_TRUE(fresh.start(replayProxy));
    EXPECT_NE(answers(fresh), expected);
}

// The Xvfb's own indirect GLX answers GL state queries through a forwarding
// Head with values no context holds (through the program and without it),
// so the forwarding cases wait for a display that answers them.
INSTANTIATE_TEST_SUITE_P(Snapshot, GlCopyE2e,
                         ::testing::Values(SnapshotCase{false, true}, SnapshotCase{true, true}),
                         [](const ::testing::TestParamInfo<SnapshotCase> &info) {
                             return std::string(info.param.asynchronous ? "Asynchronous"
                                                                        : "Synchronous") +
                                    (info.param.direct ? "Direct" : "Forwarded");
                         });

// A forwarding Head in an asynchronous snapshot: each context without a
// share list also gets a job on the snapshot's link, which binds it on the
// target under its tag or, for a context no tag binds, under a temporary
// tag on a scratch window that the end of the jobs releases; the snapshot
// ends. (This display answers GL state queries with values of no context:
// the copy of that state ends with a warning, the snapshot goes on.)
struct GlCopyForwardedE2e : RecordingProgram {
    void SetUp() override
    {
        XvfbOptions options;
        options.extraArgs = {"+iglx"};
        startRecording(options);
    }
};

TEST_F(GlCopyForwardedE2e, AsynchronousJobsBindEachContextAndReleaseTheirTemporaryTags)
{
    GlRenderClient original(false);
    ASSERT_TRUE(original.start(proxy)) << run->log();
    const uint32_t bound = original.setup.base | 1, unbound = original.setup.base | 2;
    ASSERT_TRUE(original.send(original.glx(minorCreateContext)
                                  .u32(unbound)
                                  .u32(original.visual)
                                  .u32(0)
                                  .u32(0)
                                  .u8(0)
                                  .u8(0)
                                  .u16(0)
                                  .done()));
    std::unique_ptr<TrellTool> tool = connectTool();
    TrellStart start;
    start.flags = flagFullSnapshot | flagAsynchronous;
    start.selections = {{3, 0, drawingAndState}};
    ASSERT_EQ(startAndWait(*tool, start), 1u) << run->log();
    TrellCounters counters{};
    ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
        return tool->query(&counters) && counters.snapshots == 1;
    })) << run->log();
    RecordStream stream = stopAndRead(*tool);

    // Per context: its tag bindings, and the releases of those tags.
    std::map<uint32_t, std::vector<uint32_t>> bindings;
    std::vector<uint32_t> released;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries) {
            if (e.opcode == tool->major() && e.data == metaGlxTag && e.bytes.size() >= 20)
                bindings[le32(&e.bytes[12])].push_back(le32(&e.bytes[4]));
            if (e.opcode == original.major && e.data == minorMakeCurrent && e.bytes.size() >= 16 &&
                le32(&e.bytes[4]) == 0 && le32(&e.bytes[8]) == 0)
                released.push_back(le32(&e.bytes[12]));
        }
    // The state copy and the job: twice each; the bound one under the
    // client's tag both times.
    ASSERT_EQ(bindings[bound].size(), 2u) << run->log();
    EXPECT_EQ(bindings[bound][0], original.tag);
    EXPECT_EQ(bindings[bound][1], original.tag);
    ASSERT_EQ(bindings[unbound].size(), 2u) << run->log();
    // Each temporary binding released again (the two may share a number).
    size_t releases = 0;
    for (uint32_t tag : released)
        releases += std::count(bindings[unbound].begin(), bindings[unbound].end(), tag) > 0;
    EXPECT_EQ(releases, 2u) << run->log();
    EXPECT_NE(run->log().find("Removing temporary dst tag"), std::string::npos);
}

// A direct client's pbuffer with a red corner on blue: the snapshot creates
// it and draws its pixels, read on the client's GL thread while the
// snapshot's request waited, into it as they are.
struct GlCopyPbufferE2e : GlCopySuite {
    void SetUp() override { startOriginal(true); }
};

TEST_F(GlCopyPbufferE2e, APbuffersPixelsAreDrawnIntoItInTheSnapshot)
{
    constexpr uint8_t minorCreatePbuffer = 27, minorMakeContextCurrent = 26;
    constexpr uint16_t opScissor = 103, opDrawPixels = 173;
    constexpr uint32_t glScissorTest = 0x0C11, glColorBufferBit = 0x4000, glRgba = 0x1908;
    constexpr uint32_t width = 16, height = 8;
    GlRenderClient original(false);
    ASSERT_TRUE(original.start(proxy)) << run->log();
    const uint32_t pbuffer = original.setup.base | 0x20;
    // The program shows each GL visual as the FBConfig of the same id.
    ASSERT_TRUE(original.send(original.glx(minorCreatePbuffer)
                                  .u32(0)
                                  .u32(original.visual)
                                  .u32(pbuffer)
                                  .u32(2)
                                  .u32(0x8041) // width
                                  .u32(width)
                                  .u32(0x8040) // height
                                  .u32(height)
                                  .done()));
    Bytes bound = original.ask(original.glx(minorMakeContextCurrent)
                                   .u32(original.tag)
                                   .u32(pbuffer)
                                   .u32(pbuffer)
                                   .u32(original.setup.base | 1)
                                   .done());
    ASSERT_EQ(bound.size(), 32u) << run->log();
    ASSERT_EQ(bound[0], 1) << run->log();
    const uint32_t tag = wireGet32(bound, 8, false);
    Commands c;
    c.command(opClearColor, Parameters().put(0.0f).put(0.0f).put(1.0f).put(1.0f));
    c.command(opClear, Parameters().put(glColorBufferBit));
    c.command(opEnable, Parameters().put(glScissorTest));
    c.command(opScissor, Parameters().put(0).put(0).put(5).put(3));
    c.command(opClearColor, Parameters().put(1.0f).put(0.0f).put(0.0f).put(1.0f));
    c.command(opClear, Parameters().put(glColorBufferBit));
    ASSERT_TRUE(original.send(original.glx(minorRender).u32(tag).raw(c.bytes).done()));
    ASSERT_EQ(original.ask(original.glx(singleFinish).u32(tag).done()).size(), 32u) << run->log();

    RecordStream stream = takeSnapshot(false);
    ASSERT_FALSE(HasFailure()) << run->log();
    // The snapshot's DrawPixels: rows of 4-byte alignment from the origin.
    Bytes pixels;
    uint32_t format = 0;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries) {
            const Bytes &r = e.bytes;
            if (!block.snapshot || e.opcode != original.major || e.longForm || r.size() < 12 ||
                r[1] != minorRender || le16(&r[10]) != opDrawPixels)
                continue;
            ASSERT_GE(r.size(), 48u);
            EXPECT_EQ(le32(&r[32]), width);
            EXPECT_EQ(le32(&r[36]), height);
            format = le32(&r[40]);
            pixels.assign(r.begin() + 48, r.begin() + 8 + le16(&r[8]));
        }
    ASSERT_FALSE(pixels.empty()) << "the pixels are in the snapshot" << run->log();
    const uint32_t size = format == glRgba ? 4 : 3, row = (size * width + 3) & ~3u;
    ASSERT_EQ(pixels.size(), size_t(row * height));
    auto pixel = [&](uint32_t x, uint32_t y) {
        return Bytes(pixels.begin() + y * row + x * size, pixels.begin() + y * row + x * size + 3);
    };
    EXPECT_EQ(pixel(0, 0), (Bytes{255, 0, 0})) << "the red corner";
    EXPECT_EQ(pixel(4, 2), (Bytes{255, 0, 0}));
    EXPECT_EQ(pixel(5, 2), (Bytes{0, 0, 255})) << "the blue around it";
    EXPECT_EQ(pixel(15, 7), (Bytes{0, 0, 255}));
    EXPECT_EQ(run->count("not read"), 0u) << run->log();
    EXPECT_NE(run->log().find("the pixels of 1 pbuffers"), std::string::npos) << run->log();
}

} // namespace
