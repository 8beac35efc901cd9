// Tests of the log: channel table, template expansion, text and XHTML files,
// the status line, hooks, replay, several processes on one file.
#include "runtime/logging.h"

#include "runtime/memory.h"
#include "runtime/system.h"
#include "runtime/timeval.h"
#include "runtime/units.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <link.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const testArgv[] = {"/usr/local/bin/ _ortrell", "-config", "x&y<z"};

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Written out here, independently of the writer, as the file format fixes it.
std::string expectedTrailer()
{
    std::string blanks(76, ' ');
    return blanks + "\n" + blanks + "\n" + blanks + "\n" + blanks + "\n" +
           "</dl></td></tr></table></td><td style=\"background-color:#707070\">&nbsp;</td></tr>"
           "<tr><td>&nbsp;</td><td style=\"background-color:#707070\">&nbsp;</td>"
           "<td style=\"background-color:#707070\">&nbsp;</td></tr></table></body></html>\n";
}

bool wellFormed(const std::string &path)
{
    std::string command = "xmllint --noout '" + path + "' 2>/dev/null";
    return system(command.c_str()) == 0;
}

class LogTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char pattern[] = "/tmp/logtestXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        logInit(3, (char **)testArgv, "8.1.0", "rev42");
    }

    void TearDown() override
    {
        logWriteHook = logWriteEntry;
        logSetDestination("stderr"); // gives the test runner its standard error back
        std::filesystem::remove_all(dir);
    }

    std::string path(const char *name) { return dir + "/" + name; }

    template <typename F> std::string stdoutOf(F action) { return outputOf(STDOUT_FILENO, action); }
    // Standard error as a non-file destination leaves it: descriptor 2.
    template <typename F> std::string stderrOf(F action) { return outputOf(STDERR_FILENO, action); }
    template <typename F> std::string outputOf(int fd, F action)
    {
        std::string captured = path(fd == STDOUT_FILENO ? "stdout.txt" : "stderr.txt");
        fflush(fd == STDOUT_FILENO ? stdout : stderr);
        FILE *capture = fopen(captured.c_str(), "w");
        if (!capture)
            return "(output not captured)";
        int saved = dup(fd);
        dup2(fileno(capture), fd);
        action();
        fflush(fd == STDOUT_FILENO ? stdout : stderr);
        dup2(saved, fd);
        close(saved);
        fclose(capture);
        return readFile(captured);
    }

    // Entries without the daily header and the time column, for exact lines.
    void quiet()
    {
        logIntroChannel->activeTemplate = NULL;
        logTimeChannel->activeTemplate = NULL;
    }
};

// ---- Channels and start-up ----

