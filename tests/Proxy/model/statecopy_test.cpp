// Proxy/model/statecopy_test.cpp - the state copy on a model built in the test,
// written to a collecting RequestWriter: GCs, windows and roots, the map
// state, pixmap image bands (their rows and their temporary GCs), and a
// writer that runs out of room.
#include "Proxy/model/windowfixture.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "Proxy/extregistry.h"
#include "Proxy/model/gc.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/xproxy.h"
#include "runtime/outbuffer.h"
#include "support/xvfb.h"
#include "support/wirebytes.h"
#include "xhelpers/region.h"

namespace {

// Keeps every request; refuses to reserve once `room` requests were taken
// (negative: never).
struct Collector {
    RequestWriter writer{};
    std::vector<std::vector<uint8_t>> requests;
    int room = -1;

    Collector() {
        writer.state = 32;
        writer.reserve = reserve;
        writer.user = this;
    }
    static uint8_t *reserve(void *user, uint8_t major, uint8_t dataByte, uint32_t length) {
        auto *self = static_cast<Collector *>(user);
        if (self->room >= 0 && self->requests.size() >= size_t(self->room))
            return NULL;
        self->requests.emplace_back(length);
        self->requests.back()[0] = major;
        self->requests.back()[1] = dataByte;
        return self->requests.back().data();
    }
    std::vector<uint8_t> majors() const {
        std::vector<uint8_t> out;
        for (const auto &r : requests)
            out.push_back(r[0]);
        return out;
    }
    // (major, the id at offset 4) of every request.
    std::vector<std::pair<int, uint32_t>> calls() const {
        std::vector<std::pair<int, uint32_t>> out;
        for (const auto &r : requests)
            out.emplace_back(r[0], le32(r.data() + 4));
        return out;
    }
    std::vector<uint32_t> ids(uint8_t major) const {
        std::vector<uint32_t> out;
        for (const auto &r : requests)
            if (r[0] == major)
                out.push_back(le32(r.data() + 4));
        return out;
    }
};

class StateCopyTest : public WinModel {
protected:
    void SetUp() override {
        WinModel::SetUp();
        savedScreens = proxyState->metaScreens;
        savedCount = proxyState->pixmapFormatCount;
        memcpy(savedFormats, proxyState->pixmapFormats, sizeof savedFormats);
        savedTemplate = proxyImageTemplate;
        savedMaxRequest = proxyState->maxRequestBytes;
        proxyState->maxRequestBytes = 262140;
        proxyState->pixmapFormats[0] = {1, 1, 32};
        proxyState->pixmapFormats[1] = {24, 32, 32};
        proxyState->pixmapFormats[2] = {32, 32, 32};
        proxyState->pixmapFormatCount = 3;
        proxyImageTemplate.byte_order = LSBFirst;
        proxyImageTemplate.bitmap_bit_order = LSBFirst;
        proxyImageTemplate.bitmap_unit = 32;
        screen.rootId = root->id;
        screen.heads = &head;
        head.metaScreen = &screen;
        proxyState->metaScreens = &screen;
        copy.writer = &out.writer;

        // The first client's link to the display, with nothing behind it.
        ring = static_cast<RingBlock *>(calloc(1, sizeof(RingBlock)));
        ring->prev = ring;
        link.ring = ring;
        link.owner = &first;
        link.realDisplay = &real;
        strcpy(real.name, ":99");
        first.links = &linkSlot;
        first.linkCount = 1;
        savedBandSize = maxBandSize;
    }
    void TearDown() override {
        dropCallbacks();
        resFreeCopyGCs(&copy); // and any band still waiting
        outbRelease(&link.output);
        for (int fd : peerFds)
            close(fd);
        maxBandSize = savedBandSize;
        proxyState->extensionRecords[shapeMajor] = ExtensionRecord{};
        proxyState->extensions.shapeRecord = NULL;
        free(ring);
        first.links = NULL;
        first.linkCount = 0;
        proxyState->metaScreens = savedScreens;
        proxyState->maxRequestBytes = savedMaxRequest;
        proxyImageTemplate = savedTemplate;
        memcpy(proxyState->pixmapFormats, savedFormats, sizeof savedFormats);
        proxyState->pixmapFormatCount = savedCount;
        WinModel::TearDown();
    }
    ProxyGC *addGC(uint32_t low, uint8_t depth) {
        auto *gc = static_cast<ProxyGC *>(calloc(1, sizeof(ProxyGC)));
        *gc = ProxyGC{};
        gc->id = idOf(1, low);
        gc->depth = depth;
        gc->screen = &screen;
        gc->function = GXcopy;
        gc->planeMask = 0xFFFFFFFF;
        gc->background = 1;
        gc->capStyle = CapButt;
        gc->graphicsExposures = 1;
        gc->dashes = 4;
        gc->arcMode = ArcPieSlice;
        EXPECT_EQ(resAdd(gc->id, resKindGC, gc), 1);
        return gc;
    }
    ProxyWindow *make(ProxyClient *client, uint32_t low, ProxyWindow *parent, int16_t x = 10,
                      int16_t y = 20, uint16_t border = 0) {
        currentClient = client;
        ProxyWindow *window = winCreate(idOf(client->index, low), parent, x, y, 30, 40, border, 1, 0);
        currentClient = NULL;
        EXPECT_NE(window, nullptr);
        EXPECT_EQ(resAdd(window->id, resKindWindow, window), 1);
        mapViewable(window);
        return window;
    }
    // The requests of the copy up to the root's ChangeWindowAttributes.
    std::vector<std::vector<uint8_t>> beforeWindows() const {
        std::vector<std::vector<uint8_t>> requests;
        for (const auto &r : out.requests) {
            if (r[0] == X_ChangeWindowAttributes)
                break;
            requests.push_back(r);
        }
        return requests;
    }
    // Answers the oldest outstanding GetImage on the link with pixels of
    // the band's size.
    void answerBand(uint8_t depth) {
        OrderedReplyCallback *entry = link.orderedFirst;
        ASSERT_NE(entry, nullptr);
        auto *band = static_cast<ImageBandJob *>(entry->user);
        uint32_t rowBytes = (band->width * (depth == 1 ? 1 : 32) + 31) / 32 * 4;
        std::vector<uint8_t> reply(32 + rowBytes * band->rowCount, 0x5A);
        reply[0] = 1;
        reply[1] = depth;
        reply[2] = (uint8_t)entry->number;
        reply[3] = (uint8_t)(entry->number >> 8);
        uint32_t units = rowBytes * band->rowCount / 4;
        memcpy(reply.data() + 4, &units, 4);
        ASSERT_EQ(xproxyRunOrderedCallback(&link, reply.data()), 1);
    }
    void dropCallbacks() {
        while (OrderedReplyCallback *entry = link.orderedFirst) {
            link.orderedFirst = entry->next;
            free(entry->user);
            free(entry);
        }
        link.orderedLast = NULL;
    }
    // The oldest outstanding GetImage answered by an error.
    void refuseBand() {
        OrderedReplyCallback *entry = link.orderedFirst;
        ASSERT_NE(entry, nullptr);
        std::vector<uint8_t> error(32, 0);
        error[1] = BadMatch;
        error[2] = (uint8_t)entry->number;
        error[3] = (uint8_t)(entry->number >> 8);
        error[10] = X_GetImage;
        ASSERT_EQ(xproxyRunOrderedError(&link, error.data()), 1);
    }
    // The link writes to a socket whose other end the test reads, so that
    // a flush of the copy keeps what it sent.
    void connectLink() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peerFds.push_back(fds[0]);
        peerFds.push_back(fds[1]);
        outbInit(&link.output, fds[0], NULL, NULL);
        link.writer.reserve = xproxyNewRequest;
        link.writer.user = &link;
    }
    // The requests written to the link, whole: those sent to the socket,
    // then those still queued.
    std::vector<std::vector<uint8_t>> linkRequests() {
        std::vector<uint8_t> bytes = sent;
        if (!peerFds.empty()) {
            std::vector<uint8_t> more = readAvailable(peerFds[1]);
            sent.insert(sent.end(), more.begin(), more.end());
            bytes = sent;
        }
        for (OutChunk *chunk = link.output.first; chunk; chunk = chunk->next)
            bytes.insert(bytes.end(), chunk->start, chunk->end);
        std::vector<std::vector<uint8_t>> requests;
        for (size_t at = 0; at + 4 <= bytes.size() && le16(&bytes[at + 2]);
             at += 4 * le16(&bytes[at + 2]))
            requests.emplace_back(bytes.begin() + long(at),
                                  bytes.begin() + long(at + 4 * le16(&bytes[at + 2])));
        return requests;
    }
    // The GetImage requests written to the link: (drawable, y, height).
    std::vector<std::array<uint32_t, 3>> getImages() {
        std::vector<std::array<uint32_t, 3>> found;
        for (const auto &r : linkRequests())
            if (r[0] == X_GetImage)
                found.push_back({le32(&r[4]), le16(&r[10]), le16(&r[14])});
        return found;
    }

