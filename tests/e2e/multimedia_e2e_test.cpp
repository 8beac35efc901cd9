// e2e/multimedia_e2e_test.cpp - raw clients of either byte order stream data
// through the program's multimedia extension into encoder commands of
// profiles the test writes: a megabyte in pieces of many sizes and pads
// arrives intact through cat, raw video frames and audio samples become
// files that ffprobe reads through ffmpeg, a stream its client leaves open
// is ended with the client, a stream that cannot open and an encoder that
// dies mid-stream come back as MultimediaStreamError events while the client
// goes on, after the reply of an earlier request still on its way. A
// client flooding a sink that does not read is held alone at the sink's
// bound, and one whose sink reads late loses nothing. The
// tests' recording tool records a source stream it opened: the source's
// bytes arrive whole among the X traffic, and the source's end detaches the
// stream or ends the Recording by QVTreadMayClose; a Recording of a client's
// events has its stream errors.
#include <gtest/gtest.h>

#include "Xext/trell/recordstream.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "support/trelltool.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes patternBytes(size_t n)
{
    Bytes bytes(n);
    uint32_t state = 12345;
    for (uint8_t &b : bytes) {
        state = state * 1103515245 + 12345;
        b = (uint8_t)(state >> 16);
    }
    return bytes;
}

Bytes fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct MultimediaE2e : ProgramFixture, ::testing::WithParamInterface<bool> {
    std::string directory;

    void SetUp() override
    {
        char name[] = "/tmp/ortmmxe2eXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
        // A profile's settings reach the encoder's environment: a client
        // names an encoder and a to_<file> profile whose QVTout names the
        // file, which appears once the encoder saw the end of its input.
        std::ofstream profiles(directory + "/multimedia.profiles");
        for (const char *file :
             {"out", "left", "display", "video.mkv", "audio.wav", "after", "late", "latebuffered"})
            profiles << "Name = to_" << file << "\nQVTout = " << directory << "/" << file << "\n";
        profiles
            // The recorded source, which RecordedSource writes.
            << "Name = headsource\nQVTreadCmd = \"head -c 300000 " << directory
            << "/source\"\n"
            // A command that shows it ran, and one that never reads its
            // input.
            << "Name = marker\nQVTwriteCmd = \"sh -c 'touch " << directory
            << "/marker; exec cat > /dev/null'\"\n"
            << "Name = deaf\nQVTwriteCmd = \"sleep 600\"\n"
            << "Name = deafbuffered\nQVTwriteCmd = \"sleep 600\"\nQVTwriteBuffered = 1\n"
            << "Name = catsink\n"
               "QVTwriteCmd = \"sh -c 'cat \\\"$QVTwritePipe\\\" > \\\"$QVTout.part\\\" && "
               "mv \\\"$QVTout.part\\\" \\\"$QVTout\\\"'\"\n"
               // Opens its pipe at once, reads only after 3 s.
               "Name = latesink\n"
               "QVTwriteCmd = \"sh -c 'exec 3< \\\"$QVTwritePipe\\\"; sleep 3; "
               "cat <&3 > \\\"$QVTout.part\\\" && mv \\\"$QVTout.part\\\" \\\"$QVTout\\\"'\"\n"
               "Name = buffered\nQVTwriteBuffered = 1\n"
               "Name = displaysink\n"
               "QVTwriteCmd = \"sh -c 'echo \\\"$DISPLAY\\\" > \\\"$QVTout\\\"; cat "
               "\\\"$QVTwritePipe\\\" > /dev/null'\"\n"
               // ffmpeg reads its standard input, the stream's pipe: opened
               // by name it would wait for a writer that may have closed
               // already.
               "Name = ffvideo\n"
               "QVTwriteCmd = \"ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt rgb24 "
               "-video_size 64x48 -framerate 25 -i pipe:0 -c:v ffv1 -y $QVTout\"\n"
               "Name = ffaudio\n"
               "QVTwriteCmd = \"ffmpeg -nostdin -loglevel error -f s16le -ar 8000 -ac 1 "
               "-i pipe:0 -y $QVTout\"\n"
               // Reads a little, then fails: the stream's encoder dies while
               // its client still writes.
               "Name = dying\n"
               "QVTwriteCmd = \"sh -c 'head -c 100000 \\\"$QVTwritePipe\\\" > /dev/null; "
               "echo giving up >&2; exit 3'\"\n";
        profiles.close();
        start({}, {}, {"XMULTIMEDIA_PROFILES=" + directory + "/multimedia.profiles"});
    }
    void TearDown() override
    {
        ProgramFixture::TearDown();
        if (!directory.empty())
            std::system(("rm -rf '" + directory + "'").c_str());
    }

    // A client of the parameter's byte order that found the extension.
    struct Client {
        OrderedRawClient c;
        uint8_t major = 0, firstEvent = 0;
        uint32_t sequence = 0;
    };
    void connect(Client *client)
    {
        ASSERT_TRUE(client->c.connect(proxy, GetParam()));
        std::pair<uint8_t, uint8_t> codes = client->c.extension("QUORVANTIC MULTIMEDIA");
        client->sequence = 1;
        ASSERT_NE(codes.first, 0) << run->log();
        client->major = codes.first;
        client->firstEvent = codes.second;
    }
    void send(Client *client, const Bytes &request)
    {
        ASSERT_TRUE(client->c.raw.send(request));
        client->sequence++;
    }
    static Bytes openRequest(bool msb, uint8_t major, uint8_t number, uint16_t options,
                             const std::string &text)
    {
        RawRequest request(msb, major, 1);
        request.u8(number).u8(0).u16(options).raw((const uint8_t *)text.c_str(), text.size() + 1);
        return request.done();
    }
    void open(Client *client, uint8_t number, uint16_t options, const std::string &text)
    {
        send(client, openRequest(client->c.msb, client->major, number, options, text));
    }
    // ChangeProperty on the root: a state request of 24 + length bytes.
    void changeProperty(Client *client, uint32_t length)
    {
        RawRequest r(client->c.msb, X_ChangeProperty, 0);
        r.u32(client->c.setup.root).u32(39 /* WM_NAME */).u32(31 /* STRING */).u8(8).u8(0).u16(0);
        r.u32(length).raw(Bytes(length, 'x'));
        send(client, r.done());
    }
    // The writes of data in pieces of many sizes, each with a pad of its
    // own; count is their number.
    static Bytes pieces(const Client &client, uint8_t number, const Bytes &data, uint32_t *count)
    {
        const size_t sizes[] = {1, 4093, 65536, 100003, 7, 200000, 31};
        Bytes requests;
        size_t at = 0;
        for (*count = 0; at < data.size(); ++*count) {
            size_t piece = std::min(sizes[*count % std::size(sizes)], data.size() - at);
            uint8_t pad = (uint8_t)((4 - piece % 4) % 4);
            RawRequest request(client.c.msb, client.major, 2);
            Bytes one = request.u8(number).u8(pad).u16(0).raw(&data[at], piece).done();
            requests.insert(requests.end(), one.begin(), one.end());
            at += piece;
        }
        return requests;
    }
    void writeInPieces(Client *client, uint8_t number, const Bytes &data)
    {
        uint32_t count = 0;
        ASSERT_TRUE(client->c.raw.send(pieces(*client, number, data, &count)));
        client->sequence += count;
    }
    void closeStream(Client *client, uint8_t number)
    {
        send(client, RawRequest(client->c.msb, client->major, 3).u8(number).u8(0).u16(0).done());
    }
    // A round trip: everything before it was handled, and no event came.
    void sync(Client *client)
    {
        Bytes reply = client->c.ask(RawRequest(client->c.msb, X_GetInputFocus).done());
        client->sequence++;
        ASSERT_EQ(reply.size(), 32u);
        ASSERT_EQ(reply[0], 1) << "an event or error came first: " << (int)reply[0] << " "
                               << (reply.size() > 5 ? (const char *)&reply[5] : "");
    }
    // The MultimediaStreamError events of one message, read up to the
    // marked last one.
    std::string message(Client *client, uint8_t number, int *events)
    {
        std::string text;
        *events = 0;
        for (;;) {
            Bytes event = client->c.next();
            if (event.size() != 32 || event[0] != client->firstEvent) {
                ADD_FAILURE() << "not a stream error event";
                return text;
            }
            ++*events;
            EXPECT_EQ(wireGet16(event, 2, client->c.msb), client->sequence & 0xFFFF);
            EXPECT_EQ(event[4], number);
            text += std::string((const char *)&event[5], strnlen((const char *)&event[5], 27));
            if (event[1] == 1)
                return text;
        }
    }
};

