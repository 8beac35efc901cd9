// e2e/glxdraw_e2e_test.cpp - GL clients draw real pixels through a Head
// configured "glxVorn on" in front of an Xvfb whose own GLX draws nothing:
// a lit, textured freeglut scene reads back the pixels it reads rendered
// directly; a picture of the whole screen taken through the program while
// glxgears runs holds the gears where their window is, and an image read
// (GetImage or ShmGetImage) right after a GL clear sees the clear; a client
// between glBegin and glEnd across requests keeps no other client waiting,
// nor does it when it goes from there.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/Xproto.h>
#include <X11/extensions/shmproto.h>

#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

const std::vector<std::string> indirectGl = {"LIBGL_ALWAYS_INDIRECT=1", "XAUTHORITY=/nonexistent"};

struct GlxDrawProgram : ProgramFixture {
    // Were a primitive left open to hold the others below, they would wait
    // this long.
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on", "beginTimeout", "60"}); }
};

// A temporary file's path, removed with the object.
struct TempPath {
    explicit TempPath(const char *stem)
    {
        std::string pattern = std::string("/tmp/") + stem + "XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        int fd = mkstemp(name.data());
        if (fd >= 0)
            close(fd);
        path = name.data();
    }
    ~TempPath() { unlink(path.c_str()); }
    std::string path;
};

std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- The freeglut scene ----

// An RGB picture, rows top down.
struct RgbImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    size_t distinctColours() const
    {
        std::vector<uint32_t> colours;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3)
            colours.push_back(uint32_t(rgb[i]) << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
        std::sort(colours.begin(), colours.end());
        return size_t(std::unique(colours.begin(), colours.end()) - colours.begin());
    }
};

// The scene program's read-back on display with the environment; an empty
// picture when it failed (*why says how).
RgbImage sceneOn(const std::string &display, const std::vector<std::string> &environment,
                 const std::string &rendering, std::string *why)
{
    TempPath out("ortsceneppm");
    // Neither GL variable of the test's own environment reaches the client
    // unless asked for.
    std::vector<std::string> argv = {"env", "-u", "LIBGL_ALWAYS_INDIRECT", "-u",
                                     "LIBGL_ALWAYS_SOFTWARE"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {ORT_GLLITSCENE_PATH, out.path});
    ClientResult result = runXClient(display, argv, 120000);
    RgbImage image;
    if (result.exitStatus != 0) {
        *why = "exit " + std::to_string(result.exitStatus) + ": " + result.output + result.errors;
        return image;
    }
    if (result.output.find(" " + rendering + "\n") == std::string::npos) {
        *why = "not rendered " + rendering + ": " + result.output;
        return image;
    }
    std::string bytes = fileBytes(out.path);
    std::smatch header;
    if (!std::regex_search(bytes, header, std::regex("^P6\n([0-9]+) ([0-9]+)\n255\n"))) {
        *why = "no picture: " + result.output;
        return image;
    }
    int width = std::stoi(header[1]), height = std::stoi(header[2]);
    size_t start = size_t(header.length(0));
    if (bytes.size() != start + 3 * size_t(width) * size_t(height)) {
        *why = "a picture of " + std::to_string(bytes.size()) + " bytes";
        return image;
    }
    image.width = width;
    image.height = height;
    image.rgb.assign(bytes.begin() + long(start), bytes.end());
    return image;
}

// Both runs draw with the same software renderer from the same floats and
// texels: the pictures agree exactly on the renderers the tests run on. A
// channel may still differ in its last bit, where a renderer rounds a
// colour computed through another path (a client library that sends a
// colour in another type than the program asked for); never by more.
constexpr int sceneTolerance = 1;

