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
        swapByLayout(format == 32 ? "I" : format == 16 ? "S" : "", request + 20,
                     request + length);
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
                 format == 32 ? "bbsiiiibbsI" : format == 16 ? "bbsiiiibbsS" : "bbsiiiibbs");
    return 0;
}

// Minors 1 to 35, every version.
const ExtRequestRow xiRequests[] = {
    {1, "XIGetExtensionVersion", "bbss", atLeast(8), extTapQuery, getExtensionVersion, "bbsiss",
     extensionVersionReply},
    {2, "XIListInputDevices", "bbs", exact(4), extTapQuery, NULL, "H-3", NULL},
    {3, "XIOpenDevice", "bbs", exact(8), extTapState, NULL, "bbsi", NULL},
    {4, "XICloseDevice", "bbs", exact(8), extTapState, NULL, NULL, NULL},
    {5, "XISetDeviceMode", "bbs", exact(8), extTapState, NULL, "bbsi", NULL},
    {6, "XISelectExtensionEvent", "bbsissI", atLeast(12), extTapState, eventClassList, NULL,
     NULL},
    {7, "XIGetSelectedExtensionEvents", "bbsi", exact(8), extTapQuery, windowAt4, "bbsissI",
     NULL},
    {8, "XIChangeDeviceDontPropagateList", "bbsisbbI", atLeast(12), extTapState,
     eventClassList, NULL, NULL},
    {9, "XIGetDeviceDontPropagateList", "bbsi", exact(8), extTapQuery, windowAt4, "bbsis",
     NULL},
    {10, "XIGetDeviceMotionEvents", "bbsii", exact(16), extTapQuery, NULL, "bbsii", NULL},
    {11, "XIChangeKeyboardDevice", "bbs", exact(8), extTapState, NULL, "bbsi", NULL},
    {12, "XIChangePointerDevice", "bbs", exact(8), extTapState, NULL, "bbsi", NULL},
    {13, "XIGrabDevice", "bbsiisbbbbsI", atLeast(20), extTapState, windowAt4, "bbsi", NULL},
    {14, "XIUngrabDevice", "bbsi", exact(12), extTapState, NULL, NULL, NULL},
    {15, "XIGrabDeviceKey", "bbsissbbbbbbbbI", atLeast(20), extTapState, windowAt4, NULL, NULL},
    {16, "XIUngrabDeviceKey", "bbsis", exact(16), extTapState, windowAt4, NULL, NULL},
    {17, "XIGrabDeviceButton", "bbsibbssbbbbbbI", atLeast(20), extTapState, windowAt4, NULL,
     NULL},
    {18, "XIUngrabDeviceButton", "bbsis", exact(16), extTapState, windowAt4, NULL, NULL},
    {19, "XIAllowDeviceEvents", "bbsi", exact(12), extTapState, NULL, NULL, NULL},
    {20, "XIGetDeviceFocus", "bbs", exact(8), extTapQuery, NULL, "bbsiii", deviceFocusReply},
    {21, "XISetDeviceFocus", "bbsii", exact(16), extTapState, windowAt4, NULL, NULL},
    {22, "XIGetFeedbackControl", "bbs", exact(8), extTapQuery, NULL, "bbsis", NULL},
    {23, "XIChangeFeedbackControl", "bbsi", atLeast(12), extTapState, NULL, NULL, NULL},
    {24, "XIGetDeviceKeyMapping", "bbs", exact(8), extTapQuery, NULL, "bbsibbbbI", NULL},
    {25, "XIChangeDeviceKeyMapping", "bbsbbbbI", atLeast(8), extTapState, NULL, NULL, NULL},
    {26, "XIGetDeviceModifierMapping", "bbs", exact(8), extTapQuery, NULL, "bbsi", NULL},
    {27, "XISetDeviceModifierMapping", "bbs", atLeast(8), extTapState, setModifierMapping,
     "bbsi", NULL},
    {28, "XIGetDeviceButtonMapping", "bbs", exact(8), extTapQuery, NULL, "bbsi", NULL},
    {29, "XISetDeviceButtonMapping", "bbs", atLeast(8), extTapState, NULL, "bbsi", NULL},
    {30, "XIQueryDeviceState", "bbs", exact(8), extTapQuery, NULL, "bbsi", NULL},
    {31, "XISendExtensionEvent", "bbsibbs", atLeast(16), extTapState, windowAt4, NULL, NULL},
    {32, "XIDeviceBell", "bbs", exact(8), extTapState, NULL, NULL, NULL},
    {33, "XISetDeviceValuators", "bbsbbbbI", atLeast(8), extTapState, NULL, "bbsi", NULL},
    {34, "XIGetDeviceControl", "bbss", exact(8), extTapQuery, NULL, "bbsibbbbiiiiissI", NULL},
    {35, "XIChangeDeviceControl", "bbssbbssbbbbI", atLeast(8), extTapState, NULL, "bbsi", NULL},
};