TEST_P(MultimediaE2e, AMegabyteInPiecesArrivesIntact)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    const std::string out = directory + "/out";
    const Bytes data = patternBytes(1 << 20);
    open(&client, 1, 0x2, "catsink to_out");
    writeInPieces(&client, 1, data);
    closeStream(&client, 1);
    sync(&client);
    // The stop ends in the background; the file appears once cat saw the
    // end of its input.
    Bytes got;
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] { return !(got = fileBytes(out)).empty(); }));
    EXPECT_EQ(got.size(), data.size()) << run->log();
    EXPECT_TRUE(got == data);
}

TEST_P(MultimediaE2e, AStreamLeftOpenEndsWithItsClient)
{
    const std::string out = directory + "/left";
    const Bytes data = patternBytes(300001);
    {
        Client client;
        ASSERT_NO_FATAL_FAILURE(connect(&client));
        open(&client, 4, 0x2, "catsink to_left");
        writeInPieces(&client, 4, data);
        sync(&client);
    }
    // The encoder sees its input end only when the program destroys the
    // stream of the client that went.
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] { return fileBytes(out) == data; }))
        << fileBytes(out).size() << " bytes\n"
        << run->log();
}

// Encoders draw on the real display, whatever DISPLAY the program has.
TEST_P(MultimediaE2e, EncodersSeeTheRealDisplay)
{
    session.reset();
    run = std::make_unique<ProxyRun>("elsewhere:99",
                                     std::vector<std::string>{"screen", "s0", "display",
                                                              real() + ".0"},
                                     std::vector<std::string>{"XMULTIMEDIA_PROFILES=" + directory +
                                                              "/multimedia.profiles"});
    ASSERT_TRUE(run->waitFor("dpi")) << run->log();
    proxy = ":" + std::to_string(run->number());
    Client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    const std::string out = directory + "/display";
    open(&client, 2, 0x2, "displaysink to_display");
    closeStream(&client, 2);
    sync(&client);
    std::string text;
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] {
        std::ifstream in(out);
        return std::getline(in, text) && !in.eof();
    })) << run->log();
    ASSERT_NE(text.find(':'), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find(':')), real()) << text;
}

