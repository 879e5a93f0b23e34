#include "commands/classify_domain_command.h"

#include <algorithm>

#include "commands/command_json.h"
#include "commands/domain_list_commands.h"
#include "common/utf8.h"
#include "common/written_record.h"
#include "dns/domain_set.h"

namespace quarnel::commands {
namespace {

// The name and each parent domain, down to the last label alone.
template <typename Fn>
bool any_suffix(std::string_view name, Fn&& matches) {
  for (;;) {
    if (matches(name)) return true;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
  }
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return any_suffix(name, [&](std::string_view suffix) { return std::find(list.begin(), list.end(), suffix) != list.end(); });
}

}  // namespace

DomainClassification classify_with_engine(dns::BlocklistResolver& resolver, std::string_view name) {
  if (dns::blocklist_contains_domain(*resolver.allow_list, name)) return {"allowlisted", std::nullopt};
  if (dns::blocklist_contains_domain(*resolver.user_list, name) ||
      dns::blocklist_contains_domain(*resolver.remote_list, name))
    return {"blocked-custom", std::nullopt};
  {
    auto categories = resolver.categories.lock();
    for (const auto& c : *categories) {
      if (c.enabled && c.domains && dns::blocklist_contains_domain(*c.domains, name))
        return {"blocked-category", c.id};
    }
  }
  return {"allowed", std::nullopt};
}

DomainClassification classify_with_lists(const std::vector<std::string>& allowlist,
                                         const std::vector<std::string>& user_blocklist, std::string_view name) {
  if (listed(allowlist, name)) return {"allowlisted", std::nullopt};
  if (listed(user_blocklist, name)) return {"blocked-custom", std::nullopt};
  return {"unknown", std::nullopt};
}

CommandAnswer handle_classify_domain(CommandHost& host, state::DomainArgs args) {
  const std::string name = normalize_domain_arg(args.domain);
  if (name.empty() || !is_valid_domain(name))
    return std::unexpected("invalid domain: '" + common::quoted_excerpt(args.domain) + "'");

  DomainClassification verdict;
  if (auto engine = host.engine_dns_blocklist()) {
    verdict = classify_with_engine(*engine, name);
  } else {
    verdict = host.with_shell(
        [&](ShellView& shell) { return classify_with_lists(shell.dns_allowlist, shell.user_blocklist, name); });
  }
  static constexpr auto fields = common::field_list(common::record_field("decision", &DomainClassification::decision),
                                                    common::record_field("category", &DomainClassification::category));
  static const auto spec = common::written_record_spec<DomainClassification>("DomainClassification", fields);
  return common::written_json(spec, verdict);
}

}  // namespace quarnel::commands
