// e2e/glxdirectbusy_e2e_test.cpp - while the program's GL library works long
// for one client, the main thread waits for none of it: on a Head
// configured "glxVorn on" a client makes the library draw nested display
// lists (list k calls list k-1 sixteen times, list 1 one triangle over a
// large window) for tens of seconds. Whatever that client does next - a
// GLXRender too large for the input buffer, its close - an X bystander's
// round trip stays short, a new client is served at once, and SIGTERM ends
// the program within a second. Each client's GL runs on a thread of its
// own: another GL client keeps drawing meanwhile, and so it does while a
// client leaves a primitive open for good.
#include <gtest/gtest.h>

#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "e2e/recordingprogram.h"
#include "support/heldtime.h"

#include <X11/X.h>
#include <X11/Xproto.h>
// After Xproto.h: the GLX layouts use the X protocol's CARD types.
#include <GL/glxproto.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t side = 1024; // the window the triangles cover half of
// 16^3 triangles of half a million pixels each in the top list: what the
// library may hold undrawn for the client (its memory limit) takes several
// calls, and each call fits in it.
constexpr uint32_t levels = 4;
constexpr uint32_t heavyCalls = 128; // of the top list in one request
constexpr uint32_t longCalls = 16;   // seconds of the library's work
constexpr int64_t roundTripMs = 500;

// The window grown to side x side with the viewport on it, list 1 a
// triangle over half of it, list k sixteen calls of list k-1.
bool prepareLists(GlRenderClient &gl)
{
    if (!gl.send(RawRequest(false, X_ConfigureWindow)
                     .u32(gl.window)
                     .u16(CWWidth | CWHeight)
                     .u16(0)
                     .u32(side)
                     .u32(side)
                     .done()) ||
        !gl.send(RawRequest(false, X_MapWindow).u32(gl.window).done()))
        return false;
    if (!compileNestedLists(gl, side, levels))
        return false;
    Bytes focus = gl.ask(RawRequest(false, X_GetInputFocus).done());
    return focus.size() == 32 && focus[0] == 1;
}

// A GLXRender of more than 64 KB: the program reads it into a block of its
// own. Points inside one primitive, which the library draws by itself.
Bytes largeRender(GlRenderClient &gl)
{
    RawRequest points = commands();
    command(points, X_GLrop_Begin, {0 /* GL_POINTS */});
    for (int i = 0; i < 6000; i++)
        command(points, X_GLrop_Vertex2fv, {glFloatWord(0), glFloatWord(0)});
    command(points, X_GLrop_End, {});
    return render(gl, points);
}

int64_t msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// How often the text occurs in the log.
size_t countOf(const std::string &log, const std::string &text)
{
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        count++;
    return count;
}

// The slowest of a few round trips of the client; -1 when one went unanswered
// for a minute.
int64_t slowestRoundTrip(RawClient &client)
{
    int64_t slowest = 0;
    for (int i = 0; i < 10; i++) {
        auto start = std::chrono::steady_clock::now();
        Bytes reply;
        if (client.send(RawRequest(false, X_GetInputFocus).done()))
            reply = client.receive(32, 60000);
        if (reply.size() != 32 || reply[0] != 1)
            return -1;
        slowest = std::max(slowest, msSince(start));
    }
    return slowest;
}

// Whether the client's socket has something to read within ms.
bool readable(RawClient &client, int ms)
{
    pollfd watched = {client.fd, POLLIN, 0};
    return poll(&watched, 1, ms) > 0;
}

// Calls of the top list in one request: seconds of the library's work each.
RawRequest topListCalls(uint32_t calls)
{
    RawRequest heavy = commands();
    for (uint32_t i = 0; i < calls; i++)
        command(heavy, X_GLrop_CallList, {levels});
    return heavy;
}

// With the recording extension on offer, so that a test may record.
struct GlBusyProgram : RecordingProgram {
    void SetUp() override { startRecording(XvfbOptions(), {"glxVorn", "on"}); }
    void restart()
    {
        start(XvfbOptions(), {"glxVorn", "on"},
              {"XMULTIMEDIA_PROFILES=" + directory + "/multimedia.profiles"});
    }

