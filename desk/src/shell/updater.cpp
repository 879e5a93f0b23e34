#include "shell/updater.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/cross_thread_result.h"
#include "common/http/http_client.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/typed_read.h"
#include "os/paths.h"
#include "shell/app_context.h"
#include "shell/minisign.h"
#include "shell/update_package.h"

namespace quarnel::shell {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kUpdaterLogTarget = "updater";
}  // namespace

// ---- versions ---------------------------------------------------------------

namespace {

constexpr std::size_t kMaxVersionText = 256;

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return common::is_ascii_alnum(c) || c == '-'; });
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), common::is_ascii_digit);
}

std::optional<std::uint64_t> version_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<std::string> release_version_in_comment(std::string_view comment) {
  if (!comment.starts_with(kReleaseCommentPrefix)) return std::nullopt;
  comment.remove_prefix(kReleaseCommentPrefix.size());
  const std::string_view version = comment.substr(0, comment.find_first_of(" \t"));
  if (!parse_semantic_version(version)) return std::nullopt;
  return std::string(version);
}

std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

UpdateResult<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(fmt::format("\"{}\" is not a semantic version", text.substr(0, kMaxVersionText)));
  };
  if (text.size() > kMaxVersionText) return bad();
  SemanticVersion v;
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!identifier_chars(id)) return bad();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return bad();
  const auto a = version_number(core[0]), b = version_number(core[1]), c = version_number(core[2]);
  if (!a || !b || !c) return bad();
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A version without a pre-release ranks above the same one with one.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // No leading zeros: the longer number is the larger.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

// ---- release dates ----------------------------------------------------------

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

std::optional<int> digits_at(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!common::is_ascii_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

UpdateResult<ReleaseDate> parse_release_date(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(fmt::format("\"{}\" is not an RFC 3339 date", text.substr(0, kMaxVersionText)));
  };
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (text.size() < 20 || text.size() > 64) return bad();
  const auto y = digits_at(text, 0, 4), mo = digits_at(text, 5, 2), d = digits_at(text, 8, 2);
  const auto h = digits_at(text, 11, 2), mi = digits_at(text, 14, 2), s = digits_at(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':')
    return bad();
  ReleaseDate r{*y, *mo, *d, *h, *mi, *s, 0, 0};
  if (r.month < 1 || r.month > 12 || r.day < 1 || r.day > days_in(r.year, r.month) || r.hour > 23 ||
      r.minute > 59 || r.second > 60)
    return bad();
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t n = 0;
    std::uint32_t ns = 0;
    while (at < text.size() && common::is_ascii_digit(text[at])) {
      if (n < 9) ns = ns * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return bad();
    for (std::size_t i = n; i < 9; ++i) ns *= 10;
    r.nanosecond = ns;
  }
  if (at >= text.size()) return bad();
  if (text[at] == 'Z' || text[at] == 'z') {
    if (at + 1 != text.size()) return bad();
    return r;
  }
  if ((text[at] != '+' && text[at] != '-') || at + 6 != text.size() || text[at + 3] != ':') return bad();
  const auto oh = digits_at(text, at + 1, 2), om = digits_at(text, at + 4, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return bad();
  r.offset_seconds = (*oh * 3600 + *om * 60) * (text[at] == '-' ? -1 : 1);
  return r;
}

std::string release_date_text(const ReleaseDate& date) {
  std::string fraction = fmt::format("{:09}", date.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  const int off = date.offset_seconds < 0 ? -date.offset_seconds : date.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", date.year, date.month, date.day,
                     date.hour, date.minute, date.second, fraction, date.offset_seconds < 0 ? '-' : '+', off / 3600,
                     off / 60 % 60, off % 60);
}

// ---- the manifest -----------------------------------------------------------

namespace {

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
};

const common::RecordSpec<Manifest>& record_spec(common::Tag<Manifest>) {
  using common::Presence;
  static const auto spec = common::RecordSpec<Manifest>("Manifest")
                               .field("version", &Manifest::version, Presence::required)
                               .field("notes", &Manifest::notes)
                               .field("date", &Manifest::date)
                               .field("url", &Manifest::url, Presence::required)
                               .field("signature", &Manifest::signature, Presence::required);
  return spec;
}

UpdateResult<void> require_https(const std::string& url) {
  auto parts = common::parse_url(url);
  if (!parts) return std::unexpected(fmt::format("{} is not a URL: {}", common::mask_url_secrets(url), parts.error()));
  if (parts->scheme != "https") return std::unexpected(fmt::format("{} is not an https URL", common::mask_url_secrets(url)));
  if (parts->host.empty()) return std::unexpected(fmt::format("{} names no host", common::mask_url_secrets(url)));
  return {};
}

}  // namespace

