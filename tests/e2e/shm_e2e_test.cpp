// e2e/shm_e2e_test.cpp - MIT-SHM through the program in front of Xvfb:
// images put through a client's segment read back equal by core GetImage
// and by ShmGetImage, with their completion events, whether the display
// takes the segment itself (the requests go on with the client's ids) or
// lacks MIT-SHM (the program reads the segment and sends PutImage, and
// makes the completion itself); two clients share one attachment; the
// stock clients' view of it; a toolkit client drawing through segments
// looks as directly; core PutImage through the program's own segments,
// more images than they hold arriving unchanged; an emulated PseudoColor
// visual answers as a real 8-bit server; and, through the road's test
// bed, window images and the state copy's pixmap bands read through
// segments.
//
// Client, program and Xvfb run on one machine and so share its System V
// IPC namespace: the program and Xvfb attach the segments the test makes.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/model/resource.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "runtime/logging.h"
#include "support/replaywriter.h"
#include "xhelpers/ximage.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
// Xlib's region type under another name: the model's Region is another.
#define Region XlibRegion
#include <X11/Xutil.h>
#undef Region
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// A System V segment of the test, removed at the end.
struct Segment {
    XShmSegmentInfo info = {};
    size_t size;
    explicit Segment(size_t size, int mode = 0600) : size(size)
    {
        info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | mode);
        info.shmaddr = info.shmid >= 0 ? static_cast<char *>(shmat(info.shmid, NULL, 0)) : NULL;
    }
    ~Segment()
    {
        if (info.shmaddr && info.shmaddr != reinterpret_cast<char *>(-1))
            shmdt(info.shmaddr);
        if (info.shmid >= 0)
            shmctl(info.shmid, IPC_RMID, NULL);
    }
    bool ok() const { return info.shmid >= 0 && info.shmaddr != reinterpret_cast<char *>(-1); }
    shmatt_t attachments() const
    {
        shmid_ds status = {};
        shmctl(info.shmid, IPC_STAT, &status);
        return status.shm_nattch;
    }
};

uint32_t pattern(int x, int y, int depth)
{
    uint32_t value = uint32_t(x * 7 + y * 13) ^ uint32_t(x * y) ^ 0x5A3C96u;
    return depth >= 32 ? value : value & ((1u << depth) - 1);
}

std::vector<int> xErrors;
int noteError(Display *, XErrorEvent *event)
{
    xErrors.push_back(event->error_code);
    return 0;
}

// One put and its reads: a drawable of the depth, an image of the format
// in the segment at an odd place, a source rectangle off its corner.
struct PutCase {
    const char *name;
    int depth;      // 24: a window, 1: a pixmap
    int format;
    int offset;     // of the image in the segment
    int srcX, srcY; // of the rectangle put
};

const PutCase putCases[] = {
    {"window, Z-pixmap, whole image", 24, ZPixmap, 0, 0, 0},
    {"window, Z-pixmap, odd rectangle", 24, ZPixmap, 4100, 3, 5},
    {"window, XY-pixmap", 24, XYPixmap, 12, 1, 2},
    {"bitmap, Z-pixmap", 1, ZPixmap, 8, 5, 1},
    {"bitmap, XY-pixmap", 1, XYPixmap, 20, 0, 7},
};

constexpr int imageWidth = 61, imageHeight = 37, putWidth = 50, putHeight = 29;

