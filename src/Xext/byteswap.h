// Xext/byteswap.h - byte-order conversion of X messages for clients of the
// other byte order, driven by SwapLayout strings.
//
// A SwapLayout is read left to right against a moving position that starts at
// the message's first byte:
//   b  one byte, left alone; advances 1 without looking at the end
//   s  a 16-bit field, i a 32-bit one, l a 64-bit one; a field that does not
//      fit wholly before the end ends the conversion untouched
//   S I L  as many whole 16/32/64-bit fields as fit before the end; ends
//   [ ]  a group that repeats until the data ends (one group remembered)
//   Hn   special layout n converts the rest of the message and ends; n > 0
//        when the message arrived in the other byte order (its counts are
//        converted before they are read), n < 0 when it is in the proxy's
//        order on its way to such a client (counts read, then converted)
//        (byteswap.cpp lists the numbers with the messages each serves)
// Any other character is reported as "UNE" on the problem channel and skipped.
//
// Conversion is in place and never reads or writes at or beyond the end that
// the caller gives, whatever counts the message claims. No allocation, no
// state: any thread may convert, though protocol work does it on the main one.
//
// Where it happens: a request handler converts its request in place after
// the fixed-size check and before anything reads it; on the way back every
// packet stays in the proxy's order until scrCopyForClient (Proxy/road/xmain.h)
// converts its copy in the client's output queue. So the model and the links
// only ever see the proxy's order, and a packet a sequence barrier held is
// never converted twice.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- The interpreter ----

// Converts data .. end (exclusive) in place by the layout; NULL or "" do nothing.
void swapByLayout(const char *layout, uint8_t *data, const uint8_t *end);

// Whether the counts that the layout's special layout reads out of a GL
// command (1, 4, 5, 33, 37, 38 and 39: lists, vertex arrays, string lengths,
// a name length) claim no more bytes than data .. end holds, and the fields
// holding them are there. Counts are read before any conversion, in the order
// the layout's sign says; sums are taken wide enough never to wrap. Layouts
// without such counts: true.
bool swapLayoutCountsFit(const char *layout, const uint8_t *data, const uint8_t *end);

// ---- Auxiliary conversions ----
// Each converts what fits before the end and returns the nominal size, so a
// caller's position moves past the array even where the end cut it short.

// Reverses one 32-bit field when four bytes remain; returns 4.
size_t swapCard32(uint8_t *data, const uint8_t *end);
// n 16-bit fields; returns 2n.
uint64_t swapShorts(uint8_t *data, uint64_t n, const uint8_t *end);
// n 32-bit fields; returns 4n.
uint64_t swapLongs(uint8_t *data, uint64_t n, const uint8_t *end);
// n 64-bit fields; returns 8n.
uint64_t swapQuads(uint8_t *data, uint64_t n, const uint8_t *end);
// The connection setup reply; inbound is 1 when it is in the other byte order.
void swapSetupReply(uint8_t *data, const uint8_t *end, int inbound);
// count records of stride bytes, each converted by the layout up to its own
// end. Returns the position after the last record, at most end.
uint8_t *swapRecords(const char *layout, uint8_t *data, uint64_t count, uint64_t stride,
                     uint8_t *end);

// ---- Building blocks of the special layouts ----
// Positions are 64-bit offsets from the part's start, so a forged count may
// carry a position far past the end without wrapping; every operation below
// touches only bytes before `size`.

// One message part under conversion by a special layout.
struct SwapPart {
    uint8_t *data;
    uint64_t size;
    bool inbound; // arrived in the other byte order
};

// The part from `at` to its end as a part of its own (empty past the end).
SwapPart swapSubPart(const SwapPart *part, uint64_t at, uint64_t length);
// Fixed fields by a layout from `at` on (the interpreter on the rest).
void swapPartFields(const SwapPart *part, uint64_t at, const char *layout);
// Arrays of n fields from `at`; each returns at + n x width.
uint64_t swapPartShorts(const SwapPart *part, uint64_t at, uint64_t n);
uint64_t swapPartLongs(const SwapPart *part, uint64_t at, uint64_t n);
uint64_t swapPartQuads(const SwapPart *part, uint64_t at, uint64_t n);
// A count in a field the layout has already converted, as the proxy reads it
// (least significant byte first); 0 when the field is not wholly in the part.
uint32_t swapPartCount8(const SwapPart *part, uint64_t at);
uint32_t swapPartCount16(const SwapPart *part, uint64_t at);
uint32_t swapPartCount32(const SwapPart *part, uint64_t at);
// The same for a field not converted yet.
uint32_t swapPartPending16(const SwapPart *part, uint64_t at);
uint32_t swapPartPending32(const SwapPart *part, uint64_t at);

constexpr uint64_t swapPad4(uint64_t n)
{
    return (n + 3) & ~uint64_t(3);
}
