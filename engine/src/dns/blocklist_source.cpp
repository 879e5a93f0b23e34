#include "dns/blocklist_source.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ascii.h"
#include "common/async_wait.h"
#include "common/atomic_file.h"
#include "common/cross_thread_result.h"
#include "common/file_read.h"
#include "common/http/http_client.h"
#include "common/log.h"
#include "common/utf16.h"
#include "common/utf8.h"
#include "config/ip_address.h"
#include "core/address.h"
#include "dns/doh_provider.h"

namespace quarnel::dns {

namespace asio = boost::asio;

namespace {

constexpr bool is_ascii_white(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_host_address(std::string_view field) noexcept {
  return field == "0.0.0.0" || field == "127.0.0.1" || field == "::" || field == "::1";
}

// The first two fields of a trimmed line; the second is empty when absent.
void first_two_fields(std::string_view line, std::string_view& first, std::string_view& second) {
  const bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::size_t i = 0;
    while (i < line.size() && !is_ascii_white(line[i])) ++i;
    first = line.substr(0, i);
    while (i < line.size() && is_ascii_white(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_ascii_white(line[j])) ++j;
    second = line.substr(i, j - i);
    return;
  }
  const auto words = common::split_unicode_space(line);
  first = words.empty() ? std::string_view() : words[0];
  second = words.size() < 2 ? std::string_view() : words[1];
}

// Calls `f` with the name of every line that lists one, in text order.
template <typename F>
void for_each_listed_name(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = common::trim_unicode_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::string_view address, name;
    first_two_fields(line, address, name);
    if (!is_host_address(address) || name.empty()) continue;
    if (name == "localhost" || name == "localhost.localdomain") continue;
    f(name);
  }
}

}  // namespace

std::shared_ptr<const NameSet> parse_blocklist_text(std::string_view text) {
  // A first pass counts the names and their bytes, so the set is built at its
  // final size: no table or arena regrowth while a million names go in, and
  // no copy when it is finished. A refresh then holds the old set, the text
  // and the new set at its peak, nothing more.
  std::size_t names = 0, bytes = 0;
  for_each_listed_name(text, [&](std::string_view name) {
    ++names;
    bytes += name.size();
  });
  NameSetBuilder builder(names, bytes);
  for_each_listed_name(text, [&](std::string_view name) { builder.add(name); });
  return builder.finish();
}

common::Result<std::size_t> apply_blocklist_download(BlocklistResolver& resolver, std::string_view text,
                                                     std::string_view source_label) {
  auto set = parse_blocklist_text(text);
  const std::size_t count = set->size();
  if (count == 0)
    return common::fail(fmt::format(
        "blocklist fetch from {} parsed to 0 domains ({} bytes — captive portal / error page?); keeping current list "
        "({} entries) and last-good cache",
        source_label, text.size(), blocklist_entry_count(*resolver.remote_list)));
  resolver.remote_list->store(std::move(set));
  LOG_INFO(kBlocklistLogTarget, "Blocklist loaded: {} entries", count);

  const auto path = resolver.cache_path();
  if (!path) return count;
  // Overlapping installations write one after the other, each through its
  // own temporary file, so the cache always holds one whole list.
  std::lock_guard lock(resolver.cache_write_mu);
  auto written = common::write_file_atomic(*path, text);
  if (!written)
    LOG_WARN(kBlocklistLogTarget, "Blocklist cache persist failed at {}: {}", path->string(), written.error().message);
  return count;
}

common::Result<std::size_t> restore_blocklist_cache(BlocklistResolver& resolver, const std::filesystem::path& path) {
  auto bytes = common::read_file_bytes<std::string>(path, kMaxBlocklistBodyBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A second copy of the text only when it needs mending.
  auto set = common::valid_utf8(*bytes) ? parse_blocklist_text(*bytes)
                                        : parse_blocklist_text(common::utf8_lossy(*bytes));
  const std::size_t count = set->size();
  if (count != 0) resolver.remote_list->store(std::move(set));
  return count;
}

// --- HTTP ------------------------------------------------------------------

common::Result<std::shared_ptr<BlocklistHttpClient>> BlocklistHttpClient::create(Options options) {
  if (!common::curl_global()) return common::fail("libcurl could not be initialised");
  return std::shared_ptr<BlocklistHttpClient>(new BlocklistHttpClient(options));
}

common::Result<HttpResponse> BlocklistHttpClient::get(const std::string& url) const {
  common::HttpRequest request;
  request.url = url;
  request.timeout = options_.timeout;
  request.max_body_bytes = options_.max_body_bytes;
  request.accept_encoding = true;  // any encoding libcurl can decode
  request.allow_peer = options_.allow_peer;
  auto response = common::http_perform(request);
  if (response) return std::move(*response);
  switch (response.error().kind) {
    case common::HttpFailure::Kind::Setup: return common::fail(response.error().message);
    case common::HttpFailure::Kind::BodyTooLarge:
      return common::fail(fmt::format("error decoding response body: body exceeds the {}-byte limit for {}",
                                      options_.max_body_bytes, url));
    default: return common::fail(fmt::format("error sending request for url ({}): {}", url, response.error().message));
  }
}

bool is_public_peer(int family, const std::uint8_t* address) {
  if (family == AF_INET) {
    return !core::is_internal_or_reserved_address(
        config::IpAddress::v4(address[0], address[1], address[2], address[3]));
  }
  if (family == AF_INET6) {
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), address, octets.size());
    return !core::is_internal_or_reserved_address(config::IpAddress::v6(octets));
  }
  return false;
}

