// Reading the engine's rule list from the TOML text of the rules store.
//
// The document has one key, `rules`, an array whose elements are rules in
// table form ([[rules]] tables or inline tables) or in positional form (inline
// arrays of up to 96 values, at least up to `priority`). One bad rule refuses
// the whole list: a store that half-loads would silently drop protections.
// The one exception is a shaping rate above what the store can write back
// (any u64, up to 2^64 - 1, is read as written): the store refuses that rule
// by itself, with a message that names it, since the rule is well-formed and
// the rest are good.
// File handling, signatures and the checks that loaded rules undergo belong
// to the signed store; this is the pure text-to-rules step.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/read_error.h"
#include "common/result.h"
#include "common/typed_read.h"
#include "config/user_rule.h"

namespace quarnel::config {

// The rules document. Any other top-level key is skipped.
struct RulesFile {
  std::vector<UserRule> rules;
};

const common::RecordSpec<RulesFile>& record_spec(common::Tag<RulesFile>);

// Takes the rules of a document one at a time, as each is read: a reader that
// keeps them in a form of its own never holds the whole list twice.
struct RuleSink {
  virtual ~RuleSink() = default;
  // The number of rules the list holds and its text's size, once, before the
  // first rule (not at all for an empty list).
  virtual void expect(std::size_t count, std::size_t text_bytes) = 0;
  // The next rule, in document order. A refusal ends the read with it.
  virtual common::ReadStatus rule(UserRule&& rule) = 0;
};

// Parses a whole rules document into `sink`. On an error the rules already
// given are not the document's: one bad rule refuses the whole list, and the
// caller drops what it took.
common::ReadStatus read_rules_document_toml(std::string_view text, RuleSink& sink);

// Parses a whole rules document, building each rule while its text is read
// (the document is never held as a whole tree). The rules, or the error with
// its place and key path, are what reading RulesFile from the parsed tree
// gives.
common::ReadResult<std::vector<UserRule>> read_rules_document_toml(std::string_view text);

// As above, with the error turned into the TOML error report text.
common::Result<std::vector<UserRule>> read_rules_toml(std::string_view text);

}  // namespace quarnel::config
