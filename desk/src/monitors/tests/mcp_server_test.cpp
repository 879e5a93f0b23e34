// The local API over real loopback sockets: the token check, routes,
// framing limits, the JSON-RPC surface, the sections and the server's life.
#include "monitors/mcp_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/eventually.h"
#include "monitors/tests/mcp_test_support.h"
#include "monitors/tests/monitor_test_support.h"
#include "state/app_rule_json.h"
#include "state/sorted_json.h"

namespace quarnel::monitors {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using nlohmann::json;

const std::string kToken(64, 'a');

state::FlowLogEntry flow(std::string process, std::string verdict, std::optional<std::string> domain,
                         std::uint64_t bytes, int n) {
  state::FlowLogEntry e;
  e.timestamp = "2026-12-16T08:00:00." + std::to_string(100 + n % 900) + "Z";
  e.verdict = std::move(verdict);
  e.process_name = std::move(process);
  e.dst_ip = "203.0.113." + std::to_string(n % 250);
  e.dst_port = 443;
  e.protocol = "Tcp";
  e.domain = std::move(domain);
  e.bytes_total = bytes;
  return e;
}

class McpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = shell->lock();
    s->rules = {rule("r1", 10), rule("r2", 20)};
    s->intel = {1'700'000'000'000, 42};
    s->threat_feeds = {{"feodo", "Feodo Tracker", "feodo_csv", "https://feeds.example/feodo.csv", 12, 1'700'000'000'001}};
  }
  static state::AppUserRule rule(std::string id, std::uint32_t priority) {
    state::AppUserRule r;
    r.id = std::move(id);
    r.name = "rule " + r.id;
    r.rule_type = "Block";
    r.priority = priority;
    return r;
  }
  std::uint16_t start(McpServerOptions options = {"1.0.3"}) {
    server = std::make_unique<McpServer>(std::move(options));
    auto started = server->start(shell, 0, kToken);
    EXPECT_TRUE(started.has_value()) << started.error();
    return server->port();
  }
  RawReply get(std::string_view target, std::optional<std::string_view> token = kToken) {
    return http_exchange(server->port(), request_text("GET", target, token));
  }
  RawReply rpc(std::string_view body) { return http_exchange(server->port(), request_text("POST", "/mcp", kToken, body)); }

  std::shared_ptr<state::SharedShellState> shell = std::make_shared<state::SharedShellState>();
  std::unique_ptr<McpServer> server;
};

TEST_F(McpServerTest, EveryRequestNeedsTheBearerTokenBeforeAnythingElse) {
  start();
  std::string last_byte = kToken;
  last_byte.back() = 'b';
  struct Case {
    std::string header;  // the Authorization line, empty for none
    int status;
  };
  const std::vector<Case> cases = {
      {"", 401},
      {"Authorization: Bearer " + kToken + "\r\n", 200},
      {"authorization: bearer " + kToken + "\r\n", 200},
      {"AUTHORIZATION:   BEARER    " + kToken + "  \r\n", 200},
      {"Authorization: Bearer " + last_byte + "\r\n", 401},
      {"Authorization: Bearer " + kToken.substr(1) + "\r\n", 401},
      {"Authorization: Bearer\r\n", 401},
      {"Authorization: Basic " + kToken + "\r\n", 401},
      {"Authorization: Bearers " + kToken + "\r\n", 401},
      {"Authorization: " + kToken + "\r\n", 401},
  };
  std::uint64_t refused = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].header);
    const auto reply = http_exchange(server->port(), "GET /v1/status HTTP/1.1\r\n" + cases[i].header + "\r\n");
    EXPECT_EQ(reply.status, cases[i].status) << reply.raw;
    if (cases[i].status == 401) {
      ++refused;
      EXPECT_EQ(reply.raw,
                "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 43\r\n"
                "WWW-Authenticate: Bearer\r\nConnection: close\r\n\r\n{\"error\":\"missing or invalid bearer token\"}");
    }
    EXPECT_EQ(server->requests_total(), i + 1);
    EXPECT_EQ(server->unauthorized_total(), refused);
  }
  // Unknown paths and methods are not revealed without the token.
  EXPECT_EQ(get("/nowhere", std::nullopt).status, 401);
  EXPECT_EQ(http_exchange(server->port(), request_text("DELETE", "/x", std::nullopt)).status, 401);
  // A head that is not UTF-8 has no headers at all.
  EXPECT_EQ(http_exchange(server->port(), "GET /v1/status\xff HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n").status,
            401);
}

