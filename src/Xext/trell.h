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

// ---- Request taps ----
// The caller calls a tap only while the current client records that class
// of requests; the tap appends the request (host order, the client's own
// ids) to every Recording of the client's memberships that takes it.

// Requests that change server state without drawing.
void trellRecordRequest(const uint8_t *request, uint32_t length);
