#include "dns/quic_client.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "common/asio_socket.h"
#include "common/cross_thread_result.h"
#include "common/thread.h"
#include "common/poison_lock.h"
#include "dns/dot_provider.h"
#include "dns/quic_io.h"

namespace quarnel::dns::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Bytes;
using common::Error;
using common::Result;

namespace {

// RFC 9250 error codes: a connection closed because we are done with it, and
// a stream we no longer want.
constexpr std::uint64_t kDoqNoError = 0x0;
constexpr std::uint64_t kDoqRequestCancelled = 0x3;

std::string tls_error_text(int rv) { return gnutls_strerror(rv); }

}  // namespace

// ---------------------------------------------------------------------------
// TLS configuration

class ClientTls {
 public:
  ~ClientTls() {
    if (priority != nullptr) gnutls_priority_deinit(priority);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
};

ClientConfig::~ClientConfig() = default;

Result<std::shared_ptr<const ClientConfig>> ClientConfig::create(QuicClientConfig config) {
  std::shared_ptr<ClientConfig> out(new ClientConfig());
  out->tls_ = std::make_unique<ClientTls>();
  ClientTls& tls = *out->tls_;
  if (int rv = gnutls_certificate_allocate_credentials(&tls.cred); rv != 0)
    return common::fail("cannot allocate TLS credentials: " + tls_error_text(rv));
  if (!config.roots_pem.empty()) {
    const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(config.roots_pem.data()),
                             static_cast<unsigned int>(config.roots_pem.size())};
    const int n = gnutls_certificate_set_x509_trust_mem(tls.cred, &pem, GNUTLS_X509_FMT_PEM);
    if (n < 0) return common::fail("cannot load the trust anchors: " + tls_error_text(n));
    out->root_count_ = static_cast<std::size_t>(n);
  }
  if (out->root_count_ == 0) return common::fail("no trust anchor");
  const char* err_pos = nullptr;
  if (int rv = gnutls_priority_init(&tls.priority, kQuicTlsPriority, &err_pos); rv != 0)
    return common::fail("TLS 1.3 is not available: " + tls_error_text(rv));
  // QUIC's Initial packets are protected with AES-128-GCM whatever the
  // handshake negotiates, so the suite must be on offer.
  const unsigned int* ciphers = nullptr;
  const int count = gnutls_priority_cipher_list(tls.priority, &ciphers);
  bool aes128gcm = false;
  for (int i = 0; i < count; ++i) aes128gcm = aes128gcm || ciphers[i] == GNUTLS_CIPHER_AES_128_GCM;
  if (!aes128gcm) return common::fail("the cipher suite TLS_AES_128_GCM_SHA256 is not available");
  if (config.alpn.empty()) return common::fail("no ALPN protocol");
  for (const auto& a : config.alpn)
    if (a.empty() || a.size() > 255) return common::fail("invalid ALPN protocol");
  out->config_ = std::move(config);
  return std::shared_ptr<const ClientConfig>(std::move(out));
}

// ---------------------------------------------------------------------------
// What a connection handle and the endpoint thread share.

struct QuicConnection::Shared {
  enum class State { Handshaking, Established, Failed };
  struct Fields {
    State state = State::Handshaking;
    Error handshake_error;
    std::optional<Error> close_reason;
    std::shared_ptr<common::CrossThreadResult<bool>> handshake_waiter;
  };
  common::PoisonMutex<Fields> fields;

  // From the endpoint thread.
  void handshake_ended(State s, Error e = {}) {
    std::shared_ptr<common::CrossThreadResult<bool>> w;
    {
      auto f = fields.lock();
      if (f->state != State::Handshaking) return;
      f->state = s;
      f->handshake_error = std::move(e);
      w = std::move(f->handshake_waiter);
    }
    if (w) w->deliver(true);
  }
  void closed(Error reason) {
    {
      auto f = fields.lock();
      if (!f->close_reason) f->close_reason = reason;
    }
    handshake_ended(State::Failed, std::move(reason));
  }
};

// ---------------------------------------------------------------------------
// The endpoint thread's state.