TEST_P(MultimediaE2e, AStreamThatCannotOpenComesBackAsEvents)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    open(&client, 7, 0x2, "nosuchprofile");
    int events = 0;
    std::string text = message(&client, 7, &events);
    const std::string start = "No multimedia sink 'nosuchprofile' in ";
    EXPECT_EQ(text.substr(0, start.size()), start);
    EXPECT_NE(text.find(directory + "/multimedia.profiles"), std::string::npos) << text;
    EXPECT_EQ(events, (int)(text.size() + 25) / 26);
    // The stream is gone: writing to its number does nothing, the client
    // goes on.
    writeInPieces(&client, 7, patternBytes(10));
    sync(&client);
    open(&client, 8, 0x10, "catsink");
    EXPECT_EQ(message(&client, 8, &events), "Invalid multimedia stream option 0x10");
    EXPECT_EQ(events, 2);
}

// Any client of the display may open streams: its text may name profiles
// but no command, path or environment variable. Each attempt comes back as
// events, and nothing of it happens: no file in the directory is created,
// opened or changed (inotify sees every open, also a read-only one), no
// command runs. A profile's own command still runs.
TEST_P(MultimediaE2e, AClientsTextRunsReadsAndWritesNothing)
{
    const std::string victim = directory + "/victim", secret = directory + "/secret";
    std::ofstream(victim) << "kept";
    std::ofstream(secret) << "secret";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, directory.c_str(), IN_ALL_EVENTS), 0);
    Client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    struct Case {
        std::string text;
        uint16_t options;
        const char *key;
    } cases[] = {
        {"QVTwriteCmd=\"touch " + directory + "/ran\"", 0x2, "QVTwriteCmd"},
        {"QVTwritePath=" + victim, 0x2, "QVTwritePath"},
        {"QVTreadPath=" + secret + " QVTwriteOff=1", 0x3, "QVTreadPath"},
        {"marker LD_PRELOAD=" + directory + "/evil.so", 0x2, "LD_PRELOAD"},
    };
    uint8_t number = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        open(&client, number, c.options, c.text);
        int events = 0;
        EXPECT_EQ(message(&client, number, &events),
                  std::string("A client may not set '") + c.key +
                      "' in a multimedia stream: only profiles name commands, paths and the "
                      "environment");
        writeInPieces(&client, number, patternBytes(100));
        closeStream(&client, number);
        sync(&client);
        number++;
    }
    char events[4096];
    ssize_t seen = read(watch, events, sizeof events);
    EXPECT_EQ(seen, -1) << "something touched the directory: " << seen << " bytes of events, "
                        << ((const inotify_event *)events)->mask;
    EXPECT_NE(access((directory + "/ran").c_str(), F_OK), 0) << "a command ran";
    EXPECT_NE(access((directory + "/marker").c_str(), F_OK), 0) << "the profile's command ran";
    EXPECT_TRUE(fileBytes(victim) == Bytes({'k', 'e', 'p', 't'}));
    // Named alone, the profile runs its command.
    open(&client, number, 0x2, "marker");
    sync(&client);
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] {
        return access((directory + "/marker").c_str(), F_OK) == 0;
    })) << run->log();
    closeStream(&client, number);
    sync(&client);
    EXPECT_GT(read(watch, events, sizeof events), 0) << "the watch sees the profile's command";
    close(watch);
}

