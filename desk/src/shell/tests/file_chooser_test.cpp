// Files the operator saves and opens through the window's GTK chooser under
// a virtual display, the chooser driven with xdotool as a person would:
// a rule file exported and imported by the real commands over the shared
// state, and the page's own download (a CSV it made as a blob) saved where
// the operator typed, or not at all when the dialog is cancelled.
//
// GTK runs in a forked child (see gtk_window_test.cpp); this process plays
// the operator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "assetgen/asset_gen.h"
#include "commands/dispatcher.h"
#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "shell/app_context.h"
#include "shell/engine_state.h"
#include "shell/gtk_host.h"
#include "shell/initial_state.h"
#include "shell/page_downloads.h"
#include "shell/tests/xvfb.h"

namespace quarnel::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCsv = "first_seen,process\n1,\"a \"\"quoted\"\" name\"\n";

const std::string kPage =
    "<!doctype html><html><head><script src=\"/app.js\"></script></head><body><h1>files</h1></body></html>";
// Export the shell's rules as a rule file, open it again, then save a CSV
// the page made; a second CSV when the shell says "again".
const std::string kScript = R"js(
var shell = window.__QUARNEL_SHELL__;
function report(o) { return shell.invoke("report", o); }
function download(name, text) {
  var a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([text], {type: "text/csv"}));
  a.download = name;
  document.body.appendChild(a);
  a.click();
}
shell.listen("again", function () {
  download("quarnel-cancelled.csv", "x\n");
  report({downloading: 2});
});
shell.invoke("get_rules").then(function (rules) {
  var contents = JSON.stringify({v: 1, exported_at: 1765843200000, source_device: "local", rules: rules}, null, 2);
  return shell.invoke("export_rules_to_file",
                      {args: {default_name: "quarnel-rules-2026-12-16.qrules", contents: contents}})
    .then(function (saved) { return report({saved: saved, contents: contents}); });
}).then(function () {
  return shell.invoke("import_rules_from_file");
}).then(function (opened) {
  return report({opened: opened});
}).then(function () {
  download("quarnel-connections-1765843200000.csv", CSV);
  return report({downloading: 1});
}).catch(function (e) { report({failed: String(e)}); });
)js";

// How the window's downloads ended, as the window logs them.
constexpr std::string_view kSavedLine = "[shell] info: download saved to ";
constexpr std::string_view kNotSavedLine = "[shell] warn: download not saved: ";

