// Xext/glx/contexts_test.cpp - GLX contexts against a fake display for
// clients of both byte orders: the creators' checks in their order, the
// forwarded copy with its ids mapped, the undo of a creation the display
// refuses, MakeCurrent's tags (the client sees the proxy's, the display
// gets its own), and the share groups with their texture tables.
#include "Xext/glx/glvisualbed.h"

#include <GL/glxtokens.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Proxy/model/window.h"
#include "Xext/glx/contexts.h"
#include "Xext/glx/tags.h"

namespace {

constexpr uint8_t createContext = 3, destroyContext = 4, makeCurrent = 5, createNewContext = 24,
                  makeContextCurrent = 26, createAttribs = 34;

class GlxContexts : public GlxVisualBed {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(installGlx14(0, 24));
        window.screen = &screen;
        window.visual = &visuals[0];
        ASSERT_EQ(resAdd(ours(0x10), resKindWindow, &window), 1);
    }
    void TearDown() override
    {
        resRemoveKind(ours(0x10), resKindWindow);
        currentClient = client;
        glxReleaseClient(client);
        resFreeClient(client->index);
        resInitRow(client->index);
        BlockBed::TearDown();
    }
    uint32_t ours(uint32_t low) const { return client->links[0]->resourceBase | low; }
    BedRequest create(uint32_t id, uint32_t visual, uint32_t screenNumber = 0,
                      uint32_t shareList = 0) const
    {
        return request(createContext)
            .card32(id)
            .card32(visual)
            .card32(screenNumber)
            .card32(shareList)
            .card8(1)
            .card8(0)
            .card16(0);
    }
    GlxContext *context(uint32_t id) const
    {
        return static_cast<GlxContext *>(resLookup(id, resKindGlxContext));
    }
    // Sent and taken by the display without a word.
    void created(uint32_t id, uint32_t shareList = 0)
    {
        ASSERT_TRUE(bed.sendFromClient(0, create(id, glVisual, 0, shareList).done()));
        bed.displayReceived(0, 0);
        ASSERT_NE(context(id), nullptr);
    }
    // The client's MakeCurrent answered by the display with displayTag; the
    // request the display got and the reply the client got.
    std::pair<Bytes, Bytes> bind(uint32_t drawable, uint32_t id, uint32_t oldTag,
                                 uint32_t displayTag)
    {
        if (!bed.sendFromClient(
                0, request(makeCurrent).card32(drawable).card32(id).card32(oldTag).done()))
            return {};
        Bytes toDisplay = bed.displayReceived(0, 0);
        Bytes reply = xPacket(1, 0, displaySequence());
        wirePut32(&reply[8], displayTag);
        if (!bed.sendFromDisplay(0, 0, reply))
            return {};
        return {toDisplay, bed.clientReceived(0)};
    }

    static bool holds(const Bytes &stream, const Bytes &request)
    {
        return std::search(stream.begin(), stream.end(), request.begin(), request.end()) !=
               stream.end();
    }

    ProxyWindow window{};
};
BLOCKBED_BYTE_ORDERS(GlxContexts);

// The first failing check decides, and nothing is created or forwarded.
TEST_P(GlxContexts, CreatorsRefuseInTheirOrder)
{
    created(ours(7));
    struct Case {
        const char *name;
        Bytes request;
        uint8_t code;
        uint32_t badValue;
        uint8_t minor;
    } cases[] = {
        {"no such screen", create(ours(1), 0x7777, 3).done(), 2, 3, createContext},
        {"an id of another client", create(0x0FF00001, glVisual).done(), 14, 0x0FF00001,
         createContext},
        {"an id in use", create(ours(7), glVisual).done(), 14, ours(7), createContext},
        {"a share list that is no context", create(ours(1), glVisual, 0, ours(0x10)).done(),
         uint8_t(firstError + 0), ours(0x10), createContext},
        {"a visual without GL", create(ours(1), plainVisual).done(), 2, plainVisual, createContext},
        {"an FBConfig without GL",
         request(createNewContext)
             .card32(ours(1))
             .card32(plainVisual)
             .card32(0)
             .card32(0x8014)
             .card32(0)
             .card8(0)
             .card8(0)
             .card16(0)
             .done(),
         2, plainVisual, createNewContext},
        {"an unknown FBConfig",
         request(createNewContext)
             .card32(ours(1))
             .card32(0x7777)
             .card32(0)
             .card32(0x8014)
             .card32(0)
             .card8(0)
             .card8(0)
             .card16(0)
             .done(),
         2, 0x7777, createNewContext},
        {"attributes beyond the request",
         request(createAttribs)
             .card32(ours(1))
             .card32(glVisual)
             .card32(0)
             .card32(0)
             .card8(0)
             .card8(0)
             .card16(0)
             .card32(2)
             .card32(0x2091)
             .card32(3)
             .done(),
         16, 36, createAttribs},
        {"a count that wraps in 32 bits",
         request(createAttribs)
             .card32(ours(1))
             .card32(glVisual)
             .card32(0)
             .card32(0)
             .card8(0)
             .card8(0)
             .card16(0)
             .card32(0x20000000)
             .done(),
         16, 28, createAttribs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.request));
        expectRefused(c.code, c.badValue, c.minor);
        EXPECT_EQ(context(ours(1)), nullptr);
    }
}

