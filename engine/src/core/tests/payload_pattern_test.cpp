// The payload pattern cache turns payloads down before RE2 when they lack
// every literal piece a match needs. That shortcut must never change an
// answer: each pattern here is matched through the cache (first through the
// shared entry, then through the thread's copy) and straight with RE2, over
// subjects that hold its pieces in other cases, split, with non-ASCII case
// partners, and not at all.
#include <re2/re2.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rule_match.h"

namespace quarnel::core {
namespace {

bool re2_answer(const std::string& pattern, const std::string& subject) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  const re2::RE2 re(pattern, options);
  return re.ok() && re2::RE2::PartialMatch(subject, re);
}

TEST(PayloadPatternCache, AnswersAsRe2DoesWithAndWithoutTheLiteralPieces) {
  const std::vector<std::string> patterns = {
      "(?i)x-exfil-0",         "cmd\\.exe /c 1",      "abc|defg",         "(?i)k",          "(?i)kelvin",
      "(?i)stra\xc3\x9f" "e",  "caf\xc3\xa9",         "a.c",              "[0-9]{3}-[0-9]{4}", "^GET /admin",
      "(?i)select .* from",    "x",                   "(?i)(token|key)=", "\\x{212A}elvin", "([a-z]",
      "(?i)ab",                "",
  };
  const std::vector<std::string> subjects = {
      "POST /up X-EXFIL-0 data",
      "run CMD.EXE /C 1",
      "run cmd.exe /c 1",
      "xxdefgxx",
      "ABC",
      "KELVIN",
      "\xe2\x84\xaa" "ELVIN",  // KELVIN SIGN, a case partner of k
      "STRASSE",
      "STRA\xc3\x9f" "E",
      "CAF\xc3\x89",
      "555-1234",
      "GET /admin HTTP/1.1",
      "SELECT a FROM t",
      "api?KEY=1",
      "no match here",
      "",
      std::string("a\0c", 3),
  };
  PayloadPatternCache cache;
  for (const auto& p : patterns) {
    for (const auto& s : subjects) {
      const bool want = re2_answer(p, s);
      EXPECT_EQ(cache.matches(p, s), want) << "pattern " << p << " subject " << s;
      EXPECT_EQ(cache.matches(p, s), want) << "again: pattern " << p << " subject " << s;
    }
  }
  // Every valid pattern was compiled once, the invalid one too (as a mark).
  EXPECT_EQ(cache.compilations(), patterns.size());
}

}  // namespace
}  // namespace quarnel::core