// The stop of a stream whose encoder never reads happens in the background:
// the program serves its other clients meanwhile, and a new one, at once.
TEST_P(MultimediaE2e, ClosingASinkThatNeverReadsFreezesNobody)
{
    Client bystander;
    ASSERT_NO_FATAL_FAILURE(connect(&bystander));
    for (const char *profile : {"deaf", "deafbuffered"}) {
        SCOPED_TRACE(profile);
        Client client;
        ASSERT_NO_FATAL_FAILURE(connect(&client));
        open(&client, 1, 0x2, profile);
        // Far more than a pipe holds, far less than a stream may queue.
        writeInPieces(&client, 1, patternBytes(2 << 20));
        sync(&client);
        closeStream(&client, 1);
        auto before = std::chrono::steady_clock::now();
        sync(&bystander);
        Client newcomer;
        ASSERT_NO_FATAL_FAILURE(connect(&newcomer));
        sync(&newcomer);
        sync(&client);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        EXPECT_LT(seconds, 10.0) << run->log();
    }
    // The encoders are ended and reaped in the end, without any request.
    std::string children =
        "/proc/" + std::to_string(run->pid()) + "/task/" + std::to_string(run->pid()) + "/children";
    std::string left;
    EXPECT_TRUE(ProxyRun::waitUntil(180000,
                                    [&] {
                                        std::ifstream in(children);
                                        left.assign(std::istreambuf_iterator<char>(in),
                                                    std::istreambuf_iterator<char>());
                                        return left.empty();
                                    }))
        << "children: " << left;
}

// The thread that floods a client's connection; one still held when it is
// destroyed fails its write then (its connection shut down), and the test
// program goes on.
struct Sender {
    int fd;
    std::thread thread;
    template <typename Work> Sender(int connection, Work work) : fd(connection), thread(work) {}
    ~Sender()
    {
        if (!thread.joinable())
            return;
        sighandler_t savedPipe = signal(SIGPIPE, SIG_IGN);
        shutdown(fd, SHUT_RDWR);
        thread.join();
        signal(SIGPIPE, savedPipe);
    }
};

