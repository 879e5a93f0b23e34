#include "commands/geoip_commands.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/geo/mmdb_reader.h"
#include "commands/page_path.h"
#include "commands/tests/fake_host.h"
#include "common/file_read.h"
#include "common/testing/scratch.h"
#include "config/tests/mmdb_writer.h"

namespace quarnel::commands {
namespace {

using config::testing::MmdbMap;
using config::testing::MmdbWriter;
using testing::FakeHost;

MmdbMap city_record(const char* code, const char* country, const char* city, double lat, double lon) {
  return MmdbMap{{"city", MmdbMap{{"names", MmdbMap{{"en", city}}}}},
                 {"country", MmdbMap{{"iso_code", code}, {"names", MmdbMap{{"en", country}}}}},
                 {"location", MmdbMap{{"latitude", lat}, {"longitude", lon}}}};
}

void write_city(const std::filesystem::path& path, const char* london = "London",
                const std::string& type = "GeoLite2-City") {
  MmdbWriter w(6, 28);
  w.insert("81.2.69.0/24", city_record("GB", "United Kingdom", london, 51.5142, -0.0931));
  w.insert("89.160.20.0/24", city_record("SE", "Sweden", "Linköping", 58.4167, 15.6167));
  w.insert("1.1.1.0/24", city_record("US", "United States", "Los Angeles", 34.0544, -118.244));
  w.insert("2a02:ff00::/32", city_record("IT", "Italy", "Milan", 45.4643, 9.1895));
  w.write(path, type);
}

void write_asn(const std::filesystem::path& path, const std::string& type = "GeoLite2-ASN") {
  MmdbWriter w(6, 24);
  w.insert("81.2.69.0/24", MmdbMap{{"autonomous_system_number", std::uint32_t{20712}},
                                   {"autonomous_system_organization", "Andrews & Arnold Ltd"}});
  w.insert("2a02:ff00::/32", MmdbMap{{"autonomous_system_number", std::uint32_t{12874}},
                                     {"autonomous_system_organization", "Fastweb"}});
  w.write(path, type);
}

std::shared_ptr<const bridge::MmdbReader> open_ok(const std::filesystem::path& path) {
  auto r = bridge::MmdbReader::open(path);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full_text());
  return r ? *r : nullptr;
}

std::string install_payload(std::string_view path) {
  return nlohmann::json{{"args", {{"path", path}}}}.dump();
}

std::string ip_payload(std::string_view ip) { return nlohmann::json{{"ip", ip}}.dump(); }

// The names in a directory, to show a refused install wrote nothing.
std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GeoipCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = scratch_.path() / "src";
    app_ = scratch_.path() / "app" / "com.quarnel";
    std::filesystem::create_directories(src_);
    host_.app_data_directory = app_;
  }
  common::testing::ScratchDir scratch_;
  std::filesystem::path src_;
  std::filesystem::path app_;
  FakeHost host_;
};

