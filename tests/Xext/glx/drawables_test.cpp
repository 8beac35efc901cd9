// Xext/glx/drawables_test.cpp - GLX pixmaps, pbuffers and GLX windows
// against a fake display for clients of both byte orders: the pbuffer
// attributes, the lengths of attribute lists, the checks in their order,
// creations the display refuses, the references context tags hold, the
// NoGLXDestroyPbuffer workaround, the FBConfig ids of GetDrawableAttributes
// and the GLX window on the display.
#include "Xext/glx/glvisualbed.h"

// glxproto.h needs the X protocol's sized types first.
#include <X11/Xmd.h>
#include <GL/glxproto.h>
#include <GL/glxtokens.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Proxy/config/plurivoxparser.h"
#include "Proxy/model/window.h"
#include "Xext/glx/drawables.h"
#include "Xext/glx/tags.h"
#include "xhelpers/gldatatype.h"

namespace {

constexpr uint32_t noGlxDestroyPbuffer = 0x100000;
constexpr uint8_t vendorPrivate = 16;
constexpr uint8_t coreCreateWindow = 1, coreDestroyWindow = 4, coreMapWindow = 8,
                  coreCreateColormap = 78, coreFreeColormap = 79;

typedef std::vector<std::pair<uint32_t, uint32_t>> Pairs;

std::vector<std::string> warnings;
LogWriteHook *bedHook = nullptr;
void captureWarnings(LogChannel *channel, const char *file, int line, const char *message)
{
    if (channel == logWarningChannel)
        warnings.push_back(message);
    bedHook(channel, file, line, message);
}

class GlxDrawables : public GlxVisualBed {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(installGlx14(4, 32));
        bedHook = logWriteHook;
        logWriteHook = captureWarnings;
        logEnable(logWarningChannel);
        warnings.clear();
        savedWorkarounds = proxyConfig.workarounds;
        proxyConfig.workarounds = 0;

        ASSERT_NO_FATAL_FAILURE(giveRoot());
        root->depth = 24;
        root->visual = &visuals[0];
        winMapRoot(root);
        mappedParent = window(0x10, true);
        unmappedParent = window(0x11, false);
    }
    void TearDown() override
    {
        proxyConfig.workarounds = savedWorkarounds;
        releaseClient();
        BlockBed::TearDown();
    }
    uint32_t ours(uint32_t low) const { return client->links[0]->resourceBase | low; }
    ProxyWindow *window(uint32_t low, bool mapped)
    {
        currentClient = client;
        ProxyWindow *made = winCreate(ours(low), root, 5, 5, 40, 30, 0, 1, 24);
        EXPECT_NE(made, nullptr);
        made->visual = &visuals[0];
        EXPECT_EQ(resAdd(made->id, resKindWindow, made), 1);
        if (mapped)
            winMap(made);
        currentClient = NULL;
        return made;
    }