// The processes below pid, its children first.
std::vector<pid_t> descendants(pid_t pid)
{
    std::vector<pid_t> found;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; in >> child;) {
        found.push_back(child);
        std::vector<pid_t> below = descendants(child);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

// A client that writes into a sink that never reads is held at the sink's
// bound, alone: the others are served. It goes on once the sink's command
// is gone (its stream fails, the rest of the flood is dropped), or it leaves
// while held without harm.
TEST_P(MultimediaE2e, AFloodIntoASinkThatNeverReadsHoldsOnlyItsClient)
{
    constexpr size_t flood = size_t(64) << 20;
    // A write to a connection the program closed fails the test, not the
    // test program.
    struct IgnoredSigpipe {
        sighandler_t saved = signal(SIGPIPE, SIG_IGN);
        ~IgnoredSigpipe() { signal(SIGPIPE, saved); }
    } ignored;
    Client bystander;
    ASSERT_NO_FATAL_FAILURE(connect(&bystander));
    struct Case {
        const char *profile;
        bool killCommand; // else the client leaves
    } cases[] = {{"deaf", true}, {"deafbuffered", true}, {"deaf", false}, {"deafbuffered", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.profile) +
                     (c.killCommand ? ", command killed" : ", client leaves"));
        auto flooder = std::make_unique<Client>();
        ASSERT_NO_FATAL_FAILURE(connect(flooder.get()));
        std::vector<pid_t> before = descendants(run->pid());
        open(flooder.get(), 1, 0x2, c.profile);
        sync(flooder.get());
        Bytes piece = RawRequest(flooder->c.msb, flooder->major, 2)
                          .u8(1)
                          .u8(0)
                          .u16(0)
                          .raw(Bytes(200000, 'f'))
                          .done();
        std::atomic<size_t> sent{0};
        auto sender = std::make_unique<Sender>(flooder->c.raw.fd, [&] {
            while (sent < flood && flooder->c.raw.send(piece))
                sent += piece.size();
        });
        // The program takes the flood up to the sink's bound (16 MB).
        ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] { return sent >= (size_t(16) << 20); }))
            << sent << " bytes sent\n"
            << run->log();
        auto start = std::chrono::steady_clock::now();
        sync(&bystander);
        {
            Client newcomer;
            ASSERT_NO_FATAL_FAILURE(connect(&newcomer));
            sync(&newcomer);
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 10.0) << run->log();
        // Held: what the bound and the sockets on the way take, far from all.
        EXPECT_FALSE(ProxyRun::waitUntil(3000, [&] { return sent >= (size_t(40) << 20); }))
            << sent << " bytes sent";
        if (c.killCommand) {
            std::vector<pid_t> now = descendants(run->pid());
            int killed = 0;
            for (pid_t pid : now)
                if (std::find(before.begin(), before.end(), pid) == before.end())
                    killed += kill(pid, SIGKILL) == 0;
            ASSERT_GT(killed, 0) << "no command of the stream";
            // The stream fails, its client is read again to the end.
            EXPECT_TRUE(ProxyRun::waitUntil(120000, [&] { return sent >= flood; }))
                << sent << " bytes sent\n"
                << run->log();
            sender->thread.join();
            // Its failure, in events for one of the flood's writes.
            std::string text;
            for (Bytes event; text.empty() || event[1] != 1;) {
                event = flooder->c.next();
                ASSERT_EQ(event.size(), 32u) << text;
                ASSERT_EQ(event[0], flooder->firstEvent) << "no stream error";
                EXPECT_EQ(event[4], 1);
                text.append((const char *)&event[5], strnlen((const char *)&event[5], 26));
            }
            EXPECT_NE(text.find("Broken pipe"), std::string::npos) << text;
            sync(flooder.get());
        }
        // It leaves (held, or not); its stream ends in the background.
        sender.reset();
        flooder.reset();
        sync(&bystander);
        Client newcomer;
        ASSERT_NO_FATAL_FAILURE(connect(&newcomer));
        sync(&newcomer);
    }
}

// A held client is read again once its sink took the data: nothing of a
// flood far beyond the bound is lost.
TEST_P(MultimediaE2e, AFloodIntoASlowSinkArrivesWhole)
{
    const Bytes data = patternBytes(size_t(40) << 20);
    for (const char *kind : {"", "buffered"}) {
        SCOPED_TRACE(kind);
        std::string file = std::string("late") + kind;
        Client client;
        ASSERT_NO_FATAL_FAILURE(connect(&client));
        open(&client, 2, 0x2, std::string("latesink ") + kind + " to_" + file);
        // Sent aside: a client that is never read again fails the test
        // rather than hang it.
        uint32_t count = 0;
        Bytes requests = pieces(client, 2, data, &count);
        std::atomic<bool> sent{false};
        {
            Sender sender(client.c.raw.fd, [&] { sent = client.c.raw.send(requests); });
            ASSERT_TRUE(ProxyRun::waitUntil(120000, [&] { return sent.load(); })) << run->log();
            sender.thread.join();
        }
        client.sequence += count;
        closeStream(&client, 2);
        sync(&client);
        Bytes got;
        EXPECT_TRUE(ProxyRun::waitUntil(120000, [&] {
            return !(got = fileBytes(directory + "/" + file)).empty();
        }));
        EXPECT_EQ(got.size(), data.size()) << run->log();
        EXPECT_TRUE(got == data);
    }
}

