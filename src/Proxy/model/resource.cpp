// Proxy/model/resource.cpp - the resource table and the shared records of fonts,
// cursors and pixmap references.
//
// Rows hash the id bits below the row bits; chains are newest first, and
// growth keeps their order, so look-ups always find the newest entry of an
// id first. Releases may call back into the table, so every walk that
// releases re-reads the row after each release.
#include "Proxy/model/resource.h"

#include <X11/Xlib.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/gc.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/glx/glx.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/render/render.h"
#include "Xext/shm.h"
#include "Xext/trell/trell.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/pool.h"
#include "xhelpers/divede.h"
#include "xhelpers/xfont.h"

uint32_t resInternalIdCounter = 0x400000;

namespace {

constexpr int32_t firstHashBits = 6;
// Average chain length at which a row doubles. A row keeps doubling with
// its entries, so a client with a million pixmaps walks chains as short as
// one with a thousand; it stops only where more buckets than a client has
// ids would stay empty. One entry per bucket: with half a million entries
// every step of a chain is a cache miss, and a bucket costs only a pointer.
constexpr int32_t growthLoad = 1;

// Entries of removed ids for the next ones: a client that creates and frees
// a resource over and over reuses one entry.
RecordPool entryPool = poolOf(sizeof(ResourceEntry), 1024);

uint32_t rowIndex(uint32_t id)
{
    return proxyState->idShift < 32 ? id >> proxyState->idShift : 0;
}

// The row of the id when it is in use, else NULL.
ResourceRow *usedRow(uint32_t id)
{
    uint32_t index = rowIndex(id);
    if (index >= resRowCount)
        return NULL;
    ResourceRow *row = &proxyState->resourceRows[index];
    return row->bucketCount ? row : NULL;
}

// The hash of the rows of 6, 7 and 8 bits folds in a third term, shifted
// this far; larger rows fold two (a shift of 32 leaves the third at 0).
constexpr uint8_t thirdHashShift[33] = {32, 32, 32, 32, 32, 32, 12, 13, 16, 32, 32, 32, 32,
                                        32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32,
                                        32, 32, 32, 32, 32, 32, 32};

// Inline and without branches: every look-up, entry and removal hashes.
inline __attribute__((always_inline)) uint32_t hashId(uint32_t id, int32_t bits)
{
    uint64_t a = id & proxyState->idMask;
    return (uint32_t)(a ^ a >> bits ^ a >> thirdHashShift[bits]) & ((1u << bits) - 1);
}

// The hash bits of the largest row: as many as a client's ids have, never
// fewer than the 11 of the fixed hashes, and no more than 28 (a mask of 32
// bits would otherwise shift past the word).
int32_t lastHashBits()
{
    int32_t bits = 32 - __builtin_clz(proxyState->idMask | 1);
    return bits < 11 ? 11 : bits > 28 ? 28 : bits;
}

ResourceEntry **bucketOf(ResourceRow *row, uint32_t id)
{
    return &row->buckets[hashId(id, row->hashBits)];
}

// The newest entry of the id (of the kind, unless kind is 0). Inline: the
// drawing requests look up an id each.
inline __attribute__((always_inline)) ResourceEntry *findEntry(uint32_t id, uint32_t kind)
{
    ResourceRow *row = usedRow(id);
    if (!row)
        return NULL;
    ResourceEntry *entry = row->recent;
    if (!entry || entry->id != id) {
        entry = *bucketOf(row, id);
        while (entry && entry->id != id)
            entry = entry->next;
        if (!entry)
            return NULL;
        row->recent = entry;
    }
    // Older entries of the id follow the newest in its chain.
    for (; entry; entry = entry->next)
        if (entry->id == id && (kind == 0 || entry->kind == kind))
            return entry;
    return NULL;
}

// Counts every change of a chain or of the rows: a walk that released an
// object walks again only when the release changed the table.
uint32_t tableChanges;

// Every free of an entry goes through here, so that the row's recent entry
// never names freed memory.
void freeEntry(ResourceRow *row, ResourceEntry *entry)
{
    tableChanges++;
    row->recent = NULL;
    row->entryCount--;
    poolGive(&entryPool, entry);
}

// Doubles the buckets, appending each entry to its new chain's tail so that
// chains keep their order. Out of memory: the row keeps its size.
void growRow(ResourceRow *row)
{
    int32_t count = row->bucketCount * 2;
    auto **buckets = static_cast<ResourceEntry **>(memCalloc(count, sizeof(ResourceEntry *)));
    auto **tails = static_cast<ResourceEntry **>(memCalloc(count, sizeof(ResourceEntry *)));
    if (!buckets || !tails) {
        free(buckets);
        free(tails);
        return;
    }
    for (int32_t b = 0; b < row->bucketCount; b++) {
        ResourceEntry *entry = row->buckets[b];
        while (entry) {
            ResourceEntry *next = entry->next;
            uint32_t h = hashId(entry->id, row->hashBits + 1);
            entry->next = NULL;
            *(tails[h] ? &tails[h]->next : &buckets[h]) = entry;
            tails[h] = entry;
            entry = next;
        }
    }
    free(tails);
    free(row->buckets);
    tableChanges++;
    row->buckets = buckets;
    row->bucketCount = count;
    row->hashBits++;
}

ProxyFont *findFontInRow(const ResourceRow *row, const char *name)
{
    for (int32_t b = row->bucketCount - 1; b >= 0; b--)
        for (ResourceEntry *entry = row->buckets[b]; entry; entry = entry->next)
            if (entry->kind == resKindFont &&
                strcasecmp(static_cast<ProxyFont *>(entry->object)->name, name) == 0)
                return static_cast<ProxyFont *>(entry->object);
    return NULL;
}

bool isZombieId(uint32_t id)
{
    for (ProxyPixmap *pixmap = proxyState->zombiePixmaps; pixmap; pixmap = pixmap->zombieNext)
        if (pixmap->id == id)
            return true;
    return false;
}

// ---- Pixmaps ----

void appendZombie(ProxyPixmap *pixmap)
{
    if (!pixmap->zombiePrev)
        linkAppend(proxyState->zombiePixmaps, pixmap, &ProxyPixmap::zombieNext,
                   &ProxyPixmap::zombiePrev);
}

Head *firstHeadOf(const MetaScreen *screen)
{
    return screen ? screen->heads : NULL;
}

// Draws the pixmap into a pixmap of the proxy's own connection on the Head's
// display; None when the Head is offline.
Pixmap copyOnHead(const ProxyPixmap *pixmap, Head *head)
{
    Display *display = head->display;
    if (!display)
        return None;
    Pixmap copy = XCreatePixmap(display, RootWindow(display, head->screen), pixmap->width,
                                pixmap->height, pixmap->depth);
    XGCValues values;
    values.graphics_exposures = False; // no NoExpose events for the proxy's queue
    GC gc = XCreateGC(display, copy, GCGraphicsExposures, &values);
    XCopyArea(display, pixmap->id, copy, gc, 0, 0, pixmap->width, pixmap->height, 0, 0);
    XFreeGC(display, gc);
    XSync(display, False);
    return copy;
}

void makeHeadCopies(ProxyPixmap *pixmap)
{
    if (!firstHeadOf(pixmap->screen))
        return;
    if (currentClient && currentClient->linkCount)
        if (const char *message = xproxySyncClient(currentClient)) {
            logProblem(message, __FILE__, __LINE__);
            return;
        }
    for (Head *head = pixmap->screen->heads; head; head = head->next) {
        Pixmap copy = copyOnHead(pixmap, head);
        if (copy == None)
            continue;
        auto *node = static_cast<PixmapHeadCopy *>(memAlloc(sizeof(PixmapHeadCopy)));
        if (!node) {
            logOutOfMemory(__FILE__, __LINE__);
            XFreePixmap(head->display, copy);
            continue;
        }
        node->head = head;
        node->pixmap = static_cast<uint32_t>(copy);
        node->next = pixmap->headCopies;
        pixmap->headCopies = node;
    }
}

void freeHeadCopies(ProxyPixmap *pixmap)
{
    while (PixmapHeadCopy *node = pixmap->headCopies) {
        pixmap->headCopies = node->next;
        if (Display *display = node->head->display) {
            XFreePixmap(display, node->pixmap);
            XFlush(display);
        }
        free(node);
    }
}

// The current client's link to the Head's display; its first link when it
// has none of its own there.
DisplayLink *linkForHead(const Head *head)
{
    for (uint32_t i = 0; i < currentClient->linkCount; i++)
        if (head && currentClient->links[i]->realDisplay == head->realDisplay)
            return currentClient->links[i];
    return currentClient->links[0];
}

// Heads of one display share the link and the display's single pixmap: a
// second FreePixmap on that link would come back as BadPixmap and reach
// whichever client holds that sequence.
void writeFreePixmap(const ProxyPixmap *pixmap)
{
    std::vector<DisplayLink *> done;
    Head *head = firstHeadOf(pixmap->screen);
    do {
        DisplayLink *link = linkForHead(head);
        bool seen = false;
        for (DisplayLink *other : done)
            seen = seen || other == link;
        if (!seen) {
            xprotoWriteFreePixmap(&link->writer, pixmap->id);
            done.push_back(link);
        }
        head = head ? head->next : NULL;
    } while (head);
}

// ---- Fonts ----

void freeFontInfo(ProxyFont *font)
{
    if (!font->info)
        return;
    Display *display = realDisplayList ? realDisplayList->display : NULL;
    if (font->info->fid && display)
        XFreeFont(display, font->info);
    else
        XFreeFontInfo(NULL, font->info, 1);
    font->info = NULL;
}

void renderGlyphs(ProxyFont *font)
{
    Head *head = proxyState->metaScreens ? proxyState->metaScreens->heads : NULL;
    if (font->info && head && head->display)
        font->glyphImage = xfontGlyphImage(head->display, font->info, &font->glyphCells);
}

// ---- GCs and visuals ----

void releaseGC(ProxyGC *gc)
{
    for (ProxyPixmap *pixmap : {gc->tilePixmap, gc->stipplePixmap, gc->clipMaskPixmap})
        if (pixmap)
            resReleasePixmap(pixmap, 0);
    free(gc->dashList);
    free(gc->clipRectangles);
    if (gc->fontRecord)
        resReleaseFont(gc->fontRecord, 0);
    free(gc);
}

// Visual records belong to their MetaScreen's array, not to the table.
MetaScreen *screenOfVisual(const VisualRecord *visual)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        if (screen->visuals && visual >= screen->visuals &&
            visual < screen->visuals + screen->visualCount)
            return screen;
    return NULL;
}

