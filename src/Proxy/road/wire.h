// Proxy/road/wire.h - fields of X11 packets in place: 16- and 32-bit values in
// the proxy's own byte order (least significant byte first), or in either
// order where the caller says which, and the 4-byte padding of the protocol.
#pragma once
#include <cstdint>
#include <cstring>

// On a little-endian host a field is one unaligned load or store: byte by
// byte, the compiler takes a field apart and puts it together again.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define WIRE_HOST_ORDER 1
#else
#define WIRE_HOST_ORDER 0
#endif

inline uint32_t wireGet16(const uint8_t *p)
{
#if WIRE_HOST_ORDER
    uint16_t value;
    memcpy(&value, p, 2);
    return value;
#else
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
#endif
}

inline uint32_t wireGet32(const uint8_t *p)
{
#if WIRE_HOST_ORDER
    uint32_t value;
    memcpy(&value, p, 4);
    return value;
#else
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
#endif
}

// swapped: the field is most significant byte first.
inline uint32_t wireGet16(const uint8_t *p, int swapped)
{
    return swapped ? (uint32_t)p[0] << 8 | p[1] : wireGet16(p);
}

inline uint32_t wireGet32(const uint8_t *p, int swapped)
{
    return swapped ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
                   : wireGet32(p);
}

inline void wirePut16(uint8_t *p, uint32_t value, int swapped = 0)
{
#if WIRE_HOST_ORDER
    if (!swapped) {
        uint16_t field = (uint16_t)value;
        memcpy(p, &field, 2);
        return;
    }
#endif
    p[swapped ? 1 : 0] = (uint8_t)value;
    p[swapped ? 0 : 1] = (uint8_t)(value >> 8);
}

inline void wirePut32(uint8_t *p, uint32_t value)
{
#if WIRE_HOST_ORDER
    memcpy(p, &value, 4);
#else
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
#endif
}

inline uint32_t wirePad4(uint32_t n)
{
    return (n + 3) & ~3u;
}
