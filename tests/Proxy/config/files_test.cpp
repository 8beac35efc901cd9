#include "Proxy/config/files.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"
#include "runtime/system.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sets or unsets the installation variables for one test and puts the
// process's own values back afterwards.
class InstallEnv : public ::testing::Test {
protected:
    static constexpr const char *names[] = {"ORTRELLORMEDIS_HOME", "ORTRELLORMEDIS_ETC",
                                            "ORTRELLORMEDIS_VAR"};
    std::string saved[3];
    bool had[3] = {};

    void SetUp() override
    {
        for (int i = 0; i < 3; i++) {
            const char *value = getenv(names[i]);
            had[i] = value != NULL;
            if (had[i])
                saved[i] = value;
            unsetenv(names[i]);
        }
        static char program[] = "p";
        static char *argv[] = {program, NULL};
        logInit(1, argv, filesVersionString(), filesRevisionString());
    }
    void TearDown() override
    {
        for (int i = 0; i < 3; i++) {
            if (had[i])
                setenv(names[i], saved[i].c_str(), 1);
            else
                unsetenv(names[i]);
        }
    }
};

TEST_F(InstallEnv, DefaultLogPathFollowsVarThenEtc)
{
    // The display number is the listeners' (0 until they set it).
    std::string user = hostUserName();
    uint16_t saved = proxyDisplayNumber;
    proxyDisplayNumber = 0;
    setenv("ORTRELLORMEDIS_VAR", "/v/", 1);
    setenv("ORTRELLORMEDIS_ETC", "/e", 1);
    EXPECT_EQ(std::string(filesLogPath()), "/v/logs/p-" + user + "-0.log");
    unsetenv("ORTRELLORMEDIS_VAR");
    EXPECT_EQ(std::string(filesLogPath()), "/e/p-" + user + "-0.log");
    unsetenv("ORTRELLORMEDIS_ETC");
    EXPECT_STREQ(filesLogPath(), "stderr");
    setenv("ORTRELLORMEDIS_ETC", "/e", 1);
    proxyDisplayNumber = 7;
    EXPECT_EQ(std::string(filesLogPath()), "/e/p-" + user + "-7.log");
    proxyDisplayNumber = saved;
}

TEST_F(InstallEnv, ResolvePathKinds)
{
    setenv("ORTRELLORMEDIS_HOME", "/h", 1);
    setenv("ORTRELLORMEDIS_ETC", "/e/", 1);
    struct Case {
        int kind;
        const char *name;
        const char *expected;
    } cases[] = {
        {filesKindBin, "x", "/h/bin/x"},
        {filesKindLocale, "de", "/h/share/locale/de"},
        {filesKindManual, "index.html", "/h/share/manual/index.html"},
        {filesKindEtc, "conf", "/e/conf"},
        {filesKindLog, "a.log", "/e/a.log"},
        {filesKindVar, "w", "/e/w"},
        {filesKindBin, "/abs/name", "/abs/name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[filesPathSize];
        EXPECT_EQ(filesResolvePath(c.name, c.kind, buffer), nullptr);
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST_F(InstallEnv, MissingVariablesAreNamed)
{
    char buffer[filesPathSize];
    EXPECT_STREQ(filesResolvePath("x", filesKindBin, buffer),
                 "Environment variable *_HOME not set - Be sure to start the wrapper script");
    EXPECT_STREQ(filesResolvePath("x", filesKindEtc, buffer),
                 "Environment variable *_ETC not set - Be sure to start the wrapper script");
    EXPECT_STREQ(filesResolvePath("x", filesKindVar, buffer),
                 "Environment variable *_VAR not set - Be sure to start the wrapper script");
    // Absolute names need no variable at all.
    for (int kind = filesKindBin; kind <= filesKindVar; kind++) {
        EXPECT_EQ(filesResolvePath("/x/y", kind, buffer), nullptr);
        EXPECT_STREQ(buffer, "/x/y");
    }
    EXPECT_EQ(filesHomeDir(), nullptr);
    EXPECT_STRNE(filesManualIndex(), "");
}

TEST_F(InstallEnv, TempNamesAreFreshAndInTheVarDirectory)
{
    char directory[] = "/tmp/ortfilesXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    setenv("ORTRELLORMEDIS_VAR", directory, 1);
    char first[filesPathSize], second[filesPathSize];
    ASSERT_EQ(filesResolvePath("plurvXYZ", filesKindTemp, first), nullptr);
    ASSERT_EQ(filesResolvePath("plurvXYZ", filesKindTemp, second), nullptr);
    std::string prefix = std::string(directory) + "/plurv";
    EXPECT_EQ(std::string(first).substr(0, prefix.size()), prefix);
    EXPECT_EQ(strlen(first), prefix.size() + 6);
    EXPECT_STRNE(first, second);
    EXPECT_NE(access(first, F_OK), 0);
    rmdir(directory);
}

TEST(FilesVersion, TextAndProduct)
{
    EXPECT_STREQ(filesVersionString(), "8.1.20210817");
    EXPECT_STREQ(filesProductName(), "OrtrellOrmedis");
    EXPECT_EQ(strlen(filesRevisionString()), 40u);
}

} // namespace
