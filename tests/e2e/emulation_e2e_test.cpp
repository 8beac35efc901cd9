// e2e/emulation_e2e_test.cpp - the program in front of a 24-bit Xvfb with
// an emulated 8-bit PseudoColor visual: what clients draw and read back on
// it shows the colours that the same clients show on a real 8-bit
// PseudoColor Xvfb, their images come back as colormap indexes, and the
// display itself holds each index in all three channels.
#include "e2e/proxyrun.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int sceneWidth = 64, sceneHeight = 40;
const char sceneName[] = "emulation-scene";

std::string hex(unsigned long id)
{
    char text[32];
    snprintf(text, sizeof text, "0x%lx", id);
    return text;
}

// X errors of the test's own clients, in place of Xlib's exit.
std::string firstXError;

int noteXError(Display *display, XErrorEvent *error)
{
    if (firstXError.empty()) {
        char text[128];
        XGetErrorText(display, error->error_code, text, sizeof text);
        firstXError = std::string(text) + " in request " + std::to_string(error->request_code);
    }
    return 0;
}

// ---- XWD files ----

// An xwd dump of an indexed window as 8-bit red, green and blue per pixel
// (0xRRGGBB), each pixel through the dump's own colormap; empty when the
// dump is not one of an 8-bit Z-pixmap window.
std::vector<uint32_t> xwdColours(const std::string &dump)
{
    if (dump.size() < 100)
        return {};
    const uint8_t *d = (const uint8_t *)dump.data(); // the header is MSB first
    uint32_t headerSize = be32(d), format = be32(d + 8);
    uint32_t w = be32(d + 16), h = be32(d + 20);
    uint32_t bitsPerPixel = be32(d + 44), bytesPerLine = be32(d + 48);
    uint32_t colours = be32(d + 76);
    size_t data = size_t(headerSize) + 12 * size_t(colours);
    if (format != ZPixmap || bitsPerPixel != 8 || dump.size() < data + size_t(bytesPerLine) * h)
        return {};
    uint32_t map[256] = {};
    for (uint32_t i = 0; i < colours; i++) {
        size_t at = headerSize + 12 * size_t(i);
        uint32_t pixel = be32(d + at);
        if (pixel < 256)
            map[pixel] = (be16(d + at + 4) >> 8) << 16 | (be16(d + at + 6) >> 8) << 8 |
                         be16(d + at + 8) >> 8;
    }
    std::vector<uint32_t> pixels;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            pixels.push_back(map[uint8_t(dump[data + size_t(y) * bytesPerLine + x])]);
    return pixels;
}

std::vector<uint32_t> windowColours(const std::string &display,
                                    const std::vector<std::string> &which)
{
    std::vector<std::string> argv = {"xwd", "-silent"};
    argv.insert(argv.end(), which.begin(), which.end());
    ClientResult dump = runXClient(display, argv, 10000);
    return dump.exitStatus == 0 ? xwdColours(dump.output) : std::vector<uint32_t>();
}

// ---- The scene ----

// The window's pixels read back by the client itself, as values of the
// image's depth.
std::vector<uint32_t> readBack(Display *display, Window window, unsigned long planes, int format)
{
    XImage *image = XGetImage(display, window, 0, 0, sceneWidth, sceneHeight, planes, format);
    std::vector<uint32_t> pixels;
    for (int y = 0; image && y < image->height; y++)
        for (int x = 0; x < image->width; x++)
            pixels.push_back(uint32_t(XGetPixel(image, x, y)));
    if (image)
        XDestroyImage(image);
    return pixels;
}

// The value an XY-pixmap answer of those planes holds for a pixel: the
// planes of the mask packed from the lowest.
uint32_t packedPlanes(uint32_t pixel, uint32_t mask)
{
    uint32_t packed = 0;
    for (uint32_t bit = 0x80; bit; bit >>= 1)
        if (mask & bit)
            packed = packed << 1 | ((pixel & bit) ? 1 : 0);
    return packed;
}

XImage *newImage(Display *display, Visual *visual, int format, int width, int height)
{
    XImage *image = XCreateImage(display, visual, 8, format, 0, nullptr, unsigned(width),
                                 unsigned(height), 8, 0);
    size_t planes = format == ZPixmap ? 1 : 8;
    image->data =
        static_cast<char *>(calloc(planes * size_t(image->bytes_per_line), size_t(height)));
    return image;
}

