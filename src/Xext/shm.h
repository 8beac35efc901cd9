// Xext/shm.h - MIT-SHM: the proxy's own attachment of every System V
// segment its clients attach, so that it can read a client's image data out
// of the segment (and write converted data into it) where the real display
// cannot take the segment itself.
//
// One ShmClientSegment per shmid, shared by every segment id (of any
// client) that names it; each such id is in the resource table as kind 17
// and holds one reference. The records live in
// proxyState->extensions.shmSegments (the head's prev is the tail). The
// System V segment belongs to the client: the proxy only attaches and
// detaches it, never removes it. Main thread only.
#pragma once
#include <cstdint>

struct ShmClientSegment {
    ShmClientSegment *next;
    ShmClientSegment *prev;
    uint32_t segmentId;        // the XID of the ShmAttach that made the record
    uint32_t shmid;            // System V identifier
    uint16_t extraReferences;  // 0: one id names it
    uint8_t readOnly;          // attached read-only
    void *address;             // the proxy's own attachment
};

// Release of kind 17: one reference less; the last detaches the proxy's
// attachment (a failure is only logged), unlinks the record and frees it.
void shmReleaseSegment(ShmClientSegment *segment);
