// What both ends of our QUIC code share (the DNS-over-QUIC client in
// quic_client.cpp and the tests' DoQ upstream): time stamps, random bytes and
// connection IDs for ngtcp2, the GnuTLS priority string that QUIC's TLS 1.3
// needs, and the loop that turns a connection's pending stream data into
// datagrams.
//
// ngtcp2's API is not yet stable (0.x), so only code of ours that wraps it
// includes this header; everything above talks to quic_client.h.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace quarnel::dns::quic {

// TLS 1.3 only, with the AEADs QUIC defines; no middlebox compatibility mode.
inline constexpr const char* kQuicTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Length of the connection IDs we issue: the receive path finds a
// connection by the first bytes of a short-header packet's destination ID.
inline constexpr std::size_t kQuicCidLength = 18;

// Largest datagram we build or read. Outgoing packets are at most ngtcp2's
// default 1452 bytes; a received datagram longer than the buffer is cut and
// then fails ngtcp2's own checks.
inline constexpr std::size_t kQuicMaxDatagram = 65535;
inline constexpr std::size_t kQuicTxBuffer = 1500;

// Nanoseconds of the steady clock: ngtcp2's time stamps.
ngtcp2_tstamp quic_timestamp();

// Cryptographically random bytes (GnuTLS), for connection IDs and tokens.
void quic_random(std::uint8_t* out, std::size_t len);

// ngtcp2 callbacks: random bytes, and a fresh connection ID with a random
// stateless-reset token. `user_data` of the second must be a
// QuicCidRegistry (below), which learns the new ID.
void quic_rand_cb(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx* ctx);
int quic_get_new_connection_id_cb(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                  void* user_data);
int quic_remove_connection_id_cb(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user_data);

// The part of a connection's owner that keeps the ID -> connection map of
// its receive path.
class QuicCidRegistry {
 public:
  virtual ~QuicCidRegistry() = default;
  virtual void add_cid(const ngtcp2_cid& cid) = 0;
  virtual void remove_cid(const ngtcp2_cid& cid) = 0;
};

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// A new random connection ID of kQuicCidLength bytes.
ngtcp2_cid quic_new_cid();

// The sending side of one stream: bytes handed in by the application,
// kept until the stream is gone (ngtcp2 may retransmit them), how far
// ngtcp2 has taken them, and the end marker.
struct QuicSendStream {
  common::Bytes data;
  std::size_t offset = 0;
  bool fin = false;
  bool fin_sent = false;

  bool pending() const { return offset < data.size() || (fin && !fin_sent); }
};

using QuicDatagramSink = std::function<void(std::span<const std::uint8_t> datagram, const ngtcp2_path& path)>;

// Writes every packet the connection can send now: the pending data of
// `streams` in order, then whatever else it owes (handshake, ACKs, flow
// control). Returns 0, or the fatal ngtcp2 error after which the connection
// must be closed.
int quic_write_packets(ngtcp2_conn* conn, std::span<const std::pair<std::int64_t, QuicSendStream*>> streams,
                       const QuicDatagramSink& sink);

// The callbacks every connection of ours needs, for a client or a server:
// the crypto helper's packet protection and key handling, random bytes and
// connection IDs. The caller adds its own stream and handshake callbacks.
ngtcp2_callbacks quic_base_callbacks(bool client);

// Writes the connection's CONNECTION_CLOSE with `ccerr` and hands it to
// `sink`; nothing when the connection is already closing or draining.
void quic_send_close(ngtcp2_conn* conn, const ngtcp2_connection_close_error& ccerr, const QuicDatagramSink& sink);

// Offers (client) or accepts (server) exactly these ALPN protocols on a
// GnuTLS session; GnuTLS's return code.
int quic_set_alpn(gnutls_session_t session, const std::vector<std::string>& protocols, unsigned flags);

// ngtcp2's text for one of its error codes.
std::string quic_error_text(int liberr);

// "closed by peer: application error 0x5" and the like, for a connection
// whose close error ngtcp2 recorded.
std::string quic_close_text(const ngtcp2_connection_close_error& ccerr);

}  // namespace quarnel::dns::quic
