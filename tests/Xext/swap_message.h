// Xext/swap_message.h - X messages written once and built in both byte orders,
// for the byte-order conversion tests.
//
// A test describes a message field by field; built little-endian it is the
// message in the proxy's order, built big-endian the same message as a client
// of the other order sends or receives it. Character data and bytes come out
// the same in both. A special layout must turn one into the other exactly.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Xext/byteswap.h"
#include "runtime/logging.h"

struct WireWriter {
    bool big = false;
    std::vector<uint8_t> bytes;
    uint32_t next = 0; // source of distinct field values

    WireWriter &u8(uint32_t v)
    {
        bytes.push_back((uint8_t)v);
        return *this;
    }
    WireWriter &u16(uint32_t v) { return put(v, 2); }
    WireWriter &u32(uint32_t v) { return put(v, 4); }
    WireWriter &u64(uint64_t v) { return put(v, 8); }
    // Fields whose value does not matter: distinct bytes, so that a field
    // converted at the wrong width or offset shows.
    WireWriter &any16() { return put(0x1100 + 0x0101 * (++next % 0x40), 2); }
    WireWriter &any32() { return put(0x41424300u + 0x01010101u * (++next % 0x30), 4); }
    WireWriter &any64()
    {
        return put(0x0102030405060708ull + 0x1010101010101010ull * (++next % 8), 8);
    }
    // Characters and filler bytes, never converted.
    WireWriter &text(const char *s)
    {
        bytes.insert(bytes.end(), s, s + strlen(s));
        return *this;
    }
    WireWriter &fill(size_t n)
    {
        for (size_t k = 0; k < n; k++)
            bytes.push_back((uint8_t)(0xC0 + (bytes.size() & 0x3F)));
        return *this;
    }
    WireWriter &pad4()
    {
        while (bytes.size() % 4)
            bytes.push_back(0);
        return *this;
    }
    // A counted string: 16-bit length, the text, padded to 4.
    WireWriter &counted(const char *s)
    {
        u16((uint32_t)strlen(s)).text(s);
        return pad4();
    }
    // Appends a reply built elsewhere, with its length field (bytes 4 to 7,
    // in 4-byte units beyond 32) set plus `extraUnits` that do not exist.
    WireWriter &reply(const std::function<void(WireWriter &)> &build, uint32_t extraUnits = 0)
    {
        WireWriter sub;
        sub.big = big;
        sub.next = next;
        build(sub);
        next = sub.next;
        size_t at = bytes.size();
        bytes.insert(bytes.end(), sub.bytes.begin(), sub.bytes.end());
        set(at + 4, (uint32_t)(sub.bytes.size() - 32) / 4 + extraUnits, 4);
        return *this;
    }

    WireWriter &put(uint64_t v, int width)
    {
        size_t at = bytes.size();
        bytes.resize(at + width);
        set(at, v, width);
        return *this;
    }
    void set(size_t at, uint64_t v, int width)
    {
        for (int k = 0; k < width; k++)
            bytes[at + (big ? width - 1 - k : k)] = (uint8_t)(v >> 8 * k);
    }
};

typedef std::function<void(WireWriter &)> MessageBuild;

inline std::vector<uint8_t> buildMessage(const MessageBuild &build, bool big)
{
    WireWriter w;
    w.big = big;
    build(w);
    return w.bytes;
}

// Converts a heap copy of exactly the message's size (so that the sanitizers
// see any access past its end).
inline std::vector<uint8_t> convertCopy(const std::string &layout, const std::vector<uint8_t> &in)
{
    uint8_t *copy = new uint8_t[in.size() + 1];
    if (!in.empty())
        memcpy(copy, in.data(), in.size());
    swapByLayout(layout.c_str(), copy, copy + in.size());
    std::vector<uint8_t> out(copy, copy + in.size());
    delete[] copy;
    return out;
}

// A forged message converted in place must leave the bytes behind its end
// alone, and an exact-size copy must convert without a sanitizer report.
inline void expectStaysInsideMessage(const char *layout, const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> guarded(in);
    guarded.resize(in.size() + 64, 0xA5);
    swapByLayout(layout, guarded.data(), guarded.data() + in.size());
    EXPECT_EQ(std::vector<uint8_t>(64, 0xA5),
              std::vector<uint8_t>(guarded.begin() + in.size(), guarded.end()));
    convertCopy(layout, in);
}

// A special layout case: `prefix` fields, then special layout `number`.
struct SpecialCase {
    const char *name;
    const char *prefix;
    int number;
    MessageBuild build;
};

// The outbound layout turns the proxy-order message into the client-order
// one, the inbound layout turns it back, and the reverse trip holds as well.
inline void expectBothDirections(const SpecialCase &c)
{
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> proxyOrder = buildMessage(c.build, false);
    std::vector<uint8_t> clientOrder = buildMessage(c.build, true);
    std::string inbound = std::string(c.prefix) + "H" + std::to_string(c.number);
    std::string outbound = std::string(c.prefix) + "H-" + std::to_string(c.number);
    EXPECT_EQ(clientOrder, convertCopy(outbound, proxyOrder)) << outbound;
    EXPECT_EQ(proxyOrder, convertCopy(inbound, clientOrder)) << inbound;
    EXPECT_EQ(proxyOrder, convertCopy(inbound, convertCopy(outbound, proxyOrder)));
}

// Collects the problem channel's entries while it lives.
class ProblemLog {
public:
    ProblemLog()
    {
        if (!logProblemChannel) {
            static char program[] = "xext_tests";
            char *argv[] = {program, NULL};
            logInit(1, argv, "test", "test");
        }
        logEnable(logProblemChannel);
        saved = logWriteHook;
        logWriteHook = capture;
        entries().clear();
        sources().clear();
    }
    ~ProblemLog() { logWriteHook = saved; }
    static std::vector<std::string> &entries()
    {
        static std::vector<std::string> list;
        return list;
    }

    // The source file each entry names, in the same order.
    static std::vector<std::string> &sources()
    {
        static std::vector<std::string> list;
        return list;
    }

private:
    static void capture(LogChannel *channel, const char *source, int, const char *message)
    {
        if (channel == logProblemChannel) {
            entries().push_back(message);
            sources().push_back(source ? source : "");
        }
    }
    LogWriteHook *saved;
};

// Bytes written as hex pairs, blanks between them ignored.
inline std::vector<uint8_t> hexBytes(const char *text)
{
    std::vector<uint8_t> out;
    for (const char *p = text; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back((uint8_t)strtoul(std::string(p, 2).c_str(), NULL, 16));
        p += 2;
    }
    return out;
}
