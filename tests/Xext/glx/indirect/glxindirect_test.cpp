// Xext/glx/indirect/glxindirect_test.cpp - the GLX requests and replies the proxy writes
// itself, byte for byte in both byte orders, and render command chunks cut
// into GLXRender and GLXRenderLarge requests.
//
// Requests are caught by a capturing RequestWriter, which fills the header
// in the proxy's order; a writer of the other byte order gets the fields
// after it converted. Replies are caught where the sequencing holds them (a
// client without links and without a connection): the bytes in the proxy's
// order and the SwapLayout a client of the other order gets them through.
#include <gtest/gtest.h>

// glxproto.h needs the X protocol's sized types first.
#include <X11/Xmd.h>
#include <GL/glxproto.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/road/sequence.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/byteswap.h"
#include "Xext/capturewriter.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/swap_message.h"
#include "runtime/logging.h"

namespace {

constexpr uint8_t glxMajor = 151;
constexpr uint32_t pieceMax = 262124;

typedef std::vector<uint8_t> Bytes;

// Everything written on the warning and problem channels while it lives.
class GlxLogged {
public:
    GlxLogged()
    {
        if (!logWarningChannel) {
            static char program[] = "xext_tests";
            char *argv[] = {program, NULL};
            logInit(1, argv, "test", "test");
        }
        saved = logSaveChannels();
        logEnable(logWarningChannel);
        logEnable(logProblemChannel);
        savedHook = logWriteHook;
        logWriteHook = capture;
        entries().clear();
    }
    ~GlxLogged()
    {
        logWriteHook = savedHook;
        logRestoreChannels(saved);
    }
    static std::vector<std::string> &entries()
    {
        static std::vector<std::string> list;
        return list;
    }

private:
    static void capture(LogChannel *channel, const char *, int, const char *message)
    {
        entries().push_back(std::string(channel->name) + ": " + message);
    }
    LogChannel *saved;
    LogWriteHook *savedHook;
};

class GlxIndirect : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedSlots = proxyState->extensions;
        proxyState->extensions = ExtensionSlots{};
        proxyState->extensions.glx.major = glxMajor;
        savedClient = currentClient;
        client.requestCount = 0x30007; // replies carry sequence 7
        currentClient = &client;
    }
    void TearDown() override
    {
        seqFreeBarriers(&client);
        currentClient = savedClient;
        proxyState->extensions = savedSlots;
    }
    // The one packet the client got since the last call, and its layout.
    Bytes takeHeld(std::string *layout = NULL)
    {
        Bytes packet;
        EXPECT_NE(client.barriers, nullptr) << "nothing was sent";
        if (!client.barriers)
            return packet;
        HeldMessage *held = client.barriers->other;
        EXPECT_NE(held, nullptr);
        if (held) {
            EXPECT_EQ(held->next, nullptr) << "more than one packet";
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(held + 1);
            packet.assign(bytes, bytes + held->length);
            if (layout)
                *layout = held->layout;
        }
        seqFreeBarriers(&client);
        return packet;
    }

    ProxyClient client{};
    ProxyClient *savedClient = NULL;
    ExtensionSlots savedSlots{};
    GlxLogged logged;
};

// ---- Requests ----

