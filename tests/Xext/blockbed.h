// Xext/blockbed.h - one extension block installed by its own init on a
// major of the test's choice, served through the road to a client of
// either byte order against a fake display: a test sends the client's
// requests, reads what the display received and answers as the display.
// A probe Recording takes every class of the client, so a test sees what
// the handler handed the recorder (blockbed::taps()).
#pragma once
// gtest before Xlib, whose None macro it cannot take.
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/bedcommon.h"
#include "Xext/extblock.h"
#include "Xext/trell/tapprobe.h"
#include "runtime/logging.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace blockbed {
inline std::vector<std::string> xErrorLines;
inline TapProbe probe;
// What the client's requests and answers put into a Recording so far.
inline int taps()
{
    return probe.recorded();
}
// The taps that still stand in for the recorder (those that need visuals,
// covered windows or recorded screens) write no entry: they say "UNE" from
// their own module when reached.
inline int standInTaps = 0;
inline void captureLog(LogChannel *channel, const char *file, int, const char *message)
{
    if (channel == logXerrorChannel)
        xErrorLines.push_back(message);
    if (channel == logProblemChannel && strcmp(message, "UNE") == 0 &&
        std::string(file).find("Xext/trell") != std::string::npos)
        standInTaps++;
}
} // namespace blockbed

class BlockBed : public ::testing::TestWithParam<bool> {
protected:
    static constexpr uint8_t major = 150;
    static constexpr uint8_t firstEvent = 100;
    static constexpr uint8_t firstError = 180;

    // The requests in bytes the display got, each whole.
    static std::vector<Bytes> splitRequests(const Bytes &all)
    {
        std::vector<Bytes> out;
        for (size_t at = 0; at + 4 <= all.size();) {
            size_t size = 4 * size_t(wireGet16(&all[at + 2]));
            if (size == 0 || at + size > all.size()) {
                ADD_FAILURE() << "a request cut short at " << at;
                break;
            }
            out.emplace_back(all.begin() + (long)at, all.begin() + (long)(at + size));
            at += size;
        }
        return out;
    }

    // Installs the block with the init in slot `major`, with the display's
    // event and error bases; the version is the registry's default for the
    // name.
    void install(ExtensionInit *init, const char *name)
    {
        ASSERT_NO_FATAL_FAILURE(bedConnectOverCoreHandlers(bed, &client));
        slot = &proxyState->extensionRecords[major];
        slot->firstEvent = firstEvent;
        slot->firstError = firstError;
        const KnownExtension *known = extKnownExtension(name);
        ASSERT_NE(known, nullptr) << name;
        slot->version = known->version;
        ASSERT_EQ(init(slot), nullptr);
        ASSERT_STREQ(slot->name, name);
        client->parser.swapped = msb;
        bed.displayReceived(0, 0);
        savedHook = logWriteHook;
        savedChannels = logSaveChannels();
        savedLogXErrors = logXErrors;
        logWriteHook = blockbed::captureLog;
        logEnable(logXerrorChannel);
        logEnable(logProblemChannel);
        logXErrors = true;
        blockbed::xErrorLines.clear();
        blockbed::standInTaps = 0;
        blockbed::probe.attach(client);
        installed = true;
    }
    void TearDown() override
    {
        if (root)
            resRemove(proxyRoot, 0);
        if (installed) {
            logWriteHook = savedHook;
            logRestoreChannels(savedChannels);
            logXErrors = savedLogXErrors;
        }
        blockbed::probe.detach();
        proxyState->metaScreens = savedScreens;
        extResetAll();
        currentClient = NULL;
        currentLink = NULL;
    }

    BedRequest request(uint8_t minor) const { return BedRequest(msb, major, minor); }
    // The same request as the display must receive it: in the proxy's order.
    BedRequest forwarded(uint8_t minor) const { return BedRequest(false, major, minor); }
    uint16_t displaySequence() const { return (uint16_t)client->links[0]->requestsSent; }
    uint16_t clientSequence() const { return (uint16_t)(client->requestCount & 0xFFFF); }
    uint32_t card16(const Bytes &packet, size_t at) const { return wireGet16(&packet[at], msb); }
    uint32_t card32(const Bytes &packet, size_t at) const { return wireGet32(&packet[at], msb); }

