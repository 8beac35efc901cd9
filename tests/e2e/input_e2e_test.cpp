// e2e/input_e2e_test.cpp - selections, grabs, the server grab, pointer and
// focus through the program, against an Xvfb: what clients get equals what
// the display gives them directly, input from xdotool on the display
// included; the model's implicit grab through the road's test bed.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/passthrough.h"
#include "Proxy/xcore.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/rawio.h"
#include "support/waitfor.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// A raw protocol client of either byte order: requests are built from
// fields, packets read whole, and its root window taken from the setup.
struct Client {
    bool msb = false;
    int fd = -1;
    uint32_t root = 0;
    uint32_t idBase = 0;
    uint16_t sequence = 0;

    ~Client() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool connect(const std::string &display, bool msbFirst = false)
    {
        msb = msbFirst;
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
                 display.c_str() + 1);
        if (::connect(fd, (sockaddr *)&address, sizeof address) != 0)
            return false;
        RawSetup setup;
        if (!rawSetup(fd, msb, &setup))
            return false;
        idBase = setup.base;
        root = setup.root;
        return true;
    }
    // A request of the major, data byte and fields (16-bit ones given as
    // pairs through field16); the length is filled in.
    bool send(uint8_t major, uint8_t data, const Bytes &fields)
    {
        Bytes r = {major, data};
        wireAppend16(r, (uint32_t)(4 + fields.size()) / 4, msb);
        r.insert(r.end(), fields.begin(), fields.end());
        sequence++;
        return rawWriteAll(fd, r);
    }
    // The next packet (a reply whole), or empty after timeoutMs.
    Bytes next(int timeoutMs = 5000)
    {
        Bytes packet = rawReceive(fd, 32, timeoutMs);
        if (packet.size() == 32 && packet[0] == 1) {
            Bytes rest = rawReceive(fd, 4 * (size_t)wireGet32(&packet[4], msb), timeoutMs);
            packet.insert(packet.end(), rest.begin(), rest.end());
        }
        return packet;
    }
    // The next packet that is not an event.
    Bytes answer(int timeoutMs = 5000)
    {
        for (;;) {
            Bytes packet = next(timeoutMs);
            if (packet.size() < 32 || packet[0] <= 1)
                return packet;
        }
    }
    Bytes fields(std::initializer_list<uint32_t> words) const
    {
        Bytes b;
        for (uint32_t w : words)
            wireAppend32(b, w, msb);
        return b;
    }
};

// GrabPointer: owner-events 0, the event mask, both modes asynchronous
// unless sync, no confine-to or cursor.
Bytes grabPointerFields(const Client &c, uint32_t window, uint32_t time, uint16_t mask = 0x4,
                        bool sync = false)
{
    Bytes f;
    wireAppend32(f, window, c.msb);
    wireAppend16(f, mask, c.msb);
    f.push_back(sync ? 0 : 1);
    f.push_back(1);
    wireAppend32(f, 0, c.msb);
    wireAppend32(f, 0, c.msb);
    wireAppend32(f, time, c.msb);
    return f;
}

struct InputProgram : ProgramFixture {
    bool connect(Client &client, bool msb = false, bool direct = false)
    {
        return client.connect(direct ? real() : proxy, msb);
    }
    // The output of an X client run directly on the display.
    std::string onDisplay(const std::vector<std::string> &argv)
    {
        ClientResult result = runXClient(real(), argv);
        EXPECT_EQ(result.exitStatus, 0) << result.errors;
        return result.output;
    }
    // A time the display has reached, as a PropertyNotify shows it to the
    // client (which the proxy's time follows).
    uint32_t displayTime(Client &c)
    {
        c.send(X_ChangeWindowAttributes, 0,
               c.fields({c.root, 0x800, 0x400000})); // PropertyChange on the root
        Bytes data = c.fields({c.root, 23 /* WM_NAME */, 31 /* STRING */});
        data.insert(data.end(), {8, 0, 0, 0});
        wireAppend32(data, 0, c.msb);
        c.send(X_ChangeProperty, 2, data); // append nothing
        for (;;) {
            Bytes event = c.next();
            if (event.size() < 32)
                return 0;
            if ((event[0] & 0x7F) == 28)
                return wireGet32(&event[12], c.msb);
        }
    }
};

// xev's lines with what differs between two runs made alike: ids, serial
// numbers, times and what xev prints of memory Xlib left unset.
std::string comparableXev(const std::string &output)
{
    std::string text = std::regex_replace(output, std::regex("0x[0-9a-f]+"), "0x");
    text = std::regex_replace(text, std::regex("serial [0-9]+"), "serial S");
    // Xlib leaves the first byte of a KeymapNotify's key vector unset.
    text = std::regex_replace(text, std::regex("keys: +[0-9]+ +"), "keys: K ");
    return std::regex_replace(text, std::regex("time [0-9]+"), "time T");
}

TEST_F(InputProgram, XevSeesTheSameInputThroughTheProxyAsDirectly)
{
    std::string outputs[2];
    for (int viaProxy = 0; viaProxy < 2; viaProxy++) {
        SCOPED_TRACE(viaProxy ? "through the proxy" : "directly");
        std::string file =
            testing::TempDir() + "xev" + real().substr(1) + (viaProxy ? "-proxy" : "-direct");
        BackgroundClient xev(viaProxy ? proxy : real(),
                             {"sh", "-c",
                              "exec xev -geometry 200x200+0+0 -event keyboard "
                              "-event button -event mouse >\"$0\"",
                              file});
        ASSERT_TRUE(xev.ok());
        ClientResult mapped =
            runXClient(real(),
                       {"xdotool", "search", "--sync", "--onlyvisible", "--name", "Event Tester"},
                       10000);
        ASSERT_EQ(mapped.exitStatus, 0) << mapped.errors;
        onDisplay({"xdotool", "mousemove", "50", "60", "sleep", "0.1", "type", "aB1"});
        for (const char *button : {"1", "3", "4", "5", "6", "8"})
            onDisplay({"xdotool", "click", button});
        onDisplay({"xdotool", "mousemove", "70", "80", "sleep", "0.3", "mousemove", "300", "300",
                   "sleep", "0.3"});
        xev.kill();
        outputs[viaProxy] = comparableXev(fileText(file));
        unlink(file.c_str());
        EXPECT_NE(outputs[viaProxy].find("KeyPress event"), std::string::npos) << outputs[viaProxy];
        EXPECT_NE(outputs[viaProxy].find("ButtonRelease event"), std::string::npos);
        EXPECT_NE(outputs[viaProxy].find("LeaveNotify event"), std::string::npos);
    }
    EXPECT_EQ(outputs[1], outputs[0]);
}

