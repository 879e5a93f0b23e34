// The filter layer (sublayer, signatures, sync passes), rule translation,
// geographic expansion, bypass-prevention specs and sweeps, against the
// simulated filtering engine.
#include "interception/wfp_filters.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_set>

#include "common/testing/log_capture.h"
#include "interception/wfp_bypass.h"
#include "interception/wfp_sweep.h"
#include "interception/wfp_translate.h"
#include "os/wfp_sim.h"

namespace quarnel::interception::wfp_filters_test {
namespace {

using config::RuleAction;
using config::UserRule;
using os::SimulatedWfpEngine;
using os::WfpCall;
using os::WfpLayer;
using os::WfpValueType;

constexpr std::string_view kApp = "C:\\Apps\\Tool.exe";

WfpV4Network v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t prefix) {
  return WfpV4Network{{a, b, c, d}, prefix};
}

UserRule rule(std::string id, RuleAction action, std::optional<std::string> path = std::string(kApp)) {
  UserRule r;
  r.id = std::move(id);
  r.rule_type = action;
  r.active = true;
  r.process_path = std::move(path);
  return r;
}

config::CidrNetwork cidr(std::string_view text) {
  const auto slash = text.find('/');
  return config::CidrNetwork{config::parse_ip_address(text.substr(0, slash)).value(),
                             static_cast<std::uint8_t>(std::stoi(std::string(text.substr(slash + 1))))};
}

class WfpFiltersTest : public ::testing::Test {
 protected:
  std::shared_ptr<SimulatedWfpEngine> sim_ = std::make_shared<SimulatedWfpEngine>(std::make_shared<common::ManualClock>());
  WfpFilterRegistry registry_;
  WfpSession session_;

  void SetUp() override {
    sim_->add_app_file(std::string(kApp));
    auto opened = open_wfp_sublayer(*sim_, false);
    ASSERT_TRUE(opened);
    session_.api = sim_;
    session_.engine = opened->engine;
    session_.sublayer_registered = opened->sublayer_registered;
    session_.persistent = opened->persistent;
  }
  common::Result<WfpSyncCounts> sync(const std::vector<WfpFilterSpec>& specs) {
    return sync_wfp_app_filters(session_, specs, registry_);
  }
  static WfpFilterSpec block_app() {
    WfpFilterSpec s;
    s.app_path = std::string(kApp);
    s.rule_id = "r1";
    s.weight = 5;
    return s;
  }
};

TEST_F(WfpFiltersTest, OpenRegistersTheProductSublayer) {
  const auto subs = sim_->sublayers();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].key.text(), kProductSublayerKeyText);
  EXPECT_EQ(subs[0].display_name, "Quarnel");
  EXPECT_EQ(subs[0].weight, 0x8000);
  EXPECT_EQ(subs[0].flags, 0u);
  EXPECT_TRUE(session_.sublayer_registered);

  // A second session finds it already there, which is fine.
  auto again = open_wfp_sublayer(*sim_, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->sublayer_registered);

  sim_->fail(WfpCall::SublayerAdd, 5);
  auto refused = open_wfp_sublayer(*sim_, false);
  ASSERT_TRUE(refused);  // not an error, but nothing can be added
  EXPECT_FALSE(refused->sublayer_registered);

  sim_->fail(WfpCall::EngineOpen, 1722);
  auto failed = open_wfp_sublayer(*sim_, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(), "FwpmEngineOpen0 failed: 1722");
}

TEST_F(WfpFiltersTest, BlockWithAppAndV4NetworkBothDirections) {
  auto spec = block_app();
  spec.weight.reset();
  spec.remote_v4 = v4(203, 0, 113, 0, 24);
  auto r = sync({spec});
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(*r, (WfpSyncCounts{2, 0}));
  const auto filters = sim_->filters();
  ASSERT_EQ(filters.size(), 2u);
  const WfpLayer layers[] = {WfpLayer::AleAuthRecvAcceptV4, WfpLayer::AleAuthConnectV4};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& f = filters[i].record;
    EXPECT_EQ(f.layer, layers[i]);
    EXPECT_EQ(f.display_name, "Quarnel app block");
    EXPECT_EQ(f.sublayer_key, product_sublayer_key());
    EXPECT_EQ(f.action, os::WfpActionType::Block);
    EXPECT_FALSE(f.weight);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(filters[i].owner, session_.engine);  // dynamic session
    ASSERT_EQ(f.conditions.size(), 2u);
    EXPECT_EQ(f.conditions[0].field, os::WfpConditionField::AleAppId);
    EXPECT_EQ(f.conditions[0].value.blob, SimulatedWfpEngine::app_id_of(kApp));
    EXPECT_EQ(f.conditions[1].field, os::WfpConditionField::IpRemoteAddress);
    EXPECT_EQ(f.conditions[1].value.type, WfpValueType::V4AddrMask);
    EXPECT_EQ(f.conditions[1].value.v4_addr, 0xCB007100u);
    EXPECT_EQ(f.conditions[1].value.v4_mask, 0xFFFFFF00u);
  }
  EXPECT_EQ(lookup_wfp_filter(filters[0].record.filter_id, registry_), (FilterAttribution{std::string(kApp), "r1"}));
}

