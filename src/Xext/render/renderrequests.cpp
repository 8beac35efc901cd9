// Xext/render/renderrequests.cpp - RENDER's requests: every one goes on the
// client's first DisplayLink (FreePicture excepted, see below) and the
// display answers for drawing; the model keeps pictures, glyph sets and
// cursors for the state copy and the recorder. Picture and glyph-set ids
// are the client's own and pass unchanged; only a picture's drawable and
// QueryFilters' drawable are mapped toward the display.
//
// FreePicture is not forwarded: a picture that serves as another's alpha
// map lives on the display after its id went, and renderReleasePicture
// frees it there at its last reference.
#include "Xext/render/render.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/displayutil.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/model/window.h"
#include "Xext/byteswap.h"
#include "Xext/extblock.h"
#include "Xext/trell/describe.h"
#include "runtime/bits.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"
#include "xhelpers/divede.h"
#include "xhelpers/region.h"

#include <X11/X.h>
#include <X11/extensions/render.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t lastValueBit = 0x1000;

RenderPicture *lookupPicture(uint32_t id, const uint8_t *request, uint32_t length)
{
    auto *picture = static_cast<RenderPicture *>(resLookup(id, resKindPicture));
    if (!picture)
        xprotoSendExtensionError(BadPicture, id, request, length, NULL);
    return picture;
}

RenderGlyphSet *lookupGlyphSet(uint32_t id, const uint8_t *request, uint32_t length)
{
    auto *glyphSet = static_cast<RenderGlyphSet *>(resLookup(id, resKindGlyphSet));
    if (!glyphSet)
        xprotoSendExtensionError(BadGlyphSet, id, request, length, NULL);
    return glyphSet;
}

// The drawing tap reads the drawable the client looked up last.
void tapDrawing(const ExtRequestRow *row, const uint8_t *request, uint32_t length, uint32_t at)
{
    if (!xcoreRecords(recordDrawing))
        return;
    resLookupDrawable(currentClient, xcoreCard32(request + at));
    extBlockTap(row, request, length);
}

RenderPicture *newPicture(uint32_t id)
{
    auto *picture = static_cast<RenderPicture *>(memCalloc(1, sizeof(RenderPicture)));
    if (!picture)
        return NULL;
    picture->id = id;
    picture->graphicsExposures = 1;
    picture->polyEdge = 1;
    return picture;
}

MetaScreen *pictureScreen(const RenderPicture *picture)
{
    if (picture->window)
        return picture->window->screen;
    return picture->pixmap ? picture->pixmap->screen : picture->bufferScreen;
}

// ---- Attributes of CreatePicture and ChangePicture ----

// Is the picture one of those the candidate's alpha maps lead to? Such an
// alpha map would make a ring no release ever ends.
bool inChainOf(const RenderPicture *candidate, const RenderPicture *picture)
{
    for (const RenderPicture *p = candidate; p; p = p->alphaMap)
        if (p == picture)
            return true;
    return false;
}

// An invalid alpha map is no error of the proxy's: the display answers it.
// The old alpha map is handed back, for its release once the request that
// replaced it went to the display.
RenderPicture *setAlphaMap(RenderPicture *picture, uint32_t id)
{
    RenderPicture *old = picture->alphaMap;
    if (id == 0) {
        picture->alphaMap = NULL;
        return old;
    }
    auto *alphaMap = static_cast<RenderPicture *>(resLookup(id, resKindPicture));
    if (!alphaMap || inChainOf(alphaMap, picture)) {
        logStep("Invalid picture 0x%x for alpha map", id);
        return NULL;
    }
    if (alphaMap->window) {
        logStep("No pixmap in picture 0x%x for alpha map", id);
        return NULL;
    }
    if (alphaMap == old)
        return NULL;
    alphaMap->extraReferences++;
    picture->alphaMap = alphaMap;
    return old;
}

void clipMaskHint(const char *format, uint32_t id)
{
    logEmit(logXhintChannel, __FILE__, __LINE__, logFormat(format, id));
}

void setClipMask(RenderPicture *picture, uint32_t id)
{
    if (id == 0) {
        renderDropClip(picture);
        return;
    }
    ProxyPixmap *mask = resLookupPixmap(id);
    if (!mask)
        return clipMaskHint("Unknown pixmap 0x%x for picture clip mask", id);
    if (mask->depth != 1)
        return clipMaskHint("No bitmap 0x%x for picture clip mask", id);
    MetaScreen *screen = pictureScreen(picture);
    if (screen && mask->screen && screen != mask->screen)
        return clipMaskHint("Bitmap 0x%x on different screen for picture clip mask", id);
    resRefPixmap(mask, picture->id);
    renderDropClip(picture);
    picture->clipMask = mask;
}

