#include "bridge/geo/geoip.h"

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "config/tests/mmdb_writer.h"

namespace quarnel::bridge {
namespace {

using config::testing::MmdbMap;
using config::testing::MmdbWriter;

MmdbMap city_record(const char* code, const char* country, const char* city, double lat, double lon) {
  return MmdbMap{{"city", MmdbMap{{"geoname_id", std::uint32_t{2643743}}, {"names", MmdbMap{{"de", "x"}, {"en", city}}}}},
                 {"country", MmdbMap{{"iso_code", code}, {"names", MmdbMap{{"en", country}, {"fr", "y"}}}}},
                 {"location", MmdbMap{{"accuracy_radius", std::uint32_t{50}}, {"latitude", lat}, {"longitude", lon}}}};
}

// A city database: a full record, one without a city or location, one whose
// country has no ISO code, a private network, and an IPv6 network.
void write_city(const std::filesystem::path& path, int ip_version = 6, int record_size = 28, bool share_keys = false) {
  MmdbWriter w(ip_version, record_size);
  w.share_keys(share_keys);
  w.insert("81.2.69.0/24", city_record("GB", "United Kingdom", "London", 51.5142, -0.0931));
  w.insert("89.160.20.0/24", MmdbMap{{"country", MmdbMap{{"iso_code", "SE"}}}});
  w.insert("8.8.8.0/24", MmdbMap{{"country", MmdbMap{{"names", MmdbMap{{"en", "Nowhere"}}}}}});
  w.insert("9.9.9.0/24", MmdbMap{{"country", MmdbMap{{"iso_code", ""}}}});
  w.insert("10.0.0.0/8", city_record("ZZ", "Private", "Here", 1.0, 2.0));
  if (ip_version == 6) w.insert("2a02:ff00::/32", city_record("IT", "Italy", "Milan", 45.4643, 9.1895));
  w.write(path, "GeoLite2-City");
}

void write_asn(const std::filesystem::path& path) {
  MmdbWriter w(6, 24);
  w.insert("81.2.69.0/24", MmdbMap{{"autonomous_system_number", std::uint32_t{20712}},
                                   {"autonomous_system_organization", "Andrews & Arnold Ltd"}});
  w.insert("89.160.20.0/24", MmdbMap{{"autonomous_system_organization", "Bredband2 AB"}});
  w.write(path, "GeoLite2-ASN");
}

std::shared_ptr<const MmdbReader> open_ok(const std::filesystem::path& path) {
  auto r = MmdbReader::open(path);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full_text());
  return r ? *r : nullptr;
}

class GeoipTest : public ::testing::Test {
 protected:
  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
};

TEST_F(GeoipTest, FallbackTableWithoutDatabases) {
  const GeoReaders none;
  EXPECT_EQ(geoip_lookup_with(none, "8.8.8.8"),
            (GeoInfo{"United States", "US", "Mountain View", 15169, "Google LLC", 37.4056, -122.0775, "fallback"}));
  EXPECT_EQ(geoip_lookup_with(none, "18.228.0.1")->city, "S\u00e3o Paulo");
  EXPECT_EQ(geoip_lookup_with(none, "162.159.130.234")->asn_org, "Discord");  // the last row
  for (const char* no : {"8.8.8.9", "8.8.8.8 ", " 8.8.8.8", "dns.google", "", "10.1.2.3", "127.0.0.1", "::1", "ff02::1"})
    EXPECT_EQ(geoip_lookup_with(none, no), std::nullopt) << no;
}

TEST_F(GeoipTest, CityAndAsnAnswers) {
  write_city(dir_ / "city.mmdb");
  write_asn(dir_ / "asn.mmdb");
  const GeoReaders both{open_ok(dir_ / "city.mmdb"), open_ok(dir_ / "asn.mmdb")};
  const GeoReaders city_only{both.city, nullptr};
  ASSERT_TRUE(both.city && both.asn);
  EXPECT_EQ(both.city->database_type(), "GeoLite2-City");

  EXPECT_EQ(geoip_lookup_with(both, "81.2.69.160"),
            (GeoInfo{"United Kingdom", "GB", "London", 20712, "Andrews & Arnold Ltd", 51.5142, -0.0931, "mmdb"}));
  EXPECT_EQ(geoip_lookup_with(city_only, "81.2.69.160"),
            (GeoInfo{"United Kingdom", "GB", "London", 0, "", 51.5142, -0.0931, "mmdb"}));
  // A record with a code alone; an ASN record without a number.
  EXPECT_EQ(geoip_lookup_with(both, "89.160.20.1"), (GeoInfo{"", "SE", "", 0, "Bredband2 AB", 0.0, 0.0, "mmdb"}));
  EXPECT_EQ(geoip_lookup_with(both, "2a02:ff00::1")->country_code, "IT");
  // No ISO code (or an empty one): the table is consulted.
  EXPECT_EQ(geoip_lookup_with(both, "8.8.8.8")->source, "fallback");
  EXPECT_EQ(geoip_lookup_with(both, "8.8.8.9"), std::nullopt);
  EXPECT_EQ(geoip_lookup_with(both, "9.9.9.9")->country, "Switzerland");
  // Not in the database: the table.
  EXPECT_EQ(geoip_lookup_with(both, "1.1.1.1")->source, "fallback");
  EXPECT_EQ(geoip_lookup_with(both, "1.2.3.4"), std::nullopt);
  // Non-public addresses are never answered, whatever the database holds.
  EXPECT_EQ(geoip_lookup_with(both, "10.1.2.3"), std::nullopt);
}

TEST_F(GeoipTest, EveryRecordSizeTreeFamilyAndSharedKeys) {
  struct Case {
    int ip_version, record_size;
    bool share_keys;
  };
  for (const Case c : {Case{6, 24, false}, Case{6, 28, true}, Case{6, 32, false}, Case{4, 24, true}, Case{4, 28, false},
                       Case{4, 32, false}}) {
    const auto path = dir_ / ("c" + std::to_string(c.ip_version) + std::to_string(c.record_size) + ".mmdb");
    write_city(path, c.ip_version, c.record_size, c.share_keys);
    const GeoReaders readers{open_ok(path), nullptr};
    ASSERT_TRUE(readers.city);
    const auto where = std::to_string(c.ip_version) + "/" + std::to_string(c.record_size);
    EXPECT_EQ(geoip_lookup_with(readers, "81.2.69.1").value_or(GeoInfo{}).city, "London") << where;
    EXPECT_EQ(geoip_lookup_with(readers, "81.2.70.1"), std::nullopt) << where;
    // An IPv6 address in an IPv4 database has no record.
    EXPECT_EQ(geoip_lookup_with(readers, "2a02:ff00::1").has_value(), c.ip_version == 6) << where;
  }
}

TEST_F(GeoipTest, DamagedFilesNeverAnswerOutsideTheFile) {
  MmdbWriter w(6, 28);
  w.share_keys(true);
  w.insert("81.2.69.0/24", city_record("GB", "United Kingdom", "London", 51.5, -0.1));
  w.insert("2a02:ff00::/32", city_record("IT", "Italy", "Milan", 45.4, 9.1));
  const std::string good = w.bytes();
  std::mt19937 rng(7);
  int opened = 0;
  const auto probe = [&](const std::string& bytes, const std::string& name) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    auto reader = MmdbReader::open(path);
    if (!reader) return;
    ++opened;
    const GeoReaders readers{*reader, *reader};
    for (const char* ip : {"81.2.69.1", "2a02:ff00::5", "1.1.1.1", "200.1.1.1"}) (void)geoip_lookup_with(readers, ip);
  };
  for (std::size_t cut = 0; cut < good.size(); cut += 3) probe(good.substr(0, cut), "cut.mmdb");
  for (int round = 0; round < 300; ++round) {
    std::string bad = good;
    for (int flips = 0; flips < 3; ++flips) bad[rng() % bad.size()] = static_cast<char>(rng());
    probe(bad, "flip.mmdb");
  }
  EXPECT_GT(opened, 0);  // some damage leaves the metadata readable and the walk runs
  // The whole file still opens and answers.
  probe(good, "good.mmdb");
  EXPECT_EQ(geoip_lookup_with({*MmdbReader::open(dir_ / "good.mmdb"), nullptr}, "81.2.69.1")->city, "London");
}

