// runtime/timeval.h - the clock and the calendar: the millisecond clock of
// the event loop, sleeps, the local-time texts of the log, the offset of
// local time from UTC and calendar steps (month lengths, day, month, hour and
// quarter-hour boundaries), plus a small table of city time zones.
//
// Seconds are the platform's time_t; milliseconds are signed 64-bit. Every
// local-time conversion goes through localtime/gmtime/mktime and so follows
// the process's current TZ. Those share one broken-down-time record of the C
// library: call the calendar functions from the main thread. The texts live
// in the message ring (runtime/memory.h) and may be used from any thread.
#pragma once
#include <cstdint>
#include <ctime>

struct timeval;

// ---- Clock and sleeps ----

// Milliseconds since the epoch (gettimeofday): the event loop's time base.
int64_t timeNowMs();
// Sleeps; a signal ends the sleep early and nothing is retried.
void timeSleepMs(uint64_t ms);
// How timeSleepMs sleeps: 1 when it uses select() with *timeout (1000 ms or
// more, where usleep would refuse the count), 0 when it uses usleep() of
// timeout->tv_usec microseconds.
int timeSleepPlan(uint64_t ms, struct timeval *timeout);
// Smallest step of gettimeofday seen over 5000 readings, in ns;
// 4000000000 when the clock never moved.
uint32_t timeClockResolutionNs();
// Longest of 99 usleep(1) calls, in ns.
uint32_t timeSleepResolutionNs();

// ---- Local time and UTC ----

// Local time minus UTC now, in seconds (-43200 for a zone 12 hours behind,
// whatever the hour).
int timeUtcOffset();
// strftime of the local time in a 60-byte ring slice ("" when the time cannot
// be broken down).
const char *timeFormatLocal(time_t seconds, const char *format);
// "YYYY-MM-DD hh:mm:ss +hh:mm": the local time and its offset from UTC at
// that time (so a winter date shows the winter offset in summer too).
const char *timeLocalText(time_t seconds);
// The instant at which the day containing t began in a zone z seconds ahead
// of UTC.
time_t timeDayStart(time_t t, int z);
// mktime of a broken-down time after checking every field (year >= 1900,
// month 0..11, day within its month, hour 0..23, minute and second 0..59);
// -1 when a field is out of range. mktime normalises *tm as usual.
time_t timeMakeChecked(struct tm *tm);

// ---- Calendar steps (seconds in, seconds out, in local time) ----

// Days of month 1..12 of a year (Gregorian leap rule); any other month
// reports "UNE" on the problem channel and gives 0.
int timeDaysInMonth(int month, int year);
// 23:59:59 of the same local day.
time_t timeDayEnd(time_t t);
// 00:00:00 on day 1 of the same local month.
time_t timeMonthStart(time_t t);
// The last second of the local month.
time_t timeMonthEnd(time_t t);
// The next full quarter hour strictly after the current minute's quarter
// (10:00:30 gives 10:15:00, 10:45:00 gives 11:00:00).
time_t timeNextQuarterHour(time_t t);
// The start of the next local hour.
time_t timeNextHour(time_t t);
// 00:00:00 of the next local day.
time_t timeNextDay(time_t t);

// ---- Time zone by city ----

// Sets TZ to the rule of the named city (case-insensitive) with putenv and
// returns putenv's result (0 on success); a name in no row changes nothing
// and gives a non-zero value.
int timeSetZoneByCity(const char *city);
// Walks the city names: NULL gives the first; one of the table's own name
// pointers gives the next; the last name, or any other pointer, gives NULL.
const char *timeNextCityName(const char *previous);