TEST_F(InputProgram, CopyAndPasteBothWays)
{
    struct Case {
        const char *name;
        bool ownerThroughProxy;
    } cases[] = {{"owner through the proxy", true}, {"reader through the proxy", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string("pasted ") + c.name;
        const std::string &owner = c.ownerThroughProxy ? proxy : real();
        const std::string &reader = c.ownerThroughProxy ? real() : proxy;
        BackgroundClient copy(owner,
                              {"sh", "-c",
                               "printf '%s' \"$0\" | xclip -quiet -l 1 -i -selection clipboard",
                               text});
        ASSERT_TRUE(copy.ok());
        ClientResult paste;
        for (int attempt = 0; attempt < 50; attempt++) { // until the owner has taken the selection
            paste = runXClient(reader, {"xclip", "-o", "-selection", "clipboard"}, 5000);
            if (paste.exitStatus == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(paste.exitStatus, 0) << paste.errors;
        EXPECT_EQ(paste.output, text);
    }
}

TEST_F(InputProgram, PointerGrabsFollowTheModelsTimesAndClients)
{
    Client a, b;
    ASSERT_TRUE(connect(a));
    ASSERT_TRUE(connect(b));
    uint32_t time = displayTime(a);
    ASSERT_NE(time, 0u);

    struct Step {
        const char *name;
        Client *client;
        uint8_t major;
        uint32_t time;
        int status; // GrabPointer's reply; -1: no reply
    } steps[] = {
        {"a grabs at the display's time", &a, 26, time, 0},
        {"b is refused", &b, 26, 0, 1},
        {"a's release older than its grab is dropped", &a, 27, time - 1, -1},
        {"b is still refused", &b, 26, 0, 1},
        {"a releases at CurrentTime", &a, 27, 0, -1},
        {"b grabs", &b, 26, 0, 0},
        {"b releases", &b, 27, 0, -1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        Client &c = *s.client;
        if (s.major == 26)
            ASSERT_TRUE(c.send(X_GrabPointer, 0, grabPointerFields(c, c.root, s.time)));
        else
            ASSERT_TRUE(c.send(X_UngrabPointer, 0, c.fields({s.time})));
        if (s.status < 0) { // a round trip: the other client's link is no later
            ASSERT_TRUE(c.send(X_GetInputFocus, 0, {}));
            ASSERT_EQ(c.answer().size(), 32u);
            continue;
        }
        Bytes reply = c.answer();
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(reply[0], 1);
        EXPECT_EQ(reply[1], s.status);
        EXPECT_EQ(wireGet16(&reply[2], c.msb), c.sequence);
    }

    // GrabKey: keycode 3 is below the display's range; AnyKey is taken.
    Bytes grabKey = a.fields({a.root});
    wireAppend16(grabKey, 0x8000, a.msb);
    grabKey.insert(grabKey.end(), {3, 1, 1, 0, 0, 0});
    ASSERT_TRUE(a.send(X_GrabKey, 0, grabKey));
    Bytes error = a.answer();
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[0], 0);
    EXPECT_EQ(error[1], 2);
    EXPECT_EQ(wireGet32(&error[4], a.msb), 3u);
    grabKey[6] = 0;
    ASSERT_TRUE(a.send(X_GrabKey, 0, grabKey));
    ASSERT_TRUE(a.send(X_GetInputFocus, 0, {}));
    Bytes reply = a.answer();
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(reply[0], 1) << "AnyKey raises no error";
}

TEST_F(InputProgram, ASynchronousButtonGrabHoldsTheReleaseUntilAllowEvents)
{
    Client a;
    ASSERT_TRUE(connect(a));
    Bytes fields;
    wireAppend32(fields, a.root, a.msb);
    wireAppend16(fields, 0x4 | 0x8, a.msb);
    fields.insert(fields.end(), {0, 1}); // pointer synchronous
    wireAppend32(fields, 0, a.msb);
    wireAppend32(fields, 0, a.msb);
    fields.insert(fields.end(), {1, 0});
    wireAppend16(fields, 0x8000, a.msb);
    ASSERT_TRUE(a.send(X_GrabButton, 0, fields));
    ASSERT_TRUE(a.send(X_GetInputFocus, 0, {}));
    ASSERT_EQ(a.answer()[0], 1);

    onDisplay({"xdotool", "mousemove", "20", "20", "click", "1"});
    Bytes press = a.next();
    ASSERT_EQ(press.size(), 32u);
    EXPECT_EQ(press[0], 4);
    EXPECT_TRUE(a.next(300).empty()) << "the release waits in the frozen pointer";
    ASSERT_TRUE(a.send(X_AllowEvents, 0, a.fields({0}))); // AsyncPointer
    Bytes release = a.next();
    ASSERT_EQ(release.size(), 32u);
    EXPECT_EQ(release[0], 5);
}

// The button events a client gets for a click in its window, selected or
// grabbed one way: the display is told of ButtonRelease wherever the
// program's grab model needs it, and the client sees only what it asked for.
TEST_F(InputProgram, AReleaseTheClientDidNotAskForIsNotDelivered)
{
    enum Way { selectedPress, grabbedPress, passiveGrabOfPress };
    struct Case {
        const char *name;
        Way way;
        uint32_t selected; // the window's event mask
    } cases[] = {
        {"ButtonPress selected", selectedPress, 0x4},
        {"a pointer grab of ButtonPress over a selected release", grabbedPress, 0x4 | 0x8},
        {"a button grab of ButtonPress", passiveGrabOfPress, 0x4},
        {"ButtonPress and ButtonRelease selected", selectedPress, 0x4 | 0x8},
    };
    auto clicked = [&](bool direct, const Case &c) {
        std::vector<std::string> got;
        Client a;
        if (!connect(a, false, direct))
            return std::vector<std::string>{"no connection"};
        uint32_t window = a.idBase | 1;
        Bytes create = a.fields({window, a.root});
        wireAppend16(create, 0, a.msb), wireAppend16(create, 0, a.msb),
            wireAppend16(create, 200, a.msb), wireAppend16(create, 200, a.msb);
        wireAppend16(create, 0, a.msb), wireAppend16(create, 2, a.msb); // InputOnly
        wireAppend32(create, 0, a.msb);
        wireAppend32(create, 0x200 | 0x800, a.msb); // override-redirect, event-mask
        wireAppend32(create, 1, a.msb);
        wireAppend32(create, c.selected, a.msb);
        a.send(X_CreateWindow, 0, create);
        a.send(X_MapWindow, 0, a.fields({window}));
        if (c.way == grabbedPress) {
            a.send(X_GrabPointer, 0, grabPointerFields(a, window, 0));
            Bytes reply = a.answer();
            if (reply.size() != 32 || reply[1] != 0)
                return std::vector<std::string>{"not grabbed"};
        } else if (c.way == passiveGrabOfPress) {
            Bytes fields = a.fields({window});
            wireAppend16(fields, 0x4, a.msb);
            fields.insert(fields.end(), {1, 1}); // asynchronous
            wireAppend32(fields, 0, a.msb);
            wireAppend32(fields, 0, a.msb);
            fields.insert(fields.end(), {1, 0});
            wireAppend16(fields, 0x8000, a.msb);
            a.send(X_GrabButton, 0, fields);
        }
        a.send(X_GetInputFocus, 0, {});
        if (a.answer().size() != 32)
            return std::vector<std::string>{"no round trip"};
        onDisplay({"xdotool", "mousemove", "20", "20", "click", "1", "mousemove", "600", "600"});
        // What the click gave came before the answer to this.
        a.send(X_GetInputFocus, 0, {});
        for (Bytes packet = a.next(); packet.size() >= 32 && packet[0] != 1; packet = a.next()) {
            uint8_t type = packet[0] & 0x7F;
            if (type == 4 || type == 5)
                got.push_back((type == 4 ? "press " : "release ") + std::to_string(packet[1]));
        }
        return got;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> direct = clicked(true, c);
        ASSERT_FALSE(direct.empty());
        EXPECT_EQ(direct.front(), "press 1");
        EXPECT_EQ(clicked(false, c), direct) << run->log();
    }
}

// The implicit grab of a press ends with the release, which the display
// sends only where it was selected: a client that selects ButtonPress alone
// must not leave the grab and its pointer poll behind in the model. Through
// the road's test bed, where the model is read.
TEST(InputRoad, APressSelectedAloneStillEndsItsGrabWithTheRelease)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    PassRoad road(xvfb.display());
    ASSERT_TRUE(road.ok()) << road.error();
    passUseModelHandlers(); // no client yet: the road's thread reads no table
    Client a;
    ASSERT_TRUE(a.connect(road.display()));
    uint32_t window = a.idBase | 1;
    Bytes create = a.fields({window, a.root});
    wireAppend16(create, 0, a.msb), wireAppend16(create, 0, a.msb),
        wireAppend16(create, 200, a.msb), wireAppend16(create, 200, a.msb);
    wireAppend16(create, 0, a.msb), wireAppend16(create, 2, a.msb); // InputOnly
    wireAppend32(create, 0, a.msb);
    wireAppend32(create, 0x200 | 0x800, a.msb); // override-redirect, event-mask
    wireAppend32(create, 1, a.msb);
    wireAppend32(create, 0x4, a.msb); // ButtonPress alone
    ASSERT_TRUE(a.send(X_CreateWindow, 0, create));
    ASSERT_TRUE(a.send(X_MapWindow, 0, a.fields({window})));
    ASSERT_TRUE(a.send(X_GetInputFocus, 0, {}));
    ASSERT_EQ(a.answer().size(), 32u);

    ClientResult click =
        runXClient(xvfb.display(), {"xdotool", "mousemove", "20", "20", "mousedown", "1"});
    ASSERT_EQ(click.exitStatus, 0) << click.errors;
    Bytes press = a.next();
    ASSERT_EQ(press.size(), 32u);
    EXPECT_EQ(press[0], 4);
    bool grabbed = false;
    road.call([&] { grabbed = proxyState->pointerGrab.client != NULL; });
    EXPECT_TRUE(grabbed) << "the press started the implicit grab";

    road.call([&] { grabbed = proxyState->pointerGrab.client != NULL; });
    EXPECT_TRUE(grabbed) << "the grab's poll finds the button still down";

    click = runXClient(xvfb.display(), {"xdotool", "mouseup", "1"});
    ASSERT_EQ(click.exitStatus, 0) << click.errors;
    ASSERT_TRUE(a.send(X_GetInputFocus, 0, {})); // a release would come before this answer
    Bytes packet = a.next();
    for (; packet.size() == 32 && packet[0] > 1; packet = a.next())
        EXPECT_NE(packet[0] & 0x7F, 5) << "no release: none was selected";
    ASSERT_EQ(packet.size(), 32u);
    uint32_t polls = 1;
    EXPECT_TRUE(waitFor(20000, [&] {
        road.call([&] {
            grabbed = proxyState->pointerGrab.client != NULL;
            polls = proxyState->pointerPollCount;
        });
        return !grabbed;
    })) << "the grab's poll found the button up";
    EXPECT_EQ(polls, 0u) << "and the poll ended with the grab";
}

// A press selected alone in a window starts an implicit grab whose release
// the display reports to nobody; the buttons the display holds end it, for
// every button, those without a state bit (6 and up) too. Through the
// road's test bed, where the model is read; both byte orders.
TEST(InputRoad, AnImplicitGrabOfAnyButtonEndsWhenTheDisplayHoldsNoButton)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    PassRoad road(xvfb.display());
    ASSERT_TRUE(road.ok()) << road.error();
    passUseModelHandlers();
    for (bool msb : {false, true}) {
        Client a;
        ASSERT_TRUE(a.connect(road.display(), msb));
        uint32_t window = a.idBase | 1;
        Bytes create = a.fields({window, a.root});
        wireAppend16(create, 0, a.msb), wireAppend16(create, 0, a.msb),
            wireAppend16(create, 200, a.msb), wireAppend16(create, 200, a.msb);
        wireAppend16(create, 0, a.msb), wireAppend16(create, 2, a.msb); // InputOnly
        wireAppend32(create, 0, a.msb);
        wireAppend32(create, 0x200 | 0x800, a.msb);
        wireAppend32(create, 1, a.msb);
        wireAppend32(create, 0x4, a.msb); // ButtonPress alone
        ASSERT_TRUE(a.send(X_CreateWindow, 0, create));
        ASSERT_TRUE(a.send(X_MapWindow, 0, a.fields({window})));
        ASSERT_TRUE(a.send(X_GetInputFocus, 0, {}));
        ASSERT_EQ(a.answer().size(), 32u);
        for (int button : {1, 3, 5, 6, 7, 8}) {
            SCOPED_TRACE(testing::Message() << "button " << button << (msb ? " MSB" : " LSB"));
            std::string name = std::to_string(button);
            ClientResult down =
                runXClient(xvfb.display(), {"xdotool", "mousemove", "20", "20", "mousedown", name});
            ASSERT_EQ(down.exitStatus, 0) << down.errors;
            Bytes press = a.next();
            ASSERT_EQ(press.size(), 32u);
            EXPECT_EQ(press[0], 4);
            bool grabbed = false;
            road.call([&] { grabbed = proxyState->pointerGrab.client != NULL; });
            EXPECT_TRUE(grabbed) << "the press started the implicit grab";
            ClientResult up = runXClient(xvfb.display(), {"xdotool", "mouseup", name});
            ASSERT_EQ(up.exitStatus, 0) << up.errors;
            EXPECT_TRUE(waitFor(20000, [&] {
                road.call([&] { grabbed = proxyState->pointerGrab.client != NULL; });
                return !grabbed;
            })) << "the display holds no button: the grab ended";
        }
    }
}

// Client A selects ButtonPress alone in its window; client C holds a button
// grab of button 1 in another. After a click in A's window (of a button
// without a state bit, or of button 1 with C's press in the very
// millisecond of A's release) C gets its press and its release as the
// display gives them to C directly, and its ChangeActivePointerGrab is
// the grab holder's.
TEST_F(InputProgram, AButtonGrabAfterAClickInAPressOnlyWindowGetsItsEvents)
{
    struct Case {
        const char *name;
        std::vector<std::string> clicks;
    } cases[] = {
        {"button 6",
         {"mousemove", "20", "20", "click", "6", "mousemove", "320", "20", "click", "1"}},
        {"button 8",
         {"mousemove", "20", "20", "click", "8", "mousemove", "320", "20", "click", "1"}},
        {"button 1, then at once",
         {"mousemove", "20", "20", "mousedown", "1", "mouseup", "1", "mousemove", "320", "20",
          "mousedown", "1", "mouseup", "1"}},
    };
    auto window = [](Client &c, uint32_t id, int x, uint32_t mask) {
        Bytes create = c.fields({id, c.root});
        wireAppend16(create, uint32_t(x), c.msb), wireAppend16(create, 0, c.msb),
            wireAppend16(create, 200, c.msb), wireAppend16(create, 200, c.msb);
        wireAppend16(create, 0, c.msb), wireAppend16(create, 2, c.msb); // InputOnly
        wireAppend32(create, 0, c.msb);
        wireAppend32(create, 0x200 | 0x800, c.msb);
        wireAppend32(create, 1, c.msb);
        wireAppend32(create, mask, c.msb);
        c.send(X_CreateWindow, 0, create);
        c.send(X_MapWindow, 0, c.fields({id}));
    };
    auto run = [&](bool direct, bool msb, const Case &k) {
        std::vector<std::string> got;
        Client a, c;
        if (!connect(a, msb, direct) || !connect(c, !msb, direct))
            return std::vector<std::string>{"no connection"};
        window(a, a.idBase | 1, 0, 0x4);
        uint32_t wc = c.idBase | 1;
        window(c, wc, 300, 0);
        Bytes fields = c.fields({wc});
        wireAppend16(fields, 0x4 | 0x8, c.msb);
        fields.insert(fields.end(), {1, 1}); // asynchronous
        wireAppend32(fields, 0, c.msb);
        wireAppend32(fields, 0, c.msb);
        fields.insert(fields.end(), {1, 0});
        wireAppend16(fields, 0x8000, c.msb);
        c.send(X_GrabButton, 0, fields);
        for (Client *each : {&a, &c}) {
            each->send(X_GetInputFocus, 0, {});
            if (each->answer().size() != 32)
                return std::vector<std::string>{"no round trip"};
        }
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), k.clicks.begin(), k.clicks.end());
        onDisplay(argv);
        // What the clicks gave came before the answer to this.
        c.send(X_GetInputFocus, 0, {});
        for (Bytes packet = c.next(); packet.size() >= 32 && packet[0] != 1; packet = c.next()) {
            uint8_t type = packet[0] & 0x7F;
            if (type == 4 || type == 5)
                got.push_back((type == 4 ? "press " : "release ") + std::to_string(packet[1]));
        }
        return got;
    };
    for (const Case &k : cases)
        for (bool msb : {false, true}) {
            SCOPED_TRACE(testing::Message() << k.name << (msb ? " MSB" : " LSB"));
            std::vector<std::string> direct = run(true, msb, k);
            EXPECT_EQ(direct, (std::vector<std::string>{"press 1", "release 1"}));
            EXPECT_EQ(run(false, msb, k), direct) << this->run->log();
        }
}

