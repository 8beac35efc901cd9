// Xext/trell.cpp - the recording extension is not built yet: no Recording
// can be started, so there is none to flush or to end, no client can take
// part in one, and recordingCount stays 0. A tap reached all the same means
// a caller skipped its guard.
#include "Xext/trell.h"

#include "runtime/logging.h"

uint32_t recordingCount;

void trellFlushAllPending()
{
}

void trellEndRecording(Recording *, const char *, uint32_t)
{
}

// Asked for every key release of the real display, Recording or not: with
// none there is no hotkey to match.
int trellCheckStopHotkey(const XEvent *)
{
    return 0;
}

// No Recording exists, so no writer is one's.
int trellWriterRecordsRequests(const RequestWriter *)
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

void trellRecordShmPutImage(MetaScreen *, uint32_t, uint32_t, struct _XImage *, int, int)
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

void trellForgetWindow(ProxyWindow *)
{
    unguardedTap(__LINE__);
}

void trellClientStarted(ProxyClient *)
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

void trellRunDelayedStops()
{
    unguardedTap(__LINE__);
}

void trellHandleMasterInput(const XEvent *)
{
    unguardedTap(__LINE__);
}

void trellRecordScreenImage(MetaScreen *, const uint8_t *, uint32_t, const uint8_t *, uint64_t)
{
    unguardedTap(__LINE__);
}

void trellRecordAtomName(uint32_t)
{
    unguardedTap(__LINE__);
}

void trellDescribeXvPort(uint32_t)
{
    unguardedTap(__LINE__);
}
