// Xext/render/render.cpp - RENDER 0.11, forwarded on the client's first link: the
// picture and glyph-set records and their release, the state copy's steps.
// The format table and the request handlers are in renderformat.cpp and
// renderrequests.cpp.
#include "Xext/render/render.h"

#include <cstdlib>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Xext/byteswap.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/trell/describe.h"
#include "Xext/trell/recording.h"
#include "runtime/bits.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/region.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr uint8_t minorFreePicture = 7;

// The client's RenderFreePicture never reached the display, so this is
// what frees the picture there. Without a current client (client close,
// reset) the display frees it with the client's connection.
void writeFreePicture(uint32_t id)
{
    const ExtensionRecord *render = proxyState->extensions.renderRecord;
    if (!render || !currentClient || !currentClient->linkCount)
        return;
    RequestWriter *writer = &currentClient->links[0]->writer;
    uint8_t *request = writer->reserve(writer->user, render->major, minorFreePicture, 8);
    if (!request) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    wirePut32(request + 4, id);
    if (writer->swapped)
        swapByLayout("i", request + 4, request + 8);
}

// What a picture holds besides its alpha map. Source pictures hold no
// drawable, but ChangePicture and SetPictureClipRectangles may have given
// them a clip all the same.
void dropHoldings(RenderPicture *picture)
{
    renderDropClip(picture);
    if (picture->window)
        linkUnlink(picture->window->pictures, picture);
    picture->window = NULL;
    if (picture->pixmap)
        resReleasePixmap(picture->pixmap, 0);
    picture->pixmap = NULL;
}

// A chain of alpha maps is followed in a loop: a client can make it as
// long as it likes, a recursion could run out of stack.
void releaseChain(RenderPicture *picture, bool tellDisplay)
{
    while (picture) {
        if (picture->extraReferences > 0) {
            picture->extraReferences--;
            return;
        }
        if (tellDisplay)
            writeFreePicture(picture->id);
        RenderPicture *alphaMap = picture->alphaMap;
        dropHoldings(picture);
        free(picture->creationRequest);
        free(picture->filterName);
        free(picture);
        picture = alphaMap;
        tellDisplay = true;
    }
}

} // namespace

void renderDropClip(RenderPicture *picture)
{
    free(picture->clipRects);
    picture->clipRects = NULL;
    picture->clipRectCount = 0;
    if (picture->clipMask)
        resReleasePixmap(picture->clipMask, 0);
    picture->clipMask = NULL;
}

void renderReleasePicture(RenderPicture *picture)
{
    releaseChain(picture, true);
}

void renderFreeWindowPictures(ProxyWindow *window)
{
    while (RenderPicture *picture = window->pictures) {
        linkUnlink(window->pictures, picture);
        picture->window = NULL;
        // Keeps the record: the entry goes, the release follows here.
        if (resLookup(picture->id, resKindPicture) == picture)
            resRemove(picture->id, resKindPicture);
        releaseChain(picture, false);
    }
}

void renderReleaseGlyphSet(RenderGlyphSet *glyphSet)
{
    if (glyphSet->extraReferences > 0) {
        glyphSet->extraReferences--;
        return;
    }
    while (RenderGlyphChunk *chunk = glyphSet->chunks) {
        glyphSet->chunks = chunk->next;
        free(chunk);
    }
    free(glyphSet);
}

// ---- State copy ----