    BedRequest createGLXPixmap(uint32_t id, uint32_t screenNumber = 0,
                               uint32_t visual = glVisual) const
    {
        return request(X_GLXCreateGLXPixmap)
            .card32(screenNumber)
            .card32(visual)
            .card32(ours(0x60))
            .card32(id);
    }
    BedRequest createPixmap(uint32_t id, uint32_t config = glVisual) const
    {
        return request(X_GLXCreatePixmap)
            .card32(0)
            .card32(config)
            .card32(ours(0x60))
            .card32(id)
            .card32(0);
    }
    BedRequest createPbuffer(uint32_t id, const Pairs &pairs = {}, uint32_t screenNumber = 0,
                             uint32_t config = glVisual) const
    {
        BedRequest r = request(X_GLXCreatePbuffer)
                           .card32(screenNumber)
                           .card32(config)
                           .card32(id)
                           .card32((uint32_t)pairs.size());
        for (const auto &[attribute, value] : pairs)
            r.card32(attribute).card32(value);
        return r;
    }
    BedRequest createWindow(uint32_t id, uint32_t parent, uint32_t config = glVisual) const
    {
        return request(X_GLXCreateWindow)
            .card32(0)
            .card32(config)
            .card32(parent)
            .card32(id)
            .card32(0);
    }
    BedRequest oneId(uint8_t minor, uint32_t id) const { return request(minor).card32(id); }
    BedRequest sgixPbuffer(uint32_t id, uint32_t width, uint32_t height, const Pairs &pairs = {},
                           uint32_t config = glVisual) const
    {
        BedRequest r = request(vendorPrivate)
                           .card32(X_GLXvop_CreateGLXPbufferSGIX)
                           .card32(0)
                           .card32(0)
                           .card32(config)
                           .card32(id)
                           .card32(width)
                           .card32(height);
        for (const auto &[attribute, value] : pairs)
            r.card32(attribute).card32(value);
        return r;
    }
    // Sent and taken by the display without a word; what it got.
    Bytes sent(const BedRequest &r)
    {
        if (!bed.sendFromClient(0, r.done()))
            ADD_FAILURE() << "not sent";
        return bed.displayReceived(0, 0);
    }
    // The display's error for the request it got as number sequence.
    void refuse(uint16_t sequence, uint8_t code, uint8_t requestMajor, uint8_t minor)
    {
        Bytes error = xPacket(0, code, sequence);
        wirePut16(&error[8], minor);
        error[10] = requestMajor;
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, error));
    }
    GlxPbuffer *pbuffer(uint32_t id) const
    {
        return static_cast<GlxPbuffer *>(resLookup(id, resKindGlxPbuffer));
    }
    GlxDrawable *glxPixmap(uint32_t id) const
    {
        return static_cast<GlxDrawable *>(resLookup(id, resKindGlxDrawable));
    }

    ProxyWindow *mappedParent = nullptr;
    ProxyWindow *unmappedParent = nullptr;
    uint32_t savedWorkarounds = 0;
};
BLOCKBED_BYTE_ORDERS(GlxDrawables);

// ---- Pbuffer attributes ----

TEST_P(GlxDrawables, PbufferAttributesAreReadInOrder)
{
    struct Case {
        const char *name;
        Pairs pairs;
        uint16_t width, height;
        uint8_t largest, preserved;
        std::vector<uint32_t> unknown;
    } cases[] = {
        {"four pairs",
         {{GLX_PBUFFER_WIDTH, 100},
          {GLX_PBUFFER_HEIGHT, 50},
          {GLX_LARGEST_PBUFFER, 1},
          {GLX_PRESERVED_CONTENTS, 0}},
         100,
         50,
         1,
         0,
         {}},
        {"none: preserved by default", {}, 0, 0, 0, 1, {}},
        {"attribute 0 in the middle",
         {{GLX_PBUFFER_WIDTH, 10}, {0, 99}, {GLX_PBUFFER_HEIGHT, 20}},
         10,
         20,
         0,
         1,
         {}},
        {"a later pair overrides",
         {{GLX_PBUFFER_WIDTH, 10},
          {GLX_PRESERVED_CONTENTS, 0},
          {GLX_PBUFFER_WIDTH, 30},
          {GLX_PRESERVED_CONTENTS, 1}},
         30,
         0,
         0,
         1,
         {}},
        {"unknown attributes logged and skipped",
         {{GLX_DRAWABLE_TYPE, 7}, {GLX_PBUFFER_HEIGHT, 8}, {0x7FFF1234, 1}},
         0,
         8,
         0,
         1,
         {GLX_DRAWABLE_TYPE, 0x7FFF1234}},
        {"the low bits of wide values",
         {{GLX_PBUFFER_WIDTH, 0x10020},
          {GLX_LARGEST_PBUFFER, 0x101},
          {GLX_PRESERVED_CONTENTS, 0x200}},
         0x20,
         0,
         1,
         0,
         {}},
    };
    uint32_t low = 0x40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        uint32_t id = ours(low++);
        Bytes toDisplay = sent(createPbuffer(id, c.pairs));
        BedRequest expected = forwarded(X_GLXCreatePbuffer)
                                  .card32(0)
                                  .card32(displayFbConfig)
                                  .card32(id)
                                  .card32((uint32_t)c.pairs.size());
        for (const auto &[attribute, value] : c.pairs)
            expected.card32(attribute).card32(value);
        EXPECT_EQ(toDisplay, expected.done()) << "the display's FBConfig, the pairs as sent";
        GlxPbuffer *made = pbuffer(id);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->metaScreen, &screen);
        EXPECT_EQ(made->config, &visuals[0]);
        EXPECT_EQ(made->width, c.width);
        EXPECT_EQ(made->height, c.height);
        EXPECT_EQ(made->largest, c.largest);
        EXPECT_EQ(made->preserved, c.preserved);
        EXPECT_EQ(made->extraReferences, 0u);
        std::vector<std::string> logged;
        for (uint32_t attribute : c.unknown)
            logged.push_back(std::string("Unknown attribute: ") + gltypeEnumName(attribute));
        EXPECT_EQ(warnings, logged);
    }
}

