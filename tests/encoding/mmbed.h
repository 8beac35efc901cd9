// The multimedia tests' bed: a scratch directory with the profile file and
// the directory of the encoders' pipes and logs (ORTRELLORMEDIS_VAR), a pool
// of four workers for threaded sides, the streams a test opened (destroyed
// at its end), and the check that nothing stays behind once the background
// stops ended: every descriptor closed, every pipe and log removed, every
// child reaped.
#pragma once
#include <gtest/gtest.h>

#include "encoding/multimedia.h"
#include "runtime/memory.h"
#include "runtime/threadlib.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

inline int mmbedEntries(const char *path)
{
    DIR *dir = opendir(path);
    if (dir == NULL)
        return -1;
    int count = 0;
    while (struct dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            count++;
    closedir(dir);
    return count;
}

class MultimediaBed : public ::testing::Test {
protected:
    std::string dir, pipeDir, profilesPath;
    int fdsBefore = 0;
    std::vector<MultimediaStream *> streams;

    static void SetUpTestSuite() { ASSERT_EQ(thrPoolSetThreads(4), nullptr); }

    void SetUp() override
    {
        char pattern[] = "/tmp/ort-mmstreams.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        pipeDir = dir + "/var";
        profilesPath = dir + "/profiles";
        ASSERT_EQ(mkdir(pipeDir.c_str(), 0700), 0);
        setenv("ORTRELLORMEDIS_VAR", pipeDir.c_str(), 1);
        fdsBefore = openDescriptors();
    }

    void TearDown() override
    {
        while (!streams.empty())
            destroy(streams.back());
        expectNothingLeft();
        std::filesystem::remove_all(dir);
        unsetenv("ORTRELLORMEDIS_VAR");
        unsetenv("XMULTIMEDIA_PROFILES");
        mmUnloadProfiles();
    }

    static int openDescriptors() { return mmbedEntries("/proc/self/fd"); }

    void expectNothingLeft()
    {
        EXPECT_TRUE(mmCloseWait(60000)) << "a stop still runs in the background";
        EXPECT_EQ(openDescriptors(), fdsBefore) << "a descriptor stayed open";
        EXPECT_EQ(mmbedEntries(pipeDir.c_str()), 0) << "a pipe or log stayed in " << pipeDir;
        errno = 0;
        EXPECT_EQ(waitpid(-1, NULL, WNOHANG), -1) << "a child is left";
        EXPECT_EQ(errno, ECHILD);
    }

    static void writeFile(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    static std::vector<unsigned char> fileBytes(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>());
    }

    void loadProfiles(const std::string &text)
    {
        writeFile(profilesPath, text);
        setenv("XMULTIMEDIA_PROFILES", profilesPath.c_str(), 1);
        mmUnloadProfiles();
        ASSERT_EQ(mmLoadProfiles(), nullptr);
    }

    void track(MultimediaStream *stream) { streams.push_back(stream); }

    void destroy(MultimediaStream *stream)
    {
        streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
        mmDestroyStream(stream);
    }

    // Opened and started, or NULL after a failure that the test reports.
    MultimediaStream *startStream(const char *settings, const char *contentType, unsigned options)
    {
        const char *message = NULL;
        MultimediaStream *stream = mmOpenStream(settings, contentType, options, &message);
        if (stream == NULL) {
            ADD_FAILURE() << "open: " << message;
            return NULL;
        }
        track(stream);
        if (const char *failure = mmStartStream(stream)) {
            ADD_FAILURE() << "start: " << failure;
            destroy(stream);
            return NULL;
        }
        return stream;
    }

    // Polls the condition until it holds or a generous deadline passes.
    template <typename Condition> static bool waitUntil(Condition condition, int seconds = 60)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};
