// e2e/xcorefont_e2e_test.cpp - the font, font-path and pixmap requests in
// front of an Xvfb. Through the program: refusals as the client gets them
// directly, replies of the font queries in both byte orders, and stock font
// clients printing and drawing as they do directly. Through the road's test
// bed with every real handler, where the model and the links are read
// in-process: fonts shared by name, font paths that change nothing kept
// back, a font opened in the path set just before.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "runtime/system.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <X11/Xproto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// A raw client of either byte order that knows its id base and root.
struct OrderClient : RawClient {
    bool msb = false;
    uint32_t base = 0;
    uint32_t root = 0;

    bool open(const std::string &display, bool msbFirst)
    {
        msb = msbFirst;
        RawSetup setup;
        if (!connect(display) || !rawSetup(fd, msb, &setup))
            return false;
        base = setup.base;
        root = setup.root;
        return true;
    }
    // A request with its length filled in: the major, the data byte, fields.
    Bytes request(uint8_t major, uint8_t data, const Bytes &fields) const
    {
        Bytes b = fields;
        b.insert(b.begin(), {major, data, 0, 0});
        while (b.size() % 4)
            b.push_back(0);
        Bytes length;
        wireAppend16(length, (uint32_t)(b.size() / 4), msb);
        b[2] = length[0];
        b[3] = length[1];
        return b;
    }
    // OpenFont, ListFonts and ListFontsWithInfo: a 16-bit field, the name.
    Bytes named(uint8_t major, uint32_t word, const std::string &name, bool idFirst) const
    {
        Bytes fields;
        if (idFirst)
            wireAppend32(fields, word, msb);
        else
            wireAppend16(fields, word, msb);
        wireAppend16(fields, (uint32_t)name.size(), msb);
        if (idFirst)
            wireAppend16(fields, 0, msb);
        fields.insert(fields.end(), name.begin(), name.end());
        return request(major, 0, fields);
    }
    Bytes oneId(uint8_t major, uint32_t id) const
    {
        Bytes fields;
        wireAppend32(fields, id, msb);
        return request(major, 0, fields);
    }
    Bytes createPixmap(uint32_t id, uint32_t drawable, uint8_t depth) const
    {
        Bytes fields;
        wireAppend32(fields, id, msb);
        wireAppend32(fields, drawable, msb);
        wireAppend16(fields, 8, msb);
        wireAppend16(fields, 8, msb);
        return request(X_CreatePixmap, depth, fields);
    }
    // One reply, error or event, a reply with its extra words.
    Bytes packet()
    {
        Bytes head = receive(32);
        if (head.size() == 32 && head[0] == 1) {
            Bytes rest = receive(4 * (size_t)wireGet32(&head[4], msb));
            head.insert(head.end(), rest.begin(), rest.end());
        }
        return head;
    }
    // A GetInputFocus round trip: true when its reply came (no error before).
    bool roundTrip()
    {
        Bytes reply = send(request(X_GetInputFocus, 0, {})) ? packet() : Bytes();
        return reply.size() == 32 && reply[0] == 1;
    }
};

struct FontRoad : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
        // No client is connected yet, so the road's thread reads no table.
        passUseModelHandlers();
    }
    void TearDown() override { road.reset(); }
    // The requests sent on the only client's link.
    uint32_t requestsSent()
    {
        uint32_t sent = 0;
        road->call([&] {
            if (clientList && clientList->linkCount)
                sent = clientList->links[0]->requestsSent;
        });
        return sent;
    }

    Xvfb xvfb;
    std::unique_ptr<PassRoad> road;
};

struct FontProgram : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"logTypes", "Errors"}); }
};

