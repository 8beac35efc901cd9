// Proxy/config/intexpr.cpp - integer expressions of configuration tokens.
//
// A shift-reduce parser over single-character tokens: operands, open
// parentheses and pending operators share one symbol stack, and an incoming
// operator first reduces what binds at least as tightly. Numbers are formed
// from digit tokens here, not by the scanner, which is why blanks inside a
// number are harmless. Arithmetic is done on 64 bits and every result is
// checked against the 32-bit range, so that a value that does not fit is
// reported instead of wrapping into a plausible wrong one.
#include "Proxy/config/intexpr.h"

#include <cctype>
#include <cstddef>
#include <vector>

const char exprSyntaxError[] = "syntax error in arithmetic expression";
const char exprOverflowError[] = "integer overflow in arithmetic expression";

namespace {

// The evaluation in progress.
const char *scanPosition;
const char **errorSlot;

// Deeper input than this is refused rather than grown without bound.
constexpr size_t stackInitialSize = 200;
constexpr size_t stackMaximumSize = 10000;

enum SymbolKind : uint8_t { symbolValue, symbolOpen, symbolUnary, symbolBinary };

// A number may be 2^31 for as long as only a unary minus takes it, so that
// -2147483648 can be written; every other use checks the 32-bit range.
constexpr int64_t largestNumber = int64_t(1) << 31;

struct Symbol {
    SymbolKind kind;
    char op;
    int64_t value;
};

struct Parser {
    std::vector<Symbol> stack;
    int lookahead = -1; // a token read but not yet taken
};

int peek(Parser &parser)
{
    if (parser.lookahead < 0)
        parser.lookahead = exprLex();
    return parser.lookahead;
}

void take(Parser &parser)
{
    parser.lookahead = -1;
}

bool push(Parser &parser, SymbolKind kind, char op, int64_t value)
{
    if (parser.stack.size() >= stackMaximumSize) {
        exprError("memory exhausted");
        return false;
    }
    parser.stack.push_back(Symbol{kind, op, value});
    return true;
}

int digitValue(int c, int base)
{
    int value = 99;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
        value = c - 87;
    else if (base == 16 && c >= 'A' && c <= 'F')
        value = c - 55;
    return value < base ? value : -1;
}

bool overflow()
{
    if (errorSlot != NULL)
        *errorSlot = exprOverflowError;
    return false;
}

bool fits(int64_t value)
{
    return value >= INT32_MIN && value <= INT32_MAX;
}

// Appends further digits of the base to value; minimum is the number of
// digits that must follow.
bool readDigits(Parser &parser, int base, int minimum, int64_t *value)
{
    int count = 0;
    for (int digit; (digit = digitValue(peek(parser), base)) >= 0; count++) {
        take(parser);
        *value = *value * base + digit;
        if (*value > largestNumber)
            return overflow();
    }
    if (count < minimum) {
        exprError("syntax error");
        return false;
    }
    return true;
}

// first is the digit already taken. "0x" starts hexadecimal, "0" with an
// octal digit octal, "0" with 8 or 9 (or any other digit) decimal.
bool readNumber(Parser &parser, int first, int64_t *value)
{
    *value = first - '0';
    if (first != '0')
        return readDigits(parser, 10, 0, value);
    int next = peek(parser);
    if (next == 'x' || next == 'X') {
        take(parser);
        return readDigits(parser, 16, 1, value);
    }
    if (next == '8' || next == '9')
        return readDigits(parser, 10, 0, value);
    return readDigits(parser, 8, 0, value);
}

int precedence(char op)
{
    return op == '+' || op == '-' ? 1 : 2;
}

// On 64 bits neither INT32_MIN / -1 nor its remainder traps; the quotient
// is then caught by the range check like any other result.
bool divide(char op, int64_t dividend, int64_t divisor, int64_t *result)
{
    if (divisor == 0) {
        exprError("syntax error");
        return false;
    }
    *result = op == '/' ? dividend / divisor : dividend % divisor;
    return true;
}

bool applyBinary(char op, int64_t left, int64_t right, int64_t *result)
{
    if (!fits(left) || !fits(right))
        return overflow();
    switch (op) {
    case '+': *result = left + right; break;
    case '-': *result = left - right; break;
    case '*': *result = left * right; break;
    default:
        if (!divide(op, left, right, result))
            return false;
    }
    return fits(*result) || overflow();
}

bool applyUnary(char op, int64_t operand, int64_t *result)
{
    *result = op == '-' ? -operand : operand;
    return fits(*result) || overflow();
}

// Folds the operators under the top operand while they bind at least as
// tightly as minimum (0 folds everything down to an open parenthesis).
bool reduce(Parser &parser, int minimum)
{
    std::vector<Symbol> &stack = parser.stack;
    while (stack.size() >= 2 && stack.back().kind == symbolValue) {
        Symbol &below = stack[stack.size() - 2];
        int64_t operand = stack.back().value;
        if (below.kind == symbolUnary) {
            if (!applyUnary(below.op, operand, &operand))
                return false;
            below = Symbol{symbolValue, 0, operand};
        } else if (below.kind == symbolBinary && precedence(below.op) >= minimum) {
            Symbol &left = stack[stack.size() - 3];
            if (!applyBinary(below.op, left.value, operand, &left.value))
                return false;
            stack.pop_back();
        } else {
            break;
        }
        stack.pop_back();
    }
    return true;
}

bool acceptOperand(Parser &parser, int c)
{
    take(parser);
    if (c == '(')
        return push(parser, symbolOpen, 0, 0);
    if (c == '+' || c == '-')
        return push(parser, symbolUnary, char(c), 0);
    int64_t value;
    if (c < '0' || c > '9') {
        exprError("syntax error");
        return false;
    }
    return readNumber(parser, c, &value) && push(parser, symbolValue, 0, value);
}

bool closeParenthesis(Parser &parser)
{
    if (!reduce(parser, 0))
        return false;
    std::vector<Symbol> &stack = parser.stack;
    if (stack.size() < 2 || stack[stack.size() - 2].kind != symbolOpen) {
        exprError("syntax error");
        return false;
    }
    stack.erase(stack.end() - 2);
    return true;
}

// The value of the whole input once its end is reached.
int32_t finish(Parser &parser)
{
    if (!reduce(parser, 0))
        return 0;
    if (parser.stack.size() != 1) {
        exprError("syntax error");
        return 0;
    }
    int64_t value = parser.stack.back().value;
    if (!fits(value)) {
        overflow();
        return 0;
    }
    return int32_t(value);
}

} // namespace