// The display gets the FBConfig it knows and the client's isDirect; when it
// refuses, the model forgets the context and tells the display nothing more.
TEST_P(GlxContexts, ARefusedCreationIsUndoneWithoutADestroy)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(createAttribs)
                                          .card32(ours(1))
                                          .card32(glVisual)
                                          .card32(0)
                                          .card32(0)
                                          .card8(1)
                                          .card8(0)
                                          .card16(0)
                                          .card32(1)
                                          .card32(0x2091)
                                          .card32(3)
                                          .done()));
    Bytes expected = forwarded(createAttribs)
                         .card32(ours(1))
                         .card32(displayFbConfig)
                         .card32(0)
                         .card32(0)
                         .card8(1)
                         .card8(0)
                         .card16(0)
                         .card32(1)
                         .card32(0x2091)
                         .card32(3)
                         .done();
    EXPECT_EQ(bed.displayReceived(0, 0), expected);
    ASSERT_NE(context(ours(1)), nullptr);
    EXPECT_EQ(client->glxClientVersion, 64u);

    Bytes error = xPacket(0, 2, displaySequence());
    wirePut32(&error[4], 0x2091);
    wirePut16(&error[8], createAttribs);
    error[10] = major;
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, error));
    EXPECT_EQ(context(ours(1)), nullptr);
    EXPECT_FALSE(holds(bed.displayReceived(0, 0), forwarded(destroyContext).card32(ours(1)).done()))
        << "no GLXDestroyContext for what the display never made";
    answerMarker();
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(card16(got, 2), clientSequence());
}

// A client that asks for a direct context renders it itself: the display
// makes the same kind of context, and GLXIsDirect answers what the client
// asked for, from the proxy (its GL library gives up a context whose answer
// differs). An id the proxy does not know is the display's to answer.
TEST_P(GlxContexts, IsDirectAnswersWhatTheClientAsked)
{
    struct Case {
        const char *name;
        uint8_t minor;
        uint8_t direct;
    } cases[] = {
        {"CreateContext, direct", createContext, 1},
        {"CreateContext, indirect", createContext, 0},
        {"CreateNewContext, direct", createNewContext, 1},
        {"CreateNewContext, indirect", createNewContext, 0},
        {"CreateContextAttribsARB, direct", createAttribs, 1},
        {"CreateContextAttribsARB, indirect", createAttribs, 0},
    };
    uint32_t low = 0x40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = ours(low++);
        BedRequest sent = request(c.minor).card32(id).card32(glVisual).card32(0);
        BedRequest toDisplay = forwarded(c.minor).card32(id);
        if (c.minor == createNewContext) {
            sent.card32(GLX_RGBA_TYPE).card32(0).card8(c.direct).card8(0).card16(0);
            toDisplay.card32(displayFbConfig)
                .card32(0)
                .card32(GLX_RGBA_TYPE)
                .card32(0)
                .card8(c.direct)
                .card8(0)
                .card16(0);
        } else {
            sent.card32(0).card8(c.direct).card8(0).card16(0);
            toDisplay.card32(c.minor == createAttribs ? displayFbConfig : glVisual)
                .card32(0)
                .card32(0)
                .card8(c.direct)
                .card8(0)
                .card16(0);
            if (c.minor == createAttribs) {
                sent.card32(0);
                toDisplay.card32(0);
            }
        }
        ASSERT_TRUE(bed.sendFromClient(0, sent.done()));
        EXPECT_EQ(bed.displayReceived(0, 0), toDisplay.done());

        ASSERT_TRUE(bed.sendFromClient(0, request(6).card32(id).done()));
        Bytes toDisplayNow = bed.displayReceived(0, 0);
        EXPECT_EQ(toDisplayNow.size(), 4u) << "nothing forwarded but the marker";
        answerMarker();
        Bytes reply = bed.clientReceived(0);
        ASSERT_EQ(reply.size(), 32u);
        EXPECT_EQ(reply[0], 1);
        EXPECT_EQ(card16(reply, 2), clientSequence());
        EXPECT_EQ(reply[8], c.direct);
    }

    // Unknown here: forwarded, and the display's answer passes as indirect.
    ASSERT_TRUE(bed.sendFromClient(0, request(6).card32(0x0FF00042).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(6).card32(0x0FF00042).done());
    Bytes answer = xPacket(1, 0, displaySequence());
    answer[8] = 1;
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, answer));
    Bytes reply = bed.clientReceived(0);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(card16(reply, 2), clientSequence());
    EXPECT_EQ(reply[8], 0);
}

