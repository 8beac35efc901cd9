// Multimedia profiles as the version report and the extensions read them.
// Profiles load once per process, so every case runs in a child of its own.
#include "encoding/multimedia.h"
#include "runtime/logging.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool checksPassed = true;

void expectText(const char *what, const char *actual, const char *expected)
{
    bool same =
        actual == NULL ? expected == NULL : expected != NULL && strcmp(actual, expected) == 0;
    if (!same) {
        fprintf(stderr, "%s: got '%s', expected '%s'\n", what, actual ? actual : "(none)",
                expected ? expected : "(none)");
        checksPassed = false;
    }
}

// The child of a process whose earlier tests may have read the profiles
// already (the extension inits of a test road do): it reads them afresh.
void startChild()
{
    static char program[] = "ortrellormedis";
    static char *argv[] = {program, NULL};
    logInit(1, argv, "8.1", "0");
    mmUnloadProfiles();
}

const char *settingOf(const char *profile, const char *key)
{
    const MultimediaProfile *found = mmLookupProfile(profile);
    return found ? mmSettingsValue(found->settings, key) : "(no profile)";
}

class MultimediaProfiles : public ::testing::Test {
protected:
    char directory[32] = "/tmp/ortmmXXXXXX";
    std::string path;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(directory), nullptr);
        path = std::string(directory) + "/profiles";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(directory);
    }
    void write(const char *text)
    {
        FILE *stream = fopen(path.c_str(), "w");
        ASSERT_NE(stream, nullptr);
        fputs(text, stream);
        fclose(stream);
    }
};

