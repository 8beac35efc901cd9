// e2e/fidelity_e2e_test.cpp - the program answers unusual and malformed
// requests as the real server does: the same bytes go to the program and to
// its Xvfb directly, from clients of both byte orders, and the answers must
// be alike (errors with their code, bad value, opcodes and sequence number;
// replies byte for byte). Some cases come a byte at a time, so that the
// program's parser meets every partial header a slow client can leave.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "support/wirebytes.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// One connection's view for building a case's requests.
struct Sender {
    bool msb;
    RawSetup setup;
    RawRequest request(uint8_t major, uint8_t data = 0) const
    {
        return RawRequest(msb, major, data);
    }
    uint32_t id(uint32_t n) const { return setup.base + n; }
};

struct FidelityCase {
    const char *name;
    // The bytes to send, in writes of their own; a GetInputFocus follows.
    std::vector<Bytes> (*build)(const Sender &sender);
    bool bigRequests = false; // BIG-REQUESTS enabled before the bytes
    bool byteAtATime = false; // each byte a write of its own
};

// A visual id that no screen of the test's Xvfb has.
constexpr uint32_t missingVisual = 0x7FFF;

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes createWindow(const Sender &s, uint8_t depth, uint32_t id, uint32_t parent, uint32_t visual)
{
    return s.request(X_CreateWindow, depth)
        .u32(id)
        .u32(parent)
        .u16(0)
        .u16(0)
        .u16(10)
        .u16(10)
        .u16(0)
        .u16(InputOutput)
        .u32(visual)
        .u32(0)
        .done();
}

// The request in BIG-REQUESTS form: length field 0, then its 32-bit length,
// one word longer than the request.
Bytes bigForm(const Sender &s, Bytes request)
{
    Bytes word = s.request(0).u32((uint32_t)request.size() / 4 + 1).done();
    request.insert(request.begin() + 4, word.begin() + 4, word.end());
    request[2] = request[3] = 0;
    return request;
}

const FidelityCase fidelityCases[] = {
    {"WarpPointer from a source the pointer is not in to no window",
     [](const Sender &s) -> std::vector<Bytes> {
         return {s.request(X_WarpPointer)
                     .u32(s.setup.root)
                     .u32(s.id(0x100))
                     .u16(30000)
                     .u16(30000)
                     .u16(1)
                     .u16(1)
                     .u16(5)
                     .u16(5)
                     .done()};
     }},
    {"WarpPointer to no window without a source",
     [](const Sender &s) -> std::vector<Bytes> {
         return {s.request(X_WarpPointer)
                     .u32(0)
                     .u32(s.id(0x100))
                     .u16(0)
                     .u16(0)
                     .u16(0)
                     .u16(0)
                     .u16(5)
                     .u16(5)
                     .done()};
     }},
    {"an error of a core request whose data byte is set",
     [](const Sender &s) -> std::vector<Bytes> {
         return {createWindow(s, 24, s.id(1), s.id(0x200), 0)};
     }},
    {"CreateWindow with a visual the screen lacks",
     [](const Sender &s) -> std::vector<Bytes> {
         return {createWindow(s, 0, s.id(1), s.setup.root, missingVisual)};
     }},
    {"CreateColormap with a visual the screen lacks",
     [](const Sender &s) -> std::vector<Bytes> {
         return {s.request(X_CreateColormap, AllocNone)
                     .u32(s.id(1))
                     .u32(s.setup.root)
                     .u32(missingVisual)
                     .done()};
     }},
    {"OpenFont of no font, and of a font's name with a NUL and more behind it",
     [](const Sender &s) -> std::vector<Bytes> {
         std::vector<Bytes> writes;
         for (const std::string &name : {std::string("nosuchfont"), std::string("fixed\0xyz", 9)})
             writes.push_back(s.request(X_OpenFont)
                                  .u32(s.id(1))
                                  .u16((uint32_t)name.size())
                                  .u16(0)
                                  .raw((const uint8_t *)name.data(), name.size())
                                  .done());
         return writes;
     }},
    {"a zero-length request amid a batch",
     [](const Sender &s) -> std::vector<Bytes> {
         Bytes focus = s.request(X_GetInputFocus).done();
         return {joined({focus, s.request(X_NoOperation).bytes, focus,
                         s.request(X_GetAtomName).u32(1).done(), focus})};
     }},
    {"a zero-length request at the end of a write, requests in the next",
     [](const Sender &s) -> std::vector<Bytes> {
         Bytes focus = s.request(X_GetInputFocus).done();
         return {joined({focus, s.request(X_CreateGC, 3).bytes}),
                 joined({s.request(X_GetAtomName).u32(2).done(), focus})};
     }},
    {"zero-length requests among others, a byte at a time",
     [](const Sender &s) -> std::vector<Bytes> {
         // The display's BadLength carries the value of the client's last
         // look-up (here none yet), the program's the length: no look-up
         // comes before the errors.
         return {joined({s.request(X_GetInputFocus).done(), s.request(X_GetGeometry).bytes,
                         s.request(X_NoOperation).bytes, s.request(X_GetAtomName).u32(1).done(),
                         s.request(X_GetGeometry).u32(s.setup.root).done()})};
     },
     false, true},
    {"BIG-REQUESTS forms from a client that enabled it, a byte at a time",
     [](const Sender &s) -> std::vector<Bytes> {
         // Extended lengths of 2 (the header alone) and 3, beside
         // ordinary requests.
         return {
             joined({bigForm(s, s.request(X_NoOperation).done()), s.request(X_GetInputFocus).done(),
                     bigForm(s, s.request(X_GetAtomName).u32(1).done()),
                     bigForm(s, s.request(X_GetInputFocus).done()),
                     s.request(X_GetGeometry).u32(s.setup.root).done()})};
     },
     true, true},
};