// What went wrong, or "": the case put through the display's connection
// and read back by core GetImage and by ShmGetImage. The completion looks
// the same whoever made it: a server's own event, not one of SendEvent.
std::string putAndRead(Display *display, const PutCase &c)
{
    std::ostringstream why;
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    Drawable target;
    if (c.depth == 24) {
        target = XCreateSimpleWindow(display, root, 10, 10, 100, 80, 0, 0, 0);
        XMapWindow(display, target);
    } else {
        target = XCreatePixmap(display, root, 100, 80, 1);
    }
    GC gc = XCreateGC(display, target, 0, NULL);
    Visual *visual = DefaultVisual(display, screen);
    Segment segment(1 << 20);
    if (!segment.ok())
        return "no segment";
    if (!XShmAttach(display, &segment.info))
        return "no attach";
    XImage *image = XShmCreateImage(display, visual, unsigned(c.depth), c.format, NULL,
                                    &segment.info, imageWidth, imageHeight);
    image->data = segment.info.shmaddr + c.offset;
    for (int y = 0; y < imageHeight; y++)
        for (int x = 0; x < imageWidth; x++)
            XPutPixel(image, x, y, pattern(x, y, c.depth));
    int completion = XShmGetEventBase(display) + ShmCompletion;
    unsigned long putSerial = NextRequest(display);
    XShmPutImage(display, target, gc, image, c.srcX, c.srcY, 4, 6, putWidth, putHeight, True);
    XSync(display, False);
    XEvent event;
    if (!XCheckTypedEvent(display, completion, &event)) {
        why << "no completion;";
    } else {
        auto *done = reinterpret_cast<XShmCompletionEvent *>(&event);
        if (done->serial != putSerial || done->minor_code != 3 /* ShmPutImage */ ||
            done->shmseg != segment.info.shmseg || done->offset != unsigned(c.offset) ||
            done->drawable != target || done->send_event)
            why << "completion serial " << done->serial << " for " << putSerial << " minor "
                << done->minor_code << " offset " << done->offset << ";";
    }
    XImage *core = XGetImage(display, target, 4, 6, putWidth, putHeight, AllPlanes, ZPixmap);
    XImage *shared = XShmCreateImage(display, visual, unsigned(c.depth), c.format, NULL,
                                     &segment.info, putWidth, putHeight);
    shared->data = segment.info.shmaddr + (1 << 19) + c.offset;
    bool read = XShmGetImage(display, target, shared, 4, 6, AllPlanes);
    XSync(display, False);
    if (!core || !read)
        why << "no image read back;";
    int coreDiffer = 0, sharedDiffer = 0;
    for (int y = 0; core && read && y < putHeight; y++)
        for (int x = 0; x < putWidth; x++) {
            uint32_t want = pattern(c.srcX + x, c.srcY + y, c.depth);
            coreDiffer += uint32_t(XGetPixel(core, x, y)) != want;
            sharedDiffer += uint32_t(XGetPixel(shared, x, y)) != want;
        }
    if (coreDiffer || sharedDiffer)
        why << coreDiffer << " pixels differ by GetImage, " << sharedDiffer
            << " by ShmGetImage;";
    if (core)
        XDestroyImage(core);
    shared->data = NULL;
    XDestroyImage(shared);
    image->data = NULL;
    XDestroyImage(image);
    XShmDetach(display, &segment.info);
    XFreeGC(display, gc);
    if (c.depth == 24)
        XDestroyWindow(display, target);
    else
        XFreePixmap(display, target);
    XSync(display, False);
    return why.str();
}

struct Shm : ProgramFixture {
    void TearDown() override
    {
        XSetErrorHandler(nullptr);
        ProgramFixture::TearDown();
    }
    Display *open()
    {
        Display *display = XOpenDisplay(proxy.c_str());
        EXPECT_NE(display, nullptr) << run->log();
        return display;
    }
};

TEST_F(Shm, ImagesPutThroughSegmentsReadBackEqualWhereTheDisplayTakesThem)
{
    Display *display = open();
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(XShmQueryExtension(display));
    xErrors.clear();
    XSetErrorHandler(noteError);
    for (const PutCase &c : putCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(putAndRead(display, c), "") << run->log();
    }
    EXPECT_TRUE(xErrors.empty()) << xErrors[0];
    XCloseDisplay(display);
}

