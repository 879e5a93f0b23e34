#include "monitors/siem_forwarder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/json_writer.h"
#include "common/written_text.h"
#include "common/written_value.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "monitors/forward_batch.h"

namespace quarnel::monitors {
namespace {

using wire::WirePacketEvent;

// CR and LF become one space each: a line break in a value would start a
// new syslog message (and a forged event) at the receiver.
void append_without_line_breaks(std::string& out, char c) { out += (c == '\r' || c == '\n') ? ' ' : c; }

void append_cef_escaped(std::string& out, std::string_view text, char special) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == special) {
      out += '\\';
      out += c;
    } else {
      append_without_line_breaks(out, c);
    }
  }
}

std::uint64_t now_ms(const SiemForwarderOptions& o) {
  const auto ms = (o.clock ? o.clock : common::system_clock())->wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string errno_text(int error) { return std::strerror(error); }

bool aborted(const ForwardNet& net) { return net.abort && net.abort->load(std::memory_order_relaxed); }

SiemSendOutcome undelivered_from(std::size_t first, std::size_t size, std::string error) {
  SiemSendOutcome out;
  for (std::size_t i = first; i < size; ++i) out.undelivered.push_back(i);
  out.error = std::move(error);
  return out;
}

// Writes `data` before `deadline` on a non-blocking socket; the bytes
// written, and the failure when not all were. A stopping sender ends the
// wait within a fifth of a second.
std::size_t write_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline,
                      const ForwardNet& net, std::string& error) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno_text(errno);
      return written;
    }
    if (aborted(net)) {
      error = "the forwarder is stopping";
      return written;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "timed out (the receiver stopped reading)";
      return written;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200))) < 0 && errno != EINTR) {
      error = errno_text(errno);
      return written;
    }
  }
  return written;
}

// One datagram per line: a syslog receiver takes one datagram as one
// message. The socket is connected, so a collector's refusal (ICMP port
// unreachable) surfaces as an error of a later send, which stops the
// attempt there; the lines before it count as sent (UDP knows no more).
SiemSendOutcome send_udp(const SocketAddress& to, SiemBatch batch, std::string_view channel) {
  common::UniqueFd fd(::socket(to.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return undelivered_from(0, batch.size(), "udp bind: " + errno_text(errno));
  sockaddr_storage any{};
  socklen_t any_len = sizeof(sockaddr_in);
  any.ss_family = to.storage.ss_family;
  if (any.ss_family == AF_INET6) any_len = sizeof(sockaddr_in6);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), any_len) != 0)
    return undelivered_from(0, batch.size(), "udp bind: " + errno_text(errno));
  const auto send_error = [&](int error) { return "udp send to " + to.text() + ": " + errno_text(error); };
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0)
    return undelivered_from(0, batch.size(), send_error(errno));
  SiemSendOutcome out;
  std::string line;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    line.clear();
    append_cef_line(line, *batch[i], channel);
    if (line.size() > kMaxUdpPayload) {
      // Cut on a character boundary, so the receiver still reads UTF-8.
      std::size_t keep = kMaxUdpPayload;
      while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xc0) == 0x80) --keep;
      line.resize(keep);
      ++out.cut;
    }
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) {
      auto failed = undelivered_from(i, batch.size(), send_error(errno));
      failed.cut = out.cut;
      return failed;
    }
  }
  return out;
}