// The request header as the capturing writer fills it (proxy's order), then
// the fields in the target's order.
Bytes request(uint8_t minor, bool big, const MessageBuild &fields)
{
    Bytes body = buildMessage(fields, big);
    Bytes out = {glxMajor, minor, (uint8_t)((body.size() + 4) / 4),
                 (uint8_t)((body.size() + 4) / 1024)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

template <typename Request> Bytes bytesOf(const Request &r)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    return Bytes(p, p + sizeof r);
}

struct EmitterCase {
    const char *name;
    int (*write)(RequestWriter *);
    uint8_t minor;
    MessageBuild fields;
    Bytes protocol; // the same request from the protocol header's struct
};

const std::vector<EmitterCase> &emitterCases()
{
    static const std::vector<EmitterCase> cases = {
        {"CreateContext",
         [](RequestWriter *w) { return glxiWriteCreateContext(w, 0x200001, 0x21, 1, 0x200002); }, 3,
         [](WireWriter &f) { f.u32(0x200001).u32(0x21).u32(1).u32(0x200002).u8(0).u8(0).u16(0); },
         [] {
             xGLXCreateContextReq r{};
             r.reqType = glxMajor, r.glxCode = X_GLXCreateContext, r.length = 6;
             r.context = 0x200001, r.visual = 0x21, r.screen = 1, r.shareList = 0x200002;
             r.isDirect = 0;
             return bytesOf(r);
         }()},
        {"DestroyContext", [](RequestWriter *w) { return glxiWriteDestroyContext(w, 0x200001); }, 4,
         [](WireWriter &f) { f.u32(0x200001); },
         [] {
             xGLXDestroyContextReq r{};
             r.reqType = glxMajor, r.glxCode = X_GLXDestroyContext, r.length = 2,
             r.context = 0x200001;
             return bytesOf(r);
         }()},
        {"MakeCurrent",
         [](RequestWriter *w) { return glxiWriteMakeCurrent(w, 0x400005, 0x200001, 3); }, 5,
         [](WireWriter &f) { f.u32(0x400005).u32(0x200001).u32(3); },
         [] {
             xGLXMakeCurrentReq r{};
             r.reqType = glxMajor, r.glxCode = X_GLXMakeCurrent, r.length = 4;
             r.drawable = 0x400005, r.context = 0x200001, r.oldContextTag = 3;
             return bytesOf(r);
         }()},
        {"CreateGLXPixmap",
         [](RequestWriter *w) { return glxiWriteCreateGLXPixmap(w, 0x200009, 0, 0x21, 0x400006); },
         13, [](WireWriter &f) { f.u32(0).u32(0x21).u32(0x400006).u32(0x200009); },
         [] {
             xGLXCreateGLXPixmapReq r{};
             r.reqType = glxMajor, r.glxCode = X_GLXCreateGLXPixmap, r.length = 5;
             r.screen = 0, r.visual = 0x21, r.pixmap = 0x400006, r.glxpixmap = 0x200009;
             return bytesOf(r);
         }()},
        {"DestroyGLXPixmap",
         [](RequestWriter *w) { return glxiWriteDestroyGLXPixmap(w, 0x200009); }, 15,
         [](WireWriter &f) { f.u32(0x200009); },
         [] {
             xGLXDestroyGLXPixmapReq r{};
             r.reqType = glxMajor, r.glxCode = X_GLXDestroyGLXPixmap, r.length = 2,
             r.glxpixmap = 0x200009;
             return bytesOf(r);
         }()},
        {"UseProgram (vendor 90010)", [](RequestWriter *w) { return glxiWriteUseProgram(w, 2, 7); },
         16, [](WireWriter &f) { f.u32(90010).u32(2).u32(7); },
         [] {
             xGLXVendorPrivateReq r{};
             r.reqType = glxMajor, r.glxCode = X_GLXVendorPrivate, r.length = 4;
             r.vendorCode = 90010, r.contextTag = 2;
             Bytes out = bytesOf(r);
             out.insert(out.end(), {7, 0, 0, 0});
             return out;
         }()},
        {"BindBuffer (vendor 90055)",
         [](RequestWriter *w) { return glxiWriteBindBuffer(w, 2, 0x8892, 5); }, 16,
         [](WireWriter &f) { f.u32(90055).u32(2).u32(0x8892).u32(5); },
         [] {
             xGLXVendorPrivateReq r{};
             r.reqType = glxMajor, r.glxCode = X_GLXVendorPrivate, r.length = 5;
             r.vendorCode = 90055, r.contextTag = 2;
             Bytes out = bytesOf(r);
             out.insert(out.end(), {0x92, 0x88, 0, 0, 5, 0, 0, 0});
             return out;
         }()},
        {"Request4",
         [](RequestWriter *w) { return glxiWriteRequest4(w, 28, 0x11223344); },
         28,
         [](WireWriter &f) { f.u32(0x11223344); },
         {}},
        {"Request8",
         [](RequestWriter *w) { return glxiWriteRequest8(w, 101, 1, 0x55667788); },
         101,
         [](WireWriter &f) { f.u32(1).u32(0x55667788); },
         {}},
        {"Request12",
         [](RequestWriter *w) { return glxiWriteRequest12(w, 102, 1, 2, 3); },
         102,
         [](WireWriter &f) { f.u32(1).u32(2).u32(3); },
         {}},
        {"Request16",
         [](RequestWriter *w) { return glxiWriteRequest16(w, 103, 1, 2, 3, 0xA0B0C0D0); },
         103,
         [](WireWriter &f) { f.u32(1).u32(2).u32(3).u32(0xA0B0C0D0); },
         {}},
    };
    return cases;
}

TEST_F(GlxIndirect, EmittersWriteTheProtocolsBytesInEitherOrder)
{
    for (const EmitterCase &c : emitterCases()) {
        SCOPED_TRACE(c.name);
        for (bool big : {false, true}) {
            CapturedRequests captured;
            captured.writer.swapped = big;
            EXPECT_EQ(1, c.write(&captured.writer));
            ASSERT_EQ(1u, captured.requests.size());
            EXPECT_EQ(request(c.minor, big, c.fields), captured.requests[0])
                << (big ? "MSB" : "LSB");
            if (!big && !c.protocol.empty()) {
                EXPECT_EQ(c.protocol, captured.requests[0]);
            }
        }
    }
    EXPECT_TRUE(GlxLogged::entries().empty());
}

TEST_F(GlxIndirect, WriterWithoutRoomGetsNothingAndOnlyCreateGlxPixmapSaysSo)
{
    for (const EmitterCase &c : emitterCases()) {
        SCOPED_TRACE(c.name);
        CapturedRequests captured;
        captured.room = 0;
        GlxLogged::entries().clear();
        EXPECT_EQ(0, c.write(&captured.writer));
        if (c.minor == 13) {
            ASSERT_EQ(1u, GlxLogged::entries().size());
            EXPECT_EQ(0u, GlxLogged::entries()[0].find(
                              "problem: Out of memory (Xext/glx/indirect/glxindirectwrite.cpp:"))
                << GlxLogged::entries()[0];
        } else {
            EXPECT_TRUE(GlxLogged::entries().empty());
        }
    }
}

// ---- Render command chunks ----

// A large glTexImage2D command (head 60) of length bytes in the proxy's
// order: header, the pixel-transfer fields, then image bytes.
Bytes texImage(uint32_t length)
{
    Bytes command(length);
    for (uint32_t i = 0; i < length; i++)
        command[i] = (uint8_t)(i * 7 + 3);
    wirePut32(&command[0], length);
    wirePut32(&command[4], 110);
    return command;
}

struct Piece {
    uint32_t tag, number, total, size, requestLength;
};

// The pieces of GLXRenderLarge requests in proxy order, joined into data.
std::vector<Piece> pieces(const CapturedRequests &captured, Bytes *data)
{
    std::vector<Piece> out;
    for (const Bytes &r : captured.requests) {
        EXPECT_EQ(glxMajor, r[0]);
        EXPECT_EQ(2, r[1]);
        Piece p{wireGet32(&r[4]), wireGet16(&r[8]), wireGet16(&r[10]), wireGet32(&r[12]),
                (uint32_t)r.size()};
        EXPECT_EQ(r.size() / 4, wireGet16(&r[2]));
        EXPECT_EQ(16 + wirePad4(p.size), r.size());
        if (16 + p.size <= r.size())
            data->insert(data->end(), r.begin() + 16, r.begin() + 16 + p.size);
        out.push_back(p);
    }
    return out;
}

TEST_F(GlxIndirect, LargeCommandIsCutIntoPiecesAroundTheLimit)
{
    const uint32_t head = 60;
    const struct {
        const char *name;
        uint32_t length;
        std::vector<uint32_t> sizes;
    } cases[] = {
        {"head only", head, {head}},
        {"one byte after the head", head + 1, {head, 1}},
        {"rest one byte under a piece", head + pieceMax - 1, {head, pieceMax - 1}},
        {"rest exactly one piece", head + pieceMax, {head, pieceMax}},
        {"rest one byte over a piece", head + pieceMax + 1, {head, pieceMax, 1}},
        {"two pieces and a byte", head + 2 * pieceMax + 1, {head, pieceMax, pieceMax, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes command = texImage(c.length);
        CapturedRequests captured;
        EXPECT_EQ(1, glxiSendCommands(&captured.writer, 9, command.data(), c.length, 0));
        Bytes joined;
        std::vector<Piece> got = pieces(captured, &joined);
        ASSERT_EQ(c.sizes.size(), got.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(9u, got[i].tag);
            EXPECT_EQ(i + 1, got[i].number);
            EXPECT_EQ(c.sizes.size(), got[i].total);
            EXPECT_EQ(c.sizes[i], got[i].size);
        }
        EXPECT_EQ(texImage(c.length), joined) << "the pieces join into the command";
        EXPECT_EQ(texImage(c.length), command) << "the chunk is left as it was";
    }
    // The largest request the pieces make fills the 16-bit length exactly.
    Bytes command = texImage(head + pieceMax);
    CapturedRequests captured;
    glxiSendCommands(&captured.writer, 9, command.data(), head + pieceMax, 0);
    ASSERT_EQ(2u, captured.requests.size());
    EXPECT_EQ(65535u, captured.requests[1].size() / 4);
}

// A head larger than one request (glDrawArrays with many components) is cut
// at the limit too: the display joins the pieces before it decodes them.
TEST_F(GlxIndirect, HeadLargerThanARequestIsCutAtTheLimit)
{
    const uint32_t components = 30000; // head 20 + 12 * 30000 = 360020
    const uint32_t length = 20 + 12 * components + 100;
    Bytes command(length, 0);
    wirePut32(&command[0], length);
    wirePut32(&command[4], 193);
    wirePut32(&command[12], components);
    CapturedRequests captured;
    EXPECT_EQ(1, glxiSendCommands(&captured.writer, 1, command.data(), length, 0));
    Bytes joined;
    std::vector<Piece> got = pieces(captured, &joined);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(pieceMax, got[0].size);
    EXPECT_EQ(length - pieceMax, got[1].size);
    EXPECT_EQ(command, joined);
}

TEST_F(GlxIndirect, MalformedLargeCommandIsDroppedNotReadPast)
{
    const struct {
        const char *name;
        uint32_t opcode, length, lengthField, count;
    } cases[] = {
        {"glTexImage2D of 59 bytes", 110, 59, 59, 0},
        {"glDrawArrays whose components run past it", 193, 64, 64, 4},
        {"glShaderSource with 2^32-1 strings", 253, 64, 64, 0xFFFFFFFF},
        {"a header alone of 4 bytes", 110, 4, 4, 0},
        {"length field shorter than the chunk", 110, 64, 60, 0},
        {"length field 0", 110, 64, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the command's size on the heap: the sanitizers see a read past it.
        std::vector<uint8_t> *command = new std::vector<uint8_t>(c.length, 0);
        if (c.length >= 8) {
            wirePut32(command->data(), c.lengthField);
            wirePut32(command->data() + 4, c.opcode);
        }
        if (c.length >= 16)
            wirePut32(command->data() + 12, c.count);
        const std::vector<uint8_t> before = *command;
        for (int swapped : {0, 1}) {
            CapturedRequests captured;
            captured.writer.swapped = swapped;
            GlxLogged::entries().clear();
            EXPECT_EQ(1, glxiSendCommands(&captured.writer, 1, command->data(), c.length, 0));
            EXPECT_TRUE(captured.requests.empty());
            EXPECT_EQ(before, *command);
            ASSERT_EQ(1u, GlxLogged::entries().size());
            EXPECT_EQ(0u, GlxLogged::entries()[0].find("warning: GLX: large render command of "));
        }
        delete command;
    }
}

// For a writer of the other byte order the pieces carry the command
// converted, and the chunk keeps the proxy's order afterwards, also when the
// writer runs out of room halfway.
TEST_F(GlxIndirect, WriterOfTheOtherOrderGetsTheCommandConvertedAndTheChunkStays)
{
    const uint32_t length = 60 + pieceMax + 40;
    Bytes converted = texImage(length);
    glxiSwapLargeRenderCommands(converted.data(), length, 0);
    ASSERT_NE(texImage(length), converted);
    for (size_t room : {size_t(1000), size_t(1)}) {
        SCOPED_TRACE(room);
        Bytes command = texImage(length);
        CapturedRequests captured;
        captured.writer.swapped = 1;
        captured.room = room;
        EXPECT_EQ(room > 1 ? 1 : 0,
                  glxiSendCommands(&captured.writer, 0x01020304, command.data(), length, 0));
        EXPECT_EQ(texImage(length), command);
        ASSERT_EQ(std::min(room, size_t(3)), captured.requests.size());
        Bytes joined;
        for (const Bytes &r : captured.requests) {
            // Tag, number, total and size in the other order.
            EXPECT_EQ(0x01020304u, wireGet32(&r[4], 1));
            EXPECT_EQ(3u, wireGet16(&r[10], 1));
            uint32_t size = wireGet32(&r[12], 1);
            joined.insert(joined.end(), r.begin() + 16, r.begin() + 16 + size);
        }
        EXPECT_EQ(Bytes(converted.begin(), converted.begin() + (long)joined.size()), joined);
    }
}

TEST_F(GlxIndirect, ShortCommandsGoOutAsOneRender)
{
    // glColor3f and glEnd, as a client of the proxy's order sends them.
    const Bytes commands = hexBytes("10 00 08 00 00 00 80 3f 00 00 00 00 00 00 00 3f 04 00 17 00");
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        Bytes chunk = commands;
        CapturedRequests captured;
        captured.writer.swapped = big;
        EXPECT_EQ(1, glxiSendCommands(&captured.writer, 0x0A0B0C0D, chunk.data(),
                                      (uint32_t)chunk.size(), -1));
        ASSERT_EQ(1u, captured.requests.size());
        Bytes expected = {glxMajor, 1, 7, 0};
        Bytes tag = big ? hexBytes("0a 0b 0c 0d") : hexBytes("0d 0c 0b 0a");
        expected.insert(expected.end(), tag.begin(), tag.end());
        expected.insert(expected.end(), commands.begin(), commands.end());
        EXPECT_EQ(expected, captured.requests[0]);
    }
    CapturedRequests full;
    full.room = 0;
    Bytes chunk = commands;
    EXPECT_EQ(0, glxiSendCommands(&full.writer, 1, chunk.data(), (uint32_t)chunk.size(), -1));
    // A length whose request would pass 32 bits is refused before any byte is read.
    CapturedRequests plenty;
    EXPECT_EQ(0, glxiSendCommands(&plenty.writer, 1, chunk.data(), 0xFFFFFFFD, -1));
    EXPECT_TRUE(plenty.requests.empty());
}

TEST_F(GlxIndirect, CommandBufferGoesOutChunkByChunkInOrder)
{
    Bytes shortRun = hexBytes("04 00 17 00");
    Bytes large = texImage(60 + 8);
    GlxCommandChunk chunks[3]{};
    chunks[0] = {&chunks[1], &chunks[2], 0, -1, 4, shortRun.data(), 0};
    chunks[1] = {&chunks[2], &chunks[0], 0, 0, (uint32_t)large.size(), large.data(), 0};
    chunks[2] = {NULL, &chunks[1], 0, -1, 4, shortRun.data(), 0};
    GlxCommandBuffer buffer{&chunks[0], 0};
    CapturedRequests captured;
    glxiSendCommandBuffer(&buffer, &captured.writer, 5);
    std::vector<int> minors;
    for (const Bytes &r : captured.requests)
        minors.push_back(r[1]);
    EXPECT_EQ((std::vector<int>{1, 2, 2, 1}), minors);
}

// Streams of both header forms against bytes written out by hand.
TEST_F(GlxIndirect, RenderStreamsAgainstHandWrittenBytes)
{
    const struct {
        const char *name;
        bool large;
        Bytes proxyOrder, otherOrder;
    } cases[] = {
        {"glColor3f(1, 0, 0.5), glEnd", false,
         hexBytes("10 00 08 00  00 00 80 3f  00 00 00 00  00 00 00 3f  04 00 17 00"),
         hexBytes("00 10 00 08  3f 80 00 00  00 00 00 00  3f 00 00 00  00 04 00 17")},
        {"large glCallLists of two 16-bit names", true,
         hexBytes("14 00 00 00  02 00 00 00  02 00 00 00  03 14 00 00  02 01 04 03"),
         hexBytes("00 00 00 14  00 00 00 02  00 00 00 02  00 00 14 03  01 02 03 04")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto swap = c.large ? glxiSwapLargeRenderCommands : glxiSwapRenderCommands;
        Bytes in = c.otherOrder;
        swap(in.data(), in.size(), 1);
        EXPECT_EQ(c.proxyOrder, in);
        Bytes out = c.proxyOrder;
        swap(out.data(), out.size(), 0);
        EXPECT_EQ(c.otherOrder, out);
    }
}

// ---- Replies ----

// A reply header (sequence 7, the length in 4-byte units beyond 32 bytes of
// the whole built message), then what build adds.
MessageBuild reply(const MessageBuild &build)
{
    return [build](WireWriter &w) {
        w.reply([&](WireWriter &r) {
            r.u8(1).u8(0).u16(7).u32(0);
            build(r);
            while (r.bytes.size() < 32)
                r.u8(0);
        });
    };
}

// Zeros up to the end of the 32-byte header, where a reply's data begins.
WireWriter &atData(WireWriter &w)
{
    while (w.bytes.size() < 32)
        w.u8(0);
    return w;
}

struct ReplyCase {
    const char *name;
    std::function<void(ProxyClient *)> send;
    MessageBuild expected;
    const char *layout;
};

TEST_F(GlxIndirect, RepliesInBothByteOrders)
{
    const uint64_t big64 = 0x0102030405060708ull;
    const uint32_t four[] = {0x11223344, 0x55667788};
    const uint16_t two[] = {0x0102, 0x0304, 0x0506};
    const uint64_t eight[] = {big64, 0x1112131415161718ull};
    const uint32_t pairs[] = {0x8013, 1, 0x8012, 0x21, 0x8013, 2, 0x8012, 0x22};
    const std::vector<ReplyCase> cases = {
        {"String without a string: count 0, no data",
         [](ProxyClient *c) { glxiReplyString(NULL, c, 19); },
         reply([](WireWriter &w) { w.u32(0).u32(0); }), "bbsiii"},
        {"String of 3 letters: count 4, the letters and a NUL",
         [](ProxyClient *c) { glxiReplyString("abc", c, 19); }, reply([](WireWriter &w) {
             w.u32(0).u32(4);
             atData(w).text("abc").u8(0);
         }),
         "bbsiii"},
        {"Text of 4: count 4, the text, a NUL, 3 bytes of padding",
         [](ProxyClient *c) { glxiReplyText("abcdXYZ", 4, c, 20); }, reply([](WireWriter &w) {
             w.u32(0).u32(4);
             atData(w).text("abcd").u8(0).pad4();
         }),
         "bbsiii"},
        {"Text of 0: no data", [](ProxyClient *c) { glxiReplyText("", 0, c, 20); },
         reply([](WireWriter &w) { w.u32(0).u32(0); }), "bbsiii"},
        {"MakeCurrent", [](ProxyClient *c) { glxiReplyMakeCurrent(3, c); },
         reply([](WireWriter &w) { w.u32(3); }), "bbsii"},
        {"FBConfigs, 2 of 2 attributes",
         [&](ProxyClient *c) { glxiReplyFBConfigs(pairs, 2, 2, c); }, reply([&](WireWriter &w) {
             w.u32(2).u32(2);
             atData(w);
             for (uint32_t v : pairs)
                 w.u32(v);
         }),
         "bbsI"},
        {"Value", [](ProxyClient *c) { glxiReplyValue(0xCAFE, c, 112); },
         reply([](WireWriter &w) { w.u32(0).u32(1).u32(0xCAFE); }), "bbsI"},
        {"Result: at 8 and again at 16", [](ProxyClient *c) { glxiReplyResult(5, c, 141); },
         reply([](WireWriter &w) { w.u32(5).u32(1).u32(5); }), "bbsI"},
        {"Values, one 32-bit value inside the header",
         [&](ProxyClient *c) { glxiReplyValues(four, 1, 4, c, 118); },
         reply([](WireWriter &w) { w.u32(0x11223344).u32(1).u32(0x11223344); }), "bbsI"},
        {"Values, two 32-bit values after the header",
         [&](ProxyClient *c) { glxiReplyValues(four, 2, 4, c, 118); }, reply([](WireWriter &w) {
             w.u32(0).u32(2);
             atData(w).u32(0x11223344).u32(0x55667788);
         }),
         "bbsI"},
        {"Values, one 16-bit value", [&](ProxyClient *c) { glxiReplyValues(two, 1, 2, c, 118); },
         reply([](WireWriter &w) { w.u32(0x0102).u32(1).u16(0x0102); }), "bbsiiiS"},
        {"Values, three 16-bit values, padded",
         [&](ProxyClient *c) { glxiReplyValues(two, 3, 2, c, 118); }, reply([](WireWriter &w) {
             w.u32(0).u32(3);
             atData(w).u16(0x0102).u16(0x0304).u16(0x0506).u16(0);
         }),
         "bbsiiiS"},
        {"Values, one 64-bit value", [&](ProxyClient *c) { glxiReplyValues(eight, 1, 8, c, 114); },
         reply([&](WireWriter &w) { w.u32((uint32_t)big64).u32(1).u64(big64); }), "bbsiiiL"},
        {"Values, one byte", [](ProxyClient *c) { glxiReplyValues("\x7f", 1, 1, c, 118); },
         reply([](WireWriter &w) { w.u32(0x7f).u32(1).u8(0x7f); }), "bbsiii"},
        {"Values with result, two 64-bit values",
         [&](ProxyClient *c) { glxiReplyValuesWithResult(1, eight, 2, 8, c, 114); },
         reply([&](WireWriter &w) {
             w.u32(1).u32(2);
             atData(w).u64(big64).u64(0x1112131415161718ull);
         }),
         "bbsiiiL"},
        {"Int64", [&](ProxyClient *c) { glxiReplyInt64(1, big64, c, 199); },
         reply([&](WireWriter &w) { w.u32(0).u32(1).u64(big64); }), "bbsiiiL"},
        {"ActiveVariable (GetActiveUniform)",
         [](ProxyClient *c) { glxiReplyActiveVariable("pos", 4, 1, 0x8B51, c, 175); },
         reply([](WireWriter &w) {
             w.u32(0).u32(4).u32(1).u32(0x8B51);
             atData(w).text("pos").u8(0);
         }),
         "bbsiiiiiii"},
        {"ActiveUniform (vendor reply)",
         [](ProxyClient *) { glxiReplyActiveUniform("col", 4, 2, 0x8B52); },
         reply([](WireWriter &w) {
             w.u32(4).u32(2).u32(0x8B52);
             atData(w).text("col").u8(0);
         }),
         "bbsiiii"},
        {"ActiveAttrib (vendor reply)",
         [](ProxyClient *) { glxiReplyActiveAttrib("ab", 2, 1, 0x1406); }, reply([](WireWriter &w) {
             w.u32(2).u32(1).u32(0x1406);
             atData(w).text("ab").pad4();
         }),
         "bbsiiii"},
        {"ShaderInfoLog (vendor reply)", [](ProxyClient *) { glxiReplyShaderInfoLog("error", 5); },
         reply([](WireWriter &w) {
             w.u32(5);
             atData(w).text("error").pad4();
         }),
         "bbsiiii"},
        {"ProgramInfoLog (vendor reply)", [](ProxyClient *) { glxiReplyProgramInfoLog("", 0); },
         reply([](WireWriter &w) { w.u32(0); }), "bbsiiii"},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        c.send(&client);
        std::string layout;
        Bytes sent = takeHeld(&layout);
        EXPECT_EQ(buildMessage(c.expected, false), sent);
        EXPECT_EQ(c.layout, layout);
        EXPECT_EQ(buildMessage(c.expected, true), convertCopy(layout, sent))
            << "as a client of the other order gets it";
    }
    EXPECT_TRUE(GlxLogged::entries().empty());
}

TEST_F(GlxIndirect, OddElementSizeIsReportedAndSentAsBytes)
{
    const uint8_t values[6] = {1, 2, 3, 4, 5, 6};
    glxiReplyValues(values, 2, 3, &client, 118);
    std::string layout;
    Bytes sent = takeHeld(&layout);
    EXPECT_EQ("bbsiii", layout);
    ASSERT_EQ(40u, sent.size());
    EXPECT_EQ(Bytes(values, values + 6), Bytes(sent.begin() + 32, sent.begin() + 38));
    ASSERT_EQ(1u, GlxLogged::entries().size());
    EXPECT_EQ("problem: UNE", GlxLogged::entries()[0]);
}

// A reply that cannot be had answers BadAlloc for the request it was meant
// for, the reply's length the bad value.
TEST_F(GlxIndirect, ReplyTooLargeForMemoryBecomesBadAlloc)
{
    uint32_t pair[2] = {1, 2};
    glxiReplyFBConfigs(pair, 0x10000, 0x10000, &client); // 32 GB of pairs
    Bytes error = takeHeld();
    ASSERT_EQ(32u, error.size());
    EXPECT_EQ(0, error[0]);
    EXPECT_EQ(11, error[1]); // BadAlloc
    EXPECT_EQ(7u, wireGet16(&error[2]));
    EXPECT_EQ(0xFFFFFFFFu, wireGet32(&error[4])); // past 32 bits: the largest
    EXPECT_EQ(21u, wireGet16(&error[8]));         // minor GetFBConfigs
    EXPECT_EQ(glxMajor, error[10]);
}

// ---- Ids and MakeCurrent on a Head ----

// Visual and FBConfig ids of a MetaScreen become the FBConfig ids its first
// Head's display reported; contexts and pbuffers keep the client's ids on a
// forwarding Head.
TEST_F(GlxIndirect, IdsTowardAForwardingHead)
{
    VisualRecord visuals[3]{};
    visuals[0].visualId = 0x21, visuals[0].glFbConfigId = 0x85;
    visuals[1].visualId = 0x22;                                 // no FBConfig reported
    visuals[2].visualId = 0x21, visuals[2].glFbConfigId = 0x99; // listed again: the newest holds
    MetaScreen screen{};
    screen.visuals = visuals;
    screen.visualCount = 3;
    Head head{};
    head.metaScreen = &screen;
    const struct {
        uint32_t id, mapped;
    } cases[] = {{0, 0}, {0x21, 0x99}, {0x22, 0x22}, {0x23, 0x23}};
    for (const auto &c : cases)
        EXPECT_EQ(c.mapped, glxiMapVisualId(c.id, &head)) << std::hex << c.id;
    EXPECT_EQ(0x200001u, glxiMapContextId(0x200001, &head));
    EXPECT_EQ(0x200003u, glxiMapPbufferId(0x200003, &head));
}

TEST_F(GlxIndirect, MakeCurrentOnHeadStoresTheDisplaysTag)
{
    DisplayLink link{};
    CapturedRequests captured;
    link.writer = captured.writer;
    link.lastNotedRequest = 41;
    uint32_t slot = 0xDEAD;
    ASSERT_EQ(1, glxiMakeCurrentOnHead(&link, NULL, 0x400001, 0x200001, 6, &slot));
    ASSERT_EQ(1u, captured.requests.size());
    EXPECT_EQ(request(X_GLXMakeCurrent, false,
                      [](WireWriter &f) { f.u32(0x400001).u32(0x200001).u32(6); }),
              captured.requests[0]);
    // The display's error (which the queue hands to the same callback)
    // leaves the slot alone; its reply fills it.
    ASSERT_NE(link.orderedFirst, nullptr);
    Bytes error = xPacket(0, 8, 41);
    wirePut32(&error[8], 0x55000000 | glxMajor);
    link.orderedFirst->callback(&link, error.data(), link.orderedFirst->user);
    EXPECT_EQ(0xDEADu, slot);
    Bytes reply = xPacket(1, 0, 41);
    wirePut32(&reply[8], 0x77);
    EXPECT_EQ(1, xproxyRunOrderedCallback(&link, reply.data()));
    EXPECT_EQ(0x77u, slot);
}

// A large command whose counts pass its end cannot be converted for a
// writer of the other byte order and back the same way: it is dropped for
// such a writer, the chunk as it was, and goes to a writer of the proxy's
// order as it is (the display checks it).
TEST_F(GlxIndirect, CommandCountingPastItsEndIsDroppedForAWriterOfTheOtherOrder)
{
    // glDrawArrays of 1000 vertices of 2 floats, with one vertex present.
    const uint32_t length = 8 + 12 + 12 + 8;
    Bytes command(length, 0);
    wirePut32(&command[0], length);
    wirePut32(&command[4], 193);
    wirePut32(&command[8], 1000);
    wirePut32(&command[12], 1);
    wirePut32(&command[20], 0x1406);
    wirePut32(&command[24], 2);
    const Bytes before = command;
    for (int swapped : {1, 0}) {
        SCOPED_TRACE(swapped);
        CapturedRequests captured;
        captured.writer.swapped = swapped;
        GlxLogged::entries().clear();
        EXPECT_EQ(1, glxiSendCommands(&captured.writer, 1, command.data(), length, 0));
        EXPECT_EQ(before, command);
        EXPECT_EQ(swapped == 0, !captured.requests.empty());
        if (swapped) {
            ASSERT_EQ(2u, GlxLogged::entries().size());
            EXPECT_NE(std::string::npos,
                      GlxLogged::entries()[1].find(
                          "GLX: large render command of 40 bytes counting past its end dropped"));
        }
    }
}

} // namespace