TEST_F(GeoipCommandsTest, GeoInfoFromFallbackAndDatabases) {
  const std::string sydney =
      R"({"country":"Australia","country_code":"AU","city":"Sydney","asn":13335,"asn_org":"Cloudflare",)"
      R"("lat":-33.8688,"lon":151.2093,"source":"fallback"})";
  struct Case {
    std::string ip;
    std::string answer;
  };
  // Without databases: the table answers exact texts only.
  for (const Case& c : std::vector<Case>{{"1.1.1.1", sydney},
                                         {"10.0.0.1", "null"},
                                         {"192.168.1.1", "null"},
                                         {"81.2.69.160", "null"},
                                         {"not-an-address", "null"},
                                         {"", "null"},
                                         {"1.1.1.1 ", "null"}}) {
    EXPECT_EQ(host_.call("get_geo_info", ip_payload(c.ip)), CommandAnswer(c.answer)) << c.ip;
  }

  write_city(src_ / "city.mmdb");
  write_asn(src_ / "asn.mmdb");
  host_.geo_readers = {open_ok(src_ / "city.mmdb"), open_ok(src_ / "asn.mmdb")};
  for (const Case& c : std::vector<Case>{
           {"81.2.69.160", R"({"country":"United Kingdom","country_code":"GB","city":"London","asn":20712,)"
                           R"("asn_org":"Andrews & Arnold Ltd","lat":51.5142,"lon":-0.0931,"source":"mmdb"})"},
           {"2a02:ff00::1", R"({"country":"Italy","country_code":"IT","city":"Milan","asn":12874,)"
                            R"("asn_org":"Fastweb","lat":45.4643,"lon":9.1895,"source":"mmdb"})"},
           {"89.160.20.112", R"({"country":"Sweden","country_code":"SE","city":"Linköping","asn":0,)"
                             R"("asn_org":"","lat":58.4167,"lon":15.6167,"source":"mmdb"})"},
           // An address the database has, with the table's own row for it too: the database wins.
           {"1.1.1.1", R"({"country":"United States","country_code":"US","city":"Los Angeles","asn":0,)"
                       R"("asn_org":"","lat":34.0544,"lon":-118.244,"source":"mmdb"})"},
           // Not in the database: the table still answers.
           {"9.9.9.9", R"({"country":"Switzerland","country_code":"CH","city":"Zurich","asn":19281,)"
                       R"("asn_org":"Quad9","lat":47.3769,"lon":8.5417,"source":"fallback"})"},
           {"10.0.0.1", "null"},
           {"203.0.113.9", "null"}}) {
    EXPECT_EQ(host_.call("get_geo_info", ip_payload(c.ip)), CommandAnswer(c.answer)) << c.ip;
  }

  EXPECT_EQ(host_.call("get_geo_info", R"({"ip":7})"),
            CommandAnswer(std::unexpected(std::string(
                "invalid args `ip` for command `get_geo_info`: invalid type: integer `7`, expected a string"))));
}

// The same database read by libmaxminddb's own command-line reader gives the
// same country, city, coordinates and autonomous system.
TEST_F(GeoipCommandsTest, AnswersAsMmdblookupDoes) {
  if (std::system("command -v mmdblookup >/dev/null 2>&1") != 0) GTEST_SKIP() << "mmdblookup is not installed";
  write_city(src_ / "city.mmdb");
  write_asn(src_ / "asn.mmdb");
  host_.geo_readers = {open_ok(src_ / "city.mmdb"), open_ok(src_ / "asn.mmdb")};
  auto lookup = [&](const std::string& file, const std::string& ip, const std::string& keys) {
    const std::string cmd = "mmdblookup --file '" + (src_ / file).string() + "' --ip '" + ip + "' " + keys + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    // "  \"GB\" <utf8_string>" or "  51.514200 <double>".
    const auto start = out.find_first_not_of(" \n");
    if (start == std::string::npos) return std::string();
    std::string value = out.substr(start, out.find(" <", start) - start);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
  };
  for (const std::string ip : {"81.2.69.160", "89.160.20.112", "2a02:ff00::1", "1.1.1.1"}) {
    auto answer = host_.call("get_geo_info", ip_payload(ip));
    ASSERT_TRUE(answer.has_value()) << ip;
    const auto j = nlohmann::json::parse(*answer);
    EXPECT_EQ(j["country_code"], lookup("city.mmdb", ip, "country iso_code")) << ip;
    EXPECT_EQ(j["country"], lookup("city.mmdb", ip, "country names en")) << ip;
    EXPECT_EQ(j["city"], lookup("city.mmdb", ip, "city names en")) << ip;
    EXPECT_DOUBLE_EQ(j["lat"].get<double>(), std::stod(lookup("city.mmdb", ip, "location latitude"))) << ip;
    EXPECT_DOUBLE_EQ(j["lon"].get<double>(), std::stod(lookup("city.mmdb", ip, "location longitude"))) << ip;
    const std::string asn = lookup("asn.mmdb", ip, "autonomous_system_number");
    EXPECT_EQ(j["asn"].get<std::uint32_t>(), asn.empty() || !std::isdigit(static_cast<unsigned char>(asn[0]))
                                                 ? 0u
                                                 : static_cast<std::uint32_t>(std::stoul(asn)))
        << ip;
  }
}