TEST_F(Shm, ADisplayWithoutMitShmGetsCoreImagesAndTheProgramCompletes)
{
    XvfbOptions options;
    options.extraArgs = {"-extension", "MIT-SHM"};
    start(options);
    ASSERT_TRUE(run->waitFor("does not support shared memory")) << run->log();
    Display *display = open();
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(XShmQueryExtension(display)) << run->log();
    xErrors.clear();
    XSetErrorHandler(noteError);
    for (const PutCase &c : putCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(putAndRead(display, c), "") << run->log();
    }
    EXPECT_TRUE(xErrors.empty()) << xErrors[0];
    XCloseDisplay(display);
}

TEST_F(Shm, TwoClientsOfOneSegmentShareOneAttachmentUntilBothDetach)
{
    Display *first = open(), *second = open();
    ASSERT_TRUE(first && second);
    Segment segment(1 << 16);
    ASSERT_TRUE(segment.ok());
    XShmSegmentInfo again = segment.info;
    ASSERT_TRUE(XShmAttach(first, &segment.info));
    XSync(first, False);
    ASSERT_TRUE(XShmAttach(second, &again));
    XSync(second, False);
    // The test's own, the program's and Xvfb's.
    EXPECT_EQ(segment.attachments(), 3u) << run->log();
    XShmDetach(first, &segment.info);
    XSync(first, False);
    EXPECT_EQ(segment.attachments(), 3u) << "the other client's id keeps both";
    // The second client still draws through it.
    PutCase c = putCases[1];
    XSetErrorHandler(noteError);
    xErrors.clear();
    Window window = XCreateSimpleWindow(second, DefaultRootWindow(second), 0, 0, 64, 64, 0, 0, 0);
    GC gc = XCreateGC(second, window, 0, NULL);
    XImage *image = XShmCreateImage(second, DefaultVisual(second, 0), 24, ZPixmap, NULL, &again,
                                    16, 16);
    image->data = segment.info.shmaddr + c.offset;
    XShmPutImage(second, window, gc, image, 0, 0, 0, 0, 16, 16, False);
    XSync(second, False);
    EXPECT_TRUE(xErrors.empty());
    image->data = NULL;
    XDestroyImage(image);
    XShmDetach(second, &again);
    XSync(second, False);
    EXPECT_EQ(segment.attachments(), 1u) << run->log();
    XCloseDisplay(second);
    XCloseDisplay(first);
}

// ---- Stock clients ----

// The part of xdpyinfo's output from the line that starts with the text.
std::string fromLine(const std::string &output, const std::string &start)
{
    size_t at = output.find("\n" + start);
    return at == std::string::npos ? "" : output.substr(at + 1);
}

TEST_F(Shm, StockClientsSeeTheProgramsVersionAndDrawThroughSegments)
{
    // The display's codes; version 1.1 without shared pixmaps is the
    // program's own.
    ClientResult direct = runXClient(real(), {"xdpyinfo", "-ext", "MIT-SHM"});
    ClientResult through = runXClient(proxy, {"xdpyinfo", "-ext", "MIT-SHM"});
    ASSERT_EQ(through.exitStatus, 0) << through.errors << run->log();
    std::string expected = std::regex_replace(fromLine(direct.output, "MIT-SHM"),
                                              std::regex("version 1\\.2"), "version 1.1");
    expected = std::regex_replace(expected, std::regex("shared pixmaps: yes, format: 2"),
                                  "shared pixmaps: no");
    ASSERT_NE(expected, "");
    EXPECT_EQ(fromLine(through.output, "MIT-SHM"), expected);

    ClientResult perf = runXClient(proxy, {"x11perf", "-repeat", "1", "-time", "1",
                                           "-shmput10", "-shmput100", "-shmget10"},
                                   120000);
    EXPECT_EQ(perf.exitStatus, 0) << perf.errors << run->log();
    for (const char *test : {"ShmPutImage 10x10 square", "ShmPutImage 100x100 square",
                             "ShmGetImage 10x10 square"})
        EXPECT_NE(perf.output.find(test), std::string::npos) << test << perf.output;
    EXPECT_EQ(perf.errors.find("X Error"), std::string::npos) << perf.errors;
}

// ---- A toolkit client ----