// Tags the client sees are the proxy's; the display's own travel in the
// forwarded copies; a release is answered at once with tag 0.
// The record keeps the render type a context was made with, which a Head
// that renders GL itself tells GLXQueryContext: the one CreateNewContext
// names or the last an attribute list gives, else the visual's.
TEST_P(GlxContexts, TheRecordKeepsTheRenderTypeAsked)
{
    constexpr uint32_t contextMajorVersion = 0x2091; // GLX_ARB_create_context
    struct Case {
        const char *name;
        uint8_t minor;
        std::vector<uint32_t> tail; // after the id, the config and the screen
        uint32_t renderType;
    } cases[] = {
        {"CreateContext", createContext, {0, 0}, GLX_RGBA_TYPE},
        {"CreateNewContext", createNewContext, {GLX_COLOR_INDEX_TYPE, 0, 0}, GLX_COLOR_INDEX_TYPE},
        {"attributes without one", createAttribs, {0, 0, 1, contextMajorVersion, 2}, GLX_RGBA_TYPE},
        {"attributes with two",
         createAttribs,
         {0, 0, 3, GLX_RENDER_TYPE, GLX_RGBA_TYPE, contextMajorVersion, 2, GLX_RENDER_TYPE,
          GLX_COLOR_INDEX_TYPE},
         GLX_COLOR_INDEX_TYPE},
    };
    uint32_t low = 0x60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = ours(low++);
        BedRequest sent = request(c.minor).card32(id).card32(glVisual).card32(0);
        for (uint32_t word : c.tail)
            sent.card32(word);
        ASSERT_TRUE(bed.sendFromClient(0, sent.done()));
        bed.displayReceived(0, 0);
        ASSERT_NE(context(id), nullptr);
        EXPECT_EQ(context(id)->renderType, c.renderType);
    }
}

// The display tells the context's FBConfig, visual and screen by its own
// ids; the client gets those it made the context with. Values the proxy has
// no other id for pass as they came.
TEST_P(GlxContexts, QueryContextAnswersTheClientsIds)
{
    const uint32_t id = ours(0x20);
    ASSERT_TRUE(bed.sendFromClient(0, request(createNewContext)
                                          .card32(id)
                                          .card32(glVisual)
                                          .card32(0)
                                          .card32(GLX_RGBA_TYPE)
                                          .card32(0)
                                          .card8(0)
                                          .card8(0)
                                          .card16(0)
                                          .done()));
    bed.displayReceived(0, 0);
    head.screen = 2; // the Head is the display's third screen, the client's first
    ASSERT_TRUE(bed.sendFromClient(0, request(25).card32(id).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(25).card32(id).done());
    const uint32_t pairs[] = {GLX_SHARE_CONTEXT_EXT, 0,
                              GLX_VISUAL_ID_EXT,     glVisual,
                              GLX_SCREEN_EXT,        2,
                              GLX_FBCONFIG_ID,       displayFbConfig,
                              GLX_RENDER_TYPE,       GLX_RGBA_TYPE,
                              GLX_FBCONFIG_ID,       0x777};
    const uint32_t expected[] = {GLX_SHARE_CONTEXT_EXT, 0,
                                 GLX_VISUAL_ID_EXT,     glVisual,
                                 GLX_SCREEN_EXT,        0,
                                 GLX_FBCONFIG_ID,       glVisual,
                                 GLX_RENDER_TYPE,       GLX_RGBA_TYPE,
                                 GLX_FBCONFIG_ID,       0x777};
    Bytes reply = xPacket(1, 0, displaySequence(), 12);
    wirePut32(&reply[8], 6);
    for (size_t i = 0; i < 12; i++)
        wirePut32(&reply[32 + 4 * i], pairs[i]);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    head.screen = 0;
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 80u);
    EXPECT_EQ(card16(got, 2), clientSequence());
    EXPECT_EQ(card32(got, 8), 6u);
    for (size_t i = 0; i < 12; i++)
        EXPECT_EQ(card32(got, 32 + 4 * i), expected[i]) << "word " << i;
}

