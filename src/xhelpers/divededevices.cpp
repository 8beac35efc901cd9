// xhelpers/divededevices.cpp - input devices of the remote-control library:
// description and look-up, open counts, grabs, event selection and sorting,
// a single touch, user input switched off and on, the discovery of the
// physical and null devices, and the X Input requests the linked client
// library lacks.
#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/timeval.h"
#include "runtime/units.h"
#include "xhelpers/divede.h"
#include "xhelpers/misc.h"

namespace {

constexpr size_t eventClassCapacity = 400;

XrcState *stateOf(Display *display, const char **error)
{
    return xrcStateFor(display, 0, error);
}

// The display's state when the device is one this client has open; NULL
// otherwise, with *error set only when the state itself could not be had.
XrcState *openedDeviceState(Display *display, uint32_t device, const char **error)
{
    XrcState *state = stateOf(display, error);
    if (state && (device >= 256 || !state->devices[device].openCount))
        return NULL;
    return state;
}

// Gives up this client's use of the device and sends what is queued.
void releaseDevice(XrcState *state, uint32_t device)
{
    xrcCloseDevice(state, device);
    xrcFlush(state);
}

// The classes of a device entry, one after the other.
template <typename Visit> void eachClass(const XDeviceInfo *info, Visit visit)
{
    auto *any = reinterpret_cast<const XAnyClassInfo *>(info->inputclassinfo);
    for (int i = 0; any && i < info->num_classes; i++) {
        visit(any);
        if (any->length <= 0)
            break;
        any = reinterpret_cast<const XAnyClassInfo *>(reinterpret_cast<const char *>(any) +
                                                      any->length);
    }
}

template <typename Info> const Info *firstClass(const XDeviceInfo *info, XID inputClass)
{
    const Info *found = NULL;
    eachClass(info, [&](const XAnyClassInfo *any) {
        if (!found && any->c_class == inputClass)
            found = reinterpret_cast<const Info *>(any);
    });
    return found;
}

const XDeviceInfo *entryOf(const XDeviceInfo *list, int count, uint32_t device)
{
    for (int i = 0; list && i < count; i++)
        if (list[i].id == device)
            return &list[i];
    return NULL;
}

uint32_t kindOfUse(int use)
{
    switch (use) {
    case IsXPointer: return 1;
    case IsXKeyboard: return 2;
    case IsXExtensionPointer: return 3;
    case IsXExtensionKeyboard: return 4;
    default: return 10;
    }
}

void fillInfo(XrcDeviceInfo *out, const XDeviceInfo *entry)
{
    out->id = uint32_t(entry->id);
    out->name = entry->name;
    out->kind = kindOfUse(entry->use);
    out->xinputId = uint32_t(entry->id);
    out->present = 1;
    out->classCount = uint32_t(entry->num_classes);
}

}  // namespace

// ---- Description and look-up ----

int xrcInfoKeyCount(const XDeviceInfo *info)
{
    const auto *keys = firstClass<XKeyInfo>(info, KeyClass);
    return keys ? keys->num_keys : 0;
}

int xrcInfoButtonCount(const XDeviceInfo *info)
{
    const auto *buttons = firstClass<XButtonInfo>(info, ButtonClass);
    return buttons ? buttons->num_buttons : 0;
}

int xrcInfoAxisCount(const XDeviceInfo *info)
{
    const auto *valuators = firstClass<XValuatorInfo>(info, ValuatorClass);
    return valuators ? valuators->num_axes : 0;
}

int xrcInfoHasFocus(const XDeviceInfo *info)
{
    return firstClass<XAnyClassInfo>(info, FocusClass) != NULL;
}

int xrcInfoHasProximity(const XDeviceInfo *info)
{
    return firstClass<XAnyClassInfo>(info, ProximityClass) != NULL;
}

const char *xrcListInputDevices(Display *display, XDeviceInfo **list, int *count)
{
    *count = 0;
    *list = XListInputDevices(display, count);
    if (!*list)
        return msgFormat("Can't list input devices on %s", xmiscShortDisplayName(display));
    return NULL;
}

int xrcNameMatches(const char *pattern, const char *text)
{
    for (;; pattern++, text++) {
        if (*pattern == '*')
            return 1;
        if (!*pattern)
            return !*text;
        if (tolower(static_cast<unsigned char>(*pattern)) !=
            tolower(static_cast<unsigned char>(*text)))
            return 0;
    }
}

