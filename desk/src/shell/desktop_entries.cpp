#include "shell/desktop_entries.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/atomic_file.h"
#include "os/paths.h"

namespace quarnel::shell {
namespace fs = std::filesystem;

common::Result<std::string> desktop_exec_arg(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return common::fail("a control character cannot stand in a desktop entry's Exec");
    // Quoting rule: these four get a backslash inside the double quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The string rule applies on top: every backslash doubled; and "%" would
  // be a field code.
  std::string out;
  out.reserve(quoted.size() + 8);
  for (const char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

namespace {

common::Result<std::string> entry_text(const fs::path& program, std::string_view args_tail,
                                       std::string_view extra_lines) {
  auto exec = desktop_exec_arg(program.string());
  if (!exec) return std::unexpected(exec.error());
  std::string text = "[Desktop Entry]\nType=Application\nName=Quarnel\nComment=Host firewall\n";
  text += "Exec=";
  text += *exec;
  if (!args_tail.empty()) {
    text += ' ';
    text += args_tail;
  }
  text += "\n";
  text += extra_lines;
  return text;
}

common::Result<void> write_entry(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return common::fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  return common::write_file_atomic(path, text);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

common::Result<std::string> autostart_entry_text(const fs::path& program, std::string_view argument) {
  // The argument is ours ("--minimized"), yet it goes through the same quoting.
  auto arg = desktop_exec_arg(argument);
  if (!arg) return std::unexpected(arg.error());
  return entry_text(program, *arg, "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

common::Result<std::string> link_handler_entry_text(const fs::path& program) {
  return entry_text(program, "%u", "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/quarnel;\n");
}

std::string with_default_application(std::string_view mimeapps, std::string_view mime, std::string_view entry) {
  const std::string line = std::string(mime) + "=" + std::string(entry);
  std::vector<std::string> lines;
  {
    std::string cur;
    for (const char c : mimeapps) {
      if (c == '\n') {
        lines.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
  }
  const std::string key = std::string(mime) + "=";
  bool in_section = false, placed = false;
  std::ptrdiff_t section_end = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (!l.empty() && l.front() == '[') {
      if (in_section && section_end < 0) section_end = static_cast<std::ptrdiff_t>(i);
      in_section = (l == "[Default Applications]");
      continue;
    }
    if (in_section && l.starts_with(key)) {
      if (!placed) {
        lines[i] = line;
        placed = true;
      } else {
        lines[i].clear();  // a second key would be ambiguous
      }
    }
  }
  if (!placed) {
    bool has_section = false;
    for (const auto& l : lines) has_section = has_section || l == "[Default Applications]";
    if (!has_section) {
      if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
      lines.emplace_back("[Default Applications]");
      lines.push_back(line);
    } else {
      // After the section's last line (its end, or the end of the file).
      std::size_t at = section_end >= 0 ? static_cast<std::size_t>(section_end) : lines.size();
      while (at > 0 && lines[at - 1].empty()) --at;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

XdgAutostart::XdgAutostart(fs::path program, std::string argument)
    : program_(std::move(program)), argument_(std::move(argument)) {}

fs::path XdgAutostart::entry_path() const { return os::xdg_config_home() / "autostart" / kAutostartEntryName; }

common::Result<void> XdgAutostart::enable() {
  auto text = autostart_entry_text(program_, argument_);
  if (!text) return std::unexpected(text.error());
  return write_entry(entry_path(), *text);
}

common::Result<void> XdgAutostart::disable() {
  std::error_code ec;
  fs::remove(entry_path(), ec);
  if (ec) return common::fail("cannot remove " + entry_path().string() + ": " + ec.message());
  return {};
}

bool XdgAutostart::is_enabled() {
  std::error_code ec;
  if (!fs::is_regular_file(entry_path(), ec)) return false;
  // A session honours "Hidden=true" as switched off.
  return read_all(entry_path()).find("\nHidden=true") == std::string::npos;
}

common::Result<void> register_link_handler(const fs::path& program) {
  auto text = link_handler_entry_text(program);
  if (!text) return std::unexpected(text.error());
  if (auto w = write_entry(os::xdg_data_home() / "applications" / kLinkHandlerEntryName, *text); !w) return w;
  const fs::path list = os::xdg_config_home() / "mimeapps.list";
  const std::string updated = with_default_application(read_all(list), kLinkMimeType, kLinkHandlerEntryName);
  return write_entry(list, updated);
}

}  // namespace quarnel::shell
