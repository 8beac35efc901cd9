// encoding/Conversions/rgb24toyuv.h - the RGB-to-YUV lookup table and the
// conversion of packed RGB to planar YUV 4:2:0.
//
// The table is the file "rgb24toyuv.cache" in the directory named by
// XMULTIMEDIA_SUPPORT: 2^24 entries of 3 bytes (Y, U, V), in order of R
// (outermost), G, then B, so that the entry of (R, G, B) starts at byte
// 3 * (R * 65536 + G * 256 + B); 50331648 bytes in all, mode 0444. The file
// is made once per installation and mapped read-only and shared, never read.
//
// Loading and unmapping belong to the main thread; lookups and conversions
// may run on any thread while the table is loaded.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t yuvCacheSize = size_t(3) << 24;
extern const char yuvCacheName[]; // "rgb24toyuv.cache"

// Maps the table, creating or replacing the file when it is missing or of
// another size. Every successful load takes one use of the one mapping of the
// process; yuvUnmapCache gives it back. NULL or a message.
const char *yuvLoadCache();
// Gives back one use; the last one unmaps the table. Calls beyond the loads
// are ignored.
void yuvUnmapCache();
// The three bytes Y, U, V of (r, g, b). REQUIRES: the table is loaded.
const unsigned char *yuvLookup(unsigned r, unsigned g, unsigned b);
// The entry as the table file holds it, computed.
void yuvCompute(unsigned r, unsigned g, unsigned b, unsigned char *yuv);

// Sizes of the chroma planes: odd widths and heights round up, the last
// column or row of blocks averaging the pixels it has.
inline size_t yuvChromaWidth(int width)
{
    return (size_t(width) + 1) / 2;
}
inline size_t yuvChromaHeight(int height)
{
    return (size_t(height) + 1) / 2;
}
// Bytes of the three planes of a width x height picture.
inline size_t yuv420pSize(int width, int height)
{
    return size_t(width) * size_t(height) + 2 * yuvChromaWidth(width) * yuvChromaHeight(height);
}

// Packed 8-bit R, G, B rows (width * height * 3 bytes) to the Y plane, then
// the U plane and the V plane (yuv420pSize bytes at out): each chroma byte is
// the floor of the mean of its 2 x 2 block. REQUIRES: the table is loaded.
void yuvFromRgb24(const unsigned char *rgb, int width, int height, unsigned char *out);
