// support/xrelay.cpp - the relay of xrelay.h.
#include "support/xrelay.h"

#include <X11/X.h>
#include <X11/Xproto.h>
#include <X11/extensions/dpmsproto.h>
#include <X11/extensions/xtestproto.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/rawio.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

namespace {

// Majors of the served extensions: above all Xvfb hands out.
constexpr uint8_t dpmsMajor = 230;
constexpr uint8_t fbpmMajor = 231;
const char controlName[] = "QUORVANTIC CONTROL";
const char absentName[] = "QVT-RELAY-HIDDEN";

std::string socketPathOf(int number)
{
    return "/tmp/.X11-unix/X" + std::to_string(number);
}

// A QueryExtension request for name.
std::vector<uint8_t> queryExtension(const std::string &name)
{
    size_t words = 2 + (name.size() + 3) / 4;
    std::vector<uint8_t> request(words * 4, 0);
    request[0] = X_QueryExtension;
    putLe16(request, 2, uint16_t(words));
    putLe16(request, 4, uint16_t(name.size()));
    memcpy(request.data() + 8, name.data(), name.size());
    return request;
}

// How a reply to a served request is to be rewritten.
enum class Served { queryDpms, queryFbpm, learnControl, dpms, fbpm, listNames };

} // namespace

struct XRelay::Connection {
    int clientFd = -1, serverFd = -1;
    bool setupSent = false, setupAnswered = false;
    bool held = false;
    std::vector<uint8_t> fromClient, fromServer;
    uint16_t sequence = 0;
    struct Pending {
        Served kind;
        uint8_t minor;
    };
    std::map<uint16_t, Pending> pending;
    int controlMajor = -1;
};

XRelay::XRelay(const std::string &upstream, const RelayOptions &options) : options_(options)
{
    upstreamNumber_ = atoi(upstream.c_str() + 1);
    // Above the display's number first, then from the bottom: a display high
    // in the range may leave no free number above it.
    auto lock = std::make_unique<DisplayNumberLock>(upstreamNumber_ + 1);
    if (lock->number() < 0)
        lock = std::make_unique<DisplayNumberLock>(20);
    for (bool locked = lock->number() >= 0; locked; locked = lock->next()) {
        int n = lock->number();
        // A server that does not look at lock files (the proxy among the
        // other tests) may still hold the abstract name of a number whose
        // lock was free, and Xlib would reach it there first: the number is
        // ours only with both names.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int abstractFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s", socketPathOf(n).c_str());
        socklen_t abstractLength =
            socklen_t(offsetof(sockaddr_un, sun_path) + 1 + strlen(address.sun_path + 1));
        bool abstractOk =
            bind(abstractFd, reinterpret_cast<sockaddr *>(&address), abstractLength) == 0 &&
            listen(abstractFd, 8) == 0;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPathOf(n).c_str());
        if (abstractOk && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            listen(fd, 8) == 0) {
            listenFd_ = fd;
            abstractFd_ = abstractFd;
            number_ = n;
            lock_ = std::move(lock);
            break;
        }
        close(fd);
        close(abstractFd);
    }
    if (listenFd_ < 0 || pipe2(wakeFds_, O_CLOEXEC) != 0) {
        error_ = std::string("no display number for the relay: ") + strerror(errno);
        return;
    }
    thread_ = std::thread([this] { run(); });
}

XRelay::~XRelay()
{
    if (thread_.joinable()) {
        (void)!write(wakeFds_[1], "x", 1);
        thread_.join();
    }
    for (int fd : wakeFds_)
        if (fd >= 0)
            close(fd);
    if (abstractFd_ >= 0)
        close(abstractFd_);
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(socketPathOf(number_).c_str());
    }
}

std::vector<std::pair<uint8_t, uint8_t>> XRelay::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

RelayPower XRelay::power()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return power_;
}

void XRelay::setPower(const RelayPower &power)
{
    std::lock_guard<std::mutex> lock(mutex_);
    power_ = power;
}

void XRelay::holdNewConnections(bool hold)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = hold;
    // The requests kept so far go on at the relay's next pass.
    if (!hold)
        (void)!write(wakeFds_[1], "r", 1);
}

