#include "commands/retention_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/sources/flow_log.h"
#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "common/time_text.h"
#include "fake_host.h"
#include "monitors/retention_archive.h"
#include "monitors/retention_writer.h"
#include "os/file_dialog.h"
#include "state/flow_log_entry.h"
#include "wire/enriched_event.h"

namespace quarnel::commands {
namespace {

namespace fs = std::filesystem;
using common::testing::read_text_file;
using common::testing::write_text_file;
using testing::FakeHost;

// The fake host's clock reads 2023-11-14T22:13:20.123Z.
constexpr std::uint64_t kNowMs = 1'700'000'000'123;
constexpr std::uint64_t kDay = 86'400'000;

std::string retention_args(std::string_view record) { return R"({"args":)" + std::string(record) + "}"; }

wire::WirePacketEvent event_at(std::uint64_t ms, int n) {
  wire::WirePacketEvent e;
  e.kind = "flow";
  e.src = "10.0.0.1:5000";
  e.dst = "203.0.113." + std::to_string(n % 200) + ":443";
  e.protocol = "Tcp";
  e.verdict = "Accept";
  e.dst_port = 443;
  e.timestamp_ms = ms;
  e.process_path = "/usr/bin/app" + std::to_string(n);
  e.direction = "Outbound";
  return e;
}

std::string line_of(const wire::WirePacketEvent& e) {
  std::string out;
  wire::serialize_wire_packet_event(e, out);
  return out;
}

// What read_log_range answers for these events, in order.
std::string entries_json(const std::vector<wire::WirePacketEvent>& events) {
  std::vector<state::FlowLogEntry> entries;
  for (const auto& e : events) entries.push_back(bridge::packet_event_to_log_entry(wire::wire_packet_event_to_record(e)));
  return state::serialize_flow_log_entries(entries);
}

class RetentionCommands : public ::testing::Test {
 protected:
  RetentionCommands() { host_.flows_directory = flows(); }
  fs::path flows() const { return scratch_ / "flows"; }

  // Seals `text` as the next archive of `date` through the real archive.
  void seal(std::string_view date, const std::string& text) {
    auto archive = host_.retention_archive();
    ASSERT_TRUE(archive);
    write_text_file(scratch_ / "in", text);
    common::UniqueFd fd(::open((scratch_ / "in").c_str(), O_RDONLY));
    ASSERT_TRUE((*archive)->seal(fd.get(), date, 1, 2, 3, monitors::RetentionCaps{}, kNowMs));
  }
  // Lists archives of the given dates, `size` bytes each.
  void list(const std::vector<std::string>& dates, std::size_t size = 10) {
    fs::create_directories(flows());
    std::vector<monitors::ManifestEntry> entries;
    for (const auto& d : dates) {
      entries.push_back({d, monitors::archive_file_name(d, 0), 0, 0, 1, size});
      write_text_file(flows() / entries.back().filename, std::string(size, 'x'));
    }
    write_text_file(flows() / "manifest.json", monitors::retention_manifest_json(entries));
  }

