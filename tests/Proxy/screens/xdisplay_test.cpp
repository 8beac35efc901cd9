// Tests of the real display services: display names and the lookup
// program, and against Xvfb the GC cache, error texts, surveys, free cells,
// visual colormaps, property copies and the MIT-SHM check.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/screens/xdisplay.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "Proxy/road/xproto.h"
#include "Proxy/xvfbsuite.h"
#include "runtime/system.h"
#include "support/xvfb.h"

namespace {

int errorsSeen;
std::string lastErrorText;

int recordError(Display *, XErrorEvent *event) {
    errorsSeen++;
    lastErrorText = dispErrorText(event);
    return 0;
}

int cacheEntries(Display *display) {
    int n = 0;
    for (DepthGCCache *c = dispDepthGCList; c; c = c->next)
        n += c->display == display;
    return n;
}

class DispXvfb : public XvfbSuite<DispXvfb> {
protected:
    static void SetUpTestSuite() { startServer(); }
    void SetUp() override {
        XvfbSuite::SetUp();
        if (HasFatalFailure())
            return;
        oldHandler = XSetErrorHandler(recordError);
        errorsSeen = 0;
    }
    void TearDown() override {
        XvfbSuite::TearDown();
        XSetErrorHandler(oldHandler);
    }
    int (*oldHandler)(Display *, XErrorEvent *) = nullptr;
};

TEST_F(DispXvfb, DepthGCsDrawWithForegroundOne) {
    struct Case {
        int screen, depth;
        bool exists;
    };
    const Case cases[] = {{0, 1, true},   {0, 24, true},  {0, 8, true},  {0, 7, false},
                          {0, 0, false},  {0, 33, false}, {0, -1, false}, {1, 24, false},
                          {-1, 24, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("screen " + std::to_string(c.screen) + " depth " + std::to_string(c.depth));
        GC gc = dispDepthGC(display, c.screen, c.depth);
        EXPECT_EQ(gc != nullptr, c.exists);
        if (!gc)
            continue;
        EXPECT_EQ(dispDepthGC(display, c.screen, c.depth), gc);
        XGCValues values;
        ASSERT_TRUE(XGetGCValues(display, gc, GCForeground | GCBackground | GCGraphicsExposures,
                                 &values));
        EXPECT_EQ(values.foreground, 1u);
        EXPECT_EQ(values.background, 0u);
        EXPECT_FALSE(values.graphics_exposures);
        Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 3, 2, unsigned(c.depth));
        XFillRectangle(display, pixmap, gc, 0, 0, 3, 2);
        XImage *image = XGetImage(display, pixmap, 0, 0, 3, 2, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(XGetPixel(image, 2, 1), 1u);
        XDestroyImage(image);
        XFreePixmap(display, pixmap);
    }
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 0) << lastErrorText;
    EXPECT_EQ(cacheEntries(display), 1);
}

TEST_F(DispXvfb, CacheGoesWithItsDisplay) {
    Display *other = XOpenDisplay(server->display().c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_NE(dispDepthGC(display, 0, 24), nullptr);
    ASSERT_NE(dispDepthGC(other, 0, 24), nullptr);
    EXPECT_EQ(cacheEntries(display), 1);
    EXPECT_EQ(cacheEntries(other), 1);

    XCloseDisplay(display);
    EXPECT_EQ(cacheEntries(display), 0);
    EXPECT_EQ(cacheEntries(other), 1);
    // A new display, perhaps at the old address, gets GCs of its own.
    display = XOpenDisplay(server->display().c_str());
    ASSERT_NE(display, nullptr);
    GC gc = dispDepthGC(display, 0, 24);
    ASSERT_NE(gc, nullptr);
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 1, 1, 24);
    XFillRectangle(display, pixmap, gc, 0, 0, 1, 1);
    XFreePixmap(display, pixmap);
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 0) << lastErrorText;

