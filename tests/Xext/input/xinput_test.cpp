// Xext/input/xinput_test.cpp - XInputExtension against a fake display: the
// version is the lowest of 1.5 and the displays' and decides the requests
// and events that exist; clients are told that version, in XIQueryVersion
// too, and the recording tool 2.0; MetaScreen roots become the display's
// windows; counted lists are checked against the length; device events and
// property data reach a client of either byte order whole.
#include "Xext/input/xinput.h"

#include "Proxy/road/displaylink.h"
#include "Xext/blockbed.h"

#include <cstring>
#include <map>

namespace {

// The version each fake display claims, by its display string; 2.0 for
// any other.
std::map<std::string, uint32_t> displayVersions;
uint32_t fakeVersion(Display *display)
{
    auto found = displayVersions.find(DisplayString(display));
    return found == displayVersions.end() ? 2 * 64 : found->second;
}

struct XinputBlock : BlockBed {
    void SetUp() override
    {
        savedQuery = xiVersionQuery;
        xiVersionQuery = fakeVersion;
        displayVersions.clear();
        install(xiInit, "XInputExtension");
        giveScreen();
    }
    void TearDown() override
    {
        for (RealDisplay *real : added) {
            free(real->display);
            passRemoveRealDisplay(real);
        }
        xiVersionQuery = savedQuery;
        memset(client->wmName, 0, sizeof client->wmName);
        BlockBed::TearDown();
    }
    // The init run again with one more display of that version.
    const char *reinitWith(uint32_t version)
    {
        extResetSlot(slot);
        slot->firstEvent = firstEvent;
        slot->firstError = firstError;
        slot->version = 1 * 64 + 5;
        std::string name = ":9" + std::to_string(added.size());
        added.push_back(passAddRealDisplay(name.c_str(), fakeXlibDisplay(name.c_str())));
        displayVersions[name] = version;
        return xiInit(slot);
    }
    // Sends a version request and answers it with the display's version;
    // the version the client was told.
    std::pair<uint32_t, uint32_t> versionTold(uint8_t minor, uint16_t major16, uint16_t minor16)
    {
        BedRequest sent = request(minor);
        if (minor == 1)
            sent.card16(6).card16(0).card32(0x6e706e49).card32(0x7475); // "XInput"
        else
            sent.card16(2).card16(3);
        Bytes body(8, 0);
        wirePut16(&body[0], major16);
        wirePut16(&body[2], minor16);
        body[4] = 1; // XIGetExtensionVersion's present flag
        Bytes reply = roundTrip(sent.done(), body);
        if (reply.size() != 32)
            return {0, 0};
        EXPECT_EQ(card16(reply, 2), clientSequence());
        if (minor == 1) {
            EXPECT_EQ(reply[12], 1) << "the present flag stays the display's";
        }
        return {card16(reply, 8), card16(reply, 10)};
    }

