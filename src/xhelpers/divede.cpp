// xhelpers/divede.cpp - the remote-control input library's per-display
// state, its back-end choice, options, messages and statistics, and the
// CursorImage helpers.
#include "xhelpers/divede.h"

#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/extensions/XTest.h>
#include <pthread.h>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"
#include "runtime/timeval.h"
#include "runtime/units.h"
#include "xhelpers/misc.h"

size_t xrcCursorImageSize(const CursorImage *image)
{
    uint64_t rowBytes = (static_cast<uint64_t>(image->width) * image->bitsPerPixel + 7) / 8;
    uint64_t size = rowBytes * image->height;
    // On a 32-bit build the largest pictures do not fit: an allocation of
    // SIZE_MAX fails instead of a wrapped size that is too small.
    if constexpr (sizeof(size_t) < sizeof(uint64_t))
        if (size > SIZE_MAX)
            return SIZE_MAX;
    return static_cast<size_t>(size);
}

int xrcCursorImageCopy(const CursorImage *source, CursorImage *destination)
{
    size_t size = xrcCursorImageSize(source);
    CursorImage copy = *source;
    copy.image = NULL;
    copy.mask = NULL;
    // An empty picture has no bytes to hold: memAlloc(0) may answer NULL,
    // which must not read as running out of memory.
    if (source->image && size) {
        copy.image = static_cast<uint8_t *>(memDup(source->image, size));
        if (!copy.image)
            return 0;
    }
    if (source->mask && size) {
        copy.mask = static_cast<uint8_t *>(memDup(source->mask, size));
        if (!copy.mask) {
            free(copy.image);
            return 0;
        }
    }
    *destination = copy;
    return 1;
}

void xrcCursorImageFree(CursorImage *image)
{
    if (!image)
        return;
    if (image->mask != image->image)
        free(image->mask);
    free(image->image);
    image->image = NULL;
    image->mask = NULL;
}

int xrcCursorImageAssign(CursorImage *target, const CursorImage *source)
{
    if (target == source)
        return 1;
    CursorImage copy;
    if (!xrcCursorImageCopy(source, &copy))
        return 0;
    xrcCursorImageFree(target);
    *target = copy;
    return 1;
}

CursorImage *xrcCursorImageArrayDup(const CursorImage *images, int n)
{
    auto *copies =
        static_cast<CursorImage *>(memCalloc(n > 0 ? size_t(n) : 1, sizeof(CursorImage)));
    if (!copies)
        return NULL;
    for (int i = 0; i < n; i++) {
        if (!xrcCursorImageCopy(&images[i], &copies[i])) {
            xrcCursorImageArrayFree(copies, i);
            return NULL;
        }
    }
    return copies;
}

void xrcCursorImageArrayFree(CursorImage *images, int n)
{
    if (!images)
        return;
    for (int i = 0; i < n; i++)
        xrcCursorImageFree(&images[i]);
    free(images);
}

// ---- State ----

XrcStatistics xrcStats;

