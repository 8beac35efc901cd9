// Xext/trell/startrequest.h - the TrellStartRecording request as a
// recording tool sends it: 40 fixed bytes, n client selections of 12 bytes, then
// with start flag 0x8000 five texts and with 0x4000000 the Encoder profile
// and key texts, each NUL-terminated and padded to 4 bytes.
//
// The bytes come from a client: the client selections and texts are checked against the
// request's length before anything of them is swapped or read.
#pragma once
#include <cstdint>

constexpr uint32_t trellStartFixedBytes = 40;
constexpr uint32_t trellSelectionBytes = 12;

struct TrellStartRequest {
    uint32_t version; // major x 100 + minor
    uint32_t count;   // client selections
    uint32_t flags;
    uint32_t reference;
    uint32_t stopGrabWindow;
    uint32_t indicator;
    uint32_t deltaInterval; // ms
    uint32_t pollInterval;  // ms
    uint32_t hotkeyModifiers;
    uint8_t hotkeyKeycode;
    uint8_t track;
    const uint8_t *selections; // count x 12 bytes inside the request
    const char *profile;       // inside the request, or "none"
    const char *key;
};

// Bytes of a start that hold its flags.
constexpr uint32_t trellStartFlagsEnd = 12;
// The start flags of a request of at least trellStartFlagsEnd bytes, read
// in the client's byte order.
uint32_t trellStartFlags(const uint8_t *request, int swapped);
// The client selections and the texts lie within the request of length bytes (a
// multiple of 4), read in the client's byte order; sets the profile and key
// texts. false: the request is refused with BadLength.
bool trellCheckStartRequest(const uint8_t *request, uint32_t length, int swapped,
                            TrellStartRequest *start);
// Converts the fixed part and the client selections of a checked request of the other
// byte order; the texts stay as they came.
void trellSwapStartRequest(uint8_t *request);
// The fields of a checked request in the proxy's byte order (the texts set
// by the check are kept).
void trellReadStartRequest(const uint8_t *request, TrellStartRequest *start);
