// e2e/statecopy_e2e_test.cpp - the proxy's state copy replayed onto a
// second Xvfb of the same configuration: stock clients and an xcb client
// build the state through the road's test bed with every real handler, the
// copy (with properties) goes through a ReplayWriter, and what the second
// display then shows is compared with the first through stock clients and
// GetImage, ids mapped. Every comparison runs for both forms of the copy:
// the synchronous one, and the asynchronous one that clones the pixmaps on
// a pseudo client's link and writes their images as the bands come in.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "support/replaywriter.h"
#include "support/waitfor.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class Form { synchronous, asynchronous };

void PrintTo(Form form, std::ostream *out)
{
    *out << (form == Form::synchronous ? "synchronous" : "asynchronous");
}

XvfbOptions sameConfiguration()
{
    XvfbOptions options;
    options.width = 800;
    options.height = 600;
    return options;
}

bool visible(const std::string &display, const char *by, const std::string &name)
{
    ClientResult found =
        runXClient(display, {"xdotool", "search", "--sync", "--onlyvisible", by, name}, 15000);
    return !found.output.empty();
}

std::vector<uint8_t> getImage(xcb_connection_t *c, uint32_t drawable, int width, int height)
{
    xcb_get_image_reply_t *reply =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0,
                                          uint16_t(width), uint16_t(height), 0xFFFFFFFF),
                            nullptr);
    std::vector<uint8_t> data;
    if (reply) {
        uint8_t *bytes = xcb_get_image_data(reply);
        data.assign(bytes, bytes + xcb_get_image_data_length(reply));
    }
    free(reply);
    return data;
}

uint32_t internAtom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    uint32_t atom = reply ? reply->atom : 0;
    free(reply);
    return atom;
}

// Every hex id of the source in text, as the target has it.
std::string mapIds(const std::string &text, const ReplayWriter &replay)
{
    static const std::regex hexId("\\b0x[0-9a-f]+");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), hexId), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        uint32_t id = uint32_t(strtoul(it->str().c_str(), nullptr, 16));
        uint32_t target = replay.mapped(id);
        char mapped[16];
        snprintf(mapped, sizeof mapped, "0x%x", target);
        out += target ? mapped : it->str();
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
}

// xprop's properties, each with its continuation lines, sorted: a replay
// lists them in another order.
std::vector<std::string> properties(const std::string &text)
{
    std::vector<std::string> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!entries.empty() && !line.empty() && (line[0] == '\t' || line[0] == ' '))
            entries.back() += "\n" + line;
        else
            entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// An xwd dump of 32-bit pixels: the header's fields are big-endian.
struct Dump {
    int width = 0, height = 0, bytesPerLine = 0;
    bool lsbFirst = true;
    std::vector<uint8_t> pixels;
    bool read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
        auto field = [&](int i) {
            const uint8_t *at = file.data() + 4 * i;
            return be32(at);
        };
        if (file.size() < 100 || field(11) != 32)
            return false;
        width = int(field(4)), height = int(field(5)), bytesPerLine = int(field(12));
        lsbFirst = field(7) == 0;
        size_t offset = field(0) + 12 * size_t(field(19));
        if (offset + size_t(bytesPerLine) * height > file.size())
            return false;
        pixels.assign(file.begin() + long(offset), file.end());
        return true;
    }
    uint32_t at(int x, int y) const
    {
        const uint8_t *p = pixels.data() + size_t(y) * bytesPerLine + 4 * x;
        return wireGet32(p, !lsbFirst) & 0xFFFFFF;
    }
};

// A GC of the xcb client and the depth of what it draws on.
struct MadeGC {
    uint32_t id;
    uint8_t depth;
    const char *what;
};

struct Area {
    int x, y, width, height;
};

