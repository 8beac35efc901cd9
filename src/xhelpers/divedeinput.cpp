// xhelpers/divedeinput.cpp - input injection of the remote-control library:
// keys, buttons, clicks, stepped motion, keysyms with the modifiers they
// need, text typing, and the look-ups and queries behind them.
#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/Xmu/WinUtil.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/divede.h"
#include "xhelpers/xtarget.h"

extern "C" int _XKeyInitialize(Display *display);

namespace {

void wip(int line)
{
    logProblem("WIP", __FILE__, line);
}

void une(int line)
{
    logProblem("UNE", __FILE__, line);
}

XrcState *injecting(Display *display, const char **error)
{
    return xrcStateFor(display, xrcInjection, error);
}

const uint8_t allKeysClear[32] = {};
const uint8_t allKeysSet[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};

// Both ways: when the server lacks one keysym of a pair, the other serves.
const KeySym keysymPairs[][2] = {
    {XK_space, XK_KP_Space},         {XK_ISO_Level3_Shift, XK_Mode_switch},
    {XK_Tab, XK_KP_Tab},             {XK_Return, XK_KP_Enter},
    {XK_Home, XK_KP_Home},           {XK_Left, XK_KP_Left},
    {XK_Up, XK_KP_Up},               {XK_Right, XK_KP_Right},
    {XK_Down, XK_KP_Down},           {XK_Prior, XK_KP_Prior},
    {XK_Next, XK_KP_Next},           {XK_End, XK_KP_End},
    {XK_Begin, XK_KP_Begin},         {XK_Insert, XK_KP_Insert},
    {XK_Delete, XK_KP_Delete},       {XK_F1, XK_KP_F1},
    {XK_F2, XK_KP_F2},               {XK_F3, XK_KP_F3},
    {XK_F4, XK_KP_F4},               {XK_Shift_L, XK_Shift_R},
    {XK_Control_L, XK_Control_R},    {XK_Meta_L, XK_Meta_R},
    {XK_Alt_L, XK_Alt_R},            {XK_Super_L, XK_Super_R},
    {XK_Hyper_L, XK_Hyper_R},
};

KeySym pairedKeysym(KeySym keysym)
{
    for (const auto &pair : keysymPairs) {
        if (pair[0] == keysym)
            return pair[1];
        if (pair[1] == keysym)
            return pair[0];
    }
    return NoSymbol;
}

int isModifierKeysym(KeySym keysym)
{
    return (keysym >= XK_Shift_L && keysym <= XK_Hyper_R) ||
           (keysym >= 0xfe01 && keysym <= 0xfe0f) || keysym == XK_Mode_switch ||
           keysym == XK_Num_Lock || keysym == XK_Kana_Lock || keysym == XK_Kana_Shift ||
           keysym == XK_Eisu_Shift || keysym == XK_Scroll_Lock;
}

const char *ringIfAsked(XrcState *state, uint32_t device, int option, int pitch, int press)
{
    if (press && state->options[option] == 1)
        return xrcRingBell(state->display, device, pitch, 30, 100);
    return NULL;
}

}  // namespace

int xrcIsLockKeysym(KeySym keysym)
{
    switch (keysym) {
    case XK_Caps_Lock: case XK_Shift_Lock: case XK_Num_Lock: case XK_Scroll_Lock:
    case XK_ISO_Lock: case XK_ISO_Level3_Lock: case XK_ISO_Group_Lock:
    case XK_ISO_Next_Group_Lock: case XK_ISO_Prev_Group_Lock: case XK_ISO_First_Group_Lock:
    case XK_ISO_Last_Group_Lock: case XK_Kana_Lock:
        return 1;
    default:
        return 0;
    }
}

// ---- Keys and buttons ----

const char *xrcKey(Display *display, uint32_t device, unsigned keycode, int press)
{
    if (device != xrcCoreKeyboard) {
        wip(__LINE__);
        return NULL;
    }
    const char *error;
    XrcState *state = injecting(display, &error);
    if (!state)
        return error;
    switch (state->backend) {
    case xrcBackendXtest:
        XTestFakeKeyEvent(display, keycode, press ? True : False, 0);
        break;
    case xrcBackendControl:
        ctlFakeKey(display, keycode, press, 0);
        break;
    default:
        une(__LINE__);
        break;
    }
    if ((error = ringIfAsked(state, device, xrcOptKeyBell, 300, press)))
        return error;
    xrcFlush(state);
    return NULL;
}

const char *xrcPressKey(Display *display, uint32_t device, unsigned keycode)
{
    return xrcKey(display, device, keycode, 1);
}