TEST_F(GeoipCommandsTest, TableIsTheBuiltInRowsInOrderWhateverIsOpen) {
  for (int with_db = 0; with_db < 2; ++with_db) {
    if (with_db) {
      write_city(src_ / "city.mmdb");
      host_.geo_readers.city = open_ok(src_ / "city.mmdb");
    }
    auto answer = host_.call("get_geo_table");
    ASSERT_TRUE(answer.has_value());
    const auto table = nlohmann::json::parse(*answer);
    ASSERT_EQ(table.size(), 35u);
    EXPECT_EQ(table[0][0], "1.1.1.1");
    EXPECT_TRUE(answer->starts_with(
        R"([["1.1.1.1",{"country":"Australia","country_code":"AU","city":"Sydney","asn":13335,"asn_org":"Cloudflare",)"
        R"("lat":-33.8688,"lon":151.2093,"source":"fallback"}],["1.0.0.1",)"))
        << *answer;
    EXPECT_EQ(table[24][0], "13.109.0.1");
    EXPECT_EQ(table[24][1]["city"], "Tokyo");
    EXPECT_EQ(table[27][1]["city"], "São Paulo");
    EXPECT_EQ(table[34][0], "162.159.130.234");
    EXPECT_EQ(table[34][1]["asn_org"], "Discord");
    for (const auto& row : table) {
      EXPECT_EQ(row.size(), 2u);
      EXPECT_EQ(row[1]["source"], "fallback");
    }
  }
}

TEST_F(GeoipCommandsTest, StatusNamesTheCitySourceAndTheDirectory) {
  EXPECT_EQ(host_.call("get_geoip_status"),
            CommandAnswer(R"({"active_source":"fallback","data_dir":")" + app_.string() + R"("})"));
  write_asn(src_ / "asn.mmdb");
  host_.geo_readers.asn = open_ok(src_ / "asn.mmdb");  // an ASN database alone does not count
  host_.app_data_directory.reset();
  EXPECT_EQ(host_.call("get_geoip_status"), CommandAnswer(R"({"active_source":"fallback","data_dir":null})"));
  write_city(src_ / "city.mmdb");
  host_.geo_readers.city = open_ok(src_ / "city.mmdb");
  EXPECT_EQ(host_.call("get_geoip_status"), CommandAnswer(R"({"active_source":"mmdb","data_dir":null})"));
}

TEST_F(GeoipCommandsTest, InstallsCityAndAsnUnderTheirNames) {
  write_city(src_ / "Upper.MMDB");
  const std::string padded = "  " + (src_ / "Upper.MMDB").string() + " \t";
  EXPECT_EQ(host_.call("install_geoip_mmdb", install_payload(padded)),
            CommandAnswer("\"Installed GeoLite2 City (country/region) database. It takes effect the next time Quarnel "
                          "starts (real per-IP geolocation replaces the estimated fallback table).\""));
  EXPECT_EQ(file_text(app_ / "GeoLite2-City.mmdb"), file_text(src_ / "Upper.MMDB"));
  // Nothing is reloaded: the running process keeps its table.
  EXPECT_EQ(host_.call("get_geoip_status"),
            CommandAnswer(R"({"active_source":"fallback","data_dir":")" + app_.string() + R"("})"));

  // A type naming both is an ASN database; a second install replaces the file.
  write_asn(src_ / "both.mmdb", "GeoIP2-City-ASN-Mix");
  EXPECT_EQ(host_.call("install_geoip_mmdb", install_payload((src_ / "both.mmdb").string())),
            CommandAnswer("\"Installed GeoLite2 ASN (network/AS-org) database. It takes effect the next time Quarnel "
                          "starts (real per-IP geolocation replaces the estimated fallback table).\""));
  write_asn(src_ / "asn.mmdb");
  ASSERT_TRUE(host_.call("install_geoip_mmdb", install_payload((src_ / "asn.mmdb").string())).has_value());
  EXPECT_EQ(file_text(app_ / "GeoLite2-ASN.mmdb"), file_text(src_ / "asn.mmdb"));
  EXPECT_EQ(listing(app_), (std::set<std::string>{"GeoLite2-ASN.mmdb", "GeoLite2-City.mmdb"}));
}

