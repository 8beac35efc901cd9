// e2e/startup_test.cpp - the program coming up in front of an Xvfb: its
// screen report against xdpyinfo run directly, the proxy root window of a
// Head whose default colormap differs from the real one, the answer to a
// client that installs the real default colormap, the overlay and colour
// correction properties and the stipple on it, configuration failures, a
// reset by SIGHUP and the end when the real server goes; and the start-up
// functions in this process, where the cells other clients hold in an 8-bit
// default colormap are adopted and a reset registers the Heads anew.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/model/colormap.h"
#include "Proxy/screens/displayadjust.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "e2e/proxyrun.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <X11/XWDFile.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One screen as the report gives it or xdpyinfo shows it.
struct ScreenFacts {
    int width = -1, height = -1, depth = -1, widthMM = -1, heightMM = -1;
    int dpiX = -1, dpiY = -1, visuals = -1, backingStore = -1, saveUnders = -1;
    bool operator==(const ScreenFacts &o) const
    {
        return width == o.width && height == o.height && depth == o.depth && widthMM == o.widthMM &&
               heightMM == o.heightMM && dpiX == o.dpiX && dpiY == o.dpiY && visuals == o.visuals &&
               backingStore == o.backingStore && saveUnders == o.saveUnders;
    }
};

std::ostream &operator<<(std::ostream &out, const ScreenFacts &f)
{
    return out << f.width << "x" << f.height << "x" << f.depth << " " << f.widthMM << "x"
               << f.heightMM << "mm " << f.dpiX << "x" << f.dpiY << "dpi vis" << f.visuals << " bs"
               << f.backingStore << " su" << f.saveUnders;
}

std::vector<ScreenFacts> reportedScreens(const std::string &log)
{
    std::vector<ScreenFacts> screens;
    std::regex line(
        R"((\d+)x(\d+)x(\d+) (\d+)x(\d+)mm (\d+)x(\d+)dpi h\d+ vis(\d+)(?: rot-?\d+)?(?: bs(\d+))?(?: su(\d+))?)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        const std::smatch &m = *it;
        ScreenFacts f;
        f.width = std::stoi(m[1]);
        f.height = std::stoi(m[2]);
        f.depth = std::stoi(m[3]);
        f.widthMM = std::stoi(m[4]);
        f.heightMM = std::stoi(m[5]);
        f.dpiX = std::stoi(m[6]);
        f.dpiY = std::stoi(m[7]);
        f.visuals = std::stoi(m[8]);
        f.backingStore = m[9].matched ? std::stoi(m[9]) : 0;
        f.saveUnders = m[10].matched ? std::stoi(m[10]) : 0;
        screens.push_back(f);
    }
    return screens;
}

std::vector<ScreenFacts> xdpyinfoScreens(const std::string &display)
{
    ClientResult result = runXClient(display, {"xdpyinfo"});
    std::vector<ScreenFacts> screens;
    std::istringstream text(result.output);
    std::smatch m;
    int backingStore = -1, saveUnders = -1;
    for (std::string l; std::getline(text, l);) {
        if (l.rfind("screen #", 0) == 0)
            screens.emplace_back();
        if (screens.empty())
            continue;
        ScreenFacts &f = screens.back();
        if (std::regex_search(
                l, m,
                std::regex(R"(dimensions:\s+(\d+)x(\d+) pixels \((\d+)x(\d+) millimeters\))"))) {
            f.width = std::stoi(m[1]);
            f.height = std::stoi(m[2]);
            f.widthMM = std::stoi(m[3]);
            f.heightMM = std::stoi(m[4]);
        } else if (std::regex_search(l, m, std::regex(R"(resolution:\s+(\d+)x(\d+) dots)"))) {
            f.dpiX = std::stoi(m[1]);
            f.dpiY = std::stoi(m[2]);
        } else if (std::regex_search(l, m, std::regex(R"(depth of root window:\s+(\d+) planes)"))) {
            f.depth = std::stoi(m[1]);
        } else if (std::regex_search(l, m, std::regex(R"(number of visuals:\s+(\d+))"))) {
            f.visuals = std::stoi(m[1]);
        } else if (std::regex_search(
                       l, m,
                       std::regex(R"(backing-store (NO|WHEN MAPPED|YES), save-unders (NO|YES))"))) {
            backingStore = m[1] == "NO" ? 0 : m[1] == "YES" ? 2 : 1;
            saveUnders = m[2] == "YES";
            f.backingStore = backingStore;
            f.saveUnders = saveUnders;
        }
    }
    return screens;
}

