// Xext/glx/vendor_test.cpp - the vendor-private codes the proxy handles
// itself, from clients of both byte orders: the texture-object codes reach
// the display as the GL singles where its GLX knows them, else as the
// vendor-private request, under the display's tag, with DeleteTexturesEXT's
// names leaving the share group; SwapIntervalEXT names the display's
// drawable; the head list and GetFBConfigsSGIX are answered from the model;
// lengths and tags are refused.
#include "Xext/glx/tagbed.h"

#include "Proxy/model/window.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/glx/contexts.h"

namespace {

constexpr uint8_t vendorPrivate = 16, vendorPrivateWithReply = 17;

class GlxVendor : public GlxTagBed {
protected:
    BedRequest vendor(uint8_t minor, uint32_t code, uint32_t tag) const
    {
        return request(minor).card32(code).card32(tag);
    }
    // A reply the proxy made: nothing went to the display but the marker.
    Bytes ownReply(const Bytes &sent)
    {
        if (!bed.sendFromClient(0, sent))
            return {0xEE};
        EXPECT_EQ(bed.displayReceived(0, 0).size(), 4u) << "nothing forwarded but the marker";
        answerMarker();
        return bed.clientReceived(0);
    }
    void registerNames(std::initializer_list<uint32_t> names)
    {
        for (uint32_t name : names)
            glxShareGroupAddTexture(name, &group);
    }
};
BLOCKBED_BYTE_ORDERS(GlxVendor);

TEST_P(GlxVendor, TextureCodesReachTheDisplayInTheFormItKnows)
{
    struct Case {
        const char *name;
        uint32_t headGlx;
        Bytes sent;
        Bytes expected;
    };
    const Case cases[] = {
        {"AreTexturesResidentEXT, GLX 1.4", 68,
         vendor(vendorPrivateWithReply, 11, ownTag).card32(2).card32(5).card32(6).done(),
         forwarded(143).card32(0x51).card32(2).card32(5).card32(6).done()},
        {"AreTexturesResidentEXT, GLX 1.1", 65,
         vendor(vendorPrivateWithReply, 11, ownTag).card32(2).card32(5).card32(6).done(),
         forwarded(vendorPrivateWithReply)
             .card32(11)
             .card32(0x51)
             .card32(2)
             .card32(5)
             .card32(6)
             .done()},
        {"GenTexturesEXT, GLX 1.4", 68, vendor(vendorPrivateWithReply, 13, ownTag).card32(4).done(),
         forwarded(145).card32(0x51).card32(4).done()},
        {"GenTexturesEXT, GLX 1.1", 65, vendor(vendorPrivateWithReply, 13, ownTag).card32(4).done(),
         forwarded(vendorPrivateWithReply).card32(13).card32(0x51).card32(4).done()},
        {"IsTextureEXT, GLX 1.4", 68, vendor(vendorPrivateWithReply, 14, ownTag).card32(9).done(),
         forwarded(146).card32(0x51).card32(9).done()},
        {"IsTextureEXT, GLX 1.2", 66, vendor(vendorPrivateWithReply, 14, ownTag).card32(9).done(),
         forwarded(146).card32(0x51).card32(9).done()},
        {"IsTextureEXT, GLX 1.1", 65, vendor(vendorPrivateWithReply, 14, ownTag).card32(9).done(),
         forwarded(vendorPrivateWithReply).card32(14).card32(0x51).card32(9).done()},
        {"DeleteTexturesEXT, GLX 1.4", 68,
         vendor(vendorPrivate, 12, ownTag).card32(1).card32(5).done(),
         forwarded(144).card32(0x51).card32(1).card32(5).done()},
        {"DeleteTexturesEXT, GLX 1.1", 65,
         vendor(vendorPrivate, 12, ownTag).card32(1).card32(5).done(),
         forwarded(vendorPrivate).card32(12).card32(0x51).card32(1).card32(5).done()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        head.glxVersion = c.headGlx;
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        EXPECT_EQ(bed.displayReceived(0, 0), c.expected);
        EXPECT_TRUE(bed.clientReceived(0).empty());
    }
    EXPECT_TRUE(tagbed::problems.empty());
}

// The display's answer to the request written in the client's place comes
// back under the client's sequence, converted for its byte order.
TEST_P(GlxVendor, TheAnswerOfTheSingleWrittenIsTheClients)
{
    head.glxVersion = 68;
    Bytes body(8, 0);
    wirePut32(&body[0], 1);
    wirePut32(&body[4], 2);
    Bytes reply = roundTrip(vendor(vendorPrivateWithReply, 14, ownTag).card32(9).done(), body);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(card16(reply, 2), clientSequence());
    EXPECT_EQ(card32(reply, 8), 1u);
    EXPECT_EQ(card32(reply, 12), 2u);
}

// DeleteTexturesEXT lets the names go, the last first, in either form;
// GenTexturesEXT's forwarded names do not join the group.
TEST_P(GlxVendor, TextureNamesFollowTheShareGroup)
{
    for (uint32_t version : {68u, 65u}) {
        SCOPED_TRACE(version);
        head.glxVersion = version;
        registerNames({3, 7, 8});
        ASSERT_EQ(group.textureCount, 9u);
        ASSERT_TRUE(bed.sendFromClient(
            0, vendor(vendorPrivate, 12, ownTag).card32(2).card32(7).card32(8).done()));
        bed.displayReceived(0, 0);
        EXPECT_EQ(group.textureCount, 7u) << "8, then 7, each the highest when it went";
    }

    head.glxVersion = 68;
    ASSERT_TRUE(bed.sendFromClient(0, vendor(vendorPrivateWithReply, 13, ownTag).card32(1).done()));
    bed.displayReceived(0, 0);
    Bytes reply = xPacket(1, 0, displaySequence(), 1);
    wirePut32(&reply[12], 1);
    wirePut32(&reply[32], 40);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 36u);
    EXPECT_EQ(card32(got, 32), 40u);
    EXPECT_EQ(group.textureCount, 7u) << "no pending data: name 40 is not registered";

    // A tag without a share group: the display hears of it, nothing is released.
    ASSERT_TRUE(
        bed.sendFromClient(0, vendor(vendorPrivate, 12, bareTag).card32(1).card32(3).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), forwarded(144).card32(0x53).card32(1).card32(3).done());
    EXPECT_EQ(tagbed::problems, std::vector<std::string>{"UNE"});
}

TEST_P(GlxVendor, SwapIntervalNamesTheDisplaysDrawable)
{
    ASSERT_TRUE(
        bed.sendFromClient(0, vendor(vendorPrivate, 1416, 0).card32(proxyRoot).card32(1).done()));
    EXPECT_EQ(
        bed.displayReceived(0, 0),
        forwarded(vendorPrivate).card32(1416).card32(0).card32(headRootWindow).card32(1).done());
    EXPECT_EQ(client->lookupScreen, &screen);
    // An unknown drawable is the display's to refuse.
    ASSERT_TRUE(
        bed.sendFromClient(0, vendor(vendorPrivate, 1416, 0).card32(0x777).card32(1).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              forwarded(vendorPrivate).card32(1416).card32(0).card32(0x777).card32(1).done());
}

TEST_P(GlxVendor, WrongLengthsAndTagsAreRefused)
{
    const struct {
        const char *name;
        Bytes sent;
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        {"DeleteTexturesEXT of another client's tag",
         vendor(vendorPrivate, 12, otherTag).card32(1).card32(5).done(), firstError + 4, otherTag},
        {"DeleteTexturesEXT without its count", vendor(vendorPrivate, 12, ownTag).done(), 16, 12},
        {"AreTexturesResidentEXT, two names said, one sent",
         vendor(vendorPrivateWithReply, 11, ownTag).card32(2).card32(5).done(), 16, 20},
        {"AreTexturesResidentEXT, a count past 32 bits of length",
         vendor(vendorPrivateWithReply, 11, ownTag).card32(0x40000000).done(), 16, 16},
        {"IsTextureEXT of 20 bytes",
         vendor(vendorPrivateWithReply, 14, ownTag).card32(1).card32(2).done(), 16, 20},
        {"GenTexturesEXT of tag 0", vendor(vendorPrivateWithReply, 13, 0).card32(1).done(),
         firstError + 4, 0},
        {"SwapIntervalEXT of 16 bytes", vendor(vendorPrivate, 1416, 0).card32(1).done(), 16, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        expectRefused(c.code, c.badValue, c.sent[1]);
    }
}

// A generic command names the display's tag only for the client's own tag.
TEST_P(GlxVendor, AnotherClientsTagGoesOnAsNone)
{
    ASSERT_TRUE(bed.sendFromClient(0, vendor(vendorPrivate, 65536, otherTag).card32(2).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              forwarded(vendorPrivate).card32(65536).card32(0).card32(2).done());
}

// The head list of a window: one copy of its id per Head, sixteen at most;
// the client's screen numbers count Heads from then on, even after an
// unknown window.
TEST_P(GlxVendor, HeadListNamesTheWindowOncePerHead)
{
    ProxyWindow window{};
    window.screen = &screen;
    uint32_t id = resNewId(client);
    ASSERT_TRUE(resAdd(id, resKindWindow, &window));
    for (uint16_t heads : {1, 20}) {
        SCOPED_TRACE(heads);
        screen.headCount = heads;
        Bytes reply = ownReply(vendor(vendorPrivateWithReply, 2053, 0).card32(id).done());
        EXPECT_EQ(reply.size(), 76u);
        if (reply.size() != 76) // the window must still leave the table
            continue;
        EXPECT_EQ(card16(reply, 2), clientSequence());
        EXPECT_EQ(card32(reply, 4), 11u);
        uint32_t n = heads < 16 ? heads : 16;
        EXPECT_EQ(card32(reply, 8), n);
        for (uint32_t i = 0; i < 16; i++)
            EXPECT_EQ(card32(reply, 12 + 4 * i), i < n ? id : 0u) << i;
    }
    screen.headCount = 1;
    resRemoveKind(id, resKindWindow);

    client->glxHeadsAsScreens = 0;
    ASSERT_TRUE(
        bed.sendFromClient(0, vendor(vendorPrivateWithReply, 2053, 0).card32(0x777).done()));
    expectRefused(3, 0x777, vendorPrivateWithReply);
    EXPECT_EQ(client->glxHeadsAsScreens, 1);
}

// GetFBConfigsSGIX is answered from the model as GLXGetFBConfigs is.
TEST_P(GlxVendor, GetFBConfigsSGIXIsAnsweredAsGetFBConfigs)
{
    VisualRecord visual{};
    visual.visualId = 0x21;
    visual.visualClass = 4;
    visual.depth = 24;
    visual.glxVersion = 68;
    visual.glRgba = 1;
    screen.visuals = &visual;
    screen.visualCount = 1;
    Bytes plain = ownReply(request(21).card32(0).done());
    Bytes sgix = ownReply(vendor(vendorPrivateWithReply, 65540, 0).card32(0).done());
    ASSERT_GT(plain.size(), 32u) << "one FBConfig's attributes";
    EXPECT_EQ(card32(plain, 8), 1u);
    EXPECT_EQ(Bytes(sgix.begin() + 4, sgix.end()), Bytes(plain.begin() + 4, plain.end()))
        << "the same reply but for its sequence";
    ASSERT_TRUE(bed.sendFromClient(0, vendor(vendorPrivateWithReply, 65540, 0).card32(5).done()));
    expectRefused(2, 5, vendorPrivateWithReply);

    // Screen 1 is the second Head's MetaScreen for a client that counts
    // Heads, and no screen for one that does not.
    screen.headCount = 2;
    ASSERT_TRUE(bed.sendFromClient(0, vendor(vendorPrivateWithReply, 65540, 0).card32(1).done()));
    expectRefused(2, 1, vendorPrivateWithReply);
    client->glxHeadsAsScreens = 1;
    EXPECT_EQ(card32(ownReply(vendor(vendorPrivateWithReply, 65540, 0).card32(1).done()), 4),
              card32(plain, 4));
    ASSERT_TRUE(bed.sendFromClient(0, vendor(vendorPrivateWithReply, 65540, 0).card32(3).done()));
    expectRefused(2, 3, vendorPrivateWithReply);
    screen.headCount = 1;
    screen.visuals = nullptr;
    screen.visualCount = 0;
}

// The SGIX creators reach the display as the GLX 1.0 ones, once per Head,
// and leave nothing in the model: binding such a context is refused.
TEST_P(GlxVendor, SgixCreatorsReachTheDisplayAsTheOldOnes)
{
    uint32_t id = resNewId(client);
    ASSERT_TRUE(bed.sendFromClient(0, vendor(vendorPrivate, 65541, 0)
                                          .card32(id)
                                          .card32(0x21)
                                          .card32(0)
                                          .card32(0x8014)
                                          .card32(0)
                                          .card32(1)
                                          .done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              forwarded(3).card32(id).card32(0x21).card32(0).card32(0).card32(0).done());
    EXPECT_EQ(resLookup(id, resKindGlxContext), nullptr);
    ASSERT_TRUE(bed.sendFromClient(
        0, vendor(vendorPrivate, 65542, 0).card32(0).card32(0x21).card32(0x301).card32(id).done()));
    EXPECT_EQ(bed.displayReceived(0, 0),
              forwarded(13).card32(0).card32(0x21).card32(0x301).card32(id).done());
    const struct {
        const char *name;
        Bytes sent;
        uint8_t code;
        uint32_t badValue;
    } refusals[] = {
        {"a context on no screen",
         vendor(vendorPrivate, 65541, 0)
             .card32(id)
             .card32(0x21)
             .card32(4)
             .card32(0x8014)
             .card32(0)
             .card32(1)
             .done(),
         2, 4},
        {"a context of 32 bytes",
         vendor(vendorPrivate, 65541, 0)
             .card32(id)
             .card32(0x21)
             .card32(0)
             .card32(0x8014)
             .card32(0)
             .done(),
         16, 32},
        {"a GLX pixmap on no screen",
         vendor(vendorPrivate, 65542, 0).card32(6).card32(0x21).card32(0x301).card32(id).done(), 2,
         6},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        expectRefused(c.code, c.badValue, vendorPrivate);
    }
}

// The FBConfig and pbuffer codes under the other request are checked as
// under their own: junk never reaches the display, whose GLX would read a
// screen it does not have.
TEST_P(GlxVendor, SgixCodesUnderTheOtherRequestAreCheckedToo)
{
    auto junk = [&](uint8_t minor, uint32_t code, int words) {
        BedRequest r = vendor(minor, code, 0xFFFFFFFF);
        for (int i = 0; i < words; i++)
            r.card32(0xFFFFFFFF);
        return r.done();
    };
    const struct {
        const char *name;
        Bytes sent;
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        {"GetFBConfigsSGIX without reply", junk(vendorPrivate, 65540, 1), 2, 0xFFFFFFFF},
        {"GetFBConfigsSGIX of 20 bytes", junk(vendorPrivate, 65540, 2), 16, 20},
        {"CreateContextWithConfigSGIX with reply", junk(vendorPrivateWithReply, 65541, 6), 2,
         0xFFFFFFFF},
        {"CreateGLXPixmapWithConfigSGIX with reply", junk(vendorPrivateWithReply, 65542, 4), 2,
         0xFFFFFFFF},
        {"CreateGLXPbufferSGIX with reply", junk(vendorPrivateWithReply, 65543, 6), 2, 0xFFFFFFFF},
        {"CreateGLXPbufferSGIX with reply, short", junk(vendorPrivateWithReply, 65543, 4), 16, 28},
        {"DestroyGLXPbufferSGIX with reply", junk(vendorPrivateWithReply, 65544, 1),
         firstError + 10, 0xFFFFFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bed.sendFromClient(0, c.sent));
        expectRefused(c.code, c.badValue, c.sent[1]);
    }
}

} // namespace
