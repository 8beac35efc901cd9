// Proxy/model/colormap.cpp - colormap records and their colour cells.
//
// The model follows the display: every forwarded allocation, store and
// free is replayed here, so that the cells survive their display (the
// snapshot writes them) and a departing client's cells can be taken back.
// Nothing here talks to a display except the adoption of the cells other
// clients hold in a default colormap.
#include "Proxy/model/colormap.h"

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/screens/misc.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/colornames.h"

namespace {

// The colormaps in the resource table (ProxyColormap::next).
ProxyColormap *listedColormaps = NULL;

constexpr uint8_t allocAll = 1;

// GrayScale, PseudoColor and DirectColor: the classes with writable cells.
bool isDynamic(const VisualRecord *visual)
{
    return visual && (visual->visualClass & 1);
}

// TrueColor and DirectColor index each channel by its own field.
bool hasChannels(const VisualRecord *visual)
{
    return visual->visualClass >= 4;
}

void pointArrays(ProxyColormap *colormap)
{
    if (!isDynamic(colormap->visual)) {
        colormap->red = colormap->green = colormap->blue = NULL;
        return;
    }
    uint32_t size = colormap->visual->colormapSize;
    colormap->red = reinterpret_cast<uint16_t *>(colormap + 1);
    colormap->green = colormap->red + size;
    colormap->blue = colormap->green + size;
}

// The writable mask of the creator of an AllocAll colormap: every cell.
uint32_t everyCell(const VisualRecord *visual)
{
    if (hasChannels(visual))
        return visual->redMask | visual->greenMask | visual->blueMask;
    return visual->colormapSize ? visual->colormapSize - 1u : 0;
}

int appendEntry(ProxyColormap *colormap, const ColorCellEntry &entry)
{
    size_t bytes = (colormap->cellCount + size_t(1)) * sizeof(ColorCellEntry);
    void *grown = memRealloc(colormap->cells, bytes);
    if (!grown)
        return 0;
    colormap->cells = static_cast<ColorCellEntry *>(grown);
    colormap->cells[colormap->cellCount++] = entry;
    return 1;
}

uint32_t channelField(uint32_t pixel, uint32_t mask, uint32_t shift)
{
    return shift < 32 ? (pixel & mask) >> shift : UINT32_MAX;
}

// The red, green and blue cells of the pixel. A field at or past the size
// (a mask wider than the colormap) names no cell: its index is the size, and
// the callers leave such a channel alone. 0 when the record has no cells.
uint32_t cellIndexes(const ProxyColormap *colormap, uint32_t pixel, uint32_t index[3])
{
    const VisualRecord *visual = colormap->visual;
    if (!colormap->red || !visual || visual->colormapSize == 0)
        return 0;
    uint32_t size = visual->colormapSize;
    if (!hasChannels(visual)) {
        index[0] = index[1] = index[2] = pixel % size;
        return size;
    }
    index[0] = channelField(pixel, visual->redMask, visual->redShift);
    index[1] = channelField(pixel, visual->greenMask, visual->greenShift);
    index[2] = channelField(pixel, visual->blueMask, visual->blueShift);
    for (int c = 0; c < 3; c++)
        if (index[c] > size)
            index[c] = size;
    return size;
}

// The subset of mask that follows subset in counting order (0 after mask).
uint32_t nextSubset(uint32_t subset, uint32_t mask)
{
    return ((subset | ~mask) + 1) & mask;
}

// Each channel's part of the planes steps to its next subset, a full one
// stays full, so the channels move together and every value of each
// channel's range comes. The parts are kept disjoint (masks of a broken
// visual may overlap): each then only grows, and the walk ends.
uint32_t nextChannelPixel(uint32_t pixel, const VisualRecord *visual, uint32_t base,
                          uint32_t planes)
{
    const uint32_t red = visual->redMask;
    const uint32_t green = visual->greenMask & ~red;
    const uint32_t blue = visual->blueMask & ~(red | green);
    const uint32_t parts[4] = {red, green, blue, ~(red | green | blue)};
    uint32_t next = base;
    for (uint32_t part : parts) {
        uint32_t mask = planes & part;
        uint32_t subset = pixel & mask;
        next |= subset == mask ? mask : nextSubset(subset, mask);
    }
    return next;
}

bool isTransparent(const VisualRecord *visual, uint32_t pixel)
{
    if (visual->transparentType == 1)
        return pixel == visual->transparentValue;
    return visual->transparentType == 2 && (pixel & visual->transparentValue) != 0;
}

// The colours other clients of the real display hold in the Head's default
// colormap become shared cells that no client of the proxy owns.
void adoptUsedCells(ProxyColormap *colormap, const Head *head, const VisualRecord *displayVisual,
                    const VisualRecord *proxyVisual)
{
    uint32_t displayColormap =
        head->defaultColormap ? head->defaultColormap : head->realDefaultColormap;
    uint32_t count = 0;
    UsedColor *used =
        miscQueryUsedColors(head->display, displayColormap, displayVisual->colormapSize, &count);
    if (!used)
        return;
    if (displayVisual->transparentType > 1)
        logProblem("UNE", __FILE__, __LINE__);
    for (uint32_t i = 0; i < count; i++) {
        if (isTransparent(displayVisual, used[i].pixel))
            continue;
        ColorItem item = {pixFromDisplay(used[i].pixel, proxyVisual), used[i].red, used[i].green,
                          used[i].blue, 7};
        if (!resAddSharedCell(NULL, colormap, &item))
            break;
    }
    free(used);
}

void adoptBlackWhite(ProxyColormap *colormap)
{
    const MetaScreen *screen = colormap->screen;
    ColorItem black = {screen->blackPixel, 0, 0, 0, 7};
    ColorItem white = {screen->whitePixel, 0xFFFF, 0xFFFF, 0xFFFF, 7};
    if (resAddSharedCell(NULL, colormap, &black))
        resAddSharedCell(NULL, colormap, &white);
}

// A writable entry's cells keep their colours in the new colormap.
void copyRange(const ProxyColormap *from, ProxyColormap *to, const ColorCellEntry &entry)
{
    const uint32_t end = entry.pixel - 1;
    for (uint32_t pixel = entry.pixel; pixel != end;
         pixel = resNextCellPixel(pixel, from->visual, entry.pixel, entry.planeMask)) {
        ColorItem item = {pixel, 0, 0, 0, 7};
        resReadCell(from, pixel, &item.red, &item.green, &item.blue);
        resStoreCell(to, &item);
    }
}

// Every occurrence goes: an installed list that named the id twice must not
// keep a dangling id of a freed colormap.
void uninstall(MetaScreen *screen, uint32_t id)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < screen->installedColormapCount; i++)
        if (screen->installedColormaps[i] != id)
            screen->installedColormaps[kept++] = screen->installedColormaps[i];
    screen->installedColormapCount = kept;
}

