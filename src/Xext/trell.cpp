// Xext/trell.cpp - the recording extension is not built yet: no Recording
// can be started, so there is none to flush or to end, and no client can
// take part in one.
#include "Xext/trell.h"

#include "runtime/logging.h"

uint32_t recordingCount;

void trellFlushAllPending()
{
}

void trellEndRecording(Recording *, const char *, uint32_t)
{
}

void trellRecordRequest(const uint8_t *, uint32_t)
{
    // Only a membership makes a client record requests, and none can exist.
    logProblem("UNE", __FILE__, __LINE__);
}
