// encoding/conversion.cpp - the conversion table and the X image conversions.
#include "encoding/conversion.h"

#include "encoding/Conversions/rgb24toyuv.h"
#include "runtime/memory.h"
#include "xhelpers/ximage.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room for the YUV4MPEG2 stream header and the frame marker.
constexpr size_t frameHeaderRoom = 200;

const char *openTable(MultimediaStream *, void **state)
{
    *state = NULL;
    return yuvLoadCache();
}

void closeTable(void *)
{
    yuvUnmapCache();
}

ConvRow *findRow(const char *from, const char *to)
{
    for (ConvRow *row = convTable + 1; row->from != NULL; row++)
        if (strcmp(row->from, from) == 0 && strcmp(row->to, to) == 0)
            return row;
    return NULL;
}

const char *chooseSide(MultimediaStream *stream, const char *from, const char *to,
                       const char *asked, ConvRow **row)
{
    *row = findRow(from, to);
    if (*row != NULL)
        return NULL;
    return msgFormat("%s does not support content type: %s", stream->description, asked);
}

// The image's pixels as packed RGB in a heap block; NULL with the stream's
// error set when there is no memory.
unsigned char *imageRgb(MediaChunk *chunk, XImage *image)
{
    size_t size = size_t(image->width) * size_t(image->height) * 3;
    unsigned char *rgb = static_cast<unsigned char *>(memAlloc(size ? size : 1));
    if (rgb == NULL) {
        mmSetError(chunk->stream, msgOutOfMemory(__FILE__, __LINE__));
        return NULL;
    }
    ximgToRgb24(image, rgb, 0, 0, image->width);
    return rgb;
}

// The image's planes after headerRoom bytes of a new chunk, which is NULL
// when memory ran out; the input chunk is released either way.
MediaChunk *imageYuv(MediaChunk *chunk, size_t headerRoom)
{
    XImage *image = reinterpret_cast<XImage *>(chunk->data);
    MediaChunk *out = NULL;
    unsigned char *rgb = imageRgb(chunk, image);
    if (rgb != NULL) {
        out = mmChunkLike(chunk, headerRoom + yuv420pSize(image->width, image->height));
        if (out != NULL)
            yuvFromRgb24(rgb, image->width, image->height, out->data + headerRoom);
        free(rgb);
    }
    mmChunkRelease(chunk);
    return out;
}

} // namespace

ConvRow convTable[] = {
    {"", "", NULL, convIdentity, NULL, 0},
    {"image/Xlib", "image/rgb24", NULL, convXlibToRgb24, NULL, 0},
    {"image/Xlib", "image/yuv420p", openTable, convXlibToYuv420p, closeTable, 0},
    {"image/Xlib", "image/yuv4mpeg2", openTable, convXlibToYuv4mpeg2, closeTable, 0},
    {NULL, NULL, NULL, NULL, NULL, 0},
};

const char *convChoose(MultimediaStream *stream, const char *contentType)
{
    bool identity = contentType == NULL || strcmp(contentType, stream->contentType) == 0;
    if (stream->source->reads) {
        stream->source->conversion = convTable;
        if (!identity) {
            const char *result = chooseSide(stream, stream->contentType, contentType, contentType,
                                            &stream->source->conversion);
            if (result != NULL)
                return result;
        }
    }
    if (stream->sink != NULL) {
        stream->sinkConversion = convTable;
        if (!identity)
            return chooseSide(stream, contentType, stream->contentType, contentType,
                              &stream->sinkConversion);
    }
    return NULL;
}

const char *convStart(ConvRow *row, MultimediaStream *stream, void **state)
{
    *state = NULL;
    if (row->users == 0 && row->open != NULL) {
        const char *result = row->open(stream, state);
        if (result != NULL)
            return result;
    }
    row->users++;
    return NULL;
}

void convStop(ConvRow *row, void *state)
{
    if (row->users > 0 && --row->users == 0 && row->close != NULL)
        row->close(state);
}

MediaChunk *convIdentity(void *, MediaChunk *chunk)
{
    return chunk;
}

MediaChunk *convXlibToRgb24(void *, MediaChunk *chunk)
{
    XImage *image = reinterpret_cast<XImage *>(chunk->data);
    MediaChunk *out = mmChunkLike(chunk, size_t(image->width) * size_t(image->height) * 3);
    if (out != NULL)
        ximgToRgb24(image, out->data, 0, 0, image->width);
    mmChunkRelease(chunk);
    return out;
}

MediaChunk *convXlibToYuv420p(void *, MediaChunk *chunk)
{
    return imageYuv(chunk, 0);
}

MediaChunk *convXlibToYuv4mpeg2(void *, MediaChunk *chunk)
{
    XImage *image = reinterpret_cast<XImage *>(chunk->data);
    MultimediaStream *stream = chunk->stream;
    uint32_t ordinal = chunk->ordinal;
    char header[frameHeaderRoom];
    unsigned width = unsigned(image->width), height = unsigned(image->height);
    MediaChunk *out = imageYuv(chunk, frameHeaderRoom);
    if (out == NULL)
        return NULL;
    int length = 0;
    // A sink numbers its chunks as it takes them, so the header goes with
    // the stream's first frame even when workers convert out of turn.
    bool first = ordinal != 0
                     ? ordinal == 1
                     : std::atomic_ref<uint32_t>(stream->framesConverted).fetch_add(1) == 0;
    if (first)
        length =
            snprintf(header, sizeof header, "YUV4MPEG2 W%u H%u F24:1 Ip A1:1\n", width, height);
    length += snprintf(header + length, sizeof header - size_t(length), "FRAME\n");
    // The planes sit after the room: the header goes right before them, and
    // the data starts there (the chunk's own block is what gets freed).
    size_t planes = out->length - frameHeaderRoom;
    out->data += frameHeaderRoom - size_t(length);
    memcpy(out->data, header, size_t(length));
    out->length = size_t(length) + planes;
    return out;
}
