// Codec layers: round trips of every layer and of mixed chains, the fixed
// masks, the checksum, the bounds, bad blocks, and independent decoders.
#include "codec_support.h"

#include "encoding/enc_lzmac.h"
#include "encoding/enc_zlib.h"
#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

struct Input {
    const char *name;
    Bytes data;
};

std::vector<Input> inputs()
{
    return {
        {"empty", {}},
        {"one byte", {0x5A}},
        {"64 KiB random", randomBytes(65536, 1)},
        {"64 KiB compressible", compressibleBytes(65536, 2)},
        {"1 MiB random", randomBytes(1 << 20, 3)},
        {"1 MiB compressible", compressibleBytes(1 << 20, 4)},
    };
}

struct ChainCase {
    std::vector<std::string> layers;  // encoding order
    int level;
};

// Decodes a block through freshly opened decoding layers, as the reader does.
Bytes decodeDirect(const std::vector<std::string> &names, const Bytes &stored, size_t plain)
{
    LayerParams params = {0, 0, testKey(), testKeyLength};
    Bytes data = stored;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        LayerInstance instance;
        EXPECT_EQ(layerOpen(&instance, layerByName(it->c_str()), &params), nullptr);
        bool last = it + 1 == names.rend();
        Bytes out(last ? plain : std::max(data.size(), 2 * plain));
        size_t length = out.size();
        const char *error = instance.layer->decode(instance.state, data.data(), data.size(),
                                                   out.data(), &length);
        EXPECT_EQ(error, nullptr) << *it << ": " << error;
        layerClose(&instance);
        out.resize(length);
        data = out;
    }
    return data;
}

TEST(LayersTest, EveryLayerAndMixedChainsRoundTrip)
{
    const std::vector<ChainCase> chains = {
        {{"none"}, 0}, {{"HC1"}, 0}, {{"HC2"}, 0}, {{"MC1"}, 0}, {{"LC1"}, 0}, {{"IM1"}, 0},
        {{"RC4"}, 0}, {{"S32"}, 0}, {{"S32BE"}, 0}, {{"S32LE"}, 0}, {{"HC3"}, 2},
        {{"ADLER32"}, 0},
        // HC2 then S32: the reader decodes S32 in place, then HC2 into the result.
        {{"HC2", "S32"}, 0},
        {{"HC3", "ADLER32", "S32"}, 0},
        {{"MC1", "ADLER32"}, 9},
        {{"LC1", "RC4", "ADLER32"}, 0},
        {{"none", "S32BE", "S32LE", "IM1"}, 0},
        {{"HC1", "MC1", "RC4"}, 1},
    };
    for (const Input &input : inputs())
        for (const ChainCase &c : chains) {
            std::string label = std::string(input.name) + " through";
            for (const std::string &name : c.layers)
                label += " " + name;
            SCOPED_TRACE(label);
            TestChain chain(c.layers, c.level);
            // Two blocks of one stream: layers with state carry it over.
            Bytes stream = chain.metadata();
            Bytes first = chain.block(input.data);
            Bytes second = chain.block(input.data);
            append(stream, first);
            append(stream, second);
            if (input.data.empty()) {
                // Never a block of the stream: through the layers directly.
                Bytes stored = TestChain(c.layers, c.level).encode(input.data);
                EXPECT_EQ(decodeDirect(c.layers, stored, 0), Bytes{});
            }
            BlockReader *reader;
            ASSERT_EQ(decCreate(&reader), nullptr);
            decSetKey(reader, testKey(), testKeyLength);
            // Fed in two pieces cut at an odd place: the cut block waits.
            size_t cut = stream.size() / 2 | 1;
            Bytes head(stream.begin(), stream.begin() + std::min(cut, stream.size()));
            Bytes tail(stream.begin() + head.size(), stream.end());
            Bytes decoded = decodeMemory(reader, head);
            append(decoded, decodeMemory(reader, tail));
            Bytes expected = input.data;
            append(expected, input.data);
            EXPECT_TRUE(decoded == expected) << decoded.size() << " bytes decoded";
            EXPECT_EQ(decDestroy(reader), nullptr);
        }
}

