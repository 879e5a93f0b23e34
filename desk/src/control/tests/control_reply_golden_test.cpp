// The exact bytes of every read-only reply, for a wide table of records: the
// replies' writers may change, their bytes may not (the command-line client,
// scripts and older clients compare them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "control/control_pipe_server.h"
#include "control/control_session.h"
#include "control/tests/fake_control_state.h"
#include "core/conservation_cell.h"
#include "state/status_records.h"
#include "wire/control_frame.h"

namespace quarnel::control {
namespace {

using testing::FakeState;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

class Input final : public common::ByteReader {
 public:
  explicit Input(std::string bytes) : bytes_(std::move(bytes)) {}
  common::Result<std::size_t> read_some(char* data, std::size_t size) override {
    const auto n = std::min({size, std::size_t{7}, bytes_.size() - at_});
    bytes_.copy(data, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

class Output final : public common::ByteWriter {
 public:
  common::Result<std::size_t> write_some(const char* data, std::size_t size) override {
    bytes.append(data, size);
    return size;
  }
  std::string bytes;
};

struct Scenario {
  const char* name;
  void (*fill)(FakeState&);
  std::optional<core::ConservationSnapshot> conservation;
  // The four replies, in the order status, stats, intel, rules.
  const char* status;
  const char* stats;
  const char* intel;
  const char* rules;
};

// One session: handshake, then status, stats, intel and rules; the reply
// payloads after the handshake answer.
std::vector<std::string> run_session(FakeState& state) {
  std::string requests;
  for (std::string_view payload : {R"({"cmd":"handshake","proto":1})", R"({"cmd":"status"})", R"({"cmd":"stats"})",
                                   R"({"cmd":"intel"})", R"({"cmd":"rules"})"}) {
    Output framed;
    EXPECT_TRUE(wire::write_frame(framed, payload, 1 << 16).has_value());
    requests += framed.bytes;
  }
  Input in(std::move(requests));
  Output out;
  handle_control_pipe_session(state, in, out, [] {});
  Input replies(std::move(out.bytes));
  std::vector<std::string> payloads;
  while (auto frame = wire::read_frame(replies, wire::max_reply_payload)) {
    if (!*frame) break;
    payloads.push_back(std::move(**frame));
  }
  return payloads;
}

const Scenario kScenarios[] = {
    {"initial records", [](FakeState&) {}, std::nullopt,
     R"({"kind":"ok","data":{"conservation":null,"data_source":"pipe","engine_running":true,"last_heartbeat_ms":0,"metrics":{"accepted":0,"dropped":0,"ext_header_dropped":0,"fragments_forwarded":0,"latency_us_ewma":0,"oversized_skipped":0,"passed_unevaluated":0,"received":0,"reinject_failed":0,"rst_injected":0},"narration":"absent","pipe_connected":false,"pipe_dropped":0,"pipe_frames":0,"rules_count":3}})",
     R"({"kind":"ok","data":{"allowed_total":0,"blocked_total":0,"blocklist_entries":0,"dns_proxy_ok":false,"flows_active":0,"log_buffer_cap":50000,"log_buffer_len":0,"packets_total":0}})",
     R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})",
     R"({"kind":"ok","data":[]})"},
    {"largest figures, live narration, a conservation sample",
     [](FakeState& s) {
       s.status = {false, kU32Max, true, "secure-dns", kU64Max, kU64Max - 1, 8};
       s.metrics = {kU64Max, 1, 2, 3, 4, 5, 6, 7, 8, kU64Max};
       s.narration = 1;
       s.stats = {kU64Max, kU32Max, kU32Max, kU64Max, kU64Max, true, kU32Max, kU32Max, "windivert-enforce", true};
       s.intel = {kU64Max, kU32Max};
     },
     core::ConservationSnapshot{40, 37, 3, 1'700'000'000'555},
     R"({"kind":"ok","data":{"conservation":{"os_flows":40,"sampled_at_ms":1700000000555,"seen":37,"unseen_flows":3},"data_source":"secure-dns","engine_running":false,"last_heartbeat_ms":18446744073709551615,"metrics":{"accepted":1,"dropped":2,"ext_header_dropped":7,"fragments_forwarded":8,"latency_us_ewma":18446744073709551615,"oversized_skipped":4,"passed_unevaluated":6,"received":18446744073709551615,"reinject_failed":3,"rst_injected":5},"narration":"live","pipe_connected":true,"pipe_dropped":18446744073709551614,"pipe_frames":8,"rules_count":4294967295}})",
     R"({"kind":"ok","data":{"allowed_total":18446744073709551615,"blocked_total":18446744073709551615,"blocklist_entries":4294967295,"capture_mode":"windivert-enforce","deep_inspection_degraded":true,"dns_proxy_ok":true,"flows_active":4294967295,"log_buffer_cap":4294967295,"log_buffer_len":4294967295,"packets_total":18446744073709551615}})",
     R"({"kind":"ok","data":{"entry_count":4294967295,"last_updated":18446744073709551615}})",
     R"({"kind":"ok","data":[]})"},
    {"recovering narration, empty sample, optional stats left out",
     [](FakeState& s) {
       s.status.data_source = "stopped";
       s.narration = 2;
       s.stats.log_buffer_len.reset();
       s.stats.log_buffer_cap.reset();
       s.stats.deep_inspection_degraded = false;
     },
     core::ConservationSnapshot{0, 0, 0, 0},
     R"({"kind":"ok","data":{"conservation":{"os_flows":0,"sampled_at_ms":0,"seen":0,"unseen_flows":0},"data_source":"stopped","engine_running":true,"last_heartbeat_ms":0,"metrics":{"accepted":0,"dropped":0,"ext_header_dropped":0,"fragments_forwarded":0,"latency_us_ewma":0,"oversized_skipped":0,"passed_unevaluated":0,"received":0,"reinject_failed":0,"rst_injected":0},"narration":"recovering","pipe_connected":false,"pipe_dropped":0,"pipe_frames":0,"rules_count":3}})",
     R"({"kind":"ok","data":{"allowed_total":0,"blocked_total":0,"blocklist_entries":0,"deep_inspection_degraded":false,"dns_proxy_ok":false,"flows_active":0,"packets_total":0}})",
     R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})",
     R"({"kind":"ok","data":[]})"},
    {"telemetry client in this process: no narration; an unknown narration state",
     [](FakeState& s) {
       s.pipe_client = true;
       s.narration = 200;
       s.status.data_source = "conntrack";
       s.stats.log_buffer_len.reset();
       s.stats.capture_mode = "monitor-only";
     },
     std::nullopt,
     R"({"kind":"ok","data":{"conservation":null,"data_source":"conntrack","engine_running":true,"last_heartbeat_ms":0,"metrics":{"accepted":0,"dropped":0,"ext_header_dropped":0,"fragments_forwarded":0,"latency_us_ewma":0,"oversized_skipped":0,"passed_unevaluated":0,"received":0,"reinject_failed":0,"rst_injected":0},"narration":null,"pipe_connected":false,"pipe_dropped":0,"pipe_frames":0,"rules_count":3}})",
     R"({"kind":"ok","data":{"allowed_total":0,"blocked_total":0,"blocklist_entries":0,"capture_mode":"monitor-only","dns_proxy_ok":false,"flows_active":0,"log_buffer_cap":50000,"packets_total":0}})",
     R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})",
     R"({"kind":"ok","data":[]})"},
    {"unknown narration without a client; texts that need escaping; rules",
     [](FakeState& s) {
       s.narration = 3;
       s.status.data_source = "observe";
       s.stats.capture_mode = "q\"b\\s/\x01\x1f\x7f\t\n é ✓";
       s.intel = {1'700'000'000'000, 321};
       state::AppUserRule rule;
       rule.id = "r1";
       rule.name = "Block \"telemetry\" ✓";
       rule.rule_type = "block";
       rule.domain = "telemetry.example";
       rule.active = true;
       rule.priority = 10;
       state::AppUserRule second;
       second.id = "r2";
       second.name = "allow";
       second.rule_type = "allow";
       second.dst_ip = "10.0.0.0/8";
       s.rules = {rule, second};
     },
     std::nullopt,
     R"({"kind":"ok","data":{"conservation":null,"data_source":"observe","engine_running":true,"last_heartbeat_ms":0,"metrics":{"accepted":0,"dropped":0,"ext_header_dropped":0,"fragments_forwarded":0,"latency_us_ewma":0,"oversized_skipped":0,"passed_unevaluated":0,"received":0,"reinject_failed":0,"rst_injected":0},"narration":"absent","pipe_connected":false,"pipe_dropped":0,"pipe_frames":0,"rules_count":3}})",
     "{\"kind\":\"ok\",\"data\":{\"allowed_total\":0,\"blocked_total\":0,\"blocklist_entries\":0,\"capture_mode\":\"q\\\"b\\\\s/\\u0001\\u001f\x7F\\t\\n \xC3\xA9 \xE2\x9C\x93\",\"dns_proxy_ok\":false,\"flows_active\":0,\"log_buffer_cap\":50000,\"log_buffer_len\":0,\"packets_total\":0}}",
     R"({"kind":"ok","data":{"entry_count":321,"last_updated":1700000000000}})",
     R"({"kind":"ok","data":[{"active":true,"db_user_pattern":null,"domain":"telemetry.example","dst_ip":null,"dst_port":null,"id":"r1","ldap_bind_dn_pattern":null,"name":"Block \"telemetry\" ✓","priority":10,"process_path":null,"protocol":null,"rule_type":"block","src_ip":null,"src_port":null},{"active":false,"db_user_pattern":null,"domain":"","dst_ip":"10.0.0.0/8","dst_port":null,"id":"r2","ldap_bind_dn_pattern":null,"name":"allow","priority":0,"process_path":null,"protocol":null,"rule_type":"allow","src_ip":null,"src_port":null}]})"},
};

