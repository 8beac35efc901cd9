// Xext/shm_test.cpp - MIT-SHM: segment records, one attachment shared by
// every id of a shmid and detached at the last reference; then the block
// against a fake display, for a client of either byte order: requests
// forwarded where the display takes segments, core images and the proxy's
// own completions and replies where it does not, and the refusals with
// nothing read or written beyond a segment.
#include "Xext/shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

#include "Proxy/model/gc.h"
#include "Xext/blockbed.h"
#include "Xext/ext_records.h"
#include "Xext/swap_message.h"

namespace {

class ShmRecords : public ExtRecords {
protected:
    void TearDown() override {
        ExtRecords::TearDown();
        for (int shmid : created)
            shmctl(shmid, IPC_RMID, NULL);
    }
    // A fresh System V segment, removed after the test.
    int newShmid() {
        int shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        EXPECT_GE(shmid, 0);
        created.push_back(shmid);
        return shmid;
    }
    static shmatt_t attachments(int shmid) {
        shmid_ds status{};
        EXPECT_EQ(shmctl(shmid, IPC_STAT, &status), 0);
        return status.shm_nattch;
    }
    // A record named by every id given, attached as ShmAttach would.
    ShmClientSegment *attach(int shmid, std::vector<uint32_t> ids, void *address = NULL) {
        auto *segment = static_cast<ShmClientSegment *>(calloc(1, sizeof(ShmClientSegment)));
        segment->segmentId = ids[0];
        segment->shmid = static_cast<uint32_t>(shmid);
        segment->extraReferences = static_cast<uint16_t>(ids.size() - 1);
        segment->address = address ? address : shmat(shmid, NULL, 0);
        EXPECT_NE(segment->address, reinterpret_cast<void *>(-1));
        append(proxyState->extensions.shmSegments, segment);
        for (uint32_t id : ids)
            EXPECT_EQ(resAdd(id, resKindShmSegment, segment), 1);
        return segment;
    }
    static std::vector<uint32_t> listed() {
        return listIds(proxyState->extensions.shmSegments,
                       [](const ShmClientSegment *s) { return s->segmentId; });
    }

    std::vector<int> created;
};

TEST_F(ShmRecords, LastOfTheIdsDetachesAndUnlinks) {
    int shared = newShmid(), other = newShmid();
    attach(other, {idOf(1)});
    attach(shared, {idOf(2), idOf(3)});
    attach(other, {idOf(4)}); // a second record of the same shmid: list order
    ASSERT_EQ(attachments(shared), 1u);
    ASSERT_EQ(listed(), (std::vector<uint32_t>{idOf(1), idOf(2), idOf(4)}));

    resRemove(idOf(2), 0); // the id that made the record goes first
    EXPECT_EQ(attachments(shared), 1u);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{idOf(1), idOf(2), idOf(4)}));
    EXPECT_EQ(resScreenOfResource(idOf(3)), nullptr);

    resRemove(idOf(3), 0);
    EXPECT_EQ(attachments(shared), 0u);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{idOf(1), idOf(4)}));

    resRemove(idOf(4), 0); // the tail
    EXPECT_EQ(attachments(other), 1u);
    EXPECT_EQ(listed(), std::vector<uint32_t>{idOf(1)});
    resFreeClient(1);
    EXPECT_EQ(attachments(other), 0u);
    EXPECT_EQ(proxyState->extensions.shmSegments, nullptr);
    ASSERT_EQ(resInitRow(1), 1);
}

TEST_F(ShmRecords, FailedDetachIsLoggedAndTheRecordStillGoes) {
    ProblemLog log;
    int notAnAttachment = 0;
    attach(newShmid(), {idOf(1)}, &notAnAttachment);
    resRemove(idOf(1), 0);
    ASSERT_EQ(ProblemLog::entries().size(), 1u);
    EXPECT_EQ(ProblemLog::entries()[0].rfind("shmdt() failed: ", 0), 0u)
        << ProblemLog::entries()[0];
    EXPECT_EQ(ProblemLog::sources()[0], "Xext/shm.cpp");
    EXPECT_EQ(proxyState->extensions.shmSegments, nullptr);
    EXPECT_EQ(entriesOfKind(resKindShmSegment), 0u);
}