    XiVersionQuery *savedQuery = nullptr;
    std::vector<RealDisplay *> added;
};
BLOCKBED_BYTE_ORDERS(XinputBlock);

TEST_P(XinputBlock, TheVersionIsTheLowestAndDecidesWhatExists)
{
    // One display of 2.0: the default 1.5 caps it, with both later events.
    EXPECT_EQ(slot->version, 1 * 64 + 5);
    EXPECT_EQ(slot->eventCount, 17);
    EXPECT_EQ(slot->errorCount, 5);
    ASSERT_TRUE(bed.sendFromClient(0, request(36).card8(2).card8(0).card16(0).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(36).card8(2).card8(0).card16(0).done());

    // A second display of 1.4: no properties and no DevicePropertyNotify.
    ASSERT_EQ(reinitWith(1 * 64 + 4), nullptr);
    EXPECT_EQ(slot->version, 1 * 64 + 4);
    EXPECT_EQ(slot->eventCount, 16);
    EXPECT_STREQ(proxyState->eventLayouts[firstEvent + 15], "bbsibbs");
    for (uint8_t minor : {36, 37, 38, 39, 40, 44, 48}) {
        SCOPED_TRACE(minor);
        ASSERT_TRUE(bed.sendFromClient(0, request(minor).card16(2).card16(0).done()));
        expectRefused(1, minor, minor);
    }
    // The XInput 2 requests whatever the version.
    ASSERT_TRUE(bed.sendFromClient(0, request(47).card16(2).card16(2).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(47).card16(2).card16(2).done());

    // A third display of exactly 1.3: no DevicePresenceNotify either.
    ASSERT_EQ(reinitWith(1 * 64 + 3), nullptr);
    EXPECT_EQ(slot->version, 1 * 64 + 3);
    EXPECT_EQ(slot->eventCount, 15);

    // A display without XInput: nothing registered.
    const char *message = reinitWith(0);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "Display :92 does not support extension XInputExtension");
}

TEST_P(XinputBlock, ClientsAreToldTheRegisteredVersion)
{
    struct Case {
        const char *name;
        const char *wmName;
        uint8_t minor;
        uint16_t displayMajor, displayMinor;
        uint32_t toldMajor, toldMinor;
    } cases[] = {
        {"GetExtensionVersion", "", 1, 2, 4, 1, 5},
        {"GetExtensionVersion of the recorder", "ortrellxtool", 1, 2, 4, 2, 0},
        {"GetExtensionVersion of a longer name", "ortrellxtool2", 1, 2, 4, 1, 5},
        {"QueryVersion capped", "", 47, 2, 3, 1, 5},
        {"QueryVersion of the recorder capped", "ortrellxtool", 47, 2, 3, 2, 0},
        {"QueryVersion below the cap", "", 47, 1, 4, 1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(client->wmName, 0, sizeof client->wmName);
        strncpy(client->wmName, c.wmName, sizeof client->wmName - 1);
        auto told = versionTold(c.minor, c.displayMajor, c.displayMinor);
        EXPECT_EQ(told.first, c.toldMajor);
        EXPECT_EQ(told.second, c.toldMinor);
    }
}

TEST_P(XinputBlock, RootsBecomeTheDisplaysAndListsFillTheirRequests)
{
    struct Case {
        const char *name;
        BedRequest sent, expected;
    } cases[] = {
        {"SelectExtensionEvent on the root",
         request(6).card32(proxyRoot).card16(2).card16(0).card32(0x1234).card32(0x5678),
         forwarded(6).card32(headRootWindow).card16(2).card16(0).card32(0x1234).card32(0x5678)},
        {"GetSelectedExtensionEvents", request(7).card32(proxyRoot),
         forwarded(7).card32(headRootWindow)},
        {"a window of the client stays", request(9).card32(0x200001),
         forwarded(9).card32(0x200001)},
        {"WarpPointer, both windows",
         request(41)
             .card32(proxyRoot)
             .card32(proxyRoot)
             .words(2, 7)
             .card16(3)
             .card16(4)
             .words(2, 9)
             .card16(2)
             .card16(0),
         forwarded(41)
             .card32(headRootWindow)
             .card32(headRootWindow)
             .words(2, 7)
             .card16(3)
             .card16(4)
             .words(2, 9)
             .card16(2)
             .card16(0)},
        {"ChangeCursor", request(42).card32(proxyRoot).card32(0x200005).card16(2).card16(0),
         forwarded(42).card32(headRootWindow).card32(0x200005).card16(2).card16(0)},
        {"SetDeviceModifierMapping of two keys per modifier",
         request(27).card8(3).card8(2).card16(0).words(4, 0),
         forwarded(27).card8(3).card8(2).card16(0).words(4, 0)},
    };
    client->recordTypes[recordState] = 1;
    client->recordTypes[recordQueries] = 1;
    int taps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), c.expected.done());
        EXPECT_EQ(blockbed::taps(), ++taps);
    }
    struct Refused {
        const char *name;
        BedRequest sent;
    } refused[] = {
        {"a class short", request(6).card32(proxyRoot).card16(2).card16(0).card32(1)},
        {"a class too many", request(8).card32(proxyRoot).card16(0).card16(0).card32(1)},
        {"a name longer than the request", request(1).card16(9).card16(0).card32(0)},
        {"a modifier map short", request(27).card8(3).card8(2).card16(0).words(3, 0)},
        {"WarpPointer short", request(41).words(7, 0)},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.name);
        Bytes sent = c.sent.done();
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        expectRefused(16, (uint32_t)sent.size(), sent[1]);
    }
    EXPECT_EQ(blockbed::taps(), taps) << "refused requests are not recorded";
}