    // The client makes its lists and has the library draw the top one many
    // times: its own round trip waits behind that frame a while (the
    // premise of a test of what others meanwhile get).
    void keepBusy(GlRenderClient &busy)
    {
        ASSERT_TRUE(busy.start(proxy)) << run->log();
        ASSERT_TRUE(prepareLists(busy)) << run->log();
        ASSERT_TRUE(busy.send(render(busy, topListCalls(heavyCalls))));
        ASSERT_TRUE(busy.raw.send(RawRequest(false, X_GetInputFocus).done()));
        ASSERT_FALSE(readable(busy.raw, 2000))
            << "the frame was drawn at once: nothing to wait for" << run->log();
    }

    // While the program owes the waiting client an answer behind its long
    // work: a new client is served at once, and so is each of its round
    // trips, up to that answer - but for the time the machine gave them no
    // CPU.
    void bystanderUntilAnswered(RawClient &waiting)
    {
        Parties parties{run->pid(), xvfb->pid()};
        RawClient bystander;
        Held connecting{parties};
        ASSERT_TRUE(bystander.connect(proxy));
        ASSERT_EQ(bystander.setup(), 1) << run->log();
        EXPECT_LT(connecting.ms(), roundTripMs) << "a new client was served at once";
        int64_t slowest = 0, slowestInAll = 0;
        auto asked = std::chrono::steady_clock::now();
        while (!readable(waiting, 20) && msSince(asked) < 600000) {
            Held roundTrip{parties};
            ASSERT_TRUE(bystander.send(RawRequest(false, X_GetInputFocus).done()));
            ASSERT_EQ(bystander.receive(32, 60000).size(), 32u) << run->log();
            slowest = std::max(slowest, roundTrip.ms());
            slowestInAll = std::max(slowestInAll, msSince(roundTrip.start));
        }
        EXPECT_LT(slowest, roundTripMs)
            << "the bystander's slowest round trip, less its waits for a CPU (" << slowestInAll
            << " ms in all)";
    }
};

enum class Next { nothing, largeRender, close };

TEST_F(GlBusyProgram, TheMainThreadWaitsForNoneOfTheLibrarysLongWork)
{
    struct Case {
        const char *what;
        Next next;
    } cases[] = {
        {"the client only waits", Next::nothing},
        {"the client sends a GLXRender over 64 KB", Next::largeRender},
        {"the client closes", Next::close},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.next != Next::nothing)
            restart();
        GlRenderClient gl(false);
        ASSERT_TRUE(gl.start(proxy)) << run->log();
        ASSERT_TRUE(prepareLists(gl)) << run->log();
        // As many calls of the top list as one request may make: on a quiet
        // machine a single one may end within the premise's two seconds.
        ASSERT_TRUE(gl.send(render(gl, topListCalls(heavyCalls))));
        // Sent at once behind the frame, before the client waits for
        // anything: the program reads it while the library draws.
        if (c.next == Next::largeRender) {
            Bytes large = largeRender(gl);
            ASSERT_GT(large.size(), 65536u);
            ASSERT_TRUE(gl.raw.send(large));
        }
        // The premise: the library is busy for this client for a while
        // (its own round trip waits behind its frame).
        ASSERT_TRUE(gl.raw.send(RawRequest(false, X_GetInputFocus).done()));
        ASSERT_TRUE(gl.raw.receive(32, 2000).empty())
            << "the frame was drawn at once: nothing to wait for" << run->log();
        if (c.next == Next::close)
            gl.raw.close();

        RawClient bystander;
        auto connecting = std::chrono::steady_clock::now();
        ASSERT_TRUE(bystander.connect(proxy));
        ASSERT_EQ(bystander.setup(), 1) << run->log();
        EXPECT_LT(msSince(connecting), roundTripMs) << "a new client was served at once";
        int64_t slowest = slowestRoundTrip(bystander);
        ASSERT_GE(slowest, 0) << run->log();
        EXPECT_LT(slowest, roundTripMs) << "the bystander's slowest round trip";

        auto signalled = std::chrono::steady_clock::now();
        run->signal(SIGTERM);
        EXPECT_EQ(run->wait(10000), 0) << run->log();
        EXPECT_LT(msSince(signalled), 1000) << "SIGTERM ended the program within a second";
    }
}