    static constexpr uint32_t shapeMajor = 140;
    Collector out;
    StateCopy copy{};
    Head head{};
    RealDisplay real{};
    DisplayLink link{};
    std::vector<int> peerFds;
    std::vector<uint8_t> sent;
    uint32_t savedBandSize = 0;
    DisplayLink *linkSlot = &link;
    RingBlock *ring = NULL;
    MetaScreen *savedScreens = NULL;
    uint32_t savedCount = 0, savedMaxRequest = 0;
    PixmapFormat savedFormats[256];
    XImage savedTemplate{};
};

TEST_F(StateCopyTest, GCsAreWrittenWithTheirNonDefaultValuesOnADrawableOfTheirDepth) {
    // Every value that differs from its default sets exactly its bit.
    struct Value {
        void (*set)(ProxyGC *);
        uint32_t bit;
    } values[] = {
        {[](ProxyGC *g) { g->function = GXxor; }, GCFunction},
        {[](ProxyGC *g) { g->planeMask = 0xFF; }, GCPlaneMask},
        {[](ProxyGC *g) { g->foreground = 9; }, GCForeground},
        {[](ProxyGC *g) { g->background = 0; }, GCBackground},
        {[](ProxyGC *g) { g->lineWidth = 3; }, GCLineWidth},
        {[](ProxyGC *g) { g->lineStyle = 1; }, GCLineStyle},
        {[](ProxyGC *g) { g->capStyle = 0; }, GCCapStyle},
        {[](ProxyGC *g) { g->joinStyle = 2; }, GCJoinStyle},
        {[](ProxyGC *g) { g->fillStyle = 1; }, GCFillStyle},
        {[](ProxyGC *g) { g->fillRule = 1; }, GCFillRule},
        {[](ProxyGC *g) { g->tsXOrigin = 4; }, GCTileStipXOrigin},
        {[](ProxyGC *g) { g->tsYOrigin = 4; }, GCTileStipYOrigin},
        {[](ProxyGC *g) { g->subwindowMode = 1; }, GCSubwindowMode},
        {[](ProxyGC *g) { g->graphicsExposures = 0; }, GCGraphicsExposures},
        {[](ProxyGC *g) { g->clipXOrigin = 5; }, GCClipXOrigin},
        {[](ProxyGC *g) { g->clipYOrigin = 5; }, GCClipYOrigin},
        {[](ProxyGC *g) { g->dashOffset = 2; }, GCDashOffset},
        {[](ProxyGC *g) { g->dashes = 7; }, GCDashList},
        {[](ProxyGC *g) { g->arcMode = 0; }, GCArcMode},
    };
    for (const Value &v : values) {
        SCOPED_TRACE(v.bit);
        ProxyGC *gc = addGC(0x40, 24);
        v.set(gc);
        out.requests.clear();
        ASSERT_EQ(resCopyState(&copy), nullptr);
        auto requests = beforeWindows();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0][0], X_CreateGC);
        EXPECT_EQ(le32(&requests[0][12]), v.bit);
        resRemove(gc->id, 0);
    }

    // All defaults on the root's depth: an empty mask on the root.
    ProxyGC *gc = addGC(0x41, 24);
    out.requests.clear();
    ASSERT_EQ(resCopyState(&copy), nullptr);
    auto requests = beforeWindows();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(le32(&requests[0][4]), gc->id);
    EXPECT_EQ(le32(&requests[0][8]), root->id);
    EXPECT_EQ(le32(&requests[0][12]), 0u);
    resRemove(gc->id, 0);

    // Another depth: on a 1x1 pixmap of that depth, freed right after.
    gc = addGC(0x42, 1);
    out.requests.clear();
    ASSERT_EQ(resCopyState(&copy), nullptr);
    requests = beforeWindows();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0][0], X_CreatePixmap);
    uint32_t pixmap = le32(&requests[0][4]);
    EXPECT_EQ(requests[0][1], 1); // depth
    EXPECT_EQ(le32(&requests[0][8]), root->id);
    EXPECT_EQ(le16(&requests[0][12]), 1);
    EXPECT_EQ(le16(&requests[0][14]), 1);
    EXPECT_EQ(requests[1][0], X_CreateGC);
    EXPECT_EQ(le32(&requests[1][8]), pixmap);
    EXPECT_EQ(le32(&requests[1][12]), 0u);
    EXPECT_EQ(requests[2][0], X_FreePixmap);
    EXPECT_EQ(le32(&requests[2][4]), pixmap);
    resRemove(gc->id, 0);

    // A font whose ids were all closed: opened for the GC alone.
    gc = addGC(0x43, 24);
    gc->fontRecord = resNewFont("fixed", 5);
    ASSERT_NE(gc->fontRecord, nullptr);
    out.requests.clear();
    ASSERT_EQ(resCopyState(&copy), nullptr);
    requests = beforeWindows();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0][0], X_OpenFont);
    uint32_t font = le32(&requests[0][4]);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&requests[0][12]), le16(&requests[0][8])),
              "fixed");
    EXPECT_EQ(requests[1][0], X_CreateGC);
    EXPECT_EQ(le32(&requests[1][12]), (uint32_t)GCFont);
    EXPECT_EQ(le32(&requests[1][16]), font);
    EXPECT_EQ(requests[2][0], X_CloseFont);
    EXPECT_EQ(le32(&requests[2][4]), font);
}

