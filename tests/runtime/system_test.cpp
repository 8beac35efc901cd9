#include "runtime/system.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netdb.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/memory.h"

namespace {

// ---- Host ----

TEST(SystemHost, IsLocal)
{
    std::string upper = hostName();
    ASSERT_STRNE(upper.c_str(), "UNSET");
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    struct Case {
        const char *name;
        std::string host;
        int expected;
    };
    std::vector<Case> cases = {
        {"localhost in capitals", "LOCALHOST", 1},
        {"own name in capitals", upper, 1},
        {"documentation address", "192.0.2.1", 0},
        {"unknown name", "no-such-host.invalid", 0},
    };
    // Our own addresses count only when the host entry can be had here.
    if (const hostent *entry = gethostbyname(hostName())) {
        if (entry->h_addr_list && entry->h_addr_list[0]) {
            char dotted[INET6_ADDRSTRLEN];
            inet_ntop(entry->h_addrtype, entry->h_addr_list[0], dotted, sizeof dotted);
            cases.push_back({"own address", dotted, 1});
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostIsLocal(c.host.c_str()), c.expected) << c.host;
    }
}

// ---- Byte ranges, lists and counters ----

TEST(SystemBytes, AllAndText)
{
    struct Case {
        const char *name;
        std::string bytes;
        int allX;
        int text;
    };
    const Case cases[] = {
        {"empty", "", 1, 1},
        {"all x", "xxxx", 1, 1},
        {"first differs", "yxxx", 0, 1},
        {"NUL", std::string("ab\0c", 4), 0, 0},
        {"white space only", "\t\n\v\f\r", 0, 1},
        {"escape", "a\x1b", 0, 0},
        {"high bytes pass", "\xff\x80 ", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memIsAll(c.bytes.data(), c.bytes.size(), 'x'), c.allX);
        EXPECT_EQ(memIsText(c.bytes.data(), c.bytes.size()), c.text);
    }
}

TEST(SystemBytes, ListLength)
{
    struct Node {
        Node *next;
        int payload;
    };
    Node third = {nullptr, 3}, second = {&third, 2}, first = {&second, 1};
    EXPECT_EQ(memListLength(&first), 3);
    EXPECT_EQ(memListLength(&third), 1);
    EXPECT_EQ(memListLength(nullptr), 0);
}

TEST(SystemBytes, LockedCounters)
{
    uint16_t small = 0xFFFF;
    EXPECT_EQ(memAddLocked16(&small, 1), 0);
    EXPECT_EQ(memAddLocked16(&small, -1), 0xFFFF);
    uint32_t big = 5;
    EXPECT_EQ(memAddLocked32(&big, -6), 0xFFFFFFFFu);

    // Reference counts pass between threads: no increment may get lost.
    uint16_t shared16 = 0;
    uint32_t shared32 = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                memAddLocked16(&shared16, 1);
                memAddLocked32(&shared32, 3);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(shared16, 20000);
    EXPECT_EQ(shared32, 60000u);
}

// ---- Strings ----

TEST(SystemStrings, BoundedCopyAndAppend)
{
    struct Case {
        const char *name;
        const char *start;
        const char *text;
        size_t size;
        const char *copied;
        size_t copyResult;
        const char *appended;
        size_t appendResult;
    };
    static const Case cases[] = {
        {"size 1", "", "abc", 1, "", 0, "", 3},
        {"cut", "abc", "abcdef", 4, "abc", 3, "abc", 9},
        {"append cut", "abc", "def", 5, "def", 3, "abcd", 6},
        {"fits", "ab", "cd", 10, "cd", 2, "abcd", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(strCopyBounded(buffer, c.text, c.size), c.copyResult);
        EXPECT_STREQ(buffer, c.copied);
        memset(buffer, '#', sizeof buffer);
        strcpy(buffer, c.start);
        EXPECT_EQ(strAppendBounded(buffer, c.text, c.size), c.appendResult);
        EXPECT_STREQ(buffer, c.appended);
    }
}

TEST(SystemStrings, DupCountAndSplit)
{
    char *dup = strDupN("abcdef", 3);
    EXPECT_STREQ(dup, "abc");
    free(dup);
    dup = strDupN("ab", 5);
    EXPECT_STREQ(dup, "ab");
    free(dup);

    EXPECT_EQ(strCountChar("a.b.c..", '.'), 4);
    EXPECT_EQ(strCountChar("", '.'), 0);

    char *words[8];
    ASSERT_EQ(strSplitWords("  one\ttwo\n three  ", words), 3);
    EXPECT_STREQ(words[0], "one");
    EXPECT_STREQ(words[1], "two");
    EXPECT_STREQ(words[2], "three");
    EXPECT_EQ(strSplitWords(" \t ", words), 0);

    // Words beyond the 1024-byte buffer are dropped, never written past it.
    std::string many;
    for (int i = 0; i < 8; i++)
        many += std::string(200, (char)('a' + i)) + " ";
    int count = strSplitWords(many.c_str(), words);
    EXPECT_EQ(count, 5); // 5 x 201 bytes fit, the sixth does not
    EXPECT_EQ(std::string(words[4]), std::string(200, 'e'));
}

TEST(SystemStrings, ArgumentVectors)
{
    int count = 0;
    char **array = nullptr;
    ASSERT_EQ(strArgvAppend(&count, &array, "first"), 1);
    ASSERT_EQ(count, 1);
    ASSERT_NE(array, nullptr);
    EXPECT_STREQ(array[0], "first");
    ASSERT_EQ(strArgvAppend(&count, &array, "second"), 1);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(array[0], "first");
    EXPECT_STREQ(array[1], "second");

    EXPECT_EQ(strArgvContains(count, array, "second"), 1);
    EXPECT_EQ(strArgvContains(count, array, "sec"), 0);
    EXPECT_EQ(strArgvContains(0, nullptr, "x"), 0);
    EXPECT_EQ(strArgvLength(count, array), 11u);
    EXPECT_EQ(strArgvLength(0, nullptr), 0u);
    for (int i = 0; i < count; i++)
        free(array[i]);
    free(array);
}

int sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(SystemStrings, VersionCompare)
{
    struct Case {
        const char *a;
        const char *b;
        int expected; // the exact result where it is fixed, else its sign
        bool exact;
    };
    static const Case cases[] = {
        {"1.10", "1.9", 1, false},
        {"1.9", "1.10", -1, false},
        {"1.0", "1", 0, true},
        {"1", "1.0. 0", 0, true},
        {"1.0.1", "1", 1, true},
        {"1", "1.0.5", -1, true},
        {"2.1a", "2.1B", -1, false},
        {"2.1A", "2.1a", 0, true},
        {"7.12", "7.2", 10, true},
        {"1.2", "1.2", 0, true},
        {"abc", "abd", -1, false},
        {"99999999999999999999999", "1", 1, false}, // saturates, no overflow
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        int result = strVersionCompare(c.a, c.b);
        if (c.exact)
            EXPECT_EQ(result, c.expected);
        else
            EXPECT_EQ(sign(result), c.expected) << result;
    }
}

TEST(SystemStrings, BuildDateNumber)
{
    struct Case {
        const char *date;
        uint32_t expected;
    };
    static const Case cases[] = {
        {"Dec 10 2021", 20211210}, {"Jan  5 2021", 20210105}, {"sep 30 1999", 19990930},
        {"Xyz 10 2021", 20211310}, {"Dec10 2021", 20211210}, // the day starts right after the month
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.date);
        EXPECT_EQ(timeBuildDateNumber(c.date), c.expected);
    }
}

// ---- Streams ----

int removeEntry(const char *path, const struct stat *, int, FTW *)
{
    return remove(path);
}

class SystemStream : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char pattern[] = "/tmp/system_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { nftw(dir.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS); }
    std::string path(const char *name) { return dir + "/" + name; }
    std::string contents(const std::string &file)
    {
        std::string text;
        if (FILE *f = fopen(file.c_str(), "rb")) {
            char buffer[256];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
                text.append(buffer, n);
            fclose(f);
        }
        return text;
    }
};