// One whole answer: a reply with its data, or an error or event.
Bytes answer(RawClient &client)
{
    Bytes head = client.receive(32, 60000);
    if (head.size() == 32 && head[0] == 1) {
        Bytes data = client.receive(4 * size_t(wireGet32(head, 4, false)), 60000);
        head.insert(head.end(), data.begin(), data.end());
    }
    return head;
}

// The object singles and the vendor-private codes the tests send by number.
constexpr uint8_t glxGenQueries = 162, glxGetQueryObjectuiv = 166, glxDeleteBuffers = 186,
                  glxGenBuffers = 187, glxIsBuffer = 188;
constexpr uint32_t vendorGetQueryObjectui64 = 1329, vendorGenFramebuffers = 1426,
                   vendorGenTextures = 13, vendorCreateProgram = 90006, vendorIsProgram = 90042;
constexpr uint16_t ropBeginQuery = 231, ropEndQuery = 232;
constexpr uint32_t glSamplesPassed = 0x8914, glQueryResult = 0x8866;
// Where a case puts the name of a query begun before the long work and
// ended with it: the answer then waits for what the library still draws.
constexpr uint32_t theQuery = 0xFFFFFFFE;
// Where a case puts the client's name of a program it made before the long
// work: the answer maps it by what the library made.
constexpr uint32_t theProgram = 0xFFFFFFFD, clientProgram = 7;