// The SGIX form names width and height in the request, the rest in pairs.
TEST_P(GlxDrawables, SgixPbuffersAreRecordsToo)
{
    const uint32_t id = ours(0x48);
    Bytes toDisplay = sent(sgixPbuffer(id, 0x10040, 48, {{GLX_PRESERVED_CONTENTS, 0}}));
    EXPECT_EQ(toDisplay, forwarded(vendorPrivate)
                             .card32(X_GLXvop_CreateGLXPbufferSGIX)
                             .card32(0)
                             .card32(0)
                             .card32(displayFbConfig)
                             .card32(id)
                             .card32(0x10040)
                             .card32(48)
                             .card32(GLX_PRESERVED_CONTENTS)
                             .card32(0)
                             .done());
    GlxPbuffer *made = pbuffer(id);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->width, 0x40);
    EXPECT_EQ(made->height, 48);
    EXPECT_EQ(made->preserved, 0);

    EXPECT_EQ(
        sent(request(vendorPrivate).card32(X_GLXvop_DestroyGLXPbufferSGIX).card32(0).card32(id)),
        forwarded(X_GLXDestroyPbuffer).card32(id).done());
    EXPECT_EQ(pbuffer(id), nullptr);
}

// ---- Checks ----

// A count of pairs is compared with the length in 64 bits: one that wraps
// in 32 bits matches no length.
TEST_P(GlxDrawables, AttributeListsMustFillTheRequest)
{
    struct Case {
        const char *name;
        Bytes request;
        uint8_t minor;
    } cases[] = {
        {"CreatePbuffer: a pair counted, none sent",
         request(X_GLXCreatePbuffer).card32(0).card32(glVisual).card32(ours(1)).card32(1).done(),
         X_GLXCreatePbuffer},
        {"CreatePbuffer: a pair sent, none counted",
         request(X_GLXCreatePbuffer)
             .card32(0)
             .card32(glVisual)
             .card32(ours(1))
             .card32(0)
             .card32(GLX_PBUFFER_WIDTH)
             .card32(4)
             .done(),
         X_GLXCreatePbuffer},
        {"CreatePbuffer: the highest count",
         request(X_GLXCreatePbuffer)
             .card32(0)
             .card32(glVisual)
             .card32(ours(1))
             .card32(0xFFFFFFFF)
             .done(),
         X_GLXCreatePbuffer},
        {"CreatePbuffer: a count that wraps in 32 bits",
         request(X_GLXCreatePbuffer)
             .card32(0)
             .card32(glVisual)
             .card32(ours(1))
             .card32(0x20000000)
             .done(),
         X_GLXCreatePbuffer},
        {"ChangeDrawableAttributes: a count that wraps in 32 bits",
         request(X_GLXChangeDrawableAttributes).card32(ours(0x10)).card32(0x20000000).done(),
         X_GLXChangeDrawableAttributes},
        {"CreatePixmap: a count that wraps in 32 bits",
         request(X_GLXCreatePixmap)
             .card32(0)
             .card32(glVisual)
             .card32(ours(0x60))
             .card32(ours(1))
             .card32(0x20000000)
             .done(),
         X_GLXCreatePixmap},
        {"CreateWindow with an attribute",
         request(X_GLXCreateWindow)
             .card32(0)
             .card32(glVisual)
             .card32(ours(0x10))
             .card32(ours(1))
             .card32(1)
             .card32(GLX_PBUFFER_WIDTH)
             .card32(4)
             .done(),
         X_GLXCreateWindow},
        {"CreateWindow: a count that wraps in 32 bits",
         request(X_GLXCreateWindow)
             .card32(0)
             .card32(glVisual)
             .card32(ours(0x10))
             .card32(ours(1))
             .card32(0x20000000)
             .done(),
         X_GLXCreateWindow},
        {"CreateGLXPixmap with a word more", createGLXPixmap(ours(1)).card32(0).done(),
         X_GLXCreateGLXPixmap},
        {"CreateGLXPbufferSGIX without its height",
         request(vendorPrivate)
             .card32(X_GLXvop_CreateGLXPbufferSGIX)
             .card32(0)
             .card32(0)
             .card32(glVisual)
             .card32(ours(1))
             .card32(8)
             .done(),
         vendorPrivate},
        {"DestroyGLXPbufferSGIX with a word more",
         request(vendorPrivate)
             .card32(X_GLXvop_DestroyGLXPbufferSGIX)
             .card32(0)
             .card32(ours(1))
             .card32(0)
             .done(),
         vendorPrivate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.request));
        expectRefused(16, (uint32_t)c.request.size(), c.minor);
        EXPECT_EQ(resLookupAny(ours(1)), nullptr);
    }
}