// The window process. It runs until both downloads have ended (saved or
// cancelled, as the window logs them), or until the operator is done
// (`operator_done` reads end-of-file) and a grace has passed: a download
// still on its way when the operator has answered every chooser keeps the
// window up, so the window never quits under a chooser that is coming.
[[noreturn]] void chooser_child(const fs::path& root, const std::string& display, int operator_done) {
  testing::gtk_child_environment(root, display);
  fs::create_directories(root / "programdata");
  ::setenv("ProgramData", (root / "programdata").c_str(), 1);
  // The chooser opens in the working folder: a name typed without its
  // folder lands in the scratch folder, not in the source tree.
  if (::chdir(root.c_str()) != 0) ::_exit(7);
  common::testing::LogCapture log(common::LogLevel::Info);
  std::ofstream out(root / "seen.jsonl");

  const std::string script = "var CSV = " + nlohmann::json(std::string(kCsv)).dump() + ";\n" + kScript;
  auto generated = assetgen::generate_assets({{"/index.html", kPage}, {"/app.js", script}}, 1);
  if (!generated) ::_exit(3);
  auto view = assetgen::view_of(*generated);
  auto context = build_app_context(view->table);
  if (!context) ::_exit(4);

  EngineState state{initial_shell_state()};
  auto app = std::make_shared<AppHandle>();
  if (!state.app_handle().set(app)) ::_exit(6);
  std::mutex mu;
  std::vector<nlohmann::json> reports;
  // Commands run on the window's command threads: waiting here is theirs.
  UiInvoke invoke = [&](std::string_view command, std::string_view payload, commands::CommandReply reply) {
    if (command == "report") {
      std::lock_guard lock(mu);
      reports.push_back(nlohmann::json::parse(payload));
      reply(std::string("null"));
      return true;
    }
    reply(commands::dispatch_and_wait(state, command, payload));
    return true;
  };
  auto windows = start_gtk_window_system(*context, *app, invoke, GtkHostOptions{});
  if (!windows) {
    out << nlohmann::json{{"error", windows.error().full_text()}}.dump() << "\n";
    ::_exit(5);
  }
  app->set_window_system(*windows);
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> done_at;
  bool again = false;
  const auto download_ends = [&] {
    std::vector<std::string> ends;
    for (auto& line : log.lines())
      if (line.starts_with(kSavedLine) || line.starts_with(kNotSavedLine)) ends.push_back(std::move(line));
    return ends;
  };
  (*windows)->run_loop([&] {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    bool first_asked = false;
    for (const auto& r : reports) {
      if (r.contains("failed")) return true;
      first_asked = first_asked || r.value("downloading", 0) == 1;
    }
    // The second download once the first is on disk whole.
    if (first_asked && !again && common::testing::read_text_file(root / "out" / "connections.csv") == kCsv) {
      if (!app->emit("again", "null")) return true;
      again = true;
    }
    if (download_ends().size() >= 2) return true;
    pollfd done{operator_done, POLLIN, 0};
    if (!done_at && ::poll(&done, 1, 0) > 0) done_at = now;
    return (done_at && now - *done_at > 10s) || now - started > 300s;
  });
  for (const auto& r : reports) out << r.dump() << "\n";
  out << nlohmann::json{{"downloads", download_ends()}}.dump() << "\n";
  out.close();
  ::_exit(0);
}

// The operator at the chooser titled `title`: its name field takes `path`
// (the open dialog's location field first, Ctrl+L), then Enter; or Escape
// when `path` is empty. True when the dialog came and went.
//
// The keys are sent to this dialog's window, not to whichever has the
// keyboard. A chooser that has just mapped can drop keys that come before
// its fields are up, and then stays open: such a chooser is answered again
// (the field selected whole first, so the path replaces what it holds);
// keys addressed to it cannot reach the chooser that follows, which is
// another window.
bool answer_chooser(const std::string& display, const std::string& title, const std::string& path) {
  // The first one waits for WebKit's page, slow on a loaded machine.
  const std::string dialog = testing::wait_for_window(display, {"--name", "^" + title + "$"}, 120s);
  if (dialog.empty()) return false;
  const auto send = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin() + 2, {"--window", dialog});
    // Refused once the dialog has gone, which the loop below sees.
    testing::run_on_display(display, argv, true);
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The chooser maps, then takes the keyboard: let it settle first.
    std::this_thread::sleep_for(700ms);
    testing::run_on_display(display, {"xdotool", "windowfocus", "--sync", dialog}, true);
    if (path.empty()) {
      send({"xdotool", "key", "Escape"});
    } else {
      if (title == "Open") {
        // The location field is made on this key: keys before it is up are lost.
        send({"xdotool", "key", "ctrl+l"});
        std::this_thread::sleep_for(300ms);
      }
      send({"xdotool", "key", "ctrl+a"});
      send({"xdotool", "type", "--delay", "15", path});
      std::this_thread::sleep_for(300ms);
      send({"xdotool", "key", "Return"});
    }
    // Gone is this dialog's window gone: a search by title also fails when
    // a window it walks past is destroyed under it, which says nothing of
    // ours.
    for (int i = 0; i < 100; ++i) {
      if (!testing::window_exists(display, dialog)) return true;
      std::this_thread::sleep_for(100ms);
    }
  }
  return false;
}

