// e2e/rawglx.h - a raw client of either byte order that has found GLX:
// its setup, the extension's major and first error, and one request at a
// time answered whole.
#pragma once
#include "e2e/rawclient.h"

#include <string>
#include <vector>

struct RawGlx {
    explicit RawGlx(bool msbFirst) : msb(msbFirst) {}
    bool msb;
    RawClient raw;
    RawSetup setup;
    uint8_t major = 0, firstError = 0;
    uint32_t sequence = 0;

    uint32_t card32(const std::vector<uint8_t> &p, size_t at) const
    {
        return msb ? uint32_t(p[at]) << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3]
                   : uint32_t(p[at + 3]) << 24 | p[at + 2] << 16 | p[at + 1] << 8 | p[at];
    }
    uint32_t card16(const std::vector<uint8_t> &p, size_t at) const
    {
        return msb ? uint32_t(p[at] << 8 | p[at + 1]) : uint32_t(p[at + 1] << 8 | p[at]);
    }
    bool open(const std::string &display)
    {
        if (!raw.connect(display) || !rawSetup(raw.fd, msb, &setup))
            return false;
        const std::string name = "GLX";
        std::vector<uint8_t> listed = ask(RawRequest(msb, 98).u16((uint32_t)name.size()).u16(0)
                               .raw((const uint8_t *)name.data(), name.size()).done());
        if (listed.size() < 32 || listed[0] != 1 || listed[8] != 1)
            return false;
        major = listed[9];
        firstError = listed[11];
        return true;
    }
    // The whole answer to one request: a reply with its data, or an error.
    std::vector<uint8_t> ask(const std::vector<uint8_t> &request)
    {
        sequence++;
        if (!raw.send(request))
            return {};
        std::vector<uint8_t> head = raw.receive(32);
        if (head.size() != 32 || head[0] != 1)
            return head;
        std::vector<uint8_t> data = raw.receive(4 * (size_t)card32(head, 4));
        head.insert(head.end(), data.begin(), data.end());
        return head;
    }
    RawRequest glx(uint8_t minor) const { return RawRequest(msb, major, minor); }
};