// The alpha map the values replaced, or NULL.
RenderPicture *applyValues(RenderPicture *picture, uint32_t mask, const uint8_t *values)
{
    RenderPicture *replaced = NULL;
    for (uint32_t bit = 1; bit <= lastValueBit; bit <<= 1) {
        if (!(mask & bit))
            continue;
        uint32_t value = xcoreCard32(values);
        values += 4;
        switch (bit) {
        case 0x1: picture->repeat = (uint8_t)value; break;
        case 0x2: replaced = setAlphaMap(picture, value); break;
        case 0x4: picture->alphaX = (int16_t)value; break;
        case 0x8: picture->alphaY = (int16_t)value; break;
        case 0x10: picture->clipX = (int16_t)value; break;
        case 0x20: picture->clipY = (int16_t)value; break;
        case 0x40: setClipMask(picture, value); break;
        case 0x80: picture->graphicsExposures = (uint8_t)value; break;
        case 0x100: picture->subwindowMode = (uint8_t)value; break;
        case 0x200: picture->polyEdge = (uint8_t)value; break;
        case 0x400: picture->polyMode = (uint8_t)value; break;
        case 0x800: picture->dither = value; break;
        case 0x1000: picture->componentAlpha = (uint8_t)value; break;
        }
    }
    return replaced;
}

// Every bit of the mask takes a value, those the proxy ignores too.
bool valuesFit(const uint8_t *request, uint32_t length, uint32_t fixed, uint32_t mask)
{
    return xcoreCheckLength(request, length, fixed + 4 * (uint64_t)bitsCount(mask));
}

// ---- RenderQueryDithers (3), ColorTrapezoids (14), ColorTriangles (15),
// AddGlyphsFromPicture (21) ----

// Requests no display implements: BadImplementation with the minor.
void refuseImplementation(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    xprotoSendError(BadImplementation, row->minor, request, length, NULL);
}

// ---- RenderCreatePicture (4) ----

// The picture on the drawable the client looked up: a pixmap's holds it, a
// window's joins its list, a buffer's keeps the name. False after
// BadDrawable.
bool attachDrawable(RenderPicture *picture, uint32_t drawable, const uint8_t *request,
                    uint32_t length)
{
    ProxyClient *client = currentClient;
    if (client->lookupKind == resKindDbeBackBuffer || client->lookupKind == resKindMbufBuffer) {
        picture->buffer = drawable;
        picture->bufferScreen = static_cast<MetaScreen *>(client->lookupScreen);
        return true;
    }
    if (client->lookupKind == resKindPixmap) {
        picture->pixmap = static_cast<ProxyPixmap *>(client->lookupObject);
        resRefPixmap(picture->pixmap, picture->id);
        return true;
    }
    if (client->lookupKind == resKindWindow) {
        picture->window = static_cast<ProxyWindow *>(client->lookupObject);
        linkAppend(picture->window->pictures, picture);
        return true;
    }
    xprotoSendError(BadDrawable, drawable, request, length, NULL);
    return false;
}

void createPicture(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t mask = xcoreCard32(request + 16);
    if (!valuesFit(request, length, 20, mask))
        return;
    uint32_t id = xcoreCard32(request + 4);
    uint32_t drawable = xcoreCard32(request + 8);
    uint32_t formatId = xcoreCard32(request + 12);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    // A reader learns the format before the first request that names it.
    if (currentClient->recordTypes[recordDrawing])
        trellRecordPictFormat(formatId, NULL);
    extBlockTap(row, request, length);
    if (!extBlockFreshId(id, request, length))
        return;
    auto *format = static_cast<RenderPictFormat *>(resLookup(formatId, resKindPictFormat));
    if (!format) {
        xprotoSendExtensionError(BadPictFormat, formatId, request, length, NULL);
        return;
    }
    RenderPicture *picture = newPicture(id);
    if (!picture) {
        xcoreRefuseForward(request, length);
        return;
    }
    picture->format = format;
    if (!attachDrawable(picture, drawable, request, length)) {
        free(picture);
        return;
    }
    if (!resAdd(id, resKindPicture, picture)) {
        xcoreRefuseForward(request, length);
        return;
    }
    applyValues(picture, mask, request + 20);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 8, xproxyMapDrawable(drawable, screen ? screen->heads : NULL));
}