TEST_F(GeoipCommandsTest, RefusalsLeaveTheDirectoryAsItWas) {
  std::filesystem::create_directories(app_);
  write_city(app_ / "GeoLite2-City.mmdb", "Old London");
  const std::string before = file_text(app_ / "GeoLite2-City.mmdb");

  write_city(src_ / "good.mmdb");
  std::filesystem::create_symlink(src_ / "good.mmdb", src_ / "link.mmdb");
  ASSERT_EQ(::mkfifo((src_ / "fifo.mmdb").c_str(), 0600), 0);
  { std::ofstream(src_ / "text.mmdb") << "this is not a database\n"; }
  MmdbWriter country(6, 24);
  country.insert("81.2.69.0/24", MmdbMap{{"country", MmdbMap{{"iso_code", "GB"}}}});
  country.write(src_ / "country.mmdb", "GeoLite2-Country");
  std::filesystem::copy_file(src_ / "good.mmdb", src_ / "big.mmdb");
  std::filesystem::resize_file(src_ / "big.mmdb", kGeoipInstallMaxBytes + 1);  // sparse
  std::filesystem::create_directories(src_ / "dir.mmdb");

  const std::string s = src_.string();
  auto rejected = [](const std::string& p) {
    return "GeoIP DB path rejected: must be a local '.mmdb' file (no UNC/network paths or traversal): '" + p + "'";
  };
  struct Case {
    std::string path;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"", rejected("")},
      {"   ", rejected("")},
      {R"(\\server\share\GeoLite2-City.mmdb)", rejected(R"(\\server\share\GeoLite2-City.mmdb)")},
      {"//server/share/GeoLite2-City.mmdb", rejected("//server/share/GeoLite2-City.mmdb")},
      {R"(/\server\share\x.mmdb)", rejected(R"(/\server\share\x.mmdb)")},
      {R"(\\?\C:\x.mmdb)", rejected(R"(\\?\C:\x.mmdb)")},
      {s + "/../src/good.mmdb", rejected(s + "/../src/good.mmdb")},
      {s + R"(/..\src\good.mmdb)", rejected(s + R"(/..\src\good.mmdb)")},
      {s + "/good.mmdb.zip", rejected(s + "/good.mmdb.zip")},
      {"good.mmdb", rejected("good.mmdb")},
      {"C:\\data\\good.mmdb", rejected("C:\\data\\good.mmdb")},
      {s + "/absent.mmdb", "file not found: " + s + "/absent.mmdb"},
      {s + "/link.mmdb", "not a readable MaxMind .mmdb: "},
      {s + "/fifo.mmdb", "not a readable MaxMind .mmdb: "},
      {s + "/dir.mmdb", "not a readable MaxMind .mmdb: "},
      {s + "/text.mmdb", "not a readable MaxMind .mmdb: "},
      {s + "/big.mmdb", "not a readable MaxMind .mmdb: "},
      {s + "/country.mmdb",
       "unsupported MaxMind DB type \"GeoLite2-Country\" \u2014 need a GeoLite2 City or ASN database"},
  };
  for (const auto& c : cases) {
    auto answer = host_.call("install_geoip_mmdb", install_payload(c.path));
    ASSERT_FALSE(answer.has_value()) << c.path;
    EXPECT_TRUE(answer.error().starts_with(c.error_start)) << c.path << ": " << answer.error();
    EXPECT_EQ(listing(app_), std::set<std::string>{"GeoLite2-City.mmdb"}) << c.path;
    EXPECT_EQ(file_text(app_ / "GeoLite2-City.mmdb"), before) << c.path;
  }
  std::string nul_path = s + "/good.mmdb";
  nul_path.insert(3, 1, '\0');
  auto answer = host_.call("install_geoip_mmdb", install_payload(nul_path));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("GeoIP DB path rejected")) << answer.error();

  // No application data directory: checked after the database, nothing written.
  host_.app_data_directory.reset();
  answer = host_.call("install_geoip_mmdb", install_payload(s + "/good.mmdb"));
  EXPECT_EQ(answer, CommandAnswer(std::unexpected(std::string("no app-data dir: no roaming application data folder"))));
  EXPECT_EQ(file_text(app_ / "GeoLite2-City.mmdb"), before);
}

