// Xext/trell.h - the Trell recording extension: Recordings of chosen
// clients, written to a recording tool over its own connection.
//
// What the proxy core calls: the count of active Recordings, the idle flush
// and the end of a Recording at exit. Main thread only.
#pragma once
#include <cstdint>

struct Recording;

// Active Recordings; the idle flush and pointer reports run only while it is
// not 0.
extern uint32_t recordingCount;

// Flushes every Recording whose recording client has output pending.
void trellFlushAllPending();
// Ends a Recording with the reason; the process's exit passes hint bits 5.
void trellEndRecording(Recording *recording, const char *reason, uint32_t hints);
