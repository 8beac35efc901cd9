// Xext/glx/direct/directrenderrows_test.cpp - every fixed-size render command
// against a table written from the GLX protocol's encoding, not from the
// executor's own offsets: the body holds a distinct byte at every offset, and
// every argument the library receives must be the one at the protocol's
// offset, at its width.
//
// The library here is all recorders: each entry point keeps every argument
// it was called with (scalars by their bits, pointers by their offset in the
// body), so a command that reads pname from value's offset, or hands the
// vector a word late, shows in the call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "Proxy/road/xmain.h"
#include "Proxy/xcore.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/indirect/rendertable.h"
#include "Xext/glx/stubinstance.h"
#include "fuzz/directgl_seedcommand.h"
#include "support/logcapture.h"

namespace {

struct Argument {
    bool pointer;
    int64_t offset; // a pointer's, from the body's first byte
    uint32_t width; // a scalar's bytes
    uint64_t bits;  // a scalar's bytes, little end first
};

struct Call {
    std::string name;
    std::vector<Argument> arguments;
};

std::vector<Call> received;
const uint8_t *bodyStart;

template <typename T> Argument argumentOf(T value)
{
    if constexpr (std::is_pointer_v<T>) {
        return {true, reinterpret_cast<const uint8_t *>(value) - bodyStart, 0, 0};
    } else {
        Argument argument = {false, 0, sizeof(T), 0};
        memcpy(&argument.bits, &value, sizeof(T));
        return argument;
    }
}

template <typename F> struct Recorder;

template <typename R, typename... A> struct Recorder<R (*)(A...)> {
    template <typename Name> static R call(A... arguments)
    {
        received.push_back({Name{}(), {argumentOf(arguments)...}});
        if constexpr (!std::is_void_v<R>)
            return R{};
    }
};

// Every entry point records its calls.
void installRecorders(DglEntryPoints &gl)
{
// NOLINTBEGIN(bugprone-macro-parentheses)
#define DGL_ENTRY(name, entryClass, version, extension)                                            \
    gl.name = Recorder<decltype(gl.name)>::template call<decltype([] { return #name; })>;
#define DGL_HOOK(name, entryClass, version, extension)
// NOLINTEND(bugprone-macro-parentheses)
#include "Xext/glx/direct/entrynames.h"
#undef DGL_ENTRY
#undef DGL_HOOK
}

struct ProtocolRow {
    uint32_t opcode;
    const char *function;
    uint32_t bytes; // the body the library reads: the arguments' extent
    // The arguments in the function's order, each KIND@OFFSET: b, s, i (int,
    // enum or float), d (double) a scalar of 1, 2, 4 or 8 bytes; f a float
    // the library takes as a double; KIND with a count (i3@0) a pointer to
    // that many values. The encoding puts the doubles of the GL 1.x commands
    // first, whatever their place in the call, and packs the rest in order.
    const char *arguments;
};

const ProtocolRow protocolRows[] = {
    {1, "glCallList", 4, "i@0"},
    {3, "glListBase", 4, "i@0"},
    {6, "glColor3bv", 3, "b3@0"},
    {7, "glColor3dv", 24, "d3@0"},
    {8, "glColor3f", 12, "i@0 i@4 i@8"},
    {9, "glColor3iv", 12, "i3@0"},
    {10, "glColor3sv", 6, "s3@0"},
    {11, "glColor3ubv", 3, "b3@0"},
    {12, "glColor3uiv", 12, "i3@0"},
    {13, "glColor3usv", 6, "s3@0"},
    {14, "glColor4bv", 4, "b4@0"},
    {15, "glColor4dv", 32, "d4@0"},
    {16, "glColor4fv", 16, "i4@0"},
    {17, "glColor4iv", 16, "i4@0"},
    {18, "glColor4sv", 8, "s4@0"},
    {19, "glColor4ubv", 4, "b4@0"},
    {20, "glColor4uiv", 16, "i4@0"},
    {21, "glColor4usv", 8, "s4@0"},
    {22, "glEdgeFlagv", 1, "b1@0"},
    {24, "glIndexdv", 8, "d1@0"},
    {25, "glIndexfv", 4, "i1@0"},
    {26, "glIndexiv", 4, "i1@0"},
    {27, "glIndexsv", 2, "s1@0"},
    {28, "glNormal3bv", 3, "b3@0"},
    {29, "glNormal3dv", 24, "d3@0"},
    {30, "glNormal3fv", 12, "i3@0"},
    {31, "glNormal3iv", 12, "i3@0"},
    {32, "glNormal3sv", 6, "s3@0"},
    {33, "glRasterPos2dv", 16, "d2@0"},
    {34, "glRasterPos2fv", 8, "i2@0"},
    {35, "glRasterPos2iv", 8, "i2@0"},
    {36, "glRasterPos2sv", 4, "s2@0"},
    {37, "glRasterPos3dv", 24, "d3@0"},
    {38, "glRasterPos3fv", 12, "i3@0"},
    {39, "glRasterPos3iv", 12, "i3@0"},
    {40, "glRasterPos3sv", 6, "s3@0"},
    {41, "glRasterPos4dv", 32, "d4@0"},
    {42, "glRasterPos4fv", 16, "i4@0"},
    {43, "glRasterPos4iv", 16, "i4@0"},
    {44, "glRasterPos4sv", 8, "s4@0"},
    {45, "glRectdv", 32, "d2@0 d2@16"},
    {46, "glRectfv", 16, "i2@0 i2@8"},
    {47, "glRecti", 16, "i@0 i@4 i@8 i@12"},
    {48, "glRectsv", 8, "s2@0 s2@4"},
    {49, "glTexCoord1dv", 8, "d1@0"},
    {50, "glTexCoord1fv", 4, "i1@0"},
    {51, "glTexCoord1iv", 4, "i1@0"},
    {52, "glTexCoord1sv", 2, "s1@0"},
    {53, "glTexCoord2d", 16, "d@0 d@8"},
    {54, "glTexCoord2fv", 8, "i2@0"},
    {55, "glTexCoord2iv", 8, "i2@0"},
    {56, "glTexCoord2sv", 4, "s2@0"},
    {57, "glTexCoord3dv", 24, "d3@0"},
    {58, "glTexCoord3fv", 12, "i3@0"},
    {59, "glTexCoord3iv", 12, "i3@0"},
    {60, "glTexCoord3sv", 6, "s3@0"},
    {61, "glTexCoord4dv", 32, "d4@0"},
    {62, "glTexCoord4fv", 16, "i4@0"},
    {63, "glTexCoord4iv", 16, "i4@0"},
    {64, "glTexCoord4sv", 8, "s4@0"},
    {65, "glVertex2d", 16, "d@0 d@8"},
    {66, "glVertex2f", 8, "i@0 i@4"},
    {67, "glVertex2i", 8, "i@0 i@4"},
    {68, "glVertex2s", 4, "s@0 s@2"},
    {69, "glVertex3d", 24, "d@0 d@8 d@16"},
    {70, "glVertex3f", 12, "i@0 i@4 i@8"},
    {71, "glVertex3iv", 12, "i3@0"},
    {72, "glVertex3sv", 6, "s3@0"},
    {73, "glVertex4dv", 32, "d4@0"},
    {74, "glVertex4fv", 16, "i4@0"},
    {75, "glVertex4iv", 16, "i4@0"},
    {76, "glVertex4sv", 8, "s4@0"},
    {77, "glClipPlane", 36, "i@32 d4@0"},
    {78, "glColorMaterial", 8, "i@0 i@4"},
    {79, "glCullFace", 4, "i@0"},
    {80, "glFogf", 8, "i@0 i@4"},
    {82, "glFogi", 8, "i@0 i@4"},
    {84, "glFrontFace", 4, "i@0"},
    {85, "glHint", 8, "i@0 i@4"},
    {86, "glLightf", 12, "i@0 i@4 i@8"},
    {88, "glLighti", 12, "i@0 i@4 i@8"},
    {90, "glLightModelf", 8, "i@0 i@4"},
    {92, "glLightModeli", 8, "i@0 i@4"},
    {94, "glLineStipple", 6, "i@0 s@4"},
    {95, "glLineWidth", 4, "i@0"},
    {96, "glMaterialf", 12, "i@0 i@4 i@8"},
    {98, "glMateriali", 12, "i@0 i@4 i@8"},
    {100, "glPointSize", 4, "i@0"},
    {101, "glPolygonMode", 8, "i@0 i@4"},
    {103, "glScissor", 16, "i@0 i@4 i@8 i@12"},
    {104, "glShadeModel", 4, "i@0"},
    {105, "glTexParameterf", 12, "i@0 i@4 i@8"},
    {107, "glTexParameteri", 12, "i@0 i@4 i@8"},
    {111, "glTexEnvf", 12, "i@0 i@4 i@8"},
    {113, "glTexEnvi", 12, "i@0 i@4 i@8"},
    {115, "glTexGend", 16, "i@8 i@12 d@0"},
    {117, "glTexGenf", 12, "i@0 i@4 i@8"},
    {119, "glTexGeni", 12, "i@0 i@4 i@8"},
    {121, "glInitNames", 0, ""},
    {122, "glLoadName", 4, "i@0"},
    {123, "glPassThrough", 4, "i@0"},
    {124, "glPopName", 0, ""},
    {125, "glPushName", 4, "i@0"},
    {126, "glDrawBuffer", 4, "i@0"},
    {127, "glClear", 4, "i@0"},
    {128, "glClearAccum", 16, "i@0 i@4 i@8 i@12"},
    {129, "glClearIndex", 4, "i@0"},
    {130, "glClearColor", 16, "i@0 i@4 i@8 i@12"},
    {131, "glClearStencil", 4, "i@0"},
    {132, "glClearDepth", 8, "d@0"},
    {133, "glStencilMask", 4, "i@0"},
    {134, "glColorMask", 4, "b@0 b@1 b@2 b@3"},
    {135, "glDepthMask", 1, "b@0"},
    {136, "glIndexMask", 4, "i@0"},
    {137, "glAccum", 8, "i@0 i@4"},
    {138, "glDisable", 4, "i@0"},
    {139, "glEnable", 4, "i@0"},
    {141, "glPopAttrib", 0, ""},
    {142, "glPushAttrib", 4, "i@0"},
    {147, "glMapGrid1d", 20, "i@16 d@0 d@8"},
    {148, "glMapGrid1f", 12, "i@0 i@4 i@8"},
    {149, "glMapGrid2d", 40, "i@32 d@0 d@8 i@36 d@16 d@24"},
    {150, "glMapGrid2f", 24, "i@0 i@4 i@8 i@12 i@16 i@20"},
    {151, "glEvalCoord1d", 8, "d@0"},
    {152, "glEvalCoord1f", 4, "i@0"},
    {153, "glEvalCoord2d", 16, "d@0 d@8"},
    {154, "glEvalCoord2f", 8, "i@0 i@4"},
    {155, "glEvalMesh1", 12, "i@0 i@4 i@8"},
    {156, "glEvalPoint1", 4, "i@0"},
    {157, "glEvalMesh2", 20, "i@0 i@4 i@8 i@12 i@16"},
    {158, "glEvalPoint2", 8, "i@0 i@4"},
    {159, "glAlphaFunc", 8, "i@0 i@4"},
    {160, "glBlendFunc", 8, "i@0 i@4"},
    {161, "glLogicOp", 4, "i@0"},
    {162, "glStencilFunc", 12, "i@0 i@4 i@8"},
    {163, "glStencilOp", 12, "i@0 i@4 i@8"},
    {164, "glDepthFunc", 4, "i@0"},
    {165, "glPixelZoom", 8, "i@0 i@4"},
    {166, "glPixelTransferf", 8, "i@0 i@4"},
    {167, "glPixelTransferi", 8, "i@0 i@4"},
    {171, "glReadBuffer", 4, "i@0"},
    {172, "glCopyPixels", 20, "i@0 i@4 i@8 i@12 i@16"},
    {174, "glDepthRange", 16, "d@0 d@8"},
    {175, "glFrustum", 48, "d@0 d@8 d@16 d@24 d@32 d@40"},
    {176, "glLoadIdentity", 0, ""},
    {177, "glLoadMatrixf", 64, "i16@0"},
    {178, "glLoadMatrixd", 128, "d16@0"},
    {179, "glMatrixMode", 4, "i@0"},
    {180, "glMultMatrixf", 64, "i16@0"},
    {181, "glMultMatrixd", 128, "d16@0"},
    {182, "glOrtho", 48, "d@0 d@8 d@16 d@24 d@32 d@40"},
    {183, "glPopMatrix", 0, ""},
    {184, "glPushMatrix", 0, ""},
    {185, "glRotated", 32, "d@0 d@8 d@16 d@24"},
    {186, "glRotatef", 16, "i@0 i@4 i@8 i@12"},
    {187, "glScaled", 24, "d@0 d@8 d@16"},
    {188, "glScalef", 12, "i@0 i@4 i@8"},
    {189, "glTranslated", 24, "d@0 d@8 d@16"},
    {190, "glTranslatef", 12, "i@0 i@4 i@8"},
    {191, "glViewport", 16, "i@0 i@4 i@8 i@12"},
    {192, "glPolygonOffset", 8, "i@0 i@4"},
    {194, "glIndexubv", 1, "b1@0"},
    {196, "glCopyColorSubTable", 20, "i@0 i@4 i@8 i@12 i@16"},
    {197, "glActiveTexture", 4, "i@0"},
    {198, "glMultiTexCoord1dv", 12, "i@8 d1@0"},
    {199, "glMultiTexCoord1fv", 8, "i@0 i1@4"},
    {200, "glMultiTexCoord1iv", 8, "i@0 i1@4"},
    {201, "glMultiTexCoord1sv", 6, "i@0 s1@4"},
    {202, "glMultiTexCoord2dv", 20, "i@16 d2@0"},
    {203, "glMultiTexCoord2fv", 12, "i@0 i2@4"},
    {204, "glMultiTexCoord2iv", 12, "i@0 i2@4"},
    {205, "glMultiTexCoord2sv", 8, "i@0 s2@4"},
    {206, "glMultiTexCoord3dv", 28, "i@24 d3@0"},
    {207, "glMultiTexCoord3fv", 16, "i@0 i3@4"},
    {208, "glMultiTexCoord3iv", 16, "i@0 i3@4"},
    {209, "glMultiTexCoord3sv", 10, "i@0 s3@4"},
    {210, "glMultiTexCoord4dv", 36, "i@32 d4@0"},
    {211, "glMultiTexCoord4fv", 20, "i@0 i4@4"},
    {212, "glMultiTexCoord4iv", 20, "i@0 i4@4"},
    {213, "glMultiTexCoord4sv", 12, "i@0 s4@4"},
    {229, "glSampleCoverage", 5, "i@0 b@4"},
    {230, "glWindowPos3fv", 12, "i3@0"},
    {232, "glEndQuery", 4, "i@0"},
    {2056, "glCopyColorTable", 20, "i@0 i@4 i@8 i@12 i@16"},
    {2065, "glPointParameterf", 8, "i@0 i@4"},
    {4096, "glBlendColor", 16, "i@0 i@4 i@8 i@12"},
    {4097, "glBlendEquation", 4, "i@0"},
    {4103, "glConvolutionParameterf", 12, "i@0 i@4 i@8"},
    {4105, "glConvolutionParameteri", 12, "i@0 i@4 i@8"},
    {4107, "glCopyConvolutionFilter1D", 20, "i@0 i@4 i@8 i@12 i@16"},
    {4108, "glCopyConvolutionFilter2D", 24, "i@0 i@4 i@8 i@12 i@16 i@20"},
    {4110, "glHistogram", 13, "i@0 i@4 i@8 b@12"},
    {4111, "glMinmax", 9, "i@0 i@4 b@8"},
    {4112, "glResetHistogram", 4, "i@0"},
    {4113, "glResetMinmax", 4, "i@0"},
    {4124, "glFogCoordfvEXT", 4, "i1@0"},
    {4125, "glFogCoorddvEXT", 8, "d1@0"},
    {4126, "glSecondaryColor3bvEXT", 3, "b3@0"},
    {4127, "glSecondaryColor3svEXT", 6, "s3@0"},
    {4128, "glSecondaryColor3ivEXT", 12, "i3@0"},
    {4129, "glSecondaryColor3fvEXT", 12, "i3@0"},
    {4130, "glSecondaryColor3dvEXT", 24, "d3@0"},
    {4131, "glSecondaryColor3ubvEXT", 3, "b3@0"},
    {4132, "glSecondaryColor3usvEXT", 6, "s3@0"},
    {4133, "glSecondaryColor3uivEXT", 12, "i3@0"},
    {4134, "glBlendFuncSeparateEXT", 16, "i@0 i@4 i@8 i@12"},
    {4181, "glExecuteProgramNV", 24, "i@0 i@4 i4@8"},
    {4184, "glProgramParameter4fvNV", 24, "i@0 i@4 i4@8"},
    {4185, "glProgramParameter4dvNV", 40, "i@0 i@4 d4@8"},
    {4188, "glTrackMatrixNV", 16, "i@0 i@4 i@8 i@12"},
    {4189, "glVertexAttrib1svARB", 6, "i@0 s1@4"},
    {4190, "glVertexAttrib2svARB", 8, "i@0 s2@4"},
    {4191, "glVertexAttrib3svARB", 10, "i@0 s3@4"},
    {4192, "glVertexAttrib4svARB", 12, "i@0 s4@4"},
    {4193, "glVertexAttrib1fvARB", 8, "i@0 i1@4"},
    {4194, "glVertexAttrib2fARB", 12, "i@0 i@4 i@8"},
    {4195, "glVertexAttrib3fvARB", 16, "i@0 i3@4"},
    {4196, "glVertexAttrib4fvARB", 20, "i@0 i4@4"},
    {4197, "glVertexAttrib1dvARB", 12, "i@0 d1@4"},
    {4198, "glVertexAttrib2dvARB", 20, "i@0 d2@4"},
    {4199, "glVertexAttrib3dvARB", 28, "i@0 d3@4"},
    {4200, "glVertexAttrib4dvARB", 36, "i@0 d4@4"},
    {4201, "glVertexAttrib4NubvARB", 8, "i@0 b4@4"},
    {4215, "glProgramLocalParameter4fvARB", 24, "i@0 i@4 i4@8"},
    {4216, "glProgramLocalParameter4dvARB", 40, "i@0 i@4 d4@8"},
    {4220, "glActiveStencilFaceEXT", 4, "i@0"},
    {4221, "glPointParameteri", 8, "i@0 i@4"},
    {4227, "glProvokingVertex", 4, "i@0"},
    {4228, "glBlendEquationSeparateEXT", 8, "i@0 i@4"},
    {4230, "glVertexAttrib4bvARB", 8, "i@0 b4@4"},
    {4231, "glVertexAttrib4ivARB", 20, "i@0 i4@4"},
    {4232, "glVertexAttrib4ubvARB", 8, "i@0 b4@4"},
    {4233, "glVertexAttrib4usvARB", 12, "i@0 s4@4"},
    {4234, "glVertexAttrib4uivARB", 20, "i@0 i4@4"},
    {4235, "glVertexAttrib4NbvARB", 8, "i@0 b4@4"},
    {4236, "glVertexAttrib4NsvARB", 12, "i@0 s4@4"},
    {4237, "glVertexAttrib4NivARB", 20, "i@0 i4@4"},
    {4238, "glVertexAttrib4NusvARB", 12, "i@0 s4@4"},
    {4239, "glVertexAttrib4NuivARB", 20, "i@0 i4@4"},
    {4265, "glVertexAttrib1svNV", 6, "i@0 s1@4"},
    {4266, "glVertexAttrib2svNV", 8, "i@0 s2@4"},
    {4267, "glVertexAttrib3svNV", 10, "i@0 s3@4"},
    {4268, "glVertexAttrib4svNV", 12, "i@0 s4@4"},
    {4269, "glVertexAttrib1fvNV", 8, "i@0 i1@4"},
    {4270, "glVertexAttrib2fvNV", 12, "i@0 i2@4"},
    {4271, "glVertexAttrib3fvNV", 16, "i@0 i3@4"},
    {4272, "glVertexAttrib4fvNV", 20, "i@0 i4@4"},
    {4273, "glVertexAttrib1dvNV", 12, "i@0 d1@4"},
    {4274, "glVertexAttrib2dvNV", 20, "i@0 d2@4"},
    {4275, "glVertexAttrib3dvNV", 28, "i@0 d3@4"},
    {4276, "glVertexAttrib4dvNV", 36, "i@0 d4@4"},
    {4277, "glVertexAttrib4ubvNV", 8, "i@0 b4@4"},
    {4321, "glFramebufferTexture1D", 20, "i@0 i@4 i@8 i@12 i@16"},
    {4322, "glFramebufferTexture2D", 20, "i@0 i@4 i@8 i@12 i@16"},
    {4323, "glFramebufferTexture3D", 24, "i@0 i@4 i@8 i@12 i@16 i@20"},
    {4324, "glFramebufferRenderbuffer", 16, "i@0 i@4 i@8 i@12"},
    {4330, "glBlitFramebuffer", 40, "i@0 i@4 i@8 i@12 i@16 i@20 i@24 i@28 i@32 i@36"},
    // Commands that charge or report a binding before the call.
    {231, "glBeginQuery", 8, "i@0 i@4"},
    {4117, "glBindTexture", 8, "i@0 i@4"},
    {4121, "glCopyTexSubImage1D", 24, "i@0 i@4 i@8 i@12 i@16 i@20"},
    {4122, "glCopyTexSubImage2D", 32, "i@0 i@4 i@8 i@12 i@16 i@20 i@24 i@28"},
    {4123, "glCopyTexSubImage3D", 36, "i@0 i@4 i@8 i@12 i@16 i@20 i@24 i@28 i@32"},
    // Floats on the wire, doubles to the library.
    {4229, "glDepthBoundsEXT", 8, "f@0 f@4"},
};

// The body: byte k holds 0x20 + k, so no two offsets hold the same value.
std::vector<uint8_t> distinctBody(uint32_t bytes)
{
    std::vector<uint8_t> body(bytes);
    for (uint32_t k = 0; k < bytes; k++)
        body[k] = uint8_t(0x20 + k);
    return body;
}

// The argument the protocol puts at an offset of the body.
Argument expected(const std::vector<uint8_t> &body, char kind, uint32_t count, uint32_t offset)
{
    if (count)
        return {true, offset, 0, 0};
    uint32_t width = kind == 'b' ? 1 : kind == 's' ? 2 : kind == 'd' ? 8 : 4;
    Argument argument = {false, 0, width, 0};
    if (kind == 'f') {
        float value;
        memcpy(&value, body.data() + offset, 4);
        double wide = value;
        argument.width = 8;
        memcpy(&argument.bits, &wide, 8);
    } else {
        memcpy(&argument.bits, body.data() + offset, width);
    }
    return argument;
}

class DirectRenderRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        instance = stubInstance();
        installRecorders(instance->entryPoints);
        currentClient = &client;
    }
    void TearDown() override
    {
        free(dGLLane(instance.get()).scratch);
        currentClient = nullptr;
    }
    // The command in a heap block of exactly its size.
    void run(uint32_t opcode, const std::vector<uint8_t> &body)
    {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[body.size() ? body.size() : 1]);
        if (!body.empty())
            memcpy(copy.get(), body.data(), body.size());
        bodyStart = copy.get();
        received.clear();
        dGLRenderCommand(instance.get(), opcode, copy.get(), uint32_t(body.size()));
    }
    // The calls of one function among those received.
    std::vector<Call> callsOf(const char *function)
    {
        std::vector<Call> calls;
        for (const Call &call : received)
            if (call.name == function)
                calls.push_back(call);
        return calls;
    }

