// runtime/units.h - the system's small texts and their parsers: durations,
// byte sizes, version codes, hexadecimal texts and dumps, dates, unit
// strings, and integer operations for scaling and rounding.
//
// Where a text lives is part of each function's contract:
// - "ring": a slice of the message ring (runtime/memory.h); valid until the
//   ring wraps, safe from any thread;
// - "static": a buffer of the function, overwritten by its next call from any
//   thread (no lock);
// - "caller": the caller's buffer.
// Parsers return 1 on success and 0 for NULL or an unrecognised text; their
// out-parameter is undefined after a 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// major * 64 + minor, minor 0..63; also the scale of the extensions' registered
// versions.
typedef uint32_t GlVersionCode;
// The code of version major.minor: unitVersionCode(2, 0) is 128. Version
// conditions name their versions so, not by bare codes such as 127 (1.63).
constexpr GlVersionCode unitVersionCode(uint32_t major, uint32_t minor)
{
    return major * 64 + minor;
}
constexpr uint32_t unitVersionMajor(GlVersionCode code)
{
    return code / 64;
}
constexpr uint32_t unitVersionMinor(GlVersionCode code)
{
    return code % 64;
}

// ---- Durations and times ----

// "N sec.", "N min.", "N hours", "N days", "N weeks", "N months" or
// "N years", rounded to the nearest unit (halves down). Static.
const char *timeDurationText(int32_t seconds);
// "N ms", "N sec" or "N.mmm sec", "N min", "N h", "N days", "N weeks",
// "N months", "N years". Ring.
const char *timeDurationMsText(uint64_t ms);
// "%d nanoseconds" below 1000, else "%.3f" microseconds ... hours. Ring.
const char *timeNsText(int64_t ns);
// "s", "m:ss" or "h:mm:ss". Ring.
const char *timeClockText(uint32_t seconds);
// "02Jan2003-" followed by nothing (second 0), the placeholder "DDMMMYYYY"
// (second 1) or the second time's local date. Static.
const char *timeDateRangeText(time_t first, time_t second);
// "Good Morning NAME" ... by the local hour of t; "Welcome NAME" for t 0. Ring.
const char *timeGreeting(const char *name, time_t t);
// "Good bye NAME". Ring.
const char *timeFarewell(const char *name);

// Reads "h:m:s.ms", "h:m:s", "m:s.ms", "m:s", "NUMBER UNITWORD" or a bare
// number of seconds ("2.5" is 2 s and 5 ms: the digits after the point are a
// millisecond count). A negative or too large product fails.
int timeParse(const char *text, uint64_t *ms);
// Reads "h:m:s" (a negative hour makes it all negative), "NUMBER UNITWORD"
// or a bare number, truncated toward zero.
int timeParseSeconds(const char *text, int32_t *seconds);
// Reads a date or a time of day; returns the form's code: 3 year-month-day
// (optionally with a zone "Z", "+hh:mm" or "-hh:mm"), 4 a time of day
// (*result is then seconds since midnight), 5 month/day/year (optionally
// AM/PM), 6 day.month.year; 0 when nothing fits.
int timeParseDate(const char *text, time_t *result);

// ---- Sizes, numbers and codes ----

// "N bytes" ("1 byte"), "%.1f KB", "MB", "GB" or "TB". Ring.
const char *unitByteSize(uint64_t bytes);
// "NUMBER [UNIT]" with B/Byte/Bytes, K/KB/KiB, M/MB/MiB, G/GB/GiB, T/TB/TiB
// (integer part only) or Bit/Bits; case-insensitive. Negative sizes fail.
int unitParseSize(const char *text, uint64_t *bytes);
// "major.minor". Ring.
const char *unitVersionText(GlVersionCode code);
// "0x%x". Ring.
const char *unitHexNumber(int32_t value);
// Decimal digits. Ring.
const char *unitU64Text(uint64_t value);
// Leading white space, then decimal digits up to the first non-digit; no
// overflow check; 0 without digits.
uint64_t unitParseU64(const char *text);
// sscanf "%i" (decimal, 0x hexadecimal, 0 octal); 0 without a number.
int32_t unitParseInt(const char *text);
// "0x" hexadecimal, "0" octal or decimal; 0 when none converts.
uint32_t unitParseUnsigned(const char *text);
// 1 for "on" or "true" in any case, else 0 (NULL included).
int unitParseBool(const char *text);
// The names of the set bits (bit 0 names[0], ...; names ends with NULL)
// joined by one blank, at most 255 characters; "none" for 0. Ring.
const char *unitFlagsText(uint32_t mask, const char *const *names);
// "%.15f" with trailing zeros cut while more than minDecimals remain, and
// the point cut when no decimal remains. A number that does not fit in 29
// characters that way is given in "%.15g" form. Ring.
const char *unitRealText(double value, int minDecimals);
// "12.34 m (13.50 yd)": a metric length and its imperial counterpart. Static.
const char *unitLengthText(double millimetres);
// "English", "German", "French", "Spanish" for "en", "de", "fr", "es";
// else "Unknown".
const char *unitLanguageName(const char *code);
// Our own constant copy of a known currency code (case-insensitive), else
// the argument itself.
const char *unitCurrencyCode(const char *text);

