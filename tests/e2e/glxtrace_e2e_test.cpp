// e2e/glxtrace_e2e_test.cpp - GL clients through the program with xtrace on
// both sides of it: one between the clients and the program, one between the
// program and an Xvfb with indirect GLX. Two glxgears at once each see the
// program's own context tag while Xvfb's tags travel on the display side; a
// texture upload of a megabyte reaches Xvfb whole, in GLXRenderLarge pieces
// cut anew by the program; raw clients of both byte orders send Xvfb the
// same requests. Xvfb's GL values mean nothing here: only tags, pieces,
// requests and errors are looked at.
#include "e2e/glxtracer.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/Xproto.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The connection number and the pattern's first group of every line of the
// trace that holds the literal text (render lines run to many kilobytes,
// more than a regular expression walks comfortably).
std::vector<std::pair<std::string, std::string>>
matches(const std::string &trace, const std::string &literal, const std::string &pattern)
{
    std::vector<std::pair<std::string, std::string>> found;
    std::regex expression(pattern);
    std::istringstream lines(trace);
    for (std::string text; std::getline(lines, text);) {
        size_t at = text.find(literal);
        if (at == std::string::npos)
            continue;
        std::string tail = text.substr(at, 200);
        std::smatch match;
        if (std::regex_search(tail, match, expression))
            found.emplace_back(text.substr(0, text.find(':')), match[1].str());
    }
    return found;
}

