// Secret redaction: four fixed rules that mask private keys, quoted secrets
// after key names, AWS secrets and passwords in database connection addresses.
//
// The rules are compiled once per process, on first use, and then shared
// read-only by every thread. Redaction never fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tavrin::store {

// One compiled pattern and its replacement. The replacement is in RE2's rewrite
// form ("\1" for group 1); the texts of the rules hold no other backslash.
struct RedactionRule {
  std::shared_ptr<const re2::RE2> pattern;
  std::string replacement;
};

// The process-wide rules, in the order they are applied: private-key blocks,
// quoted secrets after a key name, AWS secrets, connection-address passwords.
const std::vector<RedactionRule>& redaction_rules();

// The text with every rule applied in order, each replacing all of its
// non-overlapping matches; the input is left as it is.
std::string redact_secrets(std::string_view text);

}  // namespace tavrin::store
