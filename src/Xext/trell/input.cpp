// Xext/trell/input.cpp - the recorder's input taps: key and button entries
// with their devices, the pointer's screen, position, buttons, cursor and
// confinement, and the device events of the first real display.
#include "Xext/trell/input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>

#include <cstring>

#include "Proxy/screens/realdisplay.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/describe.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/remote.h"
#include "Xext/trell/stream.h"
#include "runtime/logging.h"
#include "xhelpers/divede.h"

namespace {

bool live(const Recording *recording)
{
    return !recording->ended && !recording->suspended;
}

// The MetaScreen that holds the pointer, or -1 before the pointer was seen.
int32_t pointerScreen()
{
    Head *head = proxyState->pointerHead;
    return head && head->metaScreen ? head->metaScreen->screenNumber : -1;
}

bool recordsPointerScreen(const Recording *recording)
{
    int32_t screen = pointerScreen();
    return screen >= 0 && trellRecordsScreen(recording, (uint32_t)screen);
}

// Either the one Recording given, or every live one that has the kind.
template <typename Write> void eachRecording(Recording *given, RecordingKind kind, Write write)
{
    if (given) {
        if (!given->ended && given->kinds[kind])
            write(given);
        return;
    }
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (live(recording) && recording->kinds[kind])
            write(recording);
}

// ---- Cursors ----

bool isCoreCursor(const CursorImage *images, uint32_t count)
{
    return count == 1 && images[0].bitsPerPixel <= 1 && images[0].pictFormat == 0;
}

void writeCoreCursor(Recording *recording, const CursorImage *image)
{
    uint32_t bytes = (image->width + 7u) / 8 * image->height;
    bool mask = image->mask != NULL;
    uint32_t padded = wirePad4(bytes);
    uint8_t *entry = trellReserveMeta(recording, metaCoreCursor, 24 + padded * (mask ? 2 : 1));
    if (!entry)
        return;
    wirePut16(entry + 4, image->width);
    wirePut16(entry + 6, image->height);
    wirePut16(entry + 8, image->foreground.red);
    wirePut16(entry + 10, image->foreground.green);
    wirePut16(entry + 12, image->foreground.blue);
    wirePut16(entry + 14, image->background.red);
    wirePut16(entry + 16, image->background.green);
    wirePut16(entry + 18, image->background.blue);
    wirePut16(entry + 20, (uint16_t)image->hotX);
    wirePut16(entry + 22, (uint16_t)image->hotY);
    if (image->image)
        memcpy(entry + 24, image->image, bytes);
    if (mask)
        memcpy(entry + 24 + padded, image->mask, bytes);
}

uint32_t frameBytes(const CursorImage *image)
{
    return ((uint32_t)image->width * image->bitsPerPixel + 7) / 8 * image->height;
}

void writeCursorList(Recording *recording, const CursorImage *images, uint32_t count)
{
    uint64_t length = 8 + 16 * (uint64_t)count;
    for (uint32_t i = 0; i < count; i++) {
        length += wirePad4(frameBytes(&images[i]));
        if (images[i].pictFormat)
            trellRecordPictFormat(images[i].pictFormat, &recording->writer);
    }
    if (recording->ended || length > 0xFFFFFFF0u)
        return;
    uint8_t *entry = trellReserveMeta(recording, metaCursorList, (uint32_t)length);
    if (!entry)
        return;
    wirePut32(entry + 4, count);
    uint8_t *record = entry + 8;
    uint8_t *data = record + 16 * count;
    for (uint32_t i = 0; i < count; i++, record += 16) {
        const CursorImage &image = images[i];
        wirePut16(record, image.width);
        wirePut16(record + 2, image.height);
        wirePut16(record + 4, (uint16_t)image.hotX);
        wirePut16(record + 6, (uint16_t)image.hotY);
        wirePut32(record + 8, image.pictFormat);
        wirePut32(record + 12, image.delay);
        uint32_t bytes = frameBytes(&image);
        if (image.image)
            memcpy(data, image.image, bytes);
        data += wirePad4(bytes);
    }
}

// ---- Master input ----

int sourceOf(const XEvent *event)
{
    return event->xany.send_event ? 0 : 1;
}

void deviceChange(const XChangeDeviceNotifyEvent *event)
{
    uint32_t device = (uint32_t)event->deviceid;
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (!live(recording) || device >= 256 || !recording->described ||
            !recording->described->devices[device])
            continue;
        uint8_t *entry = trellReserveMeta(recording, metaDeviceChange, 8);
        if (!entry)
            continue;
        wirePut16(entry + 4, device);
        entry[6] = (uint8_t)event->request;
    }
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (!live(recording))
            continue;
        if (event->request == 0)
            trellSelectDevice(recording, device);
        else if (event->request == 1)
            trellUnselectDevice(recording, device);
    }
}