// The System V ids of the segments another process made that this one
// has attached now (their mappings carry the id as their inode).
std::vector<long> attachedBy(pid_t process)
{
    std::map<long, long> creators;
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key, shmid, perms, size, cpid;
        if (fields >> key >> shmid >> perms >> size >> cpid)
            creators[shmid] = cpid;
    }
    std::vector<long> ids;
    std::ifstream maps("/proc/" + std::to_string(process) + "/maps");
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        long inode = 0;
        if (fields >> range >> perms >> offset >> device >> inode &&
            line.find("/SYSV") != std::string::npos && creators.count(inode) &&
            creators[inode] != process)
            ids.push_back(inode);
    }
    return ids;
}

// The toolkit client's window as xwd reads it on the display the client
// runs on, once two readings in a row are alike; *attached: the segments
// the program had attached meanwhile.
std::string toolkitPicture(const std::string &real, const std::string &display, pid_t program,
                           std::vector<long> *attached)
{
    runXClient(real, {"xdotool", "mousemove", "600", "600"});
    BackgroundClient client(display, {"gtk3-demo", "--run", "iconview"},
                            {"XAUTHORITY=/nonexistent"});
    if (runXClient(real, {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Icon View Basics$"})
            .output.empty())
        return "no window";
    std::string picture, previous;
    for (int reading = 0; reading < 40 && (picture.empty() || picture != previous); reading++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        previous = picture;
        picture = runXClient(display, {"xwd", "-name", "Icon View Basics", "-silent"},
                             20000, {"XAUTHORITY=/nonexistent"})
                      .output;
        if (program > 0)
            for (long id : attachedBy(program))
                attached->push_back(id);
    }
    client.kill();
    return picture;
}

// A toolkit client that draws its icons through MIT-SHM looks through the
// program as it does directly, and the program attached the client's
// segments to serve it.
TEST_F(Shm, AToolkitClientThroughSegmentsLooksAsDirectly)
{
    std::vector<long> attached;
    std::string direct = toolkitPicture(real(), real(), -1, &attached);
    std::string through = toolkitPicture(real(), proxy, run->pid(), &attached);
    ASSERT_GT(direct.size(), 100000u) << direct.substr(0, 100);
    ASSERT_EQ(through.size(), direct.size()) << through.substr(0, 100) << run->log();
    size_t differing = 0;
    for (size_t i = 0; i < direct.size(); i++)
        differing += direct[i] != through[i];
    EXPECT_EQ(differing, 0u) << "bytes of the xwd file";
    EXPECT_FALSE(attached.empty()) << "the client used no segment through the program";
}

// ---- The program's own segments ----

// The sizes of the System V segments this process or the given one made
// that exist now.
std::vector<uint64_t> segmentsOf(pid_t creator)
{
    std::vector<uint64_t> sizes;
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key, shmid, perms, cpid;
        uint64_t size;
        if (fields >> key >> shmid >> perms >> size >> cpid && cpid == creator)
            sizes.push_back(size);
    }
    return sizes;
}

// Whether a segment the program made holds these bytes (attached
// read-only for the look).
bool programSegmentHolds(pid_t program, const Bytes &bytes)
{
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key, shmid, perms, cpid;
        uint64_t size;
        if (!(fields >> key >> shmid >> perms >> size >> cpid) || cpid != program)
            continue;
        void *address = shmat(int(shmid), NULL, SHM_RDONLY);
        if (address == reinterpret_cast<void *>(-1))
            continue;
        auto *begin = static_cast<const uint8_t *>(address);
        bool found = std::search(begin, begin + size, bytes.begin(), bytes.end()) != begin + size;
        shmdt(address);
        if (found)
            return true;
    }
    return false;
}

// A 24-bit image of the pattern shifted by seed, in the client's layout.
XImage *patternImage(Display *display, int width, int height, int seed)
{
    XImage *image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0, NULL, width,
                                 height, 32, 0);
    image->data = static_cast<char *>(malloc(size_t(image->bytes_per_line) * height));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            XPutPixel(image, x, y, pattern(x + seed, y + 3 * seed, 24));
    return image;
}

