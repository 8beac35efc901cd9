// e2e/glcopyprograms_e2e_test.cpp - a GLSL program and an ARB vertex
// program in a snapshot, end to end: a raw client of a program whose Head
// renders GL itself ("glxVorn on") links a program with a vec4, a mat2x3 and
// a sampler uniform and uses it, and loads a vertex program; the recording
// tool takes a snapshot, synchronous and asynchronous; replayed into a
// second program, the snapshot gives a context whose program answers the
// same uniform values and draws the same pixels, and whose vertex program
// has the same text. Likewise a program whose client detached and deleted
// its shaders once it was linked, and stopped using it (UseProgram 0) after
// setting its uniforms.
#include "e2e/glcopysuite.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace glcopysuite;

enum : uint32_t {
    glVertexShader = 0x8B31,
    glFragmentShader = 0x8B30,
    glLinkStatus = 0x8B82,
    glVertexProgramArb = 0x8620,
    glProgramFormatAsciiArb = 0x8875,
    glProgramStringArb = 0x8628,
    glProgramLengthArb = 0x8627,
    glProgramInstructionsArb = 0x88A0,
    glAttachedShaders = 0x8B85,
    glRgba = 0x1908,
    glUnsignedByte = 0x1401,
    glTriangles = 4,
    glColorBufferBit = 0x4000,
};
enum : uint16_t { opBindProgramArb = 4180, opProgramStringArb = 4217 };
enum : uint32_t {
    vendorCreateShader = 90000,
    vendorShaderSource = 90001,
    vendorCompileShader = 90002,
    vendorLinkProgram = 90004,
    vendorCreateProgram = 90006,
    vendorGetProgramiv = 90007,
    vendorAttachShader = 90009,
    vendorUseProgram = 90010,
    vendorGetUniformLocation = 90012,
    vendorDeleteShader = 90030,
    vendorDetachShader = 90031,
    vendorGetUniformfv = 90036,
    vendorUniform4f = 90047,
    vendorUniform1i = 90048,
    vendorUniformMatrix2x3fv = 90067,
    vendorGetProgramivArb = 1307,
    vendorGetProgramStringArb = 1308,
};

const char vertexSource[] = "#version 120\n"
                            "uniform mat2x3 warp;\n"
                            "varying vec3 bent;\n"
                            "void main() {\n"
                            "  bent = warp * gl_Vertex.xy;\n"
                            "  gl_Position = gl_Vertex;\n"
                            "}\n";
const char fragmentSource[] = "#version 120\n"
                              "uniform vec4 tint;\n"
                              "uniform sampler2D image;\n"
                              "varying vec3 bent;\n"
                              "void main() {\n"
                              "  gl_FragColor = tint + vec4(abs(bent) * 0.25, 0.0)\n"
                              "                 + texture2D(image, vec2(0.5));\n"
                              "}\n";
const char vertexProgram[] = "!!ARBvp1.0\n"
                             "MOV result.position, vertex.position;\n"
                             "MOV result.color, vertex.color;\n"
                             "END\n";
constexpr uint32_t vertexShader = 5, fragmentShader = 6, program = 9, arbProgram = 3;
// The program whose shaders go once it is linked, and its shaders.
constexpr uint32_t bareProgram = 19, bareVertex = 15, bareFragment = 16;

uint32_t bits(float value)
{
    uint32_t word;
    memcpy(&word, &value, 4);
    return word;
}

RawRequest vendor(GlRenderClient &c, uint8_t minor, uint32_t code)
{
    return c.glx(minor).u32(code).u32(c.tag);
}

uint32_t programValue(GlRenderClient &c, uint32_t name, uint32_t pname)
{
    Bytes reply = c.ask(
        vendor(c, minorVendorPrivateWithReply, vendorGetProgramiv).u32(name).u32(pname).done());
    return reply.size() == 32 ? le32(&reply[16]) : 0xFFFFFFFFu;
}

