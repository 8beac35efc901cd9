// e2e/xcoremisc_e2e_test.cpp - the handlers of majors 93-119 in front of an
// Xvfb. Through the program: extensions absent or listed as its registry
// has them, KillClient of the root, xkill and the close-down modes, the
// cursors xsetroot sets, the bell switch, the host list kept in the program
// and the host file read at start and at a reset. Through the road's test
// bed with every real handler, where the model is read in-process: an
// extension registered in the test's own registry, and the image a pixmap
// cursor keeps.
#include <gtest/gtest.h>

#include "Proxy/extregistry.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "e2e/programfixture.h"
#include "e2e/proxyrun.h"
#include "e2e/rawclient.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xfixes.h>

#include "xhelpers/divede.h" // CursorImage

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int lastErrorCode = 0;

int noteError(Display *, XErrorEvent *error)
{
    lastErrorCode = error->error_code;
    return 0;
}

// Xlib connections closed at the end, X errors noted instead of fatal.
struct XlibClients {
    std::vector<Display *> opened;
    XErrorHandler savedHandler = XSetErrorHandler(noteError);
    XlibClients() { lastErrorCode = 0; }
    ~XlibClients()
    {
        for (Display *display : opened)
            XCloseDisplay(display);
        XSetErrorHandler(savedHandler);
    }
    Display *open(const std::string &name)
    {
        Display *display = XOpenDisplay(name.c_str());
        if (display)
            opened.push_back(display);
        return display;
    }
    void close(Display *display)
    {
        std::erase(opened, display);
        XCloseDisplay(display);
    }
};

ClientResult runClient(const std::string &display, const std::vector<std::string> &argv)
{
    return runXClient(display, argv, 15000, {"XAUTHORITY=/nonexistent"});
}

// ---- Through the road's test bed: the model read in-process ----

struct MiscRoad : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
        // No client is connected yet, so the road's thread reads no table.
        passUseModelHandlers();
        // After the road's display connection set its own error handler.
        clients = std::make_unique<XlibClients>();
    }
    void TearDown() override
    {
        clients.reset();
        road.reset();
    }

    Xvfb xvfb;
    std::unique_ptr<PassRoad> road;
    std::unique_ptr<XlibClients> clients;
};

TEST_F(MiscRoad, AnExtensionOfTheRegistryIsFoundAndListed)
{
    // One extension of the proxy's own, registered before any client comes.
    ExtensionRecord *own = &proxyState->extensionRecords[200];
    own->major = 200;
    ASSERT_EQ(extRegister(own, "ORT-TEST", 1, 0), nullptr);
    Display *direct = clients->open(xvfb.display());
    Display *proxied = clients->open(road->display());
    ASSERT_NE(direct, nullptr);
    ASSERT_NE(proxied, nullptr);
    int major = 0, event = 0, error = 0;
    EXPECT_FALSE(XQueryExtension(direct, "ORT-TEST", &major, &event, &error));
    ASSERT_TRUE(XQueryExtension(proxied, "ORT-TEST", &major, &event, &error));
    EXPECT_EQ(major, 200);
    EXPECT_EQ(event, own->firstEvent);

    std::vector<uint8_t> names(extListBufferSize);
    uint32_t bytes = 0;
    uint32_t count = extListNames(names.data(), &bytes);
    std::vector<std::string> registry;
    for (uint32_t at = 0, i = 0; i < count && at < bytes; i++, at += 1 + names[at])
        registry.emplace_back((const char *)&names[at + 1], names[at]);
    ASSERT_FALSE(registry.empty());
    int listed = 0;
    char **list = XListExtensions(proxied, &listed);
    std::vector<std::string> served(list, list + listed);
    XFreeExtensionList(list);
    EXPECT_EQ(served, registry);
    clients->close(proxied);
    road.reset(); // before the slot goes: no client reads it any more
    extResetSlot(own);
}