TEST_F(WfpFiltersTest, UnconditionalFiltersAreRefused) {
  WfpFilterSpec any;
  any.remote_v4 = v4(0, 0, 0, 0, 0);
  auto r = sync({any});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "refusing to install an unconditional WFP filter (any-app with no narrowing)");
  EXPECT_TRUE(sim_->filters().empty());

  // With an application the /0 network is no narrowing: app-only filters on both families.
  any.app_path = std::string(kApp);
  ASSERT_TRUE(sync({any}));
  const auto filters = sim_->filters();
  ASSERT_EQ(filters.size(), 4u);
  std::vector<WfpLayer> layers;
  for (const auto& f : filters) {
    layers.push_back(f.record.layer);
    EXPECT_EQ(f.record.conditions.size(), 1u);
  }
  EXPECT_EQ(layers, (std::vector<WfpLayer>{WfpLayer::AleAuthRecvAcceptV4, WfpLayer::AleAuthRecvAcceptV6,
                                            WfpLayer::AleAuthConnectV4, WfpLayer::AleAuthConnectV6}));
}

TEST_F(WfpFiltersTest, ConditionShapes) {
  struct Case {
    const char* name;
    WfpFilterSpec spec;
    std::vector<WfpLayer> layers;
    std::vector<std::pair<os::WfpConditionField, WfpValueType>> conditions;  // of the first filter
  };
  auto ports = [](std::uint16_t lo, std::uint16_t hi) {
    WfpFilterSpec s;
    s.remote_ports = std::pair{lo, hi};
    s.direction = false;
    return s;
  };
  WfpFilterSpec both = block_app();
  both.direction = false;
  both.remote_v4 = v4(198, 51, 100, 7, 32);
  both.remote_v6 = WfpV6Network{config::parse_ip_address("2001:db8::1").value().bytes, 128};
  WfpFilterSpec v6net;
  v6net.remote_v6 = WfpV6Network{config::parse_ip_address("2001:db8::").value().bytes, 32};
  v6net.protocol = 17;
  v6net.direction = true;
  using F = os::WfpConditionField;
  const Case cases[] = {
      {"one port", ports(443, 443), {WfpLayer::AleAuthConnectV4, WfpLayer::AleAuthConnectV6}, {{F::IpRemotePort, WfpValueType::Uint16}}},
      {"port range", ports(1024, 65535), {WfpLayer::AleAuthConnectV4, WfpLayer::AleAuthConnectV6}, {{F::IpRemotePort, WfpValueType::Range}}},
      {"both families", both,
       {WfpLayer::AleAuthConnectV4, WfpLayer::AleAuthConnectV6},
       {{F::AleAppId, WfpValueType::ByteBlob}, {F::IpRemoteAddress, WfpValueType::Uint32}}},
      {"v6 network inbound", v6net, {WfpLayer::AleAuthRecvAcceptV6},
       {{F::IpRemoteAddress, WfpValueType::V6AddrMask}, {F::IpProtocol, WfpValueType::Uint8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WfpSession s = session_;
    s.installed.clear();
    const auto before = sim_->filters().size();
    ASSERT_TRUE(sync_wfp_app_filters(s, {c.spec}, registry_));
    const auto filters = sim_->filters();
    ASSERT_EQ(filters.size() - before, c.layers.size());
    for (std::size_t i = 0; i < c.layers.size(); ++i) EXPECT_EQ(filters[before + i].record.layer, c.layers[i]);
    const auto& conds = filters[before].record.conditions;
    ASSERT_EQ(conds.size(), c.conditions.size());
    for (std::size_t i = 0; i < conds.size(); ++i) {
      EXPECT_EQ(conds[i].field, c.conditions[i].first);
      EXPECT_EQ(conds[i].value.type, c.conditions[i].second);
    }
  }
  // The IPv6 filter of "both families" carries the 16 address bytes.
  const auto filters = sim_->filters();
  const auto& v6f = filters[5].record;  // after 2 + 2 filters, the second of "both families"
  ASSERT_EQ(v6f.layer, WfpLayer::AleAuthConnectV6);
  EXPECT_EQ(v6f.conditions[1].value.bytes, config::parse_ip_address("2001:db8::1").value().bytes);
  EXPECT_EQ(filters[4].record.conditions[1].value.number, 0xC6336407u);
  EXPECT_EQ(filters[2].record.conditions[0].value.range_low, 1024);
  EXPECT_EQ(filters[2].record.conditions[0].value.range_high, 65535);
}

TEST_F(WfpFiltersTest, SignaturesIgnoreRuleIdAndPathCase) {
  auto a = block_app();
  auto b = a;
  b.rule_id = "other";
  b.app_path = "c:\\apps\\TOOL.EXE";
  EXPECT_EQ(filter_signature(a), filter_signature(b));
  auto c = a;
  c.weight.reset();
  EXPECT_NE(filter_signature(a), filter_signature(c));
  auto d = a;
  d.direction = false;
  EXPECT_NE(filter_signature(a), filter_signature(d));
  auto e = a;
  e.remote_v4 = v4(0, 0, 0, 0, 0);  // prefix 0 narrows nothing
  EXPECT_EQ(filter_signature(a), filter_signature(e));
  EXPECT_EQ(filter_signature(a), "c:\\apps\\tool.exe|Block|-|-|-|-|-|w:5");
  auto f = a;
  f.remote_v6 = WfpV6Network{config::parse_ip_address("2001:db8::").value().bytes, 32};
  f.remote_ports = std::pair<std::uint16_t, std::uint16_t>{443, 443};
  f.protocol = 6;
  f.action = WfpFilterAction::Allow;
  f.direction = true;
  EXPECT_EQ(filter_signature(f), "c:\\apps\\tool.exe|Allow|-|v6:2001:db8::/32|p:443-443|ip:6|in|w:5");

  // Two specs with one signature: the first one's filters and attribution.
  auto r = sync({a, b});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->added, 4u);
  EXPECT_EQ(session_.installed.size(), 1u);
  EXPECT_EQ(lookup_wfp_filter(sim_->filters()[0].record.filter_id, registry_)->rule_id, "r1");
}

TEST_F(WfpFiltersTest, PassesAddOnlyNewAndRemoveStale) {
  auto a = block_app();
  auto b = block_app();
  b.remote_ports = std::pair<std::uint16_t, std::uint16_t>{443, 443};
  b.direction = false;
  ASSERT_EQ(*sync({a, b}), (WfpSyncCounts{6, 0}));
  const auto calls = sim_->calls(WfpCall::FilterAdd) + sim_->calls(WfpCall::FilterDeleteById);
  ASSERT_EQ(*sync({a, b}), (WfpSyncCounts{0, 0}));
  EXPECT_EQ(sim_->calls(WfpCall::FilterAdd) + sim_->calls(WfpCall::FilterDeleteById), calls);  // no WFP call

  const auto a_ids = session_.installed.at(filter_signature(a));
  ASSERT_EQ(*sync({b}), (WfpSyncCounts{0, 4}));  // ids, not signatures
  for (auto id : a_ids) EXPECT_FALSE(lookup_wfp_filter(id, registry_));
  EXPECT_EQ(sim_->filters().size(), 2u);

  // A missing executable stops the pass there; earlier specs stay, stale ones are not removed.
  auto c = block_app();
  c.remote_ports = std::pair<std::uint16_t, std::uint16_t>{80, 80};
  auto missing = block_app();
  missing.app_path = "C:\\Gone\\x.exe";
  auto r = sync({c, missing});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "FwpmGetAppIdFromFileName0('C:\\Gone\\x.exe') failed: 2 (does the file exist?)");
  EXPECT_TRUE(session_.installed.contains(filter_signature(c)));
  EXPECT_TRUE(session_.installed.contains(filter_signature(b)));

  // A failing add: the error names the status, the earlier layers' filters are untracked.
  sim_->fail(WfpCall::FilterAdd, 0x80320004);
  auto d = block_app();
  d.protocol = 17;
  r = sync({d});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "FwpmFilterAdd0 failed for layer: 2150760452");

  // Empty wanted list with nothing installed: (0, 0) even without a sublayer.
  WfpSession empty;
  empty.api = sim_;
  EXPECT_EQ(*sync_wfp_app_filters(empty, {}, registry_), (WfpSyncCounts{0, 0}));
  r = sync_wfp_app_filters(empty, {a}, registry_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "Quarnel WFP sublayer not registered");
}

