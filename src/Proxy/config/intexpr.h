// Proxy/config/intexpr.h - the integer expressions of configuration tokens such as
// "(2*(3+4))": signed 32-bit values that never wrap, "+ - * / %" with the
// usual precedence, unary signs, parentheses, and decimal, "0x" hexadecimal
// and leading-zero octal numbers. Blanks may stand anywhere, even inside a
// number ("1 2" reads as 12).
//
// Not reentrant: the scanner position and the error slot are static for the
// duration of one evaluation. Main thread, configuration parsing only.
#pragma once
#include <cstdint>

// The failure texts: a malformed expression (or a division by zero), and a
// number or result outside the signed 32-bit range.
extern const char exprSyntaxError[];
extern const char exprOverflowError[];

// Evaluates the text; *error is NULL on success, else one of the failure
// texts and the value is meaningless. An empty text is 0. A number may be
// 2147483648 only under a unary minus; the quotient of -2147483648 by -1
// overflows, the remainder -2147483648 % -1 is 0.
int32_t exprEvaluate(const char *text, const char **error);

// The pieces of one evaluation, valid only inside exprEvaluate.
// Stores exprSyntaxError in the error slot, whatever the message.
void exprError(const char *message);
// Returns the value of the whole input, or anything after exprError.
int32_t exprParse();
// The next character that is no white space; 0 at the end of the text.
int exprLex();
void exprNoop();