// Keeps the order of the entries that stay.
void dropClientEntries(ProxyColormap *colormap, const ProxyClient *client)
{
    if (pixEmulatedVisual(colormap->visual))
        emuFreeClientCells(&colormap->emulated, client->index);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < colormap->cellCount; i++) {
        ColorCellEntry entry = colormap->cells[i];
        if (entry.owner == client) {
            if (entry.readOnly || colormap->allocMode != allocAll)
                continue;
            entry.owner = NULL;
        }
        colormap->cells[kept++] = entry;
    }
    colormap->cellCount = kept;
    if (kept == 0) {
        free(colormap->cells);
        colormap->cells = NULL;
    }
}

} // namespace

// ---- Records ----

size_t resColormapBytes(const VisualRecord *visual)
{
    size_t bytes = sizeof(ProxyColormap);
    if (isDynamic(visual))
        bytes += 3 * size_t(visual->colormapSize) * sizeof(uint16_t);
    return bytes;
}

ProxyColormap *resNewColormap(ProxyClient *client, uint32_t id, MetaScreen *screen,
                              VisualRecord *visual, uint8_t allocMode)
{
    auto *colormap = static_cast<ProxyColormap *>(memCalloc(1, resColormapBytes(visual)));
    if (!colormap)
        return NULL;
    colormap->id = id;
    colormap->allocMode = allocMode;
    colormap->screen = screen;
    colormap->visual = visual;
    pointArrays(colormap);
    if (allocMode == allocAll && isDynamic(visual) &&
        !appendEntry(colormap, ColorCellEntry{client, 0, everyCell(visual), 0})) {
        free(colormap);
        return NULL;
    }
    return resAdd(id, resKindColormap, colormap) ? colormap : NULL;
}