const char *xrcReleaseKey(Display *display, uint32_t device, unsigned keycode)
{
    return xrcKey(display, device, keycode, 0);
}

namespace {

const char *keysOfVector(Display *display, uint32_t device, const uint8_t *keys, int press)
{
    int min = xrcMinKeycode(display, device), max = xrcMaxKeycode(display, device);
    for (int keycode = min; keycode <= max && keycode < 256; keycode++) {
        if (!(keys[keycode / 8] & (1 << (keycode % 8))))
            continue;
        if (const char *error = xrcKey(display, device, unsigned(keycode), press))
            return error;
    }
    return NULL;
}

const char *modifierKeys(Display *display, uint32_t device, uint32_t mask, int press)
{
    for (int m = 0; m < 8; m++) {
        if (!(mask & (1u << m)))
            continue;
        unsigned keycode = xrcModifierKeycode(display, device, m, NULL);
        if (!keycode)
            continue;
        if (const char *error = xrcKey(display, device, keycode, press))
            return error;
    }
    return NULL;
}

}  // namespace

const char *xrcPressKeys(Display *display, uint32_t device, const uint8_t *keys)
{
    return keysOfVector(display, device, keys, 1);
}

const char *xrcReleaseKeys(Display *display, uint32_t device, const uint8_t *keys)
{
    return keysOfVector(display, device, keys, 0);
}

const char *xrcPressModifierKeys(Display *display, uint32_t device, uint32_t mask)
{
    return modifierKeys(display, device, mask, 1);
}

const char *xrcReleaseModifierKeys(Display *display, uint32_t device, uint32_t mask)
{
    return modifierKeys(display, device, mask, 0);
}

const char *xrcSetKeyState(Display *display, uint32_t device, const uint8_t *wanted)
{
    uint8_t current[32];
    memcpy(current, wanted, sizeof current);
    xrcQueryKeymap(display, device, current);
    // Keycodes outside the display's range are no keys: a fake event of
    // one would only earn an X error.
    int min = xrcMinKeycode(display, device), max = xrcMaxKeycode(display, device);
    for (int keycode = min; keycode <= max && keycode < 256; keycode++) {
        int bit = 1 << (keycode % 8);
        if ((current[keycode / 8] & bit) == (wanted[keycode / 8] & bit))
            continue;
        if (const char *error = xrcKey(display, device, unsigned(keycode),
                                       (wanted[keycode / 8] & bit) != 0))
            return error;
    }
    if (wanted == allKeysClear) {
        XrcState *state = xrcFindState(display);
        if (state) {
            for (auto &slot : state->devices)
                slot.heldModifiers = 0;
            memset(state->keyPressCounts, 0, sizeof state->keyPressCounts);
        }
    }
    return NULL;
}

const char *xrcReleaseAllKeys(Display *display, uint32_t device)
{
    return xrcSetKeyState(display, device, allKeysClear);
}

const char *xrcPressAllKeys(Display *display, uint32_t device)
{
    return xrcSetKeyState(display, device, allKeysSet);
}

const char *xrcButton(Display *display, uint32_t device, unsigned button, int press)
{
    if (device != xrcCorePointer) {
        wip(__LINE__);
        return NULL;
    }
    xrcLog(display, "%s %s button %u...", press ? "Pressing" : "Releasing",
           xrcDeviceName(device), button);
    const char *error;
    XrcState *state = injecting(display, &error);
    if (!state)
        return error;
    if (button == 0 || button > state->options[xrcOptMaxButton])
        return xrcError(display, "No %s button #%d", xrcDeviceName(device), int(button));
    switch (state->backend) {
    case xrcBackendXtest:
        XTestFakeButtonEvent(display, button, press ? True : False, 0);
        break;
    case xrcBackendControl:
        ctlFakeButton(display, button, press, 0);
        break;
    default:
        une(__LINE__);
        break;
    }
    if ((error = ringIfAsked(state, xrcCoreKeyboard, xrcOptButtonBell, 600, press)))
        return error;
    xrcFlush(state);
    return NULL;
}

const char *xrcPressButton(Display *display, uint32_t device, unsigned button)
{
    return xrcButton(display, device, button, 1);
}

const char *xrcReleaseButton(Display *display, uint32_t device, unsigned button)
{
    return xrcButton(display, device, button, 0);
}

namespace {

const char *buttonsOfMask(Display *display, uint32_t device, uint32_t mask, int press)
{
    for (unsigned button = 1; button <= 20; button++)
        if (mask & (1u << (button + 7)))
            if (const char *error = xrcButton(display, device, button, press))
                return error;
    return NULL;
}

}  // namespace

