// Multimedia streams end to end with real commands: sinks that run `cat`
// into a file in the three write modes, two streams on one encoder process,
// encoders that exit or never open their pipes, SIGTERM at stop, sources
// read on demand, devices with their OSS set-up, and the texts of bad input.
// Every case checks that nothing is left behind: no descriptor, no pipe or
// log file, no child.
#include <gtest/gtest.h>

#include "encoding/multimedia.h"
#include "encoding/mmbed.h"
#include "encoding/oss.h"
#include "runtime/system.h"
#include "xhelpers/ximage.h"

#include <X11/Xutil.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

class MultimediaStreams : public MultimediaBed {};

// 1 MB (and a little) of bytes that differ from their neighbours.
Bytes patternBytes(size_t n)
{
    Bytes bytes(n);
    uint32_t state = 12345;
    for (unsigned char &byte : bytes) {
        state = state * 1103515245 + 12345;
        byte = (unsigned char)(state >> 16);
    }
    return bytes;
}

// Writes the bytes in pieces of uneven sizes, each repeat times; returns
// what the sink must receive.
Bytes writeInPieces(MultimediaStream *stream, const Bytes &bytes, unsigned repeat)
{
    static const size_t pieces[] = {1, 4093, 65537, 7, 100003, 333};
    Bytes written;
    for (size_t at = 0, i = 0; at < bytes.size(); i++) {
        size_t n = std::min(pieces[i % 6], bytes.size() - at);
        MediaChunk *chunk = mmChunkNew(stream, bytes.data() + at, n);
        EXPECT_NE(chunk, nullptr);
        if (chunk == nullptr)
            break;
        mmWriteData(chunk, repeat);
        mmChunkRelease(chunk);
        for (unsigned r = 0; r < std::max(repeat, 1u); r++)
            written.insert(written.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
        at += n;
    }
    return written;
}

// The sink's bytes arrive whole by the time the stream has stopped: buffered
// data is flushed and the encoder finishes its input before it is ended.
TEST_F(MultimediaStreams, TheCatSinkGetsExactBytesInEveryWriteMode)
{
    const std::string out = dir + "/out";
    // slowsink starts reading its standard input late, when the stream may
    // have closed it already.
    writeFile(dir + "/slowsink.py",
              "import os, select, sys, time\n"
              "time.sleep(0.3)\n"
              "out = open(sys.argv[1], 'wb')\n"
              "while True:\n"
              "    select.select([0], [], [])\n"
              "    try:\n"
              "        data = os.read(0, 65536)\n"
              "    except BlockingIOError:\n"
              "        continue\n"
              "    if not data:\n"
              "        break\n"
              "    out.write(data)\n");
    loadProfiles("Name = catsink\n"
                 "QVTwriteCmd = \"cat \\\"$QVTwritePipe\\\" > " + out + "\"\n"
                 "Name = slowsink\n"
                 "QVTwriteCmd = \"python3 " + dir + "/slowsink.py " + out + "\"\n");
    uint32_t grace = mmEncoderGrace;
    mmEncoderGrace = 60000; // however loaded the machine
    const Bytes mega = patternBytes(1000003), small = patternBytes(70001);
    struct Case {
        const char *name;
        const char *settings;
        unsigned options;
        const Bytes *data;
        unsigned repeat;
        bool arrives; // false: nothing may reach the file
    } cases[] = {
        {"threaded", "catsink QVTwriteThreaded=1", 0x2, &mega, 1, true},
        {"threaded by option", "catsink", 0x6, &mega, 1, true},
        {"buffered", "catsink QVTwriteBuffered=1", 0x6, &mega, 1, true},
        {"direct", "catsink", 0x2, &mega, 1, true},
        {"direct, repeat 3", "catsink", 0x2, &small, 3, true},
        {"threaded, repeat 3", "catsink QVTwriteThreaded=1", 0x2, &small, 3, true},
        {"buffered, repeat 3", "catsink QVTwriteBuffered=1", 0x2, &small, 3, true},
        {"slow encoder", "slowsink", 0x2, &small, 1, true},
        {"off", "catsink QVTwriteOff=1", 0x6, &mega, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(out.c_str());
        MultimediaStream *stream = startStream(c.settings, NULL, c.options);
        ASSERT_NE(stream, nullptr);
        Bytes expected = writeInPieces(stream, *c.data, c.repeat);
        EXPECT_EQ(mmStopStream(stream), nullptr);
        ASSERT_TRUE(mmCloseWait(120000));
        if (c.arrives) {
            Bytes got = fileBytes(out);
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        } else {
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "the off sink ran its command";
        }
        destroy(stream);
        expectNothingLeft();
    }
    mmEncoderGrace = grace;
}

TEST_F(MultimediaStreams, TwoStreamsShareOneEncoderWithTwoPipes)
{
    const std::string first = dir + "/first", second = dir + "/second";
    writeFile(dir + "/sink.sh", "cat \"$QVTwritePipe\" > \"$1\" & cat \"$QVTwritePipe2\" > \"$2\" &"
                                " wait\n");
    loadProfiles("Name = dual\nQVTcontentType = audio/pcm16le\nQVTwritePipes = 2\n"
                 "QVTwriteCmd = \"sh " + dir + "/sink.sh " + first + " " + second + "\"\n");
    MultimediaStream *typed = startStream("dual", "audio/pcm16le", 0x2);
    MultimediaStream *untyped = startStream("dual", NULL, 0x2);
    ASSERT_NE(typed, nullptr);
    ASSERT_NE(untyped, nullptr);
    EXPECT_EQ(typed->sink, untyped->sink);
    pid_t encoder = typed->sink->child;
    EXPECT_GT(encoder, 0);
    EXPECT_FALSE(typed->usesSecondPipe);
    EXPECT_TRUE(untyped->usesSecondPipe);
    const Bytes one = writeInPieces(typed, patternBytes(70001), 1);
    const Bytes two = writeInPieces(untyped, {'s', 'e', 'c', 'o', 'n', 'd'}, 1);
    EXPECT_TRUE(waitUntil([&] { return fileBytes(first).size() >= one.size(); }));
    EXPECT_TRUE(waitUntil([&] { return fileBytes(second).size() >= two.size(); }));
    EXPECT_TRUE(fileBytes(first) == one);
    EXPECT_TRUE(fileBytes(second) == two);
    // The encoder stays while one of its streams does.
    EXPECT_EQ(mmStopStream(typed), nullptr);
    EXPECT_EQ(kill(encoder, 0), 0);
    destroy(typed);
    EXPECT_EQ(mmStopStream(untyped), nullptr);
    ASSERT_TRUE(mmCloseWait(60000));
    EXPECT_NE(kill(encoder, 0), 0);
    destroy(untyped);
    expectNothingLeft();
}

TEST_F(MultimediaStreams, AnExitingEncoderGivesItsExitTextWithTheLog)
{
    loadProfiles("");
    struct Case {
        const char *name;
        const char *settings;
        unsigned options;
        const char *expected;
    } cases[] = {
        {"sink", "QVTdescription_en=enc QVTwriteCmd=\"sh -c 'echo broken encoder >&2; exit 3'\"",
         0x2, "enc exited with code 3: broken encoder "},
        {"source after its output",
         "QVTdescription_en=src QVTreadCmd=\"sh -c 'printf data; echo gone >&2; exit 4'\"", 0x1,
         "src exited with code 4: gone "},
        {"not installed", "QVTdescription_en=none QVTwriteCmd=no-such-encoder-here", 0x2,
         "none exited with code 127: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *message = NULL;
        MultimediaStream *stream = mmOpenStream(c.settings, NULL, c.options, &message);
        ASSERT_NE(stream, nullptr) << message;
        track(stream);
        const char *failure = mmStartStream(stream);
        std::string read;
        // The source's output is read before its end is told.
        EXPECT_TRUE(waitUntil([&] {
            if (stream->source->reads && failure == NULL) {
                const unsigned char *data;
                long n;
                failure = mmReadData(stream, &data, &n);
                if (n > 0)
                    read.append(reinterpret_cast<const char *>(data), size_t(n));
            }
            return mmStreamError(stream) != NULL;
        }));
        std::string error = mmStreamError(stream) ? mmStreamError(stream) : "";
        EXPECT_EQ(error.substr(0, strlen(c.expected)), c.expected);
        if (stream->source->reads) {
            EXPECT_EQ(read, "data");
        }
        destroy(stream);
        expectNothingLeft();
    }
}

TEST_F(MultimediaStreams, EncodersSeeTheirPipesPidsAndSettings)
{
    const std::string seen = dir + "/seen";
    loadProfiles("Name = QVTdefaultSettings\nMine = default\nOther = fromdefault\n");
    // A source tells on its standard output, a sink into a file.
    MultimediaStream *source = startStream(
        "Mine=stream QVTreadCmd=\"sh -c 'echo $QVTreadPid $QVTreadPipe $Mine $Other'\"", NULL,
        0x1);
    ASSERT_NE(source, nullptr);
    const std::string expectedSource = std::to_string(source->source->child) + " " +
                                       source->source->pipePath + " stream fromdefault\n";
    std::string told;
    EXPECT_TRUE(waitUntil([&] {
        const unsigned char *data;
        long n;
        const char *failure = mmReadData(source, &data, &n);
        if (n > 0)
            told.append(reinterpret_cast<const char *>(data), size_t(n));
        return failure != NULL;
    }));
    EXPECT_EQ(told, expectedSource);
    destroy(source);

    std::string settings = "QVTwritePipes=2 QVTwriteCmd=\"sh -c 'echo $QVTwritePid $QVTwritePipe "
                           "$QVTwritePipe2 $Mine > " + seen +
                           "; exec cat \\\"$QVTwritePipe2\\\" > /dev/null'\"";
    MultimediaStream *sink = startStream(settings.c_str(), NULL, 0x2);
    ASSERT_NE(sink, nullptr);
    const std::string expectedSink = std::to_string(sink->sink->child) + " " +
                                     sink->sink->pipePath + " " + sink->sink->pipePath2 +
                                     " default\n";
    EXPECT_TRUE(waitUntil([&] { return fileBytes(seen).size() >= expectedSink.size(); }));
    Bytes got = fileBytes(seen);
    EXPECT_EQ(std::string(got.begin(), got.end()), expectedSink);
    destroy(sink);
    expectNothingLeft();
}

// The encoder of the first stream closes its input and lives on: the write
// that meets the broken pipe ends that stream alone, and the signal ends
// nothing.
TEST_F(MultimediaStreams, ABrokenPipeEndsOnlyTheStreamThatWroteIntoIt)
{
    const std::string out = dir + "/out";
    loadProfiles("");
    MultimediaStream *broken = startStream(
        "QVTdescription_en=deaf QVTwriteCmd=\"sh -c 'exec 0<&-; exec sleep 30'\"", NULL, 0x2);
    std::string settings = "QVTdescription_en=fine QVTwriteCmd=\"cat \\\"$QVTwritePipe\\\" > " + out + "\"";
    MultimediaStream *fine = startStream(settings.c_str(), NULL, 0x2);
    ASSERT_NE(broken, nullptr);
    ASSERT_NE(fine, nullptr);
    const Bytes data = patternBytes(1000);
    Bytes written;
    EXPECT_TRUE(waitUntil([&] {
        writeInPieces(broken, data, 1);
        Bytes more = writeInPieces(fine, data, 1);
        written.insert(written.end(), more.begin(), more.end());
        return mmStreamError(broken) != NULL;
    }));
    EXPECT_STREQ(mmStreamError(broken), "Broken pipe in deaf stream");
    EXPECT_GT(broken->sink->child, 0) << "the encoder lives on";
    EXPECT_EQ(mmStreamError(fine), nullptr);
    EXPECT_EQ(mmStopStream(fine), nullptr);
    ASSERT_TRUE(mmCloseWait(60000));
    EXPECT_TRUE(fileBytes(out) == written);
    destroy(fine);
    destroy(broken);
    expectNothingLeft();
}

TEST_F(MultimediaStreams, StopSendsSigtermToTheEncoder)
{
    const std::string mark = dir + "/terminated", ready = dir + "/ready";
    loadProfiles("");
    std::string settings = "QVTwriteCmd=\"sh -c 'trap \\\"echo term > " + mark +
                           "; exit 0\\\" TERM; touch " + ready +
                           "; while :; do sleep 0.05; done'\"";
    MultimediaStream *stream = startStream(settings.c_str(), NULL, 0x2);
    ASSERT_NE(stream, nullptr);
    // An encoder that does not end when its input does.
    ASSERT_TRUE(waitUntil([&] { return access(ready.c_str(), F_OK) == 0; }));
    EXPECT_NE(access(mark.c_str(), F_OK), 0);
    EXPECT_EQ(mmStopStream(stream), nullptr);
    ASSERT_TRUE(mmCloseWait(60000));
    EXPECT_EQ(fileBytes(mark), (Bytes{'t', 'e', 'r', 'm', '\n'}));
    destroy(stream);
    expectNothingLeft();

    // One that ignores SIGTERM is killed, rather than the stop waiting on it.
    unlink(ready.c_str());
    settings = "QVTwriteCmd=\"sh -c 'trap \\\"\\\" TERM; touch " + ready +
               "; while :; do sleep 0.05; done'\"";
    stream = startStream(settings.c_str(), NULL, 0x2);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(waitUntil([&] { return access(ready.c_str(), F_OK) == 0; }));
    EXPECT_EQ(mmStopStream(stream), nullptr);
    destroy(stream);
    expectNothingLeft();
}

// An encoder that never reads its input: the stop hands what may wait to
// the background and returns at once; there the queued or buffered data is
// dropped once the sink took nothing for mmCloseStall, and the encoder is
// ended and reaped within its grace.
TEST_F(MultimediaStreams, TheStopOfASinkThatNeverReadsEndsInTheBackground)
{
    loadProfiles("Name = deaf\nQVTwriteCmd = \"sleep 600\"\n");
    uint32_t stall = mmCloseStall, grace = mmEncoderGrace;
    // The encoder's grace outlasts the bound of the stop's return twice:
    // ended in the foreground, the stop would take longer.
    mmCloseStall = 300;
    mmEncoderGrace = 2000;
    struct Case {
        const char *settings;
        unsigned options;
    } cases[] = {{"deaf", 0x6}, {"deaf QVTwriteBuffered=1", 0x2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        MultimediaStream *stream = startStream(c.settings, NULL, c.options);
        ASSERT_NE(stream, nullptr);
        pid_t encoder = stream->sink->child;
        writeInPieces(stream, patternBytes(1 << 20), 1); // far more than a pipe holds
        auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(mmStopStream(stream), nullptr);
        destroy(stream);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
        EXPECT_EQ(kill(encoder, 0), 0) << "ended in the foreground";
        EXPECT_TRUE(mmCloseWait(60000));
        EXPECT_NE(kill(encoder, 0), 0);
        expectNothingLeft();
    }
    mmCloseStall = stall;
    mmEncoderGrace = grace;
}

// A writer that must not wait writes while the sink is not full: a sink
// that never reads turns full once it holds the bound, queued or buffered,
// and not before, and no write up to there waits.
TEST_F(MultimediaStreams, ASinkThatNeverReadsIsFullAtItsBound)
{
    loadProfiles("Name = deaf\nQVTwriteCmd = \"sleep 600\"\n");
    uint32_t stall = mmCloseStall, grace = mmEncoderGrace;
    mmCloseStall = 300;
    mmEncoderGrace = 300;
    struct Case {
        const char *settings;
        unsigned options;
    } cases[] = {{"deaf", 0x6}, {"deaf QVTwriteBuffered=1", 0x2}};
    const Bytes piece(size_t(1) << 20, 'p');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        MultimediaStream *stream = startStream(c.settings, NULL, c.options);
        ASSERT_NE(stream, nullptr);
        size_t written = 0;
        auto before = std::chrono::steady_clock::now();
        while (!mmSinkFull(stream) && written < 4 * mmWriteQueueLimit) {
            MediaChunk *chunk = mmChunkNew(stream, piece.data(), piece.size());
            ASSERT_NE(chunk, nullptr);
            mmWriteData(chunk, 1);
            mmChunkRelease(chunk);
            written += piece.size();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
        EXPECT_TRUE(mmSinkFull(stream));
        // What the pipe took does not count; past the bound by one write.
        EXPECT_GE(written, mmWriteQueueLimit);
        EXPECT_LE(written, mmWriteQueueLimit + (size_t(2) << 20));
        EXPECT_EQ(mmStreamError(stream), nullptr);
        EXPECT_EQ(mmStopStream(stream), nullptr);
        destroy(stream);
        EXPECT_TRUE(mmCloseWait(60000));
        expectNothingLeft();
    }
    mmCloseStall = stall;
    mmEncoderGrace = grace;
}

TEST_F(MultimediaStreams, AnEncoderThatNeverOpensItsPipesTimesOut)
{
    loadProfiles("");
    uint32_t saved = mmPipeWaitLimit;
    mmPipeWaitLimit = 200000; // 13 s in the program, 0.4 s here
    const char *message = NULL;
    MultimediaStream *stream =
        mmOpenStream("QVTwritePipes=2 QVTwriteCmd=\"sleep 30\"", NULL, 0x2, &message);
    ASSERT_NE(stream, nullptr) << message;
    track(stream);
    const char *failure = mmStartStream(stream);
    mmPipeWaitLimit = saved;
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(std::string(failure), std::string("Timeout reached when executing: sleep 30 (") +
                                        msgErrno(ENXIO) + ")");
    EXPECT_EQ(stream->sink->child, 0);
    destroy(stream);
    expectNothingLeft();
}

TEST_F(MultimediaStreams, SourcesAreReadOnDemand)
{
    // More than a pipe holds: the command waits for the reads.
    loadProfiles("Name = noise\nQVTreadCmd = \"head -c 300000 /dev/urandom\"\n"
                 "QVTreadSize = 4096\n");
    MultimediaStream *stream = startStream("noise", NULL, 0x1);
    ASSERT_NE(stream, nullptr);
    size_t total = 0;
    long largest = 0;
    EXPECT_TRUE(waitUntil([&] {
        const unsigned char *data;
        long n;
        const char *failure = mmReadData(stream, &data, &n);
        total += n > 0 ? size_t(n) : 0;
        largest = std::max(largest, n);
        return failure != NULL;
    }));
    EXPECT_EQ(total, 300000u);
    EXPECT_LE(largest, 4096);
    EXPECT_EQ(std::string(mmStreamError(stream)).substr(0, 30), "noise exited with code 0: ");
    destroy(stream);

    // A device that has nothing yet gives nothing, and no error.
    const std::string fifo = dir + "/device";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string settings = "QVTreadPath=" + fifo;
    stream = startStream(settings.c_str(), NULL, 0x1);
    ASSERT_NE(stream, nullptr);
    const unsigned char *data;
    long n = -2;
    EXPECT_EQ(mmReadData(stream, &data, &n), nullptr);
    EXPECT_EQ(n, 0);
    destroy(stream);
    unlink(fifo.c_str());
    expectNothingLeft();
}

// ---- Real encoders ----

std::string commandOutput(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == NULL)
        return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != NULL)
        output += buffer;
    pclose(pipe);
    return output;
}

void destroyImage(void *data)
{
    XDestroyImage(static_cast<XImage *>(data));
}

TEST_F(MultimediaStreams, FfmpegEncodesTheFramesOfAVideoStream)
{
    const std::string video = dir + "/video.mkv";
    loadProfiles("Name = video\nQVTcontentType = image/yuv4mpeg2\n"
                 "QVTwriteCmd = \"ffmpeg -nostdin -v error -y -f yuv4mpegpipe -i \\\"$QVTwritePipe\\\" "
                 "-c:v ffv1 " + video + "\"\n");
    setenv("XMULTIMEDIA_SUPPORT", dir.c_str(), 1);
    MultimediaStream *stream = startStream("video", "image/Xlib", 0x6);
    ASSERT_NE(stream, nullptr);
    const ImageFormat trueColor = {ZPixmap, 24, 32, 32, LSBFirst, LSBFirst, 32,
                                   0xFF0000, 0xFF00, 0xFF};
    for (int frame = 0; frame < 5; frame++) {
        XImage *image = ximgCreateImage(&trueColor, 320, 200);
        ASSERT_NE(image, nullptr);
        for (int y = 0; y < 200; y++)
            for (int x = 0; x < 320; x++)
                XPutPixel(image, x, y, (unsigned long)((x + frame) << 16 | y << 8 | 0x40));
        MediaChunk *chunk = mmChunkWrap(stream, image, sizeof(XImage), destroyImage);
        ASSERT_NE(chunk, nullptr);
        mmWriteData(chunk, 1);
        mmChunkRelease(chunk);
    }
    EXPECT_EQ(mmStopStream(stream), nullptr);
    destroy(stream);
    ASSERT_TRUE(mmCloseWait(120000));
    unsetenv("XMULTIMEDIA_SUPPORT");
    EXPECT_EQ(commandOutput("ffprobe -v error -count_frames -show_entries "
                            "stream=width,height,nb_read_frames -of csv=p=0 " + video),
              "320,200,5\n");
    expectNothingLeft();
}

TEST_F(MultimediaStreams, SoxWritesAndRecordsAudioStreams)
{
    const std::string wav = dir + "/sound.wav";
    loadProfiles("Name = speaker\nQVTcontentType = audio/pcm16le\n"
                 "QVTwriteCmd = \"sox -t raw -r 8000 -e signed -b 16 -c 1 \\\"$QVTwritePipe\\\" " +
                 wav + "\"\n"
                 "Name = tone\nQVTcontentType = audio/pcm16le\n"
                 "QVTreadCmd = \"sox -n -t raw -r 8000 -e signed -b 16 -c 1 - synth 0.5 sine 440\"\n");
    MultimediaStream *speaker = startStream("speaker", NULL, 0x6);
    ASSERT_NE(speaker, nullptr);
    Bytes samples;
    for (int i = 0; i < 8000; i++) {
        int16_t sample = int16_t(10000 * std::sin(i * 2 * M_PI * 440 / 8000));
        samples.push_back((unsigned char)(sample & 0xFF));
        samples.push_back((unsigned char)((sample >> 8) & 0xFF));
    }
    writeInPieces(speaker, samples, 1);
    EXPECT_EQ(mmStopStream(speaker), nullptr);
    destroy(speaker);
    ASSERT_TRUE(mmCloseWait(60000));
    EXPECT_EQ(commandOutput("soxi -s " + wav), "8000\n");
    Bytes file = fileBytes(wav);
    ASSERT_GE(file.size(), samples.size());
    EXPECT_TRUE(Bytes(file.end() - long(samples.size()), file.end()) == samples);

    MultimediaStream *tone = startStream("tone", NULL, 0x1);
    ASSERT_NE(tone, nullptr);
    size_t recorded = 0;
    EXPECT_TRUE(waitUntil([&] {
        const unsigned char *data;
        long n;
        const char *failure = mmReadData(tone, &data, &n);
        recorded += n > 0 ? size_t(n) : 0;
        return failure != NULL;
    }));
    EXPECT_EQ(recorded, 8000u); // half a second of 16-bit samples at 8000 Hz
    destroy(tone);
    expectNothingLeft();
}

// ---- Devices and their OSS set-up ----

std::vector<std::string> ossCalls;
int ossFailing = -1;     // the request that fails, -1 none
int ossChosenRate = 0;   // what the device makes of a rate, 0: as asked

int fakeOss(int, OssRequest request, int *value)
{
    ossCalls.push_back(std::string(ossRequestName(request)) + " " + std::to_string(*value));
    if (int(request) == ossFailing) {
        errno = EINVAL;
        return -1;
    }
    if (request == ossSetSpeed && ossChosenRate != 0)
        *value = ossChosenRate;
    return 0;
}

TEST_F(MultimediaStreams, DevicesGetTheOssSetUpTheirSettingsAskFor)
{
    loadProfiles("");
    struct Case {
        const char *name;
        const char *settings;
        unsigned options;
        int failing;
        std::vector<std::string> calls;
        const char *failure;
    } cases[] = {
        {"source", "QVTdescription_en=mic QVTreadPath=/dev/zero QVTcontentType=audio/pcm16le "
                   "QVTaudioChannels=2 QVTaudioSampleRate=44100 "
                   "QVTreadAudioPorts=mic,line-in QVTreadAudioVolume=50",
         0x1, -1,
         {"recording source 65664", "recording level 32639", "format 16", "channels 2",
          "speed 44100"},
         NULL},
        {"sink", "QVTdescription_en=spk QVTwritePath=/dev/null QVTcontentType=audio/u-law8 "
                 "QVTaudioChannels=1",
         0x2, -1, {"format 1", "channels 1"}, NULL},
        {"no channels, no set-up", "QVTwritePath=/dev/null QVTcontentType=audio/u-law8", 0x2, -1,
         {}, NULL},
        {"unsupported format",
         "QVTdescription_en=spk QVTwritePath=/dev/null QVTcontentType=audio/wav QVTaudioChannels=1",
         0x2, -1, {}, "Unsupported OSS format audio/wav for spk"},
        {"refused channels",
         "QVTdescription_en=spk QVTwritePath=/dev/null QVTcontentType=audio/pcm8 "
         "QVTaudioChannels=6",
         0x2, ossSetChannels, {"format 64", "channels 6"},
         "Can't set OSS audio channels for spk: "},
        {"refused ports", "QVTdescription_en=mic QVTreadPath=/dev/zero QVTreadAudioPorts=cd "
                          "QVTcontentType=audio/pcm8 QVTaudioChannels=1",
         0x1, ossWriteRecordingSource, {"recording source 256"},
         "Can't set OSS ports for mic: "},
    };
    OssControl *saved = ossControl;
    ossControl = fakeOss;
    ossChosenRate = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ossCalls.clear();
        ossFailing = c.failing;
        const char *message = NULL;
        MultimediaStream *stream = mmOpenStream(c.settings, NULL, c.options, &message);
        ASSERT_NE(stream, nullptr) << message;
        track(stream);
        const char *failure = mmStartStream(stream);
        EXPECT_EQ(ossCalls, c.calls);
        if (c.failure == NULL)
            EXPECT_EQ(failure, nullptr) << failure;
        else
            EXPECT_EQ(std::string(failure ? failure : "").substr(0, strlen(c.failure)), c.failure);
        destroy(stream);
        expectNothingLeft();
    }
    ossControl = saved;

    // Without a fake, the kernel answers: /dev/null is no audio device.
    const char *message = NULL;
    MultimediaStream *stream = mmOpenStream("QVTdescription_en=spk QVTwritePath=/dev/null "
                                            "QVTcontentType=audio/pcm16le QVTaudioChannels=2",
                                            NULL, 0x2, &message);
    ASSERT_NE(stream, nullptr) << message;
    track(stream);
    EXPECT_EQ(std::string(mmStartStream(stream)),
              std::string("Can't set OSS format for spk: ") + msgErrno(ENOTTY));
    destroy(stream);
    expectNothingLeft();
}

// ---- Bad input ----

TEST_F(MultimediaStreams, BadInputGetsItsTextAndLeavesNothing)
{
    std::string big(1500, 'x');
    loadProfiles("Name = big1\nA1 = " + big + "\nName = big2\nA2 = " + big + "\nName = big3\nA3 = " +
                 big + "\nName = loop\nQVTname = loop\n"
                 "Name = pcm\nQVTcontentType = audio/pcm16le\nQVTwritePath = /dev/null\n");
    const std::string where = std::string(" in ") + hostName() + ":" + profilesPath;
    struct Case {
        const char *name;
        const char *settings;
        const char *contentType;
        unsigned options;
        std::string expected;
    } cases[] = {
        {"no side", "pcm", NULL, 0x0, "Invalid multimedia stream option 0x0"},
        {"unknown bit", "pcm", NULL, 0xa, "Invalid multimedia stream option 0xa"},
        {"empty", "  ", NULL, 0x2, "Invalid multimedia stream '  '"},
        {"unknown profile", "nosuchprofile", NULL, 0x2,
         "No multimedia sink 'nosuchprofile'" + where},
        {"no source", "pcm", NULL, 0x3, "No multimedia source 'pcm'" + where},
        {"settings too long", "big1 big2 big3 QVTwriteOff=1", NULL, 0x2,
         "Invalid multimedia stream 'big1 big2 big3 QVTwriteOff=1': its settings exceed 4096 "
         "bytes"},
        {"profile naming itself", "loop QVTwriteOff=1", NULL, 0x2,
         "Invalid multimedia stream 'loop QVTwriteOff=1': profile 'loop' names itself"},
        {"content type", "pcm", "image/Xlib", 0x2, "pcm does not support content type: image/Xlib"},
        {"read size", "QVTreadCmd=true QVTreadSize=4444444444", NULL, 0x1,
         "Invalid multimedia stream 'QVTreadCmd=true QVTreadSize=4444444444': read size "
         "4294967295 is not within 1..16777216"},
        {"no read size", "QVTreadCmd=true QVTreadSize=-5", NULL, 0x1,
         "Invalid multimedia stream 'QVTreadCmd=true QVTreadSize=-5': read size 0 is not within "
         "1..16777216"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *message = NULL;
        EXPECT_EQ(mmOpenStream(c.settings, c.contentType, c.options, &message), nullptr);
        EXPECT_EQ(std::string(message ? message : "(none)"), c.expected);
        EXPECT_EQ(mmStreamList, nullptr);
        expectNothingLeft();
    }

    struct StartCase {
        const char *name;
        const char *settings;
        std::string expected;
    } starts[] = {
        {"device", "QVTdescription_en=d QVTwritePath=/nonexistent/device",
         std::string("Can't open '/nonexistent/device' for d: ") + msgErrno(ENOENT)},
        {"no pipe directory", "QVTwriteCmd=cat",
         "Environment variable ORTRELLORMEDIS_VAR not set - Be sure to start the wrapper script"},
    };
    for (const StartCase &c : starts) {
        SCOPED_TRACE(c.name);
        if (strcmp(c.name, "no pipe directory") == 0)
            unsetenv("ORTRELLORMEDIS_VAR");
        const char *message = NULL;
        MultimediaStream *stream = mmOpenStream(c.settings, NULL, 0x2, &message);
        ASSERT_NE(stream, nullptr) << message;
        track(stream);
        const char *failure = mmStartStream(stream);
        EXPECT_EQ(std::string(failure ? failure : "(none)"), c.expected);
        // The error sticks.
        EXPECT_EQ(mmStartStream(stream), failure);
        destroy(stream);
        setenv("ORTRELLORMEDIS_VAR", pipeDir.c_str(), 1);
        expectNothingLeft();
    }
}

// ---- Settings and queries ----

TEST_F(MultimediaStreams, SettingsApplyInOrderAndReadBack)
{
    loadProfiles("Name = audio\nAlias = mic\nQVTwritePath = /dev/null\n"
                 "QVTcontentType = audio/pcm16le\nLinux:QVTblockSize = 512\n");
    const std::string path = dir + "/written";
    writeFile(path, "");
    const std::string settings = "mic QVTwritePath=" + path +
                                 " QVTdescription_en=\"my stream\" Other=\"a b\"";
    MultimediaStream *stream = startStream(settings.c_str(), NULL, 0x2);
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(stream->sink->devicePath, path.c_str());
    EXPECT_STREQ(stream->contentType, "audio/pcm16le");
    EXPECT_EQ(stream->sink->blockSize, 512u);
    EXPECT_STREQ(stream->description, "my stream");
    EXPECT_STREQ(mmStreamName(stream), settings.c_str());
    EXPECT_STREQ(mmStreamSetting(stream, "qvtwritepath"), "/dev/null");
    EXPECT_TRUE(mmStreamSettingIs(stream, "QVTwritePath", path.c_str()));
    EXPECT_FALSE(mmStreamSettingIs(stream, "QVTwritePath", "/dev/null"));
    EXPECT_EQ(mmStreamSetting(stream, "QVTname"), nullptr);
    EXPECT_EQ(mmStreamFd(stream), stream->sinkBuffer.fd);
    EXPECT_GT(mmStreamFd(stream), 2);
    char *text = mmStreamSettingsText(stream);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "QVTwritePath=/dev/null QVTcontentType=audio/pcm16le "
                                 "QVTblockSize=512 QVTwritePath=" + path +
                                     " QVTdescription_en=\"my stream\" Other=\"a b\" ");
    free(text);
    destroy(stream);
    unlink(path.c_str());
    expectNothingLeft();
}

// A client's text takes its commands, paths and encoder environment from the
// profiles it names; it may only describe the data. The rule holds for the
// text's own statements, whatever their case or order, not for the
// profiles.
TEST_F(MultimediaStreams, AClientsTextSetsNoCommandPathOrEnvironment)
{
    const std::string ran = dir + "/ran";
    loadProfiles("Name = rec\nQVTwriteCmd = \"cat \\\"$QVTwritePipe\\\" > " + ran + "\"\n"
                 "QVTwritePipes = 1\nQVTencoderOption = fromprofile\n");
    const char *refused[] = {
        "QVTwriteCmd=\"touch x\"",
        "rec QVTreadCmd=id",
        "QVTwritePath=/tmp/x",
        "QVTreadPath=/etc/shadow",
        "QVTpath=/dev/dsp",
        "rec qvtwritecmd=true",
        "rec LD_PRELOAD=/tmp/evil.so",
        "rec PATH=/tmp",
        "rec QVTencoderOption=fromclient",
        "rec QVTwritePipes=2",
        "rec QVTwriteThreaded=0 QVTwriteBuffered=1",
        "rec QVTreadSize=16777216",
        "rec QVTdescription_en=fine Linux:QVTwriteCmd=id",
    };
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        const char *message = NULL;
        EXPECT_EQ(mmOpenClientStream(text, NULL, 0x3, &message), nullptr);
        std::string got = message ? message : "(none)";
        EXPECT_EQ(got.rfind("A client may not set '", 0), 0u) << got;
        EXPECT_NE(got.find("' in a multimedia stream: only profiles name commands, paths and the "
                           "environment"),
                  std::string::npos)
            << got;
        EXPECT_EQ(mmStreamList, nullptr);
    }
    const char *message = NULL;
    MultimediaStream *stream = mmOpenClientStream(
        "QVTname=rec QVTdescription_en=\"my rec\" QVTcontentType=audio/pcm8 QVTaudioChannels=2 "
        "QVTaudioSampleRate=8000 QVTaudioBalance=90 QVTwriteAudioVolume=40 "
        "QVTwriteAudioPorts=spdif QVTblockSize=64 nosuchprofile",
        NULL, 0x2, &message);
    ASSERT_NE(stream, nullptr) << message;
    track(stream);
    EXPECT_EQ(stream->sink->method, mmMethodCommand) << "the profile's command";
    EXPECT_STREQ(stream->description, "my rec");
    EXPECT_EQ(stream->audioSampleRate, 8000u);
    EXPECT_EQ(stream->sink->volume, 40);
    // The profile's own command still runs for a client.
    ASSERT_EQ(mmStartStream(stream), nullptr);
    MediaChunk *chunk = mmChunkNew(stream, "abc", 3);
    ASSERT_NE(chunk, nullptr);
    mmWriteData(chunk, 1);
    mmChunkRelease(chunk);
    EXPECT_EQ(mmStopStream(stream), nullptr);
    EXPECT_TRUE(waitUntil([&] { return fileBytes(ran) == Bytes{'a', 'b', 'c'}; }));
    destroy(stream);
    expectNothingLeft();
}

