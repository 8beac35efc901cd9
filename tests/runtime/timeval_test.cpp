#include "runtime/timeval.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <vector>

#include "runtime/logging.h"
#include "support/scopedtz.h"

namespace {

const char *const parisRule = "CET-1CEST,M3.5.0/2:00,M10.5.0/3:00";

// Local time of the current zone, daylight saving decided by the library.
time_t local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

std::vector<std::string> problems;

void captureProblem(LogChannel *channel, const char *, int, const char *message) {
    if (channel == logProblemChannel)
        problems.push_back(message);
}

// Routes the log's problem entries into `problems` for one test.
class TimevalProblemLog : public ::testing::Test {
protected:
    void SetUp() override {
        if (!logProblemChannel) {
            static char program[] = "timeval_test";
            char *argv[] = {program, NULL};
            logInit(1, argv, "test", "test");
        }
        savedHook = logWriteHook;
        logWriteHook = captureProblem;
        logEnable(logProblemChannel);
        problems.clear();
    }
    void TearDown() override { logWriteHook = savedHook; }

    LogWriteHook *savedHook = NULL;
};

TEST_F(TimevalProblemLog, DaysInMonthFollowsTheLeapRuleAndReportsBadMonths) {
    struct Case {
        int month, year, days;
        bool reported;
    } cases[] = {
        {2, 1900, 28, false}, {2, 2000, 29, false}, {2, 2023, 28, false},
        {2, 2024, 29, false}, {1, 2023, 31, false}, {4, 2023, 30, false},
        {7, 2023, 31, false}, {8, 2023, 31, false}, {11, 2023, 30, false},
        {12, 2023, 31, false}, {0, 2023, 0, true},  {13, 2023, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.month << "/" << c.year);
        problems.clear();
        EXPECT_EQ(timeDaysInMonth(c.month, c.year), c.days);
        if (c.reported)
            EXPECT_EQ(problems, std::vector<std::string>{"UNE"});
        else
            EXPECT_TRUE(problems.empty());
    }
}

TEST(Timeval, MakeCheckedRejectsEveryFieldOutOfRange) {
    ScopedTz tz("UTC0");
    struct Case {
        const char *name;
        int year, month, day, hour, minute, second;
        time_t expected;
    } cases[] = {
        {"plain date", 2003, 1, 2, 10, 20, 30, 1041502830},
        {"leap day", 2024, 2, 29, 0, 0, 0, 1709164800},
        {"last second", 2023, 12, 31, 23, 59, 59, 1704067199},
        {"31 April", 2023, 4, 31, 0, 0, 0, -1},
        {"29 February 2023", 2023, 2, 29, 0, 0, 0, -1},
        {"day 0", 2023, 1, 0, 0, 0, 0, -1},
        {"month 13", 2023, 13, 1, 0, 0, 0, -1},
        {"month 0", 2023, 0, 1, 0, 0, 0, -1},
        {"hour 24", 2023, 1, 1, 24, 0, 0, -1},
        {"negative hour", 2023, 1, 1, -1, 0, 0, -1},
        {"minute 60", 2023, 1, 1, 0, 60, 0, -1},
        {"negative second", 2023, 1, 1, 0, 0, -1, -1},
        {"year before 1900", 1899, 1, 1, 0, 0, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct tm tm = {};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        EXPECT_EQ(timeMakeChecked(&tm), c.expected);
    }
}

typedef time_t Step(time_t);

struct StepCase {
    const char *name;
    Step *step;
    time_t from;
    time_t expected;
};

void checkSteps(const std::vector<StepCase> &cases) {
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.step(c.from), c.expected);
    }
}

TEST(Timeval, CalendarStepsCrossHourDayMonthAndYear) {
    ScopedTz tz("UTC0");
    checkSteps({
        {"quarter at 10:44:59", timeNextQuarterHour, local(2023, 5, 6, 10, 44, 59),
         local(2023, 5, 6, 10, 45)},
        {"quarter at 10:45:00", timeNextQuarterHour, local(2023, 5, 6, 10, 45),
         local(2023, 5, 6, 11, 0)},
        {"quarter at 10:00:30", timeNextQuarterHour, local(2023, 5, 6, 10, 0, 30),
         local(2023, 5, 6, 10, 15)},
        {"quarter at new year", timeNextQuarterHour, local(2023, 12, 31, 23, 50),
         local(2024, 1, 1)},
        {"hour into March", timeNextHour, local(2023, 2, 28, 23, 30), local(2023, 3, 1)},
        {"hour into leap day", timeNextHour, local(2024, 2, 28, 23, 10), local(2024, 2, 29)},
        {"hour mid-day", timeNextHour, local(2024, 2, 28, 13, 10, 5), local(2024, 2, 28, 14)},
        {"day at new year", timeNextDay, local(2023, 12, 31, 8), local(2024, 1, 1)},
        {"day end", timeDayEnd, local(2023, 6, 30, 8, 1, 2), local(2023, 6, 30, 23, 59, 59)},
        {"month start", timeMonthStart, local(2023, 6, 30, 8), local(2023, 6, 1)},
        {"month end February 2024", timeMonthEnd, local(2024, 2, 3, 4, 5, 6),
         local(2024, 2, 29, 23, 59, 59)},
        {"month end December", timeMonthEnd, local(2023, 12, 31, 23, 59, 59),
         local(2023, 12, 31, 23, 59, 59)},
    });
}

