// Tests of runtime/filesys on a fresh directory under /tmp, which is also the
// current directory while a test runs (relative paths expand against it).
#include "runtime/filesys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "runtime/system.h"

namespace {

class FileSys : public ::testing::Test {
protected:
    std::string dir;  // the temporary directory, without a trailing '/'
    std::string oldCwd;
    std::string oldHome;
    bool hadHome = false;

    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        oldCwd = cwd;
        if (const char *home = getenv("HOME")) {
            hadHome = true;
            oldHome = home;
        }
        char pattern[] = "/tmp/filesys-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        ASSERT_EQ(0, chdir(pattern));
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        dir = cwd;
    }
    void TearDown() override {
        if (hadHome)
            setenv("HOME", oldHome.c_str(), 1);
        else
            unsetenv("HOME");
        EXPECT_EQ(0, chdir(oldCwd.c_str()));
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    static void write(const std::string &file, const std::string &content) {
        std::ofstream(file, std::ios::binary) << content;
    }
    static std::string read(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool exists(const std::string &file) {
        struct stat info;
        return lstat(file.c_str(), &info) == 0;
    }
};

TEST_F(FileSys, ExpandPathResolvesHomeAndCurrentDirectory) {
    struct Case {
        const char *name;
        const char *home;  // NULL: HOME unset
        const char *input;
        std::string expected;
    } cases[] = {
        {"absolute stays", "/home/u", "/etc/x", "/etc/x"},
        {"home", "/home/u", "~/a", "/home/u/a"},
        {"home unset", nullptr, "~/a", "//a"},
        {"dot slash", "/home/u", "./a", dir + "/a"},
        {"plain", "/home/u", "a", dir + "/a"},
        {"dot name", "/home/u", ".b", dir + "/.b"},
        {"tilde user", "/home/u", "~c", dir + "/~c"},
        {"cut at 4095", "/home/u", nullptr, "/" + std::string(4094, 'x')},
    };
    std::string longName = "/" + std::string(5000, 'x');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        EXPECT_EQ(c.expected, fileExpandPath(c.input ? c.input : longName.c_str()));
    }
    EXPECT_EQ(dir + "/", dirCurrent());
    char buffer[filePathBufferSize];
    dirExpandPath("sub", buffer, sizeof buffer);
    EXPECT_EQ(dir + "/sub/", buffer);
    dirExpandPath("/x/", buffer, sizeof buffer);
    EXPECT_STREQ("/x/", buffer);
}

TEST(FileSysText, PathTextsCutAndReplaceTheRightParts) {
    const char *unchanged = "no-blank";
    struct Case {
        const char *name;
        std::function<const char *()> call;
        const char *expected;
    } cases[] = {
        {"dirOfPath keeps the slash", [] { return dirOfPath("/a/b/c"); }, "/a/b/"},
        {"dirOfPath without slash", [] { return dirOfPath("c"); }, "c"},
        {"dirParent drops the slash", [] { return dirParent("/a/b/c"); }, "/a/b"},
        {"dirParent without slash", [] { return dirParent("c"); }, "c"},
        {"extension after a dotted dir", [] { return fileChangeExtension("dir.d/file", "txt"); },
         "dir.d/file.txt"},
        {"last extension replaced", [] { return fileChangeExtension("file.tar.gz", "txt"); },
         "file.tar.txt"},
        {"extension added", [] { return fileChangeExtension("file", "txt"); }, "file.txt"},
        {"quote with blank", [] { return fileQuoteArgument("a b"); }, "\"a b\""},
        {"quote without blank", [&] { return fileQuoteArgument(unchanged); }, "no-blank"},
        {"sanitize", [] { return fileSanitizeName("a b/c:d+e.f_g-h\xc3\xa9"); },
         "a_b_c_d+e.f_g-h__"},
        {"u64 zero", [] { return fileU64Text(0); }, "0"},
        {"u64 max", [] { return fileU64Text(UINT64_MAX); }, "18446744073709551615"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.expected, c.call());
    }
    EXPECT_EQ(unchanged, fileQuoteArgument(unchanged)) << "no copy without a blank";
}

TEST(FileSysText, NumbersParseAndCompare) {
    struct ParseCase {
        const char *text;
        uint64_t expected;
    } parses[] = {
        {"  123abc", 123}, {"", 0}, {"\t5", 0}, {"18446744073709551615", UINT64_MAX},
    };
    for (const ParseCase &c : parses) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, fileParseU64(c.text));
    }
    struct GrowthCase {
        uint64_t base, value;
        int32_t expected;
    } growths[] = {{100, 150, 50}, {200, 100, -50}, {3, 4, 33}, {10, 10, 0}, {0, 5, 0}};
    for (const GrowthCase &c : growths) {
        SCOPED_TRACE(std::to_string(c.base) + " -> " + std::to_string(c.value));
        EXPECT_EQ(c.expected, fileGrowthPercent(c.base, c.value));
    }
}

