// e2e/xinput_e2e_test.cpp - XInputExtension through the program in front of
// Xvfb: clients are told version 1.5 (the recording tool 2.0), in
// XIQueryVersion's answer too, so none selects XI2 events the program does
// not serve; the device list reaches clients of both byte orders as Xvfb
// gives it; an XI1 client that opens a device and selects its events on the
// root gets the device events of xdotool's input through the program; an
// XIWarpPointer onto the root moves Xvfb's pointer; a Qt 5 client never
// tries XInput 2 and takes a click.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/wirebytes.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XIproto.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// A raw client of either byte order; replies read whole.
struct Raw {
    RawClient raw;
    RawSetup setup;
    bool msb = false;
    uint8_t xiMajor = 0;

    bool connect(const std::string &display, bool msbFirst)
    {
        msb = msbFirst;
        if (!raw.connect(display) || !rawSetup(raw.fd, msb, &setup))
            return false;
        Bytes reply = ask(RawRequest(msb, X_QueryExtension)
                              .u16(15)
                              .u16(0)
                              .raw((const uint8_t *)"XInputExtension", 15)
                              .done());
        xiMajor = reply.size() >= 32 && reply[8] ? reply[9] : 0;
        return xiMajor != 0;
    }
    // The reply or error to one request.
    Bytes ask(const Bytes &request)
    {
        if (!raw.send(request))
            return {};
        Bytes reply = raw.receive(32, 20000);
        if (reply.size() == 32 && reply[0] == 1) {
            Bytes rest = raw.receive(4 * (size_t)wireGet32(reply, 4, msb), 20000);
            reply.insert(reply.end(), rest.begin(), rest.end());
        }
        return reply;
    }
    // {major, minor} told by XIGetExtensionVersion (1) or XIQueryVersion (47).
    std::pair<uint32_t, uint32_t> version(uint8_t minor)
    {
        RawRequest request(msb, xiMajor, minor);
        if (minor == 1)
            request.u16(15).u16(0).raw((const uint8_t *)"XInputExtension", 15);
        else
            request.u16(2).u16(2);
        Bytes reply = ask(request.done());
        if (reply.size() < 32 || reply[0] != 1)
            return {0, 0};
        return {wireGet16(reply, 8, msb), wireGet16(reply, 10, msb)};
    }
    // A window of the client named by WM_NAME, which makes the name the
    // client's.
    bool name(const std::string &text)
    {
        uint32_t window = setup.base | 1;
        Bytes create = RawRequest(msb, X_CreateWindow)
                           .u32(window)
                           .u32(setup.root)
                           .u16(0)
                           .u16(0)
                           .u16(10)
                           .u16(10)
                           .u16(0)
                           .u16(1)
                           .u32(0)
                           .u32(0)
                           .done();
        Bytes property = RawRequest(msb, X_ChangeProperty)
                             .u32(window)
                             .u32(39)
                             .u32(31)
                             .u8(8)
                             .u8(0)
                             .u16(0)
                             .u32((uint32_t)text.size())
                             .raw((const uint8_t *)text.data(), text.size())
                             .done();
        // GetInputFocus answers once both were processed.
        return raw.send(create) && raw.send(property) &&
               ask(RawRequest(msb, X_GetInputFocus).done()).size() == 32;
    }
    // XIListInputDevices read in the client's order: ids, uses, classes and
    // their numbers, then the names.
    std::string devices()
    {
        Bytes reply = ask(RawRequest(msb, xiMajor, X_ListInputDevices).done());
        if (reply.size() < 32 || reply[0] != 1)
            return "no list";
        std::ostringstream text;
        size_t count = reply[8], at = 32, classes = 0;
        for (size_t i = 0; i < count && at + 8 <= reply.size(); i++, at += 8) {
            text << "device " << (int)reply[at + 4] << " type " << wireGet32(reply, at, msb)
                 << " use " << (int)reply[at + 6] << " classes " << (int)reply[at + 5] << "\n";
            classes += reply[at + 5];
        }
        for (size_t i = 0; i < classes && at + 2 <= reply.size(); i++) {
            uint8_t kind = reply[at], length = reply[at + 1];
            if (length == 0 || at + length > reply.size())
                return text.str() + "a class past the reply";
            if (kind == 0) // keys: min, max, count
                text << "keys " << (int)reply[at + 2] << "-" << (int)reply[at + 3] << " "
                     << wireGet16(reply, at + 4, msb) << "\n";
            else if (kind == 1)
                text << "buttons " << wireGet16(reply, at + 2, msb) << "\n";
            else if (kind == 2) { // axes, mode, motion buffer, then each axis
                text << "axes " << (int)reply[at + 2] << " mode " << (int)reply[at + 3]
                     << " buffer " << wireGet32(reply, at + 4, msb);
                for (size_t axis = at + 8; axis + 12 <= at + length; axis += 12)
                    text << " (" << wireGet32(reply, axis, msb) << " "
                         << (int32_t)wireGet32(reply, axis + 4, msb) << " "
                         << (int32_t)wireGet32(reply, axis + 8, msb) << ")";
                text << "\n";
            }
            at += length;
        }
        for (size_t i = 0; i < count && at < reply.size(); i++) {
            size_t length = reply[at];
            text << "name "
                 << std::string(reply.begin() + (long)at + 1,
                                reply.begin() + (long)std::min(reply.size(), at + 1 + length))
                 << "\n";
            at += 1 + length;
        }
        return text.str();
    }
};