// The lines, each ending in a line feed, in one write; the lines written
// whole before a failure count as delivered (what TCP can tell).
SiemSendOutcome send_tcp(const SocketAddress& to, SiemBatch batch, std::string_view channel, const ForwardNet& net) {
  auto fd = connect_tcp(to, net.connect_timeout);
  if (!fd) return undelivered_from(0, batch.size(), "tcp connect " + to.text() + ": " + fd.error().message);
  std::string text;
  std::vector<std::size_t> line_end;  // offset just past each line's last byte (before its line feed)
  line_end.reserve(batch.size());
  for (const auto& event : batch) {
    append_cef_line(text, *event, channel);
    line_end.push_back(text.size());
    text += '\n';
  }
  std::string error;
  const std::size_t written = write_all(fd->get(), text, std::chrono::steady_clock::now() + net.http_timeout, net, error);
  if (error.empty()) return {};
  const auto whole = std::upper_bound(line_end.begin(), line_end.end(), written) - line_end.begin();
  return undelivered_from(static_cast<std::size_t>(whole), batch.size(), "tcp write: " + error);
}

// The positions of the items a bulk answer reports as failed; none when it
// reports no errors, or cannot be read (a cut answer: the status decides).
// When it reports errors it cannot attribute to items, every item failed.
std::optional<std::vector<std::size_t>> bulk_item_errors(std::string_view body, std::size_t batch_size) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  const auto errors = answer.find("errors");
  if (errors == answer.end() || !errors->is_boolean() || !errors->get<bool>()) return std::nullopt;
  std::vector<std::size_t> failed;
  const auto items = answer.find("items");
  if (items == answer.end() || !items->is_array() || items->size() != batch_size) {
    for (std::size_t i = 0; i < batch_size; ++i) failed.push_back(i);
    return failed;
  }
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    if (!item.is_object()) continue;
    for (const auto& [action, result] : item.items())
      if (result.is_object() && result.contains("error")) {
        failed.push_back(i);
        break;
      }
  }
  return failed;
}

// ---- the HTTP receivers' documents ----------------------------------------
// Written, never read: texts are views into the event being sent, and
// fields holding records or views go through common::Written.

using SiemText = std::string_view;
using SiemMaybeText = std::optional<std::string_view>;

// A list of constant texts (an ECS category list).
struct ConstantTexts {
  using value_type = std::span<const std::string_view>;
  static void write(common::JsonWriter& out, value_type texts) {
    out.begin_array();
    for (const auto text : texts) out.string(text);
    out.end_array();
  }
};

constexpr std::array<std::string_view, 1> kEcsCategory{"network"};

struct EcsDestination {
  SiemMaybeText domain;
  SiemText ip;
  std::uint16_t port = 0;
};
struct EcsVersion {
  SiemText version = "8.11.0";
};
struct EcsEvent {
  SiemText action;
  std::span<const std::string_view> category = kEcsCategory;
  SiemText kind = "event";
};
struct EcsLabels {
  SiemText pipeline;
};
struct EcsNetwork {
  std::optional<std::string> direction;
  std::optional<std::string> protocol;
  std::string transport;
};
struct EcsProcess {
  SiemText executable;
};
struct EcsSource {
  SiemText ip;
};
// One document of a bulk request, in the Elastic Common Schema.
struct EcsDocument {
  std::uint64_t timestamp = 0;
  EcsDestination destination;
  EcsVersion ecs;
  EcsEvent event;
  std::optional<EcsLabels> labels;
  EcsNetwork network;
  std::optional<EcsProcess> process;
  EcsSource source;
};

