// Xext/glx/direct/directobjects.h - the program's own render commands for GL 2.0
// objects on a direct Head: shader objects and uniforms, framebuffer layers,
// buffer objects, client arrays pointed into buffers or shipped inside the
// command, and the commands of renderbuffers, framebuffers and ARB programs
// whose effect the share group's shadows learn (Xext/glx/shadows.h).
//
// Program and shader names are the client's and are mapped to the library's
// through the shadows of the current tag's owner; buffer, renderbuffer and
// framebuffer names and uniform locations go to the library as sent. The
// shadows are the main thread's: a command handed to a GL thread has its
// names mapped on the main thread at the hand-over (dGLMapRenderNames) and
// runs with them as they stand, and what the shadows learn of it is done
// when its job ends there (dGLAtJobEnd), from the command the job keeps.
// 64-bit offsets and sizes are two words, the low one first, and the
// library gets the low one; a size whose data follows in the command must
// fit it whole.
//
// Shipped client arrays follow their 20-byte descriptors {type, values per
// element, kind (0: generic attribute), texture unit or attribute index,
// normalized byte, 3 unused}, one after the other in descriptor order, each
// count elements long and tightly packed: arrays of 1- and 2-byte elements
// are not padded to 4 bytes, only the whole command is.
//
// As in the rest of the executor, nothing reaches the library unless what
// it reads lies inside the command; sizes are counted in 64 bits. A short
// command, a negative string count or length (253, 4217), and an element
// array that holds fewer than count indices of the draw's type are skipped
// with a warning; other negative counts are the library's to refuse. An array pointer or an index
// offset needs a buffer object bound for it: without one the offset would be an address in the
// proxy, and the command is skipped with a warning.
//
// A draw reads no further than its arrays hold, as a robust context would
// have it: every array switched on in a buffer object must hold the
// vertices drawn (first + count, the highest index and one, the end of a
// range), and indices in the element buffer must lie inside it; past that
// the draw is refused with GL_INVALID_VALUE as the context's pending error.
// A draw from no array at all may walk no more vertices than a request's
// work (directwork.h).
//
// Pointers set to shipped arrays point into the request, which is gone when
// the command ends: a draw (294, 295, 300, 301) from an array switched on
// that is neither in a buffer object nor shipped in the draw's own command
// is skipped with a warning, and so is a draw shipping an array the
// library would not take (its values, type, texture unit or attribute
// index), which would leave the array on its earlier pointer.
//
// These run inside a GLXRender's execution, on whichever thread holds the
// library, with the tag's context current there already: they wait for no
// thread.
#pragma once
#include <cstdint>

struct DglInstance;

// Whether a render command of the opcode names programs or shaders by the
// client's names.
bool dGLCommandNamesObjects(uint32_t opcode);
// Whether any of the render commands from start to end (one large command,
// its 8-byte head included, when large) does.
bool dGLRenderNamesObjects(const uint8_t *start, const uint8_t *end, bool large);
// Puts the library's program and shader names in place of the client's in
// those commands, through the shadows of the GlxTag that bound the
// instance's tag; a word past its command's end stays. Main thread. No
// render command changes the shadows' maps (238 deletes in the library
// alone), so names mapped before the run stay right for all of it.
void dGLMapRenderNames(const DglInstance *instance, uint32_t tag, uint8_t *start, uint8_t *end,
                       bool large);

// Executes opcodes 235-268, 290-301, 9900, 9901, 4180, 4217, 4316-4320 and
// 4331 on the current context; false (nothing done) for any other opcode.
bool dGLRenderObjectCommand(DglInstance *instance, uint32_t opcode, const uint8_t *body,
                            uint32_t length);

// Points the client arrays of descriptorCount descriptors at their data,
// which follows the last descriptor, each array count elements long; the
// data of the last element array (GL_ELEMENT_ARRAY_ATI) among them, or NULL.
// Switches no array on or off; the array buffer bound stays bound, and the
// pointers are to the command's data all the same. REQUIRES: the caller has checked that the
// descriptors and every array lie inside the command.
const uint8_t *dGLDrawClientArrays(DglInstance *instance, const uint8_t *descriptors,
                                   uint32_t descriptorCount, int32_t count);

// Whether every client array switched on lies in a buffer object or among
// the descriptorCount 12-byte descriptors (type, values, kind) of a core
// DrawArrays, a texture coordinate one on the client's active unit, and
// those in buffers hold the vertices drawn; false (warned) when the library
// would read an array an earlier command pointed at its own data, which is
// gone, and (with GL_INVALID_VALUE raised) when it would read past a buffer.
bool dGLCoreArraysHeld(DglInstance *instance, uint32_t opcode, const uint8_t *descriptors,
                       uint32_t descriptorCount, uint64_t vertices);
