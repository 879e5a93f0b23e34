#include "cli/generators.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::cli {
namespace {

// A one-command tree whose help holds every character a script's quoting
// has to get past.
CommandDef quoting_tree() {
  CommandDef top;
  top.name = "q";
  top.about = "top";
  ArgDef flag;
  flag.id = "x";
  flag.long_name = "x";
  flag.kind = ArgKind::flag;
  flag.help = R"(it's [a]: b\c)";
  top.args.push_back(flag);
  return top;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Completions, HelpTextsAreQuotedForEachShell) {
  const CommandDef top = quoting_tree();
  const struct {
    CompletionShell shell;
    std::string line;
  } cases[] = {
      {CompletionShell::elvish, R"(            cand --x 'it''s [a]: b\c')"},
      {CompletionShell::powershell,
       R"(            [CompletionResult]::new('--x', '--x', [CompletionResultType]::ParameterName, 'it''s [a]: b\c'))"},
      {CompletionShell::fish, R"(complete -c q -n '__fish_use_subcommand' -l x -d 'it\'s [a]: b\\c')"},
      {CompletionShell::zsh, R"(        '--x[it'\''s \[a\]\: b\\c]' \)"},
  };
  for (const auto& c : cases) {
    const std::string script = generate_completions(top, c.shell, "q");
    EXPECT_TRUE(contains(script, c.line + "\n")) << c.line << "\n---\n" << script;
  }
}

}  // namespace
}  // namespace quarnel::cli