TEST_F(InputProgram, TheServerGrabHoldsTheOtherClientsOfTheProxyOnly)
{
    Client a, b, direct;
    ASSERT_TRUE(connect(a));
    ASSERT_TRUE(connect(b));
    ASSERT_TRUE(connect(direct, false, true));
    for (bool killHolder : {false, true}) {
        SCOPED_TRACE(killHolder ? "the holder goes" : "UngrabServer");
        ASSERT_TRUE(a.send(X_GrabServer, 0, {}));
        ASSERT_TRUE(a.send(X_GetInputFocus, 0, {}));
        ASSERT_EQ(a.answer().size(), 32u) << "the holder is served";
        ASSERT_TRUE(b.send(X_GetInputFocus, 0, {}));
        EXPECT_TRUE(b.answer(500).empty()) << "held";
        ASSERT_TRUE(direct.send(X_GetInputFocus, 0, {}));
        EXPECT_EQ(direct.answer().size(), 32u) << "a client of the display is not held";
        if (killHolder)
            a.close();
        else
            ASSERT_TRUE(a.send(X_UngrabServer, 0, {}));
        Bytes reply = b.answer();
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(wireGet16(&reply[2], b.msb), b.sequence);
    }
}

// A blocking wait on a link gives up after 15 s; a server grab held longer
// than that costs no client its connection, and the held one is answered
// in order once it ends.
TEST_F(InputProgram, AServerGrabHeldLongerThanALinkWaitLosesNoClient)
{
    Client a, b;
    ASSERT_TRUE(connect(a));
    ASSERT_TRUE(connect(b));
    ASSERT_TRUE(a.send(X_GrabServer, 0, {}));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(b.send(X_GetInputFocus, 0, {}));
        ASSERT_TRUE(a.send(X_GetInputFocus, 0, {}));
        Bytes reply = a.answer();
        ASSERT_EQ(reply.size(), 32u) << "the holder is served throughout";
        EXPECT_EQ(wireGet16(&reply[2], a.msb), a.sequence);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(b.answer(100).empty()) << "held until the end";
    ASSERT_TRUE(a.send(X_UngrabServer, 0, {}));
    for (uint32_t sequence = 1; sequence <= b.sequence; sequence++) {
        Bytes reply = b.answer();
        ASSERT_EQ(reply.size(), 32u) << sequence;
        EXPECT_EQ(wireGet16(&reply[2], b.msb), sequence);
    }
}

