// Xext/trell/remote.cpp - remote control through a Recording: its start
// with the control settings written and the real input released, pointer
// moves, button and key hits performed on the slave screen's display and
// recorded, its end, and the pointer confine entries that go with it.
#include "Xext/trell/remote.h"

#include <X11/Xlib.h>

#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/input.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/requests.h"
#include "Xext/trell/stream.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/divede.h"
#include "xhelpers/xtarget.h"

namespace {

enum : uint8_t {
    opChangeKeyboardControl = 102,
    opChangePointerControl = 105,
    opSetPointerMapping = 116,
};

const char noRecording[] = "No recording in %s by %s";
const char noRemoteControl[] = "No remote control in %s by %s";

// The tool's Recording when it runs remote control; NULL after the hint.
Recording *remoteRecording(const uint8_t *request)
{
    Recording *recording = trellRunningRecording(request, noRecording);
    if (recording && !recording->remoteScreen) {
        trellRequestHint(noRemoteControl, request);
        return NULL;
    }
    return recording;
}

// The Xlib connection of the screen's first Head; NULL while offline.
Display *screenDisplay(const MetaScreen *screen)
{
    return screen && screen->heads ? screen->heads->display : NULL;
}

// The slave screen's display for a hit of the tool; NULL after the hint or
// while the screen is offline.
Display *remoteDisplay(const uint8_t *request)
{
    Recording *recording = remoteRecording(request);
    return recording ? screenDisplay(recording->remoteScreen) : NULL;
}

// ---- Start ----

// ChangePointerControl and SetPointerMapping as the display has them now.
const char *writePointerControl(Recording *recording, Display *display)
{
    PointerControl control{};
    ptrQueryControl(display, &control);
    uint8_t *entry = trellReserveEntry(recording, opChangePointerControl, 0, 12);
    if (!entry)
        return msgOutOfMemory(__FILE__, __LINE__);
    wirePut16(entry + 4, (uint32_t)control.accelNumerator);
    wirePut16(entry + 6, (uint32_t)control.accelDenominator);
    wirePut16(entry + 8, (uint32_t)control.threshold);
    entry[10] = 1;
    entry[11] = 1;
    uint32_t n = control.mapLength < 0 ? 0 : (uint32_t)control.mapLength;
    if (n > sizeof control.map)
        n = sizeof control.map;
    entry = trellReserveEntry(recording, opSetPointerMapping, (uint8_t)n, 4 + wirePad4(n));
    if (!entry)
        return msgOutOfMemory(__FILE__, __LINE__);
    memset(entry + 4, 0, wirePad4(n));
    memcpy(entry + 4, control.map, n);
    return NULL;
}

// Releases what the display holds, keeps its modifiers for the end, sets
// the master's, and writes ChangeKeyboardControl of the keyboard's bell
// and click settings.
const char *takeOverKeyboard(Recording *recording, Display *display, uint32_t masterModifiers)
{
    if (const char *message = xrcReleaseAllButtons(display, xrcCorePointer))
        logProblem(message, __FILE__, __LINE__);
    KeyboardSnapshot snapshot{};
    if (const char *message = xrcSaveKeyboard(display, 0, &snapshot))
        return message;
    recording->savedModifiers = xrcGetModifierState(display, xrcCoreKeyboard);
    if (const char *message = xrcReleaseAllKeys(display, xrcCoreKeyboard))
        logProblem(message, __FILE__, __LINE__);
    if (const char *message = xrcSetModifiers(display, xrcCoreKeyboard, masterModifiers, NULL))
        logProblem(message, __FILE__, __LINE__);
    uint8_t *entry = trellReserveEntry(recording, opChangeKeyboardControl, 0, 24);
    if (entry) {
        wirePut32(entry + 4, 15);
        wirePut32(entry + 8, (uint32_t)snapshot.control.key_click_percent);
        wirePut32(entry + 12, (uint32_t)snapshot.control.bell_percent);
        wirePut32(entry + 16, (uint32_t)snapshot.control.bell_pitch);
        wirePut32(entry + 20, (uint32_t)snapshot.control.bell_duration);
    }
    xrcFreeKeyboardSnapshot(&snapshot);
    return entry ? NULL : msgOutOfMemory(__FILE__, __LINE__);
}

// The remote control a tool asks for takes the real input a user may be
// holding: whatever fails leaves it not started.
const char *startRemote(Recording *recording, MetaScreen *screen, uint32_t masterModifiers)
{
    for (Recording *other = trellRecordings; other; other = other->next)
        if (other != recording && !other->ended && other->remoteScreen)
            trellEndRemoteControl(other, 0);
    Display *first = realDisplayList ? realDisplayList->display : NULL;
    Display *display = screenDisplay(screen);
    if (!first || !display)
        return msgFormat("No display connection for remote control of %s", scrName(screen));
    if (const char *message = writePointerControl(recording, first))
        return message;
    if (const char *message = takeOverKeyboard(recording, display, masterModifiers))
        return message;
    recording->remoteScreen = screen;
    trellUnselectDevice(recording, xrcCorePointer);
    // Someone at the display is about to watch: no blank screen, no saver.
    for (RealDisplay *real = realDisplayList; real; real = real->next)
        if (real->display)
            xtgtForcePowerOn(real->display, &real->powerState);
    logStep("Remote control started (slave-screen=%d master-mod=%u) by %s...", screen->screenNumber,
            masterModifiers, scrClientName(currentClient));
    const PointerGrabState &grab = proxyState->pointerGrab;
    if (grab.client && grab.confineTo)
        trellWritePointerConfine(recording, grab.confineTo->id);
    return NULL;
}

} // namespace

