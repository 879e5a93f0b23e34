#include "monitors/retention_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/engine/engine_bridge.h"
#include "bridge/sources/pipe_client.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "common/time_text.h"
#include "monitors/tests/retention_support.h"
#include "state/shell_state.h"

namespace quarnel::monitors {
namespace {

using namespace std::chrono_literals;
using common::testing::ScratchDir;
using common::testing::read_text_file;
using common::testing::write_text_file;
using testing::GzipPeer;
using testing::event_at;
using testing::kDay;
using testing::kMarch1;
using testing::shared_at;

class RetentionWriterTest : public ::testing::Test {
 protected:
  // Starts a writer on the scratch folder's "flows" with the clock at `now`.
  std::shared_ptr<RetentionWriter> start(std::uint64_t now = kMarch1 + 1000, RetentionWriterOptions options = {}) {
    clock_ = std::make_shared<common::ManualClock>(static_cast<std::int64_t>(now) * 1'000'000);
    options.clock = clock_;
    auto writer = RetentionWriter::spawn(dir(), caps_, status_, std::move(options));
    EXPECT_TRUE(writer) << (writer ? "" : writer.error().message);
    return writer ? *writer : nullptr;
  }
  std::filesystem::path dir() const { return scratch_ / "flows"; }
  std::string current() const { return read_text_file(dir() / "current.ndjson"); }
  RetentionStatus status() { return *status_->lock(); }
  // The writer's clock keeps up with the events, as a real one does with
  // real traffic (stamps beyond it are filed under its day).
  void send(RetentionWriter& w, const wire::SharedPacketEvent& e) {
    const auto now = static_cast<std::uint64_t>(clock_->wall_ms());
    if (e->timestamp_ms > now) clock_->advance(std::chrono::milliseconds(e->timestamp_ms - now));
    ASSERT_TRUE(w.sender().try_send(e));
  }

  ScratchDir scratch_;
  std::shared_ptr<common::ManualClock> clock_;
  std::shared_ptr<RetentionCapsCell> caps_ = std::make_shared<RetentionCapsCell>();
  std::shared_ptr<RetentionStatusCell> status_ = std::make_shared<RetentionStatusCell>();
};

// The first event of a new UTC day seals the day before under its date and
// starts the new file; the archive is the old file byte for byte, every
// payload excerpt left out.
TEST_F(RetentionWriterTest, DayChangeSealsTheDayBefore) {
  auto w = start();
  std::string day1;
  for (int i = 0; i < 3; ++i) {
    send(*w, shared_at(kMarch1 + 1000 + i, i));
    day1 += testing::archive_line(event_at(kMarch1 + 1000 + i, i));
  }
  ASSERT_TRUE(w->flush(5s));
  EXPECT_EQ(current(), day1);
  EXPECT_EQ(day1.find("payload_preview"), std::string::npos);
  EXPECT_NE(day1.find("\"tcp_flags\":511"), std::string::npos);

  send(*w, shared_at(kMarch1 + kDay + 5, 9));
  ASSERT_TRUE(w->flush(5s));
  const auto archive = dir() / "2025-03-01.ndjson.gz";
  EXPECT_TRUE(GzipPeer::tests_ok(archive));
  EXPECT_EQ(GzipPeer::zcat(archive), day1);
  EXPECT_EQ(current(), testing::archive_line(event_at(kMarch1 + kDay + 5, 9)));
  const auto entries = w->archive()->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (ManifestEntry{"2025-03-01", "2025-03-01.ndjson.gz", kMarch1 + 1000, kMarch1 + 1002, 3,
                                       std::filesystem::file_size(archive)}));
  const RetentionStatus s = status();
  EXPECT_EQ(s.sealed_days, 1u);
  EXPECT_EQ(s.events_today, 1u);
  EXPECT_EQ(s.oldest_date, "2025-03-01");
  EXPECT_EQ(s.total_bytes, std::filesystem::file_size(archive) + current().size());
  EXPECT_FALSE(s.last_write_error);
}

// A file that reaches the rotation size within a day is sealed under the
// same date, then ".1.", ".2.", all listed in sealing order.
TEST_F(RetentionWriterTest, SizeRotationWithinADay) {
  caps_->lock()->rotate_bytes = 1;  // every event finds the file at the size
  auto w = start();
  for (int i = 0; i < 4; ++i) send(*w, shared_at(kMarch1 + 2000 + i, i));
  ASSERT_TRUE(w->flush(5s));
  const auto entries = w->archive()->entries();
  ASSERT_EQ(entries.size(), 3u);
  const char* names[] = {"2025-03-01.ndjson.gz", "2025-03-01.1.ndjson.gz", "2025-03-01.2.ndjson.gz"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].filename, names[i]);
    EXPECT_EQ(entries[i].date, "2025-03-01");
    EXPECT_EQ(GzipPeer::zcat(dir() / names[i]), testing::archive_line(event_at(kMarch1 + 2000 + i, i)));
  }
  EXPECT_EQ(current(), testing::archive_line(event_at(kMarch1 + 2003, 3)));
}

TEST_F(RetentionWriterTest, DayChangeOnAnEmptyFileSealsNothing) {
  auto w = start(kMarch1 - kDay);  // the writer starts on the day before
  send(*w, shared_at(kMarch1 + 1));
  ASSERT_TRUE(w->flush(5s));
  EXPECT_TRUE(w->archive()->entries().empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 1);  // the current file alone
}

