// Xext/trell/recordstream.cpp - the record stream reader of the tests.
#include "Xext/trell/recordstream.h"

#include <algorithm>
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

// True when the text in the area ends in a NUL and only zeros follow it.
bool zeroFilled(const uint8_t *area, size_t n)
{
    size_t end = 0;
    while (end < n && area[end])
        end++;
    for (size_t i = end; i < n; i++)
        if (area[i])
            return false;
    return end < n;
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

// The length a meta entry must have (exact) or at least have. A snapshot's
// client list (10) may name no client at all.
struct MetaShape {
    uint8_t subCode;
    uint16_t length;
    bool exact;
};

const MetaShape metaShapes[] = {
    {0, 72, false},  {1, 8, true},    {3, 8, true},    {4, 8, true},    {5, 24, false},
    {6, 8, true},    {7, 12, true},   {8, 96, false},  {9, 32, true},   {10, 4, false},
    {11, 12, false}, {12, 8, false},  {13, 20, true},  {14, 20, true},  {15, 32, false},
    {16, 12, true},  {17, 4, true},   {18, 8, false},  {19, 12, true},  {20, 8, true},
    {21, 8, false},  {22, 40, false}, {23, 40, true},  {25, 8, false},  {26, 4, true},
    {27, 12, true},  {28, 8, false},  {29, 8, false},  {30, 8, false},  {32, 8, true},
    {33, 8, true},   {34, 8, false},  {35, 24, false}, {38, 8, false},  {39, 20, true},
    {40, 12, false}, {41, 8, true},   {42, 32, false}, {43, 128, true}, {255, 8, true},
};

// "" when a meta entry has a shape the writer makes, else what is wrong.
std::string checkMeta(const uint8_t *e, uint64_t length)
{
    const MetaShape *shape = nullptr;
    for (const MetaShape &s : metaShapes)
        if (s.subCode == e[1])
            shape = &s;
    if (!shape)
        return format("a meta entry of sub-code %u", e[1]);
    if (shape->exact ? length != shape->length : length < shape->length)
        return format("a meta entry %u of %llu bytes", e[1], (unsigned long long)length);
    if (e[1] == 18 && 8 + (((uint64_t)get16(e + 6, false) + 3) & ~3ull) != length)
        return format("a text of %u bytes in an entry of %llu", get16(e + 6, false),
                      (unsigned long long)length);
    if (e[1] == 255 && e[5] != 'l')
        return "a block start without 'l'";
    // Stream data: byte 6 is 8 plus the padding of the data.
    if (e[1] == 29 && (e[6] < 8 || e[6] > 11 || e[6] > length ||
                       8 + ((length - e[6] + 3) & ~3ull) != length))
        return format("stream data with byte 6 %u in an entry of %llu", e[6],
                      (unsigned long long)length);
    return "";
}

// Splits a payload into entries; "" or the fault. The setup prefix is
// taken only as the first entry of the stream (*first), and with
// expectPrefix that entry must be it.
std::string splitEntries(const uint8_t *p, size_t n, uint8_t metaOpcode, bool *first,
                         bool expectPrefix, StreamBlock *block)
{
    size_t at = 0;
    while (at < n) {
        if (n - at < 4)
            return format("%zu bytes after the last entry", n - at);
        const uint8_t *e = p + at;
        StreamEntry entry{e[0], e[1], false, false, {}};
        uint64_t length = 4 * (uint64_t)get16(e + 2, false);
        // Opcode 108 is GetScreenSaver, one word long: an entry of 11
        // words with that opcode is a prefix.
        bool prefix = e[0] == 'l' && e[1] == 0 && get16(e + 2, false) == 11;
        if (prefix && !*first)
            return "a setup prefix after the first entry";
        if (*first && expectPrefix && !prefix)
            return format("a stream that begins with %u.%u, not the setup prefix", e[0], e[1]);
        *first = false;
        if (prefix) {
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
        if (entry.setupPrefix) {
            for (int i = 4; i < 12; i++)
                if (e[i])
                    return "a setup prefix with more than protocol 11.0";
        } else if (metaOpcode && e[0] == metaOpcode && !entry.longForm &&
                   !recordStreamIsTrellRequest(entry)) {
            std::string fault = checkMeta(e, length);
            if (!fault.empty())
                return fault;
        }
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
    bool firstEntry = true;
    int32_t lastSequence = -1;   // of the last header
    uint32_t timeSum = 0;        // of the time deltas in this file so far
    ~Reader() { decDestroy(decoder); }

    // A header's sequence number never goes back, nor past the tool's.
    std::string checkSequence(uint16_t sequence, const char *what)
    {
        if (lastSequence >= 0 && (int16_t)(sequence - lastSequence) < 0)
            return format("%s with sequence %u after %d", what, sequence, lastSequence);
        if (options.lastSequence >= 0 && (int16_t)(sequence - options.lastSequence) > 0)
            return format("%s with sequence %u past the tool's %d", what, sequence,
                          options.lastSequence);
        lastSequence = sequence;
        return "";
    }

    // The header carries the sum of the time deltas of its file before it;
    // a block of kind 3 begins a file, at 0.
    std::string checkTime(const StreamBlock &b)
    {
        if (b.kind == 3)
            timeSum = 0;
        if (b.timePosition != timeSum)
            return format("a block at time position %u after time deltas of %u ms",
                          b.timePosition, timeSum);
        for (const StreamEntry &e : b.entries)
            if (options.metaOpcode && e.opcode == options.metaOpcode && e.data == 3 &&
                !e.longForm && e.bytes.size() == 8)
                timeSum += get32(&e.bytes[4], false);
        return "";
    }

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
        std::string fault = splitEntries(out->data, (size_t)out->length, options.metaOpcode,
                                         &firstEntry, options.setupPrefix, block);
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
        if (area == 0 || !zeroFilled(h + 32, area))
            return "a status text without its NUL";
        s.text = textAt(text, 0);
        std::string fault = checkSequence(s.sequence, "a status message");
        if (!fault.empty())
            return fault;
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
        for (int i : {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27})
            if (h[i])
                return format("a block header with byte %d set", i);
        if (h[30] > 1)
            return format("a snapshot mark of %u", h[30]);
        if (!zeroFilled(h + 32, area))
            return "a text area not filled with zeros";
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
            fault = splitEntries(payload, n, options.metaOpcode, &firstEntry,
                                 options.setupPrefix, &b);
        }
        if (fault.empty())
            fault = checkSequence(b.sequence, "a block");
        if (fault.empty())
            fault = checkTime(b);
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

// The fields of one entry, read only inside its bytes (a short entry reads
// as zeros past its end).
struct Fields {
    const std::vector<uint8_t> &b;
    uint32_t u8(size_t at) const { return at < b.size() ? b[at] : 0; }
    uint32_t u16(size_t at) const { return at + 2 <= b.size() ? get16(&b[at], false) : 0; }
    uint32_t u32(size_t at) const { return at + 4 <= b.size() ? get32(&b[at], false) : 0; }
    std::string text(size_t at) const { return textAt(b, at); }
    // n bytes of text at at, as far as the entry holds them.
    std::string counted(size_t at, size_t n) const
    {
        std::string t;
        for (size_t i = at; i < b.size() && i < at + n; i++)
            t += (char)b[i];
        return t;
    }
};

// The data bytes of a stream-data entry in the short form: its length less
// byte 6, as far as the entry holds them.
size_t streamDataLength(const StreamEntry &e)
{
    size_t size = e.bytes.size();
    size_t rest = size > 6 ? e.bytes[6] : size;
    return rest >= 8 && rest <= size ? size - rest : 0;
}

std::string metaLine(const StreamEntry &e, const ListingOptions &options)
{
    Fields f{e.bytes};
    switch (e.data) {
    case 0:
        // Not the start flags: an encoded recording of a session lists as
        // the plain one.
        return format("snapshot header reason %u flags 0x%02x formats %zu", f.u8(68), f.u8(19),
                      e.bytes.size() >= 72 ? (e.bytes.size() - 72) / 8 : 0);
    case 1:
        return options.times ? format("snapshot end %u ms", f.u32(4)) : "snapshot end";
    case 3: return options.times ? format("time delta %d", (int32_t)f.u32(4)) : "time delta";
    case 4: return format("pointer screen %u", f.u32(4));
    case 5:
        return format("core cursor %ux%u hot %u,%u%s", f.u16(4), f.u16(6), f.u16(20), f.u16(22),
                      e.bytes.size() > 24 + ((((f.u16(4) + 7) / 8 * f.u16(6)) + 3) & ~3u)
                          ? " masked"
                          : "");
    case 6: return format("pointer position %u,%u", f.u16(4), f.u16(6));
    case 7:
        return format("snapshot screen %u of %u root visual #%u heads %u", f.u16(4), f.u16(6),
                      f.u16(8), f.u16(10));
    case 8:
        return format("visual 0x%x screen %u class %u depth %u", f.u32(4), f.u16(8), f.u8(10),
                      f.u16(12));
    case 9:
        return format("screen geometry %u %ux%u root 0x%x", f.u16(4), f.u16(6), f.u16(8),
                      f.u32(12));
    case 10: {
        std::string line = "client";
        for (size_t at = 4; at + 4 <= e.bytes.size(); at += 4)
            line += format(" 0x%x", f.u32(at));
        return line;
    }
    case 11: return format("client gone 0x%x mode %u \"%s\"", f.u32(4), f.u8(8),
                           f.text(12).c_str());
    case 12:
        return format("extension major 0x%02x event %u error %u version 0x%02x \"%s\"", f.u8(4),
                      f.u8(5), f.u8(6), f.u8(7), f.text(8).c_str());
    case 13: return format("colour cell 0x%x pixel %u", f.u32(4), f.u32(8));
    case 14: return format("glx tag %u drawable 0x%x context 0x%x client %u", f.u32(4), f.u32(8),
                           f.u32(12), f.u32(16));
    case 15: return format("font 0x%x serial %u \"%s\"", f.u32(4), f.u32(8),
                           f.text(32 + (size_t)f.u32(12) + f.u32(16) + f.u32(24)).c_str());
    case 16: return format("font alias 0x%x serial %u", f.u32(4), f.u32(8));
    case 17: return "keep-alive";
    case 18: return format("text %u \"%s\"", f.u16(4), f.counted(8, f.u16(6)).c_str());
    case 19: return format("key device %u %s source %u keysym 0x%x", f.u16(4),
                           f.u8(6) ? "down" : "up", f.u8(7), f.u32(8));
    case 20: return format("button %u %s source %u", f.u16(4), f.u8(6) ? "down" : "up", f.u8(7));
    case 21: return format("reply client %u to %u.%u bytes %zu", f.u16(4), f.u8(6), f.u8(7),
                           e.bytes.size() >= 8 ? e.bytes.size() - 8 : 0);
    case 22: return format("event %u detail %u client %u during %u.%u", f.u8(8) & 0x7F, f.u8(9),
                           f.u16(4), f.u8(6), f.u8(7));
    case 23: return format("error %u client %u to %u.%u", f.u8(9), f.u16(4), f.u8(6), f.u8(7));
    case 25: return format("client switch %u request %u \"%s\"", f.u16(4), f.u16(6),
                           f.text(8).c_str());
    case 26: return "remote control end";
    case 27: return format("save-set window 0x%x client %u", f.u32(4), f.u16(8));
    case 28: {
        std::string name = f.text(8);
        return format("stream recorded %u \"%s\" settings \"%s\"", f.u16(4), name.c_str(),
                      f.text(8 + name.size() + 1).c_str());
    }
    case 29: return format("stream data %u bytes %zu", f.u16(4), streamDataLength(e));
    case 30: return format("stream unrecorded %u \"%s\"", f.u16(4), f.text(8).c_str());
    case 32: return format("pointer confine 0x%x", f.u32(4));
    case 33: return format("suspend %u", f.u32(4));
    case 34: return format("atom %u \"%s\"", f.u32(4), f.text(8).c_str());
    case 35: return format("picture format 0x%x type %u depth %u", f.u32(4), f.u8(8), f.u8(9));
    case 38: {
        std::string line = format("cursor list %u", f.u32(4));
        for (size_t at = 8; at + 16 <= e.bytes.size() && at < 8 + 16 * (size_t)f.u32(4); at += 16)
            line += format(" %ux%u/0x%x/%u", f.u16(at), f.u16(at + 2), f.u32(at + 8),
                           f.u32(at + 12));
        return line;
    }
    case 40: return format("input device %u kind %u \"%s\"", f.u16(4), f.u8(8),
                           f.text(12).c_str());
    case 39:
        return format("XVideo port 0x%x screen %u adaptor %u ports 0x%x+%u type 0x%x", f.u32(4),
                      f.u16(8), f.u16(10), f.u32(12), f.u16(16), f.u8(18));
    case 41: return format("device change %u code %u", f.u16(4), f.u8(6));
    case 42: return format("screenshot %u %ux%u depth %u", f.u16(4), f.u32(16), f.u32(20),
                           f.u32(24));
    case 43: return format("screen change %u mask 0x%x %ux%u", f.u32(4), f.u32(8), f.u32(20),
                           f.u32(24));
    case 255: return format("block start track %u '%c'", f.u8(4), f.u8(5) ? f.u8(5) : '?');
    // Others: the sub-code, its first two words and the length.
    default:
        return format("meta %u %s %s bytes %zu", e.data, hex(e.bytes, 4, 4).c_str(),
                      hex(e.bytes, 8, 4).c_str(), e.bytes.size());
    }
}

// A long meta entry (a screenshot) as its fields read: without the 32-bit
// length that the long form puts before them.
StreamEntry shortForm(const StreamEntry &e)
{
    StreamEntry copy{e.opcode, e.data, false, false, {}};
    copy.bytes.assign(e.bytes.begin() + 4, e.bytes.end());
    std::copy(e.bytes.begin(), e.bytes.begin() + 4, copy.bytes.begin());
    return copy;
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

bool recordStreamIsTrellRequest(const StreamEntry &entry)
{
    return !entry.setupPrefix && entry.data >= 128 && entry.data != 255;
}

std::vector<uint8_t> recordStreamData(const RecordStream &stream, uint8_t metaOpcode,
                                      uint16_t number)
{
    std::vector<uint8_t> data;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries) {
            if (entry.setupPrefix || entry.opcode != metaOpcode || entry.data != 29)
                continue;
            StreamEntry e = entry.longForm ? shortForm(entry) : entry;
            if (e.bytes.size() < 8 || get16(&e.bytes[4], false) != number)
                continue;
            data.insert(data.end(), e.bytes.begin() + 8, e.bytes.begin() + 8 + streamDataLength(e));
        }
    return data;
}

std::string recordStreamListing(const RecordStream &stream, uint8_t metaOpcode,
                                const ListingOptions &options)
{
    std::string listing;
    const char *indent = options.blocks ? "  " : "";
    for (const StreamBlock &block : stream.blocks) {
        if (options.blocks)
            listing += format("block %s kind %u snapshot %u\n", block.text.c_str(), block.kind,
                              block.snapshot);
        for (const StreamEntry &e : block.entries) {
            if (e.setupPrefix)
                listing += indent + std::string("setup prefix\n");
            else if (recordStreamIsTrellRequest(e) && e.opcode == metaOpcode)
                listing += format("%strell request %u bytes %zu\n", indent, e.data & 0x7F,
                                  e.bytes.size());
            else if (e.opcode == metaOpcode && e.longForm)
                listing += indent + metaLine(shortForm(e), options) + "\n";
            else if (e.opcode == metaOpcode)
                listing += indent + metaLine(e, options) + "\n";
            else
                listing += format("%srequest %u data %u bytes %zu%s\n", indent, e.opcode, e.data,
                                  e.bytes.size(), e.longForm ? " long" : "");
        }
    }
    if (stream.ended && options.times)
        listing += format("status \"%s\" bytes %llu duration %u hints %u\n",
                          stream.status.text.c_str(), (unsigned long long)stream.status.bytes,
                          stream.status.durationMs, stream.status.hints);
    else if (stream.ended)
        listing += format("status \"%s\" hints %u\n", stream.status.text.c_str(),
                          stream.status.hints);
    return listing;
}
