#include "cli/generators.h"

#include <functional>
#include <vector>

#include <fmt/format.h>

namespace quarnel::cli {

namespace {

using Path = std::vector<const CommandDef*>;

// Every command of the tree with the path leading to it, depth first.
void walk(Path& path, const std::function<void(const Path&)>& visit) {
  visit(path);
  for (const auto& sub : path.back()->subcommands) {
    path.push_back(&sub);
    walk(path, visit);
    path.pop_back();
  }
}

std::vector<Path> all_paths(const CommandDef& top) {
  std::vector<Path> out;
  Path path{&top};
  walk(path, [&out](const Path& p) { out.push_back(p); });
  return out;
}

std::string joined(const Path& path, std::string_view separator) {
  std::string out;
  for (const auto* c : path) {
    if (!out.empty()) out += separator;
    out += c->name;
  }
  return out;
}

// The switches every command carries beside its declared arguments.
struct Switch {
  std::string long_name;
  char short_name = 0;
  bool takes_value = false;
  std::vector<std::string> choices;
  std::string help;
};

std::vector<Switch> switches(const Path& path) {
  std::vector<Switch> out;
  for (const auto* a : accepted_args(path)) {
    if (a->kind == ArgKind::positional) continue;
    out.push_back(Switch{a->long_name, a->short_name, a->kind == ArgKind::option, a->choices, a->help});
  }
  out.push_back(Switch{"help", 'h', false, {}, "Print help"});
  if (path.size() == 1 && !path.front()->version.empty()) out.push_back(Switch{"version", 'V', false, {}, "Print version"});
  return out;
}

std::vector<std::pair<std::string, std::string>> subcommands(const CommandDef& command) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : command.subcommands) out.emplace_back(s.name, s.about);
  if (!command.subcommands.empty())
    out.emplace_back("help", std::string(help_subcommand_about));
  return out;
}

