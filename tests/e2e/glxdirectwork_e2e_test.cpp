// e2e/glxdirectwork_e2e_test.cpp - a raw GLX client on a Head configured
// "glxVorn on" asks, in requests of a few bytes, for work the library would
// spend minutes or hours on: display lists nested sixteen calls deep, a draw
// of 2^31 - 1 vertices from a buffer of three, indices past their buffer,
// evaluated meshes of millions of points. Each is refused at once with the
// GL error while the same commands within their bounds run, and an X
// bystander is served throughout.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/Xproto.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t glxNewList = 101, glxEndList = 102, glxGetError = 115;
constexpr uint32_t glCompile = 0x1300, glNoError = 0, glInvalidValue = 0x0501,
                   glOutOfMemory = 0x0505, glTriangles = 4, glFloat = 0x1406,
                   glUnsignedShort = 0x1403, glVertexArray = 0x8074, arrayBuffer = 0x8892,
                   elementBuffer = 0x8893, staticDraw = 0x88E4, map2Vertex3 = 0x0DB7,
                   glPoint = 0x1B00, glFill = 0x1B02;


typedef GlRenderClient::Words Commands;

struct Client : GlRenderClient {
    explicit Client(bool msbFirst) : GlRenderClient(msbFirst) {}

    bool list(uint32_t name, const Commands &commands)
    {
        return send(glx(glxNewList).u32(tag).u32(name).u32(glCompile).done()) && render(commands) &&
               send(glx(glxEndList).u32(tag).done());
    }
    uint32_t error()
    {
        Bytes reply = ask(glx(glxGetError).u32(tag).done());
        return reply.size() >= 32 && reply[0] == 1 ? wireGet32(reply, 8, msb) : 0xEEEEEEEE;
    }
};

// What a bystander's round trip may take: half a second on an idle machine,
// far more on a loaded one, and the refused work would take minutes.
constexpr int bystanderMs = 10000;

// An X round trip of the client within ms.
bool servedWithin(RawGlx &client, int ms)
{
    client.sequence++;
    if (!client.raw.send(RawRequest(client.msb, X_GetInputFocus).done()))
        return false;
    Bytes reply = client.raw.receive(32, ms);
    return reply.size() == 32 && reply[0] == 1;
}

struct GlxDirectWork : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }

    // The attacker's commands, then the bystander's round trip while they
    // would run, then the attacker's error.
    void expect(Client &attacker, RawGlx &bystander, const Commands &commands, uint32_t error)
    {
        ASSERT_TRUE(attacker.render(commands));
        EXPECT_TRUE(servedWithin(bystander, bystanderMs)) << run->log();
        EXPECT_EQ(attacker.error(), error) << run->log();
    }
};

TEST_F(GlxDirectWork, NestedListsPastTheBudgetAreRefusedAtOnce)
{
    Client a(false), bystander(true);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    ASSERT_TRUE(bystander.start(proxy)) << run->log();
    // List 1 draws a small triangle, list k calls list k-1 sixteen times:
    // list 8 would draw 16^7 triangles.
    ASSERT_TRUE(a.list(1, {{8, {glFloatWord(1), 0, 0}},
                           {4, {glTriangles}},
                           {66, {glFloatWord(0), glFloatWord(0)}},
                           {66, {glFloatWord(0.05f), glFloatWord(0)}},
                           {66, {glFloatWord(0), glFloatWord(0.05f)}},
                           {23, {}}}));
    for (uint32_t k = 2; k <= 8; k++)
        ASSERT_TRUE(a.list(k, Commands(16, {1, {k - 1}})));
    ASSERT_EQ(a.error(), glNoError) << run->log();
    expect(a, bystander, {{1, {4}}}, glNoError);
    expect(a, bystander, {{1, {8}}}, glOutOfMemory);
    // Calls of a list within the budget, ten in one request, pass it.
    expect(a, bystander, Commands(10, {1, {5}}), glOutOfMemory);
    expect(a, bystander, {{1, {5}}}, glNoError);
}

TEST_F(GlxDirectWork, DrawsPastWhatTheirBuffersHoldAreRefused)
{
    // Buffer data goes to the library as the client's bytes: host order.
    Client a(false), bystander(true);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    ASSERT_TRUE(bystander.start(proxy)) << run->log();
    // Three vertices in an array buffer, three 16-bit indices (0, 1, 2) in
    // an element buffer, the vertex array pointed at the first.
    std::vector<uint32_t> vertices = {glFloatWord(-1), glFloatWord(-1), glFloatWord(1),
                                      glFloatWord(-1), glFloatWord(0),  glFloatWord(1)};
    std::vector<uint32_t> buffer = {24, 0, arrayBuffer, staticDraw, 0};
    buffer.insert(buffer.end(), vertices.begin(), vertices.end());
    ASSERT_TRUE(a.render({{290, {arrayBuffer, 1}},
                          {298, buffer},
                          {290, {elementBuffer, 2}},
                          {298, {6, 0, elementBuffer, staticDraw, 0, 0x00010000, 2}},
                          {291, {0, 0, glVertexArray, 0, 2, glFloat, 0, 0}},
                          {292, {glVertexArray, 0}}}));
    ASSERT_EQ(a.error(), glNoError) << run->log();
    struct Case {
        const char *what;
        uint16_t opcode;
        std::vector<uint32_t> words;
        uint32_t error;
    } cases[] = {
        {"the three vertices", 300, {glTriangles, 0, 3, 0}, glNoError},
        {"2^31 - 1 vertices", 300, {glTriangles, 0, 0x7FFFFFFF, 0}, glInvalidValue},
        {"from the last vertex on", 300, {glTriangles, 2, 3, 0}, glInvalidValue},
        {"a vertex by index", 294, {2}, glNoError},
        {"a vertex by index past them", 294, {3}, glInvalidValue},
        {"the three indices", 295, {0, 0, glTriangles, 3, glUnsignedShort}, glNoError},
        {"indices past their buffer", 295, {2, 0, glTriangles, 3, glUnsignedShort}, glInvalidValue},
        {"2^31 - 1 indices", 295, {0, 0, glTriangles, 0x7FFFFFFF, glUnsignedShort}, glInvalidValue},
        {"a range of the three", 301, {0, 0, glTriangles, 0, 2, 3, glUnsignedShort, 0}, glNoError},
        {"a range of 2^31",
         301,
         {0, 0, glTriangles, 0, 0x7FFFFFFF, 3, glUnsignedShort, 0},
         glInvalidValue},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect(a, bystander, {{c.opcode, c.words}}, c.error);
    }
}

TEST_F(GlxDirectWork, MeshesPastTheBudgetAreRefusedAtOnce)
{
    Client a(false), bystander(true);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    ASSERT_TRUE(bystander.start(proxy)) << run->log();
    std::vector<uint32_t> map =
        {map2Vertex3, glFloatWord(0), glFloatWord(1), 4, glFloatWord(0), glFloatWord(1), 4};
    for (int i = 0; i < 16 * 3; i++)
        map.push_back(glFloatWord(0));
    ASSERT_TRUE(a.render({{146, map}, {139, {map2Vertex3}}}));
    ASSERT_EQ(a.error(), glNoError) << run->log();
    // 2^22 points of order 4 by 4, eight times in a request; then a mesh
    // within the budget.
    expect(a, bystander, Commands(8, {157, {glFill, 0, 2047, 0, 2047}}), glOutOfMemory);
    expect(a, bystander, {{157, {glPoint, 0, 255, 0, 255}}}, glNoError);
}

} // namespace