bool waitForExpose(Display *display, Window window)
{
    XEvent event;
    for (int waited = 0; waited < 10000; waited += 20) {
        if (XCheckTypedWindowEvent(display, window, Expose, &event))
            return true;
        usleep(20000);
    }
    return false;
}

struct Scene {
    Display *display = nullptr;
    Window window = 0;
    std::string error;
    std::vector<uint32_t> indexes; // ZPixmap, all planes
    ~Scene()
    {
        if (display)
            XCloseDisplay(display);
    }
};

// Fills the window from a palette of colours allocated every way there is
// and puts images of both formats onto it; false when an allocation failed.
bool drawScene(Display *display, Window window, Colormap colormap, Visual *visual)
{
    XColor navy = {0, 0x1000, 0x2000, 0x8000, DoRed | DoGreen | DoBlue, 0};
    XColor sky = {}, exact = {};
    unsigned long masks[2] = {}, base = 0;
    XColor cells[4] = {};
    bool allocated = XAllocColor(display, colormap, &navy) &&
                     XAllocNamedColor(display, colormap, "SkyBlue", &sky, &exact) &&
                     XAllocColorCells(display, colormap, False, masks, 2, &base, 1);
    if (allocated) {
        for (int i = 0; i < 4; i++) {
            cells[i].pixel = base | (i & 1 ? masks[0] : 0) | (i & 2 ? masks[1] : 0);
            cells[i].red = uint16_t(0x4000 * i + 0x1234);
            cells[i].green = uint16_t(0xFFFF - 0x3000 * i);
            cells[i].blue = uint16_t(0x2800 * (i + 1));
            cells[i].flags = DoRed | DoGreen | DoBlue;
        }
        XStoreColors(display, colormap, cells, 4);
    }
    const unsigned long palette[6] = {navy.pixel,     sky.pixel,      cells[0].pixel,
                                      cells[1].pixel, cells[2].pixel, cells[3].pixel};
    GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, navy.pixel);
    XFillRectangle(display, window, gc, 0, 0, sceneWidth, sceneHeight);
    for (int i = 0; i < 4; i++) {
        XSetForeground(display, gc, cells[i].pixel);
        XFillRectangle(display, window, gc, 2 + 10 * i, 2, 8, 8);
    }
    XSetForeground(display, gc, sky.pixel);
    XDrawLine(display, window, gc, 0, 12, sceneWidth - 1, 16);
    for (int format : {ZPixmap, XYPixmap}) {
        XImage *image = newImage(display, visual, format, 20, 12);
        for (int y = 0; y < 12; y++)
            for (int x = 0; x < 20; x++)
                XPutPixel(image, x, y, palette[(x / 3 + y + format) % 6]);
        XPutImage(display, window, gc, image, 0, 0, format == ZPixmap ? 2 : 30, 20, 20, 12);
        XDestroyImage(image);
    }
    XFreeGC(display, gc);
    return allocated;
}

// The scene on the display's 8-bit PseudoColor visual, in a colormap of
// its own; its window stays while the Scene lives.
void showScene(const std::string &name, Scene *scene)
{
    Display *display = scene->display = XOpenDisplay(name.c_str());
    XVisualInfo info;
    if (!display || !XMatchVisualInfo(display, DefaultScreen(display), 8, PseudoColor, &info)) {
        scene->error = "no 8-bit PseudoColor visual on " + name;
        return;
    }
    Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes = {};
    attributes.colormap = XCreateColormap(display, root, info.visual, AllocNone);
    attributes.event_mask = ExposureMask;
    scene->window =
        XCreateWindow(display, root, 8, 8, sceneWidth, sceneHeight, 0, 8, InputOutput, info.visual,
                      CWColormap | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
    XStoreName(display, scene->window, sceneName);
    XMapWindow(display, scene->window);
    if (!waitForExpose(display, scene->window)) {
        scene->error = "the window was never exposed";
        return;
    }
    firstXError.clear();
    bool allocated = drawScene(display, scene->window, attributes.colormap, info.visual);
    scene->indexes = readBack(display, scene->window, AllPlanes, ZPixmap);
    if (!allocated)
        scene->error = "a colour allocation failed";
    else if (!firstXError.empty())
        scene->error = firstXError;
    else if (scene->indexes.size() != size_t(sceneWidth) * sceneHeight)
        scene->error = "GetImage failed";
}

// An XY-pixmap GetImage of the planes gives exactly those planes of the
// indexes; the first pixel that does not, or "".
std::string planesDiffer(const Scene &scene, uint32_t planes)
{
    std::vector<uint32_t> xy = readBack(scene.display, scene.window, planes, XYPixmap);
    if (xy.size() != scene.indexes.size())
        return "no XYPixmap answer";
    for (size_t i = 0; i < xy.size(); i++)
        if (xy[i] != packedPlanes(scene.indexes[i], planes))
            return "pixel " + std::to_string(i) + " index " + std::to_string(scene.indexes[i]) +
                   " gave " + std::to_string(xy[i]);
    return "";
}

// The window with that name anywhere below the window.
Window findNamed(Display *display, Window window, const char *name)
{
    char *text = nullptr;
    if (XFetchName(display, window, &text) && text) {
        bool same = strcmp(text, name) == 0;
        XFree(text);
        if (same)
            return window;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count))
        for (unsigned i = 0; i < count && !found; i++)
            found = findNamed(display, children[i], name);
    if (children)
        XFree(children);
    return found;
}

