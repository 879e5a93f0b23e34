// Our own TOML edge cases, with Python's tomllib as the oracle: the same
// documents must be accepted or refused alike and decode to the same values.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/tests/toml_tagged.h"
#include "common/toml.h"

namespace quarnel::common::toml {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOracle = R"PY(
import datetime, json, math, sys, tomllib

def tag(v):
    if isinstance(v, dict):
        return {k: tag(x) for k, x in v.items()}
    if isinstance(v, list):
        return [tag(x) for x in v]
    if isinstance(v, bool):
        return {"type": "bool", "value": "true" if v else "false"}
    if isinstance(v, int):
        return {"type": "integer", "value": str(v)}
    if isinstance(v, float):
        s = "nan" if math.isnan(v) else ("inf" if v > 0 else "-inf") if math.isinf(v) else repr(v)
        return {"type": "float", "value": s}
    if isinstance(v, str):
        return {"type": "string", "value": v}
    if isinstance(v, datetime.datetime):
        return {"type": "datetime" if v.tzinfo else "datetime-local", "value": v.isoformat()}
    if isinstance(v, datetime.date):
        return {"type": "date-local", "value": v.isoformat()}
    if isinstance(v, datetime.time):
        return {"type": "time-local", "value": v.isoformat()}
    raise TypeError(type(v))

out = []
for doc in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        out.append({"ok": True, "value": tag(tomllib.loads(doc))})
    except tomllib.TOMLDecodeError as e:
        out.append({"ok": False, "error": str(e)})
json.dump(out, open(sys.argv[2], "w", encoding="utf-8"))
)PY";

const std::vector<std::string> kCases = {
    // tables: headers, implicit parents, dotted keys, arrays of tables
    "a.b.c = 1\na.b.d = 2\n",
    "[a.b.c]\n[a]\nb.x = 1\n",
    "[a]\nb.c = 1\n[a.b]\n",
    "[a]\nb.c = 1\n[a.b.d]\nx = 1\n",
    "[a.b]\n[a]\nb.c = 1\n",
    "a.b = 1\n[a]\n",
    "[a]\nb = 1\n[a.b]\n",
    "a = {b = 1}\n[a.c]\n",
    "a = {b = 1}\n[a]\n",
    "a = [1]\n[[a]]\n",
    "a = []\n[[a]]\n",
    "[[a]]\n[a.b]\n[[a]]\n[a.b]\n",
    "[[a]]\nb = 1\n[a]\n",
    "[a]\n[[a]]\n",
    "[[a.b]]\n[a]\nc = 1\n",
    "[[a]]\nx.y = 1\n[[a]]\nx.y = 2\n",
    "[a]\n[b]\n[a.c]\n",
    "[ a ]\n[ a . b ]\n[[ c ]]\n",
    "[ [a] ]\n",
    "[a]]\n",
    "[]\n",
    "[a.]\n",
    "x = 1\n[x.y]\n",
    "[fruit]\napple.color = 'red'\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n",
    // keys
    "\"a.b\" = 1\n'c d' = 2\na . b = 3\n",
    "\"\" = 1\n",
    "'' = 1\n",
    "1234 = 1\n-_ = 2\n1.2 = 3\n",
    "a = 1 b = 2\n",
    "\xC3\xA9 = 1\n",
    "\"\xC3\xA9\" = 1\n",
    "a = \n",
    "= 1\n",
    "a.\"b\".'c' = 1\n",
    "\"a\" = 1\na = 2\n",
    "a = 1\n'a' = 2\n",
    // strings
    "x = \"\"\"a\"\"\"\"\n",
    "x = \"\"\"a\"\"\"\"\"\n",
    "x = \"\"\"a\"\"\"\"\"\"\n",
    "x = '''a''''\n",
    "x = '''a'''''\n",
    "x = '''a''''''\n",
    "x = \"\"\"\na \\\n   b\"\"\"\n",
    "x = \"\"\"a \\   \n\n  b \\\n\"\"\"\n",
    "x = \"\"\"a \\ b\"\"\"\n",
    "x = \"\"\"x\r\ny\"\"\"\n",
    "x = '''\r\nx\r\ny'''\n",
    "x = \"\\u00e9\\U0001F600\\b\\t\\n\\f\\r\\\"\\\\\"\n",
    "x = \"\\ud800\"\n",
    "x = \"\\U00110000\"\n",
    "x = \"\\x41\"\n",
    "x = \"\\e\"\n",
    "x = \"a\tb\"\n",
    "x = \"a\x7f\"\n",
    "x = 'a\x01'\n",
    "x = \"a\n",
    "x = \"\"\"\\\n\"\"\"\n",
    "x = ''\ny = \"\"\n",
    // integers
    "a = 0xDEAD_beef\nb = 0o7_7\nc = 0b1_0\nd = +0\ne = -0\nf = 1_000\n",
    "a = 0x_1\n",
    "a = 00\n",
    "a = 01\n",
    "a = 1__2\n",
    "a = 1_\n",
    "a = _1\n",
    "a = 9223372036854775807\nb = -9223372036854775808\n",
    "a = 0x7FFFFFFFFFFFFFFF\n",
    "a = +0x1\n",
    "a = 0X1\n",
    "a = 0b2\n",
    // floats
    "a = 1e400\nb = -1e400\nc = 1e-400\n",
    "a = -0.0\nb = +0.0\nc = 1_000.5\nd = 1E+05\ne = 0e0\nf = 6.626e-34\n",
    "a = 1.e5\n",
    "a = .5\n",
    "a = 1.\n",
    "a = 1e_5\n",
    "a = 1e5_\n",
    "a = 00.5\n",
    "a = 1.5e007\n",
    "a = +inf\nb = -inf\nc = +nan\nd = -nan\ne = inf\nf = nan\n",
    "a = Inf\n",
    "a = 1.2.3\n",
    "a = 1e2e3\n",
    "a = 0.1\nb = 0.30000000000000004\nc = 1.7976931348623157e308\n",
    // date-times
    "a = 1979-05-27 07:32:00Z\nb = 1979-05-27t07:32:00z\nc = 1979-05-27T07:32:00.123456-07:00\n",
    "a = 2000-02-29\nb = 07:32:00\nc = 07:32:00.5\nd = 1979-05-27T07:32:00\n",
    "a = 2001-02-29\n",
    "a = 1979-05-27T24:00:00\n",
    "a = 1979-05-27T23:60:00\n",
    "a = 1979-05-27T23:59:60\n",
    "a = 07:32\n",
    "a = 1979-05-27 # comment\n",
    "a = 1979-05-27T07:32:00+23:59\n",
    "a = 1979-05-27T07:32:00+24:00\n",
    "a = 1979-5-27\n",
    "a = 1979-05-27T07:32:00.\n",
    "a = 1979-05-27 07:32:00 Z\n",
    "a = [1979-05-27, 07:32:00]\n",
    // inline tables and arrays
    "a = {}\nb = { c.d = 1, c.e = 2 }\n",
    "a = { b = 1, }\n",
    "a = {\n}\n",
    "a = { b = [\n1,\n2] }\n",
    "a = { b = 1, b = 2 }\n",
    "a = { b = {}, b.c = 1 }\n",
    "a = { b.c = 1, b = 2 }\n",
    "a = [1,]\nb = [ ]\nc = [\n# c\n1, # c\n]\n",
    "a = [,]\n",
    "a = [1 2]\n",
    "a = [1,,2]\n",
    "a = [1, 'x', [true], {b = 1.5}]\n",
    "a = [[]]\n",
    // comments, line breaks, booleans
    "# \x01\n",
    "a = 1 # \x7f\n",
    "a = 1 # \xC3\xA9 \t\n",
    "a = 1\r\nb = 2\r\n",
    "a = 1\rb = 2\n",
    "a = true # x\n",
    "a = truex\n",
    "a = tru\n",
    "a = True\n",
    "\n\n   \t\n# only comments\n",
    "a = 1 b\n",
    "[a] x = 1\n",
    "[a] # comment\nx = 1\n",
};