// A request's events wait for the answer of an earlier request that is
// still on its way from the display: read in one piece, the GetInputFocus
// is only forwarded when the stream has failed already.
TEST_P(MultimediaE2e, StreamErrorEventsComeAfterTheReplyOfAnEarlierRequest)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    Bytes both = RawRequest(client.c.msb, X_GetInputFocus).done();
    Bytes open = openRequest(client.c.msb, client.major, 9, 0x2, "nosuchprofile");
    both.insert(both.end(), open.begin(), open.end());
    ASSERT_TRUE(client.c.raw.send(both));
    client.sequence += 2;
    Bytes reply = client.c.next();
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(reply[0], 1) << "the events came first";
    EXPECT_EQ(wireGet16(reply, 2, client.c.msb), (client.sequence - 1) & 0xFFFF);
    int events = 0;
    std::string text = message(&client, 9, &events);
    EXPECT_EQ(text.rfind("No multimedia sink 'nosuchprofile' in ", 0), 0u) << text;
    sync(&client);
}

// ---- Encoders ----

bool haveFfmpeg()
{
    return std::system("command -v ffmpeg > /dev/null && command -v ffprobe > /dev/null") == 0;
}

// What ffprobe reads of the file's entries, one CSV line per section; "" when
// it cannot read the file (yet).
std::string probe(const std::string &path, const std::string &entries)
{
    std::string command = "ffprobe -v error -count_frames -show_entries " + entries +
                          " -of csv=p=0 '" + path + "' 2> /dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        text += buffer;
    return pclose(pipe) == 0 ? text : "";
}

TEST_P(MultimediaE2e, RawFramesAndSamplesBecomeFilesThatFfprobeReads)
{
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed (scripts/packages.txt, test line)";
    struct Case {
        const char *profile;
        const char *file;
        size_t bytes;
        const char *entries;
        const char *expected;
    } cases[] = {
        // 25 frames of 64x48 packed RGB.
        {"ffvideo", "video.mkv", 25 * 64 * 48 * 3, "stream=codec_name,width,height,nb_read_frames",
         "ffv1,64,48,25\n"},
        // 2 s of 16-bit mono samples at 8000 Hz.
        {"ffaudio", "audio.wav", 2 * 8000 * 2,
         "stream=codec_name,sample_rate,channels:format=duration", "pcm_s16le,8000,1\n2.000000\n"},
    };
    Client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    uint8_t number = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        const std::string out = directory + "/" + c.file;
        open(&client, number, 0x2, std::string(c.profile) + " to_" + c.file);
        writeInPieces(&client, number, patternBytes(c.bytes));
        closeStream(&client, number);
        sync(&client);
        std::string found;
        EXPECT_TRUE(
            ProxyRun::waitUntil(60000,
                                [&] { return (found = probe(out, c.entries)) == c.expected; }))
            << found << run->log();
        number++;
    }
}

// The client that wrote is told at its next write, its stream is gone, and
// it goes on: later writes to the number are ignored and a new stream works.
TEST_P(MultimediaE2e, AnEncoderThatDiesMidStreamComesBackAsEventsAndTheClientGoesOn)
{
    Client client;
    ASSERT_NO_FATAL_FAILURE(connect(&client));
    open(&client, 3, 0x2, "dying");
    writeInPieces(&client, 3, patternBytes(1 << 20));
    // The writes are queued for the encoder: its end shows at a later write,
    // whose events come before the answer of a round trip behind it.
    std::string text;
    int marked = 0;
    ProxyRun::waitUntil(60000, [&] {
        writeInPieces(&client, 3, patternBytes(4));
        EXPECT_TRUE(client.c.raw.send(RawRequest(client.c.msb, X_GetInputFocus).done()));
        client.sequence++;
        for (;;) {
            Bytes packet = client.c.next();
            if (packet.size() < 32 || packet[0] == 1)
                return marked > 0 || packet.size() < 32;
            EXPECT_EQ(packet[0], client.firstEvent) << "not a stream error event";
            EXPECT_EQ(packet[4], 3);
            text += std::string((const char *)&packet[5], strnlen((const char *)&packet[5], 27));
            marked += packet[1];
        }
    });
    EXPECT_EQ(marked, 1) << "one message: " << text << run->log();
    EXPECT_TRUE(text == "Broken pipe in dying stream" ||
                text.rfind("dying exited with code 3: giving up", 0) == 0)
        << text;
    writeInPieces(&client, 3, patternBytes(5000));
    sync(&client);
    const std::string out = directory + "/after";
    const Bytes data = patternBytes(70000);
    open(&client, 4, 0x2, "catsink to_after");
    writeInPieces(&client, 4, data);
    closeStream(&client, 4);
    sync(&client);
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] { return fileBytes(out) == data; })) << run->log();
}

