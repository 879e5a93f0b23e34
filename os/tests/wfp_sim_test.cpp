#include "os/wfp_sim.h"

#include <gtest/gtest.h>

namespace quarnel::os {
namespace {

namespace st = wfp_status;

const WfpGuid kSub = *WfpGuid::parse("{9f1c7e42-3b6a-4d51-8e2f-5a0c9d7b13f4}");
const WfpGuid kOther = *WfpGuid::parse("{00000000-0000-0000-0000-0000000000aa}");

class SimWfpTest : public ::testing::Test {
 protected:
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  SimulatedWfpEngine wfp_{clock_};

  WfpHandle open(bool dynamic) {
    WfpHandle h = 0;
    EXPECT_EQ(wfp_.engine_open(WfpSessionRecord{dynamic ? kWfpSessionFlagDynamic : 0u}, h), st::kOk);
    return h;
  }
  static WfpSublayerRecord sublayer(const WfpGuid& key, std::uint16_t weight, std::uint32_t flags = 0) {
    return WfpSublayerRecord{key, "sub", flags, weight};
  }
  static WfpFilterRecord filter(const WfpGuid& sub, WfpLayer layer, WfpActionType action,
                                std::vector<WfpCondition> conds, std::optional<std::uint8_t> weight = std::nullopt) {
    WfpFilterRecord f;
    f.display_name = "f";
    f.layer = layer;
    f.sublayer_key = sub;
    f.action = action;
    f.conditions = std::move(conds);
    f.weight = weight;
    return f;
  }
  static WfpCondition port(std::uint16_t p) {
    return {WfpConditionField::IpRemotePort, WfpMatch::Equal, WfpValue::uint16(p)};
  }
  static WfpConnectAttempt attempt(std::uint16_t remote_port, std::optional<std::string> app = std::nullopt) {
    WfpConnectAttempt a;
    a.app_path = std::move(app);
    a.local_addr = {192, 168, 1, 10};
    a.local_port = 50000;
    a.remote_addr = {203, 0, 113, 7};
    a.remote_port = remote_port;
    return a;
  }
};

TEST(WfpGuidTest, ParsesAndPrintsBracedText) {
  const auto g = WfpGuid::parse("{9F1C7E42-3B6A-4D51-8E2F-5A0C9D7B13F4}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->text(), "{9f1c7e42-3b6a-4d51-8e2f-5a0c9d7b13f4}");
  EXPECT_FALSE(g->is_zero());
  EXPECT_TRUE(WfpGuid{}.is_zero());
  for (auto bad : {"9f1c7e42-3b6a-4d51-8e2f-5a0c9d7b13f4", "{9f1c7e42-3b6a-4d51-8e2f-5a0c9d7b13fg}",
                   "{9f1c7e423b6a-4d51-8e2f-5a0c9d7b13f4-}"})
    EXPECT_FALSE(WfpGuid::parse(bad)) << bad;
}

TEST_F(SimWfpTest, DynamicSessionObjectsVanishAtClose) {
  const auto dyn = open(true);
  const auto plain = open(false);
  ASSERT_EQ(wfp_.sublayer_add(dyn, sublayer(kSub, 0x8000)), st::kOk);
  EXPECT_EQ(wfp_.sublayer_add(plain, sublayer(kSub, 0x8000)), st::kAlreadyExists);
  std::uint64_t id1 = 0, id2 = 0;
  ASSERT_EQ(wfp_.filter_add(dyn, filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {port(1)}), id1), st::kOk);
  ASSERT_EQ(wfp_.filter_add(plain, filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {port(2)}), id2), st::kOk);
  EXPECT_NE(id1, id2);
  ASSERT_EQ(wfp_.filters().size(), 2u);
  EXPECT_EQ(wfp_.filters()[0].owner, dyn);

  ASSERT_EQ(wfp_.engine_close(dyn), st::kOk);
  const auto left = wfp_.filters();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].record.filter_id, id2);
  EXPECT_TRUE(wfp_.sublayers().empty());  // the sublayer belonged to the dynamic session
  EXPECT_EQ(wfp_.engine_close(dyn), st::kInvalidHandle);
  EXPECT_EQ(wfp_.open_handles(), 1u);
}

