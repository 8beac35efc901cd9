// encoding/decode.cpp - block headers and the block-stream reader.
#include "encoding/decode.h"

#include "runtime/bits.h"
#include "runtime/fd.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

const char hdrIncomplete[] = "Header incomplete";

namespace {

constexpr int readTimeoutMs = 20000;
constexpr size_t rawBlockSize = 32768;
constexpr int maxMetadataHeaders = 1000;
constexpr size_t reportSize = 262144;

// ---- Header parsing ----

enum ParseResult { parseDone, parseIncomplete, parseBadLayer, parseBadLength };

struct ParseFault {
    unsigned byte;   // the bad byte
    unsigned offset; // its offset from the header's start
};

ParseResult parseVarint(const unsigned char *bytes, size_t length, size_t *pos, uint32_t *value,
                        ParseFault *fault)
{
    uint64_t sum = 0;
    for (int i = 0; i < 5; i++) {
        if (*pos >= length)
            return parseIncomplete;
        unsigned char b = bytes[(*pos)++];
        sum = sum << 7 | (b & 0x7F);
        if ((b & 0x80) == 0) {
            if (sum > 0xFFFFFFFFu) {
                *fault = {b, (unsigned)*pos - 1};
                return parseBadLength;
            }
            *value = (uint32_t)sum;
            return parseDone;
        }
    }
    *fault = {bytes[*pos - 1], (unsigned)*pos - 1};
    return parseBadLength;
}

ParseResult parseHeader(const unsigned char *bytes, size_t length, ParsedHeader *header,
                        ParseFault *fault)
{
    *header = {};
    size_t pos = 0;
    if (length < 1)
        return parseIncomplete;
    if (bytes[0] == 0xFF) {
        if (length < 2)
            return parseIncomplete;
        header->track = bytes[1];
        pos = 2;
    }
    if (pos >= length)
        return parseIncomplete;
    unsigned char countAndStream = bytes[pos++];
    header->layerCount = countAndStream >> 4;
    header->hasLayers = header->layerCount > 0;
    header->streamId = countAndStream & 0x0F;
    if (header->streamId == 15) {
        if (pos >= length)
            return parseIncomplete;
        header->streamId = bytes[pos++];
    }
    for (int i = 0; i < header->layerCount; i++) {
        if (pos >= length)
            return parseIncomplete;
        unsigned id = bytes[pos++];
        header->layers[i] = layerById(id);
        if (header->layers[i] == NULL) {
            *fault = {id, (unsigned)pos - 1};
            return parseBadLayer;
        }
    }
    ParseResult result = parseVarint(bytes, length, &pos, &header->storedLength, fault);
    if (result == parseDone)
        result = parseVarint(bytes, length, &pos, &header->plainLength, fault);
    header->length = pos;
    return result;
}

const char *badLengthText(unsigned offset)
{
    return msgFormat("Invalid encoding block header (length over 32 bits, offset %u)", offset);
}

// ---- Reading streams ----

// Reads up to want bytes: *got short of want only at the stream's end. Waits
// for a non-blocking descriptor to become readable.
const char *readSome(FILE *stream, unsigned char *destination, size_t want, size_t *got)
{
    *got = 0;
    while (*got < want) {
        *got += fread(destination + *got, 1, want - *got, stream);
        if (*got == want || feof(stream))
            return NULL;
        if (!ferror(stream))
            continue;
        int error = errno;
        clearerr(stream);
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (fdWaitReadable(fileno(stream), readTimeoutMs))
                continue;
            return "Timeout in reading from stream";
        }
        return msgFormat("Can't read encoded data: %s, %d bytes read, %d expected", strerror(error),
                         (int)*got, (int)want);
    }
    return NULL;
}

size_t unconsumed(const BlockReader *reader)
{
    return reader->fill - reader->position;
}