const common::RecordSpec<EcsDestination>& record_spec(common::Tag<EcsDestination>) {
  using R = EcsDestination;
  static const auto spec = common::RecordSpec<R>("EcsDestination")
                               .field<common::Written<SiemMaybeText>>("domain", &R::domain)
                               .omit_when_unset()
                               .field<common::WrittenText>("ip", &R::ip)
                               .field("port", &R::port);
  return spec;
}
const common::RecordSpec<EcsVersion>& record_spec(common::Tag<EcsVersion>) {
  static const auto spec =
      common::RecordSpec<EcsVersion>("EcsVersion").field<common::WrittenText>("version", &EcsVersion::version);
  return spec;
}
const common::RecordSpec<EcsEvent>& record_spec(common::Tag<EcsEvent>) {
  using R = EcsEvent;
  static const auto spec = common::RecordSpec<R>("EcsEvent")
                               .field<common::WrittenText>("action", &R::action)
                               .field<ConstantTexts>("category", &R::category)
                               .field<common::WrittenText>("kind", &R::kind);
  return spec;
}
const common::RecordSpec<EcsLabels>& record_spec(common::Tag<EcsLabels>) {
  static const auto spec =
      common::RecordSpec<EcsLabels>("EcsLabels").field<common::WrittenText>("pipeline", &EcsLabels::pipeline);
  return spec;
}
const common::RecordSpec<EcsNetwork>& record_spec(common::Tag<EcsNetwork>) {
  using R = EcsNetwork;
  static const auto spec = common::RecordSpec<R>("EcsNetwork")
                               .field<common::Written<std::optional<std::string>>>("direction", &R::direction)
                               .omit_when_unset()
                               .field<common::Written<std::optional<std::string>>>("protocol", &R::protocol)
                               .omit_when_unset()
                               .field("transport", &R::transport);
  return spec;
}
const common::RecordSpec<EcsProcess>& record_spec(common::Tag<EcsProcess>) {
  static const auto spec =
      common::RecordSpec<EcsProcess>("EcsProcess").field<common::WrittenText>("executable", &EcsProcess::executable);
  return spec;
}
const common::RecordSpec<EcsSource>& record_spec(common::Tag<EcsSource>) {
  static const auto spec =
      common::RecordSpec<EcsSource>("EcsSource").field<common::WrittenText>("ip", &EcsSource::ip);
  return spec;
}
const common::RecordSpec<EcsDocument>& record_spec(common::Tag<EcsDocument>) {
  using R = EcsDocument;
  static const auto spec = common::RecordSpec<R>("EcsDocument")
                               .field("@timestamp", &R::timestamp)
                               .field<common::Written<EcsDestination>>("destination", &R::destination)
                               .field<common::Written<EcsVersion>>("ecs", &R::ecs)
                               .field<common::Written<EcsEvent>>("event", &R::event)
                               .field<common::Written<std::optional<EcsLabels>>>("labels", &R::labels)
                               .omit_when_unset()
                               .field<common::Written<EcsNetwork>>("network", &R::network)
                               .field<common::Written<std::optional<EcsProcess>>>("process", &R::process)
                               .omit_when_unset()
                               .field<common::Written<EcsSource>>("source", &R::source);
  return spec;
}

// One event of a Splunk HTTP Event Collector request.
struct HecEvent {
  SiemText action;
  SiemMaybeText app;
  SiemMaybeText dest_host;
  std::uint16_t dest_port = 0;
  SiemMaybeText direction;
  SiemText dst;
  SiemMaybeText process;
  SiemText src;
  SiemText transport;
};
struct HecRecord {
  HecEvent event;
  SiemMaybeText index;
  SiemText sourcetype = "quarnel:flow";
};

const common::RecordSpec<HecEvent>& record_spec(common::Tag<HecEvent>) {
  using R = HecEvent;
  static const auto spec = common::RecordSpec<R>("HecEvent")
                               .field<common::WrittenText>("action", &R::action)
                               .field<common::Written<SiemMaybeText>>("app", &R::app)
                               .omit_when_unset()
                               .field<common::Written<SiemMaybeText>>("dest_host", &R::dest_host)
                               .omit_when_unset()
                               .field("dest_port", &R::dest_port)
                               .field<common::Written<SiemMaybeText>>("direction", &R::direction)
                               .omit_when_unset()
                               .field<common::WrittenText>("dst", &R::dst)
                               .field<common::Written<SiemMaybeText>>("process", &R::process)
                               .omit_when_unset()
                               .field<common::WrittenText>("src", &R::src)
                               .field<common::WrittenText>("transport", &R::transport);
  return spec;
}
const common::RecordSpec<HecRecord>& record_spec(common::Tag<HecRecord>) {
  using R = HecRecord;
  static const auto spec = common::RecordSpec<R>("HecRecord")
                               .field<common::Written<HecEvent>>("event", &R::event)
                               .field<common::Written<SiemMaybeText>>("index", &R::index)
                               .omit_when_unset()
                               .field<common::WrittenText>("sourcetype", &R::sourcetype);
  return spec;
}