TEST_F(ShmRecords, BytesOfASegmentLieWhollyInsideIt) {
    ShmClientSegment *segment = attach(newShmid(), {idOf(1)});
    auto *base = static_cast<uint8_t *>(segment->address);
    EXPECT_EQ(shmSegmentSize(segment), 4096u);
    EXPECT_EQ(shmSegmentBytes(segment, 0, 4096), base);
    EXPECT_EQ(shmSegmentBytes(segment, 4000, 96), base + 4000);
    EXPECT_EQ(shmSegmentBytes(segment, 4096, 0), base + 4096);
    EXPECT_EQ(shmSegmentBytes(segment, 4000, 97), nullptr);
    EXPECT_EQ(shmSegmentBytes(segment, 4097, 0), nullptr);
    EXPECT_EQ(shmSegmentBytes(segment, 0xFFFFFFF0u, 0x20), nullptr);
    EXPECT_EQ(shmSegmentBytes(segment, 16, UINT64_MAX - 8), nullptr);
    EXPECT_EQ(shmLookupSegment(idOf(1)), segment);
    EXPECT_EQ(shmLookupSegment(idOf(2)), nullptr);
}

// ---- The block ----

constexpr uint8_t queryVersion = 0, attachMinor = 1, detachMinor = 2, putImageMinor = 3,
                  getImageMinor = 4, createPixmapMinor = 5;
constexpr uint8_t getInputFocus = 43; // the link's round-trip marker

struct ShmBlock : BlockBed {
    void SetUp() override
    {
        install(shmInit, "MIT-SHM");
        giveScreen();
        head.realDisplay = client->links[0]->realDisplay;
        savedUsable = head.realDisplay->shmUsable;
        head.realDisplay->shmUsable = 1;
        pixmap = static_cast<ProxyPixmap *>(calloc(1, sizeof(ProxyPixmap)));
        *pixmap = ProxyPixmap{};
        pixmap->id = ours(1);
        pixmap->width = pixmap->height = 64;
        pixmap->depth = 1;
        pixmap->screen = &screen;
        pixmap->creator = client;
        ASSERT_EQ(resAdd(pixmap->id, resKindPixmap, pixmap), 1);
        auto *gc = static_cast<ProxyGC *>(calloc(1, sizeof(ProxyGC)));
        gc->id = ours(2);
        gc->depth = 1;
        gc->screen = &screen;
        ASSERT_EQ(resAdd(gc->id, resKindGC, gc), 1);
    }
    void TearDown() override
    {
        resFreeClient(client->index);
        resInitRow(client->index);
        head.realDisplay->shmUsable = savedUsable;
        BlockBed::TearDown();
        for (int shmid : created)
            shmctl(shmid, IPC_RMID, NULL);
    }
    uint32_t ours(uint32_t low) const { return client->links[0]->resourceBase | low; }
    int newShmid(size_t size = 4096, int mode = 0600)
    {
        int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | mode);
        EXPECT_GE(shmid, 0);
        created.push_back(shmid);
        return shmid;
    }
    static shmatt_t attachments(int shmid)
    {
        shmid_ds status{};
        EXPECT_EQ(shmctl(shmid, IPC_STAT, &status), 0);
        return status.shm_nattch;
    }
    BedRequest attach(uint32_t id, int shmid, uint8_t readOnly, bool asForwarded = false) const
    {
        return (asForwarded ? forwarded(attachMinor) : request(attachMinor))
            .card32(id).card32(uint32_t(shmid)).card8(readOnly).card8(0).card16(0);
    }
    // The client's attach, taken (and forwarded where the display takes it).
    void attached(uint32_t id, int shmid, uint8_t readOnly = 0)
    {
        ASSERT_TRUE(bed.sendFromClient(0, attach(id, shmid, readOnly).done()));
        Bytes toDisplay = bed.displayReceived(0, 0);
        EXPECT_EQ(toDisplay, head.realDisplay->shmUsable ? attach(id, shmid, readOnly, true).done()
                                                         : Bytes{});
    }
    // ShmPutImage of the depth-1 pixmap from a total width x height image.
    BedRequest putImage(uint32_t segment, uint32_t offset, uint32_t width, uint32_t height,
                        uint32_t srcX, uint32_t srcY, uint32_t srcWidth, uint32_t srcHeight,
                        uint8_t sendEvent = 0, uint8_t format = 1, uint8_t depth = 1) const
    {
        return request(putImageMinor)
            .card32(pixmap->id).card32(ours(2)).card16(width).card16(height).card16(srcX)
            .card16(srcY).card16(srcWidth).card16(srcHeight).card16(3).card16(4).card8(depth)
            .card8(format).card8(sendEvent).card8(0).card32(segment).card32(offset);
    }
    BedRequest getImage(uint32_t segment, uint32_t offset, uint32_t width, uint32_t height,
                        uint8_t format = 1, uint32_t planes = 1) const
    {
        return request(getImageMinor)
            .card32(pixmap->id).card16(2).card16(3).card16(width).card16(height).card32(planes)
            .card8(format).card8(0).card16(0).card32(segment).card32(offset);
    }

    ProxyPixmap *pixmap = nullptr;
    std::vector<int> created;
    uint8_t savedUsable = 0;
};
BLOCKBED_BYTE_ORDERS(ShmBlock);

