// Xext/trell/recordstream_test.cpp - the tests' record stream reader on
// streams made by hand: each way a block header, an entry or a status
// message can be wrong is one row, read in both byte orders, and named by
// the reader's fault text; the listing without times and block lines.
#include <gtest/gtest.h>

#include <functional>

#include "Proxy/road/wire.h"
#include "Xext/trell/recordstream.h"

namespace {

constexpr uint8_t meta = 140;

// An entry in the short form: header, payload, zeros to a multiple of 4.
std::vector<uint8_t> entry(uint8_t opcode, uint8_t data, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> bytes = {opcode, data, 0, 0};
    for (uint8_t b : payload)
        bytes.push_back(b);
    while (bytes.size() % 4)
        bytes.push_back(0);
    wirePut16(&bytes[2], (uint32_t)bytes.size() / 4);
    return bytes;
}

std::vector<uint8_t> text(uint16_t kind, const std::string &t)
{
    std::vector<uint8_t> payload = {(uint8_t)kind, (uint8_t)(kind >> 8), (uint8_t)t.size(),
                                    (uint8_t)(t.size() >> 8)};
    payload.insert(payload.end(), t.begin(), t.end());
    return entry(meta, 18, payload);
}

void put32(uint8_t *p, uint32_t value, bool msb)
{
    wirePut32(p, value);
    if (msb)
        std::reverse(p, p + 4);
}

// A block "R" holding the entries; header in the byte order.
std::vector<uint8_t> block(bool msb, const std::vector<std::vector<uint8_t>> &entries,
                           uint8_t kind = 3, uint16_t sequence = 0, uint32_t timePosition = 0)
{
    std::vector<uint8_t> bytes(36, 0);
    bytes[0] = 1;
    bytes[1] = kind;
    bytes[msb ? 3 : 2] = (uint8_t)sequence;
    bytes[msb ? 2 : 3] = (uint8_t)(sequence >> 8);
    put32(&bytes[20], timePosition, msb);
    bytes[28] = 'l';
    bytes[31] = 4;
    bytes[32] = 'R';
    for (const std::vector<uint8_t> &e : entries)
        for (uint8_t b : e)
            bytes.push_back(b);
    put32(&bytes[4], (uint32_t)(bytes.size() - 32) / 4, msb);
    return bytes;
}

std::vector<uint8_t> status(bool msb, const std::string &reason, uint16_t sequence = 0)
{
    std::vector<uint8_t> bytes(32, 0);
    bytes[0] = 1;
    bytes[1] = 1;
    bytes[msb ? 3 : 2] = (uint8_t)sequence;
    bytes[msb ? 2 : 3] = (uint8_t)(sequence >> 8);
    bytes[28] = 'l';
    bytes[30] = 202;
    bytes[31] = 1;
    for (char c : reason)
        bytes.push_back((uint8_t)c);
    do
        bytes.push_back(0);
    while (bytes.size() % 4);
    put32(&bytes[4], (uint32_t)(bytes.size() - 32) / 4, msb);
    put32(&bytes[12], 20, msb);
    return bytes;
}

std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    for (uint8_t byte : b)
        a.push_back(byte);
    return a;
}

