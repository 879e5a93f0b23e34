// Build-time generator of the country CIDR table compiled into the engine.
//
// Reads the country range files of the Debian package tor-geoipdb (IPv4
// rows "first,last,CC" as 32-bit numbers, IPv6 rows "first,last,CC" as
// addresses), joins touching ranges of one country, cuts every range into
// the fewest CIDR networks, and writes the table format the engine reads:
// "CC,network/prefix" rows ending in "\r\n", no header, no comments, sorted
// by country code, each country's IPv4 networks before its IPv6 ones in
// address order. Rows whose code is not two letters are dropped; so are the
// countries left out on purpose (their lists exceed the WFP filter budget)
// and any other country with more than 8192 networks. "ZZ" is the fixed list
// of special-purpose ranges.
//
// Usage: geo_table_gen <geoip> <geoip6> <output>
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using u128 = unsigned __int128;

constexpr std::size_t kBudget = 8192;
const std::set<std::string> kLeftOut = {"US", "GB", "CA", "DE", "FR", "JP", "NL", "RU",
                                        "IN", "AU", "HK", "SG", "BR", "ES", "PL", "ZA"};
const char* const kSpecialRanges[] = {
    "0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",     "169.254.0.0/16", "172.16.0.0/12",
    "192.0.0.0/24",   "192.0.2.0/24",    "192.88.99.0/24", "192.168.0.0/16",  "198.18.0.0/15",  "198.51.100.0/24",
    "203.0.113.0/24", "224.0.0.0/3",     "::/3",           "2001:db8::/32",   "fc00::/7",       "fe80::/10"};

struct Range {
  u128 first, last;
};

bool two_letters(const std::string& c) {
  return c.size() == 2 && std::isalpha(static_cast<unsigned char>(c[0])) &&
         std::isalpha(static_cast<unsigned char>(c[1]));
}

// Appends the fewest networks covering [first, last] of a `bits`-wide space.
void to_cidrs(u128 first, u128 last, unsigned bits, std::vector<std::pair<u128, unsigned>>& out) {
  while (first <= last) {
    unsigned size = 0;  // log2 of the block
    while (size + 1 < bits && size + 1 < 128) {
      const u128 block = u128{1} << (size + 1);
      if ((first & (block - 1)) != 0) break;
      if (first + (block - 1) > last || first + (block - 1) < first) break;
      ++size;
    }
    out.emplace_back(first, bits - size);
    const u128 step = u128{1} << size;
    if (first + step - 1 == (bits == 128 ? ~u128{0} : (u128{1} << bits) - 1)) break;
    first += step;
  }
}

bool parse_v6(const std::string& text, u128& out) {
  unsigned char b[16];
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  out = 0;
  for (unsigned char c : b) out = (out << 8) | c;
  return true;
}

std::string v6_text(u128 v) {
  unsigned char b[16];
  for (int i = 15; i >= 0; --i) b[i] = static_cast<unsigned char>(v & 0xFF), v >>= 8;
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, b, buf, sizeof buf);
  return buf;
}

std::string v4_text(u128 v) {
  const auto n = static_cast<std::uint32_t>(v);
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) +
         "." + std::to_string(n & 0xFF);
}

// Ranges per country in file order, touching ranges joined.
bool read_ranges(const char* path, bool v6, std::map<std::string, std::vector<Range>>& by_country) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string a, b, cc;
    if (!std::getline(fields, a, ',') || !std::getline(fields, b, ',') || !std::getline(fields, cc)) continue;
    if (!two_letters(cc)) continue;
    for (auto& ch : cc) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Range r{};
    if (v6) {
      if (!parse_v6(a, r.first) || !parse_v6(b, r.last)) continue;
    } else {
      try {
        r.first = std::stoull(a);
        r.last = std::stoull(b);
      } catch (...) {
        continue;
      }
      if (r.last > 0xFFFFFFFFu) continue;
    }
    if (r.first > r.last) continue;
    auto& list = by_country[cc];
    if (!list.empty() && list.back().last + 1 == r.first) {
      list.back().last = r.last;
    } else {
      list.push_back(r);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: geo_table_gen <geoip> <geoip6> <output>\n";
    return 2;
  }
  std::map<std::string, std::vector<Range>> v4, v6;
  if (!read_ranges(argv[1], false, v4) || !read_ranges(argv[2], true, v6)) {
    std::cerr << "geo_table_gen: cannot read " << argv[1] << " or " << argv[2] << "\n";
    return 1;
  }
  std::set<std::string> codes;
  for (auto& [c, r] : v4) codes.insert(c);
  for (auto& [c, r] : v6) codes.insert(c);
  codes.insert("ZZ");

  std::string out;
  for (const auto& cc : codes) {
    if (kLeftOut.contains(cc)) continue;
    std::vector<std::string> rows;
    if (cc == "ZZ") {
      for (const char* r : kSpecialRanges) rows.push_back(r);
    } else {
      std::vector<std::pair<u128, unsigned>> n4, n6;
      for (const auto& r : v4[cc]) to_cidrs(r.first, r.last, 32, n4);
      for (const auto& r : v6[cc]) to_cidrs(r.first, r.last, 128, n6);
      if (n4.size() + n6.size() > kBudget) continue;
      for (auto& [a, p] : n4) rows.push_back(v4_text(a) + "/" + std::to_string(p));
      for (auto& [a, p] : n6) rows.push_back(v6_text(a) + "/" + std::to_string(p));
    }
    for (const auto& r : rows) out += cc + "," + r + "\r\n";
  }
  std::ofstream f(argv[3], std::ios::binary | std::ios::trunc);
  f << out;
  if (!f) {
    std::cerr << "geo_table_gen: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
