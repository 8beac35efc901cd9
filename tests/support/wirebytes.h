// Fields of X packets as tests write and read them. LSB first (le), the
// order the unit tests' clients speak, unless a name says MSB first (be),
// the order of XDMCP and of swapped clients, or takes the order (wire*).
// Writers come in two kinds: put* stores at a byte offset of a packet
// already long enough, append* grows the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

inline uint32_t be32(const uint8_t *p)
{
    return uint32_t(be16(p)) << 16 | be16(p + 2);
}

inline void putLe16(uint8_t *p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

inline void putLe32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(value >> (8 * i));
}

inline void putBe16(uint8_t *p, uint32_t value)
{
    p[0] = uint8_t(value >> 8);
    p[1] = uint8_t(value);
}

inline void putBe32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(value >> (24 - 8 * i));
}

inline void putLe16(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    putLe16(&bytes[at], value);
}

inline void putLe32(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    putLe32(&bytes[at], value);
}

inline void appendLe16(std::vector<uint8_t> &bytes, uint32_t value)
{
    bytes.push_back(uint8_t(value));
    bytes.push_back(uint8_t(value >> 8));
}

inline void appendLe32(std::vector<uint8_t> &bytes, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes.push_back(uint8_t(value >> (8 * i)));
}

inline void appendBe16(std::vector<uint8_t> &bytes, uint32_t value)
{
    bytes.push_back(uint8_t(value >> 8));
    bytes.push_back(uint8_t(value));
}

inline void appendBe32(std::vector<uint8_t> &bytes, uint32_t value)
{
    appendBe16(bytes, value >> 16);
    appendBe16(bytes, value & 0xFFFF);
}

// For raw clients of either byte order: the order the client chose in its
// setup, MSB first when msbFirst ('B'), else LSB first ('l'). Replies,
// events and errors come back to it in that order too. Proxy/road/wire.h's
// wireGet16(p, swapped) and wirePut16 read and write the same way, so a
// test that includes both gets the same value from either.
inline uint16_t wireGet16(const uint8_t *p, bool msbFirst)
{
    return msbFirst ? be16(p) : le16(p);
}

inline uint32_t wireGet32(const uint8_t *p, bool msbFirst)
{
    return msbFirst ? be32(p) : le32(p);
}

inline uint16_t wireGet16(const std::vector<uint8_t> &bytes, size_t at, bool msbFirst)
{
    return wireGet16(&bytes[at], msbFirst);
}

inline uint32_t wireGet32(const std::vector<uint8_t> &bytes, size_t at, bool msbFirst)
{
    return wireGet32(&bytes[at], msbFirst);
}

inline void wirePut16(uint8_t *p, uint32_t value, bool msbFirst)
{
    if (msbFirst)
        putBe16(p, value);
    else
        putLe16(p, value);
}

inline void wirePut32(uint8_t *p, uint32_t value, bool msbFirst)
{
    if (msbFirst)
        putBe32(p, value);
    else
        putLe32(p, value);
}

inline void wirePut16(std::vector<uint8_t> &bytes, size_t at, uint32_t value, bool msbFirst)
{
    wirePut16(&bytes[at], value, msbFirst);
}

inline void wirePut32(std::vector<uint8_t> &bytes, size_t at, uint32_t value, bool msbFirst)
{
    wirePut32(&bytes[at], value, msbFirst);
}

inline void wireAppend16(std::vector<uint8_t> &bytes, uint32_t value, bool msbFirst)
{
    if (msbFirst)
        appendBe16(bytes, value);
    else
        appendLe16(bytes, value);
}

inline void wireAppend32(std::vector<uint8_t> &bytes, uint32_t value, bool msbFirst)
{
    if (msbFirst)
        appendBe32(bytes, value);
    else
        appendLe32(bytes, value);
}

// A request of `words` 4-byte units, zero after its header, its length set
// (LSB first): fields are then put at their offsets.
inline std::vector<uint8_t> blankRequest(uint8_t major, uint8_t data, uint32_t words)
{
    std::vector<uint8_t> bytes(4 * size_t(words), 0);
    bytes[0] = major;
    bytes[1] = data;
    putLe16(bytes, 2, words);
    return bytes;
}

// A request (LSB first) built field by field after its 4-byte header:
// Req(X_ChangeProperty, 0).w(window).w(property)...done() pads it to
// whole words and sets its length.
struct Req {
    std::vector<uint8_t> bytes;
    Req(uint8_t major, uint8_t data) : bytes{major, data, 0, 0} {}
    Req &w(uint32_t value)
    {
        appendLe32(bytes, value);
        return *this;
    }
    // Two 16-bit fields in one word, the first at the lower offset.
    Req &h(uint16_t first, uint16_t second) { return w(uint32_t(first) | uint32_t(second) << 16); }
    Req &raw(const std::string &text)
    {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    std::vector<uint8_t> done()
    {
        while (bytes.size() % 4)
            bytes.push_back(0);
        putLe16(bytes, 2, uint32_t(bytes.size() / 4));
        return bytes;
    }
};
