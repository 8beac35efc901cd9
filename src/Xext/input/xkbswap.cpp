// Xext/input/xkbswap.cpp - the XKEYBOARD special layouts: events, keyboard maps,
// names, device information, component lists and geometry.
//
// Each converter converts a part first and then reads its counts (the
// SwapPart readers know the direction), so one walk serves both directions.
// Counts come from the message: every loop stops at the part's end.
#include "Xext/input/xkbswap.h"

#include <algorithm>

#include "runtime/bits.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

namespace {

void unexpected(int line)
{
    logProblem("UNE", __FILE__, line);
}





// n records of `stride` bytes from at, each by the layout.
uint64_t records(const SwapPart *p, uint64_t at, uint64_t n, uint64_t stride, const char *layout)
{
    for (uint64_t r = 0; r < n && at < p->size; r++, at += stride)
        swapPartFields(p, at, layout);
    return at;
}

// ---- Events (8) ----

// Indexed by the XKB event type; StateNotify's group fields are 16-bit at 14
// and 16, its pointer buttons and changes at 24 and 26.
const char *const eventLayouts[] = {
    "bbsibbbbbbbbs",             // NewKeyboardNotify
    "bbsibbsbbbbbbbbbbbbbbbbs",  // MapNotify
    "bbsibbbbbbssbbbbbbss",      // StateNotify
    "bbsibbsiii",                // ControlsNotify
    "bbsibbsii",                 // IndicatorStateNotify
    "bbsibbsii",                 // IndicatorMapNotify
    "bbsibbsbbbbbbbbsbbi",       // NamesNotify
    "bbsibbsss",                 // CompatMapNotify
    "bbsibbbbssii",              // BellNotify
    "bbsi",                      // ActionMessage
    "bbsibbsss",                 // AccessXNotify
    "bbsibbsssiibbss",           // ExtensionDeviceNotify
};

void layoutEvent(const SwapPart *p)
{
    uint32_t type = swapPartCount8(p, 1);
    if (type < sizeof eventLayouts / sizeof eventLayouts[0]) {
        swapPartFields(p, 0, eventLayouts[type]);
    } else {
        unexpected(__LINE__);
        swapPartFields(p, 0, "bbs");
    }
}

// ---- Keyboard maps (9 GetMap reply, 17 SetMap) ----

// Where the two map messages keep their header and counts.
struct MapShape {
    const char *header;
    uint64_t headerSize;
    uint64_t present, types, keySyms, keyActs, totalActs, totalBehaviors;
    uint64_t totalExplicit, totalModMapKeys, totalVModMapKeys, virtualMods;
    const char *mapEntry;  // one entry of a key type's map
    uint64_t mapEntrySize;
};

const MapShape getMapShape = {
    "bbsisbbsbbbbsbbsbbbbbbbbbbbbbbs", 40, 12, 15, 20, 24, 22, 27, 30, 33, 36, 38, "bbbbss", 8,
};
const MapShape setMapShape = {
    "bbssssbbbbbbsbbsbbbbbbbbbbbbs", 36, 6, 13, 15, 19, 20, 24, 27, 30, 33, 34, "bbs", 4,
};

uint64_t keyTypes(const SwapPart *p, uint64_t pos, uint32_t types, const MapShape *shape)
{
    for (uint32_t t = 0; t < types && pos < p->size; t++) {
        swapPartFields(p, pos, "bbs");
        uint32_t entries = swapPartCount8(p, pos + 5);
        bool preserve = swapPartCount8(p, pos + 6) != 0;
        pos = records(p, pos + 8, entries, shape->mapEntrySize, shape->mapEntry);
        if (preserve)
            pos = records(p, pos, entries, 4, "bbs");
    }
    return pos;
}

uint64_t keySyms(const SwapPart *p, uint64_t pos, uint32_t keys)
{
    for (uint32_t k = 0; k < keys && pos < p->size; k++) {
        swapPartFields(p, pos, "bbbbbbs");
        pos = swapPartLongs(p, pos + 8, swapPartCount16(p, pos + 6));
    }
    return pos;
}

void layoutMap(const SwapPart *p, const MapShape *s)
{
    swapPartFields(p, 0, s->header);
    uint32_t present = swapPartCount16(p, s->present);
    uint64_t pos = s->headerSize;
    if (present & 0x1)
        pos = keyTypes(p, pos, swapPartCount8(p, s->types), s);
    if (present & 0x2)
        pos = keySyms(p, pos, swapPartCount8(p, s->keySyms));
    if (present & 0x10)
        pos += swapPad4(swapPartCount8(p, s->keyActs)) + 8 * (uint64_t)swapPartCount16(p, s->totalActs);
    if (present & 0x20)
        pos += 4 * (uint64_t)swapPartCount8(p, s->totalBehaviors);
    if (present & 0x40)
        pos += swapPad4(bitsCount(swapPartCount16(p, s->virtualMods)));
    if (present & 0x8)
        pos += swapPad4(2 * (uint64_t)swapPartCount8(p, s->totalExplicit));
    if (present & 0x4)
        pos += swapPad4(2 * (uint64_t)swapPartCount8(p, s->totalModMapKeys));
    if (present & 0x80)
        records(p, pos, swapPartCount8(p, s->totalVModMapKeys), 4, "bbs");
}

// ---- SelectEvents (10) ----

struct EventDetails {
    uint32_t bit;
    const char *layout;
    uint64_t size;
};

// Bit 0x2 (MapNotify) keeps its details in the header.
const EventDetails eventDetails[] = {
    {0x1, "ss", 4},   {0x4, "ss", 4},   {0x8, "ii", 8},   {0x10, "ii", 8},
    {0x20, "ii", 8},  {0x40, "ss", 4},  {0x80, "", 2},    {0x100, "", 2},
    {0x200, "", 2},   {0x400, "ss", 4}, {0x800, "ss", 4},
};

void layoutSelectEvents(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsssssss");
    uint32_t details = swapPartCount16(p, 6) & ~swapPartCount16(p, 8) & ~swapPartCount16(p, 10);
    uint64_t pos = 16;
    for (const EventDetails &d : eventDetails) {
        if (!(details & d.bit))
            continue;
        swapPartFields(p, pos, d.layout);
        pos += d.size;
    }
}

// ---- Names (13 GetNames reply, 16 SetNames) ----

// The counts of a names message; levelCounts and levelNames are used by
// SetNames only, which gives the total of level names itself.
struct NameCounts {
    uint32_t which, types, groups, virtualMods, keys, indicators, radioGroups, keyAliases;
    uint32_t levelCounts, levelNames;
    bool setNames;
};

uint64_t levelNames(const SwapPart *p, uint64_t pos, const NameCounts *c)
{
    if (c->setNames)
        return swapPartLongs(p, pos + swapPad4(c->levelCounts), c->levelNames);
    uint64_t present = std::min<uint64_t>(c->types, pos < p->size ? p->size - pos : 0);
    uint64_t sum = present ? (uint64_t)memByteSum(p->data + pos, present) : 0;
    return swapPartLongs(p, pos + swapPad4(c->types), sum);
}

void nameSections(const SwapPart *p, uint64_t pos, const NameCounts *c)
{
    for (uint32_t bit = 0x1; bit <= 0x20; bit <<= 1) {
        if (c->which & bit)
            pos = swapPartLongs(p, pos, 1);
    }
    if (c->which & 0x40)
        pos = swapPartLongs(p, pos, c->types);
    if (c->which & 0x80)
        pos = levelNames(p, pos, c);
    if (c->which & 0x100)
        pos = swapPartLongs(p, pos, bitsCount(c->indicators));
    if (c->which & 0x800)
        pos = swapPartLongs(p, pos, bitsCount(c->virtualMods));
    if (c->which & 0x1000)
        pos = swapPartLongs(p, pos, bitsCount(c->groups));
    if (c->which & 0x200)
        pos += 4 * (uint64_t)c->keys;
    if (c->which & 0x400)
        pos += 8 * (uint64_t)c->keyAliases;
    if (c->which & 0x2000)
        swapPartLongs(p, pos, c->radioGroups);
}

void layoutGetNames(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsiibbbbsbbibbsi");
    NameCounts c = {};
    c.which = swapPartCount32(p, 8);
    c.types = swapPartCount8(p, 14);
    c.groups = swapPartCount8(p, 15);
    c.virtualMods = swapPartCount16(p, 16);
    c.keys = swapPartCount8(p, 19);
    c.indicators = swapPartCount32(p, 20);
    c.radioGroups = swapPartCount8(p, 24);
    c.keyAliases = swapPartCount8(p, 25);
    nameSections(p, 32, &c);
}

void layoutSetNames(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsssibbbbibbbbbbs");
    NameCounts c = {};
    c.virtualMods = swapPartCount16(p, 6);
    c.which = swapPartCount32(p, 8);
    c.types = swapPartCount8(p, 13);
    c.levelCounts = swapPartCount8(p, 15);
    c.indicators = swapPartCount32(p, 16);
    c.groups = swapPartCount8(p, 20);
    c.radioGroups = swapPartCount8(p, 21);
    c.keys = swapPartCount8(p, 23);
    c.keyAliases = swapPartCount8(p, 24);
    c.levelNames = swapPartCount16(p, 26);
    c.setNames = true;
    nameSections(p, 28, &c);
}

// ---- Device information (14 GetDeviceInfo reply, 15 SetDeviceInfo) ----

void ledFeedbacks(const SwapPart *p, uint64_t pos, uint32_t feedbacks)
{
    for (uint32_t f = 0; f < feedbacks && pos < p->size; f++) {
        swapPartFields(p, pos, "ssiiii");
        uint32_t names = bitsCount(swapPartCount32(p, pos + 4));
        uint32_t maps = bitsCount(swapPartCount32(p, pos + 8));
        pos = swapPartLongs(p, pos + 20, names);
        pos = records(p, pos, maps, 12, "bbbbbbsi");
    }
}

void layoutGetDeviceInfo(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsissssbbbbbbsssi");
    uint32_t feedbacks = swapPartCount16(p, 14);
    uint32_t buttons = swapPartCount8(p, 19);
    uint64_t pos = 32 + swapCountedString(p, 32);
    ledFeedbacks(p, pos + 8 * (uint64_t)buttons, feedbacks);
}

void layoutSetDeviceInfo(const SwapPart *p)
{
    swapPartFields(p, 0, "bbssbbss");
    ledFeedbacks(p, 12 + 8 * (uint64_t)swapPartCount8(p, 7), swapPartCount16(p, 10));
}

// ---- Geometry (18 GetGeometry reply, 19 SetGeometry) ----

struct GeometryCounts {
    uint32_t properties, colors, shapes, sections, doodads;
};

uint64_t shapes(const SwapPart *p, uint64_t pos, uint32_t count)
{
    for (uint32_t s = 0; s < count && pos < p->size; s++) {
        swapPartFields(p, pos, "i");
        uint32_t outlines = swapPartCount8(p, pos + 4);
        pos += 8;
        for (uint32_t o = 0; o < outlines && pos < p->size; o++)
            pos = swapPartShorts(p, pos + 4, 2 * (uint64_t)swapPartCount8(p, pos));
    }
    return pos;
}

uint64_t overlays(const SwapPart *p, uint64_t pos, uint32_t count)
{
    for (uint32_t o = 0; o < count && pos < p->size; o++) {
        swapPartFields(p, pos, "i");
        uint32_t rows = swapPartCount8(p, pos + 4);
        pos += 8;
        for (uint32_t r = 0; r < rows && pos < p->size; r++)
            pos += 4 + 8 * (uint64_t)swapPartCount8(p, pos + 1);
    }
    return pos;
}

uint64_t section(const SwapPart *p, uint64_t pos)
{
    swapPartFields(p, pos, "isssss");
    uint32_t rows = swapPartCount8(p, pos + 15);
    uint32_t doodads = swapPartCount8(p, pos + 16);
    uint32_t overlayCount = swapPartCount8(p, pos + 17);
    pos += 20;
    for (uint32_t r = 0; r < rows && pos < p->size; r++) {
        swapPartFields(p, pos, "ss");
        pos = records(p, pos + 8, swapPartCount8(p, pos + 4), 8, "bbbbs");
    }
    for (uint32_t d = 0; d < doodads && pos < p->size; d++)
        pos = swapXkbDoodad(p, pos);
    return overlays(p, pos, overlayCount);
}

// Everything after the header; the key aliases at the end are characters.
void geometryBody(const SwapPart *p, uint64_t pos, const GeometryCounts *c)
{
    pos += swapCountedString(p, pos);  // label font
    for (uint32_t n = 0; n < 2 * c->properties && pos < p->size; n++)
        pos += swapCountedString(p, pos);
    for (uint32_t n = 0; n < c->colors && pos < p->size; n++)
        pos += swapCountedString(p, pos);
    pos = shapes(p, pos, c->shapes);
    for (uint32_t s = 0; s < c->sections && pos < p->size; s++)
        pos = section(p, pos);
    for (uint32_t d = 0; d < c->doodads && pos < p->size; d++)
        pos = swapXkbDoodad(p, pos);
}

void layoutGetGeometry(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsiibbssssssssbb");
    GeometryCounts c = {swapPartCount16(p, 18), swapPartCount16(p, 20), swapPartCount16(p, 22), swapPartCount16(p, 24),
                        swapPartCount16(p, 26)};
    geometryBody(p, 32, &c);
}

void layoutSetGeometry(const SwapPart *p)
{
    swapPartFields(p, 0, "bbssbbissssss");
    GeometryCounts c = {swapPartCount16(p, 16), swapPartCount16(p, 18), swapPartCount8(p, 6), swapPartCount8(p, 7),
                        swapPartCount16(p, 20)};
    geometryBody(p, 28, &c);
}

// ---- Component lists (12 ListComponents reply) ----

void layoutListComponents(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsissssssssii");
    uint64_t pos = 32;
    for (uint64_t list = 0; list < 6; list++) {
        uint32_t entries = swapPartCount16(p, 8 + 2 * list);
        for (uint32_t e = 0; e < entries && pos < p->size; e++) {
            swapPartFields(p, pos, "ss");
            uint64_t length = swapPartCount16(p, pos + 2);
            pos += 4 + length + (length & 1);
        }
    }
}

// ---- GetCompatMap reply (45), also inside GetKbdByName ----

// Symbol interpretations, then one modifier description per group present: a
// group that repeated to the end would turn the trailing modifier
// descriptions into a partial interpretation.
void compatMap(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsibbsssiiii");
    uint32_t interpretations = swapPartCount16(p, 12);
    uint32_t groups = bitsCount(swapPartCount8(p, 8));
    uint64_t pos = records(p, 32, interpretations, 16, "ibbbbbbbbbbbb");
    records(p, pos, groups, 4, "bbs");
}

// ---- SetCompatMap request (46) ----

// The same two lists as the compat map reply, after the request's header.
void layoutSetCompatMap(const SwapPart *p)
{
    swapPartFields(p, 0, "bbssbbbbss");
    uint32_t interpretations = swapPartCount16(p, 12);
    uint32_t groups = bitsCount(swapPartCount8(p, 9));
    uint64_t pos = records(p, 16, interpretations, 16, "ibbbbbbbbbbbb");
    records(p, pos, groups, 4, "bbs");
}

void indicatorMaps(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsiiibbsiii[bbbbbbsi]");
}

void layoutKbdByName(const SwapPart *p)
{
    swapPartFields(p, 0, "bbsibbbbss");
    uint32_t reported = swapPartCount16(p, 14);
    uint64_t pos = 32;
    for (int step = 0; step < 5 && pos < p->size; step++) {
        static const uint32_t masks[] = {0xD, 0x2, 0x10, 0xA0, 0x40};
        if (!(reported & masks[step]))
            continue;
        // The sub-reply's length is needed before it is converted.
        uint64_t length = 32 + 4 * (uint64_t)swapPartPending32(p, pos + 4);
        SwapPart sub = swapSubPart(p, pos, length);
        switch (step) {
        case 0: layoutMap(&sub, &getMapShape); break;
        case 1: compatMap(&sub); break;
        case 2: indicatorMaps(&sub); break;
        case 3: layoutGetNames(&sub); break;
        case 4: layoutGetGeometry(&sub); break;
        }
        pos += length;
    }
}

} // namespace

