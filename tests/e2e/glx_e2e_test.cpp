// e2e/glx_e2e_test.cpp - GLX through the program in front of an Xvfb with
// indirect GLX: glxinfo -i sees the negotiated version, the edited server
// extension list and the configured vendor; glxinfo -i -v lists the
// program's visuals, each with one FBConfig of its own id; a bad context
// comes back as GLXBadContext with the client's sequence; raw clients of
// both byte orders get the same answers. Xvfb's GL strings are empty and
// its pixels black: these tests look at protocol, ids and sequences.
#include <gtest/gtest.h>

#include "e2e/glxtracer.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"

#include <algorithm>
#include <fstream>
#include <unistd.h>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

ClientResult glxinfo(const std::string &display, const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {"glxinfo"};
    argv.insert(argv.end(), options.begin(), options.end());
    return runXClient(display, argv, 120000, indirectGl);
}

// The value after "label: " on its line; "<none>" when absent.
std::string field(const std::string &output, const std::string &label)
{
    size_t at = output.find(label + ":");
    if (at == std::string::npos)
        return "<none>";
    size_t start = at + label.size() + 1;
    size_t end = output.find('\n', start);
    std::string value = output.substr(start, end - start);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

// The comma-separated names of an indented block under "label:".
std::set<std::string> listUnder(const std::string &output, const std::string &label)
{
    std::set<std::string> names;
    size_t at = output.find(label + ":\n");
    if (at == std::string::npos)
        return names;
    std::istringstream lines(output.substr(at + label.size() + 2));
    for (std::string line; std::getline(lines, line) && line.rfind("    ", 0) == 0;) {
        std::istringstream words(line);
        for (std::string word; std::getline(words, word, ',');) {
            word.erase(0, word.find_first_not_of(' '));
            word.erase(word.find_last_not_of(' ') + 1);
            if (!word.empty())
                names.insert(word);
        }
    }
    return names;
}

// Every match of the pattern's first group, read as hexadecimal.
std::vector<uint32_t> hexMatches(const std::string &text, const std::string &pattern)
{
    std::vector<uint32_t> ids;
    std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression);
         it != std::sregex_iterator(); ++it)
        ids.push_back((uint32_t)std::stoul((*it)[1].str(), nullptr, 16));
    return ids;
}

std::set<uint32_t> asSet(const std::vector<uint32_t> &ids)
{
    return std::set<uint32_t>(ids.begin(), ids.end());
}

struct GlxProgram : ProgramFixture {
    void SetUp() override
    {
        XvfbOptions options;
        options.extraArgs = {"+iglx"};
        start(options, {"glxVendorString", "TestVendor"});
    }
};

TEST_F(GlxProgram, GlxinfoSeesTheNegotiatedGlx)
{
    EXPECT_EQ(queriedExtensions(proxy).count("GLX"), 1u) << run->log();

    ClientResult direct = glxinfo(real(), {"-i"});
    ClientResult through = glxinfo(proxy, {"-i"});
    ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
    ASSERT_EQ(through.exitStatus, 0) << through.errors << run->log();
    EXPECT_EQ(through.errors.find("X Error"), std::string::npos) << through.errors;

    // Xvfb serves GLX 1.4 and the program offers what its one Head has.
    EXPECT_EQ(field(direct.output, "server glx version string"), "1.4");
    EXPECT_EQ(field(through.output, "server glx version string"), "1.4");
    // The configured vendor stands in for the display's.
    EXPECT_EQ(field(through.output, "server glx vendor string"), "TestVendor");

    // The display's list, less the context creation by attributes that the
    // program does not advertise; make_current_read and fbconfig, which the
    // program adds for GLX 1.2 and later, Xvfb lists already.
    std::set<std::string> expected = listUnder(direct.output, "server glx extensions");
    ASSERT_TRUE(expected.count("GLX_ARB_create_context")) << direct.output;
    expected.erase("GLX_ARB_create_context");
    expected.erase("GLX_ARB_create_context_profile");
    expected.insert({"GLX_SGI_make_current_read", "GLX_SGIX_fbconfig"});
    EXPECT_EQ(listUnder(through.output, "server glx extensions"), expected);
    EXPECT_EQ(field(through.output, "GLX version"), "1.4");
}

