// Block headers and the block-stream reader: the header bytes, varints,
// chains declared and replaced, streams read from files and pipes, raw input,
// and the ways bad input fails.
#include "codec_support.h"

#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace {

Bytes header(unsigned track, unsigned streamId, std::vector<unsigned char> ids, uint32_t stored,
             uint32_t plain)
{
    unsigned char out[hdrRoom];
    size_t n = hdrWriteHeader(track, streamId, ids.data(), (int)ids.size(), stored, plain, out);
    return Bytes(out, out + n);
}

struct Reader {
    BlockReader *reader = NULL;
    Reader()
    {
        EXPECT_EQ(decCreate(&reader), nullptr);
        decSetKey(reader, testKey(), testKeyLength);
    }
    ~Reader() { EXPECT_EQ(decDestroy(reader), nullptr); }
};

// A stdio stream over the bytes, positioned at their start.
FILE *streamOf(const Bytes &bytes)
{
    FILE *stream = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), stream);
    rewind(stream);
    return stream;
}

TEST(DecodeTest, HeaderBytes)
{
    // Stream 2 with the chain HC2 then S32: ids last layer first.
    EXPECT_TRUE(header(0, 2, {7, 2}, 0, 0) == (Bytes{0x22, 0x07, 0x02, 0x00, 0x00}));
    EXPECT_TRUE(header(0, 2, {}, 300, 1000) == (Bytes{0x02, 0x82, 0x2C, 0x87, 0x68}));
    EXPECT_TRUE(header(5, 2, {}, 300, 1000) == (Bytes{0xFF, 0x05, 0x02, 0x82, 0x2C, 0x87, 0x68}));
    EXPECT_TRUE(header(0, 15, {}, 1, 1) == (Bytes{0x0F, 0x0F, 0x01, 0x01}));
    EXPECT_TRUE(header(0, 255, {11}, 0, 0) == (Bytes{0x1F, 0xFF, 0x0B, 0x00, 0x00}));

    ParsedHeader parsed;
    Bytes bytes = {0xFF, 0x05, 0x22, 0x07, 0x02, 0x00, 0x00};
    ASSERT_EQ(hdrParse(bytes.data(), bytes.size(), &parsed), nullptr);
    EXPECT_EQ(parsed.track, 5u);
    EXPECT_EQ(parsed.streamId, 2u);
    EXPECT_EQ(parsed.length, 7u);
    EXPECT_TRUE(parsed.hasLayers);
    ASSERT_EQ(parsed.layerCount, 2);
    EXPECT_STREQ(parsed.layers[0]->name, "S32");
    EXPECT_STREQ(parsed.layers[1]->name, "HC2");
    // Every shorter prefix is incomplete, reported by the one distinguished text.
    for (size_t n = 0; n < bytes.size(); n++)
        EXPECT_EQ(hdrParse(bytes.data(), n, &parsed), hdrIncomplete) << n << " bytes";

    Bytes bad = {0x10, 0x0C, 0x00, 0x00};
    EXPECT_STREQ(hdrParse(bad.data(), bad.size(), &parsed),
                 "Invalid encoding block header (algorithm 12, offset 1)");
}