const char *xrcDeviceByName(Display *display, const char *name, uint32_t *device)
{
    if (strcasecmp(name, "mouse") == 0) {
        *device = xrcCorePointer;
        return NULL;
    }
    if (strcasecmp(name, "keyboard") == 0) {
        *device = xrcCoreKeyboard;
        return NULL;
    }
    XDeviceInfo *list;
    int count;
    if (const char *error = xrcListInputDevices(display, &list, &count))
        return error;
    const char *error = msgFormat("No input device '%s'", name);
    for (int i = 0; i < count; i++) {
        if (strcasecmp(list[i].name, name) == 0) {
            *device = uint32_t(list[i].id);
            error = NULL;
            break;
        }
    }
    XFreeDeviceList(list);
    return error;
}

XrcDeviceInfo *xrcFindDevice(Display *display, uint32_t device)
{
    static XrcDeviceInfo found;
    const char *error;
    XrcState *state = stateOf(display, &error);
    if (!state)
        return NULL;
    if (state->lookupDeviceList) {
        XFreeDeviceList(state->lookupDeviceList);
        state->lookupDeviceList = NULL;
    }
    if (!state->xinputVersion)
        return NULL;
    int count = 0;
    state->lookupDeviceList = XListInputDevices(display, &count);
    for (int i = 0; state->lookupDeviceList && i < count; i++) {
        const XDeviceInfo *entry = &state->lookupDeviceList[i];
        if (entry->id == device || (device == xrcCorePointer && entry->use == IsXPointer) ||
            (device == xrcCoreKeyboard && entry->use == IsXKeyboard)) {
            fillInfo(&found, entry);
            return &found;
        }
    }
    return NULL;
}

int xrcDeviceExists(Display *display, uint32_t device)
{
    if (device == xrcCorePointer || device == xrcCoreKeyboard)
        return 1;
    return xrcFindDevice(display, device) != NULL;
}

XrcDeviceInfo *xrcListDevices(Display *display, int *count)
{
    *count = 0;
    const char *error;
    XrcState *state = stateOf(display, &error);
    if (!state || !state->xinputVersion)
        return NULL;
    if (state->deviceList)
        XFreeDeviceList(state->deviceList);
    state->deviceCount = 0;
    state->deviceList = XListInputDevices(display, &state->deviceCount);
    free(state->deviceInfos);
    state->deviceInfos = NULL;
    if (!state->deviceList || state->deviceCount <= 0)
        return NULL;
    state->deviceInfos = static_cast<XrcDeviceInfo *>(
        memCalloc(size_t(state->deviceCount), sizeof(XrcDeviceInfo)));
    if (!state->deviceInfos)
        return NULL;
    for (int i = 0; i < state->deviceCount; i++)
        fillInfo(&state->deviceInfos[i], &state->deviceList[i]);
    *count = state->deviceCount;
    return state->deviceInfos;
}

uint32_t xrcOtherCoreDevice(Display *, uint32_t device)
{
    if (device == xrcCorePointer)
        return xrcCoreKeyboard;
    if (device == xrcCoreKeyboard)
        return xrcCorePointer;
    logProblem("WIP", __FILE__, __LINE__);
    return xrcNoDevice;
}

char *xrcRedirectionText(Display *display, uint32_t device)
{
    const char *name = device == xrcCorePointer    ? "_XPOINTER_REDIRECTION"
                       : device == xrcCoreKeyboard ? "_XKEYBOARD_REDIRECTION"
                                                   : NULL;
    Atom atom = name ? XInternAtom(display, name, True) : None;
    if (!atom)
        return NULL;
    XTextProperty property{};
    if (!XGetTextProperty(display, RootWindow(display, 0), &property, atom))
        return NULL;
    if (property.encoding == XA_STRING && property.format == 8 && property.nitems > 0)
        return reinterpret_cast<char *>(property.value);
    if (property.value)
        XFree(property.value);
    return NULL;
}

// ---- Open counts ----

const char *xrcOpenDevice(XrcState *state, uint32_t device)
{
    if (device >= 256)
        return NULL;
    XrcDeviceSlot *slot = &state->devices[device];
    if (slot->openCount) {
        slot->openCount++;
        return NULL;
    }
    if (!state->xinputVersion)
        return xrcError(state->display, "No XInputExtension");
    slot->device = XOpenDevice(state->display, device);
    if (!slot->device)
        return xrcError(state->display, "Can't open %s", xrcDeviceName(device));
    slot->openCount = 1;
    xrcStats.devicesOpened++;
    return NULL;
}

void xrcCloseDevice(XrcState *state, uint32_t device)
{
    if (device >= 256)
        return;
    XrcDeviceSlot *slot = &state->devices[device];
    if (!slot->openCount || --slot->openCount)
        return;
    if (XCloseDevice(state->display, slot->device) != Success)
        xrcError(state->display, "Can't close %s", xrcDeviceName(device));
    slot->device = NULL;
}

const char *xrcUseDevice(Display *display, uint32_t device)
{
    xrcLog(display, "Using %s...", xrcDeviceName(device));
    if (device == xrcCorePointer || device == xrcCoreKeyboard)
        return NULL;
    const char *error;
    XrcState *state = stateOf(display, &error);
    return state ? xrcOpenDevice(state, device) : error;
}