// ---- RenderChangePicture (5) ----

void changePicture(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t mask = xcoreCard32(request + 8);
    if (!valuesFit(request, length, 12, mask))
        return;
    tapDrawing(row, request, length, 4);
    RenderPicture *picture = lookupPicture(xcoreCard32(request + 4), request, length);
    if (!picture)
        return;
    RenderPicture *replaced = applyValues(picture, mask, request + 12);
    xcoreForward(request, length);
    if (replaced)
        renderReleasePicture(replaced);
}

// ---- RenderSetPictureClipRectangles (6) ----

void setClipRectangles(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if ((length - 12) % 8 != 0) {
        xcoreRefuseLength(request, length);
        return;
    }
    tapDrawing(row, request, length, 4);
    RenderPicture *picture = lookupPicture(xcoreCard32(request + 4), request, length);
    if (!picture)
        return;
    uint32_t count = (length - 12) / 8;
    if (count != picture->clipRectCount) {
        free(picture->clipRects);
        picture->clipRects = NULL;
        picture->clipRectCount = 0;
        if (count) {
            picture->clipRects = static_cast<RegionRect *>(memAlloc(8 * (size_t)count));
            if (!picture->clipRects) {
                xcoreRefuseForward(request, length);
                return;
            }
            picture->clipRectCount = count;
        }
    }
    if (count)
        memcpy(picture->clipRects, request + 12, 8 * (size_t)count);
    if (picture->clipMask)
        resReleasePixmap(picture->clipMask, 0);
    picture->clipMask = NULL;
    picture->clipX = (int16_t)xcoreCard16(request + 8);
    picture->clipY = (int16_t)xcoreCard16(request + 10);
    xcoreForward(request, length);
}

// ---- RenderFreePicture (7) ----

void freePicture(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    tapDrawing(row, request, length, 4);
    if (!lookupPicture(id, request, length))
        return;
    resRemove(id, resKindNone);
}

// ---- Drawing: Composite (8), Scale (9), Trapezoids to TriFan (10-13),
// CompositeGlyphs (23-25), FillRectangles (26), AddTraps (32) ----

template <uint32_t destinationAt>
void forwardDrawing(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    tapDrawing(row, request, length, destinationAt);
    xcoreForward(request, length);
}

void addTraps(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if ((length - 12) % 24 != 0) {
        xcoreRefuseLength(request, length);
        return;
    }
    forwardDrawing<4>(row, request, length);
}

// ---- RenderCreateGlyphSet (17) to RenderFreeGlyphs (22) ----

void createGlyphSet(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    uint32_t formatId = xcoreCard32(request + 8);
    if (currentClient->recordTypes[recordDrawing])
        trellRecordPictFormat(formatId, NULL);
    extBlockTap(row, request, length);
    if (!extBlockFreshId(id, request, length))
        return;
    auto *format = static_cast<RenderPictFormat *>(resLookup(formatId, resKindPictFormat));
    if (!format) {
        xprotoSendExtensionError(BadPictFormat, formatId, request, length, NULL);
        return;
    }
    auto *glyphSet = static_cast<RenderGlyphSet *>(memCalloc(1, sizeof(RenderGlyphSet)));
    if (!glyphSet) {
        xprotoSendError(BadAlloc, 16, request, length, NULL);
        return;
    }
    glyphSet->screen = renderFormatScreen(format);
    glyphSet->format = format;
    if (!resAdd(id, resKindGlyphSet, glyphSet)) {
        xprotoSendError(BadAlloc, 16, request, length, NULL);
        return;
    }
    xcoreForward(request, length);
}

// The new id names the same record, so that the client's requests on it
// reach the display and the state copy re-creates it.
void referenceGlyphSet(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    extBlockTap(row, request, length);
    RenderGlyphSet *glyphSet = lookupGlyphSet(xcoreCard32(request + 8), request, length);
    if (!glyphSet || !extBlockFreshId(id, request, length))
        return;
    glyphSet->extraReferences++;
    // A failed entry gives the reference back through the release.
    if (!resAdd(id, resKindGlyphSet, glyphSet)) {
        xcoreRefuseForward(request, length);
        return;
    }
    xcoreForward(request, length);
}