TEST_F(InputProgram, PointerAndFocusRequestsAnswerAsTheDisplayDoes)
{
    Client proxied, direct;
    ASSERT_TRUE(connect(proxied));
    ASSERT_TRUE(connect(direct, false, true));
    ASSERT_EQ(proxied.root, direct.root);
    uint32_t root = proxied.root;

    // WarpPointer to the root, then relative to where it is.
    Bytes warp = proxied.fields({0, root, 0, 0});
    wireAppend16(warp, 100, proxied.msb);
    wireAppend16(warp, 120, proxied.msb);
    ASSERT_TRUE(proxied.send(X_WarpPointer, 0, warp));
    ASSERT_TRUE(proxied.send(X_GetInputFocus, 0, {}));
    ASSERT_EQ(proxied.answer().size(), 32u);
    EXPECT_EQ(onDisplay({"xdotool", "getmouselocation"}).substr(0, 12), "x:100 y:120 ");
    warp = proxied.fields({0, 0, 0, 0});
    wireAppend16(warp, (uint16_t)-10, proxied.msb);
    wireAppend16(warp, 5, proxied.msb);
    ASSERT_TRUE(proxied.send(X_WarpPointer, 0, warp));
    ASSERT_TRUE(proxied.send(X_GetInputFocus, 0, {}));
    ASSERT_EQ(proxied.answer().size(), 32u);
    EXPECT_EQ(onDisplay({"xdotool", "getmouselocation"}).substr(0, 11), "x:90 y:125 ");

    // SetInputFocus, then the queries: equal but for the sequence number.
    ASSERT_TRUE(proxied.send(X_SetInputFocus, 1, proxied.fields({root, 0})));
    Bytes translate = proxied.fields({root, root});
    wireAppend16(translate, 7, proxied.msb);
    wireAppend16(translate, 9, proxied.msb);
    struct Query {
        const char *name;
        uint8_t major;
        Bytes fields;
    } queries[] = {
        {"GetInputFocus", X_GetInputFocus, {}},
        {"QueryPointer", X_QueryPointer, proxied.fields({root})},
        {"TranslateCoordinates", X_TranslateCoords, translate},
        {"QueryKeymap", X_QueryKeymap, {}},
        {"GetSelectionOwner", X_GetSelectionOwner, proxied.fields({1 /* PRIMARY */})},
    };
    for (const Query &q : queries) {
        SCOPED_TRACE(q.name);
        ASSERT_TRUE(proxied.send(q.major, 0, q.fields));
        Bytes viaProxy = proxied.answer(); // the focus was set before the direct client asks
        ASSERT_TRUE(direct.send(q.major, 0, q.fields));
        Bytes viaDisplay = direct.answer();
        ASSERT_GE(viaProxy.size(), 32u);
        EXPECT_EQ(wireGet16(&viaProxy[2], proxied.msb), proxied.sequence);
        viaProxy[2] = viaProxy[3] = viaDisplay[2] = viaDisplay[3] = 0;
        EXPECT_EQ(viaProxy, viaDisplay);
    }
    ClientResult viaProxy = runXClient(proxy, {"xwininfo", "-root"});
    ClientResult viaDisplay = runXClient(real(), {"xwininfo", "-root"});
    ASSERT_EQ(viaProxy.exitStatus, 0) << viaProxy.errors;
    EXPECT_EQ(viaProxy.output, viaDisplay.output);
}

