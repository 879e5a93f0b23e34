#include "commands/update_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "commands/update_progress.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "fake_host.h"

namespace quarnel::commands::update_commands_test {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::RecordedEvent;

// What the staged copy looked like while the installer ran.
struct StagedView {
  std::size_t directories = 0;
  std::string dir_name, file_name, content;
  fs::perms dir_mode{}, file_mode{};
};

// One offered release: its package arrives in the given chunks (with the
// announced total) unless a failure is scripted; installs are recorded.
struct Release {
  std::string version = "1.0.4";
  std::optional<std::string> notes = "Faster.";
  std::optional<std::string> date = "2025-03-01 9:05:00.0 +00:00:00";
  std::string package = "MZ package bytes";
  std::vector<std::size_t> chunks;  // empty: the package in one chunk
  std::uint64_t announced = 0;
  std::optional<std::string> download_error, install_error;
  // While set, the download says it started and waits until `go` is opened.
  std::shared_ptr<std::promise<void>> started;
  std::shared_future<void> go;
  std::vector<std::string> installed;
  std::vector<StagedView> staged_at_install;
  fs::path temp;
};

class FakeOffer final : public OfferedUpdate {
 public:
  explicit FakeOffer(Release& r) : r_(r) {}
  std::string version() const override { return r_.version; }
  std::optional<std::string> notes() const override { return r_.notes; }
  std::optional<std::string> date_text() const override { return r_.date; }
  std::expected<std::string, std::string> download(const ChunkFn& on_chunk) override {
    if (r_.started) r_.started->set_value();
    if (r_.go.valid()) r_.go.wait();
    if (r_.download_error) return std::unexpected(*r_.download_error);
    if (r_.chunks.empty()) {
      on_chunk(r_.package.size(), r_.announced);
    } else {
      for (std::size_t n : r_.chunks) on_chunk(n, r_.announced);
    }
    return r_.package;
  }
  std::expected<void, std::string> install(std::string_view package) override {
    StagedView view;
    for (const auto& e : fs::directory_iterator(r_.temp)) {
      ++view.directories;
      view.dir_name = e.path().filename().string();
      view.dir_mode = fs::symlink_status(e.path()).permissions();
      for (const auto& f : fs::directory_iterator(e.path())) {
        view.file_name = f.path().filename().string();
        view.file_mode = fs::symlink_status(f.path()).permissions();
        view.content = common::testing::read_text_file(f.path());
      }
    }
    r_.staged_at_install.push_back(view);
    if (r_.install_error) return std::unexpected(*r_.install_error);
    r_.installed.emplace_back(package);
    return {};
  }

 private:
  Release& r_;
};

class FakeChannel final : public UpdateChannel {
 public:
  FakeChannel(std::optional<Release>* offered, std::optional<std::string> error) : offered_(offered), error_(error) {}
  std::expected<std::unique_ptr<OfferedUpdate>, std::string> check() override {
    if (error_) return std::unexpected(*error_);
    if (!*offered_) return std::unique_ptr<OfferedUpdate>();
    return std::make_unique<FakeOffer>(**offered_);
  }