// The first failing check decides; nothing is created, destroyed or
// forwarded.
TEST_P(GlxDrawables, BadInputIsRefusedWithTheRequestsSequence)
{
    const uint32_t pixmapId = ours(0x20), pbufferId = ours(0x21), fresh = ours(0x22);
    sent(createGLXPixmap(pixmapId));
    sent(createPbuffer(pbufferId));
    const uint8_t badPixmap = firstError + 3, badFbConfig = firstError + 9,
                  badPbuffer = firstError + 10, badWindow = firstError + 12;
    struct Case {
        const char *name;
        Bytes request;
        uint8_t code;
        uint32_t badValue;
        uint8_t minor;
    } cases[] = {
        {"CreateGLXPixmap: no such screen", createGLXPixmap(fresh, 3).done(), 2, 3,
         X_GLXCreateGLXPixmap},
        {"CreateGLXPixmap: no such visual", createGLXPixmap(fresh, 0, 0x7777).done(), 2, 0x7777,
         X_GLXCreateGLXPixmap},
        {"CreateGLXPixmap: another client's id", createGLXPixmap(0x0FF00001).done(), 14, 0x0FF00001,
         X_GLXCreateGLXPixmap},
        {"CreateGLXPixmap: an id in use", createGLXPixmap(pbufferId).done(), 14, pbufferId,
         X_GLXCreateGLXPixmap},
        {"CreatePixmap: no such FBConfig", createPixmap(fresh, 0x7777).done(), 2, 0x7777,
         X_GLXCreatePixmap},
        {"CreatePixmap: an id in use", createPixmap(pixmapId).done(), 14, pixmapId,
         X_GLXCreatePixmap},
        {"CreatePbuffer: no such screen", createPbuffer(fresh, {}, 3).done(), 2, 3,
         X_GLXCreatePbuffer},
        {"CreatePbuffer: no such FBConfig", createPbuffer(fresh, {}, 0, 0x7777).done(), 2, 0x7777,
         X_GLXCreatePbuffer},
        {"CreatePbuffer: an id in use", createPbuffer(pixmapId).done(), 14, pixmapId,
         X_GLXCreatePbuffer},
        {"CreateWindow on a pbuffer", createWindow(fresh, pbufferId).done(), 3, pbufferId,
         X_GLXCreateWindow},
        {"CreateWindow on nothing", createWindow(fresh, ours(0x6F)).done(), 3, ours(0x6F),
         X_GLXCreateWindow},
        {"CreateWindow: an id in use", createWindow(pixmapId, ours(0x10)).done(), 14, pixmapId,
         X_GLXCreateWindow},
        {"CreateWindow: no such FBConfig", createWindow(fresh, ours(0x10), 0x7777).done(),
         badFbConfig, 0x7777, X_GLXCreateWindow},
        {"DestroyGLXPixmap of a pbuffer", oneId(X_GLXDestroyGLXPixmap, pbufferId).done(), badPixmap,
         pbufferId, X_GLXDestroyGLXPixmap},
        {"DestroyPixmap of a window", oneId(X_GLXDestroyPixmap, ours(0x10)).done(), badPixmap,
         ours(0x10), X_GLXDestroyPixmap},
        {"DestroyPbuffer of a GLX pixmap", oneId(X_GLXDestroyPbuffer, pixmapId).done(), badPbuffer,
         pixmapId, X_GLXDestroyPbuffer},
        {"DestroyWindow of a pbuffer", oneId(X_GLXDestroyWindow, pbufferId).done(), badWindow,
         pbufferId, X_GLXDestroyWindow},
        {"DestroyWindow of the root", oneId(X_GLXDestroyWindow, proxyRoot).done(), badWindow,
         proxyRoot, X_GLXDestroyWindow},
        {"CreateGLXPbufferSGIX: no such screen",
         request(vendorPrivate)
             .card32(X_GLXvop_CreateGLXPbufferSGIX)
             .card32(0)
             .card32(3)
             .card32(glVisual)
             .card32(fresh)
             .card32(8)
             .card32(8)
             .done(),
         2, 3, vendorPrivate},
        {"CreateGLXPbufferSGIX: no such FBConfig", sgixPbuffer(fresh, 8, 8, {}, 0x7777).done(), 2,
         0x7777, vendorPrivate},
        {"CreateGLXPbufferSGIX: an id in use", sgixPbuffer(pbufferId, 8, 8).done(), 14, pbufferId,
         vendorPrivate},
        {"DestroyGLXPbufferSGIX of a GLX pixmap",
         request(vendorPrivate)
             .card32(X_GLXvop_DestroyGLXPbufferSGIX)
             .card32(0)
             .card32(pixmapId)
             .done(),
         badPbuffer, pixmapId, vendorPrivate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.request));
        expectRefused(c.code, c.badValue, c.minor);
        EXPECT_EQ(resLookupAny(fresh), nullptr);
    }
    EXPECT_NE(glxPixmap(pixmapId), nullptr);
    EXPECT_NE(pbuffer(pbufferId), nullptr);
    EXPECT_NE(resLookupWindow(ours(0x10)), nullptr);
    EXPECT_EQ(resLookupWindow(proxyRoot), root);
}

