// Xext/forwarded/sync.h - SYNC 3.0: counters, alarms, awaits and client priorities,
// all run by the real display.
//
// The proxy keeps only the ids of the counters and alarms its clients
// create, as resource entries of kind 10 (object: the first MetaScreen), so
// that an id cannot be taken twice and goes with its client; releasing one
// frees nothing. No id of a SYNC request is translated. Main thread only.
#pragma once

struct ExtensionRecord;

// Registers minors 0 to 13, CounterNotify and AlarmNotify, SyncBadCounter
// and SyncBadAlarm, and sets syncRecord. NULL or a message.
const char *syncInit(ExtensionRecord *slot);
