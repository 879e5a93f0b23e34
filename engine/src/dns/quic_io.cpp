#include "dns/quic_io.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <fmt/core.h>

namespace quarnel::dns::quic {

ngtcp2_tstamp quic_timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void quic_random(std::uint8_t* out, std::size_t len) {
  // GNUTLS_RND_RANDOM does not fail once the library is initialised; a
  // failure would leave predictable IDs, so it is fatal.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, len) != 0) std::abort();
}

void quic_rand_cb(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) { quic_random(dest, destlen); }

ngtcp2_cid quic_new_cid() {
  std::array<std::uint8_t, kQuicCidLength> bytes{};
  quic_random(bytes.data(), bytes.size());
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return cid;
}

int quic_get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                  void* user_data) {
  if (cidlen != kQuicCidLength) return NGTCP2_ERR_CALLBACK_FAILURE;
  *cid = quic_new_cid();
  quic_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  static_cast<QuicCidRegistry*>(user_data)->add_cid(*cid);
  return 0;
}

int quic_remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  static_cast<QuicCidRegistry*>(user_data)->remove_cid(*cid);
  return 0;
}

int quic_write_packets(ngtcp2_conn* conn, std::span<const std::pair<std::int64_t, QuicSendStream*>> streams,
                       const QuicDatagramSink& sink) {
  std::array<std::uint8_t, kQuicTxBuffer> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = quic_timestamp();
  std::size_t i = 0;
  // Congestion control ends the loop long before this bound; it only stops
  // a misbehaving library from spinning here.
  for (int packets = 0; packets < 4096; ++packets) {
    while (i < streams.size() && !streams[i].second->pending()) ++i;
    QuicSendStream* s = i < streams.size() ? streams[i].second : nullptr;
    std::int64_t stream_id = -1;
    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s != nullptr) {
      stream_id = streams[i].first;
      vec.base = s->data.data() + s->offset;
      vec.len = s->data.size() - s->offset;
      vcnt = vec.len > 0 ? 1 : 0;
      if (s->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &ndatalen, flags,
                                                     stream_id, vcnt > 0 ? &vec : nullptr, vcnt, ts);
    if (n < 0) {
      if (s != nullptr && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                           n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        ++i;  // this stream waits (flow control) or is gone; the others go on
        continue;
      }
      return static_cast<int>(n);
    }
    if (s != nullptr && ndatalen >= 0) {
      s->offset += static_cast<std::size_t>(ndatalen);
      if (s->fin && s->offset == s->data.size()) s->fin_sent = true;
    }
    if (n == 0) break;  // congestion limited, or nothing left
    sink(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), ps.path);
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return 0;
}

ngtcp2_callbacks quic_base_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = quic_rand_cb;
  cb.get_new_connection_id = quic_get_new_connection_id_cb;
  cb.remove_connection_id = quic_remove_connection_id_cb;
  return cb;
}

void quic_send_close(ngtcp2_conn* conn, const ngtcp2_connection_close_error& ccerr, const QuicDatagramSink& sink) {
  if (conn == nullptr || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
  std::array<std::uint8_t, kQuicTxBuffer> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, quic_timestamp());
  if (n > 0) sink(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), ps.path);
}

int quic_set_alpn(gnutls_session_t session, const std::vector<std::string>& protocols, unsigned flags) {
  std::vector<gnutls_datum_t> datums;
  for (const auto& p : protocols)
    datums.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  return gnutls_alpn_set_protocols(session, datums.data(), static_cast<unsigned>(datums.size()), flags);
}

std::string quic_error_text(int liberr) { return ngtcp2_strerror(liberr); }

std::string quic_close_text(const ngtcp2_connection_close_error& ccerr) {
  std::string reason;
  if (ccerr.reason != nullptr && ccerr.reasonlen > 0) {
    // The peer's text is outside input: printable ASCII only, bounded.
    const std::size_t n = std::min<std::size_t>(ccerr.reasonlen, 128);
    for (std::size_t k = 0; k < n; ++k) {
      const char c = static_cast<char>(ccerr.reason[k]);
      reason += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
  }
  std::string text;
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      text = fmt::format("closed by peer: application error {:#x}", ccerr.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "timed out";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "version negotiation failed";
    default:
      if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff) {
        const char* alert =
            gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(ccerr.error_code - 0x100));
        text = fmt::format("closed by peer: TLS alert {}", alert != nullptr ? alert : "unknown");
      } else {
        text = fmt::format("closed by peer: transport error {:#x}", ccerr.error_code);
      }
  }
  if (!reason.empty()) text += " (" + reason + ")";
  return text;
}

}  // namespace quarnel::dns::quic