SiemSendOutcome deliver(const SiemDestination& dest, SiemBatch batch, const ForwardNet& net) {
  const SiemFormat format = siem_format_for(dest.id);
  if (format == SiemFormat::Cef) return transmit_batch(dest, batch, net);
  return transmit_http_batch(dest, format, batch, net);
}

}  // namespace

SiemFormat siem_format_for(std::string_view id) {
  if (id == "elastic_ecs") return SiemFormat::ElasticEcs;
  if (id == "splunk_hec") return SiemFormat::SplunkHec;
  return SiemFormat::Cef;
}

std::string cef_escape_header(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_cef_escaped(out, text, '|');
  return out;
}

std::string cef_escape_extension(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_cef_escaped(out, text, '=');
  return out;
}

std::string_view event_address(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    return close == std::string_view::npos ? text.substr(1) : text.substr(1, close - 1);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return text;
  return text.substr(0, colon);
}

void append_cef_line(std::string& out, const WirePacketEvent& e, std::string_view channel) {
  const bool severe = e.verdict == "Drop" || e.verdict == "Block";
  const bool inbound = e.direction && common::eq_ignore_case(*e.direction, "inbound");
  out += "<134>CEF:0|Quarnel|Quarnel Firewall|1.0|";
  append_cef_escaped(out, e.verdict, '|');
  out += '|';
  append_cef_escaped(out, e.verdict, '|');
  out += " flow|";
  out += severe ? '7' : '3';
  out += "|src=";
  append_cef_escaped(out, event_address(e.src), '=');
  out += " dst=";
  append_cef_escaped(out, event_address(e.dst), '=');
  out += " dpt=";
  out += std::to_string(e.dst_port);
  out += " proto=";
  append_cef_escaped(out, e.protocol, '=');
  out += " act=";
  append_cef_escaped(out, e.verdict, '=');
  out += inbound ? " deviceDirection=0" : " deviceDirection=1";
  if (e.process_path) {
    out += " sproc=";
    append_cef_escaped(out, *e.process_path, '=');
  }
  if (e.domain) {
    out += " dhost=";
    append_cef_escaped(out, *e.domain, '=');
  }
  if (!channel.empty()) {
    out += " cs1Label=channel cs1=";
    append_cef_escaped(out, channel, '=');
  }
}

void append_ecs_bulk_item(std::string& out, const WirePacketEvent& e, std::string_view channel) {
  EcsDocument doc;
  doc.timestamp = e.timestamp_ms;
  doc.destination = {e.domain, event_address(e.dst), e.dst_port};
  doc.event.action = e.verdict;
  if (!channel.empty()) doc.labels = EcsLabels{channel};
  if (e.direction) doc.network.direction = common::ascii_lowercase(*e.direction);
  if (e.l7_protocol) doc.network.protocol = common::ascii_lowercase(*e.l7_protocol);
  doc.network.transport = common::ascii_lowercase(e.protocol);
  if (e.process_path) doc.process = EcsProcess{*e.process_path};
  doc.source.ip = event_address(e.src);
  out += "{\"index\":{}}\n";
  out += common::write_json(doc);
  out += '\n';
}

std::string siem_hec_event(const WirePacketEvent& e, std::string_view channel) {
  HecRecord record;
  record.event = {e.verdict,           e.l7_protocol,         e.domain,   e.dst_port, e.direction,
                  event_address(e.dst), e.process_path, event_address(e.src), e.protocol};
  if (!channel.empty()) record.index = channel;
  return common::write_json(record);
}