// A client that asks the library for an answer behind its long frame - a
// glFinish, a read-back, an object single, a vendor-private code - or swaps
// while a recording runs is answered once the library is done, in the order
// it asked, while every other client is served throughout: the main thread
// hands the request over and writes the answer when the GL thread has it.
TEST_F(GlBusyProgram, AnAnswerBehindLongWorkHoldsOnlyItsClient)
{
    struct Case {
        const char *what;
        uint8_t minor;
        uint32_t code;               // of a vendor-private request; 0: none
        std::vector<uint32_t> words; // after the tag
        int dataBytes;               // the reply's after its 32-byte head; -1: none
        bool recording;
    } cases[] = {
        {"glFinish", X_GLsop_Finish, 0, {}, 0, false},
        // 1 x 1 RGBA bytes at the origin; swap bytes, lsb first, padding.
        {"glReadPixels", X_GLsop_ReadPixels, 0, {0, 0, 1, 1, 0x1908, 0x1401, 0}, 4, false},
        {"a swap while a recording runs", X_GLXSwapBuffers, 0, {}, -1, true},
        {"glGenBuffers", glxGenBuffers, 0, {1}, 4, false},
        {"glDeleteBuffers", glxDeleteBuffers, 0, {1, 1}, -1, false},
        // A byte for the one name, padded.
        {"glAreTexturesResident", X_GLsop_AreTexturesResident, 0, {1, 1}, 4, false},
        {"glIsBuffer", glxIsBuffer, 0, {1}, 0, false},
        {"the samples the long work drew",
         glxGetQueryObjectuiv,
         0,
         {theQuery, glQueryResult},
         0,
         false},
        {"the same as a vendor-private code",
         X_GLXVendorPrivateWithReply,
         vendorGetQueryObjectui64,
         {theQuery, glQueryResult},
         0,
         false},
        {"glGenFramebuffers as a vendor-private code",
         X_GLXVendorPrivateWithReply,
         vendorGenFramebuffers,
         {1},
         4,
         false},
        {"glIsProgram of the client's program as a vendor-private code",
         X_GLXVendorPrivateWithReply,
         vendorIsProgram,
         {theProgram},
         0,
         false},
        {"glGenTextures as a vendor-private code",
         X_GLXVendorPrivateWithReply,
         vendorGenTextures,
         {1},
         4,
         false},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!first)
            restart();
        first = false;
        std::unique_ptr<TrellTool> tool;
        if (c.recording) {
            tool = connectTool();
            TrellStart recording;
            recording.selections = {{3, 0, 0x4 | 0x10}}; // every client's drawing and state
            ASSERT_EQ(startAndWait(*tool, recording), 1u) << run->log();
        }
        GlRenderClient gl(false);
        ASSERT_TRUE(gl.start(proxy)) << run->log();
        ASSERT_TRUE(prepareLists(gl)) << run->log();
        // Calls of the top list: seconds of the library's work, which the
        // answer waits for whole.
        bool query = std::find(c.words.begin(), c.words.end(), theQuery) != c.words.end();
        uint32_t queryName = 0;
        if (query) {
            Bytes names = gl.ask(gl.glx(glxGenQueries).u32(gl.tag).u32(1).done());
            ASSERT_EQ(names.size(), 36u) << run->log();
            queryName = wireGet32(names, 32, false);
            RawRequest begin = commands();
            command(begin, ropBeginQuery, {glSamplesPassed, queryName});
            ASSERT_TRUE(gl.send(render(gl, begin)));
        }
        bool program = std::find(c.words.begin(), c.words.end(), theProgram) != c.words.end();
        if (program) {
            ASSERT_TRUE(gl.send(gl.glx(X_GLXVendorPrivate)
                                    .u32(vendorCreateProgram)
                                    .u32(gl.tag)
                                    .u32(clientProgram)
                                    .done()));
        }
        RawRequest heavy = topListCalls(longCalls);
        if (query)
            command(heavy, ropEndQuery, {glSamplesPassed});
        ASSERT_TRUE(gl.send(render(gl, heavy)));
        RawRequest asking = gl.glx(c.minor);
        if (c.code)
            asking.u32(c.code);
        asking.u32(gl.tag);
        if (c.minor == X_GLXSwapBuffers)
            asking.u32(gl.window);
        for (uint32_t word : c.words)
            asking.u32(word == theQuery ? queryName : word == theProgram ? clientProgram : word);
        ASSERT_TRUE(gl.send(asking.done()));
        uint16_t askedSequence = uint16_t(gl.sequence);
        ASSERT_TRUE(gl.send(RawRequest(false, X_GetInputFocus).done()));
        ASSERT_FALSE(readable(gl.raw, 2000))
            << "the library answered at once: nothing to wait for" << run->log();

        ASSERT_NO_FATAL_FAILURE(bystanderUntilAnswered(gl.raw));

        Bytes answered;
        if (c.dataBytes >= 0) {
            answered = answer(gl.raw);
            ASSERT_EQ(answered.size(), 32 + size_t(c.dataBytes)) << run->log();
            EXPECT_EQ(answered[0], 1);
            EXPECT_EQ(wireGet16(answered, 2, false), askedSequence);
            // Every triangle covers half the window: the count is far from 0
            // (in 32 bits the library saturates it; in 64 it is whole).
            uint64_t samples = wireGet32(answered, 16, false);
            if (c.code)
                samples |= uint64_t(wireGet32(answered, 20, false)) << 32;
            if (query) {
                EXPECT_GE(samples, uint64_t(side) * side / 2) << "samples passed";
            }
            if (program) {
                EXPECT_EQ(answered[8], 1) << "the client's name is a program of the library";
            }
        }
        Bytes focus = answer(gl.raw);
        ASSERT_EQ(focus.size(), 32u);
        EXPECT_EQ(focus[0], 1);
        EXPECT_EQ(wireGet16(focus, 2, false), uint16_t(askedSequence + 1))
            << "the client's later request was answered after it";

        auto signalled = std::chrono::steady_clock::now();
        run->signal(SIGTERM);
        EXPECT_EQ(run->wait(10000), 0) << run->log();
        EXPECT_LT(msSince(signalled), 1000) << "SIGTERM ended the program within a second";
    }
}