void resAdoptColormapCells(ProxyColormap *colormap, Head *head, const VisualRecord *displayVisual,
                           const VisualRecord *proxyVisual)
{
    const VisualRecord *proxy = proxyVisual ? proxyVisual : colormap->visual;
    bool indexed = displayVisual && (displayVisual->visualClass == GrayScale ||
                                     displayVisual->visualClass == PseudoColor);
    if (head && head->display && indexed)
        adoptUsedCells(colormap, head, displayVisual, proxy);
    else if (isDynamic(proxy) && colormap->screen)
        adoptBlackWhite(colormap);
}

ProxyColormap *resCopyColormap(const ProxyColormap *colormap)
{
    size_t bytes = colormap->red ? resColormapBytes(colormap->visual) : sizeof(ProxyColormap);
    auto *copy = static_cast<ProxyColormap *>(memDup(colormap, bytes));
    if (!copy)
        return NULL;
    copy->next = copy->prev = NULL; // a copy is in no list
    if (copy->red)
        pointArrays(copy);
    return copy;
}

// ---- Cells ----

void resStoreCell(ProxyColormap *colormap, const ColorItem *item)
{
    uint32_t index[3];
    uint32_t size = cellIndexes(colormap, item->pixel, index);
    if (size == 0) // no cells, and index was left unwritten
        return;
    uint16_t *arrays[3] = {colormap->red, colormap->green, colormap->blue};
    const uint16_t values[3] = {item->red, item->green, item->blue};
    // pointArrays sets the three arrays together, and a record with cells
    // has had it run.
    for (int c = 0; c < 3; c++)
        if ((item->flags & (1 << c)) && index[c] < size)
            arrays[c][index[c]] = values[c]; // NOLINT(clang-analyzer-core.NullDereference)
}

void resReadCell(const ProxyColormap *colormap, uint32_t pixel, uint16_t *red, uint16_t *green,
                 uint16_t *blue)
{
    uint32_t index[3];
    uint32_t size = cellIndexes(colormap, pixel, index);
    *red = size && index[0] < size ? colormap->red[index[0]] : 0;
    *green = size && index[1] < size ? colormap->green[index[1]] : 0;
    *blue = size && index[2] < size ? colormap->blue[index[2]] : 0;
}

int resAddWritableCells(ProxyClient *client, ProxyColormap *colormap, const uint32_t *pixels,
                        uint32_t count, const uint32_t *masks, uint32_t maskCount)
{
    uint32_t planes = 0;
    for (uint32_t i = 0; i < maskCount; i++)
        planes |= masks[i];
    for (uint32_t i = 0; i < count; i++)
        if (!appendEntry(colormap, ColorCellEntry{client, pixels[i], planes, 0}))
            return 0;
    return 1;
}

int resAddPlaneCells(ProxyClient *client, ProxyColormap *colormap, const uint32_t *pixels,
                     uint32_t count, uint32_t redMask, uint32_t greenMask, uint32_t blueMask)
{
    uint32_t planes = redMask | greenMask | blueMask;
    return resAddWritableCells(client, colormap, pixels, count, &planes, 1);
}

int resAddSharedCell(ProxyClient *client, ProxyColormap *colormap, const ColorItem *item)
{
    if (!appendEntry(colormap, ColorCellEntry{client, item->pixel, 0, 1}))
        return 0;
    ColorItem every = *item;
    every.flags = 7;
    resStoreCell(colormap, &every);
    return 1;
}

