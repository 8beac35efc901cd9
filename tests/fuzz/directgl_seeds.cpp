// fuzz/directgl_seeds.cpp - writes one seed of directgl_fuzzer per row of
// the render table into the folder it is given: a GLXRender step holding the
// row's command with its fixed part in zeros, so that every command the
// executor knows is reached from the first run, the rarely used ones too,
// and a row added to the table is seeded without anyone writing a file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Xext/glx/indirect/rendertable.h"
#include "directgl_seedcommand.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: directgl_seeds <corpus folder>\n");
        return 2;
    }
    int written = 0;
    for (const GlxRenderRow &row : glxRenderRows) {
        // A short command: its length and opcode, then the body.
        std::vector<uint8_t> body = directglSeedBody(row);
        uint32_t length = 4 + uint32_t(body.size());
        if (length > 0xFFFF || row.opcode > 0xFFFF)
            continue;
        std::vector<uint8_t> seed = {0,
                                     uint8_t(length),
                                     uint8_t(length >> 8),
                                     uint8_t(length),
                                     uint8_t(length >> 8),
                                     uint8_t(row.opcode),
                                     uint8_t(row.opcode >> 8)};
        seed.insert(seed.end(), body.begin(), body.end());
        std::string path = std::string(argv[1]) + "/row-" + std::to_string(row.opcode);
        FILE *file = fopen(path.c_str(), "wb");
        if (!file || fwrite(seed.data(), 1, seed.size(), file) != seed.size() || fclose(file)) {
            fprintf(stderr, "directgl_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
        written++;
    }
    printf("directgl_seeds: %d seeds\n", written);
    return 0;
}
