// Date values of the script world: a double counting days since 30 December
// 1899 00:00 (25569 is 1 January 1970), broken down into calendar fields and
// composed again through the C library in one process-wide mode, local time
// (the default) or UTC. The date builtins and the current_* variables share
// the mode.
#pragma once
#include <cstdint>
#include <ctime>

constexpr double kDateUnixEpoch = 25569.0;

// true: UTC; false: local time.
void Date_SetUTC(bool utc);
bool Date_IsUTC();

// Seconds since 1970 of a date value, truncated toward zero (INT64_MIN for
// NaN and values beyond the 64-bit range).
int64_t Date_ToSeconds(double date);
// The date value of a second count; the half second keeps later truncation
// on the same second.
double Date_FromSeconds(int64_t seconds);
// Breaks a date down in the current mode; false when the host cannot.
bool Date_BreakDown(double date, std::tm* out);
// Composes the fields in the current mode with daylight saving left to the
// host (out-of-range fields are normalised). The seconds, -1 on failure.
int64_t Date_ComposeSeconds(std::tm* fields);
// The current time broken down in the current mode.
std::tm Date_Now();

// Calendar tables, independent of the host.
bool Date_IsLeapYear(int64_t year);
int Date_DaysInMonth(int month0, int64_t year);  // month 0..11
// Day of the year counted from 1 from the month table; 0 for negative years.
int Date_DayOfYear(const std::tm& fields);
