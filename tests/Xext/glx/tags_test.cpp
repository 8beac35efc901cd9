// Xext/glx/tags_test.cpp - the context-tag table: growth in blocks, the
// lowest free entry first, the look-ups that answer only the owner, the
// references a binding holds and moves, and the releases of one tag and of
// a stopping client's tags, which reach the display once per link.
#include "Xext/glx/twoheadsbed.h"

#include <X11/Xmd.h>
#include <GL/glxproto.h>

#include <cstring>
#include <string>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "runtime/logging.h"

namespace {

class GlxTags : public GlxTwoHeadsBed {
protected:
    void SetUp() override
    {
        setUpBed({&logStepChannel, &logXhintChannel});
        windows[0].screen = &twoHeads;
        windows[0].visual = &visual;
        ASSERT_EQ(resAdd(window, resKindWindow, &windows[0]), 1);
    }
    void TearDown() override
    {
        resRemoveKind(window, resKindWindow);
        currentClient = NULL;
        for (DisplayLink &link : links)
            while (OrderedReplyCallback *entry = link.orderedFirst) {
                link.orderedFirst = entry->next;
                free(entry);
            }
        free(proxyState->extensions.glx.tags);
        GlxTwoHeadsBed::TearDown();
    }
    GlxContext *newContext(uint32_t id)
    {
        auto *context = zeroed<GlxContext>();
        context->metaScreen = &twoHeads;
        context->contextId = id;
        context->shareGroup = zeroed<GlxShareGroup>();
        EXPECT_EQ(resAdd(id, resKindGlxContext, context), 1);
        return context;
    }
    GlxDrawable *newGlxPixmap(uint32_t id)
    {
        auto *drawable = zeroed<GlxDrawable>();
        drawable->metaScreen = &twoHeads;
        drawable->glxDrawableId = id;
        EXPECT_EQ(resAdd(id, resKindGlxDrawable, drawable), 1);
        return drawable;
    }
    uint32_t count() const { return proxyState->extensions.glx.tagCount; }
    // A request written, as minor and words from offset 4.
    std::vector<uint32_t> words(size_t at) const
    {
        std::vector<uint32_t> out{written.at(at)[1]};
        for (size_t i = 4; i + 4 <= written[at].size(); i += 4) {
            uint32_t word;
            memcpy(&word, &written[at][i], 4);
            out.push_back(word);
        }
        return out;
    }

