// Xext/glx/vendorstubs.h - a direct-rendering instance for the vendor-private
// tests whose library is all stubs but for the shader, program, uniform and
// buffer entries those tests watch; what they were asked lands in
// vendorLib. Kept apart from the GL headers, which cannot meet the model's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct DglInstance;

constexpr uint32_t vendorLibShader = 700, vendorLibProgram = 800;

// The library holds a shader and a program of those names; two active
// uniforms, "scale" (a float at location 3) and "tint" (a vec4 at 7); every
// buffer is 100 bytes, mapped to `mapped` (a range of it from its offset); generated buffers are 40
// on, textures 60 on; 60 is a texture, and the even names of a list are resident.
struct VendorLibrary {
    std::vector<uint32_t> names;    // every shader or program name it got
    std::string source;             // strings given, and what GetShaderSource answers
    std::vector<uint32_t> uniform4; // glUniform4f: location, then the values' bits
    const char *log = "";           // GetShaderInfoLog's text
    uint8_t mapped[100] = {};
    bool mapFails = false;
    // The range mapped last (MapBuffer maps all 100 bytes), and what
    // GetBufferParameteriv answers for its length.
    uint32_t mapOffset = 0, mapLength = 0;
    std::vector<int> texImageList; // glXBindTexImageEXT's list, its None included
    uint32_t texImageDrawable = 0; // the drawable glXBind/ReleaseTexImageEXT named last
    // The generic attribute's pointer, and the buffer it lies in (0: none).
    void *attribPointer = nullptr;
    uint32_t attribBuffer = 0;
    std::vector<uint32_t> deletedTextures;
    int calls = 0;
};
extern VendorLibrary vendorLib;

// vendorLib reset (mapped filled with i * 7 + 1); the instance's tag current,
// bound by the GlxTag owner.
DglInstance *vendorStubInstance(uint32_t tag, uint32_t owner);
// The tag bound to a context, as one a client made current before, so that
// its requests may go to the instance's GL thread.
void vendorStubTagInUse(DglInstance *instance, uint32_t tag);
// The instance's GL thread stopped, if one was started, and the instance freed.
void vendorStubFree(DglInstance *instance);
