// Xext/trell.cpp - the recording extension is not built yet: no Recording
// can be started, so there is none to flush or to end.
#include "Xext/trell.h"

uint32_t recordingCount;

void trellFlushAllPending()
{
}

void trellEndRecording(Recording *, const char *, uint32_t)
{
}