std::string screenConfig(const Xvfb &xvfb, int screen)
{
    return xvfb.display() + "." + std::to_string(screen);
}

TEST(StartUp, ScreenReportMatchesTheRealDisplay)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ProxyRun proxy(xvfb.display(), {"screen", "s0", "display", screenConfig(xvfb, 0)});
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] { return !reportedScreens(proxy.log()).empty(); }))
        << proxy.log();
    std::vector<ScreenFacts> direct = xdpyinfoScreens(xvfb.display());
    std::vector<ScreenFacts> reported = reportedScreens(proxy.log());
    ASSERT_EQ(direct.size(), 1u);
    ASSERT_EQ(reported.size(), 1u) << proxy.log();
    EXPECT_EQ(reported[0], direct[0]) << proxy.log();
    EXPECT_EQ(proxy.count("Creating default colormap"), 0u) << proxy.log();
}

TEST(StartUp, AnyScreenReportsEveryScreenOfTheDisplay)
{
    XvfbOptions options;
    options.extraArgs = {"-screen", "1", "320x200x8"};
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ProxyRun proxy(xvfb.display(),
                   {"screen", "s0", "display", screenConfig(xvfb, 0), "tags", "anyScreen"});
    ASSERT_TRUE(proxy.waitFor("Found additional head")) << proxy.log();
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] {
        return reportedScreens(proxy.log()).size() == 2;
    })) << proxy.log();
    std::vector<ScreenFacts> direct = xdpyinfoScreens(xvfb.display());
    std::vector<ScreenFacts> reported = reportedScreens(proxy.log());
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(reported[0], direct[0]) << proxy.log();
    EXPECT_EQ(reported[1], direct[1]) << proxy.log();
}

// The children of the real root that are as large as the screen.
std::vector<std::string> fullSizeChildren(const std::string &display, int width, int height)
{
    ClientResult tree = runXClient(display, {"xwininfo", "-root", "-children"});
    std::vector<std::string> ids;
    std::string size = std::to_string(width) + "x" + std::to_string(height) + "+";
    std::istringstream text(tree.output);
    for (std::string l; std::getline(text, l);) {
        std::smatch m;
        if (std::regex_search(l, m, std::regex(R"(^\s+(0x[0-9a-f]+) .*: \(\)\s+)" + size)) ||
            (std::regex_search(l, m, std::regex(R"(^\s+(0x[0-9a-f]+) )")) &&
             l.find(size) != std::string::npos))
            ids.push_back(m[1]);
    }
    return ids;
}

// Property lines without their values: "NAME(TYPE)".
std::vector<std::string> propertyNames(const std::string &xpropOutput)
{
    std::vector<std::string> names;
    std::istringstream text(xpropOutput);
    std::smatch m;
    for (std::string l; std::getline(text, l);)
        if (std::regex_search(l, m, std::regex(R"(^([A-Za-z_0-9]+\([A-Za-z_0-9]+\)))")))
            names.push_back(m[1]);
    return names;
}