const char *xrcPressButtons(Display *display, uint32_t device, uint32_t mask)
{
    return buttonsOfMask(display, device, mask, 1);
}

const char *xrcReleaseButtons(Display *display, uint32_t device, uint32_t mask)
{
    return buttonsOfMask(display, device, mask, 0);
}

const char *xrcSetButtonState(Display *display, uint32_t device, uint32_t wanted)
{
    uint32_t current = xrcGetButtonState(display, device);
    if (current == wanted)
        return NULL;
    for (unsigned button = 1; button <= 20; button++) {
        uint32_t bit = 1u << (button + 7);
        if ((current & bit) == (wanted & bit))
            continue;
        if (const char *error = xrcButton(display, device, button, (wanted & bit) != 0))
            return error;
    }
    return NULL;
}

const char *xrcReleaseAllButtons(Display *display, uint32_t device)
{
    return xrcSetButtonState(display, device, 0);
}

const char *xrcPressAllButtons(Display *display, uint32_t device)
{
    // All buttons the pointer has: one beyond them would only fail.
    uint32_t buttons = xrcGetOption(display, xrcOptMaxButton);
    if (buttons > 20)
        buttons = 20;
    uint32_t mask = 0;
    for (unsigned button = 1; button <= buttons; button++)
        mask |= 1u << (button + 7);
    return xrcSetButtonState(display, device, mask);
}

// ---- Clicks ----

const char *xrcClickOnce(Display *display, uint32_t device, unsigned button)
{
    if (const char *error = xrcPressButton(display, device, button))
        return error;
    xrcHold(display, xrcGetOption(display, xrcOptClickHold));
    return xrcReleaseButton(display, device, button);
}

namespace {

const char *clicks(Display *display, uint32_t device, unsigned button, int count, int gapOption)
{
    for (int i = 0; i < count; i++) {
        if (i)
            xrcHold(display, xrcGetOption(display, gapOption));
        if (const char *error = xrcClickOnce(display, device, button))
            return error;
    }
    return NULL;
}

}  // namespace

const char *xrcClick(Display *display, uint32_t device, unsigned button)
{
    xrcLog(display, "Clicking %s button %u...", xrcDeviceName(device), button);
    const char *error = xrcClickOnce(display, device, button);
    if (!error)
        xrcStats.clicks++;
    return error;
}

const char *xrcDoubleClick(Display *display, uint32_t device, unsigned button)
{
    xrcLog(display, "Double-clicking %s button %u...", xrcDeviceName(device), button);
    return clicks(display, device, button, 2, xrcOptDoubleGap);
}

const char *xrcTripleClick(Display *display, uint32_t device, unsigned button)
{
    xrcLog(display, "Triple-clicking %s button %u...", xrcDeviceName(device), button);
    return clicks(display, device, button, 3, xrcOptMultiGap);
}

const char *xrcQuadrupleClick(Display *display, uint32_t device, unsigned button)
{
    xrcLog(display, "Quadruple-clicking %s button %u...", xrcDeviceName(device), button);
    return clicks(display, device, button, 4, xrcOptMultiGap);
}

// ---- Motion ----

namespace {

int stepToward(int from, int to)
{
    return from < to ? from + 1 : from > to ? from - 1 : from;
}

}  // namespace

const char *xrcMovePointer(Display *display, uint32_t device, int screen, int x, int y,
                           int flush)
{
    xrcLog(display, "Moving %s to %d,%d...", xrcDeviceName(device), x, y);
    const char *error;
    XrcState *state = injecting(display, &error);
    if (!state)
        return error;
    uint32_t stepDelay = state->options[xrcOptStepDelay];
    Window root, child;
    int px, py, wx, wy;
    unsigned mask;
    if (!stepDelay || !XQueryPointer(display, RootWindow(display, screen), &root, &child, &px,
                                     &py, &wx, &wy, &mask))
        return xrcMoveDevice(state, device, screen, x, y, flush);
    do {
        px = stepToward(px, x);
        py = stepToward(py, y);
        if ((error = xrcMoveDevice(state, device, screen, px, py, flush)))
            return error;
        xrcDelay(display, stepDelay);
    } while (px != x || py != y);
    return NULL;
}

const char *xrcCenterPointer(Display *display, uint32_t device, int screen, int flush)
{
    return xrcMovePointer(display, device, screen, DisplayWidth(display, screen) / 2,
                          DisplayHeight(display, screen) / 2, flush);
}

// ---- Keysyms and modifiers ----

XModifierKeymap *xrcModifierMap(Display *display, uint32_t device)
{
    if (device != xrcCoreKeyboard) {
        wip(__LINE__);
        return NULL;
    }
    if (!display->modifiermap)
        _XKeyInitialize(display);
    return display->modifiermap;
}