// Moves what is not consumed to the front and makes room for n more bytes.
const char *makeRoom(BlockReader *reader, size_t n)
{
    if (reader->position > 0) {
        memmove(reader->input, reader->input + reader->position, unconsumed(reader));
        reader->fill -= reader->position;
        reader->position = 0;
    }
    if (reader->capacity - reader->fill >= n)
        return NULL;
    if (n > SIZE_MAX / 2 - reader->fill)
        return msgOutOfMemory(__FILE__, __LINE__);
    size_t wanted = reader->fill + n;
    unsigned char *grown = (unsigned char *)memRealloc(reader->input, wanted);
    if (grown == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    reader->input = grown;
    reader->capacity = wanted;
    return NULL;
}

// Frees the input buffer when everything in it has been consumed.
void releaseConsumed(BlockReader *reader)
{
    if (reader->position < reader->fill)
        return;
    free(reader->input);
    reader->input = NULL;
    reader->fill = reader->position = reader->capacity = 0;
}

// Appends bytes from the stream to the buffer: exactly n, or the error of an
// end inside them ("end of file" when not even the first came).
const char *appendFromStream(BlockReader *reader, FILE *stream, size_t n, bool partialIsEnd)
{
    const char *error = makeRoom(reader, n);
    size_t got = 0;
    if (error == NULL)
        error = readSome(stream, reader->input + reader->fill, n, &got);
    reader->fill += got;
    if (error == NULL && got < n) {
        if (got == 0 || partialIsEnd)
            error = "end of file";
        else
            error = msgFormat("Can't read encoded data: end of file, %d bytes read, %d expected",
                              (int)got, (int)n);
    }
    return error;
}

// Completes the block at the read position from the stream: header byte by
// byte, then its stored bytes at once.
const char *readBlock(BlockReader *reader, FILE *stream)
{
    ParsedHeader header;
    ParseFault fault;
    for (;;) {
        ParseResult parsed =
            parseHeader(reader->input + reader->position, unconsumed(reader), &header, &fault);
        if (parsed == parseBadLayer)
            return msgFormat("Invalid encoding block header (algorithm %u, offset %u)", fault.byte,
                             fault.offset);
        if (parsed == parseBadLength)
            return badLengthText(fault.offset);
        if (parsed == parseDone)
            break;
        const char *error = appendFromStream(reader, stream, 1, true);
        if (error) {
            releaseConsumed(reader);
            return error;
        }
    }
    size_t total = header.length + header.storedLength;
    if (unconsumed(reader) >= total)
        return NULL;
    const char *error = appendFromStream(reader, stream, total - unconsumed(reader), false);
    if (error)
        releaseConsumed(reader);
    return error;
}

// Headerless input read from a stream comes in blocks of 32768 bytes.
const char *readRawBlock(BlockReader *reader, FILE *stream)
{
    const char *error = makeRoom(reader, rawBlockSize);
    size_t got = 0;
    if (error == NULL)
        error = readSome(stream, reader->input + reader->fill, rawBlockSize, &got);
    reader->fill += got;
    if (error == NULL && got == 0)
        error = "end of file";
    if (error)
        releaseConsumed(reader);
    return error;
}

// ---- Chains and decoding ----

StreamChain *findChain(BlockReader *reader, unsigned track, unsigned streamId)
{
    for (StreamChain *chain = reader->tracks[track]; chain; chain = chain->next)
        if (chain->streamId == streamId)
            return chain;
    return NULL;
}

// The chain of the header's (track, stream id); a header with layers replaces
// it by a fresh one (new codec state). NULL in *chain when none is declared.
const char *lookUpChain(BlockReader *reader, const ParsedHeader *header, StreamChain **chain)
{
    *chain = findChain(reader, header->track, header->streamId);
    if (!header->hasLayers)
        return NULL;
    if (*chain) {
        const char *error = layerCloseStreamChain(&reader->tracks[header->track], *chain);
        *chain = NULL;
        if (error)
            return error;
    }
    return layerNewStreamChain(reader, header->streamId, header->track, header->layers,
                               header->layerCount, chain);
}

// Passes the stored bytes through the chain; the last layer writes into
// destination (exactly the plain length).
const char *runChain(BlockReader *reader, StreamChain *chain, const ParsedHeader *header,
                     unsigned char *stored, unsigned char *destination)
{
    unsigned char *in = stored;
    size_t inLength = header->storedLength;
    size_t middle = header->storedLength > 2 * (size_t)header->plainLength
                        ? header->storedLength
                        : 2 * (size_t)header->plainLength;
    for (int i = 0; i < chain->count; i++) {
        LayerInstance *instance = &chain->layers[i];
        unsigned char *out = destination;
        size_t length = header->plainLength;
        if (i + 1 < chain->count && (instance->layer->flags & layerDecodesInPlace)) {
            out = in;
            length = inLength;
        } else if (i + 1 < chain->count) {
            out = scratchNext(&reader->scratch, middle);
            if (out == NULL)
                return msgOutOfMemory(__FILE__, __LINE__);
            length = reader->scratch.capacity[reader->scratch.last];
        }
        const char *error = instance->layer->decode(instance->state, in, inLength, out, &length);
        if (error)
            return error;
        in = out;
        inLength = length;
    }
    if (chain->count == 0)
        return "UNE";
    if (inLength != header->plainLength)
        return msgFormat("Block decoded to %zu bytes, its header says %u", inLength,
                         header->plainLength);
    return NULL;
}

// Decodes one block into destination, which has room for its plain length.
const char *decodeBlock(BlockReader *reader, const ParsedHeader *header, unsigned char *stored,
                        unsigned char *destination)
{
    StreamChain *chain;
    const char *error = lookUpChain(reader, header, &chain);
    if (error || header->plainLength == 0)
        return error;
    if (chain == NULL && reader->raw) {
        if (header->storedLength != header->plainLength)
            return "UNE";
        // destination is NULL only for a block of no plain bytes, which returned above.
        // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
        memcpy(destination, stored, header->plainLength);
        return NULL;
    }
    if (chain == NULL)
        return msgFormat("Encoded block of undeclared stream %u (track %u)", header->streamId,
                         header->track);
    return runChain(reader, chain, header, stored, destination);
}

// Grows the result by the block's plain length and decodes the block there.
// Room is added by doubling (capacity is what the result has room for): a
// stream of many blocks would otherwise copy what it decoded at every block,
// which allocators that never resize in place (the sanitizers') make slow.
const char *decodeInto(BlockReader *reader, const ParsedHeader *header, const unsigned char *block,
                       DataBlock **result, int32_t *capacity)
{
    unsigned char *stored = (unsigned char *)block + header->length;
    if (header->plainLength == 0)
        return decodeBlock(reader, header, stored, NULL);
    int32_t before = *result ? (*result)->length : 0;
    if (header->plainLength > (uint32_t)(INT32_MAX - before))
        return msgFormat("Decoded data of more than %d bytes", INT32_MAX);
    int32_t size = before + (int32_t)header->plainLength;
    if (*result == NULL || size > *capacity) {
        int32_t room = *capacity > INT32_MAX / 2 ? INT32_MAX : std::max(size, *capacity * 2);
        DataBlock *grown = *result ? memBlockResize(*result, room) : memBlockNew(room);
        if (grown == NULL)
            return msgOutOfMemory(__FILE__, __LINE__);
        *result = grown;
        *capacity = room;
    }
    (*result)->length = size;
    return decodeBlock(reader, header, stored, (*result)->data + before);
}

} // namespace