TEST_F(SystemStream, ReopenKeepsTheStreamWhenThePathIsBad)
{
    FILE *stream = fopen(path("first").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(fileReopenStream(stream, path("missing/dir").c_str(), "w"), nullptr);
    fputs("still first", stream); // the stream must still be open and usable
    EXPECT_EQ(fileReopenStream(stream, path("second").c_str(), "w"), stream);
    fputs("now second", stream);
    fclose(stream);
    EXPECT_EQ(contents(path("first")), "still first");
    EXPECT_EQ(contents(path("second")), "now second");
}

// What another process sees of the locks on the file: F_WRLCK or F_UNLCK.
int lockSeenByChild(const std::string &file)
{
    pid_t child = fork();
    if (child == 0) {
        int fd = open(file.c_str(), O_RDWR);
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_GETLK, &probe) != 0)
            _exit(99);
        _exit(probe.l_type);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SystemStream, LockCoversTheWholeFileForOtherProcesses)
{
    std::string file = path("log");
    FILE *stream = fopen(file.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(fileLockStream(stream), 1);
    EXPECT_EQ(lockSeenByChild(file), F_WRLCK);
    ASSERT_EQ(fileUnlockStream(stream), 1);
    EXPECT_EQ(lockSeenByChild(file), F_UNLCK);
    fclose(stream);
}

// A pipe whose write end is a non-blocking stream; a reader thread drains
// it so the writer meets EAGAIN again and again.
TEST_F(SystemStream, WriteWaitsWhileTheDescriptorIsFull)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    FILE *stream = fdopen(fds[1], "w");
    ASSERT_NE(stream, nullptr);
    setvbuf(stream, nullptr, _IONBF, 0); // as standard error is

    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 131 + i / 251);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            received.append(buffer, (size_t)n);
    });
    EXPECT_EQ(fileWriteStream(data.data(), data.size(), stream), nullptr);
    EXPECT_EQ(fileWriteStream(data.data(), 0, stream), nullptr);
    EXPECT_FALSE(ferror(stream)); // the waits must not leave the stream failed
    fclose(stream);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

