// Proxy/requests/xcorewindow_test.cpp - the window and property handlers against a
// fake display, on a screen whose root is a proxy root window of the Head
// and which offers an emulated PseudoColor visual: what the display gets,
// what the client gets back, and the texts that name the client.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/visualfixtures.h"
#include "support/logcapture.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t rootId = 0x500;       // as clients see it
constexpr uint32_t proxyRoot = 0x600;    // the proxy's root window on the Head
constexpr uint32_t realRoot = 0x700;
constexpr uint32_t emulatedVisual = 0x100;
constexpr uint32_t carrierVisual = 0x22;

Bytes changeProperty(uint32_t window, uint32_t property, const std::string &value, uint32_t units)
{
    return Req(X_ChangeProperty, 0).w(window).w(property).w(31).w(8).w(units).raw(value).done();
}

struct WindowBed : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        passUseCoreHandlers(1, 21);
        visuals[0] = plainVisual(0x21, 4, 24);
        visuals[1] = plainVisual(carrierVisual, 5, 24);
        visuals[2] = plainVisual(emulatedVisual, 3, 8);
        visuals[2].carrierVisualId = carrierVisual;
        visuals[2].carrierClass = 5;
        visuals[2].carrierDepth = 24;
        visuals[2].redShift = 16;
        visuals[2].greenShift = 8;
        screen.visuals = visuals;
        screen.visualCount = 3;
        screen.rootVisual = &visuals[0];
        screen.rectangle.width = 640;
        screen.rectangle.height = 480;
        screen.heads = &head;
        head.metaScreen = &screen;
        head.rootWindow = proxyRoot;
        head.realRoot = realRoot;
        savedScreens = proxyState->metaScreens;
        proxyState->metaScreens = &screen;
        ASSERT_TRUE(resInitRow(0));
        ASSERT_TRUE(winCreateRoot(&screen, rootId, 0x21));
        bed.displayReceived(0, 0);
    }
    void TearDown() override
    {
        currentClient = NULL;
        currentLink = NULL;
        resRemove(rootId, resKindNone);
        proxyState->metaScreens = savedScreens;
    }
    // Sends a request; what the display got for it.
    Bytes send(const Bytes &request)
    {
        EXPECT_TRUE(bed.sendFromClient(0, request));
        return bed.displayReceived(0, 0);
    }
    // The display's reply to the last request on the link; what the client got.
    Bytes answer(Bytes reply)
    {
        uint16_t sequence = (uint16_t)client->links[0]->requestsSent;
        reply[2] = (uint8_t)sequence;
        reply[3] = (uint8_t)(sequence >> 8);
        EXPECT_TRUE(bed.sendFromDisplay(0, 0, reply));
        return bed.clientReceived(0);
    }

    ClientBed bed{1};
    ProxyClient *client = nullptr;
    VisualRecord visuals[3];
    MetaScreen screen{};
    Head head{};
    MetaScreen *savedScreens = nullptr;
};

TEST_F(WindowBed, EmulatedWindowGoesToTheDisplayOnItsCarrierAndComesBackAsCreated)
{
    const uint32_t window = 0x200001;
    // Depth 8 on the emulated visual: background pixel 5, a colormap.
    Bytes sent = send(Req(X_CreateWindow, 8).w(window).w(rootId).h(1, 2).h(30, 40).h(0, 1)
                          .w(emulatedVisual).w(0x2 | 0x2000).w(5).w(0x77).done());
    ASSERT_EQ(sent.size(), 40u);
    EXPECT_EQ(sent[1], 24) << "the carrier's depth";
    EXPECT_EQ(le32(&sent[4]), window);
    EXPECT_EQ(le32(&sent[8]), proxyRoot);
    EXPECT_EQ(le32(&sent[24]), carrierVisual);
    EXPECT_EQ(le32(&sent[28]), 0x2002u);
    EXPECT_EQ(le32(&sent[32]), 0x050505u) << "index 5 in every channel";
    EXPECT_EQ(le32(&sent[36]), 0x77u);

    // The display reports the carrier's depth and root: the client sees its own.
    sent = send(Req(X_GetGeometry, 0).w(window).done());
    ASSERT_EQ(sent.size(), 8u);
    Bytes reply = xPacket(1, 24, 0);
    memcpy(&reply[8], &realRoot, 4);
    Bytes got = answer(reply);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], 8);
    EXPECT_EQ(le32(&got[8]), rootId);

    // GetWindowAttributes: the visual back from the carrier.
    send(Req(X_GetWindowAttributes, 0).w(window).done());
    reply = xPacket(1, 0, 0, 3);
    reply[8] = (uint8_t)carrierVisual;
    got = answer(reply);
    ASSERT_EQ(got.size(), 44u);
    EXPECT_EQ(le32(&got[8]), emulatedVisual);

    // ChangeWindowAttributes: its pixels turn into the carrier's as well, and
    // a KeyPress selection goes as it is.
    sent = send(
        Req(X_ChangeWindowAttributes, 0).w(window).w(0x2 | 0x8 | 0x800).w(5).w(7).w(0x1).done());
    ASSERT_GE(sent.size(), 24u);
    EXPECT_EQ(sent[2], 6);
    EXPECT_EQ(le32(&sent[4]), window);
    EXPECT_EQ(le32(&sent[8]), 0x80Au);
    EXPECT_EQ(le32(&sent[12]), 0x050505u);
    EXPECT_EQ(le32(&sent[16]), 0x070707u);
    EXPECT_EQ(le32(&sent[20]), 0x1u);
}

