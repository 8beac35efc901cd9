// Xext/glx/direct/entrypoints_test.cpp - the GL loader against stub libraries that
// lack chosen names, and against the system's library: which misses lower
// the version served, fail the load, are logged or pass silently, and what
// a missing entry returns.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Xext/glx/direct/instance.h"
#include "support/logcapture.h"
#include "xhelpers/xtarget.h"

namespace {

struct Loaded {
    std::unique_ptr<DglInstance> instance{new DglInstance()};
    const char *message = nullptr;
    std::vector<std::string> lines;
};

Loaded load(const char *list, GlVersionCode version)
{
    LogCapture capture("entrypoints_test", {&logStepChannel}, true);
    Loaded result;
    dGLLane(result.instance.get()).currentTag = 7;
    result.message = dGLLoadLibrary(list, version, result.instance.get());
    result.lines = LogCapture::lines();
    return result;
}

std::vector<std::string> matching(const std::vector<std::string> &lines, const std::string &text)
{
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

TEST(GlLoader, MissingNamesLowerTheVersionStepByStepOrAreLogged)
{
    Loaded lower = load(ORT_STUBGL_LOWER, 67);
    ASSERT_EQ(lower.message, nullptr);
    // The first GL 1.3 miss lowers to 1.2; the second is then below the
    // version served and silent; a GL 1.2 name later lowers again.
    std::vector<std::string> downgrades = matching(lower.lines, "downgrading");
    ASSERT_EQ(downgrades.size(), 2u);
    EXPECT_NE(downgrades[0].find("GLXvorn: No glActiveTexture(), downgrading to GL 1.2 ..."),
              std::string::npos);
    EXPECT_NE(downgrades[1].find("GLXvorn: No glDrawRangeElements(), downgrading to GL 1.1 ..."),
              std::string::npos);
    EXPECT_TRUE(matching(lower.lines, "glSampleCoverage").empty());
    EXPECT_EQ(matching(lower.lines, "GLXvorn: No glColorTable() for GL_ARB_imaging ...").size(),
              1u);
    // The program's own hooks are absent from every library and never told.
    EXPECT_TRUE(matching(lower.lines, "glDummyFunc").empty());
    EXPECT_TRUE(matching(lower.lines, "doNothing1").empty());
    ASSERT_NE(lower.instance->library, nullptr);
    EXPECT_EQ(dGLLane(lower.instance.get()).currentTag, 0u);

    // A missing function with a result answers 0 or NULL.
    const DglEntryPoints &gl = lower.instance->entryPoints;
    EXPECT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), 0u);
    EXPECT_EQ(gl.glMapBufferRange(GL_ARRAY_BUFFER, 0, 16, GL_MAP_READ_BIT), nullptr);
    gl.glDummyFunc1();
    // Present names are the library's own.
    void *handle = dlopen(ORT_STUBGL_LOWER, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ((void *)gl.glCallList, dlsym(handle, "glCallList"));
    // The library's Xlib reports its errors to the program's handler.
    EXPECT_EQ(*(void **)dlsym(handle, "stubglErrorHandler"), (void *)xtgtErrorHandler);
    dlclose(handle);
}

TEST(GlLoader, AMissingNameFailsTheLoadOnlyAboveItsVersion)
{
    struct Case {
        GlVersionCode served;
        const char *failure; // NULL: loads
    } cases[] = {
        {67, "No glBegin() in " ORT_STUBGL_SPARSE " ("},
        {65, "No glBegin() in " ORT_STUBGL_SPARSE " ("},
        // GL 1.0 served: nothing is fatal; the GL 1.1 miss is below it.
        {64, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.served);
        Loaded sparse = load(ORT_STUBGL_SPARSE, c.served);
        if (c.failure) {
            ASSERT_NE(sparse.message, nullptr);
            EXPECT_EQ(std::string(sparse.message).rfind(c.failure, 0), 0u) << sparse.message;
            EXPECT_EQ(sparse.instance->library, nullptr);
        } else {
            EXPECT_EQ(sparse.message, nullptr) << sparse.message;
            EXPECT_TRUE(matching(sparse.lines, "downgrading").empty());
            sparse.instance->entryPoints.glBegin(GL_POINTS);
        }
    }
}

TEST(GlLoader, TheSystemLibraryServesGl13WithoutADowngrade)
{
    Loaded real = load("libGL:libGL.so.1", 67);
    ASSERT_EQ(real.message, nullptr) << real.message;
    EXPECT_TRUE(matching(real.lines, "downgrading").empty());
    EXPECT_EQ(matching(real.lines, "GLXvorn: Loading libGL:libGL.so.1 ...").size(), 1u);
    EXPECT_NE(real.instance->entryPoints.glXCreateContext, nullptr);
}

TEST(GlLoader, AListWithoutALoadableLibraryIsRefused)
{
    Loaded none = load("NoSuchGl:/no/such/libGL.so", 67);
    ASSERT_NE(none.message, nullptr);
    EXPECT_EQ(std::string(none.message).rfind("Can't open library '/no/such/libGL.so': ", 0), 0u)
        << none.message;
    EXPECT_EQ(none.instance->library, nullptr);
}

} // namespace
