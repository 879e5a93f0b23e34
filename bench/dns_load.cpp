// dns_load: a lean UDP load generator for bench/dns_peer.sh.
//
// dnsperf spends most of its CPU on its own bookkeeping and sends and
// receives one datagram per system call; on loopback its threads share the
// machine with the servers it measures, and on the bench VM it saturates its
// CPUs at about 400k queries per second, below what the servers can answer at
// 4 threads. This program does as little as a client can: every thread owns
// its sockets and all its state, each socket keeps a fixed window of queries
// in flight, and replies come in and queries go out in batches
// (recvmmsg/sendmmsg), the query bytes built once at start with the
// project's codec and sent straight from that table with the ID patched in
// through a second iovec. The load is a closed loop: a socket sends a new
// query only when one of its window is answered or times out.
//
// Each reply is checked before it counts as answered: a header, the QR bit,
// an ID that belongs to a query of this socket's window still waiting (the
// ID carries a generation, so a late reply to a timed-out query cannot be
// taken for the query that reused its place), one question, and the
// question's bytes equal to the ones sent. Anything else is counted apart.
//
// usage: dns_load -p PORT -d QUERY_FILE [-s 127.0.0.1] [-l SECONDS=10]
//                 [-T THREADS=4] [-c SOCKETS_PER_THREAD=16] [-q IN_FLIGHT_PER_SOCKET=64]
//                 [-t TIMEOUT_MS=1000]
// QUERY_FILE: one "name type" line per query (as dnsperf reads it: a record
// type mnemonic such as A or AAAA, or TYPEn); empty lines and lines that start
// with '#' are skipped. Every thread walks the whole list from its own
// starting point, round and round.
//
// After SECONDS it stops sending and waits up to the time-out for what is
// still in flight; what does not come is lost. Queries per second count the
// replies that arrived within SECONDS. Output: one "key: value" line each
// (queries sent, answered, lost, mismatched, unexpected, NOERROR, NXDOMAIN,
// other codes, queries per second, average and maximum latency).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/ascii.h"
#include "common/byte_order.h"
#include "common/bytes.h"
#include "common/file_read.h"
#include "common/thread.h"
#include "common/unique_fd.h"
#include "dns/codec.h"
#include "dns/message.h"

