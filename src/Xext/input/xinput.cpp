// Xext/input/xinput.cpp - the XInputExtension block: X Input 1.x and four XInput 2
// requests, forwarded with the MetaScreen roots of their windows translated;
// the version told to clients is the registered one, capped also in
// XIQueryVersion's answer.
#include "Xext/input/xinput.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/misc.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/byteswap.h"
#include "Xext/extblock.h"
#include "Xext/trell/trell.h"
#include "runtime/memory.h"
#include "xhelpers/divede.h"
#include "xhelpers/misc.h"

#include <X11/Xproto.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/XIproto.h>

#include <cstring>
#include <initializer_list>
#include <iterator>

XiVersionQuery *xiVersionQuery = xrcXInputVersion;

namespace {

constexpr uint16_t version(uint16_t major, uint16_t minor)
{
    return (uint16_t)(major * 64 + minor);
}

// What the recording tool is always told.
constexpr const char recorderName[] = "ortrellxtool";
constexpr uint16_t recorderVersion = version(2, 0);

constexpr uint8_t getDevicePropertyMinor = 39;

void xiClose()
{
    proxyState->extensions.xiRecord = NULL;
}

// The version the current client is told.
uint16_t clientVersion()
{
    if (strncmp(currentClient->wmName, recorderName, sizeof currentClient->wmName) == 0)
        return recorderVersion;
    return proxyState->extensions.xiRecord->version;
}

// ---- Requests ----

// The windows at the offsets become the display's (a MetaScreen root its
// first Head's proxy root window) in the forwarded copy only, so a
// recording keeps the client's ids.
void forwardWindows(const ExtRequestRow *row, uint8_t *request, uint32_t length,
                    std::initializer_list<uint32_t> offsets)
{
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return;
    for (uint32_t at : offsets)
        wirePut32(copy + at, resToDisplayId(xcoreCard32(request + at), resKindWindow));
}

void windowAt4(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    forwardWindows(row, request, length, {4});
}

// XIGetExtensionVersion (1): the name's length decides the request's.
void getExtensionVersion(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 8 + xcorePad4(xcoreCard16(request + 4))))
        return;
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// XISelectExtensionEvent (6) and XIChangeDeviceDontPropagateList (8): a
// window, then as many event classes as the count at bytes 8-9 says.
void eventClassList(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (xcoreCheckLength(request, length, 12 + 4 * (uint64_t)xcoreCard16(request + 8)))
        windowAt4(row, request, length);
}

// XISetDeviceModifierMapping (27): eight keycodes for every key per
// modifier of byte 5.
void setModifierMapping(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 8 + 8 * (uint64_t)request[5]))
        return;
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// XIChangeDeviceProperty (37): the data from byte 20 by the format at byte
// 13; the row's layout has converted the fixed part.
void changeDeviceProperty(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (currentClient->parser.swapped) {
        uint8_t format = request[13];
        swapByLayout(format == 32 ? "I" : format == 16 ? "S" : "", request + 20, request + length);
    }
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

void warpPointer(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    forwardWindows(row, request, length, {4, 8});
}

// XIChangeCursor (42): the window sets the client's current drawable and
// MetaScreen for the recorder, and again for the forward.
void changeCursor(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t window = xcoreCard32(request + 4);
    resLookupDrawable(currentClient, window);
    extBlockTap(row, request, length);
    resLookupDrawable(currentClient, window);
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, resToDisplayId(window, resKindWindow));
}

// ---- Replies ----

// XIGetExtensionVersion: only the version changes; the present flag and the
// rest stay the display's.
void extensionVersionReply(uint8_t *reply, uint32_t)
{
    uint16_t told = clientVersion();
    wirePut16(reply + 8, told / 64);
    wirePut16(reply + 10, told % 64);
}

// XIQueryVersion: the display's XInput 2 version, but never above what the
// client is told the extension is.
void queryVersionReply(uint8_t *reply, uint32_t)
{
    uint16_t told = clientVersion();
    uint32_t major = wireGet16(reply + 8), minor = wireGet16(reply + 10);
    if (major > told / 64u || (major == told / 64u && minor > told % 64u)) {
        wirePut16(reply + 8, told / 64);
        wirePut16(reply + 10, told % 64);
    }
}

void deviceFocusReply(uint8_t *reply, uint32_t)
{
    mainNoteServerTime(wireGet32(reply + 12), currentLink);
}

// XIGetDeviceProperty: the data by the format the reply carries at byte 20.
int getDevicePropertyReply(uint8_t *reply, uint32_t length)
{
    xcoreReplySequence(reply);
    uint8_t format = reply[20];
    seqSendReply(reply, length,
                 format == 32   ? "bbsiiiibbsI"
                 : format == 16 ? "bbsiiiibbsS"
                                : "bbsiiiibbs");
    return 0;
}