namespace {

struct OpenRequest {
  std::shared_ptr<common::CrossThreadResult<Result<std::int64_t>>> slot;
  std::int64_t stream_id = -1;  // once opened
};

struct StreamState {
  QuicSendStream send;
  Bytes received;
  std::size_t limit = 0;
  bool fin_received = false;
  bool over_limit = false;
  bool closed = false;   // ngtcp2 is done with it
  bool dropped = false;  // its handle is gone
  std::optional<Error> error;
  std::shared_ptr<common::CrossThreadResult<Result<Bytes>>> reader;
  std::size_t read_limit = 0;
};

}  // namespace

class EndpointCore {
 public:
  struct Conn final : QuicCidRegistry {
    EndpointCore* core = nullptr;
    std::uint64_t id = 0;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::unique_ptr<asio::steady_timer> timer;
    udp::endpoint remote;
    ngtcp2_sockaddr_union local_addr{}, remote_addr{};
    ngtcp2_socklen local_len = 0, remote_len = 0;
    std::shared_ptr<QuicConnection::Shared> shared;
    std::shared_ptr<const ClientConfig> config;
    std::string server_name;  // GnuTLS keeps a pointer to it for the name check
    std::map<std::int64_t, StreamState> streams;
    std::deque<std::shared_ptr<OpenRequest>> opens;
    std::vector<std::string> cids;
    bool dead = false;  // ngtcp2 state released

    void add_cid(const ngtcp2_cid& cid) override {
      cids.push_back(cid_key(cid));
      core->by_cid_[cid_key(cid)] = id;
    }
    void remove_cid(const ngtcp2_cid& cid) override { core->by_cid_.erase(cid_key(cid)); }
    ngtcp2_path path() {
      ngtcp2_path p{};
      p.local.addr = &local_addr.sa;
      p.local.addrlen = local_len;
      p.remote.addr = &remote_addr.sa;
      p.remote.addrlen = remote_len;
      return p;
    }
  };

