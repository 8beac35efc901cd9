// Xext/glx/negotiate_test.cpp - the GL capability records: extension list
// edits, the merge of two sources (minimum and intersection by whole names), the
// environment overrides, the version caps of a Head and what two Heads
// leave on their MetaScreen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "Proxy/extregistry.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/glx/negotiate.h"
#include "support/logcapture.h"

namespace {

// Sets or clears one environment variable for a test.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (const char *old = getenv(name)) {
            had_ = true;
            saved_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, saved_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    bool had_ = false;
    std::string saved_;
};

// The overrides a test may not inherit from the shell that runs it.
struct CleanEnv {
    ScopedEnv version{"glVersion", nullptr};
    ScopedEnv units{"glTextureUnits", nullptr};
    ScopedEnv levels{"glTextureLevels", nullptr};
    ScopedEnv extensions{"glExtensions", nullptr};
    ScopedEnv texture3D{"glTexture3DWorkaround", nullptr};
};

GlFeatures source(uint32_t glxVersion, const char *version, const char *gl, const char *glx)
{
    GlFeatures f;
    glfeatSetDefaults(&f);
    f.glxVersion = glxVersion;
    snprintf(f.version, sizeof f.version, "%s", version);
    snprintf(f.glExtensionList, sizeof f.glExtensionList, "%s", gl);
    snprintf(f.glxExtensionList, sizeof f.glxExtensionList, "%s", glx);
    return f;
}

TEST(GlfeatLists, EditsKeepSingleBlanksAndTakeWholeNames)
{
    struct Case {
        const char *name;
        const char *before;
        bool add;
        const char *word;
        const char *after;
    } cases[] = {
        {"remove the only name", "GL_A", false, "GL_A", ""},
        {"remove the last of three", "GL_A GL_B GL_C", false, "GL_C", "GL_A GL_B "},
        {"remove the middle one", "GL_A GL_B GL_C", false, "GL_B", "GL_A GL_C"},
        {"remove an absent name", "GL_A GL_B", false, "GL_X", "GL_A GL_B"},
        {"removal passes over a longer name", "GL_EXT_texture3D GL_EXT_texture", false,
         "GL_EXT_texture", "GL_EXT_texture3D "},
        {"removal leaves a longer name whole", "GLX_ARB_create_context_no_error GLX_B", false,
         "GLX_ARB_create_context", "GLX_ARB_create_context_no_error GLX_B"},
        {"removal of a name a longer one ends with", "XGL_A GL_A GL_B", false, "GL_A",
         "XGL_A GL_B"},
        {"add to an empty list", "", true, "GL_A", "GL_A"},
        {"add after a trailing blank", "GL_A ", true, "GL_B", "GL_A GL_B"},
        {"add with a blank between", "GL_A", true, "GL_B", "GL_A GL_B"},
        {"a longer name does not make it present", "GL_EXT_texture3D", true, "GL_EXT_texture",
         "GL_EXT_texture3D GL_EXT_texture"},
        {"a present name is not added again", "GL_A GL_EXT_texture", true, "GL_EXT_texture",
         "GL_A GL_EXT_texture"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GlFeatures f;
        glfeatSetDefaults(&f);
        strcpy(f.glxExtensionList, c.before);
        if (c.add)
            glfeatAddGlxExtension(c.word, &f);
        else
            glfeatRemoveExtension(c.word, f.glxExtensionList);
        EXPECT_STREQ(f.glxExtensionList, c.after);
    }
}

TEST(GlfeatLists, AppendsAreCutAtTheBuffer)
{
    GlFeatures f;
    glfeatSetDefaults(&f);
    std::string full(glfeatGlxExtensionsSize - 3, 'x');
    strcpy(f.glxExtensionList, full.c_str());
    glfeatAddGlxExtension("GLX_long_name", &f);
    EXPECT_EQ(strlen(f.glxExtensionList), glfeatGlxExtensionsSize - 1);
    EXPECT_EQ(std::string(f.glxExtensionList).substr(full.size()), " G");
}

TEST(GlfeatLists, WordsLongerThanTheBufferComeInPieces)
{
    std::string list = "  a " + std::string(1500, 'w') + " b";
    const char *cursor = list.c_str();
    std::vector<size_t> sizes;
    while (const char *word = glfeatNextWord(&cursor))
        sizes.push_back(strlen(word));
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 1024, 476, 1}));
}