// The state of the first display, its copy and the second display, made
// once for the suite: starting clients and two servers is what costs.
struct Bed {
    explicit Bed(Form form) : form(form) {}
    Form form;
    Xvfb first{sameConfiguration()};
    Xvfb second{sameConfiguration()};
    std::unique_ptr<PassRoad> road;
    std::vector<std::unique_ptr<BackgroundClient>> clients;
    xcb_connection_t *app = nullptr;    // the xcb client, through the road
    xcb_connection_t *direct = nullptr; // to the first Xvfb, past the road
    xcb_connection_t *target = nullptr; // to the second Xvfb
    xcb_screen_t *appScreen = nullptr;
    uint32_t appWindow = 0;
    std::vector<MadeGC> gcs;
    ReplayWriter replay;
    std::string replayProblem;
    const char *copyMessage = "not run";
    // PutImages written when resCopyState returned and when the copy was
    // over: the asynchronous form writes its images afterwards.
    size_t imagesAtReturn = 0, imagesAtEnd = 0;
    bool heldBack = false; // bands waited for others' replies
    std::string xevLog;
    uint32_t xevWindow = 0;
    size_t exposesBefore = 0;
    uint32_t rootId = 0;
    uint32_t zombieId = 0; // the root pattern's
    std::vector<uint32_t> topLevels;
    std::vector<Area> covered; // outer rectangles of the mapped top-levels
    std::string error;

    ~Bed()
    {
        if (app)
            xcb_disconnect(app);
        if (direct)
            xcb_disconnect(direct);
        if (target)
            xcb_disconnect(target);
        clients.clear();
        road.reset();
        if (!xevLog.empty())
            unlink(xevLog.c_str());
    }

    void start();
    void makeAppState();
    void copy();
    void copyAsynchronously(StateCopy *state);
    size_t putImages() const
    {
        return size_t(std::count_if(replay.requests().begin(), replay.requests().end(),
                                    [](const ReplayWriter::Request &r) { return r.major == 72; }));
    }
};

// The test's bed; one per form, made by the first test of that form and
// deleted with its suite.
Bed *bed = nullptr;
Bed *beds[2] = {};

size_t exposesOf(const std::string &path, uint32_t window)
{
    std::ifstream in(path);
    char wanted[48];
    snprintf(wanted, sizeof wanted, "window 0x%x,", window);
    size_t count = 0;
    bool expose = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Expose event", 0) == 0)
            expose = true;
        else if (line.empty())
            expose = false;
        if (expose && line.find(wanted) != std::string::npos)
            count++, expose = false;
    }
    return count;
}

uint32_t xevOuterWindow(const std::string &path)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("Outer window is 0x");
        if (at != std::string::npos)
            return uint32_t(strtoul(line.c_str() + at + 15, nullptr, 16));
    }
    return 0;
}

void Bed::start()
{
    if (!first.ok() || !second.ok()) {
        error = "Xvfb: " + first.error() + second.error();
        return;
    }
    road = std::make_unique<PassRoad>(first.display());
    if (!road->ok()) {
        error = road->error();
        return;
    }
    // No client is connected yet, so the road's thread reads no table.
    passUseModelHandlers();
    // The root's pattern outlives xsetroot: a zombie pixmap.
    if (runXClient(road->display(), {"xsetroot", "-mod", "4", "4"}).exitStatus != 0) {
        error = "xsetroot failed";
        return;
    }
    // The display hands out its lowest free client slot: once xsetroot's is
    // free again, the xcb client takes it, and with it the zombie's id.
    bool gone = waitFor(60000, [&] {
        bool found = false;
        road->call([&] {
            ProxyPixmap *zombie = proxyState->zombiePixmaps;
            found = zombie && !zombie->creator;
            zombieId = zombie ? zombie->id : 0;
        });
        return found;
    });
    // The slot is free once the road has closed xsetroot's link too.
    if (gone)
        waitFor(
            60000,
            [&] {
                if (app)
                    xcb_disconnect(app);
                app = xcb_connect(road->display().c_str(), nullptr);
                return xcb_connection_has_error(app) ||
                       (zombieId & ~xcb_get_setup(app)->resource_id_mask) ==
                           xcb_get_setup(app)->resource_id_base;
            },
            50);
    if (!gone || xcb_connection_has_error(app)) {
        error = "no zombie, or no xcb client";
        return;
    }
    // One after another: clients racing on their own links could be stacked
    // on the display in another order than the road saw their maps in.
    const std::pair<const char *, std::vector<std::string>> apps[] =
        {{"XLogo", {"xlogo", "-geometry", "220x200+40+40"}},
         {"XEyes", {"xeyes", "-geometry", "160x160+300+300"}},
         {"XTerm", {"xterm", "-geometry", "40x10+320+60"}}};
    for (const auto &[name, argv] : apps) {
        clients.push_back(std::make_unique<BackgroundClient>(road->display(), argv));
        if (!visible(first.display(), "--class", name)) {
            error = std::string("not shown: ") + name;
            return;
        }
    }
    char path[] = "/tmp/statecopy-xev-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        error = "mkstemp";
        return;
    }
    close(fd);
    xevLog = path;
    clients.push_back(std::make_unique<BackgroundClient>(
        road->display(),
        std::vector<std::string>{"sh", "-c",
                                 "exec stdbuf -oL xev -geometry 150x90+600+450 > " + xevLog}));
    if (!visible(first.display(), "--name", "Event Tester")) {
        error = "xev not shown";
        return;
    }
    makeAppState();
}

