#include "bridge/engine/engine_components.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace quarnel::bridge {
namespace {

TEST(EngineComponents, TheFilterSharesTheCoresLifetimeAndTheFlagsAreRead) {
  bootstrap::EngineHandles handles;
  auto rules = std::make_shared<core::EngineRuleList>();
  handles.core = std::make_shared<bootstrap::EngineCore>(1, 60, rules, std::nullopt);
  handles.blocklist = std::make_shared<dns::BlocklistResolver>(nullptr);
  handles.initialised = std::make_shared<std::atomic<bool>>(true);
  handles.dns_proxy_ok = std::make_shared<std::atomic<bool>>(false);

  BridgeEngineComponents components = components_from_engine_handles(handles);
  EXPECT_EQ(components.flow_core.get(), &handles.core->filter);
  EXPECT_EQ(components.flow_core->rules, rules);
  ASSERT_TRUE(components.flow_core_lock);
  EXPECT_EQ(components.dns_blocklist, handles.blocklist);
  EXPECT_TRUE(components.engine_running);
  EXPECT_FALSE(components.dns_server_running);

  // The bridge's pointer keeps the core alive after the start-up's record goes.
  const core::PacketFilter* filter = components.flow_core.get();
  handles = {};
  EXPECT_EQ(components.flow_core.get(), filter);
  EXPECT_EQ(components.flow_core->shard_count(), 1u);
}

TEST(EngineComponents, AnEmptyStartUpRecordGivesNoCoreAndStoppedFlags) {
  const BridgeEngineComponents components = components_from_engine_handles(bootstrap::EngineHandles{});
  EXPECT_FALSE(components.flow_core);
  EXPECT_FALSE(components.flow_core_lock);
  EXPECT_FALSE(components.dns_blocklist);
  EXPECT_FALSE(components.engine_running);
  EXPECT_FALSE(components.dns_server_running);
}

}  // namespace
}  // namespace quarnel::bridge