// A current file left by an earlier run with lines of an earlier day is
// sealed under that day, not under the day of the restart.
TEST_F(RetentionWriterTest, RestartWithYesterdaysFile) {
  std::filesystem::create_directories(dir());
  const std::string old = testing::archive_line(event_at(kMarch1 + 10)) + testing::archive_line(event_at(kMarch1 + 20));
  write_text_file(dir() / "current.ndjson", old);
  auto w = start(kMarch1 + kDay + 100);
  EXPECT_EQ(status().total_bytes, old.size());
  send(*w, shared_at(kMarch1 + kDay + 200));
  ASSERT_TRUE(w->flush(5s));
  const auto entries = w->archive()->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].date, "2025-03-01");
  // The earlier run's lines are counted at start: the row says what the archive holds.
  EXPECT_EQ(entries[0].event_count, 2u);
  EXPECT_EQ(entries[0].start_ms, kMarch1 + 10);
  EXPECT_EQ(entries[0].end_ms, kMarch1 + 20);
  EXPECT_EQ(GzipPeer::zcat(dir() / "2025-03-01.ndjson.gz"), old);
  EXPECT_EQ(current(), testing::archive_line(event_at(kMarch1 + kDay + 200)));
}

// Within the same day a restart appends to what is there; the status right
// after the start counts the existing archives and file.
TEST_F(RetentionWriterTest, RestartWithinTheDayAppends) {
  {
    auto w = start();
    send(*w, shared_at(kMarch1 + 5));
    ASSERT_TRUE(w->stop(5s));
  }
  std::filesystem::create_directories(dir());
  const std::string before = current();
  auto w = start(kMarch1 + 50);
  RetentionStatus s = status();
  EXPECT_EQ(s.events_today, 0u);
  EXPECT_EQ(s.total_bytes, before.size());
  send(*w, shared_at(kMarch1 + 60));
  ASSERT_TRUE(w->flush(5s));
  EXPECT_EQ(current(), before + testing::archive_line(event_at(kMarch1 + 60)));
  EXPECT_TRUE(w->archive()->entries().empty());
}

// A purged day never comes back with the writer's next seal.
TEST_F(RetentionWriterTest, PurgeThenWrite) {
  auto w = start();
  for (std::uint64_t d = 0; d < 3; ++d) send(*w, shared_at(kMarch1 + d * kDay + 7));
  ASSERT_TRUE(w->flush(5s));
  ASSERT_EQ(w->archive()->entries().size(), 2u);
  (void)w->archive()->purge_before("2025-03-02");
  EXPECT_FALSE(std::filesystem::exists(dir() / "2025-03-01.ndjson.gz"));
  send(*w, shared_at(kMarch1 + 3 * kDay + 7));
  ASSERT_TRUE(w->flush(5s));
  const auto entries = parse_retention_manifest(read_text_file(dir() / "manifest.json"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].date, "2025-03-02");
  EXPECT_EQ((*entries)[1].date, "2025-03-03");
}

// Lowered caps delete nothing until the next seal, and then the oldest go.
TEST_F(RetentionWriterTest, LoweredCapsActAtTheNextSeal) {
  auto w = start();
  for (std::uint64_t d = 0; d < 4; ++d) send(*w, shared_at(kMarch1 + d * kDay + 7));
  ASSERT_TRUE(w->flush(5s));
  ASSERT_EQ(w->archive()->entries().size(), 3u);
  caps_->lock()->max_days = 1;
  send(*w, shared_at(kMarch1 + 3 * kDay + 8));  // same day: no seal
  ASSERT_TRUE(w->flush(5s));
  EXPECT_EQ(w->archive()->entries().size(), 3u);
  send(*w, shared_at(kMarch1 + 4 * kDay + 8));
  ASSERT_TRUE(w->flush(5s));
  const auto entries = w->archive()->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].date, "2025-03-04");
  EXPECT_FALSE(std::filesystem::exists(dir() / "2025-03-01.ndjson.gz"));
}

// The age cap is a number of archives: 91 daily seals, all made at one
// clock time (a backlog of past days, or a clock that stands), with a cap of
// 90 leave exactly the 90 newest; the oldest alone is deleted.
TEST_F(RetentionWriterTest, NinetyOneDailySealsWithACapOfNinetyDeleteExactlyTheOldest) {
  caps_->lock()->max_days = 90;
  auto w = start(kMarch1 + 200 * kDay);
  for (std::uint64_t d = 0; d <= 91; ++d) send(*w, shared_at(kMarch1 + d * kDay + 7, static_cast<int>(d)));
  ASSERT_TRUE(w->flush(60s));  // a guard against a hang only
  const auto entries = w->archive()->entries();
  ASSERT_EQ(entries.size(), 90u);
  EXPECT_EQ(entries.front().date, common::format_utc_date(kMarch1 + kDay));
  EXPECT_EQ(entries.back().date, common::format_utc_date(kMarch1 + 90 * kDay));
  EXPECT_FALSE(std::filesystem::exists(dir() / "2025-03-01.ndjson.gz"));
  for (const auto& e : entries) EXPECT_TRUE(std::filesystem::exists(dir() / e.filename)) << e.filename;
  EXPECT_EQ(*parse_retention_manifest(read_text_file(dir() / "manifest.json")), entries);
  EXPECT_EQ(status().sealed_days, 90u);
}

