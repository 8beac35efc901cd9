// Xext/glx/direct/pixelstore_test.cpp - the pixel-store scope on a stub library
// that keeps its storage modes and pixel buffer bindings as a library does,
// and the sizes computed from a store.
#include <gtest/gtest.h>

#include <map>

#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/glwindowsuite.h"
#include "Xext/glx/direct/pixelstore.h"
#include "Xext/glx/stubinstance.h"

namespace {

std::map<GLenum, GLint> state; // modes and bindings the stub library holds

class PixelStoreScope : public ::testing::Test {
protected:
    void SetUp() override
    {
        state.clear();
        instance = stubInstance();
        DglEntryPoints &gl = instance->entryPoints;
        // A library that does not know a name leaves the value alone.
        gl.glGetIntegerv = [](GLenum pname, GLint *value) {
            auto held = state.find(pname);
            if (held != state.end())
                *value = held->second;
        };
        gl.glPixelStorei = [](GLenum pname, GLint value) { state[pname] = value; };
        gl.glBindBuffer = [](GLenum target, GLuint buffer) {
            state[target == GL_PIXEL_PACK_BUFFER ? GL_PIXEL_PACK_BUFFER_BINDING
                                                 : GL_PIXEL_UNPACK_BUFFER_BINDING] = GLint(buffer);
        };
    }
    void version(const char *text) { snprintf(instance->features.version, 64, "%s", text); }
    // Every mode and binding as the client left it; those it never set at 0.
    static ::testing::AssertionResult restored(const std::map<GLenum, GLint> &client)
    {
        for (const auto &[pname, value] : state) {
            auto set = client.find(pname);
            if (value != (set == client.end() ? 0 : set->second))
                return ::testing::AssertionFailure() << pname << " holds " << value;
        }
        for (const auto &[pname, value] : client)
            if (!state.count(pname))
                return ::testing::AssertionFailure() << pname << " gone";
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<DglInstance> instance;
};

// A client's hostile pack modes and pack buffer: inside the scope the
// library holds the tight store and no buffer; after it, the client's own
// again, the other side untouched throughout.
TEST_F(PixelStoreScope, TheClientsModesComeBackAfterTheCall)
{
    version("4.5 (Compatibility Profile)");
    const std::map<GLenum, GLint> client = {
        {GL_PACK_SWAP_BYTES, 1},
        {GL_PACK_LSB_FIRST, 1},
        {GL_PACK_ROW_LENGTH, 77},
        {GL_PACK_IMAGE_HEIGHT, 5},
        {GL_PACK_SKIP_ROWS, 3},
        {GL_PACK_SKIP_PIXELS, 8192},
        {GL_PACK_SKIP_IMAGES, 2},
        {GL_PACK_ALIGNMENT, 8},
        {GL_PACK_COMPRESSED_BLOCK_WIDTH, 4},
        {GL_PACK_COMPRESSED_BLOCK_HEIGHT, 4},
        {GL_PACK_COMPRESSED_BLOCK_DEPTH, 1},
        {GL_PACK_COMPRESSED_BLOCK_SIZE, 8},
        {GL_PIXEL_PACK_BUFFER_BINDING, 9},
        {GL_UNPACK_SKIP_PIXELS, 33},
        {GL_PIXEL_UNPACK_BUFFER_BINDING, 4},
    };
    state = client;
    {
        DglPixelStoreScope scope(instance.get(), dglPack, dGLTightPixelStore(2));
        for (const auto &[pname, value] : client) {
            SCOPED_TRACE(pname);
            bool unpack = pname == GL_UNPACK_SKIP_PIXELS || pname == GL_PIXEL_UNPACK_BUFFER_BINDING;
            EXPECT_EQ(state[pname], unpack ? value : pname == GL_PACK_ALIGNMENT ? 2 : 0);
        }
    }
    EXPECT_TRUE(restored(client));

    // The unpack side with a command's own modes.
    DglPixelStore head = dGLTightPixelStore(1);
    head.rowLength = 10;
    head.skipRows = 2;
    {
        DglPixelStoreScope scope(instance.get(), dglUnpack, head);
        EXPECT_EQ(state[GL_UNPACK_ROW_LENGTH], 10);
        EXPECT_EQ(state[GL_UNPACK_SKIP_ROWS], 2);
        EXPECT_EQ(state[GL_UNPACK_SKIP_PIXELS], 0);
        EXPECT_EQ(state[GL_UNPACK_ALIGNMENT], 1);
        EXPECT_EQ(state[GL_PIXEL_UNPACK_BUFFER_BINDING], 0);
        EXPECT_EQ(state[GL_PACK_SKIP_PIXELS], 8192);
    }
    EXPECT_TRUE(restored(client));
}

// A library without the block modes or pixel buffers is not asked for them
// nor given them: it would take each as an error of the client's.
TEST_F(PixelStoreScope, AnOlderLibraryIsNotGivenNamesItLacks)
{
    version("1.4");
    {
        DglPixelStoreScope scope(instance.get(), dglPack, dGLTightPixelStore(4));
    }
    for (GLenum lacking : {GL_PACK_COMPRESSED_BLOCK_WIDTH, GL_PACK_COMPRESSED_BLOCK_SIZE,
                           GL_PIXEL_PACK_BUFFER_BINDING})
        EXPECT_EQ(state.count(lacking), 0u) << lacking;
    EXPECT_EQ(state[GL_PACK_ALIGNMENT], 0) << "put back as it was read";

    snprintf(instance->features.glExtensionList, 64, "GL_ARB_compressed_texture_pixel_storage");
    EXPECT_TRUE(dGLHasCompressedBlockStore(instance.get()));
    EXPECT_FALSE(dGLHasPixelBuffers(instance.get()));
}

// The bytes from the image's start to the end of the last row (or image)
// the library touches.
TEST(PixelStoreBytes, SkipsRowLengthsAndAlignmentCount)
{
    auto store = [](int32_t alignment, int32_t rowLength, int32_t skipRows, int32_t skipPixels,
                    int32_t imageHeight = 0, int32_t skipImages = 0) {
        DglPixelStore s = dGLTightPixelStore(alignment);
        s.rowLength = rowLength;
        s.skipRows = skipRows;
        s.skipPixels = skipPixels;
        s.imageHeight = imageHeight;
        s.skipImages = skipImages;
        return s;
    };
    const struct {
        const char *what;
        DglPixelStore store;
        GLenum format, type, target;
        int32_t width, height, depth;
        bool sized;
        uint64_t bytes;
    } rows[] = {
        {"tight RGBA", store(4, 0, 0, 0), GL_RGBA, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, 4, 4, 1, true,
         64},
        {"RGB rows padded to 4", store(4, 0, 0, 0), GL_RGB, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, 3, 2,
         1, true, 2 * 12},
        {"skipped pixels of 4 bytes", store(4, 0, 0, 8192), GL_RGBA, GL_UNSIGNED_BYTE,
         GL_TEXTURE_2D, 4, 4, 1, true, 64 + 4 * 8192},
        {"skipped rows of a longer row", store(1, 10, 2, 0), GL_RED, GL_UNSIGNED_BYTE,
         GL_TEXTURE_2D, 4, 3, 1, true, 10 * (2 + 3)},
        {"skipped images of a 3D image", store(1, 0, 0, 0, 3, 2), GL_RED, GL_UNSIGNED_BYTE,
         GL_TEXTURE_3D, 2, 2, 2, true, 2 * 3 * (2 + 2)},
        {"image modes of a 2D target ignored", store(1, 0, 0, 0, 3, 2), GL_RED, GL_UNSIGNED_BYTE,
         GL_TEXTURE_2D, 2, 2, 1, true, 4},
        {"a bitmap's skipped pixels are bits", store(1, 0, 0, 9), GL_COLOR_INDEX, GL_BITMAP,
         GL_TEXTURE_2D, 8, 1, 1, true, 1 + 2},
        {"huge skips stay in 64 bits", store(8, 0, 0, 0x7fffffff), GL_RGBA, GL_FLOAT, GL_TEXTURE_2D,
         1, 1, 1, true, 16 + 16ull * 0x7fffffff},
        {"a zero width touches nothing", store(4, 0, 0, 5), GL_RGBA, GL_UNSIGNED_BYTE,
         GL_TEXTURE_2D, 0, 4, 1, true, 0},
        {"a proxy target touches nothing", store(4, 0, 0, 0), GL_RGBA, GL_UNSIGNED_BYTE,
         GL_PROXY_TEXTURE_2D, 4, 4, 1, true, 0},
        {"a negative skip", store(4, 0, -1, 0), GL_RGBA, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, 1, 1, 1,
         false, 0},
        {"alignment 3", store(3, 0, 0, 0), GL_RGBA, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, 1, 1, 1, false,
         0},
        {"a negative width", store(4, 0, 0, 0), GL_RGBA, GL_UNSIGNED_BYTE, GL_TEXTURE_2D, -1, 1, 1,
         false, 0},
        {"an unknown type", store(4, 0, 0, 0), GL_RGBA, 0x1234, GL_TEXTURE_2D, 1, 1, 1, false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        uint64_t bytes = 99;
        EXPECT_EQ(dGLPixelStoreBytes(r.store, r.format, r.type, r.target, r.width, r.height,
                                     r.depth, &bytes),
                  r.sized);
        EXPECT_EQ(bytes, r.bytes);
    }
}

// On the system's library: a pack buffer the client bound would take the
// read-back's pointer for an offset into it; the pixels still come back,
// and the client's binding and byte order stay as they were.
class PixelStoreOnTheLibrary : public GlWindowSuite {};

TEST_F(PixelStoreOnTheLibrary, AReadBackIgnoresThePackBufferTheClientBound)
{
    DglEntryPoints &gl = instance->entryPoints;
    if (!dGLHasPixelBuffers(instance))
        GTEST_SKIP() << "the library has no pixel buffers";
    gl.glClearColor(1, 0, 0, 1);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    GLuint buffer = 0;
    gl.glGenBuffers(1, &buffer);
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    gl.glBufferData(GL_PIXEL_PACK_BUFFER, 64, nullptr, GL_STREAM_READ);
    ASSERT_EQ(gl.glGetError(), GLenum(GL_NO_ERROR));

    uint32_t count = 0, elementSize = 0;
    const uint8_t *image = dGLReadPixels(instance, tag, 2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1, 0,
                                         &count, &elementSize);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(image[0], 255);
    EXPECT_EQ(image[1], 0);
    EXPECT_EQ(image[2], 0);
    EXPECT_EQ(gl.glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(dGLQueryInteger(instance, GL_PIXEL_PACK_BUFFER_BINDING), GLint(buffer));
    EXPECT_EQ(dGLQueryInteger(instance, GL_PACK_SWAP_BYTES), 0) << "the request's, not kept";

    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl.glDeleteBuffers(1, &buffer);
}

} // namespace
