#include "protocol/http_tls_fields.h"

#include <algorithm>
#include <vector>

#include "common/bytes.h"
#include "common/utf8.h"
#include "protocol/http_request.h"
#include "protocol/text_util.h"
#include "protocol/tls_fingerprint.h"
#include "protocol/tls_handshake.h"
#include "protocol/wire_read.h"

namespace quarnel::protocol {
namespace {


using tls::client_hello_extensions;
using tls::whole_record_length;

// --- DER reading for certificate names ---

struct Der {
  std::uint8_t tag;
  Span content;
  std::size_t total;  // header + content
};

std::optional<Der> der_read(Span d) {
  if (d.size() < 2) return std::nullopt;
  const std::uint8_t tag = d[0];
  std::size_t len = d[1], hdr = 2;
  if (len >= 0x80) {
    const std::size_t n = len & 0x7F;
    if (n < 1 || n > 3 || d.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | d[2 + i];
    hdr = 2 + n;
  }
  if (d.size() - hdr < len) return std::nullopt;
  return Der{tag, d.subspan(hdr, len), hdr + len};
}

// The elements of a constructed value, at most `limit` of them; stops at the first that does not parse.
std::vector<Der> der_elements(Span content, std::size_t limit = 64) {
  std::vector<Der> out;
  while (!content.empty() && out.size() < limit) {
    auto e = der_read(content);
    if (!e) break;
    out.push_back(*e);
    content = content.subspan(e->total);
  }
  return out;
}

constexpr std::uint8_t kSequence = 0x30, kSet = 0x31, kOid = 0x06, kOctetString = 0x04;

std::optional<std::string> der_text_value(const Der& e) {
  if (e.content.empty() || e.content.size() > 253) return std::nullopt;
  std::string text;
  for (std::uint8_t c : e.content) {
    if (c == 0) continue;
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    text += static_cast<char>(c);
  }
  const std::string_view t = common::trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool oid_is(const Der& e, std::initializer_list<std::uint8_t> want) {
  return e.tag == kOid && std::ranges::equal(e.content, want);
}

std::optional<std::string> common_name(const Der& subject) {
  for (const Der& set : der_elements(subject.content)) {
    if (set.tag != kSet) continue;
    for (const Der& atv : der_elements(set.content)) {
      if (atv.tag != kSequence) continue;
      const auto parts = der_elements(atv.content);
      if (parts.size() >= 2 && oid_is(parts[0], {0x55, 0x04, 0x03})) return der_text_value(parts[1]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_dns_name(const std::vector<Der>& tbs) {
  for (const Der& field : tbs) {
    if (field.tag != 0xA3) continue;
    const auto exts = der_read(field.content);
    if (!exts || exts->tag != kSequence) continue;
    for (const Der& ext : der_elements(exts->content)) {
      if (ext.tag != kSequence) continue;
      const auto parts = der_elements(ext.content);
      if (parts.empty() || !oid_is(parts.front(), {0x55, 0x1D, 0x11}) || parts.back().tag != kOctetString) continue;
      const auto names = der_read(parts.back().content);
      if (!names || names->tag != kSequence) continue;
      for (const Der& name : der_elements(names->content)) {
        if (name.tag == 0x82) return der_text_value(name);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> subject_of_certificate(Span cert) {
  const auto outer = der_read(cert);
  if (!outer || outer->tag != kSequence) return std::nullopt;
  const auto tbs = der_read(outer->content);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  const auto fields = der_elements(tbs->content);
  const std::size_t subject_at = (!fields.empty() && fields[0].tag == 0xA0) ? 5 : 4;
  if (fields.size() <= subject_at || fields[subject_at].tag != kSequence) return std::nullopt;
  const auto cn = common_name(fields[subject_at]);
  const auto san = first_dns_name(fields);
  if (cn && san && *cn != *san) return *cn + ", " + *san;
  if (cn) return cn;
  return san;
}

}  // namespace

namespace {

// The value after `needle` as a view into `head`, trimmed, or nothing.
std::optional<std::string_view> header_value_view(Span head, std::string_view needle) {
  const std::string_view h = common::as_chars(head);
  if (needle.empty() || h.size() < needle.size()) return std::nullopt;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= h.size(); ++i) {
    if (eq_ignore_case(h.substr(i, needle.size()), needle)) {
      at = i + needle.size();
      break;
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  while (at < h.size() && (h[at] == ' ' || h[at] == '\t')) ++at;
  if (at >= h.size()) return std::nullopt;
  const std::string_view rest = h.substr(at);
  const std::string_view value = rest.substr(0, rest.find_first_of("\r\n"));
  if (!common::valid_utf8(value)) return std::nullopt;
  return common::trim_unicode_space(value);
}

// The text `into(payload, buffer)` wrote, as an owned copy, or nothing.
std::optional<std::string> owned_text(bool (*into)(Span, std::string&), Span payload) {
  thread_local std::string text;
  if (!into(payload, text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> find_header_value(Span head, std::string_view needle) {
  const auto value = header_value_view(head, needle);
  if (!value) return std::nullopt;
  return std::string(*value);
}

bool http_host_header_into(Span payload, std::string& out) {
  out.clear();
  if (!parse_http_request_line(payload)) return false;
  auto host = header_value_view(payload, "\r\nHost:");
  if (!host) return false;
  while (!host->empty() && host->back() == '.') host->remove_suffix(1);
  out.assign(*host);
  for (char& c : out) c = ascii_lower(c);
  return true;
}

bool http_request_method_into(Span payload, std::string& out) {
  out.clear();
  const auto line = parse_http_request_line(payload);
  if (!line || !common::valid_utf8(line->first)) return false;
  out.assign(line->first);
  return true;
}

bool http_request_path_into(Span payload, std::string& out) {
  out.clear();
  const auto line = parse_http_request_line(payload);
  if (!line || line->second.empty() || !common::valid_utf8(line->second)) return false;
  out.assign(line->second);
  return true;
}

bool http_user_agent_header_into(Span payload, std::string& out) {
  out.clear();
  if (!parse_http_request_line(payload)) return false;
  const auto ua = header_value_view(payload, "\r\nUser-Agent:");
  if (!ua || ua->empty()) return false;
  out.assign(*ua);
  return true;
}

std::optional<std::string> http_host_header(Span payload) { return owned_text(http_host_header_into, payload); }
std::optional<std::string> http_request_method(Span payload) { return owned_text(http_request_method_into, payload); }
std::optional<std::string> http_request_path(Span payload) { return owned_text(http_request_path_into, payload); }
std::optional<std::string> http_user_agent_header(Span payload) {
  return owned_text(http_user_agent_header_into, payload);
}

std::optional<std::string> tls_record_sni(Span payload) {
  if (payload.size() <= 4) return std::nullopt;
  const auto len = whole_record_length(payload);
  if (!len) return std::nullopt;
  return client_hello_sni(payload.subspan(5), *len);
}

bool tls_record_sni_into(Span payload, std::string& out) {
  out.clear();
  if (payload.size() <= 4) return false;
  const auto len = whole_record_length(payload);
  if (!len) return false;
  return client_hello_sni_into(payload.subspan(5), *len, out);
}

std::optional<TlsVersionAlpn> client_hello_version_alpn(Span body, std::size_t length) {
  const std::size_t c = std::min(length, body.size());
  const Span b = body.first(c);
  const auto block = client_hello_extensions(b, c);
  if (!block) return std::nullopt;
  TlsVersionAlpn out{be16(b, 0), std::nullopt};
  tls::walk_extensions(b, block->first, block->second, [&](std::uint16_t type, Span data) {
    const std::size_t len = data.size();
    if (type == 0x0010 && len >= 2) {
      const std::size_t list_end = std::min<std::size_t>(be16(data, 0) + 2, len);
      // Joined as they are read: a list of the names first cost an
      // allocation on every hello.
      std::string text;
      bool any = false;
      std::size_t p = 2;
      while (p < list_end) {
        const std::size_t n = data[p];
        if (p + 1 + n > list_end) break;
        const std::string_view name = common::as_chars(data.subspan(p + 1, n));
        if (!name.empty() && common::valid_utf8(name)) {
          if (any) text += ',';
          text += name;
          any = true;
        }
        p += 1 + n;
      }
      if (any) out.alpn = std::move(text);
    } else if (type == 0x002B && len >= 1) {
      const std::size_t m = data[0];
      if (m < len) {
        std::uint16_t best = 0;
        for (std::size_t i = 0; i < m / 2; ++i) {
          const std::uint16_t v = be16(data, 1 + 2 * i);
          if (!is_grease(v)) best = std::max(best, v);
        }
        if (best != 0) out.version = best;
      }
    }
  });
  return out;
}

std::optional<TlsVersionAlpn> tls_record_version_alpn(Span payload) {
  const auto body = tls::handshake_body_in_first_record(payload, 1);
  if (!body) return std::nullopt;
  return client_hello_version_alpn(*body, body->size());
}

std::optional<bool> tls_record_has_ech(Span payload) {
  const auto body = tls::handshake_body_in_first_record(payload, 1);
  if (!body || body->size() <= 34) return std::nullopt;
  const Span b = *body;
  const std::size_t c = b.size();
  const auto block = client_hello_extensions(b, c);
  if (!block) return std::nullopt;
  std::size_t off = block->first;
  const std::size_t end = block->second;
  while (off < end) {
    if (off + 4 > end) return std::nullopt;
    const std::uint16_t type = be16(b, off);
    const std::size_t ext_len = be16(b, off + 2);
    if (off + 4 + ext_len > end) return std::nullopt;
    if (type == 0xFE0D) return true;
    off += 4 + ext_len;
  }
  return false;
}

std::optional<std::string> certificate_subject_name(Span payload) {
  std::size_t off = 0;
  for (int record = 0; record < 8 && payload.size() - off >= 5 && payload[off + 1] == 3; ++record) {
    const std::uint8_t type = payload[off];
    const std::size_t body_start = off + 5;
    const std::size_t body_end = std::min(payload.size(), body_start + be16(payload, off + 3));
    off = body_end;
    if (type != 22) continue;
    const Span body = payload.subspan(body_start, body_end - body_start);
    std::size_t m = 0;
    for (int msg = 0; msg < 8 && m + 4 <= body.size(); ++msg) {
      const std::uint8_t htype = body[m];
      const std::size_t hlen = be24(body, m + 1);
      const std::size_t msg_start = m + 4;
      const std::size_t msg_end = std::min(body.size(), msg_start + hlen);
      if (htype == 11) {
        const Span cert_msg = body.subspan(msg_start, msg_end - msg_start);
        if (cert_msg.size() < 6) return std::nullopt;
        const std::size_t cert_len = be24(cert_msg, 3);
        const std::size_t cert_end = std::min(cert_msg.size(), 6 + cert_len);
        return subject_of_certificate(cert_msg.subspan(6, cert_end - 6));
      }
      m = msg_end;
    }
  }
  return std::nullopt;
}

}  // namespace quarnel::protocol
