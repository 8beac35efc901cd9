// support/xrelay.h - a small relay between X clients and an Xvfb of the
// tests, standing in for the servers Xvfb does not imitate:
// - "QUORVANTIC CONTROL" offered as Xvfb's XTEST under that name (its
//   GetVersion and FakeInput become XTEST's GetVersion and FakeInput, the
//   same layouts, DeviceValuator trailers included); XTEST itself is then
//   hidden;
// - "DPMS" and "FBPM" served from a power state of the relay's own, and
//   listed after Xvfb's extensions;
// - extensions hidden: their QueryExtension asks Xvfb for a name it lacks.
//
// Every client request goes on to Xvfb as exactly one request, so sequence
// numbers hold: a served request with a reply goes as GetInputFocus and its
// reply is rewritten, one without as a NoOperation of the same length.
// Little-endian clients only (those of the test process).
//
// The relay listens on a free display number of its own and runs one
// thread, ended and joined by the destructor, which also removes the
// socket and lock file.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class DisplayNumberLock;

struct RelayOptions {
    bool control = false;
    bool dpms = false;
    bool fbpm = false;
    std::vector<std::string> hidden;
    bool logRequests = false; // keep the opcodes of every request passed on
};

struct RelayPower {
    uint8_t dpmsEnabled = 1;
    uint16_t dpmsLevel = 0;
    uint16_t dpmsStandby = 600, dpmsSuspend = 600, dpmsOff = 600;
    uint8_t fbpmEnabled = 0;
    uint16_t fbpmLevel = 0;
};

class XRelay {
public:
    XRelay(const std::string &upstream, const RelayOptions &options);
    ~XRelay();
    XRelay(const XRelay &) = delete;
    XRelay &operator=(const XRelay &) = delete;

    bool ok() const { return listenFd_ >= 0; }
    const std::string &error() const { return error_; }
    std::string display() const { return ":" + std::to_string(number_); }

    // The major and minor (data byte) of every request the clients sent, in
    // the order the relay passed them on, with logRequests.
    std::vector<std::pair<uint8_t, uint8_t>> requests();

    RelayPower power();
    void setPower(const RelayPower &power);

    // While held, a connection that comes keeps its requests in the relay
    // once its setup went through, until the hold ends: what a client of
    // such a connection waits for comes only when the test lets it.
    void holdNewConnections(bool hold);

    // Called on the relay thread with the relay's lock held.
    struct Connection;
    void serveRequest(Connection &connection, std::vector<uint8_t> &request);
    void rewriteReply(Connection &connection, std::vector<uint8_t> &reply);
    void listServedNames(std::vector<uint8_t> &reply);

private:
    void run();

    RelayOptions options_;
    int upstreamNumber_ = -1;
    int number_ = -1;
    std::unique_ptr<DisplayNumberLock> lock_; // released after the socket file went
    int listenFd_ = -1;
    int abstractFd_ = -1; // the same number in the abstract namespace, which Xlib tries first
    int wakeFds_[2] = {-1, -1};
    std::string error_;
    std::thread thread_;
    std::mutex mutex_;
    RelayPower power_;
    bool holding_ = false;
    std::vector<std::pair<uint8_t, uint8_t>> requests_;
};