TEST_F(StateCopyTest, RootIsChangedAndClearedOthersAreCreatedAtTheirOuterPlace) {
    ProxyWindow *window = make(&first, 0x10, root, 10, 20, 3);
    ASSERT_EQ(resCopyWindow(root, &out.writer, NULL), 1);
    EXPECT_EQ(out.majors(), (std::vector<uint8_t>{X_ChangeWindowAttributes, X_ClearArea}));
    EXPECT_EQ(le32(&out.requests[1][4]), root->id);
    EXPECT_EQ(le16(&out.requests[1][12]), root->width);
    EXPECT_EQ(le16(&out.requests[1][14]), root->height);

    out.requests.clear();
    ASSERT_EQ(resCopyWindow(window, &out.writer, NULL), 1);
    ASSERT_EQ(out.majors(), std::vector<uint8_t>{X_CreateWindow});
    const uint8_t *r = out.requests[0].data();
    EXPECT_EQ(le32(r + 4), window->id);
    EXPECT_EQ(le32(r + 8), root->id);
    EXPECT_EQ((int16_t)le16(r + 12), 10);
    EXPECT_EQ((int16_t)le16(r + 14), 20);
    EXPECT_EQ(le16(r + 20), 3); // border width
}

TEST_F(StateCopyTest, MappingIsOneMapSubwindowsWhereTheCreatorMappedEveryChild) {
    ProxyWindow *leaf = make(&first, 0x10, root);
    ProxyWindow *family = make(&first, 0x11, root);
    ProxyWindow *child1 = make(&first, 0x12, family);
    ProxyWindow *child2 = make(&first, 0x13, family);
    ProxyWindow *mixed = make(&first, 0x14, root);
    ProxyWindow *foreign = make(&second, 0x15, mixed);
    ProxyWindow *own = make(&first, 0x16, mixed);
    ProxyWindow *hidden = make(&first, 0x17, mixed);
    hidden->mapped = hidden->viewable = hidden->drawable = 0;
    (void)child1, (void)child2;

    using Calls = std::vector<std::pair<int, uint32_t>>;
    ASSERT_EQ(resCopyWindowMapping(leaf, &out.writer), 1);
    EXPECT_EQ(out.calls(), (Calls{{X_MapSubwindows, leaf->id}}));

    out.requests.clear();
    ASSERT_EQ(resCopyWindowMapping(family, &out.writer), 1);
    EXPECT_EQ(out.calls(), (Calls{{X_MapSubwindows, family->id}}));

    out.requests.clear();
    ASSERT_EQ(resCopyWindowMapping(mixed, &out.writer), 1);
    EXPECT_EQ(out.calls(), (Calls{{X_MapWindow, foreign->id}, {X_MapWindow, own->id}}));

    // From the root: the subtrees first, bottom up, then the root's
    // children one by one (the root has no creator).
    out.requests.clear();
    ASSERT_EQ(resCopyWindowMapping(root, &out.writer), 1);
    EXPECT_EQ(out.calls(), (Calls{{X_MapSubwindows, family->id},
                                  {X_MapWindow, foreign->id},
                                  {X_MapWindow, own->id},
                                  {X_MapWindow, leaf->id},
                                  {X_MapWindow, family->id},
                                  {X_MapWindow, mixed->id}}));
}