// Minors 1 to 35, every version.
const ExtRequestRow xiRequests[] = {
    {.minor = X_GetExtensionVersion,
     .name = "XIGetExtensionVersion",
     .layout = "bbss",
     .length = atLeast(8),
     .tap = extTapQuery,
     .handler = getExtensionVersion,
     .replyLayout = "bbsiss",
     .replyFix = extensionVersionReply},
    {.minor = X_ListInputDevices,
     .name = "XIListInputDevices",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "H-3"},
    {.minor = X_OpenDevice,
     .name = "XIOpenDevice",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapState,
     .replyLayout = "bbsi"},
    {.minor = X_CloseDevice,
     .name = "XICloseDevice",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapState},
    {.minor = X_SetDeviceMode,
     .name = "XISetDeviceMode",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapState,
     .replyLayout = "bbsi"},
    {.minor = X_SelectExtensionEvent,
     .name = "XISelectExtensionEvent",
     .layout = "bbsissI",
     .length = atLeast(12),
     .tap = extTapState,
     .handler = eventClassList},
    {.minor = X_GetSelectedExtensionEvents,
     .name = "XIGetSelectedExtensionEvents",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = windowAt4,
     .replyLayout = "bbsissI"},
    {.minor = X_ChangeDeviceDontPropagateList,
     .name = "XIChangeDeviceDontPropagateList",
     .layout = "bbsisbbI",
     .length = atLeast(12),
     .tap = extTapState,
     .handler = eventClassList},
    {.minor = X_GetDeviceDontPropagateList,
     .name = "XIGetDeviceDontPropagateList",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = windowAt4,
     .replyLayout = "bbsis"},
    {.minor = X_GetDeviceMotionEvents,
     .name = "XIGetDeviceMotionEvents",
     .layout = "bbsii",
     .length = exact(16),
     .tap = extTapQuery,
     .replyLayout = "bbsii"},
    {.minor = X_ChangeKeyboardDevice,
     .name = "XIChangeKeyboardDevice",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapState,
     .replyLayout = "bbsi"},
    {.minor = X_ChangePointerDevice,
     .name = "XIChangePointerDevice",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapState,
     .replyLayout = "bbsi"},
    {.minor = X_GrabDevice,
     .name = "XIGrabDevice",
     .layout = "bbsiisbbbbsI",
     .length = atLeast(20),
     .tap = extTapState,
     .handler = windowAt4,
     .replyLayout = "bbsi"},
    {.minor = X_UngrabDevice,
     .name = "XIUngrabDevice",
     .layout = "bbsi",
     .length = exact(12),
     .tap = extTapState},
    {.minor = X_GrabDeviceKey,
     .name = "XIGrabDeviceKey",
     .layout = "bbsissbbbbbbbbI",
     .length = atLeast(20),
     .tap = extTapState,
     .handler = windowAt4},
    {.minor = X_UngrabDeviceKey,
     .name = "XIUngrabDeviceKey",
     .layout = "bbsis",
     .length = exact(16),
     .tap = extTapState,
     .handler = windowAt4},
    {.minor = X_GrabDeviceButton,
     .name = "XIGrabDeviceButton",
     .layout = "bbsibbssbbbbbbI",
     .length = atLeast(20),
     .tap = extTapState,
     .handler = windowAt4},
    {.minor = X_UngrabDeviceButton,
     .name = "XIUngrabDeviceButton",
     .layout = "bbsis",
     .length = exact(16),
     .tap = extTapState,
     .handler = windowAt4},
    {.minor = X_AllowDeviceEvents,
     .name = "XIAllowDeviceEvents",
     .layout = "bbsi",
     .length = exact(12),
     .tap = extTapState},
    {.minor = X_GetDeviceFocus,
     .name = "XIGetDeviceFocus",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiii",
     .replyFix = deviceFocusReply},
    {.minor = X_SetDeviceFocus,
     .name = "XISetDeviceFocus",
     .layout = "bbsii",
     .length = exact(16),
     .tap = extTapState,
     .handler = windowAt4},
    {.minor = X_GetFeedbackControl,
     .name = "XIGetFeedbackControl",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsis"},
    {.minor = X_ChangeFeedbackControl,
     .name = "XIChangeFeedbackControl",
     .layout = "bbsi",
     .length = atLeast(12),
     .tap = extTapState},
    {.minor = X_GetDeviceKeyMapping,
     .name = "XIGetDeviceKeyMapping",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsibbbbI"},
    {.minor = X_ChangeDeviceKeyMapping,
     .name = "XIChangeDeviceKeyMapping",
     .layout = "bbsbbbbI",
     .length = atLeast(8),
     .tap = extTapState},
    {.minor = X_GetDeviceModifierMapping,
     .name = "XIGetDeviceModifierMapping",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsi"},
    {.minor = X_SetDeviceModifierMapping,
     .name = "XISetDeviceModifierMapping",
     .layout = "bbs",
     .length = atLeast(8),
     .tap = extTapState,
     .handler = setModifierMapping,
     .replyLayout = "bbsi"},
    {.minor = X_GetDeviceButtonMapping,
     .name = "XIGetDeviceButtonMapping",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsi"},
    {.minor = X_SetDeviceButtonMapping,
     .name = "XISetDeviceButtonMapping",
     .layout = "bbs",
     .length = atLeast(8),
     .tap = extTapState,
     .replyLayout = "bbsi"},
    {.minor = X_QueryDeviceState,
     .name = "XIQueryDeviceState",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsi"},
    {.minor = X_SendExtensionEvent,
     .name = "XISendExtensionEvent",
     .layout = "bbsibbs",
     .length = atLeast(16),
     .tap = extTapState,
     .handler = windowAt4},
    {.minor = X_DeviceBell,
     .name = "XIDeviceBell",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapState},
    {.minor = X_SetDeviceValuators,
     .name = "XISetDeviceValuators",
     .layout = "bbsbbbbI",
     .length = atLeast(8),
     .tap = extTapState,
     .replyLayout = "bbsi"},
    {.minor = X_GetDeviceControl,
     .name = "XIGetDeviceControl",
     .layout = "bbss",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsibbbbiiiiissI"},
    {.minor = X_ChangeDeviceControl,
     .name = "XIChangeDeviceControl",
     .layout = "bbssbbssbbbbI",
     .length = atLeast(8),
     .tap = extTapState,
     .replyLayout = "bbsi"},
};

// Minors 36 to 39: device properties, from version 1.5 on.
const ExtRequestRow xiPropertyRequests[] = {
    {.minor = X_ListDeviceProperties,
     .name = "XIListDeviceProperties",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapState,
     .replyLayout = "bbsissI"},
    {.minor = X_ChangeDeviceProperty,
     .name = "XIChangeDeviceProperty",
     .layout = "bbsiibbbbi",
     .length = atLeast(20),
     .tap = extTapState,
     .handler = changeDeviceProperty},
    {.minor = X_DeleteDeviceProperty,
     .name = "XIDeleteDeviceProperty",
     .layout = "bbsi",
     .length = exact(12),
     .tap = extTapState},
    // The reply's layout depends on its format: a handler of its own.
    {.minor = getDevicePropertyMinor,
     .name = "XIGetDeviceProperty",
     .layout = "bbsiiii",
     .length = exact(24),
     .tap = extTapState,
     .replyLayout = "bbsiiiibbs"},
};

// The XInput 2 requests served whatever the version.
const ExtRequestRow xi2Requests[] = {
    {.minor = X_XIQueryVersion,
     .name = "XIQueryVersion",
     .layout = "bbsss",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiss",
     .replyFix = queryVersionReply},
    {.minor = X_XIWarpPointer,
     .name = "XIWarpPointer",
     .layout = "bbsiiiissiis",
     .length = exact(36),
     .tap = extTapState,
     .handler = warpPointer},
    {.minor = X_XIChangeCursor,
     .name = "XIChangeCursor",
     .layout = "bbsiis",
     .length = exact(16),
     .tap = extTapState,
     .handler = changeCursor},
    {.minor = X_XIChangeHierarchy,
     .name = "XIChangeHierarchy",
     .layout = "H99",
     .length = atLeast(8),
     .tap = extTapState},
};

// ---- Events ----

// A device event from the display: its time advances the server's unless
// SendEvent made it, and its class of recording decides the tap.
int deviceEvent(uint8_t *event, RecordClass recordClass, void (*tap)(const uint8_t *))
{
    xproxyMapSequence(currentLink, wireGet16(event + 2));
    wirePut16(event + 2, currentClient->currentSequence);
    if (!(event[0] & 0x80))
        mainNoteServerTime(wireGet32(event + 4), currentLink);
    if (xcoreRecords(recordClass))
        tap(event);
    seqSendEvent(event, "bbsiiiisssss", 0);
    return 0;
}

int keyEvent(uint8_t *event)
{
    return deviceEvent(event, recordKeys, trellRecordKeyEvent);
}

int buttonEvent(uint8_t *event)
{
    return deviceEvent(event, recordButtons, trellRecordButtonEvent);
}

const ExtEventRow xiEvents[] = {
    {.name = "DeviceValuator", .layout = "bbssbbI", .code = XI_DeviceValuator},
    {.name = "DeviceKeyPress",
     .layout = "bbsiiiisssss",
     .timeOffset = 4,
     .handler = keyEvent,
     .code = XI_DeviceKeyPress},
    {.name = "DeviceKeyRelease",
     .layout = "bbsiiiisssss",
     .timeOffset = 4,
     .handler = keyEvent,
     .code = XI_DeviceKeyRelease},
    {.name = "DeviceButtonPress",
     .layout = "bbsiiiisssss",
     .timeOffset = 4,
     .handler = buttonEvent,
     .code = XI_DeviceButtonPress},
    {.name = "DeviceButtonRelease",
     .layout = "bbsiiiisssss",
     .timeOffset = 4,
     .handler = buttonEvent,
     .code = XI_DeviceButtonRelease},
    {.name = "DeviceMotionNotify",
     .layout = "bbsiiiisssss",
     .timeOffset = 4,
     .code = XI_DeviceMotionNotify},
    {.name = "DeviceFocusIn", .layout = "bbsii", .timeOffset = 4, .code = XI_DeviceFocusIn},
    {.name = "DeviceFocusOut", .layout = "bbsii", .timeOffset = 4, .code = XI_DeviceFocusOut},
    {.name = "ProximityIn", .layout = "bbsiiiisssss", .timeOffset = 4, .code = XI_ProximityIn},
    {.name = "ProximityOut", .layout = "bbsiiiisssss", .timeOffset = 4, .code = XI_ProximityOut},
    {.name = "DeviceStateNotify", .layout = "bbsibbbbbbbbbbbbiii", .code = XI_DeviceStateNotify},
    {.name = "DeviceMappingNotify",
     .layout = "bbsbbbbi",
     .timeOffset = 8,
     .code = XI_DeviceMappingNotify},
    {.name = "ChangeDeviceNotify",
     .layout = "bbsi",
     .timeOffset = 4,
     .code = XI_ChangeDeviceNotify},
    {.name = "DeviceKeyStateNotify", .layout = "bbs", .code = XI_DeviceKeystateNotify},
    {.name = "DeviceButtonStateNotify", .layout = "bbs", .code = XI_DeviceButtonstateNotify},
};

const ExtEventRow xiPresenceEvent[] = {{.name = "DevicePresenceNotify",
                                        .layout = "bbsibbs",
                                        .timeOffset = 4,
                                        .code = XI_DevicePresenceNotify}};
const ExtEventRow xiPropertyEvent[] = {{.name = "DevicePropertyNotify",
                                        .layout = "bbsii",
                                        .timeOffset = 4,
                                        .code = XI_DevicePropertyNotify}};

const ExtErrorRow xiErrors[] = {
    {.name = "XIBadDevice",
     .logText = "XIBadDevice",
     .style = extValueDecimal,
     .code = XI_BadDevice},
    {.name = "XIBadEvent", .logText = "XIBadEvent", .style = extValueDecimal, .code = XI_BadEvent},
    {.name = "XIBadMode", .logText = "XIBadMode", .style = extValueDecimal, .code = XI_BadMode},
    {.name = "XIDeviceBusy",
     .logText = "XIDeviceBusy",
     .style = extValueDecimal,
     .code = XI_DeviceBusy},
    {.name = "XIBadClass", .logText = "XIBadClass", .style = extValueDecimal, .code = XI_BadClass},
};

// The lowest of the record's version and every display's; a message when
// a display has no XInput.
const char *lowerToDisplays(ExtensionRecord *slot)
{
    for (RealDisplay *real = realDisplayList; real; real = real->next) {
        uint32_t displayVersion = real->display ? xiVersionQuery(real->display) : 0;
        if (displayVersion == 0)
            return msgFormat("Display %s does not support extension %s",
                             real->display ? xmiscShortDisplayName(real->display) : real->name,
                             "XInputExtension");
        if (displayVersion < slot->version)
            slot->version = (uint16_t)displayVersion;
    }
    return NULL;
}

} // namespace

const char *xiInit(ExtensionRecord *slot)
{
    if (const char *message = lowerToDisplays(slot))
        return message;
    if (const char *message = extRegister(slot, "XInputExtension", 18, 5))
        return message;
    slot->closeHook = xiClose;
    extBlockStoreRequests(slot, xiRequests, std::size(xiRequests));
    extBlockStoreEvents(slot, xiEvents, std::size(xiEvents));
    if (slot->version > version(1, 3))
        extBlockStoreEvents(slot, xiPresenceEvent, 1);
    if (slot->version > version(1, 4)) {
        extBlockStoreRequests(slot, xiPropertyRequests, std::size(xiPropertyRequests));
        proxyState->replyHandlers[slot->major + 256 * getDevicePropertyMinor] =
            getDevicePropertyReply;
        extBlockStoreEvents(slot, xiPropertyEvent, 1);
    }
    extBlockStoreRequests(slot, xi2Requests, std::size(xi2Requests));
    extBlockStoreErrors(slot, xiErrors, std::size(xiErrors));
    proxyState->extensions.xiRecord = slot;
    return NULL;
}