TEST_F(SimWfpTest, PersistenceRulesOfSessionsAndRestart) {
  const auto dyn = open(true);
  EXPECT_EQ(wfp_.sublayer_add(dyn, sublayer(kSub, 1, kWfpSublayerFlagPersistent)), st::kDynamicSessionInProgress);
  const auto plain = open(false);
  ASSERT_EQ(wfp_.sublayer_add(plain, sublayer(kSub, 1, kWfpSublayerFlagPersistent)), st::kOk);
  auto f = filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {port(1)});
  f.flags = kWfpFilterFlagPersistent;
  std::uint64_t id = 0;
  EXPECT_EQ(wfp_.filter_add(dyn, f, id), st::kDynamicSessionInProgress);
  ASSERT_EQ(wfp_.filter_add(plain, f, id), st::kOk);
  f.flags = 0;
  std::uint64_t volatile_id = 0;
  ASSERT_EQ(wfp_.filter_add(plain, f, volatile_id), st::kOk);
  wfp_.restart_service();
  ASSERT_EQ(wfp_.filters().size(), 1u);
  EXPECT_EQ(wfp_.filters()[0].record.filter_id, id);
  EXPECT_EQ(wfp_.sublayers().size(), 1u);
  EXPECT_EQ(wfp_.open_handles(), 0u);
}

TEST_F(SimWfpTest, AddChecksSublayerWeightAndHandle) {
  const auto h = open(false);
  std::uint64_t id = 0;
  EXPECT_EQ(wfp_.filter_add(h, filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {port(1)}), id),
            st::kSublayerNotFound);
  ASSERT_EQ(wfp_.sublayer_add(h, sublayer(kSub, 1)), st::kOk);
  EXPECT_EQ(wfp_.filter_add(h, filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {port(1)}, 16), id),
            st::kInvalidParameter);
  EXPECT_EQ(wfp_.filter_add(999, filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {port(1)}), id),
            st::kInvalidHandle);
  ASSERT_EQ(wfp_.filter_add(h, filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {port(1)}), id), st::kOk);
  EXPECT_EQ(wfp_.sublayer_delete_by_key(h, kSub), st::kInUse);
  EXPECT_EQ(wfp_.filter_delete_by_id(h, id), st::kOk);
  EXPECT_EQ(wfp_.filter_delete_by_id(h, id), st::kFilterNotFound);
  EXPECT_EQ(wfp_.sublayer_delete_by_key(h, kSub), st::kOk);
  EXPECT_EQ(wfp_.sublayer_delete_by_key(h, kSub), st::kSublayerNotFound);
}

TEST_F(SimWfpTest, InjectedFailuresReturnTheirStatusAndChangeNothing) {
  wfp_.fail(WfpCall::EngineOpen, st::kAccessDenied);
  WfpHandle h = 0;
  EXPECT_EQ(wfp_.engine_open({}, h), st::kAccessDenied);
  EXPECT_EQ(wfp_.open_handles(), 0u);
  h = open(false);
  ASSERT_EQ(wfp_.sublayer_add(h, sublayer(kSub, 1)), st::kOk);
  wfp_.fail(WfpCall::FilterAdd, 0x80320004, 2);
  std::uint64_t id = 0;
  const auto f = filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {port(1)});
  EXPECT_EQ(wfp_.filter_add(h, f, id), 0x80320004u);
  EXPECT_EQ(wfp_.filter_add(h, f, id), 0x80320004u);
  EXPECT_EQ(wfp_.filter_add(h, f, id), st::kOk);
  wfp_.fail(WfpCall::FilterAdd, 5, SimulatedWfpEngine::kAlways);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wfp_.filter_add(h, f, id), 5u);
  wfp_.clear_failures();
  EXPECT_EQ(wfp_.filter_add(h, f, id), st::kOk);
  EXPECT_EQ(wfp_.calls(WfpCall::FilterAdd), 7u);
  EXPECT_EQ(wfp_.filters().size(), 2u);
}

