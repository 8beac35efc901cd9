// Xext/glx/direct/directqueries_test.cpp - compressed images read back through the
// system's GL library in front of an Xvfb, whatever pack state the client
// left in the context.
#include <gtest/gtest.h>

#include <cstring>

#include "Xext/glx/direct/directqueries.h"
#include "Xext/glx/glwindowsuite.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/direct/pixelstore.h"

namespace {

class DirectQueries : public GlWindowSuite {};

// Pack modes that place a compressed image far past its image size (block
// modes with skipped pixels, rows and images, a row length, a pack buffer
// that would make the pointer an offset): the level still comes back whole
// from the start of an area of its own size, and the client's modes stay.
TEST_F(DirectQueries, ACompressedLevelIgnoresTheClientsPackModes)
{
    DglEntryPoints &gl = instance->entryPoints;
    if (!dGLHasCompressedBlockStore(instance))
        GTEST_SKIP() << "the library has no compressed block modes";
    const uint8_t block[8] = {0x10, 0xF0, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24};
    GLuint texture = 0, buffer = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glCompressedTexImage2DARB(GL_TEXTURE_2D, 0, GL_COMPRESSED_RED_RGTC1, 4, 4, 0, 8, block);
    gl.glGenBuffers(1, &buffer);
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    gl.glBufferData(GL_PIXEL_PACK_BUFFER, 64, nullptr, GL_STREAM_READ);
    const std::pair<GLenum, GLint> hostile[] = {
        {GL_PACK_COMPRESSED_BLOCK_WIDTH, 4}, {GL_PACK_COMPRESSED_BLOCK_HEIGHT, 4},
        {GL_PACK_COMPRESSED_BLOCK_DEPTH, 1}, {GL_PACK_COMPRESSED_BLOCK_SIZE, 8},
        {GL_PACK_SKIP_PIXELS, 8192},         {GL_PACK_SKIP_ROWS, 64},
        {GL_PACK_ROW_LENGTH, 4096},          {GL_PACK_SKIP_IMAGES, 3},
    };
    for (const auto &[pname, value] : hostile)
        gl.glPixelStorei(pname, value);
    ASSERT_EQ(gl.glGetError(), GLenum(GL_NO_ERROR));
    // The area the image is read into is exactly the level's size (ASan).
    free(dGLLane(instance).scratch);
    dGLLane(instance).scratch = nullptr;
    dGLLane(instance).scratchSize = 0;

    uint32_t size = 0;
    const uint8_t *image = dGLGetCompressedTexImage(instance, tag, GL_TEXTURE_2D, 0, &size);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(size, 8u);
    EXPECT_EQ(memcmp(image, block, 8), 0);
    EXPECT_EQ(gl.glGetError(), GLenum(GL_NO_ERROR));
    for (const auto &[pname, value] : hostile)
        EXPECT_EQ(dGLQueryInteger(instance, pname), value) << pname;
    EXPECT_EQ(dGLQueryInteger(instance, GL_PIXEL_PACK_BUFFER_BINDING), GLint(buffer));

    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl.glDeleteBuffers(1, &buffer);
    gl.glDeleteTextures(1, &texture);
}

} // namespace