TEST_P(ShmBlock, ClientsOfOneShmidShareOneAttachmentUntilBothDetach)
{
    for (uint8_t takes : {1, 0}) {
        SCOPED_TRACE(takes ? "the display takes segments" : "it does not");
        head.realDisplay->shmUsable = takes;
        int shmid = newShmid();
        attached(ours(10), shmid);
        attached(ours(11), shmid, 1); // read-only after read-write: shares the record
        EXPECT_EQ(attachments(shmid), 1u);
        ShmClientSegment *segment = shmLookupSegment(ours(11));
        ASSERT_NE(segment, nullptr);
        EXPECT_EQ(segment, shmLookupSegment(ours(10)));
        EXPECT_EQ(segment->readOnly, 0);
        for (uint32_t id : {ours(10), ours(11)}) {
            BedRequest detach = request(detachMinor).card32(id);
            ASSERT_TRUE(bed.sendFromClient(0, detach.done()));
            EXPECT_EQ(bed.displayReceived(0, 0),
                      takes ? forwarded(detachMinor).card32(id).done() : Bytes{});
            EXPECT_EQ(shmLookupSegment(id), nullptr);
        }
        EXPECT_EQ(attachments(shmid), 0u);
        EXPECT_EQ(proxyState->extensions.shmSegments, nullptr);
    }
}

