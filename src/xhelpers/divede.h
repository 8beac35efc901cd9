// xhelpers/divede.h - the remote-control input library "DIVEde": it injects
// pointer, button and key input into a real display through the best back
// end the display offers (CONTROL, XTEST, XTestExtension1), manages the
// display's input devices, hotkeys and keyboard snapshots, and shows
// cursors, pointer marks and highlights on it. The CursorImage record in
// which the proxy carries one cursor frame lives here too.
//
// State: one XrcState per Display the library touched, hung on the Display
// as Xlib extension data and freed by Xlib when the Display closes. The
// list of states is guarded by a mutex; everything else runs on one thread
// at a time (the main thread in the proxy).
//
// Results: NULL on success, else a message text. Texts made by xrcError end
// in " on display <short name>" (" (XRC)" without a display) and count as
// errors in xrcStatistics.
//
// Device numbers: 0 to 255 are X Input ids, 256 the core pointer
// ("mouse"), 257 the core keyboard ("keyboard"), 258 none.
//
// Ownership: a CursorImage owns its image and mask buffers. The mask may be
// the very buffer of the image (a core cursor whose source is its own mask);
// such a buffer is freed once. A zeroed record holds nothing and may be
// released. Threads: none of these touch a display; any thread may call them
// on records it owns.
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <cstddef>
#include <cstdint>

struct CursorImage {
    uint16_t width;           // pixels
    uint16_t height;
    uint16_t bitsPerPixel;    // 1: core cursor (bitmap and mask); 32: RENDER cursor
    int16_t hotX;
    int16_t hotY;
    XColor foreground;        // colours of a core cursor
    XColor background;
    uint32_t pictFormat;      // RENDER picture format of a 32-bit image; 0: core
    uint32_t delay;           // ms this frame of an animated cursor is shown
    uint8_t *image;           // height rows of (width x bitsPerPixel + 7) / 8 bytes
    uint8_t *mask;            // same layout, NULL, or the image buffer itself
};

// Bytes of either buffer: (width x bitsPerPixel + 7) / 8 x height
// (SIZE_MAX where that does not fit a size_t).
size_t xrcCursorImageSize(const CursorImage *image);
// Copies the record into destination with buffers of its own: a fresh
// image and, when the source has a mask, a fresh mask (also where the
// source's mask is its image buffer). Returns 0
// when memory runs out, leaving destination untouched. destination must not
// hold buffers of its own (they would leak).
int xrcCursorImageCopy(const CursorImage *source, CursorImage *destination);
// Frees the image and a distinct mask and clears both pointers; NULL is fine.
void xrcCursorImageFree(CursorImage *image);

// The other CursorImage helpers: assign frees target's data and makes it a
// deep copy of source (nothing when both are the same record); the array
// forms do the same for n records. 0 / NULL when memory runs out.
int xrcCursorImageAssign(CursorImage *target, const CursorImage *source);
CursorImage *xrcCursorImageArrayDup(const CursorImage *images, int n);
void xrcCursorImageArrayFree(CursorImage *images, int n);

// ---- State ----

constexpr uint32_t xrcCorePointer = 256;
constexpr uint32_t xrcCoreKeyboard = 257;
constexpr uint32_t xrcNoDevice = 258;

// XrcState.flags
enum : uint8_t {
    xrcInjection = 1,      // a back end is chosen
    xrcGrabImmune = 2,     // injection is served during another client's grab
    xrcKeyboards = 4,      // physical and null keyboard known
    xrcMice = 8,           // physical and null mouse known
};
// XrcState.backend
enum : uint8_t { xrcBackendXtest = 0, xrcBackendXtest1 = 1, xrcBackendControl = 2 };