    static constexpr uint32_t window = idOf(0x10);
    VisualRecord visual{};
};

// Every entry past the first block is written: an array that did not grow
// by a block shows under the sanitizer.
TEST_F(GlxTags, GrowsByBlocksAndHandsOutTheLowestFreeEntry)
{
    GlxTag *first = glxAllocTag(&clients[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(glxTagNumber(first), 1u);
    EXPECT_EQ(count(), 2u);
    for (uint32_t n = 2; n <= 1100; n++) {
        GlxTag *tag = glxAllocTag(&clients[n % 2]);
        ASSERT_NE(tag, nullptr);
        ASSERT_EQ(glxTagNumber(tag), n);
        tag->displayTag = n * 10;
    }
    EXPECT_EQ(count(), 1101u);
    EXPECT_EQ(glxTagServerTag(1024), 10240u);
    EXPECT_EQ(glxTagServerTag(1100), 11000u);

    // A middle entry is zeroed and comes back first; the highest lowers the
    // count by one, whatever lies below it.
    glxReleaseTag(&proxyState->extensions.glx.tags[3], NULL);
    glxReleaseTag(&proxyState->extensions.glx.tags[7], NULL);
    EXPECT_EQ(glxTagServerTag(3), 0u);
    EXPECT_EQ(glxTagOfClient(&clients[1], 3), nullptr);
    glxReleaseTag(&proxyState->extensions.glx.tags[1100], NULL);
    glxReleaseTag(&proxyState->extensions.glx.tags[1099], NULL);
    EXPECT_EQ(count(), 1099u);
    EXPECT_EQ(glxTagNumber(glxAllocTag(&clients[0])), 3u);
    EXPECT_EQ(glxTagNumber(glxAllocTag(&clients[0])), 7u);
    EXPECT_EQ(glxTagNumber(glxAllocTag(&clients[0])), 1099u);
    EXPECT_EQ(glxTagServerTag(1099), 0u) << "an appended entry starts zeroed";
    EXPECT_EQ(count(), 1100u);
}

TEST_F(GlxTags, LookUpsAnswerTheOwnerOnly)
{
    GlxContext *context = newContext(idOf(0x20));
    GlxTag *mine = glxAllocTag(&clients[0]);
    ASSERT_EQ(glxTagSetCurrent(mine, context, idOf(0x20), window), &twoHeads);
    setGLXTagForServer(1, 77);
    GlxTag *theirs = glxAllocTag(&clients[1]);
    theirs->metaScreen = &twoHeads;
    theirs->displayTag = 88;

    struct Case {
        const char *name;
        uint32_t tag;
        bool found;
        uint32_t serverTag;
    } cases[] = {
        {"the client's own", 1, true, 77},    {"tag 0", 0, false, 0},
        {"another client's", 2, false, 88},   {"at the count", 3, false, 0},
        {"far beyond", 0xFFFFFFFF, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(glxTagOfClient(&clients[0], c.tag) != nullptr, c.found);
        EXPECT_EQ(glxTagScreen(c.tag) != nullptr, c.found);
        EXPECT_EQ(glxTagContext(c.tag), c.found ? context : nullptr);
        EXPECT_EQ(glxiTagShareGroup(c.tag), c.found ? context->shareGroup : nullptr);
        EXPECT_EQ(glxTagServerTag(c.tag), c.serverTag);
    }
    logged().clear();
    setGLXTagForServer(0, 5);
    setGLXTagForServer(9, 5);
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"Xhint: GLX: Invalid tag 0 in setGLXTagForServer()",
                                        "Xhint: GLX: Invalid tag 9 in setGLXTagForServer()"}));
    glxReleaseClient(&clients[0]);
    glxReleaseClient(&clients[1]);
}

// Windows hold no reference; a GLX pixmap holds one, moved on rebinding
// and not taken twice for the same one; an unknown drawable changes nothing.
TEST_F(GlxTags, BindingsMoveTheirReferences)
{
    GlxContext *a = newContext(idOf(0x20));
    GlxContext *b = newContext(idOf(0x21));
    GlxDrawable *p = newGlxPixmap(idOf(0x30));
    GlxDrawable *q = newGlxPixmap(idOf(0x31));
    GlxTag *tag = glxAllocTag(&clients[0]);

    ASSERT_EQ(glxTagSetCurrent(tag, a, idOf(0x20), window), &twoHeads);
    EXPECT_EQ(tag->drawableVisual, &visual);
    EXPECT_EQ(a->extraReferences, 1u);
    ASSERT_EQ(glxTagSetCurrent(tag, a, idOf(0x20), idOf(0x30)), &twoHeads);
    EXPECT_EQ(p->extraReferences, 1u);
    EXPECT_EQ(a->extraReferences, 1u) << "the same context is not referenced twice";
    ASSERT_EQ(glxTagSetCurrent(tag, b, idOf(0x21), idOf(0x30)), &twoHeads);
    EXPECT_EQ(p->extraReferences, 1u) << "the same GLX pixmap is not referenced twice";
    EXPECT_EQ(a->extraReferences, 0u);
    EXPECT_EQ(b->extraReferences, 1u);
    ASSERT_EQ(glxTagSetCurrent(tag, b, idOf(0x21), idOf(0x31)), &twoHeads);
    EXPECT_EQ(p->extraReferences, 0u);
    EXPECT_EQ(q->extraReferences, 1u);

    EXPECT_EQ(glxTagSetCurrent(tag, a, idOf(0x20), idOf(0x99)), nullptr);
    EXPECT_EQ(glxTagSetCurrent(tag, a, idOf(0x20), 0), nullptr);
    EXPECT_EQ(tag->drawableId, idOf(0x31));
    EXPECT_EQ(tag->context, b);
    EXPECT_EQ(q->extraReferences, 1u);
    EXPECT_EQ(a->extraReferences, 0u);
    EXPECT_NE(std::find_if(logged().begin(), logged().end(),
                           [](const std::string &line) {
                               return line.find("UNKNOWN DRAWABLE 0x200099 ...") !=
                                      std::string::npos;
                           }),
              logged().end());
    glxReleaseTag(tag, NULL);
    EXPECT_EQ(q->extraReferences, 0u);
    EXPECT_EQ(b->extraReferences, 0u);
    EXPECT_TRUE(written.empty()) << "no client: nothing written";
}

// The display lets go of the binding once, through the stopping client's
// link, for a MetaScreen of two Heads; a context the client destroyed
// already goes with its tag. The table stays while another client holds a
// tag and goes with the last.
TEST_F(GlxTags, AStoppingClientReleasesItsTagsOncePerLink)
{
    GlxContext *context = newContext(idOf(0x20));
    GlxTag *tag = glxAllocTag(&clients[0]);
    ASSERT_NE(glxTagSetCurrent(tag, context, idOf(0x20), window), nullptr);
    tag->displayTag = 0x55;
    GlxTag *other = glxAllocTag(&clients[1]);
    ASSERT_NE(glxTagSetCurrent(other, context, idOf(0x20), window), nullptr);
    other->displayTag = 0x66;
    resRemove(idOf(0x20), resKindNone);
    EXPECT_EQ(context->extraReferences, 1u);

    currentClient = &clients[1]; // whoever's request is being handled
    glxReleaseClient(&clients[0]);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(words(0), (std::vector<uint32_t>{X_GLXMakeCurrent, 0, 0, 0x55}));
    EXPECT_EQ(links[0].orderedFirst != nullptr, true) << "its reply is the proxy's own";
    EXPECT_EQ(links[1].orderedFirst, nullptr);
    EXPECT_NE(proxyState->extensions.glx.tags, nullptr);
    EXPECT_EQ(glxTagServerTag(2), 0x66u);

    glxReleaseClient(&clients[1]);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(words(1), (std::vector<uint32_t>{X_GLXMakeCurrent, 0, 0, 0x66}));
    EXPECT_EQ(words(2), (std::vector<uint32_t>{X_GLXDestroyContext, idOf(0x20)}));
    EXPECT_EQ(proxyState->extensions.glx.tags, nullptr);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(currentClient, &clients[1]);
}

TEST_F(GlxTags, WaitAllTagsWaitsOnTheClientsBoundTags)
{
    for (uint32_t displayTag : {0x41u, 0u, 0x43u})
        glxAllocTag(&clients[0])->displayTag = displayTag;
    glxAllocTag(&clients[1])->displayTag = 0x44;
    glxWaitAllTags(&clients[0], &heads[0]);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(words(0), (std::vector<uint32_t>{X_GLXWaitGL, 0x41}));
    EXPECT_EQ(words(1), (std::vector<uint32_t>{X_GLXWaitGL, 0x43}));
    glxReleaseClient(&clients[0]);
    glxReleaseClient(&clients[1]);
}

} // namespace
