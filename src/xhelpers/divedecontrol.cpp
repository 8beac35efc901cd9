// xhelpers/divedecontrol.cpp - the client of the real server's CONTROL
// extension ("QUORVANTIC CONTROL"), through which the remote-control
// library injects input on servers that offer it. Its requests follow the
// XTEST layouts under their own minor numbers: GetVersion 0, FakeInput 1.
#include <X11/Xlibint.h>
#include <X11/extensions/XI.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/Xext.h>
extern "C" {
#include <X11/extensions/extutil.h>
}
#include <cstdint>
#include <cstring>

#include "xhelpers/divede.h"

namespace {

XExtensionInfo *ctlInfo;
const char ctlName[] = "QUORVANTIC CONTROL";
constexpr uint8_t ctlGetVersionMinor = 0;
constexpr uint8_t ctlFakeInputMinor = 1;
constexpr size_t fakeInputBytes = 36;
constexpr size_t valuatorEventBytes = 32;

int ctlCloseDisplay(Display *display, XExtCodes *)
{
    return XextRemoveDisplay(ctlInfo, display);
}

XExtensionHooks ctlHooks = {
    nullptr,         nullptr, nullptr, nullptr, nullptr, nullptr,
    ctlCloseDisplay, nullptr, nullptr, nullptr, nullptr,
};

// The record when the server has the extension, else NULL after
// XMissingExtension.
XExtDisplayInfo *presentInfo(Display *display)
{
    XExtDisplayInfo *info = ctlFindDisplay(display);
    if (info && XextHasExtension(info))
        return info;
    XMissingExtension(display, ctlName);
    return nullptr;
}

int xinputFirstEvent(XExtDisplayInfo *info)
{
    return int(reinterpret_cast<intptr_t>(info->data));
}

// Appends bytes to the output buffer as one request (flushing first when
// it does not fit) and runs the synchronisation handler.
void sendRequest(Display *dpy, const uint8_t *bytes, size_t n)
{
    LockDisplay(dpy);
    if (dpy->bufptr + n > dpy->bufmax)
        _XFlush(dpy);
    if (dpy->bufptr + n > dpy->bufmax) {
        // Larger than the whole buffer (never for these requests).
        _XSend(dpy, reinterpret_cast<const char *>(bytes), long(n));
        X_DPY_REQUEST_INCREMENT(dpy);
    } else {
        memcpy(dpy->bufptr, bytes, n);
        dpy->last_req = dpy->bufptr;
        dpy->bufptr += n;
        X_DPY_REQUEST_INCREMENT(dpy);
    }
    UnlockDisplay(dpy);
    SyncHandle();
}

int fakeInput(Display *display, const CtlFakeInput &input, int withValuators, int firstAxis,
              const int *axes, int axisCount)
{
    XExtDisplayInfo *info = presentInfo(display);
    if (!info)
        return 0;
    CtlFakeInput request = input;
    request.major = uint8_t(info->codes->major_opcode);
    uint8_t bytes[fakeInputBytes + valuatorEventBytes * 43];
    if (axisCount < 0)
        axisCount = 0;
    if (axisCount > 255)
        axisCount = 255;
    size_t n = ctlBuildFakeInput(bytes, &request, uint8_t(xinputFirstEvent(info)), firstAxis,
                                 withValuators ? axes : nullptr, withValuators ? axisCount : 0);
    sendRequest(display, bytes, n);
    return 1;
}

int deviceInput(Display *display, uint8_t type, uint8_t offset, uint8_t detail, uint8_t device,
                const int *axes, int axisCount, int firstAxis, unsigned long delay,
                int alwaysValuators)
{
    XExtDisplayInfo *info = presentInfo(display);
    if (!info)
        return 0;
    int first = xinputFirstEvent(info);
    if (!first)
        return 0;
    (void)type;
    CtlFakeInput input{};
    input.type = uint8_t(first + offset);
    input.detail = detail;
    input.time = uint32_t(delay);
    input.device = device;
    int withValuators = alwaysValuators || axisCount > 0;
    return fakeInput(display, input, withValuators, firstAxis, axes, axisCount);
}

} // namespace

XExtDisplayInfo *ctlFindDisplay(Display *display)
{
    if (!ctlInfo && !(ctlInfo = XextCreateExtension()))
        return nullptr;
    XExtDisplayInfo *info = XextFindDisplay(ctlInfo, display);
    if (info)
        return info;
    int opcode = 0, firstEvent = 0, firstError = 0;
    if (!XQueryExtension(display, INAME, &opcode, &firstEvent, &firstError))
        firstEvent = 0;
    return XextAddDisplay(ctlInfo, display, const_cast<char *>(ctlName), &ctlHooks, 0,
                          reinterpret_cast<XPointer>(intptr_t(firstEvent)));
}

size_t ctlBuildFakeInput(uint8_t *out, const CtlFakeInput *input, uint8_t valuatorEvent,
                         int firstAxis, const int *axes, int axisCount)
{
    memset(out, 0, fakeInputBytes);
    out[0] = input->major;
    out[1] = ctlFakeInputMinor;
    uint16_t length = fakeInputBytes / 4;
    out[4] = input->type;
    out[5] = input->detail;
    memcpy(out + 8, &input->time, 4);
    memcpy(out + 12, &input->root, 4);
    memcpy(out + 24, &input->x, 2);
    memcpy(out + 26, &input->y, 2);
    out[35] = input->device;
    size_t n = fakeInputBytes;
    if (axes) {
        out[35] |= 0x80;
        for (int group = 0; group * 6 < axisCount || (group == 0 && axisCount == 0); group++) {
            uint8_t *event = out + n;
            memset(event, 0, valuatorEventBytes);
            event[0] = valuatorEvent;
            event[1] = input->device;
            event[6] = uint8_t(axisCount);
            event[7] = uint8_t(firstAxis + group * 6);
            for (int i = 0; i < 6 && group * 6 + i < axisCount; i++) {
                int32_t value = axes[group * 6 + i];
                memcpy(event + 8 + 4 * i, &value, 4);
            }
            n += valuatorEventBytes;
            length += valuatorEventBytes / 4;
            if (axisCount == 0)
                break;
        }
    }
    memcpy(out + 2, &length, 2);
    return n;
}

