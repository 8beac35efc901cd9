// xhelpers/divedehotkeys.cpp - keys as a user sees them: hotkeys given as
// text, grabbed under every lock combination, matched, typed and written
// back; keyboard snapshots carried between displays; characters to keysyms
// with a UTF-8 reader; pressed-key tests and keysym enumeration.
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/divede.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

namespace {

int isHotkeyModifierKeysym(KeySym keysym)
{
    return (keysym >= 0xffe1 && keysym <= 0xffee) || (keysym >= 0xfe01 && keysym <= 0xfe0f) ||
           keysym == 0xff7e || keysym == 0xff7f || keysym == 0xff2d || keysym == 0xff2e ||
           keysym == 0xff2f || keysym == 0xff14;
}

const char *noKey(Display *display, const char *key, const char *text)
{
    return msgFormat("Display %s has no %s key for hotkey '%s'", xmiscShortDisplayName(display),
                     key, text);
}

const char *parseWord(Display *display, const char *word, const char *text, Hotkey *hotkey)
{
    if (uint32_t bits = xrcModifierNameMask(display, word)) {
        hotkey->modifiers |= bits;
        return NULL;
    }
    KeySym keysym = xrcKeysymOfName(word);
    if (!keysym)
        return noKey(display, word, text);
    unsigned keycode = xrcKeysymToKeycode(display, xrcCoreKeyboard, keysym);
    if (!keycode)
        return noKey(display, xrcKeysymName(keysym), text);
    if (isHotkeyModifierKeysym(keysym))
        hotkey->modifiers |= xrcKeycodeModifiers(display, xrcCoreKeyboard, keycode);
    else
        hotkey->keycode = keycode;
    return NULL;
}

}  // namespace

const char *xrcParseHotkey(const char *text, Display *display, Hotkey *hotkey)
{
    if (!text || !*text || strcasecmp(text, "none") == 0) {
        hotkey->modifiers = 0;
        hotkey->keycode = 1;
        return NULL;
    }
    hotkey->modifiers = 0;
    hotkey->keycode = 0;
    const char *p = text;
    while (*p) {
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') {
            p++;
            continue;
        }
        char word[256];
        size_t n = 0;
        while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') {
            if (n + 1 < sizeof word)
                word[n++] = *p;
            p++;
        }
        word[n] = 0;
        if (const char *error = parseWord(display, word, text, hotkey))
            return error;
    }
    return NULL;
}

uint32_t xrcStripLockModifiers(Display *display, uint32_t state)
{
    if (!(state & ~uint32_t(ShiftMask | ControlMask)))
        return state;
    return state & ~xrcLockModifiers(display, xrcCoreKeyboard);
}

int xrcHotkeyMatches(const Hotkey *hotkey, Display *display, unsigned keycode, uint32_t state)
{
    if (hotkey->keycode == 1)
        return 0;
    if (hotkey->keycode >= 2 && hotkey->keycode != keycode)
        return 0;
    uint32_t low = state & 0xff;
    if (hotkey->modifiers == AnyModifier || hotkey->modifiers == low ||
        hotkey->modifiers == xrcStripLockModifiers(display, state))
        return 1;
    if (hotkey->keycode >= 2)
        return 0;
    KeySym keysym = xrcKeycodeColumn(display, keycode, 0);
    if (!((keysym >= 0xffe1 && keysym <= 0xffee) || keysym == 0xff7e || keysym == 0xff7f))
        return 0;
    uint32_t bits = xrcKeysymModifiers(display, xrcCoreKeyboard, keysym);
    return (low | bits) == hotkey->modifiers ||
           xrcStripLockModifiers(display, state | bits) == hotkey->modifiers;
}

uint32_t xrcDepositBits(uint32_t value, uint32_t mask)
{
    uint32_t result = 0;
    for (uint32_t bit = 1; mask; bit <<= 1) {
        uint32_t lowest = mask & (~mask + 1);
        if (value & bit)
            result |= lowest;
        mask &= mask - 1;
    }
    return result;
}

