// e2e/trelldescribe_e2e_test.cpp - the recorder's descriptions and input
// through the program, read with the tests' recording tool: a core font used
// by two GCs, an atom an XVideo request names (a predefined one never) and
// the picture formats of a RENDER client (xterm with an Xft font), each
// described once per file and again after a new file (change mode 8); keys
// typed into xterm by xdotool, which reach the Recording with their keysyms
// beside the XTEST requests that made them.
#include <gtest/gtest.h>

#include "Xext/trell/recordstream.h"
#include "e2e/rawclient.h"
#include "e2e/recordingprogram.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t typeDrawing = 0x4, typeState = 0x10, typeKeys = 0x40, typeButtons = 0x80,
                   typeInputControl = 0x800;
constexpr uint32_t flagTrackKeys = 0x4;
constexpr uint8_t changeNewFile = 8;

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> all;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        all.push_back(line);
    return all;
}

bool startsWith(const std::string &line, const std::string &prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0;
}

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

struct TrellDescribeE2e : RecordingProgram {
    std::unique_ptr<TrellTool> tool;

    void SetUp() override
    {
        // xdotool's library needs XKEYBOARD, which the program serves only
        // when asked.
        startRecording({}, {"extensions", "+XKEYBOARD"});
        tool = connectTool();
    }
    void TearDown() override
    {
        tool.reset();
        RecordingProgram::TearDown();
    }
    void recordAll(uint32_t flags, uint32_t types)
    {
        TrellStart start;
        start.flags = flags;
        start.selections = {{3, 0, types}}; // current and future clients
        ASSERT_TRUE(tool->start(start));
        TrellCounters counters{};
        ASSERT_TRUE(tool->query(&counters)) << run->log();
        ASSERT_EQ(counters.recordings, 1u) << run->log();
    }
    // The entries so far, one line each; a new file begins at its empty
    // log-line text.
    std::vector<std::string> listing()
    {
        std::string fault;
        RecordStream stream = decodeToolStream(*tool, &fault);
        ListingOptions listingOptions;
        listingOptions.blocks = false;
        listingOptions.times = false;
        return linesOf(recordStreamListing(stream, tool->major(), listingOptions));
    }
    // Waits until a line of the file (0 first) begins with the text.
    bool waitForLine(const std::string &prefix, int file = 0)
    {
        for (int waited = 0; waited < 60000; waited += 50) {
            std::vector<std::vector<std::string>> all = files();
            for (const std::string &line : all[file < 2 ? file : 1])
                if (startsWith(line, prefix))
                    return true;
            usleep(50000);
        }
        return false;
    }
    std::string listingText()
    {
        std::string text;
        for (const std::string &line : listing())
            text += line + "\n";
        return text;
    }
    std::vector<std::vector<std::string>> files()
    {
        std::vector<std::vector<std::string>> all(1);
        for (const std::string &line : listing()) {
            if (line == "text 6 \"\"")
                all.emplace_back();
            all.back().push_back(line);
        }
        all.resize(2);
        return all;
    }
    std::vector<std::vector<std::string>> stopAndRead()
    {
        EXPECT_TRUE(tool->stop("done"));
        EXPECT_TRUE(tool->waitForStatus()) << run->log();
        return files();
    }
};

// The description lines of a file with how often each came.
std::map<std::string, int> descriptions(const std::vector<std::string> &file)
{
    std::map<std::string, int> counts;
    for (const std::string &line : file)
        for (const char *kind :
             {"font ", "picture format ", "visual ", "input device ", "XVideo port ", "extension "})
            if (startsWith(line, kind))
                counts[line]++;
    return counts;
}

int countStarting(const std::map<std::string, int> &counts, const std::string &prefix)
{
    int n = 0;
    for (const auto &entry : counts)
        if (startsWith(entry.first, prefix))
            n += entry.second;
    return n;
}