TEST_F(FileSys, PatternsExpandCountersAndDates) {
    // Noon UTC: the same calendar day in every time zone within +-11 hours.
    const time_t noon = 1623758400;  // 2021-06-15 12:00:00 UTC
    std::string nearlyFull(4090, 'a');
    struct Case {
        const char *name;
        std::string pattern;
        std::string expected;
    } counters[] = {
        {"width with zeros", "img%03n-%Y", "img007-%Y"},
        {"double percent kept", "100%%", "100%%"},
        {"plain", "%n", "7"},
        {"left aligned, capital N", "%-3N|", "7  |"},
        {"precision", "%5.3n", "  007"},
        {"other conversions kept", "%H%Mx%", "%H%Mx%"},
        {"stops where the number would not fit", nearlyFull + "%010n", nearlyFull},
    };
    char buffer[filePathBufferSize];
    for (const Case &c : counters) {
        SCOPED_TRACE(c.name);
        fileExpandCounter(c.pattern.c_str(), 7, buffer);
        EXPECT_EQ(c.expected, buffer);
    }
    EXPECT_EQ(14u, fileTimePattern("%Y-%m-%d_%03n", 7, noon, buffer));
    EXPECT_STREQ("2021-06-15_007", buffer);
    std::string expected = dir + "/rec-7.2021";
    EXPECT_EQ(expected.size(), filePathPattern("rec-%n.%Y", 7, noon, buffer));
    EXPECT_EQ(expected, buffer);
    std::string huge;
    for (int i = 0; i < 1000; i++)
        huge += "%c";
    EXPECT_EQ(0u, fileTimePattern(huge.c_str(), 7, noon, buffer)) << "does not fit";
}