 private:
  std::optional<Release>* offered_;
  std::optional<std::string> error_;
};

// A certificate whose encoding is "abc": its SHA-1 thumbprint is known.
const os::SignerCertificate kReleaseCert{{'a', 'b', 'c'}, "Quarnel Release Signing"};
constexpr std::string_view kReleaseThumbprint = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const os::SignerCertificate kOtherCert{{'x'}, "Someone Else"};

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = scratch_ / "tmp";
    fs::create_directories(temp_);
    env_.set("TMPDIR", temp_.string());
    offered_.emplace();
    offered_->temp = temp_;
    host_.update_channels = [this](std::string_view) -> std::expected<std::unique_ptr<UpdateChannel>, std::string> {
      if (build_error_) return std::unexpected(*build_error_);
      return std::make_unique<FakeChannel>(&offered_, check_error_);
    };
  }
  CommandAnswer install() { return host_.call("install_verified_update", R"({"args":{"channel":"stable"}})"); }
  std::vector<RecordedEvent> progress() const {
    std::vector<RecordedEvent> out;
    for (auto& e : host_.sink.events())
      if (e.name == "update-progress") out.push_back(e);
    return out;
  }
  bool temp_is_empty() const { return fs::is_empty(temp_); }
  // The package signed (as the trust provider sees its bytes) by `cert`.
  void sign_package(std::uint32_t result, const os::SignerCertificate& cert) {
    host_.trust.set_embedded_for_content(offered_->package, result);
    host_.trust.set_signer_for_content(offered_->package, os::TrustSubject::embedded, cert);
  }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  fs::path temp_;
  std::optional<Release> offered_;
  std::optional<std::string> build_error_, check_error_;
  FakeHost host_{/*inline_tasks=*/true};
};

TEST_F(UpdateCommands, CheckDescribesTheOfferedRelease) {
  EXPECT_EQ(host_.call("check_update", R"({"args":{"channel":"BETA"}})"),
            CommandAnswer(R"({"version":"1.0.4","notes":"Faster.","date":"2025-03-01 9:05:00.0 +00:00:00"})"));
  offered_->notes.reset();
  offered_->date.reset();
  EXPECT_EQ(host_.call("check_update", R"({"args":{"channel":""}})"),
            CommandAnswer(R"({"version":"1.0.4","notes":null,"date":null})"));
  EXPECT_EQ(host_.channels_asked, (std::vector<std::string>{"BETA", ""}));
  offered_.reset();
  EXPECT_EQ(host_.call("check_update", R"({"args":{"channel":"stable"}})"), CommandAnswer("null"));
  EXPECT_EQ(host_.spawned, 3);
}