    ProxyClient client{};
    std::unique_ptr<DglInstance> instance;
};

TEST_F(DirectRenderRows, EachArgumentIsTakenFromItsProtocolOffset)
{
    for (const ProtocolRow &row : protocolRows) {
        SCOPED_TRACE(std::to_string(row.opcode) + " " + row.function + " \"" + row.arguments +
                     "\"");
        std::vector<uint8_t> body = distinctBody(row.bytes);
        // A mesh's range is bounded: its words keep two distinct low bytes.
        if (row.opcode == 155 || row.opcode == 157)
            for (uint32_t k = 2; k < row.bytes; k += 4)
                body[k] = body[k + 1] = 0;
        std::vector<Argument> arguments;
        std::istringstream words(row.arguments);
        std::string word;
        while (words >> word) {
            uint32_t count = 0, offset = 0;
            ASSERT_TRUE(sscanf(word.c_str() + 1, "%u@%u", &count, &offset) == 2 ||
                        sscanf(word.c_str() + 1, "@%u", &offset) == 1);
            arguments.push_back(expected(body, word[0], count, offset));
        }
        LogCapture capture("directrenderrows_test", {&logWarningChannel}, true);
        run(row.opcode, body);
        std::vector<Call> calls = callsOf(row.function);
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].arguments.size(), arguments.size());
        for (size_t k = 0; k < arguments.size(); k++) {
            SCOPED_TRACE("argument " + std::to_string(k + 1));
            const Argument &got = calls[0].arguments[k], &want = arguments[k];
            EXPECT_EQ(got.pointer, want.pointer);
            if (want.pointer) {
                EXPECT_EQ(got.offset, want.offset);
            } else {
                EXPECT_EQ(got.width, want.width);
                EXPECT_EQ(got.bits, want.bits) << std::hex;
            }
        }

        // A byte less than the arguments' extent is never handed over.
        if (!row.bytes)
            continue;
        run(row.opcode, std::vector<uint8_t>(body.begin(), body.end() - 1));
        EXPECT_TRUE(callsOf(row.function).empty());
    }
}