namespace {

void grabEveryLock(Display *display, int screen, unsigned keycode, uint32_t modifiers, int grab)
{
    uint32_t locks = xrcLockModifiers(display, xrcCoreKeyboard);
    int first = screen == -2 ? 0 : screen;
    int last = screen == -2 ? ScreenCount(display) - 1 : screen;
    for (int s = first; s <= last; s++) {
        Window root = RootWindow(display, s);
        for (uint32_t i = 0;; i++) {
            uint32_t combination = xrcDepositBits(i, locks);
            if (grab)
                XGrabKey(display, int(keycode), modifiers | combination, root, True,
                         GrabModeAsync, GrabModeAsync);
            else
                XUngrabKey(display, int(keycode), modifiers | combination, root);
            if (combination == locks)
                break;
        }
    }
}

void grabHotkey(Display *display, int screen, const Hotkey *hotkey, int grab)
{
    if (hotkey->keycode >= 2) {
        grabEveryLock(display, screen, hotkey->keycode, hotkey->modifiers, grab);
        return;
    }
    XModifierKeymap *map = xrcModifierMap(display, xrcCoreKeyboard);
    if (!map)
        return;
    for (int j = 0; j < 8; j++) {
        if (!(hotkey->modifiers & (1u << j)))
            continue;
        for (int k = 0; k < map->max_keypermod; k++)
            if (KeyCode keycode = map->modifiermap[j * map->max_keypermod + k])
                grabEveryLock(display, screen, keycode, hotkey->modifiers & ~(1u << j), grab);
    }
}

}  // namespace

int xrcGrabHotkey(Display *display, int screen, const Hotkey *hotkey)
{
    if (hotkey->keycode == 1 && hotkey->modifiers == 0)
        return 1;
    xtgtTrapErrors(display);
    grabHotkey(display, screen, hotkey, 1);
    XSync(display, False);
    return xtgtUntrapErrors() ? 0 : 1;
}

void xrcUngrabHotkey(Display *display, int screen, const Hotkey *hotkey)
{
    if (hotkey->keycode == 1 && hotkey->modifiers == 0)
        return;
    grabHotkey(display, screen, hotkey, 0);
}

const char *xrcAddHotkey(Display *display, int screen, const char *text,
                         XrcHotkeyCallback *callback, void *userData)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    if (!state)
        return error;
    for (Hotkey &slot : state->hotkeys) {
        if (slot.callback)
            continue;
        Hotkey parsed{};
        if ((error = xrcParseHotkey(text, display, &parsed)))
            return error;
        if (!xrcGrabHotkey(display, screen, &parsed))
            return msgFormat("Hotkey '%s' is already occupied on %s", text,
                             xmiscShortDisplayName(display));
        parsed.callback = callback;
        parsed.userData = userData;
        slot = parsed;
        return NULL;
    }
    logProblem("UNE", __FILE__, __LINE__);
    return NULL;
}

void xrcRemoveHotkeys(Display *display, XrcHotkeyCallback *callback)
{
    XrcState *state = xrcFindState(display);
    if (!state)
        return;
    for (Hotkey &slot : state->hotkeys) {
        if (!slot.callback || slot.callback != callback)
            continue;
        xrcUngrabHotkey(display, -2, &slot);
        slot = Hotkey{};
    }
}

int xrcDispatchHotkey(Display *display, void *, unsigned keycode, uint32_t state)
{
    XrcState *rc = xrcFindState(display);
    if (!rc)
        return 0;
    for (Hotkey &slot : rc->hotkeys) {
        if (slot.callback && xrcHotkeyMatches(&slot, display, keycode, state)) {
            slot.callback(display, slot.userData);
            return 1;
        }
    }
    return 0;
}

const char *xrcTypeHotkey(Display *display, uint32_t device, const char *text)
{
    const char *error;
    if (!xrcStateFor(display, xrcInjection, &error))
        return error;
    xrcLog(display, "Entering %s hotkey '%s'...", xrcDeviceName(device), text);
    Hotkey hotkey{};
    if ((error = xrcParseHotkey(text, display, &hotkey)))
        return error;
    if ((error = xrcSetModifiers(display, device, hotkey.modifiers, NULL)))
        return error;
    if (hotkey.keycode >= 2) {
        if ((error = xrcPressKey(display, device, hotkey.keycode)))
            return error;
        xrcDelay(display, xrcGetOption(display, xrcOptKeyHold));
        if ((error = xrcReleaseKey(display, device, hotkey.keycode)))
            return error;
    }
    if ((error = xrcSetModifiers(display, device, 0, NULL)))
        return error;
    xrcStats.hotkeys++;
    return NULL;
}