TEST_F(UpdateCommands, CheckAndInstallFailuresBeforeAnyDownload) {
  build_error_ = "bad beta endpoint: invalid URL";
  EXPECT_EQ(host_.call("check_update", R"({"args":{"channel":"beta"}})"),
            std::unexpected(std::string("bad beta endpoint: invalid URL")));
  EXPECT_EQ(install(), std::unexpected(std::string("bad beta endpoint: invalid URL")));
  build_error_.reset();
  check_error_ = "every endpoint failed: 503 Service Unavailable";
  EXPECT_EQ(host_.call("check_update", R"({"args":{"channel":"stable"}})"),
            std::unexpected(std::string("update check failed: every endpoint failed: 503 Service Unavailable")));
  EXPECT_EQ(install(), std::unexpected(std::string("update check failed: every endpoint failed: 503 Service Unavailable")));
  check_error_.reset();
  std::optional<Release> none;
  std::swap(none, offered_);
  EXPECT_EQ(install(), std::unexpected(std::string("no update available")));
  EXPECT_TRUE(none->installed.empty());
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(host_.call("install_verified_update", R"({"args":{}})"),
            std::unexpected(std::string(
                "invalid args `args` for command `install_verified_update`: missing field `channel`")));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(UpdateCommands, ProgressEventsWithAnAnnouncedLength) {
  offered_->package = std::string(1'000'000, 'p');
  offered_->chunks.assign(1000, 1000);
  offered_->announced = 1'000'000;
  ASSERT_TRUE(install().has_value());
  const auto events = progress();
  ASSERT_EQ(events.size(), 100u);
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i].payload, fmt::format(R"({{"downloaded":{},"total":1000000}})", (i + 1) * 10'000));
}

TEST_F(UpdateCommands, ProgressEventsWithoutALength) {
  offered_->package = std::string(1'000'000, 'p');
  offered_->chunks.assign(10, 100'000);
  ASSERT_TRUE(install().has_value());
  // About every 256 KiB; the last bytes bring no event of their own.
  EXPECT_EQ(progress(), (std::vector<RecordedEvent>{{"update-progress", R"({"downloaded":300000,"total":0})"},
                                                    {"update-progress", R"({"downloaded":600000,"total":0})"},
                                                    {"update-progress", R"({"downloaded":900000,"total":0})"}}));
}

TEST(UpdateProgressSteps, UnevenChunksReachTheTotal) {
  UpdateProgressSteps steps;
  EXPECT_EQ(steps.chunk(5, 7), (UpdateProgress{5, 7}));  // step is 1 byte
  EXPECT_EQ(steps.chunk(2, 7), (UpdateProgress{7, 7}));
  UpdateProgressSteps big;
  EXPECT_EQ(big.chunk(99, 10'000), std::nullopt);
  EXPECT_EQ(big.chunk(1, 10'000), (UpdateProgress{100, 10'000}));
  EXPECT_EQ(big.chunk(9'850, 10'000), (UpdateProgress{9'950, 10'000}));
  EXPECT_EQ(big.chunk(49, 10'000), std::nullopt);
  EXPECT_EQ(big.chunk(1, 10'000), (UpdateProgress{10'000, 10'000}));
}

TEST_F(UpdateCommands, UnarmedTheStatusIsOnlyReported) {
  // The code-trust layer finds no signature in these bytes.
  EXPECT_EQ(install(), CommandAnswer(R"({"version":"1.0.4","gate":"unarmed","signer":null,"thumbprint_sha1":null})"));
  ASSERT_EQ(offered_->installed, std::vector<std::string>{offered_->package});
  // A pin that normalises to nothing is no pin.
  host_.release_pin = " : \t";
  sign_package(os::kTrustBadDigest, kOtherCert);
  EXPECT_EQ(install(), CommandAnswer(R"({"version":"1.0.4","gate":"unarmed","signer":null,"thumbprint_sha1":null})"));
  host_.release_pin.reset();
  sign_package(os::kTrustSuccess, kReleaseCert);
  EXPECT_EQ(install(), CommandAnswer(fmt::format(
                           R"({{"version":"1.0.4","gate":"unarmed","signer":"Quarnel Release Signing","thumbprint_sha1":"{}"}})",
                           kReleaseThumbprint)));
  EXPECT_EQ(offered_->installed.size(), 3u);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(UpdateCommands, TheStagedCopyIsPrivateAndGoneAfterwards) {
  ASSERT_TRUE(install().has_value());
  ASSERT_EQ(offered_->staged_at_install.size(), 1u);
  const StagedView& view = offered_->staged_at_install[0];
  EXPECT_EQ(view.directories, 1u);
  EXPECT_TRUE(view.dir_name.starts_with("quarnel-update-")) << view.dir_name;
  EXPECT_EQ(view.dir_name.size(), std::string("quarnel-update-").size() + 6);
  EXPECT_EQ(view.dir_mode, fs::perms::owner_all);
  EXPECT_EQ(view.file_name, fmt::format("quarnel-staged-{}.exe", ::getpid()));
  EXPECT_EQ(view.file_mode, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(view.content, offered_->package);
  EXPECT_TRUE(temp_is_empty());
  // Two stagings never share a directory.
  auto a = StagedPackage::write(temp_, "x");
  auto b = StagedPackage::write(temp_, "y");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path().parent_path(), b->path().parent_path());
}

TEST_F(UpdateCommands, ArmedGateMatchesThePinInAnyNotation) {
  for (const std::string& pin : {std::string(kReleaseThumbprint), std::string("a9:99:3e:36:47:06:81:6a:ba:3e:25:71:78:50:c2:6c:9c:d0:d8:9d"),
                                std::string(" a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d\n")}) {
    SCOPED_TRACE(pin);
    host_.release_pin = pin;
    for (std::uint32_t result : {os::kTrustSuccess, os::kTrustUntrustedRoot}) {
      sign_package(result, kReleaseCert);
      EXPECT_EQ(install(), CommandAnswer(fmt::format(
                               R"({{"version":"1.0.4","gate":"armed","signer":"Quarnel Release Signing","thumbprint_sha1":"{}"}})",
                               kReleaseThumbprint)));
    }
  }
  EXPECT_EQ(offered_->installed.size(), 6u);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(UpdateCommands, ArmedGateBlocksEverythingElse) {
  host_.release_pin = std::string(kReleaseThumbprint);
  struct Case {
    std::uint32_t result;
    std::optional<os::SignerCertificate> cert;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {os::kTrustSuccess, kOtherCert,
       "staged installer signer thumbprint 11F6AD8EC52A2984ABAAFD7C3B516503785C2072 does not match the pinned release "
       "certificate"},
      {os::kTrustSuccess, os::SignerCertificate{{}, "No Encoding"},
       "staged installer signature verified but no signer thumbprint could be extracted"},
      {os::kTrustNoSignature, std::nullopt, "staged installer is unsigned (release builds must be Authenticode-signed)"},
      {os::kTrustBadDigest, std::nullopt,
       "staged installer Authenticode digest does not match its bytes (tamper indication)"},
      {os::kTrustFileError, std::nullopt, "staged installer could not be read for verification"},
      {0x800B010Au, std::nullopt, "staged installer signature failed verification (WinVerifyTrust 0x800B010A)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    offered_->package += "!";  // new bytes, scripted afresh
    host_.trust.set_embedded_for_content(offered_->package, c.result);
    if (c.cert) host_.trust.set_signer_for_content(offered_->package, os::TrustSubject::embedded, *c.cert);
    EXPECT_EQ(install(), std::unexpected("update blocked: " + c.reason));
    EXPECT_TRUE(temp_is_empty());
  }
  EXPECT_TRUE(offered_->installed.empty());
  EXPECT_TRUE(offered_->staged_at_install.empty());
}

TEST_F(UpdateCommands, FailuresAfterTheCheckLeaveNothingBehind) {
  offered_->download_error = "the signature does not match the package";
  EXPECT_EQ(install(),
            std::unexpected(std::string("download/signature verification failed: the signature does not match the package")));
  offered_->download_error.reset();
  offered_->install_error = "cannot replace quarnel-desk: Permission denied";
  EXPECT_EQ(install(), std::unexpected(std::string("installer launch failed: cannot replace quarnel-desk: Permission denied")));
  EXPECT_EQ(offered_->staged_at_install.size(), 1u);
  EXPECT_TRUE(temp_is_empty());
  offered_->install_error.reset();
  // A temporary folder that does not exist: staging fails, nothing installs.
  env_.set("TMPDIR", (scratch_ / "missing").string());
  EXPECT_EQ(install(), std::unexpected(std::string("staging update for verification failed: No such file or directory")));
  EXPECT_TRUE(offered_->installed.empty());
}

TEST_F(UpdateCommands, OneInstallationAtATime) {
  FakeHost tasks;  // runs each command on a thread of its own
  tasks.update_channels = host_.update_channels;
  std::promise<void> open;
  offered_->go = open.get_future().share();
  offered_->started = std::make_shared<std::promise<void>>();
  auto started = offered_->started->get_future();
  std::promise<CommandAnswer> first;
  ASSERT_TRUE(dispatch(tasks, "install_verified_update", R"({"args":{"channel":"stable"}})",
                       [&](CommandAnswer a) { first.set_value(std::move(a)); }));
  // The first is held in its download.
  started.wait();
  offered_->started.reset();
  EXPECT_EQ(install(), std::unexpected(std::string("another update installation is already running")));
  open.set_value();
  EXPECT_EQ(first.get_future().get(),
            CommandAnswer(R"({"version":"1.0.4","gate":"unarmed","signer":null,"thumbprint_sha1":null})"));
  EXPECT_TRUE(install().has_value());
  EXPECT_EQ(offered_->installed.size(), 2u);
}

}  // namespace
}  // namespace quarnel::commands::update_commands_test