TEST_F(LogTest, StandardChannels)
{
    struct Row {
        LogChannel *channel;
        const char *lookup;
        LogChannel *parent;
        int level;
        const char *textTemplate;
        bool on;
    };
    const Row rows[] = {
        {logIntroChannel, "INTROS", NULL, LOG_ERR, "INTRO\n", true},
        {logTimeChannel, "times", NULL, LOG_ERR, "TIME\n", true},
        {logFatalChannel, "Fatals", NULL, LOG_ERR, "%EXITED: * (&)\n", true},
        {logErrorChannel, "errors", logFatalChannel, LOG_ERR, "%ERROR @: *\n", true},
        {logWarningChannel, "warnings", logErrorChannel, LOG_WARNING, "%WARNING: *\n", true},
        {logProblemChannel, "problems", logErrorChannel, LOG_WARNING, "%POTENTIAL PROBLEM: * (@)\n", true},
        {logXerrorChannel, "xerrors", logErrorChannel, LOG_NOTICE, "%*\n", true},
        {logNoteChannel, "notes", logWarningChannel, LOG_NOTICE, "%*\n", true},
        {logInfoChannel, "infos", logNoteChannel, LOG_INFO, "*\n", true},
        {logVerboseChannel, "verboses", logInfoChannel, LOG_INFO, "", false},
        {logXclientChannel, "XCLIENTS", logInfoChannel, LOG_INFO, "%*\n", false},
        {logXhintChannel, "Xhints", logInfoChannel, LOG_INFO, "%*\n", false},
        {logStepChannel, "steps", logInfoChannel, LOG_INFO, "%*\n", false},
        {logTraceChannel, "traces", logInfoChannel, LOG_DEBUG, "%*\n", true},
        {logHintChannel, "hints", logInfoChannel, LOG_DEBUG, "%* at @\n", true},
        {logApiChannel, "apis", logInfoChannel, LOG_DEBUG, "%*\n", true},
        {logAssertChannel, "asserts", logInfoChannel, LOG_DEBUG, "%ASSERTION FAILED *\n", true},
        {logBreakpointChannel, "breakpoints", logInfoChannel, LOG_DEBUG, "%BREAKPOINT *\n", true},
    };
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.lookup);
        EXPECT_EQ(r.channel, &logChannels[i]); // table order is status-line order
        EXPECT_EQ(logLookupChannel(r.lookup), r.channel);
        EXPECT_EQ(r.channel->parent, r.parent);
        EXPECT_EQ(r.channel->syslogLevel, r.level);
        EXPECT_STREQ(r.channel->textTemplate, r.textTemplate);
        EXPECT_EQ(r.channel->activeTemplate != NULL, r.on);
        if (r.on) {
            EXPECT_STREQ(r.channel->activeTemplate, r.textTemplate);
        }
    }
    EXPECT_EQ(logChannels[std::size(rows)].name, nullptr);
    EXPECT_EQ(logLookupChannel("error"), nullptr); // plural names only
}

TEST_F(LogTest, AddChannelStopsAtTableEnd)
{
    for (int i = 18; i < logChannelSlots; i++) {
        LogChannel *channel = logAddChannel("extra", "extras", NULL, LOG_INFO, "*\n");
        ASSERT_EQ(channel, &logChannels[i]);
        EXPECT_EQ(channel->activeTemplate, nullptr);
    }
    EXPECT_EQ(logAddChannel("more", "mores", NULL, LOG_INFO, "*\n"), nullptr);
    EXPECT_EQ(logLookupChannel("mores"), nullptr);
}

TEST_F(LogTest, InitRecordsProcessAndPicksFirstDestination)
{
    struct Case {
        const char *name;
        std::vector<const char *> argv;
        int result;
        const char *destination;
    } cases[] = {
        {"mixed-case --version", {"prog", "--VeRsIoN"}, 1, "stdout"},
        {"-info", {"prog", "-INFO"}, 1, "stdout"},
        {"--info", {"prog", "--info"}, 1, "stdout"},
        {"-version", {"prog", "-version"}, 1, "stdout"},
        {"with a second argument", {"prog", "-version", "x"}, 0, "stderr"},
        {"without dash", {"prog", "version"}, 0, "stderr"},
        {"no arguments", {"prog"}, 0, "stderr"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logInit((int)c.argv.size(), (char **)c.argv.data(), "1", "r"), c.result);
        EXPECT_STREQ(logDestinationName(), c.destination);
    }
    logInit(3, (char **)testArgv, "8.1.0", NULL);
    EXPECT_STREQ(logProgramName(), "ortrell");
    EXPECT_STREQ(logCommandLine(), "/usr/local/bin/ _ortrell -config x&y<z ");
    EXPECT_STREQ(logRevision(), "r"); // a NULL revision keeps the recorded one
}

// ---- Entries ----