// ---- Creation and destruction on the display ----

// The creators forward with the display's visual or FBConfig; when the
// display refuses, the model forgets the record and writes no destroy for
// what the display never made.
TEST_P(GlxDrawables, ARefusedCreationLeavesNothing)
{
    struct Case {
        const char *name;
        BedRequest sent;
        Bytes expected;
    } cases[] = {
        {"CreateGLXPixmap", createGLXPixmap(ours(0x30)),
         forwarded(X_GLXCreateGLXPixmap)
             .card32(0)
             .card32(glVisual)
             .card32(ours(0x60))
             .card32(ours(0x30))
             .done()},
        {"CreatePixmap", createPixmap(ours(0x30)),
         forwarded(X_GLXCreatePixmap)
             .card32(0)
             .card32(displayFbConfig)
             .card32(ours(0x60))
             .card32(ours(0x30))
             .card32(0)
             .done()},
        {"CreatePbuffer", createPbuffer(ours(0x30)),
         forwarded(X_GLXCreatePbuffer)
             .card32(0)
             .card32(displayFbConfig)
             .card32(ours(0x30))
             .card32(0)
             .done()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sent(c.sent), c.expected);
        ASSERT_NE(resLookupAny(ours(0x30)), nullptr);
        refuse(displaySequence(), 11, major, c.sent.bytes[1]);
        EXPECT_EQ(resLookupAny(ours(0x30)), nullptr);
        for (const Bytes &r : splitRequests(bed.displayReceived(0, 0)))
            EXPECT_NE(r[0], major) << "no GLX destroy for what the display never made";
        answerMarker();
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got[1], 11);
        EXPECT_EQ(card16(got, 2), clientSequence());
    }
    // Taken, the same creation is destroyed at its destroy request.
    sent(createGLXPixmap(ours(0x31)));
    EXPECT_EQ(sent(oneId(X_GLXDestroyGLXPixmap, ours(0x31))),
              forwarded(X_GLXDestroyGLXPixmap).card32(ours(0x31)).done());
}