TEST(StartUp, DirectColorDefaultGetsAProxyRootWindow)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ProxyRun proxy(xvfb.display(), {"screen", "s0", "display", screenConfig(xvfb, 0),
                                    "defaultVisual", "DirectColor"});
    ASSERT_TRUE(proxy.waitFor("Creating default colormap on ")) << proxy.log();
    EXPECT_TRUE(proxy.waitFor("(visual)...")) << proxy.log();
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] { return !reportedScreens(proxy.log()).empty(); }))
        << proxy.log();
    std::vector<std::string> roots = fullSizeChildren(xvfb.display(), 1280, 1024);
    ASSERT_EQ(roots.size(), 1u)
        << runXClient(xvfb.display(), {"xwininfo", "-root", "-children"}).output;
    // Every property the real root had at start is on the proxy root too.
    std::vector<std::string> onRoot =
        propertyNames(runXClient(xvfb.display(), {"xprop", "-root"}).output);
    std::vector<std::string> onProxy =
        propertyNames(runXClient(xvfb.display(), {"xprop", "-id", roots[0]}).output);
    EXPECT_FALSE(onRoot.empty());
    for (const std::string &name : onRoot)
        EXPECT_NE(std::find(onProxy.begin(), onProxy.end(), name), onProxy.end()) << name;

    // A client installs the real default colormap: the proxy puts its own back.
    Display *direct = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(direct, nullptr);
    XInstallColormap(direct, DefaultColormap(direct, 0));
    XSync(direct, False);
    EXPECT_TRUE(proxy.waitFor("Undo default colormap re-installation on ")) << proxy.log();
    bool ownInstalled = ProxyRun::waitUntil(5000, [&] {
        int count = 0;
        Colormap *installed = XListInstalledColormaps(direct, RootWindow(direct, 0), &count);
        bool real = false;
        for (int i = 0; i < count; i++)
            real = real || installed[i] == DefaultColormap(direct, 0);
        XFree(installed);
        return count > 0 && !real;
    });
    EXPECT_TRUE(ownInstalled);
    XCloseDisplay(direct);

    // A reset reopens the display and leaves one proxy root.
    proxy.signal(SIGHUP);
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] { return proxy.count("Querying visuals of") >= 2; }))
        << proxy.log();
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] {
        return proxy.count("Installing default colormap") >= 2;
    })) << proxy.log();
    EXPECT_GE(proxy.count("Connecting to display"), 2u);
    EXPECT_EQ(fullSizeChildren(xvfb.display(), 1280, 1024).size(), 1u);

    // The real server goes: the program ends with status 0.
    xvfb.stop();
    EXPECT_EQ(proxy.wait(), 0);
    EXPECT_NE(proxy.log().find("Broken connection to display "), std::string::npos) << proxy.log();
}

// ---- Root properties and the stipple of the proxy root ----

std::vector<VisualID> screenVisuals(Display *display, int screen)
{
    XVisualInfo wanted = {};
    wanted.screen = screen;
    int count = 0;
    XVisualInfo *infos = XGetVisualInfo(display, VisualScreenMask, &wanted, &count);
    std::vector<VisualID> ids;
    for (int i = 0; i < count; i++)
        ids.push_back(infos[i].visualid);
    if (infos)
        XFree(infos);
    return ids;
}

void putProperty(Display *display, Window window, const char *name, const char *type, int format,
                 const std::vector<long> &items)
{
    std::vector<short> shorts(items.begin(), items.end());
    const unsigned char *data = format == 32
                                    ? reinterpret_cast<const unsigned char *>(items.data())
                                    : reinterpret_cast<const unsigned char *>(shorts.data());
    XChangeProperty(display, window, XInternAtom(display, name, False),
                    XInternAtom(display, type, False), format, PropModeReplace, data,
                    int(items.size()));
}

int propertyFormat(Display *display, Window window, const char *name)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = NULL;
    XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1000, False,
                       AnyPropertyType, &type, &format, &count, &after, &data);
    if (data)
        XFree(data);
    return type == None ? 0 : format;
}

// An xwd file's pixels (ZPixmap of 8 to 32 bits per pixel), masked to the
// depth; empty when the file is not one.
struct XwdPicture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

