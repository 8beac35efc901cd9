// Xext/trell/mmstreams_test.cpp - multimedia streams in the record stream:
// the three stream entries read back by the tools' reader in both byte
// orders (padding, the long form of a large data entry), and source streams
// attached to a Recording: a device's data arrives as it is written, a
// source command's output arrives whole, and its end detaches the stream
// or ends the Recording by its QVTreadMayClose setting; suspension detaches
// a stream and the resumption's snapshot attaches it again.
#include "Xext/trell/streambed.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "Xext/multimedia.h"
#include "Xext/trell/mmstreams.h"
#include "encoding/multimedia.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (uint8_t &b : bytes) {
        seed = seed * 1103515245 + 12345;
        b = (uint8_t)(seed >> 16);
    }
    return bytes;
}

TEST(TrellStreamEntries, ReadBackInBothByteOrders)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB tool" : "LSB tool");
        StreamBed bed(msb);
        Recording *recording = trellNewRecording(bed.tool, startStreams, 0);
        ASSERT_TRUE(trellWriteStreamRecorded(recording, 0x1234, "mic QVTreadMayClose=1",
                                             "QVTreadCmd=\"head -c 5\" QVTreadMayClose=1 "));
        std::vector<uint8_t> joined;
        // Every padding, no data, the longest short entry and the first
        // long one.
        for (size_t n : {0, 1, 2, 3, 4, 5, 262132, 262133}) {
            std::vector<uint8_t> data = pattern(n, (uint32_t)n);
            ASSERT_TRUE(trellWriteStreamData(recording, 0x1234, data.data(), n));
            joined.insert(joined.end(), data.begin(), data.end());
        }
        ASSERT_TRUE(trellWriteStreamData(recording, 7, (const uint8_t *)"other", 5));
        ASSERT_TRUE(trellWriteStreamUnrecorded(recording, 7, ""));
        ASSERT_TRUE(trellWriteStreamUnrecorded(recording, 0x1234, "Can't read from mic"));
        bed.drain();
        trellEndRecording(recording, "done", stopOrderly);
        RecordStream stream = bed.decode();
        ListingOptions options;
        options.blocks = false;
        options.times = false;
        EXPECT_EQ(recordStreamListing(stream, bedTrellMajor, options),
                  "stream recorded 4660 \"mic QVTreadMayClose=1\" settings "
                  "\"QVTreadCmd=\"head -c 5\" QVTreadMayClose=1 \"\n"
                  "stream data 4660 bytes 0\n"
                  "stream data 4660 bytes 1\n"
                  "stream data 4660 bytes 2\n"
                  "stream data 4660 bytes 3\n"
                  "stream data 4660 bytes 4\n"
                  "stream data 4660 bytes 5\n"
                  "stream data 4660 bytes 262132\n"
                  "extension major 0x05 event 0 error 0 version 0x20 \"BIG-REQUESTS\"\n"
                  "request 133 data 0 bytes 4\n"
                  "stream data 4660 bytes 262133\n"
                  "stream data 7 bytes 5\n"
                  "stream unrecorded 7 \"\"\n"
                  "stream unrecorded 4660 \"Can't read from mic\"\n"
                  "text 10 \"done\"\n"
                  "status \"done\" hints 1\n");
        EXPECT_TRUE(recordStreamData(stream, bedTrellMajor, 0x1234) == joined);
        EXPECT_EQ(recordStreamData(stream, bedTrellMajor, 7),
                  std::vector<uint8_t>({'o', 't', 'h', 'e', 'r'}));
        // The padding is zeros and byte 6 counts it with the 8 header bytes.
        for (const StreamEntry &e : stream.blocks[0].entries)
            if (e.opcode == bedTrellMajor && e.data == metaStreamData && !e.longForm) {
                size_t n = e.bytes.size() - e.bytes[6];
                EXPECT_EQ(e.bytes[6], 8 + (4 - n % 4) % 4);
                for (size_t i = 8 + n; i < e.bytes.size(); i++)
                    EXPECT_EQ(e.bytes[i], 0) << "padding byte " << i;
            }
    }
}

// Source streams of the recording client, attached through the library with
// a profile file of its own and a directory for the commands' pipes.
struct TrellStreamsBed : ::testing::Test {
    std::string dir;