// A database truncated or rewritten on disk while loaded (an update tool
// writing in place) changes nothing for the loaded reader: it answers from
// its own copy instead of faulting on pages that are gone.
TEST_F(GeoipTest, FileTruncatedOrRewrittenWhileLoadedKeepsAnswering) {
  const auto path = dir_ / "city.mmdb";
  write_city(path);
  const auto size = std::filesystem::file_size(path);
  const auto reader = open_ok(path);
  ASSERT_TRUE(reader);
  const GeoReaders readers{reader, nullptr};
  ASSERT_EQ(geoip_lookup_with(readers, "81.2.69.1").value_or(GeoInfo{}).city, "London");
  for (const std::uintmax_t cut : {size / 2, std::uintmax_t{0}}) {
    std::filesystem::resize_file(path, cut);
    EXPECT_EQ(geoip_lookup_with(readers, "81.2.69.1").value_or(GeoInfo{}).city, "London") << cut;
    EXPECT_EQ(geoip_lookup_with(readers, "81.2.70.1"), std::nullopt) << cut;
  }
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << std::string(size, '\xff');
  EXPECT_EQ(geoip_lookup_with(readers, "81.2.69.1").value_or(GeoInfo{}).city, "London");
}

TEST_F(GeoipTest, OpenRefusesWhatIsNoDatabase) {
  write_city(dir_ / "city.mmdb");
  std::ofstream(dir_ / "text.mmdb") << "not a database";
  std::ofstream(dir_ / "empty.mmdb");
  EXPECT_FALSE(MmdbReader::open(dir_ / "text.mmdb"));
  EXPECT_FALSE(MmdbReader::open(dir_ / "empty.mmdb"));
  EXPECT_FALSE(MmdbReader::open(dir_.path()));  // a directory
  const auto capped = MmdbReader::open(dir_ / "city.mmdb", 64);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().full_text(), "file is larger than the 64-byte limit");
}