// The block with byte at changed to value.
std::vector<uint8_t> changed(std::vector<uint8_t> bytes, size_t at, uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

const std::vector<uint8_t> prefix = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> blockStart = {meta, 255, 2, 0, 0, 'l', 0, 0};

const std::vector<uint8_t> delta40 = entry(meta, 3, {40, 0, 0, 0});
// A second tool's TrellStartRecording (minor 1, 40 bytes) as recorded: bit
// 7 of its data byte tells it from a snapshot end (sub-code 1).
const std::vector<uint8_t> recordedStart = entry(meta, 0x81, std::vector<uint8_t>(36, 0));

struct Case {
    const char *fault;
    std::function<std::vector<uint8_t>(bool msb)> stream;
    bool setupPrefix = false;     // the options' expectation
    int32_t lastSequence = -1;
};

const Case cases[] = {
    {"", [](bool msb) {
         return joined(block(msb, {prefix, blockStart, text(7, "hello")}), status(msb, "done"));
     }},
    {"", [](bool msb) {
         return joined(joined(block(msb, {prefix, delta40, recordedStart}, 3, 2),
                              block(msb, {blockStart, delta40}, 0, 3, 40)),
                       joined(block(msb, {}, 3, 3), status(msb, "done", 3)));
     }, true, 3},
    // The stream's beginning.
    {"a setup prefix after the first entry", [](bool msb) {
         return block(msb, {blockStart, prefix});
     }},
    {"a setup prefix after the first entry", [](bool msb) {
         return joined(block(msb, {prefix}), block(msb, {prefix}, 0));
     }},
    {"a stream that begins with 140.255, not the setup prefix", [](bool msb) {
         return block(msb, {blockStart, text(7, "hello")});
     }, true},
    // The header's sequence and time position.
    {"a block with sequence 4 after 5", [](bool msb) {
         return joined(block(msb, {}, 3, 5), block(msb, {}, 0, 4));
     }},
    {"a block with sequence 4 past the tool's 3", [](bool msb) {
         return block(msb, {}, 3, 4);
     }, false, 3},
    {"a status message with sequence 1 after 2", [](bool msb) {
         return joined(block(msb, {}, 3, 2), status(msb, "done", 1));
     }},
    {"a block at time position 0 after time deltas of 40 ms", [](bool msb) {
         return joined(block(msb, {delta40}), block(msb, {}, 0));
     }},
    {"a block at time position 40 after time deltas of 0 ms", [](bool msb) {
         return block(msb, {}, 3, 0, 40);
     }},
    // Block headers.
    {"a packet of type 0", [](bool msb) { return changed(block(msb, {}), 0, 0); }},
    {"a block header without 'l'", [](bool msb) { return changed(block(msb, {}), 28, 'B'); }},
    {"a block header with byte 9 set", [](bool msb) { return changed(block(msb, {}), 9, 1); }},
    {"a block header with byte 26 set", [](bool msb) { return changed(block(msb, {}), 26, 1); }},
    {"a block of kind 4", [](bool msb) { return changed(block(msb, {}), 1, 4); }},
    {"a snapshot mark of 2", [](bool msb) { return changed(block(msb, {}), 30, 2); }},
    {"a text area of 3 bytes in a block of 4", [](bool msb) { return changed(block(msb, {}), 31, 3); }},
    {"a text area of 8 bytes in a block of 4", [](bool msb) { return changed(block(msb, {}), 31, 8); }},
    {"a text area not filled with zeros", [](bool msb) { return changed(block(msb, {}), 34, 'x'); }},
    {"a block of class \"Q\"", [](bool msb) { return changed(block(msb, {}), 32, 'Q'); }},
    {"a plain block with padding", [](bool msb) { return changed(block(msb, {}), 29, 1); }},
    {"a block cut short", [](bool msb) {
         std::vector<uint8_t> b = block(msb, {text(7, "hello")});
         b.pop_back();
         return b;
     }},
    {"20 bytes of a header", [](bool msb) {
         std::vector<uint8_t> b = block(msb, {});
         return joined(b, std::vector<uint8_t>(b.begin(), b.begin() + 20));
     }},
    // Entries.
    {"a long entry without its length", [](bool msb) { return block(msb, {{72, 2, 0, 0}}); }},
    {"a long entry of 262144 bytes", [](bool msb) {
         std::vector<uint8_t> e = {72, 2, 0, 0, 0, 0, 1, 0};  // 65536 words
         return block(msb, {e});
     }},
    {"an entry of 12 bytes with 8 left", [](bool msb) {
         return block(msb, {{72, 2, 3, 0, 0, 0, 0, 0}});
     }},
    {"a setup prefix with more than protocol 11.0", [](bool msb) {
         return block(msb, {changed(prefix, 6, 18)});
     }},
    {"a meta entry of sub-code 24", [](bool msb) { return block(msb, {entry(meta, 24, {})}); }},
    {"a meta entry 3 of 12 bytes", [](bool msb) {
         return block(msb, {entry(meta, 3, {1, 0, 0, 0, 0, 0, 0, 0})});
     }},
    {"a meta entry 1 of 40 bytes", [](bool msb) {
         // A Trell request recorded without its mark: a snapshot end.
         return block(msb, {entry(meta, 1, std::vector<uint8_t>(36, 0))});
     }},
    {"a text of 9 bytes in an entry of 16", [](bool msb) {
         return block(msb, {changed(text(7, "hello"), 6, 9)});
     }},
    {"a block start without 'l'", [](bool msb) {
         return block(msb, {changed(blockStart, 5, 'B')});
     }},
    // Status messages.
    {"a status message without its marks", [](bool msb) {
         return changed(status(msb, "done"), 30, 0);
     }},
    {"a status text without its NUL", [](bool msb) {
         return changed(status(msb, "abc"), 35, 'd');
     }},
    {"bytes after the status message", [](bool msb) {
         return joined(status(msb, "done"), block(msb, {}));
     }},
};

TEST(TrellRecordStream, EachFaultOfAStreamIsNamed)
{
    for (bool msb : {false, true})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(msb ? "MSB " : "LSB ") + c.fault);
            std::vector<uint8_t> bytes = c.stream(msb);
            StreamOptions options;
            options.msb = msb;
            options.metaOpcode = meta;
            options.setupPrefix = c.setupPrefix;
            options.lastSequence = c.lastSequence;
            RecordStream stream;
            EXPECT_EQ(recordStreamDecode(bytes.data(), bytes.size(), options, &stream), c.fault);
        }
}