TEST_P(GlxContexts, MakeCurrentShowsTheProxysTagAndForwardsTheDisplays)
{
    created(ours(1));
    auto [first, reply] = bind(ours(0x10), ours(1), 0, 0x77);
    EXPECT_EQ(first, forwarded(makeCurrent).card32(ours(0x10)).card32(ours(1)).card32(0).done());
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(card16(reply, 2), clientSequence());
    EXPECT_EQ(card32(reply, 8), 1u);
    EXPECT_EQ(glxTagServerTag(1), 0x77u);

    auto [again, second] = bind(ours(0x10), ours(1), 1, 0x78);
    EXPECT_EQ(again, forwarded(makeCurrent).card32(ours(0x10)).card32(ours(1)).card32(0x77).done());
    ASSERT_EQ(second.size(), 32u);
    EXPECT_EQ(card32(second, 8), 1u);
    EXPECT_EQ(glxTagServerTag(1), 0x78u);

    // MakeContextCurrent takes a tag of its own and names the display's.
    ASSERT_TRUE(bed.sendFromClient(0, request(makeContextCurrent)
                                          .card32(1)
                                          .card32(ours(0x10))
                                          .card32(ours(0x10))
                                          .card32(ours(1))
                                          .done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(makeContextCurrent)
                                             .card32(0x78)
                                             .card32(ours(0x10))
                                             .card32(ours(0x10))
                                             .card32(ours(1))
                                             .done());
    Bytes answer = xPacket(1, 0, displaySequence());
    wirePut32(&answer[8], 0x79);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, answer));
    EXPECT_EQ(card32(bed.clientReceived(0), 8), 1u);

    ASSERT_TRUE(bed.sendFromClient(0, request(makeCurrent).card32(0).card32(0).card32(1).done()));
    Bytes release = bed.displayReceived(0, 0);
    Bytes expected = forwarded(makeCurrent).card32(0).card32(0).card32(0x79).done();
    ASSERT_GE(release.size(), expected.size());
    EXPECT_EQ(Bytes(release.begin(), release.begin() + expected.size()), expected);
    // The display's answer to the proxy's release is the proxy's own.
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, displaySequence() - 1)));
    answerMarker();
    Bytes released = bed.clientReceived(0);
    ASSERT_EQ(released.size(), 32u);
    EXPECT_EQ(released[0], 1);
    EXPECT_EQ(card16(released, 2), clientSequence());
    EXPECT_EQ(card32(released, 8), 0u);
    EXPECT_EQ(glxTagServerTag(1), 0u);
}

TEST_P(GlxContexts, MakeCurrentRefusals)
{
    created(ours(1));
    struct Case {
        const char *name;
        uint32_t drawable, id, oldTag;
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        {"context 0 with a drawable", ours(0x10), 0, 0, uint8_t(firstError + 0), 0},
        {"a drawable 0 with a context", 0, ours(1), 0, uint8_t(firstError + 2), 0},
        {"an unknown drawable", ours(0x11), ours(1), 0, uint8_t(firstError + 2), ours(0x11)},
        {"an old tag never handed out", ours(0x10), ours(1), 5, uint8_t(firstError + 4), 5},
        {"releasing tag 0", 0, 0, 0, uint8_t(firstError + 4), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(
            0, request(makeCurrent).card32(c.drawable).card32(c.id).card32(c.oldTag).done()));
        expectRefused(c.code, c.badValue, makeCurrent);
        EXPECT_LE(proxyState->extensions.glx.tagCount, 1u) << "no tag left behind";
    }
}