const ArgDef* first_positional(const CommandDef& command) {
  for (const auto& a : command.args)
    if (a.kind == ArgKind::positional) return &a;
  return nullptr;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// ---- bash ------------------------------------------------------------------------

std::string bash(const CommandDef& top, std::string_view bin) {
  const auto paths = all_paths(top);
  std::string out = fmt::format("_{0}() {{\n"
                                "    local i cur prev opts cmd\n"
                                "    COMPREPLY=()\n"
                                "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
                                "    prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
                                "    cmd=\"\"\n"
                                "    opts=\"\"\n"
                                "\n"
                                "    for i in \"${{COMP_WORDS[@]:0:COMP_CWORD}}\"; do\n"
                                "        case \"${{cmd}},${{i}}\" in\n"
                                "            \",$1\")\n"
                                "                cmd=\"{0}\"\n"
                                "                ;;\n",
                                bin);
  for (const auto& path : paths) {
    if (path.size() < 2) continue;
    const Path parent(path.begin(), path.end() - 1);
    out += fmt::format("            {},{})\n                cmd=\"{}\"\n                ;;\n", joined(parent, "__"),
                       path.back()->name, joined(path, "__"));
  }
  out += "            *)\n                ;;\n        esac\n    done\n\n    case \"${cmd}\" in\n";
  for (const auto& path : paths) {
    std::vector<std::string> words;
    for (const auto& s : switches(path)) {
      if (s.short_name) words.push_back(fmt::format("-{}", s.short_name));
      words.push_back("--" + s.long_name);
    }
    for (const auto& [name, _] : subcommands(*path.back())) words.push_back(name);
    if (const ArgDef* p = first_positional(*path.back()))
      words.insert(words.end(), p->choices.begin(), p->choices.end());
    out += fmt::format("        {})\n            opts=\"{}\"\n", joined(path, "__"), fmt::join(words, " "));
    out += "            case \"${prev}\" in\n";
    for (const auto& s : switches(path)) {
      if (!s.takes_value) continue;
      const std::string values = s.choices.empty() ? "" : fmt::format("{}", fmt::join(s.choices, " "));
      std::string names = "--" + s.long_name;
      if (s.short_name) names += fmt::format("|-{}", s.short_name);
      if (values.empty())
        out += fmt::format("                {})\n                    COMPREPLY=()\n                    return 0\n"
                           "                    ;;\n",
                           names);
      else
        out += fmt::format("                {})\n                    COMPREPLY=($(compgen -W \"{}\" -- \"${{cur}}\"))\n"
                           "                    return 0\n                    ;;\n",
                           names, values);
    }
    out += "                *)\n                    ;;\n            esac\n"
           "            COMPREPLY=($(compgen -W \"${opts}\" -- \"${cur}\"))\n            return 0\n            ;;\n";
  }
  out += fmt::format("    esac\n}}\n\ncomplete -F _{0} -o nosort -o bashdefault -o default {0}\n", bin);
  return out;
}

// ---- zsh -------------------------------------------------------------------------

// A description inside an _arguments option entry: single-quoted, brackets and
// colons escaped.
std::string zsh_description(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh_function_name(std::string_view bin, const Path& path) {
  return fmt::format("_{}{}", bin, path.size() > 1 ? "__" + joined(Path(path.begin() + 1, path.end()), "__") : "");
}

std::string zsh(const CommandDef& top, std::string_view bin) {
  std::string out = fmt::format("#compdef {}\n\n", bin);
  for (const auto& path : all_paths(top)) {
    const CommandDef& command = *path.back();
    out += fmt::format("{}() {{\n    local curcontext=\"$curcontext\" state line\n    _arguments -s -S -C \\\n",
                       zsh_function_name(bin, path));
    for (const auto& s : switches(path)) {
      const std::string action =
          !s.takes_value ? "" : s.choices.empty() ? ":value:_default" : fmt::format(":value:({})", fmt::join(s.choices, " "));
      const std::string eq = s.takes_value ? "=" : "";
      const std::string desc = zsh_description(s.help);
      if (s.short_name)
        out += fmt::format("        '(-{0} --{1})'{{-{0},--{1}{2}}}'[{3}]{4}' \\\n", s.short_name, s.long_name, eq,
                           desc, action);
      else
        out += fmt::format("        '--{}{}[{}]{}' \\\n", s.long_name, eq, desc, action);
    }
    for (const auto& a : command.args) {
      if (a.kind != ArgKind::positional) continue;
      const std::string action = a.choices.empty() ? "_default" : fmt::format("({})", fmt::join(a.choices, " "));
      out += fmt::format("        ':{}:{}' \\\n", zsh_description(a.help.empty() ? a.value_name : a.help), action);
    }
    if (!command.subcommands.empty()) {
      out += fmt::format("        \"{}:: :->commands\" \\\n        \"*::: :->args\" \\\n",
                         command.subcommand_required ? "" : ":");
    }
    out += "        && return 0\n";
    if (!command.subcommands.empty()) {
      out += "    case $state in\n        commands)\n            local -a commands\n            commands=(\n";
      for (const auto& [name, about] : subcommands(command))
        out += fmt::format("                '{}:{}'\n", name, zsh_description(about));
      out += fmt::format("            )\n            _describe -t commands '{} commands' commands\n            ;;\n",
                         joined(path, " "));
      out += "        args)\n            case $line[1] in\n";
      for (const auto& sub : command.subcommands) {
        Path child = path;
        child.push_back(&sub);
        out += fmt::format("                {})\n                    {}\n                    ;;\n", sub.name,
                           zsh_function_name(bin, child));
      }
      out += "            esac\n            ;;\n    esac\n";
    }
    out += "}\n\n";
  }
  out += fmt::format("if [ \"$funcstack[1]\" = \"_{0}\" ]; then\n    _{0} \"$@\"\nelse\n    compdef _{0} {0}\nfi\n", bin);
  return out;
}

// ---- fish ------------------------------------------------------------------------

std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fish(const CommandDef& top, std::string_view bin) {
  std::string out;
  for (const auto& path : all_paths(top)) {
    const CommandDef& command = *path.back();
    // The condition that the words so far lead to this command.
    std::string condition;
    if (path.size() == 1) {
      condition = "__fish_use_subcommand";
    } else {
      std::vector<std::string> parts;
      for (std::size_t i = 1; i < path.size(); ++i) parts.push_back("__fish_seen_subcommand_from " + path[i]->name);
      if (!command.subcommands.empty()) {
        std::vector<std::string> names;
        for (const auto& [name, _] : subcommands(command)) names.push_back(name);
        parts.push_back(fmt::format("not __fish_seen_subcommand_from {}", fmt::join(names, " ")));
      }
      condition = fmt::format("{}", fmt::join(parts, "; and "));
    }
    for (const auto& s : switches(path)) {
      std::string line = fmt::format("complete -c {} -n {}", bin, fish_quoted(condition));
      if (s.short_name) line += fmt::format(" -s {}", s.short_name);
      line += " -l " + s.long_name;
      if (s.takes_value) line += s.choices.empty() ? " -r" : fmt::format(" -r -f -a {}", fish_quoted(fmt::format("{}", fmt::join(s.choices, " "))));
      line += " -d " + fish_quoted(s.help);
      out += line + "\n";
    }
    for (const auto& [name, about] : subcommands(command))
      out += fmt::format("complete -c {} -n {} -f -a {} -d {}\n", bin, fish_quoted(condition), fish_quoted(name),
                         fish_quoted(about));
    if (const ArgDef* p = first_positional(command); p && !p->choices.empty())
      out += fmt::format("complete -c {} -n {} -f -a {}\n", bin, fish_quoted(condition),
                         fish_quoted(fmt::format("{}", fmt::join(p->choices, " "))));
  }
  return out;
}

// ---- elvish ----------------------------------------------------------------------

// Elvish and PowerShell share one literal form: single quotes, a quote inside
// written twice.
std::string single_quoted(std::string_view text) { return "'" + replace_all(std::string(text), "'", "''") + "'"; }

std::string elvish(const CommandDef& top, std::string_view bin) {
  std::string out = fmt::format(
      "use builtin;\nuse str;\n\n"
      "set edit:completion:arg-completer[{0}] = {{|@words|\n"
      "    fn cand {{|text desc|\n"
      "        edit:complex-candidate $text &display=$text' '$desc\n"
      "    }}\n"
      "    var command = '{0}'\n"
      "    for word $words[1..-1] {{\n"
      "        if (str:has-prefix $word '-') {{\n"
      "            break\n"
      "        }}\n"
      "        set command = $command';'$word\n"
      "    }}\n"
      "    var completions = [\n",
      bin);
  for (const auto& path : all_paths(top)) {
    out += fmt::format("        &{}= {{\n", single_quoted(std::string(bin) + std::string(path.size() > 1 ? ";" : "") +
                                                           joined(Path(path.begin() + 1, path.end()), ";")));
    for (const auto& s : switches(path)) {
      if (s.short_name) out += fmt::format("            cand -{} {}\n", s.short_name, single_quoted(s.help));
      out += fmt::format("            cand --{} {}\n", s.long_name, single_quoted(s.help));
    }
    for (const auto& [name, about] : subcommands(*path.back()))
      out += fmt::format("            cand {} {}\n", name, single_quoted(about));
    if (const ArgDef* p = first_positional(*path.back()))
      for (const auto& c : p->choices) out += fmt::format("            cand {} {}\n", c, single_quoted(p->help));
    out += "        }\n";
  }
  out += "    ]\n    $completions[$command]\n}\n";
  return out;
}

// ---- PowerShell ------------------------------------------------------------------

std::string powershell(const CommandDef& top, std::string_view bin) {
  std::string out = fmt::format(
      "using namespace System.Management.Automation\n"
      "using namespace System.Management.Automation.Language\n\n"
      "Register-ArgumentCompleter -Native -CommandName {0} -ScriptBlock {{\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n\n"
      "    $commandElements = $commandAst.CommandElements\n"
      "    $command = @(\n"
      "        {0}\n"
      "        for ($i = 1; $i -lt $commandElements.Count; $i++) {{\n"
      "            $element = $commandElements[$i]\n"
      "            if ($element -isnot [StringConstantExpressionAst] -or\n"
      "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n"
      "                $element.Value.StartsWith('-') -or\n"
      "                $element.Value -eq $wordToComplete) {{\n"
      "                break\n"
      "            }}\n"
      "            $element.Value\n"
      "        }}) -join ';'\n\n"
      "    $completions = @(switch ($command) {{\n",
      single_quoted(bin));
  for (const auto& path : all_paths(top)) {
    out += fmt::format("        {} {{\n", single_quoted(std::string(bin) + (path.size() > 1 ? ";" : "") +
                                                     joined(Path(path.begin() + 1, path.end()), ";")));
    const auto result = [&out](std::string_view text, std::string_view type, std::string_view help) {
      out += fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::{1}, {2})\n",
                         single_quoted(text), type, single_quoted(help.empty() ? text : help));
    };
    for (const auto& s : switches(path)) {
      if (s.short_name) result(fmt::format("-{}", s.short_name), "ParameterName", s.help);
      result("--" + s.long_name, "ParameterName", s.help);
    }
    for (const auto& [name, about] : subcommands(*path.back())) result(name, "ParameterValue", about);
    if (const ArgDef* p = first_positional(*path.back()))
      for (const auto& c : p->choices) result(c, "ParameterValue", p->help);
    out += "            break\n        }\n";
  }
  out += "    })\n\n"
         "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n"
         "        Sort-Object -Property ListItemText\n}\n";
  return out;
}