uint32_t uniformLocation(GlRenderClient &c, uint32_t name, const char *uniform)
{
    Bytes reply = c.ask(vendor(c, minorVendorPrivateWithReply, vendorGetUniformLocation)
                            .u32(name)
                            .u32(0)
                            .raw(reinterpret_cast<const uint8_t *>(uniform), strlen(uniform) + 1)
                            .done());
    return reply.size() == 32 ? le32(&reply[16]) : 0xFFFFFFFFu;
}

// Shaders of both sources compiled, attached to a new program and linked;
// the program used and its uniforms set. True when the link succeeded.
bool linkAndSet(GlRenderClient &c, uint32_t name, uint32_t vertex, uint32_t fragment)
{
    for (auto [shader, type, source] : {std::tuple{vertex, glVertexShader, vertexSource},
                                        std::tuple{fragment, glFragmentShader, fragmentSource}}) {
        uint32_t length = uint32_t(strlen(source));
        c.send(vendor(c, minorVendorPrivate, vendorCreateShader).u32(shader).u32(type).done());
        c.send(vendor(c, minorVendorPrivate, vendorShaderSource)
                   .u32(shader)
                   .u32(1)
                   .u32(length)
                   .raw(reinterpret_cast<const uint8_t *>(source), length)
                   .done());
        c.send(vendor(c, minorVendorPrivate, vendorCompileShader).u32(shader).done());
    }
    c.send(vendor(c, minorVendorPrivate, vendorCreateProgram).u32(name).done());
    for (uint32_t shader : {vertex, fragment})
        c.send(vendor(c, minorVendorPrivate, vendorAttachShader).u32(name).u32(shader).done());
    c.send(vendor(c, minorVendorPrivate, vendorLinkProgram).u32(name).done());
    c.send(vendor(c, minorVendorPrivate, vendorUseProgram).u32(name).done());
    if (programValue(c, name, glLinkStatus) != 1)
        return false;
    auto location = [&](const char *uniform) { return uniformLocation(c, name, uniform); };
    c.send(vendor(c, minorVendorPrivate, vendorUniform4f)
               .u32(location("tint"))
               .u32(bits(0.5f))
               .u32(bits(0.125f))
               .u32(bits(0.25f))
               .u32(bits(1))
               .done());
    RawRequest warp =
        vendor(c, minorVendorPrivate, vendorUniformMatrix2x3fv).u32(location("warp")).u32(1).u32(0);
    for (float v : {0.5f, -1.0f, 0.75f, 1.5f, 0.25f, -0.5f})
        warp.u32(bits(v));
    c.send(warp.done());
    c.send(vendor(c, minorVendorPrivate, vendorUniform1i).u32(location("image")).u32(1).done());
    return true;
}

// The client's program: shaders compiled, linked, used, its uniforms set;
// then the vertex program. True when the link succeeded.
bool makePrograms(GlRenderClient &c)
{
    if (!linkAndSet(c, program, vertexShader, fragmentShader))
        return false;

    uint32_t length = uint32_t(strlen(vertexProgram));
    Parameters text;
    text.put(glVertexProgramArb).put(glProgramFormatAsciiArb).put(length);
    Bytes parameters = text;
    parameters.insert(parameters.end(), vertexProgram, vertexProgram + length);
    parameters.resize((parameters.size() + 3) & ~size_t(3));
    Commands commands;
    commands.command(opBindProgramArb, Parameters().put(glVertexProgramArb).put(arbProgram));
    commands.command(opProgramStringArb, parameters);
    c.send(c.glx(minorRender).u32(c.tag).raw(commands.bytes).done());
    return true;
}

// Each uniform's values of the program (a location of -1 answers none).
std::vector<std::string> uniformAnswers(GlRenderClient &c, uint32_t name)
{
    std::vector<std::string> out;
    for (const char *uniform : {"tint", "warp", "image"}) {
        uint32_t location = uniformLocation(c, name, uniform);
        std::string line = std::string(uniform) + ":";
        if (location != 0xFFFFFFFFu) {
            Bytes reply = c.ask(vendor(c, minorVendorPrivateWithReply, vendorGetUniformfv)
                                    .u32(name)
                                    .u32(location)
                                    .done());
            line += " n " + std::to_string(reply.size() >= 32 ? le32(&reply[12]) : 0) + ":";
            for (size_t i = 32; i + 4 <= reply.size(); i += 4) {
                float value;
                memcpy(&value, &reply[i], 4);
                line += " " + std::to_string(value);
            }
        }
        out.push_back(line);
    }
    return out;
}