// Forwards to the simulated engine; adds and deletes fail at random while
// `faulty` is set, with a status a real engine gives (in use, access denied).
class FlakyWfp final : public os::WfpEngine {
 public:
  FlakyWfp(std::shared_ptr<SimulatedWfpEngine> sim, std::uint32_t seed) : sim_(std::move(sim)), rng_(seed) {}
  bool faulty = false;
  int adds_until_failure = -1;  // this many adds succeed, then one fails

  os::WfpStatus engine_open(const os::WfpSessionRecord& s, os::WfpHandle& e) override { return sim_->engine_open(s, e); }
  os::WfpStatus engine_close(os::WfpHandle e) override { return sim_->engine_close(e); }
  os::WfpStatus engine_get_option(os::WfpHandle e, os::WfpEngineOption o, std::optional<os::WfpValue>& v) override {
    return sim_->engine_get_option(e, o, v);
  }
  os::WfpStatus engine_set_option(os::WfpHandle e, os::WfpEngineOption o, const os::WfpValue& v) override {
    return sim_->engine_set_option(e, o, v);
  }
  os::WfpStatus sublayer_add(os::WfpHandle e, const os::WfpSublayerRecord& s) override { return sim_->sublayer_add(e, s); }
  os::WfpStatus sublayer_delete_by_key(os::WfpHandle e, const os::WfpGuid& k) override {
    return sim_->sublayer_delete_by_key(e, k);
  }
  os::WfpStatus get_app_id_from_file_name(std::string_view p, std::optional<std::vector<std::uint8_t>>& b) override {
    return sim_->get_app_id_from_file_name(p, b);
  }
  os::WfpStatus filter_add(os::WfpHandle e, const os::WfpFilterRecord& f, std::uint64_t& id) override {
    const bool scripted = adds_until_failure == 0;
    if (adds_until_failure >= 0) --adds_until_failure;
    return scripted || fails() ? os::wfp_status::kAccessDenied : sim_->filter_add(e, f, id);
  }
  os::WfpStatus filter_delete_by_id(os::WfpHandle e, std::uint64_t id) override {
    return fails() ? os::wfp_status::kInUse : sim_->filter_delete_by_id(e, id);
  }
  os::WfpStatus filter_create_enum_handle(os::WfpHandle e, os::WfpHandle& h) override {
    return sim_->filter_create_enum_handle(e, h);
  }
  os::WfpStatus filter_enum(os::WfpHandle e, os::WfpHandle h, std::uint32_t n,
                            std::vector<os::WfpFilterRecord>& out) override {
    return sim_->filter_enum(e, h, n, out);
  }
  os::WfpStatus filter_destroy_enum_handle(os::WfpHandle e, os::WfpHandle h) override {
    return sim_->filter_destroy_enum_handle(e, h);
  }
  os::WfpStatus net_event_create_enum_handle(os::WfpHandle e, const os::WfpNetEventTemplate& w,
                                             os::WfpHandle& h) override {
    return sim_->net_event_create_enum_handle(e, w, h);
  }
  os::WfpStatus net_event_enum(os::WfpHandle e, os::WfpHandle h, std::uint32_t n,
                               std::vector<os::WfpNetEvent>& out) override {
    return sim_->net_event_enum(e, h, n, out);
  }
  os::WfpStatus net_event_destroy_enum_handle(os::WfpHandle e, os::WfpHandle h) override {
    return sim_->net_event_destroy_enum_handle(e, h);
  }

