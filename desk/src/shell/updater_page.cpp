#include "shell/updater_page.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "common/json_writer.h"
#include "common/thread.h"
#include "shell/app_host.h"
#include "shell/update_channel.h"
#include "shell/updater.h"

namespace quarnel::shell {

namespace {

constexpr std::string_view kPrefix = "plugin:updater|";
enum class Op { check, download, install, download_and_install };

std::optional<Op> op_of(std::string_view key) {
  if (!key.starts_with(kPrefix)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  if (key == "check") return Op::check;
  if (key == "download") return Op::download;
  if (key == "install") return Op::install;
  if (key == "download_and_install") return Op::download_and_install;
  return std::nullopt;
}

std::string json_text_or_null(const std::optional<std::string>& text) {
  if (!text) return "null";
  std::string out;
  common::append_json_string(out, *text);
  return out;
}

}  // namespace

struct UpdaterPageCalls::State {
  std::shared_ptr<AppHandle> app;
  AbortFlag abort = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  bool busy = false;
  std::optional<Update> update;
  std::optional<std::string> package;  // verified bytes of `update`

  commands::CommandAnswer check(const std::string& channel) {
    auto updater = build_channel_updater(*app, channel);
    if (!updater) return std::unexpected(std::move(updater.error()));
    auto offered = updater->check(abort);
    if (!offered) return std::unexpected(std::move(offered.error()));
    std::lock_guard lock(mu);
    update = std::move(*offered);
    package.reset();
    if (!update) return std::string("null");
    std::string out = "{\"version\":";
    common::append_json_string(out, update->version());
    out += ",\"currentVersion\":";
    common::append_json_string(out, updater->current_version().text());
    out += ",\"notes\":" + json_text_or_null(update->notes());
    out += ",\"date\":" + json_text_or_null(update->date_text());
    return out + "}";
  }

  commands::CommandAnswer download() {
    std::optional<Update> held;
    {
      std::lock_guard lock(mu);
      held = update;
    }
    if (!held) return std::unexpected(std::string("no update is offered: check for one first"));
    UpdateProgressSteps steps;
    auto bytes = held->download(
        [&](std::size_t n, std::uint64_t total) {
          if (auto p = steps.chunk(n, total)) (void)app->emit("update-progress", update_progress_payload(*p));
        },
        abort);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::lock_guard lock(mu);
    package = std::move(*bytes);
    return std::string("null");
  }

  commands::CommandAnswer install() {
    std::optional<Update> held;
    std::optional<std::string> bytes;
    {
      std::lock_guard lock(mu);
      held = update;
      bytes = std::move(package);
      package.reset();
    }
    if (!held || !bytes) return std::unexpected(std::string("no update has been downloaded"));
    auto done = held->install(*bytes);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::string("null");
  }

  commands::CommandAnswer run(Op op, const std::string& channel) {
    switch (op) {
      case Op::check: return check(channel);
      case Op::download: return download();
      case Op::install: return install();
      case Op::download_and_install: {
        auto got = download();
        if (!got) return got;
        return install();
      }
    }
    return std::unexpected(std::string("unknown updater operation"));
  }
};

UpdaterPageCalls::UpdaterPageCalls(std::shared_ptr<AppHandle> app) : state_(std::make_shared<State>()) {
  state_->app = std::move(app);
}

UpdaterPageCalls::~UpdaterPageCalls() { state_->abort->store(true); }

bool UpdaterPageCalls::handles(std::string_view key) { return op_of(key).has_value(); }

bool UpdaterPageCalls::call(std::string_view key, std::string_view payload, commands::CommandReply reply) {
  const auto op = op_of(key);
  if (!op) return false;
  std::string channel;
  const nlohmann::json args = nlohmann::json::parse(payload.empty() ? std::string_view("{}") : payload, nullptr, false);
  if (args.is_object()) {
    if (const auto it = args.find("channel"); it != args.end() && it->is_string()) channel = it->get<std::string>();
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->busy) {
      reply(std::unexpected(std::string("an update operation is already running")));
      return true;
    }
    state_->busy = true;
  }
  std::thread([state = state_, op = *op, channel = std::move(channel), reply = std::move(reply)] {
    common::set_thread_name("updater");
    auto answer = state->run(op, channel);
    {
      std::lock_guard lock(state->mu);
      state->busy = false;
    }
    reply(std::move(answer));
  }).detach();
  return true;
}

}  // namespace quarnel::shell