uint32_t xrcKeycodeModifierBits(unsigned keycode, const XModifierKeymap *map)
{
    if (!keycode || !map)
        return 0;
    uint32_t bits = 0;
    for (int m = 0; m < 8; m++)
        for (int k = 0; k < map->max_keypermod; k++)
            if (map->modifiermap[m * map->max_keypermod + k] == keycode)
                bits |= 1u << m;
    return bits;
}

uint32_t xrcKeycodeModifiers(Display *display, uint32_t device, unsigned keycode)
{
    return xrcKeycodeModifierBits(keycode, xrcModifierMap(display, device));
}

unsigned xrcKeysymToKeycode(Display *display, uint32_t device, KeySym keysym)
{
    if (keysym == NoSymbol) {
        une(__LINE__);
        return 0;
    }
    if (isModifierKeysym(keysym)) {
        if (XModifierKeymap *map = xrcModifierMap(display, device))
            for (int i = 0; i < 8 * map->max_keypermod; i++)
                if (map->modifiermap[i] && xrcKeycodeColumn(display, map->modifiermap[i], 0) == keysym)
                    return map->modifiermap[i];
    }
    if (unsigned keycode = XKeysymToKeycode(display, keysym))
        return keycode;
    KeySym other = pairedKeysym(keysym);
    return other ? XKeysymToKeycode(display, other) : 0;
}

uint32_t xrcKeysymModifiers(Display *display, uint32_t device, KeySym keysym)
{
    unsigned keycode = keysym ? xrcKeysymToKeycode(display, device, keysym) : 0;
    return keycode ? xrcKeycodeModifiers(display, device, keycode) : 0;
}

uint32_t xrcLockModifiers(Display *display, uint32_t device)
{
    uint32_t mask = LockMask;
    XModifierKeymap *map = xrcModifierMap(display, device);
    if (!map)
        return mask;
    for (int m = 0; m < 8; m++)
        for (int k = 0; k < map->max_keypermod; k++) {
            KeyCode keycode = map->modifiermap[m * map->max_keypermod + k];
            if (keycode && xrcIsLockKeysym(xrcKeycodeColumn(display, keycode, 0)))
                mask |= 1u << m;
        }
    return mask;
}

unsigned xrcModifierKeycode(Display *display, uint32_t, int modifier, const uint8_t *counts)
{
    XModifierKeymap *map = XGetModifierMapping(display);
    if (!map)
        return 0;
    unsigned best = 0;
    int bestScore = 1 << 30;
    for (int k = 0; k < map->max_keypermod; k++) {
        KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + k];
        if (!keycode)
            continue;
        int score = xrcKeycodeModifierBits(keycode, map) == (1u << modifier) ? 0 : 8;
        if (counts && counts[keycode] == 0)
            score += 4;
        KeySym keysym = xrcKeycodeColumn(display, keycode, 0);
        score += keysym == XK_ISO_Level3_Shift ? 0 : keysym == XK_Mode_switch ? 1 : 2;
        if (score < bestScore) {
            bestScore = score;
            best = keycode;
        }
    }
    XFreeModifiermap(map);
    return best;
}

uint32_t xrcGetModifierState(Display *display, uint32_t device)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    if (!state)
        return 0;
    XrcDeviceSlot *slot = device < 258 ? &state->devices[device] : NULL;
    if (slot && state->options[xrcOptCacheModifiers] == 1 && slot->modifiersCached)
        return slot->modifiers;
    if (device != xrcCoreKeyboard) {
        wip(__LINE__);
        return 0;
    }
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    slot->modifiers = mask & 0x60ff;
    if (state->options[xrcOptCacheModifiers] == 1)
        slot->modifiersCached = 1;
    return slot->modifiers;
}

namespace {

uint32_t levelThreeModifiers(Display *display, uint32_t device)
{
    uint32_t bits = xrcKeysymModifiers(display, device, XK_ISO_Level3_Shift);
    return bits ? bits : xrcKeysymModifiers(display, device, XK_Mode_switch);
}

// One modifier key down or up on the way to the wanted state.
const char *changeModifier(Display *display, uint32_t device, int m, int press, uint32_t *current,
                           uint8_t *counts)
{
    unsigned keycode = xrcModifierKeycode(display, device, m, counts);
    if (!keycode) {
        une(__LINE__);
        return NULL;
    }
    int lock = xrcIsLockKeysym(xrcKeycodeColumn(display, keycode, 0));
    const char *error = NULL;
    // A lock toggles on a press: a press and a release switch it.
    if (lock || press)
        error = xrcKey(display, device, keycode, 1);
    if (!error && (lock || !press))
        error = xrcKey(display, device, keycode, 0);
    if (error)
        return error;
    uint32_t bits = xrcKeycodeModifiers(display, device, keycode);
    if (press) {
        *current |= bits;
        if (counts && counts[keycode] < 255)
            counts[keycode]++;
    } else {
        *current &= ~bits;
        if (counts && counts[keycode] > 0)
            counts[keycode]--;
    }
    return NULL;
}

}  // namespace

