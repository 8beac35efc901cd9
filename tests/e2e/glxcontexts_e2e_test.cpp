// e2e/glxcontexts_e2e_test.cpp - GLX contexts and context tags through the
// program in front of an Xvfb with indirect GLX: clients see the program's
// tags, one table for all of them, while the display keeps its own; a
// creation the display refuses leaves nothing behind; a share group
// outlives the context that began it; clients of both byte orders get the
// same answers. Xvfb's GL output is not looked at, only protocol.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t glxCreateContext = 3, glxDestroyContext = 4, glxMakeCurrent = 5, glxWaitGL = 8,
                  glxCreateContextAttribs = 34;

// One client with a window and the root's visual, ready to make contexts.
struct GlClient : RawGlx {
    explicit GlClient(bool msbFirst) : RawGlx(msbFirst) {}
    uint32_t answered = 0; // the sequence of the request answered last

    // A request without a reply, with a round trip behind it: its error, or
    // the round trip's reply when it had none.
    Bytes settle(const Bytes &request)
    {
        Bytes both = request, roundTrip = RawRequest(msb, X_GetInputFocus).done();
        both.insert(both.end(), roundTrip.begin(), roundTrip.end());
        sequence += 2;
        answered = sequence - 1;
        if (!raw.send(both))
            return {};
        Bytes first = raw.receive(32);
        if (first.size() == 32 && first[0] == 0) {
            Bytes reply = raw.receive(32);
            return reply.size() == 32 && reply[0] == 1 ? first : Bytes{0xEE};
        }
        return first;
    }
    Bytes call(const Bytes &request)
    {
        Bytes answer = ask(request);
        answered = sequence;
        return answer;
    }
    Bytes makeCurrent(uint32_t drawable, uint32_t context, uint32_t oldTag)
    {
        return call(glx(glxMakeCurrent).u32(drawable).u32(context).u32(oldTag).done());
    }
    // The tag of a MakeCurrent reply; 0xFFFFFFFF for an error.
    uint32_t tagOf(const Bytes &reply) const
    {
        return reply.size() == 32 && reply[0] == 1 ? wireGet32(reply, 8, msb) : 0xFFFFFFFF;
    }
    // An error of code with the bad value, for the request answered last.
    bool isError(const Bytes &error, uint8_t code, uint32_t badValue) const
    {
        return error.size() == 32 && error[0] == 0 && error[1] == code &&
               wireGet16(error, 2, msb) == (answered & 0xFFFF) &&
               wireGet32(error, 4, msb) == badValue;
    }
    bool isOk(const Bytes &reply) const { return reply.size() >= 32 && reply[0] == 1; }
};

struct GlxContextProgram : ProgramFixture {
    void SetUp() override
    {
        XvfbOptions options;
        options.extraArgs = {"+iglx"};
        start(options);
    }
};

// The display numbers the tags of each client from 1; the program's tags
// come from one table, so the second client's tag is not the first's.
TEST_F(GlxContextProgram, ClientsSeeTheProgramsTagsAndOnlyTheirOwn)
{
    GlClient first(false), second(false);
    ASSERT_TRUE(first.openWithWindow(proxy)) << run->log();
    ASSERT_TRUE(second.openWithWindow(proxy)) << run->log();
    uint32_t a = first.setup.base | 1, b = second.setup.base | 1;
    ASSERT_TRUE(first.isOk(first.settle(
        first.glx(glxCreateContext).u32(a).u32(first.visual).u32(0).u32(0).u32(0).done())))
        << run->log();
    ASSERT_TRUE(second.isOk(second.settle(
        second.glx(glxCreateContext).u32(b).u32(second.visual).u32(0).u32(0).u32(0).done())));

    uint32_t firstTag = first.tagOf(first.makeCurrent(first.window, a, 0));
    uint32_t secondTag = second.tagOf(second.makeCurrent(second.window, b, 0));
    EXPECT_EQ(firstTag, 1u) << run->log();
    EXPECT_EQ(secondTag, 2u) << run->log();
    // Rebinding keeps the program's tag, whatever the display hands out anew.
    EXPECT_EQ(second.tagOf(second.makeCurrent(second.window, b, secondTag)), secondTag);
    EXPECT_TRUE(second.isOk(second.settle(second.glx(glxWaitGL).u32(secondTag).done())));

    struct Refused {
        const char *name;
        uint32_t tag;
    } refused[] = {{"another client's", firstTag}, {"tag 0", 0}, {"beyond the table", 40000}};
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        Bytes error = second.settle(second.glx(glxWaitGL).u32(r.tag).done());
        EXPECT_TRUE(second.isError(error, second.firstError + 4, r.tag)) << "GLXBadContextTag";
        // MakeCurrent takes tag 0 for "no tag yet".
        if (r.tag) {
            EXPECT_TRUE(second.isError(second.makeCurrent(second.window, b, r.tag),
                                       second.firstError + 4, r.tag));
        }
    }

    // A release is answered with tag 0, and the tag is free again.
    EXPECT_EQ(first.tagOf(first.makeCurrent(0, 0, firstTag)), 0u);
    EXPECT_EQ(first.tagOf(first.makeCurrent(first.window, a, 0)), firstTag);
    // Failed MakeCurrents leave no tag behind: the next one is the next entry.
    EXPECT_TRUE(
        second.isError(second.makeCurrent(0x0FFFFFF0, b, 0), second.firstError + 2, 0x0FFFFFF0))
        << "GLXBadDrawable";
    EXPECT_TRUE(second.isError(second.makeCurrent(second.window, 0x0FFFFFF1, 0),
                               second.firstError + 0, 0x0FFFFFF1))
        << "GLXBadContext";
    // The display lets a context be current in one binding only: another.
    uint32_t d = second.setup.base | 2;
    ASSERT_TRUE(second.isOk(second.settle(
        second.glx(glxCreateContext).u32(d).u32(second.visual).u32(0).u32(0).u32(0).done())));
    EXPECT_EQ(second.tagOf(second.makeCurrent(second.window, d, 0)), 3u);
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

