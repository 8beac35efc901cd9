// Xext/glxindirect.cpp - the GLX module is not built yet. Without its table of
// render opcode layouts no command body can be converted, so the stream stays
// as it arrived (a client of the other byte order cannot render through GLX).
#include "Xext/glxindirect.h"

void glxiSwapRenderCommands(uint8_t *, size_t, int)
{
}