const char *xrcSetModifiers(Display *display, uint32_t device, uint32_t wanted, uint8_t *counts)
{
    uint32_t current = xrcGetModifierState(display, device);
    if ((current & 0x6000) == 0x2000)
        current |= levelThreeModifiers(display, device);
    for (int m = 0; m < 8; m++)
        if ((current & (1u << m)) && !(wanted & (1u << m)))
            if (const char *error = changeModifier(display, device, m, 0, &current, counts))
                return error;
    for (int m = 0; m < 8; m++)
        if ((wanted & (1u << m)) && !(current & (1u << m)))
            if (const char *error = changeModifier(display, device, m, 1, &current, counts))
                return error;
    if (XrcState *state = xrcFindState(display))
        if (device < 258)
            state->devices[device].modifiers = wanted;
    return NULL;
}

KeySym xrcLookupKeysym(Display *display, uint32_t, unsigned keycode, uint32_t state, int press)
{
    const char *error;
    XrcState *rc = xrcStateFor(display, 0, &error);
    KeySym keysym = xrcTranslateKey(display, keycode, state, press);
    if (keysym == NoSymbol)
        keysym = xrcKeycodeColumn(display, keycode, 0);
    if (!rc || keycode > 255)
        return keysym;
    if (press) {
        rc->pressedKeysyms[keycode] = uint32_t(keysym);
    } else if (rc->pressedKeysyms[keycode]) {
        keysym = rc->pressedKeysyms[keycode];
        rc->pressedKeysyms[keycode] = 0;
    }
    return keysym;
}

KeySym xrcKeycodeColumn(Display *display, unsigned keycode, int index)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return XKeycodeToKeysym(display, KeyCode(keycode), index);
#pragma GCC diagnostic pop
}

KeySym xrcTranslateKey(Display *display, unsigned keycode, uint32_t state, int press)
{
    XKeyEvent event{};
    event.type = press ? KeyPress : KeyRelease;
    event.display = display;
    event.window = event.root = DefaultRootWindow(display);
    event.state = state;
    event.keycode = keycode;
    event.same_screen = True;
    char text[1024];
    KeySym keysym = NoSymbol;
    XLookupString(&event, text, sizeof text, &keysym, NULL);
    return keysym;
}

KeySym xrcKeycodeToKeysym(Display *display, uint32_t, unsigned keycode)
{
    return xrcKeycodeColumn(display, keycode, 0);
}

namespace {

// The first modifier state under which the key yields the keysym; the
// held state itself when none does.
uint32_t stateYielding(Display *display, uint32_t device, unsigned keycode, KeySym keysym,
                       uint32_t held)
{
    if (xrcLookupKeysym(display, device, keycode, held, 1) == keysym)
        return held;
    for (uint32_t state = 0; state < 256; state++)
        if (state != held && xrcLookupKeysym(display, device, keycode, state, 1) == keysym)
            return state;
    return held;
}

}  // namespace

const char *xrcKeysym(Display *display, uint32_t device, KeySym keysym, int press)
{
    const char *error;
    XrcState *state = injecting(display, &error);
    if (!state)
        return error;
    if (device >= 258) {
        wip(__LINE__);
        return NULL;
    }
    uint32_t &held = state->devices[device].heldModifiers;
    if (uint32_t bits = xrcKeysymModifiers(display, device, keysym)) {
        held = press ? held | bits : held & ~bits;
        return xrcSetModifiers(display, device, held, state->keyPressCounts);
    }
    unsigned keycode = keysym ? xrcKeysymToKeycode(display, device, keysym) : 0;
    if (!keycode)
        return xrcError(display, "No keysym '%s' in %s mapping", xrcKeysymName(keysym),
                        xrcDeviceName(device));
    if (!press) {
        if ((error = xrcReleaseKey(display, device, keycode)))
            return error;
        return xrcSetModifiers(display, device, held, state->keyPressCounts);
    }
    uint32_t wanted = stateYielding(display, device, keycode, keysym, held);
    if ((error = xrcSetModifiers(display, device, wanted, state->keyPressCounts)))
        return error;
    return xrcPressKey(display, device, keycode);
}

