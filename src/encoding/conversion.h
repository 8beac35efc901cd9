// encoding/conversion.h - content-type conversions between what enters a
// multimedia stream and what its side carries: the identity, and X images to
// packed RGB, planar YUV 4:2:0 and YUV4MPEG2 frames.
//
// A chunk of type "image/Xlib" holds an XImage record at its data (the image
// is the chunk's, released with it). Every convert function consumes its
// input chunk and returns a new chunk of the same stream, or NULL with the
// stream's error set (the frame is dropped); the identity returns its input.
//
// convChoose, convStart and convStop belong to the main thread; convert
// functions run where the stream's data is converted, a worker included.
#pragma once
#include "encoding/multimedia.h"

// Makes the row's state when its first user starts; NULL or a message.
typedef const char *ConvOpen(MultimediaStream *stream, void **state);
typedef MediaChunk *ConvConvert(void *state, MediaChunk *chunk);
typedef void ConvClose(void *state);

struct ConvRow {
    const char *from; // content types; "" in the identity row
    const char *to;
    ConvOpen *open; // NULL: nothing to open or close
    ConvConvert *convert;
    ConvClose *close;
    int users; // started streams that use the row
};

// The identity first, then the X image rows; ended by a row without from.
extern ConvRow convTable[];

// Chooses the source conversion of a reading stream (from its content type
// to contentType) and the sink conversion of a writing one (from contentType
// to its content type); NULL contentType, or the stream's own, takes the
// identity. NULL, or "<description> does not support content type: <type>".
const char *convChoose(MultimediaStream *stream, const char *contentType);
// Counts a started stream on the row; the first runs the row's open.
// On failure the count stays as it was.
const char *convStart(ConvRow *row, MultimediaStream *stream, void **state);
// Counts a stopped stream off the row; the last runs the row's close.
void convStop(ConvRow *row, void *state);

ConvConvert convIdentity;
ConvConvert convXlibToRgb24;
ConvConvert convXlibToYuv420p;
// The stream header "YUV4MPEG2 W<w> H<h> F24:1 Ip A1:1\n" goes before the
// stream's first frame only, then "FRAME\n" and the planes before each one.
// The header goes with the stream's first chunk as its sink numbered them
// (MediaChunk::ordinal), whichever worker converts first; a chunk that no
// sink numbered gets it when it is the first the stream converts.
ConvConvert convXlibToYuv4mpeg2;