// A binding the display refuses: its error reaches the client, and a tag the
// request took goes back once the link's next answer settles the refused
// request's data; a tag bound before stays.
TEST_P(GlxContexts, ATagTheDisplayRefusesGoesBack)
{
    created(ours(1));
    const struct {
        const char *name;
        Bytes sent;
        uint8_t minor;
    } fresh[] = {
        {"MakeCurrent", request(makeCurrent).card32(ours(0x10)).card32(ours(1)).card32(0).done(),
         makeCurrent},
        {"MakeContextCurrent",
         request(makeContextCurrent)
             .card32(0)
             .card32(ours(0x10))
             .card32(ours(0x10))
             .card32(ours(1))
             .done(),
         makeContextCurrent},
        {"MakeCurrentReadSGI",
         request(17)
             .card32(65537)
             .card32(0)
             .card32(ours(0x10))
             .card32(ours(0x10))
             .card32(ours(1))
             .done(),
         makeCurrent},
    };
    for (const auto &c : fresh) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        bed.displayReceived(0, 0);
        Bytes error = xPacket(0, 8, displaySequence());
        wirePut16(&error[8], c.minor);
        error[10] = major;
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, error));
        EXPECT_NE(glxTagOfClient(client, 1), nullptr) << "its data waits for a later answer";
        answerMarker(); // the later answer
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[1], 8);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(glxTagOfClient(client, 1), nullptr);
        EXPECT_LE(proxyState->extensions.glx.tagCount, 1u);
    }
    EXPECT_EQ(context(ours(1))->extraReferences, 0u) << "the tags' references went with them";

    // A rebinding refused leaves the tag the client holds.
    ASSERT_EQ(card32(bind(ours(0x10), ours(1), 0, 0x77).second, 8), 1u);
    ASSERT_TRUE(bed.sendFromClient(
        0, request(makeCurrent).card32(ours(0x10)).card32(ours(1)).card32(1).done()));
    bed.displayReceived(0, 0);
    Bytes error = xPacket(0, 8, displaySequence());
    error[10] = major;
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, error));
    bind(ours(0x10), ours(1), 1, 0x78);
    EXPECT_NE(glxTagOfClient(client, 1), nullptr);
    EXPECT_EQ(glxTagServerTag(1), 0x78u);
}

// ---- Share groups ----

TEST_P(GlxContexts, AShareGroupLivesWhileAContextSharesIt)
{
    created(ours(1));
    created(ours(2), ours(1));
    created(ours(3), ours(2));
    GlxShareGroup *group = context(ours(1))->shareGroup;
    EXPECT_EQ(context(ours(2))->shareGroup, group);
    EXPECT_EQ(context(ours(3))->shareGroup, group);
    EXPECT_EQ(group->extraReferences, 2u);
    glxShareGroupAddTexture(5, group);

    ASSERT_TRUE(bed.sendFromClient(0, request(destroyContext).card32(ours(1)).done()));
    EXPECT_EQ(context(ours(1)), nullptr);
    EXPECT_EQ(group->extraReferences, 1u);
    EXPECT_EQ(group->textureCount, 6u) << "the group keeps its textures";
    ASSERT_TRUE(bed.sendFromClient(0, request(destroyContext).card32(ours(3)).done()));
    EXPECT_EQ(group->extraReferences, 0u);
    EXPECT_EQ(context(ours(2))->shareGroup, group);
    // The last goes under the sanitizer's eye; the display hears of each.
    ASSERT_TRUE(bed.sendFromClient(0, request(destroyContext).card32(ours(2)).done()));
    EXPECT_TRUE(holds(bed.displayReceived(0, 0), forwarded(destroyContext).card32(ours(2)).done()));
    ASSERT_TRUE(bed.sendFromClient(0, request(destroyContext).card32(ours(2)).done()));
    expectRefused(firstError + 0, ours(2), destroyContext);
}

