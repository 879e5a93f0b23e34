#include "bridge/observation/conntrack_poller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/tests/recording_sink.h"
#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/thread.h"
#include "common/testing/loopback.h"
#include "os/process.h"

namespace quarnel::bridge {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using os::TcpState;
using testing::RecordingSink;

os::TableEndpoint ep(std::string_view text, std::uint16_t port) {
  os::TableEndpoint e;
  e.port = port;
  const std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), e.addr.data()) == 1) return e;
  e.family = os::AddrFamily::V6;
  EXPECT_EQ(::inet_pton(AF_INET6, s.c_str(), e.addr.data()), 1) << text;
  return e;
}

os::TcpTableRow tcp(TcpState state, std::string_view l, std::uint16_t lp, std::string_view r, std::uint16_t rp,
                    std::uint32_t pid) {
  return os::TcpTableRow{state, ep(l, lp), ep(r, rp), pid};
}
os::UdpTableRow udp(std::string_view l, std::uint16_t lp, std::uint32_t pid) { return os::UdpTableRow{ep(l, lp), pid}; }

// Rows by table; each table is read as listed or fails with an error number.
struct Tables {
  std::vector<os::TcpTableRow> tcp4 = {};
  std::vector<os::TcpTableRow> tcp6 = {};
  std::vector<os::UdpTableRow> udp4 = {};
  std::vector<os::UdpTableRow> udp6 = {};
  int fail_tcp4 = 0;
};

class ConntrackPollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tables_->set_process(42, std::string("C:\\Apps\\browser.exe"), std::string("HOST\\alice"));
    tables_->set_process(43, std::string("/usr/bin/curl"), std::string("bob"));
    tables_->set_process(44, std::nullopt, std::nullopt);
  }
  ConntrackPollerInputs inputs() {
    ConntrackPollerInputs in;
    in.ui = sink_;
    in.tables = tables_;
    in.shell = shell_;
    in.clock = clock_;
    in.udp_bytes = [this](const config::IpAddress& a, std::uint16_t port) -> std::optional<std::uint64_t> {
      const auto it = udp_bytes_.find(config::format_ip_address(a) + "#" + std::to_string(port));
      if (it == udp_bytes_.end()) return std::nullopt;
      return it->second;
    };
    in.process_name = [this](std::uint32_t pid) -> std::optional<std::string> {
      ++process_name_calls_;
      const auto it = process_names_.find(pid);
      if (it == process_names_.end()) return std::nullopt;
      return it->second;
    };
    in.prompt_mode = &prompt_mode_;
    return in;
  }
  void set(const Tables& t) {
    os::ConnTableSnapshot s;
    s.tcp4 = t.tcp4;
    if (t.fail_tcp4 != 0) s.tcp4 = std::unexpected(common::Error{"cannot read", t.fail_tcp4});
    s.tcp6 = t.tcp6;
    s.udp4 = t.udp4;
    s.udp6 = t.udp6;
    tables_->set_snapshot(std::move(s));
  }
  // The records sent since the last call, each as a JSON value.
  std::vector<json> take(std::string_view event = "packet-event") {
    std::vector<json> out;
    const auto all = sink_->payloads(event);
    auto& seen = seen_[std::string(event)];
    for (std::size_t i = seen; i < all.size(); ++i) out.push_back(json::parse(all[i]));
    seen = all.size();
    return out;
  }
  // "kind dst:port [tcp_state]" of each record, sorted.
  std::vector<std::string> summary(const std::vector<json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      std::string s = r["kind"].get<std::string>() + " " + r["src"].get<std::string>() + ">" +
                      r["dst"].get<std::string>() + ":" + std::to_string(r["dst_port"].get<int>());
      if (r.contains("tcp_state")) s += " " + r["tcp_state"].get<std::string>();
      if (r.contains("bytes_total")) s += " bytes=" + std::to_string(r["bytes_total"].get<std::uint64_t>());
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<os::FakeConnectionTables> tables_ = std::make_shared<os::FakeConnectionTables>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<state::SharedShellState> shell_ = std::make_shared<state::SharedShellState>();
  std::map<std::string, std::uint64_t> udp_bytes_;
  std::map<std::uint32_t, std::string> process_names_;
  int process_name_calls_ = 0;
  std::atomic<bool> prompt_mode_{false};
  std::map<std::string, std::size_t> seen_;
};

