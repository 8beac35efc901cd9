// Xext/trell/recordstream.h - a reader of the record stream, as a recording
// tool reads it: every block header checked (zero bytes, a sequence number
// that never goes back nor past the tool's, the time position against the
// time deltas before it), payloads split into entries (the 12-byte setup
// prefix, only as the stream's first bytes; the long form; a recorded
// Trell request by bit 7 of its data byte), encoded payloads decoded with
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
    uint8_t data; // a recorded Trell request's with bit 7 set
    bool longForm;
    bool setupPrefix;
    std::vector<uint8_t> bytes; // the whole entry as in the stream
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
    bool ended = false; // a status message came
    StreamStatus status{};
};

struct StreamOptions {
    bool msb = false;       // the recording client's byte order
    uint8_t metaOpcode = 0; // the Trell major opcode
    bool encoded = false;
    std::string key;          // for a keyed profile
    bool setupPrefix = false; // start flag 0x1: the first entry is the prefix
    // The recording client's last sequence number, -1 when not known: no
    // block header or status message may carry a later one.
    int32_t lastSequence = -1;
};

// Decodes the whole stream; "" when it is well formed, else what is wrong
// (what came before it stays in *stream).
std::string recordStreamDecode(const uint8_t *data, size_t length, const StreamOptions &options,
                               RecordStream *stream);
// Of an entry on the meta opcode: a recorded Trell request (data byte 128
// to 254, the minor in its low 7 bits), not a meta entry.
bool recordStreamIsTrellRequest(const StreamEntry &entry);
// The data of every stream-data entry (sub-code 29) of that stream number,
// joined in stream order.
std::vector<uint8_t> recordStreamData(const RecordStream &stream, uint8_t metaOpcode,
                                      uint16_t number);

struct ListingOptions {
    bool blocks = true; // a line per block header
    bool times = true;  // time deltas, durations and byte counts; without
                        // them two recordings of one session compare
};

// One line per block, entry and status message.
std::string recordStreamListing(const RecordStream &stream, uint8_t metaOpcode,
                                const ListingOptions &options = ListingOptions());
