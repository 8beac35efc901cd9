// fuzz/trellpackets_fuzzer.cpp - libFuzzer target of the tests' recording
// tool's packet splitter (trellSplitPackets): what arrives on the tool's
// connection taken apart into record stream blocks, status messages, the
// replies its queries wait for, stray replies, errors and events, as the
// tool's reader thread feeds it, one read at a time.
//
// Input: byte 0 chooses the options (bit 0: the connection is MSB first,
// bit 1: the stream is only counted, bits 2-4: replies the tool waits
// for); byte 1 the size of each read (1 to 256 bytes, 0 meaning 256); the
// rest is what arrives. The kept corpus (tests/fuzz/trellpackets-corpus)
// holds the record stream reader's seeds, streams the writer made in the
// unit tests, with a query reply, an error and an event put between their
// blocks.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/trelltool.h"

namespace {

uint64_t sizes(const std::vector<std::vector<uint8_t>> &packets)
{
    uint64_t total = 0;
    for (const std::vector<uint8_t> &packet : packets)
        total += packet.size();
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    bool msb = data[0] & 1;
    TrellPackets packets;
    packets.keepStream = !(data[0] & 2);
    packets.expectedReplies = (data[0] >> 2) & 7;
    int expected = packets.expectedReplies;
    size_t step = data[1] ? data[1] : 256;
    data += 2;
    size -= 2;
    std::vector<uint8_t> input;
    uint64_t taken = 0;
    for (size_t at = 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        input.insert(input.end(), data + at, data + at + n);
        size_t used = trellSplitPackets(input.data(), input.size(), msb, &packets);
        if (used > input.size())
            abort();
        input.erase(input.begin(), input.begin() + (ptrdiff_t)used);
        taken += used;
    }
    // Every byte is in one packet or still waits: nothing lost, nothing
    // counted twice, and each reply the tool waited for counted once.
    uint64_t sorted = packets.streamBytes + sizes(packets.errors) + sizes(packets.events) +
                      sizes(packets.replies) + sizes(packets.strays);
    if (sorted != taken || taken + input.size() != size ||
        (packets.keepStream && packets.stream.size() != packets.streamBytes) ||
        (int)packets.replies.size() + packets.expectedReplies != expected)
        abort();
    return 0;
}