 private:
  bool fails() { return faulty && std::uniform_int_distribution<int>(0, 3)(rng_) == 0; }
  std::shared_ptr<SimulatedWfpEngine> sim_;
  std::mt19937 rng_;
};

TEST_F(WfpFiltersTest, ChurnWithFailingAddsAndDeletesConvergesWithoutOrphans) {
  // Filter sets of 1, 2 and 4 filters, block and allow.
  std::vector<WfpFilterSpec> pool;
  for (std::uint16_t port : {53, 80, 443, 853}) {
    auto any_direction = block_app();
    any_direction.remote_ports = std::pair<std::uint16_t, std::uint16_t>{port, port};
    pool.push_back(any_direction);
    auto outbound_v4 = any_direction;
    outbound_v4.direction = false;
    outbound_v4.remote_v4 = v4(192, 0, 2, static_cast<std::uint8_t>(port & 0xFF), 32);
    pool.push_back(outbound_v4);
    auto allow_out = any_direction;
    allow_out.action = WfpFilterAction::Allow;
    allow_out.direction = false;
    allow_out.weight = 10;
    pool.push_back(allow_out);
  }
  auto flaky = std::make_shared<FlakyWfp>(sim_, 20261214);
  session_.api = flaky;
  std::mt19937 rng(45);
  common::testing::LogCapture quiet;

  // The product's filters in the engine, and what the session and registry track.
  const auto engine_ids = [&] {
    std::set<std::uint64_t> ids;
    for (const auto& f : sim_->filters())
      if (f.record.sublayer_key == product_sublayer_key()) ids.insert(f.record.filter_id);
    return ids;
  };
  const auto tracked_ids = [&] {
    std::set<std::uint64_t> ids(session_.undeleted.begin(), session_.undeleted.end());
    for (const auto& [sig, set] : session_.installed) ids.insert(set.begin(), set.end());
    return ids;
  };
  const auto registry_ids = [&] {
    std::set<std::uint64_t> ids;
    auto guard = registry_.lock_wfp_filter_registry();
    for (const auto& [id, attribution] : *guard) ids.insert(id);
    return ids;
  };

  int faulty_passes_failed = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<WfpFilterSpec> wanted;
    for (const auto& spec : pool)
      if (rng() % 2 == 0) wanted.push_back(spec);
    flaky->faulty = true;
    faulty_passes_failed += sync(wanted) ? 0 : 1;
    // Whatever failed, every filter in the engine is still known.
    ASSERT_EQ(engine_ids(), tracked_ids()) << "round " << round;
    ASSERT_EQ(registry_ids(), tracked_ids()) << "round " << round;

    // One pass without faults converges to exactly the wanted filters.
    flaky->faulty = false;
    const auto r = sync(wanted);
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().full_text();
    EXPECT_EQ(r->undeleted, 0u);
    EXPECT_TRUE(session_.undeleted.empty());
    std::size_t expected = 0;
    std::set<std::string> signatures;
    for (const auto& spec : wanted) {
      expected += wfp_layers_for(spec).size();
      signatures.insert(filter_signature(spec));
      ASSERT_TRUE(session_.installed.contains(filter_signature(spec))) << "round " << round;
    }
    ASSERT_EQ(session_.installed.size(), signatures.size()) << "round " << round;
    ASSERT_EQ(engine_ids().size(), expected) << "round " << round;
    ASSERT_EQ(engine_ids(), tracked_ids()) << "round " << round;
    ASSERT_EQ(registry_ids(), tracked_ids()) << "round " << round;
  }
  EXPECT_GT(faulty_passes_failed, 0);  // the faults did hit adds

  // Nothing wanted: nothing left behind.
  ASSERT_TRUE(sync({}));
  EXPECT_TRUE(engine_ids().empty());
  EXPECT_TRUE(registry_ids().empty());
}

TEST_F(WfpFiltersTest, HalfAddedFilterSetIsTakenOutAgain) {
  auto flaky = std::make_shared<FlakyWfp>(sim_, 1);
  session_.api = flaky;
  const auto spec = block_app();  // four filters: two directions, two families
  ASSERT_EQ(wfp_layers_for(spec).size(), 4u);

  flaky->adds_until_failure = 1;  // the second add fails
  auto r = sync({spec});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "FwpmFilterAdd0 failed for layer: 5");
  EXPECT_TRUE(sim_->filters().empty());
  EXPECT_TRUE(session_.installed.empty());
  EXPECT_EQ(session_.filter_count(), 0u);

  // The same, and the first filter will not go either: it is kept for the next pass.
  flaky->adds_until_failure = 1;
  sim_->fail(WfpCall::FilterDeleteById, os::wfp_status::kInUse);
  ASSERT_FALSE(sync({spec}));
  ASSERT_EQ(sim_->filters().size(), 1u);
  EXPECT_EQ(session_.undeleted, std::vector<std::uint64_t>{sim_->filters()[0].record.filter_id});
  EXPECT_EQ(session_.filter_count(), 1u);
  EXPECT_EQ(*sync({}), (WfpSyncCounts{0, 1, 0}));
  EXPECT_TRUE(sim_->filters().empty());
}