  static Result<std::shared_ptr<EndpointCore>> create(const SocketAddress& local) {
    std::shared_ptr<EndpointCore> core(new EndpointCore());
    boost::system::error_code ec;
    const udp::endpoint ep(local.ip, local.port);
    common::open_cloexec(core->socket_, ep.protocol(), ec);
    if (ec) return common::fail(ec.message(), ec.value());
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      boost::system::error_code ignored;  // dual-stack where the system allows it
      core->socket_.set_option(asio::ip::v6_only(false), ignored);
    }
    core->socket_.bind(ep, ec);
    if (ec) return common::fail(ec.message(), ec.value());
    core->socket_.non_blocking(true, ec);
    core->local_ = core->socket_.local_endpoint(ec);
    if (ec) return common::fail(ec.message(), ec.value());
    core->rx_.resize(kQuicMaxDatagram);
    core->start();
    return core;
  }

  ~EndpointCore() {
    shutdown();
    for (auto& [id, c] : conns_) free_conn(*c);
  }

  // Ends the endpoint thread for good. Operations posted and not yet run are
  // dropped (their waiters end when cancelled); later ones are refused.
  void shutdown() {
    stopping_.store(true);
    std::lock_guard lock(shutdown_mu_);
    work_.reset();
    io_.stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // never happens by design; never join ourselves
      } else {
        thread_.join();
      }
    }
    // Only the thread used it: the port is let go of now, not with the
    // last connection handle.
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void set_config(std::shared_ptr<const ClientConfig> config) { *config_.lock() = std::move(config); }
  std::shared_ptr<const ClientConfig> config() const { return *config_.lock(); }
  const udp::endpoint& local() const { return local_; }
  std::uint64_t sent() const { return sent_.load(); }
  bool stopping() const { return stopping_.load(); }
  void stop() { stopping_.store(true); }
  std::uint64_t next_id() { return next_id_.fetch_add(1); }

  template <typename F>
  void post(F f) {
    asio::post(io_, std::move(f));
  }

  // ---- requests, run on the endpoint thread ----

  void create_conn(std::uint64_t id, udp::endpoint remote, std::string server_name,
                   std::shared_ptr<const ClientConfig> config, std::shared_ptr<QuicConnection::Shared> shared) {
    auto c = std::make_unique<Conn>();
    c->core = this;
    c->id = id;
    c->remote = remote;
    c->shared = std::move(shared);
    c->config = std::move(config);
    c->server_name = std::move(server_name);
    c->timer = std::make_unique<asio::steady_timer>(io_);
    std::memcpy(&c->local_addr, local_.data(), local_.size());
    c->local_len = static_cast<ngtcp2_socklen>(local_.size());
    std::memcpy(&c->remote_addr, remote.data(), remote.size());
    c->remote_len = static_cast<ngtcp2_socklen>(remote.size());
    Conn& conn = *c;
    conns_[id] = std::move(c);
    if (auto r = start_conn(conn); !r) {
      close_conn(conn, r.error(), false);
      return;
    }
    service(conn);
  }

  void release_conn(std::uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (!c.dead) {
      // Done with it: tell the server (NO_ERROR) and forget it.
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_application_error(&ccerr, kDoqNoError, nullptr, 0);
      send_close(c, ccerr);
    }
    free_conn(c);
    conns_.erase(it);
  }

  void open_stream(std::uint64_t id, std::shared_ptr<OpenRequest> req) {
    Conn* c = find(id);
    if (c == nullptr) return fail_open(*req, Error("connection released"));
    if (c->dead) return fail_open(*req, close_reason(*c));
    c->opens.push_back(std::move(req));
    service(*c);
  }

  void abandon_open(std::uint64_t id, std::shared_ptr<OpenRequest> req) {
    Conn* c = find(id);
    if (c == nullptr) return;
    for (auto it = c->opens.begin(); it != c->opens.end(); ++it)
      if (*it == req) {
        c->opens.erase(it);
        return;
      }
    if (req->stream_id >= 0) drop_stream(id, req->stream_id);
  }

  void write(std::uint64_t id, std::int64_t sid, Bytes bytes, bool fin,
             std::shared_ptr<common::CrossThreadResult<Result<void>>> slot) {
    Conn* c = find(id);
    StreamState* s = c ? find_stream(*c, sid) : nullptr;
    if (c == nullptr || s == nullptr) return slot->deliver(common::fail("stream is gone"));
    if (c->dead) return slot->deliver(std::unexpected(close_reason(*c)));
    if (s->send.fin) return slot->deliver(common::fail("stream already finished"));
    if (s->error && s->closed) return slot->deliver(std::unexpected(*s->error));
    if (s->closed) return slot->deliver(common::fail("stream closed"));
    s->send.data.insert(s->send.data.end(), bytes.begin(), bytes.end());
    if (fin) s->send.fin = true;
    slot->deliver(Result<void>{});
    service(*c);
  }

  void read(std::uint64_t id, std::int64_t sid, std::size_t limit,
            std::shared_ptr<common::CrossThreadResult<Result<Bytes>>> slot) {
    Conn* c = find(id);
    StreamState* s = c ? find_stream(*c, sid) : nullptr;
    if (s == nullptr) return slot->deliver(common::fail("stream is gone"));
    s->reader = std::move(slot);
    s->read_limit = limit;
    settle_read(*s);
  }

  void drop_stream(std::uint64_t id, std::int64_t sid) {
    Conn* c = find(id);
    if (c == nullptr) return;
    auto it = c->streams.find(sid);
    if (it == c->streams.end()) return;
    StreamState& s = it->second;
    s.dropped = true;
    s.reader.reset();
    if (s.closed || c->dead) {
      c->streams.erase(it);
      return;
    }
    // Unfinished: reset both directions (REQUEST_CANCELLED); the entry goes
    // when ngtcp2 closes the stream.
    if (!(s.fin_received && s.send.fin_sent)) ngtcp2_conn_shutdown_stream(c->conn, sid, kDoqRequestCancelled);
    service(*c);
  }

 private:
  EndpointCore() : work_(io_.get_executor()), socket_(io_) {}

  void start() {
    receive();
    thread_ = std::thread([this] {
      common::set_thread_name("doq-endpoint");
      io_.run();
    });
  }

  Conn* find(std::uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
  }
  static StreamState* find_stream(Conn& c, std::int64_t sid) {
    auto it = c.streams.find(sid);
    return it == c.streams.end() ? nullptr : &it->second;
  }
  static Error close_reason(Conn& c) {
    return c.shared->fields.lock()->close_reason.value_or(Error("connection closed"));
  }
  static void fail_open(OpenRequest& req, Error e) {
    req.slot->deliver(std::unexpected(std::move(e)));
  }

  // ---- the connection's life ----

  Result<void> start_conn(Conn& c) {
    const std::string& server_name = c.server_name;
    const QuicClientConfig& cfg = c.config->settings();
    ngtcp2_cid dcid = quic_new_cid();
    ngtcp2_cid scid = quic_new_cid();
    ngtcp2_callbacks cb = quic_base_callbacks(/*client=*/true);
    cb.handshake_completed = &EndpointCore::on_handshake_completed;
    cb.recv_stream_data = &EndpointCore::on_stream_data;
    cb.stream_close = &EndpointCore::on_stream_close;
    cb.stream_reset = &EndpointCore::on_stream_reset;
    cb.extend_max_local_streams_bidi = &EndpointCore::on_extend_streams;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_timestamp();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Windows large enough for a whole answer and a bit more, so that an
    // over-long one is seen and refused rather than stalled.
    params.initial_max_stream_data_bidi_local = 4 * cfg.stream_receive_limit + 4096;
    params.initial_max_data = 16 * cfg.stream_receive_limit + 65536;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;

    ngtcp2_path path = c.path();
    QuicCidRegistry* registry = &c;
    int rv = ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, registry);
    if (rv != 0) return common::fail("cannot create the connection: " + quic_error_text(rv));
    c.add_cid(scid);

    const ClientTls& tls = *c.config->tls_;
    if (rv = gnutls_init(&c.tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0)
      return common::fail("cannot create the TLS session: " + tls_error_text(rv));
    if (rv = gnutls_priority_set(c.tls, tls.priority); rv != 0) return common::fail(tls_error_text(rv));
    if (ngtcp2_crypto_gnutls_configure_client_session(c.tls) != 0)
      return common::fail("cannot configure the TLS session for QUIC");
    c.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; };
    c.ref.user_data = &c;
    gnutls_session_set_ptr(c.tls, &c.ref);
    if (rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, tls.cred); rv != 0)
      return common::fail(tls_error_text(rv));
    if (rv = quic_set_alpn(c.tls, cfg.alpn, GNUTLS_ALPN_MANDATORY); rv != 0) return common::fail(tls_error_text(rv));
    boost::system::error_code literal_ec;
    asio::ip::make_address(server_name, literal_ec);
    if (literal_ec) {  // SNI carries names only, never address literals
      gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    }
    // The certificate must chain to the roots and carry the name (or the
    // address, for a literal).
    gnutls_session_set_verify_cert(c.tls, server_name.c_str(), 0);
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    return {};
  }

  void free_conn(Conn& c) {
    for (const auto& k : c.cids) by_cid_.erase(k);
    c.cids.clear();
    if (c.conn != nullptr) ngtcp2_conn_del(c.conn);
    if (c.tls != nullptr) gnutls_deinit(c.tls);
    c.conn = nullptr;
    c.tls = nullptr;
    if (c.timer) c.timer->cancel();
    c.dead = true;
  }

  void send_close(Conn& c, const ngtcp2_connection_close_error& ccerr) {
    quic_send_close(c.conn, ccerr, [&](std::span<const std::uint8_t> d, const ngtcp2_path&) { send_datagram(c, d); });
  }

  // The connection has ended: everything waiting on it learns why.
  void close_conn(Conn& c, const Error& reason, bool notify_peer, int liberr = 0) {
    if (c.dead) return;
    if (notify_peer && c.conn != nullptr) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      send_close(c, ccerr);
    }
    free_conn(c);
    c.shared->closed(reason);
    for (auto& req : c.opens) fail_open(*req, reason);
    c.opens.clear();
    for (auto it = c.streams.begin(); it != c.streams.end();) {
      StreamState& s = it->second;
      if (!s.error && !s.fin_received) s.error = reason;
      s.closed = true;
      settle_read(s);
      if (s.dropped) {
        it = c.streams.erase(it);
      } else {
        ++it;
      }
    }
  }

  // After every event: pending opens, packets out, the next timer.
  void service(Conn& c) {
    if (c.dead) return;
    while (!c.opens.empty()) {
      std::int64_t sid = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(c.conn, &sid, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;  // waits for the server to allow more
      std::shared_ptr<OpenRequest> req = std::move(c.opens.front());
      c.opens.pop_front();
      if (rv != 0) {
        fail_open(*req, Error(quic_error_text(rv)));
        continue;
      }
      StreamState& s = c.streams[sid];
      s.limit = c.config->settings().stream_receive_limit;
      req->stream_id = sid;
      req->slot->deliver(sid);
    }
    // Streams over their limit stop the peer's sending.
    for (auto& [sid, s] : c.streams)
      if (s.over_limit && !s.closed) {
        ngtcp2_conn_shutdown_stream_read(c.conn, sid, kDoqRequestCancelled);
        s.over_limit = false;  // once
      }
    std::vector<std::pair<std::int64_t, QuicSendStream*>> pending;
    for (auto& [sid, s] : c.streams)
      if (!s.closed && s.send.pending()) pending.emplace_back(sid, &s.send);
    const int rv = quic_write_packets(c.conn, pending, [&](std::span<const std::uint8_t> d, const ngtcp2_path&) {
      send_datagram(c, d);
    });
    if (rv != 0) {
      close_conn(c, Error(quic_error_text(rv)), true, rv);
      return;
    }
    arm_timer(c);
  }

  void arm_timer(Conn& c) {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
    if (expiry == UINT64_MAX) {
      c.timer->cancel();
      return;
    }
    c.timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    c.timer->async_wait([this, id = c.id](const boost::system::error_code& ec) {
      if (ec) return;
      Conn* conn = find(id);
      if (conn == nullptr || conn->dead) return;
      const int rv = ngtcp2_conn_handle_expiry(conn->conn, quic_timestamp());
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        close_conn(*conn, Error("timed out"), false);  // idle: closes silently
        return;
      }
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        close_conn(*conn, Error("handshake timed out"), false);
        return;
      }
      if (rv != 0) {
        close_conn(*conn, Error(quic_error_text(rv)), true, rv);
        return;
      }
      service(*conn);
    });
  }

  void send_datagram(Conn& c, std::span<const std::uint8_t> d) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(d.data(), d.size()), c.remote, 0, ec);
    // A datagram the socket cannot take now is lost like any other: QUIC
    // retransmits.
    if (!ec) sent_.fetch_add(1);
  }

  void receive() {
    socket_.async_receive_from(asio::buffer(rx_), sender_, [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) on_datagram(std::span<const std::uint8_t>(rx_.data(), std::min(n, rx_.size())));
      receive();
    });
  }

  void on_datagram(std::span<const std::uint8_t> d) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kQuicCidLength) != 0) return;
    auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
    if (it == by_cid_.end()) return;
    Conn* c = find(it->second);
    if (c == nullptr || c->dead) return;
    ngtcp2_sockaddr_union from{};
    std::memcpy(&from, sender_.data(), sender_.size());
    ngtcp2_path path = c->path();
    path.remote.addr = &from.sa;
    path.remote.addrlen = static_cast<ngtcp2_socklen>(sender_.size());
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, d.data(), d.size(), quic_timestamp());
    if (rv != 0) {
      on_read_error(*c, rv);
      return;
    }
    service(*c);
  }

  void on_read_error(Conn& c, int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {  // the server closed the connection
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
      close_conn(c, Error(quic_close_text(ccerr)), false);
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      const unsigned status = gnutls_session_get_verify_cert_status(c.tls);
      std::string text;
      if (status != 0) {
        gnutls_datum_t out{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
          text = "invalid peer certificate: " + std::string(reinterpret_cast<const char*>(out.data), out.size);
          gnutls_free(out.data);
        } else {
          text = "invalid peer certificate";
        }
      } else {
        const char* alert = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(c.conn)));
        text = fmt::format("TLS handshake failed (alert {})", alert != nullptr ? alert : "unknown");
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr,
                                                                  0);
      send_close(c, ccerr);
      close_conn(c, Error(text), false);
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE) {
      close_conn(c, Error(quic_error_text(rv)), false);
      return;
    }
    close_conn(c, Error(quic_error_text(rv)), true, rv);
  }

  // Hands a waiting reader its outcome once there is one.
  static void settle_read(StreamState& s) {
    if (!s.reader) return;
    if (s.received.size() > s.read_limit) {
      s.reader->deliver(common::fail(fmt::format("stream data exceeds the read limit of {} bytes", s.read_limit)));
    } else if (s.error) {
      s.reader->deliver(std::unexpected(*s.error));
    } else if (s.fin_received) {
      s.reader->deliver(s.received);
    } else {
      return;
    }
    s.reader.reset();
  }

  // ---- ngtcp2 callbacks (user_data is the connection's QuicCidRegistry) ----

  static Conn& conn_of(void* user_data) { return *static_cast<Conn*>(static_cast<QuicCidRegistry*>(user_data)); }

  static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    Conn& c = conn_of(user_data);
    gnutls_datum_t proto{};
    bool agreed = false;
    if (gnutls_alpn_get_selected_protocol(c.tls, &proto) == 0)
      for (const auto& a : c.config->settings().alpn)
        agreed = agreed || (proto.size == a.size() && std::memcmp(proto.data, a.data(), a.size()) == 0);
    if (!agreed) {
      c.shared->handshake_ended(QuicConnection::Shared::State::Failed, Error("the server chose no offered ALPN protocol"));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.shared->handshake_ended(QuicConnection::Shared::State::Established);
    return 0;
  }

  static int on_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                            std::size_t len, void* user_data, void*) {
    Conn& c = conn_of(user_data);
    // The bytes are taken (kept or discarded) at once: give the credit back.
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    StreamState* s = find_stream(c, sid);
    if (s == nullptr || s->dropped) return 0;
    if (s->received.size() + len > s->limit) {
      if (!s->error) {
        s->error = Error(fmt::format("stream data exceeds the read limit of {} bytes", s->limit));
        s->over_limit = true;
      }
    } else if (!s->error) {
      s->received.insert(s->received.end(), data, data + len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    }
    settle_read(*s);
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t app_error_code, void* user_data,
                             void*) {
    Conn& c = conn_of(user_data);
    StreamState* s = find_stream(c, sid);
    if (s == nullptr) return 0;
    if (!s->error && !s->fin_received) s->error = Error(fmt::format("stream reset by peer: error {}", app_error_code));
    settle_read(*s);
    return 0;
  }

  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t app_error_code,
                             void* user_data, void*) {
    Conn& c = conn_of(user_data);
    auto it = c.streams.find(sid);
    if (it == c.streams.end()) return 0;
    StreamState& s = it->second;
    s.closed = true;
    if (!s.error && !s.fin_received)
      s.error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                    ? Error(fmt::format("stream closed by peer: error {}", app_error_code))
                    : Error("stream closed");
    settle_read(s);
    if (s.dropped) c.streams.erase(it);
    return 0;
  }

  static int on_extend_streams(ngtcp2_conn*, std::uint64_t, void*) {
    return 0;  // the pending opens are retried in service(), after the packet
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  udp::socket socket_;
  udp::endpoint local_;
  udp::endpoint sender_;
  std::vector<std::uint8_t> rx_;
  std::thread thread_;
  mutable common::PoisonMutex<std::shared_ptr<const ClientConfig>> config_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> stopping_{false};
  std::mutex shutdown_mu_;
  std::atomic<std::uint64_t> next_id_{1};
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::map<std::string, std::uint64_t> by_cid_;
};

