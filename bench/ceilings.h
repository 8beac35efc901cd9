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

// One thread encoding blocks of blockBytes, made of the image over and over,
// with the profile: MB of input per second of that thread's CPU time; NaN
// (with the reason on standard error) when the encoder fails.
double benchEncoderMbPerCpuSecond(const char *profile, const uint8_t *image, size_t imageBytes,
                                  size_t blockBytes);
