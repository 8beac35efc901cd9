// e2e/roadload_e2e_test.cpp - the program's road under load, seen by raw
// clients of both byte orders: images larger than a read or an output chunk
// come back byte for byte, also to a client that reads one byte at a time
// and from a drawable whose pixels are converted; a client whose display
// stopped, or that reads none of its replies, is paused rather than
// buffered without bound, and gets everything in order afterwards; a paused
// client that hangs up is let go at once, and one that floods image
// requests and leaves stalls no bystander; many
// clients pipelining at once each get their replies and errors once, in
// order, with the right contents.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "support/wirebytes.h"

#include <X11/X.h>
#include <X11/Xatom.h>
#include <X11/Xproto.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Resident memory of a process in KB; -1 when it is gone.
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A raw client of either byte order with what its setup told.
struct Peer : RawClient {
    bool msb = false;
    RawSetup setup;
    uint32_t pixmapsOn =
        0; // the drawable new pixmaps take their screen and visual from; 0: the root

    bool start(const std::string &display, bool msbFirst)
    {
        msb = msbFirst;
        return connect(display) && rawSetup(fd, msb, &setup);
    }
    RawRequest request(uint8_t major, uint8_t data = 0) const
    {
        return RawRequest(msb, major, data);
    }
    // The bytes in odd-sized pieces that cut requests anywhere, with a
    // pause now and then.
    bool sendInPieces(const Bytes &bytes)
    {
        static const size_t pieces[] = {1, 4093, 7, 65537, 131071, 3, 262147, 65535, 11};
        size_t done = 0;
        for (int i = 0; done < bytes.size(); i++) {
            size_t n = std::min(pieces[i % 9], bytes.size() - done);
            if (!send(Bytes(bytes.begin() + (long)done, bytes.begin() + (long)(done + n))))
                return false;
            done += n;
            if (i % 4 == 3)
                sleepMs(2);
        }
        return true;
    }
    // n bytes, each by a read of its own, pausing now and then; fewer
    // after 10 s of silence.
    Bytes receiveByteWise(size_t n)
    {
        Bytes bytes;
        while (bytes.size() < n) {
            uint8_t byte;
            ssize_t r = recv(fd, &byte, 1, MSG_DONTWAIT);
            if (r == 1) {
                bytes.push_back(byte);
                if (bytes.size() % 100000 == 0)
                    sleepMs(3);
                continue;
            }
            pollfd entry = {fd, POLLIN, 0};
            if (r == 0 || (errno != EAGAIN && errno != EINTR) || poll(&entry, 1, 10000) != 1)
                break;
        }
        return bytes;
    }
    // The next packet, a reply whole; empty or short at a time-out.
    Bytes next(bool byteWise = false)
    {
        auto take = [&](size_t n) { return byteWise ? receiveByteWise(n) : receive(n, 20000); };
        Bytes packet = take(32);
        if (packet.size() == 32 && packet[0] == 1) {
            Bytes rest = take(4 * (size_t)wireGet32(&packet[4], msb));
            packet.insert(packet.end(), rest.begin(), rest.end());
        }
        return packet;
    }
};

// What a packet is, for failure messages.
std::string describe(const Peer &peer, const Bytes &packet)
{
    if (packet.size() < 32)
        return "only " + std::to_string(packet.size()) + " bytes";
    return "type " + std::to_string(packet[0]) + " code " + std::to_string(packet[1]) +
           " sequence " + std::to_string(wireGet16(&packet[2], peer.msb));
}

// ---- Images ----

// The layout of one image as a connection's setup gives it.
struct ImageLayout {
    uint32_t planes = 1, bitsPerPixel = 1, bytesPerLine = 0;
    bool msbBytes = false, msbBits = false;
    uint32_t unit = 32;

    ImageLayout(const RawSetup &setup, uint8_t format, uint8_t depth, uint32_t width)
        : msbBytes(setup.imageMsb), msbBits(setup.bitmapMsb), unit(setup.scanlineUnit)
    {
        uint32_t pad = setup.scanlinePad;
        if (format == ZPixmap) {
            for (const RawPixmapFormat &f : setup.formats)
                if (f.depth == depth) {
                    bitsPerPixel = f.bitsPerPixel;
                    pad = f.scanlinePad;
                }
        } else if (format == XYPixmap) {
            planes = depth;
        }
        bytesPerLine = (width * bitsPerPixel + pad - 1) / pad * pad / 8;
    }
    size_t rowBytes() const { return (size_t)planes * bytesPerLine; }
    // Where the bit of pixel x of a 1-bit row lies: its byte and mask.
    size_t bitByte(uint32_t x, uint8_t *mask) const
    {
        uint32_t within = x % unit, s = msbBits ? unit - 1 - within : within;
        uint32_t byte = msbBytes ? unit / 8 - 1 - s / 8 : s / 8;
        *mask = (uint8_t)(1u << (s % 8));
        return x / unit * (unit / 8) + byte;
    }
    // The byte offset of byte i (from the least significant) of the
    // multi-byte pixel x.
    size_t pixelByte(uint32_t x, uint32_t i) const
    {
        uint32_t n = bitsPerPixel / 8;
        return (size_t)x * n + (msbBytes ? n - 1 - i : i);
    }
};

// A pixel of the test pattern: varied in every bit, different for every
// seed.
uint32_t patternPixel(uint32_t x, uint32_t y, uint32_t seed, uint8_t depth)
{
    uint32_t h = x * 0x9E3779B1u ^ (y + seed) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return depth >= 32 ? h : h & ((1u << depth) - 1);
}

