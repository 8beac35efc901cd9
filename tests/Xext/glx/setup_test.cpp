// Xext/glx/setup_test.cpp - the GLX block against a fake display for
// clients of both byte orders: the request table gated by the negotiated
// version, the two events and fourteen errors, the edits of the advertised
// lists, and the version, strings, configurations and client information
// the proxy answers from its model.
#include "Xext/blockbed.h"

#include <GL/glxtokens.h>

#include <cstring>
#include <string>

#include "Proxy/screens/xvisual.h"
#include "Xext/glx/negotiate.h"
#include "Xext/glx/setup.h"
#include "support/logcapture.h"

namespace {

constexpr uint32_t glVisual = 0x21;
constexpr uint32_t plainVisual = 0x22;

class GlxBlock : public BlockBed {
protected:
    void SetUp() override
    {
        giveScreen();
        visuals[0].visualId = glVisual;
        visuals[0].visualClass = 4;
        visuals[0].depth = 24;
        visuals[0].glxVersion = 68;
        visuals[0].glRgba = 1;
        visuals[0].glRedSize = 8;
        visuals[0].glDoubleBuffer = 1;
        visuals[0].glDrawableType = 3;
        visuals[1].visualId = plainVisual;
        visuals[1].depth = 24;
        screen.visuals = visuals;
        screen.visualCount = 2;
        GlFeatures &merged = screen.gl.features;
        glfeatSetDefaults(&merged);
        merged.glxVersion = 67;
        strcpy(merged.vendor, "Display GL");
        strcpy(merged.glxExtensionList,
               "GLX_ARB_create_context GLX_ARB_create_context_profile GLX_EXT_visual_info "
               "GLX_ARB_vertex_buffer_object");
        strcpy(merged.glExtensionList, "GL_ARB_vertex_buffer_object GL_ARB_multitexture");
        savedVendor = proxyConfig.glxVendorString;
        proxyConfig.glxVendorString = NULL;
        ASSERT_NO_FATAL_FAILURE(install(glxInit, "GLX"));
    }
    void TearDown() override
    {
        proxyConfig.glxVendorString = savedVendor;
        free(client ? client->glxClientInfo : nullptr);
        if (client) {
            client->glxClientInfo = nullptr;
            client->glxClientInfoLength = 0;
        }
        BlockBed::TearDown();
    }
    // The block set up again as a reset would, the negotiation having left
    // the version.
    void reinstall(uint16_t version)
    {
        extResetSlot(slot);
        slot->firstEvent = firstEvent;
        slot->firstError = firstError;
        slot->version = version;
        ASSERT_EQ(glxInit(slot), nullptr);
    }
    // A reply the proxy made: the display got nothing but the marker that
    // keeps it in order.
    Bytes ownReply(const BedRequest &r)
    {
        if (!bed.sendFromClient(0, r.done()))
            return {0xEE};
        Bytes toDisplay = bed.displayReceived(0, 0);
        EXPECT_EQ(toDisplay.size(), 4u) << "nothing forwarded but the marker";
        answerMarker();
        return bed.clientReceived(0);
    }
    std::string text(const Bytes &reply) const
    {
        uint32_t count = card32(reply, 12);
        if (count == 0 || reply.size() < 32 + count)
            return "<no text>";
        EXPECT_EQ(reply[32 + count - 1], 0) << "the count includes the NUL";
        EXPECT_EQ(card32(reply, 4) * 4, xcorePad4(count));
        return std::string(reply.begin() + 32, reply.begin() + 32 + count - 1);
    }

    VisualRecord visuals[2]{};
    char *savedVendor = nullptr;
};
BLOCKBED_BYTE_ORDERS(GlxBlock);

TEST_P(GlxBlock, RegistersTwoEventsAndFourteenErrors)
{
    EXPECT_EQ(slot->eventCount, 2);
    EXPECT_EQ(slot->errorCount, 14);
    EXPECT_STREQ(proxyState->errorNames[firstError + 13], "GLXBadProfileARB");
    EXPECT_EQ(proxyState->extensions.glx.record, slot);
    EXPECT_EQ(proxyState->extensions.glx.major, major);

    Bytes error = relayDisplayError(firstError + 0, 0x200010, 3);
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[1], firstError + 0);
    EXPECT_EQ(card16(error, 2), clientSequence());
    EXPECT_EQ(card32(error, 4), 0x200010u);
    ASSERT_FALSE(blockbed::xErrorLines.empty());
    EXPECT_NE(blockbed::xErrorLines.back().find("GLXBadContext 0x200010"), std::string::npos)
        << blockbed::xErrorLines.back();
    Bytes tagError = relayDisplayError(firstError + 4, 77, 5);
    ASSERT_EQ(tagError.size(), 32u);
    EXPECT_EQ(card16(tagError, 2), clientSequence());
    EXPECT_NE(blockbed::xErrorLines.back().find("GLXBadContextTag 77"), std::string::npos)
        << blockbed::xErrorLines.back();