// Xvfb refuses an attribute it does not know; the program forwards it and
// forgets the context again, without telling the display to destroy it.
TEST_F(GlxContextProgram, ACreationTheDisplayRefusesLeavesNothing)
{
    GlClient client(false);
    ASSERT_TRUE(client.openWithWindow(proxy)) << run->log();
    uint32_t context = client.setup.base | 1;
    Bytes refused = client.settle(client.glx(glxCreateContextAttribs)
                                      .u32(context)
                                      .u32(client.visual)
                                      .u32(0)
                                      .u32(0)
                                      .u32(0)
                                      .u32(1)
                                      .u32(0xDEAD)
                                      .u32(1)
                                      .done());
    ASSERT_EQ(refused.size(), 32u);
    ASSERT_EQ(refused[0], 0) << "the display refuses it";
    EXPECT_EQ(wireGet16(refused, 2, client.msb), client.answered & 0xFFFF);

    Bytes unknown = client.settle(client.glx(glxDestroyContext).u32(context).done());
    EXPECT_TRUE(client.isError(unknown, client.firstError + 0, context))
        << "GLXBadContext from the model, and nothing else";
    // The id is free for a context the display accepts.
    EXPECT_TRUE(client.isOk(client.settle(
        client.glx(glxCreateContext).u32(context).u32(client.visual).u32(0).u32(0).u32(0).done())));
    EXPECT_EQ(client.tagOf(client.makeCurrent(client.window, context, 0)), 1u) << run->log();
}