// A ClientMessage of format 32 to the window, sent with SendEvent.
Bytes clientMessageFields(const Client &c, uint32_t window)
{
    Bytes f = c.fields({window, 0});
    Bytes event = {33, 32};
    wireAppend16(event, 0, c.msb);
    for (uint32_t word : {window, 0x125u, 0x01020304u, 0xA0B0C0D0u, 7u, 8u, 9u})
        wireAppend32(event, word, c.msb);
    f.insert(f.end(), event.begin(), event.end());
    return f;
}

TEST_F(InputProgram, ClientsOfBothByteOrdersGetTheirEventsInTheirOrder)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        Client c;
        ASSERT_TRUE(connect(c, msb));
        // An InputOnly window of the client's own, for the ClientMessage.
        uint32_t window = c.idBase | 1;
        Bytes create = c.fields({window, c.root});
        wireAppend16(create, 0, c.msb), wireAppend16(create, 0, c.msb),
            wireAppend16(create, 10, c.msb), wireAppend16(create, 10, c.msb);
        wireAppend16(create, 0, c.msb), wireAppend16(create, 2, c.msb);
        wireAppend32(create, 0, c.msb), wireAppend32(create, 0, c.msb);
        ASSERT_TRUE(c.send(X_CreateWindow, 0, create));
        Bytes send = clientMessageFields(c, window);
        ASSERT_TRUE(c.send(X_SendEvent, 0, send));
        Bytes event = c.next();
        ASSERT_EQ(event.size(), 32u);
        EXPECT_EQ(event[0], 33 | 0x80);
        EXPECT_EQ(wireGet16(&event[2], c.msb), c.sequence);
        EXPECT_EQ(Bytes(event.begin() + 4, event.end()), Bytes(send.begin() + 12, send.end()))
            << "byte for byte";

        // Grabs, queries and the motion history in the client's order.
        ASSERT_TRUE(c.send(X_GrabPointer, 0, grabPointerFields(c, c.root, 0, 0x4 | 0x8)));
        Bytes reply = c.answer();
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(reply[1], 0);
        Bytes grabKeyboard = c.fields({c.root, 0});
        grabKeyboard.insert(grabKeyboard.end(), {1, 1, 0, 0});
        ASSERT_TRUE(c.send(X_GrabKeyboard, 0, grabKeyboard));
        reply = c.answer();
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(reply[1], 0);
        ASSERT_TRUE(c.send(X_QueryPointer, 0, c.fields({c.root})));
        reply = c.answer();
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(wireGet32(&reply[8], c.msb), c.root);
        ASSERT_TRUE(c.send(X_GetMotionEvents, 0, c.fields({c.root, 0, 0})));
        reply = c.answer();
        ASSERT_GE(reply.size(), 32u);
        EXPECT_EQ(reply.size(), 32 + 8 * (size_t)wireGet32(&reply[8], c.msb));
        ASSERT_TRUE(c.send(X_GetInputFocus, 0, {}));
        reply = c.answer();
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(wireGet16(&reply[2], c.msb), c.sequence);

        // Input from the display reaches the grabbing client.
        onDisplay({"xdotool", "key", "a", "click", "1"});
        std::vector<uint8_t> types;
        for (Bytes e = c.next(); e.size() == 32; e = c.next(500)) {
            if (e[0] == 34)
                continue; // xdotool's keyboard mapping changes
            types.push_back(e[0]);
            EXPECT_EQ(wireGet32(&e[8], c.msb), c.root) << (int)e[0];
            EXPECT_EQ(wireGet16(&e[2], c.msb), c.sequence);
        }
        EXPECT_EQ(types, (std::vector<uint8_t>{2, 3, 4, 5}));
        ASSERT_TRUE(c.send(X_UngrabPointer, 0, c.fields({0})));
        ASSERT_TRUE(c.send(X_UngrabKeyboard, 0, c.fields({0})));
    }
}

