#include "commands/classify_domain_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dns/domain_set.h"
#include "fake_host.h"

namespace quarnel::commands::classify_domain_command_test {
namespace {

using testing::FakeHost;

std::string classify(FakeHost& host, std::string_view domain) {
  auto answer = host.call("classify_domain", R"({"args":{"domain":")" + std::string(domain) + R"("}})");
  return answer ? *answer : "error: " + answer.error();
}

std::shared_ptr<const dns::NameSet> names(std::initializer_list<std::string_view> list) {
  dns::NameSetBuilder b;
  for (auto n : list) b.add(n);
  return b.finish();
}

TEST(ClassifyDomain, WithTheEngineSets) {
  FakeHost host;
  auto resolver = std::make_shared<dns::BlocklistResolver>(nullptr);
  dns::replace_domain_set(*resolver->allow_list, {"good.example", "both.example"});
  dns::replace_domain_set(*resolver->user_list, {"both.example", "mine.example"});
  dns::replace_domain_set(*resolver->remote_list, {"remote.example", "zz"});
  {
    auto categories = resolver->categories.lock();
    categories->push_back({std::nullopt, "ads", names({"ads.example", "shared.example"}), true});
    categories->push_back({std::nullopt, "gambling", names({"shared.example", "bet.example"}), true});
    categories->push_back({std::nullopt, "adult", names({"off.example"}), false});
  }
  host.dns_blocklist = resolver;
  host.shell.dns_allowlist = {"remote.example"};  // the shared state is not consulted with an engine

  struct Case {
    std::string_view domain, answer;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"both.example", R"({"decision":"allowlisted","category":null})"},
           {"www.good.example", R"({"decision":"allowlisted","category":null})"},
           {"a.b.mine.example", R"({"decision":"blocked-custom","category":null})"},
           {"remote.example", R"({"decision":"blocked-custom","category":null})"},
           {"anything.zz", R"({"decision":"blocked-custom","category":null})"},  // a single-label entry
           {"x.shared.example", R"({"decision":"blocked-category","category":"ads"})"},
           {"bet.example", R"({"decision":"blocked-category","category":"gambling"})"},
           {"off.example", R"({"decision":"allowed","category":null})"},  // its category is off
           {"  WWW.Mine.Example ", R"({"decision":"blocked-custom","category":null})"},
       }) {
    EXPECT_EQ(classify(host, c.domain), c.answer) << c.domain;
  }
}

TEST(ClassifyDomain, WithoutTheEngineOnlyTheTwoLists) {
  FakeHost host;
  host.shell.dns_allowlist = {"both.example", "ok.example"};
  host.shell.user_blocklist = {"both.example", "bad.example", "zz"};
  struct Case {
    std::string_view domain, decision;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"both.example", "allowlisted"},
           {"www.ok.example", "allowlisted"},
           {"a.bad.example", "blocked-custom"},
           {"name.zz", "blocked-custom"},
           {"other.example", "unknown"},
           {"example", "unknown"},
       }) {
    EXPECT_EQ(classify(host, c.domain), R"({"decision":")" + std::string(c.decision) + R"(","category":null})")
        << c.domain;
  }
}

TEST(ClassifyDomain, InvalidNamesAreRefusedAsSent) {
  FakeHost host;
  for (std::string_view bad : {"example.com.", "", "   ", "a b.example", "http://x.example"}) {
    EXPECT_EQ(classify(host, bad), "error: invalid domain: '" + std::string(bad) + "'") << bad;
  }
}

}  // namespace
}  // namespace quarnel::commands::classify_domain_command_test
