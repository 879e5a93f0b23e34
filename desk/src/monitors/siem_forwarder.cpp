#include "monitors/siem_forwarder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/json_writer.h"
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

state::ForwardingSwitches& switches_of(const SiemForwarderOptions& o) {
  return o.switches ? *o.switches : state::forwarding_switches();
}

std::string errno_text(int error) { return std::strerror(error); }

// Writes all of `data` before `deadline`, on a non-blocking socket.
std::expected<void, std::string> write_all(int fd, std::string_view data,
                                           std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text(errno));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("timed out (the receiver stopped reading)");
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> send_udp(const SocketAddress& to, SiemBatch batch, std::string_view channel) {
  common::UniqueFd fd(::socket(to.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected("udp bind: " + errno_text(errno));
  sockaddr_storage any{};
  socklen_t any_len = sizeof(sockaddr_in);
  any.ss_family = to.storage.ss_family;
  if (any.ss_family == AF_INET6) any_len = sizeof(sockaddr_in6);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), any_len) != 0)
    return std::unexpected("udp bind: " + errno_text(errno));
  // Whole lines per datagram, none larger than one datagram can carry (a
  // single line that is larger still fails, with the system's text).
  std::string datagram;
  std::string line;
  datagram.reserve(kMaxUdpPayload);
  const auto send_one = [&]() -> std::expected<void, std::string> {
    if (::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage),
                 to.length) < 0)
      return std::unexpected("udp send to " + to.text() + ": " + errno_text(errno));
    datagram.clear();
    return {};
  };
  for (const auto& event : batch) {
    line.clear();
    append_cef_line(line, *event, channel);
    if (!datagram.empty() && datagram.size() + 1 + line.size() > kMaxUdpPayload) {
      if (auto sent = send_one(); !sent) return sent;
    }
    if (!datagram.empty()) datagram += '\n';
    datagram += line;
  }
  if (!datagram.empty()) return send_one();
  return {};
}

std::expected<void, std::string> send_tcp(const SocketAddress& to, SiemBatch batch, std::string_view channel,
                                          const ForwardNet& net) {
  auto fd = connect_tcp(to, net.connect_timeout);
  if (!fd) return std::unexpected("tcp connect " + to.text() + ": " + fd.error().message);
  std::string text;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) text += '\n';
    append_cef_line(text, *batch[i], channel);
  }
  const auto deadline = std::chrono::steady_clock::now() + net.http_timeout;
  if (auto written = write_all(fd->get(), text, deadline); !written) return std::unexpected("tcp write: " + written.error());
  (void)write_all(fd->get(), "\n", deadline);
  return {};
}

// Items of a bulk answer that failed; none when the answer says no errors.
std::optional<std::pair<std::size_t, std::size_t>> bulk_item_errors(std::string_view body) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  const auto errors = answer.find("errors");
  if (errors == answer.end() || !errors->is_boolean() || !errors->get<bool>()) return std::nullopt;
  std::size_t failed = 0;
  std::size_t total = 0;
  if (const auto items = answer.find("items"); items != answer.end() && items->is_array()) {
    total = items->size();
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      for (const auto& [action, result] : item.items())
        if (result.is_object() && result.contains("error")) {
          ++failed;
          break;
        }
    }
  }
  return std::pair{failed, total};
}

std::expected<std::uint64_t, std::string> deliver(const SiemDestination& dest, SiemBatch batch, const ForwardNet& net) {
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
  out += "{\"index\":{}}\n";
  common::JsonWriter w;
  w.begin_object();
  w.key("@timestamp");
  w.unsigned_integer(e.timestamp_ms);
  w.key("destination");
  w.begin_object();
  if (e.domain) {
    w.key("domain");
    w.string(*e.domain);
  }
  w.key("ip");
  w.string(event_address(e.dst));
  w.key("port");
  w.unsigned_integer(e.dst_port);
  w.end_object();
  w.key("ecs");
  w.begin_object();
  w.key("version");
  w.string("8.11.0");
  w.end_object();
  w.key("event");
  w.begin_object();
  w.key("action");
  w.string(e.verdict);
  w.key("category");
  w.begin_array();
  w.string("network");
  w.end_array();
  w.key("kind");
  w.string("event");
  w.end_object();
  if (!channel.empty()) {
    w.key("labels");
    w.begin_object();
    w.key("pipeline");
    w.string(channel);
    w.end_object();
  }
  w.key("network");
  w.begin_object();
  if (e.direction) {
    w.key("direction");
    w.string(common::ascii_lowercase(*e.direction));
  }
  if (e.l7_protocol) {
    w.key("protocol");
    w.string(common::ascii_lowercase(*e.l7_protocol));
  }
  w.key("transport");
  w.string(common::ascii_lowercase(e.protocol));
  w.end_object();
  if (e.process_path) {
    w.key("process");
    w.begin_object();
    w.key("executable");
    w.string(*e.process_path);
    w.end_object();
  }
  w.key("source");
  w.begin_object();
  w.key("ip");
  w.string(event_address(e.src));
  w.end_object();
  w.end_object();
  out += w.take();
  out += '\n';
}

