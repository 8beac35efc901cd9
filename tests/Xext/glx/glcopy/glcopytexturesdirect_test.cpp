// Xext/glx/glcopy/glcopytexturesdirect_test.cpp - the texture images of the state
// copy on a Head that renders GL inside the proxy, with the system's GL
// library in front of an Xvfb: a texture that makes its own mipmaps goes as
// its first level and the parameter that makes them, a texture without an
// image as its binding and parameters, and an image is read packed as its
// command says whatever pack state the client left, which stays the
// client's.
#include "Xext/glx/glcopysourcesuite.h"

#include <cstring>
#include <vector>

#include "Xext/glx/direct/directsingles.h"

namespace {

constexpr uint16_t opTexParameteriv = 108, opTexImage2D = 110, opBindTexture = 4117;

class GlCopyTexturesDirect : public GlCopySourceSuite {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(openSource({GLX_RGBA}, 8));

        head.dglInstance = instance;
        screen.heads = &head;
        screen.gl.glVersionCode = 129; // a direct Head's GL 2.1: mipmaps made by GL count
        screen.gl.features.textureLevels = 8;
        screen.gl.hasTextureObjects = 1;
        group.textures = entries;
        group.textureCount = 6;
        context.shareGroup = &group;
        job.head = &head;
        job.metaScreen = &screen;
        job.sourceTag = sourceTag;
        job.activeUnit = GL_TEXTURE0;
        job.lastLevelUnit = -1;
        job.context = &context;
    }
    void TearDown() override
    {
        glxFreeCommandBuffer(&job.targetCommands);
        if (instance)
            dGLDestroyTag(instance, sourceTag);
        GlCopySourceSuite::TearDown();
    }

    GlxTextureEntry entries[6] = {};
    GlCopyJob job{};
};

TEST_F(GlCopyTexturesDirect, MipmapsGLMakesNoImageAndTheClientsPackStateAreKeptApart)
{
    const DglEntryPoints &e = gl();
    // 3 makes its own mipmaps from an 8x8 level 0.
    std::vector<uint8_t> rgba(8 * 8 * 4, 0x5A);
    e.glBindTexture(GL_TEXTURE_2D, 3);
    e.glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
    e.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    ASSERT_GT(dGLGetTexLevelParameteriv(instance, sourceTag, GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH), 0)
        << "the library made level 1";
    // 4 has no image, only a parameter.
    e.glBindTexture(GL_TEXTURE_2D, 4);
    e.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // 5: 3x3 RGB, rows of 9 bytes; the client packs rows 1-byte aligned.
    uint8_t rgb[27];
    for (int i = 0; i < 27; i++)
        rgb[i] = uint8_t(i + 1);
    e.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    e.glBindTexture(GL_TEXTURE_2D, 5);
    e.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, 3, 3, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    e.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    entries[3] = GlxTextureEntry{GL_TEXTURE_2D, GL_TEXTURE0, 1};
    entries[4] = GlxTextureEntry{GL_TEXTURE_2D, GL_TEXTURE0, 0};
    entries[5] = GlxTextureEntry{GL_TEXTURE_2D, GL_TEXTURE0, 0};

    ASSERT_EQ(glcopyTextureImages(&job, &context), 1);

    // Per texture (by its BindTexture): its parameters and its images.
    std::vector<std::vector<uint32_t>> parameters[6], images[6];
    uint32_t name = 0;
    for (const Command &c : shortCommandsOf(job.targetCommands)) {
        if (c.opcode == opBindTexture)
            name = c.words.at(1);
        ASSERT_LT(name, 6u);
        if (c.opcode == opTexParameteriv)
            parameters[name].push_back(c.words);
        if (c.opcode == opTexImage2D)
            images[name].push_back(c.words);
    }
    EXPECT_EQ(parameters[3],
              (std::vector<std::vector<uint32_t>>{{GL_TEXTURE_2D, GL_GENERATE_MIPMAP, 1}}));
    ASSERT_EQ(images[3].size(), 1u) << "level 0 alone";
    EXPECT_EQ(images[3][0][6], 0u);
    EXPECT_EQ(parameters[4], (std::vector<std::vector<uint32_t>>{
                                 {GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST}}));
    EXPECT_TRUE(images[4].empty());
    ASSERT_EQ(images[5].size(), 1u);
    const std::vector<uint32_t> &w = images[5][0];
    EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 13),
              (std::vector<uint32_t>{0, 0, 0, 0, 4, GL_TEXTURE_2D, 0, GL_RGB8, 3, 3, 0, GL_RGB,
                                     GL_UNSIGNED_BYTE}));
    // Three rows of 9 bytes, each padded to 12.
    ASSERT_EQ(w.size(), 13u + 9u);
    std::vector<uint8_t> data(36);
    memcpy(data.data(), &w[13], 36);
    for (int row = 0; row < 3; row++)
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + 12 * row, data.begin() + 12 * row + 9),
                  std::vector<uint8_t>(rgb + 9 * row, rgb + 9 * row + 9));
    uint32_t count = 0;
    const uint8_t *alignment = dGLGetIntegerv(instance, sourceTag, GL_PACK_ALIGNMENT, &count);
    ASSERT_NE(alignment, nullptr);
    EXPECT_EQ(wireGet32(alignment), 1u) << "the client's pack state as it was";
}

