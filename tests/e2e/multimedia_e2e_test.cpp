// e2e/multimedia_e2e_test.cpp - raw clients of either byte order stream data
// through the program's multimedia extension into an encoder command of a
// profile the test writes (cat into a file): a megabyte in pieces of many
// sizes and pads arrives intact, a stream its client leaves open is ended
// with the client, and a stream that cannot open comes back as
// MultimediaStreamError events.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes patternBytes(size_t n)
{
    Bytes bytes(n);
    uint32_t state = 12345;
    for (uint8_t &b : bytes) {
        state = state * 1103515245 + 12345;
        b = (uint8_t)(state >> 16);
    }
    return bytes;
}

Bytes fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct MultimediaE2e : ProgramFixture, ::testing::WithParamInterface<bool> {
    std::string directory;

    void SetUp() override
    {
        char name[] = "/tmp/ortmmxe2eXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
        // The stream's own settings reach the encoder's environment: QVTout
        // names the file of each stream, which appears once the encoder saw
        // the end of its input.
        std::ofstream(directory + "/multimedia.profiles")
            << "Name = catsink\n"
               "QVTwriteCmd = \"sh -c 'cat \\\"$QVTwritePipe\\\" > \\\"$QVTout.part\\\" && "
               "mv \\\"$QVTout.part\\\" \\\"$QVTout\\\"'\"\n"
               "Name = displaysink\n"
               "QVTwriteCmd = \"sh -c 'echo \\\"$DISPLAY\\\" > \\\"$QVTout\\\"; cat "
               "\\\"$QVTwritePipe\\\" > /dev/null'\"\n";
        start({}, {}, {"XMULTIMEDIA_PROFILES=" + directory + "/multimedia.profiles"});
    }
    void TearDown() override
    {
        ProgramFixture::TearDown();
        if (!directory.empty())
            std::system(("rm -rf '" + directory + "'").c_str());
    }

    // A client of the parameter's byte order that found the extension.
    struct Client {
        OrderedRawClient c;
        uint8_t major = 0, firstEvent = 0;
        uint32_t sequence = 0;
    };
    void connect(Client *client)
    {
        ASSERT_TRUE(client->c.connect(proxy, GetParam()));
        std::pair<uint8_t, uint8_t> codes = client->c.extension("QUORVANTIC MULTIMEDIA");
        client->sequence = 1;
        ASSERT_NE(codes.first, 0) << run->log();
        client->major = codes.first;
        client->firstEvent = codes.second;
    }
    void send(Client *client, const Bytes &request)
    {
        ASSERT_TRUE(client->c.raw.send(request));
        client->sequence++;
    }
    void open(Client *client, uint8_t number, uint16_t options, const std::string &text)
    {
        RawRequest request(client->c.msb, client->major, 1);
        request.u8(number).u8(0).u16(options).raw((const uint8_t *)text.c_str(), text.size() + 1);
        send(client, request.done());
    }
    // Pieces of many sizes, each with a pad of its own.
    void writeInPieces(Client *client, uint8_t number, const Bytes &data)
    {
        const size_t sizes[] = {1, 4093, 65536, 100003, 7, 200000, 31};
        size_t at = 0;
        for (size_t i = 0; at < data.size(); i++) {
            size_t piece = std::min(sizes[i % std::size(sizes)], data.size() - at);
            uint8_t pad = (uint8_t)((4 - piece % 4) % 4);
            RawRequest request(client->c.msb, client->major, 2);
            request.u8(number).u8(pad).u16(0).raw(&data[at], piece);
            send(client, request.done());
            at += piece;
        }
    }
    void closeStream(Client *client, uint8_t number)
    {
        send(client, RawRequest(client->c.msb, client->major, 3).u8(number).u8(0).u16(0).done());
    }
    // A round trip: everything before it was handled, and no event came.
    void sync(Client *client)
    {
        Bytes reply = client->c.ask(RawRequest(client->c.msb, 43).done());
        client->sequence++;
        ASSERT_EQ(reply.size(), 32u);
        ASSERT_EQ(reply[0], 1) << "an event or error came first: " << (int)reply[0] << " "
                               << (reply.size() > 5 ? (const char *)&reply[5] : "");
    }
    // The MultimediaStreamError events of one message, read up to the
    // marked last one.
    std::string message(Client *client, uint8_t number, int *events)
    {
        std::string text;
        *events = 0;
        for (;;) {
            Bytes event = client->c.next();
            if (event.size() != 32 || event[0] != client->firstEvent) {
                ADD_FAILURE() << "not a stream error event";
                return text;
            }
            ++*events;
            EXPECT_EQ(client->c.card16(event, 2), client->sequence & 0xFFFF);
            EXPECT_EQ(event[4], number);
            text += std::string((const char *)&event[5], strnlen((const char *)&event[5], 27));
            if (event[1] == 1)
                return text;
        }
    }
};