// Byte i of the data XORed with byte i mod 4 of the mask, most significant
// byte first or last.
Bytes masked(const Bytes &data, uint32_t mask, bool mostSignificantFirst)
{
    Bytes out = data;
    for (size_t i = 0; i < out.size(); i++) {
        int shift = mostSignificantFirst ? 24 - 8 * (int)(i % 4) : 8 * (int)(i % 4);
        out[i] ^= (uint8_t)(mask >> shift);
    }
    return out;
}

TEST(LayersTest, MasksAreTheirOwnInverseAtAnyAddressAndLength)
{
    const struct {
        const char *name;
        uint32_t mask;
        bool mostSignificantFirst;
    } masks[] = {{"S32", 0x5A17C3E9, true}, {"S32BE", 0x5A17C3E9, false},
                 {"S32LE", 0x3C81D4F6, false}};
    Bytes original = randomBytes(1100, 9);
    for (const auto &m : masks) {
        const CodecLayer *layer = layerByName(m.name);
        ASSERT_NE(layer, nullptr);
        for (size_t offset : {0, 1, 2, 3, 5})
            for (size_t n : {0, 1, 2, 3, 4, 5, 7, 9, 1001}) {
                SCOPED_TRACE(std::string(m.name) + " at +" + std::to_string(offset) + ", " +
                             std::to_string(n) + " bytes");
                Bytes buffer(original.begin(), original.begin() + offset + n);
                Bytes source(buffer.begin() + offset, buffer.end());
                size_t length = n;
                // In place, the way the chains run these layers.
                ASSERT_EQ(layer->encode(NULL, buffer.data() + offset, n, buffer.data() + offset,
                                        &length), nullptr);
                EXPECT_EQ(length, n);
                EXPECT_TRUE(Bytes(buffer.begin() + offset, buffer.end()) ==
                            masked(source, m.mask, m.mostSignificantFirst));
                ASSERT_EQ(layer->decode(NULL, buffer.data() + offset, n, buffer.data() + offset,
                                        &length), nullptr);
                EXPECT_TRUE(Bytes(buffer.begin() + offset, buffer.end()) == source);
                // Into another buffer, also at an odd address.
                Bytes other(n + 3);
                length = n;
                ASSERT_EQ(layer->encode(NULL, source.data(), n, other.data() + 3, &length),
                          nullptr);
                EXPECT_TRUE(Bytes(other.begin() + 3, other.end()) ==
                            masked(source, m.mask, m.mostSignificantFirst));
            }
    }
}

TEST(LayersTest, AdlerSumStartsAtZero)
{
    const CodecLayer *adler = layerByName("adler32");
    ASSERT_NE(adler, nullptr);
    // Nothing sums to 0, from a null pointer too (the library answers 1 there).
    EXPECT_EQ(adlerSum(NULL, 0), 0u);
    uint8_t out[4] = {9, 9, 9, 9};
    size_t length = sizeof out;
    ASSERT_EQ(adler->encode(NULL, NULL, 0, out, &length), nullptr);
    EXPECT_EQ(length, 4u);
    EXPECT_TRUE(Bytes(out, out + 4) == (Bytes{0, 0, 0, 0}));
    // "abc": 97 + 98 + 99 = 0x126 and 97 + 195 + 294 = 0x24A, least significant first.
    Bytes abc = {'a', 'b', 'c'};
    Bytes sealed(7);
    length = sealed.size();
    ASSERT_EQ(adler->encode(NULL, abc.data(), 3, sealed.data(), &length), nullptr);
    EXPECT_TRUE(sealed == (Bytes{'a', 'b', 'c', 0x26, 0x01, 0x4A, 0x02}));
    sealed[1] = 'B';
    Bytes plain(3);
    length = plain.size();
    EXPECT_STREQ(adler->decode(NULL, sealed.data(), 7, plain.data(), &length),
                 "ADLER32: Corrupted data detected, original: 024a0126, this: 020a0106, size: 7");
}

