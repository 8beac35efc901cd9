// runtime/units.cpp - durations, sizes, versions, hexadecimal texts, dates,
// unit strings and integer scaling.
//
// The texts are part of the system's output (log status lines, resource
// summaries, version reports): change a format only together with its users.
#include "runtime/units.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/memory.h"
#include "runtime/timeval.h"

static bool isSpace(char c)
{
    return isspace(static_cast<unsigned char>(c));
}

static bool isDigit(char c)
{
    return isdigit(static_cast<unsigned char>(c));
}

// A non-negative real as an unsigned 64-bit count, truncated; false for
// NaN, negative values and values beyond 2^64 (whose conversion is undefined).
static bool toU64(double value, uint64_t *out)
{
    if (!(value >= 0) || value >= 18446744073709551616.0)
        return false;
    *out = uint64_t(value);
    return true;
}

// ---- Durations and times ----

// A rounding step of a duration text: below `limit` (0 for the last step,
// which takes everything), (n + add) / divisor printed with `format`.
struct DurationStep {
    uint64_t limit;
    uint64_t divisor;
    uint64_t add;
    const char *format;
};

// (n + add) / d without the overflow of n + add near the type's limit.
static uint64_t roundedDiv(uint64_t n, uint64_t d, uint64_t add)
{
    return n / d + (n % d + add) / d;
}

static const DurationStep secondSteps[] = {
    {7200, 60, 29, "%d min."},
    {259200, 3600, 1799, "%d hours"},
    {2678401, 86400, 43199, "%d days"},
    {5184000, 604800, 302399, "%d weeks"},
    {63072000, 2592000, 1295999, "%d months"},
    {0, 31536000, 15767999, "%d years"},
};

const char *timeDurationText(int32_t seconds)
{
    static char text[50];
    if (seconds < 180) {
        snprintf(text, sizeof text, "%d sec.", seconds < 0 ? 0 : seconds);
        return text;
    }
    uint64_t s = uint64_t(seconds);
    const DurationStep *step = secondSteps;
    while (step->limit && s >= step->limit)
        step++;
    snprintf(text, sizeof text, step->format, int(roundedDiv(s, step->divisor, step->add)));
    return text;
}

static const DurationStep msSteps[] = {
    {7200000, 60000, 29999, "%d min"},
    {259200000, 3600000, 1799999, "%d h"},
    {1814400000, 86400000, 43199999, "%d days"},
    {7776000000, 604800000, 302399999, "%d weeks"},
    {94608000000, 2592000000, 1295999999, "%d months"},
    {0, 31536000000, 15767999999, "%d years"},
};

const char *timeDurationMsText(uint64_t ms)
{
    char *text = msgRingAlloc(20);
    if (ms < 2000) {
        snprintf(text, 20, "%u ms", unsigned(ms));
    } else if (ms < 120000) {
        if (ms % 1000 == 0)
            snprintf(text, 20, "%d sec", int(ms / 1000));
        else
            snprintf(text, 20, "%d.%03d sec", int(ms / 1000), int(ms % 1000));
    } else {
        const DurationStep *step = msSteps;
        while (step->limit && ms >= step->limit)
            step++;
        snprintf(text, 20, step->format, int(roundedDiv(ms, step->divisor, step->add)));
    }
    return text;
}

const char *timeNsText(int64_t ns)
{
    char *text = msgRingAlloc(64);
    if (ns < 1000)
        snprintf(text, 64, "%lld nanoseconds", static_cast<long long>(ns));
    else if (ns < 1000000)
        snprintf(text, 64, "%.3f microseconds", double(ns) / 1e3);
    else if (ns < 1000000000)
        snprintf(text, 64, "%.3f milliseconds", double(ns) / 1e6);
    else if (ns < 60000000000)
        snprintf(text, 64, "%.3f seconds", double(ns) / 1e9);
    else if (ns < 3600000000000)
        snprintf(text, 64, "%.3f minutes", double(ns) / 6e10);
    else
        snprintf(text, 64, "%.3f hours", double(ns) / 3.6e12);
    return text;
}