const char *xrcUnuseDevice(Display *display, uint32_t device)
{
    xrcLog(display, "Unusing %s...", xrcDeviceName(device));
    if (device == xrcCorePointer || device == xrcCoreKeyboard)
        return NULL;
    const char *error;
    XrcState *state = stateOf(display, &error);
    if (!state)
        return error;
    xrcCloseDevice(state, device);
    return NULL;
}

const char *xrcGrabDevice(Display *display, uint32_t device)
{
    xrcLog(display, "Grabbing %s events...", xrcDeviceName(device));
    const char *error;
    XrcState *state = stateOf(display, &error);
    if (!state)
        return error;
    if (device >= 256)
        return xrcError(display, "Can't grab %s", xrcDeviceName(device));
    if ((error = xrcOpenDevice(state, device)))
        return error;
    if (XGrabDevice(display, state->devices[device].device, DefaultRootWindow(display), True, 0,
                    NULL, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) {
        xrcCloseDevice(state, device);
        return xrcError(display, "Can't grab %s", xrcDeviceName(device));
    }
    return NULL;
}

const char *xrcUngrabDevice(Display *display, uint32_t device)
{
    xrcLog(display, "Ungrab %s events...", xrcDeviceName(device));
    const char *error;
    XrcState *state = openedDeviceState(display, device, &error);
    if (!state)
        return error;
    if (XUngrabDevice(display, state->devices[device].device, CurrentTime) != Success)
        error = xrcError(display, "Can't ungrab %s", xrcDeviceName(device));
    releaseDevice(state, device);
    return error;
}

// ---- Event selection ----

void xrcDropDeviceClasses(XrcState *state, uint32_t device)
{
    XEventClass *to = state->eventClasses;
    for (XEventClass *from = state->eventClasses; from < state->eventClassEnd; from++)
        if ((*from >> 8) != device)
            *to++ = *from;
    state->eventClassEnd = to;
}

namespace {

struct KindSpec {
    uint32_t kind;
    int inputClass;    // -1: the other class (always there)
    int offset;
};

const KindSpec kindSpecs[] = {
    {1, -1, _changeDeviceNotify},       {2, KeyClass, _deviceKeyPress},
    {3, KeyClass, _deviceKeyRelease},   {4, ButtonClass, _deviceButtonPress},
    {5, ButtonClass, _deviceButtonRelease}, {6, ValuatorClass, _deviceMotionNotify},
    {7, ProximityClass, _proximityIn},  {8, ProximityClass, _proximityOut},
    {9, FocusClass, _deviceFocusIn},    {10, FocusClass, _deviceFocusOut},
};

int deviceHasClass(const XDeviceInfo *entry, int inputClass)
{
    switch (inputClass) {
    case -1: return 1;
    case KeyClass: return xrcInfoKeyCount(entry) > 0;
    case ButtonClass: return xrcInfoButtonCount(entry) > 0;
    case ValuatorClass: return xrcInfoAxisCount(entry) > 0;
    case FocusClass: return xrcInfoHasFocus(entry);
    default: return xrcInfoHasProximity(entry);
    }
}

// The event type of a class of the opened device, 0 when it lacks it.
int eventTypeOf(const XDevice *device, int inputClass, int offset)
{
    int wanted = inputClass == -1 ? OtherClass : inputClass;
    for (int i = 0; i < device->num_classes; i++)
        if (device->classes[i].input_class == wanted)
            return device->classes[i].event_type_base + offset;
    return 0;
}

void selectOnEveryRoot(XrcState *state)
{
    Display *display = state->display;
    int count = int(state->eventClassEnd - state->eventClasses);
    for (int screen = 0; screen < ScreenCount(display); screen++)
        XSelectExtensionEvent(display, RootWindow(display, screen), state->eventClasses, count);
    xrcFlush(state);
}

// Appends the device's classes of the selected kinds; refuses a selection
// that would not fit the table, with the table as it was.
const char *appendClasses(XrcState *state, uint32_t device, const XDeviceInfo *entry,
                          uint32_t flags)
{
    XEventClass added[eventClassCapacity];
    size_t n = 0;
    const XDevice *opened = state->devices[device].device;
    for (const auto &kind : kindSpecs) {
        if (!(flags & (1u << kind.kind)) || !deviceHasClass(entry, kind.inputClass))
            continue;
        int type = eventTypeOf(opened, kind.inputClass, kind.offset);
        added[n++] = type ? (XEventClass(device) << 8) | XEventClass(type) : 0;
        if (type > 0 && type < 256)
            state->eventKinds[type] = kind.kind;
    }
    size_t used = size_t(state->eventClassEnd - state->eventClasses);
    if (used + n > eventClassCapacity)
        return xrcError(state->display, "Too many input events selected for %s",
                        xrcDeviceName(device));
    memcpy(state->eventClassEnd, added, n * sizeof *added);
    state->eventClassEnd += n;
    return NULL;
}

}  // namespace

const char *xrcSelectDeviceEvents(Display *display, uint32_t device, uint32_t flags)
{
    xrcLog(display, "Selecting %s events...", xrcDeviceName(device));
    XrcDeviceInfo *info = xrcFindDevice(display, device);
    if (!info)
        return xrcError(display, "%s not present", xrcDeviceName(device));
    if (info->kind == 1 || info->kind == 2 || device >= 256)
        return NULL;
    XrcState *state = xrcFindState(display);
    XDeviceInfo *list;
    int count;
    if (const char *error = xrcListInputDevices(display, &list, &count))
        return error;
    const XDeviceInfo *entry = entryOf(list, count, device);
    const char *error = entry ? xrcOpenDevice(state, device)
                              : xrcError(display, "%s not present", xrcDeviceName(device));
    if (!error) {
        xrcDropDeviceClasses(state, device);
        error = appendClasses(state, device, entry, flags);
        if (error)
            xrcCloseDevice(state, device);
    }
    XFreeDeviceList(list);
    if (!error)
        selectOnEveryRoot(state);
    return error;
}

const char *xrcUnselectDeviceEvents(Display *display, uint32_t device, int keep)
{
    xrcLog(display, "Unselecting %s events...", xrcDeviceName(device));
    const char *error;
    XrcState *state = openedDeviceState(display, device, &error);
    if (!state)
        return error;
    xrcDropDeviceClasses(state, device);
    if (keep)
        return NULL;
    selectOnEveryRoot(state);
    releaseDevice(state, device);
    return NULL;
}

uint32_t xrcDeviceEventKind(const XEvent *event)
{
    XrcState *state = xrcFindState(event->xany.display);
    if (!state || event->type < 0 || event->type > 255)
        return 0;
    return state->eventKinds[event->type];
}

int xrcProbeDeviceEvents(Display *display, uint32_t device, uint32_t ms)
{
    if (const char *error = xrcSelectDeviceEvents(display, device, 0xffffffffu)) {
        logProblem(error, __FILE__, __LINE__);
        return 0;
    }
    timeSleepMs(ms);
    if (const char *error = xrcUnselectDeviceEvents(display, device, 0))
        logProblem(error, __FILE__, __LINE__);
    int count = 0;
    while (XEventsQueued(display, QueuedAfterFlush)) {
        XEvent event;
        XNextEvent(display, &event);
        count++;
    }
    return count;
}

const char *xrcTouch(Display *display, uint32_t device, int x, int y)
{
    xrcLog(display, "Single touch at %d,%d...", x, y);
    const char *error;
    XrcState *state = xrcStateFor(display, xrcInjection, &error);
    if (!state)
        return error;
    if ((error = xrcOpenDevice(state, device)))
        return error;
    unsigned button = state->options[xrcOptTouchButton];
    int axes[2] = {x, y};
    if (state->backend == xrcBackendXtest && device < 256) {
        XDevice *opened = state->devices[device].device;
        XTestFakeDeviceButtonEvent(display, opened, button, True, axes, 2, 0);
        xrcFlush(state);
        xrcHold(display, state->options[xrcOptTouchHold]);
        XTestFakeDeviceButtonEvent(display, opened, button, False, axes, 2, 0);
    } else if (state->backend == xrcBackendControl) {
        ctlFakeDeviceButton(display, uint8_t(device), button, 1, axes, 2, 0, 0);
        xrcFlush(state);
        xrcHold(display, state->options[xrcOptTouchHold]);
        ctlFakeDeviceButton(display, uint8_t(device), button, 0, axes, 2, 0, 0);
    } else {
        logProblem("UNE", __FILE__, __LINE__);
    }
    xrcCloseDevice(state, device);
    xrcFlush(state);
    xrcStats.touches++;
    return NULL;
}

// ---- Discovery ----

int xrcKeyboardScore(const XDeviceInfo *info, int coreMinKeycode, int coreKeyCount)
{
    int score = 64;
    if (strcasecmp(info->name, "Power Button") == 0)
        score = 128;
    else if (strcasecmp(info->name, "Null Keyboard") == 0 || strcasecmp(info->name, "NKEYBOARD") == 0)
        score = 0;
    int minKeycode = 0, keys = 0;
    eachClass(info, [&](const XAnyClassInfo *any) {
        if (any->c_class == KeyClass) {
            auto *key = reinterpret_cast<const XKeyInfo *>(any);
            minKeycode = key->min_keycode;
            keys = key->num_keys;
        } else if (any->c_class == ButtonClass) {
            if (reinterpret_cast<const XButtonInfo *>(any)->num_buttons > 0)
                score += 4;
        } else if (any->c_class == ValuatorClass) {
            if (reinterpret_cast<const XValuatorInfo *>(any)->num_axes > 0)
                score += 2;
        } else {
            score += 1;
        }
    });
    // Tried in order: more than 248 keys is ranked before the test for too
    // few, and too few ranks as none.
    if (info->num_classes == 0 || keys == 0)
        score += 256; // NOLINT(bugprone-branch-clone)
    else if (keys > 248)
        score += 32;
    else if (keys < coreKeyCount)
        score += 256;
    else if (keys > coreKeyCount)
        score += 16;
    else if (minKeycode != coreMinKeycode)
        score += 8;
    return score;
}

int xrcMouseScore(const XDeviceInfo *info, int coreButtons)
{
    int score = 8;
    if (strcasecmp(info->name, "Null Mouse") == 0 || strcasecmp(info->name, "NMOUSE") == 0)
        score = 0;
    if (info->num_classes == 0)
        return score + 32 + 16 + 16;
    int buttons = xrcInfoButtonCount(info);
    // Some servers send a count above 255 with its two bytes exchanged.
    if (buttons > 255)
        buttons = ((buttons & 0xff) << 8) | ((buttons >> 8) & 0xff);
    score += buttons == 0 ? 16 : buttons < coreButtons ? 4 : buttons > coreButtons ? 1 : 0;
    int axes = xrcInfoAxisCount(info);
    score += axes <= 1 ? 16 : axes >= 3 ? 2 : 0;
    return score;
}

namespace {

// Reads "physical=%d null=%d" from the root property; 1 when both came.
int readOffProperty(Display *display, Atom atom, uint32_t *physical, uint32_t *null)
{
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *value = NULL;
    if (XGetWindowProperty(display, RootWindow(display, 0), atom, 0, 1024, False,
                           AnyPropertyType, &type, &format, &items, &after, &value) != Success)
        return 0;
    int found = 0;
    if (value && type == XA_STRING && format == 8 && items > 0) {
        // The value is NUL-terminated by Xlib one byte past its items.
        int p = -1, n = -1;
        if (sscanf(reinterpret_cast<char *>(value), "physical=%d null=%d", &p, &n) == 2 &&
            p >= 0 && n >= 0) {
            *physical = uint32_t(p);
            *null = uint32_t(n);
            found = 1;
        }
    }
    if (value)
        XFree(value);
    return found;
}

struct Discovery {
    int coreUse;         // IsXKeyboard or IsXPointer
    int limit;           // scores at or above are never taken
    const char *noCore, *noNull;
};

template <typename Score>
const char *scan(XrcState *state, const XDeviceInfo *list, int count, const Discovery &kind,
                 Score score, uint32_t *physical, uint32_t *null)
{
    int best = kind.limit;
    int havePhysical = 0;
    for (int i = 0; i < count; i++) {
        if (list[i].use == kind.coreUse) {
            *physical = uint32_t(list[i].id);
            havePhysical = 1;
            continue;
        }
        int value = score(&list[i]);
        if (value >= 0 && value < best) {
            best = value;
            *null = uint32_t(list[i].id);
        }
    }
    if (!havePhysical)
        return xrcError(state->display, "%s", kind.noCore);
    if (best == kind.limit)
        return xrcError(state->display, "%s", kind.noNull);
    return NULL;
}

}  // namespace

const char *xrcFindKeyboardDevices(Display *display)
{
    XrcState *state = xrcFindState(display);
    if (!state || !state->xinputVersion)
        return xrcError(display, "No XInputExtension");
    state->keyboardOffAtom = XInternAtom(display, "_QVT_KEYBOARD_OFF", False);
    if (readOffProperty(display, state->keyboardOffAtom, &state->physicalKeyboard,
                        &state->nullKeyboard))
        return NULL;
    XDeviceInfo *list;
    int count;
    if (const char *error = xrcListInputDevices(display, &list, &count))
        return error;
    int min = xrcMinKeycode(display, xrcCoreKeyboard);
    int keys = xrcKeycodeCount(display, xrcCoreKeyboard);
    Discovery kind{IsXKeyboard, 256, "No core keyboard device", "No null keyboard device"};
    const char *error = scan(
        state, list, count, kind,
        [&](const XDeviceInfo *info) {
            if (info->use != IsXExtensionDevice && info->use != IsXExtensionKeyboard)
                return -1;
            return xrcKeyboardScore(info, min, keys);
        },
        &state->physicalKeyboard, &state->nullKeyboard);
    XFreeDeviceList(list);
    return error;
}

const char *xrcFindMouseDevices(Display *display)
{
    XrcState *state = xrcFindState(display);
    if (!state || !state->xinputVersion)
        return xrcError(display, "No XInputExtension");
    state->mouseOffAtom = XInternAtom(display, "_QVT_MOUSE_OFF", False);
    if (readOffProperty(display, state->mouseOffAtom, &state->physicalMouse, &state->nullMouse))
        return NULL;
    int buttons = xrcGetPointerMapping(display, xrcCorePointer);
    Discovery kind{IsXPointer, 16, "No core mouse device", "No null mouse device"};
    return scan(
        state, state->deviceList, state->deviceCount, kind,
        [&](const XDeviceInfo *info) {
            if (info->use != IsXExtensionPointer && info->use != IsXExtensionDevice)
                return -1;
            return xrcMouseScore(info, buttons);
        },
        &state->physicalMouse, &state->nullMouse);
}

// ---- Switching user input ----

int xrcIsNullCore(Display *display, uint32_t device)
{
    XrcDeviceInfo *info = xrcFindDevice(display, device);
    XrcState *state = xrcFindState(display);
    if (!info || !state)
        return 0;
    if (device == xrcCorePointer)
        return info->id == state->nullMouse;
    if (device == xrcCoreKeyboard)
        return info->id == state->nullKeyboard;
    return 0;
}

int xrcInputDisabled(Display *display)
{
    const char *error;
    XrcState *state = xrcStateFor(display, xrcKeyboards | xrcMice, &error);
    if (!state || !state->xinputVersion || !state->deviceList)
        return 0;
    return xrcIsNullCore(display, xrcCorePointer) && xrcIsNullCore(display, xrcCoreKeyboard);
}

namespace {

const char *statusText(int status)
{
    switch (status) {
    case 1: return "AlreadyGrabed";
    case 4: return "GrabFrozen";
    case 8: return "BadMatch";
    default: return "BadDevice";
    }
}

int deviceEnabledMode(const XrcState *state)
{
    return state->xinputVersion >= unitVersionCode(1, 5) && state->deviceEnabledAtom != None;
}

// The user's own devices of a use in "Device Enabled" mode. The XTEST
// slaves are how the library itself injects: switching them off would
// shut out remote control too, and the server refuses it anyway.
void setEnabled(XrcState *state, int use, int on)
{
    for (int i = 0; i < state->deviceCount; i++) {
        const XDeviceInfo *entry = &state->deviceList[i];
        if (entry->use != use || strstr(entry->name, "XTEST"))
            continue;
        if (on)
            xrcDeviceEnabledOn(state, uint32_t(entry->id));
        else
            xrcDeviceEnabledOff(state, uint32_t(entry->id));
    }
}

struct CoreSwitch {
    uint32_t core;              // 256 or 257
    int extensionUse;
    uint32_t XrcState::*physical;
    uint32_t XrcState::*null;
    Atom XrcState::*offAtom;
    const char *failure;
};

const CoreSwitch mouseSwitch{xrcCorePointer, IsXExtensionPointer, &XrcState::physicalMouse,
                             &XrcState::nullMouse, &XrcState::mouseOffAtom,
                             "Can't set %s as core mouse (%s)"};
const CoreSwitch keyboardSwitch{xrcCoreKeyboard, IsXExtensionKeyboard,
                                &XrcState::physicalKeyboard, &XrcState::nullKeyboard,
                                &XrcState::keyboardOffAtom, "Can't set %s as core keyboard (%s)"};

int makeCore(XrcState *state, const CoreSwitch &kind, uint32_t device)
{
    XDevice *opened = state->devices[device].device;
    if (kind.core == xrcCorePointer)
        return XChangePointerDevice(state->display, opened, 0, 1);
    return XChangeKeyboardDevice(state->display, opened);
}

const char *disableCore(XrcState *state, const CoreSwitch &kind)
{
    Display *display = state->display;
    if (deviceEnabledMode(state)) {
        setEnabled(state, kind.extensionUse, 0);
        return NULL;
    }
    if (xrcIsNullCore(display, kind.core))
        return NULL;
    uint32_t null = state->*kind.null, physical = state->*kind.physical;
    if (const char *error = xrcOpenDevice(state, null))
        return error;
    int status = makeCore(state, kind, null);
    if (status != Success) {
        xrcCloseDevice(state, null);
        return xrcError(display, kind.failure, xrcDeviceName(null), statusText(status));
    }
    xrcOpenDevice(state, physical);
    char text[64];
    int n = snprintf(text, sizeof text, "physical=%d null=%d", int(physical), int(null));
    XChangeProperty(display, RootWindow(display, 0), state->*kind.offAtom, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<unsigned char *>(text), n + 1);
    return NULL;
}

const char *enableCore(XrcState *state, const CoreSwitch &kind)
{
    Display *display = state->display;
    if (deviceEnabledMode(state)) {
        setEnabled(state, kind.extensionUse, 1);
        return NULL;
    }
    if (!xrcIsNullCore(display, kind.core))
        return NULL;
    uint32_t null = state->*kind.null, physical = state->*kind.physical;
    if (const char *error = xrcOpenDevice(state, physical))
        return error;
    int status = makeCore(state, kind, physical);
    if (status != Success)
        return xrcError(display, kind.failure, xrcDeviceName(physical), statusText(status));
    xrcCloseDevice(state, null);
    return NULL;
}

const char *switchDevice(Display *display, uint32_t device, int on)
{
    const CoreSwitch *kind = device == xrcCorePointer    ? &mouseSwitch
                             : device == xrcCoreKeyboard ? &keyboardSwitch
                                                         : NULL;
    if (!kind) {
        logProblem("WIP", __FILE__, __LINE__);
        return NULL;
    }
    const char *error;
    XrcState *state = xrcStateFor(display, device == xrcCorePointer ? xrcMice : xrcKeyboards,
                                  &error);
    if (!state)
        return error;
    xrcLog(display, "%s %s...", on ? "Enabling" : "Disabling", xrcDeviceName(device));
    if ((error = on ? enableCore(state, *kind) : disableCore(state, *kind)))
        return error;
    xrcFlush(state);
    if (!on)
        xrcStats.inputDisables++;
    return NULL;
}

}  // namespace

const char *xrcEnableDevice(Display *display, uint32_t device)
{
    return switchDevice(display, device, 1);
}

const char *xrcDisableDevice(Display *display, uint32_t device)
{
    return switchDevice(display, device, 0);
}

const char *xrcDisableInput(Display *display)
{
    const char *error;
    XrcState *state = xrcStateFor(display, xrcKeyboards | xrcMice, &error);
    if (!state)
        return error;
    xrcLog(display, "Disabling input...");
    if ((error = disableCore(state, mouseSwitch)))
        return error;
    if ((error = disableCore(state, keyboardSwitch))) {
        enableCore(state, mouseSwitch);
        return error;
    }
    xrcFlush(state);
    xrcStats.inputDisables++;
    return NULL;
}

const char *xrcEnableInput(Display *display)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    if (!state)
        return error;
    // The switch needs the physical and null devices.
    if ((error = xrcInit(display, xrcKeyboards | xrcMice)))
        return error;
    xrcLog(display, "Enabling input...");
    if ((error = enableCore(state, mouseSwitch)))
        return error;
    if ((error = enableCore(state, keyboardSwitch))) {
        disableCore(state, mouseSwitch);
        return error;
    }
    xrcFlush(state);
    return NULL;
}

