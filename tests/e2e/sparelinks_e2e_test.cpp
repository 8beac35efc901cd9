// e2e/sparelinks_e2e_test.cpp - the program's spare links to its display:
// a reset leaves no spare of the old run behind, and clients that connect at
// once each get a link of their own (a spare that died is the unit tests'
// business: a display kills only clients that own a resource). The display's X-Resource extension
// shows the program's connections: a spare, like a client that made nothing yet, owns no resources
// there. gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "Proxy/road/displaylink.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>
#include <X11/extensions/XResproto.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// A connection of the test's own, LSB first, with its setup read.
struct Connection {
    RawClient raw;
    RawSetup setup;
    bool open(const std::string &display)
    {
        return raw.connect(display) && rawSetup(raw.fd, false, &setup);
    }
    // The reply to the request just sent, whole; empty on an error or silence.
    Bytes reply()
    {
        Bytes packet = raw.receive(32);
        if (packet.size() != 32 || packet[0] != 1)
            return {};
        Bytes rest = raw.receive(4 * (size_t)le32(&packet[4]));
        packet.insert(packet.end(), rest.begin(), rest.end());
        return packet;
    }
    // A pixmap made and its geometry read back: the connection serves.
    bool serves()
    {
        uint32_t pixmap = setup.base + 1;
        return raw.send(RawRequest(false, X_CreatePixmap, setup.rootDepth)
                            .u32(pixmap)
                            .u32(setup.root)
                            .u16(7)
                            .u16(5)
                            .done()) &&
               raw.send(RawRequest(false, X_GetGeometry).u32(pixmap).done()) &&
               reply().size() == 32;
    }
};

// The display's clients as X-Resource lists them.
struct DisplayClients {
    Connection own;
    uint8_t major = 0;
    bool open(const std::string &display)
    {
        const char name[] = "X-Resource";
        if (!own.open(display) || !own.raw.send(RawRequest(false, X_QueryExtension)
                                                    .u16(sizeof name - 1)
                                                    .u16(0)
                                                    .raw((const uint8_t *)name, sizeof name - 1)
                                                    .done()))
            return false;
        Bytes answer = own.reply();
        major = answer.size() == 32 && answer[8] ? answer[9] : 0;
        return major != 0;
    }
    // The bases of the clients that own no resource, but for this
    // connection, the server itself and the bases given.
    std::vector<uint32_t> idle(const std::set<uint32_t> &known = {})
    {
        std::vector<uint32_t> bases;
        if (!own.raw.send(RawRequest(false, major, X_XResQueryClients).done()))
            return bases;
        Bytes list = own.reply();
        for (size_t at = 32; at + 8 <= list.size(); at += 8) {
            uint32_t base = le32(&list[at]);
            if (base == 0 || base == own.setup.base || known.count(base))
                continue;
            if (!own.raw.send(
                    RawRequest(false, major, X_XResQueryClientResources).u32(base).done()))
                return {};
            Bytes kinds = own.reply();
            uint64_t count = 0;
            for (size_t k = 32; k + 8 <= kinds.size(); k += 8)
                count += le32(&kinds[k + 4]);
            if (kinds.size() >= 32 && count == 0)
                bases.push_back(base);
        }
        return bases;
    }
    // Waits for the idle clients to number count, at most a minute.
    bool awaitIdle(size_t count, const std::set<uint32_t> &known = {})
    {
        return ProxyRun::waitUntil(60000, [&] { return idle(known).size() == count; });
    }
};

// The inodes of the process's sockets that are not listening: its
// connections, to its display and to its clients.
std::set<unsigned long> connectedSockets(pid_t pid)
{
    std::set<unsigned long> listening;
    for (const char *table : {"/proc/net/unix", "/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            bool unix = table[10] == 'u';
            if (unix && f.size() >= 7 && (std::stoul(f[3], nullptr, 16) & 0x10000))
                listening.insert(std::stoul(f[6]));
            if (!unix && f.size() >= 10 && f[3] == "0A")
                listening.insert(std::stoul(f[9]));
        }
    }
    std::set<unsigned long> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ignored;
        std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind("socket:[", 0) != 0)
            continue;
        unsigned long inode = std::stoul(target.substr(8));
        if (!listening.count(inode))
            inodes.insert(inode);
    }
    return inodes;
}

// The program with a keeper connection of the test's own in place of the
// session connection, so that the keeper's base is known.
struct SpareLinks : ProgramFixture {
    void SetUp() override
    {
        ProgramFixture::SetUp();
        keeper = std::make_unique<Connection>();
        ASSERT_TRUE(keeper->open(proxy));
        session.reset();
        ASSERT_TRUE(display.open(real()));
    }
    std::unique_ptr<Connection> keeper;
    DisplayClients display;
};

TEST_F(SpareLinks, AResetLeavesNoSpareOfTheOldRun)
{
    ASSERT_TRUE(display.awaitIdle(xproxySpareLinks, {keeper->setup.base}));
    for (int reset = 0; reset < 2; reset++) {
        SCOPED_TRACE(reset);
        std::set<unsigned long> before = connectedSockets(run->pid());
        ASSERT_GE(before.size(), xproxySpareLinks);
        size_t resets = run->count("Resetting X proxy") + 1;
        keeper.reset(); // the last client: the program resets
        ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
            return run->count("Resetting X proxy") >= resets;
        })) << run->log();
        keeper = std::make_unique<Connection>();
        ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
            keeper = std::make_unique<Connection>();
            return keeper->open(proxy);
        })) << run->log();
        EXPECT_TRUE(keeper->serves()) << run->log();
        // The new run's spares alone: old ones would stay beside them, or
        // in their place.
        EXPECT_TRUE(display.awaitIdle(xproxySpareLinks, {keeper->setup.base}))
            << display.idle({keeper->setup.base}).size();
        std::set<unsigned long> after = connectedSockets(run->pid());
        std::vector<unsigned long> kept;
        std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                              std::back_inserter(kept));
        EXPECT_TRUE(kept.empty()) << kept.size() << " connections of the old run survived";
    }
}

TEST_F(SpareLinks, ClientsConnectingAtOnceEachGetALinkOfTheirOwn)
{
    const int count = 200;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; i++) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->connect(proxy));
    }
    // Every setup goes out before any answer is read.
    for (auto &client : clients)
        ASSERT_TRUE(client->send({'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::set<uint32_t> bases;
    for (auto &client : clients) {
        Bytes head = client->receive(8);
        ASSERT_EQ(head.size(), 8u);
        ASSERT_EQ(head[0], 1) << run->log();
        Bytes body = client->receive(4 * (size_t)le16(&head[6]));
        ASSERT_GE(body.size(), 8u);
        bases.insert(le32(&body[4]));
    }
    EXPECT_EQ(bases.size(), (size_t)count);
    EXPECT_EQ(bases.count(keeper->setup.base), 0u);
}

} // namespace