void put32(std::vector<uint8_t> &body, size_t offset, uint32_t value)
{
    if (body.size() < offset + 4)
        body.resize(offset + 4);
    memcpy(body.data() + offset, &value, 4);
}

volatile uint8_t sink;
GLsizei namesRead; // of the last glCallLists, by its type

// glCallLists reads n names of the size its type gives (GL's sizes per
// type, written out here rather than taken from the executor): a body sized
// by any other size is read past (ASan) or refused whole.
TEST_F(DirectRenderRows, CallListsTakesEachNameTypeAtItsSize)
{
    instance->entryPoints.glCallLists = [](GLsizei n, GLenum type, const void *lists) {
        received.push_back({"glCallLists", {argumentOf(n), argumentOf(type), argumentOf(lists)}});
        uint32_t size = type == GL_BYTE || type == GL_UNSIGNED_BYTE                           ? 1
                        : type == GL_SHORT || type == GL_UNSIGNED_SHORT || type == GL_2_BYTES ? 2
                        : type == GL_3_BYTES                                                  ? 3
                                                                                              : 4;
        const uint8_t *p = static_cast<const uint8_t *>(lists);
        for (uint64_t k = 0; k < uint64_t(n) * size; k++)
            sink = sink + p[k];
        namesRead = n;
    };
    struct Case {
        GLenum type;
        uint32_t bytes; // of one name
    } cases[] = {
        {GL_BYTE, 1},         {GL_UNSIGNED_BYTE, 1}, {GL_SHORT, 2},   {GL_UNSIGNED_SHORT, 2},
        {GL_2_BYTES, 2},      {GL_3_BYTES, 3},       {GL_4_BYTES, 4}, {GL_INT, 4},
        {GL_UNSIGNED_INT, 4}, {GL_FLOAT, 4},
    };
    for (const Case &c : cases) {
        for (int32_t n : {1, 5}) {
            SCOPED_TRACE(std::to_string(n) + " names of type " + std::to_string(c.type));
            std::vector<uint8_t> body;
            put32(body, 0, uint32_t(n)), put32(body, 4, c.type);
            body.resize(8 + n * c.bytes);
            LogCapture capture("directrenderrows_test", {&logWarningChannel}, true);
            namesRead = 0;
            run(2, body);
            std::vector<Call> calls = callsOf("glCallLists");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(namesRead, n);
            EXPECT_EQ(calls[0].arguments[1].bits, c.type);
            EXPECT_EQ(calls[0].arguments[2].offset, 8);

            run(2, std::vector<uint8_t>(body.begin(), body.end() - 1));
            EXPECT_TRUE(callsOf("glCallLists").empty());
            EXPECT_EQ(LogCapture::lines().size(), 1u);
        }
    }
}