TEST_F(GlxDrawProgram, ALitTexturedSceneReadsBackThePixelsItDrawsDirectly)
{
    std::string why;
    RgbImage direct =
        sceneOn(real(), {"LIBGL_ALWAYS_SOFTWARE=1", "XAUTHORITY=/nonexistent"}, "direct", &why);
    ASSERT_EQ(direct.width, 150) << why;
    // The direct drawing shows the scene: texture, lighting and both
    // calls of the list make many colours.
    ASSERT_GT(direct.distinctColours(), 500u);
    RgbImage through = sceneOn(proxy, indirectGl, "indirect", &why);
    ASSERT_EQ(through.width, direct.width) << why << run->log();
    ASSERT_EQ(through.height, direct.height);
    int worst = 0;
    size_t off = 0, firstOff = 0;
    for (size_t i = 0; i < direct.rgb.size(); i++) {
        int delta = std::abs(int(direct.rgb[i]) - int(through.rgb[i]));
        if (delta > sceneTolerance && off++ == 0)
            firstOff = i;
        worst = std::max(worst, delta);
    }
    size_t pixel = firstOff / 3, width = size_t(direct.width);
    EXPECT_EQ(off, 0u) << off << " channels differ by more than " << sceneTolerance
                       << ", the worst by " << worst << "; the first at pixel (" << pixel % width
                       << ", " << pixel / width << ")";
    for (const char *bad : {"GLXvorn: Short render command", "undecoded", "UNE"})
        EXPECT_EQ(run->count(bad), 0u) << bad << "\n" << run->log();
}

// ---- Pictures of the screen ----

// The root window's picture as xwd -root writes it through display: the
// pixels of a 32-bit TrueColor dump, 0xRRGGBB each; empty when xwd failed.
struct RootPicture {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    std::string why; // what xwd said when it failed

    static RootPicture take(const std::string &display)
    {
        RootPicture picture;
        TempPath out("ortxwdroot");
        ClientResult result = runXClient(display, {"xwd", "-silent", "-root", "-out", out.path},
                                         60000, {"XAUTHORITY=/nonexistent"});
        std::string text = fileBytes(out.path);
        const uint8_t *bytes = (const uint8_t *)text.data();
        auto card = [&](size_t at) { return at + 4 <= text.size() ? be32(&bytes[at]) : 0u; };
        picture.why = "exit " + std::to_string(result.exitStatus) + ": " + result.errors;
        uint32_t bits = card(44), byteOrder = card(28), perLine = card(48), width = card(16),
                 height = card(20);
        if (result.exitStatus != 0 || text.size() < 100 || (bits != 24 && bits != 32))
            return picture;
        // With windows of more than one visual on the screen xwd says 24
        // bits per pixel and still gives each pixel 4 bytes of its line.
        size_t start = card(0) + size_t(card(76)) * 12,
               step = size_t(perLine) >= 4 * size_t(width) ? 4 : 3;
        if (start + size_t(perLine) * height > text.size() || perLine < step * width)
            return picture;
        picture.width = width;
        picture.height = height;
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                const uint8_t *p = bytes + start + size_t(y) * perLine + step * x;
                uint32_t pixel = 0;
                for (size_t i = 0; i < step; i++)
                    pixel |= uint32_t(p[i]) << (byteOrder ? 8 * (step - 1 - i) : 8 * i);
                picture.pixels.push_back(pixel & 0xFFFFFF);
            }
        }
        return picture;
    }
};