// A core GetImage of a window behind a client's long frame waits in its
// input until the library finished drawing, on the GL thread: the main
// thread serves everyone meanwhile, and the image comes in its order.
TEST_F(GlBusyProgram, AnImageReadBehindLongWorkHoldsOnlyItsClient)
{
    GlRenderClient gl(false);
    ASSERT_TRUE(gl.start(proxy)) << run->log();
    ASSERT_TRUE(prepareLists(gl)) << run->log();
    // Seconds of work, as for the answers above: a request's most would keep
    // a loaded machine drawing for longer than the test waits.
    ASSERT_TRUE(gl.send(render(gl, topListCalls(longCalls))));
    ASSERT_TRUE(gl.send(onePixelImage(false, gl.window)));
    uint16_t askedSequence = uint16_t(gl.sequence);
    ASSERT_TRUE(gl.send(RawRequest(false, X_GetInputFocus).done()));
    ASSERT_FALSE(readable(gl.raw, 2000))
        << "the library finished at once: nothing to wait for" << run->log();

    ASSERT_NO_FATAL_FAILURE(bystanderUntilAnswered(gl.raw));

    Bytes image = answer(gl.raw);
    ASSERT_EQ(image.size(), 36u) << run->log();
    EXPECT_EQ(image[0], 1);
    EXPECT_EQ(wireGet16(image, 2, false), askedSequence);
    Bytes focus = answer(gl.raw);
    ASSERT_EQ(focus.size(), 32u);
    EXPECT_EQ(wireGet16(focus, 2, false), uint16_t(askedSequence + 1));

    auto signalled = std::chrono::steady_clock::now();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(10000), 0) << run->log();
    EXPECT_LT(msSince(signalled), 1000) << "SIGTERM ended the program within a second";
}

// One frame of the client: the window cleared to the colour, its first
// pixel read back. The pixel's RGBA bytes; empty when unanswered for a
// minute.
Bytes drawAndRead(GlRenderClient &gl, uint8_t red, uint8_t green, uint8_t blue)
{
    RawRequest frame = commands();
    command(frame, X_GLrop_ClearColor,
            {glFloatWord(red / 255.0f), glFloatWord(green / 255.0f), glFloatWord(blue / 255.0f),
             glFloatWord(1)});
    command(frame, X_GLrop_Clear, {0x4000 /* GL_COLOR_BUFFER_BIT */});
    if (!gl.send(render(gl, frame)))
        return {};
    // 1 x 1 RGBA bytes at the origin; swap bytes, lsb first, padding.
    Bytes reply = gl.ask(gl.glx(X_GLsop_ReadPixels)
                             .u32(gl.tag)
                             .u32(0)
                             .u32(0)
                             .u32(1)
                             .u32(1)
                             .u32(0x1908)
                             .u32(0x1401)
                             .u32(0)
                             .done());
    if (reply.size() != 36 || reply[0] != 1)
        return {};
    return Bytes(reply.begin() + 32, reply.begin() + 35);
}

// While one client's nested lists keep the library busy for it, a GL
// client that was there before and one that comes meanwhile each make a
// context and draw frames, every one within a second and with the colour
// asked; an X client's round trip stays short; once the busy client leaves,
// everyone goes on at once.
TEST_F(GlBusyProgram, AnotherGlClientKeepsDrawingWhileOnesListsRun)
{
    GlRenderClient before(false);
    ASSERT_TRUE(before.start(proxy)) << run->log();
    ASSERT_EQ(drawAndRead(before, 10, 20, 30), (Bytes{10, 20, 30})) << run->log();

    GlRenderClient busy(false);
    keepBusy(busy);
    if (HasFatalFailure())
        return;

    RawClient bystander;
    ASSERT_TRUE(bystander.connect(proxy));
    ASSERT_EQ(bystander.setup(), 1) << run->log();
    GlRenderClient after(false);
    auto starting = std::chrono::steady_clock::now();
    ASSERT_TRUE(after.start(proxy)) << run->log();
    EXPECT_LT(msSince(starting), 1000) << "a new GL client made its context and bound it";
    struct Frame {
        GlRenderClient *gl;
        uint8_t red, green, blue;
    } frames[] = {
        {&before, 200, 0, 0},
        {&after, 0, 200, 0},
        {&before, 0, 0, 200},
        {&after, 50, 100, 150},
    };
    for (const Frame &f : frames) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(drawAndRead(*f.gl, f.red, f.green, f.blue), (Bytes{f.red, f.green, f.blue}))
            << run->log();
        EXPECT_LT(msSince(start), 1000) << "a frame of a GL bystander";
        int64_t slowest = slowestRoundTrip(bystander);
        ASSERT_GE(slowest, 0) << run->log();
        EXPECT_LT(slowest, roundTripMs) << "the X bystander's slowest round trip";
    }
    EXPECT_FALSE(readable(busy.raw, 0)) << "the busy client's list still ran throughout";

    busy.raw.close();
    auto left = std::chrono::steady_clock::now();
    EXPECT_EQ(drawAndRead(after, 1, 2, 3), (Bytes{1, 2, 3})) << run->log();
    EXPECT_EQ(drawAndRead(before, 4, 5, 6), (Bytes{4, 5, 6})) << run->log();
    EXPECT_LT(msSince(left), 1000) << "the others went on once it left";

    auto signalled = std::chrono::steady_clock::now();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(10000), 0) << run->log();
    EXPECT_LT(msSince(signalled), 1000) << "SIGTERM ended the program within a second";
}

