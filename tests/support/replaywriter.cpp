// support/replaywriter.cpp - keeps the requests of a RequestWriter and
// replays them, ids and atoms mapped, onto another X server.
#include "support/replaywriter.h"

#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace {

uint32_t get32(const uint8_t *at)
{
    uint32_t value;
    memcpy(&value, at, 4);
    return value;
}

void put32(uint8_t *at, uint32_t value)
{
    memcpy(at, &value, 4);
}

// Where a request carries ids, atoms and a value list; mask 0: no list.
struct Layout {
    std::vector<int> ids;
    int maskAt;
    std::vector<int> idBits;   // value-list bits that hold ids
};

const std::map<uint8_t, Layout> &layouts()
{
    static const std::vector<int> windowIdBits = {0, 2, 13, 14}; // pixmaps, colormap, cursor
    static const std::vector<int> gcIdBits = {10, 11, 14, 19};   // tile, stipple, font, clip
    static const std::map<uint8_t, Layout> table = {
        {1, {{4, 8}, 28, windowIdBits}},  // CreateWindow
        {2, {{4}, 8, windowIdBits}},      // ChangeWindowAttributes
        {4, {{4}, 0, {}}},                // DestroyWindow
        {8, {{4}, 0, {}}},                // MapWindow
        {9, {{4}, 0, {}}},                // MapSubwindows
        {16, {{}, 0, {}}},                // InternAtom (a client's, after a snapshot)
        {18, {{4}, 0, {}}},               // ChangeProperty (atoms and data apart)
        {45, {{4}, 0, {}}},               // OpenFont
        {46, {{4}, 0, {}}},               // CloseFont
        {51, {{}, 0, {}}},                // SetFontPath (a snapshot's first request)
        {53, {{4, 8}, 0, {}}},            // CreatePixmap
        {54, {{4}, 0, {}}},               // FreePixmap
        {55, {{4, 8}, 12, gcIdBits}},     // CreateGC
        {56, {{4}, 8, gcIdBits}},         // ChangeGC
        {58, {{4}, 0, {}}},               // SetDashes
        {59, {{4}, 0, {}}},               // SetClipRectangles
        {60, {{4}, 0, {}}},               // FreeGC
        {61, {{4}, 0, {}}},               // ClearArea
        {62, {{4, 8, 12}, 0, {}}},        // CopyArea
        {63, {{4, 8, 12}, 0, {}}},        // CopyPlane
        // What clients draw after a recorded snapshot: drawable and GC.
        {64, {{4, 8}, 0, {}}},            // PolyPoint
        {65, {{4, 8}, 0, {}}},            // PolyLine
        {66, {{4, 8}, 0, {}}},            // PolySegment
        {67, {{4, 8}, 0, {}}},            // PolyRectangle
        {68, {{4, 8}, 0, {}}},            // PolyArc
        {69, {{4, 8}, 0, {}}},            // FillPoly
        {70, {{4, 8}, 0, {}}},            // PolyFillRectangle
        {71, {{4, 8}, 0, {}}},            // PolyFillArc
        {72, {{4, 8}, 0, {}}},            // PutImage
        {76, {{4, 8}, 0, {}}},            // ImageText8
        {77, {{4, 8}, 0, {}}},            // ImageText16
        {78, {{4, 8}, 0, {}}},            // CreateColormap
        {79, {{4}, 0, {}}},               // FreeColormap
        {81, {{4}, 0, {}}},               // InstallColormap
    };
    return table;
}

// Property types whose 32-bit items are resource ids.
bool holdsIds(uint32_t type)
{
    switch (type) {
    case 6:  // CURSOR
    case 7:  // COLORMAP
    case 17: // DRAWABLE
    case 18: // FONT
    case 20: // PIXMAP
    case 33: // WINDOW
        return true;
    default:
        return false;
    }
}

} // namespace

ReplayWriter::ReplayWriter()
{
    writer_.state = 32;
    writer_.reserve = reserve;
    writer_.user = this;
}

ReplayWriter::~ReplayWriter()
{
    if (connection_)
        xcb_disconnect(connection_);
}

uint8_t *ReplayWriter::reserve(void *user, uint8_t major, uint8_t dataByte, uint32_t length)
{
    auto *self = static_cast<ReplayWriter *>(user);
    if (length < 4 || length % 4)
        return nullptr;
    self->requests_.push_back(Request{major, dataByte, std::vector<uint8_t>(length)});
    std::vector<uint8_t> &bytes = self->requests_.back().bytes;
    bytes[0] = major;
    bytes[1] = dataByte;
    return bytes.data();
}

uint32_t ReplayWriter::mapped(uint32_t sourceId) const
{
    auto found = ids_.find(sourceId);
    return found == ids_.end() ? 0 : found->second;
}

uint32_t ReplayWriter::id(uint32_t sourceId)
{
    if (sourceId <= 1) // None, CopyFromParent, ParentRelative
        return sourceId;
    auto found = ids_.find(sourceId);
    if (found != ids_.end())
        return found->second;
    uint32_t fresh = xcb_generate_id(connection_);
    ids_[sourceId] = fresh;
    return fresh;
}

uint32_t ReplayWriter::atom(uint32_t sourceAtom)
{
    if (sourceAtom <= 68) // the predefined atoms are the same everywhere
        return sourceAtom;
    auto found = atoms_.find(sourceAtom);
    if (found != atoms_.end())
        return found->second;
    std::string name = atomName_(sourceAtom);
    uint32_t target = 0;
    if (!name.empty()) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(name.size()), name.data()),
            nullptr);
        if (reply)
            target = reply->atom;
        free(reply);
    }
    atoms_[sourceAtom] = target;
    return target;
}