TEST(LayersTest, LookupByNameAndId)
{
    const char *const names[] = {"none", "HC1", "HC2", "MC1", "LC1", "IM1",
                                 "RC4", "S32", "S32BE", "S32LE", "HC3", "ADLER32"};
    for (unsigned id = 0; id < 12; id++) {
        ASSERT_NE(layerById(id), nullptr);
        EXPECT_STREQ(layerById(id)->name, names[id]) << "id " << id;
    }
    EXPECT_EQ(layerById(12), nullptr);
    EXPECT_EQ(layerByName("hc3"), layerById(10));
    EXPECT_EQ(layerByName("Adler32"), layerById(11));
    EXPECT_EQ(layerByName("HC4"), nullptr);
    // Only the layers that need no earlier block may be overwritten.
    for (const char *name : {"HC1", "HC3", "MC1", "RC4", "IM1"})
        EXPECT_FALSE(layerByName(name)->flags & layerIndependent) << name;
    for (const char *name : {"none", "HC2", "LC1", "S32", "ADLER32"})
        EXPECT_TRUE(layerByName(name)->flags & layerIndependent) << name;
}

// Encoding n bytes into exactly bound(n) bytes succeeds for incompressible
// data at every size around the compressors' internal block sizes.
TEST(LayersTest, BoundsHoldTheRealOutput)
{
    Bytes data = randomBytes(300000, 5);
    for (const char *name : {"MC1", "LC1", "HC2", "HC1", "ADLER32"})
        for (int level : {1, 9})
            for (size_t n : {0, 1, 100, 1023, 1024, 1025, 16383, 16384, 16385, 49152, 65536,
                             300000}) {
                SCOPED_TRACE(std::string(name) + " level " + std::to_string(level) + ", " +
                             std::to_string(n) + " bytes");
                TestChain chain({name}, level);
                Bytes block(data.begin(), data.begin() + n);
                // The second block of a stream too: no stream header then.
                for (int round = 0; round < 2; round++) {
                    std::string error;
                    chain.encode(block, &error);
                    EXPECT_EQ(error, "");
                }
            }
}

TEST(LayersTest, Mc1BoundCoversTheStreamHeaderOfTheFirstBlock)
{
    // The library writes the 2-byte stream header, a stored block and the
    // flush's empty stored block: 112 bytes for 100 incompressible ones.
    TestChain chain({"MC1"}, 0);
    Bytes out = chain.encode(randomBytes(100, 6));
    EXPECT_EQ(out.size(), 112u);
    EXPECT_GE(zlibBound(100), 112u);
}