void freeGlyphSet(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    extBlockTap(row, request, length);
    if (!lookupGlyphSet(id, request, length))
        return;
    if (xcoreForward(request, length))
        resRemove(id, resKindNone);
}

// Glyph ids (4 bytes) and infos (12) of every glyph come before the
// images; a count past them is the client's fault, not a reason to read on.
void addGlyphs(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t count = xcoreCard32(request + 8);
    if (12 + 16 * (uint64_t)count > length) {
        xcoreRefuseLength(request, length);
        return;
    }
    extBlockTap(row, request, length);
    RenderGlyphSet *glyphSet = lookupGlyphSet(xcoreCard32(request + 4), request, length);
    if (!glyphSet)
        return;
    if (count) {
        uint32_t dataLength = length - 12;
        auto *chunk = static_cast<RenderGlyphChunk *>(
            memAlloc(sizeof(RenderGlyphChunk) + (size_t)dataLength));
        if (!chunk) {
            xcoreRefuseForward(request, length);
            return;
        }
        chunk->glyphCount = count;
        chunk->dataLength = dataLength;
        chunk->data = reinterpret_cast<uint8_t *>(chunk + 1);
        memcpy(chunk->data, request + 12, dataLength);
        linkAppend(glyphSet->chunks, chunk);
    }
    xcoreForward(request, length);
}

// The stored chunks keep the glyphs freed here: a state copy re-creates
// them, which draws nothing the client still asks for.
void freeGlyphs(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    if (resLookup(xcoreCard32(request + 4), resKindGlyphSet))
        logProblem("UNE", __FILE__, __LINE__);
    xcoreForward(request, length);
}

// ---- RenderCreateCursor (27) ----

// The picture's pixmap as the cursor's image, for the recorder. A pixmap
// that cannot be read leaves the cursor without one.
void readCursorImage(CursorImage *image, const RenderPicture *picture, const uint8_t *request)
{
    if (!picture->pixmap || !currentClient->linkCount)
        return;
    if (const char *problem = xproxySyncLink(currentClient->links[0])) {
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%s", problem));
        return;
    }
    ProxyPixmap *pixmap = picture->pixmap;
    XImage *read = mainGetPixmapImage(pixmap, pixmap->screen ? pixmap->screen->heads : NULL);
    if (!read)
        return;
    size_t bytes = (size_t)read->bytes_per_line * (size_t)read->height;
    if (read->format == 1) // XYPixmap
        bytes *= (size_t)read->depth;
    image->image = static_cast<uint8_t *>(memDup(read->data, bytes));
    if (!image->image)
        return;
    image->width = (uint16_t)read->width;
    image->height = (uint16_t)read->height;
    image->bitsPerPixel = picture->format->depth;
    image->hotX = (int16_t)xcoreCard16(request + 12);
    image->hotY = (int16_t)xcoreCard16(request + 14);
    image->pictFormat = picture->format->id;
}

void createCursor(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    uint32_t source = xcoreCard32(request + 8);
    extBlockTap(row, request, length);
    auto *picture = static_cast<RenderPicture *>(resLookup(source, resKindPicture));
    if (!picture || !picture->format) {
        xprotoSendExtensionError(BadPicture, source, request, length, NULL);
        return;
    }
    if (!extBlockFreshId(id, request, length))
        return;
    ProxyCursor *cursor = resNewCursor(id, 0);
    if (!cursor) {
        xprotoSendError(BadAlloc, 64, request, length, NULL);
        return;
    }
    readCursorImage(&cursor->images[0], picture, request);
    xcoreForward(request, length);
}

// ---- RenderSetPictureTransform (28), QueryFilters (29),
// SetPictureFilter (30) ----

void setPictureTransform(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    tapDrawing(row, request, length, 4);
    RenderPicture *picture = lookupPicture(xcoreCard32(request + 4), request, length);
    if (!picture)
        return;
    picture->hasTransform = 1;
    for (int i = 0; i < 9; i++)
        picture->transform[i] = xcoreCard32(request + 8 + 4 * i);
    xcoreForward(request, length);
}

void queryFilters(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t drawable = xcoreCard32(request + 4);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, xproxyMapDrawable(drawable, screen ? screen->heads : NULL));
}