// Minors 36 to 39: device properties, from version 1.5 on.
const ExtRequestRow xiPropertyRequests[] = {
    {36, "XIListDeviceProperties", "bbs", exact(8), extTapState, NULL, "bbsissI", NULL},
    {37, "XIChangeDeviceProperty", "bbsiibbbbi", atLeast(20), extTapState, changeDeviceProperty,
     NULL, NULL},
    {38, "XIDeleteDeviceProperty", "bbsi", exact(12), extTapState, NULL, NULL, NULL},
    // The reply's layout depends on its format: a handler of its own.
    {getDevicePropertyMinor, "XIGetDeviceProperty", "bbsiiii", exact(24), extTapState, NULL,
     "bbsiiiibbs", NULL},
};

// The XInput 2 requests served whatever the version.
const ExtRequestRow xi2Requests[] = {
    {47, "XIQueryVersion", "bbsss", exact(8), extTapQuery, NULL, "bbsiss", queryVersionReply},
    {41, "XIWarpPointer", "bbsiiiissiis", exact(36), extTapState, warpPointer, NULL, NULL},
    {42, "XIChangeCursor", "bbsiis", exact(16), extTapState, changeCursor, NULL, NULL},
    {43, "XIChangeHierarchy", "H99", atLeast(8), extTapState, NULL, NULL, NULL},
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
    {"DeviceValuator", "bbssbbI", 0, NULL},
    {"DeviceKeyPress", "bbsiiiisssss", 4, keyEvent},
    {"DeviceKeyRelease", "bbsiiiisssss", 4, keyEvent},
    {"DeviceButtonPress", "bbsiiiisssss", 4, buttonEvent},
    {"DeviceButtonRelease", "bbsiiiisssss", 4, buttonEvent},
    {"DeviceMotionNotify", "bbsiiiisssss", 4, NULL},
    {"DeviceFocusIn", "bbsii", 4, NULL},
    {"DeviceFocusOut", "bbsii", 4, NULL},
    {"ProximityIn", "bbsiiiisssss", 4, NULL},
    {"ProximityOut", "bbsiiiisssss", 4, NULL},
    {"DeviceStateNotify", "bbsibbbbbbbbbbbbiii", 0, NULL},
    {"DeviceMappingNotify", "bbsbbbbi", 8, NULL},
    {"ChangeDeviceNotify", "bbsi", 4, NULL},
    {"DeviceKeyStateNotify", "bbs", 0, NULL},
    {"DeviceButtonStateNotify", "bbs", 0, NULL},
};

const ExtEventRow xiPresenceEvent[] = {{"DevicePresenceNotify", "bbsibbs", 4, NULL}};
const ExtEventRow xiPropertyEvent[] = {{"DevicePropertyNotify", "bbsii", 4, NULL}};

const ExtErrorRow xiErrors[] = {
    {"XIBadDevice", "XIBadDevice", extValueDecimal},
    {"XIBadEvent", "XIBadEvent", extValueDecimal},
    {"XIBadMode", "XIBadMode", extValueDecimal},
    {"XIDeviceBusy", "XIDeviceBusy", extValueDecimal},
    {"XIBadClass", "XIBadClass", extValueDecimal},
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