// ---- Recorded source streams ----

struct RecordedSource : MultimediaE2e {
    std::unique_ptr<TrellTool> tool;
    Bytes data = patternBytes(300000);
    std::string source;
    bool encoded = false;

    void SetUp() override
    {
        MultimediaE2e::SetUp();
        source = directory + "/source";
        std::ofstream(source, std::ios::binary).write((const char *)data.data(), data.size());
        ASSERT_NO_FATAL_FAILURE(newTool());
    }
    void newTool()
    {
        tool = std::make_unique<TrellTool>();
        ASSERT_TRUE(tool->connect(proxy, GetParam())) << tool->error() << run->log();
    }
    // The tool starts recording streams (0x20000) with the flags and every
    // client's drawing and state, encoded when asked; true once the program
    // has taken it.
    bool startRecording(uint32_t flags, uint32_t types = 0x4 | 0x10)
    {
        TrellStart start;
        start.flags = 0x20000 | flags | (encoded ? 0x4000000 : 0);
        if (encoded)
            start.profile = "strong_compression";
        start.selections = {{3, 0, types}};
        TrellCounters counters{};
        return tool->start(start) && tool->query(&counters) && counters.recordings == 1;
    }
    // MultimediaOpenStream of a source on the tool's own connection.
    bool openSource(uint8_t major, uint8_t number, const std::string &text)
    {
        return tool->send(openRequest(tool->msb(), major, number, 0x1, text), true);
    }
    // The stream so far; fault takes what is wrong with it (a stream still
    // growing ends in the middle of a block), else it must be whole.
    RecordStream read(const Bytes &bytes, std::string *fault = nullptr)
    {
        StreamOptions options;
        options.msb = tool->msb();
        options.metaOpcode = tool->major();
        options.encoded = encoded;
        RecordStream stream;
        std::string error = recordStreamDecode(bytes.data(), bytes.size(), options, &stream);
        if (fault)
            *fault = error;
        else
            EXPECT_EQ(error, "");
        return stream;
    }
    RecordStream read() { return read(tool->stream()); }
    std::string listing(const RecordStream &stream)
    {
        ListingOptions options;
        options.blocks = false;
        options.times = false;
        return recordStreamListing(stream, tool->major(), options);
    }
};

// With QVTreadMayClose=1 the source's end detaches only its stream, with
// an empty reason; the Recording goes on and records what follows. The
// same through an Encoder.
TEST_P(RecordedSource, ItsBytesComeWholeInOrderWithTheXTraffic)
{
    Client recorded;
    ASSERT_NO_FATAL_FAILURE(connect(&recorded));
    for (bool withEncoder : {false, true}) {
        SCOPED_TRACE(withEncoder ? "encoded" : "plain");
        encoded = withEncoder;
        if (withEncoder) {
            ASSERT_NO_FATAL_FAILURE(newTool());
        }
        ASSERT_TRUE(startRecording(0)) << run->log();
        changeProperty(&recorded, 5);
        sync(&recorded);
        const std::string text = "headsource QVTreadMayClose=1";
        ASSERT_TRUE(openSource(recorded.major, 6, text));
        ASSERT_TRUE(tool->waitForStream([&](const Bytes &bytes) {
            std::string fault;
            return listing(read(bytes, &fault)).find("stream unrecorded 6 ") != std::string::npos;
        })) << run->log();
        changeProperty(&recorded, 9);
        sync(&recorded);
        ASSERT_TRUE(tool->stop("done"));
        ASSERT_TRUE(tool->waitForStatus()) << run->log();
        RecordStream stream = read();
        EXPECT_EQ(stream.status.text, "done");
        EXPECT_TRUE(recordStreamData(stream, tool->major(), 6) == data)
            << recordStreamData(stream, tool->major(), 6).size() << " bytes";
        std::string all = listing(stream);
        std::vector<std::string> in = listingLines(all);
        int before = lineStarting(in, "request 18 data 0 bytes 32");
        int recordedAt = lineStarting(in, "stream recorded 6 \"" + text + "\" settings \"");
        int firstData = lineStarting(in, "stream data 6 ");
        int end = lineStarting(in, "stream unrecorded 6 \"\"");
        int after = lineStarting(in, "request 18 data 0 bytes 36");
        EXPECT_TRUE(before >= 0 && before < recordedAt && recordedAt < firstData &&
                    firstData < end && end < after)
            << all;
        EXPECT_EQ(lineStarting(in, "stream data 6 ", end), -1) << all;
    }
}

