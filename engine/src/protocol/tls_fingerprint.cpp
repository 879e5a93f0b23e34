#include "protocol/tls_fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/hash_mix.h"
#include "common/utf8.h"
#include "protocol/md_ctx.h"
#include "protocol/tls_handshake.h"
#include "protocol/wire_read.h"

namespace quarnel::protocol {
namespace {

using tls::client_hello_extensions;
using tls::handshake_body_in_first_record;
using tls::walk_extensions;

enum : std::uint16_t {
  kExtServerName = 0x0000,
  kExtSupportedGroups = 0x000A,
  kExtEcPointFormats = 0x000B,
  kExtSignatureAlgorithms = 0x000D,
  kExtAlpn = 0x0010,
  kExtSupportedVersions = 0x002B,
};

// Fetched once: OpenSSL 3 looks the algorithm up again on every implicit use,
// which would cost more than hashing a fingerprint text.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* md5_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

// One digest context per thread, kept between hashes: EVP_Digest makes and
// frees a context on every call, two heap allocations a hash where reusing
// one leaves one.
EVP_MD_CTX* thread_md_ctx() {
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// The digests of the texts this thread hashed last. The hellos of one
// program, and of most programs on a machine, carry the same few cipher,
// extension and group lists, so the same fingerprint texts come again and
// again, and hashing them (an MD5 for JA3, two SHA-256 for JA4) costs more
// than the rest of a fingerprint. A text is found by a hash of its bytes in
// a small direct-mapped table and compared whole, so a hit is the digest of
// exactly that text. Slots keep their buffers: once their texts have been
// seen, hellos are fingerprinted without an allocation or a digest.
class DigestMemo {
 public:
  static constexpr std::size_t kSlots = 64;
  // Longer texts (hundreds of suites) are hashed each time, not kept.
  static constexpr std::size_t kMaxText = 1024;

  // The full digest of `text` in hexadecimal, or nothing when the digest fails.
  std::optional<std::string_view> hex(const EVP_MD* md, std::string_view text) {
    if (md == nullptr) return std::nullopt;
    if (text.size() > kMaxText) {
      if (!compute(md, text, scratch_)) return std::nullopt;
      return view(scratch_);
    }
    Slot& s = slots_[hash(text) % kSlots];
    if (s.md == md && s.text == text) return view(s.digest);
    s.md = nullptr;
    if (!compute(md, text, s.digest)) return std::nullopt;
    if (s.text.capacity() < kFirstCapacity) s.text.reserve(kFirstCapacity);
    s.text.assign(text);
    s.md = md;
    return view(s.digest);
  }

 private:
  static constexpr std::size_t kFirstCapacity = 256;
  struct Hex {
    std::array<char, 2 * EVP_MAX_MD_SIZE> chars{};
    std::size_t size = 0;
  };
  struct Slot {
    const EVP_MD* md = nullptr;  // null: empty
    std::string text;
    Hex digest;
  };

  static std::string_view view(const Hex& h) noexcept { return {h.chars.data(), h.size}; }

  static std::uint64_t hash(std::string_view text) noexcept {
    std::uint64_t h = text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, text.data() + i, 8);
      h = common::mix64(h ^ w);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, text.data() + i, text.size() - i);
    return common::mix64(h ^ tail ^ 0x9E3779B97F4A7C15ull);
  }

  static bool compute(const EVP_MD* md, std::string_view text, Hex& out) {
    EVP_MD_CTX* ctx = thread_md_ctx();
    if (ctx == nullptr) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &len) != 1)
      return false;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
      out.chars[2 * i] = kDigits[digest[i] >> 4];
      out.chars[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out.size = 2 * std::size_t{len};
    return true;
  }

  std::array<Slot, kSlots> slots_;
  Hex scratch_;
};

// Appends the first `bytes` bytes of the digest of `text` to `out` as
// lower-case hexadecimal; nothing when the digest fails.
void append_digest_hex(std::string& out, const EVP_MD* md, std::string_view text, std::size_t bytes) {
  thread_local DigestMemo memo;
  if (const auto hex = memo.hex(md, text)) out += hex->substr(0, 2 * bytes);
}

std::string digest_hex(const EVP_MD* md, std::string_view text, std::size_t bytes) {
  std::string out;
  out.reserve(2 * bytes);
  append_digest_hex(out, md, text, bytes);
  return out;
}

// The buffer in which the functions that return an owned fingerprint build
// it: the result is then copied once, at its final size.
std::string& result_scratch() {
  thread_local std::string text;
  return text;
}