TEST_F(MultimediaProfiles, MissingVariableOrFile)
{
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            unsetenv("XMULTIMEDIA_PROFILES");
            expectText("unset", mmLoadProfiles(),
                       "Environment variable XMULTIMEDIA_PROFILES not set - Be sure to start the "
                       "wrapper script");
            setenv("XMULTIMEDIA_PROFILES", "/nonexistent/profiles", 1);
            expectText("loaded once", mmLoadProfiles(),
                       "Environment variable XMULTIMEDIA_PROFILES not set - Be sure to start the "
                       "wrapper script");
            _exit(checksPassed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            setenv("XMULTIMEDIA_PROFILES", "/nonexistent/profiles", 1);
            const char *message = mmLoadProfiles();
            fprintf(stderr, "%s\n", message ? message : "(none)");
            _exit(message != NULL ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Can't open file '/nonexistent/profiles'");
}

TEST_F(MultimediaProfiles, NamesAliasesConditionsAndIncludes)
{
    write("# the defaults first\n"
          "ignored = before any profile\n"
          "Name = QVTdefaultSettings\n"
          "QVTprofilesVersion = 2.5\n"
          "withAudio = 1\n"
          "without = 0\n"
          "Name = audio\n"
          "Alias = mic\n"
          "Alias = sound\n"
          "Alias = speaker\n"
          "QVTcontentType = audio/pcm16le\n"
          "Linux:QVTreadPath = /dev/dsp\n"
          "withAudio:QVTaudioChannels = 2\n"
          "without:QVTaudioSampleRate = 8000 QVTaudioBalance = 50 withAudio:QVTwriteOff = 1\n"
          "unknown:QVTblockSize = 4\n"
          "Name = combined\n"
          "audio =\n"
          "QVTreadSize = 4096\n"
          "nothing =\n"
          "Name = loopA\n"
          "loopB =\n"
          "a = 1\n"
          "Name = loopB\n"
          "loopA =\n"
          "b = 2\n");
    setenv("XMULTIMEDIA_PROFILES", path.c_str(), 1);
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            expectText("load", mmLoadProfiles(), NULL);
            expectText("count", mmGetSetting("QVTprofilesCount"), "5");
            expectText("default profile before built-in", mmGetSetting("QVTprofilesVersion"),
                       "2.5");
            expectText("built-in", mmGetSetting("QVTlibName"), "ZUDuv");
            expectText("path", mmGetSetting("QVTprofilesPath"), path.c_str());
            expectText("unknown key", mmGetSetting("nothingLikeThis"), "");
            expectText("second alias replaced", mmLookupProfile("sound") ? "found" : NULL, NULL);
            expectText("by alias", settingOf("speaker", "QVTcontentType"), "audio/pcm16le");
            expectText("condition Linux", settingOf("mic", "QVTreadPath"), "/dev/dsp");
            expectText("condition set", settingOf("audio", "QVTaudioChannels"), "2");
            expectText("condition 0", settingOf("audio", "QVTaudioSampleRate"), NULL);
            expectText("rest of the line skipped", settingOf("audio", "QVTaudioBalance"), NULL);
            expectText("own condition on the line", settingOf("audio", "QVTwriteOff"), "1");
            expectText("undefined condition", settingOf("audio", "QVTblockSize"), NULL);
            expectText("before any profile", settingOf("audio", "ignored"), NULL);
            expectText("include", settingOf("combined", "QVTreadPath"), "/dev/dsp");
            expectText("own after include", settingOf("combined", "QVTreadSize"), "4096");
            expectText("unknown include dropped", settingOf("combined", "nothing"), NULL);
            expectText("cycle own", settingOf("loopA", "a"), "1");
            expectText("cycle other", settingOf("loopA", "b"), "2");
            _exit(checksPassed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MultimediaProfiles, AnIncludeCycleIsReportedAndDropped)
{
    write("Name = loopA\nloopB =\na = 1\nName = loopB\nloopA =\nb = 2\n");
    setenv("XMULTIMEDIA_PROFILES", path.c_str(), 1);
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            expectText("load", mmLoadProfiles(), NULL);
            expectText("a's own", settingOf("loopA", "a"), "1");
            expectText("a's include", settingOf("loopA", "b"), "2");
            expectText("b's include", settingOf("loopB", "a"), "1");
            _exit(checksPassed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "Multimedia profile 'loopB' includes 'loopA' again: include cycle dropped");
}

// Expanded settings are bounded: a profile past the bounds fails the load
// with its name, and then no profile is loaded; unloading reads afresh.
TEST_F(MultimediaProfiles, ExpansionStaysWithinItsBounds)
{
    // "k\0" + value + "\0" + the closing empty key: 4092 characters fill 4096.
    const std::string fits = "Name = big\nk=" + std::string(4092, 'v') + "\n";
    const std::string over = "Name = big\nk=" + std::string(4093, 'v') + "\n";
    const std::string half = "Name = half\nk=" + std::string(2100, 'v') + "\n";
    std::string doubling; // each level includes the next twice: 2^30 includes unbounded
    for (int level = 0; level < 30; level++)
        doubling += "Name = p" + std::to_string(level) + "\np" + std::to_string(level + 1) +
                    "=\np" + std::to_string(level + 1) + "=\n";
    struct Case {
        const char *name;
        std::string text;
        const char *result;
        const char *present; // a profile that the load leaves, or NULL
    };
    const Case cases[] = {
        {"exactly full", fits, NULL, "big"},
        {"one byte over", over, "Invalid multimedia profile 'big': its settings exceed 4096 bytes",
         NULL},
        {"over through includes", half + "Name = twice\nhalf=\nhalf=\n",
         "Invalid multimedia profile 'twice': its settings exceed 4096 bytes", NULL},
        {"includes without end", doubling,
         "Invalid multimedia profile 'p0': more than 256 includes", NULL},
        {"a good file after the bad ones", half, NULL, "half"},
    };
    fflush(NULL);
    EXPECT_EXIT(
        {
            startChild();
            setenv("XMULTIMEDIA_PROFILES", path.c_str(), 1);
            for (const Case &c : cases) {
                write(c.text.c_str());
                mmUnloadProfiles();
                expectText(c.name, mmLoadProfiles(), c.result);
                expectText(c.name, mmGetSetting("QVTprofilesCount"), c.present ? "1" : "0");
                if (c.present)
                    expectText(c.name, settingOf(c.present, "k") ? "k" : NULL, "k");
                else
                    expectText(c.name, mmLookupProfile("half") ? "half" : NULL, NULL);
            }
            _exit(checksPassed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
