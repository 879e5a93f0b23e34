#include "common/time_text.h"

#include <fmt/format.h>

namespace quarnel::common {

namespace {

struct CivilDate {
  std::uint64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a date: the epoch is moved to 0000-03-01 so that
// the leap day ends a year, then split into 400-year eras of 146,097 days;
// months are counted from March. Only non-negative day counts reach here.
CivilDate civil_from_days(std::uint64_t days) {
  const std::uint64_t z = days + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;                                  // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                                 // [0, 11], March first
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string format_epoch_ms(std::uint64_t unix_ms) {
  constexpr std::uint64_t kMsPerDay = 86'400'000;
  const std::uint64_t days = unix_ms / kMsPerDay;
  const std::uint64_t in_day = unix_ms % kMsPerDay;
  const CivilDate date = civil_from_days(days);
  const std::uint64_t ms = in_day % 1000;
  const std::uint64_t secs = in_day / 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day, secs / 3600,
                     secs / 60 % 60, secs % 60, ms);
}

std::string format_utc_date(std::uint64_t unix_ms) {
  const CivilDate date = civil_from_days(unix_ms / 86'400'000);
  if (date.year > 9999) return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
  std::string out(10, '-');
  const auto two = [&](std::size_t at, unsigned v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  const auto year = static_cast<unsigned>(date.year);
  two(0, year / 100);
  two(2, year % 100);
  two(5, date.month);
  two(8, date.day);
  return out;
}

}  // namespace quarnel::common
