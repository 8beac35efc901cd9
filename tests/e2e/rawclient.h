// e2e/rawclient.h - a raw X protocol connection to a display by name, for
// tests that check exact bytes, sequence numbers and how a connection ends.
#pragma once
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "support/rawio.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

// One pixmap format of a setup reply.
struct RawPixmapFormat {
    uint8_t depth, bitsPerPixel, scanlinePad;
};

// One visual of the first screen.
struct RawVisual {
    uint32_t id;
    uint8_t depth, visualClass;
};

// What a client learns from an accepted setup reply.
struct RawSetup {
    uint32_t base = 0; // the resource id base
    uint32_t root = 0; // the first screen's root
    uint8_t rootDepth = 0;
    // How the server lays out images: byte order and bitmap bit order
    // (1: most significant first), scanline unit and pad in bits.
    uint8_t imageMsb = 0, bitmapMsb = 0, scanlineUnit = 0, scanlinePad = 0;
    uint32_t maxRequestLength = 0; // in 4-byte units
    std::vector<RawPixmapFormat> formats;
    std::vector<RawVisual> visuals; // of the first screen
};

// Sends a setup in the byte order on the connected socket and reads the
// reply; true when the server accepted and the reply holds its first screen.
inline bool rawSetup(int fd, bool msb, RawSetup *out)
{
    std::vector<uint8_t> setup = msb ? std::vector<uint8_t>{'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0}
                                     : std::vector<uint8_t>{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (!rawWriteAll(fd, setup))
        return false;
    std::vector<uint8_t> head = rawReceive(fd, 8, 60000);
    if (head.size() != 8 || head[0] != 1)
        return false;
    std::vector<uint8_t> body = rawReceive(fd, 4 * (size_t)wireGet16(&head[6], msb), 60000);
    if (body.size() < 32)
        return false;
    size_t screen = 32 + ((wireGet16(&body[16], msb) + 3) & ~3u) + 8 * (size_t)body[21];
    if (body.size() < screen + 40)
        return false;
    out->base = wireGet32(&body[4], msb);
    out->root = wireGet32(&body[screen], msb);
    out->rootDepth = body[screen + 38];
    out->maxRequestLength = wireGet16(&body[18], msb);
    out->imageMsb = body[22];
    out->bitmapMsb = body[23];
    out->scanlineUnit = body[24];
    out->scanlinePad = body[25];
    out->formats.clear();
    for (size_t at = screen - 8 * (size_t)body[21]; at < screen; at += 8)
        out->formats.push_back({body[at], body[at + 1], body[at + 2]});
    out->visuals.clear();
    size_t at = screen + 40;
    for (int depths = body[screen + 39]; depths > 0 && at + 8 <= body.size(); depths--) {
        size_t visuals = wireGet16(&body[at + 2], msb), end = at + 8 + 24 * visuals;
        for (size_t v = at + 8; v + 24 <= body.size() && v < end; v += 24)
            out->visuals.push_back({wireGet32(&body[v], msb), body[at], body[v + 4]});
        at = end;
    }
    return true;
}

// A request in the byte order of its client; done() pads it and fills in
// its length.
struct RawRequest {
    bool msb;
    std::vector<uint8_t> bytes;
    RawRequest(bool msbFirst, uint8_t major, uint8_t data = 0)
        : msb(msbFirst), bytes{major, data, 0, 0}
    {
    }
    RawRequest &u8(uint32_t v)
    {
        bytes.push_back((uint8_t)v);
        return *this;
    }
    RawRequest &u16(uint32_t v)
    {
        wireAppend16(bytes, v, msb);
        return *this;
    }
    RawRequest &u32(uint32_t v)
    {
        wireAppend32(bytes, v, msb);
        return *this;
    }
    RawRequest &raw(const uint8_t *data, size_t n)
    {
        bytes.insert(bytes.end(), data, data + n);
        return *this;
    }
    RawRequest &raw(const std::vector<uint8_t> &data) { return raw(data.data(), data.size()); }
    std::vector<uint8_t> done()
    {
        while (bytes.size() % 4)
            bytes.push_back(0);
        wirePut16(bytes, 2, (uint32_t)bytes.size() / 4, msb);
        return bytes;
    }
};

// A raw protocol connection to a display, for exact sequence checks.
struct RawClient {
    std::string reason; // the text of a refused setup
    int fd = -1;
    ~RawClient() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool connect(const std::string &display)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
                 display.c_str() + 1);
        return ::connect(fd, (sockaddr *)&address, sizeof address) == 0;
    }
    bool send(const std::vector<uint8_t> &bytes) { return rawWriteAll(fd, bytes); }
    // n bytes within the time-out; fewer at end of input or time-out.
    std::vector<uint8_t> receive(size_t n, int timeoutMs = 60000)
    {
        return rawReceive(fd, n, timeoutMs);
    }
    // Sends the setup and reads the whole answer; its status byte (a refusal
    // leaves its text in reason).
    int setup()
    {
        if (!send({'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
            return -1;
        std::vector<uint8_t> head = receive(8);
        if (head.size() != 8)
            return -1;
        size_t rest = 4 * (size_t)le16(&head[6]);
        std::vector<uint8_t> body = receive(rest);
        if (body.size() != rest)
            return -1;
        if (head[0] == 0)
            reason.assign(body.begin(), body.begin() + (head[1] < rest ? head[1] : rest));
        return head[0];
    }
    // True when the other side ended the connection within the time-out;
    // whatever arrived before the end is dropped.
    bool endedWithin(int timeoutMs)
    {
        uint8_t chunk[4096];
        for (;;) {
            pollfd entry = {fd, POLLIN, 0};
            if (poll(&entry, 1, timeoutMs) != 1)
                return false;
            ssize_t r = read(fd, chunk, sizeof chunk);
            if (r <= 0)
                return true;
        }
    }
    // count GetInputFocus requests at once; true when the replies carry the
    // sequence numbers first .. first + count - 1.
    bool pipelinedFocus(int count, uint32_t first)
    {
        std::vector<uint8_t> requests;
        for (int i = 0; i < count; i++)
            requests.insert(requests.end(), {X_GetInputFocus, 0, 1, 0});
        if (!send(requests))
            return false;
        std::vector<uint8_t> replies = receive(32 * (size_t)count, 20000);
        if (replies.size() != 32 * (size_t)count)
            return false;
        for (int i = 0; i < count; i++) {
            const uint8_t *reply = &replies[32 * (size_t)i];
            if (reply[0] != 1 || le16(&reply[2]) != ((first + (uint32_t)i) & 0xFFFF))
                return false;
        }
        return true;
    }
};

// A raw client of either byte order: its setup, its packets read whole, and
// the questions it asks.
struct OrderedRawClient {
    RawClient raw;
    RawSetup setup;
    bool msb = false;
    bool connect(const std::string &display, bool msbFirst)
    {
        msb = msbFirst;
        return raw.connect(display) && rawSetup(raw.fd, msb, &setup);
    }
    // The next packet: a reply whole, an event or an error.
    std::vector<uint8_t> next()
    {
        std::vector<uint8_t> packet = raw.receive(32);
        if (packet.size() == 32 && packet[0] == 1) {
            std::vector<uint8_t> rest = raw.receive(4 * (size_t)wireGet32(packet, 4, msb));
            packet.insert(packet.end(), rest.begin(), rest.end());
        }
        return packet;
    }
    std::vector<uint8_t> ask(const std::vector<uint8_t> &request)
    {
        return raw.send(request) ? next() : std::vector<uint8_t>();
    }
    // QueryExtension: {major, first event}, both 0 when absent.
    std::pair<uint8_t, uint8_t> extension(const std::string &name)
    {
        RawRequest query(msb, X_QueryExtension);
        query.u16((uint32_t)name.size()).u16(0).raw((const uint8_t *)name.data(), name.size());
        std::vector<uint8_t> reply = ask(query.done());
        if (reply.size() < 32 || reply[0] != 1 || reply[8] == 0)
            return {0, 0};
        return {reply[9], reply[10]};
    }
};