// An InputOnly, override-redirect window of the client with no events
// selected.
Bytes inputOnlyWindow(const Client &c, uint32_t id, uint32_t parent, uint16_t size)
{
    Bytes f = c.fields({id, parent});
    wireAppend16(f, 0, c.msb), wireAppend16(f, 0, c.msb), wireAppend16(f, size, c.msb),
        wireAppend16(f, size, c.msb);
    wireAppend16(f, 0, c.msb), wireAppend16(f, 2, c.msb);
    wireAppend32(f, 0, c.msb);
    wireAppend32(f, 0x200, c.msb); // override-redirect
    wireAppend32(f, 1, c.msb);
    return f;
}

// ChangeWindowAttributes of the event mask alone.
bool selectEvents(Client &c, uint32_t window, uint32_t mask)
{
    return c.send(X_ChangeWindowAttributes, 0, c.fields({window, 0x800, mask}));
}

// The key and button events the client got before the answer to a round
// trip, as "[sent ]<type> <window's name>".
std::vector<std::string> deviceEventsUntilAnswer(Client &c,
                                                 const std::map<uint32_t, std::string> &names)
{
    static const char *const typeNames[] = {"KeyPress", "KeyRelease", "ButtonPress",
                                            "ButtonRelease"};
    std::vector<std::string> got;
    if (!c.send(X_GetInputFocus, 0, {}))
        return {"not sent"};
    Bytes packet = c.next();
    for (; packet.size() == 32 && packet[0] > 1; packet = c.next()) {
        uint8_t type = packet[0] & 0x7F;
        if (type < 2 || type > 5)
            continue;
        auto name = names.find(wireGet32(&packet[12], c.msb));
        got.push_back(std::string(packet[0] & 0x80 ? "sent " : "") + typeNames[type - 2] + " " +
                      (name != names.end() ? name->second : "?"));
    }
    if (packet.size() == 32 && packet[0] == 0)
        got.push_back("error " + std::to_string(packet[1]) + " of request " +
                      std::to_string(packet[10]));
    else if (packet.size() != 32 || packet[0] != 1)
        got.push_back("no answer");
    return got;
}