std::string siem_hec_event(const WirePacketEvent& e, std::string_view channel) {
  common::JsonWriter w;
  w.begin_object();
  w.key("event");
  w.begin_object();
  w.key("action");
  w.string(e.verdict);
  if (e.l7_protocol) {
    w.key("app");
    w.string(*e.l7_protocol);
  }
  if (e.domain) {
    w.key("dest_host");
    w.string(*e.domain);
  }
  w.key("dest_port");
  w.unsigned_integer(e.dst_port);
  if (e.direction) {
    w.key("direction");
    w.string(*e.direction);
  }
  w.key("dst");
  w.string(event_address(e.dst));
  if (e.process_path) {
    w.key("process");
    w.string(*e.process_path);
  }
  w.key("src");
  w.string(event_address(e.src));
  w.key("transport");
  w.string(e.protocol);
  w.end_object();
  if (!channel.empty()) {
    w.key("index");
    w.string(channel);
  }
  w.key("sourcetype");
  w.string("quarnel:flow");
  w.end_object();
  return w.take();
}

std::expected<std::uint64_t, std::string> transmit_batch(const SiemDestination& dest, SiemBatch batch,
                                                         const ForwardNet& net) {
  auto endpoint = parse_forward_endpoint(dest.endpoint);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  if (endpoint->scheme != "udp" && endpoint->scheme != "tcp")
    return std::unexpected("transmit_batch: unsupported scheme '" + endpoint->scheme + "'");
  auto addresses = resolve_public_endpoint(endpoint->host, endpoint->port, net);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  const SocketAddress& to = addresses->front();
  auto sent = endpoint->scheme == "udp" ? send_udp(to, batch, dest.channel) : send_tcp(to, batch, dest.channel, net);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return batch.size();
}

std::expected<std::uint64_t, std::string> transmit_http_batch(const SiemDestination& dest, SiemFormat format,
                                                              SiemBatch batch, const ForwardNet& net) {
  ScreenedPost post;
  post.url = dest.endpoint;
  post.scheme_error_prefix = "HTTP SIEM destination needs an http(s):// endpoint (got '";
  post.transport_error_prefix = "http send to ";
  // Room for an answer that lists every item (a bulk answer does).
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
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (format == SiemFormat::ElasticEcs) {
    // Elastic answers 200 when some documents were refused; those events
    // did not arrive, so the delivery failed.
    if (auto failed = bulk_item_errors(answer->body)) {
      std::string url = endpoint_url(*parse_forward_endpoint(dest.endpoint));
      while (url.ends_with('/')) url.pop_back();
      return std::unexpected(shown_endpoint(url + "/_bulk") + " returned HTTP " + std::to_string(answer->status) +
                             " with item errors (" + std::to_string(failed->first) + " of " +
                             std::to_string(failed->second) + " items failed)");
    }
  }
  return batch.size();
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
  const std::uint64_t depth = switches_of(options).siem_queue_depth.load(std::memory_order_relaxed);
  for (const auto& dest : destinations) {
    std::uint64_t attempts = 0;
    std::expected<std::uint64_t, std::string> outcome = std::unexpected(std::string());
    auto wait = options.retry_backoff;
    for (int attempt = 0; attempt < kSiemAttempts; ++attempt) {
      if (attempt > 0) {
        if (token.wait_for(wait)) break;
        wait *= 2;
      }
      ++attempts;
      outcome = deliver(dest, batch, options.net);
      if (outcome) break;
    }
    auto shell = options.shell->lock();
    if (shell.poisoned()) continue;
    auto& stats = shell->siem_stats[dest.id];
    stats.attempts = state::saturating_add(stats.attempts, attempts);
    stats.retries = state::saturating_add(stats.retries, attempts > 0 ? attempts - 1 : 0);
    stats.queue_depth = depth;
    if (outcome) {
      stats.forwarded = state::saturating_add(stats.forwarded, *outcome);
      stats.last_ok = now_ms(options);
      stats.last_err.reset();
      stats.consecutive_failures = 0;
    } else {
      stats.dropped = state::saturating_add(stats.dropped, batch.size());
      stats.last_err = state::cut_error_bytes(outcome.error(), kSiemErrorBytes);
      stats.consecutive_failures = state::saturating_add(stats.consecutive_failures, 1);
    }
  }
}

void run_siem_forwarder(FlowReceiver rx, const SiemForwarderOptions& options, const common::CancellationToken& token) {
  LOG_INFO(kSiemLogTarget, "thread starting (CEF over udp/tcp, 2s flush)");
  state::ForwardingSwitches& switches = switches_of(options);
  ForwardBatchLoop loop;
  loop.idle_flush = options.idle_flush;
  loop.on_event = [&switches] { state::take_one_from_siem_queue_depth(switches); };
  // A threshold of 0 flushes after every event.
  loop.full = [&switches](std::size_t size) {
    return size >= switches.siem_flush_threshold.load(std::memory_order_relaxed);
  };
  loop.flush = [&](ForwardBatch batch) { flush_siem_batch(batch, options, token); };
  run_forward_batch_loop(rx, loop, token);
}

}  // namespace quarnel::monitors