TEST_F(StateCopyTest, PixmapImagesTravelInBandsAndEveryBandGCIsFreed) {
    ProxyPixmap wide{};
    wide.id = idOf(1, 0x30);
    wide.width = 32767;
    wide.height = 3;
    wide.depth = 32;
    wide.screen = &screen;
    wide.creator = &first;
    ProxyPixmap small = wide;
    small.id = idOf(1, 0x31);
    small.width = small.height = 10;
    small.depth = 24;
    ProxyPixmap bitmap = wide;
    bitmap.id = idOf(1, 0x32);
    bitmap.width = 33;
    bitmap.height = 2;
    bitmap.depth = 1;

    ASSERT_EQ(resCopyPixmap(&wide, &first, wide.id, &copy, 1), 1);
    ASSERT_EQ(resCopyPixmap(&small, &first, small.id, &copy, 1), 1);
    ASSERT_EQ(resCopyPixmap(&bitmap, &first, bitmap.id, &copy, 1), 1);
    using Bands = std::vector<std::array<uint32_t, 3>>;
    EXPECT_EQ(getImages(), (Bands{{wide.id, 0, 1}, {wide.id, 1, 1}, {wide.id, 2, 1},
                                  {small.id, 0, 10}, {bitmap.id, 0, 2}}));
    for (int band = 0; band < 3; band++)
        answerBand(32);
    answerBand(24);
    answerBand(1);
    EXPECT_EQ(link.orderedFirst, nullptr);

    std::vector<std::array<uint32_t, 4>> puts; // target, gc, y, height
    for (const auto &r : out.requests)
        if (r[0] == X_PutImage)
            puts.push_back({le32(&r[4]), le32(&r[8]), le16(&r[18]), le16(&r[14])});
    std::vector<uint32_t> gcs = out.ids(X_CreateGC);
    ASSERT_EQ(gcs.size(), 3u); // one per depth, made on first use
    EXPECT_EQ(puts, (std::vector<std::array<uint32_t, 4>>{{wide.id, gcs[0], 0, 1},
                                                          {wide.id, gcs[0], 1, 1},
                                                          {wide.id, gcs[0], 2, 1},
                                                          {small.id, gcs[1], 0, 10},
                                                          {bitmap.id, gcs[2], 0, 2}}));
    // A bitmap's GC draws ones as foreground and zeros as background.
    for (const auto &r : out.requests)
        if (r[0] == X_CreateGC && le32(&r[4]) == gcs[2]) {
            ASSERT_EQ(r.size(), 24u);
            EXPECT_EQ(le32(&r[12]), uint32_t(GCForeground | GCBackground));
            EXPECT_EQ(le32(&r[16]), 1u);
            EXPECT_EQ(le32(&r[20]), 0u);
        }
    EXPECT_EQ(copy.bandFailure, nullptr);

    ASSERT_EQ(resFreeCopyGCs(&copy), 1);
    std::vector<uint32_t> freed = out.ids(X_FreeGC);
    std::sort(freed.begin(), freed.end());
    std::sort(gcs.begin(), gcs.end());
    EXPECT_EQ(freed, gcs);
    for (auto &row : copy.copyGCs)
        for (uint32_t gc : row)
            EXPECT_EQ(gc, 0u);
}