namespace {

using namespace quarnel;
using dns::RecordType;

constexpr std::size_t kMaxQueryFile = 256u << 20;
constexpr std::size_t kMaxQueries = 10'000'000;
constexpr std::size_t kBatch = 64;           // datagrams per recvmmsg/sendmmsg
constexpr std::size_t kReplyBuffer = 4096;   // a reply longer than this is counted as malformed
constexpr std::size_t kMaxWindow = 4096;     // in flight per socket; leaves 4 bits of the ID for the generation
constexpr std::int64_t kScanEveryNs = 20'000'000;

std::int64_t now_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Every query serialised once, side by side: query i is bytes[offset[i],
// offset[i + 1]). Its ID bytes (the first two) are never sent from here.
struct QueryTable {
  dns::Bytes bytes;
  std::vector<std::uint32_t> offset{0};

  std::size_t size() const noexcept { return offset.size() - 1; }
  common::ByteView query(std::size_t i) const noexcept {
    return common::ByteView(bytes).subspan(offset[i], offset[i + 1] - offset[i]);
  }
};

// Record type mnemonics as the codec names them (compared ignoring case),
// plus the generic TYPEn form.
std::optional<RecordType> parse_type(std::string_view text,
                                     const std::unordered_map<std::string, RecordType>& mnemonics) {
  if (auto it = mnemonics.find(common::ascii_lowercase(text)); it != mnemonics.end()) return it->second;
  if (text.size() > 4 && common::eq_ignore_case(text.substr(0, 4), "type")) {
    std::uint64_t value = 0;
    if (!common::parse_unsigned_decimal(text.substr(4), 65535, value)) return static_cast<RecordType>(value);
  }
  return std::nullopt;
}

bool load_queries(const char* path, QueryTable& table) {
  auto file = common::read_file_bytes(path, kMaxQueryFile);
  if (!file) {
    std::fprintf(stderr, "dns_load: %s: %s\n", path, file.error().full_text().c_str());
    return false;
  }
  std::unordered_map<std::string, RecordType> mnemonics;
  for (std::uint32_t t = 0; t <= 65535; ++t) {
    std::string name = dns::record_type_name(static_cast<RecordType>(t));
    if (!name.starts_with("Unknown(")) mnemonics.emplace(common::ascii_lowercase(name), static_cast<RecordType>(t));
  }
  std::string_view rest = common::as_chars(*file);
  std::size_t line_no = 0;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    ++line_no;
    line = common::trim_ascii_space(line);
    if (line.empty() || line.front() == '#') continue;
    std::size_t split = 0;
    while (split < line.size() && !common::is_ascii_space(line[split])) ++split;
    const std::string_view name_text = line.substr(0, split);
    const std::string_view type_text = common::trim_ascii_space(line.substr(split));
    auto name = dns::Name::from_text(name_text);
    auto type = parse_type(type_text, mnemonics);
    if (!name || !type) {
      std::fprintf(stderr, "dns_load: %s:%zu: not a \"name type\" line\n", path, line_no);
      return false;
    }
    if (table.size() == kMaxQueries) {
      std::fprintf(stderr, "dns_load: %s: more than %zu queries\n", path, kMaxQueries);
      return false;
    }
    auto wire = dns::serialize_message(dns::make_query(std::move(*name), *type));
    if (!wire) {
      std::fprintf(stderr, "dns_load: %s:%zu: %s\n", path, line_no, wire.error().full_text().c_str());
      return false;
    }
    table.bytes.insert(table.bytes.end(), wire->begin(), wire->end());
    table.offset.push_back(static_cast<std::uint32_t>(table.bytes.size()));
  }
  if (table.size() == 0) {
    std::fprintf(stderr, "dns_load: %s: no queries\n", path);
    return false;
  }
  return true;
}

struct Settings {
  sockaddr_in server{};
  std::int64_t run_ns = 10'000'000'000;
  std::size_t threads = 4;
  std::size_t sockets = 16;  // per thread
  std::size_t window = 64;   // per socket, a power of two
  std::int64_t timeout_ns = 1'000'000'000;
};

struct Counts {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;         // checked replies, in the run or while draining
  std::uint64_t answered_in_run = 0;  // of those, before the run's end
  std::uint64_t lost = 0;             // timed out
  std::uint64_t mismatched = 0;       // right ID, wrong or malformed reply
  std::uint64_t unexpected = 0;       // an ID not waiting (late, duplicated or unknown)
  std::uint64_t noerror = 0;
  std::uint64_t nxdomain = 0;
  std::uint64_t other_rcode = 0;
  std::uint64_t send_errors = 0;
  std::int64_t latency_sum_ns = 0;
  std::int64_t latency_max_ns = 0;

  void add(const Counts& o) {
    sent += o.sent;
    answered += o.answered;
    answered_in_run += o.answered_in_run;
    lost += o.lost;
    mismatched += o.mismatched;
    unexpected += o.unexpected;
    noerror += o.noerror;
    nxdomain += o.nxdomain;
    other_rcode += o.other_rcode;
    send_errors += o.send_errors;
    latency_sum_ns += o.latency_sum_ns;
    latency_max_ns = std::max(latency_max_ns, o.latency_max_ns);
  }
};

// One thread's sockets and everything about them; nothing is shared.
class Worker {
 public:
  Worker(const Settings& settings, const QueryTable& queries, std::size_t first_query)
      : settings_(settings), queries_(queries), next_query_(first_query % queries.size()),
        id_shift_(static_cast<unsigned>(std::countr_zero(settings.window))) {}

  bool open() {
    epoll_ = common::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return fail("epoll_create1");
    for (std::size_t i = 0; i < settings_.sockets; ++i) {
      Socket& s = sockets_.emplace_back();
      s.fd = common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!s.fd.valid()) return fail("socket");
      const int buffer = 4 << 20;
      (void)::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      // DF on every query (the datagrams are far below any MTU): without it
      // the system draws each IP ID from one counter that every thread
      // sending to the same address shares.
      const int probe = IP_PMTUDISC_PROBE;
      (void)::setsockopt(s.fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fail("bind");
      s.slots.resize(settings_.window);
      s.free.reserve(settings_.window);
      for (std::size_t k = settings_.window; k-- > 0;) s.free.push_back(static_cast<std::uint16_t>(k));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.fd.get(), &ev) != 0) return fail("epoll_ctl");
    }
    for (std::size_t i = 0; i < kBatch; ++i) {
      in_iov_[i] = iovec{in_[i].data(), in_[i].size()};
      in_msgs_[i].msg_hdr = msghdr{};
      in_msgs_[i].msg_hdr.msg_iov = &in_iov_[i];
      in_msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    server_ = settings_.server;
    return true;
  }

