#include "shell/ui_host.h"

#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/connection_admission.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/thread.h"
#include "shell/framework_calls.h"

namespace quarnel::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUiLogTarget = "ui-host";
constexpr std::string_view kPacketEvent = "packet-event";
constexpr auto kIdleTimeout = 60s;
constexpr auto kKeepAliveEvery = 15s;

constexpr std::string_view kBridgeScript = R"js(// The shell bridge of the headless UI host: installs window.__QUARNEL_SHELL__
// before the page's own scripts run. The per-run secret comes from the
// address's fragment once and stays in this tab's session storage.
(function () {
  "use strict";
  var KEY = "quarnel-secret";
  var secret = null;
  try { secret = window.sessionStorage.getItem(KEY); } catch (e) {}
  var m = /(?:^#|&)quarnel-secret=([0-9a-f]{64})(?:&|$)/.exec(window.location.hash);
  if (m) {
    secret = m[1];
    try { window.sessionStorage.setItem(KEY, secret); } catch (e) {}
    window.history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  if (!secret) return; // without it the page runs as the browser demo

  function invoke(command, payload) {
    return fetch("/__ipc", {
      method: "POST",
      headers: { "Quarnel-Secret": secret, "Quarnel-Command": command, "Content-Type": "application/json" },
      body: payload === undefined ? "{}" : JSON.stringify(payload),
      cache: "no-store",
    }).then(function (r) {
      return r.text().then(function (text) {
        if (r.ok && r.headers.get("Quarnel-Outcome") === "ok") return text === "" ? null : JSON.parse(text);
        throw text || "the shell answered " + r.status;
      });
    });
  }

  var handlers = new Map();
  var running = false;
  function deliver(name, data) {
    var set = handlers.get(name);
    if (!set) return;
    var payload;
    try { payload = JSON.parse(data); } catch (e) { payload = data; }
    set.forEach(function (h) { try { h(payload); } catch (e) { console.error(e); } });
  }
  // Events are handed over in slices of a few milliseconds. After a slice
  // the bridge rests about as long as it worked while the page is shown, so
  // frames and key presses always find the main thread free within a slice
  // (a hidden page has neither to serve and is handed events without rest).
  // Each chunk read is decoded and split a piece at a time inside the slices,
  // never whole in one task. The stream is read on only once its last chunk
  // is handled, so a page that cannot keep up slows the host's writes (which
  // then drop and count) instead of queueing without end.
  // A piece of plain ASCII (all the host writes unless a name carries other
  // characters) becomes text in the script's own heap: the decoder's strings
  // live outside it, every event parsed from them keeps one alive, and
  // freeing them cost collections of hundreds of milliseconds under load.
  var SLICE_MS = 5;
  var DECODE_BYTES = 8192;
  var later = (function () {
    var waiting = [];
    var channel = new MessageChannel();
    channel.port1.onmessage = function () { var f = waiting.shift(); if (f) f(); };
    return function (f) { waiting.push(f); channel.port2.postMessage(0); };
  })();
  function rest(f, worked) {
    if (document.visibilityState === "hidden") later(f);
    else setTimeout(f, Math.max(1, Math.round(worked)));
  }
  function deliverBlock(block) {
    var name = "message", data = [];
    var lines = block.split("\n");
    for (var k = 0; k < lines.length; k++) {
      var line = lines[k];
      if (line.indexOf("event: ") === 0) name = line.slice(7);
      else if (line.indexOf("data: ") === 0) data.push(line.slice(6));
    }
    if (data.length > 0) deliver(name, data.join("\n"));
  }
  // The text of the stream not yet handed over, from `at`; a block is
  // complete at its blank line.
  var decoder = new TextDecoder();
  // A piece after one that ended inside a character goes to the decoder too,
  // which holds that character's first bytes.
  var pending = false;
  function decodePiece(piece) {
    if (!pending) {
      var ascii = true;
      for (var i = 0; i < piece.length; i++) {
        if (piece[i] > 127) { ascii = false; break; }
      }
      if (ascii) return String.fromCharCode.apply(null, piece);
    }
    var n = piece.length;
    // The piece ends inside a character when a lead byte starts one of the
    // last three bytes and its sequence runs past the end.
    pending = false;
    for (var back = 1; back <= 3 && n - back >= 0; back++) {
      var b = piece[n - back];
      if (b < 0x80) break;
      if (b >= 0xc0) {
        var len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        pending = len > back;
        break;
      }
    }
    return decoder.decode(piece, { stream: true });
  }
  var text = "";
  var at = 0;
  function handleChunk(bytes) {
    return new Promise(function (resolve) {
      var offset = 0;
      function slice() {
        var start = performance.now();
        var until = start + SLICE_MS;
        for (;;) {
          var end = text.indexOf("\n\n", at);
          if (end >= 0) {
            var block = text.slice(at, end);
            at = end + 2;
            deliverBlock(block);
          } else if (offset < bytes.length) {
            var next = Math.min(bytes.length, offset + DECODE_BYTES);
            text = text.slice(at) + decodePiece(bytes.subarray(offset, next));
            at = 0;
            offset = next;
          } else {
            text = text.slice(at);
            at = 0;
            resolve();
            return;
          }
          if (performance.now() >= until) break;
        }
        rest(slice, performance.now() - start);
      }
      slice();
    });
  }
  function stream() {
    running = true;
    fetch("/__events", { headers: { "Quarnel-Secret": secret }, cache: "no-store" }).then(function (r) {
      if (!r.ok || !r.body) throw new Error("event stream refused: " + r.status);
      var reader = r.body.getReader();
      decoder = new TextDecoder();
      pending = false;
      text = "";
      at = 0;
      function pump() {
        return reader.read().then(function (chunk) {
          if (chunk.done) throw new Error("event stream ended");
          return handleChunk(chunk.value).then(pump);
        });
      }
      return pump();
    }).catch(function () {
      setTimeout(stream, 1000);
    });
  }
  function listen(event, handler) {
    var set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    set.add(handler);
    if (!running) stream();
    return Promise.resolve(function () { set.delete(handler); });
  }
  Object.defineProperty(window, "__QUARNEL_SHELL__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
  });
})();
)js";