// Option indexes (defaults in xrcSetDefaultOptions).
enum XrcOption {
    xrcOptFlush = 0,          // 1: flush the Display after each action
    xrcOptDelayScale = 1,     // percent applied to every delay (100)
    xrcOptVerbose = 2,        // progress lines to standard output (0)
    xrcOptCacheModifiers = 3, // keep the modifier state once read (0)
    xrcOptStepDelay = 4,      // ms between pointer motion steps; 0 jumps
    xrcOptMaxButton = 5,      // highest button accepted (core button count)
    xrcOptClickHold = 6,      // 100 ms
    xrcOptDoubleGap = 7,      // 100 ms
    xrcOptMultiGap = 8,       // 100 ms, triple and quadruple clicks
    xrcOptButtonBell = 9,     // 0
    xrcOptKeyHold = 10,       // 75 ms
    xrcOptCharGap = 11,       // 75 ms
    xrcOptKeyBell = 12,       // 0
    xrcOptTouchButton = 13,   // 1
    xrcOptTouchHold = 14,     // 200 ms
    xrcOptionCount = 15,
};

struct XrcDeviceSlot {
    XDevice *device;           // open X Input device or NULL
    uint16_t openCount;        // closed again when it drops to 0
    uint8_t modifiersCached;
    uint32_t modifiers;        // modifier state last set or read
    uint32_t heldModifiers;    // modifiers that keysym presses hold down
};

// A description of one device; name points into the list it came from.
struct XrcDeviceInfo {
    uint32_t id;
    const char *name;
    uint32_t kind;        // 1 core pointer, 2 core keyboard, 3 ext. pointer, 4 ext. keyboard, 10 other
    uint32_t xinputId;
    uint32_t present;     // always 1
    uint32_t classCount;
};

typedef void XrcHotkeyCallback(Display *display, void *userData);

struct Hotkey {
    uint32_t modifiers;            // X modifier bits, or AnyModifier (0x8000)
    uint32_t keycode;              // 0 modifiers only, 1 none, 2 and up the key
    XrcHotkeyCallback *callback;   // NULL marks a free slot
    void *userData;
};

struct XrcState {
    XrcState *next;
    XrcState **prevLink;
    Display *display;
    uint8_t flags;
    uint8_t backend;
    uint8_t xtest1Ready;
    int16_t nestingCount;
    Atom pointerRedirectAtom;
    Atom mouseOffAtom;
    Atom keyboardRedirectAtom;
    Atom keyboardOffAtom;
    uint8_t keyPressCounts[256];
    uint32_t pressedKeysyms[256];
    uint32_t xinputVersion;        // major x 64 + minor, 0 without X Input
    int xinputOpcode;
    int deviceCount;
    XDeviceInfo *deviceList;
    XrcDeviceInfo *deviceInfos;
    XDeviceInfo *lookupDeviceList;
    uint32_t xtest1MouseId, physicalMouse, nullMouse;
    uint32_t xtest1KeyboardId, physicalKeyboard, nullKeyboard;
    Atom deviceEnabledAtom;
    XEventClass *eventClassEnd;
    XEventClass eventClasses[400];
    uint32_t eventKinds[256];
    XrcDeviceSlot devices[258];
    uint32_t options[xrcOptionCount];
    Hotkey hotkeys[20];
};