// Rows first .. first + rows - 1 of the pattern in the layout, planes
// apart for an XY-pixmap (most significant first).
Bytes encodeRows(const ImageLayout &l, uint8_t depth, uint32_t width, uint32_t first, uint32_t rows,
                 uint32_t seed)
{
    Bytes data(l.rowBytes() * rows, 0);
    for (uint32_t plane = 0; plane < l.planes; plane++)
        for (uint32_t r = 0; r < rows; r++) {
            uint8_t *row = &data[((size_t)plane * rows + r) * l.bytesPerLine];
            for (uint32_t x = 0; x < width; x++) {
                uint32_t pixel = patternPixel(x, first + r, seed, depth);
                if (l.bitsPerPixel == 1) {
                    uint32_t bit = l.planes > 1 ? l.planes - 1 - plane : 0;
                    uint8_t mask;
                    size_t at = l.bitByte(x, &mask);
                    if (pixel >> bit & 1)
                        row[at] |= mask;
                } else {
                    for (uint32_t i = 0; i < l.bitsPerPixel / 8; i++)
                        row[l.pixelByte(x, i)] = (uint8_t)(pixel >> (8 * i));
                }
            }
        }
    return data;
}

// The pixels of image data in the layout, row by row.
std::vector<uint32_t> decodeImage(const ImageLayout &l, const uint8_t *data, uint32_t width,
                                  uint32_t height)
{
    std::vector<uint32_t> pixels((size_t)width * height, 0);
    for (uint32_t plane = 0; plane < l.planes; plane++)
        for (uint32_t y = 0; y < height; y++) {
            const uint8_t *row = data + ((size_t)plane * height + y) * l.bytesPerLine;
            for (uint32_t x = 0; x < width; x++) {
                uint32_t &pixel = pixels[(size_t)y * width + x];
                if (l.bitsPerPixel == 1) {
                    uint8_t mask;
                    pixel = pixel << 1 | ((row[l.bitByte(x, &mask)] & mask) ? 1 : 0);
                } else {
                    for (uint32_t i = 0; i < l.bitsPerPixel / 8; i++)
                        pixel |= uint32_t(row[l.pixelByte(x, i)]) << (8 * i);
                }
            }
        }
    return pixels;
}

// "" when the pixels are the pattern's, else the first that is not.
std::string patternDiffers(const std::vector<uint32_t> &pixels, uint32_t width, uint32_t height,
                           uint32_t seed, uint8_t depth)
{
    if (pixels.size() != (size_t)width * height)
        return "no image";
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++)
            if (pixels[(size_t)y * width + x] != patternPixel(x, y, seed, depth))
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
    return "";
}

// A pixmap filled with the pattern by PutImage requests of assorted sizes
// up to the largest the connection takes without BIG-REQUESTS.
struct ImageCase {
    const char *name;
    uint8_t putFormat; // XYBitmap, XYPixmap or ZPixmap
    uint8_t depth;
    uint16_t width, height;
    uint8_t getFormat; // of the GetImage that reads it back
};

// The row counts of the PutImage requests: the largest request, one of
// about 100 KB, the largest again, one row; over and over.
std::vector<uint32_t> bandRows(size_t rowBytes, uint32_t maxRequestBytes, uint32_t height)
{
    uint32_t most = (uint32_t)((maxRequestBytes - 24) / rowBytes);
    uint32_t sizes[] = {most, std::max<uint32_t>(1, (uint32_t)(100000 / rowBytes)), most, 1};
    std::vector<uint32_t> rows;
    for (uint32_t done = 0, i = 0; done < height; done += rows.back(), i++)
        rows.push_back(std::min(sizes[i % 4], height - done));
    return rows;
}

// The requests that create the pixmap and its GC and fill the pixmap with
// the pattern.
Bytes fillRequests(const Peer &peer, const ImageCase &c, uint32_t seed, uint32_t pixmap,
                   uint32_t gc)
{
    const uint32_t imageDepth = c.putFormat == XYBitmap ? 1 : c.depth;
    ImageLayout put(peer.setup, c.putFormat == XYBitmap ? XYPixmap : c.putFormat,
                    (uint8_t)imageDepth, c.width);
    Bytes stream = peer.request(X_CreatePixmap, c.depth)
                       .u32(pixmap)
                       .u32(peer.pixmapsOn ? peer.pixmapsOn : peer.setup.root)
                       .u16(c.width)
                       .u16(c.height)
                       .done();
    // Foreground 1 and background 0: a bitmap's bits are the pixels.
    Bytes gcRequest = peer.request(X_CreateGC)
                          .u32(gc)
                          .u32(pixmap)
                          .u32(GCForeground | GCBackground)
                          .u32(1)
                          .u32(0)
                          .done();
    stream.insert(stream.end(), gcRequest.begin(), gcRequest.end());
    uint32_t y = 0;
    for (uint32_t rows :
         bandRows(put.rowBytes(), 4 * std::min(peer.setup.maxRequestLength, 65535u), c.height)) {
        Bytes data = encodeRows(put, (uint8_t)imageDepth, c.width, y, rows, seed);
        Bytes request = peer.request(X_PutImage, c.putFormat)
                            .u32(pixmap)
                            .u32(gc)
                            .u16(c.width)
                            .u16(rows)
                            .u16(0)
                            .u16(y)
                            .u8(0)
                            .u8(imageDepth)
                            .u16(0)
                            .raw(data.data(), data.size())
                            .done();
        EXPECT_LE(request.size(), 4 * (size_t)peer.setup.maxRequestLength);
        stream.insert(stream.end(), request.begin(), request.end());
        y += rows;
    }
    return stream;
}

