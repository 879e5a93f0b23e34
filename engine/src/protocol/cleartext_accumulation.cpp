#include "protocol/cleartext_accumulation.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/ascii.h"
#include "common/utf8.h"
#include "protocol/classifier.h"
#include "protocol/content_summary.h"
#include "protocol/extractor_dispatch.h"
#include "protocol/http2_authority.h"
#include "protocol/messaging_extractors.h"
#include "protocol/naming_extractors.h"
#include "protocol/session_extractors.h"

namespace quarnel::protocol {

using config::L7Protocol;
using core::MetaText;

namespace {

// The target field of an accumulated protocol; nothing for the others.
std::optional<MetaText> target_field(L7Protocol p) noexcept {
  switch (p) {
    case L7Protocol::Http:
    case L7Protocol::WebSocket: return MetaText::http_host;
    case L7Protocol::Https: return MetaText::tls_cert_subject;
    case L7Protocol::Http2: return MetaText::http2_authority;
    case L7Protocol::Smtp:
    case L7Protocol::Imap:
    case L7Protocol::Pop3:
    case L7Protocol::Ftp: return MetaText::service_banner;
    case L7Protocol::Smb: return MetaText::smb_share;
    case L7Protocol::Ldap: return MetaText::ldap_bind_dn;
    case L7Protocol::Kerberos: return MetaText::kerberos_realm;
    case L7Protocol::Mysql:
    case L7Protocol::Postgresql: return MetaText::db_user;
    case L7Protocol::Redis: return MetaText::redis_user;
    case L7Protocol::Mongodb: return MetaText::mongodb_user;
    case L7Protocol::Mssql: return MetaText::mssql_user;
    case L7Protocol::Irc: return MetaText::irc_nick;
    case L7Protocol::Rsync: return MetaText::rsync_module;
    case L7Protocol::Stomp: return MetaText::stomp_login;
    case L7Protocol::Xmpp: return MetaText::xmpp_jid;
    default: return std::nullopt;
  }
}

void set_unset(core::FlowMetadata& meta, MetaText field, const std::optional<std::string>& v) {
  if (!meta.texts.has(field) && v) meta.texts.set(field, *v);
}

std::optional<std::string> http_status_of(common::ByteView b) {
  const auto head = common::as_chars(b.first(std::min<std::size_t>(b.size(), 64)));
  const std::string_view line = head.substr(0, std::min(head.find_first_of("\r\n"), head.size()));
  if (line.size() < 5 || !line.starts_with("HTTP/") || !common::valid_utf8(line)) return std::nullopt;
  const auto words = common::split_unicode_space(line);
  if (words.size() < 2) return std::nullopt;
  const std::string_view code = words[1];
  if (code.size() != 3 || code[0] < '1' || code[0] > '5' || !common::is_ascii_digit(code[1]) ||
      !common::is_ascii_digit(code[2])) {
    return std::nullopt;
  }
  return std::string(code);
}

}  // namespace

bool cleartext_target_known(const core::PacketContext& ctx, L7Protocol p) {
  if (p == L7Protocol::Kerberos) return ctx.meta.kerberos_realm() || ctx.meta.kerberos_principal();
  const auto field = target_field(p);
  return !field || ctx.meta.texts.has(*field);
}

void apply_cleartext_extractors(core::PacketContext& ctx, common::ByteView b, L7Protocol p) {
  auto& meta = ctx.meta;
  store_payload_preview(meta, b);
  fill_unset_tls_http_fields(ctx, b);
  switch (p) {
    case L7Protocol::Http2:
      if (!meta.http2_authority()) set_unset(meta, MetaText::http2_authority, http2_authority(b));
      break;
    case L7Protocol::Smtp:
    case L7Protocol::Imap:
    case L7Protocol::Pop3:
    case L7Protocol::Ftp:
      if (!meta.service_banner()) set_unset(meta, MetaText::service_banner, service_greeting_banner(b, p));
      break;
    case L7Protocol::Smb:
      if (!meta.smb_share()) set_unset(meta, MetaText::smb_share, smb_tree_connect_share(b));
      if (!meta.smb_command()) set_unset(meta, MetaText::smb_command, smb_command_name(b));
      break;
    case L7Protocol::Ldap:
      if (!meta.ldap_bind_dn()) set_unset(meta, MetaText::ldap_bind_dn, ldap_bind_name(b));
      break;
    case L7Protocol::Kerberos:
      if (!meta.kerberos_realm() && !meta.kerberos_principal()) {
        auto names = kerberos_realm_principal(b);
        set_unset(meta, MetaText::kerberos_realm, names.realm);
        set_unset(meta, MetaText::kerberos_principal, names.principal);
      }
      break;
    case L7Protocol::Mysql:
      if (!meta.db_user()) set_unset(meta, MetaText::db_user, mysql_login_user(b));
      break;
    case L7Protocol::Postgresql:
      if (!meta.db_user()) set_unset(meta, MetaText::db_user, postgres_startup_user(b));
      break;
    case L7Protocol::Redis:
      if (!meta.redis_user()) set_unset(meta, MetaText::redis_user, redis_auth_user(b));
      break;
    case L7Protocol::Mongodb:
      if (!meta.mongodb_user()) set_unset(meta, MetaText::mongodb_user, mongodb_sasl_user(b));
      break;
    case L7Protocol::Mssql:
      if (!meta.mssql_user()) set_unset(meta, MetaText::mssql_user, mssql_login_user(b));
      break;
    case L7Protocol::Irc:
      if (!meta.irc_nick()) set_unset(meta, MetaText::irc_nick, irc_nick_name(b));
      break;
    case L7Protocol::Rsync:
      if (!meta.rsync_module()) set_unset(meta, MetaText::rsync_module, rsync_module_name(b));
      break;
    case L7Protocol::Stomp:
      if (!meta.stomp_login()) set_unset(meta, MetaText::stomp_login, stomp_login_header(b));
      break;
    case L7Protocol::Xmpp:
      if (!meta.xmpp_jid()) set_unset(meta, MetaText::xmpp_jid, xmpp_identity(b));
      break;
    default:
      break;
  }
  if (p == L7Protocol::Http && !meta.http_status()) set_unset(meta, MetaText::http_status, http_status_of(b));
}

bool tls_handshake_complete(common::ByteView b) {
  if (b.empty() || b[0] != 22) return true;
  std::size_t at = 0;
  for (int i = 0; i < 64; ++i) {
    if (b.size() - at < 5) return false;
    if (b[at] != 22 || b[at + 1] != 3) return true;
    const std::size_t end = at + 5 + ((static_cast<std::size_t>(b[at + 3]) << 8) | b[at + 4]);
    if (end >= b.size()) return false;
    at = end;
  }
  return true;
}

void CleartextTable::accumulate(core::PacketContext& ctx, common::ByteView packet) {
  if (!ctx.meta.l7_protocol) return;
  const L7Protocol p = *ctx.meta.l7_protocol;
  if (!target_field(p) || cleartext_target_known(ctx, p)) return;
  const auto seg = tcp_segment_of_packet(packet);
  if (!seg || seg->payload.empty()) return;
  const core::FlowKey key{ctx.src, ctx.dst, core::Protocol::Tcp};
  const bool present = map_.contains(key);
  if (p == L7Protocol::Https && !present && seg->payload[0] != 22) return;
  if (map_.size() > kMaxEntries && !present) map_.clear();

  common::Bytes& stitched = stitched_;
  stitched.clear();
  bool refused = false;
  bool overlap = false;
  CleartextBuffer& buf = map_.entry(key);
  const std::uint32_t s = seg->seq;
  const std::size_t w = seg->payload.size();
  if (buf.total_bytes + w > kMaxBytes || buf.segments.size() >= kMaxSegments) {
    refused = true;
    overlap = buf.overlap;
  } else {
    for (const auto& [r, held] : buf.segments) {
      const std::size_t u = held.size();
      const std::uint32_t s_r = s - r;
      const std::uint32_t r_s = r - s;
      if (s_r < u) {
        const std::size_t len = std::min<std::size_t>(u - s_r, w);
        if (std::memcmp(held.data() + s_r, seg->payload.data(), len) != 0) buf.overlap = true;
      }
      if (r != s && r_s < w) {
        const std::size_t len = std::min<std::size_t>(w - r_s, u);
        if (std::memcmp(held.data(), seg->payload.data() + r_s, len) != 0) buf.overlap = true;
      }
    }
    bool inserted = false;
    common::Bytes& held = map_.segment(buf, s, inserted);
    if (inserted) {
      map_.hold(held, seg->payload);
      buf.total_bytes += w;
    }
    std::uint32_t seq = buf.segments.begin()->first;
    for (std::size_t i = 0; i < kMaxSegments; ++i) {
      auto at = buf.segments.find(seq);
      if (at == buf.segments.end()) break;
      stitched.insert(stitched.end(), at->second.begin(), at->second.end());
      seq += static_cast<std::uint32_t>(at->second.size());
    }
    overlap = buf.overlap;
  }
  if (refused) {
    map_.erase(key);
    if (overlap) ctx.meta.overlap_seen = true;
    return;
  }
  if (overlap) ctx.meta.overlap_seen = true;
  if (stitched.size() > seg->payload.size()) {
    apply_cleartext_extractors(ctx, stitched, p);
    if (cleartext_target_known(ctx, p) || (p == L7Protocol::Https && tls_handshake_complete(stitched))) {
      map_.erase(key);
    }
  }
}

}  // namespace quarnel::protocol