namespace {

int connectUpstream(int number)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPathOf(number).c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes of the first whole message in a client's stream, 0 while cut.
size_t requestBytes(const std::vector<uint8_t> &in, bool setupSent)
{
    if (!setupSent) {
        if (in.size() < 12)
            return 0;
        size_t n = 12 + (le16(&in[6]) + 3u) / 4 * 4 + (le16(&in[8]) + 3u) / 4 * 4;
        return in.size() >= n ? n : 0;
    }
    if (in.size() < 4)
        return 0;
    size_t n = size_t(le16(&in[2])) * 4;
    if (n == 0) { // BIG-REQUESTS
        if (in.size() < 8)
            return 0;
        n = size_t(le32(&in[4])) * 4;
    }
    return n >= 4 && in.size() >= n ? n : 0;
}

size_t serverBytes(const std::vector<uint8_t> &in, bool setupAnswered)
{
    if (!setupAnswered) {
        if (in.size() < 8)
            return 0;
        size_t n = 8 + size_t(le16(&in[6])) * 4;
        return in.size() >= n ? n : 0;
    }
    if (in.size() < 32)
        return 0;
    size_t n = 32;
    if (in[0] == X_Reply || (in[0] & 0x7f) == GenericEvent)
        n += size_t(le32(&in[4])) * 4;
    return in.size() >= n ? n : 0;
}

std::vector<uint8_t> take(std::vector<uint8_t> &in, size_t n)
{
    std::vector<uint8_t> message(in.begin(), in.begin() + long(n));
    in.erase(in.begin(), in.begin() + long(n));
    return message;
}

bool readInto(int fd, std::vector<uint8_t> &in)
{
    uint8_t buffer[65536];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    in.insert(in.end(), buffer, buffer + got);
    return true;
}

} // namespace

void XRelay::serveRequest(Connection &c, std::vector<uint8_t> &request)
{
    uint16_t sequence = ++c.sequence;
    uint8_t major = request[0], minor = request[1];
    auto becomeFocusQuery = [&](Served kind) {
        c.pending[sequence] = {kind, minor};
        request.assign(4, 0);
        request[0] = X_GetInputFocus;
        putLe16(request, 2, 1);
    };
    if (major == X_QueryExtension) {
        std::string name(reinterpret_cast<const char *>(request.data()) + 8,
                         std::min<size_t>(le16(&request[4]), request.size() - 8));
        bool hidden = options_.control && name == XTestExtensionName;
        for (const std::string &h : options_.hidden)
            hidden = hidden || name == h;
        if (options_.control && name == controlName) {
            c.pending[sequence] = {Served::learnControl, 0};
            request = queryExtension(XTestExtensionName);
        } else if (options_.dpms && name == DPMSExtensionName) {
            becomeFocusQuery(Served::queryDpms);
        } else if (options_.fbpm && name == "FBPM") {
            becomeFocusQuery(Served::queryFbpm);
        } else if (hidden) {
            request = queryExtension(absentName);
        }
        return;
    }
    if (major == X_ListExtensions) {
        c.pending[sequence] = {Served::listNames, 0};
        return;
    }
    if (major == c.controlMajor && minor == 1) {
        request[1] = X_XTestFakeInput; // CONTROL's FakeInput is XTEST's
        return;
    }
    if ((options_.dpms && major == dpmsMajor) || (options_.fbpm && major == fbpmMajor)) {
        bool dpms = major == dpmsMajor;
        static const uint8_t dpmsReplied[] = {X_DPMSGetVersion, X_DPMSCapable, X_DPMSGetTimeouts,
                                              X_DPMSInfo};
        static const uint8_t fbpmReplied[] = {0, 1, 7};
        bool replied = dpms ? memchr(dpmsReplied, minor, sizeof dpmsReplied) != nullptr
                            : memchr(fbpmReplied, minor, sizeof fbpmReplied) != nullptr;
        if (replied) {
            becomeFocusQuery(dpms ? Served::dpms : Served::fbpm);
            return;
        }
        if (dpms && minor == X_DPMSSetTimeouts && request.size() >= 12) {
            power_.dpmsStandby = le16(&request[4]);
            power_.dpmsSuspend = le16(&request[6]);
            power_.dpmsOff = le16(&request[8]);
        } else if (dpms && (minor == X_DPMSEnable || minor == X_DPMSDisable)) {
            power_.dpmsEnabled = minor == X_DPMSEnable;
        } else if (dpms && minor == X_DPMSForceLevel && request.size() >= 8) {
            power_.dpmsLevel = le16(&request[4]);
        } else if (!dpms && minor == 4 && request.size() >= 8) {
            power_.fbpmLevel = le16(&request[4]);
            power_.fbpmEnabled = 1;
        } else if (!dpms && minor == 5) {
            power_.fbpmEnabled = 0;
        }
        request[0] = X_NoOperation;
        request[1] = 0;
    }
}

// Xvfb's names with those the relay serves after them, so that a client
// that lists the extensions before it asks for one finds them too.
void XRelay::listServedNames(std::vector<uint8_t> &reply)
{
    std::vector<uint8_t> names(reply.begin() + 32, reply.end());
    size_t used = 0;
    for (uint8_t count = reply[1]; count > 0 && used < names.size(); count--)
        used += 1 + names[used];
    names.resize(std::min(used, names.size()));
    uint8_t count = reply[1];
    for (const char *name :
         {options_.dpms ? DPMSExtensionName : nullptr, options_.fbpm ? "FBPM" : nullptr}) {
        if (!name)
            continue;
        names.push_back(uint8_t(strlen(name)));
        names.insert(names.end(), name, name + strlen(name));
        count++;
    }
    names.resize((names.size() + 3) / 4 * 4, 0);
    reply.resize(32);
    reply.insert(reply.end(), names.begin(), names.end());
    reply[1] = count;
    putLe16(reply, 4, uint16_t(names.size() / 4));
    putLe16(reply, 6, uint16_t(names.size() / 4 >> 16));
}