// ---------------------------------------------------------------------------
// Handles, used on the callers' executors.

namespace {

// Posts `op(slot)` to the endpoint thread and waits for its one result.
template <typename T, typename Op>
Task<Result<T>> ask_endpoint(EndpointCore& core, Op op) {
  if (core.stopping()) co_return common::fail("endpoint stopped");
  auto slot = common::CrossThreadResult<Result<T>>::create(co_await asio::this_coro::executor);
  core.post([op, slot] { op(slot); });
  const auto outcome = co_await slot->wait(std::chrono::steady_clock::time_point::max());
  if (outcome != common::CrossThreadResult<Result<T>>::Outcome::Ready) co_return common::fail("operation cancelled");
  co_return slot->take();
}

}  // namespace

QuicConnection::QuicConnection(std::shared_ptr<EndpointCore> core, std::uint64_t id, std::shared_ptr<Shared> shared)
    : core_(std::move(core)), id_(id), shared_(std::move(shared)) {}

QuicConnection::~QuicConnection() {
  EndpointCore* core = core_.get();
  const std::uint64_t id = id_;
  core->post([core, id] { core->release_conn(id); });
}

std::optional<Error> QuicConnection::close_reason() const {
  return shared_->fields.lock()->close_reason;
}

Task<QuicConnection::HandshakeEnd> QuicConnection::wait_handshake(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<common::CrossThreadResult<bool>> waiter;
  {
    auto f = shared_->fields.lock();
    if (f->state == Shared::State::Handshaking) {
      waiter = common::CrossThreadResult<bool>::create(executor);
      f->handshake_waiter = waiter;
    }
  }
  if (waiter) {
    const auto outcome = co_await waiter->wait(deadline);
    {
      auto f = shared_->fields.lock();
      if (f->handshake_waiter == waiter) f->handshake_waiter.reset();
    }
    if (outcome == common::CrossThreadResult<bool>::Outcome::TimedOut) co_return HandshakeEnd{Handshake::TimedOut, {}};
    if (outcome == common::CrossThreadResult<bool>::Outcome::Cancelled) co_return HandshakeEnd{Handshake::Cancelled, {}};
  }
  auto f = shared_->fields.lock();
  if (f->state == Shared::State::Established) co_return HandshakeEnd{Handshake::Established, {}};
  co_return HandshakeEnd{Handshake::Failed, f->handshake_error};
}