TEST_F(FileSys, TestsTellFilesDirectoriesAndFifos) {
    write(path("file"), "12345");
    ASSERT_EQ(0, mkdir(path("empty").c_str(), 0700));
    ASSERT_EQ(0, mkdir(path("hidden").c_str(), 0700));
    write(path("hidden/.dot"), "");
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
    struct Case {
        const char *name;
        int file, fifo, isDir, empty;
        uint64_t size;
    } cases[] = {
        {"file", 1, 0, 0, 0, 5}, {"empty", 0, 0, 1, 1, 0}, {"hidden", 0, 0, 1, 0, 0},
        {"fifo", 1, 1, 0, 0, 0}, {"missing", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path(c.name);
        EXPECT_EQ(c.file, fileExistsAsFile(p.c_str()));
        EXPECT_EQ(c.fifo, fileIsFifo(p.c_str()));
        EXPECT_EQ(c.isDir, dirExists(p.c_str()));
        if (!c.fifo) {  // opening a fifo would block
            EXPECT_EQ(c.empty, dirIsEmpty(p.c_str()));
        }
        if (!c.isDir) {
            EXPECT_EQ(c.size, fileSize(p.c_str()));
        }
    }
}

TEST_F(FileSys, GhostFilesHaveTheSizeAndOnlyTheLastByte) {
    struct Case {
        const char *name;
        uint64_t size;
        time_t time;
    } cases[] = {{"empty", 0, 0}, {"one byte", 1, 0}, {"sparse", 100000, 1000000000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path(c.name);
        ASSERT_EQ(nullptr, fileCreateGhost(p.c_str(), c.size, c.time));
        std::string content = read(p);
        ASSERT_EQ(c.size, content.size());
        if (c.size > 0) {
            EXPECT_EQ('X', content.back());
            EXPECT_EQ(std::string(c.size - 1, '\0'), content.substr(0, c.size - 1));
        }
        struct stat info;
        ASSERT_EQ(0, stat(p.c_str(), &info));
        if (c.time > 0) {
            EXPECT_EQ(c.time, info.st_mtime);
        }
    }
    std::string missing = path("no-dir/ghost");
    const char *message = fileCreateGhost(missing.c_str(), 10, 0);
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("Can't write file '" + missing + "': No such file or directory (errno 2)", message);

    // A write that fails is reported; the path is left alone when it is no
    // regular file of ours (here a link to a device that is always full).
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    std::string full = path("full");
    ASSERT_EQ(0, symlink("/dev/full", full.c_str()));
    message = fileCreateGhost(full.c_str(), 10, 0);
    ASSERT_NE(nullptr, message);
    EXPECT_EQ("Can't write file '" + full + "': No space left on device (errno 28)", message);
    EXPECT_TRUE(exists(full));
}

TEST_F(FileSys, CopyAndAppendWriteWholeContent) {
    std::string content;
    for (int i = 0; i < 40000; i++)
        content += (char)('a' + i % 26);  // more than two copy blocks
    write(path("source"), content);
    ASSERT_EQ(nullptr, fileCopy(path("source").c_str(), path("copy").c_str()));
    EXPECT_EQ(content, read(path("copy")));

    struct Case {
        const char *name;
        std::string source, destination, expectedStart;
    } failures[] = {
        {"missing source", path("missing"), path("x"), "Can't read file '" + path("missing")},
        {"destination dir missing", path("source"), path("no/x"),
         "Can't write file '" + path("no/x")},
        {"destination is a directory", path("source"), dir, "Can't write file '" + dir},
    };
    for (const Case &c : failures) {
        SCOPED_TRACE(c.name);
        const char *message = fileCopy(c.source.c_str(), c.destination.c_str());
        ASSERT_NE(nullptr, message);
        EXPECT_EQ(0u, std::string(message).find(c.expectedStart)) << message;
    }

    std::string log = path("log");
    EXPECT_EQ(0, fileAppendLine(log.c_str(), "hello %d", 1));
    EXPECT_EQ(0, fileAppendLine(log.c_str(), "hello %s", "two"));
    std::regex line(R"(\[[A-Z][a-z]{2}\.\d{2} \d{2}:\d{2}\] hello (1|two)\n)");
    std::string text = read(log);
    ASSERT_EQ(2, std::count(text.begin(), text.end(), '\n'));
    std::string first = text.substr(0, text.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first, line)) << first;
    EXPECT_TRUE(std::regex_match(text.substr(first.size()), line)) << text;
    EXPECT_EQ(0, fileAppendLine(path("no/log").c_str(), "x"));
    std::string tooLong(5000, 'x');
    EXPECT_EQ(5000, fileAppendLine(tooLong.c_str(), "x"));
}

TEST_F(FileSys, GlobListAppendsMatchesOrThePattern) {
    for (const char *name : {"a1.txt", "a2.txt", "b.txt", "c d.txt"})
        write(path(name), "");
    struct Case {
        const char *name;
        std::string pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"relative glob", "a*.txt", {path("a1.txt"), path("a2.txt")}},
        {"absolute glob", path("b*"), {path("b.txt")}},
        {"blank taken literally", "c d*", {path("c d.txt")}},
        {"no match gives the pattern", "zz*", {"zz*"}},
        {"empty", "", {""}},
        {"dash", "-", {"-"}},
        {"no command through ;", "x;touch injected", {"x;touch injected"}},
        {"no command through $()", "$(touch injected)", {"$(touch injected)"}},
        {"no command through backquotes", "`touch injected`", {"`touch injected`"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int count = 0;
        char **strings = nullptr;
        ASSERT_EQ(1, strArgvAppend(&count, &strings, "kept"));
        EXPECT_EQ(1, fileGlobList(c.pattern.c_str(), &count, &strings));
        std::vector<std::string> got(strings + 1, strings + count);
        EXPECT_STREQ("kept", strings[0]);
        EXPECT_EQ(c.expected, got);
        for (int i = 0; i < count; i++)
            free(strings[i]);
        free(strings);
    }
    EXPECT_FALSE(exists(path("injected")));
    EXPECT_FALSE(exists(path("injected`")));
}

TEST_F(FileSys, MakeUniqueDrawsFreshNames) {
    const char *name = nullptr;
    ASSERT_EQ(nullptr, dirMakeUnique(dir.c_str(), "tmp", &name));
    std::string first = name;
    EXPECT_TRUE(std::regex_match(first, std::regex("tmp[0-9A-Za-z]{8}"))) << first;
    EXPECT_TRUE(dirExists(path(first).c_str()));
    ASSERT_EQ(nullptr, dirMakeUnique((dir + "/").c_str(), nullptr, &name));
    EXPECT_TRUE(std::regex_match(std::string(name), std::regex("[0-9A-Za-z]{8}"))) << name;
    EXPECT_TRUE(dirExists(path(name).c_str()));
    const char *message = dirMakeUnique(path("missing").c_str(), "tmp", &name);
    ASSERT_NE(nullptr, message);
    EXPECT_STREQ("No such file or directory (errno 2)", message);
}

TEST_F(FileSys, ScansSeeEntriesButNotDotEntries) {
    EXPECT_EQ(nullptr, dirFirstEntry(dir.c_str()));
    EXPECT_EQ(nullptr, dirFirstEntry(path("missing").c_str()));
    struct File {
        const char *name;
        time_t atime, mtime;
    } files[] = {{"one", 1000, 3000}, {"two", 2000, 4000}, {".hidden", 9999, 9999}};
    uint64_t ctimes = 0;
    for (const File &f : files) {
        write(path(f.name), "x");
        struct utimbuf times = {f.atime, f.mtime};
        ASSERT_EQ(0, utime(path(f.name).c_str(), &times));
        struct stat info;
        stat(path(f.name).c_str(), &info);
        if (f.name[0] != '.')
            ctimes += (uint64_t)info.st_ctime;
    }
    const char *first = dirFirstEntry(dir.c_str());
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(!strcmp(first, "one") || !strcmp(first, "two") || !strcmp(first, ".hidden"));
    uint64_t sum = 1, latest = 1;
    dirTimeSignature((dir + "/").c_str(), &sum, &latest);
    EXPECT_EQ(3000u + 4000u + ctimes, sum);
    EXPECT_EQ(2000u, latest);
    dirTimeSignature(path("missing/").c_str(), &sum, &latest);
    EXPECT_EQ(0u, sum);
    EXPECT_EQ(0u, latest);
}

TEST_F(FileSys, RemoveAndCopyTrees) {
    ASSERT_EQ(0, mkdir(path("src").c_str(), 0700));
    ASSERT_EQ(0, mkdir(path("src/sub").c_str(), 0700));
    ASSERT_EQ(0, mkdir(path("src/sub/deeper").c_str(), 0700));
    ASSERT_EQ(0, mkdir(path("src/empty").c_str(), 0700));
    write(path("src/a"), "A");
    write(path("src/sub/b"), "B");
    write(path("src/sub/deeper/c"), "C");

    ASSERT_EQ(nullptr, dirCopy(path("src").c_str(), path("dst").c_str()));
    EXPECT_EQ("A", read(path("dst/a")));
    EXPECT_EQ("B", read(path("dst/sub/b")));
    EXPECT_EQ("C", read(path("dst/sub/deeper/c")));
    EXPECT_TRUE(dirExists(path("dst/empty").c_str()));

    // A link inside the tree to a directory outside it: removing the tree
    // must remove the link, not what it points at.
    ASSERT_EQ(0, mkdir(path("outside").c_str(), 0700));
    write(path("outside/keep"), "K");
    ASSERT_EQ(0, symlink(path("outside").c_str(), path("dst/link").c_str()));
    ASSERT_EQ(0, symlink(path("outside").c_str(), path("dst/sub/link").c_str()));

    ASSERT_EQ(nullptr, dirRemoveFiles(path("dst").c_str()));
    EXPECT_FALSE(exists(path("dst/a")));
    EXPECT_FALSE(exists(path("dst/link")));
    EXPECT_TRUE(dirExists(path("dst/sub").c_str()));

    ASSERT_EQ(nullptr, dirRemoveTree(path("dst").c_str()));
    EXPECT_FALSE(exists(path("dst")));
    EXPECT_EQ("K", read(path("outside/keep")));
    EXPECT_EQ(nullptr, dirRemoveTree(path("src/a").c_str())) << "a plain file";
    EXPECT_FALSE(exists(path("src/a")));

    struct Case {
        const char *name;
        std::function<const char *()> call;
        std::string expected;
    } failures[] = {
        {"remove missing", [&] { return dirRemoveTree(path("missing").c_str()); },
         "Can't remove file '" + path("missing") + "': No such file or directory (errno 2)"},
        {"remove files of missing", [&] { return dirRemoveFiles(path("missing").c_str()); },
         "Can't open directory '" + path("missing") + "': No such file or directory (errno 2)"},
        {"copy to unmakeable", [&] { return dirCopy(path("src").c_str(), path("no/dst").c_str()); },
         "Can't copy directory from '" + path("src") + "' to '" + path("no/dst") +
             "': No such file or directory (errno 2)"},
        {"copy from missing", [&] { return dirCopy(path("missing").c_str(), path("d2").c_str()); },
         "Can't open directory '" + path("missing") + "': No such file or directory (errno 2)"},
    };
    for (const Case &c : failures) {
        SCOPED_TRACE(c.name);
        const char *message = c.call();
        ASSERT_NE(nullptr, message);
        EXPECT_EQ(c.expected, message);
    }
}

}  // namespace
