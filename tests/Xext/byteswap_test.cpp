// Xext/byteswap_test.cpp - the SwapLayout interpreter, the special layouts of
// the core protocol and the other extensions, and the auxiliary conversions.
#include "Xext/byteswap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Xext/swap_message.h"

namespace {

// ---- Plain layouts ----

TEST(ByteSwapLayout, PlainLayoutsConvertWholeFieldsUpToTheEnd)
{
    struct Case {
        const char *name, *layout, *input, *expected;
        size_t problems;
    } cases[] = {
        {"empty layout", "", "01 02 03 04", "01 02 03 04", 0},
        {"empty range", "bbsi", "", "", 0},
        {"16-bit field with one byte left", "s", "01", "01", 0},
        {"request header on 6 bytes", "bbsi", "01 02 03 04 05 06", "01 02 04 03 05 06", 0},
        {"all widths", "bsil", "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e",
         "00 02 01 06 05 04 03 0e 0d 0c 0b 0a 09 08 07", 0},
        {"field that does not fit ends it", "bbsii", "01 02 03 04 05 06 07 08 09 0a",
         "01 02 04 03 08 07 06 05 09 0a", 0},
        {"S over an odd count", "S", "01 02 03 04 05", "02 01 04 03 05", 0},
        {"I over 10 bytes", "I", "01 02 03 04 05 06 07 08 09 0a",
         "04 03 02 01 08 07 06 05 09 0a", 0},
        {"L leaves the short tail", "bL", "00 01 02 03 04 05 06 07 08 09",
         "00 08 07 06 05 04 03 02 01 09", 0},
        {"letters after an array are not read", "SII", "01 02 03 04", "02 01 04 03", 0},
        {"group repeats, the last one in part",
         "bbsi[is]", "00 01 02 03 04 05 06 07  10 11 12 13 14 15  20 21 22 23 24",
         "00 01 03 02 07 06 05 04  13 12 11 10 15 14  23 22 21 20 24", 0},
        {"group of bytes alone stops at the end", "s[b]", "01 02 03 04 05", "02 01 03 04 05", 0},
        {"empty group does not loop", "s[]s", "01 02 03 04", "02 01 03 04", 0},
        {"unknown letter is skipped", "bxs", "01 02 03 04", "01 03 02 04", 1},
        {"group end without a group", "s]s", "01 02 03 04", "02 01 03 04", 1},
        {"fields before a special layout", "bbsiH39",
         "01 02 03 04 05 06 07 08  00 00 00 02  11 12 13 14 21 22 23 24",
         "01 02 04 03 08 07 06 05  02 00 00 00  14 13 12 11 24 23 22 21", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProblemLog log;
        std::vector<uint8_t> in = hexBytes(c.input);
        std::vector<uint8_t> out = convertCopy(c.layout, in);
        EXPECT_EQ(hexBytes(c.expected), out);
        EXPECT_EQ(c.problems, ProblemLog::entries().size());
        if (!strchr(c.layout, 'H')) {
            EXPECT_EQ(in, convertCopy(c.layout, out)) << "converting twice restores";
        }
    }
}

TEST(ByteSwapLayout, SpecialLayoutsWithoutACaseReportAndConvertNothing)
{
    for (const char *layout : {"H0", "H31", "H41", "H98", "H100", "H-31", "H", "bbH-0"}) {
        SCOPED_TRACE(layout);
        ProblemLog log;
        std::vector<uint8_t> in = hexBytes("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10");
        EXPECT_EQ(in, convertCopy(layout, in));
        EXPECT_EQ(std::vector<std::string>{"UNE"}, ProblemLog::entries());
    }
}

TEST(ByteSwapLayout, NullLayoutAndReversedRangeDoNothing)
{
    uint8_t data[4] = {1, 2, 3, 4};
    swapByLayout(NULL, data, data + 4);
    swapByLayout("I", data + 4, data);
    EXPECT_EQ(0, memcmp(data, "\1\2\3\4", 4));
}

// ---- Auxiliary conversions ----

TEST(ByteSwapAuxiliary, ArraysReturnTheirNominalSizeAndStopAtTheEnd)
{
    struct Case {
        const char *name;
        int width;
        uint64_t n;
        size_t available;
        const char *expected;  // of "01 02 03 04 05 06 07 08 09 0a"
    } cases[] = {
        {"shorts", 2, 2, 10, "02 01 04 03 05 06 07 08 09 0a"},
        {"shorts cut by the end", 2, 0xFFFFFFFFu, 5, "02 01 04 03 05 06 07 08 09 0a"},
        {"longs", 4, 1, 10, "04 03 02 01 05 06 07 08 09 0a"},
        {"longs cut by the end", 4, 3, 10, "04 03 02 01 08 07 06 05 09 0a"},
        {"quads", 8, 1, 10, "08 07 06 05 04 03 02 01 09 0a"},
        {"quads that do not fit", 8, 2, 7, "01 02 03 04 05 06 07 08 09 0a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = hexBytes("01 02 03 04 05 06 07 08 09 0a");
        uint8_t *end = data.data() + c.available;
        uint64_t size = c.width == 2 ? swapShorts(data.data(), c.n, end)
                        : c.width == 4 ? swapLongs(data.data(), c.n, end)
                                       : swapQuads(data.data(), c.n, end);
        EXPECT_EQ(c.n * c.width, size);
        EXPECT_EQ(hexBytes(c.expected), data);
    }
}

TEST(ByteSwapAuxiliary, Card32NeedsFourBytes)
{
    std::vector<uint8_t> data = hexBytes("01 02 03 04");
    EXPECT_EQ(4u, swapCard32(data.data(), data.data() + 3));
    EXPECT_EQ(hexBytes("01 02 03 04"), data);
    EXPECT_EQ(4u, swapCard32(data.data(), data.data() + 4));
    EXPECT_EQ(hexBytes("04 03 02 01"), data);
}

TEST(ByteSwapAuxiliary, RecordsEachEndAtTheirStrideOrTheMessageEnd)
{
    // Three records of 6 bytes by "si", the third cut to 4 bytes: the "i"
    // that would reach into the next record or past the end stays.
    std::vector<uint8_t> data = hexBytes("01 02 03 04 05 06  11 12 13 14 15 16  21 22 23 24");
    uint8_t *end = data.data() + data.size();
    EXPECT_EQ(end, swapRecords("si", data.data(), 3, 6, end));
    EXPECT_EQ(hexBytes("02 01 06 05 04 03  12 11 16 15 14 13  22 21 23 24"), data);

    std::vector<uint8_t> more = hexBytes("01 02 03 04 05 06 07 08");
    EXPECT_EQ(more.data() + 4, swapRecords("iiii", more.data(), 1, 4, more.data() + 8));
    EXPECT_EQ(hexBytes("04 03 02 01 05 06 07 08"), more);
    EXPECT_EQ(more.data(), swapRecords("i", more.data(), 5, 0, more.data() + 8));
}

// ---- Special layouts, golden bytes in both directions ----

// GL data types.
constexpr uint32_t glByte = 0x1400, glUnsignedByte = 0x1401, glShort = 0x1402, glInt = 0x1404,
                   glFloat = 0x1406, gl3Bytes = 0x1408, glDouble = 0x140A, glHalfFloat = 0x140B;

void replyHead(WireWriter &w)
{
    w.u8(1).u8(0x55).any16().any32();
}

void screenResources(WireWriter &w)
{
    replyHead(w);
    w.any32().any32().u16(2).u16(1).u16(2).any16().fill(8);
    w.any32().any32().any32();
    for (int mode = 0; mode < 2; mode++) {
        w.any32().any16().any16().any32();
        for (int k = 0; k < 8; k++)
            w.any16();
        w.any32();
    }
    w.text("1024x768");
}

void fontInfoHeader(WireWriter &w, uint32_t charInfos)
{
    w.u8(1).u8(5).any16().any32();
    for (int bounds = 0; bounds < 2; bounds++) {
        for (int k = 0; k < 6; k++)
            w.any16();
        w.any32();
    }
    w.any16().any16().any16().u16(2).fill(4).any16().any16().u32(charInfos);
    w.any32().any32().any32().any32();  // two font properties
}

void compositeGlyphs(WireWriter &w, int width)
{
    w.u8(0x8B).u8(22 + width).any16().u8(3).u8(0).any16();
    w.any32().any32().any32().any32().any16().any16();
    auto glyphs = [&](int n) {
        for (int k = 0; k < n; k++) {
            if (width == 1)
                w.u8(0x30 + k);
            else if (width == 2)
                w.any16();
            else
                w.any32();
        }
        w.pad4();
    };
    w.u8(3).u8(0).any16().any16().any16();
    glyphs(3);
    w.u8(255).u8(0).any16().any16().any16().any32();
    w.u8(1).u8(0).any16().any16().any16();
    glyphs(1);
}

void setupReply(WireWriter &w)
{
    w.u8(1).u8(0).any16().any16().any16();
    w.any32().any32().any32().any32().u16(4).any16().u8(1).u8(2).fill(6).any32();
    w.text("abcd").fill(16);
    for (int k = 0; k < 5; k++)
        w.any32();
    for (int k = 0; k < 6; k++)
        w.any16();
    w.any32().u8(0).u8(1).u8(24).u8(2);
    w.u8(24).u8(0).u16(1).fill(4);
    w.any32().u8(4).u8(8).any16().any32().any32().any32().fill(4);
    w.u8(1).u8(0).u16(0).fill(4);
}

void vertexArrayEntry(WireWriter &w, uint32_t type, uint32_t valuesPerVertex)
{
    w.u32(type).u32(valuesPerVertex).any32().any32().fill(4);
}

const SpecialCase specialCases[] = {
    {"DrawArrays", "", 1, [](WireWriter &w) {
         w.u32(2).u32(4).any32();
         w.u32(glShort).u32(3).any32();
         w.u32(glFloat).u32(1).any32();
         w.u32(glUnsignedByte).u32(2).any32();
         w.u32(glDouble).u32(1).any32();
         for (int v = 0; v < 2; v++) {
             w.any16().any16().any16().fill(2);
             w.any32();
             w.fill(4);
             w.any64();
         }
     }},
    {"ClientMessage format 8", "", 2, [](WireWriter &w) {
         w.u8(33).u8(8).any16().any32().any32().text("twenty bytes of text");
     }},
    {"ClientMessage format 16", "", 2, [](WireWriter &w) {
         w.u8(33).u8(16).any16().any32().any32();
         for (int k = 0; k < 10; k++)
             w.any16();
     }},
    {"ClientMessage format 32", "", 2, [](WireWriter &w) {
         w.u8(33).u8(32).any16().any32().any32();
         for (int k = 0; k < 5; k++)
             w.any32();
     }},
    {"ListInputDevices", "", 3, [](WireWriter &w) {
         w.u8(1).u8(2).any16().any32().u8(2).fill(23);
         w.any32().u8(2).u8(2).u8(0).u8(0);
         w.any32().u8(3).u8(1).u8(1).u8(0);
         w.u8(0).u8(8).u8(8).u8(255).any16().fill(2);  // keys
         w.u8(1).u8(4).any16();                         // buttons
         w.u8(2).u8(20).u8(1).u8(0).any32().any32().any32().any32();  // one axis
         w.u8(3).text("kbd").u8(5).text("mouse");
     }},
    {"GLX 4218", "", 4, [](WireWriter &w) {
         w.u32(5).text("skip!").any32().any32();
     }},
    {"GLX 4219", "", 5, [](WireWriter &w) {
         w.u32(3).text("abc").any64().any64();
     }},
    {"QueryAdaptors", "", 6, [](WireWriter &w) {
         replyHead(w);
         w.u16(2).fill(22);
         w.any32().u16(5).any16().u16(2).u8(1).u8(0).text("video").fill(3);
         w.any32().fill(4).any32().fill(4);
         w.any32().u16(0).any16().u16(1).u8(2).u8(0);
         w.any32().fill(4);
     }},
    {"xvQueryEncodings", "", 42, [](WireWriter &w) {
         replyHead(w);
         w.u16(2).fill(22);
         w.any32().u16(3).any16().any16().any16().any32().any32().text("pal").fill(1);
         w.any32().u16(8).any16().any16().any16().any32().any32().text("XV_IMAGE");
     }},
    {"xvQueryPortAttributes", "", 43, [](WireWriter &w) {
         replyHead(w);
         w.u32(2).any32().fill(16);
         w.any32().any32().any32().u32(4).text("XV_C");
         w.any32().any32().any32().u32(8).text("XV_HUE").fill(2);
     }},
    {"xvListImageFormats", "", 44, [](WireWriter &w) {
         replyHead(w);
         w.u32(2).fill(20);
         for (int f = 0; f < 2; f++) {
             w.any32().u8(1).u8(0).fill(2).text("YUY2guidguidguid");
             w.u8(16).u8(1).any16().u8(24).u8(0).any16().any32().any32().any32();
             w.u8(1).fill(3);
             for (int k = 0; k < 9; k++)
                 w.any32();
             w.text("YUYVYUYVYUYVYUYVYUYVYUYVYUYVYUYV").u8(0).fill(11);
         }
     }},
    {"GLXRender header", "bbsi", 7, [](WireWriter &w) {
         w.u8(0x90).u8(1).any16().any32();
     }},
    {"GetScreenResources", "", 20, screenResources},
    {"GetCrtcTransform", "", 21, [](WireWriter &w) {
         w.u8(1).u8(0).any16().any32();
         for (int k = 0; k < 9; k++)
             w.any32();
         w.u8(1).u8(0).any16();
         for (int k = 0; k < 10; k++)
             w.any32();
         w.u16(3).u16(2).u16(5).u16(1);
         w.text("box").fill(1).any32().any32().text("bilin").fill(3).any32();
     }},
    {"GetOutputInfo", "", 22, [](WireWriter &w) {
         replyHead(w);
         w.any32().any32().any32().any32().u8(1).u8(0).u16(1).u16(2).any16().u16(1).u16(4);
         w.any32().any32().any32().any32().text("VGA1");
     }},
    {"connection setup reply", "", 23, setupReply},
    {"failed connection setup", "", 23, [](WireWriter &w) {
         w.u8(0).u8(6).any16().any16().any16().text("denied").fill(2);
     }},
    {"ChangeProperty format 8", "", 24, [](WireWriter &w) {
         w.u8(18).u8(0).any16().any32().any32().any32().u8(8).fill(3).u32(3).text("abc").fill(1);
     }},
    {"ChangeProperty format 16", "", 24, [](WireWriter &w) {
         w.u8(18).u8(0).any16().any32().any32().any32().u8(16).fill(3).u32(2).any16().any16();
     }},
    {"ChangeProperty format 32", "", 24, [](WireWriter &w) {
         w.u8(18).u8(0).any16().any32().any32().any32().u8(32).fill(3).u32(2).any32().any32();
     }},
    {"AddGlyphs", "", 25, [](WireWriter &w) {
         w.u8(0x8B).u8(20).any16().any32().u32(2).any32().any32();
         for (int k = 0; k < 12; k++)
             w.any16();
         w.fill(8);
     }},
    {"SetPictureFilter", "", 26, [](WireWriter &w) {
         w.u8(0x8B).u8(30).any16().any32().u16(5).any16().text("gauss").fill(3);
         w.any32().any32().any32();
     }},
    {"CompositeGlyphs8", "", 27, [](WireWriter &w) { compositeGlyphs(w, 1); }},
    {"CompositeGlyphs16", "", 28, [](WireWriter &w) { compositeGlyphs(w, 2); }},
    {"CompositeGlyphs32", "", 29, [](WireWriter &w) { compositeGlyphs(w, 4); }},
    {"QueryPictFormats", "", 30, [](WireWriter &w) {
         replyHead(w);
         w.u32(1).u32(1).any32().any32().u32(2).any32();
         w.any32().u8(0).u8(24).any16();
         for (int k = 0; k < 8; k++)
             w.any16();
         w.any32();
         w.u32(2).any32();
         w.u8(24).u8(0).u16(1).any32().any32().any32();
         w.u8(32).u8(0).u16(0).any32();
         w.any32().any32();
     }},
    {"VendorPrivate header", "", 32, [](WireWriter &w) {
         w.u8(0x90).u8(16).any16().u32(90010).any32();
     }},
    {"CallLists of bytes", "", 33, [](WireWriter &w) {
         w.u32(5).u32(glUnsignedByte).text("lists").fill(3);
     }},
    {"CallLists of 3-byte names", "", 33, [](WireWriter &w) {
         w.u32(1).u32(gl3Bytes).fill(4);
     }},
    {"CallLists of shorts", "", 33, [](WireWriter &w) {
         w.u32(3).u32(glShort).any16().any16().any16().any16();
     }},
    {"CallLists of floats", "", 33, [](WireWriter &w) {
         w.u32(2).u32(glFloat).any32().any32();
     }},
    {"ListHosts", "", 34, [](WireWriter &w) {
         w.u8(1).u8(1).any16().any32().u16(2).fill(22);
         w.u8(6).u8(0).u16(6).fill(6).fill(2);
         w.u8(0).u8(0).u16(4).fill(4);
     }},
    {"ListFontsWithInfo", "", 35, [](WireWriter &w) {
         fontInfoHeader(w, 0x01020304);
         w.text("fixed");
     }},
    {"QueryFont", "", 36, [](WireWriter &w) {
         fontInfoHeader(w, 2);
         for (int k = 0; k < 12; k++)
             w.any16();
     }},
    {"GLX 300", "", 37, [](WireWriter &w) {
         w.any32().any32().u32(2).u32(4);
         vertexArrayEntry(w, glShort, 3);
         vertexArrayEntry(w, glByte, 3);
         vertexArrayEntry(w, glDouble, 1);
         vertexArrayEntry(w, glInt, 1);
         for (int k = 0; k < 6; k++)
             w.any16();
         w.fill(6);  // packed: the doubles follow the bytes unaligned
         w.any64().any64();
         w.any32().any32();
     }},
    {"GLX 301", "", 38, [](WireWriter &w) {
         w.any64().any32().any32().any32().u32(3).any32().u32(2);
         vertexArrayEntry(w, glHalfFloat, 1);
         vertexArrayEntry(w, glFloat, 2);
         w.any16().any16().any16();  // packed: the floats follow at offset 6
         for (int k = 0; k < 6; k++)
             w.any32();
     }},
    {"GLX 253", "", 39, [](WireWriter &w) {
         w.u32(3).any32().any32().any32();
     }},
    {"RECORD CreateContext", "bbsibbs", 40, [](WireWriter &w) {
         w.u8(0x92).u8(1).any16().any32().u8(1).u8(0).any16();
         w.u32(2).u32(1).any32().any32();
         w.fill(6).any16().any16().fill(2).any16().any16().fill(8);
     }},
    {"XIChangeHierarchy", "", 99, [](WireWriter &w) {
         w.u8(0x83).u8(43).any16().u8(4).fill(3);
         w.u16(1).u16(3).u16(3).u8(1).u8(1).text("abc").fill(1);
         w.u16(2).u16(3).any16().u8(1).u8(0).any16().any16();
         w.u16(3).u16(2).any16().any16();
         w.u16(4).u16(2).any16().any16();
     }},
};

TEST(ByteSwapSpecial, ConvertsEachLayoutExactlyInBothDirections)
{
    for (const SpecialCase &c : specialCases) {
        ProblemLog log;
        expectBothDirections(c);
        EXPECT_TRUE(ProblemLog::entries().empty()) << c.name;
    }
}

TEST(ByteSwapSpecial, SetupReplyFunctionMatchesItsLayout)
{
    std::vector<uint8_t> message = buildMessage(setupReply, false);
    swapSetupReply(message.data(), message.data() + message.size(), 0);
    EXPECT_EQ(buildMessage(setupReply, true), message);
}

TEST(ByteSwapSpecial, MalformedShapesAreReportedAndLeftAlone)
{
    struct Case {
        const char *name, *layout;
        MessageBuild build;
    } cases[] = {
        {"DrawArrays shorter than its header", "H1", [](WireWriter &w) { w.any32().any32(); }},
        {"ListInputDevices without devices", "H-3", [](WireWriter &w) {
             replyHead(w);
             w.fill(24);
         }},
        {"ChangeProperty shorter than its header", "H24", [](WireWriter &w) { w.fill(20); }},
        {"ChangeProperty of format 7", "H24", [](WireWriter &w) {
             w.u8(18).u8(0).any16().any32().any32().any32().u8(7).fill(3).any32();
         }},
        {"AddGlyphs shorter than its header", "H25", [](WireWriter &w) { w.fill(8); }},
        {"CallLists of an unknown type", "H33", [](WireWriter &w) {
             w.u32(0x02000000).u32(0x05140000).fill(8);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProblemLog log;
        std::vector<uint8_t> in = buildMessage(c.build, true);
        EXPECT_EQ(in, convertCopy(c.layout, in));
        EXPECT_EQ(std::vector<std::string>{"UNE"}, ProblemLog::entries());
    }
}

TEST(ByteSwapSpecial, UnknownValueTypesAreReportedAndSkipped)
{
    // DrawArrays takes an unknown type as one byte per value; the vertex
    // arrays of command 300 leave the data position where it was.
    SpecialCase cases[] = {
        {"DrawArrays", "", 1, [](WireWriter &w) {
             w.u32(1).u32(2).any32();
             w.u32(0x9999).u32(3).any32();
             w.u32(glInt).u32(1).any32();
             w.fill(4).any32();
         }},
        {"GLX 300", "", 37, [](WireWriter &w) {
             w.any32().any32().u32(1).u32(2);
             vertexArrayEntry(w, 0x9999, 4);
             vertexArrayEntry(w, glFloat, 1);
             w.any32();
         }},
    };
    for (const SpecialCase &c : cases) {
        ProblemLog log;
        expectBothDirections(c);
        EXPECT_FALSE(ProblemLog::entries().empty()) << c.name;
    }
}

// ---- Forged counts ----

// Each message claims far more than it holds; the conversion must stop at
// its end (the sanitizers watch the exact-size copy) and finish at once
// rather than walk the claimed count.
TEST(ByteSwapSpecial, ForgedCountsStopAtTheEndOfTheMessage)
{
    struct Case {
        const char *name, *layout;
        MessageBuild build;
    } cases[] = {
        {"DrawArrays of empty arrays", "H1", [](WireWriter &w) {
             w.u32(0xFFFFFFFF).u32(2).any32();
             w.u32(glShort).u32(0).any32().u32(glFloat).u32(0).any32().fill(40);
         }},
        {"DrawArrays of huge arrays", "H1", [](WireWriter &w) {
             w.u32(0xFFFFFFFF).u32(1).any32().u32(glDouble).u32(0xFFFFFFFF).any32().fill(40);
         }},
        {"AddGlyphs", "H25", [](WireWriter &w) { w.fill(4).any32().u32(0xFFFFFFFF).fill(20); }},
        {"QueryPictFormats", "H-30", [](WireWriter &w) {
             replyHead(w);
             w.u32(0xFFFFFFFF).u32(0xFFFFFFFF).any32().any32().u32(0xFFFFFFFF).any32().fill(50);
         }},
        {"GLX 300 of huge arrays", "H37", [](WireWriter &w) {
             w.any32().any32().u32(0xFFFFFFFF).u32(0xFFFFFFFF);
             vertexArrayEntry(w, glDouble, 0xFFFFFFFF);
             w.fill(30);
         }},
        {"DrawArrays infos past the end", "H1", [](WireWriter &w) {
             w.u32(1).u32(0x20000000).any32().fill(40);
         }},
        {"setup reply", "H-23", [](WireWriter &w) {
             w.u8(1).u8(0).any16().any16().any16();
             w.any32().any32().any32().any32().u16(0).any16().u8(255).u8(0).fill(6).any32();
             for (int k = 0; k < 5; k++)
                 w.any32();
             for (int k = 0; k < 6; k++)
                 w.any16();
             w.any32().u8(0).u8(1).u8(24).u8(255);
             w.u8(24).u8(0).u16(0xFFFF).fill(4).any32().fill(20);
         }},
        {"RECORD ranges", "H40", [](WireWriter &w) { w.u32(0xFFFFFFFF).u32(0xFFFFFFFF).fill(40); }},
        {"SYNC system counters", "H-47", [](WireWriter &w) {
             replyHead(w);
             w.u32(0xFFFFFFFF).fill(20).any32().any32().any32().u16(0xFFFF).fill(6);
         }},
        {"XIChangeHierarchy change of length 0", "H99", [](WireWriter &w) {
             w.fill(4).u8(255).fill(3).u16(1).u16(0).fill(8);
         }},
        {"ListInputDevices class of length 0", "H-3", [](WireWriter &w) {
             replyHead(w);
             w.u8(1).fill(23).any32().u8(0).u8(255).u8(0).u8(0);
             w.u8(0).u8(0).fill(6);
         }},
        {"CompositeGlyphs32", "H29", [](WireWriter &w) {
             w.fill(28).u8(254).fill(7).any32();
         }},
        {"QueryFont", "H-36", [](WireWriter &w) {
             w.fill(46).u16(0xFFFF).fill(8).u32(0xFFFFFFFF).fill(10);
         }},
        {"GLX 4218", "H4", [](WireWriter &w) { w.u32(0xFFFFFFF0).fill(12); }},
        {"GLX 253", "H39", [](WireWriter &w) { w.u32(0xFFFFFFFF).fill(10); }},
    };
    for (const Case &c : cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big" : " little"));
            ProblemLog log;
            expectStaysInsideMessage(c.layout, buildMessage(c.build, big));
        }
    }
}

} // namespace