// The text `into(args..., buffer)` wrote, as an owned copy, or nothing.
template <typename Into, typename... Args>
std::optional<std::string> owned_result(Into into, Args... args) {
  std::string& text = result_scratch();
  if (!into(args..., text)) return std::nullopt;
  return text;
}

// The lists and the text a fingerprint is built from, kept per thread
// between hellos: a ClientHello's lists grow item by item, and made anew for
// every hello they would cost a dozen allocations each time.
struct FingerprintScratch {
  std::array<std::vector<std::uint16_t>, 4> lists;
  std::string text;
};
FingerprintScratch& fingerprint_scratch() {
  thread_local FingerprintScratch scratch;
  for (auto& list : scratch.lists) list.clear();
  scratch.text.clear();
  return scratch;
}

// Lists are written straight into one string: fingerprints run on the first
// packet of every TLS flow, so no per-item allocations.
void append_dec(std::string& out, unsigned v) {
  char buf[8];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}
void append_hex4(std::string& out, std::uint16_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  out += digits[v >> 12];
  out += digits[(v >> 8) & 15];
  out += digits[(v >> 4) & 15];
  out += digits[v & 15];
}
template <typename List>
void append_list(std::string& out, const List& items, char sep, void (*one)(std::string&, std::uint16_t)) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    one(out, items[i]);
  }
}
void dec16(std::string& out, std::uint16_t v) { append_dec(out, v); }

void append_two_digits(std::string& out, std::size_t n) {
  n = std::min<std::size_t>(n, 99);
  out += static_cast<char>('0' + n / 10);
  out += static_cast<char>('0' + n % 10);
}

// Appends the 12-digit hash of the lists' text, or zeros for an empty
// `list`; `text` is the caller's buffer for that text.
void append_hash12_or_zeros(std::string& out, std::string& text, const std::vector<std::uint16_t>& list,
                            const std::vector<std::uint16_t>& after) {
  if (list.empty()) {
    out += kEmptyHash12;
    return;
  }
  text.clear();
  append_list(text, list, ',', append_hex4);
  if (!after.empty()) {
    text += '_';
    append_list(text, after, ',', append_hex4);
  }
  append_digest_hex(out, sha256_md(), text, 6);
}

// Cipher suites of a ClientHello body: offset of the list and its byte length.
struct SuiteBlock {
  std::size_t start;
  std::size_t length;
};
std::optional<SuiteBlock> cipher_suites(Span b) {
  const std::size_t h = b.size();
  if (h <= 34) return std::nullopt;
  const std::size_t s = b[34];
  if (h < s + 37) return std::nullopt;
  const std::size_t c = be16(b, 35 + s);
  if (c % 2 != 0 || h < s + 37 + c) return std::nullopt;
  return SuiteBlock{37 + s, c};
}

}  // namespace

std::string sha256_hex12(std::string_view text) { return digest_hex(sha256_md(), text, 6); }
std::string md5_hex(std::string_view text) { return digest_hex(md5_md(), text, 16); }

std::string_view tls_version_code(std::uint16_t version) {
  switch (version) {
    case 0x0304: return "13";
    case 0x0303: return "12";
    case 0x0302: return "11";
    case 0x0301: return "10";
    case 0x0300: return "s3";
    case 0x0002: return "s2";
    default: return "00";
  }
}

std::string ja4_alpn_code(std::optional<Span> alpn) {
  if (!alpn || alpn->empty()) return "00";
  const auto alnum = [](std::uint8_t c) { return common::is_ascii_alnum(static_cast<char>(c)); };
  const std::uint8_t first = alpn->front(), last = alpn->back();
  if (alnum(first) && alnum(last)) return {static_cast<char>(first), static_cast<char>(last)};
  const std::string hex = common::hex_encode(*alpn);
  return {hex.front(), hex.back()};
}