TEST_F(McpServerTest, RoutesMatchMethodAndPathExactly) {
  start();
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // expected exactly when not empty
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/status", 200, ""},
      {"GET", "/v1/status?verbose=1&x", 200, ""},
      {"GET", "/v1/flows", 200, ""},
      {"GET", "/v1/rules", 200, ""},
      {"GET", "/v1/intel", 200, ""},
      {"GET", "/V1/STATUS", 404, R"({"error":"unknown path"})"},
      {"GET", "/v1/status/", 404, R"({"error":"unknown path"})"},
      {"GET", "/mcp", 405, R"({"error":"GET or POST only"})"},
      {"GET", "/mcp?x=1", 405, R"({"error":"GET or POST only"})"},
      {"POST", "/v1/status", 404, R"({"error":"unknown path"})"},
      {"get", "/v1/status", 405, R"({"error":"GET or POST only"})"},
      {"PUT", "/mcp", 405, R"({"error":"GET or POST only"})"},
      {"OPTIONS", "*", 405, R"({"error":"GET or POST only"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto reply = http_exchange(server->port(), request_text(c.method, c.target, kToken));
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_NE(reply.head.find("Content-Length: " + std::to_string(reply.body.size()) + "\r\n"), std::string::npos)
        << reply.head;
    EXPECT_TRUE(reply.head.ends_with("\r\nConnection: close")) << reply.head;
  }
  // No event stream on the MCP path: clients read 405 as "POST only".
  EXPECT_EQ(http_exchange(server->port(), request_text("GET", "/mcp", kToken)).raw,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: 28\r\n"
            "Allow: POST\r\nConnection: close\r\n\r\n{\"error\":\"GET or POST only\"}");
  EXPECT_EQ(http_exchange(server->port(), request_text("GET", "/v1/nothing", kToken)).raw,
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
            "{\"error\":\"unknown path\"}");
}

TEST_F(McpServerTest, SectionsCarryTheSharedStateWithSortedKeys) {
  start();
  const auto status = get("/v1/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"stats":)" + state::sorted_json_text(state::EngineStats{}) + R"(,"status":)" +
                             state::sorted_json_text(state::EngineStatus{}) + "}");
  EXPECT_TRUE(status.body.starts_with(R"({"stats":{"allowed_total":0,)")) << status.body;

  std::vector<state::AppUserRule> rules;
  {
    auto s = shell->lock();
    rules = s->rules;
  }
  EXPECT_EQ(get("/v1/rules").body, state::sorted_json_text(rules));
  EXPECT_EQ(get("/v1/intel").body,
            R"({"feeds":[{"entry_count":12,"format":"feodo_csv","id":"feodo","last_refresh":1700000000001,)"
            R"("name":"Feodo Tracker","url":"https://feeds.example/feodo.csv"}],)"
            R"("stats":{"entry_count":42,"last_updated":1700000000000}})");
  EXPECT_EQ(get("/v1/flows").body,
            R"({"recent":[],"top_domains":[],"top_processes":[],"totals":{"allowed":0,"blocked":0,"events":0},"window":0})");

  // A lock left by a failed holder yields no section.
  shell->poison();
  EXPECT_EQ(get("/v1/status").raw,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 32\r\n"
            "Connection: close\r\n\r\n{\"error\":\"snapshot unavailable\"}");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"intel_stats"}})").body,
            R"({"error":{"code":-32603,"message":"snapshot unavailable"},"id":3,"jsonrpc":"2.0"})");
}