// A band holds as many whole rows as fit into the band size, each row
// padded to the format's scanline pad.
TEST_F(StateCopyTest, BandRowsCountPaddedRows) {
    proxyState->pixmapFormats[3] = {8, 8, 8};
    proxyState->pixmapFormatCount = 4;
    struct Case {
        const char *name;
        uint32_t width, depth, rows;
    } cases[] = {
        {"a bitmap row of 33 pixels takes 8 bytes", 33, 1, 8192},
        {"a bitmap row of 32 pixels takes 4 bytes", 32, 1, 16384},
        {"one pixel of depth 24 takes 4 bytes", 1, 24, 16384},
        {"a pad of 8 bits rounds 5 pixels to 5 bytes", 5, 8, 13107},
        {"a depth without a format counts its own bits, padded to 32", 5, 4, 16384},
        {"a row of exactly the band size", 16384, 32, 1},
        {"a row larger than the band size still makes a band", 16385, 32, 1},
        {"no width: the most rows a request counts", 0, 24, 0xFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resBandRows(c.width, c.depth), c.rows);
    }
}

// The state copy's CreateWindow carries exactly the attributes that differ
// from what a new window has, in the order of their mask bits.
TEST_F(StateCopyTest, CreateWindowCarriesTheAttributesThatDiffer) {
    struct Case {
        const char *name;
        void (*change)(ProxyWindow *);
        uint32_t mask;
        std::vector<uint32_t> values;
    } cases[] = {
        {"nothing but the border pixel", [](ProxyWindow *) {}, CWBorderPixel, {7}},
        {"background parent-relative", [](ProxyWindow *w) { w->backgroundKind = 1; },
         CWBackPixmap | CWBorderPixel, {1, 7}},
        {"bit gravity", [](ProxyWindow *w) { w->bitGravity = 3; }, CWBorderPixel | CWBitGravity,
         {7, 3}},
        {"window gravity", [](ProxyWindow *w) { w->winGravity = 10; },
         CWBorderPixel | CWWinGravity, {7, 10}},
        {"backing store", [](ProxyWindow *w) { w->backingStore = 2; },
         CWBorderPixel | CWBackingStore, {7, 2}},
        {"backing planes", [](ProxyWindow *w) { w->backingPlanes = 0xFF; },
         CWBorderPixel | CWBackingPlanes, {7, 0xFF}},
        {"backing pixel", [](ProxyWindow *w) { w->backingPixel = 9; },
         CWBorderPixel | CWBackingPixel, {7, 9}},
        {"override-redirect", [](ProxyWindow *w) { w->overrideRedirect = 1; },
         CWBorderPixel | CWOverrideRedirect, {7, 1}},
        {"save-under", [](ProxyWindow *w) { w->saveUnder = 1; }, CWBorderPixel | CWSaveUnder,
         {7, 1}},
        {"colormap", [](ProxyWindow *w) { w->colormap = 0x55; }, CWBorderPixel | CWColormap,
         {7, 0x55}},
        {"all of them in mask order",
         [](ProxyWindow *w) {
             w->backgroundKind = 1, w->bitGravity = 3, w->winGravity = 0, w->backingStore = 1;
             w->backingPlanes = 0xF0, w->backingPixel = 2, w->overrideRedirect = 1;
             w->saveUnder = 1, w->colormap = 0x66;
         },
         CWBackPixmap | CWBorderPixel | CWBitGravity | CWWinGravity | CWBackingStore |
             CWBackingPlanes | CWBackingPixel | CWOverrideRedirect | CWSaveUnder | CWColormap,
         {1, 7, 3, 0, 1, 0xF0, 2, 1, 1, 0x66}},
        {"an InputOnly window has no pixels or colormap",
         [](ProxyWindow *w) {
             w->windowClass = 2, w->bitGravity = 3, w->colormap = 0x55, w->winGravity = 0;
         },
         CWWinGravity, {0}},
    };
    uint32_t low = 0x40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyWindow *window = make(&first, low++, root);
        window->backgroundKind = 0;
        window->borderPixel = 7;
        window->colormap = 0;
        c.change(window);
        out.requests.clear();
        ASSERT_EQ(resCopyWindow(window, &out.writer, NULL), 1);
        ASSERT_EQ(out.majors(), std::vector<uint8_t>{X_CreateWindow});
        const std::vector<uint8_t> &r = out.requests[0];
        EXPECT_EQ(le32(&r[28]), c.mask);
        std::vector<uint32_t> values;
        for (size_t at = 32; at + 4 <= r.size(); at += 4)
            values.push_back(le32(&r[at]));
        EXPECT_EQ(values, c.values);
    }
}

TEST_F(StateCopyTest, PixmapOfNoClientIsReadFromItsHeadCopyThroughTheFirstClient) {
    PixmapHeadCopy headCopy{NULL, &head, 0x777};
    ProxyPixmap orphan{};
    orphan.id = idOf(0, 0x30);
    orphan.width = orphan.height = 4;
    orphan.depth = 24;
    orphan.screen = &screen;
    orphan.headCopies = &headCopy;
    ASSERT_EQ(resCopyPixmap(&orphan, NULL, orphan.id, &copy, 1), 1);
    ASSERT_EQ(out.majors().front(), X_CreatePixmap);
    EXPECT_EQ(le32(&out.requests[0][4]), orphan.id);
    using Bands = std::vector<std::array<uint32_t, 3>>;
    EXPECT_EQ(getImages(), (Bands{{0x777, 0, 4}}));
    answerBand(24);
}