// Creates the Display's state or adds the requested flags to it.
const char *xrcInit(Display *display, uint32_t flags);
// The Display's state, NULL when there is none.
XrcState *xrcFindState(Display *display);
// The state made with flags when missing (NULL with *error set otherwise).
XrcState *xrcStateFor(Display *display, uint32_t flags, const char **error);
int xrcCloseDisplayHook(XExtData *record);
uint32_t xrcSetOption(Display *display, int index, uint32_t value);
uint32_t xrcGetOption(Display *display, int index);
void xrcSetDefaultOptions(Display *display);
// A progress line (starting with a newline) while option 2 is set.
void xrcLog(Display *display, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Sleeps ms scaled by option 1.
void xrcDelay(Display *display, uint32_t ms);
// The same wait in ms, for a caller that must not sleep (a timer instead).
uint64_t xrcDelayMs(Display *display, uint32_t ms);
// xrcDelay counted from when the display has served what was sent before
// (while option 0 flushes): the display's time stamps on either side of the
// wait are then ms apart however late the display reads.
void xrcHold(Display *display, uint32_t ms);
const char *xrcError(Display *display, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
const char *divEderaryName();
const char *divEderaryVersion();
const char *xrcStatistics();
uint32_t xrcXInputVersion(Display *display);
const char *xrcDeviceName(uint32_t device);
uint32_t xrcCorePointerId(Display *display);
uint32_t xrcCoreKeyboardId(Display *display);
// Flushes when option 0 is set.
void xrcFlush(XrcState *state);

// Counters of xrcStatistics.
struct XrcStatistics {
    uint32_t errors, displays, devicesOpened, motions, clicks, hotkeys, touches, inputDisables,
        mappingRefreshes;
};
extern XrcStatistics xrcStats;

// ---- CONTROL client ("QUORVANTIC CONTROL") ----
// Requests to a Display without the extension go through XMissingExtension
// and answer 0 (ctlGetVersion without that call); else 1. The device
// requests need X Input's first event code and answer 0 without it.

struct _XExtDisplayInfo *ctlFindDisplay(Display *display);
int ctlGetVersion(Display *display, int *firstEvent, int *firstError, int *major, int *minor);
int ctlFakeKey(Display *display, unsigned keycode, int press, unsigned long delay);
int ctlFakeButton(Display *display, unsigned button, int press, unsigned long delay);
int ctlFakeMotion(Display *display, int screen, int x, int y, unsigned long delay);
int ctlFakeRelativeMotion(Display *display, int dx, int dy, unsigned long delay);
int ctlFakeDeviceKey(Display *display, uint8_t device, unsigned keycode, int press,
                     const int *axes, int axisCount, int firstAxis, unsigned long delay);
int ctlFakeDeviceButton(Display *display, uint8_t device, unsigned button, int press,
                        const int *axes, int axisCount, int firstAxis, unsigned long delay);
int ctlFakeProximity(Display *display, uint8_t device, int in, const int *axes, int axisCount,
                     int firstAxis, unsigned long delay);
int ctlFakeDeviceMotion(Display *display, uint8_t device, int relative, int firstAxis,
                        const int *axes, int axisCount, unsigned long delay);
// Drops the requests still in the output buffer; 1 when there were any.
int ctlDiscard(Display *display);

// The FakeInput request as it goes out: 36 bytes, then one 32-byte
// DeviceValuator event per started group of six axes (bit 0x80 of byte 35
// set and the length raised by 8 units each). out needs 36 + 32 x
// ((axisCount + 5) / 6) bytes; returns the bytes written.
struct CtlFakeInput {
    uint8_t major, type, detail;
    uint32_t time;
    uint32_t root;
    int16_t x, y;
    uint8_t device;
};
size_t ctlBuildFakeInput(uint8_t *out, const CtlFakeInput *input, uint8_t valuatorEvent,
                         int firstAxis, const int *axes, int axisCount);

// ---- Input injection ----
// Key operations serve device 257, button operations device 256; others log
// "WIP" and send nothing. Injection operations make the state with flag 1.
// Key vectors: 32 bytes, keycode k is bit k % 8 of byte k / 8. Button masks:
// button n is bit n + 7.

const char *xrcKey(Display *display, uint32_t device, unsigned keycode, int press);
const char *xrcPressKey(Display *display, uint32_t device, unsigned keycode);
const char *xrcReleaseKey(Display *display, uint32_t device, unsigned keycode);
const char *xrcPressKeys(Display *display, uint32_t device, const uint8_t *keys);
const char *xrcReleaseKeys(Display *display, uint32_t device, const uint8_t *keys);
const char *xrcPressModifierKeys(Display *display, uint32_t device, uint32_t mask);
const char *xrcReleaseModifierKeys(Display *display, uint32_t device, uint32_t mask);
const char *xrcSetKeyState(Display *display, uint32_t device, const uint8_t *keys);
const char *xrcReleaseAllKeys(Display *display, uint32_t device);
const char *xrcPressAllKeys(Display *display, uint32_t device);
const char *xrcButton(Display *display, uint32_t device, unsigned button, int press);
const char *xrcPressButton(Display *display, uint32_t device, unsigned button);
const char *xrcReleaseButton(Display *display, uint32_t device, unsigned button);
const char *xrcPressButtons(Display *display, uint32_t device, uint32_t mask);
const char *xrcReleaseButtons(Display *display, uint32_t device, uint32_t mask);
const char *xrcSetButtonState(Display *display, uint32_t device, uint32_t mask);
const char *xrcReleaseAllButtons(Display *display, uint32_t device);
const char *xrcPressAllButtons(Display *display, uint32_t device);
const char *xrcClickOnce(Display *display, uint32_t device, unsigned button);
const char *xrcClick(Display *display, uint32_t device, unsigned button);
const char *xrcDoubleClick(Display *display, uint32_t device, unsigned button);
const char *xrcTripleClick(Display *display, uint32_t device, unsigned button);
const char *xrcQuadrupleClick(Display *display, uint32_t device, unsigned button);
const char *xrcMovePointer(Display *display, uint32_t device, int screen, int x, int y, int flush);
const char *xrcCenterPointer(Display *display, uint32_t device, int screen, int flush);
const char *xrcKeysym(Display *display, uint32_t device, KeySym keysym, int press);
const char *xrcPressKeysym(Display *display, uint32_t device, KeySym keysym);
const char *xrcReleaseKeysym(Display *display, uint32_t device, KeySym keysym);
const char *xrcTypeKeysym(Display *display, uint32_t device, KeySym keysym);
const char *xrcTypeLatin1(Display *display, uint32_t device, const char *text);
const char *xrcTypeUtf8(Display *display, uint32_t device, const char *text);
// counts: the press counts to keep (keyPressCounts) or NULL.
const char *xrcSetModifiers(Display *display, uint32_t device, uint32_t wanted, uint8_t *counts);
uint32_t xrcGetModifierState(Display *display, uint32_t device);
uint32_t xrcGetButtonState(Display *display, uint32_t device);
void xrcQueryKeymap(Display *display, uint32_t device, uint8_t *keys);
// The display's keycode range and count (max - min + 1); 0 for any device
// but the core keyboard.
int xrcMinKeycode(Display *display, uint32_t device);
int xrcMaxKeycode(Display *display, uint32_t device);
int xrcKeycodeCount(Display *display, uint32_t device);
// Number of core pointer buttons; 0 for any device but the core pointer.
int xrcGetPointerMapping(Display *display, uint32_t device);
KeySym xrcLookupKeysym(Display *display, uint32_t device, unsigned keycode, uint32_t state,
                       int press);
KeySym xrcKeycodeToKeysym(Display *display, uint32_t device, unsigned keycode);
// Column index of the keycode from Xlib's own cache (kept fresh by
// XRefreshKeyboardMapping).
KeySym xrcKeycodeColumn(Display *display, unsigned keycode, int index);
// The keysym Xlib's XLookupString gives a key event of that keycode and state
// on the default root; NoSymbol when none.
KeySym xrcTranslateKey(Display *display, unsigned keycode, uint32_t state, int press);
unsigned xrcKeysymToKeycode(Display *display, uint32_t device, KeySym keysym);
unsigned xrcModifierKeycode(Display *display, uint32_t device, int modifier,
                            const uint8_t *counts);
XModifierKeymap *xrcModifierMap(Display *display, uint32_t device);
uint32_t xrcKeycodeModifierBits(unsigned keycode, const XModifierKeymap *map);
uint32_t xrcKeycodeModifiers(Display *display, uint32_t device, unsigned keycode);
uint32_t xrcKeysymModifiers(Display *display, uint32_t device, KeySym keysym);
uint32_t xrcLockModifiers(Display *display, uint32_t device);
uint32_t xrcModifierNameMask(Display *display, const char *name);
const char *xrcKeysymName(KeySym keysym);
KeySym xrcKeysymOfName(const char *name);
int xrcIsLockKeysym(KeySym keysym);
Window xrcGetDeviceFocus(Display *display, uint32_t device);
int xrcDeviceIsGrabbed(Display *display, uint32_t device);
int xrcPointerIsFixed(Display *display, uint32_t device);
const char *xrcRingBell(Display *display, uint32_t device, int pitch, int duration, int percent);
int xrcGrabPointer(Display *display, uint32_t device, Cursor cursor);
Window xrcPickWindow(Display *display, uint32_t device, unsigned button);
// Refreshes Xlib's mapping after a MappingNotify; one a client sent is
// ignored and not counted.
void xrcMappingNotify(XEvent *event);
void xrcSetRedirection(Display *display, uint32_t device, const char *text);
void xrcShowWindow(Display *display, Window window);
void xrcHideWindow(Display *display, Window window);
void xrcDeviceEnabledOn(XrcState *state, uint32_t device);
void xrcDeviceEnabledOff(XrcState *state, uint32_t device);

// Built-in cursors (free with xrcFreeCursor).
Cursor xrcArrowCursor(Display *display);
Cursor xrcWatchCursor(Display *display);
Cursor xrcFleurCursor(Display *display);
Cursor xrcInvisibleCursor(Display *display, int screen);
Cursor xrcCameraCursor(Display *display, int screen);
Cursor xrcClapperCursor(Display *display, int screen);
void xrcFreeCursor(Display *display, Cursor cursor);
// Sets bit x of row y; rows padded to whole bytes, least significant bit first.
void xrcBitmapSetBit(uint8_t *bitmap, int width, int x, int y);

// ---- Input devices ----

const char *xrcListInputDevices(Display *display, XDeviceInfo **list, int *count);
const char *xrcDeviceByName(Display *display, const char *name, uint32_t *device);
// Letter case ignored; a '*' in the pattern matches the rest.
int xrcNameMatches(const char *pattern, const char *text);
// A static record, overwritten by the next call; NULL when not found.
XrcDeviceInfo *xrcFindDevice(Display *display, uint32_t device);
int xrcDeviceExists(Display *display, uint32_t device);
XrcDeviceInfo *xrcListDevices(Display *display, int *count);
uint32_t xrcOtherCoreDevice(Display *display, uint32_t device);
// The redirection property's text (XFree it) or NULL.
char *xrcRedirectionText(Display *display, uint32_t device);
int xrcInfoKeyCount(const XDeviceInfo *info);
int xrcInfoButtonCount(const XDeviceInfo *info);
int xrcInfoAxisCount(const XDeviceInfo *info);
int xrcInfoHasFocus(const XDeviceInfo *info);
int xrcInfoHasProximity(const XDeviceInfo *info);
// Open counts: the first use opens the X Input device, the last release
// closes it. A failed open leaves the count as it was.
const char *xrcOpenDevice(XrcState *state, uint32_t device);
void xrcCloseDevice(XrcState *state, uint32_t device);
const char *xrcUseDevice(Display *display, uint32_t device);
const char *xrcUnuseDevice(Display *display, uint32_t device);
const char *xrcGrabDevice(Display *display, uint32_t device);
const char *xrcUngrabDevice(Display *display, uint32_t device);
// flags: bit 1 << kind of the event kinds to select (kinds 1..10).
const char *xrcSelectDeviceEvents(Display *display, uint32_t device, uint32_t flags);
const char *xrcUnselectDeviceEvents(Display *display, uint32_t device, int keep);
void xrcDropDeviceClasses(XrcState *state, uint32_t device);
uint32_t xrcDeviceEventKind(const XEvent *event);
int xrcProbeDeviceEvents(Display *display, uint32_t device, uint32_t ms);
const char *xrcTouch(Display *display, uint32_t device, int x, int y);
int xrcIsNullCore(Display *display, uint32_t device);
int xrcInputDisabled(Display *display);
const char *xrcEnableDevice(Display *display, uint32_t device);
const char *xrcDisableDevice(Display *display, uint32_t device);
const char *xrcEnableInput(Display *display);
const char *xrcDisableInput(Display *display);
const char *xrcFindKeyboardDevices(Display *display);
const char *xrcFindMouseDevices(Display *display);
// Device scores of the discovery (lower is a better null device; 256 and
// up for keyboards, 16 and up for mice: never taken).
int xrcKeyboardScore(const XDeviceInfo *info, int coreMinKeycode, int coreKeyCount);
int xrcMouseScore(const XDeviceInfo *info, int coreButtons);

// X Input request builders the linked client library lacks.
void xrcChangeDeviceProperty(Display *display, int opcode, uint8_t device, Atom property,
                             Atom type, int format, int mode, const void *data, int bytes);
int xrcXIQueryVersion(Display *display, int opcode, int *major, int *minor);
// One change: the type (1 AddMaster, 2 RemoveMaster, 3 AttachSlave, 4
// DetachSlave), then its fields in the order of the request record.
struct XrcHierarchyChange {
    uint32_t type;
    uintptr_t fields[4];   // AddMaster: name (const char *), send core, enable
};
int xrcXIChangeHierarchy(Display *display, int opcode, const XrcHierarchyChange *changes,
                         int count);
int xrcXIWarpPointer(Display *display, int opcode, int device, Window source,
                     Window destination, double sourceX, double sourceY, unsigned sourceWidth,
                     unsigned sourceHeight, double destinationX, double destinationY);
int xrcXIChangeCursor(Display *display, int opcode, int device, Window window, Cursor cursor);

// ---- Hotkeys and keyboard snapshots ----

struct KeyboardSnapshot {
    int minKeycode, maxKeycode;
    int keysymsPerKeycode;
    KeySym *mapping;
    XModifierKeymap *modifierMap;
    XKeyboardState control;
    uint8_t keys[32];
};

const char *xrcParseHotkey(const char *text, Display *display, Hotkey *hotkey);
// out needs room for eight modifier words and a keysym name (128 bytes).
int xrcHotkeyText(Display *display, const Hotkey *hotkey, char *out);
int xrcHotkeyMatches(const Hotkey *hotkey, Display *display, unsigned keycode, uint32_t state);
uint32_t xrcStripLockModifiers(Display *display, uint32_t state);
// Places the bits of value, lowest first, onto the set bits of mask.
uint32_t xrcDepositBits(uint32_t value, uint32_t mask);
int xrcGrabHotkey(Display *display, int screen, const Hotkey *hotkey);
void xrcUngrabHotkey(Display *display, int screen, const Hotkey *hotkey);
const char *xrcAddHotkey(Display *display, int screen, const char *text,
                         XrcHotkeyCallback *callback, void *userData);
void xrcRemoveHotkeys(Display *display, XrcHotkeyCallback *callback);
int xrcDispatchHotkey(Display *display, void *unused, unsigned keycode, uint32_t state);
const char *xrcTypeHotkey(Display *display, uint32_t device, const char *text);
const char *xrcSaveKeyboard(Display *display, int withKeys, KeyboardSnapshot *snapshot);
const char *xrcRestoreKeyboard(Display *display, int withKeys, const KeyboardSnapshot *snapshot);
void xrcFreeKeyboardSnapshot(KeyboardSnapshot *snapshot);
const char *xrcCopyKeyboard(Display *source, Display *target);
// A copy of map with every keycode moved by delta (8-bit) and 0 outside
// [min, max]; NULL when memory runs out.
XModifierKeymap *xrcShiftModifierMap(const XModifierKeymap *map, int delta, int min, int max);
int xrcKeyIsPressed(Display *display, uint32_t device, unsigned keycode);
KeySym xrcFirstPressedKey(Display *display, uint32_t device);
KeySym xrcCharToKeysym(uint32_t character);
// Reads one character and advances *cursor; 0 for an invalid or cut
// sequence (never reading past a terminating zero).
uint32_t xrcUtf8Next(const char **cursor);
const char *xrcPressChar(Display *display, uint32_t device, uint32_t character);
const char *xrcReleaseChar(Display *display, uint32_t device, uint32_t character);
const char *xrcTypeChar(Display *display, uint32_t device, uint32_t character);
KeySym xrcNextKeysym(KeySym keysym);
int xrcIsKeypadKey(Display *display, unsigned keycode, uint32_t state);
int xrcEventIsKey(const char *name, const XKeyEvent *event);

// ---- Cursors, pointer marks and highlights ----

struct PointerMark {
    uint32_t kind;            // 0 none, 1 X Input 2 master pointer, 2 overlay window
    int screen;
    int visible;
    int xinputOpcode;
    int deviceId;
    Window window;
    Colormap colormap;
    int16_t hotX, hotY;
    int depth;
    unsigned long foregroundPixel, backgroundPixel;
    int colorsAllocated;
};

void xrcSetCursor(Display *display, Window window, uint32_t device, Cursor cursor);
void xrcSetFrameCursor(Display *display, int screen, Window window, uint32_t device,
                       unsigned width, unsigned height);
void xrcSetCrossCursor(Display *display, int screen, Window window, uint32_t device,
                       unsigned width, unsigned height);
void xrcSetLeftButtonCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetMiddleButtonCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetRightButtonCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetHandCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetXCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetArrowCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetWatchCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetInvisibleCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetNoEntryCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetStopCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetPauseCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetPlayCursor(Display *display, int screen, Window window, uint32_t device);
void xrcSetDotCursor(Display *display, int screen, Window window, uint32_t device);
void xrcWarpPointerBy(Display *display, uint32_t device, int dx, int dy);
void xrcWarpPointerTo(Display *display, uint32_t device, Window window, int x, int y);
const char *xrcMoveDevice(XrcState *state, uint32_t device, int screen, int x, int y, int flush);
int xrcCreateMark(Display *display, int screen, const char *name, Window parent, int depth,
                  Visual *visual, Colormap colormap, int preferXInput2, int needShape,
                  PointerMark *mark);
void xrcDestroyMark(Display *display, PointerMark *mark);
void xrcHideMark(Display *display, PointerMark *mark);
void xrcMoveMark(Display *display, PointerMark *mark, int x, int y);
int xrcSetMarkColors(Display *display, PointerMark *mark, XColor *foreground,
                     XColor *background);
void xrcSetMarkPixels(Display *display, PointerMark *mark, unsigned long foreground,
                      unsigned long background);
void xrcSetMarkImage(Display *display, PointerMark *mark, unsigned width, unsigned height,
                     Pixmap pixmap, Pixmap mask, int hotX, int hotY);
uint32_t xrcMarkValid(const PointerMark *mark);
int xrcMarkVisible(const PointerMark *mark);
Window xrcMarkWindow(const PointerMark *mark);
void xrcParkMark(XrcState *state, PointerMark *mark);
int xrcMarkMasterOf(XrcState *state, const char *name, int *device);
void xrcHighlightPosition(Display *display, int screen, int x, int y);
void xrcHighlightGeometry(Display *display, int screen, int x, int y, unsigned width,
                          unsigned height);
void xrcDrawCrosshair(Display *display, Drawable drawable, int x, int y);
Window xrcCreateInputWindow(Display *display, Window parent, int x, int y, unsigned width,
                            unsigned height, long eventMask);
const char *xrcReleaseAll(Display *display);
int xrcNestingUp(Display *display);
int xrcNestingDown(Display *display);
int xrcWindowShown(Display *display);
int xrcNextEventIs(Display *display, void *unused, int type);
void xrcDropMotionEvents(Display *display);