TEST_F(ConntrackPollerTest, RecordsAreWrittenByteForByte) {
  tables_->set_tcp_bytes(tcp(TcpState::Established, "10.0.0.5", 51000, "93.184.216.34", 443, 42), 1234);
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 51000, "93.184.216.34", 443, 42)},
       .udp6 = {udp("2001:db8::5", 5353, 0)}});
  auto in = inputs();
  in.lookup = [](const config::IpAddress& a) -> std::optional<std::string> {
    if (config::format_ip_address(a) == "93.184.216.34") return "example.com";
    return std::nullopt;
  };
  ConntrackPoller poller(std::move(in));
  poller.poll();
  auto created = sink_->payloads("packet-event");
  std::sort(created.begin(), created.end());
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0],
            R"({"kind":"created","src":"10.0.0.5","dst":"93.184.216.34","protocol":"Tcp","verdict":"Accept",)"
            R"("dst_port":443,"timestamp_ms":1700000000000,"process_path":"C:\\Apps\\browser.exe",)"
            R"("user_name":"HOST\\alice","pid":42,"domain":"example.com","bytes_total":1234,"src_is_bogon":false,)"
            R"("dst_is_bogon":false,"direction":"Outbound","l7_protocol":"Https","tcp_state":"Established"})");
  // pid 0 and the unknown process leave their keys out; UDP has no bytes and no state.
  EXPECT_EQ(created[1],
            R"({"kind":"created","src":"2001:db8::5","dst":"::","protocol":"Udp","verdict":"Accept","dst_port":0,)"
            R"("timestamp_ms":1700000000000,"dst_unknown":true,"src_is_bogon":false,"dst_is_bogon":false,)"
            R"("direction":"Outbound"})");
  (void)take();

  clock_->advance(3s);
  set({});
  poller.poll();
  auto closed = sink_->payloads("packet-event");
  std::sort(closed.begin() + 2, closed.end());
  ASSERT_EQ(closed.size(), 4u);
  EXPECT_EQ(closed[2],
            R"({"kind":"closed","src":"10.0.0.5","dst":"93.184.216.34","protocol":"Tcp","verdict":"Accept",)"
            R"("dst_port":443,"timestamp_ms":1700000003000,"process_path":"C:\\Apps\\browser.exe",)"
            R"("user_name":"HOST\\alice","pid":42,"domain":"example.com","bytes_total":1234,"src_is_bogon":false,)"
            R"("dst_is_bogon":false,"direction":"Outbound","l7_protocol":"Https","duration_ms":3000})");
}