int32_t exprEvaluate(const char *text, const char **error)
{
    *error = NULL;
    if (text[0] == '\0')
        return 0;
    scanPosition = text;
    errorSlot = error;
    int32_t value = exprParse();
    scanPosition = NULL;
    errorSlot = NULL;
    return value;
}

void exprError(const char *message)
{
    (void)message; // "memory exhausted" reads the same to the user
    if (errorSlot != NULL)
        *errorSlot = exprSyntaxError;
}

int exprLex()
{
    while (isspace((unsigned char)*scanPosition))
        scanPosition++;
    if (*scanPosition == '\0')
        return 0;
    return (unsigned char)*scanPosition++;
}

int32_t exprParse()
{
    Parser parser;
    parser.stack.reserve(stackInitialSize);
    bool wantOperand = true;
    for (;;) {
        int c = peek(parser);
        bool ok;
        if (wantOperand) {
            ok = acceptOperand(parser, c);
            wantOperand = parser.stack.empty() || parser.stack.back().kind != symbolValue;
        } else if (c == '+' || c == '-' || c == '*' || c == '/' || c == '%') {
            take(parser);
            ok = reduce(parser, precedence(char(c))) && push(parser, symbolBinary, char(c), 0);
            wantOperand = true;
        } else if (c == ')') {
            take(parser);
            ok = closeParenthesis(parser);
        } else if (c == 0) {
            return finish(parser);
        } else {
            exprError("syntax error");
            ok = false;
        }
        if (!ok)
            return 0;
    }
}

void exprNoop() {}