TEST(LayersTest, TooLittleRoomIsRefusedNotOverrun)
{
    Bytes data = randomBytes(5000, 7);
    const struct {
        const char *name;
        const char *error;
    } cases[] = {
        {"MC1", "MC1: Output buffer too small"}, {"HC2", "HC2: Output buffer too small"},
        {"HC1", "HC3: Output buffer overflow"},   {"LC1", "LC1: Output buffer too small"},
        {"RC4", "RC4: Output buffer too small"},  {"ADLER32", "ADLER32: Output buffer too small"},
        {"S32", "S32: Output buffer too small"},  {"none", "none: Output buffer too small"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestChain chain({c.name});
        // Exactly the room, on the heap, so that a write past it is seen.
        for (size_t room : {0, 3, 4999}) {
            uint8_t *out = (uint8_t *)malloc(room ? room : 1);
            size_t length = room;
            LayerInstance &l = chain.layers[0];
            const char *error = l.layer->encode(l.state, data.data(), data.size(), out, &length);
            EXPECT_STREQ(error, c.error) << room << " bytes of room";
            free(out);
        }
    }
}

TEST(LayersTest, CorruptBlocksGiveTheLayersTexts)
{
    Bytes plain = compressibleBytes(20000, 8);
    const struct {
        const char *name;
        size_t at;
        uint8_t flip;
        const char *error;
    } cases[] = {
        {"HC2", 20, 0xFF, "HC2: stream error"},
        {"MC1", 2, 0x06, "MC1: Stream error #3"},  // block type 3
        {"LC1", 1, 0xFF, "LC1: stream corrupted"},
        // Properties byte 0x5D (lc 3, lp 0, pb 2) becomes 0xFF, above 9 * 5 * 5.
        {"HC3", 0, 0xA2, "HC3: Unsupported method in input data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestChain chain({c.name});
        Bytes stored = chain.encode(plain);
        stored[c.at] ^= c.flip;
        LayerParams params = {0, 0, NULL, 0};
        LayerInstance instance;
        ASSERT_EQ(layerOpen(&instance, layerByName(c.name), &params), nullptr);
        Bytes out(plain.size());
        size_t length = out.size();
        EXPECT_STREQ(instance.layer->decode(instance.state, stored.data(), stored.size(),
                                            out.data(), &length),
                     c.error);
        layerClose(&instance);
    }
}

// LZMA data that ends early decodes to what it holds, without an error;
// less than the five property bytes is no stream at all.
TEST(LayersTest, LzmaInputEndingEarlyGivesWhatItHolds)
{
    Bytes plain = compressibleBytes(20000, 8);
    TestChain chain({"HC3"});
    Bytes stored = chain.encode(plain);
    ASSERT_GT(stored.size(), 40u);
    LayerParams params = {0, 0, NULL, 0};
    LayerInstance instance;
    ASSERT_EQ(layerOpen(&instance, layerByName("HC3"), &params), nullptr);
    Bytes out(plain.size());
    size_t length = out.size();
    EXPECT_EQ(instance.layer->decode(instance.state, stored.data(), stored.size() / 2, out.data(),
                                     &length),
              nullptr);
    EXPECT_GT(length, 0u);
    EXPECT_LT(length, plain.size());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(length), plain.begin()));
    length = out.size();
    EXPECT_STREQ(instance.layer->decode(instance.state, stored.data(), 4, out.data(), &length),
                 "HC3: Not enough input data");
    EXPECT_EQ(length, 0u);
    layerClose(&instance);
}

TEST(LayersTest, Rc4NeedsAKeyAndReadsOnlyItsFirst256Bytes)
{
    const CodecLayer *rc4 = layerByName("RC4");
    void *state = NULL;
    LayerParams noKey = {1, 0, NULL, 0};
    EXPECT_STREQ(rc4->open(&noKey, &state), "RC4: No encryption key given");
    LayerParams emptyKey = {1, 0, testKey(), 0};
    EXPECT_STREQ(rc4->open(&emptyKey, &state), "RC4: No encryption key given");

    Bytes longKey = randomBytes(300, 10);
    Bytes data = randomBytes(64, 11);
    Bytes outLong(64), outShort(64);
    for (size_t keyLength : {300, 256}) {
        LayerParams params = {1, 0, longKey.data(), keyLength};
        ASSERT_EQ(rc4->open(&params, &state), nullptr);
        size_t length = 64;
        Bytes &out = keyLength == 300 ? outLong : outShort;
        ASSERT_EQ(rc4->encode(state, data.data(), 64, out.data(), &length), nullptr);
        rc4->close(state);
    }
    EXPECT_TRUE(outLong == outShort);
    EXPECT_FALSE(outLong == data);
}

// ---- Independent decoders ----

std::string tempPath(const char *what)
{
    return "/tmp/ortrell-codec-" + std::to_string(getpid()) + "-" + what;
}

void writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream(path, std::ios::binary).write((const char *)bytes.data(), bytes.size());
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs the command with IN and OUT naming the files; returns what it wrote.
Bytes runDecoder(const std::string &command, const Bytes &input)
{
    std::string in = tempPath("in"), out = tempPath("out");
    writeFile(in, input);
    unlink(out.c_str());
    std::string line = "export IN=" + in + " OUT=" + out + "; " + command;
    EXPECT_EQ(system(line.c_str()), 0) << line;
    Bytes result = readFile(out);
    unlink(in.c_str());
    unlink(out.c_str());
    return result;
}