// ---- Request builders ----

namespace {

// Reserves a request of n bytes in the output buffer as Xlib's own request
// functions do; the caller holds the Display's lock.
uint8_t *reserve(Display *dpy, size_t n)
{
    if (dpy->bufptr + n > dpy->bufmax)
        _XFlush(dpy);
    auto *request = reinterpret_cast<uint8_t *>(dpy->bufptr);
    memset(request, 0, n);
    dpy->last_req = dpy->bufptr;
    dpy->bufptr += n;
    X_DPY_REQUEST_INCREMENT(dpy);
    return request;
}

void header(uint8_t *request, int opcode, uint8_t minor, size_t bytes)
{
    request[0] = uint8_t(opcode);
    request[1] = minor;
    uint16_t words = uint16_t(bytes / 4);
    memcpy(request + 2, &words, 2);
}

// Data behind the request: copied into the buffer when it fits, else sent.
void appendData(Display *dpy, const void *data, size_t n)
{
    size_t padded = (n + 3) & ~size_t(3);
    if (dpy->bufptr + padded <= dpy->bufmax) {
        memcpy(dpy->bufptr, data, n);
        memset(dpy->bufptr + n, 0, padded - n);
        dpy->bufptr += padded;
    } else {
        _XSend(dpy, static_cast<const char *>(data), long(n));
    }
}

void put16(uint8_t *at, uint32_t value)
{
    uint16_t v = uint16_t(value);
    memcpy(at, &v, 2);
}

void put32(uint8_t *at, uint32_t value)
{
    memcpy(at, &value, 4);
}

void done(Display *dpy)
{
    UnlockDisplay(dpy);
    SyncHandle();
}

size_t changeBytes(const XrcHierarchyChange &change)
{
    switch (change.type) {
    case 1: return 8 + ((strlen(reinterpret_cast<const char *>(change.fields[0])) + 3) & ~size_t(3));
    case 2: return 12;
    default: return 8;
    }
}

void buildChange(uint8_t *at, const XrcHierarchyChange &change, size_t bytes)
{
    put16(at, change.type);
    put16(at + 2, uint32_t(bytes / 4));
    switch (change.type) {
    case 1: {
        const char *name = reinterpret_cast<const char *>(change.fields[0]);
        size_t n = strlen(name);
        put16(at + 4, uint32_t(n));
        at[6] = uint8_t(change.fields[1]);
        at[7] = uint8_t(change.fields[2]);
        memcpy(at + 8, name, n);
        break;
    }
    case 2:
        put16(at + 4, uint32_t(change.fields[0]));
        at[6] = uint8_t(change.fields[1]);
        if (change.fields[1] == 1) {
            put16(at + 8, uint32_t(change.fields[2]));
            put16(at + 10, uint32_t(change.fields[3]));
        }
        break;
    case 3:
        put16(at + 4, uint32_t(change.fields[0]));
        put16(at + 6, uint32_t(change.fields[1]));
        break;
    default:
        put16(at + 4, uint32_t(change.fields[0]));
        break;
    }
}

int32_t fixed1616(double value)
{
    return int32_t(value * 65536.0);
}

}  // namespace