// Metadata whose language list or description map holds something other than
// texts, or whose tree cannot fit in the file, is refused with the library's
// own text, and nothing the library decoded of it is left allocated (the
// sanitizer build checks for leaks when the test ends).
TEST_F(GeoipTest, OpenRefusesMetadataListsOfOtherThanTexts) {
  MmdbWriter w(6, 24);
  w.insert("81.2.69.0/24", city_record("GB", "United Kingdom", "London", 51.5, -0.1));
  const std::string good = w.bytes();
  // The writer's metadata holds languages ["en"] and description {"en": ...};
  // "\x42en" is the two-byte text "en", "\xc2en" a two-byte unsigned integer
  // and "\x28\xff\xff" a pointer far past the metadata's end.
  const auto patched = [&](std::string_view after, std::string_view with) {
    std::string bytes = good;
    const auto at = bytes.rfind(after);
    EXPECT_NE(at, std::string::npos) << after;
    if (at != std::string::npos) bytes.replace(at + after.size(), with.size(), with);
    return bytes;
  };
  struct Case {
    std::string name, bytes, error;
  };
  const std::string invalid_metadata = "The MaxMind DB file contains invalid metadata";
  const std::vector<Case> cases = {
      {"language-number", patched("languages\x01\x04", "\xc2"), invalid_metadata},
      {"language-pointer", patched("languages\x01\x04", "\x28\xff\xff"),
       "The MaxMind DB file's data section contains bad data (unknown data type or corrupt data)"},
      {"description-number", patched("description\xe1", "\xc2"), invalid_metadata},
      // A node count whose tree is far larger than the file (older
      // libmaxminddb wrapped the size in 32 bits and opened it).
      {"node-count", patched("node_count\xc4", "\xff\xff\xff\xff"), invalid_metadata},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / (c.name + ".mmdb");
    std::ofstream(path, std::ios::binary) << c.bytes;
    const auto reader = MmdbReader::open(path);
    ASSERT_FALSE(reader) << c.name;
    EXPECT_EQ(reader.error().full_text(), c.error) << c.name;
  }
  std::ofstream(dir_ / "good.mmdb", std::ios::binary) << good;
  EXPECT_TRUE(MmdbReader::open(dir_ / "good.mmdb"));
}

TEST_F(GeoipTest, OpenMmdbLogsFailuresAndLoads) {
  write_city(dir_ / "city.mmdb");
  std::ofstream(dir_ / "bad.mmdb") << "garbage";
  common::testing::LogCapture logs(common::LogLevel::Info);
  EXPECT_EQ(open_mmdb(dir_ / "missing.mmdb", "app_data_dir"), nullptr);
  EXPECT_EQ(open_mmdb(dir_ / "bad.mmdb", "resource_dir"), nullptr);
  EXPECT_NE(open_mmdb(dir_ / "city.mmdb", "app_data_dir"), nullptr);
  const auto bad = (dir_ / "bad.mmdb").string(), city = (dir_ / "city.mmdb").string();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[geoip] warn: failed to open " + bad + " (resource_dir): The MaxMind DB file contains invalid metadata",
                              "[geoip] info: loaded MaxMind DB from app_data_dir (" + city + ")"}));
}