// Opened before the start, the source is attached at the start's snapshot,
// whose header counts it; without QVTreadMayClose its end ends the Recording
// with the read failure as reason.
TEST_P(RecordedSource, ItsEndEndsTheRecordingWithoutQVTreadMayClose)
{
    Client other;
    ASSERT_NO_FATAL_FAILURE(connect(&other));
    const std::string text = "headsource";
    ASSERT_TRUE(openSource(other.major, 2, text));
    ASSERT_TRUE(startRecording(0x40)) << run->log();
    ASSERT_TRUE(tool->waitForStatus()) << run->log();
    RecordStream stream = read();
    const std::string reason = text + " exited with code 0: ";
    EXPECT_EQ(stream.status.text.rfind(reason, 0), 0u) << stream.status.text;
    EXPECT_TRUE(recordStreamData(stream, tool->major(), 2) == data);
    std::string all = listing(stream);
    EXPECT_NE(all.find("stream unrecorded 2 \"" + reason), std::string::npos) << all;
    int headers = 0;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries)
            if (e.opcode == tool->major() && e.data == 0 && e.bytes.size() >= 72) {
                EXPECT_EQ(e.bytes[69], 1) << "the snapshot header counts the stream";
                headers++;
            }
    EXPECT_EQ(headers, 1) << all;
    // The program goes on: its clients are served.
    sync(&other);
}

// A Recording that takes its clients' events has the events of a stream's
// failure among the client's requests, with the text the client received.
TEST_P(RecordedSource, StreamErrorEventsAreRecordedAmongTheClientsRequests)
{
    Client recorded;
    ASSERT_NO_FATAL_FAILURE(connect(&recorded));
    ASSERT_TRUE(startRecording(0, 0x4 | 0x10 | 0x200 /* events */)) << run->log();
    changeProperty(&recorded, 5);
    sync(&recorded);
    open(&recorded, 7, 0x2, "nosuchprofile");
    int events = 0;
    const std::string text = message(&recorded, 7, &events);
    changeProperty(&recorded, 9);
    sync(&recorded);
    ASSERT_TRUE(tool->stop("done"));
    ASSERT_TRUE(tool->waitForStatus()) << run->log();
    RecordStream stream = read();
    std::string recordedText;
    std::vector<uint8_t> marks;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries)
            if (e.opcode == tool->major() && e.data == 22 && e.bytes.size() >= 40 &&
                e.bytes[8] == recorded.firstEvent) {
                EXPECT_EQ(e.bytes[12], 7) << "the stream number";
                const char *piece = (const char *)&e.bytes[13];
                recordedText += std::string(piece, strnlen(piece, 27));
                marks.push_back(e.bytes[9]);
            }
    EXPECT_EQ(recordedText, text);
    ASSERT_EQ(marks.size(), (size_t)events);
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 1), 1);
    EXPECT_EQ(marks.back(), 1);
    std::string all = listing(stream);
    std::vector<std::string> in = listingLines(all);
    const std::string event = "event " + std::to_string(recorded.firstEvent) + " detail ";
    int before = lineStarting(in, "request 18 data 0 bytes 32");
    int first = lineStarting(in, event);
    int after = lineStarting(in, "request 18 data 0 bytes 36");
    EXPECT_TRUE(before >= 0 && before < first && first < after) << all;
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, RecordedSource, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "MsbFirst" : "LsbFirst";
                         });

INSTANTIATE_TEST_SUITE_P(ByteOrder, MultimediaE2e, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "MsbFirst" : "LsbFirst";
                         });

} // namespace
