// e2e/glxlists_e2e_test.cpp - display lists through the program in front of
// an Xvfb with indirect GLX: a GL client compiles, calls, compiles again and
// deletes lists (one while it is compiled) and asks for glyph lists with
// glXUseXFont; it gets the answers it gets from Xvfb alone, and every list
// request it sent reaches Xvfb, as xtrace shows on both sides.
#include "e2e/glxtracer.h"

#include <sstream>
#include <string>

namespace {

// The request lines of the trace that name the request.
size_t requestsNamed(const std::string &trace, const std::string &name)
{
    size_t count = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
        if (line.find(":<:") != std::string::npos &&
            line.find(": " + name + " ") != std::string::npos)
            count++;
    return count;
}

size_t errorLines(const std::string &trace)
{
    size_t count = 0;
    for (size_t at = trace.find(":Error "); at != std::string::npos;
         at = trace.find(":Error ", at + 1))
        count++;
    return count;
}

struct GlxListsTraced : GlxTraced {};

TEST_F(GlxListsTraced, ListsCompiledCalledAndDeletedReachXvfb)
{
    // Xvfb's own answers first (its GLX may refuse glXUseXFont).
    ClientResult alone = runXClient(xvfb->display(), {ORT_GLDISPLAYLISTS_PATH}, 120000, indirectGl);
    ASSERT_EQ(alone.exitStatus, 0) << alone.errors;
    ClientResult lists =
        runXClient(clientSide->display, {ORT_GLDISPLAYLISTS_PATH}, 120000, indirectGl);
    ASSERT_TRUE(lists.started);
    EXPECT_EQ(lists.exitStatus, 0) << lists.errors << run->log();
    EXPECT_EQ(lists.output, alone.output);
    EXPECT_NE(lists.output.find("lists done"), std::string::npos) << lists.errors;
    EXPECT_EQ(lists.errors.find("X Error"), std::string::npos) << lists.errors;
    bool refused = alone.output.find("glXUseXFont: accepted") == std::string::npos;

    // The client's last question comes after all its list requests.
    std::string clientTrace = clientSide->waitFor("Reply to glGetError");
    std::string displayTrace = displaySide->waitFor("Reply to glGetError");
    const struct {
        const char *name;
        size_t sent;
    } requests[] = {
        {"glNewList", 4},
        {"glEndList", 4},
        {"glDeleteLists", 3},
        {"glXUseXFont", 1},
    };
    for (const auto &r : requests) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(requestsNamed(clientTrace, r.name), r.sent) << clientTrace.substr(0, 6000);
        EXPECT_EQ(requestsNamed(displayTrace, r.name), r.sent) << displayTrace.substr(0, 6000);
    }
    // Xvfb's refusal of glXUseXFont, if it refused, is the one error on
    // either side.
    EXPECT_EQ(errorLines(clientTrace), refused ? 1u : 0u) << clientTrace.substr(0, 6000);
    EXPECT_EQ(errorLines(displayTrace), refused ? 1u : 0u) << displayTrace.substr(0, 6000);
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

} // namespace
