// support/replaywriter.cpp - keeps the requests of a RequestWriter and
// replays them, ids and atoms mapped, onto another X server.
#include "support/replaywriter.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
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
    for (auto &[base, connection] : clients_)
        xcb_disconnect(connection);
    if (connection_)
        xcb_disconnect(connection_);
}

void ReplayWriter::clientGone(uint32_t base, uint8_t closeDownMode)
{
    gone_.push_back({requests_.size(), base, closeDownMode});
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

xcb_connection_t *ReplayWriter::connectionOf(uint32_t sourceId, std::string *problem)
{
    uint32_t base = sourceId & ~sourceIdMask;
    if (!sourceIdMask || !base)
        return connection_;
    auto found = clients_.find(base);
    if (found != clients_.end())
        return found->second;
    xcb_connection_t *connection = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        *problem = "cannot connect to " + display_;
        return nullptr;
    }
    return clients_[base] = connection;
}

// A round trip: the target has handled every request sent before; their
// errors are kept.
void ReplayWriter::sync(xcb_connection_t *connection)
{
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
        if (event->response_type == 0) {
            auto *error = reinterpret_cast<xcb_generic_error_t *>(event);
            auto sent = sent_.find({connection, error->full_sequence});
            int request = sent == sent_.end() ? -1 : sent->second;
            errors_.push_back({error->error_code, error->major_code, error->resource_id,
                               error->minor_code, request});
        }
        free(event);
    }
}

// The gone client's connection is killed from the root's connection, not
// just closed: the target lets go of its resources (or keeps them, by its
// close-down mode) before the next request, as the source did.
void ReplayWriter::close(const Gone &gone)
{
    if (!sourceIdMask)
        return;
    for (auto it = ids_.begin(); it != ids_.end();)
        it = (it->first & ~sourceIdMask) == gone.base ? ids_.erase(it) : std::next(it);
    auto found = clients_.find(gone.base);
    if (found == clients_.end())
        return;
    xcb_connection_t *connection = found->second;
    clients_.erase(found);
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    uint32_t handle = xcb_generate_id(connection); // a resource KillClient can name
    xcb_create_pixmap(connection, screen->root_depth, handle, screen->root, 1, 1);
    if (gone.mode)
        xcb_set_close_down_mode(connection, gone.mode);
    sync(connection);
    if (last_)
        sync(last_);
    xcb_kill_client(connection_, handle);
    sync(connection_);
    xcb_disconnect(connection);
    // A later connection may get the same address.
    sent_.erase(sent_.lower_bound({connection, 0}), sent_.upper_bound({connection, UINT32_MAX}));
    if (last_ == connection)
        last_ = nullptr;
}

uint32_t ReplayWriter::id(uint32_t sourceId)
{
    if (sourceId <= 1) // None, CopyFromParent, ParentRelative
        return sourceId;
    auto found = ids_.find(sourceId);
    if (found != ids_.end())
        return found->second;
    xcb_connection_t *owner = connectionOf(sourceId, &connectProblem_);
    if (!owner)
        return 0;
    uint32_t fresh = xcb_generate_id(owner);
    ids_[sourceId] = fresh;
    if (!maker_)
        maker_ = owner;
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

// The ids of a RENDER request: pictures, glyph sets, cursors and drawables,
// the value list's alpha map and clip mask; formats are the same on a
// server of the same build.
void ReplayWriter::mapRender(Request &request)
{
    uint8_t *bytes = request.bytes.data();
    size_t size = request.bytes.size();
    auto mapAt = [&](size_t at) {
        if (at + 4 <= size)
            put32(bytes + at, id(get32(bytes + at)));
    };
    switch (request.data) {
    case 4: // CreatePicture: its drawable, then the values
        mapAt(4);
        mapAt(8);
        if (size >= 20)
            mapValues(bytes + 20, bytes + size, get32(bytes + 16), {1, 6});
        return;
    case 5: // ChangePicture
        mapAt(4);
        if (size >= 12)
            mapValues(bytes + 12, bytes + size, get32(bytes + 8), {1, 6});
        return;
    case 8: // Composite: an operator, then source, mask and destination
        for (size_t at : {8, 12, 16})
            if (at + 4 <= size && get32(bytes + at))
                mapAt(at);
        return;
    case 10: // Trapezoids, Triangles, TriStrip, TriFan: source, destination
    case 11:
    case 12:
    case 13:
        mapAt(8);
        mapAt(12);
        return;
    case 18: // ReferenceGlyphSet: the new name, the set it names
    case 27: // CreateCursor: the cursor, its picture
        mapAt(4);
        mapAt(8);
        return;
    case 23: // CompositeGlyphs8, 16 and 32
    case 24:
    case 25:
        mapGlyphs(request);
        return;
    case 26: // FillRectangles: an operator, then the destination
        mapAt(8);
        return;
    case 31: // CreateAnimCursor: the cursor, then pairs of a cursor and a delay
        for (size_t at = 4; at + 4 <= size; at += at == 4 ? 4 : 8)
            mapAt(at);
        return;
    default:
        mapAt(4);
    }
}

// CompositeGlyphs: source, destination and glyph set, then the items: a
// run of glyphs behind an 8-byte head whose count byte 255 means that a
// glyph set to draw on with follows.
void ReplayWriter::mapGlyphs(Request &request)
{
    uint8_t *bytes = request.bytes.data();
    size_t size = request.bytes.size();
    if (size < 28)
        return;
    for (size_t at : {8, 12, 20})
        put32(bytes + at, id(get32(bytes + at)));
    size_t glyphSize = request.data == 23 ? 1 : request.data == 24 ? 2 : 4;
    for (size_t at = 28; at + 8 <= size;) {
        uint8_t count = bytes[at];
        if (count == 255) {
            if (at + 12 > size)
                return;
            put32(bytes + at + 8, id(get32(bytes + at + 8)));
            at += 12;
        } else {
            at += 8 + (count * glyphSize + 3) / 4 * 4;
        }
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
    display_ = display;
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
    size_t nextGone = 0;
    for (size_t index = 0; index < requests_.size(); index++) {
        for (; nextGone < gone_.size() && gone_[nextGone].before <= index; nextGone++)
            close(gone_[nextGone]);
        Request request = requests_[index]; // the kept ones stay in the source's ids
        std::string problem;
        maker_ = nullptr;
        if (!map(request, &problem))
            return problem;
        if (!connectProblem_.empty())
            return connectProblem_;
        xcb_connection_t *on = maker_ ? maker_ : last_ ? last_ : connection_;
        if (last_ && on != last_)
            sync(last_);
        last_ = on;
        struct iovec parts[3] = {};
        parts[2].iov_base = request.bytes.data();
        parts[2].iov_len = request.bytes.size();
        xcb_protocol_request_t protocol = {1, nullptr, request.major, 1};
        uint64_t sequence = xcb_send_request64(on, 0, &parts[2], &protocol);
        if (!sequence)
            return "cannot send major " + std::to_string(request.major);
        sent_[{on, uint32_t(sequence)}] = int(index);
    }
    for (; nextGone < gone_.size(); nextGone++)
        close(gone_[nextGone]);
    for (auto &[base, connection] : clients_)
        sync(connection);
    sync(connection_);
    if (xcb_connection_has_error(connection_))
        return "the connection to " + display + " broke";
    for (auto &[base, connection] : clients_)
        if (xcb_connection_has_error(connection))
            return "a connection to " + display + " broke";
    return errors_.empty() ? "" : std::to_string(errors_.size()) + " X errors";
}