// A bitmap's rows are whole bytes of its row length's bits, aligned; the
// skipped pixels move the first bit of each row, so the last row reads
// ceil((skip + width) / 8) bytes (how GL unpacks a bitmap). An image a byte
// shorter is refused; one with a row to spare is drawn. (The executor asks
// whole rows and the skipped bytes on top, so an image of exactly the bytes
// read may be refused: safe, if strict.)
TEST_F(DirectRenderRows, BitmapsAndStipplesAreSizedWithTheirSkippedBits)
{
    struct Case {
        uint32_t opcode; // 5 glBitmap, 102 glPolygonStipple (32 by 32)
        int32_t width, height, rowLength, skipRows, skipPixels, alignment;
        uint32_t bytes;
    } cases[] = {
        {5, 5, 3, 0, 0, 3, 1, 2 * 1 + 1},       {5, 5, 3, 0, 0, 4, 1, 2 * 1 + 2},
        {5, 5, 3, 0, 0, 13, 4, 2 * 4 + 3},      {5, 16, 2, 0, 0, 9, 2, 1 * 2 + 4},
        {5, 10, 2, 20, 1, 7, 1, 2 * 3 + 3},     {102, 32, 32, 0, 0, 0, 1, 128},
        {102, 32, 32, 0, 0, 3, 1, 31 * 4 + 5},  {102, 32, 32, 0, 0, 9, 1, 31 * 4 + 6},
        {102, 32, 32, 0, 0, 12, 8, 31 * 8 + 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.opcode) + ": " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " skipping " + std::to_string(c.skipPixels) +
                     " pixels");
        std::vector<uint8_t> body(20);
        put32(body, 4, uint32_t(c.rowLength)), put32(body, 8, uint32_t(c.skipRows));
        put32(body, 12, uint32_t(c.skipPixels)), put32(body, 16, uint32_t(c.alignment));
        uint32_t image = 20;
        if (c.opcode == 5) {
            put32(body, 20, uint32_t(c.width)), put32(body, 24, uint32_t(c.height));
            body.resize(44);
            image = 44;
        }
        const char *function = c.opcode == 5 ? "glBitmap" : "glPolygonStipple";
        LogCapture capture("directrenderrows_test", {&logWarningChannel}, true);
        body.resize(image + c.bytes - 1);
        run(c.opcode, body);
        EXPECT_TRUE(callsOf(function).empty());
        body.resize(image + c.bytes + 32);
        run(c.opcode, body);
        std::vector<Call> calls = callsOf(function);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].arguments.back().offset, image);
    }
}