TEST_F(StateCopyTest, AnAsynchronousCopyClonesOnItsLinkAndReadsTheClone) {
    link.writer.reserve = xproxyNewRequest;
    link.writer.user = &link;
    copy.asyncLink = &link;
    head.realRoot = 0x99;
    ProxyPixmap pixmap{};
    pixmap.id = idOf(1, 0x30);
    pixmap.width = 6;
    pixmap.height = 5;
    pixmap.depth = 24;
    pixmap.screen = &screen;
    pixmap.creator = &first;

    ASSERT_EQ(resClonePixmap(&pixmap, pixmap.id, &copy), 1);
    auto requests = linkRequests();
    ASSERT_EQ(requests.size(), 4u);
    uint32_t clone = le32(&requests[0][4]), gc = le32(&requests[1][4]);
    EXPECT_EQ(pixmap.clone, clone);
    EXPECT_EQ(requests[0][0], X_CreatePixmap);
    EXPECT_EQ(le32(&requests[0][8]), 0x99u); // on the Head's real root
    EXPECT_EQ(requests[1][0], X_CreateGC);
    EXPECT_EQ(le32(&requests[1][8]), clone);
    EXPECT_EQ(le32(&requests[1][12]), (uint32_t)GCGraphicsExposures);
    EXPECT_EQ(le32(&requests[1][16]), 0u);
    EXPECT_EQ(requests[2][0], X_CopyArea);
    EXPECT_EQ(le32(&requests[2][4]), pixmap.id);
    EXPECT_EQ(le32(&requests[2][8]), clone);
    EXPECT_EQ(requests[3][0], X_FreeGC);
    EXPECT_EQ(le32(&requests[3][4]), gc);

    // The image comes from the clone; the band goes to the copy's writer.
    ASSERT_EQ(resCopyPixmapImage(&pixmap, &first, pixmap.clone, pixmap.id, &copy), 1);
    using Bands = std::vector<std::array<uint32_t, 3>>;
    EXPECT_EQ(getImages(), (Bands{{clone, 0, 5}}));
    answerBand(24);
    EXPECT_EQ(out.ids(X_PutImage), std::vector<uint32_t>{pixmap.id});
    EXPECT_EQ(linkRequests().size(), 5u);
}

TEST_F(StateCopyTest, AWriterWithoutRoomEndsTheCopyKeepingWhatWasWritten) {
    ProxyWindow *family = make(&first, 0x10, root);
    make(&first, 0x11, family);
    make(&second, 0x12, root);
    addGC(0x40, 1);
    ProxyFont *font = resNewFont("fixed", 5);
    ASSERT_NE(font, nullptr);
    font->firstId = idOf(2, 0x60);
    ASSERT_EQ(resAdd(font->firstId, resKindFont, font), 1);

    ASSERT_EQ(resCopyState(&copy), nullptr);
    std::vector<uint8_t> whole = out.majors();
    EXPECT_EQ(whole, (std::vector<uint8_t>{X_OpenFont, X_CreatePixmap, X_CreateGC, X_FreePixmap,
                                           X_ChangeWindowAttributes, X_ClearArea, X_CreateWindow,
                                           X_CreateWindow, X_CreateWindow, X_MapSubwindows,
                                           X_MapWindow, X_MapWindow}));
    for (size_t room : {size_t(0), size_t(3), whole.size() - 1}) {
        SCOPED_TRACE(room);
        Collector limited;
        limited.room = int(room);
        StateCopy short_{};
        short_.writer = &limited.writer;
        const char *message = resCopyState(&short_);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(std::string(message).rfind("Out of memory (", 0), 0u) << message;
        EXPECT_EQ(limited.majors(), std::vector<uint8_t>(whole.begin(), whole.begin() + long(room)));
    }
}

// The asynchronous link asks for bandWidth bands at once; each answer,
// also an error, lets the next waiting band go, and a refused band is
// counted and leaves no PutImage.
TEST_F(StateCopyTest, AsynchronousBandsAreAskedForBandWidthAtATime) {
    link.writer.reserve = xproxyNewRequest;
    link.writer.user = &link;
    copy.asyncLink = &link;
    copy.bandWidth = 2;
    maxBandSize = 16; // one row of 4 pixels of 32 bits per band
    ProxyPixmap pixmap{};
    pixmap.id = idOf(1, 0x30);
    pixmap.width = 4;
    pixmap.height = 5;
    pixmap.depth = 24;
    pixmap.screen = &screen;
    pixmap.creator = &first;
    const uint32_t clone = 0x77;

    ASSERT_EQ(resCopyPixmapImage(&pixmap, &first, clone, pixmap.id, &copy), 1);
    using Bands = std::vector<std::array<uint32_t, 3>>;
    EXPECT_EQ(getImages(), (Bands{{clone, 0, 1}, {clone, 1, 1}}));
    answerBand(24);
    EXPECT_EQ(getImages().size(), 3u);
    refuseBand(); // row 1
    EXPECT_EQ(copy.failedBands, 1u);
    EXPECT_EQ(getImages().size(), 4u);
    while (link.orderedFirst)
        answerBand(24);
    EXPECT_EQ(getImages(), (Bands{{clone, 0, 1}, {clone, 1, 1}, {clone, 2, 1}, {clone, 3, 1},
                                  {clone, 4, 1}}));
    EXPECT_EQ(copy.bandsRequested, 0u);
    EXPECT_EQ(copy.waitingFirst, nullptr);
    std::vector<uint32_t> rows;
    for (const auto &r : out.requests)
        if (r[0] == X_PutImage)
            rows.push_back(le16(&r[18]));
    EXPECT_EQ(rows, (std::vector<uint32_t>{0, 2, 3, 4}));
    EXPECT_EQ(copy.bandFailure, nullptr);
}

