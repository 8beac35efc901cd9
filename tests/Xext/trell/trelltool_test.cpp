// Xext/trell/trelltool_test.cpp - the tests' recording tool on its own: the
// TrellStartRecording it builds reads alike in both byte orders once the
// program's swap layout has turned it, and a stream the writer made reaches
// it whole through a socket in small pieces, with a reply, an error and an
// event of the same connection taken apart from it.
#include "Xext/trell/streambed.h"

#include "Proxy/road/wire.h"
#include "Xext/byteswap.h"
#include "support/rawio.h"
#include "support/trelltool.h"

namespace {

TEST(TrellToolRequests, AStartReadsAlikeInBothByteOrders)
{
    TrellStart plain;
    plain.selections = {{3, 0, 0x4 | 0x10}};
    TrellStart full;
    full.version = 851;
    full.flags = 0x8000 | 0x4000000 | 0x1;
    full.reference = 0x01020304;
    full.stopGrabWindow = 0x00600001;
    full.indicator = 1;
    full.deltaInterval = 250;
    full.pointerPoll = 40;
    full.hotkeyModifiers = 0x8000;
    full.hotkeyKeycode = 9;
    full.track = 7;
    full.selections = {{1, 0, 0x3FFC}, {0x00400000, 0x00400005, 0x4}};
    full.texts = {"a", "bc", "", "defg", "h"};
    full.profile = "strong_compression";
    full.key = "";
    struct Case {
        const char *name;
        TrellStart start;
        size_t length;
    } cases[] = {
        {"one selection", plain, 52},
        // 40 + 24, five texts of 4, 4, 4, 8, 4 bytes, profile 20, key 4.
        {"texts and a profile", full, 64 + 24 + 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> lsb = trellStartRequest(false, 140, c.start);
        std::vector<uint8_t> msb = trellStartRequest(true, 140, c.start);
        ASSERT_EQ(lsb.size(), c.length);
        ASSERT_EQ(msb.size(), c.length);
        // The fixed part by its layout, the selections as 32-bit words, the
        // texts as they are.
        size_t selectionsEnd = 40 + 12 * c.start.selections.size();
        swapByLayout("bbsssiiiisssssbbs", msb.data(), msb.data() + 40);
        swapByLayout("I", msb.data() + 40, msb.data() + selectionsEnd);
        EXPECT_EQ(msb, lsb);

        const uint8_t *r = lsb.data();
        EXPECT_EQ(r[0], 140);
        EXPECT_EQ(r[1], trellStartRecordingMinor);
        EXPECT_EQ(wireGet16(r + 2) * 4u, c.length);
        EXPECT_EQ(wireGet16(r + 4), c.start.version);
        EXPECT_EQ(wireGet16(r + 6), c.start.selections.size());
        EXPECT_EQ(wireGet32(r + 8), c.start.flags);
        EXPECT_EQ(wireGet32(r + 12), c.start.reference);
        EXPECT_EQ(wireGet32(r + 16), c.start.stopGrabWindow);
        EXPECT_EQ(wireGet32(r + 20), c.start.indicator);
        EXPECT_EQ(wireGet16(r + 28), c.start.deltaInterval);
        EXPECT_EQ(wireGet16(r + 30), c.start.pointerPoll);
        EXPECT_EQ(wireGet16(r + 36), c.start.hotkeyModifiers);
        EXPECT_EQ(r[38], c.start.hotkeyKeycode);
        EXPECT_EQ(r[39], c.start.track);
        for (size_t i = 0; i < c.start.selections.size(); i++) {
            EXPECT_EQ(wireGet32(r + 40 + 12 * i), c.start.selections[i].client);
            EXPECT_EQ(wireGet32(r + 44 + 12 * i), c.start.selections[i].window);
            EXPECT_EQ(wireGet32(r + 48 + 12 * i), c.start.selections[i].types);
        }
    }
    // The texts behind the selections: each with its NUL, padded to 4.
    std::vector<uint8_t> request = trellStartRequest(false, 140, full);
    std::string texts(request.begin() + 64, request.end());
    EXPECT_EQ(texts, std::string("a\0\0\0bc\0\0\0\0\0\0defg\0\0\0\0h\0\0\0"
                                 "strong_compression\0\0\0\0\0\0",
                                 48));
}

// Packets of a stream in the byte order, each whole.
std::vector<std::vector<uint8_t>> packets(const std::vector<uint8_t> &bytes, bool msb)
{
    std::vector<std::vector<uint8_t>> all;
    for (size_t at = 0; at + 32 <= bytes.size();) {
        size_t length = 32 + 4 * (size_t)wireGet32(&bytes[at + 4], msb);
        all.emplace_back(bytes.begin() + (ptrdiff_t)at, bytes.begin() + (ptrdiff_t)(at + length));
        at += length;
    }
    return all;
}

// Writes the bytes in pieces of 1 to 13 bytes, as a slow socket would
// hand them over.
void writeInPieces(int fd, const std::vector<uint8_t> &bytes)
{
    for (size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece % 13 + 1) {
        size_t n = std::min(piece, bytes.size() - at);
        ASSERT_TRUE(rawWriteAll(fd, std::vector<uint8_t>(&bytes[at], &bytes[at] + n)));
    }
}

class TrellToolArrival : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ByteOrder, TrellToolArrival, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "MSB" : "LSB");
                         });