// ---- Headers ----

unsigned char *hdrPutVarint(uint32_t value, unsigned char *out)
{
    int groups = 1;
    while (groups < 5 && (value >> (7 * groups)) != 0)
        groups++;
    for (int g = groups - 1; g > 0; g--)
        *out++ = (unsigned char)(0x80 | ((value >> (7 * g)) & 0x7F));
    *out++ = (unsigned char)(value & 0x7F);
    return out;
}

size_t hdrWriteHeader(unsigned track, unsigned streamId, const unsigned char *ids, int count,
                      uint32_t storedLength, uint32_t plainLength, unsigned char *out)
{
    if (count < 0 || count > layerChainMax || track > 255 || streamId > 255)
        return 0;
    if (track == 0 && count == 15 && streamId >= 15)
        return 0;
    unsigned char *p = out;
    if (track != 0) {
        *p++ = 0xFF;
        *p++ = (unsigned char)track;
    }
    *p++ = (unsigned char)(count << 4 | (streamId < 15 ? streamId : 15));
    if (streamId >= 15)
        *p++ = (unsigned char)streamId;
    for (int i = 0; i < count; i++) {
        if (ids[i] >= layerCount)
            return 0;
        *p++ = ids[i];
    }
    p = hdrPutVarint(storedLength, p);
    p = hdrPutVarint(plainLength, p);
    return (size_t)(p - out);
}

const char *hdrParse(const unsigned char *bytes, size_t length, ParsedHeader *header)
{
    ParseFault fault;
    switch (parseHeader(bytes, length, header, &fault)) {
    case parseDone: return NULL;
    case parseIncomplete: return hdrIncomplete;
    case parseBadLayer:
        return msgFormat("Invalid encoding block header (algorithm %u, offset %u)", fault.byte,
                         fault.offset);
    case parseBadLength: return badLengthText(fault.offset);
    }
    return "UNE";
}