// ---- The displays ----

XvfbOptions screenOf(int depth)
{
    XvfbOptions options;
    options.width = 320;
    options.height = 240;
    options.depth = depth;
    return options;
}

class Emulation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        XSetErrorHandler(noteXError);
        deep = new Xvfb(screenOf(24));
        indexed = new Xvfb(screenOf(8));
    }
    static void TearDownTestSuite()
    {
        XSetErrorHandler(nullptr);
        delete deep;
        delete indexed;
        deep = indexed = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(deep->ok()) << deep->error();
        ASSERT_TRUE(indexed->ok()) << indexed->error();
    }
    // The program in front of the 24-bit Xvfb with the emulation words.
    std::unique_ptr<ProxyRun> start(const std::vector<std::string> &emulation)
    {
        std::vector<std::string> configuration = {"screen", "s0", "display", deep->display() + ".0",
                                                  "emulateVisual"};
        configuration.insert(configuration.end(), emulation.begin(), emulation.end());
        auto run = std::make_unique<ProxyRun>(deep->display(), configuration);
        EXPECT_TRUE(run->waitFor("dpi")) << run->log();
        return run;
    }
    static inline Xvfb *deep = nullptr, *indexed = nullptr;
};

TEST_F(Emulation, ADrawnSceneShowsTheColoursOfARealPseudoColorScreen)
{
    auto run = start({"PseudoColor8"});
    const std::string proxy = ":" + std::to_string(run->number());
    Scene emulated, real;
    showScene(proxy, &emulated);
    ASSERT_EQ(emulated.error, "") << run->log();
    showScene(indexed->display(), &real);
    ASSERT_EQ(real.error, "");
    // The six colours of the palette show.
    EXPECT_EQ(std::set<uint32_t>(emulated.indexes.begin(), emulated.indexes.end()).size(), 6u);

    // Both give the planes asked for, most significant first.
    for (uint32_t planes : {0xFFu, 0x81u, 0x0Fu, 0x30u}) {
        SCOPED_TRACE(planes);
        EXPECT_EQ(planesDiffer(real, planes), "");
        EXPECT_EQ(planesDiffer(emulated, planes), "");
    }
    // The display holds every index in all three channels.
    Display *direct = XOpenDisplay(deep->display().c_str());
    ASSERT_NE(direct, nullptr);
    Window carrier = findNamed(direct, DefaultRootWindow(direct), sceneName);
    ASSERT_NE(carrier, 0u);
    std::vector<uint32_t> shown = readBack(direct, carrier, AllPlanes, ZPixmap);
    XCloseDisplay(direct);
    ASSERT_EQ(shown.size(), emulated.indexes.size());
    size_t wrong = 0;
    for (size_t i = 0; i < shown.size(); i++)
        wrong += shown[i] != emulated.indexes[i] * 0x010101u;
    EXPECT_EQ(wrong, 0u);

    // The colours, read as any other client reads them, pixel for pixel.
    std::vector<uint32_t> colours = windowColours(proxy, {"-id", hex(emulated.window)});
    ASSERT_EQ(colours.size(), size_t(sceneWidth) * sceneHeight) << run->log();
    EXPECT_EQ(colours, windowColours(indexed->display(), {"-id", hex(real.window)}));
}