Bytes getImageRequest(const Peer &peer, const ImageCase &c, uint32_t pixmap)
{
    return peer.request(X_GetImage, c.getFormat)
        .u32(pixmap)
        .u16(0)
        .u16(0)
        .u16(c.width)
        .u16(c.height)
        .u32(0xFFFFFFFF)
        .done();
}

// Creates the pixmap, puts the pattern and reads it back; the GetImage
// reply whole, empty with a failure when anything else came. The pixmap
// is freed unless kept.
Bytes imageRoundTrip(Peer &peer, const ImageCase &c, uint32_t seed, bool byteWise = false,
                     bool keep = false)
{
    const uint32_t pixmap = peer.setup.base + 0x10, gc = peer.setup.base + 0x11;
    Bytes stream = fillRequests(peer, c, seed, pixmap, gc);
    std::vector<Bytes> tail = {getImageRequest(peer, c, pixmap),
                               peer.request(X_FreeGC).u32(gc).done()};
    if (!keep)
        tail.push_back(peer.request(X_FreePixmap).u32(pixmap).done());
    for (const Bytes &request : tail)
        stream.insert(stream.end(), request.begin(), request.end());
    if (!peer.sendInPieces(stream)) {
        ADD_FAILURE() << "the requests were not taken";
        return {};
    }
    Bytes reply = peer.next(byteWise);
    if (reply.size() < 32 || reply[0] != 1) {
        ADD_FAILURE() << "GetImage: " << describe(peer, reply);
        return {};
    }
    return reply;
}

// The pattern's pixels read back from a GetImage reply; "" when they are.
std::string replyDiffers(const Peer &peer, const Bytes &reply, const ImageCase &c, uint32_t seed)
{
    if (reply.size() < 32)
        return "no reply";
    ImageLayout got(peer.setup, c.getFormat, c.depth, c.width);
    if (reply.size() - 32 < got.rowBytes() * c.height)
        return "a reply of " + std::to_string(reply.size()) + " bytes";
    if (reply[1] != c.depth)
        return "depth " + std::to_string(reply[1]);
    return patternDiffers(decodeImage(got, &reply[32], c.width, c.height), c.width, c.height, seed,
                          c.depth);
}

// The rows of 1-bit images are whole units (no pad bits); the Z-pixmap of
// depth 24 has 32 bits per pixel. 2592 x 809 bits and 809 x 81 pixels are
// 262116 bytes: with its header the largest ordinary request. Every
// image read back is about 1 MB.
const ImageCase imageCases[] = {
    {"bitmap", XYBitmap, 1, 2592, 3236, XYPixmap},
    {"XY-pixmap of depth 1", XYPixmap, 1, 2592, 3236, XYPixmap},
    {"Z-pixmap of depth 1", ZPixmap, 1, 2592, 3236, ZPixmap},
    {"XY-pixmap of depth 24", XYPixmap, 24, 832, 324, XYPixmap},
    {"Z-pixmap of depth 24", ZPixmap, 24, 809, 324, ZPixmap},
};

typedef ProgramFixture RoadLoad;

TEST_F(RoadLoad, LargeImagesComeBackByteExactInBothByteOrders)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "most significant byte first" : "least significant byte first");
        Peer through, direct;
        ASSERT_TRUE(through.start(proxy, msb)) << run->log();
        ASSERT_TRUE(direct.start(real(), msb));
        ASSERT_GE(through.setup.maxRequestLength, 65535u);
        uint32_t seed = msb ? 1000 : 0;
        for (const ImageCase &c : imageCases) {
            SCOPED_TRACE(c.name);
            seed++;
            Bytes expected = imageRoundTrip(direct, c, seed);
            ASSERT_EQ(replyDiffers(direct, expected, c, seed), "");
            Bytes got = imageRoundTrip(through, c, seed);
            EXPECT_EQ(replyDiffers(through, got, c, seed), "") << run->log();
            // The same image in the same layout: the very bytes, after the
            // sequence number.
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(std::equal(got.begin() + 4, got.end(), expected.begin() + 4));
        }
    }
}

// What a client reads one byte at a time equals, byte for byte, what a
// client that reads in large pieces gets for the same requests.
TEST_F(RoadLoad, AReaderOfOneByteAtATimeGetsTheBytesOfAnyOther)
{
    const ImageCase &c = imageCases[4];
    Bytes stream[2];
    for (bool byteWise : {false, true}) {
        SCOPED_TRACE(byteWise ? "byte-wise" : "whole");
        Peer peer;
        ASSERT_TRUE(peer.start(proxy, true));
        // A reply, an error and the image, in one stream.
        Bytes first = peer.request(X_GetInputFocus).done();
        Bytes bad = peer.request(X_GetAtomName).u32(0x3FFFFFF0).done();
        first.insert(first.end(), bad.begin(), bad.end());
        ASSERT_TRUE(peer.send(first));
        for (int i = 0; i < 2; i++) {
            Bytes packet = peer.next(byteWise);
            ASSERT_EQ(packet.size(), 32u);
            stream[byteWise].insert(stream[byteWise].end(), packet.begin(), packet.end());
        }
        Bytes reply = imageRoundTrip(peer, c, 7, byteWise);
        EXPECT_EQ(replyDiffers(peer, reply, c, 7), "") << run->log();
        stream[byteWise].insert(stream[byteWise].end(), reply.begin(), reply.end());
    }
    ASSERT_GT(stream[0].size(), 1000000u);
    ASSERT_EQ(stream[1].size(), stream[0].size());
    EXPECT_TRUE(stream[1] == stream[0]);
}