// Xvfb numbers the tags of each of its clients alone, so both of the
// program's links hear tag 1; the program's one table gives its clients 1
// and 2, and each client's GL requests carry its own.
TEST_F(GlxTraced, TwoGlxgearsSeeTheProgramsTagsWhileXvfbSeesItsOwn)
{
    const std::string replied = "Reply to glXMakeCurrent";
    const std::string newTag = "new_context_tag=0x([0-9a-f]+)";
    const std::string swap = "glXSwapBuffers", swapTag = "context_tag=0x([0-9a-f]+)";
    // The connections that swapped buffers, from the whole lines of a
    // trace that the last poll had not seen yet: the traces grow by
    // megabytes while the clients draw.
    struct Swapping {
        Swapping(Tracer &tracer, const std::string &swap, const std::string &swapTag)
            : tracer(tracer), swap(swap), swapTag(swapTag)
        {
        }
        Tracer &tracer;
        const std::string &swap, &swapTag;
        size_t seen = 0;
        std::set<std::string> connections;
        size_t update()
        {
            const std::string &trace = tracer.trace();
            size_t end = trace.rfind('\n');
            if (end != std::string::npos && end + 1 > seen) {
                for (const auto &[connection, tag] :
                     matches(trace.substr(seen, end + 1 - seen), swap, swapTag))
                    connections.insert(connection);
                seen = end + 1;
            }
            return connections.size();
        }
    };
    std::string clientTrace, displayTrace;
    {
        // Both draw until each side of the program has seen both swap;
        // then they are ended. A loaded machine took 94 s for a run that
        // takes 9 on a quiet one, near the 120 s this wait once had: it
        // waits for the swaps, however long they take.
        BackgroundClient first(clientSide->display, {"glxgears"}, indirectGl);
        BackgroundClient second(clientSide->display, {"glxgears"}, indirectGl);
        ASSERT_TRUE(first.ok() && second.ok());
        Swapping clientSwaps(*clientSide, swap, swapTag), displaySwaps(*displaySide, swap, swapTag);
        EXPECT_TRUE(ProxyRun::waitUntil(400000,
                                        [&] {
                                            return clientSwaps.update() >= 2 &&
                                                   displaySwaps.update() >= 2;
                                        }))
            << "connections that swapped: " << clientSwaps.connections.size()
            << " toward the program, " << displaySwaps.connections.size() << " toward Xvfb";
        EXPECT_FALSE(first.exited()) << "it draws until ended";
        EXPECT_FALSE(second.exited()) << "it draws until ended";
    }
    clientTrace = clientSide->waitFor(replied, 2);
    displayTrace = displaySide->waitFor(replied, 2);
    EXPECT_EQ(clientTrace.find(":Error "), std::string::npos) << "no X error reached a client";
    EXPECT_EQ(displayTrace.find(":Error "), std::string::npos) << "nor came from Xvfb";

    // Per connection, the tags its MakeCurrent replies named (a release is
    // answered with none).
    auto tagsOf = [&](const std::string &trace) {
        std::map<std::string, std::set<uint32_t>> tags;
        for (const auto &[connection, tag] : matches(trace, replied, newTag))
            if (uint32_t number = uint32_t(std::stoul(tag, nullptr, 16)))
                tags[connection].insert(number);
        return tags;
    };
    auto clientTags = tagsOf(clientTrace), displayTags = tagsOf(displayTrace);
    ASSERT_EQ(clientTags.size(), 2u) << clientTrace.substr(0, 4000);
    std::set<uint32_t> seen;
    for (const auto &[connection, tags] : clientTags)
        seen.insert(tags.begin(), tags.end());
    EXPECT_EQ(seen, (std::set<uint32_t>{1, 2})) << "the program's table: one tag each";
    ASSERT_GE(displayTags.size(), 2u) << displayTrace.substr(0, 4000);
    for (const auto &[connection, tags] : displayTags)
        EXPECT_EQ(tags, std::set<uint32_t>{1}) << "Xvfb's own tag, link " << connection;

    // The swaps name those tags: 2 from a client, never toward Xvfb.
    std::set<uint32_t> clientSwaps, displaySwaps;
    for (const auto &[connection, tag] : matches(clientTrace, swap, swapTag))
        clientSwaps.insert(uint32_t(std::stoul(tag, nullptr, 16)));
    for (const auto &[connection, tag] : matches(displayTrace, swap, swapTag))
        displaySwaps.insert(uint32_t(std::stoul(tag, nullptr, 16)));
    EXPECT_EQ(clientSwaps, (std::set<uint32_t>{1, 2}));
    EXPECT_EQ(displaySwaps, std::set<uint32_t>{1});
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

// The client library cuts the megabyte into pieces; the program joins them
// and cuts them anew: the command's head alone first, then pieces that each
// fit one request, all of them reaching Xvfb, which takes them. (The client
// library cuts by the same rule; the raw clients below cut otherwise.)
TEST_F(GlxTraced, ATextureUploadReachesXvfbWholeInPiecesCutAnew)
{
    ClientResult upload =
        runXClient(clientSide->display, {ORT_GLTEXUPLOAD_PATH}, 120000, indirectGl);
    ASSERT_TRUE(upload.started);
    EXPECT_EQ(upload.exitStatus, 0) << upload.errors;
    EXPECT_NE(upload.output.find("uploaded"), std::string::npos) << upload.errors;
    EXPECT_EQ(upload.errors.find("X Error"), std::string::npos) << upload.errors;

    const std::string piece = "glXRenderLarge context_tag=0x[0-9a-f]+ req_num=0x([0-9a-f]+) "
                              "req_tot=0x([0-9a-f]+) n=0x([0-9a-f]+)";
    // The upload's last piece on each side comes before glFinish's reply.
    std::string clientTrace = clientSide->waitFor("Reply to glFinish");
    std::string displayTrace = displaySide->waitFor("Reply to glFinish");
    struct Pieces {
        std::vector<uint32_t> numbers, sizes;
        uint32_t total = 0;
        uint64_t bytes = 0;
    };
    auto piecesOf = [&](const std::string &trace) {
        Pieces pieces;
        std::regex line(piece);
        std::istringstream lines(trace);
        for (std::string text; std::getline(lines, text);) {
            std::smatch match;
            if (text.find("glXRenderLarge") == std::string::npos ||
                !std::regex_search(text, match, line))
                continue;
            pieces.numbers.push_back(uint32_t(std::stoul(match[1].str(), nullptr, 16)));
            pieces.total = uint32_t(std::stoul(match[2].str(), nullptr, 16));
            pieces.sizes.push_back(uint32_t(std::stoul(match[3].str(), nullptr, 16)));
            pieces.bytes += pieces.sizes.back();
        }
        return pieces;
    };
    Pieces sent = piecesOf(clientTrace), received = piecesOf(displayTrace);
    ASSERT_GE(sent.numbers.size(), 2u) << clientTrace.substr(0, 4000);
    ASSERT_GE(received.numbers.size(), 2u) << displayTrace.substr(0, 4000);
    EXPECT_EQ(received.bytes, sent.bytes) << "the whole command reaches Xvfb";
    EXPECT_GE(received.bytes, 4u * 512 * 512);
    EXPECT_EQ(received.total, received.numbers.size());
    for (uint32_t i = 0; i < received.numbers.size(); i++)
        EXPECT_EQ(received.numbers[i], i + 1);
    EXPECT_EQ(received.sizes[0], 60u) << "glTexImage2D's head alone";
    for (uint32_t size : received.sizes)
        EXPECT_LE(size, 262124u);
    EXPECT_EQ(displaySide->trace().find("Error"), std::string::npos);
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

// The same three-piece texture upload and run of singles from a raw client
// of each byte order: Xvfb gets the same requests from the program on both
// links, as xtrace decodes them, and either client the same answers.
TEST_F(GlxTraced, RawClientsOfBothOrdersReachXvfbAlike)
{
    std::vector<std::vector<uint32_t>> answers[2];
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MsbFirst" : "LsbFirst");
        GlRenderClient client(msb);
        ASSERT_TRUE(client.start(":" + std::to_string(run->number()))) << run->log();
        std::vector<uint8_t> command = texImage(client);
        const size_t cuts[] = {0, 20061, 45063, command.size()};
        for (uint32_t number = 1; number <= 3; number++) {
            std::vector<uint8_t> piece(command.begin() + (long)cuts[number - 1],
                                       command.begin() + (long)cuts[number]);
            ASSERT_TRUE(client.send(client.glx(X_GLXRenderLarge)
                                        .u32(client.tag)
                                        .u16(number)
                                        .u16(3)
                                        .u32((uint32_t)piece.size())
                                        .raw(piece)
                                        .done()));
        }
        const std::vector<uint8_t> singles[] = {
            client.glx(X_GLsop_GetError).u32(client.tag).done(),                // GetError
            client.glx(X_GLsop_GetIntegerv).u32(client.tag).u32(0x0D33).done(), // GetIntegerv
            client.glx(X_GLsop_GenTextures).u32(client.tag).u32(3).done(),      // GenTextures
            client.glx(X_GLsop_AreTexturesResident)
                .u32(client.tag)
                .u32(2)
                .u32(1)
                .u32(2)
                .done(),                                                 // AreTexturesResident
            client.glx(X_GLsop_IsTexture).u32(client.tag).u32(1).done(), // IsTexture
            client.glx(X_GLsop_Finish).u32(client.tag).done(),           // Finish
        };
        for (const std::vector<uint8_t> &request : singles) {
            SCOPED_TRACE(int(request[1]));
            std::vector<uint8_t> reply = client.ask(request);
            ASSERT_GE(reply.size(), 32u) << run->log();
            ASSERT_EQ(reply[0], 1) << "error " << int(reply[1]) << " " << run->log();
            EXPECT_EQ(wireGet16(reply, 2, client.msb), client.sequence & 0xFFFF);
            answers[msb].push_back(
                {wireGet32(reply, 4, client.msb), wireGet32(reply, 12, client.msb)});
        }
    }
    EXPECT_EQ(answers[1], answers[0]);

    // Each link's GL requests as xtrace shows them, less the link and
    // sequence numbers. (Xvfb's answers carry stray padding bytes.)
    std::string trace = displaySide->waitFor("Reply to glFinish", 2);
    std::map<std::string, std::vector<std::string>> links;
    std::regex line("^(\\d+):<:[0-9a-f]+:\\s*\\d+: (.*gl[A-Z].*)$");
    std::istringstream lines(trace);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        // Creation and binding name the client's own ids, which differ.
        if (text.size() < 400 && std::regex_search(text, match, line) &&
            text.find("glXCreateContext") == std::string::npos &&
            text.find("glXMakeCurrent drawable") == std::string::npos)
            links[match[1].str()].push_back(match[2].str());
    }
    std::vector<std::vector<std::string>> uploads;
    for (const auto &[link, seen] : links)
        for (const std::string &text : seen)
            if (text.find("glXRenderLarge") != std::string::npos) {
                uploads.push_back(seen);
                break;
            }
    ASSERT_EQ(uploads.size(), 2u) << trace.substr(trace.size() > 6000 ? trace.size() - 6000 : 0);
    EXPECT_EQ(uploads[1], uploads[0]);
    // The three pieces the clients sent reach Xvfb as two: the head, the rest.
    std::vector<std::string> pieces;
    for (const std::string &text : uploads[0])
        if (text.find("glXRenderLarge") != std::string::npos)
            pieces.push_back(text.substr(text.find("req_num")));
    EXPECT_EQ(pieces, (std::vector<std::string>{"req_num=0x0001 req_tot=0x0002 n=0x0000003c",
                                                "req_num=0x0002 req_tot=0x0002 n=0x00010000"}));
    EXPECT_EQ(uploads[0].size(), 8u) << "the two pieces and six singles";
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

} // namespace
