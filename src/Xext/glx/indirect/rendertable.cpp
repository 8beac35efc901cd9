// Xext/glx/indirect/rendertable.cpp - the lookup of a render command's row.
#include "Xext/glx/indirect/rendertable.h"

#include <algorithm>

namespace {

constexpr bool strictlyAscending()
{
    for (size_t k = 1; k < glxRenderRowCount; k++)
        if (glxRenderRows[k - 1].opcode >= glxRenderRows[k].opcode)
            return false;
    return true;
}
static_assert(strictlyAscending(), "render rows must be sorted for the lookup");

// A pixel head is the start of the fixed part, and only images have one.
constexpr bool headsFit()
{
    for (const GlxRenderRow &row : glxRenderRows)
        if (row.pixelHead && (row.part != glxPartImage || row.fixed < row.pixelHead))
            return false;
    return true;
}
static_assert(headsFit(), "a pixel head lies inside an image command's fixed part");

// A count the table reads lies in the fixed part of a counted command.
constexpr bool countsFit()
{
    for (const GlxRenderRow &row : glxRenderRows)
        if (row.element && (row.part != glxPartCounted || row.countAt + 4u > row.fixed))
            return false;
    return true;
}
static_assert(countsFit(), "a count lies inside a counted command's fixed part");

} // namespace

const GlxRenderRow *glxRenderRow(uint32_t opcode)
{
    const GlxRenderRow *end = glxRenderRows + glxRenderRowCount;
    const GlxRenderRow *row =
        std::lower_bound(glxRenderRows, end, opcode,
                         [](const GlxRenderRow &r, uint32_t o) { return r.opcode < o; });
    return row != end && row->opcode == opcode ? row : nullptr;
}
