// Proxy/screens/xvisualproperties.cpp - the root-window properties that
// describe overlay visuals and colour correction: read into VisualRecords and
// written from them.
//
// What the server or another of its clients wrote is decoded by the parsers
// below, which check every count against the data that is really there.
#include "Proxy/screens/xvisual.h"

#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <cstdlib>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"

// ---- Overlay and colour-correction properties ----

void visParseOverlay(VisualRecord *visuals, uint32_t count, const uint32_t *items,
                     uint32_t itemCount, int format)
{
    if (format != 16 && format != 32)
        return;
    for (uint32_t i = 0; itemCount - i >= 4; i += 4)
        for (uint32_t r = 0; r < count; r++) {
            VisualRecord *v = &visuals[r];
            uint32_t id = format == 16 ? (v->visualId & 0xFFFF) : v->visualId;
            if (id != items[i])
                continue;
            v->overlayFormat = uint8_t(format);
            v->transparentType = uint8_t(items[i + 1]);
            v->transparentValue = items[i + 2];
            v->overlayLayer = int16_t(items[i + 3]);
        }
}

namespace {

// The items of a correction property and the reading position in them.
struct ItemCursor {
    const uint32_t *items;
    uint32_t count;
    uint32_t position;
    int format;
    uint32_t left() const { return count - position; }
    uint32_t next() { return items[position++]; }
};

uint16_t correctionValue(uint32_t item, int format)
{
    return format == 8 ? uint16_t(item * 257) : uint16_t(item);
}

double correctionIntensity(uint32_t item, int format)
{
    double full = format == 8 ? 255.0 : format == 16 ? 65535.0 : 4294967295.0;
    return item / full;
}

// One table: its entry count minus 1, then pairs (type 0) or intensities
// (type 1). False when it runs past the items or cannot be allocated.
bool readTable(ItemCursor *cursor, uint32_t type, CorrectionTable *table)
{
    if (cursor->left() < 1)
        return false;
    uint64_t entries = uint64_t(cursor->next()) + 1;
    uint32_t perEntry = type == 0 ? 2 : 1;
    if (entries * perEntry > cursor->left())
        return false;
    auto *array =
        static_cast<CorrectionEntry *>(memAlloc(size_t(entries) * sizeof(CorrectionEntry)));
    if (!array) {
        logOutOfMemory(__FILE__, __LINE__);
        return false;
    }
    for (uint64_t i = 0; i < entries; i++) {
        if (type == 0)
            array[i].value = correctionValue(cursor->next(), cursor->format);
        else // a table of one entry has no steps: its value is 0
            array[i].value = entries == 1 ? 0 : uint16_t(i * 65535 / (entries - 1));
        array[i].intensity = correctionIntensity(cursor->next(), cursor->format);
    }
    table->entries = array;
    table->count = uint32_t(entries);
    return true;
}

// The entry's tables into the record; on failure it keeps none.
bool fillCorrection(ItemCursor *cursor, uint32_t type, uint32_t tableCount, VisualRecord *v)
{
    visClear(v);
    bool ok = readTable(cursor, type, &v->redCorrection);
    if (ok && tableCount == 1) {
        v->greenCorrection = v->blueCorrection = v->redCorrection;
    } else if (ok) {
        ok = readTable(cursor, type, &v->greenCorrection) &&
             readTable(cursor, type, &v->blueCorrection);
    }
    if (!ok) {
        visClear(v);
        return false;
    }
    v->correctionType = uint8_t(type);
    v->correctionTableCount = tableCount == 1 ? 1 : 3;
    return true;
}

uint32_t readCorrectionId(ItemCursor *cursor)
{
    int parts = cursor->format == 8 ? 4 : cursor->format == 16 ? 2 : 1;
    uint64_t id = 0;
    for (int i = 0; i < parts; i++)
        id = id << (32 / parts) | cursor->next();
    return uint32_t(id);
}

// Gives the entry's tables to every record it names, each read from the
// same position, and moves past them. False ends the parse.
bool applyCorrectionEntry(ItemCursor *cursor, VisualRecord *visuals, uint32_t count, uint32_t id,
                          uint32_t type, uint32_t tableCount)
{
    uint32_t start = cursor->position;
    uint32_t end = start;
    bool named = false;
    for (uint32_t r = 0; r < count; r++) {
        VisualRecord *v = &visuals[r];
        if (id ? v->visualId != id : v->redCorrection.entries != NULL)
            continue;
        cursor->position = start;
        if (!fillCorrection(cursor, type, tableCount, v))
            return false;
        named = true;
        end = cursor->position;
    }
    if (!named) { // still read, to find the next entry
        VisualRecord unused{};
        if (!fillCorrection(cursor, type, tableCount, &unused))
            return false;
        visClear(&unused);
        end = cursor->position;
    }
    cursor->position = end;
    return true;
}

} // namespace