TEST_P(TrellToolArrival, TheStreamComesApartFromRepliesErrorsAndEvents)
{
    bool msb = GetParam();
    // A stream of three blocks and the status message, from the writer.
    std::vector<uint8_t> written;
    {
        StreamBed bed(msb);
        Recording *recording = trellNewRecording(bed.tool, startSetupPrefix, 0);
        ASSERT_NE(recording, nullptr);
        ASSERT_TRUE(trellWriteSetupPrefix(recording));
        ASSERT_TRUE(trellWriteText(recording, textProgram, "hello"));
        bed.drain();
        ASSERT_TRUE(trellWriteText(recording, textVendor, "v 1"));
        bed.drain();
        ASSERT_TRUE(trellWriteText(recording, textPlatform, "os"));
        trellEndRecording(recording, "done", stopOrderly);
        bed.closeTool();
        written = bed.received;
    }
    std::vector<std::vector<uint8_t>> stream = packets(written, msb);
    ASSERT_EQ(stream.size(), 4u);

    // What else comes on a recording tool's connection: an error, a
    // GenericEvent, the reply of its TrellQueryExtension (850 at byte 8, 'l'
    // never at 28) and a reply nobody asked for.
    std::vector<uint8_t> error(32, 0);
    error[1] = 16;
    std::vector<uint8_t> event(40, 0);
    event[0] = 35;
    wirePut32(&event[4], 2);
    if (msb)
        std::reverse(event.begin() + 4, event.begin() + 8);
    std::vector<uint8_t> reply(68, 0);
    reply[0] = 1;
    wirePut16(&reply[2], 9, msb);
    reply[msb ? 7 : 4] = 9;
    reply[msb ? 11 : 8] = 850 & 0xFF;
    reply[msb ? 10 : 9] = 850 >> 8;
    reply[msb ? 27 : 24] = 1; // one Recording
    std::vector<uint8_t> stray(32, 0);
    stray[0] = 1;

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TrellTool tool;
    tool.attach(fds[0], msb, 140, 8);
    std::thread server([&] {
        std::vector<uint8_t> first = stream[0];
        first.insert(first.end(), error.begin(), error.end());
        first.insert(first.end(), stream[1].begin(), stream[1].end());
        first.insert(first.end(), event.begin(), event.end());
        writeInPieces(fds[1], first);
        // The query as the program gets it, then its reply among blocks.
        std::vector<uint8_t> query = rawReceive(fds[1], 16, 60000);
        EXPECT_EQ(query, (std::vector<uint8_t>{140, trellQueryExtensionMinor,
                                               (uint8_t)(msb ? 0 : 4), (uint8_t)(msb ? 4 : 0), 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        std::vector<uint8_t> rest = reply;
        rest.insert(rest.end(), stream[2].begin(), stream[2].end());
        rest.insert(rest.end(), stray.begin(), stray.end());
        rest.insert(rest.end(), stream[3].begin(), stream[3].end());
        writeInPieces(fds[1], rest);
    });
    TrellCounters counters{};
    EXPECT_TRUE(tool.query(&counters));
    EXPECT_EQ(tool.sequence(), 9) << "TrellQueryExtension counts";
    server.join();
    EXPECT_EQ(counters.sequence, 9);
    EXPECT_EQ(counters.version, 850u);
    EXPECT_EQ(counters.recordings, 1u);
    EXPECT_TRUE(tool.waitForStatus());
    EXPECT_EQ(tool.stream(), written);
    EXPECT_EQ(tool.errors(), (std::vector<std::vector<uint8_t>>{error}));
    EXPECT_EQ(tool.events(), (std::vector<std::vector<uint8_t>>{event}));
    EXPECT_EQ(tool.strayReplies(), (std::vector<std::vector<uint8_t>>{stray}));
    close(fds[1]);
}

} // namespace
