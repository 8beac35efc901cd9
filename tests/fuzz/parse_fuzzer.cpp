// fuzz/parse_fuzzer.cpp - libFuzzer target of the client input parser
// (xprotoParseClient): the connection setup in both byte orders, request
// framing, BIG-REQUESTS with its refusals and the input cut into pieces.
//
// Input: byte 0 holds switches (below), bytes 1 and 2 seed the cutting of the
// stream into pieces, the rest is what the client sends. The stream is fed
// piece by piece, as reads would bring it, and what the request handlers and
// the error writer see is compared with a plain model of the framing that
// reads the stream whole: the same requests (opcode, length and bytes), the
// same errors, the same stop, and at the end no whole request left unparsed
// in the input. A request of major opcode enableMajor and 4 bytes switches
// the client to BIG-REQUESTS framing, as the forwarded enable does. A large
// request of either form that is still arriving is read into a block of its
// own, as the reads of a connection do.
//
// With PARSE_FUZZER_SEEDS=<directory> in the environment the program writes
// its seed inputs there and exits (tests/fuzz/corpus-parse).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "fuzz/parse_standin.h"
#include "runtime/outbuffer.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Switches of byte 0.
enum : uint8_t {
    skipSetup = 1,    // the stream starts with requests
    bigFromStart = 2, // BIG-REQUESTS framing from the first request
    swappedStart = 4, // with skipSetup: the client's order is MSB first
    limitShift = 3,   // bits 3 and 4 pick the BIG-REQUESTS limit
};
const uint32_t bigLimits[] = {0xFFFFFFFFu, 64, 4096, 1u << 20};
constexpr uint8_t enableMajor = 133;

uint32_t get16(const uint8_t *p, bool swapped)
{
    return swapped ? (uint32_t)(p[0] << 8 | p[1]) : (uint32_t)(p[0] | p[1] << 8);
}

