#include "cli/command_def.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/utf8.h"

namespace quarnel::cli {

namespace {

using Path = std::vector<const CommandDef*>;

// Jaro similarity of two words, 0 (nothing alike) to 1 (equal): how the
// parser decides that a misspelt name deserves a "tip:" line.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t reach = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > reach ? i - reach : 0;
    const std::size_t hi = std::min(i + reach + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      if (b_hit[j] || a[i] != b[j]) continue;
      a_hit[i] = b_hit[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

// The most similar candidate, when it is similar enough to suggest.
std::optional<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& c : candidates) {
    const double score = jaro(word, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

std::string join_path_names(std::span<const CommandDef* const> path) {
  std::string out;
  for (const auto* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

std::string choices_note(const ArgDef& arg) {
  if (arg.choices.empty()) return {};
  return fmt::format("[possible values: {}]", fmt::join(arg.choices, ", "));
}

std::vector<std::string> subcommand_names(const CommandDef& command) {
  std::vector<std::string> names;
  for (const auto& s : command.subcommands) names.push_back(s.name);
  if (!command.subcommands.empty()) names.emplace_back("help");
  return names;
}

std::string error_report(std::span<const CommandDef* const> path, const std::string& message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, render_usage(path));
}

// Why a value does not fit its argument, or nothing when it does.
std::optional<std::string> check_value(const ArgDef& arg, const std::string& value) {
  const auto invalid = [&](const std::string& reason) {
    return fmt::format("invalid value '{}' for '{}'{}", value, arg_display(arg), reason);
  };
  switch (arg.value) {
    case ValueKind::text:
      return std::nullopt;
    case ValueKind::choice: {
      if (std::find(arg.choices.begin(), arg.choices.end(), value) != arg.choices.end()) return std::nullopt;
      std::string reason = "\n  " + choices_note(arg);
      if (auto tip = similar(value, arg.choices)) reason += fmt::format("\n\n  tip: a similar value exists: '{}'", *tip);
      return invalid(reason);
    }
    case ValueKind::u64:
    case ValueKind::u16: {
      std::uint64_t n = 0;
      if (auto why = common::parse_unsigned_decimal(value, UINT64_MAX, n)) return invalid(": " + std::string(*why));
      if (arg.value == ValueKind::u16 && n > 65535) return invalid(fmt::format(": {} is not in 0..=65535", value));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

const ArgDef* find_long(const std::vector<const ArgDef*>& args, std::string_view name) {
  for (const auto* a : args)
    if (a->kind != ArgKind::positional && a->long_name == name) return a;
  return nullptr;
}

const ArgDef* find_short(const std::vector<const ArgDef*>& args, char name) {
  for (const auto* a : args)
    if (a->kind != ArgKind::positional && a->short_name == name) return a;
  return nullptr;
}

const CommandDef* find_subcommand(const CommandDef& command, std::string_view name) {
  for (const auto& s : command.subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

bool has_long_help(const CommandDef& command) { return !command.long_about.empty(); }

}  // namespace

std::string arg_display(const ArgDef& arg) {
  switch (arg.kind) {
    case ArgKind::flag:
      return "--" + arg.long_name;
    case ArgKind::option:
      return arg.long_name.empty() ? fmt::format("-{} <{}>", arg.short_name, arg.value_name)
                                   : fmt::format("--{} <{}>", arg.long_name, arg.value_name);
    case ArgKind::positional:
      return "<" + arg.value_name + ">";
  }
  return arg.id;
}

std::vector<const ArgDef*> accepted_args(std::span<const CommandDef* const> path) {
  std::vector<const ArgDef*> out;
  if (path.empty()) return out;
  for (const auto& a : path.back()->args) out.push_back(&a);
  for (std::size_t level = path.size() - 1; level-- > 0;)
    for (const auto& a : path[level]->args)
      if (a.global) out.push_back(&a);
  return out;
}

std::string render_usage(std::span<const CommandDef* const> path) {
  std::string usage = join_path_names(path);
  const auto args = accepted_args(path);
  if (std::any_of(args.begin(), args.end(), [](const ArgDef* a) { return a->kind != ArgKind::positional && !a->required; }))
    usage += " [OPTIONS]";
  for (const auto* a : args)
    if (a->kind == ArgKind::option && a->required) (usage += ' ') += arg_display(*a);
  for (const auto* a : args)
    if (a->kind == ArgKind::positional)
      ((usage += a->required ? " <" : " [") += a->value_name) += a->required ? '>' : ']';
  const CommandDef& command = *path.back();
  if (!command.subcommands.empty()) usage += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

std::string render_help(std::span<const CommandDef* const> path, bool long_form) {
  const CommandDef& command = *path.back();
  const bool top = path.size() == 1;
  std::string out;
  const std::string& about = long_form && has_long_help(command) ? command.long_about : command.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + render_usage(path) + "\n";

  // Rows of a two-column section, the second column aligned.
  const auto section = [&out](std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& [left, _] : rows) width = std::max(width, common::count_chars(left));
    out += fmt::format("\n{}:\n", title);
    for (const auto& [left, right] : rows) {
      std::string line = "  " + left;
      if (!right.empty()) line += std::string(width - common::count_chars(left) + 2, ' ') + right;
      out += line + "\n";
    }
  };

  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& s : command.subcommands) commands.emplace_back(s.name, s.about);
  if (!command.subcommands.empty()) commands.emplace_back("help", std::string(help_subcommand_about));
  section("Commands", commands);

  const auto args = accepted_args(path);
  const auto described = [](const ArgDef& a) {
    std::string text = a.help;
    const auto add = [&text](const std::string& note) {
      if (!text.empty()) text += ' ';
      text += note;
    };
    if (a.default_value) add("[default: " + *a.default_value + "]");
    if (!a.choices.empty()) add(choices_note(a));
    return text;
  };
  std::vector<std::pair<std::string, std::string>> positionals;
  for (const auto* a : args)
    if (a->kind == ArgKind::positional) positionals.emplace_back("<" + a->value_name + ">", described(*a));
  section("Arguments", positionals);

  std::vector<std::pair<std::string, std::string>> options;
  for (const auto* a : args) {
    if (a->kind == ArgKind::positional) continue;
    std::string left = a->short_name ? fmt::format("-{}, ", a->short_name) : std::string("    ");
    left += "--" + a->long_name;
    if (a->kind == ArgKind::option) left += " <" + a->value_name + ">";
    options.emplace_back(std::move(left), described(*a));
  }
  std::string help_text = "Print help";
  if (has_long_help(command)) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.emplace_back("-h, --help", help_text);
  if (top && !command.version.empty()) options.emplace_back("-V, --version", "Print version");
  section("Options", options);
  return out;
}

ParseExit usage_error(const CommandDef& top, std::span<const CommandDef* const> path, const std::string& message) {
  const CommandDef* const only_top[] = {&top};
  return ParseExit{2, {}, error_report(path.empty() ? std::span<const CommandDef* const>(only_top) : path, message)};
}

// ---- parsed values -----------------------------------------------------------------

namespace {

const ArgDef* declared_at(const CommandDef& command, const std::string& id) {
  for (const auto& a : command.args)
    if (a.id == id) return &a;
  return nullptr;
}

}  // namespace

std::optional<std::string> ParsedArgs::value(std::size_t level, const std::string& id) const {
  if (level >= levels.size()) return std::nullopt;
  const ArgDef* arg = declared_at(*levels[level].command, id);
  const std::size_t last = arg && arg->global ? levels.size() : level + 1;
  for (std::size_t l = last; l-- > level;)
    if (auto it = levels[l].values.find(id); it != levels[l].values.end() && !it->second.empty()) return it->second.back();
  if (arg && arg->default_value) return arg->default_value;
  return std::nullopt;
}

bool ParsedArgs::given(std::size_t level, const std::string& id) const {
  if (level >= levels.size()) return false;
  const ArgDef* arg = declared_at(*levels[level].command, id);
  const std::size_t last = arg && arg->global ? levels.size() : level + 1;
  for (std::size_t l = level; l < last; ++l)
    if (levels[l].values.contains(id)) return true;
  return false;
}

bool ParsedArgs::flag(std::size_t level, const std::string& id) const { return given(level, id); }

std::optional<std::string> ParsedArgs::subcommand(std::size_t level) const {
  if (level + 1 >= levels.size()) return std::nullopt;
  return levels[level + 1].command->name;
}

// ---- the parser ----------------------------------------------------------------------

namespace {

// One pass over a command line: the path of matched commands, the values
// taken at each level and where the positionals stand. Each step returns
// the exit that ends the parse, if any.
class ArgParser {
 public:
  ArgParser(const CommandDef& top, std::span<const std::string> args) : top_(top), args_(args), path_{&top} {
    parsed_.levels.push_back(MatchedLevel{&top, {}});
  }

  std::variant<ParsedArgs, ParseExit> run() {
    for (const auto& a : args_)
      if (!common::valid_utf8(a)) return error("invalid UTF-8 was detected in one or more arguments");
    if (args_.empty() && top_.help_when_empty) return ParseExit{2, {}, render_help(path_, false)};
    for (next_ = 0; next_ < args_.size(); ++next_)
      if (auto exit = word(args_[next_])) return std::move(*exit);
    if (auto exit = check_whole_line()) return std::move(*exit);
    return std::move(parsed_);
  }

 private:
  using Exit = std::optional<ParseExit>;

  Exit word(const std::string& word) {
    if (!only_positionals_ && word == "--") {
      only_positionals_ = true;
      return std::nullopt;
    }
    if (!only_positionals_ && word.starts_with("--")) return long_option(word);
    if (!only_positionals_ && word.size() > 1 && word[0] == '-') return short_options(word);
    // A word: a subcommand where the command has them, else a positional.
    if (!only_positionals_ && !path_.back()->subcommands.empty()) return subcommand(word);
    return positional(word);
  }

  // "--name", "--name=value" or "--name value".
  Exit long_option(const std::string& word) {
    const auto accepted = accepted_args(path_);
    const auto eq = word.find('=');
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = word.substr(eq + 1);
    if (name == "help" && !inline_value) return ParseExit{0, render_help(path_, true), {}};
    if (name == "version" && at_top() && !inline_value && !top_.version.empty()) return version();
    const ArgDef* arg = find_long(accepted, name);
    if (!arg) return unexpected(eq == std::string::npos ? word : word.substr(0, eq), accepted);
    if (arg->kind == ArgKind::flag && inline_value)
      return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value,
                               arg_display(*arg)));
    if (arg->kind == ArgKind::option && !inline_value) {
      if (!value_follows()) return missing_value(*arg);
      inline_value = args_[++next_];
    }
    return take(*arg, std::move(inline_value));
  }

  // "-abc": flags, the last of which may be an option with its value in the
  // rest of the word ("-ovalue", "-o=value") or in the next word.
  Exit short_options(const std::string& word) {
    const auto accepted = accepted_args(path_);
    for (std::size_t k = 1; k < word.size(); ++k) {
      const char c = word[k];
      if (c == 'h') return ParseExit{0, render_help(path_, false), {}};
      if (c == 'V' && at_top() && !top_.version.empty()) return version();
      const ArgDef* arg = find_short(accepted, c);
      if (!arg)
        return unexpected(k == 1 ? word.substr(0, std::min<std::size_t>(word.size(), 2)) : std::string("-") + c,
                          accepted);
      if (arg->kind != ArgKind::option) {
        if (auto failed = take(*arg, std::nullopt)) return failed;
        continue;
      }
      std::string rest = word.substr(k + 1);
      if (rest.starts_with('=')) rest.erase(0, 1);
      std::optional<std::string> value;
      if (!rest.empty()) {
        value = std::move(rest);
      } else {
        if (!value_follows()) return missing_value(*arg);
        value = args_[++next_];
      }
      return take(*arg, std::move(value));
    }
    return std::nullopt;
  }

  Exit subcommand(const std::string& word) {
    if (word == "help") return help_for_rest();
    const CommandDef& command = *path_.back();
    if (const CommandDef* sub = find_subcommand(command, word)) {
      path_.push_back(sub);
      parsed_.levels.push_back(MatchedLevel{sub, {}});
      next_positional_ = 0;
      anything_at_level_ = false;
      return std::nullopt;
    }
    return error(unrecognized_subcommand(word, command));
  }

  // "help a b": the long help of the command the rest of the line names.
  Exit help_for_rest() {
    Path target = path_;
    for (std::size_t k = next_ + 1; k < args_.size(); ++k) {
      const CommandDef* sub = find_subcommand(*target.back(), args_[k]);
      if (!sub) return ParseExit{2, {}, error_report(target, unrecognized_subcommand(args_[k], *target.back()))};
      target.push_back(sub);
    }
    return ParseExit{0, render_help(target, true), {}};
  }

  Exit positional(const std::string& word) {
    std::size_t seen = 0;
    const ArgDef* slot = nullptr;
    for (const auto& a : path_.back()->args) {
      if (a.kind != ArgKind::positional) continue;
      if (seen++ == next_positional_) {
        slot = &a;
        break;
      }
    }
    if (!slot) return unexpected(word, accepted_args(path_));
    ++next_positional_;
    return take(*slot, word);
  }

  // Conflicts and required arguments, outermost command first; then a
  // subcommand where one is required.
  Exit check_whole_line() {
    for (std::size_t level = 0; level < parsed_.levels.size(); ++level) {
      const CommandDef& command = *parsed_.levels[level].command;
      const Path here(path_.begin(), path_.begin() + static_cast<std::ptrdiff_t>(level) + 1);
      for (const auto& a : command.args)
        if (!a.conflicts_with.empty() && parsed_.given(level, a.id) && parsed_.given(level, a.conflicts_with)) {
          const ArgDef* other = declared_at(command, a.conflicts_with);
          return ParseExit{2, {}, error_report(here, fmt::format("the argument '{}' cannot be used with '{}'",
                                                                 arg_display(a),
                                                                 other ? arg_display(*other) : a.conflicts_with))};
        }
      std::string missing;
      for (const auto& a : command.args)
        if (a.required && !parsed_.given(level, a.id)) missing += "\n  " + arg_display(a);
      if (!missing.empty())
        return ParseExit{2, {}, error_report(here, "the following required arguments were not provided:" + missing)};
    }
    const CommandDef& last = *path_.back();
    if (!last.subcommand_required) return std::nullopt;
    if (last.help_when_empty && !anything_at_level_) return ParseExit{2, {}, render_help(path_, false)};
    return error(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                             join_path_names(path_), fmt::join(subcommand_names(last), ", ")));
  }

  // Records one occurrence; a report when it cannot be taken.
  Exit take(const ArgDef& arg, std::optional<std::string> value) {
    auto& values = parsed_.levels.back().values;
    if (values.contains(arg.id))
      return error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg)));
    if (arg.kind == ArgKind::flag) {
      values[arg.id].emplace_back("true");
    } else {
      if (auto why = check_value(arg, *value)) return error(*why);
      values[arg.id].push_back(std::move(*value));
    }
    anything_at_level_ = true;
    return std::nullopt;
  }

  // Whether the next word can be an option's value (a word like "-x" cannot).
  bool value_follows() const {
    return next_ + 1 < args_.size() && !(args_[next_ + 1].size() > 1 && args_[next_ + 1][0] == '-');
  }
  bool at_top() const { return path_.size() == 1; }

  ParseExit version() const { return ParseExit{0, fmt::format("{} {}\n", top_.name, top_.version), {}}; }
  ParseExit error(const std::string& message) const { return ParseExit{2, {}, error_report(path_, message)}; }
  ParseExit missing_value(const ArgDef& arg) const {
    std::string message = fmt::format("a value is required for '{}' but none was supplied", arg_display(arg));
    if (!arg.choices.empty()) message += "\n  " + choices_note(arg);
    return error(message);
  }
  ParseExit unexpected(const std::string& word, const std::vector<const ArgDef*>& accepted) const {
    std::string message = fmt::format("unexpected argument '{}' found", word);
    if (word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9') {
      message += fmt::format("\n\n  tip: to pass '{}' as a value, use '-- {}'", word, word);
    } else if (word.starts_with("--")) {
      std::vector<std::string> names;
      for (const auto* a : accepted)
        if (!a->long_name.empty()) names.push_back("--" + a->long_name);
      if (auto tip = similar(word, names)) message += fmt::format("\n\n  tip: a similar argument exists: '{}'", *tip);
    }
    return error(message);
  }
  static std::string unrecognized_subcommand(const std::string& word, const CommandDef& command) {
    std::string message = fmt::format("unrecognized subcommand '{}'", word);
    if (auto tip = similar(word, subcommand_names(command)))
      message += fmt::format("\n\n  tip: a similar subcommand exists: '{}'", *tip);
    return message;
  }

  const CommandDef& top_;
  std::span<const std::string> args_;
  Path path_;
  ParsedArgs parsed_;
  std::size_t next_ = 0;  // the word being read
  std::size_t next_positional_ = 0;
  bool only_positionals_ = false;
  bool anything_at_level_ = false;
};

}  // namespace

std::variant<ParsedArgs, ParseExit> parse_args(const CommandDef& top, std::span<const std::string> args) {
  return ArgParser(top, args).run();
}

}  // namespace quarnel::cli