TEST_F(GlxProgram, VerboseGlxinfoListsTheProgramsVisualsAndOneFBConfigEach)
{
    ClientResult through = glxinfo(proxy, {"-i", "-v"});
    ASSERT_EQ(through.exitStatus, 0) << through.errors << run->log();
    ClientResult xdpyinfo =
        runXClient(proxy, {"xdpyinfo"}, 60000, {"XAUTHORITY=/nonexistent"});
    ASSERT_EQ(xdpyinfo.exitStatus, 0) << xdpyinfo.errors;
    std::set<uint32_t> visuals = asSet(hexMatches(xdpyinfo.output, R"(\n    visual id:    0x([0-9a-f]+))"));
    ASSERT_FALSE(visuals.empty());

    // Every visual of Xvfb's GLX has a GL configuration, so the program's GLX
    // visuals are all of its visuals, under the same ids.
    std::vector<uint32_t> glxVisuals = hexMatches(through.output, R"(\nVisual ID: ([0-9a-f]+) )");
    EXPECT_EQ(asSet(glxVisuals), visuals);

    // Each GL visual is one FBConfig whose id is the visual's; the display's
    // FBConfigs without a visual are not offered.
    std::regex fbconfig(R"(\nFBConfig ID: ([0-9a-f]+)  Visual ID=([0-9a-f]+) )");
    std::set<uint32_t> configs;
    for (auto it = std::sregex_iterator(through.output.begin(), through.output.end(), fbconfig);
         it != std::sregex_iterator(); ++it) {
        uint32_t id = (uint32_t)std::stoul((*it)[1].str(), nullptr, 16);
        EXPECT_EQ((uint32_t)std::stoul((*it)[2].str(), nullptr, 16), id);
        configs.insert(id);
    }
    EXPECT_EQ(configs, visuals);
    EXPECT_NE(through.output.find("\n" + std::to_string(visuals.size()) + " GLXFBConfigs:"),
              std::string::npos);
}

// Xvfb lists GLX also without indirect contexts; the program's probe finds
// none and offers no GLX.
TEST_F(ProgramFixture, NoGlxWithoutTheDisplaysIndirectGlx)
{
    EXPECT_EQ(queriedExtensions(real()).count("GLX"), 1u);
    EXPECT_EQ(queriedExtensions(proxy).count("GLX"), 0u) << run->log();
    EXPECT_TRUE(std::regex_search(run->log(), std::regex("GLX: Display .* does not support "
                                                         "extension GLX")))
        << run->log();
}

// ---- Raw clients ----

// 32-bit words of a reply in the client's order, read as numbers.
std::vector<uint32_t> words(const RawGlx &client, const Bytes &reply)
{
    std::vector<uint32_t> out;
    for (size_t at = 4; at + 4 <= reply.size(); at += 4)
        out.push_back(client.card32(reply, at));
    return out;
}

TEST_F(GlxProgram, ClientsOfBothOrdersGetTheSameAnswers)
{
    RawGlx lsb(false), msb(true);
    ASSERT_TRUE(lsb.open(proxy)) << run->log();
    ASSERT_TRUE(msb.open(proxy)) << run->log();
    struct Asked {
        const char *name;
        std::function<RawRequest(const RawGlx &)> request;
        bool text; // words from 32 on are characters
    } asked[] = {
        // The display answers this one; Xvfb leaves its pad bytes unset.
        {"QueryVersion", [](const RawGlx &c) { return c.glx(7).u32(1).u32(4); }, false},
        {"QueryServerString vendor", [](const RawGlx &c) { return c.glx(19).u32(0).u32(1); }, true},
        {"QueryServerString extensions",
         [](const RawGlx &c) { return c.glx(19).u32(0).u32(3); }, true},
        {"GetVisualConfigs", [](const RawGlx &c) { return c.glx(14).u32(0); }, false},
        {"GetFBConfigs", [](const RawGlx &c) { return c.glx(21).u32(0); }, false},
    };
    for (const Asked &a : asked) {
        SCOPED_TRACE(a.name);
        Bytes fromLsb = lsb.ask(a.request(lsb).done());
        Bytes fromMsb = msb.ask(a.request(msb).done());
        ASSERT_GE(fromLsb.size(), 32u);
        ASSERT_EQ(fromLsb[0], 1) << "error " << int(fromLsb[1]);
        ASSERT_EQ(fromMsb.size(), fromLsb.size());
        EXPECT_EQ(lsb.card16(fromLsb, 2), lsb.sequence & 0xFFFF);
        EXPECT_EQ(msb.card16(fromMsb, 2), msb.sequence & 0xFFFF);
        if (a.text) {
            EXPECT_EQ(lsb.card32(fromLsb, 4), msb.card32(fromMsb, 4));
            EXPECT_EQ(lsb.card32(fromLsb, 12), msb.card32(fromMsb, 12));
            EXPECT_EQ(Bytes(fromLsb.begin() + 32, fromLsb.end()),
                      Bytes(fromMsb.begin() + 32, fromMsb.end()));
        } else if (fromLsb.size() == 32) {
            EXPECT_EQ(lsb.card32(fromLsb, 8), msb.card32(fromMsb, 8));
            EXPECT_EQ(lsb.card32(fromLsb, 12), msb.card32(fromMsb, 12));
        } else {
            EXPECT_EQ(words(lsb, fromLsb), words(msb, fromMsb));
        }
    }
    Bytes version = lsb.ask(lsb.glx(7).u32(1).u32(4).done());
    EXPECT_EQ(lsb.card32(version, 8), 1u);
    EXPECT_EQ(lsb.card32(version, 12), 4u);
}

