// Xext/forwarded/xvideo_test.cpp - the XVideo block against a fake display: the port
// ranges made from the adaptors of each MetaScreen's first Head, requests
// routed by their ports, drawables mapped, xvShmPutImage of a recorded
// client refused for a segment the proxy does not know, the registered
// version, and the lists of records a client of the other byte order gets
// turned record by record, and so are the events; a recorded client's
// xvShmPutImage takes its image out of the segment the proxy attached.
#include "Xext/forwarded/xvideo.h"

#include "Xext/blockbed.h"
#include "Xext/shm.h"
#include "Xext/trell/trell.h"
#include "runtime/links.h"

#include <X11/extensions/Xvlib.h>

#include <cstdlib>
#include <functional>
#include <sys/shm.h>
#include <string>
#include <vector>

namespace {

// The adaptors of one Head as Xvlib hands them out (freed by the block's
// close hook with XvFreeAdaptorInfo).
struct Adaptor {
    uint32_t base;
    uint16_t ports;
};
void *adaptorList(std::initializer_list<Adaptor> adaptors, uint32_t *count)
{
    auto *list = static_cast<XvAdaptorInfo *>(calloc(adaptors.size(), sizeof(XvAdaptorInfo)));
    size_t i = 0;
    for (const Adaptor &a : adaptors) {
        list[i].base_id = a.base;
        list[i].num_ports = a.ports;
        list[i].type = XvInputMask | XvImageMask;
        list[i].num_adaptors = adaptors.size();
        i++;
    }
    *count = (uint32_t)adaptors.size();
    return list;
}

// Bytes in either byte order.
struct Out {
    bool msb;
    Bytes bytes;
    Out &card8(uint32_t v)
    {
        bytes.push_back((uint8_t)v);
        return *this;
    }
    Out &card16(uint32_t v)
    {
        bytes.resize(bytes.size() + 2);
        wirePut16(&bytes[bytes.size() - 2], v, msb);
        return *this;
    }
    Out &card32(uint32_t v)
    {
        return msb ? card16(v >> 16).card16(v & 0xFFFF) : card16(v & 0xFFFF).card16(v >> 16);
    }
    Out &text(const std::string &name)
    {
        bytes.insert(bytes.end(), name.begin(), name.end());
        while (bytes.size() % 4)
            bytes.push_back(0);
        return *this;
    }
};

// Two MetaScreens: A with one Head, B with two. Each first Head has
// adaptors; B's second Head has one of its own.
struct XvBlock : BlockBed {
    static constexpr uint32_t rootA = 0x2A, rootB = 0x2B;
    static constexpr uint32_t windowA = 0x5C, windowB = 0x6C, windowB2 = 0x7C;
    void SetUp() override
    {
        link(screenA, {&headA});
        link(screenB, {&headB, &headB2});
        screenA.next = &screenB;
        screenA.prev = &screenB;
        screenB.prev = &screenB;
        screenA.rootId = rootA;
        screenB.rootId = rootB;
        headA.rootWindow = windowA;
        headB.rootWindow = windowB;
        headB2.rootWindow = windowB2;
        headA.xvAdaptors = adaptorList({{0x40, 2}}, &headA.xvAdaptorCount);
        // The second adaptor's base lies inside the first one's ports.
        headB.xvAdaptors = adaptorList({{0x50, 4}, {0x51, 2}, {0x70, 1}}, &headB.xvAdaptorCount);
        headB2.xvAdaptors = adaptorList({{0x60, 1}}, &headB2.xvAdaptorCount);
        proxyState->metaScreens = &screenA;
        install(xvInit, "XVideo");
    }
    void TearDown() override
    {
        // The close hook frees the adaptor lists of these Heads, while they
        // are still the MetaScreens'.
        extResetAll();
        BlockBed::TearDown();
    }
    static void link(MetaScreen &screen, std::initializer_list<Head *> heads)
    {
        Head *previous = nullptr;
        for (Head *head : heads) {
            head->metaScreen = &screen;
            if (previous)
                previous->next = head;
            else
                screen.heads = head;
            previous = head;
            screen.headCount++;
        }
        screen.heads->prev = previous;
    }
    MetaScreen *current() const { return static_cast<MetaScreen *>(client->lookupScreen); }

