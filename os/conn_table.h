// The operating system's TCP and UDP connection tables with their owning
// processes, and the two process facts read beside them (image path, user).
//
// Rows keep the shape the capture code expects of the Windows tables: TCP
// rows carry a state numbered as MIB_TCP_STATE (SYN-SENT 3, SYN-RECEIVED 4,
// ESTABLISHED 5, ...), addresses are raw network-order bytes, ports are in
// host order, and every row names its owning pid (0 when unknown). On Linux
// the sockets come from the kernel's sock_diag netlink interface (the text
// tables /proc/net/{tcp,tcp6,udp,udp6} where it is missing). Socket inodes
// are mapped to pids incrementally: the reader remembers each socket's owner
// and walks /proc/<pid>/fd only for sockets it has not seen, stopping as soon
// as all are found, so a poll of an unchanged machine walks nothing. Sockets
// of processes we may not inspect keep pid 0. Where asked to, a snapshot
// also keeps each TCP connection's byte counts from the kernel's TCP
// information (data bytes sent plus received), which stands in for
// the per-connection extended statistics. A FakeConnectionTables with
// scripted rows, byte counts and failing tables serves the tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/poison_lock.h"
#include "common/result.h"

namespace quarnel::os {

enum class AddrFamily : std::uint8_t { V4, V6 };

struct TableEndpoint {
  AddrFamily family = AddrFamily::V4;
  std::array<std::uint8_t, 16> addr{};  // network order; IPv4 in the first four bytes
  std::uint16_t port = 0;               // host order

  bool operator==(const TableEndpoint&) const = default;
};

// MIB_TCP_STATE numbers.
enum class TcpState : std::uint8_t {
  Closed = 1,
  Listen = 2,
  SynSent = 3,
  SynReceived = 4,
  Established = 5,
  FinWait1 = 6,
  FinWait2 = 7,
  CloseWait = 8,
  Closing = 9,
  LastAck = 10,
  TimeWait = 11,
  DeleteTcb = 12,
};

struct TcpTableRow {
  TcpState state = TcpState::Closed;
  TableEndpoint local;
  TableEndpoint remote;
  std::uint32_t pid = 0;

  bool operator==(const TcpTableRow&) const = default;
};

struct UdpTableRow {
  TableEndpoint local;
  std::uint32_t pid = 0;

