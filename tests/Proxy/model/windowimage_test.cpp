// Proxy/model/windowimage_test.cpp - hit testing, the cursor under a point, the
// visible region of a window and the conversion of fetched pieces, on a
// window tree built in the test.
#include "Proxy/model/windowfixture.h"

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

#include "Proxy/model/colormap.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xvisual.h"
#include "support/xvfb.h"
#include "xhelpers/region.h"
#include "xhelpers/ximage.h"
#include "xhelpers/xtarget.h"

// Found by argument lookup: RegionRect lives in the global namespace.
inline bool operator==(const RegionRect &a, const RegionRect &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

inline std::ostream &operator<<(std::ostream &out, const RegionRect &r)
{
    return out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}

namespace {

std::vector<std::string> problems;
void captureProblems(LogChannel *channel, const char *file, int line, const char *message)
{
    if (channel == logProblemChannel)
        problems.push_back(message);
    else
        captureLog(channel, file, line, message);
}

class WinImage : public WinModel {
protected:
    void SetUp() override {
        WinModel::SetUp();
        savedProblemTemplate = logProblemChannel->activeTemplate;
        logEnable(logProblemChannel);
        logWriteHook = captureProblems;
        problems.clear();
        savedPointerHead = proxyState->pointerHead;
        head.metaScreen = &screen;
        proxyState->pointerHead = &head;
    }
    void TearDown() override {
        proxyState->pointerHead = savedPointerHead;
        logProblemChannel->activeTemplate = savedProblemTemplate;
        WinModel::TearDown();
    }
    // A mapped InputOutput window of the first client, outer corner (x, y)
    // relative to its parent.
    ProxyWindow *make(uint32_t low, ProxyWindow *parent, int16_t x, int16_t y, uint16_t width,
                      uint16_t height, uint16_t border = 0, uint8_t windowClass = 1) {
        currentClient = &first;
        ProxyWindow *window =
            winCreate(idOf(1, low), parent, x, y, width, height, border, windowClass, 0);
        currentClient = NULL;
        EXPECT_NE(window, nullptr);
        EXPECT_EQ(resAdd(window->id, resKindWindow, window), 1);
        mapViewable(window);
        return window;
    }
    ProxyCursor *cursorOn(ProxyWindow *window, uint32_t low) {
        ProxyCursor *cursor = resNewCursor(idOf(1, low), 0);
        EXPECT_NE(cursor, nullptr);
        winSetCursor(window, cursor->id);
        return cursor;
    }

    Head head{};
    Head *savedPointerHead = NULL;
    const char *savedProblemTemplate = NULL;
};

TEST_F(WinImage, DeepestWindowFollowsOuterRegionsAndSkipsWhatIsNotDrawn) {
    ProxyWindow *framed = make(0x10, root, 100, 100, 100, 100, 5);   // outer 100..210
    ProxyWindow *inner = make(0x11, framed, 10, 10, 20, 20);         // abs 115..135
    ProxyWindow *shaped = make(0x12, root, 300, 300, 100, 100);
    RegionBox left = {0, 0, 50, 100};
    shaped->boundingShape = rgnCreate(&left, 0);
    ProxyWindow *inputOnly = make(0x13, root, 500, 500, 100, 100, 0, 2);
    ProxyWindow *unmapped = make(0x14, root, 700, 700, 100, 100);
    unmapped->mapped = unmapped->viewable = unmapped->drawable = 0;
    make(0x15, unmapped, 0, 0, 50, 50); // inside an unmapped parent, never reached
    ASSERT_EQ(inputOnly->drawable, 0);

    struct Case {
        int x, y;
        ProxyWindow *expected;
    } cases[] = {
        {102, 102, framed}, // border
        {209, 150, framed}, // last border column
        {210, 150, root},
        {120, 120, inner},
        {320, 350, shaped},
        {380, 350, root},   // in the box, outside the shape
        {550, 550, root},   // InputOnly
        {710, 710, root},   // unmapped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(winDeepestAt(root, c.x, c.y), c.expected);
    }
}

TEST_F(WinImage, CursorOfGrabOrOfTheWindowOnTheWay) {
    ProxyWindow *grabbed = make(0x10, root, 100, 100, 100, 100);
    ProxyWindow *child = make(0x11, grabbed, 10, 10, 20, 20);
    ProxyWindow *other = make(0x12, root, 400, 400, 100, 100);
    ProxyCursor *grabbedCursor = cursorOn(grabbed, 0x900);
    ProxyCursor *otherCursor = cursorOn(other, 0x901);
    ProxyCursor *grabCursor = resNewCursor(idOf(1, 0x902), 0);

    EXPECT_EQ(winCursorAt(115, 115), grabbedCursor); // the child has none: its parent's
    EXPECT_EQ(winCursorAt(450, 450), otherCursor);
    EXPECT_EQ(winCursorAt(10, 10), nullptr);
    (void)child;

    proxyState->pointerGrab = {&first, NULL, grabCursor, grabbed->id, 0, 0, 0, 0};
    for (int point : {10, 115, 450})
        EXPECT_EQ(winCursorAt(point, point), grabCursor);

    proxyState->pointerGrab.cursor = NULL;
    EXPECT_EQ(winCursorAt(450, 450), grabbedCursor); // outside the grab window
    EXPECT_EQ(winCursorAt(10, 10), grabbedCursor);
    EXPECT_EQ(winCursorAt(115, 115), grabbedCursor);
    EXPECT_TRUE(problems.empty());

    proxyState->pointerGrab.window = idOf(1, 0x777);
    EXPECT_EQ(winCursorAt(450, 450), nullptr);
    EXPECT_EQ(problems, std::vector<std::string>{"UNE"});
}

std::vector<RegionRect> rectanglesOf(Region *region)
{
    std::vector<RegionRect> rectangles;
    for (uint32_t i = 0; region && !rgnIsEmpty(region) && i < rgnBoxCount(region); i++)
        rectangles.push_back(rgnGetRect(region, i));
    rgnDestroy(region);
    return rectangles;
}

TEST_F(WinImage, VisibleRegionLeavesOutWhatCoversTheWindow) {
    ProxyWindow *lower = make(0x10, root, 100, 100, 100, 100);
    ProxyWindow *higher = make(0x11, root, 150, 100, 100, 100, 2); // outer 150..254
    ProxyWindow *child = make(0x12, lower, 0, 80, 20, 20);
    ProxyWindow *unmappedChild = make(0x13, lower, 0, 0, 20, 20);
    unmappedChild->mapped = unmappedChild->viewable = unmappedChild->drawable = 0;
    ASSERT_EQ(stackOf(root).front(), higher);

    using R = std::vector<RegionRect>;
    EXPECT_EQ(rectanglesOf(winVisibleRegion(lower, 0, 0, 1000, 1000)),
              (R{{100, 100, 50, 80}, {120, 180, 30, 20}}));
    EXPECT_EQ(rectanglesOf(winVisibleRegion(higher, 0, 0, 1000, 1000)),
              (R{{152, 102, 100, 100}}));
    // The child is cut by its parent's inside and by the parent's higher sibling.
    child->relX = 140; // moved half out of its parent, under the higher sibling
    child->absX = 240;
    EXPECT_EQ(rectanglesOf(winVisibleRegion(child, 0, 0, 1000, 1000)), R{});
    child->absX = 130;
    EXPECT_EQ(rectanglesOf(winVisibleRegion(child, 0, 0, 1000, 1000)),
              (R{{130, 180, 20, 20}}));
    child->absX = 140; // its right half under the parent's higher sibling
    EXPECT_EQ(rectanglesOf(winVisibleRegion(child, 0, 0, 1000, 1000)),
              (R{{140, 180, 10, 20}}));
    // The parent's lower sibling covers nothing of a child: the higher
    // window's child over the lower window stays whole.
    ProxyWindow *overLower = make(0x14, higher, 0, 0, 10, 10);
    EXPECT_EQ(rectanglesOf(winVisibleRegion(overLower, 0, 0, 1000, 1000)),
              (R{{152, 102, 10, 10}}));
    // The requested area cuts too.
    EXPECT_EQ(rectanglesOf(winVisibleRegion(lower, 110, 90, 20, 20)), (R{{110, 100, 20, 10}}));
}

// ---- Piece conversion ----

class PieceConversion : public WinImage {
protected:
    void SetUp() override {
        WinImage::SetUp();
        savedCount = proxyState->pixmapFormatCount;
        memcpy(savedFormats, proxyState->pixmapFormats, sizeof savedFormats);
        savedTemplate = proxyImageTemplate;
        proxyState->pixmapFormats[0] = {8, 8, 32};
        proxyState->pixmapFormats[1] = {24, 32, 32};
        proxyState->pixmapFormatCount = 2;
        proxyImageTemplate.byte_order = LSBFirst;
        proxyImageTemplate.bitmap_bit_order = LSBFirst;
        proxyImageTemplate.bitmap_unit = 32;
        ImageFormat format = {ZPixmap, 24, 32, 32, LSBFirst, LSBFirst, 32,
                              0xFF0000, 0xFF00, 0xFF};
        target = ximgCreateImage(&format, 8, 4);
        ASSERT_NE(target, nullptr);
        job.target = target;
    }
    void TearDown() override {
        target->f.destroy_image(target);
        proxyImageTemplate = savedTemplate;
        memcpy(proxyState->pixmapFormats, savedFormats, sizeof savedFormats);
        proxyState->pixmapFormatCount = savedCount;
        WinImage::TearDown();
    }
    ImagePiece *piece(VisualRecord *visual, ProxyColormap *colormap) {
        auto *p = static_cast<ImagePiece *>(calloc(1, sizeof(ImagePiece)));
        *p = ImagePiece{&job, visual, colormap ? resCopyColormap(colormap) : NULL, NULL, 3, 1,
                        2, 1};
        return p;
    }

    XImage *target = NULL;
    ImageJob job{};
    uint32_t savedCount = 0;
    PixmapFormat savedFormats[256];
    XImage savedTemplate{};
};

TEST_F(PieceConversion, IndexedAndEmulatedPixelsTakeTheirColourFromTheSnapshot) {
    VisualRecord pseudo{};
    pseudo.visualId = 0x21;
    pseudo.visualClass = 3;
    pseudo.depth = 8;
    pseudo.colormapSize = 256;
    VisualRecord emulated = pseudo;
    emulated.carrierVisualId = 0x22;
    emulated.redMask = 0xFF0000, emulated.greenMask = 0xFF00, emulated.blueMask = 0xFF;
    emulated.redShift = 16, emulated.greenShift = 8;
    VisualRecord trueColor{};
    trueColor.visualClass = 4;
    trueColor.depth = 24;
    trueColor.redMask = 0xFF0000, trueColor.greenMask = 0xFF00, trueColor.blueMask = 0xFF;

    ProxyColormap *colormap = resNewColormap(&first, idOf(1, 0x50), &screen, &pseudo, 0);
    ASSERT_NE(colormap, nullptr);
    ColorItem item = {5, 0xFFFF, 0x8000, 0x0000, 7};
    resStoreCell(colormap, &item);

    struct Case {
        const char *name;
        VisualRecord *visual;
        bool indexed;
        int depth;
        std::vector<uint8_t> data; // two pixels and their row's padding
        unsigned long expected[2];
    } cases[] = {
        {"PseudoColor", &pseudo, true, 8, {5, 0, 0, 0}, {0xFF8000, 0x000000}},
        {"emulated", &emulated, true, 24, {5, 5, 5, 0, 0, 0, 0, 0}, {0xFF8000, 0x000000}},
        {"TrueColor", &trueColor, false, 24, {0x56, 0x34, 0x12, 0, 1, 2, 3, 0},
         {0x123456, 0x030201}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(target->data, 0xEE, size_t(target->bytes_per_line) * 4);
        ImagePiece *p = piece(c.visual, c.indexed ? colormap : NULL);
        ASSERT_EQ(winConvertPiece(p, c.data.data(), uint32_t(c.data.size()), c.depth), 1);
        EXPECT_EQ(target->f.get_pixel(target, 3, 1), c.expected[0]);
        EXPECT_EQ(target->f.get_pixel(target, 4, 1), c.expected[1]);
        EXPECT_EQ(target->f.get_pixel(target, 2, 1), 0xEEEEEEu) << "outside the piece";
        EXPECT_EQ(target->f.get_pixel(target, 5, 1), 0xEEEEEEu) << "outside the piece";
    }

    // Fewer bytes than the piece needs, or a depth the display has no
    // format for: refused, nothing written, the piece freed all the same.
    uint8_t shortData[2] = {5, 5};
    EXPECT_EQ(winConvertPiece(piece(&pseudo, colormap), shortData, 2, 8), 0);
    EXPECT_EQ(winConvertPiece(piece(&pseudo, colormap), shortData, 2, 15), 0);
}

// ---- Against a display, through the road with every real handler ----

// Xlib's error handler is the process's: the road's thread traps its own
// display's errors under it too, so only the client's are counted here and
// the rest go where the road's would.
int clientErrors;
Display *countedClient;
int countClientErrors(Display *display, XErrorEvent *event)
{
    if (display != countedClient)
        return xtgtErrorHandler(display, event);
    clientErrors++;
    return 0;
}

void imageDone(ImageJob *job, void *data)
{
    *static_cast<int *>(data) = int(job->failedPieces) + 1;
}

// The display refuses the piece of a window that was unmapped behind the
// model's back (BadMatch): its callback counts it as failed and frees it,
// the pieces requested after it are still converted, the job completes and
// the client, which never asked for the image, sees no error.
TEST(WinImageRoad, APieceTheDisplayRefusesFailsAloneAndTheJobCompletes)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    PassRoad road(xvfb.display());
    ASSERT_TRUE(road.ok()) << road.error();
    passUseModelHandlers(); // before any client: the thread reads no table yet
    Display *client = XOpenDisplay(road.display().c_str());
    ASSERT_NE(client, nullptr);
    clientErrors = 0;
    countedClient = client;
    XErrorHandler savedHandler = XSetErrorHandler(countClientErrors);
    Window root = DefaultRootWindow(client);
    Window gone = XCreateSimpleWindow(client, root, 10, 10, 40, 40, 0, 0, 0xFF0000);
    Window kept = XCreateSimpleWindow(client, root, 100, 10, 40, 40, 0, 0, 0x00FF00);
    XMapWindow(client, gone);
    XMapWindow(client, kept);
    XSync(client, False);
    Display *direct = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(direct, nullptr);
    XUnmapWindow(direct, gone); // the ids reach the display unchanged
    XSync(direct, False);

    ImageFormat format = {ZPixmap, 24, 32, 32, LSBFirst, LSBFirst, 32, 0xFF0000, 0xFF00, 0xFF};
    XImage *target = ximgCreateImage(&format, 200, 60);
    ASSERT_NE(target, nullptr);
    int done = 0;
    const char *message = "not called";
    road.call([&] {
        message = winFetchImage(clientList, proxyState->metaScreens->rootWindow, 0, 0, 200, 60,
                                NULL, target, imageDone, &done);
    });
    EXPECT_EQ(message, nullptr) << message;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        road.call([] {});
    }
    EXPECT_EQ(done, 2) << "the job completes with exactly the refused piece failed";
    bool queueEmpty = false;
    road.call([&] { queueEmpty = clientList->links[0]->orderedFirst == nullptr; });
    EXPECT_TRUE(queueEmpty);
    EXPECT_EQ(target->f.get_pixel(target, 120, 30), 0x00FF00u) << "the later piece arrived";
    EXPECT_EQ(target->f.get_pixel(target, 30, 30), 0u) << "the refused area stays as it was";
    XSync(client, False);
    EXPECT_EQ(clientErrors, 0);

    XSetErrorHandler(savedHandler);
    target->f.destroy_image(target);
    XCloseDisplay(direct);
    XCloseDisplay(client);
    road.stop();
}

} // namespace
