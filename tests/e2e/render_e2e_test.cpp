// e2e/render_e2e_test.cpp - RENDER through the program in front of Xvfb,
// each client compared with the same client run directly: xdpyinfo's
// formats (all of them, or none of depth 32 under maxPictureFormatDepth
// 24), the window pictures of Xft text, a RENDER clock, RENDER eyes, a GTK 3
// tree view and Qt 5 widgets, an Xrender client's gradients, transform,
// alpha map, glyphs and trapezoids, a cairo client's drawing, a picture on
// a back buffer, raw clients of both byte orders drawing the same pixels;
// and the state copy of pictures and glyph sets (a scene of Xrender's, and
// those of xterm's Xft text and of the cairo client) replayed on a second
// Xvfb.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/extregistry.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/render/render.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/replaywriter.h"
#include "support/wirebytes.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xdbe.h>
#include <X11/extensions/Xrender.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::string> Argv;

ClientResult runOn(const std::string &display, const Argv &argv)
{
    return runXClient(display, argv, 30000, {"XAUTHORITY=/nonexistent"});
}

// The RENDER part of xdpyinfo's report.
std::string renderSection(const std::string &display, const Argv &env = {})
{
    Argv all = {"XAUTHORITY=/nonexistent"};
    all.insert(all.end(), env.begin(), env.end());
    ClientResult result = runXClient(display, {"xdpyinfo", "-ext", "RENDER"}, 30000, all);
    size_t at = result.output.find("RENDER version");
    return at == std::string::npos ? result.output + result.errors : result.output.substr(at);
}

using Render = ProgramFixture;

TEST_F(Render, XdpyinfoListsTheFormatsOfTheDisplay)
{
    std::string direct = renderSection(real());
    ASSERT_NE(direct.find("\tdepth:        32\n"), std::string::npos) << direct.substr(0, 200);
    EXPECT_EQ(renderSection(proxy), direct) << run->log();
}

int pictFormatErrors = 0;
int renderErrorBase = 0;
int countPictFormatError(Display *, XErrorEvent *event)
{
    if (event->error_code == renderErrorBase)
        pictFormatErrors++;
    return 0;
}

// With maxPictureFormatDepth 24 the ARGB formats are no longer offered, and
// a client that names one anyway is refused.
TEST_F(Render, FormatsDeeperThanTheLimitAreNotOffered)
{
    Display *direct = XOpenDisplay(real().c_str());
    ASSERT_NE(direct, nullptr);
    XRenderPictFormat *argb = XRenderFindStandardFormat(direct, PictStandardARGB32);
    ASSERT_NE(argb, nullptr);
    XRenderPictFormat argbFormat = *argb;
    XCloseDisplay(direct);

    session.reset();
    run = std::make_unique<ProxyRun>(xvfb->display(),
                                     Argv{"screen", "s0", "display", xvfb->display() + ".0"},
                                     Argv{"maxPictureFormatDepth=24"});
    ASSERT_TRUE(run->waitFor("dpi")) << run->log();
    std::string limited = ":" + std::to_string(run->number());
    std::string section = renderSection(limited);
    ASSERT_NE(section.find("pict format:"), std::string::npos) << section << run->log();
    EXPECT_EQ(section.find("\tdepth:        32\n"), std::string::npos);
    EXPECT_NE(section.find("\tdepth:        24\n"), std::string::npos);

    Display *client = XOpenDisplay(limited.c_str());
    ASSERT_NE(client, nullptr);
    int eventBase = 0;
    ASSERT_TRUE(XRenderQueryExtension(client, &eventBase, &renderErrorBase));
    EXPECT_EQ(XRenderFindStandardFormat(client, PictStandardARGB32), nullptr);
    XErrorHandler saved = XSetErrorHandler(countPictFormatError);
    pictFormatErrors = 0;
    Pixmap pixmap = XCreatePixmap(client, DefaultRootWindow(client), 8, 8, 32);
    XRenderCreatePicture(client, pixmap, &argbFormat, 0, nullptr);
    XSync(client, False);
    EXPECT_EQ(pictFormatErrors, 1);
    XSetErrorHandler(saved);
    XCloseDisplay(client);
}

// ---- Window pictures ----

void xdotool(const std::string &real, const Argv &arguments)
{
    Argv argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    runOn(real, argv);
}

// The client's window of that name as xwd reads it on the display the
// client runs on, once two readings in a row are alike; input goes to the
// display once the window shows.
std::string pictureOf(const std::string &real, const std::string &display, const Argv &argv,
                      const std::string &name, const std::vector<Argv> &input)
{
    xdotool(real, {"mousemove", "600", "600"});
    BackgroundClient client(display, argv, {"XAUTHORITY=/nonexistent"});
    if (runOn(real, {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + name + "$"})
            .output.empty())
        return "no window";
    for (const Argv &step : input)
        xdotool(real, step);
    std::string picture, previous;
    for (int reading = 0; reading < 40 && (picture.empty() || picture != previous); reading++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        previous = picture;
        picture = xwdWithoutPads(runOn(display, {"xwd", "-name", name, "-silent"}).output);
    }
    client.kill();
    ProxyRun::waitUntil(10000, [&] {
        return runOn(real, {"xwininfo", "-name", name}).exitStatus != 0;
    });
    return picture;
}

// Bytes that differ between two xwd files of the same size; with padFree
// the pixels' fourth bytes (32 bits per pixel, least significant byte
// first: the pad byte of depth 24) are left out.
size_t xwdDiffering(const std::string &a, const std::string &b, bool padFree)
{
    // Header size, then the colour entries (12 bytes each, their count at
    // byte 76), then the pixels; the header is MSB first.
    const uint8_t *header = (const uint8_t *)a.data();
    size_t pixels = a.size() >= 100 ? be32(header) + 12 * size_t(be32(header + 76)) : 0;
    size_t differing = 0;
    for (size_t i = 0; i < a.size(); i++)
        differing += a[i] != b[i] && !(padFree && i >= pixels && (i - pixels) % 4 == 3);
    return differing;
}

