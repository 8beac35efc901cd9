// bench/encbench.cpp - the encoded block stream's figures: each file of a
// corpus encoded in 64 KiB blocks with each built-in profile on 1 and 4
// workers, then decoded, beside gzip and xz on the whole file.
//
//   ortencbench FILE...
//
// Per file and method: the ratio (encoded / plain bytes), encode and decode
// MB/s (plain bytes over wall time). gzip and xz run as programs on the file,
// so their figures include a process start each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "encoding/decode.h"
#include "encoding/encode.h"
#include "runtime/bits.h"
#include "runtime/memory.h"
#include "runtime/threadlib.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t blockSize = 65536;

const char *const profiles[] = {
    "uncompressed",       "fast_compression",   "gzip_fast_compression", "on",
    "gzip_best_compression", "encrypted", "medium_compression", "strong_compression",
    "ultra_compression",
};

double seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool readFile(const char *path, Bytes *bytes)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        return false;
    unsigned char piece[65536];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, file)) > 0)
        bytes->insert(bytes->end(), piece, piece + n);
    fclose(file);
    return true;
}

struct Row {
    std::string method;
    double ratio;
    double encodeRate;
    double decodeRate;
};

struct Sink {
    Bytes stream;
};

void appendBlock(void *userData, void *, const unsigned char *, size_t, const unsigned char *output,
                 size_t length)
{
    Bytes &stream = ((Sink *)userData)->stream;
    stream.insert(stream.end(), output, output + length);
}

// Encodes the data in blocks on the pool's workers; the stream in *encoded.
const char *encodeAll(const char *profile, ThreadPool *pool, const Bytes &data, Bytes *encoded)
{
    Encoder *encoder;
    const char *error = encCreate(profile, 0, pool, &encoder);
    if (error)
        return error;
    static const unsigned char key[] = "benchmark key";
    encSetKey(encoder, key, sizeof key - 1);
    size_t blocks = (data.size() + blockSize - 1) / blockSize;
    std::vector<Bytes> outputs(blocks);
    Sink sink;
    for (size_t i = 0; i < blocks && error == NULL; i++) {
        size_t n = std::min(blockSize, data.size() - i * blockSize);
        outputs[i].resize(encMaxEncodedSize(encoder, n, "R", &error));
        if (error == NULL)
            error = encEncodeBlockAsync(encoder, data.data() + i * blockSize, n, "R",
                                        outputs[i].data(), outputs[i].size(), appendBlock, &sink,
                                        NULL);
    }
    const char *destroyed = encDestroy(encoder, NULL, 0);
    encoded->swap(sink.stream);
    return error ? error : destroyed;
}

const char *decodeAll(const Bytes &encoded, bool headers, Bytes *plain)
{
    BlockReader *reader;
    const char *error = decCreate(&reader);
    if (error)
        return error;
    static const unsigned char key[] = "benchmark key";
    decSetKey(reader, key, sizeof key - 1);
    if (!headers)
        decSetRawChain(reader, 0, "noblockheader");
    DataBlock *out = NULL;
    error = decDecodeMemory(reader, encoded.data(), encoded.size(), &out);
    if (out)
        plain->assign(out->data, out->data + out->length);
    memBlockFree(out);
    const char *destroyed = decDestroy(reader);
    return error ? error : destroyed;
}

// The best of three runs: the machine may be shared.
bool measureProfile(const char *profile, ThreadPool *pool, int workers, const Bytes &data,
                    Row *row)
{
    double encodeTime = 1e30, decodeTime = 1e30;
    Bytes encoded;
    for (int run = 0; run < 3; run++) {
        Bytes plain;
        double start = seconds();
        const char *error = encodeAll(profile, pool, data, &encoded);
        double encodedAt = seconds();
        if (error == NULL)
            error = decodeAll(encoded, true, &plain);
        double decodedAt = seconds();
        if (error == NULL && plain != data)
            error = "decoded data differ";
        if (error) {
            fprintf(stderr, "%s on %d workers: %s\n", profile, workers, error);
            return false;
        }
        encodeTime = std::min(encodeTime, encodedAt - start);
        decodeTime = std::min(decodeTime, decodedAt - encodedAt);
    }
    double mb = data.size() / 1e6;
    *row = {std::string(profile) + " x" + std::to_string(workers),
            (double)encoded.size() / data.size(), mb / encodeTime, mb / decodeTime};
    return true;
}

// A program over the file: compress to a temporary file, then decompress it.
bool measureProgram(const char *name, const char *program, const char *level, const char *path,
                    size_t size, Row *row)
{
    std::string packed = std::string("/tmp/ortencbench-") + std::to_string(getpid()) + ".packed";
    std::string pack = std::string(program) + " " + level + " -c '" + path + "' > " + packed;
    std::string unpack = std::string(program) + " -dc " + packed + " > /dev/null";
    double start = seconds();
    bool ok = system(pack.c_str()) == 0;
    double packedAt = seconds();
    ok = ok && system(unpack.c_str()) == 0;
    double unpackedAt = seconds();
    Bytes bytes;
    ok = ok && readFile(packed.c_str(), &bytes);
    remove(packed.c_str());
    double mb = size / 1e6;
    *row = {std::string(name) + " " + level, (double)bytes.size() / size,
            mb / (packedAt - start), mb / (unpackedAt - packedAt)};
    return ok;
}

void printRow(const Row &row)
{
    printf("  %-30s %7.4f %10.1f %10.1f\n", row.method.c_str(), row.ratio, row.encodeRate,
           row.decodeRate);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: ortencbench FILE...\n");
        return 2;
    }
    memTuneForLargeBlocks();  // as the proxy does at start-up
    ThreadPool *pools[2] = {};
    const int workers[2] = {1, 4};
    for (int p = 0; p < 2; p++)
        if (const char *error = thrPoolCreate(workers[p], 0, &pools[p])) {
            fprintf(stderr, "ortencbench: %s\n", error);
            return 1;
        }
    int status = 0;
    for (int f = 1; f < argc; f++) {
        Bytes data;
        if (!readFile(argv[f], &data) || data.empty()) {
            fprintf(stderr, "ortencbench: can't read %s\n", argv[f]);
            status = 1;
            continue;
        }
        printf("%s: %zu bytes\n  %-30s %7s %10s %10s\n", argv[f], data.size(), "method", "ratio",
               "enc MB/s", "dec MB/s");
        Row row;
        for (const char *profile : profiles)
            for (int p = 0; p < 2; p++)
                if (measureProfile(profile, pools[p], workers[p], data, &row))
                    printRow(row);
                else
                    status = 1;
        for (const char *level : {"-1", "-6", "-9"})
            if (measureProgram("gzip", "gzip", level, argv[f], data.size(), &row))
                printRow(row);
        for (const char *level : {"-0", "-2", "-6"})
            if (measureProgram("xz", "xz -T1", level, argv[f], data.size(), &row))
                printRow(row);
    }
    thrPoolFree(pools[0]);
    thrPoolFree(pools[1]);
    return status;
}
