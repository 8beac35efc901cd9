// Shared by the codec tests: a chain of opened layers that encodes blocks as
// an encoding stream does, the block headers around them, and test data.
#pragma once
#include "encoding/decode.h"
#include "encoding/layers.h"
#include "runtime/bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 generator(seed);
    Bytes out(n);
    for (auto &b : out)
        b = (uint8_t)generator();
    return out;
}

// Text-like data with repeats at varying distances, as recorded requests are.
inline Bytes compressibleBytes(size_t n, uint32_t seed)
{
    static const char *const words[] = {"PolyFillRectangle ",
                                        "window 0x4a00003 ",
                                        "gc 17 ",
                                        "ChangeProperty WM_NAME ",
                                        "xterm ",
                                        "\x01\x00\x0c\x00"};
    std::mt19937 generator(seed);
    Bytes out;
    out.reserve(n + 32);
    while (out.size() < n) {
        const char *w = words[generator() % 6];
        out.insert(out.end(), w, w + strlen(w));
        if (generator() % 4 == 0)
            out.push_back((uint8_t)generator());
    }
    out.resize(n);
    return out;
}

inline const uint8_t *testKey()
{
    return (const uint8_t *)"test key of the codec tests";
}
constexpr size_t testKeyLength = 27;

// An encoding stream's layers, opened in encoding order.
struct TestChain {
    std::vector<LayerInstance> layers;
    unsigned streamId = 0;
    unsigned track = 0;

    explicit TestChain(const std::vector<std::string> &names, int level = 0)
    {
        LayerParams params = {1, level, testKey(), testKeyLength};
        for (const std::string &name : names) {
            LayerInstance instance;
            const CodecLayer *layer = layerByName(name.c_str());
            EXPECT_NE(layer, nullptr) << name;
            const char *error = layer ? layerOpen(&instance, layer, &params) : "no layer";
            EXPECT_EQ(error, nullptr) << name << ": " << error;
            if (error == NULL)
                layers.push_back(instance);
        }
    }
    ~TestChain()
    {
        for (LayerInstance &instance : layers)
            layerClose(&instance);
    }

    // Through every layer, each given exactly its bound as room.
    Bytes encode(const Bytes &plain, std::string *error = NULL)
    {
        Bytes data = plain;
        for (LayerInstance &instance : layers) {
            Bytes out(instance.layer->bound(data.size()));
            size_t length = out.size();
            const char *text = instance.layer->encode(instance.state, data.data(), data.size(),
                                                      out.data(), &length);
            if (text) {
                if (error)
                    *error = text;
                else
                    ADD_FAILURE() << instance.layer->name << ": " << text;
                return {};
            }
            out.resize(length);
            data = out;
        }
        return data;
    }

    Bytes metadata() const
    {
        unsigned char ids[layerChainMax];
        int count = 0;
        for (auto it = layers.rbegin(); it != layers.rend(); ++it)
            ids[count++] = (unsigned char)layerId(it->layer);
        unsigned char header[hdrRoom];
        size_t n = hdrWriteHeader(track, streamId, ids, count, 0, 0, header);
        EXPECT_GT(n, 0u);
        return Bytes(header, header + n);
    }

    // Data header and encoded bytes of one block.
    Bytes block(const Bytes &plain)
    {
        Bytes stored = encode(plain);
        unsigned char header[hdrRoom];
        size_t n = hdrWriteHeader(track, streamId, NULL, 0, (uint32_t)stored.size(),
                                  (uint32_t)plain.size(), header);
        Bytes out(header, header + n);
        out.insert(out.end(), stored.begin(), stored.end());
        return out;
    }
};

inline void append(Bytes &to, const Bytes &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

// Everything decDecodeMemory makes of the bytes; the error text, if any, in *error.
inline Bytes decodeMemory(BlockReader *reader, const Bytes &bytes, std::string *error = NULL)
{
    DataBlock *out = NULL;
    const char *text = decDecodeMemory(reader, bytes.data(), bytes.size(), &out);
    if (error)
        *error = text ? text : "";
    else
        EXPECT_EQ(text, nullptr) << text;
    Bytes result;
    if (out)
        result.assign(out->data, out->data + out->length);
    memBlockFree(out);
    return result;
}