// A word longer than the word buffer comes in pieces that are no names:
// the merge passes over them and ends.
TEST(GlfeatMerge, AWordLongerThanTheBufferEndsTheMerge)
{
    CleanEnv env;
    std::string longWord(1500, 'w');
    GlFeatures merged = source(68, "2.1", "", ("GLX_A " + longWord + " GLX_B").c_str());
    GlFeatures other = source(68, "2.1", "", "GLX_B");
    glfeatMerge(&other, &merged);
    EXPECT_EQ(std::string(merged.glxExtensionList), longWord + " GLX_B");
}

TEST(GlfeatMerge, TakesTheSmallerLimitsAndTheCommonNames)
{
    CleanEnv env;
    LogCapture log("glx-negotiate-test", {&logStepChannel});
    GlFeatures merged =
        source(68, "2.1", "GL_EXT_texture GL_ARB_imaging GL_ONLY_HERE", "GLX_A GLX_B");
    GlFeatures other = source(67, "1.5", "GL_EXT_texture3D GL_ARB_imaging", "GLX_B GLX_C");
    merged.maxViewportWidth = 4096;
    other.maxViewportWidth = 2048;
    merged.maxViewportHeight = 1024;
    other.maxViewportHeight = 8192;
    merged.textureUnits = 4;
    other.textureUnits = 8;
    merged.lights = 8;
    other.lights = -1;
    glfeatMerge(&other, &merged);
    EXPECT_EQ(merged.glxVersion, 67u);
    EXPECT_EQ(merged.maxViewportWidth, 2048);
    EXPECT_EQ(merged.maxViewportHeight, 1024);
    EXPECT_EQ(merged.textureUnits, 4);
    EXPECT_EQ(merged.lights, -1) << "signed comparison";
    // GL_EXT_texture3D does not stand for GL_EXT_texture.
    EXPECT_STREQ(merged.glExtensionList, "GL_ARB_imaging ");
    EXPECT_STREQ(merged.glxExtensionList, "GLX_B");
    EXPECT_STREQ(merged.version, "2.1") << "the merge leaves the version text alone";
    EXPECT_TRUE(log.lines().empty());
}

// Each limit is the smaller of the same field of both, whichever of the two
// holds it; no two fields share a value.
TEST(GlfeatMerge, EachLimitIsTheSmallerOfItsOwnField)
{
    CleanEnv env;
    int32_t GlFeatures::*const limits[] = {
        &GlFeatures::maxViewportWidth, &GlFeatures::maxViewportHeight,
        &GlFeatures::textureUnits,     &GlFeatures::textureLevels,
        &GlFeatures::maxTextureWidth,  &GlFeatures::maxTextureHeight,
        &GlFeatures::lights,           &GlFeatures::clipPlanes,
        &GlFeatures::drawBuffers,      &GlFeatures::colorAttachments,
    };
    for (bool mergedSmaller : {true, false}) {
        SCOPED_TRACE(mergedSmaller ? "the merged record's is smaller" : "the source's is smaller");
        GlFeatures merged = source(68, "2.1", "", ""), other = source(68, "2.1", "", "");
        for (size_t k = 0; k < std::size(limits); k++) {
            int32_t low = 100 + 10 * (int32_t)k;
            merged.*limits[k] = mergedSmaller ? low : low + 5;
            other.*limits[k] = mergedSmaller ? low + 5 : low;
        }
        glfeatMerge(&other, &merged);
        for (size_t k = 0; k < std::size(limits); k++)
            EXPECT_EQ(merged.*limits[k], 100 + 10 * (int32_t)k) << "field " << k;
    }
}

TEST(GlfeatMerge, EnvironmentOverridesWinOverEverySource)
{
    CleanEnv env;
    ScopedEnv units("glTextureUnits", "8");
    ScopedEnv levels("glTextureLevels", "abc");
    ScopedEnv extensions("glExtensions", "GL_FORCED");
    ScopedEnv version("glVersion", "1.2");
    LogCapture log("glx-negotiate-test", {&logStepChannel});
    GlFeatures merged = source(68, "2.1", "GL_A", "GLX_A");
    GlFeatures other = source(68, "2.1", "GL_B", "GLX_A");
    merged.textureUnits = 2;
    other.textureUnits = 4;
    glfeatMerge(&other, &merged);
    EXPECT_EQ(merged.textureUnits, 8) << "raised above what every source offers";
    EXPECT_EQ(merged.textureLevels, 0) << "a value that is no number reads as 0";
    EXPECT_STREQ(merged.glExtensionList, "GL_FORCED");
    EXPECT_STREQ(merged.version, "1.2");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Setting glVersion to 1.2 by env variable...",
                               "Setting glTextureUnits to 8 by env variable...",
                               "Setting glTextureLevels to 0 by env variable...",
                               "Setting glExtensions to GL_FORCED by env variable...",
                           }));
}