// A key pressed and released in a child C of P, where the clients selected
// one key event each: each event stops at the first window where some
// client selected it, and goes on past one that selected only the other.
TEST_F(InputProgram, AKeyEventPropagatesPastWindowsThatSelectedTheOtherOne)
{
    struct Selection {
        int client; // 0 A, 1 B
        const char *window;
        uint32_t mask;
    };
    struct Case {
        const char *name;
        std::vector<Selection> selections;
        std::vector<std::string> expected[2]; // A's and B's, directly
    } cases[] = {
        {"A: KeyPress on C, KeyRelease on P",
         {{0, "C", 0x1}, {0, "P", 0x2}},
         {{"KeyPress C", "KeyRelease P"}, {}}},
        {"A: KeyPress on C, B: KeyRelease on P",
         {{0, "C", 0x1}, {1, "P", 0x2}},
         {{"KeyPress C"}, {"KeyRelease P"}}},
        {"A: KeyRelease on C, B: KeyPress on P",
         {{0, "C", 0x2}, {1, "P", 0x1}},
         {{"KeyRelease C"}, {"KeyPress P"}}},
    };
    auto typed = [&](bool direct, bool msb, const Case &c, std::vector<std::string> got[2]) {
        Client clients[2];
        ASSERT_TRUE(connect(clients[0], msb, direct));
        ASSERT_TRUE(connect(clients[1], !msb, direct));
        Client &a = clients[0];
        std::map<uint32_t, std::string> names = {{a.idBase | 1, "P"}, {a.idBase | 2, "C"}};
        ASSERT_TRUE(a.send(X_CreateWindow, 0, inputOnlyWindow(a, a.idBase | 1, a.root, 200)));
        ASSERT_TRUE(a.send(X_CreateWindow, 0, inputOnlyWindow(a, a.idBase | 2, a.idBase | 1, 200)));
        ASSERT_EQ(deviceEventsUntilAnswer(a, names), std::vector<std::string>{}) << "created";
        for (const Selection &s : c.selections)
            ASSERT_TRUE(selectEvents(clients[s.client],
                                     a.idBase | (std::string(s.window) == "P" ? 1 : 2), s.mask));
        ASSERT_TRUE(a.send(X_MapWindow, 0, a.fields({a.idBase | 2})));
        ASSERT_TRUE(a.send(X_MapWindow, 0, a.fields({a.idBase | 1})));
        for (Client &client : clients)
            ASSERT_EQ(deviceEventsUntilAnswer(client, names), std::vector<std::string>{});
        onDisplay({"xdotool", "mousemove", "20", "20", "key", "a"});
        for (int i = 0; i < 2; i++)
            got[i] = deviceEventsUntilAnswer(clients[i], names);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> direct[2];
        typed(true, false, c, direct);
        EXPECT_EQ(direct[0], c.expected[0]);
        EXPECT_EQ(direct[1], c.expected[1]);
        for (bool msb : {false, true}) {
            SCOPED_TRACE(msb ? "A MSB first, B LSB first" : "A LSB first, B MSB first");
            std::vector<std::string> proxied[2];
            typed(false, msb, c, proxied);
            EXPECT_EQ(proxied[0], direct[0]) << "A";
            EXPECT_EQ(proxied[1], direct[1]) << "B";
        }
    }
}

// A sent event goes to the clients whose selection on the window has a
// bit of the event's mask: the partner of a selected event is not one.
TEST_F(InputProgram, ASentEventReachesOnlyTheClientsThatSelectedItsMask)
{
    struct Case {
        const char *name;
        uint32_t selected; // by A on W
        uint8_t type;      // sent by S, propagate False
        uint32_t sentMask;
        std::vector<std::string> expected; // A's, directly
    } cases[] = {
        {"ButtonRelease to a ButtonPress selection", 0x4, 5, 0x8, {}},
        {"KeyRelease to a KeyPress selection", 0x1, 3, 0x2, {}},
        {"KeyPress to a KeyRelease selection", 0x2, 2, 0x1, {}},
        {"ButtonRelease to a selection of both", 0xC, 5, 0x8, {"sent ButtonRelease W"}},
    };
    auto sent = [&](bool direct, bool msb, const Case &c) {
        Client a, sender;
        if (!connect(a, msb, direct) || !connect(sender, !msb, direct))
            return std::vector<std::string>{"no connection"};
        uint32_t window = a.idBase | 1;
        std::map<uint32_t, std::string> names = {{window, "W"}};
        a.send(X_CreateWindow, 0, inputOnlyWindow(a, window, a.root, 50));
        selectEvents(a, window, c.selected);
        if (!deviceEventsUntilAnswer(a, names).empty())
            return std::vector<std::string>{"events before the send"};
        Bytes request = sender.fields({window, c.sentMask});
        Bytes event = {c.type, 1};
        wireAppend16(event, 0, sender.msb);
        for (uint32_t word : {0u, sender.root, window, 0u})
            wireAppend32(event, word, sender.msb);
        for (int i = 0; i < 5; i++)
            wireAppend16(event, 5, sender.msb);
        event.insert(event.end(), {1, 0});
        request.insert(request.end(), event.begin(), event.end());
        sender.send(X_SendEvent, 0, request); // propagate False
        if (!deviceEventsUntilAnswer(sender, {}).empty())
            return std::vector<std::string>{"no round trip for the sender"};
        return deviceEventsUntilAnswer(a, names);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> direct = sent(true, false, c);
        EXPECT_EQ(direct, c.expected);
        for (bool msb : {false, true}) {
            SCOPED_TRACE(msb ? "MSB first" : "LSB first");
            EXPECT_EQ(sent(false, msb, c), direct);
        }
    }
}