// What the context's program and vertex program answer: each uniform's
// values, and the vertex program's text.
std::vector<std::string> answers(GlRenderClient &c)
{
    std::vector<std::string> out = uniformAnswers(c, program);
    // The whole text, then its length and instruction count.
    Bytes text = c.ask(vendor(c, minorVendorPrivateWithReply, vendorGetProgramStringArb)
                           .u32(glVertexProgramArb)
                           .u32(glProgramStringArb)
                           .done());
    out.push_back("vertex program: " + (text.size() > 32
                                            ? std::string(text.begin() + 32, text.end()).c_str()
                                            : std::string("none")));
    for (uint32_t pname : {glProgramLengthArb, glProgramInstructionsArb}) {
        Bytes value = c.ask(vendor(c, minorVendorPrivateWithReply, vendorGetProgramivArb)
                                .u32(glVertexProgramArb)
                                .u32(pname)
                                .done());
        out.push_back("vertex program " + std::to_string(pname) + ": " +
                      (value.size() >= 32 ? std::to_string(le32(&value[16])) : "none"));
    }
    return out;
}

// The window's pixels after the program drew a triangle over a clear
// colour.
Bytes drawn(GlRenderClient &c)
{
    Commands commands;
    commands.command(opClearColor, Parameters().put(0.0f).put(0.0f).put(0.5f).put(1.0f));
    commands.command(opClear, Parameters().put(glColorBufferBit));
    commands.command(opBegin, Parameters().put(glTriangles));
    for (auto [x, y] : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {0.0f, 1.0f}})
        commands.command(opVertex2fv, Parameters().put(x).put(y));
    commands.command(opEnd, {});
    c.send(c.glx(minorRender).u32(c.tag).raw(commands.bytes).done());
    c.ask(c.glx(singleFinish).u32(c.tag).done());
    Bytes reply = c.ask(c.glx(singleReadPixels)
                            .u32(c.tag)
                            .u32(0)
                            .u32(0)
                            .u32(64)
                            .u32(64)
                            .u32(glRgba)
                            .u32(glUnsignedByte)
                            .u8(0)
                            .u8(0)
                            .u16(0)
                            .done());
    return reply.size() > 32 ? Bytes(reply.begin() + 32, reply.end()) : Bytes();
}

struct GlCopyProgramsE2e : GlCopySuite, ::testing::WithParamInterface<bool> {
    void SetUp() override { startOriginal(true); }
};

TEST_P(GlCopyProgramsE2e, AReplayedProgramAnswersAndDrawsAsTheOriginal)
{
    GlRenderClient original(false);
    ASSERT_TRUE(original.start(proxy)) << run->log();
    ASSERT_TRUE(original.send(RawRequest(false, X_MapWindow).u32(original.window).done()));
    ASSERT_TRUE(makePrograms(original)) << run->log();
    std::vector<std::string> expected = answers(original);
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(expected[0], "tint: n 4: 0.500000 0.125000 0.250000 1.000000");
    EXPECT_EQ(expected[1], "warp: n 6: 0.500000 -1.000000 0.750000 1.500000 0.250000 -0.500000");
    EXPECT_EQ(expected[2], "image: n 1: 1.000000");
    EXPECT_EQ(expected[3], std::string("vertex program: ") + vertexProgram);
    EXPECT_EQ(expected[4], "vertex program 34343: " + std::to_string(strlen(vertexProgram)));
    EXPECT_NE(expected[5], "vertex program 34976: 0");
    Bytes pixels = drawn(original);
    ASSERT_EQ(pixels.size(), 64u * 64 * 4);
    // The triangle is drawn by the program: its middle is neither the clear
    // colour nor the same as a corner.
    const size_t middle = 4 * (32 * 64 + 32), corner = 0;
    EXPECT_NE(Bytes(&pixels[middle], &pixels[middle + 3]), Bytes(&pixels[corner], &pixels[3]));

    RecordStream stream = takeSnapshot(GetParam());
    ASSERT_FALSE(HasFailure()) << run->log();
    GlRenderClient replayed(false);
    ASSERT_NO_FATAL_FAILURE(replayInto(stream, original, &replayed));
    ASSERT_TRUE(replayed.send(RawRequest(false, X_MapWindow).u32(replayed.window).done()));
    EXPECT_EQ(answers(replayed), expected) << run->log() << replayRun->log();
    EXPECT_EQ(drawn(replayed), pixels);
    EXPECT_EQ(replayRun->count("GLXvorn: Unsupported"), 0u) << replayRun->log();
}