void Bed::makeAppState()
{
    appScreen = xcb_setup_roots_iterator(xcb_get_setup(app)).data;
    xcb_connection_t *c = app;
    uint32_t root = appScreen->root;
    // A window with properties of every kind the copy must carry.
    appWindow = xcb_generate_id(c);
    uint32_t windowValues[] = {0x336699, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, 0, appWindow, root, 40, 420, 200, 100, 2, 1, 0,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, windowValues);
    xcb_change_property(c, 0, appWindow, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 9, "gc holder");
    xcb_change_property(c, 0, appWindow, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 18,
                        "gcholder\0GcHolder");
    uint32_t peer = internAtom(c, "_REPLAY_PEER"), atoms = internAtom(c, "_REPLAY_ATOMS");
    uint32_t halves = internAtom(c, "_REPLAY_HALVES");
    uint32_t atomList[] = {XCB_ATOM_WM_NAME, peer, XCB_ATOM_PRIMARY, halves};
    xcb_change_property(c, 0, appWindow, atoms, XCB_ATOM_ATOM, 32, 4, atomList);
    uint16_t halfWords[] = {1, 2, 3, 65535, 7};
    xcb_change_property(c, 0, appWindow, halves, XCB_ATOM_CARDINAL, 16, 5, halfWords);
    xcb_change_property(c, 0, appWindow, peer, XCB_ATOM_WINDOW, 32, 1, &appWindow);
    xcb_map_window(c, appWindow);

    // A tile of two colours and a stipple that only the GC keeps.
    uint32_t tile = xcb_generate_id(c), stipple = xcb_generate_id(c), paint = xcb_generate_id(c),
             paint1 = xcb_generate_id(c);
    xcb_create_pixmap(c, 24, tile, root, 16, 16);
    xcb_create_pixmap(c, 1, stipple, root, 8, 8);
    uint32_t green = 0x00ff00, blue = 0x0000ff;
    xcb_create_gc(c, paint, tile, XCB_GC_FOREGROUND, &green);
    xcb_rectangle_t whole = {0, 0, 16, 16}, corner = {0, 0, 8, 8}, bar = {0, 2, 8, 3};
    xcb_poly_fill_rectangle(c, tile, paint, 1, &whole);
    xcb_change_gc(c, paint, XCB_GC_FOREGROUND, &blue);
    xcb_poly_fill_rectangle(c, tile, paint, 1, &corner);
    uint32_t zero = 0, one = 1;
    xcb_create_gc(c, paint1, stipple, XCB_GC_FOREGROUND, &zero);
    xcb_poly_fill_rectangle(c, stipple, paint1, 1, &corner);
    xcb_change_gc(c, paint1, XCB_GC_FOREGROUND, &one);
    xcb_poly_fill_rectangle(c, stipple, paint1, 1, &bar);
    xcb_free_gc(c, paint);
    xcb_free_gc(c, paint1);

    uint32_t fixed = xcb_generate_id(c), cursorFont = xcb_generate_id(c);
    xcb_open_font(c, fixed, 5, "fixed");
    xcb_open_font(c, cursorFont, 6, "cursor");
    uint32_t bitmap = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, bitmap, root, 4, 4);

    auto gc = [&](uint32_t drawable, uint8_t depth, const char *what, uint32_t mask,
                  std::vector<uint32_t> values) {
        uint32_t id = xcb_generate_id(c);
        xcb_create_gc(c, id, drawable, mask, values.data());
        gcs.push_back({id, depth, what});
        return id;
    };
    uint32_t dashed = gc(root, 24, "dashes and a font",
                         XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_LINE_WIDTH |
                             XCB_GC_LINE_STYLE | XCB_GC_CAP_STYLE | XCB_GC_JOIN_STYLE | XCB_GC_FONT,
                         {0xff0000, 0x0000ff, 3, XCB_LINE_STYLE_DOUBLE_DASH, XCB_CAP_STYLE_ROUND,
                          XCB_JOIN_STYLE_ROUND, fixed});
    uint8_t dashes[] = {5, 2, 1, 3};
    xcb_set_dashes(c, dashed, 2, 4, dashes);
    uint32_t clipped =
        gc(root, 24, "clip rectangles and xor", XCB_GC_FUNCTION | XCB_GC_FOREGROUND | XCB_GC_FONT,
           {XCB_GX_XOR, 0x00ffff, cursorFont});
    xcb_rectangle_t clips[] = {{0, 0, 40, 20}, {50, 10, 30, 30}, {10, 30, 20, 12}};
    xcb_set_clip_rectangles(c, XCB_CLIP_ORDERING_UNSORTED, clipped, 3, 4, 3, clips);
    gc(root, 24, "tile",
       XCB_GC_PLANE_MASK | XCB_GC_LINE_WIDTH | XCB_GC_FILL_STYLE | XCB_GC_TILE |
           XCB_GC_TILE_STIPPLE_ORIGIN_X | XCB_GC_TILE_STIPPLE_ORIGIN_Y | XCB_GC_FONT |
           XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES | XCB_GC_ARC_MODE,
       {0xfff0ff, 5, XCB_FILL_STYLE_TILED, tile, 5, 7, fixed, 1, 0, XCB_ARC_MODE_CHORD});
    gc(root, 24, "opaque stipple of a freed pixmap",
       XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FILL_STYLE | XCB_GC_STIPPLE |
           XCB_GC_TILE_STIPPLE_ORIGIN_X,
       {0xffff00, 0x800080, XCB_FILL_STYLE_OPAQUE_STIPPLED, stipple, 3});
    xcb_free_pixmap(c, stipple);
    gc(bitmap, 1, "depth 1 with dashes",
       XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_LINE_WIDTH | XCB_GC_LINE_STYLE |
           XCB_GC_DASH_OFFSET,
       {1, 0, 2, XCB_LINE_STYLE_ON_OFF_DASH, 1});
    gc(root, 24, "defaults", 0, {0});
    const xcb_setup_t *setup = xcb_get_setup(c);
    if ((zombieId & ~setup->resource_id_mask) == setup->resource_id_base) {
        uint32_t taken = zombieId;
        xcb_create_gc(c, taken, root, XCB_GC_FOREGROUND | XCB_GC_LINE_WIDTH,
                      std::vector<uint32_t>{0x123456, 7}.data());
        gcs.push_back({taken, 24, "under the root pattern's old id"});
    }
    xcb_free_pixmap(c, bitmap);
    // The first font id goes: the GCs keep the font.
    xcb_close_font(c, cursorFont);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void Bed::copy()
{
    // xev's first Expose logged: the count after the copy then shows the
    // copy's own, not the map's late one.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        xevWindow = xevOuterWindow(xevLog);
        exposesBefore = xevWindow ? exposesOf(xevLog, xevWindow) : 0;
        if (exposesBefore > 0)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            error = "xev logged no Expose";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    uint32_t defaultColormap = 0;
    StateCopy state{};
    state.writer = replay.writer();
    state.copyProperties = 1;
    road->call([&] {
        MetaScreen *screen = proxyState->metaScreens;
        rootId = screen->rootId;
        defaultColormap = screen->defaultColormap;
        for (ProxyWindow *w = screen->rootWindow->bottomChild; w; w = w->above) {
            topLevels.push_back(w->id);
            if (w->viewable)
                covered.push_back({w->absX - w->borderWidth, w->absY - w->borderWidth,
                                   int(w->width) + 2 * w->borderWidth,
                                   int(w->height) + 2 * w->borderWidth});
        }
        if (form == Form::synchronous)
            copyMessage = resCopyState(&state);
    });
    if (form == Form::asynchronous)
        copyAsynchronously(&state);
    if (!error.empty())
        return;
    replayProblem =
        replay.replay(second.display(), 0, rootId, defaultColormap, [this](uint32_t atom) {
            xcb_get_atom_name_reply_t *reply =
                xcb_get_atom_name_reply(app, xcb_get_atom_name(app, atom), nullptr);
            std::string name;
            if (reply)
                name.assign(xcb_get_atom_name_name(reply),
                            size_t(xcb_get_atom_name_name_length(reply)));
            free(reply);
            return name;
        });
    direct = xcb_connect(first.display().c_str(), nullptr);
    target = xcb_connect(second.display().c_str(), nullptr);
}

