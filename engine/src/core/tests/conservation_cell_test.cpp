#include "core/conservation_cell.h"

#include <gtest/gtest.h>

namespace quarnel::core {
namespace {

TEST(ConservationCell, EmptyUntilPublishedThenTheLatestSampleWithItsListCounted) {
  clear_conservation_sample();
  EXPECT_EQ(read_conservation_snapshot(), std::nullopt);

  ConservationSample first;
  first.os_flows = 10;
  first.seen = 10;
  first.sampled_at_ms = 1'000;
  publish_conservation_sample(first);
  EXPECT_EQ(read_conservation_snapshot(), (ConservationSnapshot{10, 10, 0, 1'000}));

  ConservationSample second;
  second.os_flows = 12;
  second.seen = 9;
  second.unseen_flows.resize(3);
  second.sampled_at_ms = 31'000;
  publish_conservation_sample(second);  // replaces the first whole
  EXPECT_EQ(read_conservation_snapshot(), (ConservationSnapshot{12, 9, 3, 31'000}));

  clear_conservation_sample();
  EXPECT_EQ(read_conservation_snapshot(), std::nullopt);
}

}  // namespace
}  // namespace quarnel::core