TEST(DecodeTest, VarintsUseTheFewestBytesAndReadBack)
{
    const struct {
        uint32_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {300, {0x82, 0x2C}},
        {0x3FFF, {0xFF, 0x7F}},
        {0x4000, {0x81, 0x80, 0x00}},
        {32768, {0x82, 0x80, 0x00}},
        {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
        {0x200000, {0x81, 0x80, 0x80, 0x00}},
        {0xFFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0x10000000, {0x81, 0x80, 0x80, 0x80, 0x00}},
        {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char out[8];
        Bytes written(out, hdrPutVarint(c.value, out));
        EXPECT_TRUE(written == c.bytes);
        // As the stored and the plain length of a header.
        Bytes bytes = {0x00};
        append(bytes, c.bytes);
        append(bytes, c.bytes);
        ParsedHeader parsed;
        ASSERT_EQ(hdrParse(bytes.data(), bytes.size(), &parsed), nullptr);
        EXPECT_EQ(parsed.storedLength, c.value);
        EXPECT_EQ(parsed.plainLength, c.value);
        EXPECT_EQ(parsed.length, bytes.size());
    }
    ParsedHeader parsed;
    Bytes sixBytes = {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00};
    EXPECT_STREQ(hdrParse(sixBytes.data(), sixBytes.size(), &parsed),
                 "Invalid encoding block header (length over 32 bits, offset 5)");
    Bytes over32Bits = {0x00, 0x90, 0x80, 0x80, 0x80, 0x00, 0x00};
    EXPECT_STREQ(hdrParse(over32Bits.data(), over32Bits.size(), &parsed),
                 "Invalid encoding block header (length over 32 bits, offset 5)");
}

TEST(DecodeTest, WriterRefusesHeadersThatCannotBeReadBack)
{
    std::vector<unsigned char> fifteen(15, 7), sixteen(16, 7);
    unsigned char out[hdrRoom];
    // Without track, 15 ids and a stream id byte would begin with FF.
    EXPECT_EQ(hdrWriteHeader(0, 15, fifteen.data(), 15, 0, 0, out), 0u);
    EXPECT_EQ(hdrWriteHeader(0, 200, fifteen.data(), 15, 0, 0, out), 0u);
    EXPECT_EQ(hdrWriteHeader(0, 0, sixteen.data(), 16, 0, 0, out), 0u);
    EXPECT_EQ(hdrWriteHeader(0, 0, (const unsigned char *)"\x0c", 1, 0, 0, out), 0u);
    EXPECT_EQ(hdrWriteHeader(0, 256, NULL, 0, 0, 0, out), 0u);
    // The same with a track prefix, or a stream id below 15, is fine.
    for (auto [track, streamId] : {std::pair{3u, 200u}, std::pair{0u, 14u}}) {
        size_t n = hdrWriteHeader(track, streamId, fifteen.data(), 15, 0xFFFFFFFF, 0xFFFFFFFF, out);
        ASSERT_GT(n, 0u);
        EXPECT_LE(n, hdrMaxLength);
        ParsedHeader parsed;
        ASSERT_EQ(hdrParse(out, n, &parsed), nullptr);
        EXPECT_EQ(parsed.track, track);
        EXPECT_EQ(parsed.streamId, streamId);
        EXPECT_EQ(parsed.layerCount, 15);
        EXPECT_EQ(parsed.length, n);
    }
}

TEST(DecodeTest, BlocksOfTheExampleChainOnTwoTracks)
{
    Bytes plain = compressibleBytes(1000, 20);
    TestChain chain({"HC2", "S32"});
    chain.streamId = 2;
    Bytes stream = chain.metadata();
    EXPECT_TRUE(stream == (Bytes{0x22, 0x07, 0x02, 0x00, 0x00}));
    append(stream, chain.block(plain));
    // Track 5 has a stream 2 of its own, of another chain.
    TestChain other({"LC1"});
    other.streamId = 2;
    other.track = 5;
    Bytes second = compressibleBytes(777, 21);
    append(stream, other.metadata());
    append(stream, other.block(second));
    append(stream, chain.block(plain));

    Reader r;
    Bytes expected = plain;
    append(expected, second);
    append(expected, plain);
    EXPECT_TRUE(decodeMemory(r.reader, stream) == expected);
    EXPECT_STREQ(decDescribe(r.reader), "HC2+S32");
    EXPECT_STREQ(decReport(r.reader),
                 "Track 0\n"
                 "L2 S32 0.0% blks=0 in=0 bytes (0 bytes/s) out=0 bytes(0 bytes/s) 0ms\n"
                 "L2 HC2 0.0% blks=0 in=0 bytes (0 bytes/s) out=0 bytes(0 bytes/s) 0ms\n"
                 "Track 5\n"
                 "L2 LC1 0.0% blks=0 in=0 bytes (0 bytes/s) out=0 bytes(0 bytes/s) 0ms\n");
}

TEST(DecodeTest, SecondMetadataHeaderResetsTheChain)
{
    for (const char *name : {"MC1", "RC4"}) {
        SCOPED_TRACE(name);
        Bytes a = compressibleBytes(5000, 22), b = compressibleBytes(5000, 23);
        // Two generations of stream 0: each starts with fresh codec state.
        TestChain first({name}), second({name});
        Bytes stream = first.metadata();
        append(stream, first.block(a));
        append(stream, second.metadata());
        Bytes secondBlock = second.block(b);
        append(stream, secondBlock);
        Reader r;
        Bytes expected = a;
        append(expected, b);
        EXPECT_TRUE(decodeMemory(r.reader, stream) == expected);
        // Without its metadata header the block meets the old state and
        // cannot come out as it went in.
        Reader stale;
        Bytes noReset = first.metadata();
        append(noReset, TestChain({name}).block(a));
        append(noReset, secondBlock);
        std::string error;
        Bytes decoded = decodeMemory(stale.reader, noReset, &error);
        EXPECT_FALSE(error.empty() && decoded == expected);
    }
}

TEST(DecodeTest, SkippingMetadataStopsAfterAThousandHeaders)
{
    Bytes plain = compressibleBytes(3000, 24);
    TestChain chain({"S32"});
    for (int count : {1000, 1001}) {
        SCOPED_TRACE(count);
        Bytes stream;
        for (int i = 0; i < count; i++)
            append(stream, chain.metadata());
        append(stream, chain.block(plain));
        FILE *file = streamOf(stream);
        Reader r;
        uint32_t plainLength = 0;
        const char *error = decSkipMetadata(r.reader, file, &plainLength);
        if (count == 1001) {
            EXPECT_STREQ(error, "Too many metadata block-headers");
        } else {
            ASSERT_EQ(error, nullptr);
            EXPECT_EQ(plainLength, plain.size());
            EXPECT_EQ(r.reader->lastStoredLength, plain.size());
            // The data block stayed buffered: decoding reads nothing more.
            Bytes out(plainLength);
            size_t length;
            ASSERT_EQ(decDecodeStream(r.reader, NULL, out.data(), out.size(), &length), nullptr);
            EXPECT_EQ(length, plain.size());
            EXPECT_TRUE(out == plain);
        }
        fclose(file);
    }
}

TEST(DecodeTest, StreamDecodingOfMetadataOnlyDeclares)
{
    TestChain chain({"LC1"});
    chain.streamId = 40;
    Bytes plain = compressibleBytes(2000, 25);
    Bytes stream = chain.metadata();
    append(stream, chain.block(plain));
    FILE *file = streamOf(stream);
    Reader r;
    Bytes out(4096);
    size_t length = 99;
    ASSERT_EQ(decDecodeStream(r.reader, file, out.data(), out.size(), &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(decDescribe(r.reader), "LC1");
    ASSERT_EQ(decDecodeStream(r.reader, file, out.data(), out.size(), &length), nullptr);
    EXPECT_EQ(length, plain.size());
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + length) == plain);
    EXPECT_STREQ(decDecodeStream(r.reader, file, out.data(), out.size(), &length), "end of file");
    fclose(file);
}

TEST(DecodeTest, RawInputIsOneBlockThroughTheRawChain)
{
    Bytes plain = randomBytes(70000, 26);
    TestChain mask({"S32"});
    Bytes stored = mask.encode(plain);
    Reader r;
    EXPECT_EQ(decSetRawChain(r.reader, 0, "NoBlockHeader"), nullptr);
    EXPECT_EQ(decSetRawChain(r.reader, 0, "S32"), nullptr);
    EXPECT_EQ(decSetRawChain(r.reader, 0, "none"), nullptr); // not added after S32
    EXPECT_STREQ(decSetRawChain(r.reader, 0, "zip"), "Unknown encoding format 'zip'");
    EXPECT_STREQ(decDescribe(r.reader), "S32");
    EXPECT_TRUE(decodeMemory(r.reader, stored) == plain);

    // decNextBlock hands out what is buffered and never reads the stream.
    FILE *file = streamOf(stored);
    ParsedHeader parsed;
    const unsigned char *data;
    size_t length;
    ASSERT_EQ(decNextBlock(r.reader, file, &parsed, &data, &length), nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ftell(file), 0);
    // decDecodeStream reads it in blocks of 32768 bytes.
    Bytes out(40000);
    ASSERT_EQ(decDecodeStream(r.reader, file, out.data(), out.size(), &length), nullptr);
    EXPECT_EQ(length, 32768u);
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + 32768) ==
                Bytes(plain.begin(), plain.begin() + 32768));
    fclose(file);
}