  void run(std::int64_t start_ns) {
    const std::int64_t end_ns = start_ns + settings_.run_ns;
    std::int64_t now = now_ns();
    for (Socket& s : sockets_) refill(s, now);
    std::int64_t next_scan = now + kScanEveryNs;
    std::array<epoll_event, 256> events;
    bool sending = true;
    for (;;) {
      const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 1);
      now = now_ns();
      if (sending && now >= end_ns) sending = false;
      for (int e = 0; e < std::max(ready, 0); ++e) {
        Socket& s = sockets_[events[static_cast<std::size_t>(e)].data.u64];
        receive(s, now, now < end_ns);
        if (sending) refill(s, now);
      }
      if (now >= next_scan) {
        expire(now, sending);
        next_scan = now + kScanEveryNs;
      }
      if (!sending && (waiting_ == 0 || now >= end_ns + settings_.timeout_ns)) break;
    }
    counts_.lost += waiting_;  // still waiting after the drain
  }

  const Counts& counts() const noexcept { return counts_; }

 private:
  struct Slot {
    std::int64_t sent_ns = 0;
    std::uint32_t query = 0;
    std::uint16_t generation = 0;
    bool busy = false;
    std::uint8_t id[2]{};  // the ID as sent, the first iovec of the datagram
  };
  struct Socket {
    common::UniqueFd fd;
    std::vector<Slot> slots;
    std::vector<std::uint16_t> free;  // stack of slot numbers
  };

  bool fail(const char* what) {
    std::fprintf(stderr, "dns_load: %s: %s\n", what, std::strerror(errno));
    return false;
  }

  std::uint16_t make_id(std::uint16_t slot, std::uint16_t generation) const noexcept {
    return static_cast<std::uint16_t>((generation << id_shift_) | slot);
  }

  // Sends a query for every free place of the window, in batches.
  void refill(Socket& s, std::int64_t now) {
    while (!s.free.empty()) {
      const std::size_t count = std::min(kBatch, s.free.size());
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint16_t n = s.free[s.free.size() - 1 - k];
        Slot& slot = s.slots[n];
        slot.generation = static_cast<std::uint16_t>(slot.generation + 1);
        const std::uint16_t id = make_id(n, slot.generation);
        slot.id[0] = static_cast<std::uint8_t>(id >> 8);
        slot.id[1] = static_cast<std::uint8_t>(id);
        slot.query = static_cast<std::uint32_t>(next_query_);
        next_query_ = next_query_ + 1 == queries_.size() ? 0 : next_query_ + 1;
        const common::ByteView q = queries_.query(slot.query);
        out_iov_[k][0] = iovec{slot.id, 2};
        out_iov_[k][1] = iovec{const_cast<std::uint8_t*>(q.data() + 2), q.size() - 2};
        out_msgs_[k].msg_hdr = msghdr{};
        out_msgs_[k].msg_hdr.msg_name = &server_;
        out_msgs_[k].msg_hdr.msg_namelen = sizeof server_;
        out_msgs_[k].msg_hdr.msg_iov = out_iov_[k].data();
        out_msgs_[k].msg_hdr.msg_iovlen = 2;
      }
      const int sent = ::sendmmsg(s.fd.get(), out_msgs_.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
      if (sent <= 0) {
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ++counts_.send_errors;
        return;  // the places stay free; the next pass tries again
      }
      for (int k = 0; k < sent; ++k) {
        Slot& slot = s.slots[s.free.back()];
        s.free.pop_back();
        slot.busy = true;
        slot.sent_ns = now;
      }
      counts_.sent += static_cast<std::uint64_t>(sent);
      waiting_ += static_cast<std::uint64_t>(sent);
      if (static_cast<std::size_t>(sent) < count) return;
    }
  }

  void receive(Socket& s, std::int64_t now, bool in_run) {
    for (;;) {
      for (std::size_t k = 0; k < kBatch; ++k) {
        in_msgs_[k].msg_hdr.msg_name = &from_[k];
        in_msgs_[k].msg_hdr.msg_namelen = sizeof from_[k];
      }
      const int got = ::recvmmsg(s.fd.get(), in_msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      for (int k = 0; k < got; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        const mmsghdr& m = in_msgs_[i];
        // The sockets are not connected: only the server's datagrams count.
        if (m.msg_hdr.msg_namelen != sizeof(sockaddr_in) || from_[i].sin_family != AF_INET ||
            from_[i].sin_port != server_.sin_port || from_[i].sin_addr.s_addr != server_.sin_addr.s_addr) {
          ++counts_.unexpected;
          continue;
        }
        const bool cut = (m.msg_hdr.msg_flags & MSG_TRUNC) != 0;
        check_reply(s, common::ByteView(in_[i].data(), m.msg_len), cut, now, in_run);
      }
      if (static_cast<std::size_t>(got) < kBatch) return;
    }
  }

  void check_reply(Socket& s, common::ByteView reply, bool cut, std::int64_t now, bool in_run) {
    if (reply.size() < dns::kHeaderLength) {
      ++counts_.unexpected;  // not even an ID to tie it to a query
      return;
    }
    const std::uint16_t id = common::be16(reply, 0);
    const std::uint16_t n = static_cast<std::uint16_t>(id & (settings_.window - 1));
    Slot& slot = s.slots[n];
    if (!slot.busy || make_id(n, slot.generation) != id) {
      ++counts_.unexpected;
      return;
    }
    slot.busy = false;
    s.free.push_back(n);
    --waiting_;
    const common::ByteView sent = queries_.query(slot.query);
    const bool is_response = (reply[2] & 0x80) != 0;
    const bool one_question = common::be16(reply, 4) == 1;
    const bool same_question =
        reply.size() >= sent.size() && std::equal(sent.begin() + dns::kHeaderLength, sent.end(),
                                                  reply.begin() + static_cast<std::ptrdiff_t>(dns::kHeaderLength));
    if (cut || !is_response || !one_question || !same_question) {
      ++counts_.mismatched;
      return;
    }
    ++counts_.answered;
    if (in_run) ++counts_.answered_in_run;
    const std::int64_t latency = now - slot.sent_ns;
    counts_.latency_sum_ns += latency;
    counts_.latency_max_ns = std::max(counts_.latency_max_ns, latency);
    switch (reply[3] & 0x0F) {
      case 0: ++counts_.noerror; break;
      case 3: ++counts_.nxdomain; break;
      default: ++counts_.other_rcode; break;
    }
  }

  // Frees the places of queries that waited past the time-out.
  void expire(std::int64_t now, bool sending) {
    for (Socket& s : sockets_) {
      bool freed = false;
      for (std::size_t n = 0; n < s.slots.size(); ++n) {
        Slot& slot = s.slots[n];
        if (!slot.busy || now - slot.sent_ns < settings_.timeout_ns) continue;
        slot.busy = false;
        s.free.push_back(static_cast<std::uint16_t>(n));
        --waiting_;
        ++counts_.lost;
        freed = true;
      }
      // A socket whose sends the system refused gets no reply to wake it:
      // its free places are filled here too.
      if (sending && (freed || !s.free.empty())) refill(s, now);
    }
  }

  const Settings& settings_;
  const QueryTable& queries_;
  std::size_t next_query_;
  unsigned id_shift_;
  common::UniqueFd epoll_;
  std::vector<Socket> sockets_;
  std::uint64_t waiting_ = 0;
  Counts counts_;
  std::array<std::array<std::uint8_t, kReplyBuffer>, kBatch> in_{};
  std::array<iovec, kBatch> in_iov_{};
  std::array<sockaddr_in, kBatch> from_{};
  sockaddr_in server_{};
  std::array<mmsghdr, kBatch> in_msgs_{};
  std::array<std::array<iovec, 2>, kBatch> out_iov_{};
  std::array<mmsghdr, kBatch> out_msgs_{};
};

