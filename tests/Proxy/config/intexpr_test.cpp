// Integer expressions of configuration tokens.
#include "Proxy/config/intexpr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ValueCase {
    const char *text;
    int32_t expected;
};

TEST(IntExpr, EvaluatesWithPrecedenceSignsAndNumberForms)
{
    const ValueCase cases[] = {
        {"(2*(3+4))", 14}, {"2+3*4", 14}, {"1-2-3", -4}, {"8/2/2", 2}, {"-2+3", 1},
        {"2*-3", -6}, {"--5", 5}, {"+7", 7}, {"-(2+3)*2", -10}, {"(1)", 1}, {"((2))", 2},
        {"7 % -3", 1}, {"-7 % 3", -1}, {"-7 / 2", -3}, {"20-6/3*2", 16}, {"2*3%4", 2},
        {"0x1F", 31}, {"0X1f", 31}, {"0xAbC", 2748}, {"017", 15}, {"08", 8}, {"098", 98},
        {"0", 0}, {"00", 0}, {"1 2", 12}, {" ( 1 + 2 ) ", 3}, {"", 0},
        {"2147483647", INT32_MAX}, {"-2147483647-1", INT32_MIN}, {"-2147483648", INT32_MIN},
        {"-0x80000000", INT32_MIN}, {"-(2147483648)", INT32_MIN}, {"46340*46340", 2147395600},
        {"-2147483648 % -1 + 1", 1}, {"(-2147483647-1) % (0-1)", 0}, {"0x7fffffff", INT32_MAX},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.text);
        const char *error = "unset";
        EXPECT_EQ(c.expected, exprEvaluate(c.text, &error));
        EXPECT_EQ(nullptr, error);
    }
}

TEST(IntExpr, RejectsMalformedAndTrappingExpressions)
{
    const char *const cases[] = {
        "(1+2", "1+", "*2", "1)", "()", "018", "0x", "0xG", "1x", "1.5", "(1)2", "2 (3)",
        "a", "1/0", "5%0", "(2-2)/(1-1)", "   ", "1+-",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        const char *error = NULL;
        exprEvaluate(text, &error);
        EXPECT_STREQ("syntax error in arithmetic expression", error);
    }
}

// Values are 32-bit: a number or a result that does not fit is an error of
// its own, never a wrapped value.
TEST(IntExpr, OverflowIsAnErrorNotAWrap)
{
    const char *const cases[] = {
        "2147483647+1", "-2147483647-2", "65536*65536", "46341*46341", "0xFFFFFFFF", "0x80000000",
        "2147483648", "99999999999", "+2147483648", "2147483648-1", "(2147483648)",
        "-(-2147483647-1)", "(-2147483647-1)*-1", "1-(-2147483647-1)", "(-2147483647-1) / -1",
        "-2147483648/-1", "0x100000000 - 0x100000000", "01000000000000",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        const char *error = NULL;
        exprEvaluate(text, &error);
        EXPECT_STREQ("integer overflow in arithmetic expression", error);
    }
}

TEST(IntExpr, NestingBeyondTheStackLimitFailsCleanly)
{
    std::string deep(4000, '(');
    deep += "1" + std::string(4000, ')');
    const char *error = "unset";
    EXPECT_EQ(1, exprEvaluate(deep.c_str(), &error));
    EXPECT_EQ(nullptr, error);

    std::string tooDeep(10001, '(');
    tooDeep += "1" + std::string(10001, ')');
    exprEvaluate(tooDeep.c_str(), &error);
    EXPECT_STREQ("syntax error in arithmetic expression", error);
}

} // namespace
