#include "core/text_match.h"

#include <gtest/gtest.h>

namespace quarnel::core {
namespace {

TEST(TextMatch, Glob) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
  };
  const Case cases[] = {
      {"*.exe", "C:\\PROGRAM FILES\\APP\\CHROME.EXE", true},
      {"*.exe", "chrome.exe.bak", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a", "*ba", false},  // the leading star is consumed as a literal
      {"*a", "ba", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"**", "anything", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"C:\\Users\\*\\app.exe", "c:\\users\\bob\\APP.EXE", true},
      {"?", "\xC3\xA9", false},  // one non-ASCII character is two bytes
      {"??", "\xC3\xA9", true},
      {"\xC3\x89", "\xC3\xA9", false},  // no folding beyond ASCII
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.subject);
    EXPECT_EQ(glob_match(c.pattern, c.subject), c.match);
  }
}

TEST(TextMatch, DomainMatches) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"a.b", "b", true},       {"a.b", ".b", false},          {"EXAMPLE.com", "example.COM", true},
      {"www.example.com", "example.com", true},               {"www.example.com", "*.example.com", true},
      {"example.com", "*.example.com", true},                  {"badexample.com", "example.com", false},
      {"example.com", "www.example.com", false},               {"x.com", "", false},
      {".com", "com", false},  // needs at least one byte before the dot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " vs " + c.pattern);
    EXPECT_EQ(domain_matches(c.name, c.pattern), c.match);
  }
}

TEST(TextMatch, CaseInsensitiveHelpers) {
  EXPECT_TRUE(contains_ignore_case("C:\\Program Files\\Mozilla Firefox\\firefox.exe", "FIREFOX"));
  EXPECT_TRUE(contains_ignore_case("abc", ""));
  EXPECT_FALSE(contains_ignore_case("ab", "abc"));
  EXPECT_TRUE(eq_ignore_case("GET", "get"));
  EXPECT_FALSE(eq_ignore_case("GET", "GETS"));
  EXPECT_TRUE(list_contains_ignore_case("h2,http/1.1", "HTTP/1.1"));
  EXPECT_FALSE(list_contains_ignore_case("h2, http/1.1", "http/1.1"));  // pieces are not trimmed
  EXPECT_TRUE(list_contains_ignore_case("h2, http/1.1", " http/1.1"));
  EXPECT_TRUE(list_contains_ignore_case("", ""));
  EXPECT_FALSE(any_part_glob_match(std::nullopt, "*"));
  EXPECT_TRUE(any_part_glob_match("1.2.3.4, 5.6.7.8", "5.6.*"));
  EXPECT_FALSE(any_part_glob_match("1.2.3.4,5.6.7.8", "5.6.*"));
  EXPECT_TRUE(any_part_glob_match("a, ", ""));  // the empty last piece counts
}

}  // namespace
}  // namespace quarnel::core
