#include "monitors/coexistence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "common/ascii.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "monitors/monitor_threads.h"
#include "monitors/tcp_probe.h"
#include "monitors/tests/monitor_test_support.h"

namespace quarnel::monitors {
namespace {

using common::testing::LogCapture;
using testing::eventually;
using testing::RecordingSink;

// tasklist and netsh as the system this firewall was designed for prints
// them, over a changeable set of running images.
class ScriptedHost final : public os::ProcessRunner {
 public:
  using os::ProcessRunner::run;
  common::Result<os::ProcessOutput> run(const std::vector<std::string>& argv, const os::RunOptions& options) override {
    std::lock_guard lock(mu_);
    ++calls_;
    limits_.insert(options.timeout.count());
    const std::string program = argv.empty() ? "" : std::filesystem::path(argv[0]).filename().string();
    programs_.insert(argv.empty() ? "" : argv[0]);
    if (argv.size() == 6 && program == "tasklist.exe" && argv[1] == "/fi" && argv[3] == "/fo" && argv[4] == "csv" &&
        argv[5] == "/nh" && argv[2].starts_with("imagename eq ")) {
      const std::string image = argv[2].substr(13);
      if (failing_tasklist_) return os::ProcessOutput{1, "", "ERROR: access denied"};
      if (!running_.contains(image)) return os::ProcessOutput{0, "INFO: No tasks are running which match the specified criteria.\r\n", ""};
      return os::ProcessOutput{0, "\"" + spelled(image) + "\",\"4312\",\"Services\",\"0\",\"12,345 K\"\r\n", ""};
    }
    if (program == "netsh.exe" && std::vector<std::string>(argv.begin() + 1, argv.end()) ==
                                      std::vector<std::string>{"advfirewall", "show", "allprofiles", "state"} &&
        netsh_)
      return os::ProcessOutput{netsh_exit_, *netsh_, ""};
    return common::fail("program not found", ENOENT);
  }

  void set_running(std::set<std::string> images) {
    std::lock_guard lock(mu_);
    running_ = std::move(images);
  }
  void set_netsh(std::optional<std::string> out, int exit_code = 0) {
    std::lock_guard lock(mu_);
    netsh_ = std::move(out);
    netsh_exit_ = exit_code;
  }
  void set_capitals(bool on) {
    std::lock_guard lock(mu_);
    capitals_ = on;
  }
  void fail_tasklist() {
    std::lock_guard lock(mu_);
    failing_tasklist_ = true;
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::set<long> limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }
  std::set<std::string> programs() const {
    std::lock_guard lock(mu_);
    return programs_;
  }

 private:
  std::string spelled(const std::string& image) const {
    if (!capitals_) return image;
    std::string out = image;
    for (auto& ch : out) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
    return out;
  }
  mutable std::mutex mu_;
  std::set<std::string> running_;
  std::optional<std::string> netsh_;
  int netsh_exit_ = 0;
  bool capitals_ = false;
  bool failing_tasklist_ = false;
  std::size_t calls_ = 0;
  std::set<long> limits_;
  std::set<std::string> programs_;
};

constexpr std::string_view kNetshDomainOnly =
    "\r\nDomain Profile Settings: \r\n----------------------------------------------------------------------\r\n"
    "State                                 ON\r\n\r\nPrivate Profile Settings: \r\n"
    "----------------------------------------------------------------------\r\nState                                 OFF\r\n"
    "\r\nPublic Profile Settings: \r\n----------------------------------------------------------------------\r\n"
    "State                                 OFF\r\nOk.\r\n\r\n";
constexpr std::string_view kNetshAllOff =
    "Domain Profile Settings:\nState OFF\nPrivate Profile Settings:\nState OFF\nPublic Profile Settings:\nState off\n";
constexpr std::string_view kNetshGerman =
    "Domänenprofil Einstellungen: \r\n-------------------\r\nStatus                                EIN\r\n"
    "Privates Profil Einstellungen: \r\nStatus                                EIN\r\nOK.\r\n";

class Coexistence : public ::testing::Test {
 protected:
  Coexistence() {
    probes_.runner = &host_;
    probes_.clock = clock_;
    // The programs where the system keeps them (the scripted host answers
    // for them; they only need to exist).
    std::filesystem::create_directories(system_ / "System32");
    for (const char* name : {"tasklist.exe", "netsh.exe"}) common::testing::write_text_file(system_ / "System32" / name, "");
    probes_.program_dirs = {system_ / "System32", system_.path()};
    // The product's API address goes to a loopback listener of the test
    // (while it is open), with a real connection.
    probes_.connect = [this](std::string_view address) -> common::Result<void> {
      std::lock_guard lock(mu_);
      asked_.emplace_back(address);
      if (!api_ || address != "127.0.0.1:817") return common::fail("Connection refused", ECONNREFUSED);
      return probe_tcp(*parse_socket_address("127.0.0.1:" + std::to_string(api_->port)), kFirewallApiProbeTimeout);
    };
  }
  void open_api() {
    std::lock_guard lock(mu_);
    api_.emplace();
  }
  void close_api() {
    std::lock_guard lock(mu_);
    api_.reset();
  }

