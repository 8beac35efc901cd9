// Xext/glx/direct/pixelstore.cpp - pixel-storage modes fixed around a library call.
#include "Xext/glx/direct/pixelstore.h"
#include "Xext/glx/direct/directthread.h"

#include <cstdio>

#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/negotiate.h"
#include "runtime/units.h"

namespace {

// The modes' names, pack side first, in DglPixelStore's order.
struct SideNames {
    GLenum swapBytes, lsbFirst, rowLength, imageHeight, skipRows, skipPixels, skipImages, alignment;
    GLenum blockWidth, blockHeight, blockDepth, blockSize;
    GLenum buffer, binding;
};

constexpr SideNames sideNames[2] = {
    {GL_PACK_SWAP_BYTES, GL_PACK_LSB_FIRST, GL_PACK_ROW_LENGTH, GL_PACK_IMAGE_HEIGHT,
     GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS, GL_PACK_SKIP_IMAGES, GL_PACK_ALIGNMENT,
     GL_PACK_COMPRESSED_BLOCK_WIDTH, GL_PACK_COMPRESSED_BLOCK_HEIGHT,
     GL_PACK_COMPRESSED_BLOCK_DEPTH, GL_PACK_COMPRESSED_BLOCK_SIZE, GL_PIXEL_PACK_BUFFER,
     GL_PIXEL_PACK_BUFFER_BINDING},
    {GL_UNPACK_SWAP_BYTES, GL_UNPACK_LSB_FIRST, GL_UNPACK_ROW_LENGTH, GL_UNPACK_IMAGE_HEIGHT,
     GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS, GL_UNPACK_SKIP_IMAGES, GL_UNPACK_ALIGNMENT,
     GL_UNPACK_COMPRESSED_BLOCK_WIDTH, GL_UNPACK_COMPRESSED_BLOCK_HEIGHT,
     GL_UNPACK_COMPRESSED_BLOCK_DEPTH, GL_UNPACK_COMPRESSED_BLOCK_SIZE, GL_PIXEL_UNPACK_BUFFER,
     GL_PIXEL_UNPACK_BUFFER_BINDING},
};

// The library's GL version from its version text; 0 when the text has none.
GlVersionCode libraryVersion(const DglInstance *instance)
{
    unsigned major = 0, minor = 0;
    if (sscanf(instance->features.version, "%u.%u", &major, &minor) != 2 || minor > 63)
        return 0;
    return unitVersionCode(major, minor);
}

// Targets whose images are stacks of images (image height and skipped
// images apply to them).
bool stackedTarget(uint32_t target)
{
    return target == GL_TEXTURE_3D || target == GL_PROXY_TEXTURE_3D ||
           target == GL_TEXTURE_2D_ARRAY || target == GL_TEXTURE_CUBE_MAP_ARRAY;
}

DglPixelStore readStore(DglInstance *instance, const SideNames &n, bool blocks)
{
    DglPixelStore s = {};
    s.swapBytes = uint8_t(dGLQueryInteger(instance, n.swapBytes) != 0);
    s.lsbFirst = uint8_t(dGLQueryInteger(instance, n.lsbFirst) != 0);
    s.rowLength = dGLQueryInteger(instance, n.rowLength);
    s.imageHeight = dGLQueryInteger(instance, n.imageHeight);
    s.skipRows = dGLQueryInteger(instance, n.skipRows);
    s.skipPixels = dGLQueryInteger(instance, n.skipPixels);
    s.skipImages = dGLQueryInteger(instance, n.skipImages);
    s.alignment = dGLQueryInteger(instance, n.alignment);
    if (blocks) {
        s.blockWidth = dGLQueryInteger(instance, n.blockWidth);
        s.blockHeight = dGLQueryInteger(instance, n.blockHeight);
        s.blockDepth = dGLQueryInteger(instance, n.blockDepth);
        s.blockSize = dGLQueryInteger(instance, n.blockSize);
    }
    return s;
}

void writeStore(DglEntryPoints &gl, const SideNames &n, const DglPixelStore &s, bool blocks)
{
    gl.glPixelStorei(n.swapBytes, s.swapBytes);
    gl.glPixelStorei(n.lsbFirst, s.lsbFirst);
    gl.glPixelStorei(n.rowLength, s.rowLength);
    gl.glPixelStorei(n.imageHeight, s.imageHeight);
    gl.glPixelStorei(n.skipRows, s.skipRows);
    gl.glPixelStorei(n.skipPixels, s.skipPixels);
    gl.glPixelStorei(n.skipImages, s.skipImages);
    gl.glPixelStorei(n.alignment, s.alignment);
    if (blocks) {
        gl.glPixelStorei(n.blockWidth, s.blockWidth);
        gl.glPixelStorei(n.blockHeight, s.blockHeight);
        gl.glPixelStorei(n.blockDepth, s.blockDepth);
        gl.glPixelStorei(n.blockSize, s.blockSize);
    }
}

} // namespace