// The requests in the bytes as a server frames them: a length of 0 takes
// 4 bytes, or with BIG-REQUESTS as many as the next word says.
uint32_t requestCount(const Bytes &bytes, bool msb, bool bigRequests)
{
    uint32_t count = 0;
    for (size_t at = 0; at + 4 <= bytes.size(); count++) {
        size_t words = wireGet16(&bytes[at + 2], msb);
        if (!words && bigRequests && at + 8 <= bytes.size())
            words = wireGet32(&bytes[at + 4], msb);
        at += words ? 4 * words : 4;
    }
    return count;
}

// Enables BIG-REQUESTS by its major on this server, answers read: the
// major differs between the program and its display. Two requests.
bool enableBigRequests(RawClient &client, bool msb)
{
    const char name[] = "BIG-REQUESTS";
    if (!client.send(RawRequest(msb, X_QueryExtension)
                         .u16(sizeof name - 1)
                         .u16(0)
                         .raw((const uint8_t *)name, sizeof name - 1)
                         .done()))
        return false;
    Bytes reply = client.receive(32);
    if (reply.size() != 32 || reply[0] != 1 || !reply[8])
        return false;
    return client.send(RawRequest(msb, reply[9]).done()) && client.receive(32).size() == 32;
}

// Each byte a write of its own. The pause lets the program read what has
// come so far (a partial header) most of the time; the answers must not
// depend on whether it did. A connection the server ended fails the send
// rather than the test program (SIGPIPE).
bool sendByteAtATime(RawClient &client, const Bytes &bytes)
{
    for (uint8_t byte : bytes) {
        if (send(client.fd, &byte, 1, MSG_NOSIGNAL) != 1)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// A 32-bit value as the same on either server: ids of the client's own
// space relative to its base, the root by name.
std::string value(const Sender &s, uint32_t v)
{
    if (v >= s.setup.base && v - s.setup.base < 0x100000)
        return "id+" + hex(v - s.setup.base);
    if (v == s.setup.root)
        return "root";
    return hex(v);
}

// Every answer up to the reply to the final GetInputFocus, as text; "end"
// when the connection ended or fell silent before it.
std::string answers(const std::string &display, bool msb, const FidelityCase &c)
{
    RawClient client;
    Sender s{msb, {}};
    if (!client.connect(display) || !rawSetup(client.fd, msb, &s.setup))
        return "no connection";
    uint32_t last = 0;
    if (c.bigRequests) {
        if (!enableBigRequests(client, msb))
            return "no BIG-REQUESTS";
        last = 2;
    }
    std::vector<Bytes> writes = c.build(s);
    writes.push_back(s.request(X_GetInputFocus).done());
    for (const Bytes &bytes : writes) {
        if (!(c.byteAtATime ? sendByteAtATime(client, bytes) : client.send(bytes)))
            return "send failed";
        last += requestCount(bytes, msb, c.bigRequests);
    }
    std::string text;
    for (;;) {
        Bytes packet = client.receive(32);
        if (packet.size() < 32)
            return text + "end\n";
        uint32_t sequence = wireGet16(&packet[2], msb);
        if (packet[0] == 0) {
            text += "error " + std::to_string(packet[1]) + " value " +
                    value(s, wireGet32(&packet[4], msb)) + " minor " +
                    std::to_string(wireGet16(&packet[8], msb)) + " major " +
                    std::to_string(packet[10]) + " sequence " + std::to_string(sequence) + "\n";
            continue;
        }
        if (packet[0] != 1) {
            text += "event " + std::to_string(packet[0] & 0x7F) + "\n";
            continue;
        }
        Bytes rest = client.receive(4 * (size_t)wireGet32(&packet[4], msb));
        packet.insert(packet.end(), rest.begin(), rest.end());
        text += "reply sequence " + std::to_string(sequence) + ":";
        for (size_t i = 8; i < packet.size(); i++)
            text += " " + std::to_string(packet[i]);
        text += "\n";
        if (sequence == (last & 0xFFFF))
            return text;
    }
}

typedef ProgramFixture Fidelity;

TEST_F(Fidelity, UnusualRequestsAreAnsweredAsTheRealServerAnswersThem)
{
    for (const FidelityCase &c : fidelityCases)
        for (bool msb : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (msb ? ", MSB first" : ", LSB first"));
            std::string direct = answers(real(), msb, c);
            EXPECT_NE(direct.find("reply sequence"), std::string::npos) << direct;
            EXPECT_EQ(answers(proxy, msb, c), direct) << run->log();
        }
}

} // namespace
