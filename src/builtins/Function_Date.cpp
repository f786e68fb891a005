// The date and time script builtins. Every calendar operation breaks the
// date value down in the selected mode (local time or UTC), works on the
// fields and composes them again, so month and year steps follow the host's
// normalisation (31 January plus a month is 3 March) and daylight saving.
#include "builtins/Function_Date.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <locale.h>

#include "core/Args.h"
#include "core/Code_Function.h"
#include "core/DateTime.h"
#include "core/Error_Raise.h"
#include "core/RValue.h"

namespace {

// Date values count days as doubles, and the builtins here read, shift, compare or format them.
// Work on calendar fields goes through BreakDownArg into a std::tm, changes or reads its fields,
// and goes back through Compose when a date is the result. Increment, GetField, Span, CompareKeys
// and DateText hold the shared logic, and the F_ functions mostly choose a field, factor, key or
// format for them. The mode set by date_set_timezone is shared state, so the same date value can
// give other fields after it changes. The table at the end binds script names to these functions,
// and Date_ProvideBuiltins registers it.
inline void Real(RValue& r, double d) { RValue_InitReal(&r, d); }

// False means the date has no calendar fields. Callers pass an uninitialised tm, so they must test
// the result before reading any field.
bool BreakDownArg(RValue* args, int32_t i, std::tm* tm) { return Date_BreakDown(Arg_GetReal(args, i), tm); }

// The composed fields as a date value; a failed composition gives the date
// of -1 seconds, as the host reports failure with that value.
double Compose(std::tm* tm) { return Date_FromSeconds(Date_ComposeSeconds(tm)); }

void F_DateCurrentDatetime(RValue& r, CInstance*, CInstance*, int32_t, RValue*)
{
    // Seconds since 1970 convert straight to a date value with no calendar fields involved, so the
    // local or UTC mode plays no part here.
    Real(r, Date_FromSeconds(int64_t(std::time(nullptr))));
}

void F_DateCreateDatetime(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    // Set first, so that the error path below still leaves a real 0 in r. The success path then
    // only has to overwrite r.val.
    Real(r, 0);
    int32_t year = Arg_GetInt32(args, 0);
    std::tm tm{};
    // tm_year counts from 1900, and earlier years are raised to 1900: 1850 gives 0 and 2024 gives
    // 124. Months lose 1 on the next line because tm_mon runs from 0 to 11.
    tm.tm_year = (year < 1900 ? 1900 : year) - 1900;
    tm.tm_mon = Arg_GetInt32(args, 1) - 1;
    tm.tm_mday = Arg_GetInt32(args, 2);
    tm.tm_hour = Arg_GetInt32(args, 3);
    tm.tm_min = Arg_GetInt32(args, 4);
    tm.tm_sec = Arg_GetInt32(args, 5);
    int64_t s = Date_ComposeSeconds(&tm);
    if (s == -1) {
        Error_Raise("invalid date conversion - dates earlier than 1 Jan 1970 will be incorrect");
        return;
    }
    r.val = Date_FromSeconds(s);
}

void F_DateValidDatetime(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    int32_t year = Arg_GetInt32(args, 0), month = Arg_GetInt32(args, 1), day = Arg_GetInt32(args, 2);
    int32_t hour = Arg_GetInt32(args, 3), minute = Arg_GetInt32(args, 4), second = Arg_GetInt32(args, 5);
    // The order matters: the month is known to be 1 to 12 before month - 1 is passed on as a month
    // index from 0 to 11. The year bound is 1970, stricter than date_create_datetime, which
    // accepts earlier years. For 29 February 2023 the day exceeds 28 and the result is 0.
    bool ok = year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= Date_DaysInMonth(month - 1, year) &&
              hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
    Real(r, ok ? 1 : 0);
}

enum Field { kYear, kMonth, kWeek, kDay, kHour, kMinute, kSecond };

// Moves one field of the date and lets composition normalise the rest. November is tm_mon 10, so
// three months more make 13, which normalises to February of the next year. A date that cannot be
// broken down gives the plain number -1, while a refused step gives the date value of -1 seconds.
void Increment(RValue& r, RValue* args, Field field)
{
    Real(r, -1);
    std::tm tm;
    bool ok = BreakDownArg(args, 0, &tm);
    int32_t amount = Arg_GetInt32(args, 1);
    if (!ok) return;
    // Fields are ints: a step past their range is refused rather than wrapped.
    auto add = [&](int& f, int64_t n) {
        // The sum of two values in int range, or of an int and a week step, fits in 64 bits, so
        // the range test itself cannot overflow. On refusal f keeps its old value.
        int64_t v = int64_t(f) + n;
        if (v > INT32_MAX || v < INT32_MIN) return false;
        f = int(v);
        return true;
    };
    bool added = true;
    switch (field) {
    case kYear: added = add(tm.tm_year, amount); break;
    case kMonth: added = add(tm.tm_mon, amount); break;
    // Widened before multiplying: 400000000 weeks are 2800000000 days, which would overflow an
    // int32 product but is simply refused by add.
    case kWeek: added = add(tm.tm_mday, int64_t(amount) * 7); break;
    case kDay: added = add(tm.tm_mday, amount); break;
    case kHour: added = add(tm.tm_hour, amount); break;
    case kMinute: added = add(tm.tm_min, amount); break;
    case kSecond: added = add(tm.tm_sec, amount); break;
    }
    r.val = added ? Compose(&tm) : Date_FromSeconds(-1);
}
void F_DateIncYear(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Increment(r, args, kYear); }
void F_DateIncMonth(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Increment(r, args, kMonth); }
void F_DateIncWeek(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Increment(r, args, kWeek); }
void F_DateIncDay(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Increment(r, args, kDay); }
void F_DateIncHour(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Increment(r, args, kHour); }
void F_DateIncMinute(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Increment(r, args, kMinute); }
void F_DateIncSecond(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Increment(r, args, kSecond); }

// A field of the broken-down date, or `failed` when it cannot be had.
template <typename Get>
void GetField(RValue& r, RValue* args, double failed, Get get)
{
    // The getter runs only after a successful breakdown, so it never sees unset fields. The
    // failure value differs by caller: -1 for most single fields, 0 for the of-year figures, and
    // 365 for the days in a year.
    std::tm tm;
    Real(r, BreakDownArg(args, 0, &tm) ? double(get(tm)) : failed);
}
void F_DateGetYear(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    // Widened to 64 bits because tm_year may lie near the top of the int range, where adding 1900
    // would overflow.
    GetField(r, args, -1, [](const std::tm& t) { return int64_t(t.tm_year) + 1900; });
}
void F_DateGetMonth(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, -1, [](const std::tm& t) { return t.tm_mon + 1; });
}
void F_DateGetDay(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, -1, [](const std::tm& t) { return t.tm_mday; });
}
void F_DateGetHour(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, -1, [](const std::tm& t) { return t.tm_hour; });
}
void F_DateGetMinute(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, -1, [](const std::tm& t) { return t.tm_min; });
}
void F_DateGetSecond(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, -1, [](const std::tm& t) { return t.tm_sec; });
}
void F_DateGetWeekday(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    // Numbered as in std::tm, from 0 for Sunday to 6 for Saturday.
    GetField(r, args, -1, [](const std::tm& t) { return t.tm_wday; });
}
void F_DateGetWeek(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    // Whole weeks by integer division of the day number, not an ISO week: day 6 gives 0, day 7
    // gives 1 and day 365 gives 52.
    GetField(r, args, -1, [](const std::tm& t) { return Date_DayOfYear(t) / 7; });
}
void F_DateGetDayOfYear(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, 0, [](const std::tm& t) { return Date_DayOfYear(t); });
}
int32_t SecondOfYear(const std::tm& t)
{
    return (Date_DayOfYear(t) - 1) * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}
