#include "shell/ui_host.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <list>
#include <thread>

#include "common/connection_admission.h"
#include "common/log.h"
#include "common/thread.h"
#include "shell/framework_calls.h"
#include "shell/ui_host/command_calls.h"
#include "shell/ui_host/connection_io.h"
#include "shell/ui_host/secret.h"

namespace quarnel::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUiLogTarget = "ui-host";
// How long a kept-alive connection may wait for its next request (it gives
// way to a new connection meanwhile when the host is full).
constexpr auto kIdleTimeout = 60s;
// How long, and how much, is read and dropped after a refusal, so the client
// reads the refusal instead of a reset: a few KiB before the secret is
// known, a little more than the largest body after it.
constexpr auto kDrainLimit = 2s;
// A connection whose answer has moved no byte for this long counts as idle
// (it may give way when the host is full), and how often that is looked at:
// readers that take nothing cannot hold the host's places for the whole
// send stall.
constexpr auto kStalledWrite = 1s;
constexpr auto kWatchWritersEvery = 250ms;

// One served connection, as the accept loop sees it (io thread only).
struct ConnSlot {
  common::ConnectionAdmission::Id id = 0;
  beast::tcp_stream* stream = nullptr;
  bool served = false;  // a request has been read on it
  bool busy = false;    // its request is whole and being served
  WriteProgress progress;
};

}  // namespace

struct UiHost::Impl {
  AppContext context;
  PermissionAuthority authority;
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
  UiOwnOrigin own;
  std::uint16_t port = 0;
  UiEventStreams streams;
  UiCallWorkers calls;
  // The page's files, each decompressed at most once, on the loader.
  AssetCache cache;
  UiCallWorkers loader{1, "ui-assets"};
  std::jthread io_thread;
  std::jthread event_thread;
  std::atomic<bool> stopping{false};
  // Call answers may arrive from other threads after the host stopped: they
  // reach the io context only while it is alive (true), posted with the
  // lock held so the host cannot stop in between.
  std::shared_ptr<common::PoisonMutex<bool>> live = std::make_shared<common::PoisonMutex<bool>>(true);

  Impl(const AppContext& ctx, EventHub& hub, UiInvoke inv, UiHostOptions opts)
      : context(ctx),
        invoke(std::move(inv)),
        options(std::move(opts)),
        admission(options.max_connections, options.max_connections_per_peer),
        streams(hub, io, options.max_event_streams, options.stream_queue),
        calls(options.call_workers, "ui-calls"),
        cache(*context.assets) {}

  // Framework operations a plugin of the shell answers, asynchronously.
  bool plugin_operation(std::string_view key) const {
    return options.plugin_call && key.starts_with("plugin:updater|");
  }

  // A call whose head was admitted (method, origin and secret checked).
  asio::awaitable<UiResponse> ipc(const UiRequest& req) {
    const std::string command(ui_text(req[beast::string_view(kUiCommandHeader.data(), kUiCommandHeader.size())]));
    if (command.empty()) co_return ui_refusal(req, req.keep_alive(), http::status::bad_request, "no command");
    if (auto ok = authority.authorize(CallSource{kMainWindowLabel, ui_text(req[http::field::origin])}, command); !ok)
      co_return outcome(req, std::unexpected(ok.error().message));

    const std::string payload = req.body().empty() ? std::string("{}") : req.body();
    UiInvoke via;
    if (plugin_operation(command)) {
      via = options.plugin_call;
    } else if (PermissionAuthority::is_framework_key(command)) {
      via = [this](std::string_view key, std::string_view body, commands::CommandReply reply) {
        reply(framework_call(FrameworkCallSite{&context, options.app, options.start_links, "the headless host"}, key, body));
        return true;
      };
    } else {
      via = invoke;
    }
    commands::CommandAnswer result = co_await call(std::move(via), command, payload);
    co_return outcome(req, std::move(result));
  }

  // A call's answer, a value or the error its promise rejects with: both
  // are answers to the page, not failures of the request, so both come with
  // 200 and the outcome in a header.
  static UiResponse outcome(const UiRequest& req, commands::CommandAnswer result) {
    UiResponse res = result ? ui_answer(req, http::status::ok, "application/json", std::move(*result))
                            : ui_answer(req, http::status::ok, "text/plain", std::move(result.error()));
    res.set(kUiOutcomeHeader, result ? "ok" : "error");
    return res;
  }