XwdPicture readXwd(const std::string &path)
{
    std::string file = fileText(path);
    XwdPicture picture;
    auto card = [&](size_t offset) {
        const auto *p = reinterpret_cast<const unsigned char *>(file.data()) + offset;
        return be32(p);
    };
    if (file.size() < sizeof(XWDFileHeader) ||
        card(offsetof(XWDFileHeader, pixmap_format)) != ZPixmap)
        return picture;
    uint32_t bits = card(offsetof(XWDFileHeader, bits_per_pixel));
    uint32_t depth = card(offsetof(XWDFileHeader, pixmap_depth));
    uint32_t line = card(offsetof(XWDFileHeader, bytes_per_line));
    bool msbFirst = card(offsetof(XWDFileHeader, byte_order)) == MSBFirst;
    size_t start = card(offsetof(XWDFileHeader, header_size)) +
                   size_t(card(offsetof(XWDFileHeader, ncolors))) * sz_XWDColor;
    int width = int(card(offsetof(XWDFileHeader, pixmap_width)));
    int height = int(card(offsetof(XWDFileHeader, pixmap_height)));
    if (bits % 8 || bits == 0 || bits > 32 || start + size_t(line) * height > file.size())
        return picture;
    uint32_t mask = depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const auto *p = reinterpret_cast<const unsigned char *>(file.data()) + start +
                            size_t(y) * line + size_t(x) * (bits / 8);
            uint32_t pixel = 0;
            for (uint32_t b = 0; b < bits / 8; b++)
                pixel |= uint32_t(p[b]) << (msbFirst ? bits - 8 - 8 * b : 8 * b);
            picture.pixels.push_back(pixel & mask);
        }
    picture.width = width;
    picture.height = height;
    return picture;
}

// Overlay and colour-correction properties put on the real root before
// start come back on the proxy root as the proxy writes them: overlay
// entries of the visuals the configuration keeps, in their format, the
// matrices as they were, correction entries in format 16. The proxy root
// shows the 4 by 4 stipple in the Head's white on its black.
TEST(StartUp, EmulatedDefaultVisualGetsItsCarrierColormap)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ProxyRun proxy(xvfb.display(), {"screen", "s0", "display", screenConfig(xvfb, 0),
                                    "emulateVisual", "PseudoColor8", "only"});
    ASSERT_TRUE(proxy.waitFor("Emulating PseudoColor 8 bit")) << proxy.log();
    ASSERT_TRUE(proxy.waitFor("(emulation)...")) << proxy.log();
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] { return !reportedScreens(proxy.log()).empty(); }))
        << proxy.log();
    std::vector<std::string> roots = fullSizeChildren(xvfb.display(), 1280, 1024);
    ASSERT_EQ(roots.size(), 1u) << proxy.log();
    // The proxy root shows the carrier colormap: black at index 0, white at
    // index 1, each index in every channel.
    Display *direct = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(direct, nullptr);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(direct, std::stoul(roots[0], nullptr, 16), &attributes));
    EXPECT_EQ(attributes.depth, 24);
    EXPECT_NE(attributes.colormap, DefaultColormap(direct, 0));
    XColor colours[2] = {};
    colours[0].pixel = 0;
    colours[1].pixel = 0x010101;
    XQueryColors(direct, attributes.colormap, colours, 2);
    EXPECT_EQ(colours[0].red, 0);
    EXPECT_EQ(colours[1].red, 0xFFFF);
    EXPECT_EQ(colours[1].blue, 0xFFFF);
    XCloseDisplay(direct);
}