    MetaScreen screenA{}, screenB{};
    Head headA{}, headB{}, headB2{};
};
BLOCKBED_BYTE_ORDERS(XvBlock);

TEST_P(XvBlock, RangesComeFromEachScreensFirstHead)
{
    struct Case {
        uint32_t port;
        MetaScreen *screen; // NULL: in no range
    } cases[] = {
        {0x3F, nullptr}, {0x40, &screenA}, {0x41, &screenA}, {0x42, nullptr},
        {0x50, &screenB}, {0x53, &screenB}, {0x54, nullptr}, {0x70, &screenB},
        {0x60, nullptr}, // B's second Head
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        XvPortRange *range = xvFindPortRange(c.port);
        EXPECT_EQ(range ? range->screen : nullptr, c.screen);
    }
    // A base inside a range made none of its own: three ranges, in order.
    std::vector<uint32_t> bases;
    for (XvPortRange *r = proxyState->extensions.xvPortRanges; r && bases.size() < 8; r = r->next)
        bases.push_back(r->basePort);
    EXPECT_EQ(bases, (std::vector<uint32_t>{0x40, 0x50, 0x70}));
    XvPortRange *inside = xvAddPortRange(&screenA, 9, 0x52, 8, 0);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->basePort, 0x50u);
    XvPortRange *third = xvFindPortRange(0x70);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->adaptorIndex, 2u);
}

TEST_P(XvBlock, PortsRouteTheClientAndDrawablesAreMapped)
{
    for (RecordClass recorded : {recordDrawing, recordQueries, recordState})
        client->recordTypes[recorded] = 1;
    auto putVideo = [&](BedRequest r, uint32_t port, uint32_t drawable) {
        return r.card32(port).card32(drawable).card32(0x200005).words(4, 0x00100010);
    };
    struct Case {
        const char *name;
        BedRequest sent, expected;
        MetaScreen *after;
    } cases[] = {
        {"a port of B", putVideo(request(5), 0x52, rootB), putVideo(forwarded(5), 0x52, windowB),
         &screenB},
        {"a port of A", putVideo(request(6), 0x41, rootA), putVideo(forwarded(6), 0x41, windowA),
         &screenA},
        {"B's second Head: A stays", putVideo(request(5), 0x60, rootB),
         putVideo(forwarded(5), 0x60, windowB), &screenA},
        {"QueryEncodings routes", request(2).card32(0x70), forwarded(2).card32(0x70), &screenB},
        {"a port nobody has", request(14).card32(0x99).card32(3), forwarded(14).card32(0x99)
                                                                    .card32(3), &screenB},
        {"GetStill of A", putVideo(request(8), 0x40, rootA), putVideo(forwarded(8), 0x40, windowA),
         &screenA},
        {"StopVideo", request(9).card32(0x50).card32(rootB), forwarded(9).card32(0x50)
                                                                 .card32(windowB), &screenB},
        {"SelectVideoNotify looks its drawable up", request(10).card32(rootA).card8(1).card8(0)
                                                        .card16(0),
         forwarded(10).card32(windowA).card8(1).card8(0).card16(0), &screenA},
        {"PutImage with its data", request(18).card32(0x41).card32(rootA).card32(0x200005)
                                       .card32(0x32595559).words(5, 0x00020002).card32(0x01020304),
         forwarded(18).card32(0x41).card32(windowA).card32(0x200005).card32(0x32595559)
             .words(5, 0x00020002).card32(0x01020304), &screenA},
        {"QueryBestSize", request(12).card32(0x53).card16(1).card16(2).card16(3).card16(4)
                              .card8(1).card8(0).card16(0),
         forwarded(12).card32(0x53).card16(1).card16(2).card16(3).card16(4).card8(1).card8(0)
             .card16(0), &screenB},
        // A root the model does not hold is looked up as the first screen's.
        {"QueryAdaptors looks its window up", request(1).card32(rootA),
         forwarded(1).card32(windowA), &screenA},
    };
    int taps = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent.done()));
        Bytes got = bed.displayReceived(0, 0);
        // PutImage's data is bytes: the client's order of its last word.
        Bytes expected = c.expected.done();
        if (c.sent.bytes[1] == 18)
            std::copy(c.sent.bytes.end() - 4, c.sent.bytes.end(), expected.end() - 4);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(current(), c.after);
        EXPECT_EQ(blockbed::taps(), ++taps);
    }
}

TEST_P(XvBlock, ShmPutImageOfARecordedClientNeedsAKnownSegment)
{
    auto shmPutImage = [&](BedRequest r, uint32_t drawable) {
        return r.card32(0x41).card32(drawable).card32(0x200005).card32(0x200009)
            .card32(0x32595559).card32(64).words(5, 0x00020002).card8(0).card8(0).card16(0);
    };
    ASSERT_TRUE(bed.sendFromClient(0, shmPutImage(request(19), rootA).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), shmPutImage(forwarded(19), windowA).done())
        << "unrecorded: forwarded without a look-up";
    client->recordTypes[recordDrawing] = 1;
    ASSERT_TRUE(bed.sendFromClient(0, shmPutImage(request(19), rootA).done()));
    expectRefused(10, 0x200009, 19);
    Bytes longer = shmPutImage(request(19), rootA).card32(0).done();
    ASSERT_TRUE(bed.sendFromClient(0, longer));
    expectRefused(16, (uint32_t)longer.size(), 19);
    EXPECT_EQ(blockbed::taps(), 0);
}

