// The real quarnel-desk program, started the way an operator starts it: the
// one-shot tool mode, and a headless run in a temporary tree answered by the
// real `quarnel` client and ended by SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/eventually.h"
#include "common/testing/project_file.h"
#include "common/testing/scratch.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "monitors/local_api.h"
#include "monitors/tests/mcp_test_support.h"
#include "monitors/tests/monitor_test_support.h"
#include "os/pipe.h"
#include "shell/app_host.h"
#include "shell/shell_main.h"
#include "shell/tests/http_probe.h"
#include "shell/tests/xvfb.h"
#include "shell/ui_host.h"
#include "tui/tests/tmux_pane.h"
#include "wire/packet_event.h"

namespace quarnel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::kHangGuard;

std::string slurp(const fs::path& p) {
  // Read in one go: a character at a time, the page's largest file took
  // seconds in the sanitizer build.
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  std::string out(ec ? 0 : static_cast<std::size_t>(size), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  // A file still growing (a child's standard error) is read to its end.
  out.append(std::istreambuf_iterator<char>(in), {});
  return out;
}

// A child program with its standard output and error in files.
class Child {
 public:
  // `own_session`: the child leads a session and process group of its own,
  // as a program started from a terminal leads its job.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd,
        const fs::path& out_dir, bool own_session = false)
      : out_(out_dir / "stdout"), err_(out_dir / "stderr") {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A fresh signal state: an earlier test blocked the exit signals in
      // this process, as the program does, and a bus daemon started with
      // them blocked outlives the SIGTERM meant to end it.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (own_session) ::setsid();
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  // The exit status (or 128 + signal), waiting up to `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  // Waits until standard error holds `text`.
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (slurp(err_).find(text) != std::string::npos) return true;
      if (wait(0ms)) return slurp(err_).find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until standard output holds a line starting with `prefix`; returns the rest of it.
  std::optional<std::string> wait_for_out_line(std::string_view prefix, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = slurp(out_);
      const auto at = text.find(prefix);
      if (at != std::string::npos) {
        const auto nl = text.find('\n', at);
        if (nl != std::string::npos) return text.substr(at + prefix.size(), nl - at - prefix.size());
      }
      if (wait(0ms)) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // To its whole process group, as a terminal's Ctrl-C (own_session only).
  void signal_group(int sig) { ::kill(-pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class DeskProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* d : {"programdata", "local", "roaming", "pipe", "run", "out", "tmp"})
      fs::create_directories(root() / d);
    fs::permissions(root() / "pipe", fs::perms::owner_all, fs::perm_options::replace);
    // No upstream, list or feed leaves the machine (loopback_config_test
    // checks the file); the listeners take free ports.
    fs::copy_file(common::testing::project_file("desk/src/shell/tests/data/loopback-config.toml"),
                  root() / "run" / "config.toml");
  }
  const fs::path& root() const { return scratch.path(); }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {
        "ProgramData=" + (root() / "programdata").string(),
        "LOCALAPPDATA=" + (root() / "local").string(),
        "APPDATA=" + (root() / "roaming").string(),
        "QUARNEL_PIPE_DIR=" + (root() / "pipe").string(),
        "QUARNEL_ADMIN_GROUP=" + std::to_string(::getgid()),
        "QUARNEL_DATA_SOURCE=engine",
        "PATH=/usr/bin:/bin",
        "HOME=" + root().string(),
        // The program's own temporary files (the single-instance lock, the
        // flow spool) stay in the scratch folder: two test runs at once
        // would otherwise find each other's instance and hand over to it.
        "TMPDIR=" + (root() / "tmp").string(),
    };
    for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* options = std::getenv(sanitizer)) e.push_back(std::string(sanitizer) + "=" + options);
    // A variable given again in `extra` replaces the one above.
    for (const auto& x : extra) {
      const auto key = x.substr(0, x.find('=') + 1);
      std::erase_if(e, [&](const std::string& v) { return v.starts_with(key); });
      e.push_back(x);
    }
    return e;
  }
  std::unique_ptr<Child> start(std::vector<std::string> args = {}, const std::string& out = "out",
                               const std::vector<std::string>& extra_env = {}) {
    args.insert(args.begin(), QUARNEL_DESK_PROGRAM);
    fs::create_directories(root() / out);
    return std::make_unique<Child>(args, env(extra_env), root() / "run", root() / out);
  }

  common::testing::ScratchDir scratch;
};

TEST_F(DeskProgramTest, ToolModeAnywhereOnTheLinePrintsOneLineAndNothingElse) {
  const std::vector<std::vector<std::string>> lines = {
      {"--sweep-wfp"}, {"--minimized", "--sweep-wfp"}, {"--sweep-wfp", "extra", "--other=1"}, {"a", "--sweep-wfp", "b"}};
  int n = 0;
  for (const auto& args : lines) {
    SCOPED_TRACE(args.size());
    auto child = start(args, "tool" + std::to_string(n++));
    ASSERT_EQ(child->wait(kHangGuard), 0);
    // A fresh process's filtering engine holds no product filters.
    EXPECT_EQ(child->out(), "{\"tool\":\"wfp-sweep\",\"pass\":true,\"deleted\":0}\n");
    EXPECT_EQ(child->err(), "") << "no boot line, nothing else";
  }
  EXPECT_FALSE(fs::exists(root() / "local" / "Quarnel" / "crash")) << "no fault hook in tool mode";
}

TEST_F(DeskProgramTest, TheToolModesFailureLineCarriesTheErrorChain) {
  common::Error inner("FwpmEngineOpen0 failed: 5");
  auto outer = inner.wrap("open the \"filtering\" engine");
  EXPECT_EQ(sweep_tool_line(std::unexpected(outer)),
            R"({"tool":"wfp-sweep","pass":false,"error":)" + nlohmann::json(outer.full_text()).dump() + "}");
  EXPECT_EQ(sweep_tool_line(7), R"({"tool":"wfp-sweep","pass":true,"deleted":7})");
}

// The order in which the set-up's own lines must appear.
std::vector<std::string> in_order(const std::string& err, const std::vector<std::string>& wanted) {
  std::vector<std::string> missing;
  std::size_t at = 0;
  for (const auto& w : wanted) {
    const auto found = err.find(w, at);
    if (found == std::string::npos) {
      missing.push_back(w);
      continue;
    }
    at = found + w.size();
  }
  return missing;
}

TEST_F(DeskProgramTest, HeadlessRunServesStatusAndEndsCleanlyOnSigterm) {
  auto desk = start();
  // The engine announces itself once it runs.
  ASSERT_TRUE(desk->wait_for_err("data source = engine", 60s)) << desk->err();
  const std::string sentinel = (root() / "programdata" / "Quarnel" / "dns_sentinel.json").string();

  // The control pipe answers the real client.
  std::optional<nlohmann::json> status;
  (void)common::testing::eventually(
      [&] {
        Child cli({QUARNEL_CLI_PROGRAM, "status", "--json"}, env(), root() / "run", root() / "out" / "..");
        if (cli.wait(kHangGuard) == 0) {
          auto parsed = nlohmann::json::parse(cli.out(), nullptr, false);
          if (!parsed.is_discarded() && parsed.value("data_source", "") == "engine") status = parsed;
        }
        return status.has_value();
      },
      kHangGuard, 100ms);
  ASSERT_TRUE(status.has_value()) << desk->err();
  EXPECT_EQ((*status)["rules_count"], 3);

  desk->signal(SIGTERM);
  const auto code = desk->wait(60s);
  ASSERT_TRUE(code.has_value()) << desk->err();
  EXPECT_EQ(*code, 0) << desk->err();
  const std::string err = desk->err();
  EXPECT_EQ(in_order(err,
                     {"[shell] info: quarnel shell boot (version=1.0.3)",
                      "[setup] info: no display",
                      "[setup] warn: get_webview_window(\"main\") returned None at setup",
                      "[setup] info: no persisted settings file; using defaults",
                      "[geoip] warn: no MaxMind DB found \u2014 using 36-entry legacy table (Sprint \u0393)",
                      "[geoip] info: no GeoLite2-ASN.mmdb found \u2014 ASN/AS-org stays 0/empty for MaxMind City hits "
                      "(DB-optional)",
                      "[setup] info: QUARNEL_DATA_SOURCE = engine (env > pin > auto)",
                      "[setup] info: data source = engine",
                      "[shell] info: SIGTERM received — exiting",
                      "[shell] info: in-process engine stopped",
                      "[shell] info: quarnel-desk exiting (code 0)"}),
            std::vector<std::string>{})
      << err;
  EXPECT_EQ(err.find("PANIC"), std::string::npos) << err;
  // The host's monitors and the retention archive run in this build.
  for (const char* monitor : {"engine-stats emitter", "heartbeat watchdog", "coexistence poller", "Zephran bridge poller",
                              "router-advertisement monitor", "retention archive", "local API", "SIEM forwarder",
                              "webhooks forwarder"})
    EXPECT_EQ(err.find(std::string("[setup] error: the ") + monitor), std::string::npos) << monitor;
  EXPECT_NE(err.find("[siem-forward] info: thread starting (CEF over udp/tcp, 2s flush)"), std::string::npos) << err;
  EXPECT_NE(err.find("[webhooks] info: forwarder thread starting (JSON POST, 2s flush)"), std::string::npos) << err;
  EXPECT_NE(err.find("[zephran-bridge] info: poller starting (5s cadence, gates on Cooperative mode)"), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(sentinel)) << "the DNS pin is released";
  // Restored settings are announced exactly when this run pinned them.
  const bool pinned = err.find("System DNS redirected to loopback") != std::string::npos;
  EXPECT_EQ(err.find("[shell] info: in-process engine stopped; system DNS settings restored") != std::string::npos,
            pinned)
      << err;
  EXPECT_EQ(err.find("[shell] info: in-process engine stopped\n") != std::string::npos, !pinned) << err;
}

// One HTTP exchange with the headless UI host, as a browser's request.
struct HttpReply {
  int status = 0;
  std::string outcome;  // "ok" or "error" for a command's answer
  std::string csp;
  std::string type;
  std::string body;
};
// The first field of that name, in any case ("" when there is none).
std::string field_of(const testing::HttpFields& fields, std::string_view name) {
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& [k, v] : fields)
    if (same(k, name)) return v;
  return {};
}

