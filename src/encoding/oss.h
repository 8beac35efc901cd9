// encoding/oss.h - the five requests that the multimedia library makes of an
// OSS audio device and its mixer, behind a layer of our own: the sample
// format, the channel count and the sample rate of a device, and the
// recording source and level of its mixer.
//
// Each request passes one int that the device may change to what it chose
// (the rate it can do, say). The requests go through ossControl, which a
// caller may replace (a machine without OSS devices, a test that watches
// the requests); ossIoctl, the default, asks the kernel. Main thread.
#pragma once
#include <cstdint>

enum OssRequest {
    ossSetFormat,            // value: one of the ossFormat codes
    ossSetChannels,          // value: the channel count
    ossSetSpeed,             // value: samples per second
    ossWriteRecordingSource, // value: OR of the ossSource bits
    ossWriteRecordingLevel,  // value: left level + 256 * right level, each 0..255
};

// Sample formats as the devices number them.
constexpr int ossFormatMuLaw = 0x1;
constexpr int ossFormatALaw = 0x2;
constexpr int ossFormatS16LittleEndian = 0x10;
constexpr int ossFormatS16BigEndian = 0x20;
constexpr int ossFormatS8 = 0x40;
constexpr int ossFormatMpeg = 0x200;
constexpr int ossFormatAc3 = 0x400;

// 0 done, -1 with errno set. *value holds what the device chose after a
// success.
typedef int OssControl(int fd, OssRequest request, int *value);

extern OssControl *ossControl;
OssControl ossIoctl;

// "<request name>" for messages.
const char *ossRequestName(OssRequest request);
// The format code of a content type ("audio/pcm16le" ...); 0 when OSS has
// none for it.
int ossFormatOf(const char *contentType);
// The recording-source bits of every port name found anywhere in the text
// ("mic", "line-in", "AUX1", "AUX2", "spdif", "cd", "mixer"); 0 for none.
uint32_t ossRecordingSourceOf(const char *portNames);