// ---- man page --------------------------------------------------------------------

// Text for roff: backslashes and hyphens escaped, a leading dot or quote
// kept from reading as a request, characters beyond ASCII named by code.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (line_start && (c == '.' || c == '\'')) out += "\\&";
      if (c == '\\') out += "\\e";
      else if (c == '-') out += "\\-";
      else out += static_cast<char>(c);
      line_start = c == '\n';
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += fmt::format("\\[u{:04X}]", static_cast<std::uint32_t>(cp));
    line_start = false;
    i += n;
  }
  return out;
}

// Paragraphs of a description: an empty line starts a new one.
std::string roff_paragraphs(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += line.empty() ? ".PP\n" : roff(line) + "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string man_options(const Path& path) {
  std::string out;
  for (const auto* a : accepted_args(path)) {
    out += ".TP\n";
    if (a->kind == ArgKind::positional) {
      out += fmt::format("<{}>\n", roff(a->value_name));
    } else {
      std::string head;
      if (a->short_name) head += fmt::format("\\fB\\-{}\\fR, ", a->short_name);
      head += fmt::format("\\fB\\-\\-{}\\fR", roff(a->long_name));
      if (a->kind == ArgKind::option) head += fmt::format(" \\fI<{}>\\fR", roff(a->value_name));
      out += head + "\n";
    }
    out += a->help.empty() ? "" : roff(a->help) + "\n";
    if (a->default_value) out += fmt::format(".br\n[default: {}]\n", roff(*a->default_value));
    if (!a->choices.empty()) out += fmt::format(".br\n[possible values: {}]\n", roff(fmt::format("{}", fmt::join(a->choices, ", "))));
  }
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrint help\n";
  if (path.size() == 1 && !path.front()->version.empty()) out += ".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\nPrint version\n";
  return out;
}