// The copy on a pseudo client's link, in bands of a few rows, so that the
// link holds bands back while others are outstanding; the test waits for
// the last band like the snapshot does, then frees the band GCs and the
// pseudo client (and with its connection the clones).
void Bed::copyAsynchronously(StateCopy *state)
{
    ProxyClient *pseudo = nullptr;
    uint32_t savedBandSize = maxBandSize;
    road->call([&] {
        maxBandSize = 256;
        pseudo = xproxyNewClient(NULL);
        DisplayLink *link = pseudo ? xproxyOpenLink(pseudo, realDisplayList) : NULL;
        copyMessage = link ? xproxyAwaitLinkSetup(link) : "no pseudo client link";
        state->asyncLink = link;
        if (!copyMessage)
            copyMessage = resCopyState(state);
        imagesAtReturn = putImages();
        heldBack = state->waitingFirst != NULL;
    });
    bool finished = copyMessage != nullptr ||
                    waitFor(
                        120000,
                        [&] {
                            bool answered = false;
                            road->call([&] { answered = !state->asyncLink->orderedFirst; });
                            return answered;
                        },
                        10);
    road->call([&] {
        if (copyMessage) {
            // the fixture reports the copy's own failure
        } else if (!finished) {
            error = "the asynchronous bands did not all come in";
        } else if (state->bandFailure || state->failedBands || state->bandsRequested) {
            error = "bands failed: " + std::to_string(state->failedBands) + " " +
                    (state->bandFailure ? state->bandFailure : "");
        } else if (!resFreeCopyGCs(state)) {
            error = "no room for FreeGC";
        }
        imagesAtEnd = putImages();
        maxBandSize = savedBandSize;
        if (pseudo)
            xproxyStopClient(pseudo, "copy done", 0);
    });
}

