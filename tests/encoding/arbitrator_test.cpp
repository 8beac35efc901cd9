// Encoder profiles: the built-in profile script, scripts of a site's own and
// the ways they fail, and the module `encoder` as scripts see it.
#include "codec_support.h"

#include "encoding/arbitrator.h"
#include "encoding/encode.h"
#include "runtime/threadlib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// The chains of an Encoder as "letter:layer/level ..." text.
std::string chainsOf(Encoder *encoder)
{
    std::string text;
    for (LayerChain *chain = encoder->chains; chain; chain = chain->next) {
        text += text.empty() ? "" : " ";
        text += chain->letter;
        for (int i = 0; i < chain->count; i++)
            text += std::string(i ? "+" : ":") + chain->specs[i].layer->name + "/" +
                    std::to_string(chain->specs[i].level);
    }
    return text;
}

// XENCODING_PROFILE naming a script of the given text while it lives.
struct ScriptFile {
    std::string path = "/tmp/ortrell-profile-" + std::to_string(getpid()) + ".lua";
    explicit ScriptFile(const std::string &text)
    {
        std::ofstream(path) << text;
        setenv("XENCODING_PROFILE", path.c_str(), 1);
    }
    ~ScriptFile()
    {
        unsetenv("XENCODING_PROFILE");
        unlink(path.c_str());
    }
};

// encCreate's text (NULL on success) and the chains it built.
std::string create(const char *profile, std::string *chains = NULL, Encoder **kept = NULL)
{
    Encoder *encoder = NULL;
    const char *error = encCreate(profile, 0, NULL, &encoder);
    if (error)
        return error;
    if (chains)
        *chains = chainsOf(encoder);
    if (kept)
        *kept = encoder;
    else
        EXPECT_EQ(encDestroy(encoder, NULL, 0), nullptr);
    return "";
}

TEST(ArbitratorTest, BuiltInProfiles)
{
    unsetenv("XENCODING_PROFILE");
    const struct {
        const char *profile;
        const char *chains;
    } cases[] = {
        {"strong_compression", "H:S32/2 R:HC3/2 I:HC3/2"},
        {"algorithm=mc1 level=9 compression", "H:S32/9 R:MC1/9 I:MC1/9"},
        {"compression", "H:none/0 R:none/0 I:none/0"},
        {"GZIP_best_compression", "H:S32/9 R:MC1/9 I:MC1/9"},
        {"on", "H:S32/1 R:MC1/1 I:MC1/1"},
        {"encrypted", "H:S32/0 R:RC4/0 I:RC4/0"},
        {"fastcompression", "H:S32/0 R:LC1/0 I:LC1/0"},
        {"medium_compression", "H:S32/0 R:HC3/0 I:HC3/0"},
        {"ultra_compression", "H:S32/6 R:HC3/6 I:HC3/6"},
        {"off", "H:none/0 R:none/0 I:none/0"},
        {"algorithm=zip compression", "H:none/0 R:none/0 I:none/0"},
        // Only the first chain of a class counts; both are built.
        {"on off", "H:S32/1 R:MC1/1 I:MC1/1 H:none/0 R:none/0 I:none/0"},
        // Words end at the first empty one.
        {" strong_compression", "H:none/0 R:none/0 I:none/0"},
        {"on  strong_compression", "H:S32/1 R:MC1/1 I:MC1/1"},
        // A layer name is no profile: its chains come without the script.
        {"hc2", "H:S32/0 R:HC2/0 I:HC2/0"},
    };
    for (const auto &c : cases) {
        std::string chains;
        EXPECT_EQ(create(c.profile, &chains), "") << c.profile;
        EXPECT_EQ(chains, c.chains) << c.profile;
    }
    // "raw" encodes inline although the pool has workers.
    ThreadPool *pool;
    ASSERT_EQ(thrPoolCreate(1, 0, &pool), nullptr);
    Encoder *encoder;
    ASSERT_EQ(encCreate("raw", 0, pool, &encoder), nullptr);
    EXPECT_EQ(chainsOf(encoder), "H:none/0 R:none/0 I:none/0");
    EXPECT_FALSE(encBlockHeadersEnabled(encoder));
    EXPECT_STREQ(encoder->parallelTask->name, "Modified parallel encoder");
    EXPECT_FALSE(encoder->parallelTask->onWorkers);
    encDestroy(encoder, NULL, 0);
    thrPoolFree(pool);
    EXPECT_EQ(create("nosuch"), "Unsupported encoding profile 'nosuch'");
    EXPECT_EQ(create("level=x compression"),
              "Error in setDefaultAlgorithm (arg 3), expected 'int' got 'nil'");
}

TEST(ArbitratorTest, ASitesOwnScript)
{
    ScriptFile script(R"(
        function initialize(handle, version)
            encoder.registerProfile("mine")
            return version == encoder.getInterfaceVersion() and "OK" or "bad version"
        end
        function setupProfile(handle, text)
            if text == "mine" then
                encoder.setDefaultAlgorithm(handle, encoder.algorithmLowComplexity, 3)
                encoder.disableEncodingBlockHeaders(handle)
                encoder.enableEncodingBlockHeaders(handle)
                return "ok"
            end
            return "not mine: " .. text
        end
    )");
    Encoder *encoder;
    ASSERT_EQ(create("mine", NULL, &encoder), "");
    EXPECT_EQ(chainsOf(encoder), "H:S32/3 R:LC1/3 I:LC1/3");
    EXPECT_TRUE(encBlockHeadersEnabled(encoder));
    encDestroy(encoder, NULL, 0);
    EXPECT_EQ(create("strong_compression"), "not mine: strong_compression");
}