TEST_F(MiscRoad, APixmapCursorKeepsItsImageAndAHotSpotOnItsEdge)
{
    // A hot spot at the width is on the cursor's edge; one beyond is not.
    Display *proxied = clients->open(road->display());
    ASSERT_NE(proxied, nullptr);
    Pixmap bits = XCreatePixmap(proxied, DefaultRootWindow(proxied), 16, 16, 1);
    XColor black = {}, white = {};
    white.red = white.green = white.blue = 0xFFFF;
    for (unsigned x : {16u, 17u}) {
        SCOPED_TRACE(x);
        lastErrorCode = 0;
        Cursor cursor = XCreatePixmapCursor(proxied, bits, bits, &black, &white, x, 16);
        XSync(proxied, False);
        EXPECT_EQ(lastErrorCode, x == 16 ? 0 : BadMatch);
        if (x != 16)
            continue;
        // The model read the pixmap back after the round trip.
        ProxyCursor *model = nullptr;
        CursorImage image = {};
        road->call([&] {
            model = (ProxyCursor *)resLookup((uint32_t)cursor, resKindCursor);
            if (model)
                image = model->images[0];
        });
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(image.hotX, 16);
        EXPECT_EQ(image.width, 16);
        EXPECT_NE(image.image, nullptr);
        EXPECT_EQ(image.mask, image.image) << "the source is the mask";
        XFreeCursor(proxied, cursor);
    }
    XFreePixmap(proxied, bits);
    XSync(proxied, False);
    EXPECT_EQ(lastErrorCode, BadMatch) << "nothing after the refused cursor";
}

// ---- Through the program ----

struct MiscProgram : ProgramFixture {
    void TearDown() override
    {
        clients.reset(); // while the displays are still there
        ProgramFixture::TearDown();
    }
    std::unique_ptr<XlibClients> clients = std::make_unique<XlibClients>();
};

TEST_F(MiscProgram, ExtensionsComeFromTheProgramsRegistry)
{
    Display *direct = clients->open(real());
    Display *proxied = clients->open(proxy);
    ASSERT_NE(direct, nullptr);
    ASSERT_NE(proxied, nullptr);
    int major = 0, event = 0, error = 0;
    EXPECT_TRUE(XQueryExtension(direct, "XFIXES", &major, &event, &error));
    major = -1;
    EXPECT_FALSE(XQueryExtension(proxied, "XFIXES", &major, &event, &error));
    EXPECT_EQ(major, 0);

    std::string log = run->log();
    ASSERT_NE(log.find("Init "), std::string::npos) << log;
    int listed = 0;
    char **list = XListExtensions(proxied, &listed);
    std::vector<std::string> served(list, list + listed);
    XFreeExtensionList(list);
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, registeredExtensions(log));
    list = XListExtensions(direct, &listed);
    XFreeExtensionList(list);
    EXPECT_GT(listed, 0) << "the display has extensions the program does not offer";
}

TEST_F(MiscProgram, KillClientOfTheRootIsBadValueAndServingGoesOn)
{
    Display *proxied = clients->open(proxy);
    ASSERT_NE(proxied, nullptr);
    Window root = DefaultRootWindow(proxied);
    XKillClient(proxied, root);
    XSync(proxied, False);
    EXPECT_EQ(lastErrorCode, BadValue);
    lastErrorCode = 0;
    XWindowAttributes attributes = {};
    EXPECT_TRUE(XGetWindowAttributes(proxied, root, &attributes));
    EXPECT_EQ(lastErrorCode, 0);
    Display *another = clients->open(proxy);
    ASSERT_NE(another, nullptr) << "the program serves new clients";
    EXPECT_EQ(DefaultRootWindow(another), root);
    // The model keeps its root: a window on it is taken and reaches the display.
    Window child = XCreateSimpleWindow(another, root, 0, 0, 10, 10, 0, 0, 0);
    XSync(another, False);
    EXPECT_EQ(lastErrorCode, 0);
    ClientResult info = runClient(real(), {"xwininfo", "-id", std::to_string(child)});
    EXPECT_EQ(info.exitStatus, 0) << info.errors;
}

// The cursor the display shows at the pointer (on the root here).
struct ShownCursor {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    std::vector<unsigned long> pixels;
    bool operator==(const ShownCursor &other) const
    {
        return width == other.width && height == other.height && xhot == other.xhot &&
               yhot == other.yhot && pixels == other.pixels;
    }
};

ShownCursor shownCursor(Display *display)
{
    ShownCursor shown;
    XFixesCursorImage *image = XFixesGetCursorImage(display);
    if (!image)
        return shown;
    shown.width = image->width;
    shown.height = image->height;
    shown.xhot = image->xhot;
    shown.yhot = image->yhot;
    shown.pixels.assign(image->pixels, image->pixels + (size_t)image->width * image->height);
    XFree(image);
    return shown;
}

