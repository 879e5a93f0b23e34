#include "shell/asset_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "assetgen/asset_gen.h"
#include "common/testing/scratch.h"
#include "shell/web_policy.h"

namespace quarnel::shell {
namespace {

namespace fs = std::filesystem;

// The hash source computed here without the generator's code path.
std::string independent_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

const std::string kIndex =
    "<!doctype html>\n<html><head>\n<script>\n  window.theme = 1;\n</script>\n"
    "<script type=\"module\" src=\"/assets/index-AbCd12_-.js\"></script>\n</head><body></body></html>\n";

// The script elements of a page, as `<script\b([^>]*)>([\s\S]*?)</script\s*>`
// matched case-blind finds them one after another: each element's attributes
// and text. A plain scan: a regex here compiled the whole regex engine into
// this unit of tests.
struct ScriptElement {
  std::string attributes;
  std::string text;
  bool operator==(const ScriptElement&) const = default;
};
std::vector<ScriptElement> script_elements(std::string_view html) {
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  const auto at = [&](std::size_t pos, std::string_view word) {
    if (pos > html.size() || html.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (lower(html[pos + i]) != word[i]) return false;
    return true;
  };
  const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  // The end of a closing tag starting at `pos`, or npos.
  const auto closing_end = [&](std::size_t pos) {
    if (!at(pos, "</script")) return std::string_view::npos;
    pos += 8;
    while (pos < html.size() && std::string_view(" \t\n\r\f\v").find(html[pos]) != std::string_view::npos) ++pos;
    return pos < html.size() && html[pos] == '>' ? pos + 1 : std::string_view::npos;
  };
  std::vector<ScriptElement> out;
  std::size_t pos = 0;
  while (pos < html.size()) {
    if (!at(pos, "<script") || (pos + 7 < html.size() && word_char(html[pos + 7]))) {
      ++pos;
      continue;
    }
    const auto head_end = html.find('>', pos + 7);
    if (head_end == std::string_view::npos) break;  // no later element can close its head either
    std::size_t close = head_end + 1;
    std::size_t end = std::string_view::npos;
    for (; close < html.size(); ++close)
      if ((end = closing_end(close)) != std::string_view::npos) break;
    if (end == std::string_view::npos) break;  // nor close its text
    out.push_back({std::string(html.substr(pos + 7, head_end - pos - 7)), std::string(html.substr(head_end + 1, close - head_end - 1))});
    pos = end;
  }
  return out;
}

TEST(ScriptElements, FoundAsThePatternFindsThem) {
  const struct {
    std::string html;
    std::vector<ScriptElement> found;
  } cases[] = {
      {"<head><script>a<b</script><script src=\"/x.js\"></script></head>", {{"", "a<b"}, {" src=\"/x.js\"", ""}}},
      {"<SCRIPT type=module>x</ScRiPt \n >y</script>", {{" type=module", "x"}}},
      {"<scripts>no</scripts><script-x>yes</script><script\tid=a>too</script>", {{"-x", "yes"}, {"\tid=a", "too"}}},
      {"<script>never closed</scrip>", {}},
      {"<script", {}},
      {"<script>one</script><script>two</script >", {{"", "one"}, {"", "two"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(script_elements(c.html), c.found) << c.html;
}

std::vector<assetgen::SourceFile> fixture_files(bool with_index = true) {
  std::vector<assetgen::SourceFile> files{
      {"/assets/index-AbCd12_-.js", "console.log('main');\n"},
      {"/assets/twin-11111111.js", "export const same = 1;\n"},
      {"/assets/twin-22222222.js", "export const same = 1;\n"},
      {"/assets/style-aaaaaaaa.css", "body{color:red}\n"},
      {"/assets/duck-bbbbbbbb.wasm", std::string("\0asm\x01\0\0\0", 8) + std::string(300, 'w')},
      {"/textures/earth-night.jpg", std::string("\xff\xd8\xff\xe0", 4) + "jpeg"},
      {"/textures/earth-topology.png", std::string("\x89PNG\r\n\x1a\n", 8) + "png"},
      {"/images/mislabelled.jpg", std::string("\x89PNG\r\n\x1a\n", 8) + "really a png"},
      {"/about.html", "<!doctype html><p>about</p>"},
      {"/docs/index.html", "<!doctype html><script>var docs=2</script>"},
      {"/assets/a b.js", "var spaced;\n"},
      {"/robots.txt", "User-agent: *\n"},
  };
  if (with_index) files.push_back({"/index.html", kIndex});
  return files;
}

struct Fixture {
  explicit Fixture(bool with_index = true) {
    auto generated = assetgen::generate_assets(fixture_files(with_index), 5);
    if (!generated) throw std::runtime_error(generated.error().full_text());
    assets = std::move(*generated);
    view = assetgen::view_of(assets);
  }
  const AssetTable& table() const { return view->table; }
  assetgen::GeneratedAssets assets;
  std::unique_ptr<assetgen::TableView> view;
};

TEST(AssetTable, ServesPathsByTheFallbackOrderWithMimeAndPolicy) {
  const Fixture f;
  struct Case {
    std::string request;
    std::string served;
    std::string mime;
    bool policy;
  };
  const std::vector<Case> cases{
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/settings", "/index.html", "text/html", true},        // a client route
      {"/settings/", "/index.html", "text/html", true},
      {"/INDEX.HTML", "/index.html", "text/html", true},      // case differs: not found, falls back
      {"/Assets/index-AbCd12_-.js", "/index.html", "text/html", true},
      {"/about", "/about.html", "text/html", true},           // path + ".html"
      {"/docs", "/docs/index.html", "text/html", true},       // path + "/index.html"
      {"/docs/", "/docs/index.html", "text/html", true},
      {"/assets/a%20b.js", "/assets/a b.js", "text/javascript", false},  // percent-decoded
      {"/assets/%61%20b.js", "/assets/a b.js", "text/javascript", false},
      {"/assets/a%2", "/index.html", "text/html", true},     // a broken escape stays as written
      {"/assets/index-AbCd12_-.js", "/assets/index-AbCd12_-.js", "text/javascript", false},
      {"/assets/style-aaaaaaaa.css", "/assets/style-aaaaaaaa.css", "text/css", false},
      {"/assets/duck-bbbbbbbb.wasm", "/assets/duck-bbbbbbbb.wasm", "application/wasm", false},
      {"/textures/earth-night.jpg", "/textures/earth-night.jpg", "image/jpeg", false},
      {"/textures/earth-topology.png", "/textures/earth-topology.png", "image/png", false},
      {"/images/mislabelled.jpg", "/images/mislabelled.jpg", "image/png", false},  // content wins
      {"/robots.txt", "/robots.txt", "application/octet-stream", false},
      {"/../../etc/passwd", "/index.html", "text/html", true},  // no file system behind the table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const AssetAnswer a = serve_asset(f.table(), c.request);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.path, c.served);
    EXPECT_EQ(a.mime, c.mime);
    EXPECT_EQ(a.policy.has_value(), c.policy);
    const auto& files = fixture_files();
    const auto file = std::ranges::find(files, c.served, &assetgen::SourceFile::path);
    ASSERT_NE(file, files.end());
    EXPECT_EQ(a.body, file->bytes);
  }
}

TEST(AssetTable, WithoutIndexAMissFailsWithItsPath) {
  const Fixture f(false);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/", "asset not found: /index.html"},
      {"/settings", "asset not found: /settings"},
      {"/a%20b", "asset not found: /a b"},
  };
  for (const auto& [request, body] : cases) {
    const AssetAnswer a = serve_asset(f.table(), request);
    EXPECT_FALSE(a.found) << request;
    EXPECT_EQ(a.body, body);
    EXPECT_FALSE(a.policy.has_value());
  }
  EXPECT_TRUE(serve_asset(f.table(), "/about").found);
}

TEST(AssetTable, ACorruptStreamIsAMissingEntry) {
  Fixture f;
  auto& row = *std::ranges::find(f.assets.rows, std::string("/assets/style-aaaaaaaa.css"), &assetgen::GeneratedRow::path);
  row.stream.resize(row.stream.size() / 2);
  f.view = assetgen::view_of(f.assets);
  EXPECT_FALSE(f.table().get("/assets/style-aaaaaaaa.css").has_value());
  EXPECT_EQ(serve_asset(f.table(), "/assets/style-aaaaaaaa.css").path, "/index.html");
  // A stream that decodes to another length than recorded is corrupt too.
  auto& js = *std::ranges::find(f.assets.rows, std::string("/robots.txt"), &assetgen::GeneratedRow::path);
  js.original_size += 1;
  f.view = assetgen::view_of(f.assets);
  EXPECT_FALSE(f.table().get("/robots.txt").has_value());
}

// A cache decompresses each entry once, however many threads ask at the
// same time, and hands every one the same bytes; a corrupt stream is null
// for all of them. Its first bytes are known after a sniff without the rest.
TEST(AssetCache, DecompressesEachEntryOnceForAllAndSniffsAlone) {
  Fixture f;
  auto& row = *std::ranges::find(f.assets.rows, std::string("/assets/style-aaaaaaaa.css"), &assetgen::GeneratedRow::path);
  row.stream.resize(row.stream.size() / 2);
  f.view = assetgen::view_of(f.assets);
  AssetCache cache(f.table());
  const AssetEntry& wasm = *f.table().find("/assets/duck-bbbbbbbb.wasm");
  const AssetEntry& corrupt = *f.table().find("/assets/style-aaaaaaaa.css");
  const std::string wasm_bytes = std::string("\0asm\x01\0\0\0", 8) + std::string(300, 'w');

  cache.sniff(wasm);
  EXPECT_EQ(cache.first_bytes(wasm), wasm_bytes.substr(0, kAssetSniffBytes));
  EXPECT_FALSE(cache.peek(wasm).has_value()) << "the sniff decompressed the first bytes alone";

  std::vector<AssetCache::Bytes> got(8);
  std::vector<AssetCache::Bytes> broken(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] {
        got[i] = cache.load(wasm);
        broken[i] = cache.load(corrupt);
      });
  }
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(*got[0], wasm_bytes);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].get(), got[0].get()) << i;
    EXPECT_EQ(broken[i], nullptr) << i;
  }
  ASSERT_TRUE(cache.peek(wasm).has_value());
  EXPECT_EQ(cache.peek(wasm)->get(), got[0].get());
  ASSERT_TRUE(cache.peek(corrupt).has_value());
  EXPECT_EQ(*cache.peek(corrupt), nullptr);
  // An entry of another table is no row of this one.
  const Fixture other;
  EXPECT_THROW((void)cache.load(*other.table().find("/index.html")), std::logic_error);
}

TEST(AssetTable, ScriptHashesGlobalAndPerPage) {
  const Fixture f;
  const auto files = fixture_files();
  std::vector<std::string> expected_global;
  for (const auto& file : files)  // path order, as the table keeps them
    if (file.path.ends_with(".js")) expected_global.push_back(independent_hash(file.bytes));
  std::ranges::sort(expected_global);
  std::vector<std::string> global;
  for (const auto& h : f.table().global_hashes()) global.emplace_back(h.source);
  std::vector<std::string> sorted = global;
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, expected_global);
  // Two files with the same content: two equal hashes, both kept.
  EXPECT_EQ(std::ranges::count(global, independent_hash("export const same = 1;\n")), 2);
  for (const auto& h : global) EXPECT_EQ(h.size(), 53u);

