// `rules add`, `rules delete`, `rules enable` and `rules disable`: one write
// operation each over the engine service's authenticated write pipe.
//
// The client checks nothing the parser did not: whatever the service
// refuses comes back as its own message with exit status 1. A new rule's
// identifier is "cli-" and the wall clock in 100 ns units since 1970, as
// nanoseconds in lower-case hexadecimal; it carries no other uniqueness.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar.h"
#include "common/typed_read.h"
#include "common/written_text.h"
#include "transport/pipe_transport.h"
#include "wire/control_msg.h"

namespace quarnel::cli {

class Console;

// "cli-<hex ns>" for a wall-clock reading; "cli-0" before 1970.
std::string make_cli_rule_id(std::chrono::system_clock::time_point now);
std::string make_cli_rule_id();

// The engine rule object of `rules add`: eight keys, declared (and so
// written) in ascending order; dst_port and process_path are null when not
// given.
struct RulePortSpan {
  std::uint16_t end = 0;
  std::uint16_t start = 0;
};
struct RuleAddBody {
  bool active = true;
  std::string domain;  // "global" when none was given
  std::optional<RulePortSpan> dst_port;
  std::string id;
  std::string name;
  std::uint32_t priority = 100;
  std::optional<std::string> process_path;
  std::string_view rule_type;  // "Allow" or "Block"
};
const common::RecordSpec<RulePortSpan>& record_spec(common::Tag<RulePortSpan>);
const common::RecordSpec<RuleAddBody>& record_spec(common::Tag<RuleAddBody>);

RuleAddBody build_rule_add_op(std::string_view id, std::string_view name, RuleActionArg action,
                                 const std::optional<std::string>& domain, std::optional<std::uint16_t> port,
                                 const std::optional<std::string>& process);

// The operation a rules subcommand sends, and the identifier its
// confirmation names; nothing for `list`, which is a read.
std::optional<wire::WriteOp> rule_write_op(const RulesCommand& command, std::string& id_out);

std::expected<void, transport::CliError> run_rule_write(Console& console, const RulesCommand& command, bool quiet,
                                                        const transport::BusyRetry& timing = {});

}  // namespace quarnel::cli