const char *timeClockText(uint32_t seconds)
{
    char *text = msgRingAlloc(40);
    if (seconds < 60)
        snprintf(text, 40, "%u", seconds);
    else if (seconds < 3600)
        snprintf(text, 40, "%u:%.2u", seconds / 60, seconds % 60);
    else
        snprintf(text, 40, "%u:%.2u:%.2u", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

// Appends strftime of t's local date; false when t cannot be broken down.
static bool appendLocalDate(char *text, size_t size, const char *format, time_t t)
{
    size_t used = strlen(text);
    struct tm *tm = localtime(&t);
    return tm && strftime(text + used, size - used, format, tm) > 0;
}

const char *timeDateRangeText(time_t first, time_t second)
{
    static char text[30];
    text[0] = '\0';
    appendLocalDate(text, sizeof text, "%d%b%Y-", first);
    if (second == 1)
        strncat(text, "DDMMMYYYY", sizeof text - strlen(text) - 1);
    else if (second != 0)
        appendLocalDate(text, sizeof text, "%d%b%Y", second);
    return text;
}

const char *timeGreeting(const char *name, time_t t)
{
    char *text = msgRingAlloc(256);
    struct tm *tm = t ? localtime(&t) : NULL;
    int hour = tm ? tm->tm_hour : -1;
    const char *format = "Welcome %s";
    if (hour >= 5 && hour <= 11)
        format = "Good Morning %s";
    else if (hour >= 12 && hour <= 17)
        format = "Good Afternoon %s";
    else if (hour >= 18 && hour <= 22)
        format = "Good Evening %s";
    snprintf(text, 256, format, name);
    return text;
}

const char *timeFarewell(const char *name)
{
    char *text = msgRingAlloc(256);
    snprintf(text, 256, "Good bye %s", name);
    return text;
}

// ---- Reading durations ----

struct UnitWord {
    const char *word;
    double factor;
};

static const UnitWord msWords[] = {
    {"ms", 1},
    {"seconds", 1000},
    {"second", 1000},
    {"sec.", 1000},
    {"sec", 1000},
    {"s", 1000},
    {"minutes", 60000},
    {"minute", 60000},
    {"min.", 60000},
    {"min", 60000},
    {"m", 60000},
    {"hours", 3600000},
    {"hour", 3600000},
    {"h", 3600000},
    {"days", 86400000},
    {"day", 86400000},
    {"d", 86400000},
    {"weeks", 604800000},
    {"week", 604800000},
    // A month and a year are both thirty days here.
    {"months", 2592000000.0},
    {"month", 2592000000.0},
    {"years", 2592000000.0},
    {"year", 2592000000.0},
    {NULL, 0},
};

static const UnitWord secondWords[] = {
    {"seconds", 1}, {"second", 1},   {"sec.", 1},    {"sec", 1},   {"s", 1},        {"minutes", 60},
    {"minute", 60}, {"min.", 60},    {"min", 60},    {"m", 60},    {"hours", 3600}, {"hour", 3600},
    {"h", 3600},    {"days", 86400}, {"day", 86400}, {"d", 86400}, {NULL, 0},
};

static const UnitWord *findUnitWord(const UnitWord *words, const char *word)
{
    for (; words->word; words++) {
        if (strcasecmp(words->word, word) == 0)
            return words;
    }
    return NULL;
}

// The float product of the parsers, truncated into *ms.
static int storeMs(float number, float factor, uint64_t *ms)
{
    return toU64(number * factor, ms) ? 1 : 0;
}

// Whether a form read by sscanf up to n leaves nothing but blanks.
static bool readWhole(const char *text, int n)
{
    return n > 0 && text[n + int(strspn(text + n, " \t"))] == '\0';
}

int timeParse(const char *text, uint64_t *ms)
{
    if (!text)
        return 0;
    // Fields of at most nine digits, each form read whole: %u would cut a
    // longer field to its low 32 bits (4294967296 minutes read as 0) and take
    // "-1" as 4294967295, and a form read in part would drop the rest.
    if (text[strspn(text, " \t")] == '-')
        return 0;
    unsigned h, m, s, f;
    int n = 0;
    if (sscanf(text, "%9u:%9u:%9u.%9u%n", &h, &m, &s, &f, &n) == 4 && readWhole(text, n)) {
        *ms = h * 3600000ULL + m * 60000ULL + s * 1000ULL + f;
        return 1;
    }
    if (sscanf(text, "%9u:%9u:%9u%n", &h, &m, &s, &n) == 3 && readWhole(text, n)) {
        *ms = h * 3600000ULL + m * 60000ULL + s * 1000ULL;
        return 1;
    }
    if (sscanf(text, "%9u:%9u.%9u%n", &m, &s, &f, &n) == 3 && readWhole(text, n)) {
        *ms = m * 60000ULL + s * 1000ULL + f;
        return 1;
    }
    if (sscanf(text, "%9u:%9u%n", &m, &s, &n) == 2 && readWhole(text, n)) {
        *ms = m * 60000ULL + s * 1000ULL;
        return 1;
    }
    float number;
    char word[100];
    int fields = sscanf(text, "%f %99s", &number, word);
    if (fields == 2) {
        const UnitWord *unit = findUnitWord(msWords, word);
        return unit ? storeMs(number, float(unit->factor), ms) : 0;
    }
    if (fields != 1 || number < 0)
        return 0;
    if (sscanf(text, "%9u.%9u%n", &s, &f, &n) == 2 && readWhole(text, n)) {
        *ms = s * 1000ULL + f;
        return 1;
    }
    return storeMs(number, 1000.0f, ms);
}

static int storeSeconds(double value, int32_t *seconds)
{
    value = std::trunc(value);
    if (!(value >= -2147483648.0 && value <= 2147483647.0))
        return 0;
    *seconds = int32_t(value);
    return 1;
}

int timeParseSeconds(const char *text, int32_t *seconds)
{
    if (!text)
        return 0;
    float h, m, s;
    if (sscanf(text, "%f:%f:%f", &h, &m, &s) == 3) {
        double total = std::fabs(double(h)) * 3600 + double(m) * 60 + double(s);
        return storeSeconds(std::signbit(h) ? -total : total, seconds);
    }
    float number;
    char word[100];
    int fields = sscanf(text, "%f %99s", &number, word);
    if (fields == 2) {
        const UnitWord *unit = findUnitWord(secondWords, word);
        return unit ? storeSeconds(double(number) * unit->factor, seconds) : 0;
    }
    return fields == 1 ? storeSeconds(number, seconds) : 0;
}

// ---- Reading dates ----

struct DateFields {
    int year, month, day, hour, minute, second;
};

static bool clockFieldsValid(int hour, int minute, int second)
{
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// A day that its month lacks (31 April) is refused, not moved into the next
// month as mktime would.
static bool dateFieldsValid(const DateFields &f)
{
    return f.year >= 1970 && f.month >= 1 && f.month <= 12 && f.day >= 1 &&
           f.day <= timeDaysInMonth(f.month, f.year) &&
           clockFieldsValid(f.hour, f.minute, f.second);
}

static struct tm dateTm(const DateFields &f)
{
    struct tm tm = {};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = -1;
    return tm;
}

// The fields as local time, daylight saving left to the C library.
static bool makeLocal(const DateFields &f, time_t *result)
{
    if (!dateFieldsValid(f))
        return false;
    struct tm tm = dateTm(f);
    time_t t = mktime(&tm);
    if (t == -1)
        return false;
    *result = t;
    return true;
}

// A zone word "Z", "+hh:mm" or "-hh:mm" as seconds ahead of UTC.
static bool zoneOffset(const char *word, long *z)
{
    unsigned hours, minutes;
    if (strcmp(word, "Z") == 0)
        *z = 0;
    else if (sscanf(word, "+%u:%u", &hours, &minutes) == 2)
        *z = long(hours) * 3600 + long(minutes) * 60;
    else if (sscanf(word, "-%u:%u", &hours, &minutes) == 2)
        *z = -(long(hours) * 3600 + long(minutes) * 60);
    else
        return false;
    return true;
}

// The stated clock time read in the stated zone. The result does not depend
// on the local zone nor on the season in which the text is read.
static bool parseZoned(const char *text, time_t *result)
{
    DateFields f;
    char word[64];
    long z;
    if (sscanf(text, "%d-%d-%d %d:%d:%d%63s", &f.year, &f.month, &f.day, &f.hour, &f.minute,
               &f.second, word) != 7)
        return false;
    if (!zoneOffset(word, &z) || !dateFieldsValid(f))
        return false;
    struct tm tm = dateTm(f);
    time_t t = timegm(&tm);
    if (t == -1)
        return false;
    *result = t - z;
    return true;
}

// Reads a "y-m-d", "m/d/y" or "d.m.y" date (`order` tells which field is
// which) with "h:m:s", with "h:m" or alone: the first of the three forms whose
// fields all convert and pass the checks.
static bool parseDate(const char *text, const char *sep, const int order[3], time_t *result)
{
    char full[40], minutes[40], bare[20];
    snprintf(full, sizeof full, "%%d%s%%d%s%%d %%d:%%d:%%d", sep, sep);
    snprintf(minutes, sizeof minutes, "%%d%s%%d%s%%d %%d:%%d", sep, sep);
    snprintf(bare, sizeof bare, "%%d%s%%d%s%%d", sep, sep);
    int v[3];
    DateFields f = {};
    auto take = [&](void) {
        f.year = v[order[0]];
        f.month = v[order[1]];
        f.day = v[order[2]];
        return makeLocal(f, result);
    };
    if (sscanf(text, full, &v[0], &v[1], &v[2], &f.hour, &f.minute, &f.second) == 6 && take())
        return true;
    f.second = 0;
    if (sscanf(text, minutes, &v[0], &v[1], &v[2], &f.hour, &f.minute) == 5 && take())
        return true;
    f.hour = f.minute = 0;
    return sscanf(text, bare, &v[0], &v[1], &v[2]) == 3 && take();
}

// True when the text at `rest` is white space and then exactly the word
// `upper` or its lower-case twin.
static bool trailingWord(const char *rest, const char *upper, const char *lower)
{
    if (!isSpace(*rest))
        return false;
    while (isSpace(*rest))
        rest++;
    size_t length = strcspn(rest, " \t\n\v\f\r");
    return length == strlen(upper) &&
           (strncmp(rest, upper, length) == 0 || strncmp(rest, lower, length) == 0);
}

// "m/d/y h:m" followed by AM or PM. 12 AM is the hour after midnight, 12 PM
// noon.
static bool parseMeridiem(const char *text, time_t *result)
{
    DateFields f = {};
    int end = -1;
    if (sscanf(text, "%d/%d/%d %d:%d%n", &f.month, &f.day, &f.year, &f.hour, &f.minute, &end) !=
            5 ||
        end < 0)
        return false;
    if (trailingWord(text + end, "AM", "am")) {
        if (f.hour == 12)
            f.hour = 0;
    } else if (trailingWord(text + end, "PM", "pm")) {
        if (f.hour >= 1 && f.hour <= 11)
            f.hour += 12;
    } else {
        return false;
    }
    return makeLocal(f, result);
}

// "h:m:s" or "h:m" as seconds since midnight.
static bool parseTimeOfDay(const char *text, time_t *result)
{
    int hour, minute, second;
    bool ok = sscanf(text, "%d:%d:%d", &hour, &minute, &second) == 3 &&
              clockFieldsValid(hour, minute, second);
    if (!ok) {
        second = 0;
        ok = sscanf(text, "%d:%d", &hour, &minute) == 2 && clockFieldsValid(hour, minute, 0);
    }
    if (ok)
        *result = hour * 3600 + minute * 60 + second;
    return ok;
}

int timeParseDate(const char *text, time_t *result)
{
    static const int yearMonthDay[3] = {0, 1, 2};
    static const int monthDayYear[3] = {2, 0, 1};
    static const int dayMonthYear[3] = {2, 1, 0};
    if (!text)
        return 0;
    if (parseZoned(text, result) || parseDate(text, "-", yearMonthDay, result))
        return 3;
    if (parseTimeOfDay(text, result))
        return 4;
    if (parseMeridiem(text, result) || parseDate(text, "/", monthDayYear, result))
        return 5;
    if (parseDate(text, ".", dayMonthYear, result))
        return 6;
    return 0;
}

// ---- Sizes, numbers and codes ----

const char *unitByteSize(uint64_t bytes)
{
    char *text = msgRingAlloc(30);
    if (bytes < 1024)
        snprintf(text, 30, bytes == 1 ? "%d byte" : "%d bytes", int(bytes));
    else if (bytes < (1ULL << 20))
        snprintf(text, 30, "%.1f KB", double(bytes) / 1024);
    else if (bytes < (1ULL << 30))
        snprintf(text, 30, "%.1f MB", double(bytes) / (1ULL << 20));
    else if (bytes < (1ULL << 40))
        snprintf(text, 30, "%.1f GB", double(bytes) / (1ULL << 30));
    else
        snprintf(text, 30, "%.1f TB", double(bytes) / (1ULL << 40));
    return text;
}

static const UnitWord sizeWords[] = {
    {"Bytes", 1},       {"Byte", 1},       {"B", 1},        {"KiB", 1024},   {"KB", 1024},
    {"K", 1024},        {"MiB", 1048576},  {"MB", 1048576}, {"M", 1048576},  {"GiB", 1073741824},
    {"GB", 1073741824}, {"G", 1073741824}, {"Bit", 0.125},  {"Bits", 0.125}, {NULL, 0},
};

static bool isTerabyteWord(const char *word)
{
    return strcasecmp(word, "TiB") == 0 || strcasecmp(word, "TB") == 0 ||
           strcasecmp(word, "T") == 0;
}

int unitParseSize(const char *text, uint64_t *bytes)
{
    if (!text)
        return 0;
    float number;
    char word[100];
    int fields = sscanf(text, "%f %99s", &number, word);
    if (fields < 1 || !(number >= 0))
        return 0;
    if (fields == 1)
        return toU64(number, bytes) ? 1 : 0;
    if (isTerabyteWord(word)) {
        uint64_t whole;
        if (!toU64(number, &whole))
            return 0;
        *bytes = uint64_t(uint32_t(whole)) << 40;
        return 1;
    }
    const UnitWord *unit = findUnitWord(sizeWords, word);
    return unit && toU64(double(number) * unit->factor, bytes) ? 1 : 0;
}

const char *unitVersionText(GlVersionCode code)
{
    char *text = msgRingAlloc(16);
    snprintf(text, 16, "%u.%u", unitVersionMajor(code), unitVersionMinor(code));
    return text;
}

const char *unitHexNumber(int32_t value)
{
    char *text = msgRingAlloc(20);
    snprintf(text, 20, "0x%x", uint32_t(value));
    return text;
}

const char *unitU64Text(uint64_t value)
{
    char *text = msgRingAlloc(64);
    char *p = text + 63;
    *p = '\0';
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value);
    return p;
}

uint64_t unitParseU64(const char *text)
{
    uint64_t value = 0;
    if (!text)
        return 0;
    while (isSpace(*text))
        text++;
    for (; isDigit(*text); text++)
        value = value * 10 + uint64_t(*text - '0');
    return value;
}

int32_t unitParseInt(const char *text)
{
    int value;
    if (!text || sscanf(text, "%i", &value) != 1)
        return 0;
    return value;
}

uint32_t unitParseUnsigned(const char *text)
{
    unsigned value;
    if (!text)
        return 0;
    if (sscanf(text, "0x%x", &value) == 1 || sscanf(text, "0%o", &value) == 1 ||
        sscanf(text, "%u", &value) == 1)
        return value;
    return 0;
}

int unitParseBool(const char *text)
{
    return text && (strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0);
}

const char *unitFlagsText(uint32_t mask, const char *const *names)
{
    char *text = msgRingAlloc(256);
    if (mask == 0)
        return strcpy(text, "none");
    text[0] = '\0';
    for (int bit = 0; bit < 32 && names[bit] && (mask >> bit); bit++) {
        if (!((mask >> bit) & 1))
            continue;
        if (text[0])
            strncat(text, " ", 255 - strlen(text));
        strncat(text, names[bit], 255 - strlen(text));
    }
    return text;
}

const char *unitRealText(double value, int minDecimals)
{
    char work[400];
    int length = snprintf(work, sizeof work, "%.15f", value);
    char *point = strchr(work, '.');
    if (point) {
        char *end = work + length;
        while (end - point - 1 > minDecimals && end[-1] == '0')
            *--end = '\0';
        if (end == point + 1)
            *point = '\0';
    }
    char *text = msgRingAlloc(30);
    // A cut number would be a different number: show it in exponent form.
    if (strlen(work) >= 30)
        snprintf(text, 30, "%.15g", value);
    else
        strcpy(text, work);
    return text;
}

const char *unitLengthText(double millimetres)
{
    static const double mile = 1609.344 * 1000, yard = 0.9144 * 1000, foot = 0.3048 * 1000;
    static char text[64];
    double x = millimetres;
    int used;
    if (x >= 1000000)
        used = snprintf(text, sizeof text, "%.2f km", x / 1000000);
    else if (x >= 1000)
        used = snprintf(text, sizeof text, "%.2f m", x / 1000);
    else if (x >= 10)
        used = snprintf(text, sizeof text, "%.2f cm", x / 10);
    else
        used = snprintf(text, sizeof text, "%.2f mm", x);
    if (used < 0 || size_t(used) >= sizeof text)
        return text;
    char *rest = text + used;
    size_t room = sizeof text - size_t(used);
    if (x / mile + 0.004 >= 1)
        snprintf(rest, room, " (%.2f mi)", x / mile);
    else if (x / yard + 0.004 >= 1)
        snprintf(rest, room, " (%.2f yd)", x / yard);
    else if (x / foot + 0.004 >= 1)
        snprintf(rest, room, " (%.2f ft)", x / foot);
    else
        snprintf(rest, room, " (%.2f in)", x / 25.4);
    return text;
}

const char *unitLanguageName(const char *code)
{
    static const char *const languages[][2] = {
        {"en", "English"},
        {"de", "German"},
        {"fr", "French"},
        {"es", "Spanish"},
    };
    for (const auto &language : languages) {
        if (code && strcmp(code, language[0]) == 0)
            return language[1];
    }
    return "Unknown";
}

const char *unitCurrencyCode(const char *text)
{
    static const char *const codes[] = {
        "USD", "EUR", "CAD", "CHF", "GBP", "JPY", "RUB", "DKK", "SEK", "ISK",
        "NOK", "BGN", "CPY", "EEK", "HUF", "LTL", "LVL", "MTL", "PLN", "ROL",
        "SIT", "SKK", "TRL", "AUD", "HKD", "NZD", "SGD", "KRW", "ZAR",
    };
    for (const char *code : codes) {
        if (text && strcasecmp(text, code) == 0)
            return code;
    }
    return text;
}

// ---- Hexadecimal and dump texts ----

static const char hexDigits[] = "0123456789abcdef";

const char *unitHexText(const void *bytes, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    char *text = msgRingAlloc(2048);
    if (n > 1023)
        n = 1023;
    for (size_t i = 0; i < n; i++) {
        text[2 * i] = hexDigits[b[i] >> 4];
        text[2 * i + 1] = hexDigits[b[i] & 15];
    }
    text[2 * n] = '\0';
    return text;
}

static uint8_t hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return uint8_t(c - 'A' + 10);
    return 0;
}

const uint8_t *unitHexDecode(const char *text, size_t *count)
{
    static uint8_t buffer[1024];
    size_t length = text ? strlen(text) : 0;
    if (length > 2 * sizeof buffer) {
        text += length - 2 * sizeof buffer;
        length = 2 * sizeof buffer;
    }
    uint8_t *out = buffer + sizeof buffer;
    const char *p = text + length;
    for (; p - text >= 2; p -= 2)
        *--out = uint8_t(hexValue(p[-2]) << 4 | hexValue(p[-1]));
    if (p > text)
        *--out = hexValue(text[0]);
    *count = size_t(buffer + sizeof buffer - out);
    return out;
}

const char *unitTailText(const char *text, size_t n)
{
    static char buffer[4096];
    if (n < 3)
        n = 3;
    if (n > sizeof buffer - 1)
        n = sizeof buffer - 1;
    size_t length = strlen(text);
    if (length <= n)
        return text;
    memcpy(buffer, "...", 3);
    memcpy(buffer + 3, text + length - (n - 3), n - 3);
    buffer[n] = '\0';
    return buffer;
}

static char *dumpOffset(char *p, size_t offset)
{
    return p + sprintf(p, "%08x  ", unsigned(offset));
}

static char *dumpChars(char *p, const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++)
        *p++ = bytes[i] >= 0x20 && bytes[i] <= 0x7f ? char(bytes[i]) : '.';
    return p;
}

