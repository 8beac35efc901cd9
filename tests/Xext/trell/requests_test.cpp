// Xext/trell/requests_test.cpp - the Trell extension as a recording tool
// meets it, for a tool of either byte order: registered by its init, every
// request's length rule and the request counter of the tool's library,
// TrellStartRecording's checks and steps (versions, client selections,
// trailing texts, exclusivity, encoding), the stop with its reason and
// status message, QueryExtension's counts, the requests that need a
// Recording and find none, a start whose entry cannot be reserved, and the
// screens a start records counted once each.
// gtest before Xlib, whose None macro it cannot take.
#include <gtest/gtest.h>

#include "Xext/trell/requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/byteswap.h"
#include "Xext/extblock.h"
#include "Xext/extbed.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/recordstream.h"
#include "Xext/trell/stream.h"
#include "encoding/encode.h"
#include "encoding/multimedia.h"
#include "runtime/logging.h"
#include "runtime/orders.h"

namespace {

constexpr uint8_t trellMajor = 140;

std::vector<std::string> hintLines;
void captureHints(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logXhintChannel)
        hintLines.push_back(message);
}

// One client selection of TrellStartRecording.
struct Selection {
    uint32_t client, window, types;
};

struct TrellBed : ExtBed {
    TrellBed() : ExtBed(1, "QUORVANTIC TRELL", trellMajor) {}

    // The multimedia profiles are read once per process: an empty file
    // serves, read afresh whatever an earlier init of the process read.
    static void SetUpTestSuite()
    {
        char path[] = "/tmp/orttrellprofilesXXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        setenv("XMULTIMEDIA_PROFILES", path, 1);
        profiles = path;
        mmUnloadProfiles();
        trellForgetLibraryStart();
    }
    static void TearDownTestSuite()
    {
        unlink(profiles.c_str());
        unsetenv("XMULTIMEDIA_PROFILES");
        mmUnloadProfiles();
        trellForgetLibraryStart();
    }
    void SetUp() override
    {
        ExtBed::SetUp();
        savedHook = logWriteHook;
        savedChannels = logSaveChannels();
        logWriteHook = captureHints;
        logEnable(logXhintChannel);
        hintLines.clear();
    }
    void TearDown() override
    {
        for (Recording *r = trellRecordings; r; r = r->next)
            trellEndRecording(r, "test over", stopWait);
        trellReapRecordings();
        logWriteHook = savedHook;
        logRestoreChannels(savedChannels);
        ExtBed::TearDown();
    }

    BedRequest start(uint32_t version, uint32_t flags, const std::vector<Selection> &selections,
                     uint8_t track = 0) const
    {
        BedRequest r = request(1);
        r.card16(version).card16((uint32_t)selections.size()).card32(flags).card32(0).card32(0);
        r.card32(0).card32(0).card16(0).card16(0).card32(0).card16(0).card8(1).card8(track);
        for (const Selection &s : selections)
            r.card32(s.client).card32(s.window).card32(s.types);
        return r;
    }
    static BedRequest &text(BedRequest &r, const std::string &text)
    {
        for (char c : text)
            r.card8((uint8_t)c);
        r.card8(0);
        while (r.bytes.size() % 4)
            r.card8(0);
        return r;
    }
    BedRequest stop(const std::string &reason) const
    {
        BedRequest r = request(9);
        for (char c : reason)
            r.card8((uint8_t)c);
        while (r.bytes.size() % 4)
            r.card8(0);
        return r;
    }
    // Everything the tool received, read as its record stream.
    RecordStream stream(std::string *fault = nullptr, const std::string &key = "")
    {
        received = bed.clientReceived(0);
        RecordStream decoded;
        StreamOptions options;
        options.msb = msb;
        options.metaOpcode = trellMajor;
        options.encoded = encoded;
        options.key = key;
        std::string error = recordStreamDecode(received.data(), received.size(), options, &decoded);
        if (fault)
            *fault = error;
        else
            EXPECT_EQ(error, "");
        return decoded;
    }
    // The display answers the proxy's next round trip (GetAtomName of "ARC")
    // as it arrives, while the handler waits for it; joined after the request.
    std::thread answerRoundTrip()
    {
        uint16_t sequence = (uint16_t)(displaySequence() + 1);
        int fd = bed.displayFd(0, 0);
        return std::thread([fd, sequence] {
            Bytes seen;
            for (int i = 0; i < 600; i++) {
                Bytes more = readAvailable(fd);
                seen.insert(seen.end(), more.begin(), more.end());
                if (seen.size() >= 8 && seen[seen.size() - 8] == 17)
                    break;
                usleep(50000);
            }
            Bytes reply = xPacket(1, 0, sequence, 1);
            reply[8] = 3;
            memcpy(&reply[32], "ARC", 3);
            FakeDisplay::writeAll(fd, reply);
        });
    }
    // The listing with the durations left out: the bed's clock is the real one.
    std::string listing()
    {
        return std::regex_replace(recordStreamListing(stream(), trellMajor),
                                  std::regex(" duration [0-9]+"), " duration _");
    }

