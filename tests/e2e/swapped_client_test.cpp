// e2e/swapped_client_test.cpp - a client of the other byte order through the
// program against an Xvfb of the test's own. Xlib and xcb always speak
// the host's order, so the client is a raw socket that writes and reads
// every field most significant byte first.
#include "e2e/programfixture.h"
#include "support/wirebytes.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xproto.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A request: major, data byte, then the fields; the length is filled in.
Bytes request(uint8_t major, uint8_t data, const Bytes &fields)
{
    Bytes b = {major, data, 0, 0};
    b.insert(b.end(), fields.begin(), fields.end());
    while (b.size() % 4)
        b.push_back(0);
    b[2] = (uint8_t)(b.size() / 4 >> 8);
    b[3] = (uint8_t)(b.size() / 4);
    return b;
}

class MsbClient {
public:
    explicit MsbClient(int displayNumber)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", displayNumber);
        if (connect(fd_, (sockaddr *)&address, sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~MsbClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool send(const Bytes &bytes)
    {
        return write(fd_, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    }

    // Exactly n bytes within 5 seconds; fewer on time-out or end.
    Bytes read(size_t n)
    {
        Bytes b(n);
        size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t r = ::read(fd_, b.data() + got, n - got);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        b.resize(got);
        return b;
    }

    // One reply, event or error, with a reply's extra length.
    Bytes packet()
    {
        Bytes head = read(32);
        if (head.size() == 32 && head[0] == 1) {
            Bytes rest = read(4 * (size_t)be32(head.data() + 4));
            head.insert(head.end(), rest.begin(), rest.end());
        }
        return head;
    }

private:
    int fd_ = -1;
};

typedef ProgramFixture SwappedClient;

TEST_F(SwappedClient, SpeaksItsOwnByteOrderThroughTheProgram)
{
    Display *direct = XOpenDisplay(real().c_str());
    ASSERT_NE(direct, nullptr);

    MsbClient client(run->number());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send({'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0}));
    Bytes setup = client.read(8);
    ASSERT_EQ(setup.size(), 8u);
    ASSERT_EQ(setup[0], 1) << "setup refused";
    EXPECT_EQ(be16(&setup[2]), 11u);
    Bytes body = client.read(4 * (size_t)be16(&setup[6]));
    setup.insert(setup.end(), body.begin(), body.end());
    ASSERT_GE(setup.size(), 40u);
    uint32_t base = be32(&setup[12]);
    uint32_t vendorLength = be16(&setup[24]);
    uint32_t formats = setup[29];
    size_t rootAt = 40 + ((vendorLength + 3) & ~3u) + 8 * formats;
    ASSERT_GE(setup.size(), rootAt + 40);
    uint32_t root = be32(&setup[rootAt]);
    EXPECT_EQ(root, (uint32_t)RootWindow(direct, 0));
    EXPECT_EQ(be16(&setup[rootAt + 20]), (uint32_t)DisplayWidth(direct, 0));

    uint32_t window = base | 1;
    Bytes create;
    for (uint32_t v : {window, root})
        appendBe32(create, v);
    for (uint32_t v : {0u, 0u, 100u, 80u, 0u, 1u})
        appendBe16(create, v);
    appendBe32(create, 0); // visual: CopyFromParent
    appendBe32(create, CWEventMask);
    appendBe32(create, StructureNotifyMask | ExposureMask);
    Bytes map;
    appendBe32(map, window);
    const std::string name = "ORT_SWAPPED_CLIENT";
    Bytes intern;
    appendBe16(intern, (uint32_t)name.size());
    appendBe16(intern, 0);
    intern.insert(intern.end(), name.begin(), name.end());
    Bytes all = request(X_CreateWindow, 0, create);
    for (const Bytes &r : {request(X_MapWindow, 0, map), request(X_InternAtom, 0, intern)})
        all.insert(all.end(), r.begin(), r.end());
    ASSERT_TRUE(client.send(all));

    // Sequence 3 answers InternAtom; MapNotify and Expose come too.
    uint32_t atom = 0;
    bool mapped = false, exposed = false;
    for (int i = 0; i < 8 && !(atom && mapped && exposed); i++) {
        Bytes p = client.packet();
        ASSERT_GE(p.size(), 32u) << "nothing more arrived";
        ASSERT_NE(p[0], 0) << "X error " << (int)p[1] << " for sequence " << be16(&p[2]);
        if (p[0] == 1) {
            EXPECT_EQ(be16(&p[2]), 3u);
            atom = be32(&p[8]);
        } else if ((p[0] & 0x7F) == MapNotify) {
            EXPECT_EQ(be32(&p[8]), window);
            mapped = true;
        } else if ((p[0] & 0x7F) == Expose) {
            EXPECT_EQ(be32(&p[4]), window);
            EXPECT_EQ(be16(&p[12]), 100u);
            EXPECT_EQ(be16(&p[14]), 80u);
            exposed = true;
        }
    }
    ASSERT_TRUE(atom && mapped && exposed);
    EXPECT_EQ(atom, (uint32_t)XInternAtom(direct, name.c_str(), True));

    Bytes change;
    for (uint32_t v : {window, atom, (uint32_t)XA_STRING})
        appendBe32(change, v);
    change.insert(change.end(), {8, 0, 0, 0});
    appendBe32(change, 5);
    change.insert(change.end(), {'h', 'e', 'l', 'l', 'o'});
    Bytes get;
    for (uint32_t v : {window, atom, 0u, 0u, 100u})
        appendBe32(get, v);
    Bytes getMissing;
    for (uint32_t v : {base | 0xFFFF, atom, 0u, 0u, 100u})
        appendBe32(getMissing, v);
    all = request(X_ChangeProperty, PropModeReplace, change);
    for (const Bytes &r : {request(X_GetProperty, 0, get), request(X_GetProperty, 0, getMissing)})
        all.insert(all.end(), r.begin(), r.end());
    ASSERT_TRUE(client.send(all));

    Bytes reply = client.packet();
    ASSERT_EQ(reply.size(), 40u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[1], 8);         // format
    EXPECT_EQ(be16(&reply[2]), 5u); // GetProperty is request 5
    EXPECT_EQ(be32(&reply[8]), (uint32_t)XA_STRING);
    EXPECT_EQ(be32(&reply[16]), 5u); // items
    EXPECT_EQ(std::string(reply.begin() + 32, reply.begin() + 37), "hello");

    Bytes error = client.packet();
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[0], 0);
    EXPECT_EQ(error[1], BadWindow);
    EXPECT_EQ(be16(&error[2]), 6u);
    EXPECT_EQ(be32(&error[4]), base | 0xFFFF);
    EXPECT_EQ(error[10], 20); // major: GetProperty

    // The window and its property are on the real server, as the client said.
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = NULL;
    ASSERT_EQ(XGetWindowProperty(direct, window, atom, 0, 100, False, AnyPropertyType, &type,
                                 &format, &items, &after, &data),
              Success);
    EXPECT_EQ(std::string((const char *)data, items), "hello");
    XFree(data);
    XCloseDisplay(direct);
}

} // namespace