void visParseCorrection(VisualRecord *visuals, uint32_t count, const uint32_t *items,
                        uint32_t itemCount, int format)
{
    // An entry's header and the smallest table: two intensities.
    uint32_t smallest = format == 8 ? 9 : format == 16 ? 7 : format == 32 ? 6 : 0;
    if (smallest == 0)
        return;
    ItemCursor cursor{items, itemCount, 0, format};
    while (cursor.left() >= smallest) {
        uint32_t id = readCorrectionId(&cursor);
        uint32_t type = cursor.next();
        uint32_t tableCount = cursor.next();
        if (type > 1 || !applyCorrectionEntry(&cursor, visuals, count, id, type, tableCount))
            return;
    }
}

// ---- Root-window properties ----

namespace {

// Deletes the property when its atom exists (else no window can have it).
void deleteProperty(Display *display, uint32_t window, const char *name, bool logged)
{
    Atom atom = XInternAtom(display, name, True);
    if (atom == None)
        return;
    if (logged)
        logStep("Removing %s property ...", name);
    XDeleteProperty(display, window, atom);
}

const char *brokenConnection(Display *display)
{
    return msgFormat("Broken connection to display %s (%u requests, %u processed, %s:%d) - "
                     "Maybe the X server has been stopped or is unavailable",
                     xmiscShortDisplayName(display), unsigned(NextRequest(display) - 1),
                     unsigned(LastKnownRequestProcessed(display)), __FILE__, __LINE__);
}

// The overlay format the list writes (16 or 32) and its entry count; 0 when
// none. Records of one list share the format of the property they came from.
int overlayFormatOf(const VisualRecord *visuals, uint32_t count, uint32_t *entries)
{
    int format = 0;
    *entries = 0;
    for (uint32_t i = 0; i < count; i++) {
        int f = visuals[i].overlayFormat;
        if (f == 0)
            continue;
        if ((f != 16 && f != 32) || (format && f != format)) {
            logProblem("UNE", __FILE__, __LINE__);
            continue;
        }
        format = f;
        (*entries)++;
    }
    return format;
}

const char *writeOverlay(Display *display, uint32_t window, const VisualRecord *visuals,
                         uint32_t count)
{
    uint32_t entries;
    int format = overlayFormatOf(visuals, count, &entries);
    if (!format) {
        deleteProperty(display, window, "SERVER_OVERLAY_VISUALS", true);
        return NULL;
    }
    Atom atom = XInternAtom(display, "SERVER_OVERLAY_VISUALS", False);
    if (atom == None)
        return brokenConnection(display);
    size_t itemSize = format == 32 ? sizeof(long) : sizeof(short);
    auto *data = static_cast<unsigned char *>(memAlloc(size_t(entries) * 4 * itemSize));
    if (!data)
        return msgOutOfMemory(__FILE__, __LINE__);
    size_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        const VisualRecord &v = visuals[i];
        if (v.overlayFormat != format)
            continue;
        const uint32_t items[4] = {v.visualId, v.transparentType, v.transparentValue,
                                   uint32_t(int32_t(v.overlayLayer))};
        for (uint32_t item : items) {
            if (format == 32)
                reinterpret_cast<long *>(data)[n++] = long(item);
            else
                reinterpret_cast<short *>(data)[n++] = short(item);
        }
    }
    XChangeProperty(display, window, atom, atom, format, PropModeReplace, data, int(n));
    free(data);
    return NULL;
}

void writeMatrices(Display *display, uint32_t window, const VisualRecord *visuals, uint32_t count)
{
    const VisualRecord *last = NULL;
    for (uint32_t i = 0; i < count; i++)
        if (visuals[i].colorMatricesPresent)
            last = &visuals[i];
    if (!last) {
        deleteProperty(display, window, "XDCCC_LINEAR_RGB_MATRICES", false);
        return;
    }
    long items[18];
    for (int i = 0; i < 18; i++)
        items[i] = long(last->colorMatrices[i]);
    Atom atom = XInternAtom(display, "XDCCC_LINEAR_RGB_MATRICES", False);
    if (atom != None)
        XChangeProperty(display, window, atom, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(items), 18);
}