Task<Result<QuicStream>> QuicConnection::open_bidi_stream() {
  // A closed endpoint runs nothing it is asked any more.
  if (core_->stopping()) co_return common::fail("endpoint stopped");
  // The handle keeps itself alive through the stream it hands out.
  auto req = std::make_shared<OpenRequest>();
  req->slot = common::CrossThreadResult<Result<std::int64_t>>::create(co_await asio::this_coro::executor);
  EndpointCore* core = core_.get();
  const std::uint64_t id = id_;
  core->post([core, id, req] { core->open_stream(id, req); });
  const auto outcome = co_await req->slot->wait(std::chrono::steady_clock::time_point::max());
  if (outcome != common::CrossThreadResult<Result<std::int64_t>>::Outcome::Ready) {
    core->post([core, id, req] { core->abandon_open(id, req); });
    co_return common::fail("operation cancelled");
  }
  Result<std::int64_t> sid = req->slot->take();
  if (!sid) co_return std::unexpected(std::move(sid.error()));
  co_return QuicStream(shared_from_this(), *sid);
}

QuicStream::QuicStream(std::shared_ptr<QuicConnection> conn, std::int64_t stream_id)
    : conn_(std::move(conn)), stream_id_(stream_id) {}

QuicStream::QuicStream(QuicStream&& other) noexcept
    : conn_(std::move(other.conn_)), stream_id_(std::exchange(other.stream_id_, -1)) {}