TEST_F(ConntrackPollerTest, DiffOverScriptedPolls) {
  ConntrackPoller poller(inputs());
  struct Step {
    const char* what;
    Tables tables;
    std::vector<std::string> want;
  } steps[] = {
      {"first poll: everything kept is created; listening, loopback and v6 zero-remote rows never",
       {.tcp4 = {tcp(TcpState::SynSent, "10.0.0.5", 50000, "192.0.2.1", 443, 43),
                 tcp(TcpState::Established, "10.0.0.5", 50001, "192.0.2.2", 80, 43),
                 tcp(TcpState::Listen, "0.0.0.0", 8080, "0.0.0.0", 0, 43),
                 tcp(TcpState::Established, "127.0.0.1", 50002, "127.0.0.1", 8080, 43),
                 tcp(TcpState::Established, "10.0.0.5", 50003, "127.5.6.7", 8080, 43),
                 tcp(TcpState::SynReceived, "10.0.0.5", 22, "192.0.2.3", 50100, 43)},
        .tcp6 = {tcp(TcpState::Established, "::1", 50004, "::1", 443, 43),
                 tcp(TcpState::Established, "::ffff:127.0.0.1", 50005, "::ffff:127.0.0.1", 443, 43),
                 tcp(TcpState::Established, "2001:db8::5", 50006, "::", 0, 43)},
        .udp4 = {udp("0.0.0.0", 68, 43), udp("127.0.0.53", 53, 43)},
        .udp6 = {udp("::1", 323, 43), udp("fe80::1", 546, 43)}},
       {"created 0.0.0.0>0.0.0.0:0", "created 10.0.0.5>192.0.2.1:443 SynSent",
        "created 10.0.0.5>192.0.2.2:80 Established", "created 10.0.0.5>192.0.2.3:50100 SynRcvd",
        "created ::ffff:127.0.0.1>::ffff:127.0.0.1:443 Established", "created fe80::1>:::0"}},
      {"handshakes complete, one connection moves on past established, UDP bytes grow",
       {.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50000, "192.0.2.1", 443, 43),
                 tcp(TcpState::TimeWait, "10.0.0.5", 50001, "192.0.2.2", 80, 43),
                 tcp(TcpState::Established, "10.0.0.5", 22, "192.0.2.3", 50100, 43)},
        .tcp6 = {tcp(TcpState::Established, "::ffff:127.0.0.1", 50005, "::ffff:127.0.0.1", 443, 43)},
        .udp4 = {udp("0.0.0.0", 68, 43)},
        .udp6 = {udp("fe80::1", 546, 43)}},
       {"closed 10.0.0.5>192.0.2.2:80", "updated 0.0.0.0>0.0.0.0:0", "updated 10.0.0.5>192.0.2.1:443 Established",
        "updated 10.0.0.5>192.0.2.3:50100 Established"}},
      {"nothing changed: nothing sent",
       {.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50000, "192.0.2.1", 443, 43),
                 tcp(TcpState::Established, "10.0.0.5", 22, "192.0.2.3", 50100, 43)},
        .tcp6 = {tcp(TcpState::Established, "::ffff:127.0.0.1", 50005, "::ffff:127.0.0.1", 443, 43)},
        .udp4 = {udp("0.0.0.0", 68, 43)},
        .udp6 = {udp("fe80::1", 546, 43)}},
       {}},
      {"a table that cannot be read: its connections close",
       {.tcp6 = {tcp(TcpState::Established, "::ffff:127.0.0.1", 50005, "::ffff:127.0.0.1", 443, 43)},
        .udp4 = {udp("0.0.0.0", 68, 43)},
        .udp6 = {udp("fe80::1", 546, 43)},
        .fail_tcp4 = 13},
       {"closed 10.0.0.5>192.0.2.1:443", "closed 10.0.0.5>192.0.2.3:50100"}},
      {"and come back created",
       {.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50000, "192.0.2.1", 443, 43),
                 tcp(TcpState::Established, "10.0.0.5", 22, "192.0.2.3", 50100, 43)},
        .tcp6 = {tcp(TcpState::Established, "::ffff:127.0.0.1", 50005, "::ffff:127.0.0.1", 443, 43)},
        .udp4 = {udp("0.0.0.0", 68, 43)},
        .udp6 = {udp("fe80::1", 546, 43)}},
       {"created 10.0.0.5>192.0.2.1:443 Established", "created 10.0.0.5>192.0.2.3:50100 Established"}},
  };
  common::testing::LogCapture log(common::LogLevel::Warn);
  for (const auto& step : steps) {
    if (std::string_view(step.what).starts_with("handshakes")) udp_bytes_["0.0.0.0#68"] = 500;
    set(step.tables);
    poller.poll();
    clock_->advance(1500ms);
    EXPECT_EQ(summary(take()), step.want) << step.what;
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[conntrack] warn: GetExtendedTcpTable failed: 13"});
}

TEST_F(ConntrackPollerTest, ByteCountsNeverGoDownAndAFailedReadKeepsTheLast) {
  const auto row = tcp(TcpState::Established, "10.0.0.5", 50000, "192.0.2.1", 443, 43);
  set({.tcp4 = {row}});
  ConntrackPoller poller(inputs());
  struct Step {
    std::optional<std::uint64_t> read;
    std::vector<std::string> want;
  } steps[] = {
      {std::nullopt, {"created 10.0.0.5>192.0.2.1:443 Established"}},  // collection not enabled: no bytes_total
      {100, {"updated 10.0.0.5>192.0.2.1:443 Established bytes=100"}},
      {50, {}},
      {std::nullopt, {}},
      {250, {"updated 10.0.0.5>192.0.2.1:443 Established bytes=250"}},
  };
  for (const auto& step : steps) {
    tables_->set_tcp_bytes(row, step.read);
    poller.poll();
    EXPECT_EQ(summary(take()), step.want);
  }
  EXPECT_EQ(poller.connections().begin()->second.bytes, 250u);
  set({});
  poller.poll();
  EXPECT_EQ(summary(take()), std::vector<std::string>{"closed 10.0.0.5>192.0.2.1:443 bytes=250"});
}