int ctlGetVersion(Display *dpy, int *firstEvent, int *firstError, int *major, int *minor)
{
    XExtDisplayInfo *info = ctlFindDisplay(dpy);
    if (!info || !XextHasExtension(info))
        return 0;
    uint8_t request[8] = {uint8_t(info->codes->major_opcode), ctlGetVersionMinor, 0, 0, 1, 0, 0, 0};
    uint16_t words = 2;
    memcpy(request + 2, &words, 2);
    LockDisplay(dpy);
    if (dpy->bufptr + sizeof request > dpy->bufmax)
        _XFlush(dpy);
    memcpy(dpy->bufptr, request, sizeof request);
    dpy->last_req = dpy->bufptr;
    dpy->bufptr += sizeof request;
    X_DPY_REQUEST_INCREMENT(dpy);
    xGenericReply reply;
    int ok = _XReply(dpy, reinterpret_cast<xReply *>(&reply), 0, xTrue);
    UnlockDisplay(dpy);
    SyncHandle();
    if (!ok)
        return 0;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&reply);
    uint16_t minorVersion;
    memcpy(&minorVersion, bytes + 8, 2);
    *firstEvent = info->codes->first_event;
    *firstError = info->codes->first_error;
    *major = bytes[1];
    *minor = minorVersion;
    return 1;
}

int ctlFakeKey(Display *display, unsigned keycode, int press, unsigned long delay)
{
    CtlFakeInput input{};
    input.type = press ? KeyPress : KeyRelease;
    input.detail = uint8_t(keycode);
    input.time = uint32_t(delay);
    return fakeInput(display, input, 0, 0, nullptr, 0);
}

int ctlFakeButton(Display *display, unsigned button, int press, unsigned long delay)
{
    CtlFakeInput input{};
    input.type = press ? ButtonPress : ButtonRelease;
    input.detail = uint8_t(button);
    input.time = uint32_t(delay);
    return fakeInput(display, input, 0, 0, nullptr, 0);
}

int ctlFakeMotion(Display *display, int screen, int x, int y, unsigned long delay)
{
    CtlFakeInput input{};
    input.type = MotionNotify;
    input.time = uint32_t(delay);
    input.root = screen < 0 ? None : uint32_t(RootWindow(display, screen));
    input.x = int16_t(x);
    input.y = int16_t(y);
    return fakeInput(display, input, 0, 0, nullptr, 0);
}

int ctlFakeRelativeMotion(Display *display, int dx, int dy, unsigned long delay)
{
    CtlFakeInput input{};
    input.type = MotionNotify;
    input.detail = 1;
    input.time = uint32_t(delay);
    input.x = int16_t(dx);
    input.y = int16_t(dy);
    return fakeInput(display, input, 0, 0, nullptr, 0);
}

int ctlFakeDeviceKey(Display *display, uint8_t device, unsigned keycode, int press, const int *axes,
                     int axisCount, int firstAxis, unsigned long delay)
{
    return deviceInput(display, 0, press ? 1 : 2, uint8_t(keycode), device, axes, axisCount,
                       firstAxis, delay, 0);
}

int ctlFakeDeviceButton(Display *display, uint8_t device, unsigned button, int press,
                        const int *axes, int axisCount, int firstAxis, unsigned long delay)
{
    return deviceInput(display, 0, press ? 3 : 4, uint8_t(button), device, axes, axisCount,
                       firstAxis, delay, 0);
}

int ctlFakeProximity(Display *display, uint8_t device, int in, const int *axes, int axisCount,
                     int firstAxis, unsigned long delay)
{
    return deviceInput(display, 0, in ? 8 : 9, 0, device, axes, axisCount, firstAxis, delay, 0);
}

int ctlFakeDeviceMotion(Display *display, uint8_t device, int relative, int firstAxis,
                        const int *axes, int axisCount, unsigned long delay)
{
    return deviceInput(display, 0, 5, relative ? 1 : 0, device, axes, axisCount, firstAxis, delay,
                       1);
}

int ctlDiscard(Display *dpy)
{
    LockDisplay(dpy);
    int dropped = 0;
    char *position = dpy->buffer;
    while (position + 4 <= dpy->bufptr) {
        uint16_t words;
        memcpy(&words, position + 2, 2);
        // A BIG-REQUESTS request carries its length behind a zero.
        if (words == 0) {
            uint32_t bigWords = 0;
            if (position + 8 <= dpy->bufptr)
                memcpy(&bigWords, position + 4, 4);
            position += bigWords ? size_t(bigWords) * 4 : size_t(dpy->bufptr - position);
        } else {
            position += size_t(words) * 4;
        }
        dropped++;
    }
    // Xlib merges some requests into the one last_req points at: it must
    // point at none (request type 0) once the buffer is empty.
    static char noRequest[4];
    dpy->bufptr = dpy->buffer;
    dpy->last_req = noRequest;
    X_DPY_SET_REQUEST(dpy, X_DPY_GET_REQUEST(dpy) - uint64_t(dropped));
    UnlockDisplay(dpy);
    return dropped > 0;
}
