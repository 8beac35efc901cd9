// The RGB-to-YUV table file: made once with its size, mode and entries,
// replaced when of another size, shared as one mapping; and packed RGB to
// planar YUV 4:2:0 through it.
#include "encoding/Conversions/rgb24toyuv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string makeTempDir()
{
    char pattern[] = "/tmp/ort-yuvcache.XXXXXX";
    const char *dir = mkdtemp(pattern);
    return dir ? dir : "";
}

void removeDir(const std::string &dir)
{
    std::string path = dir + "/" + yuvCacheName;
    chmod(path.c_str(), 0600);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// Mappings of the file in this process, from /proc/self/maps.
int mappingsOf(const std::string &path)
{
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(path) != std::string::npos)
            count++;
    return count;
}

// XMULTIMEDIA_SUPPORT names one directory for the whole program; the table is
// made there once (it takes 48 MiB of writes) and the tests that need another
// directory set the variable for their own time.
class YuvCache : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
    }
    static void TearDownTestSuite() { removeDir(dir); }
    void SetUp() override { setenv("XMULTIMEDIA_SUPPORT", dir.c_str(), 1); }
    void TearDown() override { unsetenv("XMULTIMEDIA_SUPPORT"); }

    static std::string path() { return dir + "/" + yuvCacheName; }
    static std::string dir;
};

std::string YuvCache::dir;

struct Entry {
    const char *name;
    unsigned r, g, b;
    unsigned char y, u, v;
};

// The last three need floor where the chroma numerator is negative:
// truncation would give U 91, V 111 and U 55 / V 35.
const Entry entries[] = {
    {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
    {"red", 255, 0, 0, 81, 90, 240},   {"blue", 0, 0, 255, 41, 240, 110},
    {"green", 0, 255, 0, 144, 54, 34},
};

TEST_F(YuvCache, MadeOnceWithItsSizeModeAndEntries)
{
    ASSERT_EQ(yuvLoadCache(), nullptr);
    struct stat status;
    ASSERT_EQ(stat(path().c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 50331648);
    EXPECT_EQ(status.st_mode & 07777, 0444u);

    int fd = open(path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.name);
        const unsigned char *mapped = yuvLookup(e.r, e.g, e.b);
        EXPECT_EQ(Bytes(mapped, mapped + 3), (Bytes{e.y, e.u, e.v}));
        unsigned char stored[3] = {};
        off_t at = 3 * (off_t(e.r) * 65536 + e.g * 256 + e.b);
        ASSERT_EQ(pread(fd, stored, 3, at), 3);
        EXPECT_EQ(Bytes(stored, stored + 3), (Bytes{e.y, e.u, e.v}));
    }
    close(fd);

    // Every entry within the ranges of studio-swing YUV.
    size_t outside = 0;
    for (unsigned r = 0; r < 256; r++)
        for (unsigned g = 0; g < 256; g++)
            for (unsigned b = 0; b < 256; b++) {
                const unsigned char *yuv = yuvLookup(r, g, b);
                outside += yuv[0] < 16 || yuv[0] > 235 || yuv[1] < 16 || yuv[1] > 240 ||
                           yuv[2] < 16 || yuv[2] > 240;
            }
    EXPECT_EQ(outside, 0u);
    yuvUnmapCache();
}

TEST_F(YuvCache, OneMappingUntilTheLastUserUnmaps)
{
    ASSERT_EQ(yuvLoadCache(), nullptr);
    ASSERT_EQ(yuvLoadCache(), nullptr);
    EXPECT_EQ(mappingsOf(path()), 1);
    yuvUnmapCache();
    EXPECT_EQ(mappingsOf(path()), 1);
    EXPECT_EQ(yuvLookup(255, 255, 255)[0], 235);
    yuvUnmapCache();
    EXPECT_EQ(mappingsOf(path()), 0);
    yuvUnmapCache(); // one too many: ignored
    ASSERT_EQ(yuvLoadCache(), nullptr);
    EXPECT_EQ(mappingsOf(path()), 1);
    yuvUnmapCache();
}

TEST_F(YuvCache, AFileOfAnotherSizeIsReplaced)
{
    struct Case {
        const char *name;
        size_t size;
    };
    const Case cases[] = {{"empty", 0},
                          {"one entry short", yuvCacheSize - 3},
                          {"one byte long", yuvCacheSize + 1}};
    std::string other = makeTempDir();
    ASSERT_FALSE(other.empty());
    setenv("XMULTIMEDIA_SUPPORT", (other + "/").c_str(), 1); // a slash of its own
    std::string file = other + "/" + yuvCacheName;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(file.c_str());
        int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0444);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(c.size)), 0);
        close(fd);
        ASSERT_EQ(yuvLoadCache(), nullptr);
        struct stat status;
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_size, off_t(yuvCacheSize));
        EXPECT_EQ(status.st_mode & 07777, 0444u);
        const unsigned char *red = yuvLookup(255, 0, 0);
        EXPECT_EQ(Bytes(red, red + 3), (Bytes{81, 90, 240}));
        yuvUnmapCache();
    }
    removeDir(other);
}

TEST_F(YuvCache, FailuresAreTexts)
{
    unsetenv("XMULTIMEDIA_SUPPORT");
    const char *result = yuvLoadCache();
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "Environment variable XMULTIMEDIA_SUPPORT not set - Be sure to start "
                         "the wrapper script");

    setenv("XMULTIMEDIA_SUPPORT", "/nonexistent-ort-dir", 1);
    result = yuvLoadCache();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result)
                  .rfind("Can't create cache file '/nonexistent-ort-dir/rgb24toyuv.cache': ", 0),
              0u)
        << result;
    // A failed load holds no use: the next good one maps afresh.
    setenv("XMULTIMEDIA_SUPPORT", dir.c_str(), 1);
    ASSERT_EQ(yuvLoadCache(), nullptr);
    EXPECT_EQ(mappingsOf(path()), 1);
    yuvUnmapCache();
    EXPECT_EQ(mappingsOf(path()), 0);
}

TEST_F(YuvCache, PlanesAverageEachBlockRoundingDown)
{
    ASSERT_EQ(yuvLoadCache(), nullptr);
    struct Case {
        const char *name;
        int width, height;
        Bytes rgb;
        Bytes yuv;
    };
    const Bytes black{0, 0, 0}, white{255, 255, 255}, red{255, 0, 0}, blue{0, 0, 255},
        green{0, 255, 0};
    auto pixels = [](std::initializer_list<Bytes> list) {
        Bytes out;
        for (const Bytes &p : list)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Case cases[] = {
        // Left block: U (128 + 128 + 90 + 240) / 4 = 146.5, V (128 + 128 + 240 + 110) / 4 = 151.5.
        {"4x2",
         4,
         2,
         pixels({black, white, green, green, red, blue, green, green}),
         {16, 235, 144, 144, 81, 41, 144, 144, 146, 54, 151, 34}},
        // The odd column is a block of its own pixels.
        {"3x1", 3, 1, pixels({red, blue, green}), {81, 41, 144, 165, 54, 175, 34}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(yuv420pSize(c.width, c.height), c.yuv.size());
        Bytes out(c.yuv.size() + 1, 0xEE);
        yuvFromRgb24(c.rgb.data(), c.width, c.height, out.data());
        EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.yuv);
        EXPECT_EQ(out.back(), 0xEE);
    }
    yuvUnmapCache();
}

} // namespace
