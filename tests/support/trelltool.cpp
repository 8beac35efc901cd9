// support/trelltool.cpp - the tests' recording tool.
#include "support/trelltool.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

#include "support/rawio.h"

namespace {

const char extensionName[] = "QUORVANTIC TRELL";

struct Writer {
    bool msb;
    std::vector<uint8_t> bytes;
    void u8(uint32_t v) { bytes.push_back((uint8_t)v); }
    void u16(uint32_t v)
    {
        u8(msb ? v >> 8 : v);
        u8(msb ? v : v >> 8);
    }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            u8(msb ? v >> (24 - 8 * i) : v >> (8 * i));
    }
    // The text, its NUL, zeros up to a multiple of 4.
    void text(const std::string &t)
    {
        bytes.insert(bytes.end(), t.begin(), t.end());
        u8(0);
        pad();
    }
    void pad()
    {
        while (bytes.size() % 4)
            u8(0);
    }
    std::vector<uint8_t> done()
    {
        pad();
        uint32_t words = (uint32_t)bytes.size() / 4;
        bytes[2] = (uint8_t)(msb ? words >> 8 : words);
        bytes[3] = (uint8_t)(msb ? words : words >> 8);
        return bytes;
    }
};

Writer request(bool msb, uint8_t major, uint8_t minor)
{
    Writer w{msb, {major, minor, 0, 0}};
    return w;
}

} // namespace

std::vector<uint8_t> trellStartRequest(bool msb, uint8_t major, const TrellStart &start)
{
    Writer w = request(msb, major, trellStartRecordingMinor);
    w.u16(start.version);
    w.u16((uint32_t)start.selections.size());
    w.u32(start.flags);
    w.u32(start.reference);
    w.u32(start.stopGrabWindow);
    w.u32(start.indicator);
    w.u32(0);
    w.u16(start.deltaInterval);
    w.u16(start.pointerPoll);
    w.u32(0);
    w.u16(start.hotkeyModifiers);
    w.u8(start.hotkeyKeycode);
    w.u8(start.track);
    for (const TrellSelection &s : start.selections) {
        w.u32(s.client);
        w.u32(s.window);
        w.u32(s.types);
    }
    if (start.flags & 0x8000)
        for (size_t i = 0; i < 5; i++)
            w.text(i < start.texts.size() ? start.texts[i] : "");
    if (start.flags & 0x4000000) {
        w.text(start.profile);
        w.text(start.key);
    }
    return w.done();
}

// Blocks and status messages are replies in shape; what tells them apart
// from the replies of the tool's queries is the 'l' at byte 28 with, for a
// block, bytes 8-15 zero (a TrellQueryExtension reply has the version 850 at
// byte 8, a core reply nothing at 28), and, for a status message, 1 at byte
// 1 and 202 at byte 30.
size_t trellSplitPackets(const uint8_t *data, size_t size, bool msb, TrellPackets *packets)
{
    size_t at = 0;
    while (size - at >= 32) {
        const uint8_t *p = data + at;
        size_t length = 32;
        if (p[0] == 1 || p[0] == 35)
            length += 4 * (size_t)(msb ? (uint32_t)p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]
                                       : (uint32_t)p[7] << 24 | p[6] << 16 | p[5] << 8 | p[4]);
        if (size - at < length)
            break;
        at += length;
        // A block is taken from the bytes as they stand: it may be a
        // megabyte, and a copy of each would make this reader, not the
        // program, what a recorded client waits for.
        bool zeros = std::all_of(p + 8, p + 16, [](uint8_t b) { return b == 0; });
        bool status = p[1] == 1 && p[30] == 202;
        if (p[0] == 1 && p[28] == 'l' && (status || (zeros && p[1] != 1))) {
            packets->streamBytes += length;
            if (packets->keepStream)
                packets->stream.insert(packets->stream.end(), p, p + length);
            packets->status = packets->status || status;
            continue;
        }
        std::vector<uint8_t> packet(p, p + length);
        if (packet[0] == 0)
            packets->errors.push_back(std::move(packet));
        else if (packet[0] != 1)
            packets->events.push_back(std::move(packet));
        else if (packets->expectedReplies > 0) {
            packets->expectedReplies--;
            packets->replies.push_back(std::move(packet));
        } else {
            packets->strays.push_back(std::move(packet));
        }
    }
    return at;
}

