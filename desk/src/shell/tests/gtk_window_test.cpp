// The real window under a virtual display: WebKitGTK shows a page from an
// asset table made here, the bridge carries a command there and back, an
// event reaches the page as data, an inline script whose hash is stale is
// blocked, a subframe gets no bridge and its own messages are refused, and
// the window is on screen (a screenshot that is not blank).
//
// GTK runs in a forked child (GTK cannot be started twice, and the child
// ends with _exit, so GTK's process-lifetime allocations are no leak
// report); it writes what it saw into the scratch folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assetgen/asset_gen.h"
#include "common/log.h"
#include "common/testing/scratch.h"
#include "shell/app_context.h"
#include "shell/gtk_host.h"
#include "shell/tests/xvfb.h"

namespace quarnel::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kHostileEvent = "</script><b>\u2028\"'\\";

const std::string kWindowPage =
    "<!doctype html><html><head><script>window.__QUARNEL_SHELL__.invoke(\"report\", {inline: true});</script>"
    "<script src=\"/app.js\"></script></head><body style=\"background:#c03010;margin:0\">"
    "<h1 style=\"color:#fff;font-size:90px\">Quarnel under test</h1><iframe src=\"/frame.html\"></iframe></body></html>";
// A frame of the page's own origin: it gets no bridge of its own, and a
// message it posts to the handler itself (without the run's token) is
// refused; it can only say so through its parent.
const std::string kFramePage = "<!doctype html><html><head><script src=\"/frame.js\"></script></head><body></body></html>";
const std::string kFrameScript = R"js(
var own = typeof window.__QUARNEL_SHELL__;
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarnel;
if (handler) {
  handler.postMessage(JSON.stringify({c: "report", p: {direct: "no token"}})).catch(function () {});
  handler.postMessage(JSON.stringify({t: "0", c: "report", p: {direct: "guessed token"}})).catch(function () {});
}
parent.__QUARNEL_SHELL__.invoke("report", {frame_bridge: own, frame_handler: !!handler});
)js";
const std::string kWindowScript = R"js(
var shell = window.__QUARNEL_SHELL__;
shell.listen("ping", function (p) { shell.invoke("report", {event: p}); });
shell.invoke("echo", {args: {text: "x"}}).then(function (v) {
  return shell.invoke("report", {echo: v});
}).then(function () {
  return shell.invoke("no_such_command");
}).catch(function (e) {
  shell.invoke("report", {rejected: String(e)});
});
shell.invoke("plugin:window|set_title", {value: "x"}).catch(function (e) { shell.invoke("report", {refused: String(e)}); });
shell.invoke("plugin:app|name").then(function (n) { shell.invoke("report", {name: n}); });
shell.listen("raw", function (p) { shell.invoke("report", {raw_event: p}); });
shell.invoke("bytes").then(function (v) { shell.invoke("report", {bytes: v}); },
                           function (e) { shell.invoke("report", {bytes_failed: String(e)}); });
shell.invoke("bytes_error").catch(function (e) { shell.invoke("report", {bytes_error: String(e)}); });
)js";
// The reports the page and its frame send, each named by one of its keys.
const std::vector<std::vector<std::string_view>> kAwaitedReports = {
    {"echo"}, {"event"}, {"rejected"}, {"refused"}, {"name"}, {"frame_bridge"}, {"bytes", "bytes_failed"},
    {"bytes_error"}, {"raw_event"}};
// Text that is not UTF-8, as a crash report's file name can be.
const std::string kNotUtf8 = "crash-\xff\xfe\xc0.txt";
const std::string kAsShown = "crash-\uFFFD\uFFFD\uFFFD.txt";