// Qt 5 widgets in the Fusion style: anti-aliased labels, a checked box, a
// slider and a button; nothing that blinks.
const char qtWidgets[] =
    "import sys\n"
    "from PyQt5.QtCore import Qt\n"
    "from PyQt5.QtWidgets import (QApplication, QCheckBox, QLabel, QPushButton, QSlider,\n"
    "                             QVBoxLayout, QWidget)\n"
    "app = QApplication(sys.argv)\n"
    "app.setStyle('Fusion')\n"
    "window = QWidget()\n"
    "window.setWindowTitle('ortqtrender')\n"
    "layout = QVBoxLayout(window)\n"
    "layout.addWidget(QLabel('Anti-aliased, through RENDER'))\n"
    "box = QCheckBox('checked')\n"
    "box.setChecked(True)\n"
    "layout.addWidget(box)\n"
    "slider = QSlider(Qt.Horizontal)\n"
    "slider.setValue(40)\n"
    "layout.addWidget(slider)\n"
    "layout.addWidget(QPushButton('press me'))\n"
    "for child in window.findChildren(QWidget):\n"
    "    child.setFocusPolicy(Qt.NoFocus)\n"
    "window.setGeometry(50, 50, 260, 180)\n"
    "window.show()\n"
    "app.exec_()\n";

TEST_F(Render, WindowsOfRenderClientsLookAsDirectly)
{
    char directory[] = "/tmp/ortrenderXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    struct Scratch {
        std::string path;
        ~Scratch() { std::system(("rm -rf '" + path + "'").c_str()); }
    } scratch{directory};
    std::string script = scratch.path + "/widgets.py";
    {
        std::ofstream file(script);
        file << qtWidgets;
    }
    struct Case {
        Argv argv;
        std::string name;
        std::vector<Argv> input;
        bool clock;
        bool padFree = false; // the pad byte of each pixel is not compared
    } cases[] = {
        {{"xterm", "-name", "pc", "-title", "pc", "-fa", "Monospace", "-fs", "12", "-geometry",
          "40x8+50+50", "-e", "cat"},
         "pc",
         {{"mousemove", "100", "80"},
          {"type", "--delay", "20", "Anti-aliased, through RENDER"},
          {"key", "Return"}},
         false},
        {{"xclock", "-name", "pc", "-title", "pc", "-render", "-update", "60", "-geometry",
          "200x200+50+50"},
         "pc",
         {},
         true},
        // A tree view with column headers, drawn through cairo.
        {{"gtk3-demo", "--run", "tree_store"}, "Tree Store", {}, false},
        // Directly, xeyes follows the pointer through XInputExtension's raw
        // motion, which on Xvfb only relative XTEST motion gives; through the
        // program (no raw motion) it asks where the pointer is, at moments
        // of its own: the pupils it drew and erased on the way differ, and
        // with them the pad byte of the depth-24 pixels, which keeps what
        // was drawn before. Present, which the program does not offer, is
        // left out on both.
        {{"xeyes", "-render", "+present", "-title", "pc", "-geometry", "200x160+50+50"},
         "pc",
         {{"mousemove_relative", "1", "0", "mousemove_relative", "--", "-1", "0"}},
         false,
         true},
        {{"env", "QT_QPA_PLATFORM=xcb", "/usr/bin/python3", script}, "ortqtrender", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        auto [byDisplay, byProgram] =
            picturesDirectAndThrough(real(), proxy, c.clock, [&](const std::string &display) {
                return pictureOf(real(), display, c.argv, c.name, c.input);
            });
        ASSERT_GT(byDisplay.size(), 100000u) << byDisplay.substr(0, 100);
        ASSERT_EQ(byProgram.size(), byDisplay.size()) << byProgram.substr(0, 100) << run->log();
        EXPECT_EQ(xwdDiffering(byDisplay, byProgram, c.padFree), 0u) << "bytes of the xwd file";
    }
}

// ---- An Xrender client ----

XFixed fixed(double value)
{
    return XDoubleToFixed(value);
}

// A glyph set of one A8 glyph, a ring of 12 by 12.
GlyphSet ringGlyphs(Display *display)
{
    GlyphSet glyphs =
        XRenderCreateGlyphSet(display, XRenderFindStandardFormat(display, PictStandardA8));
    char image[12 * 12];
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 12; x++) {
            int d = (x - 6) * (x - 6) + (y - 6) * (y - 6);
            image[12 * y + x] = (char)(d < 36 && d > 9 ? 255 : d <= 9 ? 96 : 0);
        }
    XGlyphInfo info = {12, 12, 0, 12, 14, 0};
    Glyph id = 'o';
    XRenderAddGlyphs(display, glyphs, &id, &info, 1, image, sizeof image);
    return glyphs;
}