uint32_t get32(const uint8_t *p, bool swapped)
{
    return swapped
               ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
               : (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t hashBytes(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

uint32_t pad4(uint32_t n)
{
    return (n + 3) & ~3u;
}

// ---- The model: the framing read from the whole stream ----

struct Model {
    std::vector<Seen> seen;
    std::string stop; // the stop message's start; "" when not stopped
    size_t tail = 0;  // bytes of the incomplete setup or request at the end
};

struct ModelState {
    const Bytes &s;
    size_t at;
    bool swapped, big;
    uint32_t limit;
    Model out;
    size_t left() const { return s.size() - at; }
};

// False when the setup is incomplete or refused (out says which).
bool modelSetup(ModelState &m)
{
    if (m.left() < 12) {
        m.out.tail = m.left();
        return false;
    }
    const uint8_t *p = &m.s[m.at];
    if (p[0] != 'B' && p[0] != 'l') {
        m.out.stop = "Invalid byte order";
        return false;
    }
    m.swapped = p[0] == 'B';
    size_t need = 12 + pad4(get16(p + 6, m.swapped)) + pad4(get16(p + 8, m.swapped));
    if (m.left() < need) {
        m.out.tail = m.left();
        return false;
    }
    if (get16(p + 2, m.swapped) != 11 || get16(p + 4, m.swapped) != 0) {
        m.out.stop = "X protocol version mismatch";
        return false;
    }
    m.at += need;
    return true;
}

void modelDispatch(ModelState &m, uint8_t major, const uint8_t *view, uint32_t length)
{
    m.out.seen.push_back({'Q', major, length, hashBytes(view, length ? length : 4)});
    if (major == enableMajor && length == 4)
        m.big = true;
}

// One BIG-REQUESTS request; false when the stream ends in it or stops there.
bool modelBig(ModelState &m)
{
    if (m.left() < 8) {
        m.out.tail = m.left();
        return false;
    }
    const uint8_t *p = &m.s[m.at];
    uint64_t n = 4 * (uint64_t)get32(p + 4, m.swapped);
    if (n == 0) {
        m.out.stop = "BIG-REQUESTS request of length 0";
        return false;
    }
    if (n < 8 || n > m.limit) {
        uint32_t shown = n < 8 ? 0 : n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n;
        m.out.seen.push_back({'E', 16, shown, 0});
        uint64_t taken = n < 8 ? 8 : n;
        m.at += taken < m.left() ? taken : m.left();
        return true;
    }
    if (m.left() < n) {
        m.out.tail = m.left();
        return false;
    }
    Bytes view(p, p + n);
    memmove(view.data() + 4, view.data(), 4);
    modelDispatch(m, p[0], view.data() + 4, (uint32_t)n - 4);
    m.at += n;
    return true;
}

Model model(const Bytes &stream, uint8_t switches)
{
    ModelState m{stream,
                 0,
                 (switches & skipSetup) && (switches & swappedStart),
                 (switches & bigFromStart) != 0,
                 bigLimits[(switches >> limitShift) & 3],
                 {}};
    if (!(switches & skipSetup) && !modelSetup(m))
        return m.out;
    while (m.at < stream.size()) {
        if (m.left() < 4) {
            m.out.tail = m.left();
            break;
        }
        const uint8_t *p = &stream[m.at];
        uint32_t length = 4 * get16(p + 2, m.swapped);
        if (length) {
            if (m.left() < length) {
                m.out.tail = m.left();
                break;
            }
            modelDispatch(m, p[0], p, length);
            m.at += length;
        } else if (m.big) {
            if (!modelBig(m))
                break;
        } else {
            modelDispatch(m, p[0], p, 0);
            m.at += 4;
        }
    }
    return m.out;
}

// ---- The parser, fed in pieces ----

int recordRequest(uint8_t *request, uint32_t length)
{
    currentClient->requestCount++;
    standinSeen.push_back({'Q', request[0], length, hashBytes(request, length ? length : 4)});
    if (request[0] == enableMajor && length == 4)
        currentClient->bigRequests = 1;
    return 0;
}

// As the reads bring it: a large request being received takes what it still
// lacks, the rest goes to the input.
void feed(ProxyClient *client, const uint8_t *data, uint32_t n)
{
    BigPacket *big = &client->parser.big;
    if (big->chunk) {
        uint32_t missing = big->length - (uint32_t)(big->chunk->end - big->chunk->start);
        uint32_t taken = n < missing ? n : missing;
        memcpy(big->chunk->end, data, taken);
        big->chunk->end += taken;
        data += taken;
        n -= taken;
    }
    bufAppend(data, n, &client->input);
}

uint32_t pendingBytes(const ProxyClient *client)
{
    const BigPacket *big = &client->parser.big;
    uint32_t inBlock = big->chunk ? (uint32_t)(big->chunk->end - big->chunk->start) : 0;
    return client->input.length + inBlock;
}

struct Parsed {
    std::string stop;
    size_t left = 0;
};

Parsed parseInPieces(const Bytes &stream, uint8_t switches, uint32_t seed)
{
    ProxyClient *client = standinNewClient();
    currentClient = client;
    if (switches & skipSetup) {
        client->parser.state = 4;
        client->parser.swapped = (switches & swappedStart) ? 1 : 0;
    }
    client->bigRequests = (switches & bigFromStart) ? 1 : 0;
    proxyState->maxBigRequestBytes = bigLimits[(switches >> limitShift) & 3];
    Parsed parsed;
    size_t at = 0;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        // Mostly small pieces, now and then a large one.
        size_t piece = (seed >> 16) % 8 == 0 ? (seed >> 8) % 4096 + 1 : (seed >> 16) % 13 + 1;
        piece = piece < stream.size() - at ? piece : stream.size() - at;
        feed(client, stream.data() + at, (uint32_t)piece);
        at += piece;
        // A parse whose turn was spent leaves whole requests behind; the
        // loop gives the client its next turn before reading it again.
        const char *message;
        do
            message = xprotoParseClient(&client->parser, &client->input);
        while (!message && client->parser.yielded);
        if (message) {
            parsed.stop = message;
            break;
        }
    }
    parsed.left = pendingBytes(client);
    standinFreeClient(client);
    currentClient = NULL;
    return parsed;
}

[[noreturn]] void fail(const char *what, const Bytes &stream)
{
    fprintf(stderr, "parse_fuzzer: %s (stream of %zu bytes)\n", what, stream.size());
    abort();
}

void check(const Bytes &stream, uint8_t switches, uint32_t seed)
{
    Model expected = model(stream, switches);
    standinSeen.clear();
    Parsed parsed = parseInPieces(stream, switches, seed);
    if (standinSeen != expected.seen)
        fail("the handlers and the error writer saw other requests than the framing gives", stream);
    if (parsed.stop.compare(0, expected.stop.size(), expected.stop) != 0 ||
        parsed.stop.empty() != expected.stop.empty())
        fail("the parser stopped otherwise than the framing says", stream);
    if (expected.stop.empty() && parsed.left != expected.tail)
        fail("a whole request was left unparsed, or a partial one lost", stream);
}

// ---- Seeds ----

void writeSeed(const char *directory, const char *name, uint8_t switches, const Bytes &stream)
{
    std::string path = std::string(directory) + "/" + name;
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return;
    uint8_t head[3] = {switches, 0x5A, 0xA5};
    fwrite(head, 1, 3, file);
    fwrite(stream.data(), 1, stream.size(), file);
    fclose(file);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

void writeSeeds(const char *directory)
{
    Bytes setupLsb = {'l', 0, 11, 0, 0, 0, 4, 0, 2, 0, 0, 0, 'A', 'U', 'T', 'H', 1, 2, 0, 0};
    Bytes setupMsb = {'B', 0, 0, 11, 0, 0, 0, 4, 0, 2, 0, 0, 'A', 'U', 'T', 'H', 1, 2, 0, 0};
    Bytes lsbRequests = {1, 0, 2, 0, 9, 9, 9, 9, 43, 0, 1, 0, 127, 0, 0, 0};
    Bytes msbRequests = {1, 0, 0, 2, 9, 9, 9, 9, 43, 0, 0, 1, 127, 0, 0, 0};
    Bytes enable = {enableMajor, 0, 1, 0};
    Bytes bigs = {72, 2, 0,   0, 3, 0, 0,    0, 1, 2, 3, 4, 127, 0, 0,  0, 1, 0,
                  0,  0, 127, 0, 0, 0, 0x40, 0, 0, 0, 5, 6, 7,   8, 43, 0, 1, 0};
    writeSeed(directory, "setup-lsb", 0, concat({setupLsb, lsbRequests}));
    writeSeed(directory, "setup-msb", 0, concat({setupMsb, msbRequests}));
    writeSeed(directory, "setup-bad-order", 0, {'A', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    writeSeed(directory, "setup-version", 0, {'l', 0, 11, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    writeSeed(directory, "enable-then-big", 0, concat({setupLsb, enable, bigs}));
    writeSeed(directory, "big-limit-64", skipSetup | bigFromStart | 1 << limitShift, bigs);
    writeSeed(directory, "big-msb", skipSetup | bigFromStart | swappedStart,
              {72, 2, 0, 0, 0, 0, 0, 3, 1, 2, 3, 4, 43, 0, 0, 1});
    writeSeed(directory, "big-length-0", skipSetup | bigFromStart,
              {43, 0, 1, 0, 127, 0, 0, 0, 0, 0, 0, 0, 43, 0, 1, 0});
    writeSeed(directory, "zero-lengths", skipSetup, {127, 0, 0, 0, 3, 0, 0, 0, 43, 0, 1, 0});
    // Longer than a block's threshold, so that it is read into a block of
    // its own in either form.
    Bytes large(70000, 0x33);
    Bytes bigLarge = {72, 2, 0, 0, 0x5C, 0x44, 0, 0}; // 17500 units
    bigLarge.insert(bigLarge.end(), large.begin(), large.begin() + 70000 - 8);
    bigLarge.insert(bigLarge.end(), {43, 0, 1, 0});
    writeSeed(directory, "big-in-block", skipSetup | bigFromStart, bigLarge);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (const char *directory = getenv("PARSE_FUZZER_SEEDS")) {
        writeSeeds(directory);
        exit(0);
    }
    (void)argc;
    standinInit(*argv);
    for (uint32_t slot = 0; slot < xcoreRequestSlots; slot++)
        proxyState->requestHandlers[slot] = recordRequest;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 3)
        return 0;
    Bytes stream(input + 3, input + size);
    check(stream, input[0], (uint32_t)(input[1] | input[2] << 8));
    return 0;
}