TEST_F(MultimediaStreams, ProfilesMatchSettingsTexts)
{
    loadProfiles("Name = a\nQVTcontentType = audio/pcm8\nQVTencoder = sox\n"
                 "Name = b\nQVTcontentType = image/yuv4mpeg2\nQVTencoder = ffmpeg\n"
                 "Name = c\nQVTcontentType = audio/pcm8\nQVTencoder = lame\n");
    struct Case {
        const char *settingsText;
        int n;
        const char *expected;
    } cases[] = {
        {"QVTcontentType=audio/pcm8", 0, "a"},  {"QVTcontentType=audio/pcm8", 1, "c"},
        {"QVTcontentType=audio/pcm8", 2, NULL}, {"QVTencoder QVTcontentType=image/yuv4mpeg2", 0, "b"},
        {"QVTencoder=vlc", 0, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.settingsText) + " #" + std::to_string(c.n));
        const MultimediaProfile *found = mmMatchProfile(c.settingsText, c.n);
        EXPECT_STREQ(found ? found->name : NULL, c.expected);
    }
    char *value = mmSpecValue("QVTencoder=a x=1 QVTENCODER=\"b c\"", "QVTencoder");
    EXPECT_STREQ(value, "b c");
    free(value);
    EXPECT_EQ(mmSpecValue("x=1", "QVTencoder"), nullptr);
}

} // namespace