TEST_P(ShmBlock, RefusedRequestsGetTheirErrorAndLeaveNoRecord)
{
    int shmid = newShmid(), readOnly = newShmid(), gone = newShmid(), closed = newShmid(4096, 0);
    shmctl(gone, IPC_RMID, NULL);
    attached(ours(20), shmid);
    attached(ours(21), readOnly, 1);
    const uint8_t badShmSeg = firstError;
    struct Case {
        const char *name;
        Bytes sent;
        uint8_t code;
        uint32_t badValue;
        uint8_t minor;
        const char *text; // in the log's X error line, or NULL
    } cases[] = {
        {"attach, read-only byte 2", attach(ours(30), shmid, 2).done(), 2, 2, attachMinor, NULL},
        {"attach, a removed segment", attach(ours(30), gone, 0).done(), 10, 0, attachMinor,
         "failed shmat()"},
        {"attach read-write after read-only", attach(ours(30), readOnly, 0).done(), 10, 0,
         attachMinor, "segment is read only"},
        {"attach, another client's id", attach(ours(30) + 0x200000, shmid, 0).done(), 14,
         ours(30) + 0x200000, attachMinor, NULL},
        {"attach, short", request(attachMinor).card32(ours(30)).card32(uint32_t(shmid)).done(),
         16, 12, attachMinor, NULL},
        {"detach, unknown", request(detachMinor).card32(ours(31)).done(), badShmSeg, ours(31),
         detachMinor, NULL},
        {"put, unknown segment", putImage(ours(31), 0, 8, 8, 0, 0, 8, 8).done(), badShmSeg,
         ours(31), putImageMinor, NULL},
        {"put, format 3", putImage(ours(20), 0, 8, 8, 0, 0, 8, 8, 0, 3).done(), 2, 3,
         putImageMinor, "invalid format"},
        {"put, depth of another drawable", putImage(ours(20), 0, 8, 8, 0, 0, 8, 8, 0, 2, 8).done(),
         8, 8, putImageMinor, "invalid depth"},
        {"put, bitmap of depth 8", putImage(ours(20), 0, 8, 8, 0, 0, 8, 8, 0, 0, 8).done(), 8, 8,
         putImageMinor, "invalid depth"},
        {"put, send-event 2", putImage(ours(20), 0, 8, 8, 0, 0, 8, 8, 2).done(), 2, 2,
         putImageMinor, NULL},
        {"put, source one column too wide", putImage(ours(20), 0, 8, 8, 1, 0, 8, 8).done(), 10, 0,
         putImageMinor, "source width too big"},
        {"put, source one row too high", putImage(ours(20), 0, 8, 8, 0, 5, 8, 4).done(), 10, 0,
         putImageMinor, "source height too big"},
        {"get, format 0", getImage(ours(20), 0, 8, 8, 0).done(), 2, 0, getImageMinor,
         "invalid pixmap format"},
        {"get, outside the pixmap", getImage(ours(20), 0, 63, 8).done(), 8, pixmap->id,
         getImageMinor, "invalid dimensions"},
        {"get, unknown segment", getImage(ours(31), 0, 8, 8).done(), badShmSeg, ours(31),
         getImageMinor, NULL},
        {"get, read-only segment", getImage(ours(21), 0, 8, 8).done(), 10, 0, getImageMinor,
         "read only"},
        {"create pixmap", request(createPixmapMinor).card32(ours(32)).card32(pixmap->id)
                              .card16(8).card16(8).card8(1).card8(0).card16(0).card32(ours(20))
                              .card32(0).done(),
         17, 0, createPixmapMinor, "unsupported feature"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Root may read any segment, as the display would let it.
    if (geteuid() != 0)
        all.push_back({"attach, a segment the client may not read",
                       attach(ours(30), closed, 1).done(), 10, 0, attachMinor, "failed shmat()"});
    for (const Case &c : all) {
        SCOPED_TRACE(c.name);
        blockbed::xErrorLines.clear();
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        ASSERT_NO_FATAL_FAILURE(expectRefused(c.code, c.badValue, c.minor));
        if (c.text) {
            ASSERT_EQ(blockbed::xErrorLines.size(), 1u);
            EXPECT_NE(blockbed::xErrorLines[0].find(c.text), std::string::npos)
                << blockbed::xErrorLines[0];
        }
    }
    EXPECT_EQ(shmLookupSegment(ours(30)), nullptr);
    EXPECT_EQ(attachments(readOnly), 1u);
}

// Where the proxy reads or writes the client's segment itself, nothing
// beyond the segment is touched: the request is refused.
TEST_P(ShmBlock, ImagesReachingPastTheSegmentAreRefusedUnread)
{
    head.realDisplay->shmUsable = 0;
    int shmid = newShmid(4096);
    attached(ours(20), shmid);
    // A 32 x 32 bitmap takes 128 bytes (rows padded to 32 bits).
    struct Case {
        const char *name;
        Bytes sent;
    } cases[] = {
        {"put, offset past the end", putImage(ours(20), 4097, 32, 32, 0, 0, 8, 8).done()},
        {"put, image running past the end", putImage(ours(20), 3969, 32, 32, 0, 0, 8, 8).done()},
        {"put, offset and size wrapping 32 bits",
         putImage(ours(20), 0xFFFFFFC0u, 32, 32, 0, 0, 8, 8).done()},
        {"get, image running past the end", getImage(ours(20), 3969, 32, 32).done()},
        {"get, offset and size wrapping 32 bits", getImage(ours(20), 0xFFFFFFC0u, 32, 32).done()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        ASSERT_NO_FATAL_FAILURE(expectRefused(10, 0, c.sent[1]));
    }
    // The last byte of the segment is the image's last: taken.
    ASSERT_TRUE(bed.sendFromClient(0, putImage(ours(20), 3968, 32, 32, 0, 0, 8, 8).done()));
    EXPECT_EQ(bed.displayReceived(0, 0)[0], 72);
}

// Where the display takes segments the request goes on as it came; where
// it does not, the bits of the source rectangle go as PutImage and the
// proxy makes the completion, with the request's own sequence number.
TEST_P(ShmBlock, PutImageForwardedOrSentAsPutImageWithItsCompletion)
{
    int shmid = newShmid();
    attached(ours(20), shmid);
    auto *bits = static_cast<uint8_t *>(shmat(shmid, NULL, 0));
    ASSERT_NE(bits, reinterpret_cast<uint8_t *>(-1));
    // A 32 x 4 bitmap at offset 8: each row's bytes are its number times 0x11.
    for (int row = 0; row < 4; row++)
        for (int i = 0; i < 4; i++)
            bits[8 + 4 * row + i] = uint8_t(0x11 * (row + 1) + i);

    ASSERT_TRUE(bed.sendFromClient(0, putImage(ours(20), 8, 32, 4, 0, 1, 32, 2, 1).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              forwarded(putImageMinor).card32(pixmap->id).card32(ours(2)).card16(32).card16(4)
                  .card16(0).card16(1).card16(32).card16(2).card16(3).card16(4).card8(1)
                  .card8(1).card8(1).card8(0).card32(ours(20)).card32(8).done());
    EXPECT_TRUE(bed.clientReceived(0).empty()) << "the display completes it";

    head.realDisplay->shmUsable = 0;
    ASSERT_TRUE(bed.sendFromClient(0, putImage(ours(20), 8, 32, 4, 0, 1, 32, 2, 1).done()));
    Bytes toDisplay = bed.displayReceived(0, 0);
    ASSERT_GE(toDisplay.size(), 32u);
    EXPECT_EQ(toDisplay[0], 72);
    EXPECT_EQ(toDisplay[1], 1) << "XY-pixmap";
    EXPECT_EQ(wireGet16(&toDisplay[12]), 32u);
    EXPECT_EQ(wireGet16(&toDisplay[14]), 2u);
    EXPECT_EQ(wireGet16(&toDisplay[16]), 3u);
    EXPECT_EQ(wireGet16(&toDisplay[18]), 4u);
    EXPECT_EQ(Bytes(toDisplay.begin() + 24, toDisplay.begin() + 32),
              Bytes(bits + 12, bits + 20)) << "rows 1 and 2";
    answerMarker();
    Bytes event = bed.clientReceived(0);
    ASSERT_EQ(event.size(), 32u);
    EXPECT_EQ(event[0], firstEvent);
    EXPECT_EQ(card16(event, 2), clientSequence());
    EXPECT_EQ(card32(event, 4), pixmap->id);
    EXPECT_EQ(card16(event, 8), putImageMinor);
    EXPECT_EQ(event[10], major);
    EXPECT_EQ(card32(event, 12), ours(20));
    EXPECT_EQ(card32(event, 16), 8u);
    shmdt(bits);
}

// Where the display cannot take the segment, a core GetImage fills it and
// the proxy answers with the reply the client expects.
TEST_P(ShmBlock, GetImageOfADisplayWithoutSegmentsFillsTheSegment)
{
    head.realDisplay->shmUsable = 0;
    int shmid = newShmid();
    attached(ours(20), shmid);
    ASSERT_TRUE(bed.sendFromClient(0, getImage(ours(20), 100, 32, 2).done()));
    Bytes toDisplay = bed.displayReceived(0, 0);
    ASSERT_EQ(toDisplay.size(), 20u);
    EXPECT_EQ(toDisplay[0], 73);
    EXPECT_EQ(toDisplay[1], 1);
    EXPECT_EQ(wireGet32(&toDisplay[4]), pixmap->id);
    EXPECT_EQ(wireGet16(&toDisplay[12]), 32u);
    EXPECT_EQ(wireGet16(&toDisplay[14]), 2u);
    Bytes reply = xPacket(1, 0, displaySequence(), 2);
    reply[1] = 1;
    for (int i = 0; i < 8; i++)
        reply[32 + i] = uint8_t(0xA0 + i);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    bed.displayReceived(0, 0);
    answerMarker(); // the proxy's reply keeps its place behind it
    Bytes answer = bed.clientReceived(0);
    ASSERT_EQ(answer.size(), 32u);
    EXPECT_EQ(answer[0], 1);
    EXPECT_EQ(answer[1], 1);
    EXPECT_EQ(card16(answer, 2), clientSequence());
    EXPECT_EQ(card32(answer, 4), 0u);
    EXPECT_EQ(card32(answer, 8), 0u) << "a pixmap has no visual";
    EXPECT_EQ(card32(answer, 12), 8u);
    auto *bits = static_cast<uint8_t *>(shmat(shmid, NULL, SHM_RDONLY));
    ASSERT_NE(bits, reinterpret_cast<uint8_t *>(-1));
    EXPECT_EQ(Bytes(bits + 100, bits + 108), Bytes(reply.begin() + 32, reply.end()));
    EXPECT_EQ(bits[108], 0) << "nothing past the image";
    shmdt(bits);
}

// The display's number of a request n requests back on the link, and
// whether an answer carrying the last number proves it done; the display's
// numbers are 16 bits wide, the link's 32.
TEST(ShmLinkAnswered, TheDisplaysSixteenBitNumberNamesOneRequest)
{
    struct Case {
        const char *name;
        uint32_t sent, lastAnswered, request;
        bool done;
    } cases[] = {
        {"nothing answered yet", 5, 0, 3, false},
        {"the request itself answered", 70, 70, 70, true},
        {"a later one answered", 70, 69, 60, true},
        {"an earlier one answered", 70, 59, 60, false},
        {"the display's number wrapped", 0x10005, 0x0002, 0xFFF0, true},
        {"wrapped, the request still ahead", 0x10005, 0x0002, 0x10004, false},
        {"the link's number wrapped", 0x00000003, 0xFFFE, 0xFFFFFFFD, true},
        {"both wrapped, still ahead", 0x00000003, 0xFFFE, 0xFFFFFFFF, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DisplayLink link{};
        link.requestsSent = c.sent;
        link.lastDisplaySequence = c.lastAnswered & 0xFFFF;
        EXPECT_EQ(shmLinkAnswered(&link, c.request), c.done);
    }
}

// The proxy's PutImage segments: attached once, images placed one after
// another, a full segment left for the next, the image that fills one past
// its half asking for a completion; a segment is filled again only once
// the display's answers prove it done, and while all are busy the image
// goes as PutImage. The display's completions of them go no further; a
// client's goes on.
TEST_P(ShmBlock, PutImageSegmentsTakeTurnsOnceTheDisplayIsDoneWithThem)
{
    const uint64_t large = 600 * 1024; // two do not fit one segment
    Bytes image(large, 0x5A);
    auto put = [&](uint64_t length) {
        return shmSendPutImage(client, &head, pixmap->id, ours(2), 3, 4, 64, 64, 1, 1,
                               image.data(), length);
    };
    struct Sent {
        uint32_t attached;          // 0: none before the image
        uint32_t segment, offset;   // of the ShmPutImage
        uint32_t sequence;          // the display's number of it
        uint8_t asks;               // for a completion
    };
    // The requests one put wrote: an optional ShmAttach (read-only for the
    // display), the ShmPutImage, and the marker that follows every half
    // megabyte of images.
    uint16_t lastMarker = 0;
    auto sent = [&]() {
        Sent s{};
        Bytes toDisplay = bed.displayReceived(0, 0);
        size_t at = 0;
        if (toDisplay.size() >= 56 && toDisplay[1] == attachMinor) {
            EXPECT_EQ(toDisplay[12], 1) << "read-only";
            s.attached = wireGet32(&toDisplay[4]);
            at = 16;
        }
        bool marker = toDisplay.size() == at + 44 && toDisplay[at + 40] == getInputFocus;
        EXPECT_EQ(toDisplay.size(), at + 40 + (marker ? 4 : 0));
        if (toDisplay.size() != at + 40 + (marker ? 4 : 0))
            return s;
        EXPECT_EQ(toDisplay[at + 1], putImageMinor);
        s.asks = toDisplay[at + 30];
        s.segment = wireGet32(&toDisplay[at + 32]);
        s.offset = wireGet32(&toDisplay[at + 36]);
        s.sequence = uint16_t(displaySequence() - (marker ? 1 : 0));
        if (marker)
            lastMarker = displaySequence();
        return s;
    };

    ASSERT_EQ(put(100), 1);
    Sent first = sent();
    EXPECT_NE(first.attached, 0u);
    EXPECT_EQ(first.segment, first.attached);
    EXPECT_EQ(first.offset, 0u);
    EXPECT_EQ(first.asks, 0);
    ASSERT_EQ(put(large), 1);
    Sent second = sent();
    EXPECT_EQ(second.attached, 0u) << "the same segment";
    EXPECT_EQ(second.segment, first.segment);
    EXPECT_EQ(second.offset, 128u) << "behind the first, on a cache line of its own";
    EXPECT_EQ(second.asks, 1) << "past the half";
    std::vector<Sent> others;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(put(large), 1);
        others.push_back(sent());
        EXPECT_NE(others.back().attached, 0u) << "the previous segment is full";
        EXPECT_EQ(others.back().offset, 0u);
    }
    EXPECT_EQ(put(large), 0) << "every segment busy";
    EXPECT_TRUE(bed.displayReceived(0, 0).empty());

    auto completion = [&](uint32_t segment, uint32_t offset, uint32_t sequence) {
        Bytes event = xPacket(firstEvent, 0, uint16_t(sequence));
        wirePut32(&event[4], pixmap->id);
        wirePut16(&event[8], putImageMinor);
        event[10] = major;
        wirePut32(&event[12], segment);
        wirePut32(&event[16], offset);
        return bed.sendFromDisplay(0, 0, event);
    };
    // The first image's completion proves only it done, not the second.
    ASSERT_TRUE(completion(first.segment, 0, first.sequence));
    EXPECT_TRUE(bed.clientReceived(0).empty()) << "the proxy's own completion";
    EXPECT_EQ(put(large), 0);
    // A later packet proves the whole segment done: it is filled again.
    ASSERT_TRUE(completion(others[0].segment, 0, others[0].sequence));
    ASSERT_EQ(put(large), 1);
    Sent again = sent();
    EXPECT_EQ(again.attached, 0u);
    EXPECT_EQ(again.segment, first.segment);
    EXPECT_EQ(again.offset, 0u);

    // The images waiting have paused the client; the last marker's answer
    // lets it go on.
    ASSERT_NE(lastMarker, 0);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, lastMarker)));
    attached(ours(20), newShmid());
    ASSERT_TRUE(completion(ours(20), 8, displaySequence()));
    Bytes event = bed.clientReceived(0);
    ASSERT_EQ(event.size(), 32u) << "the client's own completion";
    EXPECT_EQ(card32(event, 12), ours(20));
}

// Images waiting in the proxy's PutImage segments hold their client back
// as the same images waiting on the link would: a marker follows every
// half megabyte of them, the client is not read while more than a
// megabyte waits that no marker's answer has shown the display took, and
// a marker's answer lets it go on. Other answers of the display do not
// count: only those markers pace the client.
TEST_P(ShmBlock, ImagesWaitingInPutImageSegmentsPauseTheClientUntilAMarkerIsAnswered)
{
    const uint64_t imageBytes = 300 * 1024;
    Bytes image(imageBytes, 0x77);
    DisplayLink *link = client->links[0];
    std::vector<uint16_t> markers;
    auto put = [&]() {
        ASSERT_EQ(shmSendPutImage(client, &head, pixmap->id, ours(2), 0, 0, 64, 64, 1, 1,
                                  image.data(), imageBytes),
                  1);
        Bytes toDisplay = bed.displayReceived(0, 0);
        if (toDisplay.size() >= 44 && toDisplay[toDisplay.size() - 4] == getInputFocus)
            markers.push_back(displaySequence());
    };
    ASSERT_NE(client->readOrder, nullptr);
    for (int i = 0; i < 3; i++)
        ASSERT_NO_FATAL_FAILURE(put());
    ASSERT_EQ(markers.size(), 1u) << "one marker behind the first half megabyte";
    EXPECT_EQ(link->shmBytesDue, 3 * imageBytes);
    EXPECT_NE(client->readOrder, nullptr) << "900 KB waiting: still read";
    ASSERT_NO_FATAL_FAILURE(put());
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(client->readOrder, nullptr) << "1200 KB waiting: paused";

    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, markers[0])));
    EXPECT_EQ(link->shmBytesDue, 2 * imageBytes) << "the images in front of the first marker";
    EXPECT_NE(client->readOrder, nullptr) << "600 KB waiting: read again";
    EXPECT_TRUE(bed.clientReceived(0).empty()) << "the marker's answer goes no further";
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, markers[1])));
    EXPECT_EQ(link->shmBytesDue, 0u);
}