TEST(GlfeatRecord, TextureLevelsAndSummary)
{
    GlFeatures f;
    glfeatSetDefaults(&f);
    struct {
        int32_t width;
        int32_t levels;
    } levels[] = {{0, 0}, {1, 0}, {2, 1}, {4095, 11}, {4096, 12}};
    for (auto c : levels) {
        f.maxTextureWidth = c.width;
        EXPECT_EQ(glfeatDeriveTextureLevels(&f), c.levels) << c.width;
    }
    glfeatSetDefaults(&f);
    f.textureUnits = 1;
    f.lights = 1;
    strcpy(f.glxExtensionList, "GLX_A GLX_B");
    EXPECT_STREQ(glfeatSummary(&f),
                 "OpenGL  by  (1 exts, indirect rendering), , shader , max viewport 16x16, 1 "
                 "texture unit (6 levels, 128x128 max), 1 light source, 6 clip planes, 1 draw "
                 "buffer, 0 color attachments, GLX 1.0 (2 exts)");
}

// ---- Negotiation of Heads into a MetaScreen ----

class GlxNegotiate : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = proxyState->metaScreens;
        proxyState->metaScreens = &screen;
        screen.prev = &screen;
        for (Head &head : heads)
            head.metaScreen = &screen;
        screen.heads = &heads[0];
        heads[0].next = &heads[1];
        extension.version = 68;
    }
    void TearDown() override { proxyState->metaScreens = saved; }

    CleanEnv env;
    LogCapture log{"glx-negotiate-test", {&logStepChannel}};
    MetaScreen *saved = nullptr;
    MetaScreen screen{};
    Head heads[2]{};
    ExtensionRecord extension{};
};