TEST(StartUp, ProxyRootCarriesTheVisualPropertiesAndTheStipple)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    Display *direct = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(direct, nullptr);
    Window realRoot = RootWindow(direct, 0);
    std::vector<VisualID> ids = screenVisuals(direct, 0);
    ASSERT_GE(ids.size(), 4u);
    // Two visuals other than the default one: the first in overlay layer 1,
    // which the configuration drops, the second in layer 2.
    long dropped = long(ids[2]), kept = long(ids[3]);
    putProperty(direct, realRoot, "SERVER_OVERLAY_VISUALS", "SERVER_OVERLAY_VISUALS", 32,
                {dropped, 1, 0, 1, kept, 0, 0, 2});
    std::vector<long> matrices;
    for (long i = 1; i <= 18; i++)
        matrices.push_back(i * 1000);
    putProperty(direct, realRoot, "XDCCC_LINEAR_RGB_MATRICES", "INTEGER", 32, matrices);
    putProperty(direct, realRoot, "XDCCC_LINEAR_RGB_CORRECTION", "INTEGER", 32,
                {dropped, 1, 1, 2, 0, 0x80000000L, 0xFFFFFFFFL, kept, 0, 1, 1, 0x1234, 0, 0xFFFF,
                 0xFFFFFFFFL});
    XSync(direct, False);

    ProxyRun proxy(xvfb.display(), {"screen", "s0", "display", screenConfig(xvfb, 0),
                                    "defaultVisual", "DirectColor", "visual", "-:::1"});
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] { return !reportedScreens(proxy.log()).empty(); }))
        << proxy.log();
    EXPECT_TRUE(proxy.waitFor("Unselect visual #" + std::to_string(dropped) + " on screen #0"))
        << proxy.log();
    std::vector<std::string> roots = fullSizeChildren(xvfb.display(), 1280, 1024);
    ASSERT_EQ(roots.size(), 1u) << proxy.log();
    Window proxyRoot = Window(std::stoul(roots[0], nullptr, 16));

    // The same properties as the proxy writes them, on a window of the
    // test's own, printed by xprop alike.
    Window expected = XCreateSimpleWindow(direct, realRoot, 0, 0, 1, 1, 0, 0, 0);
    putProperty(direct, expected, "SERVER_OVERLAY_VISUALS", "SERVER_OVERLAY_VISUALS", 32,
                {kept, 0, 0, 2});
    putProperty(direct, expected, "XDCCC_LINEAR_RGB_MATRICES", "INTEGER", 32, matrices);
    putProperty(direct, expected, "XDCCC_LINEAR_RGB_CORRECTION", "INTEGER", 16,
                {kept >> 16, kept & 0xFFFF, 0, 1, 1, 0x1234, 0, 0xFFFF, 0xFFFF});
    XSync(direct, False);
    for (const char *name :
         {"SERVER_OVERLAY_VISUALS", "XDCCC_LINEAR_RGB_MATRICES", "XDCCC_LINEAR_RGB_CORRECTION"}) {
        SCOPED_TRACE(name);
        ClientResult onProxy = runXClient(xvfb.display(), {"xprop", "-id", roots[0], name});
        ClientResult wanted =
            runXClient(xvfb.display(), {"xprop", "-id", std::to_string(expected), name});
        EXPECT_EQ(onProxy.exitStatus, 0) << onProxy.errors;
        EXPECT_NE(onProxy.output.find(" = "), std::string::npos) << onProxy.output;
        EXPECT_EQ(onProxy.output, wanted.output);
    }
    EXPECT_EQ(propertyFormat(direct, proxyRoot, "XDCCC_LINEAR_RGB_CORRECTION"), 16);

    // The stipple, tiled from the window's origin: rows 88 22 44 11, least
    // significant bit first, the white pixel where a bit is set.
    XColor black = {}, white = {};
    white.red = white.green = white.blue = 0xFFFF;
    ASSERT_TRUE(XAllocColor(direct, DefaultColormap(direct, 0), &black));
    ASSERT_TRUE(XAllocColor(direct, DefaultColormap(direct, 0), &white));
    std::string picturePath = "/tmp/ortstart-xwd-" + std::to_string(getpid());
    ClientResult dump =
        runXClient(xvfb.display(), {"xwd", "-id", roots[0], "-silent", "-out", picturePath});
    ASSERT_EQ(dump.exitStatus, 0) << dump.errors;
    XwdPicture picture = readXwd(picturePath);
    unlink(picturePath.c_str());
    ASSERT_EQ(picture.width, 1280);
    ASSERT_EQ(picture.height, 1024);
    const unsigned char rows[4] = {0x88, 0x22, 0x44, 0x11};
    size_t wrong = 0, whites = 0;
    for (int y = 0; y < picture.height; y++)
        for (int x = 0; x < picture.width; x++) {
            bool set = (rows[y % 4] >> (x % 4)) & 1;
            uint32_t pixel = picture.pixels[size_t(y) * picture.width + x];
            wrong += pixel != (set ? white.pixel : black.pixel);
            whites += set;
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(whites, size_t(1280 * 1024 / 4));
    XCloseDisplay(direct);
}