HttpReply http_call(std::uint16_t port, std::string_view method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = {}) {
  testing::ProbeSocket s(port, std::chrono::seconds(20));
  testing::HttpFields fields{{"Host", "127.0.0.1:" + std::to_string(port)}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  const auto answer = s.exchange(method, target, fields, body, 256u << 20);
  HttpReply out;
  if (!answer) return out;
  out.status = answer->status;
  out.outcome = field_of(answer->fields, "Quarnel-Outcome");
  out.csp = field_of(answer->fields, "Content-Security-Policy");
  out.type = field_of(answer->fields, "Content-Type");
  out.body = answer->body;
  return out;
}

// The headless host as its address line names it: origin, port and secret.
struct UiAddress {
  std::string origin;
  std::string secret;
  std::uint16_t port = 0;
};
std::optional<UiAddress> ui_address_of(const std::string& line) {
  const auto hash = line.find("/#quarnel-secret=");
  if (hash == std::string::npos || !line.starts_with("http://127.0.0.1:")) return std::nullopt;
  UiAddress ui{line.substr(0, hash), line.substr(hash + 17), 0};
  ui.port = static_cast<std::uint16_t>(std::stoi(ui.origin.substr(17)));
  return ui;
}
// The headless host of a program just started, once it prints its address.
std::optional<UiAddress> wait_for_ui(Child& desk) {
  const auto line = desk.wait_for_out_line("quarnel-desk UI: ", 90s);
  return line ? ui_address_of(*line) : std::nullopt;
}
// A command call as the page makes it.
HttpReply ui_command(const UiAddress& ui, const std::string& command) {
  return http_call(ui.port, "POST", "/__ipc",
                   {{"Origin", ui.origin}, {"Quarnel-Secret", ui.secret}, {"Quarnel-Command", command}});
}

TEST_F(DeskProgramTest, HeadlessRunServesThePageAndCommandsToItsOwnOriginOnly) {
  const fs::path url_file = root() / "roaming" / "net.quarnel.desk" / "ui-host.url";
  std::string first_secret;
  for (int run = 0; run < 2; ++run) {  // stopped by SIGTERM, then started again
    SCOPED_TRACE(run);
    auto desk = start({}, "ui" + std::to_string(run));
    const auto address = desk->wait_for_out_line("quarnel-desk UI: ", 90s);
    ASSERT_TRUE(address.has_value()) << desk->err();
    ASSERT_TRUE(address->starts_with("http://127.0.0.1:")) << *address;
    const auto hash = address->find("/#quarnel-secret=");
    ASSERT_NE(hash, std::string::npos);
    const std::string origin = address->substr(0, hash);
    const std::string secret = address->substr(hash + 17);
    const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(17)));
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_NE(secret, first_secret) << "a new secret every run";
    first_secret = secret;
    EXPECT_EQ(slurp(url_file), *address + "\n");
    EXPECT_EQ(fs::status(url_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const auto page = http_call(port, "GET", "/", {});
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.type, "text/html");
    EXPECT_TRUE(page.csp.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
                                     "'wasm-unsafe-eval' 'sha256-"))
        << page.csp;
    EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_EQ(http_call(port, "GET", "/Settings", {}).csp, page.csp);

    // The real dispatcher answers the page's command.
    const std::vector<std::pair<std::string, std::string>> own{
        {"Origin", origin}, {"Quarnel-Secret", secret}, {"Quarnel-Command", "get_rules"}};
    const auto rules = http_call(port, "POST", "/__ipc", own);
    ASSERT_EQ(rules.status, 200) << rules.body;
    const auto parsed = nlohmann::json::parse(rules.body, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << rules.body;
    EXPECT_EQ(parsed.size(), 3u) << "the three seed rules";
    auto foreign = own;
    foreign[0].second = "http://evil.example";
    EXPECT_EQ(http_call(port, "POST", "/__ipc", foreign).status, 403);
    auto no_secret = own;
    no_secret.erase(no_secret.begin() + 1);
    EXPECT_EQ(http_call(port, "POST", "/__ipc", no_secret).status, 401);

    desk->signal(SIGTERM);
    const auto code = desk->wait(60s);
    ASSERT_TRUE(code.has_value()) << desk->err();
    EXPECT_EQ(*code, 0) << desk->err();
    EXPECT_EQ(desk->err().find(secret), std::string::npos) << "the secret is never logged";
    EXPECT_EQ(desk->out().find(secret), desk->out().rfind(secret)) << "printed once";
    EXPECT_FALSE(fs::exists(url_file));
  }
}

// Every status command of the platform and the host monitors answers through
// the real dispatcher with the Linux stand-ins: a JSON value, never an error
// and never the not-available text.
TEST_F(DeskProgramTest, EveryStatusCommandAnswersWithTheLinuxStandIns) {
  // The desktop's "open with the default program" is xdg-open: this one
  // records what it was asked to open.
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  const fs::path opened = root() / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  auto desk = start({}, "status", {"PATH=" + bin.string() + ":/usr/bin:/bin"});
  const auto ui = wait_for_ui(*desk);
  ASSERT_TRUE(ui.has_value()) << desk->err();
  const auto port = ui->port;
  const auto call = [&](const std::string& command) { return ui_command(*ui, command); };

  struct Expect {
    const char* command;
    nlohmann::json::value_t type;
  };
  const std::vector<Expect> commands = {
      {"get_windivert_status", nlohmann::json::value_t::object},
      {"get_wfp_enforcer_status", nlohmann::json::value_t::object},
      {"get_etw_status", nlohmann::json::value_t::object},
      {"get_coexistence_status", nlohmann::json::value_t::object},
      {"get_zephran_bridge_status", nlohmann::json::value_t::object},
      {"get_listening_sockets", nlohmann::json::value_t::array},
      {"get_network_identity", nlohmann::json::value_t::object},
      {"current_network_name", nlohmann::json::value_t::null},
      {"get_canary_status", nlohmann::json::value_t::object},
      {"get_ra_monitor_status", nlohmann::json::value_t::object},
      {"rebaseline_ra_monitor", nlohmann::json::value_t::object},
  };
  std::map<std::string, nlohmann::json> answers;
  for (const auto& [command, type] : commands) {
    const auto reply = call(command);
    ASSERT_EQ(reply.status, 200) << command << ": " << reply.body;
    EXPECT_EQ(reply.outcome, "ok") << command << ": " << reply.body;
    EXPECT_EQ(reply.body.find("not available"), std::string::npos) << command << ": " << reply.body;
    const auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << command << ": " << reply.body;
    EXPECT_EQ(parsed.type(), type) << command << ": " << reply.body;
    answers[command] = parsed;
  }
  // What Linux gives: no sc program, no registry, no network list or WLAN.
  const auto& divert = answers["get_windivert_status"];
  EXPECT_EQ(divert["driver_service"], "query_failed") << divert;
  EXPECT_TRUE(divert["hvci_enabled"].is_null()) << divert;
  EXPECT_EQ(divert["narration"], "absent") << divert;
  EXPECT_EQ(divert["metrics"].size(), 10u) << divert;
  EXPECT_EQ(answers["get_network_identity"]["available"], false);
  EXPECT_EQ(answers["get_ra_monitor_status"]["network"], nullptr);
  // The listening sockets include the page's own listener.
  bool own_listener = false;
  for (const auto& row : answers["get_listening_sockets"])
    own_listener = own_listener || (row["protocol"] == "TCP" && row["local_port"] == port);
  EXPECT_TRUE(own_listener) << answers["get_listening_sockets"];

  // The licence notices ship beside the program, and the command opens them.
  const fs::path notices = fs::path(QUARNEL_DESK_PROGRAM).parent_path() / "THIRD_PARTY_LICENSES.txt";
  const auto licences = call("open_third_party_licenses");
  EXPECT_EQ(licences.outcome, "ok") << licences.body;
  EXPECT_EQ(licences.body, nlohmann::json(notices.string()).dump());
  std::string asked;
  (void)common::testing::eventually(
      [&] {
        std::ifstream in(opened);
        std::getline(in, asked);
        return !asked.empty();
      },
      kHangGuard, 50ms);
  EXPECT_EQ(asked, notices.string());
  const std::string text = slurp(notices);
  for (const char* entry : {"Third-party software in Quarnel\n", "\nDebian package libwebkit2gtk-4.1-0 (loaded: ",
                            "\nDebian package libgtk-3-0 (loaded: ", "\nDebian package nlohmann-json3-dev (compiled in)\n",
                            "\nnpm package react ", "\nnpm package zustand "})
    EXPECT_NE(text.find(entry), std::string::npos) << entry;

  // The ETW status carries the engine's kernel UDP session as the
  // diagnostics report it: live once the engine runs, with the counter
  // between the diagnostics read before and after it.
  const auto json_of = [&](const char* command) {
    const auto reply = call(command);
    EXPECT_EQ(reply.outcome, "ok") << command << ": " << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  };
  nlohmann::json before;
  (void)common::testing::eventually(
      [&] {
        before = json_of("get_rust_diagnostics");
        return before.value("etw_udp_live", false) == true;
      },
      kHangGuard, 100ms);
  ASSERT_EQ(before.value("etw_udp_live", false), true) << before.dump() << "\n" << desk->err();
  const auto etw = json_of("get_etw_status");
  const auto after = json_of("get_rust_diagnostics");
  EXPECT_EQ(etw["udp_kernel_net_pending"], false) << etw;
  ASSERT_TRUE(etw["udp_events_total"].is_number_unsigned()) << etw;
  EXPECT_GE(etw["udp_events_total"].get<std::uint64_t>(), before["etw_udp_events_total"].get<std::uint64_t>()) << etw;
  EXPECT_LE(etw["udp_events_total"].get<std::uint64_t>(), after["etw_udp_events_total"].get<std::uint64_t>()) << etw;

  // The engine's DNS server answers in this session: the leak test and the
  // proxy status see it (whether the system resolver points at it depends on
  // the machine). The page's calls are answered while the engine is still
  // coming up, so the proxy is given the time the engine takes to start.
  nlohmann::json proxy;
  (void)common::testing::eventually(
      [&] {
        proxy = json_of("get_dns_proxy_status");
        return proxy["active"] == true;
      },
      kHangGuard, 100ms);
  EXPECT_EQ(proxy["active"], true) << proxy << "\n" << desk->err();
  EXPECT_NE(proxy["bind_port"], 0) << proxy;
  const auto leak = json_of("dns_leak_test");
  EXPECT_NE(leak["verdict"], "leaking") << leak;

  desk->signal(SIGTERM);
  EXPECT_EQ(desk->wait(60s), std::optional<int>(0)) << desk->err();
}