TEST_F(McpServerTest, FlowsSummaryWindowTalliesAndBlockedCount) {
  {
    auto s = shell->lock();
    // Oldest first: 600 entries; the newest 500 are summarised.
    for (int i = 0; i < 600; ++i) {
      const std::string process = "p" + std::to_string(i % 13) + ".exe";
      std::optional<std::string> domain;
      if (i % 3 != 0) domain = "d" + std::to_string(i % 17) + ".example";
      const std::string verdict = i % 5 == 0 ? "Block" : i % 5 == 1 ? "Drop" : i % 5 == 2 ? "BLOCK" : "Accept";
      s->recent_events.push_back(flow(process, verdict, domain, 100 + static_cast<std::uint64_t>(i), i));
    }
  }
  const auto summary = build_mcp_snapshot("flows", *shell);
  ASSERT_TRUE(summary.has_value());
  const json j = json::parse(*summary);
  EXPECT_EQ(j["window"], 500);
  EXPECT_EQ(j["totals"]["events"], 500);
  // Entries 100..599: 300 of them are Block, Drop or BLOCK.
  EXPECT_EQ(j["totals"]["blocked"], 300);
  EXPECT_EQ(j["totals"]["allowed"], 200);
  ASSERT_EQ(j["recent"].size(), 20u);
  EXPECT_EQ(j["recent"][0]["dst"], "203.0.113.99") << "newest first (entry 599)";
  EXPECT_EQ(j["recent"][0]["process"], "p1.exe");
  EXPECT_TRUE(j["recent"][2]["domain"].is_null()) << "entry 597 has no domain";
  EXPECT_EQ(j["recent"][0].dump(),
            R"({"domain":"d4.example","dst":"203.0.113.99","dst_port":443,"process":"p1.exe","protocol":"Tcp",)"
            R"("timestamp":"2026-12-16T08:00:00.699Z","verdict":"Accept"})");
  ASSERT_EQ(j["top_processes"].size(), 10u);
  ASSERT_EQ(j["top_domains"].size(), 10u);
  // Recount the top process independently.
  std::uint64_t events = 0, bytes = 0, blocked = 0;
  const std::string top = j["top_processes"][0]["process"];
  for (int i = 100; i < 600; ++i) {
    if ("p" + std::to_string(i % 13) + ".exe" != top) continue;
    ++events;
    bytes += 100 + static_cast<std::uint64_t>(i);
    blocked += i % 5 <= 2;
  }
  EXPECT_EQ(j["top_processes"][0], json({{"blocked", blocked}, {"bytes", bytes}, {"events", events}, {"process", top}}));
  for (std::size_t i = 1; i < 10; ++i)
    EXPECT_GE(j["top_processes"][i - 1]["events"], j["top_processes"][i]["events"]);
  for (std::size_t i = 1; i < 10; ++i) EXPECT_GE(j["top_domains"][i - 1]["events"], j["top_domains"][i]["events"]);
}

