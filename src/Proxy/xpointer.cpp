// Proxy/xpointer.cpp - pointer tracking.
//
// Only the recorder hears of pointer changes; while no Recording exists the
// position is only kept and the cursor at it is not looked for.
#include "Proxy/xpointer.h"

#include "Proxy/displayadjust.h"
#include "Proxy/realdisplay.h"
#include "Proxy/resource.h"
#include "Proxy/xcore.h"
#include "Xext/trell.h"
#include "xhelpers/divede.h"

void mainSetPointer(uint32_t device, Head *head, int32_t x, int32_t y, int quiet)
{
    if (head != proxyState->pointerHead) {
        proxyState->pointerHead = head;
        if (recordingCount != 0)
            trellRecordPointerScreen(device, head, NULL);
    }
    if (quiet && x == proxyState->pointerX && y == proxyState->pointerY)
        return;
    proxyState->pointerX = x;
    proxyState->pointerY = y;
    if (recordingCount != 0) {
        trellRecordPointerPosition(device, x, y, quiet, NULL);
        mainUpdatePointerWindow(device);
    }
}

void mainMovePointer(Head *head, int32_t x, int32_t y, uint32_t buttonMask)
{
    if (recordingCount != 0)
        trellRecordPointerButtons(xrcCorePointer, buttonMask);
    int clampedX = x, clampedY = y;
    rectClampPoint(&clampedX, &clampedY, &head->inner);
    mainSetPointer(xrcCorePointer, head, clampedX, clampedY, 1);
}

void mainUpdatePointerWindow(uint32_t device)
{
    // The window tree has no hit test yet: an active pointer grab's cursor
    // is the one known to be shown, the built-in one stands for the rest.
    ProxyCursor *cursor =
        proxyState->pointerGrab.client != NULL ? proxyState->pointerGrab.cursor : NULL;
    if (cursor == proxyState->pointerCursor)
        return;
    if (cursor != NULL)
        trellRecordCursor(device, cursor->images, cursor->frameCount ? cursor->frameCount : 1,
                          NULL);
    else
        trellRecordCursor(device, mainDefaultCursor(), 1, NULL);
    proxyState->pointerCursor = cursor;
}

const CursorImage *mainDefaultCursor()
{
    static CursorImage cursor = [] {
        CursorImage image = {};
        image.width = 16;
        image.height = 16;
        image.bitsPerPixel = 1;
        image.hotX = 7;
        image.hotY = 9;
        image.foreground.flags = image.background.flags = DoRed | DoGreen | DoBlue;
        image.background.red = image.background.green = image.background.blue = 0xFFFF;
        // Described, never freed: the buffers are the constant bitmaps.
        image.image = const_cast<uint8_t *>(mainCursorSource);
        image.mask = const_cast<uint8_t *>(mainCursorMask);
        return image;
    }();
    return &cursor;
}