// The client's terminal interface in a tmux pane against the headless
// program, which serves the control pipe: the Rules and Status panes show
// what the program holds (its rules as `quarnel rules --json` lists them).
TEST_F(DeskProgramTest, TerminalInterfaceShowsTheProgramsRulesAndStatus) {
  tui::testing::TmuxPane tmux(root() / "tmux");
  if (!tmux.available()) GTEST_SKIP() << "tmux is not installed";
  fs::create_directories(root() / "tmux");
  auto desk = start();
  ASSERT_TRUE(desk->wait_for_err("data source = engine", 60s)) << desk->err();
  std::optional<nlohmann::json> rules;
  (void)common::testing::eventually(
      [&] {
        Child cli({QUARNEL_CLI_PROGRAM, "rules", "--json"}, env(), root() / "run", root() / "out" / "..");
        if (cli.wait(kHangGuard) == 0) rules = nlohmann::json::parse(cli.out(), nullptr, false);
        if (rules && rules->is_discarded()) rules.reset();
        return rules.has_value();
      },
      kHangGuard, 100ms);
  ASSERT_TRUE(rules && rules->is_array() && !rules->empty()) << desk->err();

  std::vector<std::string> pane_env;
  for (const auto& e : env())
    if (!e.starts_with("PATH=")) pane_env.push_back(e);
  tmux.start(QUARNEL_CLI_PROGRAM, pane_env, 160, 40);
  tmux.keys({"3"});
  EXPECT_TRUE(tmux.shows("Rules (" + std::to_string(rules->size()) + ")"));
  for (const auto& rule : *rules) {
    const std::string name = rule.value("name", std::string());
    if (!name.empty()) {
      EXPECT_TRUE(tmux.shows(name.substr(0, 24))) << name;
    }
  }
  tmux.keys({"4"});
  EXPECT_TRUE(tmux.shows("data_source"));
  EXPECT_TRUE(tmux.shows("engine_running"));
  tmux.keys({"q"});
  tmux.expect_terminal_given_back(0);
  desk->signal(SIGTERM);
  EXPECT_EQ(desk->wait(60s), 0) << desk->err();
}

// The socket files left in a folder (the control pipe and its kin).
std::vector<std::string> sockets_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->symlink_status(ec).type() == fs::file_type::socket) out.push_back(it->path().filename().string());
  return out;
}

// Whether some file under `dir` (not followed into links) holds `name`.
bool file_appears(const fs::path& dir, std::string_view name, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == name) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Output into a pipe whose reader goes away, as `quarnel-desk 2>&1 | head -2`
// and a Ctrl-C under `| tee`: the program keeps running with nobody reading,
// and SIGINT still ends it cleanly, the engine stopped and nothing left behind.
TEST_F(DeskProgramTest, AReaderThatGoesAwayNeverEndsTheProgram) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<std::string> args = {QUARNEL_DESK_PROGRAM};
  const auto environment = env();
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (::chdir((root() / "run").c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(fds[1]);
  // `head -2`: two lines, then the reader is gone.
  std::string seen;
  char c = 0;
  while (std::count(seen.begin(), seen.end(), '\n') < 2 && ::read(fds[0], &c, 1) == 1) seen.push_back(c);
  ::close(fds[0]);
  EXPECT_NE(seen.find("quarnel shell boot"), std::string::npos) << seen;

  // It goes on to start the engine and serve (its address file appears),
  // writing log lines that now fail.
  const bool serving = file_appears(root() / "roaming", "ui-host.url", 90s);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the program ended: status " << status;
  EXPECT_TRUE(serving);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the program ended: status " << status;

  ::kill(pid, SIGINT);
  pid_t ended = 0;
  for (int i = 0; i < 600 && ended == 0; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(100ms);
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "SIGINT did not end the program";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(root() / "programdata" / "Quarnel" / "dns_sentinel.json")) << "the DNS pin is released";
  EXPECT_EQ(sockets_in(root() / "pipe"), std::vector<std::string>{}) << "the control socket is gone";
  EXPECT_FALSE(file_appears(root() / "roaming", "ui-host.url", 0ms));
}

// Idle connections (no byte sent, no secret) cannot lock the page out.
TEST_F(DeskProgramTest, SeventyIdleConnectionsThenTheRealPage) {
  auto desk = start({}, "idle");
  const auto address = desk->wait_for_out_line("quarnel-desk UI: ", 90s);
  ASSERT_TRUE(address.has_value()) << desk->err();
  const auto port = static_cast<std::uint16_t>(std::stoi(address->substr(17)));
  std::vector<testing::ProbeSocket> idle;
  for (int i = 0; i < 70; ++i) idle.emplace_back(port, std::chrono::seconds(20));
  for (int round = 0; round < 3; ++round) {
    const auto page = http_call(port, "GET", "/", {});
    EXPECT_EQ(page.status, 200) << round;
    EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos) << round;
  }
  desk->signal(SIGTERM);
  const auto code = desk->wait(60s);
  ASSERT_TRUE(code.has_value()) << desk->err();
  EXPECT_EQ(*code, 0) << desk->err();
}

// A page that waited for a held connection to reach its head deadline took
// that long at least; one served at once, even on a loaded machine, takes
// far less.
const auto kPageBeforeAHeadDeadline = UiHostOptions{}.head_deadline * 4 / 5;

