// Xext/forwarded/hpext.cpp - the HPExtension block. Minor 1 and minors 25-35 are
// requests the proxy knows only by their header: at least 4 bytes, only the
// length field converted for a client of the other byte order, forwarded
// whole, and their replies go back with only their header converted.
#include "Xext/forwarded/hpext.h"

#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Xext/extblock.h"

#include <iterator>

namespace {

// The reply of HPRegisterWindow and HPUnRegisterWindow: three words, 80
// bytes, four words.
const char registrationReply[] = "bbsiii"
                                 "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
                                 "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
                                 "iiii";

void forwardWindowAt(const ExtRequestRow *row, uint8_t *request, uint32_t length, uint32_t at)
{
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + at, resToDisplayId(xcoreCard32(request + at), resKindWindow));
}

// A MetaScreen's root becomes the proxy's root window on its first Head;
// any other window goes on as it is.
void forwardWithWindow(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    forwardWindowAt(row, request, length, 4);
}

void forwardWithSecondWindow(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    forwardWindowAt(row, request, length, 8);
}

// Every request is state-changing for the recorder.
const ExtRequestRow hpRequests[] = {
    {.minor = 1,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 2,
     .name = "HPListInputDevices",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapState,
     .replyLayout = "bbsiii"},
    {.minor = 3,
     .name = "HPSetInputDevice",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState,
     .replyLayout = "bbsii"},
    {.minor = 4,
     .name = "HPGetExtEventMask",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState,
     .replyLayout = "bbsiii"},
    {.minor = 5,
     .name = "HPGetDeviceFocus",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState,
     .replyLayout = "bbsii"},
    {.minor = 6,
     .name = "HPGetClipList",
     .layout = "bbsiii",
     .length = exact(16),
     .tap = extTapState,
     .handler = forwardWithWindow,
     .replyLayout = "bbsissssi"},
    {.minor = 7,
     .name = "HPGrabDevice",
     .layout = "bbsiiii",
     .length = exact(24),
     .tap = extTapState,
     .handler = forwardWithWindow,
     .replyLayout = "bbsii"},
    {.minor = 8,
     .name = "HPSetDeviceFocus",
     .layout = "bbsiii",
     .length = exact(20),
     .tap = extTapState,
     .handler = forwardWithWindow},
    {.minor = 9,
     .name = "HPUnGrabDevice",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState},
    {.minor = 10,
     .name = "HPSelectExtensionEvent",
     .layout = "bbsiii",
     .length = exact(16),
     .tap = extTapState,
     .handler = forwardWithWindow},
    {.minor = 11,
     .name = "HPGetCurrentDeviceMask",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState,
     .handler = forwardWithWindow,
     .replyLayout = "bbsii"},
    {.minor = 12, .name = "HPEnableReset", .layout = "bbs", .length = exact(4), .tap = extTapState},
    {.minor = 13,
     .name = "HPDisableReset",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapState},
    {.minor = 14,
     .name = "HPGetDeviceMotionEvents",
     .layout = "bbsiiii",
     .length = exact(20),
     .tap = extTapState,
     .handler = forwardWithWindow,
     .replyLayout = "bbsiis"},
    {.minor = 15,
     .name = "HPGrabDeviceButton",
     .layout = "bbsiiis",
     .length = exact(24),
     .tap = extTapState,
     .handler = forwardWithWindow},
    {.minor = 16,
     .name = "HPUngrabDeviceButton",
     .layout = "bbsiis",
     .length = exact(16),
     .tap = extTapState,
     .handler = forwardWithWindow},
    {.minor = 17,
     .name = "HPGrabDeviceKey",
     .layout = "bbsiis",
     .length = exact(20),
     .tap = extTapState,
     .handler = forwardWithWindow},
    {.minor = 18,
     .name = "HPUngrabDeviceKey",
     .layout = "bbsiis",
     .length = exact(16),
     .tap = extTapState,
     .handler = forwardWithWindow},
    {.minor = 19,
     .name = "HPDeviceAutoRepeatOn",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState},
    {.minor = 20,
     .name = "HPDeviceAutoRepeatOff",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState},
    {.minor = 21,
     .name = "HPPrompt",
     .layout = "bbsi",
     .length = exact(12),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 22,
     .name = "HPAcknowledge",
     .layout = "bbsi",
     .length = exact(12),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 23,
     .name = "HPRegisterWindow",
     .layout = "bbsiii",
     .length = exact(16),
     .tap = extTapState,
     .handler = forwardWithWindow,
     .replyLayout = registrationReply},
    {.minor = 24,
     .name = "HPUnRegisterWindow",
     .layout = "bbsiii",
     .length = exact(16),
     .tap = extTapState,
     .handler = forwardWithWindow,
     .replyLayout = registrationReply},
    {.minor = 25,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 26,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 27,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 28,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 29,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 30,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 31,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 32,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 33,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 34,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 35,
     .name = "HPExtension",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapState,
     .replyLayout = "bbs"},
    {.minor = 36,
     .name = "HPGetClipLists",
     .layout = "bbsI",
     .length = atLeast(16),
     .tap = extTapState,
     .handler = forwardWithWindow,
     .replyLayout = "bbsissssiS"},
    {.minor = 37,
     .name = "HPSSChange",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState,
     .handler = forwardWithSecondWindow,
     .replyLayout = "bbsiii"},
};

const ExtEventRow hpEvents[] = {
    {.name = "HPEvent1", .layout = "bbs", .code = 0},
    {.name = "HPEvent2", .layout = "bbs", .code = 1},
    {.name = "HPEvent3", .layout = "bbs", .code = 2},
    {.name = "HPEvent4", .layout = "bbs", .code = 3},
    {.name = "HPEvent5", .layout = "bbs", .code = 4},
    {.name = "HPEvent6", .layout = "bbs", .code = 5},
    {.name = "HPEvent7", .layout = "bbs", .code = 6},
    {.name = "HPEvent8", .layout = "bbs", .code = 7},
    {.name = "HPEvent9", .layout = "bbs", .code = 8},
    {.name = "HPEvent10", .layout = "bbs", .code = 9},
    {.name = "HPEvent11", .layout = "bbs", .code = 10},
    {.name = "HPEvent12", .layout = "bbs", .code = 11},
};

// The bad value in decimal.
const ExtErrorRow hpErrors[] = {
    {.name = "HPError1", .logText = "HPerror1", .style = extValueDecimal, .code = 0},
    {.name = "HPError2", .logText = "HPerror2", .style = extValueDecimal, .code = 1},
    {.name = "HPError3", .logText = "HPerror3", .style = extValueDecimal, .code = 2},
};

const ExtensionBlock hpBlock = {
    "HPExtension",
    hpRequests,
    std::size(hpRequests),
    hpEvents,
    std::size(hpEvents),
    hpErrors,
    std::size(hpErrors),
    NULL,
    NULL,
};

} // namespace

const char *hpInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &hpBlock);
}