SiemSendOutcome transmit_batch(const SiemDestination& dest, SiemBatch batch, const ForwardNet& net) {
  auto endpoint = parse_forward_endpoint(dest.endpoint);
  if (!endpoint) return undelivered_from(0, batch.size(), std::move(endpoint.error()));
  if (endpoint->scheme != "udp" && endpoint->scheme != "tcp")
    return undelivered_from(0, batch.size(), "transmit_batch: unsupported scheme '" + endpoint->scheme + "'");
  auto addresses = resolve_public_endpoint(endpoint->host, endpoint->port, net);
  if (!addresses) return undelivered_from(0, batch.size(), std::move(addresses.error()));
  const SocketAddress& to = addresses->front();
  return endpoint->scheme == "udp" ? send_udp(to, batch, dest.channel) : send_tcp(to, batch, dest.channel, net);
}

SiemSendOutcome transmit_http_batch(const SiemDestination& dest, SiemFormat format, SiemBatch batch,
                                    const ForwardNet& net) {
  ScreenedPost post;
  post.url = dest.endpoint;
  post.scheme_error_prefix = "HTTP SIEM destination needs an http(s):// endpoint (got '";
  post.transport_error_prefix = "http send to ";
  // Room for an answer that lists every item (a bulk answer does); a longer
  // answer is cut there.
  post.max_answer_bytes = (std::size_t{1} << 20) + 1024 * batch.size();
  if (format == SiemFormat::ElasticEcs) {
    post.url_suffix = "/_bulk";
    post.headers.push_back({"Content-Type", "application/x-ndjson"});
    if (!dest.auth_token.empty()) post.headers.push_back({"Authorization", "ApiKey " + dest.auth_token});
    for (const auto& event : batch) append_ecs_bulk_item(post.body, *event, dest.channel);
  } else {
    post.url_suffix = "/services/collector/event";
    post.headers.push_back({"Content-Type", "application/json"});
    if (!dest.auth_token.empty()) post.headers.push_back({"Authorization", "Splunk " + dest.auth_token});
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) post.body += '\n';
      post.body += siem_hec_event(*batch[i], dest.channel);
    }
  }
  auto answer = screened_post(post, net);
  if (!answer) return undelivered_from(0, batch.size(), std::move(answer.error()));
  SiemSendOutcome out;
  if (format == SiemFormat::ElasticEcs) {
    // Elastic answers 200 when some documents were refused: those items did
    // not arrive (and only those are sent again).
    if (auto failed = bulk_item_errors(answer->body, batch.size()); failed && !failed->empty()) {
      std::string url = endpoint_url(*parse_forward_endpoint(dest.endpoint));
      while (url.ends_with('/')) url.pop_back();
      out.error = shown_endpoint(url + "/_bulk") + " returned HTTP " + std::to_string(answer->status) +
                  " with item errors (" + std::to_string(failed->size()) + " of " + std::to_string(batch.size()) +
                  " items failed)";
      out.undelivered = std::move(*failed);
    }
  }
  return out;
}

