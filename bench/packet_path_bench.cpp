// The packet path on recorded traffic: every packet of a classic Ethernet
// pcap, held in memory, goes through what the pump does to it (flow key,
// payload prefix, the packet analysis: fragment reassembly, IP header fields
// and classification with the extractors and the content summary,
// ClientHello reassembly, cleartext accumulation, scan tracking) and
// `evaluate_packet` against 200 rules of
// the kinds users write (domain and SNI globs, CIDRs, ports, process globs,
// a few payload patterns). One thread, repeated over the file for at least
// the given time; prints packets per second and heap allocations per packet.
//
// Every pass starts from nothing, as `ndpiReader -l` does on each loop: the
// flow table and the reassembly and scan tables forget every flow between
// passes (the flows are pruned as idle ones are, the analysis tables
// cleared), so every flow's first packets, its reassembly and its
// classification are paid on every pass. The tables keep their memory, as
// a running engine's do when its flows end; forgetting is left out of the
// timed part. With `new`, every pass gets new tables (made outside the timed
// part), so the tables' growth is paid on every pass as well, as by a
// reader that frees its flows and their memory between loops. With `keep`,
// the tables keep their flows too (after the first pass every flow is
// known: the figure of a long-running engine on repeated traffic).
//
// Allocations and locks are counted after the first pass, the warm-up, in
// which the tables, pools and buffers grow to what the traffic needs: from
// then on a new flow needs memory only where a pool grows beyond what the
// warm-up left. The rate is taken over every pass, the warm-up included.
//
// Counting allocations costs time on every one of them, so the count comes
// from a second build of this file, packet_path_allocs, and the rate from
// this one, which counts nothing.
//
// usage: packet_path_bench FILE.pcap [SECONDS] [fresh|new|keep]
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/byte_order.h"
#include "common/shared_text.h"
#include "core/enforcer_state.h"
#include "core/packet_filter.h"
#include "core/packet_key.h"
#include "interception/windivert_recv.h"
#include "protocol/classifier.h"
#include "protocol/packet_analysis.h"

#ifdef PACKET_PATH_COUNT_ALLOCATIONS
#include "bench/alloc_counter.h"
#include "bench/lock_counter.h"
#endif

namespace {

using namespace quarnel;
using common::ByteView;

constexpr std::size_t kMaxFile = 512u << 20;
constexpr std::size_t kMaxRecord = 262144;

// The bytes of a classic pcap (microsecond or nanosecond, either byte
// order), link type Ethernet, and its frames as views into them. Nothing
// for anything else.
struct Capture {
  std::vector<std::uint8_t> data;
  std::vector<ByteView> frames;
};

std::optional<Capture> read_pcap(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  Capture cap;
  std::vector<std::uint8_t>& data = cap.data;
  std::uint8_t buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < kMaxFile) data.insert(data.end(), buf, buf + got);
  std::fclose(f);
  if (data.size() < 24) return std::nullopt;
  const std::uint32_t magic = common::le32(data, 0);
  bool swapped;
  if (magic == 0xa1b2c3d4u || magic == 0xa1b23c4du) {
    swapped = false;
  } else if (magic == 0xd4c3b2a1u || magic == 0x4d3cb2a1u) {
    swapped = true;
  } else {
    return std::nullopt;
  }
  auto u32 = [&](std::size_t at) { return swapped ? common::be32(data, at) : common::le32(data, at); };
  if (u32(20) != 1) return std::nullopt;  // Ethernet only
  std::size_t at = 24;
  while (common::fits(data.size(), at, 16)) {
    const std::size_t incl = u32(at + 8);
    at += 16;
    if (incl > kMaxRecord || !common::fits(data.size(), at, incl)) break;
    cap.frames.emplace_back(data.data() + at, incl);
    at += incl;
  }
  return cap;
}