TEST_F(WfpFiltersTest, FilterThatWillNotGoIsDeletedByTheNextPass) {
  const auto spec = block_app();
  ASSERT_EQ(*sync({spec}), (WfpSyncCounts{4, 0, 0}));
  const auto ids = session_.installed.at(filter_signature(spec));
  sim_->fail(WfpCall::FilterDeleteById, os::wfp_status::kInUse, 2);
  EXPECT_EQ(*sync({}), (WfpSyncCounts{0, 2, 2}));
  EXPECT_EQ(sim_->filters().size(), 2u);
  EXPECT_EQ(session_.filter_count(), 2u);
  // Still named while it still blocks.
  std::size_t named = 0;
  for (const auto id : ids) named += lookup_wfp_filter(id, registry_) ? 1 : 0;
  EXPECT_EQ(named, 2u);
  // The retry happens even when the wanted list is the same.
  EXPECT_EQ(*sync({}), (WfpSyncCounts{0, 2, 0}));
  EXPECT_TRUE(sim_->filters().empty());
  for (const auto id : ids) EXPECT_FALSE(lookup_wfp_filter(id, registry_));
  EXPECT_EQ(*sync({}), (WfpSyncCounts{0, 0, 0}));
}

TEST_F(WfpFiltersTest, RegistryPoisonSkipsUpdatesAndLookups) {
  registry_.poison();
  ASSERT_TRUE(sync({block_app()}));
  EXPECT_FALSE(lookup_wfp_filter(sim_->filters()[0].record.filter_id, registry_));
}

// --- rule translation ---

TEST(RuleToWfpSpecTest, TranslatesOnlyFilterExpressibleRules) {
  struct Case {
    const char* name;
    UserRule rule;
    bool translates;
  };
  auto with = [](auto mutate) {
    UserRule r = rule("r", RuleAction::Block);
    mutate(r);
    return r;
  };
  const Case cases[] = {
      {"plain", with([](UserRule&) {}), true},
      {"inactive", with([](UserRule& r) { r.active = false; }), false},
      {"no path", with([](UserRule& r) { r.process_path.reset(); }), false},
      {"empty path", with([](UserRule& r) { r.process_path = ""; }), false},
      {"star", with([](UserRule& r) { r.process_path = "C:\\Apps\\*.exe"; }), false},
      {"question", with([](UserRule& r) { r.process_path = "C:\\Apps\\to?l.exe"; }), false},
      {"country", with([](UserRule& r) { r.country_codes = std::vector<std::string>{"CN"}; }), false},
      {"empty countries", with([](UserRule& r) { r.country_codes = std::vector<std::string>{}; }), true},
      {"icmp", with([](UserRule& r) { r.protocol = config::Protocol::Icmp; }), false},
      {"unknown protocol", with([](UserRule& r) { r.protocol = config::Protocol::Unknown; }), false},
      {"tcp flags", with([](UserRule& r) { r.tcp_flags = 2; }), false},
      {"tcp flags mask only", with([](UserRule& r) { r.tcp_flags_mask = 2; }), true},
      {"sni", with([](UserRule& r) { r.tls_sni = "x"; }), false},
      {"src port", with([](UserRule& r) { r.src_port = config::PortRange{1, 2}; }), false},
      {"shape", with([](UserRule& r) { r.shape_rate_bps = 1000; }), false},
      {"stun pattern", with([](UserRule& r) { r.stun_user_pattern = "x"; }), false},
      {"require signed", with([](UserRule& r) { r.require_signed = false; }), false},
      {"inbound with port", with([](UserRule& r) {
         r.direction = config::Direction::Inbound;
         r.dst_port = config::PortRange{80, 80};
       }),
       false},
      // A filter cannot express either; the rule must stay on the packet path.
      {"domain", with([](UserRule& r) { r.domain = "example.com"; }), false},
      {"schedule", with([](UserRule& r) { r.schedule = config::RuleSchedule{{1}, 60, 120}; }), false},
      {"name and priority", with([](UserRule& r) {
         r.name = "n";
         r.priority = 7;
       }),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_to_wfp_spec(c.rule).has_value(), c.translates) << c.name;
}

TEST(RuleToWfpSpecTest, FieldsOfTheFilterSpec) {
  auto whole = rule_to_wfp_spec(rule("b", RuleAction::Block));
  ASSERT_TRUE(whole);
  WfpFilterSpec expected;
  expected.app_path = std::string(kApp);
  expected.rule_id = "b";
  expected.weight = 5;
  expected.action = WfpFilterAction::Block;
  EXPECT_EQ(*whole, expected);

  auto allow = rule("a", RuleAction::Allow);
  allow.dst_port = config::PortRange{443, 443};
  allow.protocol = config::Protocol::Tcp;
  allow.dst_ip = cidr("203.0.113.0/24");
  auto spec = rule_to_wfp_spec(allow);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->weight, 10);
  EXPECT_EQ(spec->action, WfpFilterAction::Allow);
  EXPECT_EQ(spec->remote_ports, (std::pair<std::uint16_t, std::uint16_t>{443, 443}));
  EXPECT_EQ(spec->protocol, 6);
  EXPECT_EQ(spec->direction, false);  // a destination is given: outbound only
  EXPECT_EQ(spec->remote_v4, v4(203, 0, 113, 0, 24));

  auto inbound = rule("i", RuleAction::Block);
  inbound.direction = config::Direction::Inbound;
  inbound.protocol = config::Protocol::Udp;
  spec = rule_to_wfp_spec(inbound);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->direction, true);
  EXPECT_EQ(spec->protocol, 17);

  auto v6 = rule("6", RuleAction::Block);
  v6.dst_ip = cidr("2001:db8::/32");
  v6.direction = config::Direction::Unknown;
  spec = rule_to_wfp_spec(v6);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->remote_v6, (WfpV6Network{cidr("2001:db8::/32").addr.bytes, 32}));
  EXPECT_EQ(spec->direction, false);
}