void deviceKey(const XDeviceKeyEvent *event, int pressed, int source)
{
    uint32_t device = (uint32_t)event->deviceid;
    KeySym keysym =
        xrcLookupKeysym(event->display, device, event->keycode, event->state & 0x60FF, pressed);
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (live(recording))
            trellWriteKey(recording, device, (uint32_t)keysym, pressed, source);
}

void deviceButton(const XDeviceButtonEvent *event, int pressed, int source)
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (live(recording))
            trellWriteButton(recording, (uint32_t)event->deviceid, event->button, pressed, source);
}

} // namespace

// ---- Keys and buttons ----

int trellWriteKey(Recording *recording, uint32_t device, uint32_t keysym, int pressed, int source)
{
    if (!trellDescribeDevice(device, recording))
        return 0;
    uint8_t *entry = trellReserveMeta(recording, metaKey, 12);
    if (!entry)
        return 0;
    wirePut16(entry + 4, device);
    entry[6] = pressed ? 1 : 0;
    entry[7] = (uint8_t)source;
    wirePut32(entry + 8, keysym);
    return 1;
}

int trellWriteButton(Recording *recording, uint32_t device, uint32_t button, int pressed,
                     int source)
{
    if (!trellDescribeDevice(device, recording))
        return 0;
    uint8_t *entry = trellReserveMeta(recording, metaButton, 8);
    if (!entry)
        return 0;
    wirePut16(entry + 4, button);
    entry[6] = pressed ? 1 : 0;
    entry[7] = (uint8_t)source;
    return 1;
}

void trellWriteButtonChanges(Recording *recording, uint32_t device, uint32_t mask, int source)
{
    TrellDescribed *described = trellDescribedOf(recording);
    if (!described)
        return;
    uint32_t last = described->lastButtons;
    for (uint32_t button = 1; button <= 20; button++) {
        uint32_t bit = 1u << (7 + button);
        if ((mask & bit) == (last & bit))
            continue;
        if (!trellWriteButton(recording, device, button, (mask & bit) != 0, source))
            return;
    }
    described->lastButtons = mask;
}

void trellRecordKeyState(uint32_t device, uint32_t keycode, uint32_t keysym, int pressed,
                         int source)
{
    if (keycode > 255)
        return;
    uint8_t bit = (uint8_t)(1u << (keycode & 7));
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (!live(recording) || !recording->kinds[kindKeys])
            continue;
        TrellDescribed *described = trellDescribedOf(recording);
        if (!described)
            continue;
        uint8_t &held = described->heldKeys[keycode >> 3];
        // Auto-repeat presses and releases of keys pressed before the
        // Recording knew of them add nothing to a reader.
        if (pressed ? (held & bit) != 0 : (held & bit) == 0)
            continue;
        if (!trellWriteKey(recording, device, keysym, pressed, source))
            continue;
        held = (uint8_t)(pressed ? held | bit : held & ~bit);
    }
}

void trellRecordPointerButtons(uint32_t device, uint32_t mask)
{
    eachRecording(NULL, kindButtons, [&](Recording *recording) {
        trellWriteButtonChanges(recording, device, mask, 1);
    });
}

// ---- The pointer ----

