// encoding/multimedia/internal.h - what the files of the multimedia library
// share and nothing outside it uses.
#pragma once
#include "encoding/multimedia.h"

// Whether the stream has an error; any thread (the flag changes under the
// error lock).
bool mmHasError(MultimediaStream *stream);

// ---- Encoder processes (processes.cpp) ----

// Makes the pipes, starts the stream's encoder command and waits until its
// pipes are open, or takes the pipes of a shared sink port that runs
// already. NULL or the failure, after which nothing of it is left.
const char *mmStartCommand(MultimediaStream *stream);
// Ends the encoder work of a stopped stream: the source side when
// sourceDone, the sink's process and pipes when sinkDone (no other stream
// uses the port any more). Any thread, as long as the main thread leaves the
// stream and its ports alone meanwhile; returns how many pushes of the
// signal handlers the main thread is to pop (mmPopHandlers).
int mmStopProcess(MultimediaStream *stream, bool sourceDone, bool sinkDone, uint32_t grace);
void mmPopHandlers();

// ---- Devices (streams.cpp) ----

// The OSS set-up of a device descriptor of the port.
const char *mmOssSetUp(MultimediaStream *stream, MultimediaPort *port, int fd);

// ---- Data path (datapath.cpp) ----

// Writes what a threaded sink still has queued and what a buffered one holds,
// then lets the sink's task and OutBuffer go. The background stop's.
void mmFinishWriting(MultimediaStream *stream);

// Whether the stream's stop runs in the background; any thread.
bool mmClosing(MultimediaStream *stream);
// Finishes on the main thread the background stops that ended.
void mmFinishCloses();