// ---- TrellStartRemoteControl (2) ----

void trellStartRemoteControl(uint8_t *request, uint32_t length)
{
    uint32_t number = wireGet16(request + 4);
    MetaScreen *screen = scrFindById((int32_t)number);
    if (!screen) {
        xprotoSendError(BadValue, number, request, length, "invalid screen");
        return;
    }
    Recording *recording = trellRunningRecording(request, noRecording);
    if (!recording)
        return;
    // Moving to another slave screen keeps what the start took over.
    if (recording->remoteScreen) {
        recording->remoteScreen = screen;
        return;
    }
    if (const char *message = startRemote(recording, screen, wireGet16(request + 6))) {
        logProblem(message, __FILE__, __LINE__);
        xprotoSendError(BadMatch, 0, request, length, NULL);
    }
}

// ---- TrellRemotePointerMove (3) ----

void trellRemotePointerMove(uint8_t *request, uint32_t length)
{
    Recording *recording = remoteRecording(request);
    if (!recording)
        return;
    uint32_t device = length > 8 ? wireGet32(request + 8) : xrcCorePointer;
    int32_t x = (int16_t)wireGet16(request + 4), y = (int16_t)wireGet16(request + 6);
    Head *head = recording->remoteScreen->heads;
    if (!head || !head->display)
        return;
    ProxyClient *client = currentClient;
    if (client->linkCount) {
        core11WriteWarpPointer(client->links[0], head->realRoot, x, y);
        if (const char *message = xproxyFlushLink(client->links[0]))
            logProblem(message, __FILE__, __LINE__);
    }
    // Quiet: a Recording that runs remote control knows the move from the
    // tool itself, and a move to where the pointer is records nothing.
    mainSetPointer(device, head, x, y, 1);
}

// ---- TrellRemoteButtonHit (4) ----

void trellRemoteButtonHit(uint8_t *request, uint32_t)
{
    Display *display = remoteDisplay(request);
    if (!display)
        return;
    uint32_t button = request[4], device = wireGet16(request + 6);
    int pressed = request[5] != 0;
    if (const char *message = xrcButton(display, device, button, pressed)) {
        logProblem(message, __FILE__, __LINE__);
        return;
    }
    for (Recording *each = trellRecordings; each; each = each->next)
        if (!each->ended && each->kinds[kindButtons] &&
            !trellWriteButton(each, device, button, pressed, 1))
            logEmit(logErrorChannel, __FILE__, __LINE__,
                    logFormat("%s", msgOutOfMemory(__FILE__, __LINE__)));
}

// ---- TrellRemoteKeyHit (5) ----

