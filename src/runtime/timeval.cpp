// runtime/timeval.cpp - clock, sleeps, local-time texts and calendar steps.
#include "runtime/timeval.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/logging.h"
#include "runtime/memory.h"

// POSIX TZ rules handed to putenv as they stand: the environment then points
// at these constants, so they must never be copies that go away.
struct TimeZoneCity {
    const char *city;
    const char *assignment;
};

static const TimeZoneCity timeZoneCities[] = {
    {"Hawaii", "TZ=HST+10"},
    {"Los Angeles", "TZ=PST+8PDT,M4.1.0/2:00,M10.5.0/2:00"},
    {"Denver", "TZ=MST+7MDT,M4.1.0/2:00,M10.5.0/2:00"},
    {"Chicago", "TZ=CST+6CDT,M4.1.0/2:00,M10.5.0/2:00"},
    {"New York", "TZ=EST+5EDT,M4.1.0/2:00,M10.5.0/2:00"},
    {"Rio de Janeiro", "TZ=EST3EDT,M10.3.0/0,M2.2.0/0"},
    {"London", "TZ=GMT0BST,M3.5.0/1:00,M10.5.0/2:00"},
    {"Paris", "TZ=CET-1CEST,M3.5.0/2:00,M10.5.0/3:00"},
    {"Johannesburg", "TZ=SAT-2"},
    {"Istanbul", "TZ=TST-2TDST,M3.5.0/3:00,M10.5.0/4:00"},
    {"Teheran", "TZ=IT-3:30IST,M3.5.0/2:00,M10.5.0/3:00"},
    {"Bombay", "TZ=IST-5:30"},
    {"Hong Kong", "TZ=HST-8"},
    {"Tokyo", "TZ=JST-9"},
    {"Sydney", "TZ=AST-10ASDT,M10.1.0/2:00,M3.3.0/3:00"},
    {"Wellington", "TZ=NZST-12NZDT,M10.1.0/2:00,M3.3.0/3:00"},
};
static const int timeZoneCityCount = sizeof timeZoneCities / sizeof timeZoneCities[0];

// ---- Clock and sleeps ----

static int64_t microseconds(const struct timeval &tv) {
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t timeNowMs() {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int timeSleepPlan(uint64_t ms, struct timeval *timeout) {
    if (ms < 1000) {
        timeout->tv_sec = 0;
        timeout->tv_usec = suseconds_t(ms * 1000);
        return 0;
    }
    timeout->tv_sec = time_t(ms / 1000);
    timeout->tv_usec = suseconds_t((ms % 1000) * 1000);
    return 1;
}

void timeSleepMs(uint64_t ms) {
    struct timeval timeout;
    if (timeSleepPlan(ms, &timeout))
        select(0, NULL, NULL, NULL, &timeout);
    else
        usleep(useconds_t(timeout.tv_usec));
}

uint32_t timeClockResolutionNs() {
    static const int readings = 5000;
    struct timeval tv[readings];
    for (int i = 0; i < readings; i++)
        gettimeofday(&tv[i], NULL);
    int64_t best = 4000000000LL;
    for (int i = 1; i < readings; i++) {
        int64_t ns = (microseconds(tv[i]) - microseconds(tv[i - 1])) * 1000;
        if (ns > 0 && ns < best)
            best = ns;
    }
    return uint32_t(best);
}

uint32_t timeSleepResolutionNs() {
    struct timeval before, after;
    uint32_t longest = 0;
    gettimeofday(&before, NULL);
    for (int i = 0; i < 99; i++) {
        usleep(1);
        gettimeofday(&after, NULL);
        uint32_t ns = uint32_t((microseconds(after) - microseconds(before)) * 1000);
        if (ns > longest)
            longest = ns;
        before = after;
    }
    return longest;
}

// ---- Local time and UTC ----

// Local time minus UTC at instant t. The dates count too: by the clock
// fields alone a zone 12 hours behind UTC would read +12 hours whenever UTC
// is before noon.
static int utcOffsetAt(time_t t) {
    struct tm utc, local;
    struct tm *p = gmtime(&t);
    if (!p)
        return 0;
    utc = *p;
    p = localtime(&t);
    if (!p)
        return 0;
    local = *p;
    int days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year)
        days = local.tm_year < utc.tm_year ? -1 : 1;
    return days * 86400 + (local.tm_hour - utc.tm_hour) * 3600 +
           (local.tm_min - utc.tm_min) * 60 + (local.tm_sec - utc.tm_sec);
}

int timeUtcOffset() {
    return utcOffsetAt(time(NULL));
}

const char *timeFormatLocal(time_t seconds, const char *format) {
    char *text = msgRingAlloc(60);
    struct tm *tm = localtime(&seconds);
    if (!tm || !strftime(text, 60, format, tm))
        text[0] = '\0';
    return text;
}

const char *timeLocalText(time_t seconds) {
    char *text = msgRingAlloc(60);
    struct tm *tm = localtime(&seconds);
    if (!tm || !strftime(text, 60, "%Y-%m-%d %H:%M:%S", tm)) {
        text[0] = '\0';
        return text;
    }
    int offset = utcOffsetAt(seconds);
    unsigned a = unsigned(offset < 0 ? -offset : offset);
    size_t used = strlen(text);
    snprintf(text + used, 60 - used, " %c%02u:%02u", offset >= 0 ? '+' : '-',
             (a / 3600) % 24, (a / 60) % 60);
    return text;
}

time_t timeDayStart(time_t t, int z) {
    time_t shifted = t + z;
    struct tm *tm = gmtime(&shifted);
    if (!tm)
        return t;
    return t - (tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec);
}

time_t timeMakeChecked(struct tm *tm) {
    if (tm->tm_year < 0 || tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1)
        return -1;
    if (tm->tm_mday > timeDaysInMonth(tm->tm_mon + 1, tm->tm_year + 1900))
        return -1;
    if (unsigned(tm->tm_hour) > 23 || unsigned(tm->tm_min) > 59 || unsigned(tm->tm_sec) > 59)
        return -1;
    return mktime(tm);
}

// ---- Calendar steps ----

int timeDaysInMonth(int month, int year) {
    switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
        return 31;
    case 4: case 6: case 9: case 11:
        return 30;
    case 2:
        return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
    }
    logProblem("UNE", __FILE__, __LINE__);
    return 0;
}