// The pixels of the window's rectangle that differ from the seed's pattern.
int differing(Display *display, Window window, int left, int top, int width, int height, int seed)
{
    XImage *back = XGetImage(display, window, left, top, width, height, AllPlanes, ZPixmap);
    if (!back)
        return width * height;
    int differ = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            differ += (uint32_t(XGetPixel(back, x, y)) & 0xFFFFFF) != pattern(x + seed, y + 3 * seed, 24);
    XDestroyImage(back);
    return differ;
}

// Core PutImage data goes to the display through segments the program
// keeps attached for the client, by default for an image of more than
// 64 KB: seen in one of them while the display is stopped; the pixels
// arrive unchanged, and the segments go with the client.
TEST_F(Shm, CorePutImageGoesThroughTheProgramsSegment)
{
    start();
    Display *display = open();
    ASSERT_NE(display, nullptr);
    const int width = 256, height = 256;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height,
                                        0, 0, 0);
    XMapWindow(display, window);
    GC gc = XCreateGC(display, window, 0, NULL);
    XImage *image = patternImage(display, width, height, 1);
    XSync(display, False);
    ASSERT_EQ(kill(xvfb->pid(), SIGSTOP), 0);
    XPutImage(display, window, gc, image, 0, 0, 0, 0, width, height);
    XFlush(display);
    // A row from the middle: the whole image went into the segment.
    Bytes row(image->data + (height / 2) * image->bytes_per_line,
              image->data + (height / 2 + 1) * image->bytes_per_line);
    bool seen = ProxyRun::waitUntil(20000, [&] { return programSegmentHolds(run->pid(), row); });
    ASSERT_EQ(kill(xvfb->pid(), SIGCONT), 0);
    EXPECT_TRUE(seen) << "the image in none of the program's segments"
                      << fileText("/proc/sysvipc/shm") << run->pid() << run->log();
    EXPECT_EQ(differing(display, window, 0, 0, width, height, 1), 0);
    EXPECT_TRUE(run->log().find("PutImage segment") != std::string::npos) << run->log();
    XDestroyImage(image);
    XCloseDisplay(display);
    EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] { return segmentsOf(run->pid()).empty(); }))
        << "the program's segments go with the client" << fileText("/proc/sysvipc/shm");
}