TEST(Timeval, CalendarStepsLandOnTheWallClockAcrossDaylightSaving) {
    ScopedTz tz(parisRule);
    // Summer time begins at 02:00 on 31 March 2024 and ends at 03:00 on
    // 27 October 2024.
    checkSteps({
        {"day end of the spring day", timeDayEnd, local(2024, 3, 31, 1),
         local(2024, 3, 31, 23, 59, 59)},
        {"month start from summer time", timeMonthStart, local(2024, 3, 31, 12),
         local(2024, 3, 1)},
        {"month end into winter time", timeMonthEnd, local(2024, 10, 20, 12),
         local(2024, 10, 31, 23, 59, 59)},
        {"next day after the autumn switch", timeNextDay, local(2024, 10, 27, 12),
         local(2024, 10, 28)},
    });
}

TEST(Timeval, UtcOffsetAndLocalTextFollowTheZone) {
    struct Case {
        const char *zone;
        int offset;
        const char *epochText;
    } cases[] = {
        {"UTC0", 0, "1970-01-01 00:00:00 +00:00"},
        {"IST-5:30", 19800, "1970-01-01 05:30:00 +05:30"},
        {"NST+3:30", -12600, "1969-12-31 20:30:00 -03:30"},
        {"AAA-12", 43200, "1970-01-01 12:00:00 +12:00"},
        {"BBB+12", -43200, "1969-12-31 12:00:00 -12:00"},
        {"CCC-14", 50400, "1970-01-01 14:00:00 +14:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedTz tz(c.zone);
        EXPECT_EQ(timeUtcOffset(), c.offset);
        EXPECT_STREQ(timeLocalText(0), c.epochText);
    }
}

TEST(Timeval, LocalTextShowsTheOffsetInForceAtThatTime) {
    ScopedTz tz(parisRule);
    EXPECT_STREQ(timeLocalText(1705320000), "2024-01-15 13:00:00 +01:00");
    EXPECT_STREQ(timeLocalText(1721044800), "2024-07-15 14:00:00 +02:00");
    EXPECT_STREQ(timeFormatLocal(1721044800, "%Y-%m-%dT%H:%M:%S"), "2024-07-15T14:00:00");
    EXPECT_STREQ(timeFormatLocal(1721044800, "%y-%m-%d"), "24-07-15");
}

TEST(Timeval, DayStartIsTakenInTheGivenZone) {
    const time_t noonUtc = 1705320000; // 2024-01-15 12:00:00 UTC
    struct Case {
        int zone;
        time_t expected;
    } cases[] = {
        {0, noonUtc - 12 * 3600},
        {43200, noonUtc},                  // already 16 January, 00:00
        {43199, noonUtc - 86399},          // still 15 January, 23:59:59
        {-3600, noonUtc - 11 * 3600},
        {-46800, noonUtc - 23 * 3600},     // 14 January, 23:00
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(timeDayStart(noonUtc, c.zone), c.expected);
    }
}

TEST(Timeval, SleepPlanSwitchesToSelectFromOneSecond) {
    struct Case {
        uint64_t ms;
        int usesSelect;
        long sec, usec;
    } cases[] = {
        {0, 0, 0, 0},         {1, 0, 0, 1000},      {999, 0, 0, 999000},
        {1000, 1, 1, 0},      {2500, 1, 2, 500000}, {86400001, 1, 86400, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        struct timeval tv = {-1, -1};
        EXPECT_EQ(timeSleepPlan(c.ms, &tv), c.usesSelect);
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
    }
}

TEST(Timeval, ClockReadsMillisecondsAndSleepsAtLeastAsAsked) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    int64_t reference = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    int64_t start = timeNowMs();
    EXPECT_GE(start, reference);
    EXPECT_LT(start - reference, 5000);
    timeSleepMs(30);
    EXPECT_GE(timeNowMs() - start, 29);
}

TEST(Timeval, ResolutionProbesReportNanosecondsOfMicrosecondSteps) {
    // Both are measured with gettimeofday, so they come in whole microseconds.
    uint32_t clock = timeClockResolutionNs();
    EXPECT_GE(clock, 1000u);
    EXPECT_LT(clock, 1000000000u);
    EXPECT_EQ(clock % 1000, 0u);
    uint32_t sleep = timeSleepResolutionNs();
    EXPECT_GE(sleep, 1000u);
    EXPECT_EQ(sleep % 1000, 0u);
}

TEST(Timeval, CityIteratorWalksTheTableByPointer) {
    std::vector<std::string> names;
    for (const char *name = timeNextCityName(NULL); name; name = timeNextCityName(name))
        names.push_back(name);
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names.front(), "Hawaii");
    EXPECT_EQ(names[5], "Rio de Janeiro");
    EXPECT_EQ(names.back(), "Wellington");
    std::string copy = "Hawaii";
    EXPECT_EQ(timeNextCityName(copy.c_str()), nullptr);
}

TEST(Timeval, ZoneByCityPutsTheRuleOrLeavesTzAlone) {
    ScopedTz tz("UTC0");
    struct Case {
        const char *city;
        bool found;
        const char *tz;
    } cases[] = {
        {"new york", true, "EST+5EDT,M4.1.0/2:00,M10.5.0/2:00"},
        {"TOKYO", true, "JST-9"},
        {"Rio de Janeiro", true, "EST3EDT,M10.3.0/0,M2.2.0/0"},
        {"Berlin", false, "UTC0"},
        {"", false, "UTC0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.city);
        setenv("TZ", "UTC0", 1);
        int result = timeSetZoneByCity(c.city);
        EXPECT_EQ(result == 0, c.found);
        EXPECT_STREQ(getenv("TZ"), c.tz);
    }
    setenv("TZ", "UTC0", 1);
    ASSERT_EQ(timeSetZoneByCity("Tokyo"), 0);
    EXPECT_EQ(timeUtcOffset(), 9 * 3600);
}

} // namespace