struct StateCopyReplay : ::testing::TestWithParam<Form> {
    static void TearDownTestSuite()
    {
        for (Bed *&made : beds) {
            delete made;
            made = nullptr;
        }
        bed = nullptr;
    }
    void SetUp() override
    {
        Bed *&made = beds[int(GetParam())];
        if (!made) {
            made = new Bed(GetParam());
            made->start();
            if (made->error.empty())
                made->copy();
        }
        bed = made;
        ASSERT_TRUE(bed->error.empty()) << bed->error;
        ASSERT_EQ(bed->copyMessage, nullptr) << bed->copyMessage;
        if (GetParam() == Form::asynchronous) {
            ASSERT_LT(bed->imagesAtReturn, bed->imagesAtEnd) << "no image came in after the copy";
            ASSERT_TRUE(bed->heldBack) << "every band was asked for at once";
        }
        std::ostringstream errors;
        for (const ReplayedError &e : bed->replay.errors()) {
            errors << " (error " << int(e.code) << " major " << int(e.major) << " value 0x"
                   << std::hex << e.value << std::dec << ")";
            for (auto [source, target] : bed->replay.ids())
                if (target == e.value)
                    for (const auto &r : bed->replay.requests()) {
                        uint32_t first, second;
                        memcpy(&first, r.bytes.data() + 4, 4);
                        memcpy(&second, r.bytes.data() + 8, 4);
                        if (first == source || second == source)
                            errors << "\n  major " << int(r.major) << " 0x" << std::hex << first
                                   << " 0x" << second << std::dec;
                    }
        }
        ASSERT_EQ(bed->replayProblem, "") << errors.str();
    }
};