// The recorder describes fonts with glyphs by serial and id; once those are
// gone it must not match a later font against them. A release without an
// id (a GC letting go) has no id to forget.
void forgetFontId(uint32_t id)
{
    if (id != 0)
        trellForgetFontId(id);
}

} // namespace

// ---- Table ----

int resInitRow(uint32_t row)
{
    if (row >= resRowCount)
        return 0;
    ResourceRow *target = &proxyState->resourceRows[row];
    int32_t count = 1 << firstHashBits;
    auto **buckets = static_cast<ResourceEntry **>(memCalloc(count, sizeof(ResourceEntry *)));
    if (!buckets)
        return 0;
    free(target->buckets);
    *target = ResourceRow{buckets, 0, count, firstHashBits, 0, NULL};
    return 1;
}

int resAdd(uint32_t id, uint32_t kind, void *object)
{
    ResourceRow *row = usedRow(id);
    if (row && row->entryCount >= growthLoad * row->bucketCount &&
        row->hashBits < lastHashBits())
        growRow(row);
    auto *entry = row ? static_cast<ResourceEntry *>(poolTake(&entryPool)) : NULL;
    if (!entry) {
        resReleaseObject(kind, object, id);
        return 0;
    }
    ResourceEntry **bucket = bucketOf(row, id);
    *entry = ResourceEntry{*bucket, id, kind, object};
    *bucket = entry;
    tableChanges++;
    row->entryCount++;
    row->recent = entry; // now the newest of its id
    if (kind == resKindColormap)
        resListColormap(static_cast<ProxyColormap *>(object));
    return 1;
}

