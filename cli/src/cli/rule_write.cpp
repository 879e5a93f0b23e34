#include "cli/rule_write.h"

#include <fmt/format.h>

#include "cli/run.h"

namespace quarnel::cli {

std::string make_cli_rule_id(std::chrono::system_clock::time_point now) {
  // The clock of the system this client was designed for counts in 100 ns
  // units: the identifier keeps that grain on every platform.
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return "cli-0";
  const auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return fmt::format("cli-{:x}", static_cast<std::uint64_t>(units) * 100);
}

std::string make_cli_rule_id() { return make_cli_rule_id(std::chrono::system_clock::now()); }

const common::RecordSpec<RulePortSpan>& record_spec(common::Tag<RulePortSpan>) {
  static const auto spec = common::RecordSpec<RulePortSpan>("RulePortSpan")
                               .field("end", &RulePortSpan::end)
                               .field("start", &RulePortSpan::start);
  return spec;
}

const common::RecordSpec<RuleAddBody>& record_spec(common::Tag<RuleAddBody>) {
  using R = RuleAddBody;
  static const auto spec = common::RecordSpec<R>("RuleAddBody")
                               .field("active", &R::active)
                               .field("domain", &R::domain)
                               .field("dst_port", &R::dst_port)
                               .field("id", &R::id)
                               .field("name", &R::name)
                               .field("priority", &R::priority)
                               .field("process_path", &R::process_path)
                               .field<common::WrittenText>("rule_type", &R::rule_type);
  return spec;
}

RuleAddBody build_rule_add_op(std::string_view id, std::string_view name, RuleActionArg action,
                              const std::optional<std::string>& domain, std::optional<std::uint16_t> port,
                              const std::optional<std::string>& process) {
  RuleAddBody rule;
  rule.domain = domain ? *domain : std::string("global");
  if (port) rule.dst_port = RulePortSpan{*port, *port};
  rule.id = std::string(id);
  rule.name = std::string(name);
  rule.process_path = process;
  rule.rule_type = action == RuleActionArg::allow ? "Allow" : "Block";
  return rule;
}

std::optional<wire::WriteOp> rule_write_op(const RulesCommand& command, std::string& id_out) {
  return std::visit(
      [&](const auto& c) -> std::optional<wire::WriteOp> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, rules_cmd::Add>) {
          id_out = make_cli_rule_id();
          wire::RuleAdd add;
          add.written = common::write_json(build_rule_add_op(id_out, c.name, c.action, c.domain, c.port, c.process));
          return add;
        } else if constexpr (std::is_same_v<T, rules_cmd::Delete>) {
          id_out = c.id;
          return wire::RuleDelete{c.id};
        } else if constexpr (std::is_same_v<T, rules_cmd::Enable>) {
          id_out = c.id;
          return wire::RuleSetActive{c.id, true};
        } else if constexpr (std::is_same_v<T, rules_cmd::Disable>) {
          id_out = c.id;
          return wire::RuleSetActive{c.id, false};
        } else {
          id_out.clear();
          return std::nullopt;  // `list` is a read
        }
      },
      command);
}

std::expected<void, transport::CliError> run_rule_write(Console& console, const RulesCommand& command, bool quiet,
                                                        const transport::BusyRetry& timing) {
  std::string id;
  const auto op = rule_write_op(command, id);
  if (!op) return std::unexpected(transport::CliError("`rules list` is not a write"));
  if (auto sent = transport::send_write_op(*op, timing); !sent) return std::unexpected(std::move(sent.error()));
  if (quiet) return {};
  static constexpr std::string_view verbs[] = {"", "added", "deleted", "enabled", "disabled"};
  console.out(fmt::format("rule '{}' {}\n", id, verbs[command.index()]));
  return {};
}

}  // namespace quarnel::cli