// OpenFont "fixed", then GCs on the root that use it.
struct FontUser {
    OrderedRawClient c;
    uint32_t font = 0;
    bool connect(const std::string &display)
    {
        if (!c.connect(display, false))
            return false;
        font = c.setup.base + 1;
        std::string name = "fixed";
        RawRequest open(false, X_OpenFont, 0);
        open.u32(font)
            .u16((uint16_t)name.size())
            .u16(0)
            .raw(std::vector<uint8_t>(name.begin(), name.end()));
        return c.raw.send(open.done());
    }
    // GetInputFocus: everything before it was handled; errors are passed by.
    void sync()
    {
        ASSERT_TRUE(c.raw.send(RawRequest(false, X_GetInputFocus).done()));
        std::vector<uint8_t> packet;
        do
            packet = c.next();
        while (packet.size() == 32 && packet[0] == 0);
        ASSERT_EQ(packet.size(), 32u);
        ASSERT_EQ(packet[0], 1);
    }
    void createGC(uint32_t n)
    {
        RawRequest r(false, X_CreateGC, 0);
        r.u32(c.setup.base + n).u32(c.setup.root).u32(0x4000 /* GCFont */).u32(font);
        ASSERT_TRUE(c.raw.send(r.done()));
        sync();
    }
    uint32_t internAtom(const std::string &name)
    {
        RawRequest r(false, X_InternAtom, 0);
        r.u16((uint32_t)name.size()).u16(0).raw((const uint8_t *)name.data(), name.size());
        std::vector<uint8_t> reply = c.ask(r.done());
        EXPECT_EQ(reply.size(), 32u);
        return reply.size() == 32 ? wireGet32(reply, 8, c.msb) : 0;
    }
    // XvSetPortAttribute on a port the display does not have: the atom is
    // described before the display refuses the port.
    void setPortAttribute(uint8_t xvMajor, uint32_t atom)
    {
        RawRequest r(false, xvMajor, 13);
        r.u32(0x7777).u32(atom).u32(1);
        ASSERT_TRUE(c.raw.send(r.done()));
        sync();
    }
};

TEST_F(TrellDescribeE2e, FontsAtomsAndPictureFormatsAreDescribedOncePerFileAndAgainInANewOne)
{
    recordAll(0, typeDrawing | typeState);
    FontUser user;
    ASSERT_TRUE(user.connect(proxy));
    user.createGC(2);
    user.createGC(3);
    std::string fontLine = "font " + hex(user.font) + " serial ";
    ASSERT_TRUE(waitForLine(fontLine)) << run->log();
    uint8_t xv = user.c.extension("XVideo").first;
    ASSERT_NE(xv, 0) << "XVideo through the program";
    uint32_t atom = user.internAtom("TRELL_DESCRIBED_ATOM");
    ASSERT_GT(atom, 68u);
    std::string atomLine = "atom " + std::to_string(atom) + " \"TRELL_DESCRIBED_ATOM\"";
    for (uint32_t used : {atom, atom, 39u /* WM_NAME */})
        user.setPortAttribute(xv, used);
    ASSERT_TRUE(waitForLine(atomLine)) << run->log();

    std::vector<std::string> xterm = {"xterm", "-fa",       "DejaVu Sans Mono", "-fs",
                                      "10",    "-geometry", "20x3+0+0",         "-e",
                                      "sleep", "60"};
    {
        BackgroundClient first(proxy, xterm);
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(waitForLine("picture format ")) << run->log();
        first.kill();
    }
    ASSERT_TRUE(tool->change(changeNewFile));
    // Its answer tells the change was taken before the GC below.
    TrellCounters counters{};
    ASSERT_TRUE(tool->query(&counters)) << run->log();
    user.createGC(4);
    user.setPortAttribute(xv, atom);
    ASSERT_TRUE(waitForLine(fontLine, 1)) << run->log();
    ASSERT_TRUE(waitForLine(atomLine, 1)) << run->log();
    {
        BackgroundClient second(proxy, xterm);
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(waitForLine("picture format ", 1)) << run->log();
        second.kill();
    }
    std::vector<std::vector<std::string>> files = stopAndRead();

    for (int file = 0; file < 2; file++) {
        SCOPED_TRACE(file == 0 ? "the first file" : "after a new file");
        std::map<std::string, int> counts = descriptions(files[file]);
        for (const auto &entry : counts)
            EXPECT_EQ(entry.second, 1) << entry.first << " described more than once";
        EXPECT_EQ(countStarting(counts, fontLine), 1);
        int atoms = 0, predefined = 0;
        for (const std::string &line : files[file]) {
            atoms += line == atomLine;
            predefined += startsWith(line, "atom 39 ");
        }
        EXPECT_EQ(atoms, 1);
        EXPECT_EQ(predefined, 0) << "atoms up to 68 are never described";
        EXPECT_GE(countStarting(counts, "picture format "), 1);
        // Each further GC of the font is an alias of the one description.
        for (uint32_t gc : file == 0 ? std::vector<uint32_t>{3} : std::vector<uint32_t>{})
            EXPECT_EQ(countStarting(counts, "font alias " + hex(user.c.setup.base + gc)), 1);
        int render = -1, format = -1;
        for (int i = 0; i < (int)files[file].size(); i++) {
            if (render < 0 && files[file][i].find("\"RENDER\"") != std::string::npos)
                render = i;
            if (format < 0 && startsWith(files[file][i], "picture format "))
                format = i;
        }
        EXPECT_GE(render, 0);
        EXPECT_LT(render, format) << "RENDER is described before its first format";
    }
}