int xrcHotkeyText(Display *display, const Hotkey *hotkey, char *out)
{
    static const struct {
        uint32_t bit;
        const char *name;
    } words[] = {
        {ControlMask, "Control"}, {ShiftMask, "Shift"}, {LockMask, "Lock"}, {Mod1Mask, "Mod1"},
        {Mod2Mask, "Mod2"},       {Mod3Mask, "Mod3"},   {Mod4Mask, "Mod4"}, {Mod5Mask, "Mod5"},
    };
    out[0] = 0;
    for (const auto &word : words) {
        if (hotkey->modifiers & word.bit) {
            strcat(out, word.name);
            strcat(out, " ");
        }
    }
    if (hotkey->keycode >= 2) {
        KeySym keysym = xrcLookupKeysym(display, xrcCoreKeyboard, hotkey->keycode,
                                        hotkey->modifiers, 1);
        const char *name = keysym ? xrcKeysymName(keysym) : NULL;
        if (!name)
            return 0;
        size_t at = strlen(out);
        snprintf(out + at, 128 - at, "%s", name);
        out[at] = char(toupper(static_cast<unsigned char>(out[at])));
        return 1;
    }
    size_t n = strlen(out);
    if (n)
        out[n - 1] = 0;
    else
        strcpy(out, "none");
    return 1;
}

// ---- Keyboard snapshots ----

namespace {

XModifierKeymap *copyModifierMap(const XModifierKeymap *map)
{
    XModifierKeymap *copy = XNewModifiermap(map->max_keypermod);
    if (copy)
        memcpy(copy->modifiermap, map->modifiermap, 8 * size_t(map->max_keypermod));
    return copy;
}

void restoreControl(Display *display, const KeyboardSnapshot *snapshot, int min, int max)
{
    const XKeyboardState &saved = snapshot->control;
    XKeyboardControl control{};
    control.key_click_percent = saved.key_click_percent;
    control.bell_percent = saved.bell_percent;
    control.bell_pitch = int(saved.bell_pitch);
    control.bell_duration = int(saved.bell_duration);
    control.auto_repeat_mode = saved.global_auto_repeat;
    XChangeKeyboardControl(display, KBKeyClickPercent | KBBellPercent | KBBellPitch |
                                        KBBellDuration | KBAutoRepeatMode, &control);
    for (int led = 1; led <= 32; led++) {
        control.led = led;
        control.led_mode = (saved.led_mask >> (led - 1)) & 1 ? LedModeOn : LedModeOff;
        XChangeKeyboardControl(display, KBLed | KBLedMode, &control);
    }
    for (int keycode = min; keycode <= max && keycode < 256; keycode++) {
        control.key = keycode;
        control.auto_repeat_mode =
            (saved.auto_repeats[keycode / 8] >> (keycode % 8)) & 1 ? AutoRepeatModeOn
                                                                   : AutoRepeatModeOff;
        XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
    }
}

}  // namespace