TEST_P(StateCopyReplay, WindowTreeAndTopLevelPropertiesAreTheSame)
{
    ClientResult source = runXClient(bed->road->display(), {"xwininfo", "-root", "-tree"});
    ClientResult copied = runXClient(bed->second.display(), {"xwininfo", "-root", "-tree"});
    ASSERT_EQ(source.exitStatus, 0) << source.errors;
    EXPECT_EQ(mapIds(source.output, bed->replay), copied.output);
    EXPECT_NE(source.output.find("\"gc holder\": (\"gcholder\" \"GcHolder\")"), std::string::npos)
        << source.output;
    ASSERT_GE(bed->topLevels.size(), 5u);
    for (uint32_t window : bed->topLevels) {
        char id[16];
        snprintf(id, sizeof id, "0x%x", window);
        ClientResult original = runXClient(bed->road->display(), {"xprop", "-id", id});
        snprintf(id, sizeof id, "0x%x", bed->replay.mapped(window));
        ClientResult replayed = runXClient(bed->second.display(), {"xprop", "-id", id});
        ASSERT_EQ(original.exitStatus, 0) << original.errors;
        EXPECT_EQ(properties(mapIds(original.output, bed->replay)), properties(replayed.output))
            << "window 0x" << std::hex << window;
    }
}

TEST_P(StateCopyReplay, SelectingClientsAreExposed)
{
    ASSERT_NE(bed->xevWindow, 0u);
    size_t after = bed->exposesBefore;
    waitFor(
        60000,
        [&] {
            after = exposesOf(bed->xevLog, bed->xevWindow);
            return after != bed->exposesBefore;
        },
        50);
    EXPECT_GT(after, bed->exposesBefore);
}

TEST_P(StateCopyReplay, RootPatternShowsWhereNoWindowCovers)
{
    std::string sourcePath = bed->xevLog + ".source.xwd", copyPath = bed->xevLog + ".copy.xwd";
    ClientResult source =
        runXClient(bed->road->display(), {"xwd", "-root", "-silent", "-out", sourcePath});
    ClientResult copied =
        runXClient(bed->second.display(), {"xwd", "-root", "-silent", "-out", copyPath});
    Dump a, b;
    bool read = a.read(sourcePath) && b.read(copyPath);
    unlink(sourcePath.c_str());
    unlink(copyPath.c_str());
    ASSERT_EQ(source.exitStatus, 0) << source.errors;
    ASSERT_EQ(copied.exitStatus, 0) << copied.errors;
    ASSERT_TRUE(read);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    std::set<uint32_t> shades;
    int differences = 0, compared = 0;
    std::ostringstream report;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) {
            bool under = false;
            for (const Area &r : bed->covered)
                under = under || (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height);
            if (under)
                continue;
            compared++;
            shades.insert(a.at(x, y));
            if (a.at(x, y) != b.at(x, y) && differences++ < 5)
                report << " (" << x << "," << y << ") 0x" << std::hex << a.at(x, y) << " 0x"
                       << b.at(x, y) << std::dec;
        }
    EXPECT_EQ(differences, 0) << report.str();
    EXPECT_GT(compared, 100000);
    EXPECT_GE(shades.size(), 2u); // the pattern, not a plain colour
}