TEST_F(ConntrackPollerTest, DuplicateRowsOfOneKeyAreOneConnection) {
  set({.udp4 = {udp("10.0.0.5", 5000, 43), udp("10.0.0.5", 5000, 43)}});
  ConntrackPoller poller(inputs());
  EXPECT_EQ(poller.poll().created, 1u);
}

TEST(ConntrackDirection, ByPorts) {
  const auto key = [](ConnProtocol p, std::uint16_t l, std::uint16_t r) {
    return ConnKey{p, {config::IpAddress::v4(10, 0, 0, 5), l}, {config::IpAddress::v4(192, 0, 2, 1), r}, 1};
  };
  struct Case {
    ConnProtocol protocol;
    std::uint16_t local, remote;
    std::string_view want;
  } cases[] = {
      {ConnProtocol::Tcp, 3389, 51000, "Inbound"},  {ConnProtocol::Tcp, 51000, 443, "Outbound"},
      {ConnProtocol::Tcp, 8080, 8080, "Outbound"},  {ConnProtocol::Tcp, 80, 1024, "Inbound"},
      {ConnProtocol::Tcp, 2000, 1024, "Outbound"},  {ConnProtocol::Tcp, 49152, 60000, "Inbound"},
      {ConnProtocol::Tcp, 60000, 49152, "Outbound"}, {ConnProtocol::Tcp, 49151, 49152, "Inbound"},
      {ConnProtocol::Udp, 3389, 51000, "Outbound"}, {ConnProtocol::Udp, 53, 0, "Outbound"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conntrack_direction(key(c.protocol, c.local, c.remote)), c.want) << c.local << " " << c.remote;
}

TEST(L7ProtocolForPort, Table) {
  const std::map<std::uint16_t, std::string_view> cases = {
      {21, "Ftp"},    {22, "Ssh"},       {25, "Smtp"},     {465, "Smtp"},        {587, "Smtp"},   {53, "Dns"},
      {80, "Http"},   {8080, "Http"},    {88, "Kerberos"}, {137, "Netbios"},     {138, "Netbios"}, {139, "Netbios"},
      {443, "Https"}, {8443, "Https"},   {445, "Smb"},     {853, "DnsOverTls"},  {989, "Ftps"},   {990, "Ftps"},
      {993, "Imaps"}, {995, "Pop3s"},    {1812, "Radius"}, {1813, "Radius"},     {3389, "Rdp"},   {140, ""},
      {0, ""},        {23, ""},          {8081, ""},       {65535, ""},
  };
  for (const auto& [port, want] : cases) EXPECT_EQ(l7_protocol_for_port(port), want) << port;
}

TEST_F(ConntrackPollerTest, PromptsOncePerNewExecutableAfterTheFirstPoll) {
  prompt_mode_ = true;
  const auto browser = tcp(TcpState::Established, "10.0.0.5", 50000, "192.0.2.1", 443, 42);
  set({.tcp4 = {browser}});
  auto in = inputs();
  in.lookup = [](const config::IpAddress& a) -> std::optional<std::string> {
    if (config::format_ip_address(a) == "192.0.2.9") return "new.example";
    return std::nullopt;
  };
  ConntrackPoller poller(std::move(in));
  EXPECT_EQ(poller.poll().prompts, 0u);  // already connected at start

  clock_->advance(1500ms);
  set({.tcp4 = {browser, tcp(TcpState::Established, "10.0.0.5", 50001, "192.0.2.2", 443, 42),
                tcp(TcpState::SynSent, "10.0.0.5", 50002, "192.0.2.9", 8443, 43),
                tcp(TcpState::Established, "10.0.0.5", 50003, "192.0.2.4", 443, 44)},
       .udp4 = {udp("10.0.0.5", 5000, 7)}});
  process_names_[7] = "/usr/sbin/ntpd";
  EXPECT_EQ(poller.poll().prompts, 1u);
  const auto prompts = sink_->payloads("connection-prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0],
            R"({"prompt_id":"ct-curl-1700000001500","process_name":"curl","process_path":"/usr/bin/curl",)"
            R"("src_ip":"10.0.0.5","dst_ip":"192.0.2.9","dst_port":8443,"protocol":"TCP","domain":"new.example",)"
            R"("tls_sni":null,"direction":"Outbound","created_at":1700000001500})");

  // Each path prompts once in the poller's life, wherever it connects later.
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50010, "198.51.100.1", 443, 43)}});
  EXPECT_EQ(poller.poll().prompts, 0u);
  // A table that fails and comes back does not prompt again either.
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50010, "198.51.100.1", 443, 43)}, .fail_tcp4 = 5});
  poller.poll();
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50010, "198.51.100.1", 443, 43)}});
  EXPECT_EQ(poller.poll().prompts, 0u);
  EXPECT_EQ(sink_->payloads("connection-prompt").size(), 1u);

  // A Windows path is named after its last backslash; no lookup answer is null.
  tables_->set_process(45, std::string("C:\\Program Files\\App\\app.exe"), std::nullopt);
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50011, "198.51.100.2", 51000, 45)}});
  EXPECT_EQ(poller.poll().prompts, 1u);
  const auto second = json::parse(sink_->payloads("connection-prompt").back());
  EXPECT_EQ(second["process_name"], "app.exe");
  EXPECT_TRUE(second["domain"].is_null());
  EXPECT_EQ(second["direction"], "Inbound");
}

