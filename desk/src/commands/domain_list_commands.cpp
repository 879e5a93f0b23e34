#include "commands/domain_list_commands.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "commands/command_json.h"
#include "commands/store_lock.h"
#include "commands/store_write.h"
#include "common/ascii.h"
#include "common/log.h"
#include "common/utf8.h"
#include "state/desktop_stores.h"

namespace quarnel::commands {
namespace {

enum class DomainList { user_blocklist, dns_allowlist };

std::vector<std::string>& list_of(ShellView& shell, DomainList which) {
  return which == DomainList::user_blocklist ? shell.user_blocklist : shell.dns_allowlist;
}

void push_to_engine(CommandHost& host, DomainList which, const std::vector<std::string>& list) {
  if (which == DomainList::user_blocklist) {
    host.set_engine_user_blocklist(list);
  } else {
    host.set_engine_allowlist(list);
  }
}

bool is_label_char(char c) { return common::is_ascii_alnum(c) || c == '-'; }

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
  return common::is_ascii_alnum(label.front()) && common::is_ascii_alnum(label.back());
}

CommandAnswer get_list(CommandHost& host, DomainList which) {
  auto copy = host.with_shell([&](ShellView& shell) { return list_of(shell, which); });
  return json_string_list(copy);
}

CommandAnswer append(CommandHost& host, const state::DomainArgs& args, DomainList which) {
  const std::string name = normalize_domain_arg(args.domain);
  if (!is_valid_domain(name)) return std::unexpected("invalid domain: '" + common::quoted_excerpt(args.domain) + "'");
  std::vector<std::string> copy;
  {
    // The engine takes the lists in the order they were changed: a copy
    // taken before another edit is never installed after it.
    std::lock_guard held(store_lock(StoreFile::dns_lists_engine));
    copy = host.with_shell([&](ShellView& shell) {
      auto& list = list_of(shell, which);
      if (std::find(list.begin(), list.end(), name) == list.end()) {
        list.push_back(name);
        std::sort(list.begin(), list.end());
      }
      return list;
    });
    // The engine and the file are refreshed even when the name was present,
    // so a set or file that drifted is put right by any edit.
    push_to_engine(host, which, copy);
  }
  return unless_unsaved(save_dns_lists(host), json_string_list(copy));
}

CommandAnswer remove(CommandHost& host, const state::DomainArgs& args, DomainList which) {
  const std::string name = normalize_domain_arg(args.domain);
  std::vector<std::string> copy;
  {
    std::lock_guard held(store_lock(StoreFile::dns_lists_engine));
    copy = host.with_shell([&](ShellView& shell) {
      auto& list = list_of(shell, which);
      std::erase(list, name);
      return list;
    });
    push_to_engine(host, which, copy);
  }
  return unless_unsaved(save_dns_lists(host), json_string_list(copy));
}

}  // namespace

std::string normalize_domain_arg(std::string_view text) {
  return common::ascii_lowercase(common::trim_unicode_space(text));
}

bool is_valid_domain(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.find("://") != std::string_view::npos) return false;
  if (name.find_first_of(std::string_view(":/\0 \t", 5)) != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (!is_valid_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::string> save_dns_lists(CommandHost& host) {
  if (!host.app_ready()) return std::nullopt;
  // The copy is taken and written under the file's lock, so the last write
  // always carries every change made before it.
  std::lock_guard held(store_lock(StoreFile::dns_lists));
  struct Copy {
    std::vector<std::string> blocklist;
    std::vector<std::string> allowlist;
    std::vector<state::PersistedCategoryToggle> categories;
  };
  auto copy = host.with_shell([](ShellView& shell) {
    Copy lists{shell.user_blocklist, shell.dns_allowlist, {}};
    for (const auto& c : shell.blocklist_categories) lists.categories.push_back({c.id, c.enabled});
    return lists;
  });
  const auto now_ms = static_cast<std::uint64_t>(host.clock().wall_ns() / 1'000'000);
  auto saved = state::save_dns_lists(std::move(copy.blocklist), std::move(copy.allowlist),
                                     std::move(copy.categories), now_ms);
  if (!saved) {
    common::log(common::LogLevel::Error, kDnsListsPersistTarget,
                "save_dns_lists failed ({}); DNS lists will not survive restart", saved.error().text());
    return store_not_written("dns-lists.json", saved.error().text());
  }
  return std::nullopt;
}

CommandAnswer handle_get_user_blocklist(CommandHost& host, const Invocation&) {
  return get_list(host, DomainList::user_blocklist);
}
CommandAnswer handle_append_user_blocklist(CommandHost& host, state::DomainArgs args) {
  return append(host, args, DomainList::user_blocklist);
}
CommandAnswer handle_remove_user_blocklist(CommandHost& host, state::DomainArgs args) {
  return remove(host, args, DomainList::user_blocklist);
}
CommandAnswer handle_get_dns_allowlist(CommandHost& host, const Invocation&) {
  return get_list(host, DomainList::dns_allowlist);
}
CommandAnswer handle_append_dns_allowlist(CommandHost& host, state::DomainArgs args) {
  return append(host, args, DomainList::dns_allowlist);
}
CommandAnswer handle_remove_dns_allowlist(CommandHost& host, state::DomainArgs args) {
  return remove(host, args, DomainList::dns_allowlist);
}

}  // namespace quarnel::commands