TEST_F(LogTest, TemplateCharactersInTextFile)
{
    std::string file = path("chars.log");
    logSetDestination(file.c_str());
    quiet();
    LogChannel *channel = logAddChannel("probe", "probes", NULL, LOG_INFO, "[$|~@] *.\n");
    logEnable(channel);
    struct Case {
        const char *source;
        int line;
        const char *expectedTag;
    } cases[] = {
        {"Proxy/xmain.c", 120, "xmain120"},
        {"a/b/name.tar.gz", 7, "name7"},
        {"Makefile", 3, "Makefile3"},
    };
    std::string expected;
    for (const Case &c : cases) {
        logEmit(channel, c.source, c.line, logFormat("msg %d", c.line));
        expected += "[" + std::to_string(getpid()) + "main thread" + "ortrell " + c.expectedTag + "] msg " +
                    std::to_string(c.line) + ".\n";
    }
    logEmit(logErrorChannel, "runtime/orders.cpp", 42, logFormat("failed"));
    logEmit(logProblemChannel, "runtime/memory.cpp", 9, logFormat("Out of memory"));
    expected += "ERROR orders42: failed\nPOTENTIAL PROBLEM: Out of memory (memory9)\n";
    // A text that ends its own line (a refusal sent to a client as it is)
    // still makes one line, with what the template puts behind it.
    logEmit(logErrorChannel, "Proxy/road/xproto.cpp", 85,
            logFormat("denied: %s", "No protocol specified\n"));
    logEmit(channel, "x.c", 1, logFormat("two\n\n"));
    expected += "ERROR xproto85: denied: No protocol specified\n[" + std::to_string(getpid()) +
                "main threadortrell x1] two\n.\n";
    EXPECT_EQ(readFile(file), expected);
    EXPECT_EQ(channel->count, 4u);
}

TEST_F(LogTest, TextFileTimeColumnAndDailyHeader)
{
    std::string file = path("time.log");
    time_t before = time(NULL);
    logSetDestination(file.c_str());
    const int entries = 50;
    for (int i = 0; i < entries; i++)
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("m%d", i));
    time_t after = time(NULL);

    std::vector<std::string> got = lines(readFile(file));
    ASSERT_EQ(got.size(), 2u + entries);
    EXPECT_EQ(got[0], ""); // the header starts a paragraph of its own
    std::string prefix = std::string(timeFormatLocal(before, "%y-%m-%d")) + " ortrell 8.1.0 at " + hostName() +
                         " (pid " + std::to_string(getpid()) + ", " + hostPlatform() + " " + hostKernelRelease() + ", ";
    EXPECT_EQ(got[1].rfind(prefix, 0), 0u) << got[1];
    EXPECT_TRUE(endsWith(got[1], " up, rev42)")) << got[1];

    // A time is printed when the second changes, 9 blanks within the same one.
    time_t previous = before - 1;
    int blankColumns = 0;
    for (int i = 0; i < entries; i++) {
        const std::string &line = got[2 + i];
        SCOPED_TRACE(line);
        ASSERT_EQ(line.substr(9), "WARNING: m" + std::to_string(i));
        std::string column = line.substr(0, 9);
        if (column == std::string(9, ' ') && i > 0) {
            blankColumns++;
            continue;
        }
        time_t second = -1;
        for (time_t t = previous + 1; t <= after; t++)
            if (column == timeFormatLocal(t, "%H:%M:%S "))
                second = t;
        ASSERT_NE(second, -1) << "no new second in [" << previous + 1 << ", " << after << "]";
        previous = second;
    }
    // Fifty entries without a pause cannot each fall into a second of its own.
    EXPECT_GE(blankColumns, 1);
}

TEST_F(LogTest, SameDestinationDoesNotReopen)
{
    std::string file = path("same.log");
    logSetDestination(file.c_str());
    quiet();
    unlink(file.c_str());
    logSetDestination(file.c_str());
    logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("after unlink"));
    struct stat info;
    EXPECT_NE(stat(file.c_str(), &info), 0) << "the file was opened again";
    EXPECT_TRUE(logToFile());
}

TEST_F(LogTest, DailyHeaderOncePerDestinationAndOnlyWithIntro)
{
    std::string first = path("first.log"), second = path("second.log"), third = path("third.log");
    logSetDestination(first.c_str());
    logEmit(logNoteChannel, __FILE__, __LINE__, logFormat("a"));
    logEmit(logNoteChannel, __FILE__, __LINE__, logFormat("b"));
    logSetDestination(second.c_str());
    logEmit(logNoteChannel, __FILE__, __LINE__, logFormat("c"));
    logIntroChannel->activeTemplate = NULL;
    logSetDestination(third.c_str());
    logEmit(logNoteChannel, __FILE__, __LINE__, logFormat("d"));
    EXPECT_EQ(occurrences(readFile(first), " ortrell 8.1.0 at "), 1u);
    EXPECT_EQ(occurrences(readFile(second), " ortrell 8.1.0 at "), 1u);
    EXPECT_EQ(occurrences(readFile(third), " ortrell 8.1.0 at "), 0u);
}