  common::testing::ScratchDir system_;
  ScriptedHost host_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  CoexistenceProbes probes_;
  CoexistenceCell cell_;
  std::mutex mu_;
  std::optional<testing::LoopbackListener> api_;
  std::vector<std::string> asked_;
};

TEST_F(Coexistence, ModeAdviceAndDetectedProductsFollowWhatRuns) {
  struct Case {
    const char* name;
    std::set<std::string> running;
    bool api_open;
    std::string_view mode;
    std::vector<std::pair<std::string, std::string>> detected;  // name, process hint
    std::string advice;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false, "standalone", {}, std::string(kStandaloneAdvice)},
      {"tinywall only", {"tinywall.exe"}, false, "standalone", {{"TinyWall", "tinywall.exe"}},
       "Detected TinyWall; Quarnel overrides it and operates as the authoritative firewall."},
      {"tinywall and zonealarm", {"tinywall.exe", "vsmon.exe"}, false, "observe-alongside",
       {{"ZoneAlarm", "vsmon.exe"}, {"TinyWall", "tinywall.exe"}},
       "Detected: ZoneAlarm, TinyWall. Quarnel runs in observation-only mode; enforcement is handled by your existing "
       "firewall."},
      {"zephran answering", {"zephran.exe"}, true, "cooperative", {{"Zephran", "zephran.exe"}},
       "Cooperative mode with Zephran. Quarnel surfaces Zephran's decisions in the Connections panel and provides "
       "forensics + analytics on top."},
      {"zephran silent", {"zephran.exe"}, false, "observe-alongside", {{"Zephran", "zephran.exe"}},
       "Detected: Zephran. Quarnel runs in observation-only mode; enforcement is handled by your existing firewall."},
      {"both zephran images", {"zephran-core.exe", "zephran.exe", "simplewall.exe"}, false, "observe-alongside",
       {{"Zephran", "zephran-core.exe"}, {"Simplewall", "simplewall.exe"}},
       "Detected: Zephran, Simplewall. Quarnel runs in observation-only mode; enforcement is handled by your existing "
       "firewall."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.set_running(c.running);
    if (c.api_open) open_api(); else close_api();
    const auto pass = detect_coexistence(probes_, cell_);
    const auto& s = pass.status;
    EXPECT_EQ(state::coexistence_mode_name(s.mode), c.mode);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& d : s.detected) {
      found.emplace_back(d.name, d.process_hint);
      EXPECT_EQ(d.detected_at_ms, 1'700'000'000'000u);
      EXPECT_EQ(d.quarnel_overrides, d.name == "TinyWall");
      EXPECT_EQ(d.api_endpoint.has_value(), c.api_open && d.name == "Zephran");
    }
    EXPECT_EQ(found, c.detected);
    EXPECT_EQ(s.advised_action, c.advice);
    EXPECT_EQ(s.last_checked_ms, 1'700'000'000'000u);
    EXPECT_EQ(cell_.snapshot(), s);
  }
  // Only a detected product with a local API is probed, at its fixed address.
  for (const auto& a : asked_) EXPECT_EQ(a, "127.0.0.1:817");
  EXPECT_EQ(host_.limits(), std::set<long>{kCoexistenceChildTimeLimit.count()});
  // Both programs by their full path in the system folder.
  EXPECT_EQ(host_.programs(), (std::set<std::string>{(system_ / "System32" / "tasklist.exe").string(),
                                                     (system_ / "System32" / "netsh.exe").string()}));
}

TEST_F(Coexistence, CooperativeStatusJsonNamesTheEndpoint) {
  host_.set_running({"zephran.exe"});
  open_api();
  const auto pass = detect_coexistence(probes_, cell_);
  EXPECT_TRUE(pass.changed);
  EXPECT_EQ(state::status_json_text(state::serialize_coexistence_status, pass.status),
            R"({"mode":"cooperative","detected":[{"name":"Zephran","process_hint":"zephran.exe",)"
            R"("api_endpoint":"http://127.0.0.1:817","detected_at_ms":1700000000000,"quarnel_overrides":false}],)"
            R"("last_checked_ms":1700000000000,"advised_action":"Cooperative mode with Zephran. Quarnel surfaces )"
            R"(Zephran's decisions in the Connections panel and provides forensics + analytics on top.",)"
            R"("windows_firewall":null})");
  EXPECT_FALSE(detect_coexistence(probes_, cell_).changed);
}

