// Xext/trell/recordstream.h - a reader of the record stream, as a recording
// tool reads it: every block header checked, payloads split into entries
// (the 12-byte setup prefix, the long form), encoded payloads decoded with
// the block-stream reader in arrival order, the status message that ends a
// stream, and a readable listing of it all that tests compare.
//
// The bytes come from outside (a socket, a fuzzer): every length is checked
// before it is used, and a fault is a text, never a crash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct StreamEntry {
    uint8_t opcode;
    uint8_t data;
    bool longForm;
    bool setupPrefix;
    std::vector<uint8_t> bytes;  // the whole entry as in the stream
};

struct StreamBlock {
    uint8_t kind;
    uint16_t sequence;
    uint32_t fileStart;
    uint32_t timePosition;
    uint8_t padding;
    uint8_t snapshot;
    std::string text;
    std::vector<StreamEntry> entries;
};

struct StreamStatus {
    uint16_t sequence;
    uint64_t bytes;
    uint32_t start;
    uint32_t durationMs;
    int32_t clockOffset;
    uint8_t remote;
    uint8_t hints;
    std::string text;
};

struct RecordStream {
    std::vector<StreamBlock> blocks;
    bool ended = false;     // a status message came
    StreamStatus status{};
};

struct StreamOptions {
    bool msb = false;            // the recording client's byte order
    uint8_t metaOpcode = 0;      // the Trell major opcode
    bool encoded = false;
    std::string key;             // for a keyed profile
};

// Decodes the whole stream; "" when it is well formed, else what is wrong
// (what came before it stays in *stream).
std::string recordStreamDecode(const uint8_t *data, size_t length, const StreamOptions &options,
                               RecordStream *stream);
// The data of every stream-data entry (sub-code 29) of that stream number,
// joined in stream order.
std::vector<uint8_t> recordStreamData(const RecordStream &stream, uint8_t metaOpcode,
                                      uint16_t number);

struct ListingOptions {
    bool blocks = true;  // a line per block header
    bool times = true;   // time deltas, durations and byte counts; without
                         // them two recordings of one session compare
};

// One line per block, entry and status message.
std::string recordStreamListing(const RecordStream &stream, uint8_t metaOpcode,
                                const ListingOptions &options = ListingOptions());