namespace {

XrcState *xrcStates;
XrcState **xrcStatesTail = &xrcStates;
pthread_mutex_t xrcStatesMutex = PTHREAD_MUTEX_INITIALIZER;

// Xlib frees the extension record itself when the Display closes: the
// state shares its allocation so that it goes with it.
struct XrcBlock {
    XExtData record;
    XrcState state;
};

void linkState(XrcState *state)
{
    pthread_mutex_lock(&xrcStatesMutex);
    state->next = NULL;
    state->prevLink = xrcStatesTail;
    *xrcStatesTail = state;
    xrcStatesTail = &state->next;
    pthread_mutex_unlock(&xrcStatesMutex);
}

void unlinkState(XrcState *state)
{
    pthread_mutex_lock(&xrcStatesMutex);
    *state->prevLink = state->next;
    if (state->next)
        state->next->prevLink = state->prevLink;
    else
        xrcStatesTail = state->prevLink;
    pthread_mutex_unlock(&xrcStatesMutex);
}

void readXInput(XrcState *state)
{
    Display *display = state->display;
    int event = 0, error = 0;
    if (!XQueryExtension(display, INAME, &state->xinputOpcode, &event, &error))
        return;
    XExtensionVersion *version = XGetExtensionVersion(display, INAME);
    if (version && version != reinterpret_cast<XExtensionVersion *>(NoSuchExtension)) {
        if (version->present) {
            state->xinputVersion =
                uint32_t(version->major_version) * 64 + uint32_t(version->minor_version);
            if (state->xinputVersion >= unitVersionCode(1, 5))
                state->deviceEnabledAtom = XInternAtom(display, "Device Enabled", True);
            state->deviceList = XListInputDevices(display, &state->deviceCount);
            state->nullMouse = xrcNoDevice;
            state->nullKeyboard = xrcNoDevice;
            state->eventClassEnd = state->eventClasses;
        }
        XFree(version);
    }
}

// Steps 2 to 8 of an init: a new state hung on the Display.
const char *createState(Display *display, XrcState **out)
{
    XExtCodes *codes = XAddExtension(display);
    if (!codes)
        return xrcError(display, "XAddExtension() failed");
    auto *block = static_cast<XrcBlock *>(memCalloc(1, sizeof(XrcBlock)));
    if (!block)
        return xrcError(display, "Out of memory");
    XrcState *state = &block->state;
    state->display = display;
    state->eventClassEnd = state->eventClasses;
    linkState(state);
    xrcSetDefaultOptions(display);
    state->pointerRedirectAtom = XInternAtom(display, "_XPOINTER_REDIRECTION", False);
    state->keyboardRedirectAtom = XInternAtom(display, "_XKEYBOARD_REDIRECTION", False);
    if (!state->pointerRedirectAtom || !state->keyboardRedirectAtom) {
        unlinkState(state);
        free(block);
        return xrcError(display, "XInternAtom() failed");
    }
    block->record.number = codes->extension;
    block->record.private_data = reinterpret_cast<XPointer>(state);
    block->record.free_private = xrcCloseDisplayHook;
    XAddToExtensionList(XEHeadOfExtensionList(XEDataObject{display}), &block->record);
    readXInput(state);
    xrcStats.displays++;
    *out = state;
    return NULL;
}

int useXTestExt1(XrcState *, int)
{
    // No server of XTestExtension1 is left to drive; a display without
    // CONTROL or XTEST 2.2 has no back end.
    return 0;
}

const char *chooseBackend(XrcState *state, uint32_t requested)
{
    Display *display = state->display;
    int immunity = ((requested | state->flags) & xrcGrabImmune) != 0;
    if (xmiscFindExtension(display, "QUORVANTIC CONTROL")) {
        state->backend = xrcBackendControl;
        if (immunity)
            state->flags |= xrcGrabImmune;
    } else if (xmiscFindExtension(display, XTestExtensionName) && !immunity) {
        state->backend = xrcBackendXtest;
    } else {
        int event, error, major = 0, minor = 0;
        if (xmiscFindExtension(display, XTestExtensionName) &&
            XTestQueryExtension(display, &event, &error, &major, &minor) &&
            (major > 2 || (major == 2 && minor >= 2))) {
            XTestGrabControl(display, True);
            if (state->options[xrcOptFlush])
                XFlush(display);
            state->flags |= xrcGrabImmune;
            state->backend = xrcBackendXtest;
        } else if (!useXTestExt1(state, immunity)) {
            return xrcError(display, "Unsupported extension XTEST (version 2.2 or higher), "
                                     "XTestExtension1 or XTRAP");
        }
    }
    state->flags |= uint8_t(requested & (xrcInjection | xrcGrabImmune));
    return NULL;
}

} // namespace

XrcState *xrcFindState(Display *display)
{
    pthread_mutex_lock(&xrcStatesMutex);
    XrcState *state = xrcStates;
    while (state && state->display != display)
        state = state->next;
    pthread_mutex_unlock(&xrcStatesMutex);
    return state;
}

const char *xrcInit(Display *display, uint32_t requested)
{
    XrcState *state = xrcFindState(display);
    if (state && (state->flags & requested) == requested)
        return NULL;
    if (!state) {
        if (const char *error = createState(display, &state))
            return error;
    }
    if ((requested & (xrcInjection | xrcGrabImmune)) &&
        (!(state->flags & xrcInjection) ||
         ((requested & xrcGrabImmune) && !(state->flags & xrcGrabImmune)))) {
        if (const char *error = chooseBackend(state, requested))
            return error;
    }
    if ((requested & xrcKeyboards) && !(state->flags & xrcKeyboards)) {
        if (!state->xinputVersion)
            return xrcError(display, "No XInputExtension");
        if (const char *error = xrcFindKeyboardDevices(display))
            return error;
        state->flags |= xrcKeyboards;
    }
    if ((requested & xrcMice) && !(state->flags & xrcMice)) {
        if (!state->xinputVersion)
            return xrcError(display, "No XInputExtension");
        if (const char *error = xrcFindMouseDevices(display))
            return error;
        state->flags |= xrcMice;
    }
    return NULL;
}

XrcState *xrcStateFor(Display *display, uint32_t flags, const char **error)
{
    XrcState *state = xrcFindState(display);
    if (!state || (state->flags & flags) != flags) {
        *error = xrcInit(display, flags);
        if (*error)
            return NULL;
        state = xrcFindState(display);
    }
    *error = NULL;
    return state;
}