TEST_F(GlxProgram, ABadContextIsTheDisplaysErrorUnderTheClientsSequence)
{
    for (bool order : {false, true}) {
        SCOPED_TRACE(order ? "MsbFirst" : "LsbFirst");
        RawGlx client(order);
        ASSERT_TRUE(client.open(proxy)) << run->log();
        // A few requests first, so that the client's sequence and the
        // link's can differ.
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(client.ask(RawRequest(order, 43).done()).size(), 32u);
        uint32_t bogus = 0x0FFFFFF0;
        Bytes error = client.ask(client.glx(6).u32(bogus).done());
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], client.firstError + 0) << "GLXBadContext";
        EXPECT_EQ(client.card16(error, 2), client.sequence & 0xFFFF);
        EXPECT_EQ(client.card32(error, 4), bogus);
        EXPECT_EQ(client.card16(error, 8), 6u);
        EXPECT_EQ(error[10], client.major);
    }
}

// xtrace between the program and Xvfb shows what the display receives: a
// GLXClientInfo whose string lacks its terminator goes on, with the
// workaround logged. xtrace prints such a string without its last byte
// whether that byte is the terminator or not, so the repaired bytes
// themselves are the unit test's to show (ClientInfoIsKeptRepairedAndForwarded).
TEST(GlxThroughXtrace, AnUnterminatedClientInfoReachesTheDisplayWithTheWorkaroundLogged)
{
    XvfbOptions options;
    options.extraArgs = {"+iglx"};
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    char directory[] = "/tmp/ortglxtraceXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    {
        Tracer xtrace(directory, "trace", xvfb.display(), 700 + getpid() % 200);
        ASSERT_TRUE(xtrace.ready);
        ProxyRun run(xtrace.display, {"screen", "s0", "display", xtrace.display + ".0"});
        ASSERT_TRUE(run.waitFor("dpi", 60000)) << run.log();
        RawGlx client(false);
        ASSERT_TRUE(client.open(":" + std::to_string(run.number()))) << run.log();
        const std::string text = "ortprobeX";
        ASSERT_TRUE(client.raw.send(client.glx(20).u32(1).u32(4).u32((uint32_t)text.size())
                                        .raw((const uint8_t *)text.data(), text.size())
                                        .done()));
        // A round trip: the request has reached the display after its answer.
        ASSERT_EQ(client.ask(RawRequest(false, 43).done()).size(), 32u);
        std::string seen = xtrace.waitFor("ortprobe");
        ASSERT_NE(seen.find("ortprobe"), std::string::npos)
            << seen.substr(seen.size() > 4000 ? seen.size() - 4000 : 0);
        size_t line = seen.rfind('\n', seen.find("ortprobe"));
        std::string request = seen.substr(line + 1, seen.find('\n', line + 1) - line - 1);
        EXPECT_NE(request.find(",20): glXClientInfo gl_client_major=1 gl_client_minor=4 "
                               "extension_string='ortprobe'"),
                  std::string::npos)
            << request;
        EXPECT_TRUE(run.waitFor("Workaround GLXClientInfo for")) << run.log();
    }
    std::system(("rm -rf '" + std::string(directory) + "'").c_str());
}

} // namespace