// More images than the program's segments hold, put while the display is
// stopped: the client is paused once a megabyte of them waits in the
// segments, and a segment is filled again only once the display is done
// with it, so every image arrives as it was put. Small images are copied
// into the segments; large ones, which arrive in several reads, are read
// straight into them.
TEST_F(Shm, ImagesBeyondTheProgramsSegmentsArriveUnchanged)
{
    start(XvfbOptions(), {}, {"shmPutImageMinSize=4096"});
    Display *display = open();
    ASSERT_NE(display, nullptr);
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1200, 1000, 0,
                                        0, 0);
    XMapWindow(display, window);
    GC gc = XCreateGC(display, window, 0, NULL);
    struct Case {
        const char *name;
        int side, columns, rows, firstSeed;
        // The image whose bytes in a segment show the segments in use
        // while the display is stopped: one within the first megabyte.
        int seenInSegment;
    } cases[] = {
        {"copied into the segments", 100, 12, 10, 0, 20},
        {"read straight into the segments", 300, 4, 3, 1000, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int count = c.columns * c.rows;
        std::vector<XImage *> images;
        for (int i = 0; i < count; i++)
            images.push_back(patternImage(display, c.side, c.side, c.firstSeed + i));
        XSync(display, False);
        ASSERT_EQ(kill(xvfb->pid(), SIGSTOP), 0);
        // The program pauses the client once its segments back up: the
        // puts end only once the display goes on.
        std::future<void> puts = std::async(std::launch::async, [&] {
            for (int i = 0; i < count; i++)
                XPutImage(display, window, gc, images[i], 0, 0, i % c.columns * c.side,
                          i / c.columns * c.side, c.side, c.side);
            XFlush(display);
        });
        const XImage *seen = images[c.seenInSegment];
        Bytes row(seen->data + (c.side / 2) * seen->bytes_per_line,
                  seen->data + (c.side / 2 + 1) * seen->bytes_per_line);
        bool filled = ProxyRun::waitUntil(20000, [&] {
            return programSegmentHolds(run->pid(), row);
        });
        ASSERT_EQ(kill(xvfb->pid(), SIGCONT), 0);
        ASSERT_EQ(puts.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(filled) << fileText("/proc/sysvipc/shm") << run->log();
        for (int i = 0; i < count; i++)
            EXPECT_EQ(differing(display, window, i % c.columns * c.side, i / c.columns * c.side,
                                c.side, c.side, c.firstSeed + i),
                      0)
                << "image " << i;
        for (XImage *image : images)
            XDestroyImage(image);
    }
    XCloseDisplay(display);
}

// The road serves MIT-SHM as the program does where the display takes
// segments; false when it cannot.
bool serveMitShm(PassRoad &road, Display *direct)
{
    int major = 0, firstEvent = 0, firstError = 0;
    if (!XQueryExtension(direct, "MIT-SHM", &major, &firstEvent, &firstError))
        return false;
    passUseModelHandlers();
    bool usable = false;
    road.call([&] {
        xproxyInitExtension("MIT-SHM", 0, uint8_t(major), uint8_t(firstEvent),
                            uint8_t(firstError));
        usable = proxyState->extensions.shmRecord &&
                 proxyState->metaScreens->heads->realDisplay->shmUsable;
    });
    return usable;
}

// A window image the model fetches on a client's link reads its large
// pieces through segments of the proxy's (seen while the road is held
// before their answers are read) and equals what the display shows.
TEST(ShmRoad, WindowImagesReadThroughSegmentsEqualTheDisplay)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    Display *direct = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(direct, nullptr);
    PassRoad road(xvfb.display());
    ASSERT_TRUE(road.ok()) << road.error();
    ASSERT_TRUE(serveMitShm(road, direct));
    ASSERT_EQ(runXClient(road.display(), {"xsetroot", "-solid", "#306090"}).exitStatus, 0);
    BackgroundClient logo(road.display(), {"xlogo", "-geometry", "300x300+100+100"});
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] {
        return !runXClient(xvfb.display(), {"xdotool", "search", "--sync", "--onlyvisible",
                                            "--class", "XLogo"}, 15000).output.empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let it draw

    const int width = 640, height = 480;
    ImageFormat format = {ZPixmap, 24, 32, 32, LSBFirst, LSBFirst, 32, 0xFF0000, 0xFF00, 0xFF};
    XImage *target = ximgCreateImage(&format, width, height);
    ASSERT_NE(target, nullptr);
    bool done = false;
    const char *message = "not called";
    // The clients' PutImage segments, when the environment asks for them,
    // stay while the clients do.
    const size_t before = segmentsOf(getpid()).size();
    size_t segments = 0;
    Window proxyRoot = 0;
    road.call([&] {
        proxyRoot = proxyState->metaScreens->heads->rootWindow;
        message = winFetchImage(clientList, proxyState->metaScreens->rootWindow, 0, 0, width,
                                height, NULL, target, [](ImageJob *, void *data) {
                                    *static_cast<bool *>(data) = true;
                                }, &done);
        segments = segmentsOf(getpid()).size();
    });
    ASSERT_EQ(message, nullptr) << message;
    EXPECT_GT(segments, before) << "no piece went through a segment";
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] {
        bool finished = false;
        road.call([&] { finished = done; });
        return finished;
    }));
    EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] { return segmentsOf(getpid()).size() == before; }))
        << "the segments go once read";
    XImage *shown = XGetImage(direct, proxyRoot, 0, 0, width, height, AllPlanes, ZPixmap);
    ASSERT_NE(shown, nullptr);
    int differ = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            differ += target->f.get_pixel(target, x, y) !=
                      (shown->f.get_pixel(shown, x, y) & 0xFFFFFF);
    EXPECT_EQ(differ, 0);
    shown->f.destroy_image(shown);
    target->f.destroy_image(target);
    XCloseDisplay(direct);
}

