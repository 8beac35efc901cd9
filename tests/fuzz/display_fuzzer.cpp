// fuzz/display_fuzzer.cpp - libFuzzer target of a link's display input
// (xprotoParseDisplay) with the bookkeeping the answers walk: the ring that
// maps display sequence numbers to client requests, the pending data of
// requests, the ordered reply callbacks, the undo entries of creations and
// the round-trip markers, over as many ring blocks as the requests in flight
// need.
//
// Input: byte 0 holds switches (below), bytes 1 and 2 seed the cutting of the
// stream into pieces, byte 3 counts the requests of the plan, two bytes each
// (opcode, taken modulo 126 to stay clear of the pseudo opcodes, 1 on; what
// is queued with it); the rest is what the display sends. The plan is sent
// first, then the stream is fed piece by piece, as reads would bring it,
// large packets into blocks of their own. Whatever the display sends
// (replies for requests never made, errors and events of any code or
// sequence, lengths that disagree with anything) the packets the handlers
// see must be those a plain framing of the whole stream gives, in order and
// whole, and the round trips' searches for a sequence number must find what
// that framing finds; the queues must stay well formed, and everything
// queued is freed exactly once (LeakSanitizer watches the rest).
//
// With DISPLAY_FUZZER_SEEDS=<directory> in the environment the program writes
// its seed inputs there and exits (tests/fuzz/display-corpus).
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
    crowdRing = 1, // the plan follows 5000 plain requests: the ring changes blocks
    fromSetup = 2, // the stream starts with the link's setup answer
};

// What the plan queues with a request (its second byte).
enum : uint8_t {
    withPending = 1,  // pending data under the request's opcode
    withCallback = 2, // an ordered reply callback
    withUndo = 4,     // an undo entry of a creation
    withMarker = 8,   // a round-trip marker after it
};

constexpr uint32_t crowdRequests = 5000;
// A packet's block is allocated whole when its first bytes arrive: longer
// claims would only measure the fuzzer's memory limit.
constexpr uint64_t maxPacketBytes = 1u << 22;