// A manifest that names archives no longer on disk (a purge whose list
// could not be written, a crash between deleting and listing): the next
// start drops those rows, so they count toward neither cap nor the status.
TEST_F(RetentionWriterTest, RowsOfGoneArchivesAreDroppedAtTheNextStart) {
  {
    auto w = start();
    for (std::uint64_t d = 0; d < 6; ++d) send(*w, shared_at(kMarch1 + d * kDay + 7, static_cast<int>(d)));
    ASSERT_TRUE(w->stop(5s));
  }
  auto listed = parse_retention_manifest(read_text_file(dir() / "manifest.json"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 5u);
  for (int i : {0, 1, 3}) std::filesystem::remove(dir() / (*listed)[i].filename);
  const std::vector<ManifestEntry> kept = {(*listed)[2], (*listed)[4]};
  common::testing::LogCapture logs;
  auto w = start(kMarch1 + 5 * kDay + 100);
  ASSERT_TRUE(w->flush(5s));  // the start's mending is done
  EXPECT_EQ(w->archive()->entries(), kept);
  EXPECT_EQ(*parse_retention_manifest(read_text_file(dir() / "manifest.json")), kept);
  const RetentionStatus s = status();
  EXPECT_EQ(s.sealed_days, 2u);
  EXPECT_EQ(s.oldest_date, kept[0].date);
  EXPECT_EQ(s.total_bytes, kept[0].size_bytes + kept[1].size_bytes + current().size());
  EXPECT_EQ(logs.matching("[retention] warn: 2025-03-01.ndjson.gz is listed in manifest.json but gone").size(), 1u);
}

// A current file with the size and CRC-32 of a listed archive but other
// bytes (ten different events) is kept at a restart: only a file that is
// byte for byte what an archive holds counts as already sealed.
TEST_F(RetentionWriterTest, AFileWithAnArchivesSizeAndCrcButOtherBytesIsKept) {
  {
    auto w = start();
    for (int i = 0; i < 10; ++i) send(*w, shared_at(kMarch1 + 1000 + 1111 * i, i));
    send(*w, shared_at(kMarch1 + kDay + 5, 99));  // seals the first day
    ASSERT_TRUE(w->stop(5s));
  }
  const std::string sealed = GzipPeer::zcat(dir() / "2025-03-01.ndjson.gz");
  const std::string forged = testing::same_size_and_crc(sealed);
  ASSERT_NE(forged, sealed);
  ASSERT_EQ(forged.size(), sealed.size());
  ASSERT_EQ(testing::crc32_of(forged), testing::crc32_of(sealed));
  std::size_t lines = 0;
  for (std::size_t at = 0; at < forged.size(); at = forged.find('\n', at) + 1) {
    const std::size_t nl = forged.find('\n', at);
    ASSERT_TRUE(wire::parse_wire_packet_event(std::string_view(forged).substr(at, nl - at))) << "line " << lines;
    ++lines;
  }
  ASSERT_EQ(lines, 10u);

  write_text_file(dir() / "current.ndjson", forged);
  auto w = start(kMarch1 + kDay + 100);
  ASSERT_TRUE(w->flush(5s));
  EXPECT_EQ(current(), forged);
  write_text_file(scratch_ / "copy", sealed);
  common::UniqueFd copy(::open((scratch_ / "copy").c_str(), O_RDONLY));
  EXPECT_EQ(w->archive()->holds_copy_of(copy.get()), std::optional<std::string>("2025-03-01.ndjson.gz"));
  // The next day seals the forged lines as an archive of their own, all ten
  // counted.
  send(*w, shared_at(kMarch1 + 2 * kDay + 5, 100));
  ASSERT_TRUE(w->flush(5s));
  const auto entries = w->archive()->entries();
  ASSERT_EQ(entries.size(), 2u);
  const auto own = std::find_if(entries.begin(), entries.end(),
                                [](const ManifestEntry& e) { return e.filename != "2025-03-01.ndjson.gz"; });
  ASSERT_NE(own, entries.end());
  EXPECT_EQ(own->event_count, 10u);
  EXPECT_EQ(GzipPeer::zcat(dir() / own->filename), forged);
}

// A full disk: the error lands in the status (logged once), events are
// dropped, the writer goes on and clears the error once writes succeed.
TEST_F(RetentionWriterTest, FullDiskIsReportedAndSurvived) {
  auto full = std::make_shared<std::atomic<bool>>(true);
  RetentionWriterOptions options;
  options.write_file = [full](int fd, const void* data, std::size_t size) -> ssize_t {
    if (full->load()) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, size);
  };
  common::testing::LogCapture logs;
  auto w = start(kMarch1 + 1000, options);
  // Big lines, so the buffer has to be written out while the disk is full.
  for (int i = 0; i < 40; ++i) {
    auto e = event_at(kMarch1 + 1000 + i, i);
    e.domain = std::string(4000, 'd');
    send(*w, std::make_shared<const wire::WirePacketEvent>(std::move(e)));
  }
  (void)w->flush(5s);
  const RetentionStatus s = status();
  ASSERT_TRUE(s.last_write_error);
  EXPECT_EQ(*s.last_write_error, "No space left on device (os error 28)");
  std::size_t logged = 0;
  for (const auto& line : logs.lines())
    if (line == "[retention] error: write failed (disk full?): No space left on device (os error 28)") ++logged;
  EXPECT_EQ(logged, 1u);

  full->store(false);
  send(*w, shared_at(kMarch1 + 5000, 77));
  ASSERT_TRUE(w->flush(5s));
  EXPECT_FALSE(status().last_write_error);
  const std::string text = current();
  EXPECT_TRUE(text.ends_with(testing::archive_line(event_at(kMarch1 + 5000, 77))));
  // Whatever reached the file is whole lines.
  std::size_t start = 0, lines = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(wire::parse_wire_packet_event(std::string_view(text).substr(start, nl - start)));
    start = nl + 1;
    ++lines;
  }
  // Every one of the 40 is either in the file or counted as dropped.
  EXPECT_GT(status().events_dropped, 0u);
  EXPECT_EQ(lines - 1 + status().events_dropped, 40u);
}

