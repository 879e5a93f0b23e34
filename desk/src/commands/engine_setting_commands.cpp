#include "commands/engine_setting_commands.h"

#include "commands/command_json.h"
#include "commands/setting_commands.h"
#include "commands/store_write.h"
#include "common/json_writer.h"

namespace quarnel::commands {
namespace {

std::string settings_json(const state::EngineSettings& settings) {
  common::JsonWriter out;
  state::serialize_engine_settings(settings, out);
  return out.take();
}

// Every switch the settings mirror in a marker file, as `settings` has them.
std::optional<std::string> write_switch_markers(CommandHost& host, const state::EngineSettings& settings,
                                                bool write_files) {
  auto unsaved = host.write_capture_markers(settings.terminate_on_block_enabled, settings.capture_all_ip_enabled,
                                            settings.capture_loopback_enabled, write_files);
  return all_unsaved(std::move(unsaved), host.write_deep_inspection_marker(settings.deep_inspection_enabled, write_files));
}

}  // namespace

CommandAnswer handle_get_engine_settings(CommandHost& host, const Invocation&) {
  return settings_json(host.with_shell([](ShellView& shell) { return shell.settings; }));
}

CommandAnswer handle_reset_engine_settings(CommandHost& host, const Invocation&) {
  auto settings = host.with_shell([](ShellView& shell) {
    shell.settings = state::default_engine_settings();
    shell.active_profile_id.reset();
    return shell.settings;
  });
  // The switches outside the record follow it back to the defaults; their
  // markers only once settings.json holds the defaults, so a failed save
  // leaves the disk as it was.
  auto unsaved = host.commit_shell_settings(settings, std::nullopt);
  const bool saved = !unsaved;
  unsaved = all_unsaved(std::move(unsaved), write_switch_markers(host, settings, saved));
  return unless_unsaved(unsaved, settings_json(settings));
}

CommandAnswer handle_set_persistent_blocks(CommandHost& host, state::SetPersistentBlocksArgs args) {
  return commit_settings_change(host, [&](state::EngineSettings& s) { s.persistent_blocks_enabled = args.enabled; });
}

CommandAnswer handle_set_capture_handling(CommandHost& host, state::SetCaptureHandlingArgs args) {
  return commit_settings_change(
      host,
      [&](state::EngineSettings& s) {
        s.terminate_on_block_enabled = args.terminate_on_block;
        s.capture_all_ip_enabled = args.capture_all_ip;
        s.capture_loopback_enabled = args.capture_loopback;
      },
      [&](const state::EngineSettings&, bool write_files) {
        return host.write_capture_markers(args.terminate_on_block, args.capture_all_ip, args.capture_loopback,
                                          write_files);
      });
}

CommandAnswer handle_set_deep_inspection(CommandHost& host, state::SetDeepInspectionArgs args) {
  return commit_settings_change(
      host, [&](state::EngineSettings& s) { s.deep_inspection_enabled = args.enabled; },
      [&](const state::EngineSettings&, bool write_files) {
        return host.write_deep_inspection_marker(args.enabled, write_files);
      });
}

}  // namespace quarnel::commands
