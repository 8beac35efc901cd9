// support/setupreader.h - a connection setup reply read field by field,
// in either byte order, into a text that tests compare: every field as the
// protocol lays it out, and a report of each unused byte that is not zero,
// of counts that run past the end and of bytes left over.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

class SetupReader {
public:
    SetupReader(const std::vector<uint8_t> &bytes, bool msbFirst) : b(bytes), msb(msbFirst) {}

    std::string text()
    {
        if (b.size() < 40)
            return "short reply";
        zero(1, 1);
        out << "status " << +b[0] << " version " << card16(2) << "." << card16(4) << " length "
            << (8 + 4 * card16(6) == b.size() ? "ok" : "WRONG") << " release " << card32(8)
            << std::hex << " base 0x" << card32(12) << " mask 0x" << card32(16) << std::dec
            << " motion " << card32(20) << " maxreq " << card16(26) << " image " << +b[30] << " "
            << +b[31] << " " << +b[32] << " " << +b[33] << " keys " << +b[34] << "-" << +b[35];
        zero(36, 4);
        uint32_t vendorLength = card16(24);
        size_t at = 40;
        if (!fits(at, vendorLength))
            return out.str();
        out << " vendor '" << std::string(b.begin() + 40, b.begin() + 40 + vendorLength) << "'\n";
        zero(40 + vendorLength, ((vendorLength + 3) & ~3u) - vendorLength);
        at += (vendorLength + 3) & ~3u;
        for (uint32_t f = 0; f < b[29] && fits(at, 8); f++, at += 8) {
            out << "format " << +b[at] << " " << +b[at + 1] << " " << +b[at + 2] << "\n";
            zero(at + 3, 5);
        }
        for (uint32_t r = 0; r < b[28] && fits(at, 40); r++)
            at = screen(at);
        if (at != b.size())
            out << "LEFT OVER " << b.size() - at << " bytes\n";
        return out.str();
    }

private:
    uint32_t card16(size_t at) const
    {
        return msb ? (uint32_t)b[at] << 8 | b[at + 1] : (uint32_t)b[at] | b[at + 1] << 8;
    }
    uint32_t card32(size_t at) const
    {
        return msb ? card16(at) << 16 | card16(at + 2) : card16(at) | card16(at + 2) << 16;
    }
    bool fits(size_t at, size_t n)
    {
        if (at + n <= b.size())
            return true;
        out << "RUNS PAST THE END at " << at << "\n";
        return false;
    }
    void zero(size_t at, size_t n)
    {
        for (size_t i = at; i < at + n && i < b.size(); i++)
            if (b[i])
                out << " UNUSED BYTE " << i << " IS " << +b[i];
    }
    size_t screen(size_t at)
    {
        out << std::hex << "screen root 0x" << card32(at) << " cmap 0x" << card32(at + 4)
            << " white 0x" << card32(at + 8) << " black 0x" << card32(at + 12) << " masks 0x"
            << card32(at + 16) << std::dec << " size " << card16(at + 20) << "x" << card16(at + 22)
            << " mm " << card16(at + 24) << "x" << card16(at + 26) << " maps " << card16(at + 28)
            << "-" << card16(at + 30) << std::hex << " visual 0x" << card32(at + 32) << std::dec
            << " backing " << +b[at + 36] << " saveunders " << +b[at + 37] << " depth "
            << +b[at + 38] << "\n";
        uint32_t depths = b[at + 39];
        at += 40;
        for (uint32_t d = 0; d < depths && fits(at, 8); d++) {
            uint32_t visuals = card16(at + 2);
            out << " depth " << +b[at] << ":";
            zero(at + 1, 1);
            zero(at + 4, 4);
            at += 8;
            for (uint32_t v = 0; v < visuals && fits(at, 24); v++, at += 24) {
                out << std::hex << " 0x" << card32(at) << std::dec << " class " << +b[at + 4]
                    << " bits " << +b[at + 5] << " entries " << card16(at + 6) << std::hex << " "
                    << card32(at + 8) << "/" << card32(at + 12) << "/" << card32(at + 16)
                    << std::dec << ";";
                zero(at + 20, 4);
            }
            out << "\n";
        }
        return at;
    }

    const std::vector<uint8_t> &b;
    bool msb;
    std::ostringstream out;
};
