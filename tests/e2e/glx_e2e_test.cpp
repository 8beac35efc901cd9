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
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <functional>
#include <map>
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

// What the program offers of the display's GLX extensions (glxinfo's
// output on the display): all but the context creation by attributes, with
// make_current_read and fbconfig, which it adds for GLX 1.2 and later.
std::set<std::string> offeredGlx(const std::string &direct)
{
    std::set<std::string> offered = listUnder(direct, "server glx extensions");
    EXPECT_TRUE(offered.count("GLX_ARB_create_context")) << direct;
    offered.erase("GLX_ARB_create_context");
    offered.erase("GLX_ARB_create_context_profile");
    offered.insert({"GLX_SGI_make_current_read", "GLX_SGIX_fbconfig"});
    return offered;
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

    EXPECT_EQ(listUnder(through.output, "server glx extensions"), offeredGlx(direct.output));
    EXPECT_EQ(field(through.output, "GLX version"), "1.4");
}

// The program's record of the screen's GL outlives a reset, and every start
// of GLX edits it again: glxinfo still sees the same list after two resets,
// GLX_ARB_create_context_no_error whole.
TEST_F(GlxProgram, TheExtensionListIsTheSameAfterTwoResets)
{
    ClientResult direct = glxinfo(real(), {"-i"});
    ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
    std::set<std::string> expected = offeredGlx(direct.output);
    ASSERT_TRUE(expected.count("GLX_ARB_create_context_no_error")) << direct.output;
    for (int reset = 0; reset <= 2; reset++) {
        SCOPED_TRACE("after " + std::to_string(reset) + " resets");
        if (reset > 0) {
            size_t starts = run->count("Init GLX ");
            session.reset(); // the last client: the program resets
            ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
                return run->count("Init GLX ") > starts;
            })) << run->log();
            session = std::make_unique<RawClient>();
            ASSERT_TRUE(session->connect(proxy));
            ASSERT_EQ(session->setup(), 1) << session->reason << run->log();
        }
        ClientResult through = glxinfo(proxy, {"-i"});
        ASSERT_EQ(through.exitStatus, 0) << through.errors << run->log();
        EXPECT_EQ(listUnder(through.output, "server glx extensions"), expected);
    }
}

TEST_F(GlxProgram, VerboseGlxinfoListsTheProgramsVisualsAndOneFBConfigEach)
{
    ClientResult through = glxinfo(proxy, {"-i", "-v"});
    ASSERT_EQ(through.exitStatus, 0) << through.errors << run->log();
    ClientResult xdpyinfo = runXClient(proxy, {"xdpyinfo"}, 60000, {"XAUTHORITY=/nonexistent"});
    ASSERT_EQ(xdpyinfo.exitStatus, 0) << xdpyinfo.errors;
    std::set<uint32_t> visuals =
        asSet(hexMatches(xdpyinfo.output, R"(\n    visual id:    0x([0-9a-f]+))"));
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

// The note says what the display lacks and what to do, once per start: a
// reset talks to the same server, and the user heard of it at the start.
TEST(GlxNote, WithoutIndirectGlxItSaysWhatIsMissingOncePerStart)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // The progress lines, which repeat every step of a reset, are off; the
    // hints say when the reset comes.
    ProxyRun run(xvfb.display(),
                 {"screen", "s0", "display", xvfb.display() + ".0", "logTypes", "-progress"});
    std::string proxy = ":" + std::to_string(run.number());
    ClientResult first = runXClient(proxy, {"xdpyinfo"}, 60000, {"XAUTHORITY=/nonexistent"});
    ASSERT_EQ(first.exitStatus, 0) << first.errors << run.log();
    std::string note = "GLX: Display " + xvfb.display() +
                       " does not support extension GLX (no indirect GLX on " + xvfb.display() +
                       "; start it with +iglx)\n";
    EXPECT_EQ(run.count(note), 1u) << run.log();

    // The client that follows the reset is served once the extensions are
    // set up again.
    ASSERT_TRUE(run.waitFor("Resetting ortrellormedis (#1,")) << run.log();
    ClientResult second = runXClient(proxy, {"xdpyinfo"}, 60000, {"XAUTHORITY=/nonexistent"});
    ASSERT_EQ(second.exitStatus, 0) << second.errors << run.log();
    EXPECT_EQ(run.count(note), 1u) << run.log();
}

// ---- Raw clients ----