TEST(DecodeTest, BadInputFailsWithoutHandingOutUnreadBytes)
{
    TestChain chain({"none"});
    Bytes plain = randomBytes(100, 27);
    Bytes good = chain.metadata();
    append(good, chain.block(plain));
    Bytes undeclared = header(3, 9, {}, 3, 3);
    append(undeclared, Bytes{1, 2, 3});
    Bytes shortOfPlain = chain.metadata();
    append(shortOfPlain, header(0, 0, {}, 3, 5));
    append(shortOfPlain, Bytes{1, 2, 3});
    Bytes beyondPlain = chain.metadata();
    append(beyondPlain, header(0, 0, {}, 10, 5));
    append(beyondPlain, Bytes(10, 1));
    Bytes huge = chain.metadata();
    append(huge, header(0, 0, {}, 1, 0x80000000u));
    append(huge, Bytes{1});
    Bytes badAdler = TestChain({"ADLER32"}).metadata();
    append(badAdler, header(0, 0, {}, 6, 2));
    append(badAdler, Bytes{1, 2, 0, 0, 0, 0});

    const struct {
        const char *name;
        Bytes stream;
        const char *memoryError; // decDecodeMemory
        const char *streamError; // decDecodeStream over a file of the bytes
    } cases[] = {
        {"undeclared stream", undeclared, "Encoded block of undeclared stream 9 (track 3)",
         "Encoded block of undeclared stream 9 (track 3)"},
        {"short of its plain length", shortOfPlain, "Block decoded to 3 bytes, its header says 5",
         NULL},
        {"beyond its plain length", beyondPlain, "none: Output buffer too small", NULL},
        {"over 2 GB", huge, "Decoded data of more than 2147483647 bytes", NULL},
        {"checksum", badAdler,
         "ADLER32: Corrupted data detected, original: 00000000, this: 00040003, size: 6", NULL},
        {"header cut", Bytes(good.begin(), good.begin() + 6), "", "end of file"},
        {"data cut", Bytes(good.begin(), good.end() - 1), "",
         "Can't read encoded data: end of file, 99 bytes read, 100 expected"},
        {"varint of six bytes", Bytes{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00},
         "Invalid encoding block header (length over 32 bits, offset 5)",
         "Invalid encoding block header (length over 32 bits, offset 5)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Reader r;
            std::string error;
            Bytes out = decodeMemory(r.reader, c.stream, &error);
            EXPECT_EQ(error, c.memoryError);
            EXPECT_TRUE(out.empty());
        }
        if (c.streamError) {
            Reader r;
            FILE *file = streamOf(c.stream);
            Bytes out(200);
            size_t length = 0;
            const char *error = NULL;
            for (int block = 0; block < 3 && error == NULL; block++)
                error = decDecodeStream(r.reader, file, out.data(), out.size(), &length);
            EXPECT_STREQ(error, c.streamError);
            fclose(file);
        }
    }
}