struct Rectangle {
    int x = 0, y = 0, width = 0, height = 0;
    bool holds(int px, int py) const
    {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
};

// Where xwininfo finds the window named name on display; empty when it
// finds none.
Rectangle windowNamed(const std::string &display, const std::string &name)
{
    Rectangle where;
    ClientResult info =
        runXClient(display, {"xwininfo", "-name", name}, 60000, {"XAUTHORITY=/nonexistent"});
    std::smatch match;
    auto field = [&](const char *label, int *value) {
        if (std::regex_search(info.output, match,
                              std::regex(std::string(label) + ":\\s+(-?[0-9]+)")))
            *value = std::stoi(match[1]);
    };
    if (info.exitStatus != 0)
        return where;
    field("Absolute upper-left X", &where.x);
    field("Absolute upper-left Y", &where.y);
    field("Width", &where.width);
    field("Height", &where.height);
    return where;
}

// Pixels where red, green or blue stands well above the two others (the
// gears' colours), counted inside the window's rectangle and outside it.
struct GearColours {
    int inside[3] = {0, 0, 0};
    int outside = 0;
};

GearColours gearColours(const RootPicture &picture, const Rectangle &window)
{
    GearColours found;
    for (uint32_t y = 0; y < picture.height; y++) {
        for (uint32_t x = 0; x < picture.width; x++) {
            uint32_t pixel = picture.pixels[size_t(y) * picture.width + x];
            int c[3] = {int(pixel >> 16 & 0xFF), int(pixel >> 8 & 0xFF), int(pixel & 0xFF)};
            for (int i = 0; i < 3; i++) {
                if (c[i] > 96 && c[i] > 2 * c[(i + 1) % 3] && c[i] > 2 * c[(i + 2) % 3]) {
                    if (window.holds(int(x), int(y)))
                        found.inside[i]++;
                    else
                        found.outside++;
                }
            }
        }
    }
    return found;
}

TEST_F(GlxDrawProgram, APictureOfTheScreenShowsTheTurningGearsInTheirWindow)
{
    BackgroundClient gears(proxy, {"glxgears"}, indirectGl);
    ASSERT_TRUE(gears.ok());
    Rectangle window;
    ASSERT_TRUE(ProxyRun::waitUntil(120000, [&] {
        window = windowNamed(proxy, "glxgears");
        return window.width > 0 && window.height > 0;
    })) << run->log();
    RootPicture picture;
    GearColours found;
    EXPECT_TRUE(ProxyRun::waitUntil(120000,
                                    [&] {
                                        picture = RootPicture::take(proxy);
                                        found = gearColours(picture, window);
                                        return found.inside[0] > 50 && found.inside[1] > 50 &&
                                               found.inside[2] > 50;
                                    }))
        << "red " << found.inside[0] << ", green " << found.inside[1] << ", blue "
        << found.inside[2] << " in the window at " << window.x << "," << window.y << " "
        << window.width << "x" << window.height << " of a " << picture.width << "x"
        << picture.height << " picture (" << picture.why << ")\n"
        << run->log();
    EXPECT_EQ(found.outside, 0);
    // A later picture holds the gears turned further.
    auto inWindow = [&](const RootPicture &of) {
        std::vector<uint32_t> pixels;
        for (int y = window.y; y < window.y + window.height && y < int(of.height); y++)
            for (int x = window.x; x < window.x + window.width && x < int(of.width); x++)
                pixels.push_back(of.pixels[size_t(y) * of.width + size_t(x)]);
        return pixels;
    };
    std::vector<uint32_t> first = inWindow(picture);
    EXPECT_TRUE(ProxyRun::waitUntil(120000, [&] {
        RootPicture later = RootPicture::take(proxy);
        return later.width == picture.width && inWindow(later) != first;
    })) << run->log();
    EXPECT_FALSE(gears.exited()) << run->log();
}

// ---- Raw GL clients ----

// Render commands in a client's byte order: each a 16-bit length and
// opcode, then 32-bit arguments.
struct Commands {
    explicit Commands(bool msb) : request(msb, 0) { request.bytes.clear(); }
    Commands &add(uint32_t opcode, const std::vector<uint32_t> &words = {})
    {
        request.u16(uint32_t(4 + 4 * words.size())).u16(opcode);
        for (uint32_t word : words)
            request.u32(word);
        return *this;
    }
    RawRequest request;
};

uint32_t floatBits(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

constexpr uint32_t glBegin = 4, glEnd = 23, glVertex2f = 66, glDrawBuffer = 126, glClear = 127,
                   glClearColor = 130;
constexpr uint32_t glPoints = 0, glFront = 0x404, glColorBufferBit = 0x4000;

// A GL client with its window mapped; sends GLXRender bodies and round
// trips on its own connection.
struct DrawClient : GlRenderClient {
    explicit DrawClient(bool msbFirst) : GlRenderClient(msbFirst) {}
    uint32_t window() const { return setup.base | 0x100; }
    bool startMapped(const std::string &display)
    {
        return start(display) && send(RawRequest(msb, X_MapWindow).u32(window()).done()) &&
               roundTrip();
    }
    bool render(const Commands &commands)
    {
        return send(glx(X_GLXRender).u32(tag).raw(commands.request.bytes).done());
    }
    // GetInputFocus answered: every request before it was handled.
    bool roundTrip()
    {
        Bytes reply = ask(RawRequest(msb, X_GetInputFocus).done());
        return reply.size() == 32 && reply[0] == 1;
    }
};

// A pixel in the display's image byte order, 0xRRGGBB.
uint32_t imagePixel(const DrawClient &client, const uint8_t *p)
{
    uint32_t pixel = wireGet32(p, client.setup.imageMsb);
    return pixel & 0xFFFFFF;
}

// The pixel at (x, y) of a window as GetImage gives it in ZPixmap with 32
// bits per pixel; 0xFF000000 when no image came.
uint32_t pixelOf(DrawClient &client, int x, int y)
{
    Bytes image = client.ask(onePixelImage(client.msb, client.window(), uint32_t(x), uint32_t(y)));
    if (image.size() < 36 || image[0] != 1)
        return 0xFF000000;
    return imagePixel(client, &image[32]);
}

// A shared memory segment attached to a client's connection, which
// ShmGetImage fills.
struct SharedImage {
    explicit SharedImage(DrawClient &client) : client(client)
    {
        id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        void *at = id >= 0 ? shmat(id, NULL, 0) : (void *)-1;
        address = at == (void *)-1 ? NULL : (uint8_t *)at;
        Bytes listed = client.ask(RawRequest(client.msb, X_QueryExtension)
                                      .u16(7)
                                      .u16(0)
                                      .raw((const uint8_t *)"MIT-SHM", 7)
                                      .done());
        if (!address || listed.size() < 32 || listed[0] != 1 || listed[8] != 1)
            return;
        major = listed[9];
        attached = client.send(RawRequest(client.msb, major, X_ShmAttach)
                                   .u32(segment)
                                   .u32(uint32_t(id))
                                   .u8(0)
                                   .u8(0)
                                   .u16(0)
                                   .done()) &&
                   client.roundTrip();
    }
    ~SharedImage()
    {
        if (address)
            shmdt(address);
        if (id >= 0)
            shmctl(id, IPC_RMID, NULL);
    }
    // The pixel at (x, y) of the client's window through the segment;
    // 0xFF000000 when no reply came.
    uint32_t pixelOf(int x, int y)
    {
        memset(address, 0xEE, 4);
        Bytes reply = client.ask(RawRequest(client.msb, major, X_ShmGetImage)
                                     .u32(client.window())
                                     .u16(uint32_t(x))
                                     .u16(uint32_t(y))
                                     .u16(1)
                                     .u16(1)
                                     .u32(0xFFFFFFFF)
                                     .u8(2)
                                     .u8(0)
                                     .u16(0)
                                     .u32(segment)
                                     .u32(0)
                                     .done());
        if (reply.size() < 32 || reply[0] != 1)
            return 0xFF000000;
        return imagePixel(client, address);
    }
    DrawClient &client;
    int id = -1;
    uint8_t *address = NULL, major = 0;
    uint32_t segment = client.setup.base | 0x200;
    bool attached = false;
};

TEST_F(GlxDrawProgram, AnImageReadRightAfterAGlClearSeesTheClear)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        DrawClient client(msb);
        ASSERT_TRUE(client.startMapped(proxy)) << run->log();
        SharedImage shared(client);
        ASSERT_TRUE(shared.attached) << run->log();
        // A new colour before each read, by GetImage and by ShmGetImage in
        // turn: no finish in between, the read comes at once after the
        // clear on the same connection.
        const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};
        for (size_t i = 0; i < std::size(colours); i++) {
            uint32_t colour = colours[i];
            bool byShm = i % 2;
            SCOPED_TRACE(byShm ? "ShmGetImage" : "GetImage");
            Commands clear(msb);
            clear.add(glDrawBuffer, {glFront})
                .add(glClearColor, {floatBits(float(colour >> 16 & 0xFF) / 255),
                                    floatBits(float(colour >> 8 & 0xFF) / 255),
                                    floatBits(float(colour & 0xFF) / 255), floatBits(1)})
                .add(glClear, {glColorBufferBit});
            ASSERT_TRUE(client.render(clear));
            EXPECT_EQ(byShm ? shared.pixelOf(10, 20) : pixelOf(client, 10, 20), colour)
                << run->log();
        }
    }
}