// asyncBandWidth sets how many bands an asynchronous copy asks for at
// once; unset or not a positive number of bands it is 4.
TEST_F(StateCopyTest, AsyncBandWidthComesFromTheEnvironment) {
    maxBandSize = 16;
    auto *pixmap = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
    pixmap->id = idOf(1, 0x30);
    pixmap->width = 4;
    pixmap->height = 10;
    pixmap->depth = 24;
    pixmap->screen = &screen;
    pixmap->creator = &first;
    ASSERT_EQ(resAdd(pixmap->id, resKindPixmap, pixmap), 1);
    connectLink();
    struct Case {
        const char *value; // NULL: unset
        size_t asked;
    } cases[] = {{NULL, 4}, {"2", 2}, {"7", 7}, {"0", 4}, {"many", 4}, {"3x", 4}, {"-1", 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("asyncBandWidth", c.value, 1);
        else
            unsetenv("asyncBandWidth");
        StateCopy async{};
        async.writer = &out.writer;
        async.asyncLink = &link;
        sent.clear();
        ASSERT_EQ(resCopyState(&async), nullptr);
        EXPECT_EQ(getImages().size(), c.asked);
        EXPECT_EQ(async.bandsRequested, c.asked);
        dropCallbacks();
        resFreeCopyGCs(&async);
    }
    unsetenv("asyncBandWidth");
}

// Bounding, clip and input shapes follow the window's creation as
// ShapeRectangles (Set, Unsorted, no offset) of kinds 0, 1 and 2 with the
// region's rectangles; an empty shape has none. A writer without room
// for them fails the window.
TEST_F(StateCopyTest, ShapesFollowTheWindowAsShapeRectangles) {
    ExtensionRecord *slot = &proxyState->extensionRecords[shapeMajor];
    slot->name = "SHAPE";
    slot->nameLength = 5;
    slot->major = shapeMajor;
    proxyState->extensions.shapeRecord = slot;
    ProxyWindow *window = make(&first, 0x10, root);
    window->boundingShape = rgnCreateRect(0, 0, 30, 10);
    ASSERT_EQ(rgnUnionRect(window->boundingShape, window->boundingShape, 5, 10, 20, 30), 1);
    window->inputShape = rgnCreate(NULL, 0);
    ASSERT_NE(window->inputShape, nullptr);

    ASSERT_EQ(resCopyWindow(window, &out.writer, NULL), 1);
    ASSERT_EQ(out.majors(), (std::vector<uint8_t>{X_CreateWindow, shapeMajor, shapeMajor}));
    const std::vector<uint8_t> &bounding = out.requests[1];
    ASSERT_EQ(bounding.size(), 16u + 2 * 8);
    EXPECT_EQ(bounding[1], 1); // ShapeRectangles
    EXPECT_EQ(bounding[4], 0); // Set
    EXPECT_EQ(bounding[5], 0); // bounding
    EXPECT_EQ(bounding[6], 0); // Unsorted
    EXPECT_EQ(le32(&bounding[8]), window->id);
    EXPECT_EQ(le32(&bounding[12]), 0u);
    EXPECT_EQ((std::vector<uint16_t>{le16(&bounding[16]), le16(&bounding[18]),
                                     le16(&bounding[20]), le16(&bounding[22]),
                                     le16(&bounding[24]), le16(&bounding[26]),
                                     le16(&bounding[28]), le16(&bounding[30])}),
              (std::vector<uint16_t>{0, 0, 30, 10, 5, 10, 20, 30}));
    const std::vector<uint8_t> &input = out.requests[2];
    EXPECT_EQ(input.size(), 16u);
    EXPECT_EQ(input[5], 2); // input

    // The clip shape on a root, after its ChangeWindowAttributes and ClearArea.
    out.requests.clear();
    root->clipShape = rgnCreateRect(1, 2, 3, 4);
    ASSERT_EQ(resCopyWindow(root, &out.writer, NULL), 1);
    ASSERT_EQ(out.majors(),
              (std::vector<uint8_t>{X_ChangeWindowAttributes, X_ClearArea, shapeMajor}));
    EXPECT_EQ(out.requests[2][5], 1); // clip
    EXPECT_EQ(le32(&out.requests[2][8]), root->id);

    Collector limited;
    limited.room = 2; // CreateWindow and the bounding shape
    EXPECT_EQ(resCopyWindow(window, &limited.writer, NULL), 0);
    EXPECT_EQ(limited.majors(), (std::vector<uint8_t>{X_CreateWindow, shapeMajor}));
}

// ---- Against a display, through the road with every real handler ----

class CopyRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
        passUseModelHandlers(); // before any client: the thread reads no table yet
        client = XOpenDisplay(road->display().c_str());
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        if (client)
            XCloseDisplay(client);
        road.reset();
    }
    // The ChangeProperty requests of the copy: window -> (property, data).
    static std::map<uint32_t, std::map<uint32_t, std::vector<uint8_t>>>
    changedProperties(const Collector &out) {
        std::map<uint32_t, std::map<uint32_t, std::vector<uint8_t>>> found;
        for (const auto &r : out.requests)
            if (r[0] == X_ChangeProperty) {
                uint32_t bytes = le32(&r[20]) * (r[16] / 8);
                found[le32(&r[4])][le32(&r[8])] =
                    std::vector<uint8_t>(r.begin() + 24, r.begin() + 24 + bytes);
            }
        return found;
    }

    Xvfb xvfb;
    std::unique_ptr<PassRoad> road;
    Display *client = nullptr;
};