// An LZMA block as an "alone" stream: the plain length behind the properties.
Bytes aloneStream(const Bytes &block, size_t plainLength)
{
    Bytes alone(block.begin(), block.begin() + lzmaPropsSize);
    for (int i = 0; i < 8; i++)
        alone.push_back((uint8_t)((uint64_t)plainLength >> (8 * i)));
    alone.insert(alone.end(), block.begin() + lzmaPropsSize, block.end());
    return alone;
}

TEST(LayersTest, OtherDecodersReadTheCompressedBlocks)
{
    Bytes first = compressibleBytes(70000, 12), second = randomBytes(3000, 13);
    Bytes both = first;
    append(both, second);
    // MC1: the blocks of one stream are one zlib stream.
    TestChain mc1({"MC1"}, 6);
    Bytes zstream = mc1.encode(first);
    append(zstream, mc1.encode(second));
    // HC2: each block is a whole bzip2 stream.
    Bytes bzip = TestChain({"HC2"}).encode(first);
    Bytes hc1 = aloneStream(TestChain({"HC1"}, 0).encode(first), first.size());
    Bytes hc3 = aloneStream(TestChain({"HC3"}, 2).encode(first), first.size());

    // One interpreter for all (its start-up is the slow part).
    std::string base = tempPath("");
    writeFile(base + "mc1", zstream);
    writeFile(base + "hc2", bzip);
    writeFile(base + "hc1", hc1);
    writeFile(base + "hc3", hc3);
    std::string script =
        "python3 -c 'import sys,zlib,bz2,lzma\n"
        "def put(name, data): open(sys.argv[1] + name + \".out\", \"wb\").write(data)\n"
        "get = lambda name: open(sys.argv[1] + name, \"rb\").read()\n"
        "put(\"mc1\", zlib.decompressobj().decompress(get(\"mc1\")))\n"
        "put(\"hc2\", bz2.decompress(get(\"hc2\")))\n"
        "for n in (\"hc1\", \"hc3\"): put(n, lzma.decompress(get(n), format=lzma.FORMAT_ALONE))\n"
        "' " + base;
    EXPECT_EQ(system(script.c_str()), 0);
    EXPECT_TRUE(readFile(base + "mc1.out") == both);
    EXPECT_TRUE(readFile(base + "hc2.out") == first);
    EXPECT_TRUE(readFile(base + "hc1.out") == first);
    EXPECT_TRUE(readFile(base + "hc3.out") == first);
    for (const char *name : {"mc1", "hc2", "hc1", "hc3"}) {
        unlink((base + name).c_str());
        unlink((base + name + ".out").c_str());
    }
    // And xz for the LZMA blocks.
    EXPECT_TRUE(runDecoder("xz --format=lzma -dc <\"$IN\" >\"$OUT\"", hc1) == first);
    EXPECT_TRUE(runDecoder("xz --format=lzma -dc <\"$IN\" >\"$OUT\"", hc3) == first);
}

// ---- Scratch buffers ----

TEST(LayersTest, ScratchPairAlternatesAndKeepsLargeEnoughBuffers)
{
    ScratchPair pair = {};
    unsigned char *a = scratchNext(&pair, 100);
    unsigned char *b = scratchNext(&pair, 9000);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(pair.capacity[pair.last ^ 1], 8192u);
    EXPECT_EQ(pair.capacity[pair.last], 16384u);
    EXPECT_EQ(scratchNext(&pair, 8192), a);  // big enough: kept
    EXPECT_EQ(scratchNext(&pair, 16000), b);
    EXPECT_EQ(scratchDetach(&pair, b), b);
    EXPECT_EQ(pair.buffer[pair.last], nullptr);
    EXPECT_EQ(pair.capacity[pair.last], 0u);
    free(b);
    unsigned char *given = (unsigned char *)malloc(50);
    EXPECT_EQ(scratchReplace(&pair, given, 50), 50u);  // a's slot: a is freed
    EXPECT_EQ(pair.buffer[pair.last], given);
    scratchFree(&pair);
    EXPECT_EQ(pair.buffer[0], nullptr);
    EXPECT_EQ(pair.buffer[1], nullptr);
}

}  // namespace