  const auto index_hashes = f.table().script_hashes_for("/index.html");
  ASSERT_EQ(index_hashes.size(), global.size() + 1);
  EXPECT_EQ(index_hashes.back(), independent_hash("\n  window.theme = 1;\n"));
  EXPECT_EQ(f.table().script_hashes_for("/about.html").size(), global.size());
  EXPECT_EQ(f.table().script_hashes_for("/docs/index.html").back(), independent_hash("var docs=2"));

  const AssetAnswer index = serve_asset(f.table(), "/");
  ASSERT_TRUE(index.policy.has_value());
  EXPECT_EQ(*index.policy, content_security_policy(index_hashes));
  // The docs page's inline script is not admitted on the index page.
  EXPECT_EQ(index.policy->find(independent_hash("var docs=2")), std::string::npos);
}

TEST(AssetGen, InlineScriptsAreTheTextBetweenTheTagsOfScriptsWithoutSrc) {
  const std::string html =
      "<html><!-- <script>commented()</script> -->"
      "<SCRIPT type=\"text/javascript\"> a() </SCRIPT>"
      "<script src=\"/x.js\"></script>"
      "<script data-x='a>b' >b()</script >"
      "<script\tSrc=y.js>ignored()</script>"
      "<scripts>not a script</scripts>"
      "<script data-src=\"z\">c()</script>"
      "<script></script>";
  const auto texts = assetgen::inline_script_texts(html);
  EXPECT_EQ(texts, (std::vector<std::string_view>{" a() ", "b()", "c()", ""}));
}

