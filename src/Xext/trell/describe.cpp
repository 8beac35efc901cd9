// Xext/trell/describe.cpp - the description taps of the recorder: visuals,
// fonts, atoms, RENDER picture formats, XVideo ports and input devices,
// each written once per recording file into the Recordings that will use
// it, and the questions a state copy asks of its writer.
#include "Xext/trell/describe.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/render/render.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "Xext/forwarded/xvideo.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/divede.h"
#include "xhelpers/xfont.h"

namespace {

// ---- Sets of keys ----

uint32_t slotOf(const TrellKeySet &set, uint32_t key)
{
    uint32_t low = 0, high = set.count;
    while (low < high) {
        uint32_t middle = (low + high) / 2;
        if (set.keys[middle] < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

bool setHas(const TrellKeySet &set, uint32_t key)
{
    uint32_t at = slotOf(set, key);
    return at < set.count && set.keys[at] == key;
}

bool setAdd(TrellKeySet &set, uint32_t key)
{
    uint32_t at = slotOf(set, key);
    if (at < set.count && set.keys[at] == key)
        return true;
    if (set.count == set.capacity) {
        uint32_t capacity = set.capacity ? 2 * set.capacity : 16;
        auto *grown = (uint32_t *)memRealloc(set.keys, capacity * sizeof(uint32_t));
        if (!grown)
            return false;
        set.keys = grown;
        set.capacity = capacity;
    }
    memmove(&set.keys[at + 1], &set.keys[at], (set.count - at) * sizeof(uint32_t));
    set.keys[at] = key;
    set.count++;
    return true;
}

void setRemove(TrellKeySet &set, uint32_t key)
{
    uint32_t at = slotOf(set, key);
    if (at >= set.count || set.keys[at] != key)
        return;
    memmove(&set.keys[at], &set.keys[at + 1], (set.count - at - 1) * sizeof(uint32_t));
    set.count--;
}

void setFree(TrellKeySet &set)
{
    free(set.keys);
    set = TrellKeySet{};
}

// A set that cannot grow ends its Recording: the reader would otherwise
// meet the item again undescribed, or described twice.
bool markOrEnd(Recording *recording, TrellKeySet &set, uint32_t key)
{
    if (setAdd(set, key))
        return true;
    trellEndRecording(recording, "OUT OF MEMORY", stopOrderly);
    return false;
}

bool live(const Recording *recording)
{
    return !recording->ended && !recording->suspended;
}

Display *firstDisplay()
{
    MetaScreen *screen = proxyState->metaScreens;
    Head *head = screen ? screen->heads : NULL;
    return head ? head->display : NULL;
}

// ---- Visuals ----

bool hasCorrection(const VisualRecord *v)
{
    return v->colorMatricesPresent || v->redCorrection.count || v->greenCorrection.count ||
           v->blueCorrection.count;
}

void fillGl(uint8_t *entry, const VisualRecord *v)
{
    entry[40] = v->glRgba;
    entry[41] = (uint8_t)v->glDoubleBuffer;
    entry[42] = (uint8_t)v->glStereo;
    const uint8_t sizes[11] = {v->glRedSize,       v->glGreenSize,      v->glBlueSize,
                               v->glAlphaSize,     v->glAccumRedSize,   v->glAccumGreenSize,
                               v->glAccumBlueSize, v->glAccumAlphaSize, v->glBufferSize,
                               v->glDepthSize,     v->glStencilSize};
    for (int i = 0; i < 11; i++)
        wirePut32(entry + 44 + 4 * i, sizes[i]);
    wirePut32(entry + 88, v->glAuxBuffers);
    wirePut32(entry + 92, (uint32_t)(int32_t)v->glLevel);
}

// ---- Fonts ----

uint32_t glyphCellCount(const XFontStruct *info)
{
    uint32_t columns = info->max_char_or_byte2 - info->min_char_or_byte2 + 1;
    uint32_t rows = info->max_byte1 - info->min_byte1 + 1;
    return columns * rows;
}

bool writeFont(Recording *recording, const ProxyFont *font, uint32_t id)
{
    uint32_t packedSize = 0;
    PackedFontInfo *packed = font->info ? xfontPackInfo(font->info, &packedSize) : NULL;
    if (font->info && !packed) {
        trellEndRecording(recording, "OUT OF MEMORY", stopOrderly);
        return false;
    }
    const XImage *image = font->glyphImage;
    uint32_t imageBytes = image ? (uint32_t)(image->bytes_per_line * image->height) : 0;
    uint32_t cells = image && font->glyphCells && font->info ? glyphCellCount(font->info) : 0;
    size_t nameLength = strlen(font->name);
    uint32_t length = wirePad4(32 + packedSize + imageBytes + 8 * cells + (uint32_t)nameLength + 1);
    uint8_t *entry = trellReserveMeta(recording, metaFont, length);
    if (!entry) {
        free(packed);
        return false;
    }
    wirePut32(entry + 4, id);
    wirePut32(entry + 8, (uint32_t)font->serial);
    wirePut32(entry + 12, packedSize);
    wirePut32(entry + 16, imageBytes);
    if (image) {
        wirePut16(entry + 20, (uint16_t)image->width);
        wirePut16(entry + 22, (uint16_t)image->height);
        entry[28] = (uint8_t)image->byte_order;
        entry[29] = (uint8_t)image->bitmap_unit;
        entry[30] = (uint8_t)image->bitmap_bit_order;
        entry[31] = (uint8_t)image->bitmap_pad;
    }
    wirePut32(entry + 24, 8 * cells);
    uint8_t *at = entry + 32;
    if (packed)
        memcpy(at, packed, packedSize);
    free(packed);
    at += packedSize;
    if (imageBytes)
        memcpy(at, image->data, imageBytes);
    at += imageBytes;
    for (uint32_t i = 0; i < cells; i++, at += 8) {
        const GlyphCell &cell = font->glyphCells[i];
        wirePut16(at, (uint16_t)cell.x);
        wirePut16(at + 2, (uint16_t)cell.y);
        wirePut16(at + 4, (uint16_t)cell.width);
        wirePut16(at + 6, (uint16_t)cell.height);
    }
    memcpy(at, font->name, nameLength + 1);
    return true;
}

// The font under its serial, then the id as an alias when the id is not
// the one the description named.
void describeFontIn(Recording *recording, ProxyFont *font, uint32_t id)
{
    TrellDescribed *described = trellDescribedOf(recording);
    if (!described)
        return;
    uint32_t serial = (uint32_t)font->serial;
    if (!setHas(described->fonts, serial)) {
        uint32_t named = font->firstId ? font->firstId : id;
        if (!writeFont(recording, font, named) || !markOrEnd(recording, described->fonts, serial) ||
            (named && !markOrEnd(recording, described->fonts, named)))
            return;
    }
    if (id == 0 || setHas(described->fonts, id))
        return;
    uint8_t *entry = trellReserveMeta(recording, metaFontAlias, 12);
    if (!entry)
        return;
    wirePut32(entry + 4, id);
    wirePut32(entry + 8, serial);
    markOrEnd(recording, described->fonts, id);
}

// ---- Atoms ----

void writeAtom(Recording *recording, uint32_t atom, const char *name)
{
    TrellDescribed *described = trellDescribedOf(recording);
    if (!described || described->lastAtom == atom)
        return;
    size_t length = strlen(name);
    uint8_t *entry = trellReserveMeta(recording, metaAtom, wirePad4(8 + (uint32_t)length + 1));
    if (!entry)
        return;
    wirePut32(entry + 4, atom);
    memcpy(entry + 8, name, length);
    described->lastAtom = atom;
}

// ---- Picture formats ----

void writePictFormat(Recording *recording, const RenderPictFormat *format)
{
    TrellDescribed *described = trellDescribedOf(recording);
    if (!described || setHas(described->pictFormats, format->id))
        return;
    ExtensionRecord *render = proxyState->extensions.renderRecord;
    if (render && !recording->seenExtensions[render->major] &&
        !trellDescribeExtension(render, recording, 0))
        return;
    uint32_t visuals = 0;
    bool listed = format->type == 1 && format->bound && format->visuals[0] &&
                  trellRecordsScreen(recording, format->screenNumber);
    while (listed && visuals < renderFormatVisuals && format->visuals[visuals])
        visuals++;
    uint8_t *entry = trellReserveMeta(recording, metaPictureFormat, 24 + 4 * visuals);
    if (!entry)
        return;
    wirePut32(entry + 4, format->id);
    entry[8] = format->type;
    entry[9] = format->depth;
    if (listed)
        wirePut16(entry + 10, format->screenNumber);
    if (format->type == 0)
        wirePut32(entry + 12, format->colormap);
    else
        memcpy(entry + 16, format->channels, sizeof format->channels);
    for (uint32_t i = 0; i < visuals; i++)
        wirePut32(entry + 24 + 4 * i, format->visuals[i]);
    markOrEnd(recording, described->pictFormats, format->id);
}

// ---- XVideo ports ----

void writeXvPort(Recording *recording, uint32_t port, const XvPortRange *range)
{
    TrellDescribed *described = trellDescribedOf(recording);
    if (!described || setHas(described->xvPorts, port))
        return;
    ExtensionRecord *xv = proxyState->extensions.xvRecord;
    if (xv && !recording->seenExtensions[xv->major] && !trellDescribeExtension(xv, recording, 0))
        return;
    uint8_t *entry = trellReserveMeta(recording, metaXvPort, 20);
    if (!entry)
        return;
    wirePut32(entry + 4, port);
    wirePut16(entry + 8, (uint16_t)range->screen->screenNumber);
    wirePut16(entry + 10, (uint16_t)range->adaptorIndex);
    wirePut32(entry + 12, range->basePort);
    wirePut16(entry + 16, range->portCount);
    entry[18] = range->type;
    markOrEnd(recording, described->xvPorts, port);
}

} // namespace

int trellWriteVisual(Recording *recording, const VisualRecord *v)
{
    bool correction = hasCorrection(v);
    bool render = v->renderFormat != 0;
    uint8_t *entry =
        trellReserveMeta(recording, metaVisual, 96 + (correction ? 16 : 0) + (render ? 8 : 0));
    if (!entry)
        return 0;
    wirePut32(entry + 4, v->visualId);
    wirePut16(entry + 8, v->screen);
    entry[10] = v->visualClass;
    entry[11] = v->bitsPerRgb;
    wirePut16(entry + 12, v->depth);
    wirePut16(entry + 14, v->colormapSize);
    wirePut32(entry + 16, v->redMask);
    wirePut32(entry + 20, v->greenMask);
    wirePut32(entry + 24, v->blueMask);
    entry[29] = v->transparentType;
    wirePut16(entry + 30, (uint16_t)v->overlayLayer);
    wirePut32(entry + 32, v->transparentValue);
    wirePut16(entry + 36, v->doubleBufferLevel);
    entry[38] = v->doubleBuffer && proxyState->extensions.dbeRecord ? 1 : 0;
    entry[39] = v->glxVersion && proxyState->extensions.glx.record ? 1 : 0;
    if (entry[39])
        fillGl(entry, v);
    entry[43] = (uint8_t)((correction ? 0x01 : 0) | (render ? 0x02 : 0));
    uint8_t *part = entry + 96;
    if (correction) {
        wirePut32(part, v->colorMatricesPresent ? 1 : 0);
        wirePut32(part + 4, v->redCorrection.count);
        wirePut32(part + 8, v->greenCorrection.count);
        wirePut32(part + 12, v->blueCorrection.count);
        part += 16;
    }
    if (render) {
        wirePut32(part, v->renderFormat);
        wirePut32(part + 4, v->renderAlphaBits);
    }
    return 1;
}

// ---- The sets ----

Recording *trellWriterRecording(const RequestWriter *writer)
{
    if (!writer || writer->reserve != trellReserveEntry)
        return NULL;
    return (Recording *)writer->user;
}

TrellDescribed *trellDescribedOf(Recording *recording)
{
    if (recording->described)
        return recording->described;
    recording->described = (TrellDescribed *)memCalloc(1, sizeof(TrellDescribed));
    if (!recording->described)
        trellEndRecording(recording, "OUT OF MEMORY", stopOrderly);
    return recording->described;
}

void trellForgetDescribed(Recording *recording)
{
    TrellDescribed *described = recording->described;
    if (!described)
        return;
    setFree(described->fonts);
    described->pictFormats.count = 0;
    described->xvPorts.count = 0;
    memset(described->devices, 0, sizeof described->devices);
    described->lastAtom = 0;
}

void trellFreeDescribed(Recording *recording)
{
    TrellDescribed *described = recording->described;
    if (!described)
        return;
    setFree(described->fonts);
    setFree(described->pictFormats);
    setFree(described->xvPorts);
    free(described);
    recording->described = NULL;
}

int trellRecordsScreen(const Recording *recording, uint32_t screen)
{
    return screen < 64 && recording->recordedScreens[screen] != 0;
}

// ---- Visuals ----

int trellEnsureVisualIn(const VisualRecord *visual, Recording *recording)
{
    if (!visual || recording->ended)
        return !recording->ended;
    if (trellVisualDescribed(recording, visual->screen, visual->visualId))
        return 1;
    if (!trellWriteVisual(recording, visual))
        return 0;
    if (trellNoteVisualDescribed(recording, visual->screen, visual->visualId))
        return 1;
    trellEndRecording(recording, "OUT OF MEMORY", stopOrderly);
    return 0;
}

void trellEnsureVisual(const VisualRecord *visual)
{
    if (!visual)
        return;
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (live(recording) && trellRecordsScreen(recording, visual->screen))
            trellEnsureVisualIn(visual, recording);
}

int trellEnsureVisualForWriter(const VisualRecord *visual, RequestWriter *writer)
{
    Recording *recording = trellWriterRecording(writer);
    if (!recording || !visual || !trellRecordsScreen(recording, visual->screen))
        return recording ? !recording->ended : 1;
    return trellEnsureVisualIn(visual, recording);
}

// ---- Fonts ----

void trellRecordFont(ProxyFont *font, uint32_t id, RequestWriter *writer)
{
    // Without its glyphs a font says nothing a reader could draw with; the
    // model forgets only the ids of fonts that have them.
    if (!font->glyphImage)
        return;
    if (writer) {
        Recording *recording = trellWriterRecording(writer);
        if (recording && !recording->ended)
            describeFontIn(recording, font, id);
        return;
    }
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (live(recording) && recording->kinds[kindDrawingMembers])
            describeFontIn(recording, font, id);
}

void trellForgetFontId(uint32_t id)
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (recording->described)
            setRemove(recording->described->fonts, id);
}

// ---- Atoms ----

void trellRecordAtomName(uint32_t atom, const char *name, RequestWriter *writer)
{
    // The predefined atoms every reader knows.
    if (atom <= 68)
        return;
    char *asked = NULL;
    if (!name) {
        Display *display = firstDisplay();
        asked = display ? XGetAtomName(display, atom) : NULL;
        if (!asked) {
            logProblem("UNE", __FILE__, __LINE__);
            return;
        }
        name = asked;
    }
    if (writer) {
        Recording *recording = trellWriterRecording(writer);
        if (recording && !recording->ended)
            writeAtom(recording, atom, name);
    } else {
        for (Recording *recording = trellRecordings; recording; recording = recording->next)
            if (live(recording))
                writeAtom(recording, atom, name);
    }
    if (asked)
        XFree(asked);
}

void trellRecordAtomName(uint32_t atom)
{
    trellRecordAtomName(atom, NULL, NULL);
}

// ---- Picture formats ----

void trellRecordPictFormat(uint32_t formatId, RequestWriter *writer)
{
    auto *format = (const RenderPictFormat *)resLookup(formatId, resKindPictFormat);
    if (!format) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Unknown picture format #%u to record", formatId));
        return;
    }
    if (format->bound && !renderFormatScreen(format)) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Unknown screen %d to record", format->screenNumber));
        return;
    }
    if (writer) {
        Recording *recording = trellWriterRecording(writer);
        if (recording && !recording->ended)
            writePictFormat(recording, format);
        return;
    }
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (live(recording))
            writePictFormat(recording, format);
}