int xrcCloseDisplayHook(XExtData *record)
{
    XrcState *state = record ? reinterpret_cast<XrcState *>(record->private_data) : NULL;
    if (!state) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    unlinkState(state);
    if (state->deviceList)
        XFreeDeviceList(state->deviceList);
    if (state->lookupDeviceList)
        XFreeDeviceList(state->lookupDeviceList);
    free(state->deviceInfos);
    record->private_data = NULL;
    return 0;
}

uint32_t xrcSetOption(Display *display, int index, uint32_t value)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    if (!state || index < 0 || index >= xrcOptionCount)
        return 0;
    state->options[index] = value;
    return value;
}

uint32_t xrcGetOption(Display *display, int index)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    if (!state || index < 0 || index >= xrcOptionCount)
        return 0;
    return state->options[index];
}

void xrcSetDefaultOptions(Display *display)
{
    XrcState *state = xrcFindState(display);
    if (!state)
        return;
    static const uint32_t defaults[xrcOptionCount] = {1,   100, 0,  0,  0, 0, 100, 100,
                                                      100, 0,   75, 75, 0, 1, 200};
    memcpy(state->options, defaults, sizeof defaults);
    state->options[xrcOptMaxButton] = uint32_t(xrcGetPointerMapping(display, xrcCorePointer));
}

void xrcFlush(XrcState *state)
{
    if (state->options[xrcOptFlush])
        XFlush(state->display);
}

void xrcLog(Display *display, const char *format, ...)
{
    // Only a display the library already knows can have option 2 set: a
    // progress line never makes a state.
    XrcState *state = display ? xrcFindState(display) : NULL;
    if (!state || !state->options[xrcOptVerbose])
        return;
    va_list arguments;
    va_start(arguments, format);
    fputc('\n', stdout);
    vfprintf(stdout, format, arguments);
    va_end(arguments);
    fflush(stdout);
}

uint64_t xrcDelayMs(Display *display, uint32_t ms)
{
    XrcState *state = xrcFindState(display);
    uint64_t scale = state ? state->options[xrcOptDelayScale] : 100;
    return uint64_t(ms) * scale / 100;
}

void xrcDelay(Display *display, uint32_t ms)
{
    timeSleepMs(xrcDelayMs(display, ms));
}

void xrcHold(Display *display, uint32_t ms)
{
    XrcState *state = xrcFindState(display);
    if (state && state->options[xrcOptFlush] && ms != 0)
        XSync(display, False);
    xrcDelay(display, ms);
}

const char *xrcError(Display *display, const char *format, ...)
{
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    xrcStats.errors++;
    if (display)
        return msgFormat("%s on display %s", text, xmiscShortDisplayName(display));
    return msgFormat("%s (XRC)", text);
}

const char *divEderaryName()
{
    return "DIVEde";
}

const char *divEderaryVersion()
{
    static char version[80];
    snprintf(version, sizeof version, "%u.%u.%u", 1u, 0u, timeBuildDateNumber(__DATE__));
    return version;
}

const char *xrcStatistics()
{
    static char text[80];
    snprintf(text, sizeof text, "%ue", xrcStats.errors);
    const struct {
        uint32_t count;
        char letter;
    } counters[] = {
        {xrcStats.displays, 'd'},      {xrcStats.devicesOpened, 'i'},    {xrcStats.motions, 'm'},
        {xrcStats.clicks, 'b'},        {xrcStats.hotkeys, 'h'},          {xrcStats.touches, 't'},
        {xrcStats.inputDisables, 'o'}, {xrcStats.mappingRefreshes, 'r'},
    };
    for (const auto &counter : counters) {
        if (!counter.count)
            continue;
        char part[16];
        snprintf(part, sizeof part, "%u%c", counter.count, counter.letter);
        strAppendBounded(text, part, sizeof text);
    }
    return text;
}

uint32_t xrcXInputVersion(Display *display)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    return state ? state->xinputVersion : 0;
}

const char *xrcDeviceName(uint32_t device)
{
    if (device == xrcCorePointer)
        return "mouse";
    if (device == xrcCoreKeyboard)
        return "keyboard";
    char *text = msgRingAlloc(30);
    snprintf(text, 30, "input device #%u", device);
    return text;
}

namespace {

uint32_t coreDeviceId(Display *display, int use, uint32_t fallback)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    if (!state || !state->deviceList)
        return fallback;
    for (int i = 0; i < state->deviceCount; i++)
        if (state->deviceList[i].use == use)
            return uint32_t(state->deviceList[i].id);
    return fallback;
}

} // namespace

uint32_t xrcCorePointerId(Display *display)
{
    return coreDeviceId(display, IsXPointer, xrcCorePointer);
}

uint32_t xrcCoreKeyboardId(Display *display)
{
    return coreDeviceId(display, IsXKeyboard, xrcCoreKeyboard);
}
