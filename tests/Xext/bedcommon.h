// Xext/bedcommon.h - what the tests that drive an extension block through
// the road's test bed share: the client connected over the real core
// handlers, and requests built in the client's byte order.
#pragma once
#include <gtest/gtest.h>

#include "Proxy/extregistry.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"

#include <cstdint>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// A request in a client's byte order; done() fills in the length of what
// was built (a multiple of 4 by construction).
struct BedRequest {
    bool msb;
    Bytes bytes;
    BedRequest(bool msb, uint8_t major, uint8_t minor) : msb(msb), bytes{major, minor, 0, 0} {}
    BedRequest &card8(uint32_t value)
    {
        bytes.push_back((uint8_t)value);
        return *this;
    }
    BedRequest &card16(uint32_t value)
    {
        bytes.resize(bytes.size() + 2);
        wirePut16(&bytes[bytes.size() - 2], value, msb);
        return *this;
    }
    BedRequest &card32(uint32_t value)
    {
        return msb ? card16(value >> 16).card16(value & 0xFFFF)
                   : card16(value & 0xFFFF).card16(value >> 16);
    }
    BedRequest &words(uint32_t n, uint32_t value)
    {
        for (uint32_t i = 0; i < n; i++)
            card32(value);
        return *this;
    }
    Bytes done() const
    {
        Bytes request = bytes;
        wirePut16(&request[2], (uint32_t)request.size() / 4, msb);
        return request;
    }
};

// Connects the bed's first client and puts the real core handlers back over
// the pass-through ones, keeping the id layout the client's setup gave; the
// extension registry is left empty for the test's block.
inline void bedConnectOverCoreHandlers(ClientBed &bed, ProxyClient **client)
{
    ASSERT_TRUE(bed.ok()) << bed.error();
    ASSERT_EQ(bed.connect(), 0) << bed.error();
    *client = bed.client(0);
    ASSERT_NE(*client, nullptr);
    uint32_t idShift = proxyState->idShift, idMask = proxyState->idMask;
    xcoreInit();
    proxyState->idShift = idShift;
    proxyState->idMask = idMask;
    extResetAll();
}