namespace {

constexpr uint8_t minorCreatePicture = 4;
constexpr uint8_t minorChangePicture = 5;
constexpr uint8_t minorSetClipRectangles = 6;
constexpr uint8_t minorCreateGlyphSet = 17;
constexpr uint8_t minorAddGlyphs = 20;
constexpr uint8_t minorSetTransform = 28;
constexpr uint8_t minorSetFilter = 30;

// A request past 262140 bytes (a glyph chunk a client sent in BIG-REQUESTS
// form, a long clip list) takes that form in the writer, as the client's
// did; only what no request of either form can carry is refused.
uint8_t *reserveRender(RequestWriter *writer, uint8_t minor, uint64_t length)
{
    if (length > 0xFFFFFFF0u)
        return NULL;
    return writer->reserve(writer->user, proxyState->extensions.renderRecord->major, minor,
                           (uint32_t)length);
}

// The fields from offset 4 on, for a writer of the other byte order.
void finish(RequestWriter *writer, uint8_t *request, uint64_t length, const char *layout)
{
    if (writer->swapped)
        swapByLayout(layout, request + 4, request + length);
}

// The id the copy names a pixmap by: a zombie's copy id, as the state copy
// gave it.
uint32_t copiedPixmapId(const ProxyPixmap *pixmap)
{
    return pixmap->zombiePrev && pixmap->copyId ? pixmap->copyId : resPixmapOnHead(pixmap, NULL);
}

// The attributes that differ from the defaults, in value-mask order.
uint32_t pictureValues(const RenderPicture *picture, uint32_t alphaMapId, uint32_t *values)
{
    uint32_t mask = 0, n = 0;
    auto add = [&](uint32_t bit, bool differs, uint32_t value) {
        if (!differs)
            return;
        mask |= bit;
        values[n++] = value;
    };
    add(0x1, picture->repeat != 0, picture->repeat);
    add(0x2, picture->alphaMap != NULL, alphaMapId);
    add(0x4, picture->alphaX != 0, (uint32_t)(int32_t)picture->alphaX);
    add(0x8, picture->alphaY != 0, (uint32_t)(int32_t)picture->alphaY);
    add(0x10, picture->clipX != 0, (uint32_t)(int32_t)picture->clipX);
    add(0x20, picture->clipY != 0, (uint32_t)(int32_t)picture->clipY);
    add(0x40, picture->clipMask != NULL, picture->clipMask ? copiedPixmapId(picture->clipMask) : 0);
    add(0x80, picture->graphicsExposures != 1, picture->graphicsExposures);
    add(0x100, picture->subwindowMode != 0, picture->subwindowMode);
    add(0x200, picture->polyEdge != 1, picture->polyEdge);
    add(0x400, picture->polyMode != 0, picture->polyMode);
    add(0x800, picture->dither != 0, picture->dither);
    add(0x1000, picture->componentAlpha != 0, picture->componentAlpha);
    return mask;
}

int writeCreatePicture(RequestWriter *writer, uint32_t id, const RenderPicture *picture,
                       uint32_t alphaMapId)
{
    uint32_t values[13];
    uint32_t mask = pictureValues(picture, alphaMapId, values);
    uint32_t count = bitsCount(mask);
    uint8_t *request = reserveRender(writer, minorCreatePicture, 20 + 4 * count);
    if (!request)
        return 0;
    uint32_t drawable = picture->window   ? picture->window->id
                        : picture->pixmap ? copiedPixmapId(picture->pixmap)
                                          : picture->buffer;
    wirePut32(request + 4, id);
    wirePut32(request + 8, drawable);
    // A picture without a creation request was made by CreatePicture, which gives it its format
    // first.
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
    wirePut32(request + 12, picture->format->id);
    wirePut32(request + 16, mask);
    for (uint32_t i = 0; i < count; i++)
        wirePut32(request + 20 + 4 * i, values[i]);
    finish(writer, request, 20 + 4 * count, "I");
    return 1;
}

// A source picture's attributes that differ from the defaults: its
// creation request has none of them.
int writeChangePicture(RequestWriter *writer, uint32_t id, const RenderPicture *picture,
                       uint32_t alphaMapId)
{
    uint32_t values[13];
    uint32_t mask = pictureValues(picture, alphaMapId, values);
    if (!mask)
        return 1;
    uint32_t count = bitsCount(mask);
    uint8_t *request = reserveRender(writer, minorChangePicture, 12 + 4 * count);
    if (!request)
        return 0;
    wirePut32(request + 4, id);
    wirePut32(request + 8, mask);
    for (uint32_t i = 0; i < count; i++)
        wirePut32(request + 12 + 4 * i, values[i]);
    finish(writer, request, 12 + 4 * count, "I");
    return 1;
}

int writeClipRectangles(RequestWriter *writer, uint32_t id, const RenderPicture *picture)
{
    uint64_t length = 12 + 8 * (uint64_t)picture->clipRectCount;
    uint8_t *request = reserveRender(writer, minorSetClipRectangles, length);
    if (!request)
        return 0;
    wirePut32(request + 4, id);
    wirePut16(request + 8, (uint16_t)picture->clipX);
    wirePut16(request + 10, (uint16_t)picture->clipY);
    memcpy(request + 12, picture->clipRects, 8 * (size_t)picture->clipRectCount);
    finish(writer, request, length, "iS");
    return 1;
}

int writeTransform(RequestWriter *writer, uint32_t id, const RenderPicture *picture)
{
    uint8_t *request = reserveRender(writer, minorSetTransform, 44);
    if (!request)
        return 0;
    wirePut32(request + 4, id);
    for (int i = 0; i < 9; i++)
        wirePut32(request + 8 + 4 * i, picture->transform[i]);
    finish(writer, request, 44, "I");
    return 1;
}

int writeFilter(RequestWriter *writer, uint32_t id, const RenderPicture *picture)
{
    uint32_t nameLength = (uint32_t)strlen(picture->filterName);
    uint64_t length = 12 + xcorePad4(nameLength);
    uint8_t *request = reserveRender(writer, minorSetFilter, length);
    if (!request)
        return 0;
    memset(request + 4, 0, length - 4);
    wirePut32(request + 4, id);
    wirePut16(request + 8, nameLength);
    memcpy(request + 12, picture->filterName, nameLength);
    finish(writer, request, 12, "is");
    return 1;
}

bool bufferNamed(uint32_t id)
{
    return id && (resLookup(id, resKindDbeBackBuffer) || resLookup(id, resKindMbufBuffer));
}

// One run of the picture copy. Alpha maps whose ids the client freed are
// in no table entry: each is copied before its first user, under its own id
// while that is free, and remembered here.
struct PictureCopy {
    RequestWriter *writer;
    bool alphaMapped; // the pass of the pictures with a format and an alpha map
    std::vector<std::pair<const RenderPicture *, uint32_t>> orphans;
};

int copyPicture(PictureCopy *run, uint32_t id, const RenderPicture *picture);

// The id the copy gives a picture; 0 for an orphan not copied yet.
uint32_t copiedId(const PictureCopy *run, const RenderPicture *picture)
{
    if (resLookup(picture->id, resKindPicture) == picture)
        return picture->id;
    for (const auto &[orphan, id] : run->orphans)
        if (orphan == picture)
            return id;
    return 0;
}

// The alpha map's id in the copy, the orphan written first; 0 when the
// writer failed.
uint32_t copyAlphaMap(PictureCopy *run, const RenderPicture *alphaMap)
{
    if (uint32_t id = copiedId(run, alphaMap))
        return id;
    uint32_t id = resLookupAny(alphaMap->id) ? resNewId(NULL) : alphaMap->id;
    run->orphans.push_back({alphaMap, id});
    return copyPicture(run, id, alphaMap) ? id : 0;
}

int copyPicture(PictureCopy *run, uint32_t id, const RenderPicture *picture)
{
    RequestWriter *writer = run->writer;
    bool source = picture->creationRequest != NULL;
    // No drawable and no request, or a buffer whose name is gone: nothing
    // the copy could make it on.
    if (!source && !picture->window && !picture->pixmap && !bufferNamed(picture->buffer))
        return 1;
    uint32_t alphaMapId = 0;
    if (picture->alphaMap && !(alphaMapId = copyAlphaMap(run, picture->alphaMap)))
        return 0;
    // A Recording's reader learns the format and the dither's name first.
    if (!source && trellWriterRecording(writer)) {
        if (picture->format)
            trellRecordPictFormat(picture->format->id, writer);
        trellRecordAtomName(picture->dither, NULL, writer);
        if (trellWriterRecording(writer)->ended)
            return 0;
    }
    // A gradient's repeat, transform and filter (cairo sets them) come
    // after the request that made it.
    if (source ? !xprotoWriteCopy(writer, picture->creationRequest, picture->creationLayout) ||
                     !writeChangePicture(writer, id, picture, alphaMapId)
               : !writeCreatePicture(writer, id, picture, alphaMapId))
        return 0;
    // A display keeps no clip rectangles of a source picture.
    if (!source && picture->clipRectCount && !writeClipRectangles(writer, id, picture))
        return 0;
    if (picture->hasTransform && !writeTransform(writer, id, picture))
        return 0;
    return !picture->filterName || writeFilter(writer, id, picture);
}

// The screen of the picture's drawable; NULL for a source picture.
const MetaScreen *pictureScreen(const RenderPicture *picture)
{
    if (picture->window)
        return picture->window->screen;
    if (picture->pixmap)
        return picture->pixmap->screen;
    return picture->bufferScreen;
}

// The window a picture draws on: its own, or a back buffer's or image
// buffer's; NULL for a pixmap or source picture.
const ProxyWindow *pictureWindow(const RenderPicture *picture)
{
    if (picture->window || !picture->buffer)
        return picture->window;
    if (auto *back = static_cast<DbeBackBuffer *>(resLookup(picture->buffer, resKindDbeBackBuffer)))
        return back->window;
    auto *image = static_cast<MbufImageBuffer *>(resLookup(picture->buffer, resKindMbufBuffer));
    return image ? image->window : NULL;
}

// A Recording's reader knows only the windows it covers: a picture on
// another window of a covered client is left out too.
bool pictureCovered(const RenderPicture *picture, ProxyClient *owner, const RequestWriter *writer)
{
    if (picture->creationRequest)
        return true;
    const ProxyWindow *window = pictureWindow(picture);
    if (window)
        return trellWriterCoversWindow(window, writer) != 0;
    return trellWriterCoversClientScreen(owner, pictureScreen(picture), writer) != 0;
}

int copyPictureOfPass(uint32_t id, void *object, ProxyClient *owner, void *user, void *)
{
    auto *run = static_cast<PictureCopy *>(user);
    const auto *picture = static_cast<RenderPicture *>(object);
    bool alphaMapped = picture->format && picture->alphaMap;
    if (alphaMapped != run->alphaMapped || !pictureCovered(picture, owner, run->writer))
        return 1;
    return copyPicture(run, id, picture);
}

} // namespace

