#include "state/status_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/sorted_json.h"
#include "state/ui_events.h"

namespace quarnel::state {
namespace {

template <typename Fn, typename... Args>
std::string text(Fn&& fn, const Args&... args) {
  return status_json_text(fn, args...);
}

TEST(StatusRecords, InitialEngineStatusAndStats) {
  const EngineStatus status;
  EXPECT_EQ(text(serialize_engine_status, status),
            R"({"engine_running":true,"rules_count":3,"pipe_connected":false,"data_source":"pipe",)"
            R"("last_heartbeat_ms":0,"pipe_dropped":0,"pipe_frames":0})");
  // Sorted, data_source comes first and rules_count last.
  EXPECT_EQ(sorted_json_text(status),
            R"({"data_source":"pipe","engine_running":true,"last_heartbeat_ms":0,"pipe_connected":false,)"
            R"("pipe_dropped":0,"pipe_frames":0,"rules_count":3})");

  const EngineStats stats;
  EXPECT_EQ(text(serialize_engine_stats, stats),
            R"({"packets_total":0,"flows_active":0,"blocklist_entries":0,"blocked_total":0,"allowed_total":0,)"
            R"("dns_proxy_ok":false,"log_buffer_len":0,"log_buffer_cap":50000})");
}

TEST(StatusRecords, EngineStatsOptionalFieldsInBothForms) {
  EngineStats bare;
  bare.log_buffer_len.reset();
  bare.log_buffer_cap.reset();
  // Exactly six keys when the four optional fields hold nothing.
  EXPECT_EQ(text(serialize_engine_stats, bare),
            R"({"packets_total":0,"flows_active":0,"blocklist_entries":0,"blocked_total":0,"allowed_total":0,)"
            R"("dns_proxy_ok":false})");
  EXPECT_EQ(sorted_json_text(bare),
            R"({"allowed_total":0,"blocked_total":0,"blocklist_entries":0,"dns_proxy_ok":false,"flows_active":0,)"
            R"("packets_total":0})");

  EngineStats full;
  full.packets_total = UINT64_MAX;
  full.flows_active = 7;
  full.blocklist_entries = 120'000;
  full.blocked_total = 5;
  full.allowed_total = 9;
  full.dns_proxy_ok = true;
  full.log_buffer_len = 4'294'967'295u;
  full.capture_mode = "windivert-sniff";
  full.deep_inspection_degraded = false;
  EXPECT_EQ(text(serialize_engine_stats, full),
            R"({"packets_total":18446744073709551615,"flows_active":7,"blocklist_entries":120000,)"
            R"("blocked_total":5,"allowed_total":9,"dns_proxy_ok":true,"log_buffer_len":4294967295,)"
            R"("log_buffer_cap":50000,"capture_mode":"windivert-sniff","deep_inspection_degraded":false})");
  EXPECT_EQ(sorted_json_text(full),
            R"({"allowed_total":9,"blocked_total":5,"blocklist_entries":120000,"capture_mode":"windivert-sniff",)"
            R"("deep_inspection_degraded":false,"dns_proxy_ok":true,"flows_active":7,"log_buffer_cap":50000,)"
            R"("log_buffer_len":4294967295,"packets_total":18446744073709551615})");
}

TEST(StatusRecords, CountersSaturate) {
  std::uint64_t c = UINT64_MAX - 1;
  saturating_increment(c);
  EXPECT_EQ(c, UINT64_MAX);
  saturating_increment(c);
  EXPECT_EQ(c, UINT64_MAX);
  EXPECT_EQ(saturate_u32(5), 5u);
  EXPECT_EQ(saturate_u32(std::uint64_t{1} << 40), 4'294'967'295u);
}

TEST(StatusRecords, DataSourceNamesAreTheConstantTexts) {
  for (std::string_view n : {"pipe", "engine", "observe", "conntrack", "secure-dns", "stopped"})
    EXPECT_EQ(data_source_name(std::string(n)), n);
  EXPECT_EQ(data_source_name("synth"), std::nullopt);
  EXPECT_EQ(data_source_name("PIPE"), std::nullopt);
}

TEST(StatusRecords, IntelStatsBothForms) {
  EXPECT_EQ(text(serialize_intel_stats, std::uint64_t{1'700'000'000'123}, std::uint32_t{42}),
            R"({"entry_count":42,"last_updated":1700000000123})");
  EXPECT_EQ(sorted_json_text(IntelStats{1'700'000'000'123, 42}), R"({"entry_count":42,"last_updated":1700000000123})");
}

TEST(StatusRecords, NullForAbsentErrorTexts) {
  EtwStatus etw;
  EXPECT_EQ(text(serialize_etw_status, etw),
            R"({"active":false,"dns_events_total":0,"last_event_ms":0,"last_error":null,)"
            R"("udp_kernel_net_pending":false,"udp_events_total":0})");
  etw = {true, 10, 1'700, std::string("session \"lost\""), true, 3};
  EXPECT_EQ(text(serialize_etw_status, etw),
            R"({"active":true,"dns_events_total":10,"last_event_ms":1700,"last_error":"session \"lost\"",)"
            R"("udp_kernel_net_pending":true,"udp_events_total":3})");

  ZephranBridgeStatus bridge;
  EXPECT_EQ(text(serialize_bridge_poller_status, bridge),
            R"({"connected":false,"last_check_ms":0,"last_error":null,"consecutive_failures":0,)"
            R"("poller_active":false,"decision_subscription_pending":false})");
  bridge = {true, 99, std::string("refused"), 4, true, true};
  EXPECT_EQ(text(serialize_bridge_poller_status, bridge),
            R"({"connected":true,"last_check_ms":99,"last_error":"refused","consecutive_failures":4,)"
            R"("poller_active":true,"decision_subscription_pending":true})");
}

TEST(StatusRecords, CoexistenceStatus) {
  CoexistenceStatus none;
  EXPECT_EQ(text(serialize_coexistence_status, none),
            R"({"mode":"standalone","detected":[],"last_checked_ms":0,"advised_action":"","windows_firewall":null})");

  CoexistenceStatus found;
  found.mode = CoexistenceMode::cooperative;
  found.detected = {{"Outpost", "outpost.exe", std::nullopt, 5, true},
                    {"Zephran", "zephran.exe", std::string("http://127.0.0.1:9000"), 6, false}};
  found.last_checked_ms = 7;
  found.advised_action = "Share the work.";
  found.windows_firewall = WindowsFirewallState{{"Domain", "Private"}, true, "Both filter."};
  EXPECT_EQ(text(serialize_coexistence_status, found),
            R"({"mode":"cooperative","detected":[)"
            R"({"name":"Outpost","process_hint":"outpost.exe","api_endpoint":null,"detected_at_ms":5,"quarnel_overrides":true},)"
            R"({"name":"Zephran","process_hint":"zephran.exe","api_endpoint":"http://127.0.0.1:9000",)"
            R"("detected_at_ms":6,"quarnel_overrides":false}],"last_checked_ms":7,"advised_action":"Share the work.",)"
            R"("windows_firewall":{"enabled_profiles":["Domain","Private"],"any_enabled":true,"arbitration":"Both filter."}})");
  EXPECT_EQ(coexistence_mode_name(CoexistenceMode::observe_alongside), "observe-alongside");
}

TEST(StatusRecords, IocAutoBlockStatusReadsSettingThenCount) {
  std::vector<std::string> order;
  auto status = ioc_auto_block_status(
      [&] {
        order.push_back("setting");
        return true;
      },
      [&] {
        order.push_back("count");
        return std::uint32_t{17};
      });
  EXPECT_EQ(order, (std::vector<std::string>{"setting", "count"}));
  EXPECT_EQ(text(serialize_ioc_auto_block_status, status),
            R"({"enabled":true,"blocked_count":17,"cap":256,"enforcement_active":true})");
  EXPECT_EQ(text(serialize_ioc_auto_block_status, IocAutoBlockStatus{}),
            R"({"enabled":false,"blocked_count":0,"cap":256,"enforcement_active":true})");
}

TEST(StatusRecords, GeoInfoFloatsAndNonFiniteCoordinates) {
  GeoInfo g{"Germany", "DE", "Berlin", 3320, "Deutsche Telekom AG", 52.5, 13.0, "mmdb"};
  EXPECT_EQ(text(serialize_geo_info, g),
            R"({"country":"Germany","country_code":"DE","city":"Berlin","asn":3320,"asn_org":"Deutsche Telekom AG",)"
            R"("lat":52.5,"lon":13.0,"source":"mmdb"})");
  g.lat = std::numeric_limits<double>::quiet_NaN();
  g.lon = -0.1278;
  g.source = "fallback";
  EXPECT_EQ(text(serialize_geo_info, g),
            R"({"country":"Germany","country_code":"DE","city":"Berlin","asn":3320,"asn_org":"Deutsche Telekom AG",)"
            R"("lat":null,"lon":-0.1278,"source":"fallback"})");
}

TEST(StatusRecords, ListsAndProcessAnswers) {
  EXPECT_EQ(text(serialize_log_tail_entries, std::vector<LogTailEntry>{}), "[]");
  EXPECT_EQ(text(serialize_blocklist_categories, std::vector<BlocklistCategory>{}), "[]");
  const std::vector<LogTailEntry> tail = {{1, "info", "setup", "ready"}, {2, "warn", "control-pipe", "a\nb"}};
  EXPECT_EQ(text(serialize_log_tail_entries, tail),
            R"([{"ts_ms":1,"level":"info","target":"setup","message":"ready"},)"
            R"({"ts_ms":2,"level":"warn","target":"control-pipe","message":"a\nb"}])");
  const std::vector<BlocklistCategory> cats = {{"gambling", "Gambling", true, 1200, -1}};
  EXPECT_EQ(text(serialize_blocklist_categories, cats),
            R"([{"id":"gambling","label":"Gambling","enabled":true,"domain_count":1200,"last_refresh_ms":-1}])");

  EXPECT_EQ(text(serialize_process_entry, ProcessEntry{4, 0, "System"}), R"({"pid":4,"ppid":0,"name":"System"})");
  ProcessLineage lineage;
  EXPECT_EQ(text(serialize_process_lineage, lineage), R"({"target":null,"parent":null,"children":[],"siblings":[]})");
  lineage.target = ProcessEntry{10, 4, "a.exe"};
  lineage.children = {{11, 10, "b.exe"}};
  EXPECT_EQ(text(serialize_process_lineage, lineage),
            R"({"target":{"pid":10,"ppid":4,"name":"a.exe"},"parent":null,)"
            R"("children":[{"pid":11,"ppid":10,"name":"b.exe"}],"siblings":[]})");

  BlocklistSourcesAnswer sources{true, "https://a.example/hosts", {"https://b.example/x"}, 5, 6, cats};
  EXPECT_EQ(text(serialize_blocklist_sources, sources),
            R"({"enabled":true,"primary_url":"https://a.example/hosts","extra_urls":["https://b.example/x"],)"
            R"("last_refresh_ms":5,"entry_count":6,"categories":[{"id":"gambling","label":"Gambling","enabled":true,)"
            R"("domain_count":1200,"last_refresh_ms":-1}]})");
}

class RecordingSink final : public UiEventSink {
 public:
  common::Result<void> emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event), std::string(payload));
    if (refuse) return common::fail("window closed");
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events;
  bool refuse = false;
};

TEST(StatusRecords, BoolEventPayloadAndEmitResult) {
  RecordingSink ui;
  EXPECT_TRUE(emit_bool_event(ui, "bypass-prevention-changed", true).has_value());
  ui.refuse = true;
  auto failed = emit_bool_event(ui, "ioc-auto-block-changed", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "window closed");
  EXPECT_EQ(ui.events, (std::vector<std::pair<std::string, std::string>>{
                           {"bypass-prevention-changed", "true"}, {"ioc-auto-block-changed", "false"}}));
}

}  // namespace
}  // namespace quarnel::state