static char *dumpBlanks(char *p, size_t n)
{
    memset(p, ' ', n);
    return p + n;
}

const char *unitHexDump(const void *bytes, size_t count)
{
    static char *dump;
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    free(dump);
    dump = static_cast<char *>(memCalloc(count / 16 + 1, 113));
    if (!dump)
        return "NO MEM";
    char *p = dumpOffset(dump, 0);
    for (size_t i = 0; i < count; i++) {
        *p++ = hexDigits[b[i] >> 4];
        *p++ = hexDigits[b[i] & 15];
        *p++ = ' ';
        if (i % 16 == 7)
            *p++ = ' ';
        if (i % 16 == 15) {
            *p++ = ' ';
            p = dumpChars(p, b + i - 15, 16);
            *p++ = '\n';
            p = dumpOffset(p, i + 1);
        }
    }
    size_t partial = count % 16;
    if (partial) {
        p = dumpBlanks(p, 3 * (16 - partial) + (partial < 8 ? 1 : 0) + 1);
        p = dumpChars(p, b + count - partial, partial);
        p = dumpBlanks(p, 16 - partial);
        *p++ = '\n';
    }
    *p = '\0';
    return dump;
}

// ---- Unit strings ----

static const size_t unitsLimit = 4096;

static const char *unitsInvalid(const char *at)
{
    return msgFormat("Invalid unit string near '%s'", at);
}

