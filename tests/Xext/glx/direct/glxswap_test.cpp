// Xext/glx/direct/glxswap_test.cpp - the byte-order conversion of GLX render commands,
// render command streams and vendor-private commands.
//
// Commands are written field by field (swap_message.h): built big-endian they
// are what a client of the other byte order sends, built little-endian what
// the proxy reads, so a conversion must turn one exactly into the other.
#include <X11/Xmd.h>
#include <X11/Xproto.h>
#include <GL/gl.h>
#include <GL/glxproto.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Xext/byteswap.h"
#include "Xext/glx/direct/glxdirect.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/swap_message.h"
#include "runtime/logging.h"

namespace {

constexpr uint32_t glUnsignedByte = 0x1401, glUnsignedShort = 0x1403, glFloat = 0x1406,
                   glDouble = 0x140A, glHalfFloat = 0x140B;

// Collects the warning and problem channels' entries while it lives.
class GlxLog {
public:
    GlxLog()
    {
        if (!logWarningChannel) {
            static char program[] = "xext_tests";
            char *argv[] = {program, NULL};
            logInit(1, argv, "test", "test");
        }
        logEnable(logWarningChannel);
        logEnable(logProblemChannel);
        saved = logWriteHook;
        logWriteHook = capture;
        warnings().clear();
        problems().clear();
    }
    ~GlxLog() { logWriteHook = saved; }
    static std::vector<std::string> &warnings()
    {
        static std::vector<std::string> list;
        return list;
    }
    static std::vector<std::string> &problems()
    {
        static std::vector<std::string> list;
        return list;
    }

private:
    static void capture(LogChannel *channel, const char *file, int, const char *message)
    {
        if (channel == logWarningChannel) {
            EXPECT_STREQ("Xext/glx/direct/glxdirect.cpp", file);
            warnings().push_back(message);
        } else if (channel == logProblemChannel) {
            problems().push_back(message);
        }
    }
    LogWriteHook *saved;
};

// Converts a heap copy of exactly the body's size (the sanitizers see any
// access past it) with guard bytes checked in a second, padded copy.

std::vector<uint8_t> convertBody(const std::function<void(uint8_t *, const uint8_t *)> &convert,
                                 const std::vector<uint8_t> &in)
{
    uint8_t *copy = new uint8_t[in.size() + 1];
    if (!in.empty())
        memcpy(copy, in.data(), in.size());
    convert(copy, copy + in.size());
    std::vector<uint8_t> out(copy, copy + in.size());
    delete[] copy;

    std::vector<uint8_t> guarded(in);
    guarded.resize(in.size() + 32, 0xA5);
    convert(guarded.data(), guarded.data() + in.size());
    EXPECT_EQ(std::vector<uint8_t>(32, 0xA5),
              std::vector<uint8_t>(guarded.begin() + (long)in.size(), guarded.end()));
    return out;
}

std::vector<uint8_t> renderBody(uint32_t opcode, int direction, const std::vector<uint8_t> &in)
{
    return convertBody([&](uint8_t *d, const uint8_t *e) { dGLSwapRenderCommand(opcode, d, e, direction); },
                       in);
}

std::vector<uint8_t> shortStream(int direction, const std::vector<uint8_t> &in)
{
    return convertBody(
        [&](uint8_t *d, const uint8_t *e) { glxiSwapRenderCommands(d, (size_t)(e - d), direction); },
        in);
}

std::vector<uint8_t> largeStream(int direction, const std::vector<uint8_t> &in)
{
    return convertBody(
        [&](uint8_t *d, const uint8_t *e) { glxiSwapLargeRenderCommands(d, (size_t)(e - d), direction); },
        in);
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct BodyCase {
    const char *name;
    uint32_t opcode;
    MessageBuild build;
};

// One command body of each shape the render table has.
const BodyCase renderBodies[] = {
    {"fixed 32-bit values (glColor3f)", 8, [](WireWriter &w) { w.any32().any32().any32(); }},
    {"fixed 64-bit values (glNormal3dv)", 29, [](WireWriter &w) { w.any64().any64().any64(); }},
    {"mixed widths, padding kept (glLineStipple)", 94,
     [](WireWriter &w) { w.any32().any16().fill(2); }},
    {"64-bit offset and flag bytes (client array pointer)", 291,
     [](WireWriter &w) { w.any64().any32().any32().any32().u32(glFloat).any32().u8(1).u8(0).fill(2); }},
    {"byte after 32-bit values (glMinmax)", 4111,
     [](WireWriter &w) { w.any32().any32().u8(1).fill(3); }},
    {"32-bit array to the end (glPixelMapfv)", 168,
     [](WireWriter &w) { w.any32().u32(3).any32().any32().any32(); }},
    {"16-bit array to the end (glColor4sv)", 18,
     [](WireWriter &w) { w.any16().any16().any16().any16(); }},
    {"value, then 16-bit array (glMultiTexCoord1sv)", 201,
     [](WireWriter &w) { w.any32().any16().u16(0); }},
    {"64-bit array after values (glMap1d)", 143,
     [](WireWriter &w) { w.any64().any64().any32().any32().any64().any64().any64(); }},
    {"64-bit values to the end (glLoadMatrixd)", 178,
     [](WireWriter &w) {
         for (int k = 0; k < 16; k++)
             w.any64();
     }},
    {"pixel transfer head, image untouched (glTexImage2D)", 110,
     [](WireWriter &w) {
         w.u8(0).u8(1).any16();
         for (int k = 0; k < 12; k++)
             w.any32();
         w.fill(24);
     }},
    {"pixel transfer head, bitmap untouched (glBitmap)", 5,
     [](WireWriter &w) {
         w.u8(0).u8(0).any16();
         for (int k = 0; k < 10; k++)
             w.any32();
         w.fill(8);
     }},
    {"3-D pixel transfer (glTexSubImage3D)", 4115,
     [](WireWriter &w) {
         w.u8(0).u8(0).any16();
         for (int k = 0; k < 21; k++)
             w.any32();
         w.fill(12);
     }},
    {"bytes only (glColor3bv)", 6, [](WireWriter &w) { w.fill(4); }},
    {"no body (glEnd)", 23, [](WireWriter &) {}},
    {"attribute name after program and index (glBindAttribLocation)", 265,
     [](WireWriter &w) { w.any32().any32().text("pos").u8(0); }},
    {"CallLists of 16-bit names", 2,
     [](WireWriter &w) { w.u32(3).u32(glUnsignedShort).any16().any16().any16().u16(0); }},
    {"CallLists of bytes", 2, [](WireWriter &w) { w.u32(5).u32(glUnsignedByte).text("lists").fill(3); }},
    {"DrawArrays, float x3 and ubyte x4 interleaved", 193,
     [](WireWriter &w) {
         w.u32(2).u32(2).any32();
         w.u32(glFloat).u32(3).any32();
         w.u32(glUnsignedByte).u32(4).any32();
         for (int v = 0; v < 2; v++)
             w.any32().any32().any32().fill(4);
     }},
    {"DrawArrays with doubles", 193,
     [](WireWriter &w) { w.u32(1).u32(1).any32().u32(glDouble).u32(2).any32().any64().any64(); }},
    {"client-array DrawArrays", 300,
     [](WireWriter &w) {
         w.any32().any32().u32(2).u32(2);
         w.u32(glFloat).u32(2).any32().any32().u8(1).fill(3);
         w.u32(glHalfFloat).u32(2).any32().any32().u8(0).fill(3);
         w.any32().any32().any32().any32();
         w.any16().any16().any16().any16();
     }},
    {"client-array DrawRangeElements", 301,
     [](WireWriter &w) {
         w.any64().any32().any32().any32().u32(3).any32().u32(1);
         w.u32(glDouble).u32(1).any32().any32().u8(0).fill(3);
         w.any64().any64().any64();
     }},
    {"glShaderSource: count, lengths, text untouched", 253,
     [](WireWriter &w) { w.any32().u32(2).u32(5).u32(3).text("void main").fill(3); }},
    {"named parameter, name of 5 bytes, values unaligned (4218)", 4218,
     [](WireWriter &w) { w.any32().u32(5).text("abcde").any32().any32().any32().any32().fill(3); }},
    {"named parameter with doubles (4219)", 4219,
     [](WireWriter &w) { w.any32().u32(3).text("abc").any64().any64(); }},
};

// ---- Render command bodies ----

TEST(GlxSwapRender, EveryLayoutShapeConvertsInBothDirections)
{
    for (const BodyCase &c : renderBodies) {
        SCOPED_TRACE(c.name);
        GlxLog log;
        std::vector<uint8_t> proxyOrder = buildMessage(c.build, false);
        std::vector<uint8_t> clientOrder = buildMessage(c.build, true);
        EXPECT_EQ(proxyOrder, renderBody(c.opcode, 1, clientOrder)) << "arriving";
        EXPECT_EQ(clientOrder, renderBody(c.opcode, 0, proxyOrder)) << "leaving";
        EXPECT_EQ(proxyOrder, renderBody(c.opcode, 1, renderBody(c.opcode, 0, proxyOrder)));
        EXPECT_TRUE(GlxLog::warnings().empty());
        EXPECT_TRUE(GlxLog::problems().empty());
    }
}

TEST(GlxSwapRender, PinnedBytesOfOneFixedAndOneSpecialLayout)
{
    // glLineStipple "is": the 16-bit pattern after the factor, padding kept.
    EXPECT_EQ(hexBytes("04 03 02 01 06 05 07 08"),
              renderBody(94, 1, hexBytes("01 02 03 04 05 06 07 08")));
    // glCallLists of GL_UNSIGNED_SHORT (0x1403) names read after conversion.
    EXPECT_EQ(hexBytes("02 00 00 00 03 14 00 00 0b 0a 0d 0c"),
              renderBody(2, 1, hexBytes("00 00 00 02 00 00 14 03 0a 0b 0c 0d")));
}

TEST(GlxSwapRender, CountsFromTheBodyNeverReachPastIt)
{
    // Each count claims far more than the body holds; renderBody checks the
    // guard bytes and the sanitizers the exact-size copy.
    const BodyCase forged[] = {
        {"CallLists of 4-byte names", 2, [](WireWriter &w) { w.u32(0x7FFFFFFF).u32(0x1405).any32(); }},
        {"DrawArrays of many vertices", 193,
         [](WireWriter &w) { w.u32(0xFFFFFFFF).u32(1).any32().u32(glDouble).u32(0x40000000).any32().any64(); }},
        {"shader source count", 253, [](WireWriter &w) { w.any32().u32(0xFFFFFFFF).u32(7).u32(9); }},
        {"named parameter length", 4218, [](WireWriter &w) { w.any32().u32(0xFFFFFFF0).any32().any32(); }},
        {"client arrays", 300,
         [](WireWriter &w) { w.any32().any32().u32(0xFFFFFFFF).u32(0x10000000).u32(glFloat).u32(9).any32().any32(); }},
        {"client arrays of a range", 301,
         [](WireWriter &w) { w.any64().any32().any32().any32().u32(0xFFFFFFFF).any32().u32(1).u32(glDouble).u32(3); }},
    };
    for (const BodyCase &c : forged) {
        SCOPED_TRACE(c.name);
        GlxLog log;
        // The special layouts themselves, which never see such a body through
        // the command entry, stay inside it too.
        std::string inbound = dGLRenderSwapLayout(c.opcode);
        std::string outbound = inbound.substr(0, inbound.find('H') + 1) + "-" +
                               inbound.substr(inbound.find('H') + 1);
        for (const std::string &layout : {inbound, outbound}) {
            for (bool big : {false, true}) {
                std::vector<uint8_t> in = buildMessage(c.build, big);
                convertBody([&](uint8_t *d, const uint8_t *e) { swapByLayout(layout.c_str(), d, e); },
                            in);
            }
        }
        std::vector<uint8_t> clientOrder = buildMessage(c.build, true);
        EXPECT_EQ(clientOrder, renderBody(c.opcode, 1, clientOrder));
        EXPECT_EQ(2u, GlxLog::warnings().size());
    }
}

TEST(GlxSwapRender, ShaderSourceLayoutConvertsOnlyTheLengthsPresent)
{
    GlxLog log;
    // Count 4, but the body ends after two lengths and two bytes.
    std::vector<uint8_t> in = hexBytes("00 00 00 07 00 00 00 04 00 00 00 05 00 00 00 06 ab cd");
    EXPECT_EQ(hexBytes("07 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 ab cd"),
              convertCopy("iH39", in));
}

// ---- Counts that pass the command's end ----

// A body whose counts claim exactly the bytes it has (no padding after), so
// that one byte less makes them pass its end.
struct CountCase {
    const char *name;
    bool vendor;
    uint32_t code;
    MessageBuild build;
};

const CountCase exactBodies[] = {
    {"CallLists of 16-bit names", false, 2,
     [](WireWriter &w) { w.u32(3).u32(glUnsignedShort).any16().any16().any16(); }},
    {"CallLists of 3-byte names", false, 2,
     [](WireWriter &w) { w.u32(2).u32(0x1408).text("abcdef"); }},
    {"DrawArrays of 2 vertices", false, 193,
     [](WireWriter &w) {
         w.u32(2).u32(1).any32().u32(glFloat).u32(3).any32();
         for (int k = 0; k < 6; k++)
             w.any32();
     }},
    {"client arrays, a byte array packed before a float one", false, 300,
     [](WireWriter &w) {
         w.any32().any32().u32(3).u32(2);
         w.u32(glUnsignedByte).u32(1).any32().any32().u8(0).fill(3);
         w.u32(glFloat).u32(1).any32().any32().u8(0).fill(3);
         w.text("abc").any32().any32().any32();
     }},
    {"client arrays of a range, 16-bit values packed", false, 301,
     [](WireWriter &w) {
         w.any64().any32().any32().any32().u32(3).any32().u32(1);
         w.u32(glUnsignedShort).u32(1).any32().any32().u8(0).fill(3);
         w.any16().any16().any16();
     }},
    {"glShaderSource", false, 253, [](WireWriter &w) { w.any32().u32(2).u32(3).u32(2).text("abcde"); }},
    {"named parameter name", false, 4218, [](WireWriter &w) { w.any32().u32(5).text("abcde"); }},
    {"named parameter name (doubles)", false, 4219, [](WireWriter &w) { w.any32().u32(3).text("abc"); }},
    {"vendor glShaderSource", true, 90001, [](WireWriter &w) { w.any32().u32(1).u32(4).text("main"); }},
};

DglSwapOutcome convertCommand(const CountCase &c, std::vector<uint8_t> &body)
{
    uint8_t *end = body.data() + body.size();
    return c.vendor ? dGLSwapVendorCommand(c.code, body.data(), end)
                    : dGLSwapRenderCommand(c.code, body.data(), end, 1);
}

TEST(GlxSwapCounts, ABodyHoldingWhatItsCountsClaimIsConvertedOneByteLessIsRefused)
{
    for (const CountCase &c : exactBodies) {
        SCOPED_TRACE(c.name);
        GlxLog log;
        std::vector<uint8_t> body = buildMessage(c.build, true);
        EXPECT_EQ(dglSwapConverted, convertCommand(c, body));
        EXPECT_EQ(buildMessage(c.build, false), body);
        EXPECT_TRUE(GlxLog::warnings().empty());

        std::vector<uint8_t> cut = buildMessage(c.build, true);
        cut.pop_back();
        std::vector<uint8_t> original = cut;
        EXPECT_EQ(dglSwapRefused, convertCommand(c, cut));
        EXPECT_EQ(original, cut);
        ASSERT_EQ(1u, GlxLog::warnings().size());
        EXPECT_EQ("GLX: The counts of " + std::string(c.vendor ? "vendor" : "render") +
                      " command #" + std::to_string(c.code) + " (" + std::to_string(cut.size()) +
                      " bytes) pass its end: left unswapped and not executed, by no client",
                  GlxLog::warnings()[0]);
    }
}

// Products of counts and sizes that wrap to a small number in 32 or in 64
// bits, and a sum of lengths that wraps in 32: each claims far more than
// the body holds.
TEST(GlxSwapCounts, CountsWhoseProductsWrapAreRefused)
{
    const CountCase wrapping[] = {
        {"CallLists: 2^31 names of 2 bytes", false, 2, [](WireWriter &w) { w.u32(0x80000000).u32(0x1407); }},
        {"DrawArrays: 2^30 vertices of 16 bytes", false, 193,
         [](WireWriter &w) { w.u32(0x40000000).u32(1).any32().u32(glFloat).u32(4).any32(); }},
        {"DrawArrays: 2^30 vertices of 2^34 bytes", false, 193,
         [](WireWriter &w) { w.u32(0x40000000).u32(1).any32().u32(glDouble).u32(0x80000000).any32(); }},
        {"client arrays: 2^30 x 4 floats", false, 300,
         [](WireWriter &w) { w.any32().any32().u32(0x40000000).u32(1).u32(glFloat).u32(4).any32().any32().u32(0); }},
        {"client arrays: 2^31 x 2^31 doubles", false, 301,
         [](WireWriter &w) {
             w.any64().any32().any32().any32().u32(0x80000000).any32().u32(1);
             w.u32(glDouble).u32(0x80000000).any32().any32().u32(0);
         }},
        {"shader source lengths summing to 2^32", false, 253,
         [](WireWriter &w) { w.any32().u32(2).u32(0xFFFFFFFF).u32(1).text("abcd"); }},
        {"named parameter name of 2^32 - 1 bytes", false, 4218,
         [](WireWriter &w) { w.any32().u32(0xFFFFFFFF).any32(); }},
        {"vendor shader source count 2^30", true, 90001,
         [](WireWriter &w) { w.any32().u32(0x40000000).u32(0).u32(0); }},
    };
    for (const CountCase &c : wrapping) {
        SCOPED_TRACE(c.name);
        GlxLog log;
        std::vector<uint8_t> body = buildMessage(c.build, true), original = body;
        EXPECT_EQ(dglSwapRefused, convertCommand(c, body));
        EXPECT_EQ(original, body);
    }
}

// ---- Render command streams ----

// A GLXRender body of short commands: 16-bit length with the header, opcode.
std::vector<uint8_t> shortCommands(bool big, const std::vector<const BodyCase *> &commands)
{
    std::vector<uint8_t> out;
    for (const BodyCase *c : commands) {
        std::vector<uint8_t> body = buildMessage(c->build, big);
        WireWriter header;
        header.big = big;
        header.u16((uint32_t)body.size() + 4).u16(c->opcode);
        out = concat(concat(out, header.bytes), body);
    }
    return out;
}

std::vector<uint8_t> largeCommands(bool big, const std::vector<const BodyCase *> &commands)
{
    std::vector<uint8_t> out;
    for (const BodyCase *c : commands) {
        std::vector<uint8_t> body = buildMessage(c->build, big);
        WireWriter header;
        header.big = big;
        header.u32((uint32_t)body.size() + 8).u32(c->opcode);
        out = concat(concat(out, header.bytes), body);
    }
    return out;
}

const BodyCase *body(const char *name)
{
    for (const BodyCase &c : renderBodies) {
        if (!strcmp(c.name, name))
            return &c;
    }
    ADD_FAILURE() << name;
    return &renderBodies[0];
}

std::vector<const BodyCase *> mixedStream()
{
    return {body("fixed 32-bit values (glColor3f)"), body("CallLists of 16-bit names"),
            body("no body (glEnd)"), body("glShaderSource: count, lengths, text untouched"),
            body("DrawArrays, float x3 and ubyte x4 interleaved"),
            body("named parameter, name of 5 bytes, values unaligned (4218)"),
            body("fixed 64-bit values (glNormal3dv)")};
}

TEST(GlxSwapStream, ShortAndLargeStreamsConvertCommandByCommand)
{
    GlxLog log;
    std::vector<const BodyCase *> commands = mixedStream();
    std::vector<uint8_t> proxyOrder = shortCommands(false, commands);
    std::vector<uint8_t> clientOrder = shortCommands(true, commands);
    EXPECT_EQ(proxyOrder, shortStream(1, clientOrder));
    EXPECT_EQ(clientOrder, shortStream(0, proxyOrder));
    EXPECT_EQ(proxyOrder, shortStream(1, shortStream(0, proxyOrder)));

    proxyOrder = largeCommands(false, commands);
    clientOrder = largeCommands(true, commands);
    EXPECT_EQ(proxyOrder, largeStream(1, clientOrder));
    EXPECT_EQ(clientOrder, largeStream(0, proxyOrder));
    EXPECT_EQ(proxyOrder, largeStream(1, largeStream(0, proxyOrder)));
    EXPECT_TRUE(GlxLog::warnings().empty());
}

// A bad length stops the walk: the good commands before it are converted,
// the bad one and all after it stay as they were (but for an inbound large
// header, converted before its length is read).
TEST(GlxSwapStream, BadLengthLeavesTheRestUntouched)
{
    std::vector<const BodyCase *> good = {body("fixed 32-bit values (glColor3f)"),
                                          body("fixed 64-bit values (glNormal3dv)")};
    struct Case {
        const char *name;
        bool large;
        uint32_t length;  // of the third command
    } cases[] = {
        {"short, length 0", false, 0},
        {"short, length 3", false, 3},
        {"short, beyond the data", false, 24},
        {"large, length 4", true, 4},
        {"large, length 0", true, 0},
        {"large, length 7", true, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GlxLog log;
        for (int direction : {1, 0}) {
            bool bigIn = direction == 1;
            // An inbound large header is converted before its length is
            // read, so it ends in the proxy's order; everything else stays.
            auto badCommand = [&](bool big, bool headerBig) {
                WireWriter w;
                w.big = headerBig;
                if (c.large)
                    w.u32(c.length).u32(8);
                else
                    w.u16(c.length).u16(8);
                w.big = big;
                w.any32().any32().any32().any32();
                return w.bytes;
            };
            bool headerConverted = c.large && direction == 1;
            auto build = c.large ? largeCommands : shortCommands;
            std::vector<uint8_t> in = concat(build(bigIn, good), badCommand(bigIn, bigIn));
            std::vector<uint8_t> expected = concat(
                build(!bigIn, good), badCommand(bigIn, headerConverted ? !bigIn : bigIn));
            EXPECT_EQ(expected, c.large ? largeStream(direction, in) : shortStream(direction, in))
                << "direction " << direction;
        }
    }
}

TEST(GlxSwapStream, TrailingBytesShorterThanAHeaderStay)
{
    GlxLog log;
    std::vector<const BodyCase *> one = {body("fixed 32-bit values (glColor3f)")};
    std::vector<uint8_t> tail = hexBytes("01 02 03");
    EXPECT_EQ(concat(shortCommands(false, one), tail), shortStream(1, concat(shortCommands(true, one), tail)));
    tail = hexBytes("01 02 03 04 05 06 07");
    EXPECT_EQ(concat(largeCommands(false, one), tail), largeStream(1, concat(largeCommands(true, one), tail)));
}

// A GLXRenderLarge piece carries part of a longer command: its header and as
// much of the body as is there are converted.
TEST(GlxSwapStream, LargeCommandLongerThanTheDataIsConvertedAsFarAsItGoes)
{
    GlxLog log;
    auto piece = [](bool big) {
        WireWriter w;
        w.big = big;
        w.u32(8 + 64).u32(178);  // glLoadMatrixd, 16 doubles; 3 and a half here
        w.any64().any64().any64().fill(4);
        return w.bytes;
    };
    std::vector<uint8_t> expected = piece(false);
    std::vector<uint8_t> converted = largeStream(1, piece(true));
    EXPECT_EQ(expected, converted);
    EXPECT_EQ(piece(true), largeStream(0, expected));
}

TEST(GlxSwapStream, UnsupportedCommandIsSkippedAndTheNextConverted)
{
    GlxLog log;
    const BodyCase unknown140 = {"opcode 140", 140, [](WireWriter &w) { w.any32().any32(); }};
    const BodyCase unknown234 = {"opcode 234", 234, [](WireWriter &w) { w.any32(); }};
    const BodyCase *color = body("fixed 32-bit values (glColor3f)");
    std::vector<uint8_t> in = shortCommands(true, {color, &unknown140, &unknown234, color});
    // The unknown bodies stay in the client's order; only their headers turn.
    std::vector<uint8_t> expected = shortCommands(false, {color, &unknown140, &unknown234, color});
    std::vector<uint8_t> body140 = buildMessage(unknown140.build, true);
    std::vector<uint8_t> body234 = buildMessage(unknown234.build, true);
    size_t at = 16 + 4;
    std::copy(body140.begin(), body140.end(), expected.begin() + (long)at);
    at += body140.size() + 4;
    std::copy(body234.begin(), body234.end(), expected.begin() + (long)at);

    uint8_t *copy = in.data();
    glxiSwapRenderCommands(copy, in.size(), 1);
    EXPECT_EQ(expected, in);
    EXPECT_EQ((std::vector<std::string>{
                  "GLX: Unsupported render command #140 (8 bytes) to swap by no client",
                  "GLX: Unsupported render command #234 (4 bytes) to swap by no client"}),
              GlxLog::warnings());
}

// Inside a request the refused command keeps its body in the client's order
// and takes opcode (or vendor code) 0, which nothing executes; the commands
// around it are converted.
TEST(GlxSwapCounts, ARefusedCommandInARequestTakesCodeZero)
{
    GlxLog log;
    const BodyCase refused = {"client arrays counting 4 bytes past the end", 300, [](WireWriter &w) {
                                  w.any32().any32().u32(4).u32(1);
                                  w.u32(glFloat).u32(1).any32().any32().u8(0).fill(3);
                                  w.any32().any32().any32();  // 3 of the 4 floats
                              }};
    const BodyCase *color = body("fixed 32-bit values (glColor3f)");
    std::vector<uint8_t> in = shortCommands(true, {color, &refused, color});
    std::vector<uint8_t> expected = shortCommands(false, {color, &refused, color});
    std::vector<uint8_t> refusedBody = buildMessage(refused.build, true);
    size_t at = 4 + 12;
    expected[at + 2] = expected[at + 3] = 0;
    std::copy(refusedBody.begin(), refusedBody.end(), expected.begin() + (long)at + 4);
    EXPECT_EQ(1u, glxiSwapRenderCommands(in.data(), in.size(), 1));
    EXPECT_EQ(expected, in);

    std::vector<uint8_t> large = largeCommands(true, {&refused});
    EXPECT_EQ(1u, glxiSwapLargeRenderCommands(large.data(), large.size(), 1));
    EXPECT_EQ(0u, large[4] | large[5] | large[6] | large[7]);
    EXPECT_EQ(refusedBody, std::vector<uint8_t>(large.begin() + 8, large.end()));

    auto vendor = [](bool big) {
        WireWriter w;
        w.big = big;
        w.u8(0x98).u8(16).u16(8).u32(90001).any32();
        w.any32().u32(2).u32(4).u32(4).text("abcd");  // claims 8 bytes of text
        return w.bytes;
    };
    std::vector<uint8_t> request = convertCopy("H32", vendor(true));
    std::vector<uint8_t> head = vendor(false), clientBody = vendor(true);
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.begin() + 4),
              std::vector<uint8_t>(request.begin(), request.begin() + 4));
    EXPECT_EQ(std::vector<uint8_t>(4, 0), std::vector<uint8_t>(request.begin() + 4, request.begin() + 8));
    EXPECT_EQ(std::vector<uint8_t>(clientBody.begin() + 12, clientBody.end()),
              std::vector<uint8_t>(request.begin() + 12, request.end()));
}

TEST(GlxSwapRender, UnsupportedOpcodesAreLoggedAndLeftAlone)
{
    GlxLog log;
    std::vector<uint8_t> body = hexBytes("01 02 03 04 05 06 07 08");
    EXPECT_EQ(body, renderBody(140, 1, body));
    EXPECT_EQ(body, renderBody(9902, 0, body));
    ASSERT_EQ(4u, GlxLog::warnings().size());  // renderBody converts twice
    EXPECT_EQ("GLX: Unsupported render command #140 (8 bytes) to swap by no client",
              GlxLog::warnings()[0]);
    EXPECT_EQ("GLX: Unsupported render command #9902 (8 bytes) to swap by no client",
              GlxLog::warnings()[2]);
}

// The table holds exactly the opcodes that direct rendering executes: every
// opcode outside these ranges is warned about, every one inside converted.
TEST(GlxSwapRender, TableCoversExactlyTheExecutedOpcodes)
{
    struct Range {
        uint32_t first, last;
    } unsupported[] = {
        {0, 0}, {140, 140}, {220, 228}, {234, 234}, {269, 289}, {302, 2052}, {2057, 2064},
        {2067, 4095}, {4098, 4098}, {4116, 4116}, {4135, 4179}, {4223, 4226}, {4240, 4264},
        {4278, 4280}, {4283, 4315}, {4326, 4329}, {4332, 9899}, {9902, 70000},
    };
    GlxLog log;
    uint8_t body[1];
    size_t known = 0;
    for (uint32_t opcode = 0; opcode <= 70000; opcode++) {
        bool expectKnown = true;
        for (const Range &r : unsupported)
            expectKnown &= opcode < r.first || opcode > r.last;
        ASSERT_EQ(expectKnown, dGLSwapRenderCommand(opcode, body, body, 1) != dglSwapUnknown)
            << "opcode " << opcode;
        known += expectKnown;
    }
    EXPECT_EQ(397u, known);
    EXPECT_EQ(397u, dglRenderSwapRowCount);
    EXPECT_EQ(dglSwapUnknown, dGLSwapRenderCommand(0xFFFFFFFFu, body, body, 1));
}

// ---- Vendor-private commands ----

TEST(GlxSwapVendor, LayoutsByCode)
{
    const BodyCase cases[] = {
        {"glShaderSource (90001)", 90001,
         [](WireWriter &w) { w.any32().u32(3).u32(4).u32(2).u32(6).text("abcd").text("ef").text("ghijkl"); }},
        {"two values (glGetProgramivNV)", 1298, [](WireWriter &w) { w.any32().any32(); }},
        {"values to the end (glDeleteBuffers)", 90058,
         [](WireWriter &w) { w.u32(3).any32().any32().any32(); }},
        {"one value, the rest untouched (glGetUniformLocation)", 90012,
         [](WireWriter &w) { w.any32().any32().text("color").fill(3); }},
        {"glXSwapIntervalSGI", 65536, [](WireWriter &w) { w.any32(); }},
        {"nothing to convert (glUnlockArraysEXT)", 90077, [](WireWriter &w) { w.fill(8); }},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        GlxLog log;
        std::vector<uint8_t> out = convertBody(
            [&](uint8_t *d, const uint8_t *e) { dGLSwapVendorCommand(c.opcode, d, e); },
            buildMessage(c.build, true));
        EXPECT_EQ(buildMessage(c.build, false), out);
        EXPECT_TRUE(GlxLog::warnings().empty());
    }
}

TEST(GlxSwapVendor, ShaderSourceAgainstHandBuiltBytes)
{
    GlxLog log;
    // Shader 0x11223344, 2 strings of lengths 5 and 1, "hello" "x", padding.
    std::vector<uint8_t> in = hexBytes(
        "11 22 33 44  00 00 00 02  00 00 00 05  00 00 00 01  68 65 6c 6c 6f 78 00 00");
    std::vector<uint8_t> out = convertBody(
        [](uint8_t *d, const uint8_t *e) { dGLSwapVendorCommand(90001, d, e); }, in);
    EXPECT_EQ(hexBytes("44 33 22 11  02 00 00 00  05 00 00 00  01 00 00 00  68 65 6c 6c 6f 78 00 00"),
              out);
}

TEST(GlxSwapVendor, UnsupportedCodesAreLoggedAndLeftAlone)
{
    GlxLog log;
    std::vector<uint8_t> body = hexBytes("01 02 03 04 05 06");
    for (uint32_t code : {1309u, 1292u, 1312u, 90080u, 90081u, 65537u, 0u}) {
        SCOPED_TRACE(code);
        GlxLog::warnings().clear();
        std::vector<uint8_t> data = body;
        dGLSwapVendorCommand(code, data.data(), data.data() + data.size());
        EXPECT_EQ(body, data);
        EXPECT_EQ((std::vector<std::string>{"GLX: Unsupported vendor command #" + std::to_string(code) +
                                            " (6 bytes) to swap by no client"}),
                  GlxLog::warnings());
    }
}

TEST(GlxSwapVendor, TableCoversExactlyTheExecutedCodes)
{
    GlxLog log;
    auto expectKnown = [](uint32_t code) {
        return (code >= 1293 && code <= 1308) || code == 1310 || code == 1311 ||
               (code >= 1328 && code <= 1331) || (code >= 1422 && code <= 1428) || code == 65536 ||
               (code >= 90000 && code <= 90079);
    };
    uint8_t body[1];
    size_t known = 0;
    for (uint32_t code = 0; code <= 91000; code++) {
        ASSERT_EQ(expectKnown(code), dGLSwapVendorCommand(code, body, body) != dglSwapUnknown)
            << "code " << code;
        known += expectKnown(code);
    }
    EXPECT_EQ(110u, known);
    EXPECT_EQ(110u, dglVendorSwapRowCount);
}

// ---- Every row of both tables ----

// The layout of a body leaving in the other byte order: a special layout's
// number negated.
std::string leaving(const char *layout)
{
    std::string text = layout;
    size_t h = text.find('H');
    return h == std::string::npos ? text : text.insert(h + 1, "-");
}

// A body for a row: one the special layout can walk whole, or 96 bytes of
// no pattern a fixed layout could map onto itself.
std::vector<uint8_t> rowBody(uint32_t code, bool vendor)
{
    if (vendor && code == 90001)
        return buildMessage(exactBodies[8].build, false);
    if (!vendor) {
        for (const BodyCase &c : renderBodies) {
            if (c.opcode == code && strchr(dGLRenderSwapLayout(code), 'H'))
                return buildMessage(c.build, false);
        }
    }
    std::vector<uint8_t> body(96);
    for (size_t k = 0; k < body.size(); k++)
        body[k] = (uint8_t)(k * 37 + code);
    return body;
}

TEST(GlxSwapTables, EveryRowConvertedOutAndBackGivesItsBytesAgain)
{
    struct Table {
        const char *name;
        const DglSwapRow *rows;
        size_t count;
        bool vendor;
    } tables[] = {{"render", dglRenderSwapRows, dglRenderSwapRowCount, false},
                  {"vendor", dglVendorSwapRows, dglVendorSwapRowCount, true}};
    for (const Table &t : tables) {
        for (size_t r = 0; r < t.count; r++) {
            const DglSwapRow &row = t.rows[r];
            SCOPED_TRACE(std::string(t.name) + " " + std::to_string(row.code) + " \"" +
                         row.layout + "\"");
            GlxLog log;
            std::vector<uint8_t> proxyOrder = rowBody(row.code, t.vendor);
            std::vector<uint8_t> out, back;
            if (t.vendor) {
                std::string layout = leaving(row.layout);
                out = convertBody([&](uint8_t *d, const uint8_t *e) { swapByLayout(layout.c_str(), d, e); },
                                  proxyOrder);
                back = convertBody(
                    [&](uint8_t *d, const uint8_t *e) { dGLSwapVendorCommand(row.code, d, e); }, out);
            } else {
                out = renderBody(row.code, 0, proxyOrder);
                back = renderBody(row.code, 1, out);
            }
            EXPECT_EQ(proxyOrder, back);
            // Only a layout of bytes alone leaves the body as it was.
            EXPECT_EQ(!*row.layout, out == proxyOrder);
            EXPECT_TRUE(GlxLog::warnings().empty());
            EXPECT_TRUE(GlxLog::problems().empty());
        }
    }
}

// A few rows whose sizes the protocol headers and the GL headers give: the
// bytes a layout converts as fixed fields, and the width of its values.
TEST(GlxSwapTables, TellingRowsAgreeWithTheProtocolHeaders)
{
    struct Row {
        uint32_t opcode;
        size_t fixedBytes;  // of b, s, i and l
        size_t arrayWidth;  // of S, I or L; 0 for none
        int fieldWidth;     // of every s, i, l field; 0 when they differ
    } rows[] = {
        {X_GLrop_Vertex3fv, 3 * sizeof(GLfloat), 0, sizeof(GLfloat)},
        {X_GLrop_Vertex3dv, 3 * sizeof(GLdouble), 0, sizeof(GLdouble)},
        {X_GLrop_Vertex4sv, 4 * sizeof(GLshort), 0, sizeof(GLshort)},
        {X_GLrop_Rotated, 4 * sizeof(GLdouble), 0, sizeof(GLdouble)},
        {X_GLrop_ClipPlane, 4 * sizeof(GLdouble) + sizeof(GLenum), 0, 0},
        {X_GLrop_LineStipple, sizeof(GLint) + sizeof(GLushort), 0, 0},
        {X_GLrop_PixelMapusv, 2 * sizeof(GLint), sizeof(GLushort), sizeof(GLint)},
        {X_GLrop_VertexAttribs4dvNV, 2 * sizeof(GLint), sizeof(GLdouble), sizeof(GLint)},
        {X_GLrop_Map2d, 4 * sizeof(GLdouble) + 3 * sizeof(GLint), sizeof(GLdouble), 0},
        {X_GLrop_LoadMatrixd, 0, sizeof(GLdouble), 0},
        {X_GLrop_ProgramParameters4dvNV, 3 * sizeof(GLuint), sizeof(GLdouble), sizeof(GLuint)},
        {X_GLrop_VertexAttrib1dvARB, sizeof(GLuint), sizeof(GLdouble), sizeof(GLuint)},
        {X_GLrop_Bitmap, __GLX_BITMAP_CMD_DISPATCH_HDR_SIZE, 0, 0},
        {X_GLrop_DrawPixels, __GLX_PIXEL_HDR_SIZE + __GLX_DRAWPIXELS_HDR_SIZE, 0, 0},
        {X_GLrop_TexImage2D, __GLX_TEXIMAGE_CMD_DISPATCH_HDR_SIZE, 0, 0},
        {X_GLrop_TexSubImage3D, __GLX_TEXSUBIMAGE_3D_CMD_DISPATCH_HDR_SIZE, 0, 0},
        {X_GLrop_CompressedTexSubImage3D, sizeof(__GLXdispatchCompressedTexSubImage3DHeader), 0,
         sizeof(CARD32)},
        {X_GLrop_CompressedTexImage1D, sizeof(__GLXdispatchCompressedTexImageHeader), 0,
         sizeof(CARD32)},
        {X_GLrop_CompressedTexSubImage1D, sizeof(__GLXdispatchCompressedTexSubImageHeader), 0,
         sizeof(CARD32)},
        {X_GLrop_MultiTexCoord4dvARB, 4 * sizeof(GLdouble) + sizeof(GLenum), 0, 0},
        {X_GLrop_Histogram, 3 * sizeof(CARD32) + sizeof(BOOL), 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.opcode);
        const char *layout = dGLRenderSwapLayout(r.opcode);
        ASSERT_TRUE(layout);
        size_t fixed = 0, array = 0;
        std::vector<int> widths;
        for (const char *c = layout; *c; c++) {
            switch (*c) {
            case 'b': fixed += 1; break;
            case 's': case 'i': case 'l':
                widths.push_back(*c == 's' ? 2 : *c == 'i' ? 4 : 8);
                fixed += (size_t)widths.back();
                break;
            case 'S': array = 2; break;
            case 'I': array = 4; break;
            case 'L': array = 8; break;
            default: ADD_FAILURE() << layout;
            }
        }
        EXPECT_EQ(r.fixedBytes, fixed) << layout;
        EXPECT_EQ(r.arrayWidth, array) << layout;
        for (int width : widths) {
            if (r.fieldWidth) {
                EXPECT_EQ(r.fieldWidth, width) << layout;
            }
        }
    }
    // Vendor codes the protocol header names, with the values after the head.
    EXPECT_STREQ("I", dGLVendorSwapLayout(X_GLvop_AreProgramsResidentNV));
    EXPECT_STREQ("i", dGLVendorSwapLayout(X_GLvop_GenProgramsARB));
    EXPECT_STREQ("ii", dGLVendorSwapLayout(X_GLvop_GetProgramStringARB));
    EXPECT_STREQ("iii", dGLVendorSwapLayout(X_GLvop_GetFramebufferAttachmentParameterivEXT));
    EXPECT_STREQ("i", dGLVendorSwapLayout(X_GLXvop_SwapIntervalSGI));
    EXPECT_STREQ("iii", dGLVendorSwapLayout(X_GLXvop_ReleaseTexImageEXT));
}

// ---- Through the request layouts ----

TEST(GlxSwapRequest, GlxRenderAndVendorPrivateConvertEndToEnd)
{
    GlxLog log;
    std::vector<const BodyCase *> commands = mixedStream();
    auto render = [&](bool big) {
        std::vector<uint8_t> stream = shortCommands(big, commands);
        WireWriter w;
        w.big = big;
        w.u8(0x98).u8(1).u16((uint32_t)(8 + stream.size()) / 4).any32();
        return concat(w.bytes, stream);
    };
    ASSERT_EQ(0u, render(false).size() % 4);
    EXPECT_EQ(render(false), convertCopy("bbsiH7", render(true)));
    EXPECT_EQ(render(true), convertCopy("bbsiH-7", render(false)));

    auto vendor = [](bool big, uint32_t minor) {
        WireWriter w;
        w.big = big;
        w.u8(0x98).u8(minor).u16(9).u32(90001).any32();
        w.any32().u32(2).u32(3).u32(5).text("abc").text("defgh");
        return w.bytes;
    };
    for (uint32_t minor : {16u, 17u}) {
        SCOPED_TRACE(minor);
        EXPECT_EQ(vendor(false, minor), convertCopy("H32", vendor(true, minor)));
    }
    EXPECT_TRUE(GlxLog::warnings().empty());
    EXPECT_TRUE(GlxLog::problems().empty());
}

} // namespace
