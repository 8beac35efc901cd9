// e2e/setupreply_e2e_test.cpp - the connection setup reply made from the
// model: stock clients through the program see the real display's screens,
// and the program answers raw clients of both byte orders alike, with the
// reply the road's test bed makes from the same start-up.
#include "Proxy/road/passthrough.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "e2e/programfixture.h"
#include "e2e/proxyrun.h"
#include "e2e/rawclient.h"
#include "support/setupreader.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <X11/Xproto.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

namespace {

// The test bed's road answers with the setup reply of the model. Called
// before any client connects: the road's thread reads the model only when
// a link's setup answer arrives. Without "anyScreen" the test bed applies
// no configured MetaScreen change, which is what sizes the screen from its
// Head at start-up, so that is done here. NULL or a message.
const char *useSetupReply()
{
    MetaScreenChange fromHeads{};
    fromHeads.flags = scrChangeWidth | scrChangeHeight;
    fromHeads.referenceIndex = -1;
    proxyState->setupReplyHandler = xcoreSetupReply;
    return scrApplyChange(proxyState->metaScreens, &fromHeads);
}

const char extensionsLine[] = "number of extensions:";

// The extensions xdpyinfo lists, in its order.
std::vector<std::string> listedExtensions(const std::string &output)
{
    std::istringstream lines(output);
    std::vector<std::string> names;
    bool inList = false;
    for (std::string line; std::getline(lines, line);) {
        if (inList && line.rfind("    ", 0) == 0)
            names.push_back(line.substr(4));
        else
            inList = line.rfind(extensionsLine, 0) == 0;
    }
    return names;
}

// The output without the display's own name, without the lines that
// contain one of the texts and without xdpyinfo's list of extensions. The
// channel masks of a visual are kept for TrueColor and DirectColor only:
// the protocol gives them no meaning for the other classes, and the model
// clears them where a display (Xvfb's StaticColor) sends some.
std::string comparable(const std::string &output, const std::string &name,
                       const std::vector<std::string> &dropped = {})
{
    std::istringstream lines(output);
    std::string kept;
    bool channels = true, extensions = false;
    for (std::string line; std::getline(lines, line);) {
        extensions =
            line.rfind(extensionsLine, 0) == 0 || (extensions && line.rfind("    ", 0) == 0);
        bool drop = extensions;
        for (const std::string &prefix : dropped)
            drop = drop || line.find(prefix) != std::string::npos;
        if (drop)
            continue;
        if (line.find("    class:") == 0)
            channels = line.find("TrueColor") != std::string::npos ||
                       line.find("DirectColor") != std::string::npos;
        if (!channels && line.find("red, green, blue masks:") != std::string::npos)
            line = "    red, green, blue masks:    (none for the class)";
        for (size_t at; (at = line.find(name)) != std::string::npos;)
            line.replace(at, name.size(), "<display>");
        kept += line + "\n";
    }
    return kept;
}

// xdpyinfo through the program equals it on the display, its depths lines
// too, but for the vendor lines, the extensions (those of the program's
// registry) and the maximum request size (the core one while the registry
// has no BIG-REQUESTS); xwininfo -root and xprop -root equal on each screen.
void expectStockClientsAlike(const std::string &real, const std::string &proxy, int screens,
                             const std::vector<std::string> &registry)
{
    struct Case {
        std::string suffix;
        std::vector<std::string> argv;
        std::vector<std::string> dropped;
    };
    std::vector<Case> cases = {
        {"",
         {"xdpyinfo"},
         {"vendor string:", "vendor release number:", "X.Org version:", "maximum request size:"}}};
    for (int screen = 0; screen < screens; screen++) {
        std::string suffix = "." + std::to_string(screen);
        cases.push_back({suffix, {"xwininfo", "-root"}, {}});
        cases.push_back({suffix, {"xprop", "-root"}, {}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0] + c.suffix);
        ClientResult direct = runXClient(real + c.suffix, c.argv);
        ClientResult proxied = runXClient(proxy + c.suffix, c.argv);
        ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
        ASSERT_EQ(proxied.exitStatus, 0) << proxied.errors;
        EXPECT_EQ(comparable(direct.output, real, c.dropped),
                  comparable(proxied.output, proxy, c.dropped));
        if (c.argv[0] != "xdpyinfo")
            continue;
        EXPECT_FALSE(listedExtensions(direct.output).empty()) << direct.output;
        std::vector<std::string> listed = listedExtensions(proxied.output);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, registry) << proxied.output;
        if (std::find(registry.begin(), registry.end(), "BIG-REQUESTS") == registry.end()) {
            EXPECT_NE(proxied.output.find("maximum request size:  262140 bytes"), std::string::npos)
                << proxied.output;
        }
    }
}

typedef ProgramFixture SetupClients;

TEST_F(SetupClients, StockClientsSeeTheRealScreensThroughTheModel)
{
    expectStockClientsAlike(real(), proxy, 1, registeredExtensions(run->log()));
}

TEST_F(SetupClients, AnyScreenShowsEveryScreenOfA24And8BitDisplay)
{
    XvfbOptions options;
    options.extraArgs = {"-screen", "1", "320x200x8"};
    start(options, {"tags", "anyScreen"});
    ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] { return run->count("dpi ") == 2; })) << run->log();
    ClientResult proxied = runXClient(proxy, {"xdpyinfo"});
    EXPECT_NE(proxied.output.find("number of screens:    2"), std::string::npos) << proxied.output;
    expectStockClientsAlike(real(), proxy, 2, registeredExtensions(run->log()));
}

