// Xext/glx/glcopy/glcopyjobs_test.cpp - the GLX objects of the state copy as a
// writer receives them, for a client of either byte order on a forwarding
// Head: the client's GLXClientInfo, its GLX pixmap, its pbuffer as one
// 52-byte GLXCreatePbuffer, then its contexts, those created with a share
// list after all the others; and a display whose answer to a state query
// claims more than it holds.
#include "Xext/glx/glvisualbed.h"

#include <X11/Xmd.h>
#include <GL/glxproto.h>
#include <GL/glxtokens.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Xext/glx/glcopybed.h"
#include "Xext/glx/tags.h"

namespace {

std::vector<std::string> warnings;
LogWriteHook *bedHook = nullptr;
void captureWarnings(LogChannel *channel, const char *file, int line, const char *message)
{
    if (channel == logWarningChannel)
        warnings.push_back(message);
    bedHook(channel, file, line, message);
}

class GlCopyObjects : public GlxVisualBed {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(installGlx14(4, 32)); }
    void TearDown() override
    {
        releaseClient();
        BlockBed::TearDown();
    }
    uint32_t ours(uint32_t low) const { return client->links[0]->resourceBase | low; }
    void send(const BedRequest &r)
    {
        ASSERT_TRUE(bed.sendFromClient(0, r.done()));
        bed.displayReceived(0, 0);
    }
    void createContext(uint32_t id, uint32_t shareList)
    {
        send(request(X_GLXCreateContext)
                 .card32(id)
                 .card32(glVisual)
                 .card32(0)
                 .card32(shareList)
                 .card8(0)
                 .card8(0)
                 .card16(0));
        ASSERT_NE(resLookup(id, resKindGlxContext), nullptr);
    }
};
BLOCKBED_BYTE_ORDERS(GlCopyObjects);

// A display that answers a state query of a bound context with more values
// than its reply holds: that context's copy ends with a warning before any
// state is written, the copy itself goes on, and nothing is read past the
// reply.
TEST_P(GlCopyObjects, AnAnswerWhoseCountItCannotHoldEndsThatContextsCopy)
{
    ProxyWindow window{};
    window.screen = &screen;
    window.visual = &visuals[0];
    const uint32_t windowId = ours(0x10), contextId = ours(0x31);
    ASSERT_EQ(resAdd(windowId, resKindWindow, &window), 1);
    createContext(contextId, 0);
    ASSERT_TRUE(bed.sendFromClient(
        0, request(X_GLXMakeCurrent).card32(windowId).card32(contextId).card32(0).done()));
    bed.displayReceived(0, 0);
    Bytes bound = displayReply(displaySequence());
    wirePut32(&bound[8], 0x51);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, bound));
    bed.clientReceived(0);

    // Flush, then GetIntegerv and the round trip behind it: the answer to
    // the query claims 1000 values in a reply without data.
    uint16_t query = uint16_t(displaySequence() + 2);
    Bytes answers = displayReply(query);
    wirePut32(&answers[12], 1000);
    Bytes sync = displayReply(uint16_t(query + 1), 1);
    wirePut16(&sync[8], 3);
    memcpy(&sync[32], "ARC", 3);
    answers.insert(answers.end(), sync.begin(), sync.end());
    ASSERT_EQ(write(bed.displayFd(0, 0), answers.data(), answers.size()), ssize_t(answers.size()));

    bedHook = logWriteHook;
    logWriteHook = captureWarnings;
    logEnable(logWarningChannel);
    warnings.clear();
    KeptRequests kept;
    StateCopy copy{};
    copy.writer = &kept.writer;
    const char *message = glcopyPbuffersAndContexts(&copy);
    logWriteHook = bedHook;
    resRemoveKind(windowId, resKindWindow);
    EXPECT_EQ(message, nullptr) << "the snapshot goes on";
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("answered 1000 values"), std::string::npos) << warnings[0];
    std::vector<uint8_t> minors;
    for (const Bytes &r : kept.requests)
        minors.push_back(r[1]);
    EXPECT_EQ(minors, (std::vector<uint8_t>{X_GLXCreateContext, X_GLsop_Flush}))
        << "the context, then the flush of its end: no state";
}

