// Xext/multimedia_test.cpp - the multimedia extension as a client of either
// byte order meets it: streams opened by their settings text, the data
// written into a file sink with the pad rules and length checks, writes to
// streams that cannot take them, failures as MultimediaStreamError events
// in 26-character pieces that wait for an earlier answer still on its way,
// close by number and close of all, and the streams a stopped client leaves.
#include <gtest/gtest.h>

#include "Xext/multimedia.h"

#include <X11/Xproto.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Xext/extbed.h"
#include "encoding/multimedia.h"

namespace {

constexpr uint8_t mmxMajor = 150;

struct MultimediaBed : ExtBed {
    MultimediaBed() : ExtBed(1, "QUORVANTIC MULTIMEDIA", mmxMajor) {}

    // The profiles are read once per process, afresh whatever an earlier
    // init of the process read: a file sink and a device source, since a
    // client's text can name paths only through profiles.
    static void SetUpTestSuite()
    {
        char path[] = "/tmp/ortmmxXXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        directory = path;
        profiles = directory + "/profiles";
        std::ofstream(profiles) << "Name = filesink\nQVTwritePath = " << directory
                                << "/sink\nName = zero\nQVTreadPath = /dev/zero\n";
        setenv("XMULTIMEDIA_PROFILES", profiles.c_str(), 1);
        // Where an encoder's pipes would go: a command the tests slip past
        // the rule would run.
        setenv("ORTRELLORMEDIS_VAR", directory.c_str(), 1);
        mmUnloadProfiles();
    }
    static void TearDownTestSuite()
    {
        std::filesystem::remove_all(directory);
        unsetenv("XMULTIMEDIA_PROFILES");
        unsetenv("ORTRELLORMEDIS_VAR");
        mmUnloadProfiles();
    }
    void SetUp() override
    {
        ExtBed::SetUp();
        sinkPath = directory + "/sink";
        std::ofstream(sinkPath, std::ios::trunc).flush();
    }
    void TearDown() override
    {
        while (mmxStreams != NULL)
            mmxDestroyStream(mmxStreams);
        EXPECT_TRUE(mmCloseWait(60000));
        unlink(sinkPath.c_str());
        mmChildDisplay[0] = '\0'; // the bed's display is no encoder's business
        ExtBed::TearDown();
    }