TEST_F(SystemStream, WriteReportsAHardError)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    FILE *stream = fdopen(fds[1], "w");
    setvbuf(stream, nullptr, _IONBF, 0);
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    const char *message = fileWriteStream("0123456789", 10, stream);
    signal(SIGPIPE, previous);
    EXPECT_STREQ(message, "Can't write 10 bytes: Broken pipe (errno 32)");
    fclose(stream);
}

TEST_F(SystemStream, UpdateWritesInPlaceAndKeepsThePosition)
{
    std::string file = path("data");
    FILE *stream = fopen(file.c_str(), "w+");
    ASSERT_NE(stream, nullptr);
    fputs("hello world", stream); // still in the stdio buffer
    EXPECT_EQ(fileUpdateStream("WORLD", 5, stream, 6), nullptr);
    fputs("!", stream);
    fclose(stream);
    EXPECT_EQ(contents(file), "hello WORLD!");

    // A failed write still puts the position back.
    FILE *readOnly = fopen(file.c_str(), "r");
    ASSERT_NE(readOnly, nullptr);
    char head[4] = {0};
    ASSERT_EQ(fread(head, 1, 3, readOnly), 3u);
    EXPECT_STREQ(fileUpdateStream("x", 1, readOnly, 0),
                 "Can't update file content: Bad file descriptor");
    EXPECT_EQ(ftello(readOnly), 3);
    fclose(readOnly);
    EXPECT_EQ(contents(file), "hello WORLD!");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *piped = fdopen(fds[1], "w");
    EXPECT_STREQ(fileUpdateStream("x", 1, piped, 0), "Can't update file content: Illegal seek");
    fclose(piped);
    close(fds[0]);
}

} // namespace