TEST(FileChooser, ARuleFileExportedAndImportedAndThePagesDownloadsUnderXvfb) {
  testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  common::testing::ScratchDir scratch;
  const fs::path out = scratch.path() / "out";
  fs::create_directories(out);
  // Closed when the operator is done, answered or not.
  int done[2];
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[1]);
    chooser_child(scratch.path(), xvfb.display(), done[0]);
  }
  ::close(done[0]);

  const fs::path rules = out / "exported.qrules";
  const fs::path csv = out / "connections.csv";
  struct Step {
    std::string what, title, path;
  };
  // A chooser left unanswered would take the next step's keys: the steps
  // stop at the first that fails.
  std::string unanswered;
  for (const auto& step : std::vector<Step>{{"rule export", "Save", rules.string()},
                                            {"rule import", "Open", rules.string()},
                                            {"the page's download", "Save", csv.string()},
                                            {"a download cancelled", "Save", ""}}) {
    if (!answer_chooser(xvfb.display(), step.title, step.path)) {
      unanswered = step.what;
      break;
    }
  }
  ::close(done[1]);

  const auto status = testing::wait_or_kill(pid, 330s);
  // What the window process saw and what landed on disk: the reason for
  // any failure below.
  std::string story = "the window process saw:\n" + common::testing::read_text_file(scratch.path() / "seen.jsonl");
  story += "the files it wrote:\n";
  for (const auto& e : fs::recursive_directory_iterator(scratch.path())) {
    const auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".csv" || ext == ".qrules"))
      story += e.path().string() + " (" + std::to_string(e.file_size()) + " bytes)\n";
  }
  EXPECT_EQ(unanswered, "") << "the chooser of this step did not come or did not go\n" << story;
  ASSERT_TRUE(status.has_value()) << "the window process hung\n" << story;
  ASSERT_EQ(*status, 0) << story;
  std::vector<nlohmann::json> seen;
  std::ifstream in(scratch.path() / "seen.jsonl");
  for (std::string line; std::getline(in, line);) seen.push_back(nlohmann::json::parse(line));
  const auto find = [&](const char* key) -> const nlohmann::json* {
    for (const auto& s : seen)
      if (s.contains(key)) return &s;
    return nullptr;
  };
  ASSERT_FALSE(find("failed")) << story;
  const auto* saved = find("saved");
  ASSERT_TRUE(saved) << story;
  EXPECT_EQ((*saved)["saved"], (nlohmann::json{{"path", rules.string()}, {"contents", nullptr}}));
  const std::string contents = (*saved)["contents"].get<std::string>();
  EXPECT_EQ(common::testing::read_text_file(rules), contents);
  EXPECT_EQ(nlohmann::json::parse(contents)["rules"].size(), 3u) << "the three seed rules";
  const auto* opened = find("opened");
  ASSERT_TRUE(opened) << story;
  EXPECT_EQ((*opened)["opened"], (nlohmann::json{{"path", rules.string()}, {"contents", contents}}));

  EXPECT_EQ(common::testing::read_text_file(csv), kCsv) << story;
  // The first download saved where the operator said, the second ended
  // with the window's cancel.
  const auto* downloads = find("downloads");
  ASSERT_TRUE(downloads) << story;
  const auto ends = (*downloads)["downloads"].get<std::vector<std::string>>();
  ASSERT_EQ(ends.size(), 2u) << story;
  EXPECT_EQ(ends[0], std::string(kSavedLine) + "file://" + csv.string());
  EXPECT_TRUE(ends[1].starts_with(kNotSavedLine)) << ends[1];
  // The cancelled download left no file anywhere (WebKit's fallback would
  // be the download folder under HOME).
  std::vector<std::string> stray;
  for (const auto& e : fs::recursive_directory_iterator(scratch.path()))
    if (e.path().filename().string().starts_with("quarnel-cancelled")) stray.push_back(e.path().string());
  EXPECT_EQ(stray, std::vector<std::string>{});
}

// The dialog a download gets, and what its answers become.
class ScriptedDialog final : public os::FileDialogBackend {
 public:
  explicit ScriptedDialog(os::FileDialogAnswer answer) : answer_(std::move(answer)) {}
  os::FileDialogAnswer show(const os::FileDialogRequest& request) override {
    seen = request;
    return answer_;
  }
  std::optional<os::FileDialogRequest> seen;