// ---- the updater ------------------------------------------------------------

struct UpdaterCore {
  std::vector<std::string> endpoints;
  MinisignKey key;
  SemanticVersion current;
  std::filesystem::path program_dir;
  UpdaterOptions options;
};

namespace {

struct Fetched {
  long status = 0;
  std::string body;
};

// The least a transfer must move; none for a small answer like the manifest.
struct LowSpeed {
  std::size_t bytes_per_second = 0;
  std::chrono::seconds window{0};
};

UpdateResult<Fetched> fetch(const UpdaterCore& core, const std::string& url, std::size_t cap,
                            std::chrono::milliseconds timeout, const ChunkFn& on_chunk, const AbortFlag& abort,
                            LowSpeed low_speed) {
  if (auto ok = require_https(url); !ok) return std::unexpected(std::move(ok.error()));
  const std::string shown = common::mask_url_secrets(url);
  common::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.max_body_bytes = cap;
  request.user_agent = fmt::format("quarnel-desk/{}", core.current.text());
  request.ca_pem = core.options.ca_pem;
  request.abort = abort;
  request.on_chunk = on_chunk;
  request.low_speed_bytes = low_speed.bytes_per_second;
  request.low_speed_window = low_speed.window;
  auto response = common::http_perform(request);
  if (!response) {
    if (response.error().kind == common::HttpFailure::Kind::BodyTooLarge)
      return std::unexpected(fmt::format("the answer of {} exceeds {} bytes", shown, cap));
    if (response.error().too_slow)
      return std::unexpected(fmt::format("the transfer from {} stayed under {} bytes a second for {} seconds and was stopped",
                                         shown, low_speed.bytes_per_second, low_speed.window.count()));
    return std::unexpected(fmt::format("request to {} failed: {}", shown, response.error().message));
  }
  if (response->status < 200 || response->status > 299)
    return std::unexpected(common::http_status_error(response->status, shown));
  return Fetched{response->status, std::move(response->body)};
}

// The package's bytes against the signature, and the version the release
// was signed for against the offered one: every package the release key
// ever signed verifies, so without the signed version an old one replayed
// under a newer manifest would install.
UpdateResult<void> verify_package(const UpdaterCore& core, const std::string& signature_text,
                                  std::string_view offered_version, std::string_view bytes) {
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return std::unexpected(std::move(sig.error()));
  if (auto ok = minisign_verify(core.key, *sig, common::as_bytes(bytes)); !ok) return ok;
  const auto signed_version = release_version_in_comment(sig->trusted_comment);
  if (!signed_version)
    return std::unexpected(fmt::format("the package's signed comment names no release version (\"{}\")",
                                       sig->trusted_comment.substr(0, kMaxVersionText)));
  if (*signed_version != offered_version)
    return std::unexpected(fmt::format("the package is signed as version {}, not the offered {}",
                                       signed_version->substr(0, kMaxVersionText), offered_version));
  return {};
}

// Runs `work` on a thread of its own and waits for it on a strand of the
// caller's executor; a wait that ends first (the limit, or the caller's
// cancellation) raises `abort` so the work ends too.
template <typename T, typename Work>
common::Task<UpdateResult<T>> off_runtime(Work work, std::chrono::milliseconds limit, AbortFlag abort) {
  auto outer = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(outer),
      [](Work job, std::chrono::milliseconds within, AbortFlag flag) -> common::Task<UpdateResult<T>> {
        using Slot = common::CrossThreadResult<UpdateResult<T>>;
        auto slot = Slot::create(co_await asio::this_coro::executor);
        std::thread([slot, job = std::move(job)]() mutable { slot->deliver(job()); }).detach();
        const auto outcome = co_await slot->wait(std::chrono::steady_clock::now() + within);
        if (outcome == Slot::Outcome::Ready) co_return slot->take();
        flag->store(true);
        if (outcome == Slot::Outcome::TimedOut) co_return std::unexpected(std::string("the update operation timed out"));
        co_return std::unexpected(std::string("the update operation was cancelled"));
      }(std::move(work), limit, std::move(abort)),
      asio::use_awaitable);
}

