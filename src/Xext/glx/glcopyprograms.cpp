// Xext/glx/glcopyprograms.cpp - shaders, programs and vertex programs of a
// share group on the state copy's target.
#include "Xext/glx/glcopy.h"

const char *glcopyShadersAndPrograms(GlCopyJob *)
{
    return nullptr;
}

const char *glcopyVertexPrograms(GlCopyJob *)
{
    return nullptr;
}
