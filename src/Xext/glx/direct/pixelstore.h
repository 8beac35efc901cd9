// Xext/glx/direct/pixelstore.h - the pixel-storage modes under which the library
// reads or writes client-sized memory, and the sizes that follow from them.
//
// A client sets pack and unpack modes with PixelStorei/PixelStoref; they
// reach the library's context and decide where the library reads or writes
// an image: skipped rows, pixels and images, row length, image height,
// alignment and, for compressed images, the block modes. Sizing a buffer by
// one state while the library uses another lets it run past the buffer.
//
// So every executor that hands the library client-sized memory opens a
// DglPixelStoreScope first: for the length of the scope one side (pack or
// unpack) holds exactly the modes the command declares (a render command's
// pixel head) or fixed ones (dGLTightPixelStore), the pixel buffer of that
// side is unbound (the pointer is then an address, never an offset into a
// buffer), and the size checked is dGLPixelStoreBytes of that same store.
// The client's own modes and binding are read before and put back after.
//
// The compressed block modes are set only where the library has them (GL
// 4.2 or its extension); elsewhere the library sizes a compressed image by
// its image size alone, which is what the scope's zero block modes mean.
//
// Main thread only; the scope works on whatever context is current.
#pragma once
#include <cstdint>

struct DglInstance;

// One side's storage modes, as GL takes them.
struct DglPixelStore {
    uint8_t swapBytes;
    uint8_t lsbFirst;
    int32_t rowLength;
    int32_t imageHeight;
    int32_t skipRows;
    int32_t skipPixels;
    int32_t skipImages;
    int32_t alignment;
    // Compressed block modes: 0 (all of them) sizes a compressed image by
    // its image size, nothing skipped.
    int32_t blockWidth;
    int32_t blockHeight;
    int32_t blockDepth;
    int32_t blockSize;
};

enum DglPixelSide : uint8_t { dglPack, dglUnpack };

// Nothing skipped, rows as wide as the image, no block modes, no swapping;
// rows padded to alignment (1, 2, 4 or 8).
DglPixelStore dGLTightPixelStore(int32_t alignment);

// Whether the library accepts the modes: no negative count, alignment 1, 2,
// 4 or 8. Modes it refuses leave the previous ones in force.
bool dGLPixelStoreValid(const DglPixelStore &store);

// Bytes from the image's pointer up to the end of the last byte the library
// touches for an image of width x height x depth of format and type under
// store, skipped rows, images and pixels included, in 64 bits. Image height
// and skipped images count for 3D and array targets and for depth above 1.
// 0 for an image with a zero dimension or of a proxy target (nothing is
// touched). false when it cannot be sized: invalid modes, a negative
// dimension, an unknown format or type, a bitmap of a colour format.
bool dGLPixelStoreBytes(const DglPixelStore &store, uint32_t format, uint32_t type, uint32_t target,
                        int32_t width, int32_t height, int32_t depth, uint64_t *bytes);

// The side's modes in force on the current context, block modes left at 0.
DglPixelStore dGLCurrentPixelStore(DglInstance *instance, DglPixelSide side);

// Whether the instance's library has the compressed block modes.
bool dGLHasCompressedBlockStore(const DglInstance *instance);
// Whether it has pixel buffer objects (pack and unpack bindings).
bool dGLHasPixelBuffers(const DglInstance *instance);

// For its lifetime, side holds store on the instance's current context and
// no pixel buffer is bound to it; the modes and binding that were in force
// come back when it ends. Opened and ended around the library call only.
class DglPixelStoreScope {
public:
    DglPixelStoreScope(DglInstance *instance, DglPixelSide side, const DglPixelStore &store);
    ~DglPixelStoreScope();
    DglPixelStoreScope(const DglPixelStoreScope &) = delete;
    DglPixelStoreScope &operator=(const DglPixelStoreScope &) = delete;

private:
    DglInstance *instance_;
    DglPixelSide side_;
    bool blocks_;    // the block modes were saved and set
    bool buffers_;   // the pixel buffer binding was saved and cleared
    int32_t buffer_; // the binding in force before
    DglPixelStore saved_;
};