// A third connection's round trip: sent now, its answer awaited later.
struct Waiter {
    explicit Waiter(const std::string &display)
    {
        connected = raw.connect(display) && raw.setup() == 1;
    }
    bool ask() { return raw.send(RawRequest(false, X_GetInputFocus).done()); }
    // The answer within timeoutMs.
    bool answeredWithin(int timeoutMs)
    {
        Bytes reply = raw.receive(32, timeoutMs);
        return reply.size() == 32 && reply[0] == 1;
    }
    RawClient raw;
    bool connected = false;
};

// Well below the time-out of a primitive left open (60 s), a loaded
// machine's answer included.
constexpr int answerMs = 20000;

TEST_F(GlxDrawProgram, AClientInsideGlBeginKeepsNoOtherClientWaiting)
{
    DrawClient drawing(false), other(true);
    ASSERT_TRUE(drawing.startMapped(proxy)) << run->log();
    ASSERT_TRUE(other.startMapped(proxy)) << run->log();
    Waiter third(proxy);
    ASSERT_TRUE(third.connected);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Commands begin(false);
        begin.add(glBegin, {glPoints}).add(glVertex2f, {floatBits(0.5f), floatBits(0.5f)});
        ASSERT_TRUE(drawing.render(begin));
        // The drawing client itself goes on being served inside glBegin.
        ASSERT_TRUE(drawing.roundTrip()) << run->log();
        ASSERT_TRUE(third.ask());
        EXPECT_TRUE(third.answeredWithin(answerMs)) << "held inside glBegin" << run->log();
        // The other GL client draws meanwhile.
        ASSERT_TRUE(other.render(Commands(true).add(glClear, {glColorBufferBit})));
        EXPECT_TRUE(other.roundTrip()) << run->log();
        // More of the same primitive, then its end.
        Commands more(false);
        more.add(glVertex2f, {floatBits(-0.5f), floatBits(0.5f)});
        ASSERT_TRUE(drawing.render(more));
        ASSERT_TRUE(drawing.roundTrip());
        ASSERT_TRUE(third.ask());
        EXPECT_TRUE(third.answeredWithin(answerMs)) << "held inside glBegin" << run->log();
        ASSERT_TRUE(drawing.render(Commands(false).add(glEnd)));
        EXPECT_TRUE(drawing.roundTrip()) << run->log();
    }
    EXPECT_EQ(run->count("glBegin without previous glEnd"), 0u) << run->log();
    EXPECT_EQ(run->count("glEnd without previous glBegin"), 0u) << run->log();
    EXPECT_EQ(run->count("Short render command"), 0u) << run->log();
}