// The step lines the road writes while a test watches them.
std::mutex stepMutex;
std::vector<std::string> stepLines;
void captureSteps(LogChannel *channel, const char *, int, const char *message)
{
    std::lock_guard<std::mutex> lock(stepMutex);
    if (channel == logStepChannel)
        stepLines.push_back(message);
}

// The state copy reads a pixmap's image in bands; a band above the
// GetImage threshold comes through a segment of the proxy's (the step
// line each such read logs), and the bands written equal the pixmap.
TEST(ShmRoad, TheStateCopyReadsLargePixmapBandsThroughSegments)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    Display *direct = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(direct, nullptr);
    PassRoad road(xvfb.display());
    ASSERT_TRUE(road.ok()) << road.error();
    ASSERT_TRUE(serveMitShm(road, direct));
    Display *display = XOpenDisplay(road.display().c_str());
    ASSERT_NE(display, nullptr);
    const int width = 300, height = 200, seed = 5; // bands of 64 KB, above 16 KB
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), width, height, 24);
    GC gc = XCreateGC(display, pixmap, 0, NULL);
    XImage *image = patternImage(display, width, height, seed);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
    XSync(display, False);
    XDestroyImage(image);

    ReplayWriter replay;
    StateCopy state{};
    state.writer = replay.writer();
    const char *message = "not called";
    LogChannel *savedChannels = NULL;
    LogWriteHook *savedHook = NULL;
    road.call([&] {
        savedChannels = logSaveChannels();
        savedHook = logWriteHook;
        logWriteHook = captureSteps;
        logEnable(logStepChannel);
        message = resCopyState(&state);
        logWriteHook = savedHook;
        logRestoreChannels(savedChannels);
    });
    ASSERT_EQ(message, nullptr) << message;
    size_t throughSegments = 0;
    for (const std::string &line : stepLines)
        throughSegments += line.rfind("GetImage of 300x", 0) == 0;
    EXPECT_GE(throughSegments, 4u) << "bands read through segments";

    // The bands written to the copied pixmap, pixel by pixel: Z-pixmap of
    // 32 bits per pixel in the client's (here the machine's) order.
    uint32_t copied = 0;
    std::vector<int> seen(size_t(width) * height, 0);
    size_t differ = 0;
    for (const ReplayWriter::Request &r : replay.requests()) {
        uint32_t id = 0;
        memcpy(&id, r.bytes.data() + 4, 4);
        if (r.major == X_CreatePixmap && r.bytes[12] + 256 * r.bytes[13] == width &&
            r.bytes[14] + 256 * r.bytes[15] == height)
            copied = id;
        if (r.major != X_PutImage || id != copied || copied == 0)
            continue;
        int bandWidth = r.bytes[12] + 256 * r.bytes[13], rows = r.bytes[14] + 256 * r.bytes[15];
        int top = int16_t(r.bytes[18] + 256 * r.bytes[19]);
        ASSERT_EQ(bandWidth, width);
        ASSERT_GE(r.bytes.size(), 24 + size_t(4 * width * rows));
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < width; x++) {
                uint32_t pixel = 0;
                memcpy(&pixel, &r.bytes[24 + 4 * (size_t(y) * width + x)], 4);
                differ += (pixel & 0xFFFFFF) != pattern(x + seed, top + y + 3 * seed, 24);
                seen[size_t(top + y) * width + x]++;
            }
    }
    ASSERT_NE(copied, 0u) << "no copy of the pixmap";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), width * height) << "each pixel once";
    EXPECT_EQ(differ, 0u);
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    XCloseDisplay(display);
    XCloseDisplay(direct);
}

// ---- An emulated PseudoColor visual ----