typedef std::vector<uint8_t> Bytes;

// A raw protocol connection of either byte order.
class ByteOrderClient {
public:
    ByteOrderClient(int displayNumber, bool msbFirst) : msb(msbFirst)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", displayNumber);
        if (::connect(fd, (sockaddr *)&address, sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~ByteOrderClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool send(const Bytes &bytes)
    {
        return fd >= 0 && write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    }
    // n bytes, fewer at the end of input or after timeoutMs of silence.
    Bytes receive(size_t n, int timeoutMs = 60000) { return rawReceive(fd, n, timeoutMs); }
    // The whole setup reply.
    Bytes setup()
    {
        Bytes request = msb ? Bytes{'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0}
                            : Bytes{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        if (!send(request))
            return {};
        Bytes head = receive(8);
        if (head.size() != 8)
            return head;
        Bytes rest = receive(4 * (size_t)wireGet16(&head[6], msb));
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    }

    int fd = -1;
    bool msb;
};

// The reply as text, with the fields that differ between two clients or
// two processes on the same display made alike: the id base, and the
// vendor and release that the configuration chooses.
std::string comparableSetup(const Bytes &reply, bool msb)
{
    std::string text = SetupReader(reply, msb).text();
    text =
        std::regex_replace(text, std::regex("release [0-9]+ base 0x[0-9a-f]+"), "release R base B");
    return std::regex_replace(text, std::regex(" vendor '[^']*'"), " vendor V");
}

TEST(SetupProgram, RawClientsOfBothByteOrdersGetTheModelsReplyAndBadRequests)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ProxyRun proxy(xvfb.display(), {"screen", "s0", "display", xvfb.display() + ".0"});
    ASSERT_TRUE(proxy.waitFor("dpi")) << proxy.log(); // the screen report: serving

    ByteOrderClient lsb(proxy.number(), false), msb(proxy.number(), true);
    Bytes lsbReply = lsb.setup(), msbReply = msb.setup();
    ASSERT_GE(lsbReply.size(), 40u) << std::string(lsbReply.begin(), lsbReply.end()) << proxy.log();
    std::string text = comparableSetup(lsbReply, false);
    EXPECT_EQ(text.find("WRONG"), std::string::npos) << text;
    EXPECT_EQ(text.find("UNUSED"), std::string::npos) << text;
    EXPECT_EQ(comparableSetup(msbReply, true), text);
    EXPECT_NE(text.find("status 1 version 11.0 length ok"), std::string::npos) << text;
    EXPECT_NE(text.find("depth 1:\n"), std::string::npos) << text;

    // The test bed in this process, with the same start-up and reply.
    {
        PassRoad road(xvfb.display());
        ASSERT_TRUE(road.ok()) << road.error();
        ASSERT_EQ(useSetupReply(), nullptr);
        ByteOrderClient bedClient(std::stoi(road.display().substr(1)), false);
        EXPECT_EQ(comparableSetup(bedClient.setup(), false), text);
    }

    // NoOperation is taken and draws nothing; the next request (of a major
    // no extension has) is refused with its own sequence number, in the
    // client's byte order.
    for (ByteOrderClient *client : {&lsb, &msb}) {
        SCOPED_TRACE(client->msb ? "MSB first" : "LSB first");
        Bytes requests = client->msb ? Bytes{X_NoOperation, 0, 0, 1, 250, 0, 0, 1}
                                     : Bytes{X_NoOperation, 0, 1, 0, 250, 0, 1, 0};
        ASSERT_TRUE(client->send(requests));
        Bytes error = client->receive(32);
        ASSERT_EQ(error.size(), 32u) << proxy.log();
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], 1) << "BadRequest";
        EXPECT_EQ(wireGet16(&error[2], client->msb), 2u);
        EXPECT_EQ(error[10], 250);
        EXPECT_TRUE(client->receive(1, 300).empty()) << "one answer for two requests";
    }
}

// The pixmap format lines and each screen's depth lines of a reply, without
// what unused bytes hold (the display leaves old bytes there).
std::string formatsAndDepths(const Bytes &reply, bool msb)
{
    std::istringstream lines(SetupReader(reply, msb).text());
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("format ", 0) == 0 || line.rfind(" depth ", 0) == 0)
            kept +=
                std::regex_replace(line, std::regex(" UNUSED BYTE [0-9]+ IS [0-9]+"), "") + "\n";
    return kept;
}

// Every depth the program announces a pixmap format for is listed in the
// screen, with no visuals where it has none and the root's depth first, as
// the display lists them: Xlib takes the listed depths as those a client
// may create pixmaps of.
TEST(SetupProgram, PixmapFormatsAndScreenDepthsAreTheDisplays)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ProxyRun proxy(xvfb.display(), {"screen", "s0", "display", xvfb.display() + ".0"});
    ASSERT_TRUE(proxy.waitFor("dpi")) << proxy.log();
    ByteOrderClient session(proxy.number(), false); // keeps the program from resetting
    ASSERT_GE(session.setup().size(), 40u) << proxy.log();
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        ByteOrderClient direct(std::stoi(xvfb.display().substr(1)), msb);
        ByteOrderClient through(proxy.number(), msb);
        std::string expected = formatsAndDepths(direct.setup(), msb);
        EXPECT_NE(expected.find(" depth 4:\n"), std::string::npos) << expected;
        EXPECT_EQ(formatsAndDepths(through.setup(), msb), expected);
    }
}

} // namespace