// The common client: its shaders detached and deleted once the program is
// linked, the program used for its uniforms and then no longer. Replayed,
// the program holds no shader, as the client's, and answers and draws as
// it does.
TEST_P(GlCopyProgramsE2e, AProgramWhoseShadersWentAndThatIsNoLongerUsedIsReplayedWhole)
{
    GlRenderClient original(false);
    ASSERT_TRUE(original.start(proxy)) << run->log();
    ASSERT_TRUE(original.send(RawRequest(false, X_MapWindow).u32(original.window).done()));
    ASSERT_TRUE(linkAndSet(original, bareProgram, bareVertex, bareFragment)) << run->log();
    for (uint32_t shader : {bareVertex, bareFragment}) {
        original.send(vendor(original, minorVendorPrivate, vendorDetachShader)
                          .u32(bareProgram)
                          .u32(shader)
                          .done());
        original.send(vendor(original, minorVendorPrivate, vendorDeleteShader).u32(shader).done());
    }
    original.send(vendor(original, minorVendorPrivate, vendorUseProgram).u32(0).done());
    std::vector<std::string> expected = uniformAnswers(original, bareProgram);
    EXPECT_EQ(expected, (std::vector<std::string>{
                            "tint: n 4: 0.500000 0.125000 0.250000 1.000000",
                            "warp: n 6: 0.500000 -1.000000 0.750000 1.500000 0.250000 -0.500000",
                            "image: n 1: 1.000000"}));
    EXPECT_EQ(programValue(original, bareProgram, glAttachedShaders), 0u);

    RecordStream stream = takeSnapshot(GetParam());
    ASSERT_FALSE(HasFailure()) << run->log();
    GlRenderClient replayed(false);
    ASSERT_NO_FATAL_FAILURE(replayInto(stream, original, &replayed));
    ASSERT_TRUE(replayed.send(RawRequest(false, X_MapWindow).u32(replayed.window).done()));
    EXPECT_EQ(uniformAnswers(replayed, bareProgram), expected) << replayRun->log();
    EXPECT_EQ(programValue(replayed, bareProgram, glLinkStatus), 1u);
    EXPECT_EQ(programValue(replayed, bareProgram, glAttachedShaders), 0u);

    // Both draw with the program once they use it again.
    std::vector<Bytes> pictures;
    for (GlRenderClient *c : {&original, &replayed}) {
        c->send(vendor(*c, minorVendorPrivate, vendorUseProgram).u32(bareProgram).done());
        pictures.push_back(drawn(*c));
    }
    ASSERT_EQ(pictures[0].size(), 64u * 64 * 4);
    const size_t middle = 4 * (32 * 64 + 32);
    EXPECT_NE(Bytes(&pictures[0][middle], &pictures[0][middle + 3]),
              Bytes(&pictures[0][0], &pictures[0][3]))
        << "the program drew the triangle";
    size_t differing = 0;
    for (size_t i = 0; i + 4 <= pictures[0].size() && pictures[1].size() == pictures[0].size();
         i += 4)
        differing += memcmp(&pictures[0][i], &pictures[1][i], 4) != 0;
    EXPECT_EQ(pictures[1].size(), pictures[0].size());
    EXPECT_EQ(differing, 0u) << "pixels of 4096 differ";
    EXPECT_EQ(replayRun->count("GLXvorn: Unsupported"), 0u) << replayRun->log();
}

INSTANTIATE_TEST_SUITE_P(Snapshot, GlCopyProgramsE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Asynchronous" : "Synchronous");
                         });

} // namespace