TEST_F(SimWfpTest, AppIdNeedsAnExistingFile) {
  std::optional<std::vector<std::uint8_t>> blob;
  EXPECT_EQ(wfp_.get_app_id_from_file_name("C:\\Nope\\x.exe", blob), st::kFileNotFound);
  EXPECT_FALSE(blob);
  wfp_.add_app_file("C:\\Apps\\Tool.exe");
  ASSERT_EQ(wfp_.get_app_id_from_file_name("C:\\Apps\\Tool.exe", blob), st::kOk);
  EXPECT_EQ(*blob, SimulatedWfpEngine::app_id_of("c:\\apps\\tool.exe"));
  EXPECT_EQ(blob->size(), 2 * std::string("C:\\Apps\\Tool.exe").size() + 2);
  ASSERT_EQ(wfp_.get_app_id_from_file_name("/proc/self/exe", blob), st::kOk);  // real files count too
}

TEST_F(SimWfpTest, FilterEnumerationComesInBatches) {
  const auto h = open(false);
  ASSERT_EQ(wfp_.sublayer_add(h, sublayer(kSub, 1)), st::kOk);
  for (int i = 0; i < 300; ++i) {
    std::uint64_t id = 0;
    ASSERT_EQ(wfp_.filter_add(h, filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block,
                                        {port(static_cast<std::uint16_t>(i))}),
                              id),
              st::kOk);
  }
  WfpHandle e = 0;
  ASSERT_EQ(wfp_.filter_create_enum_handle(h, e), st::kOk);
  std::vector<WfpFilterRecord> batch;
  ASSERT_EQ(wfp_.filter_enum(h, e, 256, batch), st::kOk);
  EXPECT_EQ(batch.size(), 256u);
  ASSERT_EQ(wfp_.filter_enum(h, e, 256, batch), st::kOk);
  EXPECT_EQ(batch.size(), 44u);
  ASSERT_EQ(wfp_.filter_enum(h, e, 256, batch), st::kOk);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(wfp_.filter_destroy_enum_handle(h, e), st::kOk);
  EXPECT_EQ(wfp_.filter_enum(h, e, 256, batch), st::kInvalidEnumerator);
}

TEST_F(SimWfpTest, ClassifyWalksWeightsAndLogsDrops) {
  const auto h = open(false);
  ASSERT_EQ(wfp_.sublayer_add(h, sublayer(kSub, 0x8000)), st::kOk);
  wfp_.add_app_file("C:\\Apps\\tool.exe");
  std::optional<std::vector<std::uint8_t>> app;
  ASSERT_EQ(wfp_.get_app_id_from_file_name("C:\\Apps\\tool.exe", app), st::kOk);
  WfpCondition app_cond{WfpConditionField::AleAppId, WfpMatch::Equal, {}};
  app_cond.value.type = WfpValueType::ByteBlob;
  app_cond.value.blob = *app;
  WfpCondition net{WfpConditionField::IpRemoteAddress, WfpMatch::Equal, {}};
  net.value.type = WfpValueType::V4AddrMask;
  net.value.v4_addr = 0xCB007100;
  net.value.v4_mask = 0xFFFFFF00;

  std::uint64_t block = 0, allow = 0;
  ASSERT_EQ(wfp_.filter_add(h, filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {net}, 5), block), st::kOk);
  ASSERT_EQ(wfp_.filter_add(h, filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Permit, {app_cond, port(443)}, 10),
                            allow),
            st::kOk);

  // The heavier allow decides for the app on 443; everything else in the /24 is blocked.
  auto r = wfp_.classify(attempt(443, "C:\\APPS\\tool.exe"));
  EXPECT_EQ(r.action, WfpActionType::Permit);
  EXPECT_EQ(r.filter_id, allow);
  EXPECT_TRUE(wfp_.net_events().empty());
  r = wfp_.classify(attempt(80, "C:\\Apps\\tool.exe"));
  EXPECT_EQ(r.action, WfpActionType::Block);
  EXPECT_EQ(r.filter_id, block);
  auto other = attempt(80);
  other.remote_addr = {198, 51, 100, 1};
  EXPECT_EQ(wfp_.classify(other).action, WfpActionType::Permit);
  auto inbound = attempt(80);
  inbound.inbound = true;
  EXPECT_EQ(wfp_.classify(inbound).action, WfpActionType::Permit);  // no filter on the receive layer

  const auto events = wfp_.net_events();
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = events[0];
  EXPECT_EQ(ev.type, WfpNetEventType::ClassifyDrop);
  EXPECT_EQ(ev.filter_id, block);
  EXPECT_EQ(ev.header.time, filetime_from_unix_ns(clock_->wall_ns()));
  EXPECT_EQ(ev.header.remote_v4, 0xCB007107u);
  EXPECT_EQ(ev.header.local_v4, 0xC0A8010Au);
  EXPECT_EQ(ev.header.remote_port, 80);
  EXPECT_EQ(ev.header.ip_protocol, 6);
  EXPECT_TRUE(ev.header.flags & wfp_net_event_flag::kIpVersionSet);

  // A block in another sublayer wins even when ours permits.
  const auto foreign = wfp_.hold_foreign_filter(filter(kOther, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {port(443)}));
  r = wfp_.classify(attempt(443, "C:\\Apps\\tool.exe"));
  EXPECT_EQ(r.action, WfpActionType::Block);
  EXPECT_EQ(r.filter_id, foreign);
}