TEST_F(ConntrackPollerTest, NoPromptsWithPromptModeOff) {
  set({});
  ConntrackPoller poller(inputs());
  poller.poll();
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50002, "192.0.2.9", 443, 43)}});
  EXPECT_EQ(poller.poll().prompts, 0u);
  // Paths were not recorded while off: switching on later still prompts.
  prompt_mode_ = true;
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50003, "192.0.2.9", 443, 43)}});
  EXPECT_EQ(poller.poll().prompts, 1u);
}

TEST_F(ConntrackPollerTest, ProcessLookupsAreCachedPerPidAndFallBackToTheProcessNameCache) {
  process_names_[44] = "/opt/gone/exited";
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50000, "192.0.2.1", 443, 44),
                tcp(TcpState::Established, "10.0.0.5", 50001, "192.0.2.1", 443, 44),
                tcp(TcpState::Established, "10.0.0.5", 50002, "192.0.2.1", 443, 99)}});
  ConntrackPoller poller(inputs());
  for (int i = 0; i < 3; ++i) poller.poll();
  for (const auto& r : take()) {
    if (r["pid"] == 44) {
      EXPECT_EQ(r["process_path"], "/opt/gone/exited");
    } else {
      EXPECT_FALSE(r.contains("process_path"));  // unknown, and cached as unknown
    }
    EXPECT_FALSE(r.contains("user_name"));
  }
  EXPECT_EQ(tables_->image_path_calls(), 2u);
  EXPECT_EQ(tables_->user_calls(), 2u);
  EXPECT_EQ(process_name_calls_, 2);
}

TEST_F(ConntrackPollerTest, PidCachesAreHalvedAboveTheirBound) {
  const auto rows_for = [](std::uint32_t first, std::uint32_t count) {
    std::vector<os::UdpTableRow> rows;
    for (std::uint32_t i = 0; i < count; ++i)
      rows.push_back(udp("10.0.0.5", static_cast<std::uint16_t>(1000 + i), first + i));
    return rows;
  };
  ConntrackPoller poller(inputs());
  set({.udp4 = rows_for(1000, 512)});
  poller.poll();
  EXPECT_EQ(poller.path_cache_size(), 512u);
  poller.poll();
  EXPECT_EQ(poller.path_cache_size(), 512u);  // at the bound: kept
  set({.udp4 = rows_for(1000, 513)});
  poller.poll();
  EXPECT_EQ(poller.path_cache_size(), 513u);
  EXPECT_EQ(poller.user_cache_size(), 513u);
  set({});
  poller.poll();
  EXPECT_EQ(poller.path_cache_size(), 257u);
  EXPECT_EQ(poller.user_cache_size(), 257u);
}