QuicStream& QuicStream::operator=(QuicStream&& other) noexcept {
  if (this != &other) {
    QuicStream gone(std::move(*this));
    conn_ = std::move(other.conn_);
    stream_id_ = std::exchange(other.stream_id_, -1);
  }
  return *this;
}

QuicStream::~QuicStream() {
  if (!conn_ || stream_id_ < 0) return;
  EndpointCore* core = conn_->core_.get();
  const std::uint64_t id = conn_->id_;
  const std::int64_t sid = stream_id_;
  core->post([core, id, sid] { core->drop_stream(id, sid); });
}

// The requests are named locals, not temporaries of the co_await
// expression: g++ 12 destroys such temporaries twice.
Task<Result<void>> QuicStream::write_all(common::ByteView bytes) {
  EndpointCore* core = conn_->core_.get();
  const std::uint64_t id = conn_->id_;
  const std::int64_t sid = stream_id_;
  auto data = std::make_shared<Bytes>(bytes.begin(), bytes.end());
  auto op = [core, id, sid, data](std::shared_ptr<common::CrossThreadResult<Result<void>>> slot) {
    core->write(id, sid, std::move(*data), false, std::move(slot));
  };
  Result<void> r = co_await ask_endpoint<void>(*core, op);
  co_return r;
}

