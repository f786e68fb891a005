// Date and time builtins, called from bytecode, against Python's datetime
// (in UTC and in Europe/Berlin with its daylight-saving changes), plus the
// fixed cases of the calendar rules and the date texts.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "LibTestUtil.h"
#include "core/DateTime.h"

using namespace libtest;

namespace {

// Sets TZ for the duration of a test and the mode of the date builtins.
class DateTest : public LibTest {
protected:
    // Holds the TZ text seen at SetUp and means something only when hadTz is true. The flag is
    // separate because an unset TZ and an empty one are different states, and TearDown has to
    // restore the right one.
    std::string savedTz;
    bool hadTz = false;
    void SetUp() override
    {
        LibTest::SetUp();
        const char* tz = std::getenv("TZ");
        hadTz = tz != nullptr;
        if (tz) savedTz = tz;
    }
    void TearDown() override
    {
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own copy of the zone rules, so a changed TZ needs tzset before
        // local-time conversions are sure to follow it.
        tzset();
        Date_SetUTC(false);
        LibTest::TearDown();
    }
    // Moves the whole process to a zone and picks UTC or local mode for the builtins. A test calls
    // it before its first date call, and TearDown undoes both settings.
    void Zone(const char* tz, bool utc)
    {
        setenv("TZ", tz, 1);
        tzset();
        Date_SetUTC(utc);
    }
};

// Date values: calendar corners, the 2021 daylight-saving changes of
// Berlin (either side of 01:00 UTC on 28 March and 31 October), leap days,
// and a spread of times with fractions of a second.
std::vector<double> TableDates()
{
    std::vector<double> d;
    // timegm reads the fields as UTC whatever TZ says, so the table holds the same instants in the
    // UTC and the local test.
    auto utc = [](int y, int mo, int day, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = day;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return Date_FromSeconds(int64_t(timegm(&tm)));
    };
    d.push_back(utc(1970, 1, 1, 0, 0, 0));
    d.push_back(utc(2021, 1, 6, 12, 0, 0));
    d.push_back(utc(2021, 1, 7, 12, 0, 0));
    d.push_back(utc(2021, 1, 31, 10, 20, 30));
    d.push_back(utc(2020, 2, 29, 23, 59, 59));
    d.push_back(utc(2000, 2, 29, 5, 30, 0));
    // 2100 is not a leap year although it divides by 4, so this is the day after 28 February; 2000
    // in the row above does have a 29 February.
    d.push_back(utc(2100, 3, 1, 0, 0, 1));
    d.push_back(utc(2020, 12, 31, 23, 59, 59));
    // In Berlin this second is 01:59:59 and the next one, in the row below, is already 03:00:00.
    d.push_back(utc(2021, 3, 28, 0, 59, 59));
    d.push_back(utc(2021, 3, 28, 1, 0, 0));
    d.push_back(utc(2021, 3, 27, 1, 30, 0));  // plus a day lands in the skipped hour
    d.push_back(utc(2021, 10, 31, 0, 59, 59));
    d.push_back(utc(2021, 10, 31, 1, 0, 0));
    // 02:30 summer time in Berlin; a day later 02:30 happens twice, the counterpart of the skipped
    // hour above.
    d.push_back(utc(2021, 10, 30, 0, 30, 0));
    d.push_back(utc(1950, 6, 15, 8, 0, 0));
    // This is 2^31 seconds after 1970, one more than a signed 32-bit count can hold.
    d.push_back(utc(2038, 1, 19, 3, 14, 8));
    d.push_back(utc(2024, 2, 29, 0, 0, 0));
    // The values run from 36000 to about 71642 (i = 39: 36000 + 35533.81 + 108.45), roughly 1998
    // to 2096. The uneven steps give differing times of day.
    for (int i = 0; i < 40; i++) d.push_back(36000.0 + i * 911.123456789 + i * i * 0.0713);
    return d;
}

// One line of the oracle's output. The row is an index into the date list given to RunOracle, and
// the value stays text because it may be the word "skip".
struct Expected {
    std::string name;
    int amount;
    int row;
    std::string value;  // "skip" or a number
};

// Runs the oracle; an empty list with a message when Python is missing.
std::vector<Expected> RunOracle(const std::vector<double>& dates, const char* mode, std::string* problem)
{
    const char* tmp = std::getenv("KN_TEST_TMP");
    std::string dir = tmp ? tmp : "/tmp";
    std::system(("mkdir -p '" + dir + "'").c_str());
    // The process id keeps test programs running at the same time from overwriting each other's
    // input.
    std::string in = dir + "/dates_" + std::to_string(getpid()) + ".txt";
    {
        // The inner block closes the stream, which flushes the dates to disk before Python opens
        // the file.
        std::ofstream f(in);
        for (double d : dates) f << Num(d) << "\n";
    }
    // Standard error is folded into the pipe so that a failure message can quote what Python or
    // the shell printed.
    std::string cmd = std::string("python3 '") + KN_SOURCE_DIR + "/tests/builtins/date_oracle.py' '" + in + "' " + mode +
                      " Europe/Berlin 2>&1";
    std::vector<Expected> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *problem = "cannot start python3";
        return out;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // The output has been read to its end by now, so the child cannot be stuck on a full pipe.
    // pclose waits for it to finish, and after that the input file can go.
    int st = pclose(p);
    std::remove(in.c_str());
    // A missing python3 shows up here rather than at popen, because popen starts a shell and the
    // shell then exits with a non-zero status.
    if (st != 0) {
        *problem = "python3 failed: " + text.substr(0, 300);
        return out;
    }
    std::istringstream lines(text);
    // Reused for each line. Reading stops at the first line that does not give a name, two
    // integers and a value.
    Expected e;
    while (lines >> e.name >> e.amount >> e.row >> e.value) out.push_back(e);
    return out;
}

// Decides whether a missing oracle fails the test or skips it. The text must be exactly "true";
// CI=1 still counts as not required.
bool PythonRequired()
{
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// Replays each oracle line as a bytecode call and compares the printed results. It returns void
// because FAIL and GTEST_SKIP return from the function they stand in.
void CheckAgainstOracle(LibTest* t, const char* zone, const char* mode)
{
    (void)zone;
    std::vector<double> dates = TableDates();
    std::string problem;
    std::vector<Expected> expected = RunOracle(dates, mode, &problem);
    if (expected.empty()) {
        if (PythonRequired()) FAIL() << "the date oracle needs python3: " << problem;
        GTEST_SKIP() << "python3 unavailable: " << problem;
    }
    int checked = 0, skipped = 0;
    // Fields of each row as the oracle has them, for date_create_datetime.
    std::map<int, std::map<std::string, std::string>> fields;
    // Order matters: the getter lines of a row fill its fields, and date_create_datetime rebuilds
    // the date from them. If it came first, the lookups would yield empty strings and std::stod
    // would throw.
    for (const Expected& e : expected) {
        if (e.value == "skip") {
            skipped++;
            continue;
        }
        std::string date = D(dates[size_t(e.row)]);
        std::string call;
        if (e.name.rfind("date_inc_", 0) == 0) {
            call = Call(e.name, {date, D(e.amount)});
        } else if (e.name == "date_create_datetime") {
            auto& f = fields[e.row];
            call = Call(e.name, {D(std::max(std::stod(f["date_get_year"]), 1900.0)), D(std::stod(f["date_get_month"])),
                                 D(std::stod(f["date_get_day"])), D(std::stod(f["date_get_hour"])),
                                 D(std::stod(f["date_get_minute"])), D(std::stod(f["date_get_second"]))});
        } else if (e.name == "date_day_span" || e.name == "date_month_span" || e.name == "date_compare_date" ||
                   e.name == "date_compare_time") {
            // The second argument is the date of the row before, so the oracle must mark these
            // functions "skip" for row 0, where the index would be -1.
            call = Call(e.name, {date, D(dates[size_t(e.row - 1)])});
        } else {
            call = Call(e.name, {date});
            fields[e.row][e.name] = e.value;
        }
        std::string got = t->Eval(call);
        // The oracle's text goes through a double and Num, so "5" and "5.0" compare equal to what
        // Eval prints.
        double want = std::strtod(e.value.c_str(), nullptr);
        EXPECT_EQ(got, Num(want)) << mode << " " << e.name << "(" << Num(dates[size_t(e.row)]) << ", " << e.amount
                                  << ") row " << e.row;
        checked++;
    }
    // Guards against a run that passes because the oracle printed too little. With 57 dates, 2000
    // checks is about 35 for each date.
    EXPECT_GT(checked, 2000);
    EXPECT_LT(skipped, 60);
}

}  // namespace

TEST_F(DateTest, AgainstPythonInUtc)
{
    // TZ stays on Berlin while the mode is UTC, so a builtin that slipped into local time would be
    // an hour or two off and fail.
    Zone("Europe/Berlin", true);
    CheckAgainstOracle(this, "Europe/Berlin", "utc");
}

TEST_F(DateTest, AgainstPythonInBerlinLocalTime)
{
    Zone("Europe/Berlin", false);
    CheckAgainstOracle(this, "Europe/Berlin", "local");
}

TEST_F(DateTest, CalendarRulesAndMessages)
{
    Zone("UTC", true);
    // Day 25569 is 1 January 1970. The expected value for its first second lies half a second
    // later, at about 25569.0000058.
    const double jan1 = 25569 + 0.5 / 86400;
    // Overflowing days carry into the next month: 31 January 2021 plus a month is 31 February,
    // which becomes 3 March, and 29 February 2020 plus a year becomes 1 March 2021. Spans work on
    // fractions of a day, so 1 to 1.5 is 12 hours or 43200 seconds.
    std::vector<EvalCase> cases = {
        {Call("date_create_datetime", {D(1970), D(1), D(1), D(0), D(0), D(0)}), Num(jan1)},
        {Call("date_create_datetime", {D(1969), D(12), D(31), D(23), D(59), D(59)}),
         "error:invalid date conversion - dates earlier than 1 Jan 1970 will be incorrect"},
        {Call("date_create_datetime", {D(1800), D(1), D(1), D(0), D(0), D(0)}),
         Num(Date_FromSeconds(-2208988800LL))},  // years below 1900 are 1900
        {Call("date_get_day", {Call("date_inc_month", {Call("date_create_datetime", {D(2021), D(1), D(31), D(0), D(0), D(0)}), D(1)})}), "3"},
        {Call("date_get_month", {Call("date_inc_year", {Call("date_create_datetime", {D(2020), D(2), D(29), D(0), D(0), D(0)}), D(1)})}), "3"},
        {Call("date_get_hour_of_year", {Call("date_create_datetime", {D(2021), D(1), D(1), D(5), D(30), D(0)})}), "5"},
        {Call("date_get_second_of_year", {Call("date_create_datetime", {D(2021), D(1), D(2), D(0), D(0), D(1)})}), "86401"},
        {Call("date_valid_datetime", {D(1969), D(12), D(31), D(0), D(0), D(0)}), "0"},
        {Call("date_valid_datetime", {D(2000), D(2), D(29), D(23), D(59), D(59)}), "1"},
        {Call("date_valid_datetime", {D(1900), D(2), D(29), D(0), D(0), D(0)}), "0"},
        {Call("date_valid_datetime", {D(2001), D(2), D(29), D(0), D(0), D(0)}), "0"},
        {Call("date_valid_datetime", {D(2001), D(13), D(1), D(0), D(0), D(0)}), "0"},
        {Call("date_month_span", {D(1000), D(1365.25)}), "12"},
        {Call("date_year_span", {D(1365.25), D(1000)}), "1"},
        {Call("date_week_span", {D(0), D(14)}), "2"},
        {Call("date_hour_span", {D(1), D(1.5)}), "12"},
        {Call("date_minute_span", {D(1), D(1.5)}), "720"},
        {Call("date_second_span", {D(1), D(1.5)}), "43200"},
        {Call("date_compare_datetime", {D(2), D(1)}), "1"},
        {Call("date_compare_datetime", {D(1), D(2)}), "-1"},
        {Call("date_compare_datetime", {D(1), D(1)}), "0"},
        {Call("date_compare_date", {D(40000.2), D(40000.9)}), "0"},
        {Call("date_compare_time", {D(40000.25), D(40001.25)}), "0"},
        // Dates the host cannot break down.
        {Call("date_get_year", {D(1e300)}), "-1"},
        {Call("date_get_day_of_year", {D(NAN)}), "0"},
        {Call("date_days_in_year", {D(NAN)}), "365"},
        {Call("date_days_in_month", {D(-1e300)}), "0"},
        {Call("date_inc_day", {D(1e300), D(1)}), "-1"},
        {Call("date_date_of", {D(NAN)}), "-1"},
        {Call("date_compare_date", {D(NAN), D(NAN)}), "-1"},
        {Call("date_compare_time", {D(40000), D(1e300)}), "-1"},
        {Call("date_datetime_string", {D(1e300)}), "s:invalid time"},
        {Call("date_inc_second", {D(40000), D(2147483647)}), Num(Date_FromSeconds((40000 - 25569) * 86400LL + 2147483647LL))},
        {Call("date_set_timezone", {D(5)}) + "popz.v\n" + Call("date_get_timezone", {}), "1"},
        {Call("date_set_timezone", {D(0)}) + "popz.v\n" + Call("date_get_timezone", {}), "0"},
    };
    EXPECT_EVAL_TABLE(cases);
}

TEST_F(DateTest, TextsTodayAndCurrentVariables)
{
    Zone("UTC", true);
    // The expected texts below are the C locale's forms, such as month/day/two-digit year, so the
    // environment is pinned to it.
    setenv("LC_ALL", "C", 1);
    const double d = Date_FromSeconds(1612137845);  // 2021-02-01 00:04:05 UTC, a Monday
    EXPECT_EQ(Eval(Call("date_datetime_string", {D(d)})), "s:Mon Feb  1 00:04:05 2021");
    EXPECT_EQ(Eval(Call("date_date_string", {D(d)})), "s:02/01/21");
    EXPECT_EQ(Eval(Call("date_time_string", {D(d)})), "s:00:04:05");
    unsetenv("LC_ALL");
    // The text builtins must leave the process locale as it was, since it also governs number
    // formatting elsewhere in the program.
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(Eval(Call("date_is_today", {Call("date_current_datetime", {})})), "1");
    EXPECT_EQ(Eval(Call("date_is_today", {D(d)})), "0");
    // current_* read the same mode: in UTC their hour is the UTC hour.
    std::time_t now = std::time(nullptr);
    std::tm tm;
    gmtime_r(&now, &tm);
    std::tm got = Date_Now();
    EXPECT_EQ(got.tm_year, tm.tm_year);
    EXPECT_EQ(got.tm_hour, tm.tm_hour);
    // Dates count in days, so this allows three seconds between reading the clock above and the
    // builtin reading it.
    EXPECT_NEAR(std::stod(Eval(Call("date_current_datetime", {}))), Date_FromSeconds(now), 3.0 / 86400);
}