uint16_t intensityItem(double intensity)
{
    double scaled = intensity * 65535 + 0.5;
    return scaled <= 0 ? 0 : scaled >= 65535 ? 65535 : uint16_t(scaled);
}

// The record's entry in format 16; NULL with *size 0 when the record is not
// written, NULL with *size set when memory ran out.
short *correctionEntry(const VisualRecord &v, size_t *size)
{
    const CorrectionTable *tables[3] = {&v.redCorrection, &v.greenCorrection, &v.blueCorrection};
    int tableCount = v.correctionTableCount;
    size_t n = 4;
    for (int t = 0; t < tableCount; t++) {
        if (tables[t]->count - 1 > 0xFFFF) { // beyond what format 16 can count
            *size = 0;
            return NULL;
        }
        n += 1 + size_t(tables[t]->count) * (v.correctionType == 0 ? 2 : 1);
    }
    *size = n;
    auto *items = static_cast<short *>(memAlloc(n * sizeof(short)));
    if (!items)
        return NULL;
    size_t i = 0;
    items[i++] = short(v.visualId >> 16);
    items[i++] = short(v.visualId);
    items[i++] = short(v.correctionType);
    items[i++] = short(tableCount);
    for (int t = 0; t < tableCount; t++) {
        items[i++] = short(tables[t]->count - 1);
        for (uint32_t e = 0; e < tables[t]->count; e++) {
            if (v.correctionType == 0)
                items[i++] = short(tables[t]->entries[e].value);
            items[i++] = short(intensityItem(tables[t]->entries[e].intensity));
        }
    }
    return items;
}

// 1: write the record's entry, 0: skip it, -1: stop writing the property.
int correctionWritable(const VisualRecord &v)
{
    if (v.correctionType > 1 || (v.correctionTableCount != 1 && v.correctionTableCount != 3))
        return 0;
    if (v.correctionTableCount == 1)
        return v.redCorrection.count >= 2 ? 1 : 0;
    bool full =
        v.redCorrection.count >= 2 && v.greenCorrection.count >= 2 && v.blueCorrection.count >= 2;
    return full ? 1 : -1;
}

void writeCorrection(Display *display, uint32_t window, const VisualRecord *visuals, uint32_t count)
{
    bool anyTables = false;
    int mode = PropModeReplace;
    Atom atom = None;
    for (uint32_t i = 0; i < count; i++) {
        const VisualRecord &v = visuals[i];
        if (!v.redCorrection.entries)
            continue;
        anyTables = true;
        int writable = correctionWritable(v);
        if (writable < 0)
            break;
        size_t size = 0;
        short *items = writable ? correctionEntry(v, &size) : NULL;
        if (!items && size) {
            logOutOfMemory(__FILE__, __LINE__);
            break;
        }
        if (!items)
            continue;
        if (atom == None)
            atom = XInternAtom(display, "XDCCC_LINEAR_RGB_CORRECTION", False);
        if (atom != None)
            XChangeProperty(display, window, atom, XA_INTEGER, 16, mode,
                            reinterpret_cast<unsigned char *>(items), int(size));
        mode = PropModeAppend;
        free(items);
    }
    if (!anyTables)
        deleteProperty(display, window, "XDCCC_LINEAR_RGB_CORRECTION", false);
}

} // namespace

const char *visSetRootProperties(Display *display, uint32_t window, const VisualRecord *visuals,
                                 uint32_t count)
{
    const char *failure = writeOverlay(display, window, visuals, count);
    if (failure)
        return failure;
    writeMatrices(display, window, visuals, count);
    writeCorrection(display, window, visuals, count);
    return NULL;
}

void visDeleteStandardColormaps(Display *display, int screen)
{
    // RGB_DEFAULT_MAP, RGB_BEST_MAP, RGB_RED_MAP, RGB_GREEN_MAP,
    // RGB_BLUE_MAP, RGB_GRAY_MAP, RGB_COLOR_MAP
    static const Atom maps[] = {27, 25, 30, 29, 26, 28, 24};
    Window root = RootWindow(display, screen);
    XGrabServer(display);
    for (Atom map : maps)
        XDeleteProperty(display, root, map);
    XUngrabServer(display);
    XFlush(display);
}