// ---- A drawable whose pixels are converted ----

struct EmulatedLoad : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"emulateVisual", "PseudoColor8"}); }
};

// Images of a pixmap of the emulated visual, larger than a chunk, from a
// client of the other byte order: the display holds each index in all
// three channels, and the client reads back the indexes it put.
TEST_F(EmulatedLoad, LargeImagesOfAnEmulatedPixmapAreConvertedBothWays)
{
    const ImageCase cases[] = {
        {"Z-pixmap", ZPixmap, 8, 1024, 768, ZPixmap},
        {"XY-pixmap", XYPixmap, 8, 1024, 768, XYPixmap},
    };
    Peer through, direct;
    ASSERT_TRUE(through.start(proxy, true)) << run->log();
    ASSERT_TRUE(direct.start(real(), false));
    // A window of the emulated visual: its pixmaps take the visual.
    uint32_t visual = 0;
    for (const RawVisual &v : through.setup.visuals)
        if (v.depth == 8 && v.visualClass == PseudoColor)
            visual = v.id;
    ASSERT_NE(visual, 0u);
    const uint32_t colormap = through.setup.base + 1, window = through.setup.base + 2;
    Bytes prepare = through.request(X_CreateColormap, AllocNone)
                        .u32(colormap)
                        .u32(through.setup.root)
                        .u32(visual)
                        .done();
    Bytes create = through.request(X_CreateWindow, 8)
                       .u32(window)
                       .u32(through.setup.root)
                       .u16(0)
                       .u16(0)
                       .u16(16)
                       .u16(16)
                       .u16(0)
                       .u16(InputOutput)
                       .u32(visual)
                       .u32(CWBorderPixel | CWColormap)
                       .u32(0)
                       .u32(colormap)
                       .done();
    prepare.insert(prepare.end(), create.begin(), create.end());
    ASSERT_TRUE(through.send(prepare));
    through.pixmapsOn = window;
    uint32_t seed = 40;
    for (const ImageCase &c : cases) {
        SCOPED_TRACE(c.name);
        seed++;
        Bytes reply = imageRoundTrip(through, c, seed, false, true);
        EXPECT_EQ(replyDiffers(through, reply, c, seed), "") << run->log();
        // The pixmap as the display holds it, at its own depth.
        const uint32_t pixmap = through.setup.base + 0x10;
        ImageCase carrier = {c.name, ZPixmap, direct.setup.rootDepth, c.width, c.height, ZPixmap};
        ASSERT_TRUE(direct.send(getImageRequest(direct, carrier, pixmap)));
        Bytes shown = direct.next();
        ASSERT_GE(shown.size(), 32u);
        ASSERT_EQ(shown[0], 1) << describe(direct, shown);
        ImageLayout layout(direct.setup, ZPixmap, shown[1], c.width);
        ASSERT_GE(shown.size() - 32, layout.rowBytes() * c.height);
        std::vector<uint32_t> pixels = decodeImage(layout, &shown[32], c.width, c.height);
        for (uint32_t &pixel : pixels)
            pixel = (pixel & 0xFFFFFF) % 0x010101 == 0 ? (pixel & 0xFFFFFF) / 0x010101 : 0xFFFF;
        EXPECT_EQ(patternDiffers(pixels, c.width, c.height, seed, c.depth), "");
        ASSERT_TRUE(through.send(through.request(X_FreePixmap).u32(pixmap).done()));
    }
}

// ---- Flow control ----

// The pixmap a flood paints: bands of rows of a depth-24 pixmap, one
// PutImage each, over and over; mostBytes is what the program may take in
// while the display is stopped.
struct FloodShape {
    const char *name;
    uint16_t width, band, bands;
    size_t mostBytes;
    uint16_t height() const { return (uint16_t)(band * bands); }
};

// Request i of a flood: band i % bands in the pattern of seed i; behind
// every eighth a GetInputFocus.
Bytes floodRequest(const Peer &peer, const FloodShape &f, uint32_t i, uint32_t pixmap, uint32_t gc)
{
    ImageLayout layout(peer.setup, ZPixmap, 24, f.width);
    uint32_t y = i % f.bands * f.band;
    Bytes data = encodeRows(layout, 24, f.width, y, f.band, i);
    Bytes request = peer.request(X_PutImage, ZPixmap)
                        .u32(pixmap)
                        .u32(gc)
                        .u16(f.width)
                        .u16(f.band)
                        .u16(0)
                        .u16(y)
                        .u8(0)
                        .u8(24)
                        .u16(0)
                        .raw(data.data(), data.size())
                        .done();
    if (i % 8 == 7) {
        Bytes focus = peer.request(X_GetInputFocus).done();
        request.insert(request.end(), focus.begin(), focus.end());
    }
    return request;
}