class GeoLocate : public GeoipTest {
 protected:
  void SetUp() override {
    env_.set("QUARNEL_GEOIP_DB", std::nullopt);
    env_.set("QUARNEL_GEOIP_ASN_DB", std::nullopt);
    std::filesystem::create_directories(dirs_.resource_dir);
    std::filesystem::create_directories(*dirs_.app_data_dir);
  }
  GeoDirs dirs_{dir_ / "app", dir_ / "res"};
};

TEST_F(GeoLocate, NothingAnywhere) {
  common::testing::LogCapture logs(common::LogLevel::Info);
  const auto readers = locate_geoip_readers(dirs_);
  EXPECT_EQ(readers.city, nullptr);
  EXPECT_EQ(readers.asn, nullptr);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "[geoip] warn: no MaxMind DB found \u2014 using 36-entry legacy table (Sprint \u0393)",
                "[geoip] info: no GeoLite2-ASN.mmdb found \u2014 ASN/AS-org stays 0/empty for MaxMind City hits "
                "(DB-optional)"}));
}

TEST_F(GeoLocate, ApplicationDataBeforeResources) {
  write_city(*dirs_.app_data_dir / "GeoLite2-City.mmdb");
  write_city(dirs_.resource_dir / "GeoLite2-City.mmdb");
  write_asn(dirs_.resource_dir / "GeoLite2-ASN.mmdb");
  std::ofstream(*dirs_.app_data_dir / "GeoLite2-ASN.mmdb") << "corrupt";
  common::testing::LogCapture logs(common::LogLevel::Info);
  const auto readers = locate_geoip_readers(dirs_);
  EXPECT_NE(readers.city, nullptr);
  EXPECT_NE(readers.asn, nullptr);
  const auto app = dirs_.app_data_dir->string(), res = dirs_.resource_dir.string();
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "[geoip] info: loaded MaxMind DB from app_data_dir (" + app + "/GeoLite2-City.mmdb)",
                "[geoip] warn: failed to open " + app +
                    "/GeoLite2-ASN.mmdb (app_data_dir (ASN)): The MaxMind DB file contains invalid metadata",
                "[geoip] info: loaded MaxMind DB from resource_dir (ASN) (" + res + "/GeoLite2-ASN.mmdb)"}));
}

TEST_F(GeoLocate, AnEnvironmentPathIsFinal) {
  write_city(*dirs_.app_data_dir / "GeoLite2-City.mmdb");
  write_asn(*dirs_.app_data_dir / "GeoLite2-ASN.mmdb");
  std::ofstream(dir_ / "corrupt.mmdb") << "corrupt";
  env_.set("QUARNEL_GEOIP_DB", (dir_ / "missing.mmdb").string());
  env_.set("QUARNEL_GEOIP_ASN_DB", (dir_ / "corrupt.mmdb").string());
  common::testing::LogCapture logs(common::LogLevel::Info);
  const auto readers = locate_geoip_readers(dirs_);
  EXPECT_EQ(readers.city, nullptr);  // the application-data directory is not tried
  EXPECT_EQ(readers.asn, nullptr);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[geoip] warn: failed to open " + (dir_ / "corrupt.mmdb").string() +
                                                    " (QUARNEL_GEOIP_ASN_DB env): The MaxMind DB file contains invalid metadata"}));
}

// The only test that fills the process's cells.
TEST_F(GeoLocate, InitFillsTheCellsOnce) {
  write_city(dir_ / "env-city.mmdb");
  env_.set("QUARNEL_GEOIP_DB", (dir_ / "env-city.mmdb").string());
  common::testing::LogCapture logs(common::LogLevel::Info);
  init_geoip_readers(dirs_);
  ASSERT_TRUE(geoip_city_loaded());
  EXPECT_EQ(geoip_lookup("81.2.69.160")->source, "mmdb");
  EXPECT_EQ(geoip_lookup("81.2.69.160")->asn, 0u);
  EXPECT_EQ(geoip_lookup("8.8.8.8")->source, "fallback");
  // A later call changes nothing, even with a database now in place.
  write_asn(*dirs_.app_data_dir / "GeoLite2-ASN.mmdb");
  logs.clear();
  init_geoip_readers(dirs_);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(geoip_lookup("81.2.69.160")->asn, 0u);
}

}  // namespace
}  // namespace quarnel::bridge