TEST_P(StateCopyReplay, EveryCopiedPixmapHoldsTheOriginalImage)
{
    struct Copied {
        uint32_t id;
        int width, height;
        uint32_t onDisplay = 0;
    };
    std::vector<Copied> pixmaps;
    std::set<uint32_t> freed;
    for (const auto &r : bed->replay.requests()) {
        uint32_t id;
        memcpy(&id, r.bytes.data() + 4, 4);
        if (r.major == 53)
            pixmaps.push_back({id, le16(&r.bytes[12]), le16(&r.bytes[14])});
        else if (r.major == 54)
            freed.insert(id);
    }
    size_t zombies = 0, renamed = 0;
    bed->road->call([&] {
        for (Copied &p : pixmaps) {
            ProxyPixmap *pixmap = resLookupPixmap(p.id);
            for (ProxyPixmap *z = proxyState->zombiePixmaps; !pixmap && z; z = z->zombieNext)
                if (z->copyId == p.id)
                    pixmap = z, zombies++, renamed += z->copyId != z->id;
            if (pixmap)
                p.onDisplay = resPixmapOnHead(pixmap, proxyState->metaScreens->heads);
        }
    });
    size_t checked = 0;
    for (const Copied &p : pixmaps) {
        if (freed.count(p.id))
            continue; // a GC's temporary drawable
        ASSERT_NE(p.onDisplay, 0u) << std::hex << p.id;
        std::vector<uint8_t> original = getImage(bed->direct, p.onDisplay, p.width, p.height);
        std::vector<uint8_t> copied =
            getImage(bed->target, bed->replay.mapped(p.id), p.width, p.height);
        ASSERT_FALSE(original.empty()) << std::hex << p.id;
        EXPECT_EQ(original, copied) << "pixmap 0x" << std::hex << p.id;
        checked++;
    }
    EXPECT_GE(checked, 3u); // the root's pattern, the tile and the stipple at least
    EXPECT_GE(zombies, 2u); // the pattern and the stipple only their holders keep
    // The pattern's id belongs to the xcb client's GC now: the copy gave the
    // pattern another.
    EXPECT_EQ(renamed, 1u);
}

// Lines, text and a rectangle with gc on a fresh pixmap of its depth,
// cleared first; the pixmap's image before and after.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> drawWith(xcb_connection_t *c, uint32_t root,
                                                               uint32_t gc, uint8_t depth)
{
    const int width = 120, height = 60;
    uint32_t pixmap = xcb_generate_id(c), plain = xcb_generate_id(c);
    xcb_create_pixmap(c, depth, pixmap, root, width, height);
    uint32_t clear = depth == 1 ? 0 : 0x5a5a5a;
    xcb_create_gc(c, plain, pixmap, XCB_GC_FOREGROUND, &clear);
    xcb_rectangle_t whole = {0, 0, width, height}, box = {70, 25, 40, 30};
    xcb_poly_fill_rectangle(c, pixmap, plain, 1, &whole);
    std::vector<uint8_t> blank = getImage(c, pixmap, width, height);
    xcb_point_t points[] = {{4, 4}, {100, 10}, {60, 50}, {8, 40}, {30, 8}};
    xcb_poly_line(c, XCB_COORD_MODE_ORIGIN, pixmap, gc, 5, points);
    uint8_t text[] = {6, 0, 'A', 'g', '!', 'x', '7', '~'};
    xcb_poly_text_8(c, pixmap, gc, 6, 30, sizeof text, text);
    xcb_poly_fill_rectangle(c, pixmap, gc, 1, &box);
    std::vector<uint8_t> image = getImage(c, pixmap, width, height);
    xcb_free_gc(c, plain);
    xcb_free_pixmap(c, pixmap);
    return {blank, image};
}

TEST_P(StateCopyReplay, EveryCopiedGCDrawsAsTheOriginal)
{
    uint32_t targetRoot = xcb_setup_roots_iterator(xcb_get_setup(bed->target)).data->root;
    for (const MadeGC &gc : bed->gcs) {
        ASSERT_NE(bed->replay.mapped(gc.id), 0u) << gc.what;
        auto [blank, original] = drawWith(bed->app, bed->appScreen->root, gc.id, gc.depth);
        auto copied = drawWith(bed->target, targetRoot, bed->replay.mapped(gc.id), gc.depth).second;
        ASSERT_FALSE(original.empty()) << gc.what;
        EXPECT_NE(original, blank) << gc.what << " drew nothing";
        EXPECT_EQ(original, copied) << gc.what;
    }
}

// One suite per form: the tests of a suite run together and its bed goes
// with it, so that only one road serves the process's model at a time.
std::string formName(const ::testing::TestParamInfo<Form> &info)
{
    return info.param == Form::synchronous ? "Synchronous" : "Asynchronous";
}
INSTANTIATE_TEST_SUITE_P(Synchronous, StateCopyReplay, ::testing::Values(Form::synchronous),
                         formName);
INSTANTIATE_TEST_SUITE_P(Asynchronous, StateCopyReplay, ::testing::Values(Form::asynchronous),
                         formName);

} // namespace