std::string man_page(const CommandDef& top) {
  std::string out;
  out += fmt::format(".TH {} 1 \"{}\" \"{} {}\"\n", roff(top.name), roff(top.date), roff(top.name), roff(top.version));
  out += fmt::format(".SH NAME\n{} \\- {}\n", roff(top.name), roff(top.about));
  const Path root{&top};
  out += fmt::format(".SH SYNOPSIS\n\\fB{}\\fR\n", roff(render_usage(root)));
  out += ".SH DESCRIPTION\n" + roff_paragraphs(top.long_about.empty() ? top.about : top.long_about);
  out += ".SH OPTIONS\n" + man_options(root);
  out += ".SH SUBCOMMANDS\n";
  for (const auto& path : all_paths(top)) {
    if (path.size() < 2) continue;
    const CommandDef& command = *path.back();
    out += fmt::format(".SS {}\n", roff(joined(path, " ")));
    out += roff_paragraphs(command.long_about.empty() ? command.about : command.long_about);
    out += fmt::format(".PP\nUsage: \\fB{}\\fR\n.RS\n{}.RE\n", roff(render_usage(path)), man_options(path));
  }
  if (!top.exit_statuses.empty()) {
    out += ".SH EXIT STATUS\n";
    for (const auto& [status, meaning] : top.exit_statuses) out += fmt::format(".TP\n\\fB{}\\fR\n{}\n", roff(status), roff(meaning));
  }
  out += fmt::format(".SH VERSION\nv{}\n", roff(top.version));
  return out;
}

}  // namespace

std::string generate_completions(const CommandDef& top, CompletionShell shell, std::string_view bin) {
  switch (shell) {
    case CompletionShell::bash:
      return bash(top, bin);
    case CompletionShell::elvish:
      return elvish(top, bin);
    case CompletionShell::fish:
      return fish(top, bin);
    case CompletionShell::powershell:
      return powershell(top, bin);
    case CompletionShell::zsh:
      return zsh(top, bin);
  }
  return {};
}

std::string generate_man_page(const CommandDef& top) { return man_page(top); }

}  // namespace quarnel::cli
