// fuzz/recordstream_fuzzer.cpp - libFuzzer target of the tests' record
// stream reader (recordStreamDecode and its listing): block headers, entry
// splitting with the setup prefix and the long form, status messages,
// encoded payloads through the block-stream reader, and the data of stream
// entries joined by stream number.
//
// Input: byte 0 chooses the options (bit 0: the recording client is MSB
// first, bit 1: the payloads are encoded, bit 2: a key is set, bits 3 and 4:
// the listing leaves out block lines and times); the rest is the stream. The kept corpus
// (tests/fuzz/recordstream_corpus) holds streams the writer made in the unit tests
// (TRELL_STREAM_SEEDS=<directory>).
#include <cstdint>
#include <cstring>
#include <string>

#include "Xext/trell/recordstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    StreamOptions options;
    options.msb = data[0] & 1;
    options.encoded = data[0] & 2;
    if (data[0] & 4)
        options.key = "fuzz key";
    options.metaOpcode = 140;
    RecordStream stream;
    recordStreamDecode(data + 1, size - 1, options, &stream);
    ListingOptions listingOptions;
    listingOptions.blocks = !(data[0] & 8);
    listingOptions.times = !(data[0] & 16);
    std::string listing = recordStreamListing(stream, options.metaOpcode, listingOptions);
    // The data of two stream numbers: a writer's usual and one no entry names.
    recordStreamData(stream, options.metaOpcode, 0);
    recordStreamData(stream, options.metaOpcode, data[0]);
    return listing.empty() && !stream.blocks.empty() ? 1 : 0;
}
