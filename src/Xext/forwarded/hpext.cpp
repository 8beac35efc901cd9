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
const char registrationReply[] =
    "bbsiii"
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
    {1, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {2, "HPListInputDevices", "bbs", exact(4), extTapState, NULL, "bbsiii", NULL},
    {3, "HPSetInputDevice", "bbsii", exact(12), extTapState, NULL, "bbsii", NULL},
    {4, "HPGetExtEventMask", "bbsi", exact(8), extTapState, NULL, "bbsiii", NULL},
    {5, "HPGetDeviceFocus", "bbsi", exact(8), extTapState, NULL, "bbsii", NULL},
    {6, "HPGetClipList", "bbsiii", exact(16), extTapState,
     forwardWithWindow, "bbsissssi", NULL},
    {7, "HPGrabDevice", "bbsiiii", exact(24), extTapState, forwardWithWindow, "bbsii", NULL},
    {8, "HPSetDeviceFocus", "bbsiii", exact(20), extTapState, forwardWithWindow, NULL, NULL},
    {9, "HPUnGrabDevice", "bbsii", exact(12), extTapState, NULL, NULL, NULL},
    {10, "HPSelectExtensionEvent", "bbsiii", exact(16), extTapState,
     forwardWithWindow, NULL, NULL},
    {11, "HPGetCurrentDeviceMask", "bbsii", exact(12), extTapState,
     forwardWithWindow, "bbsii", NULL},
    {12, "HPEnableReset", "bbs", exact(4), extTapState, NULL, NULL, NULL},
    {13, "HPDisableReset", "bbs", exact(4), extTapState, NULL, NULL, NULL},
    {14, "HPGetDeviceMotionEvents", "bbsiiii", exact(20), extTapState,
     forwardWithWindow, "bbsiis", NULL},
    {15, "HPGrabDeviceButton", "bbsiiis", exact(24), extTapState,
     forwardWithWindow, NULL, NULL},
    {16, "HPUngrabDeviceButton", "bbsiis", exact(16), extTapState,
     forwardWithWindow, NULL, NULL},
    {17, "HPGrabDeviceKey", "bbsiis", exact(20), extTapState, forwardWithWindow, NULL, NULL},
    {18, "HPUngrabDeviceKey", "bbsiis", exact(16), extTapState, forwardWithWindow, NULL, NULL},
    {19, "HPDeviceAutoRepeatOn", "bbsii", exact(12), extTapState, NULL, NULL, NULL},
    {20, "HPDeviceAutoRepeatOff", "bbsi", exact(8), extTapState, NULL, NULL, NULL},
    {21, "HPPrompt", "bbsi", exact(12), extTapState, NULL, "bbs", NULL},
    {22, "HPAcknowledge", "bbsi", exact(12), extTapState, NULL, "bbs", NULL},
    {23, "HPRegisterWindow", "bbsiii", exact(16), extTapState,
     forwardWithWindow, registrationReply, NULL},
    {24, "HPUnRegisterWindow", "bbsiii", exact(16), extTapState,
     forwardWithWindow, registrationReply, NULL},
    {25, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {26, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {27, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {28, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {29, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {30, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {31, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {32, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {33, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {34, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {35, "HPExtension", "bbs", atLeast(4), extTapState, NULL, "bbs", NULL},
    {36, "HPGetClipLists", "bbsI", atLeast(16), extTapState,
     forwardWithWindow, "bbsissssiS", NULL},
    {37, "HPSSChange", "bbsii", exact(12), extTapState,
     forwardWithSecondWindow, "bbsiii", NULL},
};

const ExtEventRow hpEvents[] = {
    {"HPEvent1", "bbs", 0, NULL},
    {"HPEvent2", "bbs", 0, NULL},
    {"HPEvent3", "bbs", 0, NULL},
    {"HPEvent4", "bbs", 0, NULL},
    {"HPEvent5", "bbs", 0, NULL},
    {"HPEvent6", "bbs", 0, NULL},
    {"HPEvent7", "bbs", 0, NULL},
    {"HPEvent8", "bbs", 0, NULL},
    {"HPEvent9", "bbs", 0, NULL},
    {"HPEvent10", "bbs", 0, NULL},
    {"HPEvent11", "bbs", 0, NULL},
    {"HPEvent12", "bbs", 0, NULL},
};

// The bad value in decimal.
const ExtErrorRow hpErrors[] = {
    {"HPError1", "HPerror1", extValueDecimal},
    {"HPError2", "HPerror2", extValueDecimal},
    {"HPError3", "HPerror3", extValueDecimal},
};

const ExtensionBlock hpBlock = {
    "HPExtension", hpRequests, std::size(hpRequests), hpEvents, std::size(hpEvents),
    hpErrors, std::size(hpErrors), NULL, NULL,
};

} // namespace

const char *hpInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &hpBlock);
}