TEST(StartUp, BadConfigurationsEndWithTheirText)
{
    XvfbOptions options;
    options.extraArgs = {"-screen", "1", "320x200x8"};
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    std::string s0 = screenConfig(xvfb, 0), s1 = screenConfig(xvfb, 1);
    // Never the proxy's own number, which is below 1000.
    std::string other = ":1999.0";
    struct Case {
        const char *name;
        std::vector<std::string> configuration;
        std::string text;
    } cases[] = {
        {"invalid name", {"screen", "a", "display", ":x.y"}, "Invalid X display name ':x.y'"},
        {"twice",
         {"screen", "a", "display", s0, "screen", "b", "display", s0, "screen", "c", "display", s1},
         "already configured - Make sure each screen is specified just once"},
        {"one server",
         {"screen", "a", "display", s0, "screen", "b", "display", other},
         "supports only one X window server - Use Plurivox for multiple X window server"},
        {"no such screen",
         {"screen", "a", "display", xvfb.display() + ".3"},
         "No screen #3 on " + xvfb.display()},
        {"no pixmap format",
         {"pixmapFormats", "-::", "screen", "a", "display", s0, "tags", "anyScreen"},
         "No pixmap format left - Make sure at least one pixmap format is specified in your "
         "configuration"},
        {"no visual",
         {"screen", "a", "display", s0, "visual", "-", "screen", "b", "display", s1},
         "No visuals left for screen 0 - Make sure at least one visual is specified in your "
         "configuration"},
        {"no default visual",
         {"screen", "a", "display", s0, "defaultVisual", "StaticGray", "screen", "b", "display",
          s1},
         "No default visual found"},
        {"cyclic",
         {"screen", "a", "display", s0, "eastOf", "b", "screen", "b", "display", s1, "eastOf", "a"},
         "Cyclic relative positioning of "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyRun proxy(xvfb.display(), c.configuration);
        EXPECT_EQ(proxy.wait(), 1) << proxy.log();
        EXPECT_NE(proxy.log().find(c.text), std::string::npos) << proxy.log();
    }
}

TEST(StartUp, SamePortAsTheProxyIsRefused)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // The proxy's number is known only once it runs: a first run learns it.
    int number = xvfbFreeDisplayNumber(600 + getpid() % 300);
    std::string own = ":" + std::to_string(number) + ".0";
    ProxyRun proxy(xvfb.display(), {"screen", "a", "display", own});
    if (proxy.number() != number)
        GTEST_SKIP() << "another display number was free by then";
    EXPECT_EQ(proxy.wait(), 1) << proxy.log();
    EXPECT_NE(proxy.log().find("Can't connect to display '" + own +
                               "' (same port used by ortrellormedis)"),
              std::string::npos)
        << proxy.log();
}

// ---- The start-up functions in this process ----

class StartUpFunctions : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!logWarningChannel) {
            static char program[] = "startup-test";
            static char *argv[] = {program, NULL};
            logInit(1, argv, "0", "0");
        }
        loopInit();
        xcoreInit();
        proxyState->metaScreens = NULL;
        proxyState->metaScreenCount = 0;
        mainInitServerValues();
        ASSERT_TRUE(resInitRow(0));
    }
};