Task<common::Result<HttpResponse>> BlocklistHttpClient::fetch(std::string url) const {
  auto outer = co_await asio::this_coro::executor;
  // The cross-thread hand-over wants a strand.
  co_return co_await asio::co_spawn(
      asio::make_strand(outer),
      [](BlocklistHttpClient client, std::string target) -> Task<common::Result<HttpResponse>> {
        using Slot = common::CrossThreadResult<common::Result<HttpResponse>>;
        auto slot = Slot::create(co_await asio::this_coro::executor);
        std::thread([slot, client, target] { slot->deliver(client.get(target)); }).detach();
        // The transfer ends itself within its time-out; a little grace on top.
        const auto outcome =
            co_await slot->wait(std::chrono::steady_clock::now() + client.options_.timeout + std::chrono::seconds(5));
        if (outcome != Slot::Outcome::Ready)
          co_return common::fail(fmt::format("error sending request for url ({}): operation timed out", target));
        co_return slot->take();
      }(*this, std::move(url)),
      asio::use_awaitable);
}

namespace {

// The charset parameter of a Content-Type header, lower case; empty when none.
std::string content_type_charset(const std::string& content_type) {
  const std::string type = common::ascii_lowercase(content_type);
  const auto at = type.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(type).substr(at + 8);
  rest = rest.substr(0, rest.find(';'));
  rest = common::trim_ascii_space(rest);
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
  return std::string(rest);
}

bool starts_with_bom(std::string_view body) {
  return body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF");
}

}  // namespace