// 32-bit words of a reply in the client's order, read as numbers.
std::vector<uint32_t> words(const RawGlx &client, const Bytes &reply)
{
    std::vector<uint32_t> out;
    for (size_t at = 4; at + 4 <= reply.size(); at += 4)
        out.push_back(wireGet32(reply, at, client.msb));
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
        {"QueryVersion", [](const RawGlx &c) { return c.glx(X_GLXQueryVersion).u32(1).u32(4); },
         false},
        {"QueryServerString vendor",
         [](const RawGlx &c) { return c.glx(X_GLXQueryServerString).u32(0).u32(1); }, true},
        {"QueryServerString extensions",
         [](const RawGlx &c) { return c.glx(X_GLXQueryServerString).u32(0).u32(3); }, true},
        {"GetVisualConfigs", [](const RawGlx &c) { return c.glx(X_GLXGetVisualConfigs).u32(0); },
         false},
        {"GetFBConfigs", [](const RawGlx &c) { return c.glx(X_GLXGetFBConfigs).u32(0); }, false},
    };
    for (const Asked &a : asked) {
        SCOPED_TRACE(a.name);
        Bytes fromLsb = lsb.ask(a.request(lsb).done());
        Bytes fromMsb = msb.ask(a.request(msb).done());
        ASSERT_GE(fromLsb.size(), 32u);
        ASSERT_EQ(fromLsb[0], 1) << "error " << int(fromLsb[1]);
        ASSERT_EQ(fromMsb.size(), fromLsb.size());
        EXPECT_EQ(wireGet16(fromLsb, 2, lsb.msb), lsb.sequence & 0xFFFF);
        EXPECT_EQ(wireGet16(fromMsb, 2, msb.msb), msb.sequence & 0xFFFF);
        if (a.text) {
            EXPECT_EQ(wireGet32(fromLsb, 4, lsb.msb), wireGet32(fromMsb, 4, msb.msb));
            EXPECT_EQ(wireGet32(fromLsb, 12, lsb.msb), wireGet32(fromMsb, 12, msb.msb));
            EXPECT_EQ(Bytes(fromLsb.begin() + 32, fromLsb.end()),
                      Bytes(fromMsb.begin() + 32, fromMsb.end()));
        } else if (fromLsb.size() == 32) {
            EXPECT_EQ(wireGet32(fromLsb, 8, lsb.msb), wireGet32(fromMsb, 8, msb.msb));
            EXPECT_EQ(wireGet32(fromLsb, 12, lsb.msb), wireGet32(fromMsb, 12, msb.msb));
        } else {
            EXPECT_EQ(words(lsb, fromLsb), words(msb, fromMsb));
        }
    }
    Bytes version = lsb.ask(lsb.glx(X_GLXQueryVersion).u32(1).u32(4).done());
    EXPECT_EQ(wireGet32(version, 8, lsb.msb), 1u);
    EXPECT_EQ(wireGet32(version, 12, lsb.msb), 4u);
}

// What QueryContext tells of a context made with the first RGBA FBConfig
// that GetFBConfigs lists with a visual: each attribute, the FBConfig and
// the visual named as the ones the client chose.
std::vector<std::string> queriedContext(const std::string &display, bool msb)
{
    constexpr uint32_t visualId = 0x800B, renderType = 0x8011, fbconfigId = 0x8013;
    RawGlx c(msb);
    if (!c.open(display))
        return {"no GLX"};
    Bytes configs = c.ask(c.glx(X_GLXGetFBConfigs).u32(0).done());
    if (configs.size() < 32 || configs[0] != 1)
        return {"no FBConfigs"};
    uint32_t count = wireGet32(configs, 8, c.msb), attributes = wireGet32(configs, 12, c.msb);
    uint32_t chosen = 0, visual = 0;
    for (uint32_t i = 0; i < count && !chosen; i++) {
        std::map<uint32_t, uint32_t> config;
        for (uint32_t a = 0; a < attributes; a++) {
            size_t at = 32 + 8 * (size_t(i) * attributes + a);
            if (at + 8 <= configs.size())
                config[wireGet32(configs, at, c.msb)] = wireGet32(configs, at + 4, c.msb);
        }
        if (config[visualId] && (config[renderType] & 1)) {
            chosen = config[fbconfigId];
            visual = config[visualId];
        }
    }
    if (!chosen)
        return {"no RGBA FBConfig with a visual"};
    uint32_t context = c.setup.base | 1;
    c.sequence++;
    c.raw.send(c.glx(X_GLXCreateNewContext)
                   .u32(context)
                   .u32(chosen)
                   .u32(0)
                   .u32(0x8014)
                   .u32(0)
                   .u8(0)
                   .u8(0)
                   .u16(0)
                   .done());
    Bytes reply = c.ask(c.glx(X_GLXQueryContext).u32(context).done());
    if (reply.size() < 32 || reply[0] != 1)
        return {"QueryContext answered " + std::to_string(reply.size() > 1 ? reply[1] : -1)};
    std::vector<std::string> told;
    for (uint32_t i = 0; i < wireGet32(reply, 8, c.msb) && 40 + 8 * size_t(i) <= reply.size();
         i++) {
        uint32_t attribute = wireGet32(reply, 32 + 8 * i, c.msb),
                 value = wireGet32(reply, 36 + 8 * i, c.msb);
        std::ostringstream text;
        text << std::hex << "0x" << attribute << ": ";
        if (attribute == fbconfigId)
            text << (value == chosen ? "the FBConfig" : "FBConfig 0x") << std::hex << value;
        else if (attribute == visualId)
            text << (value == visual ? "its visual" : "visual 0x") << std::hex << value;
        else
            text << "0x" << value;
        told.push_back(text.str());
    }
    // The ids themselves differ; whether they are the chosen ones does not.
    for (std::string &line : told)
        for (const char *named : {"the FBConfig", "its visual"})
            if (line.find(named) != std::string::npos)
                line = line.substr(0, line.find(named) + strlen(named));
    return told;
}