core::RuleList realistic_rules() {
  core::RuleList rules;
  auto add = [&](int i, auto&& fill) {
    config::UserRule r;
    r.id = "rule-" + std::to_string(i);
    r.name = r.id;
    r.active = true;
    r.rule_type = i % 3 == 0 ? config::RuleAction::Allow : config::RuleAction::Block;
    fill(r);
    rules.push_back(std::move(r));
  };
  for (int i = 0; i < 200; ++i) {
    const int v = i / 10;
    switch (i % 10) {
      case 0: add(i, [&](auto& r) { r.domain = "*.ads" + std::to_string(v) + ".example"; }); break;
      case 1: add(i, [&](auto& r) { r.tls_sni = "*.tracker" + std::to_string(v) + ".net"; }); break;
      case 2:
        add(i, [&](auto& r) {
          r.dst_ip = config::CidrNetwork{config::IpAddress::v4(203, 0, static_cast<std::uint8_t>(v), 0), 24};
        });
        break;
      case 3:
        add(i, [&](auto& r) {
          const auto port = static_cast<std::uint16_t>(6000 + v * 7);
          r.dst_port = config::PortRange{port, port};
          r.protocol = config::Protocol::Tcp;
        });
        break;
      case 4: add(i, [&](auto& r) { r.process_path = "C:\\Users\\*\\AppData\\Local\\tool" + std::to_string(v) + "\\*.exe"; }); break;
      case 5: add(i, [&](auto& r) { r.domain = "cdn" + std::to_string(v) + ".example.org"; }); break;
      case 6: {
        auto a = *config::parse_ip_address("2001:db8:ff::");
        a.bytes[6] = static_cast<std::uint8_t>(v);
        add(i, [&](auto& r) { r.dst_ip = config::CidrNetwork{a, 48}; });
        break;
      }
      case 7: add(i, [&](auto& r) { r.http_host = "*.blocked" + std::to_string(v) + ".example"; }); break;
      case 8:
        add(i, [&](auto& r) {
          const auto port = static_cast<std::uint16_t>(30000 + v);
          r.dst_port = config::PortRange{port, static_cast<std::uint16_t>(port + 5)};
          r.protocol = config::Protocol::Udp;
        });
        break;
      case 9:
        if (v < 4) {
          add(i, [&](auto& r) {
            r.payload_pattern = v % 2 == 0 ? "(?i)x-exfil-" + std::to_string(v) : "cmd\\.exe /c " + std::to_string(v);
            r.dst_port = config::PortRange{80, 80};
          });
        } else {
          add(i, [&](auto& r) { r.tls_sni = "login" + std::to_string(v) + ".phish.example"; });
        }
        break;
    }
  }
  return rules;
}

#ifdef PACKET_PATH_COUNT_ALLOCATIONS
constexpr bool kCounting = true;
#else
constexpr bool kCounting = false;
#endif

// Heap allocations of this thread so far, when this build counts them.
std::uint64_t allocations_so_far() {
#ifdef PACKET_PATH_COUNT_ALLOCATIONS
  return bench::thread_allocation_count();
#else
  return 0;
#endif
}

// Lock acquisitions of the whole program so far, when this build counts them.
std::uint64_t locks_so_far() {
#ifdef PACKET_PATH_COUNT_ALLOCATIONS
  return bench::lock_count();
#else
  return 0;
#endif
}

struct Stats {
  std::uint64_t classified = 0;
  std::uint64_t blocked = 0;
  std::array<std::uint64_t, 256> per_protocol{};  // by the stored byte of l7_protocol
};

// Standing in for the enrichment's address map, which keeps each name once
// (as its answer was seen) and shares it with every packet to that address:
// the name a hello gives, made once and then shared.
class NameTable {
 public:
  const common::SharedText& shared(std::string_view name) {
    if (auto it = names_.find(name); it != names_.end()) return it->second;
    return names_.emplace(std::string(name), common::SharedText(name)).first->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, common::SharedText, Hash, std::equal_to<>> names_;
};

// What the passes work on: the engine's flow table and the analysis tables.
// The loop stands in for the pump, which owns the flow table while it runs.
struct PassState {
  core::EnforcerState enforcer;
  core::PacketFilter filter;
  core::FlowTableOwner owner;
  protocol::PacketAnalysis analysis{common::system_clock()};
  NameTable names;
  explicit PassState(const std::shared_ptr<core::EngineRuleList>& rules)
      : filter(8, rules, std::nullopt, enforcer), owner(filter, [] {}) {}

