#include "process/provenance_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/scratch.h"

namespace quarnel::process {
namespace {

using namespace std::chrono_literals;
using common::testing::ScratchDir;
using common::testing::write_text_file;

class ProvenanceResolverTest : public ::testing::Test {
 protected:
  ProvenanceResolverTest() {
    write_text_file(dir_ / "setup.exe", "MZ");
    write_text_file(dir_ / "setup.exe:Zone.Identifier", "[ZoneTransfer]\nZoneId=3\n");
    setup_ = (dir_ / "setup.exe").string();
    trust_->set_embedded(setup_, os::kTrustSuccess);
    tree_->add(100, 4, "C:\\Office\\winword.exe");
    tree_->add(200, 100, "C:\\Windows\\System32\\cmd.exe");
    tree_->add(300, 200, setup_);
  }

  ScratchDir dir_;
  std::string setup_;
  std::shared_ptr<os::SimulatedCodeTrust> trust_ = std::make_shared<os::SimulatedCodeTrust>();
  std::shared_ptr<os::FakeProcessTree> tree_ = std::make_shared<os::FakeProcessTree>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  ProvenanceResolver resolver_{std::make_shared<CodeSignatureChecker>(trust_, 2),
                               std::make_shared<ProcessProvenance>(tree_, 2), clock_,
                               ProvenanceResolverOptions{10'000'000'000, 4, 8}};
};

TEST_F(ProvenanceResolverTest, FirstSightingQueuesOneRequestThenAnswers) {
  // Unknown on the packet path until the worker has answered; repeated
  // sightings meanwhile queue nothing more.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(resolver_.image_facts(setup_), std::nullopt);
    EXPECT_FALSE(resolver_.process_facts(300));
  }
  EXPECT_EQ(trust_->embedded_calls(), 0u);
  EXPECT_EQ(tree_->snapshot_calls(), 0u);
  EXPECT_EQ(resolver_.run_pending(), 2u);

  EXPECT_EQ(resolver_.image_facts(setup_), (ImageFacts{true, true}));
  auto p = resolver_.process_facts(300);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->image_path);
  EXPECT_EQ(*p->image_path, setup_);
  EXPECT_TRUE(p->suspicious_lineage);  // setup.exe <- cmd.exe <- winword.exe
  EXPECT_EQ(resolver_.run_pending(), 0u);
}

TEST_F(ProvenanceResolverTest, UnanswerableFactsStayUnknownButResolved) {
  EXPECT_FALSE(resolver_.process_facts(999));
  EXPECT_EQ(resolver_.image_facts((dir_ / "gone.exe").string()), std::nullopt);
  resolver_.run_pending();
  auto p = resolver_.process_facts(999);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->image_path, nullptr);
  EXPECT_FALSE(p->suspicious_lineage);
  // A missing file has no download mark; its signature cannot be examined.
  EXPECT_EQ(resolver_.image_facts((dir_ / "gone.exe").string()), (ImageFacts{false, std::nullopt}));
}

TEST_F(ProvenanceResolverTest, OldAnswersAreRefreshedInTheBackground) {
  resolver_.image_facts(setup_);
  resolver_.process_facts(300);
  resolver_.run_pending();
  clock_->advance(9s);
  EXPECT_TRUE(resolver_.image_facts(setup_));
  EXPECT_EQ(resolver_.run_pending(), 0u);

  // A rebuilt executable, a reused process id.
  write_text_file(dir_ / "setup.exe", "MZ rebuilt, unsigned");
  trust_->set_embedded(setup_, os::kTrustNoSignature);
  tree_->add(300, 4, "C:\\other\\other.exe");
  clock_->advance(1s);
  // The old answers stand until the refresh has run.
  EXPECT_EQ(resolver_.image_facts(setup_), (ImageFacts{true, true}));
  EXPECT_EQ(*resolver_.process_facts(300)->image_path, setup_);
  EXPECT_EQ(resolver_.image_facts(setup_), (ImageFacts{true, true}));
  EXPECT_EQ(resolver_.run_pending(), 2u);
  EXPECT_EQ(resolver_.image_facts(setup_), (ImageFacts{true, false}));
  auto p = resolver_.process_facts(300);
  EXPECT_EQ(*p->image_path, "C:\\other\\other.exe");
  EXPECT_TRUE(p->suspicious_lineage);  // the lineage cache keeps the earlier owner's answer
}

TEST_F(ProvenanceResolverTest, FullQueueDropsAndTheNextSightingAsksAgain) {
  for (std::uint32_t pid = 1; pid <= 6; ++pid) resolver_.process_facts(pid);
  EXPECT_EQ(resolver_.requests_dropped(), 2u);
  EXPECT_EQ(resolver_.run_pending(), 4u);
  for (std::uint32_t pid = 1; pid <= 6; ++pid) resolver_.process_facts(pid);
  EXPECT_EQ(resolver_.run_pending(), 2u);
  for (std::uint32_t pid = 1; pid <= 6; ++pid) EXPECT_TRUE(resolver_.process_facts(pid)) << pid;
}

TEST_F(ProvenanceResolverTest, FrontsAreEmptiedWholeAtTheirBound) {
  for (std::uint32_t pid = 1; pid <= 8; ++pid) {
    resolver_.process_facts(pid);
    resolver_.run_pending();
  }
  for (std::uint32_t pid = 1; pid <= 8; ++pid) EXPECT_TRUE(resolver_.process_facts(pid));
  resolver_.process_facts(9);
  resolver_.run_pending();
  EXPECT_TRUE(resolver_.process_facts(9));
  EXPECT_FALSE(resolver_.process_facts(1));
}

TEST_F(ProvenanceResolverTest, PrefetchAndTheWorkerThread) {
  resolver_.prefetch(300, setup_);
  resolver_.start_worker();
  const auto deadline = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while ((!resolver_.image_facts(setup_) || !resolver_.process_facts(300)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(resolver_.image_facts(setup_), (ImageFacts{true, true}));
  EXPECT_TRUE(resolver_.process_facts(300)->suspicious_lineage);
}

}  // namespace
}  // namespace quarnel::process