TEST_F(GlxProgram, QueryContextNamesTheFBConfigTheClientChose)
{
    std::vector<std::string> direct = queriedContext(real(), false);
    EXPECT_NE(std::find(direct.begin(), direct.end(), "0x8013: the FBConfig"), direct.end())
        << ::testing::PrintToString(direct);
    EXPECT_NE(std::find(direct.begin(), direct.end(), "0x800c: 0x0"), direct.end())
        << ::testing::PrintToString(direct);
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        EXPECT_EQ(queriedContext(proxy, msb), direct) << run->log();
    }
}

// A current context's GenTextures of any count and UseXFont past the font's
// glyphs: what the display answers, and GetError after each.
std::vector<std::string> oversizedRequests(const std::string &display)
{
    GlRenderClient c(false);
    if (!c.start(display))
        return {"no context"};
    std::vector<std::string> told;
    auto glError = [&] {
        Bytes error = c.ask(c.glx(X_GLsop_GetError).u32(c.tag).done());
        return error.size() >= 12 && error[0] == 1
                   ? " GL error " + std::to_string(wireGet32(error, 8, c.msb))
                   : std::string(" no GetError");
    };
    for (uint32_t n : {5u, (1u << 20) + 1, 0x80000000u, 0xFFFFFFFFu}) {
        Bytes answer = c.ask(c.glx(X_GLsop_GenTextures).u32(c.tag).u32(n).done());
        std::string text = "GenTextures " + std::to_string(n) + ": ";
        // The count only: a display whose GL makes no names sends back
        // whatever its buffer held, which differs from one call to the next.
        if (answer.size() >= 32 && answer[0] == 1) {
            text += std::to_string((answer.size() - 32) / 4) + " names";
        } else {
            text += "error " + std::to_string(answer.size() > 1 ? answer[1] : -1);
        }
        told.push_back(text + glError());
    }
    uint32_t font = c.setup.base | 0x300;
    c.send(RawRequest(false, X_OpenFont)
               .u32(font)
               .u16(5)
               .u16(0)
               .raw((const uint8_t *)"fixed", 5)
               .done());
    struct {
        uint32_t first, count, base;
    } ranges[] = {{32, 10, 100}, {250, 10, 200}, {60000, 0xFFFF, 300}};
    for (const auto &r : ranges) {
        c.send(
            c.glx(X_GLXUseXFont).u32(c.tag).u32(font).u32(r.first).u32(r.count).u32(r.base).done());
        Bytes answer = c.ask(c.glx(X_GLsop_GetError).u32(c.tag).done());
        std::string text =
            "UseXFont " + std::to_string(r.first) + "+" + std::to_string(r.count) + ":";
        if (answer.size() == 32 && answer[0] == 0) {
            int code = answer[1];
            text += code >= c.firstError ? " GLX error " + std::to_string(code - c.firstError)
                                         : " error " + std::to_string(code);
            answer = c.raw.receive(32);
            c.sequence++;
        }
        text += answer.size() >= 12 && answer[0] == 1
                    ? " GL error " + std::to_string(wireGet32(answer, 8, c.msb))
                    : " no GetError";
        told.push_back(text);
    }
    return told;
}