void *resLookup(uint32_t id, uint32_t kind)
{
    ResourceEntry *entry = findEntry(id, kind);
    return entry ? entry->object : NULL;
}

void *resLookupAny(uint32_t id)
{
    return resLookup(id, 0);
}

ProxyPixmap *resLookupPixmap(uint32_t id)
{
    return static_cast<ProxyPixmap *>(resLookup(id, resKindPixmap));
}

ProxyFont *resLookupFont(uint32_t id)
{
    return static_cast<ProxyFont *>(resLookup(id, resKindFont));
}

void *resLookupWindow(uint32_t id)
{
    return resLookup(id, resKindWindow);
}

void *resLookupGC(uint32_t id)
{
    return resLookup(id, resKindGC);
}

uint32_t resLookupKind(uint32_t id, void **object)
{
    ResourceEntry *entry = findEntry(id, 0);
    if (!entry)
        return resKindNone;
    if (object)
        *object = entry->object;
    return entry->kind;
}

MetaScreen *resLookupDrawable(ProxyClient *client, uint32_t id)
{
    ResourceEntry *entry = findEntry(id, 0);
    client->lookupKind = entry ? entry->kind : (uint32_t)resKindNone;
    MetaScreen *screen = proxyState->metaScreens;
    if (client->lookupKind != resKindNone) {
        client->lookupObject = entry->object;
        // One screen: the drawable's, without the second lookup.
        if (proxyState->metaScreenCount != 1)
            screen = resScreenOfDrawable(id);
    }
    client->lookupScreen = screen;
    return screen;
}

