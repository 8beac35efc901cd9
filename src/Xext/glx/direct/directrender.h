// Xext/glx/direct/directrender.h - the GL render commands of a direct Head executed
// through the instance's GL library: the GLXRender and GLXRenderLarge loops,
// the executor of one command, and the image size both they and the image
// readers of the single requests depend on.
//
// Commands arrive in host byte order (the GLX layer converts a client of the
// other order first). Every argument is decoded from the command's body where
// the GLX encoding of that command places it; vectors, lists and images are
// handed to the library as pointers into the body, nothing is copied.
//
// No command reaches the library unless everything the library will read for
// it lies inside the command: first the fixed part its row of the render
// table (rendertable.h) gives, then counted lists, vertices and images (sized
// from the pixel-storage head the command brings, which must hold values the
// library accepts) are checked against the command's length in 64-bit
// arithmetic. A short command is skipped with "GLXvorn: Short render
// command #%u (%s of %s) by %s" on the warning channel; the loop goes on.
//
// An image is read under exactly the unpack modes sized: the pixel head of
// the command, or none at all for a compressed image (which is then exactly
// its image size); the client's own modes are put back after the call.
// glBegin/glEnd are tracked in the running thread's lane (inBeginEnd): a
// primitive left open at a request's end stays open on the lane's GL thread
// (directthread.h). Logs name the client of the running request.
#pragma once
#include <cstdint>

struct DglInstance;

// The commands of a GLXRender body from start up to end, on the instance's
// tag (made current first when another is).
void dGLRender(DglInstance *instance, uint32_t tag, const uint8_t *start, const uint8_t *end);
// One large command of size bytes, its 8-byte header included.
void dGLRenderLarge(DglInstance *instance, uint32_t tag, const uint8_t *command, uint32_t size);
// The same without the hand-over: what the GL thread runs (directthread.h).
void dGLRunRender(DglInstance *instance, uint32_t tag, const uint8_t *start, const uint8_t *end);
void dGLRunRenderLarge(DglInstance *instance, uint32_t tag, const uint8_t *command, uint32_t size);
// Whether the GL thread may run the commands (the render table's word on
// each, a primitive left open or closed across requests included);
// namesObjects, when given, is set when one of them names programs or
// shaders (dGLCommandNamesObjects). For GLXRenderLarge: its one command of
// size bytes, header included.
bool dGLRenderDetachable(const uint8_t *start, const uint8_t *end, bool *namesObjects = nullptr);
bool dGLRenderLargeDetachable(const uint8_t *command, uint32_t size);
// One command on the current context; body holds length bytes (the command
// without its header).
void dGLRenderCommand(DglInstance *instance, uint32_t opcode, const uint8_t *body, uint32_t length);

// Whether a command of length bytes holds the need bytes the library will
// read; when not, the warning every executor gives for a short command.
bool dGLCommandFits(uint32_t opcode, uint32_t length, uint64_t need);

// Bytes of an image of these dimensions under the storage modes; 0 when it
// has none (a zero dimension, a proxy target) or cannot be sized (a negative
// dimension, an unknown format or type, a bitmap of a colour format, an
// alignment other than 1, 2, 4 or 8: "UNE" on the problem channel). Skip
// pixels are not counted. Rows shorter than the width (or images lower than
// the height) overlap, and the size reaches the end of the last one. Results
// beyond 32 bits count as not sizable.
uint32_t dGLImageSize(uint32_t format, uint32_t type, uint32_t target, int32_t width,
                      int32_t height, int32_t depth, int32_t imageHeight, int32_t rowLength,
                      int32_t skipImages, int32_t skipRows, int32_t alignment);
// The bytes of one pixel (of one row's worth of bits for GL_BITMAP: 0) of
// format and type; 0 when unknown.
uint32_t dGLPixelBytes(uint32_t format, uint32_t type);

// Tells the share group's shadows which texture the target now holds on the
// current context (the cube-map faces count as the cube map; on a GL
// thread when its job ends); proxy targets report nothing.
void dGLReportTextureBinding(DglInstance *instance, uint32_t target);