TEST(TrellRecordStream, AListingWithoutTimesOrBlocksComparesTwoRecordings)
{
    // Two recordings of one session: blocks closed elsewhere, other times.
    auto session = [](int32_t delta, uint32_t duration, bool split) {
        std::vector<uint8_t> deltaEntry = entry(meta, 3, {(uint8_t)delta, 0, 0, 0});
        std::vector<uint8_t> end = entry(meta, 1, {(uint8_t)duration, 0, 0, 0});
        std::vector<uint8_t> bytes =
            split ? joined(block(false, {prefix, deltaEntry}), block(false, {end}, 0, 0, delta))
                  : block(false, {prefix, deltaEntry, end});
        std::vector<uint8_t> s = status(false, "done");
        put32(&s[20], duration, false);
        return joined(bytes, s);
    };
    std::string listings[2];
    for (int i = 0; i < 2; i++) {
        std::vector<uint8_t> bytes = session(i ? 40 : 25, i ? 7 : 3, i);
        StreamOptions options;
        options.metaOpcode = meta;
        RecordStream stream;
        ASSERT_EQ(recordStreamDecode(bytes.data(), bytes.size(), options, &stream), "");
        ListingOptions stable;
        stable.blocks = false;
        stable.times = false;
        listings[i] = recordStreamListing(stream, meta, stable);
        if (i == 1) {
            EXPECT_EQ(recordStreamListing(stream, meta),
                      "block R kind 3 snapshot 0\n"
                      "  setup prefix\n"
                      "  time delta 40\n"
                      "block R kind 0 snapshot 0\n"
                      "  snapshot end 7 ms\n"
                      "status \"done\" bytes 20 duration 7 hints 1\n");
        }
    }
    EXPECT_EQ(listings[0], "setup prefix\ntime delta\nsnapshot end\nstatus \"done\" hints 1\n");
    EXPECT_EQ(listings[0], listings[1]);
}

TEST(TrellRecordStream, ARecordedTrellRequestListsApartFromTheMetaEntryOfItsMinor)
{
    std::vector<uint8_t> bytes =
        block(false, {prefix, recordedStart, entry(meta, 1, {7, 0, 0, 0})});
    StreamOptions options;
    options.metaOpcode = meta;
    RecordStream stream;
    ASSERT_EQ(recordStreamDecode(bytes.data(), bytes.size(), options, &stream), "");
    EXPECT_EQ(recordStreamListing(stream, meta),
              "block R kind 3 snapshot 0\n"
              "  setup prefix\n"
              "  trell request 1 bytes 40\n"
              "  snapshot end 7 ms\n");
}

} // namespace
