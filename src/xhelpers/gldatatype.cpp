// xhelpers/gldatatype.cpp - GL data type sizes and GL enum names.
//
// The name list is generated (scripts/glenumnames.py) and kept in list
// order; lookups go through an index sorted by value that keeps, for each
// value, the entry that comes first in the list, built on the first lookup.
#include "xhelpers/gldatatype.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "runtime/logging.h"

const GlEnumEntry glEnumList[] = {
#include "xhelpers/gldatatype_names.inc"
};
const size_t glEnumListCount = sizeof glEnumList / sizeof glEnumList[0];

namespace {

const std::vector<const GlEnumEntry *> &indexByValue()
{
    static std::vector<const GlEnumEntry *> index;
    if (index.empty()) {
        index.reserve(glEnumListCount);
        for (size_t i = 0; i < glEnumListCount; i++)
            index.push_back(&glEnumList[i]);
        // Stable: among entries of one value the first in the list leads.
        std::stable_sort(index.begin(), index.end(),
                         [](const GlEnumEntry *a, const GlEnumEntry *b) {
                             return a->value < b->value;
                         });
    }
    return index;
}

} // namespace

uint32_t gltypeSize(uint32_t type)
{
    switch (type) {
    case 0x1400: // GL_BYTE
    case 0x1401: // GL_UNSIGNED_BYTE
    case 0x8032: // GL_UNSIGNED_BYTE_3_3_2
    case 0x8362: // GL_UNSIGNED_BYTE_2_3_3_REV
        return 1;
    case 0x1402: // GL_SHORT
    case 0x1403: // GL_UNSIGNED_SHORT
    case 0x140B: // GL_HALF_FLOAT
    case 0x8033: // GL_UNSIGNED_SHORT_4_4_4_4
    case 0x8034: // GL_UNSIGNED_SHORT_5_5_5_1
    case 0x8363: // GL_UNSIGNED_SHORT_5_6_5
    case 0x8364: // GL_UNSIGNED_SHORT_5_6_5_REV
    case 0x8365: // GL_UNSIGNED_SHORT_4_4_4_4_REV
    case 0x8366: // GL_UNSIGNED_SHORT_1_5_5_5_REV
        return 2;
    case 0x1404: // GL_INT
    case 0x1405: // GL_UNSIGNED_INT
    case 0x1406: // GL_FLOAT
    case 0x8035: // GL_UNSIGNED_INT_8_8_8_8
    case 0x8036: // GL_UNSIGNED_INT_10_10_10_2
    case 0x8367: // GL_UNSIGNED_INT_8_8_8_8_REV
    case 0x8368: // GL_UNSIGNED_INT_2_10_10_10_REV
    case 0x84FA: // GL_UNSIGNED_INT_24_8
        return 4;
    case 0x140A: // GL_DOUBLE
        return 8;
    }
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLX: Unknown GL datatype %s - please advise", gltypeEnumName(type)));
    return 1;
}

const char *gltypeEnumName(uint32_t value)
{
    static thread_local char fallback[20];
    const auto &index = indexByValue();
    auto found =
        std::lower_bound(index.begin(), index.end(), value,
                         [](const GlEnumEntry *entry, uint32_t v) { return entry->value < v; });
    if (found != index.end() && (*found)->value == value)
        return (*found)->name;
    snprintf(fallback, sizeof fallback, "0x%04X", value);
    return fallback;
}