// Gradients (one under a transform), a picture with an alpha map, glyphs
// and trapezoids composited into a pixmap; its pixels.
Bytes drawWithXrender(const std::string &name)
{
    Display *display = XOpenDisplay(name.c_str());
    if (!display)
        return {};
    Window root = DefaultRootWindow(display);
    XRenderPictFormat *rgb = XRenderFindStandardFormat(display, PictStandardRGB24);
    XRenderPictFormat *argb = XRenderFindStandardFormat(display, PictStandardARGB32);
    XRenderPictFormat *a8 = XRenderFindStandardFormat(display, PictStandardA8);
    Pixmap target = XCreatePixmap(display, root, 160, 120, 24);
    Picture canvas = XRenderCreatePicture(display, target, rgb, 0, nullptr);
    XRenderColor white = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    XRenderFillRectangle(display, PictOpSrc, canvas, &white, 0, 0, 160, 120);

    XFixed stops[3] = {fixed(0), fixed(0.5), fixed(1)};
    XRenderColor colors[3] = {{0xFFFF, 0, 0, 0xFFFF},
                              {0, 0xFFFF, 0, 0x8000},
                              {0, 0, 0xFFFF, 0xFFFF}};
    XLinearGradient line = {{fixed(0), fixed(0)}, {fixed(160), fixed(0)}};
    Picture linear = XRenderCreateLinearGradient(display, &line, stops, colors, 3);
    XRenderComposite(display, PictOpOver, linear, None, canvas, 0, 0, 0, 0, 0, 0, 160, 40);

    XRadialGradient circle = {{fixed(30), fixed(30), fixed(2)}, {fixed(30), fixed(30), fixed(30)}};
    Picture radial = XRenderCreateRadialGradient(display, &circle, stops, colors, 3);
    XTransform scale = {{{fixed(1), fixed(0.3), fixed(0)},
                         {fixed(0), fixed(2), fixed(0)},
                         {fixed(0), fixed(0), fixed(1)}}};
    XRenderSetPictureTransform(display, radial, &scale);
    XRenderSetPictureFilter(display, radial, "bilinear", nullptr, 0);
    XRenderComposite(display, PictOpOver, radial, None, canvas, 0, 0, 0, 0, 0, 40, 80, 80);

    // A solid colour seen through an alpha map of stripes.
    Pixmap alphaPixmap = XCreatePixmap(display, root, 80, 80, 8);
    Picture alpha = XRenderCreatePicture(display, alphaPixmap, a8, 0, nullptr);
    XRenderColor none = {0, 0, 0, 0}, opaque = {0, 0, 0, 0xFFFF};
    XRenderFillRectangle(display, PictOpSrc, alpha, &none, 0, 0, 80, 80);
    for (int y = 0; y < 80; y += 8)
        XRenderFillRectangle(display, PictOpSrc, alpha, &opaque, 0, y, 80, 4);
    Pixmap colorPixmap = XCreatePixmap(display, root, 80, 80, 32);
    XRenderPictureAttributes attributes = {};
    attributes.alpha_map = alpha;
    Picture striped = XRenderCreatePicture(display, colorPixmap, argb, CPAlphaMap, &attributes);
    XRenderColor orange = {0xFFFF, 0x8000, 0, 0xFFFF};
    XRenderFillRectangle(display, PictOpSrc, striped, &orange, 0, 0, 80, 80);
    XRenderFreePicture(display, alpha); // lives on as the alpha map
    XRenderComposite(display, PictOpOver, striped, None, canvas, 0, 0, 0, 0, 80, 40, 80, 40);

    GlyphSet glyphs = ringGlyphs(display);
    XRenderColor black = {0, 0, 0x4000, 0xFFFF};
    Picture ink = XRenderCreateSolidFill(display, &black);
    XRenderCompositeString8(display, PictOpOver, ink, canvas, a8, glyphs, 0, 0, 84, 110, "ooooo",
                            5);

    XTrapezoid trapezoid = {fixed(85),
                            fixed(115),
                            {{fixed(100), fixed(85)}, {fixed(90), fixed(115)}},
                            {{fixed(110), fixed(85)}, {fixed(150), fixed(115)}}};
    XRenderCompositeTrapezoids(display, PictOpOver, ink, canvas, a8, 0, 0, &trapezoid, 1);

    XImage *image = XGetImage(display, target, 0, 0, 160, 120, AllPlanes, ZPixmap);
    Bytes pixels;
    if (image) {
        pixels.assign(image->data, image->data + image->bytes_per_line * image->height);
        XDestroyImage(image);
    }
    XRenderFreeGlyphSet(display, glyphs);
    XRenderFreePicture(display, striped);
    XCloseDisplay(display);
    return pixels;
}

TEST_F(Render, AnXrenderClientDrawsAsDirectly)
{
    Bytes direct = drawWithXrender(real());
    ASSERT_EQ(direct.size(), 160u * 120 * 4);
    Bytes through = drawWithXrender(proxy);
    ASSERT_EQ(through.size(), direct.size()) << run->log();
    size_t differing = 0;
    for (size_t i = 0; i < direct.size(); i++)
        differing += direct[i] != through[i];
    EXPECT_EQ(differing, 0u) << run->log();
    // Not a blank page: the drawing shows.
    EXPECT_GT(std::count(direct.begin(), direct.end(), 0xFF), 100);
    EXPECT_GT(std::count(direct.begin(), direct.end(), 0x00), 100);
}

// ---- A cairo client ----

// cairo's drawing onto a surface of 200 by 150: gradients, linear and
// radial (the radial one under a pattern matrix), a rotated and scaled
// shape, a colour through a mask of its own A8 surface, and text.
void paintWithCairo(cairo_surface_t *surface)
{
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    cairo_pattern_t *linear = cairo_pattern_create_linear(0, 0, 200, 0);
    cairo_pattern_add_color_stop_rgba(linear, 0, 1, 0, 0, 1);
    cairo_pattern_add_color_stop_rgba(linear, 0.5, 0, 1, 0.2, 0.5);
    cairo_pattern_add_color_stop_rgba(linear, 1, 0, 0, 1, 1);
    cairo_set_source(cr, linear);
    cairo_rectangle(cr, 0, 0, 200, 40);
    cairo_fill(cr);

    cairo_pattern_t *radial = cairo_pattern_create_radial(45, 85, 4, 45, 85, 40);
    cairo_pattern_add_color_stop_rgba(radial, 0, 1, 1, 0, 1);
    cairo_pattern_add_color_stop_rgba(radial, 1, 0.5, 0, 0.5, 0.8);
    cairo_matrix_t squeeze;
    cairo_matrix_init_scale(&squeeze, 1, 1.5);
    cairo_pattern_set_matrix(radial, &squeeze);
    cairo_set_source(cr, radial);
    cairo_arc(cr, 45, 85, 40, 0, 2 * M_PI);
    cairo_fill(cr);

    cairo_save(cr);
    cairo_translate(cr, 135, 75);
    cairo_rotate(cr, 0.5);
    cairo_scale(cr, 1.6, 0.6);
    cairo_set_source(cr, linear);
    cairo_rectangle(cr, -20, -20, 40, 40);
    cairo_fill(cr);
    cairo_restore(cr);

    cairo_surface_t *mask = cairo_surface_create_similar(surface, CAIRO_CONTENT_ALPHA, 60, 40);
    cairo_t *stripes = cairo_create(mask);
    for (int y = 0; y < 40; y += 8) {
        cairo_set_source_rgba(stripes, 0, 0, 0, y % 16 ? 0.4 : 1);
        cairo_rectangle(stripes, 0, y, 60, 4);
        cairo_fill(stripes);
    }
    cairo_destroy(stripes);
    cairo_set_source_rgb(cr, 1, 0.5, 0);
    cairo_mask_surface(cr, mask, 130, 100);
    cairo_surface_destroy(mask);

    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 15);
    cairo_set_source_rgb(cr, 0, 0, 0.3);
    cairo_move_to(cr, 6, 140);
    cairo_show_text(cr, "Through RENDER");

    cairo_pattern_destroy(radial);
    cairo_pattern_destroy(linear);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
}