// The broken-down local time of t, with daylight saving left to mktime so
// that a step across a switch lands on the wall-clock time asked for.
static bool localFields(time_t t, struct tm *out) {
    struct tm *tm = localtime(&t);
    if (!tm)
        return false;
    *out = *tm;
    out->tm_isdst = -1;
    return true;
}

static void stepMonth(struct tm *tm) {
    if (tm->tm_mon == 11) {
        tm->tm_mon = 0;
        tm->tm_year++;
    } else {
        tm->tm_mon++;
    }
}

static void stepDay(struct tm *tm) {
    if (++tm->tm_mday > timeDaysInMonth(tm->tm_mon + 1, tm->tm_year + 1900)) {
        tm->tm_mday = 1;
        stepMonth(tm);
    }
}

static void stepHour(struct tm *tm) {
    if (tm->tm_hour == 23) {
        tm->tm_hour = 0;
        stepDay(tm);
    } else {
        tm->tm_hour++;
    }
}

time_t timeDayEnd(time_t t) {
    struct tm tm;
    if (!localFields(t, &tm))
        return -1;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    return mktime(&tm);
}

time_t timeMonthStart(time_t t) {
    struct tm tm;
    if (!localFields(t, &tm))
        return -1;
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    return mktime(&tm);
}

time_t timeMonthEnd(time_t t) {
    struct tm tm;
    if (!localFields(t, &tm))
        return -1;
    stepMonth(&tm);
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    time_t next = mktime(&tm);
    return next == -1 ? -1 : next - 1;
}

time_t timeNextQuarterHour(time_t t) {
    struct tm tm;
    if (!localFields(t, &tm))
        return -1;
    tm.tm_sec = 0;
    tm.tm_min = (tm.tm_min + 15) / 15 * 15;
    if (tm.tm_min == 60) {
        tm.tm_min = 0;
        stepHour(&tm);
    }
    return mktime(&tm);
}

time_t timeNextHour(time_t t) {
    struct tm tm;
    if (!localFields(t, &tm))
        return -1;
    tm.tm_min = tm.tm_sec = 0;
    stepHour(&tm);
    return mktime(&tm);
}

time_t timeNextDay(time_t t) {
    struct tm tm;
    if (!localFields(t, &tm))
        return -1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    stepDay(&tm);
    return mktime(&tm);
}

// ---- Time zone by city ----

int timeSetZoneByCity(const char *city) {
    int difference = 1;
    for (int i = timeZoneCityCount - 1; i >= 0; i--) {
        difference = strcasecmp(city, timeZoneCities[i].city);
        if (difference == 0) {
            int result = putenv(const_cast<char *>(timeZoneCities[i].assignment));
            tzset();
            return result;
        }
    }
    return difference;
}

const char *timeNextCityName(const char *previous) {
    if (!previous)
        return timeZoneCities[0].city;
    for (int i = 0; i + 1 < timeZoneCityCount; i++) {
        if (timeZoneCities[i].city == previous)
            return timeZoneCities[i + 1].city;
    }
    return NULL;
}