// What a client sees of each answer: reply or error, code, sequence and
// the error's bad value (a reply's bytes 8-11).
std::string answerText(OrderClient &client)
{
    Bytes p = client.packet();
    if (p.size() < 32)
        return "nothing";
    std::ostringstream text;
    text << (p[0] == 0 ? "error " : "reply ") << +p[1] << " #" << wireGet16(&p[2], client.msb);
    if (p[0] == 0) {
        // Ids of the client's own range by their offset: the two paths give
        // the client different bases.
        uint32_t value = wireGet32(&p[4], client.msb);
        if ((value & ~0x1FFFFFu) == client.base)
            text << " value base+" << (value - client.base) << " major " << +p[10];
        else
            text << " value " << value << " major " << +p[10];
    }
    return text.str();
}

TEST_F(FontProgram, RefusalsReachTheClientAsTheyDoDirectly)
{
    std::string answers[2];
    for (int proxied = 0; proxied < 2; proxied++) {
        OrderClient client;
        ASSERT_TRUE(client.open(proxied ? proxy : real(), false));
        uint32_t font = client.base | 1;
        std::vector<Bytes> requests = {
            client.named(45, font, "no-such-font-anywhere", true),
            client.named(45, font, "fixed", true), // the id is still free
            client.oneId(47, font),
            client.createPixmap(client.base | 2, client.root, 7),
            client.oneId(54, client.root), // a window is no pixmap
            client.createPixmap(client.base | 2, client.root, 1),
            client.oneId(54, client.base | 2),
            client.oneId(54, client.base | 2), // freed already
        };
        for (const Bytes &request : requests)
            ASSERT_TRUE(client.send(request));
        ASSERT_TRUE(client.send(client.request(X_GetInputFocus, 0, {})));
        std::string &text = answers[proxied];
        for (int i = 0; i < (int)requests.size() + 1; i++) {
            std::string line = answerText(client);
            text += line + "\n";
            if (line.rfind("reply", 0) == 0 && line.find(" #9") != std::string::npos)
                break;
        }
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_NE(answers[0].find("error 15 #1 value base+1 major 45\n"), std::string::npos)
        << answers[0];
    EXPECT_NE(answers[0].find("error 2 #4 value 7 major 53"), std::string::npos) << answers[0];

    // The program refused these itself: nothing of them reached the display.
    std::string head = hostName() + real() + ".0";
    std::string all = run->log();
    for (std::string refusal :
         {"(No font 'no-such-font-anywhere' on " + head + ") detected in OpenFont #1 ",
          std::string("BadValue 7 (depth) detected in CreatePixmap #4 "),
          std::string("detected in FreePixmap #5 "), std::string("detected in FreePixmap #8 ")})
        EXPECT_NE(all.find(refusal), std::string::npos) << refusal << "\nlogged:\n" << all;
}

TEST_F(FontRoad, OneFontForEveryIdThatOpensItsName)
{
    OrderClient a, b;
    ASSERT_TRUE(a.open(road->display(), false));
    ASSERT_TRUE(b.open(road->display(), true));
    ASSERT_TRUE(a.send(a.named(45, a.base | 1, "fixed", true)) && a.roundTrip());
    ASSERT_TRUE(b.send(b.named(45, b.base | 1, "FIXED", true)) && b.roundTrip());
    ProxyFont *font = nullptr;
    road->call([&] {
        font = proxyState->proxyFonts;
        if (!font)
            return;
        EXPECT_EQ(font->next, nullptr) << "loaded once";
        EXPECT_STREQ(font->name, "fixed");
        EXPECT_EQ(font->references, 1) << "two ids: one more than the first";
        EXPECT_EQ(font->firstId, a.base | 1);
        EXPECT_EQ(resLookupFont(a.base | 1), font);
        EXPECT_EQ(resLookupFont(b.base | 1), font);
        EXPECT_NE(font->info, nullptr);
    });
    ASSERT_NE(font, nullptr);

    // Closing one id leaves the font to the other.
    ASSERT_TRUE(a.send(a.oneId(46, a.base | 1)) && a.roundTrip());
    road->call([&] {
        EXPECT_EQ(proxyState->proxyFonts, font);
        EXPECT_EQ(font->references, 0);
    });
    ASSERT_TRUE(b.send(b.oneId(47, b.base | 1)));
    Bytes reply = b.packet();
    ASSERT_GE(reply.size(), 60u);
    EXPECT_EQ(reply[0], 1);
    ASSERT_TRUE(b.send(b.oneId(46, b.base | 1)) && b.roundTrip());
    road->call([&] { EXPECT_EQ(proxyState->proxyFonts, nullptr); });
}

// The STRs of a GetFontPath reply.
std::vector<std::string> fontPathOf(OrderClient &client)
{
    std::vector<std::string> path;
    Bytes reply = client.send(client.request(X_GetFontPath, 0, {})) ? client.packet() : Bytes();
    if (reply.size() < 32 || reply[0] != 1)
        return {"(no reply)"};
    for (size_t at = 32, i = 0; i < wireGet16(&reply[8], client.msb) && at < reply.size(); i++) {
        path.emplace_back((const char *)&reply[at + 1], reply[at]);
        at += 1 + reply[at];
    }
    return path;
}

Bytes setFontPath(const OrderClient &client, const std::vector<std::string> &path)
{
    Bytes fields;
    wireAppend16(fields, (uint32_t)path.size(), client.msb);
    wireAppend16(fields, 0, client.msb);
    for (const std::string &element : path) {
        fields.push_back((uint8_t)element.size());
        fields.insert(fields.end(), element.begin(), element.end());
    }
    return client.request(X_SetFontPath, 0, fields);
}

const char dejaVuFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char dejaVuName[] = "-misc-dejavu sans-medium-r-normal--0-0-0-0-p-0-iso10646-1";

// A font directory the server accepts: it lists no fonts, or one font that
// the server's built-in fonts do not have.
struct FontDirectory {
    std::string path;
    explicit FontDirectory(bool withFont = false)
    {
        char name[] = "/tmp/ortfontdir-XXXXXX";
        if (!mkdtemp(name))
            return;
        path = std::string(name) + "/";
        std::ofstream list(path + "fonts.dir");
        if (withFont && symlink(dejaVuFile, (path + "font.ttf").c_str()) == 0)
            list << "1\nfont.ttf " << dejaVuName << "\n";
        else
            list << "0\n";
    }
    ~FontDirectory()
    {
        unlink((path + "font.ttf").c_str());
        unlink((path + "fonts.dir").c_str());
        rmdir(path.c_str());
    }
};

TEST_F(FontRoad, AFontPathThatChangesNothingNeverReachesTheDisplay)
{
    OrderClient client;
    ASSERT_TRUE(client.open(road->display(), false));
    std::vector<std::string> start = fontPathOf(client);
    ASSERT_FALSE(start.empty());
    FontDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    std::vector<std::string> longer = start;
    longer.push_back(directory.path);
    struct Case {
        const char *name;
        std::vector<std::string> asked;
        bool sent;
        std::vector<std::string> after;
    } cases[] = {
        {"the current path", start, false, start},
        {"empty at the default", {}, false, start},
        {"one directory more", longer, true, longer},
        {"empty: back to the default", {}, true, start},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t before = requestsSent();
        ASSERT_TRUE(client.send(setFontPath(client, c.asked)));
        ASSERT_TRUE(client.roundTrip()) << "the display refused the path";
        EXPECT_EQ(requestsSent() - before, c.sent ? 2u : 1u);
        EXPECT_EQ(fontPathOf(client), c.after);
    }
}

TEST_F(FontRoad, AFontOpensInThePathTheClientSetJustBefore)
{
    if (access(dejaVuFile, R_OK) != 0)
        GTEST_SKIP() << "no " << dejaVuFile;
    OrderClient client;
    ASSERT_TRUE(client.open(road->display(), false));
    std::vector<std::string> path = fontPathOf(client);
    FontDirectory directory(true);
    ASSERT_FALSE(directory.path.empty());
    path.push_back(directory.path);
    // One write: the proxy loads the font while the new path has not even
    // left for the display yet.
    std::string font = dejaVuName;
    font.replace(font.find("--0-"), 4, "--12-");
    Bytes requests = setFontPath(client, path);
    Bytes open = client.named(45, client.base | 1, font, true);
    requests.insert(requests.end(), open.begin(), open.end());
    ASSERT_TRUE(client.send(requests));
    EXPECT_TRUE(client.roundTrip()) << "the font was looked up in the old path";
    int pathCount = -1;
    road->call([&] {
        if (proxyState->proxyFonts)
            pathCount = proxyState->proxyFonts->fontPath.count;
    });
    EXPECT_EQ(pathCount, (int)path.size()) << "-1: no font in the model";
    ASSERT_TRUE(client.send(setFontPath(client, {})) && client.roundTrip());
}

// Both byte orders: an MSB-first client's replies, turned around field by
// field as the protocol lays them out, equal the LSB-first client's.
void swapAt(Bytes &b, size_t at, size_t width)
{
    if (at + width <= b.size())
        std::reverse(b.begin() + (long)at, b.begin() + (long)(at + width));
}

void swapRun(Bytes &b, size_t from, size_t to, size_t width)
{
    for (size_t at = from; at + width <= to && at + width <= b.size(); at += width)
        swapAt(b, at, width);
}

// QueryFont and ListFontsWithInfo: bounds, the 16-bit fields, a 32-bit
// count or hint at 56, FONTPROPs, then CHARINFOs (QueryFont) or the name.
Bytes fontInfoToLsb(Bytes b, bool queryFont)
{
    swapAt(b, 2, 2);
    swapAt(b, 4, 4);
    if (b.size() < 60)
        return b;
    swapRun(b, 8, 48, 2);
    swapRun(b, 52, 56, 2);
    swapAt(b, 56, 4);
    size_t props = (size_t)le16(&b[46]);
    swapRun(b, 60, 60 + 8 * props, 4);
    if (queryFont) {
        size_t infos = (size_t)b[56] | (size_t)b[57] << 8 | (size_t)b[58] << 16;
        swapRun(b, 60 + 8 * props, 60 + 8 * props + 12 * infos, 2);
    }
    return b;
}

Bytes fontPathToLsb(Bytes b)
{
    swapAt(b, 2, 2);
    swapAt(b, 4, 4);
    swapAt(b, 8, 2);
    return b;
}

TEST_F(FontProgram, FontQueriesAnswerEachByteOrderInItsOwn)
{
    Bytes replies[2][4];
    for (int msb = 0; msb < 2; msb++) {
        OrderClient client;
        ASSERT_TRUE(client.open(msb ? proxy : real(), msb));
        uint32_t font = client.base | 1;
        ASSERT_TRUE(client.send(client.named(45, font, "fixed", true)));
        ASSERT_TRUE(client.send(client.oneId(47, font)));
        replies[msb][0] = client.packet();
        ASSERT_TRUE(client.send(client.named(50, 1, "fixed", false)));
        replies[msb][1] = client.packet();
        replies[msb][2] = client.packet(); // the last one, without a name
        ASSERT_TRUE(client.send(client.request(X_GetFontPath, 0, {})));
        replies[msb][3] = client.packet();
        ASSERT_GT(replies[msb][0].size(), 32u);
        EXPECT_EQ(replies[msb][2].size(), 60u);
    }
    EXPECT_EQ(fontInfoToLsb(replies[1][0], true), replies[0][0]) << "QueryFont";
    EXPECT_EQ(fontInfoToLsb(replies[1][1], false), replies[0][1]) << "ListFontsWithInfo";
    EXPECT_EQ(fontInfoToLsb(replies[1][2], false), replies[0][2]) << "its last reply";
    EXPECT_EQ(fontPathToLsb(replies[1][3]), replies[0][3]) << "GetFontPath";
}

// The display's own name is the one thing allowed to differ.
std::string withoutDisplayName(std::string text, const std::string &name)
{
    size_t at;
    while ((at = text.find(name)) != std::string::npos)
        text.replace(at, name.size(), "<display>");
    return text;
}

// xset's lines that only a display with XKEYBOARD gives: the indicators,
// the repeat delay and rate.
std::string withoutKeyboardExtension(const std::string &text)
{
    std::istringstream lines(text);
    std::string kept;
    bool indicators = false;
    for (std::string line; std::getline(lines, line);) {
        indicators = line == "  XKB indicators:" || (indicators && line.rfind("    ", 0) == 0);
        if (!indicators && line.rfind("  auto repeat delay:", 0) != 0)
            kept += line + "\n";
    }
    return kept;
}

TEST_F(FontProgram, FontClientsPrintWhatTheyPrintDirectly)
{
    std::vector<std::string> registry = registeredExtensions(run->log());
    bool keyboardExtension =
        std::find(registry.begin(), registry.end(), "XKEYBOARD") != registry.end();
    FontDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    ClientResult added = runXClient(proxy, {"xset", "fp+", directory.path});
    ASSERT_EQ(added.exitStatus, 0) << added.errors;
    const std::vector<std::vector<std::string>> commands = {
        {"xlsfonts"},
        {"xlsfonts", "-l"},
        {"xset", "q"},
    };
    for (const auto &argv : commands) {
        SCOPED_TRACE(argv.back());
        ClientResult direct = runXClient(real(), argv);
        ClientResult proxied = runXClient(proxy, argv);
        ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
        ASSERT_EQ(proxied.exitStatus, 0) << proxied.errors;
        std::string expected = direct.output;
        if (argv[0] == "xset" && !keyboardExtension) {
            ASSERT_NE(expected.find("XKB indicators:"), std::string::npos) << expected;
            expected = withoutKeyboardExtension(expected);
        }
        EXPECT_EQ(withoutDisplayName(expected, real()), withoutDisplayName(proxied.output, proxy));
        if (argv[0] == "xset") {
            EXPECT_NE(proxied.output.find(directory.path), std::string::npos) << proxied.output;
        }
    }
}

// The first window id that xdotool finds on the real display.
std::string waitForWindow(const std::string &display, const std::string &className)
{
    ClientResult found =
        runXClient(display, {"xdotool", "search", "--sync", "--onlyvisible", "--class", className},
                   15000);
    std::istringstream lines(found.output);
    std::string id;
    std::getline(lines, id);
    return id;
}

// An xwd of xfd's window once two dumps in a row agree (it has drawn).
std::string dumpXfd(const std::string &clientDisplay, const std::string &realDisplay)
{
    BackgroundClient xfd(clientDisplay, {"xfd", "-fn", "fixed"});
    if (!xfd.ok())
        return "";
    std::string window = waitForWindow(realDisplay, "^Xfd$");
    std::string last;
    for (int attempt = 0; attempt < 30 && !window.empty(); attempt++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string dump = runXClient(clientDisplay, {"xwd", "-silent", "-id", window}).output;
        if (!dump.empty() && dump == last)
            return dump;
        last = dump;
    }
    return "";
}

// The number of distinct pixel bytes of an xwd dump (behind the header and
// the colour entries).
size_t pixelValues(const std::string &dump)
{
    auto field = [&](size_t index) {
        const unsigned char *p = (const unsigned char *)dump.data() + 4 * index;
        return be32(p);
    };
    size_t start = dump.size() < 100 ? dump.size() : field(0) + 12 * field(19);
    std::string pixels = start < dump.size() ? dump.substr(start) : "";
    return std::set<char>(pixels.begin(), pixels.end()).size();
}

TEST_F(FontProgram, XfdDrawsTheFontAsItDoesDirectly)
{
    std::string direct = dumpXfd(real(), real());
    std::string proxied = dumpXfd(proxy, real());
    ASSERT_FALSE(direct.empty());
    EXPECT_GT(pixelValues(direct), 1u) << "xfd drew nothing";
    EXPECT_TRUE(direct == proxied) << "xwd differs: " << direct.size() << " vs " << proxied.size();
}

} // namespace
