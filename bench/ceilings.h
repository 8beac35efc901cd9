// bench/ceilings.h - what recording an image can cost at best, measured on
// this machine in the run itself: one more socket write of its bytes to a
// reader process (the plain stream's floor), and one worker's encoding speed
// on the same bytes in blocks of the Recording's size (the compressed
// stream's floor, times the workers).
#pragma once
#include <cstddef>
#include <cstdint>

// The median time in us of writing bytes whole into a stream socket whose
// other end a child process reads and drops; NaN when the child or the
// socket could not be made.
double benchSocketWriteUs(size_t bytes, int writes);

// MB of input per second of the encoding thread's CPU time and per second of
// the clock: on an idle machine the two agree, on a loaded one the second is
// what a thread gets done there.
struct BenchEncoderSpeed {
    double perCpuSecond;
    double perSecond;
};

// One thread encoding blocks of blockBytes, made of the image over and over,
// with the profile; NaNs (with the reason on standard error) when the encoder
// fails.
BenchEncoderSpeed benchEncoderSpeed(const char *profile, const uint8_t *image, size_t imageBytes,
                                    size_t blockBytes);

// The same with threads encoding at once, each with its own encoder: the
// median of their MB per CPU-second and their MB per second of the clock
// together. Beside the one thread's figure the first shows what encoders
// running together cost each other on this machine (shared caches, memory,
// clock), and the second what they get done together where the machine has
// fewer CPUs to spare than threads (a loaded one): neither a Recording can
// avoid.
struct BenchEncodersAtOnce {
    double eachPerCpuSecond;
    double togetherPerSecond;
};
BenchEncodersAtOnce benchEncodersAtOnce(const char *profile, const uint8_t *image,
                                        size_t imageBytes, size_t blockBytes, int threads);
