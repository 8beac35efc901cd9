// Xext/trell.cpp - the recorder's entry points for the proxy core. The
// Recordings, their memberships and the stream they write live in trell/;
// the taps that do not record yet stand in here: none of them is reached
// while no client records that class, and a tap reached all the same means
// a caller skipped its guard.
#include "Xext/trell.h"

#include "Proxy/clientconnection.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "runtime/logging.h"
#include "runtime/outbuffer.h"

uint32_t recordingCount;

void trellFlushAllPending()
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (recording->ended || !outbPending(recording->output))
            continue;
        trellLockOutput(recording);
        int result = outbFlush(recording->output);
        trellUnlockOutput(recording);
        if (result == OUTB_WRITE_ERROR)
            trellEndRecording(recording, "Broken connection", stopWait);
    }
}

// Asked for every key release of the real display, Recording or not: with
// none there is no hotkey to match.
int trellCheckStopHotkey(const XEvent *)
{
    return 0;
}

static void unguardedTap(int line)
{
    logProblem("UNE", __FILE__, line);
}

void trellRecordRequest(const uint8_t *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordScreenRequest(const uint8_t *, uint32_t, MetaScreen *)
{
    unguardedTap(__LINE__);
}

void trellRecordWindowRequest(ProxyWindow *, const uint8_t *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordSubwindowsRequest(ProxyWindow *, uint8_t *, uint32_t, uint8_t)
{
    unguardedTap(__LINE__);
}

void trellRecordCreateWindow(uint8_t *, uint32_t, ProxyWindow *)
{
    unguardedTap(__LINE__);
}

void trellRecordBellRequest(const uint8_t *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordPutImage(const uint8_t *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordClientColorAlloc(const ProxyColormap *, const ColorItem *)
{
    unguardedTap(__LINE__);
}

void trellRecordKeyEvent(const uint8_t *)
{
    unguardedTap(__LINE__);
}

void trellRecordButtonEvent(const uint8_t *)
{
    unguardedTap(__LINE__);
}

void trellRecordKeyState(uint32_t, uint32_t, uint32_t, int, int)
{
    unguardedTap(__LINE__);
}

void trellRecordQueryRequest(const uint8_t *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordDrawableRequest(const uint8_t *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordGraphicsRequest(const uint8_t *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordInputControlRequest(const uint8_t *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordEvent(const uint8_t *)
{
    unguardedTap(__LINE__);
}

void trellRecordReply(const uint8_t *, uint32_t, uint8_t, uint16_t, ProxyClient *)
{
    unguardedTap(__LINE__);
}

void trellRecordError(ProxyClient *, const uint8_t *, const uint8_t *)
{
    unguardedTap(__LINE__);
}

void trellRecordFont(ProxyFont *, uint32_t, RequestWriter *)
{
    unguardedTap(__LINE__);
}

void trellForgetFontId(uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordScreenChange(MetaScreen *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordPointerScreen(uint32_t, Head *, Recording *)
{
    unguardedTap(__LINE__);
}

void trellRecordPointerPosition(uint32_t, int32_t, int32_t, int, Recording *)
{
    unguardedTap(__LINE__);
}

void trellRecordCursor(uint32_t, const CursorImage *, uint32_t, Recording *)
{
    unguardedTap(__LINE__);
}

void trellRecordPointerButtons(uint32_t, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordPointerConfine(uint32_t)
{
    unguardedTap(__LINE__);
}

void trellHandleMasterInput(const XEvent *)
{
    unguardedTap(__LINE__);
}
