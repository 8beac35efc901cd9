// Xext/glx/indirect/probe.h - reading the replies of the GL capability probe (a GLX
// string reply and GetIntegerv) from bytes the display sent: the 32-byte
// reply and whatever data of it was read, in the proxy's byte order.
//
// No state, no allocation; any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// The text of a string reply (its count at 12 includes the NUL) into out,
// cut to outSize - 1 and to the data the reply holds, always terminated at
// its first NUL; its length.
size_t glxProbeReplyString(const uint8_t *reply, size_t size, char *out, size_t outSize);
// Up to count values of a GetIntegerv reply (one value at 16, more in the
// data); how many were taken.
uint32_t glxProbeReplyIntegers(const uint8_t *reply, size_t size, int32_t *out, uint32_t count);