static bool isNameChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

const char *unitsToken(const char **cursor, int32_t *count, char *name)
{
    const char *p = *cursor;
    while (isSpace(*p))
        p++;
    if (!isDigit((*p == '+' || *p == '-') ? p[1] : p[0]))
        return unitsInvalid(p);
    char *end;
    long long value = strtoll(p, &end, 10);
    p = end;
    while (isSpace(*p))
        p++;
    if (!isalpha(static_cast<unsigned char>(*p)) && *p != '_')
        return unitsInvalid(p);
    size_t n = 0;
    for (; isNameChar(p[n]); n++) {
        if (n == 511)
            return msgFormat("Unit name exceeds %u characters", 511u);
        name[n] = p[n];
    }
    name[n] = '\0';
    p += n;
    if (*p && !isSpace(*p))
        return unitsInvalid(p);
    *count = int32_t(value);
    *cursor = p;
    return NULL;
}

// The first token of `units` named `name`: *found and its count. A token
// error of `units` is returned.
static const char *unitsFind(const char *units, const char *name, bool *found, int32_t *count)
{
    const char *p = units;
    int32_t c;
    char other[512];
    *found = false;
    while (*p) {
        const char *error = unitsToken(&p, &c, other);
        if (error)
            return error;
        if (strcasecmp(name, other) == 0) {
            *found = true;
            *count = c;
            return NULL;
        }
    }
    return NULL;
}