std::string run_oracle(const fs::path& dir) {
  fs::path script = dir / "oracle.py", in = dir / "cases.json", out = dir / "results.json";
  std::ofstream(script) << kOracle;
  std::ofstream(in, std::ios::binary) << json(kCases).dump();
  std::string cmd = "python3 '" + script.string() + "' '" + in.string() + "' '" + out.string() + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream r(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(r), {});
}

TEST(TomlOracle, AgreesWithTomllib) {
  fs::path dir = fs::temp_directory_path() / ("quarnel-toml-oracle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string results = run_oracle(dir);
  fs::remove_all(dir);
  ASSERT_FALSE(results.empty()) << "python3 with tomllib did not run";
  json oracle = json::parse(results);
  ASSERT_EQ(oracle.size(), kCases.size());
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    auto doc = parse(kCases[i]);
    bool accepted = oracle[i]["ok"].get<bool>();
    if (!accepted) {
      EXPECT_FALSE(doc) << "accepted what tomllib refuses (" << oracle[i]["error"] << "):\n" << kCases[i];
      continue;
    }
    if (!doc) {
      ADD_FAILURE() << "refused what tomllib accepts (" << doc.error().message << "):\n" << kCases[i];
      continue;
    }
    std::string why;
    EXPECT_TRUE(same(doc->root(), oracle[i]["value"], "", why)) << why << "\n" << kCases[i];
  }
}

// Where tomllib is not a TOML 1.0 oracle: it reads integers of any size (TOML
// requires refusing what does not fit 64 bits) and cannot hold year 0.
TEST(TomlOracle, BeyondTheOracle) {
  for (const char* text : {"a = 9223372036854775808\n", "a = -9223372036854775809\n", "a = 0x8000000000000000\n",
                           "a = 0o1777777777777777777777\n", "a = 99999999999999999999999\n"}) {
    auto doc = parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().message, "integer out of range") << text;
  }
  auto doc = parse("a = 0000-01-01\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(datetime_text(doc->root().entries()[0].value), "0000-01-01");
}

}  // namespace
}  // namespace quarnel::common::toml
