#include "core/conservation_cell.h"

#include <gtest/gtest.h>

namespace quarnel::core {
namespace {

TEST(ConservationCell, EmptyUntilPublishedThenTheLatestSampleWithItsListCounted) {
  ConservationCell cell;
  EXPECT_EQ(cell.snapshot(), std::nullopt);

  ConservationSample first;
  first.os_flows = 10;
  first.seen = 10;
  first.sampled_at_ms = 1'000;
  cell.publish(first);
  EXPECT_EQ(cell.snapshot(), (ConservationSnapshot{10, 10, 0, 1'000}));

  ConservationSample second;
  second.os_flows = 12;
  second.seen = 9;
  second.unseen_flows.resize(3);
  second.sampled_at_ms = 31'000;
  cell.publish(second);  // replaces the first whole
  EXPECT_EQ(cell.snapshot(), (ConservationSnapshot{12, 9, 3, 31'000}));
}

}  // namespace
}  // namespace quarnel::core