// A core PutImage too large to arrive in one read is read straight into
// one of the proxy's PutImage segments: the display gets a ShmPutImage of
// the image where it lies, behind the request's own header, on a cache
// line of its own; the same in BIG-REQUESTS form.
TEST_P(ShmBlock, LargeCorePutImageIsReadStraightIntoASegment)
{
    const uint32_t savedThreshold = shmPutImageThreshold;
    shmPutImageThreshold = 4096;
    pixmap->width = pixmap->height = 1024; // a bitmap of 128 KB
    client->bigRequests = 1;
    const uint32_t imageBytes = 1024 / 8 * 1024;
    int shmid = -1;
    for (bool bigForm : {false, true}) {
        SCOPED_TRACE(bigForm ? "BIG-REQUESTS form" : "ordinary form");
        const uint8_t fill = bigForm ? 0xC3 : 0x3C;
        BedRequest put(msb, 72, 1); // XYPixmap
        put.card32(pixmap->id).card32(ours(2)).card16(1024).card16(1024).card16(0).card16(0)
            .card8(0).card8(1).card16(0);
        put.bytes.insert(put.bytes.end(), imageBytes, fill);
        Bytes sent = put.done();
        if (bigForm) {
            sent[2] = sent[3] = 0;
            sent.insert(sent.begin() + 4, 4, 0);
            uint32_t words = uint32_t(sent.size() / 4);
            wirePut16(&sent[msb ? 6 : 4], words & 0xFFFF, msb);
            wirePut16(&sent[msb ? 4 : 6], words >> 16, msb);
        }
        ASSERT_TRUE(bed.sendFromClient(0, sent));
        Bytes toDisplay = bed.displayReceived(0, 0);
        size_t at = 0;
        if (shmid < 0) {
            ASSERT_EQ(toDisplay.size(), 56u) << "the segment's ShmAttach first";
            ASSERT_EQ(toDisplay[1], attachMinor);
            shmid = int(wireGet32(&toDisplay[8]));
            at = 16;
        }
        ASSERT_EQ(toDisplay.size(), at + 40) << "no PutImage: the image went by the segment";
        EXPECT_EQ(toDisplay[at + 1], putImageMinor);
        EXPECT_EQ(wireGet16(&toDisplay[at + 12]), 1024u);
        EXPECT_EQ(wireGet16(&toDisplay[at + 22]), 1024u);
        uint32_t offset = wireGet32(&toDisplay[at + 36]);
        EXPECT_EQ(offset % 64, 0u);
        auto *bytes = static_cast<uint8_t *>(shmat(shmid, NULL, SHM_RDONLY));
        ASSERT_NE(bytes, reinterpret_cast<uint8_t *>(-1));
        EXPECT_EQ(bytes[offset - 24], 72) << "read where the request came, not copied there";
        EXPECT_EQ(std::count(bytes + offset, bytes + offset + imageBytes, fill),
                  std::ptrdiff_t(imageBytes));
        shmdt(bytes);
    }
    shmPutImageThreshold = savedThreshold;
}