TEST_F(MiscProgram, CursorsShowAsTheyDoDirectly)
{
    Display *watcher = clients->open(real());
    ASSERT_NE(watcher, nullptr);
    int fixesEvent = 0, fixesError = 0;
    ASSERT_TRUE(XFixesQueryExtension(watcher, &fixesEvent, &fixesError));
    char directory[] = "/tmp/cursortestXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string source = std::string(directory) + "/source.xbm";
    std::string mask = std::string(directory) + "/mask.xbm";
    // A 16x16 arrow-ish source, a full mask.
    std::ofstream(source) << "#define s_width 16\n#define s_height 16\n"
                             "#define s_x_hot 15\n#define s_y_hot 3\n"
                             "static unsigned char s_bits[] = {\n"
                             "0x01,0x00,0x03,0x00,0x07,0x00,0x0f,0x00,0x1f,0x00,0x3f,0x00,"
                             "0x7f,0x00,0xff,0x00,0xff,0x01,0xff,0x03,0x0f,0x00,0x1b,0x00,"
                             "0x31,0x00,0x60,0x00,0xc0,0x00,0x80,0x01};\n";
    std::ofstream(mask) << "#define m_width 16\n#define m_height 16\n"
                           "static unsigned char m_bits[] = {\n"
                           "0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff,"
                           "0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff,"
                           "0xff,0xff,0xff,0xff,0xff,0xff,0xff,0xff};\n";
    // No cursor theme: the glyph cursor of the cursor font, as without RENDER.
    std::vector<std::string> noTheme = {"XAUTHORITY=/nonexistent", "XCURSOR_PATH=/nonexistent",
                                        "XCURSOR_THEME=none"};
    std::vector<std::vector<std::string>> commands = {
        {"xsetroot", "-cursor_name", "left_ptr"},
        {"xsetroot", "-cursor", source, mask},
    };
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[1]);
        ClientResult direct = runXClient(real(), command, 15000, noTheme);
        ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
        ShownCursor expected = shownCursor(watcher);
        ASSERT_EQ(runXClient(real(), {"xsetroot", "-def"}, 15000, noTheme).exitStatus, 0);
        ASSERT_FALSE(shownCursor(watcher) == expected) << "the default differs";
        ClientResult proxied = runXClient(proxy, command, 15000, noTheme);
        EXPECT_EQ(proxied.exitStatus, 0) << proxied.errors;
        // A root's cursor may reach the display on the program's own
        // connection, after the client's last reply.
        EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] { return shownCursor(watcher) == expected; }));
    }
    unlink(source.c_str());
    unlink(mask.c_str());
    rmdir(directory);
}

TEST_F(MiscProgram, XkillEndsTheClientOfAWindow)
{
    BackgroundClient xlogo(proxy, {"xlogo", "-name", "killme"});
    ASSERT_TRUE(xlogo.ok());
    std::string window;
    ProxyRun::waitUntil(60000, [&] {
        window = runClient(real(), {"xdotool", "search", "--classname", "killme"}).output;
        return !window.empty();
    });
    ASSERT_FALSE(window.empty()) << "xlogo shows no window";
    window = window.substr(0, window.find('\n'));
    EXPECT_FALSE(xlogo.exited()) << "xlogo runs until it is killed";
    ClientResult kill = runClient(proxy, {"xkill", "-id", window});
    EXPECT_EQ(kill.exitStatus, 0) << kill.errors;
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] { return xlogo.exited(); }));
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] {
        return runClient(real(), {"xwininfo", "-id", window}).exitStatus != 0;
    })) << "its window went with it";
}

// A window of a client that ends with the close-down mode; its id.
Window retainedWindow(const std::string &display, int mode)
{
    Display *owner = XOpenDisplay(display.c_str());
    if (!owner)
        return None;
    Window window = XCreateSimpleWindow(owner, DefaultRootWindow(owner), 0, 0, 20, 20, 0, 0, 0);
    XSetCloseDownMode(owner, mode);
    XCloseDisplay(owner);
    return window;
}