  // The call's answer, run on a worker and waited for without holding the
  // host's thread.
  asio::awaitable<commands::CommandAnswer> call(UiInvoke via, std::string command, std::string payload) {
    std::optional<commands::CommandAnswer> answer =
        co_await await_reply<commands::CommandAnswer>([&](commands::CommandReply reply) {
          calls.post([via = std::move(via), command, payload = std::move(payload), reply]() mutable {
            if (!via(command, payload, reply)) reply(std::unexpected(commands::command_not_found(command)));
          });
        });
    if (!answer) co_return std::unexpected(std::string("the application is exiting"));
    co_return std::move(*answer);
  }

  // An entry of the page (or its first bytes) decompressed into the cache
  // on the loader, waited for without holding the host's thread (readers
  // of the same file wait for the one decompression); false when the host
  // stops first.
  asio::awaitable<bool> load_asset(const AssetEntry& entry, bool first_bytes_only) {
    std::optional<bool> done = co_await await_reply<bool>([&](std::function<void(bool)> reply) {
      loader.post([this, &entry, first_bytes_only, reply] {
        if (first_bytes_only) {
          cache.sniff(entry);
        } else {
          (void)cache.load(entry);
        }
        reply(true);
      });
    });
    co_return done.has_value();
  }

  // What `start` replies, through the function it is given, from any thread
  // and at any time; waited for on the io thread without holding it. None
  // when the host stops first.
  template <class T>
  asio::awaitable<std::optional<T>> await_reply(std::function<void(std::function<void(T)>)> start) {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the reply, which may come from any thread; the timer stays
    // in this frame and is reached only from the io thread.
    struct Shared {
      common::PoisonMutex<std::optional<T>> answer;
      asio::steady_timer* timer = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    shared->timer = &timer;
    std::function<void(T)> reply = [shared, live = live, this](T a) {
      *shared->answer.lock() = std::move(a);
      auto alive = live->lock();
      if (*alive) asio::post(io, [shared] {
        if (shared->timer != nullptr) shared->timer->cancel();
      });
    };
    start(std::move(reply));
    for (;;) {
      {
        auto answer = shared->answer.lock();
        if (*answer) {
          shared->timer = nullptr;
          co_return std::move(*answer);
        }
      }
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping.load()) {
        shared->timer = nullptr;
        co_return std::nullopt;
      }
    }
  }