TEST_F(TrellDescribeE2e, KeysTypedByXdotoolAreRecordedWithTheirKeysyms)
{
    recordAll(flagTrackKeys, typeKeys | typeButtons | typeInputControl);
    BackgroundClient xterm(proxy, {"xterm", "-geometry", "20x4+0+0", "-e", "sleep", "60"});
    ASSERT_TRUE(xterm.ok());
    ClientResult mapped =
        runXClient(proxy, {"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"},
                   30000);
    ASSERT_EQ(mapped.exitStatus, 0) << mapped.errors << run->log();
    ClientResult typed = runXClient(proxy, {"xdotool", "mousemove", "--sync", "20", "20", "type",
                                            "--delay", "40", "aB"});
    ASSERT_EQ(typed.exitStatus, 0) << typed.errors;
    ClientResult clicked = runXClient(proxy, {"xdotool", "click", "1"});
    ASSERT_EQ(clicked.exitStatus, 0) << clicked.errors;
    ASSERT_TRUE(waitForLine("key device 257 up source 1 keysym 0x62")) << listingText();
    ASSERT_TRUE(waitForLine("event 5 ")) << "the button release reached xterm";
    xterm.kill();
    std::vector<std::string> lines = stopAndRead()[0];

    std::vector<std::string> keys;
    for (const std::string &line : lines)
        if (startsWith(line, "key device "))
            keys.push_back(line);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "key device 257 down source 1 keysym 0x61",
                        "key device 257 up source 1 keysym 0x61",
                        "key device 257 down source 1 keysym 0xffe1",
                        "key device 257 down source 1 keysym 0x42",
                        // xdotool lets Shift go first: the key is 'b' again.
                        "key device 257 up source 1 keysym 0xffe1",
                        "key device 257 up source 1 keysym 0x62",
                    }));
    // The XTEST requests that made the input are recorded as input control,
    // each before the key it pressed.
    std::string xtest;
    for (const std::string &line : lines)
        if (startsWith(line, "extension ") && line.find("\"XTEST\"") != std::string::npos)
            xtest = line.substr(strlen("extension major "), 4);
    ASSERT_FALSE(xtest.empty()) << "XTEST described";
    std::string fakeInput =
        "request " + std::to_string(std::stoul(xtest, nullptr, 16)) + " data 2 ";
    int firstFake = -1, firstKey = -1, buttonEvents = 0;
    for (int i = 0; i < (int)lines.size(); i++) {
        if (firstFake < 0 && startsWith(lines[i], fakeInput))
            firstFake = i;
        if (firstKey < 0 && startsWith(lines[i], "key device "))
            firstKey = i;
        buttonEvents += startsWith(lines[i], "event 4 ") || startsWith(lines[i], "event 5 ");
    }
    EXPECT_GE(firstFake, 0);
    EXPECT_LT(firstFake, firstKey);
    EXPECT_EQ(buttonEvents, 2);
}

} // namespace
