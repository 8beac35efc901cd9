// encoding/multimedia.h - the multimedia library's profiles and settings.
//
// The profile file (named by XMULTIMEDIA_PROFILES) is a file of "name = value"
// statements (runtime/configfile.h): "Name" starts a profile, "Alias" gives it
// up to two further names, "condition:key = value" applies only when the
// setting named by the condition reads as a non-zero number, and "key =" with
// an empty value includes the settings of the profile named key.
//
// Profiles are read once per process and live for it; nothing frees them.
// Texts handed out stay valid for the process unless said otherwise.
// Main thread only, except the MediaChunk operations (below).
//
// Data moves through a stream as MediaChunks: the X front end wraps what a
// client writes, conversions (encoding/conversion.h) turn a chunk into one of
// another content type, and the sink writes it, on the main thread or on a
// worker. A chunk's reference count changes under the process-wide counter
// lock (memAddLocked16), so the main thread and workers may share a chunk.
#pragma once
#include <cstddef>
#include <cstdint>

struct ConvRow;

struct MultimediaProfile {
    char name[60];
    char firstAlias[40];
    char secondAlias[40];
    // Packed pairs "key\0value\0", ended by an empty key; includes expanded.
    char *settings;
};

// Bounds of a profile's expanded settings: the packed pairs with their
// closing empty key, and the include expansions they took.
constexpr size_t mmSettingsLimit = 4096;
constexpr int mmIncludeLimit = 256;

// Reads the profile file once; later calls return the first call's result.
// NULL, "Environment variable XMULTIMEDIA_PROFILES not set - Be sure to start
// the wrapper script", the message of reading the file, or "Invalid
// multimedia profile '<name>': ..." when a profile's expanded settings pass a
// bound. An include cycle is logged as a warning and its include dropped.
// After a failure no profile is loaded.
const char *mmLoadProfiles();
// Frees the profiles; the next mmLoadProfiles reads the file again.
void mmUnloadProfiles();
// The value of a setting: the pair of the profile "QVTdefaultSettings" first,
// then the library's built-in values; "" when unknown. Numbers that the
// library forms itself (the profile count) live in a static buffer that the
// next call may overwrite.
const char *mmGetSetting(const char *key);
// The profile at index in file order; NULL past the last.
const MultimediaProfile *mmProfileAt(int index);
// By name, else first alias, else second alias (ignoring case); NULL when none.
const MultimediaProfile *mmLookupProfile(const char *name);
// The value of key in a packed settings list, ignoring case; NULL when absent.
const char *mmSettingsValue(const char *settings, const char *key);

// ---- Streams ----
// The stream and port records hold so far what conversions and chunks use;
// opening, starting and stopping streams fill in the rest.

struct MultimediaPort {
    bool reads;                 // the source side of a stream that reads
    ConvRow *conversion;        // source conversion; NULL until chosen
    void *conversionState;
};

struct MultimediaStream {
    MultimediaPort *source;     // always present
    MultimediaPort *sink;       // NULL for a stream that does not write
    ConvRow *sinkConversion;    // NULL until chosen
    void *sinkConversionState;
    char contentType[256];      // "unspecified" unless the settings name one
    bool error;                 // errorText holds the first error
    bool errorLogged;           // mmStreamError has logged it
    char errorText[1024];
    char name[2048];            // the settings text it was opened with
    const char *description;    // messages name the stream by it
    uint32_t framesConverted;   // frames its sink conversion has made
};

// The first error of a stream sticks (at most 1023 characters); later ones
// are dropped. Any thread: workers set errors, and the log is the main
// thread's, so the text is logged when the main thread asks for it.
void mmSetError(MultimediaStream *stream, const char *text);
// The stream's error text or NULL; logs "MULTIMEDIA: <text>" on the error
// channel the first time it returns it. Main thread.
const char *mmStreamError(MultimediaStream *stream);

// ---- MediaChunks ----

typedef void MediaFreeFunction(void *data);

struct MediaChunk {
    unsigned char *data;
    size_t length;
    uint16_t references;        // 1 when made; change only under memAddLocked16
    uint16_t repeatCount;       // times the data is written; 0 when made
    MultimediaStream *stream;
    MediaFreeFunction *freeData; // NULL: the data lives inside the chunk
};

// A copy of length bytes (bytes may be NULL: the data is left for the caller
// to fill). On allocation failure the stream gets "Out of memory (...)" and
// NULL comes back.
MediaChunk *mmChunkNew(MultimediaStream *stream, const void *bytes, size_t length);
// An unfilled chunk of length bytes with the stream and repeat count of like.
MediaChunk *mmChunkLike(const MediaChunk *like, size_t length);
// A chunk around outside data, which freeData (may be NULL) releases with the
// chunk. On failure the data stays the caller's.
MediaChunk *mmChunkWrap(MultimediaStream *stream, void *data, size_t length,
                        MediaFreeFunction *freeData);
// One more holder of the chunk. Any thread.
void mmChunkRetain(MediaChunk *chunk);
// One holder less; the last one frees the data and the chunk. NULL is fine.
// Any thread.
void mmChunkRelease(MediaChunk *chunk);