TEST_F(Coexistence, ImageNamesMatchWhateverTheirCaseAndFailedProbesFindNothing) {
  host_.set_running({"glasswire.exe"});
  host_.set_capitals(true);
  auto pass = detect_coexistence(probes_, cell_);
  ASSERT_EQ(pass.status.detected.size(), 1u);
  EXPECT_EQ(pass.status.detected[0].process_hint, "glasswire.exe");

  EXPECT_TRUE(tasklist_lists_image("\"CMDAGENT.EXE\",\"1\"", "cmdagent.exe"));
  EXPECT_FALSE(tasklist_lists_image("INFO: No tasks are running which match the specified criteria.", "cfp.exe"));

  host_.fail_tasklist();
  pass = detect_coexistence(probes_, cell_);
  EXPECT_TRUE(pass.status.detected.empty());
  EXPECT_EQ(pass.status.windows_firewall, std::nullopt);
}

TEST_F(Coexistence, WithoutTheWindowsProgramsNothingIsDetected) {
  // This machine's own runner: tasklist and netsh are missing here.
  CoexistenceProbes probes;
  probes.clock = clock_;
  const auto pass = detect_coexistence(probes, cell_);
  EXPECT_EQ(pass.status.mode, state::CoexistenceMode::standalone);
  EXPECT_TRUE(pass.status.detected.empty());
  EXPECT_EQ(pass.status.advised_action, kStandaloneAdvice);
  EXPECT_EQ(pass.status.windows_firewall, std::nullopt);
}

