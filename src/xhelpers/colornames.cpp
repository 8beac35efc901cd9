// The colour name database: binary search by name, linear scan by colour.
#include "xhelpers/colornames.h"

const ColorNameEntry colorNameTable[] = {
#include "colornames_table.inc"
};

const uint32_t colorNameCount = sizeof colorNameTable / sizeof colorNameTable[0];
static_assert(sizeof colorNameTable / sizeof colorNameTable[0] == 752);

namespace {

// ASCII only: the answer must not depend on the locale.
unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The table's order: lower-cased bytes, a name before its continuations.
// The given bytes are data, so a NUL among them is just a byte.
int compareName(const char *entry, const char *name, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        unsigned char e = (unsigned char)entry[i];
        if (e == 0)
            return -1;
        int d = lower(e) - lower((unsigned char)name[i]);
        if (d != 0)
            return d;
    }
    return entry[length] ? 1 : 0;
}

bool endsInDigit(const char *name)
{
    const char *last = name;
    while (last[1])
        last++;
    return *last >= '0' && *last <= '9';
}

} // namespace

int colorLookupName(int, const char *name, size_t length, uint16_t *red, uint16_t *green,
                    uint16_t *blue)
{
    int low = 0;
    int high = (int)colorNameCount - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        const ColorNameEntry &entry = colorNameTable[mid];
        int d = compareName(entry.name, name, length);
        if (d < 0) {
            low = mid + 1;
        } else if (d > 0) {
            high = mid - 1;
        } else {
            *red = entry.red * 257;
            *green = entry.green * 257;
            *blue = entry.blue * 257;
            return 1;
        }
    }
    return 0;
}

const char *colorNameOfRgb(uint16_t red, uint16_t green, uint16_t blue)
{
    const char *answer = NULL;
    for (int i = (int)colorNameCount - 1; i >= 0; i--) {
        const ColorNameEntry &entry = colorNameTable[i];
        if (entry.red != red / 257 || entry.green != green / 257 || entry.blue != blue / 257)
            continue;
        if (!answer || !endsInDigit(entry.name))
            answer = entry.name;
    }
    return answer;
}
