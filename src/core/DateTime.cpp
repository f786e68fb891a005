// The date value model. Breaking down and composing go through the C
// library (localtime_r/mktime or gmtime_r/timegm), so time zones and
// daylight saving are the host's; the calendar tables are our own so that
// days of the year do not depend on it.
#include "core/DateTime.h"

#include <atomic>
#include <cmath>

#include "core/ValueText.h"

namespace {
std::atomic<bool> s_utc{false};
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
}  // namespace

void Date_SetUTC(bool utc) { s_utc.store(utc, std::memory_order_relaxed); }
bool Date_IsUTC() { return s_utc.load(std::memory_order_relaxed); }

int64_t Date_ToSeconds(double date) { return Real_TruncateToInt64((date - kDateUnixEpoch) * 86400.0); }

double Date_FromSeconds(int64_t seconds) { return (double(seconds) + 0.5) / 86400.0 + kDateUnixEpoch; }

bool Date_BreakDown(double date, std::tm* out)
{
    std::time_t t = std::time_t(Date_ToSeconds(date));
    *out = std::tm{};
    return (Date_IsUTC() ? gmtime_r(&t, out) : localtime_r(&t, out)) != nullptr;
}

int64_t Date_ComposeSeconds(std::tm* fields)
{
    fields->tm_isdst = -1;
    return int64_t(Date_IsUTC() ? timegm(fields) : mktime(fields));
}

std::tm Date_Now()
{
    std::tm tm{};
    std::time_t t = std::time(nullptr);
    if (Date_IsUTC())
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    return tm;
}

bool Date_IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 400 == 0 || year % 100 != 0); }

int Date_DaysInMonth(int month0, int64_t year)
{
    if (month0 < 0 || month0 > 11) return 0;
    return month0 == 1 && Date_IsLeapYear(year) ? 29 : kMonthDays[month0];
}

int Date_DayOfYear(const std::tm& fields)
{
    int64_t year = int64_t(fields.tm_year) + 1900;
    if (year < 0) return 0;
    int doy = 0;
    for (int m = 0; m < fields.tm_mon && m < 12; m++) doy += Date_DaysInMonth(m, year);
    return doy + fields.tm_mday;
}
