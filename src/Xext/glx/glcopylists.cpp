// Xext/glx/glcopylists.cpp - the objects of a context's share group on the
// state copy's target.
#include "Xext/glx/glcopy.h"

const char *glcopyGroupObjects(GlCopyJob *job)
{
    if (const char *message = glcopyShadersAndPrograms(job))
        return message;
    return glcopyVertexPrograms(job);
}
