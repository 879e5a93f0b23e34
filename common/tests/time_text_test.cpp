#include "common/time_text.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace quarnel::common {
namespace {

TEST(FormatEpochMs, KnownInstants) {
  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {86'399'999, "1970-01-01T23:59:59.999Z"},
      {86'400'000, "1970-01-02T00:00:00.000Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},   // a leap day of a year divisible by 400
      {951'868'800'000, "2000-03-01T00:00:00.000Z"},
      {4'102'444'799'999, "2099-12-31T23:59:59.999Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},  // 2100 is no leap year: 28 February, then 1 March
      {1'709'164'800'000, "2024-02-29T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},  // a five-digit year is not cut
  };
  for (const auto& c : cases) EXPECT_EQ(format_epoch_ms(c.ms), c.text) << c.ms;
}

// Every day of four centuries round-trips through the obvious day-by-day
// calendar walk, so each month boundary and leap rule is exercised.
TEST(FormatEpochMs, AgreesWithADayByDayWalk) {
  auto is_leap = [](unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const unsigned month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned year = 1970, month = 1, day = 1;
  for (std::uint64_t d = 0; d < 146'097; ++d) {
    const std::uint64_t ms = d * 86'400'000 + 43'200'007;
    char expect[40];
    std::snprintf(expect, sizeof expect, "%04u-%02u-%02uT12:00:00.007Z", year, month, day);
    ASSERT_EQ(format_epoch_ms(ms), expect) << d;
    // The date alone is the same day, and the day's last millisecond too.
    ASSERT_EQ(format_utc_date(ms), std::string(expect, 10)) << d;
    ASSERT_EQ(format_utc_date(d * 86'400'000 + 86'399'999), std::string(expect, 10)) << d;
    const unsigned last = month == 2 && is_leap(year) ? 29 : month_days[month - 1];
    if (++day > last) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
}

TEST(FormatEpochMs, LargestInputDoesNotOverflow) {
  const std::string text = format_epoch_ms(UINT64_MAX);
  EXPECT_EQ(text.back(), 'Z');
  EXPECT_EQ(text.substr(text.size() - 5), ".615Z");
}

TEST(FormatUtcDate, EdgesOfTheRange) {
  EXPECT_EQ(format_utc_date(0), "1970-01-01");
  EXPECT_EQ(format_utc_date(253'402'300'799'999), "9999-12-31");
  EXPECT_EQ(format_utc_date(253'402'300'800'000), "10000-01-01");
  EXPECT_EQ(format_utc_date(UINT64_MAX), format_epoch_ms(UINT64_MAX).substr(0, format_epoch_ms(UINT64_MAX).find('T')));
}

}  // namespace
}  // namespace quarnel::common
