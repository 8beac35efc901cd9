// support/trelltool.h - a recording tool of the tests' own: a raw X
// connection of either byte order that asks for the "QUORVANTIC TRELL"
// extension by name, starts, changes, suspends and stops a Recording, and
// takes the record stream apart from the replies, errors and events that
// arrive on the same connection.
//
// Of the Trell requests only TrellStartRecording and TrellQueryExtension
// count on the program's side (TrellDecrementSequenceNumber takes one back),
// which Xlib and xcb cannot follow: the tool keeps its own sequence number.
// From the setup on a thread reads the connection, so the program never
// waits for the tool; everything read stays for the test to look at.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A listing (or any text) line by line; the index of the first of those
// lines at or after from that begins with text, or -1.
std::vector<std::string> listingLines(const std::string &text);
int lineStarting(const std::vector<std::string> &all, const std::string &text, int from = 0);

// Trell minor opcodes the tool sends.
enum : uint8_t {
    trellSyncRecordTimeMinor = 0,
    trellStartRecordingMinor = 1,
    trellStopRecordingMinor = 9,
    trellQueryExtensionMinor = 12,
    trellDecrementSequenceMinor = 14,
    trellSuspendRecordingMinor = 15,
    trellChangeRecordingMinor = 18,
};

// One client selection: 0 none, 1 current clients, 2 future ones, 3 both,
// else a resource id of the client; a filter window or 0; RecordTypes.
struct TrellSelection {
    uint32_t client;
    uint32_t window;
    uint32_t types;
};

// The fields of a TrellStartRecording; the defaults ask for version 8.50,
// no hotkey, no time deltas.
struct TrellStart {
    uint16_t version = 850; // major * 100 + minor
    uint32_t flags = 0;     // start flags
    uint32_t reference = 0; // of the first snapshot
    uint32_t stopGrabWindow = 0;
    uint32_t indicator = 0;
    uint16_t deltaInterval = 0; // ms, 0: no time deltas
    uint16_t pointerPoll = 0;   // ms
    uint16_t hotkeyModifiers = 0;
    uint8_t hotkeyKeycode = 1; // 1 with modifiers 0: no hotkey
    uint8_t track = 0;
    std::vector<TrellSelection> selections;
    std::vector<std::string> texts; // the five of start flag 0x8000
    std::string profile;            // start flag 0x4000000: the Encoder
    std::string key;                //   profile and its key text
};

// TrellStartRecording in the byte order on the major opcode: the 40 bytes,
// the selections, then the texts the flags announce, each with its NUL and
// padded to 4.
std::vector<uint8_t> trellStartRequest(bool msb, uint8_t major, const TrellStart &start);

// The reply of TrellQueryExtension.
struct TrellCounters {
    uint16_t sequence;
    uint32_t version;
    uint32_t snapshots;
    uint32_t recordings;
    uint64_t bytes; // of the current Recordings
    uint32_t started;
    uint64_t allBytes; // ended Recordings included
    uint32_t seconds;
    uint32_t clients;
    uint32_t resets;
    uint32_t serverGrab;
};

// What arrives on a tool's connection, sorted by the packet splitter.
struct TrellPackets {
    std::vector<uint8_t> stream; // blocks and status messages, whole, when kept
    uint64_t streamBytes = 0;    // kept or not
    bool keepStream = true;
    bool status = false;     // a status message came
    int expectedReplies = 0; // replies the tool's queries still wait for
    std::vector<std::vector<uint8_t>> errors, events, replies, strays;
};

// Takes every whole packet off the front of the bytes (a connection of that
// byte order, past its setup) into the packets; the bytes taken. A packet
// not whole yet stays for the next call.
size_t trellSplitPackets(const uint8_t *data, size_t size, bool msb, TrellPackets *packets);

class TrellTool {
public:
    TrellTool() = default;
    TrellTool(const TrellTool &) = delete;
    TrellTool &operator=(const TrellTool &) = delete;
    ~TrellTool();

    // Connects to the display (":n"), sends the setup in the byte order and
    // asks for the extension by name; false with the cause in error().
    bool connect(const std::string &display, bool msb);
    // Takes over a connected descriptor (setup done, sequence as given) and
    // the extension's major opcode: a test's own end of a socket pair.
    void attach(int fd, bool msb, uint8_t major, uint16_t sequence = 0);
    // Ends the connection; the reader stops, what it read stays.
    void close();

    bool msb() const { return msb_; }
    uint8_t major() const { return major_; }
    uint8_t firstEvent() const { return firstEvent_; }
    uint32_t resourceBase() const { return base_; }
    uint16_t sequence() const { return sequence_; }
    // The start flags of the last start the tool sent.
    uint32_t startFlags() const { return startFlags_; }
    const std::string &error() const { return error_; }

    // ---- Requests (false when the connection would not take them) ----
    bool start(const TrellStart &start);
    bool stop(const std::string &reason);
    bool suspend(uint32_t argument, uint32_t delayMs);
    bool change(uint8_t mode);
    bool syncTime(uint32_t seconds, uint32_t microseconds);
    bool decrementSequence();
    // TrellQueryExtension and its reply within the time-out.
    bool query(TrellCounters *counters, int timeoutMs = 60000);
    // Any request of the tool's making; counts: it takes a sequence number.
    bool send(const std::vector<uint8_t> &request, bool counts);

    // ---- What arrived ----
    // Blocks and status messages, whole, in arrival order.
    std::vector<uint8_t> stream() const;
    // From now on the stream is only counted, not kept: a long run.
    void discardStream();
    // Bytes of blocks and status messages so far, kept or not.
    uint64_t streamBytes() const;
    // Errors (32 bytes each), events, and replies no request of the tool
    // asked for.
    std::vector<std::vector<uint8_t>> errors() const;
    std::vector<std::vector<uint8_t>> events() const;
    std::vector<std::vector<uint8_t>> strayReplies() const;
    // True once a status message came; false at the time-out.
    bool waitForStatus(int timeoutMs = 60000);
    // Waits until the condition holds over the stream so far.
    bool waitForStream(const std::function<bool(const std::vector<uint8_t> &)> &condition,
                       int timeoutMs = 60000);
    // True when the program closed the connection.
    bool ended() const;

private:
    void readLoop();
    uint32_t get16(const uint8_t *p) const;
    uint32_t get32(const uint8_t *p) const;

    int fd_ = -1;
    bool msb_ = false;
    uint8_t major_ = 0;
    uint8_t firstEvent_ = 0;
    uint32_t base_ = 0;
    uint16_t sequence_ = 0;
    uint32_t startFlags_ = 0;
    std::string error_;
    std::thread reader_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<uint8_t> input_; // the reader's room: read, not yet taken apart, in front
    TrellPackets packets_;
    bool ended_ = false;
};