    void SetUp() override
    {
        char pattern[] = "/tmp/ort-trellmm.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::ofstream(dir + "/profiles").close();
        ASSERT_EQ(mkdir((dir + "/var").c_str(), 0700), 0);
        setenv("XMULTIMEDIA_PROFILES", (dir + "/profiles").c_str(), 1);
        setenv("ORTRELLORMEDIS_VAR", (dir + "/var").c_str(), 1);
        mmUnloadProfiles();
        ASSERT_EQ(mmLoadProfiles(), nullptr);
    }
    void TearDown() override
    {
        while (mmxStreams != nullptr)
            mmxDestroyStream(mmxStreams);
        mmUnloadProfiles();
        unsetenv("XMULTIMEDIA_PROFILES");
        unsetenv("ORTRELLORMEDIS_VAR");
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // A source-only stream of the client, opened and not started, at the
    // front of mmxStreams.
    ClientStream *openSource(ProxyClient *client, uint8_t number, const std::string &text)
    {
        const char *message = nullptr;
        MultimediaStream *stream = mmOpenStream(text.c_str(), nullptr, mmOptionReads, &message);
        EXPECT_NE(stream, nullptr) << message;
        auto *entry = (ClientStream *)calloc(1, sizeof(ClientStream));
        entry->client = client;
        entry->number = number;
        entry->options = mmxOptionReads;
        entry->stream = stream;
        entry->next = mmxStreams;
        if (mmxStreams)
            mmxStreams->prev = entry;
        mmxStreams = entry;
        return entry;
    }
    // Loop passes until the condition holds; the bed's clock moves with them
    // so that the stream's retry timer comes round.
    static bool passUntil(const std::function<bool()> &condition)
    {
        int64_t deadline = timeNowMs() + 60000;
        while (!condition() && timeNowMs() < deadline) {
            loopPass(5);
            StreamBed::now += 5;
        }
        return condition();
    }
};

TEST_F(TrellStreamsBed, ADevicesDataArrivesAsItIsWrittenUntilTheEnd)
{
    std::string fifo = dir + "/device";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    StreamBed bed(true);
    Recording *recording = trellNewRecording(bed.tool, startStreams, 0);
    ClientStream *source = openSource(bed.tool, 9, "QVTreadPath=" + fifo);
    ASSERT_EQ(trellRecordClientStreams(recording, bed.tool), nullptr);
    ASSERT_EQ(source->recording, recording);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    std::vector<uint8_t> data = pattern(250000, 3);
    size_t sent = 0;
    ASSERT_TRUE(passUntil([&] {
        if (sent < data.size()) {
            ssize_t n = write(writer, &data[sent], std::min<size_t>(7001, data.size() - sent));
            sent += n > 0 ? (size_t)n : 0;
        }
        return sent == data.size() && !fdIsReadable(mmStreamFd(source->stream));
    }));
    close(writer);
    // A device whose writer went has not failed: the Recording goes on and
    // ends the stream with its own end.
    for (int pass = 0; pass < 20; pass++) {
        loopPass(5);
        StreamBed::now += 5;
    }
    EXPECT_FALSE(recording->ended);
    ASSERT_EQ(source->recording, recording);
    bed.drain();
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(source->recording, nullptr);
    EXPECT_EQ(source->readWatcher, nullptr);
    RecordStream stream = bed.decode();
    EXPECT_TRUE(recordStreamData(stream, bedTrellMajor, 9) == data);
    std::string listing = recordStreamListing(stream, bedTrellMajor);
    EXPECT_NE(listing.find("stream recorded 9 \"QVTreadPath=" + fifo +
                           "\" settings \"QVTreadPath=" + fifo + " \""),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("text 10 \"done\"\n  stream unrecorded 9 \"done\"\n"), std::string::npos)
        << listing;
}

// A source command's output arrives whole; its end (head exits) is a read
// failure: with QVTreadMayClose=1 only the stream goes, with an empty
// reason, else the Recording ends with the failure as its reason.
TEST_F(TrellStreamsBed, ASourceCommandsEndDetachesTheStreamOrEndsTheRecording)
{
    std::vector<uint8_t> data = pattern(180000, 5);
    std::ofstream(dir + "/source", std::ios::binary).write((const char *)data.data(), data.size());
    for (bool mayClose : {true, false}) {
        SCOPED_TRACE(mayClose ? "QVTreadMayClose=1" : "no QVTreadMayClose");
        StreamBed bed(false);
        Recording *recording = trellNewRecording(bed.tool, startStreams, 0);
        std::string text = "QVTreadCmd=\"head -c 100000 " + dir + "/source\"";
        if (mayClose)
            text += " QVTreadMayClose=1";
        ClientStream *source = openSource(bed.tool, 2, text);
        ASSERT_EQ(trellStreamRecorded(source, recording), nullptr);
        ASSERT_TRUE(passUntil([&] { return source->recording == nullptr; }));
        EXPECT_EQ(recording->ended, mayClose ? 0 : 1);
        if (mayClose) {
            ASSERT_TRUE(trellWriteText(recording, textProgram, "after"));
            bed.drain();
            trellEndRecording(recording, "done", stopOrderly);
        }
        RecordStream stream = bed.decode();
        EXPECT_TRUE(recordStreamData(stream, bedTrellMajor, 2) ==
                    std::vector<uint8_t>(data.begin(), data.begin() + 100000));
        const std::string exited = text + " exited with code 0: ";
        std::string listing = recordStreamListing(stream, bedTrellMajor);
        if (mayClose) {
            EXPECT_NE(listing.find("stream unrecorded 2 \"\"\n  text 7 \"after\""),
                      std::string::npos)
                << listing;
        } else {
            EXPECT_NE(listing.find("text 10 \"" + exited), std::string::npos) << listing;
            EXPECT_NE(listing.find("stream unrecorded 2 \"" + exited), std::string::npos)
                << listing;
            EXPECT_EQ(stream.status.text.rfind(exited, 0), 0u) << stream.status.text;
        }
        while (mmxStreams != nullptr)
            mmxDestroyStream(mmxStreams);
    }
}

// Suspension detaches the stream with an entry before the suspend entry;
// the snapshot of the resumption attaches it again, started anew.
TEST_F(TrellStreamsBed, SuspensionDetachesAndTheResumptionsSnapshotAttachesAgain)
{
    std::string fifo = dir + "/device";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, startStreams, 0);
    ClientStream *source = openSource(bed.tool, 4, "QVTreadPath=" + fifo);
    ASSERT_EQ(trellRecordClientStreams(recording, bed.tool), nullptr);
    recording->suspendArgument = 77;
    trellApplySuspend(recording);
    EXPECT_EQ(source->recording, nullptr);
    EXPECT_EQ(source->stream->startCount, 0) << "stopped";
    trellApplyResume(recording);
    ASSERT_EQ(trellRecordClientStreams(recording, bed.tool), nullptr);
    EXPECT_EQ(source->recording, recording);
    EXPECT_EQ(source->stream->startCount, 1);
    EXPECT_NE(source->readWatcher, nullptr);
    trellEndRecording(recording, "done", stopOrderly);
    ListingOptions options;
    options.blocks = false;
    options.times = false;
    std::string stream = "\"QVTreadPath=" + fifo + "\" settings \"QVTreadPath=" + fifo + " \"\n";
    EXPECT_EQ(recordStreamListing(bed.decode(), bedTrellMajor, options),
              "stream recorded 4 " + stream +
                  "stream unrecorded 4 \"suspended\"\n"
                  "suspend 77\n"
                  "stream recorded 4 " +
                  stream +
                  "text 10 \"done\"\n"
                  "stream unrecorded 4 \"done\"\n"
                  "status \"done\" hints 1\n");
}

// Without start flag 0x20000 a Recording takes no stream: nothing is
// written and the stream stays unstarted.
TEST_F(TrellStreamsBed, ARecordingWithoutStreamsLeavesTheStreamAlone)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ClientStream *source = openSource(bed.tool, 1, "QVTreadCmd=\"head -c 10 /dev/zero\"");
    EXPECT_EQ(trellRecordClientStreams(recording, bed.tool), nullptr);
    EXPECT_EQ(source->recording, nullptr);
    EXPECT_EQ(source->stream->startCount, 0);
    EXPECT_EQ(trellStreamCount(recording), 0);
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(recordStreamListing(bed.decode(), bedTrellMajor).find("stream"), std::string::npos);
}

} // namespace