TEST_F(StartUpFunctions, EightBitDefaultColormapAdoptsTheCellsOthersHold)
{
    XvfbOptions options;
    options.extraArgs = {"-screen", "1", "320x200x8"};
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // A direct client takes a few shared cells before the proxy starts.
    Display *direct = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(direct, nullptr);
    Colormap real = DefaultColormap(direct, 1);
    std::vector<XColor> taken;
    for (unsigned short level : {0x1234, 0x8000, 0xC0DE}) {
        XColor color = {};
        color.red = level;
        color.green = (unsigned short)(level / 2);
        color.blue = (unsigned short)(0xFFFF - level);
        ASSERT_TRUE(XAllocColor(direct, real, &color));
        taken.push_back(color);
    }
    XSync(direct, False);

    const char *message = NULL;
    MetaScreen *first = scrNew(), *second = scrNew();
    ASSERT_TRUE(first && second);
    ASSERT_NE(mainInitHead((xvfb.display() + ".0").c_str(), first, NULL, 10000, 0, 0, &message),
              nullptr)
        << message;
    Head *head = mainInitHead((xvfb.display() + ".1").c_str(), second, NULL, 10000, 0, 0, &message);
    ASSERT_NE(head, nullptr) << message;
    ASSERT_EQ(mainAdjustDisplays(0), nullptr);
    EXPECT_EQ(head->defaultColormap, head->realDefaultColormap);
    auto *record =
        static_cast<ProxyColormap *>(resLookup(second->defaultColormap, resKindColormap));
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->red, nullptr);
    for (XColor &color : taken) {
        XColor queried = color;
        XQueryColor(direct, real, &queried);
        SCOPED_TRACE(queried.pixel);
        bool adopted = false;
        for (uint32_t i = 0; i < record->cellCount; i++)
            adopted =
                adopted || (record->cells[i].pixel == queried.pixel && !record->cells[i].owner);
        EXPECT_TRUE(adopted);
        EXPECT_EQ(record->red[queried.pixel], queried.red);
        EXPECT_EQ(record->green[queried.pixel], queried.green);
        EXPECT_EQ(record->blue[queried.pixel], queried.blue);
    }
    XCloseDisplay(direct);
    mainFreeDisplay(realDisplayList);
    resFreeAll();
    loopFreeAll();
}

// Screen numbers run from 0 to one less than the display's count.
TEST_F(StartUpFunctions, AHeadOnAScreenTheDisplayLacksIsRefused)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    MetaScreen *screen = scrNew();
    ASSERT_NE(screen, nullptr);
    const char *message = NULL;
    EXPECT_EQ(mainInitHead((xvfb.display() + ".1").c_str(), screen, NULL, 10000, 0, 0, &message),
              nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(message).rfind("No screen #1 on ", 0), 0u) << message;
    message = NULL;
    EXPECT_NE(mainInitHead((xvfb.display() + ".0").c_str(), screen, NULL, 10000, 0, 0, &message),
              nullptr)
        << message;
    mainFreeDisplay(realDisplayList);
    resFreeAll();
    loopFreeAll();
}

// With DOUBLE-BUFFER emulated, what Multi-Buffering offers decides: a
// visual with a level (0 counts) can double-buffer at performance 255, any
// other cannot, whatever the display said.
TEST_F(StartUpFunctions, EmulatedDoubleBufferFollowsMultiBuffering)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    MetaScreen *screen = scrNew();
    ASSERT_NE(screen, nullptr);
    const char *message = NULL;
    Head *head = mainInitHead((xvfb.display() + ".0").c_str(), screen, NULL, 10000, 0, 0, &message);
    ASSERT_NE(head, nullptr) << message;
    head->realDisplay->emulateDoubleBuffer = 1;
    // The visuals as the display gives them, with made-up levels: the
    // adjustment queries only a Head that has none.
    ASSERT_EQ(message = mainQueryVisuals(head, head->display), nullptr) << message;
    ASSERT_GE(head->visualCount, 3u);
    const int32_t levels[3] = {-1, 0, 2};
    for (uint32_t i = 0; i < head->visualCount; i++) {
        head->visuals[i].mbufMonoBuffers = levels[i % 3];
        head->visuals[i].doubleBuffer = levels[i % 3] < 0;
        head->visuals[i].doubleBufferLevel = 7;
    }
    ASSERT_EQ(message = mainAdjustDisplays(0), nullptr) << message;
    ASSERT_EQ(screen->visualCount, head->visualCount);
    for (uint32_t i = 0; i < screen->visualCount; i++) {
        SCOPED_TRACE(i);
        const VisualRecord &visual = screen->visuals[i];
        EXPECT_EQ(visual.visualId, head->visuals[i].visualId);
        EXPECT_EQ(visual.doubleBuffer, levels[i % 3] >= 0 ? 1 : 0);
        EXPECT_EQ(visual.doubleBufferLevel, levels[i % 3] >= 0 ? 255 : 0);
    }
    mainFreeDisplay(realDisplayList);
    resFreeAll();
    loopFreeAll();
}