// A context tag drawing into a GLX pixmap or pbuffer holds it: the id goes
// at the client's destroy request, the display's object with the last tag.
TEST_P(GlxDrawables, TagsHoldTheirDrawablesUntilTheyLetGo)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(X_GLXCreateContext)
                                          .card32(ours(1))
                                          .card32(glVisual)
                                          .card32(0)
                                          .card32(0)
                                          .card8(0)
                                          .card8(0)
                                          .card16(0)
                                          .done()));
    bed.displayReceived(0, 0);
    auto *context = static_cast<GlxContext *>(resLookup(ours(1), resKindGlxContext));
    ASSERT_NE(context, nullptr);
    struct Case {
        const char *name;
        BedRequest create;
        uint8_t destroy;
    } cases[] = {
        {"GLX pixmap", createGLXPixmap(ours(0x30)), X_GLXDestroyGLXPixmap},
        {"GLX 1.3 pixmap", createPixmap(ours(0x30)), X_GLXDestroyPixmap},
        {"pbuffer", createPbuffer(ours(0x30)), X_GLXDestroyPbuffer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sent(c.create);
        currentClient = client;
        uint32_t tags[2];
        for (uint32_t &number : tags) {
            GlxTag *tag = glxAllocTag(client);
            ASSERT_NE(tag, nullptr);
            number = glxTagNumber(tag);
            ASSERT_EQ(glxTagSetCurrent(tag, context, ours(1), ours(0x30)), &screen);
        }
        currentClient = NULL;

        EXPECT_EQ(sent(oneId(c.destroy, ours(0x30))).size(), 0u) << "two tags still draw";
        EXPECT_EQ(resLookupAny(ours(0x30)), nullptr) << "the id is free at once";
        uint8_t minor =
            c.destroy == X_GLXDestroyPbuffer ? X_GLXDestroyPbuffer : X_GLXDestroyGLXPixmap;
        const Bytes destroy = forwarded(minor).card32(ours(0x30)).done();
        for (size_t i = 0; i < 2; i++) {
            SCOPED_TRACE(i ? "the last tag lets go" : "one tag still draws");
            ASSERT_TRUE(bed.sendFromClient(
                0, request(X_GLXMakeCurrent).card32(0).card32(0).card32(tags[i]).done()));
            std::vector<Bytes> got = splitRequests(bed.displayReceived(0, 0));
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0][1], X_GLXMakeCurrent) << "the display's binding goes first";
            EXPECT_EQ(std::count(got.begin(), got.end(), destroy), i ? 1 : 0);
            // The display answers the binding's release to the proxy, and
            // the marker behind it lets the proxy's own reply out.
            ASSERT_TRUE(
                bed.sendFromDisplay(0, 0,
                                    xPacket(1, 0, uint16_t(displaySequence() - (got.size() - 1)))));
            answerMarker();
            Bytes reply = bed.clientReceived(0);
            ASSERT_EQ(reply.size(), 32u);
            EXPECT_EQ(card32(reply, 8), 0u);
        }
    }
    EXPECT_EQ(context->extraReferences, 0u);
}

TEST_P(GlxDrawables, NoGlxDestroyPbufferLeavesThePbufferToTheDisplay)
{
    struct Case {
        uint32_t workarounds;
        Bytes expected;
    } cases[] = {
        {0, forwarded(X_GLXDestroyPbuffer).card32(ours(0x30)).done()},
        {noGlxDestroyPbuffer, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.workarounds);
        proxyConfig.workarounds = c.workarounds;
        sent(createPbuffer(ours(0x30)));
        EXPECT_EQ(sent(oneId(X_GLXDestroyPbuffer, ours(0x30))), c.expected);
        EXPECT_EQ(pbuffer(ours(0x30)), nullptr);
    }
}

// ---- Drawable attributes ----

// The display's FBConfig ids become the client's; other values, and ids
// the display has no visual for, pass as they are. A count beyond the
// reply's data reads nothing more.
TEST_P(GlxDrawables, GetDrawableAttributesAnswersTheClientsFbConfig)
{
    const uint32_t id = ours(0x30);
    sent(createPbuffer(id, {{GLX_PBUFFER_WIDTH, 32}}));
    for (uint32_t count : {3u, 40u}) {
        SCOPED_TRACE(count);
        // A word more, as old client libraries send it: cut to 8 bytes.
        ASSERT_TRUE(bed.sendFromClient(0, oneId(X_GLXGetDrawableAttributes, id).card32(0).done()));
        EXPECT_EQ(bed.displayReceived(0, 0),
                  forwarded(X_GLXGetDrawableAttributes).card32(id).done());
        Bytes reply = xPacket(1, 0, displaySequence(), 6);
        wirePut32(&reply[8], count);
        const uint32_t pairs[] = {GLX_WIDTH,       32,   GLX_FBCONFIG_ID, displayFbConfig,
                                  GLX_FBCONFIG_ID, 0x777};
        for (size_t i = 0; i < 6; i++)
            wirePut32(&reply[32 + 4 * i], pairs[i]);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 56u);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(card32(got, 4), 6u);
        EXPECT_EQ(card32(got, 8), count);
        const uint32_t expected[] = {GLX_WIDTH,       32,   GLX_FBCONFIG_ID, glVisual,
                                     GLX_FBCONFIG_ID, 0x777};
        for (size_t i = 0; i < 6; i++)
            EXPECT_EQ(card32(got, 32 + 4 * i), expected[i]) << "word " << i;
    }
    // The root is the proxy's window on the display.
    ASSERT_TRUE(bed.sendFromClient(0, oneId(X_GLXGetDrawableAttributes, proxyRoot).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              forwarded(X_GLXGetDrawableAttributes).card32(headRootWindow).done());
}