bool ja3_fingerprint_into(Span b, std::string& out) {
  out.clear();
  const auto suites = cipher_suites(b);
  if (!suites) return false;
  const std::size_t h = b.size();
  FingerprintScratch& scratch = fingerprint_scratch();
  auto& [ciphers, extensions, groups, formats] = scratch.lists;
  for (std::size_t i = 0; i < suites->length; i += 2) ciphers.push_back(be16(b, suites->start + i));

  const std::size_t comp_at = suites->start + suites->length;
  if (comp_at >= h) return false;
  const std::size_t ext_len_at = comp_at + 1 + b[comp_at];
  if (ext_len_at + 2 <= h) {
    const std::size_t e = be16(b, ext_len_at);
    const std::size_t start = ext_len_at + 2;
    if (e >= 4 && start + e <= h) {
      walk_extensions(b, start, start + e, [&](std::uint16_t type, Span data) {
        extensions.push_back(type);
        if (type == kExtSupportedGroups && data.size() > 1) {
          const std::size_t g = be16(data, 0);
          if (g + 2 <= data.size()) {
            for (std::size_t i = 0; i + 1 < g; i += 2) groups.push_back(be16(data, 2 + i));
          }
        } else if (type == kExtEcPointFormats && !data.empty()) {
          const std::size_t n = data[0];
          if (n < data.size()) {
            for (std::size_t i = 0; i < n; ++i) formats.push_back(data[1 + i]);
          }
        }
      });
    }
  }
  std::string& text = scratch.text;
  append_dec(text, be16(b, 0));
  for (const auto* list : {&ciphers, &extensions, &groups, &formats}) {
    text += ',';
    append_list(text, *list, '-', dec16);
  }
  append_digest_hex(out, md5_md(), text, 16);
  return true;
}

std::optional<std::string> ja3_fingerprint(Span b) { return owned_result(ja3_fingerprint_into, b); }

bool tls_record_ja3_into(Span payload, std::string& out) {
  out.clear();
  const auto body = handshake_body_in_first_record(payload, 1);
  if (!body) return false;
  return ja3_fingerprint_into(*body, out);
}

std::optional<std::string> tls_record_ja3(Span payload) { return owned_result(tls_record_ja3_into, payload); }

bool ja4_fingerprint_into(Span b, char protocol_letter, std::string& out) {
  out.clear();
  const auto suites = cipher_suites(b);
  if (!suites) return false;
  const std::size_t h = b.size();
  FingerprintScratch& scratch = fingerprint_scratch();
  auto& ciphers = scratch.lists[0];
  auto& extensions = scratch.lists[1];
  auto& sigalgs = scratch.lists[2];
  for (std::size_t i = 0; i < suites->length; i += 2) {
    const std::uint16_t v = be16(b, suites->start + i);
    if (!is_grease(v)) ciphers.push_back(v);
  }
  const std::size_t comp_at = suites->start + suites->length;
  if (comp_at >= h) return false;
  const std::size_t ext_len_at = comp_at + 1 + b[comp_at];
  if (ext_len_at + 2 > h) return false;
  const std::size_t start = ext_len_at + 2;
  const std::size_t end = start + be16(b, ext_len_at);
  if (end > h) return false;

  bool has_sni = false;
  std::size_t ext_count = 0;
  std::optional<Span> alpn;
  std::optional<std::uint16_t> best_version;
  walk_extensions(b, start, end, [&](std::uint16_t type, Span data) {
    if (is_grease(type)) return;
    ++ext_count;
    switch (type) {
      case kExtServerName:
        has_sni = true;
        return;
      case kExtAlpn:
        if (data.size() >= 3 && data[2] != 0 && 3u + data[2] <= data.size()) alpn = data.subspan(3, data[2]);
        return;
      case kExtSignatureAlgorithms:
        if (data.size() >= 2) {
          const std::size_t n = be16(data, 0);
          if (n + 2 <= data.size()) {
            for (std::size_t i = 0; i + 1 < n; i += 2) {
              const std::uint16_t v = be16(data, 2 + i);
              if (!is_grease(v)) sigalgs.push_back(v);
            }
          }
        }
        break;
      case kExtSupportedVersions:
        if (!data.empty() && data[0] < data.size()) {
          const std::size_t m = data[0];
          for (std::size_t i = 0; i + 1 < m; i += 2) {
            const std::uint16_t v = be16(data, 1 + i);
            if (!is_grease(v)) best_version = std::max(best_version.value_or(0), v);
          }
        }
        break;
      default:
        break;
    }
    extensions.push_back(type);
  });

  const std::uint16_t version = best_version.value_or(be16(b, 0));
  out += protocol_letter;
  out += tls_version_code(version);
  out += has_sni ? 'd' : 'i';
  append_two_digits(out, ciphers.size());
  append_two_digits(out, ext_count);
  out += ja4_alpn_code(alpn);
  out += '_';
  std::ranges::sort(ciphers);
  append_hash12_or_zeros(out, scratch.text, ciphers, {});
  out += '_';
  std::ranges::sort(extensions);
  append_hash12_or_zeros(out, scratch.text, extensions, sigalgs);
  return true;
}