int renderCopyPictures(RequestWriter *writer, int)
{
    if (!proxyState->extensions.renderRecord)
        return 1;
    PictureCopy run = {writer, false, {}};
    if (!resForEachOfKind(resKindPicture, copyPictureOfPass, &run, NULL))
        return 0;
    run.alphaMapped = true;
    return resForEachOfKind(resKindPicture, copyPictureOfPass, &run, NULL);
}

int renderCopyGlyphSet(RenderGlyphSet *glyphSet, uint32_t id, ProxyClient *owner,
                       RequestWriter *writer, int)
{
    if (!proxyState->extensions.renderRecord ||
        !trellWriterCoversClientScreen(owner, glyphSet->screen, writer))
        return 1;
    if (Recording *recording = trellWriterRecording(writer)) {
        trellRecordPictFormat(glyphSet->format->id, writer);
        if (recording->ended)
            return 0;
    }
    uint8_t *request = reserveRender(writer, minorCreateGlyphSet, 12);
    if (!request)
        return 0;
    wirePut32(request + 4, id);
    wirePut32(request + 8, glyphSet->format->id);
    finish(writer, request, 12, "ii");
    for (const RenderGlyphChunk *chunk = glyphSet->chunks; chunk; chunk = chunk->next) {
        uint64_t length = 12 + (uint64_t)chunk->dataLength;
        request = reserveRender(writer, minorAddGlyphs, length);
        if (!request)
            return 0;
        wirePut32(request + 4, id);
        wirePut32(request + 8, chunk->glyphCount);
        memcpy(request + 12, chunk->data, chunk->dataLength);
        if (writer->swapped) {
            // H25 describes the whole request; the header is the writer's.
            uint8_t header[4];
            memcpy(header, request, 4);
            swapByLayout("H25", request, request + length);
            memcpy(request, header, 4);
        }
    }
    return 1;
}