TEST_F(ConntrackPollerTest, CountersAndProgressLines) {
  common::testing::LogCapture log(common::LogLevel::Info);
  ConntrackPoller poller(inputs());
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50000, "192.0.2.1", 443, 43)},
       .udp4 = {udp("10.0.0.5", 5000, 43)}});
  poller.poll();
  {
    auto s = shell_->lock();
    EXPECT_EQ(s->stats.packets_total, 2u);
    EXPECT_EQ(s->stats.allowed_total, 2u);
    EXPECT_EQ(s->events_received, 2u);
    EXPECT_EQ(s->stats.flows_active, 2u);
  }
  set({.udp4 = {udp("10.0.0.5", 5000, 43)}});
  for (int i = 2; i <= 10; ++i) poller.poll();
  {
    auto s = shell_->lock();
    EXPECT_EQ(s->stats.packets_total, 2u);  // only created connections count
    EXPECT_EQ(s->stats.flows_active, 1u);
    s->stats.packets_total = UINT64_MAX - 1;
  }
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50001, "192.0.2.1", 443, 43),
                tcp(TcpState::Established, "10.0.0.5", 50002, "192.0.2.1", 443, 43)},
       .udp4 = {udp("10.0.0.5", 5000, 43)}});
  poller.poll();
  EXPECT_EQ(shell_->lock()->stats.packets_total, UINT64_MAX);
  shell_->poison();
  set({});
  poller.poll();  // skipped without a word
  shell_->clear_poison();
  EXPECT_EQ(shell_->lock()->stats.flows_active, 3u);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[conntrack] info: poll 1 emitted 2+0+0 (open+update+close); cumulative 2; 2 active flows",
                "[conntrack] info: poll 10 emitted 0+0+0 (open+update+close); cumulative 3; 1 active flows"}));
}

TEST_F(ConntrackPollerTest, TheLoopLogsItsStartAndSleepsBeforeEachPoll) {
  common::testing::LogCapture log(common::LogLevel::Info);
  set({.tcp4 = {tcp(TcpState::Established, "10.0.0.5", 50000, "192.0.2.1", 443, 43)}});
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::size_t> polls_at_sleep;
  auto in = inputs();
  in.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    polls_at_sleep.push_back(tables_->snapshot_calls());
    clock_->advance(d);
    return sleeps.size() <= 2;
  };
  conntrack_poll_loop(std::move(in));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1500ms, 1500ms, 1500ms}));
  EXPECT_EQ(polls_at_sleep, (std::vector<std::size_t>{0, 1, 2}));
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[conntrack] info: poller starting (1500ms cadence, TCP+UDP IPv4+IPv6)");
  EXPECT_EQ(lines[1], "[conntrack] info: loopback excluded (cross-mode consistency; INCLUDE_LOOPBACK=false)");
  // The first snapshot is taken one cadence after the start.
  const auto created = take();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["timestamp_ms"], 1'700'000'001'500u);
}

TEST_F(ConntrackPollerTest, SpawnStartsTheEtwHostThenTheNamedThread) {
  std::vector<std::string> order;
  std::mutex mu;
  bool ended = false;
  auto in = inputs();
  in.sleep = [&](std::chrono::milliseconds) {
    std::lock_guard lock(mu);
    order.push_back("sleep@" + common::current_thread_name());
    return false;
  };
  auto tables = tables_;
  spawn_conntrack_poller(std::move(in), [&] {
    std::lock_guard lock(mu);
    order.push_back("etw-host@" + common::current_thread_name());
  });
  // The loop ends at its first sleep; its end shows as the inputs being released.
  const auto until = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu);
      ended = order.size() == 2 && tables.use_count() == 2;  // ours and the fixture's
    }
    if (ended) break;
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(mu);
  ASSERT_TRUE(ended) << order.size();
  EXPECT_EQ(order[0], "etw-host@" + common::current_thread_name());
  EXPECT_EQ(order[1], "sleep@conntrack-polle");  // "conntrack-poller" as Linux cuts it
  EXPECT_EQ(tables->snapshot_calls(), 0u);  // the sleep comes before the first poll
}