TEST_F(WindowBed, AnEventMaskOnCreationGoesAsSelectedAndAnEmptyOneLeavesTheList)
{
    struct Case {
        uint32_t eventMask;
        uint32_t displayMask;        // the value-mask the display gets
        std::vector<uint32_t> values; // and its values
    } cases[] = {
        // No partner event comes along: on the display it would be a
        // selection of the client's, stopping propagation and taking sent
        // events the client never asked for.
        {0x1, 0x2802, {0x30, 0x1, 0x77}},
        {0x4, 0x2802, {0x30, 0x4, 0x77}},
        {0x0, 0x2002, {0x30, 0x77}},      // nothing: no event-mask at all
    };
    uint32_t window = 0x200001;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eventMask);
        Bytes sent = send(Req(X_CreateWindow, 24).w(window).w(rootId).h(1, 2).h(30, 40).h(0, 1).w(0)
                              .w(0x2 | 0x800 | 0x2000).w(0x30).w(c.eventMask).w(0x77).done());
        ASSERT_EQ(sent.size(), 32 + 4 * c.values.size());
        EXPECT_EQ(sent[2], sent.size() / 4);
        EXPECT_EQ(le32(&sent[4]), window);
        EXPECT_EQ(le32(&sent[8]), proxyRoot);
        EXPECT_EQ(le32(&sent[12]), 0x20001u) << "x 1, y 2";
        EXPECT_EQ(le32(&sent[28]), c.displayMask);
        for (size_t i = 0; i < c.values.size(); i++)
            EXPECT_EQ(le32(&sent[32 + 4 * i]), c.values[i]) << "value " << i;
        EXPECT_NE(resLookupWindow(window), nullptr);
        window++;
    }
}

TEST_F(WindowBed, TheRootKeepsItsIdAndOriginAndIsNeverChanged)
{
    LogCapture hints("xcorewindow_test", {&logXhintChannel});
    Bytes sent = send(Req(X_GetGeometry, 0).w(rootId).done());
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(le32(&sent[4]), proxyRoot);
    Bytes reply = xPacket(1, 24, 0);
    memcpy(&reply[8], &realRoot, 4);
    reply[12] = 3; // x 3, y 4 on the real root
    reply[14] = 4;
    Bytes got = answer(reply);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(le32(&got[8]), rootId);
    EXPECT_EQ(le32(&got[12]), 0u);

    EXPECT_TRUE(send(Req(X_MapWindow, 0).w(rootId).done()).empty());
    EXPECT_TRUE(send(Req(X_UnmapWindow, 0).w(rootId).done()).empty());
    EXPECT_TRUE(send(Req(X_DestroyWindow, 0).w(rootId).done()).empty());
    EXPECT_TRUE(send(Req(X_ConfigureWindow, 0).w(rootId).h(0x1, 0).w(5).done()).empty());
    EXPECT_TRUE(bed.clientReceived(0).empty()) << "no error, no reply";
    ASSERT_EQ(LogCapture::lines().size(), 4u);
    EXPECT_EQ(LogCapture::lines()[0], "No effect for root window in MapWindow #2 by client 1");
    EXPECT_EQ(LogCapture::lines()[3].rfind("No effect for root window in ConfigureWindow #5 ", 0),
              0u);
    EXPECT_NE(resLookupWindow(rootId), nullptr);

    // What a root does take goes to the Head's root window.
    for (const Bytes &request :
         {Req(X_ChangeWindowAttributes, 0).w(rootId).w(0x2).w(0).done(),
          Req(X_GetWindowAttributes, 0).w(rootId).done()}) {
        sent = send(request);
        ASSERT_GE(sent.size(), 8u);
        EXPECT_EQ(le32(&sent[4]), proxyRoot);
    }
}

TEST_F(WindowBed, FirstStringPropertiesNameTheClientWithinTheirValues)
{
    struct Case {
        uint32_t property;
        std::string value;
        uint32_t units;
    } cases[] = {
        {67, "no-nul", 6},                  // WM_CLASS without a class part: ignored
        {67, std::string("xterm\0XTerm\0", 12), 12},
        {67, std::string("a\0Other\0", 8), 8},  // the first one stays
        {39, "first", 5},
        {39, "second", 6},
        {36, "machine!", 7},                // the padding is no part of it
    };
    for (const Case &c : cases) {
        Bytes sent = send(changeProperty(rootId, c.property, c.value, c.units));
        ASSERT_GE(sent.size(), 24u);
        EXPECT_EQ(le32(&sent[4]), proxyRoot);
    }
    EXPECT_STREQ(client->wmClass, "XTerm");
    EXPECT_STREQ(client->wmName, "first");
    EXPECT_STREQ(client->clientMachine, "machine");
    EXPECT_STREQ(scrClientName(client), "XTerm");
    EXPECT_TRUE(static_cast<ProxyWindow *>(resLookupWindow(rootId))->propertiesSet);
    // Longer texts are cut to the fields.
    ASSERT_EQ(bed.connect(), 1);
    ProxyClient *second = bed.client(1);
    std::string longName(40, 'n'), longClass = std::string("i\0", 2) + std::string(40, 'c');
    ASSERT_TRUE(bed.sendFromClient(1, changeProperty(rootId, 39, longName, 40)));
    ASSERT_TRUE(bed.sendFromClient(1, changeProperty(rootId, 67, longClass, 42)));
    bed.pump();
    EXPECT_EQ(std::string(second->wmName), std::string(31, 'n'));
    EXPECT_EQ(std::string(second->wmClass), std::string(31, 'c'));
}

} // namespace