// The page's GET /, and how long it took.
std::chrono::milliseconds page_load_time(std::uint16_t port) {
  const auto begin = std::chrono::steady_clock::now();
  const auto page = http_call(port, "GET", "/", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

// The largest file of the page (the SQL engine's module), as a path the
// host serves and its bytes.
std::pair<std::string, std::string> largest_page_file() {
  fs::path largest;
  std::uintmax_t size = 0;
  for (const auto& e : fs::recursive_directory_iterator(QUARNEL_UI_DIST))
    if (e.is_regular_file() && e.file_size() > size) {
      size = e.file_size();
      largest = e.path();
    }
  return {"/" + fs::relative(largest, QUARNEL_UI_DIST).generic_string(), slurp(largest)};
}

// Whole request heads with no body behind them, as any local process can
// send them without the secret (`POST /__ipc`, `Content-Length: 1000`), 48
// from one address and 64 from 64 addresses: each is refused on its head,
// and the page loads all along, well before a held head's deadline could
// have freed a place for it. Then a download of the page's
// largest file at 6 MB/s, longer than the head deadline, arrives whole.
TEST_F(DeskProgramTest, BodilessHeadsAndASlowDownloadLeaveThePageServed) {
  auto desk = start({}, "bodiless");
  const auto line = desk->wait_for_out_line("quarnel-desk UI: ", 90s);
  ASSERT_TRUE(line.has_value()) << desk->err();
  const auto ui = ui_address_of(*line);
  ASSERT_TRUE(ui.has_value()) << *line;
  const std::string head = "POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui->port) +
                           "\r\nOrigin: " + ui->origin + "\r\nQuarnel-Command: get_rules\r\nContent-Length: 1000\r\n\r\n";
  std::vector<common::UniqueFd> held;
  for (int i = 0; i < 48 + 64; ++i) {
    const std::string from = i < 48 ? "127.0.0.1" : "127.0.0." + std::to_string(i - 47);
    auto fd = testing::connect_from(from, ui->port);
    ASSERT_TRUE(fd.valid()) << from;
    ASSERT_TRUE(testing::send_all(fd.get(), head));
    held.push_back(std::move(fd));
    if (i % 16 == 15) EXPECT_LT(page_load_time(ui->port), kPageBeforeAHeadDeadline) << i;
  }
  for (int round = 0; round < 5; ++round) EXPECT_LT(page_load_time(ui->port), kPageBeforeAHeadDeadline) << round;
  char reply[32] = {};
  ASSERT_GT(::recv(held.back().get(), reply, sizeof reply - 1, 0), 0);
  EXPECT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 401 ")) << reply;
  held.clear();

  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const auto [path, bytes] = largest_page_file();
  ASSERT_GT(bytes.size(), 30u << 20) << path;
  const fs::path saved = root() / "download" / "largest";
  fs::create_directories(saved.parent_path());
  Child curl({"/usr/bin/curl", "-sS", "--limit-rate", "6M", "-o", saved.string(), ui->origin + path}, env(), root(),
             saved.parent_path());
  const auto code = curl.wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << curl.err();
  EXPECT_TRUE(slurp(saved) == bytes) << "the download arrives whole: " << fs::file_size(saved) << " of " << bytes.size();

  desk->signal(SIGTERM);
  ASSERT_TRUE(desk->wait(60s).has_value()) << desk->err();
}

// A figure of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when absent.
std::uint64_t proc_status_bytes(pid_t pid, std::string_view field) {
  const std::string text = slurp(fs::path("/proc") / std::to_string(pid) / "status");
  const auto at = text.find(std::string(field) + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + field.size() + 1)) * 1024;
}

// The page's largest file (the SQL engine's module) asked for as any local
// process can, with no secret: 64 requests sent at once and closed, then 6
// readers that each have their answer under way at the same time, and HEADs
// meanwhile. The program keeps one copy of the file for all of them (its
// peak memory over the readers grows by less than three copies), the page
// answers while they hold, and each reader gets the file whole.
TEST_F(DeskProgramTest, ReadersOfTheLargestFileShareOneCopyOfIt) {
  auto desk = start({}, "readers");
  const auto ui = wait_for_ui(*desk);
  ASSERT_TRUE(ui.has_value()) << desk->err();
  const auto [path, bytes] = largest_page_file();
  ASSERT_GT(bytes.size(), 30u << 20) << path;
  const auto ask = [&](std::string_view method) {
    return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui->port) + "\r\n\r\n";
  };
  {
    std::vector<common::UniqueFd> gone;
    for (int i = 0; i < 64; ++i) {
      gone.push_back(testing::connect_from("127.0.0.1", ui->port));
      ASSERT_TRUE(testing::send_all(gone.back().get(), ask("GET")));
    }
  }  // all closed before a byte of their answers came
  page_load_time(ui->port);

  // The peak from here on (writing 5 to clear_refs restarts it).
  const std::uint64_t before = proc_status_bytes(desk->pid(), "VmRSS");
  std::ofstream(fs::path("/proc") / std::to_string(desk->pid()) / "clear_refs") << "5";
  std::vector<common::UniqueFd> readers;
  for (int i = 0; i < 6; ++i) {
    readers.push_back(testing::connect_from("127.0.0.1", ui->port));
    ASSERT_TRUE(testing::send_all(readers.back().get(), ask("GET")));
  }
  for (const auto& r : readers) {
    pollfd pfd{r.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60'000), 1) << "the answer began (the limit only guards against a hang)";
  }
  page_load_time(ui->port);
  for (int i = 0; i < 4; ++i) {
    const auto head = http_call(ui->port, "HEAD", path, {});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
  }
  const std::uint64_t peak = proc_status_bytes(desk->pid(), "VmHWM");
  EXPECT_LT(peak, before + 3 * bytes.size()) << "before the readers: " << before << ", peak with them: " << peak;

  for (std::size_t i = 0; i < readers.size(); ++i) {
    std::string got;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      pollfd pfd{readers[i].get(), POLLIN, 0};
      if (::poll(&pfd, 1, 60'000) != 1) break;
      const ssize_t n = ::recv(readers[i].get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      got.append(chunk.data(), static_cast<std::size_t>(n));
      const auto body_at = got.find("\r\n\r\n");
      if (body_at != std::string::npos && got.size() - body_at - 4 >= bytes.size()) break;
    }
    const auto body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << i;
    EXPECT_TRUE(std::string_view(got).substr(body_at + 4) == bytes) << i << ": " << got.size() - body_at - 4 << " of " << bytes.size();
  }
  desk->signal(SIGTERM);
  ASSERT_TRUE(desk->wait(60s).has_value()) << desk->err();
}

// Two reverse look-ups from the page against a name server on loopback
// that never answers (each waits out its time limit), and meanwhile the
// page loads and its event stream opens, before either look-up answers:
// the commands wait on threads of their own, not on the one that serves. The program runs in a
// mount namespace whose resolver configuration names the silent server.
TEST_F(DeskProgramTest, TheEventStreamAndThePageAnswerWhileSlowCommandsRun) {
  common::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(silent.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    GTEST_SKIP() << "port 53 on loopback is not ours to take here";
  if (std::system("unshare --mount true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace here";
  const fs::path resolv = root() / "resolv.conf";
  {
    std::ofstream out(resolv);
    out << "nameserver 127.0.0.1\n";
  }
  fs::create_directories(root() / "slow");
  Child desk({"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
              "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"", "sh", resolv.string(), QUARNEL_DESK_PROGRAM},
             env(), root() / "run", root() / "slow");
  const auto line = desk.wait_for_out_line("quarnel-desk UI: ", 90s);
  ASSERT_TRUE(line.has_value()) << desk.err();
  const auto ui = ui_address_of(*line);
  ASSERT_TRUE(ui.has_value()) << *line;
  const std::vector<std::pair<std::string, std::string>> own{
      {"Origin", ui->origin}, {"Quarnel-Secret", ui->secret}, {"Quarnel-Command", "resolve_reverse_dns"}};

  const auto begin = std::chrono::steady_clock::now();
  std::vector<HttpReply> answers(2);
  std::atomic<int> answered{0};
  std::vector<std::jthread> lookups;
  for (std::size_t i = 0; i < answers.size(); ++i)
    lookups.emplace_back([&, i] {
      answers[i] = http_call(ui->port, "POST", "/__ipc", own, R"({"ip":"8.8.8.8"})");
      answered.fetch_add(1);
    });
  // A look-up is under way once its question reaches the silent server.
  pollfd asked{silent.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&asked, 1, 60'000), 1) << "no look-up reached the name server";
  page_load_time(ui->port);
  testing::ProbeSocket events(ui->port, std::chrono::seconds(60));
  events.send_head("GET", "/__events",
                   {{"Host", "127.0.0.1:" + std::to_string(ui->port)}, {"Quarnel-Secret", ui->secret}});
  pollfd pfd{events.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 60'000), 1) << "the event stream's head never came";
  char head[64] = {};
  ASSERT_GT(::recv(events.fd(), head, sizeof head - 1, 0), 0);
  EXPECT_TRUE(std::string_view(head).starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_EQ(answered.load(), 0) << "the page and the stream waited for a look-up to give up";
  for (auto& t : lookups) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "null") << "no name within the look-up's limit";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1500ms) << "the name server was silent: the look-ups waited";

  desk.signal(SIGTERM);
  ASSERT_TRUE(desk.wait(60s).has_value()) << desk.err();
}

// An application-data folder that is a link: the address with the secret
// is not written where it points; the page is served all the same.
TEST_F(DeskProgramTest, ALinkedAppDataFolderGetsNoAddressFile) {
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", root() / "roaming" / "net.quarnel.desk");
  auto desk = start({}, "linked");
  const auto line = desk->wait_for_out_line("quarnel-desk UI: ", 90s);
  ASSERT_TRUE(line.has_value()) << desk->err();
  const auto ui = ui_address_of(*line);
  ASSERT_TRUE(ui.has_value()) << *line;
  page_load_time(ui->port);  // served all the same
  EXPECT_FALSE(fs::exists(root() / "elsewhere" / "ui-host.url"));
  EXPECT_NE(desk->err().find("[ui-host] error: the UI address file is not written"), std::string::npos) << desk->err();
  EXPECT_EQ(desk->err().find(ui->secret), std::string::npos) << "the secret is never logged";
  desk->signal(SIGTERM);
  ASSERT_TRUE(desk->wait(60s).has_value()) << desk->err();
}

// A stand-in engine service on the telemetry pipe: every client it accepts
// gets the hello line and is kept; lines are written to every client still
// connected (the start-up probe has hung up by then).
bool write_all(os::PipeStream& stream, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = stream.write_some(text.data() + done, text.size() - done);
    if (!n) return false;
    done += *n;
  }
  return true;
}

class StandInEngineService {
 public:
  explicit StandInEngineService(const fs::path& socket) {
    auto bound = os::PipeListener::bind(socket);
    if (!bound) throw std::runtime_error("bind failed");
    listener_.emplace(std::move(*bound));
    thread_ = std::thread([this] {
      while (auto stream = listener_->accept()) {
        const std::string hello = R"({"kind":"hello","data":{"proto":1,"engine_version":"1.0.3"}})" "\n";
        (void)write_all(*stream, hello);
        std::lock_guard lock(mu_);
        clients_.push_back(std::move(*stream));
      }
    });
  }
  ~StandInEngineService() {
    listener_->shutdown();
    thread_.join();
  }
  // Writes the lines to every client; the number that took them.
  std::size_t send(const std::string& lines) {
    std::lock_guard lock(mu_);
    std::size_t took = 0;
    for (auto& c : clients_)
      if (write_all(c, lines)) ++took;
    return took;
  }
  // Whether every client has read all that was written to it, within
  // `timeout`: the socket's queue toward the program is empty.
  bool taken(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (std::all_of(clients_.begin(), clients_.end(), [](const os::PipeStream& c) {
              int queued = 0;
              return ::ioctl(c.fd(), TIOCOUTQ, &queued) == 0 && queued == 0;
            }))
          return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::optional<os::PipeListener> listener_;
  std::mutex mu_;
  std::vector<os::PipeStream> clients_;
  std::thread thread_;
};

// Packet lines as the service sends them, and the archive's form of them.
struct PacketBatch {
  std::string lines;
  std::string archived;
};
PacketBatch packet_batch(int first, int count) {
  PacketBatch b;
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  for (int i = first; i < first + count; ++i) {
    wire::WirePacketEvent e;
    e.kind = "created";
    e.src = "10.1.2.3:" + std::to_string(40000 + i);
    e.dst = "203.0.113.9:443";
    e.protocol = "Tcp";
    e.verdict = "Accept";
    e.dst_port = 443;
    e.timestamp_ms = now;
    e.direction = "Outbound";
    e.payload_preview = "hello";
    std::string data;
    wire::serialize_wire_packet_event(e, data);
    b.lines += R"({"kind":"packet","data":)" + data + "}\n";
    wire::serialize_wire_packet_event_without_payload(e, b.archived);
    b.archived += '\n';
  }
  return b;
}

// The flows folder of the real program fills from the engine service's pipe,
// and what it received is on disk after SIGTERM and after a restart.
TEST_F(DeskProgramTest, FlowsFolderFillsAndSurvivesSigtermAndRestart) {
  StandInEngineService service(root() / "pipe" / "quarnel-engine");
  const fs::path current = root() / "roaming" / std::string(kAppIdentifier) / "flows" / "current.ndjson";
  const auto run_pipe_desk = [&](const std::string& out) {
    std::vector<std::string> e = env();
    for (auto& v : e)
      if (v.starts_with("QUARNEL_DATA_SOURCE=")) v = "QUARNEL_DATA_SOURCE=pipe";
    fs::create_directories(root() / out);
    return std::make_unique<Child>(std::vector<std::string>{QUARNEL_DESK_PROGRAM}, e, root() / "run", root() / out);
  };
  const auto wait_for_file = [&](const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (slurp(current) == text) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // The start-up probes open the pipe and hang up before the client opens
  // it for good: the lines go out once a client is there to take them. A
  // probe's end may still be held for a moment by a child the program forks
  // (until it executes), so it can count as a second taker; the archive's
  // exact content below is what shows the lines arrived once.
  const auto send = [&](const std::string& lines) {
    for (int i = 0; i < 1200; ++i) {
      if (const std::size_t took = service.send(lines); took > 0) return took;
      std::this_thread::sleep_for(50ms);
    }
    return std::size_t{0};
  };

  const PacketBatch a = packet_batch(0, 20), b = packet_batch(20, 20), c = packet_batch(40, 20);
  {
    auto desk = run_pipe_desk("out1");
    ASSERT_TRUE(desk->wait_for_err("data source = pipe", 60s)) << desk->err();
    ASSERT_GE(send(a.lines), 1u) << desk->err();
    ASSERT_TRUE(wait_for_file(a.archived)) << slurp(current) << desk->err();  // written once the pipe is quiet
    EXPECT_EQ(common::testing::file_mode(current.parent_path()), 0700u);
    EXPECT_EQ(common::testing::file_mode(current), 0600u);
    ASSERT_GE(send(b.lines), 1u);
    // Read by the program and still in its buffer (it writes after a quiet second): the exit writes them.
    ASSERT_TRUE(service.taken(kHangGuard)) << desk->err();
    std::this_thread::sleep_for(200ms);
    desk->signal(SIGTERM);
    ASSERT_EQ(desk->wait(60s), std::optional<int>(0)) << desk->err();
  }
  EXPECT_EQ(slurp(current), a.archived + b.archived);
  {
    auto desk = run_pipe_desk("out2");
    ASSERT_TRUE(desk->wait_for_err("data source = pipe", 60s)) << desk->err();
    ASSERT_GE(send(c.lines), 1u) << desk->err();
    ASSERT_TRUE(service.taken(kHangGuard)) << desk->err();
    std::this_thread::sleep_for(200ms);
    desk->signal(SIGTERM);
    ASSERT_EQ(desk->wait(60s), std::optional<int>(0)) << desk->err();
    EXPECT_EQ(desk->err().find("retention archive is not part"), std::string::npos);
  }
  EXPECT_EQ(slurp(current), a.archived + b.archived + c.archived);
}


// The local API as an operator switches it on: mcp.json in the per-user
// folder says enabled, the real program serves it on a free loopback port
// to curl (byte for byte where the answer is fixed), to the MCP SDK client
// and to the MCP conformance suite, and a client still connected when
// SIGTERM arrives does not hold the exit up.
TEST_F(DeskProgramTest, LocalApiServesCurlAndMcpPeersAndStopsOnSigterm) {
  const fs::path peers = common::testing::project_file("tools/mcp-peers/run-peers.mjs");
  const fs::path sdk = peers.parent_path() / "node_modules" / "@modelcontextprotocol" / "sdk";
  const auto token = monitors::generate_mcp_token();
  ASSERT_TRUE(token.has_value());
  const std::uint16_t port = monitors::testing::free_port();
  ASSERT_GE(port, 1024);
  fs::create_directories(root() / "local" / "Quarnel");
  fs::permissions(root() / "local" / "Quarnel", fs::perms::owner_all, fs::perm_options::replace);
  common::testing::write_text_file(root() / "local" / "Quarnel" / "mcp.json",
                                   monitors::format_mcp_config({true, port, *token}));
  auto desk = start({}, "mcp");
  const std::string listening =
      "[mcp] info: local read-only API listening on 127.0.0.1:" + std::to_string(port) + " (token-authenticated)";
  ASSERT_TRUE(desk->wait_for_err(listening, 90s)) << desk->err();
  // The status section follows the data source as it comes up.
  bool engine = false;
  for (int attempt = 0; attempt < 600 && !engine; ++attempt) {
    const auto reply = monitors::testing::http_exchange(port, monitors::testing::request_text("GET", "/v1/status", *token));
    const auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    engine = !parsed.is_discarded() && parsed["status"]["data_source"] == "engine";
    if (!engine) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(engine) << desk->err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // curl, with the header from a file so the token is not on a command line.
  const fs::path header = root() / "out" / "auth-header";
  common::testing::write_text_file(header, "Authorization: Bearer " + *token + "\n");
  fs::permissions(header, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const auto curl = [&](std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), {"/usr/bin/curl", "-sS", "-i", "--max-time", "20"});
    fs::create_directories(root() / "out" / name);
    Child c(args, env(), root() / "run", root() / "out" / name);
    EXPECT_EQ(c.wait(kHangGuard), 0) << c.err();
    return c.out();
  };
  EXPECT_EQ(curl({base + "/v1/nothing", "-H", "@" + header.string()}, "curl-404"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
            "{\"error\":\"unknown path\"}");
  EXPECT_EQ(curl({base + "/v1/status"}, "curl-401"),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 43\r\n"
            "WWW-Authenticate: Bearer\r\nConnection: close\r\n\r\n{\"error\":\"missing or invalid bearer token\"}");
  EXPECT_EQ(curl({base + "/mcp", "-H", "@" + header.string(), "-H", "Content-Type: application/json", "--data-binary",
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"},
                 "curl-init"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 144\r\nConnection: close\r\n\r\n"
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26",)"
            R"("serverInfo":{"name":"quarnel","version":"1.0.3"}}})");
  const auto status = monitors::testing::parse_reply(curl({base + "/v1/status", "-H", "@" + header.string()}, "curl-status"));
  ASSERT_EQ(status.status, 200) << status.raw;
  const auto status_json = nlohmann::json::parse(status.body, nullptr, false);
  EXPECT_TRUE(status_json.contains("stats")) << status.body;
  EXPECT_EQ(status_json["status"]["data_source"], "engine") << status.body;
  EXPECT_EQ(curl({base + "/v1/status", "-H", "@" + header.string(), "-H", "Origin: http://rebound.example"}, "curl-403")
                .substr(0, 22),
            "HTTP/1.1 403 Forbidden");

  // The MCP peers: the SDK client directly, the conformance suite through
  // a forwarder that adds the header.
  if (!fs::exists(sdk)) {
    ADD_FAILURE() << "tools/mcp-peers is not installed (scripts/bootstrap)";
  } else {
    fs::create_directories(root() / "out" / "peers" / "results");
    auto peer_env = env({"MCP_TOKEN=" + *token});
    Child node({"/usr/bin/node", peers.string(), base + "/mcp", (root() / "out" / "peers" / "results").string()},
               peer_env, root() / "run", root() / "out" / "peers");
    ASSERT_EQ(node.wait(300s), 0) << node.err();
    const auto result = nlohmann::json::parse(node.out(), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << node.out() << node.err();
    const auto& sdk_run = result["sdk"];
    ASSERT_FALSE(sdk_run.contains("failed")) << sdk_run.dump();
    EXPECT_EQ(sdk_run["server"], nlohmann::json({{"name", "quarnel"}, {"version", "1.0.3"}}));
    EXPECT_EQ(sdk_run["tools"], nlohmann::json({"firewall_status", "flows_summary", "rules_list", "intel_stats"}));
    EXPECT_EQ(sdk_run["calls"]["rules_list"]["json"].size(), 3u) << "the three seed rules";
    EXPECT_EQ(sdk_run["calls"]["firewall_status"]["json"]["status"]["data_source"], "engine");
    EXPECT_EQ(sdk_run["calls"]["flows_summary"]["isError"], false);
    EXPECT_EQ(sdk_run["unknownTool"]["code"], -32602);
    // The SDK asks GET /mcp for an event stream after initialising: 405 tells
    // it none is offered; any other answer is an error it reports.
    EXPECT_EQ(sdk_run["errors"], nlohmann::json::array()) << sdk_run["errors"].dump();
    // The scenarios of what this endpoint serves pass; the others (the
    // suite's own test tools, resources, prompts, logging, completion and
    // streams, none of which this endpoint has) are printed for the record.
    const auto& suite = result["conformance"];
    for (const char* scenario : {"server-initialize", "ping", "tools-list", "dns-rebinding-protection"}) {
      SCOPED_TRACE(scenario);
      ASSERT_TRUE(suite.contains(scenario)) << suite.dump();
      EXPECT_GT(suite[scenario]["passed"], 0);
      EXPECT_EQ(suite[scenario]["failed"], 0) << suite[scenario].dump();
    }
    std::printf("conformance: %s\n", suite.dump().c_str());
  }

  // A client connected and silent at SIGTERM: the program still ends at once.
  auto idle = monitors::testing::connect_loopback(port);
  ASSERT_TRUE(idle.valid());
  monitors::testing::send_text(idle.get(), "GET /v1/status HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);
  const auto begin = std::chrono::steady_clock::now();
  desk->signal(SIGTERM);
  const auto code = desk->wait(60s);
  ASSERT_TRUE(code.has_value()) << desk->err();
  EXPECT_EQ(*code, 0) << desk->err();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
  const std::string err = desk->err();
  EXPECT_EQ(in_order(err, {listening, "[shell] info: SIGTERM received — exiting", "[mcp] info: local read-only API stopped",
                           "[shell] info: quarnel-desk exiting (code 0)"}),
            std::vector<std::string>{})
      << err;
  EXPECT_EQ(err.find(*token), std::string::npos) << "the token is never logged";
  EXPECT_EQ(desk->out().find(*token), std::string::npos);
  EXPECT_FALSE(monitors::testing::connect_loopback(port).valid()) << "the port is free";
}

}  // namespace
}  // namespace quarnel::shell

namespace quarnel::shell {
namespace {

// The main window as X shows it: its id while mapped, else empty.
std::string visible_main_window(const std::string& display) {
  return testing::wait_for_window(display, {"--onlyvisible", "--name", "^Quarnel$"}, 0ms);
}

// Waits until the main window is shown (or hidden, `shown` false).
bool main_window_becomes(const std::string& display, bool shown, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  do {
    if (visible_main_window(display).empty() != shown) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// With a display: the window and the tray in an XEmbed tray (trayer), the
// desktop entries in the scratch XDG folders, a second launch handing its
// link to the first and exiting 0, and "--minimized" starting hidden.
TEST_F(DeskProgramTest, WindowTrayEntriesAndASecondLaunchUnderXvfb) {
  testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  for (const auto* d : {"xdgrun", "config", "data", "cache"}) fs::create_directories(root() / d);
  fs::permissions(root() / "xdgrun", fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> display_env = {
      "DISPLAY=" + xvfb.display(),
      "XDG_RUNTIME_DIR=" + (root() / "xdgrun").string(),
      "XDG_CONFIG_HOME=" + (root() / "config").string(),
      "XDG_DATA_HOME=" + (root() / "data").string(),
      "XDG_CACHE_HOME=" + (root() / "cache").string(),
      "NO_AT_BRIDGE=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "DBUS_SESSION_BUS_ADDRESS=" + testing::no_session_bus(root()),
  };
  fs::create_directories(root() / "tray");
  Child tray({"/usr/bin/trayer", "--expand", "false", "--widthtype", "pixel", "--width", "64"},
             {"DISPLAY=" + xvfb.display(), "HOME=" + root().string()}, root(), root() / "tray");
  // trayer owns the tray selection once it draws; give it a moment.
  std::this_thread::sleep_for(1500ms);

  auto first = start({}, "out", display_env);
  ASSERT_TRUE(first->wait_for_err("tray icon quarnel-tray (xembed)", 60s)) << first->err();
  ASSERT_TRUE(first->wait_for_err("[setup] info: window maximized", kHangGuard)) << first->err();
  EXPECT_NE(first->err().find("quarnel shell boot"), std::string::npos);

  const std::string autostart = slurp(root() / "config/autostart/quarnel-desk.desktop");
  EXPECT_NE(autostart.find(std::string("Exec=\"") + QUARNEL_DESK_PROGRAM + "\" \"--minimized\""), std::string::npos)
      << autostart;
  EXPECT_NE(slurp(root() / "data/applications/quarnel-desk-link.desktop").find("MimeType=x-scheme-handler/quarnel;"),
            std::string::npos);
  EXPECT_EQ(slurp(root() / "roaming/net.quarnel.desk/autostart-defaulted"), "1");

  auto second = start({"quarnel://flow/abc", "https://elsewhere.example"}, "out2", display_env);
  EXPECT_EQ(second->wait(kHangGuard), 0) << second->err();
  EXPECT_NE(second->err().find("quarnel-desk already runs; arguments handed to it"), std::string::npos) << second->err();
  EXPECT_TRUE(first->wait_for_err("a second launch handed over 1 link(s)", kHangGuard)) << first->err();

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(60s), 0) << first->err();

  // The operator switches autostart off (the entry goes); no later start
  // switches it on again.
  fs::remove(root() / "config/autostart/quarnel-desk.desktop");
  auto hidden = start({"--minimized"}, "out3", display_env);
  EXPECT_TRUE(hidden->wait_for_err("autostart launch — started hidden in tray", 60s)) << hidden->err();
  EXPECT_TRUE(hidden->wait_for_err("tray icon quarnel-tray (xembed)", kHangGuard)) << hidden->err();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(visible_main_window(xvfb.display()), "") << "started hidden, it stays hidden";
  EXPECT_FALSE(fs::exists(root() / "config/autostart/quarnel-desk.desktop")) << "the operator's off holds";
  hidden->signal(SIGTERM);
  EXPECT_EQ(hidden->wait(60s), 0) << hidden->err();
}

// A display with no tray at all: the log says the icon is absent (not that
// it is in an XEmbed tray), and closing the window minimises it instead of
// hiding it where nothing could bring it back; no close-to-tray notice.
TEST_F(DeskProgramTest, WithNoTrayTheLogSaysSoAndClosingKeepsTheWindow) {
  testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  for (const auto* d : {"xdgrun", "config", "data", "cache"}) fs::create_directories(root() / d);
  fs::permissions(root() / "xdgrun", fs::perms::owner_all, fs::perm_options::replace);
  auto desk = start({}, "out", {"DISPLAY=" + xvfb.display(), "XDG_RUNTIME_DIR=" + (root() / "xdgrun").string(),
                                "XDG_CONFIG_HOME=" + (root() / "config").string(),
                                "XDG_DATA_HOME=" + (root() / "data").string(),
                                "XDG_CACHE_HOME=" + (root() / "cache").string(), "NO_AT_BRIDGE=1",
                                "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                "DBUS_SESSION_BUS_ADDRESS=" + testing::no_session_bus(root())});
  ASSERT_TRUE(desk->wait_for_err("[setup] info: window maximized", 90s)) << desk->err();
  EXPECT_NE(desk->err().find("[shell] warn: no tray on this display (no XEmbed tray, no StatusNotifier host): tray "
                             "icon quarnel-tray is absent until one starts; closing the window minimises it"),
            std::string::npos)
      << desk->err();
  EXPECT_EQ(desk->err().find("tray icon quarnel-tray (xembed)"), std::string::npos) << desk->err();
  const std::string window = visible_main_window(xvfb.display());
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(testing::request_window_close(xvfb.display(), std::stoul(window)));
  ASSERT_TRUE(desk->wait_for_err("no tray icon to bring the window back — minimised instead of hidden", kHangGuard))
      << desk->err();
  // No window manager iconifies it here: it stays on screen.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(visible_main_window(xvfb.display()), window) << "the window is not hidden";
  EXPECT_FALSE(fs::exists(root() / "roaming" / std::string(kAppIdentifier) / "close-to-tray-notice"));
  desk->signal(SIGTERM);
  EXPECT_EQ(desk->wait(60s), 0) << desk->err();
}

}  // namespace
}  // namespace quarnel::shell

namespace quarnel::shell {
namespace {

// The desktop around the program, all under the test's scratch folder: a
// virtual display, an XEmbed tray (trayer), and a notification daemon
// (dunst) on a private session bus that dbus-run-session starts and ends
// with dunst.
class Desktop {
 public:
  explicit Desktop(const fs::path& root) : root_(root) {
    if (xvfb_.display().empty()) return;
    for (const auto* d : {"xdgrun", "config", "data", "cache", "tray", "bus", "tmp"}) fs::create_directories(root / d);
    fs::permissions(root / "xdgrun", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(root / "bus", fs::perms::owner_all, fs::perm_options::replace);
    tray_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/trayer", "--expand", "false", "--widthtype", "pixel", "--width", "64"},
        std::vector<std::string>{"DISPLAY=" + display(), "HOME=" + root.string()}, root, root / "tray");
    // The bus listens in the scratch folder (the stock session bus would
    // put its socket in /tmp) and activates nothing.
    common::testing::write_text_file(
        root / "bus" / "session.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir=" + (root / "bus").string() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    const std::string script = "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + (root / "bus" / "address").string() +
                               "'; echo $$ > '" + (root / "bus" / "dunst.pid").string() + "'; exec /usr/bin/dunst";
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-run-session", "--config-file=" + (root / "bus" / "session.conf").string(),
                                 "--", "/bin/sh", "-c", script},
        base_env(false), root, root / "bus");
    // Ready once dunst answers on the bus and trayer owns the tray.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until && !ready_) {
      ready_ = !slurp(root / "bus" / "address").empty() && dunstctl({"is-paused"}).first == 0 &&
               !testing::wait_for_window(display(), {"--name", "^panel$"}, 0ms).empty();
      if (!ready_) std::this_thread::sleep_for(100ms);
    }
  }
  ~Desktop() {
    // dbus-run-session ends the bus when dunst ends.
    const std::string pid = slurp(root_ / "bus" / "dunst.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    if (bus_) bus_->wait(kHangGuard);
  }
  bool ready() const { return ready_; }
  const std::string& display() const { return xvfb_.display(); }
  // What the program needs to find the display, the tray and the bus.
  std::vector<std::string> program_env() const {
    auto e = base_env(true);
    e.push_back("NO_AT_BRIDGE=1");
    e.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    return e;
  }
  std::pair<int, std::string> dunstctl(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/dunstctl");
    fs::create_directories(root_ / "dunstctl");
    Child c(args, base_env(true), root_, root_ / "dunstctl");
    const auto code = c.wait(kHangGuard);
    return {code.value_or(-1), c.out()};
  }
  // The summaries of the notifications dunst has shown, oldest first
  // (those still on screen are closed into the history first).
  std::vector<std::string> shown() const {
    (void)dunstctl({"close-all"});
    const auto history = nlohmann::json::parse(dunstctl({"history"}).second, nullptr, false);
    std::vector<std::string> out;
    if (history.is_discarded() || !history.contains("data") || history["data"].empty()) return out;
    for (const auto& n : history["data"][0]) out.push_back(n["summary"]["data"].get<std::string>());
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  std::vector<std::string> base_env(bool with_bus) const {
    std::vector<std::string> e = {"DISPLAY=" + display(),
                                  "HOME=" + root_.string(),
                                  "PATH=/usr/bin:/bin",
                                  "TMPDIR=" + (root_ / "tmp").string(),
                                  "XDG_RUNTIME_DIR=" + (root_ / "xdgrun").string(),
                                  "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                  "XDG_DATA_HOME=" + (root_ / "data").string(),
                                  "XDG_CACHE_HOME=" + (root_ / "cache").string()};
    if (with_bus) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + slurp(root_ / "bus" / "address"));
    return e;
  }

  fs::path root_;
  testing::Xvfb xvfb_;
  std::unique_ptr<Child> tray_;
  std::unique_ptr<Child> bus_;
  bool ready_ = false;
};

// The operator's hand on a desktop: closing the window hides it and tells
// once, in a notification dunst shows, that the program keeps running; a
// left click on the tray icon brings the window back and a second close
// stays quiet; the tray menu's "Quit Quarnel", chosen from the keyboard
// after a right click, ends the program with status 0 and the engine
// stopped.
TEST_F(DeskProgramTest, TrayClicksCloseNoticeAndQuitUnderXvfb) {
  Desktop desktop(root());
  ASSERT_FALSE(desktop.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(desktop.ready()) << "trayer or dunst did not come up";
  auto desk = start({}, "out", desktop.program_env());
  ASSERT_TRUE(desk->wait_for_err("tray icon quarnel-tray (xembed)", 60s)) << desk->err();
  ASSERT_TRUE(desk->wait_for_err("[setup] info: window maximized", kHangGuard)) << desk->err();
  ASSERT_TRUE(desk->wait_for_err("data source = engine", 60s)) << desk->err();
  const std::string display = desktop.display();
  const std::string window = visible_main_window(display);
  ASSERT_FALSE(window.empty());
  const std::string icon = testing::wait_for_window(display, {"--classname", "^quarnel-tray$"}, kHangGuard);
  ASSERT_FALSE(icon.empty()) << "the icon is not in the tray";
  const fs::path marker = root() / "roaming" / std::string(kAppIdentifier) / "close-to-tray-notice";
  const std::vector<std::string> one_notice = {"Quarnel is still running"};

  ASSERT_TRUE(testing::request_window_close(display, std::stoul(window)));
  EXPECT_TRUE(main_window_becomes(display, false, kHangGuard)) << "closing hides the window";
  std::vector<std::string> shown;
  (void)common::testing::eventually(
      [&] {
        shown = desktop.shown();
        return !shown.empty();
      },
      kHangGuard, 100ms);
  EXPECT_EQ(shown, one_notice);
  EXPECT_EQ(slurp(marker), "1");

  // The program's unnamed windows on screen: the tray icon, a menu once open.
  const auto unnamed = [&] {
    return testing::run_on_display(display, {"xdotool", "search", "--onlyvisible", "--name", "^quarnel-desk$"}).second;
  };
  const std::string before_clicks = unnamed();
  // The pointer leaves the icon right after the click: resting on it, it
  // would raise the icon's tooltip, one more unnamed window, half a second
  // later.
  testing::run_on_display(display, {"xdotool", "mousemove", "--window", icon, "12", "12", "click", "1",
                                    "mousemove_relative", "400", "300"});
  EXPECT_TRUE(main_window_becomes(display, true, kHangGuard)) << "a left click surfaces the window";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(unnamed(), before_clicks) << "a left click opens no menu";

  ASSERT_TRUE(testing::request_window_close(display, std::stoul(window)));
  EXPECT_TRUE(main_window_becomes(display, false, kHangGuard));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(desktop.shown(), one_notice) << "the marker holds the notice back";

  // Right click: the menu; Down twice is its second item, "Quit Quarnel".
  testing::run_on_display(display, {"xdotool", "mousemove", "--window", icon, "12", "12", "click", "3"});
  bool menu = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !menu && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    menu = unnamed() != before_clicks;
  }
  EXPECT_TRUE(menu) << "a right click opens the menu";
  testing::run_on_display(display, {"xdotool", "key", "Down", "Down", "Return"});
  const auto code = desk->wait(60s);
  ASSERT_TRUE(code.has_value()) << desk->err();
  EXPECT_EQ(*code, 0) << desk->err();
  EXPECT_EQ(in_order(desk->err(), {"[shell] info: in-process engine stopped", "[shell] info: quarnel-desk exiting (code 0)"}),
            std::vector<std::string>{})
      << desk->err();
  EXPECT_FALSE(fs::exists(root() / "programdata" / "Quarnel" / "dns_sentinel.json")) << "the DNS pin is released";
}

// What the page does to relaunch the program: the process plugin's restart,
// called at the address (with its secret) the headless program printed.
void ask_to_relaunch(const std::string& address) {
  const auto hash = address.find("/#quarnel-secret=");
  ASSERT_NE(hash, std::string::npos) << address;
  const std::string origin = address.substr(0, hash);
  const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(17)));
  const auto restart = http_call(port, "POST", "/__ipc",
                                 {{"Origin", origin},
                                  {"Quarnel-Secret", address.substr(hash + 17)},
                                  {"Quarnel-Command", "plugin:process|restart"}});
  EXPECT_EQ(restart.status, 200) << restart.body;
}

// The page asks the process plugin to relaunch: the program runs its exit
// path (engine stopped), starts again in the same process and serves the
// page anew.
TEST_F(DeskProgramTest, RelaunchThroughTheProcessPluginRunsTheExitPathFirst) {
  auto desk = start({}, "relaunch");
  const auto address = desk->wait_for_out_line("quarnel-desk UI: ", 90s);
  ASSERT_TRUE(address.has_value()) << desk->err();
  ASSERT_TRUE(desk->wait_for_err("data source = engine", 60s)) << desk->err();
  ASSERT_NO_FATAL_FAILURE(ask_to_relaunch(*address));

  // The second start prints its own address.
  std::string second;
  for (int i = 0; i < 1500 && second.empty(); ++i) {
    const std::string out = desk->out();
    const auto first = out.find("quarnel-desk UI: ");
    const auto again = first == std::string::npos ? first : out.find("quarnel-desk UI: ", first + 1);
    if (again != std::string::npos && out.find('\n', again) != std::string::npos)
      second = out.substr(again + 17, out.find('\n', again) - again - 17);
    if (second.empty()) {
      ASSERT_FALSE(desk->wait(0ms).has_value()) << desk->err();
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(second.empty()) << desk->err();
  EXPECT_NE(second, *address) << "a new secret";
  ASSERT_TRUE(desk->wait_for_err("[shell] info: quarnel-desk relaunching", kHangGuard));
  EXPECT_EQ(in_order(desk->err(), {"[shell] info: quarnel shell boot (version=1.0.3)", "[shell] info: in-process engine stopped",
                                   "[shell] info: quarnel-desk relaunching",
                                   "[shell] info: quarnel shell boot (version=1.0.3)"}),
            std::vector<std::string>{})
      << desk->err();
  desk->signal(SIGTERM);
  const auto code = desk->wait(60s);
  ASSERT_TRUE(code.has_value()) << desk->err();
  EXPECT_EQ(*code, 0) << desk->err();
}

// An update renames the running program away and puts the new one under
// its path; the relaunch that follows must start the new one on disk, not
// the old image it still runs from.
TEST_F(DeskProgramTest, RelaunchStartsTheProgramNowOnDiskNotTheReplacedImage) {
  const fs::path dir = root() / "program";
  fs::create_directories(dir);
  const fs::path installed = dir / "quarnel-desk";
  std::error_code linked;
  fs::create_hard_link(QUARNEL_DESK_PROGRAM, installed, linked);
  if (linked) fs::copy_file(QUARNEL_DESK_PROGRAM, installed);
  fs::create_directories(root() / "relaunch");
  // Its libraries stay where the build put them.
  Child desk({installed.string()},
             env({"QUARNEL_PROGRAM_DIR=" + fs::path(QUARNEL_DESK_PROGRAM).parent_path().string()}), root() / "run",
             root() / "relaunch");
  const auto address = desk.wait_for_out_line("quarnel-desk UI: ", 90s);
  ASSERT_TRUE(address.has_value()) << desk.err();
  ASSERT_TRUE(desk.wait_for_err("data source = engine", 60s)) << desk.err();

  // What an update does: the old file renamed away, the new one in place.
  fs::rename(installed, dir / ".quarnel-desk.update-old");
  {
    std::ofstream script(installed);
    script << "#!/bin/sh\necho \"the program now on disk runs: $0\" >&2\nexit 0\n";
  }
  fs::permissions(installed, fs::perms(0755));

  ASSERT_NO_FATAL_FAILURE(ask_to_relaunch(*address));
  const auto code = desk.wait(60s);
  ASSERT_TRUE(code.has_value()) << desk.err();
  EXPECT_EQ(*code, 0) << desk.err();
  EXPECT_EQ(in_order(desk.err(), {"[shell] info: in-process engine stopped", "[shell] info: quarnel-desk relaunching",
                                  "the program now on disk runs: " + installed.string()}),
            std::vector<std::string>{})
      << desk.err();
  const std::string err = desk.err();
  EXPECT_EQ(err.find("quarnel shell boot"), err.rfind("quarnel shell boot")) << "the old image did not start again";
}

}  // namespace
}  // namespace quarnel::shell

namespace quarnel::shell {
namespace {

// The processes whose environment holds `tag` (a variable the test gave the
// program, which everything it starts inherits): pid and name.
std::vector<std::pair<int, std::string>> processes_tagged(const std::string& tag) {
  std::vector<std::pair<int, std::string>> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string environ = slurp(it->path() / "environ");
    std::size_t at = 0;
    bool found = false;
    while (!found && at < environ.size()) {
      const auto end_of = environ.find('\0', at);
      found = environ.compare(at, (end_of == std::string::npos ? environ.size() : end_of) - at, tag) == 0;
      at = end_of == std::string::npos ? environ.size() : end_of + 1;
    }
    if (!found) continue;
    std::string comm = slurp(it->path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.emplace_back(std::stoi(name), comm);
  }
  return out;
}

// Waits until no process carries `tag`; the ones left when it gave up.
std::vector<std::pair<int, std::string>> wait_until_none_tagged(const std::string& tag,
                                                                std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto left = processes_tagged(tag);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    left = processes_tagged(tag);
  }
  return left;
}

std::string names_of(const std::vector<std::pair<int, std::string>>& processes) {
  std::string out;
  for (const auto& [pid, name] : processes) out += name + "(" + std::to_string(pid) + ") ";
  return out;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A clean exit leaves neither the control pipe nor the DNS-event listener's
// socket behind.
void expect_no_sockets_left(const fs::path& pipe_dir) {
  EXPECT_FALSE(fs::exists(pipe_dir / "quarnel-control")) << "the control pipe's socket is left";
  std::error_code ec;
  for (fs::directory_iterator it(pipe_dir / "etw", ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->path().filename().string().ends_with("Listener.sock")) << it->path();
}

// A second launch whose arguments far pass what the running instance reads
// (a link and five 120 kB arguments): the instance takes the link, answers
// and stops reading, and the second launch ends with 0 without starting a
// second program. A launch that finds the lock held but no instance to take
// its arguments ends with a failure and a message, and starts nothing either.
TEST_F(DeskProgramTest, ASecondLaunchNeverRunsBesideTheFirst) {
  {
    // Another holder of the lock that serves no hand-over.
    const fs::path dir = root() / "tmp" / ("quarnel-desk-" + std::to_string(::geteuid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const common::UniqueFd lock(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    auto lone = start({"quarnel://panel/rules"}, "out-lone");
    EXPECT_EQ(lone->wait(60s), 1) << lone->err();
    EXPECT_NE(lone->err().find("[shell] error: quarnel-desk already runs but did not take this launch's arguments"),
              std::string::npos)
        << lone->err();
    EXPECT_EQ(lone->err().find("[setup]"), std::string::npos) << "no set-up ran: " << lone->err();
    EXPECT_EQ(lone->out().find("quarnel-desk UI: "), std::string::npos) << lone->out();
  }

  auto first = start({}, "out");
  const auto ui = wait_for_ui(*first);
  ASSERT_TRUE(ui.has_value()) << first->err();
  std::vector<std::string> args = {"quarnel://panel/rules"};
  for (int i = 0; i < 5; ++i) args.push_back("--note=" + std::string(120'000, static_cast<char>('a' + i)));
  auto second = start(args, "out2");
  EXPECT_EQ(second->wait(60s), 0) << second->err();
  EXPECT_NE(second->err().find("quarnel-desk already runs; arguments handed to it"), std::string::npos) << second->err();
  EXPECT_EQ(second->err().find("[setup]"), std::string::npos) << "no set-up ran: " << second->err();
  EXPECT_EQ(second->out().find("quarnel-desk UI: "), std::string::npos) << second->out();
  EXPECT_TRUE(first->wait_for_err("a second launch handed over 1 link(s)", 30s)) << first->err();
  EXPECT_EQ(ui_command(*ui, "get_rules").status, 200);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(60s), 0) << first->err();
}

// A crash report whose file name is not UTF-8 made the diagnostics answer
// vanish on its way to the page, and later, with U+FFFD in place of those
// bytes, sorted first and passed for the newest crash. Such a name is no
// report of ours: the answer is UTF-8 and lists only the real report.
// Signals the program has no use for end nothing; a SIGTERM afterwards
// still runs the whole shutdown.
TEST_F(DeskProgramTest, HeadlessAnswersAreUtf8AndUnusedSignalsEndNothing) {
  const fs::path crash = root() / "local" / "Quarnel" / "crash";
  fs::create_directories(crash);
  common::testing::write_text_file(crash / "crash-\xff\xfe\xc0.txt",
                                   "quarnel crash report\nversion: 1.0.3\npayload: boom\n");
  common::testing::write_text_file(crash / "crash-1700000000123.txt",
                                   "quarnel crash report\nversion: 1.0.3\npayload: real\n");
  auto desk = start({}, "out");
  const auto ui = wait_for_ui(*desk);
  ASSERT_TRUE(ui.has_value()) << desk->err();
  const auto call = [&](const std::string& command) { return ui_command(*ui, command); };

  const auto diagnostics = call("get_rust_diagnostics");
  ASSERT_EQ(diagnostics.status, 200) << diagnostics.body;
  EXPECT_EQ(diagnostics.outcome, "ok");
  EXPECT_TRUE(common::valid_utf8(diagnostics.body));
  const auto parsed = nlohmann::json::parse(diagnostics.body, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << diagnostics.body;
  ASSERT_EQ(parsed["crash_reports"].size(), 1u) << diagnostics.body;
  EXPECT_EQ(parsed["crash_reports"][0]["name"], "crash-1700000000123.txt");

  for (const int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) desk->signal(sig);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(desk->wait(0ms).has_value()) << "a signal the program does not use ended it: " << desk->err();
  EXPECT_EQ(call("get_rules").status, 200);

  desk->signal(SIGTERM);
  const auto code = desk->wait(60s);
  ASSERT_TRUE(code.has_value()) << desk->err();
  EXPECT_EQ(*code, 0) << desk->err();
  EXPECT_EQ(in_order(desk->err(), {"[shell] info: SIGTERM received — exiting", "[shell] info: in-process engine stopped",
                                   "[shell] info: quarnel-desk exiting (code 0)"}),
            std::vector<std::string>{})
      << desk->err();
  EXPECT_EQ(count_of(desk->err(), "received — exiting"), 1u) << desk->err();
  expect_no_sockets_left(root() / "pipe");
}

// The autostart launch under a window manager with no tray: the window
// starts minimised (iconified: the window manager says so in WM_STATE), not
// withdrawn where nothing could bring it back; the page loads behind it, and
// no event reaches it before its document is there.
TEST_F(DeskProgramTest, MinimizedWithNoTrayStartsIconifiedNotHidden) {
  ASSERT_TRUE(fs::exists("/usr/bin/openbox")) << "openbox is missing (scripts/bootstrap installs it)";
  testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  for (const auto* d : {"xdgrun", "config", "data", "cache", "wm"}) fs::create_directories(root() / d);
  fs::permissions(root() / "xdgrun", fs::perms::owner_all, fs::perm_options::replace);
  Child wm({"/usr/bin/openbox"}, {"DISPLAY=" + xvfb.display(), "HOME=" + root().string(),
                                  "XDG_CONFIG_HOME=" + (root() / "config").string(),
                                  "XDG_CACHE_HOME=" + (root() / "cache").string(),
                                  "DBUS_SESSION_BUS_ADDRESS=" + testing::no_session_bus(root())},
           root(), root() / "wm");
  // The window manager is up once it names itself on the root window.
  const bool managed = common::testing::eventually(
      [&] {
        return testing::run_on_display(xvfb.display(), {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, true)
                   .second.find("window id") != std::string::npos;
      },
      kHangGuard, 100ms);
  ASSERT_TRUE(managed) << slurp(root() / "wm" / "stderr");

  auto desk = start({"--minimized"}, "out",
                    {"DISPLAY=" + xvfb.display(), "XDG_RUNTIME_DIR=" + (root() / "xdgrun").string(),
                     "XDG_CONFIG_HOME=" + (root() / "config").string(), "XDG_DATA_HOME=" + (root() / "data").string(),
                     "XDG_CACHE_HOME=" + (root() / "cache").string(), "NO_AT_BRIDGE=1",
                     "WEBKIT_DISABLE_COMPOSITING_MODE=1", "QUARNEL_LOG=debug",
                     "DBUS_SESSION_BUS_ADDRESS=" + testing::no_session_bus(root())});
  ASSERT_TRUE(desk->wait_for_err("[setup] info: autostart launch — no tray icon to bring the window back: started minimised",
                                 90s))
      << desk->err();
  EXPECT_EQ(desk->err().find("started hidden in tray"), std::string::npos) << desk->err();
  const std::string window = testing::wait_for_window(xvfb.display(), {"--name", "^Quarnel$"}, kHangGuard);
  ASSERT_FALSE(window.empty());
  std::string state;
  (void)common::testing::eventually(
      [&] {
        state = testing::run_on_display(xvfb.display(), {"xprop", "-id", window, "WM_STATE"}, true).second;
        return state.find("Iconic") != std::string::npos;
      },
      kHangGuard, 100ms);
  EXPECT_NE(state.find("window state: Iconic"), std::string::npos) << state;
  EXPECT_EQ(visible_main_window(xvfb.display()), "") << "iconified, not on screen";
  EXPECT_TRUE(desk->wait_for_err("[shell] debug: page call get_status", 60s)) << "the page loads behind the icon";
  EXPECT_EQ(desk->err().find("CONSOLE JS ERROR"), std::string::npos) << desk->err();
  desk->signal(SIGTERM);
  EXPECT_EQ(desk->wait(60s), 0) << desk->err();
}

// `make run` without a session bus, ended by Ctrl-C from its terminal (the
// whole process group) and by a SIGINT to the script's own process alone (a
// supervisor or an IDE's stop button): the window's helper programs (the web
// engine's processes, the session and accessibility buses) start with no
// signal blocked, SIGUSR1 does not freeze the window, and after the SIGINT
// nothing of the run is left: no process, no control pipe, status 0. The
// program takes the request once, though a Ctrl-C reaches it twice.
TEST_F(DeskProgramTest, ScriptsRunEndedBySigintLeavesNoProcessBehind) {
  testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  const fs::path run_dir = root() / "rundir";
  fs::create_directories(run_dir);
  fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
  // scripts/run keeps a config.toml it finds: the test's, with loopback only.
  fs::copy_file(root() / "run" / "config.toml", run_dir / "config.toml");
  for (const auto* d : {"xdgrun", "config", "data", "cache"}) fs::create_directories(root() / d);
  fs::permissions(root() / "xdgrun", fs::perms::owner_all, fs::perm_options::replace);
  const std::string tag = "QUARNEL_TEST_RUN=" + root().string();
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin", "HOME=" + root().string(), "TMPDIR=" + (root() / "tmp").string(),
      "QUARNEL_RUN_DIR=" + run_dir.string(), "DISPLAY=" + xvfb.display(),
      "XDG_RUNTIME_DIR=" + (root() / "xdgrun").string(), "XDG_CONFIG_HOME=" + (root() / "config").string(),
      "XDG_DATA_HOME=" + (root() / "data").string(), "XDG_CACHE_HOME=" + (root() / "cache").string(),
      "WEBKIT_DISABLE_COMPOSITING_MODE=1", "QUARNEL_LOG=debug", tag};
  for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* options = std::getenv(sanitizer)) env.push_back(std::string(sanitizer) + "=" + options);
  const std::string build_dir = fs::path(QUARNEL_DESK_PROGRAM).parent_path().string();

  for (const bool whole_group : {true, false}) {
    SCOPED_TRACE(whole_group ? "Ctrl-C to the terminal's process group" : "SIGINT to the script alone");
    const fs::path out = root() / (whole_group ? "out-group" : "out-script");
    fs::create_directories(out);
    Child run({common::testing::project_file("scripts/run").string(), build_dir}, env, root(), out,
              /*own_session=*/true);
    ASSERT_TRUE(run.wait_for_err("[setup] info: window maximized", 90s)) << run.err();
    ASSERT_TRUE(run.wait_for_err("[shell] debug: page call get_status", 60s)) << run.err();

    // Everything the run started, and what it started it with.
    std::this_thread::sleep_for(2s);
    const auto running = processes_tagged(tag);
    int desk_pid = 0;
    bool web_engine = false, bus = false;
    for (const auto& [pid, name] : running) {
      const std::string status = slurp(fs::path("/proc") / std::to_string(pid) / "status");
      if (name == "quarnel-desk") desk_pid = pid;
      web_engine = web_engine || name.starts_with("WebKit");
      bus = bus || name == "dbus-daemon";
      if (name == "bash") continue;
      EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << name << "\n" << status;
    }
    ASSERT_NE(desk_pid, 0) << names_of(running);
    EXPECT_NE(desk_pid, run.pid()) << "with no session bus the program runs as the script's child";
    EXPECT_TRUE(web_engine) << names_of(running);
    EXPECT_TRUE(bus) << "a private session bus: " << names_of(running);

    // SIGUSR1 is the program's to absorb, not the web engine's: the window's
    // loop goes on and the page keeps calling.
    ::kill(desk_pid, SIGUSR1);
    const std::size_t calls = count_of(run.err(), "page call ");
    EXPECT_TRUE(common::testing::eventually([&] { return count_of(run.err(), "page call ") > calls + 2; }, kHangGuard,
                                            100ms))
        << "the page stopped calling after SIGUSR1";

    if (whole_group)
      run.signal_group(SIGINT);
    else
      run.signal(SIGINT);
    // Everything of the run goes well within this; the limit only guards against a hang.
    const auto code = run.wait(60s);
    ASSERT_TRUE(code.has_value()) << run.err();
    EXPECT_EQ(*code, 0) << run.err();
    EXPECT_EQ(in_order(run.err(), {"[shell] info: SIGINT received — exiting", "[shell] info: in-process engine stopped",
                                   "[shell] info: quarnel-desk exiting (code 0)"}),
              std::vector<std::string>{})
        << run.err();
    EXPECT_EQ(count_of(run.err(), "received — exiting"), 1u) << run.err();
    const auto left = wait_until_none_tagged(tag, kHangGuard);
    EXPECT_TRUE(left.empty()) << "left running: " << names_of(left);
    for (const auto& [pid, name] : left) ::kill(pid, SIGKILL);
    expect_no_sockets_left(run_dir / "pipe");
  }
}

}  // namespace
}  // namespace quarnel::shell