const char *hdrReadStream(FILE *stream, ParsedHeader *header)
{
    unsigned char bytes[hdrRoom];
    size_t n = 0;
    for (;;) {
        size_t got;
        const char *error = readSome(stream, bytes + n, 1, &got);
        if (error)
            return error;
        if (got == 0)
            return "end of file";
        n++;
        ParseFault fault;
        ParseResult parsed = parseHeader(bytes, n, header, &fault);
        long position = ftell(stream);
        if (parsed == parseDone)
            return NULL;
        if (parsed == parseBadLayer)
            return msgFormat("Invalid encoding block header (algorithm %d, offset %d)",
                             (int)fault.byte, position >= 0 ? (int)position : (int)n);
        if (parsed == parseBadLength)
            return badLengthText(position >= 0 ? (unsigned)position : (unsigned)n);
    }
}

// ---- The reader ----

const char *decCreate(BlockReader **reader)
{
    *reader = (BlockReader *)memCalloc(1, sizeof(BlockReader));
    return *reader ? NULL : msgOutOfMemory(__FILE__, __LINE__);
}

const char *decSetKey(BlockReader *reader, const void *key, size_t length)
{
    unsigned char *copy = NULL;
    if (length > 0 && (copy = (unsigned char *)memDup(key, length)) == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    free(reader->key);
    reader->key = copy;
    reader->keyLength = copy ? length : 0;
    reader->params.key = reader->key;
    reader->params.keyLength = reader->keyLength;
    return NULL;
}

const char *decSetRawChain(BlockReader *reader, unsigned track, const char *name)
{
    if (strcasecmp(name, "noblockheader") == 0) {
        reader->raw = 1;
        return NULL;
    }
    const CodecLayer *layer = layerByName(name);
    if (layer == NULL)
        return msgFormat("Unknown encoding format '%s'", name);
    track %= decTrackCount;
    StreamChain *chain = findChain(reader, track, 0);
    const char *error = chain ? NULL : layerNewStreamChain(reader, 0, track, NULL, 0, &chain);
    if (error == NULL)
        error = layerOpenForDecoding(reader, chain, layer);
    if (chain && chain->count == 0)
        layerCloseStreamChain(&reader->tracks[track], chain);
    return error;
}

const char *decNextBlock(BlockReader *reader, FILE *stream, ParsedHeader *header,
                         const unsigned char **data, size_t *length)
{
    *data = NULL;
    *length = 0;
    *header = {};
    releaseConsumed(reader);
    if (reader->raw) {
        size_t available = unconsumed(reader);
        if (available == 0)
            return NULL;
        if (available > UINT32_MAX)
            return msgFormat("Decoded data of more than %d bytes", INT32_MAX);
        header->storedLength = header->plainLength = (uint32_t)available;
        *data = reader->input + reader->position;
        *length = available;
        reader->position = reader->fill;
        return NULL;
    }
    const char *error = hdrParse(reader->input + reader->position, unconsumed(reader), header);
    bool whole = error == NULL && unconsumed(reader) >= header->length + header->storedLength;
    if (!whole && (error == NULL || error == hdrIncomplete)) {
        if (stream == NULL)
            return NULL;
        error = readBlock(reader, stream);
        if (error == NULL)
            error = hdrParse(reader->input + reader->position, unconsumed(reader), header);
    }
    if (error)
        return error;
    *data = reader->input + reader->position;
    *length = header->length + header->storedLength;
    reader->position += *length;
    return NULL;
}

const char *decDecodeMemory(BlockReader *reader, const void *bytes, size_t length, DataBlock **out)
{
    *out = NULL;
    const char *error = length ? makeRoom(reader, length) : NULL;
    if (error)
        return error;
    if (length) {
        memcpy(reader->input + reader->fill, bytes, length);
        reader->fill += length;
    }
    DataBlock *result = NULL;
    int32_t capacity = 0;
    for (;;) {
        ParsedHeader header;
        const unsigned char *block;
        size_t blockLength;
        error = decNextBlock(reader, NULL, &header, &block, &blockLength);
        if (error == NULL && block)
            error = decodeInto(reader, &header, block, &result, &capacity);
        if (error || block == NULL)
            break;
    }
    if (error) {
        memBlockFree(result);
        result = NULL;
    } else if (result && result->length < capacity) {
        // The room beyond the data goes back.
        if (DataBlock *fitted = memBlockResize(result, result->length))
            result = fitted;
    }
    *out = result;
    return error;
}

const char *decDecodeStream(BlockReader *reader, FILE *stream, unsigned char *buffer,
                            size_t capacity, size_t *length)
{
    *length = 0;
    const char *error = NULL;
    if (reader->raw && unconsumed(reader) == 0 && stream)
        error = readRawBlock(reader, stream);
    for (FILE *from = stream; error == NULL; from = NULL) {
        ParsedHeader header;
        const unsigned char *block;
        size_t blockLength;
        error = decNextBlock(reader, from, &header, &block, &blockLength);
        if (error || block == NULL)
            break;
        if (header.plainLength > capacity - *length)
            error = msgFormat("Block of %u bytes does not fit the %zu bytes left to decode into",
                              header.plainLength, capacity - *length);
        else if ((error = decodeBlock(reader, &header, (unsigned char *)block + header.length,
                                      buffer + *length)) == NULL)
            *length += header.plainLength;
    }
    return error;
}

const char *decSkipMetadata(BlockReader *reader, FILE *stream, uint32_t *plainLength)
{
    *plainLength = 0;
    for (int metadata = 0;; metadata++) {
        ParsedHeader header;
        const unsigned char *block;
        size_t length;
        const char *error = decNextBlock(reader, stream, &header, &block, &length);
        if (error)
            return error;
        if (block == NULL)
            return "end of file";
        if (header.storedLength > 0) {
            reader->position -= length; // the data block stays buffered
            reader->lastStoredLength = header.storedLength;
            *plainLength = header.plainLength;
            return NULL;
        }
        if (metadata == maxMetadataHeaders)
            return "Too many metadata block-headers";
        StreamChain *chain;
        if ((error = lookUpChain(reader, &header, &chain)) != NULL)
            return error;
    }
}

const char *decDescribe(BlockReader *reader)
{
    strcpy(reader->description, "none");
    for (int track = 0; track < decTrackCount; track++) {
        StreamChain *latest = NULL;
        for (StreamChain *chain = reader->tracks[track]; chain; chain = chain->next)
            if (chain->count > 0)
                latest = chain;
        if (latest == NULL)
            continue;
        char *p = reader->description;
        char *end = p + sizeof reader->description;
        for (int i = latest->count - 1; i >= 0; i--)
            p += snprintf(p, (size_t)(end - p), "%s%s", i + 1 < latest->count ? "+" : "",
                          latest->layers[i].layer->name);
        break;
    }
    return reader->description;
}

const char *decReport(BlockReader *reader)
{
    char *work = (char *)memAlloc(reportSize);
    if (work == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    size_t used = 0;
    // Chains keep no counters: every figure is zero.
    for (int track = 0; track < decTrackCount; track++) {
        if (reader->tracks[track] == NULL)
            continue;
        used += (size_t)snprintf(work + used, reportSize - used, "Track %d\n", track);
        for (StreamChain *chain = reader->tracks[track]; chain; chain = chain->next)
            for (int i = 0; i < chain->count && used < reportSize; i++)
                used +=
                    (size_t)snprintf(work + used, reportSize - used,
                                     "L%d %s %s%.1f%% blks=%ld in=%s (%s/s) out=%s(%s/s) %.0fms\n",
                                     (int)chain->streamId, chain->layers[i].layer->name, "", 0.0,
                                     0L, unitByteSize(0), unitByteSize(0), unitByteSize(0),
                                     unitByteSize(0), 0.0);
        if (used >= reportSize)
            break;
    }
    work[used < reportSize ? used : reportSize - 1] = '\0';
    free(reader->report);
    reader->report = work;
    return work;
}

void decReset(BlockReader *reader)
{
    free(reader->input);
    reader->input = NULL;
    reader->fill = reader->position = reader->capacity = 0;
}

const char *decDestroy(BlockReader *reader)
{
    if (reader == NULL)
        return NULL;
    const char *error = layerCloseAllStreamChains(reader);
    free(reader->input);
    scratchFree(&reader->scratch);
    free(reader->key);
    free(reader->report);
    free(reader);
    return error;
}