    XCloseDisplay(other);
    EXPECT_EQ(cacheEntries(other), 0);
    EXPECT_EQ(cacheEntries(display), 1);
    // The list stays whole: its head's back link names its tail.
    ASSERT_NE(dispDepthGCList, nullptr);
    DepthGCCache *tail = dispDepthGCList;
    while (tail->next)
        tail = tail->next;
    EXPECT_EQ(dispDepthGCList->prev, tail);
}

TEST_F(DispXvfb, ErrorTexts) {
    char own[128];
    XGetErrorText(display, 200, own, sizeof(own));
    struct Case {
        const char *name;
        unsigned char code;
        unsigned long value;
        unsigned char major, minor;
        unsigned long serial;
        std::string errorName, valueText;
    };
    const Case cases[] = {
        {"core error, large value", BadWindow, 0x1234, 4, 0, 17, "BadWindow", "0x1234"},
        {"code 0, small value", 0, 999, 1, 0, 5, "0", "999"},
        {"last core error", BadImplementation, 1000, 130, 7, 9, "BadImplementation", "0x3e8"},
        {"extension error", 200, 0, 140, 3, 2, own, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XErrorEvent event = {};
        event.type = 0;
        event.display = display;
        event.error_code = c.code;
        event.resourceid = c.value;
        event.request_code = c.major;
        event.minor_code = c.minor;
        event.serial = c.serial;
        std::string expected = "X error " + c.errorName + " " + c.valueText + " in " +
                               xprotoRequestName(c.major, c.minor) + " #" +
                               std::to_string(c.serial) + " from " + server->display();
        EXPECT_EQ(dispErrorText(&event), expected);
    }

    // A real error of the server, through an error handler.
    XDestroyWindow(display, 0x3FFFFF0);
    XSync(display, False);
    ASSERT_EQ(errorsSeen, 1);
    const std::string prefix = "X error BadWindow 0x3fffff0 in " + std::string(xprotoRequestName(4, 0));
    EXPECT_EQ(lastErrorText.substr(0, prefix.size()), prefix);
    const std::string suffix = " from " + server->display();
    ASSERT_GT(lastErrorText.size(), suffix.size());
    EXPECT_EQ(lastErrorText.substr(lastErrorText.size() - suffix.size()), suffix);
}


// ---- Display names ----

TEST(DispNames, ParseName)
{
    const std::string here = hostName();
    struct Case {
        const char *name;
        int ok;
        std::string host;
        int display, screen, family;
    } cases[] = {
        {":0", 1, here, 0, 0, 256},
        {":12.3", 1, here, 12, 3, 256},
        {"unix:5", 1, here, 5, 0, 256},
        {"local/:3.1", 1, here, 3, 1, 256},
        {"unix/farhost:4", 1, "farhost", 4, 0, 256},
        {"tcp/farhost:2", 1, "farhost", 2, 0, 0},
        {"farhost:10.1", 1, "farhost", 10, 1, 0},
        {"::1:7", 1, "::1", 7, 0, 0},
        {"inet6/::1:0", 1, "::1", 0, 0, 0},
        {"", 0, "", 0, 0, 0},
        {"farhost", 0, "", 0, 0, 0},
        {"farhost:", 0, "", 0, 0, 0},
        {":x", 0, "", 0, 0, 0},
        {":1.", 0, "", 0, 0, 0},
        {":1.x", 0, "", 0, 0, 0},
        {":1x", 0, "", 0, 0, 0},
        {":1.2.3", 0, "", 0, 0, 0},
        {":-1", 0, "", 0, 0, 0},
        {":99999999999", 0, "", 0, 0, 0},
        {"a-host-name-longer-than-the-buffer:0", 0, "", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char host[32] = "unchanged";
        int display = -1, screen = -1, family = -1;
        ASSERT_EQ(dispParseName(c.name, host, sizeof host, &display, &screen, &family), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(display, c.display);
        EXPECT_EQ(screen, c.screen);
        EXPECT_EQ(family, c.family);
    }
    // This machine's own name is local, however it is written.
    char host[256];
    int display, screen, family;
    const std::string own = here + ":9";
    ASSERT_EQ(dispParseName(own.c_str(), host, sizeof host, &display, &screen, &family), 1);
    EXPECT_EQ(family, 256);
    EXPECT_EQ(dispParseName(NULL, host, sizeof host, &display, &screen, &family), 0);
}

TEST(DispNames, StripLocalHost)
{
    std::string here = hostName();
    std::string upper = here;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        std::string name;
        const char *stripped;
    } cases[] = {
        {here + ":0.1", ":0.1"}, {upper + ":4", ":4"}, {here + "x:0", nullptr},
        {":0", nullptr},         {"farhost:0", nullptr}, {here, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *result = dispStripLocalHost(c.name.c_str());
        if (!c.stripped)
            EXPECT_EQ(result, nullptr);
        else
            EXPECT_STREQ(result, c.stripped);
    }
}

// Only the name of these displays is read: no connection is touched.
TEST(DispNames, HostOfADisplay)
{
    struct Case {
        const char *name;
        std::string host;
        int remote;
    } cases[] = {
        {":3.0", hostName(), 0},
        {"unix:3", hostName(), 0},
        {"localhost:3", "localhost", 0},
        {"tcp/farhost.invalid:0.0", "farhost.invalid", 1},
        {"farhost.invalid:1", "farhost.invalid", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove_pointer_t<_XPrivDisplay> fake{};
        fake.display_name = const_cast<char *>(c.name);
        Display *display = reinterpret_cast<Display *>(&fake);
        EXPECT_EQ(dispHostName(display), c.host);
        EXPECT_EQ(dispIsRemote(display), c.remote);
        if (c.remote) {
            EXPECT_STREQ(dispCheckShm(display), "Display is remote");
        }
    }
}

TEST(DispNumbers, RoundsHalvesAwayFromZero)
{
    const std::pair<double, long> cases[] = {{-2.5, -3}, {2.5, 3},   {-2.4, -2},
                                             {2.6, 3},   {0.5, 1},   {-0.5, -1},
                                             {0.0, 0},   {1e9 + 0.5, 1000000001}};
    for (const auto &[value, rounded] : cases)
        EXPECT_EQ(dispRound(value), rounded) << value;
}

// ---- The lookup program ----

// A stand-in for the installation's lookup program: it notes its arguments
// one per line next to itself and answers by the name it is given.
const char lookupScript[] = R"(#!/bin/sh
here=$(dirname "$0")
{ printf '%s\n' "$#"; for a in "$@"; do printf '%s\n' "$a"; done; } > "$here/arguments"
case "$2" in
  known) echo "resolved:7"; echo "second line" ;;
  refused) printf 'no display \303\251 here\n'; echo "more"; exit 3 ;;
  silent) exit 0 ;;
  blank) echo; echo "not the first line"; exit 2 ;;
  long) i=0; while [ $i -lt 30 ]; do printf 'abcdefghij'; i=$((i+1)); done; echo ;;
  unterminated) printf 'far:2' ;;
  *) echo "other:1" ;;
