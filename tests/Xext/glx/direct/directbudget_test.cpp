// Xext/glx/direct/directbudget_test.cpp - the clients' estimates of the library's
// memory, charged against an instance's limit with the system's GL library
// current in front of an Xvfb: what replaces, adds up, refuses and gives
// back.
#include <gtest/gtest.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/xcore.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/glwindowsuite.h"

namespace {

constexpr uint64_t kib = 1024;

class DirectBudget : public GlWindowSuite {
protected:
    void SetUp() override
    {
        GlWindowSuite::SetUp();
        instance->memoryLimit = 1024 * kib;
        client.index = 5;
        other.index = 6;
        currentClient = &client;
        instance->entryPoints.glGenTextures(2, textures);
        bindTexture(GL_TEXTURE_2D, textures[0]);
    }
    void TearDown() override
    {
        currentClient = nullptr;
        GlWindowSuite::TearDown();
    }
    void bindTexture(GLenum target, GLuint name)
    {
        dGLMakeCurrent(instance, tag);
        instance->entryPoints.glBindTexture(target, name);
    }
    uint64_t charged(const ProxyClient &whose) { return dGLChargedMemory(instance, whose.index); }

    ProxyClient client{}, other{};
    GLuint textures[2] = {};
};

TEST_F(DirectBudget, EstimatesReplaceAddUpAndStopAtTheLimit)
{
    struct Row {
        GLenum target;
        GLint level;
        uint64_t bytes;
        bool taken;
        uint64_t total; // the client's after the row
    };
    const Row rows[] = {
        {GL_TEXTURE_2D, 0, 600 * kib, true, 600 * kib},
        {GL_TEXTURE_2D, 0, 500 * kib, true, 500 * kib}, // a new image of the level
        {GL_TEXTURE_2D, 1, 500 * kib, true, 1000 * kib},
        {GL_TEXTURE_2D, 2, 25 * kib, false, 1000 * kib}, // one past the limit
        {GL_TEXTURE_2D, 1, 524 * kib, true, 1024 * kib}, // exactly at it
        {GL_TEXTURE_2D, 1, 0, true, 500 * kib},
        {GL_PROXY_TEXTURE_2D, 0, 4096 * kib, true, 500 * kib}, // a proxy holds nothing
    };
    for (const Row &row : rows) {
        EXPECT_EQ(dGLChargeTexImage(instance, row.target, row.level, row.bytes), row.taken)
            << row.level << " " << row.bytes;
        EXPECT_EQ(charged(client), row.total) << row.level << " " << row.bytes;
        EXPECT_EQ(dGLGetError(instance, tag), GLenum(row.taken ? GL_NO_ERROR : GL_OUT_OF_MEMORY));
    }
    // Another client has a limit of its own.
    currentClient = &other;
    bindTexture(GL_TEXTURE_2D, textures[1]);
    EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 0, 1000 * kib));
    EXPECT_EQ(charged(other), 1000 * kib);
    EXPECT_EQ(charged(client), 500 * kib);
}

TEST_F(DirectBudget, FacesBuffersAndRenderbuffersAreObjectsOfTheirOwn)
{
    bindTexture(GL_TEXTURE_CUBE_MAP, textures[1]);
    for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z;
         face++)
        EXPECT_TRUE(dGLChargeTexImage(instance, face, 0, 100 * kib));
    EXPECT_EQ(charged(client), 600 * kib);
    const DglEntryPoints &gl = instance->entryPoints;
    GLuint buffer = 0, renderbuffer = 0;
    gl.glGenBuffers(1, &buffer);
    EXPECT_TRUE(dGLChargeBufferData(instance, GL_ARRAY_BUFFER, 300 * kib)) << "none bound yet";
    EXPECT_EQ(charged(client), 600 * kib);
    gl.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    EXPECT_TRUE(dGLChargeBufferData(instance, GL_ARRAY_BUFFER, 300 * kib));
    gl.glGenRenderbuffers(1, &renderbuffer);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    EXPECT_FALSE(dGLChargeRenderbufferStorage(instance, GL_RENDERBUFFER, 200 * kib));
    EXPECT_TRUE(dGLChargeRenderbufferStorage(instance, GL_RENDERBUFFER, 124 * kib));
    EXPECT_EQ(charged(client), 1024 * kib);

    // A delete gives back the object's bytes only, by its kind.
    GLuint texture = textures[1], notABuffer = buffer == texture ? 0 : texture;
    dGLReleaseMemory(instance, DglMemoryKind::buffer, &notABuffer, 1);
    EXPECT_EQ(charged(client), 1024 * kib);
    dGLReleaseMemory(instance, DglMemoryKind::texture, &texture, 1);
    EXPECT_EQ(charged(client), 424 * kib);
    dGLReleaseMemory(instance, DglMemoryKind::buffer, &buffer, 1);
    EXPECT_EQ(charged(client), 124 * kib);
}

TEST_F(DirectBudget, AClientsExitAndTheEndOfAShareGroupGiveEverythingBack)
{
    EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 0, 700 * kib));
    currentClient = &other;
    EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 1, 100 * kib));
    dGLReleaseClientMemory(client.index);
    EXPECT_EQ(charged(client), 0u);
    EXPECT_EQ(charged(other), 100 * kib);

    // A second share group's objects go with its last context.
    uint32_t second = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    uint32_t sharing = dGLCreateContext(instance, 0, visual.visualId, second, nullptr, 0);
    uint32_t secondTag = dGLBindTag(instance, sharing, uint32_t(window), uint32_t(window), 3);
    dGLMakeCurrent(instance, secondTag);
    EXPECT_TRUE(dGLChargeTexImage(instance, GL_TEXTURE_2D, 0, 200 * kib));
    EXPECT_EQ(charged(other), 300 * kib);
    dGLDestroyContext(instance, second);
    EXPECT_EQ(charged(other), 300 * kib) << "the group lives on in the context sharing it";
    dGLDestroyContext(instance, sharing);
    EXPECT_EQ(charged(other), 100 * kib);
}

} // namespace