TEST_F(McpServerTest, JsonRpcMethodsErrorsAndNotifications) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string schema = R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"})";
  const std::vector<Case> cases = {
      {"", 200, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"id\":1,", 200, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      // A NUL byte is no white space: the body is not one JSON value.
      {std::string("{\"id\":1,\"method\":\"ping\"}\0", 25), 200,
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string("22\t\0\"]]", 7), 200, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(200, '[') + std::string(200, ']'), 200,
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      // Nesting is bounded while the body is read, not refused below the bound.
      {R"({"id":1,"method":"ping","params":{"x":)" + std::string(100, '[') + std::string(100, ']') + "}}", 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"method":"ping","params":{"x":)" + std::string(200, '[') + std::string(200, ']') + "}}", 200,
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 202, ""},
      {R"("ping")", 202, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"ping"})", 202, ""},
      {R"( {"jsonrpc":"2.0","id":"a","method":"ping"} )", 200, R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      // An id must be a text, a number or null: any other makes the request
      // invalid, whatever its method, and the answer's id is null.
      {R"({"id":{"k":[1]},"method":"nope"})", 200,
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":[],"method":"ping"})", 200,
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":[7],"method":"tools/call","params":{"name":"rules_list"}})", 200,
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":true,"method":"ping"})", 200,
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"id":{},"method":"ping"})", 200,
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      // A number comes back as the text it was sent as, past 64 bits too.
      {R"({"id":18446744073709551616,"method":"ping"})", 200, R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-99999999999999999999999,"method":"nope"})", 200,
       R"({"error":{"code":-32601,"message":"method not found"},"id":-99999999999999999999999,"jsonrpc":"2.0"})"},
      {R"({"id":1E300,"method":"ping"})", 200, R"({"id":1E300,"jsonrpc":"2.0","result":{}})"},
      // Past a double's range too: a number is never converted, the id's
      // or any other member's.
      {R"({"id":1E400,"method":"ping"})", 200, R"({"id":1E400,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":)" + std::string(400, '9') + R"(,"method":"ping"})", 200,
       R"({"id":)" + std::string(400, '9') + R"(,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-0.)" + std::string(400, '1') + R"(e-99999,"method":"nope"})", 200,
       R"({"error":{"code":-32601,"message":"method not found"},"id":-0.)" + std::string(400, '1') +
           R"(e-99999,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"ping","params":{"limit":1e999999}})", 200, R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      // A number's form is still checked.
      {R"({"id":01,"method":"ping"})", 200, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1.,"method":"ping"})", 200, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"ping","params":[+1]})", 200,
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":2.50,"method":"ping"})", 200, R"({"id":2.50,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-0,"method":"ping"})", 200, R"({"id":-0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1e2,"method":"ping"})", 200, R"({"id":1e2,"jsonrpc":"2.0","result":{}})"},
      // The member the parsed request keeps: the last of its name, found
      // past strings and nested values that look like it, also under an
      // escaped key.
      {"\xEF\xBB\xBF { \"params\" : {\"id\":5, \"x\":[\"\\\"id\\\":6\", {\"id\":7}]} , \"id\" : 1.000 , \"method\":\"ping\" } ", 200,
       R"({"id":1.000,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":3,"\u0069d":40.0,"method":"ping"})", 200, R"({"id":40.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":3,"i\"d":40.0,"method":"ping"})", 200, R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2,"method":5})", 200, R"({"error":{"code":-32601,"message":"method not found"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2})", 200, R"({"error":{"code":-32601,"message":"method not found"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", 200,
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26",)"
       R"("serverInfo":{"name":"quarnel","version":"1.0.3"}}})"},
      {R"({"id":4,"method":"tools/list"})", 200,
       R"({"id":4,"jsonrpc":"2.0","result":{"tools":[)"
       R"({"description":"Current Quarnel engine status and event-pipeline statistics.",)" + schema +
           R"(,"name":"firewall_status"},)"
           R"({"description":"Summary of recent network flows: totals, top processes, top domains, and the most recent entries.",)" +
           schema + R"(,"name":"flows_summary"},)"
                    R"({"description":"The full current firewall rule set.",)" +
           schema + R"(,"name":"rules_list"},)"
                    R"({"description":"Threat-intelligence stats: IOC entry count, last refresh, and per-feed snapshots.",)" +
           schema + R"(,"name":"intel_stats"}]}})"},
      {R"({"id":7,"method":"tools/call","params":{}})", 200,
       R"({"error":{"code":-32602,"message":"unknown tool"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"tools/call","params":{"name":"Rules_List"}})", 200,
       R"({"error":{"code":-32602,"message":"unknown tool"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"tools/call","params":{"name":["rules_list"]}})", 200,
       R"({"error":{"code":-32602,"message":"unknown tool"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"flows_summary","arguments":{"x":1}}})", 200,
       R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"{\"recent\":[],\"top_domains\":[],\"top_processes\":[],)"
       R"(\"totals\":{\"allowed\":0,\"blocked\":0,\"events\":0},\"window\":0}","type":"text"}],"isError":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto reply = rpc(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_EQ(reply.body, c.answer);
    if (c.status == 202) {
      EXPECT_EQ(reply.raw, "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
                           "Connection: close\r\n\r\n");
    }
  }
  // Each tool answers its section as one JSON text, on an empty and on a
  // full ring.
  for (const bool full : {false, true}) {
    if (full) {
      auto s = shell->lock();
      for (int i = 0; i < 50'000; ++i) s->recent_events.push_back(flow("app.exe", "Accept", "a.example", 1, i));
    }
    for (const auto& tool : mcp_tools()) {
      SCOPED_TRACE(std::string(tool.name) + (full ? " full" : " empty"));
      const auto reply = rpc(R"({"id":9,"method":"tools/call","params":{"name":")" + std::string(tool.name) + "\"}}");
      const auto envelope = json::parse(reply.body);
      const auto section = build_mcp_snapshot(tool.section, *shell);
      ASSERT_TRUE(section.has_value());
      EXPECT_EQ(envelope["result"]["content"][0]["text"], *section);
      EXPECT_EQ(envelope["result"]["isError"], false);
      if (tool.section == "flows") {
        EXPECT_EQ(json::parse(*section)["window"], full ? 500 : 0);
      }
    }
  }
  EXPECT_EQ(find_mcp_tool("rules_list")->section, "rules");
  EXPECT_EQ(find_mcp_tool("rules_lis"), nullptr);
}