void trellRemoteKeyHit(uint8_t *request, uint32_t length)
{
    Display *display = remoteDisplay(request);
    if (!display)
        return;
    uint32_t device = length > 8 ? wireGet32(request + 8) : xrcCoreKeyboard;
    uint32_t key = wireGet32(request + 4) ^ trellKeyWordMask;
    uint32_t keysym = key & 0x7FFFFFFFu;
    int pressed = (key >> 31) != 0;
    // A keysym no key of the display yields is a value the display cannot
    // take: refused before anything is pressed for it.
    if (keysym == 0 || xrcKeysymToKeycode(display, device, keysym) == 0) {
        xprotoSendError(BadValue, keysym, request, length, NULL);
        return;
    }
    if (const char *message = xrcKeysym(display, device, keysym, pressed)) {
        logProblem(message, __FILE__, __LINE__);
        return;
    }
    // As a key state change, so that the display's own report of the same
    // key (the raw keys a Recording may follow) adds nothing.
    trellRecordKeyState(device, xrcKeysymToKeycode(display, device, keysym), keysym, pressed, 1);
}

// ---- TrellStopRemoteControl (6) ----

void trellStopRemoteControl(uint8_t *request, uint32_t)
{
    if (Recording *recording = remoteRecording(request))
        trellEndRemoteControl(recording, 0);
}

// ---- TrellChangeRecording modes 0 to 5 ----

namespace {

enum : uint8_t { shutKeyboard = 1, shutPointer = 2 };

const char *switchPhysical(Display *display, uint8_t devices, int on)
{
    if (devices == (shutKeyboard | shutPointer))
        return on ? xrcEnableInput(display) : xrcDisableInput(display);
    uint32_t device = devices == shutKeyboard ? xrcCoreKeyboard : xrcCorePointer;
    return on ? xrcEnableDevice(display, device) : xrcDisableDevice(display, device);
}

} // namespace

void trellSwitchPhysicalInput(Recording *recording, uint32_t mode)
{
    Display *display = screenDisplay(recording->remoteScreen);
    if (!display || mode > 5)
        return;
    static const uint8_t devicesOfMode[] = {shutKeyboard,
                                            shutKeyboard,
                                            shutPointer,
                                            shutPointer,
                                            shutKeyboard | shutPointer,
                                            shutKeyboard | shutPointer};
    uint8_t devices = devicesOfMode[mode];
    int on = mode % 2 == 0;
    if (const char *message = switchPhysical(display, devices, on)) {
        logProblem(message, __FILE__, __LINE__);
        return;
    }
    if (on)
        recording->physicalShutOut &= (uint8_t)~devices;
    else
        recording->physicalShutOut |= devices;
}

// ---- End ----

void trellEndRemoteControl(Recording *recording, int endOfRecording)
{
    if (!recording->remoteScreen)
        return;
    if (Display *display = screenDisplay(recording->remoteScreen)) {
        if (const char *message = xrcReleaseAllButtons(display, xrcCorePointer))
            logProblem(message, __FILE__, __LINE__);
        if (const char *message = xrcReleaseAllKeys(display, xrcCoreKeyboard))
            logProblem(message, __FILE__, __LINE__);
        if (const char *message =
                xrcSetModifiers(display, xrcCoreKeyboard, recording->savedModifiers, NULL))
            logProblem(message, __FILE__, __LINE__);
        // The people at the display get their own keyboard and pointer back
        // whatever ends the remote control: nobody else would.
        if (recording->physicalShutOut) {
            if (const char *message = switchPhysical(display, recording->physicalShutOut, 1))
                logProblem(message, __FILE__, __LINE__);
        }
        XFlush(display);
    }
    if (!endOfRecording) {
        trellSelectDevice(recording, xrcCorePointer);
        if (!trellReserveMeta(recording, metaRemoteEnd, 4))
            logOutOfMemory(__FILE__, __LINE__);
    }
    recording->remoteScreen = NULL;
    recording->physicalShutOut = 0;
    logStep("Remote control stopped (endOfRecording=%u)...", endOfRecording ? 1u : 0u);
}

void trellWritePointerConfine(Recording *recording, uint32_t window)
{
    uint8_t *entry = trellReserveMeta(recording, metaPointerConfine, 8);
    if (entry)
        wirePut32(entry + 4, window);
}