// A System V segment of 4096 bytes attached as the MIT-SHM block would,
// under the client's id.
struct ClientSegment {
    static constexpr uint32_t id = 0x200009;
    int shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ShmClientSegment *record = nullptr;
    ClientSegment()
    {
        record = static_cast<ShmClientSegment *>(calloc(1, sizeof(ShmClientSegment)));
        record->segmentId = id;
        record->shmid = (uint32_t)shmid;
        record->address = shmat(shmid, NULL, 0);
        linkAppend(proxyState->extensions.shmSegments, record);
        resAdd(id, resKindShmSegment, record);
    }
    ~ClientSegment()
    {
        resRemove(id, resKindNone);
        shmctl(shmid, IPC_RMID, NULL);
    }
};

TEST_P(XvBlock, ShmPutImageOfARecordedClientRecordsTheSegmentsImage)
{
    ClientSegment segment;
    ASSERT_GE(segment.shmid, 0);
    ASSERT_NE(segment.record->address, (void *)-1);
    // What of the segment an image takes: from its offset, its own size
    // when known, never past the end.
    struct Case {
        uint64_t offset, imageSize, length; // length 0: none
    } cases[] = {
        {0, 0, 4096}, {64, 100, 100}, {4000, 200, 96}, {10, 1ull << 40, 4086},
        {4095, 0, 1}, {4096, 0, 0}, {0xFFFFFFFFull, 16, 0}, {~0ull, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.imageSize));
        uint64_t length = 99;
        const uint8_t *bytes = xvShmImageBytes(segment.record, c.offset, c.imageSize, &length);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(bytes, c.length ? static_cast<uint8_t *>(segment.record->address) + c.offset
                                  : nullptr);
    }
    // A recorded client's image of a known segment is recorded (the tap) and
    // forwarded; one whose offset lies past the end is only forwarded.
    client->recordTypes[recordDrawing] = 1;
    for (uint32_t &screen : blockbed::probe.recording->recordedScreens)
        screen = 1;
    for (uint32_t offset : {64u, 4096u}) {
        SCOPED_TRACE(offset);
        blockbed::standInTaps = 0;
        int before = blockbed::probe.recorded();
        auto shmPutImage = [&](BedRequest r, uint32_t drawable) {
            return r.card32(0x52).card32(drawable).card32(0x200005).card32(ClientSegment::id)
                .card32(0x32595559).card32(offset).words(5, 0x00020002).card8(0).card8(0)
                .card16(0);
        };
        ASSERT_TRUE(bed.sendFromClient(0, shmPutImage(request(19), rootB).done()));
        EXPECT_EQ(bed.displayReceived(0, 0), shmPutImage(forwarded(19), windowB).done());
        // The port's description (the bed's probe Recording of every
        // screen exists), once with the first image, then the image.
        EXPECT_EQ(blockbed::probe.meta(metaXvPort), 1);
        EXPECT_EQ(blockbed::standInTaps, 0);
        EXPECT_EQ(blockbed::probe.recorded() - before, offset < 4096 ? 2 : 0);
        EXPECT_EQ(current(), &screenB);
    }
}

TEST_P(XvBlock, QueryExtensionAnswersTheRegisteredVersion)
{
    for (uint32_t displayMinor : {3u, 0u}) {
        Bytes body(24, 0);
        wirePut16(&body[0], 2);
        wirePut16(&body[2], displayMinor);
        Bytes got = roundTrip(request(0).done(), body);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(card16(got, 8), 2u);
        EXPECT_EQ(card16(got, 10), 2u);
    }
}