std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }
beast::string_view sv_key(std::string_view s) { return beast::string_view(s.data(), s.size()); }

bool same_secret(std::string_view given, std::string_view secret) {
  // Constant time over the secret's length, whatever was given.
  unsigned diff = given.size() == secret.size() ? 0u : 1u;
  for (std::size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(secret[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
  return diff == 0;
}

// One event as server-sent-event text; a line break inside a payload starts
// another data line, so no payload can end the block early.
void append_sse(std::string& out, const UiEvent& e) {
  out += "event: ";
  for (const char c : e.name) out += (c == '\n' || c == '\r') ? ' ' : c;
  out += '\n';
  std::size_t start = 0;
  for (;;) {
    const auto nl = e.payload.find_first_of("\r\n", start);
    out += "data: ";
    out.append(e.payload, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  out += '\n';
}

}  // namespace

std::string_view ui_bridge_script() { return kBridgeScript; }

std::string with_bridge_tag(std::string_view html) {
  const std::string tag = "<script src=\"" + std::string(kUiBridgePath) + "\"></script>";
  std::string out(html);
  std::size_t at = 0;
  // After "<head" and its closing '>', case-insensitively.
  for (std::size_t i = 0; i + 5 <= out.size(); ++i) {
    if (common::eq_ignore_case(std::string_view(out).substr(i, 5), "<head") && (i + 5 == out.size() || out[i + 5] == '>' || out[i + 5] == ' ')) {
      const auto gt = out.find('>', i);
      if (gt != std::string::npos) at = gt + 1;
      break;
    }
  }
  out.insert(at, tag);
  return out;
}

bool EventStreamQueue::push(UiEvent event) {
  auto queue = queue_.lock();
  const bool was_empty = queue->empty();
  if (queue->size() >= capacity_ && !queue->empty()) {
    auto victim = std::ranges::find(*queue, kPacketEvent, &UiEvent::name);
    if (victim == queue->end()) victim = queue->begin();
    queue->erase(victim);
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  queue->push_back(std::move(event));
  return was_empty;
}

std::vector<UiEvent> EventStreamQueue::take_all() { return take_front(SIZE_MAX); }

std::vector<UiEvent> EventStreamQueue::take_front(std::size_t max) {
  auto queue = queue_.lock();
  const auto end = queue->begin() + static_cast<std::ptrdiff_t>(std::min(max, queue->size()));
  std::vector<UiEvent> out(std::make_move_iterator(queue->begin()), std::make_move_iterator(end));
  queue->erase(queue->begin(), end);
  return out;
}

std::size_t EventStreamQueue::size() const {
  return queue_.lock()->size();
}

// ---- the host ------------------------------------------------------------------

struct StreamSlot {
  explicit StreamSlot(asio::any_io_executor ex, std::size_t capacity) : queue(capacity), wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  EventStreamQueue queue;
  asio::steady_timer wake;  // cancelled to wake the writer
};

// One served connection, as the accept loop sees it (io thread only).
struct ConnSlot {
  common::ConnectionAdmission::Id id = 0;
  beast::tcp_stream* stream = nullptr;
  bool served = false;  // a request has been read on it
};

struct UiHost::Impl {
  AppContext context;
  PermissionAuthority authority;
  EventHub& hub;
  UiInvoke invoke;
  UiHostOptions options;
  // The open connections, oldest first; touched on the io thread only.
  // Declared before the io context: destroying the context destroys the
  // sessions still suspended in it, and each takes itself off this list.
  std::list<std::shared_ptr<ConnSlot>> conns;
  // Which connection gives way when the host is full (io thread only).
  common::ConnectionAdmission admission;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::string secret;
  std::string origin;
  std::string host_header;
  std::uint16_t port = 0;
  std::jthread io_thread;
  std::jthread event_thread;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> dropped_closed{0};

  mutable common::PoisonMutex<std::list<std::shared_ptr<StreamSlot>>> streams;
  // Command answers may arrive from other threads after the host stopped:
  // they reach the io context only while it is alive (true), posted with the
  // lock held so the host cannot stop in between.
  std::shared_ptr<common::PoisonMutex<bool>> live = std::make_shared<common::PoisonMutex<bool>>(true);

  Impl(const AppContext& ctx, EventHub& h, UiInvoke inv, UiHostOptions opts)
      : context(ctx),
        hub(h),
        invoke(std::move(inv)),
        options(std::move(opts)),
        admission(options.max_connections, options.max_connections_per_peer) {}

  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  Response answer(const Request& req, http::status status, std::string_view type, std::string body) const {
    Response res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  // Every answer, the event stream's head included, goes out through this
  // one write: the serializer hands over its pieces and a single composed
  // write over the stream sends them. Beast's own writes would be compiled
  // once for each message type and each of their inner steps.
  static asio::awaitable<beast::error_code> send(beast::tcp_stream& stream, Response& res) {
    http::response_serializer<http::string_body> sr{res};
    std::vector<asio::const_buffer> pieces;
    beast::error_code ec;
    while (!sr.is_done()) {
      pieces.clear();
      sr.next(ec, [&pieces](beast::error_code&, const auto& buffers) {
        for (const asio::const_buffer b : beast::buffers_range_ref(buffers)) pieces.push_back(b);
      });
      if (ec) co_return ec;
      auto [wec, n] = co_await asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return wec;
      sr.consume(n);
    }
    co_return ec;
  }

  // Reads until the parser holds the request's head (`whole` false) or all
  // of it, through the one read the session makes anyway; the same steps as
  // Beast's reads: parse what is buffered, read more while the parser needs
  // it, and an end of stream completes a message that has begun.
  static asio::awaitable<beast::error_code> receive(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                    http::request_parser<http::string_body>& parser, bool whole) {
    beast::error_code ec;
    while (!(whole ? parser.is_done() : parser.is_header_done())) {
      if (buffer.size() > 0) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (!ec) continue;
        if (ec != http::error::need_more) co_return ec;
        ec = {};
      }
      const std::size_t room = beast::read_size(buffer, 65536);
      if (room == 0) co_return beast::error_code(http::error::buffer_overflow);
      auto [rec, n] = co_await stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
      buffer.commit(n);
      if (rec == asio::error::eof) {
        if (!parser.got_some()) co_return beast::error_code(http::error::end_of_stream);
        parser.put_eof(ec);
        co_return ec;
      }
      if (rec) co_return rec;
    }
    co_return ec;
  }

  Response refuse(const Request& req, http::status status, std::string_view why) const {
    LOG_DEBUG(kUiLogTarget, "refused {} {}: {}", sv(req.method_string()), sv(req.target()).substr(0, 200), why);
    return answer(req, status, "text/plain", std::string(why));
  }

  // Host and Origin checks shared by every request; the error says why.
  std::optional<std::string_view> foreign(const Request& req, bool origin_required) const {
    if (sv(req[http::field::host]) != host_header) return "foreign host";
    const auto origin_it = req.find(http::field::origin);
    if (origin_it == req.end()) {
      if (origin_required) return "missing origin";
      // A browser leaves Origin out only on same-origin reads.
      const std::string_view site = sv(req["Sec-Fetch-Site"]);
      if (!site.empty() && site != "same-origin" && site != "none") return "cross-site request";
      return std::nullopt;
    }
    if (sv(origin_it->value()) != origin) return "foreign origin";
    return std::nullopt;
  }

  std::string_view request_path(const Request& req) const {
    std::string_view target = sv(req.target());
    const auto cut = target.find_first_of("?#");
    return cut == std::string_view::npos ? target : target.substr(0, cut);
  }

  Response serve_page(const Request& req) const {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return refuse(req, http::status::method_not_allowed, "method not allowed");
    if (auto why = foreign(req, false)) return refuse(req, http::status::forbidden, *why);
    const std::string_view path = request_path(req);
    if (path == kUiBridgePath)
      return answer(req, http::status::ok, "text/javascript", std::string(kBridgeScript));
    AssetAnswer a = serve_asset(*context.assets, path);
    if (!a.found) return answer(req, http::status::not_found, "text/plain", std::move(a.body));
    if (a.policy) a.body = with_bridge_tag(a.body);
    Response res = answer(req, http::status::ok, a.mime, std::move(a.body));
    res.set(http::field::cache_control, "no-cache");
    if (a.policy) res.set(kCspHeader, *a.policy);
    return res;
  }

  // Framework operations a plugin of the shell answers, asynchronously.
  bool plugin_operation(std::string_view key) const {
    return options.plugin_call && key.starts_with("plugin:updater|");
  }

  asio::awaitable<Response> ipc(const Request& req) {
    if (req.method() != http::verb::post) co_return refuse(req, http::status::method_not_allowed, "method not allowed");
    if (auto why = foreign(req, true)) co_return refuse(req, http::status::forbidden, *why);
    if (!same_secret(sv(req[sv_key(kUiSecretHeader)]), secret)) co_return refuse(req, http::status::unauthorized, "missing or wrong secret");
    const std::string command(sv(req[sv_key(kUiCommandHeader)]));
    if (command.empty()) co_return refuse(req, http::status::bad_request, "no command");
    if (auto ok = authority.authorize(CallSource{kMainWindowLabel, sv(req[http::field::origin])}, command); !ok)
      co_return outcome(req, std::unexpected(ok.error().message));

    commands::CommandAnswer result;
    const std::string payload = req.body().empty() ? std::string("{}") : req.body();
    if (plugin_operation(command)) {
      result = co_await call_command(options.plugin_call, command, payload);
    } else if (PermissionAuthority::is_framework_key(command)) {
      result = framework_call(FrameworkCallSite{&context, options.app, options.start_links, "the headless host"}, command, payload);
    } else {
      result = co_await call_command(invoke, command, payload);
    }
    co_return outcome(req, std::move(result));
  }

  // A call's answer, a value or the error its promise rejects with: both
  // are answers to the page, not failures of the request, so both come with
  // 200 and the outcome in a header.
  Response outcome(const Request& req, commands::CommandAnswer result) const {
    Response res = result ? answer(req, http::status::ok, "application/json", std::move(*result))
                          : answer(req, http::status::ok, "text/plain", std::move(result.error()));
    res.set(kUiOutcomeHeader, result ? "ok" : "error");
    return res;
  }

  // The command's answer, waited for without holding the host's thread.
  asio::awaitable<commands::CommandAnswer> call_command(const UiInvoke& via, const std::string& command,
                                                       const std::string& payload) {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the reply, which may come from any thread; the timer stays
    // in this frame and is reached only from the io thread.
    struct Shared {
      common::PoisonMutex<std::optional<commands::CommandAnswer>> answer;
      asio::steady_timer* timer = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    shared->timer = &timer;
    const bool known = via(command, payload, [shared, live = live, this](commands::CommandAnswer a) {
      *shared->answer.lock() = std::move(a);
      auto alive = live->lock();
      if (*alive) asio::post(io, [shared] {
        if (shared->timer != nullptr) shared->timer->cancel();
      });
    });
    if (!known) {
      shared->timer = nullptr;
      co_return std::unexpected(commands::command_not_found(command));
    }
    for (;;) {
      {
        auto answer = shared->answer.lock();
        if (*answer) {
          shared->timer = nullptr;
          co_return std::move(**answer);
        }
      }
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping.load()) {
        shared->timer = nullptr;
        co_return std::unexpected(std::string("the application is exiting"));
      }
    }
  }

  asio::awaitable<void> events(beast::tcp_stream& stream, const Request& req) {
    const auto refuse_and_write = [&](http::status s, std::string_view why) -> Response { return refuse(req, s, why); };
    Response early;
    bool refused = true;
    if (req.method() != http::verb::get) {
      early = refuse_and_write(http::status::method_not_allowed, "method not allowed");
    } else if (auto why = foreign(req, false)) {
      early = refuse_and_write(http::status::forbidden, *why);
    } else if (!same_secret(sv(req[sv_key(kUiSecretHeader)]), secret)) {
      early = refuse_and_write(http::status::unauthorized, "missing or wrong secret");
    } else {
      refused = false;
    }
    std::shared_ptr<StreamSlot> slot;
    if (!refused) {
      auto open = streams.lock();
      if (open->size() >= options.max_event_streams) {
        early = refuse_and_write(http::status::service_unavailable, "too many event streams");
        refused = true;
      } else {
        slot = std::make_shared<StreamSlot>(stream.get_executor(), options.stream_queue);
        open->push_back(slot);
      }
    }
    if (refused) {
      early.keep_alive(false);
      (void)co_await send(stream, early);
      co_return;
    }

    // The head alone: no length, the stream runs until the connection ends.
    Response head{http::status::ok, req.version()};
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-store");
    head.keep_alive(false);
    stream.expires_never();
    beast::error_code ec = co_await send(stream, head);
    std::string out;
    const std::uint64_t hub_dropped_at_open = hub.dropped();
    std::uint64_t lost_reported = 0;
    while (!ec && !stopping.load()) {
      // Events queued while the last write was under way woke nobody (the
      // timer was not waiting then): send them without waiting.
      if (slot->queue.size() == 0) {
        slot->wake.expires_after(kKeepAliveEvery);
        (void)co_await slot->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (stopping.load()) break;
      out.clear();
      for (const auto& e : slot->queue.take_all()) append_sse(out, e);
      if (const std::uint64_t lost = slot->queue.dropped() + (hub.dropped() - hub_dropped_at_open); lost != lost_reported) {
        lost_reported = lost;
        append_sse(out, UiEvent{std::string(kUiStreamDroppedEvent), fmt::format("{{\"dropped\":{}}}", lost)});
      }
      if (out.empty()) out = ": keep-alive\n\n";
      stream.expires_after(kIdleTimeout);
      auto [wec, wn] = co_await asio::async_write(stream.socket(), asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      ec = wec;
    }
    {
      auto open = streams.lock();
      dropped_closed.fetch_add(slot->queue.dropped());
      open->remove(slot);
    }
  }

  asio::awaitable<void> session(tcp::socket socket, common::ConnectionAdmission::Id id) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    auto conn = std::make_shared<ConnSlot>();
    conn->id = id;
    conn->stream = &stream;
    conns.push_back(conn);
    // Off the lists before the stream goes, however the session ends.
    struct Unlist {
      Impl& host;
      std::shared_ptr<ConnSlot> conn;
      ~Unlist() {
        host.conns.remove(conn);
        host.admission.remove(conn->id);
      }
    } unlist{*this, conn};
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.max_body_bytes);
      parser.header_limit(16 * 1024);
      // Waiting for a request: a new connection has the head deadline to
      // start one, a kept-alive one the idle time-out. Until its head is
      // whole it may give way to a new connection.
      admission.set_busy(conn->id, false);
      if (buffer.size() == 0) {
        if (conn->served)
          stream.expires_after(kIdleTimeout);
        else
          stream.expires_after(options.head_deadline);
        auto [fec, fn] = co_await stream.async_read_some(buffer.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
        if (fec) break;
        buffer.commit(fn);
      }
      conn->served = true;
      stream.expires_after(options.head_deadline);
      beast::error_code ec = co_await receive(stream, buffer, parser, false);
      if (!ec) admission.set_busy(conn->id, true);
      if (!ec && !parser.is_done()) {
        stream.expires_after(kIdleTimeout);
        ec = co_await receive(stream, buffer, parser, true);
      }
      if (ec == http::error::body_limit) {
        Request req;
        req.version(11);
        Response res = refuse(req, http::status::payload_too_large, "request body too large");
        res.keep_alive(false);
        (void)co_await send(stream, res);
        // Read and drop what the client still sends (for a short while), so
        // closing with unread bytes does not reset the connection before
        // the client has read the refusal.
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(2s);
        std::vector<char> sink(64 * 1024);
        std::size_t drained = 0;
        while (drained < 2 * options.max_body_bytes) {
          // The same buffer type as every other read, so the stream's read is compiled once.
          auto [dec, dn] =
              co_await stream.async_read_some(asio::mutable_buffer(sink.data(), sink.size()), asio::as_tuple(asio::use_awaitable));
          if (dec) break;
          drained += dn;
        }
        break;
      }
      if (ec) break;
      Request req = parser.release();
      const std::string_view path = request_path(req);
      if (path == "/__events") {
        co_await events(stream, req);
        break;
      }
      Response res;
      if (path == "/__ipc") {
        res = co_await ipc(req);
      } else {
        res = serve_page(req);
      }
      if (req.method() == http::verb::head) {
        const auto length = res.body().size();
        res.body().clear();
        res.content_length(length);
      }
      const beast::error_code wec = co_await send(stream, res);
      if (wec || !res.keep_alive() || stopping.load()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // A connection that gives way: its pending read ends with an error and
  // its session closes it.
  void close_connection(common::ConnectionAdmission::Id id) {
    for (const auto& c : conns)
      if (c->id == id) {
        beast::error_code ignored;
        c->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream->socket().close(ignored);
        return;
      }
  }

  asio::awaitable<void> accept_loop() {
    while (!stopping.load()) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (stopping.load() || ec == asio::error::operation_aborted) break;
        continue;
      }
      beast::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      const auto admitted = admission.admit(peer_ec ? std::string() : peer.address().to_string());
      if (!admitted) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      if (admitted->evict) close_connection(*admitted->evict);
      asio::co_spawn(io, session(std::move(socket), admitted->id), asio::detached);
    }
  }

  void fan_out(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto event = hub.pop(200ms);
      if (!event) continue;
      auto open = streams.lock();
      for (const auto& slot : *open) {
        if (slot->queue.push(*event)) asio::post(io, [slot] { slot->wake.cancel(); });
      }
    }
  }
};

UiHost::UiHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UiHost::~UiHost() { stop(); }

common::Result<std::unique_ptr<UiHost>> UiHost::start(const AppContext& context, EventHub& hub, UiInvoke invoke,
                                                       UiHostOptions options) {
  if (context.assets == nullptr) return common::fail("the application context has no asset table");
  auto impl = std::make_unique<Impl>(context, hub, std::move(invoke), std::move(options));

  std::uint8_t raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail_errno("getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  impl->secret = common::hex_encode(raw);

  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::fail(fmt::format("cannot listen on 127.0.0.1:{}: {}", impl->options.port, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host_header = fmt::format("127.0.0.1:{}", impl->port);
  impl->origin = "http://" + impl->host_header;
  impl->authority = context.authority.with_local_origin(impl->origin);

  if (impl->options.secret_file) {
    const std::string line = impl->origin + "/#quarnel-secret=" + impl->secret + "\n";
    std::error_code dir_ec;
    std::filesystem::create_directories(impl->options.secret_file->parent_path(), dir_ec);
    common::AtomicWriteOptions mode;
    mode.mode = 0600;
    if (auto w = common::write_file_atomic(*impl->options.secret_file, line, mode); !w)
      return common::fail_with("cannot write the UI address file", w.error());
  }

  Impl* raw_impl = impl.get();
  asio::co_spawn(impl->io, raw_impl->accept_loop(), asio::detached);
  impl->io_thread = common::spawn_named("ui-host", [raw_impl] { raw_impl->io.run(); });
  impl->event_thread = common::spawn_named("ui-events", [raw_impl](std::stop_token stop) { raw_impl->fan_out(stop); });
  LOG_INFO(kUiLogTarget, "serving the user interface on {}", impl->origin);
  return std::unique_ptr<UiHost>(new UiHost(std::move(impl)));
}

void UiHost::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->event_thread.request_stop();
  if (impl_->event_thread.joinable()) impl_->event_thread.join();
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    auto open = impl->streams.lock();
    for (const auto& slot : *open) slot->wake.cancel();
  });
  *impl_->live->lock() = false;
  // Sessions waiting in a read are not waited for: their frames go with the
  // io context.
  impl_->io.stop();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
  if (impl_->options.secret_file) {
    std::error_code ignored;
    std::filesystem::remove(*impl_->options.secret_file, ignored);
  }
}

std::uint16_t UiHost::port() const { return impl_->port; }
const std::string& UiHost::origin() const { return impl_->origin; }
std::string UiHost::address() const { return impl_->origin + "/#quarnel-secret=" + impl_->secret; }
const std::string& UiHost::secret() const { return impl_->secret; }
std::uint64_t UiHost::dropped_events() const {
  auto open = impl_->streams.lock();
  std::uint64_t n = impl_->dropped_closed.load();
  for (const auto& s : *open) n += s->queue.dropped();
  return n;
}
std::size_t UiHost::open_streams() const {
  return impl_->streams.lock()->size();
}

}  // namespace quarnel::shell
