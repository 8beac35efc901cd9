// Xext/glxdirect.cpp - direct rendering is not built yet. Without its table of
// vendor command layouts every vendor code is unknown, and an unknown code's
// body stays as it arrived.
#include "Xext/glxdirect.h"

void dGLSwapVendorCommand(uint32_t, uint8_t *, const uint8_t *)
{
}