  // A refusal that ends the connection: sent, then what the client still
  // sends is read and dropped for a short while, at most `drain` bytes.
  asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, UiResponse res, std::size_t drain) {
    res.keep_alive(false);
    (void)co_await send_ui_answer(stream, res, options.send_stall, nullptr);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_await drain_briefly(stream, drain, kDrainLimit);
  }

  asio::awaitable<void> session(tcp::socket socket, common::ConnectionAdmission::Id id) {
    beast::tcp_stream stream(std::move(socket));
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
    std::string carried;
    for (;;) {
      // Until its request is whole the connection may give way to a new one:
      // a kept-alive one from the end of its answer, a new one once the host
      // has looked at it (below).
      if (conn->served) mark_busy(*conn, false);
      UiRequestFrame frame(std::move(carried));
      beast::error_code ec;
      // Waiting for a request: a new connection has the head deadline to
      // start one, a kept-alive one the idle time-out.
      if (!frame.started()) {
        stream.expires_after(conn->served ? std::chrono::milliseconds(kIdleTimeout) : options.head_deadline);
        std::vector<char> first(16 * 1024);
        std::size_t got = 0;
        if (!conn->served) {
          // The first look at a new connection, without waiting: a head it
          // has sent already is taken (and the request served) before the
          // connection can count as having shown nothing.
          beast::error_code look;
          stream.socket().non_blocking(true, look);
          if (!look) got = stream.socket().read_some(asio::buffer(first), look);
          if (look && look != asio::error::would_block) break;
          mark_busy(*conn, false);
        }
        if (got == 0) {
          auto [fec, fn] = co_await stream.async_read_some(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
          if (fec) break;
          got = fn;
        }
        frame.put(std::string_view(first.data(), got));
      }
      conn->served = true;
      // The head, then the body, each within the head deadline.
      stream.expires_after(options.head_deadline);
      ec = co_await read_frame(stream, frame, UiRequestFrame::Stage::head);
      if (ec) break;
      if (frame.stage() == UiRequestFrame::Stage::judged) {
        const UiHeadVerdict verdict = judge_ui_head(frame.head(), own, options.max_body_bytes);
        if (verdict.refusal) {
          co_await refuse_and_close(stream, ui_refusal(frame.head(), false, *verdict.refusal, verdict.why),
                                    kUiUncheckedBodyBytes);
          break;
        }
        frame.admit_body(verdict.body_limit);
        stream.expires_after(options.head_deadline);
        ec = co_await read_frame(stream, frame, UiRequestFrame::Stage::body);
        if (ec) break;
      }
      if (frame.stage() == UiRequestFrame::Stage::failed) {
        const bool too_large = frame.failure() == http::status::payload_too_large;
        std::string_view why = "malformed request";
        if (too_large) why = "request body too large";
        if (frame.failure() == http::status::request_header_fields_too_large) why = "request head too large";
        if (frame.failure() == http::status::length_required) why = "a chunked body is not taken";
        UiRequestHead none;
        none.version(11);
        co_await refuse_and_close(stream, ui_refusal(none, false, frame.failure(), why),
                                  too_large ? 2 * options.max_body_bytes : kUiUncheckedBodyBytes);
        break;
      }
      if (frame.stage() != UiRequestFrame::Stage::whole) break;
      mark_busy(*conn, true);
      UiRequest req = frame.take();
      carried = frame.take_carried();
      const UiRoute route = ui_route_of(ui_text(req.target()));
      if (route == UiRoute::events) {
        co_await streams.serve(stream, req, options.stream_stall, &conn->progress, stopping);
        break;
      }
      UiResponse res;
      AssetCache::Bytes file;
      if (route == UiRoute::ipc) {
        res = co_await ipc(req);
      } else {
        UiPageAnswer page = serve_ui_page(cache, own, req);
        while (page.load != nullptr) {
          const bool loaded = co_await load_asset(*page.load, page.first_bytes_only);
          if (!loaded) break;
          page = serve_ui_page(cache, own, req);
        }
        if (page.load != nullptr) break;  // the host stops
        res = std::move(page.res);
        file = std::move(page.file);
      }
      // A HEAD gets the head of the GET's answer (a file's head has its
      // length already and no body).
      if (req.method() == http::verb::head && !res.body().empty()) {
        const auto length = res.body().size();
        res.body().clear();
        res.content_length(length);
      }
      beast::error_code wec = co_await send_ui_answer(stream, res, options.send_stall, &conn->progress);
      if (!wec && file) {
        std::vector<asio::const_buffer> pieces;
        pieces.push_back(asio::buffer(*file));
        wec = co_await write_progressing(stream, std::move(pieces), options.send_stall, &conn->progress);
      }
      file.reset();
      if (wec || !res.keep_alive() || stopping.load()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Not busy: idle from now on (its first look, or the end of its answer).
  void mark_busy(ConnSlot& conn, bool busy) {
    conn.busy = busy;
    admission.set_busy(conn.id, busy, std::chrono::steady_clock::now());
  }

  // A served connection whose answer has stalled counts as idle until it
  // moves bytes again.
  asio::awaitable<void> watch_writers() {
    asio::steady_timer tick(io);
    while (!stopping.load()) {
      tick.expires_after(kWatchWritersEvery);
      (void)co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      const auto now = std::chrono::steady_clock::now();
      for (const auto& c : conns)
        if (c->busy)
          admission.set_busy(c->id, !(c->progress.writing && now - c->progress.last > kStalledWrite), c->progress.last);
    }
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

  // Connections being served whose client has closed its side or reset
  // the connection (a request sent and abandoned): closed, their places
  // freed; whether any was.
  bool close_gone_clients() {
    bool any = false;
    for (const auto& c : conns) {
      if (!c->busy || !c->stream->socket().is_open()) continue;
      char byte = 0;
      const ssize_t n = ::recv(c->stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) continue;
      admission.remove(c->id);
      beast::error_code ignored;
      c->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream->socket().close(ignored);
      any = true;
    }
    return any;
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
      const std::string from = peer_ec ? std::string() : peer.address().to_string();
      auto admitted = admission.admit(from);
      while (!admitted && !stopping.load()) {
        // Requests whose clients have gone hold places for nothing.
        if (close_gone_clients()) {
          admitted = admission.admit(from);
          continue;
        }
        // Only connections not looked at yet could make room: their
        // sessions are queued on this thread behind this loop. Each takes
        // its first look (a head already sent is read and served at once)
        // before one of them can be judged to have sent nothing.
        if (admission.unseen() == 0) break;
        co_await asio::post(io, asio::use_awaitable);
        admitted = admission.admit(from);
      }
      if (!admitted) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      if (admitted->evict) close_connection(*admitted->evict);
      asio::co_spawn(io, session(std::move(socket), admitted->id), asio::detached);
    }
  }
};

UiHost::UiHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UiHost::~UiHost() { stop(); }

common::Result<std::unique_ptr<UiHost>> UiHost::start(const AppContext& context, EventHub& hub, UiInvoke invoke,
                                                       UiHostOptions options) {
  if (context.assets == nullptr) return common::fail("the application context has no asset table");
  auto impl = std::make_unique<Impl>(context, hub, std::move(invoke), std::move(options));
  auto secret = make_ui_secret();
  if (!secret) return std::unexpected(std::move(secret.error()));
  impl->own.secret = std::move(*secret);

  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::fail(fmt::format("cannot listen on 127.0.0.1:{}: {}", impl->options.port, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->own.host_header = fmt::format("127.0.0.1:{}", impl->port);
  impl->own.origin = "http://" + impl->own.host_header;
  impl->authority = context.authority.with_local_origin(impl->own.origin);

  if (impl->options.secret_file) {
    const std::string line = impl->own.origin + "/#quarnel-secret=" + impl->own.secret + "\n";
    if (auto w = write_ui_address_file(*impl->options.secret_file, line); !w) {
      LOG_ERROR(kUiLogTarget, "the UI address file is not written: {}", w.error().full_text());
      impl->options.secret_file.reset();  // nothing of ours to remove at the end
    }
  }

  Impl* raw_impl = impl.get();
  asio::co_spawn(impl->io, raw_impl->accept_loop(), asio::detached);
  asio::co_spawn(impl->io, raw_impl->watch_writers(), asio::detached);
  // The page itself is ready before anyone asks: its first answer never
  // waits behind a large file's decompression on the loader.
  raw_impl->loader.post([raw_impl] {
    if (const AssetEntry* index = raw_impl->cache.table().find("/index.html")) (void)raw_impl->cache.load(*index);
  });
  impl->io_thread = common::spawn_named("ui-host", [raw_impl] { raw_impl->io.run(); });
  impl->event_thread =
      common::spawn_named("ui-events", [raw_impl](std::stop_token stop) { raw_impl->streams.fan_out(stop); });
  LOG_INFO(kUiLogTarget, "serving the user interface on {}", impl->own.origin);
  return std::unique_ptr<UiHost>(new UiHost(std::move(impl)));
}

void UiHost::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->event_thread.request_stop();
  if (impl_->event_thread.joinable()) impl_->event_thread.join();
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->streams.wake_all();
  });
  *impl_->live->lock() = false;
  // Sessions waiting in a read are not waited for: their frames go with the
  // io context.
  impl_->io.stop();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
  // A call under way finishes first (each command bounds its own wait); its
  // answer has nowhere to go.
  impl_->calls.stop();
  impl_->loader.stop();
  if (impl_->options.secret_file) {
    std::error_code ignored;
    std::filesystem::remove(*impl_->options.secret_file, ignored);
  }
}

std::uint16_t UiHost::port() const { return impl_->port; }
const std::string& UiHost::origin() const { return impl_->own.origin; }
std::string UiHost::address() const { return impl_->own.origin + "/#quarnel-secret=" + impl_->own.secret; }
const std::string& UiHost::secret() const { return impl_->own.secret; }
std::uint64_t UiHost::dropped_events() const { return impl_->streams.dropped(); }
std::size_t UiHost::open_streams() const { return impl_->streams.open(); }

}  // namespace quarnel::shell