// Timestamps that go back and forth between two days (a skewed clock, two
// sources) seal once, when the later day first comes; the earlier day's
// stragglers join the open file and widen its range, and the archives of
// the days before stay.
TEST_F(RetentionWriterTest, AlternatingDaysSealOnceAndKeepTheArchive) {
  constexpr std::uint64_t kJan17 = 1'768'608'000'000;  // 2026-01-17 00:00 UTC
  std::filesystem::create_directories(dir());
  std::vector<ManifestEntry> earlier;
  for (std::uint64_t d = 3; d >= 1; --d) {
    const std::string date = common::format_utc_date(kJan17 - d * kDay);
    earlier.push_back({date, archive_file_name(date, 0), 0, 0, 1, 10});
    write_text_file(dir() / earlier.back().filename, "x");
  }
  write_text_file(dir() / "manifest.json", retention_manifest_json(earlier));
  caps_->lock()->max_days = 4;
  auto w = start(kJan17 + 1000);
  // Six seconds at twenty a second, 17th and 18th by turns.
  const auto at = [&](int i) { return i % 2 ? kJan17 + kDay + 50 * i : kJan17 + kDay - 10'000 + 50 * i; };
  for (int i = 0; i < 120; ++i) send(*w, shared_at(at(i), i));
  ASSERT_TRUE(w->flush(5s));
  auto entries = w->archive()->entries();
  ASSERT_EQ(entries.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(entries[i], earlier[i]);
  EXPECT_EQ(entries[3].date, "2026-01-17");
  EXPECT_EQ(entries[3].event_count, 1u);  // the first event; the rest came after the first of the 18th
  EXPECT_TRUE(std::filesystem::exists(dir() / earlier[0].filename));

  // The next day seals the 18th's file whole: its range spans the
  // stragglers of the 17th.
  send(*w, shared_at(kJan17 + 2 * kDay + 5, 500));
  ASSERT_TRUE(w->flush(5s));
  entries = w->archive()->entries();
  ASSERT_EQ(entries.size(), 4u);  // four days kept: the oldest went
  EXPECT_EQ(entries[0].date, earlier[1].date);
  EXPECT_FALSE(std::filesystem::exists(dir() / earlier[0].filename));
  const ManifestEntry& day18 = entries[3];
  EXPECT_EQ(day18.date, "2026-01-18");
  EXPECT_EQ(day18.event_count, 119u);
  EXPECT_EQ(day18.start_ms, at(2));
  EXPECT_EQ(day18.end_ms, at(119));
  std::string expected;
  for (int i = 1; i < 120; ++i) expected += testing::archive_line(event_at(at(i), i));
  EXPECT_EQ(GzipPeer::zcat(dir() / day18.filename), expected);
}

// A seal that fails files the day's lines under their own date once a
// later seal succeeds, not under the day that followed; meanwhile the new
// day has a file of its own.
TEST_F(RetentionWriterTest, FailedSealKeepsTheLinesDate) {
  auto w = start();
  std::string day1;
  for (int i = 0; i < 3; ++i) {
    send(*w, shared_at(kMarch1 + 100 + i, i));
    day1 += testing::archive_line(event_at(kMarch1 + 100 + i, i));
  }
  ASSERT_TRUE(w->flush(5s));
  // A directory where the seal's temporary file must go makes it fail.
  const auto blocker = dir() / ".2025-03-01.ndjson.gz.tmp";
  std::filesystem::create_directory(blocker);
  common::testing::LogCapture logs;
  send(*w, shared_at(kMarch1 + kDay + 1, 7));
  ASSERT_TRUE(w->flush(5s));
  EXPECT_TRUE(w->archive()->entries().empty());
  EXPECT_EQ(read_text_file(dir() / "unsealed-2025-03-01.ndjson"), day1);
  EXPECT_EQ(current(), testing::archive_line(event_at(kMarch1 + kDay + 1, 7)));
  EXPECT_EQ(status().total_bytes, day1.size() + current().size());
  bool logged = false;
  for (const auto& line : logs.lines()) logged |= line.starts_with("[retention] error: rotation failed: ");
  EXPECT_TRUE(logged);

  std::filesystem::remove(blocker);
  send(*w, shared_at(kMarch1 + 2 * kDay + 1, 8));
  ASSERT_TRUE(w->flush(5s));
  const auto entries = w->archive()->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (ManifestEntry{"2025-03-01", "2025-03-01.ndjson.gz", kMarch1 + 100, kMarch1 + 102, 3,
                                       std::filesystem::file_size(dir() / "2025-03-01.ndjson.gz")}));
  EXPECT_EQ(GzipPeer::zcat(dir() / "2025-03-01.ndjson.gz"), day1);
  EXPECT_EQ(entries[1].date, "2025-03-02");
  EXPECT_EQ(GzipPeer::zcat(dir() / entries[1].filename), testing::archive_line(event_at(kMarch1 + kDay + 1, 7)));
  EXPECT_FALSE(std::filesystem::exists(dir() / "unsealed-2025-03-01.ndjson"));
}

// A day set aside by a run that ended is sealed under its date by the next.
TEST_F(RetentionWriterTest, SetAsideDayOfAnEarlierRunIsSealed) {
  std::filesystem::create_directories(dir());
  const std::string old = testing::archive_line(event_at(kMarch1 + 10));
  write_text_file(dir() / "unsealed-2025-03-01.ndjson", old);
  write_text_file(dir() / "unsealed-2025-03-01.x.ndjson", "not ours");
  auto w = start(kMarch1 + kDay + 100);
  EXPECT_EQ(status().total_bytes, old.size());
  send(*w, shared_at(kMarch1 + kDay + 200));
  send(*w, shared_at(kMarch1 + 2 * kDay + 200));  // a day change tries the set-aside file first
  ASSERT_TRUE(w->flush(5s));
  const auto entries = w->archive()->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].date, "2025-03-01");
  EXPECT_EQ(GzipPeer::zcat(dir() / entries[0].filename), old);
  EXPECT_EQ(entries[1].date, "2025-03-02");
  EXPECT_TRUE(std::filesystem::exists(dir() / "unsealed-2025-03-01.x.ndjson"));
}

