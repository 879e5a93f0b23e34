#include "os/conn_table.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quarnel::os {

namespace fs = std::filesystem;

TcpState tcp_state_from_linux(unsigned s) noexcept {
  switch (s) {
    case 0x01: return TcpState::Established;
    case 0x02: return TcpState::SynSent;
    case 0x03: return TcpState::SynReceived;
    case 0x04: return TcpState::FinWait1;
    case 0x05: return TcpState::FinWait2;
    case 0x06: return TcpState::TimeWait;
    case 0x07: return TcpState::Closed;
    case 0x08: return TcpState::CloseWait;
    case 0x09: return TcpState::LastAck;
    case 0x0A: return TcpState::Listen;
    case 0x0B: return TcpState::Closing;
    default: return TcpState::Closed;
  }
}

namespace {

std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
bool parse_hex(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:0050": the kernel prints each 32-bit word of the address as the
// native integer it holds, so the bytes come back by copying the value.
std::optional<TableEndpoint> parse_endpoint(std::string_view text, AddrFamily family) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, colon);
  const std::size_t words = family == AddrFamily::V4 ? 1 : 4;
  if (addr.size() != words * 8) return std::nullopt;
  TableEndpoint ep;
  ep.family = family;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t v = 0;
    if (!parse_hex(addr.substr(w * 8, 8), v)) return std::nullopt;
    std::memcpy(ep.addr.data() + w * 4, &v, 4);
  }
  if (!parse_hex(text.substr(colon + 1), ep.port)) return std::nullopt;
  return ep;
}

struct RawRow {
  TableEndpoint local, remote;
  unsigned state = 0;
  std::uint64_t inode = 0;
};

template <typename Fn>
void for_each_row(std::string_view text, AddrFamily family, Fn&& fn) {
  bool header = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    const auto f = split_ws(line);
    if (f.size() < 10) continue;
    RawRow r;
    auto local = parse_endpoint(f[1], family);
    auto remote = parse_endpoint(f[2], family);
    if (!local || !remote || !parse_hex(f[3], r.state)) continue;
    if (std::from_chars(f[9].data(), f[9].data() + f[9].size(), r.inode).ec != std::errc()) continue;
    r.local = *local;
    r.remote = *remote;
    fn(r);
  }
}

std::uint32_t owner(const std::map<std::uint64_t, std::uint32_t>& owners, std::uint64_t inode) {
  if (inode == 0) return 0;
  auto it = owners.find(inode);
  return it == owners.end() ? 0 : it->second;
}

common::Result<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return common::fail_errno("cannot open " + p.string(), errno);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return common::fail("cannot read " + p.string());
  return std::move(s).str();
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::vector<TcpTableRow> parse_proc_net_tcp(std::string_view text, AddrFamily family,
                                            const std::map<std::uint64_t, std::uint32_t>& owners) {
  std::vector<TcpTableRow> rows;
  for_each_row(text, family, [&](const RawRow& r) {
    rows.push_back(TcpTableRow{tcp_state_from_linux(r.state), r.local, r.remote, owner(owners, r.inode)});
  });
  return rows;
}

std::vector<UdpTableRow> parse_proc_net_udp(std::string_view text, AddrFamily family,
                                            const std::map<std::uint64_t, std::uint32_t>& owners) {
  std::vector<UdpTableRow> rows;
  for_each_row(text, family, [&](const RawRow& r) { rows.push_back(UdpTableRow{r.local, owner(owners, r.inode)}); });
  return rows;
}

std::map<std::uint64_t, std::uint32_t> ProcConnectionTables::socket_owners() const {
  std::map<std::uint64_t, std::uint32_t> owners;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator(root_, ec)) {
    const std::string name = proc.path().filename().string();
    if (!all_digits(name)) continue;
    std::uint32_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      std::uint64_t inode = 0;
      const char* b = target.data() + 8;
      const char* e = target.data() + target.size() - 1;
      if (std::from_chars(b, e, inode).ec != std::errc()) continue;
      auto [it, inserted] = owners.emplace(inode, pid);
      if (!inserted && pid < it->second) it->second = pid;
    }
  }
  return owners;
}

ConnTableSnapshot ProcConnectionTables::snapshot() {
  const auto owners = socket_owners();
  ConnTableSnapshot snap;
  auto tcp = [&](const char* file, AddrFamily fam) -> common::Result<std::vector<TcpTableRow>> {
    auto text = read_text(root_ / "net" / file);
    if (!text) return std::unexpected(text.error());
    return parse_proc_net_tcp(*text, fam, owners);
  };
  auto udp = [&](const char* file, AddrFamily fam) -> common::Result<std::vector<UdpTableRow>> {
    auto text = read_text(root_ / "net" / file);
    if (!text) return std::unexpected(text.error());
    return parse_proc_net_udp(*text, fam, owners);
  };
  snap.tcp4 = tcp("tcp", AddrFamily::V4);
  snap.tcp6 = tcp("tcp6", AddrFamily::V6);
  snap.udp4 = udp("udp", AddrFamily::V4);
  snap.udp6 = udp("udp6", AddrFamily::V6);
  return snap;
}

std::optional<std::string> ProcConnectionTables::process_image_path(std::uint32_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink(root_ / std::to_string(pid) / "exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
}

std::optional<std::string> ProcConnectionTables::process_user(std::uint32_t pid) {
  auto text = read_text(root_ / std::to_string(pid) / "status");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  const auto at = rest.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  const auto fields = split_ws(rest.substr(at + 5, rest.find('\n', at + 1) - (at + 5)));
  if (fields.size() < 2) return std::nullopt;
  uid_t uid = 0;  // effective user, as a process token names it
  if (std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), uid).ec != std::errc())
    return std::nullopt;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_name || !*pw.pw_name)
    return std::nullopt;
  return std::string(pw.pw_name);
}

ConnTableSnapshot FakeConnectionTables::snapshot() {
  std::lock_guard lock(mu_);
  ++snapshots_;
  return snap_;
}

std::optional<std::string> FakeConnectionTables::process_image_path(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  ++paths_;
  auto it = processes_.find(pid);
  return it == processes_.end() ? std::nullopt : it->second.first;
}

std::optional<std::string> FakeConnectionTables::process_user(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  ++users_;
  auto it = processes_.find(pid);
  return it == processes_.end() ? std::nullopt : it->second.second;
}

void FakeConnectionTables::set_snapshot(ConnTableSnapshot snap) {
  std::lock_guard lock(mu_);
  snap_ = std::move(snap);
}

void FakeConnectionTables::set_process(std::uint32_t pid, std::optional<std::string> image_path,
                                       std::optional<std::string> user) {
  std::lock_guard lock(mu_);
  processes_[pid] = {std::move(image_path), std::move(user)};
}

std::size_t FakeConnectionTables::snapshot_calls() const {
  std::lock_guard lock(mu_);
  return snapshots_;
}
std::size_t FakeConnectionTables::image_path_calls() const {
  std::lock_guard lock(mu_);
  return paths_;
}
std::size_t FakeConnectionTables::user_calls() const {
  std::lock_guard lock(mu_);
  return users_;
}

}  // namespace quarnel::os