using XInput = ProgramFixture;

TEST_F(XInput, ClientsAreToldTheProgramsVersion)
{
    ClientResult through = runXClient(proxy, {"xinput", "--version"}, 20000);
    ClientResult direct = runXClient(real(), {"xinput", "--version"}, 20000);
    ASSERT_EQ(through.exitStatus, 0) << through.errors << run->log();
    std::string firstLine = direct.output.substr(0, direct.output.find('\n') + 1);
    EXPECT_EQ(through.output, firstLine + "XI version on server: 1.5\n");
    EXPECT_NE(direct.output.find("XI version on server: 2."), std::string::npos) << direct.output;

    struct Case {
        const char *name;
        const char *wmName; // nullptr: none
        std::pair<uint32_t, uint32_t> told;
    } cases[] = {
        {"an ordinary client", nullptr, {1, 5}},
        {"the recording tool", "ortrellxtool", {2, 0}},
        {"a longer name", "ortrellxtool2", {1, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool msb : {false, true}) {
            SCOPED_TRACE(msb ? "MSB first" : "LSB first");
            Raw client;
            ASSERT_TRUE(client.connect(proxy, msb)) << run->log();
            if (c.wmName) {
                ASSERT_TRUE(client.name(c.wmName));
            }
            EXPECT_EQ(client.version(1), c.told);
            // Xvfb's XInput 2 version, capped where it is above.
            EXPECT_EQ(client.version(47), c.told);
        }
    }
}

TEST_F(XInput, DevicesListAsOnXvfbInEitherByteOrder)
{
    Raw direct, lsb, msb;
    ASSERT_TRUE(direct.connect(real(), false));
    ASSERT_TRUE(lsb.connect(proxy, false)) << run->log();
    ASSERT_TRUE(msb.connect(proxy, true)) << run->log();
    std::string expected = direct.devices();
    ASSERT_NE(expected.find("name Virtual core XTEST keyboard"), std::string::npos) << expected;
    EXPECT_EQ(lsb.devices(), expected);
    EXPECT_EQ(msb.devices(), expected);

    // xinput lists them through the program with XInput 1 (directly it
    // takes XInput 2 and another layout).
    ClientResult listed = runXClient(proxy, {"xinput", "list", "--long"}, 20000);
    ASSERT_EQ(listed.exitStatus, 0) << listed.errors << run->log();
    std::istringstream lines(expected);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("name ", 0) == 0) {
            EXPECT_NE(listed.output.find("\"" + line.substr(5) + "\""), std::string::npos)
                << line << "\n"
                << listed.output;
        }
    EXPECT_NE(listed.output.find("Num_keys is 248"), std::string::npos) << listed.output;
}

struct DisplayCloser {
    void operator()(Display *display) const { XCloseDisplay(display); }
};

// The id of the named device of the list, or -1.
int deviceId(Display *display, const std::string &name)
{
    int count = 0, id = -1;
    XDeviceInfo *list = XListInputDevices(display, &count);
    for (int i = 0; i < count; i++)
        if (name == list[i].name)
            id = (int)list[i].id;
    if (list)
        XFreeDeviceList(list);
    return id;
}

// xdotool's library needs XKEYBOARD, which the program serves only when its
// configuration enables it.
struct XInputWithXkb : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"extensions", "+XKEYBOARD"}); }
};