TEST(AssetGen, PerfectHashPlacesEveryPathInItsOwnRowAndRefusesOthers) {
  std::vector<assetgen::SourceFile> files;
  for (int i = 0; i < 400; ++i) files.push_back({"/assets/chunk-" + std::to_string(i * 7919) + ".js", std::to_string(i)});
  auto generated = assetgen::generate_assets(files, 1);
  ASSERT_TRUE(generated.has_value()) << generated.error().full_text();
  EXPECT_EQ(generated->displacements.size(), 80u);
  const auto view = assetgen::view_of(*generated);
  for (const auto& file : files) {
    const AssetEntry* e = view->table.find(file.path);
    ASSERT_NE(e, nullptr) << file.path;
    EXPECT_EQ(e->path, file.path);
    EXPECT_EQ(view->table.get(file.path), file.bytes);
  }
  for (const std::string other : {"/assets/chunk-1.js", "/", "", "/assets/chunk-0.JS"})
    EXPECT_EQ(view->table.find(other), nullptr) << other;
}

TEST(AssetGen, SameSourcesGiveTheSameOutput) {
  common::testing::ScratchDir a, b;
  auto one = assetgen::generate_assets(fixture_files(), 5);
  auto files = fixture_files();
  std::ranges::reverse(files);  // the order files are found in does not matter
  auto two = assetgen::generate_assets(files, 5);
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(assetgen::write_sources(*one, a.path()).has_value());
  ASSERT_TRUE(assetgen::write_sources(*two, b.path()).has_value());
  const auto read = common::testing::read_text_file;
  EXPECT_EQ(read(a / "embedded_assets.bin"), read(b / "embedded_assets.bin"));
  // The source differs only in where it includes its streams from.
  std::string ca = read(a / "embedded_assets.cpp"), cb = read(b / "embedded_assets.cpp");
  const auto strip = [](std::string s, const fs::path& dir) {
    for (auto pos = s.find(dir.string()); pos != std::string::npos; pos = s.find(dir.string()))
      s.replace(pos, dir.string().size(), "<dir>");
    return s;
  };
  EXPECT_FALSE(ca.empty());
  EXPECT_EQ(strip(ca, a.path()), strip(cb, b.path()));
}

