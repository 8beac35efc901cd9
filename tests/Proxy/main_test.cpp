// The program as its users start it: the version report through the wrapper
// script, the required environment, configuration failures and how far
// start-up gets. The program is the one built beside this test program
// (build/<dir>/bin); the wrapper is the checkout's bin/ortrellormedis.
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/system.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string programPath()
{
    return ORT_PROGRAM_PATH;
}

std::string checkoutPath()
{
    return ORT_CHECKOUT_PATH;
}

struct RunResult {
    int status = -1; // exit status, -1 when a signal ended it
    std::string output;
    std::string errors;
};

std::string readAll(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t count;
    while ((count = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, size_t(count));
    return text;
}

// Runs the program with exactly the environment given (PATH added).
RunResult run(const std::string &program, const std::vector<std::string> &arguments,
              std::vector<std::string> environment)
{
    environment.push_back(std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(NULL);
    std::vector<char *> envp;
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(NULL);
    char outputName[] = "/tmp/ortmainoutXXXXXX";
    char errorName[] = "/tmp/ortmainerrXXXXXX";
    int output = mkstemp(outputName), errors = mkstemp(errorName);
    unlink(outputName);
    unlink(errorName);
    RunResult result;
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(output, 1);
        dup2(errors, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    lseek(output, 0, SEEK_SET);
    lseek(errors, 0, SEEK_SET);
    result.output = readAll(output);
    result.errors = readAll(errors);
    close(output);
    close(errors);
    return result;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

// The platform the running machine reports, in the version report's form:
// what a native build was built for.
std::string builtFor()
{
    utsname names{};
    uname(&names);
    std::string machine = names.machine;
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
        machine = "x86_32";
    else if (machine.rfind("arm", 0) == 0)
        machine = "arm";
    return "Linux (" + machine + ")";
}

class TempDirectory {
public:
    TempDirectory()
    {
        char name[] = "/tmp/ortmainXXXXXX";
        if (mkdtemp(name))
            path = name;
    }
    ~TempDirectory()
    {
        if (!path.empty())
            system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

std::string fileText(const std::string &path)
{
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

TEST(ProgramStart, VersionReportThroughTheWrapper)
{
    std::string checkout = checkoutPath();
    RunResult result = run(checkout + "/bin/ortrellormedis", {"--version"},
                           {"ORTRELLORMEDIS_PROGRAM=" + programPath()});
    ASSERT_EQ(result.status, 0) << result.errors;
    // The files the report names are the checkout's own.
    std::string manual = checkout + "/share/manual/index.html";
    std::string profiles = checkout + "/etc/multimedia.profiles";
    EXPECT_EQ(access(manual.c_str(), R_OK), 0) << manual;
    EXPECT_EQ(access(profiles.c_str(), R_OK), 0) << profiles;
    procRaiseLimits();
    std::vector<std::string> expected = {
        " ",
        "     Version: ortrellormedis 8.1.20210817 for " + builtFor(),
        "", // revision, checked below
        std::string("      Manual: ") + msgWrap(manual.c_str()),
        std::string("  Multimedia: ") + msgWrap((profiles + " (1.0-1)").c_str()),
        // In a checkout the wrapper keeps variable data under build/.
        std::string("   Log dest.: ") +
            msgWrap((checkout + "/build/var/logs/ortrellormedis-" + hostUserName() + "-0.log").c_str()),
        std::string("    Platform: ") + hostPlatform() + " " + hostKernelRelease(),
        std::string("      Limits: ") + msgWrap(procResourceSummary()),
        " ",
    };
    std::string joined;
    for (const std::string &line : expected)
        joined += line + "\n";
    std::vector<std::string> got = lines(result.output);
    ASSERT_GE(got.size(), 3u);
    // Labels are right-aligned so that every value starts in column 15.
    EXPECT_TRUE(got[2].rfind("    Revision: ", 0) == 0 && got[2].size() == 14 + 40) << got[2];
    got[2] = "";
    std::string gotJoined;
    for (const std::string &line : got)
        gotJoined += line + "\n";
    EXPECT_EQ(gotJoined, joined);
}

// The environment the wrapper hands the program: the multimedia profiles and
// the conversions' support files of the installation, what the caller set
// kept.
TEST(ProgramStart, TheWrapperNamesTheMultimediaFiles)
{
    std::string checkout = checkoutPath();
    struct Case {
        const char *name;
        std::vector<std::string> environment;
        std::string profiles, support;
    } cases[] = {
        {"checkout", {}, checkout + "/etc/multimedia.profiles", checkout + "/build/var"},
        {"installation etc", {"ORTRELLORMEDIS_ETC=/opt/ort/etc"}, "/opt/ort/etc/multimedia.profiles",
         "/opt/ort/etc"},
        {"chosen by the caller",
         {"XMULTIMEDIA_PROFILES=/p/profiles", "XMULTIMEDIA_SUPPORT=/s"}, "/p/profiles", "/s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment = c.environment;
        environment.push_back("ORTRELLORMEDIS_PROGRAM=/usr/bin/env");
        RunResult result = run(checkout + "/bin/ortrellormedis", {}, environment);
        ASSERT_EQ(result.status, 0) << result.errors;
        std::vector<std::string> got = lines(result.output);
        auto has = [&](const std::string &line) {
            return std::find(got.begin(), got.end(), line) != got.end();
        };
        EXPECT_TRUE(has("XMULTIMEDIA_PROFILES=" + c.profiles)) << result.output;
        EXPECT_TRUE(has("XMULTIMEDIA_SUPPORT=" + c.support)) << result.output;
    }
}

TEST(ProgramStart, VersionArgumentsNeedNoEnvironment)
{
    const char *arguments[] = {"--version", "-version", "--info", "-info", "--VERSION"};
    for (const char *argument : arguments) {
        SCOPED_TRACE(argument);
        RunResult result = run(programPath(), {argument}, {});
        EXPECT_EQ(result.status, 0) << result.errors;
        std::vector<std::string> got = lines(result.output);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[1], "     Version: ortrellormedis 8.1.20210817 for " + builtFor());
    }
    // Only as the only argument.
    RunResult result = run(programPath(), {"--version", "--info"}, {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
}

// The words that ask for help print the usage, with the manual's path the
// wrapper gives, and need no environment; only as the only argument.
TEST(ProgramStart, HelpPrintsTheUsage)
{
    std::string manual = checkoutPath() + "/share/manual/index.html";
    RunResult wrapped = run(checkoutPath() + "/bin/ortrellormedis", {"--help"},
                            {"ORTRELLORMEDIS_PROGRAM=" + programPath()});
    EXPECT_EQ(wrapped.status, 0) << wrapped.errors;
    EXPECT_EQ(wrapped.errors, "");
    std::vector<std::string> got = lines(wrapped.output);
    ASSERT_GE(got.size(), 3u) << wrapped.output;
    EXPECT_EQ(got[0], "Usage: ortrellormedis [:DISPLAY] [CONFIGURATION ...]");
    EXPECT_EQ(got[1], "       ortrellormedis --version | --help");
    EXPECT_EQ(got.back(), "Manual: " + manual);
    for (const char *part : {"\n  screen main display :0 tags anyScreen ", "\n  log FILE ",
                             "\n  logTypes +XClients +progress ", "\n  noReset on ",
                             "\n  source FILE ", "\n--version prints the version"})
        EXPECT_NE(wrapped.output.find(part), std::string::npos) << part;
    for (const char *argument : {"--help", "-help", "-h", "--HELP"}) {
        SCOPED_TRACE(argument);
        RunResult result = run(programPath(), {argument}, {});
        EXPECT_EQ(result.status, 0) << result.errors;
        EXPECT_EQ(result.output.rfind("Usage: ortrellormedis [:DISPLAY]", 0), 0u) << result.output;
    }
    RunResult two = run(programPath(), {"--help", "--version"}, {});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.output, "");
}

TEST(ProgramStart, MultimediaLineCountsProfiles)
{
    TempDirectory directory;
    std::string profiles = directory.path + "/profiles";
    std::ofstream(profiles) << "Name = one\nkey = value\nName = two\n";
    RunResult result = run(programPath(), {"-info"}, {"XMULTIMEDIA_PROFILES=" + profiles});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("\n  Multimedia: " + profiles + " (1.0-2)\n"), std::string::npos)
        << result.output;
}

TEST(ProgramStart, MissingInstallationVariables)
{
    struct Case {
        const char *name;
        std::vector<std::string> environment;
        const char *message;
    } cases[] = {
        {"no home", {}, "Environment variable *_HOME not set - Be sure to start the wrapper script"},
        {"an empty home counts as set", {"ORTRELLORMEDIS_HOME="},
         "Environment variable *_ETC not set - Be sure to start the wrapper script"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult result = run(programPath(), {}, c.environment);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
    }
}

// The configured log keeps the failure, and the terminal shows it too.
TEST(ProgramStart, ConfigurationFailureGoesToTheConfiguredLogAndToStandardError)
{
    TempDirectory directory;
    std::string log = directory.path + "/chosen.log";
    std::string broken = directory.path + "/broken.conf";
    std::ofstream(broken) << "noReset on\nnice abc\n";
    const std::string niceTakes = "(accepted: a decimal integer, or hexadecimal after 0x, or octal after 0)";
    std::vector<std::string> environment = {"ORTRELLORMEDIS_HOME=" + directory.path,
                                            "ORTRELLORMEDIS_ETC=" + directory.path};
    RunResult toFile = run(programPath(), {"log", log, "nice", "abc"}, environment);
    EXPECT_EQ(toFile.status, 1);
    EXPECT_EQ(toFile.errors,
              "ortrellormedis: Invalid value 'abc' for statement nice " + niceTakes +
                  " in command-line parameter, line 1\n");
    EXPECT_NE(fileText(log).find("EXITED: Invalid value 'abc' for statement nice " + niceTakes +
                                 " in command-line parameter, line 1"),
              std::string::npos)
        << fileText(log);
    // Where the log is standard error, the failure is there once.
    RunResult inFile = run(programPath(), {"log", "stderr", broken}, environment);
    EXPECT_EQ(inFile.status, 1);
    std::string message = "Invalid value 'abc' for statement nice " + niceTakes + " in " + broken + ", line 2";
    size_t first = inFile.errors.find(message);
    EXPECT_NE(first, std::string::npos) << inFile.errors;
    EXPECT_EQ(inFile.errors.find(message, first + 1), std::string::npos) << inFile.errors;
}

// What a new user types first: the options of other servers, a misspelt
// word before "log stderr" and a wrong value end the start before the log
// is set, so the failure lands in the default log file, and on the terminal
// as one line.
TEST(ProgramStart, AFailedStartIsExplainedOnStandardError)
{
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {"a misspelt word", {":7", "noRest", "on", "log", "stderr"},
         "Syntax error or no configuration file 'noRest' in command-line parameter, line 1"},
        {"-auth", {"-auth", "x"}, "Syntax error or no configuration file '-auth' in command-line parameter, line 1"},
        {"a wrong log type", {"logTypes", "+XClient"},
         "Invalid value '+XClient' for statement logTypes (accepted: all, none, XErrors, ExtensionDetails, "
         "ClientNames, XHints, XClients, progress, verbose, RANDR, each also with + or -) in command-line "
         "parameter, line 1"},
        {"-ac", {"-ac"}, "Syntax error or no configuration file '-ac' in command-line parameter, line 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory directory;
        RunResult result = run(programPath(), c.arguments,
                               {"ORTRELLORMEDIS_HOME=" + directory.path, "ORTRELLORMEDIS_ETC=" + directory.path});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.errors, std::string("ortrellormedis: ") + c.message + "\n");
        EXPECT_EQ(result.output, "");
        std::string log = fileText(directory.path + "/ortrellormedis-" + hostUserName() + "-0.log");
        EXPECT_NE(log.find(std::string("EXITED: ") + c.message), std::string::npos) << log;
    }
}

// A log file that cannot be written leaves the log on the terminal, with a
// word of why.
TEST(ProgramStart, AnUnwritableLogPathIsWarnedOf)
{
    TempDirectory directory;
    std::string log = directory.path + "/no/such/directory/proxy.log";
    RunResult result = run(programPath(), {"log", log, "nice", "abc"},
                           {"ORTRELLORMEDIS_HOME=" + directory.path, "ORTRELLORMEDIS_ETC=" + directory.path});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("WARNING: Cannot open log file " + log +
                                 " (No such file or directory) - Logging to stderr\n"),
              std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("EXITED: Invalid value 'abc' for statement nice"), std::string::npos)
        << result.errors;
    // The log is on the terminal already: no second copy of the failure.
    EXPECT_EQ(result.errors.find("ortrellormedis: Invalid value"), std::string::npos) << result.errors;
}

// Start-up listens on its display and ends, with status 1, where the real
// display cannot be reached within the connect time-out.
TEST(ProgramStart, StartUpListensThenStopsWithoutTheRealDisplay)
{
    TempDirectory directory;
    std::string display, connection;
    RunResult result;
    // Another test may take the free number first: then the next one.
    for (int attempt = 0, first = 700 + getpid() % 250; attempt < 5; attempt++) {
        int number = xvfbFreeDisplayNumber(first + 7 * attempt);
        ASSERT_GE(number, 0);
        display = ":" + std::to_string(number);
        // Locked, so that no server of a test beside this one answers there.
        DisplayNumberLock unreachable(number + 1);
        ASSERT_GE(unreachable.number(), 0);
        connection = unreachable.display();
        result = run(programPath(),
                     {display, "log", "stderr", "logTypes", "progress", "serverAuthorization", "none",
                      "connectTimeout", "1", "screen", "s", "display", connection + ".0"},
                     {"ORTRELLORMEDIS_HOME=" + directory.path, "ORTRELLORMEDIS_ETC=" + directory.path});
        if (result.errors.find("Can't establish listening port") == std::string::npos)
            break;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("Starting ortrellormedis (options "), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find(") on " + display + " as "), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find(display + " log stderr logTypes progress serverAuthorization none "),
              std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("Connecting to display " + connection + " for 1000 ms..."), std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("Can't connect to display '" + connection + "' for 1 seconds"), std::string::npos)
        << result.errors;
}

} // namespace