esac
)";

class LookupProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/disp-lookup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        bin = home + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        program = bin + "/davUdiZuzave";
        std::ofstream(program) << lookupScript;
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        const char *old = getenv("ORTRELLORMEDIS_HOME");
        savedHome = old ? std::make_unique<std::string>(old) : nullptr;
        setenv("ORTRELLORMEDIS_HOME", home.c_str(), 1);
    }
    void TearDown() override
    {
        if (savedHome)
            setenv("ORTRELLORMEDIS_HOME", savedHome->c_str(), 1);
        else
            unsetenv("ORTRELLORMEDIS_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    // The arguments the program saw (their count first); empty when it did not run.
    std::vector<std::string> takeArguments()
    {
        std::vector<std::string> lines;
        std::ifstream file(bin + "/arguments");
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        std::filesystem::remove(bin + "/arguments");
        return lines;
    }

    std::string home, bin, program;
    std::unique_ptr<std::string> savedHome;
};

TEST_F(LookupProgram, ItsAnswerReplacesTheNameOrFailsIt)
{
    struct Case {
        const char *configured;
        std::string name;
        const char *message;
        bool runs;
    } cases[] = {
        {"known", "resolved:7", nullptr, true},
        {"refused", "refused", "no display ?? here", true},
        {"silent", "silent", nullptr, true},
        {"blank", "blank", nullptr, true},
        {"long", std::string(256, 'x'), nullptr, true},
        {"unterminated", "far:2", nullptr, true},
        {"farhost:0", "farhost:0", nullptr, false},
        {"", "", nullptr, false},
    };
    std::string tenLetters = "abcdefghij";
    for (Case &c : cases) {
        SCOPED_TRACE(c.configured);
        if (c.name == std::string(256, 'x')) {
            c.name.clear();
            while (c.name.size() < 256)
                c.name += tenLetters;
            c.name.resize(256);
        }
        const char *name = "untouched";
        const char *message = dispResolveName(c.configured, &name);
        EXPECT_EQ(name, c.name);
        if (c.message)
            EXPECT_STREQ(message, c.message);
        else
            EXPECT_EQ(message, nullptr);
        std::vector<std::string> expected;
        if (c.runs)
            expected = {"2", "-d", c.configured};
        EXPECT_EQ(takeArguments(), expected);
    }
}

TEST_F(LookupProgram, ShellCharactersInTheNameRunNothing)
{
    const std::string mark = home + "/ran";
    const std::string configured = "x\"y'z $(touch " + mark + "1) `touch " + mark +
                                   "2` ; touch " + mark + "3 | touch " + mark + "4 & \\";
    const char *name = nullptr;
    EXPECT_EQ(dispResolveName(configured.c_str(), &name), nullptr);
    EXPECT_STREQ(name, "other:1");
    EXPECT_EQ(takeArguments(), (std::vector<std::string>{"2", "-d", configured}));
    for (int i = 1; i <= 4; i++)
        EXPECT_FALSE(std::filesystem::exists(mark + std::to_string(i))) << i;
}

TEST_F(LookupProgram, WithoutAProgramTheNameStays)
{
    struct Case {
        const char *name;
        void (*prepare)(const std::string &program);
    } cases[] = {
        {"not executable", [](const std::string &p) { chmod(p.c_str(), 0644); }},
        {"a directory", [](const std::string &p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         }},
        {"missing", [](const std::string &p) { std::filesystem::remove_all(p); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(program);
        const char *name = nullptr;
        EXPECT_EQ(dispResolveName("known", &name), nullptr);
        EXPECT_STREQ(name, "known");
        EXPECT_TRUE(takeArguments().empty());
    }
    // Without an installation there is no program either.
    unsetenv("ORTRELLORMEDIS_HOME");
    const char *name = nullptr;
    EXPECT_EQ(dispResolveName("known", &name), nullptr);
    EXPECT_STREQ(name, "known");
}

TEST(DispResolveName, WithoutANameDisplayIsUsed)
{
    const char *old = getenv("DISPLAY");
    std::string saved = old ? old : "";
    setenv("DISPLAY", "farhost:42.1", 1);
    const char *name = "untouched";
    EXPECT_EQ(dispResolveName(NULL, &name), nullptr);
    EXPECT_STREQ(name, "farhost:42.1");
    unsetenv("DISPLAY");
    EXPECT_EQ(dispResolveName(NULL, &name), nullptr);
    EXPECT_EQ(name, nullptr);
    if (old)
        setenv("DISPLAY", saved.c_str(), 1);
}

// ---- Surveys, properties and MIT-SHM on a 24-bit Xvfb ----

TEST_F(DispXvfb, AtomNamesAreWhatXlsatomsLists)
{
    ClientResult listed = runXClient(server->display(), {"xlsatoms"});
    ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
    std::map<uint32_t, std::string> expected;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        expected[uint32_t(std::stoul(line.substr(0, tab)))] = line.substr(tab + 1);
    }
    ASSERT_GT(expected.size(), 68u);

    uint32_t count = 0;
    char **names = dispListAtomNames(display, &count);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(count, expected.size());
    EXPECT_EQ(expected.rbegin()->first, count);
    EXPECT_EQ(names[0], nullptr);
    for (uint32_t atom = 1; atom <= count; atom++)
        EXPECT_EQ(names[atom], expected[atom]) << atom;
    dispFreeAtomNames(names, count);

    // One more atom, one more name; the refusal that ends the survey
    // reached no error handler.
    Atom added = XInternAtom(display, "ORT_DISP_TEST_ATOM", False);
    names = dispListAtomNames(display, &count);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(count, added);
    EXPECT_STREQ(names[count], "ORT_DISP_TEST_ATOM");
    dispFreeAtomNames(names, count);
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 0) << lastErrorText;
}

int childCount(Display *display)
{
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    if (children)
        XFree(children);
    return int(count);
}

TEST_F(DispXvfb, ServerTimeIsCurrent)
{
    // A time read before, from an event of our own.
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>("t"), 1);
    XEvent event;
    XWindowEvent(display, window, PropertyChangeMask, &event);
    const uint32_t before = uint32_t(event.xproperty.time);
    XDestroyWindow(display, window);
    const int children = childCount(display);

    const uint32_t now = dispServerTime(display);
    EXPECT_NE(now, 0u);
    EXPECT_GE(int32_t(now - before), 0) << before << " " << now;
    EXPECT_EQ(childCount(display), children);
    const uint32_t later = dispServerTime(display);
    EXPECT_GE(int32_t(later - now), 0);
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 0) << lastErrorText;
}