TEST_F(GlxContextProgram, AShareGroupOutlivesTheContextThatBeganIt)
{
    GlClient client(false);
    ASSERT_TRUE(client.openWithWindow(proxy)) << run->log();
    uint32_t a = client.setup.base | 1, b = client.setup.base | 2, c = client.setup.base | 3;
    auto create = [&](uint32_t id, uint32_t shareList) {
        return client.settle(client.glx(glxCreateContext)
                                 .u32(id)
                                 .u32(client.visual)
                                 .u32(0)
                                 .u32(shareList)
                                 .u32(0)
                                 .done());
    };
    ASSERT_TRUE(client.isOk(create(a, 0)));
    ASSERT_TRUE(client.isOk(create(b, a)));
    ASSERT_TRUE(client.isOk(client.settle(client.glx(glxDestroyContext).u32(a).done())));
    EXPECT_TRUE(client.isError(create(c, a), client.firstError + 0, a)) << "a is gone";
    EXPECT_TRUE(client.isOk(create(c, b))) << "its group is not";
    uint32_t tag = client.tagOf(client.makeCurrent(client.window, c, 0));
    EXPECT_EQ(tag, 1u);
    // A context still current survives its destruction until the tag lets go.
    ASSERT_TRUE(client.isOk(client.settle(client.glx(glxDestroyContext).u32(c).done())));
    EXPECT_TRUE(client.isOk(client.settle(client.glx(glxWaitGL).u32(tag).done())));
    EXPECT_EQ(client.tagOf(client.makeCurrent(0, 0, tag)), 0u);
    EXPECT_TRUE(client.isError(client.makeCurrent(client.window, c, 0), client.firstError + 0, c));
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

TEST_F(GlxContextProgram, ClientsOfBothOrdersGetTheSameTags)
{
    std::vector<uint32_t> answers[2];
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MsbFirst" : "LsbFirst");
        GlClient client(msb);
        ASSERT_TRUE(client.openWithWindow(proxy)) << run->log();
        uint32_t context = client.setup.base | 1;
        Bytes created = client.settle(client.glx(glxCreateContext)
                                          .u32(context)
                                          .u32(client.visual)
                                          .u32(0)
                                          .u32(0)
                                          .u32(0)
                                          .done());
        ASSERT_TRUE(client.isOk(created));
        Bytes bound = client.makeCurrent(client.window, context, 0);
        ASSERT_TRUE(client.isOk(bound));
        EXPECT_EQ(wireGet16(bound, 2, client.msb), client.answered & 0xFFFF);
        Bytes released = client.makeCurrent(0, 0, client.tagOf(bound));
        ASSERT_TRUE(client.isOk(released));
        EXPECT_EQ(wireGet16(released, 2, client.msb), client.answered & 0xFFFF);
        answers[msb] = {wireGet32(bound, 4, client.msb), wireGet32(bound, 8, client.msb),
                        wireGet32(released, 4, client.msb), wireGet32(released, 8, client.msb)};
        Bytes refused = client.makeCurrent(client.window, context ^ 0x40, 0);
        EXPECT_TRUE(client.isError(refused, client.firstError + 0, context ^ 0x40));
    }
    EXPECT_EQ(answers[0], (std::vector<uint32_t>{0, 1, 0, 0}));
    EXPECT_EQ(answers[1], answers[0]);
}

} // namespace

namespace {

// A client that ends with a tag bound frees it: the next binding of another
// client takes that number again once the program has seen the end.
TEST_F(GlxContextProgram, AClientThatEndsLeavesNoTagBehind)
{
    GlClient ending(false), staying(false), next(false);
    for (GlClient *client : {&ending, &staying, &next}) {
        ASSERT_TRUE(client->openWithWindow(proxy)) << run->log();
        uint32_t id = client->setup.base | 1;
        ASSERT_TRUE(client->isOk(client->settle(client->glx(glxCreateContext)
                                                    .u32(id)
                                                    .u32(client->visual)
                                                    .u32(0)
                                                    .u32(0)
                                                    .u32(0)
                                                    .done())));
    }
    EXPECT_EQ(ending.tagOf(ending.makeCurrent(ending.window, ending.setup.base | 1, 0)), 1u);
    EXPECT_EQ(staying.tagOf(staying.makeCurrent(staying.window, staying.setup.base | 1, 0)), 2u);
    ending.raw.close();
    uint32_t tag = 0;
    EXPECT_TRUE(ProxyRun::waitUntil(20000,
                                    [&] {
                                        tag = next.tagOf(
                                            next.makeCurrent(next.window, next.setup.base | 1, 0));
                                        return tag == 1 ||
                                               next.tagOf(next.makeCurrent(0, 0, tag)) != 0;
                                    }))
        << "tag " << tag << "\n"
        << run->log();
    EXPECT_EQ(tag, 1u);
}

// A context current on one tag cannot be made current on a second: the
// display refuses, and the tag the program took for it is given back by the
// time the client has the error (the answer that orders the error behind
// earlier ones settles the refused request's data).
TEST_F(GlxContextProgram, ATagTheDisplayRefusesIsGivenBack)
{
    GlClient client(false);
    ASSERT_TRUE(client.openWithWindow(proxy)) << run->log();
    uint32_t first = client.setup.base | 1, second = client.setup.base | 2;
    for (uint32_t id : {first, second})
        ASSERT_TRUE(client.isOk(client.settle(
            client.glx(glxCreateContext).u32(id).u32(client.visual).u32(0).u32(0).u32(0).done())));
    ASSERT_EQ(client.tagOf(client.makeCurrent(client.window, first, 0)), 1u) << run->log();
    Bytes refused = client.makeCurrent(client.window, first, 0);
    ASSERT_EQ(refused.size(), 32u);
    EXPECT_EQ(refused[0], 0) << "the display's error";
    EXPECT_EQ(wireGet16(refused, 2, client.msb), client.answered & 0xFFFF);
    EXPECT_EQ(client.tagOf(client.makeCurrent(client.window, second, 0)), 2u)
        << "the refused binding's tag was given back\n"
        << run->log();
    EXPECT_NE(run->log().find("GLX: tag 2 refused by the display released"), std::string::npos)
        << run->log();
}

} // namespace