    static std::string profiles;
    LogWriteHook *savedHook = nullptr;
    LogChannel *savedChannels = nullptr;
    Bytes received;
    bool encoded = false;
};

std::string TrellBed::profiles;

INSTANTIATE_TEST_SUITE_P(ByteOrder, TrellBed, ::testing::Values(false, true), extByteOrderName);

TEST_P(TrellBed, TheInitRegistersTheExtensionWithItsRequests)
{
    EXPECT_STREQ(slot->name, "QUORVANTIC TRELL");
    EXPECT_EQ(trellMajorOpcode, trellMajor);
    EXPECT_EQ(slot->eventCount, 1);
    EXPECT_EQ(slot->errorCount, 0);
    EXPECT_EQ(extFindByName("QUORVANTIC TRELL", 16), slot);
    EXPECT_STREQ(xprotoRequestName(trellMajor, 18), "TrellChangeRecording");
    // Minors without a request keep the default: BadRequest, counted.
    for (uint8_t minor : {8, 10, 11, 13, 16, 19}) {
        SCOPED_TRACE(minor);
        ASSERT_TRUE(bed.sendFromClient(0, request(minor).done()));
        expectError(1, minor, minor);
    }
}

TEST_P(TrellBed, EveryRequestChecksItsLengthAndOnlyTheAnsweredOnesCount)
{
    struct Case {
        uint8_t minor;
        uint32_t words;   // a length the request refuses
        bool counted;
    } cases[] = {
        {0, 2, false}, {0, 4, false}, {1, 9, true},   {2, 1, false}, {2, 3, false},
        {3, 1, false}, {4, 3, false}, {5, 1, false},  {6, 2, false}, {7, 3, false},
        {12, 3, true}, {12, 5, true},  {14, 2, false}, {15, 2, false},
        {17, 1, false}, {18, 1, false}, {18, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "minor " << (int)c.minor << ", words " << c.words);
        uint32_t before = client->requestCount;
        Bytes sent(4 * c.words, 0);
        sent[0] = trellMajor;
        sent[1] = c.minor;
        wirePut16(&sent[2], c.words, msb);
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        expectError(16, 4 * c.words, c.minor);
        EXPECT_EQ(client->requestCount, before + (c.counted ? 1 : 0));
    }
}

TEST_P(TrellBed, StartsOfProtocolVersionsUpTo850AreAcceptedAndStopWithTheirReason)
{
    struct Case {
        uint32_t version;
        const char *refused; // the version as the refusal names it; NULL: accepted
    } cases[] = {
        {850, NULL},
        {800, NULL},
        {851, "8.51"},
        {900, "9.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        uint32_t before = client->requestCount;
        ASSERT_TRUE(bed.sendFromClient(0, start(c.version, 0, {}).done()));
        EXPECT_EQ(client->requestCount, before + 1);
        if (c.refused) {
            EXPECT_EQ(recordingCount, 0u);
            RecordStream got = stream();
            ASSERT_TRUE(got.ended);
            EXPECT_TRUE(got.blocks.empty());
            EXPECT_EQ(got.status.text, std::string("Unsupported QUORVANTIC TRELL extension version ") +
                                           c.refused + " (expecting 8.50) - Make sure the latest " +
                                           logProgramName() + " is installed");
            EXPECT_EQ(got.status.hints, 1);
            EXPECT_EQ(got.status.bytes, 0u);
            EXPECT_EQ(got.status.sequence, client->requestCount & 0xFFFF);
            continue;
        }
        ASSERT_EQ(recordingCount, 1u);
        ASSERT_NE(client->runningRecording, nullptr);
        EXPECT_EQ(client->recordExcluded, 1u) << "the tool records none of itself";
        ASSERT_TRUE(bed.sendFromClient(0, stop("stopped by GUI").done()));
        EXPECT_EQ(client->requestCount, before + 1) << "a stop is not counted";
        EXPECT_EQ(recordingCount, 0u);
        EXPECT_EQ(listing(), "block R kind 3 snapshot 0\n"
                             "  text 10 \"stopped by GUI\"\n"
                             "status \"stopped by GUI\" bytes 24 duration _ hints 1\n");
        loopPass(0);
        EXPECT_EQ(trellRecordings, nullptr) << "freed at the next pass";
    }
}

TEST_P(TrellBed, QueryExtensionAnswersTheCountsInSequence)
{
    ASSERT_TRUE(bed.sendFromClient(0, start(850, 0, {}).done()));
    stream();
    // The tool's library does not count a decrement: the reply's sequence
    // is one lower than the request count without it.
    ASSERT_TRUE(bed.sendFromClient(0, request(14).done()));
    uint32_t before = client->requestCount;
    ASSERT_TRUE(bed.sendFromClient(0, request(12).words(3, 7).done()));
    EXPECT_EQ(client->requestCount, before + 1);
    ASSERT_EQ(bed.displayReceived(0, 0).size(), 4u) << "the marker the reply waits for";
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, displaySequence())));
    Bytes reply = bed.clientReceived(0);
    ASSERT_EQ(reply.size(), 68u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(card16(reply, 2), (before + 1) & 0xFFFF);
    struct Field {
        size_t at;
        uint32_t value;
    } fields[] = {
        {4, 9}, {8, 850}, {12, 251}, {16, 0}, {24, 1}, {28, 0}, {32, 0},
        {36, trellRecordingsStarted}, {52, clientCount}, {60, 0}, {64, 0},
    };
    for (const Field &f : fields) {
        SCOPED_TRACE(f.at);
        EXPECT_EQ(card32(reply, f.at), f.value);
    }
    EXPECT_EQ(card32(reply, 44), (uint32_t)trellEndedBytes);
}