struct PropertyValue {
    Atom type;
    int format;
    std::string bytes;
    bool operator==(const PropertyValue &) const = default;
};

// Absent: type None.
PropertyValue readProperty(Display *display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    XGetWindowProperty(display, window, property, 0, 1 << 20, False, AnyPropertyType, &type,
                       &format, &count, &after, &data);
    size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
    PropertyValue value{type, format, std::string(reinterpret_cast<char *>(data), count * unit)};
    if (data)
        XFree(data);
    return value;
}

TEST_F(DispXvfb, PropertiesOfTheRootCopyOntoAWindow)
{
    Window root = DefaultRootWindow(display);
    Atom text = XInternAtom(display, "ORT_TEST_TEXT", False);
    Atom shorts = XInternAtom(display, "ORT_TEST_16", False);
    Atom longs = XInternAtom(display, "ORT_TEST_32", False);
    Atom empty = XInternAtom(display, "ORT_TEST_EMPTY", False);
    Atom absent = XInternAtom(display, "ORT_TEST_ABSENT", False);
    const short shortItems[] = {1, -2, 3};
    const long longItems[] = {long(0xDEADBEEF), 7};
    XChangeProperty(display, root, text, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>("hello"), 5);
    XChangeProperty(display, root, shorts, XA_INTEGER, 16, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(shortItems), 3);
    XChangeProperty(display, root, longs, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(longItems), 2);
    XChangeProperty(display, root, empty, XA_STRING, 8, PropModeReplace, nullptr, 0);

    Window window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    for (Atom stale : {text, empty, absent})
        XChangeProperty(display, window, stale, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&longItems[1]), 1);
    dispCopyProperties(display, uint32_t(root), display, uint32_t(window));
    dispCopyProperty(display, uint32_t(root), uint32_t(absent), display, uint32_t(window),
                     uint32_t(absent));

    int count = 0;
    Atom *atoms = XListProperties(display, root, &count);
    ASSERT_NE(atoms, nullptr);
    std::set<Atom> onRoot(atoms, atoms + count);
    XFree(atoms);
    EXPECT_TRUE(onRoot.count(text) && onRoot.count(shorts) && onRoot.count(longs));
    for (Atom atom : onRoot) {
        char *atomName = XGetAtomName(display, atom);
        SCOPED_TRACE(atomName);
        XFree(atomName);
        PropertyValue source = readProperty(display, root, atom);
        PropertyValue copied = readProperty(display, window, atom);
        if (source.bytes.empty())
            EXPECT_EQ(copied.type, Atom(None));
        else
            EXPECT_EQ(copied, source);
    }
    EXPECT_EQ(readProperty(display, window, absent).type, Atom(None));
    EXPECT_EQ(readProperty(display, window, text).bytes, "hello");
    XDeleteProperty(display, root, text);
    XDeleteProperty(display, root, shorts);
    XDeleteProperty(display, root, longs);
    XDeleteProperty(display, root, empty);
    XDestroyWindow(display, window);
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 0) << lastErrorText;
}

