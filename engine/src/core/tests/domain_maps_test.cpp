#include "core/domain_maps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace quarnel::core {
namespace {

using config::IpAddress;
using namespace std::chrono_literals;

IpAddress v4(std::uint32_t n) {
  return IpAddress::v4(static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n));
}

SharedText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(IpDomainMap, FreshLookupByAgeAndProcess) {
  auto clock = std::make_shared<common::ManualClock>();
  IpDomainMap map(clock, 4);
  const IpAddress a = v4(0x5DB8D822);
  map.insert(a, text("example.com"), 100);
  ASSERT_NE(map.lookup_fresh_domain(a, std::nullopt), nullptr);
  EXPECT_EQ(*map.lookup_fresh_domain(a, std::nullopt), "example.com");
  EXPECT_NE(map.lookup_fresh_domain(a, 100u), nullptr);
  EXPECT_EQ(map.lookup_fresh_domain(a, 200u), nullptr);  // another process asked
  EXPECT_EQ(map.lookup_fresh_domain(v4(1), std::nullopt), nullptr);
  clock->advance(1799s + 999ms);  // 1,799 whole seconds still count
  EXPECT_NE(map.lookup_fresh_domain(a, 100u), nullptr);
  clock->advance(1ms);
  EXPECT_EQ(map.lookup_fresh_domain(a, 100u), nullptr);
  EXPECT_EQ(map.lookup_fresh_domain(a, std::nullopt), nullptr);
  EXPECT_NE(map.lookup_domain(a), nullptr);  // still held, only too old for packets
}

TEST(IpDomainMap, InsertOverwritesTheWholeEntry) {
  auto clock = std::make_shared<common::ManualClock>();
  IpDomainMap map(clock, 4);
  const IpAddress a = v4(0x5DB8D822);
  map.insert(a, text("example.com"), 10);
  clock->advance(5s);
  map.insert(a, text("other.example"), 20);
  auto e = map.get(a);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e->domain, "other.example");
  EXPECT_EQ(e->pid, 20u);
  EXPECT_EQ(e->seen_mono_ns, clock->mono_ns());
  EXPECT_EQ(map.size(), 1u);
  ASSERT_NE(map.lookup_domain(a), nullptr);
  EXPECT_EQ(*map.lookup_domain(a), "other.example");
  EXPECT_EQ(map.lookup_domain(v4(1)), nullptr);
  // Same bytes, other family: another key.
  IpAddress six = a;
  six.family = IpAddress::Family::V6;
  EXPECT_EQ(map.lookup_domain(six), nullptr);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

TEST(IpDomainMap, FullMapDropsEntriesOfAtLeast1800SecondsFirst) {
  auto clock = std::make_shared<common::ManualClock>();
  IpDomainMap map(clock, 8);
  const SharedText name = text("bulk.example");
  std::uint32_t next = 1;
  for (int i = 0; i < 100; ++i) map.insert(v4(next++), name, 1);  // will be exactly 1,800 s old
  clock->advance(500ms);
  for (int i = 0; i < 50; ++i) map.insert(v4(next++), name, 2);   // will be 1,799.5 s old: kept
  clock->advance(1800s - 500ms);
  while (map.size() < IpDomainMap::kCapacity) map.insert(v4(next++), name, 3);
  ASSERT_EQ(map.size(), IpDomainMap::kCapacity);
  EXPECT_TRUE(map.get(v4(1)).has_value());

  map.insert(v4(next++), text("new.example"), 4);
  EXPECT_EQ(map.size(), IpDomainMap::kCapacity - 100 + 1);
  EXPECT_FALSE(map.get(v4(1)).has_value());
  EXPECT_FALSE(map.get(v4(100)).has_value());
  EXPECT_TRUE(map.get(v4(101)).has_value());
  EXPECT_TRUE(map.get(v4(150)).has_value());
  EXPECT_EQ(*map.get(v4(next - 1))->domain, "new.example");
}

TEST(IpDomainMap, FullMapWithNothingOldEnoughIsEmptied) {
  auto clock = std::make_shared<common::ManualClock>();
  IpDomainMap map(clock, 8);
  const SharedText name = text("young.example");
  std::uint32_t next = 1;
  while (map.size() < IpDomainMap::kCapacity - 1) map.insert(v4(next++), name, 1);
  clock->advance(1799s);
  map.insert(v4(next++), name, 1);  // the 32,768th goes in without a bound
  EXPECT_EQ(map.size(), IpDomainMap::kCapacity);
  map.insert(v4(next++), text("last.example"), 2);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(*map.get(v4(next - 1))->domain, "last.example");
}

TEST(PidDomainMap, EmptiedWhenFullAndOverwrittenPerProcess) {
  PidDomainMap map(8);
  map.insert(7, text("a.example"), text("1.1.1.1"));
  map.insert(7, text("b.example"), text("2.2.2.2;"));
  auto e = map.get(7);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e->domain, "b.example");
  EXPECT_EQ(*e->results, "2.2.2.2;");
  ASSERT_NE(map.lookup_domain(7), nullptr);
  EXPECT_EQ(*map.lookup_domain(7), "b.example");
  EXPECT_EQ(map.lookup_domain(8), nullptr);

  const SharedText name = text("n"), results = text("r");
  for (std::uint32_t pid = 100; map.size() < PidDomainMap::kCapacity; ++pid) map.insert(pid, name, results);
  EXPECT_EQ(map.size(), PidDomainMap::kCapacity);
  // There is no age rule: the next event empties the map first.
  map.insert(1, text("after.example"), text(""));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_FALSE(map.get(7).has_value());
  EXPECT_EQ(*map.get(1)->domain, "after.example");
}

TEST(DomainMaps, ClearEmptiesBothMapsAndRaisesTheirGenerations) {
  DomainMaps maps;
  maps.ip.insert(v4(0x01020304), text("x.example"), 1);
  maps.pid.insert(1, text("x.example"), text("1.2.3.4"));
  const auto ip_gen = maps.ip.generation(), pid_gen = maps.pid.generation();
  maps.clear();
  EXPECT_EQ(maps.ip.size(), 0u);
  EXPECT_EQ(maps.pid.size(), 0u);
  EXPECT_GT(maps.ip.generation(), ip_gen);
  EXPECT_GT(maps.pid.generation(), pid_gen);
}

}  // namespace
}  // namespace quarnel::core
