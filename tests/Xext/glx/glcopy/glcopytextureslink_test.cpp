// Xext/glx/glcopy/glcopytextureslink_test.cpp - the texture images of a context's
// own copy (no asynchronous job) on a forwarding Head through the client's
// link to a stand-in display: the replies of a level's size ask for more,
// which come a round trip later, and the copy returns only once every reply
// has written its commands.
#include "Xext/glx/glvisualbed.h"

#include <GL/gl.h>
#include <X11/Xmd.h>
#include <GL/glxproto.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "Proxy/model/resource.h"
#include "Xext/glx/contexts.h"
#include "Xext/glx/glcopybed.h"
#include "Xext/glx/render.h"
#include "Xext/glx/tags.h"

namespace {

constexpr uint16_t opTexParameteriv = 108, opTexImage2D = 110, opBindTexture = 4117;


Bytes valueReply(uint16_t number, uint32_t value)
{
    Bytes reply = displayReply(number);
    wirePut32(&reply[12], 1);
    wirePut32(&reply[16], value);
    return reply;
}

// The answer to the link's round trip (GetAtomName of "ARC").
Bytes syncReply(uint16_t number)
{
    Bytes reply = displayReply(number, 1);
    wirePut16(&reply[8], 3);
    memcpy(&reply[32], "ARC", 3);
    return reply;
}

class GlCopyTexturesOnALink : public GlxVisualBed {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(installGlx14(4, 32)); }
    void TearDown() override
    {
        releaseClient();
        BlockBed::TearDown();
    }
};
BLOCKBED_BYTE_ORDERS(GlCopyTexturesOnALink);

} // namespace

// The replies of a level's size ask for its image and parameters, whose
// replies come a round trip later: a copy of its own (no asynchronous job)
// has them all in targetCommands when the call returns.
TEST_P(GlCopyTexturesOnALink, ACopyOfItsOwnHasEveryReplyWhenItReturns)
{
    const uint32_t contextId = client->links[0]->resourceBase | 0x31;
    ASSERT_TRUE(bed.sendFromClient(0, request(X_GLXCreateContext)
                                          .card32(contextId)
                                          .card32(glVisual)
                                          .card32(0)
                                          .card32(0)
                                          .card8(0)
                                          .card8(0)
                                          .card16(0)
                                          .done()));
    bed.displayReceived(0, 0);
    auto *context = static_cast<GlxContext *>(resLookup(contextId, resKindGlxContext));
    ASSERT_NE(context, nullptr);
    glxShareGroupAddTexture(2, context->shareGroup);
    ASSERT_GT(context->shareGroup->textureCount, 2u);
    context->shareGroup->textures[2].target = GL_TEXTURE_2D;
    screen.gl.glVersionCode = 64; // five parameters
    screen.gl.hasTextureObjects = 1;
    screen.gl.features.textureLevels = 1;

    GlCopyJob job{};
    job.client = client;
    job.metaScreen = &screen;
    job.head = screen.heads;
    job.sourceLink = client->links[0];
    job.sourceWriter = &client->links[0]->writer;
    job.sourceTag = 0x51;
    job.context = context;
    job.contextId = contextId;
    job.activeUnit = GL_TEXTURE0;
    job.lastLevelUnit = -1;

    // Bind, format, size, round trip; then bind, border, image, the five
    // parameters (MIN_FILTER GL_NEAREST, the rest initial), round trip.
    uint16_t s = displaySequence();
    Bytes image = displayReply(uint16_t(s + 7), 4);
    wirePut32(&image[16], 2);
    wirePut32(&image[20], 2);
    wirePut32(&image[24], 1);
    for (int i = 0; i < 16; i++)
        image[32 + i] = uint8_t(0xA0 + i);
    Bytes border = displayReply(uint16_t(s + 12), 4);
    wirePut32(&border[12], 4);
    std::vector<Bytes> replies = {
        valueReply(uint16_t(s + 2), GL_RGBA8),
        valueReply(uint16_t(s + 3), 2),
        syncReply(uint16_t(s + 4)),
        valueReply(uint16_t(s + 6), 0),
        image,
        valueReply(uint16_t(s + 8), GL_NEAREST),
        valueReply(uint16_t(s + 9), GL_LINEAR),
        valueReply(uint16_t(s + 10), GL_REPEAT),
        valueReply(uint16_t(s + 11), GL_REPEAT),
        border,
        syncReply(uint16_t(s + 13)),
    };
    Bytes all;
    for (const Bytes &r : replies)
        all.insert(all.end(), r.begin(), r.end());
    ASSERT_EQ(write(bed.displayFd(0, 0), all.data(), all.size()), ssize_t(all.size()));

    ASSERT_EQ(glcopyTextureImages(&job, context), 1);
    std::vector<Command> commands = shortCommandsOf(job.targetCommands);
    std::vector<uint16_t> opcodes;
    for (const Command &c : commands)
        opcodes.push_back(c.opcode);
    EXPECT_EQ(opcodes, (std::vector<uint16_t>{opBindTexture, opTexImage2D, opBindTexture,
                                              opTexParameteriv}));
    if (commands.size() == 4) {
        EXPECT_EQ(commands[1].words.size(), 13u + 4u);
        EXPECT_EQ(commands[1].words[13], 0xA3A2A1A0u);
        EXPECT_EQ(commands[3].words,
                  (std::vector<uint32_t>{GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST}));
    }
    glxFreeCommandBuffer(&job.targetCommands);
    glcopyForgetTextureReads(&job);
}
