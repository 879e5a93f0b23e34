// The configuration the whole-program tests start quarnel-desk with (and the
// page tests, desk/ui/test/page) must keep every upstream, list and feed on
// this machine: with the built-in defaults the engine contacts public DNS
// servers and list hosts. The effective configuration (the file over the
// defaults) is written out whole and every address it names is checked, so a
// new default that reaches outside fails here rather than in a test run.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/project_file.h"
#include "common/testing/scratch.h"
#include "config/config_section_specs.h"
#include "config/engine_config.h"

namespace quarnel::shell {
namespace loopback_config_test {
namespace {

bool is_loopback_ip(std::string_view text) {
  const std::string host(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool is_ip(std::string_view text) {
  const std::string host(text);
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || is_loopback_ip(host);
}

// "host", "host:port", "[v6]:port" or "v4:port" → the host part.
std::string_view host_of(std::string_view text) {
  if (text.starts_with('[')) {
    const auto end = text.find(']');
    return end == std::string_view::npos ? text : text.substr(0, end + 1);
  }
  if (is_ip(text)) return text;  // a bare IPv6 address has colons of its own
  const auto colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(0, colon);
}

// A DNS name of two or more labels whose last label has a letter.
bool looks_like_host_name(std::string_view text) {
  if (text.empty() || text.find('.') == std::string_view::npos) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  const auto last = text.substr(text.rfind('.') + 1);
  for (char c : last)
    if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return false;
}

// Keys whose values are places the engine connects to.
bool names_a_peer(std::string_view key) {
  for (std::string_view word : {"server", "url", "host", "endpoint", "upstream", "resolver"})
    if (key.find(word) != std::string_view::npos) return true;
  return false;
}

// Every address in `value` that is not this machine, as "path: text".
void collect_outside(const nlohmann::json& value, const std::string& path, bool peer_key,
                     std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) collect_outside(item, path + "." + key, names_a_peer(key), out);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      collect_outside(value[i], path + "[" + std::to_string(i) + "]", peer_key, out);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (const auto scheme = text.find("://"); scheme != std::string::npos) {
      std::string_view rest = std::string_view(text).substr(scheme + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
      if (!is_loopback_host(host_of(rest))) out.push_back(path + ": " + text);
    } else if (const auto host = host_of(text); is_ip(host) || (host.starts_with('[') && is_ip(host.substr(1, host.size() - 2)))) {
      if (!is_loopback_host(host)) out.push_back(path + ": " + text);
    } else if (peer_key && looks_like_host_name(host) && host != "localhost") {
      out.push_back(path + ": " + text);
    }
  }
}

std::vector<std::string> outside_addresses(const config::Config& config) {
  std::vector<std::string> out;
  collect_outside(nlohmann::json::parse(common::write_json(config)), "config", false, out);
  return out;
}

TEST(LoopbackConfig, TheWholeProgramTestsConfigurationsNameOnlyThisMachine) {
  for (const char* file : {"desk/src/shell/tests/data/loopback-config.toml",
                           "engine/src/bootstrap/tests/data/user-engine-config.toml"}) {
    const std::string text = common::testing::read_text_file(common::testing::project_file(file));
    ASSERT_FALSE(text.empty()) << file;
    auto config = config::read_engine_config_toml(text);
    ASSERT_TRUE(config) << file << ": " << config.error().full_text();
    EXPECT_EQ(outside_addresses(*config), std::vector<std::string>{}) << file;
  }
}

// The check itself: the built-in defaults name public servers and hosts,
// and each form of address is caught.
TEST(LoopbackConfig, TheCheckFindsOutsideAddressesInEveryForm) {
  const auto defaults = outside_addresses(config::default_engine_config());
  const auto named = [&](std::string_view text) {
    for (const auto& line : defaults)
      if (line.ends_with(text)) return true;
    return false;
  };
  EXPECT_TRUE(named(": 1.1.1.1")) << ::testing::PrintToString(defaults);
  EXPECT_TRUE(named(": dns.adguard-dns.com")) << ::testing::PrintToString(defaults);
  EXPECT_TRUE(named(": https://cloudflare-dns.com/dns-query")) << ::testing::PrintToString(defaults);

  const nlohmann::json sample = {
      {"dot_servers", {"127.0.0.1", "127.0.0.1:853", "[::1]:853", "::1", "9.9.9.9:853", "[2606:4700::1111]:853"}},
      {"feed_url", {"http://127.0.0.1:8080/feed", "https://localhost/x", "https://user@203.0.113.9:8443/p"}},
      {"doq_servers", {"localhost", "dns.example.net"}},
      {"note", "see example.com"},
      {"rules_path", "rules.toml"},
  };
  std::vector<std::string> found;
  collect_outside(sample, "c", false, found);
  EXPECT_EQ(found, (std::vector<std::string>{"c.doq_servers[1]: dns.example.net",
                                             "c.dot_servers[4]: 9.9.9.9:853",
                                             "c.dot_servers[5]: [2606:4700::1111]:853",
                                             "c.feed_url[2]: https://user@203.0.113.9:8443/p"}));
}

}  // namespace
}  // namespace loopback_config_test
}  // namespace quarnel::shell