void ReplayWriter::mapValues(uint8_t *values, const uint8_t *end, uint32_t mask,
                             const std::vector<int> &idBits)
{
    for (int bit = 0; bit < 32 && values + 4 <= end; bit++) {
        if (!(mask & (1u << bit)))
            continue;
        for (int idBit : idBits)
            if (idBit == bit)
                put32(values, id(get32(values)));
        values += 4;
    }
}

void ReplayWriter::mapProperty(Request &request)
{
    uint8_t *bytes = request.bytes.data();
    uint32_t type = get32(bytes + 12);
    put32(bytes + 8, atom(get32(bytes + 8)));
    put32(bytes + 12, atom(type));
    uint32_t items = get32(bytes + 20);
    if (bytes[16] != 32 || 24 + uint64_t(items) * 4 > request.bytes.size())
        return;
    for (uint32_t i = 0; i < items; i++) {
        uint8_t *item = bytes + 24 + 4 * i;
        // WM_HINTS: icon pixmap, icon window, icon mask and window group.
        bool hintId = type == 35 && (i == 3 || i == 4 || i == 7 || i == 8);
        if (type == 4) // ATOM
            put32(item, atom(get32(item)));
        else if ((holdsIds(type) || hintId) && ids_.count(get32(item)))
            put32(item, ids_[get32(item)]);
    }
}

// The picture and glyph-set ids at byte 4 of every request the state copy
// writes, CreatePicture's drawable, alpha map and clip mask; formats are
// the same on a server of the same build.
void ReplayWriter::mapRender(Request &request)
{
    uint8_t *bytes = request.bytes.data();
    size_t size = request.bytes.size();
    // Composite, Trapezoids, Triangles, TriStrip, TriFan and FillRectangles
    // begin with an operator; their pictures follow it.
    switch (request.data) {
    case 8:
        for (size_t at : {8, 12, 16})
            if (at + 4 <= size && get32(bytes + at))
                put32(bytes + at, id(get32(bytes + at)));
        return;
    case 10:
    case 11:
    case 12:
    case 13:
        for (size_t at : {8, 12})
            if (at + 4 <= size)
                put32(bytes + at, id(get32(bytes + at)));
        return;
    case 26:
        if (size >= 12)
            put32(bytes + 8, id(get32(bytes + 8)));
        return;
    }
    if (size >= 8)
        put32(bytes + 4, id(get32(bytes + 4)));
    if (request.data == 4 && size >= 20) { // CreatePicture
        put32(bytes + 8, id(get32(bytes + 8)));
        mapValues(bytes + 20, bytes + size, get32(bytes + 16), {1, 6});
    }
}

bool ReplayWriter::map(Request &request, std::string *problem)
{
    if (renderMajor && request.major == renderMajor) {
        mapRender(request);
        return true;
    }
    auto extension = extensionIds_.find(request.major);
    if (extension != extensionIds_.end()) {
        for (int at : extension->second)
            if (size_t(at) + 4 <= request.bytes.size())
                put32(request.bytes.data() + at, id(get32(request.bytes.data() + at)));
        return true;
    }
    auto found = layouts().find(request.major);
    if (found == layouts().end()) {
        *problem = "no mapping for major " + std::to_string(request.major);
        return false;
    }
    const Layout &layout = found->second;
    uint8_t *bytes = request.bytes.data();
    size_t size = request.bytes.size();
    for (int at : layout.ids)
        if (size_t(at) + 4 <= size)
            put32(bytes + at, id(get32(bytes + at)));
    if (layout.maskAt && size_t(layout.maskAt) + 4 <= size)
        mapValues(bytes + layout.maskAt + 4, bytes + size, get32(bytes + layout.maskAt),
                  layout.idBits);
    if (request.major == 18 && size >= 24)
        mapProperty(request);
    return true;
}

std::string ReplayWriter::replay(const std::string &display, int screenNumber,
                                 uint32_t sourceRoot, uint32_t sourceColormap,
                                 const AtomName &atomName)
{
    atomName_ = atomName;
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_))
        return "cannot connect to " + display;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && screens.rem; i++)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return "no screen " + std::to_string(screenNumber) + " on " + display;
    ids_[sourceRoot] = screens.data->root;
    ids_[sourceColormap] = screens.data->default_colormap;
    for (const Request &kept : requests_) {
        Request request = kept; // the kept ones stay in the source's ids
        std::string problem;
        if (!map(request, &problem))
            return problem;
        struct iovec parts[3] = {};
        parts[2].iov_base = request.bytes.data();
        parts[2].iov_len = request.bytes.size();
        xcb_protocol_request_t protocol = {1, nullptr, request.major, 1};
        if (!xcb_send_request(connection_, 0, &parts[2], &protocol))
            return "cannot send major " + std::to_string(request.major);
    }
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
        if (event->response_type == 0) {
            auto *error = reinterpret_cast<xcb_generic_error_t *>(event);
            errors_.push_back({error->error_code, error->major_code, error->resource_id});
        }
        free(event);
    }
    if (xcb_connection_has_error(connection_))
        return "the connection to " + display + " broke";
    return errors_.empty() ? "" : std::to_string(errors_.size()) + " X errors";
}