Task<Result<void>> QuicStream::finish() {
  EndpointCore* core = conn_->core_.get();
  const std::uint64_t id = conn_->id_;
  const std::int64_t sid = stream_id_;
  auto op = [core, id, sid](std::shared_ptr<common::CrossThreadResult<Result<void>>> slot) {
    core->write(id, sid, {}, true, std::move(slot));
  };
  Result<void> r = co_await ask_endpoint<void>(*core, op);
  co_return r;
}

Task<Result<Bytes>> QuicStream::read_to_end(std::size_t limit) {
  EndpointCore* core = conn_->core_.get();
  const std::uint64_t id = conn_->id_;
  const std::int64_t sid = stream_id_;
  auto op = [core, id, sid, limit](std::shared_ptr<common::CrossThreadResult<Result<Bytes>>> slot) {
    core->read(id, sid, limit, std::move(slot));
  };
  Result<Bytes> r = co_await ask_endpoint<Bytes>(*core, op);
  co_return r;
}

Result<std::unique_ptr<QuicEndpoint>> QuicEndpoint::bind(const SocketAddress& local) {
  auto core = EndpointCore::create(local);
  if (!core) return std::unexpected(std::move(core.error()));
  return std::unique_ptr<QuicEndpoint>(new QuicEndpoint(std::move(*core)));
}