// ---- Hexadecimal and dump texts ----

// Two lower-case digits per byte; only the first 1023 bytes are shown. Ring.
const char *unitHexText(const void *bytes, size_t n);
// Decodes hexadecimal digit pairs counted from the end of the text (an odd
// first digit is a byte of its own; other characters count as 0); only the
// last 2048 characters are decoded. *count gets the byte count. Static
// (1024 bytes).
const uint8_t *unitHexDecode(const char *text, size_t *count);
// The text itself when it has at most n characters, else "..." and its
// last n - 3 characters. n is taken within 3..4095. Static.
const char *unitTailText(const char *text, size_t n);
// A classic dump: offset, 16 bytes in hexadecimal, the bytes as characters.
// Heap text owned by this module and freed by the next call; "NO MEM" when
// it cannot be allocated.
const char *unitHexDump(const void *bytes, size_t count);

// ---- Unit strings ("2 apple 3 pear": counts and case-insensitive names) ----

// Reads one token at *cursor into *count and name (512 bytes) and advances
// the cursor to the character behind the name. NULL or a message.
const char *unitsToken(const char **cursor, int32_t *count, char *name);
// A readable text ("2 apple, ricot, 3 pear") into out (4096 bytes). NULL or
// a message.
const char *unitsDisplayText(const char *units, char *out);
// 1 when some token of a has the same count in b (a missing name counts 0).
int unitsAnyEqual(const char *a, const char *b);
// 1 when some token of a has a smaller count than in b.
int unitsAnyLess(const char *a, const char *b);
// 1 when some token of a has a count not above that in b.
int unitsAnyAtMost(const char *a, const char *b);
// The counts of a and b added by name into out (4096 bytes). NULL or a
// message; out is written only on success.
const char *unitsAdd(const char *a, const char *b, char *out);
// The counts of b subtracted from those of a. As unitsAdd.
const char *unitsSubtract(const char *a, const char *b, char *out);

// ---- Integer scaling and rounding ----

// gcd(0, b) is b.
uint32_t bitsGcd(uint32_t a, uint32_t b);
// The mean of a/b and c/d in lowest terms; b and d non-zero.
void bitsFractionMean(int32_t a, int32_t b, int32_t c, int32_t d, int32_t *numerator,
                      int32_t *denominator);
// n * f and n / f, rounded half away from zero.
int32_t bitsMulRound(int32_t n, double f);
int32_t bitsDivRound(int32_t n, double f);
// table[i] = min(max, offset + round(i * num / den)); den non-zero.
void bitsScaleTable(int32_t *table, int32_t count, int32_t num, int32_t den, int32_t offset,
                    int32_t max);
// The same with i counted from the end: table[count - 1 - i].
void bitsScaleTableReversed(int32_t *table, int32_t count, int32_t num, int32_t den, int32_t offset,
                            int32_t max);
// The magnitude of a rounded up to a multiple of b, the sign kept; 0 for
// b <= 0.
int32_t bitsRoundAway(int32_t a, int32_t b);
// a / b truncated, plus 1 when the remainder is non-zero.
int32_t bitsDivCeil(int32_t a, int32_t b);
// floor(log2 a) for a >= 1; 0 for a <= 1.
int32_t bitsLog2(int32_t a);