// The clear colour the snapshot's copy of the context gave: the last
// glClearColor of a GLXRender in the snapshot's blocks on a tag the stream
// bound to the context; empty for none. (The recorded frames that follow
// are not the copy's.)
std::vector<uint32_t> copiedClearColor(const RecordStream &stream, uint8_t meta, uint8_t glx,
                                       uint32_t context)
{
    constexpr uint8_t metaGlxTag = 14;
    std::map<uint32_t, uint32_t> contextOfTag;
    std::vector<uint32_t> colour;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries) {
            const Bytes &r = e.bytes;
            if (!block.snapshot)
                continue;
            if (e.opcode == meta && e.data == metaGlxTag && r.size() >= 20)
                contextOfTag[wireGet32(r, 4, false)] = wireGet32(r, 12, false);
            if (e.opcode != glx || e.data != X_GLXRender || e.longForm || r.size() < 8 ||
                contextOfTag[wireGet32(r, 4, false)] != context)
                continue;
            for (size_t at = 8; at + 4 <= r.size();) {
                size_t length = wireGet16(r, at, false);
                if (length < 4 || at + length > r.size())
                    break;
                if (wireGet16(r, at + 2, false) == X_GLrop_ClearColor && length == 20)
                    colour = {wireGet32(r, at + 4, false), wireGet32(r, at + 8, false),
                              wireGet32(r, at + 12, false), wireGet32(r, at + 16, false)};
                at += length;
            }
        }
    return colour;
}