// The aliases are 16-bit; the row's layout covers the header alone.
void queryFiltersReply(uint8_t *reply, uint32_t length)
{
    if (!currentClient->parser.swapped)
        return;
    uint64_t aliasesEnd = 32 + 2 * (uint64_t)wireGet32(reply + 8);
    swapByLayout("S", reply + 32, reply + (aliasesEnd < length ? aliasesEnd : length));
}

void setPictureFilter(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t nameLength = xcoreCard16(request + 8);
    if (12 + xcorePad4(nameLength) > length) {
        xcoreRefuseLength(request, length);
        return;
    }
    tapDrawing(row, request, length, 4);
    RenderPicture *picture = lookupPicture(xcoreCard32(request + 4), request, length);
    if (!picture)
        return;
    char *name = static_cast<char *>(memAlloc(nameLength + 1));
    if (!name) {
        xcoreRefuseForward(request, length);
        return;
    }
    memcpy(name, request + 12, nameLength);
    name[nameLength] = '\0';
    free(picture->filterName);
    picture->filterName = name;
    xcoreForward(request, length);
}

// ---- RenderCreateAnimCursor (31) ----

// False after the frame's error; the frame slot keeps a copy of its image.
bool takeFrame(ProxyCursor *cursor, uint32_t slot, const uint8_t *frame, const uint8_t *request,
               uint32_t length)
{
    uint32_t frameId = xcoreCard32(frame);
    auto *source = static_cast<ProxyCursor *>(resLookup(frameId, resKindCursor));
    if (!source) {
        xprotoSendError(BadCursor, frameId, request, length, NULL);
        return false;
    }
    if (source->frameCount) {
        xprotoSendError(BadMatch, frameId, request, length, NULL);
        return false;
    }
    if (!xrcCursorImageCopy(&source->images[0], &cursor->images[slot])) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return false;
    }
    cursor->images[slot].delay = xcoreCard32(frame + 4);
    return true;
}

void createAnimCursor(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    extBlockTap(row, request, length);
    if (!extBlockFreshId(id, request, length))
        return;
    uint32_t frames = (length - 8) / 8;
    ProxyCursor *cursor = resNewCursor(id, frames);
    if (!cursor) {
        xprotoSendError(BadAlloc, 64, request, length, NULL);
        return;
    }
    for (uint32_t i = 0; i < frames; i++)
        if (!takeFrame(cursor, i, request + 8 + 8 * i, request, length)) {
            resRemove(id, resKindNone); // the display never hears of it
            return;
        }
    xcoreForward(request, length);
}

// ---- Source pictures: CreateSolidFill (33), CreateLinearGradient (34),
// CreateRadialGradient (35), CreateConicalGradient (36) ----