TEST_P(GlxContexts, TheTextureTableGrowsInBlocksAndStaysBounded)
{
    created(ours(1));
    GlxShareGroup *group = context(ours(1))->shareGroup;
    struct Step {
        const char *name;
        bool add;
        uint32_t texture;
        uint32_t count;
    } steps[] = {
        {"register 2000", true, 2000, 2001},
        {"register 5", true, 5, 2001},
        {"forget 5: only its target", false, 5, 2001},
        {"forget 2000: the count", false, 2000, 2000},
        {"forget 0: ignored", false, 0, 2000},
        {"forget beyond the count", false, 0xFFFFFFFF, 2000},
        {"register the highest name", true, 0xFFFFFFFF, 2000},
        {"register past the limit", true, glxTextureNameLimit, 2000},
        {"register the last name tracked", true, glxTextureNameLimit - 1, glxTextureNameLimit},
    };
    group->textures[5].target = 0x0DE1;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.add)
            glxShareGroupAddTexture(s.texture, group);
        else
            glxShareGroupRemoveTexture(s.texture, group);
        EXPECT_EQ(group->textureCount, s.count);
        // Every entry in use is written and read under the sanitizer.
        group->textures[group->textureCount - 1].generateMipmap = 0;
    }
    EXPECT_EQ(group->textures[2000].unit, 0x84C0u);
    EXPECT_EQ(group->textures[5].target, 0u);
}

} // namespace

namespace {

// Vendor-private commands carry the display's tag; MakeCurrentReadSGI
// reaches the display as GLXMakeCurrent and answers with the proxy's tag.
TEST_P(GlxContexts, VendorPrivateCommandsCarryTheDisplaysTag)
{
    created(ours(1));
    constexpr uint8_t vendorPrivate = 16, vendorPrivateWithReply = 17;
    ASSERT_TRUE(bed.sendFromClient(0, request(vendorPrivateWithReply)
                                          .card32(65537)
                                          .card32(0)
                                          .card32(ours(0x10))
                                          .card32(ours(0x10))
                                          .card32(ours(1))
                                          .done()));
    Bytes toDisplay = bed.displayReceived(0, 0);
    EXPECT_EQ(toDisplay,
              forwarded(makeCurrent).card32(ours(0x10)).card32(ours(1)).card32(0).done());
    Bytes reply = xPacket(1, 0, displaySequence());
    wirePut32(&reply[8], 0x55);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(card16(got, 2), clientSequence());
    EXPECT_EQ(card32(got, 8), 1u);
    EXPECT_EQ(glxTagServerTag(1), 0x55u);

    // glXSwapIntervalSGI with the tag, then a query without one of its own.
    ASSERT_TRUE(
        bed.sendFromClient(0, request(vendorPrivate).card32(65536).card32(1).card32(2).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              forwarded(vendorPrivate).card32(65536).card32(0x55).card32(2).done());
    ASSERT_TRUE(bed.sendFromClient(
        0, request(vendorPrivateWithReply).card32(1295).card32(1).card32(3).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              forwarded(vendorPrivateWithReply).card32(1295).card32(0x55).card32(3).done());
    ASSERT_TRUE(bed.sendFromClient(
        0, request(vendorPrivateWithReply).card32(1295).card32(7).card32(3).done()));
    expectRefused(firstError + 4, 7, vendorPrivateWithReply);
    ASSERT_TRUE(bed.sendFromClient(0, request(vendorPrivateWithReply)
                                          .card32(65537)
                                          .card32(0)
                                          .card32(ours(0x10))
                                          .card32(ours(0x10))
                                          .done()));
    expectRefused(16, 20, vendorPrivateWithReply);
}

} // namespace

namespace {

// The reply the proxy builds for GLXGenTextures registers the names in the
// tag's share group, from the last to the first.
TEST_P(GlxContexts, GenTexturesOfTheProxyRegisterTheNames)
{
    created(ours(1));
    ASSERT_EQ(card32(bind(ours(0x10), ours(1), 0, 0x77).second, 8), 1u);
    GlxShareGroup *group = context(ours(1))->shareGroup;
    const uint32_t names[] = {7, 3};
    currentClient = client;
    glxiReplyGenTextures(1, names, 2);
    answerMarker();
    Bytes reply = bed.clientReceived(0);
    ASSERT_EQ(reply.size(), 40u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(card32(reply, 4), 2u);
    EXPECT_EQ(card32(reply, 32), 7u);
    EXPECT_EQ(card32(reply, 36), 3u);
    EXPECT_EQ(group->textureCount, 8u);
    EXPECT_EQ(group->textures[3].unit, 0x84C0u);

    glxiReplyGenTextures(1, names, 0);
    answerMarker();
    EXPECT_EQ(bed.clientReceived(0).size(), 32u) << "no names: the header alone";
    glxiReplyGenTextures(9, names, 1);
    answerMarker();
    EXPECT_EQ(bed.clientReceived(0).size(), 36u) << "a tag without a group still answers";
    EXPECT_EQ(group->textureCount, 8u);
}

} // namespace