// A real file system that runs full: the error shows in the status while
// nothing reaches the disk (lines taken into the buffer, idle flushes and
// the flush of a request included), and goes once a write succeeds.
TEST_F(RetentionWriterTest, FullTmpfsKeepsTheErrorUntilAWriteLands) {
  testing::SmallTmpfs tmpfs(scratch_ / "flows", 256 * 1024);
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  RetentionWriterOptions options;
  options.idle_flush = 50ms;
  common::testing::LogCapture logs;
  auto w = start(kMarch1 + 1000, options);
  send(*w, shared_at(kMarch1 + 1, 0));
  ASSERT_TRUE(w->flush(5s));
  ASSERT_TRUE(testing::fill_until_full(dir() / "filler"));

  // The current file's last page still takes a few lines: write until the
  // disk refuses.
  int sent = 1;
  for (; sent < 100 && !status().last_write_error; ++sent) {
    send(*w, shared_at(kMarch1 + 1 + sent, sent));
    ASSERT_TRUE(w->flush(5s));
  }
  ASSERT_TRUE(status().last_write_error);
  EXPECT_EQ(*status().last_write_error, "No space left on device (os error 28)");
  // Small lines fit the buffer and the quiet channel brings idle flushes:
  // neither may clear the error while every write fails.
  for (int i = 0; i < 3; ++i, ++sent) send(*w, shared_at(kMarch1 + 1 + sent, sent));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status().last_write_error, std::optional<std::string>("No space left on device (os error 28)"));
  ASSERT_TRUE(w->flush(5s));
  EXPECT_TRUE(status().last_write_error);
  std::size_t logged = 0;
  for (const auto& line : logs.lines())
    logged += line == "[retention] error: write failed (disk full?): No space left on device (os error 28)";
  EXPECT_EQ(logged, 1u);

  std::filesystem::remove(dir() / "filler");
  send(*w, shared_at(kMarch1 + 1000, 99));
  ASSERT_TRUE(w->flush(5s));
  EXPECT_FALSE(status().last_write_error);
  // The buffered lines waited for the disk: none lost, none cut.
  std::string expected;
  for (int i = 0; i < sent; ++i) expected += testing::archive_line(event_at(kMarch1 + 1 + i, i));
  expected += testing::archive_line(event_at(kMarch1 + 1000, 99));
  EXPECT_EQ(current(), expected);
  EXPECT_EQ(status().events_dropped, 0u);

  // A disk full at exit: the lines that could not be written are counted
  // (a line long enough not to fit the current file's last page).
  ASSERT_TRUE(testing::fill_until_full(dir() / "filler"));
  auto big = event_at(kMarch1 + 2000, 5);
  big.domain = std::string(8000, 'd');
  send(*w, std::make_shared<const wire::WirePacketEvent>(std::move(big)));
  ASSERT_TRUE(w->stop(5s));
  EXPECT_EQ(*status().last_write_error, "No space left on device (os error 28)");
  bool counted = false;
  for (const auto& line : logs.lines())
    counted |= line == "[retention] error: write failed (disk full?): 1 event(s) not written at exit";
  EXPECT_TRUE(counted);
  EXPECT_EQ(status().events_dropped, 1u);  // and counted in the status

  // The next run finds whole lines only: a head written before the disk
  // ran full is cut off, and what comes next is a line of its own.
  std::filesystem::remove(dir() / "filler");
  w.reset();
  auto again = start(kMarch1 + 3000);
  EXPECT_EQ(current(), expected);
  send(*again, shared_at(kMarch1 + 3000, 7));
  ASSERT_TRUE(again->flush(5s));
  EXPECT_EQ(current(), expected + testing::archive_line(event_at(kMarch1 + 3000, 7)));
}

// Every line of the archives listed in the manifest and of the current file.
std::vector<std::string> archived_lines(const std::filesystem::path& dir, const std::vector<ManifestEntry>& entries) {
  std::vector<std::string> lines;
  const auto split = [&](const std::string& text) {
    for (std::size_t start = 0; start < text.size();) {
      const auto nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl - start + 1));
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
  };
  for (const auto& e : entries) split(GzipPeer::zcat(dir / e.filename));
  split(read_text_file(dir / "current.ndjson"));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Stamps of 2100 among seven real days, with the age cap at seven archives:
// they are filed under the writer's day, every event sent is found once,
// every real day keeps its own archive and nothing is dated ahead of the
// clock. A current file left with a first line of 2100 (as an earlier
// writer left it) does not hold the day there after a restart, nor does a
// restart in the middle.
TEST_F(RetentionWriterTest, FarFutureStampsNeitherHoldTheDayNorEvictRealDays) {
  constexpr std::uint64_t kJan22 = 1'769'040'000'000;  // 2026-01-22 00:00 UTC
  constexpr std::uint64_t k2100 = 4'102'444'800'000;   // 2100-01-01 00:00 UTC
  std::vector<std::string> sent{testing::archive_line(event_at(k2100 + 5, 1000)),
                                testing::archive_line(event_at(kJan22 + 1'800'000, 1001))};
  std::filesystem::create_directories(dir());
  write_text_file(dir() / "current.ndjson", sent[0] + sent[1]);
  caps_->lock()->max_days = 7;
  auto w = start(kJan22 + 3'600'000);
  ASSERT_TRUE(w->flush(5s));
  int n = 0;
  const auto real = [&](std::uint64_t ms) {
    send(*w, shared_at(ms, n));
    sent.push_back(testing::archive_line(event_at(ms, n++)));
  };
  const auto ahead = [&](std::uint64_t ms) {
    ASSERT_TRUE(w->sender().try_send(shared_at(ms, n)));  // the clock stays where it is
    sent.push_back(testing::archive_line(event_at(ms, n++)));
    ASSERT_TRUE(w->flush(5s));  // taken while the clock still reads that
  };
  for (std::uint64_t d = 0; d < 3; ++d) {
    real(kJan22 + d * kDay + 3'600'000);
    ahead(k2100 + d * kDay);  // a different far day each time
    real(kJan22 + d * kDay + 7'200'000);
    real(kJan22 + d * kDay + 9'000'000);
    ASSERT_TRUE(w->flush(5s));  // the writer keeps pace with its clock
  }
  real(kJan22 + 3 * kDay + 1000);
  ASSERT_TRUE(w->stop(5s));
  w.reset();
  w = start(kJan22 + 3 * kDay + 2000);
  for (std::uint64_t d = 3; d < 7; ++d) {
    ahead(k2100 + d * kDay);
    real(kJan22 + d * kDay + 3'600'000);
    ahead(k2100 + 10 * d * kDay);
    real(kJan22 + d * kDay + 7'200'000);
    ASSERT_TRUE(w->flush(5s));
  }
  real(kJan22 + 7 * kDay + 5);  // seals the seventh day
  ASSERT_TRUE(w->flush(5s));
  const auto entries = w->archive()->entries();
  std::vector<std::string> dates;
  for (const auto& e : entries) dates.push_back(e.date);
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-01-22", "2026-01-23", "2026-01-24", "2026-01-25", "2026-01-26",
                                             "2026-01-27", "2026-01-28"}));
  EXPECT_EQ(sent.size(), 32u);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(archived_lines(dir(), entries), sent);
  // A stamp far ahead keeps its time in its line and in its row's range.
  EXPECT_EQ(entries[0].start_ms, kJan22 + 1'800'000);
  EXPECT_EQ(entries[0].end_ms, k2100 + 5);
  EXPECT_EQ(entries[0].event_count, 6u);
  // Each later day's first stamp of 2100 came while the clock still read
  // the day before: it was filed there.
  EXPECT_EQ(entries[6].event_count, 3u);
  EXPECT_EQ(entries[5].event_count, 4u);  // two real, its own and the next day's first
  EXPECT_EQ(status().events_dropped, 0u);
}

// An empty current file takes the day of its first event, not the day the
// writer started: old events rotated by size are named by their own day,
// and sealing them deletes nothing while the caps hold.
TEST_F(RetentionWriterTest, AFilesDayIsItsFirstEventsDay) {
  constexpr std::uint64_t kNov14 = 1'699'920'000'000;  // 2023-11-14 00:00 UTC
  auto w = start(kMarch1 + 1000);
  caps_->lock()->rotate_bytes = 1;  // every event after the first seals
  for (int i = 0; i < 4; ++i) send(*w, shared_at(kNov14 + 1000 + i, i));
  ASSERT_TRUE(w->flush(5s));
  caps_->lock()->rotate_bytes = 268'435'456;
  send(*w, shared_at(kMarch1 + 2000, 9));
  send(*w, shared_at(kMarch1 + kDay + 1, 10));
  ASSERT_TRUE(w->flush(5s));
  const auto entries = w->archive()->entries();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"2023-11-14.ndjson.gz", "2023-11-14.1.ndjson.gz", "2023-11-14.2.ndjson.gz",
                                             "2023-11-14.3.ndjson.gz", "2025-03-01.ndjson.gz"}));
  EXPECT_EQ(GzipPeer::zcat(dir() / "2023-11-14.3.ndjson.gz"), testing::archive_line(event_at(kNov14 + 1003, 3)));
  EXPECT_EQ(GzipPeer::zcat(dir() / "2025-03-01.ndjson.gz"), testing::archive_line(event_at(kMarch1 + 2000, 9)));
}