static size_t commonPrefix(const char *a, const char *b)
{
    size_t n = 0;
    while (a[n] &&
           tolower(static_cast<unsigned char>(a[n])) == tolower(static_cast<unsigned char>(b[n])))
        n++;
    return n;
}

const char *unitsDisplayText(const char *units, char *out)
{
    char work[unitsLimit];
    char previous[512] = "";
    int32_t previousCount = 0, count;
    char name[512];
    size_t length = 0;
    bool lineStart = true;
    for (const char *p = units; *p;) {
        const char *error = unitsToken(&p, &count, name);
        if (error)
            return error;
        size_t nameLength = strlen(name);
        const char *part = name + commonPrefix(previous, name);
        size_t reserve = lineStart ? 256 : count == previousCount ? 2 : 258;
        if (length + nameLength + reserve > unitsLimit)
            return msgFormat("Unit string exceed %u characters", unsigned(unitsLimit));
        if (lineStart)
            length += size_t(sprintf(work + length, "%d %s", count, name));
        else if (count == previousCount)
            length += size_t(sprintf(work + length, ", %s", part));
        else
            length += size_t(sprintf(work + length, ", %d %s", count, part));
        strcpy(previous, name);
        previousCount = count;
        lineStart = *p == '\n';
        if (lineStart)
            work[length++] = '\n';
    }
    work[length] = '\0';
    for (char *c = work; *c; c++) {
        if (*c == '_')
            *c = ' ';
    }
    memcpy(out, work, length + 1);
    return NULL;
}