void F_DateGetHourOfYear(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, 0, [](const std::tm& t) { return SecondOfYear(t) / 3600; });
}
void F_DateGetMinuteOfYear(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, 0, [](const std::tm& t) { return SecondOfYear(t) / 60; });
}
void F_DateGetSecondOfYear(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, 0, [](const std::tm& t) { return SecondOfYear(t); });
}

// Date values are in days, so the factor is units per day. The absolute difference makes argument
// order irrelevant, and fractions are kept: dates 36 hours apart differ by 1.5, which gives 36
// hours. No calendar is consulted.
void Span(RValue& r, RValue* args, double factor)
{
    double a = Arg_GetReal(args, 0);
    double b = Arg_GetReal(args, 1);
    Real(r, std::fabs(a - b) * factor);
}
// The factor is 1 / 365.25, an average year, so 365 days give about 0.9993 rather than 1. The
// month factor below is twelve times this one.
void F_DateYearSpan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Span(r, args, 0.0027378507871321013); }
void F_DateMonthSpan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Span(r, args, 0.03285420944558522); }
void F_DateWeekSpan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Span(r, args, 0.14285714285714285); }
void F_DateDaySpan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Span(r, args, 1.0); }
void F_DateHourSpan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Span(r, args, 24.0); }
void F_DateMinuteSpan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Span(r, args, 1440.0); }
void F_DateSecondSpan(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { Span(r, args, 86400.0); }

inline double Compare(int64_t a, int64_t b) { return a == b ? 0 : (a > b ? 1 : -1); }

void F_DateCompareDatetime(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    // The raw values are compared, fractions of a second included, with no tolerance and no
    // breakdown, so the time zone mode has no influence.
    double a = Arg_GetReal(args, 0);
    double b = Arg_GetReal(args, 1);
    Real(r, a == b ? 0 : (a > b ? 1 : -1));
}
// Compares keys of the two broken-down dates; a date the host cannot break
// down is neither equal nor greater.
template <typename Key>
void CompareKeys(RValue& r, RValue* args, Key key)
{
    // Both dates are broken down before either key is taken, and a failure of either one gives -1.
    // That result alone therefore does not prove that the first date is earlier.
    std::tm a, b;
    bool okA = BreakDownArg(args, 0, &a);
    bool okB = BreakDownArg(args, 1, &b);
    Real(r, okA && okB ? Compare(key(a), key(b)) : -1);
}
void F_DateCompareDate(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    CompareKeys(r, args, [](const std::tm& t) { return int64_t(t.tm_mday) + t.tm_mon * 31 + int64_t(t.tm_year) * 366; });
}
void F_DateCompareTime(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    // The key is seconds since midnight, so the calendar day is ignored: 01:00:05 gives 3605 on
    // any date.
    CompareKeys(r, args, [](const std::tm& t) { return int64_t(t.tm_sec) + t.tm_min * 60 + t.tm_hour * 3600; });
}

void F_DateDateOf(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    std::tm tm;
    if (!BreakDownArg(args, 0, &tm)) {
        Real(r, -1);
        return;
    }
    // Clearing the fields rather than truncating the number gives midnight in the selected mode,
    // which in local time need not be a whole date value.
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    Real(r, Compose(&tm));
}
void F_DateTimeOf(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    std::tm tm;
    if (!BreakDownArg(args, 0, &tm)) {
        Real(r, -1);
        return;
    }
    // Moves the time of day to 1 January 1970 and leaves hour, minute and second alone. tm_mon
    // starts at 0 and tm_year at 1900, hence 0 and 70.
    tm.tm_mday = 1;
    tm.tm_mon = 0;
    tm.tm_year = 70;
    Real(r, Compose(&tm));
}

// strftime under the environment's locale, held by this thread only.
void DateText(RValue& r, RValue* args, const char* format)
{
    RValue_InitStringN(&r, "", 0);
    r.flags = 0;
    std::tm tm;
    char buf[1024];
    // Stays in place when the date cannot be broken down, so scripts get this text rather than an
    // error.
    const char* text = "invalid time";
    if (BreakDownArg(args, 0, &tm)) {
        // The empty name selects the locale from the environment. If that one is not available the
        // "C" locale is tried, and if that fails too, plain strftime uses the locale in force.
        locale_t loc = newlocale(LC_ALL_MASK, "", locale_t(0));
        if (!loc) loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
        size_t n = loc ? strftime_l(buf, sizeof buf, format, &tm, loc) : std::strftime(buf, sizeof buf, format, &tm);
        if (loc) freelocale(loc);
        // strftime returns 0 and leaves the buffer unspecified when the text does not fit. Ending
        // it at n turns that case into an empty string.
        buf[n < sizeof buf ? n : sizeof buf - 1] = 0;
        text = buf;
    }
    RValue_SetString(&r, text);
}
void F_DateDatetimeString(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DateText(r, args, "%c"); }
void F_DateDateString(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DateText(r, args, "%x"); }
void F_DateTimeString(RValue& r, CInstance*, CInstance*, int32_t, RValue* args) { DateText(r, args, "%X"); }

void F_DateDaysInMonth(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, 0, [](const std::tm& t) { return Date_DaysInMonth(t.tm_mon, int64_t(t.tm_year) + 1900); });
}
void F_DateDaysInYear(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, 365, [](const std::tm& t) { return Date_IsLeapYear(int64_t(t.tm_year) + 1900) ? 366 : 365; });
}
void F_DateLeapYear(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    GetField(r, args, 0, [](const std::tm& t) { return Date_IsLeapYear(int64_t(t.tm_year) + 1900) ? 1 : 0; });
}
void F_DateIsToday(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    // The year must match as well as tm_yday, since day numbers repeat each year. The ok test
    // comes first so that an unfilled tm is never read.
    std::tm tm;
    bool ok = BreakDownArg(args, 0, &tm);
    std::tm now = Date_Now();
    Real(r, ok && tm.tm_year == now.tm_year && tm.tm_mon == now.tm_mon && tm.tm_yday == now.tm_yday ? 1 : 0);
}
void F_DateSetTimezone(RValue& r, CInstance*, CInstance*, int32_t, RValue* args)
{
    // Any nonzero integer selects UTC. The setting persists and affects later breakdowns and
    // compositions, not date values already held by scripts.
    Date_SetUTC(Arg_GetInt32(args, 0) != 0);
    Real(r, 0);
}
void F_DateGetTimezone(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { Real(r, Date_IsUTC() ? 1 : 0); }

// Binds each script name to its function. A new builtin needs an entry here and a higher count in
// the assertion below.
const BuiltinImpl kFunctionDateImpls[] = {
    {"date_current_datetime", F_DateCurrentDatetime},
    {"date_create_datetime", F_DateCreateDatetime},
    {"date_valid_datetime", F_DateValidDatetime},
    {"date_inc_year", F_DateIncYear},
    {"date_inc_month", F_DateIncMonth},
    {"date_inc_week", F_DateIncWeek},
    {"date_inc_day", F_DateIncDay},
    {"date_inc_hour", F_DateIncHour},
    {"date_inc_minute", F_DateIncMinute},
    {"date_inc_second", F_DateIncSecond},
    {"date_get_year", F_DateGetYear},
    {"date_get_month", F_DateGetMonth},
    {"date_get_week", F_DateGetWeek},
    {"date_get_day", F_DateGetDay},
    {"date_get_hour", F_DateGetHour},
    {"date_get_minute", F_DateGetMinute},
    {"date_get_second", F_DateGetSecond},
    {"date_get_weekday", F_DateGetWeekday},
    {"date_get_day_of_year", F_DateGetDayOfYear},
    {"date_get_hour_of_year", F_DateGetHourOfYear},
    {"date_get_minute_of_year", F_DateGetMinuteOfYear},
    {"date_get_second_of_year", F_DateGetSecondOfYear},
    {"date_year_span", F_DateYearSpan},
    {"date_month_span", F_DateMonthSpan},
    {"date_week_span", F_DateWeekSpan},
    {"date_day_span", F_DateDaySpan},
    {"date_hour_span", F_DateHourSpan},
    {"date_minute_span", F_DateMinuteSpan},
    {"date_second_span", F_DateSecondSpan},
    {"date_compare_datetime", F_DateCompareDatetime},
    {"date_compare_date", F_DateCompareDate},
    {"date_compare_time", F_DateCompareTime},
    {"date_date_of", F_DateDateOf},
    {"date_time_of", F_DateTimeOf},
    {"date_datetime_string", F_DateDatetimeString},
    {"date_date_string", F_DateDateString},
    {"date_time_string", F_DateTimeString},
    {"date_days_in_month", F_DateDaysInMonth},
    {"date_days_in_year", F_DateDaysInYear},
    {"date_leap_year", F_DateLeapYear},
    {"date_is_today", F_DateIsToday},
    {"date_set_timezone", F_DateSetTimezone},
    {"date_get_timezone", F_DateGetTimezone},
};
static_assert(sizeof kFunctionDateImpls / sizeof kFunctionDateImpls[0] == 43, "the date family has 43 builtins");

}  // namespace

// The rest of the code sits in an unnamed namespace, so this is the one entry point other source
// files can link to.
void Date_ProvideBuiltins() { Builtin_Provide(kFunctionDateImpls); }
