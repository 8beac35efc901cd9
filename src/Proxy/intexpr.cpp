// Proxy/intexpr.cpp - integer expressions of configuration tokens.
//
// A shift-reduce parser over single-character tokens: operands, open
// parentheses and pending operators share one symbol stack, and an incoming
// operator first reduces what binds at least as tightly. Numbers are formed
// from digit tokens here, not by the scanner, which is why blanks inside a
// number are harmless. Arithmetic is done on uint32_t so that overflow wraps
// instead of being undefined.
#include "Proxy/intexpr.h"

#include <cctype>
#include <cstddef>
#include <vector>

const char exprSyntaxError[] = "syntax error in arithmetic expression";

namespace {

// The evaluation in progress.
const char *scanPosition;
const char **errorSlot;

// Deeper input than this is refused rather than grown without bound.
constexpr size_t stackInitialSize = 200;
constexpr size_t stackMaximumSize = 10000;

enum SymbolKind : uint8_t { symbolValue, symbolOpen, symbolUnary, symbolBinary };

struct Symbol {
    SymbolKind kind;
    char op;
    uint32_t value;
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

bool push(Parser &parser, SymbolKind kind, char op, uint32_t value)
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

// Appends further digits of the base to value; minimum is the number of
// digits that must follow.
bool readDigits(Parser &parser, int base, int minimum, uint32_t *value)
{
    int count = 0;
    for (int digit; (digit = digitValue(peek(parser), base)) >= 0; count++) {
        take(parser);
        *value = *value * uint32_t(base) + uint32_t(digit);
    }
    if (count < minimum) {
        exprError("syntax error");
        return false;
    }
    return true;
}

// first is the digit already taken. "0x" starts hexadecimal, "0" with an
// octal digit octal, "0" with 8 or 9 (or any other digit) decimal.
bool readNumber(Parser &parser, int first, uint32_t *value)
{
    *value = uint32_t(first - '0');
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

bool divide(char op, uint32_t left, uint32_t right, uint32_t *result)
{
    int32_t dividend = int32_t(left), divisor = int32_t(right);
    if (divisor == 0) {
        exprError("syntax error");
        return false;
    }
    // The machine traps on INT32_MIN / -1 (the quotient does not fit) and on
    // the remainder alongside it, although that remainder is plainly 0.
    if (dividend == INT32_MIN && divisor == -1) {
        if (op == '/')
            exprError("syntax error");
        *result = 0;
        return op == '%';
    }
    *result = uint32_t(op == '/' ? dividend / divisor : dividend % divisor);
    return true;
}

bool applyBinary(char op, uint32_t left, uint32_t right, uint32_t *result)
{
    switch (op) {
    case '+': *result = left + right; return true;
    case '-': *result = left - right; return true;
    case '*': *result = left * right; return true;
    default: return divide(op, left, right, result);
    }
}

// Folds the operators under the top operand while they bind at least as
// tightly as minimum (0 folds everything down to an open parenthesis).
bool reduce(Parser &parser, int minimum)
{
    std::vector<Symbol> &stack = parser.stack;
    while (stack.size() >= 2 && stack.back().kind == symbolValue) {
        Symbol &below = stack[stack.size() - 2];
        uint32_t operand = stack.back().value;
        if (below.kind == symbolUnary) {
            below = Symbol{symbolValue, 0, below.op == '-' ? 0u - operand : operand};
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
    uint32_t value;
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
            ok = reduce(parser, 0) && parser.stack.size() == 1;
            if (ok)
                return int32_t(parser.stack.back().value);
            exprError("syntax error");
        } else {
            exprError("syntax error");
            ok = false;
        }
        if (!ok)
            return 0;
    }
}

void exprNoop()
{
}