// What the process's main thread waits in: the descriptor count of its
// poll (the loop polls all of them; Xlib waiting for the display's reply
// polls its one), or -1 outside poll.
long mainThreadPollCount(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string descriptors, count;
    if (!(in >> number >> descriptors >> count) || number != SYS_poll)
        return -1;
    return strtol(count.c_str(), NULL, 16);
}

// The bytes the process has read so far.
uint64_t bytesRead(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// A grab at CurrentTime asks the display's clock on the client's own link
// and goes on: while another client of the display holds it grabbed, the
// grab waits there like any request, and the main thread is back in its
// loop, serving every client the display can answer. (No reply of a
// client of the display shows it: the display answers none of them.)
TEST_F(InputProgram, AGrabAtCurrentTimeWhileTheDisplayIsGrabbedLeavesTheLoopFree)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        Client a, holder;
        ASSERT_TRUE(connect(a, msb));
        ASSERT_TRUE(connect(holder, false, true));
        uint32_t window = a.idBase | 1;
        ASSERT_TRUE(a.send(X_CreateWindow, 0, inputOnlyWindow(a, window, a.root, 1)));
        ASSERT_TRUE(a.send(X_MapWindow, 0, a.fields({window})));
        ASSERT_TRUE(a.send(X_GetInputFocus, 0, {}));
        ASSERT_EQ(a.answer().size(), 32u);
        ASSERT_TRUE(holder.send(X_GrabServer, 0, {}));
        ASSERT_TRUE(holder.send(X_GetInputFocus, 0, {}));
        ASSERT_EQ(holder.answer().size(), 32u);

        pid_t pid = run->pid();
        uint64_t before = bytesRead(pid);
        ASSERT_TRUE(a.send(X_GrabPointer, 0, grabPointerFields(a, window, 0 /* CurrentTime */)));
        ASSERT_TRUE(waitFor(10000, [&] { return bytesRead(pid) >= before + 24; }))
            << "the program read the grab";
        EXPECT_TRUE(waitFor(10000, [&] { return mainThreadPollCount(pid) > 1; }))
            << "the main thread is back in its loop (" << mainThreadPollCount(pid)
            << " descriptors polled)";

        ASSERT_TRUE(holder.send(X_UngrabServer, 0, {}));
        Bytes reply = a.answer();
        ASSERT_EQ(reply.size(), 32u) << "the grab is answered once the display is free";
        EXPECT_EQ(reply[1], 0) << "GrabSuccess";
        ASSERT_TRUE(a.send(X_UngrabPointer, 0, a.fields({0})));
        ASSERT_TRUE(a.send(X_GetInputFocus, 0, {}));
        ASSERT_EQ(a.answer().size(), 32u);
    }
}

// A grab made at CurrentTime holds from the display's clock, so an ungrab
// stamped with a time the client saw before it grabbed is stale and the
// grab stays, though the last event the program saw is that old too.
TEST_F(InputProgram, AStaleUngrabLeavesANewerGrab)
{
    struct Case {
        const char *name;
        uint8_t grab, ungrab;
    } cases[] = {{"pointer", X_GrabPointer, X_UngrabPointer},
                 {"keyboard", X_GrabKeyboard, X_UngrabKeyboard}};
    auto grabFields = [](const Client &c, uint8_t major) {
        if (major == X_GrabPointer)
            return grabPointerFields(c, c.root, 0);
        Bytes f = c.fields({c.root, 0});
        f.insert(f.end(), {1, 1, 0, 0});
        return f;
    };
    // The display's clock through a client of its own and a window of that
    // client: nothing of it reaches the program.
    Client clock;
    ASSERT_TRUE(connect(clock, false, true));
    uint32_t clockWindow = clock.idBase | 1;
    ASSERT_TRUE(clock.send(X_CreateWindow, 0, inputOnlyWindow(clock, clockWindow, clock.root, 1)));
    ASSERT_TRUE(selectEvents(clock, clockWindow, 0x400000));
    auto timeOf = [](Client &c, uint32_t window) -> uint32_t {
        Bytes data = c.fields({window, 23 /* WM_NAME */, 31 /* STRING */});
        data.insert(data.end(), {8, 0, 0, 0});
        wireAppend32(data, 0, c.msb);
        c.send(X_ChangeProperty, 2, data); // append nothing
        for (Bytes event = c.next(); event.size() == 32; event = c.next())
            if ((event[0] & 0x7F) == 28)
                return wireGet32(&event[12], c.msb);
        return 0;
    };
    auto otherGrabStatus = [&](bool direct, bool msb, const Case &c) -> int {
        Client a, other;
        if (!connect(a, msb, direct) || !connect(other, false, true))
            return -1;
        uint32_t window = a.idBase | 1;
        a.send(X_CreateWindow, 0, inputOnlyWindow(a, window, a.root, 1));
        selectEvents(a, window, 0x400000);
        uint32_t seen = timeOf(a, window); // the last event A and the program see
        if (seen == 0)
            return -2;
        if (!waitFor(10000, [&] { return int32_t(timeOf(clock, clockWindow) - seen) >= 300; }))
            return -3;
        a.send(c.grab, 0, grabFields(a, c.grab));
        Bytes reply = a.answer();
        if (reply.size() != 32 || reply[1] != 0)
            return -4;
        a.send(c.ungrab, 0, a.fields({seen}));
        if (!deviceEventsUntilAnswer(a, {}).empty())
            return -5;
        other.send(c.grab, 0, grabFields(other, c.grab));
        reply = other.answer();
        if (reply.size() != 32)
            return -6;
        other.send(c.ungrab, 0, other.fields({0}));
        a.send(c.ungrab, 0, a.fields({0}));
        deviceEventsUntilAnswer(a, {});
        deviceEventsUntilAnswer(other, {});
        return reply[1];
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(otherGrabStatus(true, false, c), 1) << "directly: AlreadyGrabbed";
        for (bool msb : {false, true}) {
            SCOPED_TRACE(msb ? "MSB first" : "LSB first");
            EXPECT_EQ(otherGrabStatus(false, msb, c), 1) << run->log();
        }
    }
}

} // namespace
