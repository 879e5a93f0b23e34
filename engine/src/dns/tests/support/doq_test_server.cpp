#include "doq_test_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

#include "common/byte_order.h"
#include "dns/quic_io.h"

namespace quarnel::dns::testing {

using namespace dns::quic;
using Clock = std::chrono::steady_clock;

Bytes doq_frame(std::span<const std::uint8_t> message) {
  Bytes out(2);
  common::store_be16(out, 0, static_cast<std::uint16_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

namespace {

// A query is at most a framed 65,535-byte message; anything past that is
// dropped unread.
constexpr std::size_t kMaxQueryBytes = 65537;

struct ServerStream {
  Bytes in;
  bool fin = false;
  bool answered = false;
  QuicSendStream out;
};

}  // namespace

class DoqTestServer::Impl {
 public:
  struct Conn final : QuicCidRegistry {
    Impl* server = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    std::map<std::int64_t, ServerStream> streams;
    std::vector<std::string> cids;
    bool streamless = false;
    std::optional<Clock::time_point> close_at;
    bool dead = false;

    void add_cid(const ngtcp2_cid& cid) override {
      cids.push_back(cid_key(cid));
      server->by_cid_[cid_key(cid)] = this;
    }
    void remove_cid(const ngtcp2_cid& cid) override { server->by_cid_.erase(cid_key(cid)); }
    ~Conn() override {
      if (conn != nullptr) ngtcp2_conn_del(conn);
      if (tls != nullptr) gnutls_deinit(tls);
    }
  };

  Impl(DoqTestServer& owner, const TestZone& zone, const TestCert& cert, DoqBehaviour behaviour, bool ipv6)
      : owner_(owner), zone_(zone), behaviour_(std::move(behaviour)) {
    if (gnutls_certificate_allocate_credentials(&cred_) != 0) throw std::runtime_error("DoQ test server: credentials");
    const gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.cert_pem.data())),
                           static_cast<unsigned>(cert.cert_pem.size())};
    const gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.key_pem.data())),
                           static_cast<unsigned>(cert.key_pem.size())};
    if (gnutls_certificate_set_x509_key_mem(cred_, &c, &k, GNUTLS_X509_FMT_PEM) != 0)
      throw std::runtime_error("DoQ test server: certificate");
    if (gnutls_priority_init(&priority_, kQuicTlsPriority, nullptr) != 0)
      throw std::runtime_error("DoQ test server: priority");

    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&local_);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      local_len_ = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&local_);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      local_len_ = sizeof(sockaddr_in);
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local_), local_len_) != 0)
      throw std::runtime_error("DoQ test server: bind");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&local_)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&local_)->sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }

  ~Impl() {
    stop_.store(true);
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    conns_.clear();
    ::close(fd_);
    ::close(wake_);
    gnutls_priority_deinit(priority_);
    gnutls_certificate_free_credentials(cred_);
  }

  std::uint16_t port() const { return port_; }

  int attempts() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(attempt_ids_.size());
  }
  std::vector<Clock::time_point> attempt_times() const {
    std::lock_guard lock(mu_);
    return attempt_times_;
  }
  std::vector<Bytes> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buf(kQuicMaxDatagram);
    while (!stop_.load()) {
      std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wake_, POLLIN, 0}}};
      ::poll(fds.data(), fds.size(), poll_timeout_ms());
      if (stop_.load()) break;
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) break;
        on_datagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), from, from_len);
      }
      on_timers();
      std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->dead; });
    }
  }

  int poll_timeout_ms() const {
    const auto now = quic_timestamp();
    std::uint64_t next = now + 100 * NGTCP2_MILLISECONDS;
    for (const auto& c : conns_) {
      if (c->conn != nullptr) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
      if (c->close_at) {
        const auto at = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(c->close_at->time_since_epoch()).count());
        next = std::min(next, at);
      }
    }
    return next <= now ? 0 : static_cast<int>((next - now) / NGTCP2_MILLISECONDS) + 1;
  }

  ngtcp2_path path_of(Conn& c) {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<sockaddr*>(&local_);
    p.local.addrlen = local_len_;
    p.remote.addr = reinterpret_cast<sockaddr*>(&c.remote);
    p.remote.addrlen = c.remote_len;
    return p;
  }

  void on_datagram(std::span<const std::uint8_t> d, const sockaddr_storage& from, socklen_t from_len) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kQuicCidLength) != 0) return;
    Conn* c = nullptr;
    if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) c = it->second;
    if (c == nullptr) {
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
      int attempt = 0;
      {
        std::lock_guard lock(mu_);
        auto [it, fresh] = attempt_ids_.emplace(cid_key(hd.dcid), static_cast<int>(attempt_ids_.size()));
        if (fresh) attempt_times_.push_back(Clock::now());
        attempt = it->second;
      }
      if (behaviour_.withhold_handshake || attempt < behaviour_.silent_attempts) return;
      c = accept(hd, from, from_len);
      if (c == nullptr) return;
    }
    ngtcp2_path path = path_of(*c);
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, d.data(), d.size(), quic_timestamp());
    if (rv != 0) {
      if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_DROP_CONN) {
        ngtcp2_connection_close_error ccerr;
        if (rv == NGTCP2_ERR_CRYPTO) {
          ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c->conn),
                                                                      nullptr, 0);
        } else {
          ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        }
        send_close(*c, ccerr);
      }
      kill(*c);
      return;
    }
    service(*c);
  }

  Conn* accept(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from, socklen_t from_len) {
    auto owned = std::make_unique<Conn>();
    Conn& c = *owned;
    c.server = this;
    c.remote = from;
    c.remote_len = from_len;
    c.streamless = accepted_ < behaviour_.streamless_connections;
    ++accepted_;

    ngtcp2_callbacks cb = quic_base_callbacks(/*client=*/false);
    cb.handshake_completed = &Impl::on_handshake_completed;
    cb.recv_stream_data = &Impl::on_stream_data;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_timestamp();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_remote = 4 * kMaxQueryBytes;
    params.initial_max_stream_data_bidi_local = 4 * kMaxQueryBytes;
    params.initial_max_data = 64 * kMaxQueryBytes;
    params.initial_max_streams_bidi = c.streamless ? 0 : behaviour_.max_streams_bidi;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(behaviour_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.original_dcid = hd.dcid;

    const ngtcp2_cid scid = quic_new_cid();
    ngtcp2_path path = path_of(c);
    QuicCidRegistry* registry = &c;
    if (ngtcp2_conn_server_new(&c.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                               registry) != 0)
      return nullptr;
    if (gnutls_init(&c.tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return nullptr;
    gnutls_priority_set(c.tls, priority_);
    if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0) return nullptr;
    c.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; };
    c.ref.user_data = &c;
    gnutls_session_set_ptr(c.tls, &c.ref);
    gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred_);
    quic_set_alpn(c.tls, behaviour_.alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    c.add_cid(scid);
    c.add_cid(hd.dcid);  // the client uses it until it learns ours
    conns_.push_back(std::move(owned));
    return &c;
  }

  void send_datagram(Conn& c, std::span<const std::uint8_t> d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&c.remote), c.remote_len);
  }

  void send_close(Conn& c, const ngtcp2_connection_close_error& ccerr) {
    quic_send_close(c.conn, ccerr, [&](std::span<const std::uint8_t> d, const ngtcp2_path&) { send_datagram(c, d); });
  }

  void kill(Conn& c) {
    for (const auto& k : c.cids) by_cid_.erase(k);
    c.cids.clear();
    c.dead = true;
  }

  void on_timers() {
    const auto now = Clock::now();
    for (auto& owned : conns_) {
      Conn& c = *owned;
      if (c.dead) continue;
      if (c.close_at && now >= *c.close_at) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        send_close(c, ccerr);
        kill(c);
        continue;
      }
      if (ngtcp2_conn_get_expiry(c.conn) <= quic_timestamp()) {
        const int rv = ngtcp2_conn_handle_expiry(c.conn, quic_timestamp());
        if (rv != 0) {  // idle: gone without a word
          kill(c);
          continue;
        }
        service(c);
      }
    }
  }

  // Answers the queries whose stream ended, then sends what is pending.
  void service(Conn& c) {
    if (c.dead) return;
    for (auto& [sid, s] : c.streams) {
      if (!s.fin || s.answered) continue;
      s.answered = true;
      std::span<const std::uint8_t> message;
      if (s.in.size() >= 2) {
        const std::size_t len = common::be16(s.in, 0);
        message = std::span<const std::uint8_t>(s.in).subspan(2, std::min(len, s.in.size() - 2));
      }
      {
        std::lock_guard lock(mu_);
        received_.emplace_back(message.begin(), message.end());
      }
      owner_.queries_.fetch_add(1);
      if (behaviour_.reset_streams) {
        ngtcp2_conn_shutdown_stream(c.conn, sid, 0x1);  // DOQ_INTERNAL_ERROR
        continue;
      }
      if (behaviour_.reply) {
        s.out.data = behaviour_.reply(message);
      } else if (auto answer = zone_.answer_wire(message)) {
        s.out.data = doq_frame(*answer);
      }
      s.out.fin = true;
    }
    std::vector<std::pair<std::int64_t, QuicSendStream*>> pending;
    for (auto& [sid, s] : c.streams)
      if (s.out.pending()) pending.emplace_back(sid, &s.out);
    const int rv = quic_write_packets(c.conn, pending, [&](std::span<const std::uint8_t> d, const ngtcp2_path&) {
      send_datagram(c, d);
    });
    if (rv != 0) kill(c);
  }

  static Conn& conn_of(void* user_data) { return *static_cast<Conn*>(static_cast<QuicCidRegistry*>(user_data)); }

  static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    Conn& c = conn_of(user_data);
    c.server->owner_.handshakes_.fetch_add(1);
    if (c.streamless) c.close_at = Clock::now() + c.server->behaviour_.close_after;
    return 0;
  }

  static int on_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                            const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    Conn& c = conn_of(user_data);
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    ServerStream& s = c.streams[sid];
    const std::size_t room = kMaxQueryBytes - std::min(kMaxQueryBytes, s.in.size());
    s.in.insert(s.in.end(), data, data + std::min(len, room));
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
    return 0;
  }

  DoqTestServer& owner_;
  const TestZone& zone_;
  DoqBehaviour behaviour_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  int fd_ = -1;
  int wake_ = -1;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int accepted_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::map<std::string, Conn*> by_cid_;
  mutable std::mutex mu_;
  std::map<std::string, int> attempt_ids_;  // connection ID -> attempt index
  std::vector<Clock::time_point> attempt_times_;
  std::vector<Bytes> received_;
};

DoqTestServer::DoqTestServer(const TestZone& zone, const TestCert& cert, DoqBehaviour behaviour, bool ipv6)
    : impl_(std::make_unique<Impl>(*this, zone, cert, std::move(behaviour), ipv6)), port_(impl_->port()) {}

DoqTestServer::~DoqTestServer() = default;

int DoqTestServer::attempts() const { return impl_->attempts(); }
std::vector<std::chrono::steady_clock::time_point> DoqTestServer::attempt_times() const {
  return impl_->attempt_times();
}
std::vector<Bytes> DoqTestServer::received() const { return impl_->received(); }

}  // namespace quarnel::dns::testing