TEST_F(LogTest, StatusLine)
{
    char status[logStatusLineSize];
    auto expectStatus = [&](const std::string &head) {
        uint32_t before = logUptimeSeconds();
        std::string got = logStatusLine(status);
        uint32_t after = logUptimeSeconds();
        std::string pid = "pid " + std::to_string(getpid()) + ", ";
        std::string early = head + pid + timeDurationText((int32_t)before) + " up";
        std::string late = head + pid + timeDurationText((int32_t)after) + " up";
        EXPECT_TRUE(got == early || got == late) << got;
    };
    expectStatus("");

    std::string file = path("status.log");
    logSetDestination(file.c_str());
    quiet();
    logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("w1"));
    logEmit(logErrorChannel, __FILE__, __LINE__, logFormat("e1"));
    logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("w2"));
    logEmit(logXclientChannel, __FILE__, __LINE__, logFormat("off: not counted"));
    expectStatus("1 error, 2 warnings logged to " + file + ", ");

    logFatal("Proxy/xmain.c", 1, logFormat("bye"));
    std::string last = lines(readFile(file)).back();
    EXPECT_EQ(last.rfind("EXITED: bye (1 error, 2 warnings logged to " + file + ", pid ", 0), 0u) << last;
    expectStatus("1 fatal, 1 error, 2 warnings logged to " + file + ", ");

    // A file that cannot be opened leaves the entries on standard error,
    // and the status line must say so rather than name the file; the
    // warning of it is counted with the others.
    logSetDestination(path("missing/dir/status.log").c_str());
    expectStatus("1 fatal, 1 error, 3 warnings logged to stderr, ");
}

// A user who names a log file that cannot be written looks for it in vain
// unless the terminal says so.
TEST_F(LogTest, ALogFileThatCannotBeOpenedIsWarnedOfOnStandardError)
{
    struct Case {
        const char *name;
        std::string destination;
        std::string warning; // "" : none
    } cases[] = {
        {"a missing directory", path("missing/dir/x.log"),
         "WARNING: Cannot open log file " + path("missing/dir/x.log") +
             " (No such file or directory) - Logging to stderr\n"},
        {"a directory", dir, "WARNING: Cannot open log file " + dir + " (Is a directory) - Logging to stderr\n"},
        {"a file that opens", path("fine.log"), ""},
    };
    quiet();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logSetDestination("stderr");
        EXPECT_EQ(stderrOf([&] { logSetDestination(c.destination.c_str()); }), c.warning);
        EXPECT_EQ(logToFile(), c.warning.empty());
    }
}