// A room lent out for a request still arriving outlives the link's pool:
// the link may close first, and the room stays writable until it comes
// back (the sanitizer sees the rest).
TEST_P(ShmBlock, ARoomLentOutOutlivesItsLinksPool)
{
    const uint32_t savedThreshold = shmPutImageThreshold;
    shmPutImageThreshold = 4096;
    const uint32_t length = 24 + 256 * 1024;
    Bytes header = BedRequest(false, 72, 2).card32(pixmap->id).card32(ours(2)).card16(2048)
                       .card16(1024).card16(0).card16(0).card8(0).card8(1).card16(0).done();
    ShmPool *lender = NULL;
    uint8_t *room = shmLendRequestRoom(client, header.data(), uint32_t(header.size()), length, 0,
                                       &lender);
    ASSERT_NE(room, nullptr);
    ASSERT_NE(lender, nullptr);
    ShmPool *second = NULL;
    EXPECT_EQ(shmLendRequestRoom(client, header.data(), uint32_t(header.size()), length, 0,
                                 &second),
              nullptr)
        << "one room at a time";
    shmFreeLinkPool(client->links[0]);
    memset(room, 0xA5, length);
    shmReturnRequestRoom(lender);
    shmPutImageThreshold = savedThreshold;
}

// A room held past its request (a Recording's workers read the image
// later) keeps its segment: the pool does not fill it again, though the
// display is done with it, until every hold is let go of; bytes outside the
// room cannot be held. A link that closes while a room is held leaves the
// segment attached until the hold goes (the sanitizer sees the rest).
TEST_P(ShmBlock, ARoomHeldPastItsRequestKeepsItsSegmentUntilLetGoOf)
{
    const uint32_t savedThreshold = shmPutImageThreshold;
    shmPutImageThreshold = 4096;
    const uint32_t length = 24 + 600 * 1024; // two do not fit one segment
    Bytes header = BedRequest(false, 72, 2).card32(pixmap->id).card32(ours(2)).card16(2400)
                       .card16(1024).card16(0).card16(0).card8(0).card8(1).card16(0).done();
    Bytes image(length - 24, 0x5A);
    auto put = [&]() {
        int sent = shmSendPutImage(client, &head, pixmap->id, ours(2), 3, 4, 64, 64, 1, 1,
                                   image.data(), image.size());
        bed.displayReceived(0, 0);
        return sent;
    };
    auto lend = [&](ShmPool **lender) {
        return shmLendRequestRoom(client, header.data(), uint32_t(header.size()), length, 0,
                                  lender);
    };
    ShmPool *lender = NULL;
    uint8_t *room = lend(&lender);
    ASSERT_NE(room, nullptr);
    ShmRoomHold *hold = shmHoldRequestRoom(client, room, length);
    ASSERT_NE(hold, nullptr);
    shmReturnRequestRoom(lender);
    shmFreeLinkPool(client->links[0]);
    memset(room, 0xA5, length); // still attached
    shmLetGoOfRoom(hold);

    room = lend(&lender); // in a new pool
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(shmHoldRequestRoom(client, room + 24, length), nullptr) << "past the room";
    ShmRoomHold *holds[2] = {shmHoldRequestRoom(client, room + 24, length - 24),
                             shmHoldRequestRoom(client, room + 24, length - 24)};
    ASSERT_NE(holds[0], nullptr);
    ASSERT_NE(holds[1], nullptr);
    shmReturnRequestRoom(lender);
    EXPECT_EQ(shmHoldRequestRoom(client, room + 24, length - 24), nullptr) << "returned";
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(put(), 1) << "the other segments, " << i;
    EXPECT_EQ(put(), 0) << "the held segment is not filled again";
    shmLetGoOfRoom(holds[0]);
    EXPECT_EQ(put(), 0) << "still held once";
    shmLetGoOfRoom(holds[1]);
    EXPECT_EQ(put(), 1) << "filled again once let go of";

    shmPutImageThreshold = savedThreshold;
}

TEST_P(ShmBlock, QueryVersionOffersNoSharedPixmaps)
{
    Bytes body(16, 0);
    body[0] = 1;            // version 1.2 of the display
    body[2] = 2;
    body[4] = 0xE8;         // uid 1000
    body[5] = 0x03;
    body[6] = 100;          // gid 100
    body[8] = 2;            // ZPixmap
    ASSERT_TRUE(bed.sendFromClient(0, request(queryVersion).done()));
    bed.displayReceived(0, 0);
    Bytes fromDisplay = xPacket(1, 0, displaySequence());
    fromDisplay[1] = 1; // the display offers shared pixmaps
    wirePut16(&fromDisplay[8], 1);
    std::copy(body.begin(), body.end(), fromDisplay.begin() + 8);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, fromDisplay));
    Bytes reply = bed.clientReceived(0);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(card16(reply, 2), clientSequence());
    EXPECT_EQ(reply[1], 0);
    EXPECT_EQ(card16(reply, 8), 1u);
    EXPECT_EQ(card16(reply, 10), 1u);
    EXPECT_EQ(card16(reply, 12), 1000u);
    EXPECT_EQ(card16(reply, 14), 100u);
    EXPECT_EQ(reply[16], 2);
}

} // namespace
