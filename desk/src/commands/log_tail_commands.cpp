#include "commands/log_tail_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "commands/command_json.h"
#include "common/ascii.h"
#include "common/file_read.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "common/written_record.h"
#include "state/data_dir.h"
#include "state/status_records.h"

namespace quarnel::commands {
namespace {

void write_counts(common::JsonWriter& out, const std::array<std::uint32_t, 3>& counts) {
  out.begin_array();
  for (auto c : counts) out.unsigned_integer(c);
  out.end_array();
}

std::vector<state::LogTailEntry> tail_entries(CommandHost& host) {
  auto entries = host.log_tail_entries();
  return entries ? std::move(*entries) : std::vector<state::LogTailEntry>{};
}

bool is_counted_level(std::string_view level) {
  return common::eq_ignore_case(level, "info") || common::eq_ignore_case(level, "warn") ||
         common::eq_ignore_case(level, "error");
}

std::string_view proto_status(std::uint32_t engine_proto) {
  switch (engine_proto) {
    case 0: return "unnegotiated";
    case 1: return "match";
    case 2: return "newer-engine";
    default: return "incompatible";
  }
}

// Up to `max` bytes from the start of a regular file.
common::Result<std::string> read_prefix(const std::filesystem::path& file, std::size_t max) {
  auto fd = common::open_regular_file(file, std::numeric_limits<std::size_t>::max());
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = ::read(fd->get(), out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail_errno("read crash report", errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The log tail entries as their own writer lays them out.
struct LogTailList {
  std::vector<state::LogTailEntry> entries;
};

void write_value(common::Tag<LogTailList>, common::JsonWriter& out, const LogTailList& list) {
  state::serialize_log_tail_entries(out, list.entries);
}

struct CrashReport {
  std::string name;
  std::string contents;
};

inline constexpr auto crash_report_fields = common::field_list(common::record_field("name", &CrashReport::name),
                                                               common::record_field("contents", &CrashReport::contents));

const common::RecordSpec<CrashReport>& record_spec(common::Tag<CrashReport>) {
  static const auto spec = common::written_record_spec<CrashReport>("CrashReport", crash_report_fields);
  return spec;
}

// get_rust_diagnostics. The shell's side of the data pipe speaks version 1.
struct DiagnosticsReport {
  bool engine_feature = true;
  bool etw_udp_live = false;
  std::uint64_t etw_udp_events_total = 0;
  std::vector<std::uint32_t> log_ring_counts;
  std::string data_dir_path;
  std::string_view build_target = "x86_64-pc-windows-msvc";
  std::uint32_t data_pipe_proto_shell = 1;
  std::uint32_t data_pipe_proto_engine = 0;
  std::string_view data_pipe_proto_status;
  bool elevated = false;
  LogTailList log_tail;
  std::vector<CrashReport> crash_reports;
  std::string_view dns_pin_consent;
};

inline constexpr auto diagnostics_report_fields = common::field_list(
    common::record_field("engine_feature", &DiagnosticsReport::engine_feature),
    common::record_field("etw_udp_live", &DiagnosticsReport::etw_udp_live),
    common::record_field("etw_udp_events_total", &DiagnosticsReport::etw_udp_events_total),
    common::record_field("log_ring_counts", &DiagnosticsReport::log_ring_counts),
    common::record_field("data_dir_path", &DiagnosticsReport::data_dir_path),
    common::record_field("build_target", &DiagnosticsReport::build_target),
    common::record_field("data_pipe_proto_shell", &DiagnosticsReport::data_pipe_proto_shell),
    common::record_field("data_pipe_proto_engine", &DiagnosticsReport::data_pipe_proto_engine),
    common::record_field("data_pipe_proto_status", &DiagnosticsReport::data_pipe_proto_status),
    common::record_field("elevated", &DiagnosticsReport::elevated),
    common::record_field("log_tail", &DiagnosticsReport::log_tail),
    common::record_field("crash_reports", &DiagnosticsReport::crash_reports),
    common::record_field("dns_pin_consent", &DiagnosticsReport::dns_pin_consent));

const common::RecordSpec<DiagnosticsReport>& record_spec(common::Tag<DiagnosticsReport>) {
  static const auto spec = common::written_record_spec<DiagnosticsReport>("DiagnosticsReport", diagnostics_report_fields);
  return spec;
}

}  // namespace

std::vector<state::LogTailEntry> filter_log_tail(std::vector<state::LogTailEntry> entries,
                                                 const std::optional<std::string>& level_filter, std::size_t limit) {
  if (level_filter) {
    const std::string wanted = common::ascii_lowercase(*level_filter);
    std::erase_if(entries, [&](const state::LogTailEntry& e) { return !common::eq_ignore_case(e.level, wanted); });
  }
  if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
  return entries;
}

std::array<std::uint32_t, 3> count_log_levels(const std::vector<state::LogTailEntry>& entries) {
  std::array<std::uint32_t, 3> counts{};
  for (const auto& e : entries) {
    if (common::eq_ignore_case(e.level, "info")) ++counts[0];
    else if (common::eq_ignore_case(e.level, "warn")) ++counts[1];
    else if (common::eq_ignore_case(e.level, "error")) ++counts[2];
  }
  return counts;
}

std::optional<std::string> read_crash_report_excerpt(const std::filesystem::path& file) {
  // A multi-byte character cut at the limit needs at most three more bytes
  // to be judged; one byte past those tells a longer report.
  auto text = read_prefix(file, kCrashReportShownBytes + 4);
  if (!text) return std::nullopt;
  if (text->size() <= kCrashReportShownBytes) {
    if (!common::valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
  }
  // Only the part shown is judged: the rest is never read.
  std::size_t cut = kCrashReportShownBytes;
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  text->resize(cut);
  if (!common::valid_utf8(*text)) return std::nullopt;
  *text += kCrashReportCutMark;
  return std::move(*text);
}

CommandAnswer handle_get_engine_log_tail(CommandHost& host, state::EngineLogTailArgs args) {
  const std::uint32_t limit = std::min(args.limit.value_or(kLogTailDefaultLimit), kLogTailMaxLimit);
  common::JsonWriter out;
  state::serialize_log_tail_entries(out, filter_log_tail(tail_entries(host), args.level_filter, limit));
  return out.take();
}

CommandAnswer handle_get_engine_log_tail_counts(CommandHost& host, const Invocation&) {
  common::JsonWriter out;
  write_counts(out, count_log_levels(tail_entries(host)));
  return out.take();
}

CommandAnswer handle_get_rust_diagnostics(CommandHost& host, const Invocation&) {
  const DiagnosticFacts facts = host.diagnostic_facts();
  const auto entries = tail_entries(host);
  const auto counts = count_log_levels(entries);
  const auto data_dir = host.data_dir();
  DiagnosticsReport report;
  report.etw_udp_live = facts.etw_udp_live;
  report.etw_udp_events_total = facts.etw_udp_events_total;
  report.log_ring_counts.assign(counts.begin(), counts.end());
  report.data_dir_path = data_dir ? common::utf8_lossy(data_dir->string()) : std::string("<unavailable>");
  report.data_pipe_proto_engine = facts.data_pipe_proto_engine;
  report.data_pipe_proto_status = proto_status(facts.data_pipe_proto_engine);
  report.elevated = facts.elevated;

  // The newest 500 of any level, then the info, warn and error ones among
  // them, the newest 100 of those.
  auto recent = filter_log_tail(entries, std::nullopt, kLogTailMaxLimit);
  std::erase_if(recent, [](const state::LogTailEntry& e) { return !is_counted_level(e.level); });
  report.log_tail.entries = filter_log_tail(std::move(recent), std::nullopt, kDiagnosticsLogEntries);

  if (auto listing = host.crash_reports()) {
    auto names = std::move(listing->names);
    // The names carry their time: the newest first.
    std::sort(names.begin(), names.end(), std::greater<>());
    const std::size_t tries = std::min(names.size(), kDiagnosticsCrashReports);
    for (std::size_t i = 0; i < tries; ++i) {
      if (auto text = read_crash_report_excerpt(listing->dir / names[i]))
        report.crash_reports.push_back({names[i], std::move(*text)});
    }
  }
  report.dns_pin_consent = state::read_dns_pin_consent();
  return common::write_json(report);
}

}  // namespace quarnel::commands