// A recording tool's start with a full snapshot, sent while one client's
// nested lists keep the library busy, waits in the tool's input until the
// frames that client sent before it are drawn; the frames it sends after
// wait meanwhile. An X client's round trips stay short and a GL client on
// another lane draws throughout. The copy holds the busy context's state
// after the last frame sent before the start, none after.
TEST_F(GlBusyProgram, ASnapshotWaitsForLongWorkInTheToolsInput)
{
    GlRenderClient drawing(false);
    ASSERT_TRUE(drawing.start(proxy)) << run->log();
    ASSERT_EQ(drawAndRead(drawing, 10, 20, 30), (Bytes{10, 20, 30})) << run->log();

    GlRenderClient busy(false);
    ASSERT_TRUE(busy.start(proxy)) << run->log();
    ASSERT_TRUE(prepareLists(busy)) << run->log();
    // Frames of a few calls of the top list each, every one setting a clear
    // colour of its own behind them; as many before the start as the
    // program takes from a client ahead, two after.
    constexpr uint32_t framesBefore = 4, framesAfter = 2;
    auto colourOf = [](uint32_t frame) {
        return std::vector<uint32_t>{glFloatWord(float(frame) / 8), glFloatWord(0.5f),
                                     glFloatWord(0.25f), glFloatWord(1)};
    };
    auto sendFrame = [&](uint32_t frame) {
        RawRequest heavy = topListCalls(longCalls / framesBefore);
        std::vector<uint32_t> colour = colourOf(frame);
        command(heavy, X_GLrop_ClearColor, {colour[0], colour[1], colour[2], colour[3]});
        return busy.send(render(busy, heavy));
    };
    for (uint32_t frame = 1; frame <= framesBefore; frame++)
        ASSERT_TRUE(sendFrame(frame));
    ASSERT_TRUE(busy.raw.send(RawRequest(false, X_GetInputFocus).done()));
    ASSERT_FALSE(readable(busy.raw, 2000))
        << "the lists were drawn at once: nothing to wait for" << run->log();

    std::unique_ptr<TrellTool> tool = connectTool();
    TrellStart start;
    start.flags = 0x20 | 0x40;               // snapshots, full ones
    start.selections = {{3, 0, 0x4 | 0x10}}; // every client's drawing and state
    ASSERT_TRUE(tool->start(start));
    TrellCounters counters{};
    auto taken = std::async(std::launch::async, [&] { return tool->query(&counters, 600000); });
    // The bystander's setup and first round trip come after the program read
    // the start: the frames sent then come after it too.
    Parties parties{run->pid(), xvfb->pid()};
    RawClient bystander;
    Held first{parties};
    ASSERT_TRUE(bystander.connect(proxy));
    ASSERT_EQ(bystander.setup(), 1) << run->log();
    ASSERT_TRUE(bystander.send(RawRequest(false, X_GetInputFocus).done()));
    ASSERT_EQ(bystander.receive(32, 60000).size(), 32u) << run->log();
    int64_t slowest = first.ms(), slowestInAll = msSince(first.start), slowestFrame = 0;
    for (uint32_t frame = framesBefore + 1; frame <= framesBefore + framesAfter; frame++)
        ASSERT_TRUE(sendFrame(frame));
    for (uint8_t shade = 1; taken.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
         shade++) {
        Held roundTrip{parties};
        ASSERT_TRUE(bystander.send(RawRequest(false, X_GetInputFocus).done()));
        ASSERT_EQ(bystander.receive(32, 60000).size(), 32u) << run->log();
        slowest = std::max(slowest, roundTrip.ms());
        slowestInAll = std::max(slowestInAll, msSince(roundTrip.start));
        Held frame{parties};
        EXPECT_EQ(drawAndRead(drawing, shade, 40, 80), (Bytes{shade, 40, 80})) << run->log();
        slowestFrame = std::max(slowestFrame, frame.ms());
    }
    ASSERT_TRUE(taken.get()) << "the start was taken" << run->log();
    EXPECT_LT(slowest, roundTripMs) << "the X bystander's slowest round trip, less its waits for "
                                       "a CPU ("
                                    << slowestInAll << " ms in all)";
    // Its lane's threads wait for a CPU too, which the stopwatch cannot take
    // off, and the frame at the snapshot waits for its lane's finish and the
    // copy: two seconds, against the tens the lists take.
    EXPECT_LT(slowestFrame, 2000) << "the GL bystander's slowest frame";

    RecordStream stream = stopAndRead(*tool);
    EXPECT_EQ(copiedClearColor(stream, tool->major(), busy.major, busy.setup.base | 1),
              colourOf(framesBefore))
        << "the copy holds the colour of the last frame sent before the start" << run->log();

    auto signalled = std::chrono::steady_clock::now();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(10000), 0) << run->log();
    EXPECT_LT(msSince(signalled), 1000) << "SIGTERM ended the program within a second";
}