// --- geographic expansion ---

class GeoTest : public ::testing::Test {
 protected:
  core::GeoCidrDb db_;
  void SetUp() override {
    core::parse_geo_cidr_csv(
        "AD,85.94.160.0/19\nAD,2a02:8060::/31\nAD,46.172.224.0/19\nAD,194.158.64.0/19\nAD,5.62.60.0/24\n"
        "AD,2001:db8::/32\n",
        db_);
    std::string big;
    for (int i = 0; i < 5000; ++i) big += "XA,10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
    for (int i = 0; i < 4000; ++i) big += "XB,11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24\n";
    core::parse_geo_cidr_csv(big, db_);
  }
  static UserRule geo(std::vector<std::string> codes) {
    UserRule r = rule("geo", RuleAction::Block);
    r.country_codes = std::move(codes);
    return r;
  }
};

TEST_F(GeoTest, ExpandsSortedAndDeduplicated) {
  auto r = geo({"ad", "AD"});  // twice: collected twice, deduplicated after sorting
  auto specs = expand_geo_rule_cidrs(r, db_);
  ASSERT_TRUE(specs);
  std::vector<std::string> order;
  for (const auto& s : *specs) {
    EXPECT_EQ(s.action, WfpFilterAction::Block);
    EXPECT_FALSE(s.weight);
    EXPECT_FALSE(s.direction);
    EXPECT_EQ(s.app_path, std::string(kApp));
    EXPECT_EQ(s.rule_id, "geo");
    order.push_back(s.remote_v4 ? fmt::format("{}.{}.{}.{}/{}", s.remote_v4->addr[0], s.remote_v4->addr[1],
                                              s.remote_v4->addr[2], s.remote_v4->addr[3], s.remote_v4->prefix)
                                : config::format_ip_address(config::IpAddress::v6(s.remote_v6->addr)) + "/" +
                                      std::to_string(s.remote_v6->prefix));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"194.158.64.0/19", "46.172.224.0/19", "85.94.160.0/19", "5.62.60.0/24",
                                             "2a02:8060::/31", "2001:db8::/32"}));

  r.direction = config::Direction::Outbound;
  r.protocol = config::Protocol::Tcp;
  r.dst_port = config::PortRange{443, 443};
  specs = expand_geo_rule_cidrs(r, db_);
  ASSERT_TRUE(specs);
  EXPECT_EQ((*specs)[0].direction, false);
  EXPECT_EQ((*specs)[0].protocol, 6);
  EXPECT_EQ((*specs)[0].remote_ports, (std::pair<std::uint16_t, std::uint16_t>{443, 443}));
}

TEST_F(GeoTest, IneligibleRulesExpandToNothing) {
  auto with = [](auto mutate) {
    UserRule r = geo({"AD"});
    mutate(r);
    return r;
  };
  const std::pair<const char*, UserRule> cases[] = {
      {"allow", with([](UserRule& r) { r.rule_type = RuleAction::Allow; })},
      {"inbound", with([](UserRule& r) { r.direction = config::Direction::Inbound; })},
      {"dst_ip", with([](UserRule& r) { r.dst_ip = cidr("1.2.3.0/24"); })},
      {"icmp", with([](UserRule& r) { r.protocol = config::Protocol::Icmp; })},
      {"glob path", with([](UserRule& r) { r.process_path = "*"; })},
      {"no path", with([](UserRule& r) { r.process_path.reset(); })},
      {"inactive", with([](UserRule& r) { r.active = false; })},
      {"sni", with([](UserRule& r) { r.tls_sni = "x"; })},
      {"domain", with([](UserRule& r) { r.domain = "example.com"; })},
      {"unknown country", geo({"QQ", "1A", "ADX"})},
  };
  for (const auto& [name, r] : cases) {
    EXPECT_FALSE(expand_geo_rule_cidrs(r, db_)) << name;
    EXPECT_FALSE(rule_to_wfp_spec(r)) << name;
  }
  // shape_rate_bps is not consulted by the expansion.
  EXPECT_TRUE(expand_geo_rule_cidrs(with([](UserRule& r) { r.shape_rate_bps = 10; }), db_));
}