bool parse_number(const char* text, std::uint64_t max, std::uint64_t& out) {
  return !common::parse_unsigned_decimal(text, max, out).has_value();
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s -p PORT -d QUERY_FILE [-s ADDRESS] [-l SECONDS] [-T THREADS] [-c SOCKETS_PER_THREAD] "
               "[-q IN_FLIGHT_PER_SOCKET (power of two, at most %zu)] [-t TIMEOUT_MS]\n",
               argv0, kMaxWindow);
  return 2;
}

void count_line(const char* label, std::uint64_t n) {
  std::printf("%s: %llu\n", label, static_cast<unsigned long long>(n));
}

// "label: n (p%)", p the share of `whole`.
void share_line(const char* label, std::uint64_t n, std::uint64_t whole) {
  const double share = whole == 0 ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(whole);
  std::printf("%s: %llu (%.2f%%)\n", label, static_cast<unsigned long long>(n), share);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  settings.server.sin_family = AF_INET;
  settings.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* query_file = nullptr;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    const char* value = argv[++i];
    std::uint64_t n = 0;
    if (flag == "-s") {
      if (::inet_pton(AF_INET, value, &settings.server.sin_addr) != 1) return usage(argv[0]);
    } else if (flag == "-p" && parse_number(value, 65535, n) && n > 0) {
      settings.server.sin_port = htons(static_cast<std::uint16_t>(n));
      have_port = true;
    } else if (flag == "-d") {
      query_file = value;
    } else if (flag == "-l" && parse_number(value, 86400, n) && n > 0) {
      settings.run_ns = static_cast<std::int64_t>(n) * 1'000'000'000;
    } else if (flag == "-T" && parse_number(value, 256, n) && n > 0) {
      settings.threads = n;
    } else if (flag == "-c" && parse_number(value, 1024, n) && n > 0) {
      settings.sockets = n;
    } else if (flag == "-q" && parse_number(value, kMaxWindow, n) && std::has_single_bit(n)) {
      settings.window = n;
    } else if (flag == "-t" && parse_number(value, 60'000, n) && n > 0) {
      settings.timeout_ns = static_cast<std::int64_t>(n) * 1'000'000;
    } else {
      return usage(argv[0]);
    }
  }
  if (!have_port || query_file == nullptr) return usage(argv[0]);

  QueryTable queries;
  if (!load_queries(query_file, queries)) return 1;

  std::vector<std::unique_ptr<Worker>> workers;
  for (std::size_t t = 0; t < settings.threads; ++t) {
    workers.push_back(std::make_unique<Worker>(settings, queries, t * queries.size() / settings.threads));
    if (!workers.back()->open()) return 1;
  }
  const std::int64_t start = now_ns();
  {
    std::vector<std::jthread> threads;
    for (auto& w : workers) threads.push_back(common::spawn_named("dns_load", [&w, start] { w->run(start); }));
  }
  Counts total;
  for (const auto& w : workers) total.add(w->counts());

  const double seconds = static_cast<double>(settings.run_ns) / 1e9;
  std::printf("Threads: %zu, sockets: %zu, in flight per socket: %zu, run: %.0f s, time-out: %lld ms\n",
              settings.threads, settings.threads * settings.sockets, settings.window, seconds,
              static_cast<long long>(settings.timeout_ns / 1'000'000));
  count_line("Queries sent", total.sent);
  share_line("Queries answered", total.answered, total.sent);
  share_line("Queries lost", total.lost, total.sent);
  count_line("Replies mismatched", total.mismatched);
  count_line("Replies unexpected", total.unexpected);
  count_line("Send errors", total.send_errors);
  share_line("NOERROR", total.noerror, total.answered);
  share_line("NXDOMAIN", total.nxdomain, total.answered);
  count_line("Other response codes", total.other_rcode);
  std::printf("Queries per second: %.0f\n", static_cast<double>(total.answered_in_run) / seconds);
  std::printf("Average latency (ms): %.3f\n",
              total.answered == 0 ? 0.0
                                  : static_cast<double>(total.latency_sum_ns) / static_cast<double>(total.answered) / 1e6);
  std::printf("Maximum latency (ms): %.3f\n", static_cast<double>(total.latency_max_ns) / 1e6);
  return 0;
}
