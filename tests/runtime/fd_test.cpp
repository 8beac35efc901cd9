// Descriptor helpers: blocking mode, readiness, waits that end, and the
// insisting write.
#include "runtime/fd.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
    ~SocketPair()
    {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end)
    {
        if (fds[end] >= 0)
            close(fds[end]);
        fds[end] = -1;
    }
};

bool nonBlocking(int fd)
{
    return fcntl(fd, F_GETFL) & O_NONBLOCK;
}

void fillUntilFull(int fd)
{
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
}

TEST(Fd, BlockingModeTogglesOnlyTheFlagAndReportsFailure)
{
    SocketPair pair;
    int fd = pair.fds[0];
    int before = fcntl(fd, F_GETFL);
    EXPECT_TRUE(fdSetNonBlocking(fd));
    EXPECT_TRUE(nonBlocking(fd));
    EXPECT_EQ(before | O_NONBLOCK, fcntl(fd, F_GETFL));
    EXPECT_TRUE(fdSetBlocking(fd));
    EXPECT_FALSE(nonBlocking(fd));
    EXPECT_EQ(before, fcntl(fd, F_GETFL));
    EXPECT_FALSE(fdSetNonBlocking(-1));
    EXPECT_FALSE(fdSetBlocking(-1));
}

TEST(Fd, ReadinessFollowsTheData)
{
    SocketPair pair;
    int reader = pair.fds[0], writer = pair.fds[1];
    ASSERT_TRUE(fdSetNonBlocking(writer));
    EXPECT_FALSE(fdIsReadable(reader));
    EXPECT_FALSE(fdWaitReadable(reader, 20)); // times out
    EXPECT_TRUE(fdIsWritable(writer));
    std::thread late([writer] {
        usleep(30000);
        EXPECT_EQ(1, write(writer, "x", 1));
    });
    EXPECT_TRUE(fdWaitReadable(reader, 0)); // 0: waits as long as it takes
    late.join();
    EXPECT_TRUE(fdIsReadable(reader));
    fillUntilFull(writer);
    EXPECT_FALSE(fdIsWritable(writer));
    EXPECT_FALSE(fdWaitWritable(writer, 20));
}

// A poll that fails for good (here: more descriptors than the process may
// have) must end the wait instead of repeating it forever.
[[noreturn]] void waitWithoutDescriptorRights(int readFd, int writeFd)
{
    alarm(10); // a wait that repeats the failed poll dies of SIGALRM
    rlimit none = {0, 0};
    setrlimit(RLIMIT_NOFILE, &none);
    bool ready = fdWaitReadable(readFd, 0) || fdWaitWritable(writeFd, 0);
    _exit(ready ? 1 : 0);
}

TEST(FdDeathTest, WaitEndsWhenPollFailsForGood)
{
    SocketPair pair;
    EXPECT_EXIT(waitWithoutDescriptorRights(pair.fds[0], pair.fds[1]), ::testing::ExitedWithCode(0),
                "");
}

TEST(Fd, WriteAllWaitsForASlowReaderAndDeliversEveryByte)
{
    SocketPair pair;
    ASSERT_TRUE(fdSetNonBlocking(pair.fds[1]));
    std::vector<char> data(3 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7 + i / 251);
    std::vector<char> received;
    std::thread reader([&] {
        char piece[1000];
        ssize_t got;
        while ((got = read(pair.fds[0], piece, sizeof piece)) > 0)
            received.insert(received.end(), piece, piece + got);
    });
    EXPECT_EQ(nullptr, fdWriteAll(pair.fds[1], data.data(), data.size()));
    pair.closeEnd(1);
    reader.join();
    EXPECT_TRUE(received == data);
}

TEST(Fd, WriteAllReportsTheBytesLeftOnAFailure)
{
    SocketPair pair;
    pair.closeEnd(0);
    auto previous = signal(SIGPIPE, SIG_IGN);
    const char *message = fdWriteAll(pair.fds[1], "hello", 5);
    signal(SIGPIPE, previous);
    std::string expected = "Can't write 5 bytes to fd " + std::to_string(pair.fds[1]) + ": " +
                           strerror(EPIPE) + " (errno " + std::to_string(EPIPE) + ")";
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(expected, message);
    EXPECT_EQ(nullptr, fdWriteAll(pair.fds[1], "", 0));
}

} // namespace