TEST_F(Emulation, AGCWithoutPixelsGivesTheDisplayBackgroundIndexOne)
{
    auto run = start({"PseudoColor8"});
    Scene scene;
    showScene(":" + std::to_string(run->number()), &scene);
    ASSERT_EQ(scene.error, "") << run->log();
    GC gc = XCreateGC(scene.display, scene.window, 0, nullptr);
    XDrawImageString(scene.display, scene.window, gc, 4, 30, "WM", 2);
    XSync(scene.display, False);
    XFreeGC(scene.display, gc);
    Display *direct = XOpenDisplay(deep->display().c_str());
    ASSERT_NE(direct, nullptr);
    Window carrier = findNamed(direct, DefaultRootWindow(direct), sceneName);
    ASSERT_NE(carrier, 0u);
    // The text's box: ink of index 0 on a background of index 1.
    XImage *box = XGetImage(direct, carrier, 4, 24, 8, 8, AllPlanes, ZPixmap);
    ASSERT_NE(box, nullptr);
    int background = 0, ink = 0, other = 0;
    for (int y = 0; y < box->height; y++)
        for (int x = 0; x < box->width; x++) {
            unsigned long pixel = XGetPixel(box, x, y);
            (pixel == 0x010101 ? background : pixel == 0 ? ink : other)++;
        }
    XDestroyImage(box);
    XCloseDisplay(direct);
    EXPECT_GT(background, 0);
    EXPECT_GT(ink, 0);
    EXPECT_EQ(other, 0);
}

// ---- The colour sequence ----

// The errors of the sequence's client as lines of its transcript; a bad
// value that is one of the client's ids is given without the client's id
// base, which differs between the displays.
std::vector<std::string> *transcriptErrors;
unsigned long transcriptIdBase;

int transcribeXError(Display *, XErrorEvent *error)
{
    unsigned long value = error->resourceid;
    std::string bad =
        (value & ~0x1FFFFFul) == transcriptIdBase ? "id " + hex(value & 0x1FFFFF) : hex(value);
    transcriptErrors->push_back("error " + std::to_string(error->error_code) + " in " +
                                std::to_string(error->request_code) + "." +
                                std::to_string(error->minor_code) + " value " + bad);
    return 0;
}

struct Transcript {
    Display *display;
    std::vector<std::string> lines;
    // The step's line after the errors it caused.
    void step(const std::string &line)
    {
        XSync(display, False);
        lines.push_back(line);
    }
    std::string colour(Colormap colormap, unsigned long pixel)
    {
        XColor c = {};
        c.pixel = pixel;
        XQueryColor(display, colormap, &c);
        XSync(display, False);
        return hex(pixel) + "=" + hex(c.red) + "," + hex(c.green) + "," + hex(c.blue);
    }
    unsigned long alloc(Colormap colormap, uint16_t red, uint16_t green, uint16_t blue)
    {
        XColor c = {0, red, green, blue, 0, 0};
        bool ok = XAllocColor(display, colormap, &c);
        step("AllocColor " + (ok ? hex(c.pixel) : std::string("failed")));
        return c.pixel;
    }
    void store(Colormap colormap, unsigned long pixel, uint16_t value)
    {
        XColor c = {pixel, value, uint16_t(value / 2), uint16_t(~value), DoRed | DoGreen | DoBlue,
                    0};
        XStoreColor(display, colormap, &c);
        step("StoreColor " + hex(pixel));
    }
    std::string image(Drawable drawable)
    {
        XImage *image = XGetImage(display, drawable, 0, 0, 16, 4, AllPlanes, ZPixmap);
        std::string text;
        for (int y = 0; image && y < image->height; y++)
            for (int x = 0; x < image->width; x++)
                text += " " + std::to_string(XGetPixel(image, x, y));
        if (image)
            XDestroyImage(image);
        return text;
    }
};