// Runs `argv` and waits for it.
int run_program(std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// The body of the child: everything GTK.
[[noreturn]] void window_child(const fs::path& root, const std::string& display) {
  testing::gtk_child_environment(root, display);

  std::ofstream out(root / "seen.jsonl");
  auto generated = assetgen::generate_assets(
      {{"/index.html", kWindowPage}, {"/app.js", kWindowScript}, {"/frame.html", kFramePage}, {"/frame.js", kFrameScript}}, 1);
  if (!generated) ::_exit(3);
  // The inline script changed after its hash was taken.
  for (auto& [page, hashes] : generated->page_hashes)
    if (page == "/index.html") hashes = {assetgen::script_hash_source("window.old = 1;")};
  auto view = assetgen::view_of(*generated);
  auto context = build_app_context(view->table);
  if (!context) ::_exit(4);

  AppHandle app;
  std::mutex mu;
  std::vector<nlohmann::json> reports;
  UiInvoke invoke = [&](std::string_view command, std::string_view payload, commands::CommandReply reply) {
    if (command == "echo") {
      // Answered from another thread, as async commands are.
      std::thread([reply, p = std::string(payload)] { reply(p); }).detach();
      return true;
    }
    if (command == "bytes" || command == "bytes_error") {
      const std::string json = "\"" + kNotUtf8 + "\"";
      reply(command == "bytes" ? commands::CommandAnswer(json) : commands::CommandAnswer(std::unexpected(kNotUtf8)));
      return true;
    }
    if (command == "report") {
      std::lock_guard lock(mu);
      reports.push_back(nlohmann::json::parse(payload));
      reply(std::string("null"));
      return true;
    }
    return false;
  };
  // At debug level the web engine writes the page's console out, on the
  // standard error its processes inherit: kept, with this child's log.
  common::Logger::instance().set_min_level(common::LogLevel::Debug);
  if (const int console = ::open((root / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); console >= 0)
    ::dup2(console, 2);
  auto windows = start_gtk_window_system(*context, app, invoke, GtkHostOptions{});
  if (!windows) {
    out << nlohmann::json{{"error", windows.error().full_text()}}.dump() << "\n";
    ::_exit(5);
  }
  app.set_window_system(*windows);
  // Events from the first moment on, before the page is there: they wait
  // for it rather than fail in the empty document the view starts with.
  for (int i = 0; i < 20; ++i) (void)app.emit("early", "{}");
  const auto started = std::chrono::steady_clock::now();
  bool pinged = false, shot = false;
  (*windows)->run_loop([&] {
    std::lock_guard lock(mu);
    const auto seen = [&](std::string_view key) {
      for (const auto& r : reports)
        if (r.contains(key)) return true;
      return false;
    };
    const bool echo = seen("echo"), event = seen("event");
    if (echo && !pinged) {
      pinged = true;
      std::string payload;
      payload = nlohmann::json(std::string(kHostileEvent)).dump();
      (void)app.emit("raw", "\"" + kNotUtf8 + "\"");
      (void)app.emit("ping", payload);
    }
    if (event && !shot) {
      shot = true;
      out << nlohmann::json{{"xwd", run_program({"xwd", "-root", "-silent", "-display", display, "-out", (root / "shot.xwd").string()})}}.dump() << "\n";
    }
    // Done once every report the page sends has come. A script that must
    // not run (the stale inline one) or a message that must be refused (the
    // frame's own) would have reported before them: the page sends in order.
    bool all = shot;
    for (const auto& any_of : kAwaitedReports) {
      bool one = false;
      for (const auto key : any_of) one = one || seen(key);
      all = all && one;
    }
    // The limit only guards against a page that hangs: a loaded machine
    // takes many seconds to bring a web view up.
    return all || std::chrono::steady_clock::now() - started > 180s;
  });
  for (const auto& r : reports) out << r.dump() << "\n";
  out.close();
  ::_exit(0);
}

// Distinct byte values in the image part of an xwd dump: a blank screen has
// one or two.
std::size_t distinct_pixel_bytes(const fs::path& xwd) {
  const std::string bytes = common::testing::read_text_file(xwd);
  if (bytes.size() < 4) return 0;
  const std::size_t header = (std::size_t(std::uint8_t(bytes[0])) << 24) | (std::size_t(std::uint8_t(bytes[1])) << 16) |
                             (std::size_t(std::uint8_t(bytes[2])) << 8) | std::uint8_t(bytes[3]);
  bool seen[256] = {};
  std::size_t n = 0;
  for (std::size_t i = header + 256 * 12; i < bytes.size(); ++i)
    if (!seen[std::uint8_t(bytes[i])]) seen[std::uint8_t(bytes[i])] = true, ++n;
  return n;
}

TEST(GtkWindow, PageCommandsEventsPolicyAndPixels) {
  testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  common::testing::ScratchDir scratch;
  const pid_t pid = ::fork();
  if (pid == 0) window_child(scratch.path(), xvfb.display());
  // The child gives up after three minutes on its own; past four, it hangs.
  const auto status = testing::wait_or_kill(pid, 240s);
  ASSERT_TRUE(status.has_value()) << "the window process hung";
  ASSERT_EQ(*status, 0) << common::testing::read_text_file(scratch.path() / "seen.jsonl");

  std::vector<nlohmann::json> seen;
  std::ifstream in(scratch.path() / "seen.jsonl");
  for (std::string line; std::getline(in, line);) seen.push_back(nlohmann::json::parse(line));
  const auto find = [&](const char* key) -> const nlohmann::json* {
    for (const auto& s : seen)
      if (s.contains(key)) return &s[key];
    return nullptr;
  };
  ASSERT_TRUE(find("echo")) << ::testing::PrintToString(seen.size());
  EXPECT_EQ(*find("echo"), (nlohmann::json{{"args", {{"text", "x"}}}}));
  ASSERT_TRUE(find("event"));
  EXPECT_EQ(find("event")->get<std::string>(), kHostileEvent);
  ASSERT_TRUE(find("rejected"));
  EXPECT_EQ(find("rejected")->get<std::string>(), "Command no_such_command not found");
  ASSERT_TRUE(find("refused"));  // a window operation the grant leaves out
  ASSERT_TRUE(find("name"));
  EXPECT_EQ(find("name")->get<std::string>(), "Quarnel");
  EXPECT_FALSE(find("inline")) << "an inline script with a stale hash ran";
  ASSERT_TRUE(find("frame_bridge")) << "the frame did not run";
  EXPECT_EQ(find("frame_bridge")->get<std::string>(), "undefined") << "the bridge is the top frame's alone";
  ASSERT_TRUE(find("frame_handler"));
  EXPECT_TRUE(find("frame_handler")->get<bool>()) << "the frame reaches the handler, so its refusal is the shell's";
  EXPECT_FALSE(find("direct")) << "a message without the run's token was taken";
  // Bytes that are not UTF-8 arrive as U+FFFD, in an answer, an error and
  // an event, and the call settles.
  ASSERT_TRUE(find("bytes")) << (find("bytes_failed") ? find("bytes_failed")->dump() : "the call never settled");
  EXPECT_EQ(find("bytes")->get<std::string>(), kAsShown);
  ASSERT_TRUE(find("bytes_error"));
  EXPECT_EQ(find("bytes_error")->get<std::string>(), kAsShown);
  ASSERT_TRUE(find("raw_event"));
  EXPECT_EQ(find("raw_event")->get<std::string>(), kAsShown);
  const std::string console = common::testing::read_text_file(scratch.path() / "console.txt");
  EXPECT_EQ(console.find("CONSOLE JS ERROR"), std::string::npos) << console;
  ASSERT_TRUE(find("xwd"));
  EXPECT_EQ(find("xwd")->get<int>(), 0);
  EXPECT_GT(distinct_pixel_bytes(scratch.path() / "shot.xwd"), 8u);
}

}  // namespace
}  // namespace quarnel::shell