DglPixelStore dGLTightPixelStore(int32_t alignment)
{
    DglPixelStore store = {};
    store.alignment = alignment;
    return store;
}

bool dGLPixelStoreValid(const DglPixelStore &s)
{
    return s.rowLength >= 0 && s.imageHeight >= 0 && s.skipRows >= 0 && s.skipPixels >= 0 &&
           s.skipImages >= 0 && s.blockWidth >= 0 && s.blockHeight >= 0 && s.blockDepth >= 0 &&
           s.blockSize >= 0 &&
           (s.alignment == 1 || s.alignment == 2 || s.alignment == 4 || s.alignment == 8);
}

bool dGLPixelStoreBytes(const DglPixelStore &store, uint32_t format, uint32_t type, uint32_t target,
                        int32_t width, int32_t height, int32_t depth, uint64_t *bytes)
{
    *bytes = 0;
    if (!dGLPixelStoreValid(store) || width < 0 || height < 0 || depth < 0)
        return false;
    if (width == 0 || height == 0 || depth == 0)
        return true;
    bool stacked = depth > 1 || stackedTarget(target);
    uint32_t size = dGLImageSize(format, type, target, width, height, depth,
                                 stacked ? store.imageHeight : 0, store.rowLength,
                                 stacked ? store.skipImages : 0, store.skipRows, store.alignment);
    if (size == 0) // a proxy target touches nothing; anything else did not size
        return target == GL_PROXY_TEXTURE_1D || target == GL_PROXY_TEXTURE_2D ||
               target == GL_PROXY_TEXTURE_3D || target == GL_PROXY_TEXTURE_CUBE_MAP ||
               target == GL_PROXY_TEXTURE_RECTANGLE_ARB;
    uint64_t pixel = dGLPixelBytes(format, type);
    // A bitmap's skipped pixels are bits.
    uint64_t skip = type == GL_BITMAP ? (uint64_t(store.skipPixels) + 7) / 8
                                      : uint64_t(store.skipPixels) * pixel;
    *bytes = uint64_t(size) + skip;
    return true;
}

DglPixelStore dGLCurrentPixelStore(DglInstance *instance, DglPixelSide side)
{
    dGLSettle(instance);
    return readStore(instance, sideNames[side], false);
}

bool dGLHasCompressedBlockStore(const DglInstance *instance)
{
    return libraryVersion(instance) >= unitVersionCode(4, 2) ||
           glfeatHasGlExtension("GL_ARB_compressed_texture_pixel_storage", &instance->features);
}

bool dGLHasPixelBuffers(const DglInstance *instance)
{
    return libraryVersion(instance) >= unitVersionCode(2, 1) ||
           glfeatHasGlExtension("GL_ARB_pixel_buffer_object", &instance->features) ||
           glfeatHasGlExtension("GL_EXT_pixel_buffer_object", &instance->features);
}

DglPixelStoreScope::DglPixelStoreScope(DglInstance *instance, DglPixelSide side,
                                       const DglPixelStore &store)
    : instance_(instance), side_(side), blocks_(dGLHasCompressedBlockStore(instance)),
      buffers_(dGLHasPixelBuffers(instance)), buffer_(0)
{
    const SideNames &n = sideNames[side_];
    saved_ = readStore(instance_, n, blocks_);
    writeStore(instance_->entryPoints, n, store, blocks_);
    if (buffers_) {
        buffer_ = dGLQueryInteger(instance_, n.binding);
        if (buffer_)
            instance_->entryPoints.glBindBuffer(n.buffer, 0);
    }
}

DglPixelStoreScope::~DglPixelStoreScope()
{
    const SideNames &n = sideNames[side_];
    writeStore(instance_->entryPoints, n, saved_, blocks_);
    if (buffer_)
        instance_->entryPoints.glBindBuffer(n.buffer, GLuint(buffer_));
}