// The index image a client puts through its segment into a window of an
// 8-bit PseudoColor visual, and what ShmGetImage gives back of it, whole
// and by planes, in both formats: each answer's bytes, or the error.
struct IndexReads {
    std::string error;
    std::vector<Bytes> answers;
    int wholeDiffers = -1; // pixels of the whole Z-pixmap answer not the pattern
};

IndexReads readIndexes(const std::string &name)
{
    IndexReads result;
    Display *display = XOpenDisplay(name.c_str());
    if (!display) {
        result.error = "no display";
        return result;
    }
    XVisualInfo info;
    if (!XMatchVisualInfo(display, DefaultScreen(display), 8, PseudoColor, &info)) {
        XCloseDisplay(display);
        result.error = "no 8-bit PseudoColor visual";
        return result;
    }
    Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes = {};
    attributes.colormap = XCreateColormap(display, root, info.visual, AllocNone);
    Window window = XCreateWindow(display, root, 0, 0, 80, 40, 0, 8, InputOutput, info.visual,
                                  CWColormap | CWBorderPixel, &attributes);
    XMapWindow(display, window);
    GC gc = XCreateGC(display, window, 0, NULL);
    Segment segment(1 << 16);
    XShmAttach(display, &segment.info);
    XImage *image = XShmCreateImage(display, info.visual, 8, ZPixmap, NULL, &segment.info, 80, 40);
    image->data = segment.info.shmaddr + 4;
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 80; x++)
            XPutPixel(image, x, y, pattern(x, y, 8));
    XShmPutImage(display, window, gc, image, 0, 0, 0, 0, 80, 40, False);
    XSync(display, False);
    for (uint32_t planes : {0xFFu, 0x81u, 0x3Cu}) {
        for (int format : {ZPixmap, XYPixmap}) {
            XImage *back = XShmCreateImage(display, info.visual, 8, format, NULL, &segment.info,
                                           80, 40);
            back->data = segment.info.shmaddr + (1 << 15);
            size_t bytes = size_t(back->bytes_per_line) * 40 * (format == XYPixmap ? 8 : 1);
            memset(back->data, 0xEE, bytes);
            if (!XShmGetImage(display, window, back, 0, 0, planes))
                result.answers.push_back({});
            else
                result.answers.emplace_back(back->data, back->data + bytes);
            if (planes == 0xFF && format == ZPixmap) {
                result.wholeDiffers = 0;
                for (int y = 0; y < 40; y++)
                    for (int x = 0; x < 80; x++)
                        result.wholeDiffers += uint32_t(XGetPixel(back, x, y)) != pattern(x, y, 8);
            }
            back->data = NULL;
            XDestroyImage(back);
        }
    }
    image->data = NULL;
    XDestroyImage(image);
    XShmDetach(display, &segment.info);
    XCloseDisplay(display);
    return result;
}

TEST(ShmEmulation, IndexImagesComeBackAsFromAnEightBitServer)
{
    XvfbOptions deepOptions, indexedOptions;
    deepOptions.extraArgs = {"-screen", "0", "800x600x24"};
    indexedOptions.extraArgs = {"-screen", "0", "800x600x8"};
    Xvfb deep(deepOptions), indexed(indexedOptions);
    ASSERT_TRUE(deep.ok() && indexed.ok());
    ProxyRun run(deep.display(), {"screen", "s0", "display", deep.display() + ".0",
                                  "emulateVisual", "PseudoColor8"});
    ASSERT_TRUE(run.waitFor("dpi")) << run.log();
    IndexReads direct = readIndexes(indexed.display());
    ASSERT_EQ(direct.error, "");
    EXPECT_EQ(direct.wholeDiffers, 0);
    IndexReads emulated = readIndexes(":" + std::to_string(run.number()));
    ASSERT_EQ(emulated.error, "") << run.log();
    EXPECT_EQ(emulated.wholeDiffers, 0) << run.log();
    ASSERT_EQ(emulated.answers.size(), direct.answers.size());
    for (size_t i = 0; i < direct.answers.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(direct.answers[i].empty());
        EXPECT_TRUE(emulated.answers[i] == direct.answers[i]);
    }
}

} // namespace
