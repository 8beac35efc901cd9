// support/replaywriter.h - a RequestWriter that keeps every request written
// to it and replays them onto another X server: every resource id of the
// requests becomes an id of a target connection's range, the source's root
// window and default colormap become the target's, and atoms travel by
// name. With a target of the same configuration (same visuals, same screen
// size) the replayed state can then be compared with the source through
// stock clients, ids mapped.
//
// Given the source's resource-id mask, each source client's resources are
// made on a target connection of that client's own, which closes where the
// client went (clientGone), so that the target frees what the source freed
// and a later client of the same id base starts afresh. A request goes on
// the connection of the first id it names for the first time (the one it
// makes), else on the last one used; a switch waits for the target to
// have handled the last connection's requests, so the order holds.
//
// The requests are read in the proxy's byte order, which is the host's
// (little-endian only). Requests the mapping does not know make replay()
// fail rather than send ids it cannot translate.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Proxy/road/displaylink.h"

typedef struct xcb_connection_t xcb_connection_t;

struct ReplayedError {
    uint8_t code;
    uint8_t major;
    uint32_t value; // the bad value, as the target saw it
    uint16_t minor;
    int request; // index in requests(); -1 when no kept request caused it
};

class ReplayWriter {
public:
    ReplayWriter();
    ~ReplayWriter();
    ReplayWriter(const ReplayWriter &) = delete;
    ReplayWriter &operator=(const ReplayWriter &) = delete;

    RequestWriter *writer() { return &writer_; }
    struct Request {
        uint8_t major;
        uint8_t data;
        std::vector<uint8_t> bytes; // the whole request; bytes 0-3 as reserved
    };
    // As written: in the source's ids.
    const std::vector<Request> &requests() const { return requests_; }

    // The name of a source atom (asked of the source display); "" when it
    // has none.
    using AtomName = std::function<std::string(uint32_t)>;
    // Connects to display and sends every kept request there, mapped, on
    // the screen's root and default colormap, then waits for the target to
    // have handled them. Empty, or what went wrong (the target's X errors
    // are in errors()). The connection stays open, so what it created lives
    // until the writer is destroyed.
    std::string replay(const std::string &display, int screen, uint32_t sourceRoot,
                       uint32_t sourceColormap, const AtomName &atomName);
    const std::vector<ReplayedError> &errors() const { return errors_; }
    // The target's id of a source id; 0 when the requests never named it.
    uint32_t mapped(uint32_t sourceId) const;
    const std::map<uint32_t, uint32_t> &ids() const { return ids_; }
    // The requests of an extension's major carry ids at these offsets (the
    // copy writes one request kind per extension).
    void mapIdsAt(uint8_t major, const std::vector<int> &offsets)
    {
        extensionIds_[major] = offsets;
    }
    xcb_connection_t *connection() const { return connection_; }
    // RENDER's major on source and target alike (servers of one build), so
    // that its requests are replayed with their ids mapped; 0: none.
    uint8_t renderMajor = 0;
    // The source's resource-id mask; 0: every resource on one connection,
    // which no client's going closes.
    uint32_t sourceIdMask = 0;
    // The source client of the id base went, with its close-down mode (0
    // destroys its resources), after the requests kept so far.
    void clientGone(uint32_t base, uint8_t closeDownMode);

private:
    struct Gone {
        size_t before; // index of the first request after the going
        uint32_t base;
        uint8_t mode;
    };
    static uint8_t *reserve(void *user, uint8_t major, uint8_t dataByte, uint32_t length);
    xcb_connection_t *connectionOf(uint32_t sourceId, std::string *problem);
    void sync(xcb_connection_t *connection);
    void close(const Gone &gone);
    uint32_t id(uint32_t sourceId);
    uint32_t atom(uint32_t sourceAtom);
    bool map(Request &request, std::string *problem);
    void mapValues(uint8_t *values, const uint8_t *end, uint32_t mask,
                   const std::vector<int> &idBits);
    void mapProperty(Request &request);
    void mapRender(Request &request);
    void mapGlyphs(Request &request);

    RequestWriter writer_{};
    std::vector<Request> requests_;
    std::map<uint32_t, uint32_t> ids_;
    std::map<uint32_t, uint32_t> atoms_;
    std::map<uint8_t, std::vector<int>> extensionIds_;
    std::vector<ReplayedError> errors_;
    std::vector<Gone> gone_;
    // Per connection, xcb's full sequence of each request: its index.
    std::map<std::pair<xcb_connection_t *, uint32_t>, int> sent_;
    AtomName atomName_;
    std::string display_;
    xcb_connection_t *connection_ = nullptr;         // the root's, atoms, and every id with mask 0
    std::map<uint32_t, xcb_connection_t *> clients_; // by source id base
    xcb_connection_t *last_ = nullptr;               // of the last request sent
    xcb_connection_t *maker_ = nullptr;              // of the first id the mapped request made
    std::string connectProblem_;
};