 private:
  os::FileDialogAnswer answer_;
};

TEST(PageDownloads, TheDialogProposesThePagesNameAndItsExtension) {
  const auto filter = [](std::vector<std::pair<std::string_view, std::string_view>> entries) {
    return os::file_dialog_filter(entries);
  };
  struct Case {
    std::string_view suggested;
    std::string name, extension, filter;
  };
  const std::string all = filter({{"All files (*.*)", "*.*"}});
  const std::vector<Case> cases = {
      {"quarnel-connections-1.csv", "quarnel-connections-1.csv", "csv",
       filter({{"CSV files (*.csv)", "*.csv"}, {"All files (*.*)", "*.*"}})},
      {"My Profile.quarnelprofile", "My Profile.quarnelprofile", "quarnelprofile",
       filter({{"QUARNELPROFILE files (*.quarnelprofile)", "*.quarnelprofile"}, {"All files (*.*)", "*.*"}})},
      {"../../etc/passwd", "passwd", "", all},
      {"dir\\evil.json", "evil.json", "json", filter({{"JSON files (*.json)", "*.json"}, {"All files (*.*)", "*.*"}})},
      {"a\nb\x7f.txt", "a_b_.txt", "txt", filter({{"TXT files (*.txt)", "*.txt"}, {"All files (*.*)", "*.*"}})},
      {"", "download", "", all},
      {"..", "download", "", all},
      {".hidden", ".hidden", "", all},
      {"notes.", "notes.", "", all},
      {"x.tar gz", "x.tar gz", "", all},
      {"x.abcdefghijklmnopq", "x.abcdefghijklmnopq", "", all},  // 17 characters: not an extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suggested));
    const DownloadDialog d = download_dialog_for(c.suggested);
    EXPECT_EQ(d.default_name, c.name);
    EXPECT_EQ(d.default_extension, c.extension);
    EXPECT_EQ(d.filter, c.filter);
  }

  using Chosen = std::expected<std::optional<fs::path>, std::string>;
  ScriptedDialog typed_without_extension(std::string("/home/op/flows"));
  EXPECT_EQ(choose_download_destination(typed_without_extension, "flows.csv"),
            Chosen(std::optional<fs::path>("/home/op/flows.csv")));
  ASSERT_TRUE(typed_without_extension.seen);
  EXPECT_TRUE(typed_without_extension.seen->save);
  EXPECT_EQ(typed_without_extension.seen->default_name, std::optional<std::string>("flows.csv"));
  ScriptedDialog cancelled(os::FileDialogCancelled{});
  EXPECT_EQ(choose_download_destination(cancelled, "flows.csv"), Chosen(std::optional<fs::path>()));
  ScriptedDialog failed(os::FileDialogError{0x3002});
  EXPECT_EQ(choose_download_destination(failed, "flows.csv"),
            Chosen(std::unexpected(std::string("file dialog failed (CommDlgExtendedError=0x3002)"))));
}

TEST(PageDownloads, OnlyTheAssetOriginsBlobsAndDataUrlsAreSaves) {
  constexpr std::string_view origin = "quarnel-app://localhost";
  struct Case {
    std::string_view uri;
    bool save;
  };
  for (const auto& [uri, save] : std::vector<Case>{
           {"blob:quarnel-app://localhost/4f1c-77", true},
           {"data:text/csv;base64,YQ==", true},
           {"blob:quarnel-app://localhost.evil/4f1c", false},
           {"blob:https://evil.example/4f1c", false},
           {"blob:quarnel-app://localhost", false},
           {"quarnel-app://localhost/index.html", false},
           {"https://example.com/file.csv", false},
           {"javascript:alert(1)", false},
       }) {
    EXPECT_EQ(is_page_download(uri, origin), save) << uri;
  }
}

}  // namespace
}  // namespace quarnel::shell