TEST_F(GeoTest, OverBudgetIsDeclinedWholeAndSaidTruthfully) {
  common::testing::LogCapture logs(common::LogLevel::Warn);
  EXPECT_TRUE(expand_geo_rule_cidrs(geo({"XA"}), db_));
  EXPECT_EQ(expand_geo_rule_cidrs(geo({"XA"}), db_)->size(), 5000u);
  EXPECT_FALSE(expand_geo_rule_cidrs(geo({"AD", "XA", "XB", "AD"}), db_));
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "[quarnel_engine::interception] warn: geo rule exceeds the WFP filter budget — declining the kernel "
                "CIDR expansion; the rule is NOT enforced by WFP and the per-packet path does not match country "
                "rules, so this traffic is currently ALLOWED (never truncated) rule_id=geo countries=[\"AD\", \"XA\", "
                "\"XB\", \"AD\"] filters_so_far=9006 budget=8192"});
}

TEST_F(GeoTest, WantedListInRuleOrderWithWarnings) {
  common::testing::LogCapture logs(common::LogLevel::Warn);
  auto plain = rule("plain", RuleAction::Block);
  auto no_app = geo({"AD"});
  no_app.id = "no-app";
  no_app.process_path.reset();
  auto unknown = geo({"QQ"});
  unknown.id = "unknown";
  auto allow_geo = geo({"QQ"});
  allow_geo.id = "allow-geo";
  allow_geo.rule_type = RuleAction::Allow;
  const auto specs = sync_geo_block_filters({geo({"AD"}), plain, no_app, unknown, allow_geo}, db_);
  ASSERT_EQ(specs.size(), 7u);  // six networks of AD, then the plain rule
  EXPECT_EQ(specs.back().rule_id, "plain");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "[quarnel_engine::interception] warn: GEO BLOCK rule NOT enforced driver-free (over WFP filter budget); "
                "without the deep-inspection add-on, traffic to these countries is currently ALLOWED rule=unknown "
                "filters=0 budget=8192"});

  EXPECT_TRUE(wfp_enforces_rule(geo({"AD"}), db_));
  EXPECT_TRUE(wfp_enforces_rule(plain, db_));
  EXPECT_FALSE(wfp_enforces_rule(no_app, db_));
  EXPECT_FALSE(wfp_enforces_rule(geo({"XA", "XB"}), db_));
}

// --- bypass prevention ---

class BypassTest : public ::testing::Test {
 protected:
  core::EnforcerState state_;
  std::optional<std::string> switch_ = "1";
  std::optional<std::string> exe_ = "/opt/quarnel/Quarnel-Desk";
  BypassInputs inputs() {
    BypassInputs in;
    in.state = &state_;
    in.switch_value = [this] { return switch_; };
    in.own_exe_path = [this] { return exe_; };
    return in;
  }
  void SetUp() override { state_.bypass_prevention_enabled = true; }
};

TEST_F(BypassTest, BlocksThenOwnAllows) {
  auto specs = sync_bypass_prevention_filters(inputs());
  ASSERT_EQ(specs.size(), 68u);
  for (std::size_t i = 0; i < 34; ++i) {
    const auto& b = specs[i];
    const auto& a = specs[34 + i];
    EXPECT_EQ(b.rule_id, "bypass-prevention");
    EXPECT_EQ(a.rule_id, "bypass-prevention");
    EXPECT_FALSE(b.app_path);
    EXPECT_EQ(b.weight, 1);
    EXPECT_EQ(b.action, WfpFilterAction::Block);
    EXPECT_EQ(a.app_path, exe_);
    EXPECT_EQ(a.weight, 15);
    EXPECT_EQ(a.action, WfpFilterAction::Allow);
    EXPECT_EQ(b.direction, false);
    EXPECT_EQ(a.remote_ports, b.remote_ports);
    EXPECT_EQ(a.protocol, b.protocol);
    EXPECT_EQ(a.remote_v4, b.remote_v4);
    EXPECT_EQ(a.remote_v6, b.remote_v6);
  }
  EXPECT_EQ(specs[0].remote_ports->first, 853);
  EXPECT_EQ(specs[0].protocol, 6);
  EXPECT_EQ(specs[1].protocol, 17);
  EXPECT_FALSE(specs[0].remote_v4);
  EXPECT_EQ(specs[2].remote_v4, v4(1, 1, 1, 1, 32));
  EXPECT_EQ(specs[2].remote_ports->first, 443);
  EXPECT_EQ(specs[3].remote_v4, v4(1, 1, 1, 1, 32));
  EXPECT_EQ(specs[3].protocol, 17);
  EXPECT_EQ(specs[6].remote_v6->prefix, 128);
  EXPECT_EQ(specs[33].remote_v4, v4(94, 140, 15, 15, 32));

  state_.dns_redirect_interface_index = 7;  // the proxy owns DNS: plain DNS too
  specs = sync_bypass_prevention_filters(inputs());
  ASSERT_EQ(specs.size(), 72u);
  EXPECT_EQ(specs[34].remote_ports->first, 53);
  EXPECT_EQ(specs[34].protocol, 6);
  EXPECT_EQ(specs[35].protocol, 17);
  EXPECT_EQ(specs[35].action, WfpFilterAction::Block);
  EXPECT_EQ(specs[36].action, WfpFilterAction::Allow);
  state_.dns_redirect_interface_index = 0;
  EXPECT_EQ(sync_bypass_prevention_filters(inputs()).size(), 68u);
}