const char *xrcPressKeysym(Display *display, uint32_t device, KeySym keysym)
{
    return xrcKeysym(display, device, keysym, 1);
}

const char *xrcReleaseKeysym(Display *display, uint32_t device, KeySym keysym)
{
    return xrcKeysym(display, device, keysym, 0);
}

const char *xrcTypeKeysym(Display *display, uint32_t device, KeySym keysym)
{
    if (const char *error = xrcPressKeysym(display, device, keysym))
        return error;
    xrcDelay(display, xrcGetOption(display, xrcOptKeyHold));
    return xrcReleaseKeysym(display, device, keysym);
}

const char *xrcTypeLatin1(Display *display, uint32_t device, const char *text)
{
    const char *error;
    if (!injecting(display, &error))
        return error;
    xrcLog(display, "Entering Latin1 text...");
    for (const char *p = text; *p; p++) {
        if ((error = xrcTypeChar(display, device, uint8_t(*p))))
            return error;
        xrcDelay(display, xrcGetOption(display, xrcOptCharGap));
    }
    return NULL;
}

const char *xrcTypeUtf8(Display *display, uint32_t device, const char *text)
{
    const char *error;
    if (!injecting(display, &error))
        return error;
    xrcLog(display, "Entering UTF-8 text...");
    const char *cursor = text;
    while (uint32_t character = xrcUtf8Next(&cursor)) {
        if ((error = xrcTypeChar(display, device, character)))
            return error;
        xrcDelay(display, xrcGetOption(display, xrcOptCharGap));
    }
    return NULL;
}

uint32_t xrcGetButtonState(Display *display, uint32_t device)
{
    if (device != xrcCorePointer)
        return 0;
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & 0x1f00;
}

void xrcQueryKeymap(Display *display, uint32_t device, uint8_t *keys)
{
    if (device != xrcCoreKeyboard) {
        wip(__LINE__);
        return;
    }
    XQueryKeymap(display, reinterpret_cast<char *>(keys));
}

int xrcMinKeycode(Display *display, uint32_t device)
{
    if (device != xrcCoreKeyboard)
        return 0;
    int min = 0, max = 0;
    XDisplayKeycodes(display, &min, &max);
    return min;
}

int xrcMaxKeycode(Display *display, uint32_t device)
{
    if (device != xrcCoreKeyboard)
        return 0;
    int min = 0, max = 0;
    XDisplayKeycodes(display, &min, &max);
    return max;
}

int xrcKeycodeCount(Display *display, uint32_t device)
{
    if (device != xrcCoreKeyboard)
        return 0;
    return xrcMaxKeycode(display, device) - xrcMinKeycode(display, device) + 1;
}

int xrcGetPointerMapping(Display *display, uint32_t device)
{
    if (device != xrcCorePointer)
        return 0;
    unsigned char map[32];
    return XGetPointerMapping(display, map, sizeof map);
}

// ---- Names ----

uint32_t xrcModifierNameMask(Display *display, const char *name)
{
    static const struct {
        const char *name;
        uint32_t mask;
    } fixed[] = {
        {"Shift", ShiftMask}, {"SHFT", ShiftMask}, {"Lock", LockMask},
        {"Control", ControlMask}, {"Ctrl", ControlMask}, {"Mod1", Mod1Mask},
        {"Mod2", Mod2Mask}, {"Mod3", Mod3Mask}, {"Mod4", Mod4Mask}, {"Mod5", Mod5Mask},
    };
    for (const auto &entry : fixed)
        if (strcasecmp(name, entry.name) == 0)
            return entry.mask;
    static const struct {
        const char *name;
        KeySym keysym;
    } bound[] = {
        {"Alt", XK_Alt_L},     {"AltGr", XK_Mode_switch}, {"Option", XK_Mode_switch},
        {"Meta", XK_Meta_L},   {"Command", XK_Meta_L},    {"Win", XK_Meta_L},
        {"Super", XK_Super_L}, {"Hyper", XK_Hyper_L},
    };
    for (const auto &entry : bound)
        if (strcasecmp(name, entry.name) == 0)
            return xrcKeysymModifiers(display, xrcCoreKeyboard, entry.keysym);
    return 0;
}

const char *xrcKeysymName(KeySym keysym)
{
    // Xlib makes Unicode keysym names in memory nobody can free: the same
    // text from the ring instead.
    if (keysym >= 0x1000100 && keysym <= 0x110ffff) {
        char *text = msgRingAlloc(20);
        unsigned long code = keysym & 0xffffff;
        snprintf(text, 20, "U%0*lX", code & 0xff0000 ? 6 : 4, code);
        return text;
    }
    if (const char *name = XKeysymToString(keysym))
        return name;
    if (keysym == 0xaae)
        return "ellipsis";
    if (keysym == 0x1e9e)
        return "Ssharp";
    if (keysym == NoSymbol)
        return "NoSymbol";
    char *text = msgRingAlloc(20);
    snprintf(text, 20, "U%04u", unsigned(keysym & 0xffffffffu));
    return text;
}