// ---- XVideo ports ----

void trellDescribeXvPort(uint32_t port)
{
    const XvPortRange *range = xvFindPortRange(port);
    if (!range || !range->screen)
        return;
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (live(recording) && trellRecordsScreen(recording, (uint32_t)range->screen->screenNumber))
            writeXvPort(recording, port, range);
}

// ---- Input devices ----

int trellDescribeDevice(uint32_t device, Recording *recording)
{
    if (recording->ended)
        return 0;
    if (device >= 256)
        return 1;
    TrellDescribed *described = trellDescribedOf(recording);
    if (!described)
        return 0;
    if (described->devices[device])
        return 1;
    described->devices[device] = 1;
    Display *display = firstDisplay();
    const XrcDeviceInfo *info = display ? xrcFindDevice(display, device) : NULL;
    if (!info)
        return 1;
    size_t length = info->name ? strlen(info->name) : 0;
    uint8_t *entry =
        trellReserveMeta(recording, metaInputDevice, wirePad4(12 + (uint32_t)length + 1));
    if (!entry)
        return 0;
    wirePut16(entry + 4, device);
    wirePut16(entry + 6, device);
    entry[8] = (uint8_t)info->kind;
    entry[9] = 1;
    wirePut16(entry + 10, (uint32_t)length);
    if (length)
        memcpy(entry + 12, info->name, length);
    return 1;
}

// ---- Questions of a state copy ----

int trellWriterCoversWindow(const ProxyWindow *window, const RequestWriter *writer)
{
    Recording *recording = trellWriterRecording(writer);
    if (!recording)
        return 1;
    const ProxyClient *owner = window->creator;
    if (!owner)
        return window->screen &&
               trellRecordsScreen(recording, (uint32_t)window->screen->screenNumber);
    for (uint32_t i = 0; i < owner->membershipCount; i++) {
        const RecordMembership &m = owner->membershipsBegin[i];
        if (m.recording == recording && trellFilterCovers(m.filter, window))
            return 1;
    }
    return 0;
}

int trellWriterCoversClientScreen(const ProxyClient *client, const MetaScreen *screen,
                                  const RequestWriter *writer)
{
    Recording *recording = trellWriterRecording(writer);
    if (!recording)
        return 1;
    if (!client)
        return screen && trellRecordsScreen(recording, (uint32_t)screen->screenNumber);
    for (uint32_t i = 0; i < client->membershipCount; i++) {
        const RecordMembership &m = client->membershipsBegin[i];
        if (m.recording != recording || m.filter == trellNoWindows)
            continue;
        if (!m.filter || !screen || m.filter->screen == screen)
            return 1;
    }
    return 0;
}