// A writer killed (SIGKILL) between the steps of a seal, in a child
// process, leaves files the next start puts right: no archive unlisted, no
// row without its counts, no line archived twice or lost, whatever step
// the kill hit and whichever seal it was.
TEST_F(RetentionWriterTest, KilledDuringASealReopensWithoutOrphansOrDuplicates) {
  struct Case {
    const char* step;
    int seal;  // which seal (0: the first) the kill hits
  };
  const Case cases[] = {{"written", 0}, {"renamed", 0}, {"listed", 0}, {"written", 2}, {"renamed", 2}, {"listed", 2}};
  constexpr int kPerDay = 5;
  for (const auto& c : cases) {
    const std::string what = std::string(c.step) + " of seal " + std::to_string(c.seal);
    std::filesystem::remove_all(dir());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seals = 0;
      RetentionWriterOptions options;
      options.seal_step = [&](std::string_view step) {
        if (step == c.step && seals == c.seal) ::raise(SIGKILL);
        if (step == "listed") ++seals;
      };
      auto clock = std::make_shared<common::ManualClock>(static_cast<std::int64_t>(kMarch1 + 1) * 1'000'000);
      options.clock = clock;
      auto w = RetentionWriter::spawn(dir(), caps_, status_, std::move(options));
      if (!w) ::_exit(3);
      for (std::uint64_t d = 0; d < 5; ++d) {
        clock->advance(std::chrono::milliseconds(d == 0 ? 0 : kDay));
        for (int i = 0; i < kPerDay; ++i) (void)(*w)->sender().try_send(shared_at(kMarch1 + d * kDay + 10 + i, i));
        (void)(*w)->flush(5s);
      }
      ::_exit(4);  // the kill never came
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << what << " status " << wstatus;

    // The lines on disk before the kill: every day before the one whose
    // first event set the seal off.
    std::vector<std::string> expected;
    for (std::uint64_t d = 0; d <= static_cast<std::uint64_t>(c.seal); ++d)
      for (int i = 0; i < kPerDay; ++i) expected.push_back(testing::archive_line(event_at(kMarch1 + d * kDay + 10 + i, i)));
    std::sort(expected.begin(), expected.end());

    common::testing::LogCapture quiet;
    auto w = start(kMarch1 + (c.seal + 1) * kDay + 100);
    ASSERT_TRUE(w->flush(5s)) << what;
    // A later day seals what the current file still holds.
    send(*w, shared_at(kMarch1 + 9 * kDay, 99));
    ASSERT_TRUE(w->flush(5s)) << what;
    ASSERT_TRUE(w->stop(5s)) << what;
    const auto entries = w->archive()->entries();
    std::vector<std::string> listed, on_disk;
    for (const auto& e : entries) {
      listed.push_back(e.filename);
      EXPECT_EQ(e.event_count, static_cast<std::uint64_t>(kPerDay)) << what << " " << e.filename;
      EXPECT_EQ(e.start_ms, kMarch1 + (e.date.back() - '1') * kDay + 10) << what << " " << e.filename;
      EXPECT_EQ(e.size_bytes, std::filesystem::file_size(dir() / e.filename)) << what;
    }
    for (const auto& item : std::filesystem::directory_iterator(dir())) {
      const std::string name = item.path().filename().string();
      if (name != "current.ndjson" && name != "manifest.json") on_disk.push_back(name);
    }
    std::sort(listed.begin(), listed.end());
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(on_disk, listed) << what;
    EXPECT_EQ(*parse_retention_manifest(read_text_file(dir() / "manifest.json")), entries) << what;
    std::vector<std::string> found = archived_lines(dir(), entries);
    const auto last = std::find(found.begin(), found.end(), testing::archive_line(event_at(kMarch1 + 9 * kDay, 99)));
    ASSERT_NE(last, found.end()) << what;
    found.erase(last);
    EXPECT_EQ(found, expected) << what;
  }
}