void trellRecordPointerScreen(uint32_t, Head *head, Recording *given)
{
    if (!head || !head->metaScreen)
        return;
    eachRecording(given, kindPointer, [&](Recording *recording) {
        uint8_t *entry = trellReserveMeta(recording, metaPointerScreen, 8);
        if (entry)
            wirePut32(entry + 4, (uint32_t)head->metaScreen->screenNumber);
    });
}

void trellRecordPointerPosition(uint32_t device, int32_t x, int32_t y, int skipRemote,
                                Recording *given)
{
    eachRecording(given, kindPointer, [&](Recording *recording) {
        if (!recordsPointerScreen(recording) || (recording->remoteScreen && skipRemote))
            return;
        if (!trellDescribeDevice(device, recording))
            return;
        uint8_t *entry = trellReserveMeta(recording, metaPointerPosition, 8);
        if (!entry)
            return;
        wirePut16(entry + 4, (uint32_t)x);
        wirePut16(entry + 6, (uint32_t)y);
    });
}

void trellRecordCursor(uint32_t, const CursorImage *images, uint32_t count, Recording *given)
{
    if (!images || count == 0)
        return;
    eachRecording(given, kindCursors, [&](Recording *recording) {
        if (!recordsPointerScreen(recording))
            return;
        if (isCoreCursor(images, count))
            writeCoreCursor(recording, images);
        else
            writeCursorList(recording, images, count);
    });
}

void trellRecordPointerConfine(uint32_t window)
{
    // A grab confines the pointer the tool drives: only a Recording that
    // drives it needs to know.
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (live(recording) && recording->remoteScreen)
            trellWritePointerConfine(recording, window);
    }
}

// ---- Devices ----

void trellSelectDevice(Recording *recording, uint32_t device)
{
    if (device == xrcCorePointer) {
        // The poll asks at once: the first button entry compares against
        // the buttons held now, not against none.
        uint32_t ms = recording->pointerPollInterval;
        if (ms && !recording->pointerPolledMs && xproxyAddPointerPoll(ms))
            recording->pointerPolledMs = ms;
        return;
    }
    if (device == xrcCoreKeyboard)
        return;
    MetaScreen *screen = proxyState->metaScreens;
    Display *display = screen && screen->heads ? screen->heads->display : NULL;
    if (!display)
        return;
    if (const char *error = xrcSelectDeviceEvents(display, device, 0xFFFFFFFFu))
        logProblem(error, __FILE__, __LINE__);
}

void trellUnselectDevice(Recording *recording, uint32_t device)
{
    if (device == xrcCorePointer) {
        // The interval added, whatever the Recording asks for now.
        if (recording->pointerPolledMs)
            xproxyRemovePointerPoll(recording->pointerPolledMs);
        recording->pointerPolledMs = 0;
        return;
    }
    if (device < 256 && recording->described)
        recording->described->devices[device] = 0;
    if (device == xrcCoreKeyboard)
        return;
    MetaScreen *screen = proxyState->metaScreens;
    Display *display = screen && screen->heads ? screen->heads->display : NULL;
    if (!display)
        return;
    if (const char *error = xrcUnselectDeviceEvents(display, device, 0))
        logProblem(error, __FILE__, __LINE__);
}

// ---- The real display's device events ----

void trellHandleMasterInput(const XEvent *event)
{
    int source = sourceOf(event);
    switch (xrcDeviceEventKind(event)) {
    case 1: deviceChange((const XChangeDeviceNotifyEvent *)event); break;
    case 2:
    case 3:
        deviceKey((const XDeviceKeyEvent *)event, xrcDeviceEventKind(event) == 2, source);
        break;
    case 4:
    case 5:
        deviceButton((const XDeviceButtonEvent *)event, xrcDeviceEventKind(event) == 4, source);
        break;
    case 6: {
        const auto *motion = (const XDeviceMotionEvent *)event;
        trellRecordPointerPosition((uint32_t)motion->deviceid, motion->x_root, motion->y_root,
                                   source, NULL);
        break;
    }
    default: break;
    }
}