// Room for the work's own time limit to fire first.
constexpr std::chrono::seconds kGrace{10};
// Writing and syncing the shipped files.
constexpr std::chrono::minutes kInstallLimit{10};

}  // namespace

const std::vector<std::string>& Updater::endpoints() const { return core_->endpoints; }
const SemanticVersion& Updater::current_version() const { return core_->current; }

UpdateResult<std::optional<Update>> Updater::offer_from_manifest(std::string_view text) const {
  auto manifest = common::read_json<Manifest>(text);
  if (!manifest) return std::unexpected("the release manifest is malformed: " + manifest.error().full_text());
  auto version = parse_semantic_version(manifest->version);
  if (!version) return std::unexpected("the release manifest is malformed: " + version.error());
  Update update;
  update.core_ = core_;
  update.version_text_ = manifest->version;
  update.version_ = std::move(*version);
  update.notes_ = std::move(manifest->notes);
  if (manifest->date) {
    auto date = parse_release_date(*manifest->date);
    if (!date) return std::unexpected("the release manifest is malformed: " + date.error());
    update.date_ = *date;
    update.date_text_ = std::move(manifest->date);
  }
  if (auto ok = require_https(manifest->url); !ok)
    return std::unexpected("the release manifest is malformed: the package URL " + ok.error());
  update.url_ = std::move(manifest->url);
  auto signature = common::base64_decode(manifest->signature);
  if (!signature) return std::unexpected(std::string("the release manifest is malformed: the signature is not Base64"));
  update.signature_ = std::string(common::as_chars(*signature));
  if (auto sig = parse_minisign_signature(update.signature_); !sig)
    return std::unexpected("the release manifest is malformed: " + sig.error());
  if (compare_versions(update.version_, core_->current) <= 0) return std::optional<Update>();
  return std::optional<Update>(std::move(update));
}

UpdateResult<std::optional<Update>> Updater::check(const AbortFlag& abort) const {
  std::string last_error = "no update endpoint is configured";
  for (const auto& endpoint : core_->endpoints) {
    auto fetched =
        fetch(*core_, endpoint, core_->options.max_manifest_bytes, core_->options.manifest_timeout, {}, abort, {});
    if (!fetched) {
      last_error = std::move(fetched.error());
      continue;
    }
    if (fetched->status == 204) return std::optional<Update>();
    auto offer = offer_from_manifest(fetched->body);
    if (offer) return offer;
    last_error = std::move(offer.error());
  }
  return std::unexpected(std::move(last_error));
}

common::Task<UpdateResult<std::optional<Update>>> Updater::check_async() const {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  const auto limit =
      core_->options.manifest_timeout * static_cast<long>(std::max<std::size_t>(1, core_->endpoints.size())) + kGrace;
  // Built outside the co_await: g++ 12 destroys a lambda made inside one twice.
  auto work = [updater = *this, abort] { return updater.check(abort); };
  auto result = co_await off_runtime<std::optional<Update>>(std::move(work), limit, abort);
  co_return result;
}