  // Every flow forgotten, the memory kept: the flows pruned as idle (with
  // no idle time to wait for) and the analysis tables emptied.
  void forget_flows() {
    core::prune_filter_shards(filter, 0);
    analysis.clear();
  }
};

// `slot` is the context reused from packet to packet, as the pump's ring
// slots are, and `buffers` hands its buffers on the way the enforcing back
// end does.
// Standing in for the enrichment, which shares the process's path (made
// once, when the process was first listed) with every packet's context.
const common::SharedText& browser_path() {
  static const common::SharedText path("C:\\Program Files\\Browser\\browser.exe");
  return path;
}

void run_packet(PassState& state, ByteView frame, interception::ContextBuffers& buffers, core::PacketContext& slot,
                Stats& stats) {
  const auto ip = protocol::ethernet_ip_payload(frame);
  if (!ip) return;
  core::PacketContext next;
  if (auto key = core::parse_packet_flow_key(*ip)) {
    next.src = key->src;
    next.dst = key->dst;
    next.protocol = key->protocol;
  }
  next.direction = config::Direction::Outbound;
  next.payload_len = static_cast<std::uint32_t>(ip->size());
  buffers.hand_over(slot, std::move(next), *ip);
  core::PacketContext& ctx = slot;
  ctx.process_path = browser_path();
  state.analysis.analyse(ctx, *ip);
  // The name a hello gives; the enrichment would find it in the address map.
  if (auto sni = ctx.meta.tls_sni()) ctx.domain = state.names.shared(*sni);
  if (ctx.meta.l7_protocol) ++stats.classified;
  ++stats.per_protocol[ctx.meta.l7_protocol_byte()];
  if (core::evaluate_packet(state.filter, ctx) != core::Verdict::Accept) ++stats.blocked;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.pcap [SECONDS] [fresh|new|keep]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const std::string mode = argc > 3 ? argv[3] : "fresh";
  if (mode != "fresh" && mode != "new" && mode != "keep") {
    std::fprintf(stderr, "packet_path_bench: mode is fresh, new or keep, not %s\n", mode.c_str());
    return 2;
  }
  const bool fresh = mode == "fresh";
  const bool renew = mode == "new";
  const auto capture = read_pcap(argv[1]);
  const std::vector<ByteView>* frames = capture ? &capture->frames : nullptr;
  if (!frames || frames->empty()) {
    std::fprintf(stderr, "packet_path_bench: %s is not a readable Ethernet pcap\n", argv[1]);
    return 1;
  }
  const auto rules = std::make_shared<core::EngineRuleList>(realistic_rules());
  // Payload patterns need the payload prefix, as the pump provides it.
  interception::ContextBuffers buffers;
  core::PacketContext slot;

  Stats stats;
  std::uint64_t packets = 0;
  std::uint64_t passes = 0;
  // Counted after the warm-up pass; the warm-up's own counts beside them.
  std::uint64_t allocations = 0;
  std::uint64_t locks = 0;
  std::uint64_t warmup_allocations = 0;
  std::uint64_t warmup_locks = 0;
  double elapsed = 0;
  auto state = std::make_unique<PassState>(rules);
  do {
    if (fresh && passes > 0) state->forget_flows();
    if (renew && passes > 0) {
      state.reset();
      state = std::make_unique<PassState>(rules);
    }
    const std::uint64_t allocs_before = allocations_so_far();
    const std::uint64_t locks_before = locks_so_far();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& f : *frames) run_packet(*state, f, buffers, slot, stats);
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (passes == 0 ? warmup_allocations : allocations) += allocations_so_far() - allocs_before;
    (passes == 0 ? warmup_locks : locks) += locks_so_far() - locks_before;
    packets += frames->size();
    ++passes;
    // At least one pass after the warm-up, so that there is something to count.
  } while (elapsed < seconds || (kCounting && passes < 2));
  std::printf("packets: %zu in file, %llu processed in %.2f s (%s tables), %llu classified, %llu not accepted\n",
              frames->size(), static_cast<unsigned long long>(packets), elapsed, fresh ? "fresh" : renew ? "new" : "kept",
              static_cast<unsigned long long>(stats.classified), static_cast<unsigned long long>(stats.blocked));
  std::printf("packets/s: %.0f\n", static_cast<double>(packets) / elapsed);
#ifdef PACKET_PATH_COUNT_ALLOCATIONS
  const auto counted = static_cast<double>(packets - frames->size());
  std::printf("warm-up: the first pass (%zu packets) grew the tables, pools and buffers with %llu allocations and "
              "took %llu locks; the counts below are over the %llu passes after it\n",
              frames->size(), static_cast<unsigned long long>(warmup_allocations),
              static_cast<unsigned long long>(warmup_locks), static_cast<unsigned long long>(passes - 1));
  std::printf("allocations/packet: %.4f (%llu in %.0f packets)\n", static_cast<double>(allocations) / counted,
              static_cast<unsigned long long>(allocations), counted);
  std::printf("locks/packet: %.4f (%llu in %.0f packets)\n", static_cast<double>(locks) / counted,
              static_cast<unsigned long long>(locks), counted);
#else
  (void)allocations;
  (void)locks;
  (void)warmup_allocations;
  (void)warmup_locks;
#endif
  // What the packets were classified as, over every pass.
  for (std::size_t b = 0; b < stats.per_protocol.size(); ++b) {
    if (stats.per_protocol[b] == 0) continue;
    const auto name = b < core::kL7Unclassified
                          ? core::l7_protocol_text(static_cast<config::L7Protocol>(b)).value_or("?")
                          : std::string_view("(not classified)");
    std::printf("  %-18.*s %llu\n", static_cast<int>(name.size()), name.data(),
                static_cast<unsigned long long>(stats.per_protocol[b]));
  }
  return 0;
}