TEST_P(MultimediaE2e, AMegabyteInPiecesArrivesIntact)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    const std::string out = directory + "/out";
    const Bytes data = patternBytes(1 << 20);
    open(&client, 1, 0x2, "catsink QVTout=" + out);
    writeInPieces(&client, 1, data);
    closeStream(&client, 1);
    sync(&client);
    Bytes got = fileBytes(out);
    EXPECT_EQ(got.size(), data.size()) << run->log();
    EXPECT_TRUE(got == data);
}

TEST_P(MultimediaE2e, AStreamLeftOpenEndsWithItsClient)
{
    const std::string out = directory + "/left";
    const Bytes data = patternBytes(300001);
    {
        Client client;
        ASSERT_NO_FATAL_FAILURE(connect(&client));
        open(&client, 4, 0x2, "catsink QVTout=" + out);
        writeInPieces(&client, 4, data);
        sync(&client);
    }
    // The encoder sees its input end only when the program destroys the
    // stream of the client that went.
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] { return fileBytes(out) == data; }))
        << fileBytes(out).size() << " bytes\n" << run->log();
}

// Encoders draw on the real display, whatever DISPLAY the program has.
TEST_P(MultimediaE2e, EncodersSeeTheRealDisplay)
{
    session.reset();
    run = std::make_unique<ProxyRun>(
        "elsewhere:99", std::vector<std::string>{"screen", "s0", "display", real() + ".0"},
        std::vector<std::string>{"XMULTIMEDIA_PROFILES=" + directory + "/multimedia.profiles"});
    ASSERT_TRUE(run->waitFor("dpi")) << run->log();
    proxy = ":" + std::to_string(run->number());
    Client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    const std::string out = directory + "/display";
    open(&client, 2, 0x2, "displaysink QVTout=" + out);
    closeStream(&client, 2);
    sync(&client);
    std::string text;
    std::getline(std::ifstream(out), text);
    EXPECT_NE(text, "") << run->log();
    EXPECT_EQ(text.substr(text.find(':')), real()) << text;
}

TEST_P(MultimediaE2e, AStreamThatCannotOpenComesBackAsEvents)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    open(&client, 7, 0x2, "nosuchprofile");
    int events = 0;
    std::string text = message(&client, 7, &events);
    const std::string start = "No multimedia sink 'nosuchprofile' in ";
    EXPECT_EQ(text.substr(0, start.size()), start);
    EXPECT_NE(text.find(directory + "/multimedia.profiles"), std::string::npos) << text;
    EXPECT_EQ(events, (int)(text.size() + 25) / 26);
    // The stream is gone: writing to its number does nothing, the client
    // goes on.
    writeInPieces(&client, 7, patternBytes(10));
    sync(&client);
    open(&client, 8, 0x10, "catsink");
    EXPECT_EQ(message(&client, 8, &events), "Invalid multimedia stream option 0x10");
    EXPECT_EQ(events, 2);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, MultimediaE2e, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "MsbFirst" : "LsbFirst";
                         });

} // namespace