// The real tables: a TCP connection whose two ends are IPv4-mapped IPv6
// addresses (the one loopback form the poller reports), made by this test.
TEST(ConntrackPollerReal, SeesARealConnectionCreatedGrowingAndClosed) {
  std::optional<common::testing::LoopbackConnection> conn;
  try {
    conn.emplace(common::testing::LoopbackConnection::Listener::Mapped);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  auto sink = std::make_shared<RecordingSink>();
  auto clock = std::make_shared<common::ManualClock>();
  ConntrackPollerInputs in;
  in.ui = sink;
  in.tables = std::make_shared<os::ProcConnectionTables>("/proc", os::SocketSource::Netlink, os::TcpByteCounts::On);
  in.clock = clock;
  in.udp_bytes = [](const config::IpAddress&, std::uint16_t) { return std::optional<std::uint64_t>{}; };
  in.process_name = [](std::uint32_t) { return std::optional<std::string>{}; };
  std::atomic<bool> prompt_off{false};
  in.prompt_mode = &prompt_off;
  ConntrackPoller poller(std::move(in));
  std::size_t seen = 0;
  // Our client end's records since the last call.
  const auto ours = [&] {
    std::vector<json> out;
    const auto all = sink->payloads("packet-event");
    for (; seen < all.size(); ++seen) {
      auto r = json::parse(all[seen]);
      if (r["protocol"] == "Tcp" && r["src"] == "::ffff:127.0.0.1" && r["dst_port"] == conn->server_port() &&
          r["dst"] == "::ffff:127.0.0.1" && r.contains("pid") && r["pid"] == static_cast<std::uint32_t>(getpid()))
        out.push_back(std::move(r));
    }
    return out;
  };

  poller.poll();
  auto created = ours();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["kind"], "created");
  EXPECT_EQ(created[0]["tcp_state"], "Established");
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(created[0]["process_path"], std::string(self, static_cast<std::size_t>(n)));
  EXPECT_TRUE(created[0].contains("user_name"));

  const std::string data(3000, 'x');
  ASSERT_EQ(::send(conn->client_fd(), data.data(), data.size(), 0), 3000);
  std::string got(3000, '\0');
  for (std::size_t read = 0; read < got.size();) {
    const ssize_t r = ::recv(conn->server_fd(), got.data() + read, got.size() - read, 0);
    ASSERT_GT(r, 0);
    read += static_cast<std::size_t>(r);
  }
  // Poll until the count shows what was sent (bounded).
  std::uint64_t bytes = 0;
  const auto until = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while (bytes < 3000 && std::chrono::steady_clock::now() < until) {
    clock->advance(1500ms);
    poller.poll();
    for (const auto& r : ours()) {
      EXPECT_EQ(r["kind"], "updated");
      if (r.contains("bytes_total")) bytes = r["bytes_total"].get<std::uint64_t>();
    }
    if (bytes < 3000) std::this_thread::sleep_for(5ms);
  }
  if (bytes == 0) GTEST_SKIP() << "this kernel reports no TCP byte counts through sock_diag";
  EXPECT_EQ(bytes, 3000u);

  conn->close_connection();
  clock->advance(1500ms);
  poller.poll();
  const auto closed = ours();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["kind"], "closed");
  EXPECT_FALSE(closed[0].contains("tcp_state"));
  EXPECT_EQ(closed[0]["bytes_total"], 3000u);
  EXPECT_EQ(closed[0]["duration_ms"].get<std::uint64_t>(), clock->wall_ms() - 1'700'000'000'000);
}

// Two addresses outside 127/8 in a network namespace of the test's own,
// held by the namespace's loopback device: the poller sees a connection
// between them like any other. (A dummy device would serve as well, but not
// every kernel has the module.)
constexpr const char* kNamespaceClient = "192.0.2.1";
constexpr const char* kNamespaceServer = "198.51.100.7";