    // The second event code never reaches the client; the first does, with
    // the client's sequence.
    Bytes unsupported = xPacket(firstEvent + 1, 0, displaySequence());
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, unsupported));
    EXPECT_TRUE(bed.clientReceived(0).empty());
    Bytes clobber = xPacket(firstEvent, 0, displaySequence());
    wirePut16(&clobber[4], 0x8017);
    wirePut32(&clobber[8], 0x200020);
    ASSERT_TRUE(bed.sendFromDisplay(0, 0, clobber));
    Bytes got = bed.clientReceived(0);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(card16(got, 2), clientSequence());
    EXPECT_EQ(card16(got, 4), 0x8017u);
    EXPECT_EQ(card32(got, 8), 0x200020u);
}

TEST_P(GlxBlock, TheNegotiatedVersionGatesTheRequestTable)
{
    struct Case {
        uint16_t version;
        std::vector<uint8_t> registered;
        std::vector<uint8_t> absent;
    } cases[] = {
        {64,
         {1, 7, 14, 17, 21, 33, 34, 35, 101, 142, 161, 202},
         {18, 19, 20, 22, 32, 143, 146, 147, 160}},
        {66, {18, 20, 143, 146}, {22, 32, 147, 159, 160}},
        {67, {22, 32, 147, 159}, {160}},
        {68, {160, 197}, {36, 100, 176, 177, 181, 185, 196, 203}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_NO_FATAL_FAILURE(reinstall(c.version));
        for (uint8_t minor : c.registered)
            EXPECT_EQ(proxyState->requestHandlers[major + 256 * minor], extBlockRequest)
                << unsigned(minor);
        for (uint8_t minor : c.absent)
            EXPECT_EQ(proxyState->requestHandlers[major + 256 * minor], xcoreUnsupportedRequest)
                << unsigned(minor);
    }
    // An absent minor is BadRequest for the client.
    ASSERT_TRUE(bed.sendFromClient(0, request(176).card32(1).done()));
    expectRefused(1, 176, 176);
}

// Two Heads whose displays serve GLX 1.4 and 1.2: the lower one decides the
// version before the table is filled.
GlxProbe *probeOf(uint32_t glxVersion)
{
    static uint32_t next;
    next = glxVersion;
    return [](Display *, int, GlFeatures *features) {
        glfeatSetDefaults(features);
        features->glxVersion = next;
        next = 66;
        strcpy(features->version, "1.2");
        strcpy(features->glxExtensionList, "GLX_EXT_visual_info");
        return 1;
    };
}

TEST_P(GlxBlock, TheLowestHeadDecidesTheVersionBeforeTheTableIsFilled)
{
    Head second{};
    second.metaScreen = &screen;
    head.next = &second;
    head.display = second.display = reinterpret_cast<Display *>(&second); // never read
    GlxProbe *saved = glxProbe;
    glxProbe = probeOf(68);
    screen.gl = GlxScreenGl{};
    reinstall(68);
    glxProbe = saved;
    head.next = nullptr;
    head.display = nullptr;
    EXPECT_EQ(slot->version, 66);
    EXPECT_EQ(head.glxVersion, 68u);
    EXPECT_EQ(second.glxVersion, 66u);
    EXPECT_EQ(proxyState->requestHandlers[major + 256 * 143], extBlockRequest);
    EXPECT_EQ(proxyState->requestHandlers[major + 256 * 147], xcoreUnsupportedRequest);
    EXPECT_EQ(proxyState->requestHandlers[major + 256 * 22], xcoreUnsupportedRequest);
    EXPECT_STREQ(screen.gl.features.glxExtensionList,
                 "GLX_EXT_visual_info GLX_SGI_make_current_read GLX_SGIX_fbconfig");
    EXPECT_EQ(screen.gl.glVersionCode, 66u);
}

TEST_P(GlxBlock, AdvertisedListsAreEditedByTheVersion)
{
    const GlFeatures &merged = screen.gl.features;
    EXPECT_STREQ(merged.glxExtensionList, "GLX_EXT_visual_info GLX_SGI_make_current_read "
                                          "GLX_SGIX_fbconfig");
    EXPECT_STREQ(merged.glExtensionList,
                 "GL_ARB_multitexture GL_ARB_shader_objects GL_EXT_texture_object");

    glfeatSetDefaults(&screen.gl.features);
    ASSERT_NO_FATAL_FAILURE(reinstall(65));
    EXPECT_STREQ(merged.glxExtensionList, "");
    EXPECT_STREQ(merged.glExtensionList, "GL_ARB_shader_objects");
}

// The MetaScreen's record outlives a reset, so every start edits what the
// last one left: the names that go, go whole, and a longer name that begins
// like one of them stays as it is, start after start.
TEST_P(GlxBlock, EditsTakeWholeNamesAtEveryStart)
{
    GlFeatures &merged = screen.gl.features;
    strcpy(merged.glxExtensionList,
           "GLX_ARB_create_context_no_error GLX_ARB_create_context GLX_EXT_visual_info "
           "GLX_ARB_create_context_profile");
    for (int start = 1; start <= 3; start++) {
        SCOPED_TRACE(start);
        ASSERT_NO_FATAL_FAILURE(reinstall(68));
        EXPECT_STREQ(merged.glxExtensionList, "GLX_ARB_create_context_no_error GLX_EXT_visual_info "
                                              "GLX_SGI_make_current_read GLX_SGIX_fbconfig");
    }
}

TEST_P(GlxBlock, QueryVersionTellsTheNegotiatedVersion)
{
    slot->version = 67;
    Bytes body(8, 0);
    wirePut32(&body[0], 1);
    wirePut32(&body[4], 4);
    Bytes got = roundTrip(request(7).card32(1).card32(4).done(), body);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(card16(got, 2), clientSequence());
    EXPECT_EQ(card32(got, 8), 1u);
    EXPECT_EQ(card32(got, 12), 3u);
}

TEST_P(GlxBlock, StringsComeFromTheMergedRecord)
{
    struct Case {
        const char *name;
        uint8_t minor;
        uint32_t which;
        const char *vendor;
        const char *expected;
    } cases[] = {
        {"vendor of the GL", 19, 1, nullptr, "Display GL"},
        {"configured vendor", 19, 1, "Configured", "Configured"},
        {"version", 19, 2, nullptr, "1.3"},
        {"extensions", 19, 3, nullptr,
         "GLX_EXT_visual_info GLX_SGI_make_current_read GLX_SGIX_fbconfig"},
        {"extensions string", 18, 0, nullptr,
         "GLX_EXT_visual_info GLX_SGI_make_current_read GLX_SGIX_fbconfig"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxyConfig.glxVendorString = const_cast<char *>(c.vendor);
        BedRequest r = request(c.minor).card32(0);
        if (c.minor == 19)
            r.card32(c.which);
        Bytes got = ownReply(r);
        ASSERT_GE(got.size(), 32u);
        EXPECT_EQ(got[0], 1);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(text(got), c.expected);
    }
    proxyConfig.glxVendorString = NULL;

    // Names the proxy does not answer are the display's, asked of the
    // Head's screen on it. The vendor names, which GL dispatch asks of every
    // server, are expected there; any other is told as unexpected.
    head.screen = 1;
    for (uint32_t name : {4u, 0x20F6u}) {
        SCOPED_TRACE(name);
        LogCapture problems("glx-setup-test", {&logProblemChannel}, true);
        ASSERT_TRUE(bed.sendFromClient(0, request(19).card32(0).card32(name).done()));
        EXPECT_EQ(bed.displayReceived(0, 0), forwarded(19).card32(1).card32(name).done());
        Bytes body(28, 0);
        wirePut32(&body[4], 4);
        memcpy(&body[24], "abc", 4);
        Bytes reply = xPacket(1, 0, displaySequence(), 1);
        std::copy(body.begin(), body.end(), reply.begin() + 8);
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, reply));
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 36u);
        EXPECT_EQ(card16(got, 2), clientSequence());
        EXPECT_EQ(text(got), "abc");
        EXPECT_EQ(problems.lines().size(), name == 4 ? 1u : 0u);
    }
    head.screen = 0;

    // A screen that does not exist.
    ASSERT_TRUE(bed.sendFromClient(0, request(19).card32(3).card32(1).done()));
    expectRefused(2, 3, 19);
}