TEST(DecodeTest, HeaderFromAStream)
{
    Bytes bytes = {0xFF, 0x01, 0x22, 0x07, 0x02, 0x00, 0x00, 0x10, 0x0C};
    FILE *file = streamOf(bytes);
    ParsedHeader parsed;
    ASSERT_EQ(hdrReadStream(file, &parsed), nullptr);
    EXPECT_EQ(parsed.length, 7u);
    EXPECT_EQ(parsed.track, 1u);
    EXPECT_EQ(parsed.layerCount, 2);
    // The offset is the stream position after the bad byte.
    EXPECT_STREQ(hdrReadStream(file, &parsed),
                 "Invalid encoding block header (algorithm 12, offset 9)");
    EXPECT_STREQ(hdrReadStream(file, &parsed), "end of file");
    fclose(file);
}

// A non-blocking pipe whose writer sends the stream in small pieces: reads
// meet EAGAIN and wait for the rest.
TEST(DecodeTest, PipeAnsweringEagain)
{
    TestChain chain({"MC1"});
    Bytes stream = chain.metadata();
    Bytes expected;
    for (int i = 0; i < 4; i++) {
        Bytes plain = compressibleBytes(3000 + i, 30 + i);
        append(stream, chain.block(plain));
        append(expected, plain);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::thread writer([&] {
        for (size_t at = 0; at < stream.size(); at += 97) {
            size_t n = std::min<size_t>(97, stream.size() - at);
            EXPECT_EQ(write(fds[1], stream.data() + at, n), (ssize_t)n);
            usleep(2000);
        }
        close(fds[1]);
    });
    FILE *file = fdopen(fds[0], "rb");
    Reader r;
    Bytes decoded, out(4000);
    const char *error = NULL;
    while (error == NULL) {
        size_t length = 0;
        error = decDecodeStream(r.reader, file, out.data(), out.size(), &length);
        decoded.insert(decoded.end(), out.begin(), out.begin() + length);
    }
    EXPECT_STREQ(error, "end of file");
    EXPECT_TRUE(decoded == expected);
    writer.join();
    fclose(file);
}

} // namespace