TEST_F(GlxProgram, OversizedGenTexturesAndUseXFontAreTheDisplaysToAnswer)
{
    std::vector<std::string> direct = oversizedRequests(real());
    ASSERT_EQ(direct.size(), 7u) << ::testing::PrintToString(direct);
    EXPECT_EQ(direct[1].rfind("GenTextures 1048577: 1048577 names", 0), 0u) << direct[1];
    EXPECT_EQ(oversizedRequests(proxy), direct) << run->log();
}

// libglvnd asks every server for the names of its GL vendors; the program
// passes the display's answer on as a name it knows.
TEST_F(GlxProgram, VendorNamesAreTheDisplaysAndNoProblem)
{
    ClientResult through = glxinfo(proxy, {"-i"});
    ASSERT_EQ(through.exitStatus, 0) << through.errors << run->log();
    std::string answers[2];
    for (int i = 0; i < 2; i++) {
        RawGlx client(i == 1);
        ASSERT_TRUE(client.open(i == 0 ? real() : proxy));
        Bytes reply = client.ask(client.glx(X_GLXQueryServerString).u32(0).u32(0x20F6).done());
        ASSERT_GE(reply.size(), 32u);
        ASSERT_EQ(reply[0], 1) << "error " << int(reply[1]);
        answers[i].assign(reply.begin() + 32,
                          reply.begin() + 32 + wireGet32(reply, 12, client.msb));
    }
    EXPECT_NE(answers[0], std::string(1, '\0'));
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(run->log().find("POTENTIAL PROBLEM"), std::string::npos) << run->log();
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
            ASSERT_EQ(client.ask(RawRequest(order, X_GetInputFocus).done()).size(), 32u);
        uint32_t bogus = 0x0FFFFFF0;
        Bytes error = client.ask(client.glx(X_GLXIsDirect).u32(bogus).done());
        ASSERT_EQ(error.size(), 32u);
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], client.firstError + 0) << "GLXBadContext";
        EXPECT_EQ(wireGet16(error, 2, client.msb), client.sequence & 0xFFFF);
        EXPECT_EQ(wireGet32(error, 4, client.msb), bogus);
        EXPECT_EQ(wireGet16(error, 8, client.msb), 6u);
        EXPECT_EQ(error[10], client.major);
    }
}

// Junk FBConfig and pbuffer vendor codes, each under the request it does
// not belong to, are refused by the program: the display never reads the
// screen number it does not have, and goes on serving.
TEST_F(GlxProgram, JunkSgixCodesUnderTheOtherRequestLeaveTheDisplayRunning)
{
    const struct {
        const char *name;
        uint8_t minor;
        uint32_t code;
        int words;
    } cases[] = {
        {"GetFBConfigsSGIX without reply", 16, 65540, 1},
        {"CreateGLXPbufferSGIX with reply", 17, 65543, 5},
    };
    RawGlx client(false);
    ASSERT_TRUE(client.open(proxy)) << run->log();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawRequest junk = client.glx(c.minor).u32(c.code).u32(0xFFFFFFFF);
        for (int i = 0; i < c.words; i++)
            junk.u32(0xFFFFFFFF);
        Bytes error = client.ask(junk.done());
        ASSERT_EQ(error.size(), 32u) << run->log();
        EXPECT_EQ(error[0], 0);
        EXPECT_EQ(error[1], 2) << "BadValue: no such screen";
        EXPECT_EQ(wireGet32(error, 4, client.msb), 0xFFFFFFFFu);
        EXPECT_EQ(wireGet16(error, 2, client.msb), client.sequence & 0xFFFF);
    }
    EXPECT_EQ(kill(xvfb->pid(), 0), 0) << xvfb->logTail();
    OrderedRawClient direct;
    ASSERT_TRUE(direct.connect(real(), false)) << xvfb->logTail();
    EXPECT_EQ(direct.ask(RawRequest(false, X_GetInputFocus).done()).size(), 32u)
        << "the display answers";
    Bytes version = client.ask(client.glx(X_GLXQueryVersion).u32(1).u32(4).done());
    ASSERT_GE(version.size(), 32u);
    EXPECT_EQ(version[0], 1) << "the program still serves GLX";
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
        ASSERT_TRUE(client.raw.send(client.glx(X_GLXClientInfo)
                                        .u32(1)
                                        .u32(4)
                                        .u32((uint32_t)text.size())
                                        .raw((const uint8_t *)text.data(), text.size())
                                        .done()));
        // A round trip: the request has reached the display after its answer.
        ASSERT_EQ(client.ask(RawRequest(false, X_GetInputFocus).done()).size(), 32u);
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