TEST_F(MiscProgram, RetainedWindowsOutliveTheirClientsUntilKillClient)
{
    // The fixture's session connection stays: were it the last client to
    // leave, the program would stop the retained clients too, as a reset
    // does.
    struct Case {
        const char *name;
        int mode;
        bool byId; // KillClient of the window's id, else AllTemporary
    } cases[] = {
        {"RetainPermanent, killed by id", RetainPermanent, true},
        {"RetainTemporary, AllTemporary", RetainTemporary, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &display : {real(), proxy}) {
            SCOPED_TRACE(display);
            Window window = retainedWindow(display, c.mode);
            ASSERT_NE(window, (Window)None);
            std::string id = std::to_string(window);
            // Seen through the display it was made on and on the real one.
            for (const std::string &seen : {display, real()})
                EXPECT_TRUE(ProxyRun::waitUntil(
                    60000,
                    [&] {
                        return runClient(seen, {"xwininfo", "-id", id}).exitStatus == 0;
                    }))
                    << "the window outlives its client, seen on " << seen;
            Display *killer = XOpenDisplay(display.c_str());
            ASSERT_NE(killer, nullptr);
            XKillClient(killer, c.byId ? window : AllTemporary);
            XCloseDisplay(killer);
            for (const std::string &seen : {display, real()})
                EXPECT_TRUE(ProxyRun::waitUntil(
                    60000,
                    [&] {
                        return runClient(seen, {"xwininfo", "-id", id}).exitStatus != 0;
                    }))
                    << "KillClient takes it, seen on " << seen;
        }
    }
}

// Whether an XKB bell watcher on the display sees a Bell within ms.
bool bellSeen(Display *watcher, int xkbEvent, int ms)
{
    XSync(watcher, False);
    for (int waited = 0; waited < ms; waited += 20) {
        while (XPending(watcher)) {
            XEvent event;
            XNextEvent(watcher, &event);
            if (event.type == xkbEvent && ((XkbAnyEvent *)&event)->xkb_type == XkbBellNotify)
                return true;
        }
        usleep(20000);
    }
    return false;
}

TEST_F(MiscProgram, BellObeysTheBellSwitch)
{
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "bell on" : "bell off");
        clients.reset();
        start(XvfbOptions(), {"bell", on ? "on" : "off"});
        clients = std::make_unique<XlibClients>();
        Display *watcher = clients->open(real());
        ASSERT_NE(watcher, nullptr);
        int opcode = 0, xkbEvent = 0, xkbError = 0, majorVersion = XkbMajorVersion,
            minorVersion = XkbMinorVersion;
        ASSERT_TRUE(XkbQueryExtension(watcher, &opcode, &xkbEvent, &xkbError, &majorVersion,
                                      &minorVersion));
        XkbSelectEvents(watcher, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
        XSync(watcher, False);
        Display *proxied = clients->open(proxy);
        ASSERT_NE(proxied, nullptr);
        XBell(proxied, 0);
        XSync(proxied, False);
        EXPECT_EQ(bellSeen(watcher, xkbEvent, on ? 3000 : 300), on);
    }
}

// xhost's standard error when the display refused it: the program's reason
// for a client that brought no authorization and whose host is not listed.
void expectRefused(const ClientResult &result)
{
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_EQ(result.errors.rfind("No protocol specified\n", 0), 0u) << result.errors;
    EXPECT_NE(result.errors.find("unable to open display"), std::string::npos) << result.errors;
}

struct HostProgram : MiscProgram {
    void SetUp() override
    {
        XvfbOptions options;
        options.listenTcp = true;
        start(options, configuration);
    }
    std::vector<std::string> configuration;
};

TEST_F(HostProgram, HostListIsTheProgramsOwn)
{
    ClientResult added = runClient(proxy, {"xhost", "+inet:10.11.12.13"});
    ASSERT_EQ(added.exitStatus, 0) << added.errors;
    ClientResult proxied = runClient(proxy, {"xhost"});
    EXPECT_NE(proxied.output.find("INET:10.11.12.13"), std::string::npos) << proxied.output;
    ClientResult direct = runClient(real(), {"xhost"});
    EXPECT_EQ(direct.exitStatus, 0) << direct.errors;
    EXPECT_EQ(direct.output.find("10.11.12.13"), std::string::npos) << direct.output;

    // A TCP client from 127.0.0.1 comes in while the machine's addresses
    // are listed, is refused once that address is taken off, and comes in
    // again when it is put back or access control is switched off.
    std::string tcp = "127.0.0.1" + proxy;
    EXPECT_EQ(runClient(tcp, {"xhost"}).exitStatus, 0);
    ASSERT_EQ(runClient(proxy, {"xhost", "-inet:127.0.0.1"}).exitStatus, 0);
    expectRefused(runClient(tcp, {"xhost"}));
    ASSERT_EQ(runClient(proxy, {"xhost", "+inet:127.0.0.1"}).exitStatus, 0);
    EXPECT_EQ(runClient(tcp, {"xhost"}).exitStatus, 0);
    ASSERT_EQ(runClient(proxy, {"xhost", "-inet:127.0.0.1"}).exitStatus, 0);
    expectRefused(runClient(tcp, {"xhost"}));
    ASSERT_EQ(runClient(proxy, {"xhost", "+"}).exitStatus, 0);
    ClientResult admitted = runClient(tcp, {"xhost"});
    EXPECT_EQ(admitted.exitStatus, 0) << admitted.errors;
    EXPECT_NE(admitted.output.find("access control disabled"), std::string::npos)
        << admitted.output;
    // The display's own list and switch are untouched.
    EXPECT_EQ(runClient(real(), {"xhost"}).output, direct.output);
}