TEST_P(TrellBed, RequestsThatNeedARecordingSayWhenThereIsNone)
{
    struct Case {
        const char *name;
        Bytes sent;
        const char *hint;
    } cases[] = {
        {"stop", stop("done").done(), "No recording in progress in TrellStopRecording #"},
        {"suspend", request(15).card32(1).card32(0).done(),
         "No recording in progress in TrellSuspendRecording #"},
        {"new file", request(18).card8(8).card8(0).card16(0).done(),
         "XTrellChangeRecording: No recording in progress by "},
        {"resume", request(18).card8(10).card8(0).card16(0).done(),
         "XTrellChangeRecording: No recording in progress by "},
        {"pointer move", request(3).card16(1).card16(2).done(),
         "No recording in TrellRemotePointerMove #"},
        {"button", request(4).card8(1).card8(1).card16(256).done(),
         "No recording in TrellRemoteButtonHit #"},
        {"key", request(5).card32(0xB4E1D82C).card32(257).done(),
         "No recording in TrellRemoteKeyHit #"},
        {"remote stop", request(6).done(), "No recording in TrellStopRemoteControl #"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hintLines.clear();
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        ASSERT_EQ(hintLines.size(), 1u);
        EXPECT_EQ(hintLines[0].rfind(c.hint, 0), 0u) << hintLines[0];
        EXPECT_TRUE(bed.clientReceived(0).empty()) << "no X error";
    }
    // With a Recording, the remote-control requests find no remote control.
    ASSERT_TRUE(bed.sendFromClient(0, start(850, 0, {}).done()));
    hintLines.clear();
    ASSERT_TRUE(bed.sendFromClient(0, request(6).done()));
    ASSERT_EQ(hintLines.size(), 1u);
    EXPECT_EQ(hintLines[0].rfind("No remote control in TrellStopRemoteControl #", 0), 0u);
}

TEST_P(TrellBed, AChangeOfAnUnknownModeIsABadValue)
{
    for (uint32_t mode : {11u, 255u}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(bed.sendFromClient(0, request(18).card8(mode).card8(0).card16(0).done()));
        expectError(2, mode, 18);
    }
    // Modes 6 and 7 let the tool be recorded and leave it out again.
    ASSERT_TRUE(bed.sendFromClient(0, start(850, 0, {}).done()));
    EXPECT_EQ(client->recordExcluded, 1u);
    ASSERT_TRUE(bed.sendFromClient(0, request(18).card8(6).card8(0).card16(0).done()));
    EXPECT_EQ(client->recordExcluded, 0u);
    ASSERT_TRUE(bed.sendFromClient(0, request(18).card8(7).card8(0).card16(0).done()));
    EXPECT_EQ(client->recordExcluded, 1u);
}

TEST_P(TrellBed, SelectionsReachCurrentFutureAndNamedClients)
{
    ASSERT_EQ(bed.connect(), 1);
    ProxyClient *current = bed.client(1);
    uint32_t currentId = current->index << proxyState->idShift;
    struct Case {
        const char *name;
        uint32_t kind;           // 0 none, 1, 2, 3, or 4: the current client's id
        bool current, future;    // which of the two gets a membership
    } cases[] = {
        {"none", 0, false, false},
        {"current", 1, true, false},
        {"future", 2, false, true},
        {"current and future", 3, true, true},
        {"by id", 4, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t kind = c.kind == 4 ? currentId + 5 : c.kind;
        ASSERT_TRUE(bed.sendFromClient(0, start(850, 0, {{kind, 0, trellTypeState}}).done()));
        ASSERT_EQ(recordingCount, 1u);
        int later = bed.connect();
        ASSERT_GE(later, 0);
        ProxyClient *future = bed.client(later);
        EXPECT_EQ(current->recordTypes[recordState] != 0, c.current);
        EXPECT_EQ(future->recordTypes[recordState] != 0, c.future);
        EXPECT_EQ(client->membershipCount, 0u) << "the tool is left out";
        ASSERT_TRUE(bed.sendFromClient(0, stop("done").done()));
        stream();
        EXPECT_EQ(current->recordTypes[recordState], 0u);
    }
    ASSERT_TRUE(bed.sendFromClient(0, start(850, 0, {{0x7F00000, 0, trellTypeState}}).done()));
    EXPECT_EQ(recordingCount, 0u);
    EXPECT_EQ(stream().status.text, "Unknown client xid 0x7f00000 in XTrellStartRecording");
}

TEST_P(TrellBed, SelectionsAndTextsMustLieWithinTheRequest)
{
    struct Case {
        const char *name;
        uint32_t flags;
        uint32_t declared;           // client selections the request claims
        uint32_t given;              // client selections it carries
        std::vector<std::string> texts;
        bool unterminated;           // the last text has no NUL inside the request
        bool accepted;
    } cases[] = {
        {"one selection", 0, 1, 1, {}, false, true},
        {"a selection missing", 0, 2, 1, {}, false, false},
        {"five texts", startTexts, 0, 0, {"a", "bb", "ccc", "dddd", ""}, false, true},
        {"four texts", startTexts, 0, 0, {"a", "bb", "ccc", "dddd"}, false, false},
        {"profile and key", startEncoded, 1, 1, {"none", ""}, false, true},
        {"no key", startEncoded, 0, 0, {"none"}, false, false},
        {"a key without its end", startEncoded, 0, 0, {"none", "abcd"}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BedRequest r = start(850, c.flags, {});
        wirePut16(&r.bytes[6], c.declared, msb);
        for (uint32_t i = 0; i < c.given; i++)
            r.card32(1).card32(0).card32(trellTypeState);
        for (const std::string &t : c.texts)
            text(r, t);
        if (c.unterminated)
            r.bytes.resize(r.bytes.size() - 4);
        ASSERT_TRUE(bed.sendFromClient(0, r.done()));
        if (!c.accepted) {
            expectError(16, (uint32_t)r.done().size(), 1);
            EXPECT_EQ(recordingCount, 0u);
            continue;
        }
        EXPECT_EQ(recordingCount, 1u);
        encoded = (c.flags & startEncoded) != 0;
        ASSERT_TRUE(bed.sendFromClient(0, stop("done").done()));
        EXPECT_EQ(stream().status.text, "done");
        encoded = false;
    }
}

TEST_P(TrellBed, ExclusiveRecordingIsRefusedBothWays)
{
    ASSERT_EQ(bed.connect(), 1);
    ProxyClient *other = bed.client(1); // a tool of its own, least significant byte first
    struct Case {
        uint32_t first, second;
        const char *refusal; // NULL: both record
    } cases[] = {
        {0, 0, NULL},
        {startExclusive, 0, "Recording denied: another exclusive recording is still in progress"},
        {0, startExclusive, "Exclusive recording denied: another recording is still in progress"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        BedRequest first(false, trellMajor, 1);
        first.card16(850).card16(0).card32(c.first).words(7, 0);
        ASSERT_TRUE(bed.sendFromClient(1, first.done()));
        ASSERT_EQ(other->runningRecording != nullptr, true);
        ASSERT_TRUE(bed.sendFromClient(0, start(850, c.second, {}).done()));
        if (c.refusal) {
            EXPECT_EQ(recordingCount, 1u);
            EXPECT_EQ(stream().status.text, c.refusal);
        } else {
            EXPECT_EQ(recordingCount, 2u);
            ASSERT_TRUE(bed.sendFromClient(0, stop("done").done()));
            stream();
        }
        BedRequest done(false, trellMajor, 9);
        ASSERT_TRUE(bed.sendFromClient(1, done.done()));
        EXPECT_EQ(recordingCount, 0u);
        bed.clientReceived(1);
    }
}

TEST_P(TrellBed, AStartWritesItsPrefixAndSnapshotBeforeAnythingElse)
{
    // Drawing alone: the atom names would be asked of the fake display.
    uint32_t flags = startSetupPrefix | startSnapshots | startTexts;
    BedRequest r = start(850, flags, {{1, 0, trellTypeDrawing}}, 7);
    for (const char *t : {"a", "b", "c", "d", "e"})
        text(r, t);
    // Without the state copy the snapshot synchronises every client.
    std::thread display = answerRoundTrip();
    ASSERT_TRUE(bed.sendFromClient(0, r.done()));
    display.join();
    ASSERT_EQ(recordingCount, 1u);
    ASSERT_TRUE(bed.sendFromClient(0, stop("done").done()));
    RecordStream got = stream();
    ASSERT_GE(got.blocks.size(), 4u);
    struct Block {
        const char *text;
        uint8_t kind, snapshot;
        uint8_t firstEntry;   // meta sub-code, or 'l' for the setup prefix
    } blocks[] = {
        {"R", 3, 1, 'l'},
        {"H", 0, 1, metaSnapshotHeader},
        {"R", 0, 1, metaText},
        {"H", 2, 1, metaSnapshotEnd},
    };
    for (size_t i = 0; i < std::size(blocks); i++) {
        SCOPED_TRACE(i);
        const StreamBlock &b = got.blocks[i];
        EXPECT_EQ(b.text, blocks[i].text);
        EXPECT_EQ(b.kind, blocks[i].kind);
        EXPECT_EQ(b.snapshot, blocks[i].snapshot);
        // A client switch may come first: the tool's, as it writes the snapshot.
        size_t first = 0;
        while (first < b.entries.size() && !b.entries[first].setupPrefix &&
               b.entries[first].data == metaClientSwitch)
            first++;
        ASSERT_LT(first, b.entries.size());
        if (blocks[i].firstEntry == 'l')
            EXPECT_TRUE(b.entries[first].setupPrefix);
        else
            EXPECT_EQ(b.entries[first].data, blocks[i].firstEntry);
    }
    // The texts of the identity, then the clients of a recording of drawing.
    std::vector<uint16_t> kinds;
    for (const StreamEntry &e : got.blocks[2].entries)
        if (e.data == metaText)
            kinds.push_back((uint16_t)wireGet16(&e.bytes[4]));
    EXPECT_EQ(kinds, (std::vector<uint16_t>{2, 8, 7, 12, 15, 29, 9}));
    size_t lastText = 0;
    for (size_t i = 0; i < got.blocks[2].entries.size(); i++)
        if (got.blocks[2].entries[i].data == metaText)
            lastText = i;
    ASSERT_LT(lastText + 1, got.blocks[2].entries.size());
    EXPECT_EQ(got.blocks[2].entries[lastText + 1].data, metaClients);
    EXPECT_EQ(got.blocks.back().snapshot, 0) << "the stop's entries are not snapshot data";
    EXPECT_EQ(got.status.text, "done");
}

// Two selections of drawing that name no window take every screen: each
// screen is recorded, and counted, once.
TEST_P(TrellBed, AScreenTwoSelectionsTakeIsCountedOnce)
{
    // Two MetaScreens in place of the bed's none, until the test ends.
    struct TwoScreens {
        MetaScreen screens[2] = {};
        MetaScreen *saved = proxyState->metaScreens;
        TwoScreens()
        {
            screens[0].next = &screens[1];
            screens[0].prev = &screens[1];
            screens[1].screenNumber = 1;
            proxyState->metaScreens = &screens[0];
        }
        ~TwoScreens() { proxyState->metaScreens = saved; }
    } twoScreens;
    std::thread display = answerRoundTrip();
    ASSERT_TRUE(bed.sendFromClient(
        0, start(850, startSnapshots, {{1, 0, trellTypeDrawing}, {2, 0, trellTypeDrawing}}).done()));
    display.join();
    ASSERT_EQ(recordingCount, 1u);
    ASSERT_TRUE(bed.sendFromClient(0, stop("done").done()));
    std::string entries;
    for (const StreamBlock &block : stream().blocks)
        for (const StreamEntry &e : block.entries)
            if (!e.setupPrefix && e.opcode == trellMajor && e.data == metaSnapshotScreen)
                entries += std::to_string(wireGet16(&e.bytes[4])) + " of " +
                           std::to_string(wireGet16(&e.bytes[6])) + "; ";
    EXPECT_EQ(entries, "0 of 2; 1 of 2; ");
}

TEST_P(TrellBed, AStartWhoseEntryCannotBeReservedEndsOnceAndIsFreedLater)
{
    // Each reservation of the snapshot in turn: the prefix, the header, the
    // first text, the snapshot end.
    for (uint32_t failing : {1u, 2u, 3u, 10u}) {
        SCOPED_TRACE(failing);
        uint32_t flags = startSetupPrefix | startSnapshots | startTexts | startKeepAlive;
        BedRequest r = start(850, flags, {});
        for (const char *t : {"a", "b", "c", "d", "e"})
            text(r, t);
        trellFailingReservation = failing;
        // Only the snapshot end comes after the synchronisation.
        std::thread display;
        if (failing == 10)
            display = answerRoundTrip();
        ASSERT_TRUE(bed.sendFromClient(0, r.done()));
        if (display.joinable())
            display.join();
        trellFailingReservation = 0;
        EXPECT_EQ(recordingCount, 0u);
        EXPECT_EQ(client->runningRecording, nullptr);
        EXPECT_EQ(client->recordExcluded, 0u) << "the start went no further";
        std::string fault;
        RecordStream got = stream(&fault);
        EXPECT_EQ(fault, "") << "one status message only";
        ASSERT_TRUE(got.ended);
        EXPECT_EQ(got.status.text, "OUT OF MEMORY");
        loopPass(0);
        EXPECT_EQ(trellRecordings, nullptr);
        EXPECT_TRUE(bed.clientReceived(0).empty());
    }
}

TEST_P(TrellBed, AnEmptyKeyEncryptsWithTheDefaultKey)
{
    BedRequest r = start(850, startEncoded, {});
    text(r, "RC4");
    text(r, "");
    ASSERT_TRUE(bed.sendFromClient(0, r.done()));
    ASSERT_EQ(recordingCount, 1u);
    ASSERT_TRUE(bed.sendFromClient(0, stop("done").done()));
    encoded = true;
    std::string fault;
    RecordStream got = stream(&fault, std::string((const char *)trellDefaultKey, 16));
    EXPECT_EQ(fault, "");
    EXPECT_EQ(got.status.text, "done");
    ASSERT_EQ(got.blocks.size(), 1u);
    ASSERT_EQ(got.blocks[0].entries.size(), 1u);
    EXPECT_EQ(got.blocks[0].entries[0].data, metaText);
    // Another key cannot read it.
    RecordStream wrong;
    EXPECT_NE(recordStreamDecode(received.data(), received.size(),
                                 StreamOptions{msb, trellMajor, true, "CPHAMBUX JXOFGF"}, &wrong),
              "");
}

TEST_P(TrellBed, SyncRecordTimeKeepsTheToolsClockOffset)
{
    struct Case {
        int64_t behindMs; // how far the tool's clock is behind the proxy's
    } cases[] = {{5000}, {-2500}, {0}, {999}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behindMs);
        int64_t tool = loopNowMs() - c.behindMs;
        ASSERT_TRUE(bed.sendFromClient(
            0, request(0).card32((uint32_t)(tool / 1000)).card32((uint32_t)(tool % 1000 * 1000)).done()));
        // The proxy's clock went on while the request travelled: generous.
        int32_t offset = (int32_t)client->clockOffset;
        EXPECT_GE(offset, c.behindMs - 1);
        EXPECT_LE(offset, c.behindMs + 5000);
    }
    // A refusal reports the start time in the tool's clock.
    int64_t tool = loopNowMs() - 7000;
    ASSERT_TRUE(bed.sendFromClient(
        0, request(0).card32((uint32_t)(tool / 1000)).card32(0).done()));
    ASSERT_TRUE(bed.sendFromClient(0, start(900, 0, {}).done()));
    RecordStream got = stream();
    EXPECT_GE(got.status.clockOffset, 6);
    EXPECT_LE(got.status.clockOffset, 13);
    EXPECT_GE(got.status.start, (uint32_t)(loopNowMs() / 1000) + 5);
}

TEST_P(TrellBed, ASuspendedRecordingResumesIntoANewFile)
{
    ASSERT_EQ(bed.connect(), 1);
    ProxyClient *recorded = bed.client(1);
    ASSERT_TRUE(bed.sendFromClient(0, start(850, 0, {{1, 0, trellTypeState}}).done()));
    ASSERT_NE(recorded->recordTypes[recordState], 0u);
    ASSERT_TRUE(bed.sendFromClient(0, request(15).card32(77).card32(0).done()));
    EXPECT_EQ(recorded->recordTypes[recordState], 0u) << "suspended at once";
    ASSERT_TRUE(bed.sendFromClient(0, request(18).card8(10).card8(0).card16(0).done()));
    EXPECT_NE(recorded->recordTypes[recordState], 0u) << "resumed";
    // A new file begins a block of kind 3 with its empty log-line text.
    ASSERT_TRUE(bed.sendFromClient(0, request(18).card8(8).card8(0).card16(0).done()));
    ASSERT_TRUE(bed.sendFromClient(0, stop("done").done()));
    EXPECT_EQ(listing(), "block R kind 3 snapshot 0\n"
                         "  client switch 1 request 1 \"\"\n"
                         "  suspend 77\n"
                         "block R kind 3 snapshot 1\n"
                         "  text 6 \"\"\n"
                         "block R kind 0 snapshot 0\n"
                         "  text 10 \"done\"\n"
                         "status \"done\" bytes 40 duration _ hints 1\n");
    EXPECT_TRUE(hintLines.empty());
}

// The remote-control requests turn whole in either of their lengths: the
// device id at byte 8 is there only in the longer form.
TEST_P(TrellBed, RemoteControlRequestsTurnWholeInEachLength)
{
    struct Case {
        const char *name;
        uint8_t minor;
        std::vector<std::pair<int, uint32_t>> fields; // width in bytes, value
    } cases[] = {
        {"start", 2, {{2, 1}, {2, 0x1234}}},
        {"move", 3, {{2, 0xFFF6}, {2, 20}}},
        {"move with a device", 3, {{2, 10}, {2, 20}, {4, 0x01020304}}},
        {"button", 4, {{1, 3}, {1, 1}, {2, 256}}},
        {"key", 5, {{4, 0xB4E1D82C}}},
        {"key with a device", 5, {{4, 0x34E1D84D}, {4, 257}}},
        {"stop", 6, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes order[2];
        for (bool msbFirst : {false, true}) {
            BedRequest r(msbFirst, trellMajor, c.minor);
            for (const auto &[width, value] : c.fields)
                width == 1 ? r.card8(value) : width == 2 ? r.card16(value) : r.card32(value);
            order[msbFirst] = r.done();
        }
        const ExtRequestRow *row =
            proxyState->extensionRows.requests[(trellMajor - 128) * 256 + c.minor];
        ASSERT_NE(row, nullptr);
        swapByLayout(row->layout, order[1].data(), order[1].data() + order[1].size());
        EXPECT_EQ(order[1], order[0]);
    }
}

// A slave screen with no connected display cannot be driven: the start
// fails and remote control does not run.
TEST_P(TrellBed, ARemoteControlStartWithoutADisplayIsABadMatch)
{
    MetaScreen screen{};
    screen.prev = &screen;
    MetaScreen *savedScreens = proxyState->metaScreens;
    proxyState->metaScreens = &screen;
    // An unknown screen comes first, Recording or not.
    ASSERT_TRUE(bed.sendFromClient(0, request(2).card16(99).card16(0).done()));
    expectError(2, 99, 2);
    ASSERT_TRUE(bed.sendFromClient(0, request(2).card16(0).card16(0).done()));
    ASSERT_EQ(hintLines.size(), 1u);
    EXPECT_EQ(hintLines[0].rfind("No recording in TrellStartRemoteControl #", 0), 0u);
    EXPECT_TRUE(bed.clientReceived(0).empty());
    ASSERT_TRUE(bed.sendFromClient(0, start(850, 0, {}).done()));
    ASSERT_TRUE(bed.sendFromClient(0, request(2).card16(0).card16(0).done()));
    expectError(8, 0, 2);
    EXPECT_EQ(client->runningRecording->remoteScreen, nullptr);
    proxyState->metaScreens = savedScreens;
}

TEST_P(TrellBed, SnapshotFeedbackIsOneClientsUntilItsStartEnds)
{
    // The round trip on the client's link (GetAtomName of "ARC") is answered
    // by the display as it arrives, while the handler waits for it.
    uint16_t sequence = (uint16_t)(displaySequence() + 1);
    int fd = bed.displayFd(0, 0);
    std::thread display([fd, sequence] {
        Bytes seen;
        for (int i = 0; i < 600; i++) {
            Bytes more = readAvailable(fd);
            seen.insert(seen.end(), more.begin(), more.end());
            if (seen.size() >= 8 && seen[seen.size() - 8] == 17)
                break;
            usleep(50000);
        }
        Bytes reply = xPacket(1, 0, sequence, 1);
        reply[8] = 3;
        memcpy(&reply[32], "ARC", 3);
        FakeDisplay::writeAll(fd, reply);
    });
    ASSERT_TRUE(bed.sendFromClient(0, request(17).card32(0).done()));
    display.join();
    EXPECT_EQ(trellFeedbackClient, client);
    ASSERT_EQ(bed.connect(), 1);
    BedRequest other(false, trellMajor, 17);
    ASSERT_TRUE(bed.sendFromClient(1, other.card32(0).done()));
    EXPECT_EQ(trellFeedbackClient, client) << "the first one keeps it";
    ASSERT_TRUE(bed.sendFromClient(0, start(900, 0, {}).done()));
    EXPECT_EQ(trellFeedbackClient, nullptr) << "its start ended, refused";
    EXPECT_EQ(stream().status.hints, 1);
}

TEST_P(TrellBed, KeepAliveEntriesComeUntilTheStop)
{
    ASSERT_TRUE(bed.sendFromClient(0, start(850, startKeepAlive, {}).done()));
    Recording *recording = client->runningRecording;
    ASSERT_NE(recording, nullptr);
    ASSERT_NE(recording->keepAliveTimer, nullptr);
    // Two of them, however long the machine takes.
    for (int i = 0; i < 10000 && recording->openPayload + recording->totalBytes < 8; i++)
        bed.pump(1);
    ASSERT_GE(recording->openPayload + recording->totalBytes, 8u);
    ASSERT_TRUE(bed.sendFromClient(0, stop("done").done()));
    std::string text = listing();
    size_t keepAlives = 0;
    for (size_t at = text.find("  keep-alive\n"); at != std::string::npos;
         at = text.find("  keep-alive\n", at + 1))
        keepAlives++;
    EXPECT_GE(keepAlives, 2u) << text;
    EXPECT_NE(text.find("  text 10 \"done\"\nstatus"), std::string::npos) << text;
    // No timer outlives the Recording, which is freed at the next pass.
    bed.pump(4);
    EXPECT_EQ(trellRecordings, nullptr);
}

TEST_P(TrellBed, TheInitReadsTheStreamsBufferLimit)
{
    struct Case {
        const char *text; // NULL: unset
        uint64_t bytes;
    } cases[] = {
        {"2 MB", 2u << 20}, {"junk", 0x30000000}, {NULL, 0x30000000}, {"512", 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        recordBufferFullSizeValue = 0x30000000;
        if (c.text)
            setenv("recordBufferFullSize", c.text, 1);
        extResetSlot(slot);
        ASSERT_EQ(xproxyInitExtension("QUORVANTIC TRELL", 0, trellMajor, 0, 0), slot);
        unsetenv("recordBufferFullSize");
        EXPECT_NE(slot->name, nullptr);
        EXPECT_EQ(recordBufferFullSizeValue, c.bytes);
    }
    recordBufferFullSizeValue = 0x30000000;
}

TEST_P(TrellBed, TheAutoRecordingStartsTheToolOfTheInstallation)
{
    char directory[] = "/tmp/orttrellautoXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string home = directory, args = home + "/args";
    ASSERT_EQ(mkdir((home + "/bin").c_str(), 0755), 0);
    std::string tool = home + "/bin/ortrellxtool";
    std::ofstream(tool) << "#!/bin/sh\necho \"$0 $*\" > '" << args << ".new' && mv '" << args
                        << ".new' '" << args << "'\n";
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    const char *names[] = {"ORTRELLORMEDIS_HOME", "ORTRELLORMEDIS_ETC", "ORTRELLORMEDIS_VAR"};
    std::vector<std::string> saved;
    for (const char *name : names) {
        saved.push_back(getenv(name) ? getenv(name) : std::string("\x01"));
        setenv(name, directory, 1);
    }
    std::string given = tool + "  given   words";
    struct Case {
        const char *value; // NULL: unset
        std::string expected;
    } cases[] = {
        {NULL, ""},
        {"", tool + " recordSettings asyncSnapshots on globalTypes all +trace fromDisplay :" +
                 std::to_string(proxyDisplayNumber) + " toFile " + home +
                 "/record.trell overwriteProtection off insertSnapshots exactlyAfter 15min "
                 "hotkey GUI none start record noGUI"},
        {given.c_str(), tool + " given words"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        unlink(args.c_str());
        if (c.value)
            setenv("QVTREC", c.value, 1);
        else
            unsetenv("QVTREC");
        extResetSlot(slot);
        ASSERT_EQ(xproxyInitExtension("QUORVANTIC TRELL", 0, trellMajor, 0, 0), slot);
        EXPECT_NE(slot->name, nullptr);
        unsetenv("QVTREC");
        if (c.expected.empty()) {
            // Nothing started: nothing to wait for but the others' time.
            EXPECT_NE(access(args.c_str(), F_OK), 0);
            continue;
        }
        bool written = false;
        for (int i = 0; i < 600 && !written; i++) {
            written = access(args.c_str(), F_OK) == 0;
            if (!written)
                usleep(50000);
        }
        ASSERT_TRUE(written);
        std::ifstream in(args);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, c.expected);
    }
    for (size_t i = 0; i < saved.size(); i++)
        if (saved[i] == "\x01")
            unsetenv(names[i]);
        else
            setenv(names[i], saved[i].c_str(), 1);
    std::system(("rm -rf '" + home + "'").c_str());
}

} // namespace