bool add_loopback_address(os::ProcessRunner& runner, const char* address) {
  auto r = runner.run({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"});
  return r && r->exit_code == 0;
}

// The poller over a real connection between two namespace addresses; the
// problems found, one a line (empty: none).
std::string observe_namespace_connection() {
  std::string problems;
  const auto problem = [&](const std::string& text) { problems += text + "\n"; };
  sockaddr_in server{};
  server.sin_family = AF_INET;
  ::inet_pton(AF_INET, kNamespaceServer, &server.sin_addr);
  sockaddr_in client{};
  client.sin_family = AF_INET;
  ::inet_pton(AF_INET, kNamespaceClient, &client.sin_addr);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof server;
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len) != 0 ||
      c < 0 || ::bind(c, reinterpret_cast<sockaddr*>(&client), sizeof client) != 0 ||
      ::connect(c, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
    return "cannot connect the two namespace addresses\n";
  const int s = ::accept(listener, nullptr, nullptr);
  const std::uint16_t server_port = ntohs(server.sin_port);

  auto sink = std::make_shared<RecordingSink>();
  auto clock = std::make_shared<common::ManualClock>();
  ConntrackPollerInputs in;
  in.ui = sink;
  in.tables = std::make_shared<os::ProcConnectionTables>("/proc", os::SocketSource::Netlink, os::TcpByteCounts::On);
  in.clock = clock;
  in.udp_bytes = [](const config::IpAddress&, std::uint16_t) { return std::optional<std::uint64_t>{}; };
  in.process_name = [](std::uint32_t) { return std::optional<std::string>{}; };
  std::atomic<bool> prompt_off{false};
  in.prompt_mode = &prompt_off;
  ConntrackPoller poller(std::move(in));
  std::size_t seen = 0;
  const auto ours = [&] {
    std::vector<json> out;
    const auto all = sink->payloads("packet-event");
    for (; seen < all.size(); ++seen) {
      auto r = json::parse(all[seen]);
      if (r["src"] == kNamespaceClient && r["dst"] == kNamespaceServer && r["dst_port"] == server_port)
        out.push_back(std::move(r));
    }
    return out;
  };

  poller.poll();
  auto created = ours();
  if (created.size() != 1 || created[0]["kind"] != "created" || created[0]["tcp_state"] != "Established" ||
      created[0]["pid"] != static_cast<std::uint32_t>(::getpid()) || !created[0].contains("process_path"))
    problem("created: " + json(created).dump());

  const std::string data(3000, 'x');
  std::string got(3000, '\0');
  if (::send(c, data.data(), data.size(), 0) != 3000) problem("send failed");
  for (std::size_t read = 0; read < got.size();) {
    const ssize_t r = ::recv(s, got.data() + read, got.size() - read, 0);
    if (r <= 0) {
      problem("recv failed");
      break;
    }
    read += static_cast<std::size_t>(r);
  }
  std::uint64_t bytes = 0;
  const auto until = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while (bytes < 3000 && std::chrono::steady_clock::now() < until) {
    clock->advance(1500ms);
    poller.poll();
    for (const auto& r : ours()) {
      if (r["kind"] != "updated") problem("not updated: " + r.dump());
      if (r.contains("bytes_total")) bytes = r["bytes_total"].get<std::uint64_t>();
    }
    if (bytes < 3000) std::this_thread::sleep_for(5ms);
  }
  if (bytes != 3000) problem("bytes_total " + std::to_string(bytes) + " after sending 3000");

  ::close(c);
  ::close(s);
  ::close(listener);
  clock->advance(1500ms);
  poller.poll();
  const auto closed = ours();
  if (closed.size() != 1 || closed[0]["kind"] != "closed" || closed[0].contains("tcp_state") ||
      closed[0]["duration_ms"] != static_cast<std::uint64_t>(clock->wall_ms() - 1'700'000'000'000))
    problem("closed: " + json(closed).dump());
  return problems;
}

TEST(ConntrackPollerReal, SeesAConnectionBetweenTwoAddressesOfANetworkNamespace) {
  // Whether this machine lets the test make a namespace and give it addresses.
  os::PosixProcessRunner runner;
  auto probe = runner.run({"unshare", "-rn", "ip", "addr", "add", "192.0.2.1/32", "dev", "lo"});
  if (!probe || probe->exit_code != 0)
    GTEST_SKIP() << "no network namespace with addresses here: "
                 << (probe ? probe->err : probe.error().full_text());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts afresh with one thread, as entering a user namespace needs.
  EXPECT_EXIT(
      {
        const int flags = ::geteuid() == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
        if (::unshare(flags) != 0 || !common::testing::bring_loopback_up()) {
          std::fprintf(stderr, "no network namespace: %s\n", std::strerror(errno));
          std::exit(2);
        }
        os::PosixProcessRunner inner;
        if (!add_loopback_address(inner, kNamespaceClient) || !add_loopback_address(inner, kNamespaceServer)) {
          std::fprintf(stderr, "cannot add the namespace addresses\n");
          std::exit(3);
        }
        const std::string problems = observe_namespace_connection();
        std::fprintf(stderr, "%s", problems.c_str());
        std::exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarnel::bridge