// A mapped window of 200 by 150 at (x, y) that no manager moves.
Window plainWindow(Display *display, int x, int y)
{
    XSetWindowAttributes attributes = {};
    attributes.background_pixel = 0x406080;
    attributes.override_redirect = True;
    Window window =
        XCreateWindow(display, DefaultRootWindow(display), x, y, 200, 150, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

Bytes windowPixels(Display *display, Window window, unsigned width, unsigned height)
{
    XSync(display, False);
    XImage *image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    Bytes pixels;
    if (image) {
        pixels.assign(image->data, image->data + image->bytes_per_line * image->height);
        XDestroyImage(image);
    }
    return pixels;
}

// The window's pixels once cairo drew.
Bytes drawWithCairo(const std::string &name)
{
    Display *display = XOpenDisplay(name.c_str());
    if (!display)
        return {};
    Window window = plainWindow(display, 30, 30);
    cairo_surface_t *surface =
        cairo_xlib_surface_create(display, window, DefaultVisual(display, 0), 200, 150);
    paintWithCairo(surface);
    Bytes pixels = windowPixels(display, window, 200, 150);
    cairo_surface_destroy(surface);
    XCloseDisplay(display);
    return pixels;
}

TEST_F(Render, ACairoClientDrawsAsDirectly)
{
    Bytes direct = drawWithCairo(real());
    ASSERT_EQ(direct.size(), 200u * 150 * 4);
    Bytes through = drawWithCairo(proxy);
    ASSERT_EQ(through.size(), direct.size()) << run->log();
    size_t differing = 0;
    for (size_t i = 0; i < direct.size(); i++)
        differing += direct[i] != through[i];
    EXPECT_EQ(differing, 0u) << run->log();
}

// ---- Raw clients of either byte order ----

struct RawRender {
    bool msb;
    RawClient connection;
    RawSetup setup;
    uint8_t major = 0;

    // The next reply (or error) whole.
    Bytes next()
    {
        Bytes head = connection.receive(32);
        if (head.size() != 32 || head[0] != 1)
            return head;
        Bytes rest = connection.receive(4 * (size_t)wireGet32(head, 4, msb));
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    }
    bool open(const std::string &display)
    {
        if (!connection.connect(display) || !rawSetup(connection.fd, msb, &setup))
            return false;
        const std::string name = "RENDER";
        connection.send(RawRequest(msb, X_QueryExtension)
                            .u16((uint32_t)name.size())
                            .u16(0)
                            .raw((const uint8_t *)name.data(), name.size())
                            .done());
        Bytes reply = next();
        major = reply.size() >= 32 && reply[8] ? reply[9] : 0;
        return major != 0;
    }
    RawRequest render(uint8_t minor) const { return RawRequest(msb, major, minor); }
};

// The same drawing by a raw client: a picture with values on a pixmap, a
// gradient of three stops, a glyph added and shown; the pixmap's pixels,
// or the first error.
Bytes drawRaw(const std::string &display, bool msb, uint32_t rgb24, uint32_t a8)
{
    RawRender c{msb, {}, {}, 0};
    if (!c.open(display))
        return {};
    uint32_t pixmap = c.setup.base + 1, canvas = pixmap + 1, gradient = pixmap + 2,
             glyphs = pixmap + 3, ink = pixmap + 4;
    Bytes stream;
    auto add = [&](RawRequest r) {
        Bytes b = r.done();
        stream.insert(stream.end(), b.begin(), b.end());
    };
    add(RawRequest(msb, X_CreatePixmap, 24).u32(pixmap).u32(c.setup.root).u16(64).u16(32));
    // Repeat (0x1) and poly edge smooth (0x200, value 1: the default again).
    add(c.render(4).u32(canvas).u32(pixmap).u32(rgb24).u32(0x201).u32(0).u32(1));
    RawRequest line = c.render(34);
    line.u32(gradient).u32(0).u32(0).u32(64 << 16).u32(0).u32(3);
    line.u32(0).u32(0x8000).u32(0x10000);
    line.u16(0xFFFF).u16(0).u16(0).u16(0xFFFF);
    line.u16(0).u16(0xFFFF).u16(0x1234).u16(0xFFFF);
    line.u16(0).u16(0).u16(0xFFFF).u16(0xFFFF);
    add(line);
    add(c.render(8)
            .u8(1)
            .u8(0)
            .u16(0)
            .u32(gradient)
            .u32(0)
            .u32(canvas)
            .u16(0)
            .u16(0)
            .u16(0)
            .u16(0)
            .u16(0)
            .u16(0)
            .u16(64)
            .u16(32));
    add(c.render(17).u32(glyphs).u32(a8));
    RawRequest glyph = c.render(20);
    glyph.u32(glyphs).u32(1).u32('x');
    glyph.u16(4).u16(4).u16(0).u16(4).u16(6).u16(0); // width, height, x, y, x and y offsets
    // A8 rows of 4 bytes: bytes, in no byte order.
    for (uint32_t row = 0; row < 4; row++)
        glyph.u8(0xFF).u8(row % 2 ? 0 : 0x80).u8(0xFF).u8(row % 2 ? 0 : 0x80);
    add(glyph);
    add(c.render(33).u32(ink).u16(0).u16(0).u16(0x4000).u16(0xFFFF));
    add(c.render(23)
            .u8(3)
            .u8(0)
            .u16(0)
            .u32(ink)
            .u32(canvas)
            .u32(0)
            .u32(glyphs)
            .u16(0)
            .u16(0)
            .u8(4)
            .u8(0)
            .u16(0)
            .u16(5)
            .u16(20)
            .raw((const uint8_t *)"xxxx", 4));
    add(RawRequest(msb, X_GetImage, 2).u32(pixmap).u16(0).u16(0).u16(64).u16(32).u32(0xFFFFFFFF));
    if (!c.connection.send(stream))
        return {};
    return c.next();
}

TEST_F(Render, RawClientsOfBothByteOrdersDrawTheSamePixels)
{
    Display *direct = XOpenDisplay(real().c_str());
    ASSERT_NE(direct, nullptr);
    uint32_t rgb24 = (uint32_t)XRenderFindStandardFormat(direct, PictStandardRGB24)->id;
    uint32_t a8 = (uint32_t)XRenderFindStandardFormat(direct, PictStandardA8)->id;
    XCloseDisplay(direct);

    Bytes byDisplay = drawRaw(real(), false, rgb24, a8);
    ASSERT_EQ(byDisplay.size(), 32u + 64 * 32 * 4)
        << (byDisplay.size() > 1 ? (int)byDisplay[1] : -1);
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        Bytes byProgram = drawRaw(proxy, msb, rgb24, a8);
        ASSERT_EQ(byProgram.size(), byDisplay.size())
            << "error " << (byProgram.size() > 1 ? (int)byProgram[1] : -1) << run->log();
        // The image's bytes are in the display's order for either client.
        EXPECT_TRUE(std::equal(byDisplay.begin() + 32, byDisplay.end(), byProgram.begin() + 32));
    }
}

// ---- A picture on a back buffer ----

std::vector<int> backBufferErrors;
int keepBackBufferError(Display *, XErrorEvent *event)
{
    backBufferErrors.push_back(event->error_code);
    return 0;
}

// A gradient and a translucent fill composited into a window's back buffer
// through a picture made on its name, then shown by a swap; the window's
// pixels, or nothing after an X error.
Bytes drawOnBackBuffer(const std::string &name)
{
    Display *display = XOpenDisplay(name.c_str());
    int major = 0, minor = 0;
    if (!display || !XdbeQueryExtension(display, &major, &minor))
        return {};
    XErrorHandler saved = XSetErrorHandler(keepBackBufferError);
    backBufferErrors.clear();
    XSetWindowAttributes attributes = {};
    attributes.background_pixel = 0x102030;
    attributes.override_redirect = True;
    Window window =
        XCreateWindow(display, DefaultRootWindow(display), 20, 20, 64, 48, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapWindow(display, window);
    XdbeBackBuffer back = XdbeAllocateBackBufferName(display, window, XdbeUndefined);
    XRenderPictFormat *format = XRenderFindVisualFormat(display, DefaultVisual(display, 0));
    Picture canvas = XRenderCreatePicture(display, back, format, 0, nullptr);
    XFixed stops[2] = {fixed(0), fixed(1)};
    XRenderColor colors[2] = {{0xFFFF, 0x2000, 0, 0xFFFF}, {0, 0x4000, 0xFFFF, 0xFFFF}};
    XLinearGradient line = {{fixed(0), fixed(0)}, {fixed(64), fixed(48)}};
    Picture gradient = XRenderCreateLinearGradient(display, &line, stops, colors, 2);
    XRenderComposite(display, PictOpSrc, gradient, None, canvas, 0, 0, 0, 0, 0, 0, 64, 48);
    XRenderColor veil = {0x8000, 0x8000, 0x8000, 0x8000};
    XRenderFillRectangle(display, PictOpOver, canvas, &veil, 8, 8, 30, 20);
    XdbeSwapInfo swap = {window, XdbeUndefined};
    XdbeSwapBuffers(display, &swap, 1);
    XSync(display, False);
    Bytes pixels;
    XImage *image = XGetImage(display, window, 0, 0, 64, 48, AllPlanes, ZPixmap);
    if (image && backBufferErrors.empty())
        pixels.assign(image->data, image->data + image->bytes_per_line * image->height);
    if (image)
        XDestroyImage(image);
    // The picture outlives the name and the window.
    XdbeDeallocateBackBufferName(display, back);
    XDestroyWindow(display, window);
    XRenderFreePicture(display, canvas);
    XSync(display, False);
    if (!backBufferErrors.empty())
        pixels.clear();
    XSetErrorHandler(saved);
    XCloseDisplay(display);
    return pixels;
}

TEST_F(Render, APictureOnABackBufferDrawsAsDirectly)
{
    Bytes direct = drawOnBackBuffer(real());
    ASSERT_EQ(direct.size(), 64u * 48 * 4) << "X errors: " << backBufferErrors.size();
    Bytes through = drawOnBackBuffer(proxy);
    ASSERT_EQ(through.size(), direct.size())
        << "X errors: " << backBufferErrors.size() << ", the first of code "
        << (backBufferErrors.empty() ? 0 : backBufferErrors[0]) << run->log();
    EXPECT_EQ(through, direct);
    // The gradient shows, not the window's background.
    EXPECT_NE(direct[0], direct[direct.size() - 4]);
}


// ---- State copy ----

// What a client leaves behind for the copy: a canvas picture with a clip, an
// alpha-mapped picture whose alpha map's id is gone, gradients (one under a
// transform and a filter), a solid fill and a glyph set, one of whose
// glyphs is too large for a request of the ordinary form.
struct RenderScene {
    Picture canvas, striped, linear, radial, ink;
    GlyphSet glyphs;
};

RenderScene makeScene(Display *display)
{
    RenderScene scene = {};
    Window root = DefaultRootWindow(display);
    XRenderPictFormat *argb = XRenderFindStandardFormat(display, PictStandardARGB32);
    XRenderPictFormat *a8 = XRenderFindStandardFormat(display, PictStandardA8);
    XRenderPictFormat *rgb = XRenderFindStandardFormat(display, PictStandardRGB24);
    XRenderPictureAttributes clip = {};
    clip.clip_x_origin = 3;
    clip.poly_edge = PolyEdgeSmooth;
    scene.canvas = XRenderCreatePicture(display, XCreatePixmap(display, root, 100, 60, 24), rgb,
                                        CPClipXOrigin | CPPolyEdge, &clip);
    XRectangle area = {0, 0, 90, 50};
    XRenderSetPictureClipRectangles(display, scene.canvas, 3, 0, &area, 1);

    Picture alpha =
        XRenderCreatePicture(display, XCreatePixmap(display, root, 40, 40, 8), a8, 0, nullptr);
    XRenderColor none = {0, 0, 0, 0}, opaque = {0, 0, 0, 0xFFFF};
    XRenderFillRectangle(display, PictOpSrc, alpha, &none, 0, 0, 40, 40);
    for (int y = 0; y < 40; y += 6)
        XRenderFillRectangle(display, PictOpSrc, alpha, &opaque, 0, y, 40, 3);
    XRenderPictureAttributes mapped = {};
    mapped.alpha_map = alpha;
    mapped.alpha_x_origin = 2;
    mapped.repeat = RepeatNormal;
    scene.striped = XRenderCreatePicture(display, XCreatePixmap(display, root, 40, 40, 32), argb,
                                         CPAlphaMap | CPAlphaXOrigin | CPRepeat, &mapped);
    XRenderColor orange = {0xFFFF, 0x8000, 0, 0xFFFF};
    XRenderFillRectangle(display, PictOpSrc, scene.striped, &orange, 0, 0, 40, 40);
    XRenderFreePicture(display, alpha);

    XFixed stops[3] = {fixed(0), fixed(0.4), fixed(1)};
    XRenderColor colors[3] = {{0xFFFF, 0, 0, 0xFFFF},
                              {0, 0xFFFF, 0x1234, 0x8000},
                              {0, 0, 0xFFFF, 0xFFFF}};
    XLinearGradient line = {{fixed(0), fixed(0)}, {fixed(100), fixed(20)}};
    scene.linear = XRenderCreateLinearGradient(display, &line, stops, colors, 3);
    XRadialGradient circle = {{fixed(20), fixed(20), fixed(1)}, {fixed(20), fixed(20), fixed(25)}};
    scene.radial = XRenderCreateRadialGradient(display, &circle, stops, colors, 3);
    XTransform skew = {{{fixed(1), fixed(0.5), fixed(0)},
                        {fixed(0), fixed(1.5), fixed(0)},
                        {fixed(0), fixed(0), fixed(1)}}};
    XRenderSetPictureTransform(display, scene.radial, &skew);
    XRenderSetPictureFilter(display, scene.radial, "nearest", nullptr, 0);
    XRenderColor navy = {0, 0, 0x6000, 0xFFFF};
    scene.ink = XRenderCreateSolidFill(display, &navy);
    scene.glyphs = ringGlyphs(display);
    // 'O', 600 by 600 bytes of A8 in ramps: its AddGlyphs takes the
    // BIG-REQUESTS form.
    std::vector<char> big(600 * 600);
    for (int y = 0; y < 600; y++)
        for (int x = 0; x < 600; x++)
            big[600 * y + x] = (char)((x * 7 + y * 13) & 0xFF);
    XGlyphInfo bigInfo = {600, 600, 0, 0, 0, 0};
    Glyph bigId = 'O';
    XRenderAddGlyphs(display, scene.glyphs, &bigId, &bigInfo, 1, big.data(), (int)big.size());
    XSync(display, False);
    return scene;
}

// The scene's pictures composited onto its canvas, on whichever display
// holds them under these ids; the canvas's pixels.
Bytes compositeScene(const std::string &name, const RenderScene &scene, Pixmap canvasPixmap)
{
    Display *display = XOpenDisplay(name.c_str());
    if (!display)
        return {};
    XRenderColor white = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    XRenderFillRectangle(display, PictOpSrc, scene.canvas, &white, 0, 0, 100, 60);
    XRenderComposite(display, PictOpOver, scene.linear, None, scene.canvas, 0, 0, 0, 0, 0, 0, 100,
                     20);
    XRenderComposite(display, PictOpOver, scene.radial, None, scene.canvas, 0, 0, 0, 0, 0, 20, 50,
                     40);
    XRenderComposite(display, PictOpOver, scene.striped, None, scene.canvas, 0, 0, 0, 0, 50, 20, 50,
                     40);
    XRenderCompositeString8(display, PictOpOver, scene.ink, scene.canvas,
                            XRenderFindStandardFormat(display, PictStandardA8), scene.glyphs, 0, 0,
                            4, 58, "ooo", 3);
    XRenderCompositeString8(display, PictOpOver, scene.ink, scene.canvas,
                            XRenderFindStandardFormat(display, PictStandardA8), scene.glyphs, 0, 0,
                            60, 30, "O", 1);
    XImage *image = XGetImage(display, canvasPixmap, 0, 0, 100, 60, AllPlanes, ZPixmap);
    Bytes pixels;
    if (image) {
        pixels.assign(image->data, image->data + image->bytes_per_line * image->height);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixels;
}

// Two Xvfbs of one build and the road in front of the first, which serves
// RENDER and BIG-REQUESTS at the first's opcodes.
struct CopyBed {
    Xvfb first, second;
    std::unique_ptr<PassRoad> road;
    int major = 0;

    std::string setUp()
    {
        if (!first.ok() || !second.ok())
            return first.error() + second.error();
        int firstEvent = 0, firstError = 0, targetMajor = 0, bigreqMajor = 0, unused = 0;
        Display *probe = XOpenDisplay(first.display().c_str());
        if (!probe || !XQueryExtension(probe, "RENDER", &major, &firstEvent, &firstError) ||
            !XQueryExtension(probe, "BIG-REQUESTS", &bigreqMajor, &unused, &unused))
            return "no RENDER or BIG-REQUESTS on the first Xvfb";
        XCloseDisplay(probe);
        probe = XOpenDisplay(second.display().c_str());
        if (!probe || !XQueryExtension(probe, "RENDER", &targetMajor, &firstEvent, &unused))
            return "no RENDER on the second Xvfb";
        XCloseDisplay(probe);
        if (targetMajor != major)
            return "RENDER at another major on the second Xvfb";
        road = std::make_unique<PassRoad>(first.display());
        if (!road->ok())
            return road->error();
        passUseModelHandlers();
        bool served = false;
        road->call([&] {
            ExtensionRecord *slot =
                xproxyInitExtension("RENDER", 0, (uint8_t)major, 0, (uint8_t)firstError);
            served = slot && slot->name && proxyState->extensions.renderRecord == slot &&
                     xproxyInitExtension("BIG-REQUESTS", 0, (uint8_t)bigreqMajor, 0, 0);
        });
        return served ? "" : "RENDER not served";
    }

    // The model copied through the writer (after look, on the road's
    // thread), then replayed on the second Xvfb; "" or what went wrong,
    // with the target's errors.
    std::string copyAndReplay(ReplayWriter &replay, const std::function<void()> &look = {})
    {
        replay.renderMajor = (uint8_t)major;
        const char *message = "not run";
        uint32_t rootId = 0, defaultColormap = 0;
        road->call([&] {
            if (look)
                look();
            rootId = proxyState->metaScreens->rootId;
            defaultColormap = proxyState->metaScreens->defaultColormap;
            StateCopy state{};
            state.writer = replay.writer();
            message = resCopyState(&state);
        });
        if (message)
            return message;
        std::string problem = replay.replay(second.display(), 0, rootId, defaultColormap,
                                            [](uint32_t) { return std::string(); });
        for (const ReplayedError &e : replay.errors())
            problem += " code " + std::to_string(e.code) + " major " + std::to_string(e.major) +
                       " value " + std::to_string(e.value);
        return problem;
    }
};

TEST(RenderStateCopy, ReplayedPicturesAndGlyphSetsDrawAsTheOriginals)
{
    CopyBed bed;
    ASSERT_EQ(bed.setUp(), "");
    Display *app = XOpenDisplay(bed.road->display().c_str());
    ASSERT_NE(app, nullptr);
    RenderScene scene = makeScene(app);
    Pixmap canvasPixmap = 0;
    ReplayWriter replay;
    ASSERT_EQ(bed.copyAndReplay(replay,
                                [&] {
                                    auto *picture = static_cast<RenderPicture *>(
                                        resLookup((uint32_t)scene.canvas, resKindPicture));
                                    canvasPixmap =
                                        picture && picture->pixmap ? picture->pixmap->id : 0;
                                }),
              "");
    ASSERT_NE(canvasPixmap, 0u);

    auto mapped = [&](XID id) { return (XID)replay.mapped((uint32_t)id); };
    RenderScene copied = {mapped(scene.canvas), mapped(scene.striped), mapped(scene.linear),
                          mapped(scene.radial), mapped(scene.ink),     mapped(scene.glyphs)};
    for (XID id :
         {copied.canvas, copied.striped, copied.linear, copied.radial, copied.ink, copied.glyphs})
        ASSERT_NE(id, 0u) << "not re-created";
    Bytes original = compositeScene(bed.first.display(), scene, canvasPixmap);
    Bytes replayed = compositeScene(bed.second.display(), copied, replay.mapped(canvasPixmap));
    ASSERT_EQ(original.size(), 100u * 60 * 4);
    EXPECT_EQ(replayed, original);
    XCloseDisplay(app);
}

// What the model holds of RENDER after real clients: every picture, every
// glyph set with the glyph ids added to it (the first 40), and the pictures
// on windows (with their windows, as the copy made them).
struct ModelPictures {
    std::vector<uint32_t> pictures;
    std::map<uint32_t, std::vector<uint32_t>> glyphs;
    std::map<uint32_t, size_t> glyphsOfClient; // client row -> glyphs in its sets
    std::vector<std::pair<XID, Window>> onWindows;
};

ModelPictures readModel()
{
    ModelPictures model;
    resForEachOfKind(
        resKindPicture,
        [](uint32_t id, void *, ProxyClient *, void *user, void *) {
            static_cast<ModelPictures *>(user)->pictures.push_back(id);
            return 1;
        },
        &model, nullptr);
    resForEachOfKind(
        resKindGlyphSet,
        [](uint32_t id, void *object, ProxyClient *, void *user, void *) {
            auto *model = static_cast<ModelPictures *>(user);
            std::vector<uint32_t> &ids = model->glyphs[id];
            size_t &ofClient = model->glyphsOfClient[id >> proxyState->idShift];
            for (auto *chunk = static_cast<RenderGlyphSet *>(object)->chunks; chunk;
                 chunk = chunk->next) {
                ofClient += chunk->glyphCount;
                for (uint32_t i = 0; i < chunk->glyphCount && ids.size() < 40; i++)
                    ids.push_back(wireGet32(chunk->data + 4 * i));
            }
            return 1;
        },
        &model, nullptr);
    return model;
}

int ignoreErrors(Display *, XErrorEvent *)
{
    return 0;
}

// The copy's CreatePicture requests whose drawable is a window on the
// source display (ids there are the clients' own).
void findWindowPictures(ModelPictures *model, const ReplayWriter &replay, const std::string &source)
{
    Display *display = XOpenDisplay(source.c_str());
    if (!display)
        return;
    XErrorHandler saved = XSetErrorHandler(ignoreErrors);
    for (const ReplayWriter::Request &request : replay.requests()) {
        if (request.major != replay.renderMajor || request.data != 4)
            continue;
        uint32_t picture = wireGet32(request.bytes.data() + 4);
        uint32_t drawable = wireGet32(request.bytes.data() + 8);
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, drawable, &attributes))
            model->onWindows.push_back({picture, drawable});
    }
    XSetErrorHandler(saved);
    XCloseDisplay(display);
}

// On whichever display holds them under these ids: each window picture
// painted grey and then given every glyph set's glyphs, a row per set, in
// navy; the pixels of each window.
std::vector<Bytes> compositeOnWindows(const std::string &name, const ModelPictures &model,
                                      const std::function<XID(XID)> &idOf)
{
    std::vector<Bytes> out;
    Display *display = XOpenDisplay(name.c_str());
    if (!display)
        return out;
    XRenderColor grey = {0xC000, 0xC000, 0xC000, 0xFFFF}, navy = {0, 0, 0x6000, 0xFFFF};
    Picture ink = XRenderCreateSolidFill(display, &navy);
    XRenderPictFormat *a8 = XRenderFindStandardFormat(display, PictStandardA8);
    for (const auto &[source, window] : model.onWindows) {
        Picture picture = idOf(source);
        // xterm clips its Xft picture to the cells it draws; the rows
        // drawn here are the test's, so they go through no clip.
        XRenderPictureAttributes unclipped = {};
        unclipped.clip_mask = None;
        XRenderChangePicture(display, picture, CPClipMask, &unclipped);
        XWindowAttributes attributes = {};
        XGetWindowAttributes(display, idOf(window), &attributes);
        XRenderFillRectangle(display, PictOpSrc, picture, &grey, 0, 0, attributes.width,
                             attributes.height);
        int y = 16;
        for (const auto &[glyphSet, ids] : model.glyphs) {
            std::vector<unsigned int> glyphs(ids.begin(), ids.end());
            XGlyphElt32 element = {idOf(glyphSet), glyphs.data(), (int)glyphs.size(), 2, y};
            XRenderCompositeText32(display, PictOpOver, ink, picture, a8, 0, 0, 2, y, &element, 1);
            y += 20;
        }
        out.push_back(windowPixels(display, idOf(window), attributes.width, attributes.height));
    }
    XRenderFreePicture(display, ink);
    XCloseDisplay(display);
    return out;
}

// xterm with Xft text typed into it and the cairo client, both still
// running: the copy re-creates their pictures and glyph sets, and the
// replayed windows' pictures composite those glyphs to the same pixels.
TEST(RenderStateCopy, XftTextAndACairoClientAreReplayedAsTheyDraw)
{
    CopyBed bed;
    ASSERT_EQ(bed.setUp(), "");
    BackgroundClient xterm(bed.road->display(),
                           {"xterm", "-title", "ortcopyterm", "-fa", "Monospace", "-fs", "12",
                            "-geometry", "40x6+10+10", "-e", "cat"},
                           {"XAUTHORITY=/nonexistent"});
    ASSERT_FALSE(runOn(bed.first.display(),
                       {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^ortcopyterm$"})
                     .output.empty());
    xdotool(bed.first.display(), {"mousemove", "60", "40"});

    Display *cairoApp = XOpenDisplay(bed.road->display().c_str());
    ASSERT_NE(cairoApp, nullptr);
    Window cairoWindow = plainWindow(cairoApp, 10, 200);
    cairo_surface_t *surface =
        cairo_xlib_surface_create(cairoApp, cairoWindow, DefaultVisual(cairoApp, 0), 200, 150);
    paintWithCairo(surface);
    XSync(cairoApp, False);

    // Glyphs of both clients in the model: cairo's, there since the sync,
    // and Xft's of the text typed into xterm.
    ModelPictures model;
    size_t cairoGlyphs = 0, otherGlyphs = 0;
    auto drawnByBoth = [&] {
        bed.road->call([&] {
            model = readModel();
            uint32_t cairoRow = (uint32_t)cairoWindow >> proxyState->idShift;
            cairoGlyphs = otherGlyphs = 0;
            for (auto [row, glyphs] : model.glyphsOfClient)
                (row == cairoRow ? cairoGlyphs : otherGlyphs) += glyphs;
        });
        return cairoGlyphs > 0 && otherGlyphs > 0;
    };
    // Keys that come before xterm's terminal is set up can be lost: the
    // text is typed again as long as xterm shows none of it.
    for (int typing = 0; typing < 6 && (typing == 0 || !drawnByBoth()); typing++) {
        xdotool(bed.first.display(), {"type", "--delay", "20", "Copied glyphs"});
        ProxyRun::waitUntil(10000, drawnByBoth);
    }
    ASSERT_TRUE(drawnByBoth()) << model.glyphs.size() << " glyph sets, " << cairoGlyphs
                               << " glyphs of cairo's, " << otherGlyphs << " of xterm's";
    // xterm would go on drawing the keys still coming, and set its clip,
    // between the compositing below and the read of its window.
    ASSERT_EQ(kill(xterm.pid(), SIGSTOP), 0);
    ReplayWriter replay;
    ASSERT_EQ(bed.copyAndReplay(replay, [&] { model = readModel(); }), "");
    findWindowPictures(&model, replay, bed.first.display());
    // xterm's and the cairo client's.
    ASSERT_GE(model.onWindows.size(), 2u);
    for (uint32_t id : model.pictures)
        EXPECT_NE(replay.mapped(id), 0u) << "picture " << id << " not re-created";
    for (const auto &entry : model.glyphs)
        EXPECT_NE(replay.mapped(entry.first), 0u)
            << "glyph set " << entry.first << " not re-created";

    std::vector<Bytes> original =
        compositeOnWindows(bed.first.display(), model, [](XID id) { return id; });
    std::vector<Bytes> replayed = compositeOnWindows(bed.second.display(), model, [&](XID id) {
        return (XID)replay.mapped((uint32_t)id);
    });
    ASSERT_EQ(original.size(), model.onWindows.size());
    ASSERT_EQ(replayed.size(), original.size());
    for (size_t i = 0; i < original.size(); i++) {
        SCOPED_TRACE(model.onWindows[i].second);
        ASSERT_GT(original[i].size(), 0u);
        ASSERT_EQ(replayed[i].size(), original[i].size());
        size_t differing = 0;
        for (size_t at = 0; at < original[i].size(); at++)
            differing += replayed[i][at] != original[i][at];
        EXPECT_EQ(differing, 0u);
        // Glyphs show: pixels of full ink (blue 0x60, no red).
        size_t inked = 0;
        for (size_t at = 0; at + 4 <= original[i].size(); at += 4)
            inked += original[i][at] == 0x60 && original[i][at + 2] == 0;
        EXPECT_GT(inked, 20u);
    }
    cairo_surface_destroy(surface);
    XCloseDisplay(cairoApp);
    xterm.kill();
}

} // namespace