TEST_P(GlxBlock, ConfigurationsListTheGlCapableVisualsUnderTheProxysIds)
{
    Bytes configs = ownReply(request(14).card32(0));
    ASSERT_EQ(configs.size(), 32u + 4 * 38);
    EXPECT_EQ(card16(configs, 2), clientSequence());
    EXPECT_EQ(card32(configs, 4), 38u);
    EXPECT_EQ(card32(configs, 8), 1u) << "one GL-capable visual";
    EXPECT_EQ(card32(configs, 12), 38u) << "18 values and 10 pairs";
    EXPECT_EQ(card32(configs, 32), glVisual);
    EXPECT_EQ(card32(configs, 36), 4u) << "class";
    EXPECT_EQ(card32(configs, 40), 1u) << "RGBA";
    EXPECT_EQ(card32(configs, 44), 8u) << "red size";

    // The FBConfig form; a request longer than the screen word is taken.
    Bytes fb = ownReply(request(21).card32(0).card32(0xDEAD));
    ASSERT_EQ(fb.size(), 32u + 8 * 43);
    EXPECT_EQ(card32(fb, 8), 1u);
    EXPECT_EQ(card32(fb, 12), 43u);
    EXPECT_EQ(card32(fb, 32), 0x8013u);
    EXPECT_EQ(card32(fb, 36), glVisual) << "the FBConfig id is the visual id";
    EXPECT_EQ(card32(fb, 40), 0x800Bu);
    EXPECT_EQ(card32(fb, 44), glVisual);

    // A screen without GL-capable visuals replies with none.
    visuals[0].glxVersion = 0;
    Bytes none = ownReply(request(14).card32(0));
    ASSERT_EQ(none.size(), 32u);
    EXPECT_EQ(card32(none, 8), 0u);
    EXPECT_EQ(card32(none, 12), 38u);

    ASSERT_TRUE(bed.sendFromClient(0, request(21).card32(9).done()));
    expectRefused(2, 9, 21);
}