// In DrawArrays each component of a vertex takes whole words: a colour of
// three bytes holds four, and the components after it start a word later.
TEST_F(DirectRenderRows, ShippedArraysPadEachComponentToAWord)
{
    struct Component {
        GLenum type;
        uint32_t values;
        GLenum kind;
        const char *pointerFunction;
        uint32_t offset; // in a vertex
    };
    struct Case {
        const char *what;
        std::vector<Component> components;
        uint32_t stride;
    } cases[] = {
        {"3 unsigned bytes of colour, then 3 floats of vertex",
         {{GL_UNSIGNED_BYTE, 3, GL_COLOR_ARRAY, "glColorPointer", 0},
          {GL_FLOAT, 3, GL_VERTEX_ARRAY, "glVertexPointer", 4}},
         16},
        {"3 shorts of normal, 1 byte of edge flag, 2 shorts of vertex",
         {{GL_SHORT, 3, GL_NORMAL_ARRAY, "glNormalPointer", 0},
          {GL_UNSIGNED_BYTE, 1, GL_EDGE_FLAG_ARRAY, "glEdgeFlagPointer", 8},
          {GL_SHORT, 2, GL_VERTEX_ARRAY, "glVertexPointer", 12}},
         16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t vertices = 3;
        std::vector<uint8_t> body;
        put32(body, 0, vertices), put32(body, 4, uint32_t(c.components.size()));
        put32(body, 8, GL_TRIANGLES);
        for (size_t i = 0; i < c.components.size(); i++) {
            put32(body, 12 + 12 * i, c.components[i].type);
            put32(body, 16 + 12 * i, c.components[i].values);
            put32(body, 20 + 12 * i, c.components[i].kind);
        }
        uint32_t data = uint32_t(body.size());
        body.resize(data + vertices * c.stride);
        run(193, body);
        ASSERT_EQ(callsOf("glDrawArrays").size(), 1u);
        for (const Component &component : c.components) {
            SCOPED_TRACE(component.pointerFunction);
            std::vector<Call> calls = callsOf(component.pointerFunction);
            ASSERT_EQ(calls.size(), 1u);
            const std::vector<Argument> &a = calls[0].arguments;
            EXPECT_EQ(a.back().offset, data + component.offset);
            EXPECT_EQ(a[a.size() - 2].bits, c.stride); // the stride, before the pointer
        }
        run(193, std::vector<uint8_t>(body.begin(), body.end() - 1));
        EXPECT_TRUE(callsOf("glDrawArrays").empty());
    }
}

// SeparableFilter2D carries the row image padded to a word, then the
// column image.
TEST_F(DirectRenderRows, TheSeparableFilterColumnFollowsTheRowPaddedToAWord)
{
    for (int32_t width : {4, 5, 6, 7}) {
        SCOPED_TRACE(width);
        const int32_t height = 3;
        std::vector<uint8_t> body(20);
        put32(body, 16, 1); // alignment
        put32(body, 20, GL_SEPARABLE_2D), put32(body, 24, GL_LUMINANCE);
        put32(body, 28, uint32_t(width)), put32(body, 32, uint32_t(height));
        put32(body, 36, GL_LUMINANCE), put32(body, 40, GL_UNSIGNED_BYTE);
        uint32_t column = 44 + (uint32_t(width) + 3) / 4 * 4;
        body.resize(column + height);
        run(4109, body);
        std::vector<Call> calls = callsOf("glSeparableFilter2D");
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].arguments.size(), 8u);
        EXPECT_EQ(calls[0].arguments[6].offset, 44);
        EXPECT_EQ(calls[0].arguments[7].offset, column);
        run(4109, std::vector<uint8_t>(body.begin(), body.end() - 1));
        EXPECT_TRUE(callsOf("glSeparableFilter2D").empty());
    }
}