TEST(ArbitratorTest, BrokenScriptsFailWithTheirTexts)
{
    const struct {
        const char *name;
        const char *script;
        const char *error;
    } cases[] = {
        {"syntax", "function initialize(", "ScriptFile:1: <name> or '...' expected near '<eof>'"},
        {"raising setupProfile",
         "function initialize() return 'ok' end\n"
         "function setupProfile() error('no profiles today') end",
         "ScriptFile:2: no profiles today"},
        {"initialize refuses", "function initialize() return 'not today' end", "not today"},
        {"no setupProfile", "function initialize() return 'ok' end", "attempt to call a nil value"},
        {"setupProfile without text",
         "function initialize() return 'ok' end\nfunction setupProfile() end",
         "setupProfile returned no text"},
        {"argument count",
         "function initialize() return 'ok' end\n"
         "function setupProfile() return encoder.getProductName(1) end",
         "Error in getProductName expected 0..0 args, got 1"},
        {"algorithm of another type",
         "function initialize() return 'ok' end\n"
         "function setupProfile(h) return encoder.setDefaultAlgorithm(h, 'HC3', 0) end",
         "Error in setDefaultAlgorithm (arg 2), expected 'Algorithms' got 'string'"},
        {"handle of another type",
         "function initialize() return 'ok' end\n"
         "function setupProfile(h) return encoder.disableThreads(io.stdout) end",
         "Error in disableThreads (arg 1), expected 'EncodingHandle' got 'void*'"},
        {"unknown algorithm",
         "function initialize() return 'ok' end\n"
         "function setupProfile(h) return encoder.setDefaultAlgorithm(h, 12, 0) end",
         "Unknown algorithm"},
    };
    for (const auto &c : cases) {
        ScriptFile script(c.script);
        std::string expected = c.error;
        size_t at = expected.find("ScriptFile");
        if (at != std::string::npos)
            expected.replace(at, 10, script.path);
        EXPECT_EQ(create("anything"), expected) << c.name;
    }
    setenv("XENCODING_PROFILE", "/nonexistent/profile.lua", 1);
    EXPECT_EQ(create("anything"), "Can't open encoding profile script /nonexistent/profile.lua: "
                                  "No such file or directory");
    setenv("XENCODING_PROFILE", "/tmp", 1);
    EXPECT_EQ(create("anything"), "Can't read encoding profile script /tmp: Is a directory");
    unsetenv("XENCODING_PROFILE");
}

TEST(ArbitratorTest, ModuleFunctionsAsScriptsSeeThem)
{
    ScriptFile script(R"(
        function initialize() return "ok" end
        function setupProfile(handle, text)
            local got = table.concat({
                encoder.getProductName(), encoder.getInterfaceVersion(),
                encoder.getInterfaceVersionString(), encoder.datatypeXPutImage(1, 2, 3, 4, 5, 6),
                encoder.datatypeHeader, encoder.datatypeXRequests,
                encoder.algorithmHighComplexity3, encoder.algorithmAdler32Checksum,
                encoder.setDefaultAlgorithm(handle, encoder.algorithmS32LE, 1)}, "|")
            return got
        end
    )");
    EXPECT_EQ(create("x"), "OrtrellOrmedis|1000|EncoderLib Interface Version 1.0|I1x2x3 4 5 6|"
                           "H|R|10|11|ok");
}

// The profile list is filled once per process, so its cases run in a new
// process of this program each: FreshProcess tests run only there.
bool passesInFreshProcess(const char *testName)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return false;
    self[n] = '\0';
    std::string command = std::string("ORT_FRESH_PROCESS=1 '") + self +
                          "' --gtest_filter=FreshProcess." + testName + " 2>&1";
    FILE *child = popen(command.c_str(), "r");
    std::string output;
    char piece[512];
    while (child && fgets(piece, sizeof piece, child))
        output += piece;
    int status = child ? pclose(child) : -1;
    EXPECT_EQ(status, 0) << output;
    return status == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

TEST(ArbitratorTest, ProfileNamesAreReadOncePerProcess)
{
    EXPECT_TRUE(passesInFreshProcess("BuiltInNamesThenTheListCloses"));
    EXPECT_TRUE(passesInFreshProcess("AFailingInitializeListsNothing"));
}

TEST(FreshProcess, BuiltInNamesThenTheListCloses)
{
    if (getenv("ORT_FRESH_PROCESS") == NULL)
        GTEST_SKIP() << "runs in a process of its own";
    unsetenv("XENCODING_PROFILE");
    std::string names;
    for (int i = 0; const char *name = encProfileName(i); i++)
        names += std::string(name) + " ";
    EXPECT_EQ(names, "uncompressed fastCompression mediumCompression strongCompression ");
    // A later script registers nothing.
    ScriptFile script("function initialize() encoder.registerProfile('late') return 'ok' end\n"
                      "function setupProfile() return 'ok' end");
    EXPECT_EQ(create("x"), "");
    EXPECT_EQ(encProfileName(4), nullptr);
}

TEST(FreshProcess, AFailingInitializeListsNothing)
{
    if (getenv("ORT_FRESH_PROCESS") == NULL)
        GTEST_SKIP() << "runs in a process of its own";
    ScriptFile script("function initialize(h, v) return v == 1000 and h == nil and 'nope' end");
    EXPECT_EQ(encProfileName(0), nullptr);
    EXPECT_STREQ(arbReadProfiles(), "Can't read encoding profiles: nope");
}

} // namespace