// A client that goes from inside glBegin leaves nothing behind that holds
// the others, and another client's primitive across requests draws after.
TEST_F(GlxDrawProgram, AClientThatGoesInsideGlBeginLetsTheOthersOn)
{
    auto drawing = std::make_unique<DrawClient>(false);
    DrawClient other(false);
    ASSERT_TRUE(drawing->startMapped(proxy)) << run->log();
    ASSERT_TRUE(other.startMapped(proxy)) << run->log();
    Waiter third(proxy);
    ASSERT_TRUE(third.connected);
    Commands begin(false);
    begin.add(glBegin, {glPoints});
    ASSERT_TRUE(drawing->render(begin));
    ASSERT_TRUE(drawing->roundTrip()) << run->log();
    drawing.reset();
    ASSERT_TRUE(third.ask());
    EXPECT_TRUE(third.answeredWithin(answerMs)) << run->log();
    DrawClient next(false);
    ASSERT_TRUE(next.startMapped(proxy)) << run->log();
    ASSERT_TRUE(other.render(begin));
    ASSERT_TRUE(other.roundTrip()) << run->log();
    ASSERT_TRUE(third.ask());
    EXPECT_TRUE(third.answeredWithin(answerMs)) << "held inside glBegin" << run->log();
    EXPECT_TRUE(next.roundTrip()) << run->log();
    Commands end(false);
    end.add(glVertex2f, {0, 0}).add(glEnd);
    ASSERT_TRUE(other.render(end));
    // And it still gets its window's image.
    EXPECT_NE(pixelOf(other, 1, 1), 0xFF000000u) << run->log();
    EXPECT_EQ(run->count("glBegin without previous glEnd"), 0u) << run->log();
    EXPECT_EQ(run->count("Short render command"), 0u) << run->log();
}

} // namespace
