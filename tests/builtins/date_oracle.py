#!/usr/bin/env python3
"""Expected results of the date builtins, computed with Python's datetime.

Usage: date_oracle.py DATES_FILE utc|local ZONE
Reads one date value (days since 1899-12-30) per line and writes lines
"<builtin> <amount> <row> <value>" where value is a number, or "skip" when the
result depends on how the C library resolves a wall time that a daylight-saving
change makes ambiguous or skips.
"""
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

EPOCH = datetime(1970, 1, 1)
MONTHS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]


def leap(y):
    return y % 4 == 0 and (y % 400 == 0 or y % 100 != 0)


def month_days(m0, y):
    return 29 if m0 == 1 and leap(y) else MONTHS[m0]


def to_seconds(d):
    return int((d - 25569.0) * 86400.0)  # truncation toward zero


def from_seconds(s):
    return (s + 0.5) / 86400.0 + 25569.0


class Oracle:
    def __init__(self, utc, zone):
        self.utc = utc
        self.zone = timezone.utc if utc else ZoneInfo(zone)

    def fields(self, d):
        t = datetime.fromtimestamp(to_seconds(d), self.zone)
        return [t.year, t.month - 1, t.day, t.hour, t.minute, t.second, (t.weekday() + 1) % 7]

    def compose(self, year, mon0, day, hour, minute, sec):
        """Seconds of the fields normalised as the C library does; None when
        the wall time is ambiguous or does not exist in the zone."""
        year += mon0 // 12
        mon0 %= 12
        wall = datetime(year, mon0 + 1, 1) + timedelta(days=day - 1, hours=hour, minutes=minute, seconds=sec)
        if self.utc:
            return int((wall - EPOCH).total_seconds())
        a = wall.replace(tzinfo=self.zone, fold=0)
        b = wall.replace(tzinfo=self.zone, fold=1)
        if a.utcoffset() != b.utcoffset():
            return None
        back = datetime.fromtimestamp(a.timestamp(), self.zone).replace(tzinfo=None)
        if back != wall:
            return None
        return int(a.timestamp())


def doy(f):
    y, m0, d = f[0], f[1], f[2]
    return sum(month_days(m, y) for m in range(m0)) + d


def main():
    dates = [float(x) for x in open(sys.argv[1]).read().split()]
    o = Oracle(sys.argv[2] == "utc", sys.argv[3])
    out = []

    def put(name, amount, row, value):
        out.append("%s %d %d %s" % (name, amount, row, "skip" if value is None else repr(float(value))))

    for row, d in enumerate(dates):
        f = o.fields(d)
        y, m0, day, h, mi, s, wd = f
        put("date_get_year", 0, row, y)
        put("date_get_month", 0, row, m0 + 1)
        put("date_get_day", 0, row, day)
        put("date_get_hour", 0, row, h)
        put("date_get_minute", 0, row, mi)
        put("date_get_second", 0, row, s)
        put("date_get_weekday", 0, row, wd)
        dy = doy(f)
        put("date_get_day_of_year", 0, row, dy)
        put("date_get_week", 0, row, dy // 7)
        t = (dy - 1) * 86400 + h * 3600 + mi * 60 + s
        put("date_get_hour_of_year", 0, row, t // 3600)
        put("date_get_minute_of_year", 0, row, t // 60)
        put("date_get_second_of_year", 0, row, t)
        put("date_days_in_month", 0, row, month_days(m0, y))
        put("date_days_in_year", 0, row, 366 if leap(y) else 365)
        put("date_leap_year", 0, row, 1 if leap(y) else 0)

        def comp(fields):
            sec = o.compose(*fields)
            return None if sec is None else from_seconds(sec)

        put("date_date_of", 0, row, comp([y, m0, day, 0, 0, 0]))
        put("date_time_of", 0, row, comp([1970, 0, 1, h, mi, s]))
        for amount in (1, -1, 13, -40):
            put("date_inc_year", amount, row, comp([y + amount, m0, day, h, mi, s]))
            put("date_inc_month", amount, row, comp([y, m0 + amount, day, h, mi, s]))
            put("date_inc_week", amount, row, comp([y, m0, day + 7 * amount, h, mi, s]))
            put("date_inc_day", amount, row, comp([y, m0, day + amount, h, mi, s]))
            put("date_inc_hour", amount, row, comp([y, m0, day, h + amount, mi, s]))
            put("date_inc_minute", amount, row, comp([y, m0, day, h, mi + amount, s]))
            put("date_inc_second", amount, row, comp([y, m0, day, h, mi, s + amount]))
        # date_create_datetime from this date's own fields.
        put("date_create_datetime", 0, row, comp([max(y, 1900), m0, day, h, mi, s]))
        if row > 0:
            prev = dates[row - 1]
            put("date_day_span", 0, row, abs(d - prev))
            put("date_month_span", 0, row, abs(d - prev) * 0.03285420944558522)
            pf = o.fields(prev)
            kd = lambda g: g[2] + g[1] * 31 + (g[0] - 1900) * 366
            kt = lambda g: g[5] + g[4] * 60 + g[3] * 3600
            cmp = lambda a, b: 0 if a == b else (1 if a > b else -1)
            put("date_compare_date", 0, row, cmp(kd(f), kd(pf)))
            put("date_compare_time", 0, row, cmp(kt(f), kt(pf)))
    print("\n".join(out))


main()