KeySym xrcKeysymOfName(const char *name)
{
    if (KeySym keysym = XStringToKeysym(name))
        return keysym;
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", name);
    if (!copy[0])
        return NoSymbol;
    unsigned char first = static_cast<unsigned char>(copy[0]);
    copy[0] = char(isupper(first) ? tolower(first) : toupper(first));
    return XStringToKeysym(copy);
}

// ---- Queries ----

namespace {

// The device opened through its slot; NULL after a formatted (and counted)
// failure that the query keeps to itself.
XDevice *openForQuery(XrcState *state, uint32_t device)
{
    if (device >= 256)
        return NULL;
    if (xrcOpenDevice(state, device))
        return NULL;
    return state->devices[device].device;
}

}  // namespace

Window xrcGetDeviceFocus(Display *display, uint32_t device)
{
    Window focus = None;
    int revert = 0;
    if (device == xrcCoreKeyboard || device == xrcCoreKeyboardId(display)) {
        XGetInputFocus(display, &focus, &revert);
        return focus;
    }
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    XDevice *opened = state ? openForQuery(state, device) : NULL;
    if (!opened)
        return None;
    Time time;
    XGetDeviceFocus(display, opened, &focus, &revert, &time);
    xrcCloseDevice(state, device);
    return focus;
}

int xrcDeviceIsGrabbed(Display *display, uint32_t device)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    if (!state)
        return 0;
    Window root = DefaultRootWindow(display);
    if (device == xrcCorePointer || device == xrcCorePointerId(display)) {
        int status = XGrabPointer(display, root, True, 0, GrabModeAsync, GrabModeAsync, None,
                                  None, CurrentTime);
        if (status == GrabSuccess)
            XUngrabPointer(display, CurrentTime);
        xrcFlush(state);
        return status != GrabSuccess;
    }
    if (device == xrcCoreKeyboard || device == xrcCoreKeyboardId(display)) {
        int status = XGrabKeyboard(display, root, True, GrabModeAsync, GrabModeAsync,
                                   CurrentTime);
        if (status == GrabSuccess)
            XUngrabKeyboard(display, CurrentTime);
        xrcFlush(state);
        return status != GrabSuccess;
    }
    XDevice *opened = openForQuery(state, device);
    if (!opened)
        return 0;
    XEventClass eventClass = 0;
    int type = 0;
    ChangeDeviceNotify(opened, type, eventClass);
    int status = XGrabDevice(display, opened, root, True, 1, &eventClass, GrabModeAsync,
                             GrabModeAsync, CurrentTime);
    if (status == GrabSuccess && XUngrabDevice(display, opened, CurrentTime) != Success)
        une(__LINE__);
    xrcCloseDevice(state, device);
    return status != GrabSuccess;
}

int xrcPointerIsFixed(Display *display, uint32_t device)
{
    if (device != xrcCorePointer)
        return 0;
    Window root = DefaultRootWindow(display);
    Window firstRoot, secondRoot, child;
    int x, y, x2, y2, wx, wy;
    unsigned mask;
    XGrabServer(display);
    XQueryPointer(display, root, &firstRoot, &child, &x, &y, &wx, &wy, &mask);
    XWarpPointer(display, None, firstRoot, 0, 0, 0, 0, x > 0 ? x - 1 : 1, y > 0 ? y - 1 : 1);
    XQueryPointer(display, root, &secondRoot, &child, &x2, &y2, &wx, &wy, &mask);
    XWarpPointer(display, None, firstRoot, 0, 0, 0, 0, x, y);
    XUngrabServer(display);
    if (xrcGetOption(display, xrcOptFlush))
        XFlush(display);
    return firstRoot == secondRoot && x == x2 && y == y2;
}

const char *xrcRingBell(Display *display, uint32_t device, int pitch, int duration, int percent)
{
    xrcLog(display, "Ringing %s bell...", xrcDeviceName(device));
    if (device != xrcCoreKeyboard) {
        wip(__LINE__);
        return NULL;
    }
    XGrabServer(display);
    XKeyboardState old;
    XGetKeyboardControl(display, &old);
    XKeyboardControl control;
    control.bell_pitch = pitch;
    control.bell_duration = duration;
    XChangeKeyboardControl(display, KBBellPitch | KBBellDuration, &control);
    XBell(display, percent);
    control.bell_pitch = int(old.bell_pitch);
    control.bell_duration = int(old.bell_duration);
    XChangeKeyboardControl(display, KBBellPitch | KBBellDuration, &control);
    XUngrabServer(display);
    if (xrcGetOption(display, xrcOptFlush))
        XFlush(display);
    return NULL;
}