const char *xrcSaveKeyboard(Display *display, int withKeys, KeyboardSnapshot *snapshot)
{
    int min = xrcMinKeycode(display, xrcCoreKeyboard);
    int max = xrcMaxKeycode(display, xrcCoreKeyboard);
    snapshot->mapping = XGetKeyboardMapping(display, KeyCode(min), max - min + 1,
                                            &snapshot->keysymsPerKeycode);
    if (!snapshot->mapping)
        return msgFormat("XGetKeyboardMapping() on %s failed",
                         XDisplayName(DisplayString(display)));
    XModifierKeymap *map = xrcModifierMap(display, xrcCoreKeyboard);
    snapshot->modifierMap = map ? copyModifierMap(map) : NULL;
    if (!snapshot->modifierMap) {
        logProblem("UNE", __FILE__, __LINE__);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    XGetKeyboardControl(display, &snapshot->control);
    if (withKeys)
        xrcQueryKeymap(display, xrcCoreKeyboard, snapshot->keys);
    snapshot->minKeycode = min;
    snapshot->maxKeycode = max;
    return NULL;
}

XModifierKeymap *xrcShiftModifierMap(const XModifierKeymap *map, int delta, int min, int max)
{
    XModifierKeymap *copy = copyModifierMap(map);
    if (!copy)
        return NULL;
    for (int i = 0; i < 8 * map->max_keypermod; i++) {
        if (!copy->modifiermap[i])
            continue;
        int keycode = uint8_t(copy->modifiermap[i] + delta);
        copy->modifiermap[i] = keycode < min || keycode > max ? 0 : KeyCode(keycode);
    }
    return copy;
}

const char *xrcRestoreKeyboard(Display *display, int withKeys, const KeyboardSnapshot *snapshot)
{
    if (!snapshot->mapping || !snapshot->modifierMap)
        return NULL;
    int min = xrcMinKeycode(display, xrcCoreKeyboard);
    int max = xrcMaxKeycode(display, xrcCoreKeyboard);
    int savedCount = snapshot->maxKeycode - snapshot->minKeycode + 1;
    int count = max - min + 1 < savedCount ? max - min + 1 : savedCount;
    XChangeKeyboardMapping(display, min, snapshot->keysymsPerKeycode, snapshot->mapping, count);
    int sameRange = min == snapshot->minKeycode && max == snapshot->maxKeycode;
    XModifierKeymap *map = sameRange ? snapshot->modifierMap
                                     : xrcShiftModifierMap(snapshot->modifierMap,
                                                           min - snapshot->minKeycode, min, max);
    if (!map)
        return msgOutOfMemory(__FILE__, __LINE__);
    int status = XSetModifierMapping(display, map);
    if (!sameRange)
        XFreeModifiermap(map);
    if (status != MappingSuccess)
        return msgFormat("XSetModifierMapping() on %s failed (%d)",
                         XDisplayName(DisplayString(display)), status);
    if (!sameRange)
        return NULL;
    restoreControl(display, snapshot, min, max);
    if (withKeys)
        return xrcSetKeyState(display, xrcCoreKeyboard, snapshot->keys);
    return NULL;
}

void xrcFreeKeyboardSnapshot(KeyboardSnapshot *snapshot)
{
    if (snapshot->mapping)
        XFree(snapshot->mapping);
    if (snapshot->modifierMap)
        XFreeModifiermap(snapshot->modifierMap);
    snapshot->mapping = NULL;
    snapshot->modifierMap = NULL;
}

const char *xrcCopyKeyboard(Display *source, Display *target)
{
    if (source == target)
        return NULL;
    KeyboardSnapshot snapshot{};
    const char *error = xrcSaveKeyboard(source, 0, &snapshot);
    if (!error)
        error = xrcRestoreKeyboard(target, 0, &snapshot);
    xrcFreeKeyboardSnapshot(&snapshot);
    return error;
}

// ---- Key helpers ----

int xrcKeyIsPressed(Display *display, uint32_t device, unsigned keycode)
{
    uint8_t keys[32] = {};
    xrcQueryKeymap(display, device, keys);
    return keycode < 256 && (keys[keycode / 8] >> (keycode % 8)) & 1;
}

KeySym xrcFirstPressedKey(Display *display, uint32_t device)
{
    uint8_t keys[32] = {};
    xrcQueryKeymap(display, device, keys);
    int min = xrcMinKeycode(display, device), max = xrcMaxKeycode(display, device);
    for (int keycode = min; keycode <= max && keycode < 256; keycode++) {
        if (!((keys[keycode / 8] >> (keycode % 8)) & 1))
            continue;
        KeySym keysym = xrcKeycodeColumn(display, unsigned(keycode), 0);
        if (!xrcIsLockKeysym(keysym))
            return keysym;
    }
    return NoSymbol;
}

KeySym xrcCharToKeysym(uint32_t c)
{
    switch (c) {
    case 8: return XK_BackSpace;
    case 9: return XK_Tab;
    case 10: return XK_Return;
    case 11: return XK_Clear;
    default: break;
    }
    if (c < 256 || (c >= 0x20a0 && c <= 0x20ac))
        return c;
    return 0x1000000 + c;
}

uint32_t xrcUtf8Next(const char **cursor)
{
    const auto *p = reinterpret_cast<const uint8_t *>(*cursor);
    uint8_t lead = *p;
    if (lead < 0x80) {
        if (lead)
            (*cursor)++;
        return lead;
    }
    if (lead < 0xc2) {
        (*cursor)++;
        return 0;
    }
    int more = lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
    uint32_t value = lead & (lead < 0xe0 ? 0x1f : lead < 0xf0 ? 0x0f : 0x07);
    p++;
    for (int i = 0; i < more; i++, p++) {
        // A cut sequence ends at the terminating zero, which is no
        // continuation byte: nothing past it is read.
        if ((*p & 0xc0) != 0x80) {
            *cursor = reinterpret_cast<const char *>(p);
            return 0;
        }
        value = (value << 6) | (*p & 0x3f);
    }
    *cursor = reinterpret_cast<const char *>(p);
    return value;
}

const char *xrcPressChar(Display *display, uint32_t device, uint32_t character)
{
    return xrcKeysym(display, device, xrcCharToKeysym(character), 1);
}

const char *xrcReleaseChar(Display *display, uint32_t device, uint32_t character)
{
    return xrcKeysym(display, device, xrcCharToKeysym(character), 0);
}

const char *xrcTypeChar(Display *display, uint32_t device, uint32_t character)
{
    return xrcTypeKeysym(display, device, xrcCharToKeysym(character));
}

KeySym xrcNextKeysym(KeySym keysym)
{
    static const struct {
        KeySym first, last;
    } blocks[] = {
        {0x20, 0x7e},       {0xa0, 0xff},       {0x1a1, 0x1f9},     {0x1fe, 0x1ff},
        {0x2a1, 0x2a1},     {0x2a6, 0x2a6},     {0x2a9, 0x2a9},     {0x2ab, 0x2ac},
        {0x2b1, 0x2fe},     {0x3a2, 0x3fe},     {0x47e, 0x47e},     {0x4a1, 0x4df},
        {0x5ac, 0x5f2},     {0x6a1, 0x6ff},     {0x7a1, 0x7f9},     {0xaa1, 0xaff},
        {0xce0, 0xcfa},     {0xda1, 0xdf9},     {0xea1, 0xeff},     {0x13bc, 0x13be},
        {0xfe01, 0xfe0f},   {0xfe20, 0xfe34},   {0xfe50, 0xfe5f},   {0xfed0, 0xfefc},
        {0xff08, 0xff0d},   {0xff13, 0xff1b},   {0xff20, 0xff30},   {0xff31, 0xff3f},
        {0xff50, 0xff58},   {0xff60, 0xff6b},   {0xff7e, 0xff7f},   {0xff80, 0xffb9},
        {0xffbe, 0xffe0},   {0xffe1, 0xffee},   {0xffff, 0xffff},
        {0x1000174, 0x1000177}, {0x1001e02, 0x1001e03}, {0x1001e0a, 0x1001e0b},
        {0x1001e1e, 0x1001e1f}, {0x1001e40, 0x1001e41}, {0x1001e56, 0x1001e57},
        {0x1001e60, 0x1001e61}, {0x1001e6a, 0x1001e6b}, {0x1001e80, 0x1001e85},
        {0x1001ef2, 0x1001ef3},
    };
    for (const auto &block : blocks) {
        if (keysym < block.first)
            return block.first;
        if (keysym < block.last)
            return keysym + 1;
    }
    return 0xffffff;
}

int xrcIsKeypadKey(Display *display, unsigned keycode, uint32_t state)
{
    KeySym looked = xrcTranslateKey(display, keycode, state, 1);
    KeySym second = xrcKeycodeColumn(display, keycode, 1);
    uint32_t numLock = xrcKeysymModifiers(display, xrcCoreKeyboard, XK_Num_Lock);
    if (numLock && (state & numLock) && second >= 0xff80 && second <= 0xffbd)
        return 1;
    return looked >= XK_F11 && looked <= XK_F35 && second != NoSymbol;
}

int xrcEventIsKey(const char *name, const XKeyEvent *event)
{
    KeySym keysym = xrcKeysymOfName(name);
    return keysym && xrcKeysymToKeycode(event->display, xrcCoreKeyboard, keysym) == event->keycode;
}
