#include "os/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/file_read.h"
#include "common/utf16.h"

namespace quarnel::os {

namespace {

inline constexpr std::uint32_t kErrorGenFailure = 31;
// Caps on the configuration files read per listing: a resolver
// configuration is a few hundred bytes; anything near these is not one.
inline constexpr std::size_t kResolvConfCap = 64 * 1024;
inline constexpr std::size_t kLinkStateCap = 16 * 1024;
inline constexpr std::size_t kRouteTableCap = 1024 * 1024;
inline constexpr std::size_t kUeventCap = 4 * 1024;
// Record sizes of the Windows listing (IP_ADAPTER_ADDRESSES_LH and one DNS
// server entry with its socket address).
inline constexpr std::uint32_t kAdapterRecordSize = 448;
inline constexpr std::uint32_t kDnsEntrySize = 24 + 28;

std::string read_text(const std::filesystem::path& path, std::size_t cap) {
  auto bytes = common::read_file_bytes<std::string>(path, cap);
  return bytes ? std::move(*bytes) : std::string();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// An address literal as a DNS server entry (port 53); none when it is not one.
// A scope suffix ("%eth0") or a port suffix of systemd-resolved ("#name",
// ":port" is not used for bare IPv4) is cut off first.
std::optional<DnsServerSocketAddress> server_entry(std::string_view text) {
  auto cut = text.find_first_of("%#");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::string s(text);
  DnsServerSocketAddress entry;
  entry.port = 53;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    entry.family = kAfInet;
    auto* p = reinterpret_cast<const std::uint8_t*>(&v4);
    entry.address.assign(p, p + 4);
    return entry;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    entry.family = kAfInet6;
    auto* p = reinterpret_cast<const std::uint8_t*>(&v6);
    entry.address.assign(p, p + 16);
    return entry;
  }
  return std::nullopt;
}

class LinuxAdapterTable final : public AdapterTable {
 public:
  explicit LinuxAdapterTable(LinuxResolverFiles files) : files_(std::move(files)) {}

  AdaptersAnswer get_adapters_addresses(std::uint16_t, std::uint32_t, std::uint32_t buffer_size) override {
    AdaptersAnswer answer;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      answer.rc = kErrorGenFailure;
      return answer;
    }
    struct Iface {
      std::string name;
      unsigned flags;
    };
    std::vector<Iface> ifaces;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      std::string_view name(a->ifa_name);
      auto it = std::find_if(ifaces.begin(), ifaces.end(), [&](const Iface& i) { return i.name == name; });
      if (it == ifaces.end()) ifaces.push_back({std::string(name), a->ifa_flags});
    }
    ::freeifaddrs(list);

    const std::string default_route_iface = default_route_interface();
    std::vector<std::optional<DnsServerSocketAddress>> global_servers = resolv_conf_servers();
    for (const Iface& iface : ifaces) {
      AdapterRecord rec;
      rec.oper_status = (iface.flags & IFF_UP) && (iface.flags & IFF_RUNNING) ? kIfOperStatusUp : kIfOperStatusDown;
      rec.friendly_name = common::utf8_to_utf16(iface.name);
      rec.description = common::utf8_to_utf16(device_type(iface.name));
      rec.dns_servers = link_servers(iface.name);
      if (rec.dns_servers.empty() && iface.name == default_route_iface) rec.dns_servers = global_servers;
      answer.adapters.push_back(std::move(rec));
    }
    if (answer.adapters.empty()) {
      answer.rc = kErrorNoData;
      return answer;
    }
    const std::uint32_t needed = adapters_buffer_size(answer.adapters);
    if (buffer_size < needed) {
      answer.adapters.clear();
      answer.rc = kErrorBufferOverflow;
      answer.required_size = needed;
    }
    return answer;
  }

 private:
  std::vector<std::optional<DnsServerSocketAddress>> resolv_conf_servers() const {
    std::vector<std::optional<DnsServerSocketAddress>> out;
    std::string text = read_text(files_.resolv_conf, kResolvConfCap);
    for (std::string_view line : split_lines(text)) {
      auto words = split_words(line);
      if (words.size() >= 2 && words[0] == "nameserver")
        if (auto e = server_entry(words[1])) out.push_back(std::move(e));
    }
    return out;
  }

  // systemd-resolved's per-link state: "SERVERS=addr addr ..." in the file
  // named by the interface index.
  std::vector<std::optional<DnsServerSocketAddress>> link_servers(const std::string& name) const {
    std::vector<std::optional<DnsServerSocketAddress>> out;
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return out;
    std::string text = read_text(files_.resolved_links / std::to_string(index), kLinkStateCap);
    for (std::string_view line : split_lines(text)) {
      if (!line.starts_with("SERVERS=")) continue;
      for (std::string_view w : split_words(line.substr(8)))
        if (auto e = server_entry(w)) out.push_back(std::move(e));
    }
    return out;
  }

  // The interface of the first IPv4 default route in the kernel's table.
  std::string default_route_interface() const {
    std::string text = read_text(files_.route_table, kRouteTableCap);
    auto lines = split_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto words = split_words(lines[i]);
      if (words.size() >= 2 && words[1] == "00000000") return std::string(words[0]);
    }
    return {};
  }

  std::string device_type(const std::string& name) const {
    if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
    std::string text = read_text(files_.sys_class_net / name / "uevent", kUeventCap);
    for (std::string_view line : split_lines(text))
      if (line.starts_with("DEVTYPE=")) return std::string(line.substr(8));
    return {};
  }

  LinuxResolverFiles files_;
};

}  // namespace

std::uint32_t adapters_buffer_size(const std::vector<AdapterRecord>& adapters) {
  std::uint64_t size = 0;
  for (const AdapterRecord& a : adapters) {
    size += kAdapterRecordSize;
    if (a.friendly_name) size += 2 * (a.friendly_name->size() + 1);
    if (a.description) size += 2 * (a.description->size() + 1);
    size += kDnsEntrySize * a.dns_servers.size();
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX));
}

std::shared_ptr<AdapterTable> linux_adapter_table(LinuxResolverFiles files) {
  return std::make_shared<LinuxAdapterTable>(std::move(files));
}

std::shared_ptr<AdapterTable> system_adapter_table() { return linux_adapter_table(LinuxResolverFiles{}); }

void ScriptedAdapterTable::push(AdaptersAnswer answer) {
  auto script = script_.lock();
  script->answers.push_back(std::move(answer));
}

void ScriptedAdapterTable::push_adapters(std::vector<AdapterRecord> adapters) {
  AdaptersAnswer answer;
  answer.adapters = std::move(adapters);
  push(std::move(answer));
}

AdaptersAnswer ScriptedAdapterTable::get_adapters_addresses(std::uint16_t family, std::uint32_t flags,
                                                            std::uint32_t buffer_size) {
  auto script = script_.lock();
  script->calls.push_back({family, flags, buffer_size});
  if (script->answers.empty()) return AdaptersAnswer{kErrorNoData, 0, {}};
  AdaptersAnswer answer = script->answers.front();
  if (script->answers.size() > 1) script->answers.pop_front();
  return answer;
}

std::vector<ScriptedAdapterTable::Call> ScriptedAdapterTable::calls() const {
  auto script = script_.lock();
  return script->calls;
}

}  // namespace quarnel::os