    Bytes openRequest(uint8_t number, uint16_t options, const std::string &text,
                      bool terminated = true) const
    {
        BedRequest request = this->request(1).card8(number).card8(0).card16(options);
        request.bytes.insert(request.bytes.end(), text.begin(), text.end());
        if (terminated)
            request.bytes.push_back(0);
        while (request.bytes.size() % 4 != 0)
            request.bytes.push_back(terminated ? 0 : 'x');
        return request.done();
    }
    Bytes writeRequest(uint8_t number, const std::string &data, uint8_t pad) const
    {
        BedRequest request = this->request(2).card8(number).card8(pad).card16(0);
        request.bytes.insert(request.bytes.end(), data.begin(), data.end());
        return request.done();
    }
    Bytes closeRequest(uint8_t number) const
    {
        return request(3).card8(number).card8(0).card16(0).done();
    }
    void send(const Bytes &request, int client = 0)
    {
        ASSERT_TRUE(bed.sendFromClient(client, request));
    }
    std::string openSink() const { return "filesink"; }
    std::string sinkBytes() const
    {
        std::ifstream in(sinkPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int streamsOf(const ProxyClient *owner) const
    {
        int count = 0;
        for (const ClientStream *entry = mmxStreams; entry; entry = entry->next)
            count += entry->client == owner;
        return count;
    }

    // The message of the MultimediaStreamError events that reached the
    // client, checked piece by piece: every event but the last unmarked,
    // each for the stream number and the current request.
    std::string receivedMessage(uint8_t number, int from = 0)
    {
        return messageIn(bed.clientReceived(from), number, from);
    }
    std::string messageIn(const Bytes &events, uint8_t number, int from = 0)
    {
        EXPECT_EQ(events.size() % 32, 0u);
        std::string message;
        for (size_t at = 0; at + 32 <= events.size(); at += 32) {
            bool last = at + 32 == events.size();
            EXPECT_EQ(events[at], slot->firstEvent);
            EXPECT_EQ(events[at + 1], last ? 1 : 0) << "event at " << at;
            EXPECT_EQ(card16(events, at + 2), bed.client(from)->requestCount & 0xFFFF);
            EXPECT_EQ(events[at + 4], number);
            const char *text = (const char *)&events[at + 5];
            size_t piece = strnlen(text, 27);
            if (!last) {
                EXPECT_EQ(piece, mmxErrorPiece);
            }
            message.append(text, piece);
        }
        return message;
    }

    static std::string directory, profiles;
    std::string sinkPath;
};

std::string MultimediaBed::directory, MultimediaBed::profiles;

TEST_P(MultimediaBed, RegistersOneEventAndItsRecord)
{
    EXPECT_STREQ(slot->name, "QUORVANTIC MULTIMEDIA");
    EXPECT_EQ(slot->eventCount, 1u);
    EXPECT_NE(slot->firstEvent, 0);
    EXPECT_EQ(proxyState->extensions.mmxRecord, slot);
    extResetAll();
    EXPECT_EQ(proxyState->extensions.mmxRecord, nullptr);
}

TEST_P(MultimediaBed, MessagesArriveIn26CharacterPieces)
{
    const std::string sixty = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
    ASSERT_EQ(sixty.size(), 60u);
    struct Case {
        size_t length;
        size_t events;
    } cases[] = {{60, 3}, {26, 1}, {27, 2}, {52, 2}, {5, 1}, {0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string message = sixty.substr(0, c.length);
        mmxSendError(message.c_str(), 7, client);
        Bytes events = bed.clientReceived(0);
        ASSERT_EQ(events.size(), 32 * c.events);
        for (size_t i = 0; i < c.events; i++) {
            EXPECT_EQ(events[32 * i], slot->firstEvent);
            EXPECT_EQ(events[32 * i + 1], i + 1 == c.events ? 1 : 0);
            EXPECT_EQ(events[32 * i + 4], 7);
            std::string piece((const char *)&events[32 * i + 5]);
            EXPECT_EQ(piece, message.substr(26 * i, 26));
        }
    }
}

TEST_P(MultimediaBed, WritesReachTheSinkLessTheirPad)
{
    send(openRequest(1, mmxOptionWrites, openSink()));
    EXPECT_EQ(bed.clientReceived(0).size(), 0u) << "the stream opened";
    ASSERT_EQ(streamsOf(client), 1);
    send(writeRequest(1, "abcdefgh", 0));
    send(writeRequest(1, "ijklmnop", 3));
    send(writeRequest(1, "", 0));
    send(writeRequest(1, "qrst", 1));
    send(writeRequest(9, "never opened", 0)); // ignored
    EXPECT_EQ(bed.clientReceived(0).size(), 0u);
    send(closeRequest(1));
    EXPECT_EQ(streamsOf(client), 0);
    EXPECT_EQ(bed.clientReceived(0).size(), 0u);
    ASSERT_TRUE(mmCloseWait(60000)) << "the sink's stop ends in the background";
    EXPECT_EQ(sinkBytes(), "abcdefghijklmqrs");
}

TEST_P(MultimediaBed, MalformedRequestsAreRefusedAndWriteNothing)
{
    send(openRequest(1, mmxOptionWrites, openSink()));
    ASSERT_EQ(streamsOf(client), 1);
    bed.displayReceived(0, 0);
    struct Case {
        const char *what;
        Bytes request;
        uint8_t code;
        uint32_t badValue;
        uint8_t minor;
    } cases[] = {
        {"pad above 3", writeRequest(1, "abcdefgh", 4), 2, 4, 2},
        {"pad longer than the data", writeRequest(1, "", 3), 16, 8, 2},
        {"write shorter than its header", request(2).done(), 16, 4, 2},
        {"open shorter than its header", request(1).done(), 16, 4, 1},
        {"close longer than its header", request(3).card32(1).card32(0).done(), 16, 12, 3},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        send(c.request);
        expectError(c.code, c.badValue, c.minor);
    }
    EXPECT_EQ(streamsOf(client), 1) << "a refused request changes no stream";
    send(closeRequest(1));
    ASSERT_TRUE(mmCloseWait(60000));
    EXPECT_EQ(sinkBytes(), "");
}

TEST_P(MultimediaBed, AnUnterminatedNameIsRefusedByEvents)
{
    send(openRequest(4, mmxOptionWrites, "QVTwriteOff=1", false));
    EXPECT_EQ(receivedMessage(4), "Invalid name in XMultimediaOpenStream");
    EXPECT_EQ(mmxStreams, nullptr);
}

TEST_P(MultimediaBed, AStreamThatFailsToOpenIsGone)
{
    send(openRequest(5, mmxOptionWrites, "QVTdescription_en=nowhere"));
    std::string message = receivedMessage(5);
    EXPECT_EQ(message.rfind("No multimedia sink 'QVTdescription_en=nowhere' in ", 0), 0u)
        << message;
    EXPECT_EQ(mmxStreams, nullptr);
    send(openRequest(6, 0x8, "QVTwriteOff=1"));
    EXPECT_EQ(receivedMessage(6), "Invalid multimedia stream option 0x8");
    EXPECT_EQ(mmxStreams, nullptr);
}

// A client names profiles and describes its data; whatever would name a
// command, a path or an encoder's environment is refused by events before
// anything opens, and the client goes on.
TEST_P(MultimediaBed, AClientsTextMayNotNameCommandsPathsOrTheEnvironment)
{
    const std::string victim = directory + "/victim";
    std::ofstream(victim) << "kept";
    struct Case {
        const char *text;
        uint16_t options;
        const char *key;
    } cases[] = {
        {"QVTwriteCmd=\"touch @/ran\"", mmxOptionWrites, "QVTwriteCmd"},
        {"zero qvtreadcmd=\"touch @/ran\"", mmxOptionReads | mmxOptionWrites, "qvtreadcmd"},
        {"QVTwritePath=@/victim", mmxOptionWrites, "QVTwritePath"},
        {"filesink QVTpath=@/victim", mmxOptionWrites, "QVTpath"},
        {"QVTreadPath=@/victim QVTwriteOff=1", mmxOptionReads | mmxOptionWrites, "QVTreadPath"},
        {"filesink LD_PRELOAD=/tmp/evil.so", mmxOptionWrites, "LD_PRELOAD"},
        {"filesink PATH=/tmp", mmxOptionWrites, "PATH"},
        {"filesink QVTwritePipes=2", mmxOptionWrites, "QVTwritePipes"},
    };
    uint8_t number = 1;
    for (const Case &c : cases) {
        std::string text = c.text;
        if (size_t at = text.find('@'); at != std::string::npos)
            text.replace(at, 1, directory);
        SCOPED_TRACE(text);
        send(openRequest(number, c.options, text));
        EXPECT_EQ(receivedMessage(number),
                  std::string("A client may not set '") + c.key +
                      "' in a multimedia stream: only profiles name commands, paths and the "
                      "environment");
        EXPECT_EQ(mmxStreams, nullptr);
        number++;
    }
    EXPECT_NE(access((directory + "/ran").c_str(), F_OK), 0) << "a command ran";
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "kept");
    unlink(victim.c_str());
    // Its profile's path and the keys that describe the data are the client's.
    send(openRequest(number, mmxOptionWrites,
                     "QVTname=filesink QVTdescription_en=mine QVTcontentType=audio/pcm8 "
                     "QVTaudioBalance=90 QVTwriteAudioVolume=50"));
    EXPECT_EQ(bed.clientReceived(0).size(), 0u);
    ASSERT_EQ(streamsOf(client), 1);
    EXPECT_STREQ(mmxStreams->stream->description, "mine");
    send(writeRequest(number, "data", 0));
    send(closeRequest(number));
    ASSERT_TRUE(mmCloseWait(60000));
    EXPECT_EQ(sinkBytes(), "data");
}

TEST_P(MultimediaBed, ASourceOnlyStreamIsNotStartedAndRefusesWrites)
{
    send(openRequest(2, mmxOptionReads, "zero"));
    EXPECT_EQ(bed.clientReceived(0).size(), 0u);
    ASSERT_NE(mmxStreams, nullptr);
    ASSERT_NE(mmxStreams->stream, nullptr);
    EXPECT_EQ(mmxStreams->stream->startCount, 0);
    send(writeRequest(2, "data", 0));
    EXPECT_EQ(receivedMessage(2), "Stream #2 was not opened for writing");
    EXPECT_EQ(streamsOf(client), 1) << "the refused write leaves the stream";
}

// The events of a request come after the display's answer to an earlier
// one still on its way: they wait for a round trip behind it, and the
// display's answers release them without any later request of the client.
TEST_P(MultimediaBed, EventsComeAfterAnAnswerStillOnItsWay)
{
    send(BedRequest(msb, X_GetInputFocus, 0).done());
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 4u) << "GetInputFocus is forwarded";
    uint16_t focusSequence = displaySequence();
    uint32_t focusRequest = client->requestCount;
    send(openRequest(5, mmxOptionWrites, "QVTdescription_en=nowhere"));
    EXPECT_EQ(bed.clientReceived(0).size(), 0u) << "the events wait for the answer";
    Bytes marker = bed.displayReceived(0, 0);
    ASSERT_EQ(marker.size(), 4u);
    EXPECT_EQ(marker[0], X_GetInputFocus) << "the round trip behind the answer";
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, focusSequence)));
    Bytes reply = bed.clientReceived(0);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(card16(reply, 2), focusRequest & 0xFFFF);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, displaySequence())));
    std::string message = messageIn(bed.clientReceived(0), 5);
    EXPECT_EQ(message.rfind("No multimedia sink 'QVTdescription_en=nowhere' in ", 0), 0u)
        << message;
    // Nothing on its way any more: the next events come at once.
    send(openRequest(6, 0x8, "QVTwriteOff=1"));
    EXPECT_EQ(receivedMessage(6), "Invalid multimedia stream option 0x8");
    EXPECT_EQ(bed.displayReceived(0, 0).size(), 0u) << "no round trip";
}