TEST_P(GlxDrawables, ChangeDrawableAttributesGoesToTheDisplay)
{
    ASSERT_TRUE(bed.sendFromClient(0, request(X_GLXChangeDrawableAttributes)
                                          .card32(proxyRoot)
                                          .card32(1)
                                          .card32(GLX_EVENT_MASK)
                                          .card32(1)
                                          .done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(X_GLXChangeDrawableAttributes)
                                             .card32(headRootWindow)
                                             .card32(1)
                                             .card32(GLX_EVENT_MASK)
                                             .card32(1)
                                             .done());
}

// ---- GLX windows ----

// A child of the X window in the model and on the display, with a colormap
// of its visual; destroyed on both.
TEST_P(GlxDrawables, AGlxWindowIsAChildWindowOnBothSides)
{
    struct Case {
        const char *name;
        ProxyWindow *parent;
    } cases[] = {{"mapped parent", mappedParent}, {"unmapped parent", unmappedParent}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = ours(0x50);
        std::vector<Bytes> got = splitRequests(sent(createWindow(id, c.parent->id)));
        auto *made = static_cast<ProxyWindow *>(resLookupWindow(id));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->parent, c.parent);
        EXPECT_EQ(c.parent->topChild, made);
        EXPECT_EQ(made->width, 40);
        EXPECT_EQ(made->height, 30);
        EXPECT_EQ(made->borderWidth, 0);
        EXPECT_EQ(made->depth, 24);
        EXPECT_EQ(made->windowClass, 1);
        EXPECT_EQ(made->visual, &visuals[0]);
        EXPECT_EQ(made->creator, client);
        EXPECT_EQ(made->mapped, c.parent->mapped);

        ASSERT_EQ(got.size(), c.parent->mapped ? 4u : 3u);
        ASSERT_EQ(got[0].size(), 16u);
        uint32_t colormap = wireGet32(&got[0][4]);
        EXPECT_EQ(got[0], BedRequest(false, coreCreateColormap, 0)
                              .card32(colormap)
                              .card32(c.parent->id)
                              .card32(glVisual)
                              .done());
        EXPECT_EQ(got[1], BedRequest(false, coreCreateWindow, 24)
                              .card32(id)
                              .card32(c.parent->id)
                              .card16(0)
                              .card16(0)
                              .card16(40)
                              .card16(30)
                              .card16(0)
                              .card16(1)
                              .card32(glVisual)
                              .card32(0x2008)
                              .card32(0)
                              .card32(colormap)
                              .done());
        EXPECT_EQ(got[2], BedRequest(false, coreFreeColormap, 0).card32(colormap).done());
        if (c.parent->mapped) {
            EXPECT_EQ(got[3], BedRequest(false, coreMapWindow, 0).card32(id).done());
        }

        // A word more, as old client libraries send it.
        EXPECT_EQ(sent(oneId(X_GLXDestroyWindow, id).card32(0)),
                  BedRequest(false, coreDestroyWindow, 0).card32(id).done());
        EXPECT_EQ(resLookupWindow(id), nullptr);
        EXPECT_EQ(c.parent->topChild, nullptr);
    }
}

// The display's refusal of the window takes it out of the model; the
// client hears of it under its own request.
TEST_P(GlxDrawables, AGlxWindowTheDisplayRefusesIsForgotten)
{
    const uint32_t id = ours(0x50);
    ASSERT_EQ(splitRequests(sent(createWindow(id, unmappedParent->id))).size(), 3u);
    ASSERT_NE(resLookupWindow(id), nullptr);
    refuse(uint16_t(displaySequence() - 1), 8, coreCreateWindow, 0);
    EXPECT_EQ(resLookupWindow(id), nullptr);
    EXPECT_EQ(unmappedParent->topChild, nullptr);
    answerMarker();
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[1], 8);
    EXPECT_EQ(card16(got, 2), clientSequence());
}

} // namespace
