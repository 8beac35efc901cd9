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
// Byte 0 equal to renderRows or vendorRows instead picks a row of the GL
// command tables by the next two bytes, and the rest is the command's body
// in the proxy's order: converted out and back it must be restored, and the
// two directions must agree on whether its counts fit (both unless "UNE").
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
#include "Xext/glx/direct/glxdirect.h"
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

constexpr uint8_t renderRows = 0xFE, vendorRows = 0xFD;

// A row of a GL command table: out (the proxy's order to the other) and back.
void tableRow(bool vendor, const uint8_t *input, size_t size)
{
    if (size < 3)
        return;
    size_t count = vendor ? dglVendorSwapRowCount : dglRenderSwapRowCount;
    const DglSwapRow &row = (vendor ? dglVendorSwapRows : dglRenderSwapRows)[(input[1] | input[2] << 8) % count];
    size_t length = size - 3;
    uint8_t *copy = new uint8_t[length ? length : 1];
    memcpy(copy, input + 3, length);
    problems = 0;
    DglSwapOutcome out, back;
    if (vendor) {
        // Vendor commands only ever arrive: the way out is the layout's own.
        std::string layout = inverse(row.layout);
        if (!swapLayoutCountsFit(layout.c_str(), copy, copy + length)) {
            delete[] copy;
            return;
        }
        convert(layout, copy, length);
        back = dGLSwapVendorCommand(row.code, copy, copy + length);
        out = dglSwapConverted;
    } else {
        out = dGLSwapRenderCommand(row.code, copy, copy + length, 0);
        back = out == dglSwapConverted ? dGLSwapRenderCommand(row.code, copy, copy + length, 1) : out;
    }
    // A body reported malformed ("UNE") stays as it came, and read in the
    // other order its counts may well say otherwise.
    if (!problems && out != back) {
        fprintf(stderr, "row %u: the way out and the way back disagree on its counts\n", row.code);
        abort();
    }
    if (!problems && memcmp(copy, input + 3, length) != 0) {
        fprintf(stderr, "row %u: converting back did not restore the body\n", row.code);
        abort();
    }
    delete[] copy;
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

// Small counts of 1 in the proxy's order for every table row whose layout
// reads counts, so that the walks start from bodies they accept.
void writeRowSeeds(const char *directory, bool vendor)
{
    size_t count = vendor ? dglVendorSwapRowCount : dglRenderSwapRowCount;
    const DglSwapRow *rows = vendor ? dglVendorSwapRows : dglRenderSwapRows;
    for (size_t r = 0; r < count; r++) {
        if (!strchr(rows[r].layout, 'H'))
            continue;
        std::vector<uint8_t> seed = {vendor ? vendorRows : renderRows, (uint8_t)r, (uint8_t)(r >> 8)};
        seed.resize(3 + 96, 0);
        for (size_t k = 3; k < seed.size(); k += 4)
            seed[k] = 1;
        std::string path = std::string(directory) + "/" + (vendor ? "vendor-" : "render-") +
                           std::to_string(rows[r].code);
        if (FILE *file = fopen(path.c_str(), "wb")) {
            fwrite(seed.data(), 1, seed.size(), file);
            fclose(file);
        }
    }
}

// Zeros, small 32-bit counts of 1, and short repeating bytes, per layout.
void writeSeeds(const char *directory)
{
    writeRowSeeds(directory, false);
    writeRowSeeds(directory, true);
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
    if (input[0] == renderRows || input[0] == vendorRows) {
        tableRow(input[0] == vendorRows, input, size);
        return 0;
    }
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
