#include "os/conn_table.h"
#include "os/process_tree.h"

#include "common/file_read.h"
#include "common/hash_mix.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <unordered_set>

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
  unsigned state = 0;  // Linux numbering
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  std::optional<std::uint64_t> bytes;  // TCP, when the kernel's TCP information came with the row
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
    if (std::from_chars(f[7].data(), f[7].data() + f[7].size(), r.uid).ec != std::errc()) r.uid = 0;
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

// Opened close-on-exec, as every descriptor of the engine; a table of a
// machine with a hundred thousand sockets is about 15 MiB.
constexpr std::size_t kMaxTableText = 64u << 20;

common::Result<std::string> read_text(const fs::path& p) {
  auto text = common::read_file_bytes<std::string>(p, kMaxTableText);
  if (!text) return common::fail_with("cannot read " + p.string(), text.error());
  return std::move(*text);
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

namespace {

// Sockets of one family and protocol through the kernel's socket-diagnostics
// netlink interface: one request, the table streamed back in a few large
// messages, no text to parse. Every message is bounds-checked against what
// was received; a table beyond kMaxDiagRows is refused rather than grown.
constexpr std::size_t kMaxDiagRows = 1'000'000;

// Data bytes sent (retransmissions included) plus data bytes received, from
// the kernel's TCP information: the two counters the per-connection data
// statistics of the system this firewall was designed for add up. Bytes
// acknowledged would count the SYN of the side that opened. None when the
// attribute is too short to hold both (a kernel older than 4.19).
std::optional<std::uint64_t> tcp_info_bytes(const void* data, std::size_t len) {
  constexpr std::size_t kNeeded =
      std::max(offsetof(tcp_info, tcpi_bytes_sent), offsetof(tcp_info, tcpi_bytes_received)) + sizeof(std::uint64_t);
  if (len < kNeeded) return std::nullopt;
  std::uint64_t sent = 0, received = 0;
  std::memcpy(&sent, static_cast<const char*>(data) + offsetof(tcp_info, tcpi_bytes_sent), sizeof sent);
  std::memcpy(&received, static_cast<const char*>(data) + offsetof(tcp_info, tcpi_bytes_received), sizeof received);
  return sent > UINT64_MAX - received ? UINT64_MAX : sent + received;
}

common::Result<std::vector<RawRow>> diag_dump(std::uint8_t family, std::uint8_t protocol, bool with_tcp_info) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return common::fail_errno("cannot open sock_diag", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A kernel that stops answering must not hold a poller for ever.
  const timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = protocol;
  message.request.idiag_states = ~0u;
  if (with_tcp_info) message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return common::fail_errno("cannot query sock_diag", errno);

  const AddrFamily fam = family == AF_INET ? AddrFamily::V4 : AddrFamily::V6;
  const std::size_t addr_len = fam == AddrFamily::V4 ? 4 : 16;
  std::vector<RawRow> rows;
  alignas(nlmsghdr) static thread_local char buf[1 << 16];
  for (;;) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return common::fail_errno("cannot read sock_diag", errno);
    if (got == 0) return common::fail("sock_diag closed before the end of the table");
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_DONE) return rows;
      if (h->nlmsg_type == NLMSG_ERROR) {
        int code = EPROTO;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
          code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return common::fail_errno("sock_diag refused the request", code);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      if (rows.size() >= kMaxDiagRows) return common::fail("sock_diag table too large");
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != family) continue;
      RawRow r;
      r.local.family = r.remote.family = fam;
      std::memcpy(r.local.addr.data(), m->id.idiag_src, addr_len);
      std::memcpy(r.remote.addr.data(), m->id.idiag_dst, addr_len);
      r.local.port = ntohs(m->id.idiag_sport);
      r.remote.port = ntohs(m->id.idiag_dport);
      r.state = m->idiag_state;
      r.uid = m->idiag_uid;
      r.inode = m->idiag_inode;
      if (with_tcp_info) {
        int attr_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
        for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof *m));
             RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
          if (a->rta_type == INET_DIAG_INFO) r.bytes = tcp_info_bytes(RTA_DATA(a), RTA_PAYLOAD(a));
        }
      }
      rows.push_back(r);
    }
  }
}