void xrcChangeDeviceProperty(Display *dpy, int opcode, uint8_t device, Atom property, Atom type,
                             int format, int mode, const void *data, int bytes)
{
    size_t n = bytes > 0 ? size_t(bytes) : 0;
    LockDisplay(dpy);
    uint8_t *request = reserve(dpy, 20);
    header(request, opcode, 37, 20 + n + 3);
    put32(request + 4, uint32_t(property));
    put32(request + 8, uint32_t(type));
    request[12] = device;
    request[13] = uint8_t(format);
    request[14] = uint8_t(mode);
    put32(request + 16, uint32_t(n));
    if (n)
        appendData(dpy, data, n);
    done(dpy);
}

int xrcXIQueryVersion(Display *dpy, int opcode, int *major, int *minor)
{
    LockDisplay(dpy);
    uint8_t *request = reserve(dpy, 8);
    header(request, opcode, 47, 8);
    put16(request + 4, uint32_t(*major));
    put16(request + 6, uint32_t(*minor));
    xGenericReply reply;
    int ok = _XReply(dpy, reinterpret_cast<xReply *>(&reply), 0, xTrue);
    UnlockDisplay(dpy);
    SyncHandle();
    if (!ok)
        return BadImplementation;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&reply);
    uint16_t version[2];
    memcpy(version, bytes + 8, sizeof version);
    *major = version[0];
    *minor = version[1];
    return Success;
}