typedef bool UnitsTest(int64_t a, int64_t b);

// 1 as soon as test(count in a, count in b) holds for a token of a; a name
// that b lacks counts 0 there. Reading stops at the first bad token.
static int unitsAny(const char *a, const char *b, UnitsTest *test)
{
    const char *pa = a;
    int32_t countA, countB;
    char nameA[512], nameB[512];
    while (!unitsToken(&pa, &countA, nameA)) {
        bool found = false;
        const char *pb = b;
        while (!unitsToken(&pb, &countB, nameB)) {
            if (strcasecmp(nameA, nameB) != 0)
                continue;
            found = true;
            if (test(countA, countB))
                return 1;
        }
        if (!found && test(countA, 0))
            return 1;
    }
    return 0;
}

int unitsAnyEqual(const char *a, const char *b)
{
    return unitsAny(a, b, [](int64_t x, int64_t y) { return x == y; });
}

int unitsAnyLess(const char *a, const char *b)
{
    return unitsAny(a, b, [](int64_t x, int64_t y) { return x < y; });
}

int unitsAnyAtMost(const char *a, const char *b)
{
    return unitsAny(a, b, [](int64_t x, int64_t y) { return x <= y; });
}

static bool unitsFits(size_t length, const char *name)
{
    return length + strlen(name) + 256 <= unitsLimit;
}

