// Proxy/road/passthrough.h - the test bed of the proxy's road: pass-through
// handlers in the dispatch tables, a road runner that serves clients against
// a real X server on a thread of its own, and a fake display for socket-level
// tests of the links.
//
// Pass-through: requests are forwarded unchanged on the client's first link,
// replies, events and errors are passed back with the client's sequence
// numbers, and each link's setup answer is forwarded as the client's setup
// reply (client ids reach the display unchanged, so the display's answer is
// the right one). The proxy binary never installs these handlers.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DisplayNumberLock;

struct RealDisplay;
typedef struct _XDisplay Display;

// xcoreInit, then the pass-through handlers in every slot.
void passInstallHandlers();
// The core handlers of majors first..last (request and reply) as xcoreInit
// stored them, in place of the pass-through ones: the real handlers of the
// majors that are built, while the rest of the core still passes through.
void passUseCoreHandlers(uint8_t first, uint8_t last);
// The core event handlers (types 2-34) in place of the pass-through ones.
void passUseCoreEvents();
// Every real core request, reply and event handler: the road as the
// program runs it, for tests that read the model in-process.
void passUseModelHandlers();

// The real display as the proxy opens it: one MetaScreen with the Head of
// the display's screen (mainInitHead), adjusted and with its root windows,
// so the road reads the display's events as the proxy does. An I/O error
// on the display does not end the test process: the display stops being
// read and the links find out on their own. With anyScreen, every further
// screen of the display becomes a Head in a MetaScreen of its own, with the
// MetaScreen specifications the program's "anyScreen" start-up applies.
// visualEmulation: the Head's emulateVisual option word. NULL with
// *realDisplay, or a message.
const char *passOpenRealDisplay(const char *name, RealDisplay **realDisplay, bool anyScreen = false,
                                uint32_t visualEmulation = 0);
// Closes it (offline: the server is gone, nothing is sent) and forgets the
// Heads and MetaScreens.
void passCloseRealDisplay(RealDisplay *realDisplay, bool offline);

// A stand-in RealDisplay for socket-level tests against fake displays,
// which no Xlib connection can open: named name (":n"), appended to
// realDisplayList. display may be a real Xlib connection or
// fakeXlibDisplay; links count a display without one as not connected and
// send it no markers.
RealDisplay *passAddRealDisplay(const char *name, Display *display);
void passRemoveRealDisplay(RealDisplay *realDisplay);

// An Xlib display record that only carries its display string: enough for
// the road, which reads nothing else of it. Free it with free().
Display *fakeXlibDisplay(const char *name);

// Stops every client (as a reset does) and closes the listeners.
void passStopAll();

// The road in front of a real X server, served by its own thread until
// stop() or destruction. Set up and torn down on the constructing thread.
// The model is the process's: while one road lives, another is refused
// (not ok()) and touches nothing.
class PassRoad {
public:
    explicit PassRoad(const std::string &realDisplay, bool anyScreen = false,
                      uint32_t visualEmulation = 0);
    ~PassRoad();
    PassRoad(const PassRoad &) = delete;
    PassRoad &operator=(const PassRoad &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    std::string display() const; // ":<n>" of the proxy
    void stop();
    // The real server went away: its connection is closed without sending.
    void forgetRealDisplay() { offline_ = true; }
    // Runs work on the road's thread between two passes of its loop and
    // waits for it: the model may be read there while clients are served.
    void call(const std::function<void()> &work);

private:
    std::string error_;
    int number_ = -1;
    bool offline_ = false;
    RealDisplay *real_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::mutex callLock_;
    std::condition_variable callDone_;
    const std::function<void()> *work_ = nullptr;
    std::thread thread_;
};

// A fake X server on the abstract socket of a free display number: accepts
// the links the road opens and lets a test read what they send and answer.
class FakeDisplay {
public:
    FakeDisplay();
    ~FakeDisplay();
    bool ok() const { return listenFd_ >= 0; }
    std::string name() const; // ":<n>"
    // Accepts one connection (blocking, 30 s at most); its descriptor or -1.
    int accept();
    // Reads exactly n bytes from fd, waiting up to 30 s for each piece;
    // empty on failure.
    static std::vector<uint8_t> readExactly(int fd, size_t n);
    // Reads a connection setup (header, name and data) from fd.
    static std::vector<uint8_t> readSetup(int fd);
    // A successful setup answer with a resource base and mask and extra words.
    static std::vector<uint8_t> setupAnswer(uint32_t base, uint32_t mask, uint16_t extraWords = 0);
    static bool writeAll(int fd, const std::vector<uint8_t> &bytes);

private:
    std::unique_ptr<DisplayNumberLock> lock_;
    int number_ = -1;
    int listenFd_ = -1;
    std::vector<int> accepted_;
};

struct ProxyClient;
struct DisplayLink;

// Listens on a free display number; the number, or -1.
int passListenOnFreeNumber();

// Clients of the road served by the test's own thread against fake
// displays: the test plays the clients and the real displays, and pump()
// lets the event loop move the bytes in between.
class ClientBed {
public:
    // Event loop, pass-through handlers, listeners and displayCount fake
    // displays (each a RealDisplay that counts as connected).
    explicit ClientBed(int displayCount = 1);
    ~ClientBed();
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // Connects a client and takes it through its setup, the displays
    // answering with resource bases 0x200000, 0x400000, ...; its index in
    // clients(), or -1 (error() says why).
    int connect(bool answerSetup = true);
    ProxyClient *client(int i) const; // NULL once the proxy let it go
    int peer(int i) const { return peers_[(size_t)i]; }
    int displayFd(int client, int display) const
    {
        return displayFds_[(size_t)client][(size_t)display];
    }

    void pump(int passes = 8);
    bool sendFromClient(int i, const std::vector<uint8_t> &bytes);
    // Whatever has reached the client's socket after pumping.
    std::vector<uint8_t> clientReceived(int i);
    bool sendFromDisplay(int client, int display, const std::vector<uint8_t> &bytes);
    std::vector<uint8_t> displayReceived(int client, int display);

private:
    std::string error_;
    int number_ = -1;
    std::vector<FakeDisplay *> displays_;
    std::vector<RealDisplay *> reals_;
    std::vector<int> peers_;
    std::vector<ProxyClient *> clients_;
    std::vector<std::vector<int>> displayFds_;
};

// Client i sends the first `sent` bytes of a pass-through request of length
// bytes (major 200, ordinary form) and the proxy reads them once: a request
// longer than xprotoBigPacketBytes then arrives in a block of its own. The
// client's socket is given a megabyte, so that a test may write more of the
// request than the kernel's default would hold without a reader. False when
// the bytes could not be written or no block was started.
bool passStartLargeRequest(ClientBed &bed, int i, uint32_t length, uint32_t sent);

struct OutBuffer;
// The bytes queued in an OutBuffer, not yet written.
std::vector<uint8_t> pendingOutput(const OutBuffer &output);

// Drains a non-blocking read of everything available on fd.
std::vector<uint8_t> readAvailable(int fd);

// A 32-byte packet with byte 0, byte 1 and a sequence number; a reply's
// extra length (in 4-byte units) and its bytes may follow.
std::vector<uint8_t> xPacket(uint8_t type, uint8_t detail, uint16_t sequence,
                             uint32_t extraWords = 0);