std::string decode_http_body(const HttpResponse& response) {
  const std::string_view body = response.body;
  auto starts = [&](std::string_view p) { return body.substr(0, p.size()) == p; };
  auto utf16 = [&](bool big_endian) {
    std::u16string units;
    units.reserve((body.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < body.size(); i += 2) {
      const auto a = static_cast<std::uint8_t>(body[i]), b = static_cast<std::uint8_t>(body[i + 1]);
      units.push_back(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
    }
    std::string out = common::utf16_to_utf8_lossy(units);
    if (body.size() % 2 != 0) out += "\xEF\xBF\xBD";
    return out;
  };
  if (starts("\xEF\xBB\xBF")) return common::utf8_lossy(body.substr(3));
  if (starts("\xFF\xFE")) return utf16(false);
  if (starts("\xFE\xFF")) return utf16(true);
  const std::string charset = content_type_charset(response.content_type);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "windows-1252") {
    std::string out;
    out.reserve(body.size());
    for (char c : body) common::append_utf8(out, static_cast<unsigned char>(c));
    return out;
  }
  if (charset == "utf-16le" || charset == "utf-16be") {
    return decode_http_body(HttpResponse{response.status, "", std::string(charset == "utf-16le" ? "\xFF\xFE" : "\xFE\xFF") +
                                                                  std::string(body)});
  }
  return common::utf8_lossy(body);
}

std::string decode_http_body(HttpResponse&& response) {
  // The usual list is UTF-8 already: hand the body over instead of holding
  // a second copy of a list that may run to tens of megabytes.
  if (!starts_with_bom(response.body) && common::valid_utf8(response.body)) {
    const std::string charset = content_type_charset(response.content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return std::move(response.body);
  }
  return decode_http_body(static_cast<const HttpResponse&>(response));
}

Task<std::optional<std::string>> download_blocklist_source(std::string url,
                                                           std::shared_ptr<BlocklistHttpClient> client) {
  LOG_INFO(kBlocklistLogTarget, "Blocklist refresh: downloading {}", url);
  auto response = co_await client->fetch(url);
  if (!response) {
    LOG_WARN(kBlocklistLogTarget, "Blocklist feed {}: {}", url, response.error().message);
    co_return std::nullopt;
  }
  if (response->status < 200 || response->status > 299) {
    LOG_WARN(kBlocklistLogTarget, "Blocklist feed {}: {}", url, common::http_status_error(response->status, url));
    co_return std::nullopt;
  }
  co_return decode_http_body(std::move(*response));
}

std::chrono::seconds blocklist_backoff_delay(std::uint32_t failures, std::uint64_t interval_secs) {
  const std::uint32_t n = std::clamp<std::uint32_t>(failures, 1, 5);
  std::uint64_t delay = std::min<std::uint64_t>(std::uint64_t{120} << (n - 1), 1800);
  delay = std::min(delay, interval_secs);
  return std::chrono::seconds(delay);
}

namespace {

Task<common::Result<std::size_t>> refresh_attempt(const std::string& url, BlocklistResolver& resolver) {
  LOG_INFO(kBlocklistLogTarget, "Blocklist refresh: downloading {}", url);
  auto response = co_await resolver.client->fetch(url);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) co_return common::fail(common::http_status_error(response->status, url));
  const std::string text = decode_http_body(std::move(*response));
  co_return apply_blocklist_download(resolver, text, url);
}

}  // namespace

Task<void> run_blocklist_refresh(std::string url, common::CancellationToken cancel,
                                 std::shared_ptr<BlocklistResolver> resolver, std::uint64_t interval_secs) {
  return run_blocklist_refresh(std::move(url), std::move(cancel), std::move(resolver), interval_secs,
                               BlocklistRefreshOptions{});
}

Task<void> run_blocklist_refresh(std::string url, common::CancellationToken cancel,
                                 std::shared_ptr<BlocklistResolver> resolver, std::uint64_t interval_secs,
                                 BlocklistRefreshOptions options) {
  auto wait = options.wait ? options.wait
                           : [](std::chrono::seconds delay, const common::CancellationToken& token) -> Task<bool> {
                               return common::wait_or_cancel(delay, token);
                             };
  std::uint32_t failures = 0;
  std::chrono::seconds next_delay{60};
  for (;;) {
    if (co_await wait(next_delay, cancel)) co_return;
    if (!resolver->client) {
      LOG_WARN(kBlocklistLogTarget, "Blocklist refresh skipped: no HTTP client (init failed earlier)");
      failures = 0;
      next_delay = std::chrono::seconds(interval_secs);
      continue;
    }
    auto installed = co_await refresh_attempt(url, *resolver);
    if (!installed) {
      ++failures;
      if (failures == 1 || failures % 8 == 0)
        LOG_WARN(kBlocklistLogTarget, "Blocklist refresh failed (attempt {}, retrying with backoff): {}", failures,
                 installed.error().message);
      else
        LOG_DEBUG(kBlocklistLogTarget, "Blocklist refresh failed (attempt {}): {}", failures,
                  installed.error().message);
      next_delay = blocklist_backoff_delay(failures, interval_secs);
      continue;
    }
    if (failures != 0)
      LOG_INFO(kBlocklistLogTarget, "Blocklist refresh recovered after {} failed attempt(s)", failures);
    failures = 0;
    next_delay = std::chrono::seconds(interval_secs);
  }
}

}  // namespace quarnel::dns