// The request as it made the picture, for the state copy.
void createSourcePicture(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    extBlockTap(row, request, length);
    if (!extBlockFreshId(id, request, length))
        return;
    RenderPicture *picture = newPicture(id);
    uint8_t *kept = picture ? static_cast<uint8_t *>(memDup(request, length)) : NULL;
    if (!kept) {
        free(picture);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    picture->creationRequest = kept;
    picture->creationLayout = row->layout;
    if (!resAdd(id, resKindPicture, picture)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    xcoreForward(request, length);
}

// A gradient's stops (32-bit fixed point each) and then their colours
// (four 16-bit channels each) follow the fixed part, whose last word is
// their count. The row's layout swapped the fixed part; the lists are
// swapped here once the count was checked against the length.
template <uint32_t fixed>
void createGradient(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint64_t stops = xcoreCard32(request + fixed - 4);
    if (!xcoreCheckLength(request, length, fixed + 12 * stops))
        return;
    if (currentClient->parser.swapped) {
        uint8_t *colors = request + fixed + 4 * stops;
        swapByLayout("I", request + fixed, colors);
        swapByLayout("S", colors, request + length);
    }
    createSourcePicture(row, request, length);
}

// ---- Replies ----

// The registered version as two 32-bit words.
void queryVersionReply(uint8_t *reply, uint32_t)
{
    uint32_t version = proxyState->extensions.renderRecord->version;
    wirePut32(reply + 8, unitVersionMajor(version));
    wirePut32(reply + 12, unitVersionMinor(version));
}

// ---- Rows ----

struct RenderRequestRow {
    uint8_t since; // the lowest minor version (of 0.x) that has the request
    ExtRequestRow row;
};

const RenderRequestRow renderRequests[] = {
    {0,
     {.minor = X_RenderQueryVersion,
      .name = "RenderQueryVersion",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapQuery,
      .replyLayout = "bbsiii",
      .replyFix = queryVersionReply}},
    // Its reply goes through a handler of its own, which rewrites it.
    {0,
     {.minor = X_RenderQueryPictFormats,
      .name = "RenderQueryPictFormats",
      .layout = "bbs",
      .length = exact(4),
      .tap = extTapQuery,
      .replyLayout = "H-30"}},
    {7,
     {.minor = X_RenderQueryPictIndexValues,
      .name = "RenderQueryPictIndexValues",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapQuery,
      .replyLayout = "bbsiiiiiii[issss]"}},
    {0,
     {.minor = X_RenderQueryDithers,
      .name = "RenderQueryDithers",
      .layout = "bbs",
      .length = atLeast(4),
      .tap = extTapQuery,
      .handler = refuseImplementation}},
    {0,
     {.minor = X_RenderCreatePicture,
      .name = "RenderCreatePicture",
      .layout = "bbsI",
      .length = atLeast(20),
      .tap = extTapDrawable,
      .handler = createPicture}},
    {0,
     {.minor = X_RenderChangePicture,
      .name = "RenderChangePicture",
      .layout = "bbsI",
      .length = atLeast(12),
      .tap = extTapDrawable,
      .handler = changePicture}},
    {0,
     {.minor = X_RenderSetPictureClipRectangles,
      .name = "RenderSetPictureClipRectangles",
      .layout = "bbsiS",
      .length = atLeast(12),
      .tap = extTapDrawable,
      .handler = setClipRectangles}},
    {0,
     {.minor = X_RenderFreePicture,
      .name = "RenderFreePicture",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapDrawable,
      .handler = freePicture}},
    {0,
     {.minor = X_RenderComposite,
      .name = "RenderComposite",
      .layout = "bbsbbsiiiS",
      .length = exact(36),
      .tap = extTapDrawable,
      .handler = forwardDrawing<16>}},
    {0,
     {.minor = X_RenderScale,
      .name = "RenderScale",
      .layout = "bbsiiiiS",
      .length = exact(32),
      .tap = extTapDrawable,
      .handler = forwardDrawing<8>}},
    {4,
     {.minor = X_RenderTrapezoids,
      .name = "RenderTrapezoids",
      .layout = "bbsbbsiiissI",
      .length = atLeast(24),
      .tap = extTapDrawable,
      .handler = forwardDrawing<12>}},
    {4,
     {.minor = X_RenderTriangles,
      .name = "RenderTriangles",
      .layout = "bbsbbsiiissI",
      .length = atLeast(24),
      .tap = extTapDrawable,
      .handler = forwardDrawing<12>}},
    {4,
     {.minor = X_RenderTriStrip,
      .name = "RenderTriStrip",
      .layout = "bbsbbsiiissI",
      .length = atLeast(24),
      .tap = extTapDrawable,
      .handler = forwardDrawing<12>}},
    {4,
     {.minor = X_RenderTriFan,
      .name = "RenderTriFan",
      .layout = "bbsbbsiiissI",
      .length = atLeast(24),
      .tap = extTapDrawable,
      .handler = forwardDrawing<12>}},
    {0,
     {.minor = X_RenderColorTrapezoids,
      .name = "RenderColorTrapezoids",
      .layout = "bbs",
      .length = atLeast(4),
      .tap = extTapState,
      .handler = refuseImplementation}},
    {0,
     {.minor = X_RenderColorTriangles,
      .name = "RenderColorTriangles",
      .layout = "bbs",
      .length = atLeast(4),
      .tap = extTapState,
      .handler = refuseImplementation}},
    {0,
     {.minor = X_RenderCreateGlyphSet,
      .name = "RenderCreateGlyphSet",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapGraphics,
      .handler = createGlyphSet}},
    {0,
     {.minor = X_RenderReferenceGlyphSet,
      .name = "RenderReferenceGlyphSet",
      .layout = "bbsii",
      .length = exact(12),
      .tap = extTapGraphics,
      .handler = referenceGlyphSet}},
    {0,
     {.minor = X_RenderFreeGlyphSet,
      .name = "RenderFreeGlyphSet",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapGraphics,
      .handler = freeGlyphSet}},
    {0,
     {.minor = X_RenderAddGlyphs,
      .name = "RenderAddGlyphs",
      .layout = "H25",
      .length = atLeast(12),
      .tap = extTapGraphics,
      .handler = addGlyphs}},
    {0,
     {.minor = X_RenderAddGlyphsFromPicture,
      .name = "RenderAddGlyphsFromPicture",
      .layout = "bbs",
      .length = atLeast(4),
      .tap = extTapState,
      .handler = refuseImplementation}},
    {3,
     {.minor = X_RenderFreeGlyphs,
      .name = "RenderFreeGlyphs",
      .layout = "bbsI",
      .length = atLeast(8),
      .tap = extTapGraphics,
      .handler = freeGlyphs}},
    {0,
     {.minor = X_RenderCompositeGlyphs8,
      .name = "RenderCompositeGlyphs8",
      .layout = "H27",
      .length = atLeast(28),
      .tap = extTapDrawable,
      .handler = forwardDrawing<12>}},
    {0,
     {.minor = X_RenderCompositeGlyphs16,
      .name = "RenderCompositeGlyphs16",
      .layout = "H28",
      .length = atLeast(28),
      .tap = extTapDrawable,
      .handler = forwardDrawing<12>}},
    {0,
     {.minor = X_RenderCompositeGlyphs32,
      .name = "RenderCompositeGlyphs32",
      .layout = "H29",
      .length = atLeast(28),
      .tap = extTapDrawable,
      .handler = forwardDrawing<12>}},
    {0,
     {.minor = X_RenderFillRectangles,
      .name = "RenderFillRectangles",
      .layout = "bbsbbsiS",
      .length = atLeast(20),
      .tap = extTapDrawable,
      .handler = forwardDrawing<8>}},
    {5,
     {.minor = X_RenderCreateCursor,
      .name = "RenderCreateCursor",
      .layout = "bbsiiss",
      .length = exact(16),
      .tap = extTapState,
      .handler = createCursor}},
    {6,
     {.minor = X_RenderSetPictureTransform,
      .name = "RenderSetPictureTransform",
      .layout = "bbsI",
      .length = exact(44),
      .tap = extTapDrawable,
      .handler = setPictureTransform}},
    {6,
     {.minor = X_RenderQueryFilters,
      .name = "RenderQueryFilters",
      .layout = "bbsi",
      .length = exact(8),
      .tap = extTapQuery,
      .handler = queryFilters,
      .replyLayout = "bbsiii",
      .replyFix = queryFiltersReply}},
    {6,
     {.minor = X_RenderSetPictureFilter,
      .name = "RenderSetPictureFilter",
      .layout = "H26",
      .length = atLeast(12),
      .tap = extTapDrawable,
      .handler = setPictureFilter}},
    {8,
     {.minor = X_RenderCreateAnimCursor,
      .name = "RenderCreateAnimCursor",
      .layout = "bbsI",
      .length = listOf8(8),
      .tap = extTapDrawable,
      .handler = createAnimCursor}},
    {9,
     {.minor = X_RenderAddTraps,
      .name = "RenderAddTraps",
      .layout = "bbsissI",
      .length = atLeast(12),
      .tap = extTapDrawable,
      .handler = addTraps}},
    {10,
     {.minor = X_RenderCreateSolidFill,
      .name = "RenderCreateSolidFill",
      .layout = "bbsissss",
      .length = exact(16),
      .tap = extTapGraphics,
      .handler = createSourcePicture}},
    {10,
     {.minor = X_RenderCreateLinearGradient,
      .name = "RenderCreateLinearGradient",
      .layout = "bbsiiiiii",
      .length = atLeast(28),
      .tap = extTapGraphics,
      .handler = createGradient<28>}},
    {10,
     {.minor = X_RenderCreateRadialGradient,
      .name = "RenderCreateRadialGradient",
      .layout = "bbsiiiiiiii",
      .length = atLeast(36),
      .tap = extTapGraphics,
      .handler = createGradient<36>}},
    {10,
     {.minor = X_RenderCreateConicalGradient,
      .name = "RenderCreateConicalGradient",
      .layout = "bbsiiiii",
      .length = atLeast(24),
      .tap = extTapGraphics,
      .handler = createGradient<24>}},
};

} // namespace

void renderStoreRequests(const ExtensionRecord *slot)
{
    for (const RenderRequestRow &entry : renderRequests)
        if (slot->version >= entry.since) // 0.x: the version is the minor
            extBlockStoreRequests(slot, &entry.row, 1);
}
