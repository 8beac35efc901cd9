// Xext/extbed.h - one extension block installed over the road's test bed: a
// client of either byte order against fake displays, the block's requests
// built in the client's order, and the errors the proxy answers read back.
#pragma once
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Xext/bedcommon.h"
#include "runtime/logging.h"

#include <string>
#include <vector>

// The extension of the name started on major with the bases given, as the
// registry starts a listed one, for one client of the parameter's byte
// order (true: most significant byte first).
struct ExtBed : ::testing::TestWithParam<bool> {
    ExtBed(int displays, const char *name, uint8_t major, uint8_t firstEvent = 0,
           uint8_t firstError = 0)
        : bed(displays), name(name), major(major), firstEvent(firstEvent), firstError(firstError)
    {
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(bedConnectOverCoreHandlers(bed, &client));
        slot = &proxyState->extensionRecords[major];
        ASSERT_EQ(xproxyInitExtension(name, 0, major, firstEvent, firstError), slot);
        ASSERT_NE(slot->name, nullptr) << "the init failed";
        client->parser.swapped = msb;
        for (int display = 0; display < displays(); display++)
            bed.displayReceived(0, display);
        savedMaxBig = proxyState->maxBigRequestBytes;
    }
    void TearDown() override
    {
        proxyState->maxBigRequestBytes = savedMaxBig;
        extResetAll();
        currentClient = NULL;
        currentLink = NULL;
    }
    int displays() const { return (int)client->linkCount; }
    BedRequest request(uint8_t minor) const { return BedRequest(msb, major, minor); }
    uint16_t displaySequence(int display = 0) const
    {
        return (uint16_t)client->links[display]->requestsSent;
    }
    uint32_t card16(const Bytes &packet, size_t at) const { return wireGet16(&packet[at], msb); }
    uint32_t card32(const Bytes &packet, size_t at) const { return wireGet32(&packet[at], msb); }
    // The one error the client received for its current request, while
    // the display got nothing but the round-trip marker that releases it;
    // of a request of the block's major unless another is given.
    void expectError(uint8_t code, uint32_t badValue, uint8_t minor, int requestMajor = -1)
    {
        // Every link carries a marker of the barrier the error waits for.
        for (int display = 0; display < displays(); display++) {
            Bytes toDisplay = bed.displayReceived(0, display);
            ASSERT_EQ(toDisplay.size(), 4u) << "nothing forwarded but the marker";
            EXPECT_EQ(toDisplay[0], 43);
            ASSERT_TRUE(bed.sendFromDisplay(0, display, xPacket(1, 0, displaySequence(display))));
        }
        Bytes error = bed.clientReceived(0);
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], code);
        EXPECT_EQ(card16(error, 2), client->requestCount & 0xFFFF);
        EXPECT_EQ(card32(error, 4), badValue);
        EXPECT_EQ(card16(error, 8), minor);
        EXPECT_EQ(error[10], requestMajor < 0 ? major : requestMajor);
    }

    bool msb = GetParam();
    ClientBed bed;
    const char *name;
    uint8_t major, firstEvent, firstError;
    ProxyClient *client = nullptr;
    ExtensionRecord *slot = nullptr;
    uint32_t savedMaxBig = 0;
};

inline std::string extByteOrderName(const testing::TestParamInfo<bool> &info)
{
    return info.param ? "MsbFirst" : "LsbFirst";
}