int xrcXIChangeHierarchy(Display *dpy, int opcode, const XrcHierarchyChange *changes, int count)
{
    if (count <= 0)
        return Success;
    size_t total = 0;
    for (int i = 0; i < count; i++) {
        if (changes[i].type < 1 || changes[i].type > 4)
            return BadValue;
        total += changeBytes(changes[i]);
    }
    auto *records = static_cast<uint8_t *>(memCalloc(1, total));
    if (!records)
        return BadAlloc;
    size_t offset = 0;
    for (int i = 0; i < count; i++) {
        size_t bytes = changeBytes(changes[i]);
        buildChange(records + offset, changes[i], bytes);
        offset += bytes;
    }
    LockDisplay(dpy);
    uint8_t *request = reserve(dpy, 8);
    header(request, opcode, 43, 8 + total);
    request[4] = uint8_t(count);
    appendData(dpy, records, total);
    done(dpy);
    free(records);
    return Success;
}

int xrcXIWarpPointer(Display *dpy, int opcode, int device, Window source, Window destination,
                     double sourceX, double sourceY, unsigned sourceWidth, unsigned sourceHeight,
                     double destinationX, double destinationY)
{
    LockDisplay(dpy);
    uint8_t *request = reserve(dpy, 36);
    header(request, opcode, 41, 36);
    put32(request + 4, uint32_t(source));
    put32(request + 8, uint32_t(destination));
    put32(request + 12, uint32_t(fixed1616(sourceX)));
    put32(request + 16, uint32_t(fixed1616(sourceY)));
    put16(request + 20, sourceWidth);
    put16(request + 22, sourceHeight);
    put32(request + 24, uint32_t(fixed1616(destinationX)));
    put32(request + 28, uint32_t(fixed1616(destinationY)));
    put16(request + 32, uint32_t(device));
    done(dpy);
    return Success;
}

int xrcXIChangeCursor(Display *dpy, int opcode, int device, Window window, Cursor cursor)
{
    LockDisplay(dpy);
    uint8_t *request = reserve(dpy, 16);
    header(request, opcode, 42, 16);
    put32(request + 4, uint32_t(window));
    put32(request + 8, uint32_t(cursor));
    put16(request + 12, uint32_t(device));
    done(dpy);
    return Success;
}
