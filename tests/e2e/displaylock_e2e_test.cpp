// e2e/displaylock_e2e_test.cpp - the lock files the tests hold on display
// numbers. Xvfb started with -displayfd neither takes a lock file nor looks
// at one, so the fixture holds one for it: the lock taken with O_EXCL is
// what keeps two tests running side by side off the same number.
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string lockOf(int number)
{
    std::ifstream file("/tmp/.X" + std::to_string(number) + "-lock");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(DisplayNumberLock, AnXvfbOfTheTestsHoldsItsNumberWhileItRuns)
{
    auto xvfb = std::make_unique<Xvfb>();
    ASSERT_TRUE(xvfb->ok()) << xvfb->error();
    int number = xvfb->number();
    char own[16];
    snprintf(own, sizeof own, "%10d\n", int(getpid()));
    EXPECT_EQ(lockOf(number), own) << "a server reads the pid right-aligned in eleven bytes";
    DisplayNumberLock other(number);
    EXPECT_GT(other.number(), number) << "the number was handed out twice";
    xvfb.reset();
    EXPECT_EQ(lockOf(number), "") << "the lock outlived the server";
}

// A killed server leaves its socket file behind. Such files pile up on a
// machine that runs the tests again and again; the numbers under them are
// free, or the tests would run out of numbers for good. One somebody
// listens on stays taken.
TEST(DisplayNumberLock, ASocketFileNobodyListensOnLeavesItsNumberFree)
{
    auto first = std::make_unique<DisplayNumberLock>(900 + getpid() % 90);
    ASSERT_GE(first->number(), 0);
    int number = first->number();
    std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(listener, (sockaddr *)&address, sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 1), 0);
    timeval old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimes(path.c_str(), old), 0);
    first.reset();

    {
        DisplayNumberLock live(number);
        EXPECT_NE(live.number(), number) << "a number somebody listens on was handed out";
    }
    close(listener); // the file stays, as a killed server's does
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    DisplayNumberLock stale(number);
    EXPECT_EQ(stale.number(), number);
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the dead socket file stayed under the new lock";
}

} // namespace
