// Proxy/road/wirebytes.h - hand-built X protocol bytes, fields appended in the
// chosen byte order (the proxy's own, LSB first, unless msb), for
// comparing what the proxy wrote.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

typedef std::vector<uint8_t> Bytes;

struct Wire {
    bool msb = false;
    Bytes bytes;
    Wire &b(uint32_t v)
    {
        bytes.push_back((uint8_t)v);
        return *this;
    }
    Wire &s(uint32_t v) { return msb ? b(v >> 8).b(v) : b(v).b(v >> 8); }
    Wire &i(uint32_t v) { return msb ? s(v >> 16).s(v) : s(v).s(v >> 16); }
    Wire &text(const char *t, size_t n)
    {
        bytes.insert(bytes.end(), t, t + n);
        return *this;
    }
    Wire &pad(size_t n)
    {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    // A request header in the ordinary form; length in bytes.
    Wire &header(uint32_t major, uint32_t data, uint32_t length)
    {
        return b(major).b(data).s(length / 4);
    }
};