// A flush that timed out (the channel stayed full behind a stuck disk)
// leaves no phantom marker: the next flush returns as soon as the writer is
// through, true.
TEST_F(RetentionWriterTest, FlushAfterATimedOutFlush) {
  auto gate = std::make_shared<std::atomic<bool>>(true);
  RetentionWriterOptions options;
  options.channel_capacity = 2;
  options.write_file = [gate](int fd, const void* data, std::size_t size) -> ssize_t {
    while (gate->load()) std::this_thread::sleep_for(1ms);
    return ::write(fd, data, size);
  };
  auto w = start(kMarch1 + 1000, options);
  auto big = event_at(kMarch1 + 1000, 1);
  big.domain = std::string(70'000, 'd');  // written straight through: the writer waits at the gate
  send(*w, std::make_shared<const wire::WirePacketEvent>(std::move(big)));
  // Fill the channel while the writer is stuck.
  for (int i = 0; i < 200 && w->sender().try_send(shared_at(kMarch1 + 2000 + i, i)); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(w->flush(50ms));
  gate->store(false);
  // A limit no writer takes, however loaded the machine: a flush that
  // waited for the timed-out flush's marker would wait it out.
  constexpr auto kLimit = 60s;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(w->flush(kLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - before, kLimit / 2);
  EXPECT_TRUE(w->flush(kLimit));
  EXPECT_EQ(status().events_dropped, 0u);
}

// A stop while a producer keeps the channel full: the thread handles what
// was queued and ends, later sends are refused, and every accepted event is
// either in the file or counted as dropped.
TEST_F(RetentionWriterTest, StopEndsTheThreadWhileTheChannelStaysFull) {
  RetentionWriterOptions options;
  options.channel_capacity = 8;
  auto w = start(kMarch1 + 1000, options);
  auto tx = w->sender();
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<bool> refused{false};
  std::thread producer([&] {
    for (int i = 0; accepted.load() < 200'000; ++i) {
      auto r = tx.try_send(shared_at(kMarch1 + 1000, i));
      if (r) {
        accepted.fetch_add(1);
      } else if (r.error().reason == common::SendFailure::Closed) {
        refused = true;
        return;
      }
    }
  });
  while (accepted.load() < 2000) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(w->stop(5s));
  producer.join();
  EXPECT_TRUE(refused.load());
  const std::string text = current();
  const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(lines + status().events_dropped, accepted.load());
}

// Producers behind a writer stuck on its disk: what the full channel
// refuses at the forwarding step is counted in the status the moment it is
// refused, so the figures add up: every event sent is archived or counted.
TEST_F(RetentionWriterTest, EventsTheFullChannelRefusesAreCountedInTheStatus) {
  auto gate = std::make_shared<std::atomic<bool>>(true);
  auto stuck = std::make_shared<std::atomic<bool>>(false);
  RetentionWriterOptions options;
  options.channel_capacity = 4;
  options.write_file = [gate, stuck](int fd, const void* data, std::size_t size) -> ssize_t {
    stuck->store(true);
    while (gate->load()) std::this_thread::sleep_for(1ms);
    return ::write(fd, data, size);
  };
  auto w = start(kMarch1 + 1000, options);
  bridge::FlowForwardChannels forward;
  forward.retention = w->sender();
  forward.retention_dropped = retention_drop_counter(status_);
  const bridge::ForwardTargets targets = bridge::forward_targets(forward);

  auto big = event_at(kMarch1 + 1000, 1);
  big.domain = std::string(70'000, 'd');  // written straight through: the writer waits at the gate
  bridge::forward_packet_event(forward, targets, std::make_shared<const wire::WirePacketEvent>(std::move(big)));
  while (!stuck->load()) std::this_thread::sleep_for(1ms);
  constexpr int kSent = 10;
  for (int i = 0; i < kSent; ++i) bridge::forward_packet_event(forward, targets, shared_at(kMarch1 + 2000 + i, i));
  // The channel holds four; the other six were refused, and the status
  // says so while the writer is still stuck.
  EXPECT_EQ(status().events_dropped, 6u);

  gate->store(false);
  ASSERT_TRUE(w->flush(10s));
  const std::string text = current();
  const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(lines, 5u);
  EXPECT_EQ(lines + status().events_dropped, 1u + kSent);
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(text.find(testing::archive_line(event_at(kMarch1 + 2000 + i, i))), std::string::npos) << i;
}

TEST_F(RetentionWriterTest, UnopenableDirectoryStartsNoWriter) {
  write_text_file(scratch_ / "flows", "a file, not a directory");
  common::testing::LogCapture logs;
  auto writer = RetentionWriter::spawn(dir(), caps_, status_, {});
  ASSERT_FALSE(writer);
  EXPECT_TRUE(writer.error().message.starts_with("failed to open flows dir: ")) << writer.error().message;
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_TRUE(logs.lines().front().starts_with("[retention] error: failed to open flows dir: "));
}

// A linked application folder anywhere below the roaming folder is refused
// before anything is created or written where the link points; the real
// folder works.
TEST_F(RetentionWriterTest, LinkedAppFolderIsRefused) {
  common::testing::ScopedEnv env;
  env.set("APPDATA", (scratch_ / "roaming").string());
  std::filesystem::create_directories(scratch_ / "roaming");
  std::filesystem::create_directories(scratch_ / "elsewhere");
  std::filesystem::create_directory_symlink(scratch_ / "elsewhere", scratch_ / "roaming" / "net.quarnel.desk");
  const auto flows = scratch_ / "roaming" / "net.quarnel.desk" / "flows";
  EXPECT_EQ(flows_trusted_root(flows), scratch_ / "roaming");
  common::testing::LogCapture logs;
  auto refused = RetentionWriter::spawn(flows, caps_, status_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "failed to open flows dir: " + (scratch_ / "roaming" / "net.quarnel.desk").string() + " is a symbolic link");
  EXPECT_TRUE(std::filesystem::is_empty(scratch_ / "elsewhere"));
  EXPECT_FALSE(RetentionArchive::open(flows));  // the commands' way in refuses it too
  EXPECT_TRUE(std::filesystem::is_empty(scratch_ / "elsewhere"));

  // A link further down (flows itself) is refused alike; a plain folder is taken.
  std::filesystem::remove(scratch_ / "roaming" / "net.quarnel.desk");
  std::filesystem::create_directories(scratch_ / "roaming" / "net.quarnel.desk");
  std::filesystem::create_directory_symlink(scratch_ / "elsewhere", flows);
  EXPECT_FALSE(RetentionWriter::spawn(flows, caps_, status_, {}));
  std::filesystem::remove(flows);
  auto w = RetentionWriter::spawn(flows, caps_, status_, {});
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE((*w)->sender().try_send(shared_at(kMarch1 + 1)));
  ASSERT_TRUE((*w)->flush(5s));
  EXPECT_EQ(read_text_file(flows / "current.ndjson"), testing::archive_line(event_at(kMarch1 + 1)));
  EXPECT_TRUE(std::filesystem::is_empty(scratch_ / "elsewhere"));
}

TEST_F(RetentionWriterTest, TheThreadIsNamed) {
  auto w = start();
  std::string seen;
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const std::string name = read_text_file(task.path() / "comm");
      if (name.starts_with("quarnel-retenti")) seen = name;
    }
    if (seen.empty()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(seen, "quarnel-retenti\n");
}

// The road from the engine service's pipe: a packet line is archived byte
// for byte, but for the payload excerpt.
TEST_F(RetentionWriterTest, PipeLineArchivedByteForByte) {
  auto w = start();
  bridge::PipeClientInputs in;
  in.shell = std::make_shared<state::SharedShellState>(state::ShellState{});
  in.clock = clock_;
  in.forward.retention = w->sender();
  bridge::PipeLineHandler handler(in);

  auto e = event_at(kMarch1 + 3000, 4);
  e.direction.reset();          // a line without one keeps it absent (null)
  e.matched_rule = "service-rule";  // the desktop's own attribution is not archived
  e.packets_total = 12;
  std::string data;
  wire::serialize_wire_packet_event(e, data);
  handler.handle_line(R"({"kind":"packet","data":)" + data + "}");
  ASSERT_TRUE(w->flush(5s));
  auto without = e;
  without.payload_preview.reset();
  std::string expected;
  wire::serialize_wire_packet_event(without, expected);
  EXPECT_EQ(current(), expected + "\n");
  EXPECT_NE(expected.find(R"("direction":null,"matched_rule":"service-rule")"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::monitors
