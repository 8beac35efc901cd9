// The command line as configuration text: the display argument, quoting of
// the arguments, and where a failure is reported.
#include "Proxy/config/files.h"
#include "Proxy/config/plurivoxparser.h"
#include "runtime/logging.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        static char program[] = "ortrellormedis";
        static char *argv[] = {program, NULL};
        logInit(1, argv, "8.1", "0");
    }
    void TearDown() override { confFreeConfig(&proxyConfig); }

    const char *parse(const std::vector<std::string> &arguments)
    {
        std::vector<char *> pointers;
        for (const std::string &argument : arguments)
            pointers.push_back(const_cast<char *>(argument.c_str()));
        return confParseCommandLine(int(pointers.size()), pointers.data(), 1);
    }
};

TEST_F(CommandLine, ArgumentsBecomeConfiguration)
{
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        char *ProxyConfig::*field;
        const char *value;
        const char *firstHead;
    } cases[] = {
        {"a display argument and a screen", {":3", "screen", ":0.0"}, &ProxyConfig::displayName, ":3", ":0.0"},
        {"a display argument alone gets the default head", {":5"}, &ProxyConfig::displayName, ":5", ":1.0"},
        {"without a display argument the display stays :0", {"noReset", "on"}, &ProxyConfig::displayName, ":0", ":1.0"},
        {"an argument with a blank stays one token", {"vendorString", "two words"}, &ProxyConfig::vendorString, "two words", ":1.0"},
        {"an empty argument is an empty value", {"xdmcpHost", ""}, &ProxyConfig::xdmcpHost, "", ":1.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *failure = parse(c.arguments);
        ASSERT_EQ(failure, nullptr) << failure;
        ASSERT_NE(proxyConfig.*c.field, nullptr);
        EXPECT_STREQ(proxyConfig.*c.field, c.value);
        ASSERT_NE(proxyConfig.displays, nullptr);
        EXPECT_STREQ(proxyConfig.displays->name, c.firstHead);
        confFreeConfig(&proxyConfig);
    }
}

TEST_F(CommandLine, FailuresNameTheTextAndLine)
{
    char directory[] = "/tmp/ortcmdlineXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string file = std::string(directory) + "/broken.conf";
    FILE *stream = fopen(file.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    fputs("nice 1\n# a comment\nnice abc\n", stream);
    fclose(stream);
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {"a colon without a digit names a file", {":x"},
         "Syntax error or no configuration file ':x' in command-line parameter, line 1"},
        {"only the first argument names the display", {":3", ":4"},
         "Syntax error or no configuration file ':4' in command-line parameter, line 1"},
        {"an invalid value", {":2", "nice", "abc"},
         "Invalid value 'abc' for statement nice (accepted: a decimal integer, or hexadecimal after 0x, or octal after 0) in command-line parameter, line 1"},
        {"an invalid value in a file", {"source", file}, "Invalid value 'abc' for statement nice (accepted: a decimal integer, or hexadecimal after 0x, or octal after 0) in " + file + ", line 3"},
        {"completion names the placement", {"screen", "a", "westOf", "b"},
         "Unknown meta screen 'b' in command-line parameter, line 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *failure = parse(c.arguments);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(std::string(failure), c.message);
        confFreeConfig(&proxyConfig);
    }
    unlink(file.c_str());
    rmdir(directory);
}

TEST_F(CommandLine, UnknownPathKindCopiesTheName)
{
    char buffer[filesPathSize];
    EXPECT_EQ(filesResolvePath("name", 99, buffer), nullptr);
    EXPECT_STREQ(buffer, "name");
}

} // namespace