TEST(WebPolicy, TheSixDirectivesWithTheHashesInScriptSrc) {
  const std::vector<std::string_view> hashes{"'sha256-A'", "'sha256-B'"};
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'wasm-unsafe-eval' 'sha256-A' 'sha256-B'; "
            "connect-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob:; font-src 'self' data:");
}

// ---- the table compiled into the program, against desk/ui's build -----------------

std::map<std::string, std::string> read_dist_independently() {
  std::map<std::string, std::string> out;
  const fs::path dist = QUARNEL_UI_DIST;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    // Read in one go: a character at a time, the unoptimised test code took
    // most of this test's CPU over the SQL engine's large images.
    out["/" + e.path().lexically_relative(dist).generic_string()] = common::testing::read_text_file(e.path());
  }
  return out;
}

TEST(EmbeddedAssets, HoldEveryFileOfThePageBuildWithItsHashes) {
  const auto dist = read_dist_independently();
  const AssetTable& table = embedded_asset_table();
  ASSERT_EQ(table.entries().size(), dist.size());
  ASSERT_TRUE(dist.contains("/index.html"));

  std::vector<std::string> expected_hashes;
  for (const auto& [path, bytes] : dist) {
    SCOPED_TRACE(path);
    if (path.ends_with(".js")) expected_hashes.push_back(independent_hash(bytes));
    // The large images are decompressed once below; the rest here.
    if (path.ends_with(".wasm")) continue;
    const auto got = table.get(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == bytes);
  }
  std::vector<std::string> global;
  for (const auto& h : table.global_hashes()) global.emplace_back(h.source);
  std::ranges::sort(global);
  std::ranges::sort(expected_hashes);
  EXPECT_EQ(global, expected_hashes);

  // The index page's inline scripts, found with a pattern of our own.
  const std::string& html = dist.at("/index.html");
  std::vector<std::string> inline_hashes;
  for (const auto& script : script_elements(html))
    if (script.attributes.find("src") == std::string::npos) inline_hashes.push_back(independent_hash(script.text));
  ASSERT_FALSE(inline_hashes.empty());  // the pre-paint theme script

  const AssetAnswer index = serve_asset(table, "/");
  ASSERT_TRUE(index.policy.has_value());
  std::string expected_csp =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'";
  for (const auto& [path, bytes] : dist)
    if (path.ends_with(".js")) expected_csp += " " + independent_hash(bytes);
  for (const auto& h : inline_hashes) expected_csp += " " + h;
  expected_csp += "; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob:; font-src 'self' data:";
  // Same directives and sources; the order of the script files is the table's.
  const auto sources = [](const std::string& csp) {
    std::istringstream in(csp);
    std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
    std::ranges::sort(words);
    return words;
  };
  EXPECT_EQ(sources(*index.policy), sources(expected_csp));

  std::size_t wasm = 0;
  for (const auto& [path, bytes] : dist) {
    if (!path.ends_with(".wasm")) continue;
    ++wasm;
    const AssetAnswer a = serve_asset(table, path);
    EXPECT_EQ(a.mime, "application/wasm");
    EXPECT_TRUE(a.body == bytes);
    EXPECT_FALSE(a.policy.has_value());
  }
  EXPECT_GE(wasm, 1u);
}

}  // namespace
}  // namespace quarnel::shell
