#include "monitors/retention_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "common/time_text.h"
#include "monitors/tests/retention_support.h"

namespace quarnel::monitors {
namespace {

using common::testing::ScratchDir;
using common::testing::read_text_file;
using common::testing::write_text_file;
using testing::GzipPeer;

TEST(RetentionNames, ArchiveFormOnly) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  const Case cases[] = {
      {"2025-03-01.ndjson.gz", true},
      {"2025-03-01.1.ndjson.gz", true},
      {"2025-03-01.123456789.ndjson.gz", true},
      {"2025-03-01.0.ndjson.gz", false},          // counters start at 1
      {"2025-03-01.01.ndjson.gz", false},
      {"2025-03-01.1234567890.ndjson.gz", false},  // past nine digits
      {"2025-03-01..ndjson.gz", false},
      {"../2025-03-01.ndjson.gz", false},
      {"/etc/2025-03-01.ndjson.gz", false},
      {"2025-03-01.ndjson.gz/..", false},
      {"2025-3-01.ndjson.gz", false},
      {"2025-03-01.ndjson", false},
      {"current.ndjson", false},
      {"manifest.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_archive_file_name(c.name), c.ok) << c.name;
  EXPECT_EQ(archive_file_name("2025-03-01", 0), "2025-03-01.ndjson.gz");
  EXPECT_EQ(archive_file_name("2025-03-01", 2), "2025-03-01.2.ndjson.gz");
}

TEST(RetentionManifest, RoundTripsInItsLayout) {
  const std::vector<ManifestEntry> entries{{"2025-03-01", "2025-03-01.ndjson.gz", 1, 2, 3, 4},
                                           {"2025-03-01", "2025-03-01.1.ndjson.gz", 5, 6, 7, 8}};
  const std::string text = retention_manifest_json(entries);
  EXPECT_TRUE(text.starts_with("{\n  \"files\": [\n    {\n      \"date\": \"2025-03-01\",\n      \"filename\"")) << text;
  EXPECT_NE(text.find("\"filename\": \"2025-03-01.1.ndjson.gz\",\n      \"start_ms\": 5,\n      \"end_ms\": 6,\n"
                      "      \"event_count\": 7,\n      \"size_bytes\": 8\n    }\n  ]\n}"),
            std::string::npos)
      << text;
  auto back = parse_retention_manifest(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, entries);
  EXPECT_EQ(retention_manifest_json({}), "{\n  \"files\": []\n}");
  EXPECT_EQ(*parse_retention_manifest(R"({"files":[]})"), std::vector<ManifestEntry>{});
  // Unknown keys are skipped; a missing key, a missing "files" or trailing text is an error.
  EXPECT_TRUE(parse_retention_manifest(
      R"({"v":1,"files":[{"date":"d","filename":"f","start_ms":0,"end_ms":0,"event_count":0,"size_bytes":0,"x":[]}]})"));
  EXPECT_FALSE(parse_retention_manifest(R"({"files":[{"date":"d","filename":"f","start_ms":0,"end_ms":0,"event_count":0}]})"));
  EXPECT_FALSE(parse_retention_manifest(R"({})"));
  EXPECT_FALSE(parse_retention_manifest(R"({"files":[]} x)"));
}

// A sealed file is one gzip member with the fixed header, whose content
// gzip itself reads back byte for byte.
TEST(RetentionSeal, HeaderBytesAndPeerReadsLinesBack) {
  ScratchDir scratch;
  auto archive = RetentionArchive::open(scratch / "flows");
  ASSERT_TRUE(archive) << archive.error().message;
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += testing::archive_line(testing::event_at(testing::kMarch1 + i, i));
  write_text_file(scratch / "flows" / "current.ndjson", lines);
  common::UniqueFd fd(::open((scratch / "flows" / "current.ndjson").c_str(), O_RDONLY));
  ASSERT_TRUE((*archive)->seal(fd.get(), "2025-03-01", 10, 20, 2000, RetentionCaps{}, testing::kMarch1 + testing::kDay));
  ASSERT_TRUE((*archive)->seal(fd.get(), "2025-03-01", 30, 40, 2000, RetentionCaps{}, testing::kMarch1 + testing::kDay));

  const auto first = scratch / "flows" / "2025-03-01.ndjson.gz";
  const std::string bytes = read_text_file(first);
  ASSERT_GE(bytes.size(), 18u);
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_TRUE(GzipPeer::tests_ok(first));
  EXPECT_EQ(GzipPeer::zcat(first), lines);
  EXPECT_EQ(GzipPeer::zcat(scratch / "flows" / "2025-03-01.1.ndjson.gz"), lines);

  const auto entries = (*archive)->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (ManifestEntry{"2025-03-01", "2025-03-01.ndjson.gz", 10, 20, 2000, bytes.size()}));
  EXPECT_EQ(entries[1].filename, "2025-03-01.1.ndjson.gz");
  // The saved manifest is what a new open reads, files and modes private.
  auto reopened = RetentionArchive::open(scratch / "flows");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->entries(), entries);
  EXPECT_EQ(common::testing::file_mode(scratch / "flows"), 0700u);
  EXPECT_EQ(common::testing::file_mode(first), 0600u);
  EXPECT_EQ(common::testing::file_mode(scratch / "flows" / "manifest.json"), 0600u);
  // No temporary is left behind.
  for (const auto& e : std::filesystem::directory_iterator(scratch / "flows"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// An empty member and a large incompressible one both read back exactly.
TEST(RetentionSeal, EmptyAndIncompressibleContent) {
  ScratchDir scratch;
  for (const std::size_t size : {std::size_t{0}, std::size_t{300'000}}) {
    std::string data(size, '\0');
    std::uint32_t x = 12345;
    for (auto& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    write_text_file(scratch / "in", data);
    common::UniqueFd in(::open((scratch / "in").c_str(), O_RDONLY));
    common::UniqueFd out(::open((scratch / "out.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(gzip_copy(in.get(), out.get()));
    out.reset();
    EXPECT_TRUE(GzipPeer::tests_ok(scratch / "out.gz")) << size;
    EXPECT_EQ(GzipPeer::zcat(scratch / "out.gz"), data) << size;
  }
}

struct EvictionCase {
  std::string what;
  std::vector<std::uint64_t> listed;  // archives already listed, one per day, oldest first
  RetentionCaps caps;
  std::size_t kept;  // newest archives left after sealing one more (of about 21 bytes)
};

// Each seal adds one archive; after it the oldest go until both caps hold.
TEST(RetentionSeal, EvictsOldestUntilBothCapsHold) {
  const std::vector<EvictionCase> cases{
      {"91 archives with max_days 90 lose exactly the oldest", std::vector<std::uint64_t>(90, 1), {1'000'000, 0, 90}, 90},
      {"bytes over the cap go one by one, oldest first", {100, 100, 100}, {250, 0, 90}, 3},
      {"even the new archive goes when it alone is over", {500}, {10, 0, 90}, 0},
      {"under both caps nothing goes", {100}, {1000, 0, 2}, 2},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    std::filesystem::create_directories(scratch / "flows");
    std::vector<ManifestEntry> listed;
    for (std::size_t i = 0; i < c.listed.size(); ++i) {
      const std::string date = common::format_utc_date(testing::kMarch1 + i * testing::kDay);
      listed.push_back({date, archive_file_name(date, 0), 0, 0, 1, c.listed[i]});
      write_text_file(scratch / "flows" / listed.back().filename, "x");
    }
    write_text_file(scratch / "flows" / "manifest.json", retention_manifest_json(listed));
    auto archive = RetentionArchive::open(scratch / "flows");
    ASSERT_TRUE(archive);
    const std::string date = common::format_utc_date(testing::kMarch1 + c.listed.size() * testing::kDay);
    write_text_file(scratch / "in", "a");
    common::UniqueFd in(::open((scratch / "in").c_str(), O_RDONLY));
    // Sealed at the start of the next day, as a day change does.
    const std::uint64_t now = testing::kMarch1 + (c.listed.size() + 1) * testing::kDay;
    ASSERT_TRUE((*archive)->seal(in.get(), date, 0, 0, 1, c.caps, now)) << c.what;
    const auto entries = (*archive)->entries();
    ASSERT_EQ(entries.size(), c.kept) << c.what;
    // The newest are kept, and exactly the files of dropped entries are gone.
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const bool kept = i + c.kept >= listed.size() + 1;
      EXPECT_EQ(std::filesystem::exists(scratch / "flows" / listed[i].filename), kept) << c.what << " " << i;
    }
    if (c.kept > 0) {
      EXPECT_EQ(entries.back().date, date) << c.what;
    }
    EXPECT_EQ(std::filesystem::exists(scratch / "flows" / archive_file_name(date, 0)), c.kept > 0) << c.what;
    EXPECT_EQ(*parse_retention_manifest(read_text_file(scratch / "flows" / "manifest.json")), entries) << c.what;
  }
}

// The age cap counts archives, not days: the size rotation's extra
// archives of one day take a place each, and the oldest go one by one.
TEST(RetentionSeal, AgeCapCountsArchivesNotDays) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch / "flows");
  const std::string d1 = common::format_utc_date(testing::kMarch1);
  const std::string d2 = common::format_utc_date(testing::kMarch1 + testing::kDay);
  std::vector<ManifestEntry> listed{{d1, archive_file_name(d1, 0), 0, 0, 1, 1},
                                    {d1, archive_file_name(d1, 1), 0, 0, 1, 1},
                                    {d2, archive_file_name(d2, 0), 0, 0, 1, 1}};
  for (const auto& e : listed) write_text_file(scratch / "flows" / e.filename, "x");
  write_text_file(scratch / "flows" / "manifest.json", retention_manifest_json(listed));
  auto archive = RetentionArchive::open(scratch / "flows");
  ASSERT_TRUE(archive);
  write_text_file(scratch / "in", "a");
  common::UniqueFd in(::open((scratch / "in").c_str(), O_RDONLY));
  // Four archives of two days with a cap of three: the first day's first goes.
  ASSERT_TRUE((*archive)->seal(in.get(), d2, 0, 0, 1, {1'000'000, 0, 3}, testing::kMarch1 + 2 * testing::kDay));
  const auto entries = (*archive)->entries();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.filename);
  EXPECT_EQ(names, (std::vector<std::string>{archive_file_name(d1, 1), archive_file_name(d2, 0), archive_file_name(d2, 1)}));
  EXPECT_FALSE(std::filesystem::exists(scratch / "flows" / listed[0].filename));
  EXPECT_TRUE(std::filesystem::exists(scratch / "flows" / listed[1].filename));
}

// Dates come from the events, the clock is the writer's: an archive dated
// ahead of the clock (left by an earlier run) is the first either cap
// takes, newest first; archives of old stamps are simply the oldest.
TEST(RetentionSeal, ArchivesDatedAheadOfTheClockGoFirst) {
  constexpr std::uint64_t kNow = testing::kMarch1 + 10 * testing::kDay + 5000;  // 2025-03-11
  struct Listed {
    std::string date;
    std::uint64_t size;
  };
  struct Case {
    std::string what;
    std::vector<Listed> listed;
    RetentionCaps caps;
    std::vector<std::string> kept;  // dates left, the one sealed now (2025-03-10) included
  };
  const Case cases[] = {
      {"old stamps stay while the count allows", {{"2023-11-14", 1}, {"2025-03-09", 1}}, {1'000'000, 0, 3},
       {"2023-11-14", "2025-03-09", "2025-03-10"}},
      {"the count takes the oldest date", {{"2023-11-14", 1}, {"2025-03-09", 1}}, {1'000'000, 0, 2},
       {"2025-03-09", "2025-03-10"}},
      {"over the count, dates ahead of the clock go first, newest first",
       {{"2025-03-08", 1}, {"2025-03-09", 1}, {"2100-01-01", 1}, {"2100-01-02", 1}, {"2100-01-03", 1}},
       {1'000'000, 0, 4},
       {"2025-03-08", "2025-03-09", "2025-03-10", "2100-01-01"}},
      {"over the byte cap, dates ahead of the clock go first, newest first",
       {{"2025-03-08", 10}, {"2025-03-09", 10}, {"2100-01-01", 10}, {"2100-01-02", 10}},
       {32, 0, 90},  // the new archive is about 21 bytes
       {"2025-03-09", "2025-03-10"}},
      {"the newest date ahead goes first",
       {{"2025-03-08", 10}, {"2025-03-09", 10}, {"2100-01-01", 10}, {"2100-01-02", 10}},
       {52, 0, 90},
       {"2025-03-08", "2025-03-09", "2025-03-10", "2100-01-01"}},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    std::filesystem::create_directories(scratch / "flows");
    std::vector<ManifestEntry> entries;
    for (const auto& l : c.listed) {
      entries.push_back({l.date, archive_file_name(l.date, 0), 0, 0, 1, l.size});
      write_text_file(scratch / "flows" / entries.back().filename, "x");
    }
    write_text_file(scratch / "flows" / "manifest.json", retention_manifest_json(entries));
    auto archive = RetentionArchive::open(scratch / "flows");
    ASSERT_TRUE(archive);
    write_text_file(scratch / "in", "a");
    common::UniqueFd in(::open((scratch / "in").c_str(), O_RDONLY));
    ASSERT_TRUE((*archive)->seal(in.get(), "2025-03-10", 0, 0, 1, c.caps, kNow)) << c.what;
    std::vector<std::string> kept;
    for (const auto& e : (*archive)->entries()) {
      kept.push_back(e.date);
      EXPECT_TRUE(std::filesystem::exists(scratch / "flows" / e.filename)) << c.what;
    }
    EXPECT_EQ(kept, c.kept) << c.what;
    for (const auto& e : entries) {
      const bool listed = std::find(kept.begin(), kept.end(), e.date) != kept.end();
      EXPECT_EQ(std::filesystem::exists(scratch / "flows" / e.filename), listed) << c.what << " " << e.date;
    }
  }
}

// After a kill the directory and the list disagree; the next start mends
// the list: stale temporaries go, unlisted archives are listed with their
// counts, rows without counts are recounted, and a file whose bytes an
// archive already holds is recognised.
TEST(RetentionArchiveFiles, ReconcileAdoptsAndRecounts) {
  ScratchDir scratch;
  const auto dir = scratch / "flows";
  std::filesystem::create_directories(dir);
  const auto seal_text = [&](const std::string& name, const std::string& text) {
    write_text_file(scratch / "in", text);
    common::UniqueFd in(::open((scratch / "in").c_str(), O_RDONLY));
    common::UniqueFd out(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(gzip_copy(in.get(), out.get()));
  };
  const std::string a = testing::archive_line(testing::event_at(testing::kMarch1 + 5, 1)) +
                        testing::archive_line(testing::event_at(testing::kMarch1 + 3, 2));
  const std::string b = testing::archive_line(testing::event_at(testing::kMarch1 + testing::kDay + 9, 3));
  seal_text("2025-03-01.ndjson.gz", a);    // listed with zeros
  seal_text("2025-03-02.ndjson.gz", b);    // not listed
  seal_text("2025-03-01.1.ndjson.gz", b);  // not listed, same day as a listed one
  write_text_file(dir / ".2025-03-03.ndjson.gz.tmp", "partial");
  write_text_file(dir / ".notours.tmp", "kept");
  write_text_file(dir / "manifest.json",
                  retention_manifest_json(std::vector<ManifestEntry>{{"2025-03-01", "2025-03-01.ndjson.gz", 0, 0, 0, 7}}));
  auto archive = RetentionArchive::open(dir);
  ASSERT_TRUE(archive);
  common::testing::LogCapture quiet;
  const auto done = (*archive)->reconcile();
  EXPECT_EQ(done.adopted, 2u);
  EXPECT_EQ(done.recounted, 1u);
  EXPECT_EQ(done.temporaries_removed, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / ".2025-03-03.ndjson.gz.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".notours.tmp"));
  const std::vector<ManifestEntry> expected{
      {"2025-03-01", "2025-03-01.ndjson.gz", testing::kMarch1 + 3, testing::kMarch1 + 5, 2, 7},
      {"2025-03-01", "2025-03-01.1.ndjson.gz", testing::kMarch1 + testing::kDay + 9, testing::kMarch1 + testing::kDay + 9, 1,
       std::filesystem::file_size(dir / "2025-03-01.1.ndjson.gz")},
      {"2025-03-02", "2025-03-02.ndjson.gz", testing::kMarch1 + testing::kDay + 9, testing::kMarch1 + testing::kDay + 9, 1,
       std::filesystem::file_size(dir / "2025-03-02.ndjson.gz")},
  };
  EXPECT_EQ((*archive)->entries(), expected);
  EXPECT_EQ(*parse_retention_manifest(read_text_file(dir / "manifest.json")), expected);
  // Nothing left to mend the second time.
  const auto again = (*archive)->reconcile();
  EXPECT_EQ(again.adopted + again.recounted + again.temporaries_removed, 0u);

  // A file with exactly an archive's bytes is recognised; one byte more is not.
  write_text_file(scratch / "copy", a);
  common::UniqueFd copy(::open((scratch / "copy").c_str(), O_RDONLY));
  EXPECT_EQ((*archive)->holds_copy_of(copy.get()), std::optional<std::string>("2025-03-01.ndjson.gz"));
  write_text_file(scratch / "more", a + "\n");
  common::UniqueFd more(::open((scratch / "more").c_str(), O_RDONLY));
  EXPECT_FALSE((*archive)->holds_copy_of(more.get()));
}

// Names out of a manifest are outside bytes: only archive names are opened
// or deleted, a link is never followed, and nothing outside the directory
// changes.
TEST(RetentionArchiveFiles, HostileManifestNamesRefused) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch / "flows");
  write_text_file(scratch / "victim.ndjson.gz", "keep me");
  write_text_file(scratch / "flows" / "victim", "keep me too");
  std::filesystem::create_symlink(scratch / "victim.ndjson.gz", scratch / "flows" / "2025-01-03.ndjson.gz");
  const std::vector<ManifestEntry> hostile{
      {"2025-01-01", "../victim.ndjson.gz", 0, 0, 0, 1},
      {"2025-01-02", (scratch / "victim.ndjson.gz").string(), 0, 0, 0, 1},
      {"2025-01-03", "2025-01-03.ndjson.gz", 0, 0, 0, 1},  // a link
      {"2025-01-04", "victim", 0, 0, 0, 1},
  };
  write_text_file(scratch / "flows" / "manifest.json", retention_manifest_json(hostile));
  auto archive = RetentionArchive::open(scratch / "flows");
  ASSERT_TRUE(archive);
  for (const auto& e : hostile) EXPECT_FALSE((*archive)->dir().open_archive(e.filename)) << e.filename;

  common::testing::LogCapture logs;
  const ArchiveFigures kept = (*archive)->purge_before("2026-01-01").kept;
  EXPECT_EQ(kept.count, 0u);
  EXPECT_EQ(read_text_file(scratch / "victim.ndjson.gz"), "keep me");
  EXPECT_EQ(read_text_file(scratch / "flows" / "victim"), "keep me too");
  // The link itself went; what it pointed at did not.
  EXPECT_FALSE(std::filesystem::is_symlink(scratch / "flows" / "2025-01-03.ndjson.gz"));
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[retention] error: purge failed for ../victim.ndjson.gz: not an archive file name"),
            lines.end());
  EXPECT_EQ(*parse_retention_manifest(read_text_file(scratch / "flows" / "manifest.json")),
            std::vector<ManifestEntry>{});
}

TEST(RetentionArchiveFiles, PurgeKeepsTheCutoffDayAndCurrentFile) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch / "flows");
  std::vector<ManifestEntry> listed;
  for (const char* date : {"2025-02-27", "2025-02-28", "2025-03-01", "2025-03-02"}) {
    listed.push_back({date, archive_file_name(date, 0), 0, 0, 1, 10});
    write_text_file(scratch / "flows" / listed.back().filename, "x");
  }
  write_text_file(scratch / "flows" / "manifest.json", retention_manifest_json(listed));
  write_text_file(scratch / "flows" / "current.ndjson", "12345");
  auto archive = RetentionArchive::open(scratch / "flows");
  ASSERT_TRUE(archive);
  const ArchiveFigures kept = (*archive)->purge_before("2025-03-01").kept;
  EXPECT_EQ(kept.count, 2u);
  EXPECT_EQ(kept.oldest_date, "2025-03-01");
  EXPECT_EQ(kept.newest_date, "2025-03-02");
  EXPECT_EQ(kept.archive_bytes, 20u);
  EXPECT_FALSE(std::filesystem::exists(scratch / "flows" / "2025-02-28.ndjson.gz"));
  EXPECT_TRUE(std::filesystem::exists(scratch / "flows" / "2025-03-01.ndjson.gz"));
  EXPECT_EQ(read_text_file(scratch / "flows" / "current.ndjson"), "12345");
  EXPECT_EQ(parse_retention_manifest(read_text_file(scratch / "flows" / "manifest.json"))->size(), 2u);

  RetentionStatusCell status;
  status.lock()->events_today = 7;
  store_archive_figures(status, kept, 5);
  const RetentionStatus s = *status.lock();
  EXPECT_EQ(s.total_bytes, 25u);
  EXPECT_EQ(s.sealed_days, 2u);
  EXPECT_EQ(s.events_today, 7u);  // left alone
}

// A manifest that cannot be read starts an empty list; nothing it named is
// deleted by a purge.
TEST(RetentionArchiveFiles, UnreadableManifestDeletesNothing) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch / "flows");
  write_text_file(scratch / "flows" / "2020-01-01.ndjson.gz", "old");
  write_text_file(scratch / "flows" / "manifest.json", "{\"files\": [ {\"date\": \"2020-01-01\"");
  auto archive = RetentionArchive::open(scratch / "flows");
  ASSERT_TRUE(archive);
  EXPECT_TRUE((*archive)->entries().empty());
  (void)(*archive)->purge_before("2026-01-01");
  EXPECT_TRUE(std::filesystem::exists(scratch / "flows" / "2020-01-01.ndjson.gz"));
  EXPECT_EQ(read_text_file(scratch / "flows" / "manifest.json"), "{\n  \"files\": []\n}");
}

struct ReadCase {
  std::string what;
  std::string content;   // decompressed
  std::size_t cut = 0;   // bytes of the gzip member cut off the end
  std::vector<std::string> lines;
  ArchiveReadEnd end;
};

TEST(RetentionRead, LinesUpToTheDamage) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\n";
  std::vector<std::string> big_lines;
  for (int i = 0; i < 5000; ++i) big_lines.push_back("line " + std::to_string(i));
  const std::vector<ReadCase> cases{
      {"plain and CRLF lines, last without a line feed", "a\nb\r\n\nc", 0, {"a", "b", "", "c"}, ArchiveReadEnd::end},
      {"invalid UTF-8 ends the file", "a\n\xff\nb\n", 0, {"a"}, ArchiveReadEnd::damaged},
      {"a line over the cap ends the file", "a\n" + std::string(2000, 'x') + "\nb\n", 0, {"a"},
       ArchiveReadEnd::line_too_long},
      {"a member cut short keeps what came before", big, 20, {}, ArchiveReadEnd::damaged},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    write_text_file(scratch / "in", c.content);
    common::UniqueFd in(::open((scratch / "in").c_str(), O_RDONLY));
    common::UniqueFd out(::open((scratch / "a.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(gzip_copy(in.get(), out.get()));
    out.reset();
    if (c.cut > 0) std::filesystem::resize_file(scratch / "a.gz", std::filesystem::file_size(scratch / "a.gz") - c.cut);
    common::UniqueFd fd(::open((scratch / "a.gz").c_str(), O_RDONLY));
    ArchiveReadLimits limits;
    limits.max_line_bytes = 1000;
    std::uint64_t budget = limits.max_decompressed_bytes;
    std::vector<std::string> got;
    const auto end = read_archive_lines(fd.get(), limits, budget, [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    });
    EXPECT_EQ(end, c.end) << c.what;
    if (c.cut == 0) {
      EXPECT_EQ(got, c.lines) << c.what;
    } else {
      // Most lines came out, each of them whole and in order.
      ASSERT_GT(got.size(), 4000u) << c.what;
      ASSERT_LT(got.size(), 5000u) << c.what;
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], big_lines[i]) << c.what;
    }
  }
}

TEST(RetentionRead, DecompressedBudgetStopsTheRead) {
  ScratchDir scratch;
  write_text_file(scratch / "in", std::string(1'000'000, '\n'));
  common::UniqueFd in(::open((scratch / "in").c_str(), O_RDONLY));
  common::UniqueFd out(::open((scratch / "a.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(gzip_copy(in.get(), out.get()));
  out.reset();
  common::UniqueFd fd(::open((scratch / "a.gz").c_str(), O_RDONLY));
  std::uint64_t budget = 100'000;
  std::size_t lines = 0;
  EXPECT_EQ(read_archive_lines(fd.get(), ArchiveReadLimits{}, budget,
                               [&](std::string_view) {
                                 ++lines;
                                 return true;
                               }),
            ArchiveReadEnd::decompressed_cap);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(lines, 100'000u);
}

}  // namespace
}  // namespace quarnel::monitors