// A writable entry covers its base pixel combined with every subset of its
// planes, and nothing else: a pixel outside every range is one the display
// refuses to store, so the model must not change it either (it may be
// another client's shared cell).
void resStoreColors(ProxyColormap *colormap, const ColorItem *items, uint32_t count)
{
    for (uint32_t i = count; i-- > 0;)
        for (uint32_t e = colormap->cellCount; e-- > 0;) {
            const ColorCellEntry &entry = colormap->cells[e];
            if (!entry.readOnly &&
                (items[i].pixel & ~entry.planeMask) == (entry.pixel & ~entry.planeMask)) {
                resStoreCell(colormap, &items[i]);
                break;
            }
        }
}

void resStoreNamedColor(ProxyColormap *colormap, uint32_t pixel, uint8_t flags, const char *name,
                        uint32_t nameLength)
{
    ColorItem item = {pixel, 0, 0, 0, flags};
    if (colorLookupName(0, name, nameLength, &item.red, &item.green, &item.blue))
        resStoreColors(colormap, &item, 1);
}

void resFreeCells(ProxyClient *client, ProxyColormap *colormap, const uint32_t *pixels,
                  uint32_t count, uint32_t planeMask)
{
    if (!isDynamic(colormap->visual))
        return;
    for (uint32_t i = count; i-- > 0;)
        for (uint32_t e = colormap->cellCount; e-- > 0;) {
            const ColorCellEntry &entry = colormap->cells[e];
            if (entry.owner != client || entry.pixel != pixels[i] || entry.planeMask != planeMask)
                continue;
            if (entry.readOnly)
                resDropCellEntry(colormap, e);
            else
                resDropWritableEntry(colormap, e);
        }
}

int resMoveClientCells(ProxyClient *client, ProxyColormap *from, ProxyColormap *to)
{
    if (!isDynamic(from->visual) || !isDynamic(to->visual))
        return 1;
    for (uint32_t e = from->cellCount; e-- > 0;) {
        const ColorCellEntry entry = from->cells[e];
        if (entry.owner != client)
            continue;
        if (entry.readOnly) {
            ColorItem item = {entry.pixel, 0, 0, 0, 7};
            resReadCell(from, entry.pixel, &item.red, &item.green, &item.blue);
            if (!resAddSharedCell(client, to, &item))
                return 0;
            resDropCellEntry(from, e);
            continue;
        }
        if (!appendEntry(to, entry))
            return 0;
        copyRange(from, to, entry);
        resDropWritableEntry(from, e);
    }
    return 1;
}

void resDropCellEntry(ProxyColormap *colormap, uint32_t index)
{
    if (index >= colormap->cellCount)
        return;
    colormap->cellCount--;
    memmove(colormap->cells + index, colormap->cells + index + 1,
            (colormap->cellCount - index) * sizeof(ColorCellEntry));
    if (colormap->cellCount == 0) {
        free(colormap->cells);
        colormap->cells = NULL;
    }
}

void resDropWritableEntry(ProxyColormap *colormap, uint32_t index)
{
    if (colormap->allocMode != allocAll)
        resDropCellEntry(colormap, index);
}

// The range is the base combined with every subset of the planes, visited
// in counting order of the subsets. Only the subset bits may change: a plain
// count would pass through pixels that lack a bit of the base.
uint32_t resNextCellPixel(uint32_t pixel, const VisualRecord *visual, uint32_t base,
                          uint32_t planes)
{
    const uint32_t last = base | planes;
    if (pixel == last)
        return base - 1;
    if (visual && hasChannels(visual))
        return nextChannelPixel(pixel, visual, base, planes);
    uint32_t subset = pixel & planes;
    return subset == planes ? last : base | nextSubset(subset, planes);
}

void resListColormap(ProxyColormap *colormap)
{
    if (colormap != listedColormaps && !colormap->prev)
        linkAppend(listedColormaps, colormap);
}

void resReleaseColormap(ProxyColormap *colormap)
{
    linkUnlink(listedColormaps, colormap);
    if (colormap->screen)
        uninstall(colormap->screen, colormap->id);
    free(colormap->emulated.repeats);
    free(colormap->cells);
    free(colormap);
}

void resFreeClientCells(const ProxyClient *client)
{
    for (ProxyColormap *colormap = listedColormaps; colormap; colormap = colormap->next)
        dropClientEntries(colormap, client);
}
