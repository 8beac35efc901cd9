// Xext/plugin_test.cpp - the library loader with libraries the test does not
// link: the system's GL library (kept open: unloading it breaks a later
// XCloseDisplay) and a small library of the tests' own, which shows that
// users are counted, that two names of one library share a record, and that
// the last release really unloads it.
#include "Xext/plugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const std::string fixture = ORT_PLUGIN_FIXTURE;

bool listed(const LoadedLibrary *library)
{
    for (LoadedLibrary *entry = loadedLibraries; entry; entry = entry->next)
        if (entry == library)
            return true;
    return false;
}

// Whether the system's loader still holds the fixture.
bool fixtureLoaded()
{
    void *handle = dlopen(fixture.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != NULL;
}

bool startsWith(const char *text, const std::string &prefix)
{
    return text && std::string(text).rfind(prefix, 0) == 0;
}

TEST(PluginLoad, EntriesThatCannotBeOpenedSayWhichNameWasTried)
{
    struct Case {
        const char *list;
        const char *message; // the whole text, or its start up to the loader's reason
    } cases[] = {
        {"", "No library name given"},
        {":", "No library name given"},
        {"NoSuchPlugin", "Can't open library 'libNoSuchPlugin.so': "},
        {"libNoSuchPlugin", "Can't open library 'libNoSuchPlugin': "},
        {"NoSuchPlugin.so", "Can't open library 'NoSuchPlugin.so': "},
        {"NoSuchPlugin.SO", "Can't open library 'NoSuchPlugin.SO': "},
        {"NoSuchPlugin.so.1", "Can't open library 'libNoSuchPlugin.so.1.so': "},
        {"/no/such/plugin", "Can't open library '/no/such/plugin': "},
        {"NoSuchA:NoSuchB", "Can't open library 'libNoSuchB.so': "},
        {"NoSuchA:", "Can't open library 'libNoSuchA.so': "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        LoadedLibrary *library = NULL;
        const char *message = pluginLoadLibrary(c.list, 0, &library);
        EXPECT_TRUE(startsWith(message, c.message)) << (message ? message : "NULL");
        EXPECT_EQ(library, nullptr);
    }
}

TEST(PluginLoad, TheGlLibraryAfterAnEntryThatFails)
{
    LoadedLibrary *gl = NULL;
    ASSERT_EQ(pluginLoadLibrary("NoSuchPlugin:libGL.so.1", pluginNeverClose, &gl), nullptr);
    ASSERT_NE(gl, nullptr);
    EXPECT_STREQ(pluginLibraryPath(gl), "libGL.so.1");
    EXPECT_EQ(gl->flags, pluginNeverClose);
    uint16_t users = gl->extraUsers; // another test may hold it already

    LoadedLibrary *again = NULL;
    ASSERT_EQ(pluginLoadLibrary("libGL.so.1", pluginNeverClose, &again), nullptr);
    EXPECT_EQ(again, gl);
    EXPECT_EQ(gl->extraUsers, users + 1);

    void *symbol = NULL;
    EXPECT_EQ(pluginResolveSymbol(gl, "glXGetProcAddress", &symbol), nullptr);
    EXPECT_NE(symbol, nullptr);
    EXPECT_NE(symbol, (void *)pluginEmptyFunction);
    const char *message = pluginResolveSymbol(gl, "glNoSuchFunction", &symbol);
    EXPECT_TRUE(startsWith(message, "No glNoSuchFunction() in libGL.so.1 (")) << message;
    EXPECT_NE(std::string(message).find("glNoSuchFunction"), std::string::npos);
    ASSERT_EQ(symbol, (void *)pluginEmptyFunction);
    ((void (*)())symbol)(); // may be called

    // Released by both users, it stays open and listed.
    EXPECT_EQ(pluginReleaseLibrary(again), nullptr);
    EXPECT_EQ(pluginReleaseLibrary(gl), nullptr);
    EXPECT_TRUE(listed(gl));
    EXPECT_EQ(gl->extraUsers, users > 0 ? users - 1 : 0);
}

TEST(PluginLoad, UsersShareOneRecordUntilTheLastReleaseUnloadsIt)
{
    ASSERT_FALSE(fixtureLoaded());
    LoadedLibrary *first = NULL, *second = NULL, *linked = NULL;
    ASSERT_EQ(pluginLoadLibrary(fixture.c_str(), pluginBindNow, &first), nullptr);
    EXPECT_EQ(pluginLibraryPath(first), fixture);
    EXPECT_EQ(first->extraUsers, 0);
    ASSERT_EQ(pluginLoadLibrary(("NoSuchPlugin:" + fixture).c_str(), 0, &second), nullptr);
    EXPECT_EQ(second, first);

    // Another name of the same file: the loader hands out the same handle.
    char directory[] = "/tmp/plugin-test-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string link = std::string(directory) + "/libalias.so";
    ASSERT_EQ(symlink(fixture.c_str(), link.c_str()), 0);
    ASSERT_EQ(pluginLoadLibrary(link.c_str(), 0, &linked), nullptr);
    unlink(link.c_str());
    rmdir(directory);
    EXPECT_EQ(linked, first);
    EXPECT_EQ(first->extraUsers, 2);
    EXPECT_EQ(pluginLibraryPath(first), fixture);

    void *symbol = NULL;
    ASSERT_EQ(pluginResolveSymbol(first, "pluginFixtureAnswer", &symbol), nullptr);
    EXPECT_EQ(((int (*)())symbol)(), 42);

    EXPECT_EQ(pluginReleaseLibrary(linked), nullptr);
    EXPECT_EQ(pluginReleaseLibrary(second), nullptr);
    EXPECT_TRUE(listed(first));
    EXPECT_TRUE(fixtureLoaded());
    EXPECT_EQ(pluginReleaseLibrary(first), nullptr);
    EXPECT_FALSE(listed(first));
    EXPECT_FALSE(fixtureLoaded()) << "every handle of the loader was closed";
}

// The fixture's path padded with slashes in front to n characters: the same
// file under a name of that length.
std::string padded(size_t n)
{
    return std::string(n - fixture.size(), '/') + fixture;
}

TEST(PluginLoad, LongEntriesAreCutWherePathsEnd)
{
    ASSERT_LT(fixture.size(), pluginPathMax);
    const std::string longest = padded(pluginPathMax);
    struct Case {
        const char *name;
        std::string list;
        std::string path; // of the record; empty: nothing opens
    } cases[] = {
        {"the longest name", longest, longest},
        {"one more, last", longest + "X", longest},
        {"one more, before another", longest + "X:NoSuchPlugin", longest},
        {"far longer, before another", std::string(20000, '/') + "X:" + fixture, fixture},
        {"cut inside the name", padded(pluginPathMax + 1), ""},
        {"cut inside the name, before another", padded(pluginPathMax + 1) + ":NoSuchPlugin", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoadedLibrary *library = NULL;
        const char *message = pluginLoadLibrary(c.list.c_str(), 0, &library);
        if (c.path.empty()) {
            EXPECT_TRUE(startsWith(message, "Can't open library '")) << message;
            EXPECT_EQ(library, nullptr);
            continue;
        }
        ASSERT_EQ(message, nullptr) << message;
        EXPECT_EQ(pluginLibraryPath(library), c.path);
        EXPECT_EQ(pluginReleaseLibrary(library), nullptr);
        EXPECT_FALSE(fixtureLoaded());
    }
}

} // namespace
