// Xext/glx/records_test.cpp - the GLX records in the resource table: contexts, GLX
// pixmaps and pbuffers reach the display only at their last reference, once
// per link however many Heads their MetaScreen has; share groups live while
// a context shares them and take their display lists along.
#include "Xext/glx/twoheadsbed.h"

// glxproto.h needs the X protocol's sized types first.
#include <X11/Xmd.h>
#include <GL/glxproto.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/glx/glx.h"
#include "runtime/logging.h"

namespace {

constexpr uint32_t noGlxDestroyPbuffer = 0x100000;

// The 8 bytes of a GLX request with one id, as glxproto.h lays them out.
template <typename Request> std::vector<uint8_t> golden(uint8_t minor, uint32_t id)
{
    static_assert(sizeof(Request) == 8);
    Request request{};
    request.reqType = glxMajor;
    request.glxCode = minor;
    request.length = 2;
    memcpy(reinterpret_cast<uint8_t *>(&request) + 4, &id, 4);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&request);
    return std::vector<uint8_t>(bytes, bytes + sizeof request);
}

class GlxRecords : public GlxTwoHeadsBed {
protected:
    void SetUp() override
    {
        setUpBed({&logStepChannel, &logProblemChannel});
        savedWorkarounds = proxyConfig.workarounds;
        proxyConfig.workarounds = 0;
    }
    void TearDown() override
    {
        proxyConfig.workarounds = savedWorkarounds;
        GlxTwoHeadsBed::TearDown();
    }
    GlxShareGroup *newShareGroup()
    {
        auto *group = zeroed<GlxShareGroup>();
        group->textures = static_cast<GlxTextureEntry *>(calloc(1024, sizeof(GlxTextureEntry)));
        group->textureCount = 1;
        return group;
    }
    GlxContext *newContext(uint32_t id, GlxShareGroup *group)
    {
        auto *context = zeroed<GlxContext>();
        context->metaScreen = &twoHeads;
        context->contextId = id;
        context->shareGroup = group;
        EXPECT_EQ(resAdd(id, resKindGlxContext, context), 1);
        return context;
    }
    GlxDisplayList *appendList(GlxShareGroup *group, uint32_t number)
    {
        auto *list = zeroed<GlxDisplayList>();
        list->number = number;
        list->commands.exactSize = 1;
        append(group->displayLists, list);
        return list;
    }
    static void addChunk(GlxDisplayList *list, const char *commands)
    {
        size_t used = strlen(commands);
        auto *chunk = static_cast<GlxCommandChunk *>(calloc(1, sizeof(GlxCommandChunk) + used));
        chunk->kind = -1;
        chunk->used = (uint32_t)used;
        chunk->content = reinterpret_cast<uint8_t *>(chunk + 1);
        memcpy(chunk->content, commands, used);
        append(list->commands.first, chunk);
    }

    ProxyClient &client = clients[0];
    DisplayLink &link = links[0];
    uint32_t savedWorkarounds = 0;
};

// One row per kind: how a record with one extra reference (a context tag's)
// is made and entered, how that holder lets go, and what the display gets.
struct KindCase {
    const char *name;
    std::function<void *(uint32_t id, MetaScreen *)> make;
    std::function<void(void *)> release;
    std::vector<uint8_t> (*expected)(uint32_t id);
};

const KindCase kindCases[] = {
    {"context",
     [](uint32_t id, MetaScreen *screen) -> void * {
         auto *context = zeroed<GlxContext>();
         context->metaScreen = screen;
         context->contextId = id;
         context->shareGroup = zeroed<GlxShareGroup>();
         context->extraReferences = 1;
         EXPECT_EQ(resAdd(id, resKindGlxContext, context), 1);
         return context;
     },
     [](void *object) { glxReleaseContext(static_cast<GlxContext *>(object)); },
     [](uint32_t id) { return golden<xGLXDestroyContextReq>(X_GLXDestroyContext, id); }},
    {"GLX pixmap",
     [](uint32_t id, MetaScreen *screen) -> void * {
         auto *drawable = zeroed<GlxDrawable>();
         drawable->metaScreen = screen;
         drawable->glxDrawableId = id;
         drawable->xDrawableId = id + 1;
         drawable->extraReferences = 1;
         EXPECT_EQ(resAdd(id, resKindGlxDrawable, drawable), 1);
         return drawable;
     },
     [](void *object) { glxReleaseDrawable(static_cast<GlxDrawable *>(object)); },
     [](uint32_t id) { return golden<xGLXDestroyGLXPixmapReq>(X_GLXDestroyGLXPixmap, id); }},
    {"pbuffer",
     [](uint32_t id, MetaScreen *screen) -> void * {
         auto *pbuffer = zeroed<GlxPbuffer>();
         pbuffer->metaScreen = screen;
         pbuffer->pbufferId = id;
         pbuffer->preserved = 1;
         pbuffer->extraReferences = 1;
         EXPECT_EQ(resAdd(id, resKindGlxPbuffer, pbuffer), 1);
         return pbuffer;
     },
     [](void *object) { glxReleasePbuffer(static_cast<GlxPbuffer *>(object)); },
     [](uint32_t id) { return golden<xGLXDestroyPbufferReq>(X_GLXDestroyPbuffer, id); }},
};

