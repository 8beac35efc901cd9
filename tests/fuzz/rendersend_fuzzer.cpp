// fuzz/rendersend_fuzzer.cpp - libFuzzer target of glxiSendCommands, which
// cuts a render command chunk (from a client, through the command buffers)
// into GLXRender and GLXRenderLarge requests and converts a large command
// for a writer of the other byte order and back.
//
// Input: byte 0 holds the switches (bit 0: the writer reads the other byte
// order; bit 1: the chunk is a run of short commands; bits 2 to 4: the
// writer's room in requests, 7 for plenty); the rest is the chunk, in a heap
// block of exactly its size so AddressSanitizer sees any access past it.
// Whatever the bytes: every request is a whole number of 4-byte units, the
// pieces of a large command number 1 to their total and join into the
// command as the writer reads it, and the chunk is left as it came - unless
// the conversion reported the command as malformed ("UNE"): a field it
// leaves alone on the way out (a CallLists type it does not know) may read
// as a known one on the way back, as the byte-order conversion does for any
// malformed message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "runtime/logging.h"

static ProxyState state;
ProxyState *proxyState = &state;

namespace {

constexpr uint8_t glxMajor = 150;

struct Captured {
    std::vector<std::vector<uint8_t>> requests;
    size_t room;
};

uint8_t *reserve(void *user, uint8_t major, uint8_t minor, uint32_t length)
{
    auto *captured = static_cast<Captured *>(user);
    if (captured->requests.size() >= captured->room)
        return nullptr;
    // Whole 4-byte units, and no GLXRenderLarge past the 16-bit length.
    if (length % 4 || (minor == 2 && length > 16 + glxiLargePieceMax))
        abort();
    captured->requests.emplace_back(length, 0xEE);
    uint8_t *request = captured->requests.back().data();
    request[0] = major;
    request[1] = minor;
    return request;
}

uint64_t problems;

void countProblem(LogChannel *channel, const char *, int, const char *)
{
    if (channel == logProblemChannel)
        problems++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 > UINT32_MAX)
        return 0;
    static bool ready = false;
    if (!ready) {
        static char program[] = "rendersend_fuzzer";
        char *argv[] = {program, NULL};
        logInit(1, argv, "fuzz", "fuzz");
        logEnable(logProblemChannel);
        logWriteHook = countProblem;
        proxyState->extensions.glx.major = glxMajor;
        ready = true;
    }
    const uint8_t switches = data[0];
    const uint32_t length = (uint32_t)(size - 1);
    const bool swapped = switches & 1;
    const int32_t kind = switches & 2 ? -1 : 0;
    const size_t room = ((switches >> 2) & 7) == 7 ? SIZE_MAX : (switches >> 2) & 7;

    uint8_t *chunk = (uint8_t *)malloc(length ? length : 1);
    memcpy(chunk, data + 1, length);
    Captured captured{{}, room};
    RequestWriter writer{0, swapped, reserve, &captured};
    problems = 0;
    int result = glxiSendCommands(&writer, 0x01020304, chunk, length, kind);
    if (!problems && memcmp(chunk, data + 1, length) != 0)
        abort(); // the chunk keeps the proxy's byte order
    if (result == 0 && captured.requests.size() < room)
        abort(); // 0 only for a writer out of room

    if (kind == -1) {
        if (result && (captured.requests.size() != 1 ||
                       memcmp(captured.requests[0].data() + 8, data + 1, length) != 0))
            abort();
        free(chunk);
        return 0;
    }
    // The command as the writer reads it.
    std::vector<uint8_t> expected(data + 1, data + 1 + length);
    if (swapped)
        glxiSwapLargeRenderCommands(expected.data(), length, 0);
    std::vector<uint8_t> joined;
    uint32_t total = 0;
    for (size_t i = 0; i < captured.requests.size(); i++) {
        const std::vector<uint8_t> &r = captured.requests[i];
        if (r[0] != glxMajor || r[1] != 2 || r.size() < 16)
            abort();
        uint32_t number = wireGet16(&r[8], swapped), pieceSize = wireGet32(&r[12], swapped);
        if (i == 0)
            total = wireGet16(&r[10], swapped);
        if (number != i + 1 || wireGet16(&r[10], swapped) != total || number > total ||
            pieceSize > glxiLargePieceMax || r.size() != 16 + wirePad4(pieceSize))
            abort();
        joined.insert(joined.end(), r.begin() + 16, r.begin() + 16 + pieceSize);
    }
    if (result && !captured.requests.empty() &&
        (captured.requests.size() != total || joined != expected))
        abort();
    free(chunk);
    return 0;
}
