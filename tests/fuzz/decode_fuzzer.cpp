// fuzz/decode_fuzzer.cpp - libFuzzer target of the block-stream reader
// (decDecodeMemory) with every codec layer.
//
// Input: byte 0 chooses the mode: bit 7 set makes the input headerless with
// the raw chain of layer (byte 0 & 0x7F) % 12, otherwise the bytes are a
// block stream whose metadata headers name the layers. Byte 1 is where the
// rest is cut in two: both pieces go to one reader in turn, so that blocks
// split across calls are waited for. A stream whose headers claim more than
// 1 MiB of plain data in one block is skipped: the reader would only ask for
// that much memory, which is not what is fuzzed here.
//
// With DECODE_FUZZER_SEEDS=<directory> in the environment the program writes
// seed streams there (one per layer and a few chains) and exits
// (tests/fuzz/decode_corpus).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoding/decode.h"
#include "encoding/layers.h"
#include "runtime/bits.h"
#include "runtime/logging.h"

namespace {

constexpr uint32_t largestPlainBlock = 1 << 20;
const unsigned char fuzzKey[] = "fuzz key";

bool claimsTooMuch(const uint8_t *bytes, size_t size)
{
    size_t at = 0;
    ParsedHeader header;
    while (at < size && hdrParse(bytes + at, size - at, &header) == NULL) {
        if (header.plainLength > largestPlainBlock)
            return true;
        at += header.length + header.storedLength;
    }
    return false;
}

// ---- Seeds ----

using Bytes = std::vector<uint8_t>;

// The stream of a chain (encoding order) over two blocks of the plain bytes.
Bytes encodedStream(const std::vector<const char *> &names, const Bytes &plain)
{
    std::vector<LayerInstance> layers;
    LayerParams params = {1, 1, fuzzKey, sizeof fuzzKey - 1};
    unsigned char ids[layerChainMax];
    int count = 0;
    for (const char *name : names) {
        LayerInstance instance;
        if (layerOpen(&instance, layerByName(name), &params) == NULL)
            layers.push_back(instance);
    }
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        ids[count++] = (unsigned char)layerId(it->layer);
    unsigned char header[hdrRoom];
    Bytes stream(header, header + hdrWriteHeader(0, 1, ids, count, 0, 0, header));
    for (int block = 0; block < 2; block++) {
        Bytes data = plain;
        for (LayerInstance &instance : layers) {
            Bytes out(instance.layer->bound(data.size()));
            size_t length = out.size();
            instance.layer->encode(instance.state, data.data(), data.size(), out.data(), &length);
            out.resize(length);
            data = out;
        }
        size_t n =
            hdrWriteHeader(0, 1, NULL, 0, (uint32_t)data.size(), (uint32_t)plain.size(), header);
        stream.insert(stream.end(), header, header + n);
        stream.insert(stream.end(), data.begin(), data.end());
    }
    for (LayerInstance &instance : layers)
        layerClose(&instance);
    return stream;
}

void writeSeed(const std::string &path, uint8_t mode, const Bytes &stream)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return;
    fputc(mode, file);
    fputc((int)(stream.size() / 2), file);
    fwrite(stream.data(), 1, stream.size(), file);
    fclose(file);
}

void writeSeeds(const char *directory)
{
    Bytes plain;
    for (int i = 0; i < 300; i++)
        plain.push_back((uint8_t)(i % 7 == 0 ? i : 'a' + i % 5));
    const std::vector<std::vector<const char *>> chains = {
        {"none"},
        {"HC1"},
        {"HC2"},
        {"MC1"},
        {"LC1"},
        {"IM1"},
        {"RC4"},
        {"S32"},
        {"S32BE"},
        {"S32LE"},
        {"HC3"},
        {"ADLER32"},
        {"HC3", "S32"},
        {"MC1", "ADLER32"},
        {"LC1", "RC4", "S32LE"},
    };
    for (const auto &chain : chains) {
        std::string name;
        for (const char *layer : chain)
            name += (name.empty() ? "" : "+") + std::string(layer);
        writeSeed(std::string(directory) + "/" + name, 0, encodedStream(chain, plain));
    }
    writeSeed(std::string(directory) + "/raw-S32", 0x80 | 7,
              Bytes(plain.begin(), plain.begin() + 99));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (const char *directory = getenv("DECODE_FUZZER_SEEDS")) {
        writeSeeds(directory);
        exit(0);
    }
    logInit(1, *argv, "fuzz", "fuzz");
    (void)argc;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 2)
        return 0;
    bool raw = input[0] & 0x80;
    const uint8_t *stream = input + 2;
    size_t length = size - 2;
    if (!raw && claimsTooMuch(stream, length))
        return 0;
    BlockReader *reader;
    if (decCreate(&reader))
        return 0;
    decSetKey(reader, fuzzKey, sizeof fuzzKey - 1);
    if (raw) {
        decSetRawChain(reader, 0, "noblockheader");
        decSetRawChain(reader, 0, layerById((input[0] & 0x7F) % layerCount)->name);
    }
    size_t cut = input[1] < length ? input[1] : length;
    // Heap copies of exactly their size, so that a read past either is seen.
    for (size_t piece = 0; piece < 2; piece++) {
        size_t n = piece ? length - cut : cut;
        uint8_t *copy = (uint8_t *)malloc(n ? n : 1);
        memcpy(copy, stream + (piece ? cut : 0), n);
        DataBlock *out = NULL;
        decDecodeMemory(reader, copy, n, &out);
        free(copy);
        memBlockFree(out);
    }
    decDescribe(reader);
    decDestroy(reader);
    return 0;
}