TEST(ControlReplyBytes, EveryReplyKeepsItsBytes) {
  for (const auto& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    FakeState state;
    scenario.fill(state);
    state.conservation = scenario.conservation;
    const auto replies = run_session(state);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], R"({"kind":"handshake_ack","proto":1,"app_version":"1.0.3"})");
    EXPECT_EQ(replies[1], scenario.status);
    EXPECT_EQ(replies[2], scenario.stats);
    EXPECT_EQ(replies[3], scenario.intel);
    EXPECT_EQ(replies[4], scenario.rules);
  }
}

// A record holding bytes that are not UTF-8 cannot be framed: the client is
// told so and the session answers the next request.
TEST(ControlReplyBytes, ARecordThatIsNotUtf8IsAnErrAndTheSessionGoesOn) {
  FakeState state;
  state.stats.capture_mode = std::string("bad\xFF");
  state.rules.emplace_back().name = "r\xC0\xAF";
  const auto replies = run_session(state);
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[2], R"({"kind":"err","message":"serialize: reply holds invalid UTF-8"})");
  EXPECT_EQ(replies[3], R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})");
  EXPECT_EQ(replies[4], R"({"kind":"err","message":"serialize: reply holds invalid UTF-8"})");
}

}  // namespace
}  // namespace quarnel::control
