// Xext/render.cpp - RENDER: the picture and glyph-set records and their
// release. The request handlers and the state copy come with the
// extension.
#include "Xext/render.h"

#include <cstdlib>

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/resource.h"
#include "Proxy/window.h"
#include "Proxy/wire.h"
#include "Proxy/xcore.h"
#include "Xext/byteswap.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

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
        logProblem(msgFormat("Out of memory (%s:%d)", __FILE__, __LINE__), __FILE__, __LINE__);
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
    free(picture->clipRects);
    picture->clipRects = NULL;
    picture->clipRectCount = 0;
    if (picture->clipMask)
        resReleasePixmap(picture->clipMask, 0);
    picture->clipMask = NULL;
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
