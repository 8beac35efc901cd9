// encoding/oss.cpp - the OSS requests of the multimedia library. The request
// codes are the read-write ioctls of an int argument that OSS devices
// answer: 'P' 5, 6 and 2 on the audio device, 'M' 255 and 11 (the recording
// source and the recording level) on its mixer.
#include "encoding/oss.h"

#include <sys/ioctl.h>

#include <cstring>

OssControl *ossControl = ossIoctl;

namespace {

unsigned long requestCode(OssRequest request)
{
    switch (request) {
    case ossSetFormat: return _IOWR('P', 5, int);
    case ossSetChannels: return _IOWR('P', 6, int);
    case ossSetSpeed: return _IOWR('P', 2, int);
    case ossWriteRecordingSource: return _IOWR('M', 255, int);
    case ossWriteRecordingLevel: return _IOWR('M', 11, int);
    }
    return 0;
}

} // namespace

int ossIoctl(int fd, OssRequest request, int *value)
{
    return ioctl(fd, requestCode(request), value) < 0 ? -1 : 0;
}

const char *ossRequestName(OssRequest request)
{
    static const char *const names[] = {"format", "channels", "speed", "recording source",
                                        "recording level"};
    return names[request];
}

int ossFormatOf(const char *contentType)
{
    static const struct {
        const char *type;
        int format;
    } formats[] = {
        {"audio/u-law8", ossFormatMuLaw},
        {"audio/a-law8", ossFormatALaw},
        {"audio/pcm8", ossFormatS8},
        {"audio/pcm16le", ossFormatS16LittleEndian},
        {"audio/pcm16be", ossFormatS16BigEndian},
        {"audio/x-mpeg", ossFormatMpeg},
        {"audio/ac3", ossFormatAc3},
    };
    for (const auto &entry : formats)
        if (strcmp(entry.type, contentType) == 0)
            return entry.format;
    return 0;
}

uint32_t ossRecordingSourceOf(const char *portNames)
{
    static const struct {
        const char *name;
        uint32_t bit;
    } sources[] = {
        {"mic", 0x80},      {"line-in", 0x10000}, {"AUX1", 0x4000}, {"AUX2", 0x8000},
        {"spdif", 0x20000}, {"cd", 0x100},        {"mixer", 0x200},
    };
    uint32_t mask = 0;
    for (const auto &entry : sources)
        if (portNames != NULL && strstr(portNames, entry.name) != NULL)
            mask |= entry.bit;
    return mask;
}