TEST_F(BypassTest, SwitchSettingAndOwnPath) {
  const std::pair<std::optional<std::string>, bool> switches[] = {
      {"1", true}, {"true", true}, {"TRUE", true}, {"tRuE", true}, {"yes", false},
      {"2", false}, {" 1", false}, {"1 ", false}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, on] : switches) {
    switch_ = value;
    EXPECT_EQ(sync_bypass_prevention_filters(inputs()).empty(), !on) << value.value_or("<unset>");
  }
  switch_ = "1";
  state_.bypass_prevention_enabled = false;
  EXPECT_TRUE(sync_bypass_prevention_filters(inputs()).empty());
  state_.bypass_prevention_enabled = true;

  common::testing::LogCapture logs(common::LogLevel::Warn);
  exe_.reset();
  EXPECT_TRUE(sync_bypass_prevention_filters(inputs()).empty());
  exe_ = std::string("/opt/\xff/quarnel");
  EXPECT_TRUE(sync_bypass_prevention_filters(inputs()).empty());
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "[quarnel_engine::interception] warn: bypass WFP-mainline enforcement: could not resolve Quarnel's own "
                "exe path — skipping this tick's bypass filters entirely (fail-safe) rather than installing broad "
                "blocks with no self-exemption, which could black-hole our own DNS proxy",
                "[quarnel_engine::interception] warn: bypass WFP-mainline enforcement: Quarnel's own exe path is not "
                "valid UTF-8 — skipping this tick's bypass filters entirely (fail-safe)"}));
}

TEST_F(BypassTest, AllowListNamesAreOnlyWarnedAbout) {
  state_.replace_bypass_allowlist({"Firefox.exe", " firefox.EXE ", "quarnel-desk"});
  common::testing::LogCapture logs(common::LogLevel::Warn);
  EXPECT_EQ(sync_bypass_prevention_filters(inputs()).size(), 68u);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "[quarnel_engine::interception] warn: bypass-prevention allowlist entries are NOT enforced on the "
                "WFP-mainline path (only the deep-inspection add-on can exempt them by basename) — these apps may be "
                "blocked by the broad any-app bypass filters while QUARNEL_BYPASS_WFP_ENFORCE is on "
                "entries={\"firefox.exe\"}"});
  EXPECT_EQ(exe_file_name_lower("C:\\Program Files\\Q\\Quarnel.EXE "), "quarnel.exe");
  EXPECT_EQ(exe_file_name_lower("/usr/bin/QUARNEL"), "quarnel");
  EXPECT_EQ(exe_file_name_lower("plain"), "plain");
}

// --- sweeps ---

TEST_F(WfpFiltersTest, SweepsFindProductFiltersBySublayer) {
  std::vector<WfpFilterSpec> specs;
  for (std::uint16_t p = 1; p <= 150; ++p) {  // 300 filters: more than one batch
    auto s = block_app();
    s.remote_ports = std::pair{p, p};
    s.direction = false;
    specs.push_back(s);
  }
  ASSERT_TRUE(sync(specs));
  // A filter of another tool in our sublayer is ours; one in another sublayer is not.
  os::WfpFilterRecord stray;
  stray.sublayer_key = product_sublayer_key();
  stray.conditions.push_back({os::WfpConditionField::IpRemotePort, os::WfpMatch::Equal, os::WfpValue::uint16(9)});
  const auto stray_id = sim_->hold_foreign_filter(stray);
  os::WfpFilterRecord foreign = stray;
  foreign.sublayer_key = *os::WfpGuid::parse("{11111111-2222-3333-4444-555555555555}");
  sim_->hold_foreign_filter(foreign);

  std::unordered_set<std::uint64_t> keep;
  for (const auto& [sig, ids] : session_.installed) keep.insert(ids.begin(), ids.end());
  auto swept = sweep_wfp_filters_except(*sim_, keep);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 1u);  // only the stray
  EXPECT_EQ(sim_->filters().size(), 301u);
  (void)stray_id;

  // An empty keep set removes every product filter but leaves the sublayer,
  // so the running session can still add filters.
  swept = sweep_wfp_filters_except(*sim_, {});
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 300u);
  EXPECT_EQ(sim_->filters().size(), 1u);
  EXPECT_EQ(sim_->sublayers().size(), 2u);
  session_.installed.clear();
  EXPECT_TRUE(sync({block_app()}));

  // The full sweep deletes the sublayer too.
  swept = sweep_all_wfp_filters(*sim_);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 4u);
  EXPECT_EQ(sim_->sublayers().size(), 1u);  // the foreign one
  EXPECT_EQ(*sweep_all_wfp_filters(*sim_), 0u);
  EXPECT_EQ(sim_->open_handles(), 1u);  // every sweep closed its own handle
}

TEST_F(WfpFiltersTest, SweepSetUpFailuresAreErrors) {
  ASSERT_TRUE(sync({block_app()}));
  const std::pair<WfpCall, std::string> cases[] = {
      {WfpCall::EngineOpen, "FwpmEngineOpen0 (sweep) failed: 5"},
      {WfpCall::FilterCreateEnumHandle, "FwpmFilterCreateEnumHandle0 failed: 5"},
      {WfpCall::FilterEnum, "FwpmFilterEnum0 failed: 5"},
  };
  for (const auto& [call, text] : cases) {
    sim_->fail(call, 5);
    auto r = sweep_all_wfp_filters(*sim_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), text);
    EXPECT_EQ(sim_->filters().size(), 4u);
    EXPECT_EQ(sim_->open_handles(), 1u);
  }
  // Failed single deletions only make the count smaller.
  sim_->fail(WfpCall::FilterDeleteById, 5, 2);
  EXPECT_EQ(*sweep_all_wfp_filters(*sim_), 2u);
}

}  // namespace
}  // namespace quarnel::interception::wfp_filters_test