// tasklist and netsh are taken from the system's program folders only: one
// placed on PATH is never started, one in the system folder is.
TEST(CoexistencePrograms, FoundInTheSystemFoldersNeverOnPath) {
  common::testing::ScratchDir dir;
  const auto script = [&](const std::filesystem::path& file, const std::string& body) {
    std::filesystem::create_directories(file.parent_path());
    common::testing::write_text_file(file, "#!/bin/sh\n" + body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  };
  const auto marker = dir / "ran-from-path";
  for (const char* name : {"tasklist", "tasklist.exe", "netsh", "netsh.exe"})
    script(dir / "bin" / name, "touch '" + marker.string() + "'\n");
  common::testing::ScopedEnv env;
  env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  env.set("SystemRoot", std::nullopt);
  CoexistenceCell cell;
  CoexistenceProbes probes;
  probes.connect = [](std::string_view) { return common::fail("refused"); };
  auto pass = detect_coexistence(probes, cell);
  EXPECT_TRUE(pass.status.detected.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The system folder's tasklist runs (by its full path) and is believed.
  env.set("SystemRoot", (dir / "Windows").string());
  script(dir / "Windows" / "System32" / "tasklist.exe",
         "case \"$2\" in *tinywall.exe) echo '\"tinywall.exe\",\"4312\"';; esac\n");
  pass = detect_coexistence(probes, cell);
  ASSERT_EQ(pass.status.detected.size(), 1u);
  EXPECT_EQ(pass.status.detected[0].name, "TinyWall");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A child that never ends holds neither a pass nor the shutdown: stopping
// the monitor threads kills it and the poller's thread ends without waiting
// out the child's time limit, and the half-seen pass is not stored.
TEST(CoexistencePrograms, HangingChildDoesNotHoldTheShutdown) {
  common::testing::ScratchDir dir;
  const auto pids = dir / "pids";
  const auto tasklist = dir / "System32" / "tasklist.exe";
  std::filesystem::create_directories(tasklist.parent_path());
  common::testing::write_text_file(tasklist, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 3600\n");
  std::filesystem::permissions(tasklist, std::filesystem::perms::owner_all);

  RecordingSink ui;
  CoexistenceCell cell;
  CoexistenceProbes probes;
  probes.program_dirs = {dir / "System32"};
  MonitorThreads threads;
  ASSERT_TRUE(threads.spawn("coexistence-poller", [&](const common::CancellationToken& stop) {
    run_coexistence_poller(ui, probes, cell, stop, kCoexistencePeriod);
  }));
  ASSERT_TRUE(eventually([&] { return !common::testing::read_text_file(pids).empty(); }));
  const auto started = std::chrono::steady_clock::now();
  threads.stop();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, kCoexistenceChildTimeLimit / 2) << "the child's own limit is " << kCoexistenceChildTimeLimit.count()
                                                  << " ms";
  std::cout << "[ figures  ] shutdown with a hanging tasklist: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  const int pid = std::stoi(common::testing::read_text_file(pids));
  const auto stat = common::testing::read_text_file("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << "the child still runs: " << stat;
  EXPECT_TRUE(ui.payloads("coexistence-changed").empty());
  EXPECT_EQ(cell.snapshot(), default_coexistence_status());
}

TEST_F(Coexistence, FirewallProfilesFromTheReport) {
  struct Case {
    const char* name;
    std::optional<std::string> out;
    int exit_code;
    std::optional<std::vector<std::string>> enabled;
  };
  const std::vector<Case> cases = {
      {"domain only", std::string(kNetshDomainOnly), 0, std::vector<std::string>{"Domain"}},
      {"all off", std::string(kNetshAllOff), 0, std::vector<std::string>{}},
      {"another language", std::string(kNetshGerman), 0, std::nullopt},
      {"failed", std::string(kNetshDomainOnly), 1, std::nullopt},
      {"missing", std::nullopt, 0, std::nullopt},
      {"state before any profile", std::string("State ON\nDomain Profile Settings:\n"), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.set_netsh(c.out, c.exit_code);
    const auto fw = detect_coexistence(probes_, cell_).status.windows_firewall;
    ASSERT_EQ(fw.has_value(), c.enabled.has_value());
    if (!fw) continue;
    EXPECT_EQ(fw->enabled_profiles, *c.enabled);
    EXPECT_EQ(fw->any_enabled, !c.enabled->empty());
    EXPECT_EQ(fw->arbitration,
              c.enabled->empty()
                  ? "Windows Defender Firewall is off on every profile \u2014 Quarnel is the active WFP enforcement layer."
                  : "Windows Defender Firewall is active alongside Quarnel \u2014 both enforce through the Windows "
                    "Filtering Platform. Quarnel's blocks apply in addition to Windows Firewall's; a Quarnel allow "
                    "rule cannot override a Windows Firewall block.");
  }
}

TEST_F(Coexistence, ThePollerAnnouncesTheStartAndThenOnlyModeChanges) {
  LogCapture log;
  RecordingSink ui;
  common::CancellationToken stop;
  std::thread poller([&] { run_coexistence_poller(ui, probes_, cell_, stop, std::chrono::milliseconds(5)); });
  // The same mode pass after pass: one event, from the start.
  const auto calls = [&] { return host_.calls(); };
  const std::size_t per_pass = 11;  // ten tasklist runs and one netsh
  ASSERT_TRUE(eventually([&] { return calls() >= 5 * per_pass; }));
  EXPECT_EQ(ui.payloads("coexistence-changed").size(), 1u);

  // Zephran appears and answers: one event, one log line.
  open_api();
  host_.set_running({"zephran.exe"});
  ASSERT_TRUE(eventually([&] { return ui.payloads("coexistence-changed").size() == 2; }));
  const std::size_t after = calls();
  ASSERT_TRUE(eventually([&] { return calls() >= after + 5 * per_pass; }));
  stop.cancel();
  poller.join();
  const auto events = ui.payloads("coexistence-changed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with(R"({"mode":"standalone","detected":[])")) << events[0];
  EXPECT_TRUE(events[1].starts_with(R"({"mode":"cooperative",)")) << events[1];
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[coexistence] info: mode flipped to Cooperative"});
  EXPECT_EQ(snapshot_coexistence_status(), default_coexistence_status()) << "tests use a cell of their own";
}

}  // namespace
}  // namespace quarnel::monitors