TEST_F(GeoipCommandsTest, DirectoryThatCannotBeCreatedIsReported) {
  { std::ofstream(scratch_.path() / "app") << "a file where the directory should be"; }
  write_city(src_ / "good.mmdb");
  auto answer = host_.call("install_geoip_mmdb", install_payload((src_ / "good.mmdb").string()));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("create app-data dir: ")) << answer.error();
}

// A reader that has the installed database mapped keeps answering while the
// file is replaced under it again and again.
TEST_F(GeoipCommandsTest, LookupsRunOnWhileTheDatabaseIsReplaced) {
  write_city(src_ / "a.mmdb", "London");
  write_city(src_ / "b.mmdb", "Londinium");
  ASSERT_TRUE(host_.call("install_geoip_mmdb", install_payload((src_ / "a.mmdb").string())).has_value());
  host_.geo_readers.city = open_ok(app_ / "GeoLite2-City.mmdb");

  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const auto info = host_.geo_lookup("81.2.69.160");
      if (!info || info->city != "London") wrong.fetch_add(1);
      lookups.fetch_add(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const auto* file = i % 2 == 0 ? "b.mmdb" : "a.mmdb";
    ASSERT_TRUE(host_.call("install_geoip_mmdb", install_payload((src_ / file).string())).has_value());
  }
  while (lookups.load() < 100) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // The last install (a.mmdb) is what a reader opened now sees.
  host_.geo_readers.city = open_ok(app_ / "GeoLite2-City.mmdb");
  EXPECT_EQ(host_.geo_lookup("81.2.69.160")->city, "London");
  write_city(src_ / "c.mmdb", "Londres");
  ASSERT_TRUE(host_.call("install_geoip_mmdb", install_payload((src_ / "c.mmdb").string())).has_value());
  EXPECT_EQ(host_.geo_lookup("81.2.69.160")->city, "London");
  host_.geo_readers.city = open_ok(app_ / "GeoLite2-City.mmdb");
  EXPECT_EQ(host_.geo_lookup("81.2.69.160")->city, "Londres");
}

TEST(PagePath, OnlyLocalAbsolutePaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"/home/u/GeoLite2-City.mmdb", true},
                                         {"/a/..b/c", true},
                                         {"/a/b../c", true},
                                         {"/", true},
                                         {"", false},
                                         {"relative/x", false},
                                         {"//host/share", false},
                                         {R"(\\host\share)", false},
                                         {R"(/\host)", false},
                                         {R"(\/host)", false},
                                         {"/a/../b", false},
                                         {"/a/..", false},
                                         {R"(/a\..\b)", false},
                                         {R"(/a\..)", false},
                                         {std::string("/a\0b", 4), false}}) {
    EXPECT_EQ(is_local_absolute_path(c.path), c.ok) << c.path;
  }
}

}  // namespace
}  // namespace quarnel::commands
