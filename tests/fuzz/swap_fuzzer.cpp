// fuzz/swap_fuzzer.cpp - libFuzzer target of swapByLayout.
//
// Input: byte 0 picks a layout from the table below (every special layout in
// both directions and the plain shapes in use) and the rest is the message;
// a byte 0 past the table means that a layout text of the input's own follows,
// ended by a NUL, and then the message. The message is converted in a heap
// copy of exactly its size, so AddressSanitizer sees any access past its end.
// Converting back (the same layout again, the special layout with the other
// sign) must restore the message, both directions reading the same counts,
// unless a conversion reported the message as malformed ("UNE"): a CallLists
// command of an unknown type, say, stays as it came, and read in the other
// order its type may well be known. GLX command streams (special layouts 7
// and 32) are only converted for memory safety: a stream whose command
// length is bad stops the inbound walk, and the outbound walk then reads
// that header in the other order and may find a command there.
//
// With SWAP_FUZZER_SEEDS=<directory> in the environment the program writes a
// few seed messages per table layout there and exits (tests/fuzz/corpus).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Xext/byteswap.h"
#include "runtime/logging.h"

namespace {

uint64_t problems;

void countProblem(LogChannel *channel, const char *, int, const char *)
{
    if (channel == logProblemChannel)
        problems++;
}

const char *const layouts[] = {
    // Special layouts, each also with the other sign (below).
    "H1", "H2", "H3", "H4", "H5", "H6", "bbsiH7", "H8", "H9", "H10", "H11", "H12", "H13",
    "H14", "H15", "H16", "H17", "H18", "H19", "H20", "H21", "H22", "H23", "H24", "H25",
    "H26", "H27", "H28", "H29", "H30", "H32", "H33", "H34", "H35", "H36", "H37", "H38",
    "H39", "bbsibbsH40", "H99", "H0", "H31", "H41", "H42", "H43", "H44", "H45", "H46", "H47",
    // Plain shapes.
    "bbsssss", "bbsss", "bbsis", "bbsi", "bbsii", "bbsI", "bbsiS", "bbsissI", "bbsissssi",
    "bbsiissssss", "bbsiiibbbbiS", "bbsiiiiiii[iss]", "bbsibbsssiiii[ibbbbbbbbbbbb]",
    "bbsiiibbsiii[bbbbbbsi]", "bsilSIL", "[b]", "s[]s", "l[sil]",
};
constexpr size_t layoutCount = sizeof layouts / sizeof layouts[0];

// The layout that undoes `layout`: the first special layout's sign flipped
// (nothing after its number is read).
std::string inverse(const std::string &layout)
{
    size_t h = layout.find('H');
    if (h == std::string::npos)
        return layout;
    size_t d = h + 1;
    bool outbound = d < layout.size() && layout[d] == '-';
    if (outbound)
        d++;
    size_t digits = d;
    while (digits < layout.size() && layout[digits] >= '0' && layout[digits] <= '9')
        digits++;
    return layout.substr(0, h) + (outbound ? "H" : "H-") + layout.substr(d, digits - d);
}

// Whether converting back must restore the message (see above).
bool restores(const std::string &layout)
{
    size_t h = layout.find('H');
    if (h == std::string::npos)
        return true;
    int number = abs(atoi(layout.c_str() + h + 1));
    return number != 7 && number != 32;
}

void convert(const std::string &layout, uint8_t *copy, size_t size)
{
    swapByLayout(layout.c_str(), copy, copy + size);
}

void writeSeed(const char *directory, size_t index, const char *kind,
               const std::vector<uint8_t> &message)
{
    std::string path = std::string(directory) + "/" + std::to_string(index) + "-" + kind;
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return;
    fputc((int)index, file);
    fwrite(message.data(), 1, message.size(), file);
    fclose(file);
}

// Zeros, small 32-bit counts of 1, and short repeating bytes, per layout.
void writeSeeds(const char *directory)
{
    for (size_t index = 0; index < layoutCount; index++) {
        writeSeed(directory, index, "zero", std::vector<uint8_t>(48, 0));
        std::vector<uint8_t> ones(160, 0);
        for (size_t k = 0; k < ones.size(); k += 4)
            ones[k] = 1;
        writeSeed(directory, index, "ones", ones);
        std::vector<uint8_t> cycle(96);
        for (size_t k = 0; k < cycle.size(); k++)
            cycle[k] = (uint8_t)(k % 5);
        writeSeed(directory, index, "cycle", cycle);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (const char *directory = getenv("SWAP_FUZZER_SEEDS")) {
        writeSeeds(directory);
        exit(0);
    }
    logInit(1, *argv, "fuzz", "fuzz");
    (void)argc;
    logEnable(logProblemChannel);
    logWriteHook = countProblem;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 1)
        return 0;
    std::string layout;
    size_t start = 1;
    if (input[0] < layoutCount) {
        layout = layouts[input[0]];
    } else {
        const uint8_t *nul = (const uint8_t *)memchr(input + 1, 0, size - 1);
        if (!nul || nul - input > 65)
            return 0;
        layout.assign((const char *)input + 1, (const char *)nul);
        start = nul - input + 1;
    }
    size_t length = size - start;
    uint8_t *copy = new uint8_t[length ? length : 1];
    memcpy(copy, input + start, length);
    problems = 0;
    convert(layout, copy, length);
    convert(inverse(layout), copy, length);
    if (!problems && restores(layout) && memcmp(copy, input + start, length) != 0) {
        fprintf(stderr, "converting back with \"%s\" did not restore the message\n",
                inverse(layout).c_str());
        abort();
    }
    delete[] copy;
    return 0;
}