static const char *unitsTooBig()
{
    return msgFormat("Unit string bigger than %d characters", int(unitsLimit - 1));
}

// a + sign * b by name: a's tokens in order (keeping its line breaks), then
// those of b that a lacks. out is written only on success.
static const char *unitsCombine(const char *a, const char *b, int sign, char *out)
{
    char work[unitsLimit];
    char name[512];
    size_t length = 0;
    int32_t count, other = 0;
    bool found;
    for (const char *p = a; *p;) {
        const char *error = unitsToken(&p, &count, name);
        if (!error)
            error = unitsFind(b, name, &found, &other);
        if (error)
            return error;
        if (!unitsFits(length, name))
            return unitsTooBig();
        int32_t sum = int32_t(int64_t(count) + sign * (found ? int64_t(other) : 0));
        length += size_t(sprintf(work + length, "%d %s%c", sum, name, *p == '\n' ? '\n' : ' '));
    }
    for (const char *p = b; *p;) {
        const char *error = unitsToken(&p, &count, name);
        if (error)
            return error;
        unitsFind(a, name, &found, &other);
        if (found)
            continue;
        if (!unitsFits(length, name))
            return unitsTooBig();
        length += size_t(sprintf(work + length, "%d %s ", int32_t(sign * int64_t(count)), name));
    }
    if (length)
        length--;
    work[length] = '\0';
    memcpy(out, work, length + 1);
    return NULL;
}