void XRelay::rewriteReply(Connection &c, std::vector<uint8_t> &reply)
{
    auto found = c.pending.find(le16(&reply[2]));
    if (found == c.pending.end())
        return;
    Connection::Pending pending = found->second;
    c.pending.erase(found);
    if (pending.kind == Served::learnControl) {
        if (reply[8])
            c.controlMajor = reply[9];
        return;
    }
    if (pending.kind == Served::listNames) {
        listServedNames(reply);
        return;
    }
    memset(reply.data() + 8, 0, 24);
    putLe16(reply, 4, 0);
    reply[6] = reply[7] = 0;
    switch (pending.kind) {
    case Served::queryDpms:
    case Served::queryFbpm:
        reply[8] = 1;
        reply[9] = pending.kind == Served::queryDpms ? dpmsMajor : fbpmMajor;
        break;
    case Served::dpms:
        if (pending.minor == X_DPMSGetVersion) {
            putLe16(reply, 8, 1);
            putLe16(reply, 10, 1);
        } else if (pending.minor == X_DPMSCapable) {
            reply[8] = 1;
        } else if (pending.minor == X_DPMSGetTimeouts) {
            putLe16(reply, 8, power_.dpmsStandby);
            putLe16(reply, 10, power_.dpmsSuspend);
            putLe16(reply, 12, power_.dpmsOff);
        } else {
            putLe16(reply, 8, power_.dpmsLevel);
            reply[10] = power_.dpmsEnabled;
        }
        break;
    default:
        if (pending.minor == 0) {
            putLe16(reply, 8, 1);
        } else if (pending.minor == 1) {
            reply[8] = 1;
        } else {
            putLe16(reply, 8, power_.fbpmLevel);
            reply[10] = power_.fbpmEnabled;
        }
        break;
    }
}

void XRelay::run()
{
    std::list<Connection> connections;
    for (;;) {
        std::vector<pollfd> fds = {{wakeFds_[0], POLLIN, 0},
                                   {listenFd_, POLLIN, 0},
                                   {abstractFd_, POLLIN, 0}};
        for (Connection &c : connections) {
            fds.push_back({c.clientFd, POLLIN, 0});
            fds.push_back({c.serverFd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            char wake = 'x';
            if (read(wakeFds_[0], &wake, 1) != 1 || wake == 'x')
                break;
        }
        for (int at : {1, 2}) {
            if (!(fds[at].revents & POLLIN))
                continue;
            int client = accept4(fds[at].fd, nullptr, nullptr, SOCK_CLOEXEC);
            int server = client >= 0 ? connectUpstream(upstreamNumber_) : -1;
            if (server >= 0) {
                connections.emplace_back();
                connections.back().clientFd = client;
                connections.back().serverFd = server;
                std::lock_guard<std::mutex> lock(mutex_);
                connections.back().held = holding_;
            } else if (client >= 0)
                close(client);
        }
        size_t index = 3;
        for (auto c = connections.begin(); c != connections.end(); index += 2) {
            bool open = true;
            if (fds.size() > index && fds[index].revents)
                open = readInto(c->clientFd, c->fromClient);
            if (open && fds.size() > index + 1 && fds[index + 1].revents)
                open = readInto(c->serverFd, c->fromServer);
            std::lock_guard<std::mutex> lock(mutex_);
            c->held = c->held && holding_;
            for (size_t n; open && !(c->held && c->setupSent) &&
                           (n = requestBytes(c->fromClient, c->setupSent));) {
                std::vector<uint8_t> request = take(c->fromClient, n);
                if (c->setupSent && options_.logRequests)
                    requests_.emplace_back(request[0], request[1]);
                if (c->setupSent)
                    serveRequest(*c, request);
                c->setupSent = true;
                open = rawWriteAll(c->serverFd, request);
            }
            for (size_t n; open && (n = serverBytes(c->fromServer, c->setupAnswered));) {
                std::vector<uint8_t> message = take(c->fromServer, n);
                if (c->setupAnswered && message[0] == X_Reply)
                    rewriteReply(*c, message);
                c->setupAnswered = true;
                open = rawWriteAll(c->clientFd, message);
            }
            if (open) {
                ++c;
                continue;
            }
            close(c->clientFd);
            close(c->serverFd);
            c = connections.erase(c);
        }
    }
    for (Connection &c : connections) {
        close(c.clientFd);
        close(c.serverFd);
    }
}