TEST_F(XInputWithXkb, AnXInput1ClientGetsDeviceEventsOfXdotool)
{
    std::unique_ptr<Display, DisplayCloser> client(XOpenDisplay(proxy.c_str()));
    ASSERT_TRUE(client) << run->log();
    int keyboardId = deviceId(client.get(), "Virtual core XTEST keyboard");
    int pointerId = deviceId(client.get(), "Virtual core XTEST pointer");
    ASSERT_GE(keyboardId, 0);
    ASSERT_GE(pointerId, 0);
    XDevice *keyboard = XOpenDevice(client.get(), (XID)keyboardId);
    XDevice *pointer = XOpenDevice(client.get(), (XID)pointerId);
    ASSERT_TRUE(keyboard && pointer) << run->log();
    int keyPress = 0, keyRelease = 0, buttonPress = 0;
    XEventClass classes[3];
    DeviceKeyPress(keyboard, keyPress, classes[0]);
    DeviceKeyRelease(keyboard, keyRelease, classes[1]);
    DeviceButtonPress(pointer, buttonPress, classes[2]);
    ASSERT_EQ(XSelectExtensionEvent(client.get(), DefaultRootWindow(client.get()), classes, 3),
              Success);
    XSync(client.get(), False);

    // Through the program too: a (keycode 38) and the middle button.
    ClientResult typed = runXClient(proxy, {"xdotool", "key", "a", "click", "2"}, 60000,
                                    {"XAUTHORITY=/nonexistent"});
    ASSERT_EQ(typed.exitStatus, 0) << typed.errors << run->log();

    std::vector<std::string> got;
    ProxyRun::waitUntil(20000, [&] {
        while (XPending(client.get())) {
            XEvent event;
            XNextEvent(client.get(), &event);
            if (event.type == keyPress || event.type == keyRelease) {
                const XDeviceKeyEvent *key = (const XDeviceKeyEvent *)&event;
                got.push_back((event.type == keyPress ? "press " : "release ") +
                              std::to_string(key->keycode) + " of " +
                              std::to_string(key->deviceid));
            } else if (event.type == buttonPress) {
                const XDeviceButtonEvent *button = (const XDeviceButtonEvent *)&event;
                got.push_back("button " + std::to_string(button->button) + " of " +
                              std::to_string(button->deviceid));
            }
        }
        return got.size() >= 3;
    });
    std::string k = std::to_string(keyboardId), p = std::to_string(pointerId);
    EXPECT_EQ(got, (std::vector<std::string>{"press 38 of " + k, "release 38 of " + k,
                                             "button 2 of " + p}))
        << run->log();
    XCloseDevice(client.get(), keyboard);
    XCloseDevice(client.get(), pointer);
}

// XIWarpPointer onto the root from a client of either byte order: Xvfb's
// pointer goes where it says, in 16.16 fixed point.
TEST_F(XInput, WarpPointerOntoTheRootMovesXvfbsPointer)
{
    std::unique_ptr<Display, DisplayCloser> onXvfb(XOpenDisplay(real().c_str()));
    ASSERT_TRUE(onXvfb);
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        Raw client;
        ASSERT_TRUE(client.connect(proxy, msb)) << run->log();
        int x = msb ? 300 : 250, y = 200;
        // Source None, destination the root, source rectangle 0, target,
        // the core pointer (2).
        ASSERT_TRUE(client.raw.send(RawRequest(msb, client.xiMajor, X_XIWarpPointer)
                                        .u32(0)
                                        .u32(client.setup.root)
                                        .u32(0)
                                        .u32(0)
                                        .u16(0)
                                        .u16(0)
                                        .u32((uint32_t)x << 16)
                                        .u32((uint32_t)y << 16)
                                        .u16(2)
                                        .u16(0)
                                        .done()));
        // GetInputFocus answers once the warp was processed.
        ASSERT_EQ(client.ask(RawRequest(msb, X_GetInputFocus).done()).size(), 32u);
        Window root, child;
        int rootX = -1, rootY = -1, windowX, windowY;
        unsigned int mask;
        XQueryPointer(onXvfb.get(), DefaultRootWindow(onXvfb.get()), &root, &child, &rootX, &rootY,
                      &windowX, &windowY, &mask);
        EXPECT_EQ(rootX, x);
        EXPECT_EQ(rootY, y);
    }
}

// A Qt 5 client asks for XInput 2 and, offered it, selects XInput 2 events,
// which the program does not serve: refused, it says so on its input log
// channel (and falls back to core events). Told 1.5 it never tries, and a
// click reaches its button.
TEST_F(XInput, AQt5ClientTakesAClick)
{
    char directory[] = "/tmp/ortqtXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string script = std::string(directory) + "/click.py";
    std::string out = std::string(directory) + "/out";
    std::string errors = std::string(directory) + "/errors";
    {
        std::ofstream file(script);
        file << "import sys\n"
                "from PyQt5.QtWidgets import QApplication, QPushButton\n"
                "app = QApplication(sys.argv)\n"
                "button = QPushButton('press me')\n"
                "button.setWindowTitle('ortqtclick')\n"
                "button.setGeometry(20, 20, 200, 100)\n"
                "button.clicked.connect(lambda: print('clicked', flush=True))\n"
                "button.show()\n"
                "print('shown', flush=True)\n"
                "app.exec_()\n";
    }
    BackgroundClient qt(proxy,
                        {"sh", "-c",
                         "exec /usr/bin/python3 " + script + " > " + out + " 2> " + errors},
                        {"QT_QPA_PLATFORM=xcb", "QT_LOGGING_RULES=qt.qpa.input=true"});
    ASSERT_TRUE(qt.ok());
    ClientResult shown =
        runXClient(real(),
                   {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^ortqtclick$"},
                   20000);
    ASSERT_FALSE(shown.output.empty()) << fileText(out) << run->log();
    runXClient(real(), {"xdotool", "mousemove", "120", "70", "click", "1"}, 20000);
    EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] {
        return fileText(out).find("clicked") != std::string::npos;
    })) << fileText(out);
    EXPECT_EQ(fileText(errors).find("failed to select events"), std::string::npos)
        << fileText(errors);
    qt.kill();
    std::system(("rm -rf '" + std::string(directory) + "'").c_str());
}

} // namespace
