#include "store/sanitize.h"

#include <re2/re2.h>

namespace tavrin::store {

namespace {

// RE2's \s is ASCII only; secrets are separated from their keys by any Unicode
// White_Space, so the class is spelled out (U+000B and U+0085 included).
#define TAVRIN_WS                                                                      \
  R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})" \
  R"(\x{205F}\x{3000}])"

// A private-key armour line: "-----BEGIN RSA PRIVATE KEY-----" and the like.
// The key-type words are optional so that PKCS#8 ("BEGIN PRIVATE KEY") is
// masked as well as the typed and encrypted forms; PGP's "... KEY BLOCK" too.
#define TAVRIN_PEM_MARKER(word) "-----" word " (?:[A-Z ]+ )?PRIVATE KEY(?: BLOCK)?-----"

constexpr const char* kPrivateKeyBlock =
    "(?i)" TAVRIN_PEM_MARKER("BEGIN") "(?s:.+?)" TAVRIN_PEM_MARKER("END");

constexpr const char* kQuotedSecret =
    "(?i)(api[_-]?key|auth[_-]?token|secret|password|passwd|private[_-]?key|db[_-]?pass)"
    TAVRIN_WS "*[:=]" TAVRIN_WS R"(*['"]([^'"]{4,})['"])";

// "aws_secret_access_key", the name AWS's own tools write, is matched as well.
constexpr const char* kAwsSecret =
    "(?i)aws[_-]?(secret|access)[_-]?(?:access[_-]?)?(key|id)?" TAVRIN_WS "*[:=]" TAVRIN_WS
    R"(*['"]([^'"]{4,})['"])";

constexpr const char* kConnectionPassword =
    "(?i)(mongodb\\+srv|postgres|postgresql|mysql|mssql)://[^:]+:([^@]+)@";

#undef TAVRIN_PEM_MARKER
#undef TAVRIN_WS

RedactionRule make_rule(const char* pattern, const char* replacement) {
  RE2::Options options;
  options.set_log_errors(false);
  return RedactionRule{std::make_shared<const RE2>(pattern, options), replacement};
}

std::vector<RedactionRule> build_redaction_rules() {
  std::vector<RedactionRule> rules;
  rules.push_back(make_rule(kPrivateKeyBlock, "[PRIVATE_KEY_REDACTED]"));
  rules.push_back(make_rule(kQuotedSecret, R"(\1 = "[SECRET_REDACTED]")"));
  rules.push_back(make_rule(kAwsSecret, R"(aws_secret = "[AWS_SECRET_REDACTED]")"));
  rules.push_back(make_rule(kConnectionPassword, R"(\1://[USER]:[PASSWORD_REDACTED]@)"));
  return rules;
}

}  // namespace

const std::vector<RedactionRule>& redaction_rules() {
  // A function-local static: the first caller builds, concurrent callers wait.
  static const std::vector<RedactionRule> rules = build_redaction_rules();
  return rules;
}

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  for (const RedactionRule& rule : redaction_rules()) {
    RE2::GlobalReplace(&out, *rule.pattern, rule.replacement);
  }
  return out;
}

}  // namespace tavrin::store