std::vector<std::string> problems;

void recordProblem(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logProblemChannel)
        problems.push_back(message);
}

// The reset closes the display, the run cycle opens it again: every Head is
// registered under an id the counter gives after the reset, its visuals are
// read again, and nothing of the closed connection is used (the proxy's own
// default colormap of the last run among it).
TEST_F(StartUpFunctions, AResetRegistersEveryHeadAnewAndReadsItsVisualsAgain)
{
    XvfbOptions options;
    options.extraArgs = {"-screen", "1", "320x200x8"};
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    MetaScreen *first = scrNew(), *second = scrNew();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(confParseVisual(&first->defaultVisualSpec, "DirectColor"), nullptr);
    first->defaultVisualGiven = 1;
    const char *message = NULL;
    Head *heads[2] = {mainInitHead((xvfb.display() + ".0").c_str(), first, NULL, 10000, 0, 0,
                                   &message),
                      mainInitHead((xvfb.display() + ".1").c_str(), second, NULL, 10000, 0, 0,
                                   &message)};
    ASSERT_TRUE(heads[0] && heads[1]) << message;
    ASSERT_EQ(message = mainAdjustDisplays(0), nullptr) << message;
    // What a configured meta screen does first: the size of its Heads.
    MetaScreenChange sized = {};
    sized.flags = scrChangeWidth | scrChangeHeight;
    for (MetaScreen *screen : {first, second})
        ASSERT_EQ(message = scrApplyChange(screen, &sized), nullptr) << message;
    ASSERT_EQ(message = mainCreateRootWindows(1), nullptr) << message;
    ASSERT_NE(heads[0]->rootWindow, heads[0]->realRoot);
    uint32_t before[2] = {heads[0]->xid, heads[1]->xid};

    LogChannel *savedChannels = logSaveChannels();
    logEnable(logProblemChannel);
    LogWriteHook *savedHook = logWriteHook;
    logWriteHook = recordProblem;
    problems.clear();
    mainReleaseDisplays();
    for (Head *head : heads) {
        EXPECT_EQ(head->display, nullptr);
        EXPECT_EQ(head->visualCount, 0u);
    }
    resFreeAll();
    serverXidCounter = xproxyFirstServerXid;
    uint32_t taken = ++serverXidCounter; // an object of the proxy's came first
    EXPECT_EQ(message = mainAdjustDisplays(1), nullptr) << message;
    EXPECT_EQ(message = mainCreateRootWindows(0), nullptr) << message;
    logWriteHook = savedHook;
    logRestoreChannels(savedChannels);
    EXPECT_EQ(problems, std::vector<std::string>{});

    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        Head *head = heads[i];
        EXPECT_NE(head->display, nullptr);
        EXPECT_GT(head->visualCount, 0u);
        EXPECT_GT(head->xid, taken);
        EXPECT_NE(head->xid, before[i]);
        EXPECT_EQ(resLookup(head->xid, resKindHead), head);
    }
    EXPECT_NE(heads[0]->rootWindow, heads[0]->realRoot);
    Display *direct = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(direct, nullptr);
    Window root = 0, parent = 0, *children = NULL;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(direct, RootWindow(direct, 0), &root, &parent, &children, &count));
    std::vector<Window> tree(children, children + count);
    if (children)
        XFree(children);
    EXPECT_EQ(tree, std::vector<Window>{heads[0]->rootWindow});
    XCloseDisplay(direct);
    mainFreeDisplay(realDisplayList);
    resFreeAll();
    loopFreeAll();
}

} // namespace