// Every section and envelope byte for byte, over state that holds escapes,
// non-ASCII text, a missing domain, optional counters and request ids of
// every JSON kind: the assistants that read these parse them, and the tool
// answers carry a section as text inside a string.
TEST_F(McpServerTest, RepliesKeepTheirExactBytes) {
  {
    auto s = shell->lock();
    s->status.engine_running = false;
    s->status.rules_count = 7;
    s->status.pipe_connected = true;
    s->status.data_source = "secure-dns";
    s->status.last_heartbeat_ms = 1'700'000'000'555;
    s->status.pipe_dropped = 3;
    s->status.pipe_frames = UINT64_MAX;
    s->stats.packets_total = 9;
    s->stats.capture_mode = "windivert-sniff";
    s->stats.deep_inspection_degraded = true;
    s->stats.log_buffer_len = std::nullopt;
    s->threat_feeds.push_back({"x\"1", "Näme\ttab", "ip_list", "https://f.example/a?b=1&c=\\", 0, 0});
    s->recent_events.push_back(flow("a\x1b.exe", "Drop", "zé.example", 5, 1));
    s->recent_events.push_back(flow("a\x1b.exe", "accept", std::nullopt, 7, 2));
    s->recent_events.push_back(flow("c.exe", "Block", "zé.example", 11, 3));
    s->recent_events.push_back(flow("bad\xff\xe2\x82.exe", "Accept", "\xc0\xaf.example", 13, 4));
  }
  start();
  struct Case {
    std::string request;  // a GET path, or a JSON-RPC body
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/v1/status", "{\"stats\":{\"allowed_total\":0,\"blocked_total\":0,\"blocklist_entries\":0,\"capture_mode\":\"windivert-sniff\",\"deep_ins"
       "pection_degraded\":true,\"dns_proxy_ok\":false,\"flows_active\":0,\"log_buffer_cap\":50000,\"packets_total\":9},\"status"
       "\":{\"data_source\":\"secure-dns\",\"engine_running\":false,\"last_heartbeat_ms\":1700000000555,\"pipe_connected\":true,\""
       "pipe_dropped\":3,\"pipe_frames\":18446744073709551615,\"rules_count\":7}}"},
      {"/v1/intel", "{\"feeds\":[{\"entry_count\":12,\"format\":\"feodo_csv\",\"id\":\"feodo\",\"last_refresh\":1700000000001,\"name\":\"Feodo Track"
       "er\",\"url\":\"https://feeds.example/feodo.csv\"},{\"entry_count\":0,\"format\":\"ip_list\",\"id\":\"x\\\"1\",\"last_refresh\":0,"
       "\"name\":\"N\xc3\xa4me\\ttab\",\"url\":\"https://f.example/a?b=1&c=\\\\\"}],\"stats\":{\"entry_count\":42,\"last_updated\":1700000000"
       "000}}"},
      {"/v1/flows", "{\"recent\":[{\"domain\":\"\xef\xbf\xbd\xef\xbf\xbd.example\",\"dst\":\"203.0.113.4\",\"dst_port\":443,\"process\":\"bad\xef\xbf\xbd\xef\xbf\xbd.exe\",\"protocol\":"
       "\"Tcp\",\"timestamp\":\"2026-12-16T08:00:00.104Z\",\"verdict\":\"Accept\"},{\"domain\":\"z\xc3\xa9.example\",\"dst\":\"203.0.113.3\",\""
       "dst_port\":443,\"process\":\"c.exe\",\"protocol\":\"Tcp\",\"timestamp\":\"2026-12-16T08:00:00.103Z\",\"verdict\":\"Block\"},{\"d"
       "omain\":null,\"dst\":\"203.0.113.2\",\"dst_port\":443,\"process\":\"a\\u001b.exe\",\"protocol\":\"Tcp\",\"timestamp\":\"2026-12-1"
       "6T08:00:00.102Z\",\"verdict\":\"accept\"},{\"domain\":\"z\xc3\xa9.example\",\"dst\":\"203.0.113.1\",\"dst_port\":443,\"process\":\"a\\u"
       "001b.exe\",\"protocol\":\"Tcp\",\"timestamp\":\"2026-12-16T08:00:00.101Z\",\"verdict\":\"Drop\"}],\"top_domains\":[{\"domain\":"
       "\"z\xc3\xa9.example\",\"events\":2},{\"domain\":\"\xef\xbf\xbd\xef\xbf\xbd.example\",\"events\":1}],\"top_processes\":[{\"blocked\":1,\"bytes\":12,\"ev"
       "ents\":2,\"process\":\"a\\u001b.exe\"},{\"blocked\":0,\"bytes\":13,\"events\":1,\"process\":\"bad\xef\xbf\xbd\xef\xbf\xbd.exe\"},{\"blocked\":1,\"b"
       "ytes\":11,\"events\":1,\"process\":\"c.exe\"}],\"totals\":{\"allowed\":2,\"blocked\":2,\"events\":4},\"window\":4}"},
      {"/v1/rules", "[{\"active\":false,\"db_user_pattern\":null,\"domain\":\"\",\"dst_ip\":null,\"dst_port\":null,\"id\":\"r1\",\"ldap_bind_dn_patt"
       "ern\":null,\"name\":\"rule r1\",\"priority\":10,\"process_path\":null,\"protocol\":null,\"rule_type\":\"Block\",\"src_ip\":null"
       ",\"src_port\":null},{\"active\":false,\"db_user_pattern\":null,\"domain\":\"\",\"dst_ip\":null,\"dst_port\":null,\"id\":\"r2\",\""
       "ldap_bind_dn_pattern\":null,\"name\":\"rule r2\",\"priority\":20,\"process_path\":null,\"protocol\":null,\"rule_type\":\"Blo"
       "ck\",\"src_ip\":null,\"src_port\":null}]"},
      {R"({"id":"\u00e9\"\n\u0001","method":"ping"})", "{\"id\":\"\xc3\xa9\\\"\\n\\u0001\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {R"({"id":-12,"method":"ping"})", "{\"id\":-12,\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {R"({"id":1.5,"method":"ping"})", "{\"id\":1.5,\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {R"({"id":18446744073709551615,"method":"ping"})", "{\"id\":18446744073709551615,\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {R"({"id":{"z":true,"a":[null,2.0,{"y":"é"}]},"method":"ping"})", "{\"error\":{\"code\":-32600,\"message\":\"invalid request\"},\"id\":null,\"jsonrpc\":\"2.0\"}"},
      {R"({"id":0,"method":"tools/call","params":{"name":"firewall_status"}})", "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"stats\\\":{\\\"allowed_total\\\":0,\\\"blocked_total\\\":0,\\\"b"
       "locklist_entries\\\":0,\\\"capture_mode\\\":\\\"windivert-sniff\\\",\\\"deep_inspection_degraded\\\":true,\\\"dns_proxy_ok\\\":f"
       "alse,\\\"flows_active\\\":0,\\\"log_buffer_cap\\\":50000,\\\"packets_total\\\":9},\\\"status\\\":{\\\"data_source\\\":\\\"secure-dns"
       "\\\",\\\"engine_running\\\":false,\\\"last_heartbeat_ms\\\":1700000000555,\\\"pipe_connected\\\":true,\\\"pipe_dropped\\\":3,\\\"p"
       "ipe_frames\\\":18446744073709551615,\\\"rules_count\\\":7}}\",\"type\":\"text\"}],\"isError\":false}}"},
      {R"({"id":"false","method":"tools/call","params":{"name":"intel_stats"}})", "{\"id\":\"false\",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"feeds\\\":[{\\\"entry_count\\\":12,\\\"format\\\":\\\"feodo_c"
       "sv\\\",\\\"id\\\":\\\"feodo\\\",\\\"last_refresh\\\":1700000000001,\\\"name\\\":\\\"Feodo Tracker\\\",\\\"url\\\":\\\"https://feeds.exampl"
       "e/feodo.csv\\\"},{\\\"entry_count\\\":0,\\\"format\\\":\\\"ip_list\\\",\\\"id\\\":\\\"x\\\\\\\"1\\\",\\\"last_refresh\\\":0,\\\"name\\\":\\\"N\xc3\xa4me"
       "\\\\ttab\\\",\\\"url\\\":\\\"https://f.example/a?b=1&c=\\\\\\\\\\\"}],\\\"stats\\\":{\\\"entry_count\\\":42,\\\"last_updated\\\":170000000"
       "0000}}\",\"type\":\"text\"}],\"isError\":false}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto reply = c.request.starts_with("/") ? get(c.request) : rpc(c.request);
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, c.answer);
  }
}

TEST_F(McpServerTest, FramingLimitsAndMalformedRequests) {
  start();
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 29\r\nConnection: close\r\n\r\n"
      "{\"error\":\"malformed request\"}";
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  // A content length above 64 KiB, and a head that never ends.
  EXPECT_EQ(http_exchange(server->port(), "POST /mcp HTTP/1.1\r\n" + auth + "Content-Length: 70000\r\n\r\n").raw, bad);
  EXPECT_EQ(http_exchange(server->port(), "GET /v1/status HTTP/1.1\r\nX: " + std::string(70'000, 'a')).raw, bad);
  // The stream ends before the head or the body is whole.
  for (const std::string& partial : {std::string("GET /v1/status HTTP/1.1\r\n"),
                                    "POST /mcp HTTP/1.1\r\n" + auth + "Content-Length: 50\r\n\r\n{\"id\":1}"}) {
    auto fd = connect_loopback(server->port());
    send_text(fd.get(), partial);
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(read_until_closed(fd.get()), bad);
  }
  EXPECT_EQ(server->requests_total(), 0u) << "none of these was read completely";

  // A chunked body is refused on its head, never read as an empty one; the
  // chunks that follow change nothing.
  const std::string length_required =
      "HTTP/1.1 411 Length Required\r\nContent-Type: application/json\r\nContent-Length: 39\r\nConnection: close\r\n\r\n"
      "{\"error\":\"a chunked body is not taken\"}";
  const std::string ping = R"({"id":7,"method":"ping"})";
  for (const std::string te : {"chunked", "gzip, chunked", "Chunked"}) {
    SCOPED_TRACE(te);
    const std::string chunks = "18\r\n" + ping + "\r\n0\r\n\r\n";
    EXPECT_EQ(http_exchange(server->port(), "POST /mcp HTTP/1.1\r\n" + auth + "Transfer-Encoding: " + te + "\r\n\r\n" + chunks).raw,
              length_required);
    EXPECT_EQ(http_exchange(server->port(), "POST /mcp HTTP/1.1\r\n" + auth + "Transfer-Encoding: " + te +
                                                "\r\nContent-Length: 24\r\n\r\n" + ping)
                  .raw,
              length_required)
        << "with a length beside it too";
  }
  EXPECT_EQ(server->requests_total(), 0u) << "no chunked request reached the API";

  // A body of exactly 64 KiB is read whole.
  const std::string pad = R"({"id":5,"method":"ping","pad":")";
  const std::string big = pad + std::string(65'536 - pad.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65'536u);
  EXPECT_EQ(rpc(big).body, R"({"id":5,"jsonrpc":"2.0","result":{}})");
  // A content length that is not a number counts as 0: the body is what
  // came with the head.
  for (const std::string length : {"abc", "-5", "+", "", "99999999999999999999999"}) {
    SCOPED_TRACE(length);
    const auto reply = http_exchange(server->port(), "POST /mcp HTTP/1.1\r\n" + auth + "Content-Length: " + length +
                                                    "\r\n\r\n{\"id\":6,\"method\":\"ping\"}");
    EXPECT_EQ(reply.body, R"({"id":6,"jsonrpc":"2.0","result":{}})");
  }
  EXPECT_EQ(http_exchange(server->port(), "POST /mcp HTTP/1.1\r\n" + auth + "Content-Length: +24\r\n\r\n" +
                                         "{\"id\":6,\"method\":\"ping\"}")
                .body,
            R"({"id":6,"jsonrpc":"2.0","result":{}})");
}

TEST(McpHeaders, LookupLengthAndOriginRules) {
  const std::string head = "GET / HTTP/1.1\r\nno colon here\r\n  Content-LENGTH :  12 \r\nContent-Length: 99\r\nX:\r\n";
  EXPECT_EQ(find_header_value(head, "content-length"), "12");
  EXPECT_EQ(find_header_value(head, "x"), "");
  EXPECT_EQ(find_header_value(head, "get / http/1.1"), std::nullopt);
  EXPECT_EQ(find_header_value("Content-Length: 5", "content-length"), std::nullopt) << "the request line is no header";
  for (const auto& [text, n] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"0", 0}, {"12", 12}, {"+12", 12}, {"-1", 0}, {"1 2", 0}, {"0x10", 0}, {"18446744073709551615", UINT64_MAX},
           {"18446744073709551616", 0}, {"++1", 0}})
    EXPECT_EQ(parse_content_length(text), n) << text;
  for (const auto& [origin, ok] : std::vector<std::pair<std::string, bool>>{
           {"http://127.0.0.1:58117", true}, {"http://localhost", true}, {"HTTPS://LOCALHOST:8443", true},
           {"http://[::1]:3000", true}, {"http://127.0.0.1.evil.example", false}, {"http://localhost.evil", false},
           {"http://evil.example", false}, {"null", false}, {"file://", false}, {"http://127.0.0.1:", false},
           {"http://127.0.0.1:80x", false}, {"http://localhost:1234567", false}})
    EXPECT_EQ(is_loopback_origin(origin), ok) << origin;
}

TEST_F(McpServerTest, AForeignOriginIsRefusedLoopbackOnesAreServed) {
  start();
  const auto with_origin = [&](std::string_view origin) {
    return http_exchange(server->port(), request_text("GET", "/v1/status", kToken, {}, "Origin: " + std::string(origin) + "\r\n"));
  };
  const auto foreign = with_origin("http://rebound.example");
  EXPECT_EQ(foreign.raw,
            "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 30\r\nConnection: close\r\n\r\n"
            "{\"error\":\"origin not allowed\"}");
  EXPECT_EQ(with_origin("http://localhost:5173").status, 200);
  EXPECT_EQ(with_origin("null").status, 403);
  // Without the token the answer stays 401, whatever the origin.
  EXPECT_EQ(http_exchange(server->port(), request_text("GET", "/v1/status", std::nullopt, {}, "Origin: http://x.example\r\n"))
                .status,
            401);
}

// The read timeout (3 s), not the whole request's deadline, which here is a
// minute so that no loaded machine blurs the two.
TEST_F(McpServerTest, AStalledClientGets400AfterTheReadTimeout) {
  McpServerOptions options{"1.0.3"};
  options.connection_deadline = 60s;
  start(options);
  auto fd = connect_loopback(server->port());
  send_text(fd.get(), "GET /v1/status HTTP/1.1\r\n");
  const auto begin = std::chrono::steady_clock::now();
  const auto reply = parse_reply(read_until_closed(fd.get(), common::testing::kHangGuard));
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(reply.status, 400);
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, options.connection_deadline / 2);
}

TEST_F(McpServerTest, ASlowDripClientIsCutByTheDeadlineWhileAnotherWaits) {
  McpServerOptions options{"1.0.3"};
  options.connection_deadline = 1500ms;  // the read timeout stays 3 s
  start(options);
  auto drip = connect_loopback(server->port());
  // The dripper's head takes over 20 s at a byte per 200 ms (and never
  // ends): a server without the deadline would wait for all of it, then for
  // the read timeout.
  std::atomic<bool> done{false}, dripped_whole{false};
  std::thread dripper([&] {
    const std::string text = "GET /v1/status HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n";
    std::size_t i = 0;
    for (; i < text.size() && !done; ++i) {
      if (!send_text(drip.get(), text.substr(i, 1))) break;
      std::this_thread::sleep_for(200ms);
    }
    if (i == text.size()) dripped_whole = true;
  });
  std::this_thread::sleep_for(100ms);
  auto other = std::async(std::launch::async, [&] { return get("/v1/status"); });
  const auto dripped = parse_reply(read_until_closed(drip.get(), common::testing::kHangGuard));
  EXPECT_EQ(dripped.status, 400) << dripped.raw << " errno " << errno;
  const auto served = other.get();
  EXPECT_FALSE(dripped_whole.load()) << "the deadline cut the dripping client before its head was through";
  done = true;
  dripper.join();
  EXPECT_EQ(served.status, 200) << "the waiting client is served once the deadline cut the dripping one";
}

// Connections are served at once, and clients that connect and never
// finish a request (twenty dripping a byte a second, seventy sending one
// byte and holding, all reconnecting when closed) neither fill the server
// for good nor hold anyone's answer: each authorised request is answered,
// over and over, long before any of them reaches its read timeout or
// deadline (which is what would free a place if none gave way).
TEST_F(McpServerTest, IdleAndSlowClientsDoNotLockOthersOut) {
  McpServerOptions options{"1.0.3"};
  options.read_timeout = 30s;
  options.connection_deadline = 30s;
  start(options);
  IdleCrowd crowd(server->port(), 20, 70);
  ASSERT_TRUE(eventually([&] { return crowd.closed_by_server() > 0; }))
      << "ninety clients overfill the server: some must have given way";
  std::this_thread::sleep_for(1500ms);  // the drippers are past their first bytes
  for (int i = 0; i < 8; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    const auto reply = get("/v1/status");
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_LT(waited, options.read_timeout / 2) << "request " << i;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GE(crowd.open_now(), 60u) << "the crowd still holds the server nearly full";
  // The server stops, crowd and all, without waiting for any of it.
  const auto begin = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, options.read_timeout / 2);
}

TEST_F(McpServerTest, StartStopRestartAndTokenReplacement) {
  // Limits that an idle client would hold a stop for, if it could.
  McpServerOptions options{"1.0.3"};
  options.read_timeout = 30s;
  options.connection_deadline = 30s;
  const auto port = start(options);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(server->running());
  // Starting again while running changes nothing, whatever port is asked.
  EXPECT_TRUE(server->start(shell, free_port(), "other").has_value());
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(get("/v1/status").status, 200);

  // The token is swapped without a restart.
  const std::string fresh(64, 'c');
  server->replace_token(fresh);
  EXPECT_EQ(get("/v1/status").status, 401);
  EXPECT_EQ(get("/v1/status", fresh).status, 200);
  EXPECT_EQ(server->requests_total(), 3u);
  EXPECT_EQ(server->unauthorized_total(), 1u);

  // A connected client that sends nothing does not hold the stop up.
  auto idle = connect_loopback(port);
  const auto begin = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, options.read_timeout / 2);
  // stop() waits about a second for the thread; a loaded machine may take
  // longer to schedule it, and the thread still ends.
  EXPECT_TRUE(common::testing::eventually([&] { return !server->running(); }));
  EXPECT_FALSE(connect_loopback(port).valid()) << "the port is free";
  LoopbackListener squatter;
  ASSERT_NE(squatter.port, 0);

  // A taken port and an empty token are refused; the counters carry over.
  const auto taken = server->start(shell, squatter.port, kToken);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "could not bind 127.0.0.1:" + std::to_string(squatter.port) + ": Address already in use");
  EXPECT_FALSE(server->running());
  EXPECT_EQ(server->start(shell, 0, "").error(), "no token in mcp.json — re-enable the local API to generate one");
  ASSERT_TRUE(server->start(shell, 0, kToken).has_value());
  EXPECT_EQ(get("/v1/status").status, 200);
  EXPECT_EQ(server->requests_total(), 4u);
  EXPECT_EQ(server->unauthorized_total(), 1u);
}

}  // namespace
}  // namespace quarnel::monitors
