// Xext/trell/recordstream.cpp - the record stream reader of the tests.
#include "Xext/trell/recordstream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "encoding/decode.h"
#include "runtime/bits.h"

namespace {

constexpr uint32_t largestPlainBlock = 16 << 20;

uint32_t get16(const uint8_t *p, bool msb)
{
    return msb ? (uint32_t)p[0] << 8 | p[1] : (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

uint32_t get32(const uint8_t *p, bool msb)
{
    return msb ? get16(p, true) << 16 | get16(p + 2, true) : get16(p, false) | get16(p + 2, false) << 16;
}

std::string format(const char *text, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *text, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, text);
    vsnprintf(buffer, sizeof buffer, text, args);
    va_end(args);
    return buffer;
}

// The NUL-terminated text at offset within the entry's bytes, or what is
// there up to its end.
std::string textAt(const std::vector<uint8_t> &bytes, size_t offset)
{
    std::string text;
    for (size_t i = offset; i < bytes.size() && bytes[i]; i++)
        text += (char)bytes[i];
    return text;
}

// Splits a payload into entries; "" or the fault.
std::string splitEntries(const uint8_t *p, size_t n, bool *prefixAllowed, StreamBlock *block)
{
    size_t at = 0;
    while (at < n) {
        if (n - at < 4)
            return format("%zu bytes after the last entry", n - at);
        const uint8_t *e = p + at;
        StreamEntry entry{e[0], e[1], false, false, {}};
        uint64_t length = 4 * (uint64_t)get16(e + 2, false);
        if (*prefixAllowed && e[0] == 'l' && e[1] == 0 && get16(e + 2, false) == 11) {
            entry.setupPrefix = true;
            length = 12;
        } else if (length == 0) {
            if (n - at < 8)
                return "a long entry without its length";
            length = 4 * (uint64_t)get32(e + 4, false);
            entry.longForm = true;
            if (length <= 262144)
                return format("a long entry of %llu bytes", (unsigned long long)length);
        }
        if (length > n - at)
            return format("an entry of %llu bytes with %zu left", (unsigned long long)length,
                          n - at);
        // Only a block-start entry may come before the prefix.
        if (!(e[1] == 255 && length == 8))
            *prefixAllowed = false;
        entry.bytes.assign(e, e + length);
        block->entries.push_back(std::move(entry));
        at += length;
    }
    return "";
}

struct Reader {
    const StreamOptions &options;
    RecordStream *stream;
    BlockReader *decoder = nullptr;
    bool prefixAllowed = true;
    ~Reader() { decDestroy(decoder); }

    std::string decodePayload(const uint8_t *p, size_t n, StreamBlock *block)
    {
        if (!decoder) {
            if (decCreate(&decoder))
                return "no block reader";
            if (!options.key.empty())
                decSetKey(decoder, options.key.data(), options.key.size());
        }
        // A block of the stream is at most a few MB: a header claiming more
        // is a fault, not a reason to ask for the memory.
        ParsedHeader header;
        for (size_t at = 0; at < n && hdrParse(p + at, n - at, &header) == NULL;
             at += header.length + header.storedLength)
            if (header.plainLength > largestPlainBlock)
                return format("an encoded block of %u plain bytes", header.plainLength);
        DataBlock *out = nullptr;
        if (const char *error = decDecodeMemory(decoder, p, n, &out))
            return format("encoded payload: %s", error);
        if (!out)
            return "an encoded payload without a whole block";
        std::string fault = splitEntries(out->data, (size_t)out->length, &prefixAllowed, block);
        memBlockFree(out);
        return fault;
    }

    std::string status(const uint8_t *h, size_t left, size_t *used)
    {
        bool msb = options.msb;
        uint64_t area = 4 * (uint64_t)get32(h + 4, msb);
        if (h[28] != 'l' || h[30] != 202)
            return "a status message without its marks";
        if (area > left - 32)
            return "a status message cut short";
        StreamStatus &s = stream->status;
        s.sequence = (uint16_t)get16(h + 2, msb);
        s.bytes = (uint64_t)get32(h + 8, msb) << 32 | get32(h + 12, msb);
        s.start = get32(h + 16, msb);
        s.durationMs = get32(h + 20, msb);
        s.clockOffset = (int32_t)get32(h + 24, msb);
        s.remote = h[29];
        s.hints = h[31];
        std::vector<uint8_t> text(h + 32, h + 32 + area);
        if (area == 0 || text.back() != 0)
            return "a status text without its NUL";
        s.text = textAt(text, 0);
        stream->ended = true;
        *used = 32 + area;
        return "";
    }

    std::string block(const uint8_t *h, size_t left, size_t *used)
    {
        bool msb = options.msb;
        uint64_t length = 4 * (uint64_t)get32(h + 4, msb);
        uint32_t area = h[31];
        if (h[28] != 'l')
            return "a block header without 'l'";
        if (area == 0 || area % 4 || area > length)
            return format("a text area of %u bytes in a block of %llu", area,
                          (unsigned long long)length);
        if (length > left - 32)
            return "a block cut short";
        for (int i = 8; i < 16; i++)
            if (h[i])
                return "a block header with bytes 8-15 set";
        StreamBlock b{h[1], (uint16_t)get16(h + 2, msb), get32(h + 16, msb), get32(h + 20, msb),
                      h[29], h[30], textAt(std::vector<uint8_t>(h + 32, h + 32 + area), 0), {}};
        if (b.text != "R" && b.text != "H")
            return format("a block of class \"%s\"", b.text.c_str());
        if (b.kind != 0 && b.kind != 2 && b.kind != 3)
            return format("a block of kind %u", b.kind);
        const uint8_t *payload = h + 32 + area;
        size_t n = length - area;
        std::string fault;
        if (options.encoded) {
            if (b.padding > 3 || b.padding > n)
                return format("padding of %u bytes", b.padding);
            if (n > b.padding)
                fault = decodePayload(payload, n - b.padding, &b);
        } else {
            if (b.padding)
                return "a plain block with padding";
            fault = splitEntries(payload, n, &prefixAllowed, &b);
        }
        stream->blocks.push_back(std::move(b));
        *used = 32 + length;
        return fault;
    }
};

std::string hex(const std::vector<uint8_t> &bytes, size_t from, size_t n)
{
    std::string text;
    for (size_t i = from; i < bytes.size() && i < from + n; i++)
        text += format("%02x", bytes[i]);
    return text;
}

std::string metaLine(const StreamEntry &e)
{
    const std::vector<uint8_t> &b = e.bytes;
    auto u16 = [&](size_t at) { return at + 2 <= b.size() ? get16(&b[at], false) : 0; };
    auto u32 = [&](size_t at) { return at + 4 <= b.size() ? get32(&b[at], false) : 0; };
    switch (e.data) {
    case 3: return format("time delta %d", (int32_t)u32(4));
    case 10: return format("client 0x%x", u32(4));
    case 11: return format("client gone 0x%x mode %u \"%s\"", u32(4), b.size() > 8 ? b[8] : 0,
                           textAt(b, 12).c_str());
    case 12:
        return format("extension major 0x%02x event %u error %u version 0x%02x \"%s\"", b[4], b[5],
                      b[6], b[7], textAt(b, 8).c_str());
    case 17: return "keep-alive";
    case 18: {
        uint32_t n = u16(6);
        std::string text(b.begin() + 8, b.begin() + 8 + (n <= b.size() - 8 ? n : 0));
        return format("text %u \"%s\"", u16(4), text.c_str());
    }
    case 25: return format("client switch %u request %u \"%s\"", u16(4), u16(6),
                           textAt(b, 8).c_str());
    case 27: return format("save-set window 0x%x client %u", u32(4), u16(8));
    case 33: return format("suspend %u", u32(4));
    case 255: return format("block start track %u '%c'", b[4], b[5] ? b[5] : '?');
    // Others: the sub-code, its first two words and the length.
    default:
        return format("meta %u %s %s bytes %zu", e.data, hex(b, 4, 4).c_str(), hex(b, 8, 4).c_str(),
                      b.size());
    }
}

} // namespace

std::string recordStreamDecode(const uint8_t *data, size_t length, const StreamOptions &options,
                               RecordStream *stream)
{
    Reader reader{options, stream};
    size_t at = 0;
    while (at < length) {
        if (stream->ended)
            return "bytes after the status message";
        if (length - at < 32)
            return format("%zu bytes of a header", length - at);
        const uint8_t *h = data + at;
        if (h[0] != 1)
            return format("a packet of type %u", h[0]);
        size_t used = 0;
        std::string fault = h[1] == 1 ? reader.status(h, length - at, &used)
                                      : reader.block(h, length - at, &used);
        if (!fault.empty())
            return fault;
        at += used;
    }
    return "";
}

std::string recordStreamListing(const RecordStream &stream, uint8_t metaOpcode)
{
    std::string listing;
    for (const StreamBlock &block : stream.blocks) {
        listing += format("block %s kind %u snapshot %u\n", block.text.c_str(), block.kind,
                          block.snapshot);
        for (const StreamEntry &e : block.entries) {
            if (e.setupPrefix)
                listing += "  setup prefix\n";
            else if (e.opcode == metaOpcode)
                listing += "  " + metaLine(e) + "\n";
            else
                listing += format("  request %u data %u bytes %zu%s\n", e.opcode, e.data,
                                  e.bytes.size(), e.longForm ? " long" : "");
        }
    }
    if (stream.ended)
        listing += format("status \"%s\" bytes %llu duration %u hints %u\n",
                          stream.status.text.c_str(), (unsigned long long)stream.status.bytes,
                          stream.status.durationMs, stream.status.hints);
    return listing;
}