TEST_F(GlxNegotiate, VersionCapsOfOneHead)
{
    struct Case {
        const char *name;
        const char *version;
        uint32_t glxVersion;
        int direct;
        uint32_t code;
        const char *text;
    } cases[] = {
        {"direct above 2.1 is told 2.1", "4.6.0 Core", 68, 1, 129, "2.1"},
        {"direct 2.2 is told 2.1", "2.2", 68, 1, 129, "2.1"},
        {"direct 2.1 stays", "2.1 Mesa", 68, 1, 129, "2.1 Mesa"},
        {"direct 2.0 stays", "2.0 Mesa", 68, 1, 128, "2.0 Mesa"},
        {"indirect 2.1 is capped at 1.3, its text kept", "2.1 Mesa", 68, 0, 67, "2.1 Mesa"},
        {"indirect 1.4 is capped at 1.3", "1.4", 68, 0, 67, "1.4"},
        {"indirect 1.3 stays", "1.3", 68, 0, 67, "1.3"},
        {"indirect 1.2 stays", "1.2", 68, 0, 66, "1.2"},
        {"no dot: GLX 1.4 implies GL 1.3", "", 68, 0, 67, ""},
        {"no dot: GLX 1.2 implies GL 1.1", "none", 66, 0, 65, "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        screen.gl = GlxScreenGl{};
        GlFeatures f = source(c.glxVersion, c.version, "", "");
        glxNegotiateScreenGl(&extension, &heads[0], &f, c.direct);
        EXPECT_EQ(screen.gl.glVersionCode, c.code);
        EXPECT_STREQ(screen.gl.features.version, c.text);
    }
}

TEST_F(GlxNegotiate, TwoHeadsLeaveTheLowerVersionAndTheCommonNames)
{
    GlFeatures first = source(68, "1.3", "GL_ARB_multitexture GL_EXT_texture GL_X", "GLX_A GLX_B");
    GlFeatures lower = source(67, "1.2", "GL_ARB_multitexture GL_EXT_texture3D", "GLX_B");
    first.textureUnits = 4;
    lower.textureUnits = 2;
    glxNegotiateScreenGl(&extension, &heads[0], &first, 0);
    EXPECT_EQ(extension.version, 68u);
    glxNegotiateScreenGl(&extension, &heads[1], &lower, 0);
    EXPECT_EQ(screen.gl.glVersionCode, 66u);
    EXPECT_STREQ(screen.gl.features.version, "1.2");
    EXPECT_EQ(screen.gl.features.glxVersion, 67u);
    EXPECT_EQ(extension.version, 67u) << "the extension offers the lowest GLX of all Heads";
    // GL_EXT_texture3D is no GL_EXT_texture.
    EXPECT_STREQ(screen.gl.features.glExtensionList, "GL_ARB_multitexture ");
    EXPECT_STREQ(screen.gl.features.glxExtensionList, "GLX_B");
    EXPECT_EQ(screen.gl.features.textureUnits, 2);
    EXPECT_EQ(log.lines().back(),
              "Adjusting extension to GLX 1.3 by " + std::string(scrHeadName(&heads[1])) + "...");

    // A higher Head afterwards changes neither the code nor the text.
    GlFeatures higher = source(68, "2.1", "GL_ARB_multitexture GL_EXT_texture3D", "GLX_B");
    glxNegotiateScreenGl(&extension, &heads[1], &higher, 0);
    EXPECT_EQ(screen.gl.glVersionCode, 66u);
    EXPECT_STREQ(screen.gl.features.version, "1.2");
}

TEST_F(GlxNegotiate, FlagsFollowTheVersionAndTheMergedNames)
{
    struct Case {
        const char *name;
        const char *version;
        const char *gl;
        int32_t units;
        uint8_t multitexture, textureObjects, cubeMap, rectangle, imaging, vertexProgram, fbo;
    } cases[] = {
        {"GL 1.1 without names", "1.1", "", 4, 0, 0, 0, 0, 0, 0, 0},
        {"GL 1.2 has texture objects", "1.2", "", 4, 0, 1, 0, 0, 0, 0, 0},
        {"GL 1.3 multitexture needs two units", "1.3", "", 1, 0, 1, 1, 0, 0, 0, 0},
        {"GL 1.3 with units", "1.3", "", 2, 1, 1, 1, 0, 0, 0, 0},
        {"names on GL 1.0", "1.0",
         "GL_ARB_multitexture GL_EXT_texture_object GL_EXT_texture_cube_map "
         "GL_ARB_texture_rectangle GL_ARB_imaging GL_ARB_vertex_program "
         "GL_EXT_framebuffer_object",
         2, 1, 1, 1, 1, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        screen.gl = GlxScreenGl{};
        GlFeatures f = source(68, c.version, c.gl, "");
        f.textureUnits = c.units;
        glxNegotiateScreenGl(&extension, &heads[0], &f, 0);
        const GlxScreenGl &gl = screen.gl;
        EXPECT_EQ(gl.hasMultitexture, c.multitexture);
        EXPECT_EQ(gl.hasTextureObjects, c.textureObjects);
        EXPECT_EQ(gl.hasCubeMap, c.cubeMap);
        EXPECT_EQ(gl.hasTextureRectangle, c.rectangle);
        EXPECT_EQ(gl.hasImaging, c.imaging);
        EXPECT_EQ(gl.hasVertexProgram, c.vertexProgram);
        EXPECT_EQ(gl.hasFramebufferObject, c.fbo);
    }
}

TEST_F(GlxNegotiate, Texture3DWorkaroundIsOnlyEverSet)
{
    GlFeatures f = source(68, "1.3", "", "");
    {
        ScopedEnv on("glTexture3DWorkaround", "0");
        glxNegotiateScreenGl(&extension, &heads[0], &f, 0);
        EXPECT_EQ(screen.gl.texture3DWorkaround, 0);
    }
    {
        ScopedEnv on("glTexture3DWorkaround", "1");
        glxNegotiateScreenGl(&extension, &heads[0], &f, 0);
        EXPECT_EQ(screen.gl.texture3DWorkaround, 1);
    }
    ScopedEnv off("glTexture3DWorkaround", "0");
    glxNegotiateScreenGl(&extension, &heads[0], &f, 0);
    EXPECT_EQ(screen.gl.texture3DWorkaround, 1) << "0 leaves the flag as it was";
}

} // namespace