// Each list reply built once in the display's order and once as the
// client must get it.
TEST_P(XvBlock, ListsReachEitherByteOrderWhole)
{
    struct Case {
        const char *name;
        uint8_t minor;
        std::function<void(Out &)> build; // from byte 8 on
    } cases[] = {
        {"QueryAdaptors", 1, [](Out &o) {
             o.card16(2).card16(0).card32(0).card32(0).card32(0).card32(0).card32(0);
             o.card32(0x40).card16(5).card16(2).card16(1).card8(0x12).card8(0).text("Video");
             o.card32(0x21).card8(24).card8(0).card16(0);
             o.card32(0x50).card16(2).card16(4).card16(2).card8(0x11).card8(0).text("ov");
             o.card32(0x21).card8(24).card8(0).card16(0).card32(0x22).card8(16).card8(0).card16(0);
         }},
        {"QueryEncodings", 2, [](Out &o) {
             o.card16(2).card16(0).card32(0).card32(0).card32(0).card32(0).card32(0);
             o.card32(0x101).card16(8).card16(720).card16(576).card16(0).card32(25).card32(1)
                 .text("XV_IMAGE");
             o.card32(0x102).card16(3).card16(1920).card16(1080).card16(0).card32(30000)
                 .card32(1001).text("pal");
         }},
        {"QueryPortAttributes", 15, [](Out &o) {
             o.card32(2).card32(20).card32(0).card32(0).card32(0).card32(0);
             o.card32(3).card32((uint32_t)-1000).card32(1000).card32(16).text("XV_BRIGHTNESS");
             o.card32(2).card32(0).card32(1).card32(4).text("XV_");
         }},
        {"ListImageFormats", 16, [](Out &o) {
             o.card32(1).card32(0).card32(0).card32(0).card32(0).card32(0);
             o.card32(0x32595559).card8(1).card8(0).card16(0);
             for (int i = 0; i < 16; i++)
                 o.card8((uint32_t)i);
             o.card8(16).card8(1).card16(0).card8(0).card8(0).card16(0);
             o.card32(0xFF0000).card32(0xFF00).card32(0xFF).card8(1).card8(0).card16(0);
             for (uint32_t v = 1; v <= 9; v++)
                 o.card32(v);
             for (int i = 0; i < 32; i++)
                 o.card8((uint32_t)('A' + i % 26));
             o.card8(0).card8(0).card16(0).card32(0).card32(0);
         }},
        {"QueryImageAttributes", 17, [](Out &o) {
             o.card32(2).card32(1000).card16(20).card16(10).card32(0).card32(0).card32(0);
             o.card32(40).card32(20).card32(0).card32(800);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Out display{false, {}}, expected{msb, {}};
        c.build(display);
        c.build(expected);
        BedRequest sent = request(c.minor).card32(c.minor == 1 ? rootA : 0x41);
        if (c.minor == 17)
            sent.card32(0x32595559).card16(20).card16(10);
        uint32_t words = (uint32_t)(display.bytes.size() - 24) / 4;
        Bytes got = roundTrip(sent.done(), display.bytes, words);
        ASSERT_EQ(got.size(), 8 + expected.bytes.size());
        EXPECT_EQ(card32(got, 4), words);
        EXPECT_EQ(Bytes(got.begin() + 8, got.end()), expected.bytes);
    }
}

// Each event built once in the display's order and once as the client must
// get it: the port notify's value is a field of its own.
TEST_P(XvBlock, EventsReachEitherByteOrderWhole)
{
    struct Case {
        const char *name;
        uint8_t code, detail;
        std::function<void(Out &)> build; // from byte 4 on
    } cases[] = {
        {"VideoNotify", firstEvent, 2, [](Out &o) { o.card32(1000).card32(0x200123).card32(0x41); }},
        {"PortNotify", firstEvent + 1, 0,
         [](Out &o) { o.card32(2000).card32(0x41).card32(0x99).card32((uint32_t)-1000); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Out display{false, {}}, expected{msb, {}};
        c.build(display);
        c.build(expected);
        Bytes event = xPacket(c.code, c.detail, displaySequence());
        std::copy(display.bytes.begin(), display.bytes.end(), event.begin() + 4);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, event));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[0], c.code);
        EXPECT_EQ(got[1], c.detail);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 4 + (long)expected.bytes.size()),
                  expected.bytes);
    }
}

TEST_P(XvBlock, SetPortAttributeNamesItsAtomWhileRecording)
{
    // The client's classes are off: the taps reached are the descriptions,
    // which run while any Recording (the bed's probe, of every screen)
    // exists. The fake display cannot name the atom: "UNE" each time.
    for (uint32_t &screen : blockbed::probe.recording->recordedScreens)
        screen = 1;
    struct Case {
        uint32_t port;
        int ports; // port descriptions so far
    } cases[] = {{0x41, 1}, {0x99, 1}, {0x41, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        blockbed::standInTaps = 0;
        ASSERT_TRUE(bed.sendFromClient(0, request(13).card32(c.port).card32(0x55).card32(7).done()));
        EXPECT_EQ(bed.displayReceived(0, 0), forwarded(13).card32(c.port).card32(0x55).card32(7)
                                                  .done());
        EXPECT_EQ(blockbed::standInTaps, 1);
        EXPECT_EQ(blockbed::probe.meta(metaXvPort), c.ports);
    }
}

} // namespace