TEST_F(DispXvfb, SharedMemoryIsUsableLocally)
{
    EXPECT_EQ(dispCheckShm(display), nullptr);
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 0) << lastErrorText;
    // Xvfb has no Multi-Buffering.
    int major, event, error;
    ASSERT_FALSE(XQueryExtension(display, "Multi-Buffering", &major, &event, &error));
    EXPECT_EQ(dispMultiBufferingOpcode(display), 0);

    XvfbOptions options;
    options.width = 320;
    options.height = 200;
    options.extraArgs = {"-extension", "MIT-SHM"};
    Xvfb without(options);
    ASSERT_TRUE(without.ok()) << without.error();
    Display *other = XOpenDisplay(without.display().c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(dispCheckShm(other), "No MIT-SHM extension");
    XCloseDisplay(other);
}

// The permissions of the mapping that holds address, from /proc/self/maps.
std::string mappingOf(const void *address)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long start, end;
        char permissions[8];
        uintptr_t at = reinterpret_cast<uintptr_t>(address);
        if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, permissions) == 3 && at >= start &&
            at < end)
            return permissions;
    }
    return "";
}

TEST(DispShm, SegmentsAreMadeAttachedAndRemoved)
{
    for (int readOnly : {0, 1}) {
        SCOPED_TRACE(readOnly);
        ShmSegment *segment = dispShmCreate(10000, readOnly);
        ASSERT_NE(segment, nullptr);
        shmid_ds info;
        ASSERT_EQ(shmctl(segment->id, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_segsz, 10000u);
        EXPECT_EQ(info.shm_perm.mode & 0777, 0777u);
        EXPECT_EQ(mappingOf(segment->address), readOnly ? "r--s" : "rw-s");
        int id = segment->id;
        dispShmDestroy(segment);
        EXPECT_EQ(shmctl(id, IPC_STAT, &info), -1);
    }
    dispShmDestroy(nullptr);
}

// ---- Free cells and visual colormaps on an 8-bit PseudoColor Xvfb ----

class Disp8Xvfb : public DispXvfb {
protected:
    static void SetUpTestSuite() { startServer(pseudoColor8Options()); }
};

std::set<unsigned long> freeCells(Display *display, Colormap colormap)
{
    std::vector<unsigned long> taken = takeFreeCells(display, colormap);
    return std::set<unsigned long>(taken.begin(), taken.end());
}

TEST_F(Disp8Xvfb, AllocAllCellsTakesExactlyTheFreeCells)
{
    ASSERT_EQ(DefaultVisual(display, 0)->c_class, PseudoColor);
    Display *other = XOpenDisplay(server->display().c_str());
    ASSERT_NE(other, nullptr);
    Colormap defaultColormap = DefaultColormap(display, 0);
    unsigned long held[5];
    ASSERT_TRUE(XAllocColorCells(other, defaultColormap, False, nullptr, 0, held, 5));
    XColor color = {0, 0x1234, 0x5678, 0x9ABC, DoRed | DoGreen | DoBlue, 0};
    ASSERT_TRUE(XAllocColor(other, defaultColormap, &color));
    XSync(other, False);

    XVisualInfo trueColor;
    ASSERT_TRUE(XMatchVisualInfo(display, 0, 8, TrueColor, &trueColor));
    Window root = DefaultRootWindow(display);
    Colormap fresh = XCreateColormap(display, root, DefaultVisual(display, 0), AllocNone);
    struct Case {
        const char *name;
        Colormap colormap;
    } cases[] = {
        {"default colormap with cells held", defaultColormap},
        {"fresh PseudoColor colormap", fresh},
        {"TrueColor colormap", XCreateColormap(display, root, trueColor.visual, AllocNone)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::set<unsigned long> expected = freeCells(other, c.colormap);
        unsigned long *cells = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(dispAllocAllCells(display, uint32_t(c.colormap), &cells, &count), nullptr);
        EXPECT_EQ(count, expected.size());
        EXPECT_EQ(cells == nullptr, count == 0);
        EXPECT_EQ(std::set<unsigned long>(cells, cells + count), expected);
        unsigned long more;
        if (XAllocColorCells(other, c.colormap, False, nullptr, 0, &more, 1)) {
            ADD_FAILURE() << "cell " << more << " was left free";
            XFreeColors(other, c.colormap, &more, 1, 0);
        }
        if (cells)
            XFreeColors(display, c.colormap, cells, int(count), 0);
        XSync(display, False);
        free(cells);
        EXPECT_EQ(freeCells(other, c.colormap), expected);
    }
    EXPECT_EQ(freeCells(other, fresh).size(), 256u);
    XFreeColormap(display, fresh);
    XFreeColormap(display, cases[2].colormap);
    XCloseDisplay(other);
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 0) << lastErrorText;
}

TEST_F(Disp8Xvfb, OneColormapPerVisual)
{
    int visualCount = 0;
    XVisualInfo pattern = {};
    pattern.screen = 0;
    XVisualInfo *visuals = XGetVisualInfo(display, VisualScreenMask, &pattern, &visualCount);
    ASSERT_NE(visuals, nullptr);
    ASSERT_GT(visualCount, 1);

    VisualColormap *list = dispVisualColormaps(display);
    ASSERT_NE(list, nullptr);
    int n = 0;
    while (list[n].depth)
        n++;
    EXPECT_EQ(n, visualCount);
    for (int i = 0; i < visualCount; i++) {
        SCOPED_TRACE(visuals[i].visualid);
        EXPECT_EQ(dispVisualDepth(list, 0, uint32_t(visuals[i].visualid)), visuals[i].depth);
        const VisualColormap *entry = list;
        while (entry->depth && entry->visual != visuals[i].visualid)
            entry++;
        ASSERT_NE(entry->depth, 0);
        // A window of the visual takes the colormap.
        XSetWindowAttributes attributes = {};
        attributes.colormap = entry->colormap;
        Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0,
                                      visuals[i].depth, InputOutput, visuals[i].visual,
                                      CWColormap | CWBorderPixel, &attributes);
        XDestroyWindow(display, window);
    }
    EXPECT_EQ(dispVisualDepth(list, 1, uint32_t(visuals[0].visualid)), 0);
    EXPECT_EQ(dispVisualDepth(list, 0, 0x7FFFFF), 0);
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 0) << lastErrorText;

    Colormap first = list[0].colormap;
    dispFreeVisualColormaps(display, list);
    XColor color = {0, 0, 0, 0, DoRed, 0};
    XQueryColor(display, first, &color);
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 1);  // BadColor: the colormap went with the list
    XFree(visuals);
}

}  // namespace