TrellTool::~TrellTool()
{
    close();
}

uint32_t TrellTool::get16(const uint8_t *p) const
{
    return msb_ ? (uint32_t)p[0] << 8 | p[1] : (uint32_t)p[1] << 8 | p[0];
}

uint32_t TrellTool::get32(const uint8_t *p) const
{
    return msb_ ? get16(p) << 16 | get16(p + 2) : get16(p + 2) << 16 | get16(p);
}

bool TrellTool::connect(const std::string &display, bool msb)
{
    msb_ = msb;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
             display.c_str() + (display[0] == ':' ? 1 : 0));
    if (fd_ < 0 || ::connect(fd_, (sockaddr *)&address, sizeof address) != 0) {
        error_ = "no connection to " + display;
        return false;
    }
    std::vector<uint8_t> setup = msb ? std::vector<uint8_t>{'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0}
                                     : std::vector<uint8_t>{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (!rawWriteAll(fd_, setup)) {
        error_ = "the setup was not taken";
        return false;
    }
    std::vector<uint8_t> head = rawReceive(fd_, 8, 60000);
    if (head.size() != 8) {
        error_ = "no setup answer";
        return false;
    }
    std::vector<uint8_t> body = rawReceive(fd_, 4 * (size_t)get16(&head[6]), 60000);
    if (head[0] != 1 || body.size() < 8) {
        error_ = "setup refused: " + std::string(body.begin(), body.end());
        return false;
    }
    base_ = get32(&body[4]);
    // QueryExtension by name, answered before anything else can come.
    Writer query = request(msb, 98, 0);
    query.u16(sizeof extensionName - 1);
    query.u16(0);
    query.bytes.insert(query.bytes.end(), extensionName, extensionName + sizeof extensionName - 1);
    if (!rawWriteAll(fd_, query.done())) {
        error_ = "QueryExtension was not taken";
        return false;
    }
    sequence_ = 1;
    std::vector<uint8_t> reply = rawReceive(fd_, 32, 60000);
    if (reply.size() != 32 || reply[0] != 1) {
        error_ = "no QueryExtension reply";
        return false;
    }
    if (!reply[8]) {
        error_ = std::string(extensionName) + " is not offered";
        return false;
    }
    major_ = reply[9];
    firstEvent_ = reply[10];
    reader_ = std::thread([this] { readLoop(); });
    return true;
}

void TrellTool::attach(int fd, bool msb, uint8_t major, uint16_t sequence)
{
    fd_ = fd;
    msb_ = msb;
    major_ = major;
    sequence_ = sequence;
    reader_ = std::thread([this] { readLoop(); });
}

void TrellTool::close()
{
    if (fd_ < 0)
        return;
    // Wakes the reader out of its read; the descriptor goes once it left.
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    ::close(fd_);
    fd_ = -1;
}

void TrellTool::readLoop()
{
    // Read straight behind what waits, into room that grows once to the
    // largest packet and stays: no copy of a block on its way in.
    constexpr size_t chunk = 65536;
    size_t held = 0;
    for (;;) {
        if (input_.size() - held < chunk)
            input_.resize(held + chunk);
        ssize_t n = read(fd_, input_.data() + held, input_.size() - held);
        std::lock_guard<std::mutex> hold(mutex_);
        if (n <= 0) {
            ended_ = true;
            arrived_.notify_all();
            return;
        }
        held += (size_t)n;
        size_t taken = trellSplitPackets(input_.data(), held, msb_, &packets_);
        memmove(input_.data(), input_.data() + taken, held - taken);
        held -= taken;
        arrived_.notify_all();
    }
}

bool TrellTool::send(const std::vector<uint8_t> &bytes, bool counts)
{
    if (fd_ < 0 || !rawWriteAll(fd_, bytes))
        return false;
    if (counts)
        sequence_++;
    return true;
}

bool TrellTool::start(const TrellStart &start)
{
    startFlags_ = start.flags;
    return send(trellStartRequest(msb_, major_, start), true);
}

bool TrellTool::stop(const std::string &reason)
{
    Writer w = request(msb_, major_, trellStopRecordingMinor);
    w.bytes.insert(w.bytes.end(), reason.begin(), reason.end());
    w.u8(0);
    return send(w.done(), false);
}

bool TrellTool::suspend(uint32_t argument, uint32_t delayMs)
{
    Writer w = request(msb_, major_, trellSuspendRecordingMinor);
    w.u32(argument);
    w.u32(delayMs);
    return send(w.done(), false);
}

bool TrellTool::change(uint8_t mode)
{
    Writer w = request(msb_, major_, trellChangeRecordingMinor);
    w.u8(mode);
    w.u8(0);
    w.u16(0);
    return send(w.done(), false);
}

bool TrellTool::syncTime(uint32_t seconds, uint32_t microseconds)
{
    Writer w = request(msb_, major_, trellSyncRecordTimeMinor);
    w.u32(seconds);
    w.u32(microseconds);
    return send(w.done(), false);
}

bool TrellTool::decrementSequence()
{
    Writer w = request(msb_, major_, trellDecrementSequenceMinor);
    if (!send(w.done(), false))
        return false;
    sequence_--;
    return true;
}

bool TrellTool::query(TrellCounters *counters, int timeoutMs)
{
    Writer w = request(msb_, major_, trellQueryExtensionMinor);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    std::unique_lock<std::mutex> hold(mutex_);
    size_t before = packets_.replies.size();
    packets_.expectedReplies++;
    hold.unlock();
    if (!send(w.done(), true))
        return false;
    hold.lock();
    if (!arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return packets_.replies.size() > before || ended_; }) ||
        packets_.replies.size() == before)
        return false;
    const std::vector<uint8_t> &r = packets_.replies[before];
    if (r.size() != 68)
        return false;
    auto word64 = [&](size_t at) { return (uint64_t)get32(&r[at]) << 32 | get32(&r[at + 4]); };
    *counters = {(uint16_t)get16(&r[2]), get32(&r[8]), get32(&r[20]), get32(&r[24]), word64(28),
                 get32(&r[36]),          word64(40),   get32(&r[48]), get32(&r[52]), get32(&r[56]),
                 get32(&r[64])};
    return true;
}