// Allocations and stores, CopyColormapAndFree, AllocColorPlanes and
// FreeColors of all planes on an 8-bit PseudoColor colormap, then a pixmap
// of depth 8 made on the root, drawn, copied onto a window of the visual
// and copied by one plane: every reply, error and pixel as a line.
std::vector<std::string> colourSequence(const std::string &name)
{
    Transcript t = {XOpenDisplay(name.c_str()), {}};
    XVisualInfo info;
    if (!t.display || !XMatchVisualInfo(t.display, DefaultScreen(t.display), 8, PseudoColor, &info))
        return {"no 8-bit PseudoColor visual on " + name};
    t.lines.push_back("visual of " + std::to_string(info.colormap_size) + " entries");
    transcriptErrors = &t.lines;
    XErrorHandler before = XSetErrorHandler(transcribeXError);
    Window root = DefaultRootWindow(t.display);
    Colormap colormap = XCreateColormap(t.display, root, info.visual, AllocNone);
    transcriptIdBase = colormap & ~0x1FFFFFul;

    // A read-only cell is held once for every allocation.
    unsigned long thrice = 0;
    for (int i = 0; i < 3; i++)
        thrice = t.alloc(colormap, 0x8000, 0x4000, 0x2000);
    XFreeColors(t.display, colormap, &thrice, 1, 0);
    t.step("FreeColors once");
    unsigned long shared = t.alloc(colormap, 0x1000, 0x2000, 0x3000);
    XFreeColors(t.display, colormap, &thrice, 1, 0);
    t.step("FreeColors a second time");
    t.alloc(colormap, 0x3000, 0x3000, 0x3000);
    XFreeColors(t.display, colormap, &thrice, 1, 0);
    t.step("FreeColors a third time");
    t.alloc(colormap, 0x5000, 0x5000, 0x5000);

    // Stores only into private cells.
    unsigned long own = 0;
    bool ok = XAllocColorCells(t.display, colormap, False, NULL, 0, &own, 1);
    t.step("AllocColorCells " + (ok ? hex(own) : std::string("failed")));
    t.store(colormap, own, 0x9000);
    t.store(colormap, shared, 0xA000);
    t.store(colormap, 200, 0xB000);
    XStoreNamedColor(t.display, colormap, "red", shared, DoRed | DoGreen | DoBlue);
    t.step("StoreNamedColor red " + hex(shared));
    XColor both[2] = {{own, 0x1100, 0x2200, 0x3300, DoRed | DoGreen | DoBlue, 0},
                      {shared, 0x4400, 0x5500, 0x6600, DoRed | DoGreen | DoBlue, 0}};
    XStoreColors(t.display, colormap, both, 2);
    t.step("StoreColors own and shared");
    t.step(t.colour(colormap, own) + " " + t.colour(colormap, shared));

    // The source of CopyColormapAndFree stays a colormap of its own.
    Colormap copy = XCopyColormapAndFree(t.display, colormap);
    t.step("CopyColormapAndFree");
    t.alloc(colormap, 0x7000, 0x7000, 0x7000);
    t.alloc(copy, 0x1000, 0x2000, 0x3000);
    t.step(t.colour(copy, own) + " " + t.colour(copy, shared));

    unsigned long pixels[2] = {}, red = 0, green = 0, blue = 0;
    ok = XAllocColorPlanes(t.display, colormap, False, pixels, 2, 1, 1, 1, &red, &green, &blue);
    t.step("AllocColorPlanes " + (ok ? hex(pixels[0]) + " " + hex(pixels[1]) + " masks " +
                                           hex(red) + " " + hex(green) + " " + hex(blue)
                                     : std::string("failed")));
    XFreeColors(t.display, colormap, pixels, 2, 0xFFFFFFFF);
    t.step("FreeColors of all planes");
    ok = XAllocColorCells(t.display, colormap, False, NULL, 0, pixels, 0);
    t.step(std::string("AllocColorCells of no colour ") + (ok ? "given" : "failed"));
    ok = XAllocColorPlanes(t.display, colormap, False, pixels, 0, 1, 0, 0, &red, &green, &blue);
    t.step(std::string("AllocColorPlanes of no colour ") + (ok ? "given" : "failed"));
    unsigned long strangers[3] = {250, 300, 251};
    XFreeColors(t.display, colormap, strangers, 2, 0);
    t.step("FreeColors of a cell not held, then past the size");
    XFreeColors(t.display, colormap, strangers + 1, 2, 0);
    t.step("FreeColors past the size, then of a cell not held");

    // A root-made depth-8 pixmap serves the visual's windows.
    Pixmap pixmap = XCreatePixmap(t.display, root, 16, 4, 8);
    GC gc = XCreateGC(t.display, pixmap, 0, nullptr);
    for (int i = 0; i < 4; i++) {
        XSetForeground(t.display, gc, 0x10 * i + i);
        XFillRectangle(t.display, pixmap, gc, 4 * i, 0, 4, 4);
    }
    t.step("pixmap" + t.image(pixmap));
    XSetWindowAttributes attributes = {};
    attributes.colormap = copy;
    attributes.event_mask = ExposureMask;
    Window window =
        XCreateWindow(t.display, root, 0, 0, 16, 4, 0, 8, InputOutput, info.visual,
                      CWColormap | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
    XMapWindow(t.display, window);
    t.step(waitForExpose(t.display, window) ? "exposed" : "never exposed");
    GC drawing = XCreateGC(t.display, window, 0, nullptr);
    XCopyArea(t.display, pixmap, window, drawing, 0, 0, 16, 4, 0, 0);
    t.step("CopyArea" + t.image(window));
    XSetForeground(t.display, drawing, 5);
    XSetBackground(t.display, drawing, 9);
    XCopyPlane(t.display, pixmap, window, drawing, 0, 0, 16, 4, 0, 0, 0x10);
    t.step("CopyPlane 0x10" + t.image(window));
    XCopyPlane(t.display, pixmap, window, drawing, 0, 0, 16, 4, 0, 0, 0x100);
    t.step("CopyPlane 0x100");

    XSetErrorHandler(before);
    XCloseDisplay(t.display);
    return t.lines;
}

TEST_F(Emulation, TheColourSequenceAnswersAsOnARealPseudoColorScreen)
{
    auto run = start({"PseudoColor8"});
    std::vector<std::string> real = colourSequence(indexed->display());
    size_t unexpected = run->count("UNE");
    std::vector<std::string> emulated = colourSequence(":" + std::to_string(run->number()));
    EXPECT_EQ(emulated, real) << run->log();
    // The copy of an emulated colormap is a case the program reports.
    EXPECT_TRUE(ProxyRun::waitUntil(10000, [&] { return run->count("UNE") > unexpected; }))
        << run->log();
}

// The stock client's window (by title) dumped until two dumps agree and
// show more than one colour; empty at the time-out.
std::vector<uint32_t> settledColours(const std::string &display, const std::string &title)
{
    std::vector<uint32_t> last;
    for (int attempt = 0; attempt < 40; attempt++) {
        std::vector<uint32_t> now = windowColours(display, {"-name", title});
        bool varied = !now.empty() && std::count(now.begin(), now.end(), now[0]) < long(now.size());
        if (varied && now == last)
            return now;
        last = now;
        usleep(250000);
    }
    return {};
}

TEST_F(Emulation, OnlyEmulatedVisualsShowStockClientsInTheirColours)
{
    auto run = start({"PseudoColor8", "only"});
    const std::string proxy = ":" + std::to_string(run->number());
    // The clients come after a reset, which opens the display anew: the
    // emulated visuals must be made again.
    ASSERT_EQ(runXClient(proxy, {"xdpyinfo"}).exitStatus, 0) << run->log();
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] {
        return run->count("Connecting to display") >= 2;
    })) << run->log();
    // The proxy's root shows its stipple in black and white.
    std::vector<uint32_t> root = windowColours(proxy, {"-root"});
    EXPECT_EQ(std::set<uint32_t>(root.begin(), root.end()), (std::set<uint32_t>{0, 0xFFFFFF}));
    struct Client {
        const char *title;
        std::vector<std::string> argv;
    } clients[] = {
        {"emulated-xlogo", {"xlogo", "-geometry", "90x90+0+0", "-title", "emulated-xlogo"}},
        {"emulated-xterm",
         {"xterm", "-geometry", "24x4+0+0", "-title", "emulated-xterm", "-fg", "DarkGreen", "-bg",
          "LightYellow", "-e", "sh", "-c", "echo emulated; sleep 60"}},
    };
    for (const Client &c : clients) {
        SCOPED_TRACE(c.title);
        BackgroundClient through(proxy, c.argv), direct(indexed->display(), c.argv);
        ASSERT_TRUE(through.ok() && direct.ok());
        std::vector<uint32_t> shown = settledColours(proxy, c.title);
        ASSERT_FALSE(shown.empty()) << run->log();
        EXPECT_EQ(shown, settledColours(indexed->display(), c.title));
    }
}

} // namespace