TEST_F(SimWfpTest, NetEventsNeedCollectionAndComeByWindow) {
  const auto h = open(false);
  ASSERT_EQ(wfp_.sublayer_add(h, sublayer(kSub, 1)), st::kOk);
  std::uint64_t id = 0;
  ASSERT_EQ(wfp_.filter_add(h, filter(kSub, WfpLayer::AleAuthConnectV4, WfpActionType::Block, {port(9)}), id), st::kOk);
  const auto t0 = filetime_from_unix_ns(clock_->wall_ns());
  wfp_.classify(attempt(9));
  clock_->advance(std::chrono::seconds(1));
  wfp_.classify(attempt(9));

  WfpHandle e = 0;
  ASSERT_EQ(wfp_.net_event_create_enum_handle(h, {t0 + 1, t0 + 100'000'000}, e), st::kOk);
  std::vector<WfpNetEvent> got;
  ASSERT_EQ(wfp_.net_event_enum(h, e, 256, got), st::kOk);
  ASSERT_EQ(got.size(), 1u);  // the first lies before the window
  EXPECT_EQ(got[0].header.time, t0 + 10'000'000);
  EXPECT_EQ(wfp_.net_event_destroy_enum_handle(h, e), st::kOk);

  wfp_.set_collect_option(WfpValue::uint32(0));
  EXPECT_EQ(wfp_.net_event_create_enum_handle(h, {0, UINT64_MAX}, e), st::kNetEventsDisabled);
  wfp_.classify(attempt(9));
  EXPECT_EQ(wfp_.net_events().size(), 2u);  // nothing logged while off

  std::optional<WfpValue> v;
  ASSERT_EQ(wfp_.engine_get_option(h, WfpEngineOption::CollectNetEvents, v), st::kOk);
  EXPECT_EQ(v, WfpValue::uint32(0));
  EXPECT_EQ(wfp_.engine_set_option(h, WfpEngineOption::CollectNetEvents, WfpValue::uint8(1)), st::kInvalidParameter);
  ASSERT_EQ(wfp_.engine_set_option(h, WfpEngineOption::CollectNetEvents, WfpValue::uint32(1)), st::kOk);
  wfp_.set_collect_option(std::nullopt);
  ASSERT_EQ(wfp_.engine_get_option(h, WfpEngineOption::CollectNetEvents, v), st::kOk);
  EXPECT_FALSE(v);
}

TEST_F(SimWfpTest, NetEventLogIsBounded) {
  for (std::size_t i = 0; i < SimulatedWfpEngine::kNetEventLogCap + 10; ++i) {
    WfpNetEvent ev;
    ev.header.time = kFiletimeUnixEpoch + i;
    wfp_.log_net_event(ev);
  }
  const auto events = wfp_.net_events();
  ASSERT_EQ(events.size(), SimulatedWfpEngine::kNetEventLogCap);
  EXPECT_EQ(events.front().header.time, kFiletimeUnixEpoch + 10);
}

}  // namespace
}  // namespace quarnel::os
