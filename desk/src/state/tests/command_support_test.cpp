#include "state/command_support.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarnel::state {
namespace {

TEST(LogDateInRange, InclusiveByteOrder) {
  struct Case {
    std::string date;
    bool in;
  };
  const std::vector<Case> cases = {
      {"2024-01-01", true},  {"2024-01-31", true}, {"2024-01-15", true}, {"2024-02-01", false},
      {"2023-12-31", false}, {"", false},          {"2024-01-01x", true},  // a longer text orders after its prefix
      {"2024-01-31x", false}, {"2024-01-3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(log_date_in_range("2024-01-01", "2024-01-31", c.date), c.in) << c.date;
  EXPECT_TRUE(log_date_in_range("", "", ""));
  EXPECT_FALSE(log_date_in_range("2024-02-01", "2024-01-01", "2024-01-15"));  // an empty range
  EXPECT_TRUE(log_date_in_range("\x7f", "\xff", "\x80"));                     // bytes compare unsigned
}

TEST(CanaryStatusRows, OneRowPerListenerInOrder) {
  const std::vector<CanaryListenerStatus> listeners = {
      {2222, true, std::nullopt, 3, "10.0.0.9:50000", 1'700'000'000'000},
      {2323, false, "address in use", 0, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(canary_status_rows(listeners),
            (std::vector<CanaryStatusRow>{{2222, true, std::nullopt, 3, "10.0.0.9:50000", 1'700'000'000'000},
                                          {2323, false, "address in use", 0, std::nullopt, std::nullopt}}));
  EXPECT_TRUE(canary_status_rows({}).empty());
}

TEST(OverBudgetGeoCountry, TrimmedAsciiUpperCaseExact) {
  struct Case {
    std::string code;
    bool over;
  };
  const std::vector<Case> cases = {
      {" us ", true}, {"Gb", true}, {"za", true}, {"\tDE\n", true}, {"USA", false}, {"U S", false},
      {"CN", false},  {"", false},  {"u", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_over_budget_geo_country(c.code), c.over) << c.code;
}

}  // namespace
}  // namespace quarnel::state