// With copy-properties every property of a window is read from the display
// and written as ChangeProperty (Replace) with its type, format and items;
// without it none is.
TEST_F(CopyRoad, PropertiesAreCopiedOnlyWhenAsked) {
    Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 20, 20, 0, 0, 0);
    Window bare = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 20, 20, 0, 0, 0);
    Atom numbers = XInternAtom(client, "ORT_NUMBERS", False);
    long items[3] = {1, 0x10000, -1};
    XChangeProperty(client, window, numbers, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(items), 3);
    XStoreName(client, window, "copied");
    XSync(client, False);

    for (uint8_t copyProperties : {1, 0}) {
        SCOPED_TRACE(int(copyProperties));
        Collector out;
        StateCopy copy{};
        copy.writer = &out.writer;
        copy.copyProperties = copyProperties;
        const char *message = "not called";
        road->call([&] { message = resCopyState(&copy); });
        ASSERT_EQ(message, nullptr) << message;
        auto found = changedProperties(out);
        if (!copyProperties) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found[window].size(), 2u);
        EXPECT_EQ(found[window][XA_WM_NAME], (std::vector<uint8_t>{'c', 'o', 'p', 'i', 'e', 'd'}));
        EXPECT_EQ(found[window][numbers],
                  (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(found.count(bare), 0u);
    }
}

// An asynchronous copy reads its pixmap images on a pseudo client's link
// one band at a time (asyncBandWidth 1): another client's round trip is
// answered while bands are still outstanding, and every band arrives in
// the end.
TEST_F(CopyRoad, AnotherClientIsAnsweredWhileAsynchronousBandsAreOutstanding) {
    const uint32_t width = 200, height = 3000;
    Pixmap pixmap = XCreatePixmap(client, DefaultRootWindow(client), width, height, 24);
    GC gc = XCreateGC(client, pixmap, 0, NULL);
    XSetForeground(client, gc, 0x123456);
    XFillRectangle(client, pixmap, gc, 0, 0, width, height);
    XSync(client, False);

    Collector out;
    StateCopy copy{};
    copy.writer = &out.writer;
    ProxyClient *pseudo = NULL;
    uint32_t savedBandSize = maxBandSize;
    const char *message = "not called";
    bool outstanding = false;
    road->call([&] {
        maxBandSize = width * 4; // one row per band
        setenv("asyncBandWidth", "1", 1); // here: the road's thread reads it
        pseudo = xproxyNewClient(NULL);
        DisplayLink *link = pseudo ? xproxyOpenLink(pseudo, realDisplayList) : NULL;
        message = link ? xproxyAwaitLinkSetup(link) : "no link";
        copy.asyncLink = link;
        if (!message)
            message = resCopyState(&copy);
        outstanding = link && link->orderedFirst;
        unsetenv("asyncBandWidth");
    });
    ASSERT_EQ(message, nullptr) << message;
    ASSERT_TRUE(outstanding);

    auto rowsPut = [&out, pixmap]() {
        uint32_t rows = 0;
        for (const auto &r : out.requests)
            if (r[0] == X_PutImage && le32(&r[4]) == pixmap)
                rows += le16(&r[14]);
        return rows;
    };
    XWindowAttributes attributes; // a round trip of its own
    ASSERT_NE(XGetWindowAttributes(client, DefaultRootWindow(client), &attributes), 0);
    uint32_t rowsThen = 0;
    size_t waiting = 0;
    road->call([&] {
        rowsThen = rowsPut();
        waiting = copy.asyncLink->orderedFirst != NULL;
    });
    EXPECT_LT(rowsThen, height) << "the round trip waited for the whole copy";
    EXPECT_EQ(waiting, 1u);

    bool finished = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        road->call([&] { finished = copy.asyncLink->orderedFirst == NULL; });
        if (!finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(finished);
    uint32_t rowsAtEnd = 0, pixel = 0;
    road->call([&] {
        rowsAtEnd = rowsPut();
        EXPECT_EQ(copy.bandsRequested, 0u);
        EXPECT_EQ(copy.failedBands, 0u);
        EXPECT_EQ(copy.bandFailure, nullptr);
        resFreeCopyGCs(&copy);
        maxBandSize = savedBandSize;
        xproxyStopClient(pseudo, "test", 0);
    });
    EXPECT_EQ(rowsAtEnd, height);
    for (const auto &r : out.requests)
        if (r[0] == X_PutImage && le32(&r[4]) == pixmap) {
            pixel = le32(&r[24]) & 0xFFFFFF;
            break;
        }
    EXPECT_EQ(pixel, 0x123456u);
    XFreeGC(client, gc);
}

} // namespace
