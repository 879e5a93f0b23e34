#include "core/geo_cidr_db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "common/testing/scratch.h"
#include "core/address.h"
#include "core/geo_table/geo_table.h"

namespace quarnel::core {
namespace {

using common::testing::ScratchDir;
using common::testing::write_text_file;

std::vector<std::string> texts(std::span<const CidrNetwork> nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(config::format_cidr(n));
  return out;
}

// Everything written to a temporary FILE*.
class ErrSink {
 public:
  ErrSink() : f_(std::tmpfile()) {}
  ~ErrSink() { std::fclose(f_); }
  std::FILE* get() { return f_; }
  std::string text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

TEST(GeoCidrDbTest, CountryKeyIsTwoLettersAnyCase) {
  EXPECT_EQ(geo_country_key("ad"), geo_country_key("AD"));
  EXPECT_EQ(geo_country_key("Ad"), std::uint16_t{('A' << 8) | 'D'});
  for (auto bad : {"", "A", "USA", "U1", "u ", "é"}) EXPECT_FALSE(geo_country_key(bad)) << bad;
}

TEST(GeoCidrDbTest, ParsingFollowsTheRowRules) {
  GeoCidrDb db;
  parse_geo_cidr_csv(
      "# comment\r\n"
      "\r\n"
      "   # indented comment\n"
      "us,203.0.113.0/24\r\n"
      "US,192.0.2.7\n"
      "  US  ,  198.51.100.0/24  \r\n"
      "USA,203.0.113.0/24\n"
      "U1,203.0.113.0/24\n"
      "US;203.0.113.0/24\n"
      "US,203.0.113.0/33\n"
      "US,2001:db8::/129\n"
      "US,not-an-address\n"
      "US\n"
      "AD,34.99.136.0/23\n"
      "AD,2001:db8:1::/48\n"
      "AD,45.137.77.0/24\n"
      "AD,2001:db8:2::/48\n"
      "AD,34.99.136.0/23",  // no final newline; a repeat stays
      db);
  EXPECT_EQ(texts(db.v4_of("US")), (std::vector<std::string>{"203.0.113.0/24", "192.0.2.7/32", "198.51.100.0/24"}));
  EXPECT_TRUE(db.v6_of("US").empty());
  EXPECT_EQ(texts(db.v4_of("ad")), (std::vector<std::string>{"34.99.136.0/23", "45.137.77.0/24", "34.99.136.0/23"}));
  EXPECT_EQ(texts(db.v6_of("AD")), (std::vector<std::string>{"2001:db8:1::/48", "2001:db8:2::/48"}));
  EXPECT_TRUE(db.v4_of("FR").empty());
  EXPECT_TRUE(db.v4_of("USA").empty());
  EXPECT_EQ(db.network_count(), 8u);
}

TEST(GeoCidrDbTest, SourceChoice) {
  ScratchDir dir;
  const std::string embedded = "ZZ,10.0.0.0/8\r\n";
  {
    ErrSink err;  // unset and blank: the embedded table, silently
    EXPECT_EQ(texts(load_geo_cidr_db_from(nullptr, embedded, err.get()).v4_of("ZZ")),
              std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(load_geo_cidr_db_from(" \t ", embedded, err.get()).network_count(), 1u);
    EXPECT_EQ(err.text(), "");
  }
  {
    ErrSink err;
    const auto missing = (dir / "missing.csv").string();
    const auto db = load_geo_cidr_db_from(("  " + missing + " ").c_str(), embedded, err.get());
    EXPECT_EQ(db.network_count(), 1u);
    EXPECT_EQ(err.text(), "geo-cidr: QUARNEL_GEOIP_CIDR_DB='" + missing +
                              "' unreadable (No such file or directory); using embedded table\n");
  }
  {
    ErrSink err;  // a file of comments only: an empty table, no fallback
    write_text_file(dir / "empty.csv", "# nothing\r\n\r\n# here\n");
    EXPECT_EQ(load_geo_cidr_db_from((dir / "empty.csv").c_str(), embedded, err.get()).network_count(), 0u);
    EXPECT_EQ(err.text(), "");
  }
  {
    ErrSink err;  // not UTF-8: unreadable
    write_text_file(dir / "bin.csv", "AD,10.0.0.0/8\n\xff\xfe\n");
    EXPECT_EQ(load_geo_cidr_db_from((dir / "bin.csv").c_str(), embedded, err.get()).network_count(), 1u);
    EXPECT_NE(err.text().find("unreadable (stream did not contain valid UTF-8)"), std::string::npos);
  }
  {
    ErrSink err;
    write_text_file(dir / "t.csv", "AD,10.1.0.0/16\nad,2001:db8::/32\n");
    const auto db = load_geo_cidr_db_from((dir / "t.csv").c_str(), embedded, err.get());
    EXPECT_EQ(db.network_count(), 2u);
    EXPECT_TRUE(db.v4_of("ZZ").empty());  // the file alone is used
  }
}

// The compiled-in table follows the table rules whatever the dataset's
// counts are.
TEST(GeoCidrDbTest, EmbeddedTableKeepsTheRules) {
  const std::string_view table = embedded_geo_cidr_table();
  ASSERT_GT(table.size(), 0u);
  std::map<std::string, std::size_t> rows;
  std::vector<std::string> zz;
  std::string last_code;
  std::size_t pos = 0;
  while (pos < table.size()) {
    const auto end = table.find("\r\n", pos);
    ASSERT_NE(end, std::string_view::npos) << "every row ends in CRLF";
    const std::string_view line = table.substr(pos, end - pos);
    pos = end + 2;
    ASSERT_EQ(line.find('\n'), std::string_view::npos);
    ASSERT_GE(line.size(), 4u);
    ASSERT_EQ(line[2], ',');
    const std::string code(line.substr(0, 2));
    ASSERT_TRUE(geo_country_key(code)) << line;
    ASSERT_TRUE(code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z') << line;
    ASSERT_LE(last_code, code) << "sorted by country code";
    last_code = code;
    ASSERT_TRUE(parse_cidr(line.substr(3))) << line;
    ++rows[code];
    if (code == "ZZ") zz.emplace_back(line.substr(3));
  }
  for (auto left_out : {"US", "GB", "CA", "DE", "FR", "JP", "NL", "RU", "IN", "AU", "HK", "SG", "BR", "ES", "PL", "ZA"})
    EXPECT_FALSE(rows.contains(left_out)) << left_out;
  for (const auto& [code, n] : rows) EXPECT_LE(n, 8192u) << code;
  EXPECT_EQ(last_code, "ZZ");
  EXPECT_EQ(zz, (std::vector<std::string>{"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                                          "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24",
                                          "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
                                          "224.0.0.0/3", "::/3", "2001:db8::/32", "fc00::/7", "fe80::/10"}));
  EXPECT_GT(rows.size(), 100u);  // a real dataset, not only ZZ

  // Parsed, every row lands in its list.
  GeoCidrDb db;
  parse_geo_cidr_csv(table, db);
  std::size_t total = 0;
  for (const auto& [code, n] : rows) total += n;
  EXPECT_EQ(db.network_count(), total);
  EXPECT_EQ(db.v4_of("zz").size() + db.v6_of("ZZ").size(), 18u);
}

TEST(GeoCidrDbTest, ProcessTableIsBuiltOnce) {
  const GeoCidrDb& a = geo_cidr_db();
  const GeoCidrDb& b = geo_cidr_db();
  EXPECT_EQ(&a, &b);
}

}  // namespace
}  // namespace quarnel::core
