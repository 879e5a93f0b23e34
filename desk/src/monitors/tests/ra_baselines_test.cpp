#include "monitors/ra_baselines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/testing/scratch.h"
#include "config/ip_address.h"

namespace quarnel::monitors {
namespace {

using common::testing::ScratchDir;
using common::testing::write_text_file;

config::IpAddress ip(const char* text) { return *config::parse_ip_address(text); }

os::ListedNetwork net(std::optional<std::string> name, std::optional<std::int32_t> category,
                      std::optional<bool> internet) {
  return os::ListedNetwork{std::move(name), category, internet};
}

TEST(NetworkIdentity, KeyAndRecordFollowTheChosenNetwork) {
  struct Case {
    const char* what;
    std::optional<std::vector<os::ListedNetwork>> networks;  // none: the manager is unavailable
    NetworkIdentity identity;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"unavailable manager", std::nullopt, NetworkIdentity{}, std::nullopt},
      {"no connected network", std::vector<os::ListedNetwork>{}, NetworkIdentity{}, std::nullopt},
      {"blanks around the name", std::vector{net("  Home Net \t", 1, true)},
       NetworkIdentity{true, "  Home Net \t", "private", true, true}, "name:Home Net"},
      {"empty name, private", std::vector{net("", 1, false)},
       NetworkIdentity{true, std::nullopt, "private", true, false}, "category:private"},
      {"white space only, domain", std::vector{net(" \u3000 ", 2, false)},
       NetworkIdentity{true, std::nullopt, "domain", true, false}, "category:domain"},
      {"the one with internet wins", std::vector{net("first", 0, false), net("second", 1, true)},
       NetworkIdentity{true, "second", "private", true, true}, "name:second"},
      {"none with internet: the first", std::vector{net("first", 0, false), net("second", 1, false)},
       NetworkIdentity{true, "first", "public", false, false}, "name:first"},
      {"failing calls fall back", std::vector{net(std::nullopt, std::nullopt, std::nullopt)},
       NetworkIdentity{true, std::nullopt, "unknown", false, false}, "category:unknown"},
      {"unknown category value", std::vector{net(std::nullopt, 7, true)},
       NetworkIdentity{true, std::nullopt, "unknown", false, true}, "category:unknown"},
  };
  for (const auto& c : cases) {
    os::SimulatedNetworkList list;
    if (c.networks) list.set_networks(*c.networks);
    const NetworkIdentity got = query_network_identity(list);
    EXPECT_EQ(got, c.identity) << c.what;
    EXPECT_EQ(ra_network_key(got), c.key) << c.what;
  }
}

TEST(NetworkIdentity, ProcessListIsUnavailableWithoutTheDemoFile) {
  if (std::getenv("QUARNEL_NETWORK_LIST") != nullptr) GTEST_SKIP() << "the demo mode names a network list";
  EXPECT_EQ(query_network_identity(), NetworkIdentity{});
  EXPECT_FALSE(ra_network_key(query_network_identity()));
}

TEST(NetworkIdentity, JsonKeepsTheNameAsReported) {
  EXPECT_EQ(network_identity_json(NetworkIdentity{}),
            R"({"available":false,"name":null,"category":"unknown","trusted":false,"connected_to_internet":false})");
  EXPECT_EQ(network_identity_json(NetworkIdentity{true, " Cafe ", "public", false, true}),
            R"({"available":true,"name":" Cafe ","category":"public","trusted":false,"connected_to_internet":true})");
}

TEST(NetworkIdentity, DemoFileIsReadStrictlyAndWithoutLinks) {
  ScratchDir dir;
  write_text_file(dir / "nets.json", R"([{"name":"Lab","category":1,"internet":true},{"name":null,"category":0,"internet":false}])");
  os::SimulatedNetworkList list(dir / "nets.json");
  EXPECT_EQ(query_network_identity(list), (NetworkIdentity{true, "Lab", "private", true, true}));

  for (const char* bad : {R"([{"name":"Lab","category":1}])", R"([{"name":"Lab","category":1,"internet":true}] x)",
                          R"({"name":"Lab"})", R"([{"name":1,"category":1,"internet":true}])"}) {
    write_text_file(dir / "nets.json", bad);
    EXPECT_FALSE(query_network_identity(list).available) << bad;
  }
  write_text_file(dir / "real.json", R"([{"name":"Lab","category":1,"internet":true}])");
  std::filesystem::remove(dir / "nets.json");
  std::filesystem::create_symlink(dir / "real.json", dir / "nets.json");
  EXPECT_FALSE(query_network_identity(list).available) << "a link is not followed";
}

RaBaselineMap sample_map() {
  RaBaselineMap map;
  StoredBaseline home;
  home.baseline.routers = {ip("fe80::2"), ip("fe80::1")};
  home.baseline.rdnss = {ip("2001:db8::53")};
  home.baseline.prefixes = {{ip("2001:db8:1::"), 64}, {ip("2001:db8:1::"), 56}};
  home.baseline.seeded = true;
  home.seeded_ms = 1'700'000'000'123;
  map.emplace("name:Home", home);
  StoredBaseline cafe;
  cafe.baseline.seeded = false;
  cafe.seeded_ms = 5;
  map.emplace("category:public", cafe);
  return map;
}

TEST(RaBaselinesFile, WritesTheFixedLayoutAndReadsItBack) {
  const std::string text = render_ra_baselines(sample_map());
  EXPECT_EQ(text, R"({
  "category:public": {
    "baseline": {
      "routers": [],
      "rdnss": [],
      "prefixes": [],
      "seeded": false
    },
    "seeded_ms": 5
  },
  "name:Home": {
    "baseline": {
      "routers": [
        "fe80::1",
        "fe80::2"
      ],
      "rdnss": [
        "2001:db8::53"
      ],
      "prefixes": [
        [
          "2001:db8:1::",
          56
        ],
        [
          "2001:db8:1::",
          64
        ]
      ],
      "seeded": true
    },
    "seeded_ms": 1700000000123
  }
})");
  EXPECT_EQ(render_ra_baselines({}), "{}");
  auto back = parse_ra_baselines(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(render_ra_baselines(*back), text);
  // Members in any order, unknown members ignored, leading white space.
  auto loose = parse_ra_baselines(
      R"(  {"k":{"extra":[1,{"x":2}],"seeded_ms":9,"baseline":{"seeded":true,"prefixes":[],"rdnss":["::2"],"routers":[]}}})");
  ASSERT_TRUE(loose) << loose.error().message;
  EXPECT_EQ(loose->at("k").seeded_ms, 9u);
  EXPECT_TRUE(loose->at("k").baseline.rdnss.contains(ip("::2")));
}

TEST(RaBaselinesFile, StrictReaderRefusesTheWholeFile) {
  const char* good_baseline = R"("baseline":{"routers":[],"rdnss":[],"prefixes":[],"seeded":true})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"missing seeded", R"({"k":{"baseline":{"routers":[],"rdnss":[],"prefixes":[]},"seeded_ms":1}})"},
      {"missing seeded_ms", std::string(R"({"k":{)") + good_baseline + "}}"},
      {"repeated field", std::string(R"({"k":{)") + good_baseline + R"(,"seeded_ms":1,"seeded_ms":2}})"},
      {"trailing character", std::string(R"({"k":{)") + good_baseline + R"(,"seeded_ms":1}}x)"},
      {"bad address",
       R"({"k":{"baseline":{"routers":["fe80::g"],"rdnss":[],"prefixes":[],"seeded":true},"seeded_ms":1}})"},
      {"IPv4 address",
       R"({"k":{"baseline":{"routers":["10.0.0.1"],"rdnss":[],"prefixes":[],"seeded":true},"seeded_ms":1}})"},
      {"length beyond 255",
       R"({"k":{"baseline":{"routers":[],"rdnss":[],"prefixes":[["2001:db8::",256]],"seeded":true},"seeded_ms":1}})"},
      {"prefix with three elements",
       R"({"k":{"baseline":{"routers":[],"rdnss":[],"prefixes":[["2001:db8::",64,1]],"seeded":true},"seeded_ms":1}})"},
      {"wrong type", R"({"k":{"baseline":{"routers":[],"rdnss":[],"prefixes":[],"seeded":1},"seeded_ms":1}})"},
      {"negative time", std::string(R"({"k":{)") + good_baseline + R"(,"seeded_ms":-1}})"},
      {"top level array", "[]"},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(parse_ra_baselines(text)) << what;
}

TEST(RaBaselinesFile, FileIsCappedLinkFreeAndReplacedWhole) {
  ScratchDir dir;
  const auto path = dir / "ra_baselines.json";
  ASSERT_TRUE(write_ra_baselines_file(path, sample_map()));
  auto back = read_ra_baselines_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // No temporary is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

  write_text_file(path, std::string(kRaBaselinesMaxBytes + 1, ' ') + "{}");
  EXPECT_FALSE(read_ra_baselines_file(path)) << "oversized";

  std::filesystem::remove(path);
  ASSERT_TRUE(write_ra_baselines_file(dir / "elsewhere.json", sample_map()));
  std::filesystem::create_symlink(dir / "elsewhere.json", path);
  EXPECT_FALSE(read_ra_baselines_file(path)) << "a planted link is not followed";
}

}  // namespace
}  // namespace quarnel::monitors