// "" when the pixmap's image holds, in every band, the last flood request
// that went to it.
std::string floodImageDiffers(const Peer &peer, const FloodShape &f, const Bytes &reply,
                              uint32_t requests)
{
    if (reply.size() < 32 || reply[0] != 1)
        return "GetImage: " + describe(peer, reply);
    ImageLayout layout(peer.setup, ZPixmap, 24, f.width);
    if (reply.size() - 32 < layout.rowBytes() * f.height())
        return "a short image";
    std::vector<uint32_t> pixels = decodeImage(layout, &reply[32], f.width, f.height());
    for (uint32_t band = 0; band < f.bands && band < requests; band++) {
        uint32_t last = (requests - 1 - band) / f.bands * f.bands + band;
        for (uint32_t y = band * f.band; y < (band + 1) * f.band; y++)
            for (uint32_t x = 0; x < f.width; x++)
                if (pixels[(size_t)y * f.width + x] != patternPixel(x, y, last, 24))
                    return "band " + std::to_string(band) + " is not request " +
                           std::to_string(last);
    }
    return "";
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

void setBlocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// A client floods its link while the display is stopped: the program
// stops reading it rather than taking megabytes, and once the display
// goes on every request arrives and every reply comes, in order. A
// request larger than a chunk takes an oversized chunk of its own.
TEST_F(RoadLoad, AStoppedDisplayPausesAFloodingClientAndAllArrivesAfter)
{
    const FloodShape shapes[] = {
        {"requests of 8 KB", 256, 8, 32, 1536u << 10},
        {"requests of 252 KB", 1024, 63, 4, 3u << 20},
    };
    for (const FloodShape &f : shapes) {
        SCOPED_TRACE(f.name);
        Peer client;
        ASSERT_TRUE(client.start(proxy, false));
        const uint32_t pixmap = client.setup.base + 1, gc = client.setup.base + 2;
        Bytes prepare = client.request(X_CreatePixmap, 24)
                            .u32(pixmap)
                            .u32(client.setup.root)
                            .u16(f.width)
                            .u16(f.height())
                            .done();
        for (const Bytes &request : {client.request(X_CreateGC).u32(gc).u32(pixmap).u32(0).done(),
                                     client.request(X_GetInputFocus).done()})
            prepare.insert(prepare.end(), request.begin(), request.end());
        ASSERT_TRUE(client.send(prepare));
        ASSERT_EQ(client.next().size(), 32u);
        uint32_t sequence = 3;

        ASSERT_EQ(kill(xvfb->pid(), SIGSTOP), 0);
        setBlocking(client.fd, false);
        const size_t giveUp = 32u << 20, filled = 256u << 10;
        size_t accepted = 0, offset = 0;
        uint32_t requests = 0;
        Bytes request = floodRequest(client, f, 0, pixmap, gc);
        const auto waitedEnough = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (accepted < giveUp) {
            ssize_t w = write(client.fd, request.data() + offset, request.size() - offset);
            if (w > 0) {
                accepted += (size_t)w;
                offset += (size_t)w;
                if (offset == request.size()) {
                    request = floodRequest(client, f, ++requests, pixmap, gc);
                    offset = 0;
                }
                continue;
            }
            // Two seconds without room once more than the socket holds went
            // in: the program reads no more. Before that it may only be slow
            // to begin on a loaded machine, and is waited for.
            pollfd entry = {client.fd, POLLOUT, 0};
            if (poll(&entry, 1, 2000) == 0 &&
                (accepted > filled || std::chrono::steady_clock::now() > waitedEnough))
                break;
        }
        ASSERT_EQ(kill(xvfb->pid(), SIGCONT), 0);
        EXPECT_GT(accepted, filled) << "the flood never filled the road" << run->log();
        EXPECT_LT(accepted, f.mostBytes) << "bytes taken while the display was stopped";

        // The request cut by the last write, then the image of the pixmap.
        setBlocking(client.fd, true);
        Bytes rest(request.begin() + (long)offset, request.end());
        if (offset)
            requests++;
        else
            rest.clear();
        Bytes get = client.request(X_GetImage, ZPixmap)
                        .u32(pixmap)
                        .u16(0)
                        .u16(0)
                        .u16(f.width)
                        .u16(f.height())
                        .u32(0xFFFFFFFF)
                        .done();
        rest.insert(rest.end(), get.begin(), get.end());
        ASSERT_TRUE(client.send(rest));
        for (uint32_t i = 0; i < requests; i++) {
            sequence++;
            if (i % 8 != 7)
                continue;
            Bytes reply = client.next();
            ASSERT_TRUE(reply.size() == 32 && reply[0] == 1 &&
                        wireGet16(&reply[2], client.msb) == ++sequence)
                << "request " << i << ": " << describe(client, reply) << run->log();
        }
        Bytes image = client.next();
        EXPECT_EQ(image.size() >= 32 ? wireGet16(&image[2], client.msb) : 0, ++sequence);
        EXPECT_EQ(floodImageDiffers(client, f, image, requests), "");
    }
}

// A client floods requests for images of 256 KB without reading any reply,
// then hangs up: only a few megabytes of images are asked of the display
// for it, its hang-up is seen although it is no longer read, and a
// bystander's round trips stay short before, during and after.
TEST_F(RoadLoad, AClientThatFloodsImageRequestsAndHangsUpStallsNoOther)
{
    start(XvfbOptions(), {"logTypes", "Clients"}); // the clients' stops logged
    Peer bystander, flooder;
    ASSERT_TRUE(bystander.start(proxy, false));
    ASSERT_TRUE(flooder.start(proxy, false));
    const Bytes focus = bystander.request(X_GetInputFocus).done();
    int64_t slowestMs = 0;
    uint32_t sequence = 0;
    auto roundTrip = [&] {
        auto start = std::chrono::steady_clock::now();
        Bytes reply = bystander.send(focus) ? bystander.next() : Bytes();
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
        slowestMs = std::max(slowestMs, ms);
        return reply.size() == 32 && reply[0] == 1 &&
               wireGet16(&reply[2], bystander.msb) == ++sequence;
    };

    Bytes image = flooder.request(X_GetImage, ZPixmap)
                      .u32(flooder.setup.root)
                      .u16(0)
                      .u16(0)
                      .u16(256)
                      .u16(256)
                      .u32(0xFFFFFFFF)
                      .done();
    Bytes flood;
    for (int i = 0; i < 20000; i++)
        flood.insert(flood.end(), image.begin(), image.end());
    setBlocking(flooder.fd, false);
    size_t sent = 0;
    for (pollfd entry = {flooder.fd, POLLOUT, 0}; sent < flood.size();) {
        ssize_t w = write(flooder.fd, flood.data() + sent, flood.size() - sent);
        if (w > 0)
            sent += (size_t)w;
        else if (poll(&entry, 1, 1000) == 0)
            break; // the program reads the flooder no more
    }
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(roundTrip()) << run->log();
    size_t stopsBefore = run->count("stopped (");
    flooder.close();
    bool seen = false;
    ProxyRun::waitUntil(30000, [&] {
        if (!roundTrip())
            return true;
        seen = seen || run->count("stopped (") > stopsBefore;
        return seen && sequence >= 30;
    });
    EXPECT_TRUE(seen) << "the flooder's hang-up was not seen\n" << run->log();
    EXPECT_GE(sequence, 30u) << "the bystander's round trips failed";
    EXPECT_LT(slowestMs, 1000) << "ms of the bystander's slowest round trip";
}

// A client that another client's server grab holds is not read, yet its
// hang-up is seen at once, not when the grab ends.
TEST_F(RoadLoad, AClientHeldByAServerGrabIsStoppedWhenItHangsUp)
{
    start(XvfbOptions(), {"logTypes", "Clients"}); // the clients' stops logged
    Peer grabber, held;
    ASSERT_TRUE(grabber.start(proxy, false));
    ASSERT_TRUE(held.start(proxy, true));
    ASSERT_TRUE(grabber.send(
        joined({grabber.request(X_GrabServer).done(), grabber.request(X_GetInputFocus).done()})));
    ASSERT_EQ(grabber.next().size(), 32u) << run->log();
    ASSERT_TRUE(held.send(held.request(X_GetInputFocus).done()));
    EXPECT_TRUE(held.receive(32, 300).empty()) << "answered during another client's grab";
    size_t stopsBefore = run->count("stopped (");
    held.close();
    EXPECT_TRUE(ProxyRun::waitUntil(10000, [&] { return run->count("stopped (") > stopsBefore; }))
        << run->log();
    ASSERT_TRUE(grabber.send(
        joined({grabber.request(X_UngrabServer).done(), grabber.request(X_GetInputFocus).done()})));
    EXPECT_EQ(grabber.next().size(), 32u);
}

// How much a process grew at most until its memory held still for a
// second (at most 15 s), from before.
long growthKb(pid_t pid, long before)
{
    long most = before, previous = -1;
    for (int steady = 0, waited = 0; steady < 4 && waited < 15000; waited += 250) {
        sleepMs(250);
        long now = residentKb(pid);
        most = std::max(most, now);
        steady = now == previous ? steady + 1 : 0;
        previous = now;
    }
    return most - before;
}

// A client asks for 64 MB of images and reads nothing: the program stops
// reading the client's link rather than holding the images, and when the
// client reads, every image comes whole and in order. The program's own
// output is counted in chunks: an image of 1 MB takes an oversized chunk
// of its own, one of 48 KB most of an ordinary one.
TEST_F(RoadLoad, AClientThatReadsNothingPausesItsLinkAndGetsEverythingAfter)
{
    const struct {
        ImageCase image;
        uint32_t images;
        long mostKb; // the program's growth allowed meanwhile
    } cases[] = {
        {{"images of 48 KB", ZPixmap, 24, 128, 96, ZPixmap}, 1365, 4 * 1024},
        {{"images of 1 MB", ZPixmap, 24, 512, 512, ZPixmap}, 64, 24 * 1024},
    };
    for (const auto &t : cases) {
        const ImageCase &c = t.image;
        SCOPED_TRACE(c.name);
        Peer client;
        ASSERT_TRUE(client.start(proxy, false));
        const uint32_t pixmap = client.setup.base + 1, gc = client.setup.base + 2;
        Bytes prepare = fillRequests(client, c, 3, pixmap, gc);
        Bytes focus = client.request(X_GetInputFocus).done();
        prepare.insert(prepare.end(), focus.begin(), focus.end());
        ASSERT_TRUE(client.send(prepare));
        ASSERT_EQ(client.next().size(), 32u) << run->log();
        uint32_t sequence = 2 + (uint32_t)bandRows(4 * c.width, 4 * 65535, c.height).size() + 1;

        // Before each image the pixel at the origin takes the image's number.
        Bytes flood;
        for (uint32_t i = 0; i < t.images; i++)
            for (const Bytes &request :
                 {client.request(X_ChangeGC).u32(gc).u32(GCForeground).u32(i).done(),
                  client.request(X_PolyFillRectangle)
                      .u32(pixmap)
                      .u32(gc)
                      .u16(0)
                      .u16(0)
                      .u16(1)
                      .u16(1)
                      .done(),
                  getImageRequest(client, c, pixmap)})
                flood.insert(flood.end(), request.begin(), request.end());
        flood.insert(flood.end(), focus.begin(), focus.end());
        long before = residentKb(run->pid());
        ASSERT_TRUE(client.send(flood));
        long grown = growthKb(run->pid(), before);
        EXPECT_LT(grown, t.mostKb) << "KB the program grew by while the client read nothing";

        ImageLayout layout(client.setup, ZPixmap, 24, c.width);
        for (uint32_t i = 0; i < t.images; i++) {
            SCOPED_TRACE("image " + std::to_string(i));
            sequence += 3;
            Bytes reply = client.next();
            ASSERT_TRUE(reply.size() >= 32 && reply[0] == 1 &&
                        wireGet16(&reply[2], client.msb) == (sequence & 0xFFFF))
                << describe(client, reply);
            ASSERT_EQ(reply.size(), 32 + layout.rowBytes() * c.height);
            std::vector<uint32_t> pixels = decodeImage(layout, &reply[32], c.width, c.height);
            EXPECT_EQ(pixels[0], i);
            pixels[0] = patternPixel(0, 0, 3, 24);
            ASSERT_EQ(patternDiffers(pixels, c.width, c.height, 3, 24), "");
        }
        Bytes last = client.next();
        EXPECT_TRUE(last.size() == 32 && last[0] == 1 &&
                    wireGet16(&last[2], client.msb) == ((sequence + 1) & 0xFFFF))
            << describe(client, last);
    }
}

// ---- Many clients pipelining at once ----

struct KnownAtom {
    const char *name;
    uint32_t atom;
};

const KnownAtom knownAtoms[] = {
    {"PRIMARY", XA_PRIMARY},   {"SECONDARY", XA_SECONDARY}, {"ARC", XA_ARC},
    {"ATOM", XA_ATOM},         {"CARDINAL", XA_CARDINAL},   {"FONT", XA_FONT},
    {"INTEGER", XA_INTEGER},   {"STRING", XA_STRING},       {"WINDOW", XA_WINDOW},
    {"WM_HINTS", XA_WM_HINTS}, {"WM_NAME", XA_WM_NAME},     {"WM_CLASS", XA_WM_CLASS},
};
const uint32_t knownCount = sizeof knownAtoms / sizeof knownAtoms[0];

// An answer a client waits for.
struct Awaited {
    enum Kind { focus, internAtom, atomName, badAtom, property } kind;
    uint16_t sequence;
    uint32_t value;   // the known atom's index, or the bad atom
    std::string text; // the property's value
};

// What the next answer must be; "" when the packet is it.
std::string answerDiffers(const Peer &peer, const Bytes &packet, const Awaited &awaited,
                          const Bytes &focus)
{
    if (wireGet16(&packet[2], peer.msb) != awaited.sequence)
        return describe(peer, packet) + " in place of " + std::to_string(awaited.sequence);
    if ((packet[0] == 0) != (awaited.kind == Awaited::badAtom))
        return describe(peer, packet);
    const uint8_t *p = packet.data();
    switch (awaited.kind) {
    case Awaited::focus:
        return packet.size() == 32 && std::equal(p + 4, p + 32, focus.begin() + 4) ? "" : "focus";
    case Awaited::internAtom:
        return wireGet32(p + 8, peer.msb) == knownAtoms[awaited.value].atom ? "" : "atom";
    case Awaited::atomName: {
        std::string name = knownAtoms[awaited.value].name;
        return wireGet16(p + 8, peer.msb) == name.size() && packet.size() >= 32 + name.size() &&
                       std::equal(name.begin(), name.end(), p + 32)
                   ? ""
                   : "atom name";
    }
    case Awaited::badAtom:
        return p[1] == BadAtom && wireGet32(p + 4, peer.msb) == awaited.value &&
                       p[10] == X_GetAtomName
                   ? ""
                   : "error " + describe(peer, packet);
    case Awaited::property:
        return p[1] == 8 && wireGet32(p + 8, peer.msb) == XA_STRING &&
                       wireGet32(p + 16, peer.msb) == awaited.text.size() &&
                       packet.size() >= 32 + awaited.text.size() &&
                       std::equal(awaited.text.begin(), awaited.text.end(), p + 32)
                   ? ""
                   : "property";
    }
    return "";
}

// The requests of client index: a named window of its own, count requests
// of every kind in a seeded mix, then its window's name read back and a
// last round trip. *awaited gets the answers in order.
Bytes pipelineRequests(const Peer &peer, uint32_t index, uint32_t count,
                       std::deque<Awaited> *awaited)
{
    const uint32_t window = peer.setup.base | 1;
    Bytes stream = peer.request(X_CreateWindow, 0)
                       .u32(window)
                       .u32(peer.setup.root)
                       .u16(0)
                       .u16(0)
                       .u16(1)
                       .u16(1)
                       .u16(0)
                       .u16(InputOutput)
                       .u32(0)
                       .u32(0)
                       .done();
    std::string name = "client " + std::to_string(index);
    Bytes named = peer.request(X_ChangeProperty, PropModeReplace)
                      .u32(window)
                      .u32(XA_WM_NAME)
                      .u32(XA_STRING)
                      .u8(8)
                      .u8(0)
                      .u16(0)
                      .u32(name.size())
                      .raw((const uint8_t *)name.data(), name.size())
                      .done();
    stream.insert(stream.end(), named.begin(), named.end());
    uint16_t sequence = 2;
    uint32_t random = index * 7919 + 17;
    for (uint32_t i = 0; i < count; i++) {
        random = random * 1103515245 + 12345;
        uint32_t choice = (random >> 16) % 6, known = (random >> 8) % knownCount;
        sequence++;
        Bytes request;
        switch (choice) {
        case 0:
            request = peer.request(X_GetInputFocus).done();
            awaited->push_back({Awaited::focus, sequence, 0, ""});
            break;
        case 1: {
            std::string text = knownAtoms[known].name;
            request = peer.request(X_InternAtom, 0)
                          .u16(text.size())
                          .u16(0)
                          .raw((const uint8_t *)text.data(), text.size())
                          .done();
            awaited->push_back({Awaited::internAtom, sequence, known, ""});
            break;
        }
        case 2:
            request = peer.request(X_GetAtomName).u32(knownAtoms[known].atom).done();
            awaited->push_back({Awaited::atomName, sequence, known, ""});
            break;
        case 3: request = peer.request(X_NoOperation).done(); break;
        case 4:
            name = "client " + std::to_string(index) + " request " + std::to_string(i);
            request = peer.request(X_ChangeProperty, PropModeReplace)
                          .u32(window)
                          .u32(XA_WM_NAME)
                          .u32(XA_STRING)
                          .u8(8)
                          .u8(0)
                          .u16(0)
                          .u32(name.size())
                          .raw((const uint8_t *)name.data(), name.size())
                          .done();
            break;
        default:
            request = peer.request(X_GetAtomName).u32(0x3FFF0000 + i).done();
            awaited->push_back({Awaited::badAtom, sequence, 0x3FFF0000 + i, ""});
        }
        stream.insert(stream.end(), request.begin(), request.end());
    }
    for (const Bytes &request :
         {peer.request(X_GetProperty, 0).u32(window).u32(XA_WM_NAME).u32(0).u32(0).u32(100).done(),
          peer.request(X_GetInputFocus).done()})
        stream.insert(stream.end(), request.begin(), request.end());
    awaited->push_back({Awaited::property, ++sequence, 0, name});
    awaited->push_back({Awaited::focus, ++sequence, 0, ""});
    return stream;
}

// One client writes its requests as fast as the program takes them and
// reads what comes meanwhile; "" when every answer came once, in order,
// with its contents.
std::string pipelineClient(Peer &peer, uint32_t index, uint32_t count, const Bytes &focus)
{
    std::deque<Awaited> awaited;
    Bytes stream = pipelineRequests(peer, index, count, &awaited);
    setBlocking(peer.fd, false);
    size_t sent = 0;
    Bytes input, chunk(65536);
    // The program reads up to 64 KiB of each client per pass, about 4000
    // of these requests: between its turns a client hears nothing while the
    // 31 others' shares are handled, seconds of the program's CPU, which a
    // loaded machine stretches to tens of seconds (20 to 87 s seen beside
    // 16 busy processes). Only a much longer silence means lost answers.
    while (!awaited.empty()) {
        pollfd entry = {peer.fd, (short)(POLLIN | (sent < stream.size() ? POLLOUT : 0)), 0};
        if (poll(&entry, 1, 300000) != 1)
            return std::to_string(awaited.size()) + " answers never came";
        if (sent < stream.size()) {
            ssize_t w =
                write(peer.fd, stream.data() + sent, std::min<size_t>(stream.size() - sent, 65536));
            sent += w > 0 ? (size_t)w : 0;
        }
        ssize_t r = read(peer.fd, chunk.data(), chunk.size());
        if (r == 0)
            return "the connection ended";
        if (r < 0)
            continue;
        input.insert(input.end(), chunk.begin(), chunk.begin() + r);
        size_t at = 0;
        while (input.size() - at >= 32) {
            size_t length =
                input[at] == 1 ? 32 + 4 * (size_t)wireGet32(&input[at + 4], peer.msb) : 32;
            if (input.size() - at < length)
                break;
            Bytes packet(input.begin() + (long)at, input.begin() + (long)(at + length));
            at += length;
            if (awaited.empty())
                return "more than was asked: " + describe(peer, packet);
            std::string wrong = answerDiffers(peer, packet, awaited.front(), focus);
            if (!wrong.empty())
                return wrong;
            awaited.pop_front();
        }
        input.erase(input.begin(), input.begin() + (long)at);
    }
    return input.empty() ? "" : "more than was asked";
}

// The GetInputFocus reply a client of that byte order gets.
Bytes focusReply(const std::string &display, bool msb)
{
    Peer peer;
    if (!peer.start(display, msb) || !peer.send(peer.request(X_GetInputFocus).done()))
        return {};
    return peer.next();
}

TEST_F(RoadLoad, ThirtyTwoClientsPipeliningAtOnceGetEveryAnswerInOrder)
{
    const uint32_t clients = 32, count = 10000;
    Bytes focus[2] = {focusReply(proxy, false), focusReply(proxy, true)};
    ASSERT_EQ(focus[0].size(), 32u) << run->log();
    ASSERT_EQ(focus[1].size(), 32u);
    // All connected first: under load the program admits one new client
    // per pass of its loop, and the clients are to pipeline at once.
    std::vector<Peer> peers(clients);
    for (uint32_t i = 0; i < clients; i++)
        ASSERT_TRUE(peers[i].start(proxy, i % 2)) << "client " << i << run->log();
    std::vector<std::string> outcomes(clients);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < clients; i++)
        threads.emplace_back(
            [&, i] { outcomes[i] = pipelineClient(peers[i], i, count, focus[i % 2]); });
    for (std::thread &thread : threads)
        thread.join();
    for (uint32_t i = 0; i < clients; i++)
        EXPECT_EQ(outcomes[i], "") << "client " << i;
}

} // namespace
