// Threaded sinks under load (also run under ThreadSanitizer): four workers
// convert and write a stream's chunks, yet a reader of the sink sees them in
// the order they were written, the YUV4MPEG2 header with the first frame
// written; and a writer that floods a sink nobody reads stops at the queue's
// bound instead of growing the proxy's memory.
#include <gtest/gtest.h>

#include "encoding/Conversions/rgb24toyuv.h"
#include "encoding/mmbed.h"
#include "xhelpers/ximage.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The reading end of a FIFO that a stream's sink writes as its device: it
// is open before the stream opens its end, and reads (on a thread) once
// started, until told to finish and the writer has closed.
struct FifoReader {
    int fd = -1;
    Bytes bytes;
    std::thread thread;
    std::atomic<bool> finishing{false};

    explicit FifoReader(const std::string &path)
    {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
    }
    ~FifoReader() { finish(); }

    void start()
    {
        thread = std::thread([this] {
            unsigned char buffer[65536];
            for (;;) {
                struct pollfd wanted = {fd, POLLIN, 0};
                poll(&wanted, 1, 10);
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0)
                    bytes.insert(bytes.end(), buffer, buffer + n);
                else if (finishing && (n == 0 || errno == EAGAIN))
                    return;
            }
        });
    }
    // After the stream closed its end: the rest is read, then the descriptor closed.
    void finish()
    {
        finishing = true;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

class ThreadedSinks : public MultimediaBed {};

TEST_F(ThreadedSinks, WritesKeepTheirOrderOnFourWorkers)
{
    const std::string fifo = dir + "/sink";
    FifoReader reader(fifo);
    loadProfiles("");
    std::string settings = "QVTwritePath=" + fifo + " QVTwriteThreaded=1";
    MultimediaStream *stream = startStream(settings.c_str(), NULL, 0x2);
    ASSERT_NE(stream, nullptr);
    reader.start();
    Bytes expected;
    for (uint32_t i = 0; i < 3000; i++) {
        Bytes piece(1 + (i * 7919) % 3001);
        for (size_t k = 0; k < piece.size(); k++)
            piece[k] = (unsigned char)(i * 31 + k);
        expected.insert(expected.end(), piece.begin(), piece.end());
        MediaChunk *chunk = mmChunkNew(stream, piece.data(), piece.size());
        ASSERT_NE(chunk, nullptr);
        mmWriteData(chunk, 1);
        mmChunkRelease(chunk);
    }
    EXPECT_EQ(mmStopStream(stream), nullptr);
    ASSERT_TRUE(mmCloseWait(60000));
    reader.finish();
    EXPECT_EQ(reader.bytes.size(), expected.size());
    EXPECT_TRUE(reader.bytes == expected) << "the chunks arrived out of order";
    destroy(stream);
}

const ImageFormat trueColor = {ZPixmap, 24, 32, 32, LSBFirst, LSBFirst, 32, 0xFF0000, 0xFF00, 0xFF};

void destroyImage(void *data)
{
    XDestroyImage(static_cast<XImage *>(data));
}

// The planes of a width x height picture of one colour.
Bytes solidPlanes(int width, int height, unsigned long pixel)
{
    Bytes rgb;
    for (int i = 0; i < width * height; i++)
        rgb.insert(rgb.end(), {(unsigned char)(pixel >> 16), (unsigned char)(pixel >> 8),
                               (unsigned char)pixel});
    Bytes planes(yuv420pSize(width, height));
    yuvFromRgb24(rgb.data(), width, height, planes.data());
    return planes;
}

TEST_F(ThreadedSinks, TheYuv4mpeg2HeaderGoesWithTheFirstFrameWritten)
{
    setenv("XMULTIMEDIA_SUPPORT", dir.c_str(), 1);
    ASSERT_EQ(yuvLoadCache(), nullptr);
    const std::string fifo = dir + "/video";
    FifoReader reader(fifo);
    loadProfiles("");
    std::string settings =
        "QVTwritePath=" + fifo + " QVTwriteThreaded=1 QVTcontentType=image/yuv4mpeg2";
    MultimediaStream *stream = startStream(settings.c_str(), "image/Xlib", 0x2);
    ASSERT_NE(stream, nullptr);
    reader.start();
    // A large first frame and small ones behind it, written at once: workers
    // finish small ones before the first.
    struct Frame {
        int width, height;
        unsigned long pixel;
    };
    std::vector<Frame> frames = {{1280, 960, 0x102030}};
    for (int i = 0; i < 40; i++)
        frames.push_back({4, 2, 0x00FF00u + unsigned(i)});
    std::string header = "YUV4MPEG2 W1280 H960 F24:1 Ip A1:1\n";
    Bytes expected(header.begin(), header.end());
    std::vector<MediaChunk *> chunks;
    for (const Frame &frame : frames) {
        XImage *image = ximgCreateImage(&trueColor, frame.width, frame.height);
        ASSERT_NE(image, nullptr);
        for (int y = 0; y < frame.height; y++)
            for (int x = 0; x < frame.width; x++)
                XPutPixel(image, x, y, frame.pixel);
        chunks.push_back(mmChunkWrap(stream, image, sizeof(XImage), destroyImage));
        ASSERT_NE(chunks.back(), nullptr);
        const char marker[] = "FRAME\n";
        expected.insert(expected.end(), marker, marker + 6);
        Bytes planes = solidPlanes(frame.width, frame.height, frame.pixel);
        expected.insert(expected.end(), planes.begin(), planes.end());
    }
    for (MediaChunk *chunk : chunks) {
        mmWriteData(chunk, 1);
        mmChunkRelease(chunk);
    }
    EXPECT_EQ(mmStopStream(stream), nullptr);
    ASSERT_TRUE(mmCloseWait(60000));
    reader.finish();
    EXPECT_EQ(reader.bytes.size(), expected.size());
    EXPECT_TRUE(reader.bytes == expected);
    destroy(stream);
    yuvUnmapCache();
    unsetenv("XMULTIMEDIA_SUPPORT");
}

TEST_F(ThreadedSinks, AFloodAgainstAStalledSinkStopsAtTheBound)
{
    const std::string fifo = dir + "/stalled";
    FifoReader reader(fifo);
    loadProfiles("");
    std::string settings = "QVTwritePath=" + fifo + " QVTwriteThreaded=1";
    MultimediaStream *stream = startStream(settings.c_str(), NULL, 0x2);
    ASSERT_NE(stream, nullptr);
    const size_t chunkSize = size_t(1) << 20;
    const int chunks = 48; // three times the bound
    // Everything is made before the flood: a sink that takes nothing for
    // fdWriteWaitMs fails its stream, so the flood up to the bound and the
    // checks there must not wait for work a loaded machine makes slow.
    Bytes expected;
    std::vector<MediaChunk *> pieces;
    for (int i = 0; i < chunks; i++) {
        Bytes piece(chunkSize, (unsigned char)('A' + i % 26));
        piece[0] = (unsigned char)i;
        expected.insert(expected.end(), piece.begin(), piece.end());
        pieces.push_back(mmChunkNew(stream, piece.data(), piece.size()));
        ASSERT_NE(pieces.back(), nullptr);
    }
    std::atomic<int> written{0};
    std::thread flood([&] {
        for (MediaChunk *chunk : pieces) {
            mmWriteData(chunk, 1);
            mmChunkRelease(chunk);
            written++;
        }
    });
    auto queued = [&] { return std::atomic_ref<size_t>(stream->queuedBytes).load(); };
    auto failure = [&] {
        return std::string(std::atomic_ref<bool>(stream->error).load() ? stream->errorText : "");
    };
    EXPECT_TRUE(waitUntil([&] { return queued() >= mmWriteQueueLimit; })) << failure();
    EXPECT_FALSE(mmCanWrite(stream));
    // Nothing more goes in while nobody reads: the writer waits at the bound.
    EXPECT_LE(queued(), mmWriteQueueLimit + chunkSize);
    EXPECT_LE(written.load(), int(mmWriteQueueLimit / chunkSize) + 1);
    // The reader grows its buffer no more while it reads, and the stream
    // stops only once all is written: a stopping sink waits mmCloseStall
    // for a reader that takes nothing, not as long as a running one.
    reader.bytes.reserve(expected.size());
    reader.start();
    flood.join();
    EXPECT_EQ(written.load(), chunks);
    EXPECT_TRUE(waitUntil([&] { return queued() == 0; }, 300)) << failure();
    EXPECT_EQ(mmStopStream(stream), nullptr) << failure();
    ASSERT_TRUE(mmCloseWait(60000));
    reader.finish();
    EXPECT_EQ(reader.bytes.size(), expected.size());
    EXPECT_TRUE(reader.bytes == expected);
    EXPECT_EQ(queued(), 0u);
    destroy(stream);
}

} // namespace