std::optional<std::string> ja4_fingerprint(Span b, char protocol_letter) {
  return owned_result(ja4_fingerprint_into, b, protocol_letter);
}

bool tls_record_ja4_into(Span payload, std::string& out) {
  out.clear();
  const auto body = handshake_body_in_first_record(payload, 1);
  if (!body) return false;
  return ja4_fingerprint_into(*body, 't', out);
}

std::optional<std::string> tls_record_ja4(Span payload) { return owned_result(tls_record_ja4_into, payload); }

bool ja3s_fingerprint_into(Span payload, std::string& out) {
  out.clear();
  const auto head = tls::server_hello_head(payload);
  if (!head) return false;
  const Span b = head->body;
  const std::size_t h = b.size();
  const std::size_t s = head->session_id_len;
  FingerprintScratch& scratch = fingerprint_scratch();
  auto& extensions = scratch.lists[0];
  if (h >= s + 40) {
    const std::size_t e = be16(b, s + 38);
    const std::size_t start = s + 40;
    if (start + e <= h && e >= 4) {
      walk_extensions(b, start, start + e, [&](std::uint16_t type, Span) { extensions.push_back(type); });
    }
  }
  std::string& text = scratch.text;
  append_dec(text, be16(b, 0));
  text += ',';
  append_dec(text, be16(b, 35 + s));
  text += ',';
  append_list(text, extensions, '-', dec16);
  append_digest_hex(out, md5_md(), text, 16);
  return true;
}

std::optional<std::string> ja3s_fingerprint(Span payload) { return owned_result(ja3s_fingerprint_into, payload); }

bool ja4s_fingerprint_into(Span payload, std::string& out) {
  out.clear();
  const auto head = tls::server_hello_head(payload);
  if (!head) return false;
  const Span b = head->body;
  const std::size_t h = b.size();
  const std::size_t s = head->session_id_len;
  std::uint16_t version = be16(b, 0);
  const std::uint16_t cipher = be16(b, 35 + s);
  FingerprintScratch& scratch = fingerprint_scratch();
  auto& extensions = scratch.lists[0];
  std::optional<Span> alpn;
  if (h >= s + 40) {
    const std::size_t start = s + 40;
    const std::size_t end = start + be16(b, s + 38);
    if (end > h) return false;
    walk_extensions(b, start, end, [&](std::uint16_t type, Span data) {
      if (is_grease(type)) return;
      extensions.push_back(type);
      if (type == kExtSupportedVersions && data.size() >= 2) {
        const std::uint16_t v = be16(data, 0);
        if (!is_grease(v)) version = v;
      } else if (type == kExtAlpn && data.size() >= 3 && data[2] != 0 && 3u + data[2] <= data.size()) {
        alpn = data.subspan(3, data[2]);
      }
    });
  }
  out += 't';
  out += tls_version_code(version);
  append_two_digits(out, extensions.size());
  out += ja4_alpn_code(alpn);
  out += '_';
  append_hex4(out, cipher);
  out += '_';
  append_hash12_or_zeros(out, scratch.text, extensions, {});
  return true;
}

std::optional<std::string> ja4s_fingerprint(Span payload) { return owned_result(ja4s_fingerprint_into, payload); }

bool client_hello_sni_into(Span m, std::size_t length, std::string& out) {
  out.clear();
  length = std::min(length, m.size());
  if (length <= 3 || m[0] != 1) return false;
  const std::size_t h = be24(m, 1);
  if (length < h + 4 || h <= 34) return false;
  const Span b = m.subspan(4, h);
  const auto block = client_hello_extensions(b, h);
  if (!block) return false;

  bool found = false;
  walk_extensions(b, block->first, block->second, [&](std::uint16_t type, Span data) {
    if (found || type != kExtServerName || data.size() <= 4 || data[2] != 0) return;
    const std::size_t n = be16(data, 3);
    if (n + 5 > data.size()) return;
    std::string_view text(reinterpret_cast<const char*>(data.data() + 5), n);
    if (!common::valid_utf8(text)) return;
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    out.assign(text);
    common::ascii_lowercase_in_place(out);
    found = true;
  });
  return found;
}

std::optional<std::string> client_hello_sni(Span m, std::size_t length) {
  return owned_result(client_hello_sni_into, m, length);
}

}  // namespace quarnel::protocol