const char *unitsAdd(const char *a, const char *b, char *out)
{
    return unitsCombine(a, b, 1, out);
}

const char *unitsSubtract(const char *a, const char *b, char *out)
{
    return unitsCombine(a, b, -1, out);
}

// ---- Integer scaling and rounding ----

uint32_t bitsGcd(uint32_t a, uint32_t b)
{
    while (a) {
        uint32_t r = b % a;
        b = a;
        a = r;
    }
    return b;
}

static uint64_t gcd64(uint64_t a, uint64_t b)
{
    while (a) {
        uint64_t r = b % a;
        b = a;
        a = r;
    }
    return b;
}

static uint64_t magnitude(int64_t v)
{
    return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
}

// Worked in 64 bits and reduced by the gcd of the magnitudes, so a negative
// numerator reduces as well as a positive one.
void bitsFractionMean(int32_t a, int32_t b, int32_t c, int32_t d, int32_t *numerator,
                      int32_t *denominator)
{
    int64_t n = int64_t(a) * d + int64_t(b) * c;
    int64_t m = 2 * int64_t(b) * d;
    int64_t g = int64_t(gcd64(magnitude(n), magnitude(m)));
    if (g == 0)
        g = 1;
    *numerator = int32_t(n / g);
    *denominator = int32_t(m / g);
}

int32_t bitsMulRound(int32_t n, double f)
{
    return int32_t(std::lround(n * f));
}

int32_t bitsDivRound(int32_t n, double f)
{
    return int32_t(std::lround(n / f));
}

void bitsScaleTable(int32_t *table, int32_t count, int32_t num, int32_t den, int32_t offset,
                    int32_t max)
{
    double factor = double(num) / den;
    for (int32_t i = count - 1; i >= 0; i--) {
        int32_t v = offset + bitsMulRound(i, factor);
        table[i] = v < max ? v : max;
    }
}

void bitsScaleTableReversed(int32_t *table, int32_t count, int32_t num, int32_t den, int32_t offset,
                            int32_t max)
{
    double factor = double(num) / den;
    for (int32_t i = 0; i < count; i++) {
        int32_t v = offset + bitsMulRound(count - 1 - i, factor);
        table[i] = v < max ? v : max;
    }
}

int32_t bitsRoundAway(int32_t a, int32_t b)
{
    if (b <= 0)
        return 0;
    int64_t x = a, y = b;
    if (x >= 0)
        return int32_t((x + y - 1) / y * y);
    return int32_t(-((y - x - 1) / y * y));
}

int32_t bitsDivCeil(int32_t a, int32_t b)
{
    return a / b + (a % b != 0 ? 1 : 0);
}

int32_t bitsLog2(int32_t a)
{
    int32_t n = 0;
    while (a > 1) {
        a >>= 1;
        n++;
    }
    return n;
}