int xrcGrabPointer(Display *display, uint32_t device, Cursor cursor)
{
    if (device != xrcCorePointer) {
        wip(__LINE__);
        return 0;
    }
    if (cursor)
        return XGrabPointer(display, DefaultRootWindow(display), False, 0, GrabModeAsync,
                            GrabModeAsync, None, cursor, CurrentTime);
    XUngrabPointer(display, CurrentTime);
    if (xrcGetOption(display, xrcOptFlush))
        XFlush(display);
    return 0;
}

Window xrcPickWindow(Display *display, uint32_t, unsigned button)
{
    Window root = DefaultRootWindow(display);
    Cursor cross = XCreateFontCursor(display, XC_crosshair);
    if (!cross)
        return None;
    if (XGrabPointer(display, root, True, ButtonPressMask | ButtonReleaseMask, GrabModeSync,
                     GrabModeAsync, None, cross, CurrentTime) != GrabSuccess) {
        XFreeCursor(display, cross);
        return None;
    }
    xtgtResetIdle(display);
    XEvent event;
    do {
        XAllowEvents(display, SyncPointer, CurrentTime);
        XWindowEvent(display, root, ButtonPressMask | ButtonReleaseMask, &event);
    } while (event.type != ButtonRelease || (button && event.xbutton.button != button));
    XUngrabPointer(display, CurrentTime);
    XFreeCursor(display, cross);
    Window candidate = event.xbutton.subwindow ? event.xbutton.subwindow : root;
    Window candidateRoot;
    int x, y;
    unsigned width, height, border, depth;
    if (XGetGeometry(display, candidate, &candidateRoot, &x, &y, &width, &height, &border,
                     &depth) &&
        candidateRoot != candidate)
        return XmuClientWindow(display, candidate);
    return candidate;
}

void xrcMappingNotify(XEvent *event)
{
    if (event->xany.send_event)
        return;
    Display *display = event->xany.display;
    if (event->type != MappingNotify) {
        une(__LINE__);
        return;
    }
    XMappingEvent *mapping = &event->xmapping;
    switch (mapping->request) {
    case MappingModifier:
        xrcLog(display, "Refresh modifier mapping...");
        XRefreshKeyboardMapping(mapping);
        break;
    case MappingKeyboard:
        xrcLog(display, "Refresh keyboard mapping...");
        XRefreshKeyboardMapping(mapping);
        break;
    case MappingPointer:
        xrcLog(display, "Refresh pointer mapping...");
        break;
    default:
        une(__LINE__);
        return;
    }
    xrcStats.mappingRefreshes++;
}

void xrcSetRedirection(Display *display, uint32_t device, const char *text)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    if (!state)
        return;
    Atom property;
    if (device == xrcCorePointer)
        property = state->pointerRedirectAtom;
    else if (device == xrcCoreKeyboard)
        property = state->keyboardRedirectAtom;
    else {
        wip(__LINE__);
        return;
    }
    Window root = RootWindow(display, 0);
    if (text)
        XChangeProperty(display, root, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(text), int(strlen(text) + 1));
    else
        XDeleteProperty(display, root, property);
    xrcFlush(state);
}

void xrcShowWindow(Display *display, Window window)
{
    XMapRaised(display, window);
    XSetSelectionOwner(display, Atom(61), window, CurrentTime);
    if (xrcGetOption(display, xrcOptFlush))
        XFlush(display);
}

void xrcHideWindow(Display *display, Window window)
{
    XUnmapWindow(display, window);
    XLowerWindow(display, window);
    XSetSelectionOwner(display, Atom(61), None, CurrentTime);
    if (xrcGetOption(display, xrcOptFlush))
        XFlush(display);
}

void xrcDeviceEnabledOn(XrcState *state, uint32_t device)
{
    uint8_t value = 1;
    xrcChangeDeviceProperty(state->display, state->xinputOpcode, uint8_t(device),
                            state->deviceEnabledAtom, XA_INTEGER, 8, PropModeReplace, &value, 1);
}

void xrcDeviceEnabledOff(XrcState *state, uint32_t device)
{
    uint8_t value = 0;
    xrcChangeDeviceProperty(state->display, state->xinputOpcode, uint8_t(device),
                            state->deviceEnabledAtom, XA_INTEGER, 8, PropModeReplace, &value, 1);
}