void swapXkbLayout(int number, const SwapPart *part)
{
    switch (number) {
    case 8: layoutEvent(part); break;
    case 9: layoutMap(part, &getMapShape); break;
    case 10: layoutSelectEvents(part); break;
    case 11: layoutKbdByName(part); break;
    case 12: layoutListComponents(part); break;
    case 13: layoutGetNames(part); break;
    case 14: layoutGetDeviceInfo(part); break;
    case 15: layoutSetDeviceInfo(part); break;
    case 16: layoutSetNames(part); break;
    case 17: layoutMap(part, &setMapShape); break;
    case 18: layoutGetGeometry(part); break;
    case 19: layoutSetGeometry(part); break;
    case 45: compatMap(part); break;
    case 46: layoutSetCompatMap(part); break;
    default: unexpected(__LINE__); break;
    }
}

uint64_t swapCountedString(const SwapPart *part, uint64_t at)
{
    swapPartShorts(part, at, 1);
    return swapPad4(2 + (uint64_t)swapPartCount16(part, at));
}

uint64_t swapXkbDoodad(const SwapPart *part, uint64_t at)
{
    uint64_t end = at + 20;
    if (at + 4 >= part->size) {
        swapPartFields(part, at, "ibbsss");  // its type lies past the end
        return end;
    }
    switch (swapPartCount8(part, at + 4)) {
    case 1: case 2: case 4:
        swapPartFields(part, at, "ibbsss");
        return end;
    case 3:
        swapPartFields(part, at, "ibbsssss");
        end += swapCountedString(part, end);
        return end + swapCountedString(part, end);
    case 5:
        swapPartFields(part, at, "ibbsss");
        return end + swapCountedString(part, end);
    default:
        unexpected(__LINE__);
        swapPartFields(part, at, "ibbsss");
        return end;
    }
}
