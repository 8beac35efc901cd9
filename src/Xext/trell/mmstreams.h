// Xext/trell/mmstreams.h - the multimedia streams a Recording records (start
// flag 0x20000): the source streams its recording client opened are read as
// their data comes and written into the record stream among the entries of
// the X traffic, by the same writer on the main thread, so that a reader
// finds both in the order they happened.
//
// Three meta entries (little-endian like every entry; n, m without NUL):
//   28 stream recorded    4: 16-bit stream number, 6-7: 0, 8: the settings
//                         text the stream was opened with and NUL, then its
//                         recorded settings (mmStreamSettingsText) and NUL
//   29 stream data        4: 16-bit stream number, 6: 8-bit entry length
//                         minus n (8 + the padding), 7: 0, 8: n data bytes
//   30 stream unrecorded  4: 16-bit stream number, 6-7: 0, 8: the reason
//                         and NUL ("" when the stream itself ended)
// Each is padded with zeros to a multiple of 4; a data entry longer than the
// short form takes the long one like any other entry.
//
// A ClientStream is attached to at most one Recording: attaching starts the
// stream and watches its descriptor, detaching stops it. A read failure
// ends the Recording with the failure as reason, unless the stream's
// setting QVTreadMayClose is "1": then only that stream is detached.
//
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct ClientStream;
struct ProxyClient;
struct Recording;

// ---- Entries ----
// 1, or 0 when the entry could not be reserved (the Recording has ended).
int trellWriteStreamRecorded(Recording *recording, uint16_t number, const char *name,
                             const char *settings);
int trellWriteStreamData(Recording *recording, uint16_t number, const uint8_t *data, size_t length);
int trellWriteStreamUnrecorded(Recording *recording, uint16_t number, const char *reason);

// ---- Attaching and detaching ----

// Nothing when the Recording does not record streams. Otherwise the
// stream-recorded entry, the stream started, its descriptor watched, the
// attachment made. NULL, or the message of a failed entry or start (the
// stream then stays detached and unstarted).
const char *trellStreamRecorded(ClientStream *stream, Recording *recording);
// Detaches an attached stream (nothing otherwise): with entry a
// stream-unrecorded entry with the reason (NULL: the stream's own end),
// the stream stopped and no longer watched. NULL or the stop's message.
const char *trellStreamUnrecorded(ClientStream *stream, const char *reason, int entry);
// The read watcher of an attached stream: its data into the Recording (and
// into the Recordings of other attachments of the same stream).
int trellStreamData(void *clientStream);

// ---- What a Recording's life does with them ----

// Every source-only stream of the client, opened and not attached, into the
// Recording when it records streams (the end of a snapshot); the first
// failure ends the walk and is the result.
const char *trellRecordClientStreams(Recording *recording, ProxyClient *client);
// Every stream attached to the Recording is detached (its end, suspension,
// a new file); failures are logged as problems.
void trellUnrecordStreams(Recording *recording, const char *reason, int entry);
// A start that failed: the streams attached to it are destroyed.
void trellDestroyRecordingStreams(Recording *recording);
// The snapshot header's count: the multimedia streams of all clients when the
// Recording records streams (at most 255), else 0.
uint8_t trellStreamCount(const Recording *recording);
