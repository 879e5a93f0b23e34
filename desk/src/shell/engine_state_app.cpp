// The shared state's answers about the application itself: its windows and
// launch-at-login component as the commands see them, the program's facts,
// and the update channel over the desktop's updater.
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <utility>

#include "common/log.h"
#include "os/paths.h"
#include "shell/app_host.h"
#include "shell/engine_state.h"
#include "shell/update_channel.h"
#include "shell/updater.h"

namespace quarnel::shell {
namespace {

class WindowOfApp final : public commands::HostWindow {
 public:
  explicit WindowOfApp(std::shared_ptr<AppWindow> window) : window_(std::move(window)) {}
  common::Result<void> show() override { return window_->show(); }
  common::Result<void> unminimize() override { return window_->unminimize(); }
  common::Result<void> set_focus() override { return window_->set_focus(); }
  common::Result<void> set_zoom(double factor) override { return window_->set_zoom(factor); }

 private:
  std::shared_ptr<AppWindow> window_;
};

class AutostartOfApp final : public commands::HostAutostart {
 public:
  explicit AutostartOfApp(std::shared_ptr<AutostartSwitch> component) : component_(std::move(component)) {}
  common::Result<void> enable() override { return component_->enable(); }
  common::Result<void> disable() override { return component_->disable(); }
  common::Result<bool> is_enabled() override { return component_->is_enabled(); }

 private:
  std::shared_ptr<AutostartSwitch> component_;
};

AbortFlag never_aborted() { return std::make_shared<std::atomic<bool>>(false); }

class OfferOfUpdater final : public commands::OfferedUpdate {
 public:
  explicit OfferOfUpdater(Update update) : update_(std::move(update)) {}
  std::string version() const override { return update_.version(); }
  std::optional<std::string> notes() const override { return update_.notes(); }
  std::optional<std::string> date_text() const override {
    if (!update_.date()) return std::nullopt;
    return release_date_text(*update_.date());
  }
  std::expected<std::string, std::string> download(const ChunkFn& on_chunk) override {
    return update_.download(on_chunk, never_aborted());
  }
  std::expected<void, std::string> install(std::string_view package) override { return update_.install(package); }

 private:
  Update update_;
};

class ChannelOfUpdater final : public commands::UpdateChannel {
 public:
  explicit ChannelOfUpdater(Updater updater) : updater_(std::move(updater)) {}
  std::expected<std::unique_ptr<commands::OfferedUpdate>, std::string> check() override {
    auto offered = updater_.check(never_aborted());
    if (!offered) return std::unexpected(std::move(offered.error()));
    if (!*offered) return std::unique_ptr<commands::OfferedUpdate>();
    return std::make_unique<OfferOfUpdater>(std::move(**offered));
  }

 private:
  Updater updater_;
};

}  // namespace

std::shared_ptr<commands::HostWindow> EngineState::window(std::string_view label) {
  const auto* app = app_.get();
  if (app == nullptr || !*app) return nullptr;
  auto window = (*app)->window(label);
  if (!window) return nullptr;
  return std::make_shared<WindowOfApp>(std::move(window));
}

std::vector<std::shared_ptr<commands::HostWindow>> EngineState::webview_windows() {
  std::vector<std::shared_ptr<commands::HostWindow>> out;
  const auto* app = app_.get();
  if (app == nullptr || !*app) return out;
  // Every window of this application shows the page in a web view.
  for (auto& window : (*app)->windows()) out.push_back(std::make_shared<WindowOfApp>(std::move(window)));
  return out;
}

std::shared_ptr<commands::HostAutostart> EngineState::autostart() {
  const auto* app = app_.get();
  if (app == nullptr || !*app) return nullptr;
  auto component = (*app)->autostart();
  if (!component) return nullptr;
  return std::make_shared<AutostartOfApp>(std::move(component));
}

common::Result<std::filesystem::path> EngineState::executable_path() {
  auto exe = os::own_executable_path();
  if (!exe) return common::fail("the running program's file is unknown");
  return *exe;
}

common::Result<std::filesystem::path> EngineState::resource_dir() {
  const auto* app = app_.get();
  if (app == nullptr || !*app) return common::fail("the application has not been set up yet");
  return (*app)->resource_dir();
}

os::ProcessLauncher& EngineState::launcher() {
  static os::PosixProcessLauncher launcher;
  return launcher;
}

void EngineState::request_exit(int code) {
  const auto* app = app_.get();
  if (app == nullptr || !*app) {
    LOG_WARN(kShellLogTarget, "exit requested before the application was set up; ignored");
    return;
  }
  (*app)->exit(code);
}

std::expected<std::unique_ptr<commands::UpdateChannel>, std::string> EngineState::update_channel(
    std::string_view channel) {
  const auto* app = app_.get();
  if (app == nullptr || !*app) return std::unexpected(std::string("updater init failed: the application has not been set up yet"));
  auto updater = build_channel_updater(**app, channel);
  if (!updater) return std::unexpected(std::move(updater.error()));
  return std::make_unique<ChannelOfUpdater>(std::move(*updater));
}

std::optional<std::string> EngineState::pinned_release_certificate() {
  const auto* app = app_.get();
  if (app == nullptr || !*app) return std::nullopt;
  const auto config = (*app)->updater();
  if (!config) return std::nullopt;
  const auto settings = nlohmann::json::parse(config->settings_json, nullptr, false);
  if (!settings.is_object()) return std::nullopt;
  const auto pin = settings.find(kReleaseCertPinKey);
  if (pin == settings.end() || !pin->is_string()) return std::nullopt;
  return pin->get<std::string>();
}

}  // namespace quarnel::shell