// Under multitexture a context's own copy reads one unit at a time and takes
// the textures bound on it; an asynchronous job reads one unit for all, and
// without multitexture the unit an entry names means nothing.
TEST_F(GlCopyTexturesDirect, OnlyTheTexturesOfTheUnitReadAreCopiedUnlessEveryUnitIs)
{
    entries[1] = GlxTextureEntry{GL_TEXTURE_2D, GL_TEXTURE0, 0};
    entries[2] = GlxTextureEntry{GL_TEXTURE_2D, GL_TEXTURE1, 0};
    entries[3] = GlxTextureEntry{0, GL_TEXTURE0, 0}; // generated, never bound
    struct Case {
        const char *what;
        uint8_t multitexture;
        uint32_t copyContext;
        std::vector<uint32_t> bound;
    } cases[] = {
        {"one unit read", 1, 0, {1}},
        {"an asynchronous job", 1, 0x300001, {1, 2}},
        {"no multitexture", 0, 0, {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        screen.gl.hasMultitexture = c.multitexture;
        job.copyContext = c.copyContext;
        glxFreeCommandBuffer(&job.targetCommands);
        ASSERT_EQ(glcopyTextureImages(&job, &context), 1);
        std::vector<uint32_t> bound;
        for (const Command &command : shortCommandsOf(job.targetCommands))
            if (command.opcode == opBindTexture)
                bound.push_back(command.words.at(1));
        EXPECT_EQ(bound, c.bound);
    }
}

} // namespace

// Every level a texture has goes, up to the screen's levels, and a cube
// map's on each of its six faces, each under its own face.
TEST_F(GlCopyTexturesDirect, EveryLevelOfEveryCubeFaceIsCopied)
{
    const DglEntryPoints &e = gl();
    const GLenum faces[6] = {GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_X,
                             GL_TEXTURE_CUBE_MAP_POSITIVE_Y, GL_TEXTURE_CUBE_MAP_NEGATIVE_Y,
                             GL_TEXTURE_CUBE_MAP_POSITIVE_Z, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z};
    std::vector<uint8_t> rgba(8 * 8 * 4, 0x33);
    // 1: a cube map of two levels on each face; 2: a 2D texture of three.
    e.glBindTexture(GL_TEXTURE_CUBE_MAP, 1);
    for (GLenum face : faces)
        for (GLint level = 0, side = 4; level < 2; level++, side /= 2)
            e.glTexImage2D(face, level, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                           rgba.data());
    e.glBindTexture(GL_TEXTURE_2D, 2);
    for (GLint level = 0, side = 8; level < 3; level++, side /= 2)
        e.glTexImage2D(GL_TEXTURE_2D, level, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                       rgba.data());
    entries[1] = GlxTextureEntry{GL_TEXTURE_CUBE_MAP, GL_TEXTURE0, 0};
    entries[2] = GlxTextureEntry{GL_TEXTURE_2D, GL_TEXTURE0, 0};

    ASSERT_EQ(glcopyTextureImages(&job, &context), 1);

    // (texture, target, level, width) of every image.
    std::vector<std::vector<uint32_t>> images, expected;
    uint32_t name = 0;
    for (const Command &c : shortCommandsOf(job.targetCommands)) {
        if (c.opcode == opBindTexture)
            name = c.words.at(1);
        if (c.opcode == opTexImage2D)
            images.push_back({name, c.words.at(5), c.words.at(6), c.words.at(8)});
    }
    for (GLenum face : faces)
        for (uint32_t level = 0, side = 4; level < 2; level++, side /= 2)
            expected.push_back({1, face, level, side});
    for (uint32_t level = 0, side = 8; level < 3; level++, side /= 2)
        expected.push_back({2, GL_TEXTURE_2D, level, side});
    EXPECT_EQ(images, expected);
}