// A failure that ends the process also reaches the terminal when the log
// goes elsewhere, and only once when it goes there already.
TEST_F(LogTest, AFailureReachesStandardErrorWhereverTheLogGoes)
{
    struct Case {
        const char *name;
        std::string destination;
        std::string expected;
    } cases[] = {
        {"standard error", "stderr", ""},
        {"a file that cannot be opened", path("missing/dir/x.log"), ""},
        {"no log", "none", "ortrell: Invalid value 'x'\n"},
        {"standard output", "stdout", "ortrell: Invalid value 'x'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quiet();
        logSetDestination(c.destination.c_str());
        EXPECT_EQ(stderrOf([] { logToStderrToo("Invalid value 'x'"); }), c.expected);
    }
    EXPECT_EQ(stderrOf([] { logToStderrToo(NULL); }), "");
}

std::vector<std::string> hookCalls;

void recordingHook(LogChannel *channel, const char *sourceFile, int line, const char *message)
{
    hookCalls.push_back(std::string(channel->name) + "|" + sourceFile + "|" + std::to_string(line) + "|" + message);
}

TEST_F(LogTest, HookSeesOnlyEntriesOfChannelsThatAreOn)
{
    hookCalls.clear();
    logWriteHook = recordingHook;
    logEmit(logNoteChannel, "a.c", 1, logFormat("n%d", 1));
    logEmit(logStepChannel, "a.c", 2, logFormat("off"));
    logEmit(logNoteChannel, "a.c", 3, NULL);
    logStep("quiet %s", "...");
    logEnable(logStepChannel);
    logStep("loading %s...", "fonts");
    logProblem("UNE", "b.c", 4);
    logProblemChannel->activeTemplate = NULL;
    logProblem("UNE", "b.c", 5);
    std::vector<std::string> expected = {"note|a.c|1|n1", "step|logging.c|715|loading fonts...", "problem|b.c|4|UNE"};
    EXPECT_EQ(hookCalls, expected);
    EXPECT_EQ(logNoteChannel->count, 1u);
    EXPECT_EQ(logStepChannel->count, 1u);
    EXPECT_EQ(logProblemChannel->count, 1u);
}

TEST_F(LogTest, OutOfMemoryNamesTheCallersPlaceAndIsLoggedOnlyWhenAsked)
{
    hookCalls.clear();
    logWriteHook = recordingHook;
    const char *text = msgOutOfMemory("runtime/queue.cpp", 17);
    EXPECT_STREQ(text, "Out of memory (runtime/queue.cpp:17)");
    EXPECT_TRUE(hookCalls.empty());
    const char *logged = logOutOfMemory("Proxy/road/sequence.cpp", 64);
    EXPECT_STREQ(logged, "Out of memory (Proxy/road/sequence.cpp:64)");
    std::vector<std::string> expected = {
        "problem|Proxy/road/sequence.cpp|64|Out of memory (Proxy/road/sequence.cpp:64)"};
    EXPECT_EQ(hookCalls, expected);
}

TEST_F(LogTest, FormatTruncatesAndEmitAlwaysReleases)
{
    std::string longText(20000, 'q');
    char *first = logFormat("%s", longText.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(strlen(first), 16383u);
    logEmit(logXclientChannel, __FILE__, __LINE__, first); // off, yet released
    char *second = logFormat("again");
    EXPECT_EQ(second, first) << "the scratch slice was not given back";
    memScratchFree(second);
}

TEST_F(LogTest, SaveDisableRestore)
{
    LogChannel *saved = logSaveChannels();
    ASSERT_NE(saved, nullptr);
    logDisableAll();
    for (const LogChannel &channel : logChannels)
        EXPECT_EQ(channel.activeTemplate, nullptr);
    logRestoreChannels(saved);
    EXPECT_STREQ(logWarningChannel->activeTemplate, "%WARNING: *\n");
    EXPECT_EQ(logStepChannel->activeTemplate, nullptr);
}

// ---- Destinations ----

TEST_F(LogTest, FileKindAndFallback)
{
    mkdir(path("adir").c_str(), 0755);
    struct Case {
        const char *name;
        bool toFile;
        bool xhtml;
    } cases[] = {
        {"upper.XHTML", true, true},  {"plain.htm", true, true},   {"page.Html", true, true},
        {"wrong.htmlx", true, false}, {"text.log", true, false},   {"adir", false, false},
        {"missing/x.log", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path(c.name);
        logSetDestination(file.c_str());
        EXPECT_EQ(logToFile(), c.toFile);
        EXPECT_EQ(logDestinationName(), file);
        if (!c.toFile)
            continue;
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("kind"));
        std::string content = readFile(file);
        EXPECT_EQ(content.rfind("<?xml", 0) == 0, c.xhtml);
        EXPECT_EQ(endsWith(content, expectedTrailer()), c.xhtml);
    }
}

// Nobody but the owner writes into a new log, a page or a text, whatever
// the umask lets through; reading follows the umask. A log that exists
// keeps the mode its owner gave it.
TEST_F(LogTest, NewLogFilesAreWritableByTheirOwnerOnly)
{
    struct Case {
        const char *name;
        mode_t umask;
        mode_t mode;
    } cases[] = {
        {"usual.log", 022, 0644}, {"usual.html", 022, 0644}, {"open.log", 0, 0644},
        {"group.html", 002, 0644}, {"private.log", 077, 0600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mode_t saved = umask(c.umask);
        logSetDestination(path(c.name).c_str());
        umask(saved);
        ASSERT_TRUE(logToFile());
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("mode"));
        struct stat info;
        ASSERT_EQ(stat(path(c.name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.mode);
    }
    std::string shared = path("shared.log");
    close(open(shared.c_str(), O_WRONLY | O_CREAT, 0600));
    chmod(shared.c_str(), 0664);
    logSetDestination(shared.c_str());
    logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("kept"));
    struct stat info;
    ASSERT_EQ(stat(shared.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0664u);
    EXPECT_NE(readFile(shared).find("kept"), std::string::npos);
}

TEST_F(LogTest, TemplatesFollowTheDestination)
{
    std::string file = path("t.html");
    logSetDestination(file.c_str());
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(std::string(logWarningChannel->activeTemplate),
              "<dt class=\"warning\">%</dt><dd class=\"warning\"><span class=\"pid\">" + pid +
                  "</span><span class=\"src\">@</span>*</dd>\n");
    EXPECT_EQ(std::string(logFatalChannel->activeTemplate),
              "<dt class=\"fatal\">%</dt><dd class=\"fatal\"><span class=\"pid\">" + pid +
                  "</span><span class=\"src\">@</span>* (&)</dd>\n");
    EXPECT_EQ(logStepChannel->activeTemplate, nullptr);
    logSetDestination("stdout");
    EXPECT_STREQ(logWarningChannel->activeTemplate, "%WARNING: *\n");
}

TEST_F(LogTest, XhtmlFileStaysWellFormedAfterEveryEntry)
{
    std::string file = path("a&b.html"); // the status line carries the name
    logSetDestination(file.c_str());
    ASSERT_TRUE(wellFormed(file));
    ASSERT_TRUE(endsWith(readFile(file), expectedTrailer()));

    struct Step {
        const char *name;
        LogChannel **channel;
        std::string message;
        std::string fragment; // expected in the file afterwards, "" for none
    } script[] = {
        {"plain", &logInfoChannel, "plain text", "plain text</dd>"},
        {"own newline", &logInfoChannel, "refused: no protocol\n", "refused: no protocol</dd>"},
        {"details", &logWarningChannel, "open (fd 3) failed", "open <span class=\"details\">(fd 3)</span> failed"},
        {"markup", &logNoteChannel, "<b> & \"q\"", "&lt;b&gt; &amp; \"q\"</dd>"},
        {"source", &logErrorChannel, "x", "<span class=\"src\">xmain120</span>x</dd>"},
        {"lone open", &logNoteChannel, "lone ( paren", "lone <span class=\"details\">( paren</span></dd>"},
        {"lone close", &logNoteChannel, "lone ) paren", "lone ) paren</dd>"},
        {"nested", &logNoteChannel, "n ((a) b)",
         "n <span class=\"details\">(<span class=\"details\">(a)</span> b)</span></dd>"},
        {"bad bytes", &logNoteChannel, "ctl\x01 bad\xff utf8 \xc3\xbc", "ctl? bad? utf8 \xc3\xbc</dd>"},
        {"cut multibyte", &logNoteChannel, "cut \xc3", "cut ?</dd>"},
        {"deep nesting", &logNoteChannel, std::string(20, '(') + "x" + std::string(20, ')'),
         "\"details\">(((((x)))))</span>)</span>"}, // 16 spans, the rest plain
        {"many opens", &logNoteChannel, std::string(16383, '('), ""},
        {"many entities", &logNoteChannel, std::string(16383, '&'), ""},
        {"fatal", &logFatalChannel, "bye", "bye (1 error, 1 warning, 9 notes, 3 infos logged to "},
    };
    logEmit(logInfoChannel, "Proxy/xmain.c", 120, logFormat("start"));
    for (const Step &s : script) {
        SCOPED_TRACE(s.name);
        logEmit(*s.channel, "Proxy/xmain.c", 120, logFormat("%s", s.message.c_str()));
        std::string content = readFile(file);
        ASSERT_TRUE(wellFormed(file));
        ASSERT_TRUE(endsWith(content, expectedTrailer()));
        if (!s.fragment.empty()) {
            EXPECT_NE(content.find(s.fragment), std::string::npos);
        }
        for (const std::string &line : lines(content))
            EXPECT_LT(line.size(), 16476u);
    }
    std::string content = readFile(file);
    EXPECT_NE(content.find("a&amp;b.html, pid "), std::string::npos);
    EXPECT_EQ(occurrences(content, "<h4><span class=\"date\">"), 1u);
    EXPECT_NE(content.find("<span class=\"cmdLine\">/usr/local/bin/ _ortrell -config x&amp;y&lt;z </span>"),
              std::string::npos);
    EXPECT_EQ(occurrences(content, "<?xml"), 1u);
}

TEST_F(LogTest, ExistingXhtmlIsContinuedOnlyBeforeOurTrailer)
{
    // Our own log is continued in place; anything else keeps every byte and
    // gets a new document behind it.
    std::string ours = path("ours.html");
    logSetDestination(ours.c_str());
    logEmit(logNoteChannel, __FILE__, __LINE__, logFormat("first run"));
    std::string ownLog = readFile(ours);
    logSetDestination("none");

    struct Case {
        const char *name;
        std::string content;
        bool continued;
    } cases[] = {
        {"our log", ownLog, true},
        {"foreign text", "hello world\n", false},
        {"empty", "", false},
        {"bytes behind our trailer", ownLog + "x", false},
        {"trailer slightly changed", ownLog.substr(0, ownLog.size() - 2) + "X\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path("existing.xhtml");
        writeFile(file, c.content);
        logSetDestination(file.c_str());
        logEmit(logNoteChannel, __FILE__, __LINE__, logFormat("second run"));
        logSetDestination("none");
        std::string after = readFile(file);
        EXPECT_TRUE(endsWith(after, expectedTrailer()));
        EXPECT_NE(after.find("second run"), std::string::npos);
        if (c.continued) {
            EXPECT_EQ(after.substr(0, c.content.size() - expectedTrailer().size()),
                      c.content.substr(0, c.content.size() - expectedTrailer().size()));
            EXPECT_EQ(occurrences(after, "<?xml"), 1u);
            EXPECT_NE(after.find("first run"), std::string::npos);
            EXPECT_TRUE(wellFormed(file));
        } else {
            EXPECT_EQ(after.substr(0, c.content.size()), c.content);
            EXPECT_EQ(after.substr(c.content.size(), 5), "<?xml");
        }
    }
}

TEST_F(LogTest, SyslogDestination)
{
    logSetDestination("syslog");
    EXPECT_EQ(logTimeChannel->activeTemplate, nullptr);
    EXPECT_FALSE(logToFile());
    logEmit(logInfoChannel, __FILE__, __LINE__, logFormat("ortrell log test entry, ignore"));

    // Only with syslog does a fatal exit also reach standard output.
    std::string got = stdoutOf([] { logFatal(__FILE__, __LINE__, logFormat("gone")); });
    EXPECT_EQ(got.rfind("ortrell exited: gone (1 info logged to syslog, pid " + std::to_string(getpid()) + ", ", 0), 0u) << got;
    EXPECT_TRUE(endsWith(got, " up)\n")) << got;
    EXPECT_EQ(logFatalChannel->count, 1u);

    std::string file = path("fatal.log");
    logSetDestination(file.c_str());
    EXPECT_EQ(stdoutOf([] { logFatal(__FILE__, __LINE__, logFormat("in file")); }), "");
    EXPECT_NE(readFile(file).find("EXITED: in file ("), std::string::npos);
}

std::string replayed;

void collect(const char *data, size_t count)
{
    replayed.append(data, count);
    // A consumer that logs must not feed the file it is reading.
    logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("while replaying"));
}

TEST_F(LogTest, ReplayFile)
{
    replayed.clear();
    logReplayFile(collect);
    EXPECT_EQ(replayed, ""); // standard error is no file

    std::string file = path("replay.log");
    logSetDestination(file.c_str());
    std::string big(30000, 'r');
    logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%s", big.c_str()));
    logEmit(logNoteChannel, __FILE__, __LINE__, logFormat("tail"));
    uint32_t warnings = logWarningChannel->count;
    logReplayFile(collect);
    EXPECT_EQ(replayed, readFile(file));
    EXPECT_EQ(logWarningChannel->count, warnings);
    EXPECT_STREQ(logWarningChannel->activeTemplate, "%WARNING: *\n");
}

// ---- Several processes ----

TEST_F(LogTest, ProcessesSharingAFileNeverMixLines)
{
    std::string file = path("shared.log");
    logSetDestination(file.c_str());
    quiet();
    const int perProcess = 200;
    const std::string padding(3000, 'x'); // long enough to span several writes
    auto writeLines = [&](char tag) {
        for (int i = 0; i < perProcess; i++)
            logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%c %d %s", tag, i, padding.c_str()));
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An open file of its own, as an unrelated process would have.
        logSetDestination("none");
        logSetDestination(file.c_str());
        writeLines('c');
        _exit(0);
    }
    writeLines('p');
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::map<std::string, int> seen;
    for (const std::string &line : lines(readFile(file))) {
        char tag = 0;
        int index = -1, used = 0;
        bool parsed = sscanf(line.c_str(), "WARNING: %c %d %n", &tag, &index, &used) == 2;
        ASSERT_TRUE(parsed && line.substr(used) == padding) << line.substr(0, 40);
        seen[std::string(1, tag) + std::to_string(index)]++;
    }
    EXPECT_EQ(seen.size(), 2u * perProcess);
    for (const auto &[key, count] : seen)
        EXPECT_EQ(count, 1) << key;
}

// ---- Loaded libraries ----

int collectLibrary(struct dl_phdr_info *info, size_t, void *data)
{
    if (info->dlpi_name && *info->dlpi_name)
        ((std::vector<std::string> *)data)->push_back(info->dlpi_name);
    return 0;
}

std::vector<std::string> loadedLibraries()
{
    std::vector<std::string> names;
    dl_iterate_phdr(collectLibrary, &names);
    return names;
}

TEST_F(LogTest, LoadedLibrariesAreListedAndBounded)
{
    std::string joined;
    std::string libm;
    for (const std::string &name : loadedLibraries()) {
        joined += (joined.empty() ? "" : ", ") + name;
        if (name.find("/libm.so") != std::string::npos)
            libm = name;
    }
    if (joined.size() < 2000) {
        EXPECT_EQ(logLoadedLibraries(), joined);
    }
    if (libm.empty())
        GTEST_SKIP() << "libm is not loaded, nothing to copy";

    // Forty distinct shared objects with long names overflow any short list.
    std::vector<void *> handles;
    for (int i = 0; i < 40; i++) {
        std::string copy = path((std::string(60, 'l') + std::to_string(i) + ".so").c_str());
        std::filesystem::copy_file(libm, copy);
        void *handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        handles.push_back(handle);
    }
    std::string list = logLoadedLibraries();
    std::string full;
    for (const std::string &name : loadedLibraries())
        full += (full.empty() ? "" : ", ") + name;
    for (void *handle : handles)
        dlclose(handle);
    EXPECT_LT(list.size(), 2048u);
    ASSERT_TRUE(endsWith(list, ", ...")) << list;
    std::string kept = list.substr(0, list.size() - 5);
    EXPECT_EQ(full.rfind(kept + ", ", 0), 0u) << "not whole names from the start";
}

} // namespace