QuicEndpoint::~QuicEndpoint() { core_->stop(); }

void QuicEndpoint::close() { core_->shutdown(); }

void QuicEndpoint::set_default_client_config(std::shared_ptr<const ClientConfig> config) {
  core_->set_config(std::move(config));
}

Result<SocketAddress> QuicEndpoint::local_address() const {
  return SocketAddress{core_->local().address(), core_->local().port()};
}

std::uint64_t QuicEndpoint::datagrams_sent() const { return core_->sent(); }

Result<std::shared_ptr<QuicConnection>> QuicEndpoint::connect(const SocketAddress& target,
                                                              std::string_view server_name) {
  if (core_->stopping()) return common::fail("endpoint stopping");
  auto config = core_->config();
  if (!config) return common::fail("no default client config");
  if (!is_valid_server_name(server_name)) return common::fail(fmt::format("invalid server name: {}", server_name));
  asio::ip::address remote = target.ip;
  const bool local_v6 = core_->local().address().is_v6();
  if (remote.is_v4() && local_v6) remote = asio::ip::make_address_v6(asio::ip::v4_mapped, remote.to_v4());
  if (target.port == 0 || remote.is_unspecified() || (remote.is_v6() && !local_v6))
    return common::fail(fmt::format("invalid remote address: {}", target.to_string()));
  const std::uint64_t id = core_->next_id();
  auto shared = std::make_shared<QuicConnection::Shared>();
  std::shared_ptr<QuicConnection> conn(new QuicConnection(core_, id, shared));
  EndpointCore* core = core_.get();
  core->post([core, id, ep = udp::endpoint(remote, target.port), name = std::string(server_name), config,
              shared]() mutable { core->create_conn(id, ep, std::move(name), std::move(config), std::move(shared)); });
  return conn;
}

}  // namespace quarnel::dns::quic