  bool operator==(const UdpTableRow&) const = default;
};

// A TCP connection's two ends, the key of its byte count.
struct TcpTuple {
  TableEndpoint local;
  TableEndpoint remote;
  bool operator==(const TcpTuple&) const = default;
};
struct TcpTupleHash {
  std::size_t operator()(const TcpTuple& t) const noexcept;
};

// One reading of the four tables; a table that could not be read is an error.
struct ConnTableSnapshot {
  common::Result<std::vector<TcpTableRow>> tcp4 = std::vector<TcpTableRow>{};
  common::Result<std::vector<TcpTableRow>> tcp6 = std::vector<TcpTableRow>{};
  common::Result<std::vector<UdpTableRow>> udp4 = std::vector<UdpTableRow>{};
  common::Result<std::vector<UdpTableRow>> udp6 = std::vector<UdpTableRow>{};
};

class ConnectionTables {
 public:
  virtual ~ConnectionTables() = default;
  virtual ConnTableSnapshot snapshot() = 0;
  // Full path of the process's executable; nothing when it cannot be read.
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
  // "domain\name", or the name alone when there is no domain (always so on
  // Linux); nothing when it cannot be read.
  virtual std::optional<std::string> process_user(std::uint32_t pid) = 0;
  // Cumulative bytes of a TCP connection of the latest snapshot: data bytes
  // sent plus data bytes received, stopping at the largest value.
  // None when the system does not report them for the connection (the
  // statistics are not collected), which is the default.
  virtual std::optional<std::uint64_t> tcp_connection_bytes(const TcpTableRow& row);
};

// Linux MIB state for a /proc/net/tcp state number; Closed for unknown ones.
TcpState tcp_state_from_linux(unsigned linux_state) noexcept;

// Parses the text of /proc/net/tcp or tcp6 (header line included); each
// row's pid comes from `pid_of_inode`. Malformed lines are skipped.
std::vector<TcpTableRow> parse_proc_net_tcp(std::string_view text, AddrFamily family,
                                            const std::map<std::uint64_t, std::uint32_t>& pid_of_inode);
std::vector<UdpTableRow> parse_proc_net_udp(std::string_view text, AddrFamily family,
                                            const std::map<std::uint64_t, std::uint32_t>& pid_of_inode);

// "/usr/bin/app (deleted)" -> "/usr/bin/app": the kernel's mark on the path
// of a program replaced or removed since it started.
std::string_view strip_deleted_suffix(std::string_view path) noexcept;

// Where the socket rows come from: the netlink interface (the text tables as
// fallback per table), or the text tables under the root alone (tests with a
// scripted root).
enum class SocketSource : std::uint8_t { Netlink, ProcNet };

// Whether snapshots also read each TCP connection's byte counts (the
// kernel's TCP information beside each netlink row; the text tables have
// none). Off for readers that need only the rows: it makes each row about
// four times larger to read.
enum class TcpByteCounts : std::uint8_t { Off, On };

// The tables of this machine, read under `proc_root` (normally "/proc").
// Snapshots may be taken from several threads; they are serialised.
class ProcConnectionTables final : public ConnectionTables {
 public:
  explicit ProcConnectionTables(std::filesystem::path proc_root = "/proc",
                                SocketSource source = SocketSource::Netlink,
                                TcpByteCounts byte_counts = TcpByteCounts::Off)
      : root_(std::move(proc_root)), source_(source), byte_counts_(byte_counts) {}
  ConnTableSnapshot snapshot() override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  std::optional<std::string> process_user(std::uint32_t pid) override;
  std::optional<std::uint64_t> tcp_connection_bytes(const TcpTableRow& row) override;

  // Socket inode to owning pid, from every /proc/<pid>/fd we may read; the
  // lowest pid wins when a socket is shared. A full walk, without the
  // remembered owners.
  std::map<std::uint64_t, std::uint32_t> socket_owners() const;

 private:
  using OwnerMap = std::unordered_map<std::uint64_t, std::uint32_t>;  // 0: looked for, held by no readable process

  // Brings `owner_of_inode` up to date for the listed (inode, uid) sockets.
  void resolve_owners(OwnerMap& owner_of_inode, const std::vector<std::pair<std::uint64_t, std::uint32_t>>& wanted);

  // What one snapshot leaves for the next one and for the byte-count queries.
  struct Seen {
    OwnerMap owner_of_inode;
    std::unordered_map<TcpTuple, std::uint64_t, TcpTupleHash> tcp_bytes;  // of the latest snapshot
  };

  std::filesystem::path root_;
  SocketSource source_;
  TcpByteCounts byte_counts_;
  common::PoisonMutex<Seen> seen_;
};

// Scripted tables for tests: set rows, fail a table, name processes.
class FakeConnectionTables final : public ConnectionTables {
 public:
  ConnTableSnapshot snapshot() override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  std::optional<std::string> process_user(std::uint32_t pid) override;
  std::optional<std::uint64_t> tcp_connection_bytes(const TcpTableRow& row) override;

  void set_snapshot(ConnTableSnapshot snap);
  // The count tcp_connection_bytes gives for the row's connection (none: not collected).
  void set_tcp_bytes(const TcpTableRow& row, std::optional<std::uint64_t> bytes);
  void set_process(std::uint32_t pid, std::optional<std::string> image_path, std::optional<std::string> user);
  std::size_t snapshot_calls() const;
  std::size_t image_path_calls() const;
  std::size_t user_calls() const;

 private:
  struct Script {
    ConnTableSnapshot snap;
    std::map<std::uint32_t, std::pair<std::optional<std::string>, std::optional<std::string>>> processes;
    std::unordered_map<TcpTuple, std::uint64_t, TcpTupleHash> tcp_bytes;
    std::size_t snapshots = 0, paths = 0, users = 0;
  };
  mutable common::PoisonMutex<Script> script_;
};

}  // namespace quarnel::os
