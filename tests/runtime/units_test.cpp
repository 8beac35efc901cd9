#include "support/scopedtz.h"
#include "runtime/units.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const parisRule = "CET-1CEST,M3.5.0/2:00,M10.5.0/3:00";
const time_t jan2 = 1041465600; // 2003-01-02 00:00:00 UTC

// ---- Duration and time texts ----

TEST(Units, DurationTextRoundsToTheNearestUnit)
{
    struct Case {
        int32_t seconds;
        const char *expected;
    } cases[] = {
        {0, "0 sec."},           {-5, "0 sec."},        {179, "179 sec."},
        {180, "3 min."},         {209, "3 min."},       {210, "3 min."},
        {211, "4 min."},         {7199, "120 min."},    {7200, "2 hours"},
        {259199, "72 hours"},    {259200, "3 days"},    {2678400, "31 days"},
        {2678401, "4 weeks"},    {5183999, "9 weeks"},  {5184000, "2 months"},
        {63071999, "24 months"}, {63072000, "2 years"}, {INT32_MAX, "68 years"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_STREQ(timeDurationText(c.seconds), c.expected);
    }
}

TEST(Units, DurationMsTextRoundsToTheNearestUnit)
{
    struct Case {
        uint64_t ms;
        const char *expected;
    } cases[] = {
        {0, "0 ms"},
        {1999, "1999 ms"},
        {2000, "2 sec"},
        {2500, "2.500 sec"},
        {2005, "2.005 sec"},
        {119999, "119.999 sec"},
        {120000, "2 min"},
        {7199999, "120 min"},
        {7200000, "2 h"},
        {259200000, "3 days"},
        {1814400000, "3 weeks"},
        {7776000000, "3 months"},
        {94608000000, "3 years"},
        {UINT64_MAX, "584942417 years"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_STREQ(timeDurationMsText(c.ms), c.expected);
    }
}

TEST(Units, NanosecondAndClockTexts)
{
    struct NsCase {
        int64_t ns;
        const char *expected;
    } nsCases[] = {
        {-5, "-5 nanoseconds"},          {-5000000000, "-5000000000 nanoseconds"},
        {999, "999 nanoseconds"},        {1000, "1.000 microseconds"},
        {1500000, "1.500 milliseconds"}, {2500000000, "2.500 seconds"},
        {90000000000, "1.500 minutes"},  {5400000000000, "1.500 hours"},
    };
    for (const auto &c : nsCases) {
        SCOPED_TRACE(c.ns);
        EXPECT_STREQ(timeNsText(c.ns), c.expected);
    }
    struct ClockCase {
        uint32_t seconds;
        const char *expected;
    } clockCases[] = {
        {0, "0"},          {59, "59"},        {60, "1:00"},          {3599, "59:59"},
        {3600, "1:00:00"}, {3661, "1:01:01"}, {360000, "100:00:00"},
    };
    for (const auto &c : clockCases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_STREQ(timeClockText(c.seconds), c.expected);
    }
}

TEST(Units, DateRangeGreetingAndFarewellUseTheLocalDay)
{
    ScopedTz tz("UTC0");
    EXPECT_STREQ(timeDateRangeText(jan2, 0), "02Jan2003-");
    EXPECT_STREQ(timeDateRangeText(jan2, 1), "02Jan2003-DDMMMYYYY");
    EXPECT_STREQ(timeDateRangeText(jan2, jan2 + 30 * 86400), "02Jan2003-01Feb2003");
    struct Case {
        time_t t;
        const char *expected;
    } cases[] = {
        {0, "Welcome Ann"},
        {jan2 + 4 * 3600 + 3599, "Welcome Ann"},
        {jan2 + 5 * 3600, "Good Morning Ann"},
        {jan2 + 11 * 3600 + 3599, "Good Morning Ann"},
        {jan2 + 12 * 3600, "Good Afternoon Ann"},
        {jan2 + 17 * 3600 + 3599, "Good Afternoon Ann"},
        {jan2 + 18 * 3600, "Good Evening Ann"},
        {jan2 + 22 * 3600 + 3599, "Good Evening Ann"},
        {jan2 + 23 * 3600, "Welcome Ann"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_STREQ(timeGreeting("Ann", c.t), c.expected);
    }
    EXPECT_STREQ(timeFarewell("Ann"), "Good bye Ann");
}

// ---- Parsers ----

TEST(Units, ParseReadsColonFormsUnitWordsAndBareNumbers)
{
    struct Case {
        const char *text;
        int ok;
        uint64_t ms;
    } cases[] = {
        {"1:30", 1, 90000},
        {"1:00:00", 1, 3600000},
        {"1:02:03.5", 1, 3723005},
        {"1:30.250", 1, 90250},
        {"2.5", 1, 2005},
        {"2.500", 1, 2500},
        {"90", 1, 90000},
        {"5 min", 1, 300000},
        {"5min", 1, 300000},
        {"1 year", 1, 2592000000},
        {"2 Months", 1, 5184000000},
        {"250 ms", 1, 250},
        {"2 H", 1, 7200000},
        {"1.5 s", 1, 1500},
        {"3 weeks", 1, 1814400000},
        {"3 fortnights", 0, 0},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-5 min", 0, 0},
        {"-2.5", 0, 0},
        {"1e30 years", 0, 0},
        // A field past 32 bits is refused or read whole, never cut to its
        // low bits (4294967296 minutes is not 0).
        {"4294967296:01", 0, 0},
        {"1:4294967296:00", 0, 0},
        {"4294967296.5", 1, 4294967296000},
        {"-1:00", 0, 0},
        {NULL, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        uint64_t ms = 12345;
        EXPECT_EQ(timeParse(c.text, &ms), c.ok);
        if (c.ok) {
            EXPECT_EQ(ms, c.ms);
        }
    }
}

TEST(Units, ParseSecondsTruncatesTowardZero)
{
    struct Case {
        const char *text;
        int ok;
        int32_t seconds;
    } cases[] = {
        {"1:30:15", 1, 5415}, {"-1:30:00", 1, -5400}, {"-0:30:00", 1, -1800},
        {"2.9 min", 1, 174},  {"1.5 h", 1, 5400},     {"1 DAY", 1, 86400},
        {"90", 1, 90},        {"-2.7", 1, -2},        {"3 ms", 0, 0},
        {"x", 0, 0},          {"1e30", 0, 0},         {NULL, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        int32_t seconds = 12345;
        EXPECT_EQ(timeParseSeconds(c.text, &seconds), c.ok);
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

struct DateCase {
    const char *text;
    int code;
    time_t result;
};

void checkDates(const std::vector<DateCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        time_t result = 12345;
        EXPECT_EQ(timeParseDate(c.text, &result), c.code);
        if (c.code) {
            EXPECT_EQ(result, c.result);
        }
    }
}

TEST(Units, ParseDateReadsEveryFormWithItsCode)
{
    ScopedTz tz("UTC0");
    checkDates({
        {"2003-01-02 10:20:30", 3, jan2 + 37230},
        {"2003-01-02 10:20", 3, jan2 + 37200},
        {"2003-01-02", 3, jan2},
        {"2003-01-02 10:20:30 XYZ", 3, jan2 + 37230},
        {"2003-01-02 10:20:61", 3, jan2 + 37200},
        {"10:30", 4, 37800},
        {"10:30:15", 4, 37815},
        {"1/2/2003 10:20:30", 5, jan2 + 37230},
        {"1/2/2003 10:30 PM", 5, jan2 + 22 * 3600 + 1800},
        {"1/2/2003 10:30 pm", 5, jan2 + 22 * 3600 + 1800},
        {"1/2/2003 10:30 am", 5, jan2 + 37800},
        {"1/2/2003 12:30 PM", 5, jan2 + 12 * 3600 + 1800},
        {"1/2/2003 12:30 AM", 5, jan2 + 1800},
        {"1/2/2003 10:30PM", 5, jan2 + 37800},
        {"1/2/2003 10:30", 5, jan2 + 37800},
        {"1/2/2003", 5, jan2},
        {"2.1.2003 10:20:30", 6, jan2 + 37230},
        {"2.1.2003 10:20", 6, jan2 + 37200},
        {"2.1.2003", 6, jan2},
        {"03-01-02", 0, 0},
        {"2003-02-30", 0, 0},
        {"2003-13-01", 0, 0},
        {"1969-12-31", 0, 0},
        {"24:00", 0, 0},
        {"hello", 0, 0},
        {NULL, 0, 0},
    });
}

TEST(Units, ParseDateReadsAStatedZoneWhateverTheSeason)
{
    // In a zone with summer time, a stated zone must give the same instant
    // for a winter and a summer date, whichever season it is now.
    ScopedTz tz(parisRule);
    const time_t jul2 = 1057104000; // 2003-07-02 00:00:00 UTC
    checkDates({
        {"2003-01-02 10:20:30Z", 3, jan2 + 37230},
        {"2003-07-02 10:20:30 Z", 3, jul2 + 37230},
        {"2003-01-02 10:20:30+05:30", 3, jan2 + 37230 - 19800},
        {"2003-07-02 10:20:30 -01:00", 3, jul2 + 37230 + 3600},
        {"2003-01-02 10:20:30", 3, jan2 + 37230 - 3600},
        {"2003-07-02 10:20:30", 3, jul2 + 37230 - 7200},
    });
}

TEST(Units, ParseSizeReadsUnitWords)
{
    struct Case {
        const char *text;
        int ok;
        uint64_t bytes;
    } cases[] = {
        {"10 KB", 1, 10240},
        {"1.5 MiB", 1, 1572864},
        {"2 g", 1, 2147483648},
        {"1.5 TB", 1, 1ULL << 40},
        {"3 tib", 1, 3ULL << 40},
        {"16 Bits", 1, 2},
        {"42", 1, 42},
        {"42 bytes", 1, 42},
        {"1 B", 1, 1},
        {"2.7", 1, 2},
        {"10 parsecs", 0, 0},
        {"-5 KB", 0, 0},
        {"", 0, 0},
        {"KB", 0, 0},
        {NULL, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        uint64_t bytes = 12345;
        EXPECT_EQ(unitParseSize(c.text, &bytes), c.ok);
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(Units, NumberParsers)
{
    struct U64Case {
        const char *text;
        uint64_t value;
    } u64Cases[] = {
        {"  123abc", 123}, {"", 0}, {"x1", 0}, {"18446744073709551615", UINT64_MAX}, {NULL, 0},
    };
    for (const auto &c : u64Cases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        EXPECT_EQ(unitParseU64(c.text), c.value);
    }
    struct IntCase {
        const char *text;
        int32_t asInt;
        uint32_t asUnsigned;
    } intCases[] = {
        {"0x1f", 31, 31},          {"017", 15, 15}, {"42", 42, 42}, {"0", 0, 0},
        {"-12", -12, 4294967284u}, {"zz", 0, 0},    {"", 0, 0},     {NULL, 0, 0},
    };
    for (const auto &c : intCases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        EXPECT_EQ(unitParseInt(c.text), c.asInt);
        EXPECT_EQ(unitParseUnsigned(c.text), c.asUnsigned);
    }
    struct BoolCase {
        const char *text;
        int value;
    } boolCases[] = {
        {"on", 1}, {"ON", 1}, {"True", 1}, {"yes", 0}, {"1", 0}, {"", 0}, {NULL, 0},
    };
    for (const auto &c : boolCases) {
        SCOPED_TRACE(c.text ? c.text : "NULL");
        EXPECT_EQ(unitParseBool(c.text), c.value);
    }
}

// ---- Size, number and name texts ----

TEST(Units, ByteSizeVersionAndNumberTexts)
{
    struct SizeCase {
        uint64_t bytes;
        const char *expected;
    } sizeCases[] = {
        {0, "0 bytes"},         {1, "1 byte"},          {1023, "1023 bytes"},
        {1024, "1.0 KB"},       {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
        {1ULL << 20, "1.0 MB"}, {3ULL << 30, "3.0 GB"}, {1ULL << 40, "1.0 TB"},
    };
    for (const auto &c : sizeCases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_STREQ(unitByteSize(c.bytes), c.expected);
    }
    struct VersionCase {
        GlVersionCode code;
        const char *expected;
    } versionCases[] = {{65, "1.1"}, {0, "0.0"}, {128, "2.0"}, {67, "1.3"}, {127, "1.63"}};
    for (const auto &c : versionCases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(unitVersionText(c.code), c.expected);
    }
    EXPECT_STREQ(unitHexNumber(255), "0xff");
    EXPECT_STREQ(unitHexNumber(-1), "0xffffffff");
    EXPECT_STREQ(unitU64Text(0), "0");
    EXPECT_STREQ(unitU64Text(1000), "1000");
    EXPECT_STREQ(unitU64Text(UINT64_MAX), "18446744073709551615");
}

TEST(Units, FlagsTextNamesTheSetBits)
{
    const char *const names[] = {"read", "write", "exec", NULL};
    struct Case {
        uint32_t mask;
        const char *expected;
    } cases[] = {
        {0, "none"}, {1, "read"},           {5, "read exec"}, {7, "read write exec"},
        {8, ""},     {0x80000002, "write"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_STREQ(unitFlagsText(c.mask, names), c.expected);
    }
    std::vector<std::string> longNames;
    std::vector<const char *> pointers;
    for (int i = 0; i < 32; i++)
        longNames.push_back(std::string(30, char('a' + i % 26)));
    for (const auto &name : longNames)
        pointers.push_back(name.c_str());
    pointers.push_back(NULL);
    const char *text = unitFlagsText(0xffffffff, pointers.data());
    EXPECT_EQ(strlen(text), 255u);
    EXPECT_EQ(std::string(text, 62), longNames[0] + " " + longNames[1] + " ");
}

TEST(Units, RealTextKeepsTheRequestedDecimals)
{
    struct Case {
        double value;
        int decimals;
        const char *expected;
    } cases[] = {
        {2.0, 0, "2"},
        {1.5, 0, "1.5"},
        {2.0, 2, "2.00"},
        {0.125, 1, "0.125"},
        {-3.25, 0, "-3.25"},
        {0.1, 0, "0.1"},
        {123456789012.5, 0, "123456789012.5"},
        {1e20, 0, "100000000000000000000"},
        {1e30, 0, "1e+30"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_STREQ(unitRealText(c.value, c.decimals), c.expected);
    }
}

TEST(Units, LengthTextGivesMetricAndImperial)
{
    struct Case {
        double mm;
        const char *expected;
    } cases[] = {
        {5, "5.00 mm (0.20 in)"},       {303.5, "30.35 cm (11.95 in)"},
        {303.6, "30.36 cm (1.00 ft)"},  {304.8, "30.48 cm (1.00 ft)"},
        {914.4, "91.44 cm (1.00 yd)"},  {1000, "1.00 m (1.09 yd)"},
        {1609344, "1.61 km (1.00 mi)"}, {5000000, "5.00 km (3.11 mi)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mm);
        EXPECT_STREQ(unitLengthText(c.mm), c.expected);
    }
}

TEST(Units, LanguageAndCurrencyNames)
{
    EXPECT_STREQ(unitLanguageName("en"), "English");
    EXPECT_STREQ(unitLanguageName("es"), "Spanish");
    EXPECT_STREQ(unitLanguageName("EN"), "Unknown");
    EXPECT_STREQ(unitLanguageName("it"), "Unknown");
    char lower[] = "eur";
    const char *code = unitCurrencyCode(lower);
    EXPECT_STREQ(code, "EUR");
    EXPECT_NE(code, lower);
    EXPECT_STREQ(unitCurrencyCode("zar"), "ZAR");
    const char *unknown = "XYZ";
    EXPECT_EQ(unitCurrencyCode(unknown), unknown);
}

// ---- Hexadecimal and dump texts ----

TEST(Units, HexTextShowsAtMost1023Bytes)
{
    const uint8_t bytes[] = {0x00, 0xff, 0x10, 0xab};
    EXPECT_STREQ(unitHexText(bytes, 4), "00ff10ab");
    EXPECT_STREQ(unitHexText(bytes, 0), "");
    std::vector<uint8_t> many(5000, 0x5a);
    many[1022] = 0x01;
    std::string text = unitHexText(many.data(), many.size());
    EXPECT_EQ(text.size(), 2046u);
    EXPECT_EQ(text.substr(2040), "5a5a01");
}

TEST(Units, HexDecodeReadsPairsFromTheEnd)
{
    struct Case {
        const char *text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0aFf", {0x0a, 0xff}},
        {"abc", {0x0a, 0xbc}},
        {"zz12", {0x00, 0x12}},
        {"7", {0x07}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        size_t count = 99;
        const uint8_t *bytes = unitHexDecode(c.text, &count);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + count), c.bytes);
    }
    // Longer than the buffer: the last 2048 characters are decoded.
    std::string text = std::string(1001, 'f') + "12" + std::string(2044, '0') + "ab";
    size_t count = 0;
    const uint8_t *bytes = unitHexDecode(text.c_str(), &count);
    ASSERT_EQ(count, 1024u);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(bytes[1023], 0xab);
}

TEST(Units, TailTextKeepsTheEndWithinItsBuffer)
{
    const char *shortText = "abcdef";
    EXPECT_EQ(unitTailText(shortText, 6), shortText);
    EXPECT_STREQ(unitTailText("abcdefgh", 6), "...fgh");
    EXPECT_STREQ(unitTailText("abcdefgh", 3), "...");
    EXPECT_STREQ(unitTailText("abcdefgh", 1), "...");
    std::string huge(6000, 'x');
    huge += "END";
    std::string tail = unitTailText(huge.c_str(), 10000);
    EXPECT_EQ(tail.size(), 4095u);
    EXPECT_EQ(tail.substr(0, 4), "...x");
    EXPECT_EQ(tail.substr(4092), "END");
}

TEST(Units, HexDumpLaysOutLinesOfSixteenBytes)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"empty", "", "00000000  "},
        {"short line", "Hello",
         "00000000  48 65 6c 6c 6f " + std::string(35, ' ') + "Hello" + std::string(11, ' ') +
             "\n"},
        {"half line", "ABCDEFGH",
         "00000000  41 42 43 44 45 46 47 48  " + std::string(25, ' ') + "ABCDEFGH" +
             std::string(8, ' ') + "\n"},
        {"unprintable bytes", std::string("\x00\x1f\x20\x7e\x7f\x80\xff", 7),
         "00000000  00 1f 20 7e 7f 80 ff " + std::string(29, ' ') + ".. ~\x7f.." +
             std::string(9, ' ') + "\n"},
        {"full line", "0123456789abcdef",
         "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef\n"
         "00000010  "},
        {"one more", "0123456789abcdef\x01",
         "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef\n"
         "00000010  01 " +
             std::string(47, ' ') + "." + std::string(15, ' ') + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unitHexDump(c.bytes.data(), c.bytes.size()), c.expected);
    }
    std::string big(4096, 'z');
    std::string dump = unitHexDump(big.data(), big.size());
    EXPECT_EQ(dump.size(), 256u * 77 + 10);
    EXPECT_EQ(dump.substr(dump.size() - 10), "00001000  ");
}

// ---- Unit strings ----

TEST(Units, TokenReadsCountAndName)
{
    const char *cursor = "  -12 foo_bar-2\n3 x";
    int32_t count = 0;
    char name[512];
    ASSERT_EQ(unitsToken(&cursor, &count, name), nullptr);
    EXPECT_EQ(count, -12);
    EXPECT_STREQ(name, "foo_bar-2");
    EXPECT_STREQ(cursor, "\n3 x");
    struct Case {
        const char *text;
        std::string error;
    } errors[] = {
        {"1 2 a", "Invalid unit string near '2 a'"}, {"+ 1 a", "Invalid unit string near '+ 1 a'"},
        {"  x", "Invalid unit string near 'x'"},     {"1 a!", "Invalid unit string near '!'"},
        {"", "Invalid unit string near ''"},         {"4 ", "Invalid unit string near ''"},
    };
    for (const auto &c : errors) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        const char *error = unitsToken(&p, &count, name);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(p, c.text);
    }
    std::string longest = "1 " + std::string(511, 'n');
    cursor = longest.c_str();
    EXPECT_EQ(unitsToken(&cursor, &count, name), nullptr);
    EXPECT_EQ(strlen(name), 511u);
    std::string tooLong = "1 " + std::string(512, 'n');
    cursor = tooLong.c_str();
    const char *error = unitsToken(&cursor, &count, name);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Unit name exceeds 511 characters");
}

TEST(Units, DisplayTextSharesCountsAndNamePrefixes)
{
    struct Case {
        const char *units;
        const char *expected;
    } cases[] = {
        {"2 apple 2 apricot 3 pear", "2 apple, ricot, 3 pear"},
        {"1 big_box 1 big_bag", "1 big box, ag"},
        {"5 x 5 x", "5 x, "},
        {"1 a\n2 b 2 bc", "1 a\n2 b, c"},
        {"1 a \n2 b", "1 a, 2 b"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.units);
        char out[4096] = "untouched";
        ASSERT_EQ(unitsDisplayText(c.units, out), nullptr);
        EXPECT_STREQ(out, c.expected);
    }
    char out[4096] = "untouched";
    const char *error = unitsDisplayText("1 a ", out);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Invalid unit string near ''");
    EXPECT_STREQ(out, "untouched");
    std::string many;
    for (int i = 0; i < 15; i++)
        many += std::to_string(i) + " " + std::string(300, char('a' + i)) + (i < 14 ? " " : "");
    error = unitsDisplayText(many.c_str(), out);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Unit string exceed 4096 characters");
    EXPECT_STREQ(out, "untouched");
}

TEST(Units, AddAndSubtractMatchNamesIgnoringCase)
{
    struct Case {
        const char *a, *b, *sum, *difference;
    } cases[] = {
        {"1 a 2 b", "3 b 4 c", "1 a 5 b 4 c", "1 a -1 b -4 c"},
        {"", "", "", ""},
        {"", "2 x", "2 x", "-2 x"},
        {"2 x", "", "2 x", "2 x"},
        {"1 a\n2 b", "1 B", "1 a\n3 b", "1 a\n1 b"},
        {"1 a 1 a", "5 A 7 a", "6 a 6 a", "-4 a -4 a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        char out[4096];
        ASSERT_EQ(unitsAdd(c.a, c.b, out), nullptr);
        EXPECT_STREQ(out, c.sum);
        ASSERT_EQ(unitsSubtract(c.a, c.b, out), nullptr);
        EXPECT_STREQ(out, c.difference);
    }
}

TEST(Units, AddAndSubtractReportBadOrOversizedInput)
{
    std::string big;
    for (int i = 0; i < 16; i++)
        big += "1 " + std::string(300, char('a' + i)) + (i < 15 ? " " : "");
    struct Case {
        std::string a, b, error;
    } cases[] = {
        {"1 a 2", "1 b", "Invalid unit string near ''"},
        {"1 a", "1 b x", "Invalid unit string near 'x'"},
        {"1 a", "1 b ", "Invalid unit string near ''"},
        {big, "", "Unit string bigger than 4095 characters"},
        {"", big, "Unit string bigger than 4095 characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        char out[4096] = "untouched";
        const char *error = unitsAdd(c.a.c_str(), c.b.c_str(), out);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_STREQ(out, "untouched");
        error = unitsSubtract(c.a.c_str(), c.b.c_str(), out);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_STREQ(out, "untouched");
    }
}

TEST(Units, ComparisonsTestEveryTokenOfTheFirstString)
{
    struct Case {
        const char *a, *b;
        int equal, less, atMost;
    } cases[] = {
        {"2 a", "2 a", 1, 0, 1},
        {"2 a", "3 A", 0, 1, 1},
        {"3 a", "2 a", 0, 0, 0},
        {"0 z", "1 a", 1, 0, 1},
        {"3 a 1 b", "3 b 2 a", 0, 1, 1},
        {"1 a", "0 a 1 a", 1, 0, 1},
        {"1 a", "1 b 0 a", 0, 0, 0},
        {"-1 a", "", 0, 1, 1},
        {"", "1 a", 0, 0, 0},
        // Reading stops at the first bad token of the first string.
        {"5 a junk 1 b", "1 b", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(unitsAnyEqual(c.a, c.b), c.equal);
        EXPECT_EQ(unitsAnyLess(c.a, c.b), c.less);
        EXPECT_EQ(unitsAnyAtMost(c.a, c.b), c.atMost);
    }
}

// ---- Integer operations ----

TEST(Units, GcdFractionMeanAndRounding)
{
    struct GcdCase {
        uint32_t a, b, gcd;
    } gcdCases[] = {{0, 5, 5}, {12, 18, 6}, {7, 0, 7}, {17, 5, 1}, {0, 0, 0}};
    for (const auto &c : gcdCases) {
        SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
        EXPECT_EQ(bitsGcd(c.a, c.b), c.gcd);
    }
    struct MeanCase {
        int32_t a, b, c, d, numerator, denominator;
    } meanCases[] = {
        {1, 2, 1, 3, 5, 12},
        {1, 2, 1, 2, 1, 2},
        {-1, 2, 1, 4, -1, 8},
        {0, 1, 0, 3, 0, 1},
    };
    for (const auto &c : meanCases) {
        SCOPED_TRACE(testing::Message() << c.a << "/" << c.b << " " << c.c << "/" << c.d);
        int32_t n = 0, d = 0;
        bitsFractionMean(c.a, c.b, c.c, c.d, &n, &d);
        EXPECT_EQ(n, c.numerator);
        EXPECT_EQ(d, c.denominator);
    }
    struct RoundCase {
        int32_t n;
        double f;
        int32_t product, quotient;
    } roundCases[] = {
        {2, 1.25, 3, 2}, {-2, 1.25, -3, -2}, {3, 0.5, 2, 6},  {-3, 0.5, -2, -6},
        {5, 2.0, 10, 3}, {-5, 2.0, -10, -3}, {7, 3.0, 21, 2},
    };
    for (const auto &c : roundCases) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.f);
        EXPECT_EQ(bitsMulRound(c.n, c.f), c.product);
        EXPECT_EQ(bitsDivRound(c.n, c.f), c.quotient);
    }
}

TEST(Units, ScaleTablesRoundAndClamp)
{
    std::vector<int32_t> table(5, -1);
    bitsScaleTable(table.data(), 5, 3, 2, 10, 14);
    EXPECT_EQ(table, (std::vector<int32_t>{10, 12, 13, 14, 14}));
    bitsScaleTableReversed(table.data(), 5, 3, 2, 10, 14);
    EXPECT_EQ(table, (std::vector<int32_t>{14, 14, 13, 12, 10}));
    bitsScaleTable(table.data(), 5, 1, 3, 0, 100);
    EXPECT_EQ(table, (std::vector<int32_t>{0, 0, 1, 1, 1}));
}

TEST(Units, RoundAwayDivCeilAndLog2)
{
    struct Case {
        int32_t a, b, roundAway;
    } roundCases[] = {
        {5, 4, 8},  {-5, 4, -8}, {-4, 4, -4}, {7, 0, 0},
        {7, -3, 0}, {0, 4, 0},   {8, 4, 8},   {INT32_MAX - 1, 2, INT32_MAX - 1},
    };
    for (const auto &c : roundCases) {
        SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
        EXPECT_EQ(bitsRoundAway(c.a, c.b), c.roundAway);
    }
    struct CeilCase {
        int32_t a, b, ceil;
    } ceilCases[] = {{5, 4, 2}, {8, 4, 2}, {0, 3, 0}, {1, 3, 1}, {9, 1, 9}};
    for (const auto &c : ceilCases) {
        SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
        EXPECT_EQ(bitsDivCeil(c.a, c.b), c.ceil);
    }
    struct LogCase {
        int32_t a, log;
    } logCases[] = {{1, 0}, {2, 1}, {1024, 10}, {1023, 9}, {0, 0}, {-8, 0}, {INT32_MAX, 30}};
    for (const auto &c : logCases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(bitsLog2(c.a), c.log);
    }
}

} // namespace