// Raised outside any request (a stream found broken later), the events take
// the number of the client's last request and wait with its answer: the
// display's answers to the round trip release them, no request of the
// client needed.
TEST_P(MultimediaBed, EventsRaisedOutsideARequestAreReleasedByTheDisplaysAnswers)
{
    send(BedRequest(msb, X_GetInputFocus, 0).done());
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 4u);
    uint16_t focusSequence = displaySequence();
    ASSERT_EQ(currentClient, nullptr) << "no request is being handled";
    mmxSendError("Broken pipe in dying stream", 3, client);
    EXPECT_EQ(bed.clientReceived(0).size(), 0u);
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 4u) << "the round trip goes out by itself";
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, focusSequence)));
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, displaySequence())));
    Bytes received = bed.clientReceived(0), events;
    int replies = 0;
    for (size_t at = 0; at + 32 <= received.size(); at += 32) {
        if (received[at] == 1)
            replies++;
        else
            events.insert(events.end(), &received[at], &received[at + 32]);
    }
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(messageIn(events, 3), "Broken pipe in dying stream");
}

TEST_P(MultimediaBed, CloseOfZeroClosesOnlyTheClientsOwn)
{
    int other = bed.connect();
    ASSERT_EQ(other, 1) << bed.error();
    ProxyClient *second = bed.client(other);
    second->parser.swapped = msb;
    send(openRequest(1, mmxOptionWrites, "QVTwriteOff=1"));
    send(openRequest(2, mmxOptionWrites, "QVTwriteOff=1"));
    send(openRequest(3, mmxOptionReads, "zero"));
    send(openRequest(1, mmxOptionWrites, "QVTwriteOff=1"), other);
    send(openRequest(2, mmxOptionWrites, "QVTwriteOff=1"), other);
    ASSERT_EQ(streamsOf(client), 3);
    ASSERT_EQ(streamsOf(second), 2);
    send(closeRequest(2), other);
    EXPECT_EQ(streamsOf(second), 1);
    EXPECT_EQ(streamsOf(client), 3) << "another client's number 2 stays";
    send(closeRequest(0));
    EXPECT_EQ(streamsOf(client), 0);
    EXPECT_EQ(streamsOf(second), 1);
    EXPECT_EQ(bed.clientReceived(0).size(), 0u);
    // A client that stops takes its open streams with it.
    xproxyStopClient(second, "test", 1);
    EXPECT_EQ(mmxStreams, nullptr);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, MultimediaBed, ::testing::Bool(), extByteOrderName);

} // namespace