uint64_t hashBytes(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

uint32_t get16(const uint8_t *p)
{
    return (uint32_t)(p[0] | p[1] << 8);
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

[[noreturn]] void fail(const char *what, size_t size)
{
    fprintf(stderr, "display_fuzzer: %s (stream of %zu bytes)\n", what, size);
    abort();
}

// ---- The model: the packets of the whole stream ----

struct Model {
    std::vector<Seen> seen;
    bool tooLarge = false; // a packet claims more than maxPacketBytes
};

Model model(const Bytes &s, bool setup)
{
    Model out;
    size_t at = 0;
    if (setup) {
        if (s.size() < 8 || s.size() < 8 + 4 * (size_t)get16(&s[6]))
            return out;
        at = 8 + 4 * (size_t)get16(&s[6]);
        out.seen.push_back({'S', 0, (uint32_t)at, hashBytes(s.data(), at)});
    }
    while (s.size() - at >= 32) {
        const uint8_t *p = &s[at];
        uint64_t n = p[0] == 1 || p[0] == 35 ? 32 + 4 * (uint64_t)get32(p + 4) : 32;
        if (n > maxPacketBytes)
            out.tooLarge = true;
        if (s.size() - at < n)
            break;
        // A generic event of a code past the table's is nobody's: it is only
        // logged (the stand-in's xcoreUnsupportedEvent).
        if (p[0] != 35 || get32(p + 8) < xcoreEventSlots)
            out.seen.push_back({'P', p[0], (uint32_t)n, hashBytes(p, (size_t)n)});
        at += (size_t)n;
    }
    return out;
}

// The round trips' search for the reply or error of a sequence number, as
// the model walks the stream: whole packets from the start, stopping at an
// incomplete one.
struct Found {
    int found;
    uint32_t position, length;
    bool operator==(const Found &other) const
    {
        return found == other.found && position == other.position &&
               (!found || length == other.length);
    }
};

Found modelSearch(const Bytes &s, uint8_t wanted, uint16_t sequence)
{
    size_t at = 0;
    while (s.size() - at >= 32) {
        const uint8_t *p = &s[at];
        uint64_t n = p[0] == 1 || p[0] == 35 ? 32 + 4 * (uint64_t)get32(p + 4) : 32;
        if (s.size() - at < n)
            break;
        if (p[0] == wanted && get16(p + 2) == sequence)
            return {1, (uint32_t)at, (uint32_t)n};
        at += (size_t)n;
    }
    return {0, (uint32_t)at, 0};
}

void checkSearches(const Bytes &s, uint16_t sequence)
{
    Found reply{}, error{};
    reply.found =
        xprotoFindReply(sequence, s.data(), (uint32_t)s.size(), 0, &reply.position, &reply.length);
    error.found = xprotoFindError(sequence, s.data(), (uint32_t)s.size(), 0, &error.position);
    error.length = 32; // an error is never longer
    if (!(reply == modelSearch(s, 1, sequence)) || !(error == modelSearch(s, 0, sequence)))
        fail("a search found another packet or stopped elsewhere than the framing says", s.size());
}

// ---- Handlers that write down what they see ----

DisplayLink *theLink;

void see(const uint8_t *packet, uint32_t length)
{
    standinSeen.push_back({'P', packet[0], length, hashBytes(packet, length)});
}

int recordReply(uint8_t *reply, uint32_t length)
{
    see(reply, length);
    // As the real handlers do: take the data their request left.
    free(xproxyTakePending(theLink, (uint8_t)theLink->currentOpcode));
    return 0;
}

int recordMarkerReply(uint8_t *reply, uint32_t length)
{
    see(reply, length);
    return xproxyMarkerReply(reply, length);
}

int recordEvent(uint8_t *event)
{
    // A generic event reaches the handler of its own code with its length.
    uint32_t length = event[0] == 35 ? 32 + 4 * get32(event + 4) : 32;
    see(event, length);
    return 0;
}

int recordError(uint8_t *error)
{
    see(error, 32);
    return 0;
}

void recordSetup(const uint8_t *answer, uint32_t size)
{
    standinSeen.push_back({'S', 0, size, hashBytes(answer, size)});
}

int recordCallback(DisplayLink *, uint8_t *reply, void *user)
{
    free(user);
    uint32_t length = reply[0] == 1 ? 32 + 4 * get32(reply + 4) : 32;
    see(reply, length);
    return 1;
}

void dropCallback(void *user)
{
    free(user);
}

// ---- The link ----

DisplayLink *newLink(ProxyClient *client)
{
    DisplayLink *link = (DisplayLink *)calloc(1, sizeof(DisplayLink));
    RingBlock *block = (RingBlock *)calloc(1, sizeof(RingBlock));
    outbInit(&link->output, -1, NULL, link);
    link->writer = RequestWriter{0, 0, xproxyNewRequest, link};
    link->owner = client;
    link->realDisplay = realDisplayList;
    block->limit = &block->entries[4094];
    block->prev = block;
    link->ring = block;
    link->ringBlocks = 1;
    return link;
}

void freeLink(DisplayLink *link)
{
    while (PendingReply *entry = link->pendingFirst) {
        link->pendingFirst = entry->next;
        if (entry->cleanup)
            entry->cleanup(entry->data);
        free(entry);
    }
    while (OrderedReplyCallback *entry = link->orderedFirst) {
        link->orderedFirst = entry->next;
        if (entry->drop)
            entry->drop(entry->user);
        free(entry);
    }
    RingBlock *block = link->ring;
    while (block) {
        RingBlock *next = block->next;
        free(block);
        block = next;
    }
    outbRelease(&link->output);
    bufFree(&link->input);
    xprotoFreeBigPacket(&link->bigReply);
    free(link);
}

void sendRequest(DisplayLink *link, uint8_t opcode, uint8_t what)
{
    currentClient->requestCount++;
    uint8_t *request = xproxyNewRequest(link, opcode, 0, 4);
    if (!request)
        return;
    if (what & withPending)
        xproxyQueuePending(link, opcode, malloc(8), free);
    if (what & withUndo)
        xproxyQueuePending(link, pendingUndoCreate, (void *)(uintptr_t)0x200001, NULL);
    if (what & withCallback)
        xproxyQueueDroppableCallback(link, recordCallback, malloc(8), dropCallback);
    if (what & withMarker)
        xproxySendMarker(
            link, [](uint8_t *, void *) {}, malloc(8), free);
}

// The queues are lists whose last pointers name their last entries, and the
// ring is a chain of blocks whose count and back pointer agree.
void checkQueues(const DisplayLink *link, size_t size)
{
    const PendingReply *lastPending = NULL;
    for (const PendingReply *entry = link->pendingFirst; entry; entry = entry->next)
        lastPending = entry;
    if (lastPending != link->pendingLast)
        fail("the pending queue's last entry is not its end", size);
    const OrderedReplyCallback *lastCallback = NULL;
    for (const OrderedReplyCallback *entry = link->orderedFirst; entry; entry = entry->next)
        lastCallback = entry;
    if (lastCallback != link->orderedLast)
        fail("the callback queue's last entry is not its end", size);
    uint32_t blocks = 0;
    const RingBlock *lastBlock = NULL;
    for (const RingBlock *block = link->ring; block; block = block->next, blocks++)
        lastBlock = block;
    if (blocks != link->ringBlocks || link->ring->prev != lastBlock)
        fail("the ring's blocks disagree with its count or back pointer", size);
}

// As the reads bring it: a large packet being received takes what it still
// lacks, the rest goes to the input.
void feed(DisplayLink *link, const uint8_t *data, uint32_t n)
{
    BigPacket *big = &link->bigReply;
    if (big->chunk) {
        uint32_t missing = big->length - (uint32_t)(big->chunk->end - big->chunk->start);
        uint32_t taken = n < missing ? n : missing;
        memcpy(big->chunk->end, data, taken);
        big->chunk->end += taken;
        data += taken;
        n -= taken;
    }
    bufAppend(data, n, &link->input);
}

void check(const uint8_t *input, size_t size)
{
    uint8_t switches = input[0];
    uint32_t seed = (uint32_t)(input[1] | input[2] << 8);
    size_t planBytes = 2 * (size_t)input[3];
    if (size < 4 + planBytes)
        return;
    const uint8_t *plan = input + 4;
    Bytes stream(input + 4 + planBytes, input + size);
    Model expected = model(stream, switches & fromSetup);
    if (expected.tooLarge)
        return;
    if (!(switches & fromSetup))
        checkSearches(stream, (uint16_t)seed);

    ProxyClient *client = standinNewClient();
    currentClient = client;
    DisplayLink *link = newLink(client);
    theLink = link;
    currentLink = link;
    if (!(switches & fromSetup))
        link->writer.state = 32;
    if (switches & crowdRing)
        for (uint32_t i = 0; i < crowdRequests; i++)
            sendRequest(link, 1 + i % 119, 0);
    for (size_t i = 0; i < planBytes; i += 2)
        sendRequest(link, (uint8_t)(plan[i] % 126 + 1), plan[i + 1]);
    checkQueues(link, stream.size());

    standinSeen.clear();
    size_t at = 0;
    while (at < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = (seed >> 16) % 8 == 0 ? (seed >> 8) % 70000 + 1 : (seed >> 16) % 45 + 1;
        piece = piece < stream.size() - at ? piece : stream.size() - at;
        feed(link, stream.data() + at, (uint32_t)piece);
        at += piece;
        currentLink = link;
        currentClient = client;
        xprotoParseDisplay(link);
        if (currentLink != link)
            fail("the parse closed the link", stream.size());
        checkQueues(link, stream.size());
    }
    if (standinSeen != expected.seen) {
        // Both lists, to tell which packet went astray.
        for (const Seen &seen : expected.seen)
            fprintf(stderr, "framed %c %u %u\n", seen.kind, seen.code, seen.length);
        for (const Seen &seen : standinSeen)
            fprintf(stderr, "seen   %c %u %u\n", seen.kind, seen.code, seen.length);
        fail("the handlers saw other packets than the framing gives", stream.size());
    }

    freeLink(link);
    standinFreeClient(client);
    currentLink = NULL;
    currentClient = NULL;
    theLink = NULL;
}

// ---- Seeds ----

void writeSeed(const char *directory, const char *name, uint8_t switches, const Bytes &plan,
               const Bytes &stream)
{
    std::string path = std::string(directory) + "/" + name;
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return;
    uint8_t head[4] = {switches, 0x5A, 0xA5, (uint8_t)(plan.size() / 2)};
    fwrite(head, 1, 4, file);
    fwrite(plan.data(), 1, plan.size(), file);
    fwrite(stream.data(), 1, stream.size(), file);
    fclose(file);
}

// A 32-byte packet: type, detail, sequence, then extra words of a reply.
Bytes packet(uint8_t type, uint8_t detail, uint16_t sequence, uint32_t extraWords = 0)
{
    Bytes p(32 + 4 * (size_t)extraWords, 0);
    p[0] = type;
    p[1] = detail;
    p[2] = (uint8_t)sequence;
    p[3] = (uint8_t)(sequence >> 8);
    if (type == 1 || type == 35) {
        p[4] = (uint8_t)extraWords;
        p[5] = (uint8_t)(extraWords >> 8);
        p[6] = (uint8_t)(extraWords >> 16);
    }
    for (size_t i = 32; i < p.size(); i++)
        p[i] = (uint8_t)i;
    return p;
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
    Bytes plan = {20, withPending, 15, withCallback, 1, withUndo, 43, withMarker, 55, 0};
    // Requests 1 to 5 with their answers; the marker is request 5.
    writeSeed(directory, "answers", 0, plan,
              concat({packet(1, 0, 1, 2), packet(1, 0, 2), packet(0, 14, 3), packet(1, 0, 5),
                      packet(12, 0, 5), packet(0, 9, 6)}));
    Bytes setup = {1, 0, 11, 0, 0, 0, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    writeSeed(directory, "setup", fromSetup, plan, concat({setup, packet(1, 0, 1)}));
    // Answers for requests never made, a generic event, an unknown event.
    writeSeed(directory, "strays", 0, plan,
              concat({packet(1, 0, 900, 1), packet(0, 200, 77), packet(35, 131, 2, 3),
                      packet(160, 3, 2), packet(11, 1, 0)}));
    // A large reply, read into a block of its own.
    writeSeed(directory, "large", 0, plan, concat({packet(1, 0, 1, 20000), packet(1, 0, 2)}));
    writeSeed(directory, "crowded", crowdRing, {},
              concat({packet(1, 0, 4095), packet(1, 0, 4097), packet(1, 0, 5001)}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (const char *directory = getenv("DISPLAY_FUZZER_SEEDS")) {
        writeSeeds(directory);
        exit(0);
    }
    (void)argc;
    standinInit(*argv);
    for (uint32_t slot = 0; slot < xcoreRequestSlots; slot++)
        proxyState->replyHandlers[slot] = recordReply;
    for (uint32_t k = 0; k < 256; k++)
        proxyState->replyHandlers[pendingMarker + 256 * k] = recordMarkerReply;
    for (uint32_t code = 0; code < xcoreEventSlots; code++) {
        proxyState->eventHandlers[code] = recordEvent;
        proxyState->errorHandlers[code] = recordError;
    }
    proxyState->setupReplyHandler = recordSetup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 4)
        return 0;
    check(input, size);
    return 0;
}