// A client that leaves while the library works long for it leaves a thread
// working for nobody. Past leftThreads of them a new context is refused with
// BadAlloc, without waiting for them, and the refusal is logged once; other
// clients' contexts keep drawing throughout.
TEST_F(GlBusyProgram, ThreadsBusyForClientsThatLeftAreBounded)
{
    start(XvfbOptions(), {"glxVorn", "on", "leftThreads", "1"});
    GlRenderClient drawing(false);
    ASSERT_TRUE(drawing.start(proxy)) << run->log();
    {
        GlRenderClient busy(false);
        keepBusy(busy);
        if (HasFatalFailure())
            return;
        busy.raw.close();
    }
    // Refused at once, twice, and said once.
    for (int attempt = 0; attempt < 2; attempt++) {
        GlRenderClient refused(false);
        ASSERT_TRUE(refused.openWithWindow(proxy)) << run->log();
        uint32_t context = refused.setup.base | 1;
        ASSERT_TRUE(refused.send(refused.glx(X_GLXCreateContext)
                                     .u32(context)
                                     .u32(refused.visual)
                                     .u32(0)
                                     .u32(0)
                                     .u8(0)
                                     .u8(0)
                                     .u16(0)
                                     .done()));
        auto asked = std::chrono::steady_clock::now();
        Bytes error = answer(refused.raw);
        ASSERT_EQ(error.size(), 32u) << run->log();
        EXPECT_EQ(error[0], 0) << "an error";
        EXPECT_EQ(error[1], BadAlloc);
        EXPECT_EQ(error[8], X_GLXCreateContext) << "its minor opcode";
        EXPECT_EQ(error[10], refused.major);
        EXPECT_LT(msSince(asked), roundTripMs) << "refused without waiting";
    }
    EXPECT_EQ(countOf(run->log(), "GL threads still work for clients that left"), 1u) << run->log();
    EXPECT_EQ(drawAndRead(drawing, 7, 8, 9), (Bytes{7, 8, 9})) << run->log();

    auto signalled = std::chrono::steady_clock::now();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(10000), 0) << run->log();
    EXPECT_LT(msSince(signalled), 1000) << "SIGTERM ended the program within a second";
}

// A client that begins a primitive and never ends it holds nobody but
// itself: for more than twice the time-out (3 s) other clients would once
// have waited for, an X client's round trips stay short and a GL client on
// another GL thread draws a frame after another, each within a second;
// SIGTERM ends the program within a second, the primitive still open.
TEST_F(GlBusyProgram, APrimitiveLeftOpenForeverHoldsNoOtherClient)
{
    GlRenderClient open(false), drawing(false);
    ASSERT_TRUE(open.start(proxy)) << run->log();
    ASSERT_TRUE(drawing.start(proxy)) << run->log();
    ASSERT_EQ(drawAndRead(open, 9, 9, 9), (Bytes{9, 9, 9})) << run->log();
    RawClient bystander;
    ASSERT_TRUE(bystander.connect(proxy));
    ASSERT_EQ(bystander.setup(), 1) << run->log();
    Parties parties{run->pid(), xvfb->pid()};

    RawRequest begin = commands(), vertex = commands();
    command(begin, X_GLrop_Begin, {0 /* GL_POINTS */});
    command(vertex, X_GLrop_Vertex2fv, {glFloatWord(0), glFloatWord(0)});
    ASSERT_TRUE(open.send(render(open, begin)));
    Bytes focus = open.ask(RawRequest(false, X_GetInputFocus).done());
    ASSERT_EQ(focus.size(), 32u) << "its own requests go on" << run->log();
    auto since = std::chrono::steady_clock::now();
    int64_t slowest = 0;
    int frames = 0;
    for (uint8_t shade = 1; msSince(since) < 7000; shade++) {
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(drawAndRead(drawing, shade, 0, 0), (Bytes{shade, 0, 0})) << run->log();
        EXPECT_LT(msSince(start), 1000) << "a frame of the GL bystander";
        frames++;
        Held roundTrip{parties};
        ASSERT_TRUE(bystander.send(RawRequest(false, X_GetInputFocus).done()));
        ASSERT_EQ(bystander.receive(32, 60000).size(), 32u) << run->log();
        slowest = std::max(slowest, roundTrip.ms());
        // The primitive grows now and then: still the one begun.
        ASSERT_TRUE(open.send(render(open, vertex)));
    }
    EXPECT_LT(slowest, roundTripMs) << "the X bystander's slowest round trip";
    EXPECT_GE(frames, 7) << "a GL frame a second at least";
    EXPECT_EQ(countOf(run->log(), "stayed between glBegin and glEnd"), 0u)
        << "nobody waited for it" << run->log();

    auto signalled = std::chrono::steady_clock::now();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(10000), 0) << run->log();
    EXPECT_LT(msSince(signalled), 1000) << "SIGTERM ended the program within a second";
}

} // namespace
