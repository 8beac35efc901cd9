// e2e/displaylock_e2e_test.cpp - the lock files the tests hold on display
// numbers. Xvfb started with -displayfd neither takes a lock file nor looks
// at one, so the fixture holds one for it: the lock taken with O_EXCL is
// what keeps two tests running side by side off the same number.
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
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

} // namespace