void flush_siem_batch(SiemBatch batch, const SiemForwarderOptions& options, const common::CancellationToken& token) {
  if (batch.empty() || !options.shell) return;
  std::vector<SiemDestination> destinations;
  {
    auto shell = options.shell->lock();
    if (shell.poisoned()) return;
    for (const auto& [id, c] : shell->siem_configs)
      if (c.enabled && !c.endpoint.empty())
        destinations.push_back({id, c.endpoint, c.auth_token, c.channel, c.batch_size});
  }
  if (destinations.empty()) return;
  const state::ForwardingSwitches* switches = options.switches;
  const std::uint64_t depth = switches ? switches->siem_queue_depth.load(std::memory_order_relaxed) : 0;
  const std::uint64_t channel_full = switches ? switches->siem_channel_full.load(std::memory_order_relaxed) : 0;
  std::vector<wire::SharedPacketEvent> pending;
  for (const auto& dest : destinations) {
    // Each attempt sends only what the attempts before left undelivered.
    pending.assign(batch.begin(), batch.end());
    std::uint64_t attempts = 0;
    std::uint64_t delivered = 0;
    std::uint64_t cut = 0;
    std::string last_error;
    auto wait = options.retry_backoff;
    for (int attempt = 0; attempt < kSiemAttempts && !pending.empty(); ++attempt) {
      if (attempt > 0) {
        if (token.wait_for(wait)) break;
        wait *= 2;
      }
      ++attempts;
      auto outcome = deliver(dest, pending, options.net);
      cut += outcome.cut;
      delivered += outcome.delivered(pending.size());
      if (outcome.ok()) {
        pending.clear();
        break;
      }
      last_error = std::move(outcome.error);
      std::vector<wire::SharedPacketEvent> left;
      left.reserve(outcome.undelivered.size());
      for (const std::size_t i : outcome.undelivered) left.push_back(std::move(pending[i]));
      pending = std::move(left);
    }
    auto shell = options.shell->lock();
    if (shell.poisoned()) continue;
    auto& stats = shell->siem_stats[dest.id];
    stats.attempts = state::saturating_add(stats.attempts, attempts);
    stats.retries = state::saturating_add(stats.retries, attempts > 0 ? attempts - 1 : 0);
    stats.queue_depth = depth;
    stats.channel_full = channel_full;
    stats.forwarded = state::saturating_add(stats.forwarded, delivered);
    stats.truncated = state::saturating_add(stats.truncated, cut);
    if (pending.empty()) {
      stats.last_ok = now_ms(options);
      stats.last_err.reset();
      stats.consecutive_failures = 0;
    } else {
      stats.dropped = state::saturating_add(stats.dropped, pending.size());
      stats.last_err = state::cut_error_bytes(last_error, kSiemErrorBytes);
      stats.consecutive_failures = state::saturating_add(stats.consecutive_failures, 1);
    }
  }
}

void drop_siem_batch(SiemBatch batch, const SiemForwarderOptions& options) {
  if (batch.empty() || !options.shell) return;
  auto shell = options.shell->lock();
  if (shell.poisoned()) return;
  for (const auto& [id, c] : shell->siem_configs) {
    if (!c.enabled || c.endpoint.empty()) continue;
    auto& stats = shell->siem_stats[id];
    stats.dropped = state::saturating_add(stats.dropped, batch.size());
    stats.last_err = std::string(kSiemStoppedError);
  }
}

void run_siem_forwarder(FlowReceiver rx, const SiemForwarderOptions& options, const common::CancellationToken& token) {
  LOG_INFO(kSiemLogTarget, "thread starting (CEF over udp/tcp, 2s flush)");
  // A stop ends whatever request or write is in flight.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  const auto stopping = token.on_cancel([abort] { abort->store(true); });
  SiemForwarderOptions own = options;
  own.net.abort = abort;
  // Without a desktop state's switches, a set of this run's own.
  state::ForwardingSwitches unshared;
  if (!own.switches) own.switches = &unshared;
  state::ForwardingSwitches& switches = *own.switches;
  ForwardBatchLoop loop;
  loop.idle_flush = options.idle_flush;
  loop.on_event = [&switches] { state::take_one_from_siem_queue_depth(switches); };
  // A threshold of 0 flushes after every event; none waits for more than
  // the largest batch.
  loop.full = [&switches](std::size_t size) {
    return size >= std::min(switches.siem_flush_threshold.load(std::memory_order_relaxed), kSiemMaxBatch);
  };
  loop.flush = [&](ForwardBatch batch) { flush_siem_batch(batch, own, token); };
  loop.drop = [&](ForwardBatch batch) { drop_siem_batch(batch, own); };
  run_forward_batch_loop(rx, loop, token);
}

}  // namespace quarnel::monitors
