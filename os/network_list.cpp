#include "os/network_list.h"

#include <cstdlib>

#include "common/file_read.h"
#include "common/json_reader.h"

namespace quarnel::os {
namespace {

using common::JsonReader;

std::unexpected<common::Error> bad(const common::JsonError& e) { return common::fail(e.text()); }

common::Result<ListedNetwork> read_network(JsonReader& r) {
  if (r.peek_nonspace() != '{') return common::fail("a network must be an object");
  if (auto s = r.begin_object(); !s) return bad(s.error());
  ListedNetwork n;
  bool first = true, has_name = false, has_category = false, has_internet = false;
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return bad(more.error());
    if (!*more) break;
    if (auto c = r.read_colon(); !c) return bad(c.error());
    const auto next = r.peek_nonspace();
    if (key == "name") {
      if (has_name) return common::fail("duplicate field `name`");
      has_name = true;
      if (next == 'n') {
        if (auto s = r.read_null(); !s) return bad(s.error());
      } else if (next == '"') {
        std::string name;
        if (auto s = r.read_string(name); !s) return bad(s.error());
        n.name = std::move(name);
      } else {
        return common::fail("`name` must be a string or null");
      }
    } else if (key == "category") {
      if (has_category) return common::fail("duplicate field `category`");
      has_category = true;
      auto num = r.read_number();
      if (!num) return bad(num.error());
      if (num->kind == common::JsonNumber::Kind::unsigned_integer && num->unsigned_value <= INT32_MAX)
        n.category = static_cast<std::int32_t>(num->unsigned_value);
      else if (num->kind == common::JsonNumber::Kind::negative_integer && num->signed_value >= INT32_MIN)
        n.category = static_cast<std::int32_t>(num->signed_value);
      else
        return common::fail("`category` must be a 32-bit integer");
    } else if (key == "internet") {
      if (has_internet) return common::fail("duplicate field `internet`");
      has_internet = true;
      auto b = r.read_bool();
      if (!b) return bad(b.error());
      n.connected_to_internet = *b;
    } else if (auto s = r.skip_value(); !s) {
      return bad(s.error());
    }
  }
  if (auto s = r.end_object(); !s) return bad(s.error());
  if (!has_name || !has_category || !has_internet) return common::fail("a network needs name, category and internet");
  return n;
}

}  // namespace

common::Result<std::vector<ListedNetwork>> parse_network_list(std::string_view json) {
  JsonReader r(json);
  if (r.peek_nonspace() != '[') return common::fail("the network list must be an array");
  if (auto s = r.begin_array(); !s) return common::fail(s.error().text());
  std::vector<ListedNetwork> out;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return common::fail(more.error().text());
    if (!*more) break;
    if (out.size() >= kNetworkListMaxNetworks) return common::fail("too many networks");
    auto n = read_network(r);
    if (!n) return std::unexpected(std::move(n.error()));
    out.push_back(std::move(*n));
  }
  if (auto s = r.end_array(); !s) return common::fail(s.error().text());
  if (auto s = r.finish(); !s) return common::fail(s.error().text());
  return out;
}

SimulatedNetworkList::SimulatedNetworkList(std::optional<std::filesystem::path> demo_file)
    : demo_file_(std::move(demo_file)) {}

common::Result<std::vector<ListedNetwork>> SimulatedNetworkList::connected_networks() {
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard lock(mu_);
    if (networks_) return *networks_;
    file = demo_file_;
  }
  if (!file) return common::fail("the network list manager is not available");
  auto text = common::read_file_bytes<std::string>(*file, kNetworkListMaxBytes, common::FileLinks::refuse);
  if (!text) return common::fail_with("the network list manager is not available", std::move(text.error()));
  return parse_network_list(*text);
}

void SimulatedNetworkList::set_networks(std::vector<ListedNetwork> networks) {
  std::lock_guard lock(mu_);
  networks_ = std::move(networks);
}

void SimulatedNetworkList::set_unavailable() {
  std::lock_guard lock(mu_);
  networks_.reset();
  demo_file_.reset();
}

std::shared_ptr<NetworkList> system_network_list() {
  static const std::shared_ptr<NetworkList> list = [] {
    std::optional<std::filesystem::path> file;
    if (const char* path = std::getenv("QUARNEL_NETWORK_LIST"); path != nullptr && *path != '\0') file = path;
    return std::make_shared<SimulatedNetworkList>(std::move(file));
  }();
  return list;
}

}  // namespace quarnel::os