struct OpenProgram : HostProgram {
    OpenProgram() { configuration = {"accessControl", "off"}; }
};

TEST_F(OpenProgram, AccessControlOffAdmitsAll)
{
    std::string tcp = "127.0.0.1" + proxy;
    ClientResult listed = runClient(tcp, {"xhost"});
    EXPECT_EQ(listed.exitStatus, 0) << listed.errors;
    EXPECT_NE(listed.output.find("access control disabled"), std::string::npos) << listed.output;
    ASSERT_EQ(runClient(proxy, {"xhost", "-inet:127.0.0.1"}).exitStatus, 0);
    ClientResult admitted = runClient(tcp, {"xhost"});
    EXPECT_EQ(admitted.exitStatus, 0) << admitted.errors;
    EXPECT_EQ(admitted.output.find("INET:localhost"), std::string::npos) << admitted.output;
}

// The Internet addresses of the program's host list ("a.b.c.d"), through a
// raw connection (Xlib's clients need core majors of other groups); empty
// when the program does not serve.
std::vector<std::string> listedHosts(int number)
{
    RawClient raw;
    if (!raw.connect(":" + std::to_string(number)) || raw.setup() != 1 ||
        !raw.send({X_ListHosts, 0, 1, 0}))
        return {};
    std::vector<uint8_t> head = raw.receive(32);
    if (head.size() != 32 || head[0] != 1)
        return {};
    size_t words = le32(&head[4]);
    std::vector<uint8_t> data = raw.receive(4 * words);
    std::vector<std::string> hosts;
    for (size_t at = 0, n = 0; n < (size_t)le16(&head[8]) && at + 4 <= data.size(); n++) {
        size_t length = le16(&data[at + 2]);
        if (data[at] == 0 && length == 4 && at + 8 <= data.size()) {
            char text[32];
            snprintf(text, sizeof text, "%u.%u.%u.%u", data[at + 4], data[at + 5], data[at + 6],
                     data[at + 7]);
            hosts.push_back(text);
        }
        at += 4 + ((length + 3) & ~(size_t)3);
    }
    return hosts;
}

bool listed(const std::vector<std::string> &hosts, const std::string &host)
{
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

// The program reads "/etc/X<n>.hosts" when it starts and at every reset.
// Writing there needs root (as CI runs).
TEST(HostFile, EntriesShowAfterStartAndReset)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "writing /etc/X<n>.hosts needs root";
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    auto write = [](int number, const char *text) {
        std::string path = "/etc/X" + std::to_string(number) + ".hosts";
        FILE *file = fopen(path.c_str(), "w");
        if (file) {
            fputs(text, file);
            fclose(file);
        }
        return path;
    };
    // ProxyRun's first choice of number, unless another test takes it.
    int expected = xvfbFreeDisplayNumber(600 + getpid() % 300);
    std::string firstPath = write(expected, "inet:10.20.30.40\n");
    ProxyRun proxy(xvfb.display(), {"screen", "s0", "display", xvfb.display() + ".0"});
    bool serving = proxy.waitFor("dpi"); // the screen report
    unlink(firstPath.c_str());
    ASSERT_TRUE(serving) << proxy.log();
    if (proxy.number() == expected) {
        EXPECT_TRUE(listed(listedHosts(proxy.number()), "10.20.30.40")) << proxy.log();
    }

    std::string path = write(proxy.number(), "# comment\nINET:10.20.30.41\n");
    proxy.signal(SIGHUP);
    std::vector<std::string> hosts;
    // A connection made while the program resets may wait out its time-out.
    ProxyRun::waitUntil(45000, [&] {
        hosts = listedHosts(proxy.number());
        return listed(hosts, "10.20.30.41");
    });
    unlink(path.c_str());
    EXPECT_TRUE(listed(hosts, "10.20.30.41")) << proxy.log();
    EXPECT_FALSE(listed(hosts, "10.20.30.40"));
}

} // namespace
