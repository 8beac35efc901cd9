// Xext/glx/singlesstub.h - a direct-rendering instance whose library is all
// stubs, for the tests that drive the GL singles through the GLX block: the
// GL headers and the block's bed do not go in one file, so the stubs live
// behind these functions.
//
// The stub library holds shader 7 (source and log "0123456789"), shader 8
// (empty), program 9 (also the current handle) with the uniform "tint" (a
// vec4 at location 3), buffers of 16 bytes numbered from their offset,
// generated buffer names from 20 and query ids from 30, and the 16-bit
// indices 5, 2, 9, 3 in the bound element buffer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct DglInstance;

// With libraryTag current, bound by the proxy's tag owner.
DglInstance *singlesStubLibrary(uint32_t libraryTag, uint32_t owner);
void singlesFreeStubLibrary(DglInstance *instance);
// The calls that name an object, as "GetShaderiv 7", since the last
// singlesStubLibrary.
std::vector<std::string> &singlesStubCalls();

// The library tag bound to a library context, as the GL thread needs to take
// a request for it, with glGetIntegerv held (on whichever thread calls it)
// while singlesStubHold(true) is in force: a request that works long there.
void singlesStubBindContext(DglInstance *instance, uint32_t libraryTag);
void singlesStubHold(bool hold);