void resRemove(uint32_t id, uint32_t keptKind)
{
    ResourceRow *row = usedRow(id);
    ResourceEntry **link = row ? bucketOf(row, id) : NULL;
    while (link && *link) {
        ResourceEntry *entry = *link;
        if (entry->id != id) {
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        uint32_t kind = entry->kind;
        void *object = entry->object;
        freeEntry(row, entry);
        if (kind == keptKind)
            continue;
        uint32_t changes = tableChanges;
        resReleaseObject(kind, object, id);
        // The release may have changed the row (subwindows, growth): walk again.
        if (tableChanges != changes) {
            row = usedRow(id);
            link = row ? bucketOf(row, id) : NULL;
        }
    }
}

void resRemoveKind(uint32_t id, uint32_t kind)
{
    ResourceRow *row = usedRow(id);
    ResourceEntry **link = row ? bucketOf(row, id) : NULL;
    while (link && *link) {
        ResourceEntry *entry = *link;
        if (entry->id != id || entry->kind != kind) {
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        freeEntry(row, entry);
    }
}

void resRemoveIfPresent(uint32_t id)
{
    if (findEntry(id, 0))
        resRemove(id, 0);
}

int resBadIdChoice(uint32_t id)
{
    if (!currentClient || rowIndex(id) != currentClient->index)
        return 1;
    return findEntry(id, 0) ? 1 : 0;
}

uint32_t resNewId(ProxyClient *client)
{
    if (!client)
        client = clientList;
    if (!client)
        return ++resInternalIdCounter;
    uint32_t base = proxyState->idShift < 32 ? client->index << proxyState->idShift : 0;
    uint32_t id;
    do {
        client->idCounter--;
        id = base | (client->idCounter & proxyState->idMask);
    } while (findEntry(id, 0) || isZombieId(id));
    return id;
}

void resFreeClient(uint32_t index)
{
    if (index >= resRowCount)
        return;
    // Before its windows go: the saved windows inside them must be moved out.
    if (ProxyClient *client = xproxyFindClient(index))
        winApplySaveSet(client);
    ResourceRow *row = &proxyState->resourceRows[index];
    for (int32_t b = 0; b < row->bucketCount; b++) {
        while (ResourceEntry *entry = row->buckets[b]) {
            row->buckets[b] = entry->next;
            uint32_t kind = entry->kind, id = entry->id;
            void *object = entry->object;
            freeEntry(row, entry);
            resReleaseObject(kind, object, id);
        }
    }
    free(row->buckets);
    tableChanges++;
    *row = ResourceRow{};
    for (ProxyPixmap *pixmap = proxyState->zombiePixmaps; pixmap; pixmap = pixmap->zombieNext)
        if (rowIndex(pixmap->id) == index)
            pixmap->creator = NULL;
}

void resFreeAll()
{
    for (uint32_t index = resRowCount; index-- > 0;)
        if (proxyState->resourceRows[index].bucketCount)
            resFreeClient(index);
}

void resFreeRetainedTemporary()
{
    ProxyClient *saved = currentClient;
    currentClient = NULL;
    for (uint32_t index = resRowCount; index-- > 0;) {
        const ResourceRow &row = proxyState->resourceRows[index];
        if (row.state == resRowRetainedTemporary && row.bucketCount)
            resFreeClient(index);
    }
    currentClient = saved;
}

void resReleaseObject(uint32_t kind, void *object, uint32_t id)
{
    switch (kind) {
    case resKindWindow:
        winDestroy(static_cast<ProxyWindow *>(object));
        break;
    case resKindPixmap:
        resReleasePixmap(static_cast<ProxyPixmap *>(object), id);
        break;
    case resKindGC:
        releaseGC(static_cast<ProxyGC *>(object));
        break;
    case resKindColormap:
        resReleaseColormap(static_cast<ProxyColormap *>(object));
        break;
    case resKindCursor:
        static_cast<ProxyCursor *>(object)->id = 0;
        resReleaseCursor(static_cast<ProxyCursor *>(object));
        break;
    case resKindFont:
        resReleaseFont(static_cast<ProxyFont *>(object), id);
        break;
    case resKindDbeBackBuffer:
        dbeReleaseBackBuffer(static_cast<DbeBackBuffer *>(object));
        break;
    case resKindGlxContext:
        glxReleaseContext(static_cast<GlxContext *>(object));
        break;
    case resKindGlxDrawable:
        glxReleaseDrawable(static_cast<GlxDrawable *>(object));
        break;
    case resKindGlxPbuffer:
        glxReleasePbuffer(static_cast<GlxPbuffer *>(object));
        break;
    case resKindShmSegment:
        shmReleaseSegment(static_cast<ShmClientSegment *>(object));
        break;
    case resKindMbufBuffer:
        mbufReleaseImageBuffer(static_cast<MbufImageBuffer *>(object));
        break;
    case resKindRecordContext:
        static_cast<ProxyClient *>(object)->recordContextEnabled = 0;
        break;
    case resKindPicture:
        renderReleasePicture(static_cast<RenderPicture *>(object));
        break;
    case resKindGlyphSet:
        renderReleaseGlyphSet(static_cast<RenderGlyphSet *>(object));
        break;
    default:
        break;
    }
}

// ---- Walks ----

uint32_t *resListIdsOfKind(uint32_t kind, uint32_t *count)
{
    struct Collector {
        uint32_t *ids;
        uint32_t count;
    } collector = {NULL, 0};
    ResourceVisitor *collect = [](uint32_t id, void *, ProxyClient *, void *user, void *) {
        auto *c = static_cast<Collector *>(user);
        if (c->ids)
            c->ids[c->count] = id;
        c->count++;
        return 1;
    };
    resForEachOfKind(kind, collect, &collector, NULL);
    *count = 0;
    if (collector.count == 0)
        return NULL;
    collector.ids = static_cast<uint32_t *>(memAlloc(collector.count * sizeof(uint32_t)));
    if (!collector.ids) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    collector.count = 0;
    resForEachOfKind(kind, collect, &collector, NULL);
    *count = collector.count;
    return collector.ids;
}

int resForEachOfKind(uint32_t kind, ResourceVisitor *function, void *user1, void *user2)
{
    for (uint32_t index = 0; index < resRowCount; index++) {
        const ResourceRow &row = proxyState->resourceRows[index];
        ProxyClient *owner = index && row.bucketCount ? xproxyFindClient(index) : NULL;
        for (int32_t b = 0; b < row.bucketCount; b++)
            for (ResourceEntry *entry = row.buckets[b]; entry; entry = entry->next)
                if (entry->kind == kind &&
                    !function(entry->id, entry->object, owner, user1, user2))
                    return 0;
    }
    return 1;
}

ProxyFont *resFindFontByName(const char *name)
{
    for (uint32_t index = resRowCount; index-- > 0;)
        if (ProxyFont *font = findFontInRow(&proxyState->resourceRows[index], name))
            return font;
    return NULL;
}

// ---- Display ids and screens ----

uint32_t resToDisplayId(uint32_t id, uint32_t kind)
{
    // None stays None: a MetaScreen not yet set up holds 0 as its ids, and
    // CopyFromParent (0) must not turn into a colormap.
    if (id == 0)
        return id;
    if (kind == resKindRealRoot)
        for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
            if (screen->heads && id == screen->rootId)
                return screen->heads->realRoot;
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        if (!screen->heads)
            continue;
        if (id == screen->rootId)
            return screen->heads->rootWindow;
        if (id == screen->defaultColormap)
            return screen->heads->defaultColormap;
    }
    return id;
}

MetaScreen *resScreenOfResource(uint32_t id)
{
    void *object = NULL;
    uint32_t kind = resLookupKind(id, &object);
    switch (kind) {
    case resKindWindow:
        return static_cast<ProxyWindow *>(object)->screen;
    case resKindPixmap:
        return static_cast<ProxyPixmap *>(object)->screen;
    case resKindGC:
        return static_cast<ProxyGC *>(object)->screen;
    case resKindVisual:
        return screenOfVisual(static_cast<VisualRecord *>(object));
    case resKindColormap:
        return static_cast<ProxyColormap *>(object)->screen;
    case resKindDbeBackBuffer:
        return static_cast<DbeBackBuffer *>(object)->window->screen;
    case resKindMbufBuffer:
        return static_cast<MbufImageBuffer *>(object)->window->screen;
    case resKindSync:
        return static_cast<MetaScreen *>(object);
    case resKindGlxContext:
    case resKindGlxDrawable:
    case resKindGlxPbuffer:
    case resKindGlyphSet:
        // These records keep their MetaScreen as their first member.
        return *static_cast<MetaScreen **>(object);
    case resKindNone:
    case resKindCursor:
    case resKindFont:
    case resKindShmSegment:
        return NULL;
    case resKindPicture: {
        // Source pictures (solid fills, gradients) have no drawable.
        const auto *picture = static_cast<RenderPicture *>(object);
        if (picture->window)
            return picture->window->screen;
        return picture->pixmap ? picture->pixmap->screen : picture->bufferScreen;
    }
    case resKindPictFormat:
        return renderFormatScreen(static_cast<RenderPictFormat *>(object));
    default:
        logProblem("UNE", __FILE__, __LINE__);
        return NULL;
    }
}

MetaScreen *resScreenOfDrawable(uint32_t id)
{
    if (proxyState->metaScreenCount == 1)
        return proxyState->metaScreens;
    MetaScreen *screen = resScreenOfResource(id);
    return screen ? screen : proxyState->metaScreens;
}

// ---- Pixmaps ----

void resRefPixmap(ProxyPixmap *pixmap, uint32_t referringId)
{
    pixmap->references++;
    if (referringId && pixmap->id && rowIndex(referringId) != rowIndex(pixmap->id) &&
        !pixmap->headCopies)
        makeHeadCopies(pixmap);
}

void resReleasePixmap(ProxyPixmap *pixmap, uint32_t removedId)
{
    if (pixmap->references > 0) {
        pixmap->references--;
        if (removedId)
            appendZombie(pixmap);
        return;
    }
    if (pixmap->creator && currentClient && currentClient->linkCount)
        writeFreePixmap(pixmap);
    freeHeadCopies(pixmap);
    if (pixmap->zombiePrev)
        linkUnlink(proxyState->zombiePixmaps, pixmap, &ProxyPixmap::zombieNext,
                   &ProxyPixmap::zombiePrev);
    free(pixmap);
}

uint32_t resPixmapOnHead(const ProxyPixmap *pixmap, const Head *head)
{
    if (pixmap->creator)
        return pixmap->id;
    for (const PixmapHeadCopy *node = pixmap->headCopies; node; node = node->next)
        if (node->head == head)
            return node->pixmap;
    return pixmap->id;
}

// ---- Fonts ----

ProxyFont *resNewFont(const char *name, uint32_t length)
{
    auto *font = static_cast<ProxyFont *>(memCalloc(1, sizeof(ProxyFont) + length + 1));
    if (!font)
        return NULL;
    font->name = reinterpret_cast<char *>(font + 1);
    memcpy(font->name, name, length);
    ProxyFont *head = proxyState->proxyFonts;
    font->serial = head ? head->prev->serial + 1 : 1;
    linkAppend(proxyState->proxyFonts, font, &ProxyFont::next, &ProxyFont::prev);
    return font;
}

void resRefFont(ProxyFont *font, uint32_t id)
{
    if (!font->glyphImage)
        renderGlyphs(font);
    font->references++;
    if (recordingCount != 0)
        trellRecordFont(font, id, NULL);
}

void resReleaseFont(ProxyFont *font, uint32_t removedId)
{
    if (font->references > 0) {
        font->references--;
        if (font->firstId == removedId)
            font->firstId = 0;
        if (recordingCount != 0 && font->glyphImage)
            forgetFontId(removedId);
        return;
    }
    bool described = font->glyphImage != NULL;
    strArgvFree(font->fontPath.count, font->fontPath.strings);
    freeFontInfo(font);
    // What Xutil's XDestroyImage expands to: that header's Region would
    // collide with the model's (window.h).
    if (font->glyphImage)
        font->glyphImage->f.destroy_image(font->glyphImage);
    free(font->glyphCells);
    if (recordingCount != 0 && described) {
        forgetFontId(static_cast<uint32_t>(font->serial));
        forgetFontId(removedId);
    }
    if (font->prev)
        linkUnlink(proxyState->proxyFonts, font, &ProxyFont::next, &ProxyFont::prev);
    free(font);
}

// ---- Cursors ----

// The images follow the record in its block.
static_assert(sizeof(ProxyCursor) % alignof(CursorImage) == 0);

ProxyCursor *resNewCursor(uint32_t id, uint32_t frameCount)
{
    // A frame count from a client's request must not wrap the block size.
    size_t maxFrames = (SIZE_MAX - sizeof(ProxyCursor)) / sizeof(CursorImage) - 1;
    if (frameCount > maxFrames)
        return NULL;
    size_t imageCount = static_cast<size_t>(frameCount) + 1;
    auto *cursor = static_cast<ProxyCursor *>(
        memCalloc(1, sizeof(ProxyCursor) + imageCount * sizeof(CursorImage)));
    if (!cursor)
        return NULL;
    cursor->id = id;
    cursor->frameCount = frameCount;
    cursor->images = reinterpret_cast<CursorImage *>(cursor + 1);
    return resAdd(id, resKindCursor, cursor) ? cursor : NULL;
}

void resReleaseCursor(ProxyCursor *cursor)
{
    if (cursor->references > 0) {
        cursor->references--;
        return;
    }
    // Nothing re-evaluates the cursor under the pointer here, so the record
    // must not stay reachable from there once freed.
    if (proxyState->pointerCursor == cursor)
        proxyState->pointerCursor = NULL;
    for (uint32_t i = cursor->frameCount + 1; i-- > 0;)
        xrcCursorImageFree(&cursor->images[i]);
    free(cursor);
}