TEST_P(XinputBlock, PropertyDataIsSwappedByItsFormat)
{
    struct Case {
        uint8_t format;
        bool wordsSwapped, shortsSwapped;
    } cases[] = {{32, true, false}, {16, false, true}, {8, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        // ChangeDeviceProperty: property, type, device, format, mode, items.
        BedRequest sent =
            request(37).card32(0x44).card32(0x13).card8(3).card8(c.format).card8(0).card8(0).card32(
                4);
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        Bytes done = sent.done();
        done.insert(done.end(), data, data + 8);
        wirePut16(&done[2], (uint32_t)done.size() / 4, msb);
        ASSERT_TRUE(bed.sendFromClient(0, done));
        Bytes got = bed.displayReceived(0, 0);
        ASSERT_EQ(got.size(), 28u);
        EXPECT_EQ(wireGet32(&got[4]), 0x44u);
        EXPECT_EQ(wireGet32(&got[16]), 4u);
        Bytes expected(data, data + 8);
        if (msb && c.wordsSwapped)
            expected = {4, 3, 2, 1, 8, 7, 6, 5};
        if (msb && c.shortsSwapped)
            expected = {2, 1, 4, 3, 6, 5, 8, 7};
        EXPECT_EQ(Bytes(got.begin() + 20, got.end()), expected);

        // GetDeviceProperty's reply by its format.
        ASSERT_TRUE(
            bed.sendFromClient(0,
                               this->request(39).words(4, 0).card8(3).card8(0).card16(0).done()));
        EXPECT_EQ(bed.displayReceived(0, 0).size(), 24u);
        Bytes reply = xPacket(1, 0, displaySequence(), 2);
        reply[20] = c.format;
        std::copy(data, data + 8, reply.begin() + 32);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
        Bytes answer = bed.clientReceived(0);
        ASSERT_EQ(answer.size(), 40u);
        EXPECT_EQ(answer[20], c.format);
        EXPECT_EQ(Bytes(answer.begin() + 32, answer.end()), expected);
    }
}

TEST_P(XinputBlock, DeviceEventsNoteTheirTimeUnlessSent)
{
    uint32_t savedTime = proxyState->serverTime;
    proxyState->serverTime = 1000;
    struct Case {
        const char *name;
        uint8_t code;
        uint32_t time;
        uint32_t serverTime; // after the event
    } cases[] = {
        {"DeviceKeyPress from the display", (uint8_t)(firstEvent + 1), 2000, 2000},
        {"DeviceButtonPress sent by a client", (uint8_t)(0x80 | (firstEvent + 3)), 3000, 2000},
        {"DeviceMotionNotify from the display", (uint8_t)(firstEvent + 5), 2500, 2500},
        {"an older DeviceKeyRelease", (uint8_t)(firstEvent + 2), 2400, 2500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes event = xPacket(c.code, 7, displaySequence());
        wirePut32(&event[4], c.time);
        wirePut32(&event[8], 0x2A0001);
        wirePut16(&event[20], 0x0102);
        event[31] = 9;
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, event));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[0], c.code);
        EXPECT_EQ(got[1], 7);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(card32(got, 4), c.time);
        EXPECT_EQ(card32(got, 8), 0x2A0001u);
        EXPECT_EQ(card16(got, 20), 0x0102u);
        EXPECT_EQ(got[31], 9);
        EXPECT_EQ(proxyState->serverTime, c.serverTime);
    }
    // DeviceStateNotify: time and valuators converted, key and button bytes not.
    Bytes state = xPacket(firstEvent + 10, 3, displaySequence());
    wirePut32(&state[4], 0x01020304);
    for (int i = 8; i < 20; i++)
        state[i] = (uint8_t)i;
    wirePut32(&state[20], 0x0A0B0C0D);
    wirePut32(&state[28], 0x11223344);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, state));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(card32(got, 4), 0x01020304u);
    for (int i = 8; i < 20; i++)
        EXPECT_EQ(got[i], i);
    EXPECT_EQ(card32(got, 20), 0x0A0B0C0Du);
    EXPECT_EQ(card32(got, 28), 0x11223344u);
    EXPECT_EQ(proxyState->serverTime, 2500u) << "no time is noted";
    proxyState->serverTime = savedTime;
}

} // namespace