    // Answers the link's round-trip marker so that packets held for it go out.
    void answerMarker()
    {
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, displaySequence())));
    }
    // The display's error for the request just forwarded, as the client gets
    // it once the marker that releases it is answered; the log's X error
    // lines are those of this error alone.
    Bytes relayDisplayError(uint8_t code, uint32_t badValue, uint8_t minor)
    {
        bed.displayReceived(0, 0);
        blockbed::xErrorLines.clear();
        Bytes error = xPacket(0, code, displaySequence());
        wirePut32(&error[4], badValue);
        wirePut16(&error[8], minor);
        error[10] = major;
        EXPECT_TRUE(bed.sendFromDisplay(0, 0, error));
        bed.displayReceived(0, 0);
        answerMarker();
        return bed.clientReceived(0);
    }
    // The request went nowhere but the marker, and the client got the one
    // error for it.
    void expectRefused(uint8_t code, uint32_t badValue, uint8_t minor)
    {
        Bytes toDisplay = bed.displayReceived(0, 0);
        ASSERT_EQ(toDisplay.size(), 4u) << "nothing forwarded but the marker";
        EXPECT_EQ(toDisplay[0], 43);
        answerMarker();
        Bytes error = bed.clientReceived(0);
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], code);
        EXPECT_EQ(card16(error, 2), clientSequence());
        EXPECT_EQ(card32(error, 4), badValue);
        EXPECT_EQ(card16(error, 8), minor);
        EXPECT_EQ(error[10], major);
    }
    // Sends the request and answers it with a reply of extra words whose
    // bytes from 8 on the test fills (in the proxy's order); the reply the
    // client got.
    Bytes roundTrip(const Bytes &sent, const Bytes &replyBody, uint32_t extraWords = 0)
    {
        if (!bed.sendFromClient(0, sent))
            return {};
        bed.displayReceived(0, 0);
        Bytes reply = xPacket(1, 0, displaySequence(), extraWords);
        std::copy(replyBody.begin(), replyBody.end(), reply.begin() + 8);
        if (!bed.sendFromDisplay(0, 0, reply))
            return {};
        return bed.clientReceived(0);
    }

    // One MetaScreen with one Head whose proxy root window stands for the
    // MetaScreen's root on the display; restored by TearDown.
    static constexpr uint32_t proxyRoot = 0x2A;      // as clients see it
    static constexpr uint32_t headRootWindow = 0x5C; // the proxy's root window on the Head
    static constexpr uint32_t headRealRoot = 0x3F;   // the Head's real root
    void giveScreen()
    {
        savedScreens = proxyState->metaScreens;
        head.rootWindow = headRootWindow;
        head.realRoot = headRealRoot;
        head.metaScreen = &screen;
        head.prev = &head;
        screen.heads = &head;
        screen.rootId = proxyRoot;
        screen.headCount = 1;
        screen.prev = &screen;
        proxyState->metaScreens = &screen;
    }
    // The MetaScreen's root window, 500x500, in the roots' resource row; it
    // goes with every window under it at TearDown.
    void giveRoot()
    {
        root = winAlloc();
        ASSERT_NE(root, nullptr);
        root->id = proxyRoot;
        root->inputMasks->window = root->id;
        root->windowClass = 1;
        root->width = root->height = 500;
        root->screen = &screen;
        screen.rootWindow = root;
        ASSERT_EQ(resInitRow(0), 1);
        ASSERT_EQ(resAdd(root->id, resKindWindow, root), 1);
    }

    bool msb = GetParam();
    ClientBed bed{1};
    ProxyClient *client = nullptr;
    ExtensionRecord *slot = nullptr;
    Head head{};
    MetaScreen screen{};
    ProxyWindow *root = nullptr;
    MetaScreen *savedScreens = proxyState->metaScreens;
    LogWriteHook *savedHook = nullptr;
    LogChannel *savedChannels = nullptr;
    bool savedLogXErrors = false;
    bool installed = false;
};

#define BLOCKBED_BYTE_ORDERS(Suite)                                                                \
    INSTANTIATE_TEST_SUITE_P(ByteOrder, Suite, ::testing::Values(false, true),                     \
                             [](const testing::TestParamInfo<bool> &info) {                        \
                                 return info.param ? "MsbFirst" : "LsbFirst";                      \
                             })