// Both Heads are reached through the client's one link, where the display
// holds the object once: one destroy request, not one per Head.
TEST_F(GlxRecords, DestroyedOncePerLinkOnlyAtTheLastReference)
{
    const uint32_t id = idOf(0x42);
    for (const KindCase &c : kindCases) {
        SCOPED_TRACE(c.name);
        written.clear();
        void *record = c.make(id, &twoHeads);

        resRemove(id, 0); // the client's destroy request: a tag still holds it
        EXPECT_EQ(resLookupAny(id), nullptr);
        EXPECT_TRUE(written.empty());
        EXPECT_EQ(*static_cast<MetaScreen **>(record), &twoHeads);

        c.release(record); // the tag lets go
        EXPECT_EQ(written, (std::vector<std::vector<uint8_t>>(1, c.expected(id))));
    }
    EXPECT_TRUE(logged().empty());
}

// A Recording of the other byte order is a writer too.
TEST_F(GlxRecords, WriterOfTheOtherByteOrderGetsTheIdConverted)
{
    link.writer.swapped = 1;
    twoHeads.heads = &heads[1]; // one Head
    const uint32_t id = idOf(0x44);
    for (const KindCase &c : kindCases) {
        SCOPED_TRACE(c.name);
        written.clear();
        void *record = c.make(id, &twoHeads);
        c.release(record);
        resRemove(id, 0);
        std::vector<uint8_t> expected = c.expected(id);
        std::reverse(expected.begin() + 4, expected.end());
        EXPECT_EQ(written, std::vector<std::vector<uint8_t>>{expected});
    }
}

TEST_F(GlxRecords, NothingWrittenWithoutClientLinkOrGlx)
{
    struct Case {
        const char *name;
        std::function<void()> setUp;
    } cases[] = {
        {"no current client", [] { currentClient = NULL; }},
        {"client without a link", [this] { client.linkCount = 0; }},
        {"GLX not registered", [] { proxyState->extensions.glx.major = 0; }},
    };
    uint32_t id = idOf(0x50);
    for (const Case &setting : cases) {
        SCOPED_TRACE(setting.name);
        setting.setUp();
        for (const KindCase &c : kindCases) {
            SCOPED_TRACE(c.name);
            void *record = c.make(++id, &twoHeads);
            c.release(record);
            resRemove(id, 0); // the last reference: freed, nothing written
            EXPECT_EQ(resLookupAny(id), nullptr);
        }
        EXPECT_TRUE(written.empty());
        currentClient = &client;
        client.linkCount = 1;
        proxyState->extensions.glx.major = glxMajor;
    }
}

TEST_F(GlxRecords, NoGlxDestroyPbufferLeavesPbuffersToTheDisplay)
{
    proxyConfig.workarounds = noGlxDestroyPbuffer;
    strcpy(client.wmClass, "glxgears");
    for (const KindCase &c : kindCases) {
        SCOPED_TRACE(c.name);
        written.clear();
        logged().clear();
        const uint32_t id = idOf(0x60);
        void *record = c.make(id, &twoHeads);
        resRemove(id, 0);
        c.release(record);
        if (strcmp(c.name, "pbuffer") != 0) {
            EXPECT_EQ(written.size(), 1u); // the workaround spares only pbuffers
            EXPECT_TRUE(logged().empty());
            continue;
        }
        EXPECT_TRUE(written.empty());
        EXPECT_EQ(logged(), std::vector<std::string>(
                                2, "step: Workaround NoGLXDestroyPbuffer for glxgears ..."));
    }
}

TEST_F(GlxRecords, ShareGroupGoesWithItsLastContext)
{
    GlxShareGroup *group = newShareGroup();
    group->extraReferences = 1; // the second context shares it
    GlxDisplayList *captured = appendList(group, 1);
    addChunk(captured, "\x08\x00\x10\x00glxs");
    addChunk(captured, "\x04\x00\x11\x00");
    GlxDisplayList *fontList = appendList(group, 2);
    ProxyFont *font = resNewFont("fixed", 5);
    ASSERT_NE(font, nullptr);
    ASSERT_EQ(resAdd(idOf(0x30), resKindFont, font), 1);
    font->references = 1; // the list's
    fontList->font = font;
    fontList->glyph = 65;
    GlxContext *first = newContext(idOf(0x70), group);
    newContext(idOf(0x71), group);
    first->compilingList = captured;

    resRemove(idOf(0x70), 0);
    EXPECT_EQ(group->extraReferences, 0u);
    EXPECT_EQ(listIds(group->displayLists, [](GlxDisplayList *l) { return l->number; }),
              (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(font->references, 1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], golden<xGLXDestroyContextReq>(X_GLXDestroyContext, idOf(0x70)));

    resRemove(idOf(0x71), 0);       // the group, its lists and textures go (ASan)
    EXPECT_EQ(font->references, 0); // the font stays with its own id
    EXPECT_EQ(resLookupFont(idOf(0x30)), font);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], golden<xGLXDestroyContextReq>(X_GLXDestroyContext, idOf(0x71)));
    EXPECT_TRUE(logged().empty());
}

TEST_F(GlxRecords, FreeingAListKeepsTheGroupsListLinked)
{
    GlxShareGroup *group = newShareGroup();
    for (uint32_t number : {1, 3, 9, 12})
        addChunk(appendList(group, number), "\x04\x00\x11\x00");
    auto number = [](GlxDisplayList *l) { return l->number; };
    struct Case {
        const char *name;
        uint32_t freed;
        std::vector<uint32_t> left;
    } cases[] = {
        {"middle", 3, {1, 9, 12}},
        {"last", 12, {1, 9}},
        {"first", 1, {9}},
        {"only", 9, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GlxDisplayList *list = group->displayLists;
        while (list && list->number != c.freed)
            list = list->next;
        ASSERT_NE(list, nullptr);
        glxFreeDisplayList(list, group);
        EXPECT_EQ(listIds(group->displayLists, number), c.left);
    }
    newContext(idOf(0x80), group);
    resRemove(idOf(0x80), 0);
}

} // namespace