UpdateResult<std::string> Update::download(const ChunkFn& on_chunk, const AbortFlag& abort) const {
  auto fetched = fetch(*core_, url_, core_->options.max_package_bytes, core_->options.package_timeout, on_chunk, abort,
                       LowSpeed{core_->options.package_min_bytes_per_second, core_->options.package_stall_window});
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (auto ok = verify_package(*core_, signature_, version_text_, fetched->body); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::move(fetched->body);
}

common::Task<UpdateResult<std::string>> Update::download_async(ChunkFn on_chunk) const {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto work = [update = *this, chunks = std::move(on_chunk), abort] { return update.download(chunks, abort); };
  auto result = co_await off_runtime<std::string>(std::move(work), core_->options.package_timeout + kGrace, abort);
  co_return result;
}

UpdateResult<void> Update::install(std::string_view package) const {
  // Whatever a manifest claimed on the way here: never an older or equal version.
  if (compare_versions(version_, core_->current) <= 0)
    return std::unexpected(
        fmt::format("version {} is not newer than the running {}", version_.text(), core_->current.text()));
  if (auto ok = verify_package(*core_, signature_, version_text_, package); !ok)
    return std::unexpected(std::move(ok.error()));
  auto members = read_update_package(package);
  if (!members) return std::unexpected(std::move(members.error()));
  auto installed = install_package_members(core_->program_dir, *members);
  if (installed)
    LOG_INFO(kUpdaterLogTarget, "installed version {} into {}", version_.text(), core_->program_dir.string());
  return installed;
}

common::Task<UpdateResult<void>> Update::install_async(std::string package) const {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto work = [update = *this, bytes = std::move(package)] { return update.install(bytes); };
  auto result = co_await off_runtime<void>(std::move(work), kInstallLimit, abort);
  co_return result;
}

// ---- the builder ------------------------------------------------------------

UpdaterBuilder::UpdaterBuilder(std::shared_ptr<const UpdaterPluginConfig> config) : config_(std::move(config)) {}

UpdateResult<void> UpdaterBuilder::set_endpoints(std::vector<std::string> urls) {
  if (urls.empty()) return std::unexpected(std::string("the endpoint list is empty"));
  for (const auto& u : urls)
    if (auto ok = require_https(u); !ok) return ok;
  endpoints_ = std::move(urls);
  return {};
}

UpdateResult<Updater> UpdaterBuilder::build() const {
  if (!config_) return std::unexpected(std::string("the updater plugin is not running"));
  nlohmann::json settings = nlohmann::json::parse(config_->settings_json, nullptr, false);
  if (!settings.is_object()) return std::unexpected(std::string("the updater's settings are not a JSON object"));
  auto core = std::make_shared<UpdaterCore>();
  if (endpoints_) {
    core->endpoints = *endpoints_;
  } else {
    const auto it = settings.find("endpoints");
    if (it == settings.end() || !it->is_array() || it->empty())
      return std::unexpected(std::string("the updater's settings list no endpoints"));
    for (const auto& e : *it) {
      if (!e.is_string()) return std::unexpected(std::string("an endpoint of the updater's settings is not a text"));
      const std::string url = e.get<std::string>();
      if (auto ok = require_https(url); !ok) return std::unexpected(std::move(ok.error()));
      core->endpoints.push_back(url);
    }
  }
  const auto key = settings.find("pubkey");
  if (key == settings.end() || !key->is_string())
    return std::unexpected(std::string("the updater's settings have no public key"));
  auto parsed = decode_minisign_public_key(key->get<std::string>());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  core->key = *parsed;
  core->current = config_->current;
  core->program_dir = config_->program_dir;
  core->options = config_->options;
  Updater updater;
  updater.core_ = std::move(core);
  return updater;
}

UpdateResult<UpdaterPluginConfig> updater_plugin_config(const AppContext& context) {
  UpdaterPluginConfig config;
  const auto it = context.plugin_settings.find("updater");
  if (it == context.plugin_settings.end()) return std::unexpected(std::string("the updater has no settings"));
  config.settings_json = it->second;
  auto current = parse_semantic_version(context.version_text);
  if (!current) return std::unexpected(std::move(current.error()));
  config.current = std::move(*current);
  config.program_dir = os::program_dir();
  return config;
}

}  // namespace quarnel::shell
