// A small QUIC client of our own over ngtcp2 and GnuTLS, shaped after what
// the DNS-over-QUIC upstream needs: one UDP endpoint, connections to a
// server by address and name, bidirectional streams that write, finish and
// read to their end.
//
// ngtcp2's API is pre-1.0 and changes between releases, so it stays behind
// this header. Every ngtcp2 and GnuTLS call of an endpoint runs on the
// endpoint's own thread, which owns the socket, the connections and their
// timers; callers on any executor hand it requests and wait for the answers
// on their own strand (CrossThreadResult), so a connection can be shared by
// many queries at once without further locking. A caller that cancels a
// wait only abandons it: a dropped stream is reset by the endpoint, and a
// connection is closed (DoQ's NO_ERROR) once its last handle is gone.
//
// Bounds: each stream keeps at most `stream_receive_limit` received bytes;
// more fails its read. A received datagram is read into one buffer of
// 65,535 bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "dns/bootstrap.h"
#include "dns/resolver.h"

namespace quarnel::dns::quic {

class EndpointCore;
class ClientTls;
class QuicStream;

// How an endpoint connects: the roots it verifies servers against (PEM),
// the ALPN protocols it offers (the server must pick one), and transport
// settings; the rest are ngtcp2's defaults.
struct QuicClientConfig {
  std::string roots_pem;
  std::vector<std::string> alpn;
  std::chrono::milliseconds max_idle_timeout{30000};
  std::size_t stream_receive_limit = 65535;
};

// The TLS part of a client configuration, made once: GnuTLS credentials
// holding the roots and a TLS 1.3 priority set that offers
// TLS_AES_128_GCM_SHA256, which QUIC's Initial packets need.
class ClientConfig {
 public:
  static common::Result<std::shared_ptr<const ClientConfig>> create(QuicClientConfig config);
  ~ClientConfig();
  const QuicClientConfig& settings() const { return config_; }
  // How many roots GnuTLS took.
  std::size_t root_count() const { return root_count_; }

 private:
  friend class EndpointCore;
  ClientConfig() = default;
  QuicClientConfig config_;
  std::unique_ptr<ClientTls> tls_;
  std::size_t root_count_ = 0;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  enum class Handshake { Established, Failed, TimedOut, Cancelled };
  struct HandshakeEnd {
    Handshake outcome;
    common::Error error;  // for Failed
  };

  ~QuicConnection();  // the last handle gone: the endpoint closes the connection
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Waits until the handshake ends, the deadline passes or the caller is
  // cancelled.
  Task<HandshakeEnd> wait_handshake(std::chrono::steady_clock::time_point deadline);
  // Why the connection closed (idle time-out, closed by the server, a
  // protocol or network failure); none while it is open.
  std::optional<common::Error> close_reason() const;
  // A new bidirectional stream; waits while the server's stream limit is
  // reached, fails when the connection closes.
  Task<common::Result<QuicStream>> open_bidi_stream();

  struct Shared;  // state shared with the endpoint thread (quic_client.cpp)

 private:
  friend class QuicEndpoint;
  friend class QuicStream;
  QuicConnection(std::shared_ptr<EndpointCore> core, std::uint64_t id, std::shared_ptr<Shared> shared);
  std::shared_ptr<EndpointCore> core_;
  std::uint64_t id_;
  std::shared_ptr<Shared> shared_;
};

class QuicStream {
 public:
  QuicStream(QuicStream&& other) noexcept;
  QuicStream& operator=(QuicStream&& other) noexcept;
  ~QuicStream();  // an unfinished stream is reset

  std::int64_t id() const { return stream_id_; }
  // Queues the bytes for sending; fails when the stream can no longer send.
  Task<common::Result<void>> write_all(common::ByteView bytes);
  // Ends the sending side; fails when it has already ended or the stream closed.
  Task<common::Result<void>> finish();
  // Waits for the peer to end its side and returns everything it sent;
  // fails on more than `limit` bytes, a reset stream or a lost connection.
  Task<common::Result<common::Bytes>> read_to_end(std::size_t limit);

 private:
  friend class QuicConnection;
  QuicStream(std::shared_ptr<QuicConnection> conn, std::int64_t stream_id);
  std::shared_ptr<QuicConnection> conn_;
  std::int64_t stream_id_ = -1;
};

class QuicEndpoint {
 public:
  // A UDP socket bound to `local` (port 0: ephemeral), served by a thread of
  // its own. An IPv6 wildcard is made dual-stack where the system allows.
  static common::Result<std::unique_ptr<QuicEndpoint>> bind(const SocketAddress& local);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  // Ends the endpoint's thread now rather than with the last connection
  // handle; every connection's operations fail from then on.
  void close();
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  void set_default_client_config(std::shared_ptr<const ClientConfig> config);
  common::Result<SocketAddress> local_address() const;

  // Starts a connection to `target` with the TLS server name `server_name`
  // (also the name the certificate must carry). Refused at once for an
  // invalid server name, an address the socket cannot reach, a missing
  // client configuration or a stopping endpoint; otherwise the handshake
  // runs and `wait_handshake` tells how it ended.
  common::Result<std::shared_ptr<QuicConnection>> connect(const SocketAddress& target, std::string_view server_name);

  // Datagrams the endpoint has sent so far.
  std::uint64_t datagrams_sent() const;

 private:
  explicit QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace quarnel::dns::quic