// The GL fuzzer's seeds hold one command of each render row; each must get
// past the executor's own checks to its library call, or the fuzzing starts
// every less common command in a refusal. A row named by an entry point
// must call that entry; the others (client arrays) must call something.
TEST_F(DirectRenderRows, EachFuzzerSeedReachesTheLibrary)
{
    // Rows whose seed the executor refuses before the library: what they
    // need (a texture target the budget can charge, a buffer behind an
    // offset) the fuzzer has to find from the seed.
    const std::vector<uint32_t> refused = {
        295, // glDrawElements: an index offset into no element buffer
    };
    std::vector<uint32_t> notReached;
    for (const GlxRenderRow &row : glxRenderRows) {
        bool entry = false;
        for (uint32_t i = 0; i < dglEntryRowCount; i++)
            entry = entry || strcmp(dglEntryRows[i].name, row.name) == 0;
        LogCapture capture("directrenderrows_test", {&logWarningChannel}, true);
        free(dGLLane(instance.get()).scratch); // a fresh instance for each row; what it grew goes
        instance = stubInstance();
        installRecorders(instance->entryPoints);
        run(row.opcode, directglSeedBody(row));
        if (entry ? callsOf(row.name).size() != 1 : received.empty())
            notReached.push_back(row.opcode);
    }
    EXPECT_EQ(notReached, refused);
}

} // namespace