TEST_P(GlxBlock, FBConfigsReachTheDisplayUnderItsOwnIds)
{
    visuals[0].glFbConfigId = 0x77;
    // A pbuffer of one attribute pair, its FBConfig mapped.
    auto pbuffer = [](BedRequest r, uint32_t config, uint32_t count, uint32_t screen = 0) {
        return r.card32(screen)
            .card32(config)
            .card32(0x200041)
            .card32(count)
            .card32(GLX_PBUFFER_WIDTH)
            .card32(1);
    };
    ASSERT_TRUE(bed.sendFromClient(0, pbuffer(request(27), glVisual, 1).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), pbuffer(forwarded(27), 0x77, 1).done());

    struct Refused {
        const char *name;
        BedRequest request;
        uint8_t code;
        uint32_t value;
        uint8_t minor;
    } refused[] = {
        {"an unknown id", pbuffer(request(27), 0x99, 1), 2, 0x99, 27},
        {"attributes past the length", pbuffer(request(27), glVisual, 2), 16, 28, 27},
        {"a count that would wrap", pbuffer(request(27), glVisual, 0x20000001), 16, 28, 27},
        {"no such screen", pbuffer(request(27), glVisual, 1, 5), 2, 5, 27},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(bed.sendFromClient(0, r.request.done()));
        expectRefused(r.code, r.value, r.minor);
    }
}

TEST_P(GlxBlock, ClientInfoIsKeptRepairedAndForwarded)
{
    auto clientInfo = [](BedRequest r, uint32_t major, uint32_t minor, const char *string,
                         uint32_t count) {
        r.card32(major).card32(minor).card32(count);
        for (uint32_t i = 0; i < xcorePad4(count); i++)
            r.card8(i < count ? (uint8_t)string[i] : 0);
        return r;
    };
    ASSERT_TRUE(bed.sendFromClient(0, clientInfo(request(20), 1, 4, "hello", 5).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), clientInfo(forwarded(20), 1, 4, "hell", 5).done())
        << "the last byte becomes the terminator";
    EXPECT_EQ(client->glxClientVersion, 68u);
    ASSERT_EQ(client->glxClientInfoLength, 5u);
    EXPECT_EQ(std::string(client->glxClientInfo, 5), std::string("hell\0", 5));

    ASSERT_TRUE(bed.sendFromClient(0, clientInfo(request(20), 1, 3, "GL_X", 5).done()));
    EXPECT_EQ(bed.displayReceived(0, 0), clientInfo(forwarded(20), 1, 3, "GL_X", 5).done());
    EXPECT_EQ(client->glxClientVersion, 67u);
    EXPECT_EQ(std::string(client->glxClientInfo, 5), std::string("GL_X\0", 5))
        << "the second string replaces the first";

    struct Refused {
        const char *name;
        BedRequest request;
        uint32_t length;
    } refused[] = {
        {"five bytes in a 20-byte request", request(20).card32(1).card32(4).card32(5).card32(0),
         20},
        {"a count past the request", request(20).card32(1).card32(4).card32(0xFFFFFFFC).card32(0),
         20},
        {"shorter than its header", request(20).card32(1).card32(4), 12},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(bed.sendFromClient(0, r.request.done()));
        expectRefused(16, r.length, 20);
    }
}

TEST_P(GlxBlock, SetClientInfoArbIsRecordedOnly)
{
    client->recordTypes[recordDrawing] = 1;
    for (uint8_t minor : {33, 35}) {
        SCOPED_TRACE(unsigned(minor));
        int before = blockbed::taps();
        ASSERT_TRUE(bed.sendFromClient(0, request(minor).words(5, 0).done()));
        EXPECT_TRUE(bed.displayReceived(0, 0).empty());
        EXPECT_TRUE(bed.clientReceived(0).empty());
        EXPECT_EQ(blockbed::taps(), before + 1);
    }
}

} // namespace