std::vector<uint8_t> TrellTool::stream() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_.stream;
}

void TrellTool::discardStream()
{
    std::lock_guard<std::mutex> hold(mutex_);
    packets_.keepStream = false;
    packets_.stream.clear();
}

uint64_t TrellTool::streamBytes() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_.streamBytes;
}

std::vector<std::vector<uint8_t>> TrellTool::errors() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_.errors;
}

std::vector<std::vector<uint8_t>> TrellTool::events() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_.events;
}

std::vector<std::vector<uint8_t>> TrellTool::strayReplies() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_.strays;
}

bool TrellTool::ended() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return ended_;
}

bool TrellTool::waitForStatus(int timeoutMs)
{
    std::unique_lock<std::mutex> hold(mutex_);
    return arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        return packets_.status || ended_;
    }) && packets_.status;
}

bool TrellTool::waitForStream(const std::function<bool(const std::vector<uint8_t> &)> &condition,
                              int timeoutMs)
{
    std::unique_lock<std::mutex> hold(mutex_);
    return arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        return condition(packets_.stream) || ended_;
    }) && condition(packets_.stream);
}

std::vector<std::string> listingLines(const std::string &text)
{
    std::vector<std::string> all;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        all.push_back(line);
    return all;
}

int lineStarting(const std::vector<std::string> &all, const std::string &text, int from)
{
    for (int i = from < 0 ? 0 : from; i < (int)all.size(); i++)
        if (all[i].compare(0, text.size(), text) == 0)
            return i;
    return -1;
}
