// encoding/Conversions/rgb24toyuv.cpp - the RGB-to-YUV table file: making it,
// mapping it, and converting packed RGB to planar YUV 4:2:0 through it.
#include "encoding/Conversions/rgb24toyuv.h"

#include "runtime/logging.h"
#include "runtime/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

const char yuvCacheName[] = "rgb24toyuv.cache";

namespace {

const char supportVariable[] = "XMULTIMEDIA_SUPPORT";

// One mapping for the process, however many conversions use it.
struct YuvCache {
    const unsigned char *table;
    int users;
};

YuvCache cache;

// Division by 1024 rounding toward minus infinity: the chroma sums are
// negative for many colours, and truncation would shift those by one.
int floorDiv1024(int numerator)
{
    return numerator >= 0 ? numerator / 1024 : -((-numerator + 1023) / 1024);
}

std::string cachePath(const char *directory)
{
    std::string path = directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + yuvCacheName;
}

bool writeAll(int fd, const unsigned char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

const char *openCache(bool allowCreate);

// Writes the entries one R plane at a time: the file's bytes are those of 2^24
// single 3-byte writes, which would take half a minute of system calls.
const char *createCache(const std::string &path)
{
    logEmit(logNoteChannel, __FILE__, __LINE__,
            logFormat("Creating cache file '%s'", path.c_str()));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0)
        return msgFormat("Can't create cache file '%s': %s", path.c_str(), msgErrno(errno));
    if (fchmod(fd, 0444) != 0) {
        int error = errno;
        close(fd);
        return msgFormat("Can't change file permissions '%s': %s", path.c_str(), msgErrno(error));
    }
    const size_t planeBytes = 3 * 256 * 256;
    unsigned char *plane = static_cast<unsigned char *>(memAlloc(planeBytes));
    if (plane == NULL) {
        close(fd);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    for (unsigned r = 0; r < 256; r++) {
        unsigned char *entry = plane;
        for (unsigned g = 0; g < 256; g++)
            for (unsigned b = 0; b < 256; b++, entry += 3)
                yuvCompute(r, g, b, entry);
        if (!writeAll(fd, plane, planeBytes)) {
            int error = errno;
            free(plane);
            close(fd);
            return msgFormat("Can't write cache file '%s': %s", path.c_str(), msgErrno(error));
        }
    }
    free(plane);
    if (close(fd) != 0)
        return msgFormat("Can't close cache file '%s': %s", path.c_str(), msgErrno(errno));
    return openCache(false);
}

// A file that is missing or of another size is made anew when allowCreate;
// a bad file never gets mapped.
const char *openCache(bool allowCreate)
{
    const char *directory = getenv(supportVariable);
    if (directory == NULL)
        return msgFormat("Environment variable %s not set - Be sure to start the wrapper script",
                         supportVariable);
    std::string path = cachePath(directory);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const char *text =
            msgFormat("Can't open cache file '%s': %s.", path.c_str(), msgErrno(errno));
        if (!allowCreate)
            return text;
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%s", text));
        return createCache(path);
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int error = errno;
        close(fd);
        return msgFormat("Can't stat cache file '%s': %s.", path.c_str(), msgErrno(error));
    }
    if (status.st_size != off_t(yuvCacheSize)) {
        close(fd);
        const char *text = msgFormat("Invalid or corrupted cache file '%s'.", path.c_str());
        if (!allowCreate)
            return text;
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%s", text));
        if (chmod(path.c_str(), 0200) != 0)
            return msgFormat("Can't change file permissions '%s': %s", path.c_str(),
                             msgErrno(errno));
        return createCache(path);
    }
    void *map = mmap(NULL, yuvCacheSize, PROT_READ, MAP_SHARED, fd, 0);
    int error = errno;
    close(fd);
    if (map == MAP_FAILED)
        return msgFormat("Can't map cache file '%s': %s", path.c_str(), msgErrno(error));
    cache.table = static_cast<const unsigned char *>(map);
    return NULL;
}

} // namespace

void yuvCompute(unsigned r, unsigned g, unsigned b, unsigned char *yuv)
{
    int R = int(r), G = int(g), B = int(b);
    yuv[0] = static_cast<unsigned char>((263 * R + 516 * G + 100 * B + 16896) / 1024);
    yuv[1] = static_cast<unsigned char>(128 + floorDiv1024(-152 * R - 298 * G + 450 * B + 511));
    yuv[2] = static_cast<unsigned char>(128 + floorDiv1024(450 * R - 377 * G - 73 * B + 511));
}

const char *yuvLoadCache()
{
    if (cache.users > 0) {
        cache.users++;
        return NULL;
    }
    const char *result = openCache(true);
    if (result == NULL)
        cache.users = 1;
    return result;
}

void yuvUnmapCache()
{
    if (cache.users == 0 || --cache.users > 0)
        return;
    munmap(const_cast<unsigned char *>(cache.table), yuvCacheSize);
    cache.table = NULL;
}

const unsigned char *yuvLookup(unsigned r, unsigned g, unsigned b)
{
    return cache.table + 3 * ((size_t(r) << 16) | (g << 8) | b);
}

void yuvFromRgb24(const unsigned char *rgb, int width, int height, unsigned char *out)
{
    const size_t w = size_t(width), h = size_t(height);
    unsigned char *yPlane = out;
    unsigned char *uPlane = out + w * h;
    unsigned char *vPlane = uPlane + yuvChromaWidth(width) * yuvChromaHeight(height);
    for (size_t by = 0; by < h; by += 2) {
        for (size_t bx = 0; bx < w; bx += 2) {
            unsigned uSum = 0, vSum = 0, count = 0;
            for (size_t y = by; y < by + 2 && y < h; y++) {
                for (size_t x = bx; x < bx + 2 && x < w; x++) {
                    const unsigned char *pixel = rgb + (y * w + x) * 3;
                    const unsigned char *yuv = yuvLookup(pixel[0], pixel[1], pixel[2]);
                    yPlane[y * w + x] = yuv[0];
                    uSum += yuv[1];
                    vSum += yuv[2];
                    count++;
                }
            }
            *uPlane++ = static_cast<unsigned char>(uSum / count);
            *vPlane++ = static_cast<unsigned char>(vSum / count);
        }
    }
}
