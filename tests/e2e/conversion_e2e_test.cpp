// e2e/conversion_e2e_test.cpp - the YUV4MPEG2 frames the conversions make of
// a real X image are what a real encoder reads: ffmpeg takes two frames of
// xlogo's window from an Xvfb (and a picture of odd size), encodes them
// losslessly, and decoding gives back exactly the planes the conversion wrote.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "encoding/Conversions/rgb24toyuv.h"
#include "encoding/conversion.h"
#include "support/xvfb.h"
#include "xhelpers/ximage.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int width = 320, height = 200;

void destroyImage(void *data)
{
    XDestroyImage(static_cast<XImage *>(data));
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Encodes the YUV4MPEG2 stream losslessly with ffmpeg, notes what ffprobe
// reads of the video in probed, and returns the planes ffmpeg decodes.
std::string probed;

Bytes ffmpegRoundTrip(const std::string &display, const std::string &dir, const Bytes &stream)
{
    const std::string input = dir + "/in.y4m", video = dir + "/out.mkv", decoded = dir + "/out.yuv";
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
    probed.clear();
    Bytes planes;
    ClientResult encode = runXClient(display,
                                     {"ffmpeg", "-v", "error", "-y", "-f", "yuv4mpegpipe", "-i",
                                      input, "-c:v", "ffv1", video},
                                     180000);
    EXPECT_EQ(encode.exitStatus, 0) << encode.errors;
    ClientResult probe = runXClient(display,
                                    {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                     "stream=codec_name,width,height,pix_fmt,nb_read_frames", "-of",
                                     "csv=p=0", video},
                                    180000);
    EXPECT_EQ(probe.exitStatus, 0) << probe.errors;
    probed = probe.output;
    ClientResult decode = runXClient(display,
                                     {"ffmpeg", "-v", "error", "-y", "-i", video, "-f", "rawvideo",
                                      "-pix_fmt", "yuv420p", decoded},
                                     180000);
    EXPECT_EQ(decode.exitStatus, 0) << decode.errors;
    planes = readFile(decoded);
    for (const std::string &file : {input, video, decoded})
        unlink(file.c_str());
    return planes;
}

// A scratch directory that goes with everything in it, also when an
// assertion ends the test early: the table alone is 48 MiB.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char pattern[] = "/tmp/ort-y4m.XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path = pattern;
    }
    ~ScratchDir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// xlogo's window at the root's origin once it shows more than one colour
// (mapped and drawn); NULL when that never happens.
XImage *xlogoPicture(Display *display)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        XImage *image =
            XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes, ZPixmap);
        std::set<unsigned long> colours;
        for (int y = 0; image && y < height && colours.size() < 2; y++)
            for (int x = 0; x < width && colours.size() < 2; x++)
                colours.insert(XGetPixel(image, x, y));
        if (colours.size() > 1)
            return image;
        if (image)
            XDestroyImage(image);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

TEST(ConversionE2e, FfmpegReadsTheYuv4mpeg2FramesOfAnXlogoWindow)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    BackgroundClient xlogo(xvfb.display(), {"xlogo", "-geometry", "320x200+0+0"});
    ASSERT_TRUE(xlogo.ok());
    Display *display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);

    ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string &dir = scratch.path;
    setenv("XMULTIMEDIA_SUPPORT", dir.c_str(), 1);

    MultimediaPort source = {}, sink = {};
    MultimediaStream stream = {};
    stream.source = &source;
    stream.sink = &sink;
    strcpy(stream.contentType, "image/yuv4mpeg2");
    stream.description = "xlogo video";
    ASSERT_EQ(convChoose(&stream, "image/Xlib"), nullptr);
    ASSERT_EQ(stream.sinkConversion, &convTable[3]);
    void *state;
    ASSERT_EQ(convStart(stream.sinkConversion, &stream, &state), nullptr);

    Bytes written, planes;
    for (int frame = 0; frame < 2; frame++) {
        XImage *image = xlogoPicture(display);
        ASSERT_NE(image, nullptr) << "xlogo never showed";
        MediaChunk *chunk = mmChunkWrap(&stream, image, sizeof(XImage), destroyImage);
        ASSERT_NE(chunk, nullptr);
        chunk = stream.sinkConversion->convert(state, chunk);
        ASSERT_NE(chunk, nullptr) << stream.errorText;
        written.insert(written.end(), chunk->data, chunk->data + chunk->length);
        size_t size = yuv420pSize(width, height);
        ASSERT_GE(chunk->length, size);
        planes.insert(planes.end(), chunk->data + chunk->length - size,
                      chunk->data + chunk->length);
        mmChunkRelease(chunk);
    }
    XCloseDisplay(display);
    EXPECT_EQ(ffmpegRoundTrip(xvfb.display(), dir, written), planes);
    EXPECT_EQ(probed, "ffv1,320,200,yuv420p,2\n");

    // Odd sizes: the chroma planes round up, as ffmpeg reads them.
    MultimediaStream odd = stream;
    odd.framesConverted = 0;
    const ImageFormat format = {ZPixmap,  24, 32,       32,     LSBFirst,
                                LSBFirst, 32, 0xFF0000, 0xFF00, 0xFF};
    XImage *image = ximgCreateImage(&format, 5, 3);
    ASSERT_NE(image, nullptr);
    for (int i = 0; i < 15; i++)
        XPutPixel(image, i % 5, i / 5, 0x102030UL * unsigned(i + 1));
    MediaChunk *chunk =
        stream.sinkConversion->convert(state,
                                       mmChunkWrap(&odd, image, sizeof(XImage), destroyImage));
    ASSERT_NE(chunk, nullptr);
    const size_t size = yuv420pSize(5, 3);
    ASSERT_EQ(size, 15u + 2 * 3 * 2);
    written.assign(chunk->data, chunk->data + chunk->length);
    planes.assign(chunk->data + chunk->length - size, chunk->data + chunk->length);
    mmChunkRelease(chunk);
    convStop(stream.sinkConversion, state);

    EXPECT_EQ(ffmpegRoundTrip(xvfb.display(), dir, written), planes);
    EXPECT_EQ(probed, "ffv1,5,3,yuv420p,1\n");
    unsetenv("XMULTIMEDIA_SUPPORT");
}

} // namespace
