// Xext/glx/direct/directvendor.h - GLX vendor-private commands on a direct Head:
// the GLX protocol's codes for NV and ARB programs, 64-bit query objects,
// texture-from-pixmap, framebuffer objects and the SGI swap interval, and
// the program's own codes 90000 to 90079 (GL 2.0 shaders, programs,
// uniforms with the non-square matrices of GL 2.1, buffer objects, a few
// extension commands and the client hint), executed on the library of the
// Head's instance.
//
// Shader and program names are the client's: they are turned into the
// library's through the share group's shadows (Xext/glx/shadows.h) of the
// GlxTag that bound the instance's tag, on the main thread before the
// command runs (dGLVendorMapNames), and the shadows follow the commands that
// create, change or delete shaders, programs and buffers when the command's
// job has ended there (dGLAtJobEnd).
//
// Every count, length and string a body names is checked against the body
// before anything is called: nothing is read past the request, and no
// result buffer is sized from a count that the body does not back. Results
// larger than dglVendorMaxResult bytes are refused as too much to hold.
//
// Bodies are in the proxy's byte order. Replies (minor 17) go to
// currentClient when the executor returns on the main thread, and are held
// on the GL thread until the job ends.
#pragma once
#include <cstdint>

struct DglInstance;

// What became of a command; the caller answers the errors.
enum DglVendorAnswer : uint8_t {
    dglVendorDone,        // executed; its reply, if any, is sent
    dglVendorBadLength,   // the body is shorter than what it names: BadLength
    dglVendorBadValue,    // a negative count or size: BadValue
    dglVendorNoMemory,    // no room for the result: BadAlloc
    dglVendorBadMatch,    // a GLX pixmap the library knows on another connection: BadMatch
    dglVendorUnsupported, // not a code of the executor: GLXUnsupportedPrivateRequest
};

// The most result bytes one command may ask for (names, logs, buffer data).
constexpr uint32_t dglVendorMaxResult = 16u << 20;

// 1 for a code with a reply, 0 for one without, -1 for a code the executor
// does not serve.
int dGLVendorReplies(uint32_t code);

// A code whose executor touches nothing but the library and the instance
// (no name mapped through the shadows, none changed): it may follow its
// client's frames onto the GL thread.
bool dGLVendorDetachable(uint32_t code);

// A code that runs as a job on the GL thread: those of dGLVendorDetachable,
// and those that map names or change the shadows, handed over once the
// thread is idle (their request waits in its client's input until then),
// their names mapped first.
bool dGLVendorHandedOver(uint32_t code);

// Puts the library's names in place of the client's shader and program
// names in the body, through the shadows of the GlxTag that bound the
// instance's tag; nothing for a code without them or a body that does not
// fit. Main thread, while the GL thread is idle.
void dGLVendorMapNames(const DglInstance *instance, uint32_t tag, uint32_t code, uint8_t *body,
                       const uint8_t *end);

// Whether the body from body to end holds everything the code reads: its
// fixed words, the counted words or bytes its counts name, and a NUL before
// end for a string it passes on. True for a code the executor does not
// serve (nothing is known to check).
bool dGLVendorBodyFits(uint32_t code, const uint8_t *body, const uint8_t *end);

// Executes one command on the instance's tag (the display-side tag of the
// request's context tag), its names mapped before: the tag made current
// when another one is, the entry point called, shadows updated, the reply
// sent. A body that does not fit is refused before anything runs.
DglVendorAnswer dGLVendorPrivate(DglInstance *instance, uint32_t tag, uint32_t code,
                                 const uint8_t *body, const uint8_t *end);

// The values glGetUniform{f,i}v writes for the location of the program (a
// library name), by the type glGetActiveUniform reports for the active
// uniform at that location: 4 for a vec4, 16 for a mat4. 0 when no active
// uniform has the location (told on the Xhint channel) or its type is not
// known. The program's name buffer is sized by the library's own maximum.
// Asked by a command's executor, with its tag current already.
uint32_t dGLFindUniform(DglInstance *instance, uint32_t program, int32_t location);

// glAreTexturesResident of count names (words at any alignment, inside the
// request): count residence bytes in the scratch area, *result the library's
// overall answer; NULL when the area could not grow.
const uint8_t *dGLAreTexturesResident(DglInstance *instance, uint32_t tag, const void *names,
                                      uint32_t count, uint8_t *result);

// The texture executors of Xext/glx/direct/directsingles.h, as the vendor codes 12
// to 14 call them: declared again in plain integers for callers that cannot
// include the GL headers beside the model's.
void dGLDeleteTextures(DglInstance *instance, uint32_t tag, const void *names, int32_t count);
const uint8_t *dGLGenTextures(DglInstance *instance, uint32_t tag, int32_t count);
uint8_t dGLIsTexture(DglInstance *instance, uint32_t tag, uint32_t texture);