  common::testing::ScratchDir scratch_;
  FakeHost host_;
};

TEST_F(RetentionCommands, StatusBeforeAnyWriteAndAfterCaps) {
  EXPECT_EQ(host_.call("get_retention_status"),
            CommandAnswer(R"({"total_bytes":0,"sealed_days":0,"events_today":0,"oldest_date":"","newest_date":"",)"
                          R"("last_write_error":null,"max_days":90,"max_bytes":2147483648,"events_dropped":0})"));
  {
    auto s = host_.status_cell.lock();
    s->total_bytes = 5;
    s->sealed_days = 1;
    s->events_today = 2;
    s->oldest_date = s->newest_date = "2023-11-13";
    s->last_write_error = "No space left on device (os error 28)";
    s->events_dropped = 41;
  }
  ASSERT_EQ(host_.call("set_retention_caps", retention_args(R"({"days":30,"bytes":300000000})")), CommandAnswer("null"));
  EXPECT_EQ(host_.call("get_retention_status"),
            CommandAnswer(R"({"total_bytes":5,"sealed_days":1,"events_today":2,"oldest_date":"2023-11-13",)"
                          R"x("newest_date":"2023-11-13","last_write_error":"No space left on device (os error 28)",)x"
                          R"("max_days":30,"max_bytes":300000000,"events_dropped":41})"));
  // A poisoned status answers the empty record with the caps.
  host_.status_cell.poison();
  EXPECT_EQ(host_.call("get_retention_status"),
            CommandAnswer(R"({"total_bytes":0,"sealed_days":0,"events_today":0,"oldest_date":"","newest_date":"",)"
                          R"("last_write_error":null,"max_days":30,"max_bytes":300000000,"events_dropped":0})"));
}

TEST_F(RetentionCommands, CapsAreClamped) {
  struct Case {
    std::uint64_t days, bytes;
    std::uint32_t max_days;
    std::uint64_t max_bytes;
  };
  const Case cases[] = {
      {0, 1, 1, 268'435'456},
      {400, 268'435'456, 365, 268'435'456},
      {365, 268'435'457, 365, 268'435'457},
      {90, 21'474'836'480, 90, 17'179'869'184},
      {4'294'967'295, 17'179'869'184, 365, 17'179'869'184},
  };
  for (const auto& c : cases) {
    const std::string record = R"({"days":)" + std::to_string(c.days) + R"(,"bytes":)" + std::to_string(c.bytes) + "}";
    ASSERT_EQ(host_.call("set_retention_caps", retention_args(record)), CommandAnswer("null")) << record;
    const monitors::RetentionCaps caps = *host_.caps_cell.lock();
    EXPECT_EQ(caps.max_days, c.max_days) << record;
    EXPECT_EQ(caps.max_bytes, c.max_bytes) << record;
    EXPECT_EQ(caps.rotate_bytes, 268'435'456u) << record;  // never changed by the command
  }
  EXPECT_FALSE(host_.call("set_retention_caps", retention_args(R"({"days":3})")));
  EXPECT_FALSE(host_.call("set_retention_caps", retention_args(R"({"days":-1,"bytes":1})")));
  host_.caps_cell.poison();
  EXPECT_EQ(host_.call("set_retention_caps", retention_args(R"({"days":3,"bytes":1})")),
            CommandAnswer(std::unexpected(std::string("poisoned lock: another task failed inside"))));
}

TEST_F(RetentionCommands, PurgeKeepsTheCutoffDayAndCountsTheCurrentFile) {
  list({"2023-11-12", "2023-11-13", "2023-11-14", "2023-11-15"});
  write_text_file(flows() / "current.ndjson", "1234567");
  host_.status_cell.lock()->events_today = 9;
  host_.status_cell.lock()->last_write_error = "earlier";
  ASSERT_EQ(host_.call("purge_logs_older_than", retention_args(R"({"older_than_days":1})")), CommandAnswer("null"));
  EXPECT_FALSE(fs::exists(flows() / "2023-11-12.ndjson.gz"));
  EXPECT_TRUE(fs::exists(flows() / "2023-11-13.ndjson.gz"));  // exactly the cutoff date
  EXPECT_EQ(read_text_file(flows() / "current.ndjson"), "1234567");
  const monitors::RetentionStatus s = *host_.status_cell.lock();
  EXPECT_EQ(s.sealed_days, 3u);
  EXPECT_EQ(s.total_bytes, 37u);
  EXPECT_EQ(s.oldest_date, "2023-11-13");
  EXPECT_EQ(s.newest_date, "2023-11-15");
  EXPECT_EQ(s.events_today, 9u);
  EXPECT_EQ(s.last_write_error, "earlier");

  // More days than since 1970: the cutoff is 1970-01-01 and nothing goes.
  ASSERT_EQ(host_.call("purge_logs_older_than", retention_args(R"({"older_than_days":4294967295})")), CommandAnswer("null"));
  EXPECT_EQ(host_.status_cell.lock()->sealed_days, 3u);
  // 0 days: everything before today goes; removing all empties the dates.
  ASSERT_EQ(host_.call("purge_logs_older_than", retention_args(R"({"older_than_days":0})")), CommandAnswer("null"));
  EXPECT_EQ(host_.status_cell.lock()->oldest_date, "2023-11-14");
  host_.manual_clock().advance(std::chrono::hours(24 * 10));
  ASSERT_EQ(host_.call("purge_logs_older_than", retention_args(R"({"older_than_days":0})")), CommandAnswer("null"));
  const monitors::RetentionStatus empty = *host_.status_cell.lock();
  EXPECT_EQ(empty.sealed_days, 0u);
  EXPECT_EQ(empty.oldest_date, "");
  EXPECT_EQ(empty.newest_date, "");
  EXPECT_EQ(empty.total_bytes, 7u);
  EXPECT_EQ(read_text_file(flows() / "manifest.json"), "{\n  \"files\": []\n}");
}

TEST_F(RetentionCommands, PurgeWithoutADataDirectoryFails) {
  host_.flows_directory.reset();
  EXPECT_EQ(host_.call("purge_logs_older_than", retention_args(R"({"older_than_days":1})")),
            CommandAnswer(std::unexpected(std::string("no application data directory"))));
  EXPECT_EQ(host_.call("read_log_range", retention_args(R"({"from_date":"2000-01-01","to_date":"2100-01-01","max_events":5})")),
            CommandAnswer("[]"));
}

TEST_F(RetentionCommands, ReadLogRangeSelectsDaysAndStopsAtTheLimit) {
  std::vector<wire::WirePacketEvent> day1, day2, day3;
  std::string t1, t2, t3;
  for (int i = 0; i < 3; ++i) {
    day1.push_back(event_at(kNowMs - 2 * kDay + i, i));
    day2.push_back(event_at(kNowMs - kDay + i, 10 + i));
    day3.push_back(event_at(kNowMs + i, 20 + i));
    t1 += line_of(day1.back()) + "\n";
    t2 += line_of(day2.back()) + "\r\n   \n{\"not\":\"an event\"}\n";  // CRLF, a blank and an undecodable line
    t3 += line_of(day3.back()) + "\n";
  }
  seal("2023-11-12", t1);
  seal("2023-11-13", t2);
  seal("2023-11-14", t3);
  write_text_file(flows() / "current.ndjson", line_of(event_at(kNowMs + 50, 99)) + "\n");  // never read

  const auto read = [&](std::string_view from, std::string_view to, std::uint64_t max) {
    return host_.call("read_log_range", retention_args(R"({"from_date":")" + std::string(from) + R"(","to_date":")" +
                                             std::string(to) + R"(","max_events":)" + std::to_string(max) + "}"));
  };
  std::vector<wire::WirePacketEvent> two_days = day2;
  two_days.insert(two_days.end(), day3.begin(), day3.end());
  EXPECT_EQ(read("2023-11-13", "2023-11-14", 100), CommandAnswer(entries_json(two_days)));
  EXPECT_EQ(read("2023-11-13", "2023-11-14", 4), CommandAnswer(entries_json({two_days.begin(), two_days.begin() + 4})));
  EXPECT_EQ(read("2023-11-12", "2023-11-12", 0), CommandAnswer(entries_json({day1[0]})));  // 0 reads one
  EXPECT_EQ(read("2023-11-14", "2023-11-13", 100), CommandAnswer("[]"));
  EXPECT_EQ(read("2023-11-15", "2099-01-01", 100), CommandAnswer("[]"));  // today's current file is not read
  EXPECT_FALSE(host_.call("read_log_range", retention_args(R"({"from_date":"2023-11-13","to_date":"2023-11-14"})")));
}

// Days whose events the writer filed in other days' files (late events of
// the day before, days that alternate, a stamp far ahead, one years late):
// read_log_range answers exactly the events of the asked days, in the
// order written, whichever archive holds them, and never the current file.
TEST_F(RetentionCommands, ReadLogRangeAnswersTheAskedDaysWhereverFiled) {
  constexpr std::uint64_t kDec17 = 1'797'465'600'000;  // 2026-12-17 00:00 UTC
  constexpr std::uint64_t k2100 = 4'102'444'800'000;
  auto clock = std::make_shared<common::ManualClock>(static_cast<std::int64_t>(kDec17 + 1000) * 1'000'000);
  monitors::RetentionWriterOptions options;
  options.clock = clock;
  auto writer = monitors::RetentionWriter::spawn(flows(), std::make_shared<monitors::RetentionCapsCell>(),
                                                 std::make_shared<monitors::RetentionStatusCell>(), options);
  ASSERT_TRUE(writer) << writer.error().message;
  std::vector<wire::WirePacketEvent> sent;
  int n = 0;
  // `follow`: the writer's clock moves up to the event, as a real one does.
  const auto at = [&](std::uint64_t ms, bool follow = true) {
    const auto now = static_cast<std::uint64_t>(clock->wall_ms());
    if (follow && ms > now) clock->advance(std::chrono::milliseconds(ms - now));
    sent.push_back(event_at(ms, n++));
    ASSERT_TRUE((*writer)->sender().try_send(std::make_shared<const wire::WirePacketEvent>(sent.back())));
    ASSERT_TRUE((*writer)->flush(std::chrono::seconds(5)));
  };
  for (int i = 0; i < 6; ++i) at(kDec17 + 36'000'000 + i);          // the 17th
  at(kDec17 + kDay + 60'000);                                        // the 18th seals the 17th
  for (int i = 0; i < 4; ++i) at(kDec17 + 50'000'000 + i, false);    // late ones of the 17th
  at(1'699'920'000'000, false);                                      // 2023-11-14, years late
  for (int i = 0; i < 5; ++i) at(kDec17 + kDay + 70'000 + i);        // the 18th
  for (int i = 0; i < 8; ++i) {                                      // 18th and 19th by turns
    at(kDec17 + 2 * kDay - 8'000 + i);
    at(kDec17 + 2 * kDay + 1'000 + i);
  }
  at(k2100 + 7, false);                                              // far ahead: filed under the 19th
  at(kDec17 + 3 * kDay + 5);                                         // the 20th seals the 19th
  const auto in_current = sent.back();
  (*writer)->stop(std::chrono::seconds(5));
  host_.archive = (*writer)->archive();

  struct Case {
    const char* from;
    const char* to;
    std::uint32_t max;
  };
  const Case cases[] = {
      {"2026-12-17", "2026-12-17", 100}, {"2026-12-18", "2026-12-18", 100}, {"2026-12-19", "2026-12-19", 100},
      {"2026-12-17", "2026-12-19", 100}, {"2026-12-18", "2026-12-18", 3},   {"2023-11-14", "2023-11-14", 100},
      {"2100-01-01", "2100-12-31", 100}, {"2026-12-20", "2026-12-20", 100}, {"2026-12-19", "2026-12-17", 100},
      {"2000-01-01", "2200-01-01", 100},
  };
  for (const auto& c : cases) {
    std::vector<wire::WirePacketEvent> expected;
    for (const auto& e : sent) {
      const std::string date = common::format_utc_date(e.timestamp_ms);
      if (&e != &sent.back() && date >= c.from && date <= c.to && expected.size() < c.max) expected.push_back(e);
    }
    const auto answer = host_.call("read_log_range", retention_args(R"({"from_date":")" + std::string(c.from) +
                                                                     R"(","to_date":")" + c.to + R"(","max_events":)" +
                                                                     std::to_string(c.max) + "}"));
    ASSERT_TRUE(answer) << c.from;
    EXPECT_EQ(*answer, entries_json(expected)) << c.from << ".." << c.to << " max " << c.max;
  }
  // A day whose events span two files: the 17th has 10 events, 4 of them in the 18th's file.
  EXPECT_EQ(nlohmann::json::parse(*host_.call("read_log_range",
                                              retention_args(R"({"from_date":"2026-12-17","to_date":"2026-12-17","max_events":100})")))
                .size(),
            10u);
  EXPECT_EQ(common::format_utc_date(in_current.timestamp_ms), "2026-12-20");
}

// A damaged archive gives the events before the damage; a link, a missing
// file and a hostile name are skipped; the archives after them are read.
TEST_F(RetentionCommands, ReadLogRangeReadsUpToTheDamage) {
  std::vector<wire::WirePacketEvent> first, last;
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    first.push_back(event_at(kNowMs - 3 * kDay + i, i));
    text += line_of(first.back()) + "\n";
  }
  seal("2023-11-11", text);
  last.push_back(event_at(kNowMs - kDay, 7));
  seal("2023-11-13", line_of(last[0]) + "\n");
  const auto damaged = flows() / "2023-11-11.ndjson.gz";
  fs::resize_file(damaged, fs::file_size(damaged) / 2);
  // Listed entries a reader must not follow.
  write_text_file(scratch_ / "outside.ndjson.gz", read_text_file(flows() / "2023-11-13.ndjson.gz"));
  fs::create_symlink(scratch_ / "outside.ndjson.gz", flows() / "2023-11-12.ndjson.gz");
  auto manifest = *monitors::parse_retention_manifest(read_text_file(flows() / "manifest.json"));
  manifest.insert(manifest.begin() + 1, {{"2023-11-12", "2023-11-12.ndjson.gz", 0, 0, 1, 1},
                                         {"2023-11-12", "../outside.ndjson.gz", 0, 0, 1, 1},
                                         {"2023-11-12", "2023-11-12.7.ndjson.gz", 0, 0, 1, 1}});
  write_text_file(flows() / "manifest.json", monitors::retention_manifest_json(manifest));
  host_.archive.reset();  // read the edited manifest afresh

  const auto answer = host_.call("read_log_range", retention_args(R"({"from_date":"2023-11-01","to_date":"2023-11-30","max_events":50000})"));
  ASSERT_TRUE(answer);
  const auto parsed = nlohmann::ordered_json::parse(*answer);
  ASSERT_GT(parsed.size(), 1000u);
  ASSERT_LT(parsed.size(), 3001u);
  const std::size_t from_damaged = parsed.size() - 1;
  std::vector<wire::WirePacketEvent> expected(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(from_damaged));
  expected.push_back(last[0]);
  EXPECT_EQ(*answer, entries_json(expected));
}

TEST(DiagnosticsFilter, IsTheTwoPairsAndTheClosingNul) {
  EXPECT_EQ(diagnostics_file_filter(), std::string("JSON (*.json)\0*.json\0All files (*.*)\0*.*\0\0", 42));
}

TEST_F(RetentionCommands, ExportDiagnosticsThroughTheDialog) {
  const auto call = [&] {
    return host_.call("export_diagnostics_to_file", retention_args(R"({"default_name":"diag.json","contents":"{\"a\":1}"})"));
  };
  // Cancel, failure: nothing written.
  host_.dialog.script = {os::FileDialogCancelled{}, os::FileDialogError{0x3002}};
  EXPECT_EQ(call(), CommandAnswer(R"({"path":null,"contents":null})"));
  EXPECT_EQ(call(), CommandAnswer(std::unexpected(std::string("file dialog failed (CommDlgExtendedError=0x3002)"))));
  EXPECT_FALSE(fs::exists(flows()));
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.path()), fs::directory_iterator()), 0);
  ASSERT_EQ(host_.dialog.requests.size(), 2u);
  EXPECT_EQ(host_.dialog.requests[0], (os::FileDialogRequest{"diag.json", true, diagnostics_file_filter(), "json"}));

  // A link at the target is replaced, never written through.
  write_text_file(scratch_ / "victim", "precious");
  fs::create_symlink(scratch_ / "victim", scratch_ / "out.json");
  host_.dialog.script = {(scratch_ / "out.json").string()};
  EXPECT_EQ(call(), CommandAnswer(R"({"path":")" + (scratch_ / "out.json").string() + R"(","contents":null})"));
  EXPECT_EQ(read_text_file(scratch_ / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(scratch_ / "out.json"));
  EXPECT_EQ(read_text_file(scratch_ / "out.json"), "{\"a\":1}");

  // A target that cannot be written.
  fs::create_directory(scratch_ / "taken.json");
  host_.dialog.script = {(scratch_ / "taken.json").string()};
  EXPECT_EQ(call(), CommandAnswer(std::unexpected("failed to write " + (scratch_ / "taken.json").string() +
                                                  ": Is a directory (os error 21)")));
}

}  // namespace
}  // namespace quarnel::commands