// At the end of an asynchronous snapshot each job sends the commands its
// replies collected, under its tag; a job whose context went meanwhile
// sends nothing.
TEST_P(GlCopyObjects, FinishedJobsSendWhatTheyCollectedUnlessTheirContextWent)
{
    ProxyWindow window{};
    window.screen = &screen;
    window.visual = &visuals[0];
    const uint32_t windowId = ours(0x10), contextId = ours(0x31);
    ASSERT_EQ(resAdd(windowId, resKindWindow, &window), 1);
    createContext(contextId, 0);
    auto *context = static_cast<GlxContext *>(resLookup(contextId, resKindGlxContext));
    for (bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "context gone" : "context there");
        KeptRequests kept;
        StateCopy copy{};
        copy.writer = &kept.writer;
        auto *job = static_cast<GlCopyJob *>(calloc(1, sizeof(GlCopyJob)));
        ASSERT_NE(job, nullptr);
        job->contextId = contextId;
        job->context = gone ? nullptr : context;
        job->targetWriter = &kept.writer;
        job->targetTag = 7;
        job->targetDrawable = windowId;
        const uint32_t color[4] = {1, 2, 3, 4};
        glxAppendCommand(&job->targetCommands, 130, color, sizeof color); // ClearColor
        copy.glJobs = job;
        glcopyFinishJobs(&copy);
        EXPECT_EQ(copy.glJobs, nullptr);
        if (gone) {
            EXPECT_TRUE(kept.requests.empty());
            continue;
        }
        ASSERT_EQ(kept.requests.size(), 1u);
        const Bytes &r = kept.requests[0];
        ASSERT_EQ(r.size(), 8u + 20u);
        EXPECT_EQ(r[1], uint8_t(X_GLXRender));
        EXPECT_EQ(wireGet32(&r[4]), 7u);
        EXPECT_EQ(wireGet16(&r[8]), 20u);
        EXPECT_EQ(wireGet16(&r[10]), 130u);
        for (uint32_t i = 0; i < 4; i++)
            EXPECT_EQ(wireGet32(&r[12 + 4 * i]), color[i]);
    }
    resRemoveKind(windowId, resKindWindow);
}

TEST_P(GlCopyObjects, ClientInfoPixmapsPbuffersThenContextsWithoutAShareListFirst)
{
    BedRequest info = request(X_GLXClientInfo).card32(1).card32(3).card32(5);
    for (char c : std::string("GL_X\0\0\0\0", 8))
        info.card8(uint8_t(c));
    send(info);
    const uint32_t pixmap = ours(0x21), pbuffer = ours(0x22);
    send(
        request(X_GLXCreateGLXPixmap).card32(0).card32(glVisual).card32(ours(0x60)).card32(pixmap));
    send(request(X_GLXCreatePbuffer)
             .card32(0)
             .card32(glVisual)
             .card32(pbuffer)
             .card32(2)
             .card32(GLX_PBUFFER_WIDTH)
             .card32(40)
             .card32(GLX_PRESERVED_CONTENTS)
             .card32(0));
    // The shared one first in the table, so that the order comes from the
    // share list alone.
    const uint32_t first = ours(0x31), shared = ours(0x32), last = ours(0x33);
    createContext(first, 0);
    createContext(shared, first);
    createContext(last, 0);

    KeptRequests kept;
    StateCopy copy{};
    copy.writer = &kept.writer;
    ASSERT_EQ(glcopyClientInfoAndPixmaps(&copy), nullptr);
    auto *drawable = static_cast<GlxDrawable *>(resLookup(pixmap, resKindGlxDrawable));
    ASSERT_NE(drawable, nullptr);
    ASSERT_EQ(glcopyGlxPixmap(drawable, pixmap, client, &kept.writer), 1);
    // The contexts' state would be read through the client's link, which
    // this display never answers: without it they are created alone.
    uint32_t links = client->linkCount;
    client->linkCount = 0;
    const char *message = glcopyPbuffersAndContexts(&copy);
    client->linkCount = links;
    ASSERT_EQ(message, nullptr);

    std::vector<std::vector<uint32_t>> written;
    for (const Bytes &r : kept.requests) {
        ASSERT_EQ(r[0], major);
        std::vector<uint32_t> words{r[1]};
        for (size_t at = 4; at + 4 <= r.size(); at += 4)
            words.push_back(wireGet32(&r[at]));
        written.push_back(words);
    }
    uint32_t gl = 'G' | 'L' << 8 | '_' << 16 | 'X' << 24;
    std::vector<std::vector<uint32_t>> expected = {
        {X_GLXClientInfo, 1, 3, 5, gl, 0},
        {X_GLXCreateGLXPixmap, 0, glVisual, ours(0x60), pixmap},
        {X_GLXCreatePbuffer, 0, glVisual, pbuffer, 4, GLX_PBUFFER_WIDTH, 40, GLX_PBUFFER_HEIGHT, 0,
         GLX_LARGEST_PBUFFER, 0, GLX_PRESERVED_CONTENTS, 0},
    };
    ASSERT_GE(written.size(), 6u);
    EXPECT_EQ(std::vector<std::vector<uint32_t>>(written.begin(), written.begin() + 3), expected);
    EXPECT_EQ(kept.requests[2].size(), 52u);
    // Both contexts without a share list, in either order, then the shared
    // one naming its share list; none is direct.
    std::vector<uint32_t> ids;
    for (size_t i = 3; i < 6; i++) {
        ASSERT_EQ(written[i].size(), 6u);
        EXPECT_EQ(written[i][0], uint32_t(X_GLXCreateContext));
        EXPECT_EQ(written[i][2], glVisual);
        EXPECT_EQ(written[i][5] & 0xFF, 0u) << "indirect";
        ids.push_back(written[i][1]);
        EXPECT_EQ(written[i][4], written[i][1] == shared ? first : 0u);
    }
    EXPECT_EQ(ids[2], shared);
    EXPECT_EQ(written.size(), 6u);
}

} // namespace