common::Result<std::vector<RawRow>> proc_net_rows(const fs::path& file, AddrFamily family) {
  auto text = read_text(file);
  if (!text) return std::unexpected(text.error());
  std::vector<RawRow> rows;
  for_each_row(*text, family, [&](const RawRow& r) { rows.push_back(r); });
  return rows;
}

std::optional<std::uint32_t> pid_of_name(const char* name) {
  const std::string_view n(name);
  if (!all_digits(n)) return std::nullopt;
  std::uint32_t pid = 0;
  if (std::from_chars(n.data(), n.data() + n.size(), pid).ec != std::errc() || pid == 0) return std::nullopt;
  return pid;
}

// Process ids under the root, ascending.
std::vector<std::uint32_t> list_pids(int root_fd) {
  std::vector<std::uint32_t> pids;
  const int dup = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return pids;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return pids;
  }
  while (const dirent* e = ::readdir(dir)) {
    if (auto pid = pid_of_name(e->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Calls fn(inode) for every socket among the open files of `pid`.
template <typename Fn>
void for_each_socket_fd(int root_fd, std::uint32_t pid, Fn&& fn) {
  const std::string path = std::to_string(pid) + "/fd";
  const int fd_dir = ::openat(root_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return;
  DIR* dir = ::fdopendir(fd_dir);
  if (dir == nullptr) {
    ::close(fd_dir);
    return;
  }
  char target[64];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(fd_dir, e->d_name, target, sizeof target - 1);
    if (n <= 9) continue;
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[") || t.back() != ']') continue;
    std::uint64_t inode = 0;
    if (std::from_chars(t.data() + 8, t.data() + t.size() - 1, inode).ec != std::errc()) continue;
    if (!fn(inode)) break;
  }
  ::closedir(dir);
}

}  // namespace

std::map<std::uint64_t, std::uint32_t> ProcConnectionTables::socket_owners() const {
  std::map<std::uint64_t, std::uint32_t> owners;
  const int root_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return owners;
  for (const std::uint32_t pid : list_pids(root_fd)) {
    for_each_socket_fd(root_fd, pid, [&](std::uint64_t inode) {
      owners.emplace(inode, pid);  // ascending pids: the lowest stays
      return true;
    });
  }
  ::close(root_fd);
  return owners;
}

void ProcConnectionTables::resolve_owners(OwnerMap& owner_of_inode,
                                          const std::vector<std::pair<std::uint64_t, std::uint32_t>>& wanted) {
  const int root_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return;

  // An owner that has ended may have handed its sockets on (to a child that
  // outlives it): forget what it held, so those sockets are looked for again.
  std::unordered_set<std::uint32_t> dead;
  {
    std::unordered_set<std::uint32_t> known;
    for (const auto& [inode, pid] : owner_of_inode)
      if (pid != 0) known.insert(pid);
    for (const std::uint32_t pid : known) {
      struct stat st{};
      if (::fstatat(root_fd, std::to_string(pid).c_str(), &st, 0) != 0) dead.insert(pid);
    }
  }
  std::unordered_set<std::uint64_t> present;
  present.reserve(wanted.size());
  std::unordered_set<std::uint64_t> unknown;
  std::unordered_set<std::uint32_t> unknown_uids;
  for (const auto& [inode, uid] : wanted) {
    if (inode == 0) continue;
    present.insert(inode);
    auto it = owner_of_inode.find(inode);
    if (it != owner_of_inode.end() && !dead.contains(it->second)) continue;
    if (unknown.insert(inode).second) unknown_uids.insert(uid);
  }
  // Sockets that are gone leave the map.
  std::erase_if(owner_of_inode, [&](const auto& kv) { return !present.contains(kv.first) || dead.contains(kv.second); });

  if (!unknown.empty()) {
    // New sockets only: walk processes in ascending pid order (the lowest
    // holder of a shared socket wins), first those running as a user that
    // owns one of the new sockets, then, should some remain, the others, and
    // stop as soon as every new socket has its owner. Sockets no readable
    // process holds are remembered as unowned until they go away.
    const auto pids = list_pids(root_fd);
    std::vector<bool> walked(pids.size(), false);
    const auto walk = [&](std::size_t i) {
      walked[i] = true;
      for_each_socket_fd(root_fd, pids[i], [&](std::uint64_t inode) {
        if (unknown.erase(inode) != 0) owner_of_inode.emplace(inode, pids[i]);
        return !unknown.empty();
      });
    };
    for (std::size_t i = 0; i < pids.size() && !unknown.empty(); ++i) {
      struct stat st{};
      if (::fstatat(root_fd, std::to_string(pids[i]).c_str(), &st, 0) == 0 && unknown_uids.contains(st.st_uid)) walk(i);
    }
    for (std::size_t i = 0; i < pids.size() && !unknown.empty(); ++i)
      if (!walked[i]) walk(i);
    for (const std::uint64_t inode : unknown) owner_of_inode.emplace(inode, 0);
  }
  ::close(root_fd);
}

ConnTableSnapshot ProcConnectionTables::snapshot() {
  auto seen = seen_.lock();
  const auto table = [&](std::uint8_t family, std::uint8_t protocol, const char* file) {
    const AddrFamily fam = family == AF_INET ? AddrFamily::V4 : AddrFamily::V6;
    if (source_ == SocketSource::Netlink) {
      // Where the kernel lacks the diagnostics module for a protocol, the
      // text table still serves.
      const bool with_info = protocol == IPPROTO_TCP && byte_counts_ == TcpByteCounts::On;
      if (auto rows = diag_dump(family, protocol, with_info)) return rows;
    }
    return proc_net_rows(root_ / "net" / file, fam);
  };
  auto tcp4 = table(AF_INET, IPPROTO_TCP, "tcp");
  auto tcp6 = table(AF_INET6, IPPROTO_TCP, "tcp6");
  auto udp4 = table(AF_INET, IPPROTO_UDP, "udp");
  auto udp6 = table(AF_INET6, IPPROTO_UDP, "udp6");

  std::vector<std::pair<std::uint64_t, std::uint32_t>> wanted;
  for (const auto* t : {&tcp4, &tcp6, &udp4, &udp6})
    if (*t)
      for (const auto& r : **t) wanted.emplace_back(r.inode, r.uid);
  resolve_owners(seen->owner_of_inode, wanted);
  if (byte_counts_ == TcpByteCounts::On) {
    seen->tcp_bytes.clear();
    for (const auto* t : {&tcp4, &tcp6})
      if (*t)
        for (const auto& r : **t)
          if (r.bytes) seen->tcp_bytes.insert_or_assign(TcpTuple{r.local, r.remote}, *r.bytes);
  }
  const auto owner = [&](std::uint64_t inode) -> std::uint32_t {
    if (inode == 0) return 0;
    auto it = seen->owner_of_inode.find(inode);
    return it == seen->owner_of_inode.end() ? 0 : it->second;
  };

  ConnTableSnapshot snap;
  const auto tcp = [&](const common::Result<std::vector<RawRow>>& raw) -> common::Result<std::vector<TcpTableRow>> {
    if (!raw) return std::unexpected(raw.error());
    std::vector<TcpTableRow> rows;
    rows.reserve(raw->size());
    for (const auto& r : *raw) rows.push_back(TcpTableRow{tcp_state_from_linux(r.state), r.local, r.remote, owner(r.inode)});
    return rows;
  };
  const auto udp = [&](const common::Result<std::vector<RawRow>>& raw) -> common::Result<std::vector<UdpTableRow>> {
    if (!raw) return std::unexpected(raw.error());
    std::vector<UdpTableRow> rows;
    rows.reserve(raw->size());
    for (const auto& r : *raw) rows.push_back(UdpTableRow{r.local, owner(r.inode)});
    return rows;
  };
  snap.tcp4 = tcp(tcp4);
  snap.tcp6 = tcp(tcp6);
  snap.udp4 = udp(udp4);
  snap.udp6 = udp(udp6);
  return snap;
}

std::size_t TcpTupleHash::operator()(const TcpTuple& t) const noexcept {
  std::uint64_t h = 0;
  for (const TableEndpoint* e : {&t.local, &t.remote}) {
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, e->addr.data(), 8);
    std::memcpy(&hi, e->addr.data() + 8, 8);
    h = common::mix64(h ^ lo);
    h = common::mix64(h ^ hi ^ (static_cast<std::uint64_t>(e->port) << 8) ^ static_cast<std::uint64_t>(e->family));
  }
  return static_cast<std::size_t>(h);
}

std::optional<std::uint64_t> ConnectionTables::tcp_connection_bytes(const TcpTableRow&) { return std::nullopt; }

std::optional<std::uint64_t> ProcConnectionTables::tcp_connection_bytes(const TcpTableRow& row) {
  auto seen = seen_.lock();
  const auto it = seen->tcp_bytes.find(TcpTuple{row.local, row.remote});
  if (it == seen->tcp_bytes.end()) return std::nullopt;
  return it->second;
}

std::string_view strip_deleted_suffix(std::string_view path) noexcept {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return path;
}

std::optional<std::string> ProcConnectionTables::process_image_path(std::uint32_t pid) {
  return read_proc_image_path(root_, pid);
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
  auto script = script_.lock();
  ++script->snapshots;
  return script->snap;
}

std::optional<std::string> FakeConnectionTables::process_image_path(std::uint32_t pid) {
  auto script = script_.lock();
  ++script->paths;
  auto it = script->processes.find(pid);
  return it == script->processes.end() ? std::nullopt : it->second.first;
}

std::optional<std::string> FakeConnectionTables::process_user(std::uint32_t pid) {
  auto script = script_.lock();
  ++script->users;
  auto it = script->processes.find(pid);
  return it == script->processes.end() ? std::nullopt : it->second.second;
}

std::optional<std::uint64_t> FakeConnectionTables::tcp_connection_bytes(const TcpTableRow& row) {
  auto script = script_.lock();
  const auto it = script->tcp_bytes.find(TcpTuple{row.local, row.remote});
  if (it == script->tcp_bytes.end()) return std::nullopt;
  return it->second;
}

void FakeConnectionTables::set_tcp_bytes(const TcpTableRow& row, std::optional<std::uint64_t> bytes) {
  auto script = script_.lock();
  if (bytes)
    script->tcp_bytes.insert_or_assign(TcpTuple{row.local, row.remote}, *bytes);
  else
    script->tcp_bytes.erase(TcpTuple{row.local, row.remote});
}

void FakeConnectionTables::set_snapshot(ConnTableSnapshot snap) {
  auto script = script_.lock();
  script->snap = std::move(snap);
}

void FakeConnectionTables::set_process(std::uint32_t pid, std::optional<std::string> image_path,
                                       std::optional<std::string> user) {
  auto script = script_.lock();
  script->processes[pid] = {std::move(image_path), std::move(user)};
}

std::size_t FakeConnectionTables::snapshot_calls() const {
  auto script = script_.lock();
  return script->snapshots;
}
std::size_t FakeConnectionTables::image_path_calls() const {
  auto script = script_.lock();
  return script->paths;
}
std::size_t FakeConnectionTables::user_calls() const {
  auto script = script_.lock();
  return script->users;
}

}  // namespace quarnel::os
